// The logical plan model: the schema of a node, the column lookup, structural equality and the debug
// rendering. Debug form: a variant holding one unnamed value prints as Name(value); a structure with
// named fields as Name { field: value, ... }; texts in double quotes with escapes; optionals as None
// or Some(v); lists in brackets; pairs in parentheses; maps in braces.
#include "engine/translate/logical/logical.hpp"

#include <fmt/format.h>

#include "engine/util/debug_text.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::logical {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

std::string opt_text(const std::optional<std::string>& s) { return s ? "Some(" + quoted(*s) + ")" : "None"; }

const char* boolean(bool b) { return b ? "true" : "false"; }

template <class T, class F>
std::string list(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    out += each(items[i]);
  }
  out += ']';
  return out;
}

std::string exprs(const std::vector<LogicalExpr>& v) {
  return list(v, [](const LogicalExpr& e) { return e.debug_string(); });
}

std::string plan_text(const PlanRef& p) { return p ? p->debug_string() : "None"; }
std::string schema_text(const SchemaRef& s) { return s ? s->debug_string() : "None"; }

std::string type_debug(const ast::Type& t) {
  std::string out = "Type { name: " + quoted(t.name) + ", size: ";
  if (!t.size) {
    out += "None";
  } else if (const auto* one = t.size->get_if<ast::TypeSize::MaxSize>()) {
    out += "Some(MaxSize(" + quoted(fmt::format("{}", *one->size)) + "))";
  } else {
    const auto& two = std::get<ast::TypeSize::TwoSizes>(t.size->node);
    out += "Some(TwoSizes(" + quoted(fmt::format("{}", *two.first)) + ", " + quoted(fmt::format("{}", *two.second)) +
           "))";
  }
  out += fmt::format(", array_dimensions: {} }}", t.array_dimensions);
  return out;
}

}  // namespace

const char* join_type_name(JoinType t) {
  switch (t) {
    case JoinType::Inner: return "Inner";
    case JoinType::Left: return "Left";
    case JoinType::Right: return "Right";
    case JoinType::Full: return "Full";
    case JoinType::Cross: return "Cross";
  }
  return "?";
}

const char* operator_name(ast::Operator op) {
  using O = ast::Operator;
  switch (op) {
    case O::Add: return "Add";
    case O::And: return "And";
    case O::ArrowRight: return "ArrowRight";
    case O::ArrowRightShift: return "ArrowRightShift";
    case O::BitwiseAnd: return "BitwiseAnd";
    case O::BitwiseOr: return "BitwiseOr";
    case O::BitwiseNot: return "BitwiseNot";
    case O::Concat: return "Concat";
    case O::Equals: return "Equals";
    case O::Divide: return "Divide";
    case O::Greater: return "Greater";
    case O::GreaterEquals: return "GreaterEquals";
    case O::Is: return "Is";
    case O::IsNot: return "IsNot";
    case O::LeftShift: return "LeftShift";
    case O::Less: return "Less";
    case O::LessEquals: return "LessEquals";
    case O::Modulus: return "Modulus";
    case O::Multiply: return "Multiply";
    case O::NotEquals: return "NotEquals";
    case O::Or: return "Or";
    case O::RightShift: return "RightShift";
    case O::Subtract: return "Subtract";
    case O::ArrayContains: return "ArrayContains";
    case O::ArrayOverlap: return "ArrayOverlap";
  }
  return "?";
}

const char* unary_operator_name(ast::UnaryOperator op) {
  switch (op) {
    case ast::UnaryOperator::BitwiseNot: return "BitwiseNot";
    case ast::UnaryOperator::Negative: return "Negative";
    case ast::UnaryOperator::Not: return "Not";
    case ast::UnaryOperator::Positive: return "Positive";
  }
  return "?";
}

const char* agg_func_variant_name(AggFunc f) {
#define VANTU_AGG_VARIANT_NAME(V, ...) \
  case AggFunc::V: return #V;
  switch (f) { VANTU_AGG_FUNCS(VANTU_AGG_VARIANT_NAME) }
#undef VANTU_AGG_VARIANT_NAME
  return "?";
}

