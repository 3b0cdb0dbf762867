// The health store's statements, parameter lists, merges and row mappers (see store.hpp).
#include "app/health/store.hpp"

#include <algorithm>
#include <limits>

namespace veldorn::health {

namespace {

using vantu::Value;

constexpr std::array<std::string_view, 4> kSnapshotStates{"complete", "partial", "failed", "unsupported"};
constexpr std::array<std::string_view, 5> kFamilies{"table-read", "sql-statement", "schema", "mutation", "other"};

template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, std::string_view t) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == t) return i;
  return std::nullopt;
}

// A parameter list (built outside the coroutines: g++ 12 cannot keep an initializer list in a frame).
template <class... V>
std::vector<Value> values(V&&... v) {
  std::vector<Value> out;
  out.reserve(sizeof...(v));
  (out.emplace_back(std::forward<V>(v)), ...);
  return out;
}

Value opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value text(std::string_view t) { return Value(t); }
Value flag(bool b) { return Value(int64_t(b ? 1 : 0)); }

// Ends the open transaction of a failed write at once, so that no write lock stays held.
StoreTask<void> abandon(vantu::Connection conn, StoreError e) {
  (void)co_await conn.execute("ROLLBACK");
  co_return std::unexpected(std::move(e));
}

StoreTask<void> run(const vantu::Connection& conn, std::string_view sql, std::vector<Value> params) {
  auto r = co_await conn.execute(sql, vantu::into_params(std::move(params)));
  if (!r) co_return std::unexpected(StoreError{std::move(r).error()});
  co_return StoreResult<void>();
}

// Every row of the statement mapped with `map`; the first failure ends it.
template <class T, class Map>
StoreTask<std::vector<T>> query_mapped(const vantu::Connection& conn, std::string_view sql, std::vector<Value> params,
                                       Map map) {
  auto rows = co_await conn.query(sql, vantu::into_params(std::move(params)));
  if (!rows) co_return std::unexpected(StoreError{std::move(rows).error()});
  std::vector<T> out;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(StoreError{std::move(row).error()});
    if (!*row) break;
    auto mapped = map(**row);
    if (!mapped) co_return std::unexpected(StoreError{std::move(mapped).error()});
    out.push_back(std::move(*mapped));
  }
  co_return out;
}

constexpr int64_t kPageRows = 20000;

constexpr std::string_view kSampleColumns =
    "connection_id, minute_started_at_ms, captured_at_ms, snapshot_state,\n"
    "database_file_bytes, database_file_state, wal_file_bytes, wal_file_state,\n"
    "page_count, page_count_state, page_size, page_size_state,\n"
    "freelist_pages, freelist_pages_state, journal_mode, journal_mode_state,\n"
    "mvcc_enabled, multiprocess_wal_enabled, error_code";

constexpr std::string_view kBucketColumns =
    "connection_id, minute_started_at_ms, operation_family, outcome,\n"
    "sample_count, elapsed_sum_ms, elapsed_max_ms, dropped_count,\n"
    "le_1, le_2, le_5, le_10, le_20, le_50, le_100, le_250,\n"
    "le_500, le_1000, gt_1000";

constexpr std::string_view kSideColumns[2] = {
    "before_captured_at_ms, before_database_file_bytes, before_database_file_state,\n"
    "before_wal_file_bytes, before_wal_file_state, before_page_count, before_page_count_state,\n"
    "before_page_size, before_page_size_state, before_freelist_pages, before_freelist_pages_state,\n"
    "before_journal_mode, before_journal_mode_state",
    "after_captured_at_ms, after_database_file_bytes, after_database_file_state,\n"
    "after_wal_file_bytes, after_wal_file_state, after_page_count, after_page_count_state,\n"
    "after_page_size, after_page_size_state, after_freelist_pages, after_freelist_pages_state,\n"
    "after_journal_mode, after_journal_mode_state"};

