// The insert-row sheet without drawing it: what each column allows (database default, NULL, a
// value), its first draft, the checks of an entered value, the errors that block inserting and the
// request sent. The database makes the final conversion and constraint checks.
import {
  compositeKindOf,
  evaluateCellEditability,
  parseTypedScalarText,
  resolveEditorProfile,
  validateTypedValue,
} from "../../lib/typed-values/model";
import type {
  DeclaredTypeDescriptorDto,
  InsertColumnValue,
  InsertRowRequest,
  TableColumnDto,
  TableRef,
  TableTypeCapabilitiesDto,
  TableValueDto,
  TypedMutationValueDto,
} from "../../lib/wire";

export type InsertMode = "default" | "null" | "value";

export interface InsertDraft {
  mode: InsertMode;
  rawText: string;
  parsedValue?: Extract<TableValueDto, { type: "text" | "blob" }>;
  typedValue?: TypedMutationValueDto;
  clientError?: string;
}

export interface InsertSheetState {
  open: boolean;
  dirty: boolean;
  submitting: boolean;
  modeAfterSuccess: "close" | "add-another";
  draftsByColumn: Record<string, InsertDraft>;
  fieldErrors: Record<string, string>;
  sheetError?: string;
  successMessage?: string;
}

export const closedInsertSheet = (): InsertSheetState => ({
  open: false,
  dirty: false,
  submitting: false,
  modeAfterSuccess: "close",
  draftsByColumn: {},
  fieldErrors: {},
});

export interface InsertTypeContext {
  tableStrict?: boolean | null;
  capabilities?: TableTypeCapabilitiesDto | null;
}

type Column = Pick<
  TableColumnDto,
  "name" | "data_type" | "nullable" | "primary_key_position" | "default_value" | "insertable" | "generated" | "type_descriptor"
>;

const lowerType = (column: Column) => (column.data_type ?? "").trim().toLowerCase();
const resolvedBuiltin = (d: DeclaredTypeDescriptorDto | null | undefined, names: string[]) =>
  !!d && d.kind === "builtin" && d.status === "resolved" && names.includes(d.name);

export function isAutoKey(column: Column): boolean {
  if (!(column.primary_key_position > 0)) return false;
  const d = column.type_descriptor;
  return d ? resolvedBuiltin(d, ["integer"]) : lowerType(column) === "integer";
}

function hasDefaultConstraint(d: DeclaredTypeDescriptorDto | null | undefined): boolean {
  for (let step = 0; d && step < 16; step++, d = d.base_type)
    if ((d.constraints ?? []).some((c) => c.expression.trimStart().toUpperCase().startsWith("DEFAULT "))) return true;
  return false;
}

export const hasDefault = (column: Column) =>
  (column.default_value !== null && column.default_value !== undefined) || hasDefaultConstraint(column.type_descriptor) || isAutoKey(column);

export const isRequired = (column: Column) => !column.nullable && !hasDefault(column);

export function isBlobColumn(column: Column): boolean {
  const d = column.type_descriptor;
  return d ? resolvedBuiltin(d, ["blob", "bytea"]) : lowerType(column) === "blob";
}

/** Why a composite column cannot take a value here, or undefined. */
export function readOnlyReason(column: Column, context: InsertTypeContext): string | undefined {
  const d = column.type_descriptor;
  if (!d || !compositeKindOf(d)) return undefined;
  const editability = evaluateCellEditability({ descriptor: d, tableStrict: context.tableStrict, capabilities: context.capabilities });
  if (!editability.editable) return editability.reason;
  if (d.status !== "resolved" || d.editor_tier === "read-only") return d.reason ?? "This composite type is not safely editable for inserts.";
  return undefined;
}

export function availableModes(column: Column, context: InsertTypeContext): Record<InsertMode, boolean> {
  const reason = readOnlyReason(column, context);
  return {
    default: hasDefault(column) || column.nullable,
    null: column.nullable && reason === undefined,
    value: reason === undefined,
  };
}

export function modeLabel(column: Column): string {
  if (isAutoKey(column)) return "auto";
  if (isRequired(column)) return "required";
  if (hasDefault(column)) return "default";
  if (column.nullable) return "nullable";
  return "value";
}

export const VALUE_REQUIRED = "Value is required.";

export function initialDraft(column: Column, context: InsertTypeContext): InsertDraft {
  const modes = availableModes(column, context);
  if (hasDefault(column) || (readOnlyReason(column, context) !== undefined && modes.default)) return { mode: "default", rawText: "" };
  if (column.nullable) return { mode: "null", rawText: "" };
  return { mode: "value", rawText: "", clientError: VALUE_REQUIRED };
}

export const insertableColumns = <C extends Column>(columns: C[]) => columns.filter((c) => c.insertable);

export function initialDrafts(columns: Column[], context: InsertTypeContext): Record<string, InsertDraft> {
  return Object.fromEntries(insertableColumns(columns).map((c) => [c.name, initialDraft(c, context)]));
}

