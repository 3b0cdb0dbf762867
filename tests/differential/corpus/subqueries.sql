-- Subqueries in expressions (scalar, EXISTS, IN), correlated or not, in every clause; subqueries
-- and CTEs in FROM.
CREATE TABLE t(a INTEGER, b TEXT);
CREATE TABLE u(x INTEGER, y INTEGER);
CREATE TABLE e(z);
INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL), (NULL, 'z'), (2, 'w');
INSERT INTO u VALUES (1, 10), (1, 11), (3, 30), (5, 50), (NULL, 60);
SELECT (SELECT max(x) FROM u), (SELECT z FROM e), (SELECT y FROM u WHERE x = 1 ORDER BY y DESC);
SELECT a, (SELECT y FROM u WHERE u.x = t.a ORDER BY y) FROM t;
SELECT a, (SELECT count(*) FROM u WHERE u.x <= t.a), (SELECT sum(y) FROM u WHERE u.x = t.a) FROM t ORDER BY a, b;
SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x = t.a);
SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.x = t.a);
SELECT a, EXISTS (SELECT 1 FROM e), EXISTS (SELECT 1 FROM u) FROM t;
SELECT a FROM t WHERE a IN (SELECT x FROM u);
SELECT a FROM t WHERE a NOT IN (SELECT x FROM u);
SELECT a FROM t WHERE a NOT IN (SELECT x FROM u WHERE x IS NOT NULL);
SELECT a, a IN (SELECT x FROM u), a NOT IN (SELECT y FROM u), a IN (SELECT z FROM e) FROM t;
SELECT a, b FROM t WHERE (a, b) IN (SELECT x, 'x' FROM u);
SELECT a FROM t WHERE a IN (SELECT x FROM u WHERE u.y > t.a * 10);
SELECT a FROM t WHERE a IN (SELECT x FROM u UNION SELECT 2);
SELECT x FROM u WHERE x IN t;
SELECT b FROM t WHERE b IN (SELECT '1' UNION SELECT 'w') OR a IN (SELECT 1);
SELECT '1' IN (SELECT x FROM u), 1 IN (SELECT '1'), x IN (SELECT b FROM t) FROM u;
SELECT a FROM t WHERE a = (SELECT min(x) FROM u) OR a > (SELECT count(*) FROM u);
SELECT a FROM t ORDER BY (SELECT y FROM u WHERE u.x = t.a), a, b;
SELECT a FROM t LIMIT (SELECT count(*) FROM e) + 2;
SELECT count(*), EXISTS (SELECT 1 FROM u WHERE u.x = t.a) FROM t WHERE a > 100;
SELECT count(*), (SELECT max(y) FROM u) FROM t;
SELECT x, count(*) FROM u GROUP BY x HAVING count(*) > (SELECT count(*) FROM t WHERE a = 3);
SELECT a, count(*) FROM t GROUP BY a HAVING EXISTS (SELECT 1 FROM u WHERE u.x = t.a);
SELECT a, (SELECT sum(y) FROM u WHERE u.x = t.a) FROM t GROUP BY a;
SELECT a, (SELECT count(*) FROM u WHERE u.y > (SELECT max(a) FROM t AS t2 WHERE t2.a <= t.a) * 10) FROM t;
SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x = t.a AND EXISTS (SELECT 1 FROM t AS w WHERE w.a = u.x AND w.b <> t.b));
SELECT t.a, u.y FROM t LEFT JOIN u ON u.x = t.a AND u.y > (SELECT 10);
SELECT (SELECT a FROM t WHERE a = u.x), (SELECT b FROM t WHERE a = u.x LIMIT 1 OFFSET 1) FROM u;
SELECT (SELECT 1, 2) = (1, 2), (SELECT x, y FROM u WHERE x = 3) = (3, 30);
SELECT a FROM t WHERE (SELECT x, y FROM u WHERE x = t.a) = (1, 10);
SELECT (SELECT a, b FROM t) IN (SELECT 1, 'x');
SELECT * FROM (SELECT a, b FROM t WHERE a > 1) AS s;
SELECT s.a, u.y FROM (SELECT a FROM t) s JOIN u ON u.x = s.a;
SELECT t.a, s.y FROM t LEFT JOIN (SELECT * FROM u WHERE y > 20) s ON s.x = t.a;
SELECT * FROM (SELECT 1 AS k UNION ALL SELECT 2) AS c, (SELECT x FROM u WHERE x > 2);
SELECT k, count(*) FROM (SELECT x AS k FROM u UNION ALL SELECT a FROM t) GROUP BY k;
SELECT * FROM (SELECT a FROM t ORDER BY a DESC LIMIT 3);
SELECT * FROM (SELECT DISTINCT a FROM t) WHERE a IS NOT NULL;
SELECT * FROM (SELECT * FROM (SELECT x, y FROM u) WHERE x = 1);
SELECT * FROM (VALUES (1, 'a'), (2, 'b')) AS v WHERE v.column1 > 1;
SELECT m FROM (SELECT max(y) AS m FROM u);
SELECT a, (SELECT count(*) FROM (SELECT x FROM u WHERE u.x = t.a)) FROM t;
WITH c AS (SELECT a FROM t) SELECT * FROM c;
WITH c(v, w) AS (SELECT x, y FROM u) SELECT w FROM c WHERE v = 1;
WITH c AS (SELECT a FROM t WHERE a IS NOT NULL) SELECT c.a, d.a FROM c, c AS d WHERE c.a <= d.a;
WITH c AS MATERIALIZED (SELECT x FROM u) SELECT * FROM c;
WITH c AS NOT MATERIALIZED (SELECT x FROM u) SELECT * FROM c JOIN c AS d ON c.x = d.x;
WITH a1 AS (SELECT 1 AS v), b1 AS (SELECT v + 1 AS w FROM a1) SELECT * FROM a1, b1;
WITH c AS (SELECT x FROM u) SELECT a FROM t WHERE a IN c;
WITH c AS (SELECT x FROM u) SELECT a, (SELECT count(*) FROM c WHERE c.x = t.a) FROM t;
WITH c AS (SELECT x FROM u) SELECT (SELECT count(*) FROM c) + (SELECT max(x) FROM c);
WITH c AS (SELECT x, y FROM u) SELECT * FROM c WHERE y > (SELECT avg(y) FROM c);
WITH c AS (SELECT 1 AS v UNION ALL SELECT 2) SELECT * FROM c AS p, c AS q;
SELECT a FROM t WHERE a IN (SELECT x, y FROM u);
SELECT (SELECT x, y FROM u) + 1;
SELECT a FROM t WHERE EXISTS (SELECT 1 UNION SELECT 2);
WITH c(p) AS (SELECT 1, 2) SELECT * FROM c;
WITH c AS (SELECT 1 AS v) SELECT * FROM t JOIN u ON u.x IN (SELECT v FROM c);
VALUES ((SELECT max(a) FROM t)), ((SELECT count(*) FROM u));
SELECT * FROM t WHERE a BETWEEN (SELECT min(x) FROM u) AND (SELECT max(x) FROM u);
SELECT CASE WHEN a IN (SELECT x FROM u) THEN 'in' ELSE 'out' END FROM t;
SELECT a FROM t GROUP BY a HAVING a IN (SELECT x FROM u);
SELECT a, count(*) FROM t GROUP BY a ORDER BY (SELECT count(*) FROM u WHERE u.x = t.a), a;
SELECT DISTINCT (SELECT count(*) FROM u) FROM t;
-- More clause terms than a handful: every subquery of a long select list, WHERE or ORDER BY is planned.
SELECT a, (SELECT 1), (SELECT 2), (SELECT 3), (SELECT 4), (SELECT 5), (SELECT 6), (SELECT 7), (SELECT 8),
       (SELECT count(*) FROM u WHERE u.x = t.a), (SELECT max(y) FROM u WHERE u.x = t.a) FROM t;
SELECT a FROM t WHERE a > -1 AND a < 100 AND a <> 7 AND a <> 8 AND a <> 9 AND a <> 10 AND a <> 11 AND a <> 12
       AND a IN (SELECT x FROM u) AND EXISTS (SELECT 1 FROM u WHERE u.x = t.a AND u.y > 10);
SELECT a, b FROM t ORDER BY a IS NULL, a, b IS NULL, b, a + 1, a + 2, a + 3, a + 4,
       (SELECT count(*) FROM u WHERE u.x = t.a), (SELECT max(y) FROM u WHERE u.x = t.a), b;
-- Values handed out of a FROM-clause subquery carry no JSON subtype: a consumer reads them as text.
SELECT json_array(j) FROM (SELECT json('[1]') AS j LIMIT 5);
SELECT n, json_array(j, k) FROM (SELECT a AS n, json('{"x":' || a || '}') AS j, json('[2]') AS k FROM t
       ORDER BY a LIMIT 3);
SELECT json_array(j) FROM (SELECT json('[1]') AS j UNION ALL SELECT json('[2]') LIMIT 5);
