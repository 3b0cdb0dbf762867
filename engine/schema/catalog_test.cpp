// Catalog conversions and lookups: CREATE TABLE refusals and rules, generated-column graphs,
// column layouts, indexes, name rules, custom types and domains, sequences, foreign keys,
// triggers and circular views.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/schema/test_support.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"

namespace vantu::core::schema {
namespace {

std::shared_ptr<const BTreeTable> table(const char* sql, int64_t root = 2) {
  auto t = BTreeTable::from_sql(sql, root);
  EXPECT_TRUE(t) << sql << ": " << (t ? "" : t.error().to_string());
  return t ? std::make_shared<const BTreeTable>(std::move(*t)) : nullptr;
}

TEST(CreateTable, Refusals) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"CREATE TABLE t AS SELECT 1", "CREATE TABLE AS SELECT is not supported"},
      {"CREATE TABLE T(a PRIMARY KEY, b PRIMARY KEY)", "table \"T\" has more than one primary key"},
      {"CREATE TABLE t(a PRIMARY KEY, PRIMARY KEY(a))", "table \"t\" has more than one primary key"},
      {"CREATE TABLE t(a, PRIMARY KEY(a + 1))", "unsupported primary key expression: a + 1"},
      {"CREATE TABLE t(a, UNIQUE(a + 1))", "unsupported unique key expression: a + 1"},
      {"CREATE TABLE t(x UNIQUE ON CONFLICT IGNORE, UNIQUE(x) ON CONFLICT REPLACE)",
       "conflicting ON CONFLICT clauses specified"},
      {"CREATE TABLE t(x REFERENCES p(a, b))", "foreign key on x should reference only one column of table p"},
      {"CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES p(c))",
       "foreign key on \"t\" has 2 child column(s) but 1 parent column(s)"},
      {"CREATE TABLE t(a, g AS (g + 1))", "generated column \"g\" cannot reference itself"},
      {"CREATE TABLE t(a, g AS (a) STORED)", "Stored generated columns are not supported"},
      {"CREATE TABLE t(a, g AS (a) DEFAULT 1)", "generated column \"g\" cannot have a DEFAULT value"},
      {"CREATE TABLE t(a, g AS (a) PRIMARY KEY)", "generated column \"g\" cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a, g AS (a), PRIMARY KEY(g))", "generated column \"g\" cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a, PRIMARY KEY(z)) WITHOUT ROWID", "PRIMARY KEY column z not found in table t"},
      {"CREATE TABLE t(a TEXT PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a, b AUTOINCREMENT))",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE t(a, g AS (t.a))", "the \".\" operator prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (random()))", "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (datetime('now')))", "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (datetime(a, 'localtime')))",
       "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (CURRENT_TIME))", "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (sum(a)))", "aggregate functions prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (nosuchfn(a)))", "could not resolve function nosuchfn"},
      {"CREATE TABLE t(a, g AS ((SELECT 1)))", "subqueries prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (a + ?))", "bind parameters prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (max(a) OVER ()))", "window functions prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (b))", "no such column: b"},
      {"CREATE TABLE t(c, a AS (b), b AS (a))", "circular dependency in generated columns: a, b"},
      // Every child is checked: function arguments nested in other calls, CASE arms and RAISE.
      {"CREATE TABLE t(a, g AS (abs(coalesce(a, (SELECT 1)))))", "subqueries prohibited in generated columns"},
      {"CREATE TABLE t(a, g AS (CASE WHEN a THEN RAISE(ABORT, 'x' || random()) END))",
       "non-deterministic functions prohibited in generated columns"},
  };
  for (const auto& c : cases) {
    auto t = BTreeTable::from_sql(c.sql, 2);
    ASSERT_FALSE(t) << c.sql;
    EXPECT_EQ(t.error().to_string(), std::string("Parse error: ") + c.message) << c.sql;
  }
}

