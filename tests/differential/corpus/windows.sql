-- Window functions: row_number and aggregates over PARTITION BY and ORDER BY with ties and NULLs,
-- FILTER, named and chained windows, several windows in one query, GROUP BY below a window, LIMIT,
-- OFFSET and DISTINCT over the window's rows, windows in subqueries, and the refusals.
CREATE TABLE t(id INTEGER PRIMARY KEY, g TEXT, x INTEGER, y REAL);
INSERT INTO t VALUES (1, 'a', 3, 1.5), (2, 'b', 1, NULL), (3, 'a', 3, 2.5), (4, 'B', 7, 0.5), (5, NULL, 2, 9.0), (6, 'a', NULL, 3.0), (7, 'c', 5, 5.5), (8, NULL, 2, -1.0);
SELECT id, row_number() OVER () > 0, row_number() OVER (ORDER BY id DESC), row_number() OVER (PARTITION BY g ORDER BY id) FROM t ORDER BY id;
SELECT id, x, row_number() OVER (ORDER BY x, id), row_number() OVER (ORDER BY x DESC NULLS LAST, id) FROM t ORDER BY id;
SELECT id, g, sum(x) OVER (PARTITION BY g), count(*) OVER (PARTITION BY g), count(x) OVER (PARTITION BY g) FROM t ORDER BY id;
SELECT id, x, sum(x) OVER (ORDER BY x), avg(y) OVER (ORDER BY x), total(y) OVER (ORDER BY x DESC), min(g) OVER (ORDER BY x NULLS LAST) FROM t ORDER BY id;
SELECT id, max(y) OVER (PARTITION BY g ORDER BY x), min(y) OVER (PARTITION BY x > 2 ORDER BY g DESC), group_concat(id, '-') OVER (PARTITION BY g ORDER BY y) FROM t ORDER BY id;
SELECT id, sum(x) OVER (PARTITION BY g COLLATE NOCASE ORDER BY id), count(*) OVER (ORDER BY g COLLATE NOCASE) FROM t ORDER BY id;
SELECT id, x, row_number() OVER (PARTITION BY x, x ORDER BY x DESC), sum(id) OVER (PARTITION BY x ORDER BY x) FROM t ORDER BY id;
SELECT id, sum(x) FILTER (WHERE y > 1) OVER (PARTITION BY g ORDER BY id), count(*) FILTER (WHERE g IS NOT NULL) OVER () FROM t ORDER BY id;
SELECT id, sum(x) OVER (ORDER BY id RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW EXCLUDE NO OTHERS) FROM t ORDER BY id;
SELECT id, sum(x) OVER w, row_number() OVER w, count(*) OVER (w) FROM t WINDOW w AS (PARTITION BY g ORDER BY id) ORDER BY id;
SELECT id, sum(x) OVER (w ORDER BY id), row_number() OVER (w ORDER BY x DESC, id) FROM t WINDOW w AS (PARTITION BY g) ORDER BY id;
SELECT id, sum(x) OVER v FROM t WINDOW w AS (PARTITION BY g), v AS (w ORDER BY id), unused AS (ORDER BY y) ORDER BY id;
SELECT id, sum(x) OVER (ORDER BY id), sum(x) OVER (PARTITION BY g), row_number() OVER (ORDER BY y DESC), count(*) OVER () FROM t ORDER BY id;
SELECT id, x + row_number() OVER (ORDER BY id) * 10, sum(x) OVER (ORDER BY id) - x, y FROM t WHERE id > 2 ORDER BY id;
SELECT g, sum(x), sum(sum(x)) OVER (ORDER BY g), row_number() OVER (ORDER BY count(*) DESC, g) FROM t GROUP BY g ORDER BY g;
SELECT g, count(*) OVER () FROM t GROUP BY g HAVING sum(x) > 2 ORDER BY g;
SELECT count(*) OVER (), count(*) FROM t;
SELECT a.id, b.id, row_number() OVER (PARTITION BY a.g ORDER BY b.id) FROM t a JOIN t b ON a.x = b.x ORDER BY 1, 2;
SELECT t.*, row_number() OVER (ORDER BY t.rowid DESC) FROM t ORDER BY 1;
SELECT id FROM t ORDER BY row_number() OVER (ORDER BY y DESC), id;
SELECT id, row_number() OVER (ORDER BY id) AS r FROM t ORDER BY r DESC LIMIT 3;
SELECT id, row_number() OVER (PARTITION BY g ORDER BY id) FROM t LIMIT 2;
SELECT id, row_number() OVER (PARTITION BY g ORDER BY id) FROM t LIMIT 3 OFFSET 4;
SELECT id, sum(x) OVER () FROM t LIMIT 2 OFFSET 7;
SELECT id, row_number() OVER (ORDER BY id) FROM t LIMIT 0;
SELECT DISTINCT g, count(*) OVER (PARTITION BY g) FROM t;
SELECT row_number() OVER () FROM t WHERE 0;
SELECT sum(x) OVER (), 5, row_number() OVER () FROM t WHERE id > 100;
SELECT 5, row_number() OVER (), count(*) OVER ();
SELECT * FROM (SELECT id, row_number() OVER (ORDER BY id DESC) AS r FROM t) WHERE r < 3;
WITH c AS (SELECT g, x, row_number() OVER (PARTITION BY g ORDER BY x DESC, id) AS r FROM t) SELECT * FROM c WHERE r = 1 ORDER BY g;
SELECT id, (SELECT count(*) OVER () + u.id FROM t AS u WHERE u.id >= t.id LIMIT 1) FROM t ORDER BY id;
SELECT id, (SELECT sum(id) OVER (ORDER BY id) FROM t AS u WHERE u.id <= t.id ORDER BY 1 DESC LIMIT 1) FROM t ORDER BY id;
SELECT sum(x) OVER nope FROM t;
SELECT sum(x) OVER (nope ORDER BY x) FROM t;
SELECT row_number() FROM t;
SELECT count(DISTINCT x) OVER () FROM t;
SELECT row_number() FILTER (WHERE x > 1) OVER () FROM t;
SELECT abs(x) OVER () FROM t;
SELECT id FROM t WHERE row_number() OVER () > 1;
-- Only row_number of the window-only functions, and only the default frame.
SELECT rank() OVER (ORDER BY x), dense_rank() OVER (ORDER BY x) FROM t;
SELECT percent_rank() OVER (ORDER BY x), cume_dist() OVER (ORDER BY x) FROM t;
SELECT ntile(3) OVER (ORDER BY id) FROM t;
SELECT lag(x) OVER (ORDER BY id), lead(x, 2, 0) OVER (ORDER BY id) FROM t;
SELECT first_value(x) OVER (ORDER BY id), last_value(x) OVER (ORDER BY id), nth_value(x, 2) OVER (ORDER BY id) FROM t;
SELECT sum(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t;
SELECT sum(x) OVER (ORDER BY x RANGE BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE CURRENT ROW) FROM t;
SELECT count(*) OVER (ORDER BY x GROUPS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING EXCLUDE TIES) FROM t;
SELECT sum(x) OVER (ORDER BY id RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW EXCLUDE GROUP) FROM t;
SELECT id, row_number() OVER () FROM t ORDER BY id LIMIT (SELECT 2) OFFSET (SELECT 1);
SELECT row_number() OVER (ORDER BY count(*)), sum(x) OVER () FROM t;
SELECT id, (SELECT group_concat(r) FROM (SELECT row_number() OVER (ORDER BY u.id) AS r FROM t u WHERE u.id <= t.id LIMIT 2)) FROM t ORDER BY id;
SELECT x FROM t UNION ALL SELECT row_number() OVER (ORDER BY id) FROM t ORDER BY 1;
-- Longer partitions and peer groups: buffered rows beyond what one flush of the buffer holds, peer
-- groups larger than that, partitions starting while earlier rows are still buffered, and LIMIT
-- deep into the rows.
CREATE TABLE wl(id INTEGER PRIMARY KEY, p INTEGER, q INTEGER, r INTEGER);
INSERT INTO wl WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) SELECT i, i % 7, i / 3, i % 11 FROM n;
SELECT id, row_number() OVER w, sum(r) OVER w, count(*) OVER w, avg(id) OVER w FROM wl WINDOW w AS (PARTITION BY p ORDER BY q) ORDER BY id;
SELECT id, sum(id) OVER (ORDER BY id / 100), row_number() OVER (ORDER BY id / 100, id DESC), max(r) OVER (ORDER BY id / 100) FROM wl ORDER BY id;
SELECT id, sum(id) OVER (PARTITION BY p), count(*) OVER (PARTITION BY p), row_number() OVER (PARTITION BY p ORDER BY id) FROM wl ORDER BY id;
SELECT id, sum(r) OVER (ORDER BY id DESC), total(q) OVER (PARTITION BY r % 2 ORDER BY q) FROM wl ORDER BY id;
SELECT id, row_number() OVER (PARTITION BY r ORDER BY q), sum(p) OVER (PARTITION BY r ORDER BY q) FROM wl LIMIT 5 OFFSET 300;
SELECT count(*), sum(s), sum(n) FROM (SELECT sum(id) OVER (PARTITION BY q % 5 ORDER BY r) AS s, row_number() OVER (PARTITION BY q % 5 ORDER BY r) AS n FROM wl);
