-- Recursive CTEs: the row being expanded as the step reads it (joined to tables as outer or inner
-- loop, read by a subquery of the step), the queue's order over many waiting rows of every type (a
-- LIMIT in the CTE keeps the first rows taken, so any other order shows), a CTE that a correlated
-- subquery, a semi-join or a trigger runs again after an earlier run stopped with rows still
-- waiting (its LIMIT and OFFSET count again from the start, UNION's rows seen start empty), recursive CTEs inside views, INSERT
-- and DELETE, and the rows UNION finds equal: by the collation of the first member that gives the
-- column one, numbers by value, NULL equal to NULL.
CREATE TABLE t(a INTEGER, b TEXT);
INSERT INTO t VALUES (5, 'e'), (1, 'a'), (3, 'c'), (2, 'b'), (9, 'i');
CREATE TABLE log(x);
WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT t.a FROM t, c WHERE t.a = c.n + 1 OR t.a = c.n * 3) SELECT n FROM c;
WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 6 AND EXISTS (SELECT 1 FROM t WHERE t.a = c.n)) SELECT n FROM c;
WITH RECURSIVE c(n, s) AS (SELECT 1, '' UNION ALL SELECT n + 1, s || (SELECT b FROM t WHERE t.a = c.n) FROM c WHERE n < 4) SELECT n, s FROM c;
WITH RECURSIVE c(n, d) AS (SELECT 1, 0 UNION ALL SELECT n * 2 + t.a % 2, d + 1 FROM c JOIN t ON t.a IN (1, 2) WHERE d < 11 LIMIT 3000) SELECT count(*), sum(n), min(n), max(n), sum(d) FROM c;
WITH RECURSIVE c(n, d) AS (SELECT 1, 0 UNION ALL SELECT n * 2 + t.a % 2, d + 1 FROM c JOIN t ON t.a IN (1, 2) WHERE d < 11 LIMIT 777) SELECT n FROM c;
WITH RECURSIVE c(n, s, r, z, bl) AS (SELECT 1, 'x', 0.5, NULL, x'00' UNION ALL SELECT n + 1, s || printf('%.40d', n), r * 3, CASE WHEN n % 2 THEN n END, bl || x'ff01' FROM c, t WHERE n < 6 AND t.a < 3) SELECT n, s, r, typeof(r), z, typeof(z), hex(bl) FROM c;
WITH RECURSIVE c(n, s) AS (SELECT 1, printf('%.300d', 0) UNION ALL SELECT n + 1, substr(s, 2) || n FROM c, t WHERE n < 7 AND t.a < 4 LIMIT 1000) SELECT count(*), sum(length(s)), max(s), min(s), sum(n) FROM c;
SELECT a, (WITH RECURSIVE c(n) AS (SELECT t.a UNION ALL SELECT t.a + 100 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) SELECT n FROM c LIMIT 1) FROM t;
SELECT a, (WITH RECURSIVE c(n) AS (SELECT t.a UNION ALL SELECT t.a * 10 UNION ALL SELECT n + 1 FROM c LIMIT 3) SELECT group_concat(n) FROM c) FROM t;
SELECT a, (WITH RECURSIVE c(n) AS (SELECT t.a UNION ALL SELECT n + 1 FROM c WHERE n < t.a + 5 LIMIT 2 OFFSET 2) SELECT group_concat(n) FROM c) FROM t;
SELECT a, (WITH RECURSIVE c(n) AS (SELECT t.a % 4 UNION SELECT (n + 1) % 4 FROM c) SELECT sum(n) + count(*) FROM c) FROM t;
CREATE VIEW tens AS WITH RECURSIVE c(n) AS (SELECT 10 UNION ALL SELECT 20 UNION ALL SELECT n + 1 FROM c WHERE n % 10 < 3) SELECT n FROM c;
SELECT n FROM tens;
SELECT x.n, y.n FROM tens AS x JOIN tens AS y ON y.n = x.n + 10;
SELECT a FROM t WHERE EXISTS (SELECT 1 FROM tens WHERE tens.n = t.a * 10);
SELECT a, (SELECT count(*) FROM tens WHERE tens.n > t.a * 4) FROM t;
CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log SELECT n FROM (WITH RECURSIVE c(n) AS (SELECT new.a UNION ALL SELECT new.a + 50 UNION ALL SELECT n + 1 FROM c WHERE n < new.a + 2) SELECT n FROM c LIMIT 2); END;
INSERT INTO t VALUES (20, 't'), (30, 'u');
SELECT x FROM log;
INSERT INTO log WITH RECURSIVE c(n) AS (SELECT 100 UNION ALL SELECT n + 1 FROM c WHERE n < 104) SELECT n * 2 FROM c;
DELETE FROM log WHERE x IN (WITH RECURSIVE c(n) AS (SELECT 200 UNION ALL SELECT n + 4 FROM c WHERE n < 208) SELECT n FROM c);
SELECT x FROM log;
CREATE TABLE u(s TEXT COLLATE NOCASE, r REAL);
INSERT INTO u VALUES ('a', 2.0);
WITH RECURSIVE c(x) AS (SELECT 'a' COLLATE NOCASE UNION SELECT upper(x) FROM c) SELECT x FROM c;
WITH RECURSIVE c(x) AS (SELECT 'a' UNION SELECT upper(x) COLLATE NOCASE FROM c) SELECT x FROM c;
WITH RECURSIVE c(x) AS (SELECT 'a' COLLATE NOCASE UNION SELECT upper(x) COLLATE BINARY FROM c) SELECT x FROM c;
WITH RECURSIVE c(x) AS (SELECT 'A' UNION ALL SELECT 'a' COLLATE NOCASE UNION SELECT lower(x) || '' FROM c) SELECT x FROM c;
WITH RECURSIVE c(x) AS (SELECT s FROM u UNION SELECT upper(x) FROM c) SELECT x FROM c;
WITH RECURSIVE c(x) AS (SELECT 'a' UNION SELECT upper(x) FROM c) SELECT x FROM c;
WITH RECURSIVE c(x, y) AS (SELECT 1, NULL UNION SELECT 1.0, NULL FROM c) SELECT x, typeof(x), y FROM c;
WITH RECURSIVE c(x, y) AS (SELECT r * 4, 'q' FROM u UNION SELECT CASE WHEN x > 2 THEN x / 2 ELSE CAST(x AS INTEGER) END, y FROM c) SELECT x, typeof(x), y FROM c;
