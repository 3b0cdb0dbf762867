// The loop nest of a SELECT core: cursors opened and loop-independent WHERE terms tested once
// before the loops (init_loop), one loop per table in join order with the WHERE terms of its
// level (open_loop), what one innermost row does (loop_body), and the advance of every loop in
// reverse order with the NULL row of LEFT JOIN tables (close_loop).
//
// Layout of one table's loop (forward scan, LEFT JOIN):
//   Integer 0 -> match flag
//   Rewind cursor -> loop_end
//   loop_start: ON-clause terms (false -> next)
//   set_true: Integer 1 -> match flag
//   WHERE terms of this level (false -> next)
//   inner loops and body
//   next: Next cursor -> loop_start
//   loop_end, check_value: IfPos match flag -> S; NullRow cursor; Goto set_true
//   S:
//
// A semi join table (EXISTS) runs the rest of the nest for its first matching row, then goes to
// the outer table's next row; so does a run of its loop without a match. An anti join table (NOT
// EXISTS) goes to the outer table's next row on its first matching row, and runs the rest of the
// nest once when its loop finds none.
#include "engine/translate/emit/main_loop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/translate/emit/from_subquery.hpp"
#include "engine/translate/emit/hash_join.hpp"
#include "engine/translate/emit/in_seek.hpp"
#include "engine/translate/emit/multi_index.hpp"
#include "engine/translate/emit/seek.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/index_method_access.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

const JoinedTable& table_at(const TableReferences& tables, size_t idx) { return tables.joined_tables.at(idx); }

bool is_semi_or_anti(const JoinedTable& t) {
  return t.join_info && (t.join_info->join_type == JoinType::Semi || t.join_info->join_type == JoinType::Anti);
}

bool is_anti(const JoinedTable& t) { return t.join_info && t.join_info->join_type == JoinType::Anti; }

// The table a semi or anti join at join-order position `pos` abandons the outer row to: the
// nearest table before it that is not itself a semi or anti join.
size_t non_semi_anti_ancestor(const SelectPlan& plan, size_t pos) {
  VANTU_ASSERT(pos > 0 && pos < plan.join_order.size(), "semi/anti-join cannot be the first table");
  for (size_t i = pos; i-- > 0;)
    if (!is_semi_or_anti(table_at(plan.table_references, plan.join_order[i].original_idx)))
      return plan.join_order[i].original_idx;
  return plan.join_order[0].original_idx;
}

// The label that abandons the outer row of semi or anti join table `idx`: the outer table's next
// row, or, when the outer table is the probe table of a hash join whose body is a subroutine, that
// subroutine's return (its caller moves on).
BranchOffset skip_outer_row(const EmitCtx& ctx, const SelectPlan& plan, size_t idx) {
  const auto& meta = ctx.semi_anti_join(idx);
  VANTU_ASSERT(meta != nullptr, "semi/anti-join must have SemiAntiJoinMetadata");
  if (const auto* hj = table_at(plan.table_references, meta->outer_table_index).op.get_if<HashJoinOp>())
    if (auto exit = hash_join_body_exit(ctx, *hj)) return *exit;
  return ctx.labels_main_loop.at(meta->outer_table_index).next;
}

// The rowid a lone table's rowid range reads for its end check stays in its register for the
// whole loop body (nothing else moves the cursor there): the body's reads of the rowid copy it
// instead of reading it again (an UPDATE or DELETE by rowid range reads each row's rowid once).
// Only where the loop has no other entry (no NULL row of an outer join) and the body's expression
// cache is otherwise empty and off, so that nothing but these entries turns on; the entries go,
// and the cache is off again, before the loop's advance.
std::vector<Expr> seek_rowid_exprs(const JoinedTable& t) {
  std::vector<Expr> out;
  const schema::BTreeTable* bt = t.table.as_btree();
  const std::optional<size_t> alias = bt ? bt->rowid_alias_position() : std::nullopt;
  for (const std::optional<size_t> db : {std::optional<size_t>{}, std::optional<size_t>{t.database_id}}) {
    out.push_back(Expr{Expr::RowId{db, t.internal_id}});
    if (alias) out.push_back(Expr{Expr::Column{db, t.internal_id, *alias, true}});
  }
  return out;
}

