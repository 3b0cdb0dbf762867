// The schema summary a database window starts with: tables and views with their visible column
// counts, custom types and domains, indexes and triggers, read on connections of their own.
#include <cctype>

#include "app/browsing/sql_text.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/sessions/local_file.hpp"

namespace veldorn::sessions {

namespace {

using database::table::SchemaIndexDto;
using database::table::SchemaObjectType;
using database::table::SchemaTableDto;
using database::table::SchemaTriggerDto;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view ltrim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

std::vector<std::string> sql_tokens(std::string_view sql) {
  std::vector<std::string> out;
  std::string current;
  for (char c : sql) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      current += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<std::string> trigger_timing(const std::vector<std::string>& tokens) {
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == "INSTEAD" && tokens[i + 1] == "OF") return "INSTEAD OF";
  for (const std::string& t : tokens)
    if (t == "AFTER" || t == "BEFORE") return t;
  return std::nullopt;
}

std::optional<std::string> trigger_event(const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens)
    if (t == "INSERT" || t == "UPDATE" || t == "DELETE") return t;
  return std::nullopt;
}

// All rows of `sql` on a connection of the read pool.
BackendTask<std::vector<vantu::Row>> read_all(const LocalFileAdapter& adapter, std::string sql) {
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  auto rows = co_await lease->reader().rows(std::move(sql), {});
  if (!rows) co_return std::unexpected(database_error(std::move(rows).error()));
  co_return std::move(*rows);
}

vantu::Result<std::optional<std::string>> optional_text(const vantu::Row& row, size_t index) {
  auto v = row.get_value(index);
  if (!v) return std::unexpected(std::move(v).error());
  if (const std::string* s = v->text()) return std::optional<std::string>(*s);
  return std::optional<std::string>();
}

}  // namespace

BackendTask<SchemaSummary> LocalFileAdapter::schema_summary() const {
  SchemaSummary summary;
  auto tables = co_await read_all(*this,
                                  "SELECT name, type, sql\n"
                                  "                 FROM sqlite_schema\n"
                                  "                 WHERE type IN ('table', 'view')\n"
                                  "                   AND name NOT LIKE 'sqlite_%'\n"
                                  "                   AND name NOT LIKE '__vantu_internal_%'\n"
                                  "                 ORDER BY type ASC, name ASC");
  if (!tables) co_return std::unexpected(std::move(tables).error());
  for (const vantu::Row& row : *tables) {
    auto name = row.get<std::string>(0);
    auto type = row.get<std::string>(1);
    auto sql = optional_text(row, 2);
    if (!name) co_return std::unexpected(database_error(name.error()));
    if (!type) co_return std::unexpected(database_error(type.error()));
    if (!sql) co_return std::unexpected(database_error(sql.error()));
    auto columns = co_await read_all(*this, "PRAGMA table_xinfo(" + browsing::quote_identifier(*name) + ")");
    if (!columns) co_return std::unexpected(std::move(columns).error());
    uint64_t visible = 0;
    for (const vantu::Row& column : *columns) {
      auto hidden = column.get<int64_t>(6);
      if (!hidden) co_return std::unexpected(database_error(hidden.error()));
      if (*hidden != 1) ++visible;
    }
    SchemaObjectType table_type = browsing::schema_object_type(*type, *sql);
    summary.tables.push_back(SchemaTableDto{std::move(*name), table_type, visible, std::move(*sql)});
  }

  {
    auto lease = co_await lend_reader();
    if (!lease) co_return std::unexpected(std::move(lease).error());
    auto definitions = co_await browsing::load_stored_type_definitions(*lease);
    if (!definitions) co_return std::unexpected(std::move(definitions).error());
    for (browsing::StoredTypeDefinition& def : *definitions) {
      const std::string probe = upper_ascii(ltrim(def.sql));
      if (probe.starts_with("CREATE DOMAIN")) summary.domains.push_back({std::move(def.name), std::move(def.sql)});
      else if (probe.starts_with("CREATE TYPE") && !browsing::is_builtin_vantu_type(def.name))
        summary.types.push_back({std::move(def.name), std::move(def.sql)});
    }
  }

  auto indexes = co_await read_all(*this,
                                   "SELECT name, tbl_name, sql\n"
                                   "                 FROM sqlite_schema\n"
                                   "                 WHERE type = 'index'\n"
                                   "                   AND sql IS NOT NULL\n"
                                   "                   AND name NOT LIKE 'sqlite_%'\n"
                                   "                 ORDER BY name ASC");
  if (!indexes) co_return std::unexpected(std::move(indexes).error());
  for (const vantu::Row& row : *indexes) {
    auto name = row.get<std::string>(0);
    auto table = row.get<std::string>(1);
    auto sql = row.get<std::string>(2);
    if (!name || !table || !sql)
      co_return std::unexpected(database_error(!name ? name.error() : !table ? table.error() : sql.error()));
    auto columns = co_await read_all(*this, "PRAGMA index_info(" + browsing::quote_identifier(*name) + ")");
    if (!columns) co_return std::unexpected(std::move(columns).error());
    const std::string upper = upper_ascii(*sql);
    summary.indexes.push_back(SchemaIndexDto{std::move(*name), std::move(*table), upper.starts_with("CREATE UNIQUE INDEX"),
                                             upper.find(" WHERE ") != std::string::npos, columns->size(),
                                             std::move(*sql)});
  }

  auto triggers = co_await read_all(*this,
                                    "SELECT name, tbl_name, sql\n"
                                    "                 FROM sqlite_schema\n"
                                    "                 WHERE type = 'trigger'\n"
                                    "                   AND sql IS NOT NULL\n"
                                    "                   AND name NOT LIKE 'sqlite_%'\n"
                                    "                 ORDER BY name ASC");
  if (!triggers) co_return std::unexpected(std::move(triggers).error());
  for (const vantu::Row& row : *triggers) {
    auto name = row.get<std::string>(0);
    auto table = row.get<std::string>(1);
    auto sql = row.get<std::string>(2);
    if (!name || !table || !sql)
      co_return std::unexpected(database_error(!name ? name.error() : !table ? table.error() : sql.error()));
    auto tokens = sql_tokens(*sql);
    summary.triggers.push_back(
        SchemaTriggerDto{std::move(*name), std::move(*table), trigger_event(tokens), trigger_timing(tokens), std::move(*sql)});
  }
  co_return summary;
}

}  // namespace veldorn::sessions
