-- Names in sqlite_schema: tables, indexes, views and triggers keep their names as typed (quoted,
-- bracketed or mixed case), and every later reference finds them with ASCII case folded.
CREATE TABLE MixedCase(Id INTEGER PRIMARY KEY, Val TEXT UNIQUE);
CREATE TABLE "we""ird; DROP TABLE t2;--"(a);
CREATE TABLE [Bracket Name](x);
CREATE TABLE Auto_Inc(k INTEGER PRIMARY KEY AUTOINCREMENT, v);
CREATE INDEX IxA ON MixedCase(Val);
CREATE INDEX IxBr ON mixedcase(Id, Val);
CREATE INDEX "Ix Quoted" ON [Bracket Name](x);
CREATE INDEX ixbr ON MixedCase(Val);
CREATE INDEX IF NOT EXISTS IXBR ON MixedCase(Val);
CREATE VIEW ViewOne AS SELECT Id FROM MixedCase;
CREATE VIEW "View ""Two""" AS SELECT x FROM [Bracket Name];
CREATE TRIGGER TrigOne AFTER INSERT ON MIXEDCASE BEGIN INSERT INTO "WE""IRD; drop table t2;--" VALUES (new.Id); END;
CREATE TRIGGER "Trig Two" AFTER INSERT ON auto_inc BEGIN INSERT INTO [bracket name] VALUES (new.v); END;
SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name;
INSERT INTO mixedCASE(Val) VALUES ('a'), ('b');
INSERT INTO AUTO_INC(v) VALUES ('p'), ('q');
SELECT * FROM "We""Ird; DROP TABLE T2;--" ORDER BY a;
SELECT name, seq FROM sqlite_sequence;
SELECT * FROM viewone ORDER BY id;
SELECT * FROM "VIEW ""two""" ORDER BY x;
SELECT Val FROM MixedCase INDEXED BY ixa WHERE Val > '';
-- Names clash whatever their case.
CREATE TABLE mixedcase(z);
CREATE TABLE IF NOT EXISTS MIXEDCASE(z);
CREATE VIEW viewone AS SELECT 1;
CREATE TRIGGER trigone AFTER DELETE ON MixedCase BEGIN SELECT 1; END;
CREATE TABLE ixa(z);
-- Dropping by any case removes the stored row.
DROP INDEX ixa;
DROP VIEW VIEWONE;
DROP TRIGGER trigone;
DROP INDEX "ix quoted";
SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name;
ALTER TABLE "Bracket Name" RENAME TO NewName;
SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name;
DROP TABLE MIXEDCASE;
DROP TABLE auto_inc;
SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name;
SELECT name, seq FROM sqlite_sequence;
-- A qualified column that names no column is reported as written, whatever the qualifier names.
CREATE TABLE QualNames(Id INTEGER PRIMARY KEY, Val TEXT);
SELECT QualNames.Nope FROM QualNames;
SELECT nosuch.Id FROM QualNames;
SELECT QualNames.Id FROM QualNames AS m;
SELECT main.nosuch.Id FROM QualNames;
SELECT main.QualNames.Nope FROM QualNames;
SELECT (SELECT m.nope FROM QualNames AS x) FROM QualNames AS m;
UPDATE QualNames AS m SET Val = QualNames.Val;
DELETE FROM QualNames WHERE q.Id = 1;
