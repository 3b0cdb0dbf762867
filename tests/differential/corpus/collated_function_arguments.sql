-- nullif and min and max of several arguments compare texts under the collation of their first argument
-- that has one: an explicit COLLATE, or the column it reads (BINARY when the column declares none).
-- (Equal arguments of min are left out: this engine's min keeps the first of them, see dialect.txt.)
CREATE TABLE g(id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE, x TEXT, r TEXT COLLATE RTRIM);
INSERT INTO g VALUES(1, 'b', 'B', 'B  '), (2, 'a', 'a', 'a'), (3, NULL, 'c', 'c ');
SELECT id, nullif(n, 'B'), nullif('B', n), nullif(x, n), nullif(n, x), nullif(x || '', n), nullif(n, x COLLATE BINARY) FROM g ORDER BY id;
SELECT id, nullif(r, 'B'), nullif(r, x), nullif(x, r), nullif(n COLLATE RTRIM, 'B'), nullif(x, 'b' COLLATE NOCASE) FROM g ORDER BY id;
SELECT id, nullif(+n, 'B'), nullif(CAST(n AS TEXT), 'B'), nullif((n), 'B'), nullif(n || '', 'B'), nullif(id, '1') FROM g ORDER BY id;
SELECT id, max(n, 'B'), max('B', n), max(x, n), max(n, x), max('a', 'B' COLLATE NOCASE, 'b') FROM g ORDER BY id;
SELECT id, min(x, 'b' COLLATE NOCASE), max(x, 'b' COLLATE NOCASE), max(x || '', n), min(1, n), max(n, 2, 'B') FROM g ORDER BY id;
SELECT id, min(n, 'C'), min('C', n), max(r, 'B ') FROM g ORDER BY id;
SELECT nullif('a' COLLATE NOCASE, 'A'), max('a' COLLATE NOCASE, 'B'), min('b', 'A' COLLATE NOCASE);
SELECT id FROM g WHERE nullif(n, 'B') IS NULL ORDER BY id;
SELECT count(*) FROM g GROUP BY nullif(n, 'A') ORDER BY 1;
