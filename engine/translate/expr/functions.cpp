// Function calls in expressions: resolving a name among the built-in functions, the checks of each
// function's arguments, the special forms compiled inline (coalesce, ifnull, iif, likely, unlikely,
// likelihood, array and struct constructors and accessors) and the generic call.
//
// Names are resolved through the function catalogue; the Function instruction carries the resolved
// function and the argument count.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/translate/builtin_extension_calls.hpp"
#include "engine/translate/ddl/sequence.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/numeric_text.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

NerthError functions_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

using functions::Func;
using functions::JsonFunc;
using functions::MathFunc;
using functions::ScalarFunc;
using functions::VectorFunc;

// Aggregate and window names that the catalogue leaves to the planner: a call of one of them in an
// expression is a misuse, not an unknown function.
constexpr std::string_view kPlannerAggregates[] = {"mode", "percentile_cont", "percentile_disc", "median", "percentile"};
constexpr std::string_view kWindowOnly[] = {"rank", "dense_rank", "percent_rank", "cume_dist", "ntile",
                                            "lag", "lead", "first_value", "last_value", "nth_value"};

template <size_t N>
bool in(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Call {
  ProgramBuilder& program;
  const TableReferences* tables;
  Resolver& resolver;
  const std::vector<Expr>& args;
  std::string name;  // lower case, as written
  Func func;
  uint32_t target;

  size_t n() const { return args.size(); }
  Result<uint32_t> fail(std::string_view text) const {
    return make_error(functions_parse_error(fmt::format(fmt::runtime(text), name)));
  }
  // Arguments into `regs` consecutive registers (at least n), the first `skip` left unwritten.
  Result<uint32_t> into_registers(size_t regs, size_t skip = 0) {
    const uint32_t count = static_cast<uint32_t>(std::max(regs, n() + skip));
    const uint32_t start = count ? program.alloc_registers(count) : target;
    for (size_t i = 0; i < n(); ++i)
      TRY(translate_expr(program, tables, args[i], start + static_cast<uint32_t>(skip + i), resolver));
    TRY(emit_function_insn(program, func, start + static_cast<uint32_t>(skip), static_cast<uint32_t>(n()), target));
    return target;
  }
  Result<uint32_t> call() { return into_registers(n()); }
  // A call that compares its arguments (min and max of several, nullif): under the collation of
  // its first argument that has one (an explicit COLLATE, or the column it reads, BINARY when the
  // column declares none), else BINARY.
  Result<uint32_t> collated_call() {
    std::optional<CollationSeq> coll;
    for (const Expr& a : args) {
      auto ctx = comparison_operand_collation(a, tables, resolver.symbol_table());
      if (ctx && *ctx) {
        coll = (*ctx)->first;
        break;
      }
    }
    if (!coll || *coll == CollationSeq::Binary() || coll->kind() == CollationSeq::Kind::Unset) return call();
    const uint32_t start = n() ? program.alloc_registers(static_cast<uint32_t>(n())) : target;
    for (size_t i = 0; i < n(); ++i) TRY(translate_expr(program, tables, args[i], start + static_cast<uint32_t>(i), resolver));
    program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = start, .dest = target,
                                     .func = std::make_shared<const FuncCtx>(func, static_cast<uint32_t>(n()), coll)});
    return target;
  }
  Result<uint32_t> exactly(size_t k, std::string_view none_msg, std::string_view other_msg) {
    if (n() == 0 && k != 0) return fail(none_msg);
    if (n() != k) return fail(other_msg);
    return call();
  }
  Result<uint32_t> one_or_two() {
    if (n() == 0) return fail("{} function with no arguments");
    if (n() > 2) return fail("{} function called with more than 2 arguments");
    return call();
  }
  Result<uint32_t> no_arguments_call(std::string_view msg) {
    if (n() != 0) return fail(msg);
    const uint32_t start = program.alloc_register();
    TRY(emit_function_insn(program, func, start, 0, target));
    return target;
  }
};

