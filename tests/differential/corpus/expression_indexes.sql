-- WHERE terms on an indexed expression seek the expression index: rows and plans, ranges, joins,
-- collations that must not use the index, and the index kept right by writes.
CREATE TABLE t(a TEXT, b INTEGER, c);
CREATE INDEX t_lower ON t(lower(a));
CREATE INDEX t_sum ON t(b + 1, c);
INSERT INTO t VALUES('Q', 1, 'x'), ('r', 2, 'y'), ('q', 3, 'z'), ('S', 4, NULL), (NULL, 5, 'w');
SELECT b FROM t AS x WHERE lower(x.a) = 'q' ORDER BY b;
SELECT b FROM t WHERE 'r' = lower(a);
SELECT b FROM t WHERE lower(a) > 'q' ORDER BY b;
SELECT b FROM t WHERE b + 1 = 3 AND c = 'y';
SELECT b FROM t WHERE b + 1 BETWEEN 3 AND 4 ORDER BY b;
SELECT b FROM t WHERE lower(a) = 'Q' COLLATE NOCASE ORDER BY b;
CREATE TABLE u(k TEXT);
INSERT INTO u VALUES('q'), ('s');
SELECT u.k, t.b FROM u JOIN t ON lower(t.a) = u.k ORDER BY u.k, t.b;
UPDATE t SET a = 'R' WHERE b = 1;
DELETE FROM t WHERE lower(a) = 's';
SELECT b FROM t WHERE lower(a) = 'r' ORDER BY b;
SELECT count(*) FROM t WHERE lower(a) IS NULL;
PRAGMA integrity_check;