const char* type_class_name(Type t) {
  switch (t) {
    case Type::Null: return "Null";
    case Type::Text: return "Text";
    case Type::Numeric: return "Numeric";
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Blob: return "Blob";
  }
  return "?";
}

// ---- schemas ----------------------------------------------------------------------------------

std::optional<std::pair<size_t, const ColumnInfo*>> LogicalSchema::find_column(
    std::string_view name, std::optional<std::string_view> qualifier) const {
  if (!qualifier) {
    for (size_t i = 0; i < columns.size(); i++)
      if (columns[i].name == name) return std::pair{i, &columns[i]};
    return std::nullopt;
  }
  std::string_view q = *qualifier;
  if (auto dot = q.find('.'); dot != std::string_view::npos && q.find('.', dot + 1) == std::string_view::npos) {
    std::string_view db = q.substr(0, dot), table = q.substr(dot + 1);
    for (size_t i = 0; i < columns.size(); i++) {
      const auto& c = columns[i];
      if (c.name == name && c.database && *c.database == db && c.table && *c.table == table) return std::pair{i, &c};
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < columns.size(); i++) {
    const auto& c = columns[i];
    if (c.name != name) continue;
    if ((c.table_alias && *c.table_alias == q) || (c.table && *c.table == q)) return std::pair{i, &c};
  }
  return std::nullopt;
}

std::vector<std::string> LogicalSchema::column_names() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

std::string ColumnInfo::debug_string() const {
  return "ColumnInfo { name: " + quoted(name) + ", ty: " + type_class_name(ty) + ", database: " + opt_text(database) +
         ", table: " + opt_text(table) + ", table_alias: " + opt_text(table_alias) + " }";
}

std::string LogicalSchema::debug_string() const {
  return "LogicalSchema { columns: " + list(columns, [](const ColumnInfo& c) { return c.debug_string(); }) + " }";
}

// ---- expressions --------------------------------------------------------------------------------

bool LogicalExpr::BinaryExpr::operator==(const BinaryExpr& o) const {
  return op == o.op && left == o.left && right == o.right;
}
bool LogicalExpr::UnaryExpr::operator==(const UnaryExpr& o) const { return op == o.op && expr == o.expr; }
bool LogicalExpr::AggregateFunction::operator==(const AggregateFunction& o) const {
  return fun == o.fun && args == o.args && distinct == o.distinct;
}
bool LogicalExpr::ScalarFunction::operator==(const ScalarFunction& o) const { return fun == o.fun && args == o.args; }
bool LogicalExpr::Case::operator==(const Case& o) const {
  return expr == o.expr && when_then == o.when_then && else_expr == o.else_expr;
}
bool LogicalExpr::InList::operator==(const InList& o) const {
  return expr == o.expr && list == o.list && negated == o.negated;
}
bool LogicalExpr::InSubquery::operator==(const InSubquery& o) const {
  return expr == o.expr && plans_equal(subquery, o.subquery) && negated == o.negated;
}
bool LogicalExpr::Exists::operator==(const Exists& o) const {
  return plans_equal(subquery, o.subquery) && negated == o.negated;
}
bool LogicalExpr::ScalarSubquery::operator==(const ScalarSubquery& o) const { return plans_equal(subquery, o.subquery); }
bool LogicalExpr::Alias::operator==(const Alias& o) const { return expr == o.expr && alias == o.alias; }
bool LogicalExpr::IsNull::operator==(const IsNull& o) const { return expr == o.expr && negated == o.negated; }
bool LogicalExpr::Between::operator==(const Between& o) const {
  return expr == o.expr && low == o.low && high == o.high && negated == o.negated;
}
bool LogicalExpr::Like::operator==(const Like& o) const {
  return expr == o.expr && pattern == o.pattern && escape == o.escape && negated == o.negated;
}
bool LogicalExpr::Cast::operator==(const Cast& o) const { return expr == o.expr && type_name == o.type_name; }
bool LogicalExpr::operator==(const LogicalExpr& o) const { return node == o.node; }

LogicalExpr LogicalExpr::binary(LogicalExpr l, ast::Operator op, LogicalExpr r) {
  return LogicalExpr{BinaryExpr{Box<LogicalExpr>(std::move(l)), op, Box<LogicalExpr>(std::move(r))}};
}

std::string LogicalExpr::debug_string() const {
  struct V {
    std::string operator()(const Column& c) const {
      return "Column(Column { name: " + quoted(c.name) + ", table: " + opt_text(c.table) + " })";
    }
    std::string operator()(const Literal& l) const { return "Literal(" + l.value.debug_string() + ")"; }
    std::string operator()(const BinaryExpr& b) const {
      return "BinaryExpr { left: " + b.left->debug_string() + ", op: " + operator_name(b.op) +
             ", right: " + b.right->debug_string() + " }";
    }
    std::string operator()(const UnaryExpr& u) const {
      return std::string("UnaryExpr { op: ") + unary_operator_name(u.op) + ", expr: " + u.expr->debug_string() + " }";
    }
    std::string operator()(const AggregateFunction& a) const {
      return std::string("AggregateFunction { fun: ") + agg_func_variant_name(a.fun) + ", args: " + exprs(a.args) +
             ", distinct: " + boolean(a.distinct) + " }";
    }
    std::string operator()(const ScalarFunction& f) const {
      return "ScalarFunction { fun: " + quoted(f.fun) + ", args: " + exprs(f.args) + " }";
    }
    std::string operator()(const Case& c) const {
      std::string out = "Case { expr: ";
      out += c.expr ? "Some(" + (*c.expr)->debug_string() + ")" : "None";
      out += ", when_then: " + list(c.when_then, [](const std::pair<LogicalExpr, LogicalExpr>& p) {
               return "(" + p.first.debug_string() + ", " + p.second.debug_string() + ")";
             });
      out += ", else_expr: ";
      out += c.else_expr ? "Some(" + (*c.else_expr)->debug_string() + ")" : "None";
      return out + " }";
    }
    std::string operator()(const InList& l) const {
      return "InList { expr: " + l.expr->debug_string() + ", list: " + exprs(l.list) +
             ", negated: " + boolean(l.negated) + " }";
    }
    std::string operator()(const InSubquery& s) const {
      return "InSubquery { expr: " + s.expr->debug_string() + ", subquery: " + plan_text(s.subquery) +
             ", negated: " + boolean(s.negated) + " }";
    }
    std::string operator()(const Exists& e) const {
      return "Exists { subquery: " + plan_text(e.subquery) + ", negated: " + boolean(e.negated) + " }";
    }
    std::string operator()(const ScalarSubquery& s) const { return "ScalarSubquery(" + plan_text(s.subquery) + ")"; }
    std::string operator()(const Alias& a) const {
      return "Alias { expr: " + a.expr->debug_string() + ", alias: " + quoted(a.alias) + " }";
    }
    std::string operator()(const IsNull& n) const {
      return "IsNull { expr: " + n.expr->debug_string() + ", negated: " + boolean(n.negated) + " }";
    }
    std::string operator()(const Between& b) const {
      return "Between { expr: " + b.expr->debug_string() + ", low: " + b.low->debug_string() +
             ", high: " + b.high->debug_string() + ", negated: " + boolean(b.negated) + " }";
    }
    std::string operator()(const Like& l) const {
      std::string esc = "None";
      if (l.escape) {
        esc = "Some('";
        if (*l.escape == '\'' || *l.escape == '\\') esc += '\\';
        esc += *l.escape;
        esc += "')";
      }
      return "Like { expr: " + l.expr->debug_string() + ", pattern: " + l.pattern->debug_string() + ", escape: " + esc +
             ", negated: " + boolean(l.negated) + " }";
    }
    std::string operator()(const Cast& c) const {
      return "Cast { expr: " + c.expr->debug_string() +
             ", type_name: " + (c.type_name ? "Some(" + type_debug(*c.type_name) + ")" : std::string("None")) + " }";
    }
  };
  return std::visit(V{}, node);
}

// ---- plans ------------------------------------------------------------------------------------

const SchemaRef& LogicalPlan::schema() const {
  struct V {
    const SchemaRef& operator()(const Projection& p) const { return p.schema; }
    const SchemaRef& operator()(const Filter& f) const { return f.input->schema(); }
    const SchemaRef& operator()(const Aggregate& a) const { return a.schema; }
    const SchemaRef& operator()(const Join& j) const { return j.schema; }
    const SchemaRef& operator()(const Sort& s) const { return s.input->schema(); }
    const SchemaRef& operator()(const Limit& l) const { return l.input->schema(); }
    const SchemaRef& operator()(const TableScan& t) const { return t.schema; }
    const SchemaRef& operator()(const Union& u) const { return u.schema; }
    const SchemaRef& operator()(const Distinct& d) const { return d.input->schema(); }
    const SchemaRef& operator()(const EmptyRelation& e) const { return e.schema; }
    const SchemaRef& operator()(const Values& v) const { return v.schema; }
    const SchemaRef& operator()(const WithCTE& w) const { return w.body->schema(); }
    const SchemaRef& operator()(const CTERef& c) const { return c.schema; }
  };
  return std::visit(V{}, node);
}

const char* LogicalPlan::variant_name() const {
  static constexpr const char* kNames[] = {"Projection", "Filter",   "Aggregate",     "Join",   "Sort",
                                           "Limit",      "TableScan", "Union",        "Distinct", "EmptyRelation",
                                           "Values",     "WithCTE",  "CTERef"};
  return kNames[node.index()];
}

bool plans_equal(const PlanRef& a, const PlanRef& b) {
  if (!a || !b) return a == b;
  return a == b || *a == *b;
}

namespace {

bool schemas_equal(const SchemaRef& a, const SchemaRef& b) {
  if (!a || !b) return a == b;
  return a == b || *a == *b;
}

bool plan_lists_equal(const std::vector<PlanRef>& a, const std::vector<PlanRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!plans_equal(a[i], b[i])) return false;
  return true;
}

}  // namespace

