// The expression side of LogicalPlanBuilder: syntax-tree expressions to LogicalExpr, aggregate
// recognition, result-column names, and the plan of a grouped or aggregate query:
//
//   [Projection: final expressions]          only when the result differs from the Aggregate's schema
//     Aggregate: group keys, aggregate calls (keys first, then calls, in order of first appearance)
//       [Projection: computed keys and arguments as __group_proj_k / __agg_arg_proj_k]
//         input (FROM, joins, WHERE)
//
// Beyond the plan shapes, it refuses what a view could not keep equal to its SELECT: FILTER, an
// ORDER BY inside the call and WITHIN GROUP on function calls, GLOB, MATCH and REGEXP, row values,
// an ESCAPE that is not a one-character text literal, and calls whose value may change between two
// runs over the same rows (refuse_nondeterministic). A GROUP BY name resolves to an input
// column before a result alias of the same name, as SQL resolves it. Numeric literals are read as
// SQL reads them (hexadecimal and digit separators included) and blob literals become their bytes.
#include <fmt/format.h>

#include <unordered_map>

#include "engine/schema/index.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/logical/builder.hpp"
#include "engine/translate/symbol_table.hpp"
#include "engine/util/numeric_text.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::logical {

namespace {

NerthError builder_expr_refuse(std::string msg) { return NerthError::ParseError(std::move(msg)); }

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

Result<Value> literal_value(const ast::Literal& lit) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric: {
      auto v = parse_numeric_literal(lit.text);
      if (v) return std::move(*v);
      return Value::from_text(lit.text);
    }
    case K::String: return Value::from_text(sanitize_string(lit.text));
    case K::Blob: {
      std::vector<uint8_t> bytes;
      const std::string& h = lit.text;
      if (h.size() % 2 != 0) return std::unexpected(builder_expr_refuse("malformed blob literal"));
      for (size_t i = 0; i < h.size(); i += 2) {
        auto hi = hex_digit(h[i]), lo = hex_digit(h[i + 1]);
        if (!hi || !lo) return std::unexpected(builder_expr_refuse("malformed blob literal"));
        bytes.push_back(static_cast<uint8_t>(*hi << 4 | *lo));
      }
      return Value::from_blob(bytes);
    }
    case K::Keyword:
      if (ast::eq_ignore_ascii_case(lit.text, "true")) return Value::integer(1);
      if (ast::eq_ignore_ascii_case(lit.text, "false")) return Value::integer(0);
      return Value::from_text(lit.text);
    case K::Null: return Value();
    case K::True: return Value::integer(1);
    case K::False: return Value::integer(0);
    case K::CurrentDate:
    case K::CurrentTime:
    case K::CurrentTimestamp: return std::unexpected(builder_expr_refuse("Temporal literals not yet supported"));
  }
  return Value();
}

Result<void> refuse_call_clauses(const ast::FunctionTail& tail, bool has_order_by, bool has_within_group,
                                 std::string_view name) {
  if (tail.over_clause)
    return std::unexpected(builder_expr_refuse("Unsupported expression type: window functions are not yet supported"));
  if (tail.filter_clause)
    return std::unexpected(builder_expr_refuse(fmt::format("FILTER on {}() is not supported in materialized views", name)));
  if (has_order_by)
    return std::unexpected(builder_expr_refuse(fmt::format("ORDER BY inside {}() is not supported in materialized views", name)));
  if (has_within_group)
    return std::unexpected(builder_expr_refuse(fmt::format("WITHIN GROUP on {}() is not supported in materialized views", name)));
  return {};
}

const LogicalExpr& through_alias(const LogicalExpr& e) {
  if (const auto* a = e.get_if<LogicalExpr::Alias>()) return *a->expr;
  return e;
}

const LogicalExpr* through_all_aliases(const LogicalExpr& e) {
  const LogicalExpr* p = &e;
  while (const auto* a = p->get_if<LogicalExpr::Alias>()) p = a->expr.get();
  return p;
}

