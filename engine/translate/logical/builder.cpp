// The SELECT side of LogicalPlanBuilder: WITH clauses, compound selects, ORDER BY and LIMIT, the
// SELECT core (FROM, joins, WHERE, grouping hand-off, projection, DISTINCT) and VALUES lists, the
// declared-type class of expressions and the constant-expression test.
//
// Beyond the plan shapes, the builder refuses what a view could not keep equal to its SELECT:
// tables of other databases, virtual tables, columns with a collation other than BINARY, NATURAL
// joins with an outer kind, USING on RIGHT and FULL joins (SQL coalesces those columns), and a
// qualified star whose qualifier names no FROM item. `*` expands to columns qualified by their
// source, and leaves out the right-hand duplicates of USING and NATURAL columns, as SQL does.
#include <charconv>

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/collate.hpp"
#include "engine/translate/logical/builder.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::logical {

namespace {

NerthError refuse(std::string msg) { return NerthError::ParseError(std::move(msg)); }

// CTE names compare as SQL compares names: ASCII letters in either case.
std::string cte_key(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const ast::Literal* numeric_literal(const ast::Expr& e) {
  const auto* l = e.get_if<ast::Literal>();
  return l && l->kind == ast::Literal::Kind::Numeric ? l : nullptr;
}

// The qualifier under which `c` is found again, first match, by find_column.
std::optional<std::string> source_qualifier(const ColumnInfo& c) {
  if (c.table_alias) return c.table_alias;
  if (c.table && c.database) return *c.database + "." + *c.table;
  return c.table;
}

}  // namespace

Result<PlanRef> build_view_plan(const schema::Schema& schema, const ast::Select& select, const SymbolTable* syms) {
  LogicalPlanBuilder builder(schema, syms);
  return builder.build_select(select);
}

Result<PlanRef> LogicalPlanBuilder::build_select(const ast::Select& select) {
  if (select.with) return build_with_cte(*select.with, select);
  return build_select_body(select.body, select.order_by, select.limit);
}

Result<PlanRef> LogicalPlanBuilder::build_with_cte(const ast::With& with, const ast::Select& select) {
  std::map<std::string, PlanRef> ctes;
  // The entries of enclosing WITH clauses that this clause's names hide, to put back afterwards.
  std::vector<std::pair<std::string, std::optional<PlanRef>>> displaced;
  // A recursive CTE reads its own rows, which a plan of tables cannot express.
  if (with.recursive) return std::unexpected(refuse("WITH RECURSIVE is not supported in materialized views"));
  for (const auto& cte : with.ctes) {
    PlanRef plan = TRY(build_select(cte.select));
    // c(x, y) AS (...) names the CTE's columns x and y, whatever its SELECT calls them.
    if (!cte.columns.empty()) {
      const SchemaRef& in = plan->schema();
      if (cte.columns.size() != in->columns.size())
        return std::unexpected(refuse("table " + cte.tbl_name.value + " has " + std::to_string(in->columns.size()) +
                                      " values for " + std::to_string(cte.columns.size()) + " columns"));
      std::vector<LogicalExpr> exprs;
      std::vector<ColumnInfo> cols;
      for (size_t i = 0; i < in->columns.size(); i++) {
        for (size_t j = 0; j < i; j++)
          if (in->columns[j].name == in->columns[i].name)
            return std::unexpected(refuse("CTE column lists over columns of one name are not supported in materialized views"));
        const std::string& name = cte.columns[i].col_name.value;
        exprs.push_back(LogicalExpr{LogicalExpr::Alias{Box<LogicalExpr>(LogicalExpr::column(in->columns[i].name)), name}});
        cols.push_back(ColumnInfo{name, in->columns[i].ty, std::nullopt, std::nullopt, std::nullopt});
      }
      plan = make_plan(Projection{std::move(plan), std::move(exprs), make_schema(std::move(cols))});
    }
    const std::string name = cte_key(cte.tbl_name.value);
    ctes[name] = plan;
    bool seen = false;
    for (const auto& [n, _] : displaced) seen = seen || n == name;
    if (!seen) {
      auto it = ctes_.find(name);
      displaced.emplace_back(name, it == ctes_.end() ? std::nullopt : std::optional<PlanRef>(it->second));
    }
    ctes_[name] = std::move(plan);
  }
  PlanRef body = TRY(build_select_body(select.body, select.order_by, select.limit));
  for (auto& [name, old] : displaced) {
    if (old) ctes_[name] = std::move(*old);
    else ctes_.erase(name);
  }
  return make_plan(WithCTE{std::move(ctes), std::move(body)});
}

Result<PlanRef> LogicalPlanBuilder::build_select_body(const ast::SelectBody& body,
                                                      const std::vector<ast::SortedColumn>& order_by,
                                                      const std::optional<ast::Limit>& limit) {
  PlanRef plan = TRY(build_one_select(body.select));
  for (const auto& arm : body.compounds) {
    PlanRef right = TRY(build_one_select(arm.select));
    if (plan->schema()->columns.size() != right->schema()->columns.size())
      return std::unexpected(refuse("UNION/INTERSECT/EXCEPT requires same number of columns"));
    if (arm.op != ast::CompoundOperator::Union && arm.op != ast::CompoundOperator::UnionAll)
      return std::unexpected(refuse("INTERSECT and EXCEPT not yet supported in logical plans"));
    SchemaRef schema = plan->schema();
    plan = make_plan(Union{{plan, std::move(right)}, arm.op == ast::CompoundOperator::UnionAll, std::move(schema)});
  }
  if (!order_by.empty()) {
    std::vector<SortExpr> sort;
    for (const auto& item : order_by) {
      LogicalExpr e = TRY(build_expr(item.expr, plan->schema()));
      sort.push_back(SortExpr{std::move(e), item.order != ast::SortOrder::Desc, item.nulls == ast::NullsOrder::First});
    }
    plan = make_plan(Sort{plan, std::move(sort)});
  }
  if (limit) {
    const auto* fetch = numeric_literal(limit->expr);
    if (!fetch) return std::unexpected(refuse("LIMIT must be a literal integer"));
    std::optional<uint64_t> skip;
    if (limit->offset) {
      const auto* off = numeric_literal(*limit->offset);
      if (!off) return std::unexpected(refuse("OFFSET must be a literal integer"));
      skip = parse_u64(off->text);
    }
    plan = make_plan(Limit{plan, skip, parse_u64(fetch->text)});
  }
  return plan;
}

Result<PlanRef> LogicalPlanBuilder::build_one_select(const ast::OneSelect& one) {
  if (const auto* values = one.get_if<ast::OneSelect::Values>()) {
    if (values->rows.empty()) return std::unexpected(refuse("Empty VALUES clause"));
    const size_t width = values->rows.front().size();
    std::vector<ColumnInfo> cols;
    for (size_t i = 0; i < width; i++) cols.push_back(ColumnInfo{fmt::format("column{}", i + 1), Type::Text, {}, {}, {}});
    SchemaRef empty = make_schema({});
    std::vector<std::vector<LogicalExpr>> rows;
    for (const auto& row : values->rows) {
      if (row.size() != width)
        return std::unexpected(refuse("All rows in VALUES must have the same number of columns"));
      std::vector<LogicalExpr> out;
      for (const auto& e : row) out.push_back(TRY(build_expr(e, empty)));
      rows.push_back(std::move(out));
    }
    return make_plan(Values{std::move(rows), make_schema(std::move(cols))});
  }

  const auto& core = std::get<ast::OneSelect::Select>(one.node);
  PlanRef plan;
  // Positions of the current FROM schema that `*` leaves out: the right-hand copies of USING and
  // NATURAL columns.
  std::vector<bool> star_hidden;
  if (!core.from) {
    plan = make_plan(EmptyRelation{true, make_schema({})});
  } else {
    plan = TRY(build_select_table(core.from->select));
    star_hidden.assign(plan->schema()->columns.size(), false);
    for (const auto& joined : core.from->joins) {
      PlanRef right = TRY(build_select_table(joined.table));
      JoinType kind = JoinType::Inner;
      std::vector<std::pair<LogicalExpr, LogicalExpr>> on;
      std::optional<LogicalExpr> filter;
      TRY(parse_join_conditions(joined, plan, right, kind, on, filter));
      const auto& rcols = right->schema()->columns;
      std::vector<bool> hidden_right(rcols.size(), false);
      const bool merges_columns =
          (joined.constraint && joined.constraint->is<ast::JoinConstraint::Using>()) ||
          (joined.op.get_if<ast::JoinOperator::TypedJoin>() &&
           std::get<ast::JoinOperator::TypedJoin>(joined.op.node).join_type &&
           std::get<ast::JoinOperator::TypedJoin>(joined.op.node).join_type->contains(ast::JoinType::NATURAL));
      if (merges_columns) {
        for (const auto& pair : on) {
          const auto* c = pair.second.get_if<Column>();
          if (auto found = c ? right->schema()->find_column(c->name, std::nullopt) : std::nullopt)
            hidden_right[found->first] = true;
        }
      }
      star_hidden.insert(star_hidden.end(), hidden_right.begin(), hidden_right.end());
      SchemaRef schema = build_join_schema(plan, right);
      plan = make_plan(Join{plan, std::move(right), kind, std::move(on), std::move(filter), std::move(schema)});
    }
  }

  if (core.where_clause) {
    LogicalExpr pred = TRY(build_expr(*core.where_clause, plan->schema()));
    plan = make_plan(Filter{plan, std::move(pred)});
  }

  bool grouped = false;
  if (core.group_by) {
    std::vector<LogicalExpr> keys;
    for (const auto& e : core.group_by->exprs) keys.push_back(TRY(build_expr(e, plan->schema())));
    plan = TRY(build_aggregate_internal(plan, std::move(keys), core.columns));
    if (core.group_by->having) {
      LogicalExpr pred = TRY(build_expr(*core.group_by->having, plan->schema()));
      plan = make_plan(Filter{plan, std::move(pred)});
    }
    grouped = true;
  } else {
    for (const auto& col : core.columns) {
      const auto* e = col.get_if<ast::ResultColumn::Expr>();
      if (e && expr_has_aggregate(e->expr)) {
        plan = TRY(build_aggregate_internal(plan, {}, core.columns));
        grouped = true;
        break;
      }
    }
  }

  if (!grouped) {
    const SchemaRef& in = plan->schema();
    std::vector<LogicalExpr> exprs;
    std::vector<ColumnInfo> cols;
    for (const auto& col : core.columns) {
      if (const auto* e = col.get_if<ast::ResultColumn::Expr>()) {
        LogicalExpr conv = TRY(build_expr(e->expr, in));
        const bool named = e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName;
        std::string name = named ? e->alias->name.value : expr_to_column_name(e->expr);
        Type ty = TRY(infer_expr_type(conv, in));
        cols.push_back(ColumnInfo{name, ty, {}, {}, {}});
        if (named) conv = LogicalExpr{LogicalExpr::Alias{Box<LogicalExpr>(std::move(conv)), std::move(name)}};
        exprs.push_back(std::move(conv));
      } else if (col.is<ast::ResultColumn::Star>()) {
        for (size_t i = 0; i < in->columns.size(); i++) {
          if (i < star_hidden.size() && star_hidden[i]) continue;
          const ColumnInfo& c = in->columns[i];
          // Qualified by its source, so that equal names of two inputs each read their own column.
          std::optional<std::string> q = source_qualifier(c);
          auto found = in->find_column(c.name, q);
          if (!found || found->first != i) {
            q.reset();
            found = in->find_column(c.name, std::nullopt);
          }
          if (!found || found->first != i)
            return std::unexpected(refuse("Column '" + c.name + "' of * is ambiguous in a materialized view"));
          exprs.push_back(LogicalExpr::column(c.name, std::move(q)));
          cols.push_back(c);
        }
      } else {
        const std::string& q = std::get<ast::ResultColumn::TableStar>(col.node).table.value;
        bool any = false;
        for (const auto& c : in->columns) {
          if ((c.table_alias && *c.table_alias == q) || (c.table && *c.table == q)) {
            exprs.push_back(LogicalExpr::column(c.name, q));
            cols.push_back(c);
            any = true;
          }
        }
        if (!any) return std::unexpected(refuse("no such table: " + q + " (in " + q + ".*)"));
      }
    }
    plan = make_plan(Projection{plan, std::move(exprs), make_schema(std::move(cols))});
  }

  if (core.distinctness == ast::Distinctness::Distinct) plan = make_plan(Distinct{plan});
  return plan;
}

Result<PlanRef> LogicalPlanBuilder::build_select_table(const ast::SelectTable& item) {
  if (const auto* t = item.get_if<ast::SelectTable::Table>()) {
    const std::string& written = t->name.name.value;
    std::optional<std::string> alias;
    if (t->alias) alias = t->alias->name.value;
    if (!ctes_.empty() && !t->name.db_name) {
      if (auto it = ctes_.find(cte_key(written)); it != ctes_.end()) {
        PlanRef ref = make_plan(CTERef{it->first, it->second->schema()});
        return alias ? with_alias(std::move(ref), *alias) : ref;
      }
    }
    if (t->name.db_name && !ast::eq_ignore_ascii_case(t->name.db_name->value, "main"))
      return std::unexpected(
          refuse("Materialized views cannot read tables of another database: " + t->name.db_name->value + "." + written));
    auto table = schema_.get_table(written);
    if (!table) return std::unexpected(refuse("Table '" + written + "' not found"));
    const schema::BTreeTable* bt = table->as_btree();
    if (!bt) return std::unexpected(refuse("Virtual table '" + written + "' is not supported in materialized views"));
    std::optional<std::string> database;
    std::string table_part = written;
    if (auto dot = written.find('.'); dot != std::string::npos) {
      database = written.substr(0, dot);
      auto next = written.find('.', dot + 1);
      table_part = written.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    }
    std::vector<ColumnInfo> cols;
    for (const auto& c : bt->columns) {
      if (!c.name) continue;
      if (auto coll = c.declared_collation(); coll && coll->kind() != CollationSeq::Kind::Binary)
        return std::unexpected(refuse("Column " + bt->name + "." + *c.name + " with collation " + coll->name() +
                                      " is not supported in materialized views"));
      cols.push_back(ColumnInfo{*c.name, c.type_class(), database, table_part, alias});
    }
    // Changes are recorded under the table's own name, whatever case the FROM clause wrote.
    return make_plan(TableScan{bt->name, std::move(alias), make_schema(std::move(cols)), std::nullopt});
  }
  if (item.is<ast::SelectTable::TableCall>())
    return std::unexpected(refuse("Table-valued functions are not supported in logical plans"));
  if (const auto* s = item.get_if<ast::SelectTable::Select>()) {
    PlanRef plan = TRY(s->select->with ? build_with_cte(*s->select->with, *s->select)
                                       : build_select_body(s->select->body, s->select->order_by, s->select->limit));
    if (s->alias) return with_alias(std::move(plan), s->alias->name.value);
    return plan;
  }
  return std::unexpected(refuse("Subquery in FROM clause not yet supported"));
}

// A FROM subquery or CTE reference under an alias: its columns, unqualified, re-exported as
// columns of the alias, so that alias.column finds them as SQL finds them. Left as it is when two
// columns share a name (a reference by name could not tell them apart).
PlanRef LogicalPlanBuilder::with_alias(PlanRef plan, const std::string& alias) {
  const SchemaRef& in = plan->schema();
  std::vector<LogicalExpr> exprs;
  std::vector<ColumnInfo> cols;
  for (size_t i = 0; i < in->columns.size(); i++) {
    for (size_t j = 0; j < i; j++)
      if (in->columns[j].name == in->columns[i].name) return plan;
    exprs.push_back(LogicalExpr::column(in->columns[i].name));
    cols.push_back(ColumnInfo{in->columns[i].name, in->columns[i].ty, std::nullopt, std::nullopt, alias});
  }
  return make_plan(Projection{std::move(plan), std::move(exprs), make_schema(std::move(cols))});
}

SchemaRef LogicalPlanBuilder::build_join_schema(const PlanRef& left, const PlanRef& right) {
  std::vector<ColumnInfo> cols = left->schema()->columns;
  const auto& r = right->schema()->columns;
  cols.insert(cols.end(), r.begin(), r.end());
  return make_schema(std::move(cols));
}

Result<std::vector<std::pair<LogicalExpr, LogicalExpr>>> LogicalPlanBuilder::build_using_conditions(
    const std::vector<std::string>& names, const LogicalSchema& left, const LogicalSchema& right) {
  std::vector<std::pair<LogicalExpr, LogicalExpr>> pairs;
  for (const auto& n : names) {
    if (!left.find_column(n, std::nullopt)) return std::unexpected(refuse("Column " + n + " not found in left table"));
    if (!right.find_column(n, std::nullopt))
      return std::unexpected(refuse("Column " + n + " not found in right table"));
    pairs.emplace_back(LogicalExpr::column(n), LogicalExpr::column(n));
  }
  return pairs;
}

Result<void> LogicalPlanBuilder::extract_equijoin_conditions(const ast::Expr& on, const PlanRef& left,
                                                             const PlanRef& right,
                                                             std::vector<std::pair<LogicalExpr, LogicalExpr>>& pairs,
                                                             std::vector<LogicalExpr>& filters) {
  if (const auto* b = on.get_if<ast::Expr::Binary>()) {
    if (b->op == ast::Operator::And) {
      TRY(extract_equijoin_conditions(*b->lhs, left, right, pairs, filters));
      return extract_equijoin_conditions(*b->rhs, left, right, pairs, filters);
    }
    if (b->op == ast::Operator::Equals) {
      LogicalExpr l = TRY(build_expr(*b->lhs, left->schema()));
      LogicalExpr r = TRY(build_expr(*b->rhs, right->schema()));
      pairs.emplace_back(std::move(l), std::move(r));
      return {};
    }
  }
  filters.push_back(TRY(build_expr(on, build_join_schema(left, right))));
  return {};
}

Result<void> LogicalPlanBuilder::parse_join_conditions(const ast::JoinedSelectTable& joined, const PlanRef& left,
                                                       const PlanRef& right, JoinType& kind,
                                                       std::vector<std::pair<LogicalExpr, LogicalExpr>>& on,
                                                       std::optional<LogicalExpr>& filter) {
  std::optional<ast::JoinType> flags;
  if (const auto* typed = joined.op.get_if<ast::JoinOperator::TypedJoin>()) {
    flags = typed->join_type;
  } else {
    kind = JoinType::Cross;
  }
  if (flags) {
    using F = ast::JoinType;
    const bool l = flags->contains(F::LEFT), r = flags->contains(F::RIGHT), o = flags->contains(F::OUTER);
    if (l && r) kind = JoinType::Full;
    else if (l) kind = JoinType::Left;
    else if (r) kind = JoinType::Right;
    else if (o) kind = JoinType::Full;
    else kind = flags->contains(F::CROSS) ? JoinType::Cross : JoinType::Inner;
    if (flags->contains(F::NATURAL)) {
      if (kind == JoinType::Left || kind == JoinType::Right || kind == JoinType::Full)
        return std::unexpected(refuse("NATURAL outer joins are not supported in materialized views"));
      std::vector<std::string> common;
      for (const auto& c : left->schema()->columns)
        if (right->schema()->find_column(c.name, std::nullopt)) common.push_back(c.name);
      if (common.empty()) {
        kind = JoinType::Cross;
        on.clear();
      } else {
        kind = JoinType::Inner;
        on = TRY(build_using_conditions(common, *left->schema(), *right->schema()));
      }
      filter.reset();
      return {};
    }
  }
  if (!joined.constraint) return {};
  if (const auto* c = joined.constraint->get_if<ast::JoinConstraint::On>()) {
    std::vector<LogicalExpr> filters;
    TRY(extract_equijoin_conditions(c->expr, left, right, on, filters));
    for (auto& f : filters) {
      if (!filter) filter = std::move(f);
      else filter = LogicalExpr::binary(std::move(*filter), ast::Operator::And, std::move(f));
    }
    return {};
  }
  const auto& names = std::get<ast::JoinConstraint::Using>(joined.constraint->node).names;
  if (kind == JoinType::Right || kind == JoinType::Full)
    return std::unexpected(refuse("USING on RIGHT and FULL joins is not supported in materialized views"));
  std::vector<std::string> texts;
  for (const auto& n : names) texts.push_back(n.value);
  on = TRY(build_using_conditions(texts, *left->schema(), *right->schema()));
  return {};
}

Result<Type> LogicalPlanBuilder::infer_expr_type(const LogicalExpr& expr, const SchemaRef& schema) {
  using O = ast::Operator;
  if (const auto* c = expr.get_if<Column>()) {
    auto found = schema->find_column(c->name, c->table ? std::optional<std::string_view>(*c->table) : std::nullopt);
    return found ? found->second->ty : Type::Text;
  }
  if (const auto* l = expr.get_if<LogicalExpr::Literal>()) {
    switch (l->value.kind()) {
      case Value::Kind::Null: return Type::Null;
      case Value::Kind::Numeric: return l->value.is_integer() ? Type::Integer : Type::Real;
      case Value::Kind::Text: return Type::Text;
      case Value::Kind::Blob: return Type::Blob;
    }
  }
  if (const auto* b = expr.get_if<LogicalExpr::BinaryExpr>()) {
    switch (b->op) {
      case O::Add:
      case O::Multiply:
      case O::Subtract: {
        Type l = TRY(infer_expr_type(*b->left, schema)), r = TRY(infer_expr_type(*b->right, schema));
        if (l == Type::Null || r == Type::Null) return Type::Null;
        return l == Type::Integer && r == Type::Integer ? Type::Integer : Type::Real;
      }
      case O::Modulus: {
        Type l = TRY(infer_expr_type(*b->left, schema)), r = TRY(infer_expr_type(*b->right, schema));
        return l == Type::Integer && r == Type::Integer ? Type::Integer : Type::Real;
      }
      case O::Divide: return Type::Real;
      case O::And:
      case O::Or:
      case O::Equals:
      case O::NotEquals:
      case O::Less:
      case O::LessEquals:
      case O::Greater:
      case O::GreaterEquals:
      case O::Is:
      case O::IsNot: return Type::Integer;
      default: return Type::Text;
    }
  }
  if (const auto* u = expr.get_if<LogicalExpr::UnaryExpr>()) {
    if (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive)
      return infer_expr_type(*u->expr, schema);
    return Type::Integer;
  }
  if (const auto* a = expr.get_if<LogicalExpr::AggregateFunction>()) {
    switch (a->fun) {
      case AggFunc::Avg:
      case AggFunc::Sum:
      case AggFunc::Total:
      case AggFunc::PercentileCont: return Type::Real;
      case AggFunc::Count:
      case AggFunc::Count0: return Type::Integer;
      case AggFunc::ArrayAgg: return Type::Blob;
      default: return Type::Text;
    }
  }
  if (const auto* a = expr.get_if<LogicalExpr::Alias>()) return infer_expr_type(*a->expr, schema);
  if (expr.is<LogicalExpr::InList>() || expr.is<LogicalExpr::InSubquery>() || expr.is<LogicalExpr::Exists>() ||
      expr.is<LogicalExpr::IsNull>() || expr.is<LogicalExpr::Between>() || expr.is<LogicalExpr::Like>())
    return Type::Integer;
  return Type::Text;
}

bool LogicalPlanBuilder::is_constant_expr(const LogicalExpr& expr) {
  if (expr.is<LogicalExpr::Literal>()) return true;
  if (const auto* b = expr.get_if<LogicalExpr::BinaryExpr>())
    return is_constant_expr(*b->left) && is_constant_expr(*b->right);
  if (const auto* u = expr.get_if<LogicalExpr::UnaryExpr>()) return is_constant_expr(*u->expr);
  if (const auto* a = expr.get_if<LogicalExpr::Alias>()) return is_constant_expr(*a->expr);
  if (const auto* f = expr.get_if<LogicalExpr::ScalarFunction>()) {
    for (const auto& arg : f->args)
      if (!is_constant_expr(arg)) return false;
    return true;
  }
  return false;
}

}  // namespace vantu::core::logical
