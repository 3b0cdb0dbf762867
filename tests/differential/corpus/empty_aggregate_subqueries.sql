-- An aggregate query that reads no row shows NULL for bare columns of FROM subqueries and CTEs.
CREATE TABLE t(a,b);
INSERT INTO t VALUES(1,2),(3,4);
SELECT count(*), s.x FROM (SELECT a AS x FROM t) s WHERE s.x > 10;
SELECT count(*), s.x, t.b FROM t, (SELECT a AS x FROM t) s WHERE s.x > 10;
SELECT sum(a), s.x FROM t LEFT JOIN (SELECT a AS x FROM t) s ON s.x = t.a+100;
SELECT count(*), x FROM (SELECT a AS x FROM t ORDER BY a) WHERE x > 1;
SELECT count(*), x FROM (SELECT a AS x FROM t ORDER BY a) WHERE x > 5;
SELECT count(*), x FROM (SELECT a AS x FROM t UNION ALL SELECT 9) WHERE x > 50;
WITH c AS (SELECT a AS x FROM t) SELECT max(x), x, (SELECT 1) FROM c WHERE x > 50;
SELECT count(*), x FROM (SELECT DISTINCT a AS x FROM t) WHERE x > 50;
SELECT count(*), x FROM (SELECT a AS x FROM t LIMIT 1) WHERE x > 50;
SELECT count(*), x, y FROM (SELECT a AS x, count(*) AS y FROM t GROUP BY a) WHERE x > 50;