bool LogicalPlan::operator==(const LogicalPlan& o) const {
  if (node.index() != o.node.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(o.node);
        if constexpr (std::is_same_v<T, Projection>) {
          return plans_equal(a.input, b.input) && a.exprs == b.exprs && schemas_equal(a.schema, b.schema);
        } else if constexpr (std::is_same_v<T, Filter>) {
          return plans_equal(a.input, b.input) && a.predicate == b.predicate;
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          return plans_equal(a.input, b.input) && a.group_expr == b.group_expr && a.aggr_expr == b.aggr_expr &&
                 schemas_equal(a.schema, b.schema);
        } else if constexpr (std::is_same_v<T, Join>) {
          return plans_equal(a.left, b.left) && plans_equal(a.right, b.right) && a.join_type == b.join_type &&
                 a.on == b.on && a.filter == b.filter && schemas_equal(a.schema, b.schema);
        } else if constexpr (std::is_same_v<T, Sort>) {
          return plans_equal(a.input, b.input) && a.exprs == b.exprs;
        } else if constexpr (std::is_same_v<T, Limit>) {
          return plans_equal(a.input, b.input) && a.skip == b.skip && a.fetch == b.fetch;
        } else if constexpr (std::is_same_v<T, TableScan>) {
          return a.table_name == b.table_name && a.alias == b.alias && schemas_equal(a.schema, b.schema) &&
                 a.projection == b.projection;
        } else if constexpr (std::is_same_v<T, Union>) {
          return plan_lists_equal(a.inputs, b.inputs) && a.all == b.all && schemas_equal(a.schema, b.schema);
        } else if constexpr (std::is_same_v<T, Distinct>) {
          return plans_equal(a.input, b.input);
        } else if constexpr (std::is_same_v<T, EmptyRelation>) {
          return a.produce_one_row == b.produce_one_row && schemas_equal(a.schema, b.schema);
        } else if constexpr (std::is_same_v<T, Values>) {
          return a.rows == b.rows && schemas_equal(a.schema, b.schema);
        } else if constexpr (std::is_same_v<T, WithCTE>) {
          if (a.ctes.size() != b.ctes.size()) return false;
          for (auto ia = a.ctes.begin(), ib = b.ctes.begin(); ia != a.ctes.end(); ++ia, ++ib)
            if (ia->first != ib->first || !plans_equal(ia->second, ib->second)) return false;
          return plans_equal(a.body, b.body);
        } else {
          return a.name == b.name && schemas_equal(a.schema, b.schema);
        }
      },
      node);
}

