// The latency pipeline (see latency.hpp).
#include "app/health/latency.hpp"

#include <algorithm>
#include <limits>

#include "app/sessions/block_on.hpp"

namespace veldorn::health {

namespace {
constexpr uint64_t kTimeLimit = 9007199254740992ull;  // 2^53
constexpr uint64_t kMaxBackoffMs = 60000;
}  // namespace

LatencyOperationFamily family_from_text(std::string_view text) {
  if (text == "table-read") return LatencyOperationFamily::TableRead;
  if (text == "sql-statement") return LatencyOperationFamily::SqlStatement;
  if (text == "schema") return LatencyOperationFamily::Schema;
  if (text == "mutation") return LatencyOperationFamily::Mutation;
  return LatencyOperationFamily::Other;
}

std::string_view to_text(LatencyRecorderState s) {
  switch (s) {
    case LatencyRecorderState::Connecting: return "connecting";
    case LatencyRecorderState::Recording: return "recording";
    case LatencyRecorderState::Reconnecting: break;
  }
  return "reconnecting";
}

LatencyPipeline::LatencyPipeline(HealthStoreConnector connector, std::shared_ptr<HealthClock> clock,
                                 LatencyWorkerOptions options)
    : connector_(std::move(connector)), clock_(std::move(clock)), options_(options),
      wall_at_start_(clock_->wall_ms()), monotonic_at_start_(clock_->monotonic_ms()) {}

LatencyPipeline::~LatencyPipeline() { stop(); }

void LatencyPipeline::record_latency(sessions::DatabaseLatencyObservation o) {
  enqueue(std::move(o.saved_connection_id), family_from_text(o.family),
          o.outcome == "success" ? LatencyOperationOutcome::Success : LatencyOperationOutcome::Failure, o.elapsed_ms,
          o.observed_at_ms);
}

void LatencyPipeline::enqueue(std::string connection_id, LatencyOperationFamily family, LatencyOperationOutcome outcome,
                              uint64_t elapsed_ms, uint64_t observed_at_ms) {
  if (lazy_start_) start();
  if (elapsed_ms >= kTimeLimit || observed_at_ms >= kTimeLimit) return;
  LatencyObservation o{{std::move(connection_id), static_cast<int64_t>(observed_at_ms / 60000 * 60000), family, outcome},
                       static_cast<int64_t>(elapsed_ms)};
  {
    std::lock_guard lock(channel_mutex_);
    if (channel_.size() < kLatencyChannelCapacity && !closing_) {
      channel_.push_back(std::move(o));
      channel_cv_.notify_one();
      return;
    }
  }
  remember_pending_drop(o.key, 1);
}

void LatencyPipeline::remember_pending_drop(const LatencyKey& key, int64_t count) {
  if (count < 1) return;
  std::lock_guard lock(drops_mutex_);
  auto it = pending_drops_.find(key);
  if (it != pending_drops_.end()) {
    if (__builtin_add_overflow(it->second, count, &it->second)) it->second = std::numeric_limits<int64_t>::max();
  } else if (pending_drops_.size() < kLatencyKeyLimit) {
    pending_drops_.emplace(key, count);
  }
}

void LatencyPipeline::aggregate(const LatencyObservation& o) {
  const int64_t e = std::clamp<int64_t>(o.elapsed_ms, 0, kCountCeiling);
  auto it = aggregates_.find(o.key);
  if (it != aggregates_.end()) {
    LatencyBucket& b = it->second;
    if (b.sample_count >= kCountCeiling) {
      b.dropped_count = clamp_add(b.dropped_count, 1);
      return;
    }
    b.sample_count += 1;
    b.elapsed_sum_ms = clamp_add(b.elapsed_sum_ms, e);
    b.elapsed_max_ms = std::max(b.elapsed_max_ms, e);
    b.histogram[histogram_column(e)] += 1;
    return;
  }
  if (aggregates_.size() >= kLatencyKeyLimit) {
    remember_pending_drop(o.key, 1);
    return;
  }
  LatencyBucket b;
  b.connection_id = o.key.connection_id;
  b.minute_started_at_ms = o.key.minute_started_at_ms;
  b.operation_family = o.key.family;
  b.outcome = o.key.outcome;
  b.sample_count = 1;
  b.elapsed_sum_ms = b.elapsed_max_ms = e;
  b.histogram[histogram_column(e)] = 1;
  aggregates_.emplace(o.key, std::move(b));
}

void LatencyPipeline::drain() {
  std::deque<LatencyObservation> items;
  {
    std::lock_guard lock(channel_mutex_);
    items.swap(channel_);
  }
  for (const auto& o : items) aggregate(o);
}

bool LatencyPipeline::ensure_store() {
  if (store_) return true;
  const uint64_t now = clock_->monotonic_ms();
  if (now < next_connect_ms_) return false;
  if (auto conn = connector_()) {
    store_.emplace(std::move(*conn));
    backoff_ms_ = 1000;
    state_ = LatencyRecorderState::Recording;
    return true;
  }
  next_connect_ms_ = now + backoff_ms_;
  backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
  state_ = LatencyRecorderState::Reconnecting;
  return false;
}

void LatencyPipeline::flush() {
  std::map<LatencyKey, int64_t> drops;
  {
    std::lock_guard lock(drops_mutex_);
    drops.swap(pending_drops_);
  }
  for (const auto& [key, count] : drops) {
    auto [it, inserted] = aggregates_.try_emplace(key);
    if (inserted) {
      it->second.connection_id = key.connection_id;
      it->second.minute_started_at_ms = key.minute_started_at_ms;
      it->second.operation_family = key.family;
      it->second.outcome = key.outcome;
    }
    it->second.dropped_count = clamp_add(it->second.dropped_count, count);
  }
  std::map<LatencyKey, LatencyBucket> buckets;
  buckets.swap(aggregates_);
  if (buckets.empty()) return;
  const bool connected = ensure_store();
  for (const auto& [key, bucket] : buckets) {
    StoreResult<void> r = std::unexpected(StoreError{vantu::Error(vantu::Error::Kind::Error, "no app.db connection")});
    if (connected && store_)
      r = with_busy_retry([&] { return sessions::block_on(store_->upsert_latency_bucket_delta(bucket)); });
    if (r) continue;
    // A lost write comes back as drops of its key, so the counts never claim to be complete.
    remember_pending_drop(key, clamp_add(bucket.sample_count, bucket.dropped_count));
    if (store_ && !r.error().busy()) {
      store_.reset();
      state_ = LatencyRecorderState::Reconnecting;
      next_connect_ms_ = clock_->monotonic_ms() + backoff_ms_;
    }
  }
}

int64_t LatencyPipeline::anchored_now() const {
  const uint64_t mono = clock_->monotonic_ms();
  const uint64_t elapsed = mono > monotonic_at_start_ ? mono - monotonic_at_start_ : 0;
  return static_cast<int64_t>(std::min<uint64_t>(wall_at_start_ + elapsed, kHealthCountLimit));
}

void LatencyPipeline::prune() {
  if (!ensure_store()) return;
  int64_t reference = anchored_now();
  auto newest = sessions::block_on(store_->newest_sample_time());
  if (!newest) return;
  if (*newest && **newest < reference) reference = **newest;
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(reference, kHealthRetention, &cutoff)) cutoff = std::numeric_limits<int64_t>::min();
  (void)with_busy_retry([&] { return sessions::block_on(store_->cleanup_before(cutoff, 1000)); });
  (void)with_busy_retry([&] { return sessions::block_on(store_->cap_rows(options_.rows_per_table)); });
}

