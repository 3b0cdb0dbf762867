-- UPDATE and DELETE over tables of many pages: rows changed and removed as the scan reaches them
-- (rowid ranges, full scans, unindexed filters) and rows collected first (filters on an index, an
-- index the statement changes, subqueries reading the table, triggers); every index is read back.
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER);
CREATE INDEX t_b ON t(b);
CREATE INDEX t_c ON t(c);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) INSERT INTO t SELECT i, i, printf('%.*c', i % 70, 'x') || i, i % 13 FROM n;
CREATE VIEW sums AS SELECT count(*) AS n, sum(a) AS sa, sum(length(b)) AS sb, sum(c) AS sc, sum(id * (a % 97)) AS mix FROM t;
SELECT * FROM sums;
UPDATE t SET a = a + 1 WHERE id BETWEEN 1000 AND 1500;
SELECT * FROM sums;
UPDATE t SET b = b || ' grown by enough text to split the leaves being scanned' WHERE id BETWEEN 2000 AND 3500;
SELECT * FROM sums;
SELECT count(*), sum(length(b)) FROM t INDEXED BY t_b WHERE b >= 'x';
UPDATE t SET a = -a WHERE c = 5;
SELECT * FROM sums;
UPDATE t SET c = c + 1 WHERE c = 7;
SELECT c, count(*), sum(a) FROM t INDEXED BY t_c WHERE c >= 0 GROUP BY c ORDER BY c;
UPDATE t SET c = c + 13 WHERE c > 3;
SELECT c, count(*), sum(a) FROM t INDEXED BY t_c WHERE c >= 0 GROUP BY c ORDER BY c;
UPDATE t SET a = a * 2 WHERE a % 3 = 0;
SELECT * FROM sums;
UPDATE t SET a = (SELECT max(a) FROM t AS o WHERE o.id < t.id) WHERE id BETWEEN 10 AND 60;
SELECT id, a FROM t WHERE id BETWEEN 8 AND 62 ORDER BY id;
UPDATE t SET a = 0 WHERE id = 4321;
UPDATE t SET a = 1 WHERE id = 999999;
UPDATE t SET b = substr(b, 1, 2) || id;
SELECT * FROM sums;
SELECT count(*), sum(length(b)) FROM t INDEXED BY t_b WHERE b >= '';
DELETE FROM t WHERE id BETWEEN 100 AND 900;
SELECT * FROM sums;
DELETE FROM t WHERE c = 3;
SELECT * FROM sums;
DELETE FROM t WHERE a % 2 = 0;
SELECT * FROM sums;
SELECT count(*), sum(length(b)) FROM t INDEXED BY t_b WHERE b >= '';
SELECT c, count(*) FROM t INDEXED BY t_c WHERE c >= 0 GROUP BY c ORDER BY c;
DELETE FROM t WHERE id > (SELECT avg(id) FROM t);
SELECT * FROM sums;
DELETE FROM t WHERE a < (SELECT a FROM t AS o WHERE o.id = t.id - 1);
SELECT * FROM sums;
DELETE FROM t WHERE id = 5;
DELETE FROM t WHERE id = 5;
DELETE FROM t;
SELECT * FROM sums;
SELECT count(*) FROM t INDEXED BY t_b WHERE b >= '';
-- Long rows with overflow chains, removed every other one and then in runs, leaves emptied and
-- merged as the scan goes.
CREATE TABLE big(id INTEGER PRIMARY KEY, pad TEXT, k INTEGER);
CREATE INDEX big_k ON big(k);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO big SELECT i, printf('%.*c', (i * 37) % 1500 + (i % 5) * 900, 'p'), i % 17 FROM n;
SELECT count(*), sum(length(pad)), sum(k) FROM big;
DELETE FROM big WHERE id % 2 = 0;
SELECT count(*), sum(length(pad)), sum(k) FROM big;
UPDATE big SET pad = pad || pad WHERE id BETWEEN 500 AND 1500;
SELECT count(*), sum(length(pad)), sum(k) FROM big;
DELETE FROM big WHERE id BETWEEN 200 AND 2600 AND id % 3 <> 0;
SELECT count(*), sum(length(pad)), sum(k) FROM big;
SELECT k, count(*) FROM big INDEXED BY big_k WHERE k >= 0 GROUP BY k ORDER BY k;
DELETE FROM big WHERE length(pad) > 1000;
SELECT count(*), sum(length(pad)), sum(k) FROM big;
DELETE FROM big;
SELECT count(*) FROM big;
-- Triggers that change rows the scan has yet to reach.
CREATE TABLE g(id INTEGER PRIMARY KEY, v INTEGER);
CREATE TABLE glog(x);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO g SELECT i, i FROM n;
CREATE TRIGGER g_u AFTER UPDATE ON g BEGIN UPDATE g SET v = v + 1000 WHERE id = new.id + 1; END;
CREATE TRIGGER g_d BEFORE DELETE ON g BEGIN DELETE FROM g WHERE id = old.id + 1; INSERT INTO glog VALUES (old.id); END;
UPDATE g SET v = v * 2 WHERE id BETWEEN 100 AND 400;
SELECT count(*), sum(v) FROM g;
DELETE FROM g WHERE id BETWEEN 1000 AND 1600;
SELECT count(*), sum(v) FROM g;
SELECT count(*), sum(x) FROM glog;
DELETE FROM g;
SELECT count(*), sum(v) FROM g;
-- Rows an UPDATE moves to another rowid while its cursor stands on the old row, and rows a REPLACE
-- removes under the cursor before the moved row is written: the write lands on the new rowid only.
CREATE TABLE r(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);
CREATE INDEX r_v ON r(v);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO r SELECT i, i % 101, printf('%.*c', i % 40, 's') FROM n;
UPDATE r SET id = id + 10000 WHERE id BETWEEN 200 AND 700;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM r;
UPDATE r SET id = -id, v = v + 1 WHERE id % 7 = 0;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM r;
UPDATE OR REPLACE r SET id = id + 1 WHERE id BETWEEN 1000 AND 1400 AND id % 2 = 0;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM r;
UPDATE OR REPLACE r SET id = id - 1, s = s || 'm' WHERE id BETWEEN 1500 AND 1900 AND id % 3 = 0;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM r;
UPDATE r SET s = s || id WHERE id BETWEEN 2000 AND 2600;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM r;
SELECT count(*), sum(v * id), count(DISTINCT v) FROM r INDEXED BY r_v WHERE v >= 0;
SELECT id, v, s FROM r WHERE id BETWEEN 995 AND 1005 OR id BETWEEN 1495 AND 1505 ORDER BY id;
-- The same writes inside a transaction, where each statement keeps the old rows to take back: an
-- UPDATE that fails half way restores every row it had already overwritten in place.
CREATE TABLE u(id INTEGER PRIMARY KEY, v INTEGER UNIQUE, s TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) INSERT INTO u SELECT i, i * 10, printf('%.*c', i % 30, 'u') FROM n;
INSERT INTO u VALUES (5000, 7005, 'blocker');
BEGIN;
UPDATE u SET s = s || 'w', v = v + 1 WHERE id BETWEEN 100 AND 400;
SELECT count(*), sum(v), sum(length(s)) FROM u;
UPDATE u SET v = v + 5, s = s || 'z' WHERE id BETWEEN 500 AND 900;
SELECT count(*), sum(v), sum(length(s)) FROM u;
UPDATE u SET id = id + 3000 WHERE id BETWEEN 950 AND 1000;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM u;
COMMIT;
SELECT count(*), sum(id), sum(v), sum(length(s)) FROM u;
SELECT id, v, s FROM u WHERE id BETWEEN 698 AND 702 OR id BETWEEN 3948 AND 3952 ORDER BY id;
