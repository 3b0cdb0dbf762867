-- A whole-table read that wants nothing but rowids (count(*), the rowid alias, rowid, nothing at all)
-- goes through the narrowest index: every row counted once, every rowid met once, in the index's
-- order; partial indexes, WITHOUT ROWID tables, NOT INDEXED, ORDER BY rowid, subqueries that read
-- other columns of the outer row, and writes that read the table keep their own reads.
CREATE TABLE s(id INTEGER PRIMARY KEY, name TEXT, b INT, c BLOB, d);
CREATE INDEX s_name ON s(name);
CREATE INDEX s_b ON s(b);
CREATE INDEX s_nb ON s(name, b);
CREATE INDEX s_d ON s(d) WHERE d > 0;
CREATE INDEX s_lower ON s(lower(name));
INSERT INTO s VALUES (1, 'Delta', 40, x'01', 0), (2, 'alpha', 10, NULL, 5), (3, 'charlie', NULL, x'02', -1),
  (4, NULL, 30, NULL, 7), (5, 'Bravo', 20, x'03', NULL), (6, 'alpha', 10, NULL, 2), (9, 'echo', 5, NULL, 1);
SELECT count(*) FROM s;
SELECT count(id) FROM s;
SELECT count(rowid) FROM s;
SELECT id FROM s;
SELECT rowid FROM s;
SELECT 1 FROM s;
SELECT id FROM s LIMIT 3 OFFSET 2;
SELECT id FROM s WHERE id % 2 = 0;
SELECT count(*) FROM s WHERE id > 2;
SELECT DISTINCT id / 3 FROM s;
SELECT * FROM (SELECT id FROM s);
SELECT id FROM s ORDER BY id;
SELECT id FROM s ORDER BY id DESC;
SELECT id FROM s GROUP BY id;
SELECT max(id), min(id), sum(id) FROM s;
SELECT count(*) FROM s NOT INDEXED;
SELECT count(*) FROM s INDEXED BY s_b;
SELECT count(*) FROM s WHERE d > 0;
SELECT name FROM s;
SELECT id, (SELECT s.name) FROM s;
SELECT id FROM s WHERE EXISTS (SELECT 1 FROM s AS o WHERE o.id = s.id + 1 AND o.b IS NOT s.b);
SELECT (SELECT count(*) FROM s) + (SELECT count(id) FROM s WHERE id > 4);
SELECT count(*) FROM s UNION ALL SELECT count(*) FROM s WHERE id < 3;
CREATE VIEW sv AS SELECT id FROM s;
SELECT * FROM sv;
SELECT count(*) FROM sv;
-- Writes reading the table only for rowids
CREATE TABLE log(n);
INSERT INTO log SELECT id FROM s;
SELECT n FROM log ORDER BY n;
UPDATE s SET b = b + 1 WHERE id IN (SELECT id FROM s);
DELETE FROM log WHERE n IN (SELECT id FROM s WHERE id % 3 = 0);
SELECT n FROM log ORDER BY n;
UPDATE s SET name = upper(name);
SELECT id FROM s;
DELETE FROM s WHERE id > 5;
SELECT count(*) FROM s;
SELECT id FROM s;
PRAGMA integrity_check;
-- Ties go to the newest index; an index as wide as the rows is not read.
CREATE TABLE v(p, q);
CREATE INDEX v_q ON v(q);
CREATE INDEX v_p ON v(p);
INSERT INTO v VALUES (3, 'c'), (1, 'z'), (2, 'a'), (NULL, NULL);
SELECT rowid FROM v;
SELECT count(*) FROM v;
INSERT INTO v SELECT NULL, NULL FROM v;
INSERT INTO v(p) SELECT rowid FROM v;
SELECT count(*) FROM v;
SELECT rowid FROM v;
CREATE TABLE k(id INTEGER PRIMARY KEY, p);
CREATE INDEX k_p ON k(p);
INSERT INTO k VALUES (1, 'z'), (2, 'a'), (3, 'm');
SELECT id FROM k;
CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;
INSERT INTO w VALUES ('x', 3), ('y', 1), ('a', 2);
SELECT count(*) FROM w;
SELECT a FROM w;
CREATE TABLE part(p, q);
CREATE INDEX part_p ON part(p) WHERE p > 0;
INSERT INTO part VALUES (1, 1), (-1, 2), (NULL, 3), (5, 4);
SELECT count(*) FROM part;
SELECT rowid FROM part;
CREATE TABLE empty(id INTEGER PRIMARY KEY, t TEXT);
CREATE INDEX empty_t ON empty(t);
SELECT count(*) FROM empty;
SELECT id FROM empty;
