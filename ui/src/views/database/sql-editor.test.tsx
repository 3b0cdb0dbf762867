import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { sqlTokens } from "../../lib/sql/highlighter";
import { SqlEditor } from "./sql-editor";
import { affectedText, canRun, canSave, resultPanel, selectedText, statusLine } from "./sql-editor-model";

afterEach(() => cleanup());

const K = "var(--sql-editor-keyword)";
const S = "var(--sql-editor-string)";
const N = "var(--sql-editor-number)";
const C = "var(--sql-editor-comment)";
const I = "var(--sql-editor-identifier)";

// The coloured tokens of a text (plain text left out), as [text, colour] pairs.
async function coloured(text: string) {
  const lines = await sqlTokens(text);
  return lines.flat().filter((t) => t.color !== "var(--foreground)").map((t) => [t.content.trim(), t.color, t.fontStyle ?? 0]);
}

describe("SQL highlighting of our dialect", () => {
  it.each([
    [
      "SELECT id, title FROM users WHERE age >= 21 AND title LIKE 'a%';",
      [["SELECT", K], ["FROM", K], ["WHERE", K], [">=", K], ["21", N], ["AND", K], ["LIKE", K], ["'a%'", S]],
    ],
    [
      "INSERT INTO t VALUES (NULL, 'it''s', 42);",
      [["INSERT INTO", K], ["VALUES", K], ["NULL", K], ["'it''s'", S], ["42", N]],
    ],
    [
      "PRAGMA journal_mode = 'mvcc';",
      [["=", K], ["'mvcc'", S]],
    ],
    [
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL NOT NULL) STRICT;",
      [["CREATE", K], ["TABLE", K], ["orders", I], ["INTEGER", K], ["PRIMARY KEY", K], ["REAL", K], ["NOT NULL", K]],
    ],
    [
      "SELECT count(*), max(total) FROM orders GROUP BY customer ORDER BY 1 DESC LIMIT 10;",
      [["SELECT", K], ["count", I], ["*", K], ["max", I], ["FROM", K], ["GROUP BY", K], ["ORDER BY", K], ["1", N], ["DESC", K], ["LIMIT", K], ["10", N]],
    ],
    [
      "UPDATE t SET v = 'x -- not a comment' -- real comment",
      [["UPDATE", K], ["SET", K], ["=", K], ["'x -- not a comment'", S], ["-- real comment", C, 1]],
    ],
    [
      "DELETE FROM t /* SELECT inside a\ncomment */ WHERE 'FROM' = v;",
      [["DELETE", K], ["FROM", K], ["/* SELECT inside a", C, 1], ["comment */", C, 1], ["WHERE", K], ["'FROM'", S], ["=", K]],
    ],
    [
      "BEGIN; SELECT json_extract(doc, '$.a') FROM docs; COMMIT;",
      [["BEGIN", K], ["SELECT", K], ["'$.a'", S], ["FROM", K], ["COMMIT", K]],
    ],
  ])("%s", async (sql, expected) => {
    const got = await coloured(sql);
    expect(got).toEqual(expected.map(([text, color, style]) => [text, color, style ?? 0]));
  });

  it("renders HTML whose spans carry the theme's variables, and a blank for empty text", async () => {
    const { highlightSql } = await import("../../lib/sql/highlighter");
    const html = await highlightSql("SELECT 1 -- one");
    expect(html).toContain(`color:${K}`);
    expect(html).toContain(`color:${N}`);
    expect(html).toContain("font-style:italic");
    expect(html).toContain("vantu-sql-editor");
    expect(await highlightSql("")).toMatch(/<span[^>]*> <\/span>/);
  });
});

describe("editor decisions", () => {
  it.each([
    ["select; forwards", "SELECT 1; SELECT 2;", 0, 9, "SELECT 1;"],
    ["select; backwards", "SELECT 1; SELECT 2;", 9, 0, "SELECT 1;"],
    ["collapsed", "SELECT 1", 3, 3, null],
    ["clamped past the end", "SELECT 1", 7, 99, "1"],
  ])("selected text: %s", (_, text, start, end, expected) => {
    expect(selectedText(text, start, end)).toBe(expected);
  });

  it.each([
    ["blank text", { text: " \n\t\n" }, false, false],
    ["text", { text: "SELECT 1" }, true, true],
    ["read-only", { text: "SELECT 1", readOnly: true }, false, false],
    ["executing", { text: "SELECT 1", executing: true }, false, false],
    ["saving", { text: "SELECT 1", saving: true }, true, false],
    ["no save handler", { text: "SELECT 1", hasSave: false }, true, false],
  ])("%s: run %j, save %j", (_, f, run, save) => {
    const flags = { readOnly: false, executing: false, saving: false, hasSave: true, ...f };
    expect([canRun(flags), canSave(flags)]).toEqual([run, save]);
  });

  it.each([
    [{ executionError: "near FROM: syntax error" }, "execution-error"],
    [{ saveError: "disk full" }, "save-error"],
    [{ readOnly: true }, "read-only"],
    [{ executing: true, text: "x" }, "executing"],
    [{ text: "x" }, "ready"],
    [{ text: "  \n" }, "empty"],
  ])("status line %j", (input, kind) => {
    const base = { executionError: "", saveError: "", readOnly: false, readOnlyMessage: "m", executing: false, text: "" };
    expect(statusLine({ ...base, ...input }).kind).toBe(kind);
  });

  it.each([
    [{ writeResult: { resultKind: "change", affectedRowCount: 1, elapsedMs: 3 } }, { kind: "change", count: "1 row affected", elapsed: "Statement completed in 3 ms." }],
    [{ writeResult: { resultKind: "change" } }, { kind: "change", count: "0 rows affected", elapsed: "Statement completed in 0 ms." }],
    [{ writeResult: { resultKind: "change", affectedRowCount: 2 }, executing: true }, { kind: "grid" }],
    [{ writeResult: { resultKind: "row-set" }, showResults: true }, { kind: "grid" }],
    [{ readOnly: true }, { kind: "mutation-preview" }],
    [{}, { kind: "no-result" }],
  ])("result panel %j", (input, expected) => {
    expect(resultPanel({ executing: false, showResults: false, readOnly: false, ...input })).toEqual(expected);
    expect(affectedText(1234)).toMatch(/^1.?234 rows affected$/);
  });
});

