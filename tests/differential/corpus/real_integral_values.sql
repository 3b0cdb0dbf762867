-- Whole-number values of REAL columns read back as reals through every read path: column reads,
-- covering index reads, sorters, trigger OLD/NEW, UPDATE and DELETE of old rows, foreign keys,
-- RETURNING, UPSERT, integrity_check and ANALYZE; -0.0, fractions, large and out-of-range values beside them.
CREATE TABLE r(id INTEGER PRIMARY KEY, a REAL, b REAL NOT NULL DEFAULT 0, n NUMERIC, u, t TEXT);
INSERT INTO r VALUES(1, 0.0, 1.0, 0.0, 0.0, 0.0), (2, 1.0, -1.0, 1.0, 1.0, 1.0), (3, -1.0, 13.0, -1.0, -1.0, -1.0);
INSERT INTO r VALUES(4, 13.0, 2.0, 13.0, 13.0, 13.0), (5, 9007199254740992.0, 140737488355327.0, 9007199254740992.0, 9007199254740992.0, 9007199254740992.0);
INSERT INTO r VALUES(6, 1e20, -140737488355328.0, 1e20, 1e20, 1e20), (7, -0.0, 140737488355328.0, -0.0, -0.0, -0.0), (8, 0.5, 2.5, 0.5, 0.5, 0.5);
INSERT INTO r VALUES(9, 1e999 - 1e999, 1e999, 0, 0, 0), (10, 5, '7', '7.0', '7.0', '7.0'), (11, -140737488355329.0, -1e999, 2, 2, 2);
INSERT INTO r(id, a) VALUES(12, 32768);
SELECT id, a, typeof(a), b, typeof(b), n, typeof(n), u, typeof(u), t FROM r ORDER BY id;
SELECT a, typeof(a), a / 2, a || '' FROM r WHERE a = 13 OR a = 0 OR a = 1;
SELECT id, quote(a), quote(b), printf('%.1f', a) FROM r WHERE id <> 5 ORDER BY id;
-- Covering index reads, seeks and range scans.
CREATE INDEX r_a ON r(a);
CREATE INDEX r_ba ON r(b DESC, a);
SELECT a, typeof(a) FROM r INDEXED BY r_a WHERE a > -2 ORDER BY a;
SELECT b, typeof(b), a, typeof(a) FROM r INDEXED BY r_ba WHERE b >= -1 ORDER BY b DESC, a;
SELECT a, typeof(a) FROM r WHERE a IN (0, 1, 13, 5, 32768) ORDER BY a;
SELECT min(a), typeof(min(a)), max(b), typeof(max(b)) FROM r WHERE a BETWEEN -1 AND 13;
SELECT count(*), typeof(sum(a)), sum(a), total(b) FROM r WHERE id < 5;
ANALYZE;
SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx;
-- Sorters: ORDER BY, GROUP BY, DISTINCT, window functions, compound queries.
SELECT a, typeof(a), id FROM r ORDER BY b, id;
SELECT a, typeof(a), count(*) FROM r GROUP BY a ORDER BY a;
SELECT DISTINCT b, typeof(b) FROM r ORDER BY 1;
SELECT id, a, typeof(a), sum(a) OVER (ORDER BY id), max(b) OVER (ORDER BY id) FROM r ORDER BY id;
SELECT a, typeof(a) FROM r WHERE id < 4 UNION SELECT b, typeof(b) FROM r WHERE id < 4 ORDER BY 1;
SELECT x.a, typeof(x.a), y.b FROM r x JOIN r y ON x.a = y.b ORDER BY 1, 3;
SELECT a, typeof(a) FROM (SELECT a FROM r ORDER BY a LIMIT 4) ORDER BY a DESC;
WITH c AS MATERIALIZED (SELECT a, b FROM r WHERE id < 6) SELECT a, typeof(a), b, typeof(b) FROM c ORDER BY a;
-- Triggers' OLD and NEW, UPDATE and DELETE, RETURNING.
CREATE TABLE log(what, v, tv);
CREATE TRIGGER r_bu BEFORE UPDATE ON r BEGIN INSERT INTO log VALUES('old', old.a, typeof(old.a)), ('new', new.a, typeof(new.a)); END;
CREATE TRIGGER r_au AFTER UPDATE ON r BEGIN INSERT INTO log VALUES('after old', old.b, typeof(old.b)), ('after new', new.b, typeof(new.b)); END;
CREATE TRIGGER r_ad AFTER DELETE ON r BEGIN INSERT INTO log VALUES('gone', old.a, typeof(old.a)); END;
CREATE TRIGGER r_ai AFTER INSERT ON r BEGIN INSERT INTO log VALUES('added', new.a, typeof(new.a)); END;
UPDATE r SET a = a + 1 WHERE id IN (1, 2, 3) RETURNING id, a || '', typeof(a), b + 0, typeof(b);
UPDATE r SET t = 'x' WHERE id = 4 RETURNING a || '', typeof(a), b + 0, typeof(b);
UPDATE r SET b = b WHERE id = 2;
DELETE FROM r WHERE id = 12 RETURNING a || '', typeof(a);
INSERT INTO r(id, a, b) VALUES(20, 40.0, 41) RETURNING a || '', typeof(a), b + 0, typeof(b);
INSERT INTO r(id, a) VALUES(20, 7.0) ON CONFLICT(id) DO UPDATE SET b = excluded.a + a RETURNING a || '', typeof(a), b || '', typeof(b);
INSERT OR REPLACE INTO r(id, a, b) VALUES(20, 8.0, 9.0);
SELECT * FROM log ORDER BY rowid;
SELECT id, a, typeof(a), b, typeof(b) FROM r ORDER BY id;
-- A REAL primary key of a WITHOUT ROWID table and a STRICT table.
CREATE TABLE w(k REAL PRIMARY KEY, v REAL) WITHOUT ROWID;
INSERT INTO w VALUES(1.0, 2.0), (0.0, -0.0), (2.5, 3.0), (-7.0, 1e18);
SELECT k, typeof(k), v, typeof(v) FROM w ORDER BY k;
SELECT k, typeof(k) FROM w WHERE k = 1;
SELECT k, typeof(k), v, typeof(v) FROM w WHERE v >= 0 ORDER BY v DESC;
CREATE TABLE s(id INTEGER PRIMARY KEY, x REAL, y INTEGER) STRICT;
INSERT INTO s VALUES(1, 3.0, 3), (2, 4, 4), (3, 0.25, 5), (4, -0.0, 0);
CREATE INDEX s_x ON s(x);
SELECT x, typeof(x), y, typeof(y) FROM s ORDER BY x;
SELECT x, typeof(x) FROM s WHERE x = 4;
-- Foreign keys whose parent key is a REAL column.
PRAGMA foreign_keys = ON;
CREATE TABLE p(k REAL UNIQUE);
CREATE TABLE c(k REAL REFERENCES p(k) ON UPDATE CASCADE ON DELETE SET NULL);
INSERT INTO p VALUES(1.0), (2.0), (2.5);
INSERT INTO c VALUES(1.0), (2), (2.5);
INSERT INTO c VALUES(3.0);
UPDATE p SET k = 4.0 WHERE k = 2;
DELETE FROM p WHERE k = 1;
SELECT k, typeof(k) FROM c ORDER BY rowid;
PRAGMA foreign_key_check;
PRAGMA foreign_keys = OFF;
-- Generated columns, views and subqueries reading them.
CREATE TABLE gen(x REAL, y REAL AS (x * 2), z REAL AS (x + 1));
INSERT INTO gen(x) VALUES(1.0), (2.5), (3);
SELECT x, typeof(x), y || '', typeof(y), z || '', typeof(z) FROM gen ORDER BY x;
CREATE VIEW rv AS SELECT a, b FROM r;
SELECT a, typeof(a) FROM rv WHERE a > 1 ORDER BY a;
SELECT (SELECT a FROM r WHERE id = 4), typeof((SELECT a FROM r WHERE id = 4));
SELECT a, typeof(a) FROM r WHERE a IN (SELECT b FROM r) ORDER BY a;
-- Whole-database checks.
PRAGMA integrity_check;
-- REAL affinity drops the sign of -0.0 (and of no other real) before anything reads the new row:
-- RETURNING, a trigger's NEW and a WITHOUT ROWID key (atan2 tells the two zeros apart).
CREATE TABLE z(id INTEGER PRIMARY KEY, a REAL, n NUMERIC, u);
CREATE TABLE zlog(v, w, x);
CREATE TRIGGER z_ai AFTER INSERT ON z BEGIN INSERT INTO zlog VALUES(atan2(new.a, -1), atan2(new.n, -1), atan2(new.u, -1)); END;
INSERT INTO z VALUES(1, -0.0, -0.0, -0.0), (2, 0.0, 0.0, 0.0), (3, -0.5, -0.5, -0.5) RETURNING id, atan2(a, -1), atan2(n, -1), atan2(u, -1), a || '', typeof(a);
SELECT * FROM zlog ORDER BY rowid;
SELECT id, atan2(a, -1), atan2(n, -1), atan2(u, -1), a, typeof(a) FROM z ORDER BY id;
CREATE TABLE zw(k REAL PRIMARY KEY, v REAL) WITHOUT ROWID;
INSERT INTO zw VALUES(-0.0, -0.0), (-2.0, -0.25) RETURNING atan2(k, -1), atan2(v, -1), k || '', v || '';
SELECT atan2(k, -1), atan2(v, -1), k, typeof(k), v FROM zw ORDER BY k;
-- A row wider than 64 columns: REAL columns on both sides of the 64th keep their reals after the row is written.
CREATE TABLE wide(c0 REAL, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, c17, c18, c19, c20, c21, c22, c23, c24, c25, c26, c27, c28, c29, c30, c31, c32, c33, c34, c35, c36, c37, c38, c39, c40, c41, c42, c43, c44, c45, c46, c47, c48, c49, c50, c51, c52, c53, c54, c55, c56, c57, c58, c59, c60, c61, c62, c63 REAL, c64 REAL, c65 REAL);
CREATE TRIGGER wide_ai AFTER INSERT ON wide BEGIN INSERT INTO log VALUES('wide', new.c64, typeof(new.c64)), ('wide', new.c65, typeof(new.c65)); END;
INSERT INTO wide(c0, c63, c64, c65) VALUES(1.0, 63.0, 64.0, 65.5) RETURNING c0, typeof(c0), c63, typeof(c63), c64, typeof(c64), c65, typeof(c65);
INSERT INTO wide(c0, c64, c65) VALUES(2, -0.0, 140737488355328.0) RETURNING c0, typeof(c0), c64, typeof(c64), c65, typeof(c65);
SELECT what, v, tv FROM log WHERE what = 'wide' ORDER BY rowid;
SELECT c0, typeof(c0), c63, c64, typeof(c64), c65, typeof(c65) FROM wide ORDER BY rowid;