Result<uint32_t> likelihood_check(const Expr& arg) {
  const auto* lit = skip_single_parens(arg).get_if<Expr::Literal>();
  if (!lit || lit->kind != ast::Literal::Kind::Numeric)
    return make_error(functions_parse_error("second argument to likelihood() must be a constant between 0.0 and 1.0"));
  auto v = parse_f64_exact(lit->text);
  if (!v) return make_error(functions_parse_error("second argument to likelihood() must be a floating point constant"));
  if (*v < 0.0 || *v > 1.0)
    return make_error(functions_parse_error("second argument to likelihood() must be a constant between 0.0 and 1.0"));
  if (lit->text.find('.') == std::string::npos)
    return make_error(functions_parse_error("second argument to likelihood() must be a floating point number with decimal point"));
  return 0u;
}

Result<uint32_t> translate_conditional(Call& c) {
  auto& p = c.program;
  const auto reuse = NoConstantOptReason::RegisterReuse;
  if (c.name == "coalesce") {
    if (c.n() == 0) return c.fail("{} function with no arguments");
    if (c.n() == 1) return c.fail("{} function with less than 2 arguments");
    BranchOffset end = p.allocate_label();
    for (size_t i = 0; i < c.n(); ++i) {
      TRY(translate_expr_no_constant_opt(p, c.tables, c.args[i], c.target, c.resolver, reuse));
      if (i + 1 < c.n()) p.emit_insn(insn::NotNull{.reg = c.target, .target_pc = end});
    }
    p.preassign_label_to_next_insn(end);
    return c.target;
  }
  if (c.name == "ifnull") {
    if (c.n() != 2) return c.fail("{} function requires exactly 2 arguments");
    uint32_t r = p.alloc_register();
    TRY(translate_expr_no_constant_opt(p, c.tables, c.args[0], r, c.resolver, reuse));
    BranchOffset l = p.allocate_label();
    p.emit_insn(insn::NotNull{.reg = r, .target_pc = l});
    TRY(translate_expr_no_constant_opt(p, c.tables, c.args[1], r, c.resolver, reuse));
    p.preassign_label_to_next_insn(l);
    p.emit_insn(insn::Copy{.src_reg = r, .dst_reg = c.target, .extra_amount = 0});
    return c.target;
  }
  // iif(c1, x1, c2, x2, ..., [else])
  if (c.n() == 0) return c.fail("{} function with no arguments");
  if (c.n() == 1) return c.fail("{} function with less than 2 arguments");
  BranchOffset end = p.allocate_label();
  size_t i = 0;
  for (; i + 1 < c.n(); i += 2) {
    BranchOffset next = p.allocate_label();
    TRY(translate_branch_test(p, c.tables, c.args[i], false, next, c.resolver));
    TRY(translate_expr_no_constant_opt(p, c.tables, c.args[i + 1], c.target, c.resolver, reuse));
    p.emit_insn(insn::Goto{.target_pc = end});
    p.preassign_label_to_next_insn(next);
  }
  if (i < c.n())
    TRY(translate_expr_no_constant_opt(p, c.tables, c.args[i], c.target, c.resolver, reuse));
  else
    p.emit_insn(insn::Null{.dest = c.target, .dest_end = std::nullopt});
  p.preassign_label_to_next_insn(end);
  return c.target;
}

