// The results of table work as the back end writes them, with checked decoders: schema summary,
// table metadata and declared-type descriptors, pages, counts, exports, BLOB previews and
// downloads, referenced rows and edits.
import {
  type Decoder,
  array,
  boolean,
  integer,
  jsonObject,
  lazy,
  literal,
  nullable,
  omittable,
  record,
  string,
  tagged,
  unsigned,
} from "./decode";
import {
  type BlobMediaFormatId,
  type BlobMediaKind,
  type DeclaredTypeKind,
  type RowIdentityValue,
  type TableRef,
  type TableRowDto,
  type TableValueDto,
  decodeBlobMediaFormatId,
  decodeBlobMediaKind,
  decodeDeclaredTypeKind,
  decodeRowIdentity,
  decodeTableRef,
  decodeTableRow,
  decodeTableValue,
} from "./values";

// --- Schema summary ---------------------------------------------------------------------------

export type SchemaObjectType = "table" | "view" | "materialized-view";

export interface SchemaTableDto {
  name: string;
  table_type: SchemaObjectType;
  column_count: number;
  sql: string | null;
}
export interface SchemaIndexDto {
  name: string;
  table_name: string;
  unique: boolean;
  partial: boolean;
  column_count: number;
  sql: string;
}
export interface SchemaTriggerDto {
  name: string;
  table_name: string;
  event: string | null;
  timing: string | null;
  sql: string;
}
export interface SchemaNamedSqlDto {
  name: string;
  sql: string;
}
export interface SchemaDto {
  schema_name: string;
  tables: SchemaTableDto[];
  indexes: SchemaIndexDto[];
  triggers: SchemaTriggerDto[];
  types: SchemaNamedSqlDto[];
  domains: SchemaNamedSqlDto[];
}

const decodeSchemaObjectType: Decoder<SchemaObjectType> = literal("table", "view", "materialized-view");
const decodeNamedSql: Decoder<SchemaNamedSqlDto> = record({ name: string, sql: string });

export const decodeSchema: Decoder<SchemaDto> = record({
  schema_name: string,
  tables: array(record({ name: string, table_type: decodeSchemaObjectType, column_count: unsigned, sql: nullable(string) })),
  indexes: array(
    record({ name: string, table_name: string, unique: boolean, partial: boolean, column_count: unsigned, sql: string }),
  ),
  triggers: array(
    record({ name: string, table_name: string, event: nullable(string), timing: nullable(string), sql: string }),
  ),
  types: array(decodeNamedSql),
  domains: array(decodeNamedSql),
});

// --- Table metadata and declared types ----------------------------------------------------------

export type DeclaredTypeStatus = "resolved" | "unresolved" | "malformed" | "unsupported";
export type TypeEditorTier = "scalar" | "json" | "array" | "struct" | "union" | "read-only";
export type TypeRuntimeTransport = "integer" | "real" | "text" | "blob" | "decoded-scalar" | "structured" | "unknown";
export type GeneratedColumnKind = "virtual" | "stored";
export type TypeCapabilityState = "supported" | "requires-strict" | "unsupported" | "version-mismatch";

export interface DeclaredTypeParameterDto {
  name: string;
  value: string;
}
export interface DeclaredTypeMemberDto {
  name: string;
  type_descriptor: DeclaredTypeDescriptorDto;
}
export interface DeclaredTypeConstraintDto {
  name?: string;
  expression: string;
}
export interface DeclaredTypeDescriptorDto {
  declared_type: string;
  name: string;
  kind: DeclaredTypeKind;
  status: DeclaredTypeStatus;
  editor_tier: TypeEditorTier;
  runtime_transport: TypeRuntimeTransport;
  parameters: DeclaredTypeParameterDto[];
  dimensions: number;
  element_type?: DeclaredTypeDescriptorDto;
  base_type?: DeclaredTypeDescriptorDto;
  fields: DeclaredTypeMemberDto[];
  variants: DeclaredTypeMemberDto[];
  constraints: DeclaredTypeConstraintDto[];
  definition?: string;
  reason?: string;
}
export interface TableForeignKeyDto {
  constraint_id: number;
  sequence: number;
  table: string;
  column: string;
  on_update: string;
  on_delete: string;
  composite: boolean;
}
export interface TableColumnDto {
  name: string;
  data_type: string;
  type_descriptor: DeclaredTypeDescriptorDto;
  nullable: boolean;
  primary_key_position: number;
  hidden: boolean;
  default_value: string | null;
  generated: boolean;
  generation_kind?: GeneratedColumnKind;
  generation_expression?: string;
  generation_expression_truncated: boolean;
  insertable: boolean;
  foreign_key?: TableForeignKeyDto;
}
export type RowIdentityStrategy =
  | { type: "row-id" }
  | { type: "integer-primary-key"; column: string }
  | { type: "without-row-id" }
  | { type: "unknown" };
