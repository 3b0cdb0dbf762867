// Decoding the named arguments of the table commands: browsing, editing and BLOB preview and
// download. list_schema takes "sessionId"; get_table_metadata takes "sessionId" then "table"; every
// other table command takes one "request" whose object carries its own "sessionId". The first
// argument that fails ends the decoding with the shell's rejection text; no command code runs.
// Plain functions; safe from any thread.
#pragma once

#include "app/database/sql/request.hpp"
#include "app/database/table/blob.hpp"
#include "app/database/table/edit.hpp"
#include "app/database/table/referenced.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::database {

struct SessionArgs {
  std::string session_id;
};

struct TableMetadataArgs {
  std::string session_id;
  table::TableRef table;
};

// The decoded inputs of one table command, by the command's request type.
using TableCommandInput =
    std::variant<SessionArgs, TableMetadataArgs, table::TablePageRequest, table::TableCountRequest,
                 table::ExportTableRequest, table::ReferencedRowLookupRequest, table::ReferencedRowSearchRequest,
                 sql::SqlExecutionRequest, sql::ExportQueryResultRequest, table::UpdateCellRequest,
                 table::ApplyCellUpdatesRequest, table::InsertRowRequest, table::DeleteTableRowsRequest,
                 table::RenameTableRequest, table::DropTableRequest, table::BlobPreviewRequest,
                 table::BlobDownloadRequest>;

// Whether `command` is one of the table commands.
bool is_table_command(std::string_view command);

// Decodes the arguments of table command `command`; the command must be one of the table commands.
std::expected<TableCommandInput, wire::Rejection> decode_table_command(std::string_view command, const wire::Json& args);

// The session decoded arguments name: the one the command acts on.
const std::string& session_id_of(const TableCommandInput& input);

}  // namespace veldorn::database
