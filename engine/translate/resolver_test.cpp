#include "engine/translate/resolver.hpp"

#include <gtest/gtest.h>

#include "engine/translate/test_support.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;
using testing::StandInDatabases;
using testing::schema_with;

ast::QualifiedName qname(std::optional<std::string> db, std::string name) {
  ast::QualifiedName q;
  if (db) q.db_name = ast::Name::from_bytes(*db);
  q.name = ast::Name::from_bytes(name);
  return q;
}

// main(t, m, both, ix on m), temp(tt, both), aux=2(a, shared), other=3(shared, o).
struct Fixture {
  std::shared_ptr<schema::Schema> main = schema_with({"CREATE TABLE t(x)", "CREATE TABLE m(y)", "CREATE TABLE both(z)"},
                                                     {"CREATE INDEX ix ON m(y)"}, {"CREATE VIEW v AS SELECT 1"});
  StandInDatabases dbs;
  Fixture(bool with_temp = true, bool with_attached = true) {
    if (with_temp) dbs.temp = schema_with({"CREATE TABLE tt(x)", "CREATE TABLE both(z)"}, {"CREATE INDEX tix ON tt(x)"});
    if (!with_attached) return;
    dbs.attach(2, "aux", schema_with({"CREATE TABLE a(x)", "CREATE TABLE shared(x)"}, {"CREATE INDEX aix ON a(x)"}));
    dbs.attach(3, "other", schema_with({"CREATE TABLE shared(x)", "CREATE TABLE o(x)"}));
  }
  Resolver resolver() const { return Resolver(*main, &dbs, nullptr, true, false); }
};

TEST(Resolver, QualifiedDatabaseIds) {
  Fixture f;
  Resolver r = f.resolver();
  struct Case { std::optional<std::string> db; std::variant<size_t, std::string> expected; } cases[] = {
      {std::nullopt, size_t{0}},
      {"main", size_t{0}},
      {"MAIN", size_t{0}},
      {"Temp", size_t{1}},
      {"aux", size_t{2}},
      {"AUX", size_t{2}},
      {"other", size_t{3}},
      // "temporary" is not temp: it is looked up as an attached database.
      {"temporary", std::string("Invalid argument supplied: no such database: temporary")},
      {"X", std::string("Invalid argument supplied: no such database: x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db.value_or("<none>"));
    auto got = r.resolve_database_id(qname(c.db, "t"));
    if (auto* id = std::get_if<size_t>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *id);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.expected));
    }
  }
}

TEST(Resolver, UnqualifiedTableSearch) {
  struct Case { bool temp; std::string name; size_t expected; bool attached = true; } cases[] = {
      {true, "both", 1},    // temp first when the connection has one
      {false, "both", 0},   // else main
      {true, "t", 0},
      {true, "T", 0},
      {true, "v", 0},       // views count
      {true, "tt", 1},
      {true, "a", 2},
      {true, "shared", 2},  // in two attached databases: the lower id
      {true, "o", 3},
      {true, "nowhere", 0}, // nothing anywhere: main
      {true, "SQLITE_MASTER", 0},
      {true, "sqlite_Temp_Schema", 1},
      {false, "sqlite_temp_master", 1},
      {false, "a", 2},      // without temp the attached databases are still searched
      {false, "o", 3},
      {false, "nowhere", 0},
      // Main alone: every name is main's, except the temp schema's own names.
      {false, "t", 0, false},
      {false, "nowhere", 0, false},
      {false, "sqlite_temp_schema", 1, false},
      {true, "tt", 1, false},
      {true, "t", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.temp ? " with temp" : " without temp") + (c.attached ? "" : ", nothing attached"));
    Fixture f(c.temp, c.attached);
    EXPECT_EQ(f.resolver().resolve_existing_table_database_id(c.name).value(), c.expected);
  }
}

