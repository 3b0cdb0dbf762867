// Table references, cell values, row identities and the values a request sends for a cell, in the
// JSON forms the back end reads and writes.
import {
  type Decoder,
  array,
  boolean,
  integer,
  lazy,
  literal,
  nullable,
  number,
  omittable,
  record,
  string,
  tagged,
  unsigned,
} from "./decode";

export interface TableRef {
  schema?: string;
  name: string;
}

export type DeclaredTypeKind = "builtin" | "domain" | "custom-scalar" | "array" | "struct" | "union" | "unknown";

export interface BlobValuePreviewDto {
  byte_length: number;
  preview_hex: string;
  truncated: boolean;
}

export interface TypedArrayValueDto {
  dimensions: number;
  items: TableValueDto[];
  total_items: number;
  truncated: boolean;
  byte_length: number;
  revision: string;
}

export interface TypedNamedValueDto {
  name: string;
  value: TableValueDto;
}

export interface TypedStructValueDto {
  fields: TypedNamedValueDto[];
  truncated: boolean;
  byte_length: number;
  revision: string;
}

export interface TypedUnionValueDto {
  variant: string;
  value: TableValueDto;
  truncated: boolean;
  byte_length: number;
  revision: string;
}

export interface StructuredValueErrorDto {
  kind: DeclaredTypeKind;
  code: string;
  message: string;
  byte_length: number;
  revision: string;
  read_only: boolean;
}

/** One cell value. A real that is not finite arrives as null. Integers beyond 2^53 lose precision. */
export type TableValueDto =
  | { type: "null" }
  | { type: "integer"; value: number }
  | { type: "real"; value: number | null }
  | { type: "text"; value: string }
  | { type: "blob"; value: string }
  | { type: "blob-preview"; value: BlobValuePreviewDto }
  | { type: "boolean"; value: boolean }
  | { type: "array"; value: TypedArrayValueDto }
  | { type: "struct"; value: TypedStructValueDto }
  | { type: "union"; value: TypedUnionValueDto }
  | { type: "structured-error"; value: StructuredValueErrorDto };

export interface TableRowDto {
  row_id?: string;
  values: TableValueDto[];
}

export type RowIdentityValue =
  | { type: "integer-primary-key"; column: string; value: number }
  | { type: "row-id"; value: number };

/** A cell value of one of the four scalar kinds. */
export type ScalarValueDto = Extract<TableValueDto, { type: "integer" | "real" | "text" | "boolean" }>;

/** The typed new value of a cell with a structured or custom declared type (sent only). */
export type TypedMutationValueDto =
  | { type: "null"; value?: null }
  | { type: "scalar"; value: ScalarValueDto }
  | { type: "json"; value: string }
  | { type: "array"; value: { items: TypedMutationValueDto[] } }
  | { type: "struct"; value: { fields: { name: string; value: TypedMutationValueDto }[] } }
  | { type: "union"; value: { variant: string; value: TypedMutationValueDto } };

export type InsertValueInput =
  | { type: "default" }
  | { type: "null" }
  | { type: "value"; value: TableValueDto }
  | { type: "typed"; value: TypedMutationValueDto };

export interface InsertColumnValue {
  column: string;
  value: InsertValueInput;
}

export type BlobMediaKind = "image" | "animated-image" | "video";
export type BlobMediaFormatId = "png" | "jpeg" | "gif" | "webp" | "mp4" | "webm" | "mov";

/** A replacement file chosen earlier, sent back unchanged as the content of a "file-token" value. */
export interface BlobMediaFileTokenSourceDto {
  token: string;
  display_name: string;
  format_id: BlobMediaFormatId;
  media_kind: BlobMediaKind;
  mime_type: string;
  byte_length: number;
  expires_at_ms: number;
}

export type StagedCellValueSource =
  | { type: "literal-value"; value: TableValueDto }
  | { type: "typed-value"; value: TypedMutationValueDto }
  | { type: "file-token"; value: BlobMediaFileTokenSourceDto };

// --- Decoders of what the back end writes -----------------------------------------------------

export const decodeTableRef: Decoder<TableRef> = record({ schema: omittable(string), name: string });

export const decodeDeclaredTypeKind: Decoder<DeclaredTypeKind> = literal(
  "builtin",
  "domain",
  "custom-scalar",
  "array",
  "struct",
  "union",
  "unknown",
);

const value = lazy(() => decodeTableValue);

const decodeBlobPreview: Decoder<BlobValuePreviewDto> = record({
  byte_length: unsigned,
  preview_hex: string,
  truncated: boolean,
});

const decodeTypedArray: Decoder<TypedArrayValueDto> = record({
  dimensions: unsigned,
  items: array(value),
  total_items: unsigned,
  truncated: boolean,
  byte_length: unsigned,
  revision: string,
});

const decodeTypedStruct: Decoder<TypedStructValueDto> = record({
  fields: array(record({ name: string, value })),
  truncated: boolean,
  byte_length: unsigned,
  revision: string,
});

const decodeTypedUnion: Decoder<TypedUnionValueDto> = record({
  variant: string,
  value,
  truncated: boolean,
  byte_length: unsigned,
  revision: string,
});

const decodeStructuredError: Decoder<StructuredValueErrorDto> = record({
  kind: decodeDeclaredTypeKind,
  code: string,
  message: string,
  byte_length: unsigned,
  revision: string,
  read_only: boolean,
});

export const decodeTableValue: Decoder<TableValueDto> = tagged<TableValueDto>({
  null: record({ type: literal("null") }),
  integer: record({ type: literal("integer"), value: integer() }),
  real: record({ type: literal("real"), value: nullable(number) }),
  text: record({ type: literal("text"), value: string }),
  blob: record({ type: literal("blob"), value: string }),
  "blob-preview": record({ type: literal("blob-preview"), value: decodeBlobPreview }),
  boolean: record({ type: literal("boolean"), value: boolean }),
  array: record({ type: literal("array"), value: decodeTypedArray }),
  struct: record({ type: literal("struct"), value: decodeTypedStruct }),
  union: record({ type: literal("union"), value: decodeTypedUnion }),
  "structured-error": record({ type: literal("structured-error"), value: decodeStructuredError }),
});

export const decodeTableRow: Decoder<TableRowDto> = record({ row_id: omittable(string), values: array(decodeTableValue) });

export const decodeRowIdentity: Decoder<RowIdentityValue> = tagged<RowIdentityValue>({
  "integer-primary-key": record({ type: literal("integer-primary-key"), column: string, value: integer() }),
  "row-id": record({ type: literal("row-id"), value: integer() }),
});

export const decodeBlobMediaKind: Decoder<BlobMediaKind> = literal("image", "animated-image", "video");
export const decodeBlobMediaFormatId: Decoder<BlobMediaFormatId> = literal(
  "png",
  "jpeg",
  "gif",
  "webp",
  "mp4",
  "webm",
  "mov",
);
