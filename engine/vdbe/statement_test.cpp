// Statements: EXPLAIN and EXPLAIN QUERY PLAN rows, pending I/O and resumption (also through a
// sub-program), parameters and reset, re-preparation, constant hoisting, builders one after another
// on a thread, instructions not yet available.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "engine/io/io.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/explain.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using testing::new_connection;
using testing::run_program;
using testing::run_to_end;
using testing::RunResult;
using Rows = std::vector<std::vector<std::string>>;

Program seven_program(QueryMode mode) {
  ProgramBuilder b(ProgramBuilder::Options{.query_mode = mode});
  b.prologue();
  uint32_t r = b.alloc_register();
  b.add_comment("load seven");
  b.emit_insn(insn::Integer{.value = 7, .dest = r});
  b.emit_insn(insn::Eq{.lhs = r, .rhs = r, .target_pc = BranchOffset::Label(0), .flags = CmpInsFlags().null_eq(),
                       .collation = CollationSeq::NoCase()});
  b.emit_insn(insn::Ne{.lhs = r, .rhs = r, .target_pc = BranchOffset::Label(0),
                       .flags = CmpInsFlags().jump_if_null().with_affinity(Affinity::Text), .collation = std::nullopt});
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  b.begin_read_on_database(0, 12);
  b.epilogue();
  return b.build_program(new_connection(), false, "SELECT 7");
}

TEST(Explain, RowsOfAHandBuiltProgram) {
  Statement stmt(seven_program(QueryMode::Explain), nullptr, QueryMode::Explain);
  ASSERT_EQ(stmt.num_columns(), 8u);
  std::vector<std::string> names;
  for (size_t i = 0; i < 8; ++i) names.push_back(stmt.get_column_name(i));
  EXPECT_EQ(names, (std::vector<std::string>{"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"}));
  RunResult r = run_to_end(stmt);
  EXPECT_EQ(r.error, "");
  // A comparison's P5 is its flags as emitted (the finished program's mark for texts compared by
  // their bytes is not shown).
  Rows expected = {
      {"int 0", "text 'Init'", "int 0", "int 6", "int 0", "NULL", "int 0", "NULL"},
      {"int 1", "text 'Integer'", "int 7", "int 1", "int 0", "NULL", "int 0", "text 'load seven'"},
      {"int 2", "text 'Eq'", "int 1", "int 6", "int 1", "text 'NoCase'", "int 128", "NULL"},
      {"int 3", "text 'Ne'", "int 1", "int 6", "int 1", "NULL", "int 82", "NULL"},
      {"int 4", "text 'ResultRow'", "int 1", "int 1", "int 0", "NULL", "int 0", "NULL"},
      {"int 5", "text 'Halt'", "int 0", "int 0", "int 0", "NULL", "int 0", "NULL"},
      {"int 6", "text 'Transaction'", "int 0", "int 1", "int 12", "NULL", "int 0", "NULL"},
      {"int 7", "text 'Goto'", "int 0", "int 1", "int 0", "NULL", "int 0", "NULL"},
  };
  EXPECT_EQ(r.rows, expected);
}

TEST(Explain, OperandTexts) {
  struct Case {
    Insn insn;
    const char* p4;
  } cases[] = {
      {insn::String8{.value = "hi", .dest = 1}, "hi"},
      {insn::Real{.value = 2.5, .dest = 1}, "2.5"},
      {insn::Blob{.value = {0x01, 0xAB}, .dest = 1}, "x'01AB'"},
      {insn::SorterOpen{.cursor_id = 0,
                        .columns = 3,
                        .order_collations_nulls = {{SortOrder::Desc, std::nullopt, std::nullopt},
                                                   {SortOrder::Asc, CollationSeq::NoCase(), NullsOrder::Last},
                                                   {SortOrder::Asc, std::nullopt, NullsOrder::First}}},
       "k(3,-B,NoCase NL,B NF)"},
      {insn::Compare{.start_reg_a = 1, .start_reg_b = 2, .count = 2,
                     .key_info = {KeyInfo{}, KeyInfo{.sort_order = SortOrder::Desc, .collation = CollationSeq::Rtrim(), .nulls_order = std::nullopt}}},
       "k(2,B,-RTrim)"},
      {insn::UnionTag{.src_reg = 1, .dest = 2, .tag_names = {"a", "b"}}, "a,b"},
      {insn::RenameTable{.db = 0, .from = "t1", .to = "t2"}, "t1,t2"},
  };
  for (auto& c : cases) {
    ExplainColumns cols = explain_columns(c.insn);
    ASSERT_TRUE(cols.p4.has_value()) << c.insn.name();
    EXPECT_EQ(*cols.p4, c.p4) << c.insn.name();
  }
  EXPECT_EQ(opcode_name(Opcode::HashGraceLoadPartition), "HashGraceLoadPart");
  EXPECT_EQ(opcode_name(Opcode::HashGraceAdvancePartition), "HashGraceAdvPart");
}

