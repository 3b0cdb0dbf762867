// One table's access in one join order (AccessMethod), the join step that adds a table to a
// partial plan, and the join-order search: exhaustive over table subsets up to kMaxExhaustiveTables
// tables, greedy beyond; outer, semi and anti joins and CROSS JOIN keep every table before them in
// front of them. A B-tree table with a rowid may also be read through several indexes at once
// (multi_index.hpp) when that is cheaper than its best single access.
//
// The join-order search. A partial plan is an ordered set of tables with its cost and the rows it
// passes on. Adding table t after the tables of a partial plan (JoinSearch::join) prices t's
// cheapest access there (best_access: a scan, a seek keyed by constants or by the tables already
// placed, one seek per IN value, a multi-index scan, an automatic index built on the join columns,
// or a hash join on them; cost.hpp describes the model), repeated once per row the plan passes on;
// the plan's rows are then multiplied by t's rows per outer row and by the selectivity of the
// terms t's access leaves to check. A table that no term links to the tables before it multiplies
// the rows (a cross product) and is priced for it. So a table whose index answers a range on its
// own columns becomes the outer loop when the range's rows, each followed by seeks into the other
// tables, cost less than a scan of another table or a chain of equality seeks from it.
// Up to kMaxExhaustiveTables tables, the search is dynamic programming over subsets: for each set
// of tables and each table of it last, the cheapest plan joining them; plans costing more than the
// FROM clause's own order are dropped early. Beyond that, a greedy search from every possible first
// table adds the cheapest linked table each time. The plan that reads the tables in the FROM
// clause's order is always a candidate, so ties keep the written order.
// Working data of one optimizer pass; single compilation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/schema/analyze_stats.hpp"
#include "engine/translate/optimizer/order.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::optimizer {

inline constexpr size_t kMaxExhaustiveTables = 12;

struct VtabAccess;
struct MultiIndexAccess;
struct OrTermBranches;
struct MultiIndexCandidates;

struct IndexMethodCandidate;

struct AccessMethod {
  enum class Kind : uint8_t { BTree, InSeek, Subquery, Other, MultiIndex, HashJoin, IndexMethod };
  Kind kind = Kind::BTree;
  std::vector<RangeConstraintRef> refs;  // BTree: the seek prefix (empty: a scan)
  IndexRef index;                        // BTree, InSeek: absent for the rowid
  plan::IterationDirection dir = plan::IterationDirection::Forwards;
  size_t in_constraint = 0;              // InSeek: the IN constraint's position
  double cost = 0;
  double rows_per_outer_row = 1;
  std::vector<size_t> consumed_where_terms;
  // Other on a virtual table: the table's plan at this place (none: it has no plan here).
  std::shared_ptr<const VtabAccess> vtab;
  bool vtab_unusable = false;
  // MultiIndex: the branches and the terms they answer.
  std::shared_ptr<const MultiIndexAccess> multi;
  // HashJoin: the join with the table placed just before (hash_join_access.hpp).
  std::shared_ptr<const plan::HashJoinOp> hash_join;
  // IndexMethod: the method's query that replaced the table's own access (its rows need no
  // residual selectivity).
  std::shared_ptr<const IndexMethodCandidate> index_method;
};

