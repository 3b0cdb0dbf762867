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
                                           bool use_expr_cache,
                                           std::optional<ProgramBuilder::DeferredSubquery> deferred) {
  NestedEmission nested(program);
  const uint32_t n = program.next_eqp_subquery();
  const char* prefix = is_correlated ? "CORRELATED " : "";
  const bool eqp = program.query_mode() == QueryMode::ExplainQueryPlan;
  const bool has_node = !query_type.is<ast::SubqueryType::Exists>();
  if (eqp && has_node) {
    const char* kind = query_type.is<ast::SubqueryType::In>() ? "LIST" : "SCALAR";
    program.emit_explain(fmt::format("{}{} SUBQUERY {}", prefix, kind, n), true);
  }
  if (deferred && !query_type.is<ast::SubqueryType::In>()) {
    // Goto past; entry: [Once -> return;] reset the result; body; return: Return.
    const BranchOffset past = program.allocate_label(), ret = program.allocate_label();
    program.emit_insn(insn::Goto{.target_pc = past});
    program.preassign_label_to_next_insn(deferred->entry);
    if (!is_correlated) program.emit_insn(insn::Once{.target_pc_when_reentered = ret});
    if (const auto* ex = query_type.get_if<ast::SubqueryType::Exists>()) {
      program.emit_insn(insn::Integer{.value = 0, .dest = static_cast<uint32_t>(ex->result_reg)});
    } else {
      const auto& rv = *query_type.get_if<ast::SubqueryType::RowValue>();
      for (size_t i = 0; i < rv.num_regs; ++i)
        program.emit_insn(insn::Null{.dest = static_cast<uint32_t>(rv.result_reg_start + i), .dest_end = std::nullopt});
    }
    TRY(emit_body(program, resolver, std::move(plan), use_expr_cache));
    program.preassign_label_to_next_insn(ret);
    program.emit_insn(insn::Return{.return_reg = deferred->return_reg, .can_fallthrough = false});
    program.preassign_label_to_next_insn(past);
    if (eqp && has_node && program.current_parent_explain()) program.pop_current_parent_explain();
    return {};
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
    std::optional<ProgramBuilder::DeferredSubquery> deferred;
    if (const ProgramBuilder::DeferredSubquery* d = program.deferred_subquery(s.internal_id.id)) deferred = *d;
    TRY(emit_non_from_clause_subquery(program, resolver, std::move(*plan), s.query_type, s.correlated, !loop_phase,
                                      deferred));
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

namespace {

// Uses of one subquery: how many, and whether each lies on a branch that may be skipped.
struct SubqueryUses {
  size_t id = 0;
  size_t count = 0;
  bool all_conditional = true;
};

class SubqueryUseScan {
 public:
  std::vector<SubqueryUses> uses;

  // Any use below `e`, counted as unconditional.
  void opaque(const Expr& e) {
    (void)walk_expr(e, [&](const Expr& x) -> WalkControl {
      if (const auto* r = x.get_if<Expr::SubqueryResult>()) note(r->subquery_id.id, false);
      return WalkControl::Continue;
    });
  }

  // Follows the operators that compile each operand once, in order; skippable operands make their
  // uses conditional. Anything else is scanned as opaque.
  void scan(const Expr& e, bool conditional) {
    if (const auto* b = e.get_if<Expr::Binary>()) {
      scan(*b->lhs, conditional);
      const bool skippable = b->op == ast::Operator::And || b->op == ast::Operator::Or;
      scan(*b->rhs, conditional || skippable);
    } else if (const auto* c = e.get_if<Expr::Case>()) {
      if (c->base) scan(**c->base, conditional);
      for (size_t i = 0; i < c->when_then_pairs.size(); ++i) {
        scan(c->when_then_pairs[i].first, conditional || i > 0);
        scan(c->when_then_pairs[i].second, true);
      }
      if (c->else_expr) scan(**c->else_expr, true);
    } else if (const auto* f = e.get_if<Expr::FunctionCall>()) {
      if (f->distinctness || !f->order_by.empty() || !f->within_group.empty() || f->filter_over.filter_clause ||
          f->filter_over.over_clause) {
        opaque(e);
        return;
      }
      const auto is = [&](std::string_view n) { return ast::eq_ignore_ascii_case(f->name.value, n); };
      const bool branches = is("iif") || is("if") || is("coalesce") || is("ifnull");
      for (size_t i = 0; i < f->args.size(); ++i) scan(f->args[i], conditional || (branches && i > 0));
    } else if (const auto* u = e.get_if<Expr::Unary>()) {
      scan(*u->expr, conditional);
    } else if (const auto* p = e.get_if<Expr::Parenthesized>()) {
      for (const Expr& x : p->exprs) scan(x, conditional);
    } else if (const auto* k = e.get_if<Expr::Cast>()) {
      scan(*k->expr, conditional);
    } else if (const auto* n = e.get_if<Expr::IsNull>()) {
      scan(*n->expr, conditional);
    } else if (const auto* nn = e.get_if<Expr::NotNull>()) {
      scan(*nn->expr, conditional);
    } else if (const auto* r = e.get_if<Expr::SubqueryResult>()) {
      if (r->lhs) opaque(**r->lhs);
      note(r->subquery_id.id, conditional);
    } else {
      opaque(e);
    }
  }

 private:
  void note(size_t id, bool conditional) {
    for (SubqueryUses& u : uses)
      if (u.id == id) {
        ++u.count;
        u.all_conditional = u.all_conditional && conditional;
        return;
      }
    uses.push_back({id, 1, conditional});
  }
};

}  // namespace

void plan_deferred_subqueries(ProgramBuilder& program, const SelectPlan& plan) {
  if (plan.non_from_clause_subqueries.empty()) return;
  SubqueryUseScan scan;
  for (const WhereTerm& w : plan.where_clause) scan.scan(w.expr, false);
  // Result columns are computed in the loop, row by row, only when nothing groups, aggregates,
  // sorts or windows the rows.
  const bool rows_in_loop = !plan.is_grouped_or_aggregated() && !plan.window && plan.order_by.empty() &&
                            plan.values.empty();
  for (const auto& c : plan.result_columns) {
    if (rows_in_loop) scan.scan(c.expr, false);
    else scan.opaque(c.expr);
  }
  if (plan.group_by) {
    for (const Expr& g : plan.group_by->exprs) scan.opaque(g);
    if (plan.group_by->having)
      for (const Expr& h : *plan.group_by->having) scan.opaque(h);
  }
  for (const auto& o : plan.order_by) scan.opaque(*std::get<0>(o));
  for (const auto& a : plan.aggregates)
    for (const Expr& x : a.args) scan.opaque(x);
  for (const auto& row : plan.values)
    for (const Expr& x : row) scan.opaque(x);
  if (plan.limit) scan.opaque(**plan.limit);
  if (plan.offset) scan.opaque(**plan.offset);
  for (const NonFromClauseSubquery& s : plan.non_from_clause_subqueries) {
    if (!s.state.is<SubqueryState::Unevaluated>() || s.eval_phase.kind != SubqueryEvalPhase::Kind::BeforeLoop) continue;
    const auto* rv = s.query_type.get_if<ast::SubqueryType::RowValue>();
    if (!s.query_type.is<ast::SubqueryType::Exists>() && !(rv && rv->num_regs == 1)) continue;
    const auto use = std::find_if(scan.uses.begin(), scan.uses.end(),
                                  [&](const SubqueryUses& u) { return u.id == s.internal_id.id; });
    if (use == scan.uses.end() || use->count != 1 || !use->all_conditional) continue;
    if (program.deferred_subquery(s.internal_id.id)) continue;
    program.deferred_subqueries.push_back({.subquery_id = s.internal_id.id,
                                           .entry = program.allocate_label(),
                                           .return_reg = program.alloc_register()});
  }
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
