// translate_expr: the common steps of every expression (constant spans, the expression register
// cache, the collation the result carries) and the dispatch over the expression kinds; literals,
// parameters, registers, identifiers, parenthesized lists, unary operators, CASE, CAST, COLLATE,
// NULL tests, IN lists and BETWEEN as values.
#include "engine/translate/expr/translator.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/schema/expr_walk.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/column_default.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/numeric_text.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

NerthError translator_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

// Kinds after which current_collation is what the translation of the kind itself left there;
// every other kind carries only an explicit COLLATE found inside it.
bool keeps_own_collation(const Expr& e) {
  if (e.is<Expr::Column>() || e.is<Expr::Register>() || e.is<Expr::Collate>() || e.is<Expr::Cast>() ||
      e.is<Expr::RowId>())
    return true;
  if (const auto* u = e.get_if<Expr::Unary>()) return u->op == ast::UnaryOperator::Positive;
  if (const auto* p = e.get_if<Expr::Parenthesized>()) return p->exprs.size() == 1;
  return false;
}

void emit_value(ProgramBuilder& program, const Value& v, uint32_t dest) {
  switch (v.value_type()) {
    case ValueType::Integer: program.emit_insn(insn::Integer{.value = v.as_ref().as_integer(), .dest = dest}); break;
    case ValueType::Float: program.emit_insn(insn::Real{.value = v.as_ref().as_float_raw(), .dest = dest}); break;
    default: program.emit_insn(insn::Null{.dest = dest, .dest_end = std::nullopt}); break;
  }
}

// The complement of an integer, or of a real truncated toward zero and held to the integer range.
int64_t bitwise_not_of(const Value& v) {
  if (v.value_type() == ValueType::Integer) return ~v.as_ref().as_integer();
  double d = v.as_ref().as_float_raw();
  int64_t i;
  if (std::isnan(d)) i = 0;
  else if (d >= 9223372036854775808.0) i = std::numeric_limits<int64_t>::max();
  else if (d <= -9223372036854775808.0) i = std::numeric_limits<int64_t>::min();
  else i = static_cast<int64_t>(d);
  return ~i;
}

Result<uint32_t> translate_unary(ProgramBuilder& program, const TableReferences* tables, const Expr::Unary& u,
                                 uint32_t target, Resolver& resolver) {
  const Expr& operand = *u.expr;
  const auto* lit = operand.get_if<Expr::Literal>();
  switch (u.op) {
    case ast::UnaryOperator::Positive:
      return translate_expr(program, tables, operand, target, resolver);
    case ast::UnaryOperator::Not: {
      uint32_t r = program.alloc_register();
      TRY(translate_expr(program, tables, operand, r, resolver));
      program.emit_insn(insn::Not{.reg = r, .dest = target});
      return target;
    }
    case ast::UnaryOperator::Negative: {
      if (lit && lit->kind == ast::Literal::Kind::Numeric) {
        Value v = TRY(parse_numeric_literal("-" + lit->text));
        emit_value(program, v, target);
        return target;
      }
      uint32_t r = program.alloc_register();
      TRY(translate_expr(program, tables, operand, r, resolver));
      uint32_t zero = program.alloc_register();
      program.emit_insn(insn::Integer{.value = 0, .dest = zero});
      program.mark_last_insn_constant();
      program.emit_insn(insn::Subtract{.lhs = zero, .rhs = r, .dest = target});
      return target;
    }
    case ast::UnaryOperator::BitwiseNot: {
      if (lit && lit->kind == ast::Literal::Kind::Numeric) {
        Value v = TRY(parse_numeric_literal(lit->text));
        program.emit_insn(insn::Integer{.value = bitwise_not_of(v), .dest = target});
        return target;
      }
      if (lit && lit->kind == ast::Literal::Kind::Null) {
        program.emit_insn(insn::Null{.dest = target, .dest_end = std::nullopt});
        return target;
      }
      uint32_t r = program.alloc_register();
      TRY(translate_expr(program, tables, operand, r, resolver));
      program.emit_insn(insn::BitNot{.reg = r, .dest = target});
      return target;
    }
  }
  return target;
}

