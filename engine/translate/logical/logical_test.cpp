// The logical plan model: schema handles of nodes, the column lookup, equality and the debug form.
#include "engine/translate/logical/logical.hpp"

#include <gtest/gtest.h>

namespace vantu::core::logical {
namespace {

ColumnInfo col(std::string name, std::optional<std::string> table, std::optional<std::string> alias = std::nullopt,
               std::optional<std::string> database = std::nullopt) {
  return ColumnInfo{std::move(name), Type::Integer, std::move(database), std::move(table), std::move(alias)};
}

TEST(LogicalSchema, FindColumn) {
  LogicalSchema s{{
      col("a", "t1"),                      // 0
      col("a", "t2"),                      // 1
      col("b", "t1", "x"),                 // 2
      col("b", "x", "y"),                  // 3
      col("c", "t1", std::nullopt, "main"),  // 4
      col("c", "t1"),                      // 5
      col("d", "x.y.z"),                   // 6
      col("e", std::nullopt),              // 7 computed
  }};
  struct Case {
    const char* name;
    std::optional<const char*> qualifier;
    std::optional<size_t> expected;
  } cases[] = {
      {"a", std::nullopt, 0},   // first match in column order
      {"a", "t2", 1},
      {"a", "T2", std::nullopt},  // case matters
      {"A", std::nullopt, std::nullopt},
      {"b", "x", 2},            // alias x of table t1
      {"b", "y", 3},            // alias y
      {"c", "main.t1", 4},      // database and table
      {"c", "t1", 4},           // rule 3 also accepts the column with a database
      {"c", "other.t1", std::nullopt},  // two parts: no fallback to rule 3
      {"d", "x.y.z", 6},        // three parts: the whole qualifier against table and alias
      {"e", std::nullopt, 7},
      {"e", "t1", std::nullopt},  // a computed column is found only unqualified
  };
  for (const auto& c : cases) {
    auto q = c.qualifier ? std::optional<std::string_view>(*c.qualifier) : std::nullopt;
    auto found = s.find_column(c.name, q);
    SCOPED_TRACE(std::string(c.name) + " " + (c.qualifier ? *c.qualifier : "-"));
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->first, *c.expected);
      EXPECT_EQ(found->second, &s.columns[*c.expected]);
    }
  }
  // main.t1 never falls back to a column with the table t1 and no database.
  LogicalSchema no_db{{col("c", "t1")}};
  EXPECT_FALSE(no_db.find_column("c", "main.t1"));
}

TEST(LogicalPlan, SchemaHandles) {
  SchemaRef scan_schema = make_schema({col("a", "t")});
  PlanRef scan = make_plan(TableScan{"t", std::nullopt, scan_schema, std::nullopt});
  PlanRef sort = make_plan(Sort{scan, {}});
  PlanRef filter = make_plan(Filter{sort, LogicalExpr::literal(Value::integer(1))});
  PlanRef limit = make_plan(Limit{filter, std::nullopt, 3});
  PlanRef distinct = make_plan(Distinct{limit});
  EXPECT_EQ(filter->schema().get(), scan_schema.get());
  EXPECT_EQ(distinct->schema().get(), scan_schema.get());

  SchemaRef body_schema = make_schema({col("z", std::nullopt)});
  PlanRef body = make_plan(Projection{make_plan(CTERef{"c", scan_schema}), {LogicalExpr::column("a")}, body_schema});
  PlanRef with = make_plan(WithCTE{{{"c", scan}}, body});
  EXPECT_EQ(with->schema().get(), body_schema.get());
  EXPECT_STREQ(with->variant_name(), "WithCTE");
}