// The cheapest scan or seek of a B-tree table among `candidates` with the tables of `outer` in
// outer loops, read `input_rows` times. An access delivering `order_target`, or keeping the groups
// of `group_items` together, needs no sort.
struct BtreeChoice {
  std::vector<RangeConstraintRef> refs;  // empty: a scan
  IndexRef index;
  plan::IterationDirection dir = plan::IterationDirection::Forwards;
  double cost = 0;
  bool satisfies = false;
  double residual = 0;
  IndexCostInfo info;
  std::vector<SeekColumnSelectivity> sels;  // `prefix_selectivities` of `refs`
};
// Whether each index read so far covers its table's columns, per (table, index), and what ANALYZE
// measured of it: the answers are the same for every candidate access of one search (the main one
// and each OR operand's).
struct CoveringCache {
  struct Entry {
    size_t table = 0;
    const schema::Index* index = nullptr;
    bool covering = false;
    // The statistics `stat` was found in (null: not looked up yet).
    const schema::TableStat* stats = nullptr;
    const schema::IndexStat* stat = nullptr;
  };
  // Held in place: a search reads few indexes, and those past the last slot are not kept.
  std::array<Entry, 16> entries{};
  size_t used = 0;
  // Set where a table read for nothing but its rowids (or for nothing at all) may be read through
  // any of its indexes instead: every entry holds a row's rowid (reads_rowids_only).
  bool rowid_reads_covered = false;
  bool covering(const plan::JoinedTable& jt, size_t t, const schema::Index& index);
  // `stats`' figures for the index, looked up by name once per entry.
  const schema::IndexStat* index_stat(size_t t, const schema::Index& index, const schema::TableStat& stats);
};
// Whether the statement reads nothing of a rowid table but its rowid, or nothing at all, and no
// indexed expression of it.
bool reads_rowids_only(const plan::JoinedTable& jt);
// What pricing a candidate with given outer tables finds that does not depend on the rows the outer
// loops pass on: its seek prefix, the order it delivers, its selectivities and what it leaves to
// check. A search prices a table after one set of tables once and weighs the candidates again for
// each row count.
struct CandidatePrice {
  const ConstraintUseCandidate* candidate = nullptr;
  std::vector<RangeConstraintRef> usable;  // the seek prefix (empty: a scan)
  IndexCostInfo info;
  plan::IterationDirection dir = plan::IterationDirection::Forwards;
  bool satisfies = false;
  bool own_scan = false;  // the table's own scan, keyed by nothing
  bool barred = false;    // a full scan of an index for the rows a DELETE or UPDATE changes
  std::vector<SeekColumnSelectivity> sels;
  double residual = 1;
  double rows_per_seek = 0;  // rows one access returns (the table's rows for a scan)
};
// Prices each of `candidates` into `out` (one entry each, its lists' room kept).
void price_btree_candidates(const plan::JoinedTable& jt, const schema::BTreeTable& bt, const TableConstraints& tc,
                            std::span<const ConstraintUseCandidate* const> candidates, TableMask outer, size_t t,
                            double rows, const std::optional<std::vector<ColumnOrder>>& order_target,
                            const schema::TableStat* stats, const CostParams& p,
                            const std::vector<ColumnOrder>* group_items, CoveringCache* covering,
                            std::vector<CandidatePrice>& out);
// The cheapest of `prices` read `input_rows` times: its position (prices.size(): the plain scan,
// chosen before any candidate) and cost. `seeks_only` weighs only the index candidates with a
// seek prefix.
struct BtreePick {
  size_t at = 0;
  double cost = 0;
};
BtreePick pick_btree_candidate(std::span<const CandidatePrice> prices, double input_rows, double rows,
                               const CostParams& p, bool seeks_only = false);
BtreeChoice choose_best_btree_candidate(const plan::JoinedTable& jt, const schema::BTreeTable& bt,
                                        const TableConstraints& tc,
                                        std::span<const ConstraintUseCandidate* const> candidates,
                                        TableMask outer, size_t t, double input_rows, double rows,
                                        const std::optional<std::vector<ColumnOrder>>& order_target,
                                        const schema::TableStat* stats, const CostParams& p,
                                        const std::vector<ColumnOrder>* group_items = nullptr,
                                        CoveringCache* covering = nullptr);

// The cheapest seek of the table once per value of an IN list, on the rowid or on an index whose
// first key column the list constrains; none unless cheaper than `to_beat`. Without
// `check_covering` every index counts as covering.
struct InSeekChoice {
  IndexRef index;
  size_t constraint = 0;
  double cost = 0;
  double rows = 1;
};
std::optional<InSeekChoice> best_in_seek(const plan::JoinedTable& jt, const schema::BTreeTable& bt,
                                         const TableConstraints& tc, TableMask outer, double input_rows, double rows,
                                         double to_beat, const CostParams& p, bool check_covering = true);

// The rows per page of an index's entries, by its key width against the table's.
double index_rows_per_page(const schema::BTreeTable& bt, const schema::Index& index, const CostParams& p);

struct JoinStep {
  size_t table = 0;
  std::shared_ptr<const AccessMethod> access;  // shared by the partial plans that extend this one
};

struct JoinN {
  std::vector<JoinStep> steps;
  double output_rows = 1;
  double cost = 0;
  TableMask mask = 0;
};

