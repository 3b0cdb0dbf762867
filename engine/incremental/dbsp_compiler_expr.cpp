// The circuit compiler's expression side (dbsp_compiler_expr.hpp).
//
// Departures from a plain translation, each so that a view keeps equal to its SELECT:
//   1. A whole real literal keeps its fraction when turned back into SQL text (3.0, not 3), so
//      that a / 2.0 still divides as real.
//   2. Filter columns are looked up with their qualifier: over a join of t and w, w.b names w's
//      column even where t also has a column b.
//   3. An aggregate call outside the result columns (HAVING count(*) > 1) is refused: evaluated per
//      row it would not be the group's aggregate.
#include "engine/incremental/dbsp_compiler_expr.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vantu::core::incremental {

namespace ast = parser::ast;
using logical::Column;
using logical::LogicalExpr;
using logical::LogicalSchema;

namespace {

NerthError dbsp_compiler_expr_refuse(std::string msg) { return NerthError::ParseError(std::move(msg)); }

std::optional<std::string_view> dbsp_compiler_expr_qualifier_of(const Column& c) {
  return c.table ? std::optional<std::string_view>(*c.table) : std::nullopt;
}

std::string opt_debug(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

bool is_simple_operand(const LogicalExpr& e) { return e.is<Column>() || e.is<LogicalExpr::Literal>(); }

bool is_comparison(ast::Operator op) {
  using O = ast::Operator;
  return op == O::Equals || op == O::NotEquals || op == O::Greater || op == O::GreaterEquals || op == O::Less ||
         op == O::LessEquals;
}

// Whether a value of the expression is always 1, 0 or NULL, so that "= 1" tests it as WHERE would.
bool is_truth_valued(const LogicalExpr& e) {
  if (e.is<LogicalExpr::IsNull>() || e.is<LogicalExpr::Like>() || e.is<LogicalExpr::Between>() ||
      e.is<LogicalExpr::InList>() || e.is<LogicalExpr::InSubquery>() || e.is<LogicalExpr::Exists>())
    return true;
  if (const auto* b = e.get_if<LogicalExpr::BinaryExpr>()) {
    using O = ast::Operator;
    return is_comparison(b->op) || b->op == O::And || b->op == O::Or || b->op == O::Is || b->op == O::IsNot;
  }
  if (const auto* u = e.get_if<LogicalExpr::UnaryExpr>()) return u->op == ast::UnaryOperator::Not;
  return false;
}

std::string real_literal_text(double d) {
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The affinity of a table column from its declared-type class.
std::optional<Affinity> affinity_of_class(logical::Type t) {
  switch (t) {
    case logical::Type::Integer: return Affinity::Integer;
    case logical::Type::Text: return Affinity::Text;
    case logical::Type::Real: return Affinity::Real;
    case logical::Type::Numeric: return Affinity::Numeric;
    case logical::Type::Blob:
    case logical::Type::Null: return Affinity::Blob;  // a column declared without a type
  }
  return std::nullopt;
}

std::optional<Affinity> expr_affinity(const LogicalExpr& e, const LogicalSchema& in,
                                      const std::vector<std::optional<Affinity>>& in_aff) {
  const LogicalExpr* p = &e;
  while (const auto* a = p->get_if<LogicalExpr::Alias>()) p = a->expr.get();
  if (const auto* c = p->get_if<Column>()) {
    auto found = in.find_column(c->name, dbsp_compiler_expr_qualifier_of(*c));
    return found && found->first < in_aff.size() ? in_aff[found->first] : std::nullopt;
  }
  if (const auto* c = p->get_if<LogicalExpr::Cast>(); c && c->type_name) return affinity_of_type_name(c->type_name->name);
  return std::nullopt;
}

}  // namespace

std::string temp_filter_column_name(size_t i) {
  return i == 0 ? std::string(kTempFilterColumn) : fmt::format("{}_{}", kTempFilterColumn, i);
}

std::vector<std::optional<Affinity>> plan_column_affinities(const logical::LogicalPlan& plan) {
  using namespace logical;
  if (const auto* s = plan.get_if<TableScan>()) {
    std::vector<std::optional<Affinity>> out;
    for (const auto& c : s->schema->columns) out.push_back(affinity_of_class(c.ty));
    return out;
  }
  if (const auto* p = plan.get_if<Projection>()) {
    auto in = plan_column_affinities(*p->input);
    std::vector<std::optional<Affinity>> out;
    for (const auto& e : p->exprs) out.push_back(expr_affinity(e, *p->input->schema(), in));
    return out;
  }
  if (const auto* a = plan.get_if<Aggregate>()) {
    auto in = plan_column_affinities(*a->input);
    std::vector<std::optional<Affinity>> out;
    for (const auto& k : a->group_expr) out.push_back(expr_affinity(k, *a->input->schema(), in));
    out.resize(a->schema->columns.size());
    return out;
  }
  if (const auto* j = plan.get_if<Join>()) {
    auto out = plan_column_affinities(*j->left);
    auto r = plan_column_affinities(*j->right);
    out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  if (const auto* f = plan.get_if<Filter>()) return plan_column_affinities(*f->input);
  if (const auto* s = plan.get_if<Sort>()) return plan_column_affinities(*s->input);
  if (const auto* l = plan.get_if<Limit>()) return plan_column_affinities(*l->input);
  if (const auto* d = plan.get_if<Distinct>()) return plan_column_affinities(*d->input);
  if (const auto* u = plan.get_if<Union>()) return plan_column_affinities(*u->inputs.front());
  if (const auto* w = plan.get_if<WithCTE>()) return plan_column_affinities(*w->body);
  return std::vector<std::optional<Affinity>>(plan.schema()->columns.size());
}

namespace {

bool numeric_class(std::optional<Affinity> a) {
  return a && (*a == Affinity::Numeric || *a == Affinity::Integer || *a == Affinity::Real);
}

// The affinity an operand brings to a comparison: a column's, a CAST's type affinity, else none.
std::optional<Affinity> operand_affinity(const LogicalExpr& e, const LogicalSchema& schema,
                                         std::span<const std::optional<Affinity>> affinities) {
  const LogicalExpr* p = &e;
  while (const auto* a = p->get_if<LogicalExpr::Alias>()) p = a->expr.get();
  if (const auto* c = p->get_if<Column>()) {
    auto found = schema.find_column(c->name, dbsp_compiler_expr_qualifier_of(*c));
    return found && found->first < affinities.size() ? affinities[found->first] : std::nullopt;
  }
  if (const auto* c = p->get_if<LogicalExpr::Cast>(); c && c->type_name) return affinity_of_type_name(c->type_name->name);
  return std::nullopt;
}

}  // namespace

std::optional<Affinity> expression_affinity(const LogicalExpr& e, const LogicalSchema& schema,
                                            std::span<const std::optional<Affinity>> affinities) {
  return operand_affinity(e, schema, affinities);
}

Result<ast::Expr> logical_to_ast_expr_with_schema(const LogicalExpr& expr, const LogicalSchema& schema,
                                                  std::span<const std::optional<Affinity>> affinities) {
  const LogicalExpr* e = &expr;
  while (const auto* a = e->get_if<LogicalExpr::Alias>()) e = a->expr.get();
  auto conv = [&](const LogicalExpr& x) { return logical_to_ast_expr_with_schema(x, schema, affinities); };
  // An operand of a comparison with `other`, with the conversion SQL would apply to it settled.
  auto operand = [&](const LogicalExpr& x, const LogicalExpr& other) -> Result<ast::Expr> {
    if (affinities.empty()) return conv(x);
    const std::optional<Affinity> mine = operand_affinity(x, schema, affinities);
    const std::optional<Affinity> theirs = operand_affinity(other, schema, affinities);
    std::optional<Affinity> applied;
    if (numeric_class(mine) || numeric_class(theirs)) applied = Affinity::Numeric;
    else if ((mine == Affinity::Text && !theirs) || (theirs == Affinity::Text && !mine)) applied = Affinity::Text;
    // Arithmetic gives numbers (or NULL) and || gives text (or NULL): those need no conversion either.
    const auto* bin = x.get_if<LogicalExpr::BinaryExpr>();
    const bool numeric_valued = bin && (bin->op == ast::Operator::Add || bin->op == ast::Operator::Subtract ||
                                        bin->op == ast::Operator::Multiply || bin->op == ast::Operator::Divide ||
                                        bin->op == ast::Operator::Modulus);
    const bool text_valued = bin && bin->op == ast::Operator::Concat;
    const bool unchanged = !applied || (*applied == Affinity::Numeric ? numeric_class(mine) || numeric_valued
                                                                      : mine == Affinity::Text || text_valued);
    if (unchanged) return conv(x);
    const LogicalExpr* bare = &x;
    while (const auto* a = bare->get_if<LogicalExpr::Alias>()) bare = a->expr.get();
    if (const auto* l = bare->get_if<LogicalExpr::Literal>()) {
      std::optional<Value> converted = affinity_convert_for_compare(*applied, l->value);
      return conv(LogicalExpr::literal(converted ? std::move(*converted) : l->value));
    }
    return std::unexpected(dbsp_compiler_expr_refuse("Comparisons that convert a computed value or a column of another affinity are not "
                                  "supported in computed expressions of materialized views: " +
                                  x.debug_string()));
  };
  auto box = [](ast::Expr x) { return ast::Box<ast::Expr>(std::move(x)); };
  // The tree is compiled from its text, which has no parentheses of its own: an operand that is
  // itself an operator form is written in parentheses, so NOT (a AND b) and (a + b) * c keep their
  // grouping.
  auto paren = [](ast::Expr x) {
    if (!x.is<ast::Expr::Binary>() && !x.is<ast::Expr::Unary>() && !x.is<ast::Expr::IsNull>() &&
        !x.is<ast::Expr::NotNull>() && !x.is<ast::Expr::InList>() && !x.is<ast::Expr::Between>() &&
        !x.is<ast::Expr::Like>())
      return x;
    ast::Expr::Parenthesized p;
    p.exprs.push_back(std::move(x));
    return ast::Expr{std::move(p)};
  };

  if (const auto* c = e->get_if<Column>()) {
    auto found = schema.find_column(c->name, dbsp_compiler_expr_qualifier_of(*c));
    if (!found)
      return std::unexpected(dbsp_compiler_expr_refuse("Column '" + c->name + "' with table " + opt_debug(c->table) + " not found in schema"));
    return ast::Expr{ast::Expr::Register{found->first}};
  }
  if (const auto* l = e->get_if<LogicalExpr::Literal>()) {
    const Value& v = l->value;
    switch (v.kind()) {
      case Value::Kind::Null: return ast::Expr::literal(ast::Literal::of(ast::Literal::Kind::Null));
      case Value::Kind::Numeric:
        if (v.is_integer()) return ast::Expr::literal(ast::Literal::numeric(fmt::format("{}", v.as_integer())));
        return ast::Expr::literal(ast::Literal::numeric(real_literal_text(v.as_float_raw())));
      case Value::Kind::Text: {
        std::string q = "'";
        for (char ch : v.as_text()) {
          q += ch;
          if (ch == '\'') q += '\'';
        }
        return ast::Expr::literal(ast::Literal::string(q + "'"));
      }
      case Value::Kind::Blob: {
        std::string hex;
        for (uint8_t b : v.as_blob()) hex += fmt::format("{:02X}", b);
        return ast::Expr::literal(ast::Literal::blob(std::move(hex)));
      }
    }
  }
  if (const auto* b = e->get_if<LogicalExpr::BinaryExpr>()) {
    using O = ast::Operator;
    const bool compares = b->op == O::Equals || b->op == O::NotEquals || b->op == O::Less || b->op == O::LessEquals ||
                          b->op == O::Greater || b->op == O::GreaterEquals || b->op == O::Is || b->op == O::IsNot;
    ast::Expr l = TRY(compares ? operand(*b->left, *b->right) : conv(*b->left));
    ast::Expr r = TRY(compares ? operand(*b->right, *b->left) : conv(*b->right));
    return ast::Expr::binary(paren(std::move(l)), b->op, paren(std::move(r)));
  }
  if (const auto* n = e->get_if<LogicalExpr::IsNull>()) {
    ast::Expr inner = paren(TRY(conv(*n->expr)));
    ast::Expr isnull{ast::Expr::IsNull{box(std::move(inner))}};
    if (!n->negated) return isnull;
    return ast::Expr{ast::Expr::Unary{ast::UnaryOperator::Not, box(paren(std::move(isnull)))}};
  }
  if (e->is<LogicalExpr::AggregateFunction>())
    return std::unexpected(dbsp_compiler_expr_refuse("Aggregate functions are supported only as result columns of materialized views"));
  if (const auto* f = e->get_if<LogicalExpr::ScalarFunction>()) {
    ast::Expr::FunctionCall call;
    call.name = ast::Name::bare(f->fun);
    for (const auto& a : f->args) call.args.push_back(TRY(conv(a)));
    return ast::Expr{std::move(call)};
  }
  if (const auto* in = e->get_if<LogicalExpr::InList>()) {
    ast::Expr lhs = TRY(conv(*in->expr));
    std::vector<ast::Expr> items;
    for (const auto& x : in->list) {
      TRY(operand(*in->expr, x));
      items.push_back(TRY(operand(x, *in->expr)));
    }
    return ast::Expr{ast::Expr::InList{box(paren(std::move(lhs))), in->negated, std::move(items)}};
  }
  if (const auto* b = e->get_if<LogicalExpr::Between>()) {
    TRY(operand(*b->expr, *b->low));
    ast::Expr v = TRY(operand(*b->expr, *b->high));
    ast::Expr lo = TRY(operand(*b->low, *b->expr));
    ast::Expr hi = TRY(operand(*b->high, *b->expr));
    return ast::Expr{ast::Expr::Between{box(paren(std::move(v))), b->negated, box(paren(std::move(lo))),
                                        box(paren(std::move(hi)))}};
  }
  if (const auto* l = e->get_if<LogicalExpr::Like>()) {
    ast::Expr v = TRY(conv(*l->expr));
    ast::Expr p = TRY(conv(*l->pattern));
    std::optional<ast::Box<ast::Expr>> escape;
    if (l->escape) {
      std::string q = "'";
      q += *l->escape;
      if (*l->escape == '\'') q += '\'';
      escape = box(ast::Expr::literal(ast::Literal::string(q + "'")));
    }
    return ast::Expr{ast::Expr::Like{box(paren(std::move(v))), l->negated, ast::LikeOperator::Like,
                                     box(paren(std::move(p))), std::move(escape)}};
  }
  if (const auto* c = e->get_if<LogicalExpr::Cast>()) {
    ast::Expr v = TRY(conv(*c->expr));
    return ast::Expr{ast::Expr::Cast{box(std::move(v)), c->type_name}};
  }
  if (const auto* u = e->get_if<LogicalExpr::UnaryExpr>()) {
    ast::Expr v = TRY(conv(*u->expr));
    return ast::Expr{ast::Expr::Unary{u->op, box(paren(std::move(v)))}};
  }
  if (const auto* c = e->get_if<LogicalExpr::Case>()) {
    // CASE x WHEN v compares x = v, with the conversions of that comparison.
    ast::Expr::Case out;
    if (c->expr) out.base = box(TRY(conv(**c->expr)));
    for (const auto& [w, t] : c->when_then) {
      if (c->expr) TRY(operand(**c->expr, w));
      ast::Expr when = TRY(c->expr ? operand(w, **c->expr) : conv(w));
      out.when_then_pairs.emplace_back(std::move(when), TRY(conv(t)));
    }
    if (c->else_expr) out.else_expr = box(TRY(conv(**c->else_expr)));
    return ast::Expr{std::move(out)};
  }
  return std::unexpected(dbsp_compiler_expr_refuse("Cannot convert LogicalExpr to AST Expr: " + e->debug_string()));
}

Result<CompiledExpression> compile_ast_expression(const ast::Expr& expr, const LogicalSchema& schema) {
  std::vector<std::string> names = schema.column_names();
  auto session = TRY(open_private_session());
  return CompiledExpression::compile(expr, names, session);
}

Result<std::pair<CompiledExpression, std::optional<std::string>>> compile_expression(
    const LogicalExpr& expr, const LogicalSchema& schema, std::span<const std::optional<Affinity>> affinities) {
  if (const auto* a = expr.get_if<LogicalExpr::Alias>()) {
    auto inner = TRY(compile_expression(*a->expr, schema, affinities));
    return std::pair{std::move(inner.first), std::optional<std::string>(a->alias)};
  }
  ast::Expr tree = TRY(logical_to_ast_expr_with_schema(expr, schema, affinities));
  CompiledExpression compiled = TRY(compile_ast_expression(tree, schema));
  return std::pair{std::move(compiled), std::optional<std::string>()};
}

bool predicate_needs_projection(const LogicalExpr& expr) {
  const LogicalExpr* e = &expr;
  while (true) {
    const auto* b = e->get_if<LogicalExpr::BinaryExpr>();
    // A bare column or literal is a condition through its truth value, which is computed too.
    if (!b) return true;
    if (b->left->is<Column>() && is_simple_operand(*b->right) && is_comparison(b->op)) return false;
    if (b->op != ast::Operator::And && b->op != ast::Operator::Or) return true;
    if (predicate_needs_projection(*b->left)) return true;
    e = b->right.get();
  }
}

namespace {

LogicalExpr rewrite_for_temp(const LogicalExpr& e, FilterRewrite& out) {
  auto temp = [&](const LogicalExpr& part, bool truth) {
    LogicalExpr col = LogicalExpr::column(temp_filter_column_name(out.computed.size()));
    out.computed.push_back(part);
    out.as_truth_value.push_back(truth);
    return col;
  };
  if (const auto* b = e.get_if<LogicalExpr::BinaryExpr>()) {
    if (b->op == ast::Operator::And || b->op == ast::Operator::Or) {
      LogicalExpr l = rewrite_for_temp(*b->left, out);
      LogicalExpr r = rewrite_for_temp(*b->right, out);
      return LogicalExpr::binary(std::move(l), b->op, std::move(r));
    }
    if (!predicate_needs_projection(e)) return e;
    // Anything but a comparison of two operands at least one of which is computed or a column
    // (arithmetic, IS, concatenation, two literals) is tested through its computed truth value.
    const bool literals = b->left->is<LogicalExpr::Literal>() && b->right->is<LogicalExpr::Literal>();
    if (is_comparison(b->op) && !literals) {
      LogicalExpr l = is_simple_operand(*b->left) ? *b->left : temp(*b->left, false);
      LogicalExpr r = is_simple_operand(*b->right) ? *b->right : temp(*b->right, false);
      return LogicalExpr::binary(std::move(l), b->op, std::move(r));
    }
  }
  if (!predicate_needs_projection(e)) return e;
  LogicalExpr t = temp(e, !is_truth_valued(e));
  return LogicalExpr::binary(std::move(t), ast::Operator::Equals, LogicalExpr::literal(Value::integer(1)));
}

using DbspCompilerExprKind = FilterPredicate::Kind;

bool is_numeric_affinity(std::optional<Affinity> a) {
  return a && (*a == Affinity::Numeric || *a == Affinity::Integer || *a == Affinity::Real);
}

// How two sides compare: numeric when either side has a numeric affinity; textual when one side
// has TEXT affinity and the other none (a literal or a computed value); else as stored. A column of
// BLOB affinity is not "none": TEXT against BLOB converts neither side.
FilterPredicate::Comparison comparison_of(std::optional<Affinity> l, std::optional<Affinity> r) {
  FilterPredicate::Comparison how;
  if (is_numeric_affinity(l) || is_numeric_affinity(r) || (l == Affinity::Text && !r) || (r == Affinity::Text && !l)) {
    how.left_affinity = l;
    how.right_affinity = r;
  }
  return how;
}

std::optional<DbspCompilerExprKind> value_kind(ast::Operator op) {
  using O = ast::Operator;
  switch (op) {
    case O::Equals: return DbspCompilerExprKind::Equals;
    case O::NotEquals: return DbspCompilerExprKind::NotEquals;
    case O::Greater: return DbspCompilerExprKind::GreaterThan;
    case O::GreaterEquals: return DbspCompilerExprKind::GreaterThanOrEqual;
    case O::Less: return DbspCompilerExprKind::LessThan;
    case O::LessEquals: return DbspCompilerExprKind::LessThanOrEqual;
    default: return std::nullopt;
  }
}

std::optional<DbspCompilerExprKind> column_kind(ast::Operator op) {
  using O = ast::Operator;
  switch (op) {
    case O::Equals: return DbspCompilerExprKind::ColumnEquals;
    case O::NotEquals: return DbspCompilerExprKind::ColumnNotEquals;
    case O::Greater: return DbspCompilerExprKind::ColumnGreaterThan;
    case O::GreaterEquals: return DbspCompilerExprKind::ColumnGreaterThanOrEqual;
    case O::Less: return DbspCompilerExprKind::ColumnLessThan;
    case O::LessEquals: return DbspCompilerExprKind::ColumnLessThanOrEqual;
    default: return std::nullopt;
  }
}

}  // namespace

Affinity comparison_affinity(std::optional<Affinity> left, std::optional<Affinity> right) {
  if (is_numeric_affinity(left) || is_numeric_affinity(right)) return Affinity::Numeric;
  if ((left == Affinity::Text && !right) || (right == Affinity::Text && !left)) return Affinity::Text;
  return Affinity::Blob;
}

FilterRewrite replace_complex_with_temp(const LogicalExpr& expr) {
  FilterRewrite out;
  out.predicate = rewrite_for_temp(expr, out);
  return out;
}

Result<FilterPredicate> compile_filter_predicate(const LogicalExpr& expr, const LogicalSchema& schema,
                                                 std::span<const std::optional<Affinity>> affinities) {
  auto lookup = [&](const Column& c, const char* what) -> Result<size_t> {
    auto found = schema.find_column(c.name, dbsp_compiler_expr_qualifier_of(c));
    if (!found) return std::unexpected(dbsp_compiler_expr_refuse("Column '" + c.name + "' not found in schema for " + what));
    return found->first;
  };
  auto affinity = [&](size_t i) { return i < affinities.size() ? affinities[i] : std::nullopt; };
  auto both = [&](const LogicalExpr::BinaryExpr& b) -> Result<std::pair<FilterPredicate, FilterPredicate>> {
    FilterPredicate l = TRY(compile_filter_predicate(*b.left, schema, affinities));
    FilterPredicate r = TRY(compile_filter_predicate(*b.right, schema, affinities));
    return std::pair{std::move(l), std::move(r)};
  };

  if (const auto* b = expr.get_if<LogicalExpr::BinaryExpr>()) {
    // value op column is column op' value.
    if (b->left->is<LogicalExpr::Literal>() && b->right->is<Column>() && value_kind(b->op)) {
      using O = ast::Operator;
      O flipped = b->op;
      switch (b->op) {
        case O::Greater: flipped = O::Less; break;
        case O::GreaterEquals: flipped = O::LessEquals; break;
        case O::Less: flipped = O::Greater; break;
        case O::LessEquals: flipped = O::GreaterEquals; break;
        default: break;
      }
      return compile_filter_predicate(LogicalExpr::binary(*b->right, flipped, *b->left), schema, affinities);
    }
    const auto* lc = b->left->get_if<Column>();
    const auto* rl = b->right->get_if<LogicalExpr::Literal>();
    const auto* rc = b->right->get_if<Column>();
    if (lc && (rl || rc)) {
      if (b->op == ast::Operator::And || b->op == ast::Operator::Or) {
        auto [l, r] = TRY(both(*b));
        return b->op == ast::Operator::And ? FilterPredicate::and_(std::move(l), std::move(r))
                                           : FilterPredicate::or_(std::move(l), std::move(r));
      }
      size_t li = TRY(lookup(*lc, "filter"));
      if (rl) {
        auto kind = value_kind(b->op);
        if (!kind)
          return std::unexpected(dbsp_compiler_expr_refuse(std::string("Unsupported operator in filter: ") + logical::operator_name(b->op)));
        return FilterPredicate::compare_value(*kind, li, rl->value, comparison_of(affinity(li), std::nullopt));
      }
      size_t ri = TRY(lookup(*rc, "filter"));
      auto kind = column_kind(b->op);
      if (!kind)
        return std::unexpected(dbsp_compiler_expr_refuse(std::string("Unsupported operator in filter: ") + logical::operator_name(b->op)));
      return FilterPredicate::compare_columns(*kind, li, ri, comparison_of(affinity(li), affinity(ri)));
    }
    if (b->op == ast::Operator::And || b->op == ast::Operator::Or) {
      auto [l, r] = TRY(both(*b));
      return b->op == ast::Operator::And ? FilterPredicate::and_(std::move(l), std::move(r))
                                         : FilterPredicate::or_(std::move(l), std::move(r));
    }
    return std::unexpected(dbsp_compiler_expr_refuse("Filter predicate must be column op value or column op column"));
  }
  if (const auto* n = expr.get_if<LogicalExpr::IsNull>()) {
    const auto* c = n->expr->get_if<Column>();
    if (!c) return std::unexpected(dbsp_compiler_expr_refuse("IS NULL/IS NOT NULL expects a column reference"));
    size_t i = TRY(lookup(*c, "IS NULL filter"));
    return n->negated ? FilterPredicate::is_not_null(i) : FilterPredicate::is_null(i);
  }
  return std::unexpected(dbsp_compiler_expr_refuse("Unsupported filter expression: " + expr.debug_string()));
}

}  // namespace vantu::core::incremental
