// The JSON form of the SQL console's answer.
#include "app/browsing/sql_result.hpp"

namespace veldorn::database::sql {

wire::OrderedJson to_json(const SqlExecutionResult& r) {
  wire::OrderedJson j;
  j["resultKind"] = kSqlExecutionResultKindNames[static_cast<size_t>(r.result_kind)];
  j["columns"] = wire::OrderedJson::array();
  for (const SqlColumnDto& c : r.columns) {
    wire::OrderedJson col;
    col["name"] = c.name;
    col["dataType"] = c.data_type ? wire::OrderedJson(*c.data_type) : wire::OrderedJson(nullptr);
    j["columns"].push_back(std::move(col));
  }
  j["rows"] = wire::OrderedJson::array();
  for (const SqlRowDto& row : r.rows) {
    wire::OrderedJson out;
    out["row_number"] = row.row_number;
    out["values"] = wire::OrderedJson::array();
    for (const table::TableValueDto& v : row.values) out["values"].push_back(table::to_json(v));
    j["rows"].push_back(std::move(out));
  }
  j["affectedRowCount"] = r.affected_row_count ? wire::OrderedJson(*r.affected_row_count) : wire::OrderedJson(nullptr);
  j["rowCount"] = r.row_count;
  j["elapsedMs"] = r.elapsed_ms;
  j["executedAtMs"] = r.executed_at_ms;
  j["truncated"] = r.truncated;
  j["warnings"] = wire::OrderedJson::array();
  for (const SqlExecutionWarning& w : r.warnings) {
    wire::OrderedJson out;
    out["code"] = w.code;
    out["message"] = w.message;
    j["warnings"].push_back(std::move(out));
  }
  return j;
}

}  // namespace veldorn::database::sql
