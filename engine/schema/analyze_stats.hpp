// The planner statistics ANALYZE leaves in sqlite_stat1, as a schema snapshot keeps them: per
// table an optional row count, and per index its entry count and the average number of entries
// per distinct value of each key prefix.
//
// Invariants:
//   1. Table and index names are keys with ASCII A-Z lowered, so lookups ignore ASCII case.
//   2. The statistics are replaced whole when sqlite_stat1 is read again; readers of one snapshot
//      never see a half-loaded set.
// A plain value owned by its Schema snapshot (copied with it); no locking of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::storage::pager {
class Pager;
}

namespace vantu::core::schema {

class Schema;
class TableRowScan;

struct IndexStat {
  // Entries of the index (the first number of its sqlite_stat1 row).
  std::optional<uint64_t> total_rows;
  // Entry k: average entries per distinct value of the first k + 1 key columns.
  std::vector<uint64_t> avg_rows_per_prefix;
};

struct TableStat {
  std::optional<uint64_t> row_count;
  std::unordered_map<std::string, IndexStat> index_stats;

  const IndexStat* index_stat(std::string_view index_name) const;
  IndexStat& index_stats_mut(std::string_view index_name);
};

struct AnalyzeStats {
  std::unordered_map<std::string, TableStat> tables;

  const TableStat* table_stats(std::string_view table_name) const;
  TableStat& table_stats_mut(std::string_view table_name);
  // The table's entry stays even when its last index goes.
  void remove_index(std::string_view table_name, std::string_view index_name);
  void remove_table(std::string_view table_name);
  bool empty() const { return tables.empty(); }
};

// The numbers of a stat text: unsigned decimal numbers (an optional leading '+') separated by
// white space. None when any piece is not such a number: the whole text is refused.
std::optional<std::vector<uint64_t>> parse_stat_numbers(std::string_view text);

// Applies one sqlite_stat1 row (tbl, idx, stat) to `out`. A `tbl` that is not text is the
// conversion error "Expected text value"; rows naming no B-tree table or index of `schema`, with
// a non-text or unreadable stat, are skipped.
Result<void> load_sqlite_stat1_row(ValueRef tbl, ValueRef idx, ValueRef stat, const Schema& schema,
                                   AnalyzeStats& out);

// Reads every row of `schema`'s sqlite_stat1 through `pager`, inside the caller's read
// transaction (blocking). Empty statistics when the schema has no sqlite_stat1 table.
Result<AnalyzeStats> read_analyze_stats(const Schema& schema, const std::shared_ptr<storage::pager::Pager>& pager);

// The same read without waiting: call again after pending I/O with the same state (and the same
// schema and pager) until it is done; the statistics are then in `stats`.
struct ReadAnalyzeStatsState {
  std::unique_ptr<TableRowScan> scan;
  AnalyzeStats stats;
};
Result<IOResult<void>> read_analyze_stats_nonblock(const Schema& schema,
                                                   const std::shared_ptr<storage::pager::Pager>& pager,
                                                   ReadAnalyzeStatsState& state);

}  // namespace vantu::core::schema
