// Hand-built programs run through the statement: loops, coroutines, subroutines, arithmetic,
// comparison, logic, halts with constraint codes, foreign-key counters, sub-programs and pending I/O.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/vdbe/array.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using testing::new_connection;
using testing::run_program;
using testing::run_to_end;
using testing::RunResult;
using testing::show;
using Rows = std::vector<std::vector<std::string>>;
using parser::ast::ResolveType;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Value txt(const char* s) { return Value::from_text(s); }
Value blob(std::vector<uint8_t> b) { return Value::from_blob(b); }
Value array(std::vector<int64_t> xs) {
  std::vector<Value> vs;
  for (int64_t x : xs) vs.push_back(Value::integer(x));
  return values_to_record_blob(vs).value();
}

TEST(Execute, LoopSumsRegisters) {
  ProgramBuilder b;
  b.prologue();
  uint32_t i = b.alloc_register(), sum = b.alloc_register(), n = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 1, .dest = i});
  b.emit_insn(insn::Integer{.value = 0, .dest = sum});
  b.emit_insn(insn::Integer{.value = 10, .dest = n});
  BranchOffset loop = b.allocate_label();
  b.preassign_label_to_next_insn(loop);
  b.emit_insn(insn::Add{.lhs = sum, .rhs = i, .dest = sum});
  b.emit_insn(insn::AddImm{.reg = i, .value = 1});
  b.emit_insn(insn::Le{.lhs = i, .rhs = n, .target_pc = loop});
  b.emit_insn(insn::ResultRow{.start_reg = sum, .count = 1});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows{{"int 55"}}));
}

// MakeRecord into a register that already holds a record and is one of the registers packed: the
// old record is read as a blob while the new one is written (first and last of the run). The
// records are read back through pseudo cursors.
TEST(Execute, MakeRecordIntoOneOfItsOwnRegisters) {
  ProgramBuilder b;
  b.prologue();
  uint32_t p = b.alloc_register(), a = b.alloc_register(), q = b.alloc_register(), out = b.alloc_registers(4);
  CursorID pc = b.alloc_cursor_id(CursorType::Pseudo(2)), qc = b.alloc_cursor_id(CursorType::Pseudo(2));
  const std::string long_text(200, 'a');
  b.emit_insn(insn::String8{.value = long_text, .dest = a});
  b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(a), .count = 1, .dest_reg = uint16_t(p)});
  b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(a), .count = 1, .dest_reg = uint16_t(q)});
  b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(p), .count = 2, .dest_reg = uint16_t(p)});
  b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(a), .count = 2, .dest_reg = uint16_t(q)});
  b.emit_insn(insn::OpenPseudo{.cursor_id = pc, .content_reg = p, .num_fields = 2});
  b.emit_insn(insn::OpenPseudo{.cursor_id = qc, .content_reg = q, .num_fields = 2});
  b.emit_column(pc, 0, out, std::nullopt);
  b.emit_column(pc, 1, out + 1, std::nullopt);
  b.emit_column(qc, 0, out + 2, std::nullopt);
  b.emit_column(qc, 1, out + 3, std::nullopt);
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 4});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  const ImmutableRecord inner = ImmutableRecord::from_values(std::vector<Value>{txt(long_text.c_str())}).value();
  const std::string packed = show(Value::from_blob(inner.get_payload())), text = show(txt(long_text.c_str()));
  EXPECT_EQ(r.rows, (Rows{{packed, text, text, packed}}));
}

// String8 into a register that holds a record (as a loop's MakeRecord leaves it for the next
// pass): the register holds the text after it, nothing of the record.
TEST(Execute, String8OverARecordRegister) {
  ProgramBuilder b;
  b.prologue();
  uint32_t a = b.alloc_register(), rec = b.alloc_register();
  b.emit_insn(insn::String8{.value = "inner", .dest = a});
  b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(a), .count = 1, .dest_reg = uint16_t(rec)});
  b.emit_insn(insn::String8{.value = "over", .dest = rec});
  b.emit_insn(insn::ResultRow{.start_reg = a, .count = 2});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows{{show(txt("inner")), show(txt("over"))}}));
}

// Eight registers holding `a`, 7, "b", NULL, `c` and three NULLs; the first one's number.
uint32_t load_eight_registers(ProgramBuilder& b, const std::string& a, const std::string& c) {
  const uint32_t base = b.alloc_registers(8);
  b.emit_insn(insn::String8{.value = a, .dest = base});
  b.emit_insn(insn::Integer{.value = 7, .dest = base + 1});
  b.emit_insn(insn::String8{.value = "b", .dest = base + 2});
  b.emit_insn(insn::Null{.dest = base + 3, .dest_end = std::nullopt});
  b.emit_insn(insn::String8{.value = c, .dest = base + 4});
  return base;
}

// The eight registers load_eight_registers fills, as show() writes them.
std::vector<std::string> shown_eight_registers(const std::string& a, const std::string& c) {
  const std::string null = show(Value::null());
  return {show(txt(a.c_str())), show(Value::integer(7)), show(txt("b")), null, show(txt(c.c_str())), null, null, null};
}

// Runs what `emit` adds (given the first of the eight loaded registers) and returns the rows of
// the `count` registers from offset `from`.
RunResult run_over_eight_registers(const std::string& a, const std::string& c,
                                   const std::function<void(ProgramBuilder&, uint32_t)>& emit, uint32_t from,
                                   uint32_t count) {
  ProgramBuilder b;
  b.prologue();
  const uint32_t base = load_eight_registers(b, a, c);
  emit(b, base);
  b.emit_insn(insn::ResultRow{.start_reg = base + from, .count = count});
  b.epilogue();
  return run_program(b.build_program(new_connection(), false, ""));
}

// A shallow Copy hands texts over by reference and everything else whole; ranges that overlap are
// copied deep, so a reference never outlives the bytes the same copy overwrites.
TEST(Execute, ShallowCopyKeepsTheValuesItCopies) {
  struct Case {
    const char* name;
    uint32_t src, dst;  // offsets into five registers holding "aaa…", 7, "bbb…", NULL, "ccc…"
    uint32_t extra;
  } cases[] = {
      {"apart", 0, 5, 2},
      {"overlapping upwards", 0, 1, 2},
      {"overlapping downwards", 2, 1, 2},
  };
  const std::string a(100, 'a'), c(100, 'c');
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    RunResult r = run_over_eight_registers(
        a, c,
        [&](ProgramBuilder& b, uint32_t base) {
          b.emit_insn(insn::Copy{.src_reg = base + t.src, .dst_reg = base + t.dst, .extra_amount = t.extra, .shallow = true});
        },
        t.dst, t.extra + 1);
    EXPECT_EQ(r.error, "");
    const std::vector<std::string> before = shown_eight_registers(a, c);
    const std::vector<std::string> want(before.begin() + t.src, before.begin() + t.src + t.extra + 1);
    EXPECT_EQ(r.rows, (Rows{want}));
  }
}

