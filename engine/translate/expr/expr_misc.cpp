// Subquery results, RAISE, struct/union field access, LIKE-family operators and function calls.
#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

NerthError expr_misc_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

// A row value of k components (a parenthesized list of two or more), or one component.
std::vector<const Expr*> components_of(const Expr& e) {
  const Expr& inner = skip_single_parens(e);
  std::vector<const Expr*> out;
  if (const auto* p = inner.get_if<Expr::Parenthesized>(); p && p->exprs.size() >= 2) {
    for (const auto& x : p->exprs) out.push_back(&x);
  } else {
    out.push_back(&inner);
  }
  return out;
}

}  // namespace

void emit_deferred_subquery_call(ProgramBuilder& program, const Expr::SubqueryResult& s) {
  if (const ProgramBuilder::DeferredSubquery* d = program.deferred_subquery(s.subquery_id.id))
    program.emit_insn(insn::Gosub{.target_pc = d->entry, .return_reg = d->return_reg});
}

Result<uint32_t> translate_subquery_result(ProgramBuilder& program, const TableReferences* tables,
                                           const Expr::SubqueryResult& s, uint32_t target, Resolver& resolver) {
  emit_deferred_subquery_call(program, s);
  if (const auto* ex = s.query_type.get_if<ast::SubqueryType::Exists>()) {
    program.emit_insn(insn::Copy{.src_reg = static_cast<uint32_t>(ex->result_reg), .dst_reg = target, .extra_amount = 0});
    return target;
  }
  if (const auto* rv = s.query_type.get_if<ast::SubqueryType::RowValue>()) {
    const uint32_t n = static_cast<uint32_t>(rv->num_regs);
    TRY(assert_register_range_allocated(program, target, n));
    program.emit_insn(insn::Copy{.src_reg = static_cast<uint32_t>(rv->result_reg_start),
                                 .dst_reg = target,
                                 .extra_amount = n > 0 ? n - 1 : 0});
    return target;
  }
  const auto& in = *s.query_type.get_if<ast::SubqueryType::In>();
  VANTU_ASSERT(s.lhs.has_value(), "IN subquery result without its left operand");
  const CursorID c = static_cast<CursorID>(in.cursor_id);
  const std::string aff = in.affinity_str ? *in.affinity_str : std::string();
  BranchOffset t_true = program.allocate_label(), t_false = program.allocate_label(),
               null_result = program.allocate_label(), scan = program.allocate_label(),
               next_row = program.allocate_label(), mismatch = program.allocate_label();
  program.emit_insn(insn::Integer{.value = 0, .dest = target});
  std::vector<const Expr*> comps = components_of(**s.lhs);
  // A row-value subquery on the left fills all its registers at once.
  const uint32_t row_width = static_cast<uint32_t>(TRY(expr_vector_size(*comps[0])));
  const bool whole_row = comps.size() == 1 && row_width > 1;
  const uint32_t k = whole_row ? row_width : static_cast<uint32_t>(comps.size());
  const uint32_t p = program.alloc_registers(k);
  if (whole_row) TRY(translate_expr(program, tables, *comps[0], p, resolver));
  for (uint32_t i = 0; i < k; ++i) {
    if (!whole_row) TRY(translate_expr(program, tables, *comps[i], p + i, resolver));
    program.emit_insn(insn::IsNull{.reg = p + i, .target_pc = scan});
  }
  if (k > 0 && affinity_string_needs_conversion(aff))
    program.emit_insn(insn::Affinity{.start_reg = p, .count = k, .affinities = aff});
  BranchOffset scan_exit;
  if (s.not_in) {
    program.emit_insn(insn::Found{.cursor_id = c, .target_pc = t_false, .record_reg = p, .num_regs = k});
    scan_exit = t_true;
  } else {
    program.emit_insn(insn::NotFound{.cursor_id = c, .target_pc = scan, .record_reg = p, .num_regs = k});
    program.emit_insn(insn::Goto{.target_pc = t_true});
    scan_exit = t_false;
  }
  // The operand (or a row) holds NULL: a row equal except for NULLs makes the answer NULL.
  program.preassign_label_to_next_insn(scan);
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = scan_exit});
  program.preassign_label_to_next_insn(next_row);
  // Each component compares under the collation its values index keeps for it.
  const std::shared_ptr<const schema::Index> values = program.resolve_index_for_cursor_id(c);
  for (uint32_t j = 0; j < aff.size() && j < k; ++j) {
    const std::optional<CollationSeq> coll =
        values && j < values->columns.size() ? values->columns[j].collation : std::nullopt;
    uint32_t t = program.alloc_register();
    program.emit_insn(insn::Column{.cursor_id = c, .column = j, .dest = t, .default_ = std::nullopt});
    char letter = aff[j];
    Affinity a = (letter >= 'B' && letter <= 'E') ? affinity_from_char(letter) : Affinity::Blob;
    program.emit_insn(insn::Ne{.lhs = p + j, .rhs = t, .target_pc = mismatch, .flags = CmpInsFlags().with_affinity(a),
                               .collation = coll});
  }
  program.emit_insn(insn::Goto{.target_pc = null_result});
  program.preassign_label_to_next_insn(mismatch);
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = next_row});
  program.emit_insn(insn::Goto{.target_pc = scan_exit});
  BranchOffset done = program.allocate_label();
  program.preassign_label_to_next_insn(t_true);
  program.emit_insn(insn::Integer{.value = 1, .dest = target});
  program.emit_insn(insn::Goto{.target_pc = done});
  program.preassign_label_to_next_insn(t_false);
  program.emit_insn(insn::Integer{.value = 0, .dest = target});
  program.emit_insn(insn::Goto{.target_pc = done});
  program.preassign_label_to_next_insn(null_result);
  program.emit_insn(insn::Null{.dest = target, .dest_end = std::nullopt});
  program.preassign_label_to_next_insn(done);
  return target;
}

