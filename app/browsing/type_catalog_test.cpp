// Tests: declared types resolved against stored type and domain texts, STRICT detection, column
// facts and the structured capabilities.
#include "app/browsing/type_catalog.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace veldorn::browsing {
namespace {

using database::table::name_of;

std::string summary(const DeclaredTypeDescriptorDto& d) {
  using namespace database::table;
  std::string out = d.name + "|" + std::string(name_of(d.kind)) + "|" +
                    std::string(kDeclaredTypeStatusNames[static_cast<size_t>(d.status)]) + "|" +
                    std::string(kTypeEditorTierNames[static_cast<size_t>(d.editor_tier)]) + "|" +
                    std::string(kTypeRuntimeTransportNames[static_cast<size_t>(d.runtime_transport)]) + "|" +
                    d.reason.value_or("");
  for (const auto& p : d.parameters) out += "|" + p.name + "=" + p.value;
  for (const auto& c : d.constraints) out += "|" + c.expression;
  if (d.base_type) out += "|base:" + (*d.base_type)->name;
  if (d.element_type) out += "|element:" + (*d.element_type)->name;
  return out;
}

const TypeCatalog& catalog() {
  static const TypeCatalog c = TypeCatalog::from_runtime_catalog(
      {
          {"money", "CREATE TYPE money(value, currency text) BASE integer"},
          {"pos", "CREATE DOMAIN pos AS integer CHECK (value > 0)"},
          {"flag", "CREATE DOMAIN flag AS integer DEFAULT 0 NOT NULL"},
          {"twice", "CREATE TYPE twice BASE integer; SELECT 1"},
          {"loop", "CREATE DOMAIN loop AS loop"},
          {"broken", "CREATE TYPE broken BASE"},
          {"point", "CREATE TYPE point AS STRUCT (x integer, y integer)"},
          {"node", "CREATE TYPE node AS STRUCT (next node, other node)"},
          {"pair", "CREATE TYPE pair AS STRUCT (a money, b money)"},
          {"shape", "CREATE TYPE shape AS UNION (c integer, s text)"},
          {"dpoint", "CREATE DOMAIN dpoint AS point"},
      },
      std::nullopt);
  return c;
}

TEST(TypeCatalog, ResolvesDeclaredTypes) {
  struct Case {
    const char* declared;
    bool strict;
    const char* want;
  } cases[] = {
      {"INTEGER", false, "integer|builtin|resolved|scalar|integer|"},
      {"  Unsigned   BIG int ", false, "integer|builtin|resolved|scalar|integer|"},
      {"VARCHAR(20)", true, "varchar|builtin|resolved|scalar|decoded-scalar||max_length=20|base:text"},
      {"VARCHAR(20)", false,
       "text|builtin|resolved|scalar|text|Outside a STRICT table the declared type VARCHAR(20) gives the column TEXT "
       "affinity."},
      {"NUMERIC(10, 2)", true, "numeric|builtin|resolved|scalar|decoded-scalar||precision=10|scale=2|base:blob"},
      {"DECIMAL(10, 2)", true,
       "decimal|unknown|unresolved|read-only|unknown|The declared type is not a built-in and has no stored CREATE TYPE "
       "or CREATE DOMAIN definition."},
      {"bool", false, "boolean|builtin|resolved|scalar|integer||base:integer"},
      {"boolean", false, "boolean|builtin|resolved|scalar|integer||base:integer"},
      {"json", true, "json|builtin|resolved|json|decoded-scalar||base:text"},
      {"", true, "|unknown|unresolved|read-only|unknown|This column has no declared type."},
      {"   ", true, "|unknown|unresolved|read-only|unknown|This column has no declared type."},
      {"INTEGER[]", true, "array|array|resolved|array|structured||element:integer"},
      {"INTEGER[]", false, "array|array|resolved|read-only|structured|Typed arrays require a STRICT Vantu table.|element:integer"},
      {"BLOB[]", true,
       "array|array|unsupported|read-only|structured|Pinned Vantu 0.7 does not safely decode this array element type; "
       "the array is read-only.|element:blob"},
      {"INTEGER[][][][][][][][][]", true,
       "array|array|unsupported|read-only|structured|The array rank exceeds Vel Dorn's maximum of 8 dimensions.|"
       "element:integer"},
      {"money(2)", true, "money|custom-scalar|resolved|scalar|decoded-scalar||currency=2|base:integer"},
      {"money", false,
       "money|custom-scalar|resolved|read-only|decoded-scalar|Custom scalar types require a STRICT Vantu table.|base:integer"},
      {"pos", true, "pos|domain|resolved|scalar|integer||value > 0|base:integer"},
      {"pos", false, "pos|domain|resolved|read-only|integer|Domains require a STRICT Vantu table.|value > 0|base:integer"},
      {"flag", true, "flag|domain|resolved|scalar|integer||NOT NULL|DEFAULT 0|base:integer"},
      {"twice", true,
       "twice|unknown|malformed|read-only|unknown|The stored type definition contains multiple statements."},
      {"loop", true,
       "loop|domain|unsupported|read-only|unknown|The declared type definition is recursive.|base:loop"},
      {"point", true, "point|struct|resolved|struct|structured|"},
      {"point", false, "point|struct|unsupported|read-only|structured|STRUCT values require a STRICT Vantu table."},
      {"node", true,
       "node|struct|unsupported|read-only|structured|One or more member types could not be resolved safely."},
      {"shape", false, "shape|union|unsupported|read-only|structured|UNION values require a STRICT Vantu table."},
      {"dpoint", true,
       "dpoint|domain|unsupported|read-only|structured|Pinned Vantu 0.7 cannot safely project a domain over ARRAY, "
       "STRUCT, or UNION storage.|base:point"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(catalog().resolve(c.declared, c.strict)), c.want) << c.declared;
}

// Types written by other programs into ordinary tables are the affinities they name there; the
// dialect's own meaning applies in STRICT tables and wherever the database defines the type.
TEST(TypeCatalog, OrdinaryTablesUseTheAffinityOfUndefinedTypes) {
  struct Case {
    const char* declared;
    const char* want;
  } cases[] = {
      {"NUMERIC(10,2)", "any|builtin|resolved|scalar|unknown|NUMERIC"},
      {"DECIMAL(10, 2)", "any|builtin|resolved|scalar|unknown|NUMERIC"},
      {"DATE", "any|builtin|resolved|scalar|unknown|NUMERIC"},
      {"DATETIME", "any|builtin|resolved|scalar|unknown|NUMERIC"},
      {"json", "any|builtin|resolved|scalar|unknown|NUMERIC"},
      {"BIGINT", "integer|builtin|resolved|scalar|integer|INTEGER"},
      {"character varying(5)", "text|builtin|resolved|scalar|text|TEXT"},
      {"Double Float", "real|builtin|resolved|scalar|real|REAL"},
      {"bytes_blob", "blob|builtin|resolved|scalar|blob|BLOB"},
      {"money", "money|custom-scalar|resolved|read-only|decoded-scalar|Custom scalar types require a STRICT Vantu table.|base:integer"},
      {"point", "point|struct|unsupported|read-only|structured|STRUCT values require a STRICT Vantu table."},
  };
  for (const Case& c : cases) {
    auto d = catalog().resolve(c.declared, false);
    std::string got = summary(d);
    if (d.reason && d.reason->starts_with("Outside a STRICT table")) {
      EXPECT_EQ(*d.reason, "Outside a STRICT table the declared type " + std::string(c.declared) + " gives the column " +
                               std::string(std::strrchr(c.want, '|') + 1) + " affinity.");
      got = got.substr(0, got.rfind('|') + 1) + (std::strrchr(c.want, '|') + 1);
    }
    EXPECT_EQ(got, c.want) << c.declared;
    EXPECT_EQ(d.declared_type, c.declared);
    EXPECT_TRUE(d.parameters.empty()) << c.declared;
  }
  // In a STRICT table the dialect's types keep their meaning.
  EXPECT_EQ(catalog().resolve("DECIMAL(10, 2)", true).status, database::table::DeclaredTypeStatus::Unresolved);
  EXPECT_EQ(catalog().resolve("DATE", true).runtime_transport, database::table::TypeRuntimeTransport::DecodedScalar);
  // A database that defines a type of a built-in name keeps it out of reach in ordinary tables.
  auto defined = TypeCatalog::from_runtime_catalog({{"date", "CREATE TYPE date BASE text"}}, std::nullopt);
  EXPECT_EQ(summary(defined.resolve("DATE", false)),
            "date|builtin|resolved|read-only|decoded-scalar|The date type requires a STRICT Vantu table.|base:text");
}

TEST(TypeCatalog, KeepsDeclaredTextAndDefinitions) {
  auto d = catalog().resolve("  Unsigned   BIG int ", false);
  EXPECT_EQ(d.declared_type, "Unsigned   BIG int");
  auto twice = catalog().resolve("twice", true);
  EXPECT_EQ(twice.definition, "CREATE TYPE twice BASE integer; SELECT 1");
  // Sibling fields of one type both resolve: the recursion guard holds only the current path.
  auto pair = catalog().resolve("pair", true);
  ASSERT_EQ(pair.fields.size(), 2u);
  EXPECT_EQ(pair.fields[0].type_descriptor->status, database::table::DeclaredTypeStatus::Resolved);
  EXPECT_EQ(pair.fields[1].type_descriptor->status, database::table::DeclaredTypeStatus::Resolved);
  auto node = catalog().resolve("node", true);
  ASSERT_EQ(node.fields.size(), 2u);
  EXPECT_EQ(node.fields[0].type_descriptor->reason, "The declared type definition is recursive.");
  auto broken = catalog().resolve("broken", true);
  EXPECT_EQ(broken.status, database::table::DeclaredTypeStatus::Malformed);
  EXPECT_EQ(broken.definition, "CREATE TYPE broken BASE");
}

TEST(TypeCatalog, MembersAndNodesAreBounded) {
  std::string fields;
  for (int i = 0; i < 65; ++i) fields += (i ? ", f" : "f") + std::to_string(i) + " integer";
  auto wide = TypeCatalog::from_runtime_catalog({{"wide", "CREATE TYPE wide AS STRUCT (" + fields + ")"}}, std::nullopt);
  auto strict = wide.resolve("wide", true);
  EXPECT_EQ(strict.fields.size(), 64u);
  EXPECT_EQ(strict.reason, "The type has more than 64 members and is read-only.");
  EXPECT_EQ(wide.resolve("wide", false).reason, "STRUCT values require a STRICT Vantu table.");
}

TEST(TypeCatalog, ActiveNames) {
  auto c = TypeCatalog::from_runtime_catalog({{"money", "CREATE TYPE money BASE integer"},
                                              {"cash", "CREATE TYPE cash BASE integer"}},
                                             std::vector<std::string>{"MONEY(precision)"});
  EXPECT_EQ(c.resolve("money", true).status, database::table::DeclaredTypeStatus::Resolved);
  EXPECT_EQ(c.resolve("cash", true).reason,
            "The stored type definition is not active in PRAGMA list_types for this engine connection.");
}

TEST(TypeFacts, BuiltinNamesStrictAndColumns) {
  EXPECT_TRUE(is_builtin_vantu_type("varchar(20)"));
  EXPECT_TRUE(is_builtin_vantu_type("  TIMESTAMP "));
  EXPECT_TRUE(is_builtin_vantu_type("numeric(10,2)"));
  EXPECT_FALSE(is_builtin_vantu_type("integer"));
  EXPECT_FALSE(is_builtin_vantu_type(""));
  EXPECT_FALSE(is_builtin_vantu_type("(date)"));
  EXPECT_EQ(canonical_name(" Double \t  PRECISION "), "double precision");

  EXPECT_TRUE(is_strict_table_sql("CREATE TABLE t(a INTEGER) STRICT"));
  EXPECT_FALSE(is_strict_table_sql("CREATE TABLE t(a INTEGER)"));
  EXPECT_FALSE(is_strict_table_sql("CREATE VIEW v AS SELECT 1"));
  EXPECT_FALSE(is_strict_table_sql(std::nullopt));
  EXPECT_TRUE(is_strict_table_sql("CREATE TABLE t(a INTEGER) STRICT; SELECT 1"));

  const std::string long_expr(4092, '1');  // "a + " plus digits: exactly 4096 characters rendered
  auto facts = declared_column_metadata("CREATE TABLE t(a INTEGER, b AS (a * 2), c TEXT GENERATED ALWAYS AS (a) STORED, "
                                        "d AS (a + " + long_expr + "), e AS (a + " + long_expr + "1))");
  ASSERT_EQ(facts.size(), 5u);
  EXPECT_EQ(facts["a"].declared_type, "INTEGER");
  EXPECT_FALSE(facts["a"].generation_kind);
  EXPECT_EQ(facts["b"].generation_kind, GeneratedColumnKind::Virtual);
  EXPECT_FALSE(facts["b"].declared_type);
  EXPECT_EQ(facts["c"].generation_kind, GeneratedColumnKind::Stored);
  EXPECT_EQ(facts["c"].generation_expression, "a");
  EXPECT_EQ(facts["d"].generation_expression->size(), 4096u);
  EXPECT_FALSE(facts["d"].generation_expression_truncated);
  EXPECT_EQ(facts["e"].generation_expression->size(), 4096u);
  EXPECT_TRUE(facts["e"].generation_expression_truncated);
  EXPECT_TRUE(declared_column_metadata("CREATE TABLE t(a INTEGER); SELECT 1").empty());
}

TEST(TypeFacts, Capabilities) {
  using database::table::TypeCapabilityState;
  auto other = table_type_capabilities_for_engine(true, "3.40.1");
  EXPECT_EQ(other.engine_version, "3.40.1");
  for (const auto* f : {&other.arrays, &other.structs, &other.unions}) {
    EXPECT_EQ(f->projection.state, TypeCapabilityState::VersionMismatch);
    EXPECT_EQ(f->mutation.reason, "Vel Dorn's typed transport is pinned to Vantu 0.7.0 (runtime signal 3.47.0), but "
                                  "the runtime reports 3.40.1.");
    EXPECT_EQ(f->max_depth, 8u);
    EXPECT_EQ(f->max_items, 256u);
  }
  auto loose = table_type_capabilities_for_engine(false, "3.47.0");
  EXPECT_EQ(loose.engine_version, "0.7.0");
  EXPECT_EQ(loose.arrays.projection.state, TypeCapabilityState::RequiresStrict);
  EXPECT_EQ(loose.structs.mutation.state, TypeCapabilityState::Unsupported);
  EXPECT_EQ(table_type_capabilities_for_engine(true, "3.47.0").arrays.mutation.state, TypeCapabilityState::Supported);
}

}  // namespace
}  // namespace veldorn::browsing
