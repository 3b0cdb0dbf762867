// SQL tabs without drawing them: the state of each query of the window, how new, opened, edited,
// saved and renamed queries change the query list, the list the sidebar shows, and the status
// texts of a query's last result.
import type { TableValueDto } from "../../lib/wire";
import { formatCount, type ResultStatus } from "./grid-model";
import { refreshAge } from "./table-tab-model";
import type { SchemaDefinitionKind, WorkspaceQuery } from "./workspace-model";

export interface SqlExecutionResult {
  resultKind: "row-set" | "change" | string;
  columns: Array<{ name: string; dataType?: string | null }>;
  rows: Array<{ row_number: number; values: TableValueDto[] }>;
  rowCount: number;
  affectedRowCount?: number | null;
  truncated?: boolean;
  elapsedMs: number;
  executedAtMs: number;
  warnings?: string[];
}

export interface SqlTabState {
  id: string;
  title: string;
  savedQueryId?: string;
  text: string;
  lastSavedText: string;
  readOnly: boolean;
  schemaDefinitionKind?: SchemaDefinitionKind;
  selectionStart: number;
  selectionEnd: number;
  executing: boolean;
  saving: boolean;
  saveError?: string;
  error?: string;
  lastResult?: SqlExecutionResult;
  /** Saved after its last run: the sidebar shows the saved state, not the run's outcome. */
  savedSinceRun?: boolean;
  unsaved: boolean;
}

export interface OpenQueryOptions {
  queryId?: string;
  readOnly?: boolean;
  schemaDefinitionKind?: SchemaDefinitionKind;
  previewKind?: "cell-updates";
}

export const isPreview = (q: Pick<WorkspaceQuery, "previewKind">) => q.previewKind !== undefined;

/** Whether a query can never run or be saved: previews, read-only queries and definitions. */
export const queryIsReadOnly = (q: Pick<WorkspaceQuery, "previewKind" | "readOnly" | "schemaDefinitionKind">, options: OpenQueryOptions = {}) =>
  isPreview(q) || (options.readOnly ?? q.readOnly ?? q.schemaDefinitionKind !== undefined);

export function stateForQuery(query: WorkspaceQuery, text?: string, options: OpenQueryOptions = {}): SqlTabState {
  const readOnly = queryIsReadOnly(query, options);
  const body = text ?? query.sql ?? "";
  return {
    id: query.id,
    title: query.title,
    savedQueryId: query.savedQueryId,
    text: body,
    lastSavedText: body,
    readOnly,
    schemaDefinitionKind: options.schemaDefinitionKind ?? query.schemaDefinitionKind,
    selectionStart: 0,
    selectionEnd: 0,
    executing: false,
    saving: false,
    unsaved: readOnly ? false : (query.unsaved ?? true),
  };
}

/** A new query: numbered from the workspace's counter unless an explicit id is given. */
export function newQuery(
  number: number,
  title: string | undefined,
  options: OpenQueryOptions = {},
): { query: WorkspaceQuery; nextNumber: number } {
  const readOnly = options.readOnly ?? options.schemaDefinitionKind !== undefined;
  const id = options.queryId ?? `${options.schemaDefinitionKind ?? "scratch"}-${number}`;
  return {
    query: {
      id,
      title: title ?? `SQL Query ${number}`,
      sql: "",
      statusLabel: readOnly ? "Definition" : "Draft",
      unsaved: !readOnly,
      readOnly: readOnly || undefined,
      schemaDefinitionKind: options.schemaDefinitionKind,
    },
    nextNumber: options.queryId === undefined ? number + 1 : number,
  };
}

/** The state after the editor changed the text (and selection). */
export function withText(state: SqlTabState, text: string, selection: { start: number; end: number }): SqlTabState {
  return {
    ...state,
    text,
    selectionStart: selection.start,
    selectionEnd: selection.end,
    saveError: undefined,
    unsaved: state.readOnly ? state.unsaved : state.savedQueryId === undefined || text !== state.lastSavedText,
  };
}

