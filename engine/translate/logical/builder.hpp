// LogicalPlanBuilder: the syntax tree of a materialized view's SELECT to a logical plan. The SELECT
// side (WITH, compound selects, ORDER BY, LIMIT, FROM and joins, WHERE, projection, DISTINCT,
// VALUES) lives in builder.cpp; expressions, aggregate calls and the planning of grouped queries in
// builder_expr.cpp.
//
// Everything the incremental machinery cannot evaluate exactly is refused with a ParseError whose
// text names the construct; the build stops at the first refusal and returns no plan.
//
// A builder serves one build on one thread: it borrows the connection's schema for the duration and
// its only changing state is the map of common table expressions in scope, which a WITH clause fills
// while its body is built and restores afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/logical/logical.hpp"

namespace vantu::core {
class SymbolTable;
}
namespace vantu::core::schema {
class Schema;
}

namespace vantu::core::logical {

class LogicalPlanBuilder {
 public:
  // `syms`, when given, answers for the functions extensions registered on the connection.
  explicit LogicalPlanBuilder(const schema::Schema& schema, const SymbolTable* syms = nullptr)
      : schema_(schema), syms_(syms) {}

  // ---- SELECT side ----
  Result<PlanRef> build_select(const ast::Select& select);
  Result<PlanRef> build_with_cte(const ast::With& with, const ast::Select& select);
  Result<PlanRef> build_select_body(const ast::SelectBody& body, const std::vector<ast::SortedColumn>& order_by,
                                    const std::optional<ast::Limit>& limit);
  Result<PlanRef> build_one_select(const ast::OneSelect& one);
  Result<PlanRef> build_select_table(const ast::SelectTable& item);
  static SchemaRef build_join_schema(const PlanRef& left, const PlanRef& right);
  static PlanRef with_alias(PlanRef plan, const std::string& alias);
  static Result<std::vector<std::pair<LogicalExpr, LogicalExpr>>> build_using_conditions(
      const std::vector<std::string>& names, const LogicalSchema& left, const LogicalSchema& right);
  Result<void> extract_equijoin_conditions(const ast::Expr& on, const PlanRef& left, const PlanRef& right,
                                           std::vector<std::pair<LogicalExpr, LogicalExpr>>& pairs,
                                           std::vector<LogicalExpr>& filters);
  static Result<Type> infer_expr_type(const LogicalExpr& expr, const SchemaRef& schema);
  static bool is_constant_expr(const LogicalExpr& expr);

  // ---- expression side ----
  Result<LogicalExpr> build_expr(const ast::Expr& expr, const SchemaRef& schema);
  static std::optional<AggFunc> parse_aggregate_function(std::string_view name, size_t arg_count);
  static bool expr_has_aggregate(const ast::Expr& expr);
  static bool contains_aggregate(const LogicalExpr& expr);
  static bool is_valid_in_group_by(const LogicalExpr& expr, const std::vector<LogicalExpr>& keys);
  static std::string expr_to_column_name(const ast::Expr& expr);
  Result<PlanRef> build_aggregate_internal(const PlanRef& input, std::vector<LogicalExpr> group_exprs,
                                           const std::vector<ast::ResultColumn>& columns);

  // The text key under which an aggregate call is de-duplicated: structurally equal calls give equal
  // keys.
  static std::string aggregate_key(const LogicalExpr& call);

 private:
  Result<void> parse_join_conditions(const ast::JoinedSelectTable& joined, const PlanRef& left, const PlanRef& right,
                                     JoinType& kind, std::vector<std::pair<LogicalExpr, LogicalExpr>>& on,
                                     std::optional<LogicalExpr>& filter);
  Result<LogicalExpr> build_function_call(const ast::Expr::FunctionCall& call, const SchemaRef& schema);
  Result<LogicalExpr> build_function_star(const ast::Expr::FunctionCallStar& call, const SchemaRef& schema);

  const schema::Schema& schema_;
  const SymbolTable* syms_ = nullptr;
  std::map<std::string, PlanRef> ctes_;  // keyed by the name with ASCII letters in lower case
};

// Builds the plan of a materialized view's SELECT over the given schema.
Result<PlanRef> build_view_plan(const schema::Schema& schema, const ast::Select& select,
                                const SymbolTable* syms = nullptr);

// Refuses one expression node whose value may change between two runs over the same rows, which no
// view could keep equal to its SELECT: a call of a function the function registry marks
// non-deterministic (random(), randomblob(), changes(), last_insert_rowid(), the UUID makers, ...)
// or of an extension function (found in `syms`) not registered as deterministic; a date and time
// function only when it reads the clock or the local time zone ('now', no time value, 'localtime',
// 'utc'); and the CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP keywords. Any other node, an
// unknown function and a call with a wrong argument count (reported where the call is compiled)
// pass. Looks at `node` only, not at its operands.
Result<void> refuse_nondeterministic(const ast::Expr& node, const SymbolTable* syms);

}  // namespace vantu::core::logical
