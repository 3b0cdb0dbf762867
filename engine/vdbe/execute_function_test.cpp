// The Function and Cast instructions on hand-built programs: the variants the frame handles itself,
// the count checks of the arms the compiler passes with any count, a missing optional argument
// never read from the register after the call's arguments, and the in-place Cast.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/translate/expr/func_ctx.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using functions::Func;
using functions::ScalarFunc;
using testing::new_connection;
using testing::run_program;

// Registers 1..n hold `args`, register n + 1 a sentinel the call must never read, register n + 2
// the destination (first set to 7); the row is the destination.
testing::RunResult call(Func f, std::vector<Insn> args, uint32_t declared_count = UINT32_MAX) {
  ProgramBuilder b;
  b.prologue();
  const auto n = static_cast<uint32_t>(args.size());
  b.alloc_registers(n + 3);
  for (auto& a : args) b.emit_insn(std::move(a));
  b.emit_insn(insn::String8{.value = "SENTINEL", .dest = n + 1});
  b.emit_insn(insn::Integer{.value = 7, .dest = n + 2});
  b.emit_insn(insn::Function{.constant_mask = 0,
                             .start_reg = 1,
                             .dest = n + 2,
                             .func = std::make_shared<const FuncCtx>(f, declared_count == UINT32_MAX ? n : declared_count)});
  b.emit_insn(insn::ResultRow{.start_reg = n + 2, .count = 1});
  b.epilogue();
  return run_program(b.build_program(new_connection(), false, ""));
}

Insn str(std::string s, uint32_t reg) { return insn::String8{.value = std::move(s), .dest = reg}; }
Insn num(int64_t i, uint32_t reg) { return insn::Integer{.value = i, .dest = reg}; }

TEST(FunctionInsn, FrameAndArms) {
  struct Case {
    const char* what;
    testing::RunResult got;
    std::string want;  // the row's one value, or the error
  } cases[] = {
      {"coalesce leaves dest", call(Func::scalar(ScalarFunc::Coalesce), {num(1, 1), num(2, 2)}), "int 7"},
      {"struct_pack refused", call(Func::scalar(ScalarFunc::StructPack), {num(1, 1)}),
       "Internal error: struct_pack should be desugared to a dedicated instruction, not Function"},
      {"glob count", call(Func::scalar(ScalarFunc::Glob), {str("a", 1), str("b", 2), str("c", 3)}),
       "Parse error: wrong number of arguments to function GLOB()"},
      {"gcd count", call(Func::scalar(ScalarFunc::Gcd), {num(4, 1)}), "Internal error: expected 2 argument(s), got 1"},
      {"string_reverse count", call(Func::scalar(ScalarFunc::StringReverse), {str("a", 1), str("b", 2)}),
       "Internal error: expected 1 argument(s), got 2"},
      {"like escape", call(Func::scalar(ScalarFunc::Like), {str("a%", 1), str("abc", 2), str("xy", 3)}),
       "Runtime error: ESCAPE expression must be a single character"},
      {"like null escape", call(Func::scalar(ScalarFunc::Like), {str("a", 1), str("a", 2), insn::Null{.dest = 3}}), "NULL"},
      {"like numbers", call(Func::scalar(ScalarFunc::Like), {num(1, 1), num(1, 2)}), "int 1"},
      {"lpad without a length reads NULL", call(Func::scalar(ScalarFunc::Lpad), {str("ab", 1)}), "NULL"},
      {"substr without a start reads NULL", call(Func::scalar(ScalarFunc::Substr), {str("abc", 1)}, 1), "NULL"},
      {"timediff count", call(Func::scalar(ScalarFunc::TimeDiff), {str("2000-01-01", 1)}), "NULL"},
      {"typeof", call(Func::scalar(ScalarFunc::Typeof), {insn::Real{.value = 1.0, .dest = 1}}), "text 'real'"},
      {"round", call(Func::scalar(ScalarFunc::Round), {insn::Real{.value = 2.5, .dest = 1}}), "real 3"},
      {"log base first", call(Func::math(functions::MathFunc::Log), {num(2, 1), num(8, 2)}), "real 3"},
      {"pi", call(Func::math(functions::MathFunc::Pi), {}), "real 3.141592653589793"},
  };
  for (auto& c : cases) {
    const std::string got = c.got.error.empty() ? (c.got.rows.size() == 1 ? c.got.rows[0][0] : "no row") : c.got.error;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// The connection arms: conn_txn_id keeps the first integer id offered until the transaction ends
// (a non-integer offer leaves it unset), is_autocommit reads the flag, sqlite_source_id is the
// build stamp.
TEST(FunctionInsn, ConnectionInformationArms) {
  auto conn = testing::new_connection();
  ProgramBuilder b;
  b.prologue();
  b.alloc_registers(3);
  const auto call = [&](ScalarFunc f, std::optional<Insn> arg) {
    if (arg) b.emit_insn(std::move(*arg));
    b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = 1, .dest = 2,
                               .func = std::make_shared<const FuncCtx>(Func::scalar(f), arg ? 1 : 0)});
    b.emit_insn(insn::ResultRow{.start_reg = 2, .count = 1});
  };
  call(ScalarFunc::ConnTxnId, str("x", 1));
  call(ScalarFunc::ConnTxnId, num(7, 1));
  call(ScalarFunc::ConnTxnId, num(9, 1));
  call(ScalarFunc::IsAutocommit, std::nullopt);
  call(ScalarFunc::SqliteSourceId, std::nullopt);
  b.epilogue();
  auto r = run_program(b.build_program(conn, false, ""));
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0][0], "int -1");
  EXPECT_EQ(r.rows[1][0], "int 7");
  EXPECT_EQ(r.rows[2][0], "int 7");
  EXPECT_EQ(r.rows[3][0], "int 1");
  const std::string& id = r.rows[4][0];
  ASSERT_EQ(id.size(), 34u) << id;  // text '2026-01-31 12:34:56 unknown'
  EXPECT_EQ(id.substr(id.size() - 9), " unknown'");
  EXPECT_EQ(id.substr(10, 1), "-");
  EXPECT_EQ(id.substr(19, 1), ":");
  // The id is forgotten when the transaction ends.
  EXPECT_EQ(conn->capture_txn_id, -1);
}