TEST(Explain, QueryPlanRowsFormTheParentTree) {
  ProgramBuilder b(ProgramBuilder::Options{.query_mode = QueryMode::ExplainQueryPlan});
  b.prologue();
  b.emit_explain("SCAN t", true);
  b.emit_explain("SEARCH u USING INDEX iu (a=?)", true);
  b.emit_explain("SCAN v", false);
  b.pop_current_parent_explain();
  b.emit_explain("CORRELATED SCALAR SUBQUERY 1", false);
  b.pop_current_parent_explain();
  b.emit_explain("USE TEMP B-TREE FOR ORDER BY", false);
  b.epilogue();
  Statement stmt(b.build_program(new_connection(), false, ""), nullptr, QueryMode::ExplainQueryPlan);
  ASSERT_EQ(stmt.num_columns(), 4u);
  EXPECT_EQ(stmt.get_column_name(3), "detail");
  RunResult r = run_to_end(stmt);
  Rows expected = {
      {"int 1", "int 0", "int 0", "text 'SCAN t'"},
      {"int 2", "int 1", "int 0", "text 'SEARCH u USING INDEX iu (a=?)'"},
      {"int 3", "int 2", "int 0", "text 'SCAN v'"},
      {"int 4", "int 1", "int 0", "text 'CORRELATED SCALAR SUBQUERY 1'"},
      {"int 5", "int 0", "int 0", "text 'USE TEMP B-TREE FOR ORDER BY'"},
  };
  EXPECT_EQ(r.rows, expected);
  // In the other modes no node is emitted.
  ProgramBuilder normal;
  normal.emit_explain("SCAN t", true);
  EXPECT_EQ(normal.insn_count(), 0u);
}

// ---- Pending I/O through a handler test double ----

struct Progress : ActiveOpData {
  int calls = 0;
};
Completion g_pending = Completion::new_yield();

// Suspends once on g_pending, then stores 99 in r1.
InsnResult op_suspending(const Program&, ProgramState& state, const Insn&, const std::shared_ptr<Pager>&) {
  auto& p = state.active_op.get_or_create<Progress>(ActiveOpKind::Column);
  if (p.calls++ == 0) return InsnFunctionStepResult::IO(IOCompletions::Single(g_pending));
  state.active_op.clear();
  state.reg(1).set_int(99);
  ++state.pc;
  return InsnFunctionStepResult::Step();
}

const DispatchTable& table_with_suspending_noop() {
  static DispatchTable t = [] {
    DispatchTable d = default_dispatch_table();
    d[Opcode::Noop] = &op_suspending;
    return d;
  }();
  return t;
}

TEST(PendingIo, StepReturnsPendingAndResumes) {
  ProgramBuilder b;
  b.prologue();
  b.alloc_register();
  b.emit_insn(insn::Integer{.value = 1, .dest = 1});
  b.emit_insn(insn::Noop{});
  b.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
  b.epilogue();
  Program p = b.build_program(new_connection(), false, "");
  p.set_dispatch(table_with_suspending_noop());
  Statement stmt(std::move(p), nullptr, QueryMode::Normal);

  auto r = stmt.step();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, StepResult::IO);
  EXPECT_TRUE(stmt.pending_io().completion.same_as(g_pending));
  EXPECT_EQ(stmt.state().pc, 2u);  // still at the suspended instruction
  EXPECT_EQ(stmt.state().active_op.kind(), ActiveOpKind::Column);
  EXPECT_EQ(stmt.row_size(), 0u);

  r = stmt.step();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, StepResult::Row);
  EXPECT_EQ(testing::show(stmt.row_value(0)), "int 99");
  EXPECT_EQ(stmt.row_start(), 1u);
  EXPECT_TRUE(stmt.state().active_op.is_empty());
  r = stmt.step();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, StepResult::Done);
}

TEST(PendingIo, WakerIsAttachedToThePendingCompletion) {
  ProgramBuilder b;
  b.prologue();
  b.alloc_register();
  b.emit_insn(insn::Noop{});
  b.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
  b.epilogue();
  Program p = b.build_program(new_connection(), false, "");
  p.set_dispatch(table_with_suspending_noop());
  Statement stmt(std::move(p), nullptr, QueryMode::Normal);
  int woken = 0;
  Waker waker([&] { ++woken; });
  Completion c = Completion::new_sync([](CompletionOutcome) {});
  Completion saved = g_pending;
  g_pending = c;
  auto r = stmt.step(waker);
  g_pending = saved;
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, StepResult::IO);
  EXPECT_EQ(woken, 0);
  c.callback(CompletionOutcome(0));
  EXPECT_EQ(woken, 1);
  r = stmt.step();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, StepResult::Row);
}

