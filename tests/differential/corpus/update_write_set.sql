-- UPDATE collects the rows to change before it writes: a changed index key, rowid or primary key never makes the loop meet a row twice; SET subqueries that read the table being changed.
CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT);
CREATE INDEX tk ON t(k);
INSERT INTO t VALUES(1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c'), (4, 40, 'd');
UPDATE t SET k = k + 15 WHERE k > 5;
SELECT * FROM t ORDER BY id;
UPDATE t SET id = id + 1 WHERE id >= 2;
SELECT * FROM t ORDER BY id;
UPDATE t SET k = k * 2 WHERE k = 25 OR id = 5;
SELECT * FROM t ORDER BY id;
UPDATE t SET v = v || '!' WHERE id IN (SELECT id FROM t WHERE k > 40);
SELECT * FROM t ORDER BY id;
UPDATE t SET k = (SELECT max(k) FROM t) + id;
SELECT * FROM t ORDER BY id;
UPDATE t SET k = (SELECT sum(k) FROM t t2 WHERE t2.id < t.id) WHERE id > 1;
SELECT * FROM t ORDER BY id;
