// EXPLAIN and EXPLAIN QUERY PLAN rendering of instructions.
//
// EXPLAIN shows one row per instruction: addr, opcode, p1, p2, p3, p4, p5, comment. Which operand
// goes to which column is declared in the instruction table; p4 and comment are NULL when empty.
// EXPLAIN QUERY PLAN shows one row per Explain instruction: id, parent, notused, detail.
// Pure functions over immutable programs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/types/value.hpp"
#include "engine/vdbe/insn.hpp"

namespace vantu::core {

class PreparedProgram;

struct ExplainColumns {
  int64_t p1 = 0, p2 = 0, p3 = 0, p5 = 0;
  std::optional<std::string> p4;
};

// The operand columns of one instruction.
ExplainColumns explain_columns(const Insn& insn);

constexpr std::array<const char*, 8> kExplainColumnNames = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
constexpr std::array<const char*, 4> kExplainQueryPlanColumnNames = {"id", "parent", "notused", "detail"};

// The 8 values of the EXPLAIN row of the instruction at `addr`.
std::array<Value, 8> explain_row(const PreparedProgram& program, uint32_t addr);
// The 4 values of an EXPLAIN QUERY PLAN row for an Explain instruction.
std::array<Value, 4> explain_query_plan_row(const insn::Explain& e);

// The text of sorter keys: "-" for a descending key, the collation name ("B" when none), then
// " NF" / " NL" for NULLS FIRST / LAST; keys joined in "k(N,...)".
std::string sorter_key_texts(const std::vector<SorterKey>& keys);

}  // namespace vantu::core
