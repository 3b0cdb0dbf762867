// The instruction table: discriminants, names, handlers, operand copies and jump-target walks;
// registers; builder bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <fmt/ranges.h>

#include "engine/schema/schema.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/explain.hpp"
#include "engine/vdbe/state_machine.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using testing::show;

TEST(Insn, DiscriminantsNamesAndHandlers) {
  EXPECT_EQ(static_cast<int>(Opcode::VacuumInto), 201);
  EXPECT_EQ(static_cast<int>(Opcode::Vacuum), 202);
  EXPECT_EQ(static_cast<int>(Opcode::Add), 0);
  EXPECT_EQ(opcode_name(Opcode::String8), "String8");
  EXPECT_EQ(opcode_name(Opcode::IntegrityCk), "IntegrityCk");
  EXPECT_EQ(opcode_name(static_cast<Opcode>(kOpcodeSlots)), "Unknown");
  std::set<std::string_view> names;
  size_t count = 0;
  for (size_t i = 0; i < kOpcodeSlots; ++i) {
    auto name = opcode_name(static_cast<Opcode>(i));
    if (name == "Unknown") continue;
    ++count;
    names.insert(name);
  }
  EXPECT_EQ(count, kInsnCount);
  EXPECT_EQ(names.size(), kInsnCount);
  // AggValue runs through the AggFinal handler; distinct instructions have distinct handlers.
  EXPECT_EQ(insn_function(Opcode::AggValue), insn_function(Opcode::AggFinal));
  EXPECT_NE(insn_function(Opcode::Add), insn_function(Opcode::Subtract));
  EXPECT_EQ(insn_function(Opcode::Add), &op_add);
  EXPECT_EQ(insn_function(Opcode::RowSetTest), &op_rowset_test);
  EXPECT_EQ(insn_function(Opcode::IntegrityCk), &op_integrity_check);
  EXPECT_EQ(insn_function(Opcode::ParseSchema), &op_parse_schema_step);
  EXPECT_EQ(insn_function(Opcode::VUpdate), &op_vupdate);
}

TEST(Insn, CopyMoveAndTargets) {
  Insn a = insn::String8{.value = std::string(100, 'x'), .dest = 4};
  Insn b = a;
  EXPECT_EQ(b.as<insn::String8>().value, std::string(100, 'x'));
  EXPECT_EQ(b.as<insn::String8>().dest, 4u);
  Insn c = insn::Goto{.target_pc = BranchOffset::Label(3)};
  c = b;  // assignment across kinds
  EXPECT_EQ(c.opcode(), Opcode::String8);
  Insn d = std::move(c);
  EXPECT_EQ(d.as<insn::String8>().value.size(), 100u);

  // A named payload is copied (it keeps its value), a temporary one moved.
  insn::String8 named{.value = std::string(100, 'y'), .dest = 2};
  const insn::String8& const_named = named;
  Insn from_named = named;
  Insn from_const = const_named;
  EXPECT_EQ(named.value, std::string(100, 'y'));
  Insn from_moved = std::move(named);
  for (const Insn* i : {&from_named, &from_const, &from_moved}) {
    EXPECT_EQ(i->as<insn::String8>().value, std::string(100, 'y'));
    EXPECT_EQ(i->as<insn::String8>().dest, 2u);
  }

  Insn j = insn::Jump{.target_pc_lt = BranchOffset::Label(1), .target_pc_eq = BranchOffset::Offset(7),
                      .target_pc_gt = BranchOffset::Label(2)};
  std::vector<std::string> seen;
  j.for_each_target([&](BranchOffset& t) { seen.push_back(t.debug()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"Label(1)", "Offset(7)", "Label(2)"}));
  Insn h = insn::HashDistinct{.data = {.hash_table_id = 1, .target_pc = BranchOffset::Label(5)}};
  seen.clear();
  h.for_each_target([&](BranchOffset& t) { seen.push_back(t.debug()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"Label(5)"}));
  EXPECT_TRUE(BranchOffset::Placeholder() == BranchOffset());
  EXPECT_FALSE(BranchOffset::Label(1) == BranchOffset::Offset(1));
}

// Destroying an instruction releases what its operands own, whether it was made in place, copied,
// moved or assigned over, beside instructions that own nothing; a moved-from one releases nothing
// twice.
TEST(Insn, DestructionReleasesOwnedOperands) {
  auto index = std::make_shared<const schema::Index>();
  {
    std::vector<Insn> program;
    program.push_back(insn::Goto{.target_pc = BranchOffset::Offset(1)});
    program.push_back(insn::DropIndex{.db = 0, .index = index});
    program.push_back(insn::Halt{.err_code = 0, .description = std::string(40, 'h')});
    EXPECT_EQ(index.use_count(), 2);
    Insn copy = program[1];
    EXPECT_EQ(index.use_count(), 3);
    Insn moved = std::move(copy);
    EXPECT_EQ(index.use_count(), 3);
    // New room: every instruction is moved there and the old ones destroyed.
    program.reserve(program.capacity() * 2 + 4);
    EXPECT_EQ(index.use_count(), 3);
    moved = insn::Goto{.target_pc = BranchOffset::Offset(2)};
    EXPECT_EQ(index.use_count(), 2);
    EXPECT_EQ(program[2].as<insn::Halt>().description, std::string(40, 'h'));
  }
  EXPECT_EQ(index.use_count(), 1);
}

class CountingAgg : public AggContext {
 public:
  explicit CountingAgg(int n) : n(n) {}
  std::unique_ptr<AggContext> clone() const override { return std::make_unique<CountingAgg>(n); }
  std::string debug_string() const override { return fmt::format("Counting({})", n); }
  int n;
};

