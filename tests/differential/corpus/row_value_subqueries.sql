-- A row-value subquery as the left operand of IN and NOT IN: widths checked, NULL rows, correlation.
CREATE TABLE t(a,b);
INSERT INTO t VALUES(1,2),(3,4),(5,NULL);
CREATE TABLE u(x,y);
INSERT INTO u VALUES(1,2),(3,9),(5,7),(NULL,1);
SELECT (SELECT 1, 2) IN (SELECT a, b FROM t);
SELECT (SELECT 1, 2) IN (SELECT a-0, b-0 FROM t);
SELECT (SELECT a, b FROM t WHERE a = 3) IN (SELECT a, b FROM t);
SELECT x, (SELECT a, b FROM t WHERE a = u.x) IN (SELECT x, y FROM u) FROM u ORDER BY x;
SELECT x, (SELECT a, b FROM t WHERE a = u.x) NOT IN (SELECT a, b FROM t) FROM u ORDER BY x;
SELECT * FROM u WHERE (SELECT 1, 2) IN (SELECT a, b FROM t) ORDER BY x;
SELECT (SELECT 5, 7) IN (SELECT a, b FROM t);
SELECT (SELECT 1, 2, 3) IN (SELECT a, b FROM t);
SELECT (SELECT a FROM t) IN (SELECT a, b FROM t);
SELECT (SELECT a, b FROM t WHERE a > 100) IN (SELECT a, b FROM t);
SELECT (SELECT '1', 2) IN (SELECT a, b FROM t);
