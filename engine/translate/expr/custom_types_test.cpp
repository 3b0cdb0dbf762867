// Custom-typed values in expressions: CAST to custom types and domains, a type's own operators,
// decoding of stored column values, and the named registers type expressions read.
#include <gtest/gtest.h>

#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/expr_test_util.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;
using testing::ExprHarness;
using testing::parse_one_expr;

// The names of the instructions from `from` on, joined by spaces.
std::string opcodes(const ProgramBuilder& b, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < b.insns().size(); ++i) out += std::string(i > from ? " " : "") + std::string(b.insns()[i].name());
  return out;
}

std::vector<std::string> called(const ProgramBuilder& b) {
  std::vector<std::string> out;
  for (const auto& in : b.insns())
    if (in.opcode() == Opcode::Function) out.push_back(in.get<insn::Function>().func->func.to_string());
  return out;
}

struct CustomFixture {
  ExprHarness h;
  std::unique_ptr<Resolver> res;
  ProgramBuilder b;
  CustomFixture() {
    EXPECT_TRUE(h.schema->add_type_from_sql(
        "CREATE TYPE money(value integer) BASE integer ENCODE value * 100 DECODE value / 100 OPERATOR '<' money_lt"));
    EXPECT_TRUE(h.schema->add_type_from_sql("CREATE DOMAIN positive AS INTEGER NOT NULL CHECK (value > 0) CHECK (value < 100)"));
    res = h.resolver();
  }
};

TEST(CustomTypes, CastConvertsToTheBaseThenEncodes) {
  CustomFixture f;
  uint32_t t = f.b.alloc_register();
  // bigint has no ENCODE: the base type's conversion alone, so '12abc' becomes 12.
  ASSERT_TRUE(translate_expr(f.b, nullptr, parse_one_expr("CAST('12abc' AS BIGINT)"), t, *f.res));
  EXPECT_EQ(opcodes(f.b), "String8 Cast");
  EXPECT_EQ(f.b.insns()[1].get<insn::Cast>().affinity, Affinity::Integer);
  // money encodes: value * 100, with "value" read from the cast register.
  const size_t from = f.b.insns().size();
  ASSERT_TRUE(translate_expr(f.b, nullptr, parse_one_expr("CAST(5 AS money)"), t, *f.res));
  EXPECT_EQ(opcodes(f.b, from), "Integer Cast Copy Integer Multiply");
  EXPECT_TRUE(f.b.named_registers.empty());
  // An ordinary type name keeps its affinity, whatever its size clause.
  const size_t from2 = f.b.insns().size();
  ASSERT_TRUE(translate_expr(f.b, nullptr, parse_one_expr("CAST(1 AS CHARACTER(10))"), t, *f.res));
  EXPECT_EQ(f.b.insns()[from2 + 1].get<insn::Cast>().affinity, Affinity::Text);
}

TEST(CustomTypes, DomainConstraints) {
  CustomFixture f;
  uint32_t t = f.b.alloc_register();
  ASSERT_TRUE(translate_expr(f.b, nullptr, parse_one_expr("CAST(?1 AS positive)"), t, *f.res));
  std::vector<std::string> halts;
  for (const auto& in : f.b.insns()) {
    if (in.opcode() == Opcode::HaltIfNull) {
      EXPECT_EQ(in.get<insn::HaltIfNull>().err_code, 1299);
      halts.push_back(in.get<insn::HaltIfNull>().description);
    }
    if (in.opcode() == Opcode::Halt) {
      EXPECT_EQ(in.get<insn::Halt>().err_code, 275);
      halts.push_back(in.get<insn::Halt>().description);
    }
  }
  EXPECT_EQ(halts, (std::vector<std::string>{"domain positive does not allow null values",
                                             "value for domain positive violates check constraint \"positive_0\"",
                                             "value for domain positive violates check constraint \"positive_1\""}));
  EXPECT_TRUE(f.b.named_registers.empty());
}