bool shares_seek_rowid(const SelectPlan& plan, const JoinedTable& t) {
  const auto* search = t.op.get_if<Search>();
  const auto* seek = search ? search->get_if<Search::Seek>() : nullptr;
  return seek && !seek->index && plan.join_order.size() == 1 && !t.join_info && t.table.as_btree() != nullptr;
}

void share_seek_rowid(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan, const JoinedTable& t,
                      uint32_t reg) {
  if (!shares_seek_rowid(plan, t) || ctx.resolver.expr_cache_len() != 0 || ctx.resolver.expr_to_reg_cache_enabled ||
      program.has_cursor_override(static_cast<uint32_t>(t.internal_id.id)))
    return;
  for (Expr& e : seek_rowid_exprs(t)) ctx.resolver.cache_expr_reg(std::move(e), reg, false, std::nullopt);
  ctx.resolver.expr_to_reg_cache_enabled = true;
}

void unshare_seek_rowid(EmitCtx& ctx, const SelectPlan& plan, const JoinedTable& t) {
  if (!shares_seek_rowid(plan, t)) return;
  const std::vector<Expr> mine = seek_rowid_exprs(t);
  auto& cache = ctx.resolver.expr_to_reg_cache;
  if (cache.size() < mine.size()) return;
  for (size_t i = 0; i < mine.size(); ++i)
    if (!(cache[i].expr == mine[i])) return;
  cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(mine.size()));
  ctx.resolver.expr_to_reg_cache_enabled = false;
}

// Emits the WHERE terms placed at `at` whose outer-join origin matches the flag; false and NULL
// jump to `fail`. Terms without subqueries come first, then the correlated subqueries due at this
// loop, then the terms that read them. Two comparisons of one column in a row, both placed here,
// read the column once.
Result<void> emit_conditions(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, EvalAt at,
                             bool from_outer_join, BranchOffset fail) {
  auto emit_terms = [&](bool with_subqueries) -> Result<void> {
    auto placed_here = [&](const WhereTerm& term) -> bool {
      if (term.consumed || term.from_outer_join.has_value() != from_outer_join) return false;
      if (expr_references_any_subquery(term.expr) != with_subqueries) return false;
      auto where = determine_where_to_eval_term(term, plan.join_order, plan.non_from_clause_subqueries,
                                                &plan.table_references);
      return where && *where == at;
    };
    const auto& terms = plan.where_clause;
    for (size_t i = 0; i < terms.size(); ++i) {
      const WhereTerm& term = terms[i];
      if (!placed_here(term)) continue;
      if (i + 1 < terms.size() && placed_here(terms[i + 1]) &&
          TRY(is_column_pair(term.expr, terms[i + 1].expr, &plan.table_references, ctx.resolver))) {
        // Two comparisons of one column in a row (a BETWEEN's two terms, say): the column is read once.
        const Expr::Binary& first = *term.expr.get_if<Expr::Binary>();
        const uint32_t column = program.alloc_register();
        TRY(translate_expr(program, &plan.table_references, *first.lhs, column, ctx.resolver));
        const CollationCtx column_collation = program.current_collation;
        for (const Expr* e : {&term.expr, &terms[i + 1].expr}) {
          const BranchOffset t = program.allocate_label();
          TRY(translate_column_compare(program, &plan.table_references, column, column_collation,
                                       *e->get_if<Expr::Binary>(), must_hold(t, fail), ctx.resolver));
          program.preassign_label_to_next_insn(t);
        }
        ++i;
        continue;
      }
      BranchOffset t = program.allocate_label();
      TRY(translate_condition_expr(program, &plan.table_references, term.expr, must_hold(t, fail), ctx.resolver));
      program.preassign_label_to_next_insn(t);
    }
    return {};
  };
  // With no subquery outside the FROM clause, only terms of this origin can emit anything: a
  // statement whose terms all went into its seeks (one lookup) skips the walks below.
  const bool any_subquery = !plan.non_from_clause_subqueries.empty();
  if (!any_subquery && std::none_of(plan.where_clause.begin(), plan.where_clause.end(), [&](const WhereTerm& term) {
        return !term.consumed && term.from_outer_join.has_value() == from_outer_join;
      }))
    return {};
  TRY(emit_terms(false));
  if (at.is_loop() && any_subquery) {
    auto due_here = [&](const NonFromClauseSubquery& s) {
      if (!s.correlated) return false;
      if (!from_outer_join) return true;
      for (const WhereTerm& term : plan.where_clause)
        if (term.from_outer_join && expr_references_subquery_id(term.expr, s.internal_id)) return true;
      return false;
    };
    SubqueryEvalPhase phase{SubqueryEvalPhase::Kind::Loop, at.loop_idx};
    TRY(emit_non_from_clause_subqueries_for_phase(program, ctx.resolver, plan.non_from_clause_subqueries,
                                                  plan.join_order, &plan.table_references, phase, due_here));
  }
  return emit_terms(true);
}

