// Custom-type expression emission.
#include "engine/translate/expr/custom_types.hpp"

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core {

namespace ast = parser::ast;
using ast::Operator;

namespace {

std::string custom_types_lower_ascii(std::string_view s) {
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
  std::string name = custom_types_lower_ascii(col.ty_str);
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

// ---- Struct, union and array values ----

namespace {

NerthError type_error(std::string text) { return NerthError::ParseError(std::move(text)); }

const schema::TypeDef::Custom* custom_of(const std::shared_ptr<const schema::TypeDef>& t) {
  return t ? std::get_if<schema::TypeDef::Custom>(&t->kind) : nullptr;
}

bool is_string_literal(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  return lit && lit->kind == ast::Literal::Kind::String;
}

// The element type definition of an array column, when its element type is a custom type.
std::shared_ptr<const schema::TypeDef> element_type_def(const schema::Column& column, const Resolver& resolver) {
  if (column.ty_str.empty()) return nullptr;
  auto def = resolver.main_schema().get_type_def_unchecked(custom_types_lower_ascii(column.ty_str));
  return custom_of(def) ? def : nullptr;
}

}  // namespace

Result<std::string> extract_string_literal(const Expr& e) {
  if (!is_string_literal(e)) return make_error(type_error("expected a string literal argument"));
  std::string_view t = e.get_if<Expr::Literal>()->text;
  // A quoted literal reads as SQL reads it: a member named it's is written 'it''s'.
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    const std::string_view inner = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  return std::string(t);
}

std::shared_ptr<const schema::TypeDef> value_target_type(const schema::Column& column, bool table_is_strict,
                                                         const Resolver& resolver) {
  if (!table_is_strict || column.array_dimensions() != 0 || column.ty_str.empty()) return nullptr;
  auto t = resolver.main_schema().get_type_def_unchecked(custom_types_lower_ascii(column.ty_str));
  return t && (t->is_union() || t->is_struct()) ? t : nullptr;
}

schema::Column member_column(std::string_view type_name) {
  uint8_t dimensions = 0;
  while (type_name.size() > 2 && type_name.ends_with("[]")) {
    type_name.remove_suffix(2);
    ++dimensions;
  }
  schema::Column c(std::nullopt, std::string(type_name));
  c.set_array_dimensions(std::min<uint8_t>(dimensions, 7));
  return c;
}

std::shared_ptr<const schema::TypeDef> destination_value_type(const plan::QueryDestination& destination, size_t i,
                                                              const Resolver& resolver) {
  const auto* et = destination.get_if<plan::QueryDestination::EphemeralTable>();
  if (!et || !et->table || i >= et->table->columns.size()) return nullptr;
  return value_target_type(et->table->columns[i], et->table->is_strict, resolver);
}

std::shared_ptr<const schema::TypeDef> resolve_typedef_from_column(const Expr& e, const TableReferences* tables,
                                                                   const Resolver& resolver) {
  std::string type_text;
  if (const auto* v = e.get_if<Expr::Variable>()) {
    if (!v->col_type) return nullptr;
    type_text = *v->col_type;
  } else if (const auto* c = e.get_if<Expr::Column>()) {
    FoundColumn fc = find_referenced_column(tables, c->table.id, c->column);
    if (!fc.column) return nullptr;
    type_text = fc.column->ty_str;
  } else {
    return nullptr;
  }
  if (type_text.empty()) return nullptr;
  return resolver.main_schema().get_type_def_unchecked(custom_types_lower_ascii(type_text));
}

namespace {

// The definition of the struct or union an expression yields: a typed column or parameter, or a
// struct_extract / union_extract call whose field or variant has a struct or union type, followed
// through nested calls.
std::shared_ptr<const schema::TypeDef> resolve_member_type(const Expr& e, const TableReferences* tables,
                                                           const Resolver& resolver) {
  const auto* f = e.get_if<Expr::FunctionCall>();
  if (!f) return resolve_typedef_from_column(e, tables, resolver);
  if (f->args.size() != 2) return nullptr;
  auto name = extract_string_literal(f->args[1]);
  if (!name) return nullptr;
  std::string type_name;
  if (ast::eq_ignore_ascii_case(f->name.value, "union_extract")) {
    auto u = resolve_member_type(f->args[0], tables, resolver);
    auto v = u && u->is_union() ? u->find_union_variant(*name) : std::nullopt;
    if (!v) return nullptr;
    type_name = v->second->type_name;
  } else if (ast::eq_ignore_ascii_case(f->name.value, "struct_extract")) {
    auto s = resolve_member_type(f->args[0], tables, resolver);
    auto fd = s && s->is_struct() ? s->find_struct_field(*name) : std::nullopt;
    if (!fd) return nullptr;
    type_name = fd->second->type_name;
  } else {
    return nullptr;
  }
  return resolver.main_schema().get_type_def_unchecked(custom_types_lower_ascii(type_name));
}

}  // namespace

std::shared_ptr<const schema::TypeDef> resolve_union_from_column(const Expr& e, const TableReferences* tables,
                                                                 const Resolver& resolver) {
  auto t = resolve_member_type(e, tables, resolver);
  return t && t->is_union() ? t : nullptr;
}

std::shared_ptr<const schema::TypeDef> resolve_struct_from_expr(const Expr& e, const TableReferences* tables,
                                                                const Resolver& resolver) {
  auto t = resolve_member_type(e, tables, resolver);
  return t && t->is_struct() ? t : nullptr;
}

Result<void> validate_custom_type_function_call(std::string_view name, std::span<const Expr> args,
                                                const Resolver& resolver) {
  static constexpr std::string_view kArrayFns[] = {
      "array",          "array_cat",      "array_slice",    "array_length",    "array_append",
      "array_remove",   "array_element",  "array_prepend",  "array_overlap",   "array_contains",
      "array_position", "string_to_array", "array_to_string", "array_set_element", "array_contains_all"};
  static constexpr std::string_view kStructFns[] = {"struct_pack", "struct_extract"};
  static constexpr std::string_view kUnionFns[] = {"union_tag", "union_value", "union_extract"};
  // Every name above starts with 'a', 's' or 'u': a call of any other name is passed at once,
  // without its name folded.
  static constexpr auto kFirstLetters = [] {
    auto ok = [](std::string_view n) { return n[0] == 'a' || n[0] == 's' || n[0] == 'u'; };
    for (auto n : kArrayFns) if (!ok(n)) return false;
    for (auto n : kStructFns) if (!ok(n)) return false;
    for (auto n : kUnionFns) if (!ok(n)) return false;
    return true;
  }();
  static_assert(kFirstLetters);
  if (name.empty()) return {};
  if (const uint8_t c0 = fold_ascii_byte(static_cast<uint8_t>(name[0])); c0 != 'a' && c0 != 's' && c0 != 'u') return {};
  const std::string f = custom_types_lower_ascii(name);
  std::string_view feature;
  for (auto a : kArrayFns)
    if (f == a) feature = "Array features";
  for (auto a : kStructFns)
    if (f == a) feature = "Struct features";
  for (auto a : kUnionFns)
    if (f == a) feature = "Union features";
  if (feature.empty()) return {};
  if (!resolver.custom_types_enabled)
    return make_error(type_error(fmt::format("{} require --experimental-custom-types flag", feature)));
  auto need = [&](size_t n, std::string_view count_word, std::optional<size_t> literal_at) -> Result<void> {
    if (args.size() != n)
      return make_error(type_error(fmt::format("{}() requires exactly {} argument{}", f, count_word, n == 1 ? "" : "s")));
    if (literal_at && !is_string_literal(args[*literal_at]))
      return make_error(type_error(fmt::format("{}() {} argument must be a string literal", f,
                                               *literal_at == 0 ? "first" : "second")));
    return {};
  };
  if (f == "struct_extract") return need(2, "2", 1);
  if (f == "union_tag") return need(1, "1", std::nullopt);
  if (f == "union_value") return need(2, "2", 0);
  if (f == "union_extract") return need(2, "2", 1);
  return {};
}

Result<void> emit_array_element_loop(ProgramBuilder& program, uint32_t array_reg, const Expr& type_expr,
                                     const schema::Column& column, const schema::TypeDef& type, Resolver& resolver) {
  constexpr uint32_t kSlots = 1024;
  const uint32_t a = program.alloc_registers(kSlots + 3);
  program.emit_insn(insn::ArrayLength{.reg = array_reg, .dest = a});
  const uint32_t b = program.alloc_register();
  program.emit_insn(insn::Integer{.value = kSlots, .dest = b});
  BranchOffset fits = program.allocate_label();
  program.emit_insn(insn::Le{.lhs = a, .rhs = b, .target_pc = fits, .flags = {}, .collation = std::nullopt});
  program.emit_insn(insn::Halt{
      .err_code = 19,
      .description = fmt::format("array exceeds maximum element count for custom type transform ({})", kSlots),
      .on_error = std::nullopt,
      .description_reg = std::nullopt});
  program.preassign_label_to_next_insn(fits);
  program.emit_insn(insn::Integer{.value = 1, .dest = a + 1});
  const uint32_t k = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 0, .dest = k});
  const BranchOffset head = program.offset();
  BranchOffset done = program.allocate_label();
  program.emit_insn(insn::Gt{.lhs = a + 1, .rhs = a, .target_pc = done, .flags = {}, .collation = std::nullopt});
  program.emit_insn(insn::ArrayElement{.array_reg = array_reg, .index_reg = a + 1, .dest = a + 2});
  // A NULL element stays NULL, as a NULL column value does: no type expression sees it.
  BranchOffset null_element = program.allocate_label();
  program.emit_insn(insn::IsNull{.reg = a + 2, .target_pc = null_element});
  TRY(emit_type_expr(program, type_expr, a + 2, a + 2, column, type, resolver));
  program.preassign_label_to_next_insn(null_element);
  program.emit_insn(insn::RegCopyOffset{.src = a + 2, .base = a + 3, .offset_reg = k});
  program.emit_insn(insn::AddImm{.reg = a + 1, .value = 1});
  program.emit_insn(insn::AddImm{.reg = k, .value = 1});
  program.emit_insn(insn::Goto{.target_pc = head});
  program.preassign_label_to_next_insn(done);
  program.emit_insn(insn::MakeArrayDynamic{.start_reg = a + 3, .count_reg = a, .dest = array_reg});
  return {};
}

Result<void> emit_custom_type_encode_columns(ProgramBuilder& program, Resolver& resolver,
                                             std::span<const schema::Column> columns,
                                             const std::function<std::optional<uint32_t>(size_t)>& reg_of,
                                             std::string_view table_name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::optional<uint32_t> reg = reg_of(i);
    if (!reg) continue;
    const uint32_t r = *reg;
    const schema::Column& col = columns[i];
    const std::string col_name = col.name ? *col.name : std::string();
    if (col.array_dimensions() != 0) {
      BranchOffset skip = program.allocate_label();
      program.emit_insn(insn::IsNull{.reg = r, .target_pc = skip});
      auto elem = element_type_def(col, resolver);
      if (const auto* c = custom_of(elem); c && c->encode) {
        program.emit_insn(insn::ArrayEncode{.reg = r, .element_affinity = Affinity::Blob, .element_type = "ANY",
                                            .table_name = std::string(table_name), .col_name = col_name});
        TRY(emit_array_element_loop(program, r, *c->encode, col, *elem, resolver));
      }
      const bool any = col.array_dimensions() >= 2 || ast::eq_ignore_ascii_case(col.ty_str, "ANY");
      std::string upper = col.ty_str;
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      program.emit_insn(insn::ArrayEncode{.reg = r,
                                          .element_affinity = any ? Affinity::Blob : affinity_of_type_name(col.ty_str),
                                          .element_type = any ? std::string("ANY") : upper,
                                          .table_name = std::string(table_name),
                                          .col_name = col_name});
      program.preassign_label_to_next_insn(skip);
      continue;
    }
    if (col.ty_str.empty()) continue;
    auto resolved = resolver.main_schema().resolve_type_unchecked(col.ty_str);
    if (!resolved || !*resolved) continue;
    const auto& chain = (*resolved)->chain;
    bool not_null_domain = false;
    bool any_encode = false;
    for (const auto& t : chain) {
      not_null_domain |= t->is_domain && t->not_null;
      if (const auto* c = custom_of(t); c && c->encode) any_encode = true;
    }
    if (!any_encode) continue;
    std::optional<BranchOffset> skip;
    if (!not_null_domain) {
      skip = program.allocate_label();
      program.emit_insn(insn::IsNull{.reg = r, .target_pc = *skip});
    }
    for (const auto& t : chain)
      if (const auto* c = custom_of(t); c && c->encode) TRY(emit_type_expr(program, *c->encode, r, r, col, *t, resolver));
    if (skip) program.preassign_label_to_next_insn(*skip);
  }
  return {};
}