// 'now' is read once per run of a statement: two rows of one run agree however long the caller
// waits between them, and a run after reset reads the clock again.
TEST(FunctionInsn, NowIsReadOncePerRun) {
  ProgramBuilder b;
  b.prologue();
  b.alloc_registers(3);
  for (int i = 0; i < 2; ++i) {
    b.emit_insn(str("%Y-%m-%d %H:%M:%f", 1));
    b.emit_insn(str("now", 2));
    b.emit_insn(insn::Function{.constant_mask = 0, .start_reg = 1, .dest = 3,
                               .func = std::make_shared<const FuncCtx>(Func::scalar(ScalarFunc::StrfTime), 2)});
    b.emit_insn(insn::ResultRow{.start_reg = 3, .count = 1});
  }
  b.epilogue();
  Statement stmt(b.build_program(testing::new_connection(), false, ""), nullptr, QueryMode::Normal);
  // Waits until the wall clock shows another millisecond.
  const auto next_millisecond = [] {
    const auto ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    };
    const auto start = ms();
    while (ms() <= start + std::chrono::milliseconds(1)) std::this_thread::yield();
  };
  const auto run = [&] {
    std::vector<std::string> rows;
    for (;;) {
      auto r = stmt.step();
      EXPECT_TRUE(r);
      if (!r || *r != StepResult::Row) return rows;
      rows.emplace_back(stmt.row_value(0).as_text());
      next_millisecond();
    }
  };
  const auto first = run();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], first[1]);
  ASSERT_TRUE(stmt.reset());
  const auto second = run();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], second[1]);
  EXPECT_LT(first[0], second[0]);
}