export interface TypeCapabilityStateDto {
  state: TypeCapabilityState;
  reason?: string;
}
export interface StructuredTypeCapabilityDto {
  projection: TypeCapabilityStateDto;
  mutation: TypeCapabilityStateDto;
  max_depth: number;
  max_items: number;
}
export interface TableTypeCapabilitiesDto {
  engine_version: string;
  custom_types_enabled: boolean;
  arrays: StructuredTypeCapabilityDto;
  structs: StructuredTypeCapabilityDto;
  unions: StructuredTypeCapabilityDto;
}
export interface TableMetadataDto {
  table: TableRef;
  table_type: SchemaObjectType;
  strict: boolean;
  type_capabilities: TableTypeCapabilitiesDto;
  columns: TableColumnDto[];
  row_identity: RowIdentityStrategy;
}

const descriptor = lazy(() => decodeDeclaredTypeDescriptor);
const member: Decoder<DeclaredTypeMemberDto> = record({ name: string, type_descriptor: descriptor });

export const decodeDeclaredTypeDescriptor: Decoder<DeclaredTypeDescriptorDto> = record({
  declared_type: string,
  name: string,
  kind: decodeDeclaredTypeKind,
  status: literal("resolved", "unresolved", "malformed", "unsupported"),
  editor_tier: literal("scalar", "json", "array", "struct", "union", "read-only"),
  runtime_transport: literal("integer", "real", "text", "blob", "decoded-scalar", "structured", "unknown"),
  parameters: array(record({ name: string, value: string })),
  dimensions: unsigned,
  element_type: omittable(descriptor),
  base_type: omittable(descriptor),
  fields: array(member),
  variants: array(member),
  constraints: array(record({ name: omittable(string), expression: string })),
  definition: omittable(string),
  reason: omittable(string),
});

export const decodeTableForeignKey: Decoder<TableForeignKeyDto> = record({
  constraint_id: integer(),
  sequence: integer(),
  table: string,
  column: string,
  on_update: string,
  on_delete: string,
  composite: boolean,
});

export const decodeTableColumn: Decoder<TableColumnDto> = record({
  name: string,
  data_type: string,
  type_descriptor: decodeDeclaredTypeDescriptor,
  nullable: boolean,
  primary_key_position: unsigned,
  hidden: boolean,
  default_value: nullable(string),
  generated: boolean,
  generation_kind: omittable(literal("virtual", "stored")),
  generation_expression: omittable(string),
  generation_expression_truncated: boolean,
  insertable: boolean,
  foreign_key: omittable(decodeTableForeignKey),
});

const capabilityState: Decoder<TypeCapabilityStateDto> = record({
  state: literal("supported", "requires-strict", "unsupported", "version-mismatch"),
  reason: omittable(string),
});
const capability: Decoder<StructuredTypeCapabilityDto> = record({
  projection: capabilityState,
  mutation: capabilityState,
  max_depth: unsigned,
  max_items: unsigned,
});

export const decodeTableMetadata: Decoder<TableMetadataDto> = record({
  table: decodeTableRef,
  table_type: decodeSchemaObjectType,
  strict: boolean,
  type_capabilities: record({
    engine_version: string,
    custom_types_enabled: boolean,
    arrays: capability,
    structs: capability,
    unions: capability,
  }),
  columns: array(decodeTableColumn),
  row_identity: tagged<RowIdentityStrategy>({
    "row-id": record({ type: literal("row-id") }),
    "integer-primary-key": record({ type: literal("integer-primary-key"), column: string }),
    "without-row-id": record({ type: literal("without-row-id") }),
    unknown: record({ type: literal("unknown") }),
  }),
});

// --- Pages, counts and exports -------------------------------------------------------------------

export interface TablePageResult {
  table: TableRef;
  columns: TableColumnDto[];
  rows: TableRowDto[];
  page: number;
  page_size: number;
  row_start: number;
  row_end: number;
  total_rows: number;
  /** False when the page stopped counting at its bound: more rows than total_rows match. */
  total_rows_exact: boolean;
  has_next_page: boolean;
  elapsed_ms: number;
  refreshed_at_ms: number;
}
export interface TableCountResult {
  table: TableRef;
  total_rows: number;
  elapsed_ms: number;
  refreshed_at_ms: number;
}
export interface ExportResult {
  file_name: string;
  content_type: string;
  data: string;
  row_count: number;
  elapsed_ms: number;
  exported_at_ms: number;
}

