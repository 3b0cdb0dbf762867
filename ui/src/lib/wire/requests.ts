// The requests of table work as the front end sends them: camelCase keys, an optional field left
// out or sent as null. The back end refuses keys it does not know in every request but the page
// request, so nothing beyond these fields may be sent.
import type {
  InsertColumnValue,
  RowIdentityValue,
  StagedCellValueSource,
  TableRef,
  TableValueDto,
} from "./values";

export type TableFilterOperator =
  | "eq"
  | "not-eq"
  | "gt"
  | "gte"
  | "lt"
  | "lte"
  | "contains"
  | "starts-with"
  | "ends-with"
  | "is-null"
  | "is-not-null";
export type SortDirection = "asc" | "desc";
export type ExportFormat = "csv";

export interface TableFilter {
  column: string;
  operator: TableFilterOperator;
  value?: TableValueDto | null;
}
export interface TableSort {
  column: string;
  direction: SortDirection;
}
export interface TablePageRequest {
  sessionId: string;
  table: TableRef;
  filter?: TableFilter | null;
  sort?: TableSort[];
  page: number;
  pageSize: number;
  visibleColumns?: string[] | null;
}
export interface TableCountRequest {
  sessionId: string;
  table: TableRef;
  filter?: TableFilter | null;
}
export interface ExportTableRequest extends TablePageRequest {
  format?: ExportFormat;
}
export interface ReferencedRowLookupRequest {
  sessionId: string;
  table: TableRef;
  column: string;
  value: TableValueDto;
}
export interface ReferencedRowSearchRequest {
  sessionId: string;
  table: TableRef;
  column: string;
  searchText?: string | null;
  currentValue?: TableValueDto | null;
  limit?: number | null;
}
export interface SqlExecutionRequest {
  sessionId: string;
  sql: string;
  selectedText?: string | null;
  selectedRange?: { start: number; end: number } | null;
  executionMode?: "single-statement" | "script";
  maxRows?: number | null;
}
export interface ExportQueryResultRequest extends SqlExecutionRequest {
  format?: ExportFormat;
}
export interface UpdateCellRequest {
  sessionId: string;
  table: TableRef;
  column: string;
  rowIdentity: RowIdentityValue;
  newValue: TableValueDto;
  expectedOldValue?: TableValueDto | null;
}
export interface StagedCellUpdate {
  clientChangeId: string;
  column: string;
  rowIdentity: RowIdentityValue;
  newValue: StagedCellValueSource;
  expectedOldValue?: TableValueDto | null;
}
export interface ApplyCellUpdatesRequest {
  sessionId: string;
  table: TableRef;
  updates: StagedCellUpdate[];
}
export interface InsertRowRequest {
  sessionId: string;
  table: TableRef;
  values: InsertColumnValue[];
  returnInsertedRow: boolean;
}
export interface DeleteTableRowsRequest {
  sessionId: string;
  table: TableRef;
  rowIdentities?: RowIdentityValue[] | null;
}
export interface RenameTableRequest {
  sessionId: string;
  table: TableRef;
  newName: string;
}
export interface DropTableRequest {
  sessionId: string;
  table: TableRef;
}
export interface BlobPreviewRequest {
  sessionId: string;
  table: TableRef;
  column: string;
  rowIdentity: RowIdentityValue;
  maxBytes?: number | null;
}
export interface BlobDownloadRequest {
  sessionId: string;
  table: TableRef;
  column: string;
  rowIdentity: RowIdentityValue;
  destinationPath?: string | null;
}

/** The named arguments of each table command. */
export interface TableCommandArgs {
  list_schema: { sessionId: string };
  get_table_metadata: { sessionId: string; table: TableRef };
  get_table_page: { request: TablePageRequest };
  count_table_rows: { request: TableCountRequest };
  export_table_page: { request: ExportTableRequest };
  lookup_referenced_row: { request: ReferencedRowLookupRequest };
  search_referenced_rows: { request: ReferencedRowSearchRequest };
  execute_sql: { request: SqlExecutionRequest };
  export_query_result: { request: ExportQueryResultRequest };
  update_cell: { request: UpdateCellRequest };
  apply_cell_updates: { request: ApplyCellUpdatesRequest };
  preview_cell_updates_sql: { request: ApplyCellUpdatesRequest };
  validate_cell_updates: { request: ApplyCellUpdatesRequest };
  insert_row: { request: InsertRowRequest };
  delete_table_rows: { request: DeleteTableRowsRequest };
  rename_table: { request: RenameTableRequest };
  drop_table: { request: DropTableRequest };
  preview_blob: { request: BlobPreviewRequest };
  download_blob: { request: BlobDownloadRequest };
}
