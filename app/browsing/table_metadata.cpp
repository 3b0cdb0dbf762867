// Loading table metadata and the row-identity and descriptor rules read from it.
#include "app/browsing/table_metadata.hpp"

#include <charconv>
#include <unordered_map>

#include "app/browsing/sql_text.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::browsing {

using database::table::DeclaredTypeKind;
using database::table::DeclaredTypeStatus;
using database::table::GeneratedColumnKind;
using database::table::TypeCapabilityState;
using database::table::TypeCapabilityStateDto;
using database::table::TypeEditorTier;
using sessions::database_error;

namespace {

constexpr std::string_view kTypesTable = "__vantu_internal_types";

// The engine stores typed ARRAY, STRUCT and UNION values in STRICT columns and takes them apart
// with its array, struct and union functions, so they are projected member by member, and the
// editor writes them through its typed values (ARRAY[...], struct_pack, union_value), guarded by
// the full-value revision of the cell it replaces.
constexpr bool kEditorWritesStructuredValues = true;

std::string table_metadata_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view ltrim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) text.remove_prefix(1);
  return text;
}

std::optional<std::string> accessible_rowid_alias(const std::vector<TableColumnDto>& columns) {
  for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const TableColumnDto& c : columns) taken = taken || sessions::ascii_lower(c.name) == alias;
    if (!taken) return std::string(alias);
  }
  return std::nullopt;
}

std::optional<std::string> default_text(const vantu::Value& v) {
  if (const int64_t* i = v.integer()) return std::to_string(*i);
  if (const double* r = v.real()) return plain_real_text(*r);
  if (const std::string* t = v.text()) return *t;
  if (const vantu::Blob* b = v.blob()) return hex_encode(*b);
  return std::nullopt;
}

}  // namespace

// The schema row of a user's table or view by name: its type and statement.
constexpr const char* kSchemaObjectSql =
    "SELECT type, sql FROM sqlite_schema WHERE name = ?1 AND type IN ('table', 'view') "
    "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__vantu_internal_%' LIMIT 1";

SchemaObjectType schema_object_type(std::string_view type, const std::optional<std::string>& sql) {
  if (type != "view") return SchemaObjectType::Table;
  if (!sql || ltrim_ascii(*sql).empty()) return SchemaObjectType::View;
  return table_metadata_upper_ascii(ltrim_ascii(*sql)).starts_with("CREATE MATERIALIZED VIEW") ? SchemaObjectType::MaterializedView
                                                                               : SchemaObjectType::View;
}

BackendTask<SchemaObjectType> load_schema_object_type(sessions::ReadConnection conn, std::string name) {
  auto rows = co_await read_rows(conn,
                                 kSchemaObjectSql,
                                 vantu::into_params(std::tuple(name)));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  if (rows->empty()) co_return std::unexpected(services::not_found("table", std::move(name)));
  auto type = text_at(rows->front(), 0);
  if (!type) co_return std::unexpected(std::move(type).error());
  auto sql = optional_text(rows->front(), 1);
  if (!sql) co_return std::unexpected(std::move(sql).error());
  co_return schema_object_type(*type, *sql);
}

BackendTask<std::vector<StoredTypeDefinition>> load_stored_type_definitions(sessions::ReadConnection conn) {
  std::vector<StoredTypeDefinition> out;
  // The engine keeps its type catalogue in an internal table made with the first CREATE TYPE or
  // CREATE DOMAIN; a database without one has no stored definitions.
  auto present = co_await read_rows(conn, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                                    vantu::into_params(std::tuple(std::string(kTypesTable))));
  if (!present) co_return std::unexpected(std::move(present).error());
  if (present->empty()) co_return out;
  auto rows = co_await read_rows(conn, "SELECT name, sql\n"
                                       "                 FROM " + quote_identifier(kTypesTable) + "\n"
                                       "                 WHERE sql IS NOT NULL\n"
                                       "                 ORDER BY name ASC");
  if (!rows) co_return std::unexpected(std::move(rows).error());
  for (const vantu::Row& row : *rows) {
    auto name = text_at(row, 0);
    if (!name) co_return std::unexpected(std::move(name).error());
    auto sql = text_at(row, 1);
    if (!sql) co_return std::unexpected(std::move(sql).error());
    out.push_back({std::move(*name), std::move(*sql)});
  }
  co_return out;
}