TEST(Register, KindsCopiesAndViews) {
  Register r;
  EXPECT_TRUE(r.is_null());
  r.set_int(5);
  Register copy = r;
  r.set_float(std::nan(""));
  EXPECT_EQ(show(r.get_value()), "NULL");
  EXPECT_EQ(show(copy.get_value()), "int 5");

  auto rec = ImmutableRecord::from_values(std::vector<Value>{Value::integer(1), Value::from_text("a")});
  ASSERT_TRUE(rec.has_value());
  std::vector<uint8_t> payload(rec->get_payload().begin(), rec->get_payload().end());
  r.set_record(std::move(*rec));
  Register rc = r;
  EXPECT_EQ(rc.get_value().value_type(), ValueType::Blob);
  EXPECT_EQ(std::vector<uint8_t>(rc.get_value().as_blob().begin(), rc.get_value().as_blob().end()), payload);
  EXPECT_NE(rc.get_value().as_blob().data(), r.get_value().as_blob().data());  // copied bytes

  r.set_agg(std::make_unique<CountingAgg>(3));
  Register ra = r;
  static_cast<CountingAgg&>(ra.agg()).n = 4;
  EXPECT_EQ(r.debug_string(), "Aggregate(Counting(3))");
  EXPECT_EQ(ra.debug_string(), "Aggregate(Counting(4))");
  EXPECT_DEATH((void)r.get_value(), "register holds unexpected value: Aggregate\\(Counting\\(3\\)\\)");

  // Text setters reuse the register's own buffer when it is large enough.
  ASSERT_TRUE(r.set_text("a longer text value").has_value());
  const char* before = r.value().as_text().data();
  ASSERT_TRUE(r.set_text("short").has_value());
  EXPECT_EQ(r.value().as_text(), "short");
  EXPECT_EQ(r.value().as_text().data(), before);
  ASSERT_TRUE(r.set_blob(std::vector<uint8_t>{1, 2}).has_value());
  EXPECT_EQ(show(r.get_value()), "blob 0102");
}

// A reset leaves every register reading NULL, but a text's buffer stays in its register and a
// record's buffer waits for the next new record, up to their bounds.
TEST(ProgramState, ResetKeepsBuffersOfRegistersThatReadNull) {
  const size_t kRecords = ProgramState::kMaxSpareRecords + 2;
  ProgramState state(4 + kRecords, 0);
  ASSERT_TRUE(state.reg(0).set_text("0123456789", TextSubtype::Json).has_value());
  const char* text_buffer = state.reg(0).value().as_text().data();
  ASSERT_TRUE(state.reg(1).set_text(std::string(ProgramState::kKeptRunBufferBytes + 1, 'x')).has_value());
  state.reg(2).set_int(7);
  state.reg(3).set_agg(std::make_unique<CountingAgg>(3));
  std::vector<size_t> capacities;
  for (size_t i = 0; i < kRecords; ++i) {
    auto rec = ImmutableRecord::from_values(std::vector<Value>{Value::integer(int64_t(i)), Value::from_text(std::string(i + 1, 'r'))});
    ASSERT_TRUE(rec.has_value());
    capacities.push_back(rec->capacity());
    state.reg(4 + i).set_record(std::move(*rec));
  }
  state.reset();
  for (size_t i = 0; i < state.register_count(); ++i) {
    EXPECT_TRUE(state.reg(i).is_null()) << i;
    EXPECT_EQ(state.reg(i).value().subtype(), TextSubtype::Text) << i;
    EXPECT_EQ(show(state.reg(i).get_value()), "NULL") << i;
    EXPECT_EQ(state.reg(i).debug_string(), "Value(Null)") << i;
  }
  // The next run's shorter text lands in the same buffer, with its own subtype.
  ASSERT_TRUE(state.reg(0).set_text("abc").has_value());
  EXPECT_EQ(state.reg(0).value().as_text(), "abc");
  EXPECT_EQ(state.reg(0).value().as_text().data(), text_buffer);
  EXPECT_EQ(state.reg(0).value().subtype(), TextSubtype::Text);
  // The spare records come back empty, each with a buffer one of the records had, as many as kept.
  std::multiset<size_t> want(capacities.begin(), capacities.end());
  for (size_t i = 0; i < ProgramState::kMaxSpareRecords; ++i) {
    ImmutableRecord spare = state.take_spare_record();
    EXPECT_TRUE(spare.is_invalidated()) << i;
    EXPECT_TRUE(want.contains(spare.capacity())) << i << ": capacity " << spare.capacity();
    if (auto it = want.find(spare.capacity()); it != want.end()) want.erase(it);
  }
  EXPECT_EQ(state.take_spare_record().capacity(), 0u);
}

// The register file holds exactly the registers asked for, all NULL, at any size (a short file lives
// in the state's own block, a long one apart from it). Two states alive at once on one thread keep
// apart files, and a state's registers are destroyed with it, whatever they hold.
TEST(ProgramState, RegisterFilesOfEverySizeAreTheirOwn) {
  struct DropCountingAgg final : AggContext {
    explicit DropCountingAgg(int& drops) : drops(drops) {}
    ~DropCountingAgg() override { ++drops; }
    std::unique_ptr<AggContext> clone() const override { return std::make_unique<DropCountingAgg>(drops); }
    std::string debug_string() const override { return "DropCounting"; }
    int& drops;
  };
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(300)}) {
    SCOPED_TRACE(n);
    int drops = 0;
    {
      auto a = std::make_unique<ProgramState>(n, 2);
      auto b = std::make_unique<ProgramState>(n, 0);
      ASSERT_EQ(a->register_count(), n);
      ASSERT_EQ(a->registers().size(), n);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(a->reg(i).is_null()) << i;
        EXPECT_EQ(&a->registers()[i], &a->reg(i)) << i;
        EXPECT_NE(&a->reg(i), &b->reg(i)) << i;
      }
      if (n == 0) continue;
      ASSERT_TRUE(a->reg(0).set_text(std::string(64, 'a')).has_value());
      b->reg(0).set_int(5);
      EXPECT_EQ(show(a->reg(0).get_value()), "text '" + std::string(64, 'a') + "'");
      EXPECT_EQ(show(b->reg(0).get_value()), "int 5");
      a->reg(n - 1).set_agg(std::make_unique<DropCountingAgg>(drops));
      b->reg(n - 1).set_agg(std::make_unique<DropCountingAgg>(drops));
      a.reset();
      EXPECT_EQ(drops, 1);
      // A state made after one was dropped starts all NULL again.
      auto c = std::make_unique<ProgramState>(n, 0);
      for (size_t i = 0; i < n; ++i) EXPECT_TRUE(c->reg(i).is_null()) << i;
    }
    EXPECT_EQ(drops, n == 0 ? 0 : 2);
  }
}

