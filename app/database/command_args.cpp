// The table commands, their argument keys and the reader of each.
#include "app/database/command_args.hpp"

namespace veldorn::database {

namespace {

using wire::Json;
using wire::Rejection;
using Decoded = std::expected<TableCommandInput, Rejection>;
using Decoder = Decoded (*)(const wire::CommandArgs&);

template <typename T, wire::Read<T> (*Reader)(const Json&)>
Decoded request(const wire::CommandArgs& args) {
  auto r = args.required("request", Reader);
  if (!r) return std::unexpected(std::move(r.error()));
  return TableCommandInput{std::move(*r)};
}

Decoded session_only(const wire::CommandArgs& args) {
  auto id = args.required("sessionId", wire::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  return TableCommandInput{SessionArgs{std::move(*id)}};
}

Decoded table_metadata(const wire::CommandArgs& args) {
  auto id = args.required("sessionId", wire::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  auto ref = args.required("table", table::read_table_ref);
  if (!ref) return std::unexpected(std::move(ref.error()));
  return TableCommandInput{TableMetadataArgs{std::move(*id), std::move(*ref)}};
}

struct TableCommand {
  std::string_view name;
  Decoder decode;
};

const TableCommand kTableCommands[] = {
    {"list_schema", session_only},
    {"get_table_metadata", table_metadata},
    {"get_table_page", request<table::TablePageRequest, table::read_table_page_request>},
    {"count_table_rows", request<table::TableCountRequest, table::read_table_count_request>},
    {"export_table_page", request<table::ExportTableRequest, table::read_export_table_request>},
    {"lookup_referenced_row", request<table::ReferencedRowLookupRequest, table::read_referenced_row_lookup_request>},
    {"search_referenced_rows", request<table::ReferencedRowSearchRequest, table::read_referenced_row_search_request>},
    {"execute_sql", request<sql::SqlExecutionRequest, sql::read_sql_execution_request>},
    {"export_query_result", request<sql::ExportQueryResultRequest, sql::read_export_query_result_request>},
    {"update_cell", request<table::UpdateCellRequest, table::read_update_cell_request>},
    {"apply_cell_updates", request<table::ApplyCellUpdatesRequest, table::read_apply_cell_updates_request>},
    {"preview_cell_updates_sql", request<table::ApplyCellUpdatesRequest, table::read_apply_cell_updates_request>},
    {"validate_cell_updates", request<table::ApplyCellUpdatesRequest, table::read_apply_cell_updates_request>},
    {"insert_row", request<table::InsertRowRequest, table::read_insert_row_request>},
    {"delete_table_rows", request<table::DeleteTableRowsRequest, table::read_delete_table_rows_request>},
    {"rename_table", request<table::RenameTableRequest, table::read_rename_table_request>},
    {"drop_table", request<table::DropTableRequest, table::read_drop_table_request>},
    {"preview_blob", request<table::BlobPreviewRequest, table::read_blob_preview_request>},
    {"download_blob", request<table::BlobDownloadRequest, table::read_blob_download_request>},
};

const TableCommand* find_command(std::string_view name) {
  for (const TableCommand& c : kTableCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool is_table_command(std::string_view command) { return find_command(command) != nullptr; }

std::expected<TableCommandInput, Rejection> decode_table_command(std::string_view command, const Json& args) {
  const TableCommand* c = find_command(command);
  if (c == nullptr) return std::unexpected(Json(std::string("Command ") + std::string(command) + " not found"));
  auto opened = wire::CommandArgs::open(command, args);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return c->decode(*opened);
}

const std::string& session_id_of(const TableCommandInput& input) {
  return std::visit(
      [](const auto& in) -> const std::string& {
        if constexpr (requires { in.session_id; }) return in.session_id;
        else if constexpr (requires { in.page.session_id; }) return in.page.session_id;
        else return in.query.session_id;
      },
      input);
}

}  // namespace veldorn::database
