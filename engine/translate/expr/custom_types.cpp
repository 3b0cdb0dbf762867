// Custom-type expression emission.
#include "engine/translate/expr/custom_types.hpp"

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core {

namespace ast = parser::ast;
using ast::Operator;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string_view> operator_symbol(Operator op) {
  switch (op) {
    case Operator::Add: return "+";
    case Operator::Subtract: return "-";
    case Operator::Multiply: return "*";
    case Operator::Divide: return "/";
    case Operator::Modulus: return "%";
    case Operator::Equals: return "=";
    case Operator::NotEquals: return "!=";
    case Operator::Less: return "<";
    case Operator::LessEquals: return "<=";
    case Operator::Greater: return ">";
    case Operator::GreaterEquals: return ">=";
    default: return std::nullopt;
  }
}

// The operator's function in a type: its own entry, else a form derived from "<" or "=".
std::optional<ResolvedOperator> lookup_operator(const schema::TypeDef& type, Operator op) {
  const auto* custom = std::get_if<schema::TypeDef::Custom>(&type.kind);
  if (!custom) return std::nullopt;
  const std::string_view symbol = *operator_symbol(op);
  for (const auto& o : custom->operators)
    if (o.op == symbol) {
      if (!o.func_name) return std::nullopt;
      return ResolvedOperator{.function = *o.func_name, .column = std::nullopt, .type = nullptr};
    }
  auto derived = [&](std::string_view from, bool swap, bool negate) -> std::optional<ResolvedOperator> {
    for (const auto& o : custom->operators)
      if (o.op == from) {
        if (!o.func_name) return std::nullopt;
        return ResolvedOperator{.function = *o.func_name, .column = std::nullopt, .type = nullptr, .custom_on_left = false, .swap = swap, .negate = negate};
      }
    return std::nullopt;
  };
  switch (op) {
    case Operator::Greater: return derived("<", true, false);
    case Operator::GreaterEquals: return derived("<", false, true);
    case Operator::LessEquals: return derived("<", true, true);
    case Operator::NotEquals: return derived("=", false, true);
    default: return std::nullopt;
  }
}

}  // namespace

Result<void> emit_type_expr(ProgramBuilder& program, const Expr& type_expr, uint32_t value_reg, uint32_t target,
                            const schema::Column& column, const schema::TypeDef& type, Resolver& resolver) {
  program.named_registers.emplace_back("value", value_reg);
  auto run = [&]() -> Result<void> {
    // The column's type arguments fill the parameters after "value", in order: varchar(255)
    // binds maxlen.
    const std::vector<parser::ast::TypeParam> params = type.user_params();
    for (size_t i = 0; i < params.size() && i < column.ty_params.size(); ++i) {
      uint32_t r = program.alloc_register();
      TRY(translate_expr(program, nullptr, column.ty_params[i], r, resolver));
      program.named_registers.emplace_back(params[i].name, r);
    }
    TRY(translate_expr_no_constant_opt(program, nullptr, type_expr, target, resolver,
                                       NoConstantOptReason::CustomTypeEncode));
    return {};
  };
  Result<void> r = run();
  program.named_registers.clear();
  return r;
}

std::optional<std::string> literal_type_name(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  if (!lit) return std::nullopt;
  switch (lit->kind) {
    case ast::Literal::Kind::Numeric:
      return lit->text.find_first_of(".eE") != std::string::npos ? "real" : "integer";
    case ast::Literal::Kind::True:
    case ast::Literal::Kind::False: return "integer";
    case ast::Literal::Kind::String: return "text";
    case ast::Literal::Kind::Blob: return "blob";
    default: return std::nullopt;
  }
}

std::optional<ExprCustomTypeInfo> expr_custom_type_info(const Expr& e, const TableReferences* tables,
                                                        const Resolver& resolver) {
  const auto* c = e.get_if<Expr::Column>();
  if (!c || !tables) return std::nullopt;
  auto found = tables->find_table_by_internal_id(c->table);
  if (!found) return std::nullopt;
  const schema::BTreeTable* bt = found->table->as_btree();
  if (!bt || !bt->is_strict || c->column >= bt->columns.size()) return std::nullopt;
  const schema::Column& col = bt->columns[c->column];
  std::string name = lower_ascii(col.ty_str);
  auto it = resolver.main_schema().types.find(name);
  if (it == resolver.main_schema().types.end()) return std::nullopt;
  return ExprCustomTypeInfo{std::move(name), col, it->second};
}

std::optional<ResolvedOperator> find_custom_type_operator(const Expr& lhs, const Expr& rhs, Operator op,
                                                          const TableReferences* tables, const Resolver& resolver) {
  if (!operator_symbol(op)) return std::nullopt;
  auto l = expr_custom_type_info(lhs, tables, resolver);
  auto r = expr_custom_type_info(rhs, tables, resolver);
  if (l && r) {
    if (l->type_name != r->type_name) return std::nullopt;
    return lookup_operator(*l->type, op);
  }
  auto one_side = [&](const ExprCustomTypeInfo& info, const Expr& other, bool left) -> std::optional<ResolvedOperator> {
    auto lit = literal_type_name(other);
    if (!lit) return std::nullopt;
    std::string input = info.type->value_input_type();
    if (!ast::eq_ignore_ascii_case(input, "any") && !ast::eq_ignore_ascii_case(input, *lit)) return std::nullopt;
    auto found = lookup_operator(*info.type, op);
    if (!found) return std::nullopt;
    found->column = info.column;
    found->type = info.type;
    found->custom_on_left = left;
    return found;
  };
  if (l) return one_side(*l, rhs, true);
  if (r) return one_side(*r, lhs, false);
  return std::nullopt;
}