void push_side(std::vector<Value>& p, const MaintenanceSide& s) {
  p.push_back(opt(s.captured_at_ms));
  p.push_back(opt(s.database_file_bytes));
  p.push_back(text(to_text(s.database_file_state)));
  p.push_back(opt(s.wal_file_bytes));
  p.push_back(text(to_text(s.wal_file_state)));
  p.push_back(opt(s.page_count));
  p.push_back(text(to_text(s.page_count_state)));
  p.push_back(opt(s.page_size));
  p.push_back(text(to_text(s.page_size_state)));
  p.push_back(opt(s.freelist_pages));
  p.push_back(text(to_text(s.freelist_pages_state)));
  p.push_back(opt(s.journal_mode));
  p.push_back(text(to_text(s.journal_mode_state)));
}

vantu::Error conversion(std::string message) {
  return vantu::Error(vantu::Error::Kind::ConversionFailure, std::move(message));
}

#define MAP_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

vantu::Result<MaintenanceSide> map_side(const vantu::Row& row, size_t at) {
  MaintenanceSide s;
  MAP_TRY(captured, optional_i64(row, at));
  s.captured_at_ms = captured;
  struct Pair {
    std::optional<int64_t>* value;
    HealthValueState* state;
  } pairs[] = {{&s.database_file_bytes, &s.database_file_state}, {&s.wal_file_bytes, &s.wal_file_state},
               {&s.page_count, &s.page_count_state}, {&s.page_size, &s.page_size_state},
               {&s.freelist_pages, &s.freelist_pages_state}};
  size_t i = at + 1;
  for (auto& p : pairs) {
    MAP_TRY(v, optional_i64(row, i));
    MAP_TRY(st, row.get<std::string>(i + 1));
    *p.value = v;
    *p.state = value_state_from_text(st);
    i += 2;
  }
  MAP_TRY(mode, optional_string(row, i));
  MAP_TRY(mode_state, row.get<std::string>(i + 1));
  s.journal_mode = mode;
  s.journal_mode_state = value_state_from_text(mode_state);
  return s;
}

}  // namespace

std::vector<vantu::Value> latency_bucket_update_params(const LatencyBucket& m) {
  std::vector<Value> p = values(Value(m.sample_count), Value(m.elapsed_sum_ms), Value(m.elapsed_max_ms), Value(m.dropped_count));
  for (int64_t h : m.histogram) p.emplace_back(h);
  p.push_back(text(m.connection_id));
  p.push_back(Value(m.minute_started_at_ms));
  p.push_back(text(to_text(m.operation_family)));
  p.push_back(text(to_text(m.outcome)));
  return p;
}

std::vector<vantu::Value> latency_bucket_insert_params(const LatencyBucket& b) {
  std::vector<Value> p = values(text(b.connection_id), Value(b.minute_started_at_ms), text(to_text(b.operation_family)),
                                text(to_text(b.outcome)), Value(b.sample_count), Value(b.elapsed_sum_ms),
                                Value(b.elapsed_max_ms), Value(b.dropped_count));
  for (int64_t h : b.histogram) p.emplace_back(h);
  return p;
}

std::string_view to_text(HealthSnapshotState s) { return kSnapshotStates[static_cast<size_t>(s)]; }
std::string_view to_text(LatencyOperationFamily f) { return kFamilies[static_cast<size_t>(f)]; }
std::string_view to_text(LatencyOperationOutcome o) { return o == LatencyOperationOutcome::Success ? "success" : "failure"; }
std::string_view to_text(IntegrityCheckOutcome o) {
  return o == IntegrityCheckOutcome::Passed ? "passed" : o == IntegrityCheckOutcome::ProblemsFound ? "problems-found" : "failed";
}
std::string_view to_text(MaintenanceOutcome o) {
  return o == MaintenanceOutcome::Completed ? "completed" : o == MaintenanceOutcome::PartialBusy ? "partial-busy" : "failed";
}

