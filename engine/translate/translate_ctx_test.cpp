#include "engine/translate/translate_ctx.hpp"

#include <gtest/gtest.h>

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/test_support.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;

std::optional<ast::Expr> limit_part(const ast::Select& s, bool offset) {
  if (!s.limit) return std::nullopt;
  if (offset) return s.limit->offset;
  return s.limit->expr;
}

struct Compiled {
  std::vector<Opcode> body;  // the instructions init_limit emitted, in order
  std::string error;
  testing::RunResult run;    // one row: LIMIT counter, OFFSET counter, sum (NULL when absent)
};

// Compiles init_limit for the LIMIT/OFFSET of `select_sql` and runs it with a ResultRow of the three
// counters inside the "loop".
Compiled compile(std::string_view select_sql) {
  Compiled out;
  auto schema = testing::schema_with({});
  ast::Stmt stmt = testing::parse_stmt(select_sql);
  const auto& sel = *stmt.get_if<ast::Stmt::Select>();
  auto limit = limit_part(sel, false), offset = limit_part(sel, true);
  ProgramBuilder b;
  b.prologue();
  TranslateCtx ctx(b, Resolver(*schema, nullptr, nullptr, true, false), 0, false);
  ctx.label_main_loop_end = b.allocate_label();
  const uint32_t before = b.insn_count();
  auto r = init_limit(b, ctx, limit ? &*limit : nullptr, offset ? &*offset : nullptr);
  if (!r) {
    out.error = r.error().to_string();
    return out;
  }
  for (uint32_t i = before; i < b.insn_count(); ++i) out.body.push_back(b.insns()[i].opcode());
  const uint32_t row = b.alloc_registers_and_init_w_null(3);
  if (ctx.limit_ctx) b.emit_insn(insn::Copy{.src_reg = ctx.limit_ctx->reg_limit, .dst_reg = row, .extra_amount = 0});
  if (ctx.reg_offset) b.emit_insn(insn::Copy{.src_reg = *ctx.reg_offset, .dst_reg = row + 1, .extra_amount = 0});
  if (ctx.reg_limit_offset_sum)
    b.emit_insn(insn::Copy{.src_reg = *ctx.reg_limit_offset_sum, .dst_reg = row + 2, .extra_amount = 0});
  b.emit_insn(insn::ResultRow{.start_reg = row, .count = 3});
  b.preassign_label_to_next_insn(*ctx.label_main_loop_end);
  b.epilogue();
  out.run = testing::run_program(b.build_program(testing::new_connection(), false, std::string(select_sql)));
  return out;
}

TEST(InitLimit, CountersAndInstructions) {
  using O = Opcode;
  struct Case { const char* sql; std::vector<Opcode> body; std::string row; std::string error; } cases[] = {
      {"SELECT 1", {}, "NULL NULL NULL", ""},
      // A positive integer literal needs no test for zero.
      {"SELECT 1 LIMIT 10", {O::Integer}, "int 10 NULL NULL", ""},
      {"SELECT 1 LIMIT 2.0", {O::Real, O::MustBeInt, O::IfNot}, "int 2 NULL NULL", ""},
      {"SELECT 1 LIMIT '3'", {O::String8, O::MustBeInt, O::IfNot}, "int 3 NULL NULL", ""},
      {"SELECT 1 LIMIT 5 OFFSET 3", {O::Integer, O::Integer, O::MustBeInt, O::OffsetLimit},
       "int 5 int 3 int 8", ""},
      {"SELECT 1 LIMIT 5 OFFSET 1.0", {O::Integer, O::Real, O::MustBeInt, O::OffsetLimit},
       "int 5 int 1 int 6", ""},
      {"SELECT 1 LIMIT -1 OFFSET 2", {O::Integer, O::MustBeInt, O::Integer, O::MustBeInt, O::OffsetLimit, O::IfNot},
       "int -1 int 2 int -1", ""},
      {"SELECT 1 LIMIT 4 OFFSET '2'", {O::Integer, O::String8, O::MustBeInt, O::OffsetLimit}, "int 4 int 2 int 6", ""},
      {"SELECT 1 LIMIT 2, 7", {O::Integer, O::Integer, O::MustBeInt, O::OffsetLimit}, "int 7 int 2 int 9", ""},
      // LIMIT 0 skips the loop: no row.
      {"SELECT 1 LIMIT 0", {O::Integer, O::IfNot}, "", ""},
      // A value that cannot be made an integer stops the statement.
      {"SELECT 1 LIMIT 'x'", {O::String8, O::MustBeInt, O::IfNot}, "", "datatype mismatch"},
      {"SELECT 1 LIMIT 1.5", {O::Real, O::MustBeInt, O::IfNot}, "", "datatype mismatch"},
      {"SELECT 1 LIMIT ?", {O::Variable, O::MustBeInt, O::IfNot}, "", "datatype mismatch"},  // unbound: NULL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Compiled got = compile(c.sql);
    if (!got.error.empty()) {
      EXPECT_EQ(got.error, c.error);
      continue;
    }
    std::vector<Opcode> body;
    for (Opcode o : got.body)
      if (o != Opcode::Null) body.push_back(o);  // constant loads may come with their own preparation
    EXPECT_EQ(body.size(), c.body.size());
    for (size_t i = 0; i < std::min(body.size(), c.body.size()); ++i)
      EXPECT_EQ(opcode_name(body[i]), opcode_name(c.body[i])) << "at " << i;
    if (!c.error.empty()) {
      EXPECT_NE(got.run.error.find(c.error), std::string::npos) << got.run.error;
      continue;
    }
    EXPECT_EQ(got.run.error, "");
    std::string row;
    for (const auto& r : got.run.rows)
      for (const auto& v : r) row += (row.empty() ? "" : " ") + v;
    EXPECT_EQ(row, c.row);
  }
}

