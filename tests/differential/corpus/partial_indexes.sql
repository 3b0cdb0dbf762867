-- Partial indexes read only where the WHERE clause implies their predicate: the rows must equal a
-- full scan's, through joins, LEFT JOINs, writes and ORDER BY.
CREATE TABLE t(a INTEGER, b INTEGER, deleted INTEGER);
CREATE INDEX t_big ON t(b) WHERE a > 5;
CREATE INDEX t_live ON t(b) WHERE deleted = 0;
INSERT INTO t VALUES(1, 1, 0), (6, 1, 0), (7, 2, 1), (9, 1, 1), (3, 2, 0), (NULL, 1, NULL), (8, 3, 0);
SELECT a FROM t WHERE a > 5 AND b = 1 ORDER BY a;
SELECT a FROM t WHERE a > 6 AND b = 1 ORDER BY a;
SELECT a FROM t WHERE deleted = 0 AND b = 2;
SELECT a, b FROM t WHERE deleted = 0 ORDER BY b, a;
CREATE TABLE u(k INTEGER);
INSERT INTO u VALUES(1), (2), (4);
SELECT u.k, t.a FROM u LEFT JOIN t ON t.b = u.k AND t.a > 5 ORDER BY u.k, t.a;
SELECT u.k, t.a FROM u LEFT JOIN t ON t.b = u.k WHERE t.a > 5 ORDER BY u.k, t.a;
SELECT u.k, t.a FROM u JOIN t ON t.b = u.k WHERE t.deleted = 0 ORDER BY u.k, t.a;
UPDATE t SET deleted = 1 WHERE deleted = 0 AND b = 1;
SELECT a FROM t WHERE deleted = 0 AND b = 1;
DELETE FROM t WHERE a > 5 AND b = 1;
SELECT a, b, deleted FROM t ORDER BY a;
PRAGMA integrity_check;
