// Constant column defaults (see column_default.hpp).
#include "engine/translate/expr/column_default.hpp"

#include "engine/assert.hpp"
#include "engine/numeric/numeric.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/util/numeric_text.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

NerthError non_constant_default() { return NerthError::ParseError("Cannot add a column with non-constant default"); }

// 0 - v, as the `-` operator computes it: NULL stays NULL, a text or blob operand is read as a
// number ('abc' is 0), and the one integer without a negative becomes a real.
Value negated(const Value& v) {
  const std::optional<Numeric> n = Numeric::from_value(v);
  if (!n) return Value::null();
  const std::optional<Numeric> r = Numeric::checked_sub(Numeric::Integer(0), *n);
  return r ? Value::numeric(*r) : Value::null();
}

}  // namespace

std::vector<uint8_t> decode_hex_blob(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    VANTU_ASSERT(hi >= 0 && lo >= 0, "parser validated hex digit");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<Value> literal_default_value(const ast::Literal& lit) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric: return parse_numeric_literal(lit.text);
    case K::String: return Value::from_text(sanitize_string(lit.text));
    case K::Blob: return Value::from_blob(decode_hex_blob(lit.text));
    case K::Null: return Value::null();
    case K::True: return Value::integer(1);
    case K::False: return Value::integer(0);
    case K::Keyword:
    case K::CurrentDate:
    case K::CurrentTime:
    case K::CurrentTimestamp: return make_error(non_constant_default());
  }
  return make_error(non_constant_default());
}

Result<Value> eval_constant_default_value(const ast::Expr& e) {
  using E = ast::Expr;
  if (const auto* p = e.get_if<E::Parenthesized>()) {
    if (p->exprs.size() != 1) return make_error(non_constant_default());
    return eval_constant_default_value(p->exprs[0]);
  }
  if (const auto* id = e.get_if<E::Id>()) return Value::from_text(id->name.value);
  if (const auto* n = e.get_if<E::Name>()) return Value::from_text(n->name.value);
  if (const auto* lit = e.get_if<E::Literal>()) return literal_default_value(*lit);
  if (const auto* u = e.get_if<E::Unary>()) {
    if (u->op == ast::UnaryOperator::Positive) return eval_constant_default_value(*u->expr);
    // NOT and ~ change their operand's value; they are computed when a row is written only.
    if (u->op != ast::UnaryOperator::Negative) return make_error(non_constant_default());
    // A negative number literal is read with its sign, so that the smallest integer stays one.
    if (const auto* lit = u->expr->get_if<E::Literal>(); lit && lit->kind == ast::Literal::Kind::Numeric)
      return parse_numeric_literal("-" + lit->text);
    return negated(TRY(eval_constant_default_value(*u->expr)));
  }
  return make_error(non_constant_default());
}

std::optional<Value> default_value_of(const schema::Column& col, bool table_is_strict) {
  if (!col.default_) return std::nullopt;
  Result<Value> v = eval_constant_default_value(*col.default_);
  if (!v || v->is_null()) return std::nullopt;
  apply_affinity(*v, col.affinity_with_strict(table_is_strict));
  return std::move(*v);
}

}  // namespace vantu::core