TEST(Register, ApplyAffinityChar) {
  struct Case {
    Value in;
    Affinity aff;
    const char* out;
  } cases[] = {
      {Value::integer(5), Affinity::Text, "text '5'"},
      {Value::from_text(" 12 "), Affinity::Numeric, "int 12"},
      {Value::from_text("0x10"), Affinity::Integer, "text '0x10'"},
      {Value::from_f64(3.0), Affinity::Integer, "int 3"},
      {Value::from_text("1e3"), Affinity::Real, "real 1000"},
      {Value::from_text("abc"), Affinity::Numeric, "text 'abc'"},
      {Value::from_blob(std::vector<uint8_t>{'1'}), Affinity::Integer, "blob 31"},
      {Value::integer(7), Affinity::Blob, "int 7"},
  };
  for (auto& c : cases) {
    Register r(c.in);
    apply_affinity_char(r, c.aff);
    EXPECT_EQ(show(r.get_value()), c.out) << show(c.in) << " " << affinity_name(c.aff);
  }
  Register rec(ImmutableRecord::from_values(std::vector<Value>{Value::from_text("1")}).value());
  apply_affinity_char(rec, Affinity::Integer);
  EXPECT_TRUE(rec.is_record());
}

TEST(Builder, RegistersLabelsCursorsAndTransactions) {
  ProgramBuilder b;
  EXPECT_EQ(b.alloc_register(), 1u);
  EXPECT_EQ(b.alloc_registers(3), 2u);
  EXPECT_EQ(b.alloc_register(), 5u);
  BranchOffset l0 = b.allocate_label(), l1 = b.allocate_label();
  EXPECT_EQ(l0, BranchOffset::Label(0));
  EXPECT_EQ(l1, BranchOffset::Label(1));
  b.resolve_label(l0, 0);
  b.alias_label(l0, l1);
  EXPECT_TRUE(b.is_label_resolved(l1));

  auto index = std::make_shared<schema::Index>();
  CursorID t = b.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::Sorter());
  CursorID i = b.alloc_cursor_id_keyed(CursorKey::index_of(1, index), CursorType::BTreeIndex(index));
  EXPECT_NE(t, i);
  EXPECT_EQ(b.alloc_cursor_id_keyed_if_not_exists(CursorKey::table(1), CursorType::Pseudo(2)), t);
  EXPECT_EQ(b.resolve_cursor_id(CursorKey::index_of(1, index)), i);
  EXPECT_EQ(b.resolve_cursor_id_safe(CursorKey{.table_reference_id = 1, .is_build = true}), std::nullopt);
  EXPECT_EQ(b.cursor_type(t).kind, CursorType::Kind::Sorter);
  EXPECT_EQ(b.next_table_internal_id(), 1u);
  EXPECT_EQ(b.next_table_internal_id(), 2u);

  b.begin_read_on_database(1, 4);
  EXPECT_EQ(b.transaction_mode(), TransactionMode::Read);
  b.begin_write_on_database(0, 9);
  EXPECT_EQ(b.transaction_mode(), TransactionMode::Write);
  PreparedProgram p = b.build(true, "x");
  EXPECT_TRUE(p.needs_stmt_subtransactions);
  EXPECT_EQ(p.max_registers, 6u);
  EXPECT_EQ(p.cursor_count, 2u);
  EXPECT_TRUE(p.write_databases.contains(0));
  EXPECT_TRUE(p.read_databases.contains(1));

  // Programming errors stop the process.
  ProgramState state(3, 0);
  EXPECT_DEATH((void)state.reg(3), "register index 3 out of bounds");
  ProgramBuilder dup;
  dup.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::Sorter());
  EXPECT_DEATH(dup.alloc_cursor_id_keyed(CursorKey::table(1), CursorType::Sorter()), "duplicate cursor key");
  EXPECT_DEATH(dup.resolve_cursor_id(CursorKey::table(2)), "Cursor not found: CursorKey");

  ProgramBuilder ro;
  ro.begin_read_on_database(0, 1);
  EXPECT_FALSE(ro.build(false, "").needs_stmt_subtransactions);
}

