// Staged cell edits of a table tab: turning an editor's text into a new value, keeping at most one
// edit per cell, the batch request sent for validation, preview and apply, the checks of the
// validation answer, the notice the user acknowledges, the read-only preview text, and how staged
// values are laid over the grid rows.
import { typedValueFromCell, typedValueKey } from "../../lib/typed-values/model";
import type {
  ApplyCellUpdatesRequest,
  BlobMediaFileTokenSourceDto,
  CellUpdatesSqlPreview,
  CellUpdatesValidationResult,
  CellUpdateSqlPreviewParamDto,
  DeclaredTypeDescriptorDto,
  RowIdentityValue,
  StagedCellUpdate,
  StagedCellValueSource,
  TableRef,
  TableValueDto,
  TypedMutationValueDto,
} from "../../lib/wire";
import { displayText, formatCount, type GridRow } from "./grid-model";

export interface StagedEdit {
  clientChangeId: string;
  cellId: string;
  column: string;
  rowIdentity: RowIdentityValue;
  newValue: StagedCellValueSource;
  expectedOldValue: TableValueDto;
  originalValue: TableValueDto;
  editorText: string;
  createdAt: number;
  updatedAt: number;
}

export type StagedEdits = Record<string, StagedEdit>;

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function newClientChangeId(now: number, random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 8; i++) suffix += Math.floor(random() * 36).toString(36);
  return `cell-${now}-${suffix}`;
}

/** The map key of a cell's staged edit: table, row identity and column. */
export function stagedEditKey(table: TableRef, identity: RowIdentityValue, column: string): string {
  const row = identity.type === "integer-primary-key" ? `integer-primary-key:${identity.column}:${identity.value}` : `row-id:${identity.value}`;
  return `${table.schema || "main"}.${table.name}:${row}:${column}`;
}

/** The number at the start of a text (after trimming), or undefined when it has none. */
function leadingNumber(text: string, integer: boolean): number | undefined {
  const match = (integer ? /^[+-]?\d+/ : /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?/).exec(text.trim());
  if (!match) return undefined;
  const n = Number(match[0]);
  if (!Number.isFinite(n) || (integer && !Number.isSafeInteger(n))) return undefined;
  return n;
}

