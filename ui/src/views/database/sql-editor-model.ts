// The SQL editor's decisions, as pure functions: what Run sends, which buttons are enabled, and
// which status line and result panel show.

import type { ResultStatus } from "./grid-model";

export type { ResultStatus };

export const DEFAULT_RESULT_STATUS: ResultStatus = {
  rowCount: "0 rows",
  columnCount: "0 columns",
  range: "Rows 0-0",
  timing: "0 ms",
  refreshed: "Not run",
  page: 1,
  pageCount: 1,
};

export const DEFAULT_READ_ONLY_MESSAGE =
  "This SQL is read-only inspection metadata. Copy is available, but Run and Save are not.";

export interface WriteResult {
  resultKind: string;
  affectedRowCount?: number | null;
  elapsedMs?: number | null;
}

export const lineCount = (text: string) => text.split("\n").length;
export const lineCountText = (text: string) => {
  const n = lineCount(text);
  return `${n} ${n === 1 ? "line" : "lines"}`;
};

// The text between the selection's ends (in either order, clamped to the text); null when empty.
export function selectedText(text: string, start: number, end: number): string | null {
  const clamp = (n: number) => Math.max(0, Math.min(text.length, Number.isFinite(n) ? n : 0));
  const a = clamp(Math.min(start, end));
  const b = clamp(Math.max(start, end));
  return a === b ? null : text.slice(a, b);
}

export interface EditorFlags {
  text: string;
  readOnly: boolean;
  executing: boolean;
  saving: boolean;
  hasSave: boolean;
}

export const canRun = (f: EditorFlags) => !f.readOnly && !f.executing && f.text.trim() !== "";
export const canSave = (f: EditorFlags) => canRun(f) && !f.saving && f.hasSave;

export type StatusLine =
  | { kind: "execution-error"; message: string }
  | { kind: "save-error"; message: string }
  | { kind: "read-only"; message: string }
  | { kind: "executing" }
  | { kind: "ready" }
  | { kind: "empty" };

export function statusLine(input: {
  executionError: string;
  saveError: string;
  readOnly: boolean;
  readOnlyMessage: string;
  executing: boolean;
  text: string;
}): StatusLine {
  if (input.executionError !== "") return { kind: "execution-error", message: input.executionError };
  if (input.saveError !== "") return { kind: "save-error", message: input.saveError };
  if (input.readOnly) return { kind: "read-only", message: input.readOnlyMessage };
  if (input.executing) return { kind: "executing" };
  return input.text.trim() !== "" ? { kind: "ready" } : { kind: "empty" };
}

export type ResultPanel =
  | { kind: "change"; count: string; elapsed: string }
  | { kind: "grid" }
  | { kind: "mutation-preview" }
  | { kind: "no-result" };

export function affectedText(count: number | null | undefined): string {
  const n = count ?? 0;
  return `${n.toLocaleString()} ${n === 1 ? "row" : "rows"} affected`;
}

export function resultPanel(input: {
  writeResult?: WriteResult | null;
  executing: boolean;
  showResults: boolean;
  readOnly: boolean;
}): ResultPanel {
  const w = input.writeResult;
  if (w && w.resultKind === "change" && !input.executing)
    return { kind: "change", count: affectedText(w.affectedRowCount), elapsed: `Statement completed in ${w.elapsedMs ?? 0} ms.` };
  if (input.showResults || input.executing) return { kind: "grid" };
  if (input.readOnly) return { kind: "mutation-preview" };
  return { kind: "no-result" };
}

export function gridStatus(status: ResultStatus, columns: number, executing: boolean): ResultStatus {
  return { ...status, columnCount: `${columns} columns`, loading: executing };
}