// Builders on one thread hand their emptied lists to the next one: each program's Transaction
// instructions name only the databases its own statement read or wrote, also after a builder
// that was dropped unbuilt (a statement whose compilation failed).
TEST(Builder, NextBuilderStartsEmpty) {
  struct Step {
    std::vector<std::pair<uint32_t, uint64_t>> reads, writes;
    bool build;
    std::vector<std::string> transactions;  // "db mode cookie" of each Transaction, in order
  } steps[] = {
      {{{2, 7}, {0, 5}}, {{1, 9}}, true, {"0 1 5", "1 2 9", "2 1 7"}},
      {{{3, 4}}, {{0, 8}}, false, {}},
      {{}, {}, true, {}},
      {{{0, 6}}, {}, true, {"0 1 6"}},
      {{}, {{0, 2}}, true, {"0 2 2"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    ProgramBuilder b;
    b.prologue();
    for (auto [db, cookie] : st.reads) b.begin_read_on_database(db, cookie);
    for (auto [db, cookie] : st.writes) b.begin_write_on_database(db, cookie);
    b.epilogue();
    if (!st.build) continue;
    std::vector<std::string> got;
    for (const Insn& insn : b.build(false, "").insns)
      if (insn.opcode() == Opcode::Transaction) {
        const auto& t = insn.as<insn::Transaction>();
        got.push_back(fmt::format("{} {} {}", t.db, static_cast<int>(t.tx_mode), t.schema_cookie));
      }
    EXPECT_EQ(got, st.transactions) << "step " << i;
  }
}

// An index cursor's key description is the one its index gives, also when the index at the same
// address changed since an earlier program (an index dropped and another made in its place); an
// unchanged index shares its description between programs.
TEST(Builder, IndexCursorKeyFollowsItsIndex) {
  using Col = std::pair<SortOrder, std::optional<CollationSeq>>;
  struct Def {
    std::vector<Col> columns;
    bool unique, has_rowid;
  } defs[] = {
      {{{SortOrder::Asc, std::nullopt}}, false, true},
      {{{SortOrder::Desc, std::nullopt}}, false, true},
      {{{SortOrder::Desc, CollationSeq::NoCase()}}, false, true},
      {{{SortOrder::Desc, CollationSeq::Binary()}}, false, true},
      {{{SortOrder::Desc, CollationSeq::Binary()}, {SortOrder::Asc, CollationSeq::Rtrim()}}, false, true},
      {{{SortOrder::Desc, CollationSeq::Binary()}, {SortOrder::Asc, CollationSeq::Rtrim()}}, true, true},
      {{{SortOrder::Desc, CollationSeq::Binary()}, {SortOrder::Asc, CollationSeq::Rtrim()}}, true, false},
      {{{SortOrder::Asc, std::nullopt}}, false, true},
  };
  auto index = std::make_shared<schema::Index>();
  auto key_of = [&] {
    ProgramBuilder b;
    CursorID c = b.alloc_cursor_id_keyed(CursorKey::index_of(1, index), CursorType::BTreeIndex(index));
    PreparedProgram p = b.build(false, "");
    return p.cursor_ref.at(c).index_info;
  };
  for (size_t i = 0; i < std::size(defs); ++i) {
    index->columns.clear();
    for (auto [order, collation] : defs[i].columns)
      index->columns.push_back(schema::IndexColumn{.name = "c", .order = order, .pos_in_table = 0, .collation = collation,
                                                         .default_ = std::nullopt, .expr = std::nullopt});
    index->unique = defs[i].unique;
    index->has_rowid = defs[i].has_rowid;
    auto first = key_of();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->debug_string(), IndexInfo::new_from_index(*index).debug_string()) << "definition " << i;
    EXPECT_EQ(key_of(), first) << "definition " << i;
  }
}

// An instruction emitted from its operand struct (built in place in the list) and the same one
// emitted as an Insn make the same program: labels bound to the next instruction, constants hoisted
// from a span except those emitted as non-constant, each instruction's EXPLAIN comment, and the
// read-only and function-call properties.
TEST(Builder, OperandStructAndInsnEmitTheSame) {
  struct Made {
    std::vector<std::string> rows;  // EXPLAIN rows, comments included
    bool read_only = false, function_call = false;
  };
  enum class Last { ResultRow, NewRowid, Function };
  auto make = [](bool as_insn, QueryMode mode, Last last) {
    ProgramBuilder::Options o;
    o.query_mode = mode;
    ProgramBuilder b(o);
    auto emit = [&](auto payload, bool constant_allowed) {
      if (as_insn && constant_allowed) b.emit_insn(Insn(std::move(payload)));
      else if (as_insn) b.emit_no_constant_insn(Insn(std::move(payload)));
      else if (constant_allowed) b.emit_insn(std::move(payload));
      else b.emit_no_constant_insn(std::move(payload));
    };
    b.prologue();
    const BranchOffset top = b.allocate_label(), before_goto = b.allocate_label(), spare = b.allocate_label();
    b.preassign_label_to_next_insn(top);
    b.add_comment("first");
    emit(insn::Null{.dest = 1, .dest_end = std::nullopt}, true);
    const size_t span = b.constant_span_start();
    emit(insn::Integer{.value = 7, .dest = 2}, true);
    emit(insn::Integer{.value = 8, .dest = 3}, false);
    b.constant_span_end(span);
    b.preassign_label_to_next_insn(before_goto);
    b.preassign_label_to_next_insn(spare);
    emit(insn::IfPos{.reg = 3, .target_pc = spare, .decrement_by = 0}, true);
    emit(insn::Goto{.target_pc = top}, true);
    b.add_comment("last");
    if (last == Last::ResultRow) emit(insn::ResultRow{.start_reg = 1, .count = 3}, true);
    if (last == Last::NewRowid) emit(insn::NewRowid{.cursor = 0, .rowid_reg = 4, .prev_largest_reg = 0}, true);
    if (last == Last::Function) emit(insn::Function{.constant_mask = 0, .start_reg = 1, .dest = 5, .func = nullptr}, true);
    emit(insn::Goto{.target_pc = before_goto}, false);
    b.epilogue();
    Made m;
    m.read_only = (b.flags() & ProgramBuilder::kReadOnly) != 0;
    m.function_call = b.has_function_call();
    PreparedProgram p = b.build(false, "");
    for (uint32_t a = 0; a < p.insns.size(); ++a) {
      if (p.insns[a].is<insn::Function>()) {
        m.rows.push_back(fmt::format("{} Function", a));
        continue;
      }
      std::string row;
      for (const Value& v : explain_row(p, a)) {
        const ValueRef r = v.as_ref();
        if (r.value_type() == ValueType::Integer) row += fmt::format("{} ", r.as_integer());
        else if (r.value_type() == ValueType::Text) row += fmt::format("{} ", r.as_text());
        else row += "- ";
      }
      m.rows.push_back(row);
    }
    return m;
  };
  struct Case {
    QueryMode mode;
    Last last;
    bool read_only, function_call;
  } cases[] = {
      {QueryMode::Normal, Last::ResultRow, true, false},   {QueryMode::Explain, Last::ResultRow, true, false},
      {QueryMode::Normal, Last::NewRowid, false, false},   {QueryMode::Explain, Last::NewRowid, false, false},
      {QueryMode::Normal, Last::Function, true, true},     {QueryMode::Explain, Last::Function, true, true},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("mode {} last {}", static_cast<int>(c.mode), static_cast<int>(c.last));
    const Made in_place = make(false, c.mode, c.last), as_insn = make(true, c.mode, c.last);
    EXPECT_EQ(in_place.rows, as_insn.rows) << what;
    EXPECT_EQ(in_place.read_only, c.read_only) << what;
    EXPECT_EQ(as_insn.read_only, c.read_only) << what;
    EXPECT_EQ(in_place.function_call, c.function_call) << what;
    EXPECT_EQ(as_insn.function_call, c.function_call) << what;
    // The program itself: Init, Null (the loop's top), the Integer kept in the body, IfPos and
    // the first Goto on the labels bound to them, the last instruction, the second Goto, Halt,
    // then the hoisted Integer and the Goto back to the body.
    ASSERT_EQ(in_place.rows.size(), 10u) << what;
    EXPECT_TRUE(in_place.rows[1].starts_with("1 Null 0 1 ")) << in_place.rows[1];
    EXPECT_TRUE(in_place.rows[2].starts_with("2 Integer 8 3 ")) << in_place.rows[2];
    EXPECT_TRUE(in_place.rows[3].starts_with("3 IfPos 3 3 ")) << in_place.rows[3];
    EXPECT_TRUE(in_place.rows[4].starts_with("4 Goto 0 1 ")) << in_place.rows[4];
    EXPECT_TRUE(in_place.rows[6].starts_with("6 Goto 0 3 ")) << in_place.rows[6];
    EXPECT_TRUE(in_place.rows[8].starts_with("8 Integer 7 2 ")) << in_place.rows[8];
    if (c.mode == QueryMode::Explain) {
      EXPECT_TRUE(in_place.rows[1].ends_with("first ")) << in_place.rows[1];
      if (c.last != Last::Function) {
        EXPECT_TRUE(in_place.rows[5].ends_with("last ")) << in_place.rows[5];
      }
    }
  }
}

// Sets of database ids on both sides of 64 (the inline word's end): membership, members in order,
// emptiness, union and copies.
TEST(DatabaseSet, IdsBelowAndAbove64) {
  struct Case {
    std::vector<size_t> a, b;
  } cases[] = {
      {{}, {}},          {{0}, {}},          {{}, {1}},          {{0, 1, 63}, {2}},
      {{64}, {}},        {{63, 64}, {0}},    {{0}, {127, 128}},  {{5, 200}, {64, 199}},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} | {}", fmt::join(c.a, ","), fmt::join(c.b, ","));
    BitSet a, b;
    for (size_t i : c.a) a.insert(i);
    for (size_t i : c.b) b.insert(i);
    std::set<size_t> all(c.a.begin(), c.a.end());
    EXPECT_EQ(a.members(), std::vector<size_t>(all.begin(), all.end())) << what;
    EXPECT_EQ(a.empty(), c.a.empty()) << what;
    // A copy holds the same members and stays apart from what it was copied from.
    BitSet copy = a;
    BitSet assigned;
    assigned = b;
    all.insert(c.b.begin(), c.b.end());
    a.merge(b);
    EXPECT_EQ(a.members(), std::vector<size_t>(all.begin(), all.end())) << what;
    EXPECT_EQ(a.empty(), all.empty()) << what;
    for (size_t i = 0; i < 260; ++i) EXPECT_EQ(a.contains(i), all.contains(i)) << what << " id " << i;
    EXPECT_EQ(copy.members(), std::vector<size_t>(c.a.begin(), c.a.end())) << what;
    std::set<size_t> bs(c.b.begin(), c.b.end());
    EXPECT_EQ(assigned.members(), std::vector<size_t>(bs.begin(), bs.end())) << what;
  }
}

