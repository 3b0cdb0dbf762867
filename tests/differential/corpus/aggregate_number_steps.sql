-- sum, total, avg, count, min and max stepped over plain numbers and over everything else: integer
-- sums, reals arriving after integers and before them, NULLs, texts that read as numbers, blobs,
-- infinities, grouped and windowed. The sums past 2^53 and 2^63, where libsqlite3 rounds otherwise,
-- are checked against our own answers in aggregate_sums_test.cpp.
CREATE TABLE v(g INTEGER, id INTEGER, x);
-- 1: small integers. 2: integers whose sum passes 2^53 (2^52-1 twice, then 3), then a half.
-- 3: the same sum, negative, then a real. 4: addends at and beyond 2^52. 5: near 2^63.
-- 6: a real first, then integers. 7: texts and blobs. 8: NULLs only. 9: infinities. 10: one row.
INSERT INTO v VALUES (1, 1, 3), (1, 2, NULL), (1, 3, -7), (1, 4, 12), (1, 5, 0);
INSERT INTO v VALUES (2, 1, 4503599627370495), (2, 2, 4503599627370495), (2, 3, 3), (2, 4, 0.5), (2, 5, 1);
INSERT INTO v VALUES (3, 1, -4503599627370495), (3, 2, -4503599627370495), (3, 3, -3), (3, 4, -0.25), (3, 5, -1);
INSERT INTO v VALUES (4, 1, 4503599627370496), (4, 2, -4503599627370496), (4, 3, 9007199254740993), (4, 4, 1), (4, 5, -9007199254740993);
INSERT INTO v VALUES (5, 1, 9223372036854775807), (5, 2, -1), (5, 3, 9223372036854775806), (5, 4, 2);
INSERT INTO v VALUES (6, 1, 0.1), (6, 2, 1), (6, 3, 9007199254740993), (6, 4, 0.2), (6, 5, -3);
INSERT INTO v VALUES (7, 1, 5), (7, 2, '7'), (7, 3, '2.5'), (7, 4, 'abc'), (7, 5, x'3132'), (7, 6, ' 4 '), (7, 7, 6);
INSERT INTO v VALUES (8, 1, NULL), (8, 2, NULL);
INSERT INTO v VALUES (9, 1, 1), (9, 2, 1e999), (9, 3, 2), (9, 4, -1e999), (9, 5, 3);
INSERT INTO v VALUES (10, 1, 9007199254740993);
SELECT g, avg(x), total(x), count(x), count(*), min(x), max(x) FROM v WHERE g NOT IN (2, 3, 4) GROUP BY g ORDER BY g;
SELECT g, count(x), count(*), min(x), max(x) FROM v GROUP BY g ORDER BY g;
SELECT g, sum(x), typeof(sum(x)) FROM v WHERE g NOT IN (5, 9) GROUP BY g ORDER BY g;
SELECT sum(x) FROM v WHERE g = 5 AND id < 3;
SELECT g, id, avg(x) OVER (PARTITION BY g ORDER BY id), sum(x) OVER (PARTITION BY g ORDER BY id) FROM v WHERE g IN (1, 2, 3, 6, 7) ORDER BY g, id;
SELECT avg(x), sum(x), total(x) FROM v WHERE g = 8;
SELECT avg(x), sum(x), total(x), count(x), min(x) FROM v WHERE g > 100;
-- A long run of integers whose sum stays an integer.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
  SELECT sum(CASE WHEN i % 2 THEN 4503599627370495 ELSE -4503599627370494 END), typeof(sum(i)), avg(i), total(i) FROM n;
-- Reals that overflow to infinities and meet them (the compensated sums of finite reals, where
-- libsqlite3 sums plainly, are in aggregate_sums_test.cpp).
CREATE TABLE f(g INTEGER, x REAL);
INSERT INTO f VALUES (4, 1e308), (4, 1e308), (4, -1e308), (5, 1e999), (5, 2.5), (6, 1e999), (6, -1e999), (6, 1.0);
INSERT INTO f VALUES (7, -1e308), (7, -1e308), (7, 5), (8, 1e999), (8, NULL), (8, '3');
SELECT g, sum(x), total(x), avg(x), count(x) FROM f GROUP BY g ORDER BY g;
