// Expression translation: the errors of every branch, constant hoisting, the collation an
// expression carries, parameters, instruction shapes of comparisons and conditions, column and
// rowid reads through table references, and the expression utilities.
#include <gtest/gtest.h>

#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/translate/expr/expr_test_util.hpp"
#include "engine/translate/expr/self_table.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/vdbe/in_list_set.hpp"
#include "parser/render/render.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;
using testing::ExprHarness;
using testing::parse_one_expr;
using testing::RowColumn;
using testing::RunResult;

// Where each instruction of a built program ended up: hoisted code follows the body's Halt.
size_t position_of(const PreparedProgram& p, Opcode op) {
  for (size_t i = 0; i < p.insns.size(); ++i)
    if (p.insns[i].opcode() == op) return i;
  return SIZE_MAX;
}

// Every error text of expression translation, by the expression that raises it.
TEST(TranslateExpr, ErrorTexts) {
  struct Case {
    std::string expr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"main.t.c", "Parse error: DoublyQualified should have been rewritten in optimizer"},
      {"EXISTS (SELECT 1)", "Parse error: EXISTS is not supported in this position"},
      {"1 IN (SELECT 1)", "Parse error: IN (...subquery) is not supported in this position"},
      {"1 IN t", "Parse error: Table expression is not supported in this position"},
      {"(SELECT 1)", "Parse error: Subquery is not supported in this position"},
      {"(1, 2) + (3, 4)", "Parse error: row value misused"},
      {"(1, 2) = 1", "Parse error: all arguments to binary operator = must return the same number of values. Got: (2) = (1)"},
      {"(1, 2) != (1, 2, 3)",
       "Parse error: all arguments to binary operator != must return the same number of values. Got: (2) != (3)"},
      {"(1, 2) BETWEEN 0 AND 3",
       "Parse error: all arguments to BETWEEN must return the same number of values. Got: (2) BETWEEN (1) AND (1)"},
      {"CASE (1, 2) WHEN 1 THEN 2 END", "Parse error: base expression in CASE must return 1 value. Got: (2)"},
      {"CASE WHEN (1, 2) THEN 2 END", "Parse error: when expression in CASE must return 1 value. Got: (2)"},
      {"CASE WHEN 1 THEN (1, 2) END", "Parse error: then expression in CASE must return 1 value. Got: (2)"},
      {"CASE WHEN 1 THEN 2 ELSE (1, 2) END", "Parse error: else expression in CASE must return 1 value. Got: (2)"},
      {"1 IN (1, (2, 3))", "Parse error: all arguments to IN list must return the same number of values, got: (1) IN (2)"},
      {"-(1, 2) = 1", "Parse error: argument to unary operator - must return 1 value. Got: (2)"},
      {"(1, 2) LIKE 'q'", "Parse error: left operand of LIKE must return 1 value. Got: (2)"},
      {"'a' LIKE (1, 2)", "Parse error: right operand of LIKE must return 1 value. Got: (2)"},
      {"(1, 2) ISNULL", "Parse error: argument to IS NULL must return 1 value. Got: (2)"},
      {"(1, 2) NOTNULL = 1", "Parse error: argument to NOT NULL must return 1 value. Got: (2)"},
      {"(1, 2) COLLATE nocase = 1", "Parse error: argument to COLLATE must return 1 value. Got: (2)"},
      {"CAST((1, 2) AS TEXT) = 1", "Parse error: argument to CAST must return 1 value. Got: (2)"},
      {"abs((1, 2))", "Parse error: argument 1 to function call abs must return 1 value. Got: (2)"},
      {"'a' COLLATE no_such_collation", "Parse error: no such collation sequence: no_such_collation"},
      {"RAISE(FAIL, 'x')", "Parse error: RAISE() may only be used within a trigger-program"},
      {"RAISE(ROLLBACK, 'x')", "Parse error: RAISE() may only be used within a trigger-program"},
      {"RAISE(IGNORE)", "Parse error: RAISE() may only be used within a trigger-program"},
  };
  ExprHarness h;
  for (const auto& c : cases) EXPECT_EQ(h.value(c.expr), c.error) << c.expr;
}

