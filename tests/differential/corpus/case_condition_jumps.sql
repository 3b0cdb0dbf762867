-- Conditions of CASE WHEN and iif() that jump instead of making a value first: IN lists, NOT IN
-- lists and NULL tests, alone and under AND, OR and NOT, over columns of every affinity and
-- collation against elements of another storage class, NULL operands and NULL elements (an IN that
-- is NULL counts as false), empty lists, constant conditions, GROUP BY keys read from their
-- register and the NULL row of an outer join.
CREATE TABLE p(id INTEGER PRIMARY KEY, i INTEGER, t TEXT, n TEXT COLLATE NOCASE, r REAL, u, k NUMERIC);
INSERT INTO p VALUES (1, 1, '1', 'abc', 1.0, 1, '1'), (2, 5, '5', 'ABD', 5.5, '5', 5), (3, 10, '10', 'b', 10.0, x'05', '10.0'),
  (4, NULL, NULL, NULL, NULL, NULL, NULL), (5, -3, 'x', 'Abc', -3.25, 'x', 'x'), (6, 20, '20', 'c', 20.0, 20.0, 20),
  (7, 7, '07', 'aBe', 7.0, 7, '7e0'), (8, 11, '9', 'AB', 11.0, '11', 11);
CREATE TABLE q(id INTEGER PRIMARY KEY, pid);
INSERT INTO q VALUES (1, 1), (2, 4), (3, 99), (4, NULL), (5, 5);
SELECT id, CASE WHEN i IN (1, 5, 20) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN i IN ('1', '5.0', 7.0) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN i IN (1, NULL) THEN 'in' WHEN i NOT IN (1, NULL) THEN 'not in' ELSE 'neither' END FROM p ORDER BY id;
SELECT id, CASE WHEN i NOT IN (1, 5) THEN 'not in' ELSE 'in or null' END FROM p ORDER BY id;
SELECT id, CASE WHEN t IN (1, 5, 10) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN t IN ('07', 9, 'X') THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN n IN ('ABC', 'b') THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN n IN ('ABC' COLLATE BINARY, 'B') THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN t COLLATE NOCASE IN ('X', 'abc') THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN n NOT IN ('abc', 'AB') THEN 'not in' ELSE 'in or null' END FROM p ORDER BY id;
SELECT id, CASE WHEN r IN (1, '5.5', 20) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN u IN (1, '5', x'05', 20) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN u IN ('1', 5, '20') THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN k IN ('5', 10, '7') THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN i + 0 IN (i, NULL) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN i IN (id, t, u) THEN 'in' ELSE 'out' END FROM p ORDER BY id;
SELECT id, CASE WHEN i IN () THEN 'in' WHEN i NOT IN () THEN 'not in' ELSE 'neither' END FROM p ORDER BY id;
SELECT id, CASE WHEN i IN (1, 5) AND t IN ('1', 'x') THEN 'both' WHEN i IN (1, 5) OR t IN ('x', '20') THEN 'one'
  ELSE 'none' END FROM p ORDER BY id;
SELECT id, CASE WHEN NOT (i IN (1, 5)) THEN 'not' ELSE 'in or null' END FROM p ORDER BY id;
SELECT id, CASE WHEN i IN (1, 5) OR i IS NULL THEN 'yes' ELSE 'no' END FROM p ORDER BY id;
SELECT id, CASE WHEN i NOT IN (1, 5) AND i NOT IN (20, NULL) THEN 'yes' ELSE 'no' END FROM p ORDER BY id;
SELECT id, CASE WHEN t IS NULL THEN 'null' WHEN t IS NOT NULL THEN 'value' END FROM p ORDER BY id;
SELECT id, CASE WHEN u ISNULL THEN 'null' WHEN u NOTNULL THEN 'value' END, CASE WHEN u NOT NULL THEN 1 END FROM p ORDER BY id;
SELECT id, CASE WHEN i IS NULL OR t IS NULL THEN 'a null' ELSE 'none' END FROM p ORDER BY id;
SELECT id, CASE WHEN i + NULL IS NULL AND id > 2 THEN 'yes' ELSE 'no' END FROM p ORDER BY id;
SELECT id, CASE WHEN 1 IN (1, NULL) THEN 'a' END, CASE WHEN 2 IN (1, NULL) THEN 'a' ELSE 'b' END,
  CASE WHEN NULL IS NULL THEN 'c' END, CASE WHEN 3 NOT IN (1, 2) THEN 'd' END FROM p WHERE id < 3 ORDER BY id;
SELECT id, iif(i IN (1, 5, NULL), 'in', 'out'), iif(t IS NULL, 'null', t), iif(n NOT IN ('b', 'c'), 1, 0) FROM p ORDER BY id;
SELECT sum(CASE WHEN t IN ('1', '5') THEN 1 ELSE 0 END), sum(CASE WHEN t NOT IN ('1', '5') THEN 1 ELSE 0 END),
  count(CASE WHEN k IS NOT NULL AND k IN (5, 11) THEN 1 END) FROM p;
SELECT i IN (1, 5), CASE WHEN i IN (1, 5) THEN 'in' ELSE 'out' END, count(*) FROM p GROUP BY i IN (1, 5) ORDER BY 1;
SELECT t IS NULL, CASE WHEN t IS NULL THEN 'null' ELSE 'value' END, count(*) FROM p GROUP BY t IS NULL ORDER BY 1;
SELECT q.id, CASE WHEN p.i IN (1, 5) THEN 'in' WHEN p.id IS NULL THEN 'no row' ELSE 'out' END
  FROM q LEFT JOIN p ON p.id = q.pid ORDER BY q.id;
SELECT id, CASE i WHEN 1 THEN 'one' ELSE CASE WHEN i IN (5, 7) THEN 'five or seven' END END FROM p ORDER BY id;
