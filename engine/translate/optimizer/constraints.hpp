// What the WHERE clause allows for each table: constraints (a column or the rowid of one table
// compared with an expression over other tables), which index key columns each constraint could
// key, the key prefix usable once given tables are in outer loops, and the seek definition built
// from such a prefix.
//
// Invariants:
//   1. A constraint reads: constrained operand, operator, constraining expression; operators of
//      terms written the other way round are mirrored.
//   2. Equality constraints come first in a table's list; candidates list the table's indexes in
//      schema order, then the rowid.
//   3. Table sets are 64-bit masks of FROM positions (a block joins at most 64 tables).
// Pure functions over the plan they are given; single compilation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/analyze_stats.hpp"
#include "engine/translate/optimizer/cost.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/term_list.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::optimizer {

using parser::ast::Expr;
using plan::BinaryExprSide;
using plan::IndexRef;
using TableMask = uint64_t;

enum class ConstraintOp : uint8_t { Eq, Gt, Ge, Lt, Le, Is, IsNot, Ne, Like, In };

struct Constraint {
  size_t where_pos = 0;
  BinaryExprSide side = BinaryExprSide::Rhs;  // the side holding the constraining expression
  ConstraintOp op = ConstraintOp::Eq;
  bool not_ = false;              // NOT LIKE, NOT IN
  double estimated_values = 0;    // IN: values assumed in the list
  std::optional<size_t> table_col_pos;
  std::optional<Expr> expr;       // a constraint on an indexed expression: the table-side expression
  std::optional<CollationSeq> expr_collation;  // ... and the collation it is compared under
  TableMask lhs_mask = 0;         // tables the constraining expression reads
  double selectivity = 1;
  // When it differs from `selectivity`: the fraction of rows the term keeps when the access leaves
  // it to be checked on each row instead of keying a seek with it (an equality with another
  // table's column on an unanalysed indexed column, see constraints_from_where_clause).
  std::optional<double> leftover_selectivity;
  bool usable = true;             // may key a seek
  bool is_rowid = false;
  std::optional<Affinity> affinity;
  // An equality of the column with another member of a chain of equal columns (optimize.cpp):
  // the chain's number. Of several such equalities on one column only one narrows the rows.
  std::optional<size_t> equiv_class;
};

// What a constraint keeps of the rows when checked on each row rather than keying the access.
inline double leftover_selectivity(const Constraint& c) { return c.leftover_selectivity.value_or(c.selectivity); }

struct ConstraintRef {
  size_t constraint_index = 0;
  size_t index_col_pos = 0;
  SortOrder sort_order = SortOrder::Asc;
};

// One index (absent: the rowid) with the constraints that could key it, by key column.
struct ConstraintUseCandidate {
  IndexRef index;
  std::vector<ConstraintRef> refs;
};

struct TableConstraints {
  parser::ast::TableInternalId table_id;
  std::vector<Constraint> constraints;
  std::vector<ConstraintUseCandidate> candidates;
};

// One key column of a usable prefix: an equality, or bounds (which end the prefix).
struct RangeConstraintRef {
  std::optional<size_t> table_col_pos;
  size_t index_col_pos = 0;
  SortOrder sort_order = SortOrder::Asc;
  std::optional<std::pair<size_t, bool>> eq;  // (constraint position, references no table)
  std::optional<size_t> lower_bound;
  std::optional<size_t> upper_bound;
};

struct ConstraintContext {
  const plan::TableReferences& tables;
  plan::TermList where;  // a WHERE list, or one OR operand's conjuncts
  const std::vector<plan::NonFromClauseSubquery>& subqueries;
  Resolver& resolver;
  // What ANALYZE measured of each joined table (`table_stats_of`), when the caller has it already.
  const std::vector<const schema::TableStat*>* stats = nullptr;
  // When set, only this table's (FROM position) constraints are gathered; the others stay empty.
  std::optional<size_t> only_table;
};

// What ANALYZE measured of a joined B-tree table, from the schema of its database; null when
// nothing was measured (or the table is not a B-tree table).
const schema::TableStat* table_stats_of(const plan::JoinedTable& jt, const Resolver& resolver);

// Per joined table, the schema's list of its indexes (null for a subquery or a virtual table):
// looked up once per block and read by each step that needs a table's indexes.
using TableIndexList = std::deque<std::shared_ptr<const schema::Index>>;  // as the schema keeps them
// `out` holds one slot per joined table.
void table_index_lists(const plan::TableReferences& tables, Resolver& resolver, std::span<const TableIndexList*> out);
using TableIndexLists = std::span<const TableIndexList* const>;

