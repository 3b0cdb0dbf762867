// HealthStore: the only code that reads and writes the four health tables of app.db
// (database_health_samples, database_latency_buckets, database_integrity_events,
// database_maintenance_events), as fixed statements over one app.db connection.
//
// Invariants:
//   1. Every count and sum of a latency row is clamped into 0..2^53 - 1 and the row keeps
//      sample_count equal to the sum of its eleven histogram columns, whatever is merged into it.
//   2. A sample is upserted per connection and minute; a later capture of the same minute wins and an
//      older one is ignored.
//   3. Pruning is bounded: one statement per table deletes at most 1000 of the oldest rows.
//   4. Reading a stored enum text back never fails: an unknown text gives the enum's fallback.
// The store keeps nothing but its connection; one task uses a store at a time. It never retries:
// busy answers go back to the caller, who decides.
#pragma once

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/health/wire.hpp"
#include "app/persistence/error.hpp"
#include "sdk/connection.hpp"

namespace veldorn::health {

inline constexpr int64_t kCountCeiling = 9007199254740991;  // 2^53 - 1

// The engine's error of a store operation, unchanged.
struct StoreError {
  vantu::Error error;
  bool busy() const {
    return error.kind() == vantu::Error::Kind::Busy || error.kind() == vantu::Error::Kind::BusySnapshot;
  }
  persistence::PersistenceError persistence() const { return persistence::PersistenceError::database(error.to_string()); }
};
template <class T>
using StoreResult = std::expected<T, StoreError>;
template <class T>
using StoreTask = asio::awaitable<StoreResult<T>>;

enum class HealthSnapshotState { Complete, Partial, Failed, Unsupported };
enum class LatencyOperationFamily { TableRead, SqlStatement, Schema, Mutation, Other };
enum class LatencyOperationOutcome { Success, Failure };
enum class IntegrityCheckOutcome { Passed, ProblemsFound, Failed };
enum class MaintenanceOutcome { Completed, PartialBusy, Failed };

std::string_view to_text(HealthSnapshotState s);
std::string_view to_text(LatencyOperationFamily f);
std::string_view to_text(LatencyOperationOutcome o);
std::string_view to_text(IntegrityCheckOutcome o);
std::string_view to_text(MaintenanceOutcome o);
HealthSnapshotState snapshot_state_from_db(std::string_view t);
LatencyOperationFamily family_from_db(std::string_view t);
LatencyOperationOutcome outcome_from_db(std::string_view t);
IntegrityCheckKind check_kind_from_db(std::string_view t);
IntegrityCheckOutcome integrity_outcome_from_db(std::string_view t);
CheckpointMode checkpoint_mode_from_db(std::string_view t);
MaintenanceOutcome maintenance_outcome_from_db(std::string_view t);

struct HealthSample {
  std::string connection_id;
  int64_t minute_started_at_ms = 0;
  int64_t captured_at_ms = 0;
  HealthSnapshotState snapshot_state = HealthSnapshotState::Complete;
  std::optional<int64_t> database_file_bytes;
  HealthValueState database_file_state = HealthValueState::Unavailable;
  std::optional<int64_t> wal_file_bytes;
  HealthValueState wal_file_state = HealthValueState::Unavailable;
  std::optional<int64_t> page_count;
  HealthValueState page_count_state = HealthValueState::Unavailable;
  std::optional<int64_t> page_size;
  HealthValueState page_size_state = HealthValueState::Unavailable;
  std::optional<int64_t> freelist_pages;
  HealthValueState freelist_pages_state = HealthValueState::Unavailable;
  std::optional<std::string> journal_mode;
  HealthValueState journal_mode_state = HealthValueState::Unavailable;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
  std::optional<std::string> error_code;
  bool operator==(const HealthSample&) const = default;
};

inline constexpr size_t kHistogramColumns = 11;
// The upper bounds of the histogram columns le_1 .. le_1000; gt_1000 takes the rest.
inline constexpr std::array<int64_t, 10> kHistogramBounds{1, 2, 5, 10, 20, 50, 100, 250, 500, 1000};
// The column of an operation that took `elapsed_ms` whole (rounded-up) milliseconds.
size_t histogram_column(int64_t elapsed_ms);

struct LatencyBucket {
  std::string connection_id;
  int64_t minute_started_at_ms = 0;
  LatencyOperationFamily operation_family = LatencyOperationFamily::Other;
  LatencyOperationOutcome outcome = LatencyOperationOutcome::Success;
  int64_t sample_count = 0, elapsed_sum_ms = 0, elapsed_max_ms = 0, dropped_count = 0;
  std::array<int64_t, kHistogramColumns> histogram{};
  bool operator==(const LatencyBucket&) const = default;
};

struct IntegrityEvent {
  std::optional<std::string> id;
  std::string connection_id;
  IntegrityCheckKind check_kind = IntegrityCheckKind::Quick;
  int64_t started_at_ms = 0, completed_at_ms = 0, elapsed_ms = 0;
  IntegrityCheckOutcome outcome = IntegrityCheckOutcome::Failed;
  int64_t problem_count = 0;
  bool truncated = false;
  std::optional<std::string> error_code;
};

// One side (before or after) of a checkpoint's snapshot as stored with its event.
struct MaintenanceSide {
  std::optional<int64_t> captured_at_ms;
  std::optional<int64_t> database_file_bytes;
  HealthValueState database_file_state = HealthValueState::Unavailable;
  std::optional<int64_t> wal_file_bytes;
  HealthValueState wal_file_state = HealthValueState::Unavailable;
  std::optional<int64_t> page_count;
  HealthValueState page_count_state = HealthValueState::Unavailable;
  std::optional<int64_t> page_size;
  HealthValueState page_size_state = HealthValueState::Unavailable;
  std::optional<int64_t> freelist_pages;
  HealthValueState freelist_pages_state = HealthValueState::Unavailable;
  std::optional<std::string> journal_mode;
  HealthValueState journal_mode_state = HealthValueState::Unavailable;
};

struct MaintenanceEvent {
  std::optional<std::string> id;
  std::string connection_id;
  CheckpointMode requested_mode = CheckpointMode::Passive;
  std::string active_journal_mode;
  bool mvcc_enabled = false, multiprocess_wal_enabled = false;
  int64_t started_at_ms = 0, completed_at_ms = 0, elapsed_ms = 0;
  MaintenanceOutcome outcome = MaintenanceOutcome::Failed;
  std::optional<int64_t> busy, log_frames, checkpointed_frames;
  std::optional<std::string> error_code;
  MaintenanceSide before, after;
};

struct CleanupCounts {
  uint64_t samples = 0, latency_buckets = 0, integrity_events = 0, maintenance_events = 0;
};

// Stored row S plus delta D (key of S kept).
LatencyBucket merge_latency_bucket(LatencyBucket stored, const LatencyBucket& delta);
// The row inserted for a delta with no stored row.
LatencyBucket initial_latency_bucket(const LatencyBucket& delta);
// The parameter lists of the latency row's UPDATE (counts, then key) and INSERT (key, then counts).
std::vector<vantu::Value> latency_bucket_update_params(const LatencyBucket& merged);
std::vector<vantu::Value> latency_bucket_insert_params(const LatencyBucket& row);
// max(a, 0) + max(b, 0), saturating, then limited to the count ceiling.
int64_t clamp_add(int64_t a, int64_t b);

class HealthStore {
 public:
  explicit HealthStore(vantu::Connection conn) : conn_(std::move(conn)) {}
  const vantu::Connection& connection() const { return conn_; }

