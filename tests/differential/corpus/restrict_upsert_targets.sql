-- RESTRICT against NO ACTION on a deferred key: RESTRICT refuses the parent's DELETE or UPDATE at
-- once, NO ACTION only at COMMIT (the two agree on immediate keys).
PRAGMA foreign_keys = ON;
CREATE TABLE dpar(k INTEGER PRIMARY KEY, n);
INSERT INTO dpar VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd');
CREATE TABLE dres(id INTEGER PRIMARY KEY, k REFERENCES dpar ON DELETE RESTRICT ON UPDATE RESTRICT DEFERRABLE INITIALLY DEFERRED);
CREATE TABLE dno(id INTEGER PRIMARY KEY, k REFERENCES dpar ON DELETE NO ACTION ON UPDATE NO ACTION DEFERRABLE INITIALLY DEFERRED);
INSERT INTO dres VALUES (1, 1), (2, 2);
INSERT INTO dno VALUES (1, 3), (2, 4);
BEGIN;
DELETE FROM dpar WHERE k = 1;
UPDATE dpar SET k = 20 WHERE k = 2;
DELETE FROM dpar WHERE k = 3;
UPDATE dpar SET k = 40 WHERE k = 4;
SELECT * FROM dpar ORDER BY k;
COMMIT;
ROLLBACK;
SELECT * FROM dpar ORDER BY k;
-- Autocommit: RESTRICT fails the statement, NO ACTION fails it at its implicit commit.
DELETE FROM dpar WHERE k = 1;
UPDATE dpar SET k = 40 WHERE k = 4;
SELECT * FROM dpar ORDER BY k;
-- UPSERT conflict targets: a non-unique index is no conflict target.
CREATE TABLE u(a INTEGER PRIMARY KEY, b, c UNIQUE, d);
CREATE INDEX u_b ON u(b);
CREATE UNIQUE INDEX u_d ON u(d) WHERE d > 0;
INSERT INTO u VALUES (1, 'x', 10, 1), (2, 'y', 20, 2);
INSERT INTO u VALUES (3, 'x', 30, 3) ON CONFLICT(b) DO NOTHING;
INSERT INTO u VALUES (3, 'x', 30, 3) ON CONFLICT(b) DO UPDATE SET d = 9;
INSERT INTO u VALUES (3, 'x', 10, 3) ON CONFLICT(c) DO UPDATE SET b = 'c-hit';
SELECT * FROM u ORDER BY a;
-- DO UPDATE ... WHERE whose condition is NULL or false leaves the row as it was.
INSERT INTO u VALUES (4, 'z', 20, 4) ON CONFLICT(c) DO UPDATE SET b = 'null-where' WHERE NULL;
INSERT INTO u VALUES (4, 'z', 20, 4) ON CONFLICT(c) DO UPDATE SET b = 'null-cmp' WHERE excluded.d > NULL;
INSERT INTO u VALUES (4, 'z', 20, 4) ON CONFLICT(c) DO UPDATE SET b = 'false-where' WHERE 0;
INSERT INTO u VALUES (4, 'z', 20, 4) ON CONFLICT(c) DO UPDATE SET b = 'true-where' WHERE excluded.a = 4;
SELECT * FROM u ORDER BY a;
SELECT changes();
