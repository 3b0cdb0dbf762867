// The logical plan of a materialized view's SELECT: plan nodes (`LogicalPlan`), expressions
// (`LogicalExpr`), output schemas (`LogicalSchema`, `ColumnInfo`) and the one column lookup that the
// plan builder and the circuit compiler share (`LogicalSchema::find_column`).
//
// Invariants (established by the builder, relied on by the compiler):
//   1. A Projection has exactly one expression per column of its schema, matched by position.
//   2. A Join's schema is the left input's columns then the right input's, each copied whole.
//   3. Every input of a Union has as many columns as the first; the Union holds the first input's
//      schema handle.
//   4. Every row of a Values node has as many expressions as its schema has columns.
//   5. A CTERef holds the schema handle of the plan it names.
// Plans are built once and then only read: sub-plans and schemas are shared through reference-counted
// handles to const objects, so one sub-plan may hang under several parents. Expressions own their
// sub-expressions (a copy copies them and shares the sub-plans of subquery expressions). Immutable
// once built, so any number of threads may read a plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/functions/catalogue.hpp"
#include "engine/schema/column.hpp"
#include "engine/types/value.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::logical {

namespace ast = parser::ast;
using parser::ast::Box;

// The declared-type class of a column.
using Type = schema::SchemaType;
using functions::AggFunc;

struct LogicalPlan;
struct LogicalSchema;
using PlanRef = std::shared_ptr<const LogicalPlan>;
using SchemaRef = std::shared_ptr<const LogicalSchema>;

// One output column.
struct ColumnInfo {
  std::string name;
  Type ty = Type::Null;
  // The database part of a source table written as one identifier "db.table"; else none.
  std::optional<std::string> database;
  // The source table's name, for columns taken straight from a table; none for computed columns.
  std::optional<std::string> table;
  // The alias the FROM clause gave the source table.
  std::optional<std::string> table_alias;

  bool operator==(const ColumnInfo&) const = default;
  std::string debug_string() const;
};

struct LogicalSchema {
  std::vector<ColumnInfo> columns;

  // The first column, in column order, that `name` and `qualifier` select; names compare byte for
  // byte. Without a qualifier: by name. A qualifier "db.table" (exactly two parts at the dots): by
  // name, database and table. Any other qualifier: by name and alias, or else name and table.
  std::optional<std::pair<size_t, const ColumnInfo*>> find_column(std::string_view name,
                                                                   std::optional<std::string_view> qualifier) const;
  std::vector<std::string> column_names() const;

  bool operator==(const LogicalSchema&) const = default;
  std::string debug_string() const;
};

enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross };
const char* join_type_name(JoinType t);

// ---------------------------------------------------------------------------------------------
// Expressions

struct LogicalExpr;

// A column reference: the name and the qualifier as written.
struct Column {
  std::string name;
  std::optional<std::string> table;
  bool operator==(const Column&) const = default;
};

struct LogicalExpr {
  struct Literal {
    Value value;
    bool operator==(const Literal&) const = default;
  };
  struct BinaryExpr {
    Box<LogicalExpr> left;
    ast::Operator op;
    Box<LogicalExpr> right;
    bool operator==(const BinaryExpr&) const;
  };
  struct UnaryExpr {
    ast::UnaryOperator op;
    Box<LogicalExpr> expr;
    bool operator==(const UnaryExpr&) const;
  };
  struct AggregateFunction {
    AggFunc fun;
    std::vector<LogicalExpr> args;
    bool distinct = false;
    bool operator==(const AggregateFunction&) const;
  };
  struct ScalarFunction {
    std::string fun;
    std::vector<LogicalExpr> args;
    bool operator==(const ScalarFunction&) const;
  };
  struct Case {
    std::optional<Box<LogicalExpr>> expr;
    std::vector<std::pair<LogicalExpr, LogicalExpr>> when_then;
    std::optional<Box<LogicalExpr>> else_expr;
    bool operator==(const Case&) const;
  };
  struct InList {
    Box<LogicalExpr> expr;
    std::vector<LogicalExpr> list;
    bool negated = false;
    bool operator==(const InList&) const;
  };
  struct InSubquery {
    Box<LogicalExpr> expr;
    PlanRef subquery;
    bool negated = false;
    bool operator==(const InSubquery&) const;
  };
  struct Exists {
    PlanRef subquery;
    bool negated = false;
    bool operator==(const Exists&) const;
  };
  struct ScalarSubquery {
    PlanRef subquery;
    bool operator==(const ScalarSubquery&) const;
  };
  struct Alias {
    Box<LogicalExpr> expr;
    std::string alias;
    bool operator==(const Alias&) const;
  };
  struct IsNull {
    Box<LogicalExpr> expr;
    bool negated = false;
    bool operator==(const IsNull&) const;
  };
  struct Between {
    Box<LogicalExpr> expr;
    Box<LogicalExpr> low;
    Box<LogicalExpr> high;
    bool negated = false;
    bool operator==(const Between&) const;
  };
  struct Like {
    Box<LogicalExpr> expr;
    Box<LogicalExpr> pattern;
    std::optional<char> escape;
    bool negated = false;
    bool operator==(const Like&) const;
  };
  struct Cast {
    Box<LogicalExpr> expr;
    std::optional<ast::Type> type_name;
    bool operator==(const Cast&) const;
  };