const SelectPlan& receiving_plan(const Plan& plan) {
  if (const auto* s = plan.get_if<Plan::Select>()) return *s->plan;
  return *plan.get_if<Plan::CompoundSelect>()->right_most;
}

// A subquery table's row: the coroutine yields it, the ephemeral table's cursor is on it, or (a
// recursive step's one row) it is copied from the registers holding it, and the loop runs once.
Result<void> open_subquery_scan(ProgramBuilder& program, const FromClauseSubquery& sub, const Scan& scan,
                                const LoopLabels& L) {
  if (const std::optional<uint32_t> held = held_row_reg(program, sub)) {
    program.preassign_label_to_next_insn(L.loop_start);
    if (!sub.columns.empty())
      program.emit_insn(insn::Copy{.src_reg = *held, .dst_reg = static_cast<uint32_t>(*sub.result_columns_start_reg),
                                   .extra_amount = static_cast<uint32_t>(sub.columns.size() - 1)});
    return {};
  }
  const auto* sq = scan.get_if<Scan::Subquery>();
  const bool forwards = !sq || sq->iter_dir == IterationDirection::Forwards;
  const QueryDestination& dest = receiving_plan(*sub.plan).query_destination;
  if (const auto* co = dest.get_if<QueryDestination::CoroutineYield>()) {
    VANTU_ASSERT(forwards, "coroutine-backed subqueries cannot scan backwards");
    program.emit_insn(insn::InitCoroutine{.yield_reg = static_cast<uint32_t>(co->yield_reg),
                                          .jump_on_definition = BranchOffset::Offset(0),
                                          .start_offset = co->coroutine_implementation_start});
    program.preassign_label_to_next_insn(L.loop_start);
    program.emit_insn(insn::Yield{.yield_reg = static_cast<uint32_t>(co->yield_reg), .end_offset = L.loop_end,
                                  .subtype_clear_start_reg = 0, .subtype_clear_count = 0});
    return {};
  }
  const auto* et = dest.get_if<QueryDestination::EphemeralTable>();
  VANTU_ASSERT(et != nullptr, "Subquery table with unexpected query destination");
  if (forwards)
    program.emit_insn(insn::Rewind{.cursor_id = et->cursor_id, .pc_if_empty = L.loop_end});
  else
    program.emit_insn(insn::Last{.cursor_id = et->cursor_id, .pc_if_empty = L.loop_end});
  program.preassign_label_to_next_insn(L.loop_start);
  if (sub.result_columns_start_reg)
    for (size_t i = 0; i < sub.columns.size(); ++i)
      program.emit_insn(insn::Column{.cursor_id = et->cursor_id, .column = static_cast<uint32_t>(i),
                                     .dest = static_cast<uint32_t>(*sub.result_columns_start_reg + i),
                                     .default_ = std::nullopt});
  return {};
}

