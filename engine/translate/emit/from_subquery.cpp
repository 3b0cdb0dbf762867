// FROM-clause subquery and CTE emission.
//
// Coroutine:       InitCoroutine y -> END, start S;  S: nested program (Yield y per row);
//                  EndCoroutine y;  END:
// Ephemeral table: OpenEphemeral c (table); nested program (Insert per row into c)
// Shared CTE:      filled as an ephemeral table at the first reference met; every other
//                  reference: OpenDup d <- c
// Recursive CTE:   a queue of records (emit_recursive_cte); the step's reference to the CTE is
//                  the row taken from the queue, held in registers
// The loop then yields to the coroutine, scans the cursor, or copies the held row once
// (main_loop.cpp).
#include "engine/translate/emit/from_subquery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/display.hpp"
#include "engine/translate/plan/subquery.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

SelectPlan& from_subquery_receiving_plan(Plan& plan) {
  if (auto* s = plan.get_if<Plan::Select>()) return *s->plan;
  if (auto* c = plan.get_if<Plan::CompoundSelect>()) return *c->right_most;
  VANTU_PANIC("DELETE/UPDATE plans cannot be FROM clause subqueries");
}

Result<uint32_t> emit_recursive_cte(ProgramBuilder& program, EmitCtx& ctx, FromClauseSubquery& s);

// Emits a subquery's plan into the program; returns its first result register.
Result<std::optional<uint32_t>> emit_nested_plan(ProgramBuilder& program, EmitCtx& ctx, FromClauseSubquery& s) {
  if (s.recursive_cte_id) return std::optional<uint32_t>(TRY(emit_recursive_cte(program, ctx, s)));
  Plan& plan = *s.plan;
  if (auto* s = plan.get_if<Plan::Select>()) {
    SelectPlan& sp = *s->plan;
    EmitCtx nested(program, ctx.resolver.fork(), sp.table_references.joined_tables.size(), ctx.carried_flag);
    return std::optional<uint32_t>(TRY(emit_query(program, sp, nested)));
  }
  auto* c = plan.get_if<Plan::CompoundSelect>();
  VANTU_ASSERT(c != nullptr, "DELETE/UPDATE plans cannot be FROM clause subqueries");
  // The compound emitter names the statement's result columns; a nested one must not.
  auto saved_columns = program.take_result_columns();
  auto saved_start = program.result_columns_start_reg;
  Resolver fork = ctx.resolver.fork();
  auto done = emit_program_for_compound_select(program, fork, *c);
  std::optional<uint32_t> start = program.result_columns_start_reg;
  program.restore_result_columns(std::move(saved_columns));
  program.result_columns_start_reg = saved_start;
  if (!done) return make_error(std::move(done).error());
  return start;
}

struct Materialized {
  uint32_t first_reg = 0;
  CursorID cursor = 0;
  std::shared_ptr<const schema::BTreeTable> table;
};

std::shared_ptr<const schema::BTreeTable> ephemeral_table_of(const std::vector<schema::Column>& columns) {
  auto table = std::make_shared<schema::BTreeTable>();
  table->columns = columns;
  table->has_rowid = true;
  table->columns_changed();
  return table;
}

Result<Materialized> emit_materialized_subquery_table(ProgramBuilder& program, FromClauseSubquery& s, EmitCtx& ctx) {
  std::shared_ptr<const schema::BTreeTable> shared = ephemeral_table_of(s.columns);
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(shared));
  const uint32_t r = program.alloc_registers(static_cast<uint32_t>(s.columns.size()));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = c, .is_table = true});
  from_subquery_receiving_plan(*s.plan).query_destination =
      QueryDestination{QueryDestination::EphemeralTable{c, shared, EphemeralRowidMode::Auto}};
  TRY(emit_nested_plan(program, ctx, s));
  return Materialized{r, c, shared};
}