// A sub-program (as a trigger body runs) suspends on I/O; the parent reports it and resumes the
// sub-program where it stopped. Parameters come from the parent's registers; RAISE(IGNORE)
// continues at the ignore target.
TEST(PendingIo, SubprogramSuspendsAndResumes) {
  ProgramBuilder sb(ProgramBuilder::Options{.is_subprogram = true});
  sb.prologue();
  sb.alloc_registers(3);
  sb.emit_insn(insn::Noop{});  // suspends once, then r1 := 99
  sb.emit_insn(insn::Variable{.index = 1, .dest = 2});
  BranchOffset ignore = sb.allocate_label();
  sb.emit_insn(insn::IfNot{.reg = 2, .target_pc = ignore});
  sb.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = parser::ast::ResolveType::Ignore});
  sb.preassign_label_to_next_insn(ignore);
  sb.epilogue();
  auto sub = std::make_shared<PreparedProgram>(sb.build(false, "trigger body"));
  EXPECT_EQ(opcode_name(sub->insns.back().opcode()), "Halt");
  EXPECT_EQ(sub->insns.back().as<insn::Halt>().description, "fk action");

  for (int64_t param : {0, 1}) {
    ProgramBuilder b;
    b.prologue();
    uint32_t arg = b.alloc_register(), out = b.alloc_register();
    b.emit_insn(insn::Integer{.value = param, .dest = arg});
    BranchOffset ignored = b.allocate_label(), end = b.allocate_label();
    b.emit_insn(insn::Program{.param_registers = {arg}, .program = Subprogram::Prepared(sub), .ignore_jump_target = ignored});
    b.emit_insn(insn::String8{.value = "ran", .dest = out});
    b.emit_insn(insn::Goto{.target_pc = end});
    b.preassign_label_to_next_insn(ignored);
    b.emit_insn(insn::String8{.value = "ignored", .dest = out});
    b.preassign_label_to_next_insn(end);
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    b.epilogue();
    Program p = b.build_program(new_connection(), false, "");
    p.set_dispatch(table_with_suspending_noop());
    Statement stmt(std::move(p), nullptr, QueryMode::Normal);
    auto r = stmt.step();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, StepResult::IO);
    RunResult rest = run_to_end(stmt);
    EXPECT_EQ(rest.error, "");
    EXPECT_EQ(rest.rows, (Rows{{param ? "text 'ignored'" : "text 'ran'"}})) << param;
  }
}

// An I/O back end whose step() only counts.
class CountingIo : public IO {
 public:
  Result<std::shared_ptr<File>> open_file(std::string_view, OpenFlags, bool) override {
    return std::unexpected(NerthError::InternalError("no files"));
  }
  Result<void> remove_file(std::string_view) override { return {}; }
  Result<void> step() override {
    ++steps;
    return {};
  }
  int steps = 0;
};

Program suspending_rows_program() {
  ProgramBuilder b;
  b.prologue();
  b.alloc_register();
  b.emit_insn(insn::Integer{.value = 1, .dest = 1});
  b.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
  b.emit_insn(insn::Noop{});
  b.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
  b.epilogue();
  Program p = b.build_program(new_connection(), false, "");
  p.set_dispatch(table_with_suspending_noop());
  return p;
}

TEST(Statement, BlockingRunHelpersDriveIo) {
  CountingIo io;
  Statement stmt(suspending_rows_program(), nullptr, QueryMode::Normal);
  auto rows = run_collect_rows(stmt, io);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(testing::show((*rows)[0][0]), "int 1");
  EXPECT_EQ(testing::show((*rows)[1][0]), "int 99");
  EXPECT_EQ(io.steps, 1);

  Statement again(suspending_rows_program(), nullptr, QueryMode::Normal);
  int seen = 0;
  auto nb = run_with_row_callback_nonblock(again, [&](Statement&) -> Result<void> {
    ++seen;
    return {};
  });
  ASSERT_TRUE(nb.has_value());
  EXPECT_TRUE(nb->is_io());
  EXPECT_EQ(seen, 1);
  auto err = run_with_row_callback(again, io, [&](Statement&) -> Result<void> {
    return std::unexpected(NerthError::InternalError("stop"));
  });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().to_string(), "Internal error: stop");

  Statement one(suspending_rows_program(), nullptr, QueryMode::Normal);
  auto first = run_one_step_blocking(one, io);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(run_ignore_rows(one, io).has_value());
  auto end = run_one_step_blocking(one, io);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Statement, ParametersResetAndChangeCounting) {
  ProgramBuilder b;
  b.prologue();
  uint32_t r = b.alloc_registers(2);
  b.parameters().push_named_at(":x", 1);
  b.emit_insn(insn::Variable{.index = 1, .dest = r});
  b.emit_insn(insn::Variable{.index = 2, .dest = r + 1});
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
  b.add_result_column("x", "INTEGER");
  b.add_result_column("y");
  b.epilogue();
  Statement stmt(b.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
  EXPECT_EQ(stmt.num_columns(), 2u);
  EXPECT_EQ(stmt.get_column_name(0), "x");
  EXPECT_EQ(stmt.get_column_decltype(0), std::optional<std::string>("INTEGER"));
  EXPECT_EQ(stmt.get_column_decltype(1), std::nullopt);
  EXPECT_EQ(stmt.parameter_index(":x"), std::optional<size_t>(1));
  EXPECT_EQ(stmt.parameter_index(":nope"), std::nullopt);
  auto bad = stmt.bind_at(0, Value::integer(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), NerthError::Kind::InvalidArgument);

  ASSERT_TRUE(stmt.bind_at(1, Value::from_text("a")).has_value());
  EXPECT_EQ(run_to_end(stmt).rows, (Rows{{"text 'a'", "NULL"}}));
  // Finished: stepping again reports the end.
  auto again = stmt.step();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, StepResult::Done);
  // Reset keeps the bindings; new ones apply to the next run.
  ASSERT_TRUE(stmt.reset().has_value());
  ASSERT_TRUE(stmt.bind_at(2, Value::integer(5)).has_value());
  EXPECT_EQ(run_to_end(stmt).rows, (Rows{{"text 'a'", "int 5"}}));
  stmt.clear_bindings();
  ASSERT_TRUE(stmt.reset().has_value());
  EXPECT_EQ(run_to_end(stmt).rows, (Rows{{"NULL", "NULL"}}));
  // Cleared, then only the second bound: the first reads NULL, not what it held before.
  stmt.clear_bindings();
  ASSERT_TRUE(stmt.reset().has_value());
  ASSERT_TRUE(stmt.bind_at(2, Value::integer(7)).has_value());
  EXPECT_EQ(run_to_end(stmt).rows, (Rows{{"NULL", "int 7"}}));
}