TEST(CreateTable, KeysAndColumns) {
  auto t = table("CREATE TABLE t(id INTEGER PRIMARY KEY, x)");
  EXPECT_TRUE(t->columns[0].is_rowid_alias() && t->columns[0].primary_key());
  EXPECT_TRUE(t->unique_sets.empty());
  t = table("CREATE TABLE t(id BIGINT PRIMARY KEY)");
  EXPECT_FALSE(t->columns[0].is_rowid_alias());
  EXPECT_EQ(t->unique_sets.size(), 1u);
  t = table("CREATE TABLE T(A, PRIMARY KEY(A), UNIQUE(A COLLATE NOCASE))");
  EXPECT_EQ(t->name, "T");  // stored names keep their case
  EXPECT_EQ(t->primary_key_columns[0].first, "A");
  ASSERT_EQ(t->unique_sets.size(), 2u);  // sets that differ only in collation stay apart
  t = table("CREATE TABLE t(x UNIQUE, UNIQUE(x) ON CONFLICT REPLACE)");
  ASSERT_EQ(t->unique_sets.size(), 1u);
  EXPECT_EQ(t->unique_sets[0].conflict_clause, ResolveType::Replace);  // adopted from the later set
  t = table("CREATE TABLE t(a REFERENCES p, b REFERENCES q(Id), FOREIGN KEY(a) REFERENCES R)");
  ASSERT_EQ(t->foreign_keys.size(), 3u);
  EXPECT_EQ(t->foreign_keys[0]->parent_table, "R");
  EXPECT_EQ(t->foreign_keys[0]->decl_order, 2u);
  EXPECT_EQ(t->foreign_keys[1]->decl_order, 0u);
  EXPECT_EQ(t->foreign_keys[2]->decl_order, 1u);
  t = table("CREATE TABLE t(a DEFAULT abc, b VARCHAR(255), c DECIMAL(10, 2), d TEXT COLLATE nocase, e ANY)");
  EXPECT_EQ(testing::describe(*t->columns[0].default_), "'abc'");
  EXPECT_EQ(t->columns[1].ty_str, "VARCHAR");
  EXPECT_EQ(t->columns[1].ty_params.size(), 1u);
  EXPECT_EQ(t->columns[2].ty_params.size(), 2u);
  EXPECT_EQ(t->columns[3].collation_code(), 2);
  EXPECT_EQ(t->columns[4].affinity_with_strict(true), Affinity::Blob);
  EXPECT_EQ(t->columns[4].affinity_with_strict(false), Affinity::Numeric);
  t = table("CREATE TABLE t(k TEXT PRIMARY KEY, v) WITHOUT ROWID");
  EXPECT_TRUE(t->columns[0].notnull());
  EXPECT_FALSE(t->columns[0].explicit_notnull);
}

// The primary key's forms: which become the rowid alias (and need no key set), and the ON CONFLICT
// clause the rowid keeps from whichever key was written.
TEST(CreateTable, RowidAliasAndKeySets) {
  struct Case {
    const char* sql;
    bool alias;
    size_t sets;
    std::optional<ResolveType> conflict;
  } cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, x)", true, 0, ResolveType::Replace},
      {"CREATE TABLE t(id integer PRIMARY KEY ASC)", true, 0, std::nullopt},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC)", false, 1, std::nullopt},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT ABORT) WITHOUT ROWID", false, 1, ResolveType::Abort},
      {"CREATE TABLE t(id INT PRIMARY KEY ON CONFLICT FAIL)", false, 1, ResolveType::Fail},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY UNIQUE)", true, 1, std::nullopt},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC) ON CONFLICT IGNORE)", true, 0, ResolveType::Ignore},
      {"CREATE TABLE t(id INTEGER, b, PRIMARY KEY(id, b) ON CONFLICT ROLLBACK)", false, 1, ResolveType::Rollback},
  };
  for (const auto& c : cases) {
    auto t = table(c.sql);
    ASSERT_TRUE(t) << c.sql;
    EXPECT_EQ(t->columns[0].is_rowid_alias(), c.alias) << c.sql;
    ASSERT_EQ(t->unique_sets.size(), c.sets) << c.sql;
    EXPECT_EQ(t->rowid_alias_conflict_clause, c.conflict) << c.sql;
    if (c.sets == 1 && !c.alias) {
      EXPECT_TRUE(t->unique_sets[0].is_primary_key) << c.sql;
    }
  }
}

// A declared type gives its type class and its affinity by different precedences (BLOB first for
// the class, INT first for the affinity), each keyword found anywhere in the name, in any case.
TEST(Column, DeclaredTypeGivesClassAndAffinity) {
  const std::string long_name = std::string(70, 'x') + "Int";
  struct Case {
    std::string type;
    SchemaType cls;
    Affinity affinity;
  } cases[] = {
      {"", SchemaType::Blob, Affinity::Blob},
      {"INTEGER", SchemaType::Integer, Affinity::Integer},
      {"BLOBINT", SchemaType::Blob, Affinity::Integer},
      {"blob text", SchemaType::Blob, Affinity::Text},
      {"REALBLOB", SchemaType::Blob, Affinity::Blob},
      {"FLOATING POINT", SchemaType::Integer, Affinity::Integer},
      {"VarChar", SchemaType::Text, Affinity::Text},
      {"clob", SchemaType::Text, Affinity::Text},
      {"TEXTREAL", SchemaType::Text, Affinity::Text},
      {"DOUBLE PRECISION", SchemaType::Real, Affinity::Real},
      {"floa", SchemaType::Real, Affinity::Real},
      {"NUMERIC", SchemaType::Numeric, Affinity::Numeric},
      {"PRI NT", SchemaType::Numeric, Affinity::Numeric},
      {"CHA R", SchemaType::Numeric, Affinity::Numeric},
      {long_name, SchemaType::Integer, Affinity::Integer},
  };
  for (const auto& c : cases) {
    Column col;
    col.set_declared_type(c.type);
    EXPECT_EQ(col.ty_str, c.type);
    EXPECT_EQ(col.type_class(), c.cls) << c.type;
    EXPECT_EQ(type_from_name(c.type), c.cls) << c.type;
    EXPECT_EQ(col.affinity(), c.affinity) << c.type;
    EXPECT_EQ(col.affinity(), affinity_of_type_name(c.type)) << c.type;
    if (c.type.empty()) continue;
    auto t = table(fmt::format("CREATE TABLE t(c {})", c.type).c_str());
    ASSERT_TRUE(t) << c.type;
    EXPECT_EQ(t->columns[0].type_class(), c.cls) << c.type;
    EXPECT_EQ(t->columns[0].affinity(), c.affinity) << c.type;
  }
}

