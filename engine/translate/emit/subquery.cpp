// Expression subqueries: the subroutine around one nested plan, and the choice of the subqueries
// due at one point of the enclosing program.
//
// Layout of one uncorrelated scalar subquery:
//   Once -> L
//   BeginSubrtn R
//   Null result registers
//   nested program (its rows Copy into the result registers; LIMIT 1)
//   Return R (falls through when not entered by Gosub)
//   L:
// EXISTS sets its register to 0 instead of NULL; IN opens (empties) its ephemeral index and fills
// it, without a subroutine. A correlated subquery has no Once.
#include "engine/translate/emit/subquery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/translate/emit/emit.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::emit {

using namespace plan;
namespace ast = parser::ast;

namespace {

// Restores what a nested emission changes in the builder, however it ends.
class NestedEmission {
 public:
  explicit NestedEmission(ProgramBuilder& program)
      : program_(program), columns_(program.take_result_columns()), start_(program.result_columns_start_reg) {
    ++program_.nesting_depth;
  }
  ~NestedEmission() {
    --program_.nesting_depth;
    program_.restore_result_columns(std::move(columns_));
    program_.result_columns_start_reg = start_;
  }
  NestedEmission(const NestedEmission&) = delete;
  NestedEmission& operator=(const NestedEmission&) = delete;

 private:
  ProgramBuilder& program_;
  std::vector<ResultColumn> columns_;
  std::optional<uint32_t> start_;
};

Result<void> emit_body(ProgramBuilder& program, Resolver& resolver, Plan plan, bool use_expr_cache) {
  if (auto* s = plan.get_if<Plan::Select>()) {
    if (use_expr_cache) {
      Resolver fork = resolver.fork_with_expr_cache();
      return emit_program_for_select(program, fork, std::move(*s->plan));
    }
    return emit_program_for_select(program, resolver, std::move(*s->plan));
  }
  if (auto* c = plan.get_if<Plan::CompoundSelect>()) return emit_program_for_compound_select(program, resolver, std::move(*c));
  VANTU_PANIC("DML plans cannot be subqueries");
}

bool phase_is_loop_or_before(const SubqueryEvalPhase& p) {
  return p.kind == SubqueryEvalPhase::Kind::BeforeLoop || p.kind == SubqueryEvalPhase::Kind::Loop;
}

}  // namespace

Result<void> emit_non_from_clause_subquery(ProgramBuilder& program, Resolver& resolver, Plan plan,
                                           const ast::SubqueryType& query_type, bool is_correlated,
                                           bool use_expr_cache) {
  NestedEmission nested(program);
  const uint32_t n = program.next_eqp_subquery();
  const char* prefix = is_correlated ? "CORRELATED " : "";
  const bool eqp = program.query_mode() == QueryMode::ExplainQueryPlan;
  const bool has_node = !query_type.is<ast::SubqueryType::Exists>();
  if (eqp && has_node) {
    const char* kind = query_type.is<ast::SubqueryType::In>() ? "LIST" : "SCALAR";
    program.emit_explain(fmt::format("{}{} SUBQUERY {}", prefix, kind, n), true);
  }
  std::optional<BranchOffset> once_done;
  if (!is_correlated) {
    once_done = program.allocate_label();
    program.emit_insn(insn::Once{.target_pc_when_reentered = *once_done});
  }
  if (const auto* ex = query_type.get_if<ast::SubqueryType::Exists>()) {
    const uint32_t r = program.alloc_register();
    program.emit_insn(insn::BeginSubrtn{.dest = r, .dest_end = std::nullopt});
    program.emit_insn(insn::Integer{.value = 0, .dest = static_cast<uint32_t>(ex->result_reg)});
    TRY(emit_body(program, resolver, std::move(plan), use_expr_cache));
    program.emit_insn(insn::Return{.return_reg = r, .can_fallthrough = true});
  } else if (const auto* rv = query_type.get_if<ast::SubqueryType::RowValue>()) {
    const uint32_t r = program.alloc_register();
    program.emit_insn(insn::BeginSubrtn{.dest = r, .dest_end = std::nullopt});
    for (size_t i = 0; i < rv->num_regs; ++i)
      program.emit_insn(insn::Null{.dest = static_cast<uint32_t>(rv->result_reg_start + i), .dest_end = std::nullopt});
    TRY(emit_body(program, resolver, std::move(plan), use_expr_cache));
    program.emit_insn(insn::Return{.return_reg = r, .can_fallthrough = true});
  } else {
    const auto& in = *query_type.get_if<ast::SubqueryType::In>();
    program.emit_insn(insn::OpenEphemeral{.cursor_id = static_cast<CursorID>(in.cursor_id), .is_table = false});
    TRY(emit_body(program, resolver, std::move(plan), use_expr_cache));
  }
  if (eqp && has_node && program.current_parent_explain()) program.pop_current_parent_explain();
  if (once_done) program.preassign_label_to_next_insn(*once_done);
  return {};
}