  StoreTask<void> upsert_sample(const HealthSample& sample) const;
  StoreTask<void> upsert_latency_bucket_delta(const LatencyBucket& delta) const;
  StoreTask<void> insert_integrity_event(const IntegrityEvent& event) const;
  StoreTask<void> insert_maintenance_event(const MaintenanceEvent& event) const;
  // Deletes at most `limit` rows (1 when 0, at most 1000) of each table older than `cutoff_ms`.
  StoreTask<CleanupCounts> cleanup_before(int64_t cutoff_ms, uint32_t limit) const;
  // Keeps at most `max_rows` newest rows per table, deleting at most 1000 older ones per table.
  StoreTask<CleanupCounts> cap_rows(int64_t max_rows) const;

  StoreTask<std::vector<HealthSample>> list_samples(std::string connection_id, int64_t from_ms, int64_t to_ms) const;
  StoreTask<std::vector<LatencyBucket>> list_latency_buckets(std::string connection_id, int64_t from_ms,
                                                             int64_t to_ms) const;
  StoreTask<std::vector<IntegrityEvent>> list_integrity_events(std::string connection_id, int64_t from_ms,
                                                               int64_t to_ms) const;
  StoreTask<std::vector<MaintenanceEvent>> list_maintenance_events(std::string connection_id, int64_t from_ms,
                                                                   int64_t to_ms) const;
  // The newest capture time of any sample, or none.
  StoreTask<std::optional<int64_t>> newest_sample_time() const;

 private:
  StoreTask<uint64_t> delete_bounded(std::string_view table, std::string_view column, int64_t cutoff_ms,
                                     int64_t limit) const;
  vantu::Connection conn_;
};

// Row mappers (columns in the order of the list queries); a conversion failure otherwise.
vantu::Result<HealthSample> map_health_sample(const vantu::Row& row);
vantu::Result<LatencyBucket> map_latency_bucket(const vantu::Row& row);
vantu::Result<IntegrityEvent> map_integrity_event(const vantu::Row& row);
vantu::Result<MaintenanceEvent> map_maintenance_event(const vantu::Row& row);
vantu::Result<std::optional<int64_t>> optional_i64(const vantu::Row& row, size_t index);
vantu::Result<std::optional<std::string>> optional_string(const vantu::Row& row, size_t index);

}  // namespace veldorn::health