// Statements over one shared program each have their own run state (the first in the program's
// block, the others in blocks of their own), whichever is made, moved or dropped first.
TEST(Statement, StatementsSharingAProgramRunApart) {
  ProgramBuilder b;
  b.prologue();
  uint32_t r = b.alloc_registers(1);
  b.parameters().push_index(1);
  b.emit_insn(insn::Variable{.index = 1, .dest = r});
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  b.epilogue();
  const Program program = b.build_program(new_connection(), false, "SELECT ?");
  auto first = std::make_unique<Statement>(program, nullptr, QueryMode::Normal);
  Statement second(program, nullptr, QueryMode::Normal);
  ASSERT_TRUE(first->bind_at(1, Value::integer(1)).has_value());
  ASSERT_TRUE(second.bind_at(1, Value::integer(2)).has_value());
  ASSERT_EQ(*first->step(), StepResult::Row);
  ASSERT_EQ(*second.step(), StepResult::Row);
  EXPECT_EQ(first->row_value(0).as_integer(), 1);
  EXPECT_EQ(second.row_value(0).as_integer(), 2);
  // Moved, then assigned over: the state in the program's block goes with its statement.
  Statement moved(std::move(*first));
  first.reset();
  EXPECT_EQ(moved.row_value(0).as_integer(), 1);
  Statement third(program, nullptr, QueryMode::Normal);
  ASSERT_TRUE(third.bind_at(1, Value::integer(3)).has_value());
  moved = std::move(third);
  EXPECT_EQ(run_to_end(moved).rows, (Rows{{"int 3"}}));
  EXPECT_EQ(*second.step(), StepResult::Done);
  ASSERT_TRUE(second.reset().has_value());
  EXPECT_EQ(run_to_end(second).rows, (Rows{{"int 2"}}));
}

