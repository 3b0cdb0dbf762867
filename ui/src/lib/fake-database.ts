// The fake back end's editing, query and lookup commands of an open database session: row
// insertion and deletion, staged cell updates (validation, SQL preview, apply), simple SELECT
// statements, saved queries, and foreign-key lookups. Answers have the back end's record shapes.
// Only type imports, so that the browser tests can load the fake with one bundling step.
import type { FakeColumn, FakeDatabase, FakeTable } from "./fake-backend";

type Value = Record<string, unknown> & { type: string; value?: unknown };
type Override = (args: Record<string, unknown>) => unknown;
type Identity = { type: string; column?: string; value: number };
type Update = { clientChangeId: string; column: string; rowIdentity: Identity; newValue: { type: string; value: unknown }; expectedOldValue?: Value | null };

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const quote = (name: string) => `"${name.replace(/"/g, '""')}"`;
const NULL: Value = { type: "null" };

function affinity(column: FakeColumn): "integer" | "real" | "text" | "blob" | "numeric" {
  const t = column.data_type.toLowerCase();
  if (t.includes("int")) return "integer";
  if (/char|clob|text/.test(t)) return "text";
  if (t === "" || t.includes("blob")) return "blob";
  if (/real|floa|doub/.test(t)) return "real";
  return "numeric";
}

// What the column stores for a value, as the engine's affinity would convert it.
function stored(column: FakeColumn, value: Value): Value {
  if (value.type !== "text") return value;
  const a = affinity(column);
  const text = String(value.value).trim();
  if ((a === "integer" || a === "numeric") && /^[+-]?\d+$/.test(text)) return { type: "integer", value: Number(text) };
  if ((a === "integer" || a === "numeric" || a === "real") && /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) {
    const n = Number(text);
    return a !== "real" && Number.isInteger(n) ? { type: "integer", value: n } : { type: "real", value: n };
  }
  return value;
}

function jsonOf(value: Value): unknown {
  if (value.type === "null") return null;
  if (value.type === "blob-preview") return (value.value as { preview_hex: string }).preview_hex;
  return value.value;
}

const rowJson = (table: FakeTable, values: Value[]) => Object.fromEntries(table.columns.map((c, i) => [c.name, jsonOf(values[i] ?? NULL)]));

