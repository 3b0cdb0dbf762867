// Conditions compiled into jumps, IN lists, BETWEEN.
#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/in_list_set.hpp"

namespace vantu::core {

namespace ast = parser::ast;
using ast::Operator;

namespace {

NerthError condition_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

Result<void> value_and_jump(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                            const ConditionMetadata& meta, Resolver& resolver) {
  uint32_t r = program.alloc_register();
  TRY(translate_expr(program, tables, e, r, resolver));
  emit_cond_jump(program, meta, r);
  return {};
}

bool is_null_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l && l->kind == ast::Literal::Kind::Null;
}

bool is_bool_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l && (l->kind == ast::Literal::Kind::True || l->kind == ast::Literal::Kind::False);
}

bool is_value_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l && (l->kind == ast::Literal::Kind::Numeric || l->kind == ast::Literal::Kind::String ||
               l->kind == ast::Literal::Kind::Blob);
}

// operand IS NULL (null_test true) or IS NOT NULL, as one jump.
Result<void> null_test_jump(ProgramBuilder& program, const TableReferences* tables, const Expr& operand, bool is_null,
                            const ConditionMetadata& meta, Resolver& resolver) {
  uint32_t r = program.alloc_register();
  TRY(translate_expr(program, tables, operand, r, resolver));
  if (meta.jump_if_condition_is_true == is_null) {
    BranchOffset to = meta.jump_if_condition_is_true ? meta.jump_target_when_true : meta.jump_target_when_false;
    program.emit_insn(insn::IsNull{.reg = r, .target_pc = to});
  } else {
    BranchOffset to = meta.jump_if_condition_is_true ? meta.jump_target_when_true : meta.jump_target_when_false;
    program.emit_insn(insn::NotNull{.reg = r, .target_pc = to});
  }
  return {};
}

// A list this long or longer is tested by one InSet before its chain of comparisons (a list of
// one value is one comparison).
constexpr size_t kInSetMinElements = 2;

// The set of a list of literals that are all texts or all integers, where the chain compares the
// left operand with each element by its bytes or its value alone: texts under no affinity or
// BLOB's or TEXT's and under BINARY (no conversion applies to two texts then), integers under any
// affinity and collation (two integers compare by value; under TEXT's their decimal forms, which
// are equal exactly when the values are). None for a shorter list or another one.
std::shared_ptr<const InListSet> in_list_set(const std::vector<Expr>& list, Affinity aff,
                                             const std::optional<CollationSeq>& coll) {
  if (list.size() < kInSetMinElements) return nullptr;
  using K = ast::Literal::Kind;
  const auto* first = list[0].get_if<Expr::Literal>();
  if (!first) return nullptr;
  if (first->kind == K::String) {
    if (aff != Affinity::Blob && aff != Affinity::Text) return nullptr;
    if (coll && coll->kind() != CollationSeq::Kind::Binary) return nullptr;
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const Expr& e : list) {
      const auto* l = e.get_if<Expr::Literal>();
      if (!l || l->kind != K::String) return nullptr;
      texts.push_back(sanitize_string(l->text));
    }
    return InListSet::of_texts(std::move(texts));
  }
  if (first->kind == K::Numeric) {
    // Integers of up to 18 decimal digits, read as emit_literal reads them.
    std::vector<int64_t> integers;
    integers.reserve(list.size());
    for (const Expr& e : list) {
      const auto* l = e.get_if<Expr::Literal>();
      if (!l || l->kind != K::Numeric || l->text.empty() || l->text.size() > 18) return nullptr;
      int64_t n = 0;
      for (const char c : l->text) {
        if (c < '0' || c > '9') return nullptr;
        n = n * 10 + (c - '0');
      }
      integers.push_back(n);
    }
    return InListSet::of_integers(std::move(integers));
  }
  return nullptr;
}

}  // namespace

