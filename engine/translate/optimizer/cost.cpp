#include "engine/translate/optimizer/cost.hpp"

#include <algorithm>
#include <cmath>

namespace vantu::core::optimizer {

namespace {

size_t leading_equalities(const std::vector<SeekColumnSelectivity>& refs) {
  size_t k = 0;
  while (k < refs.size() && refs[k].eq) ++k;
  return k;
}

}  // namespace

double range_fraction(const SeekColumnSelectivity& r, const CostParams& p) {
  const double f = r.lower.value_or(1) * r.upper.value_or(1);
  return r.lower && r.upper ? f * p.closed_range_factor : f;
}

double table_lookup_pages(double rows, double table_rows, const CostParams& p) {
  // An index keeps its entries in key order, not in the table's: each row one probe returns is a
  // descent of the table's tree to a page of its own (its interior pages cached), never more in
  // all than reading every page of the table.
  return std::min(rows * p.row_lookup_cost, std::max(table_rows / p.rows_per_page, 1.0));
}

double btree_depth(double rows, const CostParams& p) {
  if (rows <= 1) return 1;
  // One search prices many accesses of the same table: the depth of the last row count asked for
  // is kept (the same arithmetic gives the same value).
  thread_local double last_rows = 0, last_per_page = 0, last_depth = 1;
  if (rows != last_rows || p.rows_per_page != last_per_page) {
    last_depth = std::max(std::ceil(std::log(rows) / std::log(p.rows_per_page)), 1.0);
    last_rows = rows;
    last_per_page = p.rows_per_page;
  }
  return last_depth;
}

double estimate_rows_per_seek(const IndexCostInfo& index, const std::vector<SeekColumnSelectivity>& refs,
                              double table_rows, const CostParams& p) {
  const size_t k = leading_equalities(refs);
  if (index.unique && k >= index.column_count) return 1;
  // Measured rows per value of the equality prefix, narrowed by the bounds after it.
  if (k > 0 && index.avg_rows_per_prefix && index.avg_rows_per_prefix->size() >= k) {
    double rows = static_cast<double>((*index.avg_rows_per_prefix)[k - 1]);
    for (size_t i = k; i < refs.size(); ++i) rows *= range_fraction(refs[i], p);
    return std::max(rows, 1.0);
  }
  double rows = table_rows;
  for (const auto& r : refs) rows *= r.eq ? *r.eq : range_fraction(r, p);
  return std::max(rows, 1.0);
}

Cost estimate_cost_for_scan_or_seek(const std::optional<IndexCostInfo>& index,
                                    const std::vector<SeekColumnSelectivity>& refs, bool delivers_order,
                                    const CostParams& p, double loops, double table_rows) {
  const double L = loops, R = table_rows;
  const double depth = btree_depth(R, p);
  if (!index) {
    // Each repeat finds most pages cached, but still descends to the first leaf as a seek would:
    // a small table rescanned inside a loop never looks cheaper than a seek into it.
    double pages = std::max(R / p.rows_per_page, 1.0);
    double cost = pages + (L > 1 ? (L - 1) * std::max(pages * p.repeat_access_fraction, depth) : 0) +
                  L * R * p.cpu_cost_per_row;
    return Cost{cost};
  }
  const bool unique_full = index->unique && leading_equalities(refs) >= index->column_count;
  const double rps = unique_full ? 1 : estimate_rows_per_seek(*index, refs, R, p);
  const double repeat = L > 1 ? 1 + (L - 1) * p.repeat_access_fraction : 1;
  double descents = 0, pages = 0;
  if (std::abs(rps - R) < 1) {
    // A whole index read again inside outer loops: as for a table scan, each repeat descends at
    // least once.
    const double once = depth + std::max(rps / index->rows_per_page, 1.0);
    descents = L > 1 ? (L - 1) * std::max(once * p.repeat_access_fraction, depth) : 0;
    pages = once;
  } else {
    descents = L * depth;
    pages = rps <= 1 ? 0 : std::max(rps / index->rows_per_page, 1.0) * repeat;
  }
  double lookups = index->covering ? 0 : L * table_lookup_pages(rps, R, p);
  double cost = std::max(descents + pages + lookups + L * p.loop_cost_factor + L * rps * p.cpu_cost_per_row -
                             p.index_access_bonus,
                         0.001);
  if (refs.empty() && !index->covering && !delivers_order && !unique_full) cost *= 2;
  return Cost{cost};
}

}  // namespace vantu::core::optimizer