HealthSnapshotState snapshot_state_from_db(std::string_view t) {
  auto i = index_of(kSnapshotStates, t);
  return i ? static_cast<HealthSnapshotState>(*i) : HealthSnapshotState::Failed;
}
LatencyOperationFamily family_from_db(std::string_view t) {
  auto i = index_of(kFamilies, t);
  return i ? static_cast<LatencyOperationFamily>(*i) : LatencyOperationFamily::Other;
}
LatencyOperationOutcome outcome_from_db(std::string_view t) {
  return t == "success" ? LatencyOperationOutcome::Success : LatencyOperationOutcome::Failure;
}
IntegrityCheckKind check_kind_from_db(std::string_view t) {
  return t == "full" ? IntegrityCheckKind::Full : IntegrityCheckKind::Quick;
}
IntegrityCheckOutcome integrity_outcome_from_db(std::string_view t) {
  if (t == "passed") return IntegrityCheckOutcome::Passed;
  if (t == "problems-found") return IntegrityCheckOutcome::ProblemsFound;
  return IntegrityCheckOutcome::Failed;
}
CheckpointMode checkpoint_mode_from_db(std::string_view t) {
  return t == "truncate" ? CheckpointMode::Truncate : CheckpointMode::Passive;
}
MaintenanceOutcome maintenance_outcome_from_db(std::string_view t) {
  if (t == "completed") return MaintenanceOutcome::Completed;
  if (t == "partial-busy") return MaintenanceOutcome::PartialBusy;
  return MaintenanceOutcome::Failed;
}

size_t histogram_column(int64_t elapsed_ms) {
  for (size_t i = 0; i < kHistogramBounds.size(); ++i)
    if (elapsed_ms <= kHistogramBounds[i]) return i;
  return kHistogramColumns - 1;
}

int64_t clamp_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(std::max<int64_t>(a, 0), std::max<int64_t>(b, 0), &sum))
    sum = std::numeric_limits<int64_t>::max();
  return std::min(sum, kCountCeiling);
}

LatencyBucket merge_latency_bucket(LatencyBucket s, const LatencyBucket& d) {
  if (d.sample_count < 0 || s.sample_count > kCountCeiling - d.sample_count) {
    s.dropped_count = clamp_add(s.dropped_count, clamp_add(d.sample_count, d.dropped_count));
    return s;
  }
  s.sample_count += d.sample_count;
  s.elapsed_sum_ms = clamp_add(s.elapsed_sum_ms, d.elapsed_sum_ms);
  s.dropped_count = clamp_add(s.dropped_count, d.dropped_count);
  for (size_t i = 0; i < kHistogramColumns; ++i) s.histogram[i] = clamp_add(s.histogram[i], d.histogram[i]);
  s.elapsed_max_ms = std::min(std::max(s.elapsed_max_ms, d.elapsed_max_ms), kCountCeiling);
  return s;
}

LatencyBucket initial_latency_bucket(const LatencyBucket& d) {
  LatencyBucket b = d;
  if (d.sample_count <= kCountCeiling) {
    b.elapsed_sum_ms = std::min(d.elapsed_sum_ms, kCountCeiling);
    b.elapsed_max_ms = std::min(d.elapsed_max_ms, kCountCeiling);
    b.dropped_count = std::min(d.dropped_count, kCountCeiling);
    return b;
  }
  b.sample_count = b.elapsed_sum_ms = b.elapsed_max_ms = 0;
  b.histogram.fill(0);
  b.dropped_count = kCountCeiling;
  return b;
}

