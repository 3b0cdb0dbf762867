-- Counts of a FROM-clause subquery that stops at its LIMIT (a table page's count past its horizon):
-- scans that stop inside a leaf, at a leaf's end and past the last row, LIMIT 0 and negative
-- limits, OFFSETs, empty tables, nested subqueries, index scans, and tables whose leaves a delete
-- has thinned out.
CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO t SELECT i, printf('name-%05d-%s', i, hex(i * 2654435761)), i * 0.5 FROM n;
CREATE TABLE e(id INTEGER PRIMARY KEY, v);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 1);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 7);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 1001);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 2999);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 3000);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 3001);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 0);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT -1);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT -5);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT '12');
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 2.0);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 10 OFFSET 2995);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 10 OFFSET 3000);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT -1 OFFSET 17);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 0 OFFSET 17);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT (SELECT count(*) FROM t WHERE id % 3 = 0));
SELECT count(*), sum(id), min(id), max(id) FROM (SELECT id FROM t LIMIT 1500);
SELECT count(*), max(length(name)) FROM (SELECT name FROM t LIMIT 2500 OFFSET 100);
SELECT count(*) FROM (SELECT 1 FROM t WHERE score > 1000 LIMIT 500);
SELECT count(*) FROM (SELECT 1 FROM t WHERE score > 1499 LIMIT 500);
SELECT count(*) FROM (SELECT 1 FROM e LIMIT 10);
SELECT count(*) FROM (SELECT 1 FROM e LIMIT 0);
SELECT count(*) FROM (SELECT 1 FROM e LIMIT -1);
SELECT count(*) FROM (SELECT * FROM (SELECT id FROM t LIMIT 2000) LIMIT 1200);
SELECT count(*) FROM (SELECT * FROM (SELECT id FROM t LIMIT 1200) LIMIT 2000);
SELECT count(*) FROM (SELECT * FROM (SELECT * FROM (SELECT id FROM t LIMIT 900 OFFSET 5) LIMIT 800) LIMIT -1);
INSERT INTO e VALUES (1, 'a'), (2, 'b'), (2999, 'c'), (4000, 'd');
SELECT id, (SELECT count(*) FROM (SELECT 1 FROM t WHERE t.id > e.id LIMIT 3)) FROM e;
CREATE INDEX t_name ON t(name);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 2222);
SELECT count(*) FROM (SELECT name FROM t ORDER BY name LIMIT 1777);
DELETE FROM t WHERE id % 5 <> 0 AND id < 2000;
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 400);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 1500);
SELECT count(*), sum(id) FROM (SELECT id FROM t LIMIT 1500 OFFSET 390);
DROP INDEX t_name;
SELECT count(*), sum(id) FROM (SELECT id FROM t LIMIT 1500 OFFSET 390);
DELETE FROM t;
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 10);
