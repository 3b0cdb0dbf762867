-- Foreign keys whose child columns are indexed: the parent side finds child rows through the
-- index when it orders entries as the parent key compares, and scans otherwise (a collation or
-- affinity that differs, a partial index). Every action, deferred keys, composite, descending
-- and self-referencing keys.
PRAGMA foreign_keys = ON;
CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE ON UPDATE CASCADE, v);
CREATE INDEX c_pid ON c(pid);
INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd');
INSERT INTO c VALUES (10, 1, 'x'), (11, 1, 'y'), (12, 2, 'z'), (13, NULL, 'n'), (14, 4, 'w');
INSERT INTO c VALUES (15, 9, 'missing');
DELETE FROM p WHERE id = 1;
SELECT * FROM c ORDER BY id;
UPDATE p SET id = 20 WHERE id = 2;
SELECT * FROM c ORDER BY id;
SELECT * FROM c WHERE pid = 20;
-- RESTRICT and NO ACTION through an index, with several child rows per key.
CREATE TABLE q(k TEXT PRIMARY KEY, n);
INSERT INTO q VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4);
CREATE TABLE r_restrict(id INTEGER PRIMARY KEY, k TEXT REFERENCES q ON DELETE RESTRICT ON UPDATE RESTRICT);
CREATE INDEX r_restrict_k ON r_restrict(k);
CREATE TABLE r_noaction(id INTEGER PRIMARY KEY, k TEXT REFERENCES q(k));
CREATE INDEX r_noaction_k ON r_noaction(k DESC);
CREATE TABLE r_null(id INTEGER PRIMARY KEY, k TEXT REFERENCES q ON DELETE SET NULL ON UPDATE SET NULL);
CREATE INDEX r_null_k ON r_null(k);
CREATE TABLE r_default(id INTEGER PRIMARY KEY, k TEXT DEFAULT 'd' REFERENCES q ON DELETE SET DEFAULT);
CREATE UNIQUE INDEX r_default_k ON r_default(k, id);
CREATE INDEX r_default_k1 ON r_default(k);
INSERT INTO r_restrict VALUES (1, 'a'), (2, 'a');
INSERT INTO r_noaction VALUES (1, 'b'), (2, 'b'), (3, 'b');
INSERT INTO r_null VALUES (1, 'c'), (2, 'c');
INSERT INTO r_default VALUES (1, 'c'), (2, 'c');
DELETE FROM q WHERE k = 'a';
UPDATE q SET k = 'A' WHERE k = 'a';
DELETE FROM q WHERE k = 'b';
UPDATE q SET k = 'B' WHERE k = 'b';
DELETE FROM r_noaction WHERE id < 3;
DELETE FROM q WHERE k = 'b';
DELETE FROM r_noaction;
DELETE FROM q WHERE k = 'b';
DELETE FROM q WHERE k = 'c';
SELECT * FROM r_null ORDER BY id;
SELECT * FROM r_default ORDER BY id;
SELECT * FROM q ORDER BY k;
-- Affinity: a typeless child column compares with the INTEGER parent's affinity, which its
-- index does not order by, so the text '5' still blocks the delete.
CREATE TABLE ip(id INTEGER PRIMARY KEY);
CREATE TABLE ic(x REFERENCES ip(id));
CREATE INDEX ic_x ON ic(x);
INSERT INTO ip VALUES (5), (6), (7);
INSERT INTO ic VALUES ('5'), (6), (6.0);
SELECT x, typeof(x) FROM ic ORDER BY rowid;
DELETE FROM ip WHERE id = 5;
DELETE FROM ip WHERE id = 6;
DELETE FROM ip WHERE id = 7;
SELECT * FROM ip ORDER BY id;
-- A numeric child column: its index holds numbers, found by the parent's numeric key.
CREATE TABLE np(k TEXT PRIMARY KEY);
CREATE TABLE nc(x INTEGER REFERENCES np(k));
CREATE INDEX nc_x ON nc(x);
INSERT INTO np VALUES ('12'), ('abc'), ('13');
INSERT INTO nc VALUES ('12'), ('abc');
SELECT x, typeof(x) FROM nc ORDER BY rowid;
DELETE FROM np WHERE k = '12';
DELETE FROM np WHERE k = 'abc';
DELETE FROM np WHERE k = '13';
SELECT * FROM np ORDER BY k;
-- Collation: a NOCASE parent key over a child index in BINARY order is scanned; one in NOCASE
-- order is sought.
CREATE TABLE cp(k TEXT COLLATE NOCASE PRIMARY KEY);
CREATE TABLE cc1(k TEXT REFERENCES cp(k));
CREATE INDEX cc1_k ON cc1(k);
CREATE TABLE cc2(k TEXT COLLATE NOCASE REFERENCES cp(k));
CREATE INDEX cc2_k ON cc2(k);
CREATE TABLE cc3(k TEXT REFERENCES cp(k));
CREATE INDEX cc3_k ON cc3(k COLLATE NOCASE);
INSERT INTO cp VALUES ('A'), ('B'), ('C');
INSERT INTO cc1 VALUES ('a');
INSERT INTO cc2 VALUES ('b');
INSERT INTO cc3 VALUES ('c');
DELETE FROM cp WHERE k = 'A';
DELETE FROM cp WHERE k = 'B';
DELETE FROM cp WHERE k = 'C';
DELETE FROM cc1;
DELETE FROM cc2;
DELETE FROM cc3;
DELETE FROM cp;
SELECT count(*) FROM cp;
-- A partial index does not hold every child row.
CREATE TABLE pp(id INTEGER PRIMARY KEY);
CREATE TABLE pc(pid INTEGER REFERENCES pp(id), flag);
CREATE INDEX pc_pid ON pc(pid) WHERE flag = 1;
INSERT INTO pp VALUES (1), (2);
INSERT INTO pc VALUES (1, 0), (2, 1);
DELETE FROM pp WHERE id = 1;
DELETE FROM pp WHERE id = 2;
SELECT * FROM pp ORDER BY id;
-- Composite keys with a matching index, one in another column order, and a prefix index.
CREATE TABLE kp(a, b, PRIMARY KEY (a, b));
CREATE TABLE kc(x, y, FOREIGN KEY (x, y) REFERENCES kp(a, b) ON UPDATE CASCADE);
CREATE INDEX kc_xy ON kc(x, y);
CREATE TABLE kc2(x, y, FOREIGN KEY (x, y) REFERENCES kp(a, b));
CREATE INDEX kc2_yx ON kc2(y, x);
CREATE INDEX kc2_x ON kc2(x);
INSERT INTO kp VALUES (1, 1), (1, 2), (2, 1);
INSERT INTO kc VALUES (1, 1), (1, 2), (1, 1);
INSERT INTO kc2 VALUES (2, 1);
INSERT INTO kc VALUES (2, 2);
UPDATE kp SET b = 5 WHERE a = 1 AND b = 1;
SELECT * FROM kc ORDER BY rowid;
DELETE FROM kp WHERE a = 2;
DELETE FROM kp WHERE a = 1 AND b = 2;
DELETE FROM kc WHERE y = 2;
DELETE FROM kp WHERE a = 1 AND b = 2;
SELECT * FROM kp ORDER BY a, b;
-- Deferred keys: children inserted before their parent are released by the parent's insert.
CREATE TABLE dp(id INTEGER PRIMARY KEY);
CREATE TABLE dc(id INTEGER PRIMARY KEY, pid REFERENCES dp DEFERRABLE INITIALLY DEFERRED);
CREATE INDEX dc_pid ON dc(pid);
BEGIN;
INSERT INTO dc VALUES (1, 5), (2, 5), (3, 6);
INSERT INTO dp VALUES (5);
COMMIT;
INSERT INTO dp VALUES (6);
COMMIT;
BEGIN;
DELETE FROM dp WHERE id = 5;
INSERT INTO dp VALUES (5);
COMMIT;
BEGIN;
DELETE FROM dp WHERE id = 6;
COMMIT;
ROLLBACK;
SELECT * FROM dc ORDER BY id;
-- A self-referencing key with an index on the child column.
CREATE TABLE tree(id INTEGER PRIMARY KEY, parent REFERENCES tree(id) ON DELETE CASCADE);
CREATE INDEX tree_parent ON tree(parent);
INSERT INTO tree VALUES (1, NULL), (2, 1), (3, 1), (4, 2), (5, 4);
INSERT INTO tree VALUES (6, 6);
UPDATE tree SET id = 10 WHERE id = 6;
UPDATE tree SET id = 10, parent = 10 WHERE id = 6;
DELETE FROM tree WHERE id = 2;
SELECT * FROM tree ORDER BY id;
DELETE FROM tree WHERE id = 1;
SELECT * FROM tree ORDER BY id;
-- Many child rows under one key.
CREATE TABLE bp(id INTEGER PRIMARY KEY);
CREATE TABLE bc(pid REFERENCES bp(id) ON DELETE CASCADE, n);
CREATE INDEX bc_pid ON bc(pid);
INSERT INTO bp VALUES (1), (2);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) INSERT INTO bc SELECT 1 + (i % 2), i FROM s;
DELETE FROM bp WHERE id = 1;
SELECT count(*), min(n), max(n) FROM bc;
PRAGMA foreign_key_check;
PRAGMA integrity_check;