TableTypeCapabilitiesDto running_engine_type_capabilities(bool strict) {
  TableTypeCapabilitiesDto caps = table_type_capabilities_for_engine(strict, kPinnedEngineSignal);
  // This engine keeps each CREATE TYPE statement whole in its catalogue, so the array ranks of
  // STRUCT and UNION members survive a reopen and those values are projected and written like
  // arrays are.
  caps.structs.projection = caps.unions.projection = caps.arrays.projection;
  caps.structs.mutation = caps.unions.mutation = caps.arrays.mutation;
  if (!kEditorWritesStructuredValues) {
    const TypeCapabilityStateDto none{TypeCapabilityState::Unsupported,
                                      "Typed ARRAY, STRUCT and UNION values are read-only in the table editor."};
    for (auto* family : {&caps.arrays, &caps.structs, &caps.unions}) family->mutation = none;
  }
  return caps;
}

BackendTask<TableMetadataDto> load_table_metadata(const LocalFileAdapter& adapter, TableRef table) {
  if (auto refused = validate_table_ref(table)) co_return std::unexpected(std::move(*refused));
  // Every read of the metadata on one connection.
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  co_return co_await load_table_metadata_on(*lease, std::move(table));
}

BackendTask<std::shared_ptr<const TableMetadataDto>> load_table_metadata_kept(const LocalFileAdapter& adapter,
                                                                              sessions::ReadConnection conn,
                                                                              TableRef table) {
  if (auto refused = validate_table_ref(table)) co_return std::unexpected(std::move(*refused));
  auto version_rows = co_await read_rows(conn, std::string(sessions::StatementCache::kSchemaVersionSql));
  if (!version_rows) co_return std::unexpected(std::move(version_rows).error());
  std::optional<int64_t> version;
  if (!version_rows->empty()) {
    auto v = integer_at(version_rows->front(), 0);
    if (!v) co_return std::unexpected(std::move(v).error());
    version = *v;
  }
  sessions::TableMetadataCache& cache = adapter.metadata_cache();
  if (version)
    if (auto kept = cache.find(table, *version)) co_return kept;
  auto metadata = co_await load_table_metadata_on(conn, table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto read = std::make_shared<const TableMetadataDto>(std::move(*metadata));
  if (version) cache.keep(table, *version, read);
  co_return read;
}

BackendTask<TableMetadataDto> load_table_metadata_on(sessions::ReadConnection conn, TableRef table) {
  if (auto refused = validate_table_ref(table)) co_return std::unexpected(std::move(*refused));
  auto missing = [&] { return services::not_found("table", table.display_name()); };
  auto kind_rows = co_await read_rows(conn,
                                      kSchemaObjectSql,
                                      vantu::into_params(std::tuple(table.name)));
  if (!kind_rows) co_return std::unexpected(std::move(kind_rows).error());
  if (kind_rows->empty()) co_return std::unexpected(missing());
  auto type_text = text_at(kind_rows->front(), 0);
  if (!type_text) co_return std::unexpected(std::move(type_text).error());
  auto kind_sql = optional_text(kind_rows->front(), 1);
  if (!kind_sql) co_return std::unexpected(std::move(kind_sql).error());
  const SchemaObjectType kind = schema_object_type(*type_text, *kind_sql);
  // The schema row found above holds the object's SQL text.
  const std::optional<std::string>& sql = *kind_sql;

  const bool strict = kind == SchemaObjectType::Table && is_strict_table_sql(sql);
  const auto facts = declared_column_metadata(sql);

  std::vector<StoredTypeDefinition> definitions;
  {
    auto defs = co_await load_stored_type_definitions(conn);
    if (!defs) co_return std::unexpected(std::move(defs).error());
    definitions = std::move(*defs);
  }
  // The types this connection has loaded: a stored definition the engine did not load is inactive.
  std::vector<std::string> active_types;
  {
    auto type_rows = co_await read_rows(conn, "PRAGMA list_types");
    if (!type_rows) co_return std::unexpected(std::move(type_rows).error());
    for (const vantu::Row& row : *type_rows) {
      auto name = text_at(row, 0);
      if (!name) co_return std::unexpected(std::move(name).error());
      active_types.push_back(std::move(*name));
    }
  }
  const TypeCatalog catalog = TypeCatalog::from_runtime_catalog(definitions, active_types);

  auto column_rows = co_await read_rows(conn, "PRAGMA table_xinfo(" + quote_identifier(table.name) + ")");
  if (!column_rows) co_return std::unexpected(std::move(column_rows).error());
  if (column_rows->empty()) co_return std::unexpected(missing());
  std::vector<TableColumnDto> columns;
  for (const vantu::Row& row : *column_rows) {
    TableColumnDto c;
    auto name = text_at(row, 1);
    if (!name) co_return std::unexpected(std::move(name).error());
    auto data_type = text_at(row, 2);
    if (!data_type) co_return std::unexpected(std::move(data_type).error());
    auto notnull = integer_at(row, 3);
    if (!notnull) co_return std::unexpected(std::move(notnull).error());
    auto dflt = row.get_value(4);
    if (!dflt) co_return std::unexpected(database_error(std::move(dflt).error()));
    auto pk = integer_at(row, 5);
    if (!pk) co_return std::unexpected(std::move(pk).error());
    auto hidden = integer_at(row, 6);
    if (!hidden) co_return std::unexpected(std::move(hidden).error());
    c.name = std::move(*name);
    c.data_type = std::move(*data_type);
    c.nullable = *notnull == 0;
    c.default_value = default_text(*dflt);
    c.primary_key_position = *pk < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(*pk, UINT32_MAX));
    c.hidden = *hidden == 1;
    c.insertable = *hidden == 0;
    if (*hidden == 2 || *hidden == 3) {
      c.generated = true;
      c.generation_kind = *hidden == 2 ? GeneratedColumnKind::Virtual : GeneratedColumnKind::Stored;
    }
    c.type_descriptor = DeclaredTypeDescriptorDto{};
    columns.push_back(std::move(c));
  }
  for (TableColumnDto& c : columns) {
    if (auto it = facts.find(c.name); it != facts.end()) {
      // The pragma keeps the type as written but without its array dimensions; those are added back.
      if (it->second.array_dimensions > 0 && !c.data_type.ends_with("]"))
        for (uint32_t i = 0; i < it->second.array_dimensions; ++i) c.data_type += "[]";
      if (it->second.generation_kind) c.generation_kind = it->second.generation_kind;
      c.generation_expression = it->second.generation_expression;
      c.generation_expression_truncated = it->second.generation_expression_truncated;
    }
    c.type_descriptor = catalog.resolve(c.data_type, strict);
    if (descriptor_disallows_null(c.type_descriptor)) c.nullable = false;
  }

  auto fk_rows = co_await read_rows(conn, "PRAGMA foreign_key_list(" + quote_identifier(table.name) + ")");
  if (!fk_rows) co_return std::unexpected(std::move(fk_rows).error());
  std::unordered_map<int64_t, uint64_t> per_constraint;
  std::vector<std::pair<std::string, TableForeignKeyDto>> keys;
  for (const vantu::Row& row : *fk_rows) {
    TableForeignKeyDto fk;
    auto id = integer_at(row, 0);
    auto seq = integer_at(row, 1);
    auto parent = text_at(row, 2);
    auto from = text_at(row, 3);
    auto to = optional_text(row, 4);
    auto on_update = text_at(row, 5);
    auto on_delete = text_at(row, 6);
    if (!id) co_return std::unexpected(std::move(id).error());
    if (!seq) co_return std::unexpected(std::move(seq).error());
    if (!parent) co_return std::unexpected(std::move(parent).error());
    if (!from) co_return std::unexpected(std::move(from).error());
    if (!to) co_return std::unexpected(std::move(to).error());
    if (!on_update) co_return std::unexpected(std::move(on_update).error());
    if (!on_delete) co_return std::unexpected(std::move(on_delete).error());
    fk.constraint_id = *id;
    fk.sequence = *seq;
    fk.table = std::move(*parent);
    fk.column = *to && !sessions::trim_unicode(**to).empty() ? **to : "rowid";
    fk.on_update = std::move(*on_update);
    fk.on_delete = std::move(*on_delete);
    ++per_constraint[fk.constraint_id];
    keys.emplace_back(std::move(*from), std::move(fk));
  }
  std::unordered_map<std::string, TableForeignKeyDto> by_column;
  for (auto& [from, fk] : keys) {
    fk.composite = per_constraint[fk.constraint_id] > 1;
    by_column.insert_or_assign(from, fk);
  }
  for (TableColumnDto& c : columns)
    if (auto it = by_column.find(c.name); it != by_column.end()) c.foreign_key = it->second;

  TableMetadataDto metadata;
  metadata.row_identity = row_identity_strategy(kind, columns, sql);
  metadata.type_capabilities = running_engine_type_capabilities(strict);
  apply_row_identity_structured_capability(metadata.row_identity, metadata.type_capabilities, columns);
  metadata.table = std::move(table);
  metadata.table_type = kind;
  metadata.strict = strict;
  metadata.columns = std::move(columns);
  co_return metadata;
}