size_t LatencyPipeline::queued() const {
  std::lock_guard lock(channel_mutex_);
  return channel_.size();
}

std::map<LatencyKey, int64_t> LatencyPipeline::pending_drops() const {
  std::lock_guard lock(drops_mutex_);
  return pending_drops_;
}

void LatencyPipeline::start() {
  std::call_once(started_, [this] {
    std::lock_guard lock(channel_mutex_);
    if (!closing_) thread_ = std::thread([this] { run(); });
  });
}

void LatencyPipeline::stop() {
  {
    std::lock_guard lock(channel_mutex_);
    if (closing_) return;
    closing_ = true;
    channel_cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void LatencyPipeline::run() {
  using Clock = std::chrono::steady_clock;
  auto next_flush = Clock::now() + std::chrono::milliseconds(options_.flush_interval_ms);
  auto next_prune = Clock::now() + std::chrono::milliseconds(options_.prune_interval_ms);
  (void)ensure_store();
  for (;;) {
    bool closing = false;
    {
      std::unique_lock lock(channel_mutex_);
      channel_cv_.wait_until(lock, std::min(next_flush, next_prune), [&] { return closing_ || !channel_.empty(); });
      closing = closing_;
    }
    drain();
    const auto now = Clock::now();
    if (closing || now >= next_flush) {
      flush();
      // Missed ticks are skipped; the next stays on the grid.
      while (next_flush <= now) next_flush += std::chrono::milliseconds(options_.flush_interval_ms);
    }
    if (closing) return;
    if (now >= next_prune) {
      prune();
      while (next_prune <= now) next_prune += std::chrono::milliseconds(options_.prune_interval_ms);
    }
  }
}

}  // namespace veldorn::health