TEST(Resolver, IndexSearch) {
  Fixture f;
  Resolver r = f.resolver();
  struct Case { std::optional<std::string> db; std::string name; size_t expected; } cases[] = {
      {std::nullopt, "IX", 0}, {std::nullopt, "tix", 1}, {std::nullopt, "aix", 2},
      {std::nullopt, "none", 0}, {"aux", "anything", 2}, {"temp", "ix", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.resolve_existing_index_database_id(qname(c.db, c.name)).value(), c.expected);
  }
  auto bad = r.resolve_existing_index_database_id(qname("nope", "ix"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid argument supplied: no such database: nope");
}

TEST(Resolver, TempWithoutTempDatabaseIsEmptyAndNotCreated) {
  Fixture f(false);
  Resolver r = f.resolver();
  EXPECT_FALSE(r.has_temp_database);
  bool has_t = r.with_schema(TEMP_DB_ID, [](const schema::Schema& s) { return s.get_table("t") != nullptr; });
  EXPECT_FALSE(has_t);
  bool has_schema_table =
      r.with_schema(TEMP_DB_ID, [](const schema::Schema& s) { return s.get_table("sqlite_schema") != nullptr; });
  EXPECT_TRUE(has_schema_table);
  EXPECT_EQ(f.dbs.temp, nullptr);
  // The same empty snapshot every time.
  EXPECT_EQ(r.cached_non_main_schema(TEMP_DB_ID), r.cached_non_main_schema(TEMP_DB_ID));
}

TEST(Resolver, AttachedSchemaIsOneSnapshotPerResolver) {
  Fixture f;
  Resolver r = f.resolver();
  auto first = r.cached_non_main_schema(2);
  // The connection publishes a new snapshot of aux: this resolver keeps reading the first.
  f.dbs.attach(2, "aux", schema_with({"CREATE TABLE newer(x)"}));
  EXPECT_EQ(r.cached_non_main_schema(2), first);
  EXPECT_TRUE(r.with_schema(2, [](const schema::Schema& s) { return s.get_table("a") != nullptr; }));
  // A new resolver (or a fork, whose schema cache starts empty) sees the new one.
  EXPECT_TRUE(r.fork().with_schema(2, [](const schema::Schema& s) { return s.get_table("newer") != nullptr; }));
  // The connection's own schema of a database takes precedence over the shared one.
  f.dbs.connection_schemas[3] = schema_with({"CREATE TABLE private_copy(x)"});
  EXPECT_TRUE(f.resolver().with_schema(3, [](const schema::Schema& s) { return s.get_table("private_copy") != nullptr; }));
}

TEST(Resolver, TriggerScope) {
  Fixture f;
  struct Case { size_t trigger_db; std::optional<std::string> db; std::variant<size_t, std::string> expected; } cases[] = {
      {0, std::nullopt, size_t{0}},
      {0, "main", size_t{0}},
      {0, "aux", std::string("Parse error: trigger tr cannot reference objects in database aux")},
      {0, "Temp", std::string("Parse error: trigger tr cannot reference objects in database Temp")},
      {2, std::nullopt, size_t{2}},
      {2, "main", std::string("Parse error: trigger tr cannot reference objects in database main")},
      {1, "aux", size_t{2}},  // a TEMP trigger may name any database
      {1, std::nullopt, size_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("trigger in {} naming {}", c.trigger_db, c.db.value_or("<none>")));
    Resolver r = f.resolver();
    r.trigger_scope = {"tr", c.trigger_db};
    auto got = r.resolve_database_id(qname(c.db, "t"));
    if (auto* id = std::get_if<size_t>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *id);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.expected));
    }
  }
  // In a trigger of database 2 an unqualified table is in 2, existing there or not.
  Resolver r = f.resolver();
  r.trigger_scope = {"tr", 2};
  EXPECT_EQ(r.resolve_existing_table_database_id("missing").value(), 2u);
  // In a TEMP trigger the schema table names go through the search, which looks in temp first
  // (every schema has its schema table), so even sqlite_master is temp's.
  r.trigger_scope = {"tr", 1};
  EXPECT_EQ(r.resolve_existing_table_database_id("sqlite_master").value(), 1u);
  EXPECT_EQ(r.resolve_existing_table_database_id("tt").value(), 1u);
}