// Emits the prologue and a row of `n` Integer instructions (values base, base+1, ... into registers
// 1..n), hoisted from a constant span when `hoisted`.
void emit_integer_row(ProgramBuilder& b, uint32_t n, int64_t base, bool hoisted) {
  b.prologue();
  const size_t span = hoisted ? b.constant_span_start() : 0;
  for (uint32_t i = 0; i < n; ++i) b.emit_insn(insn::Integer{.value = base + i, .dest = 1 + i});
  if (hoisted) b.constant_span_end(span);
  b.emit_insn(insn::ResultRow{.start_reg = 1, .count = n});
}

// Programs built on one thread reuse the instruction lists of those destroyed before them: a list
// taken back must hold only the new program's instructions, whichever way the new program is built
// (its builder's list moved into it when nothing is hoisted, or a list the build fills in the new
// order when constants are hoisted), and a list taken while another program still holds its own must
// not touch that program.
TEST(Builder, ReusedInstructionListsHoldOnlyTheNewProgram) {
  // A program of `n` Integer instructions (values base, base+1, ...), hoisted from a constant span
  // when `hoisted`; its EXPLAIN rows without the prologue and epilogue.
  auto build = [](uint32_t n, int64_t base, bool hoisted) {
    ProgramBuilder b(ProgramBuilder::Options{});
    emit_integer_row(b, n, base, hoisted);
    b.epilogue();
    return std::make_unique<PreparedProgram>(b.build(false, ""));
  };
  auto integers = [](const PreparedProgram& p) {
    std::vector<std::string> out;
    for (uint32_t a = 0; a < p.insns.size(); ++a)
      if (p.insns[a].is<insn::Integer>()) {
        const auto row = explain_row(p, a);
        out.push_back(fmt::format("{} {}", row[2].as_ref().as_integer(), row[3].as_ref().as_integer()));
      }
    return out;
  };
  auto want = [](uint32_t n, int64_t base) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(fmt::format("{} {}", base + i, 1 + i));
    return out;
  };
  struct Case {
    uint32_t first_n;
    bool first_hoisted;
    uint32_t second_n;
    bool second_hoisted;
  } cases[] = {
      {40, false, 3, false}, {40, false, 3, true}, {40, true, 3, false},
      {40, true, 3, true},   {2, false, 30, true}, {2, true, 30, false},
  };
  for (const Case& c : cases) {
    const std::string what =
        fmt::format("{}{} then {}{}", c.first_n, c.first_hoisted ? "h" : "", c.second_n, c.second_hoisted ? "h" : "");
    auto first = build(c.first_n, 100, c.first_hoisted);
    const size_t first_size = first->insns.size();
    // Built while the first is alive, then built again after the first (and the second) are gone.
    auto second = build(c.second_n, 500, c.second_hoisted);
    EXPECT_EQ(integers(*first), want(c.first_n, 100)) << what;
    EXPECT_EQ(first->insns.size(), first_size) << what;
    EXPECT_EQ(integers(*second), want(c.second_n, 500)) << what;
    const size_t second_size = second->insns.size();
    first.reset();
    second.reset();
    for (int round = 0; round < 3; ++round) {
      auto again = build(c.second_n, 700 + round, c.second_hoisted);
      EXPECT_EQ(again->insns.size(), second_size) << what << " round " << round;
      EXPECT_EQ(integers(*again), want(c.second_n, 700 + round)) << what << " round " << round;
    }
  }
}

