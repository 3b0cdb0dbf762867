// Tests: table metadata and the schema summary against what libsqlite3's pragmas report for the
// same file, row identities, foreign keys, generated columns, domains and refusals.
#include "app/browsing/table_metadata.hpp"

#include <gtest/gtest.h>

#include "app/browsing/test_support.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::browsing {
namespace {

using namespace testing;
using database::table::name_of;

std::string fk_text(const std::optional<TableForeignKeyDto>& fk) {
  if (!fk) return "-";
  return std::to_string(fk->constraint_id) + "," + std::to_string(fk->sequence) + "," + fk->table + "," + fk->column +
         "," + fk->on_update + "," + fk->on_delete;
}

TEST(TableMetadata, ChinookMatchesSqlitePragmas) {
  TempDir dir;
  const std::string path = chinook_copy(dir);
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  auto tables = sqlite_rows(path, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_EQ(tables.size(), 11u);
  for (const auto& t : tables) {
    const std::string name = t[0];
    auto metadata = block_on(adapter->table_metadata({"main", name}));
    ASSERT_TRUE(metadata) << error_text(metadata.error());
    EXPECT_EQ(metadata->table.schema, "main");
    auto want = sqlite_rows(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('" + name + "')");
    ASSERT_EQ(metadata->columns.size(), want.size()) << name;
    auto fks = sqlite_rows(path, "SELECT id, seq, \"table\", \"from\", coalesce(\"to\", 'rowid'), on_update, on_delete "
                                 "FROM pragma_foreign_key_list('" + name + "')");
    for (size_t i = 0; i < want.size(); ++i) {
      const TableColumnDto& c = metadata->columns[i];
      EXPECT_EQ(c.name, want[i][0]);
      EXPECT_EQ(c.data_type, want[i][1]);
      EXPECT_EQ(c.nullable, want[i][2] == "0") << name << "." << c.name;
      EXPECT_EQ(c.default_value.value_or("NULL"), want[i][3]);
      EXPECT_EQ(std::to_string(c.primary_key_position), want[i][4]);
      std::string want_fk = "-";
      for (const auto& fk : fks)
        if (fk[3] == c.name) want_fk = fk[0] + "," + fk[1] + "," + fk[2] + "," + fk[4] + "," + fk[5] + "," + fk[6];
      EXPECT_EQ(fk_text(c.foreign_key), want_fk) << name << "." << c.name;
      // Chinook's declared types: SQLite names resolve to their built-ins; NUMERIC(10,2) and DATETIME,
      // in ordinary tables of a database that defines no types, are the NUMERIC affinity and editable.
      const std::string base = c.data_type.substr(0, c.data_type.find('('));
      const char* descriptor = base == "INTEGER" ? "integer" : base == "NVARCHAR" ? "text" : "any";
      EXPECT_EQ(c.type_descriptor.name, descriptor) << c.data_type;
      EXPECT_EQ(c.type_descriptor.editor_tier, database::table::TypeEditorTier::Scalar) << c.data_type;
    }
    // Chinook's keys are single INTEGER columns or composite; none is a rowid alias by another type.
    const bool ipk = std::holds_alternative<RowIdentityStrategy::IntegerPrimaryKey>(metadata->row_identity.value);
    auto pk = sqlite_rows(path, "SELECT count(*), max(type) FROM pragma_table_info('" + name + "') WHERE pk > 0");
    EXPECT_EQ(ipk, pk[0][0] == "1" && pk[0][1] == "INTEGER") << name;
  }
}

TEST(TableMetadata, ChinookSchemaSummaryMatchesSqlite) {
  TempDir dir;
  const std::string path = chinook_copy(dir);
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  auto schema = block_on(adapter->list_schema());
  ASSERT_TRUE(schema);
  auto want = sqlite_rows(path, "SELECT name, type, (SELECT count(*) FROM pragma_table_xinfo(s.name) WHERE hidden != 1) "
                                "FROM sqlite_schema s WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY type, name");
  ASSERT_EQ(schema->tables.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(schema->tables[i].name, want[i][0]);
    EXPECT_EQ(name_of(schema->tables[i].table_type), want[i][1]);
    EXPECT_EQ(std::to_string(schema->tables[i].column_count), want[i][2]);
  }
  auto indexes = sqlite_rows(path, "SELECT name, tbl_name, (SELECT count(*) FROM pragma_index_info(s.name)) FROM "
                                   "sqlite_schema s WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  ASSERT_EQ(schema->indexes.size(), indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    EXPECT_EQ(schema->indexes[i].name, indexes[i][0]);
    EXPECT_EQ(schema->indexes[i].table_name, indexes[i][1]);
    EXPECT_EQ(std::to_string(schema->indexes[i].column_count), indexes[i][2]);
  }
  EXPECT_TRUE(schema->types.empty());
  EXPECT_TRUE(schema->domains.empty());
}

class Generated : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.db");
    sqlite_exec(path_,
                "CREATE TABLE ipk(id INTEGER PRIMARY KEY, v TEXT);"
                "CREATE TABLE intpk(id INT PRIMARY KEY, v TEXT);"
                "CREATE TABLE aliases(rowid TEXT, _rowid_ TEXT, v TEXT);"
                "CREATE TABLE noalias(rowid TEXT, _rowid_ TEXT, OID TEXT);"
                "CREATE TABLE wr(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
                "CREATE VIEW v1 AS SELECT id FROM ipk;"
                "CREATE TABLE defaults(a INTEGER DEFAULT 7, b REAL DEFAULT 0.5, c TEXT DEFAULT 'x', d BLOB DEFAULT "
                "x'00ab', e, g AS (a * 2));"
                "CREATE TABLE parent(a INTEGER, b INTEGER, PRIMARY KEY(a, b));"
                "CREATE TABLE single(n INTEGER);"
                "CREATE TABLE child(x INTEGER, y INTEGER, z INTEGER REFERENCES single, w INTEGER REFERENCES ipk(id) "
                "ON DELETE CASCADE, FOREIGN KEY(x, y) REFERENCES parent(a, b));"
                "CREATE TABLE \"sqliteZ\"(a); CREATE INDEX idx_ipk ON ipk(v);");
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
  }
  BackendResult<TableMetadataDto> load(const std::string& name) {
    return block_on(adapter_->table_metadata({std::nullopt, name}));
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Generated, RowIdentities) {
  struct Case {
    const char* table;
    const char* identity;
    const char* kind;
  } cases[] = {
      {"ipk", R"({"type":"integer-primary-key","column":"id"})", "table"},
      {"intpk", R"({"type":"row-id"})", "table"},
      {"aliases", R"({"type":"row-id"})", "table"},
      {"noalias", R"({"type":"unknown"})", "table"},
      {"wr", R"({"type":"without-row-id"})", "table"},
      {"v1", R"({"type":"unknown"})", "view"},
  };
  for (const Case& c : cases) {
    auto m = load(c.table);
    ASSERT_TRUE(m) << c.table << ": " << error_text(m.error());
    EXPECT_EQ(database::table::to_json(m->row_identity).dump(), c.identity) << c.table;
    EXPECT_EQ(name_of(m->table_type), c.kind);
    EXPECT_FALSE(m->strict);
  }
  auto m = load("aliases");
  EXPECT_EQ(row_id_expression(m->row_identity, m->columns), "\"oid\"");
}

TEST_F(Generated, DefaultsGenerationAndForeignKeys) {
  auto m = load("defaults");
  ASSERT_TRUE(m);
  auto peer = sqlite_rows(path_, "SELECT coalesce(dflt_value, 'NULL') FROM pragma_table_xinfo('defaults')");
  ASSERT_EQ(m->columns.size(), 6u);
  for (size_t i : {0, 1, 2, 4}) EXPECT_EQ(m->columns[i].default_value.value_or("NULL"), peer[i][0]);
  // The engine's pragma writes a BLOB literal's x in upper case.
  EXPECT_EQ(sessions::ascii_lower(*m->columns[3].default_value), peer[3][0]);
  const TableColumnDto& g = m->columns[5];
  EXPECT_TRUE(g.generated);
  EXPECT_FALSE(g.insertable);
  EXPECT_FALSE(g.hidden);
  EXPECT_EQ(g.generation_kind, GeneratedColumnKind::Virtual);
  EXPECT_EQ(g.generation_expression, "a * 2");
  EXPECT_TRUE(m->columns[0].insertable);

  auto child = load("child");
  ASSERT_TRUE(child);
  EXPECT_EQ(fk_text(child->columns[0].foreign_key).substr(2), "0,parent,a,NO ACTION,NO ACTION");
  EXPECT_TRUE(child->columns[0].foreign_key->composite);
  EXPECT_TRUE(child->columns[1].foreign_key->composite);
  EXPECT_EQ(child->columns[0].foreign_key->constraint_id, child->columns[1].foreign_key->constraint_id);
  EXPECT_EQ(child->columns[2].foreign_key->column, "rowid");
  EXPECT_FALSE(child->columns[2].foreign_key->composite);
  EXPECT_EQ(child->columns[3].foreign_key->on_delete, "CASCADE");

  struct Lookup {
    const char* column;
    const char* want;
  } lookups[] = {{"x", "ok"},
                 {"X", "invalid-input|Unknown source column: X|column"},
                 {"nope", "invalid-input|Unknown source column: nope|column"}};
  for (const Lookup& l : lookups) {
    auto fk = foreign_key_for_column(*child, l.column);
    EXPECT_EQ(fk ? "ok" : error_text(fk.error()), l.want);
  }
  auto single = load("single");
  auto none = foreign_key_for_column(*single, "n");
  ASSERT_FALSE(none);
  EXPECT_EQ(error_text(none.error()), "invalid-input|Column is not a foreign key: n|column");
}

TEST_F(Generated, Refusals) {
  struct Case {
    TableRef table;
    const char* want;
  } cases[] = {
      {{std::nullopt, "idx_ipk"}, "not-found|table not found: idx_ipk"},
      {{std::nullopt, "sqliteZ"}, "not-found|table not found: sqliteZ"},
      {{std::nullopt, "sqlite_schema"}, "not-found|table not found: sqlite_schema"},
      {{"main", "missing"}, "not-found|table not found: main.missing"},
      {{std::nullopt, ""}, "invalid-input|Table name is required.|table"},
      {{"temp", "ipk"}, "invalid-input|Only the main schema is supported for local database table browsing.|table"},
  };
  for (const Case& c : cases) {
    auto m = block_on(adapter_->table_metadata(c.table));
    ASSERT_FALSE(m) << c.table.name;
    EXPECT_EQ(error_text(m.error()), c.want);
  }
}

TEST_F(Generated, CustomTypesDomainsAndCapabilities) {
  engine_exec(*adapter_,
              "CREATE DOMAIN flag AS integer DEFAULT 0 NOT NULL;"
              "CREATE TYPE cents BASE integer;"
              "CREATE TABLE typed(id INTEGER PRIMARY KEY, f flag, c cents, j json, n INTEGER[]) STRICT;");
  auto m = load("typed");
  ASSERT_TRUE(m) << error_text(m.error());
  EXPECT_TRUE(m->strict);
  ASSERT_EQ(m->columns.size(), 5u);
  EXPECT_EQ(name_of(m->columns[1].type_descriptor.kind), "domain");
  EXPECT_FALSE(m->columns[1].nullable);
  EXPECT_EQ(name_of(m->columns[2].type_descriptor.kind), "custom-scalar");
  EXPECT_EQ(m->columns[3].type_descriptor.name, "json");
  EXPECT_EQ(m->columns[4].data_type, "INTEGER[]");
  // Capabilities follow this engine, whatever version text the file header carries: typed arrays,
  // structs and unions in a STRICT table are projected and written.
  EXPECT_EQ(m->type_capabilities.engine_version, "0.7.0");
  for (const auto* f : {&m->type_capabilities.arrays, &m->type_capabilities.structs, &m->type_capabilities.unions}) {
    EXPECT_EQ(f->projection.state, database::table::TypeCapabilityState::Supported);
    EXPECT_EQ(f->mutation.state, database::table::TypeCapabilityState::Supported);
  }

  auto schema = block_on(adapter_->list_schema());
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->domains.size(), 1u);
  EXPECT_EQ(schema->domains[0].name, "flag");
  ASSERT_EQ(schema->types.size(), 1u);
  EXPECT_EQ(schema->types[0].name, "cents");
  for (const auto& t : schema->tables) EXPECT_FALSE(t.name.starts_with("__vantu_internal")) << t.name;
}

TEST(TableMetadataRules, StructuredColumnsNeedStableIdentity) {
  TableTypeCapabilitiesDto caps = table_type_capabilities_for_engine(true, kPinnedEngineSignal);
  std::vector<TableColumnDto> columns(2);
  columns[0].type_descriptor = TypeCatalog().resolve("INTEGER[]", true);
  columns[1].type_descriptor = TypeCatalog().resolve("TEXT", true);
  apply_row_identity_structured_capability({RowIdentityStrategy::WithoutRowId{}}, caps, columns);
  EXPECT_EQ(caps.arrays.projection.state, database::table::TypeCapabilityState::Unsupported);
  EXPECT_EQ(columns[0].type_descriptor.editor_tier, database::table::TypeEditorTier::ReadOnly);
  EXPECT_EQ(columns[0].type_descriptor.reason,
            "Structured projection and mutation require a stable row identity supported by Vel Dorn; WITHOUT ROWID "
            "and unknown-identity tables remain read-only.");
  EXPECT_EQ(columns[1].type_descriptor.editor_tier, database::table::TypeEditorTier::Scalar);

  struct Case {
    const char* text;
    bool some;
  } ids[] = {{"12", true}, {"+5", true}, {"-9223372036854775808", true}, {"", false}, {"1a", false},
             {"9223372036854775808", false}, {"++1", false}};
  for (const Case& c : ids)
    EXPECT_EQ(row_identity_from_row_id_text(c.text, {RowIdentityStrategy::RowId{}}).has_value(), c.some) << c.text;
  EXPECT_FALSE(row_identity_from_row_id_text("1", {RowIdentityStrategy::WithoutRowId{}}));
}

}  // namespace
}  // namespace veldorn::browsing