Result<uint32_t> translate_case(ProgramBuilder& program, const TableReferences* tables, const Expr::Case& c,
                                uint32_t target, Resolver& resolver) {
  BranchOffset end = program.allocate_label();
  BranchOffset next = program.allocate_label();
  std::optional<uint32_t> base_reg;
  CollationCtx base_coll;
  ExprAffinityInfo base_aff;
  if (c.base) {
    base_reg = program.alloc_register();
    TRY(translate_expr(program, tables, **c.base, *base_reg, resolver));
    base_coll = program.current_collation;
    base_aff = get_expr_affinity_info(**c.base, tables, &resolver);
  }
  const uint32_t v = base_reg ? program.alloc_register() : 0;
  for (const auto& [when, then] : c.when_then_pairs) {
    program.current_collation.reset();
    if (!base_reg) {
      // A condition: AND and OR inside it skip what cannot change the outcome.
      TRY(translate_branch_test(program, tables, when, false, next, resolver));
    } else {
      // A constant WHEN value has a register of its own, so it is computed once.
      const auto width = expr_vector_size(when);
      uint32_t w = v;
      if (expr_is_constant(when) && width && *width == 1) {
        w = program.alloc_register();
        TRY(translate_expr(program, tables, when, w, resolver));
      } else {
        TRY(translate_expr_no_constant_opt(program, tables, when, v, resolver, NoConstantOptReason::RegisterReuse));
      }
      // base = when, compared as a binary comparison: affinity of both, collation merged.
      CollationCtx coll = merge_collations(base_coll, program.current_collation);
      Affinity aff = comparison_affinity(base_aff, get_expr_affinity_info(when, tables, &resolver));
      program.emit_insn(insn::Ne{.lhs = *base_reg,
                                 .rhs = w,
                                 .target_pc = next,
                                 .flags = CmpInsFlags().with_affinity(aff).jump_if_null(),
                                 .collation = coll ? std::optional<CollationSeq>(coll->first) : std::nullopt});
    }
    TRY(translate_expr_no_constant_opt(program, tables, then, target, resolver, NoConstantOptReason::RegisterReuse));
    program.emit_insn(insn::Goto{.target_pc = end});
    program.preassign_label_to_next_insn(next);
    next = program.allocate_label();
  }
  if (c.else_expr)
    TRY(translate_expr_no_constant_opt(program, tables, **c.else_expr, target, resolver,
                                       NoConstantOptReason::RegisterReuse));
  else
    program.emit_insn(insn::Null{.dest = target, .dest_end = std::nullopt});
  // The last NEXT label was never used; bind it with END so that it is resolved.
  program.preassign_label_to_next_insn(next);
  program.preassign_label_to_next_insn(end);
  return target;
}

Result<uint32_t> translate_cast(ProgramBuilder& program, const TableReferences* tables, const Expr::Cast& c,
                                uint32_t target, Resolver& resolver) {
  TRY(translate_expr(program, tables, *c.expr, target, resolver));
  if (!c.type_name) {
    program.emit_insn(insn::Cast{.reg = target, .affinity = Affinity::Numeric});
    return target;
  }
  const Affinity a = affinity_of_type_name(c.type_name->name);
  auto resolved = TRY(resolver.main_schema().resolve_type_unchecked(c.type_name->name));
  // A name that only a built-in type carries (NUMERIC, VARCHAR, ...) is the affinity it has always
  // been in SQL files; a CAST encodes only to a type or domain created in this database.
  if (!resolver.custom_types_enabled || !resolved || resolved->chain.empty() || resolved->chain.front()->is_builtin) {
    program.emit_insn(insn::Cast{.reg = target, .affinity = a});
    return target;
  }
  // A custom type: the value is converted to the type's base first (CAST('12abc' AS BIGINT) is 12),
  // then encoded, and a domain's constraints are checked.
  const auto& chain = resolved->chain;
  program.emit_insn(insn::Cast{.reg = target, .affinity = affinity_of_type_name(resolved->base)});
  schema::Column col(c.type_name->name, c.type_name->name);
  if (c.type_name->size) {
    if (const auto* one = c.type_name->size->get_if<ast::TypeSize::MaxSize>()) {
      col.ty_params.push_back(*one->size);
    } else if (const auto* two = c.type_name->size->get_if<ast::TypeSize::TwoSizes>()) {
      col.ty_params.push_back(*two->first);
      col.ty_params.push_back(*two->second);
    }
  }
  const schema::TypeDef& head = *chain.front();
  if (!head.is_domain) {
    const auto* custom = std::get_if<schema::TypeDef::Custom>(&head.kind);
    const auto params = head.user_params();
    if (!params.empty() && params.size() != col.ty_params.size()) return target;
    if (custom && custom->encode) TRY(emit_type_expr(program, *custom->encode, target, target, col, head, resolver));
    return target;
  }
  col.ty_params.clear();
  for (const auto& t : chain)
    if (const auto* custom = std::get_if<schema::TypeDef::Custom>(&t->kind); custom && custom->encode)
      TRY(emit_type_expr(program, *custom->encode, target, target, col, *t, resolver));
  TRY(emit_domain_cast_constraints(program, chain, target, resolver));
  return target;
}