StoreTask<void> HealthStore::upsert_sample(const HealthSample& s) const {
  std::vector<Value> p = values(text(s.connection_id),        Value(s.minute_started_at_ms),  Value(s.captured_at_ms),
                       text(to_text(s.snapshot_state)), opt(s.database_file_bytes), text(to_text(s.database_file_state)),
                       opt(s.wal_file_bytes),         text(to_text(s.wal_file_state)), opt(s.page_count),
                       text(to_text(s.page_count_state)), opt(s.page_size),       text(to_text(s.page_size_state)),
                       opt(s.freelist_pages),         text(to_text(s.freelist_pages_state)), opt(s.journal_mode),
                       text(to_text(s.journal_mode_state)), flag(s.mvcc_enabled), flag(s.multiprocess_wal_enabled),
                       opt(s.error_code));
  static const std::string sql = std::string("INSERT INTO database_health_samples (\n") + std::string(kSampleColumns) +
                                 "\n) VALUES (\n?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,\n"
                                 "?13, ?14, ?15, ?16, ?17, ?18, ?19\n)\n"
                                 "ON CONFLICT (connection_id, minute_started_at_ms) DO UPDATE SET\n"
                                 "captured_at_ms = excluded.captured_at_ms,\n"
                                 "snapshot_state = excluded.snapshot_state,\n"
                                 "database_file_bytes = excluded.database_file_bytes,\n"
                                 "database_file_state = excluded.database_file_state,\n"
                                 "wal_file_bytes = excluded.wal_file_bytes,\n"
                                 "wal_file_state = excluded.wal_file_state,\n"
                                 "page_count = excluded.page_count,\n"
                                 "page_count_state = excluded.page_count_state,\n"
                                 "page_size = excluded.page_size,\n"
                                 "page_size_state = excluded.page_size_state,\n"
                                 "freelist_pages = excluded.freelist_pages,\n"
                                 "freelist_pages_state = excluded.freelist_pages_state,\n"
                                 "journal_mode = excluded.journal_mode,\n"
                                 "journal_mode_state = excluded.journal_mode_state,\n"
                                 "mvcc_enabled = excluded.mvcc_enabled,\n"
                                 "multiprocess_wal_enabled = excluded.multiprocess_wal_enabled,\n"
                                 "error_code = excluded.error_code\n"
                                 "WHERE excluded.captured_at_ms >= database_health_samples.captured_at_ms";
  co_return co_await run(conn_, sql, std::move(p));
}

StoreTask<void> HealthStore::upsert_latency_bucket_delta(const LatencyBucket& d) const {
  auto tx = co_await conn_.transaction_with_behavior(vantu::TransactionBeginMode::Immediate);
  if (!tx) co_return std::unexpected(StoreError{std::move(tx).error()});
  static const std::string select = std::string("SELECT ") + std::string(kBucketColumns) +
                                    "\nFROM database_latency_buckets\n"
                                    "WHERE connection_id = ?1 AND minute_started_at_ms = ?2\n"
                                    "AND operation_family = ?3 AND outcome = ?4";
  auto found = co_await query_mapped<LatencyBucket>(
      conn_, select,
      values(text(d.connection_id), Value(d.minute_started_at_ms), text(to_text(d.operation_family)),
             text(to_text(d.outcome))),
      map_latency_bucket);
  if (!found) co_return co_await abandon(conn_, std::move(found).error());
  StoreResult<void> written;
  if (!found->empty()) {
    written = co_await run(conn_,
                           "UPDATE database_latency_buckets SET\n"
                           "sample_count = ?1, elapsed_sum_ms = ?2, elapsed_max_ms = ?3,\n"
                           "dropped_count = ?4, le_1 = ?5, le_2 = ?6, le_5 = ?7,\n"
                           "le_10 = ?8, le_20 = ?9, le_50 = ?10, le_100 = ?11,\n"
                           "le_250 = ?12, le_500 = ?13, le_1000 = ?14, gt_1000 = ?15\n"
                           "WHERE connection_id = ?16 AND minute_started_at_ms = ?17\n"
                           "AND operation_family = ?18 AND outcome = ?19",
                           latency_bucket_update_params(merge_latency_bucket(std::move(found->front()), d)));
  } else {
    static const std::string insert = std::string("INSERT INTO database_latency_buckets (\n") +
                                      std::string(kBucketColumns) +
                                      "\n) VALUES (\n?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,\n"
                                      "?13, ?14, ?15, ?16, ?17, ?18, ?19\n)";
    written = co_await run(conn_, insert, latency_bucket_insert_params(initial_latency_bucket(d)));
  }
  if (!written) co_return co_await abandon(conn_, std::move(written).error());
  auto committed = co_await tx->commit();
  if (!committed) co_return co_await abandon(conn_, StoreError{std::move(committed).error()});
  co_return StoreResult<void>();
}

