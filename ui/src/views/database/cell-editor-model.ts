// The cell value editor's decisions, as pure functions of the host's inputs and the popover's
// local state: which editor shows, whether the edit is dirty and may be staged, what each action
// hands to the host, and the texts of summaries, copies and BLOB previews.
import {
  defaultTypedValue,
  evaluateCellEditability,
  isCompositeType,
  parseTypedScalarText,
  resolveEditorProfile,
  typedValueFromCell,
  typedValueKey,
  typedValueSummary,
  typedValueText,
  validateScalarText,
  validateTypedValue,
  type EditorProfile,
} from "../../lib/typed-values/model";
import type {
  DeclaredTypeDescriptorDto as Descriptor,
  TableTypeCapabilitiesDto as Capabilities,
  TableValueDto,
  TypedMutationValueDto as TypedValue,
} from "../../lib/typed-values/types";

export interface BlobSummary {
  byteLength: number;
  previewHex: string;
  truncated: boolean;
  mimeType?: string;
}

export type EditorKind = "blob" | "reference" | "read-only-typed" | "typed-null" | "json" | "structured" | "typed-scalar" | "plain";

export interface CellInputs {
  value: string;
  originalValue?: string;
  typeDescriptor?: Descriptor | null;
  tableStrict?: boolean | null;
  typeCapabilities?: Capabilities | null;
  rawValue?: TableValueDto | null;
  stagedTypedValue?: TypedValue | null;
  blobValue?: BlobSummary | null;
  hasReferenceChooser?: boolean;
  nullable?: boolean;
  valueIsNull?: boolean;
  writePending?: boolean;
}

export interface CellLocal {
  buffer: string;
  dirty: boolean;
  editMode: "raw" | "reference";
  selectedKey: string;
  setFromNull: boolean;
  draft?: TypedValue;
}

export interface CellDerived {
  profile: EditorProfile;
  editable: boolean;
  editabilityReason?: string;
  blob?: BlobSummary;
  decoded?: { ok: true; value: TypedValue } | { ok: false; error: string };
  currentTyped?: TypedValue;
  startingTyped?: TypedValue;
  kind: EditorKind;
  typedScalarApplies: boolean;
  valueToApply: string;
  shownDirty: boolean;
  parseError?: string;
  parsed?: TypedValue;
  mayApply: boolean;
  maySetNull: boolean;
}

const STRUCTURED_NAMES = ["array", "struct", "union", "json", "jsonb"];