// A program made by build_program holds its instructions, result columns and text in its own
// block. A copy (as a connection makes before patching a shared program) holds its own, and reads
// the same after the block went back to the thread and the next program was built in it.
TEST(Builder, ProgramInItsOwnBlockCopiesWhatItHolds) {
  auto build = [](uint32_t n, int64_t base, bool hoisted, const std::string& column, std::string_view sql) {
    ProgramBuilder b(ProgramBuilder::Options{});
    emit_integer_row(b, n, base, hoisted);
    b.add_result_column(column, column + " type");
    b.epilogue();
    return b.build_program(nullptr, false, sql);
  };
  // The program's Integer values in address order, its columns and its text.
  auto contents = [](const PreparedProgram& p) {
    std::vector<std::string> out;
    for (const Insn& in : p.insns)
      if (in.is<insn::Integer>()) out.push_back(std::to_string(in.as<insn::Integer>().value));
    for (const ResultColumn& c : p.result_columns) out.push_back(c.name + "/" + c.decltype_.value_or("-"));
    out.push_back(std::string(p.sql.view()));
    return out;
  };
  auto want = [](uint32_t n, int64_t base, const std::string& column, std::string_view sql) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(std::to_string(base + i));
    out.push_back(column + "/" + column + " type");
    out.push_back(std::string(sql));
    return out;
  };
  const std::string long_name = "a column name longer than a short string holds";
  struct Case {
    uint32_t n;
    bool hoisted;
    std::string column;
    std::string sql;
  } cases[] = {
      {3, false, "a", "SELECT 1"},
      {3, true, long_name, "SELECT 1 -- a text longer than a short string holds"},
      {40, true, "c", ""},
      {40, false, long_name, "x"},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{}{} {}", c.n, c.hoisted ? "h" : "", c.sql);
    // The text the program was built from is gone once it is built.
    std::string text = c.sql;
    Program made = build(c.n, 100, c.hoisted, c.column, text);
    std::fill(text.begin(), text.end(), '#');
    EXPECT_EQ(contents(made.prepared()), want(c.n, 100, c.column, c.sql)) << what;
    PreparedProgram copy = made.prepared();
    PreparedProgram moved(std::move(copy));
    PreparedProgram copied_again = moved;
    made = Program();
    Program next = build(c.n, 900, c.hoisted, long_name, "SELECT 2 -- the next program's text");
    EXPECT_EQ(contents(moved), want(c.n, 100, c.column, c.sql)) << what;
    EXPECT_EQ(contents(copied_again), want(c.n, 100, c.column, c.sql)) << what;
    EXPECT_EQ(contents(next.prepared()), want(c.n, 900, long_name, "SELECT 2 -- the next program's text")) << what;
  }

  // A list moved from placed items holds them itself: the room may be reused at once.
  alignas(std::string) unsigned char room[3 * sizeof(std::string)];
  std::vector<std::string> items = {long_name + " 0", long_name + " 1", "short"};
  ProgramList<std::string> placed;
  placed.place(reinterpret_cast<std::string*>(room), items);
  ProgramList<std::string> taken(std::move(placed));
  EXPECT_TRUE(placed.empty());
  std::memset(room, 0x5A, sizeof room);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(taken.begin(), taken.end()),
            (std::vector<std::string>{long_name + " 0", long_name + " 1", "short"}));
}

