-- Differences the SQL fuzz target found: the affinity of a scalar subquery's result in comparisons,
-- the type of %, the collation of expressions over a NOCASE column when grouping, sorting and
-- deduplicating, and aggregates over outer columns only where the statement has no aggregate place.
CREATE TABLE t1(a INTEGER, b TEXT);
INSERT INTO t1 VALUES (1, 'a'), (3, 'A'), (7, 'b'), (NULL, 'c'), (-1, '10');
CREATE TABLE t3(p TEXT, q INTEGER);
INSERT INTO t3 VALUES ('a', 1), ('2', 2);
SELECT t1.a, (SELECT t1.a FROM t3 LIMIT 1) > '2' FROM t1;
SELECT t1.a, (SELECT u.a FROM t1 AS u WHERE u.a = t1.a) > '2' FROM t1;
SELECT t1.a, (SELECT t1.a + 0 FROM t3 LIMIT 1) > '2' FROM t1;
SELECT a FROM t1 WHERE (SELECT max(q) FROM t3) = '2';
SELECT p FROM t3 WHERE (SELECT q FROM t3 AS s WHERE s.p = t3.p) < '10';
SELECT 7 % 1.5, typeof(7 % 1.5), '7.5' % 2, typeof('7.5' % 2), typeof('7' % 2), 7 % 0.5, -7.5 % 2, typeof(7 % 2);
SELECT a, a % 2.0, typeof(a % 2.0) FROM t1;
CREATE TABLE n(y TEXT COLLATE NOCASE, z INTEGER);
INSERT INTO n VALUES ('a', 1), ('A', 2), ('b', 3), ('B', 4), (NULL, 5);
SELECT y || '', count(*) FROM n GROUP BY 1;
SELECT +y, count(*) FROM n GROUP BY 1;
SELECT CAST(y AS TEXT), count(*) FROM n GROUP BY 1;
SELECT CASE WHEN z > 0 THEN y END, count(*) FROM n GROUP BY 1;
SELECT (y COLLATE NOCASE) || '', count(*) FROM n GROUP BY 1;
SELECT coalesce(y COLLATE NOCASE, ''), count(*) FROM n GROUP BY 1;
SELECT DISTINCT y || '' FROM n;
SELECT DISTINCT (y) FROM n;
SELECT y || '' FROM n ORDER BY 1, z;
SELECT y FROM n ORDER BY 1, z;
SELECT count(*) FROM (SELECT y || '' FROM n UNION SELECT 'A');
SELECT count(*) FROM (SELECT y FROM n UNION SELECT 'A');
SELECT (y || '') = 'A', y = 'A' FROM n;
DELETE FROM t1 WHERE (SELECT max(t1.a) FROM t3);
UPDATE t1 SET a = (SELECT count(t1.b) FROM t3);
SELECT * FROM t1;
-- An uncorrelated subquery inside an aggregate's arguments runs before the loop, wherever the
-- aggregate is written.
CREATE TABLE g(a INTEGER, b TEXT);
INSERT INTO g VALUES (NULL, 'x'), (1, 'y'), (1, 'x'), (2, 'z'), (3, NULL);
SELECT a, count(a) FROM g GROUP BY a HAVING count((SELECT 1 FROM t3 ORDER BY 1 LIMIT 1));
SELECT b, count(a) FROM g GROUP BY b HAVING sum((SELECT max(q) FROM t3)) > 2;
SELECT a FROM g GROUP BY a ORDER BY count((SELECT q FROM t3 ORDER BY 1 LIMIT 1)) + a;
-- Numbers beyond the integer range in GROUP BY and ORDER BY are constants, not column numbers.
SELECT count(*) FROM g GROUP BY -9223372036854775808;
SELECT count(*) FROM g GROUP BY 9223372036854775808;
SELECT a FROM g ORDER BY 9223372036854775808, a;
-- A correlated subquery inside an aggregate's arguments runs for each row, also when the groups are
-- sorted first.
SELECT a, sum((SELECT q FROM t3 WHERE q = g.a)) FROM g GROUP BY a;
SELECT b, sum((SELECT q FROM t3 WHERE q = g.a)) FROM g GROUP BY b;
SELECT b FROM g GROUP BY b HAVING sum((SELECT q FROM t3 WHERE q = g.a)) > 0;
SELECT a FROM g GROUP BY a ORDER BY count((SELECT q FROM t3 WHERE q = g.a)), a;
SELECT a, avg((EXISTS (SELECT 1 FROM t3 WHERE g.a))), min((SELECT g.a FROM t3 ORDER BY 1 LIMIT 1)) FROM g GROUP BY a;
-- Comparisons of two numbers near 2^53 and 2^63, of texts under each affinity, and arithmetic
-- that leaves the integer range.
CREATE TABLE cmpv(i INTEGER, r REAL, t TEXT, n NUMERIC, b BLOB);
INSERT INTO cmpv VALUES (9007199254740993, 9007199254740992.0, '10', '9', 10), (9223372036854775807, 9.223372036854775807e18, '9', '10', '9'), (-1, -0.0, 'abc', 'abd', x'41'), (2, 2.5, 'B', 'a', 2.0);
SELECT i > r, i = r, i < r, r >= i, t < n, t > 9, n < '10', b < 10, b = '9', t < 'a' COLLATE NOCASE, n <> t FROM cmpv;
SELECT i + i, i * 2, i - (-1), r * r, i * r, t + 1, n - 1, b * 1, -i - 2 FROM cmpv;
SELECT count(*) FROM cmpv WHERE t < 10 OR r > i OR n >= 'a';
-- Records built row after row, short and beyond a few hundred bytes in turn.
CREATE TABLE mr(k, v);
INSERT INTO mr VALUES (1, 'a'), (2, hex(zeroblob(400))), (1, hex(zeroblob(300))), (2, 'bb'), (3, NULL), (3, x'00ff'), (1, 2.5);
SELECT k, count(*), length(group_concat(v)), max(length(v)) FROM mr GROUP BY k;
SELECT k, length(v), typeof(v) FROM mr ORDER BY length(v), k, typeof(v);
INSERT INTO mr SELECT k + 10, v FROM mr;
SELECT k, length(v), substr(v, 1, 4) FROM mr ORDER BY k, length(v);
-- Equality of two texts, short and long, differing in the last byte, in length or only in case,
-- empty, beside NULL, through IN lists of constants and with each collation.
CREATE TABLE eqt(a TEXT, b TEXT);
INSERT INTO eqt VALUES ('', ''), ('', 'a'), ('ab', 'ab'), ('ab', 'aB'), ('abcdefgh', 'abcdefgh'), ('abcdefgh', 'abcdefgx'), ('abcdefghi', 'abcdefghi'), ('abcdefghi', 'abcdefghj'), ('abcdefghi', 'abcdefgh'), ('x ', 'x'), (NULL, 'a'), ('a', NULL), ('13', '13'), ('1', 13), ('é', 'É'), ('ab' || char(0) || 'c', 'ab' || char(0) || 'd');
SELECT rowid, a = b, a <> b, a IS b, a IS NOT b, a = b COLLATE NOCASE, a <> b COLLATE NOCASE, a = b COLLATE RTRIM, a == b AND 1 FROM eqt ORDER BY rowid;
SELECT rowid FROM eqt WHERE a = b ORDER BY rowid;
SELECT rowid FROM eqt WHERE a <> b ORDER BY rowid;
SELECT rowid FROM eqt WHERE substr(a, 1, 2) IN ('13', 'ab', '', 'x ', 'é') ORDER BY rowid;
SELECT rowid FROM eqt WHERE b NOT IN ('ab', 'abcdefgh', 'a', '13') ORDER BY rowid;
SELECT count(*) FROM eqt x JOIN eqt y ON x.a = y.b;