StoreTask<void> HealthStore::insert_integrity_event(const IntegrityEvent& e) const {
  co_return co_await run(conn_,
                         "INSERT INTO database_integrity_events (\n"
                         "connection_id, check_kind, started_at_ms, completed_at_ms, elapsed_ms,\n"
                         "outcome, problem_count, truncated, error_code\n"
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                         values(text(e.connection_id), text(to_text(e.check_kind)), Value(e.started_at_ms),
                                Value(e.completed_at_ms), Value(e.elapsed_ms), text(to_text(e.outcome)),
                                Value(e.problem_count), flag(e.truncated), opt(e.error_code)));
}

StoreTask<void> HealthStore::insert_maintenance_event(const MaintenanceEvent& e) const {
  std::vector<Value> p = values(text(e.connection_id), text(to_text(e.requested_mode)), text(e.active_journal_mode),
                       flag(e.mvcc_enabled), flag(e.multiprocess_wal_enabled), Value(e.started_at_ms),
                       Value(e.completed_at_ms), Value(e.elapsed_ms), text(to_text(e.outcome)), opt(e.busy),
                       opt(e.log_frames), opt(e.checkpointed_frames), opt(e.error_code));
  push_side(p, e.before);
  push_side(p, e.after);
  static const std::string sql =
      std::string("INSERT INTO database_maintenance_events (\n"
                  "connection_id, operation, requested_mode, active_journal_mode,\n"
                  "mvcc_enabled, multiprocess_wal_enabled,\n"
                  "started_at_ms, completed_at_ms, elapsed_ms, outcome,\n"
                  "busy, log_frames, checkpointed_frames, error_code,\n") +
      std::string(kSideColumns[0]) + ",\n" + std::string(kSideColumns[1]) +
      "\n) VALUES (\n"
      "?1, 'wal-checkpoint', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,\n"
      "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26,\n"
      "?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39\n)";
  co_return co_await run(conn_, sql, std::move(p));
}

StoreTask<uint64_t> HealthStore::delete_bounded(std::string_view table, std::string_view column, int64_t cutoff_ms,
                                                int64_t limit) const {
  const std::string sql = "DELETE FROM " + std::string(table) + "\nWHERE rowid IN (\nSELECT rowid FROM " +
                          std::string(table) + "\nWHERE " + std::string(column) + " < ?1\nORDER BY " +
                          std::string(column) + " ASC\nLIMIT ?2\n)";
  auto r = co_await conn_.execute(sql, std::tuple(cutoff_ms, limit));
  if (!r) co_return std::unexpected(StoreError{std::move(r).error()});
  co_return *r;
}

namespace {
constexpr std::pair<std::string_view, std::string_view> kPrunedTables[4] = {
    {"database_health_samples", "captured_at_ms"},
    {"database_latency_buckets", "minute_started_at_ms"},
    {"database_integrity_events", "completed_at_ms"},
    {"database_maintenance_events", "completed_at_ms"}};
}  // namespace

StoreTask<CleanupCounts> HealthStore::cleanup_before(int64_t cutoff_ms, uint32_t limit) const {
  const int64_t l = limit == 0 ? 1 : std::min<int64_t>(limit, 1000);
  uint64_t counts[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    auto n = co_await delete_bounded(kPrunedTables[i].first, kPrunedTables[i].second, cutoff_ms, l);
    if (!n) co_return std::unexpected(std::move(n).error());
    counts[i] = *n;
  }
  co_return CleanupCounts{counts[0], counts[1], counts[2], counts[3]};
}

StoreTask<CleanupCounts> HealthStore::cap_rows(int64_t max_rows) const {
  uint64_t counts[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    const auto [table, column] = kPrunedTables[i];
    const std::string sql = "DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT rowid FROM " +
                            std::string(table) + " ORDER BY " + std::string(column) + " DESC LIMIT 1000 OFFSET ?1)";
    auto n = co_await conn_.execute(sql, std::tuple(max_rows));
    if (!n) co_return std::unexpected(StoreError{std::move(n).error()});
    counts[i] = *n;
  }
  co_return CleanupCounts{counts[0], counts[1], counts[2], counts[3]};
}

