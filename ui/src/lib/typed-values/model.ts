// The front end's model of typed cell values: which editor a declared type gets, whether a cell may
// be edited, checks and parsing of typed text, JSON sources within fixed budgets, tree rows, leaf
// replacement, a line diff, and conversions between cell values, typed values and text. All pure;
// nothing throws for bad input. The back end stays authoritative for every conversion; these
// rules only stop plainly wrong input before it is staged and keep the editors' work bounded.
import type {
  DeclaredTypeDescriptorDto as Descriptor,
  ScalarCell,
  StructuredTypeCapabilityDto,
  TableTypeCapabilitiesDto as Capabilities,
  TableValueDto,
  TypedMutationValueDto as TypedValue,
} from "./types";

export const jsonEditorLimits = Object.freeze({
  maxSourceBytes: 262144,
  maxNodes: 10000,
  maxDepth: 48,
  maxDiffBytes: 262144,
  maxDiffLines: 2000,
});
export type JsonEditorLimits = { -readonly [K in keyof typeof jsonEditorLimits]: number };

export const typedValueLimits = Object.freeze({
  maxDepth: 8,
  maxItems: 256,
  maxFields: 256,
  maxTextBytes: 1024,
  maxTotalBytes: 262144,
  maxNodes: 256,
});
export type TypedValueLimits = { -readonly [K in keyof typeof typedValueLimits]: number };

const group = (n: number) => n.toLocaleString();
const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export type Surface = "input" | "textarea" | "boolean" | "structured" | "read-only";

export interface EditorProfile {
  id: string;
  surface: Surface;
  inputType?: "text" | "date";
  inputMode?: "text" | "decimal" | "numeric";
  structured: boolean;
  resolved: boolean;
  editable: boolean;
  reason?: string;
}

type Entry = Pick<EditorProfile, "id" | "surface" | "inputType" | "inputMode" | "structured">;
const entry = (id: string, surface: Surface, inputType?: "text" | "date", inputMode?: "text" | "decimal" | "numeric", structured = false): Entry => ({
  id,
  surface,
  inputType,
  inputMode,
  structured,
});
const REGISTRY: Record<string, Entry> = {};
const register = (names: string[], e: Entry) => names.forEach((n) => (REGISTRY[n] = e));
register(["uuid"], entry("uuid", "input", "text", "text"));
register(["numeric", "decimal"], entry("numeric", "input", "text", "decimal"));
register(["boolean", "bool"], entry("boolean", "boolean"));
register(["inet"], entry("inet", "input", "text", "text"));
register(["date"], entry("date", "input", "date"));
register(["time"], entry("time", "input", "text", "text"));
register(["timestamp"], entry("timestamp", "input", "text", "text"));
register(["varchar", "char"], entry("varchar", "input", "text", "text"));
register(["integer", "int", "int2", "int8", "tinyint", "smallint", "bigint", "uint"], entry("integer", "input", "text", "numeric"));
register(["real", "float", "double"], entry("real", "input", "text", "decimal"));
register(["text"], entry("text", "textarea", "text", "text"));
// A column of an ordinary table whose declared type gives it NUMERIC affinity: the text goes to the
// database as typed and the column's conversion decides how it is stored.
register(["any"], entry("any", "input", "text", "text"));
register(["json"], entry("json", "structured", undefined, undefined, true));
register(["jsonb"], entry("jsonb", "structured", undefined, undefined, true));

export const GENERIC_REASON =
  "No supported declared-type descriptor is available. Editing uses the presentation value without type-name guesses.";

export const genericProfile = (reason = GENERIC_REASON): EditorProfile => ({
  id: "generic",
  surface: "textarea",
  inputType: "text",
  inputMode: "text",
  structured: false,
  resolved: false,
  editable: true,
  reason,
});

const readOnlyProfile = (reason: string): EditorProfile => ({
  id: "read-only",
  surface: "read-only",
  structured: false,
  resolved: true,
  editable: false,
  reason,
});

export type CompositeKind = "array" | "struct" | "union";

// Array, struct or union, following domains to their base type (at most 8 steps; a cycle is none).
export function compositeKindOf(descriptor: Descriptor | null | undefined): CompositeKind | undefined {
  const seen = new Set<Descriptor>();
  let current: Descriptor | null | undefined = descriptor;
  for (let step = 0; step < typedValueLimits.maxDepth && current; step++) {
    if (seen.has(current)) return undefined;
    seen.add(current);
    if (current.kind === "array" || current.kind === "struct" || current.kind === "union") return current.kind;
    if (current.kind !== "domain") return undefined;
    current = current.base_type;
  }
  return undefined;
}

export const isCompositeType = (descriptor: Descriptor | null | undefined) => compositeKindOf(descriptor) !== undefined;

