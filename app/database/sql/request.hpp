// Requests of the SQL console: running SQL typed by the user (execute_sql) and exporting the
// result of a query (export_query_result).
//
// Both refuse keys they do not list (also inside "selectedRange"). The execution request is read
// from an object or from an array of its six values in key order; the export request, which holds
// the six keys beside its own "format", from an object only.
// Plain values; safe to move between threads.
#pragma once

#include "app/database/table/page.hpp"

namespace veldorn::database::sql {

using table::ExportFormat;
using wire::Json;
using wire::Read;

enum class SqlExecutionMode { SingleStatement, Script };
inline constexpr std::array<std::string_view, 2> kSqlExecutionModeNames{"single-statement", "script"};

struct SqlSelectionRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct SqlExecutionRequest {
  std::string session_id;
  std::string sql;
  std::optional<std::string> selected_text;
  std::optional<SqlSelectionRange> selected_range;  // carried, not used by the back end
  SqlExecutionMode execution_mode = SqlExecutionMode::SingleStatement;
  std::optional<uint32_t> max_rows;
};

struct ExportQueryResultRequest {
  SqlExecutionRequest query;
  ExportFormat format = ExportFormat::Csv;
};

Read<SqlExecutionRequest> read_sql_execution_request(const Json& value);
Read<ExportQueryResultRequest> read_export_query_result_request(const Json& value);

}  // namespace veldorn::database::sql