export const decodeTablePageResult: Decoder<TablePageResult> = record({
  table: decodeTableRef,
  columns: array(decodeTableColumn),
  rows: array(decodeTableRow),
  page: unsigned,
  page_size: unsigned,
  row_start: unsigned,
  row_end: unsigned,
  total_rows: unsigned,
  total_rows_exact: boolean,
  has_next_page: boolean,
  elapsed_ms: unsigned,
  refreshed_at_ms: unsigned,
});
export const decodeTableCountResult: Decoder<TableCountResult> = record({
  table: decodeTableRef,
  total_rows: unsigned,
  elapsed_ms: unsigned,
  refreshed_at_ms: unsigned,
});
export const decodeExportResult: Decoder<ExportResult> = record({
  file_name: string,
  content_type: string,
  data: string,
  row_count: unsigned,
  elapsed_ms: unsigned,
  exported_at_ms: unsigned,
});

// --- BLOB preview and download ----------------------------------------------------------------

export interface BlobPreviewResult {
  table: TableRef;
  column: string;
  row_identity: RowIdentityValue;
  byte_length: number;
  preview_hex: string;
  truncated: boolean;
  mime_type: string | null;
  loaded_at_ms: number;
}
export interface BlobDownloadResult {
  table: TableRef;
  column: string;
  byte_length: number;
  saved_path: string;
  downloaded_at_ms: number;
}

export const decodeBlobPreviewResult: Decoder<BlobPreviewResult> = record({
  table: decodeTableRef,
  column: string,
  row_identity: decodeRowIdentity,
  byte_length: unsigned,
  preview_hex: string,
  truncated: boolean,
  mime_type: nullable(string),
  loaded_at_ms: unsigned,
});
export const decodeBlobDownloadResult: Decoder<BlobDownloadResult> = record({
  table: decodeTableRef,
  column: string,
  byte_length: unsigned,
  saved_path: string,
  downloaded_at_ms: unsigned,
});

// --- Referenced rows ----------------------------------------------------------------------------

export type ReferencedRowLookupStatus = "loaded" | "missing" | "null" | "non-unique";
export interface ReferencedRowLookupResult {
  table: TableRef;
  column: string;
  reference: TableForeignKeyDto;
  status: ReferencedRowLookupStatus;
  row_json?: Record<string, unknown>;
  elapsed_ms: number;
  loaded_at_ms: number;
}
export interface ReferencedRowCandidateDto {
  key: string;
  row_json: Record<string, unknown>;
}
export interface ReferencedRowSearchResult {
  table: TableRef;
  column: string;
  reference: TableForeignKeyDto;
  candidates: ReferencedRowCandidateDto[];
  elapsed_ms: number;
  searched_at_ms: number;
}

export const decodeReferencedRowLookupResult: Decoder<ReferencedRowLookupResult> = record({
  table: decodeTableRef,
  column: string,
  reference: decodeTableForeignKey,
  status: literal("loaded", "missing", "null", "non-unique"),
  row_json: omittable(jsonObject),
  elapsed_ms: unsigned,
  loaded_at_ms: unsigned,
});
export const decodeReferencedRowSearchResult: Decoder<ReferencedRowSearchResult> = record({
  table: decodeTableRef,
  column: string,
  reference: decodeTableForeignKey,
  candidates: array(record({ key: string, row_json: jsonObject })),
  elapsed_ms: unsigned,
  searched_at_ms: unsigned,
});

// --- Edits ----------------------------------------------------------------------------------------

export type CellUpdateValidationStatus = "valid" | "normalized" | "rejected" | "not-run" | "unsupported";