void close_subquery_scan(ProgramBuilder& program, const FromClauseSubquery& sub, const Scan& scan,
                         const LoopLabels& L) {
  if (held_row_reg(program, sub)) return;
  const auto* sq = scan.get_if<Scan::Subquery>();
  const bool forwards = !sq || sq->iter_dir == IterationDirection::Forwards;
  const QueryDestination& dest = receiving_plan(*sub.plan).query_destination;
  if (dest.is<QueryDestination::CoroutineYield>()) {
    program.emit_insn(insn::Goto{.target_pc = L.loop_start});
    return;
  }
  const auto* et = dest.get_if<QueryDestination::EphemeralTable>();
  VANTU_ASSERT(et != nullptr, "Subquery table with unexpected query destination");
  if (forwards)
    program.emit_insn(insn::Next{.cursor_id = et->cursor_id, .pc_if_next = L.loop_start});
  else
    program.emit_insn(insn::Prev{.cursor_id = et->cursor_id, .pc_if_prev = L.loop_start});
}

// Whether the read cursors of a nested query (a subquery, which may run once per outer row) are
// opened once with the program's constants rather than on every run: each run positions them
// again anyway. Only in a statement that writes nothing, outside trigger programs, so that no
// cursor is opened before a write it must see.
bool opens_cursors_once(const ProgramBuilder& program) {
  return program.nesting_depth > 0 && !program.is_subprogram() && program.write_databases().empty();
}

}  // namespace

Result<void> init_loop(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const TableReferences& tables = plan.table_references;
  VANTU_ASSERT(ctx.labels_main_loop.size() == tables.joined_tables.size(),
               "the loop labels must match the tables");
  for (const JoinOrderMember& m : plan.join_order) {
    const JoinedTable& t = table_at(tables, m.original_idx);
    // The database is read under the schema cookie this program was compiled against.
    const schema::Schema* schema_ptr = nullptr;
    ctx.resolver.with_schema(t.database_id, [&](const schema::Schema& s) { schema_ptr = &s; });
    program.begin_read_on_database(static_cast<uint32_t>(t.database_id), schema_ptr->schema_version);
    if (is_semi_or_anti(t)) {
      size_t pos = 0;
      while (pos < plan.join_order.size() && plan.join_order[pos].original_idx != m.original_idx) ++pos;
      ctx.set_semi_anti_join(m.original_idx, std::make_shared<SemiAntiJoinMetadata>(SemiAntiJoinMetadata{
                                                 program.allocate_label(), non_semi_anti_ancestor(plan, pos)}));
    }
    if (t.join_info && t.join_info->is_outer()) {
      uint32_t flag = program.alloc_register();
      BranchOffset set_true = program.allocate_label(), check = program.allocate_label();
      ctx.set_left_join(m.original_idx, std::make_shared<LeftJoinMetadata>(LeftJoinMetadata{flag, set_true, check}));
    }
    CursorPair cursors = TRY(t.open_cursors(program, OperationMode::select(), *schema_ptr));
    // A subquery table's cursor (if any) belongs to its own emission.
    if (t.table.as_subquery()) continue;
    if (t.table.is_virtual()) {
      program.emit_insn(insn::VOpen{.cursor_id = *cursors.table_cursor});
      continue;
    }
    const schema::BTreeTable* bt = t.table.as_btree();
    const bool open_once = opens_cursors_once(program);
    if (cursors.table_cursor) {
      program.emit_insn(insn::OpenRead{.cursor_id = *cursors.table_cursor,
                                       .root_page = RegisterOrLiteral::Literal(bt->root_page),
                                       .db = static_cast<uint32_t>(t.database_id)});
      if (open_once) program.mark_last_insn_constant();
    }
    if (const auto* multi = t.op.get_if<MultiIndexScanOp>()) open_multi_index_cursors(program, t, *multi);
    if (const auto* hj = t.op.get_if<HashJoinOp>()) TRY(open_hash_join_cursors(program, ctx, plan, *hj));
    if (cursors.index_cursor) {
      auto index = t.op.index();
      if (index->ephemeral)
        emit_automatic_index_build(program, *bt, *index, *cursors.table_cursor, *cursors.index_cursor);
      else {
        program.emit_insn(insn::OpenRead{.cursor_id = *cursors.index_cursor,
                                   .root_page = RegisterOrLiteral::Literal(index->root_page),
                                   .db = static_cast<uint32_t>(t.database_id)});
        if (open_once) program.mark_last_insn_constant();
      }
    }
  }
  // Terms that depend on no loop: a false one skips every loop.
  for (const WhereTerm& term : plan.where_clause) {
    if (term.consumed || term.from_outer_join) continue;
    auto where = determine_where_to_eval_term(term, plan.join_order, plan.non_from_clause_subqueries,
                                              &plan.table_references);
    if (!where || where->is_loop()) continue;
    BranchOffset t = program.allocate_label();
    TRY(translate_condition_expr(program, &plan.table_references, term.expr,
                                 ConditionMetadata{.jump_if_condition_is_true = false,
                                                   .jump_target_when_true = t,
                                                   .jump_target_when_false = (*ctx.label_main_loop_end),
                                                   .jump_target_when_null = (*ctx.label_main_loop_end)},
                                 ctx.resolver));
    program.preassign_label_to_next_insn(t);
  }
  return {};
}

