-- Conjuncts shared by every operand of an OR lifted into terms of their own: seeks, ON clauses, NULLs, random().
CREATE TABLE t(a INTEGER PRIMARY KEY, b, c, d);
CREATE INDEX tb ON t(b);
CREATE TABLE u(x, y);
INSERT INTO t VALUES(1,1,1,1),(2,1,2,2),(3,2,1,3),(4,2,3,NULL),(5,NULL,1,2),(6,1,NULL,3);
INSERT INTO u VALUES(1,1),(2,NULL),(3,2);
SELECT a FROM t WHERE (b = 1 AND c = 1) OR (b = 1 AND d = 3) ORDER BY a;
SELECT a FROM t WHERE (b = 1 AND c = 1) OR b = 1 ORDER BY a;
SELECT a FROM t WHERE (b = 1 AND c = 2) OR (1 = b AND d = 3) ORDER BY a;
SELECT a FROM t WHERE ((b = 2 AND c = 1)) OR ((b = 2 AND c = 3)) ORDER BY a;
SELECT a FROM t WHERE (b = 1 AND c = 1 AND d = 1) OR (d = 1 AND b = 1) OR (b = 1 AND c = 1) ORDER BY a;
SELECT a FROM t WHERE c = 1 OR d = 2 ORDER BY a;
SELECT x, a FROM u LEFT JOIN t ON (t.b = u.x AND t.c = 1) OR (t.b = u.x AND t.d = 3) ORDER BY x, a;
SELECT a FROM t WHERE (b IS NULL AND c = 1) OR (b IS NULL AND d = 2) ORDER BY a;
SELECT count(*) FROM t WHERE (b = 1 AND abs(random()) >= 0) OR (b = 1 AND abs(random()) >= 0);
SELECT a FROM t WHERE (b = 1 AND c = 1) OR (b = 1 AND c = 1) ORDER BY a;