export interface UpdateCellResult {
  table: TableRef;
  column: string;
  row_identity: RowIdentityValue;
  updated_value: TableValueDto;
  refreshed_row: TableRowDto | null;
  elapsed_ms: number;
  updated_at_ms: number;
}
export interface ApplyCellUpdatesResult {
  table: TableRef;
  applied_count: number;
  refreshed_rows: TableRowDto[];
  elapsed_ms: number;
  updated_at_ms: number;
}
export interface CellUpdateValidationDto {
  client_change_id: string;
  status: CellUpdateValidationStatus;
  normalized_value?: TableValueDto;
  conversion_detected: boolean;
  unexpected_null: boolean;
  message?: string;
}
export interface CellUpdatesValidationResult {
  table: TableRef;
  updates: CellUpdateValidationDto[];
  validated_at_ms: number;
}
export interface BlobFileTokenSqlPreviewValue {
  display_name: string;
  format_id: BlobMediaFormatId;
  media_kind: BlobMediaKind;
  mime_type: string;
  byte_length: number;
}
export type CellUpdateSqlPreviewParamDto = TableValueDto | { type: "blob-file-token"; value: BlobFileTokenSqlPreviewValue };
export interface CellUpdateSqlPreviewStatement {
  client_change_id: string;
  sql: string;
  params: CellUpdateSqlPreviewParamDto[];
}
export interface CellUpdatesSqlPreview {
  statements: CellUpdateSqlPreviewStatement[];
}
export interface InsertRowResult {
  table: TableRef;
  inserted_row: TableRowDto | null;
  inserted_row_identity: RowIdentityValue | null;
  elapsed_ms: number;
  inserted_at_ms: number;
}
export interface DeleteTableRowsResult {
  table: TableRef;
  deleted_row_count: number;
  elapsed_ms: number;
  deleted_at_ms: number;
}
export interface RenameTableResult {
  old_table: TableRef;
  new_table: TableRef;
  schema: SchemaDto;
  elapsed_ms: number;
  renamed_at_ms: number;
  metadata_warning?: string;
}
export interface DropTableResult {
  table: TableRef;
  schema: SchemaDto;
  elapsed_ms: number;
  dropped_at_ms: number;
  metadata_warning?: string;
}

export const decodeUpdateCellResult: Decoder<UpdateCellResult> = record({
  table: decodeTableRef,
  column: string,
  row_identity: decodeRowIdentity,
  updated_value: decodeTableValue,
  refreshed_row: nullable(decodeTableRow),
  elapsed_ms: unsigned,
  updated_at_ms: unsigned,
});
export const decodeApplyCellUpdatesResult: Decoder<ApplyCellUpdatesResult> = record({
  table: decodeTableRef,
  applied_count: unsigned,
  refreshed_rows: array(decodeTableRow),
  elapsed_ms: unsigned,
  updated_at_ms: unsigned,
});
export const decodeCellUpdatesValidationResult: Decoder<CellUpdatesValidationResult> = record({
  table: decodeTableRef,
  updates: array(
    record({
      client_change_id: string,
      status: literal("valid", "normalized", "rejected", "not-run", "unsupported"),
      normalized_value: omittable(decodeTableValue),
      conversion_detected: boolean,
      unexpected_null: boolean,
      message: omittable(string),
    }),
  ),
  validated_at_ms: unsigned,
});
const previewParam: Decoder<CellUpdateSqlPreviewParamDto> = (v, p) =>
  typeof v === "object" && v !== null && (v as { type?: unknown }).type === "blob-file-token"
    ? record({
        type: literal("blob-file-token"),
        value: record({
          display_name: string,
          format_id: decodeBlobMediaFormatId,
          media_kind: decodeBlobMediaKind,
          mime_type: string,
          byte_length: unsigned,
        }),
      })(v, p)
    : decodeTableValue(v, p);
export const decodeCellUpdatesSqlPreview: Decoder<CellUpdatesSqlPreview> = record({
  statements: array(record({ client_change_id: string, sql: string, params: array(previewParam) })),
});
export const decodeInsertRowResult: Decoder<InsertRowResult> = record({
  table: decodeTableRef,
  inserted_row: nullable(decodeTableRow),
  inserted_row_identity: nullable(decodeRowIdentity),
  elapsed_ms: unsigned,
  inserted_at_ms: unsigned,
});
export const decodeDeleteTableRowsResult: Decoder<DeleteTableRowsResult> = record({
  table: decodeTableRef,
  deleted_row_count: unsigned,
  elapsed_ms: unsigned,
  deleted_at_ms: unsigned,
});
export const decodeRenameTableResult: Decoder<RenameTableResult> = record({
  old_table: decodeTableRef,
  new_table: decodeTableRef,
  schema: decodeSchema,
  elapsed_ms: unsigned,
  renamed_at_ms: unsigned,
  metadata_warning: omittable(string),
});
export const decodeDropTableResult: Decoder<DropTableResult> = record({
  table: decodeTableRef,
  schema: decodeSchema,
  elapsed_ms: unsigned,
  dropped_at_ms: unsigned,
  metadata_warning: omittable(string),
});
