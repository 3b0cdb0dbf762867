-- Joins of every kind the engine compiles today, compound SELECTs, subqueries in FROM.
CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE q(id INTEGER PRIMARY KEY, pid INTEGER, v TEXT);
INSERT INTO p VALUES (1, 'ann'), (2, 'bob'), (3, 'cy');
INSERT INTO q VALUES (10, 1, 'x'), (11, 1, 'y'), (12, 2, 'z'), (13, 9, 'orphan'), (14, NULL, 'nil');
SELECT p.name, q.v FROM p JOIN q ON q.pid = p.id;
SELECT p.name, q.v FROM p, q WHERE q.pid = p.id AND q.v <> 'y';
SELECT p.name, q.v FROM p LEFT JOIN q ON q.pid = p.id;
SELECT p.name, q.v FROM p CROSS JOIN q WHERE p.id = 3;
SELECT a.name, b.name FROM p AS a JOIN p AS b ON a.id < b.id;
SELECT p.name, q.v FROM p JOIN q USING (id);
SELECT name FROM p UNION SELECT v FROM q;
SELECT name FROM p UNION ALL SELECT name FROM p;
SELECT id FROM p INTERSECT SELECT pid FROM q;
SELECT id FROM p EXCEPT SELECT pid FROM q;
SELECT id FROM p UNION SELECT id FROM q ORDER BY 1 DESC LIMIT 4;
SELECT s.n FROM (SELECT name AS n, id FROM p WHERE id > 1) AS s;
SELECT id FROM p WHERE id IN (SELECT pid FROM q);
SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.pid = p.id);
SELECT id, (SELECT v FROM q WHERE q.pid = p.id ORDER BY q.id LIMIT 1) FROM p;
SELECT 1 UNION SELECT 1, 2;
-- An inner table whose seek key is NULL reads its NULL row and no further row, wherever its cursor stood.
CREATE TABLE lj(m INTEGER, n TEXT);
INSERT INTO lj VALUES (11, NULL), ('5', 8), (11, '3'), (2, NULL), (2, 'a');
SELECT s0.m, s0.n, s1.m, s1.n FROM lj s0 LEFT JOIN lj s1 ON s1.m = s0.m AND s1.n > s0.n ORDER BY 1, 2, 3, 4;
SELECT s0.m, s0.n, s1.n FROM lj s0 LEFT JOIN lj s1 ON s1.m = s0.m AND s1.n = s0.n ORDER BY 1, 2, 3;