Result<uint32_t> translate_raise(ProgramBuilder& program, const TableReferences* tables, const Expr::Raise& r,
                                 uint32_t target, Resolver& resolver) {
  using RT = ast::ResolveType;
  const bool in_trigger = resolver.trigger_scope.has_value();
  if (r.resolve == RT::Replace) return make_error(expr_misc_parse_error("REPLACE is not valid for RAISE"));
  if (r.resolve == RT::Ignore) {
    if (!in_trigger) return make_error(expr_misc_parse_error("RAISE() may only be used within a trigger-program"));
    program.emit_insn(insn::Halt{.err_code = 0, .description = {}, .on_error = RT::Ignore, .description_reg = std::nullopt});
    return target;
  }
  int64_t code = 1811;
  if (!in_trigger) {
    if (r.resolve != RT::Abort) return make_error(expr_misc_parse_error("RAISE() may only be used within a trigger-program"));
    code = 1;
  }
  if (!r.message) return make_error(expr_misc_parse_error("RAISE requires an error message"));
  const Expr& msg = **r.message;
  const auto* lit = msg.get_if<Expr::Literal>();
  if (lit && lit->kind == ast::Literal::Kind::String) {
    program.emit_insn(insn::Halt{.err_code = code, .description = sanitize_string(lit->text), .on_error = r.resolve,
                                 .description_reg = std::nullopt});
    return target;
  }
  uint32_t m = program.alloc_register();
  TRY(translate_expr(program, tables, msg, m, resolver));
  program.emit_insn(insn::Halt{.err_code = code, .description = {}, .on_error = r.resolve, .description_reg = m});
  return target;
}

Result<uint32_t> translate_field_access(ProgramBuilder& program, const TableReferences* tables,
                                        const Expr::FieldAccess& f, uint32_t target, Resolver& resolver) {
  if (!f.resolved)
    return make_error(expr_misc_parse_error(fmt::format("field access .{} needs a struct or union value", f.field.value)));
  uint32_t b = program.alloc_register();
  TRY(translate_expr(program, tables, *f.base, b, resolver));
  if (const auto* sf = f.resolved->get_if<ast::FieldAccessResolution::StructField>())
    program.emit_insn(insn::StructField{.src_reg = b, .field_index = static_cast<uint32_t>(sf->field_index), .dest = target});
  else
    program.emit_insn(insn::UnionExtract{
        .src_reg = b, .expected_tag = f.resolved->get_if<ast::FieldAccessResolution::UnionVariant>()->tag_index, .dest = target});
  return target;
}

Result<uint32_t> translate_like_base(ProgramBuilder& program, const TableReferences* tables, const Expr::Like& l,
                                     uint32_t target, Resolver& resolver) {
  // like(pattern, value[, escape]) and its sisters take the pattern first.
  const uint32_t argc = l.escape ? 3 : 2;
  const uint32_t start = program.alloc_registers(argc);
  TRY(translate_expr(program, tables, *l.rhs, start, resolver));
  TRY(translate_expr(program, tables, *l.lhs, start + 1, resolver));
  if (l.escape) TRY(translate_expr(program, tables, **l.escape, start + 2, resolver));
  std::string_view name = l.op == ast::LikeOperator::Like   ? "like"
                          : l.op == ast::LikeOperator::Glob ? "glob"
                          : l.op == ast::LikeOperator::Match ? "match"
                                                             : "regexp";
  TRY(emit_function_insn(program, name, start, argc, target));
  return target;
}

Result<uint32_t> translate_like_value(ProgramBuilder& program, const TableReferences* tables, const Expr::Like& l,
                                      uint32_t target, Resolver& resolver) {
  if (!l.not_) return translate_like_base(program, tables, l, target, resolver);
  uint32_t r = program.alloc_register();
  TRY(translate_like_base(program, tables, l, r, resolver));
  program.emit_insn(insn::Not{.reg = r, .dest = target});
  return target;
}

}  // namespace vantu::core
