-- Scalar functions at the edges of their arguments: substr with starts and lengths at the ends of
-- the 64-bit range (which count by their low 32 bits), replace with an empty pattern, JSON numbers
-- beyond the range of a real, a malformed LIKE escape beside NULL operands, and LIKE on empty texts.
--
-- substr of a text, a blob and a number, for starts and lengths at and past the 32-bit and 64-bit
-- ends.
CREATE TABLE n(v INTEGER);
INSERT INTO n VALUES (-9223372036854775808), (-9223372036854775807), (9223372036854775807), (-4294967296), (4294967297), (-2147483649), (2147483648), (2147483647), (-2147483648), (-3000000000), (-1000000003), (-1000000001), (-4), (-1), (0), (1), (2), (4);
SELECT substr('abc', -9223372036854775808), substr(x'616263', -9223372036854775808), substr('abc', -9223372036854775808, 3), substr('abc', 2, 9223372036854775807);
SELECT s.v, quote(substr('abc', s.v)), quote(substr(x'616263', s.v)), quote(substr('ñbc', s.v)) FROM n AS s;
SELECT s.v, l.v, quote(substr('abc', s.v, l.v)), quote(substr(x'616263', s.v, l.v)), quote(substr(12.5, s.v, l.v)) FROM n AS s, n AS l;
SELECT substr('abcdef', 4294967298.0, 2), substr('abcdef', '4294967298', -4294967297), substring('abc', -9223372036854775807, 1);
-- replace with an empty pattern, or one that starts with U+0000, gives X unchanged whatever the
-- replacement: a number keeps its type, a blob becomes a text of the same bytes, JSON stays JSON.
SELECT replace(7.0, '', 'R'), typeof(replace(7.0, '', 'R')), replace(5, '', NULL), typeof(replace(5, '', NULL)), replace(-0.0, '', 'R');
SELECT quote(replace(x'61', '', 'R')), typeof(replace(x'610062', '', 'R')), hex(replace(x'610062', x'', 'R')), quote(replace('abc', '', NULL)), quote(replace(7, x'0061', 'r'));
SELECT replace(NULL, '', 'x'), replace('abc', NULL, 'x'), replace('abc', 'b', NULL), replace(7.0, 'q', 'r'), typeof(replace(7.0, 'q', 'r'));
SELECT json_array(replace(json('[1]'), '', 'x')), json_array(replace(json('[1]'), 'q', 'x'));
CREATE TABLE r(a REAL, i INTEGER, b BLOB);
INSERT INTO r VALUES (2.5, 3, x'6162');
SELECT replace(a, '', 'z'), typeof(replace(a, '', 'z')), typeof(replace(i, '', 'z')), typeof(replace(b, '', 'z')), replace(a, '.', ',') FROM r;
-- A JSON number beyond the range of a real reads as the real infinity of its sign.
SELECT json_extract('[1e400]', '$[0]'), typeof(json_extract('[1e400]', '$[0]')), json_extract('{"a":-1e400}', '$.a'), json_extract('1e400', '$'), json_extract('[1E400]', '$[0]');
SELECT '[1e400]' -> '$[0]', '[1e400]' ->> '$[0]', typeof('[1e400]' ->> '$[0]'), '[-1e400]' ->> 0, json('[1e400]'), json('[-1e400, 1e-400]');
SELECT key, value, typeof(value), atom, type FROM json_each('[1e400, -1e400, 1e-400, 1.0e999]');
SELECT fullkey, value, typeof(value) FROM json_tree('{"x":[1e400]}');
SELECT json_type('[1e400]', '$[0]'), json_extract('[1e400]', '$[0]') > 1e308, json_extract('[0.00001e-320]', '$[0]'), json_extract('[123456789e300]', '$[0]');
-- A malformed ESCAPE fails where LIKE is evaluated, whatever its other operands hold; a NULL
-- escape gives NULL.
SELECT NULL LIKE 'a%' ESCAPE '';
SELECT 'a' LIKE NULL ESCAPE '';
SELECT NULL LIKE NULL ESCAPE 'ab';
SELECT like('a%', NULL, '');
SELECT 'a' LIKE 'a' ESCAPE NULL, NULL LIKE 'a' ESCAPE NULL, 'a' LIKE 'a' ESCAPE 1, 'a!%' LIKE 'a!!!%' ESCAPE x'21', 'é%' LIKE 'éé%' ESCAPE 'é';
SELECT 'a' LIKE 'a' ESCAPE 12;
SELECT 0 AND 'a' LIKE '!%' ESCAPE 'ab', CASE WHEN 1 THEN 5 ELSE 'a' LIKE 'b' ESCAPE 'xy' END;
-- An AND with the integer literal 0 on either side is 0, its other operand never evaluated; other
-- false constants (-0, 0.0, FALSE, 1-1) leave it evaluated.
SELECT 'a' NOT LIKE '!%' ESCAPE 'ab' AND 0;
SELECT 'a' LIKE '!%' ESCAPE 'ab' AND (0), 'a' LIKE '!%' ESCAPE 'ab' AND 00, 'a' LIKE '!%' ESCAPE 'ab' AND 0x0, typeof('a' LIKE '!%' ESCAPE 'ab' AND 0);
SELECT 1 AND 'a' LIKE '!%' ESCAPE 'ab' AND 0, NULL AND 0, 0 AND NULL, abs(-9223372036854775808) AND 0;
SELECT 'a' LIKE '!%' ESCAPE 'ab' AND -0;
SELECT 'a' LIKE '!%' ESCAPE 'ab' AND 0.0;
SELECT 'a' LIKE '!%' ESCAPE 'ab' AND false;
CREATE TABLE e(x TEXT);
SELECT x FROM e WHERE x LIKE 'a' ESCAPE 'xy';
INSERT INTO e VALUES (NULL), ('abc'), ('');
SELECT x FROM e WHERE x LIKE 'a%' ESCAPE '';
SELECT x LIKE 'a%' ESCAPE '' FROM e WHERE x IS NULL;
SELECT 'abc' LIKE x ESCAPE 'xy' FROM e WHERE x IS NULL;
SELECT x, x LIKE 'a%' ESCAPE '!' FROM e WHERE x IS NOT NULL ORDER BY x;
SELECT x, x LIKE 'b' ESCAPE 'xy' AND 0, CASE WHEN x LIKE 'b' ESCAPE 'xy' AND 0 THEN 1 ELSE 2 END, iif(x LIKE 'b' ESCAPE 'xy' AND 0, 1, 2) FROM e ORDER BY x;
SELECT count(*) FROM e WHERE NOT (x LIKE 'b' ESCAPE 'xy' AND 0);
SELECT x FROM e WHERE x LIKE 'b' ESCAPE 'xy' AND 0;
-- LIKE and GLOB over empty texts and patterns of percent signs alone.
SELECT '' LIKE '%', '' LIKE '%%', '' LIKE '%%%', '' LIKE '', '' LIKE '_', '' GLOB '*', '' GLOB '**', 'a' LIKE '%%', '' LIKE 'a%';
SELECT x, x LIKE '%', x LIKE '%%', x LIKE '%a%', x NOT LIKE '%%', x GLOB '*' FROM e WHERE x IS NOT NULL ORDER BY x;
SELECT count(*) FROM e WHERE x LIKE '%%';
