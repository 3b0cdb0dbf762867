-- Groupings and bounded sorts keyed by texts: keys equal in their first bytes and differing in
-- their last, in their length, in case or in a byte above 0x7F, under BINARY, NOCASE and RTRIM,
-- ascending and descending, beside integer, real, blob and NULL keys in the same column.
CREATE TABLE g(id INTEGER PRIMARY KEY, k TEXT, n INT, m);
INSERT INTO g(k, n, m) VALUES ('Rock', 1, 'a'), ('rock', 2, 'A'), ('ROCK', 3, 'b'), ('Rock', 4, 'B'),
  ('Rock ', 5, 'a '), ('Rocks', 6, 'ab'), ('Roc', 7, ''), ('', 8, NULL), (NULL, 9, 1), ('Rock', 10, 1.0),
  ('abcdefghijklmnop', 11, 'x'), ('abcdefghijklmnoq', 12, 'x'), ('abcdefghijklmnop', 13, 'X'),
  ('abcdefghijklmno', 14, 'x'), ('abcdefgh', 15, x'78'), ('abcdefgi', 16, 'x'), ('abcdefgh', 17, 'x'),
  ('caf' || char(233), 18, 'y'), ('cafe', 19, 'y'), ('caf' || char(233), 20, 'Y'), ('CAF' || char(201), 21, 'y'),
  ('Alternative & Punk', 22, 2), ('Alternative', 23, 2), ('Alternative & Punk', 24, '2'), ('Alternative & Punk ', 25, 2);
SELECT k, count(*), sum(n) FROM g GROUP BY k;
SELECT k, count(*), sum(n) FROM g GROUP BY k COLLATE NOCASE;
SELECT k, count(*), sum(n) FROM g GROUP BY k COLLATE RTRIM;
SELECT k, m, count(*) FROM g GROUP BY k, m;
SELECT k, m, count(*) FROM g GROUP BY k, m COLLATE NOCASE;
SELECT m, count(*), group_concat(n) FROM g GROUP BY m;
SELECT m, count(*) FROM g GROUP BY m COLLATE NOCASE;
SELECT k, count(*) FROM g GROUP BY k ORDER BY k DESC;
SELECT k, count(*) FROM g GROUP BY k COLLATE NOCASE ORDER BY k COLLATE NOCASE DESC, 2;
SELECT k, n FROM g ORDER BY k, n DESC LIMIT 7;
SELECT k, n FROM g ORDER BY k DESC, n LIMIT 9;
SELECT k, n FROM g ORDER BY k COLLATE NOCASE, n LIMIT 8;
SELECT DISTINCT k FROM g ORDER BY k;
SELECT DISTINCT k COLLATE NOCASE FROM g ORDER BY 1;
SELECT count(DISTINCT k), count(DISTINCT k COLLATE NOCASE) FROM g;
