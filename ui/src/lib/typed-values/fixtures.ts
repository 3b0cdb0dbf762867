// Descriptors and capabilities for tests of the value editors.
import type { DeclaredTypeDescriptorDto, StructuredTypeCapabilityDto, TableTypeCapabilitiesDto } from "./types";

export function descriptor(partial: Partial<DeclaredTypeDescriptorDto> & { name: string }): DeclaredTypeDescriptorDto {
  const kind = partial.kind ?? "builtin";
  return {
    kind,
    declared_type: partial.name.toUpperCase(),
    status: "resolved",
    editor_tier: kind === "array" || kind === "struct" || kind === "union" ? kind : "scalar",
    runtime_transport: "text",
    parameters: [],
    dimensions: 0,
    fields: [],
    variants: [],
    constraints: [],
    ...partial,
  };
}

export const scalar = (name: string, extra: Partial<DeclaredTypeDescriptorDto> = {}) => descriptor({ name, ...extra });
export const json = (name = "json") => descriptor({ name, editor_tier: "json" });
export const arrayOf = (element: DeclaredTypeDescriptorDto, dimensions = 1) =>
  descriptor({ name: "array", kind: "array", declared_type: `${element.declared_type}${"[]".repeat(dimensions)}`, element_type: element, dimensions });
export const structOf = (fields: Record<string, DeclaredTypeDescriptorDto>, name = "point") =>
  descriptor({ name, kind: "struct", fields: Object.entries(fields).map(([n, t]) => ({ name: n, type_descriptor: t })) });
export const unionOf = (variants: Record<string, DeclaredTypeDescriptorDto>, name = "shape") =>
  descriptor({ name, kind: "union", variants: Object.entries(variants).map(([n, t]) => ({ name: n, type_descriptor: t })) });
export const domainOver = (base: DeclaredTypeDescriptorDto, name = "dom") =>
  descriptor({ name, kind: "domain", base_type: base, editor_tier: base.editor_tier });

export const capability = (state: StructuredTypeCapabilityDto["mutation"]["state"] = "supported", max_items = 256, max_depth = 8): StructuredTypeCapabilityDto => ({
  projection: { state: "supported" },
  mutation: { state },
  max_depth,
  max_items,
});

export const capabilities = (partial: Partial<TableTypeCapabilitiesDto> = {}): TableTypeCapabilitiesDto => ({
  engine_version: "0.6.0",
  custom_types_enabled: true,
  arrays: capability(),
  structs: capability(),
  unions: capability(),
  ...partial,
});
