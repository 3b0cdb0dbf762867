-- Aggregates whose arguments call volatile functions (random, randomblob) or hold parameters: within
-- one group a call has one value, so the call is found again where the result, HAVING and ORDER BY
-- read it, in plain, grouped, min/max and recursive-CTE queries.
CREATE TABLE t(a INTEGER, b TEXT);
INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL), (4, 'x'), (5, 'z');
SELECT count(random()) FROM t;
SELECT count(randomblob(10)), count(*) FROM t;
SELECT sum(length(randomblob(3))) FROM t;
SELECT max(randomblob(1)) IS NOT NULL, min(length(randomblob(a))) FROM t;
SELECT sum(random() % 1000) = sum(random() % 1000) FROM t;
SELECT sum(random() % 1000) - sum(random() % 1000), count(?1) FROM t;
SELECT a % 2 AS k, count(randomblob(3)) FROM t GROUP BY a % 2 ORDER BY k;
SELECT b, count(random()) FROM t GROUP BY b HAVING count(random()) > 1 ORDER BY b;
SELECT b FROM t GROUP BY b ORDER BY count(randomblob(2)) DESC, b;
SELECT count(random()) + 1, count(b) FROM t WHERE a > 1;
SELECT total(length(randomblob(a))) FROM t GROUP BY b IS NULL ORDER BY 1;
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT count(randomblob(1000)) FROM c;
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) SELECT x % 3, count(random()) FROM c GROUP BY x % 3 ORDER BY 1;
SELECT (SELECT count(random()) FROM t AS u WHERE u.a <= t.a) FROM t ORDER BY a;