Result<void> emit_array_decode(ProgramBuilder& program, uint32_t reg, const schema::Column& column, Resolver& resolver) {
  auto elem = element_type_def(column, resolver);
  if (const auto* c = custom_of(elem); c && c->decode) TRY(emit_array_element_loop(program, reg, *c->decode, column, *elem, resolver));
  program.emit_insn(insn::ArrayDecode{.reg = reg});
  return {};
}

Result<void> emit_array_decode_for_results(ProgramBuilder& program, std::span<const plan::ResultSetColumn> columns,
                                           const TableReferences* tables, uint32_t first, Resolver& resolver) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const Expr& e = columns[i].expr;
    const uint32_t r = first + static_cast<uint32_t>(i);
    const schema::Column* array_column = nullptr;
    if (const auto* c = e.get_if<Expr::Column>()) {
      // A column is an array exactly when its own declaration says so.
      FoundColumn fc = find_referenced_column(tables, c->table.id, c->column);
      if (fc.column && fc.column->array_dimensions() != 0) array_column = fc.column;
      else continue;
    }
    if (!array_column && !expr_is_array(e, tables, &resolver)) continue;
    BranchOffset skip = program.allocate_label();
    program.emit_insn(insn::IsNull{.reg = r, .target_pc = skip});
    if (array_column)
      TRY(emit_array_decode(program, r, *array_column, resolver));
    else
      program.emit_insn(insn::ArrayDecode{.reg = r});
    program.preassign_label_to_next_insn(skip);
  }
  return {};
}

bool scalar_subquery_keeps_stored_array(const plan::SelectPlan& plan, const Resolver& resolver) {
  if (!plan.query_destination.is<plan::QueryDestination::RowValueSubqueryResult>() || plan.result_columns.size() != 1)
    return false;
  const Expr& e = plan.result_columns[0].expr;
  if (!expr_is_array(e, &plan.table_references, &resolver)) return false;
  if (const auto* c = e.get_if<Expr::Column>()) {
    FoundColumn fc = find_referenced_column(&plan.table_references, c->table.id, c->column);
    if (fc.column) {
      const auto* custom = custom_of(element_type_def(*fc.column, resolver));
      if (custom && custom->decode) return false;
    }
  }
  return true;
}

}  // namespace vantu::core