export function resolveEditorProfile(descriptor: Descriptor | null | undefined): EditorProfile {
  if (!descriptor) return genericProfile();
  if (descriptor.status === "unresolved" || descriptor.kind === "unknown")
    return genericProfile(descriptor.reason ?? "The declared type is unresolved, so only its presentation value can be edited safely.");
  if (descriptor.status !== "resolved" || descriptor.editor_tier === "read-only")
    return readOnlyProfile(descriptor.reason ?? `The ${descriptor.declared_type || "declared"} type is not safely editable.`);
  const editable = (e: Entry): EditorProfile => ({ ...e, resolved: true, editable: true });
  if (descriptor.editor_tier === "json") return editable(REGISTRY[descriptor.name === "jsonb" ? "jsonb" : "json"]);
  if (descriptor.editor_tier === "array" || descriptor.editor_tier === "struct" || descriptor.editor_tier === "union")
    return editable(entry(descriptor.editor_tier, "structured", undefined, undefined, true));
  if (descriptor.kind === "domain") return editable(entry("domain", "textarea", "text", "text"));
  if (descriptor.kind === "custom-scalar") return editable(entry("custom-scalar", "textarea", "text", "text"));
  if (descriptor.kind === "builtin" && (descriptor.name === "blob" || descriptor.name === "bytea"))
    return {
      id: "blob",
      surface: "read-only",
      structured: false,
      resolved: true,
      editable: false,
      reason: "Ordinary BLOB values stay on the bounded legacy BLOB path and are never serialized as typed text.",
    };
  const registered = REGISTRY[descriptor.name];
  if (registered) return editable(registered);
  return readOnlyProfile(descriptor.reason ?? "This resolved scalar has no safe registered editor for its runtime transport.");
}

export interface Editability {
  editable: boolean;
  reason?: string;
}

const capabilityFor = (capabilities: Capabilities | null | undefined, kind: CompositeKind | undefined): StructuredTypeCapabilityDto | undefined => {
  if (!capabilities || !kind) return undefined;
  return (kind === "array" ? capabilities.arrays : kind === "struct" ? capabilities.structs : capabilities.unions) ?? undefined;
};

export function evaluateCellEditability(input: {
  descriptor?: Descriptor | null;
  tableStrict?: boolean | null;
  capabilities?: Capabilities | null;
}): Editability {
  const { descriptor } = input;
  const profile = resolveEditorProfile(descriptor);
  if (!descriptor || !profile.resolved) return { editable: true };
  if (!profile.editable) return { editable: false, reason: profile.reason ?? "This value is read-only." };
  if (descriptor.kind === "domain" || descriptor.kind === "custom-scalar") {
    if (input.tableStrict !== true) return { editable: false, reason: "Domains and custom scalar types require a STRICT table." };
    if (input.capabilities?.custom_types_enabled !== true)
      return { editable: false, reason: "Custom types are not enabled for this database session." };
  }
  const kind = compositeKindOf(descriptor);
  const capability = capabilityFor(input.capabilities, kind);
  if (capability) {
    const state = capability.mutation.state;
    if (state === "supported" || (state === "requires-strict" && input.tableStrict === true)) return { editable: true };
    return {
      editable: false,
      reason:
        capability.mutation.reason ??
        (state === "requires-strict" ? "Structured mutation requires a STRICT table." : "Structured mutation is unavailable for this engine."),
    };
  }
  if (kind) return { editable: false, reason: "The backend did not report a structured mutation capability." };
  return { editable: true };
}

const parameter = (descriptor: Descriptor, name: string) => descriptor.parameters?.find((p) => p.name === name)?.value;

export function conversionNotes(descriptor: Descriptor | null | undefined): string[] {
  if (!descriptor) return ["The database resolves the final storage conversion for this presentation value."];
  const notes: string[] = [];
  if (!resolveEditorProfile(descriptor).resolved)
    notes.push("The type is unresolved; Vel Dorn does not infer conversion rules from its declared name.");
  if (descriptor.name === "jsonb") notes.push("JSONB is validated as JSON text and may be normalized by the database when it is encoded.");
  else if (descriptor.name === "json") notes.push("JSON syntax is checked locally; the database remains authoritative when the value is applied.");
  if (descriptor.name === "numeric") {
    const precision = parameter(descriptor, "precision");
    const scale = parameter(descriptor, "scale");
    if (precision !== undefined)
      notes.push(
        `The database owns numeric conversion for precision ${precision}${scale !== undefined ? ` and scale ${scale}` : ""}; Vel Dorn checks syntax locally, preserves the exact text, and requires acknowledgement because the pinned engine cannot safely preflight this BLOB-backed value.`,
      );
    else
      notes.push(
        "Numeric text is preserved exactly as typed, without floating-point rounding in Vel Dorn; the pinned engine performs the final conversion during Apply.",
      );
  }
  if (descriptor.kind === "domain")
    notes.push("The database evaluates the domain's constraints atomically during Apply; the pinned engine does not expose a safe side-effect-free domain probe.");
  if (descriptor.kind === "custom-scalar")
    notes.push("The custom type's ENCODE/DECODE definition owns storage conversion; the editor sends only its presentation value.");
  if (descriptor.name === "uuid") notes.push("UUID syntax is checked before staging because some encoders may convert invalid input to NULL.");
  if (descriptor.kind === "array" || descriptor.kind === "struct" || descriptor.kind === "union")
    notes.push("Vel Dorn sends structured data only; the backend builds and parameterizes the database constructor.");
  if (notes.length === 0) notes.push("The database is authoritative for final conversion and constraint checks.");
  return notes;
}