// A column's affinity follows its declared type name through every change of the name; copies
// keep theirs, and an explicit affinity code wins over the name.
TEST(Column, AffinityFollowsTypeName) {
  struct Case { const char* first; const char* then; Affinity before, after; } cases[] = {
      {"TEXT", "INTEGER", Affinity::Text, Affinity::Integer}, {"", "REAL", Affinity::Blob, Affinity::Real},
      {"INT", "", Affinity::Integer, Affinity::Blob},         {"BLOB", "varchar", Affinity::Blob, Affinity::Text},
      {"DATE", "ANY", Affinity::Numeric, Affinity::Numeric},
  };
  for (const auto& c : cases) {
    Column col(std::string("c"), c.first);
    EXPECT_EQ(col.affinity(), c.before) << c.first;
    const Column copy = col;
    col.set_type_name(c.then);
    EXPECT_EQ(col.ty_str, c.then);
    EXPECT_EQ(col.affinity(), c.after) << c.first << " -> " << c.then;
    EXPECT_EQ(copy.affinity(), c.before) << c.first;
    col.set_affinity_code(2);
    EXPECT_EQ(col.affinity(), Affinity::Text) << c.then;
  }
  EXPECT_EQ(Column().affinity(), Affinity::Blob);
  Column any(std::string("a"), "TEXT");
  any.set_type_name("any");
  EXPECT_EQ(any.affinity_with_strict(true), Affinity::Blob);
  EXPECT_EQ(any.affinity_with_strict(false), Affinity::Numeric);
}

TEST(CreateTable, LayoutsAndGeneratedGraph) {
  auto t = table("CREATE TABLE t(a, g AS (a + 1), b)");
  EXPECT_EQ(t->logical_to_physical_map, (std::vector<size_t>{0, 2, 1}));
  t = table("CREATE TABLE t(a, b, c, PRIMARY KEY(c, a)) WITHOUT ROWID");
  EXPECT_EQ(t->logical_to_physical_map, (std::vector<size_t>{1, 2, 0}));
  t = table("CREATE TABLE t(a, b, c AS (a + 1), d AS (c * 2))");
  EXPECT_EQ(*t->columns_topo_sort(), (std::vector<size_t>{1, 0, 2, 3}));
  EXPECT_EQ(t->dependencies_of_columns({3})->positions(), (std::vector<size_t>{0}));
  ColumnMask a, b, rowid;
  a.set(0), b.set(1), rowid.set(ColumnMask::ROWID);
  EXPECT_EQ(t->columns_affected_by_update(a)->positions(), (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(t->columns_affected_by_update(b)->positions(), (std::vector<size_t>{1}));
  auto r = *t->columns_affected_by_update(rowid);
  EXPECT_TRUE(r.rowid());
  EXPECT_TRUE(r.positions().empty());
  // A generated column reading a later generated column is computed after it.
  t = table("CREATE TABLE t(x AS (y + 1), y AS (z * 2), z)");
  EXPECT_EQ(*t->columns_topo_sort(), (std::vector<size_t>{2, 1, 0}));
  // A copy starts without the cached graph.
  BTreeTable copy = *t;
  EXPECT_TRUE(t->column_dependencies.get());
  EXPECT_FALSE(copy.column_dependencies.get());
}

TEST(CreateTable, AlterHelpers) {
  // One column from its definition.
  auto stmt = parser::Parser("CREATE TABLE z(x BIGINT PRIMARY KEY, y INTEGER NULL, w DEFAULT abc, v TEXT COLLATE nocase)")
                  .next_cmd();
  ASSERT_TRUE(stmt && *stmt);
  const auto& body = (*stmt)->stmt().get_if<parser::ast::Stmt::CreateTable>()->body;
  const auto& defs = body.get_if<parser::ast::CreateTableBody::ColumnsAndConstraints>()->columns;
  auto x = column_from_definition(defs[0]);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->is_rowid_alias());
  EXPECT_FALSE(column_from_definition(defs[1])->notnull());
  EXPECT_EQ(testing::describe(*column_from_definition(defs[2])->default_), "'abc'");
  EXPECT_EQ(column_from_definition(defs[3])->collation_code(), 2);

  // Dropping a column below the references of a generated column shifts them down.
  auto t = BTreeTable::from_sql("CREATE TABLE t(a, b, c AS (b + 1))", 2);
  ASSERT_TRUE(t);
  t->columns.erase(t->columns.begin());
  ASSERT_TRUE(t->shift_generated_column_indices_after_drop(0));
  EXPECT_EQ(*render_gencol_expr_sql_with_new_names(t->columns[1].generated_type.virtual_->expr, t->columns), "b + 1");
  EXPECT_EQ(t->dependencies_of_columns({1})->positions(), (std::vector<size_t>{0}));
  auto u = BTreeTable::from_sql("CREATE TABLE t(a, b, c AS (b + 1))", 2);
  auto still = u->shift_generated_column_indices_after_drop(1);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().kind(), NerthError::Kind::InternalError);
  // Renaming re-renders with the new name, quoted only where needed.
  u->columns[1].name = "new name";
  EXPECT_EQ(*render_gencol_expr_sql_with_new_names(u->columns[2].generated_type.virtual_->expr, u->columns),
            "\"new name\" + 1");
}

