// The state of emitting one SELECT core: the loop labels and outer-join bookkeeping of every
// joined table, the registers that tie the pieces together (result block, LIMIT and OFFSET
// counters), the ORDER BY sorter's layout and the main-loop end label.
//
// Invariants:
//   1. `loop_labels` and `meta_left_joins` hold one entry per joined table of the plan, indexed by
//      the table's position in the plan's table list (not its join-order position).
//   2. `label_main_loop_end` is allocated before anything that jumps to it is emitted.
// Lives for one call of emit_query; owned by the compiling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/translate/resolver.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::emit {

// The three jump labels of one table's loop.
struct LoopLabels {
  BranchOffset loop_start;  // first instruction of one iteration
  BranchOffset next;        // the instruction that advances the loop
  BranchOffset loop_end;    // right after the loop
};

// A LEFT OUTER JOIN table: its match flag and the labels of the NULL-row path.
struct LeftJoinMetadata {
  uint32_t reg_match_flag = 0;
  BranchOffset label_match_flag_set_true;
  BranchOffset label_match_flag_check_value;
};

// Where a result column is read back from the ORDER BY sorter record.
struct OrderByRemapping {
  size_t orderby_sorter_idx = 0;
  bool deduplicated = false;
};

struct SortMetadata {
  std::vector<OrderByRemapping> remappings;
  CursorID sort_cursor = 0;
  uint32_t reg_sorter_data = 0;
  bool has_sequence = false;
};

struct LimitCtx {
  uint32_t reg_limit = 0;
  bool initialize_counter = true;
};

struct EmitCtx {
  EmitCtx(ProgramBuilder& program, Resolver& resolver, size_t table_count);

  Resolver& resolver;
  std::vector<LoopLabels> loop_labels;
  std::vector<std::optional<LeftJoinMetadata>> meta_left_joins;
  std::optional<SortMetadata> meta_sort;
  std::optional<uint32_t> reg_result_cols_start;
  std::optional<uint32_t> reg_nonagg_emit_once_flag;
  std::optional<uint32_t> reg_agg_start;
  std::optional<uint32_t> reg_offset;
  std::optional<uint32_t> reg_limit_offset_sum;
  std::optional<LimitCtx> limit_ctx;
  BranchOffset label_main_loop_end;
};

}  // namespace vantu::core::emit