// struct_extract(s, 'field'), union_value('variant', v), union_tag(u), union_extract(u, 'variant'):
// the field or variant is found through the declared type of the operand, or, for union_value,
// through the union-typed column being written.
Result<uint32_t> translate_struct_union_call(Call& c, std::string_view f) {
  ProgramBuilder& p = c.program;
  const size_t want = f == "union_tag" ? 1 : 2;
  if (c.n() == 0) return c.fail("{} function with no arguments");
  if (c.n() != want)
    return c.fail(want == 1 ? "{} function called with not exactly 1 arguments"
                            : "{} function called with not exactly 2 arguments");
  if (f == "struct_extract") {
    const std::string field = TRY(extract_string_literal(c.args[1]));
    auto type = resolve_struct_from_expr(c.args[0], c.tables, c.resolver);
    auto found = type ? type->find_struct_field(field) : std::nullopt;
    if (!found) return make_error(functions_parse_error(fmt::format("cannot resolve struct field '{}' for struct_extract", field)));
    const uint32_t s = p.alloc_register();
    TRY(translate_expr(p, c.tables, c.args[0], s, c.resolver));
    p.emit_insn(insn::StructField{.src_reg = s, .field_index = static_cast<uint32_t>(found->first), .dest = c.target});
    return c.target;
  }
  if (f == "union_value") {
    const std::string tag = TRY(extract_string_literal(c.args[0]));
    const auto target_type = p.target_union_type;
    if (!target_type || !target_type->is_union())
      return make_error(functions_parse_error("union_value() can only be used in INSERT/UPDATE targeting a union-typed column"));
    auto variant = target_type->find_union_variant(tag);
    if (!variant)
      return make_error(functions_parse_error(fmt::format("unknown variant '{}' in union type '{}'", tag, target_type->name)));
    const uint32_t v = p.alloc_register();
    {
      // The inner value is compiled for the variant's type: a nested union or struct names its own
      // variants or fields.
      ValueTargetScope scope(p, value_target_type(member_column(variant->second->type_name), true, c.resolver));
      TRY(translate_expr(p, c.tables, c.args[1], v, c.resolver));
    }
    p.emit_insn(insn::UnionPack{.tag_index = variant->first, .value_reg = v, .dest = c.target});
    return c.target;
  }
  if (f == "union_tag") {
    auto type = resolve_union_from_column(c.args[0], c.tables, c.resolver);
    const uint32_t u = p.alloc_register();
    TRY(translate_expr(p, c.tables, c.args[0], u, c.resolver));
    p.emit_insn(insn::UnionTag{.src_reg = u, .dest = c.target,
                               .tag_names = type ? type->variant_names() : std::vector<std::string>{}});
    return c.target;
  }
  const std::string variant = TRY(extract_string_literal(c.args[1]));
  auto type = resolve_union_from_column(c.args[0], c.tables, c.resolver);
  auto tag = type ? type->resolve_union_tag_index(variant) : std::nullopt;
  if (!tag) return make_error(functions_parse_error(fmt::format("cannot resolve union variant '{}' for union_extract", variant)));
  const uint32_t u = p.alloc_register();
  TRY(translate_expr(p, c.tables, c.args[0], u, c.resolver));
  p.emit_insn(insn::UnionExtract{.src_reg = u, .expected_tag = *tag, .dest = c.target});
  return c.target;
}

// length(), octet_length() or typeof() of one argument. When the argument is read by one Column
// instruction and nothing else (a stored column, no affinity or decoding after the read), the read
// and the call become one ColumnSize, which answers from the record header where that suffices and
// so leaves a large value's overflow pages unread.
Result<uint32_t> size_call(Call& c, std::string_view f) {
  auto& p = c.program;
  const uint32_t arg = p.alloc_register();
  const uint32_t at = p.insn_count();
  TRY(translate_expr(p, c.tables, c.args[0], arg, c.resolver));
  if (p.insn_count() == at + 1 && p.insns()[at].is<insn::Column>()) {
    const insn::Column read = p.insns()[at].get<insn::Column>();
    if (read.dest == arg) {
      const uint8_t of = f == "length" ? 0 : f == "octet_length" ? 1 : 2;
      p.insn_at(at) = insn::ColumnSize{
          .cursor_id = read.cursor_id, .column = read.column, .dest = c.target, .default_ = read.default_, .of = of};
      return c.target;
    }
  }
  TRY(emit_function_insn(p, c.func, arg, 1, c.target));
  return c.target;
}

