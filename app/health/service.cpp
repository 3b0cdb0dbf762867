// The health service (see service.hpp).
#include "app/health/service.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "app/health/job_control.hpp"
#include "app/sessions/block_on.hpp"
#include "app/sessions/text.hpp"
#include "sdk/text.hpp"

namespace veldorn::health {

namespace {

using sessions::block_on;

constexpr const char* kJobActive = "Another database health or maintenance job is already running for this session.";
constexpr const char* kTimestampRange = "A database health timestamp is outside the supported diagnostic range.";
constexpr const char* kIntegerRange = "A database health integer is outside the supported diagnostic range.";

BackendError job_active() { return BackendError::Health{"health-job-active", kJobActive}; }

std::string trim_ascii(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = t.size();
  while (b < e && space(t[b])) ++b;
  while (e > b && space(t[e - 1])) --e;
  return std::string(t.substr(b, e - b));
}

BackendResult<std::optional<int64_t>> checked_count(const HealthNumericValue& v) {
  if (v.value && *v.value > kHealthCountLimit) return std::unexpected(services::invalid_input(kIntegerRange, "health_value"));
  return v.value ? std::optional<int64_t>(static_cast<int64_t>(*v.value)) : std::nullopt;
}

}  // namespace

std::optional<std::string> allowlisted_health_error_code(std::string_view code) {
  static constexpr std::string_view kAllowed[] = {
      "io-error",          "not-found",        "query-error",           "unsupported",
      "mode-changed",      "row-read-error",   "connection-error",      "numeric-overflow",
      "permission-denied", "unexpected-result-type", "unexpected-result-shape", "cancelled", "timed-out"};
  for (auto a : kAllowed)
    if (a == code) return std::string(code);
  return std::nullopt;
}

std::optional<BackendError> consume_confirmation(std::optional<CheckpointConfirmation>& slot,
                                                 const std::optional<std::string>& token, uint64_t now_monotonic_ms) {
  const std::string given = trim_ascii(token.value_or(""));
  auto refuse = [](const char* message) {
    return std::optional<BackendError>(services::invalid_input(message, "confirmation_token"));
  };
  if (given.empty()) return refuse("A current MVCC checkpoint confirmation token is required.");
  if (!slot) return refuse("The MVCC checkpoint confirmation is missing or no longer current.");
  if (now_monotonic_ms >= slot->expires_monotonic_ms) {
    slot.reset();
    return refuse("The MVCC checkpoint confirmation expired. Run preflight again.");
  }
  if (!constant_time_equal(given, slot->token)) return refuse("The MVCC checkpoint confirmation does not match this session.");
  slot.reset();
  return std::nullopt;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

BackendResult<HealthSample> sample_from_snapshot(const std::string& connection_id, const DatabaseHealthSnapshot& s) {
  if (s.captured_at_ms > kHealthCountLimit) return std::unexpected(services::invalid_input(kTimestampRange, "captured_at_ms"));
  HealthSample out;
  out.connection_id = connection_id;
  out.captured_at_ms = static_cast<int64_t>(s.captured_at_ms);
  out.minute_started_at_ms = out.captured_at_ms / 60000 * 60000;
  if (s.partial_errors.empty()) {
    out.snapshot_state = HealthSnapshotState::Complete;
  } else {
    const bool unsupported = std::any_of(s.partial_errors.begin(), s.partial_errors.end(),
                                         [](const HealthPartialError& e) { return e.code == "unsupported"; });
    out.snapshot_state = unsupported && s.database_file_bytes.state == HealthValueState::Unsupported
                             ? HealthSnapshotState::Unsupported
                             : HealthSnapshotState::Partial;
  }
  struct Pair {
    const HealthNumericValue* from;
    std::optional<int64_t>* value;
    HealthValueState* state;
  } pairs[] = {{&s.database_file_bytes, &out.database_file_bytes, &out.database_file_state},
               {&s.wal_file_bytes, &out.wal_file_bytes, &out.wal_file_state},
               {&s.page_count, &out.page_count, &out.page_count_state},
               {&s.page_size, &out.page_size, &out.page_size_state},
               {&s.freelist_pages, &out.freelist_pages, &out.freelist_pages_state}};
  for (auto& p : pairs) {
    auto v = checked_count(*p.from);
    if (!v) return std::unexpected(std::move(v).error());
    *p.value = *v;
    *p.state = p.from->state;
  }
  out.journal_mode = s.journal_mode.value;
  out.journal_mode_state = s.journal_mode.state;
  out.mvcc_enabled = s.mvcc_enabled;
  out.multiprocess_wal_enabled = s.multiprocess_wal_enabled;
  for (const auto& e : s.partial_errors)
    if (auto code = allowlisted_health_error_code(e.code)) {
      out.error_code = std::move(code);
      break;
    }
  return out;
}

BackendResult<MaintenanceSide> maintenance_snapshot(const DatabaseHealthSnapshot& s) {
  if (s.captured_at_ms > kHealthCountLimit) return std::unexpected(services::invalid_input(kTimestampRange, "captured_at_ms"));
  auto sample = sample_from_snapshot("", s);
  if (!sample) return std::unexpected(std::move(sample).error());
  MaintenanceSide side;
  side.captured_at_ms = sample->captured_at_ms;
  side.database_file_bytes = sample->database_file_bytes;
  side.database_file_state = sample->database_file_state;
  side.wal_file_bytes = sample->wal_file_bytes;
  side.wal_file_state = sample->wal_file_state;
  side.page_count = sample->page_count;
  side.page_count_state = sample->page_count_state;
  side.page_size = sample->page_size;
  side.page_size_state = sample->page_size_state;
  side.freelist_pages = sample->freelist_pages;
  side.freelist_pages_state = sample->freelist_pages_state;
  side.journal_mode = sample->journal_mode;
  side.journal_mode_state = sample->journal_mode_state;
  return side;
}

BackendResult<MaintenanceEvent> maintenance_event_from_result(const std::string& connection_id, bool mvcc,
                                                              bool multiprocess, const CheckpointResult& r) {
  const std::pair<uint64_t, const char*> times[] = {
      {r.started_at_ms, "started_at_ms"}, {r.completed_at_ms, "completed_at_ms"}, {r.elapsed_ms, "elapsed_ms"}};
  for (auto [v, field] : times)
    if (v > kHealthCountLimit) return std::unexpected(services::invalid_input(kTimestampRange, field));
  const std::pair<uint64_t, const char*> counts[] = {{r.busy, "busy"}, {r.log, "log"}, {r.checkpointed, "checkpointed"}};
  for (auto [v, field] : counts)
    if (v > kHealthCountLimit) return std::unexpected(services::invalid_input(kIntegerRange, field));
  auto before = maintenance_snapshot(r.snapshot_before);
  if (!before) return std::unexpected(std::move(before).error());
  auto after = maintenance_snapshot(r.snapshot_after);
  if (!after) return std::unexpected(std::move(after).error());
  MaintenanceEvent e;
  e.connection_id = connection_id;
  e.requested_mode = r.requested_mode;
  e.active_journal_mode = r.active_journal_mode;
  e.mvcc_enabled = mvcc;
  e.multiprocess_wal_enabled = multiprocess;
  e.started_at_ms = static_cast<int64_t>(r.started_at_ms);
  e.completed_at_ms = static_cast<int64_t>(r.completed_at_ms);
  e.elapsed_ms = static_cast<int64_t>(r.elapsed_ms);
  e.outcome = r.outcome == CheckpointOutcome::PartialBusy ? MaintenanceOutcome::PartialBusy : MaintenanceOutcome::Completed;
  e.busy = static_cast<int64_t>(r.busy);
  e.log_frames = static_cast<int64_t>(r.log);
  e.checkpointed_frames = static_cast<int64_t>(r.checkpointed);
  e.before = std::move(*before);
  e.after = std::move(*after);
  return e;
}

struct DatabaseHealthService::SessionHealth {
  std::counting_semaphore<1> permit{1};
  std::mutex mutex;
  std::optional<DatabaseHealthSnapshot> last;
  uint64_t collections = 0;  // snapshots collected so far; a waiting request reuses only a later one
  std::optional<uint64_t> last_sample_monotonic_ms;
  std::optional<CheckpointConfirmation> confirmation;
  std::shared_ptr<JobControl> job;
};

struct DatabaseHealthService::State {
  HealthStoreConnector app_db;
  sessions::DatabaseSessionManager manager;
  HealthServiceOptions options;
  std::shared_ptr<LatencyPipeline> latency;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SessionHealth>> sessions;
};

namespace {
// Holds a taken permit until the end of its scope.
struct PermitGuard {
  std::counting_semaphore<1>* permit;
  ~PermitGuard() {
    if (permit) permit->release();
  }
  void release() {
    if (permit) permit->release();
    permit = nullptr;
  }
};
}  // namespace

DatabaseHealthService::DatabaseHealthService(HealthStoreConnector app_db, sessions::DatabaseSessionManager manager,
                                             HealthServiceOptions options)
    : state_(std::make_shared<State>()) {
  state_->app_db = std::move(app_db);
  state_->manager = std::move(manager);
  state_->options = std::move(options);
  state_->latency = std::make_shared<LatencyPipeline>(state_->app_db, state_->options.clock, state_->options.latency);
  if (state_->options.start_latency_worker) state_->latency->start_lazily();
}

std::shared_ptr<LatencyPipeline> DatabaseHealthService::latency_observer() const { return state_->latency; }
const sessions::DatabaseSessionManager& DatabaseHealthService::manager() const { return state_->manager; }
const HealthClock& DatabaseHealthService::clock() const { return *state_->options.clock; }

std::shared_ptr<DatabaseHealthService::SessionHealth> DatabaseHealthService::session_health(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->sessions.begin(); it != state_->sessions.end();)
    it = it->first != id && !state_->manager.get_session(it->first) ? state_->sessions.erase(it) : std::next(it);
  auto& slot = state_->sessions[id];
  if (!slot) slot = std::make_shared<SessionHealth>();
  return slot;
}

std::optional<HealthStore> DatabaseHealthService::open_store() const {
  auto conn = state_->app_db();
  if (!conn) return std::nullopt;
  return HealthStore(std::move(*conn));
}

template <class F>
BackendResult<void> DatabaseHealthService::write_with_retry(F write) const {
  auto store = open_store();
  if (!store)
    return std::unexpected(BackendError(persistence::PersistenceError::database("app.db could not be opened")));
  auto r = with_busy_retry([&] { return block_on(write(*store)); });
  if (!r) return std::unexpected(BackendError(r.error().persistence()));
  return {};
}

BackendResult<sessions::DatabaseSession> DatabaseHealthService::require_session(const std::string& id) const {
  if (sessions::trim_unicode(id).empty())
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  auto session = state_->manager.get_session(id);
  if (!session) return std::unexpected(services::not_found("database session", id));
  return std::move(*session);
}

BackendResult<void> DatabaseHealthService::persist_snapshot(const std::string& connection_id,
                                                            const DatabaseHealthSnapshot& s) const {
  auto sample = sample_from_snapshot(connection_id, s);
  if (!sample) return std::unexpected(std::move(sample).error());
  return write_with_retry([&](const HealthStore& store) { return store.upsert_sample(*sample); });
}

BackendResult<DatabaseHealthSnapshot> DatabaseHealthService::get_snapshot(const std::string& session_id) const {
  auto session = require_session(session_id);
  if (!session) return std::unexpected(std::move(session).error());
  auto h = session_health(session_id);
  uint64_t noted = 0;
  {
    std::lock_guard lock(h->mutex);
    noted = h->collections;
  }
  if (!h->permit.try_acquire_for(std::chrono::milliseconds(state_->options.permit_wait_ms))) {
    // Another job holds the permit: the last snapshot, older than this request, stands in.
    std::lock_guard lock(h->mutex);
    if (h->last) return *h->last;
    return std::unexpected(job_active());
  }
  PermitGuard permit{&h->permit};
  {
    std::lock_guard lock(h->mutex);
    if (h->last && h->collections > noted) return *h->last;
  }
  auto snapshot = block_on(session->adapter->health_snapshot(session_id));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  {
    std::lock_guard lock(h->mutex);
    h->last = *snapshot;
    ++h->collections;
  }
  permit.release();
  (void)persist_snapshot(session->connection.id, *snapshot);
  return std::move(*snapshot);
}

BackendResult<std::optional<DatabaseHealthSnapshot>> DatabaseHealthService::record_sample(const std::string& session_id) const {
  auto session = require_session(session_id);
  if (!session) return std::unexpected(std::move(session).error());
  auto h = session_health(session_id);
  const auto& clock = *state_->options.clock;
  {
    std::lock_guard lock(h->mutex);
    if (h->last_sample_monotonic_ms && clock.monotonic_ms() - *h->last_sample_monotonic_ms < state_->options.sample_interval_ms)
      return std::optional<DatabaseHealthSnapshot>();
  }
  if (!h->permit.try_acquire()) return std::optional<DatabaseHealthSnapshot>();
  PermitGuard permit{&h->permit};
  auto snapshot = block_on(session->adapter->health_snapshot(session_id));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  {
    std::lock_guard lock(h->mutex);
    h->last = *snapshot;
    ++h->collections;
    h->last_sample_monotonic_ms = clock.monotonic_ms();
  }
  permit.release();
  (void)persist_snapshot(session->connection.id, *snapshot);
  return std::optional<DatabaseHealthSnapshot>(std::move(*snapshot));
}

BackendResult<DatabaseIntegrityResult> DatabaseHealthService::run_integrity_check(const IntegrityCheckRequest& request) const {
  auto session = require_session(request.session_id);
  if (!session) return std::unexpected(std::move(session).error());
  auto h = session_health(request.session_id);
  if (!h->permit.try_acquire()) return std::unexpected(job_active());
  PermitGuard permit{&h->permit};
  auto job = std::make_shared<JobControl>();
  {
    std::lock_guard lock(h->mutex);
    h->job = job;
  }
  // The watchdog stops the check at its deadline or when its session closes.
  const auto& clock = *state_->options.clock;
  const uint64_t deadline = clock.monotonic_ms() + state_->options.integrity_deadline_ms;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&, manager = state_->manager, id = request.session_id] {
    std::unique_lock lock(m);
    while (!done) {
      cv.wait_for(lock, std::chrono::milliseconds(20));
      if (clock.monotonic_ms() >= deadline) job->stop(JobStopReason::DeadlineExceeded);
      if (!manager.get_session(id)) job->stop(JobStopReason::SessionClosed);
    }
  });
  auto result = block_on(session->adapter->run_integrity_check(request.check_kind, job));
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  {
    std::lock_guard lock(h->mutex);
    h->job.reset();
  }
  permit.release();
  if (!result) return std::unexpected(std::move(result).error());

  const DatabaseIntegrityResult& r = *result;
  bool stored = r.started_at_ms <= kHealthCountLimit && r.completed_at_ms <= kHealthCountLimit &&
                r.elapsed_ms <= kHealthCountLimit;
  if (stored) {
    IntegrityEvent e;
    e.connection_id = session->connection.id;
    e.check_kind = r.check_kind;
    e.outcome = r.status == IntegrityCheckStatus::Passed          ? IntegrityCheckOutcome::Passed
                : r.status == IntegrityCheckStatus::ProblemsFound ? IntegrityCheckOutcome::ProblemsFound
                                                                  : IntegrityCheckOutcome::Failed;
    e.started_at_ms = static_cast<int64_t>(r.started_at_ms);
    e.completed_at_ms = static_cast<int64_t>(r.completed_at_ms);
    e.elapsed_ms = static_cast<int64_t>(r.elapsed_ms);
    e.problem_count = r.status == IntegrityCheckStatus::ProblemsFound ? static_cast<int64_t>(r.messages.size()) : 0;
    e.truncated = r.truncated;
    if (r.error_code) e.error_code = allowlisted_health_error_code(*r.error_code);
    stored = write_with_retry([&](const HealthStore& store) { return store.insert_integrity_event(e); }).has_value();
  }
  if (!stored) result->history_warning_code = "history-persist-failed";
  return result;
}