// A register the previous run wrote reads NULL in the next run when nothing writes it there: the
// run copies its parameter only when one is bound.
TEST(Statement, RegistersStartNullOnEveryRun) {
  ProgramBuilder b;
  b.prologue();
  const uint32_t r = b.alloc_registers(2);
  const BranchOffset unbound = b.allocate_label();
  b.emit_insn(insn::Variable{.index = 1, .dest = r + 1});
  b.emit_insn(insn::IsNull{.reg = r + 1, .target_pc = unbound});
  b.emit_insn(insn::Copy{.src_reg = r + 1, .dst_reg = r, .extra_amount = 0});
  b.preassign_label_to_next_insn(unbound);
  b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
  b.add_result_column("v");
  b.epilogue();
  Statement stmt(b.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
  const uint8_t bytes[] = {1, 2, 3};
  const std::pair<Value, std::string> cases[] = {
      {Value::integer(42), "int 42"},
      {Value::from_f64(2.5), "real 2.5"},
      {Value::from_text("a longer text than a short one"), "text 'a longer text than a short one'"},
      {Value::from_blob(bytes), "blob 010203"},
  };
  for (const auto& [value, shown] : cases) {
    SCOPED_TRACE(shown);
    ASSERT_TRUE(stmt.bind_at(1, value).has_value());
    EXPECT_EQ(run_to_end(stmt).rows, (Rows{{shown}}));
    ASSERT_TRUE(stmt.reset().has_value());
    stmt.clear_bindings();
    EXPECT_EQ(run_to_end(stmt).rows, (Rows{{"NULL"}}));
    ASSERT_TRUE(stmt.reset().has_value());
  }
}

// A statement that reads parameter 1 into one register (its number into `r`).
Statement one_parameter_statement(uint32_t& r) {
  ProgramBuilder b;
  b.prologue();
  r = b.alloc_registers(1);
  b.emit_insn(insn::Variable{.index = 1, .dest = r});
  b.epilogue();
  return Statement(b.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
}

// Register `r` of the statement's last run holds exactly `v`: its kind, subtype, bytes and length.
void expect_register_holds(Statement& stmt, uint32_t r, const Value& v) {
  const Value& got = stmt.state().reg(r).value();
  EXPECT_EQ(got.value_type(), v.value_type());
  EXPECT_EQ(got.subtype(), v.subtype());
  EXPECT_TRUE(std::ranges::equal(got.as_bytes(), v.as_bytes()));
  EXPECT_EQ(got, v);
}

// Values bound to one parameter run after run: texts longer and shorter than the one before, a JSON
// text then a plain one, a blob holding a zero byte, an integer, an empty text and a longer text.
std::vector<Value> values_bound_in_turn() {
  static const uint8_t bytes[] = {'a', 'b', 0, 'd'};
  std::vector<Value> v;
  v.push_back(Value::from_text("a text long enough to leave a buffer"));
  v.push_back(Value::from_text("shorter"));
  v.push_back(Value::from_text("{\"j\":1}", TextSubtype::Json));
  v.push_back(Value::from_text("plain"));  // after a JSON text: no subtype stays
  v.push_back(Value::from_blob(bytes));
  v.push_back(Value::integer(9));
  v.push_back(Value::from_text(""));
  v.push_back(Value::from_text(std::string(100, 'y')));  // longer than any before
  return v;
}

// A bound text or blob is copied into the buffer its register kept from an earlier run: each run's
// register holds exactly the value bound for it (kind, bytes, length and subtype), whatever the
// register held before.
TEST(Statement, ParameterCopiesIntoAKeptBufferHoldOnlyTheNewValue) {
  uint32_t r = 0;
  Statement stmt = one_parameter_statement(r);
  std::vector<Value> runs = values_bound_in_turn();
  runs.push_back(Value::from_static_text("a constant"));
  runs.push_back(Value::null());
  for (const Value& v : runs) {
    SCOPED_TRACE(v.debug_string());
    ASSERT_TRUE(stmt.bind_at(1, v).has_value());
    EXPECT_EQ(run_to_end(stmt).error, "");
    expect_register_holds(stmt, r, v);
    ASSERT_TRUE(stmt.reset().has_value());
  }
}

// Parameters copied in (bind_copy) after clear_bindings land in the buffer the last bound text or
// blob left: each run reads exactly the value bound for it, one cleared and not bound again reads
// NULL, and the value does not follow later changes of the bytes it was copied from.
TEST(Statement, ParametersCopiedIntoTheirKeptBuffersHoldOnlyTheNewValue) {
  uint32_t r = 0;
  Statement stmt = one_parameter_statement(r);
  std::vector<Value> runs = values_bound_in_turn();
  runs.push_back(Value::from_f64(-0.5));
  runs.push_back(Value::null());
  runs.push_back(Value::from_text("last"));
  for (const Value& v : runs) {
    SCOPED_TRACE(v.debug_string());
    std::string source(reinterpret_cast<const char*>(v.as_bytes().data()), v.as_bytes().size());
    const ValueRef view = v.is_text()   ? ValueRef::text(source, v.subtype())
                          : v.is_blob() ? ValueRef::blob({reinterpret_cast<const uint8_t*>(source.data()), source.size()})
                                        : v.as_ref();
    ASSERT_TRUE(stmt.bind_copy(1, view).has_value());
    std::fill(source.begin(), source.end(), '#');
    EXPECT_EQ(run_to_end(stmt).error, "");
    expect_register_holds(stmt, r, v);
    ASSERT_TRUE(stmt.reset().has_value());
    stmt.clear_bindings();
    EXPECT_EQ(run_to_end(stmt).error, "");
    EXPECT_TRUE(stmt.state().reg(r).value().is_null());
    EXPECT_EQ(stmt.state().reg(r).value().subtype(), TextSubtype::Text);
    ASSERT_TRUE(stmt.reset().has_value());
  }
  // A shorter text takes the buffer the cleared one left (a buffer given back would go to the
  // allocation of the same size made in between).
  ASSERT_TRUE(stmt.bind_copy(1, ValueRef::text("a text of some length")).has_value());
  const uint8_t* const kept = stmt.state().parameter(1).as_bytes().data();
  stmt.clear_bindings();
  const auto in_between = std::make_unique<uint8_t[]>(std::string_view("a text of some length").size());
  ASSERT_TRUE(stmt.bind_copy(1, ValueRef::text("short")).has_value());
  EXPECT_EQ(stmt.state().parameter(1).as_bytes().data(), kept);
  EXPECT_EQ(stmt.state().parameter(1).as_text(), "short");
  auto bad = stmt.bind_copy(0, ValueRef::integer(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), NerthError::Kind::InvalidArgument);
}

// A run's record lands in the buffer an earlier run's record left, over that record's bytes: each
// run's record holds exactly its own values, longer, shorter or as long as the one before.
TEST(Statement, RecordsOfLaterRunsHoldOnlyTheirOwnValues) {
  ProgramBuilder b;
  b.prologue();
  const uint32_t r = b.alloc_registers(3);
  b.emit_insn(insn::Variable{.index = 1, .dest = r});
  b.emit_insn(insn::Variable{.index = 2, .dest = r + 1});
  b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(r), .count = 2, .dest_reg = uint16_t(r + 2)});
  b.epilogue();
  Statement stmt(b.build_program(new_connection(), false, ""), nullptr, QueryMode::Normal);
  const std::pair<Value, Value> runs[] = {
      {Value::integer(300), Value::from_text("a text of some length")},
      {Value::integer(1), Value::from_text("short")},    // shorter: no bytes of the first may stay
      {Value::integer(2), Value::from_text("other")},    // as long
      {Value::null(), Value::null()},                    // a header and no body
      {Value::from_f64(2.5), Value::from_text(std::string(300, 'x'))},  // longer than any before
      {Value::integer(7), Value::from_text("tail")},
  };
  for (const auto& [first, second] : runs) {
    ASSERT_TRUE(stmt.bind_at(1, first).has_value());
    ASSERT_TRUE(stmt.bind_at(2, second).has_value());
    const ImmutableRecord want = ImmutableRecord::from_values(std::vector<Value>{first, second}).value();
    SCOPED_TRACE(want.debug_string());
    EXPECT_EQ(run_to_end(stmt).error, "");
    const Register& made = stmt.state().reg(r + 2);
    ASSERT_TRUE(made.is_record());
    EXPECT_EQ(made.record(), want) << made.record().debug_string();
    ASSERT_TRUE(stmt.reset().has_value());
  }
}