StoreTask<std::optional<int64_t>> HealthStore::newest_sample_time() const {
  auto rows = co_await query_mapped<std::optional<int64_t>>(
      conn_, "SELECT max(captured_at_ms) FROM database_health_samples", std::vector<Value>(),
      [](const vantu::Row& r) { return optional_i64(r, 0); });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  co_return rows->empty() ? std::nullopt : rows->front();
}

StoreTask<std::vector<HealthSample>> HealthStore::list_samples(std::string connection_id, int64_t from_ms,
                                                               int64_t to_ms) const {
  static const std::string sql = std::string("SELECT ") + std::string(kSampleColumns) +
                                 "\nFROM database_health_samples\n"
                                 "WHERE connection_id = ?1 AND captured_at_ms >= ?2 AND captured_at_ms <= ?3\n"
                                 "ORDER BY captured_at_ms ASC\nLIMIT 20000";
  co_return co_await query_mapped<HealthSample>(conn_, sql, values(text(connection_id), Value(from_ms), Value(to_ms)),
                                                map_health_sample);
}

StoreTask<std::vector<LatencyBucket>> HealthStore::list_latency_buckets(std::string connection_id, int64_t from_ms,
                                                                        int64_t to_ms) const {
  static const std::string sql = std::string("SELECT ") + std::string(kBucketColumns) +
                                 "\nFROM database_latency_buckets\nWHERE connection_id = ?1\n"
                                 "AND minute_started_at_ms >= ?2 AND minute_started_at_ms <= ?3\n"
                                 "AND (\nminute_started_at_ms > ?4\n"
                                 "OR (minute_started_at_ms = ?4 AND operation_family > ?5)\n"
                                 "OR (\nminute_started_at_ms = ?4\nAND operation_family = ?5\nAND outcome > ?6\n)\n)\n"
                                 "ORDER BY minute_started_at_ms ASC, operation_family ASC, outcome ASC\nLIMIT ?7";
  std::vector<LatencyBucket> out;
  int64_t minute = -1;
  std::string family, outcome;
  for (;;) {
    auto page = co_await query_mapped<LatencyBucket>(
        conn_, sql,
        values(text(connection_id), Value(from_ms), Value(to_ms), Value(minute), text(family), text(outcome),
               Value(kPageRows)),
        map_latency_bucket);
    if (!page) co_return std::unexpected(std::move(page).error());
    const bool full = static_cast<int64_t>(page->size()) == kPageRows;
    if (full) {
      minute = page->back().minute_started_at_ms;
      family = to_text(page->back().operation_family);
      outcome = to_text(page->back().outcome);
    }
    std::move(page->begin(), page->end(), std::back_inserter(out));
    if (!full) break;
  }
  co_return out;
}

namespace {

template <class T, class Map>
StoreTask<std::vector<T>> list_events(const vantu::Connection& conn, std::string columns, std::string_view table,
                                      std::string connection_id, int64_t from_ms, int64_t to_ms, Map map) {
  const std::string sql = "SELECT " + columns + "\nFROM " + std::string(table) +
                          "\nWHERE connection_id = ?1\nAND completed_at_ms >= ?2 AND completed_at_ms <= ?3\n"
                          "AND (\ncompleted_at_ms > ?4\nOR (completed_at_ms = ?4 AND id > ?5)\n)\n"
                          "ORDER BY completed_at_ms ASC, id ASC\nLIMIT ?6";
  std::vector<T> out;
  int64_t at = -1;
  std::string id;
  for (;;) {
    auto page = co_await query_mapped<T>(
        conn, sql, values(Value(connection_id), Value(from_ms), Value(to_ms), Value(at), Value(id), Value(kPageRows)), map);
    if (!page) co_return std::unexpected(std::move(page).error());
    const bool full = static_cast<int64_t>(page->size()) == kPageRows;
    if (full) {
      at = page->back().completed_at_ms;
      id = page->back().id.value_or("");
    }
    std::move(page->begin(), page->end(), std::back_inserter(out));
    if (!full) break;
  }
  co_return out;
}

}  // namespace