std::optional<std::string_view> qualifier_of(const Column& c) {
  return c.table ? std::optional<std::string_view>(*c.table) : std::nullopt;
}

using AggKeyMap = std::unordered_map<std::string, std::string>;

Result<LogicalExpr> replace_aggregates_with_columns_dedup(LogicalExpr e,
                                                          std::vector<std::pair<LogicalExpr, std::string>>& found,
                                                          AggKeyMap& keys, size_t& counter) {
  if (e.is<LogicalExpr::AggregateFunction>()) {
    std::string key = LogicalPlanBuilder::aggregate_key(e);
    if (auto it = keys.find(key); it != keys.end()) return LogicalExpr::column(it->second);
    std::string name = fmt::format("__agg_{}", counter++);
    keys.emplace(std::move(key), name);
    found.emplace_back(std::move(e), name);
    return LogicalExpr::column(std::move(name));
  }
  if (auto* b = e.get_if<LogicalExpr::BinaryExpr>()) {
    *b->left = TRY(replace_aggregates_with_columns_dedup(std::move(*b->left), found, keys, counter));
    *b->right = TRY(replace_aggregates_with_columns_dedup(std::move(*b->right), found, keys, counter));
  } else if (auto* u = e.get_if<LogicalExpr::UnaryExpr>()) {
    *u->expr = TRY(replace_aggregates_with_columns_dedup(std::move(*u->expr), found, keys, counter));
  } else if (auto* a = e.get_if<LogicalExpr::Alias>()) {
    *a->expr = TRY(replace_aggregates_with_columns_dedup(std::move(*a->expr), found, keys, counter));
  } else if (auto* f = e.get_if<LogicalExpr::ScalarFunction>()) {
    for (auto& arg : f->args) arg = TRY(replace_aggregates_with_columns_dedup(std::move(arg), found, keys, counter));
  } else if (auto* c = e.get_if<LogicalExpr::Case>()) {
    if (c->expr) **c->expr = TRY(replace_aggregates_with_columns_dedup(std::move(**c->expr), found, keys, counter));
    for (auto& [w, t] : c->when_then) {
      w = TRY(replace_aggregates_with_columns_dedup(std::move(w), found, keys, counter));
      t = TRY(replace_aggregates_with_columns_dedup(std::move(t), found, keys, counter));
    }
    if (c->else_expr)
      **c->else_expr = TRY(replace_aggregates_with_columns_dedup(std::move(**c->else_expr), found, keys, counter));
  }
  return e;
}

}  // namespace

std::string LogicalPlanBuilder::aggregate_key(const LogicalExpr& call) { return call.debug_string(); }

