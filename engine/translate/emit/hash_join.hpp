// Emission of a hash join (internal to emission): the build table is loaded once into a hash table
// keyed by the join keys, and the probe table's loop finds its matches there instead of running a
// loop over the build table.
//
// Layout at the probe table's place in the loop nest:
//   Once -> B3
//   Rewind build cursor -> B1
//   B0: build-table filters (false -> B2); keys -> K; Affinity K; HashBuild; [FilterAdd K]
//   B2: Next build cursor -> B0
//   B1: HashBuildFinalize
//   B3: Rewind probe cursor -> loop_end
//   loop_start: keys -> Q; Affinity Q; [Filter Q -> probe_next]; HashProbe Q -> probe_next
//               (build rowid -> T, the build row's columns -> payload registers D)
//   match:
//   ... the terms of this level, inner loops and body (a failed term goes to next)
//   next: HashNext -> probe_next (build rowid -> T); Goto match
//   probe_next: Next probe cursor -> loop_start
//   loop_end:
// A FULL OUTER JOIN also keeps the probe rows: the probe table's match flag is cleared before each
// HashProbe, which (like HashNext) goes to no_match once the matches run out:
//   no_match: IfPos match flag -> probe_next; Null D..; the level's other terms
//             (false -> probe_next); Gosub body
// Its build loads every row of the build table (no filter, no Bloom filter).
// The build loop writes the columns the query reads of the build table into P.. and HashBuild
// stores them with the row; every column reference to the build table reads D.. instead (and its
// rowid T) from the probe's opening to the end of the grace pass.
// An outer join keeps the build table's rows: the matched flags are reset before the probe loop,
// HashMarkMatched follows the ON terms, the loop body is a subroutine (Gosub) and after the probe
// loop every build row never matched runs it once more with the probe table's row NULL:
//   loop_end: NullRow probe cursor; HashScanUnmatched -> done (rowid -> T, columns -> D)
//   body: the other terms of this level (false -> next_unmatched); Gosub body
//   next_unmatched: HashNextUnmatched -> done; Goto body
//   done:
// The body subroutine holds the tables after the probe table. A semi or anti join among them that
// abandons the probe table's row goes to the subroutine's Return, not to the probe loop's next
// row: the body also runs for unmatched build rows and in the grace pass.
// A materialized build input (inner joins): inside the Once block, OpenEphemeral and the input's
// own query (the tables before the probe table, the build table last, with the terms among them)
// fill an ephemeral table with rows (keys, columns of those tables, their rowids); the build loop
// reads that table instead of the build table, and those tables get no loop of their own.
// The Bloom filter (when planned) is used only for keys compared under BINARY: it hashes bytes.
// Keys are compared with the comparison's affinity applied to both sides and under its collation,
// exactly as the nested loop compares them.
#pragma once

#include <functional>

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {

// The state one hash join's loop code shares between its opening and its closing.
struct HashCtx {
  uint32_t hash_table_id = 0;
  CursorID build_table_cursor = 0;  // re-positioned on each matched build row
  CursorID build_cursor = 0;        // scans the build table while it is loaded
  uint32_t build_rowid_reg = 0;
  BranchOffset match_body_label;
  BranchOffset probe_next_label;
  // FULL OUTER JOIN: where a probe row goes once its matches are exhausted.
  std::optional<BranchOffset> no_match_label;
  // The probe keys, the probe row's rowid (kept with a row set aside for the grace pass), the flag
  // that is 1 while the grace pass runs, and the grace pass's next-match step.
  uint32_t probe_key_reg = 0;
  uint32_t num_keys = 0;
  uint32_t probe_rowid_reg = 0;
  uint32_t grace_flag_reg = 0;
  BranchOffset grace_next_label;
  // LEFT JOIN: the loop body as a subroutine, and the label of its Return (where a semi or anti
  // join inside it that abandons the probe row goes, whichever caller ran the body).
  std::optional<uint32_t> return_reg;
  BranchOffset body_label;
  BranchOffset body_return_label;
  // The build rows carry the columns the query reads of the build table (in column order); a
  // match writes them to the payload registers, which stand for those columns until the join's
  // code ends (the build table is never re-read).
  std::vector<parser::ast::Expr> payload_columns;
  uint32_t payload_reg = 0;
  bool resolver_cache_was_enabled = false;
};

namespace emit {

// Opens the build table's two cursors (called for the probe table while cursors are opened).
Result<void> open_hash_join_cursors(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan,
                                    const plan::HashJoinOp& op);
// The build (once) and the probe loop's opening, up to a matched build row.
Result<void> emit_hash_join_open(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan,
                                 const plan::HashJoinOp& op, const LoopLabels& labels);
// Whether the hash join keeps the build table's unmatched rows.
bool hash_join_keeps_unmatched(const plan::HashJoinOp& op);
// After the ON terms of a LEFT JOIN probe: the build row matched.
void emit_hash_join_mark_matched(ProgramBuilder& program, EmitCtx& ctx, const plan::HashJoinOp& op);
// After the last level's terms: runs the loop body as a subroutine, then goes to `next`; the body
// follows. Only for a LEFT JOIN.
void emit_hash_join_body_call(ProgramBuilder& program, EmitCtx& ctx, const plan::HashJoinOp& op,
                              const LoopLabels& labels);
// The end of the body subroutine (before the loop's `next` label), when there is one.
void emit_hash_join_body_return(ProgramBuilder& program, EmitCtx& ctx, const plan::HashJoinOp& op);
// Where code inside the loop body abandons the probe table's current row: the body subroutine's
// Return when the body is one (the probe loop, the unmatched build rows and the grace pass all
// call it), else none (the probe loop's `next` label serves).
std::optional<BranchOffset> hash_join_body_exit(const EmitCtx& ctx, const plan::HashJoinOp& op);
// The build rows no probe row matched, each through `level_terms` (the terms of the probe's level
// that are not ON terms; false jumps to the label given) and the body subroutine.
Result<void> emit_hash_join_unmatched(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan,
                                      const plan::HashJoinOp& op,
                                      const std::function<Result<void>(BranchOffset)>& level_terms);
// The next match of the probe row, then the probe table's next row (the loop's `next` label must
// be placed just before). A FULL OUTER JOIN's probe row that matched nothing goes through
// `level_terms` and the body subroutine with the build table's row NULL.
Result<void> emit_hash_join_close(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan,
                                  const plan::HashJoinOp& op, const LoopLabels& labels,
                                  const std::function<Result<void>(BranchOffset)>& level_terms);

// After the probe loop (and its unmatched build rows): the grace pass over the partitions whose
// probe rows were set aside because they were on disk. Each is read back once; its probe rows are
// re-read by rowid and run through the match body (whose next-match step comes back here while
// the grace flag is 1); then, for outer joins, its unmatched build rows:
//   HashGraceInit -> done; grace flag = 1
//   load: HashGraceLoadPart -> finished
//   next_probe: [FULL: match flag = 0]; HashGraceNextProbe (keys -> Q, rowid) -> partition_end
//           SeekRowid probe cursor -> next_probe; HashProbe Q -> no_match; Goto match
//   grace_next: HashNext -> no_match; Goto match
//   [FULL no_match: as after the probe loop, then Goto next_probe]
//   partition_end: [outer: the partition's unmatched build rows]; HashGraceAdvPart -> finished;
//           Goto load
//   finished: grace flag = 0
//   done:
Result<void> emit_hash_join_grace(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan,
                                  const plan::HashJoinOp& op,
                                  const std::function<Result<void>(BranchOffset)>& level_terms);

}  // namespace emit
}  // namespace vantu::core
