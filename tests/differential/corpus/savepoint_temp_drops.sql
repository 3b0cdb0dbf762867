-- Named savepoints over the temporary database: ROLLBACK TO and RELEASE after DROP TABLE, DROP
-- INDEX and row changes made since the savepoint.
CREATE TEMP TABLE tt(z);
INSERT INTO tt VALUES (5);
CREATE INDEX temp.tti ON tt(z);
CREATE TEMP TABLE t2(q);
BEGIN;
SAVEPOINT s;
INSERT INTO tt VALUES (6);
SAVEPOINT s2;
DROP TABLE tt;
INSERT INTO t2 VALUES (1);
ROLLBACK TO s2;
SELECT z FROM tt ORDER BY z;
SELECT count(*) FROM t2;
DROP INDEX temp.tti;
INSERT INTO tt VALUES (7);
ROLLBACK TO s;
SELECT name FROM sqlite_temp_master ORDER BY name;
SELECT z FROM tt ORDER BY z;
DELETE FROM tt;
RELEASE s;
COMMIT;
SELECT count(*) FROM tt;
PRAGMA temp.integrity_check;
