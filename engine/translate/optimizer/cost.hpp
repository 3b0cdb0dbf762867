// The optimizer's cost unit, its single table of tuning constants, and the two shared estimators:
// rows returned by one probe of a seek, and the cost of a scan or seek repeated once per row of
// the outer loops.
//
// The cost model. A cost counts page reads, with CPU work in the same unit: one page read is 1,
// handling one row costs `cpu_cost_per_row`, one iteration of a loop `loop_cost_factor`. A table
// holds the rows ANALYZE counted, else `default_table_rows` (a million); a B-tree of R rows is
// log(R)/log(rows_per_page) levels deep.
// - A full scan reads R / rows_per_page pages. Repeated inside outer loops, each repeat finds most
//   pages cached (`repeat_access_fraction` of them are read again) but still costs at least one
//   descent.
// - A seek descends the tree once per outer row, then reads the pages of the rows it returns; a
//   seek on an index that does not cover the columns the query reads also fetches each row from
//   the table: `row_lookup_cost` per row (a descent to a page of its own, index order not being
//   table order), up to the table's page count.
// - Rows per seek: an equality on the rowid or on a unique key keeps one row. Without statistics
//   an equality on an index's column keeps `indexed_eq_rows` (ten) rows, one range bound keeps
//   `range_selectivity` (a quarter) of the rows and a range bounded on both sides another
//   `closed_range_factor` of that (1/64 in all); these are the estimates libsqlite3 makes without
//   ANALYZE. With ANALYZE an equality prefix keeps the measured average rows per distinct value.
//   An IN list of n values (or an IN subquery, counted as `default_in_list_size` values) keeps n
//   times what one equality on the column keeps: n rows of a key, more of a column whose values
//   repeat.
//   An equality with another table's key keeps at most the rows per distinct key value; on an
//   unanalysed index, whose table's size is as unknown as the key's, √`indexed_eq_rows` of them
//   (a seek on the leading column of a key of several columns is not taken for unique). A column
//   of a primary key of several columns is not unique on its own.
// - Terms the access does not answer scale the rows passed on by their selectivity without
//   changing the access's cost. An equality of an unanalysed indexed column with another table's
//   column (neither side a key) keeps `leftover_eq_selectivity` (a quarter) of the rows when it
//   is left to check rather than keying a seek, as libsqlite3 counts such a test: the ten rows
//   per value a seek on the index expects would make every table read after it look free.
//   An OR term that reads one table alone keeps the rows its operands keep (an AND multiplies
//   its tests' selectivities, an OR adds what each operand keeps of the rest); an OR over
//   several tables first gives each table whose tests appear in every operand an OR of those
//   tests of its own (or_lift.hpp), so that it counts, and filters, in that table's loop.
// - An access that does not deliver the order the GROUP BY or ORDER BY needs (for a GROUP BY, rows
//   of one group together, its terms in any order) pays for sorting the rows it returns
//   (`sort_cost_factor` × n log n); an automatic index, built anew by every run, pays for one
//   scan of the table and a descent per row (each entry compared into key order, as a seek
//   compares its way down), then per outer row what a seek on a real index of its key costs (its
//   entries hold the key and the rowid: other columns are fetched from the table). A scan inside
//   other loops whose equalities could key an automatic index runs as one, so a real index whose
//   seek costs no more than the automatic index is taken instead. A hash join pays for building
//   its table once and for one probe per outer row (hash_join_access.hpp).
// Every alternative for a table at a given place in the join order (scan, rowid or index seek,
// one seek per IN value, a multi-index scan, an automatic index, a hash join, a range-bounded
// index as the outer loop) is priced with the same model and the cheapest kept; the join order
// search (join.hpp) adds these costs up along each order.
// Pure functions over constant parameters; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantu::core::optimizer {

struct Cost {
  double value = 0;
};

struct CostParams {
  double default_table_rows = 1000000;
  double rows_per_page = 50;
  double eq_selectivity = 0.1;
  double indexed_eq_rows = 10;
  double range_selectivity = 0.25;
  double is_selectivity = 0.1;
  double is_not_selectivity = 0.9;
  double like_selectivity = 0.2;
  double not_like_selectivity = 0.2;
  double other_op_selectivity = 0.9;
  double default_in_list_size = 25;
  double repeat_access_fraction = 0.2;
  double cpu_cost_per_row = 0.003;
  double loop_cost_factor = 0.01;
  double index_access_bonus = 0.5;
  double sort_cost_factor = 0.002;
  double hash_row_cost = 0.001;
  double hash_build_row_cost = 0.002;
  double hash_probe_row_cost = 0.003;
  double hash_row_bytes = 100;
  double prefilter_threshold_single_probe = 0.5;
  double prefilter_threshold_repeated_probe = 0.15;
  double closed_range_factor = 0.25;
  double row_lookup_cost = 0.05;
  double leftover_eq_selectivity = 0.25;
};

inline constexpr CostParams DEFAULT_PARAMS{};

// What the estimators need to know of the index of a seek (a rowid seek: 1 column, unique, covering).
struct IndexCostInfo {
  size_t column_count = 1;
  double rows_per_page = 50;
  bool unique = true;
  bool covering = true;
  // What ANALYZE measured of the index: average rows per distinct value of each key prefix.
  const std::vector<uint64_t>* avg_rows_per_prefix = nullptr;
};

// One key column of a seek as the estimators see it: the selectivities of its equality, or of its
// bounds (absent ones count 1).
struct SeekColumnSelectivity {
  std::optional<double> eq;
  std::optional<double> lower;
  std::optional<double> upper;
};

// Rows one probe returns (never below 1).
double estimate_rows_per_seek(const IndexCostInfo& index, const std::vector<SeekColumnSelectivity>& refs,
                              double table_rows, const CostParams& p = DEFAULT_PARAMS);

// Table pages read to fetch the rows one probe of a non-covering index returns.
double table_lookup_pages(double rows, double table_rows, const CostParams& p = DEFAULT_PARAMS);

// The fraction of the entries a column's bounds keep: the product of their selectivities, narrowed
// again by `closed_range_factor` when both bounds are present.
double range_fraction(const SeekColumnSelectivity& r, const CostParams& p = DEFAULT_PARAMS);

// Cost of running a full scan (`index` absent) or a seek `loops` times over a table of `table_rows`.
Cost estimate_cost_for_scan_or_seek(const std::optional<IndexCostInfo>& index,
                                    const std::vector<SeekColumnSelectivity>& refs, bool delivers_order,
                                    const CostParams& p, double loops, double table_rows);

// Depth of a B-tree of `rows` rows.
double btree_depth(double rows, const CostParams& p);

}  // namespace vantu::core::optimizer