// --- scalar text ------------------------------------------------------------------------------

const isIPv4 = (text: string) => {
  const parts = text.split(".");
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
};

const isIPv6 = (text: string) => {
  if (text === "" || text.includes(":::")) return false;
  const sides = text.split("::");
  if (sides.length > 2) return false;
  let count = 0;
  for (let s = 0; s < sides.length; s++) {
    if (sides[s] === "") continue;
    const groups = sides[s].split(":");
    for (let g = 0; g < groups.length; g++) {
      const grp = groups[g];
      if (grp.includes(".")) {
        const last = s === sides.length - 1 && g === groups.length - 1;
        if (!last || !isIPv4(grp)) return false;
        count += 2;
      } else if (/^[0-9a-fA-F]{1,4}$/.test(grp)) {
        count += 1;
      } else {
        return false;
      }
    }
  }
  return sides.length === 2 ? count < 8 : count === 8;
};

export function isInet(text: string): boolean {
  const pieces = text.split("/");
  if (pieces.length > 2) return false;
  const [address, prefix] = pieces;
  const v4 = isIPv4(address);
  if (!v4 && !isIPv6(address)) return false;
  if (prefix === undefined) return true;
  return /^\d+$/.test(prefix) && Number(prefix) <= (v4 ? 32 : 128);
}

export function isDate(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return day <= days;
}

export function isTime(text: string): boolean {
  const m = /^(\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,9})?)?(?:([zZ])|([+-])(\d{2}):(\d{2}))?$/.exec(text);
  if (!m) return false;
  if (Number(m[1]) > 23 || Number(m[2]) > 59) return false;
  if (m[3] !== undefined && Number(m[3]) > 59) return false;
  if (m[5] !== undefined && (Number(m[6]) > 23 || Number(m[7]) > 59)) return false;
  return true;
}

export function isTimestamp(text: string): boolean {
  const m = /^(\d{4}-\d{2}-\d{2})[T ](.*)$/.exec(text);
  return m !== null && isDate(m[1]) && isTime(m[2]);
}

export interface ScalarCheck {
  valid: boolean;
  normalized?: string;
  error?: string;
}

export function validateScalarText(descriptor: Descriptor | null | undefined, text: string): ScalarCheck {
  const profile = resolveEditorProfile(descriptor);
  if (!profile.editable || profile.structured || profile.id === "generic") return { valid: true };
  const t = text.trim();
  const rule = (ok: boolean, error: string, normalized?: string): ScalarCheck => (ok ? { valid: true, normalized } : { valid: false, error });
  switch (profile.id) {
    case "uuid":
      return rule(/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(t), "Enter a UUID in 8-4-4-4-12 hexadecimal form.", t.toLowerCase());
    case "numeric":
    case "real":
      return rule(/^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(t), "Enter a valid numeric value.");
    case "integer":
      return rule(/^[+-]?\d+$/.test(t), "Enter a whole number.");
    case "boolean": {
      const lower = t.toLowerCase();
      const ok = ["true", "false", "1", "0"].includes(lower);
      return rule(ok, "Choose true or false.", lower === "true" || lower === "1" ? "true" : "false");
    }
    case "inet":
      return rule(isInet(t), "Enter a valid IPv4 or IPv6 address, optionally with a CIDR prefix.");
    case "date":
      return rule(isDate(t), "Enter a valid date as YYYY-MM-DD.");
    case "time":
      return rule(isTime(t), "Enter a valid time, optionally including seconds, fractions, or an offset.");
    case "timestamp":
      return rule(isTimestamp(t), "Enter an ISO date and time. Named timezones are display-only and are not stored.");
    case "varchar": {
      const raw = descriptor ? parameter(descriptor, "max_length") : undefined;
      const max = raw !== undefined && /^\d+$/.test(raw.trim()) ? Number(raw.trim()) : NaN;
      if (!Number.isSafeInteger(max) || max <= 0) return { valid: true };
      return rule([...text].length <= max, `Use at most ${group(max)} characters.`);
    }
    default:
      return { valid: true };
  }
}

// --- JSON sources -----------------------------------------------------------------------------

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface JsonStats {
  sourceBytes: number;
  nodeCount: number;
  maxDepth: number;
}