// Move hands each value to its destination and leaves the sources NULL, but for those that are also
// destinations; an owned text goes over whole, apart and when the ranges overlap either way.
TEST(Execute, MoveLeavesItsSourcesNull) {
  struct Case {
    const char* name;
    uint32_t src, dst, count;  // offsets into eight registers holding "aaa…", 7, "b", NULL, "ccc…", NULL…
  } cases[] = {
      {"apart", 0, 5, 3},
      {"overlapping upwards", 0, 1, 3},
      {"overlapping downwards", 2, 1, 3},
  };
  const std::string a(100, 'a'), c(100, 'c');
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    RunResult r = run_over_eight_registers(
        a, c,
        [&](ProgramBuilder& b, uint32_t base) {
          b.emit_insn(insn::Move{.source_reg = base + t.src, .dest_reg = base + t.dst, .count = t.count});
        },
        0, 8);
    EXPECT_EQ(r.error, "");
    const std::string null = show(Value::null());
    std::vector<std::string> want = shown_eight_registers(a, c);
    const std::vector<std::string> moved(want.begin() + t.src, want.begin() + t.src + t.count);
    for (uint32_t i = 0; i < t.count; ++i) want[t.src + i] = null;
    for (uint32_t i = 0; i < t.count; ++i) want[t.dst + i] = moved[i];
    EXPECT_EQ(r.rows, (Rows{want}));
  }
}

// A coroutine yields three values; the consumer reads them until the coroutine ends, then yields
// to the finished coroutine once more and must land on the end offset again.
TEST(Execute, CoroutineFeedsConsumer) {
  ProgramBuilder b;
  b.prologue();
  uint32_t y = b.alloc_register(), v = b.alloc_register(), rounds = b.alloc_register();
  BranchOffset co_start = b.allocate_label(), after = b.allocate_label(), loop = b.allocate_label(),
               done = b.allocate_label(), finish = b.allocate_label();
  b.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = after, .start_offset = co_start});
  b.preassign_label_to_next_insn(co_start);
  for (int64_t x : {10, 20, 30}) {
    b.emit_insn(insn::Integer{.value = x, .dest = v});
    b.emit_insn(insn::Yield{.yield_reg = y, .end_offset = BranchOffset::Offset(0)});
  }
  b.emit_insn(insn::EndCoroutine{.yield_reg = y});
  b.preassign_label_to_next_insn(after);
  b.emit_insn(insn::Integer{.value = 0, .dest = rounds});
  b.preassign_label_to_next_insn(loop);
  b.emit_insn(insn::Yield{.yield_reg = y, .end_offset = done});
  b.emit_insn(insn::ResultRow{.start_reg = v, .count = 1});
  b.emit_insn(insn::Goto{.target_pc = loop});
  b.preassign_label_to_next_insn(done);
  b.emit_insn(insn::AddImm{.reg = rounds, .value = 1});
  b.emit_insn(insn::IfPos{.reg = rounds, .target_pc = finish, .decrement_by = 0});
  b.preassign_label_to_next_insn(finish);
  b.emit_insn(insn::Integer{.value = -1, .dest = v});
  // A second Yield to the finished coroutine ends at its own end offset.
  BranchOffset done2 = b.allocate_label();
  b.emit_insn(insn::Yield{.yield_reg = y, .end_offset = done2});
  b.emit_insn(insn::ResultRow{.start_reg = v, .count = 1});  // never reached
  b.preassign_label_to_next_insn(done2);
  b.emit_insn(insn::ResultRow{.start_reg = rounds, .count = 1});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows{{"int 10"}, {"int 20"}, {"int 30"}, {"int 1"}}));
}

TEST(Execute, SubroutineCalledTwiceAndOnce) {
  ProgramBuilder b;
  b.prologue();
  uint32_t acc = b.alloc_register(), ret = b.alloc_register(), k = b.alloc_register(), once = b.alloc_register();
  BranchOffset sub = b.allocate_label(), end = b.allocate_label(), loop = b.allocate_label(),
               skip = b.allocate_label();
  b.emit_insn(insn::Integer{.value = 0, .dest = acc});
  b.emit_insn(insn::Integer{.value = 0, .dest = once});
  b.emit_insn(insn::Integer{.value = 2, .dest = k});
  b.preassign_label_to_next_insn(loop);
  b.emit_insn(insn::Gosub{.target_pc = sub, .return_reg = ret});
  b.emit_insn(insn::Once{.target_pc_when_reentered = skip});
  b.emit_insn(insn::AddImm{.reg = once, .value = 100});
  b.preassign_label_to_next_insn(skip);
  b.emit_insn(insn::DecrJumpZero{.reg = k, .target_pc = end});
  b.emit_insn(insn::Goto{.target_pc = loop});
  b.preassign_label_to_next_insn(sub);
  b.emit_insn(insn::AddImm{.reg = acc, .value = 5});
  b.emit_insn(insn::Return{.return_reg = ret});
  b.preassign_label_to_next_insn(end);
  b.emit_insn(insn::ResultRow{.start_reg = acc, .count = 1});
  b.emit_insn(insn::ResultRow{.start_reg = once, .count = 1});
  // BeginSubrtn leaves the return register NULL: Return with fall-through continues.
  b.emit_insn(insn::BeginSubrtn{.dest = ret});
  b.emit_insn(insn::Return{.return_reg = ret, .can_fallthrough = true});
  b.emit_insn(insn::Return{.return_reg = ret, .can_fallthrough = false});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.rows, (Rows{{"int 10"}, {"int 100"}}));
  EXPECT_EQ(r.error, "Internal error: Return register is not an integer");
}

// BeginSubrtn clears each register of its range, whatever it held; Return goes back only to an
// integer address: a real one falls through where allowed. A Gosub's return register is written
// over whatever it held (here a text).
TEST(Execute, SubroutineRegistersAndReturns) {
  ProgramBuilder b;
  b.prologue();
  const uint32_t r1 = b.alloc_register(), r2 = b.alloc_register(), r3 = b.alloc_register(), r4 = b.alloc_register();
  BranchOffset sub = b.allocate_label(), back = b.allocate_label();
  b.emit_insn(insn::Integer{.value = 7, .dest = r1});
  b.emit_insn(insn::String8{.value = "x", .dest = r2});
  b.emit_insn(insn::Real{.value = 1.5, .dest = r3});
  b.emit_insn(insn::Integer{.value = 9, .dest = r4});
  b.emit_insn(insn::BeginSubrtn{.dest = r1, .dest_end = r3});
  b.emit_insn(insn::ResultRow{.start_reg = r1, .count = 4});
  b.emit_insn(insn::Real{.value = 2.0, .dest = r3});
  b.emit_insn(insn::Return{.return_reg = r3, .can_fallthrough = true});
  b.emit_insn(insn::String8{.value = "text", .dest = r2});
  b.emit_insn(insn::Gosub{.target_pc = sub, .return_reg = r2});
  b.preassign_label_to_next_insn(back);
  b.emit_insn(insn::ResultRow{.start_reg = r4, .count = 1});
  b.emit_insn(insn::Halt{});
  b.preassign_label_to_next_insn(sub);
  b.emit_insn(insn::AddImm{.reg = r4, .value = 1});
  b.emit_insn(insn::Return{.return_reg = r2});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows{{"NULL", "NULL", "NULL", "int 9"}, {"int 10"}}));
}