Result<uint32_t> translate_scalar(Call& c) {
  const std::string_view f = functions::name_of(c.func.as_scalar());
  auto& p = c.program;
  static constexpr std::string_view kOne[] = {
      "abs", "upper", "lower", "randomblob", "length", "octet_length", "sign", "soundex", "typeof", "unicode", "unistr",
      "unistr_quote", "quote", "zeroblob", "sequence_watermark_experimental", "load_extension"};
  if (f == "cast") VANTU_PANIC("internal error: entered unreachable code: this is always ast::Expr::Cast");
  if (f == "changes" || f == "total_changes") return c.no_arguments_call("{} function with more than 0 arguments");
  if (f == "random") return c.no_arguments_call("{} function with arguments");
  if (f == "last_insert_rowid") {
    TRY(emit_function_insn(p, c.func, p.alloc_register(), 0, c.target));
    return c.target;
  }
  if ((f == "length" || f == "octet_length" || f == "typeof") && c.n() == 1) return size_call(c, f);
  if (in(f, kOne)) return c.exactly(1, "{} function with no arguments", "{} function called with not exactly 1 arguments");
  if (f == "hex") return c.exactly(1, "hex function must have exactly 1 argument", "hex function must have exactly 1 argument");
  if (f == "table_columns_json_array")
    return c.exactly(1, "table_columns_json_array() function must have exactly 1 argument",
                     "table_columns_json_array() function must have exactly 1 argument");
  if (f == "trim" || f == "ltrim" || f == "rtrim" || f == "round" || f == "unhex") return c.one_or_two();
  if (f == "nullif") {
    if (c.n() != 2) return c.fail("{} function must have two argument");
    return c.collated_call();
  }
  if (f == "instr") return c.exactly(2, "{} function must have two argument", "{} function must have two argument");
  if (f == "timediff") return c.exactly(2, "{} function with no arguments", "{} function called with not exactly 2 arguments");
  if (f == "bin_record_json_object")
    return c.exactly(2, "bin_record_json_object() function must have exactly 2 arguments",
                     "bin_record_json_object() function must have exactly 2 arguments");
  if (f == "replace")
    return c.exactly(3, "wrong number of arguments to function {}()", "wrong number of arguments to function {}()");
  if (f == "substr" || f == "substring") {
    if (c.n() != 2 && c.n() != 3) return c.fail("{} function with wrong number of arguments");
    return c.into_registers(3);
  }
  if (f == "date" || f == "time" || f == "datetime" || f == "julianday" || f == "unixepoch" || f == "strftime")
    return c.into_registers(std::max<size_t>(1, c.n()));
  if (f == "concat") {
    if (c.n() < 1) return c.fail("wrong number of arguments to function {}()");
    return c.call();
  }
  if (f == "concat_ws") {
    if (c.n() < 2) return c.fail("wrong number of arguments to function {}()");
    return c.into_registers(c.n() + 1, 1);
  }
  if (f == "min" || f == "max") {
    if (c.n() == 0) return c.fail("{} function with no arguments");
    return c.collated_call();
  }
  if (f == "glob" || f == "like") {
    if (c.n() < 2) return c.fail("{} function with less than 2 arguments");
    return c.call();
  }
  if (f == "sqlite_version" || f == "vantu_version" || f == "sqlite_source_id") {
    if (c.n() != 0) return make_error(functions_parse_error("sqlite_version function with arguments"));
    uint32_t r = p.alloc_register();
    TRY(emit_function_insn(p, c.func, r, 0, r));
    p.emit_insn(insn::Copy{.src_reg = r, .dst_reg = c.target, .extra_amount = 0});
    return c.target;
  }
  if (f == "likely" || f == "unlikely") {
    if (c.n() != 1)
      return make_error(functions_parse_error(f == "likely" ? "likely function must have exactly 1 argument"
                                                  : "Unlikely function must have exactly 1 argument"));
    return translate_expr(p, c.tables, c.args[0], c.target, c.resolver);
  }
  if (f == "likelihood") {
    if (c.n() != 2) return make_error(functions_parse_error("likelihood() function must have exactly 2 arguments"));
    TRY(likelihood_check(c.args[1]));
    return translate_expr(p, c.tables, c.args[0], c.target, c.resolver);
  }
  if (f == "coalesce" || f == "ifnull" || f == "iif") return translate_conditional(c);
  if (f == "nextval" || f == "setval")
    return ddl::translate_sequence_function(p, c.tables, c.args, c.func, f == "setval", c.target, c.resolver);
  if (f == "attach") return c.fail("ATTACH should be handled at statement level, not as expression");
  if (f == "detach") return c.fail("DETACH should be handled at statement level, not as expression");
  if (f == "stat_init" || f == "stat_push" || f == "stat_get") return c.fail("{} is an internal function used by ANALYZE");
  if (f == "conn_txn_id" || f == "is_autocommit") return c.fail("{} is an internal function used by CDC");
  if (f == "array" || f == "struct_pack") {
    // A struct built for a struct-typed column compiles each field for the field's own type: a
    // union field names its variants, a struct field its fields, and an array field is checked and
    // stored as an array, as an array column's value is.
    const auto target = p.target_union_type;
    const auto* fields = f == "struct_pack" && target ? std::get_if<schema::TypeDef::Struct>(&target->kind) : nullptr;
    const uint32_t start = c.n() ? p.alloc_registers(static_cast<uint32_t>(c.n())) : 0;
    for (size_t i = 0; i < c.n(); ++i) {
      const uint32_t r = start + static_cast<uint32_t>(i);
      const schema::StructFieldDef* field = fields && i < fields->fields.size() ? &fields->fields[i] : nullptr;
      const std::optional<schema::Column> as_column =
          field ? std::optional<schema::Column>(member_column(field->type_name)) : std::nullopt;
      {
        ValueTargetScope scope(p, as_column ? value_target_type(*as_column, true, c.resolver) : nullptr);
        TRY(translate_expr(p, c.tables, c.args[i], r, c.resolver));
      }
      if (as_column && as_column->array_dimensions() != 0) {
        const std::string_view element = as_column->ty_str;
        const bool any = as_column->array_dimensions() >= 2 || eq_ignore_ascii_case(element, "ANY");
        std::string upper(element);
        for (char& ch : upper)
          if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        BranchOffset skip = p.allocate_label();
        p.emit_insn(insn::IsNull{.reg = r, .target_pc = skip});
        p.emit_insn(insn::ArrayEncode{.reg = r,
                                      .element_affinity = any ? Affinity::Blob : affinity_of_type_name(element),
                                      .element_type = any ? std::string("ANY") : upper,
                                      .table_name = target->name,
                                      .col_name = field->name});
        p.preassign_label_to_next_insn(skip);
      }
    }
    p.emit_insn(insn::MakeArray{.start_reg = start, .count = static_cast<uint32_t>(c.n()), .dest = c.target});
    return c.target;
  }
  if (f == "array_element" && c.n() == 2) {
    uint32_t a = p.alloc_register(), i = p.alloc_register();
    TRY(translate_expr(p, c.tables, c.args[0], a, c.resolver));
    TRY(translate_expr(p, c.tables, c.args[1], i, c.resolver));
    p.emit_insn(insn::ArrayElement{.array_reg = a, .index_reg = i, .dest = c.target});
    return c.target;
  }
  if (f == "array_set_element" && c.n() == 3) {
    uint32_t a = p.alloc_register(), i = p.alloc_register(), v = p.alloc_register();
    TRY(translate_expr(p, c.tables, c.args[0], a, c.resolver));
    TRY(translate_expr(p, c.tables, c.args[1], i, c.resolver));
    TRY(translate_expr(p, c.tables, c.args[2], v, c.resolver));
    p.emit_insn(insn::ArraySetElement{.array_reg = a, .index_reg = i, .value_reg = v, .dest = c.target});
    return c.target;
  }
  if (f == "struct_extract" || f == "union_value" || f == "union_tag" || f == "union_extract")
    return translate_struct_union_call(c, f);
  return c.call();
}