struct JoinSearch {
  const plan::TableReferences& tables;
  const std::vector<plan::WhereTerm>& where;
  const std::vector<TableConstraints>& constraints;
  const std::optional<std::vector<ColumnOrder>>& order_target;
  std::vector<double> base_rows;
  std::vector<TableMask> where_masks;  // per WHERE term: the block's tables it reads
  double input_cardinality = 1;
  const CostParams& p = DEFAULT_PARAMS;
  // Per table: what ANALYZE measured of it (null: nothing).
  std::vector<const schema::TableStat*> table_stats;
  // What building constraints over other WHERE lists needs (multi-index scans); without them no
  // multi-index scan is considered.
  Resolver* resolver = nullptr;
  const std::vector<std::vector<IndexRef>>* indexes = nullptr;
  const std::vector<plan::NonFromClauseSubquery>* subqueries = nullptr;
  // Per table: the index-method query that may read it instead (none: no candidate).
  const std::vector<std::shared_ptr<const IndexMethodCandidate>>* index_method_candidates = nullptr;
  // Per (table, OR term): the constraints of each of the term's operands, built once.
  mutable std::map<std::pair<size_t, size_t>, std::shared_ptr<const OrTermBranches>> or_branch_cache{};
  // Per (table, tables before it): the multi-index scans possible there, priced per outer row.
  mutable std::map<std::pair<size_t, TableMask>, std::shared_ptr<const MultiIndexCandidates>> multi_index_cache{};
  // Per (table, comparison inside a WHERE term): its selectivity as a filter, where an OR term's
  // branches already gathered it (multi_index.cpp).
  mutable std::map<std::pair<size_t, const parser::ast::Expr*>, double> leaf_selectivity_cache{};
  // Per table: its single_table_or_terms (multi_index.hpp), found once.
  mutable std::map<size_t, std::vector<std::pair<size_t, double>>> or_filter_cache{};
  mutable CoveringCache covering_cache{};
  // The tables found to have no multi-index intersection to consider (multi_index.cpp).
  mutable TableMask no_intersection = 0;
  // Per (build table, probe table), row-major: whether a WHERE term keys a hash join of the two
  // (hash_join_access.cpp).
  enum class PairKeys : uint8_t { Unknown, None, Some };
  mutable std::vector<PairKeys> pair_keys{};
  // Whether some WHERE term is an OR (without one, no table has OR terms to filter by).
  bool has_or_term = true;
  // A grouped query's GROUP BY items, whose groups an access may deliver in any order.
  const std::vector<ColumnOrder>* group_items = nullptr;
  // The pricing of the B-tree table last asked for with the tables last asked for before it, kept
  // for the next ask: the search asks for one such pair once per plan of those tables it extends,
  // and only the rows those plans pass on differ. The lists keep their room from pair to pair.
  struct PricedCandidates {
    size_t table = SIZE_MAX;
    TableMask outer = 0;
    size_t count = 0;
    std::vector<CandidatePrice> prices;
    // Per candidate, once it is chosen: the rows per outer row and WHERE terms of its access.
    struct Chosen {
      bool known = false;
      double rows_per_outer_row = 0;
      std::vector<size_t> consumed_where_terms;
    };
    std::vector<Chosen> chosen;
    // The automatic index a scan of the table there may run as, once asked for: whether equalities
    // with the outer tables key one, its key's selectivities, rows per probe, build cost and the
    // WHERE terms it answers.
    struct AutoIndex {
      bool known = false;
      bool keyed = false;
      std::vector<SeekColumnSelectivity> sels;
      double rows_per_probe = 1;
      double build = 0;
      IndexCostInfo info;
      std::vector<size_t> consumed_where_terms;
    };
    AutoIndex auto_index;
    // Whether an IN list the outer tables allow constrains the table (best_in_seek has one to try).
    bool any_in = false;
  };
  mutable PricedCandidates priced{};

  // The cheapest way to read table `t` with the tables of `outer` in outer loops.
  // With `seek_left`, a seek on one of the table's candidates comes without its prefix and WHERE
  // terms (*seek_left: its pricing, else null) for complete_seek to fill before the next ask.
  Result<AccessMethod> best_access(size_t t, TableMask outer, double input_rows,
                                   const CandidatePrice** seek_left = nullptr) const;
  void complete_seek(AccessMethod& am, const CandidatePrice& price) const;
  // `lhs` extended by table `t`; none when the step costs more than `bound`.
  Result<std::optional<JoinN>> join(const std::optional<JoinN>& lhs, size_t t, double bound);
  // The cheapest complete plan.
  Result<JoinN> best_join_order();
  // Whether the steps deliver the order target.
  bool plan_satisfies_order_target(const JoinN& plan) const;
  // Whether the steps keep the rows of each group of `items` (in any order) together, so that
  // grouping needs no sort.
  bool plan_delivers_grouping(const JoinN& plan, const std::vector<ColumnOrder>& items) const;
  // Why no plan exists: FULL OUTER JOINs explain themselves, anything else is a planning error.
  NerthError no_plan_error() const;
};

}  // namespace vantu::core::optimizer
