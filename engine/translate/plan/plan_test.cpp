#include "engine/translate/plan/plan.hpp"

#include <gtest/gtest.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/plan/test_util.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {
namespace {

using parser::ast::TableInternalId;
using testing::make_table;
using testing::parse_expr;

Expr col(size_t table, size_t column, bool alias = false) {
  return Expr{Expr::Column{std::nullopt, TableInternalId{table}, column, alias}};
}
Expr rowid(size_t table) { return Expr{Expr::RowId{std::nullopt, TableInternalId{table}}}; }

JoinedTable joined(BTreeTableRef t, size_t id, std::string ident = "", size_t db = 0) {
  JoinedTable jt;
  jt.table = Table::btree(t);
  jt.identifier = ident.empty() ? t->name : ident;
  jt.internal_id = TableInternalId{id};
  jt.database_id = db;
  return jt;
}

SelectPlan select_over(std::vector<JoinedTable> tables, std::vector<Expr> columns) {
  SelectPlan p;
  for (auto& t : tables) p.table_references.add_joined_table(std::move(t));
  for (auto& e : columns) p.result_columns.push_back(ResultSetColumn{std::move(e), std::nullopt, std::nullopt, false});
  return p;
}

std::shared_ptr<const schema::Index> make_index(std::string_view sql, const schema::BTreeTable& t, bool ephemeral = false) {
  auto i = schema::Index::from_sql(sql, 9, t);
  EXPECT_TRUE(i.has_value()) << sql;
  i->ephemeral = ephemeral;
  return std::make_shared<const schema::Index>(std::move(*i));
}

TEST(PlanModel, ResultColumnNames) {
  auto t = make_table("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b)");
  auto u = make_table("CREATE TABLE u(x, y)");
  TableReferences refs;
  refs.add_joined_table(joined(t, 1));
  refs.add_joined_table(joined(u, 2));
  auto sub = JoinedTable::new_subquery("s", select_over({joined(u, 3)}, {col(3, 0)}), std::nullopt, TableInternalId{4});
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  refs.add_joined_table(std::move(*sub));
  JoinedTable m = joined(u, 5);
  m.op = Operation{IndexMethodQuery{nullptr, 0, {}, {{1, 0}}}};
  refs.add_joined_table(std::move(m));
  OuterQueryReference outer{"o", TableInternalId{6}, Table::btree(t), {}, {}, std::nullopt, {}, std::nullopt, false, false, 0};
  refs.add_outer_query_reference(outer);

  struct Case { Expr expr; std::optional<std::string> alias, implicit, expected; std::string or_expr; } cases[] = {
      {col(1, 1), "x", std::nullopt, "x", "x"},
      {col(1, 1), std::nullopt, std::nullopt, "a", "a"},
      {rowid(1), std::nullopt, std::nullopt, "id", "id"},
      {rowid(2), std::nullopt, std::nullopt, "rowid", "rowid"},
      {rowid(4), std::nullopt, std::nullopt, "rowid", "rowid"},
      {col(4, 0), std::nullopt, std::nullopt, "x", "x"},
      {col(5, 0), std::nullopt, std::nullopt, "x", "x"},
      {col(5, 1), std::nullopt, std::nullopt, std::nullopt, "u.y"},
      {col(6, 2), std::nullopt, std::nullopt, "b", "b"},
      {col(6, 9), std::nullopt, std::nullopt, std::nullopt, "t.?"},
      {parse_expr("1+1"), std::nullopt, "1+1", "1+1", "1+1"},
      {parse_expr("1 + 1"), std::nullopt, std::nullopt, std::nullopt, "1 + 1"},
  };
  for (auto& c : cases) {
    ResultSetColumn rc{c.expr, c.alias, c.implicit, false};
    auto n = rc.name(refs);
    EXPECT_EQ(n ? std::optional<std::string>(*n) : std::nullopt, c.expected) << testing::sql(c.expr);
    if (c.expected || c.or_expr == "1 + 1") {
      EXPECT_EQ(rc.name_or_expr(refs), c.or_expr);
    }
  }
}

TEST(PlanModel, ReadsTableAndContainsTable) {
  auto t1 = make_table("CREATE TABLE t1(a)");
  auto t2 = make_table("CREATE TABLE t2(a)");
  auto t3 = make_table("CREATE TABLE t3(a)");
  auto other_t1 = make_table("CREATE TABLE t1(a)");
  SelectPlan inner = select_over({joined(t2, 2)}, {col(2, 0)});
  auto sub = *JoinedTable::new_subquery("s", std::move(inner), std::nullopt, TableInternalId{3});
  SelectPlan p = select_over({joined(t1, 1, "t1", 2), std::move(sub)}, {col(1, 0)});
  NonFromClauseSubquery where_sub;
  where_sub.internal_id = TableInternalId{5};
  where_sub.state.node = SubqueryState::Unevaluated{Box<Plan>(Plan::select(select_over({joined(t3, 4)}, {col(4, 0)})))};
  p.non_from_clause_subqueries.push_back(std::move(where_sub));
  Plan plan = Plan::select(std::move(p));

  EXPECT_TRUE(plan.reads_table(2, "T1"));
  EXPECT_FALSE(plan.reads_table(0, "t1"));  // another database's t1
  EXPECT_FALSE(plan.reads_table(2, "t1x"));
  EXPECT_TRUE(plan.reads_table(0, "T2"));   // inside the FROM-clause subquery
  EXPECT_TRUE(plan.reads_table(0, "t3"));   // inside the WHERE subquery
  EXPECT_TRUE(plan.select_contains_table(Table::btree(t2)));
  EXPECT_TRUE(plan.select_contains_table(Table::btree(t1)));
  EXPECT_FALSE(plan.select_contains_table(Table::btree(other_t1)));  // same name, other object
  EXPECT_FALSE(plan.select_contains_table(Table::btree(t3)));        // WHERE subqueries are not looked at

  // Once emitted, the WHERE subquery no longer counts, and its outer references are recorded.
  auto& s = plan.get_if<Plan::Select>()->plan->non_from_clause_subqueries[0];
  auto taken = s.consume_plan(EvalAt::Loop(1));
  EXPECT_TRUE(taken->reads_table(0, "t3"));
  EXPECT_FALSE(plan.reads_table(0, "t3"));
  auto* ev = s.state.get_if<SubqueryState::Evaluated>();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->evaluated_at, EvalAt::Loop(1));
  EXPECT_TRUE(ev->outer_ref_ids.empty());
  EXPECT_DEATH((void)s.consume_plan(EvalAt::BeforeLoop()), "subquery has already been evaluated");
}