// A recursive CTE. Rows wait in a first-in first-out queue of records in the order they were
// produced; each one taken from the queue is delivered (after OFFSET, within LIMIT) and is the one
// row the step reads, and the step's rows join the queue where they are produced. With UNION a row
// already produced is dropped before it joins the queue.
//
//   Null queue (empties what an earlier pass left); [HashClear seen]
//   initial members, each row: [HashDistinct seen -> skip]; MakeRecord; QueuePush
//   LOOP: QueuePop queue -> DONE, into row
//         [IfPos offset -> STEP]; deliver row; [DecrJumpZero limit -> DONE]
//   STEP: step member (its reference to the CTE copies row), each row as above; Goto LOOP
//   DONE:
Result<uint32_t> emit_recursive_cte(ProgramBuilder& program, EmitCtx& ctx, FromClauseSubquery& s) {
  auto& c = *s.plan->get_if<Plan::CompoundSelect>();
  const QueryDestination dest = c.right_most->query_destination;
  const bool distinct = c.left.back().second == parser::ast::CompoundOperator::Union;
  const auto n = static_cast<uint32_t>(s.columns.size());
  const uint32_t queue = program.alloc_register();
  program.emit_insn(insn::Null{.dest = queue, .dest_end = std::nullopt});
  // UNION: the rows produced so far, as a set (with the collation the first member that has one
  // gives each column, the step last).
  std::optional<HashDistinctData> seen;
  if (distinct) {
    seen.emplace();
    seen->hash_table_id = program.alloc_distinct_hash_table_id();
    seen->num_keys = n;
    for (uint32_t i = 0; i < n; ++i) {
      std::optional<CollationSeq> coll;
      for (auto& [member, op] : c.left)
        if (!coll) coll = TRY(member_column_collation(member, i, ctx.resolver));
      if (!coll) coll = TRY(member_column_collation(*c.right_most, i, ctx.resolver));
      seen->collations.push_back(coll.value_or(CollationSeq::Binary()));
    }
    program.emit_insn(insn::HashClear{.hash_table_id = seen->hash_table_id});
  }
  // The step's reference to the CTE reads the registers the queue's front is taken into.
  const uint32_t row = program.alloc_registers(n);
  ProgramBuilder::MaterializedCteInfo in_registers;
  in_registers.column_count = n;
  in_registers.row_reg = row;
  program.register_materialized_cte(static_cast<uint32_t>(*s.recursive_cte_id), in_registers);

  // LIMIT and OFFSET count down as rows are taken: they are computed where the CTE starts (not
  // once for the program), so that a CTE run again counts from the start.
  const BranchOffset done = program.allocate_label();
  std::optional<uint32_t> limit, offset;
  if (c.limit) {
    limit = program.alloc_register();
    TRY(translate_expr_no_constant_opt(program, nullptr, **c.limit, *limit, ctx.resolver,
                                       NoConstantOptReason::RegisterReuse));
    program.emit_insn(insn::MustBeInt{.reg = *limit, .target_pc = BranchOffset::Offset(0)});
    program.emit_insn(insn::IfNot{.reg = *limit, .target_pc = done, .jump_if_null = false});
  }
  if (c.offset) {
    offset = program.alloc_register();
    TRY(translate_expr_no_constant_opt(program, nullptr, **c.offset, *offset, ctx.resolver,
                                       NoConstantOptReason::RegisterReuse));
    program.emit_insn(insn::MustBeInt{.reg = *offset, .target_pc = BranchOffset::Offset(0)});
  }
  // Each row a member produces joins the queue at once (UNION: unless it was produced before).
  const uint32_t produced = program.alloc_register();
  const std::function<Result<void>(uint32_t)> enqueue = [&](uint32_t first) -> Result<void> {
    const BranchOffset skip = program.allocate_label();
    if (seen) {
      HashDistinctData d = *seen;
      d.key_start_reg = first;
      d.target_pc = skip;
      program.emit_insn(insn::HashDistinct{.data = std::move(d)});
    }
    program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(first)), .count = TRY(u16_operand(n)),
                                       .dest_reg = TRY(u16_operand(produced)), .index_name = std::nullopt,
                                       .affinity_str = std::nullopt});
    program.emit_insn(insn::QueuePush{.queue_reg = queue, .record_reg = produced});
    program.preassign_label_to_next_insn(skip);
    return {};
  };
  QueryDestination::CoroutineYield into_queue;
  into_queue.use_in_place = &enqueue;
  auto emit_member = [&](SelectPlan& m) -> Result<void> {
    m.query_destination = QueryDestination{into_queue};
    EmitCtx nested(program, ctx.resolver.fork(), m.table_references.joined_tables.size(), ctx.carried_flag);
    TRY(emit_query(program, m, nested));
    return {};
  };
  for (auto& [member, op] : c.left) TRY(emit_member(member));

  const BranchOffset loop = program.allocate_label(), step = program.allocate_label();
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::QueuePop{.queue_reg = queue, .pc_if_empty = done, .dest_reg = row, .count = n});
  if (offset) program.emit_insn(insn::IfPos{.reg = *offset, .target_pc = step, .decrement_by = 1});
  TRY(emit_columns_to_destination(program, dest, row, n));
  if (limit) program.emit_insn(insn::DecrJumpZero{.reg = *limit, .target_pc = done});
  program.preassign_label_to_next_insn(step);
  TRY(emit_member(*c.right_most));
  program.emit_insn(insn::Goto{.target_pc = loop});
  program.preassign_label_to_next_insn(done);
  // The loops read the rows where the CTE's reader expects them.
  c.right_most->query_destination = dest;
  return row;
}

