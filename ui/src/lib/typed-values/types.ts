// The table metadata and value records the value editors read and write, as the back end sends
// them (snake-case fields, values tagged by "type").

export type DeclaredTypeKind = "builtin" | "custom-scalar" | "domain" | "array" | "struct" | "union" | "unknown";
export type DeclaredTypeStatus = "resolved" | "unresolved" | "malformed" | "unsupported";
export type TypeEditorTier = "scalar" | "json" | "array" | "struct" | "union" | "read-only";
export type TypeRuntimeTransport = "integer" | "real" | "text" | "blob" | "decoded-scalar" | "structured" | "unknown";

export interface DeclaredTypeMemberDto {
  name: string;
  type_descriptor: DeclaredTypeDescriptorDto;
}

export interface DeclaredTypeDescriptorDto {
  kind: DeclaredTypeKind;
  name: string;
  declared_type: string;
  status: DeclaredTypeStatus;
  reason: string | null;
  editor_tier: TypeEditorTier;
  runtime_transport: TypeRuntimeTransport;
  parameters: Array<{ name: string; value: string }>;
  dimensions: number;
  element_type: DeclaredTypeDescriptorDto | null;
  base_type: DeclaredTypeDescriptorDto | null;
  fields: DeclaredTypeMemberDto[];
  variants: DeclaredTypeMemberDto[];
  constraints: Array<{ name: string | null; expression: string }>;
  definition: string | null;
}

export type CapabilityState = "supported" | "unsupported" | "requires-strict" | "version-mismatch";

export interface TypeCapabilityStateDto {
  state: CapabilityState;
  reason: string | null;
}

export interface StructuredTypeCapabilityDto {
  projection: TypeCapabilityStateDto;
  mutation: TypeCapabilityStateDto;
  max_depth: number;
  max_items: number;
}

export interface TableTypeCapabilitiesDto {
  engine_version: string | null;
  custom_types_enabled: boolean | null;
  arrays: StructuredTypeCapabilityDto | null;
  structs: StructuredTypeCapabilityDto | null;
  unions: StructuredTypeCapabilityDto | null;
}

export type ScalarCell =
  | { type: "integer"; value: number | string }
  | { type: "real"; value: number }
  | { type: "text"; value: string }
  | { type: "boolean"; value: boolean };

export type TableValueDto =
  | ScalarCell
  | { type: "null" }
  | { type: "blob"; value: unknown }
  | { type: "blob-preview"; value: { byte_length: number; preview_hex: string; truncated: boolean } }
  | {
      type: "array";
      value: { items: TableValueDto[]; total_items: number; dimensions: number; byte_length: number; truncated: boolean; revision?: unknown };
    }
  | {
      type: "struct";
      value: { fields: Array<{ name: string; value: TableValueDto }>; byte_length: number; truncated: boolean; revision?: unknown };
    }
  | { type: "union"; value: { variant: string; value: TableValueDto; byte_length: number; truncated: boolean; revision?: unknown } }
  | { type: "structured-error"; value: { code?: string; message: string; kind?: string; byte_length?: number; read_only?: boolean } };

export type TypedMutationValueDto =
  | { type: "null" }
  | { type: "scalar"; value: ScalarCell }
  | { type: "json"; value: string }
  | { type: "array"; value: { items: TypedMutationValueDto[] } }
  | { type: "struct"; value: { fields: Array<{ name: string; value: TypedMutationValueDto }> } }
  | { type: "union"; value: { variant: string; value: TypedMutationValueDto } };
