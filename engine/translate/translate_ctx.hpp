// TranslateCtx: the emission context of one program or sub-program — the registers, labels and
// per-table state that the loop, SELECT, GROUP BY, ORDER BY, window, hash-join, DELETE and UPDATE
// emitters share while they turn one plan into instructions, and the Resolver they compile
// expressions with. init_limit sets up the LIMIT and OFFSET counters.
//
// Invariants:
//   1. The per-table lists (loop labels, outer-join, semi/anti-join and IN-seek state) have one entry
//      per table of the plan, in join order.
//   2. Once set, the LIMIT and OFFSET registers are never replaced: a second init_limit reuses the
//      LIMIT register and does nothing for OFFSET.
// The state types of the individual emitters (outer joins, GROUP BY, sorting, windows, hash joins)
// are declared here and defined by those emitters; the context only holds them.
// Owned by the driver emitting one plan; single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/branch.hpp"
#include "engine/vdbe/builder.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

// The three jump labels of one table's loop, allocated in this order.
struct LoopLabels {
  BranchOffset next;        // advance to the table's next row
  BranchOffset loop_start;  // the first instruction of the loop body
  BranchOffset loop_end;    // just after the loop
};

// State of the individual emitters, defined by them.
struct LeftJoinMetadata;
struct SemiAntiJoinMetadata;
struct InSeekMetadata;
struct GroupByMetadata;
struct SortMetadata;
struct WindowMetadata;
struct HashCtx;

// One column of a materialised hash-join build input.
struct MaterializedColumnRef {
  struct Column {
    bool is_rowid_alias = false;
    parser::ast::TableInternalId table;
    size_t column = 0;
    bool operator==(const Column&) const = default;
  };
  struct RowId {
    parser::ast::TableInternalId table;
    bool operator==(const RowId&) const = default;
  };
  std::variant<Column, RowId> node;
  bool operator==(const MaterializedColumnRef&) const = default;
};

// A hash-join build side written into an ephemeral table before the join loop.
struct MaterializedBuildInput {
  std::optional<std::vector<MaterializedColumnRef>> columns;
  std::optional<std::vector<size_t>> key_positions;
  std::optional<CursorID> cursor_id;
  size_t key_count = 0;
  size_t column_count = 0;
};

struct LimitCtx {
  uint32_t reg_limit = 0;
  // This program loads the counter (else a caller loads it elsewhere).
  bool initialize_counter = true;
};

class TranslateCtx {
 public:
  // Three labels per table, allocated table by table. No table has join or IN-seek metadata yet.
  TranslateCtx(ProgramBuilder& program, Resolver resolver, size_t table_count, bool carried_flag);
  // The same with a fork of `parent` that keeps its expression cache (fork_with_expr_cache), made
  // straight in the context: no resolver is moved.
  struct ForkOf {
    const Resolver& parent;
  };
  TranslateCtx(ProgramBuilder& program, ForkOf fork, size_t table_count, bool carried_flag);

  TranslateCtx(TranslateCtx&&) = default;
  TranslateCtx(const TranslateCtx&) = delete;
  TranslateCtx& operator=(const TranslateCtx&) = delete;

  std::vector<LoopLabels> labels_main_loop;
  std::optional<BranchOffset> label_main_loop_end;
  // The outer-join, semi/anti-join and IN-seek metadata of table `idx` (of the FROM clause's
  // order), null where it has none.
  const std::shared_ptr<LeftJoinMetadata>& left_join(size_t idx) const;
  const std::shared_ptr<SemiAntiJoinMetadata>& semi_anti_join(size_t idx) const;
  const std::shared_ptr<InSeekMetadata>& in_seek(size_t idx) const;
  void set_left_join(size_t idx, std::shared_ptr<LeftJoinMetadata> meta);
  void set_semi_anti_join(size_t idx, std::shared_ptr<SemiAntiJoinMetadata> meta);
  void set_in_seek(size_t idx, std::shared_ptr<InSeekMetadata> meta);
  std::optional<uint32_t> reg_result_cols_start;
  std::optional<uint32_t> reg_agg_start;
  // (accumulator register, hash table) of each count(DISTINCT x) whose set is counted at the
  // group's end: a HashDistinctCount precedes the accumulator's AggFinal.
  std::vector<std::pair<uint32_t, uint32_t>> distinct_counts_at_end;
  std::optional<uint32_t> reg_nonagg_emit_once_flag;
  std::optional<LimitCtx> limit_ctx;
  std::optional<uint32_t> reg_offset;
  std::optional<uint32_t> reg_limit_offset_sum;
  std::optional<CursorID> cdc_cursor_id;
  std::shared_ptr<GroupByMetadata> meta_group_by;
  std::shared_ptr<SortMetadata> meta_sort;
  std::shared_ptr<WindowMetadata> meta_window;
  // Expressions placed in the GROUP BY sorter, each with its flag.
  std::vector<std::pair<const parser::ast::Expr*, bool>> group_by_sorter_exprs;
  // Non-aggregate expressions carried through the GROUP BY sorter.
  std::vector<parser::ast::Expr> non_aggregate_exprs;
  std::map<size_t, std::shared_ptr<HashCtx>> hash_table_contexts;
  std::map<size_t, MaterializedBuildInput> materialized_build_inputs;
  Resolver resolver;
  // Handed on unchanged to the contexts of FROM-clause subqueries.
  bool carried_flag = false;

 private:
  void allocate_loop_labels(ProgramBuilder& program, size_t table_count);

  // Each list is sized to the table count by its first entry, so that a query with no joins or IN
  // seeks allocates none of them.
  std::vector<std::shared_ptr<LeftJoinMetadata>> meta_left_joins_;
  std::vector<std::shared_ptr<SemiAntiJoinMetadata>> meta_semi_anti_joins_;
  std::vector<std::shared_ptr<InSeekMetadata>> meta_in_seeks_;
};

// Loads the LIMIT and OFFSET counters. Nothing at all without a LIMIT expression (an OFFSET alone
// emits nothing). An integer literal LIMIT is loaded with Integer, a real literal with Real then
// MustBeInt, any other expression through translate_expr (no table references) then MustBeInt; OFFSET
// the same way followed by MustBeInt and OffsetLimit into a third register. Ends with IfNot on the
// LIMIT register to label_main_loop_end, which must be set: a LIMIT of 0 skips the loops.
Result<void> init_limit(ProgramBuilder& program, TranslateCtx& ctx, const parser::ast::Expr* limit,
                        const parser::ast::Expr* offset);

}  // namespace vantu::core