// Hoisted instructions leave the body in their order and take their EXPLAIN comments along: to
// just before the epilogue's Goto, or to the very start of a program without one (a subprogram).
// A jump to a hoisted instruction's old address goes to the next instruction that stayed.
TEST(Builder, HoistedInstructionsMoveWithTheirComments) {
  struct Case {
    bool subprogram;
    const char* pattern;  // Integer 1, 2, ... in the body: 's' stays, 'h' is hoisted; a Goto to the first follows
    const char* program;
  } cases[] = {
      {false, "ss", "Init>5 Integer1 Integer2 Goto>1 Halt Goto>1"},
      {false, "shsh", "Init>5 Integer1 Integer3 Goto>1 Halt Integer2 Integer4 Goto>1"},
      {false, "hhs", "Init>4 Integer3 Goto>1 Halt Integer1 Integer2 Goto>1"},
      {false, "sshhh", "Init>5 Integer1 Integer2 Goto>1 Halt Integer3 Integer4 Integer5 Goto>1"},
      {true, "shsh", "Integer2 Integer4 Integer1 Integer3 Goto>2 Halt"},
      {true, "hsh", "Integer1 Integer3 Integer2 Goto>2 Halt"},
      {true, "sssh", "Integer4 Integer1 Integer2 Integer3 Goto>1 Halt"},
  };
  for (const Case& c : cases)
    for (QueryMode mode : {QueryMode::Normal, QueryMode::Explain}) {
      const std::string what = fmt::format("{} {} mode {}", c.subprogram ? "subprogram" : "program", c.pattern,
                                           static_cast<int>(mode));
      ProgramBuilder b(ProgramBuilder::Options{.query_mode = mode, .is_subprogram = c.subprogram});
      b.prologue();
      const BranchOffset top = b.allocate_label();
      b.preassign_label_to_next_insn(top);
      for (size_t i = 0; c.pattern[i]; ++i) {
        b.add_comment(fmt::format("c{}", i + 1));
        b.emit_insn(insn::Integer{.value = static_cast<int64_t>(i + 1), .dest = static_cast<uint32_t>(i + 1)});
        if (c.pattern[i] == 'h') b.mark_last_insn_constant();
      }
      b.emit_insn(insn::Goto{.target_pc = top});
      b.epilogue();
      PreparedProgram p = b.build(false, "");
      std::vector<std::string> got;
      for (uint32_t a = 0; a < p.insns.size(); ++a) {
        const Insn& in = p.insns[a];
        if (in.is<insn::Integer>()) {
          const int64_t v = in.as<insn::Integer>().value;
          got.push_back(fmt::format("Integer{}", v));
          if (mode == QueryMode::Explain) {
            ASSERT_EQ(p.comments.size(), p.insns.size()) << what;
            EXPECT_EQ(p.comments[a], fmt::format("c{}", v)) << what << " at " << a;
          }
        } else if (in.is<insn::Goto>()) {
          got.push_back(fmt::format("Goto>{}", in.as<insn::Goto>().target_pc.as_offset_int()));
        } else if (in.is<insn::Init>()) {
          got.push_back(fmt::format("Init>{}", in.as<insn::Init>().target_pc.as_offset_int()));
        } else {
          got.emplace_back(in.name());
        }
      }
      EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), c.program) << what;
    }
}

TEST(Register, TestUintAndCollatedCompare) {
  struct Case {
    Value v;
    const char* expected;
  } cases[] = {
      {Value(), "none"},
      {Value::integer(7), "7"},
      {Value::from_text("+18446744073709551615"), "18446744073709551615"},
      {Value::from_text("18446744073709551616"), "Internal error: test_uint: invalid uint: 18446744073709551616"},
      {Value::from_text("12a"), "Internal error: test_uint: invalid uint: 12a"},
      {Value::from_text("+"), "Internal error: test_uint: invalid uint: +"},
      {Value::integer(-1), "Internal error: test_uint: negative value"},
      {Value::from_f64(1.0), "Internal error: test_uint: unsupported type"},
      {Value::from_blob(std::vector<uint8_t>{1}), "Internal error: test_uint: unsupported type"},
  };
  for (auto& c : cases) {
    auto r = parse_test_uint(Register(c.v));
    std::string got = !r ? r.error().to_string() : (*r ? std::to_string(**r) : "none");
    EXPECT_EQ(got, c.expected) << show(c.v);
  }
  auto a = Value::from_text("abc"), b = Value::from_text("ABC");
  EXPECT_EQ(compare_with_collation(a.as_ref(), b.as_ref(), CollationSeq::NoCase()), std::strong_ordering::equal);
  EXPECT_EQ(compare_with_collation(a.as_ref(), b.as_ref(), std::nullopt), std::strong_ordering::greater);
  EXPECT_EQ(compare_with_collation(Value::integer(1).as_ref(), b.as_ref(), CollationSeq::NoCase()),
            std::strong_ordering::less);
}

// Counts down, waiting for I/O once on the way.
struct Countdown {
  int n = 3;
  bool waited = false;
  Result<TransitionResult<std::string>> step(int& steps) {
    ++steps;
    if (n == 2 && !waited) {
      waited = true;
      return TransitionResult<std::string>::Io(IOCompletions::Single(Completion::new_yield()));
    }
    if (n-- > 0) return TransitionResult<std::string>::Continue();
    return TransitionResult<std::string>::Done("lift-off");
  }
  bool is_finalized() const { return n < 0; }
};

TEST(StateMachine, LoopsOverContinueAndReturnsIo) {
  StateMachine<Countdown> m(Countdown{});
  int steps = 0;
  auto r = m.step(steps);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_io());
  EXPECT_EQ(steps, 2);
  r = m.step(steps);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->is_done());
  EXPECT_EQ(r->value(), "lift-off");
  EXPECT_TRUE(m.is_finished());
  EXPECT_DEATH((void)m.step(steps), "StateMachine::transition: state machine is finalized");
}