Result<void> open_loop(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const TableReferences& tables = plan.table_references;
  for (size_t i = 0; i < plan.join_order.size(); ++i) {
    size_t idx = plan.join_order[i].original_idx;
    const JoinedTable& t = table_at(tables, idx);
    const LoopLabels& L = ctx.labels_main_loop.at(idx);
    if (const auto& lj = ctx.left_join(idx)) program.emit_insn(insn::Integer{.value = 0, .dest = lj->reg_match_flag});
    CursorPair cursors = t.resolve_cursors(program, OperationMode::select());
    if (const FromClauseSubquery* sub = t.table.as_subquery(); sub && t.op.is<Scan>()) {
      TRY(open_subquery_scan(program, *sub, *t.op.get_if<Scan>(), L));
    } else if (const auto* vscan = t.op.get_if<Scan>() ? t.op.get_if<Scan>()->get_if<Scan::VirtualTable>() : nullptr) {
      // The constraint values the table asked for, in argument order, then the filter.
      const uint32_t n = static_cast<uint32_t>(vscan->constraints.size());
      const uint32_t args = program.alloc_registers(std::max<uint32_t>(n, 1));
      for (uint32_t k = 0; k < n; ++k)
        TRY(translate_expr(program, &tables, vscan->constraints[k], args + k, ctx.resolver));
      std::optional<uint32_t> idx_str;
      if (vscan->idx_str) {
        idx_str = program.alloc_register();
        program.emit_insn(insn::String8{.value = *vscan->idx_str, .dest = *idx_str});
      }
      program.emit_insn(insn::VFilter{.cursor_id = *cursors.table_cursor, .pc_if_empty = L.loop_end, .arg_count = n,
                                      .args_reg = args, .idx_str = idx_str, .idx_num = vscan->idx_num});
      program.preassign_label_to_next_insn(L.loop_start);
    } else if (const auto* scan = t.op.get_if<Scan>()) {
      const auto* bt = scan->get_if<Scan::BTreeTable>();
      if (!bt) return make_error(NerthError::ParseError("this table access is not supported yet"));
      auto cursor = cursors.index_cursor ? cursors.index_cursor : cursors.table_cursor;
      VANTU_ASSERT(cursor.has_value(), "Either ephemeral or index or table cursor must be opened");
      if (bt->iter_dir == IterationDirection::Forwards)
        program.emit_insn(insn::Rewind{.cursor_id = *cursor, .pc_if_empty = L.loop_end});
      else
        program.emit_insn(insn::Last{.cursor_id = *cursor, .pc_if_empty = L.loop_end});
      program.preassign_label_to_next_insn(L.loop_start);
      if (cursors.index_cursor && cursors.table_cursor)
        program.emit_insn(
            insn::DeferredSeek{.index_cursor_id = *cursors.index_cursor, .table_cursor_id = *cursors.table_cursor});
    } else if (const auto* search = t.op.get_if<Search>(); search && search->is<Search::RowidEq>()) {
      VANTU_ASSERT(cursors.table_cursor.has_value(), "Search::RowidEq requires a table cursor");
      uint32_t r = program.alloc_register();
      TRY(translate_expr(program, &tables, search->get_if<Search::RowidEq>()->cmp_expr, r, ctx.resolver));
      program.emit_insn(insn::SeekRowid{.cursor_id = *cursors.table_cursor, .src_reg = r, .target_pc = L.next});
      program.preassign_label_to_next_insn(L.loop_start);
    } else if (const auto* in = search ? search->get_if<Search::InSeek>() : nullptr) {
      // For each IN value: seek it, then read the entries equal to it.
      const CursorID source = TRY(open_in_seek_source_cursor(program, &tables, ctx.resolver, in->index.get(), in->source));
      auto meta = std::make_shared<InSeekMetadata>(
          InSeekMetadata{program.allocate_label(), program.allocate_label(), source});
      program.emit_insn(insn::NullRow{.cursor_id = source});
      program.emit_insn(insn::Rewind{.cursor_id = source, .pc_if_empty = L.loop_end});
      program.preassign_label_to_next_insn(meta->label_value_loop);
      const uint32_t r = program.alloc_register();
      program.emit_insn(insn::Column{.cursor_id = source, .column = 0, .dest = r, .default_ = std::nullopt});
      program.emit_insn(insn::IsNull{.reg = r, .target_pc = meta->label_next_value});
      if (in->index) {
        VANTU_ASSERT(cursors.index_cursor.has_value(), "InSeek with index requires index cursor");
        program.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = *cursors.index_cursor, .start_reg = r,
                                       .num_regs = 1, .target_pc = meta->label_next_value, .eq_only = false});
        program.preassign_label_to_next_insn(L.loop_start);
        program.emit_insn(insn::IdxGT{.cursor_id = *cursors.index_cursor, .start_reg = r, .num_regs = 1,
                                      .target_pc = meta->label_next_value});
        if (cursors.table_cursor)
          program.emit_insn(
              insn::DeferredSeek{.index_cursor_id = *cursors.index_cursor, .table_cursor_id = *cursors.table_cursor});
      } else {
        VANTU_ASSERT(cursors.table_cursor.has_value(), "InSeek rowid requires table cursor");
        program.emit_insn(insn::SeekRowid{.cursor_id = *cursors.table_cursor, .src_reg = r,
                                          .target_pc = meta->label_next_value});
        program.preassign_label_to_next_insn(L.loop_start);
      }
      ctx.set_in_seek(idx, std::move(meta));
    } else if (const auto* seek = search ? search->get_if<Search::Seek>() : nullptr) {
      auto cursor = seek->index ? cursors.index_cursor : cursors.table_cursor;
      VANTU_ASSERT(cursor.has_value(), "a seek needs its index or table cursor");
      const std::optional<uint32_t> rowid =
          TRY(emit_seek(program, ctx, plan, seek->seek_def, seek->index.get(), *cursor, L.loop_start, L.loop_end));
      if (rowid) share_seek_rowid(program, ctx, plan, t, *rowid);
      if (seek->index && cursors.table_cursor)
        program.emit_insn(
            insn::DeferredSeek{.index_cursor_id = *cursors.index_cursor, .table_cursor_id = *cursors.table_cursor});
    } else if (const auto* q = t.op.get_if<IndexMethodQuery>()) {
      TRY(optimizer::emit_index_method_query_open(program, tables, ctx.resolver, *q, cursors, uint32_t(t.database_id),
                                                  L.loop_start, L.loop_end, L.next));
    } else if (const auto* hj = t.op.get_if<HashJoinOp>()) {
      TRY(emit_hash_join_open(program, ctx, plan, *hj, L));
    } else if (const auto* multi = t.op.get_if<MultiIndexScanOp>()) {
      VANTU_ASSERT(cursors.table_cursor.has_value(), "a multi-index scan needs its table cursor");
      TRY(emit_multi_index_scan_loop(program, ctx, plan, t, *multi, *cursors.table_cursor, L.loop_start, L.loop_end));
    } else {
      return make_error(NerthError::ParseError("this table access is not supported yet"));
    }
    EvalAt at = EvalAt::Loop(i);
    TRY(emit_conditions(program, ctx, plan, at, true, L.next));
    if (const auto& lj = ctx.left_join(idx)) {
      program.preassign_label_to_next_insn(lj->label_match_flag_set_true);
      program.emit_insn(insn::Integer{.value = 1, .dest = lj->reg_match_flag});
    }
    if (const auto* hj = t.op.get_if<HashJoinOp>()) emit_hash_join_mark_matched(program, ctx, *hj);
    TRY(emit_conditions(program, ctx, plan, at, false, L.next));
    if (const auto* hj = t.op.get_if<HashJoinOp>()) emit_hash_join_body_call(program, ctx, *hj, L);
    if (is_anti(t)) {
      // A match: the outer row is dropped. The loop's end without one comes back here.
      program.add_comment("anti-join: match found, skip outer row");
      program.emit_insn(insn::Goto{.target_pc = skip_outer_row(ctx, plan, idx)});
      program.preassign_label_to_next_insn(ctx.semi_anti_join(idx)->label_no_match_continue);
    }
  }
  size_t left = 0;
  for (const NonFromClauseSubquery& s : plan.non_from_clause_subqueries)
    left += s.state.is<SubqueryState::Unevaluated>() && s.eval_phase.kind == SubqueryEvalPhase::Kind::BeforeLoop;
  if (left != 0)
    return make_error(NerthError::ParseError(
        fmt::format("all before-loop subqueries should have already been emitted, but found {}", left)));
  return {};
}