// Noop under the stale dispatch fails with "Database schema changed", as a Transaction finding a
// changed schema cookie does; each such failure is counted.
int schema_changed_runs = 0;
InsnResult op_schema_changed(const Program&, ProgramState&, const Insn&, const std::shared_ptr<Pager>&) {
  ++schema_changed_runs;
  return std::unexpected(NerthError::SchemaUpdated());
}

// A failing step is retried on a rebuilt program, parameters kept; a program that stays stale is
// given up after exactly kMaxReprepareRetries rebuilds; a program known to be stale before its first
// step is rebuilt without running it.
TEST(Statement, ReprepareOnSchemaChange) {
  static DispatchTable stale = [] {
    DispatchTable d = default_dispatch_table();
    d[Opcode::Noop] = &op_schema_changed;
    return d;
  }();
  // The stale build carries the Noop and runs under the stale dispatch.
  auto build = [](bool stale_build) {
    ProgramBuilder b;
    b.prologue();
    uint32_t r = b.alloc_register();
    if (stale_build) b.emit_insn(insn::Noop{});
    b.emit_insn(insn::Variable{.index = 1, .dest = r});
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
    b.epilogue();
    Program p = b.build_program(new_connection(), false, "SELECT ?");
    if (stale_build) p.set_dispatch(stale);
    return p;
  };
  auto has_noop = [](const Program& p) {
    for (const Insn& in : p.insns())
      if (in.is<insn::Noop>()) return true;
    return false;
  };

  // Retried once after the step failed.
  {
    schema_changed_runs = 0;
    Statement stmt(build(true), nullptr, QueryMode::Normal);
    ASSERT_TRUE(stmt.bind_at(1, Value::integer(8)).has_value());
    std::vector<std::string> seen_sql;
    stmt.set_reprepare_hooks(ReprepareHooks{.is_stale = [](const Program&) { return false; },
                                            .reprepare = [&](std::string_view sql) -> Result<Program> {
                                              seen_sql.emplace_back(sql);
                                              return build(false);
                                            }});
    RunResult r = run_to_end(stmt);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows, (Rows{{"int 8"}}));
    EXPECT_EQ(seen_sql, (std::vector<std::string>{"SELECT ?"}));
    EXPECT_EQ(schema_changed_runs, 1);
  }

  // A program that stays stale: the error reaches the caller after the last allowed rebuild (a
  // hook that would give a good program only much later must not be reached).
  {
    schema_changed_runs = 0;
    int rebuilds = 0;
    Statement stmt(build(true), nullptr, QueryMode::Normal);
    stmt.set_reprepare_hooks(ReprepareHooks{.is_stale = [](const Program&) { return false; },
                                            .reprepare = [&](std::string_view) -> Result<Program> {
                                              return build(++rebuilds <= 100);
                                            }});
    EXPECT_EQ(run_to_end(stmt).error, "Database schema changed");
    EXPECT_EQ(rebuilds, Statement::kMaxReprepareRetries);
    EXPECT_EQ(schema_changed_runs, Statement::kMaxReprepareRetries + 1);
  }

  // Known stale before the first step: rebuilt first, and the stale program never runs.
  {
    schema_changed_runs = 0;
    int rebuilds = 0;
    Statement stmt(build(true), nullptr, QueryMode::Normal);
    ASSERT_TRUE(stmt.bind_at(1, Value::integer(9)).has_value());
    stmt.set_reprepare_hooks(ReprepareHooks{.is_stale = has_noop, .reprepare = [&](std::string_view) -> Result<Program> {
                                              ++rebuilds;
                                              return build(false);
                                            }});
    RunResult r = run_to_end(stmt);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows, (Rows{{"int 9"}}));
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(schema_changed_runs, 0);
  }

  // Without a hook the error reaches the caller.
  EXPECT_EQ(run_program(build(true)).error, "Database schema changed");
}

TEST(Statement, ConstantsAreHoistedBeforeTheBody) {
  ProgramBuilder b(ProgramBuilder::Options{.query_mode = QueryMode::Explain});
  b.prologue();
  uint32_t k = b.alloc_register(), c = b.alloc_register(), d = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 3, .dest = k});
  BranchOffset loop = b.allocate_label();
  b.preassign_label_to_next_insn(loop);
  size_t span = b.constant_span_start();
  b.emit_insn(insn::String8{.value = "constant", .dest = c});
  b.constant_span_end(span);
  b.emit_insn(insn::Real{.value = 1.5, .dest = d});
  b.mark_last_insn_constant();
  BranchOffset done = b.allocate_label();
  b.emit_insn(insn::ResultRow{.start_reg = c, .count = 2});
  b.emit_insn(insn::DecrJumpZero{.reg = k, .target_pc = done});
  b.emit_insn(insn::Goto{.target_pc = loop});
  b.preassign_label_to_next_insn(done);
  b.epilogue();
  PreparedProgram p = b.build(false, "");
  std::vector<std::string> names;
  for (auto& in : p.insns) names.emplace_back(in.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Init", "Integer", "ResultRow", "DecrJumpZero", "Goto", "Halt", "String8",
                                             "Real", "Goto"}));
  // The loop jumps to the first instruction that stayed (ResultRow); Init to the constants.
  EXPECT_EQ(p.insns[0].as<insn::Init>().target_pc, BranchOffset::Offset(6));
  EXPECT_EQ(p.insns[4].as<insn::Goto>().target_pc, BranchOffset::Offset(2));
  EXPECT_EQ(p.insns[3].as<insn::DecrJumpZero>().target_pc, BranchOffset::Offset(5));
  EXPECT_EQ(p.insns[8].as<insn::Goto>().target_pc, BranchOffset::Offset(1));
  RunResult r = run_program(Program(std::make_shared<PreparedProgram>(std::move(p)), new_connection()));
  EXPECT_EQ(r.rows, (Rows(3, {"text 'constant'", "real 1.5"})));
}