struct StrictTable {
  std::shared_ptr<const schema::BTreeTable> table;
  plan::TableReferences refs;
  StrictTable(ProgramBuilder& b) {
    auto t = schema::BTreeTable::from_sql("CREATE TABLE t(id INTEGER PRIMARY KEY, m money, r REAL) STRICT", 2);
    EXPECT_TRUE(t);
    table = std::make_shared<const schema::BTreeTable>(std::move(*t));
    plan::JoinedTable jt;
    jt.table = plan::Table::btree(table);
    jt.identifier = "t";
    jt.internal_id = ast::TableInternalId{1};
    refs.add_joined_table(std::move(jt));
    b.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::BTreeTable(table));
  }
  static Expr col(size_t i) { return Expr{Expr::Column{std::nullopt, ast::TableInternalId{1}, i, i == 0}}; }
};

// A type with only "<": a > b calls it as (b, a), a >= b as NOT (a, b), a <= b as NOT (b, a); = finds
// nothing. The literal is encoded first, so the function sees two stored forms.
TEST(CustomTypes, OperatorsOfATypeAndDecodedReads) {
  CustomFixture f;
  StrictTable st(f.b);
  const Expr m = StrictTable::col(1);
  const Expr ten = Expr::literal(ast::Literal::numeric("10"));
  auto lt = find_custom_type_operator(m, ten, ast::Operator::Less, &st.refs, *f.res);
  ASSERT_TRUE(lt);
  EXPECT_FALSE(lt->swap || lt->negate);
  auto gt = find_custom_type_operator(m, ten, ast::Operator::Greater, &st.refs, *f.res);
  ASSERT_TRUE(gt);
  EXPECT_TRUE(gt->swap && !gt->negate);
  auto ge = find_custom_type_operator(m, ten, ast::Operator::GreaterEquals, &st.refs, *f.res);
  ASSERT_TRUE(ge);
  EXPECT_TRUE(!ge->swap && ge->negate);
  auto le = find_custom_type_operator(m, ten, ast::Operator::LessEquals, &st.refs, *f.res);
  ASSERT_TRUE(le);
  EXPECT_TRUE(le->swap && le->negate);
  EXPECT_FALSE(find_custom_type_operator(m, ten, ast::Operator::Equals, &st.refs, *f.res));
  EXPECT_FALSE(find_custom_type_operator(m, Expr::literal(ast::Literal::string("'x'")), ast::Operator::Less, &st.refs, *f.res))
      << "a text literal does not match the type's integer input";
  EXPECT_FALSE(find_custom_type_operator(m, StrictTable::col(2), ast::Operator::Less, &st.refs, *f.res));

  uint32_t t = f.b.alloc_register();
  ASSERT_TRUE(translate_expr(f.b, &st.refs, Expr::binary(m, ast::Operator::Greater, ten), t, *f.res));
  EXPECT_EQ(called(f.b), (std::vector<std::string>{"money_lt"}));
  const auto& call = f.b.insns().back().opcode() == Opcode::Copy ? f.b.insns()[f.b.insns().size() - 2] : f.b.insns().back();
  ASSERT_EQ(call.opcode(), Opcode::Function);
  // The stored value of m is read and decoded (value / 100) before it is compared... and the
  // literal is encoded (value * 100) into the other argument.
  size_t multiplies = 0, divides = 0;
  for (const auto& in : f.b.insns()) {
    multiplies += in.opcode() == Opcode::Multiply;
    divides += in.opcode() == Opcode::Divide;
  }
  EXPECT_EQ(multiplies, 1u);
  EXPECT_EQ(divides, 1u);
  EXPECT_TRUE(f.b.named_registers.empty());

  // A plain read of m: Column, then NULL skips DECODE; no RealAffinity for a custom type.
  ProgramBuilder b2;
  StrictTable st2(b2);
  uint32_t t2 = b2.alloc_register();
  ASSERT_TRUE(translate_expr(b2, &st2.refs, m, t2, *f.res));
  EXPECT_EQ(opcodes(b2), "Column IsNull Copy Integer Divide");
  b2.keep_encoded = true;
  const size_t from = b2.insns().size();
  ASSERT_TRUE(translate_expr(b2, &st2.refs, m, t2, *f.res));
  EXPECT_EQ(opcodes(b2, from), "Column");
}

}  // namespace
}  // namespace vantu::core