Result<void> close_loop(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const TableReferences& tables = plan.table_references;
  for (size_t i = plan.join_order.size(); i-- > 0;) {
    size_t idx = plan.join_order[i].original_idx;
    const JoinedTable& t = table_at(tables, idx);
    const LoopLabels& L = ctx.labels_main_loop.at(idx);
    CursorPair cursors = t.resolve_cursors(program, OperationMode::select());
    if (is_semi_or_anti(t)) {
      // The rest of the nest ran for this outer row: on to the outer table's next row.
      program.add_comment(is_anti(t) ? "anti-join: exit body, next outer row" : "semi-join: early out after first match");
      program.emit_insn(insn::Goto{.target_pc = skip_outer_row(ctx, plan, idx)});
    }
    const auto* hash = t.op.get_if<HashJoinOp>();
    if (hash) emit_hash_join_body_return(program, ctx, *hash);
    program.preassign_label_to_next_insn(L.next);
    unshare_seek_rowid(ctx, plan, t);
    const FromClauseSubquery* sub = t.table.as_subquery();
    if (sub && t.op.is<Scan>()) {
      close_subquery_scan(program, *sub, *t.op.get_if<Scan>(), L);
    } else if (t.op.get_if<Scan>() && t.op.get_if<Scan>()->is<Scan::VirtualTable>()) {
      program.emit_insn(insn::VNext{.cursor_id = *cursors.table_cursor, .pc_if_next = L.loop_start});
    } else if (t.op.is<IndexMethodQuery>()) {
      program.emit_insn(insn::Next{.cursor_id = *cursors.index_cursor, .pc_if_next = L.loop_start});
    } else if (const auto* scan = t.op.get_if<Scan>()) {
      const auto* bt = scan->get_if<Scan::BTreeTable>();
      auto cursor = cursors.index_cursor ? cursors.index_cursor : cursors.table_cursor;
      if (bt->iter_dir == IterationDirection::Forwards)
        program.emit_insn(insn::Next{.cursor_id = *cursor, .pc_if_next = L.loop_start});
      else
        program.emit_insn(insn::Prev{.cursor_id = *cursor, .pc_if_prev = L.loop_start});
    } else if (const auto* search = t.op.get_if<Search>(); search && search->is<Search::Seek>()) {
      const auto& seek = *search->get_if<Search::Seek>();
      auto cursor = seek.index ? cursors.index_cursor : cursors.table_cursor;
      if (seek.seek_def.iter_dir == IterationDirection::Forwards)
        program.emit_insn(insn::Next{.cursor_id = *cursor, .pc_if_next = L.loop_start});
      else
        program.emit_insn(insn::Prev{.cursor_id = *cursor, .pc_if_prev = L.loop_start});
    } else if (search && search->is<Search::InSeek>()) {
      const auto& meta = ctx.in_seek(idx);
      VANTU_ASSERT(meta != nullptr, "InSeek must have metadata");
      if (search->get_if<Search::InSeek>()->index)
        program.emit_insn(insn::Next{.cursor_id = *cursors.index_cursor, .pc_if_next = L.loop_start});
      program.preassign_label_to_next_insn(meta->label_next_value);
      program.emit_insn(insn::Next{.cursor_id = meta->source_cursor, .pc_if_next = meta->label_value_loop});
    } else if (t.op.is<MultiIndexScanOp>()) {
      program.emit_insn(insn::Goto{.target_pc = L.loop_start});
    } else if (const auto* hj = t.op.get_if<HashJoinOp>()) {
      TRY(emit_hash_join_close(program, ctx, plan, *hj, L, [&](BranchOffset fail) {
        return emit_conditions(program, ctx, plan, EvalAt::Loop(i), false, fail);
      }));
    }
    program.preassign_label_to_next_insn(L.loop_end);
    if (is_anti(t)) {
      program.add_comment("anti-join: no match, emit outer row");
      program.emit_insn(insn::Goto{.target_pc = ctx.semi_anti_join(idx)->label_no_match_continue});
    } else if (is_semi_or_anti(t)) {
      program.add_comment("semi-join: no match, skip outer row");
      program.emit_insn(insn::Goto{.target_pc = skip_outer_row(ctx, plan, idx)});
    }
    if (hash) {
      // The build table's unmatched rows (outer joins), with this table's row NULL; then the probe
      // rows set aside while their partition was on disk.
      auto level_terms = [&](BranchOffset fail) {
        return emit_conditions(program, ctx, plan, EvalAt::Loop(i), false, fail);
      };
      TRY(emit_hash_join_unmatched(program, ctx, plan, *hash, level_terms));
      TRY(emit_hash_join_grace(program, ctx, plan, *hash, level_terms));
    } else if (const auto& lj = ctx.left_join(idx)) {
      program.preassign_label_to_next_insn(lj->label_match_flag_check_value);
      BranchOffset s = program.allocate_label();
      program.emit_insn(insn::IfPos{.reg = lj->reg_match_flag, .target_pc = s, .decrement_by = 0});
      if (cursors.table_cursor) program.emit_insn(insn::NullRow{.cursor_id = *cursors.table_cursor});
      if (cursors.index_cursor) program.emit_insn(insn::NullRow{.cursor_id = *cursors.index_cursor});
      if (sub && sub->result_columns_start_reg && !sub->columns.empty()) {
        const auto first = static_cast<uint32_t>(*sub->result_columns_start_reg);
        const uint32_t last = first + static_cast<uint32_t>(sub->columns.size()) - 1;
        program.emit_insn(insn::Null{.dest = first, .dest_end = last > first ? std::optional<uint32_t>(last) : std::nullopt});
      }
      program.emit_insn(insn::Goto{.target_pc = lj->label_match_flag_set_true});
      program.preassign_label_to_next_insn(s);
    }
  }
  return {};
}

}  // namespace vantu::core::emit