void publish_result_reg(ProgramBuilder& program, const JoinedTable& t, FromClauseSubquery& s, uint32_t r) {
  s.result_columns_start_reg = r;
  program.set_subquery_result_reg(static_cast<uint32_t>(t.internal_id.id), r);
}

Result<void> pre_materialize_multi_ref_ctes_in_tables(ProgramBuilder& program, TableReferences& tables, EmitCtx& ctx);

Result<void> pre_materialize_multi_ref_ctes(ProgramBuilder& program, Plan& plan, EmitCtx& ctx) {
  if (plan.is<Plan::Delete>() || plan.is<Plan::Update>()) return {};
  for (SelectPlan* m : plan.select_members_mut()) {
    TRY(pre_materialize_multi_ref_ctes_in_tables(program, m->table_references, ctx));
    for (auto& s : m->non_from_clause_subqueries)
      if (Plan* p = s.plan_mut()) TRY(pre_materialize_multi_ref_ctes(program, *p, ctx));
  }
  return {};
}

Result<void> pre_materialize_multi_ref_ctes_in_tables(ProgramBuilder& program, TableReferences& tables, EmitCtx& ctx) {
  for (JoinedTable& t : tables.joined_tables) {
    if (!t.table.as_subquery()) continue;
    FromClauseSubquery& s = *t.table.subquery_mut();
    TRY(pre_materialize_multi_ref_ctes(program, *s.plan, ctx));
    if (!s.cte || program.materialized_cte(static_cast<uint32_t>(s.cte->id))) continue;
    if (!s.cte->shared_materialization && !s.cte->materialize_hint) continue;
    Materialized m = TRY(emit_materialized_subquery_table(program, s, ctx));
    program.register_materialized_cte(static_cast<uint32_t>(s.cte->id),
                                      ProgramBuilder::MaterializedCteInfo{m.table, m.cursor, s.columns.size()});
    s.materialized_cursor_id = m.cursor;
    publish_result_reg(program, t, s, m.first_reg);
  }
  return {};
}