void emit_cond_jump(ProgramBuilder& program, const ConditionMetadata& meta, uint32_t reg) {
  if (meta.jump_if_condition_is_true)
    program.emit_insn(insn::If{.reg = reg, .target_pc = meta.jump_target_when_true, .jump_if_null = false});
  else
    program.emit_insn(insn::IfNot{.reg = reg, .target_pc = meta.jump_target_when_false, .jump_if_null = true});
}

namespace {

bool condition_is_single_value(const Expr& e) {
  auto n = expr_vector_size(e);
  return n && *n == 1;
}

// A plain comparison of two single values that compiles to one conditional jump.
bool is_jump_comparison(const Expr::Binary& b, const TableReferences* tables, Resolver& resolver) {
  if (!is_comparison_operator(b.op)) return false;
  if (b.op == Operator::Is || b.op == Operator::IsNot) {
    const Expr& r = skip_single_parens(*b.rhs);
    if (is_null_literal(r) || is_bool_literal(r)) return false;
  }
  if (!condition_is_single_value(*b.lhs) || !condition_is_single_value(*b.rhs)) return false;
  return !find_custom_type_operator(*b.lhs, *b.rhs, b.op, tables, resolver);
}

// Jumps to `to` when the condition is `when` (a NULL counting as false), else to `other`.
ConditionMetadata condition_jump_to(bool when, BranchOffset to, BranchOffset other) {
  return ConditionMetadata{.jump_if_condition_is_true = when,
                           .jump_target_when_true = when ? to : other,
                           .jump_target_when_false = when ? other : to,
                           .jump_target_when_null = when ? other : to};
}

Result<void> branch_test(ProgramBuilder& program, const TableReferences* tables, const Expr& e, bool jump_if_true,
                         BranchOffset target, Resolver& resolver) {
  const Expr& inner = skip_single_parens(e);
  const auto* b = inner.get_if<Expr::Binary>();
  // An expression the statement already holds in a register (a GROUP BY key, say) is read from
  // there: its operands may no longer be reachable.
  const bool cached = resolver.resolve_cached_expr_reg(e) || resolver.resolve_cached_expr_reg(inner);
  // Never true, with neither operand run.
  if (b && !cached && and_with_literal_zero(*b->lhs, b->op, *b->rhs)) {
    if (!jump_if_true) program.emit_insn(insn::Goto{.target_pc = target});
    return {};
  }
  if (b && !cached && (b->op == Operator::And || b->op == Operator::Or) && condition_is_single_value(*b->lhs) &&
      condition_is_single_value(*b->rhs) && !find_custom_type_operator(*b->lhs, *b->rhs, b->op, tables, resolver)) {
    // Jumping on false through an AND, or on true through an OR, both operands jump to the target;
    // otherwise the left operand decides for the whole expression by skipping the right one.
    if (TRY(is_column_pair(*b->lhs, *b->rhs, tables, resolver))) {
      // Two comparisons of one column (a BETWEEN, a NOT BETWEEN): the column is read once.
      const uint32_t column = program.alloc_register();
      TRY(translate_expr(program, tables, *b->lhs->get_if<Expr::Binary>()->lhs, column, resolver));
      const CollationCtx column_collation = program.current_collation;
      // One comparison: jumps to `to` when it is `when` (false counting NULL), else falls through.
      auto compare = [&](const Expr& cmp, bool when, BranchOffset to) -> Result<void> {
        const BranchOffset other = program.allocate_label();
        TRY(translate_column_compare(program, tables, column, column_collation, *cmp.get_if<Expr::Binary>(),
                                     condition_jump_to(when, to, other), resolver));
        program.preassign_label_to_next_insn(other);
        return {};
      };
      if ((b->op == Operator::And) != jump_if_true) {
        TRY(compare(*b->lhs, jump_if_true, target));
        return compare(*b->rhs, jump_if_true, target);
      }
      BranchOffset decided = program.allocate_label();
      TRY(compare(*b->lhs, !jump_if_true, decided));
      TRY(compare(*b->rhs, jump_if_true, target));
      program.preassign_label_to_next_insn(decided);
      return {};
    }
    if ((b->op == Operator::And) != jump_if_true) {
      TRY(branch_test(program, tables, *b->lhs, jump_if_true, target, resolver));
      return branch_test(program, tables, *b->rhs, jump_if_true, target, resolver);
    }
    BranchOffset decided = program.allocate_label();
    TRY(branch_test(program, tables, *b->lhs, !jump_if_true, decided, resolver));
    TRY(branch_test(program, tables, *b->rhs, jump_if_true, target, resolver));
    program.preassign_label_to_next_insn(decided);
    return {};
  }
  if (b && !cached && is_jump_comparison(*b, tables, resolver)) {
    BranchOffset other = program.allocate_label();
    TRY(binary_expr_shared(program, tables, *b->lhs, *b->rhs, b->op, program.alloc_register(), resolver,
                           condition_jump_to(jump_if_true, target, other)));
    program.preassign_label_to_next_insn(other);
    return {};
  }
  // An IN list or a NULL test jumps where its value would be made (0, 1 or NULL) and then tested.
  // A constant one keeps its value, computed once; an empty list keeps its value too (the jumps
  // of a list are made by its elements).
  const auto* in = inner.get_if<Expr::InList>();
  if (!cached && ((in && !in->rhs.empty()) || inner.is<Expr::IsNull>() || inner.is<Expr::NotNull>()) &&
      !expr_is_constant(inner)) {
    BranchOffset other = program.allocate_label();
    if (in && in->not_) {
      // NOT IN: the list's jumps with true and false swapped (NULL stays NULL), without the Gotos
      // that a NOT IN as a WHERE term adds to turn them round.
      TRY(translate_in_list(program, tables, *in->lhs, in->rhs,
                            ConditionMetadata{.jump_if_condition_is_true = !jump_if_true,
                                              .jump_target_when_true = jump_if_true ? other : target,
                                              .jump_target_when_false = jump_if_true ? target : other,
                                              .jump_target_when_null = jump_if_true ? other : target},
                            resolver));
    } else {
      TRY(translate_condition_expr(program, tables, inner, condition_jump_to(jump_if_true, target, other), resolver));
    }
    program.preassign_label_to_next_insn(other);
    return {};
  }
  uint32_t r = program.alloc_register();
  TRY(translate_expr(program, tables, e, r, resolver));
  if (jump_if_true)
    program.emit_insn(insn::If{.reg = r, .target_pc = target, .jump_if_null = false});
  else
    program.emit_insn(insn::IfNot{.reg = r, .target_pc = target, .jump_if_null = true});
  return {};
}

}  // namespace