BackendResult<const TableForeignKeyDto*> foreign_key_for_column(const TableMetadataDto& metadata, std::string_view column) {
  for (const TableColumnDto& c : metadata.columns) {
    if (c.name != column) continue;
    if (c.foreign_key) return &*c.foreign_key;
    return std::unexpected(services::invalid_input("Column is not a foreign key: " + std::string(column), "column"));
  }
  return std::unexpected(services::invalid_input("Unknown source column: " + std::string(column), "column"));
}

RowIdentityStrategy row_identity_strategy(SchemaObjectType kind, const std::vector<TableColumnDto>& columns,
                                          const std::optional<std::string>& sql) {
  if (kind != SchemaObjectType::Table) return {RowIdentityStrategy::Unknown{}};
  if (sql) {
    const std::string upper = table_metadata_upper_ascii(ltrim_ascii(*sql));
    if (upper.starts_with("CREATE VIRTUAL TABLE")) return {RowIdentityStrategy::Unknown{}};
    if (upper.find("WITHOUT ROWID") != std::string::npos) return {RowIdentityStrategy::WithoutRowId{}};
  }
  const TableColumnDto* key = nullptr;
  size_t keys = 0;
  for (const TableColumnDto& c : columns)
    if (c.primary_key_position != 0) {
      ++keys;
      key = &c;
    }
  if (keys == 1 && sessions::ascii_lower(key->data_type) == "integer")
    return {RowIdentityStrategy::IntegerPrimaryKey{key->name}};
  if (accessible_rowid_alias(columns)) return {RowIdentityStrategy::RowId{}};
  return {RowIdentityStrategy::Unknown{}};
}