Result<uint32_t> translate_math(Call& c) {
  switch (functions::arity(c.func.as_math())) {
    case 0:
      if (c.n() != 0) return c.fail("{} function with arguments");
      TRY(emit_function_insn(c.program, c.func, 0, 0, c.target));
      return c.target;
    case 3: return c.one_or_two();
    case 2: return c.exactly(2, "{} function with no arguments", "{} function called with not exactly 2 arguments");
    default: break;
  }
  return c.exactly(1, "{} function with no arguments", "{} function called with not exactly 1 arguments");
}

Result<uint32_t> translate_vector(Call& c) {
  const std::string_view f = functions::name_of(c.func.as_vector());
  size_t k = 1;
  if (f.starts_with("vector_distance") || f == "vector_concat") k = 2;
  if (f == "vector_slice") k = 3;
  return c.exactly(k, "{} function with no arguments", fmt::format("{{}} function called with not exactly {} arguments", k));
}

Result<uint32_t> translate_json(Call& c) {
  const std::string_view f = functions::name_of(c.func.as_json());
  if (f == "->" || f == "->>")
    VANTU_PANIC("internal error: entered unreachable code: These two functions are only reachable via the -> and ->> operators");
  if (f == "json" || f == "jsonb" || f == "json_valid" || f == "json_quote")
    return c.exactly(1, "{} function with no arguments", "{} function called with not exactly 1 arguments");
  if (f == "json_error_position")
    return c.exactly(1, "{} function with not exactly 1 argument", "{} function with not exactly 1 argument");
  if (f == "json_array_length" || f == "json_type" || f == "json_pretty") return c.one_or_two();
  if (f == "json_object" || f == "jsonb_object") {
    if (c.n() % 2 != 0) return c.fail("{} function requires an even number of arguments");
    return c.call();
  }
  if (f == "json_patch" || f == "jsonb_patch")
    return c.exactly(2, "{} function with no arguments", "{} function called with not exactly 2 arguments");
  if (f == "json_remove") return c.into_registers(std::max<size_t>(1, c.n()));
  return c.call();
}

