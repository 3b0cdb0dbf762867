// Views' expansion marks, custom types and domains, and sequences.
#include "engine/schema/objects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/schema/expr_walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;

Result<void> ViewExpansion::process(const View& view) {
  if (std::find(active_.begin(), active_.end(), &view) != active_.end())
    return make_error(NerthError::ParseError("view " + view.name + " is circularly defined"));
  active_.push_back(&view);
  return {};
}

void ViewExpansion::done(const View& view) {
  auto it = std::find(active_.begin(), active_.end(), &view);
  if (it != active_.end()) active_.erase(it);
}

namespace {

// A member's type text keeps its array dimensions as trailing "[]" pairs: "integer[]" is an array
// of integers, stored as an array record.
std::string member_type_text(const ast::Type& type) {
  std::string out = type.name;
  for (uint32_t d = 0; d < type.array_dimensions; ++d) out += "[]";
  return out;
}

Affinity member_affinity(const ast::Type& type) {
  return type.array_dimensions ? Affinity::Blob : affinity_of_type_name(type.name);
}

}  // namespace

Result<TypeDef> TypeDef::from_create_type(std::string name, const ast::CreateTypeBody& body, bool is_builtin,
                                          std::string sql) {
  TypeDef t;
  t.name = std::move(name);
  t.sql = std::move(sql);
  t.is_builtin = is_builtin;
  if (const auto* c = body.get_if<ast::CreateTypeBody::CustomType>()) {
    t.kind = Custom{c->params, c->base, c->operators, c->encode, c->decode, c->default_};
  } else if (const auto* s = body.get_if<ast::CreateTypeBody::Struct>()) {
    Struct st;
    for (const auto& f : s->fields)
      st.fields.push_back(StructFieldDef{f.name.value, member_type_text(f.field_type), member_affinity(f.field_type)});
    t.kind = std::move(st);
  } else if (const auto* u = body.get_if<ast::CreateTypeBody::Union>()) {
    if (u->fields.size() > kMaxUnionVariants)
      return make_error(NerthError::ParseError(
          fmt::format("UNION type cannot have more than 256 variants (got {})", u->fields.size())));
    Union un;
    auto names = std::make_shared<std::vector<std::string>>();
    for (size_t i = 0; i < u->fields.size(); ++i) {
      const auto& f = u->fields[i];
      un.variants.push_back(
          UnionVariantDef{f.name.value, member_type_text(f.field_type), member_affinity(f.field_type), static_cast<uint8_t>(i)});
      names->push_back(f.name.value);
    }
    un.variant_names = std::move(names);
    t.kind = std::move(un);
  }
  return t;
}

TypeDef TypeDef::from_domain(std::string name, std::string base, bool not_null,
                             const std::vector<ast::DomainConstraint>& constraints,
                             std::optional<ast::Expr> default_, std::string sql) {
  TypeDef t;
  t.name = std::move(name);
  t.sql = std::move(sql);
  Custom c;
  c.base = std::move(base);
  c.default_ = std::move(default_);
  t.kind = std::move(c);
  for (const auto& dc : constraints) t.domain_constraints.emplace_back(dc.name, dc.check);
  t.not_null = not_null;
  t.is_domain = true;
  return t;
}

std::string TypeDef::value_input_type() const {
  const auto* c = std::get_if<Custom>(&kind);
  if (!c) return "blob";
  for (const auto& p : c->params)
    if (eq_ignore_ascii_case(p.name, "value") && p.ty) return *p.ty;
  return c->base;
}

std::vector<ast::TypeParam> TypeDef::user_params() const {
  std::vector<ast::TypeParam> out;
  if (const auto* c = std::get_if<Custom>(&kind))
    for (const auto& p : c->params)
      if (!eq_ignore_ascii_case(p.name, "value")) out.push_back(p);
  return out;
}

std::vector<std::string> TypeDef::variant_names() const {
  const auto* u = std::get_if<Union>(&kind);
  return u && u->variant_names ? *u->variant_names : std::vector<std::string>{};
}

ast::Expr rewrite_value_to_column(const ast::Expr& expr, const std::string& column) {
  ast::Expr copy = expr;
  walk_expr(copy, [&](ast::Expr& e) {
    if (const auto* id = e.get_if<ast::Expr::Id>(); id && eq_ignore_ascii_case(id->name.value, "value")) {
      e = ast::Expr{ast::Expr::Id{ast::Name::bare(column)}};
      return false;
    }
    return true;
  });
  return copy;
}

Result<Sequence> Sequence::new_(std::string name, std::optional<int64_t> start, std::optional<int64_t> increment,
                                std::optional<int64_t> min_value, std::optional<int64_t> max_value, bool cycle) {
  Sequence s;
  s.name = std::move(name);
  s.increment = increment.value_or(1);
  if (s.increment == 0) return make_error(NerthError::ParseError("INCREMENT must not be zero"));
  s.min_value = min_value.value_or(s.increment > 0 ? 1 : INT64_MIN);
  s.max_value = max_value.value_or(s.increment > 0 ? INT64_MAX : -1);
  if (s.min_value >= s.max_value)
    return make_error(NerthError::ParseError(
        fmt::format("MINVALUE ({}) must be less than MAXVALUE ({})", s.min_value, s.max_value)));
  s.start = start.value_or(s.increment > 0 ? s.min_value : s.max_value);
  if (s.start < s.min_value)
    return make_error(NerthError::ParseError(
        fmt::format("START value ({}) cannot be less than MINVALUE ({})", s.start, s.min_value)));
  if (s.start > s.max_value)
    return make_error(NerthError::ParseError(
        fmt::format("START value ({}) cannot be greater than MAXVALUE ({})", s.start, s.max_value)));
  s.cycle = cycle;
  return s;
}

std::string autoincrement_sequence_name(std::string_view table_name) {
  return std::string(AUTOINCREMENT_SEQUENCE_PREFIX) + std::string(table_name);
}

}  // namespace vantu::core::schema