// Finishes `pb`, runs it with parameters 1 and 2 bound to `a` and `b`, and shows its single
// result value ("error ..." or "no row" otherwise).
std::string run_with_params(ProgramBuilder& pb, Value a, Value b) {
  pb.epilogue();
  Statement stmt(pb.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
  EXPECT_TRUE(stmt.bind_at(1, std::move(a)).has_value());
  EXPECT_TRUE(stmt.bind_at(2, std::move(b)).has_value());
  RunResult r = run_to_end(stmt);
  if (!r.error.empty()) return "error " + r.error;
  return r.rows.size() == 1 ? r.rows[0][0] : "no row";
}

// Runs one instruction over parameters 1 and 2 (loaded into r1, r2), result in r3.
std::string eval(Insn op, Value a, Value b) {
  ProgramBuilder pb;
  pb.prologue();
  pb.alloc_registers(3);
  pb.emit_insn(insn::Variable{.index = 1, .dest = 1});
  pb.emit_insn(insn::Variable{.index = 2, .dest = 2});
  pb.emit_insn(std::move(op));
  pb.emit_insn(insn::ResultRow{.start_reg = 3, .count = 1});
  return run_with_params(pb, std::move(a), std::move(b));
}

template <class T>
Insn bin() {
  return T{.lhs = 1, .rhs = 2, .dest = 3};
}

TEST(Execute, Arithmetic) {
  struct Case {
    Insn op;
    Value a, b;
    const char* expected;
  } cases[] = {
      {bin<insn::Add>(), Value::integer(1), Value::integer(2), "int 3"},
      {bin<insn::Add>(), Value::integer(kMax), Value::integer(1), "real 9.223372036854776e+18"},
      {bin<insn::Add>(), txt("abc"), Value::integer(1), "int 1"},
      {bin<insn::Add>(), txt("12abc"), Value::integer(1), "int 13"},
      {bin<insn::Add>(), txt("1.5"), Value::integer(1), "real 2.5"},
      {bin<insn::Add>(), blob({'1', '2'}), Value::integer(1), "int 13"},
      {bin<insn::Add>(), Value(), Value::integer(1), "NULL"},
      {bin<insn::Subtract>(), Value::integer(kMin), Value::integer(1), "real -9.223372036854776e+18"},
      {bin<insn::Subtract>(), Value::integer(5), Value::integer(7), "int -2"},
      {bin<insn::Multiply>(), Value::integer(kMax), Value::integer(2), "real 1.8446744073709552e+19"},
      {bin<insn::Multiply>(), Value::integer(3), txt("4"), "int 12"},
      {bin<insn::Multiply>(), Value::from_f64(1.5), Value::integer(-2), "real -3"},
      {bin<insn::Subtract>(), Value::from_f64(INFINITY), Value::from_f64(INFINITY), "NULL"},
      {bin<insn::Divide>(), Value::integer(7), Value::integer(2), "int 3"},
      {bin<insn::Divide>(), Value::integer(-7), Value::integer(2), "int -3"},
      {bin<insn::Divide>(), Value::integer(7), Value::integer(0), "NULL"},
      {bin<insn::Divide>(), Value::from_f64(7.0), Value::integer(0), "NULL"},
      {bin<insn::Divide>(), Value::integer(kMin), Value::integer(-1), "real 9.223372036854776e+18"},
      {bin<insn::Divide>(), Value::integer(1), Value::from_f64(2.0), "real 0.5"},
      {bin<insn::Remainder>(), Value::integer(7), Value::integer(3), "int 1"},
      {bin<insn::Remainder>(), Value::integer(-7), Value::integer(3), "int -1"},
      {bin<insn::Remainder>(), Value::integer(7), Value::integer(-3), "int 1"},
      {bin<insn::Remainder>(), Value::integer(7), Value::integer(0), "NULL"},
      {bin<insn::Remainder>(), Value::integer(kMin), Value::integer(-1), "int 0"},
      {bin<insn::Remainder>(), Value(), Value::integer(2), "NULL"},
      {bin<insn::Remainder>(), Value::integer(7), Value::from_f64(1.5), "real 0"},
      {bin<insn::Remainder>(), txt("7.5"), Value::integer(2), "real 1"},
      {bin<insn::Remainder>(), Value::from_f64(-7.5), Value::integer(2), "real -1"},
      {bin<insn::Remainder>(), Value::integer(7), Value::from_f64(0.5), "NULL"},
      {bin<insn::Remainder>(), txt("7"), Value::integer(2), "int 1"},
      {bin<insn::BitAnd>(), Value::integer(12), Value::integer(10), "int 8"},
      {bin<insn::BitAnd>(), Value(), Value::integer(1), "NULL"},
      {bin<insn::BitAnd>(), txt("9223372036854775808"), Value::integer(-1), "int 9223372036854775807"},
      {bin<insn::BitOr>(), Value::integer(12), Value::integer(3), "int 15"},
      {bin<insn::BitOr>(), Value::from_f64(-2.9), Value::integer(0), "int -2"},
      {bin<insn::BitOr>(), Value::integer(1), Value(), "NULL"},
      {bin<insn::ShiftLeft>(), Value::integer(1), Value::integer(3), "int 8"},
      {bin<insn::ShiftLeft>(), Value::integer(1), Value::integer(63), "int -9223372036854775808"},
      {bin<insn::ShiftLeft>(), Value::integer(1), Value::integer(64), "int 0"},
      {bin<insn::ShiftLeft>(), Value::integer(1), Value::integer(-1), "int 0"},
      {bin<insn::ShiftLeft>(), Value::integer(8), Value::integer(-2), "int 2"},
      {bin<insn::ShiftLeft>(), Value::integer(-1), Value::integer(100), "int 0"},
      {bin<insn::ShiftRight>(), Value::integer(-8), Value::integer(1), "int -4"},
      {bin<insn::ShiftRight>(), Value::integer(-1), Value::integer(64), "int -1"},
      {bin<insn::ShiftRight>(), Value::integer(8), Value::integer(64), "int 0"},
      {bin<insn::ShiftRight>(), Value::integer(1), Value::integer(-3), "int 8"},
      {bin<insn::ShiftRight>(), Value::integer(5), Value::integer(kMin), "int 0"},
      {bin<insn::ShiftRight>(), Value(), Value::integer(1), "NULL"},
  };
  for (auto& c : cases) {
    std::string name(c.op.name());
    EXPECT_EQ(eval(c.op, c.a, c.b), c.expected) << name << "(" << show(c.a) << ", " << show(c.b) << ")";
  }
}

TEST(Execute, UnaryAndLogic) {
  Value null, t = Value::integer(1), f = Value::integer(0);
  struct Case {
    Insn op;
    Value a, b;
    const char* expected;
  } cases[] = {
      {insn::BitNot{.reg = 1, .dest = 3}, Value::integer(0), null, "int -1"},
      {insn::BitNot{.reg = 1, .dest = 3}, txt("5"), null, "int -6"},
      {insn::BitNot{.reg = 1, .dest = 3}, null, null, "NULL"},
      {insn::Not{.reg = 1, .dest = 3}, txt("0.5"), null, "int 0"},
      {insn::Not{.reg = 1, .dest = 3}, txt("abc"), null, "int 1"},
      {insn::Not{.reg = 1, .dest = 3}, null, null, "NULL"},
      {bin<insn::And>(), t, null, "NULL"},
      {bin<insn::And>(), f, null, "int 0"},
      {bin<insn::And>(), t, Value::from_f64(0.25), "int 1"},
      {bin<insn::Or>(), null, t, "int 1"},
      {bin<insn::Or>(), null, f, "NULL"},
      {bin<insn::Or>(), f, f, "int 0"},
      // x IS TRUE (0, false), IS FALSE (0, true), IS NOT TRUE (1, true), IS NOT FALSE (1, false)
      {insn::IsTrue{.reg = 1, .dest = 3, .null_value = 0, .invert = false}, null, null, "int 0"},
      {insn::IsTrue{.reg = 1, .dest = 3, .null_value = 0, .invert = true}, f, null, "int 1"},
      {insn::IsTrue{.reg = 1, .dest = 3, .null_value = 1, .invert = true}, null, null, "int 0"},
      {insn::IsTrue{.reg = 1, .dest = 3, .null_value = 1, .invert = false}, txt("2"), null, "int 1"},
      {insn::ZeroOrNull{.rg1 = 1, .rg2 = 2, .dest = 3}, t, null, "NULL"},
      {insn::ZeroOrNull{.rg1 = 1, .rg2 = 2, .dest = 3}, t, f, "int 0"},
      {insn::OffsetLimit{.limit_reg = 1, .combined_reg = 3, .offset_reg = 2}, Value::integer(10), Value::integer(5), "int 15"},
      {insn::OffsetLimit{.limit_reg = 1, .combined_reg = 3, .offset_reg = 2}, Value::integer(10), Value::integer(-5), "int 10"},
      {insn::OffsetLimit{.limit_reg = 1, .combined_reg = 3, .offset_reg = 2}, Value::integer(0), Value::integer(5), "int -1"},
      {insn::OffsetLimit{.limit_reg = 1, .combined_reg = 3, .offset_reg = 2}, Value::integer(kMax), Value::integer(1), "int -1"},
  };
  for (auto& c : cases) {
    std::string name(c.op.name());
    EXPECT_EQ(eval(c.op, c.a, c.b), c.expected) << name << "(" << show(c.a) << ", " << show(c.b) << ")";
  }
}

// Registers changed in place: the instruction works on r1 (parameter 1) and the row shows r1.
std::string eval_in_place(Insn op, Value a) {
  ProgramBuilder pb;
  pb.prologue();
  pb.alloc_registers(3);
  pb.emit_insn(insn::Variable{.index = 1, .dest = 1});
  pb.emit_insn(std::move(op));
  pb.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
  pb.epilogue();
  Statement stmt(pb.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
  EXPECT_TRUE(stmt.bind_at(1, std::move(a)).has_value());
  RunResult r = run_to_end(stmt);
  if (!r.error.empty()) return "error " + r.error;
  return r.rows.size() == 1 ? r.rows[0][0] : "no row";
}

TEST(Execute, RegisterConversions) {
  BranchOffset none = BranchOffset::Offset(0);
  struct Case {
    Insn op;
    Value a;
    const char* expected;
  } cases[] = {
      {insn::MustBeInt{.reg = 1, .target_pc = none}, txt("42"), "int 42"},
      {insn::MustBeInt{.reg = 1, .target_pc = none}, txt("3.0"), "int 3"},
      {insn::MustBeInt{.reg = 1, .target_pc = none}, Value::from_f64(-7.0), "int -7"},
      {insn::MustBeInt{.reg = 1, .target_pc = none}, txt("12abc"), "error Conversion error: datatype mismatch"},
      {insn::MustBeInt{.reg = 1, .target_pc = none}, Value::from_f64(1.5), "error Conversion error: datatype mismatch"},
      {insn::MustBeInt{.reg = 1, .target_pc = none}, Value(), "error Conversion error: datatype mismatch"},
      {insn::AddImm{.reg = 1, .value = 0}, txt("17"), "int 17"},
      {insn::AddImm{.reg = 1, .value = 3}, Value(), "int 3"},
      {insn::AddImm{.reg = 1, .value = 1}, Value::from_f64(2.9), "int 3"},
      {insn::RealAffinity{.reg = 1}, Value::integer(3), "real 3"},
      {insn::RealAffinity{.reg = 1}, txt("3"), "text '3'"},
      {insn::RealAffinity{.reg = 1}, Value::integer(-5), "real -5"},
      {insn::RealAffinity{.reg = 1}, Value(), "NULL"},
      {insn::RealAffinity{.reg = 1}, Value::from_f64(2.5), "real 2.5"},
      {insn::Affinity{.start_reg = 1, .count = 1, .affinities = "C"}, txt(" 12 "), "int 12"},
      {insn::Affinity{.start_reg = 1, .count = 1, .affinities = "D"}, txt("0x10"), "text '0x10'"},
      {insn::Affinity{.start_reg = 1, .count = 1, .affinities = "B"}, Value::integer(5), "text '5'"},
      {insn::Affinity{.start_reg = 1, .count = 1, .affinities = "E"}, txt("7"), "real 7"},
      {insn::Affinity{.start_reg = 1, .count = 1, .affinities = "A"}, txt("7"), "text '7'"},
      {insn::Affinity{.start_reg = 1, .count = 2, .affinities = "C"}, txt("7"),
       "error Internal error: Affinity: the length of affinities does not match the count"},
      {insn::SoftNull{.reg = 1}, Value::integer(9), "NULL"},
      {insn::CollSeq{.reg = 1, .collation = CollationSeq::NoCase()}, txt("x"), "int 0"},
      // Number writes over any content, and the counters that change an integer where it lies.
      {insn::Integer{.value = 7, .dest = 1}, txt("a text long enough to own its bytes"), "int 7"},
      {insn::Real{.value = 2.5, .dest = 1}, blob({1, 2, 3}), "real 2.5"},
      {insn::Null{.dest = 1}, txt("abc"), "NULL"},
      {insn::DecrJumpZero{.reg = 1, .target_pc = none}, Value::integer(5), "int 4"},
      {insn::DecrJumpZero{.reg = 1, .target_pc = none}, Value::integer(kMin), "int -9223372036854775808"},
      {insn::DecrJumpZero{.reg = 1, .target_pc = none}, txt("5"), "text '5'"},
      {insn::DecrJumpZero{.reg = 1, .target_pc = none}, Value::from_f64(5.0), "real 5"},
  };
  for (auto& c : cases) {
    std::string name(c.op.name());
    EXPECT_EQ(eval_in_place(c.op, c.a), c.expected) << name << "(" << show(c.a) << ")";
  }
}

// An accumulator the register can hold, copy and drop.
struct CountingAgg final : AggContext {
  int64_t n = 0;
  std::unique_ptr<AggContext> clone() const override { return std::make_unique<CountingAgg>(*this); }
  std::string debug_string() const override { return "CountingAgg"; }
};

std::string shown(const Register& r) { return show(r.get_value()); }

// The number and NULL writes overwrite a register in place: whatever it held (owned text with a
// subtype, a blob, an accumulator) is gone, and the register takes text again afterwards.
TEST(Register, NumberWritesReplaceAnyContent) {
  struct Case {
    std::function<Register()> before;
    std::function<void(Register&)> write;
    const char* expected;
  } cases[] = {
      {[] { return Register(Value::from_text("a json text that owns its bytes", TextSubtype::Json)); },
       [](Register& r) { r.set_int(-3); }, "int -3"},
      {[] { return Register(blob({9, 8, 7, 6, 5, 4, 3, 2, 1})); }, [](Register& r) { r.set_float(0.5); }, "real 0.5"},
      {[] { return Register(txt("owned")); }, [](Register& r) { r.set_float(std::nan("")); }, "NULL"},
      {[] { return Register(txt("owned")); }, [](Register& r) { r.set_null(); }, "NULL"},
      {[] { return Register(std::unique_ptr<AggContext>(std::make_unique<CountingAgg>())); },
       [](Register& r) { r.set_int(12); }, "int 12"},
      {[] { return Register(std::unique_ptr<AggContext>(std::make_unique<CountingAgg>())); },
       [](Register& r) { r.set_null(); }, "NULL"},
      {[] { return Register(Value::from_f64(1.5)); }, [](Register& r) { r.set_int(4); }, "int 4"},
  };
  for (auto& c : cases) {
    Register r = c.before();
    c.write(r);
    ASSERT_TRUE(r.is_value());
    EXPECT_EQ(shown(r), c.expected);
    EXPECT_EQ(r.get_value().subtype(), TextSubtype::Text) << c.expected;
    // A copy made now holds the number alone.
    Register copy = r;
    EXPECT_EQ(shown(copy), c.expected);
    ASSERT_TRUE(r.set_text("text again").has_value());
    EXPECT_EQ(shown(r), "text 'text again'");
    EXPECT_EQ(r.get_value().subtype(), TextSubtype::Text);
    EXPECT_EQ(shown(copy), c.expected);
  }
}

// A copied register owns its content: overwriting either side in place leaves the other as it was.
TEST(Register, CopiesStayApartFromInPlaceWrites) {
  Register text(txt("a text that owns its bytes"));
  Register copy = text;
  text.set_int(1);
  EXPECT_EQ(shown(copy), "text 'a text that owns its bytes'");

  Register n(Value::integer(10));
  Register m = n;
  int64_t* slot = n.int_slot();
  ASSERT_NE(slot, nullptr);
  *slot -= 3;
  EXPECT_EQ(shown(n), "int 7");
  EXPECT_EQ(shown(m), "int 10");
  m = n;
  m.set_int(0);
  EXPECT_EQ(shown(n), "int 7");

  Register acc(std::unique_ptr<AggContext>(std::make_unique<CountingAgg>()));
  static_cast<CountingAgg&>(acc.agg()).n = 5;
  Register acc_copy = acc;
  acc.set_int(2);
  ASSERT_TRUE(acc_copy.is_aggregate());
  EXPECT_EQ(static_cast<CountingAgg&>(acc_copy.agg()).n, 5);

  // Only an integer value is changed where it lies.
  Register others[] = {Register(txt("1")), Register(Value::from_f64(1.0)), Register(Value()),
                       Register(std::unique_ptr<AggContext>(std::make_unique<CountingAgg>()))};
  for (Register& r : others) EXPECT_EQ(r.int_slot(), nullptr) << r.debug_string();
}

// Comparisons: the row shows 1 when the instruction jumped.
std::string eval_cmp(Insn op, Value a, Value b) {
  ProgramBuilder pb;
  pb.prologue();
  pb.alloc_registers(3);
  BranchOffset jumped = pb.allocate_label(), out = pb.allocate_label();
  pb.emit_insn(insn::Variable{.index = 1, .dest = 1});
  pb.emit_insn(insn::Variable{.index = 2, .dest = 2});
  pb.emit_insn(insn::Integer{.value = 0, .dest = 3});
  op.for_each_target([&](BranchOffset& t) { t = jumped; });
  pb.emit_insn(std::move(op));
  pb.emit_insn(insn::Goto{.target_pc = out});
  pb.preassign_label_to_next_insn(jumped);
  pb.emit_insn(insn::Integer{.value = 1, .dest = 3});
  pb.preassign_label_to_next_insn(out);
  pb.emit_insn(insn::ResultRow{.start_reg = 3, .count = 1});
  return run_with_params(pb, std::move(a), std::move(b));
}

template <class T>
Insn cmp(CmpInsFlags flags = CmpInsFlags(), std::optional<CollationSeq> coll = std::nullopt) {
  return T{.lhs = 1, .rhs = 2, .target_pc = BranchOffset::Placeholder(), .flags = flags, .collation = coll};
}

// The flags of whichever comparison `op` is, for a failure's message.
template <class... T>
auto flag_bits_of(const Insn& op) {
  decltype(op.as<insn::Eq>().flags.bits()) bits{};
  ((op.is<T>() ? void(bits = op.as<T>().flags.bits()) : void()), ...);
  return bits;
}

TEST(Execute, Comparisons) {
  const CmpInsFlags none;
  const CmpInsFlags numeric = none.with_affinity(Affinity::Numeric);
  const CmpInsFlags text = none.with_affinity(Affinity::Text);
  const CmpInsFlags blob_aff = none.with_affinity(Affinity::Blob);
  Value null;
  struct Case {
    Insn op;
    Value a, b;
    bool jumps;
  } cases[] = {
      {cmp<insn::Eq>(), Value::integer(1), Value::from_f64(1.0), true},
      {cmp<insn::Eq>(), txt("1"), Value::integer(1), false},
      {cmp<insn::Eq>(numeric), txt("1"), Value::integer(1), true},
      {cmp<insn::Eq>(numeric), txt("1.0"), Value::integer(1), true},
      {cmp<insn::Eq>(blob_aff), txt("1"), Value::integer(1), false},
      {cmp<insn::Eq>(text), Value::integer(1), txt("1"), true},
      {cmp<insn::Lt>(), txt("a"), txt("B"), false},
      {cmp<insn::Lt>(none, CollationSeq::NoCase()), txt("a"), txt("B"), true},
      {cmp<insn::Eq>(none, CollationSeq::NoCase()), txt("ABC"), txt("abc"), true},
      {cmp<insn::Eq>(none, CollationSeq::Rtrim()), txt("abc  "), txt("abc"), true},
      {cmp<insn::Eq>(), txt("abc  "), txt("abc"), false},
      {cmp<insn::Eq>(none, CollationSeq::NoCase()), Value::integer(1), txt("1"), false},
      {cmp<insn::Eq>(), null, null, false},
      {cmp<insn::Ne>(), null, Value::integer(1), false},
      {cmp<insn::Lt>(), null, Value::integer(1), false},
      {cmp<insn::Eq>(none.null_eq()), null, null, true},
      {cmp<insn::Eq>(none.null_eq()), null, Value::integer(1), false},
      {cmp<insn::Ne>(none.null_eq()), null, Value::integer(1), true},
      {cmp<insn::Ne>(none.null_eq()), null, null, false},
      {cmp<insn::Eq>(none.jump_if_null()), null, Value::integer(1), true},
      {cmp<insn::Gt>(none.jump_if_null()), Value::integer(1), null, true},
      {cmp<insn::Gt>(), blob({0}), txt("zzz"), true},
      {cmp<insn::Gt>(), txt(""), Value::integer(kMax), true},
      {cmp<insn::Ge>(), Value::integer(2), Value::integer(2), true},
      {cmp<insn::Le>(), Value::integer(3), Value::integer(2), false},
      {cmp<insn::Le>(), Value::integer(kMax), Value::from_f64(9223372036854775808.0), true},
      {cmp<insn::Lt>(), Value::from_f64(9223372036854775808.0), Value::integer(kMax), false},
      {cmp<insn::Ne>(), Value::integer(kMax), Value::from_f64(9223372036854775808.0), true},
      // Two reals, and a real against an integer a double holds exactly or not (2^53 + 1 has no
      // double of its own: it is greater than the real 2^53).
      {cmp<insn::Lt>(), Value::from_f64(0.05), Value::from_f64(0.07), true},
      {cmp<insn::Ge>(), Value::from_f64(0.07), Value::from_f64(0.07), true},
      {cmp<insn::Gt>(), Value::from_f64(-0.0), Value::from_f64(0.0), false},
      {cmp<insn::Lt>(), Value::from_f64(23.5), Value::integer(24), true},
      {cmp<insn::Ge>(), Value::from_f64(24.0), Value::integer(24), true},
      {cmp<insn::Gt>(numeric), Value::integer(-3), Value::from_f64(-2.5), false},
      {cmp<insn::Eq>(), Value::from_f64(-0.0), Value::integer(0), true},
      {cmp<insn::Lt>(), Value::from_f64(9007199254740992.0), Value::integer(9007199254740993), true},
      {cmp<insn::Ge>(), Value::integer(-9007199254740993), Value::from_f64(-9007199254740992.0), false},
      {cmp<insn::Le>(), Value::integer(9007199254740992), Value::from_f64(9007199254740992.0), true},
      // Two numbers under TEXT's affinity compare as their texts; two texts under BINARY by their
      // unsigned bytes, then the shorter first.
      {cmp<insn::Lt>(text), Value::integer(10), Value::integer(9), true},
      {cmp<insn::Lt>(), txt("ab"), txt("abc"), true},
      {cmp<insn::Le>(none, CollationSeq::Binary()), txt("abc"), txt("ab"), false},
      {cmp<insn::Gt>(), txt("\xc3\xa9"), txt("z"), true},
      {cmp<insn::Ge>(), txt("b"), txt("abc"), true},
      {cmp<insn::Ne>(), txt("abcdefghij"), txt("abcdefghik"), true},
      {cmp<insn::Eq>(), txt("abcdefghij"), txt("abcdefghij"), true},
      // Texts of 4 to 16 bytes, compared word by word: a byte above 0x7f orders after ASCII, a
      // difference in the last word decides, equal words leave the lengths to decide.
      {cmp<insn::Lt>(), txt("abcd\x80"), txt("abcdz"), false},
      {cmp<insn::Gt>(), txt("1994-01-01"), txt("1994-01-0\xff"), false},
      {cmp<insn::Lt>(), txt("1994-01-01"), txt("1994-01-02"), true},
      {cmp<insn::Ge>(), txt("1995-01-01"), txt("1994-12-31"), true},
      {cmp<insn::Lt>(), txt("abcdefgh"), txt("abcdefghi"), true},
      {cmp<insn::Eq>(), txt("MAIL"), txt("SHIP"), false},
      {cmp<insn::Ne>(), txt("MAIL"), txt("MAIL "), true},
      {cmp<insn::Eq>(), txt("REG AIR"), txt("REG AIR"), true},
      // Two texts under an affinity that converts them compare as the numbers they hold, never by
      // their bytes.
      {cmp<insn::Eq>(numeric), txt("1.0"), txt("1"), true},
      {cmp<insn::Lt>(none.with_affinity(Affinity::Integer)), txt("10"), txt("9"), false},
      {cmp<insn::Ne>(none.with_affinity(Affinity::Real)), txt("2"), txt("2.0"), false},
      {cmp<insn::Ge>(text.jump_if_null(), CollationSeq::NoCase()), txt("abc"), txt("ABD"), false},
      {cmp<insn::Gt>(blob_aff, CollationSeq::Rtrim()), txt("ab "), txt("ab"), false},
      // Arrays [1, -1] and [1, 2]: the stored byte of -1 (0xff) sorts after that of 2, the element
      // before it. A blob that is not an array keeps the byte order.
      {cmp<insn::Lt>(none.array_cmp()), array({1, -1}), array({1, 2}), true},
      {cmp<insn::Lt>(), array({1, -1}), array({1, 2}), false},
      {cmp<insn::Lt>(none.array_cmp()), blob({0xff}), blob({0x01}), false},
  };
  for (auto& c : cases) {
    std::string name(c.op.name());
    EXPECT_EQ(eval_cmp(c.op, c.a, c.b), c.jumps ? "int 1" : "int 0")
        << name << "(" << show(c.a) << ", " << show(c.b) << ") flags " << flag_bits_of<insn::Eq, insn::Ne, insn::Lt, insn::Le, insn::Gt, insn::Ge>(c.op);
  }
}

// The step loop's order of two texts under BINARY, word by word for the shorter's length of 4 to
// 16 bytes, and its test of their equality (for Eq and Ne), against compare_binary: texts of every length up to 18 against texts one byte shorter,
// as long or one byte longer, equal or differing at any byte by a value below, above or far above
// ASCII letters (a NUL, 0x80, 0xff), alone or with the last byte moved the other way.
TEST(Execute, ShortTextsOrderAsBinaryComparison) {
  const std::string base = "abcdefghijklmnopqr";
  size_t pairs = 0;
  for (size_t la = 0; la <= base.size(); ++la)
    for (size_t lb = la == 0 ? 0 : la - 1; lb <= std::min(la + 1, base.size()); ++lb) {
      const std::string a = base.substr(0, la);
      std::vector<std::string> others = {base.substr(0, lb)};
      for (size_t k = 0; k < lb; ++k)
        for (const char c : {'\0', 'a', 'z', '\x80', '\xff'}) {
          std::string b = base.substr(0, lb);
          b[k] = c;
          others.push_back(b);
          // And a later byte moved the other way: the first difference decides.
          if (k + 1 < lb) {
            b[lb - 1] = c == '\0' ? '\xff' : '\0';
            others.push_back(std::move(b));
          }
        }
      for (const std::string& b : others) {
        ++pairs;
        ASSERT_EQ(vdbe_detail::compare_binary_short(a, b), compare_binary(a, b)) << la << " / " << lb << " " << pairs;
        ASSERT_EQ(vdbe_detail::compare_binary_short(b, a), compare_binary(b, a)) << lb << " / " << la << " " << pairs;
        ASSERT_EQ(vdbe_detail::equal_binary_short(a, b), compare_binary(a, b) == 0) << la << " / " << lb << " " << pairs;
        ASSERT_EQ(vdbe_detail::equal_binary_short(b, a), compare_binary(b, a) == 0) << lb << " / " << la << " " << pairs;
      }
    }
  EXPECT_GT(pairs, 2000u);
}

TEST(Execute, BranchesOnValues) {
  BranchOffset p = BranchOffset::Placeholder();
  Value null;
  struct Case {
    Insn op;
    Value a;
    bool jumps;
  } cases[] = {
      {insn::If{.reg = 1, .target_pc = p}, Value::integer(2), true},
      {insn::If{.reg = 1, .target_pc = p}, txt("0.0"), false},
      {insn::If{.reg = 1, .target_pc = p, .jump_if_null = false}, null, false},
      {insn::If{.reg = 1, .target_pc = p, .jump_if_null = true}, null, true},
      {insn::IfNot{.reg = 1, .target_pc = p}, Value::from_f64(0.0), true},
      {insn::IfNot{.reg = 1, .target_pc = p}, txt("x1"), true},
      {insn::IfNot{.reg = 1, .target_pc = p, .jump_if_null = true}, null, true},
      {insn::IfPos{.reg = 1, .target_pc = p, .decrement_by = 1}, Value::integer(1), true},
      {insn::IfPos{.reg = 1, .target_pc = p, .decrement_by = 1}, Value::integer(0), false},
      {insn::IsNull{.reg = 1, .target_pc = p}, null, true},
      {insn::IsNull{.reg = 1, .target_pc = p}, txt(""), false},
      {insn::NotNull{.reg = 1, .target_pc = p}, Value::integer(0), true},
      {insn::NotNull{.reg = 1, .target_pc = p}, null, false},
      {insn::DecrJumpZero{.reg = 1, .target_pc = p}, Value::integer(1), true},
      {insn::DecrJumpZero{.reg = 1, .target_pc = p}, Value::integer(2), false},
      {insn::DecrJumpZero{.reg = 1, .target_pc = p}, Value::integer(kMin), false},
      {insn::MustBeInt{.reg = 1, .target_pc = p}, txt("x"), true},
  };
  for (auto& c : cases) {
    std::string name(c.op.name());
    EXPECT_EQ(eval_cmp(c.op, c.a, Value()), c.jumps ? "int 1" : "int 0") << name << "(" << show(c.a) << ")";
  }
}

TEST(Execute, CompareAndJump) {
  struct Case {
    std::vector<KeyInfo> keys;
    Value a, b;
    const char* expected;
  } cases[] = {
      {{KeyInfo{}}, Value::integer(1), Value::integer(2), "lt"},
      {{KeyInfo{.sort_order = SortOrder::Desc, .collation = CollationSeq::Binary(), .nulls_order = std::nullopt}}, Value::integer(1), Value::integer(2), "gt"},
      {{KeyInfo{.sort_order = SortOrder::Asc, .collation = CollationSeq::NoCase(), .nulls_order = std::nullopt}}, txt("A"), txt("a"), "eq"},
      {{KeyInfo{}}, txt("A"), txt("a"), "lt"},
      {{KeyInfo{}}, Value(), Value(), "eq"},
      {{KeyInfo{}}, Value(), Value::integer(0), "lt"},
  };
  for (auto& c : cases) {
    ProgramBuilder pb;
    pb.prologue();
    pb.alloc_registers(3);
    BranchOffset lt = pb.allocate_label(), eq = pb.allocate_label(), gt = pb.allocate_label(), out = pb.allocate_label();
    pb.emit_insn(insn::Variable{.index = 1, .dest = 1});
    pb.emit_insn(insn::Variable{.index = 2, .dest = 2});
    pb.emit_insn(insn::Compare{.start_reg_a = 1, .start_reg_b = 2, .count = 1, .key_info = c.keys});
    pb.emit_insn(insn::Jump{.target_pc_lt = lt, .target_pc_eq = eq, .target_pc_gt = gt});
    for (auto [label, text] : {std::pair{lt, "lt"}, std::pair{eq, "eq"}, std::pair{gt, "gt"}}) {
      pb.preassign_label_to_next_insn(label);
      pb.emit_insn(insn::String8{.value = text, .dest = 3});
      pb.emit_insn(insn::Goto{.target_pc = out});
    }
    pb.preassign_label_to_next_insn(out);
    pb.emit_insn(insn::ResultRow{.start_reg = 3, .count = 1});
    pb.epilogue();
    Statement stmt(pb.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
    ASSERT_TRUE(stmt.bind_at(1, c.a).has_value());
    ASSERT_TRUE(stmt.bind_at(2, c.b).has_value());
    RunResult r = run_to_end(stmt);
    EXPECT_EQ(r.rows, (Rows{{fmt::format("text '{}'", c.expected)}})) << show(c.a) << " vs " << show(c.b);
  }
}

// A program that halts with the given instruction, after setting r1 to NULL.
RunResult run_halt(Insn halt, std::shared_ptr<ConnectionCounters> conn = new_connection()) {
  ProgramBuilder pb;
  pb.prologue();
  pb.alloc_registers(2);
  pb.emit_insn(insn::Null{.dest = 1});
  pb.emit_insn(insn::String8{.value = "from register", .dest = 2});
  pb.emit_insn(std::move(halt));
  pb.epilogue();
  return run_program(pb.build_program(std::move(conn), false, ""));
}

TEST(Execute, HaltCodes) {
  struct Case {
    Insn halt;
    NerthError::Kind kind;
    const char* message;
  } cases[] = {
      {insn::Halt{.err_code = 1299, .description = "t.a"}, NerthError::Kind::Constraint,
       "Runtime error: NOT NULL constraint failed: t.a (19)"},
      {insn::Halt{.err_code = 1555, .description = "t.id"}, NerthError::Kind::Constraint,
       "Runtime error: UNIQUE constraint failed: t.id (19)"},
      {insn::Halt{.err_code = 2067, .description = "t.a, t.b"}, NerthError::Kind::Constraint,
       "Runtime error: UNIQUE constraint failed: t.a, t.b (19)"},
      {insn::Halt{.err_code = 275, .description = "positive"}, NerthError::Kind::Constraint,
       "Runtime error: CHECK constraint failed: positive (19)"},
      {insn::Halt{.err_code = 787, .description = "FOREIGN KEY constraint failed"},
       NerthError::Kind::ForeignKeyConstraint, "Runtime error: FOREIGN KEY constraint failed"},
      {insn::Halt{.err_code = 787, .description = "other"}, NerthError::Kind::InternalError,
       "Internal error: undocumented halt error code 787"},
      {insn::Halt{.err_code = 13, .description = "no room"}, NerthError::Kind::DatabaseFull,
       "Database is full: no room"},
      {insn::Halt{.err_code = 1, .description = "boom"}, NerthError::Kind::InternalError, "Internal error: boom"},
      {insn::Halt{.err_code = 19, .description = "array exceeds maximum element count for custom type transform (1024)"},
       NerthError::Kind::Constraint,
       "Runtime error: array exceeds maximum element count for custom type transform (1024)"},
      {insn::Halt{.err_code = 42, .description = "x"}, NerthError::Kind::InternalError,
       "Internal error: undocumented halt error code 42"},
      {insn::Halt{.err_code = 1811, .description = "nope", .on_error = ResolveType::Fail}, NerthError::Kind::Raise,
       "Runtime error: nope"},
      {insn::Halt{.err_code = 1811, .description = "back", .on_error = ResolveType::Rollback}, NerthError::Kind::Raise,
       "Runtime error: back"},
      {insn::Halt{.err_code = 1, .description = "", .on_error = ResolveType::Abort, .description_reg = 2},
       NerthError::Kind::Raise, "Runtime error: from register"},
      {insn::Halt{.err_code = 0, .description = "", .on_error = ResolveType::Ignore}, NerthError::Kind::RaiseIgnore,
       "RaiseIgnore"},
      {insn::HaltIfNull{.target_reg = 1, .description = "t.b", .err_code = 1299}, NerthError::Kind::Constraint,
       "Runtime error: NOT NULL constraint failed: t.b (19)"},
  };
  for (auto& c : cases) {
    RunResult r = run_halt(c.halt);
    ASSERT_TRUE(r.err.has_value()) << c.message;
    EXPECT_EQ(r.err->kind(), c.kind) << c.message;
    EXPECT_EQ(r.error, c.message);
  }
  // HaltIfNull on a non-NULL register continues to the normal end.
  RunResult ok = run_halt(insn::HaltIfNull{.target_reg = 2, .description = "t.b", .err_code = 1299});
  EXPECT_EQ(ok.error, "");
  // RAISE keeps its resolution beside the text.
  RunResult fail = run_halt(insn::Halt{.err_code = 1811, .description = "nope", .on_error = ResolveType::Fail});
  ASSERT_TRUE(fail.err.has_value());
  EXPECT_EQ(fail.err->raise_resolve(), ResolveType::Fail);
}

TEST(Execute, ForeignKeyCounters) {
  struct Case {
    bool fk_on, autocommit;
    int64_t immediate, deferred;
    bool check_deferred;
    const char* expected;
  } cases[] = {
      {true, true, 1, 0, false, "Runtime error: immediate foreign key constraint failed"},
      {false, true, 1, 0, false, ""},
      {true, true, 0, 1, false, "Runtime error: deferred foreign key constraint failed"},
      {true, false, 0, 1, false, ""},  // inside an explicit transaction the check waits for COMMIT
      {true, true, 1, -1 + 1, true, "Runtime error: immediate foreign key constraint failed"},
  };
  for (auto& c : cases) {
    auto conn = new_connection();
    conn->foreign_keys_enabled = c.fk_on;
    conn->autocommit = c.autocommit;
    ProgramBuilder pb;
    pb.prologue();
    pb.emit_insn(insn::FkCounter{.increment_value = c.immediate, .deferred = false});
    pb.emit_insn(insn::FkCounter{.increment_value = c.deferred, .deferred = true});
    if (c.check_deferred) pb.emit_insn(insn::FkCheck{.deferred = false});
    pb.epilogue();
    RunResult r = run_program(pb.build_program(conn, false, ""));
    EXPECT_EQ(r.error, c.expected) << c.fk_on << c.autocommit << c.immediate << c.deferred;
  }
}

TEST(Execute, FkIfZeroAndResetCount) {
  auto conn = new_connection();
  conn->foreign_keys_enabled = true;
  conn->total_changes = 10;
  ProgramBuilder pb;
  pb.prologue();
  uint32_t r = pb.alloc_register();
  BranchOffset zero = pb.allocate_label(), out = pb.allocate_label();
  pb.emit_insn(insn::FkCounter{.increment_value = 1, .deferred = true});
  pb.emit_insn(insn::FkCounter{.increment_value = -1, .deferred = true});
  pb.emit_insn(insn::FkIfZero{.deferred = true, .target_pc = zero});
  pb.emit_insn(insn::String8{.value = "nonzero", .dest = r});
  pb.emit_insn(insn::Goto{.target_pc = out});
  pb.preassign_label_to_next_insn(zero);
  pb.emit_insn(insn::String8{.value = "zero", .dest = r});
  pb.preassign_label_to_next_insn(out);
  pb.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  pb.emit_insn(insn::ResetCount{});
  pb.epilogue();
  Statement stmt(pb.build_program(conn, false, ""), nullptr, QueryMode::Normal);
  stmt.state().n_change = 3;
  RunResult res = run_to_end(stmt);
  EXPECT_EQ(res.rows, (Rows{{"text 'zero'"}}));
  EXPECT_EQ(conn->last_change, 3);
  EXPECT_EQ(conn->total_changes, 13);
  EXPECT_EQ(stmt.state().n_change, 0);
}

}  // namespace
}  // namespace vantu::core