Result<void> emit_from_clause_subquery(ProgramBuilder& program, EmitCtx& ctx, JoinedTable& t) {
  std::shared_ptr<const schema::Index> seek_index;
  std::shared_ptr<const std::string> seek_affinity;
  if (const auto* search = t.op.get_if<Search>())
    if (const auto* seek = search->get_if<Search::Seek>(); seek && seek->index && seek->index->ephemeral) {
      seek_index = seek->index;
      seek_affinity = synthesized_seek_affinity_str(*seek->index, seek->seek_def);
    }
  FromClauseSubquery& s = *t.table.subquery_mut();
  const bool shared_or_hinted = s.cte && (s.cte->shared_materialization || s.cte->materialize_hint);

  if (s.cte) {
    if (const auto* info = program.materialized_cte(static_cast<uint32_t>(s.cte->id))) {
      // The reference that filled the table keeps its cursor; the others read a duplicate.
      if (s.materialized_cursor_id) return {};
      // The row a recursive step expands: the loop copies it into the reference's own registers
      // (which an outer join's NULL row may overwrite).
      if (info->row_reg) {
        publish_result_reg(program, t, s, program.alloc_registers(static_cast<uint32_t>(info->column_count)));
        return {};
      }
      const CursorID d = program.alloc_cursor_id(CursorType::BTreeTable(info->table));
      program.emit_insn(insn::OpenDup{.new_cursor_id = d, .original_cursor_id = info->cursor_id});
      from_subquery_receiving_plan(*s.plan).query_destination =
          QueryDestination{QueryDestination::EphemeralTable{d, info->table, EphemeralRowidMode::Auto}};
      const uint32_t r = program.alloc_registers(static_cast<uint32_t>(info->column_count));
      s.materialized_cursor_id = d;
      publish_result_reg(program, t, s, r);
      return {};
    }
  }

  if (seek_index && s.plan->is<Plan::Select>() && !shared_or_hinted) {
    const CursorID c = program.alloc_cursor_id_keyed_if_not_exists(
        CursorKey::index_of(static_cast<uint32_t>(t.internal_id.id), seek_index), CursorType::BTreeIndex(seek_index));
    const uint32_t r = program.alloc_registers(static_cast<uint32_t>(s.columns.size()));
    from_subquery_receiving_plan(*s.plan).query_destination =
        QueryDestination{QueryDestination::EphemeralIndex{c, seek_index, seek_affinity, false}};
    program.emit_insn(insn::OpenEphemeral{.cursor_id = c, .is_table = false});
    TRY(emit_nested_plan(program, ctx, s));
    publish_result_reg(program, t, s, r);
    return {};
  }

  if (seek_index || shared_or_hinted) {
    Materialized m = TRY(emit_materialized_subquery_table(program, s, ctx));
    s.materialized_cursor_id = m.cursor;
    if (s.cte)
      program.register_materialized_cte(static_cast<uint32_t>(s.cte->id),
                                        ProgramBuilder::MaterializedCteInfo{m.table, m.cursor, s.columns.size()});
    publish_result_reg(program, t, s, m.first_reg);
    return {};
  }

  // Coroutine.
  auto* co = from_subquery_receiving_plan(*s.plan).query_destination.get_if<QueryDestination::CoroutineYield>();
  VANTU_ASSERT(co != nullptr, "emit_from_clause_subquery called on non-subquery");
  const uint32_t y = program.alloc_register();
  const BranchOffset start = program.allocate_label(), end = program.allocate_label();
  co->yield_reg = y;
  co->coroutine_implementation_start = start;
  program.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = end, .start_offset = start});
  program.preassign_label_to_next_insn(start);
  ++program.nesting_depth;
  auto r = emit_nested_plan(program, ctx, s);
  --program.nesting_depth;
  if (!r) return make_error(std::move(r).error());
  VANTU_ASSERT(r->has_value(), "compound CTE in coroutine mode must have result register");
  program.emit_insn(insn::EndCoroutine{.yield_reg = y});
  program.preassign_label_to_next_insn(end);
  publish_result_reg(program, t, s, **r);
  return {};
}

}  // namespace

std::optional<uint32_t> held_row_reg(const ProgramBuilder& program, const FromClauseSubquery& s) {
  if (!s.cte) return std::nullopt;
  const auto* info = program.materialized_cte(static_cast<uint32_t>(s.cte->id));
  return info ? info->row_reg : std::nullopt;
}

Result<void> pre_materialize_shared_ctes(ProgramBuilder& program, EmitCtx& ctx, TableReferences& tables) {
  return pre_materialize_multi_ref_ctes_in_tables(program, tables, ctx);
}

