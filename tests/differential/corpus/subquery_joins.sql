-- FROM-clause subqueries and CTEs joined to a few hundred rows, where the optimizer may search them.
CREATE TABLE big(k INTEGER, v INTEGER);
INSERT INTO big WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 500) SELECT n, n * 2 FROM c;
SELECT count(*), sum(s.w) FROM big JOIN (SELECT k AS kk, v AS w FROM big WHERE k % 3 = 0) s ON s.kk = big.k;
WITH s AS (SELECT k AS kk, v AS w FROM big WHERE k % 5 = 0) SELECT count(*), sum(s.w) FROM big, s WHERE s.kk = big.k;
WITH s AS (SELECT k AS kk, v AS w FROM big WHERE k % 5 = 0) SELECT count(*) FROM big, s, s AS s2 WHERE s.kk = big.k AND s2.kk = s.kk;
SELECT count(*) FROM big WHERE k IN (SELECT v FROM big);
SELECT count(*) FROM big b1 WHERE EXISTS (SELECT 1 FROM big b2 WHERE b2.v = b1.k);