std::string LogicalPlan::debug_string() const {
  std::string inner = std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Projection>) {
          return "Projection { input: " + plan_text(a.input) + ", exprs: " + exprs(a.exprs) +
                 ", schema: " + schema_text(a.schema) + " }";
        } else if constexpr (std::is_same_v<T, Filter>) {
          return "Filter { input: " + plan_text(a.input) + ", predicate: " + a.predicate.debug_string() + " }";
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          return "Aggregate { input: " + plan_text(a.input) + ", group_expr: " + exprs(a.group_expr) +
                 ", aggr_expr: " + exprs(a.aggr_expr) + ", schema: " + schema_text(a.schema) + " }";
        } else if constexpr (std::is_same_v<T, Join>) {
          return "Join { left: " + plan_text(a.left) + ", right: " + plan_text(a.right) +
                 ", join_type: " + join_type_name(a.join_type) + ", on: " +
                 list(a.on,
                      [](const std::pair<LogicalExpr, LogicalExpr>& p) {
                        return "(" + p.first.debug_string() + ", " + p.second.debug_string() + ")";
                      }) +
                 ", filter: " + (a.filter ? "Some(" + a.filter->debug_string() + ")" : std::string("None")) +
                 ", schema: " + schema_text(a.schema) + " }";
        } else if constexpr (std::is_same_v<T, Sort>) {
          return "Sort { input: " + plan_text(a.input) + ", exprs: " + list(a.exprs, [](const SortExpr& s) {
                   return "SortExpr { expr: " + s.expr.debug_string() + ", asc: " + boolean(s.asc) +
                          ", nulls_first: " + boolean(s.nulls_first) + " }";
                 }) + " }";
        } else if constexpr (std::is_same_v<T, Limit>) {
          auto opt = [](const std::optional<uint64_t>& v) {
            return v ? fmt::format("Some({})", *v) : std::string("None");
          };
          return "Limit { input: " + plan_text(a.input) + ", skip: " + opt(a.skip) + ", fetch: " + opt(a.fetch) + " }";
        } else if constexpr (std::is_same_v<T, TableScan>) {
          std::string proj = "None";
          if (a.projection)
            proj = "Some(" + list(*a.projection, [](size_t i) { return fmt::format("{}", i); }) + ")";
          return "TableScan { table_name: " + quoted(a.table_name) + ", alias: " + opt_text(a.alias) +
                 ", schema: " + schema_text(a.schema) + ", projection: " + proj + " }";
        } else if constexpr (std::is_same_v<T, Union>) {
          return "Union { inputs: " + list(a.inputs, [](const PlanRef& p) { return plan_text(p); }) +
                 ", all: " + boolean(a.all) + ", schema: " + schema_text(a.schema) + " }";
        } else if constexpr (std::is_same_v<T, Distinct>) {
          return "Distinct { input: " + plan_text(a.input) + " }";
        } else if constexpr (std::is_same_v<T, EmptyRelation>) {
          return std::string("EmptyRelation { produce_one_row: ") + boolean(a.produce_one_row) +
                 ", schema: " + schema_text(a.schema) + " }";
        } else if constexpr (std::is_same_v<T, Values>) {
          return "Values { rows: " + list(a.rows, [](const std::vector<LogicalExpr>& r) { return exprs(r); }) +
                 ", schema: " + schema_text(a.schema) + " }";
        } else if constexpr (std::is_same_v<T, WithCTE>) {
          std::string out = "WithCTE { ctes: {";
          bool first = true;
          for (const auto& [name, plan] : a.ctes) {
            out += first ? "" : ", ";
            first = false;
            out += quoted(name) + ": " + plan_text(plan);
          }
          return out + "}, body: " + plan_text(a.body) + " }";
        } else {
          return "CTERef { name: " + quoted(a.name) + ", schema: " + schema_text(a.schema) + " }";
        }
      },
      node);
  return std::string(variant_name()) + "(" + inner + ")";
}

}  // namespace vantu::core::logical