TEST(Resolver, DatabaseNamesAndCollations) {
  Fixture f;
  Resolver r = f.resolver();
  EXPECT_EQ(r.get_database_name_by_index(0), "main");
  EXPECT_EQ(r.get_database_name_by_index(1), "temp");
  EXPECT_EQ(r.get_database_name_by_index(3), "other");
  EXPECT_EQ(r.get_database_name_by_index(9), std::nullopt);
  EXPECT_EQ(r.attached_database_ids_in_search_order().value().members(), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(r.resolve_collation("NOCASE").value(), CollationSeq::NoCase());
  auto bad = r.resolve_collation("no such thing!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Parse error: no such collation sequence: no such thing!");
}

TEST(Resolver, ForksAndExpressionCache) {
  Fixture f;
  Resolver r = f.resolver();
  r.trigger_scope = {"tr", 0};
  r.register_affinities[4] = Affinity::Integer;
  auto a_plus_b = ast::Expr::binary(ast::Expr::id("a"), ast::Operator::Add, ast::Expr::id("b"));
  r.cache_expr_reg(a_plus_b, 7, false, std::nullopt);
  // Adding does not enable lookups.
  EXPECT_FALSE(r.resolve_cached_expr_reg(a_plus_b).has_value());
  r.expr_to_reg_cache_enabled = true;
  EXPECT_EQ(r.resolve_cached_expr_reg(a_plus_b)->reg, 7u);

  r.fk_action_stack = std::make_shared<std::vector<FkActionCompileStackEntry>>();
  Resolver plain = r.fork();
  EXPECT_EQ(plain.expr_cache_len(), 0u);
  EXPECT_FALSE(plain.expr_to_reg_cache_enabled);
  EXPECT_TRUE(plain.register_affinities.empty());
  EXPECT_EQ(plain.trigger_scope, r.trigger_scope);
  EXPECT_EQ(plain.fk_action_stack, r.fk_action_stack);  // shared, not copied

  Resolver keep = r.fork_with_expr_cache();
  EXPECT_EQ(keep.resolve_cached_expr_reg(a_plus_b)->reg, 7u);
  EXPECT_EQ(keep.register_affinities.at(4), Affinity::Integer);
  keep.cache_expr_reg(ast::Expr::id("c"), 9, false, std::nullopt);
  EXPECT_EQ(r.expr_cache_len(), 1u);  // entries added to the fork stay there

  // The newest equivalent entry wins; truncation drops it again.
  r.cache_expr_reg(a_plus_b, 8, true, std::pair{CollationSeq::NoCase(), true});
  auto hit = r.resolve_cached_expr_reg(a_plus_b);
  EXPECT_EQ(hit->reg, 8u);
  EXPECT_TRUE(hit->needs_decode);
  r.truncate_expr_cache(1);
  EXPECT_EQ(r.resolve_cached_expr_reg(a_plus_b)->reg, 7u);
}

TEST(Resolver, CachedExpressionEquivalence) {
  auto parse = testing::parse_expr;
  struct Case { const char* cached; const char* asked; bool hit; } cases[] = {
      {"a + b", "a + b", true},
      {"a + b", "(a + b)", true},
      {"a + 1", "1 + a", true},
      {"a + b", "b + a", false},        // both sides read columns: their collations may differ
      {"a - 1", "1 - a", false},        // not commutative
      {"a = 'x'", "'x' = a", true},
      {"a COLLATE nocase = 'x'", "'x' = a COLLATE nocase", false},
      {"lower(a)", "LOWER(a)", true},
      {"random()", "random()", false},  // a volatile call is equivalent to nothing
      {"abs(random())", "abs(random())", false},
      {"a + ?1", "a + ?1", false},      // nor is an expression with a parameter
      {"a", "b", false},
      {"A", "a", true},                 // identifiers compare case-insensitively
      {"T.a", "t.A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cached) + " / " + c.asked);
    EXPECT_EQ(cached_expr_matches(parse(c.cached), parse(c.asked)), c.hit);
  }
}

}  // namespace
}  // namespace vantu::core