StoreTask<std::vector<IntegrityEvent>> HealthStore::list_integrity_events(std::string connection_id, int64_t from_ms,
                                                                          int64_t to_ms) const {
  co_return co_await list_events<IntegrityEvent>(
      conn_,
      "id, connection_id, check_kind, started_at_ms, completed_at_ms,\n"
      "elapsed_ms, outcome, problem_count, truncated, error_code",
      "database_integrity_events", std::move(connection_id), from_ms, to_ms, map_integrity_event);
}

StoreTask<std::vector<MaintenanceEvent>> HealthStore::list_maintenance_events(std::string connection_id, int64_t from_ms,
                                                                              int64_t to_ms) const {
  co_return co_await list_events<MaintenanceEvent>(
      conn_,
      std::string("id, connection_id, requested_mode, active_journal_mode,\n"
                  "mvcc_enabled, multiprocess_wal_enabled,\n"
                  "started_at_ms, completed_at_ms, elapsed_ms, outcome,\n"
                  "busy, log_frames, checkpointed_frames, error_code,\n") +
          std::string(kSideColumns[0]) + ",\n" + std::string(kSideColumns[1]),
      "database_maintenance_events", std::move(connection_id), from_ms, to_ms, map_maintenance_event);
}

vantu::Result<std::optional<int64_t>> optional_i64(const vantu::Row& row, size_t index) {
  auto v = row.get_value(index);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return std::optional<int64_t>();
  if (const int64_t* i = v->integer()) return std::optional<int64_t>(*i);
  return std::unexpected(conversion("expected optional integer at column " + std::to_string(index) + ", got " +
                                    v->debug_string()));
}

vantu::Result<std::optional<std::string>> optional_string(const vantu::Row& row, size_t index) {
  auto v = row.get_value(index);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return std::optional<std::string>();
  if (const std::string* t = v->text()) return std::optional<std::string>(*t);
  return std::unexpected(conversion("expected optional text at column " + std::to_string(index) + ", got " +
                                    v->debug_string()));
}

vantu::Result<HealthSample> map_health_sample(const vantu::Row& row) {
  HealthSample s;
  MAP_TRY(id, row.get<std::string>(0));
  MAP_TRY(minute, row.get<int64_t>(1));
  MAP_TRY(captured, row.get<int64_t>(2));
  MAP_TRY(state, row.get<std::string>(3));
  s.connection_id = std::move(id);
  s.minute_started_at_ms = minute;
  s.captured_at_ms = captured;
  s.snapshot_state = snapshot_state_from_db(state);
  struct Pair {
    std::optional<int64_t>* value;
    HealthValueState* state;
  } pairs[] = {{&s.database_file_bytes, &s.database_file_state}, {&s.wal_file_bytes, &s.wal_file_state},
               {&s.page_count, &s.page_count_state}, {&s.page_size, &s.page_size_state},
               {&s.freelist_pages, &s.freelist_pages_state}};
  size_t i = 4;
  for (auto& p : pairs) {
    MAP_TRY(v, optional_i64(row, i));
    MAP_TRY(st, row.get<std::string>(i + 1));
    *p.value = v;
    *p.state = value_state_from_text(st);
    i += 2;
  }
  MAP_TRY(mode, optional_string(row, 14));
  MAP_TRY(mode_state, row.get<std::string>(15));
  MAP_TRY(mvcc, row.get<int64_t>(16));
  MAP_TRY(mp, row.get<int64_t>(17));
  MAP_TRY(code, optional_string(row, 18));
  s.journal_mode = std::move(mode);
  s.journal_mode_state = value_state_from_text(mode_state);
  s.mvcc_enabled = mvcc != 0;
  s.multiprocess_wal_enabled = mp != 0;
  s.error_code = std::move(code);
  return s;
}