Result<void> emit_from_clause_subqueries(ProgramBuilder& program, EmitCtx& ctx, TableReferences& tables,
                                         const std::vector<JoinOrderMember>& join_order) {
  const bool eqp = program.query_mode() == QueryMode::ExplainQueryPlan;
  if (eqp && tables.joined_tables.empty()) program.emit_explain("SCAN CONSTANT ROW", false);
  TRY(pre_materialize_multi_ref_ctes_in_tables(program, tables, ctx));
  // Outside EXPLAIN QUERY PLAN only subqueries are emitted here: without one there is nothing to do.
  if (!eqp && std::none_of(tables.joined_tables.begin(), tables.joined_tables.end(),
                           [](const JoinedTable& t) { return t.table.as_subquery() != nullptr; }))
    return {};
  std::vector<size_t> order;
  for (const JoinOrderMember& m : join_order) order.push_back(m.original_idx);
  for (const JoinedTable& t : tables.joined_tables)
    if (const auto* hj = t.op.get_if<HashJoinOp>(); hj && !hj->materialize_build_input)
      if (std::find(order.begin(), order.end(), hj->build_table_idx) == order.end()) order.push_back(hj->build_table_idx);
  for (size_t idx : order) {
    JoinedTable& t = tables.joined_tables.at(idx);
    if (eqp) program.emit_explain(format_eqp_detail(t), true);
    if (t.table.as_subquery()) TRY(emit_from_clause_subquery(program, ctx, t));
    if (eqp && program.current_parent_explain()) program.pop_current_parent_explain();
  }
  return {};
}

}  // namespace vantu::core::emit

namespace vantu::core::plan {

namespace {

void count_shared_cte_references(std::map<size_t, size_t>& counts, const TableReferences& tables,
                                 const std::vector<NonFromClauseSubquery>& subqueries) {
  auto into_plan = [&](const Plan& p) {
    for (const SelectPlan* m : p.select_members())
      count_shared_cte_references(counts, m->table_references, m->non_from_clause_subqueries);
  };
  for (const JoinedTable& t : tables.joined_tables) {
    const FromClauseSubquery* s = t.table.as_subquery();
    if (!s) continue;
    if (s->cte) {
      ++counts[s->cte->id];
    } else if (!s->plan->is<Plan::Delete>() && !s->plan->is<Plan::Update>()) {
      into_plan(*s->plan);
    }
  }
  for (const NonFromClauseSubquery& q : subqueries) {
    const Plan* p = q.plan();
    if (!p) continue;
    if (q.origin == SubqueryOrigin::DmlReturning && plan_has_outer_scope_dependency(*p)) continue;
    into_plan(*p);
  }
}

}  // namespace

void mark_shared_cte_materialization_requirements(TableReferences& tables,
                                                  std::vector<NonFromClauseSubquery>& subqueries) {
  std::map<size_t, size_t> counts;
  count_shared_cte_references(counts, tables, subqueries);
  for (JoinedTable& t : tables.joined_tables) {
    if (!t.table.as_subquery()) continue;
    FromClauseSubquery& s = *t.table.subquery_mut();
    if (s.cte) {
      auto it = counts.find(s.cte->id);
      const size_t n = it == counts.end() ? 0 : it->second;
      s.cte->shared_materialization = n >= 2 && !plan_has_outer_scope_dependency(*s.plan);
    }
    if (s.plan->is<Plan::Delete>() || s.plan->is<Plan::Update>()) continue;
    for (SelectPlan* m : s.plan->select_members_mut())
      mark_shared_cte_materialization_requirements(m->table_references, m->non_from_clause_subqueries);
  }
  for (NonFromClauseSubquery& q : subqueries)
    if (Plan* p = q.plan_mut())
      for (SelectPlan* m : p->select_members_mut())
        mark_shared_cte_materialization_requirements(m->table_references, m->non_from_clause_subqueries);
}

}  // namespace vantu::core::plan