Result<LogicalExpr> LogicalPlanBuilder::build_expr(const ast::Expr& expr, const SchemaRef& schema) {
  using E = ast::Expr;
  auto box = [](LogicalExpr e) { return Box<LogicalExpr>(std::move(e)); };
  auto list = [&](const std::vector<ast::Expr>& in) -> Result<std::vector<LogicalExpr>> {
    std::vector<LogicalExpr> out;
    out.reserve(in.size());
    for (const auto& e : in) out.push_back(TRY(build_expr(e, schema)));
    return out;
  };

  if (const auto* b = expr.get_if<E::Between>()) {
    LogicalExpr v = TRY(build_expr(*b->lhs, schema));
    LogicalExpr lo = TRY(build_expr(*b->start, schema));
    LogicalExpr hi = TRY(build_expr(*b->end, schema));
    return LogicalExpr{LogicalExpr::Between{box(std::move(v)), box(std::move(lo)), box(std::move(hi)), b->not_}};
  }
  if (const auto* b = expr.get_if<E::Binary>()) {
    const auto* rl = b->rhs->get_if<ast::Literal>();
    if ((b->op == ast::Operator::Is || b->op == ast::Operator::IsNot) && rl && rl->kind == ast::Literal::Kind::Null) {
      LogicalExpr v = TRY(build_expr(*b->lhs, schema));
      return LogicalExpr{LogicalExpr::IsNull{box(std::move(v)), b->op == ast::Operator::IsNot}};
    }
    LogicalExpr l = TRY(build_expr(*b->lhs, schema));
    LogicalExpr r = TRY(build_expr(*b->rhs, schema));
    return LogicalExpr::binary(std::move(l), b->op, std::move(r));
  }
  if (const auto* c = expr.get_if<E::Case>()) {
    LogicalExpr::Case out;
    if (c->base) out.expr = box(TRY(build_expr(**c->base, schema)));
    for (const auto& [w, t] : c->when_then_pairs) {
      LogicalExpr lw = TRY(build_expr(w, schema));
      LogicalExpr lt = TRY(build_expr(t, schema));
      out.when_then.emplace_back(std::move(lw), std::move(lt));
    }
    if (c->else_expr) out.else_expr = box(TRY(build_expr(**c->else_expr, schema)));
    return LogicalExpr{std::move(out)};
  }
  if (const auto* c = expr.get_if<E::Cast>()) {
    LogicalExpr v = TRY(build_expr(*c->expr, schema));
    return LogicalExpr{LogicalExpr::Cast{box(std::move(v)), c->type_name}};
  }
  if (const auto* d = expr.get_if<E::DoublyQualified>())
    return LogicalExpr::column(d->column.value, d->db.value + "." + d->table.value);
  if (const auto* x = expr.get_if<E::Exists>()) {
    PlanRef sub = TRY(build_select(*x->select));
    return LogicalExpr{LogicalExpr::Exists{std::move(sub), false}};
  }
  if (const auto* f = expr.get_if<E::FunctionCall>()) return build_function_call(*f, schema);
  if (const auto* f = expr.get_if<E::FunctionCallStar>()) return build_function_star(*f, schema);
  if (const auto* id = expr.get_if<E::Id>()) return LogicalExpr::column(id->name.value);
  if (const auto* in = expr.get_if<E::InList>()) {
    LogicalExpr v = TRY(build_expr(*in->lhs, schema));
    std::vector<LogicalExpr> items = TRY(list(in->rhs));
    return LogicalExpr{LogicalExpr::InList{box(std::move(v)), std::move(items), in->not_}};
  }
  if (const auto* in = expr.get_if<E::InSelect>()) {
    LogicalExpr v = TRY(build_expr(*in->lhs, schema));
    PlanRef sub = TRY(build_select(*in->rhs));
    return LogicalExpr{LogicalExpr::InSubquery{box(std::move(v)), std::move(sub), in->not_}};
  }
  if (const auto* n = expr.get_if<E::IsNull>()) {
    LogicalExpr v = TRY(build_expr(*n->expr, schema));
    return LogicalExpr{LogicalExpr::IsNull{box(std::move(v)), false}};
  }
  if (const auto* n = expr.get_if<E::NotNull>()) {
    LogicalExpr v = TRY(build_expr(*n->expr, schema));
    return LogicalExpr{LogicalExpr::IsNull{box(std::move(v)), true}};
  }
  if (const auto* l = expr.get_if<E::Like>()) {
    if (l->op != ast::LikeOperator::Like) {
      const char* word = l->op == ast::LikeOperator::Glob ? "GLOB" : l->op == ast::LikeOperator::Match ? "MATCH"
                                                                                                          : "REGEXP";
      return std::unexpected(builder_expr_refuse(fmt::format("{} is not supported in materialized views", word)));
    }
    LogicalExpr v = TRY(build_expr(*l->lhs, schema));
    LogicalExpr p = TRY(build_expr(*l->rhs, schema));
    std::optional<char> escape;
    if (l->escape) {
      const auto* lit = (*l->escape)->get_if<ast::Literal>();
      std::string text = lit && lit->kind == ast::Literal::Kind::String ? sanitize_string(lit->text) : std::string();
      if (text.size() != 1)
        return std::unexpected(builder_expr_refuse("ESCAPE of LIKE must be a one-character text literal in materialized views"));
      escape = text[0];
    }
    return LogicalExpr{LogicalExpr::Like{box(std::move(v)), box(std::move(p)), escape, l->not_}};
  }
  if (const auto* lit = expr.get_if<ast::Literal>()) return LogicalExpr::literal(TRY(literal_value(*lit)));
  if (const auto* p = expr.get_if<E::Parenthesized>()) {
    if (p->exprs.size() != 1) return std::unexpected(builder_expr_refuse("Row values are not supported in materialized views"));
    return build_expr(p->exprs.front(), schema);
  }
  if (const auto* q = expr.get_if<E::Qualified>()) return LogicalExpr::column(q->column.value, q->table.value);
  if (const auto* s = expr.get_if<E::Subquery>()) {
    PlanRef sub = TRY(build_select(*s->select));
    return LogicalExpr{LogicalExpr::ScalarSubquery{std::move(sub)}};
  }
  if (const auto* u = expr.get_if<E::Unary>()) {
    LogicalExpr v = TRY(build_expr(*u->expr, schema));
    return LogicalExpr{LogicalExpr::UnaryExpr{u->op, box(std::move(v))}};
  }
  return std::unexpected(builder_expr_refuse(fmt::format("Unsupported expression type in logical plan: {}", expr)));
}