TEST(FunctionInsn, CastConvertsInPlace) {
  struct Case {
    Insn load;
    Affinity affinity;
    const char* want;
  } cases[] = {
      {str(" 12abc", 1), Affinity::Integer, "int 12"}, {str("1.5x", 1), Affinity::Real, "real 1.5"},
      {num(12, 1), Affinity::Blob, "blob 3132"},       {insn::Real{.value = 1.5, .dest = 1}, Affinity::Text, "text '1.5'"},
      {str("abc", 1), Affinity::Numeric, "int 0"},     {insn::Null{.dest = 1}, Affinity::Integer, "NULL"},
      {num(3, 1), Affinity::Real, "real 3"},           {num(3, 1), Affinity::Numeric, "int 3"},
      {insn::Real{.value = 2.5, .dest = 1}, Affinity::Integer, "int 2"},
      {str("h\xc3\xa9!", 1), Affinity::Blob, "blob 68c3a921"},
  };
  for (auto& c : cases) {
    ProgramBuilder b;
    b.prologue();
    b.alloc_registers(2);
    b.emit_insn(std::move(c.load));
    b.emit_insn(insn::Cast{.reg = 1, .affinity = c.affinity});
    b.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
    b.epilogue();
    auto r = run_program(b.build_program(new_connection(), false, ""));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rows.at(0).at(0), c.want);
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

using testing::new_connection;
using testing::run_program;

// Reads row set register `rowset` until it is empty, a result row per rowid (through `dest`).
void emit_read_all_rowids(ProgramBuilder& b, uint32_t rowset, uint32_t dest) {
  BranchOffset loop = b.allocate_label(), done = b.allocate_label();
  b.preassign_label_to_next_insn(loop);
  b.emit_insn(insn::RowSetRead{.rowset_reg = rowset, .pc_if_empty = done, .dest_reg = dest});
  b.emit_insn(insn::ResultRow{.start_reg = dest, .count = 1});
  b.emit_insn(insn::Goto{.target_pc = loop});
  b.preassign_label_to_next_insn(done);
}

// Adds `adds` to row set register 1, then reads it until empty: the rows are the rowids read.
TEST(RowSetInsn, AddThenReadAscendingOnce) {
  ProgramBuilder b;
  b.prologue();
  b.alloc_registers(4);
  for (int64_t v : {5, 3, 5, 1}) {
    b.emit_insn(insn::Integer{.value = v, .dest = 2});
    b.emit_insn(insn::RowSetAdd{.rowset_reg = 1, .value_reg = 2});
  }
  emit_read_all_rowids(b, 1, 3);
  // A row set that never received a rowid is empty.
  BranchOffset empty = b.allocate_label();
  b.emit_insn(insn::RowSetRead{.rowset_reg = 4, .pc_if_empty = empty, .dest_reg = 3});
  b.emit_insn(insn::ResultRow{.start_reg = 3, .count = 1});
  b.preassign_label_to_next_insn(empty);
  b.epilogue();
  auto r = run_program(b.build_program(new_connection(), false, ""));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"int 1"}, {"int 3"}, {"int 5"}}));
}

// Reads row set register 1 (a row per rowid), then adds 5 to it: a statement run again after its
// reset starts with empty row sets, so every run reads nothing.
TEST(RowSetInsn, ResetEmptiesRowSets) {
  ProgramBuilder b;
  b.prologue();
  b.alloc_registers(3);
  emit_read_all_rowids(b, 1, 3);
  b.emit_insn(insn::Integer{.value = 5, .dest = 2});
  b.emit_insn(insn::RowSetAdd{.rowset_reg = 1, .value_reg = 2});
  b.epilogue();
  Statement stmt(b.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      ASSERT_TRUE(stmt.reset());
    }
    auto r = testing::run_to_end(stmt);
    ASSERT_EQ(r.error, "") << "run " << run;
    EXPECT_TRUE(r.rows.empty()) << "run " << run;
  }
}

// Each test reports whether the rowid was found (1) or not (0).
TEST(RowSetInsn, TestByBatch) {
  struct Step {
    int64_t rowid;
    int32_t batch;
  };
  const Step steps[] = {{7, 1}, {7, 1}, {7, 2}, {8, -1}, {8, 2}, {7, 0}, {9, 0}, {9, 3}};
  ProgramBuilder b;
  b.prologue();
  b.alloc_registers(3);
  for (const Step& s : steps) {
    BranchOffset found = b.allocate_label(), out = b.allocate_label();
    b.emit_insn(insn::Integer{.value = s.rowid, .dest = 2});
    b.emit_insn(insn::RowSetTest{.rowset_reg = 1, .pc_if_found = found, .value_reg = 2, .batch = s.batch});
    b.emit_insn(insn::Integer{.value = 0, .dest = 3});
    b.emit_insn(insn::Goto{.target_pc = out});
    b.preassign_label_to_next_insn(found);
    b.emit_insn(insn::Integer{.value = 1, .dest = 3});
    b.preassign_label_to_next_insn(out);
    b.emit_insn(insn::ResultRow{.start_reg = 3, .count = 1});
  }
  b.emit_insn(insn::String8{.value = "x", .dest = 2});
  b.emit_insn(insn::RowSetAdd{.rowset_reg = 1, .value_reg = 2});
  b.epilogue();
  auto r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "Internal error: RowSetAdd: P2 must be an integer");
  std::vector<std::string> found;
  for (auto& row : r.rows) found.push_back(row[0]);
  // 7 is pending within batch 1, merged by batch 2; -1 never adds 8; batch 0 never tests.
  EXPECT_EQ(found, (std::vector<std::string>{"int 0", "int 0", "int 1", "int 0", "int 0", "int 0", "int 0", "int 1"}));
}

}  // namespace
}  // namespace vantu::core