Result<uint32_t> translate_null_test(ProgramBuilder& program, const TableReferences* tables, const Expr& operand,
                                     bool is_null, uint32_t target, Resolver& resolver) {
  uint32_t r = program.alloc_register();
  TRY(translate_expr(program, tables, operand, r, resolver));
  program.emit_insn(insn::Integer{.value = 1, .dest = target});
  BranchOffset l = program.allocate_label();
  if (is_null)
    program.emit_insn(insn::IsNull{.reg = r, .target_pc = l});
  else
    program.emit_insn(insn::NotNull{.reg = r, .target_pc = l});
  program.emit_insn(insn::Integer{.value = 0, .dest = target});
  program.preassign_label_to_next_insn(l);
  return target;
}

Result<uint32_t> translate_in_list_value(ProgramBuilder& program, const TableReferences* tables,
                                         const Expr::InList& in, uint32_t target, Resolver& resolver) {
  BranchOffset f = program.allocate_label(), n = program.allocate_label(), t = program.allocate_label();
  uint32_t r = program.alloc_register();
  program.emit_no_constant_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
  TRY(translate_in_list(program, tables, *in.lhs, in.rhs,
                        ConditionMetadata{.jump_if_condition_is_true = false,
                                          .jump_target_when_true = t,
                                          .jump_target_when_false = f,
                                          .jump_target_when_null = n},
                        resolver));
  program.emit_insn(insn::Integer{.value = 1, .dest = r});
  program.preassign_label_to_next_insn(f);
  program.emit_insn(insn::AddImm{.reg = r, .value = 0});
  if (in.not_) program.emit_insn(insn::Not{.reg = r, .dest = r});
  program.preassign_label_to_next_insn(n);
  program.preassign_label_to_next_insn(t);
  program.emit_insn(insn::Copy{.src_reg = r, .dst_reg = target, .extra_amount = 0});
  return target;
}

Result<uint32_t> translate_parenthesized(ProgramBuilder& program, const TableReferences* tables,
                                         const Expr::Parenthesized& p, uint32_t target, Resolver& resolver) {
  const uint32_t n = static_cast<uint32_t>(p.exprs.size());
  if (n == 0) return make_error(translator_parse_error("parenthesized expression with no arguments"));
  TRY(assert_register_range_allocated(program, target, n));
  for (uint32_t i = 0; i < n; ++i) TRY(translate_expr(program, tables, p.exprs[i], target + i, resolver));
  return target;
}

Result<uint32_t> translate_id(ProgramBuilder& program, const Expr::Id& id, uint32_t target, Resolver& resolver) {
  for (const auto& [name, reg] : program.named_registers) {
    if (name == id.name.value) {
      program.emit_insn(insn::Copy{.src_reg = reg, .dst_reg = target, .extra_amount = 0});
      return target;
    }
  }
  if (resolver.reject_double_quoted_strings)
    return make_error(translator_parse_error(fmt::format("no such column: {}", id.name.value)));
  program.emit_insn(insn::String8{.value = id.name.value, .dest = target});
  return target;
}

