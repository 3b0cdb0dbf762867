// Reading the SQL console's requests.
#include "app/database/sql/request.hpp"

namespace veldorn::database::sql {

using wire::Field;
using wire::Presence;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

const Field<SqlSelectionRange> kRangeFields[] = {
    {"start", Presence::Required,
     [](const Json& v, SqlSelectionRange& o) { return assign(o.start, wire::read_integer<uint32_t>(v)); }},
    {"end", Presence::Required,
     [](const Json& v, SqlSelectionRange& o) { return assign(o.end, wire::read_integer<uint32_t>(v)); }},
};
const Record<SqlSelectionRange> kRange{"SqlSelectionRange", UnknownKeys::Refuse, kRangeFields};
Read<SqlSelectionRange> read_range(const Json& v) { return wire::read_record(v, kRange); }

template <typename T>
SqlExecutionRequest& query_of(T& o) {
  if constexpr (std::is_same_v<T, SqlExecutionRequest>) return o;
  else return o.query;
}

template <typename T>
constexpr std::array<Field<T>, 6> query_fields() {
  return {{
      {"sessionId", Presence::Required,
       [](const Json& v, T& o) { return assign(query_of(o).session_id, wire::read_string(v)); }},
      {"sql", Presence::Required, [](const Json& v, T& o) { return assign(query_of(o).sql, wire::read_string(v)); }},
      {"selectedText", Presence::Optional,
       [](const Json& v, T& o) { return assign(query_of(o).selected_text, wire::read_nullable(v, wire::read_string)); }},
      {"selectedRange", Presence::Optional,
       [](const Json& v, T& o) { return assign(query_of(o).selected_range, wire::read_nullable(v, read_range)); }},
      {"executionMode", Presence::Optional,
       [](const Json& v, T& o) {
         return assign(query_of(o).execution_mode, wire::read_enum<SqlExecutionMode>(v, kSqlExecutionModeNames));
       }},
      {"maxRows", Presence::Optional,
       [](const Json& v, T& o) {
         return assign(query_of(o).max_rows, wire::read_nullable(v, wire::read_integer<uint32_t>));
       }},
  }};
}

const auto kQueryFields = query_fields<SqlExecutionRequest>();
const Record<SqlExecutionRequest> kQuery{"SqlExecutionRequest", UnknownKeys::Refuse, kQueryFields};

const std::array<Field<ExportQueryResultRequest>, 7> kRequestExportFields = [] {
  std::array<Field<ExportQueryResultRequest>, 7> out{};
  auto query = query_fields<ExportQueryResultRequest>();
  for (size_t i = 0; i < query.size(); ++i) out[i] = query[i];
  out[6] = {"format", Presence::Optional,
            [](const Json& v, ExportQueryResultRequest& o) { return assign(o.format, table::read_export_format(v)); }};
  return out;
}();
const Record<ExportQueryResultRequest> kRequestExport{"ExportQueryResultRequest", UnknownKeys::Refuse, kRequestExportFields, false};

}  // namespace

Read<SqlExecutionRequest> read_sql_execution_request(const Json& v) { return wire::read_record(v, kQuery); }
Read<ExportQueryResultRequest> read_export_query_result_request(const Json& v) { return wire::read_record(v, kRequestExport); }

}  // namespace veldorn::database::sql