namespace {

Result<void> refuse_nondeterministic_call(std::string_view name, const std::vector<ast::Expr>& args,
                                          const SymbolTable* syms) {
  auto resolved = functions::Func::resolve_function(name, args.size());
  if (!resolved) return {};
  bool deterministic = true;
  if (*resolved) {
    const functions::Func& f = **resolved;
    if (f.kind() == functions::Func::Kind::Agg || f.kind() == functions::Func::Kind::Window) return {};
    deterministic = f.is_deterministic();
  } else if (syms) {
    auto ext = syms->resolve_function(name, args.size());
    if (!ext || ext->is_aggregate) return {};
    deterministic = ext->deterministic;
  }
  if (deterministic) return {};
  // The date and time functions are marked non-deterministic as a whole; over given values they are not.
  if (schema::schema_function_info(name, args.size()).datetime) {
    if (schema::is_deterministic_schema_function_call(name, args)) return {};
    return std::unexpected(builder_expr_refuse(
        fmt::format("{}() reading the clock or the local time zone is not supported in materialized views", name)));
  }
  return std::unexpected(builder_expr_refuse(fmt::format("Non-deterministic function {}() is not supported in materialized views", name)));
}

}  // namespace

Result<void> refuse_nondeterministic(const ast::Expr& node, const SymbolTable* syms) {
  if (const auto* f = node.get_if<ast::Expr::FunctionCall>()) return refuse_nondeterministic_call(f->name.value, f->args, syms);
  if (const auto* f = node.get_if<ast::Expr::FunctionCallStar>()) return refuse_nondeterministic_call(f->name.value, {}, syms);
  if (const auto* lit = node.get_if<ast::Literal>()) {
    using K = ast::Literal::Kind;
    if (lit->kind != K::CurrentDate && lit->kind != K::CurrentTime && lit->kind != K::CurrentTimestamp) return {};
    const char* word = lit->kind == K::CurrentDate ? "CURRENT_DATE" : lit->kind == K::CurrentTime ? "CURRENT_TIME"
                                                                                                   : "CURRENT_TIMESTAMP";
    return std::unexpected(builder_expr_refuse(fmt::format("{} reads the clock and is not supported in materialized views", word)));
  }
  return {};
}

Result<LogicalExpr> LogicalPlanBuilder::build_function_call(const ast::Expr::FunctionCall& call,
                                                            const SchemaRef& schema) {
  TRY(refuse_call_clauses(call.filter_over, !call.order_by.empty(), !call.within_group.empty(), call.name.value));
  TRY(refuse_nondeterministic_call(call.name.value, call.args, syms_));
  std::vector<LogicalExpr> args;
  for (const auto& a : call.args) args.push_back(TRY(build_expr(a, schema)));
  if (auto agg = parse_aggregate_function(call.name.value, call.args.size()))
    return LogicalExpr{LogicalExpr::AggregateFunction{*agg, std::move(args),
                                                      call.distinctness == ast::Distinctness::Distinct}};
  return LogicalExpr{LogicalExpr::ScalarFunction{call.name.value, std::move(args)}};
}