/** Whether two sidebar lists show the same thing, entry by entry (most keys change neither). */
export function sameSidebarQueries(a: WorkspaceQuery[], b: WorkspaceQuery[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((q, i) => {
    const other = b[i] as unknown as Record<string, unknown>;
    const keys = Object.keys(q);
    return keys.length === Object.keys(other).length && keys.every((k) => (q as unknown as Record<string, unknown>)[k] === other[k]);
  });
}

/** The queries the sidebar lists, with the live state of each. */
export function sidebarQueries(queries: WorkspaceQuery[], states: Record<string, SqlTabState | undefined>): WorkspaceQuery[] {
  return queries
    .filter((q) => !isPreview(q) && !q.schemaDefinitionKind && !q.readOnly && !states[q.id]?.readOnly)
    .map((q) => {
      const s = states[q.id];
      if (!s) return q;
      return {
        ...q,
        unsaved: s.unsaved,
        dirty: s.text !== s.lastSavedText,
        saving: s.saving,
        saveError: s.saveError,
        runError: s.error,
        statusLabel: s.executing
          ? "Running"
          : s.error
            ? "Execution failed"
            : s.saving
              ? "Saving"
              : s.saveError
                ? "Save failed"
                : s.lastResult && !s.savedSinceRun
                  ? s.lastResult.resultKind === "change"
                    ? "Write complete"
                    : `${formatCount(s.lastResult.rowCount)}${s.lastResult.truncated ? "+" : ""} rows`
                  : q.statusLabel,
      };
    });
}

const counted = (n: number, one: string, many: string) => `${formatCount(n)} ${n === 1 ? one : many}`;

export function resultStatus(state: Pick<SqlTabState, "executing" | "lastResult" | "error">, nowMs: number): ResultStatus {
  const r = state.lastResult;
  // After a failed run the result on show is an earlier run's, and its age says so.
  const age = (executedAtMs: number) => {
    const text = refreshAge(executedAtMs, nowMs);
    return state.error && !state.executing ? `From an earlier run, ${text.charAt(0).toLowerCase()}${text.slice(1)}` : text;
  };
  const base = { page: 1, pageCount: 1, loading: state.executing };
  if (!r)
    return {
      ...base,
      rowCount: state.executing ? "Running query" : "No result set",
      columnCount: "0 columns",
      range: state.executing ? "Executing" : "No query has run",
      timing: "0 ms",
      refreshed: "Not executed",
    };
  if (r.resultKind === "change") {
    const n = r.affectedRowCount ?? 0;
    return {
      ...base,
      rowCount: `${counted(n, "row", "rows")} affected`,
      columnCount: "0 columns",
      range: "Write statement completed",
      timing: `${r.elapsedMs} ms`,
      refreshed: age(r.executedAtMs),
    };
  }
  // A result cut at the row limit says so: the rows shown are not all the statement returned.
  return {
    ...base,
    rowCount: r.truncated ? `First ${counted(r.rowCount, "row", "rows")} (truncated)` : counted(r.rowCount, "row", "rows"),
    columnCount: counted(r.columns.length, "column", "columns"),
    range: r.rowCount > 0 ? `Rows 1-${formatCount(r.rowCount)}${r.truncated ? " of more" : ""}` : "No rows",
    timing: `${r.elapsedMs} ms`,
    refreshed: age(r.executedAtMs),
  };
}

/** The tab to activate after removing the tab at `index`: the one now there, else the one before. */
export const neighbourAfterRemoval = <T>(remaining: T[], index: number): T | undefined => remaining[index] ?? remaining[index - 1] ?? remaining[0];

/** The states every query of the model starts with. */
export function initialSqlStates(queries: WorkspaceQuery[]): Record<string, SqlTabState> {
  return Object.fromEntries(queries.map((q) => [q.id, stateForQuery(q)]));
}