TEST(CustomTypes, TypeCheckTables) {
  Schema s = *Schema::with_options(true);
  auto t = table("CREATE TABLE t(a varchar(5), b uuid, g TEXT AS (a)) STRICT");
  ASSERT_TRUE(t);
  auto stored = type_check_table_ref(t, s);
  ASSERT_EQ(stored->columns.size(), 2u);
  EXPECT_EQ(stored->columns[0].ty_str, "TEXT");
  EXPECT_EQ(stored->columns[1].ty_str, "BLOB");
  ColumnMask only_b;
  only_b.set(1);
  auto input = *input_type_check_table_ref(t, s, only_b);
  EXPECT_EQ(input->columns[0].ty_str, "ANY");
  EXPECT_EQ(input->columns[1].ty_str, "TEXT");
  auto plain = table("CREATE TABLE p(a INT, b TEXT) STRICT", 3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(type_check_table_ref(plain, s), plain);
  EXPECT_EQ(*input_type_check_table_ref(plain, s, only_b), plain);
  ASSERT_TRUE(s.add_type_from_sql("CREATE TYPE pt AS STRUCT(x INTEGER, y REAL)"));
  auto pt = s.get_type_def_unchecked("PT");
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->find_struct_field("Y")->first, 1u);
  EXPECT_FALSE(pt->find_union_variant("x"));
}

TEST(Indexes, FromSqlAndAutomatic) {
  auto t = table("CREATE TABLE T(a, b TEXT COLLATE NOCASE, PRIMARY KEY(B DESC, a))");
  auto idx = Index::from_sql("CREATE UNIQUE INDEX IF NOT EXISTS Main.IdX ON T(a)", 5, *t);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->name, "IdX");
  EXPECT_TRUE(idx->unique);
  EXPECT_FALSE(idx->where_clause);
  auto pk = Index::automatic_from_primary_key(*t, "sqlite_autoindex_T_1", 3, 2, std::nullopt, {});
  ASSERT_TRUE(pk);
  ASSERT_EQ(pk->columns.size(), 2u);
  EXPECT_EQ(pk->columns[0].pos_in_table, 1u);
  EXPECT_EQ(pk->columns[0].order, SortOrder::Desc);
  EXPECT_EQ(pk->columns[0].collation, CollationSeq::NoCase());  // the column's own
  EXPECT_EQ(pk->columns[1].collation, std::nullopt);
  auto bad = Index::from_sql("CREATE INDEX i ON T(a) WHERE a > 0", 5, *t);
  ASSERT_TRUE(bad);
  struct Case {
    const char* where;
    bool valid;
  } cases[] = {{"a > 0", true},           {"rowid > 5", true},         {"T.a IS NOT NULL", true},
               {"abs(a) > 1", true},      {"random() > 0", false},     {"count(*) > 0", false},
               {"a IN (SELECT 1)", false}, {"a > ?", false},           {"other.a > 0", false},
               {"T.rowid > 0", false},    {"nosuchfunc(a)", false}};
  for (const auto& c : cases) {
    auto i = Index::from_sql(std::string("CREATE INDEX i ON T(a) WHERE ") + c.where, 5, *t);
    ASSERT_TRUE(i) << c.where;
    EXPECT_EQ(i->validate_where_expr(*t), c.valid) << c.where;
  }
  auto expr_idx = Index::from_sql("CREATE INDEX e ON T(a, lower(b))", 6, *t);
  ASSERT_TRUE(expr_idx);
  auto probe = parser::Parser("lower(b)").parse_expr();
  EXPECT_EQ(expr_idx->expression_to_index_pos(*probe), std::optional<size_t>(1));
  auto notindex = Index::from_sql("CREATE TABLE z(a)", 6, *t);
  ASSERT_FALSE(notindex);
  EXPECT_EQ(notindex.error().kind(), NerthError::Kind::Corrupt);
}

