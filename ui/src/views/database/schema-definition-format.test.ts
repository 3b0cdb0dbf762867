import { describe, expect, it } from "vitest";
import { formatSchemaDefinitionSql } from "./schema-definition-format";

describe("schema definition formatting", () => {
  it.each([
    [
      "a table with two indexes and a trigger becomes four statements",
      "CREATE TABLE t (a INTEGER, b TEXT)\n\nCREATE INDEX i1 ON t(a)\n\n  create unique index i2 ON t(b)\n\nCREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
      "CREATE TABLE t (\n  a INTEGER,\n  b TEXT\n);\n\nCREATE INDEX i1 ON t(a);\n\ncreate unique index i2 ON t(b);\n\nCREATE TRIGGER tr AFTER INSERT ON t\nBEGIN\n SELECT 1;\nEND;",
    ],
    [
      "an empty line before CREATE VIEW is no cut, nor one inside a string",
      "CREATE TABLE t (a TEXT DEFAULT 'x\n\nCREATE INDEX j ON t(a)')\n\nCREATE VIEW v AS SELECT 1",
      "CREATE TABLE t (a TEXT DEFAULT 'x\n\nCREATE INDEX j ON t(a)') CREATE VIEW v AS\nSELECT 1;",
    ],
    [
      "nested commas stay on the column's line",
      "CREATE TABLE t (a INT, b INT, CHECK (a > 0, b > 0))",
      "CREATE TABLE t (\n  a INT,\n  b INT,\n  CHECK (a > 0, b > 0)\n);",
    ],
    [
      "view clauses start lines, AS stays on the first",
      "CREATE VIEW v AS SELECT a FROM t WHERE a > 1 ORDER   BY a",
      "CREATE VIEW v AS\nSELECT a\nFROM t\nWHERE a > 1\nORDER BY a;",
    ],
    [
      "CASE branches are indented",
      "CREATE TYPE b(value any) BASE integer ENCODE CASE WHEN value THEN 1 ELSE 0 END DECODE value",
      "CREATE TYPE b(value any)\nBASE integer\nENCODE CASE\n  WHEN value\n    THEN 1\n  ELSE 0\nEND\nDECODE value;",
    ],
    ["a single list item stays on one line", "CREATE INDEX i ON t(a)", "CREATE INDEX i ON t(a);"],
    ["an existing semicolon is kept once", "CREATE INDEX i ON t(a) ;  ", "CREATE INDEX i ON t(a);"],
    [
      "quoted names and keywords inside quotes are untouched",
      'CREATE TABLE "from  where" ("a  b" TEXT, [c,d] INT)',
      'CREATE TABLE "from  where" (\n  "a  b" TEXT,\n  [c,d] INT\n);',
    ],
    ["white space collapses", "CREATE   INDEX\n\ti  ON t ( a )", "CREATE INDEX i ON t (a);"],
    ["keywords inside words are not clauses", "CREATE VIEW v AS SELECT endpoint, fromage FROM t", "CREATE VIEW v AS\nSELECT endpoint, fromage\nFROM t;"],
  ])("%s", (_, sql, formatted) => {
    expect(formatSchemaDefinitionSql(sql)).toBe(formatted);
  });

  it("blank SQL formats to nothing", () => {
    expect(formatSchemaDefinitionSql("  \n ")).toBe("");
  });
});
