// Binary operators and comparisons.
#include "engine/translate/expr/binary.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/schema/column.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/resolver.hpp"
#include "parser/ast/name.hpp"

namespace vantu::core {

namespace ast = parser::ast;
using ast::Operator;

namespace {

NerthError binary_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

std::optional<CollationSeq> coll_of(const CollationCtx& c) {
  return c ? std::optional<CollationSeq>(c->first) : std::nullopt;
}

CmpInsFlags comparison_flags(const Expr& lhs, const Expr& rhs, const TableReferences* tables, Resolver& resolver) {
  Affinity a = comparison_affinity(get_expr_affinity_info(lhs, tables, &resolver),
                                   get_expr_affinity_info(rhs, tables, &resolver));
  CmpInsFlags f = CmpInsFlags().with_affinity(a);
  return f;
}

bool both_arrays(const Expr& lhs, const Expr& rhs, const TableReferences* tables, const Resolver& resolver) {
  return expr_is_array(lhs, tables, &resolver) && expr_is_array(rhs, tables, &resolver);
}

Insn comparison_insn(Operator op, uint32_t l, uint32_t r, BranchOffset target, CmpInsFlags flags,
                     std::optional<CollationSeq> coll) {
  switch (op) {
    case Operator::Equals:
    case Operator::Is: return insn::Eq{.lhs = l, .rhs = r, .target_pc = target, .flags = flags, .collation = coll};
    case Operator::NotEquals:
    case Operator::IsNot: return insn::Ne{.lhs = l, .rhs = r, .target_pc = target, .flags = flags, .collation = coll};
    case Operator::Less: return insn::Lt{.lhs = l, .rhs = r, .target_pc = target, .flags = flags, .collation = coll};
    case Operator::LessEquals: return insn::Le{.lhs = l, .rhs = r, .target_pc = target, .flags = flags, .collation = coll};
    case Operator::Greater: return insn::Gt{.lhs = l, .rhs = r, .target_pc = target, .flags = flags, .collation = coll};
    case Operator::GreaterEquals:
      return insn::Ge{.lhs = l, .rhs = r, .target_pc = target, .flags = flags, .collation = coll};
    default: VANTU_PANIC("not a comparison operator");
  }
}

Operator negate(Operator op) {
  switch (op) {
    case Operator::Equals: return Operator::NotEquals;
    case Operator::NotEquals: return Operator::Equals;
    case Operator::Less: return Operator::GreaterEquals;
    case Operator::LessEquals: return Operator::Greater;
    case Operator::Greater: return Operator::LessEquals;
    case Operator::GreaterEquals: return Operator::Less;
    case Operator::Is: return Operator::IsNot;
    case Operator::IsNot: return Operator::Is;
    default: return op;
  }
}

// The operators that compile to a function call over (lhs, rhs).
std::optional<std::string_view> function_of_operator(Operator op) {
  switch (op) {
    case Operator::ArrowRight: return "->";
    case Operator::ArrowRightShift: return "->>";
    case Operator::ArrayContains: return "array_contains_all";
    case Operator::ArrayOverlap: return "array_overlap";
    default: return std::nullopt;
  }
}

Result<void> emit_operator_function(ProgramBuilder& program, Operator op, uint32_t lhs_reg, uint32_t rhs_reg,
                                    uint32_t target, Resolver& resolver) {
  if ((op == Operator::ArrayContains || op == Operator::ArrayOverlap) && !resolver.custom_types_enabled)
    return make_error(binary_parse_error("Array features require --experimental-custom-types flag"));
  uint32_t start = lhs_reg;
  if (lhs_reg == rhs_reg) {
    // One register holds both operands: the call reads two consecutive registers.
    start = program.alloc_registers(2);
    program.emit_insn(insn::Copy{.src_reg = lhs_reg, .dst_reg = start, .extra_amount = 0});
    program.emit_insn(insn::Copy{.src_reg = lhs_reg, .dst_reg = start + 1, .extra_amount = 0});
  }
  return emit_function_insn(program, *function_of_operator(op), start, 2, target);
}

bool is_arithmetic_operator(Operator op) {
  return op == Operator::Add || op == Operator::Subtract || op == Operator::Multiply || op == Operator::Divide ||
         op == Operator::Modulus;
}

// The resolver's register for an operand it caches (a sorted row's column, a GROUP BY key) that
// needs no decoding. Arithmetic reads its operands and writes only its destination, so it may read
// that register instead of a copy made per row.
std::optional<CachedExprHit> cached_operand(const Expr& e, Resolver& resolver) {
  if (expr_is_constant(e)) return std::nullopt;
  std::optional<CachedExprHit> hit = resolver.resolve_cached_expr_reg(e);
  if (!hit || hit->needs_decode) return std::nullopt;
  return hit;
}

// An operand into its register: the cached one read in place (as translating it would, its code is
// not constant and its collation is the cached one), else a fresh register it is computed into.
Result<uint32_t> operand_reg(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                             const std::optional<CachedExprHit>& cached, Resolver& resolver) {
  if (cached) {
    program.constant_span_end_all();
    program.current_collation = cached->collation_ctx;
    return cached->reg;
  }
  const uint32_t reg = program.alloc_register();
  TRY(translate_expr(program, tables, e, reg, resolver));
  return reg;
}

}  // namespace

Result<uint32_t> binary_expr_shared(ProgramBuilder& program, const TableReferences* tables, const Expr& lhs,
                                    const Expr& rhs, Operator op, uint32_t target, Resolver& resolver,
                                    std::optional<ConditionMetadata> cond) {
  if (and_with_literal_zero(lhs, op, rhs)) {
    program.emit_insn(insn::Integer{.value = 0, .dest = target});
    if (cond) emit_cond_jump(program, *cond, target);
    program.current_collation.reset();
    return target;
  }
  size_t nl = TRY(expr_vector_size(lhs));
  size_t nr = TRY(expr_vector_size(rhs));
  if (nl != nr) {
    std::string t = operator_text(op);
    return make_error(binary_parse_error(fmt::format(
        "all arguments to binary operator {} must return the same number of values. Got: ({}) {} ({})", t, nl, t, nr)));
  }
  if (nl <= 1) {
    uint32_t lreg, rreg;
    const bool arithmetic = is_arithmetic_operator(op);
    const std::optional<CachedExprHit> cached_l = arithmetic ? cached_operand(lhs, resolver) : std::nullopt;
    const std::optional<CachedExprHit> cached_r = arithmetic ? cached_operand(rhs, resolver) : std::nullopt;
    if (exprs_are_equivalent(lhs, rhs)) {
      lreg = rreg = TRY(operand_reg(program, tables, lhs, cached_l, resolver));
    } else if (cached_l || cached_r) {
      lreg = TRY(operand_reg(program, tables, lhs, cached_l, resolver));
      CollationCtx cl = program.current_collation;
      program.current_collation.reset();
      rreg = TRY(operand_reg(program, tables, rhs, cached_r, resolver));
      program.current_collation = merge_collations(cl, program.current_collation);
    } else {
      lreg = program.alloc_registers(2);
      rreg = lreg + 1;
      TRY(translate_expr(program, tables, lhs, lreg, resolver));
      CollationCtx cl = program.current_collation;
      program.current_collation.reset();
      // AND and OR skip their right operand once the left one decides: a false left side makes AND
      // false and a true one makes OR true whatever the right register holds, so the And/Or below
      // still gives the three-valued answer. A NULL left side needs the right operand.
      std::optional<BranchOffset> decided;
      if (op == Operator::And || op == Operator::Or) {
        decided = program.allocate_label();
        if (op == Operator::And)
          program.emit_insn(insn::IfNot{.reg = lreg, .target_pc = *decided, .jump_if_null = false});
        else
          program.emit_insn(insn::If{.reg = lreg, .target_pc = *decided, .jump_if_null = false});
      }
      TRY(translate_expr(program, tables, rhs, rreg, resolver));
      if (decided) program.preassign_label_to_next_insn(*decided);
      program.current_collation = merge_collations(cl, program.current_collation);
    }
    if (cond)
      TRY(emit_binary_condition_insn(program, op, lreg, rreg, target, lhs, rhs, tables, *cond, resolver));
    else
      TRY(emit_binary_insn(program, op, lreg, rreg, target, lhs, rhs, tables, resolver));
    if (is_comparison_operator(op)) program.current_collation.reset();
    return target;
  }
  if (!is_comparison_operator(op)) return make_error(binary_parse_error("row value misused"));
  const uint32_t n = static_cast<uint32_t>(nl);
  uint32_t start = program.alloc_registers(2 * n);
  TRY(translate_expr(program, tables, lhs, start, resolver));
  TRY(translate_expr(program, tables, rhs, start + n, resolver));
  TRY(emit_binary_expr_row_valued(program, op, start, start + n, n, target, lhs, rhs, tables, resolver));
  if (cond) emit_cond_jump(program, *cond, target);
  program.current_collation.reset();
  return target;
}

Result<void> emit_binary_insn(ProgramBuilder& program, Operator op, uint32_t l, uint32_t r, uint32_t target,
                              const Expr& lhs, const Expr& rhs, const TableReferences* tables, Resolver& resolver) {
  switch (op) {
    case Operator::Add: program.emit_insn(insn::Add{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::Subtract: program.emit_insn(insn::Subtract{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::Multiply: program.emit_insn(insn::Multiply{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::Divide: program.emit_insn(insn::Divide{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::Modulus: program.emit_insn(insn::Remainder{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::BitwiseAnd: program.emit_insn(insn::BitAnd{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::BitwiseOr: program.emit_insn(insn::BitOr{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::LeftShift: program.emit_insn(insn::ShiftLeft{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::RightShift: program.emit_insn(insn::ShiftRight{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::And: program.emit_insn(insn::And{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::Or: program.emit_insn(insn::Or{.lhs = l, .rhs = r, .dest = target}); return {};
    case Operator::Concat:
      if (expr_is_array(lhs, tables, &resolver) || expr_is_array(rhs, tables, &resolver))
        program.emit_insn(insn::ArrayConcat{.lhs = l, .rhs = r, .dest = target});
      else
        program.emit_insn(insn::Concat{.lhs = l, .rhs = r, .dest = target});
      return {};
    case Operator::ArrowRight:
    case Operator::ArrowRightShift:
    case Operator::ArrayContains:
    case Operator::ArrayOverlap: return emit_operator_function(program, op, l, r, target, resolver);
    case Operator::Equals:
    case Operator::NotEquals:
    case Operator::Less:
    case Operator::LessEquals:
    case Operator::Greater:
    case Operator::GreaterEquals: {
      // 1, then 0 or NULL unless the comparison holds.
      CmpInsFlags flags = comparison_flags(lhs, rhs, tables, resolver);
      if (both_arrays(lhs, rhs, tables, resolver)) flags = flags.array_cmp();
      BranchOffset done = program.allocate_label();
      program.emit_insn(insn::Integer{.value = 1, .dest = target});
      program.emit_insn(comparison_insn(op, l, r, done, flags, coll_of(program.current_collation)));
      program.emit_insn(insn::ZeroOrNull{.rg1 = l, .rg2 = r, .dest = target});
      program.preassign_label_to_next_insn(done);
      return {};
    }
    case Operator::Is:
    case Operator::IsNot: {
      CmpInsFlags flags = comparison_flags(lhs, rhs, tables, resolver).null_eq();
      BranchOffset done = program.allocate_label();
      program.emit_insn(insn::Integer{.value = 1, .dest = target});
      program.emit_insn(comparison_insn(op, l, r, done, flags, coll_of(program.current_collation)));
      program.emit_insn(insn::Integer{.value = 0, .dest = target});
      program.preassign_label_to_next_insn(done);
      return {};
    }
    case Operator::BitwiseNot: VANTU_PANIC("not yet implemented: BitwiseNot");
  }
  return {};
}

Result<void> emit_binary_condition_insn(ProgramBuilder& program, Operator op, uint32_t l, uint32_t r, uint32_t target,
                                        const Expr& lhs, const Expr& rhs, const TableReferences* tables,
                                        const ConditionMetadata& cond, Resolver& resolver) {
  const BranchOffset chosen = cond.jump_if_condition_is_true ? cond.jump_target_when_true : cond.jump_target_when_false;
  if (is_comparison_operator(op)) {
    Operator emitted = cond.jump_if_condition_is_true ? op : negate(op);
    CmpInsFlags flags = comparison_flags(lhs, rhs, tables, resolver);
    if (both_arrays(lhs, rhs, tables, resolver)) flags = flags.array_cmp();
    if (cond.jump_target_when_null == chosen) flags = flags.jump_if_null();
    if (op == Operator::Is || op == Operator::IsNot) flags = flags.null_eq();
    program.emit_insn(comparison_insn(emitted, l, r, chosen, flags, coll_of(program.current_collation)));
    return {};
  }
  TRY(emit_binary_insn(program, op, l, r, target, lhs, rhs, tables, resolver));
  if (cond.jump_if_condition_is_true)
    program.emit_insn(insn::If{.reg = target, .target_pc = chosen, .jump_if_null = false});
  else
    program.emit_insn(insn::IfNot{.reg = target, .target_pc = chosen, .jump_if_null = true});
  return {};
}

namespace {

bool is_ordering_comparison(Operator op) {
  return op == Operator::Less || op == Operator::LessEquals || op == Operator::Greater ||
         op == Operator::GreaterEquals;
}

}  // namespace

Result<bool> is_column_pair(const Expr& first, const Expr& second, const TableReferences* tables, Resolver& resolver) {
  const auto* a = first.get_if<Expr::Binary>();
  const auto* b = second.get_if<Expr::Binary>();
  if (!a || !b || !is_ordering_comparison(a->op) || !is_ordering_comparison(b->op) || !a->lhs->is<Expr::Column>() ||
      !(*a->lhs == *b->lhs))
    return false;
  for (const Expr::Binary* c : {a, b}) {
    if (TRY(expr_vector_size(*c->rhs)) != 1 || exprs_are_equivalent(*c->lhs, *c->rhs)) return false;
    if (find_custom_type_operator(*c->lhs, *c->rhs, c->op, tables, resolver)) return false;
  }
  return true;
}

Result<void> translate_column_compare(ProgramBuilder& program, const TableReferences* tables, uint32_t column_reg,
                                      const CollationCtx& column_collation, const Expr::Binary& cmp,
                                      const ConditionMetadata& meta, Resolver& resolver) {
  const uint32_t bound = program.alloc_register();
  program.current_collation.reset();
  TRY(translate_expr(program, tables, *cmp.rhs, bound, resolver));
  program.current_collation = merge_collations(column_collation, program.current_collation);
  TRY(emit_binary_condition_insn(program, cmp.op, column_reg, bound, program.alloc_register(), *cmp.lhs, *cmp.rhs,
                                 tables, meta, resolver));
  program.current_collation.reset();
  return {};
}

Result<void> emit_binary_expr_row_valued(ProgramBuilder& program, Operator op, uint32_t L, uint32_t R, uint32_t count,
                                         uint32_t target, const Expr& lhs, const Expr& rhs,
                                         const TableReferences* tables, Resolver& resolver) {
  auto cmp = [&](Operator o, uint32_t i, BranchOffset to, bool null_eq) -> Result<void> {
    auto [aff, coll] = TRY(row_component_affinity_collation(lhs, rhs, i, tables, &resolver));
    CmpInsFlags flags = CmpInsFlags().with_affinity(aff);
    if (null_eq) flags = flags.null_eq();
    program.emit_insn(comparison_insn(o, L + i, R + i, to, flags, coll));
    return {};
  };
  switch (op) {
    case Operator::Equals:
    case Operator::NotEquals: {
      uint32_t saw_null_reg = program.alloc_register();
      program.emit_insn(insn::Integer{.value = 0, .dest = saw_null_reg});
      BranchOffset done = program.allocate_label();
      for (uint32_t i = 0; i < count; ++i) {
        BranchOffset next = program.allocate_label();
        TRY(cmp(Operator::Equals, i, next, false));
        BranchOffset saw_null = program.allocate_label();
        program.emit_insn(insn::IsNull{.reg = L + i, .target_pc = saw_null});
        program.emit_insn(insn::IsNull{.reg = R + i, .target_pc = saw_null});
        program.emit_insn(insn::Integer{.value = 0, .dest = target});
        program.emit_insn(insn::Goto{.target_pc = done});
        program.preassign_label_to_next_insn(saw_null);
        program.emit_insn(insn::Integer{.value = 1, .dest = saw_null_reg});
        program.preassign_label_to_next_insn(next);
      }
      program.emit_insn(insn::Integer{.value = 1, .dest = target});
      BranchOffset end = program.allocate_label();
      program.emit_insn(insn::IfNot{.reg = saw_null_reg, .target_pc = end, .jump_if_null = true});
      program.emit_insn(insn::Null{.dest = target, .dest_end = std::nullopt});
      program.preassign_label_to_next_insn(end);
      program.preassign_label_to_next_insn(done);
      if (op == Operator::NotEquals) program.emit_insn(insn::Not{.reg = target, .dest = target});
      return {};
    }
    case Operator::Is:
    case Operator::IsNot: {
      BranchOffset done = program.allocate_label();
      for (uint32_t i = 0; i < count; ++i) {
        BranchOffset next = program.allocate_label();
        TRY(cmp(Operator::Equals, i, next, true));
        program.emit_insn(insn::Integer{.value = 0, .dest = target});
        program.emit_insn(insn::Goto{.target_pc = done});
        program.preassign_label_to_next_insn(next);
      }
      program.emit_insn(insn::Integer{.value = 1, .dest = target});
      program.preassign_label_to_next_insn(done);
      if (op == Operator::IsNot) program.emit_insn(insn::Not{.reg = target, .dest = target});
      return {};
    }
    case Operator::Less:
    case Operator::LessEquals:
    case Operator::Greater:
    case Operator::GreaterEquals: {
      const bool greater = op == Operator::Greater || op == Operator::GreaterEquals;
      BranchOffset done = program.allocate_label(), null_result = program.allocate_label();
      for (uint32_t i = 0; i < count; ++i) {
        BranchOffset next = program.allocate_label();
        program.emit_insn(insn::IsNull{.reg = L + i, .target_pc = null_result});
        program.emit_insn(insn::IsNull{.reg = R + i, .target_pc = null_result});
        TRY(cmp(Operator::Equals, i, next, false));
        BranchOffset decided = program.allocate_label();
        TRY(cmp(greater ? Operator::Greater : Operator::Less, i, decided, false));
        program.emit_insn(insn::Integer{.value = 0, .dest = target});
        program.emit_insn(insn::Goto{.target_pc = done});
        program.preassign_label_to_next_insn(decided);
        program.emit_insn(insn::Integer{.value = 1, .dest = target});
        program.emit_insn(insn::Goto{.target_pc = done});
        program.preassign_label_to_next_insn(next);
      }
      const bool or_equal = op == Operator::LessEquals || op == Operator::GreaterEquals;
      program.emit_insn(insn::Integer{.value = or_equal ? 1 : 0, .dest = target});
      program.emit_insn(insn::Goto{.target_pc = done});
      program.preassign_label_to_next_insn(null_result);
      program.emit_insn(insn::Null{.dest = target, .dest_end = std::nullopt});
      program.preassign_label_to_next_insn(done);
      return {};
    }
    default: return make_error(binary_parse_error("row value misused"));
  }
}

namespace {

const Expr& row_component(const Expr& side, size_t i) {
  const Expr& e = skip_single_parens(side);
  if (const auto* p = e.get_if<Expr::Parenthesized>())
    if (p->exprs.size() >= 2 && i < p->exprs.size()) return p->exprs[i];
  return side;
}

}  // namespace

Result<std::pair<Affinity, std::optional<CollationSeq>>> row_component_affinity_collation(
    const Expr& lhs, const Expr& rhs, size_t i, const TableReferences* tables, const Resolver* resolver) {
  const Expr& l = row_component(lhs, i);
  const Expr& r = row_component(rhs, i);
  Affinity aff = comparison_affinity(get_expr_affinity_info(l, tables, resolver), get_expr_affinity_info(r, tables, resolver));
  // The comparison rule of scalars: explicit left, explicit right, left column, right column.
  const SymbolTable* syms = resolver ? resolver->symbol_table() : nullptr;
  CollationCtx lc, rc;
  if (tables) {
    lc = TRY(get_expr_collation_ctx_with_symbols(l, tables, syms));
    rc = TRY(get_expr_collation_ctx_with_symbols(r, tables, syms));
  } else {
    if (auto c = explicit_collation(l, resolver)) lc = std::pair{*c, true};
    if (auto c = explicit_collation(r, resolver)) rc = std::pair{*c, true};
  }
  if (resolver) {
    // Registers holding column values carry the column's collation.
    auto reg_coll = [&](const Expr& e, CollationCtx& c) {
      const auto* reg = skip_single_parens(e).get_if<Expr::Register>();
      if (!c && reg) {
        auto it = resolver->register_collations.find(static_cast<uint32_t>(reg->reg));
        if (it != resolver->register_collations.end()) c = std::pair{it->second, false};
      }
    };
    reg_coll(l, lc);
    reg_coll(r, rc);
  }
  CollationCtx m = merge_collations(lc, rc);
  return std::pair{aff, m ? std::optional<CollationSeq>(m->first) : std::nullopt};
}

bool expr_is_array(const Expr& e, const TableReferences* tables, const Resolver* resolver) {
  // A literal (the commonest result column of a short statement) is never an array: answered
  // before the kinds that can be.
  if (e.is<Expr::Literal>()) return false;
  if (const auto* b = e.get_if<Expr::Binary>())
    return b->op == Operator::Concat && (expr_is_array(*b->lhs, tables, resolver) || expr_is_array(*b->rhs, tables, resolver));
  if (const auto* c = e.get_if<Expr::Case>()) {
    for (const auto& [w, t] : c->when_then_pairs)
      if (expr_is_array(t, tables, resolver)) return true;
    return c->else_expr && expr_is_array(**c->else_expr, tables, resolver);
  }
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    static constexpr std::string_view kArrayFns[] = {"array",     "array_agg",    "array_set_element",
                                                     "array_append", "array_prepend", "array_cat",
                                                     "array_remove", "array_slice",  "string_to_array"};
    for (auto n : kArrayFns)
      if (ast::eq_ignore_ascii_case(f->name.value, n)) return true;
    auto is = [&](std::string_view n) { return ast::eq_ignore_ascii_case(f->name.value, n); };
    if (is("min") || is("max") || is("ifnull") || is("coalesce")) {
      for (const auto& a : f->args)
        if (expr_is_array(a, tables, resolver)) return true;
      return false;
    }
    if (is("iif") && f->args.size() >= 2)
      return expr_is_array(f->args[1], tables, resolver) || (f->args.size() >= 3 && expr_is_array(f->args[2], tables, resolver));
    if (is("nullif") && !f->args.empty()) return expr_is_array(f->args[0], tables, resolver);
    if (is("array_element") && !f->args.empty() && tables) return expr_array_dimensions(f->args[0], tables) > 1;
    return false;
  }
  if (const auto* c = e.get_if<Expr::Column>()) {
    FoundColumn fc = find_referenced_column(tables, c->table.id, c->column);
    return fc.column && fc.column->array_dimensions() != 0;
  }
  if (const auto* s = e.get_if<Expr::SubqueryResult>())
    return resolver && s->query_type.is<ast::SubqueryType::RowValue>() && resolver->subquery_array_results.contains(s->subquery_id.id);
  if (e.is<Expr::Array>() || e.is<Expr::Subscript>())
    VANTU_PANIC("internal error: entered unreachable code: Array and Subscript are desugared into function calls by the parser");
  return false;
}

uint32_t expr_array_dimensions(const Expr& e, const TableReferences* tables) {
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    if (ast::eq_ignore_ascii_case(f->name.value, "array")) return 1;
    if (ast::eq_ignore_ascii_case(f->name.value, "array_element") && !f->args.empty()) {
      uint32_t d = expr_array_dimensions(f->args[0], tables);
      return d > 0 ? d - 1 : 0;
    }
    return 0;
  }
  if (const auto* c = e.get_if<Expr::Column>()) {
    FoundColumn fc = find_referenced_column(tables, c->table.id, c->column);
    return fc.column ? fc.column->array_dimensions() : 0;
  }
  if (e.is<Expr::Array>() || e.is<Expr::Subscript>())
    VANTU_PANIC("internal error: entered unreachable code: Array and Subscript are desugared into function calls by the parser");
  return 0;
}

Result<uint32_t> translate_binary_value(ProgramBuilder& program, const TableReferences* tables, const Expr::Binary& b,
                                        uint32_t target, Resolver& resolver) {
  if (b.op == Operator::Is || b.op == Operator::IsNot) {
    const auto* lit = skip_single_parens(*b.rhs).get_if<Expr::Literal>();
    if (lit && (lit->kind == ast::Literal::Kind::True || lit->kind == ast::Literal::Kind::False)) {
      const bool is_true = lit->kind == ast::Literal::Kind::True;
      const bool is_not = b.op == Operator::IsNot;
      // IsTrue reads NULL as null_value and then inverts: NULL IS [NOT] TRUE/FALSE is 0 for IS, 1 for
      // IS NOT.
      uint32_t r = program.alloc_register();
      TRY(translate_expr(program, tables, *b.lhs, r, resolver));
      program.emit_insn(insn::IsTrue{.reg = r, .dest = target, .null_value = is_true ? 0 : 1, .invert = is_true == is_not});
      return target;
    }
  }
  if (auto custom = find_custom_type_operator(*b.lhs, *b.rhs, b.op, tables, resolver)) {
    uint32_t r = TRY(emit_custom_type_operator(program, tables, *b.lhs, *b.rhs, *custom, resolver));
    if (r != target) program.emit_insn(insn::Copy{.src_reg = r, .dst_reg = target, .extra_amount = 0});
    return target;
  }
  return binary_expr_shared(program, tables, *b.lhs, *b.rhs, b.op, target, resolver, std::nullopt);
}

}  // namespace vantu::core