// The indexes of each joined table (empty for subqueries and virtual tables), in FROM order.
// The indexes each joined table may be read through; a partial index only when the WHERE clause
// implies its predicate. `lists`: the tables' `table_index_lists`.
// `out` is refilled with one list per table; lists it already has keep their room.
void available_indexes(const plan::TableReferences& tables, TableIndexLists lists,
                       const std::vector<plan::WhereTerm>& where, std::vector<std::vector<IndexRef>>& out);
// The WHERE terms that prove a partial index's predicate (each conjunct equivalent to an eligible
// term), or none when the predicate is not implied.
std::optional<std::vector<size_t>> partial_index_predicate_terms(const schema::Index& index, const plan::JoinedTable& jt,
                                                                 plan::TermList where);

// The constraints of every joined table, in FROM order. A table on the right of an outer join
// takes only the terms of its own ON clause: WHERE terms must still see its NULL row.
// `out` is refilled with one entry per table; the lists of the entries it already has keep their room.
Result<void> constraints_from_where_clause(const ConstraintContext& ctx,
                                           const std::vector<std::vector<IndexRef>>& indexes, const CostParams& p,
                                           std::vector<TableConstraints>& out);

// The constraints of joined table `t` (FROM position) alone, as constraints_from_where_clause
// gathers them.
Result<TableConstraints> table_constraints(const ConstraintContext& ctx, size_t t,
                                           const std::vector<std::vector<IndexRef>>& indexes, const CostParams& p);

// The leading key columns a candidate may seek on with the tables of `outer` in outer loops.
std::vector<RangeConstraintRef> usable_constraints_for_lhs_mask(const std::vector<Constraint>& constraints,
                                                                const std::vector<ConstraintRef>& refs,
                                                                TableMask outer, size_t table_pos);
// The same, written into `out` (whose room is kept).
void usable_constraints_for_lhs_mask(const std::vector<Constraint>& constraints, const std::vector<ConstraintRef>& refs,
                                     TableMask outer, size_t table_pos, std::vector<RangeConstraintRef>& out);

// The selectivities of a prefix as the cost model reads them.
std::vector<SeekColumnSelectivity> prefix_selectivities(const std::vector<Constraint>& constraints,
                                                        const std::vector<RangeConstraintRef>& prefix);
// The same, written into `out` (whose room is kept).
void prefix_selectivities(const std::vector<Constraint>& constraints, const std::vector<RangeConstraintRef>& prefix,
                          std::vector<SeekColumnSelectivity>& out);

// WHERE positions of the constraints a prefix uses (equality, lower, upper; no duplicates).
std::vector<size_t> consumed_where_terms(const std::vector<Constraint>& constraints,
                                         const std::vector<RangeConstraintRef>& prefix);
// The same, written into `out` (whose room is kept).
void consumed_where_terms(const std::vector<Constraint>& constraints, const std::vector<RangeConstraintRef>& prefix,
                          std::vector<size_t>& out);

// The seek definition of a prefix read in direction `dir`, written into a definition that is still
// as default-constructed (as where the plan keeps it).
void fill_seek_def(plan::SeekDef& def, const std::vector<Constraint>& constraints,
                   const std::vector<RangeConstraintRef>& prefix, plan::IterationDirection dir, plan::TermList where);
// The same, returned.
Result<plan::SeekDef> build_seek_def(const std::vector<Constraint>& constraints,
                                     const std::vector<RangeConstraintRef>& prefix, plan::IterationDirection dir,
                                     plan::TermList where, const plan::TableReferences& tables,
                                     Resolver& resolver);

// The constraining expression of a constraint and the affinity its seek key needs (none: no
// conversion can change it).
std::pair<const Expr*, std::optional<Affinity>> constraining_expr(const Constraint& c, plan::TermList where);

// Whether constraint `c` of table `t` (FROM position) may key an automatic index built while the
// tables of `outer` are in outer loops: a comparison with values of those tables only, on a plain
// stored column whose affinity class the comparison keeps.
bool can_key_automatic_index(const Constraint& c, const plan::JoinedTable& jt, size_t t, TableMask outer);

// The affinity class rule of index seeks: TEXT keys need a TEXT column, numeric keys a numeric
// column, BLOB (or none) fits any column.
bool affinity_fits_column(std::optional<Affinity> key, Affinity column);

}  // namespace vantu::core::optimizer