bool DatabaseHealthService::health_job_running(const std::string& session_id) const {
  auto h = session_health(session_id);
  std::lock_guard lock(h->mutex);
  return h->job != nullptr;
}

BackendResult<bool> DatabaseHealthService::cancel_health_job(const std::string& session_id) const {
  auto session = require_session(session_id);
  if (!session) return std::unexpected(std::move(session).error());
  auto h = session_health(session_id);
  std::lock_guard lock(h->mutex);
  if (!h->job) return false;
  h->job->stop(JobStopReason::Cancelled);
  return true;
}

BackendResult<CheckpointPreflight> DatabaseHealthService::checkpoint_preflight(const std::string& session_id) const {
  auto session = state_->manager.session_for_request(session_id);
  if (!session) return std::unexpected(std::move(session).error());
  auto preflight = block_on(session->adapter->checkpoint_preflight(session_id));
  if (!preflight) return std::unexpected(std::move(preflight).error());
  auto h = session_health(session_id);
  std::lock_guard lock(h->mutex);
  if (preflight->confirmation_required) {
    const auto& clock = *state_->options.clock;
    std::string token = vantu::uuid_v4_text();
    h->confirmation = CheckpointConfirmation{token, clock.monotonic_ms() + kConfirmationMs};
    preflight->confirmation_token = std::move(token);
    preflight->expires_at_ms = clock.wall_ms() + kConfirmationMs;
  } else {
    h->confirmation.reset();
  }
  return preflight;
}

