// DatabaseHealthService: the back end's one health service. It checks session ids for the health
// commands, keeps each session's health job permit, last snapshot, checkpoint confirmation and
// running job, takes snapshots and samples, runs integrity checks and checkpoints, records them in
// app.db with bounded retries, reads the history, and owns the latency pipeline.
//
// Invariants:
//   1. One health job per session at a time (a permit of one): a refresh waits for it at most
//      permit_wait_ms and then answers the last snapshot (older than the request, so shown as stale);
//      the minute sample skips when it is taken; checks and checkpoints refuse with
//      "health-job-active". No job holds the permit without bound: an integrity check is interrupted
//      at its deadline, on cancel and when its session closes.
//   2. Runs refused before they reach the engine (a job already active, a missing or stale
//      confirmation token, an unknown session) are answered but never recorded.
//   3. Durations, token expiry and snapshot freshness use the monotonic clock.
//   4. History rows are written after the permit is released; a failed write never fails a result
//      that was obtained (it carries "history-persist-failed").
// A cheap handle: copies share the state. Safe from any thread; calls block their thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/health/clock.hpp"
#include "app/health/history.hpp"
#include "app/health/latency.hpp"
#include "app/health/wire.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::health {

using services::BackendError;
template <class T>
using BackendResult = std::expected<T, BackendError>;

struct HealthServiceOptions {
  std::shared_ptr<HealthClock> clock = system_health_clock();
  uint64_t permit_wait_ms = 1500;
  uint64_t integrity_deadline_ms = 600000;
  uint64_t sample_interval_ms = 60000;
  // Starts the latency worker with the first observation (false: tests drive its steps).
  bool start_latency_worker = true;
  LatencyWorkerOptions latency;
};

// The allow-listed error codes that may be stored or exported; nothing for any other text.
std::optional<std::string> allowlisted_health_error_code(std::string_view code);

// The minute sample of a snapshot for `connection_id`; invalid-input when a time or count is beyond 2^53 - 1.
BackendResult<HealthSample> sample_from_snapshot(const std::string& connection_id, const DatabaseHealthSnapshot& s);
BackendResult<MaintenanceSide> maintenance_snapshot(const DatabaseHealthSnapshot& s);
BackendResult<MaintenanceEvent> maintenance_event_from_result(const std::string& connection_id, bool mvcc,
                                                              bool multiprocess, const CheckpointResult& r);

// The pending confirmation of a session's truncating checkpoint: one token, valid until a monotonic time.
struct CheckpointConfirmation {
  std::string token;
  uint64_t expires_monotonic_ms = 0;
};
inline constexpr uint64_t kConfirmationMs = 60000;
// Presents the request's token to the slot: none when the run may go on (the slot is then empty),
// else the refusal; an expired confirmation is dropped, a wrong token leaves it in place.
std::optional<BackendError> consume_confirmation(std::optional<CheckpointConfirmation>& slot,
                                                 const std::optional<std::string>& token, uint64_t now_monotonic_ms);

// Text equality whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

class DatabaseHealthService {
 public:
  DatabaseHealthService(HealthStoreConnector app_db, sessions::DatabaseSessionManager manager,
                        HealthServiceOptions options = {});

  std::shared_ptr<LatencyPipeline> latency_observer() const;
  const sessions::DatabaseSessionManager& manager() const;

  BackendResult<sessions::DatabaseSession> require_session(const std::string& session_id) const;

  BackendResult<DatabaseHealthSnapshot> get_snapshot(const std::string& session_id) const;
  BackendResult<std::optional<DatabaseHealthSnapshot>> record_sample(const std::string& session_id) const;
  // Writes the minute sample; no pruning (the latency worker prunes on its own timer).
  BackendResult<void> persist_snapshot(const std::string& connection_id, const DatabaseHealthSnapshot& s) const;

  BackendResult<DatabaseIntegrityResult> run_integrity_check(const IntegrityCheckRequest& request) const;
  // Whether an integrity check of the session is running.
  bool health_job_running(const std::string& session_id) const;
  // Stops the session's running job; true when there was one.
  BackendResult<bool> cancel_health_job(const std::string& session_id) const;

  BackendResult<CheckpointPreflight> checkpoint_preflight(const std::string& session_id) const;
  BackendResult<CheckpointResult> run_checkpoint(const CheckpointRequest& request) const;

  // The whole history of the range; the panel's command reduces it (reduce_for_panel).
  BackendResult<DatabaseHealthHistoryDto> get_history(const DatabaseHealthHistoryRequest& request) const;

  // The current snapshot for the diagnostics report: waits briefly for the permit like a refresh.
  BackendResult<DatabaseHealthSnapshot> current_snapshot(const std::string& session_id) const { return get_snapshot(session_id); }
  const HealthClock& clock() const;

 private:
  struct State;
  struct SessionHealth;
  std::shared_ptr<SessionHealth> session_health(const std::string& session_id) const;
  std::optional<HealthStore> open_store() const;
  template <class F>
  BackendResult<void> write_with_retry(F write) const;
  std::shared_ptr<State> state_;
};

}  // namespace veldorn::health