TEST(InitLimit, OffsetAloneAndReuse) {
  auto schema = testing::schema_with({});
  ProgramBuilder b;
  TranslateCtx ctx(b, Resolver(*schema, nullptr, nullptr, true, false), 0, false);
  ctx.label_main_loop_end = b.allocate_label();
  ast::Expr three = testing::parse_expr("3"), ten = testing::parse_expr("10");
  // An OFFSET without a LIMIT emits nothing at all.
  ASSERT_TRUE(init_limit(b, ctx, nullptr, &three));
  EXPECT_EQ(b.insn_count(), 0u);
  EXPECT_FALSE(ctx.reg_offset.has_value());
  ASSERT_TRUE(init_limit(b, ctx, &ten, &three));
  const uint32_t reg_limit = ctx.limit_ctx->reg_limit;
  const uint32_t reg_offset = *ctx.reg_offset;
  const uint32_t emitted = b.insn_count();
  // A second call reuses the LIMIT register, loads it again, and leaves OFFSET alone.
  ASSERT_TRUE(init_limit(b, ctx, &ten, &three));
  EXPECT_EQ(ctx.limit_ctx->reg_limit, reg_limit);
  EXPECT_EQ(*ctx.reg_offset, reg_offset);
  EXPECT_EQ(b.insn_count() - emitted, 1u);  // Integer (a positive literal needs no IfNot)
  // A counter loaded elsewhere is not loaded here.
  TranslateCtx other(b, Resolver(*schema, nullptr, nullptr, true, false), 0, false);
  other.label_main_loop_end = b.allocate_label();
  other.limit_ctx = LimitCtx{77, false};
  const uint32_t at = b.insn_count();
  ASSERT_TRUE(init_limit(b, other, &ten, nullptr));
  ASSERT_EQ(b.insn_count() - at, 1u);
  EXPECT_EQ(b.insns()[at].opcode(), Opcode::IfNot);
}

TEST(TranslateContext, PerTableState) {
  auto schema = testing::schema_with({});
  ProgramBuilder b;
  const BranchOffset before = b.allocate_label();
  TranslateCtx ctx(b, Resolver(*schema, nullptr, nullptr, true, false), 3, true);
  EXPECT_EQ(ctx.labels_main_loop.size(), 3u);
  // No table has metadata until it is given some; then only that table has.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ctx.left_join(i), nullptr);
    EXPECT_EQ(ctx.semi_anti_join(i), nullptr);
    EXPECT_EQ(ctx.in_seek(i), nullptr);
  }
  auto lj = std::make_shared<LeftJoinMetadata>();
  ctx.set_left_join(1, lj);
  EXPECT_EQ(ctx.left_join(1), lj);
  EXPECT_EQ(ctx.left_join(0), nullptr);
  EXPECT_EQ(ctx.left_join(2), nullptr);
  EXPECT_EQ(ctx.semi_anti_join(1), nullptr);
  // Nine labels, three per table in table order, after those allocated before.
  EXPECT_EQ(ctx.labels_main_loop[0].next, BranchOffset::Label(before.as_label() + 1));
  EXPECT_EQ(ctx.labels_main_loop[2].loop_end, BranchOffset::Label(before.as_label() + 9));
  EXPECT_TRUE(ctx.carried_flag);
  EXPECT_FALSE(ctx.limit_ctx.has_value());

  MaterializedColumnRef a{MaterializedColumnRef::Column{false, ast::TableInternalId{1}, 2}};
  MaterializedColumnRef b2{MaterializedColumnRef::Column{false, ast::TableInternalId{1}, 3}};
  MaterializedColumnRef r{MaterializedColumnRef::RowId{ast::TableInternalId{1}}};
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b2);
  EXPECT_NE(a, r);
  EXPECT_EQ((std::vector{a, r}), (std::vector{a, r}));
  EXPECT_NE((std::vector{a, r}), (std::vector{a}));
}

}  // namespace
}  // namespace vantu::core
