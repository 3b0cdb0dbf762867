// Decisions of the structured value editor and its pieces, as pure functions: which form a value
// gets, how struct, union and array edits rebuild the value, how a tree leaf's text is read, and
// the sheet's staging state.
import {
  arrayElementDescriptor,
  evaluateCellEditability,
  resolveEditorProfile,
  resolveShape,
  typedValueKey,
  validateTypedValue,
  defaultTypedValue,
  type JsonValue,
} from "../../lib/typed-values/model";
import type {
  DeclaredTypeDescriptorDto as Descriptor,
  TableTypeCapabilitiesDto as Capabilities,
  TypedMutationValueDto as TypedValue,
} from "../../lib/typed-values/types";

export type FormCase =
  | { kind: "read-only"; reason: string }
  | { kind: "null" }
  | { kind: "json" }
  | { kind: "array" }
  | { kind: "struct" }
  | { kind: "union" }
  | { kind: "scalar" }
  | { kind: "wrong-shape"; expected: string };

export function formCase(input: {
  descriptor: Descriptor;
  value: TypedValue;
  readOnlyReason?: string;
  depth: number;
  maxDepth: number;
  tableStrict?: boolean | null;
  capabilities?: Capabilities | null;
}): FormCase {
  if (input.readOnlyReason) return { kind: "read-only", reason: input.readOnlyReason };
  if (input.depth > input.maxDepth) return { kind: "read-only", reason: `The value exceeds the ${input.maxDepth} level editor limit.` };
  const profile = resolveEditorProfile(input.descriptor);
  const editability = evaluateCellEditability({ descriptor: input.descriptor, tableStrict: input.tableStrict, capabilities: input.capabilities });
  if (!profile.resolved || !profile.editable || !editability.editable)
    return { kind: "read-only", reason: editability.reason ?? profile.reason ?? "This value is read-only." };
  if (input.value.type === "null") return { kind: "null" };
  if (input.descriptor.editor_tier === "json") return input.value.type === "json" ? { kind: "json" } : { kind: "wrong-shape", expected: "JSON" };
  const kind = resolveShape(input.descriptor).kind;
  if (kind === "array" || kind === "struct" || kind === "union")
    return input.value.type === kind ? { kind } : { kind: "wrong-shape", expected: kind.toUpperCase() };
  return input.value.type === "scalar" ? { kind: "scalar" } : { kind: "wrong-shape", expected: "scalar" };
}

// Rebuilds a struct in declared order from the current values (defaults for missing fields), with
// one field replaced.
export function structWithField(descriptor: Descriptor, current: TypedValue, name: string, value: TypedValue): TypedValue {
  const shape = resolveShape(descriptor);
  const given = current.type === "struct" ? current.value.fields : [];
  return {
    type: "struct",
    value: {
      fields: shape.fields.map((f) => ({
        name: f.name,
        value: f.name === name ? value : (given.find((g) => g.name === f.name)?.value ?? defaultTypedValue(f.type_descriptor)),
      })),
    },
  };
}

export function structFieldValue(descriptor: Descriptor, current: TypedValue, name: string): TypedValue {
  const field = resolveShape(descriptor).fields.find((f) => f.name === name);
  const given = current.type === "struct" ? current.value.fields.find((g) => g.name === name)?.value : undefined;
  return given ?? (field ? defaultTypedValue(field.type_descriptor) : { type: "null" });
}

// Choosing another variant drops what was entered for the previous one.
export function switchVariant(descriptor: Descriptor, variant: string): TypedValue | undefined {
  const declared = resolveShape(descriptor).variants.find((v) => v.name === variant);
  return declared ? { type: "union", value: { variant, value: defaultTypedValue(declared.type_descriptor) } } : undefined;
}

export function arrayWithItem(descriptor: Descriptor, current: TypedValue): TypedValue {
  const items = current.type === "array" ? current.value.items : [];
  return { type: "array", value: { items: [...items, defaultTypedValue(arrayElementDescriptor(resolveShape(descriptor)))] } };
}

export function arrayWithout(current: TypedValue, index: number): TypedValue {
  const items = current.type === "array" ? current.value.items : [];
  return { type: "array", value: { items: items.filter((_, i) => i !== index) } };
}

export function arrayWithReplaced(current: TypedValue, index: number, value: TypedValue): TypedValue {
  const items = current.type === "array" ? current.value.items : [];
  return { type: "array", value: { items: items.map((item, i) => (i === index ? value : item)) } };
}

// The sheet's depth and item limits: the descriptor's own kind's capability record, else 8 and 256.
export function sheetLimits(descriptor: Descriptor, capabilities?: Capabilities | null) {
  const kind = descriptor.kind;
  const record =
    capabilities && (kind === "array" ? capabilities.arrays : kind === "struct" ? capabilities.structs : kind === "union" ? capabilities.unions : null);
  return record ? { maxDepth: Math.max(0, record.max_depth), maxItems: Math.max(0, record.max_items) } : { maxDepth: 8, maxItems: 256 };
}

export const LEAF_SYNTAX_ERROR = 'Enter a valid JSON literal, such as 42, true, null, or "text".';
export const LEAF_CONTAINER_ERROR = "Edit object and array contents through their leaf rows.";

export function parseLeafText(text: string): { ok: true; value: JsonValue } | { ok: false; error: string } {
  let value: JsonValue;
  try {
    value = JSON.parse(text) as JsonValue;
  } catch {
    return { ok: false, error: LEAF_SYNTAX_ERROR };
  }
  if (value !== null && typeof value === "object") return { ok: false, error: LEAF_CONTAINER_ERROR };
  return { ok: true, value };
}

export interface SheetState {
  readOnlyReason?: string;
  validation: ReturnType<typeof validateTypedValue>;
  changed: boolean;
  canStage: boolean;
  statusText: string;
}

export function sheetState(input: {
  descriptor: Descriptor;
  draft: TypedValue;
  originalValue: TypedValue;
  readOnlyReason?: string;
  tableStrict?: boolean | null;
  capabilities?: Capabilities | null;
  stagePending?: boolean;
}): SheetState {
  const editability = evaluateCellEditability({ descriptor: input.descriptor, tableStrict: input.tableStrict, capabilities: input.capabilities });
  const readOnlyReason = input.readOnlyReason || (editability.editable ? undefined : editability.reason);
  const validation = validateTypedValue({
    descriptor: input.descriptor,
    value: input.draft,
    tableStrict: input.tableStrict,
    capabilities: input.capabilities,
  });
  const changed = typedValueKey(input.draft) !== typedValueKey(input.originalValue);
  const canStage = !readOnlyReason && validation.ok && changed && !input.stagePending;
  const statusText = readOnlyReason
    ? "Inspection only"
    : changed
      ? validation.ok
        ? "Ready to stage"
        : "Resolve validation errors before staging"
      : "No draft changes";
  return { readOnlyReason, validation, changed, canStage, statusText };
}

export const MAX_TREE_ROWS = 1000;
export const MAX_DIFF_ROWS = 1000;