Result<void> emit_non_from_clause_subqueries_for_phase(ProgramBuilder& program, Resolver& resolver,
                                                       std::vector<NonFromClauseSubquery>& subqueries,
                                                       const std::vector<JoinOrderMember>& join_order,
                                                       const TableReferences* tables, SubqueryEvalPhase phase,
                                                       const SubqueryFilter& filter) {
  const bool loop_phase = phase_is_loop_or_before(phase);
  for (NonFromClauseSubquery& s : subqueries) {
    if (!s.state.is<SubqueryState::Unevaluated>()) continue;
    if (filter && !filter(s)) continue;
    if (loop_phase ? s.eval_phase.kind != SubqueryEvalPhase::Kind::BeforeLoop : !(s.eval_phase == phase)) continue;
    const Plan* p = s.plan();
    VANTU_ASSERT(p != nullptr, "an unevaluated subquery holds its plan");
    const EvalAt at = TRY(eval_at_for_plan(*p, join_order, tables));
    if (phase.kind == SubqueryEvalPhase::Kind::BeforeLoop && !(at == EvalAt::BeforeLoop())) continue;
    if (phase.kind == SubqueryEvalPhase::Kind::Loop && !(at == EvalAt::Loop(phase.loop_idx))) continue;
    Box<Plan> plan = s.consume_plan(at);
    TRY(emit_non_from_clause_subquery(program, resolver, std::move(*plan), s.query_type, s.correlated, !loop_phase));
  }
  return {};
}

namespace {

void collect_refs_in_expr(const Expr& root, const TableReferences& tables, std::vector<Expr>& out) {
  (void)walk_expr(root, [&](const Expr& e) -> WalkControl {
    std::optional<parser::ast::TableInternalId> id;
    if (const auto* c = e.get_if<Expr::Column>()) id = c->table;
    if (const auto* r = e.get_if<Expr::RowId>()) id = r->table;
    if (!id) return WalkControl::Continue;
    if (tables.find_joined_table_by_internal_id(*id) && std::find(out.begin(), out.end(), e) == out.end())
      out.push_back(e);
    return WalkControl::SkipChildren;
  });
}

void collect_refs_in_select(const SelectPlan& p, const TableReferences& tables, std::vector<Expr>& out) {
  for (const auto& c : p.result_columns) collect_refs_in_expr(c.expr, tables, out);
  for (const auto& w : p.where_clause) collect_refs_in_expr(w.expr, tables, out);
  if (p.group_by) {
    for (const auto& g : p.group_by->exprs) collect_refs_in_expr(g, tables, out);
    if (p.group_by->having)
      for (const auto& h : *p.group_by->having) collect_refs_in_expr(h, tables, out);
  }
  for (const auto& o : p.order_by) collect_refs_in_expr(*std::get<0>(o), tables, out);
  for (const auto& a : p.aggregates)
    for (const auto& x : a.args) collect_refs_in_expr(x, tables, out);
  for (const auto& row : p.values)
    for (const auto& x : row) collect_refs_in_expr(x, tables, out);
  if (p.limit) collect_refs_in_expr(**p.limit, tables, out);
  if (p.offset) collect_refs_in_expr(**p.offset, tables, out);
  for (const auto& s : p.non_from_clause_subqueries)
    if (const Plan* q = s.plan()) collect_outer_column_refs(*q, tables, out);
  for (const auto& t : p.table_references.joined_tables)
    if (const FromClauseSubquery* sub = t.table.as_subquery()) collect_outer_column_refs(*sub->plan, tables, out);
}

}  // namespace

void collect_outer_column_refs(const Plan& plan, const TableReferences& tables, std::vector<Expr>& out) {
  for (const SelectPlan* m : plan.select_members()) collect_refs_in_select(*m, tables, out);
}

void init_exists_result_regs(ProgramBuilder& program, const std::vector<NonFromClauseSubquery>& subqueries,
                             const Expr& expr) {
  (void)walk_expr(expr, [&](const Expr& e) -> WalkControl {
    const auto* r = e.get_if<Expr::SubqueryResult>();
    if (!r) return WalkControl::Continue;
    const auto* ex = r->query_type.get_if<ast::SubqueryType::Exists>();
    if (!ex) return WalkControl::Continue;
    const NonFromClauseSubquery* found = nullptr;
    for (const auto& s : subqueries)
      if (s.internal_id == r->subquery_id) found = &s;
    if (!found || found->state.is<SubqueryState::Unevaluated>())
      program.emit_insn(insn::Integer{.value = 0, .dest = static_cast<uint32_t>(ex->result_reg)});
    return WalkControl::Continue;
  });
}

}  // namespace vantu::core::emit
