-- max and min per group over integers, reals, both mixed, texts, blobs and NULLs; and grouped rows
-- read back from the sort whose headers repeat (texts of one length, integers of one width) or change
-- from one row to the next (NULLs, wider integers, reals, longer texts).
CREATE TABLE m(g, v, w TEXT COLLATE NOCASE);
INSERT INTO m VALUES
  ('a', 1, 'b'), ('a', 5, 'B'), ('a', -3, 'a'), ('a', 5, 'c'),
  ('b', 1.5, 'x'), ('b', -2.25, 'Y'), ('b', 7.0, 'y'), ('b', 0.0, 'X'),
  ('c', 2, 'p'), ('c', 2.5, 'q'), ('c', 3, 'r'), ('c', 2.75, 's'),
  ('d', 9007199254740993, 'n'), ('d', 9007199254740992.0, 'N'), ('d', 9007199254740992, 'm'),
  ('e', NULL, NULL), ('e', 4, 'z'), ('e', NULL, 'Z'), ('e', 3, NULL),
  ('f', 'ten', 'k'), ('f', 10, 'K'), ('f', 10.5, 'j'), ('f', x'00', 'J'),
  ('g', -0.0, 'u'), ('g', 0.0, 'U'), ('g', 0, 'v'),
  ('h', 9223372036854775807, 'w'), ('h', -9223372036854775808, 'W'), ('h', 1e300, 'w'),
  ('i', NULL, 'o');
SELECT g, max(v), min(v), count(*) FROM m GROUP BY g ORDER BY g;
SELECT g, max(w), min(w) FROM m GROUP BY g ORDER BY g;
SELECT g, max(w COLLATE BINARY), min(w COLLATE BINARY) FROM m GROUP BY g ORDER BY g;
SELECT g, typeof(max(v)), typeof(min(v)) FROM m GROUP BY g ORDER BY g;
SELECT g, max(v) + 0, min(v) * 1.0 FROM m WHERE typeof(v) IN ('integer', 'real') GROUP BY g ORDER BY g;
SELECT g, max(v), min(v) FROM m GROUP BY g HAVING max(v) > 2 ORDER BY max(v) DESC, g;
SELECT lower(w), max(v), min(v), count(*) FROM m GROUP BY w ORDER BY 1, 2;
SELECT max(v), min(v) FROM m WHERE g IN ('a', 'b', 'c');
SELECT g, max(DISTINCT v), min(DISTINCT v), count(DISTINCT v) FROM m GROUP BY g ORDER BY g;
SELECT g, max(v) FILTER (WHERE typeof(v) = 'integer'), min(v) FILTER (WHERE typeof(v) = 'real') FROM m GROUP BY g ORDER BY g;
-- Grouped rows with repeating and changing headers: the groups' values and first-row columns.
CREATE TABLE r(k TEXT, a, b, c);
INSERT INTO r VALUES
  ('aa', 1, 'xx', 1.5), ('aa', 2, 'yy', 2.5), ('aa', 3, 'zz', 3.5),
  ('bb', 1, 'xx', NULL), ('bb', 300, 'yyyy', 4.5), ('bb', 70000, 'z', 5),
  ('cc', NULL, NULL, NULL), ('cc', NULL, NULL, NULL), ('cc', 1, 'q', 1),
  ('dd', 5000000000, 'long text value here', -1.25), ('dd', 5000000001, 'long text value hers', -1.5),
  ('e', 1, 'a', 1), ('eee', 1, 'a', 1), ('ee', 2, 'ab', 2.0);
SELECT k, count(*), sum(a), max(b), min(c), group_concat(b, '|') FROM r GROUP BY k ORDER BY k;
SELECT k, a, b, c FROM r GROUP BY k ORDER BY k;
SELECT b, count(*), max(k), total(c) FROM r GROUP BY b ORDER BY b;
SELECT length(k), count(*), max(a), min(b) FROM r GROUP BY length(k) ORDER BY 1;
SELECT k, b, count(*) FROM r GROUP BY k, b ORDER BY k DESC, b;
SELECT k, sum(a * c) FROM r GROUP BY k ORDER BY 2 DESC, k LIMIT 3;
