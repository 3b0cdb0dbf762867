// Referenced-row lookup and search.
#include "app/browsing/referenced_rows.hpp"

#include <chrono>
#include <map>

#include "app/browsing/csv_export.hpp"
#include "app/browsing/revision.hpp"
#include "app/browsing/sql_text.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/browsing/table_page.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::browsing {

using database::table::BlobValuePreviewDto;
using database::table::ReferencedRowLookupStatus;
using database::table::TableForeignKeyDto;

namespace {

constexpr uint32_t kDefaultSearchLimit = 25;
constexpr uint32_t kMaxSearchLimit = 100;
constexpr size_t kSearchColumns = 4;

template <class Request>
std::optional<BackendError> validate_referenced(const Request& r) {
  if (sessions::trim_unicode(r.session_id).empty())
    return services::invalid_input("Database session id is required.", "session_id");
  if (auto refused = validate_table_ref(r.table)) return refused;
  if (sessions::trim_unicode(r.column).empty())
    return services::invalid_input("Foreign-key source column is required.", "column");
  return std::nullopt;
}

// The value bound to follow a key: a BLOB preview or a structured value cannot be.
BackendResult<vantu::Value> key_parameter(const TableValueDto& value) {
  using database::table::TableValueDto;
  if (const auto* b = std::get_if<TableValueDto::Blob>(&value.value)) {
    auto bytes = hex_decode(b->hex);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return vantu::Value(vantu::Blob(std::move(*bytes)));
  }
  if (std::holds_alternative<BlobValuePreviewDto>(value.value))
    return std::unexpected(
        services::invalid_input("A bounded BLOB preview cannot be written back as the full value.", "value"));
  auto plain = value_to_sql(value);
  if (!plain) return std::unexpected(services::invalid_input("Structured values must use the data-only typed mutation input.", "value"));
  return plain;
}

struct Followed {
  TableForeignKeyDto reference;
  std::vector<TableColumnDto> target_columns;
  std::string key_column;  // the referenced column as the statements name it
};

// Loads the source metadata, its foreign key on `column` and, when asked, the referenced table's
// metadata into `out`; answers the first failure.
asio::awaitable<std::optional<BackendError>> follow(const LocalFileAdapter& adapter, const TableRef& table,
                                                   const std::string& column, bool load_target, Followed& out) {
  // Both tables' metadata as the session keeps it, on one pooled connection.
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::move(lease).error();
  auto source = co_await load_table_metadata_kept(adapter, *lease, table);
  if (!source) co_return std::move(source).error();
  auto fk = foreign_key_for_column(**source, column);
  if (!fk) co_return std::move(fk).error();
  out.reference = **fk;
  out.key_column = out.reference.column;
  if (!load_target) co_return std::nullopt;
  TableRef parent;
  parent.schema = table.schema;
  parent.name = out.reference.table;
  auto kept_target = co_await load_table_metadata_kept(adapter, *lease, std::move(parent));
  if (!kept_target) co_return std::move(kept_target).error();
  const TableMetadataDto* target = kept_target->get();
  bool present = false;
  for (const TableColumnDto& c : target->columns) present = present || c.name == out.reference.column;
  // A key declared without a column list refers to the parent's primary key: with a single key
  // column that column is followed (a parent keyed by a text column is not addressed by rowid).
  if (!present && out.reference.column == "rowid") {
    const TableColumnDto* key = nullptr;
    size_t keys = 0;
    for (const TableColumnDto& c : target->columns)
      if (c.primary_key_position != 0) {
        ++keys;
        key = &c;
      }
    if (keys == 1) {
      out.key_column = key->name;
      present = true;
    }
  }
  if (!present) co_return services::invalid_input("Referenced column does not exist: " + out.reference.column, "column");
  out.target_columns = target->columns;
  co_return std::nullopt;
}

}  // namespace

wire::Json table_values_to_json(const std::vector<const TableColumnDto*>& columns, const std::vector<TableValueDto>& values) {
  std::map<std::string, wire::Json> ordered;
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) ordered[columns[i]->name] = values[i].logical_json();
  wire::Json out = wire::Json::object();
  for (auto& [k, v] : ordered) out[k] = std::move(v);
  return out;
}

std::string table_value_to_key(const TableValueDto& value) {
  if (const auto* b = std::get_if<TableValueDto::Blob>(&value.value)) return "0x" + b->hex;
  if (const auto* p = std::get_if<BlobValuePreviewDto>(&value.value)) return "0x" + p->preview_hex;
  return csv_value(value);
}

