#include "engine/translate/binding.hpp"

#include <gtest/gtest.h>

#include "engine/translate/test_support.hpp"
#include "parser/render/render.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;
using plan::TableReferences;

// Tables t1 (id 1), t2 (id 2), t3 (id 3) and the rest as each case joins them.
struct Fixture {
  std::shared_ptr<schema::Schema> main = [] {
    auto s = testing::schema_with({"CREATE TABLE t1(a, b, c)", "CREATE TABLE t2(a, d)", "CREATE TABLE t3(a, e)",
                                   "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID", "CREATE TABLE r(rowid, x)",
                                   "CREATE TABLE s(id INTEGER PRIMARY KEY, p pt, q INTEGER, n nest)",
                                   "CREATE TABLE aux_only(z)"});
    EXPECT_TRUE(s->add_type_from_sql("CREATE TYPE pt AS STRUCT(x INTEGER, y REAL)"));
    EXPECT_TRUE(s->add_type_from_sql("CREATE TYPE nest AS STRUCT(sub pt, k INTEGER)"));
    return s;
  }();
  testing::StandInDatabases dbs;
  Fixture() { dbs.attach(2, "aux", testing::schema_with({"CREATE TABLE t1(a, b, c)", "CREATE TABLE far(f)"})); }

  plan::JoinedTable joined(std::string_view table, std::string identifier, size_t id,
                           std::vector<std::string> using_ = {}, bool first = false) const {
    plan::JoinedTable jt;
    jt.table = plan::Table::btree(main->get_btree_table(table));
    jt.identifier = std::move(identifier);
    jt.internal_id = ast::TableInternalId{id};
    if (!first) {
      plan::JoinInfo info;
      for (auto& u : using_) info.using_.push_back(ast::Name::bare(u));
      jt.join_info = info;
    }
    return jt;
  }
  plan::OuterQueryReference outer(std::string_view table, std::string identifier, size_t id, size_t depth) const {
    plan::OuterQueryReference r;
    r.table = plan::Table::btree(main->get_btree_table(table));
    r.identifier = std::move(identifier);
    r.internal_id = ast::TableInternalId{id};
    r.scope_depth = depth;
    return r;
  }
};

// The bound expression as text (t<id>.c<index> for columns), or the error.
std::string bind_text(const char* text, TableReferences* tables, BindingBehavior behavior, const Resolver& resolver,
                 std::optional<std::span<const plan::ResultSetColumn>> result_columns = std::nullopt) {
  ast::Expr e = testing::parse_expr(text);
  auto r = bind_and_rewrite_expr(e, tables, result_columns, resolver, behavior);
  if (!r) return r.error().to_string();
  return parser::render::to_sql(e);
}

