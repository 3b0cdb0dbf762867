-- Results that must match libsqlite3: real-to-text conversion in ||, column affinity against numbers
-- computed in derived tables, constant expressions holding BETWEEN, collations of compound SELECTs,
-- writing NULL into an INTEGER PRIMARY KEY, text beyond the 64-bit range, negative zero in a REAL
-- column, and integer literals in GROUP BY and ORDER BY.
--
-- A real turned into text by || reads as CAST(x AS TEXT) reads it.
SELECT (0.1+0.2)||'', 1e15||'', 2e-300||'', 123456789012345.6||' EUR', -0.0||'', 1.5||'', 100.0||'', 1e100||'';
CREATE TABLE gen(a REAL, b TEXT GENERATED ALWAYS AS (a || 'x'));
INSERT INTO gen(a) VALUES (0.1), (1e15), (-0.0);
SELECT a, b FROM gen;
INSERT INTO gen(a) VALUES (0.30000000000000004) RETURNING a || '';
-- A TEXT column compared with a number that a derived table, a CTE, a view or a UNION ALL arm
-- computes takes the column's affinity.
CREATE TABLE t(id INTEGER PRIMARY KEY, x TEXT);
INSERT INTO t VALUES (1, '7'), (2, '8'), (3, 'x');
WITH c(k) AS (SELECT 7) SELECT t.id FROM t, c WHERE t.x = c.k;
SELECT t.id FROM t JOIN (SELECT 7 AS k) s ON t.x = s.k;
SELECT t.id FROM t WHERE t.x IN (SELECT k FROM (SELECT 7 AS k));
SELECT t.id FROM t JOIN (SELECT 7 AS k UNION ALL SELECT 8) s ON t.x = s.k;
SELECT t.id FROM t JOIN (SELECT count(*) AS n FROM t GROUP BY id < 3) s ON t.x = s.n + 6;
SELECT t.id FROM t WHERE t.x = (SELECT k FROM (SELECT 8 AS k));
CREATE VIEW vk AS SELECT 7 AS k;
SELECT t.id FROM t, vk WHERE t.x = vk.k;
SELECT t.id FROM t, vk WHERE vk.k = t.x;
-- Constant CASE, COALESCE and IIF holding a constant BETWEEN.
SELECT coalesce(1, 2 BETWEEN 1 AND 3), CASE WHEN 1 THEN 7 ELSE 5 BETWEEN 2 AND 3 END, iif(0, 1, 2 BETWEEN 1 AND 3);
SELECT coalesce(18, CASE WHEN 76 NOT BETWEEN 1 AND 31 THEN 0 ELSE -68 END + 53);
SELECT coalesce(NULL, 2 BETWEEN 1 AND 3), CASE 4 BETWEEN 1 AND 3 WHEN 0 THEN 'out' ELSE 'in' END, nullif(2 BETWEEN 1 AND 3, 0);
-- A compound SELECT takes the collation of the left column only.
CREATE TABLE l(x TEXT);
CREATE TABLE r(y TEXT COLLATE NOCASE);
INSERT INTO l VALUES ('A'), ('a');
INSERT INTO r VALUES ('b'), ('B');
SELECT x FROM l UNION SELECT y FROM r;
SELECT x FROM l INTERSECT SELECT y FROM r;
SELECT x FROM l EXCEPT SELECT y FROM r;
-- Setting an INTEGER PRIMARY KEY to NULL is a datatype mismatch.
CREATE TABLE p(a INTEGER PRIMARY KEY, b INTEGER);
INSERT INTO p(a) VALUES (5);
UPDATE p SET a = b;
UPDATE p SET a = NULL WHERE a = 5;
SELECT a, b FROM p;
-- Text beyond the 64-bit integer range.
SELECT sum('-9223372036854775809'), typeof(sum('-9223372036854775809')), sum('9223372036854775808');
CREATE TABLE ia(v INTEGER);
INSERT INTO ia VALUES ('-9223372036854775808'), ('-9223372036854775807'), ('9223372036854775807'), ('9223372036854775808'), ('-9223372036854775809');
SELECT v, typeof(v) FROM ia;
SELECT CAST('-9223372036854775808' AS INTEGER), typeof(CAST('-9223372036854775808' AS NUMERIC));
-- A negative zero stored in a REAL column.
CREATE TABLE nz(r REAL);
INSERT INTO nz VALUES (-0.0);
SELECT r, atan2(r, -1) FROM nz;
-- Integer literals in GROUP BY and ORDER BY are column numbers only when they fit in 32 bits.
CREATE TABLE g3(a);
INSERT INTO g3 VALUES (1), (2), (3);
SELECT count(*) FROM g3 GROUP BY 2147483648;
SELECT count(*) FROM g3 GROUP BY 4294967297;
SELECT a FROM g3 ORDER BY 2147483648, a;
SELECT a FROM g3 ORDER BY -2147483649, a;
SELECT count(*) FROM g3 GROUP BY 2147483647;
SELECT a FROM g3 UNION SELECT 4 ORDER BY 2147483648;
-- A constant that can fail is computed when the statement first reaches it: a loop that never
-- runs, or a branch never taken, does not fail.
CREATE TABLE empty_t(x);
SELECT json('not json') FROM empty_t;
SELECT abs(-9223372036854775808) FROM empty_t;
SELECT x FROM empty_t WHERE x = abs(-9223372036854775808);
SELECT x FROM empty_t WHERE x LIKE 'a' ESCAPE 'xy';
SELECT id, CASE WHEN id > 5 THEN json('not json') ELSE 'ok' END FROM t;
SELECT id FROM t WHERE id > 5 AND json('not json') IS NULL;
SELECT count(*), json('[1]') FROM empty_t;
SELECT id, json('[1, 2]'), upper('a') || id FROM t ORDER BY id;
-- A blob joined with || keeps its bytes, valid UTF-8 or not.
SELECT hex(x'ff' || 'a'), hex('a' || x'c3'), hex(x'c328' || x'a0'), hex(x'' || x'80'), typeof(x'ff' || 'a');
SELECT (-9223372036854775807 - 1) || 'x', 9223372036854775807 || -1, 0 || '', '' || 0, 12 || 34, hex(x'00ff' || 5), length(replace(hex(zeroblob(150)), '0', 'z') || 987), substr(replace(hex(zeroblob(150)), '0', 'z') || 987, 299);
CREATE TABLE cb(b BLOB, s TEXT);
INSERT INTO cb VALUES (x'ff00fe', 'z'), (x'e282', x'ac'), (x'41', 'b'), (NULL, 'n');
SELECT hex(b || s), hex(s || b), hex(b || 7), length(b || s) FROM cb;