/** Whether the column's type has an editor of its own (a resolved type other than the plain ones). */
export function registryProfile(column: Column) {
  const profile = resolveEditorProfile(column.type_descriptor);
  return profile.resolved && profile.id !== "generic" && profile.id !== "blob" ? profile : undefined;
}

export function isStructuredInsert(column: Column): boolean {
  const d = column.type_descriptor;
  const profile = registryProfile(column);
  if (!d || !profile) return false;
  return (
    profile.structured ||
    d.editor_tier === "json" ||
    d.kind === "array" ||
    d.kind === "struct" ||
    d.kind === "union" ||
    d.name === "json" ||
    d.name === "jsonb"
  );
}

/** A draft in value mode after the user typed `text`. */
export function evaluateValueText(column: Column, text: string, context: InsertTypeContext): InsertDraft {
  const draft: InsertDraft = { mode: "value", rawText: text };
  const profile = registryProfile(column);
  if (profile && column.type_descriptor) {
    const d = column.type_descriptor;
    const editability = evaluateCellEditability({ descriptor: d, tableStrict: context.tableStrict, capabilities: context.capabilities });
    if (!editability.editable) return { ...draft, clientError: editability.reason ?? "This value is read-only." };
    if (profile.structured || d.editor_tier === "json") return { ...draft, clientError: "Open the structured editor and stage a value." };
    const parsed = parseTypedScalarText(d, text);
    if (!parsed.ok) return { ...draft, clientError: parsed.error };
    const checked = validateTypedValue({ descriptor: d, value: parsed.value, tableStrict: context.tableStrict, capabilities: context.capabilities });
    if (!checked.ok) return { ...draft, clientError: checked.error };
    return { ...draft, typedValue: parsed.value };
  }
  if (isBlobColumn(column)) {
    const hex = text.trim();
    if (!/^([0-9a-fA-F]{2})*$/.test(hex)) return { ...draft, clientError: "Enter hex bytes with an even number of characters." };
    return { ...draft, parsedValue: { type: "blob", value: hex } };
  }
  if (text === "" && isRequired(column)) return { ...draft, clientError: VALUE_REQUIRED };
  return { ...draft, parsedValue: { type: "text", value: text } };
}

/** A draft after its mode changed: the text is kept; the value mode checks it again. */
export function switchMode(column: Column, draft: InsertDraft, mode: InsertMode, context: InsertTypeContext): InsertDraft {
  if (mode !== "value") return { ...draft, mode, clientError: undefined };
  if (draft.typedValue && column.type_descriptor) {
    const checked = validateTypedValue({ descriptor: column.type_descriptor, value: draft.typedValue, tableStrict: context.tableStrict, capabilities: context.capabilities });
    return { ...draft, mode, clientError: checked.ok ? undefined : checked.error };
  }
  if (draft.parsedValue) return { ...draft, mode, clientError: undefined };
  return { ...evaluateValueText(column, draft.rawText, context), typedValue: draft.typedValue };
}

/** The error shown for a column, or undefined. */
export function draftError(column: Column, draft: InsertDraft | undefined): string | undefined {
  if (!draft) return undefined;
  if (draft.mode === "null" && !column.nullable) return "This column cannot be NULL.";
  if (draft.mode === "default" && !hasDefault(column)) return "This column does not have a default.";
  if (draft.mode === "value") return draft.clientError;
  return undefined;
}

export function hasBlockingError(columns: Column[], drafts: Record<string, InsertDraft>): boolean {
  return insertableColumns(columns).some((c) => draftError(c, drafts[c.name]) !== undefined);
}

export function insertRequest(
  sessionId: string,
  table: TableRef,
  columns: Column[],
  drafts: Record<string, InsertDraft>,
  context: InsertTypeContext,
): InsertRowRequest {
  const values: InsertColumnValue[] = insertableColumns(columns).map((c) => {
    const draft = drafts[c.name];
    if (readOnlyReason(c, context) !== undefined && availableModes(c, context).default) return { column: c.name, value: { type: "default" } };
    if (draft?.mode === "null") return { column: c.name, value: { type: "null" } };
    if (draft?.mode === "value" && draft.typedValue) return { column: c.name, value: { type: "typed", value: draft.typedValue } };
    if (draft?.mode === "value" && draft.parsedValue) return { column: c.name, value: { type: "value", value: draft.parsedValue } };
    return { column: c.name, value: { type: "default" } };
  });
  return { sessionId, table: { schema: table.schema, name: table.name }, values, returnInsertedRow: true };
}

export function sheetDescription(columns: Column[]): string {
  const base = "Set column values for one new row. Defaults and generated values are resolved by the database.";
  const generated = columns.filter((c) => c.generated).length;
  if (generated === 0) return base;
  return `${base} ${generated} generated ${generated === 1 ? "column is" : "columns are"} omitted and computed automatically.`;
}