// The function words: a name in any ASCII case, the first word of that name whose argument counts
// admit the call (max and min are scalar with two arguments or more and aggregates with one), and
// nothing for names or counts the table does not hold.
TEST(FunctionWords, LookupByNameAndArgumentCount) {
  struct Case {
    const char* name;
    size_t args;
    bool known, aggregate, window_only, deterministic, datetime;
  } cases[] = {
      {"abs", 1, true, false, false, true, false},        {"ABS", 1, true, false, false, true, false},
      {"TypeOf", 1, true, false, false, true, false},     {"typeof", 2, false, false, false, true, false},
      {"max", 1, true, true, false, true, false},         {"MAX", 2, true, false, false, true, false},
      {"min", 5, true, false, false, true, false},        {"min", 0, false, false, false, true, false},
      {"count", 0, true, true, false, true, false},       {"count", 2, false, false, false, true, false},
      {"substr", 1, false, false, false, true, false},    {"substr", 3, true, false, false, true, false},
      {"substring", 2, true, false, false, true, false},  {"random", 0, true, false, false, false, false},
      {"strftime", 4, true, false, false, true, true},    {"row_number", 0, true, false, true, true, false},
      {"nth_value", 2, true, false, true, true, false},   {"json_array_length", 2, true, false, false, true, false},
      {"json_array_lengths", 1, false, false, false, true, false}, {"nosuch", 1, false, false, false, true, false},
      {"", 0, false, false, false, true, false},          {"ab", 1, false, false, false, true, false},
      {"abs\xc3\x89", 1, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    const SchemaFunctionInfo info = schema_function_info(c.name, c.args);
    const std::string what = fmt::format("{}/{}", c.name, c.args);
    EXPECT_EQ(info.known, c.known) << what;
    EXPECT_EQ(info.aggregate, c.aggregate) << what;
    EXPECT_EQ(info.window_only, c.window_only) << what;
    EXPECT_EQ(info.deterministic, c.deterministic) << what;
    EXPECT_EQ(info.datetime, c.datetime) << what;
  }
}

TEST(SchemaNames, LookupsAndIndexOrder) {
  Schema s = *Schema::with_options(false);
  for (const char* n : {"SQLITE_MASTER", "sqlite_temp_schema", "Sqlite_Schema"}) EXPECT_TRUE(s.get_table(n)) << n;
  s.remove_table("sqlite_master");
  EXPECT_TRUE(s.get_table("sqlite_schema"));
  ASSERT_TRUE(s.add_btree_table(table("CREATE TABLE T(a, b)")));
  auto add = [&](const char* name, std::optional<ResolveType> r) {
    Index i;
    i.name = name;
    i.table_name = "T";
    i.on_conflict = r;
    return s.add_index(std::make_shared<const Index>(std::move(i)));
  };
  ASSERT_TRUE(add("A", std::nullopt));
  ASSERT_TRUE(add("B", ResolveType::Replace));
  ASSERT_TRUE(add("C", ResolveType::Abort));
  ASSERT_TRUE(add("D", ResolveType::Replace));
  std::string order;
  for (const auto& i : s.get_indices("t")) order += i->name;
  EXPECT_EQ(order, "CADB");
  auto dup = s.add_btree_table(table("CREATE TABLE a(x)"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "Parse error: index \"a\" already exists");
  // Index names keep their case and match with ASCII case folded, as files written by SQLite need.
  ASSERT_TRUE(s.get_index("t", "a"));
  EXPECT_EQ(s.get_index("t", "a")->name, "A");
  EXPECT_FALSE(s.get_index("t", "e"));
  EXPECT_EQ(s.get_object_type("c"), SchemaObjectType::Index);
  EXPECT_FALSE(s.is_unique_idx_name("C"));
  EXPECT_FALSE(s.is_unique_idx_name("c"));
  EXPECT_TRUE(s.is_unique_idx_name("e"));
  EXPECT_FALSE(Schema::allow_user_dml("SQLITE_MASTER"));
  EXPECT_FALSE(Schema::allow_user_dml("__vantu_internal_"));
  EXPECT_TRUE(Schema::allow_user_dml("__VANTU_INTERNAL_x"));
  EXPECT_TRUE(Schema::is_system_table("SQLite_Stat1"));
  EXPECT_FALSE(Schema::is_system_table("sqlite"));
}

// Lookups take a name as written and fold ASCII case only; the maps keep the order they would
// have under lowered keys (their hash is the lowered copy's).
TEST(SchemaNames, LookupsFoldAsciiCaseOnly) {
  Schema s = *Schema::with_options(false);
  const std::string long_name = "Long_" + std::string(70, 'N');  // longer than the hash's stack buffer
  for (const std::string& sql : {std::string("CREATE TABLE Mixed(a)"), std::string("CREATE TABLE \"we \"\"ird\"(a)"),
                                 std::string("CREATE TABLE \xC3\x89T\xC3\x89(a)"), "CREATE TABLE " + long_name + "(a)"})
    ASSERT_TRUE(s.add_btree_table(table(sql.c_str()))) << sql;
  EXPECT_FALSE(s.add_btree_table(table("CREATE TABLE MIXED(b)")));  // names differing in case only clash
  View v;
  v.name = "Vw";
  ASSERT_TRUE(s.add_view(std::move(v)));
  Index i;
  i.name = "Mixed_i";
  i.table_name = "Mixed";
  ASSERT_TRUE(s.add_index(std::make_shared<const Index>(std::move(i))));
  Trigger tr;
  tr.name = "Mixed_t";
  s.add_trigger(std::move(tr), "mixed");

  struct Case {
    std::string lookup;
    const char* table;  // the stored name found, or null
  } cases[] = {
      {"Mixed", "Mixed"},
      {"mixed", "Mixed"},
      {"MIXED", "Mixed"},
      {"mixed ", nullptr},
      {"mixe", nullptr},
      {"WE \"IRD", "we \"ird"},
      {"we \"ird", "we \"ird"},
      {"we ird", nullptr},
      {"\xC3\x89t\xC3\x89", "\xC3\x89T\xC3\x89"},  // ASCII T folded, \xC3\x89 (capital E acute) kept
      {"\xC3\xA9t\xC3\xA9", nullptr},                  // small e acute is another name
      {"sqlite_master", "sqlite_schema"},
      {"SQLITE_TEMP_MASTER", "sqlite_schema"},
      {"Sqlite_Temp_Schema", "sqlite_schema"},
      {"sqlite_schema", "sqlite_schema"},
      {"sqlite_masterx", nullptr},
      {"sqlite_temp_masters", nullptr},
      {"vw", nullptr},  // a view is not a table
      {"long_" + std::string(70, 'n'), long_name.c_str()},
      {"long_" + std::string(69, 'n'), nullptr},
  };
  for (const auto& c : cases) {
    auto t = s.get_btree_table(c.lookup);
    EXPECT_EQ(t ? t->name : "<none>", c.table ? c.table : "<none>") << c.lookup;
    EXPECT_EQ(NameKeyHash{}(c.lookup), std::hash<std::string>{}(util::normalize_ident(c.lookup))) << c.lookup;
  }
  for (const char* n : {"mixed", "MIXED", "mIxEd"}) {
    EXPECT_EQ(s.indices_of(n).size(), 1u) << n;
    EXPECT_EQ(s.get_indices(n).size(), 1u) << n;
    EXPECT_TRUE(s.get_index(n, "MIXED_I")) << n;
    EXPECT_EQ(s.get_triggers_for_table(n).size(), 1u) << n;
    EXPECT_EQ(s.get_object_type(n), SchemaObjectType::Table) << n;
  }
  EXPECT_TRUE(s.indices_of("mixe").empty());
  for (const char* n : {"vw", "VW", "Vw"}) {
    EXPECT_TRUE(s.get_view(n)) << n;
    EXPECT_EQ(s.get_object_type(n), SchemaObjectType::View) << n;
  }
  EXPECT_FALSE(s.get_view("mixed"));
  EXPECT_FALSE(s.get_object_type("v"));
}

// Many objects of every kind: index names are found by name whatever their case, through adding,
// dropping, the private copy and the clone, and a dropped name is free again.
TEST(SchemaNames, IndexNamesTrackAddsAndDrops) {
  Schema s = *Schema::with_options(false);
  auto index = [](std::string name, std::string on) {
    Index i;
    i.name = std::move(name);
    i.table_name = std::move(on);
    return std::make_shared<const Index>(std::move(i));
  };
  constexpr int kTables = 300;
  for (int t = 0; t < kTables; ++t) {
    const std::string n = fmt::format("Tab{}", t);
    ASSERT_TRUE(s.add_btree_table(table(("CREATE TABLE " + n + "(a, b)").c_str(), 2 + t)));
    ASSERT_TRUE(s.add_index(index(fmt::format("Ix{}_a", t), n)));
    ASSERT_TRUE(s.add_index(index(fmt::format("Ix{}_b", t), n)));
    View v;
    v.name = fmt::format("View{}", t);
    ASSERT_TRUE(s.add_view(std::move(v)));
  }
  struct Case {
    std::string name;
    std::optional<SchemaObjectType> kind;
  } cases[] = {
      {"tab7", SchemaObjectType::Table},   {"TAB299", SchemaObjectType::Table}, {"ix0_a", SchemaObjectType::Index},
      {"IX299_B", SchemaObjectType::Index}, {"iX150_a", SchemaObjectType::Index}, {"view3", SchemaObjectType::View},
      {"ix300_a", std::nullopt},            {"ix1_", std::nullopt},              {"ix1_a ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.get_object_type(c.name), c.kind) << c.name;
  // Every kind clashes with every other, in any case.
  EXPECT_FALSE(s.add_btree_table(table("CREATE TABLE IX5_A(x)")));
  EXPECT_FALSE(s.add_index(index("TAB5", "Tab6")));
  EXPECT_FALSE(s.add_index(index("ix5_a", "Tab6")));
  View v;
  v.name = "IX9_B";
  EXPECT_FALSE(s.add_view(std::move(v)));

  // A dropped index, and every index of a dropped table, frees its name.
  s.remove_index(*s.get_index("tab5", "IX5_A"));
  s.remove_indices_for_table("TAB6");
  s.remove_table("Tab6");
  for (const char* n : {"ix5_a", "Ix6_a", "IX6_B"}) {
    EXPECT_FALSE(s.get_object_type(n)) << n;
    EXPECT_TRUE(s.is_unique_idx_name(n)) << n;
  }
  EXPECT_EQ(s.get_object_type("ix5_b"), SchemaObjectType::Index);
  EXPECT_FALSE(s.is_unique_idx_name("IX5_B"));
  ASSERT_TRUE(s.add_btree_table(table("CREATE TABLE ix6_a(x)", 1000)));
  ASSERT_TRUE(s.add_index(index("IX5_A", "Tab5")));

  // The clone knows the same names, and drops in it leave the original alone.
  auto copy = s.try_clone();
  ASSERT_TRUE(copy);
  for (const auto& c : cases) {
    if (c.name.starts_with("ix6") || c.name.starts_with("IX6")) continue;
    EXPECT_EQ(copy->get_object_type(c.name), s.get_object_type(c.name)) << c.name;
  }
  EXPECT_FALSE(copy->add_index(index("ix5_a", "Tab7")));
  copy->remove_indices_for_table("tab7");
  EXPECT_FALSE(copy->get_object_type("IX7_A"));
  EXPECT_EQ(s.get_object_type("IX7_A"), SchemaObjectType::Index);
}

TEST(CustomTypes, BuiltinsDomainsAndChains) {
  Schema s = *Schema::with_options(true);
  EXPECT_EQ(s.get_type_def_unchecked("BOOL"), s.get_type_def_unchecked("boolean"));
  EXPECT_EQ(s.get_type_def_unchecked("int8"), s.get_type_def_unchecked("bigint"));
  EXPECT_EQ(s.get_type_def_unchecked("varchar")->value_input_type(), "text");
  EXPECT_EQ(s.get_type_def_unchecked("numeric")->value_input_type(), "any");
  EXPECT_EQ(s.get_type_def_unchecked("numeric")->user_params().size(), 2u);
  EXPECT_FALSE(s.get_type_def("uuid", false));
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN positive AS INTEGER NOT NULL CHECK (value > 0)"));
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN small AS positive CHECK (value < 10)"));
  auto chain = s.resolve_base_type_chain("SMALL");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->base, "integer");
  EXPECT_EQ(chain->chain.size(), 2u);
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN loop1 AS loop2"));
  ASSERT_TRUE(s.add_type_from_sql("CREATE DOMAIN loop2 AS loop1"));
  auto loop = s.resolve_base_type_chain("loop1");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().to_string(), "Parse error: circular type dependency detected: loop1");
  auto bad = s.add_type_from_sql("SELECT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Parse error: invalid type sql: SELECT 1");

  // A STRICT table of domain columns gets the domains' NOT NULL and CHECKs, outer domain first;
  // its stored text does not carry them, so loading it again does not multiply them.
  ASSERT_TRUE(s.add_btree_table(table("CREATE TABLE t(a small, b varchar(5)) STRICT")));
  s.resolve_all_custom_type_affinities();
  s.resolve_all_custom_type_affinities();
  auto t = s.get_btree_table("t");
  EXPECT_TRUE(t->columns[0].notnull());
  EXPECT_FALSE(t->columns[0].explicit_notnull);
  ASSERT_EQ(t->check_constraints.size(), 2u);
  EXPECT_EQ(t->check_constraints[0].name, "small_0");
  EXPECT_EQ(testing::describe(t->check_constraints[0].expr), "a < 10");
  EXPECT_EQ(t->check_constraints[1].name, "positive_0");
  EXPECT_EQ(t->columns[1].affinity_code(), 2);
  EXPECT_EQ(t->to_sql(), "CREATE TABLE t (a small, b varchar(5)) STRICT");
}

TEST(Sequences, Validation) {
  struct Case {
    std::optional<int64_t> start, inc, min, max;
    const char* error;
    int64_t want_start, want_min, want_max;
  } cases[] = {
      {{}, {}, {}, {}, nullptr, 1, 1, INT64_MAX},
      {{}, -1, {}, {}, nullptr, -1, INT64_MIN, -1},
      {{}, -1, 0, {}, "MINVALUE (0) must be less than MAXVALUE (-1)", 0, 0, 0},
      {{}, 5, 10, {}, nullptr, 10, 10, INT64_MAX},
      {5, {}, 10, {}, "START value (5) cannot be less than MINVALUE (10)", 0, 0, 0},
      {{}, {}, 3, 3, "MINVALUE (3) must be less than MAXVALUE (3)", 0, 0, 0},
      {{}, 0, {}, {}, "INCREMENT must not be zero", 0, 0, 0},
      {20, {}, {}, 10, "START value (20) cannot be greater than MAXVALUE (10)", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = Sequence::new_("s", c.start, c.inc, c.min, c.max, false);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), std::string("Parse error: ") + c.error);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start, c.want_start);
    EXPECT_EQ(s->min_value, c.want_min);
    EXPECT_EQ(s->max_value, c.want_max);
  }
  EXPECT_EQ(autoincrement_sequence_name("Orders"), "__vantu_internal_autoincrement_Orders");
}