BackendTask<ReferencedRowLookupResult> lookup_referenced_row(const LocalFileAdapter& adapter,
                                                            ReferencedRowLookupRequest request) {
  if (auto refused = validate_referenced(request)) co_return std::unexpected(std::move(*refused));
  const auto started = std::chrono::steady_clock::now();
  const bool is_null = std::holds_alternative<TableValueDto::Null>(request.value.value);
  Followed followed_value;
  Followed* followed = &followed_value;
  std::optional<BackendError> failed = co_await follow(adapter, request.table, request.column, !is_null, followed_value);
  if (failed) co_return std::unexpected(std::move(*failed));
  ReferencedRowLookupResult result;
  result.table = request.table;
  result.column = request.column;
  result.reference = followed->reference;
  result.status = ReferencedRowLookupStatus::Null;
  if (!is_null) {
    auto columns = selected_columns(followed->target_columns, std::nullopt);
    if (!columns) co_return std::unexpected(std::move(columns).error());
    const TableRef target{request.table.schema, followed->reference.table};
    const std::string sql = "SELECT " + bounded_table_projection(*columns) + " FROM " + table_identifier(target) +
                            " WHERE " + quote_identifier(followed->key_column) + " = ? LIMIT 2";
    auto lease = co_await adapter.lend_reader();
    if (!lease) co_return std::unexpected(std::move(lease).error());
    auto key = key_parameter(request.value);
    if (!key) co_return std::unexpected(std::move(key).error());
    std::vector<vantu::Value> params;
    params.push_back(std::move(*key));
    auto rows = co_await read_rows(*lease, sql, vantu::into_params(std::move(params)));
    if (!rows) co_return std::unexpected(std::move(rows).error());
    result.status = rows->empty()       ? ReferencedRowLookupStatus::Missing
                    : rows->size() == 1 ? ReferencedRowLookupStatus::Loaded
                                        : ReferencedRowLookupStatus::NonUnique;
    if (!rows->empty()) {
      auto values = bounded_table_values(rows->front(), *columns, 0);
      if (!values) co_return std::unexpected(std::move(values).error());
      result.row_json = table_values_to_json(*columns, *values);
    }
  }
  result.elapsed_ms = millis_since(started);
  result.loaded_at_ms = now_millis();
  co_return result;
}

BackendTask<ReferencedRowSearchResult> search_referenced_rows(const LocalFileAdapter& adapter,
                                                             ReferencedRowSearchRequest request) {
  if (auto refused = validate_referenced(request)) co_return std::unexpected(std::move(*refused));
  const auto started = std::chrono::steady_clock::now();
  Followed followed_value;
  Followed* followed = &followed_value;
  std::optional<BackendError> failed = co_await follow(adapter, request.table, request.column, true, followed_value);
  if (failed) co_return std::unexpected(std::move(*failed));
  auto columns = selected_columns(followed->target_columns, std::nullopt);
  if (!columns) co_return std::unexpected(std::move(columns).error());
  const std::string text(sessions::trim_unicode(request.search_text.value_or("")));
  const uint32_t limit = std::clamp<uint32_t>(request.limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
  std::vector<const TableColumnDto*> searchable;
  for (const TableColumnDto* c : *columns)
    if (searchable.size() < kSearchColumns && sessions::ascii_lower(c->data_type).find("blob") == std::string::npos)
      searchable.push_back(c);
  std::string filter;
  std::vector<vantu::Value> params;
  if (!text.empty() && !searchable.empty()) {
    const std::string pattern = "%" + like_escape(text) + "%";
    for (const TableColumnDto* c : searchable) {
      filter += filter.empty() ? " WHERE " : " OR ";
      filter += "CAST(" + quote_identifier(c->name) + " AS TEXT) LIKE ? ESCAPE '\\'";
      params.emplace_back(pattern);
    }
  }
  params.emplace_back(int64_t(limit));
  const TableRef target{request.table.schema, followed->reference.table};
  const std::string sql = "SELECT " + bounded_table_projection(*columns) + " FROM " + table_identifier(target) + filter +
                          " ORDER BY " + quote_identifier(followed->key_column) + " ASC LIMIT ?";
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  auto rows = co_await read_rows(*lease, sql, vantu::into_params(std::move(params)));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  size_t key_index = columns->size();
  for (size_t i = 0; i < columns->size(); ++i)
    if (key_index == columns->size() && (*columns)[i]->name == followed->key_column) key_index = i;
  if (key_index == columns->size())
    co_return std::unexpected(
        services::invalid_input("Referenced column is not visible in referenced table metadata.", "column"));
  ReferencedRowSearchResult result;
  for (const vantu::Row& row : *rows) {
    auto values = bounded_table_values(row, *columns, 0);
    if (!values) co_return std::unexpected(std::move(values).error());
    result.candidates.push_back({table_value_to_key((*values)[key_index]), table_values_to_json(*columns, *values)});
  }
  result.table = std::move(request.table);
  result.column = std::move(request.column);
  result.reference = followed->reference;
  result.elapsed_ms = millis_since(started);
  result.searched_at_ms = now_millis();
  co_return result;
}

}  // namespace veldorn::browsing
