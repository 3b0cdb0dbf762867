-- Recursive CTEs through their one queue: rows leave it in the order they joined it, UNION drops a
-- row produced before (among the initial rows too), LIMIT and OFFSET count the rows taken from the
-- queue, the step joins the row being expanded to other tables, CTEs nest, and a step that reads
-- the CTE more than once is refused.
CREATE TABLE edge(a INTEGER, b INTEGER);
INSERT INTO edge VALUES (1, 2), (1, 3), (2, 4), (3, 4), (4, 1), (4, 5), (5, 5);
WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT b FROM edge, r WHERE edge.a = r.n) SELECT n FROM r;
WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION ALL SELECT b, d + 1 FROM edge JOIN r ON edge.a = r.n WHERE d < 4) SELECT n, d FROM r;
WITH RECURSIVE r(n) AS (SELECT 2 UNION ALL SELECT 2 UNION SELECT n + 1 FROM r WHERE n < 4) SELECT n FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r;
WITH RECURSIVE r(n, t) AS (SELECT 1, 'a' UNION SELECT n % 4 + 1, t FROM r) SELECT n, t FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 0) SELECT n FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5 LIMIT 10 OFFSET 7) SELECT n FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5 LIMIT -1 OFFSET 2) SELECT n FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n % 3 + 1 FROM r LIMIT 5) SELECT n FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100000) SELECT count(*), sum(n), min(n), max(n) FROM r;
WITH RECURSIVE r(n, s) AS (SELECT 1, 'x' UNION ALL SELECT n + 1, s || n FROM r WHERE n < 6) SELECT n, s FROM r;
WITH RECURSIVE o(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM o WHERE i < 3) SELECT i, (WITH RECURSIVE q(j) AS (SELECT i UNION ALL SELECT j * 2 FROM q WHERE j < 20) SELECT group_concat(j) FROM q) FROM o;
WITH RECURSIVE o(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM o WHERE i < 3), p(k) AS (SELECT 10 UNION ALL SELECT k + i FROM p, o WHERE k < 14 AND i = 1) SELECT k FROM p;
WITH RECURSIVE o(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM o WHERE i < 4) SELECT a.i, b.i FROM o AS a JOIN o AS b ON b.i = a.i + 1;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT x.n + 1 FROM r AS x, r AS y WHERE x.n < 3) SELECT n FROM r;
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < (SELECT max(n) FROM r)) SELECT n FROM r;