// Nodes the parser does not produce in expressions, and the register-range check.
TEST(TranslateExpr, ErrorTextsOfBuiltNodes) {
  ExprHarness h;
  ProgramBuilder b;
  auto res = h.resolver();
  uint32_t r = b.alloc_register();
  auto err = [&](const Expr& e) {
    auto x = translate_expr(b, nullptr, e, r, *res);
    return x ? std::string("ok") : x.error().to_string();
  };
  EXPECT_EQ(err(Expr{Expr::Name{ast::Name::bare("x")}}), "Parse error: ast::Expr::Name is not supported in this position");
  EXPECT_EQ(err(Expr{Expr::Default{}}), "Parse error: DEFAULT is only valid in INSERT VALUES");
  EXPECT_EQ(err(Expr{Expr::Parenthesized{}}), "Parse error: parenthesized expression with no arguments");
  EXPECT_EQ(err(Expr::literal(ast::Literal::keyword("abc"))), "Parse error: Keyword in WHERE clause is not supported");
  EXPECT_EQ(err(Expr{Expr::Raise{ast::ResolveType::Replace, std::nullopt}}), "Parse error: REPLACE is not valid for RAISE");
  EXPECT_EQ(err(Expr{Expr::Raise{ast::ResolveType::Abort, std::nullopt}}), "Parse error: RAISE requires an error message");
  EXPECT_EQ(err(Expr{Expr::Column{std::nullopt, ast::TableInternalId{0}, 1, false}}),
            "Parse error: SELF_TABLE column reference outside of generated column context");
  // Three values written from a target that has only two registers allocated.
  uint32_t target = b.alloc_registers(2);
  auto x = translate_expr(b, nullptr, parse_one_expr("(1, 2, 3)"), target, *res);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().to_string(),
            fmt::format("Parse error: insufficient registers allocated for expression vector write (start={}, count=3, "
                        "next_free={})",
                        target, target + 2));
  // A double-quoted name that is no column: a string, or refused.
  EXPECT_EQ(h.value("\"abc\""), "text 'abc'");
  h.reject_dq = true;
  EXPECT_EQ(h.value("\"abc\""), "Parse error: no such column: abc");
}

// Every error text of condition translation.
TEST(TranslateCondition, ErrorTexts) {
  ExprHarness h;
  ProgramBuilder b;
  auto res = h.resolver();
  BranchOffset l = b.allocate_label();
  ConditionMetadata meta{false, l, l, l};
  auto err = [&](const Expr& e) {
    auto x = translate_condition_expr(b, nullptr, e, meta, *res);
    return x ? std::string("ok") : x.error().to_string();
  };
  const std::vector<std::pair<Expr, std::string>> cases = {
      {Expr{Expr::Register{1}},
       "Parse error: Register in WHERE clause is currently unused. Consider removing Resolver::expr_to_reg_cache and "
       "using Expr::Register instead"},
      {parse_one_expr("1 COLLATE nocase"), "Parse error: Collate in WHERE clause is not supported"},
      {parse_one_expr("x"), "Parse error: DoublyQualified/Id/Qualified should have been rewritten to Column during binding"},
      {parse_one_expr("t.x"), "Parse error: DoublyQualified/Id/Qualified should have been rewritten to Column during binding"},
      {parse_one_expr("EXISTS (SELECT 1)"), "Parse error: EXISTS in WHERE clause is not supported"},
      {parse_one_expr("count(*)"), "Parse error: FunctionCallStar in WHERE clause is not supported"},
      {parse_one_expr("1 IN (SELECT 1)"), "Parse error: IN (...subquery) in WHERE clause is not supported"},
      {parse_one_expr("1 IN t"), "Parse error: Table expression in WHERE clause is not supported"},
      {Expr{Expr::Name{ast::Name::bare("x")}}, "Parse error: Name as a direct predicate in WHERE clause is not supported"},
      {parse_one_expr("(1, 2)"), "Parse error: parenthesized conditional should have exactly one expression"},
      {parse_one_expr("RAISE(ABORT, 'x')"), "Parse error: RAISE in WHERE clause is not supported"},
      {parse_one_expr("(SELECT 1)"), "Parse error: Subquery in WHERE clause is not supported"},
      {Expr{Expr::Default{}}, "Parse error: DEFAULT is only valid in INSERT VALUES"},
      {Expr{Expr::SubqueryResult{ast::TableInternalId{5}, std::nullopt, false,
                                 ast::SubqueryType{ast::SubqueryType::RowValue{1, 2}}}},
       "Parse error: sub-select returns 2 columns - expected 1"},
      {parse_one_expr("a.b.c"), "Parse error: DoublyQualified/Id/Qualified should have been rewritten to Column during binding"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(err(e), want) << parser::render::to_sql(e);
}

// Literal values, parameters and the forms of NULL tests, CASE and RAISE that run.
TEST(TranslateExpr, Values) {
  ExprHarness h;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'it''s'", "text 'it's'"},
      {"''", "text ''"},
      {"x'0aFf'", "blob 0aff"},
      {"TRUE", "int 1"},
      {"FALSE", "int 0"},
      {"0x7fffffffffffffff", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"~5", "int -6"},
      {"~2.7", "int -3"},
      {"~NULL", "NULL"},
      {"~1e30", "int -9223372036854775808"},
      {"CASE 1 WHEN NULL THEN 1 ELSE 2 END", "int 2"},
      {"CASE WHEN NULL THEN 1 END", "NULL"},
      {"NULL IS NOT FALSE", "int 1"},
      {"NULL IS TRUE", "int 0"},
      {"NULL IS FALSE", "int 0"},
      {"NULL IS NOT TRUE", "int 1"},
      {"2 NOT IN (1, NULL)", "NULL"},
      {"1 NOT IN (1, NULL)", "int 0"},
      {"(1, 2) IN ((3, NULL))", "int 0"},
      {"(1, 2) IN ((1, NULL))", "NULL"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(h.value(e), want) << e;
}

// CURRENT_DATE and friends read the clock when the statement runs, once per run (hoisted), through
// date(), time() and datetime() without arguments; random() = random() calls random() twice.
TEST(TranslateExpr, ClockAndRandomAreEvaluatedAtRunTime) {
  ExprHarness h;
  auto res = h.resolver();
  ProgramBuilder b;
  b.prologue();
  uint32_t r = b.alloc_registers(4);
  for (auto [i, text] : {std::pair{0, "CURRENT_DATE"}, {1, "CURRENT_TIME"}, {2, "CURRENT_TIMESTAMP"}})
    ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr(text), r + i, *res));
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("random() = random()"), r + 3, *res));
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 4});
  b.epilogue();
  PreparedProgram p = b.build(false, "");
  const size_t halt = position_of(p, Opcode::Halt);
  std::vector<std::string> body_calls, hoisted_calls;
  for (size_t i = 0; i < p.insns.size(); ++i)
    if (p.insns[i].opcode() == Opcode::Function)
      (i < halt ? body_calls : hoisted_calls).push_back(p.insns[i].get<insn::Function>().func->func.to_string());
  EXPECT_EQ(hoisted_calls, (std::vector<std::string>{"date", "time", "datetime"}));
  EXPECT_EQ(body_calls, (std::vector<std::string>{"random", "random"}));
}