Result<LogicalExpr> LogicalPlanBuilder::build_function_star(const ast::Expr::FunctionCallStar& call,
                                                            const SchemaRef& schema) {
  TRY(refuse_call_clauses(call.filter_over, false, false, call.name.value));
  TRY(refuse_nondeterministic_call(call.name.value, {}, syms_));
  if (auto agg = parse_aggregate_function(call.name.value, 0))
    return LogicalExpr{LogicalExpr::AggregateFunction{*agg, {}, false}};
  const std::string not_supported = "Function " + call.name.value + "(*) is not supported";
  auto resolved = functions::Func::resolve_function(call.name.value, 0);
  if (resolved && *resolved && (*resolved)->kind() == functions::Func::Kind::Json &&
      ((*resolved)->as_json() == functions::JsonFunc::JsonObject ||
       (*resolved)->as_json() == functions::JsonFunc::JsonbObject)) {
    std::vector<LogicalExpr> args;
    for (const auto& c : schema->columns) {
      args.push_back(LogicalExpr::literal(Value::from_text(c.name)));
      args.push_back(LogicalExpr::column(c.name));
    }
    return LogicalExpr{LogicalExpr::ScalarFunction{call.name.value, std::move(args)}};
  }
  return std::unexpected(builder_expr_refuse(not_supported));
}

std::optional<AggFunc> LogicalPlanBuilder::parse_aggregate_function(std::string_view name, size_t arg_count) {
  struct Entry {
    const char* name;
    AggFunc fun;
    bool one_arg;
  };
  static constexpr Entry kAggs[] = {
      {"avg", AggFunc::Avg, false},     {"count", AggFunc::Count, false},     {"group_concat", AggFunc::GroupConcat, false},
      {"max", AggFunc::Max, true},      {"min", AggFunc::Min, true},          {"string_agg", AggFunc::StringAgg, false},
      {"sum", AggFunc::Sum, false},     {"total", AggFunc::Total, false},     {"array_agg", AggFunc::ArrayAgg, false},
  };
  for (const auto& e : kAggs) {
    if (!ast::eq_ignore_ascii_case(name, e.name)) continue;
    if (e.one_arg && arg_count != 1) return std::nullopt;
    return e.fun;
  }
  return std::nullopt;
}

bool LogicalPlanBuilder::expr_has_aggregate(const ast::Expr& expr) {
  using E = ast::Expr;
  if (const auto* f = expr.get_if<E::FunctionCall>()) {
    if (parse_aggregate_function(f->name.value, f->args.size())) return true;
    for (const auto& a : f->args)
      if (expr_has_aggregate(a)) return true;
    return false;
  }
  if (const auto* f = expr.get_if<E::FunctionCallStar>()) return parse_aggregate_function(f->name.value, 0).has_value();
  if (const auto* b = expr.get_if<E::Binary>()) return expr_has_aggregate(*b->lhs) || expr_has_aggregate(*b->rhs);
  if (const auto* c = expr.get_if<E::Case>()) {
    for (const auto& [w, t] : c->when_then_pairs)
      if (expr_has_aggregate(w) || expr_has_aggregate(t)) return true;
    return c->else_expr && expr_has_aggregate(**c->else_expr);
  }
  if (const auto* p = expr.get_if<E::Parenthesized>()) {
    for (const auto& e : p->exprs)
      if (expr_has_aggregate(e)) return true;
    return false;
  }
  if (const auto* u = expr.get_if<E::Unary>()) return expr_has_aggregate(*u->expr);
  return false;
}