void apply_row_identity_structured_capability(const RowIdentityStrategy& identity, TableTypeCapabilitiesDto& capabilities,
                                              std::vector<TableColumnDto>& columns) {
  if (std::holds_alternative<RowIdentityStrategy::RowId>(identity.value) ||
      std::holds_alternative<RowIdentityStrategy::IntegerPrimaryKey>(identity.value))
    return;
  static const std::string kReason =
      "Structured projection and mutation require a stable row identity supported by Vel Dorn; WITHOUT ROWID and "
      "unknown-identity tables remain read-only.";
  bool turned[3] = {false, false, false};
  database::table::StructuredTypeCapabilityDto* families[3] = {&capabilities.arrays, &capabilities.structs,
                                                             &capabilities.unions};
  for (int f = 0; f < 3; ++f)
    for (TypeCapabilityStateDto* state : {&families[f]->projection, &families[f]->mutation})
      if (state->state == TypeCapabilityState::Supported) {
        *state = {TypeCapabilityState::Unsupported, kReason};
        turned[f] = true;
      }
  for (TableColumnDto& c : columns) {
    if (c.type_descriptor.status != DeclaredTypeStatus::Resolved) continue;
    const DeclaredTypeDescriptorDto* base = descriptor_base(c.type_descriptor);
    if (!base) continue;
    const int family = base->kind == DeclaredTypeKind::Array ? 0 : base->kind == DeclaredTypeKind::Struct ? 1
                       : base->kind == DeclaredTypeKind::Union ? 2 : -1;
    if (family < 0 || !turned[family]) continue;
    c.type_descriptor.status = DeclaredTypeStatus::Unsupported;
    c.type_descriptor.editor_tier = TypeEditorTier::ReadOnly;
    c.type_descriptor.reason = kReason;
  }
}

