// A table's metadata as editing needs it: columns from the engine's table_xinfo, built-in declared
// types, the row identity.
#include "app/editing/metadata_source.hpp"

#include "app/editing/row_identity.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::editing {

namespace dt = database::table;

namespace {

dt::DeclaredTypeDescriptorDto describe(const std::string& declared) {
  dt::DeclaredTypeDescriptorDto d;
  d.declared_type = declared;
  const std::string lower = sessions::ascii_lower(declared);
  for (const char* name : {"integer", "text", "real", "boolean", "blob"})
    if (lower == name) {
      d.name = name;
      d.kind = dt::DeclaredTypeKind::Builtin;
      d.status = dt::DeclaredTypeStatus::Resolved;
      d.editor_tier = dt::TypeEditorTier::Scalar;
      d.reason.reset();
    }
  if (d.name.empty()) {
    d.name = lower;
    d.kind = dt::DeclaredTypeKind::Unknown;
    d.status = dt::DeclaredTypeStatus::Resolved;
    d.editor_tier = dt::TypeEditorTier::Scalar;
    d.reason.reset();
  }
  return d;
}

}  // namespace

BackendTask<SchemaObjectType> load_schema_object_type(const vantu::Connection& conn, std::string name) {
  auto rows = co_await conn.query(
      "SELECT type, sql FROM sqlite_schema WHERE name = ?1 AND type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE '__vantu_internal_%' LIMIT 1",
      bound(vantu::Value(name)));
  if (!rows) co_return std::unexpected(sessions::database_error(std::move(rows).error()));
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(sessions::database_error(std::move(row).error()));
  if (!*row) co_return std::unexpected(services::not_found("table", std::move(name)));
  auto type = (*row)->get_value(0);
  auto sql = (*row)->get_value(1);
  if (!type || !sql) co_return std::unexpected(sessions::database_error(!type ? type.error() : sql.error()));
  if (type->text() && *type->text() == "view") {
    std::string text = sql->text() ? *sql->text() : "";
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    std::string upper = text.substr(i);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    co_return upper.starts_with("CREATE MATERIALIZED VIEW") ? SchemaObjectType::MaterializedView : SchemaObjectType::View;
  }
  co_return SchemaObjectType::Table;
}

BackendTask<TableMetadataDto> load_table_metadata(const sessions::LocalFileAdapter& adapter, TableRef table) {
  if (auto t = validate_table_ref(table); !t) co_return std::unexpected(t.error());
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto kind = co_await load_schema_object_type(*conn, table.name);
  if (!kind) {
    if (std::holds_alternative<BackendError::NotFound>(kind.error().value))
      co_return std::unexpected(services::not_found("table", table.display_name()));
    co_return std::unexpected(std::move(kind).error());
  }
  TableMetadataDto m;
  m.table = table;
  m.table_type = *kind;
  auto sql_rows = co_await conn->query("SELECT sql FROM sqlite_schema WHERE name = ?1 LIMIT 1",
                                       bound(vantu::Value(table.name)));
  if (!sql_rows) co_return std::unexpected(sessions::database_error(std::move(sql_rows).error()));
  std::optional<std::string> create_sql;
  if (auto r = co_await sql_rows->next(); r && *r)
    if (auto v = (*r)->get_value(0); v && v->text()) create_sql = *v->text();
  auto rows = co_await conn->query("PRAGMA table_xinfo(" + quote_string_literal(table.name) + ")");
  if (!rows) co_return std::unexpected(sessions::database_error(std::move(rows).error()));
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(sessions::database_error(std::move(row).error()));
    if (!*row) break;
    dt::TableColumnDto c;
    auto text = [&](size_t i) -> std::optional<std::string> {
      auto v = (*row)->get_value(i);
      if (v && v->text()) return *v->text();
      return std::nullopt;
    };
    auto integer = [&](size_t i) -> int64_t {
      auto v = (*row)->get_value(i);
      return v && v->integer() ? *v->integer() : 0;
    };
    c.name = text(1).value_or("");
    c.data_type = text(2).value_or("");
    c.type_descriptor = describe(c.data_type);
    c.nullable = integer(3) == 0;
    c.default_value = text(4);
    c.primary_key_position = static_cast<uint32_t>(integer(5));
    const int64_t hidden = integer(6);
    c.hidden = hidden == 1;
    c.generated = hidden == 2 || hidden == 3;
    c.insertable = !c.hidden && !c.generated;
    m.columns.push_back(std::move(c));
  }
  m.row_identity = row_identity_strategy(m.table_type, m.columns, create_sql);
  apply_row_identity_structured_capability(m.row_identity, m.type_capabilities, m.columns);
  co_return m;
}

std::string structured_full_revision_token(std::span<const uint8_t>) { return {}; }

}  // namespace veldorn::editing