// Constant spans opened, closed one by one or all at once and dropped in any order: after every
// step the builder says whether a span is open as a plain list of the spans says, and the build
// hoists exactly the instructions of the spans closed by then (in their order, after those that stay).
TEST(Builder, ConstantSpansOpenCloseAndTruncateInAnyOrder) {
  struct Case {
    const char* name;
    const char* script;  // s: open a span; e<k>: close span k; a: close all; t<n>: keep n spans; i: emit one Integer
  } cases[] = {
      {"nested, inner closed first", "s i s i e1 i e0 i"},
      {"nested, outer closed first", "s i s i e0 i e1 i"},
      {"one left open among closed", "s i e0 s i s i e2 i e1 i"},
      {"close all over a mix", "s i e0 s i s i a i s i a i"},
      {"truncate the open tail", "s i e0 s i s i t1 i s i e1 i"},
      {"truncate below the first open", "s i s i e1 s i t0 i s i e0 i"},
      {"never closed", "s i s i i"},
      {"closing twice", "s i e0 e0 s i e1 a a i"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b(ProgramBuilder::Options{});
    b.prologue();
    std::vector<std::pair<uint32_t, std::optional<uint32_t>>> spans;  // the plain list
    std::vector<int64_t> values;                                       // emitted Integer values, by address
    std::vector<uint32_t> addrs;
    std::string_view rest = c.script;
    int step = 0;
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      const size_t arg = word.size() > 1 ? size_t(std::stoul(std::string(word.substr(1)))) : 0;
      switch (word[0]) {
        case 's':
          EXPECT_EQ(b.constant_span_start(), spans.size()) << c.name;
          spans.push_back({b.insn_count(), std::nullopt});
          break;
        case 'e':
          b.constant_span_end(arg);
          if (!spans[arg].second) spans[arg].second = b.insn_count();
          break;
        case 'a':
          b.constant_span_end_all();
          for (auto& sp : spans)
            if (!sp.second) sp.second = b.insn_count();
          break;
        case 't':
          b.truncate_constant_spans(arg);
          if (arg < spans.size()) spans.resize(arg);
          break;
        case 'i':
          addrs.push_back(b.insn_count());
          values.push_back(100 + int64_t(values.size()));
          b.emit_insn(insn::Integer{.value = values.back(), .dest = 1});
          break;
      }
      ++step;
      const bool open = std::any_of(spans.begin(), spans.end(), [](auto& sp) { return !sp.second; });
      EXPECT_EQ(b.constant_span_is_open(), open) << c.name << " after step " << step;
      EXPECT_EQ(b.constant_spans_len(), spans.size()) << c.name << " after step " << step;
    }
    std::vector<int64_t> stay, hoisted;
    for (size_t k = 0; k < values.size(); ++k) {
      const bool in_closed = std::any_of(spans.begin(), spans.end(), [&](auto& sp) {
        return sp.second && addrs[k] >= sp.first && addrs[k] < *sp.second;
      });
      (in_closed ? hoisted : stay).push_back(values[k]);
    }
    std::vector<int64_t> want = stay;
    want.insert(want.end(), hoisted.begin(), hoisted.end());
    b.emit_insn(insn::ResultRow{.start_reg = 1, .count = 1});
    b.epilogue();
    const PreparedProgram p = b.build(false, "");
    std::vector<int64_t> got;
    for (const Insn& insn : p.insns)
      if (insn.is<insn::Integer>()) got.push_back(insn.as<insn::Integer>().value);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(Builder, HashTableIdsAndBookkeeping) {
  ProgramBuilder b;
  EXPECT_EQ(b.alloc_hash_table_id(), 1u);
  EXPECT_EQ(b.alloc_hash_table_id(), 2u);
  EXPECT_EQ(b.alloc_distinct_hash_table_id(), 1073741824u);
  EXPECT_EQ(b.next_hash_build_input(), 1u);
  b.set_subquery_result_reg(3, 10);
  b.set_subquery_result_reg(3, 11);
  EXPECT_EQ(b.get_subquery_result_reg(3), std::optional<uint32_t>(11));
  EXPECT_EQ(b.get_subquery_result_reg(4), std::nullopt);
  b.set_cursor_override(3, 2);
  EXPECT_TRUE(b.has_cursor_override(3));
  b.clear_cursor_override(3);
  EXPECT_FALSE(b.has_cursor_override(3));
  b.register_materialized_cte(1, {.table = nullptr, .cursor_id = 4, .column_count = 2});
  b.register_materialized_cte(1, {.table = nullptr, .cursor_id = 5, .column_count = 3});
  ASSERT_NE(b.materialized_cte(1), nullptr);
  EXPECT_EQ(b.materialized_cte(1)->cursor_id, 5u);
  EXPECT_EQ(b.materialized_cte(2), nullptr);

  b.emit_column(0, 2, 7, Value::integer(5));
  b.no_default_on_next_read = true;
  b.emit_column(0, 3, 8, Value::integer(6));
  EXPECT_TRUE(b.insns()[0].as<insn::Column>().default_.has_value());
  EXPECT_FALSE(b.insns()[1].as<insn::Column>().default_.has_value());
  EXPECT_FALSE(b.no_default_on_next_read);
  b.emit_column_affinity(7, Affinity::Real);
  EXPECT_EQ(b.insns()[2].as<insn::Affinity>().affinities, "E");

  auto index = std::make_shared<schema::Index>();
  EXPECT_EQ(b.resolve_any_index_cursor_id_for_table_safe(9), std::nullopt);
  b.alloc_cursor_id_keyed(CursorKey::table(9), CursorType::Sorter());
  CursorID ic = b.alloc_cursor_id_keyed(CursorKey::index_of(9, index), CursorType::BTreeIndex(index));
  EXPECT_EQ(b.resolve_any_index_cursor_id_for_table(9), ic);
  EXPECT_EQ(b.resolve_index_for_cursor_id(ic), index);
}

}  // namespace
}  // namespace vantu::core