/** The new value an edited text stands for, read by the type of the cell's original value. */
export function convertEditedText(original: TableValueDto, text: string): TableValueDto {
  switch (original.type) {
    case "null":
    case "text":
      return { type: "text", value: text };
    case "integer": {
      const n = leadingNumber(text, true);
      return n === undefined ? { type: "text", value: text } : { type: "integer", value: n };
    }
    case "real": {
      const n = leadingNumber(text, false);
      return n === undefined ? { type: "text", value: text } : { type: "real", value: n };
    }
    case "boolean": {
      const t = text.trim().toLowerCase();
      return t === "true" ? { type: "boolean", value: true } : t === "false" ? { type: "boolean", value: false } : { type: "text", value: text };
    }
    case "blob":
      return { type: "blob", value: text.replace(/^0[xX]/, "") };
    default:
      return original;
  }
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export interface StageContext {
  table: TableRef;
  cellId: string;
  column: string;
  rowIdentity: RowIdentityValue;
  rawValue: TableValueDto;
  typeDescriptor?: DeclaredTypeDescriptorDto | null;
}

/**
 * The staged edits after the editor applied `text` (or NULL, or a typed value) to a cell. An edit
 * that brings the cell back to its original value removes its staged edit.
 */
export function stageEdit(
  edits: StagedEdits,
  context: StageContext,
  text: string,
  options: { setNull?: boolean; typedValue?: TypedMutationValueDto } = {},
  now = Date.now(),
  random: () => number = Math.random,
): StagedEdits {
  const key = stagedEditKey(context.table, context.rowIdentity, context.column);
  const existing = edits[key];
  const original = existing?.originalValue ?? context.rawValue;
  let newValue: StagedCellValueSource;
  let editorText = text;
  if (options.typedValue && context.typeDescriptor) {
    const start = typedValueFromCell(original, context.typeDescriptor);
    if (start.ok && typedValueKey(start.value) === typedValueKey(options.typedValue)) return without(edits, key);
    newValue = { type: "typed-value", value: options.typedValue };
    editorText = options.typedValue.type === "json" ? options.typedValue.value : options.typedValue.type === "null" ? "" : text;
  } else {
    const value: TableValueDto = options.setNull ? { type: "null" } : convertEditedText(original, text);
    if (same(value, original)) return without(edits, key);
    newValue = { type: "literal-value", value };
    if (options.setNull) editorText = "";
  }
  const edit: StagedEdit = {
    clientChangeId: existing?.clientChangeId ?? newClientChangeId(now, random),
    cellId: context.cellId,
    column: context.column,
    rowIdentity: context.rowIdentity,
    newValue,
    expectedOldValue: existing?.expectedOldValue ?? original,
    originalValue: original,
    editorText,
    createdAt: existing?.createdAt ?? now,
    updatedAt: now,
  };
  return { ...edits, [key]: edit };
}

/** Staging a chosen media file for a cell. */
export function stageFileToken(
  edits: StagedEdits,
  context: StageContext,
  token: BlobMediaFileTokenSourceDto,
  now = Date.now(),
  random: () => number = Math.random,
): StagedEdits {
  const key = stagedEditKey(context.table, context.rowIdentity, context.column);
  const existing = edits[key];
  const original = existing?.originalValue ?? context.rawValue;
  return {
    ...edits,
    [key]: {
      clientChangeId: existing?.clientChangeId ?? newClientChangeId(now, random),
      cellId: context.cellId,
      column: context.column,
      rowIdentity: context.rowIdentity,
      newValue: { type: "file-token", value: token },
      expectedOldValue: existing?.expectedOldValue ?? original,
      originalValue: original,
      editorText: token.display_name,
      createdAt: existing?.createdAt ?? now,
      updatedAt: now,
    },
  };
}

function without(edits: StagedEdits, key: string): StagedEdits {
  if (!(key in edits)) return edits;
  const next = { ...edits };
  delete next[key];
  return next;
}

/** The staged edits in the order they were first made. */
export const orderedEdits = (edits: StagedEdits) => Object.values(edits).sort((a, b) => a.createdAt - b.createdAt);

export const updateOf = (edit: StagedEdit): StagedCellUpdate => ({
  clientChangeId: edit.clientChangeId,
  column: edit.column,
  rowIdentity: edit.rowIdentity,
  newValue: edit.newValue,
  expectedOldValue: edit.expectedOldValue,
});

export function batchRequest(sessionId: string, table: TableRef, edits: StagedEdits): ApplyCellUpdatesRequest {
  return { sessionId, table: { schema: table.schema, name: table.name }, updates: orderedEdits(edits).map(updateOf) };
}

/** The edits left staged after an apply: those not sent, or changed since they were sent. */
export function editsLeftAfterApply(current: StagedEdits, sent: StagedCellUpdate[]): StagedEdits {
  const byId = new Map(sent.map((u) => [u.clientChangeId, u]));
  const left: StagedEdits = {};
  for (const [key, edit] of Object.entries(current)) {
    const was = byId.get(edit.clientChangeId);
    if (!was || !same(was, updateOf(edit))) left[key] = edit;
  }
  return left;
}

/** The message that blocks a validation answer, or undefined when the answer is accepted. */
export function validationBlock(request: ApplyCellUpdatesRequest, answer: CellUpdatesValidationResult, edits: StagedEdit[]): string | undefined {
  if (answer.table?.name !== request.table.name || (answer.table.schema ?? "main") !== (request.table.schema ?? "main"))
    return "Validation returned results for a different table; nothing was applied.";
  const wanted = new Set(request.updates.map((u) => u.clientChangeId));
  const seen = new Set<string>();
  for (const u of answer.updates) {
    if (seen.has(u.client_change_id)) return `Validation returned a duplicate result for ${u.client_change_id}; nothing was applied.`;
    if (!wanted.has(u.client_change_id)) return `Validation returned an unexpected edit result for ${u.client_change_id}; nothing was applied.`;
    seen.add(u.client_change_id);
  }
  const missing = request.updates.filter((u) => !seen.has(u.clientChangeId)).length;
  if (missing > 0) return `Validation returned no result for ${plural(missing, "staged edit", "staged edits")}; nothing was applied.`;
  const staged = new Map(edits.map((e) => [e.clientChangeId, e]));
  const stagedNull = (id: string) => {
    const v = staged.get(id)?.newValue;
    return v !== undefined && ((v.type === "literal-value" && v.value.type === "null") || (v.type === "typed-value" && v.value.type === "null"));
  };
  const blocked = answer.updates.filter(
    (u) =>
      u.unexpected_null ||
      (u.normalized_value?.type === "null" && !stagedNull(u.client_change_id)) ||
      u.status === "rejected" ||
      u.status === "not-run",
  );
  if (blocked.length === 0) return undefined;
  const first = blocked[0];
  const reason =
    first.message ||
    (first.unexpected_null || first.normalized_value?.type === "null"
      ? "The database converted a non-NULL input to NULL."
      : first.status === "not-run"
        ? "The validation probe did not run for this edit."
        : "The database rejected this typed value.");
  return `Validation blocked ${plural(blocked.length, "staged edit", "staged edits")}. ${reason}`;
}

/** The notice of an accepted answer (conversions the database would make) and its signature. */
export function validationNotice(
  request: ApplyCellUpdatesRequest,
  answer: CellUpdatesValidationResult,
): { notice: string; signature: string } | undefined {
  const byId = new Map(request.updates.map((u) => [u.clientChangeId, u]));
  const normalized = answer.updates.filter((u) => (u.conversion_detected || u.status === "normalized") && !u.unexpected_null).length;
  const unprobed = answer.updates.filter((u) => {
    if (u.status !== "unsupported") return false;
    const v = byId.get(u.client_change_id)?.newValue;
    return !(v?.type === "file-token" || (v?.type === "typed-value" && v.value.type === "json"));
  }).length;
  const parts: string[] = [];
  if (normalized > 0) parts.push(`Database validation normalized ${plural(normalized, "staged value", "staged values")}`);
  if (unprobed > 0) parts.push(`side-effect-free conversion probing was unavailable for ${plural(unprobed, "staged value", "staged values")}`);
  if (parts.length === 0) return undefined;
  const signature = JSON.stringify({
    updates: request.updates.map((u) => ({ id: u.clientChangeId, column: u.column, source: u.newValue, expected: u.expectedOldValue })),
    normalized: [...answer.updates]
      .sort((a, b) => (a.client_change_id < b.client_change_id ? -1 : a.client_change_id > b.client_change_id ? 1 : 0))
      .map((u) => ({ id: u.client_change_id, status: u.status, value: u.normalized_value, conversion: u.conversion_detected })),
  });
  return { notice: `Validation notice: ${parts.join("; ")}; Preview SQL and Apply use the same backend mutation plan.`, signature };
}

export const ACKNOWLEDGE_NOTICE = " Select Apply again to acknowledge this validation notice and continue.";

/** A text made safe for a one-line SQL comment: no control characters, no comment end, short. */
export function clean(text: string): string {
  return text
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .replace(/\*\//g, "* /")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 180);
}

const quoted = (text: string) => `'${text.replace(/'/g, "''")}'`;

function parameterText(param: CellUpdateSqlPreviewParamDto): string {
  if (param.type === "blob-file-token") {
    const v = param.value;
    return `selected media name="${clean(v.display_name)}", format=${v.format_id}, kind=${v.media_kind}, MIME=${clean(v.mime_type)}, bytes=${v.byte_length}`;
  }
  return clean(sqlLiteral(param));
}

function sqlLiteral(value: TableValueDto): string {
  switch (value.type) {
    case "null":
      return "NULL";
    case "integer":
    case "real":
      return String(value.value);
    case "boolean":
      return value.value ? "1" : "0";
    case "blob":
      return `X${quoted(value.value.replace(/^0[xX]/, ""))}`;
    case "text":
      return quoted(value.value);
    case "blob-preview":
      return `/* BLOB ${value.value.byte_length} bytes; full value not loaded */`;
    case "array":
      return `/* typed ARRAY with ${value.value.total_items} items; backend preview required */`;
    case "struct":
      return `/* typed STRUCT with ${value.value.fields.length} fields; backend preview required */`;
    case "union":
      return `/* typed UNION variant ${clean(value.value.variant)}; backend preview required */`;
    case "structured-error":
      return `/* read-only ${value.value.kind.toUpperCase()} value: ${clean(value.value.code)} */`;
  }
}

/** The text of the read-only preview tab for the SQL that apply would run. */
export function previewText(table: TableRef, preview: CellUpdatesSqlPreview): string {
  const name = table.schema ? `${table.schema}.${table.name}` : table.name;
  const lines = [
    `-- Read-only Preview SQL for staged cell updates on ${clean(name)}.`,
    "-- Preview only. Inspect or copy this redacted plan; use Apply pending changes to execute the backend-owned atomic mutation.",
  ];
  if (preview.statements.some((s) => s.params.some((p) => p.type === "blob-file-token")))
    lines.push("-- Selected media stays backend-bound and is written only by Apply.");
  lines.push("");
  preview.statements.forEach((statement, i) => {
    lines.push(`-- Change ${i + 1}: ${clean(statement.client_change_id)}`);
    statement.params.forEach((p, j) => lines.push(`-- Parameter ${j + 1}: ${parameterText(p)}`));
    const sql = statement.sql.replace(/\s+$/, "");
    lines.push(sql.endsWith(";") ? sql : `${sql};`);
    lines.push("");
  });
  return lines.join("\n");
}

function typedDisplay(value: TypedMutationValueDto): string | null {
  switch (value.type) {
    case "null":
      return null;
    case "scalar":
      return displayText(value.value);
    case "json":
      return "JSON · staged";
    case "array":
      return `ARRAY · ${plural(value.value.items.length, "item", "items")}`;
    case "struct":
      return `STRUCT · ${plural(value.value.fields.length, "field", "fields")}`;
    case "union":
      return `UNION · ${value.value.variant}`;
  }
}

/** The grid rows with the staged values shown in place of the page's and their cells marked. */
export function overlayStagedEdits(rows: GridRow[], edits: StagedEdits): GridRow[] {
  const list = Object.values(edits);
  if (list.length === 0) return rows;
  return rows.map((row) => {
    const mine = list.filter((e) => e.cellId.startsWith(`${row.id}.`));
    if (mine.length === 0) return row;
    const values = { ...row.values };
    const rawValues = { ...row.rawValues };
    for (const edit of mine) {
      const v = edit.newValue;
      if (v.type === "literal-value") {
        values[edit.column] = displayText(v.value);
        rawValues[edit.column] = v.value;
      } else if (v.type === "typed-value") {
        values[edit.column] = typedDisplay(v.value);
        if (v.value.type === "null") rawValues[edit.column] = { type: "null" };
        else if (v.value.type === "scalar") rawValues[edit.column] = v.value.value;
        else if (v.value.type === "json") rawValues[edit.column] = { type: "text", value: v.value.value };
      } else {
        values[edit.column] = `BLOB · ${v.value.display_name} · ${formatCount(v.value.byte_length)} bytes`;
      }
    }
    return { ...row, values, rawValues, pendingCells: mine.map((e) => e.column) };
  });
}

export const stagedCountText = (n: number) => `${n} staged ${n === 1 ? "edit" : "edits"}`;
