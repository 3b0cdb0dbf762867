// The SQL console's answer: a bounded row set or a change count, with the result columns, the
// retained rows, whether rows were dropped by the row limit, and warnings.
//
// JSON form (written only), keys in this order: "resultKind", "columns", "rows",
// "affectedRowCount" (null for a row set), "rowCount", "elapsedMs", "executedAtMs", "truncated",
// "warnings". Keys are camelCase except a row's "row_number".
// Plain values; safe to move between threads.
#pragma once

#include "app/database/table/value.hpp"

namespace veldorn::database::sql {

enum class SqlExecutionResultKind { RowSet, Change };
inline constexpr std::array<std::string_view, 2> kSqlExecutionResultKindNames{"row-set", "change"};

struct SqlColumnDto {
  std::string name;
  std::optional<std::string> data_type;
};

struct SqlRowDto {
  uint64_t row_number = 0;
  std::vector<table::TableValueDto> values;
};

struct SqlExecutionWarning {
  std::string code;
  std::string message;
};

struct SqlExecutionResult {
  SqlExecutionResultKind result_kind = SqlExecutionResultKind::Change;
  std::vector<SqlColumnDto> columns;
  std::vector<SqlRowDto> rows;
  std::optional<uint64_t> affected_row_count;
  uint64_t row_count = 0;
  uint64_t elapsed_ms = 0;
  uint64_t executed_at_ms = 0;
  bool truncated = false;
  std::vector<SqlExecutionWarning> warnings;
};

wire::OrderedJson to_json(const SqlExecutionResult& result);

}  // namespace veldorn::database::sql