Result<uint32_t> emit_custom_type_operator(ProgramBuilder& program, const TableReferences* tables, const Expr& lhs,
                                           const Expr& rhs, const ResolvedOperator& op, Resolver& resolver) {
  const Expr& first = op.swap ? rhs : lhs;
  const Expr& second = op.swap ? lhs : rhs;
  uint32_t b = program.alloc_registers(2);
  TRY(translate_expr(program, tables, first, b, resolver));
  TRY(translate_expr(program, tables, second, b + 1, resolver));
  uint32_t a = b;
  const auto* custom = op.type ? std::get_if<schema::TypeDef::Custom>(&op.type->kind) : nullptr;
  if (op.column && custom && custom->encode) {
    // The literal is encoded so that the function compares two stored forms.
    a = program.alloc_registers(2);
    const uint32_t custom_pos = (op.custom_on_left != op.swap) ? 0 : 1;
    program.emit_insn(insn::Copy{.src_reg = b + custom_pos, .dst_reg = a + custom_pos, .extra_amount = 0});
    TRY(emit_type_expr(program, *custom->encode, b + (1 - custom_pos), a + (1 - custom_pos), *op.column, *op.type,
                       resolver));
  }
  uint32_t result = program.alloc_register();
  TRY(emit_function_insn(program, op.function, a, 2, result));
  if (op.negate) program.emit_insn(insn::Not{.reg = result, .dest = result});
  return result;
}

Result<void> emit_domain_cast_constraints(ProgramBuilder& program,
                                          const std::vector<std::shared_ptr<const schema::TypeDef>>& domains,
                                          uint32_t value_reg, Resolver& resolver) {
  if (domains.empty()) return {};
  for (const auto& d : domains)
    if (d->not_null) {
      program.emit_insn(insn::HaltIfNull{.target_reg = value_reg,
                                         .description = fmt::format("domain {} does not allow null values", domains[0]->name),
                                         .err_code = 1299});
      break;
    }
  for (const auto& d : domains) {
    for (size_t k = 0; k < d->domain_constraints.size(); ++k) {
      const auto& [cname, check] = d->domain_constraints[k];
      const std::string name = cname ? *cname : fmt::format("{}_{}", d->name, k);
      program.named_registers.emplace_back("value", value_reg);
      uint32_t c = program.alloc_register();
      auto r = translate_expr(program, nullptr, check, c, resolver);
      for (size_t i = program.named_registers.size(); i-- > 0;)
        if (program.named_registers[i].first == "value" && program.named_registers[i].second == value_reg) {
          program.named_registers.erase(program.named_registers.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      if (!r) return make_error(r.error());
      BranchOffset l = program.allocate_label();
      program.emit_insn(insn::IsNull{.reg = c, .target_pc = l});
      program.emit_insn(insn::If{.reg = c, .target_pc = l, .jump_if_null = false});
      program.emit_insn(insn::Halt{.err_code = 275,
                                   .description = fmt::format("value for domain {} violates check constraint \"{}\"", d->name, name),
                                   .on_error = std::nullopt,
                                   .description_reg = std::nullopt});
      program.preassign_label_to_next_insn(l);
    }
  }
  return {};
}

bool column_has_decode(const schema::Column& column, bool table_is_strict, const Resolver& resolver) {
  if (!table_is_strict || column.array_dimensions() != 0) return false;
  auto resolved = resolver.main_schema().resolve_type_unchecked(column.ty_str);
  if (!resolved || !*resolved) return false;
  for (const auto& t : (*resolved)->chain)
    if (const auto* c = std::get_if<schema::TypeDef::Custom>(&t->kind); c && c->decode) return true;
  return false;
}

Result<void> emit_user_facing_column_value(ProgramBuilder& program, uint32_t stored_reg, uint32_t target,
                                           const schema::Column& column, bool table_is_strict, Resolver& resolver) {
  if (stored_reg != target) program.emit_insn(insn::Copy{.src_reg = stored_reg, .dst_reg = target, .extra_amount = 0});
  if (!column_has_decode(column, table_is_strict, resolver)) return {};
  auto resolved = resolver.main_schema().resolve_type_unchecked(column.ty_str);
  const auto& chain = (*resolved)->chain;
  BranchOffset l = program.allocate_label();
  program.emit_insn(insn::IsNull{.reg = target, .target_pc = l});
  for (size_t i = chain.size(); i-- > 0;)
    if (const auto* c = std::get_if<schema::TypeDef::Custom>(&chain[i]->kind); c && c->decode)
      TRY(emit_type_expr(program, *c->decode, target, target, column, *chain[i], resolver));
  program.preassign_label_to_next_insn(l);
  return {};
}

}  // namespace vantu::core
