// The operator-state table of a materialized view and the two resumable machines through which
// operators touch it: WriteRow (a weighted upsert of one key's row) and ReadRecord (the stored
// `value` of one key).
//
// A state row holds five columns: operator_id (integer storage id: operator id << 16 | a number
// the operator picks per storage), zset_id (BLOB), element_id (any value), value (BLOB or NULL),
// weight (integer). The unique index "dbsp_state_pk" holds (operator_id, zset_id, element_id,
// rowid); at most one table row exists per key.
//
// WriteRow:
//   GetRecord --found, sum >= 1--> UpdateExisting --> Done
//   GetRecord --found, sum <  1--> Delete --> DeleteIndex --> Done
//   GetRecord --absent, change >= 1--> ComputeNewRowId --> InsertNew --> InsertIndex --> Done
//   GetRecord --absent, change <  1--> Done (no row is created for a withdrawal or a zero change)
// Invariants:
//   1. No stored row has a weight below 1.
//   2. A state moves on only after its cursor operations have completed; pending I/O returns at
//      once and the next call repeats the same operation, so no write is issued twice.
//   3. A failure leaves the machine in the state where it happened.
// Machines are plain values owned by the operator driving them; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/incremental/operator.hpp"
#include "engine/schema/index.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::incremental {

// Version of the state layout; a view whose state table carries another version is rebuilt.
inline constexpr int kDbspStateVersion = 1;
// Every state table's name starts with this, followed by the version.
inline constexpr std::string_view kDbspStateTablePrefix = "__vantu_internal_dbsp_state_v";
// The column list that follows the table name in the state table's CREATE TABLE text.
inline constexpr std::string_view kDbspStateTableColumns =
    " (operator_id INTEGER NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER NOT "
    "NULL, PRIMARY KEY (operator_id, zset_id, element_id))";
// Name of the state index descriptor.
inline constexpr std::string_view kDbspStateIndexName = "dbsp_state_pk";

// The state table of the view `view_name`: the prefix, the version, '_' and the view's name (each
// view owns one table, so the name carries the view's).
std::string dbsp_state_table_name(std::string_view view_name);
// CREATE TABLE text of that table.
std::string dbsp_state_table_sql(std::string_view view_name);

// The storage id of one of an operator's storages: the operator id shifted left by 16 bits, the
// storage's number in the low 16 bits.
inline int64_t dbsp_storage_id(int64_t operator_id, uint16_t storage) {
  return static_cast<int64_t>((static_cast<uint64_t>(operator_id) << 16) | storage);
}

// The descriptor through which the engine opens the state index rooted at `root_page`: name
// "dbsp_state_pk", table "dbsp_state", key columns operator_id, zset_id, element_id (table positions
// 0-2, ascending, no collation), unique, with row ids.
schema::Index create_dbsp_state_index(int64_t root_page);

// A fresh pair of state cursors over `trees`: the table rooted at `table_root`, the index at
// `index_root` described by create_dbsp_state_index. The second form opens them on `pager`.
Result<DbspStateCursors> open_dbsp_state_cursors(const ViewTrees& trees, int64_t table_root, int64_t index_root);
Result<DbspStateCursors> open_dbsp_state_cursors(std::shared_ptr<storage::pager::Pager> pager, int64_t table_root,
                                                 int64_t index_root);

// A weighted upsert of one key's state row (see the diagram above).
class WriteRow {
 public:
  struct GetRecord {};
  struct Delete {
    int64_t rowid;
  };
  struct DeleteIndex {};
  struct ComputeNewRowId {
    int64_t final_weight;
  };
  struct InsertNew {
    int64_t rowid;
    int64_t final_weight;
  };
  struct InsertIndex {
    int64_t rowid;
  };
  struct UpdateExisting {
    int64_t rowid;
    int64_t final_weight;
  };
  struct Done {};
  using State = std::variant<GetRecord, Delete, DeleteIndex, ComputeNewRowId, InsertNew, InsertIndex, UpdateExisting, Done>;

  // Advances the write. `key` is (operator_id, zset_id, element_id); `row` is the key followed by
  // the new `value`; `weight` is the change. Call again with the same arguments after pending I/O.
  Result<IOResult<void>> write_row(DbspStateCursors& cursors, std::span<const Value> key, std::span<const Value> row,
                                   int64_t weight);

  const State& state() const { return state_; }
  // GetRecord, Delete, ... (for diagnostics and tests).
  const char* state_name() const;
  // Makes the write add the integer `value` it is given to the stored one (NULL counting as 0)
  // instead of replacing it; a sum of 0 is stored as NULL.
  void add_to_stored_value() { add_value_ = true; }

 private:
  State state_ = GetRecord{};
  bool add_value_ = false;
  std::optional<Value> summed_value_;  // the value to store, when add_value_ found a stored one
  // The record of the step under way, kept so a repeated call after pending I/O issues the same
  // operation with the same bytes.
  std::optional<ImmutableRecord> record_;
  // Whether the step under way has positioned its cursor (its seek is not repeated).
  bool positioned_ = false;
};

// Reads the `value` column of one key's state row.
class ReadRecord {
 public:
  // Advances the read: `key` locates the row in `cursor` (the aggregate passes the state table
  // cursor and a row id key). Done with none when the key has no row, else with the stored value
  // (NULL or a BLOB; anything else is an error). A finished machine answers with the same result.
  Result<IOResult<std::optional<Value>>> read_record(SeekKey key, storage::btree::CursorTrait& cursor);

  bool is_done() const { return done_; }

 private:
  bool done_ = false;
  std::optional<Value> value_;
};

}  // namespace vantu::core::incremental