// Constant code with branches moves as a whole: a jump inside the span, and one to the address
// just past it, stay in the constant section instead of landing in the body.
TEST(Statement, BranchingConstantCodeIsHoistedWhole) {
  ProgramBuilder b(ProgramBuilder::Options{.query_mode = QueryMode::Explain});
  b.prologue();
  uint32_t k = b.alloc_register(), c = b.alloc_register(), d = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 2, .dest = k});
  BranchOffset loop = b.allocate_label();
  b.preassign_label_to_next_insn(loop);
  // c = CASE WHEN 1 THEN 'yes' ELSE 'no' END, as constant code with two jumps.
  size_t span = b.constant_span_start();
  BranchOffset otherwise = b.allocate_label(), end = b.allocate_label();
  b.emit_insn(insn::Integer{.value = 1, .dest = c});
  b.emit_insn(insn::IfNot{.reg = c, .target_pc = otherwise, .jump_if_null = true});
  b.emit_insn(insn::String8{.value = "yes", .dest = c});
  b.emit_insn(insn::Goto{.target_pc = end});
  b.preassign_label_to_next_insn(otherwise);
  b.emit_insn(insn::String8{.value = "no", .dest = c});
  b.constant_span_end(span);
  b.preassign_label_to_next_insn(end);
  // The body overwrites d each round; had the constant Goto landed here, d would not be 7.
  b.emit_insn(insn::Integer{.value = 7, .dest = d});
  BranchOffset done = b.allocate_label();
  b.emit_insn(insn::ResultRow{.start_reg = c, .count = 2});
  b.emit_insn(insn::Integer{.value = 0, .dest = d});
  b.emit_insn(insn::DecrJumpZero{.reg = k, .target_pc = done});
  b.emit_insn(insn::Goto{.target_pc = loop});
  b.preassign_label_to_next_insn(done);
  b.epilogue();
  PreparedProgram p = b.build(false, "");
  std::vector<std::string> names;
  for (auto& in : p.insns) names.emplace_back(in.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Init", "Integer", "Integer", "ResultRow", "Integer", "DecrJumpZero",
                                             "Goto", "Halt", "Integer", "IfNot", "String8", "Goto", "String8", "Goto"}));
  EXPECT_EQ(p.insns[11].as<insn::Goto>().target_pc, BranchOffset::Offset(13));  // past the span: the section's end
  EXPECT_EQ(p.insns[9].as<insn::IfNot>().target_pc, BranchOffset::Offset(12));   // inside the span
  EXPECT_EQ(p.insns[6].as<insn::Goto>().target_pc, BranchOffset::Offset(2));     // the body's loop skips the span
  RunResult r = run_program(Program(std::make_shared<PreparedProgram>(std::move(p)), new_connection()));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows(2, {"text 'yes'", "int 7"})));
}

// A loop with a hoisted constant, a cursor and a label bound to the next instruction: the program a
// builder makes the same whatever the builders before it on the thread did.
PreparedProgram hoisting_loop(int rounds) {
  ProgramBuilder b;
  b.prologue();
  uint32_t k = b.alloc_register(), c = b.alloc_register();
  b.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::Sorter());
  b.emit_insn(insn::Integer{.value = rounds, .dest = k});
  BranchOffset loop = b.allocate_label();
  b.preassign_label_to_next_insn(loop);
  b.emit_insn(insn::String8{.value = "constant", .dest = c});
  b.mark_last_insn_constant();
  BranchOffset done = b.allocate_label();
  b.emit_insn(insn::ResultRow{.start_reg = c, .count = 1});
  b.emit_insn(insn::DecrJumpZero{.reg = k, .target_pc = done});
  b.emit_insn(insn::Goto{.target_pc = loop});
  b.preassign_label_to_next_insn(done);
  b.epilogue();
  return b.build(false, "");
}

// Each instruction's name and jump targets, the cursor and register counts.
std::vector<std::string> layout(PreparedProgram& p) {
  std::vector<std::string> out;
  for (Insn& in : p.insns) {
    std::string line(in.name());
    in.for_each_target([&](BranchOffset& t) { line += " " + t.debug(); });
    out.push_back(line);
  }
  out.push_back(fmt::format("cursors {} registers {}", p.cursor_count, p.max_registers));
  return out;
}

