// What the type details sheet shows for one column, as plain rows built from the table metadata
// the host already holds. Nothing here calls the back end.
import type { DeclaredTypeDescriptorDto, StructuredTypeCapabilityDto, TableTypeCapabilitiesDto } from "../../lib/typed-values/types";

export interface TypeDetailsInput {
  columnName: string;
  declaredType?: string | null;
  schemaName?: string | null;
  tableName?: string | null;
  nullable?: boolean | null;
  strict?: boolean | null;
  descriptor?: DeclaredTypeDescriptorDto | null;
  capabilities?: TableTypeCapabilitiesDto | null;
  conversionNotes?: string[];
  generationKind?: "virtual" | "stored" | null;
  generationExpression?: string | null;
  generationExpressionTruncated?: boolean;
}

const capitalise = (text: string) => (text === "" ? text : text[0].toUpperCase() + text.slice(1));

export const kindLabel = (kind: string) =>
  kind === "custom-scalar" ? "Custom scalar" : kind === "struct" ? "STRUCT" : kind === "union" ? "UNION" : capitalise(kind);
export const transportLabel = (t: string) => (t === "decoded-scalar" ? "Decoded scalar" : capitalise(t));
export const editorLabel = (tier: string) =>
  tier === "read-only" ? "Read only" : tier === "json" ? "JSON" : tier === "struct" ? "STRUCT" : tier === "union" ? "UNION" : capitalise(tier);
export const statusLabel = (status: string) =>
  status === "unresolved"
    ? "Type could not be resolved"
    : status === "malformed"
      ? "Type definition is malformed"
      : status === "unsupported"
        ? "Type is not supported"
        : "Type resolved";
export const capabilityLabel = (state: string) =>
  state === "supported"
    ? "Supported"
    : state === "requires-strict"
      ? "Requires STRICT table"
      : state === "version-mismatch"
        ? "Engine version mismatch"
        : "Unsupported";

export type Row = [label: string, value: string];

export function qualifiedColumn(input: Pick<TypeDetailsInput, "schemaName" | "tableName" | "columnName">): string {
  return [input.schemaName, input.tableName, input.columnName].filter((p): p is string => !!p).join(".");
}

export function tableLabel(input: Pick<TypeDetailsInput, "schemaName" | "tableName">): string | undefined {
  if (!input.schemaName && !input.tableName) return undefined;
  return [input.schemaName, input.tableName].filter((p) => !!p).join(".");
}

export function generatedSection(input: TypeDetailsInput) {
  if (!input.generationKind) return undefined;
  const virtual = input.generationKind === "virtual";
  return {
    alertTitle: virtual ? "Computed when the row is read" : "Computed when the row is written",
    rows: [
      ["Generation kind", virtual ? "VIRTUAL" : "STORED"],
      ["Write behavior", "Read-only"],
      ["Storage", virtual ? "Not stored · computed on read" : "Stored · computed on write"],
    ] as Row[],
    expression: input.generationExpression || undefined,
    truncated: input.generationExpressionTruncated === true,
  };
}

export function overviewRows(input: TypeDetailsInput): Row[] {
  const d = input.descriptor;
  const rows: Row[] = [["Column", input.columnName]];
  const table = tableLabel(input);
  if (table !== undefined) rows.push(["Table", table]);
  rows.push(
    ["Declared type", input.declaredType || "unknown"],
    ["Resolved name", d?.name || "Not reported"],
    ["Kind", d ? kindLabel(d.kind) : "Not reported"],
    ["Runtime transport", d ? transportLabel(d.runtime_transport) : "Not reported"],
    ["Editor capability", d ? editorLabel(d.editor_tier) : "Not reported"],
    ["Nullability", typeof input.nullable === "boolean" ? (input.nullable ? "Nullable" : "NOT NULL") : "Not reported"],
    ["STRICT table", typeof input.strict === "boolean" ? (input.strict ? "Enabled" : "Not enabled") : "Not reported"],
  );
  return rows;
}

