-- count(*) over one FROM-clause subquery, whose rows are counted where the subquery makes them:
-- subqueries of every shape (columns it need not read, DISTINCT, GROUP BY and HAVING, aggregates,
-- compounds, windows, VALUES, ORDER BY with OFFSET, joins, views, CTEs, nested and correlated ones),
-- and the queries beside them that must still read the rows (a second result, FILTER, WHERE, the
-- outer query's LIMIT and OFFSET, a compound of counts).
CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO t SELECT i, printf('name-%05d-%s', i, hex(i * 2654435761)), i * 0.5 FROM n;
CREATE TABLE e(id INTEGER PRIMARY KEY, v);
SELECT count(*) FROM (SELECT name, score, id FROM t LIMIT 1234);
SELECT count(*) FROM (SELECT DISTINCT id % 13 FROM t LIMIT 9);
SELECT count(*) FROM (SELECT DISTINCT id % 13 FROM t);
CREATE TABLE g(id INTEGER PRIMARY KEY, k);
INSERT INTO g SELECT id, id % 5 FROM t;
SELECT count(*) FROM (SELECT DISTINCT k FROM g);
SELECT count(*) FROM (SELECT DISTINCT k, id % 2 FROM g LIMIT 7);
SELECT count(*) FROM (SELECT id % 7, count(*) FROM t GROUP BY 1);
SELECT count(*) FROM (SELECT id % 7 FROM t GROUP BY 1 HAVING count(*) > 428);
SELECT count(*) FROM (SELECT max(id) FROM t);
SELECT count(*) FROM (SELECT max(id) FROM e);
SELECT count(*) FROM (SELECT 1 FROM t WHERE 0);
SELECT count(*) FROM (SELECT abs(-9223372036854775807 - id) FROM t LIMIT 0);
SELECT count(*) FROM (SELECT upper(name) FROM t WHERE id > 2990);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 5) UNION ALL SELECT count(*) FROM (SELECT 1 FROM e);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 5) UNION ALL SELECT count(*) FROM (SELECT 1 FROM t LIMIT 6) LIMIT 1;
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 5) UNION ALL SELECT count(*) FROM (SELECT 1 FROM t LIMIT 6) LIMIT 1 OFFSET 1;
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 5) UNION SELECT count(*) FROM (SELECT 2 FROM t LIMIT 5);
SELECT count(*) FROM (SELECT 1 FROM t UNION ALL SELECT 2 FROM t LIMIT 4000);
SELECT count(*) FROM (SELECT row_number() OVER (ORDER BY score DESC) FROM t LIMIT 77);
SELECT count(*) FROM (VALUES (1), (2), (3));
SELECT count(*) + 1, count(*) FROM (SELECT 1 FROM t LIMIT 8);
SELECT count(*) FILTER (WHERE 1) FROM (SELECT 1 FROM t LIMIT 8);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 8) LIMIT 0;
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 8) LIMIT 1 OFFSET 1;
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 8) WHERE 1;
SELECT count(*) FROM (SELECT id FROM t LIMIT 8) WHERE id > 4;
WITH c AS (SELECT 1 FROM t LIMIT 9) SELECT count(*) FROM c;
CREATE VIEW v AS SELECT id FROM t WHERE id % 2 = 0 LIMIT 333;
SELECT count(*) FROM v;
SELECT count(*) FROM (SELECT * FROM v LIMIT 100);
SELECT (SELECT count(*) FROM (SELECT 1 FROM t LIMIT 3)) + (SELECT count(*) FROM (SELECT 1 FROM t LIMIT 4));
SELECT count(*) FROM (SELECT (SELECT count(*) FROM (SELECT 1 FROM t LIMIT e.id)) FROM e);
INSERT INTO e VALUES (1, 'a'), (2, 'b'), (2999, 'c');
SELECT id, (SELECT count(*) FROM (SELECT 1 FROM t WHERE t.id <= e.id * 3 LIMIT 100)) FROM e ORDER BY id;
SELECT count(*) FROM (SELECT 1 FROM t, e WHERE t.id = e.id);
SELECT count(*) FROM (SELECT name FROM t ORDER BY score DESC LIMIT 10 OFFSET 2995);
SELECT count(*) FROM (SELECT 1 FROM t LIMIT 3) AS a, (SELECT 1 FROM e) AS b;