BackendResult<CheckpointResult> DatabaseHealthService::run_checkpoint(const CheckpointRequest& request) const {
  auto session = require_session(request.session_id);
  if (!session) return std::unexpected(std::move(session).error());
  const auto& clock = *state_->options.clock;
  const uint64_t started = std::min(clock.wall_ms(), kHealthCountLimit);
  const std::string& connection_id = session->connection.id;
  const bool mvcc = session->connection.mvcc_enabled, multiprocess = session->connection.multiprocess_wal_enabled;
  auto h = session_health(request.session_id);

  // The run under the permit; `reached_engine` tells whether a failure is worth recording.
  bool reached_engine = false;
  auto attempt = [&]() -> BackendResult<CheckpointResult> {
    if (!h->permit.try_acquire()) return std::unexpected(job_active());
    PermitGuard permit{&h->permit};
    reached_engine = true;
    auto preflight = block_on(session->adapter->checkpoint_preflight(request.session_id));
    if (!preflight) return std::unexpected(std::move(preflight).error());
    {
      std::lock_guard lock(h->mutex);
      if (preflight->confirmation_required) {
        if (auto refused = consume_confirmation(h->confirmation, request.confirmation_token, clock.monotonic_ms())) {
          reached_engine = false;
          return std::unexpected(std::move(*refused));
        }
      }
      h->confirmation.reset();
    }
    return block_on(session->adapter->run_checkpoint(request.session_id, preflight->requested_mode));
  };
  auto result = attempt();
  if (!result) {
    if (reached_engine) {
      MaintenanceEvent e;
      e.connection_id = connection_id;
      e.requested_mode = mvcc ? CheckpointMode::Truncate : CheckpointMode::Passive;
      e.active_journal_mode = "unavailable";
      e.mvcc_enabled = mvcc;
      e.multiprocess_wal_enabled = multiprocess;
      const uint64_t completed = std::max(std::min(clock.wall_ms(), kHealthCountLimit), started);
      e.started_at_ms = static_cast<int64_t>(started);
      e.completed_at_ms = static_cast<int64_t>(completed);
      e.elapsed_ms = static_cast<int64_t>(completed - started);
      e.outcome = MaintenanceOutcome::Failed;
      e.error_code = std::string(result.error().code());
      (void)write_with_retry([&](const HealthStore& store) { return store.insert_maintenance_event(e); });
    }
    return std::unexpected(std::move(result).error());
  }
  bool recorded = false;
  if (auto e = maintenance_event_from_result(connection_id, mvcc, multiprocess, *result))
    recorded = write_with_retry([&](const HealthStore& store) { return store.insert_maintenance_event(*e); }).has_value();
  const bool sampled = persist_snapshot(connection_id, result->snapshot_after).has_value();
  if (!recorded || !sampled) result->history_warning_code = "history-persist-failed";
  return result;
}

