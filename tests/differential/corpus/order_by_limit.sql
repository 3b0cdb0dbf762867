-- ORDER BY under a LIMIT: the rows kept while scanning (ties at the limit in scan order), OFFSETs,
-- limits from expressions and parameters of subqueries, correlated subqueries run once per row,
-- views and FROM-clause subqueries, and limits too long to keep in memory.
CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT COLLATE NOCASE, d REAL);
INSERT INTO t VALUES(1,3,'x',1.5),(2,1,'Y',NULL),(3,3,'X',-2),(4,NULL,'y',1.5),(5,2,NULL,NULL),(6,1,'z',5),(7,NULL,'Z',2),(8,3,'w',0);
SELECT a, b FROM t ORDER BY b LIMIT 3;
SELECT a, b FROM t ORDER BY b DESC LIMIT 3;
SELECT a, b FROM t ORDER BY b LIMIT 2 OFFSET 3;
SELECT a, c FROM t ORDER BY c LIMIT 4;
SELECT a, c FROM t ORDER BY c DESC, a DESC LIMIT 4 OFFSET 1;
SELECT a, d FROM t ORDER BY d, a LIMIT 5;
SELECT a, d FROM t ORDER BY -d LIMIT 3;
SELECT a, b FROM t ORDER BY b LIMIT 100;
SELECT a, b FROM t ORDER BY b LIMIT 3 OFFSET 100;
SELECT a, b FROM t ORDER BY b LIMIT -1 OFFSET 5;
SELECT a, b FROM t ORDER BY b LIMIT 0;
SELECT a, b FROM t ORDER BY b LIMIT (SELECT count(*) FROM t WHERE b = 3) OFFSET (SELECT 1);
SELECT a, b FROM t ORDER BY b NULLS LAST LIMIT 3;
SELECT a, b FROM t WHERE b IS NOT NULL ORDER BY b, a DESC LIMIT 3;
SELECT a, (SELECT c FROM t AS u WHERE u.b = t.b ORDER BY u.d DESC LIMIT 1) FROM t ORDER BY a;
SELECT a FROM t WHERE a IN (SELECT a FROM t ORDER BY d DESC LIMIT 3) ORDER BY a;
SELECT * FROM (SELECT a, b FROM t ORDER BY b DESC LIMIT 4) ORDER BY a;
CREATE VIEW top3 AS SELECT a, c FROM t ORDER BY c LIMIT 3;
SELECT * FROM top3;
SELECT b, count(*) FROM t GROUP BY b ORDER BY count(*) DESC, b LIMIT 2;
SELECT DISTINCT b FROM t ORDER BY b LIMIT 2;
CREATE TABLE big(k, v);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) INSERT INTO big SELECT (i * 7919) % 5003, printf('%08d', i) FROM n;
SELECT k, v FROM big ORDER BY k, v LIMIT 5 OFFSET 9995;
SELECT k, v FROM big ORDER BY k DESC LIMIT 5 OFFSET 9996;
SELECT k, v FROM big ORDER BY k LIMIT 5 OFFSET 20000;
SELECT k, v FROM big ORDER BY v DESC LIMIT 3;
-- Keys of several columns under a LIMIT: the full index's largest entry against each row, equal in
-- the leading integers and decided by a later key of another order, kind or collation.
CREATE TABLE m(x INTEGER, y, z TEXT COLLATE NOCASE, id INTEGER PRIMARY KEY);
INSERT INTO m(x, y, z) VALUES(1,5,'b'),(1,5,'A'),(1,4,'c'),(2,1,'a'),(1,5.5,'B'),(1,'5','a'),(1,NULL,'d'),(NULL,1,'e'),(2,1,'A'),(1,5,'a'),(0,9,'f'),(1,4.0,'C');
SELECT x, y, z, id FROM m ORDER BY x, y LIMIT 4;
SELECT x, y, z, id FROM m ORDER BY x, y DESC LIMIT 4;
SELECT x, y, z, id FROM m ORDER BY x DESC, y, z LIMIT 5;
SELECT x, y, z, id FROM m ORDER BY x, y, z DESC, id LIMIT 3 OFFSET 2;
SELECT x, y, z, id FROM m ORDER BY x, z, id DESC LIMIT 6;
SELECT x, y, z, id FROM m ORDER BY x, y, z COLLATE BINARY, id LIMIT 7 OFFSET 1;
SELECT x, y, id FROM m ORDER BY x, y NULLS LAST, id LIMIT 5;
SELECT x, y, count(*), min(id) FROM m GROUP BY x, y ORDER BY x, y;
SELECT x, z, count(*) FROM m GROUP BY x, z ORDER BY 3 DESC, 1, 2 LIMIT 4;
-- Limits and offsets of one row, offsets past the rows, and an offset used up part way through a
-- scan, a join and a compound.
SELECT x, y, id FROM m ORDER BY y LIMIT 1;
SELECT x, y, id FROM m ORDER BY y LIMIT 1 OFFSET 1;
SELECT x, y, id FROM m ORDER BY y DESC, id LIMIT 2 OFFSET 11;
SELECT x, y, id FROM m ORDER BY y LIMIT 3 OFFSET 12;
SELECT id FROM m LIMIT 2 OFFSET 1;
SELECT id FROM m LIMIT 1 OFFSET 0;
SELECT id FROM m LIMIT -1 OFFSET 10;
SELECT m.id, t.a FROM m JOIN t ON t.b = m.x ORDER BY m.id, t.a LIMIT 3 OFFSET 2;
SELECT id FROM m UNION ALL SELECT a FROM t LIMIT 4 OFFSET 9;
SELECT id FROM m WHERE x = 1 ORDER BY id LIMIT 1 OFFSET 5;
