-- Indexes built over rows already in a table: sorted keys appended in order, unique indexes that
-- find duplicates (NULLs never count as equal, collations decide equality), REINDEX, each index
-- then read back and checked.
CREATE TABLE r(a INTEGER, b TEXT, c REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO r SELECT (i * 7919) % 1009, printf('k%05d', (i * 31) % 2000), CASE WHEN i % 7 = 0 THEN NULL ELSE i / 8.0 END FROM n;
INSERT INTO r VALUES (NULL, NULL, NULL), (5, 'K00001', 1.5), (NULL, 'k00001', NULL);
CREATE INDEX r_a ON r(a);
CREATE INDEX r_ba ON r(b DESC, a);
CREATE INDEX r_b_nocase ON r(b COLLATE NOCASE, c);
PRAGMA integrity_check;
SELECT a, count(*) FROM r WHERE a BETWEEN 10 AND 14 GROUP BY a ORDER BY a;
SELECT b, a FROM r WHERE b >= 'k01990' ORDER BY b DESC, a LIMIT 8;
SELECT b, c FROM r WHERE b = 'K00001' COLLATE NOCASE ORDER BY c;
CREATE UNIQUE INDEX r_a_unique ON r(a);
CREATE UNIQUE INDEX r_c_unique ON r(c);
CREATE UNIQUE INDEX r_bc_unique ON r(b, c);
CREATE UNIQUE INDEX r_b_unique_nocase ON r(b COLLATE NOCASE, a);
SELECT name FROM sqlite_schema WHERE type = 'index' ORDER BY name;
CREATE TABLE u(x TEXT, y);
INSERT INTO u VALUES ('a', 1), ('B', 2), (NULL, 3), (NULL, 4), ('c', NULL), ('A', 5);
CREATE UNIQUE INDEX u_x ON u(x);
CREATE UNIQUE INDEX u_x_nocase ON u(x COLLATE NOCASE);
SELECT x, y FROM u WHERE x IS NULL ORDER BY y;
REINDEX u_x;
REINDEX r;
PRAGMA integrity_check;
-- A join on a column with no index: an automatic index built for the statement, over keys with
-- duplicates, NULLs and texts of two cases.
CREATE TABLE p(a, v TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) INSERT INTO p SELECT CASE WHEN i % 11 = 0 THEN NULL ELSE (i * 13) % 700 END, CASE WHEN i % 2 THEN 'x' || i ELSE 'X' || i END FROM n;
SELECT count(*), count(p.v), sum(length(p.v)) FROM r LEFT JOIN p ON p.a = r.a WHERE r.b BETWEEN 'k00040' AND 'k00049';
SELECT r.a, p.v FROM r JOIN p ON p.a = r.a WHERE r.b = 'k00041' ORDER BY r.a, p.v;
SELECT r.a, p.v FROM r JOIN p ON p.v = r.b COLLATE NOCASE WHERE r.a = 17 ORDER BY p.v;
SELECT count(*) FROM u JOIN p ON p.v = u.x || '11';