TEST(TranslateExpr, RaiseOutsideAndInsideTriggers) {
  ExprHarness h;
  EXPECT_EQ(h.value("RAISE(ABORT, 'stop it')"), "Runtime error: stop it");
  h.trigger_scope = std::pair{std::string("trg"), size_t{0}};
  ProgramBuilder b;
  auto res = h.resolver();
  uint32_t r = b.alloc_register();
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("RAISE(FAIL, 'no')"), r, *res));
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("RAISE(IGNORE)"), r, *res));
  ASSERT_EQ(b.insns().size(), 2u);
  const auto& fail = b.insns()[0].get<insn::Halt>();
  EXPECT_EQ(fail.err_code, 1811);
  EXPECT_EQ(fail.description, "no");
  const auto& ignore = b.insns()[1].get<insn::Halt>();
  EXPECT_EQ(ignore.err_code, 0);
  EXPECT_EQ(ignore.on_error, ast::ResolveType::Ignore);
}

TEST(TranslateExpr, ParametersAreRecordedWithTheirNames) {
  ExprHarness h;
  ProgramBuilder b;
  auto res = h.resolver();
  uint32_t r = b.alloc_registers(5);
  parser::Parser p("SELECT ?, ?7, :x, @y, $z");
  auto cmd = p.next_cmd();
  ASSERT_TRUE(cmd && *cmd);
  const auto& core = *(**cmd).stmt().get_if<ast::Select>()->body.select.get_if<ast::OneSelect::Select>();
  for (size_t i = 0; i < core.columns.size(); ++i)
    ASSERT_TRUE(translate_expr(b, nullptr, core.columns[i].get_if<ast::ResultColumn::Expr>()->expr,
                               r + static_cast<uint32_t>(i), *res));
  std::vector<uint32_t> indexes;
  for (const auto& in : b.insns()) indexes.push_back(in.get<insn::Variable>().index);
  EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 7, 8, 9, 10}));
  EXPECT_EQ(b.parameters().index_of(":x"), 8u);
  EXPECT_EQ(b.parameters().index_of("@y"), 9u);
  EXPECT_EQ(b.parameters().index_of("$z"), 10u);
  EXPECT_EQ(b.parameters().count(), 10u);
}

TEST(TranslateExpr, ConstantsAreHoistedWithTheirBranches) {
  ExprHarness h;
  auto res = h.resolver();
  {
    ProgramBuilder b;
    b.prologue();
    uint32_t r = b.alloc_register();
    ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("1 + 2"), r, *res));
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
    b.epilogue();
    PreparedProgram p = b.build(false, "");
    EXPECT_GT(position_of(p, Opcode::Add), position_of(p, Opcode::Halt)) << "1 + 2 runs once, in the prologue";
  }
  {
    ProgramBuilder b;
    b.prologue();
    uint32_t r = b.alloc_register();
    ASSERT_TRUE(translate_expr_no_constant_opt(b, nullptr, parse_one_expr("5 * 7"), r, *res,
                                               NoConstantOptReason::RegisterReuse));
    ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("CASE WHEN ?1 THEN 5 ELSE 6 END"), r, *res));
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
    b.epilogue();
    PreparedProgram p = b.build(false, "");
    const size_t halt = position_of(p, Opcode::Halt);
    // Other code writes r: 5 * 7 runs once into a register of its own, which the body copies into r.
    const size_t multiply = position_of(p, Opcode::Multiply);
    const size_t copy = position_of(p, Opcode::Copy);
    EXPECT_GT(multiply, halt);
    ASSERT_LT(copy, halt);
    EXPECT_EQ(p.insns[copy].get<insn::Copy>().dst_reg, r);
    EXPECT_EQ(p.insns[copy].get<insn::Copy>().src_reg, p.insns[multiply].get<insn::Multiply>().dest);
    EXPECT_NE(p.insns[multiply].get<insn::Multiply>().dest, r);
    size_t integers_in_body = 0;
    for (size_t i = 0; i < halt; ++i) integers_in_body += p.insns[i].opcode() == Opcode::Integer;
    EXPECT_EQ(integers_in_body, 0u) << "5 and 7 run once; the CASE moves with both branches";
    EXPECT_GT(position_of(p, Opcode::IfNot), halt);
  }
  // A constant expression whose code jumps inside itself runs correctly once hoisted.
  EXPECT_EQ(h.value("CASE WHEN 1 THEN 'a' ELSE 'b' END"), "text 'a'");
  EXPECT_EQ(h.value("1 IN (2, 1)"), "int 1");
}