describe("SQL editor surface", () => {
  it("runs the selection, reports edits and highlights the text", async () => {
    const onRun = vi.fn();
    const onChange = vi.fn();
    render(() => <SqlEditor queryText={"SELECT 1;\nSELECT 2;"} onRun={onRun} onQueryTextChange={onChange} onSave={() => {}} />);
    const area = screen.getByLabelText("SQL query text") as HTMLTextAreaElement;
    expect(screen.getByTestId("sql-line-count").textContent).toBe("2 lines");
    await waitFor(() => expect(screen.getByTestId("sql-highlight").innerHTML).toContain("var(--sql-editor-keyword)"));
    area.setSelectionRange(10, 19, "backward");
    fireEvent.click(screen.getByText("Run"));
    expect(onRun).toHaveBeenCalledWith({ sql: "SELECT 1;\nSELECT 2;", selectedText: "SELECT 2;" });
    area.setSelectionRange(3, 3);
    fireEvent.click(screen.getByText("Run"));
    expect(onRun).toHaveBeenLastCalledWith({ sql: "SELECT 1;\nSELECT 2;", selectedText: null });
    fireEvent.input(area, { target: { value: "  " } });
    expect(onChange).toHaveBeenCalledWith("  ", expect.objectContaining({ start: expect.any(Number) }));
    expect((screen.getByText("Run").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Enter SQL to enable Run.")).toBeTruthy();
  });

  it("a read-only preview has no Run or Save and shows the mutation preview panel", () => {
    render(() => <SqlEditor queryText="UPDATE t SET a = 1" readOnly />);
    expect(screen.queryByText("Run")).toBeNull();
    expect(screen.getByText("Read-only preview")).toBeTruthy();
    expect(screen.getByText("Inspection only")).toBeTruthy();
    expect(screen.getByText("Mutation preview")).toBeTruthy();
  });

  it("never shows an older highlight over newer text", async () => {
    const module = await import("../../lib/sql/highlighter");
    const pending: Array<(html: string) => void> = [];
    const spy = vi.spyOn(module, "highlightSql").mockImplementation(() => new Promise((r) => pending.push(r)));
    render(() => <SqlEditor queryText="SELECT old" />);
    fireEvent.input(screen.getByLabelText("SQL query text"), { target: { value: "SELECT new" } });
    await waitFor(() => expect(pending).toHaveLength(2));
    pending[1]("<pre>new</pre>");
    await Promise.resolve();
    pending[0]("<pre>old</pre>");
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByTestId("sql-highlight").textContent).toBe("new");
    spy.mockRestore();
  });

  it("keeps highlighting off the keys: the screen shows every key at once and Run sends the whole text", async () => {
    const module = await import("../../lib/sql/highlighter");
    const asked: string[] = [];
    const spy = vi.spyOn(module, "highlightSql").mockImplementation(async (text) => {
      asked.push(text);
      return `<pre class="shiki"><code><span style="color:var(--sql-editor-keyword)">${text}</span></code></pre>`;
    });
    const onRun = vi.fn();
    const onChange = vi.fn();
    render(() => <SqlEditor queryText="" onRun={onRun} onQueryTextChange={onChange} />);
    const area = screen.getByLabelText("SQL query text") as HTMLTextAreaElement;
    const layer = screen.getByTestId("sql-highlight");
    const sql = "SELECT name FROM genres\nWHERE id > 3";
    for (let i = 1; i <= sql.length; i++) fireEvent.input(area, { target: { value: sql.slice(0, i) } });
    // Nothing was highlighted while typing, yet the layer under the text area shows all of it.
    expect(asked).toEqual([""]);
    expect(layer.textContent).toBe(sql);
    expect(screen.getByTestId("sql-line-count").textContent).toBe("2 lines");
    fireEvent.click(screen.getByText("Run"));
    expect(onRun).toHaveBeenCalledWith({ sql, selectedText: null });
    expect(onChange).toHaveBeenCalledTimes(sql.length);
    // Once the keys pause, the whole text is highlighted once.
    await waitFor(() => expect(layer.innerHTML).toContain("var(--sql-editor-keyword)"));
    expect(asked).toEqual(["", sql]);
    expect(layer.textContent).toBe(sql);
    // A key whose input has not been handled yet when Run is pressed is still part of the query.
    area.value = `${sql};`;
    fireEvent.click(screen.getByText("Run"));
    expect(onRun).toHaveBeenLastCalledWith({ sql: `${sql};`, selectedText: null });
    spy.mockRestore();
  });
});
