import { describe, expect, it } from "vitest";
import { newQuery, resultStatus, sidebarQueries, stateForQuery, withText, type SqlExecutionResult } from "./sql-tabs-model";

describe("queries", () => {
  it("numbers new scratch queries and keeps an explicit id out of the count", () => {
    const first = newQuery(3, undefined);
    expect(first.query).toMatchObject({ id: "scratch-3", title: "SQL Query 3", statusLabel: "Draft", unsaved: true });
    expect(newQuery(first.nextNumber, undefined).query.id).toBe("scratch-4");
    const definition = newQuery(5, "Table: x", { queryId: "schema-definition:x", schemaDefinitionKind: "table" });
    expect(definition).toMatchObject({ query: { id: "schema-definition:x", statusLabel: "Definition", unsaved: false, readOnly: true }, nextNumber: 5 });
  });

  it("marks a saved query unsaved only while its text differs from the saved text", () => {
    const saved = stateForQuery({ id: "q-1", savedQueryId: "q-1", title: "Q", sql: "select 1", statusLabel: "Saved", unsaved: false });
    const edited = withText(saved, "select 2", { start: 8, end: 8 });
    expect(edited.unsaved).toBe(true);
    expect(withText(edited, "select 1", { start: 0, end: 0 }).unsaved).toBe(false);
    const scratch = stateForQuery(newQuery(1, undefined).query, "select 1");
    expect(withText(scratch, "select 1", { start: 0, end: 0 }).unsaved).toBe(true);
    const preview = stateForQuery({ id: "p", title: "Preview", sql: "", statusLabel: "Preview", unsaved: false, previewKind: "cell-updates" }, "x");
    expect(preview).toMatchObject({ readOnly: true, unsaved: false });
    expect(withText(preview, "y", { start: 0, end: 0 }).unsaved).toBe(false);
  });
});

const rowSet = (rowCount: number): SqlExecutionResult => ({
  resultKind: "row-set",
  columns: [{ name: "a" }, { name: "b" }],
  rows: [],
  rowCount,
  elapsedMs: 4,
  executedAtMs: 1000,
});

describe("the sidebar list and result texts", () => {
  it("leaves out previews and definitions and shows what each query is doing", () => {
    const queries = [
      { id: "a", title: "A", sql: "", statusLabel: "Draft", unsaved: true },
      { id: "b", title: "B", sql: "", statusLabel: "Saved", unsaved: false },
      { id: "c", title: "C", sql: "", statusLabel: "Saved", unsaved: false },
      { id: "d", title: "D", sql: "", statusLabel: "Draft", unsaved: true },
      { id: "e", title: "E", sql: "", statusLabel: "Saved", unsaved: false },
      { id: "f", title: "F", sql: "", statusLabel: "Saved", unsaved: false },
      { id: "p", title: "P", sql: "", statusLabel: "Preview", unsaved: false, previewKind: "cell-updates" as const },
      { id: "t", title: "T", sql: "", statusLabel: "Definition", unsaved: false, schemaDefinitionKind: "table" as const },
    ];
    const state = (id: string, extra = {}) => ({ ...stateForQuery(queries.find((q) => q.id === id)!), ...extra });
    const list = sidebarQueries(queries, {
      a: state("a", { executing: true }),
      b: state("b", { lastResult: rowSet(1234) }),
      e: state("e", { lastResult: { ...rowSet(500), truncated: true } }),
      c: state("c", { lastResult: { ...rowSet(0), resultKind: "change", affectedRowCount: 1 }, text: "x" }),
      d: state("d", { error: "no such table" }),
      f: state("f", { lastResult: rowSet(3), savedSinceRun: true }),
    });
    expect(list.map((q) => [q.id, q.statusLabel])).toEqual([
      ["a", "Running"],
      ["b", `${(1234).toLocaleString()} rows`],
      ["c", "Write complete"],
      ["d", "Execution failed"],
      ["e", "500+ rows"],
      ["f", "Saved"],
    ]);
    expect(list[2].dirty).toBe(true);
  });

  it.each([
    [{ executing: true }, ["Running query", "0 columns", "Executing", "Not executed"]],
    [{ executing: false }, ["No result set", "0 columns", "No query has run", "Not executed"]],
    [{ executing: false, lastResult: { ...rowSet(0), resultKind: "change", affectedRowCount: 1 } }, ["1 row affected", "0 columns", "Write statement completed", "Updated 2s ago"]],
    [{ executing: false, lastResult: rowSet(1) }, ["1 row", "2 columns", "Rows 1-1", "Updated 2s ago"]],
    [{ executing: false, lastResult: rowSet(0) }, ["0 rows", "2 columns", "No rows", "Updated 2s ago"]],
    [{ executing: false, lastResult: { ...rowSet(500), truncated: true } }, ["First 500 rows (truncated)", "2 columns", "Rows 1-500 of more", "Updated 2s ago"]],
    [{ executing: false, error: "no such table", lastResult: rowSet(1) }, ["1 row", "2 columns", "Rows 1-1", "From an earlier run, updated 2s ago"]],
    [{ executing: false, error: "x", lastResult: { ...rowSet(0), resultKind: "change", affectedRowCount: 2 } }, ["2 rows affected", "0 columns", "Write statement completed", "From an earlier run, updated 2s ago"]],
  ])("status of %j", (state, texts) => {
    const s = resultStatus(state, 3000);
    expect([s.rowCount, s.columnCount, s.range, s.refreshed]).toEqual(texts);
    expect([s.page, s.pageCount, s.loading]).toEqual([1, 1, state.executing]);
  });
});