// A builder starts with empty lists after any earlier builder on its thread: one spent with more
// instructions, labels, cursors and a constant span left open; one dropped without building; one
// built while another is still being filled.
TEST(Statement, BuildersAfterEarlierBuildersOnTheThreadMakeTheSameProgram) {
  std::vector<std::string> fresh;
  std::thread([&] {
    PreparedProgram p = hoisting_loop(3);
    fresh = layout(p);
  }).join();
  ASSERT_EQ(fresh, (std::vector<std::string>{"Init Offset(6)", "Integer", "ResultRow", "DecrJumpZero Offset(5)",
                                             "Goto Offset(2)", "Halt", "String8", "Goto Offset(1)",
                                             "cursors 1 registers 3"}));

  auto big_spent = [] {
    ProgramBuilder b;
    b.prologue();
    for (int i = 0; i < 200; ++i) {
      b.preassign_label_to_next_insn(b.allocate_label());
      b.emit_insn(insn::Integer{.value = i, .dest = b.alloc_register()});
      b.alloc_cursor_id_keyed(CursorKey::table(static_cast<TableInternalId>(i + 1)), CursorType::Sorter());
    }
    (void)b.constant_span_start();
    b.epilogue();
    (void)b.build(false, "");
  };
  auto dropped = [] {
    ProgramBuilder b;
    (void)b.constant_span_start();
    b.emit_insn(insn::Integer{.value = 1, .dest = b.alloc_register()});
    b.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::Sorter());
  };
  struct Case {
    const char* before;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {{"a large spent builder", big_spent}, {"a dropped builder", dropped},
                                   {"two spent builders", [&] { big_spent(), big_spent(); }}};
  for (const Case& c : cases) {
    c.run();
    PreparedProgram p = hoisting_loop(3);
    EXPECT_EQ(layout(p), fresh) << "after " << c.before;
    RunResult r = run_program(Program(std::make_shared<PreparedProgram>(std::move(p)), new_connection()));
    EXPECT_EQ(r.rows, (Rows(3, {"text 'constant'"}))) << "after " << c.before;
  }

  // A builder filled and built while another is half filled: both programs whole.
  ProgramBuilder outer;
  outer.prologue();
  uint32_t k = outer.alloc_register();
  outer.emit_insn(insn::Integer{.value = 2, .dest = k});
  PreparedProgram inner = hoisting_loop(1);
  EXPECT_EQ(layout(inner), fresh);
  outer.emit_insn(insn::ResultRow{.start_reg = k, .count = 1});
  outer.epilogue();
  PreparedProgram o = outer.build(false, "");
  EXPECT_EQ(layout(o), (std::vector<std::string>{"Init Offset(4)", "Integer", "ResultRow", "Halt", "Goto Offset(1)",
                                                 "cursors 0 registers 2"}));
  PreparedProgram again = hoisting_loop(3);
  EXPECT_EQ(layout(again), fresh);
}

// A state takes the register file and cursor slots an earlier state on the thread left:
// whatever the earlier one held and however large it was, the new one starts with exactly its own
// registers, all NULL, and its own empty slots; two states alive at once share nothing.
TEST(Statement, StatesAfterEarlierStatesOnTheThreadStartEmpty) {
  auto check_fresh = [](const ProgramState& s, size_t registers, size_t cursors) {
    ASSERT_EQ(s.register_count(), registers);
    for (size_t i = 0; i < registers; ++i) EXPECT_TRUE(s.reg(i).is_null()) << "register " << i;
    auto& slots = const_cast<ProgramState&>(s).cursors();
    ASSERT_EQ(slots.size(), cursors);
    for (size_t i = 0; i < cursors; ++i) EXPECT_EQ(slots[i], nullptr) << "cursor " << i;
    EXPECT_TRUE(s.parameters().empty());
  };
  auto fill = [](ProgramState& s) {
    for (size_t i = 0; i < s.register_count(); ++i)
      s.set_register(i, i % 2 ? Register(Value::from_text("a text longer than a short one"))
                              : Register(Value::integer(static_cast<int64_t>(i) + 1)));
    for (size_t i = 0; i < s.cursors().size(); ++i) s.cursor_slot(i) = Cursor::new_pseudo(0, 1);
    s.bind_at(2, Value::integer(9));
  };
  struct Case {
    size_t registers, cursors;
  } cases[] = {{6, 3}, {2, 1}, {40, 8}, {0, 0}, {5, 5}, {300, 70}, {3, 2}};
  for (auto [registers, cursors] : cases) {
    SCOPED_TRACE(fmt::format("{} registers, {} cursors", registers, cursors));
    auto s = std::make_unique<ProgramState>(registers, cursors);
    check_fresh(*s, registers, cursors);
    fill(*s);
  }
  auto a = std::make_unique<ProgramState>(4, 2);
  auto b = std::make_unique<ProgramState>(4, 2);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(&a->reg(0), &b->reg(0));
  fill(*a);
  check_fresh(*b, 4, 2);
}

TEST(Statement, InstructionsOfLaterPartsFailLoudly) {
  struct Case {
    Insn insn;
    const char* message;
  } cases[] = {
      {insn::Vacuum{.db = 0}, "Internal error: instruction Vacuum is not available yet"},
      {insn::VacuumInto{.schema_name = "main", .dest_path = "/tmp/x"},
       "Internal error: instruction VacuumInto is not available yet"},
  };
  for (auto& c : cases) {
    ProgramBuilder b;
    b.prologue();
    b.alloc_registers(2);
    b.emit_insn(c.insn);
    b.epilogue();
    EXPECT_EQ(run_program(b.build_program(new_connection(), false, "")).error, c.message);
  }
}

}  // namespace
}  // namespace vantu::core
