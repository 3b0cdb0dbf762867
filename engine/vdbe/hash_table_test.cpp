// The DISTINCT hash set: which keys count as duplicates (collations, NULLs, numbers of both
// kinds), and HashDistinct / HashClear run as a program.
#include <gtest/gtest.h>

#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/hash_table.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using testing::new_connection;
using testing::run_program;
using testing::RunResult;

Value txt(const char* s) { return Value::from_text(s); }

TEST(HashTable, DistinctKeys) {
  struct Case {
    const char* name;
    CollationSeq coll;
    std::vector<Value> a, b;
    bool duplicate;
  } cases[] = {
      {"same text", CollationSeq::Binary(), {txt("x")}, {txt("x")}, true},
      {"case differs, binary", CollationSeq::Binary(), {txt("Abc")}, {txt("aBC")}, false},
      {"case differs, nocase", CollationSeq::NoCase(), {txt("Abc")}, {txt("aBC")}, true},
      {"trailing spaces, rtrim", CollationSeq::Rtrim(), {txt("a  ")}, {txt("a")}, true},
      {"trailing spaces, binary", CollationSeq::Binary(), {txt("a  ")}, {txt("a")}, false},
      {"NULLs equal", CollationSeq::Binary(), {Value::null(), Value::integer(1)}, {Value::null(), Value::integer(1)}, true},
      {"integer and integral float", CollationSeq::Binary(), {Value::integer(2)}, {Value::from_f64(2.0)}, true},
      {"float fraction", CollationSeq::Binary(), {Value::from_f64(2.5)}, {Value::integer(2)}, false},
      {"text vs number", CollationSeq::Binary(), {txt("1")}, {Value::integer(1)}, false},
      {"second column differs", CollationSeq::Binary(), {txt("a"), Value::integer(1)}, {txt("a"), Value::integer(2)}, false},
  };
  for (const auto& c : cases) {
    HashTable t({c.coll, c.coll});
    auto views = [](const std::vector<Value>& vs) {
      std::vector<ValueRef> out;
      for (const auto& v : vs) out.push_back(v.as_ref());
      return out;
    };
    EXPECT_EQ(t.insert_distinct(views(c.a)).value(), true) << c.name;
    EXPECT_EQ(t.insert_distinct(views(c.b)).value(), !c.duplicate) << c.name;
    EXPECT_EQ(t.insert_distinct(views(c.a)).value(), false) << c.name;
  }
}

// Rows 1, 2, 1, 3, 2 through HashDistinct: 1, 2, 3 come out; a HashClear between two passes
// lets the second pass produce them again.
TEST(HashTable, DistinctInstruction) {
  ProgramBuilder b;
  b.prologue();
  uint32_t v = b.alloc_register(), pass = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = pass});
  BranchOffset again = b.allocate_label();
  b.preassign_label_to_next_insn(again);
  b.emit_insn(insn::HashClear{.hash_table_id = 1u << 30});
  for (int64_t x : {1, 2, 1, 3, 2}) {
    BranchOffset skip = b.allocate_label();
    b.emit_insn(insn::Integer{.value = x, .dest = v});
    b.emit_insn(insn::HashDistinct{.data = HashDistinctData{.hash_table_id = 1u << 30, .key_start_reg = v, .num_keys = 1,
                                                            .collations = {std::nullopt}, .target_pc = skip}});
    b.emit_insn(insn::ResultRow{.start_reg = v, .count = 1});
    b.preassign_label_to_next_insn(skip);
  }
  b.emit_insn(insn::AddImm{.reg = pass, .value = 1});
  uint32_t two = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 2, .dest = two});
  b.emit_insn(insn::Lt{.lhs = pass, .rhs = two, .target_pc = again, .flags = {}, .collation = std::nullopt});
  b.emit_insn(insn::HashClose{.hash_table_id = 1u << 30});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(r.rows, (Rows{{"int 1"}, {"int 2"}, {"int 3"}, {"int 1"}, {"int 2"}, {"int 3"}}));
}

}  // namespace
}  // namespace vantu::core
