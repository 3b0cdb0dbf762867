// The circuit compiler: a materialized view's logical plan to the DBSP circuit that keeps the view
// current. Each accepted plan node becomes one circuit node (a filter over computed conditions
// becomes three: a projection adding the computed columns, the filter, a projection dropping them),
// compiled inputs first, left before right, so node ids follow post-order; the operators that keep
// state (aggregate, DISTINCT, join, union) get their own node's id as operator id, so compiling the
// same plan again gives the same ids and the same state-table keys.
//
// Accepted: table scans, projections, filters, aggregates (COUNT, SUM, TOTAL, AVG, MIN, MAX, with
// DISTINCT where SQL has it), DISTINCT, UNION and UNION ALL, and equi-joins when the join operator
// is built in. Everything else is refused with a ParseError naming the construct.
//
// A compiler serves one compilation on one thread and owns the circuit it builds until it is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/error.hpp"
#include "engine/incremental/circuit.hpp"
#include "engine/translate/logical/logical.hpp"

namespace vantu::core::incremental {

class DbspCompiler {
 public:
  DbspCompiler(int64_t main_data_root, int64_t internal_state_root, int64_t internal_state_index_root)
      : circuit_(std::make_unique<DbspCircuit>(main_data_root, internal_state_root, internal_state_index_root)) {}

  // The id of the node that produces the plan's rows, after compiling its inputs.
  Result<int64_t> compile_plan(const logical::LogicalPlan& plan);
  // Where the plan's rows come from: the table name, "agg_t", "join_t_u", "union_t_u", ...
  static std::string extract_source_identifier(const logical::LogicalPlan& plan);
  // The descriptive form: columns, literals and binary expressions; anything else a NULL literal.
  static DbspExpr compile_expr(const logical::LogicalExpr& expr);

  DbspCircuit& circuit() { return *circuit_; }
  std::unique_ptr<DbspCircuit> take_circuit() { return std::move(circuit_); }

 private:
  Result<int64_t> compile_filter(const logical::LogicalPlan& input, const logical::LogicalExpr& predicate);
  Result<int64_t> compile_aggregate(const logical::Aggregate& agg);
  Result<int64_t> compile_join(const logical::Join& join);
  Result<int64_t> compile_union(const logical::Union& u);

  std::unique_ptr<DbspCircuit> circuit_;
};

// The circuit of a view: its plan compiled, the root set to the plan's node and the output schema
// to the plan's schema.
Result<std::unique_ptr<DbspCircuit>> compile_view_circuit(const logical::PlanRef& plan, int64_t main_data_root,
                                                          int64_t internal_state_root,
                                                          int64_t internal_state_index_root);

}  // namespace vantu::core::incremental