BackendResult<DatabaseHealthHistoryDto> DatabaseHealthService::get_history(const DatabaseHealthHistoryRequest& request) const {
  auto session = require_session(request.session_id);
  if (!session) return std::unexpected(std::move(session).error());
  DatabaseHealthHistoryDto out;
  out.range = request.range;
  out.range_ended_at_ms = static_cast<int64_t>(std::min(state_->options.clock->wall_ms(), kHealthCountLimit));
  out.range_started_at_ms = std::max<int64_t>(out.range_ended_at_ms - range_length_ms(request.range), 0);
  auto store = open_store();
  if (!store) return std::unexpected(BackendError(persistence::PersistenceError::database("app.db could not be opened")));
  const std::string& id = session->connection.id;
  auto fail = [](const StoreError& e) { return std::unexpected(BackendError(e.persistence())); };
  auto samples = block_on(store->list_samples(id, out.range_started_at_ms, out.range_ended_at_ms));
  if (!samples) return fail(samples.error());
  auto buckets = block_on(store->list_latency_buckets(id, out.range_started_at_ms, out.range_ended_at_ms));
  if (!buckets) return fail(buckets.error());
  auto integrity = block_on(store->list_integrity_events(id, out.range_started_at_ms, out.range_ended_at_ms));
  if (!integrity) return fail(integrity.error());
  auto maintenance = block_on(store->list_maintenance_events(id, out.range_started_at_ms, out.range_ended_at_ms));
  if (!maintenance) return fail(maintenance.error());
  fill_history(out, std::move(*samples), std::move(*buckets), std::move(*integrity), std::move(*maintenance));
  if (state_->latency->state() == LatencyRecorderState::Reconnecting) out.latency_recording = "reconnecting";
  return out;
}

}  // namespace veldorn::health