TEST(Binding, NamesOverJoinedTables) {
  Fixture f;
  Resolver resolver(*f.main, &f.dbs, nullptr, true, false);
  Resolver strict(*f.main, &f.dbs, nullptr, true, true);
  using B = BindingBehavior;
  struct Case { std::vector<plan::JoinedTable> from; const char* expr; std::string expected; bool reject_dq = false; } cases[] = {
      {{f.joined("t1", "t1", 1, {}, true)}, "a + B", "t1.c0 + t1.c1"},
      {{f.joined("t1", "t1", 1, {}, true)}, "T1.A", "t1.c0"},
      {{f.joined("t1", "t1", 1, {}, true)}, "rowid", "t1.rowid"},
      {{f.joined("t1", "t1", 1, {}, true)}, "_ROWID_ + oid", "t1.rowid + t1.rowid"},
      {{f.joined("t1", "t1", 1, {}, true)}, "t1.rowid", "t1.rowid"},
      {{f.joined("t1", "t1", 1, {}, true)}, "zz", "Parse error: no such column: zz"},
      {{f.joined("t1", "t1", 1, {}, true)}, "t1.zz", "Parse error: no such column: t1.zz"},
      {{f.joined("t1", "t1", 1, {}, true)}, "T1.ZZ", "Parse error: no such column: T1.ZZ"},
      {{f.joined("t1", "t1", 1, {}, true)}, "x.a", "Parse error: no such column: x.a"},
      {{f.joined("t1", "t1", 1, {}, true)}, "\"abc\"", "'abc'"},
      {{f.joined("t1", "t1", 1, {}, true)}, "\"abc\"", "Parse error: no such column: abc", true},
      {{f.joined("t1", "t1", 1, {}, true)}, "[abc]", "Parse error: no such column: abc"},
      {{f.joined("t1", "t1", 1, {}, true)}, "`abc`", "Parse error: no such column: abc"},
      {{f.joined("t1", "t1", 1, {}, true)}, "\"a\"", "t1.c0"},
      {{f.joined("t1", "t1", 1, {}, true), f.joined("t2", "t2", 2, {"a"})}, "a", "t1.c0"},
      {{f.joined("t1", "t1", 1, {}, true), f.joined("t2", "t2", 2)}, "a", "Parse error: ambiguous column name: a"},
      {{f.joined("t1", "t1", 1, {}, true), f.joined("t2", "t2", 2)}, "A", "Parse error: ambiguous column name: A"},
      {{f.joined("t1", "t1", 1, {}, true), f.joined("t2", "t2", 2)}, "d + t2.a", "t2.c1 + t2.c0"},
      {{f.joined("t1", "t1", 1, {}, true), f.joined("t2", "t2", 2)}, "rowid", "Parse error: ROWID is ambiguous"},
      {{f.joined("w", "w", 1, {}, true)}, "rowid", "Parse error: no such column: rowid"},
      {{f.joined("w", "w", 1, {}, true)}, "w.rowid", "Parse error: no such column: w.rowid"},
      {{f.joined("r", "r", 1, {}, true)}, "rowid", "t1.c0"},  // a real column named rowid
      // Two references named alike: the later one is ambiguous unless USING joins on the name.
      {{f.joined("t1", "x", 1, {}, true), f.joined("t2", "x", 2)}, "x.a", "Parse error: ambiguous column name: x.a"},
      {{f.joined("t1", "x", 1, {}, true), f.joined("t2", "x", 2, {"a"})}, "x.a", "t1.c0"},
      {{f.joined("t1", "x", 1, {}, true), f.joined("t2", "x", 2)}, "x.d", "t2.c1"},
      {{f.joined("t1", "x", 1, {}, true), f.joined("t2", "x", 2)}, "x.rowid", "Parse error: ambiguous column name: x.rowid"},
      // Three-part names.
      {{f.joined("t1", "t1", 1, {}, true)}, "aux.t1.a", "t1.c0"},
      {{f.joined("t1", "t1", 1, {}, true)}, "main.t1.b", "t1.c1"},
      {{f.joined("t1", "t1", 1, {}, true)}, "aux.far.f",
       "Parse error: table far is not in FROM clause \xE2\x80\x94 cross-database column references require the table "
       "to be explicitly joined"},
      {{f.joined("t1", "t1", 1, {}, true)}, "nodb.t1.zz", "Parse error: no such column: nodb.t1.zz"},
      {{f.joined("t1", "t1", 1, {}, true)}, "t1.a.f",
       "Parse error: column 'a' is not a STRUCT or UNION type; cannot access field 'f'"},
      // Fields of STRUCT columns.
      {{f.joined("s", "s", 1, {}, true)}, "s.p.y", "t1.c1.y"},
      {{f.joined("s", "s", 1, {}, true)}, "p.X", "t1.c1.x"},
      {{f.joined("s", "s", 1, {}, true)}, "s.q.x", "Parse error: column 'q' is not a STRUCT or UNION type; cannot access field 'x'"},
      {{f.joined("s", "s", 1, {}, true)}, "n.sub.x", "t1.c3.sub.x"},
      {{f.joined("s", "s", 1, {}, true)}, "id", "t1.c0"},
      // json_object(*) lists every column of every table.
      {{f.joined("t1", "t1", 1, {}, true), f.joined("t2", "t2", 2)}, "json_object(*)",
       "json_object ('a', t1.c0, 'b', t1.c1, 'c', t1.c2, 'a', t2.c0, 'd', t2.c1)"},
      {{f.joined("t1", "t1", 1, {}, true)}, "count(*)", "count (*)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expr);
    TableReferences refs;
    for (auto& t : c.from) refs.add_joined_table(t);
    EXPECT_EQ(bind_text(c.expr, &refs, B::TableColumnsFirst, c.reject_dq ? strict : resolver), c.expected);
  }
}

TEST(Binding, ColumnsAreMarkedUsed) {
  Fixture f;
  Resolver resolver(*f.main, &f.dbs, nullptr, true, false);
  TableReferences refs;
  refs.add_joined_table(f.joined("t1", "t1", 1, {}, true));
  refs.add_joined_table(f.joined("t2", "t2", 2));
  ASSERT_EQ(bind_text("c + d + t1.c + rowid IS NULL", &refs, BindingBehavior::TableColumnsFirst, resolver),
            "Parse error: ROWID is ambiguous");
  EXPECT_TRUE(refs.joined_tables[0].col_used_mask.get(2));
  EXPECT_FALSE(refs.joined_tables[0].col_used_mask.get(0));
  EXPECT_EQ(refs.joined_tables[0].column_use_counts.at(2), 2u);
  EXPECT_TRUE(refs.joined_tables[1].col_used_mask.get(1));
}

TEST(Binding, OuterQueryReferences) {
  Fixture f;
  Resolver resolver(*f.main, &f.dbs, nullptr, true, false);
  auto refs_with = [&](std::vector<plan::OuterQueryReference> outer) {
    TableReferences refs;
    refs.add_joined_table(f.joined("t3", "t3", 9, {}, true));
    for (auto& o : outer) refs.add_outer_query_reference(o);
    return refs;
  };
  struct Case { std::vector<plan::OuterQueryReference> outer; const char* expr; std::string expected; } cases[] = {
      // The inner FROM wins and never looks outward.
      {{f.outer("t1", "t1", 1, 1)}, "a", "t9.c0"},
      {{f.outer("t1", "t1", 1, 1)}, "b", "t1.c1"},
      // A nearer reference hides the name in references listed after it at a greater depth.
      {{f.outer("t1", "t1", 1, 1), f.outer("t2", "t2", 2, 2)}, "d", "t2.c1"},
      {{f.outer("t2", "t2", 2, 1), f.outer("t1", "t1", 1, 2)}, "a", "t9.c0"},
      {{f.outer("t1", "x1", 1, 1), f.outer("t1", "x2", 2, 2)}, "b", "t1.c1"},
      {{f.outer("t1", "x1", 1, 1), f.outer("t1", "x2", 2, 1)}, "b", "Parse error: ambiguous column name: b"},
      {{f.outer("t1", "t1", 1, 1)}, "t1.c", "t1.c2"},
      {{f.outer("t1", "t1", 1, 1)}, "t1.rowid", "t1.rowid"},
      {{f.outer("t1", "t1", 1, 1)}, "t1.zz", "Parse error: no such column: t1.zz"},
      // Same identifier at two depths: the nearest depth decides.
      {{f.outer("t1", "x", 1, 2), f.outer("t2", "x", 2, 1)}, "x.d", "t2.c1"},
      {{f.outer("t1", "x", 1, 2), f.outer("t2", "x", 2, 1)}, "x.b", "Parse error: no such column: x.b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expr);
    TableReferences refs = refs_with(c.outer);
    EXPECT_EQ(bind_text(c.expr, &refs, BindingBehavior::TableColumnsFirst, resolver), c.expected);
  }
  // A column hidden by a USING join of the outer query does not count.
  auto hidden = f.outer("t1", "t1", 1, 1);
  ASSERT_TRUE(hidden.using_dedup_hidden_cols.set(1).has_value());
  TableReferences refs = refs_with({hidden, f.outer("t2", "t2", 2, 1)});
  EXPECT_EQ(bind_text("b", &refs, BindingBehavior::TableColumnsFirst, resolver), "Parse error: no such column: b");
  // A row id read through an outer reference is recorded on it.
  TableReferences refs2 = refs_with({f.outer("t1", "t1", 1, 1)});
  ASSERT_EQ(bind_text("t1.rowid", &refs2, BindingBehavior::TableColumnsFirst, resolver), "t1.rowid");
  EXPECT_TRUE(refs2.outer_query_refs[0].rowid_referenced);
  // A CTE defined but not in FROM.
  auto cte = f.outer("t1", "c", 5, 1);
  cte.cte_definition_only = true;
  cte.cte_id = 0;
  TableReferences refs3 = refs_with({cte});
  EXPECT_EQ(bind_text("c.a", &refs3, BindingBehavior::TableColumnsFirst, resolver), "Parse error: no such column: c.a");
}

TEST(Binding, AliasesAndBehaviours) {
  Fixture f;
  Resolver resolver(*f.main, &f.dbs, nullptr, true, false);
  std::vector<plan::ResultSetColumn> cols;
  cols.push_back({ast::Expr{ast::Expr::Column{std::nullopt, ast::TableInternalId{1}, 0, false}}, "b", {}, false});
  cols.push_back({testing::parse_expr("x + 1"), "x", {}, false});  // x + 1 AS x: not bound yet
  using B = BindingBehavior;
  struct Case { const char* expr; B behavior; bool tables; std::string expected; } cases[] = {
      {"b", B::ResultColumnsFirst, true, "t1.c0"},   // the alias wins
      {"b", B::TableColumnsFirst, true, "t1.c1"},    // the column wins
      {"B", B::ResultColumnsFirst, true, "t1.c0"},
      {"b", B::TableColumnsOnly, true, "t1.c1"},
      {"x", B::TableColumnsOnly, true, "Parse error: no such column: x"},
      // The copy of x + 1 AS x is bound against the tables only, so this terminates.
      {"x", B::ResultColumnsFirst, true, "Parse error: no such column: x"},
      {"x", B::TableColumnsFirst, true, "Parse error: no such column: x"},
      {"zz", B::AllowUnboundIdentifiers, true, "Parse error: no such column: zz"},
      // Without table references (LIMIT, OFFSET).
      {"x", B::TableColumnsFirst, false, "Parse error: no such column: x"},
      {"b", B::ResultColumnsFirst, false, "Parse error: no such column: b"},
      {"t.x", B::TableColumnsOnly, false, "Parse error: no such column: t.x"},
      {"d.t.x", B::TableColumnsOnly, false, "Parse error: no such column: d.t.x"},
      {"x + t.y + d.t.z", B::AllowUnboundIdentifiers, false, "x + t.y + d.t.z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    TableReferences refs;
    refs.add_joined_table(f.joined("t1", "t1", 1, {}, true));
    EXPECT_EQ(bind_text(c.expr, c.tables ? &refs : nullptr, c.behavior, resolver, cols), c.expected);
  }
  // An alias whose expression reads columns binds them.
  cols[1].expr = testing::parse_expr("c + 1");
  TableReferences refs;
  refs.add_joined_table(f.joined("t1", "t1", 1, {}, true));
  ast::Expr e = testing::parse_expr("x * 2");
  ASSERT_TRUE(bind_and_rewrite_expr(e, &refs, cols, resolver, B::ResultColumnsFirst));
  // The copy replaces the name as one operand: (c + 1) * 2.
  const auto* mul = e.get_if<ast::Expr::Binary>();
  ASSERT_TRUE(mul != nullptr && mul->op == ast::Operator::Multiply);
  EXPECT_EQ(parser::render::to_sql(*mul->lhs), "t1.c2 + 1");
}

TEST(Binding, StructColumnAmbiguity) {
  Fixture f;
  Resolver resolver(*f.main, &f.dbs, nullptr, true, false);
  TableReferences refs;
  refs.add_joined_table(f.joined("s", "s1", 1, {}, true));
  refs.add_joined_table(f.joined("s", "s2", 2));
  EXPECT_EQ(bind_text("p.x", &refs, BindingBehavior::TableColumnsFirst, resolver),
            "Parse error: ambiguous column reference: 'p' \xE2\x80\x94 multiple tables have a struct/union column with "
            "this name");
}

}  // namespace
}  // namespace vantu::core
