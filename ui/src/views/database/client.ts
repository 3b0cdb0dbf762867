// The database window's one way to the back end: a method per command, each failing at once with
// `shell-unavailable` when the page runs outside the desktop shell.
import { invokeCommand, type SettingsTarget, type WindowResult } from "../../lib/backend";
import type {
  ApplyCellUpdatesRequest,
  DeleteTableRowsRequest,
  DropTableRequest,
  InsertRowRequest,
  RenameTableRequest,
  SchemaDto,
  SqlExecutionRequest,
  TableMetadataDto,
  TablePageRequest,
  TablePageResult,
  TableRef,
  TableValueDto,
  UpdateCellRequest,
  RenameTableResult,
  DropTableResult,
  DeleteTableRowsResult,
} from "../../lib/wire";
import type { DatabaseWindowBootstrap, SavedSqlQueryDto } from "./workspace-model";

type Request = Record<string, unknown> | object;

const withRequest =
  <T>(command: string) =>
  (request: Request) =>
    invokeCommand<T>(command, { request });
const withSession =
  <T>(command: string) =>
  (sessionId: string) =>
    invokeCommand<T>(command, { sessionId });

export function createDatabaseClient() {
  return {
    hydrateDatabaseWindow: withSession<DatabaseWindowBootstrap>("hydrate_database_window"),
    recoverDatabaseWindowSession: (connectionId: string) =>
      invokeCommand<DatabaseWindowBootstrap>("recover_database_window_session", { connectionId }),
    listSchema: withSession<SchemaDto>("list_schema"),
    getTableMetadata: (sessionId: string, table: TableRef) => invokeCommand<TableMetadataDto>("get_table_metadata", { sessionId, table }),
    getTablePage: (request: TablePageRequest) => invokeCommand<TablePageResult>("get_table_page", { request }),
    countTableRows: withRequest<unknown>("count_table_rows"),
    exportTablePage: withRequest<unknown>("export_table_page"),
    previewBlob: withRequest<unknown>("preview_blob"),
    downloadBlob: withRequest<unknown>("download_blob"),
    lookupReferencedRow: withRequest<unknown>("lookup_referenced_row"),
    searchReferencedRows: withRequest<unknown>("search_referenced_rows"),
    executeSql: (request: SqlExecutionRequest) => invokeCommand<unknown>("execute_sql", { request }),
    exportQueryResult: withRequest<unknown>("export_query_result"),
    // A cell update always carries the value the user saw, so the back end changes the cell only
    // while it still holds that value; one without it is refused here, never sent as a blind write.
    updateCell: (request: UpdateCellRequest & { expectedOldValue: TableValueDto }) =>
      request.expectedOldValue == null
        ? Promise.reject<unknown>({
            code: "invalid-input",
            message: "A cell update must name the value it replaces.",
            field: "expectedOldValue",
          })
        : invokeCommand<unknown>("update_cell", { request }),
    validateCellUpdates: (request: ApplyCellUpdatesRequest) => invokeCommand<unknown>("validate_cell_updates", { request }),
    previewCellUpdatesSql: (request: ApplyCellUpdatesRequest) => invokeCommand<unknown>("preview_cell_updates_sql", { request }),
    applyCellUpdates: (request: ApplyCellUpdatesRequest) => invokeCommand<unknown>("apply_cell_updates", { request }),
    insertRow: (request: InsertRowRequest) => invokeCommand<unknown>("insert_row", { request }),
    deleteTableRows: (request: DeleteTableRowsRequest) => invokeCommand<DeleteTableRowsResult>("delete_table_rows", { request }),
    renameTable: (request: RenameTableRequest) => invokeCommand<RenameTableResult>("rename_table", { request }),
    dropTable: (request: DropTableRequest) => invokeCommand<DropTableResult>("drop_table", { request }),
    listSavedSqlQueries: (connectionId: string) => invokeCommand<SavedSqlQueryDto[]>("list_saved_sql_queries", { connectionId }),
    createSavedSqlQuery: withRequest<SavedSqlQueryDto>("create_saved_sql_query"),
    updateSavedSqlQuery: withRequest<SavedSqlQueryDto>("update_saved_sql_query"),
    deleteSavedSqlQuery: withRequest<unknown>("delete_saved_sql_query"),
    getDatabaseSessionStatus: withSession<unknown>("get_database_session_status"),
    closeDatabaseSession: withSession<unknown>("close_database_session"),
    openConnectionManagerWindow: () => invokeCommand<WindowResult>("open_connection_manager_window"),
    openSettingsWindow: (target?: SettingsTarget) =>
      invokeCommand<WindowResult>("open_settings_window", target === undefined ? {} : { target }),
    listBlobMediaPreferences: withRequest<unknown>("list_blob_media_preferences"),
    setBlobMediaPreference: withRequest<{ mode: string }>("set_blob_media_preference"),
    probeBlobMedia: withRequest<unknown>("probe_blob_media"),
    readInlineBlobMedia: withRequest<unknown>("read_inline_blob_media"),
    materializeBlobMedia: withRequest<unknown>("materialize_blob_media"),
    releaseBlobMediaResource: withRequest<unknown>("release_blob_media_resource"),
    selectBlobMediaReplacement: withRequest<unknown>("select_blob_media_replacement"),
    cancelBlobMediaReplacement: withRequest<unknown>("cancel_blob_media_replacement"),
    getBlobMediaStreamUrl: (sessionId: string, revisionToken: string) =>
      invokeCommand<string>("get_blob_media_stream_url", { sessionId, revisionToken }),
    getDatabaseHealthSnapshot: withSession<unknown>("get_database_health_snapshot"),
    recordDatabaseHealthSample: withSession<unknown>("record_database_health_sample"),
    runDatabaseIntegrityCheck: withRequest<unknown>("run_database_integrity_check"),
    getDatabaseHealthHistory: withRequest<unknown>("get_database_health_history"),
    cancelDatabaseHealthJob: withSession<unknown>("cancel_database_health_job"),
    preflightDatabaseCheckpoint: withSession<unknown>("preflight_database_checkpoint"),
    runDatabaseCheckpoint: withRequest<unknown>("run_database_checkpoint"),
    exportDatabaseDiagnostics: withRequest<unknown>("export_database_diagnostics"),
  };
}

export type DatabaseClient = ReturnType<typeof createDatabaseClient>;