vantu::Result<LatencyBucket> map_latency_bucket(const vantu::Row& row) {
  LatencyBucket b;
  MAP_TRY(id, row.get<std::string>(0));
  MAP_TRY(minute, row.get<int64_t>(1));
  MAP_TRY(family, row.get<std::string>(2));
  MAP_TRY(outcome, row.get<std::string>(3));
  b.connection_id = std::move(id);
  b.minute_started_at_ms = minute;
  b.operation_family = family_from_db(family);
  b.outcome = outcome_from_db(outcome);
  int64_t* counts[4] = {&b.sample_count, &b.elapsed_sum_ms, &b.elapsed_max_ms, &b.dropped_count};
  for (size_t i = 0; i < 4; ++i) {
    MAP_TRY(v, row.get<int64_t>(4 + i));
    *counts[i] = v;
  }
  for (size_t i = 0; i < kHistogramColumns; ++i) {
    MAP_TRY(v, row.get<int64_t>(8 + i));
    b.histogram[i] = v;
  }
  return b;
}

vantu::Result<IntegrityEvent> map_integrity_event(const vantu::Row& row) {
  IntegrityEvent e;
  MAP_TRY(id, row.get<std::string>(0));
  MAP_TRY(conn, row.get<std::string>(1));
  MAP_TRY(kind, row.get<std::string>(2));
  MAP_TRY(started, row.get<int64_t>(3));
  MAP_TRY(completed, row.get<int64_t>(4));
  MAP_TRY(elapsed, row.get<int64_t>(5));
  MAP_TRY(outcome, row.get<std::string>(6));
  MAP_TRY(problems, row.get<int64_t>(7));
  MAP_TRY(truncated, row.get<int64_t>(8));
  MAP_TRY(code, optional_string(row, 9));
  e.id = std::move(id);
  e.connection_id = std::move(conn);
  e.check_kind = check_kind_from_db(kind);
  e.started_at_ms = started;
  e.completed_at_ms = completed;
  e.elapsed_ms = elapsed;
  e.outcome = integrity_outcome_from_db(outcome);
  e.problem_count = problems;
  e.truncated = truncated != 0;
  e.error_code = std::move(code);
  return e;
}

vantu::Result<MaintenanceEvent> map_maintenance_event(const vantu::Row& row) {
  MaintenanceEvent e;
  MAP_TRY(id, row.get<std::string>(0));
  MAP_TRY(conn, row.get<std::string>(1));
  MAP_TRY(mode, row.get<std::string>(2));
  MAP_TRY(journal, row.get<std::string>(3));
  MAP_TRY(mvcc, row.get<int64_t>(4));
  MAP_TRY(mp, row.get<int64_t>(5));
  MAP_TRY(started, row.get<int64_t>(6));
  MAP_TRY(completed, row.get<int64_t>(7));
  MAP_TRY(elapsed, row.get<int64_t>(8));
  MAP_TRY(outcome, row.get<std::string>(9));
  MAP_TRY(busy, optional_i64(row, 10));
  MAP_TRY(log, optional_i64(row, 11));
  MAP_TRY(done, optional_i64(row, 12));
  MAP_TRY(code, optional_string(row, 13));
  MAP_TRY(before, map_side(row, 14));
  MAP_TRY(after, map_side(row, 27));
  e.id = std::move(id);
  e.connection_id = std::move(conn);
  e.requested_mode = checkpoint_mode_from_db(mode);
  e.active_journal_mode = std::move(journal);
  e.mvcc_enabled = mvcc != 0;
  e.multiprocess_wal_enabled = mp != 0;
  e.started_at_ms = started;
  e.completed_at_ms = completed;
  e.elapsed_ms = elapsed;
  e.outcome = maintenance_outcome_from_db(outcome);
  e.busy = busy;
  e.log_frames = log;
  e.checkpointed_frames = done;
  e.error_code = std::move(code);
  e.before = std::move(before);
  e.after = std::move(after);
  return e;
}

}  // namespace veldorn::health
