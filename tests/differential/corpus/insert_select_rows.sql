-- INSERT ... SELECT row by row: rows handed straight from the SELECT to the table, and the SELECTs
-- that must see the tables as they were before the statement (the target read through a scan, a
-- correlated subquery, a view, one of its indexes alone, a CTE; a trigger that writes the source),
-- with the rows, rowids, changes(), last_insert_rowid() and errors that undo the whole statement.
CREATE TABLE s(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);
INSERT INTO s VALUES (1, 10, 'x'), (2, NULL, 'B'), (5, 30, 'a'), (9, '7', NULL);
CREATE TABLE d(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);
CREATE INDEX d_b ON d(b);
INSERT INTO d(id, a, b) SELECT id, a, b FROM s;
SELECT changes(), last_insert_rowid();
SELECT id, a, typeof(a), b FROM d ORDER BY id;
INSERT INTO d(a, b) SELECT a * 2, b || '2' FROM s WHERE a IS NOT NULL ORDER BY id DESC;
SELECT changes(), last_insert_rowid();
SELECT id, a, b FROM d ORDER BY id;
INSERT INTO d(b, a) VALUES ('v1', 1), ('v2', 2), ('v3', 3);
SELECT id, a, b FROM d ORDER BY id;
INSERT INTO d(id, a, b) SELECT id + 100, count(*), max(b) FROM s GROUP BY id % 2;
INSERT INTO d(id, a, b) SELECT 200, 1, 'u' UNION ALL SELECT 201, 2, 'w' UNION SELECT 202, 3, 'z';
INSERT INTO d(a, b) SELECT s1.a, s2.b FROM s s1 JOIN s s2 ON s2.id = s1.id + 4;
SELECT id, a, b FROM d ORDER BY id;
SELECT b FROM d WHERE b > 'a' ORDER BY b;
PRAGMA integrity_check;
-- The key of a row already there: the error undoes every row the statement wrote.
INSERT INTO d(id, a, b) SELECT id + 1000, a, b FROM s UNION ALL SELECT 1, 0, 'dup';
SELECT changes(), count(*) FROM d;
INSERT OR IGNORE INTO d(id, a, b) SELECT id, a, 'ignored' FROM s UNION ALL SELECT 300, 3, 'new';
SELECT changes(), count(*), max(id) FROM d;
INSERT OR REPLACE INTO d(id, a, b) SELECT id, -a, 'replaced' FROM s;
SELECT changes();
SELECT id, a, b FROM d WHERE id < 10 ORDER BY id;
-- An error of the SELECT after some rows were written undoes them too.
INSERT INTO d(id, a) SELECT id + 500, CASE WHEN id = 5 THEN json('{') ELSE id END FROM s;
SELECT count(*), max(id) FROM d;
-- What each row sees of the rows written before it.
CREATE TABLE e(id INTEGER PRIMARY KEY, li INTEGER, ch INTEGER);
INSERT INTO e(li, ch) SELECT last_insert_rowid(), changes() FROM s;
SELECT id, li, ch FROM e ORDER BY id;
-- The target read by the SELECT itself: it sees the table as it was.
CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT);
INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');
INSERT OR REPLACE INTO t SELECT id + 1, a || 'x' FROM t WHERE id < 4;
SELECT id, a FROM t ORDER BY id;
INSERT INTO t(id, a) SELECT s.id + 10, (SELECT count(*) FROM t WHERE t.id < s.id + 10) FROM s;
SELECT id, a FROM t ORDER BY id;
CREATE VIEW tv AS SELECT id, a FROM t;
INSERT OR REPLACE INTO t SELECT id + 1, a || 'v' FROM tv WHERE id < 4;
SELECT id, a FROM t ORDER BY id;
CREATE INDEX t_a ON t(a);
INSERT INTO t(a) SELECT a || 'i' FROM t WHERE a > 'b' ORDER BY a LIMIT 6;
SELECT id, a FROM t ORDER BY id;
WITH c AS (SELECT id, a FROM t WHERE id < 3) INSERT OR REPLACE INTO t SELECT id + 1, a || 'w' FROM c;
SELECT id, a FROM t ORDER BY id;
INSERT OR REPLACE INTO t SELECT id + 1, a || 'j' FROM s JOIN t USING (id) WHERE id < 3;
SELECT id, a FROM t ORDER BY id;
PRAGMA integrity_check;
-- A trigger on the target that writes the source: the SELECT's rows were all read first.
CREATE TABLE src(id INTEGER PRIMARY KEY, v TEXT);
INSERT INTO src VALUES (1, 'p'), (2, 'q'), (3, 'r'), (4, 's');
CREATE TABLE dst(id INTEGER PRIMARY KEY, v TEXT);
CREATE TRIGGER dst_ai AFTER INSERT ON dst BEGIN DELETE FROM src WHERE id = new.id + 1; END;
INSERT INTO dst(id, v) SELECT id, v FROM src;
SELECT id, v FROM dst ORDER BY id;
SELECT id, v FROM src ORDER BY id;