Result<uint32_t> dispatch(ProgramBuilder& program, const TableReferences* tables, const Expr& e, uint32_t target,
                          Resolver& resolver) {
  return std::visit(
      [&](const auto& n) -> Result<uint32_t> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Between>) {
          return translate_between_expr(program, tables, e, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          return translate_binary_value(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Register>) {
          auto it = resolver.register_collations.find(static_cast<uint32_t>(n.reg));
          if (it != resolver.register_collations.end()) program.current_collation = std::pair{it->second, false};
          program.emit_insn(insn::Copy{.src_reg = static_cast<uint32_t>(n.reg), .dst_reg = target, .extra_amount = 0});
          return target;
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          return translate_case(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Cast>) {
          return translate_cast(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Collate>) {
          TRY(translate_expr(program, tables, *n.expr, target, resolver));
          CollationSeq c = TRY(resolver.resolve_collation(n.collation.value));
          program.current_collation = std::pair{c, true};
          return target;
        } else if constexpr (std::is_same_v<N, Expr::DoublyQualified>) {
          return make_error(translator_parse_error("DoublyQualified should have been rewritten in optimizer"));
        } else if constexpr (std::is_same_v<N, Expr::Exists>) {
          return make_error(translator_parse_error("EXISTS is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          return translate_field_access(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall> || std::is_same_v<N, Expr::FunctionCallStar>) {
          return translate_function_call(program, tables, e, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Id>) {
          return translate_id(program, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Column>) {
          return translate_column(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::RowId>) {
          return translate_rowid(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          return translate_in_list_value(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::InSelect>) {
          return make_error(translator_parse_error("IN (...subquery) is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::InTable>) {
          return make_error(translator_parse_error("Table expression is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
          return translate_null_test(program, tables, *n.expr, true, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::NotNull>) {
          return translate_null_test(program, tables, *n.expr, false, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          return translate_like_value(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Literal>) {
          return emit_literal(program, n, target);
        } else if constexpr (std::is_same_v<N, Expr::Name>) {
          return make_error(translator_parse_error("ast::Expr::Name is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::Parenthesized>) {
          return translate_parenthesized(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Qualified>) {
          VANTU_PANIC("internal error: entered unreachable code: Qualified should be resolved to a Column before translation");
        } else if constexpr (std::is_same_v<N, Expr::Raise>) {
          return translate_raise(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
          return make_error(translator_parse_error("Subquery is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::Unary>) {
          return translate_unary(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Variable>) {
          if (n.name)
            program.parameters().push_named_at(*n.name, n.index);
          else
            program.parameters().push_index(n.index);
          program.emit_insn(insn::Variable{.index = n.index, .dest = target});
          return target;
        } else if constexpr (std::is_same_v<N, Expr::SubqueryResult>) {
          return translate_subquery_result(program, tables, n, target, resolver);
        } else if constexpr (std::is_same_v<N, Expr::Default>) {
          return make_error(translator_parse_error("DEFAULT is only valid in INSERT VALUES"));
        } else {
          VANTU_PANIC("internal error: entered unreachable code: Array and Subscript are desugared into function calls by the parser");
        }
      },
      e.node);
}

}  // namespace

std::string_view no_constant_opt_reason_name(NoConstantOptReason r) {
  switch (r) {
    case NoConstantOptReason::RegisterReuse: return "RegisterReuse";
    case NoConstantOptReason::CustomTypeEncode: return "CustomTypeEncode";
    case NoConstantOptReason::InListEphemeral: return "InListEphemeral";
  }
  return "RegisterReuse";
}

namespace {

// A constant that can raise an error (a function call, LIKE with its ESCAPE check) is computed
// where it is first reached rather than before the loop: a statement whose loop never reaches it
// must not fail.
bool constant_may_fail(const Expr& e) {
  if (e.is<Expr::FunctionCall>() || e.is<Expr::Like>()) return true;
  bool any = false;
  schema::for_each_child(e, [&](const Expr& c) { any = any || constant_may_fail(c); });
  return any;
}

// A literal that is one value written by one instruction: not a clock reading, not a keyword.
bool literal_is_plain(ast::Literal::Kind k) {
  using K = ast::Literal::Kind;
  return k == K::Numeric || k == K::String || k == K::Blob || k == K::Null || k == K::True || k == K::False;
}

// A constant that costs no more to write in place than to copy: a literal or a parameter.
bool constant_is_plain(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Variable>()) return true;
  const auto* u = e.get_if<Expr::Unary>();
  return u && u->op == ast::UnaryOperator::Negative && u->expr->is<Expr::Literal>();
}

Result<uint32_t> translate_expr_unhoisted(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                          uint32_t target, Resolver& resolver) {
  const size_t len = program.constant_spans_len();
  program.enter_no_constant_opt();
  auto r = translate_expr(program, tables, e, target, resolver);
  program.leave_no_constant_opt();
  program.truncate_constant_spans(len);
  return r;
}

}  // namespace

Result<uint32_t> translate_expr(ProgramBuilder& program, const TableReferences* tables, const Expr& e, uint32_t target,
                                Resolver& resolver) {
  // A plain literal takes the path of any constant below (in place into a shared target, else in a
  // constant span of its own unless one is open), without the walks that larger constants need.
  if (const auto* lit = e.get_if<Expr::Literal>();
      lit && literal_is_plain(lit->kind) && !resolver.resolve_cached_expr_reg(e)) {
    const bool in_place =
        !program.constant_span_is_open() && !program.constant_opt_off() && program.is_shared_target(target);
    std::optional<size_t> span;
    if (!in_place && !program.constant_span_is_open()) span = program.constant_span_start();
    program.current_collation.reset();
    TRY(emit_literal(program, *lit, target));
    if (span) program.constant_span_end(*span);
    return target;
  }
  std::optional<size_t> opened;
  if (expr_is_constant(e)) {
    if (!program.constant_span_is_open() && !program.constant_opt_off() && program.is_shared_target(target)) {
      // Other paths write the target too, so hoisted code may not: a literal is written where it
      // stands; a costlier single value is computed once into a register of its own and copied.
      auto width = expr_vector_size(e);
      if (constant_is_plain(e) || !width || *width != 1)
        return translate_expr_unhoisted(program, tables, e, target, resolver);
      const auto shared = program.set_shared_target(std::nullopt);
      const uint32_t once = program.alloc_register();
      auto r = translate_expr(program, tables, e, once, resolver);
      program.set_shared_target(shared);
      TRY(std::move(r));
      program.emit_insn(insn::Copy{.src_reg = once, .dst_reg = target, .extra_amount = 0});
      return target;
    }
    if (!program.constant_span_is_open()) {
      if (!program.constant_opt_off() && constant_may_fail(e)) {
        // Run once, on first arrival: the span keeps nested constants in place and is dropped.
        const size_t len = program.constant_spans_len();
        BranchOffset done = program.allocate_label();
        program.emit_insn(insn::Once{.target_pc_when_reentered = done});
        program.constant_span_start();
        auto r = translate_expr(program, tables, e, target, resolver);
        program.truncate_constant_spans(len);
        program.preassign_label_to_next_insn(done);
        return r;
      }
      opened = program.constant_span_start();
    }
  } else {
    program.constant_span_end_all();
  }
  // A cached value is copied instead of being computed again.
  if (auto hit = resolver.resolve_cached_expr_reg(e)) {
    program.emit_insn(insn::Copy{.src_reg = hit->reg, .dst_reg = target, .extra_amount = 0});
    if (hit->needs_decode) TRY(decode_cached_column(program, tables, e, target, resolver));
    program.current_collation = hit->collation_ctx;
    if (opened) program.constant_span_end(*opened);
    return target;
  }
  program.current_collation.reset();
  // Row values where one value is needed are refused with their own message (a binary operator
  // checks its operands itself; a row value or subquery result writes several registers).
  if (e.is<Expr::Between>() || e.is<Expr::Case>() || e.is<Expr::Cast>() || e.is<Expr::Collate>() ||
      e.is<Expr::FunctionCall>() || e.is<Expr::InList>() || e.is<Expr::IsNull>() || e.is<Expr::NotNull>() ||
      e.is<Expr::Like>() || e.is<Expr::Unary>())
    TRY(expr_vector_size(e));
  TRY(dispatch(program, tables, e, target, resolver));
  if (!keeps_own_collation(e)) {
    auto c = explicit_collation(e, &resolver);
    program.current_collation = c ? CollationCtx{{*c, true}} : CollationCtx{};
  }
  if (opened) program.constant_span_end(*opened);
  return target;
}

Result<uint32_t> translate_expr_no_constant_opt(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                                uint32_t target, Resolver& resolver, NoConstantOptReason reason) {
  if (reason != NoConstantOptReason::RegisterReuse) return translate_expr_unhoisted(program, tables, e, target, resolver);
  // A literal (a seek key, most often) is written where it stands, as the general path below would
  // write it: it hoists nothing and carries no collation.
  if (const auto* lit = e.get_if<Expr::Literal>();
      lit && literal_is_plain(lit->kind) && !resolver.resolve_cached_expr_reg(e)) {
    program.current_collation.reset();
    return emit_literal(program, *lit, target);
  }
  // Only the target is written on several paths: constants the expression computes into registers
  // of their own are still hoisted.
  const auto shared = program.set_shared_target(target);
  auto r = translate_expr(program, tables, e, target, resolver);
  program.set_shared_target(shared);
  return r;
}

Result<void> cache_scalar_expr_reg(Resolver& resolver, Expr e, uint32_t reg, bool needs_decode,
                                   const TableReferences* tables) {
  CollationCtx ctx = TRY(get_expr_collation_ctx_with_symbols(e, tables, resolver.symbol_table()));
  resolver.cache_expr_reg(std::move(e), reg, needs_decode, ctx);
  return {};
}

Result<uint32_t> emit_literal(ProgramBuilder& program, const ast::Literal& lit, uint32_t dest) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric: {
      // Up to 18 decimal digits, the usual literal, is an integer that cannot overflow: read here,
      // as parse_numeric_literal would read it, without making a value.
      if (const std::string_view t = lit.text; !t.empty() && t.size() <= 18) {
        int64_t n = 0;
        size_t i = 0;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) n = n * 10 + (t[i] - '0');
        if (i == t.size()) {
          program.emit_insn(insn::Integer{.value = n, .dest = dest});
          return dest;
        }
      }
      Value v = TRY(parse_numeric_literal(lit.text));
      emit_value(program, v, dest);
      return dest;
    }
    case K::String: program.emit_insn(insn::String8{.value = sanitize_string(lit.text), .dest = dest}); return dest;
    case K::Blob: program.emit_insn(insn::Blob{.value = decode_hex_blob(lit.text), .dest = dest}); return dest;
    case K::Keyword: return make_error(translator_parse_error("Keyword in WHERE clause is not supported"));
    case K::Null: program.emit_insn(insn::Null{.dest = dest, .dest_end = std::nullopt}); return dest;
    case K::True: program.emit_insn(insn::Integer{.value = 1, .dest = dest}); return dest;
    case K::False: program.emit_insn(insn::Integer{.value = 0, .dest = dest}); return dest;
    case K::CurrentDate:
    case K::CurrentTime:
    case K::CurrentTimestamp: {
      // The clock is read when the statement runs: date(), time() or datetime() of 'now', run once
      // per execution in the constant prologue.
      std::string_view fn = lit.kind == K::CurrentDate ? "date" : lit.kind == K::CurrentTime ? "time" : "datetime";
      TRY(emit_function_insn(program, fn, dest, 0, dest));
      return dest;
    }
  }
  return dest;
}

Result<void> assert_register_range_allocated(const ProgramBuilder& program, uint32_t start, uint32_t count) {
  if (uint64_t{start} + count > program.next_free_register())
    return make_error(translator_parse_error(
        fmt::format("insufficient registers allocated for expression vector write (start={}, count={}, next_free={})",
                    start, count, program.next_free_register())));
  return {};
}

}  // namespace vantu::core