TEST(ForeignKeys, Resolution) {
  Schema s = *Schema::with_options(false);
  ASSERT_TRUE(s.add_btree_table(table("CREATE TABLE p(id INTEGER PRIMARY KEY, code TEXT UNIQUE)", 2)));
  ASSERT_TRUE(s.add_btree_table(table("CREATE TABLE q(id TEXT PRIMARY KEY) WITHOUT ROWID", 3)));
  ASSERT_TRUE(s.add_btree_table(table(
      "CREATE TABLE c(a REFERENCES p(id), b REFERENCES p(code), d REFERENCES q, e REFERENCES P(rowid))", 4)));
  Index u;
  u.name = "sqlite_autoindex_p_1", u.table_name = "p", u.unique = true;
  u.columns.emplace_back();
  u.columns[0].name = "code", u.columns[0].pos_in_table = 1;
  ASSERT_TRUE(s.add_index(std::make_shared<const Index>(u)));
  Index qk;
  qk.name = "sqlite_autoindex_q_1", qk.table_name = "q", qk.unique = true, qk.has_rowid = false;
  qk.columns.emplace_back();
  qk.columns[0].name = "id";
  ASSERT_TRUE(s.add_index(std::make_shared<const Index>(qk)));
  auto child = s.get_btree_table("c");
  const auto& fks = child->foreign_keys;
  auto a = s.resolve_fk(fks[0], child, *s.get_btree_table("p"), true);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->parent_uses_rowid);
  auto b = s.resolve_fk(fks[1], child, *s.get_btree_table("p"), true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->parent_unique_index->name, "sqlite_autoindex_p_1");
  auto d = s.resolve_fk(fks[2], child, *s.get_btree_table("q"), true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parent_cols, std::vector<std::string>{"id"});
  auto e = s.resolve_fk(fks[3], child, *s.get_btree_table("p"), true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Runtime error: foreign key mismatch referencing \"P\"");
  auto missing = s.resolved_fks_for_child("Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Runtime error: foreign key mismatch - \"nope\" referencing \"<unknown>\"");
}

TEST(TriggersAndViews, OrderRemovalAndCircularViews) {
  Schema s = *Schema::with_options(false);
  for (const char* n : {"t1", "t2"}) {
    Trigger t;
    t.name = n;
    s.add_trigger(std::move(t), "T");
  }
  auto list = s.get_triggers_for_table("t");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "t2");
  ASSERT_TRUE(s.remove_trigger("T2"));
  EXPECT_EQ(s.get_triggers_for_table("t").size(), 1u);
  EXPECT_EQ(s.remove_trigger("nope").error().to_string(), "Parse error: no such trigger: nope");
  EXPECT_EQ(s.remove_view("MyView").error().to_string(), "Parse error: no such view: myview");

  View v{"v", "CREATE VIEW v AS SELECT 1", {}, {}};
  ViewExpansion one, other;
  ASSERT_TRUE(one.process(v));
  ASSERT_TRUE(other.process(v));  // another compilation expanding the same view is no cycle
  auto again = one.process(v);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Parse error: view v is circularly defined");
  one.done(v);
  EXPECT_TRUE(one.process(v));
}

}  // namespace
}  // namespace vantu::core::schema