// The context of a call: a built-in scalar, math, JSON, vector or full-text function keeps no
// state in it, so the programs this thread builds share one context per function and argument
// count (the last 16 made are kept); any other function gets a context of its own.
std::shared_ptr<const FuncCtx> func_ctx(const Func& func, uint32_t argc) {
  switch (func.kind()) {
    case Func::Kind::Scalar:
    case Func::Kind::Math:
    case Func::Kind::Json:
    case Func::Kind::Vector:
    case Func::Kind::Fts: break;
    default: return std::make_shared<const FuncCtx>(func, argc);
  }
  thread_local std::array<std::shared_ptr<const FuncCtx>, 16> recent;
  thread_local size_t next = 0;
  for (const auto& c : recent)
    if (c && c->arg_count == argc && c->func == func) return c;
  auto made = std::make_shared<const FuncCtx>(func, argc);
  recent[next++ % recent.size()] = made;
  return made;
}

}  // namespace

Result<void> emit_function_insn(ProgramBuilder& program, const functions::Func& func, uint32_t start, uint32_t argc,
                                uint32_t target) {
  program.emit_insn(
      insn::Function{.constant_mask = 0, .start_reg = start, .dest = target, .func = func_ctx(func, argc)});
  return {};
}

Result<void> emit_function_insn(ProgramBuilder& program, std::string_view name, uint32_t start, uint32_t argc,
                                uint32_t target) {
  std::optional<Func> func;
  if (name == "->") func = Func::json(JsonFunc::JsonArrowExtract);
  else if (name == "->>") func = Func::json(JsonFunc::JsonArrowShiftExtract);
  else func = TRY(Func::resolve_function(name, argc));
  if (!func && (name == "match" || name == "regexp"))
    return make_error(functions_parse_error(fmt::format("no such function: {}", name)));
  // Any other name comes from a type definition and names a function its extension registers;
  // the call runs through that registration.
  if (!func) func = Func::external(std::make_shared<const functions::ExternalFunc>(functions::ExternalFunc{std::string(name)}));
  return emit_function_insn(program, *func, start, argc, target);
}