export function deriveCell(inputs: CellInputs, local: CellLocal): CellDerived {
  const d = inputs.typeDescriptor ?? undefined;
  const profile = resolveEditorProfile(d);
  const editability = evaluateCellEditability({ descriptor: d, tableStrict: inputs.tableStrict, capabilities: inputs.typeCapabilities });
  const blob = inputs.blobValue && !isCompositeType(d) ? inputs.blobValue : undefined;
  const decoded = inputs.rawValue && d ? typedValueFromCell(inputs.rawValue, d) : undefined;
  const currentTyped = inputs.stagedTypedValue ?? (decoded?.ok ? decoded.value : undefined);
  const startingTyped = decoded?.ok ? decoded.value : d ? defaultTypedValue(d) : undefined;
  const editable = profile.editable && editability.editable;
  const typedScalarApplies = !!d && profile.resolved && editable && profile.id !== "generic" && !profile.structured;
  const structuredProfile = profile.structured;
  let kind: EditorKind;
  if (blob) kind = "blob";
  else if (inputs.hasReferenceChooser && local.editMode === "reference") kind = "reference";
  else if (d && d.status === "resolved" && profile.id !== "blob" && !structuredProfile && (!profile.editable || !editability.editable)) kind = "read-only-typed";
  else if (typedScalarApplies && currentTyped?.type === "null" && !local.setFromNull) kind = "typed-null";
  else if (structuredProfile && (profile.id === "json" || profile.id === "jsonb")) kind = "json";
  else if (d && (structuredProfile || d.editor_tier === "json" || STRUCTURED_NAMES.includes(d.kind) || STRUCTURED_NAMES.includes(d.name))) kind = "structured";
  else if (typedScalarApplies) kind = "typed-scalar";
  else kind = "plain";

  const original = inputs.originalValue ?? inputs.value;
  const valueToApply = kind === "reference" ? local.selectedKey : local.buffer;
  const draftDiffers = local.draft !== undefined && startingTyped !== undefined && typedValueKey(local.draft) !== typedValueKey(startingTyped);
  const shownDirty = kind !== "blob" && (local.dirty || valueToApply !== original || draftDiffers);

  let parsed: TypedValue | undefined;
  let parseError: string | undefined;
  if ((kind === "typed-scalar" || kind === "json") && d) {
    const p = parseTypedScalarText(d, local.buffer);
    if (!p.ok) parseError = p.error;
    else {
      const v = validateTypedValue({ descriptor: d, value: p.value, tableStrict: inputs.tableStrict, capabilities: inputs.typeCapabilities });
      if (v.ok) parsed = p.value;
      else parseError = v.error;
    }
  }
  const scalarOk = !typedScalarApplies || validateScalarText(d, local.buffer).valid;
  const parseOk = kind === "typed-scalar" || kind === "json" ? parsed !== undefined : true;
  const decodable = kind === "json" ? !decoded || decoded.ok : true;
  const mayApply =
    shownDirty && !inputs.writePending && kind !== "structured" && kind !== "blob" && scalarOk && parseOk && decodable && editability.editable;
  const maySetNull = !!inputs.nullable && editable && !inputs.writePending && !inputs.valueIsNull;
  return {
    profile,
    editable,
    editabilityReason: editability.reason,
    blob,
    decoded,
    currentTyped,
    startingTyped,
    kind,
    typedScalarApplies,
    valueToApply,
    shownDirty,
    parseError,
    parsed,
    mayApply,
    maySetNull,
  };
}

export interface ApplyCall {
  text: string;
  options?: { typedValue?: TypedValue; setNull?: boolean };
}

// What "Stage change" hands to the host.
export function applyCall(derived: CellDerived, local: CellLocal): ApplyCall | undefined {
  if (!derived.mayApply) return undefined;
  if (derived.kind === "typed-scalar" || derived.kind === "json") return { text: local.buffer, options: { typedValue: derived.parsed } };
  return { text: derived.valueToApply };
}

export const setNullCall = (): ApplyCall => ({ text: "", options: { setNull: true } });

// What reverting a staged edit hands to the host: the value as read.
export function revertCall(derived: CellDerived, originalValue: string): ApplyCall {
  if (derived.startingTyped && derived.profile.resolved && derived.editable)
    return { text: typedValueText(derived.startingTyped), options: { typedValue: derived.startingTyped } };
  return { text: originalValue };
}

export const structuredStageCall = (draft: TypedValue, descriptor: Descriptor | null | undefined): ApplyCall => ({
  text: typedValueSummary(draft, descriptor),
  options: { typedValue: draft },
});

// The one-line summary of a structured value.
export function structuredSummary(derived: CellDerived, descriptor: Descriptor, rawValue: TableValueDto | null | undefined): string {
  if (derived.decoded?.ok) return typedValueSummary(derived.currentTyped ?? derived.decoded.value, descriptor);
  const declared = descriptor.declared_type;
  const truncated = (t: boolean) => (t ? " (truncated)" : "");
  switch (rawValue?.type) {
    case "structured-error":
      return `${declared}: ${rawValue.value.message}`;
    case "array":
      return `${declared}: ${rawValue.value.total_items.toLocaleString()} items${truncated(rawValue.value.truncated)}`;
    case "struct":
      return `${declared}: ${rawValue.value.fields.length.toLocaleString()} fields${truncated(rawValue.value.truncated)}`;
    case "union":
      return `${declared}: ${rawValue.value.variant}${truncated(rawValue.value.truncated)}`;
    default:
      return `${declared}: logical value unavailable`;
  }
}

