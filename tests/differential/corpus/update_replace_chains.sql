-- UPDATE OR REPLACE that moves rows onto rowids the loop has yet to visit: each collected rowid is
-- found again when its turn comes, and the row it holds then (one moved there by an earlier row of
-- the statement) is moved on, from its own values.
-- Rowids taken away beforehand, so that some moves land on a free rowid and some replace a row.
CREATE TABLE r(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);
CREATE INDEX r_v ON r(v);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO r SELECT i, i % 101, printf('%.*c', i % 40, 's') FROM n;
UPDATE r SET id = id + 10000 WHERE id BETWEEN 200 AND 700;
UPDATE r SET id = -id, v = v + 1 WHERE id % 7 = 0;
UPDATE OR REPLACE r SET id = id + 1 WHERE id BETWEEN 1000 AND 1400;
SELECT changes();
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM r;
SELECT count(*), sum(v * id), count(DISTINCT v) FROM r INDEXED BY r_v WHERE v >= 0;
SELECT id, v, s FROM r WHERE id BETWEEN 995 AND 1012 OR id BETWEEN 1396 AND 1403 ORDER BY id;
-- A run of consecutive ids moved up one (the first row ends at the end of the run, with a gap
-- after it), then every row moved down one (no chain: the rowid below is already empty or done).
CREATE TABLE c(id INTEGER PRIMARY KEY, v TEXT);
INSERT INTO c VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e'), (7, 'g');
UPDATE OR REPLACE c SET id = id + 1, v = v || id WHERE id BETWEEN 1 AND 5 RETURNING id, v;
SELECT * FROM c ORDER BY id;
UPDATE OR REPLACE c SET id = id - 1, v = v || '-';
SELECT * FROM c ORDER BY id;
UPDATE OR REPLACE c SET id = id + 2 WHERE id < 8 LIMIT 2;
SELECT * FROM c ORDER BY id;
-- The REPLACE comes from the rowid's own conflict clause, or from a unique index's.
CREATE TABLE k(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v TEXT);
INSERT INTO k VALUES (10, 'a'), (11, 'b'), (12, 'c'), (13, 'd'), (20, 'x');
UPDATE k SET id = id + 1, v = v || '+' WHERE id >= 10 AND id < 20;
SELECT * FROM k ORDER BY id;
CREATE TABLE q(id INTEGER PRIMARY KEY, u INTEGER UNIQUE ON CONFLICT REPLACE, v TEXT);
INSERT INTO q VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c'), (4, 4, 'd'), (5, 5, 'e');
UPDATE q SET id = id + 1, u = u + 10, v = v || id WHERE id <= 4;
SELECT * FROM q ORDER BY id;
-- The index REPLACE removes a row still to be visited, and a later move lands on its rowid.
CREATE TABLE q2(id INTEGER PRIMARY KEY, u INTEGER UNIQUE ON CONFLICT REPLACE, v TEXT);
INSERT INTO q2 VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c'), (4, 4, 'd'), (5, 5, 'e');
UPDATE q2 SET id = CASE id WHEN 1 THEN 10 WHEN 2 THEN 3 ELSE id END, u = u + 2, v = v || id WHERE id <= 3;
SELECT * FROM q2 ORDER BY id;
-- With FROM tables the assigned values are those the join gave; the columns not assigned come
-- from the row the rowid holds at its turn.
CREATE TABLE p(id INTEGER PRIMARY KEY, v TEXT, w INTEGER);
INSERT INTO p VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3), (4, 'd', 4), (6, 'f', 6);
CREATE TABLE f(x INTEGER, y TEXT);
INSERT INTO f VALUES (1, 'x'), (2, 'y'), (3, 'z'), (6, 'q');
UPDATE OR REPLACE p SET id = p.id + 1, w = p.w * 10 + length(f.y) FROM f WHERE f.x = p.id;
SELECT * FROM p ORDER BY id;
UPDATE OR REPLACE p SET id = p.id - 1, v = p.v || f.y FROM f WHERE f.x + 1 = p.id;
SELECT * FROM p ORDER BY id;
-- An AFTER trigger sees each move of the chain.
CREATE TABLE tg(id INTEGER PRIMARY KEY, v TEXT);
CREATE TABLE tlog(o INTEGER, n INTEGER, v TEXT);
CREATE TRIGGER tg_u AFTER UPDATE ON tg BEGIN INSERT INTO tlog VALUES (old.id, new.id, new.v); END;
INSERT INTO tg VALUES (1, 'a'), (2, 'b'), (3, 'c'), (5, 'e');
UPDATE OR REPLACE tg SET id = id + 1 WHERE id <= 3;
SELECT * FROM tg ORDER BY id;
SELECT * FROM tlog ORDER BY rowid;
-- Each moved row's values computed from its own columns at its turn: a CASE under the column's
-- NOCASE collation, a comparison under its NUMERIC affinity, a column not assigned, the table's
-- name as qualifier; then an alias and function calls, and names that are no columns.
CREATE TABLE m(id INTEGER PRIMARY KEY, t TEXT COLLATE NOCASE, n NUMERIC, u INTEGER UNIQUE, w REAL);
INSERT INTO m VALUES (1, 'a', '10', 1, 1), (2, 'B', 20, 2, 2.5), (3, 'c', '3.0', 3, '3'), (4, 'A', 4, 4, NULL), (6, 'x', NULL, 6, 6);
UPDATE OR REPLACE m SET id = m.id + 1, t = CASE WHEN t = 'A' THEN t || '!' ELSE t END, n = n + (n = '20') + (w > 2) WHERE id <= 4;
SELECT changes();
SELECT id, t, n, typeof(n), u, w, typeof(w) FROM m ORDER BY id;
UPDATE OR REPLACE m SET id = id + 2, w = w / 2, t = t || '-' || (t BETWEEN 'a' AND 'b') || (u IN (2, 3)) WHERE id < 6;
SELECT id, t, n, u, w, typeof(w) FROM m ORDER BY id;
UPDATE OR REPLACE m AS z SET id = z.id - 1, t = upper(z.t) || length(z.n), u = u * 10;
UPDATE OR REPLACE m AS z SET id = 1 + z.id, u = z.u + 1, w = z.w * 1 WHERE z.id < 3;
SELECT id, t, n, u, w FROM m ORDER BY id;
UPDATE OR REPLACE m SET id = id + 1, t = nosuch;
UPDATE OR REPLACE m AS z SET id = m.id + 1;
UPDATE OR REPLACE m AS z SET id = 1 + m.id;
UPDATE OR REPLACE m SET id = id + 1, t = m.t || 'm', w = -w WHERE id > 4;
SELECT id, t, n, u, w FROM m ORDER BY id;
-- The rows to change are found in rowid order even where an index holds every column the
-- statement reads: a moved row may replace one the loop has yet to reach, so the order shows.
CREATE TABLE f5(id INTEGER PRIMARY KEY, c1 INT, c2 TEXT, c3 REAL, c4 INT);
INSERT INTO f5 VALUES (4, 7, 'x', 1.0, NULL), (2, 5, 'y', 2.0, -7);
CREATE INDEX f5_i ON f5(c4, c1);
UPDATE OR REPLACE f5 SET id = id * 2 WHERE NOT (c1 <= id);
SELECT id, c1 FROM f5 ORDER BY id;
INSERT INTO f5 VALUES (3, 1, 'z', 0.5, -9), (6, 2, 'w', 0.0, 8);
CREATE TABLE f5_log(n INTEGER PRIMARY KEY, id INT);
CREATE TRIGGER f5_d AFTER DELETE ON f5 BEGIN INSERT INTO f5_log(id) VALUES (old.id); END;
CREATE TRIGGER f5_u AFTER UPDATE ON f5 BEGIN INSERT INTO f5_log(id) VALUES (new.id); END;
UPDATE f5 SET c2 = c2 || '!' WHERE c1 + c4 <> id;
DELETE FROM f5 WHERE c1 + c4 <> id;
SELECT n, id FROM f5_log ORDER BY n;
