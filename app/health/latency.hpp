// The latency pipeline: the observer the session manager calls after every timed adapter operation
// (never waiting), a bounded channel of 256 observations, and the worker that folds them into
// per-minute histograms and adds those into database_latency_buckets every flush interval, then
// prunes old health rows on its own timer.
//
//   producer (any thread) --try_send--> channel (256) --> worker: aggregates (<= 512 keys)
//        \-- refused: pending drops (<= 512 keys) --------------/      |  every flush interval
//                                                                     v
//                                  HealthStore::upsert_latency_bucket_delta, 4 attempts on busy
//
// Worker states: connecting --ok--> recording --write failed, not busy--> reconnecting --ok--> recording.
// While it has no app.db connection the worker retries with a doubling backoff (1 s up to 60 s); what it
// cannot write is counted as dropped in the rows of its keys once it writes again.
//
// Invariants:
//   1. record_latency never blocks on app.db or on the worker: a non-blocking send; the pending-drops
//      mutex is taken only when the send is refused.
//   2. Every observation that is not written is counted in dropped_count of its key as far as the
//      bounded maps allow; only an observation whose times are 2^53 ms or more leaves no trace.
//   3. Histogram columns are chosen by whole milliseconds rounded up.
//   4. Pruning uses the worker's clock, anchored at its start and advanced by the monotonic clock, and
//      never a cut-off later than seven days before the newest stored sample: a wall clock that
//      jumps (or reads 2099) does not delete the history.
// Thread-safety: record_latency from any thread; the worker's steps run on its own thread (tests may
// drive them directly when the thread is not started).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "app/health/clock.hpp"
#include "app/health/store.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::health {

inline constexpr size_t kLatencyChannelCapacity = 256;
inline constexpr size_t kLatencyKeyLimit = 512;
inline constexpr int64_t kHealthRetention = 604800000;  // seven days in ms
inline constexpr int64_t kHealthRowsPerTable = 200000;

struct LatencyKey {
  std::string connection_id;
  int64_t minute_started_at_ms = 0;
  LatencyOperationFamily family = LatencyOperationFamily::Other;
  LatencyOperationOutcome outcome = LatencyOperationOutcome::Failure;
  auto tie() const { return std::tie(connection_id, minute_started_at_ms, family, outcome); }
  bool operator<(const LatencyKey& o) const { return tie() < o.tie(); }
  bool operator==(const LatencyKey& o) const { return tie() == o.tie(); }
};

struct LatencyObservation {
  LatencyKey key;
  int64_t elapsed_ms = 0;
};

LatencyOperationFamily family_from_text(std::string_view text);

enum class LatencyRecorderState { Connecting, Recording, Reconnecting };
std::string_view to_text(LatencyRecorderState s);

// Opens the worker's app.db connection; none when it cannot.
using HealthStoreConnector = std::function<std::optional<vantu::Connection>()>;

struct LatencyWorkerOptions {
  uint64_t flush_interval_ms = 5000;
  uint64_t prune_interval_ms = 60000;
  int64_t rows_per_table = kHealthRowsPerTable;
};

class LatencyPipeline : public sessions::DatabaseLatencyObserver {
 public:
  LatencyPipeline(HealthStoreConnector connector, std::shared_ptr<HealthClock> clock, LatencyWorkerOptions options = {});
  ~LatencyPipeline() override;

  // The producer side.
  void record_latency(sessions::DatabaseLatencyObservation observation) override;
  // The observation as the sink enqueues it (elapsed already whole milliseconds, rounded up).
  void enqueue(std::string connection_id, LatencyOperationFamily family, LatencyOperationOutcome outcome,
               uint64_t elapsed_ms, uint64_t observed_at_ms);

  // Starts the worker thread (at the latest with the first observation when start_lazily was asked);
  // stop() flushes once more and joins it.
  void start();
  void start_lazily() { lazy_start_ = true; }
  void stop();

  // The worker's steps.
  void drain();  // every queued observation into the aggregates
  void flush();  // pending drops and aggregates into app.db
  void prune();  // old rows and rows beyond the per-table cap
  LatencyRecorderState state() const { return state_.load(); }

  // Test hooks: what the worker holds now.
  size_t queued() const;
  size_t aggregate_keys() const { return aggregates_.size(); }
  const std::map<LatencyKey, LatencyBucket>& aggregates() const { return aggregates_; }
  std::map<LatencyKey, int64_t> pending_drops() const;

 private:
  void remember_pending_drop(const LatencyKey& key, int64_t count);
  void aggregate(const LatencyObservation& o);
  bool ensure_store();
  int64_t anchored_now() const;
  void run();

  HealthStoreConnector connector_;
  std::shared_ptr<HealthClock> clock_;
  LatencyWorkerOptions options_;
  const uint64_t wall_at_start_;
  const uint64_t monotonic_at_start_;

  mutable std::mutex channel_mutex_;
  std::condition_variable channel_cv_;
  std::deque<LatencyObservation> channel_;
  bool closing_ = false;

  mutable std::mutex drops_mutex_;
  std::map<LatencyKey, int64_t> pending_drops_;

  // Worker-owned.
  std::map<LatencyKey, LatencyBucket> aggregates_;
  std::optional<HealthStore> store_;
  uint64_t backoff_ms_ = 1000;
  uint64_t next_connect_ms_ = 0;
  std::atomic<LatencyRecorderState> state_{LatencyRecorderState::Connecting};
  std::atomic<bool> lazy_start_{false};
  std::once_flag started_;
  std::thread thread_;
};

// Runs a store write with up to 4 attempts, waiting 20, 50 and 100 ms after busy answers only.
template <class F>
auto with_busy_retry(F attempt) -> decltype(attempt()) {
  static constexpr int kWaitsMs[3] = {20, 50, 100};
  for (int i = 0;; ++i) {
    auto r = attempt();
    if (r || i == 3 || !r.error().busy()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[i]));
  }
}

}  // namespace veldorn::health
