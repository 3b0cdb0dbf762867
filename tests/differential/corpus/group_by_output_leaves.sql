-- The columns a group's output reads from its first row, beside those only its aggregates read: a
-- column inside and outside an aggregate, in HAVING and ORDER BY outside one, in a subquery run on
-- output, in an aggregate the output spells otherwise, with the rows grouped in a sorter and in
-- index order.
CREATE TABLE g(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT, d REAL);
CREATE INDEX g_a ON g(a);
INSERT INTO g VALUES (1, 1, 10, 'x', 1.5), (2, 1, 20, 'y', 2.5), (3, 2, 5, 'z', NULL), (4, 2, 7, 'x', 4.0),
  (5, 3, NULL, NULL, 0.5), (6, 1, 30, 'w', 3.5), (7, 4, 1, 'v', 9.0), (8, 4, 2, 'v', 9.0);
CREATE TABLE h(k INTEGER, v TEXT);
INSERT INTO h VALUES (10, 'ten'), (5, 'five'), (1, 'one'), (2, 'two'), (30, 'thirty');
SELECT a, sum(b), count(c) FROM g GROUP BY a ORDER BY a;
SELECT a, sum(b), b FROM g GROUP BY a ORDER BY a;
SELECT a, sum(b) * b, total(d) + d FROM g GROUP BY a ORDER BY a;
SELECT a, sum(b) FROM g GROUP BY a HAVING b > 6 ORDER BY a;
SELECT a, sum(b) FROM g GROUP BY a HAVING sum(b) > 6 AND c <> 'q' ORDER BY a;
SELECT a, sum(b) FROM g GROUP BY a ORDER BY b, a;
SELECT a, total(d) FROM g GROUP BY a ORDER BY sum(b) DESC, a;
SELECT a, sum(b), (SELECT v FROM h WHERE h.k = g.b) FROM g GROUP BY a ORDER BY a;
SELECT a, count(*) FROM g GROUP BY a HAVING (SELECT count(*) FROM h WHERE h.k > g.b) > 1 ORDER BY a;
SELECT a, sum(b), SUM(B), sum(b + 0), group_concat(c) FROM g GROUP BY a ORDER BY a;
SELECT c, sum(b), avg(d) FROM g GROUP BY c ORDER BY c;
SELECT c, sum(b), d FROM g GROUP BY c ORDER BY c;
SELECT a, sum(b), count(c), c FROM g GROUP BY a ORDER BY a;
SELECT a, count(DISTINCT b), b FROM g GROUP BY a ORDER BY a;
SELECT a, sum(b) FILTER (WHERE d > 2), d FROM g GROUP BY a ORDER BY a;
SELECT a, sum(b) FILTER (WHERE d > 2) FROM g GROUP BY a ORDER BY a;
SELECT b % 2, sum(b), count(a), a FROM g GROUP BY b % 2 ORDER BY 1;
SELECT a, sum(b) FROM g INDEXED BY g_a WHERE a > 0 GROUP BY a ORDER BY a;
SELECT a, sum(b), b, c FROM g INDEXED BY g_a WHERE a > 0 GROUP BY a ORDER BY a;
SELECT a, sum(b) + count(*) FROM g GROUP BY a ORDER BY 2 DESC, a LIMIT 2;
SELECT g.a, sum(h.k), h.v FROM g JOIN h ON h.k = g.b GROUP BY g.a ORDER BY g.a;
SELECT g.a, sum(h.k) FROM g LEFT JOIN h ON h.k = g.b GROUP BY g.a ORDER BY g.a;
SELECT DISTINCT a % 2, sum(b) > 10 FROM g GROUP BY a ORDER BY 1, 2;
