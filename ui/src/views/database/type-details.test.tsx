import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { arrayOf, capabilities, capability, descriptor, domainOver, scalar, structOf } from "../../lib/typed-values/fixtures";
import { TypeDetailsSheet } from "./type-details-sheet";
import {
  capabilityRows,
  declaredShape,
  editorLabel,
  generatedSection,
  kindLabel,
  overviewRows,
  qualifiedColumn,
  statusLabel,
  transportLabel,
  typeStatus,
} from "./type-details-model";

afterEach(() => cleanup());
const int = scalar("integer", { declared_type: "INTEGER" });

describe("type details", () => {
  it.each([
    [kindLabel, ["custom-scalar", "struct", "union", "domain", "array", "unknown", "builtin"], ["Custom scalar", "STRUCT", "UNION", "Domain", "Array", "Unknown", "Builtin"]],
    [transportLabel, ["decoded-scalar", "integer", "structured"], ["Decoded scalar", "Integer", "Structured"]],
    [editorLabel, ["read-only", "json", "struct", "union", "scalar", "array"], ["Read only", "JSON", "STRUCT", "UNION", "Scalar", "Array"]],
    [statusLabel, ["unresolved", "malformed", "unsupported", "resolved"], ["Type could not be resolved", "Type definition is malformed", "Type is not supported", "Type resolved"]],
  ] as const)("labels %#", (label, values, labels) => {
    expect(values.map((v) => label(v))).toEqual(labels);
  });

  it("a column without descriptor reports nothing it does not know", () => {
    const rows = overviewRows({ columnName: "c", declaredType: "" });
    expect(rows).toEqual([
      ["Column", "c"],
      ["Declared type", "unknown"],
      ["Resolved name", "Not reported"],
      ["Kind", "Not reported"],
      ["Runtime transport", "Not reported"],
      ["Editor capability", "Not reported"],
      ["Nullability", "Not reported"],
      ["STRICT table", "Not reported"],
    ]);
    expect(typeStatus(undefined)).toMatchObject({ kind: "missing", title: "Detailed metadata unavailable" });
    expect(capabilityRows(undefined, undefined)).toEqual({ rows: [["Engine", "Not reported"], ["Custom types", "Not reported"]], reasons: [] });
  });

  it.each([
    [{ columnName: "c", tableName: "t" }, "t.c", "t"],
    [{ columnName: "c", schemaName: "main", tableName: "t" }, "main.t.c", "main.t"],
    [{ columnName: "c" }, "c", undefined],
  ])("names %j", (input, qualified, table) => {
    expect(qualifiedColumn(input)).toBe(qualified);
    expect(overviewRows(input).find((r) => r[0] === "Table")?.[1]).toBe(table);
  });

  it("a domain over an array is a Domain with no capability rows", () => {
    const d = domainOver(arrayOf(int), "scores");
    expect(overviewRows({ columnName: "c", descriptor: d, nullable: false, strict: true }).slice(3)).toEqual([
      ["Kind", "Domain"],
      ["Runtime transport", "Text"],
      ["Editor capability", "Array"],
      ["Nullability", "NOT NULL"],
      ["STRICT table", "Enabled"],
    ]);
    expect(capabilityRows(d, capabilities()).rows.map((r) => r[0])).toEqual(["Engine", "Custom types"]);
  });

  it("an array lists its capability rows and reasons", () => {
    const caps = capabilities({ arrays: { ...capability("requires-strict", 1000, 4), projection: { state: "supported", reason: "fine" } } });
    caps.arrays!.mutation.reason = "needs STRICT";
    expect(capabilityRows(arrayOf(int), caps)).toEqual({
      rows: [
        ["Engine", "0.6.0"],
        ["Custom types", "Enabled"],
        ["Array projection", "Supported"],
        ["Array mutation", "Requires STRICT table"],
        ["Projection budget", "1,000 items · 4 levels"],
      ],
      reasons: ["Projection: fine", "Mutation: needs STRICT"],
    });
  });

  it("shape boxes, constraints counted from 1", () => {
    const d = descriptor({
      name: "money",
      kind: "domain",
      parameters: [{ name: "precision", value: "10" }],
      base_type: scalar("numeric", { declared_type: "NUMERIC(10,2)" }),
      constraints: [
        { name: "positive", expression: "VALUE > 0" },
        { expression: "VALUE < 1e9" },
      ],
      definition: "CREATE DOMAIN money AS NUMERIC(10,2)",
    });
    expect(declaredShape(d)).toEqual([
      { title: "Parameters", rows: [["precision", "10"]] },
      { title: "Base type", rows: [["numeric", "NUMERIC(10,2)"]] },
      { title: "Constraints", rows: [["positive", "VALUE > 0"], ["Constraint 2", "VALUE < 1e9"]] },
      { title: "Database definition", rows: [["", "CREATE DOMAIN money AS NUMERIC(10,2)"]] },
    ]);
    expect(declaredShape(arrayOf(int))[0]).toEqual({ title: "Array dimensions", rows: [["Rank", "1 dimension"]] });
    expect(declaredShape(structOf({ x: int })).map((b) => b.title)).toEqual(["Fields"]);
    expect(declaredShape(int)).toEqual([]);
  });

  it.each([
    ["virtual", null, "Computed when the row is read", "Not stored · computed on read"],
    ["stored", "a + b", "Computed when the row is written", "Stored · computed on write"],
  ] as const)("generated %s", (kind, expression, title, storage) => {
    const g = generatedSection({ columnName: "c", generationKind: kind, generationExpression: expression });
    expect([g?.alertTitle, g?.rows[2][1], g?.expression]).toEqual([title, storage, expression ?? undefined]);
  });

  it("the sheet shows the problem alert, the expression and copies it", async () => {
    const writeText = vi.fn(async () => {});
    const onOpenChange = vi.fn();
    render(() => (
      <TypeDetailsSheet
        open
        onOpenChange={onOpenChange}
        columnName="total"
        tableName="orders"
        declaredType="MONEY"
        descriptor={scalar("money", { status: "malformed", reason: undefined })}
        generationKind="stored"
        generationExpression="price * qty"
        generationExpressionTruncated
        clipboardWriter={{ writeText }}
      />
    ));
    expect(screen.getByText("Authoritative read-only metadata for orders.total.")).toBeTruthy();
    expect(screen.getByText("Type definition is malformed")).toBeTruthy();
    expect(screen.getByText("The database could not provide a supported authoritative descriptor.")).toBeTruthy();
    expect(screen.getByText("Expression preview truncated. Open Table Schema for the full definition.")).toBeTruthy();
    expect(screen.getByText(/No conversion behavior was reported/)).toBeTruthy();
    fireEvent.click(screen.getByText("Copy expression"));
    await waitFor(() => expect(screen.getByText("Copied")).toBeTruthy());
    expect(writeText).toHaveBeenCalledWith("price * qty");
    fireEvent.click(screen.getByText("Done"));
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
