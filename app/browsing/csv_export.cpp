// CSV text of pages and query results.
#include "app/browsing/csv_export.hpp"

#include <chrono>

#include "app/browsing/sql_text.hpp"

namespace veldorn::browsing {

using database::table::BlobValuePreviewDto;

namespace {

std::string csv_export_quoted(std::string_view prefix, std::string_view text) {
  std::string out = "\"";
  out += prefix;
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string csv_escape(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  return csv_export_quoted("", text);
}

std::string csv_text_field(std::string_view text) {
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  return formula ? csv_export_quoted("'", text) : csv_escape(text);
}

std::string csv_field(const TableValueDto& value) {
  if (const auto* text = std::get_if<TableValueDto::Text>(&value.value)) return csv_text_field(text->text);
  return csv_escape(csv_value(value));
}

std::string csv_value(const TableValueDto& value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TableValueDto::Null>) return "";
        else if constexpr (std::is_same_v<V, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return plain_real_text(v);
        else if constexpr (std::is_same_v<V, TableValueDto::Text>) return v.text;
        else if constexpr (std::is_same_v<V, TableValueDto::Blob>) return v.hex;
        else if constexpr (std::is_same_v<V, BlobValuePreviewDto>)
          return "BLOB (" + std::to_string(v.byte_length) + " bytes, 0x" + v.preview_hex + (v.truncated ? "\u2026" : "") + ")";
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else {
          try {
            return value.logical_json().dump();
          } catch (...) {
            return "[structured value]";
          }
        }
      },
      value.value);
}

namespace {

template <class Columns, class Rows, class NameOf, class ValuesOf>
std::string to_csv(const Columns& columns, const Rows& rows, NameOf name_of, ValuesOf values_of) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += csv_text_field(name_of(columns[i]));
  }
  for (const auto& row : rows) {
    out += '\n';
    const auto& values = values_of(row);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      out += csv_field(values[i]);
    }
  }
  return out;
}

}  // namespace

std::string table_page_to_csv(const TablePageResult& page) {
  return to_csv(page.columns, page.rows, [](const TableColumnDto& c) { return c.name; },
                [](const database::table::TableRowDto& r) -> const std::vector<TableValueDto>& { return r.values; });
}

std::string query_result_to_csv(const database::sql::SqlExecutionResult& result) {
  return to_csv(result.columns, result.rows, [](const database::sql::SqlColumnDto& c) { return c.name; },
                [](const database::sql::SqlRowDto& r) -> const std::vector<TableValueDto>& { return r.values; });
}

ExportResult query_export_result(const database::sql::SqlExecutionResult& result, uint64_t elapsed_ms) {
  ExportResult out;
  out.file_name = "query-results.csv";
  out.content_type = "text/csv";
  out.data = query_result_to_csv(result);
  out.row_count = result.rows.size();
  out.elapsed_ms = elapsed_ms;
  out.exported_at_ms = now_millis();
  return out;
}

std::string csv_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    out += keep ? c : '_';
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  if (out.empty()) out = "table";
  return out + ".csv";
}

BackendTask<ExportResult> export_table_page(const LocalFileAdapter& adapter, ExportTableRequest request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string name = request.page.table.name;
  auto page = co_await load_table_page(adapter, std::move(request.page));
  if (!page) co_return std::unexpected(std::move(page).error());
  ExportResult out;
  out.file_name = csv_file_name(name);
  out.content_type = "text/csv";
  out.data = table_page_to_csv(*page);
  out.row_count = page->rows.size();
  out.elapsed_ms = millis_since(started);
  out.exported_at_ms = now_millis();
  co_return out;
}

}  // namespace veldorn::browsing
