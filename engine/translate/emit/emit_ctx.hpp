// The emitter state that loop and SELECT emission keep in the translation context: the NULL-row
// bookkeeping of LEFT JOIN tables and the layout of the ORDER BY sorter record.
// Held by one TranslateCtx; single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/translate/translate_ctx.hpp"

namespace vantu::core {

// A LEFT OUTER JOIN table: its match flag and the labels of the NULL-row path.
struct LeftJoinMetadata {
  uint32_t reg_match_flag = 0;
  BranchOffset label_match_flag_set_true;
  BranchOffset label_match_flag_check_value;
};

// A semi or anti join table (an unnested EXISTS or NOT EXISTS): where the nest goes on with the
// outer row when an anti join finds no match, and the table whose next row abandons the outer row
// (the nearest table before it in join order that is not itself a semi or anti join).
struct SemiAntiJoinMetadata {
  BranchOffset label_no_match_continue;
  size_t outer_table_index = 0;
};

// An IN seek: the loop over the IN values around the seeks of one value.
struct InSeekMetadata {
  BranchOffset label_value_loop;
  BranchOffset label_next_value;
  CursorID source_cursor = 0;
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
  // Bounded top-N (see order_by.cpp): beside the sorter, an ephemeral index `heap_cursor` that keeps
  // at most OFFSET + LIMIT rows; `reg_use_heap` tells at run time which of the two holds the rows,
  // `reg_heap_room` counts the index entries still free.
  bool use_heap_sort = false;
  CursorID heap_cursor = 0;
  uint32_t reg_heap_room = 0;
  uint32_t reg_use_heap = 0;
  // Once the index is full, the keys of its largest entry, in registers from `reg_heap_bound`,
  // compared under `heap_keys` (the ORDER BY keys' directions and collations).
  uint32_t reg_heap_bound = 0;
  std::vector<KeyInfo> heap_keys;
};

namespace emit {
using EmitCtx = TranslateCtx;
}

}  // namespace vantu::core