Result<void> translate_branch_test(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                   bool jump_if_true, BranchOffset target, Resolver& resolver) {
  auto r = branch_test(program, tables, e, jump_if_true, target, resolver);
  program.current_collation.reset();
  return r;
}

Result<void> translate_condition_expr(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                      ConditionMetadata meta, Resolver& resolver) {
  return std::visit(
      [&](const auto& n) -> Result<void> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Between>) {
          uint32_t r = program.alloc_register();
          TRY(translate_between_expr(program, tables, e, r, resolver));
          emit_cond_jump(program, meta, r);
          return {};
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          if ((n.op == Operator::And || n.op == Operator::Or) &&
              TRY(is_column_pair(*n.lhs, *n.rhs, tables, resolver))) {
            // Two comparisons of one column (a BETWEEN inside an OR, a NOT BETWEEN): the column is
            // read once, both compare from its register; the second runs only after the first.
            const uint32_t column = program.alloc_register();
            TRY(translate_expr(program, tables, *n.lhs->template get_if<Expr::Binary>()->lhs, column, resolver));
            const CollationCtx column_collation = program.current_collation;
            BranchOffset l = program.allocate_label();
            const ConditionMetadata first =
                n.op == Operator::And ? ConditionMetadata{.jump_if_condition_is_true = false,
                                                          .jump_target_when_true = l,
                                                          .jump_target_when_false = meta.jump_target_when_false,
                                                          .jump_target_when_null = meta.jump_target_when_null}
                                      : ConditionMetadata{.jump_if_condition_is_true = true,
                                                          .jump_target_when_true = meta.jump_target_when_true,
                                                          .jump_target_when_false = l,
                                                          .jump_target_when_null = l};
            TRY(translate_column_compare(program, tables, column, column_collation,
                                         *n.lhs->template get_if<Expr::Binary>(), first, resolver));
            program.preassign_label_to_next_insn(l);
            return translate_column_compare(program, tables, column, column_collation,
                                            *n.rhs->template get_if<Expr::Binary>(), meta, resolver);
          }
          if (n.op == Operator::And) {
            BranchOffset l = program.allocate_label();
            TRY(translate_condition_expr(program, tables, *n.lhs,
                                         ConditionMetadata{.jump_if_condition_is_true = false,
                                                           .jump_target_when_true = l,
                                                           .jump_target_when_false = meta.jump_target_when_false,
                                                           .jump_target_when_null = meta.jump_target_when_null},
                                         resolver));
            program.preassign_label_to_next_insn(l);
            return translate_condition_expr(program, tables, *n.rhs, meta, resolver);
          }
          if (n.op == Operator::Or) {
            BranchOffset l = program.allocate_label();
            TRY(translate_condition_expr(program, tables, *n.lhs,
                                         ConditionMetadata{.jump_if_condition_is_true = true,
                                                           .jump_target_when_true = meta.jump_target_when_true,
                                                           .jump_target_when_false = l,
                                                           .jump_target_when_null = l},
                                         resolver));
            program.preassign_label_to_next_insn(l);
            return translate_condition_expr(program, tables, *n.rhs, meta, resolver);
          }
          if ((n.op == Operator::Is || n.op == Operator::IsNot) && is_null_literal(skip_single_parens(*n.rhs)))
            return null_test_jump(program, tables, *n.lhs, n.op == Operator::Is, meta, resolver);
          if ((n.op == Operator::Is || n.op == Operator::IsNot) && is_bool_literal(skip_single_parens(*n.rhs)))
            return value_and_jump(program, tables, e, meta, resolver);
          if (auto custom = find_custom_type_operator(*n.lhs, *n.rhs, n.op, tables, resolver)) {
            uint32_t r = TRY(emit_custom_type_operator(program, tables, *n.lhs, *n.rhs, *custom, resolver));
            emit_cond_jump(program, meta, r);
            return {};
          }
          uint32_t target = program.alloc_register();
          TRY(binary_expr_shared(program, tables, *n.lhs, *n.rhs, n.op, target, resolver, meta));
          return {};
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          if (!n.not_) return translate_in_list(program, tables, *n.lhs, n.rhs, meta, resolver);
          BranchOffset l1 = program.allocate_label(), l2 = program.allocate_label();
          TRY(translate_in_list(program, tables, *n.lhs, n.rhs,
                                ConditionMetadata{.jump_if_condition_is_true = meta.jump_if_condition_is_true,
                                                  .jump_target_when_true = l1,
                                                  .jump_target_when_false = l2,
                                                  .jump_target_when_null = meta.jump_target_when_null},
                                resolver));
          program.preassign_label_to_next_insn(l1);
          program.emit_insn(insn::Goto{.target_pc = meta.jump_target_when_false});
          program.preassign_label_to_next_insn(l2);
          program.emit_insn(insn::Goto{.target_pc = meta.jump_target_when_true});
          return {};
        } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
          return null_test_jump(program, tables, *n.expr, true, meta, resolver);
        } else if constexpr (std::is_same_v<N, Expr::NotNull>) {
          return null_test_jump(program, tables, *n.expr, false, meta, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          uint32_t r = program.alloc_register();
          TRY(translate_like_base(program, tables, n, r, resolver));
          if (!n.not_) {
            emit_cond_jump(program, meta, r);
          } else if (meta.jump_if_condition_is_true) {
            program.emit_insn(insn::IfNot{.reg = r, .target_pc = meta.jump_target_when_true, .jump_if_null = false});
          } else {
            program.emit_insn(insn::If{.reg = r, .target_pc = meta.jump_target_when_false, .jump_if_null = true});
          }
          return {};
        } else if constexpr (std::is_same_v<N, Expr::Parenthesized>) {
          if (n.exprs.size() != 1)
            return make_error(condition_parse_error("parenthesized conditional should have exactly one expression"));
          return translate_condition_expr(program, tables, n.exprs[0], meta, resolver);
        } else if constexpr (std::is_same_v<N, Expr::SubqueryResult>) {
          if (const auto* ex = n.query_type.template get_if<ast::SubqueryType::Exists>()) {
            emit_deferred_subquery_call(program, n);
            emit_cond_jump(program, meta, static_cast<uint32_t>(ex->result_reg));
            return {};
          }
          if (const auto* rv = n.query_type.template get_if<ast::SubqueryType::RowValue>())
            if (rv->num_regs != 1)
              return make_error(condition_parse_error(fmt::format("sub-select returns {} columns - expected 1", rv->num_regs)));
          return value_and_jump(program, tables, e, meta, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Unary>) {
          // NOT EXISTS: the subquery's result (0 or 1, never NULL) is tested the other way round,
          // where its value would be copied, negated and then tested.
          if (n.op == ast::UnaryOperator::Not)
            if (const auto* s = skip_single_parens(*n.expr).template get_if<Expr::SubqueryResult>())
              if (const auto* ex = s->query_type.template get_if<ast::SubqueryType::Exists>()) {
                emit_deferred_subquery_call(program, *s);
                const auto reg = static_cast<uint32_t>(ex->result_reg);
                if (meta.jump_if_condition_is_true)
                  program.emit_insn(insn::IfNot{.reg = reg, .target_pc = meta.jump_target_when_true, .jump_if_null = false});
                else
                  program.emit_insn(insn::If{.reg = reg, .target_pc = meta.jump_target_when_false, .jump_if_null = true});
                return {};
              }
          return value_and_jump(program, tables, e, meta, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Case> || std::is_same_v<N, Expr::Cast> ||
                             std::is_same_v<N, Expr::FunctionCall> || std::is_same_v<N, Expr::Column> ||
                             std::is_same_v<N, Expr::RowId> || std::is_same_v<N, Expr::Literal> ||
                             std::is_same_v<N, Expr::Variable>) {
          return value_and_jump(program, tables, e, meta, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Register>) {
          return make_error(condition_parse_error(
              "Register in WHERE clause is currently unused. Consider removing Resolver::expr_to_reg_cache and using "
              "Expr::Register instead"));
        } else if constexpr (std::is_same_v<N, Expr::Collate>) {
          return make_error(condition_parse_error("Collate in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::DoublyQualified> || std::is_same_v<N, Expr::Id> ||
                             std::is_same_v<N, Expr::Qualified>) {
          return make_error(condition_parse_error("DoublyQualified/Id/Qualified should have been rewritten to Column during binding"));
        } else if constexpr (std::is_same_v<N, Expr::Exists>) {
          return make_error(condition_parse_error("EXISTS in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          return make_error(condition_parse_error("struct/union field access cannot be used as a bare boolean condition in WHERE"));
        } else if constexpr (std::is_same_v<N, Expr::FunctionCallStar>) {
          return make_error(condition_parse_error("FunctionCallStar in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::InSelect>) {
          return make_error(condition_parse_error("IN (...subquery) in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::InTable>) {
          return make_error(condition_parse_error("Table expression in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::Name>) {
          return make_error(condition_parse_error("Name as a direct predicate in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::Raise>) {
          return make_error(condition_parse_error("RAISE in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
          return make_error(condition_parse_error("Subquery in WHERE clause is not supported"));
        } else if constexpr (std::is_same_v<N, Expr::Default>) {
          return make_error(condition_parse_error("DEFAULT is only valid in INSERT VALUES"));
        } else {
          VANTU_PANIC("internal error: entered unreachable code: Array and Subscript are desugared into function calls by the parser");
        }
      },
      e.node);
}

Result<void> translate_in_list(ProgramBuilder& program, const TableReferences* tables, const Expr& lhs,
                               const std::vector<Expr>& list, ConditionMetadata meta, Resolver& resolver) {
  const uint32_t n = static_cast<uint32_t>(TRY(expr_vector_size(lhs)));
  const uint32_t x = program.alloc_registers(n);
  TRY(translate_expr(program, tables, lhs, x, resolver));
  // The list is compared under the left operand's collation only.
  const CollationCtx lhs_coll = program.current_collation;
  const std::optional<CollationSeq> coll = lhs_coll ? std::optional<CollationSeq>(lhs_coll->first) : std::nullopt;
  BranchOffset ok = program.allocate_label();

  const Expr& lhs_inner = skip_single_parens(lhs);
  const Expr* aff_src = &lhs;
  if (const auto* p = lhs_inner.get_if<Expr::Parenthesized>(); p && !p->exprs.empty()) aff_src = &p->exprs[0];
  const Affinity aff = comparison_affinity(get_expr_affinity_info(*aff_src, tables, &resolver), ExprAffinityInfo::none());
  const CmpInsFlags flags = CmpInsFlags().with_affinity(aff);

  const bool track_null = !(meta.jump_target_when_null == meta.jump_target_when_false);
  if (n == 1) {
    // A text or an integer is answered by the set in one step; other values (NULL among them)
    // go on to the chain. Every element is a value, so a value not found makes the answer false.
    if (auto set = in_list_set(list, aff, coll))
      program.emit_insn(insn::InSet{
          .reg = x, .found_pc = ok, .not_found_pc = meta.jump_target_when_false, .set = std::move(set)});
    std::optional<uint32_t> null_reg;
    if (track_null) {
      // null_reg turns NULL as soon as the operand or an element is NULL.
      null_reg = program.alloc_register();
      program.emit_insn(insn::BitAnd{.lhs = x, .rhs = x, .dest = *null_reg});
    }
    for (size_t i = 0; i < list.size(); ++i) {
      uint32_t v = program.alloc_register();
      TRY(translate_expr(program, tables, list[i], v, resolver));
      if (null_reg && !is_value_literal(list[i]))
        program.emit_insn(insn::BitAnd{.lhs = *null_reg, .rhs = v, .dest = *null_reg});
      const bool final = i + 1 == list.size() && !track_null;
      if (!final)
        program.emit_insn(insn::Eq{.lhs = x, .rhs = v, .target_pc = ok, .flags = flags, .collation = coll});
      else
        program.emit_insn(insn::Ne{
            .lhs = x, .rhs = v, .target_pc = meta.jump_target_when_false, .flags = flags.jump_if_null(), .collation = coll});
    }
    if (null_reg) {
      program.emit_insn(insn::IsNull{.reg = *null_reg, .target_pc = meta.jump_target_when_null});
      program.emit_insn(insn::Goto{.target_pc = meta.jump_target_when_false});
    }
  } else {
    // Row values: an element matches when every component is equal; it makes the answer NULL
    // when no component differs but some pair involves NULL.
    std::optional<uint32_t> saw_null;
    if (track_null) {
      saw_null = program.alloc_register();
      program.emit_insn(insn::Integer{.value = 0, .dest = *saw_null});
    }
    for (size_t i = 0; i < list.size(); ++i) {
      uint32_t v = program.alloc_registers(n);
      TRY(translate_expr(program, tables, list[i], v, resolver));
      BranchOffset next = program.allocate_label();
      for (uint32_t j = 0; j < n; ++j) {
        // SQLite compares a row value with a list of rows as with the rows of a VALUES query: each
        // component with the affinity and collation it has against the last row.
        auto [caff, ccoll] = TRY(row_component_affinity_collation(lhs, list.back(), j, tables, &resolver));
        program.emit_insn(insn::Ne{.lhs = x + j,
                                   .rhs = v + j,
                                   .target_pc = next,
                                   .flags = CmpInsFlags().with_affinity(caff),
                                   .collation = ccoll});
      }
      // No component differs: a match unless some pair involves NULL.
      BranchOffset has_null = saw_null ? program.allocate_label() : next;
      for (uint32_t j = 0; j < n; ++j) {
        program.emit_insn(insn::IsNull{.reg = x + j, .target_pc = has_null});
        program.emit_insn(insn::IsNull{.reg = v + j, .target_pc = has_null});
      }
      program.emit_insn(insn::Goto{.target_pc = ok});
      if (saw_null) {
        program.preassign_label_to_next_insn(has_null);
        program.emit_insn(insn::Integer{.value = 1, .dest = *saw_null});
      }
      program.preassign_label_to_next_insn(next);
    }
    if (saw_null)
      program.emit_insn(insn::If{.reg = *saw_null, .target_pc = meta.jump_target_when_null, .jump_if_null = false});
    program.emit_insn(insn::Goto{.target_pc = meta.jump_target_when_false});
  }
  program.preassign_label_to_next_insn(ok);
  if (meta.jump_if_condition_is_true) program.emit_insn(insn::Goto{.target_pc = meta.jump_target_when_true});
  program.current_collation.reset();
  return {};
}

Result<uint32_t> translate_between_expr(ProgramBuilder& program, const TableReferences* tables, const Expr& between,
                                        uint32_t target, Resolver& resolver) {
  const auto* b = between.get_if<Expr::Between>();
  VANTU_ASSERT(b, "translate_between_expr expects Expr::Between");
  const Operator lo = b->not_ ? Operator::Less : Operator::GreaterEquals;
  const Operator hi = b->not_ ? Operator::Greater : Operator::LessEquals;
  uint32_t r1 = 0, r2 = 0;
  if (expr_is_constant(*b->lhs) && TRY(expr_vector_size(*b->lhs)) == 1) {
    // A constant operand: computed once, and compared from its register by instructions emitted
    // here, so that the whole BETWEEN stays one constant expression and is hoisted as one piece
    // together with whatever constant expression holds it.
    const uint32_t r = program.alloc_register();
    TRY(translate_expr(program, tables, *b->lhs, r, resolver));
    const CollationCtx operand_collation = program.current_collation;
    auto compare = [&](const Expr& bound, Operator op) -> Result<uint32_t> {
      const uint32_t br = program.alloc_register();
      program.current_collation.reset();
      TRY(translate_expr(program, tables, bound, br, resolver));
      program.current_collation = merge_collations(operand_collation, program.current_collation);
      const uint32_t dest = program.alloc_register();
      TRY(emit_binary_insn(program, op, r, br, dest, *b->lhs, bound, tables, resolver));
      program.current_collation.reset();
      return dest;
    };
    r1 = TRY(compare(*b->start, lo));
    r2 = TRY(compare(*b->end, hi));
  } else {
    uint32_t r = program.alloc_register();
    TRY(translate_expr(program, tables, *b->lhs, r, resolver));
    // The operand is read from its register by both comparisons (evaluated once, even when it is
    // not deterministic), with the affinity and collation it carries.
    Resolver fork = resolver.fork_with_expr_cache();
    if (program.current_collation) fork.register_collations[r] = program.current_collation->first;
    if (ExprAffinityInfo a = get_expr_affinity_info(*b->lhs, tables, &resolver); a.has_affinity)
      fork.register_affinities[r] = a.affinity;
    Expr operand{Expr::Register{r}};
    r1 = program.alloc_register();
    TRY(binary_expr_shared(program, tables, operand, *b->start, lo, r1, fork, std::nullopt));
    r2 = program.alloc_register();
    TRY(binary_expr_shared(program, tables, operand, *b->end, hi, r2, fork, std::nullopt));
  }
  if (b->not_)
    program.emit_insn(insn::Or{.lhs = r1, .rhs = r2, .dest = target});
  else
    program.emit_insn(insn::And{.lhs = r1, .rhs = r2, .dest = target});
  return target;
}

}  // namespace vantu::core