export type TypeStatus =
  | { kind: "resolved"; badges: string[] }
  | { kind: "problem"; title: string; text: string }
  | { kind: "missing"; title: string; text: string };

export function typeStatus(descriptor: DeclaredTypeDescriptorDto | null | undefined): TypeStatus {
  if (!descriptor)
    return {
      kind: "missing",
      title: "Detailed metadata unavailable",
      text: "The database did not return a resolved type descriptor for this column. Vel Dorn will not infer type behavior from its name.",
    };
  if (descriptor.status === "resolved")
    return { kind: "resolved", badges: ["Resolved", kindLabel(descriptor.kind), editorLabel(descriptor.editor_tier)] };
  return {
    kind: "problem",
    title: statusLabel(descriptor.status),
    text: descriptor.reason ?? "The database could not provide a supported authoritative descriptor.",
  };
}

export interface ShapeBox {
  title: string;
  rows: Row[];
}

export function declaredShape(descriptor: DeclaredTypeDescriptorDto | null | undefined): ShapeBox[] {
  if (!descriptor) return [];
  const boxes: ShapeBox[] = [];
  const member = (d: DeclaredTypeDescriptorDto | null): Row => (d ? [d.name, d.declared_type] : ["", ""]);
  if (descriptor.parameters?.length) boxes.push({ title: "Parameters", rows: descriptor.parameters.map((p) => [p.name, p.value]) });
  if (descriptor.dimensions > 0)
    boxes.push({ title: "Array dimensions", rows: [["Rank", `${descriptor.dimensions} ${descriptor.dimensions === 1 ? "dimension" : "dimensions"}`]] });
  if (descriptor.base_type) boxes.push({ title: "Base type", rows: [member(descriptor.base_type)] });
  if (descriptor.element_type) boxes.push({ title: "Element type", rows: [member(descriptor.element_type)] });
  if (descriptor.fields?.length) boxes.push({ title: "Fields", rows: descriptor.fields.map((f) => [f.name, f.type_descriptor.declared_type]) });
  if (descriptor.variants?.length) boxes.push({ title: "Variants", rows: descriptor.variants.map((v) => [v.name, v.type_descriptor.declared_type]) });
  if (descriptor.constraints?.length)
    boxes.push({ title: "Constraints", rows: descriptor.constraints.map((c, i) => [c.name || `Constraint ${i + 1}`, c.expression]) });
  if (descriptor.definition) boxes.push({ title: "Database definition", rows: [["", descriptor.definition]] });
  return boxes;
}

export function capabilityRows(descriptor: DeclaredTypeDescriptorDto | null | undefined, capabilities: TableTypeCapabilitiesDto | null | undefined) {
  const rows: Row[] = [
    ["Engine", capabilities?.engine_version || "Not reported"],
    [
      "Custom types",
      typeof capabilities?.custom_types_enabled === "boolean" ? (capabilities.custom_types_enabled ? "Enabled" : "Disabled") : "Not reported",
    ],
  ];
  const reasons: string[] = [];
  const kind = descriptor?.kind;
  if (capabilities && (kind === "array" || kind === "struct" || kind === "union")) {
    const record: StructuredTypeCapabilityDto | null =
      kind === "array" ? capabilities.arrays : kind === "struct" ? capabilities.structs : capabilities.unions;
    const prefix = kind === "array" ? "Array" : kind === "struct" ? "STRUCT" : "UNION";
    if (record) {
      rows.push(
        [`${prefix} projection`, capabilityLabel(record.projection.state)],
        [`${prefix} mutation`, capabilityLabel(record.mutation.state)],
        ["Projection budget", `${record.max_items.toLocaleString()} items · ${record.max_depth.toLocaleString()} levels`],
      );
      if (record.projection.reason) reasons.push(`Projection: ${record.projection.reason}`);
      if (record.mutation.reason) reasons.push(`Mutation: ${record.mutation.reason}`);
    }
  }
  return { rows, reasons };
}

export const NO_CONVERSION_NOTES =
  "No conversion behavior was reported for this column. Validation at apply time remains authoritative.";
