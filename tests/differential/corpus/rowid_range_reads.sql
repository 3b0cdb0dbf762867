-- Rowid ranges whose loop reads the rowid again: in the result, the WHERE clause, subqueries and
-- aggregates, after the loop (grouped and bare columns), under the NULL row of an outer join, in
-- both directions; then UPDATE and DELETE by rowid range: index keys that move, a rowid that
-- changes, REPLACE collisions, triggers reading OLD and NEW, every row removed, and a rollback.
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);
CREATE INDEX t_b ON t(b);
CREATE TABLE r(x, y);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO t SELECT i, i % 9, printf('k%04d', (i * 37) % 401) FROM n;
INSERT INTO r VALUES (1, 5), (2, 3), (7, 7), (500, 600), (NULL, 4);
SELECT rowid, id, _rowid_, a FROM t WHERE id BETWEEN 10 AND 20 ORDER BY id;
SELECT id, rowid * 2, id + a FROM t WHERE rowid > 390;
SELECT id FROM t WHERE id >= 100 AND id < 110 AND id % 3 = 0;
SELECT id, a FROM t WHERE id BETWEEN 50 AND 60 ORDER BY id DESC;
SELECT id, (SELECT count(*) FROM t AS o WHERE o.id < t.id AND o.a = t.a) FROM t WHERE id BETWEEN 5 AND 15;
SELECT a, count(*), min(id), max(rowid) FROM t WHERE id BETWEEN 30 AND 70 GROUP BY a ORDER BY a;
SELECT a, id FROM t WHERE id BETWEEN 30 AND 70 GROUP BY a ORDER BY a;
SELECT max(a), count(*) FROM t WHERE id BETWEEN 200 AND 260 AND rowid % 2 = 0;
SELECT count(*), sum(id) FROM t WHERE id BETWEEN 1 AND 400;
SELECT max(a), id FROM t WHERE id BETWEEN 20 AND 10;
SELECT count(*), rowid, a FROM t WHERE rowid > 100 AND rowid < 101;
SELECT DISTINCT a FROM t WHERE id < 30 ORDER BY a;
SELECT id, a FROM t WHERE id BETWEEN 300 AND 330 ORDER BY a, id LIMIT 5;
SELECT r.x, t.id, t.rowid, t.a FROM r LEFT JOIN t ON t.id BETWEEN r.x AND r.y ORDER BY r.x, t.id;
SELECT r.x, t.id FROM r LEFT JOIN t ON t.rowid > r.x * 80 AND t.rowid < r.x * 80 + 3 ORDER BY r.x, t.id;
SELECT id FROM t WHERE id BETWEEN 20 AND 10;
SELECT id FROM t WHERE id > 1000;
UPDATE t SET a = a + 1, b = b || 'u' WHERE id BETWEEN 40 AND 120;
SELECT count(*), sum(a), sum(length(b)) FROM t;
SELECT id, b FROM t INDEXED BY t_b WHERE b >= 'k02' AND b < 'k03' ORDER BY b;
UPDATE t SET b = 'a' || b WHERE rowid > 380;
SELECT id, b FROM t INDEXED BY t_b WHERE b < 'b' ORDER BY b;
UPDATE t SET id = id + 1000 WHERE id BETWEEN 390 AND 395;
SELECT id, a, b FROM t WHERE id > 385 ORDER BY id;
CREATE UNIQUE INDEX t_b_u ON t(b);
UPDATE OR REPLACE t SET b = 'k0000', a = 0 WHERE id BETWEEN 2 AND 4;
SELECT id, a, b FROM t WHERE id < 8 ORDER BY id;
SELECT count(*) FROM t INDEXED BY t_b_u WHERE b >= '';
UPDATE t SET a = 1, b = 'k0001' WHERE id BETWEEN 6 AND 7;
SELECT id, a, b FROM t WHERE id < 8 ORDER BY id;
CREATE TABLE log(what, old_id, new_id, old_a, new_a);
CREATE TRIGGER tu AFTER UPDATE ON t BEGIN INSERT INTO log VALUES ('u', old.id, new.id, old.a, new.a); END;
CREATE TRIGGER td BEFORE DELETE ON t BEGIN INSERT INTO log VALUES ('d', old.id, NULL, old.a, NULL); END;
UPDATE t SET a = a * 10 WHERE id BETWEEN 150 AND 153;
DELETE FROM t WHERE id BETWEEN 160 AND 162;
SELECT * FROM log ORDER BY rowid;
DROP TRIGGER tu;
DROP TRIGGER td;
BEGIN;
UPDATE t SET a = -1, b = 'z' || b WHERE id BETWEEN 200 AND 300;
DELETE FROM t WHERE id BETWEEN 250 AND 350;
SELECT count(*), sum(a) FROM t;
ROLLBACK;
SELECT count(*), sum(a), sum(length(b)) FROM t;
SELECT count(*) FROM t INDEXED BY t_b WHERE b >= '';
DELETE FROM t WHERE id BETWEEN 1 AND 2000;
SELECT count(*) FROM t;
SELECT count(*) FROM t INDEXED BY t_b WHERE b >= '';
-- New values taken where the SELECT computed them: affinities, a generated column, CHECK and NOT
-- NULL constraints and an index over the generated column, row after row.
CREATE TABLE g(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT CHECK (n < 1000), v AS (n * 2 || s), w INTEGER AS (n + 1));
CREATE INDEX g_v ON g(v);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) INSERT INTO g(id, n, s) SELECT i, i, 's' || i FROM n;
UPDATE g SET s = 5, n = '7' WHERE id BETWEEN 10 AND 20;
UPDATE g SET n = n + 0.5, s = s || 'x' WHERE id BETWEEN 15 AND 30;
UPDATE g SET n = n + 999 WHERE id BETWEEN 1 AND 3;
UPDATE g SET n = NULL WHERE id BETWEEN 40 AND 45;
UPDATE OR IGNORE g SET n = NULL, s = 'k' WHERE id BETWEEN 40 AND 45;
SELECT id, n, typeof(n), s, typeof(s), v, w FROM g ORDER BY id;
SELECT v, id FROM g INDEXED BY g_v WHERE v >= '' ORDER BY v, id;