TEST(PlanModel, OuterReferencesAndCorrelation) {
  auto t = make_table("CREATE TABLE t(a)");
  auto member = [&](bool uses) {
    SelectPlan p = select_over({joined(t, 2)}, {col(2, 0)});
    OuterQueryReference r{"o", TableInternalId{1}, Table::btree(t), {}, {}, std::nullopt, {}, std::nullopt, false, false, 0};
    if (uses) (void)r.col_used_mask.set(0);
    p.table_references.add_outer_query_reference(std::move(r));
    return p;
  };
  Plan compound{Plan::CompoundSelect{{{member(true), CompoundOperator::Union}}, Box<SelectPlan>(member(true)),
                                     std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(compound.used_outer_query_ref_ids(), (std::vector<TableInternalId>{{1}, {1}}));
  EXPECT_TRUE(member(true).is_correlated());
  EXPECT_FALSE(member(false).is_correlated());
  // Correlation through a FROM-clause subquery, and through a correlated expression subquery.
  auto sub = *JoinedTable::new_subquery("s", member(true), std::nullopt, TableInternalId{3});
  EXPECT_TRUE(select_over({std::move(sub)}, {}).is_correlated());
  SelectPlan with_sub = member(false);
  NonFromClauseSubquery nf;
  nf.correlated = true;
  with_sub.non_from_clause_subqueries.push_back(std::move(nf));
  EXPECT_TRUE(with_sub.is_correlated());
}

TEST(PlanModel, CompoundColumnAffinity) {
  auto t = make_table("CREATE TABLE t(i INTEGER, s TEXT, b BLOB)");
  auto m = [&](Expr e) { return select_over({joined(t, 1)}, {std::move(e)}); };
  struct Case { std::vector<SelectPlan> members; Affinity expected; } cases[] = {
      {{m(col(1, 0)), m(parse_expr("'x' || 'y'"))}, Affinity::Blob},
      {{m(col(1, 0)), m(parse_expr("1 + 2"))}, Affinity::Integer},
      {{m(parse_expr("3")), m(col(1, 0))}, Affinity::Integer},
      {{m(col(1, 1)), m(parse_expr("7"))}, Affinity::Blob},
      {{m(col(1, 1)), m(parse_expr("'z'"))}, Affinity::Text},
      {{m(col(1, 2)), m(parse_expr("1"))}, Affinity::Blob},
      {{m(parse_expr("1")), m(parse_expr("'a'"))}, Affinity::Blob},
      {{}, Affinity::Blob},
  };
  for (auto& c : cases) {
    std::vector<const SelectPlan*> ptrs;
    for (auto& p : c.members) ptrs.push_back(&p);
    EXPECT_EQ(compound_column_affinity(ptrs, 0), c.expected);
  }
}

TEST(PlanModel, SmallHelpers) {
  DmlSafety s;
  s.require(DmlSafetyReason::Trigger);
  s.require(DmlSafetyReason::Trigger);
  EXPECT_EQ(s.reasons, std::vector<DmlSafetyReason>{DmlSafetyReason::Trigger});
  s.require(DmlSafetyReason::FkCascade);
  s.require(DmlSafetyReason::SubqueryInWhere);
  s.require(DmlSafetyReason::FkCascade);
  EXPECT_EQ(s.reasons, (std::vector<DmlSafetyReason>{DmlSafetyReason::Trigger, DmlSafetyReason::FkCascade,
                                                      DmlSafetyReason::SubqueryInWhere}));

  // Placement order: BeforeLoop first, whatever the declaration order.
  EXPECT_LT(EvalAt::BeforeLoop(), EvalAt::Loop(0));
  EXPECT_LT(EvalAt::Loop(0), EvalAt::Loop(1));
  EXPECT_EQ(EvalAt::max(EvalAt::Loop(2), EvalAt::BeforeLoop()), EvalAt::Loop(2));
  EXPECT_EQ(EvalAt::max(EvalAt::BeforeLoop(), EvalAt::BeforeLoop()), EvalAt::BeforeLoop());

  auto t = make_table("CREATE TABLE t(a TEXT, b, c)");
  auto idx = make_index("CREATE INDEX i ON t(a, b)", *t);
  SeekDef d;
  d.prefix.push_back(SeekRangeConstraint{SortOrder::Asc, std::nullopt, std::nullopt, std::nullopt, Affinity::Text});
  d.start.last_component.node = SeekKeyComponent::None{};
  auto s1 = synthesized_seek_affinity_str(*idx, d);
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(*s1, "BAA");
  d.prefix[0].affinity = Affinity::Blob;
  d.start.last_component.node = SeekKeyComponent::Null{};
  EXPECT_EQ(synthesized_seek_affinity_str(*idx, d), nullptr);

  EXPECT_EQ((Operation{Search{Search::Seek{nullptr, {}}}}.index()), nullptr);
  EXPECT_EQ((Operation{IndexMethodQuery{idx, 0, {}, {}}}.index()), idx);
  EXPECT_EQ((Operation{Scan{Scan::BTreeTable{IterationDirection::Backwards, idx}}}.index()), idx);

  std::vector<WhereTerm> where{{parse_expr("((a = b))"), std::nullopt, false}, {parse_expr("(a, c) = (b, d)"), std::nullopt, false}};
  HashJoinKey k{0, BinaryExprSide::Rhs};
  EXPECT_EQ(testing::sql(k.get_build_expr(where)), "b");
  EXPECT_EQ(testing::sql(k.get_probe_expr(where)), "a");
  EXPECT_DEATH((void)(HashJoinKey{1, BinaryExprSide::Lhs}.get_build_expr(where)), "expected a valid binary expression");
}

TEST(TableReferences, FindAndMark) {
  auto t = make_table("CREATE TABLE t(a, b)");
  TableReferences refs;
  refs.add_joined_table(joined(t, 1, "x"));
  OuterQueryReference def{"c", TableInternalId{2}, Table::btree(t), {}, {}, std::nullopt, {}, 0, true, false, 0};
  OuterQueryReference x_outer{"x", TableInternalId{3}, Table::btree(t), {}, {}, std::nullopt, {}, std::nullopt, false, false, 1};
  refs.add_outer_query_reference(def);
  refs.add_outer_query_reference(x_outer);
  EXPECT_FALSE(refs.find_table_and_internal_id_by_identifier("c").has_value());
  EXPECT_EQ(refs.find_outer_query_ref_by_identifier("c")->internal_id, TableInternalId{2});
  EXPECT_EQ(refs.find_table_and_internal_id_by_identifier("x")->first, TableInternalId{1});
  EXPECT_FALSE(refs.find_table_and_internal_id_by_identifier("X").has_value());
  EXPECT_TRUE(refs.find_table_by_internal_id(TableInternalId{3})->is_outer);
  EXPECT_FALSE(refs.find_table_by_internal_id(TableInternalId{1})->is_outer);

  refs.mark_column_used(TableInternalId{1}, 5);
  EXPECT_EQ(refs.joined_tables[0].column_use_counts, (std::vector<size_t>{0, 0, 0, 0, 0, 1}));
  refs.mark_column_used(TableInternalId{1}, 5);
  EXPECT_EQ(refs.joined_tables[0].column_use_counts[5], 2u);
  refs.mark_column_used(TableInternalId{3}, 1);
  EXPECT_TRUE(refs.outer_query_refs[1].col_used_mask.get(1));
  EXPECT_DEATH(refs.mark_column_used(TableInternalId{42}, 0), "table with internal id 42 not found in table references");
}

TEST(TableReferences, SubqueryDerivedColumns) {
  auto t = make_table("CREATE TABLE t(a INTEGER, b TEXT COLLATE NOCASE)");
  SelectPlan p = select_over({joined(t, 1)}, {col(1, 0), col(1, 1)});
  p.result_columns[0].alias = "x";
  auto jt = JoinedTable::new_subquery("s", p, std::nullopt, TableInternalId{2});
  ASSERT_TRUE(jt.has_value());
  auto& cols = *jt->table.columns();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "x");
  EXPECT_EQ(cols[0].ty_str, "INTEGER");
  EXPECT_EQ(cols[0].affinity(), Affinity::Integer);
  EXPECT_EQ(cols[1].name, "b");
  EXPECT_EQ(cols[1].affinity(), Affinity::Text);
  EXPECT_EQ(cols[1].declared_collation(), CollationSeq::NoCase());
  EXPECT_TRUE(jt->op.get_if<Scan>()->is<Scan::Subquery>());
  EXPECT_FALSE(jt->table.as_subquery()->cte.has_value());

  // A CTE's column list renames; a compound names from its first member.
  SelectPlan lit = select_over({}, {parse_expr("1"), parse_expr("2")});
  auto cte = JoinedTable::new_subquery_from_plan("c", Plan::select(lit), std::nullopt, TableInternalId{3}, {"p", "q"}, 4, true);
  EXPECT_EQ((*cte->table.columns())[0].name, "p");
  EXPECT_EQ((*cte->table.columns())[1].name, "q");
  EXPECT_EQ(cte->table.as_subquery()->cte->id, 4u);
  EXPECT_TRUE(cte->table.as_subquery()->cte->materialize_hint);
  Plan compound{Plan::CompoundSelect{{{select_over({joined(t, 4)}, {col(4, 0)}), CompoundOperator::Union}},
                                     Box<SelectPlan>(select_over({}, {parse_expr("'x'")})), std::nullopt, std::nullopt,
                                     std::nullopt}};
  auto cj = JoinedTable::new_subquery_from_plan("u", std::move(compound), std::nullopt, TableInternalId{5}, {}, std::nullopt, false);
  EXPECT_EQ((*cj->table.columns())[0].name, "a");
  EXPECT_EQ((*cj->table.columns())[0].affinity(), Affinity::Blob);  // INTEGER against a text member
}

TEST(TableReferences, CoveringIndexes) {
  auto t = make_table("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, b, c)");
  auto ib = make_index("CREATE INDEX ib ON t(b)", *t);
  auto il = make_index("CREATE INDEX il ON t(lower(name))", *t);
  JoinedTable jt = joined(t, 1);
  EXPECT_FALSE(jt.index_is_covering(*ib));  // nothing read
  jt.mark_column_used(0);
  EXPECT_FALSE(jt.index_is_covering(*ib));  // only the rowid alias
  jt.mark_column_used(2);
  EXPECT_TRUE(jt.index_is_covering(*ib));
  jt.mark_column_used(3);
  EXPECT_FALSE(jt.index_is_covering(*ib));

  auto lower = [&] { return Expr{Expr::FunctionCall{parser::ast::Name::from_bytes("lower"), std::nullopt, {col(1, 1)}, {}, {}, {}}}; };
  TableReferences refs;
  refs.add_joined_table(joined(t, 1));
  JoinedTable& e = refs.joined_tables[0];
  e.mark_column_used(1);
  refs.register_expression_index_usage(lower());
  EXPECT_TRUE(e.index_is_covering(*il));
  refs.register_expression_index_usage(lower());
  EXPECT_EQ(e.expression_index_usages.size(), 1u);
  e.mark_column_used(1);  // name used a second time (alone, or in a second lower(name))
  EXPECT_FALSE(e.index_is_covering(*il));
  refs.reset_expression_index_usages();
  EXPECT_TRUE(e.expression_index_usages.empty());
}

TEST(TableReferences, CursorsByMode) {
  auto t = make_table("CREATE TABLE t(a, b)");
  auto ib = make_index("CREATE INDEX ib ON t(b)", *t);
  auto eph = make_index("CREATE INDEX ib ON t(b)", *t, true);
  schema::Schema schema;
  struct Case { OperationMode mode; std::shared_ptr<const schema::Index> index; bool table_cursor; } cases[] = {
      {OperationMode::select(), ib, false},
      {OperationMode::update(), ib, true},
      {OperationMode::delete_(), ib, true},
      {OperationMode::select(), eph, true},
      {OperationMode::select(), nullptr, true},
  };
  for (auto& c : cases) {
    ProgramBuilder b;
    JoinedTable jt = joined(t, 1);
    jt.mark_column_used(1);
    jt.op = Operation{Scan{Scan::BTreeTable{IterationDirection::Forwards, c.index}}};
    auto r = jt.open_cursors(b, c.mode, schema);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->table_cursor.has_value(), c.table_cursor);
    EXPECT_EQ(r->index_cursor.has_value(), c.index != nullptr);
    auto again = jt.open_cursors(b, c.mode, schema);  // reused, nothing new allocated
    EXPECT_EQ(again->table_cursor, r->table_cursor);
    EXPECT_EQ(again->index_cursor, r->index_cursor);
    auto found = jt.resolve_cursors(b, c.mode);
    EXPECT_EQ(found.table_cursor, r->table_cursor);
    EXPECT_EQ(found.index_cursor, r->index_cursor);
  }
}

TEST(TableReferences, UsingHiddenColumns) {
  auto u = make_table("CREATE TABLE u(Id, v, id2)");
  JoinedTable jt = joined(u, 2);
  EXPECT_TRUE(jt.using_dedup_hidden_cols()->is_empty());
  jt.join_info = JoinInfo{JoinType::Inner, {parser::ast::Name::from_bytes("ID")}, false};
  EXPECT_EQ(jt.using_dedup_hidden_cols()->to_vec(), std::vector<size_t>{0});
}

}  // namespace
}  // namespace vantu::core::plan
