// The hash-join access method: joining the table being added to a partial plan (the probe table)
// with the table placed just before it (the build table) through a hash table keyed by equalities
// between the two, instead of a nested loop.
//
// Rules:
//   1. Offered only for two ordinary B-tree tables without index hints, when no key could be served
//      by an index or the rowid alias of either table, and never when a correlated subquery still
//      to be evaluated reads either table.
//   2. Keys are WHERE equalities between one side that reads only the build table and one that
//      reads only the probe table. An inner join takes keys only from terms that belong to no outer
//      join's ON clause; a LEFT JOIN probe only from its own ON clause.
//   3. The build table is read by a plain scan in the partial plan; its own filters are applied
//      while it is loaded, and every other term it takes part in is tested after a match. When
//      instead it is sought through the tables before it, or a term other than an equality links
//      it with them, an inner join may materialize its build input: the whole partial plan (the
//      build table last, with the terms among its tables) runs first into an ephemeral table whose
//      rows carry the keys and every column the query reads of those tables; the hash join then
//      stands in for all of them. Never with subqueries, outer joins among them, more than 200,000
//      estimated rows, or an access among them keyed by a value of an enclosing query.
// Pure functions over the plan they are given; single compilation.
#pragma once

#include <optional>
#include <vector>

#include "engine/translate/optimizer/join.hpp"

namespace vantu::core::optimizer {

// The equalities between build table `build` and probe table `probe` (FROM positions) that may key
// the join, in WHERE order. `where_masks`, when given, holds per WHERE term the tables it reads
// (JoinSearch::where_masks): a term reading any other set of tables is passed over without a walk.
std::vector<plan::HashJoinKey> find_equijoin_conditions(const plan::TableReferences& tables,
                                                        const std::vector<plan::WhereTerm>& where, size_t build,
                                                        size_t probe, const Resolver* resolver,
                                                        const std::vector<TableMask>* where_masks = nullptr);

// The collation an equality of the two operands compares under, as the nested loop compares it: an
// explicit COLLATE (left first), else the left operand's column collation, else the right one's,
// else BINARY.
Result<CollationSeq> key_collation(const Expr& lhs, const Expr& rhs, const plan::TableReferences& tables,
                                   const Resolver* resolver);

// The cost of building from `build_rows` rows and probing with `probe_rows` rows `multiplier` times.
double estimate_hash_join_cost(const CostParams& p, double build_rows, double probe_rows, double multiplier);

// Whether an expression reads a column or rowid of an enclosing query (a table that is not one of
// `tables`' joined tables).
bool reads_outer_query(const Expr& e, const plan::TableReferences& tables);

// A hash join of the table `probe` with the last table of `lhs` as its build side, priced; none when
// not allowed.
std::optional<AccessMethod> try_hash_join_access_method(const JoinSearch& search, const JoinN& lhs, size_t probe,
                                                        const AccessMethod& ordinary);

}  // namespace vantu::core::optimizer