const DeclaredTypeDescriptorDto* descriptor_base(const DeclaredTypeDescriptorDto& descriptor) {
  const DeclaredTypeDescriptorDto* d = &descriptor;
  for (int guard = 0; d->kind == DeclaredTypeKind::Domain; ++guard) {
    if (!d->base_type || guard > 256) return nullptr;
    d = &**d->base_type;
  }
  return d;
}

bool descriptor_disallows_null(const DeclaredTypeDescriptorDto& descriptor) {
  for (const DeclaredTypeDescriptorDto* d = &descriptor; d; d = d->base_type ? &**d->base_type : nullptr)
    for (const auto& c : d->constraints)
      if (table_metadata_upper_ascii(c.expression) == "NOT NULL") return true;
  return false;
}

bool descriptor_allows_raw_blob(const DeclaredTypeDescriptorDto& descriptor) {
  const DeclaredTypeDescriptorDto* d = descriptor_base(descriptor);
  if (!d) return false;
  switch (d->kind) {
    case DeclaredTypeKind::Unknown: return true;
    case DeclaredTypeKind::Builtin: return d->name == "any" || d->name == "blob" || d->name == "bytea";
    default: return false;
  }
}

std::optional<std::string> row_id_expression(const RowIdentityStrategy& strategy, const std::vector<TableColumnDto>& columns) {
  if (const auto* ipk = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&strategy.value))
    return quote_identifier(ipk->column);
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy.value))
    if (auto alias = accessible_rowid_alias(columns)) return quote_identifier(*alias);
  return std::nullopt;
}

std::optional<RowIdentityValue> row_identity_from_row_id_text(std::string_view text, const RowIdentityStrategy& strategy) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy.value))
    return RowIdentityValue{RowIdentityValue::RowId{value}};
  if (const auto* ipk = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&strategy.value))
    return RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{ipk->column, value}};
  return std::nullopt;
}

BackendResult<std::pair<std::string, int64_t>> row_identity_where_clause(const RowIdentityValue& identity,
                                                                          const TableMetadataDto& metadata) {
  if (const auto* rowid = std::get_if<RowIdentityValue::RowId>(&identity.value)) {
    if (std::holds_alternative<RowIdentityStrategy::RowId>(metadata.row_identity.value))
      if (auto alias = accessible_rowid_alias(metadata.columns)) return std::pair{quote_identifier(*alias), rowid->value};
    if (std::holds_alternative<RowIdentityStrategy::RowId>(metadata.row_identity.value))
      return std::unexpected(services::invalid_input("This table does not expose an editable rowid alias."));
  } else {
    const auto& key = std::get<RowIdentityValue::IntegerPrimaryKey>(identity.value);
    const auto* ipk = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&metadata.row_identity.value);
    if (ipk && ipk->column == key.column) return std::pair{quote_identifier(ipk->column), key.value};
  }
  return std::unexpected(services::invalid_input("Row identity does not match the selected table metadata."));
}

}  // namespace veldorn::browsing