Result<uint32_t> translate_function_call(ProgramBuilder& program, const TableReferences* tables, const Expr& call,
                                         uint32_t target, Resolver& resolver) {
  static const std::vector<Expr> kNoArgs;
  const auto* fc = call.get_if<Expr::FunctionCall>();
  const auto* star = call.get_if<Expr::FunctionCallStar>();
  const std::string& written = fc ? fc->name.value : star->name.value;
  const std::vector<Expr>& args = fc ? fc->args : kNoArgs;
  const bool over = fc ? fc->filter_over.over_clause.has_value() : star->filter_over.over_clause.has_value();
  std::string name = lower_ascii(written);
  TRY(validate_custom_type_function_call(name, args, resolver));
  auto misuse_agg = [&] {
    return make_error(functions_parse_error(fmt::format("misuse of {} function {}({})", over ? "window" : "aggregate", name,
                                              star ? "*" : "")));
  };
  // A built-in extension function an extension removed is unknown; one it replaced is the
  // extension's.
  const BuiltinExtensionCall builtin = builtin_extension_call(resolver.symbol_table(), name);
  if (builtin.kind == BuiltinExtensionCall::Kind::Removed)
    return make_error(functions_parse_error(fmt::format("no such function: {}", written)));
  std::optional<Func> resolved;
  if (builtin.kind == BuiltinExtensionCall::Kind::Replaced) {
    auto ext = resolver.symbol_table()->resolve_function(written, args.size());
    if (!ext)
      return make_error(functions_parse_error(fmt::format("wrong number of arguments to function {}()", written)));
    if (ext->is_aggregate) return misuse_agg();
    resolved = Func::external(std::move(ext));
  } else {
    resolved = TRY(Func::resolve_function(written, args.size()));
  }
  // Then the functions extensions registered on the connection.
  if (!resolved && resolver.symbol_table())
    if (auto ext = resolver.symbol_table()->resolve_function(written, args.size())) {
      if (ext->is_aggregate) return misuse_agg();
      resolved = Func::external(std::move(ext));
    }
  if (!resolved) {
    if (name == "attach") return make_error(functions_parse_error("ATTACH should be handled at statement level, not as expression"));
    if (name == "detach") return make_error(functions_parse_error("DETACH should be handled at statement level, not as expression"));
    if (name == "stat_init" || name == "stat_push" || name == "stat_get")
      return make_error(functions_parse_error(fmt::format("{} is an internal function used by ANALYZE", name)));
    if (in(name, kPlannerAggregates)) return misuse_agg();
    if (in(name, kWindowOnly)) return make_error(functions_parse_error(fmt::format("misuse of window function {}()", name)));
    return make_error(functions_parse_error(fmt::format("no such function: {}", written)));
  }
  switch (resolved->kind()) {
    case Func::Kind::Agg: return misuse_agg();
    case Func::Kind::Window: return make_error(functions_parse_error(fmt::format("misuse of window function {}()", name)));
    default: break;
  }
  if (star && (name == "json_object" || name == "jsonb_object") && (!tables || tables->joined_tables.empty()))
    return make_error(functions_parse_error(fmt::format("{}(*) requires a FROM clause", name)));
  Call c{program, tables, resolver, args, std::move(name), *resolved, target};
  switch (resolved->kind()) {
    case Func::Kind::Scalar: return translate_scalar(c);
    case Func::Kind::Math: return translate_math(c);
    case Func::Kind::Vector: return translate_vector(c);
    case Func::Kind::Json: return translate_json(c);
    default: break;
  }
  return c.call();
}

}  // namespace vantu::core
