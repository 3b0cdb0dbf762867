-- FILTER on ordinary aggregates: ungrouped and grouped, with DISTINCT, over a join, in HAVING and
-- ORDER BY, with a subquery in the condition, conditions that are NULL, groups whose rows are all
-- filtered out, and min/max that could otherwise be read from an index.
CREATE TABLE t(id INTEGER PRIMARY KEY, g TEXT, x INTEGER, y REAL);
INSERT INTO t VALUES (1, 'a', 3, 1.5), (2, 'b', 1, NULL), (3, 'a', 3, 2.5), (4, 'b', 7, 0.5), (5, NULL, 2, 9.0), (6, 'a', NULL, 3.0), (7, 'c', 5, 5.5), (8, NULL, 2, -1.0);
CREATE INDEX t_x ON t(x);
CREATE TABLE u(k TEXT, w INTEGER);
INSERT INTO u VALUES ('a', 10), ('b', 20), ('a', 30);
SELECT count(*) FILTER (WHERE x > 2), sum(x) FILTER (WHERE y > 1), avg(y) FILTER (WHERE g = 'a'), total(x) FILTER (WHERE 0) FROM t;
SELECT count(x) FILTER (WHERE y), count(*) FILTER (WHERE NULL), group_concat(id, '-') FILTER (WHERE id % 2 = 0) FROM t;
SELECT count(DISTINCT x) FILTER (WHERE id > 2), sum(DISTINCT x) FILTER (WHERE y < 5), count(DISTINCT x) FROM t;
SELECT min(x) FILTER (WHERE id > 3), max(x) FILTER (WHERE id < 4) FROM t;
SELECT max(x) FILTER (WHERE g = 'a') FROM t;
SELECT g, count(*) FILTER (WHERE x > 2), sum(y) FILTER (WHERE x IS NOT NULL), max(id) FILTER (WHERE y > 100) FROM t GROUP BY g ORDER BY g;
SELECT g, count(DISTINCT x) FILTER (WHERE y > 0) FROM t GROUP BY g ORDER BY g;
SELECT g, sum(x) FILTER (WHERE y > 1) AS s FROM t GROUP BY g HAVING count(*) FILTER (WHERE x > 1) > 1 ORDER BY s;
SELECT g FROM t GROUP BY g ORDER BY sum(x) FILTER (WHERE id > 2) DESC, g;
SELECT t.g, sum(u.w) FILTER (WHERE t.x > 2), count(*) FROM t JOIN u ON u.k = t.g GROUP BY t.g ORDER BY t.g;
SELECT count(*) FILTER (WHERE x IN (SELECT w / 10 FROM u)), sum(x) FILTER (WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.g)) FROM t;
SELECT g, count(*) FILTER (WHERE x > (SELECT min(w) FROM u WHERE u.k = t.g) / 10) FROM t GROUP BY g ORDER BY g;
SELECT count(*) FILTER (WHERE x > 2) FROM t WHERE 0;
SELECT g, json_group_array(x) FILTER (WHERE x > 1) FROM t GROUP BY g ORDER BY g;
SELECT sum(x) FILTER (WHERE y > 1), sum(x) FROM t GROUP BY g ORDER BY 1, 2;
SELECT g, sum(x) FILTER (WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.g AND u.w > t.x * 5)) FROM t GROUP BY g HAVING count(*) FILTER (WHERE x < (SELECT max(w) FROM u WHERE u.k = t.g)) > 0 ORDER BY g;
SELECT g FROM t GROUP BY g ORDER BY count(*) FILTER (WHERE (SELECT count(*) FROM u WHERE u.k = t.g AND u.w > 15) > 0), g;