TEST(LogicalPlan, EqualityIsStructural) {
  auto build = [](int64_t lit, std::string table) {
    SchemaRef s = make_schema({col("a", table)});
    PlanRef scan = make_plan(TableScan{table, std::nullopt, s, std::nullopt});
    return make_plan(Filter{scan, LogicalExpr::binary(LogicalExpr::column("a"), ast::Operator::Greater,
                                                      LogicalExpr::literal(Value::integer(lit)))});
  };
  EXPECT_TRUE(plans_equal(build(1, "t"), build(1, "t")));
  EXPECT_FALSE(plans_equal(build(1, "t"), build(2, "t")));
  EXPECT_FALSE(plans_equal(build(1, "t"), build(1, "u")));
  // Sub-plans of subquery expressions compare by content.
  LogicalExpr e1{LogicalExpr::Exists{build(1, "t"), false}};
  LogicalExpr e2{LogicalExpr::Exists{build(1, "t"), false}};
  LogicalExpr e3{LogicalExpr::Exists{build(1, "t"), true}};
  EXPECT_EQ(e1, e2);
  EXPECT_NE(e1, e3);
}

TEST(LogicalPlan, DebugForm) {
  struct Case {
    LogicalExpr expr;
    const char* text;
  } cases[] = {
      {LogicalExpr::column("a", "t"), R"(Column(Column { name: "a", table: Some("t") }))"},
      {LogicalExpr::literal(Value::from_text("q\"x")),
       R"(Literal(Text(Text { value: "q\"x", subtype: Text })))"},
      {LogicalExpr{LogicalExpr::IsNull{Box<LogicalExpr>(LogicalExpr::column("b")), false}},
       R"(IsNull { expr: Column(Column { name: "b", table: None }), negated: false })"},
      {LogicalExpr::binary(LogicalExpr::column("a"), ast::Operator::Add, LogicalExpr::literal(Value::integer(1))),
       R"(BinaryExpr { left: Column(Column { name: "a", table: None }), op: Add, right: Literal(Numeric(Integer(1))) })"},
      {LogicalExpr{LogicalExpr::AggregateFunction{AggFunc::Count0, {}, true}},
       "AggregateFunction { fun: Count0, args: [], distinct: true }"},
      {LogicalExpr{LogicalExpr::Like{Box<LogicalExpr>(LogicalExpr::column("a")),
                                     Box<LogicalExpr>(LogicalExpr::literal(Value())), '\'', true}},
       R"(Like { expr: Column(Column { name: "a", table: None }), pattern: Literal(Null), escape: Some('\''), negated: true })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expr.debug_string(), c.text);

  // Names and text values are quoted alike: quote and backslash escaped, control bytes spelled out,
  // other bytes (UTF-8 included) kept.
  const std::string odd("a\"\\\n\r\t\0\x01\x7f\xc3\xa9", 11);
  const std::string quoted = R"("a\"\\\n\r\t\0\u{1}\u{7f})" + std::string("\xc3\xa9\"");
  EXPECT_EQ(LogicalExpr::column(odd).debug_string(), "Column(Column { name: " + quoted + ", table: None })");
  EXPECT_EQ(LogicalExpr::literal(Value::from_text(odd)).debug_string(),
            "Literal(Text(Text { value: " + quoted + ", subtype: Text }))");

  SchemaRef s = make_schema({ColumnInfo{"a", Type::Real, std::nullopt, "t", "u"}});
  PlanRef scan = make_plan(TableScan{"t", "u", s, std::nullopt});
  EXPECT_EQ(scan->debug_string(),
            R"(TableScan(TableScan { table_name: "t", alias: Some("u"), schema: LogicalSchema { columns: [ColumnInfo { )"
            R"(name: "a", ty: Real, database: None, table: Some("t"), table_alias: Some("u") }] }, projection: None }))");
  PlanRef lim = make_plan(Limit{scan, std::nullopt, 10});
  EXPECT_TRUE(lim->debug_string().starts_with("Limit(Limit { input: TableScan(TableScan {"));
  EXPECT_TRUE(lim->debug_string().ends_with(", skip: None, fetch: Some(10) })"));
}

}  // namespace
}  // namespace vantu::core::logical