bool LogicalPlanBuilder::contains_aggregate(const LogicalExpr& expr) {
  if (expr.is<LogicalExpr::AggregateFunction>()) return true;
  if (const auto* b = expr.get_if<LogicalExpr::BinaryExpr>())
    return contains_aggregate(*b->left) || contains_aggregate(*b->right);
  if (const auto* u = expr.get_if<LogicalExpr::UnaryExpr>()) return contains_aggregate(*u->expr);
  if (const auto* a = expr.get_if<LogicalExpr::Alias>()) return contains_aggregate(*a->expr);
  if (const auto* f = expr.get_if<LogicalExpr::ScalarFunction>()) {
    for (const auto& arg : f->args)
      if (contains_aggregate(arg)) return true;
    return false;
  }
  if (const auto* c = expr.get_if<LogicalExpr::Case>()) {
    for (const auto& [w, t] : c->when_then)
      if (contains_aggregate(w) || contains_aggregate(t)) return true;
    return c->else_expr && contains_aggregate(**c->else_expr);
  }
  return false;
}

bool LogicalPlanBuilder::is_valid_in_group_by(const LogicalExpr& expr, const std::vector<LogicalExpr>& keys) {
  const LogicalExpr& e = through_alias(expr);
  for (const auto& k : keys)
    if (through_alias(k) == e) return true;
  if (const auto* c = e.get_if<Column>()) {
    for (const auto& k : keys) {
      const auto* kc = through_alias(k).get_if<Column>();
      if (kc && kc->name == c->name) return true;
    }
    return false;
  }
  if (e.is<LogicalExpr::Literal>() || e.is<LogicalExpr::AggregateFunction>()) return true;
  if (const auto* b = e.get_if<LogicalExpr::BinaryExpr>())
    return is_valid_in_group_by(*b->left, keys) && is_valid_in_group_by(*b->right, keys);
  if (const auto* u = e.get_if<LogicalExpr::UnaryExpr>()) return is_valid_in_group_by(*u->expr, keys);
  if (const auto* a = e.get_if<LogicalExpr::Alias>()) return is_valid_in_group_by(*a->expr, keys);
  if (const auto* f = e.get_if<LogicalExpr::ScalarFunction>()) {
    for (const auto& arg : f->args)
      if (!is_valid_in_group_by(arg, keys)) return false;
    return true;
  }
  return false;
}

std::string LogicalPlanBuilder::expr_to_column_name(const ast::Expr& expr) {
  if (const auto* f = expr.get_if<ast::Expr::FunctionCall>()) return f->name.value;
  if (const auto* f = expr.get_if<ast::Expr::FunctionCallStar>()) return f->name.value + "(*)";
  if (const auto* id = expr.get_if<ast::Expr::Id>()) return id->name.value;
  if (const auto* q = expr.get_if<ast::Expr::Qualified>()) return q->column.value;
  return "expr";
}