// The collation an expression carries never leaks into the next one, and a comparison uses the
// left operand's explicit, then the right's explicit, then the left's column collation.
TEST(TranslateExpr, CollationOfComparisons) {
  ExprHarness h;
  const std::vector<RowColumn> cols = {{"c", "TEXT", CollationSeq::NoCase(), "'abc'"},
                                       {"t", "TEXT", std::nullopt, "'abc'"}};
  RunResult r = h.run({"c", "'ABC' = t", "c = 'ABC'", "'ABC' = c", "t = c", "c = t COLLATE binary",
                       "t COLLATE nocase = 'ABC'", "+c = 'ABC'", "(c) = 'ABC'", "-c = 'ABC'"},
                      cols);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.rows.at(0), (std::vector<std::string>{"text 'abc'", "int 0", "int 1", "int 1", "int 1", "int 1",
                                                      "int 1", "int 1", "int 1", "int 0"}));
}

TEST(TranslateExpr, CollateSetsTheExplicitCollation) {
  ExprHarness h;
  ProgramBuilder b;
  auto res = h.resolver();
  uint32_t r = b.alloc_register();
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("'a' COLLATE rtrim"), r, *res));
  EXPECT_EQ(b.current_collation, (CollationCtx{{CollationSeq::Rtrim(), true}}));
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("'a'"), r, *res));
  EXPECT_EQ(b.current_collation, CollationCtx{});
  // An explicit COLLATE inside a function's arguments is the call's collation.
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("upper('a' COLLATE nocase)"), r, *res));
  EXPECT_EQ(b.current_collation, (CollationCtx{{CollationSeq::NoCase(), true}}));
}

// Comparison shapes: value form, condition form (negated on false), equal operands, IN lists.
TEST(TranslateExpr, ComparisonInstructionShapes) {
  ExprHarness h;
  auto res = h.resolver();
  res->register_affinities[1] = Affinity::Integer;
  res->register_affinities[2] = Affinity::Text;
  {
    ProgramBuilder b;
    b.alloc_registers(2);
    uint32_t t = b.alloc_register();
    Expr e = Expr::binary(Expr{Expr::Register{1}}, ast::Operator::Less, Expr{Expr::Register{2}});
    ASSERT_TRUE(translate_expr(b, nullptr, e, t, *res));
    // Copy, Copy, Integer 1, Lt, ZeroOrNull.
    ASSERT_EQ(b.insns().size(), 5u);
    const auto& lt = b.insns()[3].get<insn::Lt>();
    EXPECT_EQ(lt.flags.affinity_letter(), 'C') << "INTEGER against TEXT compares as NUMERIC";
    EXPECT_FALSE(lt.flags.has_jump_if_null());
    EXPECT_EQ(b.insns()[4].opcode(), Opcode::ZeroOrNull);
  }
  {
    ProgramBuilder b;
    b.alloc_registers(2);
    BranchOffset f = b.allocate_label();
    Expr e = Expr::binary(Expr{Expr::Register{1}}, ast::Operator::Less, Expr{Expr::Register{2}});
    ASSERT_TRUE(translate_condition_expr(b, nullptr, e, ConditionMetadata{false, f, f, f}, *res));
    ASSERT_EQ(b.insns().size(), 3u);
    const auto& ge = b.insns()[2].get<insn::Ge>();
    EXPECT_EQ(ge.target_pc, f);
    EXPECT_TRUE(ge.flags.has_jump_if_null());
  }
  {
    // x = x compiles x once.
    ProgramBuilder b;
    b.alloc_registers(2);
    uint32_t t = b.alloc_register();
    Expr e = Expr::binary(Expr{Expr::Register{1}}, ast::Operator::Equals, Expr{Expr::Register{1}});
    ASSERT_TRUE(translate_expr(b, nullptr, e, t, *res));
    EXPECT_EQ(b.insns()[0].opcode(), Opcode::Copy);
    EXPECT_EQ(b.insns()[1].opcode(), Opcode::Integer);
  }
  {
    // x IN (1, 2, 3) with NULL routed as false: the set's test (not found jumping to false), then
    // for the values it leaves Eq, Eq, then Ne jumping on NULL; no NULL register.
    ProgramBuilder b;
    b.alloc_registers(2);
    BranchOffset f = b.allocate_label();
    Expr e = parse_one_expr("x IN (1, 2, 3)");
    testing::bind_to_registers(e, {{"x", "", std::nullopt, "1"}}, 1);
    ASSERT_TRUE(translate_condition_expr(b, nullptr, e, ConditionMetadata{false, f, f, f}, *res));
    std::vector<Opcode> ops;
    for (const auto& in : b.insns()) ops.push_back(in.opcode());
    EXPECT_EQ(ops, (std::vector<Opcode>{Opcode::Copy, Opcode::InSet, Opcode::Integer, Opcode::Eq, Opcode::Integer,
                                        Opcode::Eq, Opcode::Integer, Opcode::Ne}));
    EXPECT_TRUE(b.insns().back().get<insn::Ne>().flags.has_jump_if_null());
    const auto& set = b.insns()[1].get<insn::InSet>();
    EXPECT_EQ(set.not_found_pc, f);
    EXPECT_EQ(set.found_pc, b.insns()[3].get<insn::Eq>().target_pc) << "found goes where a match goes";
    EXPECT_EQ(set.set->kind(), InListSet::Kind::Integer);
  }
  {
    // Lists the set does not answer alone keep the chain only: one element, a real, a NULL, a
    // non-literal, texts under NOCASE or under a numeric affinity, texts and integers together.
    const std::vector<RowColumn> cols = {{"x", "", std::nullopt, "1"},
                                         {"c", "TEXT", CollationSeq::NoCase(), "'a'"},
                                         {"n", "INTEGER", std::nullopt, "1"}};
    for (const char* sql : {"x IN (1)", "x IN (1, 2, 3.0)", "x IN (1, 2, NULL)", "x IN (1, 2, n)",
                            "c IN ('a', 'b', 'c')", "n IN ('1', '2', '3')", "x IN (1, '2', 3)"}) {
      ProgramBuilder b;
      b.alloc_registers(4);
      BranchOffset f = b.allocate_label();
      Expr e = parse_one_expr(sql);
      testing::bind_to_registers(e, cols, 1);
      auto res2 = h.resolver();
      res2->register_affinities[2] = Affinity::Text;
      res2->register_collations[2] = CollationSeq::NoCase();
      res2->register_affinities[3] = Affinity::Integer;
      ASSERT_TRUE(translate_condition_expr(b, nullptr, e, ConditionMetadata{false, f, f, f}, *res2)) << sql;
      for (const auto& in : b.insns()) EXPECT_NE(in.opcode(), Opcode::InSet) << sql;
    }
  }
  {
    // IS NULL as a condition jumping on false: one NotNull.
    ProgramBuilder b;
    b.alloc_registers(2);
    BranchOffset f = b.allocate_label();
    Expr e = Expr{Expr::IsNull{Expr{Expr::Register{1}}}};
    ASSERT_TRUE(translate_condition_expr(b, nullptr, e, ConditionMetadata{false, f, f, f}, *res));
    ASSERT_EQ(b.insns().size(), 2u);
    EXPECT_EQ(b.insns()[1].opcode(), Opcode::NotNull);
  }
}