type Plain = unknown;

function plainForm(value: TypedValue): Plain {
  switch (value.type) {
    case "null":
      return null;
    case "scalar":
      return value.value.value;
    case "json":
      try {
        return JSON.parse(value.value);
      } catch {
        return value.value;
      }
    case "array":
      return value.value.items.map(plainForm);
    case "struct":
      return Object.fromEntries(value.value.fields.map((f) => [f.name, plainForm(f.value)]));
    case "union":
      return { variant: value.value.variant, value: plainForm(value.value.value) };
  }
}

export function clipboardText(value: TypedValue): string {
  if (value.type === "null") return "NULL";
  if (value.type === "json") return value.value;
  if (value.type === "scalar") return typedValueText(value);
  return JSON.stringify(plainForm(value), null, 2);
}

export function lineCountDescription(text: string): string {
  const n = text.split("\n").length;
  return `${n.toLocaleString()} ${n === 1 ? "line" : "lines"} in the current edit buffer.`;
}

export function blobSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes.toLocaleString()} bytes`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export const MAX_HEX_DIGITS = 8192;

export function hexPreview(hex: string, truncated: boolean): string {
  const shown = hex.slice(0, MAX_HEX_DIGITS);
  return `0x${shown}${truncated || hex.length > shown.length ? "…" : ""}`;
}

export function imageDataUrl(hex: string, mime: string): string {
  let binary = "";
  for (let i = 0; i + 1 < hex.length; i += 2) binary += String.fromCharCode(parseInt(hex.slice(i, i + 2), 16));
  return `data:${mime};base64,${btoa(binary)}`;
}

export interface ReferenceCandidate {
  key: string;
  preview: Record<string, unknown>;
}

export function highlightedCandidate(candidates: ReferenceCandidate[], selectedKey: string): ReferenceCandidate | undefined {
  return candidates.find((c) => c.key === selectedKey) ?? candidates[0];
}

const PREVIEW_KEYS = ["preview", "blob_hash", "metadata", "plan", "region", "id"];

export function candidateCells(candidate: ReferenceCandidate): { name: string; preview: string } {
  const name = candidate.preview.name;
  const key = PREVIEW_KEYS.find((k) => candidate.preview[k] !== undefined && candidate.preview[k] !== null);
  const value = key === undefined ? undefined : candidate.preview[key];
  return {
    name: name === undefined || name === null ? "" : typeof name === "string" ? name : JSON.stringify(name),
    preview: value === undefined ? "" : typeof value === "string" ? value : JSON.stringify(value),
  };
}

/** Where the grown editor sits: x, y, width and height in window pixels. */
export interface PanelBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const WIDE_PANEL_MARGIN = 16;

/**
 * The box of the grown editor (a BLOB detail or a reference chooser): the workspace's content
 * area beside the sidebar that holds the cell, else the whole window, cut to the window and
 * inset by the margin on every side.
 */
export function widePanelBox(cell: Element | undefined, window: { innerWidth: number; innerHeight: number }): PanelBox {
  const area = cell?.closest("#workspace-content")?.getBoundingClientRect();
  const left = Math.max(0, area?.left ?? 0);
  const top = Math.max(0, area?.top ?? 0);
  const right = Math.min(window.innerWidth, area?.right ?? window.innerWidth);
  const bottom = Math.min(window.innerHeight, area?.bottom ?? window.innerHeight);
  return {
    x: left + WIDE_PANEL_MARGIN,
    y: top + WIDE_PANEL_MARGIN,
    width: Math.max(0, right - left - 2 * WIDE_PANEL_MARGIN),
    height: Math.max(0, bottom - top - 2 * WIDE_PANEL_MARGIN),
  };
}