export type JsonCheck =
  | { ok: true; value: JsonValue; stats: JsonStats }
  | { ok: false; code: "source-too-large" | "syntax" | "nodes" | "depth"; error: string };

export function formatSourceSize(bytes: number): string {
  if (bytes < 1024) return `${group(bytes)} bytes`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KiB`;
  const mib = bytes / 1048576;
  return `${Number.isInteger(mib) ? mib.toFixed(0) : mib.toFixed(1)} MiB`;
}

export function checkJsonSource(text: string, overrides: Partial<JsonEditorLimits> = {}): JsonCheck {
  const limits = { ...jsonEditorLimits, ...overrides };
  const sourceBytes = utf8Length(text);
  if (sourceBytes > limits.maxSourceBytes)
    return { ok: false, code: "source-too-large", error: `JSON source exceeds the ${formatSourceSize(limits.maxSourceBytes)} editor limit.` };
  let value: JsonValue;
  try {
    value = JSON.parse(text) as JsonValue;
  } catch (e) {
    const message = e instanceof Error && e.message ? e.message : "Invalid JSON syntax.";
    return { ok: false, code: "syntax", error: message };
  }
  let nodeCount = 0;
  let maxDepth = 0;
  const stack: Array<[JsonValue, number]> = [[value, 1]];
  while (stack.length > 0) {
    const [node, depth] = stack.pop()!;
    nodeCount++;
    if (nodeCount > limits.maxNodes) return { ok: false, code: "nodes", error: `JSON contains more than ${group(limits.maxNodes)} nodes.` };
    if (depth > limits.maxDepth) return { ok: false, code: "depth", error: `JSON nesting exceeds the ${group(limits.maxDepth)} level limit.` };
    maxDepth = Math.max(maxDepth, depth);
    const children = Array.isArray(node) ? node : node !== null && typeof node === "object" ? Object.values(node) : [];
    for (let i = children.length - 1; i >= 0; i--) stack.push([children[i], depth + 1]);
  }
  return { ok: true, value, stats: { sourceBytes, nodeCount, maxDepth } };
}

// The first JSON number that a round trip through a double would change, as a message; else none.
export function findJsonPrecisionRisk(source: string): string | undefined {
  let masked = "";
  let inString = false;
  for (let i = 0; i < source.length; i++) {
    const ch = source[i];
    if (inString) {
      masked += " ";
      if (ch === "\\") {
        if (i + 1 < source.length) masked += " ";
        i++;
      } else if (ch === '"') {
        inString = false;
      }
    } else if (ch === '"') {
      inString = true;
      masked += " ";
    } else {
      masked += ch;
    }
  }
  const pattern = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/g;
  for (const match of masked.matchAll(pattern)) {
    const text = match[0];
    const value = Number(text);
    const mantissa = text.replace(/^-/, "").replace(/[eE].*$/, "");
    const digits = mantissa.replace(".", "").replace(/^0+/, "");
    const risky =
      !Number.isFinite(value) ||
      (value === 0 && /[1-9]/.test(mantissa)) ||
      (Number.isInteger(value) && Math.abs(value) > Number.MAX_SAFE_INTEGER) ||
      digits.length > 15;
    if (risky)
      return `JSON number ${text} cannot be formatted or shown in Tree mode without risking precision. Keep the exact value in Raw mode.`;
  }
  return undefined;
}

export interface JsonTreeRow {
  path: string;
  pathSegments: Array<string | number>;
  label: string;
  kind: "null" | "array" | "object" | "number" | "boolean" | "string";
  preview: string;
  value: JsonValue;
  depth: number;
}

const kindOf = (v: JsonValue): JsonTreeRow["kind"] =>
  v === null ? "null" : Array.isArray(v) ? "array" : typeof v === "object" ? "object" : (typeof v as "number" | "boolean" | "string");

function previewOf(v: JsonValue): string {
  if (v === null) return "NULL";
  if (Array.isArray(v)) return `${group(v.length)} items`;
  if (typeof v === "object") return `${group(Object.keys(v).length)} fields`;
  const text = String(v);
  return text.length > 160 ? `${text.slice(0, 159)}…` : text;
}

export function flattenJsonTree(value: JsonValue): JsonTreeRow[] {
  const rows: JsonTreeRow[] = [];
  const stack: Array<Omit<JsonTreeRow, "kind" | "preview">> = [{ path: "$", pathSegments: [], label: "$", value, depth: 0 }];
  while (stack.length > 0) {
    const node = stack.pop()!;
    rows.push({ ...node, kind: kindOf(node.value), preview: previewOf(node.value) });
    const v = node.value;
    const children: Array<Omit<JsonTreeRow, "kind" | "preview">> = [];
    if (Array.isArray(v))
      v.forEach((item, index) =>
        children.push({ path: `${node.path}[${index}]`, pathSegments: [...node.pathSegments, index], label: `Item ${index + 1}`, value: item, depth: node.depth + 1 }),
      );
    else if (v !== null && typeof v === "object")
      for (const [key, item] of Object.entries(v))
        children.push({ path: `${node.path}[${JSON.stringify(key)}]`, pathSegments: [...node.pathSegments, key], label: key, value: item, depth: node.depth + 1 });
    for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
  }
  return rows;
}

export type TextResult = { ok: true; value: string } | { ok: false; error: string };

const own = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

export function replaceJsonLeaf(source: string, segments: Array<string | number>, newValue: JsonValue): TextResult {
  const checked = checkJsonSource(source);
  if (!checked.ok) return { ok: false, error: checked.error };
  const risk = findJsonPrecisionRisk(source);
  if (risk) return { ok: false, error: risk };
  let root = checked.value;
  if (segments.length === 0) {
    root = newValue;
  } else {
    let node: JsonValue = root;
    for (const segment of segments.slice(0, -1)) {
      if (typeof segment === "number" && Array.isArray(node) && segment >= 0 && segment < node.length) node = node[segment];
      else if (typeof segment === "string" && node !== null && typeof node === "object" && !Array.isArray(node) && own(node, segment)) node = node[segment];
      else return { ok: false, error: "The selected JSON path is no longer available." };
    }
    const last = segments[segments.length - 1];
    if (typeof last === "number") {
      if (!Array.isArray(node) || last < 0 || last >= node.length) return { ok: false, error: "The selected JSON array item is no longer available." };
      node[last] = newValue;
    } else {
      if (node === null || typeof node !== "object" || Array.isArray(node) || !own(node, last))
        return { ok: false, error: "The selected JSON path is no longer available." };
      node[last] = newValue;
    }
  }
  let text: string | undefined;
  try {
    text = source.includes("\n") ? JSON.stringify(root, null, 2) : JSON.stringify(root);
  } catch {
    text = undefined;
  }
  if (text === undefined) return { ok: false, error: "The edited value cannot be represented as JSON." };
  const after = checkJsonSource(text);
  return after.ok ? { ok: true, value: text } : { ok: false, error: after.error };
}

export type FormatResult = { ok: true; value: string; changed: boolean; stats: JsonStats } | { ok: false; error: string };

export function formatJsonSource(source: string, overrides: Partial<JsonEditorLimits> = {}): FormatResult {
  const limits = { ...jsonEditorLimits, ...overrides };
  const checked = checkJsonSource(source, overrides);
  if (!checked.ok) return { ok: false, error: checked.error };
  const risk = findJsonPrecisionRisk(source);
  if (risk) return { ok: false, error: risk };
  const value = JSON.stringify(checked.value, null, 2);
  if (utf8Length(value) > limits.maxSourceBytes) return { ok: false, error: "Formatted JSON exceeds the editor source limit." };
  return { ok: true, value, changed: value !== source, stats: checked.stats };
}

export interface DiffLine {
  kind: "context" | "added" | "removed";
  oldLine?: number;
  newLine?: number;
  text: string;
}

export type DiffResult = { ok: true; changed: boolean; lines: DiffLine[] } | { ok: false; error: string };

export function diffTextLines(oldText: string, newText: string, overrides: Partial<JsonEditorLimits> = {}): DiffResult {
  const limits = { ...jsonEditorLimits, ...overrides };
  if (utf8Length(oldText) + utf8Length(newText) > limits.maxDiffBytes)
    return { ok: false, error: `Diff input exceeds the ${formatSourceSize(limits.maxDiffBytes)} limit.` };
  const a = oldText.split("\n");
  const b = newText.split("\n");
  if (a.length + b.length > limits.maxDiffLines) return { ok: false, error: `Diff input exceeds the ${group(limits.maxDiffLines)} line limit.` };
  let lead = 0;
  while (lead < a.length && lead < b.length && a[lead] === b[lead]) lead++;
  let trail = 0;
  while (trail < a.length - lead && trail < b.length - lead && a[a.length - 1 - trail] === b[b.length - 1 - trail]) trail++;
  const lines: DiffLine[] = [];
  for (let i = 0; i < lead; i++) lines.push({ kind: "context", oldLine: i + 1, newLine: i + 1, text: a[i] });
  for (let i = lead; i < a.length - trail; i++) lines.push({ kind: "removed", oldLine: i + 1, text: a[i] });
  for (let i = lead; i < b.length - trail; i++) lines.push({ kind: "added", newLine: i + 1, text: b[i] });
  for (let t = trail; t > 0; t--)
    lines.push({ kind: "context", oldLine: a.length - t + 1, newLine: b.length - t + 1, text: a[a.length - t] });
  return { ok: true, changed: oldText !== newText, lines };
}

// --- typed values -----------------------------------------------------------------------------

export function arrayElementDescriptor(descriptor: Descriptor): Descriptor {
  if (descriptor.kind !== "array" || !descriptor.element_type) return descriptor;
  if (descriptor.dimensions <= 1) return descriptor.element_type;
  return { ...descriptor, name: "array", dimensions: descriptor.dimensions - 1 };
}

export function effectiveTypedLimits(
  descriptor: Descriptor | null | undefined,
  limits: Partial<TypedValueLimits> = {},
  capabilities?: Capabilities | null,
): TypedValueLimits {
  const result: TypedValueLimits = { ...typedValueLimits, ...limits };
  if (!capabilities || !descriptor) return result;
  const seen = new Set<Descriptor>();
  const stack: Descriptor[] = [descriptor];
  while (stack.length > 0) {
    const d = stack.pop()!;
    if (seen.has(d)) continue;
    seen.add(d);
    const cap = capabilityFor(capabilities, compositeKindOf(d));
    if (cap) {
      result.maxDepth = Math.min(result.maxDepth, cap.max_depth);
      result.maxItems = Math.min(result.maxItems, cap.max_items);
      result.maxNodes = Math.min(result.maxNodes, cap.max_items);
    }
    for (const next of [d.element_type, d.base_type, ...(d.fields ?? []).map((f) => f.type_descriptor), ...(d.variants ?? []).map((v) => v.type_descriptor)])
      if (next) stack.push(next);
  }
  return result;
}

export type TypedCheck = { ok: true; stats: { nodes: number; depth: number; textBytes: number; items: number } } | { ok: false; path: string; error: string };

export function validateTypedValue(input: {
  descriptor: Descriptor;
  value: TypedValue;
  tableStrict?: boolean | null;
  capabilities?: Capabilities | null;
  budgetOverrides?: Partial<TypedValueLimits>;
}): TypedCheck {
  const limits = effectiveTypedLimits(input.descriptor, input.budgetOverrides, input.capabilities);
  const top = evaluateCellEditability({ descriptor: input.descriptor, tableStrict: input.tableStrict, capabilities: input.capabilities });
  if (!top.editable && input.value.type !== "null") return { ok: false, path: "$", error: top.reason ?? "This value is read-only." };
  const stats = { nodes: 0, depth: 0, textBytes: 0, items: 0 };
  const visit = (d: Descriptor, v: TypedValue, path: string, depth: number): { path: string; error: string } | undefined => {
    const fail = (error: string) => ({ path, error });
    stats.nodes++;
    if (stats.nodes > limits.maxNodes) return fail("Typed value exceeds the node limit.");
    if (depth > limits.maxDepth) return fail("Typed value exceeds the nesting limit.");
    stats.depth = Math.max(stats.depth, depth);
    if (d.status !== "resolved") return fail(d.reason ?? "The nested type is not resolved.");
    if (v.type === "null") return undefined;
    const editability = evaluateCellEditability({ descriptor: d, tableStrict: input.tableStrict, capabilities: input.capabilities });
    if (!editability.editable) return fail(editability.reason ?? "This value is read-only.");
    switch (v.type) {
      case "scalar": {
        if (d.editor_tier !== "scalar") return fail(`Expected ${d.editor_tier}, received a scalar.`);
        const inner = v.value;
        if (!inner || !["integer", "real", "text", "boolean"].includes(inner.type))
          return fail("Typed scalar inputs cannot contain BLOB previews or structured transports.");
        const profile = resolveEditorProfile(d);
        const fits =
          profile.id === "boolean"
            ? inner.type === "boolean"
            : profile.id === "integer"
              ? inner.type === "integer" || inner.type === "text"
              : profile.id === "real"
                ? inner.type === "real" || inner.type === "text"
                : inner.type === "text";
        if (!fits) return fail(`The typed scalar transport does not match the ${profile.id} editor.`);
        if (inner.type === "text") {
          const bytes = utf8Length(inner.value);
          stats.textBytes += bytes;
          if (bytes > (depth > 0 ? limits.maxTextBytes : limits.maxTotalBytes) || stats.textBytes > limits.maxTotalBytes)
            return fail("Typed scalar text exceeds the editor resource limit.");
        }
        const check = validateScalarText(d, typedValueText(v));
        return check.valid ? undefined : fail(check.error ?? "Invalid value.");
      }
      case "json": {
        if (d.editor_tier !== "json") return fail("Expected a non-JSON typed value.");
        const checked = checkJsonSource(v.value, { maxSourceBytes: depth > 0 ? limits.maxTextBytes : limits.maxTotalBytes });
        if (!checked.ok) return fail(checked.error);
        stats.textBytes += checked.stats.sourceBytes;
        if (stats.textBytes > limits.maxTotalBytes) return fail("Typed value exceeds the total text limit.");
        return undefined;
      }
      case "array": {
        if (d.kind !== "array" || !d.element_type) return fail("The descriptor does not define a supported array element type.");
        const limit = Math.min(limits.maxItems, input.capabilities?.arrays?.max_items ?? limits.maxItems);
        stats.items += v.value.items.length;
        if (v.value.items.length > limit || stats.items > limits.maxItems) return fail(`Array exceeds the ${group(limit)} item limit.`);
        const element = arrayElementDescriptor(d);
        for (let i = 0; i < v.value.items.length; i++) {
          const failure = visit(element, v.value.items[i], `${path}[${i}]`, depth + 1);
          if (failure) return failure;
        }
        return undefined;
      }
      case "struct": {
        if (d.kind !== "struct") return fail("Expected a non-STRUCT typed value.");
        const given = v.value.fields;
        if (d.fields.length > limits.maxFields || given.length > limits.maxFields) return fail("STRUCT exceeds the field limit.");
        if (d.fields.length !== given.length) return fail("STRUCT fields do not match the declared descriptor.");
        for (const field of d.fields) {
          const present = given.find((g) => g.name === field.name);
          const fieldPath = `${path}.${field.name}`;
          if (!present) return { path: fieldPath, error: "Required STRUCT field is missing." };
          const failure = visit(field.type_descriptor, present.value, fieldPath, depth + 1);
          if (failure) return failure;
        }
        return undefined;
      }
      case "union": {
        if (d.kind !== "union") return fail("Expected a non-UNION typed value.");
        const variant = d.variants.find((x) => x.name === v.value.variant);
        if (!variant) return fail("The selected UNION variant is not declared.");
        return visit(variant.type_descriptor, v.value.value, `${path}.${v.value.variant}`, depth + 1);
      }
      default:
        return fail("Typed value shape does not match its descriptor.");
    }
  };
  const failure = visit(input.descriptor, input.value, "$", 0);
  return failure ? { ok: false, ...failure } : { ok: true, stats };
}

export type TypedParse = { ok: true; value: TypedValue } | { ok: false; error: string };

export function parseTypedScalarText(descriptor: Descriptor | null | undefined, text: string): TypedParse {
  const profile = resolveEditorProfile(descriptor);
  if (!profile.editable || profile.id === "generic" || profile.id === "blob")
    return { ok: false, error: profile.reason ?? "Use the legacy presentation-value editor for this type." };
  if (profile.structured) {
    if (profile.id !== "json" && profile.id !== "jsonb") return { ok: false, error: "Use the structured editor for this value." };
    const checked = checkJsonSource(text);
    return checked.ok ? { ok: true, value: { type: "json", value: text } } : { ok: false, error: checked.error };
  }
  const check = validateScalarText(descriptor, text);
  if (!check.valid) return { ok: false, error: check.error ?? "Invalid value." };
  const t = text.trim();
  const scalar = (value: ScalarCell): TypedParse => ({ ok: true, value: { type: "scalar", value } });
  switch (profile.id) {
    case "boolean":
      return scalar({ type: "boolean", value: t.toLowerCase() === "true" || t === "1" });
    case "integer": {
      const n = Number(t);
      return Number.isSafeInteger(n) ? scalar({ type: "integer", value: n }) : scalar({ type: "text", value: text });
    }
    case "real": {
      const n = Number(t);
      return Number.isFinite(n) ? scalar({ type: "real", value: n }) : scalar({ type: "text", value: text });
    }
    default:
      return scalar({ type: "text", value: text });
  }
}

export function defaultTypedValue(descriptor: Descriptor): TypedValue {
  if (descriptor.editor_tier === "json") return { type: "json", value: "null" };
  const kind = descriptor.kind === "domain" ? compositeKindOf(descriptor) : descriptor.kind;
  const shape = kind === "array" || kind === "struct" || kind === "union" ? resolveShape(descriptor) : descriptor;
  if (shape.kind === "array") return { type: "array", value: { items: [] } };
  if (shape.kind === "struct")
    return { type: "struct", value: { fields: shape.fields.map((f) => ({ name: f.name, value: defaultTypedValue(f.type_descriptor) })) } };
  if (shape.kind === "union") {
    const first = shape.variants[0];
    return first ? { type: "union", value: { variant: first.name, value: defaultTypedValue(first.type_descriptor) } } : { type: "null" };
  }
  if (descriptor.name === "boolean" || descriptor.name === "bool") return { type: "scalar", value: { type: "boolean", value: false } };
  return { type: "scalar", value: { type: "text", value: "" } };
}

// The descriptor that gives a value its shape: a domain over a composite type answers with that
// type; anything else with itself.
export function resolveShape(descriptor: Descriptor): Descriptor {
  let current: Descriptor | null | undefined = descriptor;
  const seen = new Set<Descriptor>();
  for (let step = 0; step < typedValueLimits.maxDepth && current && current.kind === "domain" && !seen.has(current); step++) {
    seen.add(current);
    current = current.base_type;
  }
  return current && current.kind !== "domain" ? current : descriptor;
}

export function typedValueFromCell(cell: TableValueDto, descriptor: Descriptor): TypedParse {
  if (cell.type === "null") return { ok: true, value: { type: "null" } };
  if (cell.type === "structured-error") return { ok: false, error: cell.value.message };
  if (descriptor.editor_tier === "json")
    return cell.type === "text" ? { ok: true, value: { type: "json", value: cell.value } } : { ok: false, error: "JSON transport did not contain decoded text." };
  const shape = resolveShape(descriptor);
  if (shape.kind === "array") {
    if (cell.type !== "array") return { ok: false, error: "Array transport is unavailable." };
    if (cell.value.truncated) return { ok: false, error: "Truncated arrays are read-only." };
    if (!shape.element_type) return { ok: false, error: "Array element metadata is unavailable." };
    const element = arrayElementDescriptor(shape);
    const items: TypedValue[] = [];
    for (const item of cell.value.items) {
      const converted = typedValueFromCell(item, element);
      if (!converted.ok) return converted;
      items.push(converted.value);
    }
    return { ok: true, value: { type: "array", value: { items } } };
  }
  if (shape.kind === "struct") {
    if (cell.type !== "struct") return { ok: false, error: "STRUCT transport is unavailable." };
    if (cell.value.truncated) return { ok: false, error: "Truncated STRUCT values are read-only." };
    const fields: Array<{ name: string; value: TypedValue }> = [];
    for (const field of shape.fields) {
      const present = cell.value.fields.find((f) => f.name === field.name);
      if (!present) return { ok: false, error: `STRUCT field ${field.name} is unavailable.` };
      const converted = typedValueFromCell(present.value, field.type_descriptor);
      if (!converted.ok) return converted;
      fields.push({ name: field.name, value: converted.value });
    }
    return { ok: true, value: { type: "struct", value: { fields } } };
  }
  if (shape.kind === "union") {
    if (cell.type !== "union") return { ok: false, error: "UNION transport is unavailable." };
    if (cell.value.truncated) return { ok: false, error: "Truncated UNION values are read-only." };
    const variant = shape.variants.find((v) => v.name === cell.value.variant);
    if (!variant) return { ok: false, error: "The active UNION variant is unavailable." };
    const converted = typedValueFromCell(cell.value.value, variant.type_descriptor);
    return converted.ok ? { ok: true, value: { type: "union", value: { variant: variant.name, value: converted.value } } } : converted;
  }
  if (cell.type === "integer" || cell.type === "real" || cell.type === "text" || cell.type === "boolean")
    return { ok: true, value: { type: "scalar", value: cell } };
  return { ok: false, error: "The decoded scalar presentation value is unavailable." };
}

export function typedValueText(value: TypedValue): string {
  if (value.type === "json") return value.value;
  if (value.type === "scalar") {
    const inner = value.value;
    if (inner.type === "boolean") return inner.value ? "true" : "false";
    return String(inner.value);
  }
  return "";
}

const plural = (n: number, one: string, many: string) => `${group(n)} ${n === 1 ? one : many}`;

export function typedValueSummary(value: TypedValue, descriptor: Descriptor | null | undefined): string {
  switch (value.type) {
    case "null":
      return "NULL";
    case "scalar": {
      const text = typedValueText(value);
      return text === "" ? "Empty scalar value" : text;
    }
    case "json": {
      const label = descriptor?.name === "jsonb" ? "JSONB" : "JSON";
      const checked = checkJsonSource(value.value);
      return checked.ok ? `${label} · ${plural(checked.stats.nodeCount, "node", "nodes")}` : `${label} · invalid or over-limit source`;
    }
    case "array":
      return `${Math.max(1, descriptor?.dimensions ?? 1)}D ARRAY · ${plural(value.value.items.length, "item", "items")}`;
    case "struct":
      return `STRUCT · ${plural(value.value.fields.length, "field", "fields")}`;
    case "union":
      return `UNION · ${value.value.variant}`;
  }
}

// A stable text form of a typed value, for telling whether a draft differs from where it started.
export const typedValueKey = (value: TypedValue | null | undefined) => JSON.stringify(value ?? null);

const lastSegment = (path: string) => {
  const parts = path.replace(/[/\\]+$/, "").split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
};

const decoded = (text: string) => {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
};

/** A short label of a database location: the file name of a path, or host and file of a URL. */
export function databaseLocationLabel(location: string): string {
  const text = location.trim();
  if (text === "") return "Database";
  const asPath = () => decoded(lastSegment(text));
  if (!text.includes("://") && /[/\\]/.test(text)) return asPath();
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return asPath();
  }
  const segment = decoded(lastSegment(url.pathname));
  if (url.protocol === "file:") return segment;
  if (url.host !== "" && segment !== "") return `${url.host}/${segment}`;
  return url.host || segment || text;
}