Result<PlanRef> LogicalPlanBuilder::build_aggregate_internal(const PlanRef& input, std::vector<LogicalExpr> group_exprs,
                                                             const std::vector<ast::ResultColumn>& columns) {
  const SchemaRef& in = input->schema();

  // 1-2. Select expressions and the alias map.
  std::vector<LogicalExpr> select_exprs;
  std::unordered_map<std::string, LogicalExpr> aliases;
  for (const auto& col : columns) {
    const auto* e = col.get_if<ast::ResultColumn::Expr>();
    if (!e) continue;
    LogicalExpr conv = TRY(build_expr(e->expr, in));
    if (e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName) aliases.insert_or_assign(e->alias->name.value, conv);
    select_exprs.push_back(std::move(conv));
  }

  // 3. GROUP BY n names the n-th result column; a bare name that is no input column names an alias.
  for (auto& key : group_exprs) {
    if (const auto* lit = key.get_if<LogicalExpr::Literal>()) {
      if (lit->value.is_integer() && lit->value.as_integer() >= 1 &&
          static_cast<uint64_t>(lit->value.as_integer()) <= select_exprs.size())
        key = select_exprs[static_cast<size_t>(lit->value.as_integer() - 1)];
    } else if (const auto* c = key.get_if<Column>(); c && !c->table) {
      if (!in->find_column(c->name, std::nullopt)) {
        if (auto it = aliases.find(c->name); it != aliases.end()) key = it->second;
      }
    }
  }

  for (const auto& key : group_exprs)
    if (contains_aggregate(key))
      return std::unexpected(builder_expr_refuse("aggregate functions are not allowed in the GROUP BY clause"));

  // 4. Grouping columns.
  std::vector<ColumnInfo> agg_cols;
  for (size_t i = 0; i < group_exprs.size(); i++) {
    const LogicalExpr& key = group_exprs[i];
    if (const auto* c = key.get_if<Column>()) {
      if (auto found = in->find_column(c->name, qualifier_of(*c))) {
        agg_cols.push_back(*found->second);
      } else {
        agg_cols.push_back(ColumnInfo{c->name, TRY(infer_expr_type(key, in)), {}, c->table, {}});
      }
    } else {
      agg_cols.push_back(ColumnInfo{fmt::format("__group_{}", i), TRY(infer_expr_type(key, in)), {}, {}, {}});
    }
  }

  // 5. Result columns: aggregate calls, grouped expressions and the final projection.
  AggKeyMap agg_keys;
  // An aggregate's column in the Aggregate's schema must not share its name with a grouping
  // column or another aggregate (count(*) AS b ... GROUP BY b, or sum(a), sum(b)): the final
  // projection reads the columns by name. The result column keeps the name it was given.
  auto unused_name = [&](std::string name) {
    auto taken = [&](const std::string& n) {
      for (const auto& c : agg_cols)
        if (c.name == n) return true;
      return false;
    };
    for (size_t k = agg_cols.size(); taken(name); k++) name = fmt::format("__agg_col_{}", k);
    return name;
  };
  std::vector<LogicalExpr> aggr_calls;
  std::vector<LogicalExpr> final_exprs;
  std::vector<std::string> final_names;
  for (const auto& col : columns) {
    const auto* rc = col.get_if<ast::ResultColumn::Expr>();
    if (!rc) {
      return std::unexpected(builder_expr_refuse(group_exprs.empty() ? "* not supported with aggregate functions"
                                                        : "* not supported with GROUP BY"));
    }
    LogicalExpr e = TRY(build_expr(rc->expr, in));
    const bool named = rc->alias && rc->alias->kind != ast::As::Kind::ImplicitColumnName;
    std::string name = named ? rc->alias->name.value : expr_to_column_name(rc->expr);
    final_names.push_back(name);
    const LogicalExpr* inner = through_all_aliases(e);
    if (inner->is<LogicalExpr::AggregateFunction>()) {
      std::string key = aggregate_key(*inner);
      if (auto it = agg_keys.find(key); it != agg_keys.end()) {
        final_exprs.push_back(LogicalExpr::column(it->second));
      } else {
        std::string col = unused_name(name);
        agg_cols.push_back(ColumnInfo{col, TRY(infer_expr_type(*inner, in)), {}, {}, {}});
        aggr_calls.push_back(*inner);
        agg_keys.emplace(std::move(key), col);
        final_exprs.push_back(LogicalExpr::column(std::move(col)));
      }
    } else if (!contains_aggregate(e)) {
      if (!group_exprs.empty()) {
        if (!is_constant_expr(e) && !is_valid_in_group_by(e, group_exprs))
          return std::unexpected(builder_expr_refuse("Column '" + name +
                                        "' must appear in the GROUP BY clause or be used in an aggregate function"));
        const LogicalExpr& bare = through_alias(e);
        std::optional<size_t> key_pos;
        for (size_t j = 0; j < group_exprs.size() && !key_pos; j++)
          if (group_exprs[j] == bare) key_pos = j;
        if (key_pos) final_exprs.push_back(LogicalExpr::column(agg_cols[*key_pos].name));
        else final_exprs.push_back(std::move(e));
      } else {
        if (!is_constant_expr(e))
          return std::unexpected(builder_expr_refuse("Column '" + name +
                                        "' must be used in an aggregate function when using aggregates without GROUP BY"));
        final_exprs.push_back(std::move(e));
      }
    } else {
      size_t counter = agg_keys.size();
      std::vector<std::pair<LogicalExpr, std::string>> found;
      LogicalExpr rewritten = TRY(replace_aggregates_with_columns_dedup(std::move(e), found, agg_keys, counter));
      for (auto& [call, n] : found) {
        agg_cols.push_back(ColumnInfo{n, TRY(infer_expr_type(call, in)), {}, {}, {}});
        aggr_calls.push_back(std::move(call));
      }
      final_exprs.push_back(std::move(rewritten));
    }
  }

  // 6. Pre-projection of computed keys and arguments.
  std::vector<LogicalExpr> pre_exprs;
  std::vector<ColumnInfo> pre_cols;
  bool pre_needed = false;
  uint32_t proj_counter = 0;
  std::vector<LogicalExpr> keys = group_exprs;
  for (auto& key : keys) {
    if (const auto* c = key.get_if<Column>()) {
      pre_cols.push_back(ColumnInfo{c->name, TRY(infer_expr_type(key, in)), {}, c->table, {}});
      pre_exprs.push_back(key);
    } else {
      pre_needed = true;
      std::string n = fmt::format("__group_proj_{}", proj_counter++);
      pre_cols.push_back(ColumnInfo{n, TRY(infer_expr_type(key, in)), {}, {}, {}});
      pre_exprs.push_back(LogicalExpr{LogicalExpr::Alias{Box<LogicalExpr>(std::move(key)), n}});
      key = LogicalExpr::column(std::move(n));
    }
  }
  std::vector<LogicalExpr> calls = aggr_calls;
  for (auto& call : calls) {
    auto* f = call.get_if<LogicalExpr::AggregateFunction>();
    if (!f) continue;
    for (auto& arg : f->args) {
      if (const auto* c = arg.get_if<Column>()) {
        bool present = false;
        for (const auto& p : pre_exprs) present = present || p == arg;
        if (!present) {
          pre_cols.push_back(ColumnInfo{c->name, TRY(infer_expr_type(arg, in)), {}, c->table, {}});
          pre_exprs.push_back(arg);
        }
      } else {
        pre_needed = true;
        std::string n = fmt::format("__agg_arg_proj_{}", proj_counter++);
        pre_cols.push_back(ColumnInfo{n, TRY(infer_expr_type(arg, in)), {}, {}, {}});
        pre_exprs.push_back(LogicalExpr{LogicalExpr::Alias{Box<LogicalExpr>(std::move(arg)), n}});
        arg = LogicalExpr::column(std::move(n));
      }
    }
  }

  // 7. Final projection columns, typed against the aggregate's schema.
  SchemaRef agg_schema = make_schema(std::move(agg_cols));
  std::vector<ColumnInfo> final_cols;
  for (size_t i = 0; i < final_exprs.size(); i++) {
    std::string n = i < final_names.size() ? final_names[i] : fmt::format("col_{}", i);
    final_cols.push_back(ColumnInfo{std::move(n), TRY(infer_expr_type(final_exprs[i], agg_schema)), {}, {}, {}});
  }

  // 8. The Aggregate, over the pre-projection when one is needed.
  PlanRef agg;
  if (pre_needed) {
    PlanRef pre = make_plan(Projection{input, std::move(pre_exprs), make_schema(std::move(pre_cols))});
    agg = make_plan(Aggregate{std::move(pre), std::move(keys), std::move(calls), agg_schema});
  } else {
    agg = make_plan(Aggregate{input, std::move(group_exprs), std::move(aggr_calls), agg_schema});
  }

  // 9. The final projection unless it would only repeat the Aggregate's columns.
  bool identity = final_exprs.size() == agg_schema->columns.size();
  for (size_t i = 0; identity && i < final_exprs.size(); i++) {
    const auto* c = final_exprs[i].get_if<Column>();
    identity = c && !c->table && c->name == agg_schema->columns[i].name && final_cols[i].name == c->name;
  }
  if (identity) return agg;
  return make_plan(Projection{std::move(agg), std::move(final_exprs), make_schema(std::move(final_cols))});
}

}  // namespace vantu::core::logical