export function databaseEditCommands(db: FakeDatabase, invalid: (message: string, field?: string) => unknown): Record<string, Override> {
  let nextSavedQuery = db.savedQueries.length + 1;
  const request = (args: Record<string, unknown>) => (args.request ?? {}) as Record<string, unknown>;
  const checkSession = (id: unknown) => {
    if (id !== db.sessionId) throw { code: "not-found", message: "database session not found" };
  };
  const table = (ref: unknown) => {
    const name = (ref as { name?: string } | undefined)?.name ?? "";
    if (name.trim() === "") throw invalid("Table name is required.", "table");
    const t = db.tables.find((x) => x.name === name);
    if (!t) throw { code: "not-found", message: `table ${name} not found` };
    return t;
  };
  const column = (t: FakeTable, name: string) => {
    const index = t.columns.findIndex((c) => c.name === name);
    if (index < 0) throw invalid(`Unknown column ${name}.`, "column");
    return index;
  };
  const rowOf = (t: FakeTable, identity: Identity) => {
    const row = t.rows.find((r) => r.row_id === String(identity.value));
    if (!row) throw { code: "not-found", message: `row ${identity.value} not found in ${t.name}` };
    return row;
  };
  const newValueOf = (u: Update): Value => {
    const v = u.newValue;
    if (v.type === "literal-value") return v.value as Value;
    if (v.type === "typed-value") {
      const typed = v.value as { type: string; value?: unknown };
      return typed.type === "null" ? NULL : typed.type === "scalar" ? (typed.value as Value) : { type: "text", value: String(typed.value) };
    }
    return { type: "blob", value: "00" };
  };

  // One answer per staged update, as the back end's dry run gives them.
  const validate = (t: FakeTable, updates: Update[]) =>
    updates.map((u) => {
      const answer = (status: string, extra: { message?: string; normalized_value?: Value; conversion_detected?: boolean } = {}) => ({
        client_change_id: u.clientChangeId,
        status,
        conversion_detected: false,
        unexpected_null: false,
        ...extra,
      });
      const index = t.columns.findIndex((c) => c.name === u.column);
      if (index < 0) return answer("rejected", { message: `no such column: ${u.column}` });
      const c = t.columns[index];
      if (c.generated) return answer("rejected", { message: `cannot UPDATE generated column "${c.name}"` });
      const row = t.rows.find((r) => r.row_id === String(u.rowIdentity.value));
      if (!row) return answer("rejected", { message: "The row no longer exists." });
      if (u.expectedOldValue && !same(row.values[index], u.expectedOldValue))
        return answer("rejected", { message: "The cell changed since it was loaded." });
      const value = newValueOf(u);
      if (value.type === "null" && !c.nullable) return answer("rejected", { message: `NOT NULL constraint failed: ${t.name}.${c.name}` });
      const converted = stored(c, value);
      const changed = !same(converted, value);
      return answer(changed ? "normalized" : "valid", { normalized_value: converted, conversion_detected: changed });
    });

  const updatesOf = (args: Record<string, unknown>) => {
    const r = request(args);
    checkSession(r.sessionId);
    const t = table(r.table);
    if (t.table_type !== "table") throw invalid("Only tables can be edited.", "table");
    return { t, updates: (r.updates ?? []) as Update[] };
  };

  const identityColumn = (t: FakeTable, identity: Identity) => (identity.type === "integer-primary-key" ? (identity.column ?? "rowid") : "rowid");

  return {
    insert_row: (args) => {
      const r = request(args);
      checkSession(r.sessionId);
      const t = table(r.table);
      const given = new Map(((r.values ?? []) as Array<{ column: string; value: { type: string; value?: unknown } }>).map((v) => [v.column, v.value]));
      const pk = t.columns.findIndex((c) => c.primary_key_position > 0 && /^integer$/i.test(c.data_type));
      const nextId = Math.max(0, ...t.rows.map((row) => Number(row.row_id ?? 0))) + 1;
      const values = t.columns.map((c, i): Value => {
        const input = given.get(c.name);
        if (c.generated) return NULL;
        if (!input || input.type === "default") {
          if (i === pk) return { type: "integer", value: nextId };
          if (c.default_value !== null) return stored(c, { type: "text", value: c.default_value.replace(/^'(.*)'$/, "$1") });
          if (!c.nullable) throw { code: "sql-error", message: `NOT NULL constraint failed: ${t.name}.${c.name}` };
          return NULL;
        }
        if (input.type === "null") {
          if (!c.nullable) throw { code: "sql-error", message: `NOT NULL constraint failed: ${t.name}.${c.name}` };
          return NULL;
        }
        const value = input.type === "typed" ? newValueOf({ newValue: { type: "typed-value", value: input.value } } as Update) : (input.value as Value);
        return stored(c, value);
      });
      const rowId = pk >= 0 ? String(values[pk].value) : String(nextId);
      if (t.rows.some((row) => row.row_id === rowId)) throw { code: "sql-error", message: `UNIQUE constraint failed: ${t.name}.${t.columns[pk]?.name ?? "rowid"}` };
      const row = { row_id: rowId, values };
      t.rows.push(row);
      const identity = pk >= 0 ? { type: "integer-primary-key", column: t.columns[pk].name, value: Number(rowId) } : { type: "row-id", value: Number(rowId) };
      return { table: { schema: "main", name: t.name }, inserted_row: row, inserted_row_identity: identity, elapsed_ms: 1, inserted_at_ms: Date.now() };
    },
    delete_table_rows: (args) => {
      const r = request(args);
      checkSession(r.sessionId);
      const t = table(r.table);
      const identities = r.rowIdentities as Identity[] | null | undefined;
      const before = t.rows.length;
      if (identities === undefined || identities === null) t.rows = [];
      else {
        const gone = new Set(identities.map((i) => String(i.value)));
        t.rows = t.rows.filter((row) => !gone.has(row.row_id ?? ""));
      }
      return { table: { schema: "main", name: t.name }, deleted_row_count: before - t.rows.length, elapsed_ms: 1, deleted_at_ms: Date.now() };
    },
    validate_cell_updates: (args) => {
      const { t, updates } = updatesOf(args);
      return { table: { schema: "main", name: t.name }, updates: validate(t, updates), validated_at_ms: Date.now() };
    },
    preview_cell_updates_sql: (args) => {
      const { t, updates } = updatesOf(args);
      return {
        statements: updates.map((u) => ({
          client_change_id: u.clientChangeId,
          sql: `UPDATE ${quote(t.name)} SET ${quote(u.column)} = ?1 WHERE ${quote(identityColumn(t, u.rowIdentity))} = ?2`,
          params: [
            u.newValue.type === "file-token"
              ? { type: "blob-file-token", value: { ...(u.newValue.value as Record<string, unknown>), token: undefined } }
              : newValueOf(u),
            { type: "integer", value: u.rowIdentity.value },
          ],
        })),
      };
    },
    apply_cell_updates: (args) => {
      const { t, updates } = updatesOf(args);
      const answers = validate(t, updates);
      const refused = answers.find((a) => a.status === "rejected");
      if (refused) throw { code: "sql-error", message: refused.message };
      for (const [i, u] of updates.entries()) rowOf(t, u.rowIdentity).values[column(t, u.column)] = answers[i].normalized_value as Value;
      return { table: { schema: "main", name: t.name }, applied_count: updates.length, refreshed_rows: [], elapsed_ms: 2, updated_at_ms: Date.now() };
    },
    // SELECT * FROM table [WHERE column op number] [LIMIT n]; anything else is refused.
    execute_sql: (args) => {
      const r = request(args);
      if (String(r.sessionId ?? "").trim() === "") throw invalid("Database session id is required.", "sessionId");
      checkSession(r.sessionId);
      const selected = typeof r.selectedText === "string" && r.selectedText.trim() !== "" ? r.selectedText : String(r.sql ?? "");
      if (selected.trim() === "") throw invalid("SQL text is required.", "sql");
      const m = /^\s*select\s+\*\s+from\s+"?(\w+)"?(?:\s+where\s+(\w+)\s*(>=|<=|=|>|<)\s*(-?\d+(?:\.\d+)?))?(?:\s+limit\s+(\d+))?\s*;?\s*$/i.exec(selected);
      if (!m) throw { code: "sql-error", message: "The fake back end runs only SELECT * FROM a table with one numeric comparison." };
      const t = table({ name: db.tables.find((x) => x.name.toLowerCase() === m[1].toLowerCase())?.name ?? m[1] });
      let rows = t.rows;
      if (m[2]) {
        const index = column(t, t.columns.find((c) => c.name.toLowerCase() === m[2].toLowerCase())?.name ?? m[2]);
        const n = Number(m[4]);
        const test = { "=": (x: number) => x === n, ">": (x: number) => x > n, "<": (x: number) => x < n, ">=": (x: number) => x >= n, "<=": (x: number) => x <= n }[m[3]]!;
        rows = rows.filter((row) => typeof row.values[index].value === "number" && test(row.values[index].value as number));
      }
      if (m[5]) rows = rows.slice(0, Number(m[5]));
      return {
        resultKind: "row-set",
        columns: t.columns.map((c) => ({ name: c.name, dataType: c.data_type })),
        rows: rows.map((row, i) => ({ row_number: i + 1, values: row.values })),
        rowCount: rows.length,
        affectedRowCount: null,
        truncated: false,
        elapsedMs: 4,
        executedAtMs: Date.now(),
        warnings: [],
      };
    },
    create_saved_sql_query: (args) => {
      const r = request(args);
      const connectionId = String(r.connectionId ?? "").trim();
      const title = String(r.title ?? "").trim();
      if (connectionId === "") throw invalid("connection_id is required.", "connection_id");
      if (title === "") throw invalid("title is required.", "title");
      if (connectionId !== db.connectionId) throw { code: "not-found", message: `saved connection not found: ${connectionId}` };
      const now = new Date().toISOString();
      const query = { id: `q-${++nextSavedQuery}`, connection_id: connectionId, title, sql: String(r.sql ?? ""), created_at: now, updated_at: now };
      db.savedQueries.unshift(query);
      return { id: query.id, connectionId, title, sql: query.sql, createdAt: now, updatedAt: now };
    },
    update_saved_sql_query: (args) => {
      const r = request(args);
      const query = db.savedQueries.find((q) => q.id === r.id && q.connection_id === r.connectionId);
      if (!query) throw { code: "not-found", message: `saved SQL query not found: ${String(r.id)}` };
      if (typeof r.title === "string") {
        if (r.title.trim() === "") throw invalid("title is required.", "title");
        query.title = r.title.trim();
      }
      if (typeof r.sql === "string") query.sql = r.sql;
      query.updated_at = new Date().toISOString();
      return { id: query.id, connectionId: query.connection_id, title: query.title, sql: query.sql, createdAt: query.created_at, updatedAt: query.updated_at };
    },
    delete_saved_sql_query: (args) => {
      const r = request(args);
      const index = db.savedQueries.findIndex((q) => q.id === r.id && q.connection_id === r.connectionId);
      if (index < 0) throw { code: "not-found", message: `saved SQL query not found: ${String(r.id)}` };
      db.savedQueries.splice(index, 1);
      return null;
    },
    lookup_referenced_row: (args) => {
      const r = request(args);
      checkSession(r.sessionId);
      const t = table(r.table);
      const fk = t.columns[column(t, String(r.column))].foreign_key as { table: string; column: string } | undefined;
      if (!fk) throw invalid(`Column ${String(r.column)} has no single-column foreign key.`, "column");
      const target = table({ name: fk.table });
      const index = column(target, fk.column);
      const matches = target.rows.filter((row) => same(row.values[index], r.value));
      return {
        table: { schema: "main", name: t.name },
        column: r.column,
        reference: fk,
        status: matches.length === 0 ? "missing" : matches.length === 1 ? "loaded" : "non-unique",
        row_json: matches[0] ? rowJson(target, matches[0].values as Value[]) : undefined,
        loaded_at_ms: Date.now(),
        elapsed_ms: 1,
      };
    },
    search_referenced_rows: (args) => {
      const r = request(args);
      checkSession(r.sessionId);
      const t = table(r.table);
      const fk = t.columns[column(t, String(r.column))].foreign_key as { table: string; column: string } | undefined;
      if (!fk) throw invalid(`Column ${String(r.column)} has no single-column foreign key.`, "column");
      const target = table({ name: fk.table });
      const index = column(target, fk.column);
      const needle = String(r.searchText ?? "").toLowerCase();
      const found = target.rows
        .filter((row) => needle === "" || row.values.some((v) => String(jsonOf(v as Value) ?? "").toLowerCase().includes(needle)))
        .slice(0, Number(r.limit ?? 25));
      return {
        table: { schema: "main", name: t.name },
        column: r.column,
        reference: fk,
        candidates: found.map((row) => ({ key: String(jsonOf(row.values[index] as Value)), row_json: rowJson(target, row.values as Value[]) })),
        elapsed_ms: 1,
        searched_at_ms: Date.now(),
      };
    },
  };
}