struct TableFixture {
  std::shared_ptr<const schema::BTreeTable> table;
  plan::TableReferences refs;
  ProgramBuilder b;
  CursorID cursor = 0;

  explicit TableFixture(std::string_view create_sql) {
    auto t = schema::BTreeTable::from_sql(create_sql, 2);
    EXPECT_TRUE(t) << create_sql;
    table = std::make_shared<const schema::BTreeTable>(std::move(*t));
    plan::JoinedTable jt;
    jt.table = plan::Table::btree(table);
    jt.identifier = table->name;
    jt.internal_id = ast::TableInternalId{1};
    refs.add_joined_table(std::move(jt));
    cursor = b.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::BTreeTable(table));
  }
  Expr column(size_t i) const {
    return Expr{Expr::Column{std::nullopt, ast::TableInternalId{1}, i, table->columns[i].is_rowid_alias()}};
  }
};

// The expression cache: an equivalent expression is one Copy from the cached register, the newest
// entry wins, nothing is consulted while the cache is disabled, and the cached collation returns.
TEST(TranslateExpr, ExpressionCache) {
  ExprHarness h;
  auto res = h.resolver();
  TableFixture f("CREATE TABLE t(a TEXT COLLATE nocase, b INTEGER)");
  auto one = Expr::literal(ast::Literal::numeric("1"));
  auto ab = Expr::binary(f.column(1), ast::Operator::Add, one);
  auto ba = Expr::binary(one, ast::Operator::Add, f.column(1));
  ASSERT_TRUE(cache_scalar_expr_reg(*res, ab, 40, false, &f.refs));
  ASSERT_TRUE(cache_scalar_expr_reg(*res, f.column(0), 41, false, &f.refs));
  ASSERT_TRUE(cache_scalar_expr_reg(*res, Expr{Expr::Parenthesized{{ab}}}, 42, false, &f.refs));
  f.b.advance_next_free_register(50);
  uint32_t t = f.b.alloc_register();
  ASSERT_TRUE(translate_expr(f.b, &f.refs, ba, t, *res));
  EXPECT_NE(f.b.insns().front().opcode(), Opcode::Copy) << "disabled: computed from the row";
  res->expr_to_reg_cache_enabled = true;
  const size_t before = f.b.insns().size();
  ASSERT_TRUE(translate_expr(f.b, &f.refs, ba, t, *res));
  ASSERT_EQ(f.b.insns().size(), before + 1);
  EXPECT_EQ(f.b.insns().back().get<insn::Copy>().src_reg, 42u) << "the newest equivalent entry";
  ASSERT_TRUE(translate_expr(f.b, &f.refs, f.column(0), t, *res));
  EXPECT_EQ(f.b.insns().back().get<insn::Copy>().src_reg, 41u);
  EXPECT_EQ(f.b.current_collation, (CollationCtx{{CollationSeq::NoCase(), false}}));
  auto missing = cache_scalar_expr_reg(*res, Expr{Expr::Column{std::nullopt, ast::TableInternalId{9}, 0, false}}, 43,
                                       false, &f.refs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Parse error: table not found");
  EXPECT_EQ(res->expr_cache_len(), 3u);
}

// BETWEEN evaluates its operand once: both comparisons read the operand's register.
TEST(TranslateExpr, BetweenEvaluatesItsOperandOnce) {
  ExprHarness h;
  auto res = h.resolver();
  ProgramBuilder b;
  uint32_t t = b.alloc_register();
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("?1 BETWEEN 1 AND 5"), t, *res));
  size_t variables = 0;
  for (const auto& in : b.insns()) variables += in.opcode() == Opcode::Variable;
  EXPECT_EQ(variables, 1u);
}

