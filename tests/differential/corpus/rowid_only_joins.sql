-- Joined tables read for nothing but their rowids (or for nothing at all) are scanned through an
-- index: every row met once, the rowids the table's own. Tables that read a column the index lacks,
-- partial indexes, WITHOUT ROWID tables, INDEXED BY, NOT INDEXED, indexed expressions, outer joins,
-- ORDER BY the rowid and writes reading such joins give the same answers.
CREATE TABLE s(id INTEGER PRIMARY KEY, name TEXT, b INT, c BLOB, d);
CREATE INDEX s_name ON s(name);
CREATE INDEX s_b ON s(b);
CREATE INDEX s_nb ON s(name, b);
CREATE INDEX s_d ON s(d) WHERE d > 0;
INSERT INTO s VALUES (1, 'Delta', 40, x'01', 0), (2, 'alpha', 10, NULL, 5), (3, 'charlie', NULL, x'02', -1),
  (4, NULL, 30, NULL, 7), (5, 'Bravo', 20, x'03', NULL), (6, 'alpha', 10, NULL, 2), (9, 'echo', 5, NULL, 1);
CREATE TABLE n(x, y);
INSERT INTO n VALUES (1, 2), (2, 9), (3, NULL), (4, 4);
CREATE TABLE e(p TEXT, q TEXT);
CREATE INDEX e_lower ON e(lower(p));
INSERT INTO e VALUES ('A', 'x'), ('b', NULL), (NULL, 'z');
CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;
INSERT INTO w VALUES ('x', 3), ('y', 1), ('a', 2);
CREATE TABLE part(p, q);
CREATE INDEX part_p ON part(p) WHERE p > 0;
INSERT INTO part VALUES (1, 1), (-1, 2), (NULL, 3), (5, 4);
SELECT count(*) FROM s, n;
SELECT s.id, n.x FROM s, n;
SELECT s.rowid, n.x FROM n, s;
SELECT n.x, s.id FROM n, s WHERE s.id > n.y;
SELECT n.x, count(s.id), sum(s.id) FROM n, s GROUP BY n.x;
SELECT s.c, n.x FROM s, n;
SELECT n.x FROM n, s WHERE s.id = n.y;
SELECT count(*) FROM part, n;
SELECT part.rowid, n.x FROM part, n;
SELECT count(*) FROM part, n WHERE part.p > 0;
SELECT count(*) FROM w, n;
SELECT w.a, n.x FROM w, n;
SELECT count(*) FROM s INDEXED BY s_nb, n;
SELECT s.id, n.x FROM s INDEXED BY s_d, n WHERE s.d > 0;
SELECT count(*) FROM s NOT INDEXED, n;
SELECT count(*) FROM e, n;
SELECT e.rowid, lower(e.p), n.x FROM e, n;
SELECT s.id, n.x FROM s, n ORDER BY s.id, n.x;
SELECT s.id, n.x FROM s, n ORDER BY s.id DESC, n.x LIMIT 5;
SELECT n.x, s.id FROM n LEFT JOIN s ON s.id > n.y;
SELECT n.x, count(s.id) FROM n LEFT JOIN s ON s.b > n.y GROUP BY n.x;
SELECT DISTINCT s.id FROM s, n WHERE n.x > 2;
SELECT n.x FROM n WHERE EXISTS (SELECT 1 FROM s, e WHERE s.id = n.y);
SELECT n.x, (SELECT count(*) FROM s, e) FROM n;
SELECT * FROM (SELECT s.id AS i, n.x FROM s, n) WHERE i < 3;
CREATE TABLE log(i, x);
INSERT INTO log SELECT s.id, n.x FROM s, n;
SELECT count(*), sum(i), sum(x) FROM log;
UPDATE n SET y = (SELECT count(*) FROM s, e) WHERE x IN (SELECT s.id FROM s, e);
SELECT x, y FROM n;
DELETE FROM s WHERE id IN (SELECT s.id FROM s, n WHERE n.x = s.id);
SELECT id FROM s;
SELECT count(*) FROM s, n;
PRAGMA integrity_check;