  std::variant<Column, Literal, BinaryExpr, UnaryExpr, AggregateFunction, ScalarFunction, Case, InList, InSubquery,
               Exists, ScalarSubquery, Alias, IsNull, Between, Like, Cast>
      node;

  template <class A>
  bool is() const {
    return std::holds_alternative<A>(node);
  }
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&node);
  }
  template <class A>
  A* get_if() {
    return std::get_if<A>(&node);
  }
  bool operator==(const LogicalExpr&) const;

  static LogicalExpr column(std::string name, std::optional<std::string> table = std::nullopt) {
    return LogicalExpr{Column{std::move(name), std::move(table)}};
  }
  static LogicalExpr literal(Value v) { return LogicalExpr{Literal{std::move(v)}}; }
  static LogicalExpr binary(LogicalExpr l, ast::Operator op, LogicalExpr r);

  std::string debug_string() const;
};

// The debug names of the syntax tree's operators ("Add", "Equals", ...), as plans print them.
const char* operator_name(ast::Operator op);
const char* unary_operator_name(ast::UnaryOperator op);
const char* agg_func_variant_name(AggFunc f);
const char* type_class_name(Type t);

// ---------------------------------------------------------------------------------------------
// Plans

struct SortExpr {
  LogicalExpr expr;
  bool asc = true;
  bool nulls_first = false;
  bool operator==(const SortExpr&) const = default;
};

struct Projection {
  PlanRef input;
  std::vector<LogicalExpr> exprs;
  SchemaRef schema;
};
struct Filter {
  PlanRef input;
  LogicalExpr predicate;
};
struct Aggregate {
  PlanRef input;
  std::vector<LogicalExpr> group_expr;
  std::vector<LogicalExpr> aggr_expr;
  SchemaRef schema;
};
struct Join {
  PlanRef left;
  PlanRef right;
  JoinType join_type = JoinType::Inner;
  std::vector<std::pair<LogicalExpr, LogicalExpr>> on;
  std::optional<LogicalExpr> filter;
  SchemaRef schema;
};
struct Sort {
  PlanRef input;
  std::vector<SortExpr> exprs;
};
struct Limit {
  PlanRef input;
  std::optional<uint64_t> skip;
  std::optional<uint64_t> fetch;
};
struct TableScan {
  std::string table_name;
  std::optional<std::string> alias;
  SchemaRef schema;
  std::optional<std::vector<size_t>> projection;
};
struct Union {
  std::vector<PlanRef> inputs;
  bool all = false;
  SchemaRef schema;
};
struct Distinct {
  PlanRef input;
};
struct EmptyRelation {
  bool produce_one_row = true;
  SchemaRef schema;
};
struct Values {
  std::vector<std::vector<LogicalExpr>> rows;
  SchemaRef schema;
};
struct WithCTE {
  std::map<std::string, PlanRef> ctes;
  PlanRef body;
};
struct CTERef {
  std::string name;
  SchemaRef schema;
};

struct LogicalPlan {
  std::variant<Projection, Filter, Aggregate, Join, Sort, Limit, TableScan, Union, Distinct, EmptyRelation, Values,
               WithCTE, CTERef>
      node;

  template <class A>
  bool is() const {
    return std::holds_alternative<A>(node);
  }
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&node);
  }

  // The node's output schema: its own for the nodes that carry one, the input's for Filter, Sort,
  // Limit and Distinct, the body's for WithCTE.
  const SchemaRef& schema() const;
  // The variant's name ("Projection", "TableScan", ...).
  const char* variant_name() const;

  // Structural equality; sub-plans compare by content.
  bool operator==(const LogicalPlan&) const;
  std::string debug_string() const;
};

// Equality of two plan handles by content (two empty handles are equal).
bool plans_equal(const PlanRef& a, const PlanRef& b);

template <class N>
PlanRef make_plan(N node) {
  return std::make_shared<const LogicalPlan>(LogicalPlan{std::move(node)});
}
inline SchemaRef make_schema(std::vector<ColumnInfo> columns) {
  return std::make_shared<const LogicalSchema>(LogicalSchema{std::move(columns)});
}

}  // namespace vantu::core::logical