TEST(ExprUtils, EquivalenceOnlyForStableValues) {
  struct Case {
    std::string a, b;
    bool equivalent;
  };
  const std::vector<Case> cases = {
      {"a + b", "b + a", true},
      {"(a + b)", "b + a", true},
      {"a - b", "b - a", false},
      {"a = b", "b = a", true},
      {"a COLLATE nocase = b", "b = a COLLATE nocase", false},
      {"abs(a)", "ABS(a)", true},
      {"random()", "random()", false},
      {"no_such_function(a)", "no_such_function(a)", false},
      {"?1", "?1", false},
      {"a < b", "b > a", false},
      {"CASE a WHEN 1 THEN 2 END", "CASE a WHEN 1 THEN 2 END", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exprs_are_equivalent(parse_one_expr(c.a), parse_one_expr(c.b)), c.equivalent) << c.a << " vs " << c.b;
}

TEST(ExprUtils, VectorSizesAndParts) {
  const std::vector<std::pair<std::string, size_t>> sizes = {
      {"(1, 2, 3)", 3}, {"((1, 2))", 2}, {"(5)", 1}, {"(1, 2) = (3, 4)", 1}, {"(a, b) IN ((1, 2), (3, 4))", 1},
      {"(a, b) MATCH 'q'", 1}, {"(1, 2) BETWEEN (0, 0) AND (3, 3)", 1}};
  for (const auto& [e, n] : sizes) {
    auto r = expr_vector_size(parse_one_expr(e));
    ASSERT_TRUE(r) << e;
    EXPECT_EQ(*r, n) << e;
  }
  EXPECT_EQ(sanitize_string("'it''s'"), "it's");
  EXPECT_EQ(sanitize_string("''"), "");
  auto u = unwrap_parens_owned(parse_one_expr("((x))"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->second, 2u);
  EXPECT_TRUE(u->first.is<Expr::Id>());
  auto bad = unwrap_parens_owned(parse_one_expr("(x, y)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Parse error: expected single expression in parentheses");
  auto parts = as_binary_components(parse_one_expr("(a = b)"));
  ASSERT_TRUE(parts && *parts);
  EXPECT_EQ((*parts)->op, ast::Operator::Equals);
  auto like = as_binary_components(parse_one_expr("a NOT LIKE b"));
  ASSERT_TRUE(like && *like);
  EXPECT_FALSE((*like)->op.has_value());
  EXPECT_TRUE((*like)->like_not);
  EXPECT_FALSE(*as_binary_components(parse_one_expr("(a, b) = (c, d)")));
  EXPECT_FALSE(*as_binary_components(parse_one_expr("a + b")));
  EXPECT_TRUE(expr_contains_nondeterministic_call(parse_one_expr("random() + 1")));
  EXPECT_FALSE(expr_contains_nondeterministic_call(parse_one_expr("abs(x)")));
}

TEST(ExprAffinity, DataTypesAndAffinities) {
  const std::vector<std::pair<std::string, uint8_t>> kinds = {
      {"'abc'", 2}, {"1.5", 1}, {"NULL", 0}, {"CASE WHEN c THEN 1 ELSE 'a' END", 3}, {"abs(1)", 7},
      {"1 || 2", 6}, {"-'a'", 1}, {"+'a'", 2}, {"CAST(1 AS TEXT)", 6}, {"CAST(1 AS INT)", 5}, {"x'00'", 4}};
  for (const auto& [e, k] : kinds) EXPECT_EQ(expr_data_type(parse_one_expr(e), nullptr), k) << e;
  EXPECT_EQ(get_expr_affinity_info(parse_one_expr("CAST(x AS TEXT)"), nullptr, nullptr), ExprAffinityInfo::of(Affinity::Text));
  EXPECT_EQ(get_expr_affinity_info(parse_one_expr("'5'"), nullptr, nullptr), ExprAffinityInfo::none());
  EXPECT_EQ(comparison_affinity(ExprAffinityInfo::of(Affinity::Text), ExprAffinityInfo::of(Affinity::Blob)), Affinity::Blob);
  EXPECT_EQ(comparison_affinity(ExprAffinityInfo::of(Affinity::Real), ExprAffinityInfo::none()), Affinity::Real);
  EXPECT_EQ(comparison_affinity(ExprAffinityInfo::none(), ExprAffinityInfo::none()), Affinity::Blob);
  EXPECT_EQ(resolve_collation_name("no_such_collation", nullptr), CollationSeq::Binary());
  EXPECT_EQ(explicit_collation(parse_one_expr("(a COLLATE nocase) COLLATE rtrim"), nullptr), CollationSeq::Rtrim());
}

// Every error text of function calls, by the call that raises it.
TEST(TranslateFunction, ErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no_such_fn(1)", "no such function: no_such_fn"},
      {"sum(1)", "misuse of aggregate function sum()"},
      {"max(1)", "misuse of aggregate function max()"},
      {"count(*)", "misuse of aggregate function count(*)"},
      {"sum(1) OVER ()", "misuse of window function sum()"},
      {"row_number()", "misuse of window function row_number()"},
      {"random(1)", "random function with arguments"},
      {"changes(1)", "changes function with more than 0 arguments"},
      {"abs()", "abs function with no arguments"},
      {"ABS(1, 2)", "abs function called with not exactly 1 arguments"},
      {"hex()", "hex function must have exactly 1 argument"},
      {"trim()", "trim function with no arguments"},
      {"round(1, 2, 3)", "round function called with more than 2 arguments"},
      {"instr(1)", "instr function must have two argument"},
      {"timediff(1)", "wrong number of arguments to function timediff()"},
      {"replace(1, 2)", "wrong number of arguments to function replace()"},
      {"substr(1)", "wrong number of arguments to function substr()"},
      {"concat()", "wrong number of arguments to function concat()"},
      {"concat_ws(',')", "wrong number of arguments to function concat_ws()"},
      {"min()", "wrong number of arguments to function min()"},
      {"like('a')", "like function with less than 2 arguments"},
      {"sqlite_source_id(1)", "sqlite_version function with arguments"},
      {"likely(1, 2)", "likely function must have exactly 1 argument"},
      {"unlikely()", "Unlikely function must have exactly 1 argument"},
      {"likelihood(1)", "likelihood() function must have exactly 2 arguments"},
      {"likelihood(1, 'a')", "second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"likelihood(1, 1)", "second argument to likelihood() must be a floating point number with decimal point"},
      {"likelihood(1, 1.5)", "second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"coalesce()", "coalesce function with no arguments"},
      {"coalesce(1)", "coalesce function with less than 2 arguments"},
      {"ifnull(1)", "ifnull function requires exactly 2 arguments"},
      {"iif(1)", "iif function with less than 2 arguments"},
      {"attach('x')", "ATTACH should be handled at statement level, not as expression"},
      {"detach('x')", "DETACH should be handled at statement level, not as expression"},
      {"stat_get(1)", "stat_get is an internal function used by ANALYZE"},
      {"conn_txn_id()", "conn_txn_id is an internal function used by CDC"},
      {"pi(1)", "pi function with arguments"},
      {"sqrt()", "sqrt function with no arguments"},
      {"pow(1)", "pow function called with not exactly 2 arguments"},
      {"log(1, 2, 3)", "log function called with more than 2 arguments"},
      {"vector_slice(1)", "vector_slice function called with not exactly 3 arguments"},
      {"vector()", "vector function with no arguments"},
      {"json()", "json function with no arguments"},
      {"json_error_position(1, 2)", "json_error_position function with not exactly 1 argument"},
      {"json_type(1, 2, 3)", "json_type function called with more than 2 arguments"},
      {"json_object(1)", "json_object function requires an even number of arguments"},
      {"json_patch(1)", "json_patch function called with not exactly 2 arguments"},
      {"json_object(*)", "json_object(*) requires a FROM clause"},
  };
  ExprHarness h;
  for (const auto& [e, want] : cases) EXPECT_EQ(h.value(e), "Parse error: " + want) << e;
}

// Special forms compile inline and run; other calls are one Function over consecutive registers.
TEST(TranslateFunction, SpecialFormsAndCallShapes) {
  ExprHarness h;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"coalesce(NULL, NULL, 3, 4)", "int 3"}, {"coalesce(NULL, NULL)", "NULL"}, {"ifnull(NULL, 'b')", "text 'b'"},
      {"ifnull(1, 'b')", "int 1"},            {"iif(0, 1, NULL, 2)", "NULL"},   {"iif(0, 1, 2)", "int 2"},
      {"iif(1, 'y', 'n')", "text 'y'"},        {"likely(5)", "int 5"},           {"likelihood(5, 0.5)", "int 5"},
      {"unlikely(NULL)", "NULL"}};
  for (const auto& [e, want] : cases) EXPECT_EQ(h.value(e), want) << e;
  ProgramBuilder b;
  auto res = h.resolver();
  uint32_t t = b.alloc_register();
  ASSERT_TRUE(translate_expr(b, nullptr, parse_one_expr("substr('abc', 2)"), t, *res));
  const auto& f = b.insns().back().get<insn::Function>();
  EXPECT_EQ(f.func->func.to_string(), "substr");
  EXPECT_EQ(f.func->arg_count, 2u);
  EXPECT_EQ(b.next_free_register(), f.start_reg + 3) << "substr always takes three registers";
  size_t not_nulls = 0;
  ProgramBuilder b2;
  uint32_t t2 = b2.alloc_register();
  ASSERT_TRUE(translate_expr(b2, nullptr, parse_one_expr("coalesce(?1, ?2, ?3)"), t2, *res));
  for (const auto& in : b2.insns()) not_nulls += in.opcode() == Opcode::NotNull;
  EXPECT_EQ(not_nulls, 2u);
}

// ---- Columns and rowids read through a query's table references ----

TEST(TranslateColumn, ReadsTableColumnsAndRowids) {
  ExprHarness h;
  auto res = h.resolver();
  TableFixture f("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT COLLATE nocase, r REAL, g AS (a || 'x'), z DEFAULT 7)");
  uint32_t t = f.b.alloc_register();
  ASSERT_TRUE(translate_expr(f.b, &f.refs, f.column(1), t, *res));
  EXPECT_EQ(f.b.current_collation, (CollationCtx{{CollationSeq::NoCase(), false}}));
  ASSERT_TRUE(translate_expr(f.b, &f.refs, f.column(0), t, *res));
  ASSERT_TRUE(translate_expr(f.b, &f.refs, f.column(2), t, *res));
  ASSERT_TRUE(translate_expr(f.b, &f.refs, f.column(4), t, *res));
  ASSERT_TRUE(translate_expr(f.b, &f.refs, Expr{Expr::RowId{std::nullopt, ast::TableInternalId{1}}}, t, *res));
  std::vector<Opcode> ops;
  for (const auto& in : f.b.insns()) ops.push_back(in.opcode());
  EXPECT_EQ(ops, (std::vector<Opcode>{Opcode::Column, Opcode::RowId, Opcode::Column, Opcode::RealAffinity,
                                      Opcode::Column, Opcode::RowId}));
  // z sits after the virtual column g, which takes no place in the record: position 3.
  EXPECT_EQ(f.b.insns()[4].get<insn::Column>().column, 3u);
  ASSERT_TRUE(f.b.insns()[4].get<insn::Column>().default_.has_value());
  EXPECT_EQ(testing::show(*f.b.insns()[4].get<insn::Column>().default_), "int 7");
  // The virtual column is computed from the row: a || 'x' over column a, then its affinity.
  const size_t before = f.b.insns().size();
  ASSERT_TRUE(translate_expr(f.b, &f.refs, f.column(3), t, *res));
  ops.clear();
  for (size_t i = before; i < f.b.insns().size(); ++i) ops.push_back(f.b.insns()[i].opcode());
  EXPECT_EQ(ops, (std::vector<Opcode>{Opcode::Column, Opcode::String8, Opcode::Concat, Opcode::Affinity}));
  EXPECT_EQ(f.b.insns()[before].get<insn::Column>().column, 1u);
}

TEST(TranslateColumn, RowidOfTableWithoutRowidIsRefused) {
  ExprHarness h;
  auto res = h.resolver();
  TableFixture f("CREATE TABLE w(a TEXT PRIMARY KEY, b) WITHOUT ROWID");
  uint32_t t = f.b.alloc_register();
  auto r = translate_expr(f.b, &f.refs, Expr{Expr::RowId{std::nullopt, ast::TableInternalId{1}}}, t, *res);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: no such column: rowid");
  auto out = translate_expr(f.b, &f.refs, Expr{Expr::Column{std::nullopt, ast::TableInternalId{1}, 9, false}}, t, *res);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Parse error: column index out of bounds");
}

// A self-table reference reads the register of its column in the row being written.
TEST(TranslateColumn, SelfTableRegisters) {
  ExprHarness h;
  auto res = h.resolver();
  auto t = schema::BTreeTable::from_sql("CREATE TABLE t(id INTEGER PRIMARY KEY, g AS (b + 1), b)", 2);
  ASSERT_TRUE(t);
  SelfTableContext ctx;
  ctx.table = std::make_shared<const schema::BTreeTable>(std::move(*t));
  ctx.first_reg = 10;
  ctx.rowid_alias_column = 0;
  ctx.rowid_reg = 20;
  ProgramBuilder b;
  b.advance_next_free_register(30);
  uint32_t target = b.alloc_register();
  auto self = [](size_t i) { return Expr{Expr::Column{std::nullopt, ast::TableInternalId{0}, i, false}}; };
  ASSERT_TRUE(with_self_table_context(ctx, [&] { return translate_expr(b, nullptr, self(2), target, *res); }));
  ASSERT_TRUE(with_self_table_context(ctx, [&] { return translate_expr(b, nullptr, self(0), target, *res); }));
  EXPECT_EQ(b.insns()[0].get<insn::Copy>().src_reg, 11u) << "b follows id; the virtual g takes no register slot";
  EXPECT_EQ(b.insns()[1].get<insn::Copy>().src_reg, 20u);
  EXPECT_EQ(current_self_table_scope(), nullptr);
  auto outside = translate_expr(b, nullptr, self(2), target, *res);
  ASSERT_FALSE(outside);
}

}  // namespace
}  // namespace vantu::core
