// The local-file adapter's health operations: the snapshot, the integrity check, and the checkpoint
// preflight and run, each on a connection of its own.
//
// Invariants:
//   1. Snapshot, check and preflight connections are query-only and run no journal-mode change, so
//      health work never alters the user's database; only the checkpoint run writes.
//   2. The integrity check never answers an error: every failure is a result with status failed; a
//      stopped check (cancel, deadline, session closed) is interrupted at its next engine step.
//   3. A checkpoint waits for locks at most kCheckpointBusyTimeoutMs; a checkpoint that could not
//      finish reports partial-busy instead of blocking.
#include <chrono>

#include "app/health/job_control.hpp"
#include "app/health/snapshot.hpp"
#include "app/sessions/local_file.hpp"
#include "app/sessions/session_manager.hpp"
#include "sdk/maintenance.hpp"
#include "sdk/text.hpp"

namespace veldorn::sessions {

using health::CheckpointMode;
using health::DatabaseIntegrityResult;
using health::IntegrityCheckStatus;
using services::BackendError;

namespace {

constexpr size_t kKeptProblems = 100;
constexpr int kCheckpointBusyTimeoutMs = 2000;
constexpr const char* kMalformed = "database disk image is malformed";

uint64_t monotonic_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string trim_lower(std::string_view text) {
  size_t b = 0, e = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  std::string out(text.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(vantu::fold_ascii(c));
  return out;
}

const char* stop_code(health::JobStopReason r) {
  return r == health::JobStopReason::DeadlineExceeded ? "timed-out" : "cancelled";
}
const char* stop_message(health::JobStopReason r) {
  switch (r) {
    case health::JobStopReason::Cancelled: return "The integrity check was cancelled.";
    case health::JobStopReason::DeadlineExceeded: return "The integrity check was stopped at its time limit.";
    case health::JobStopReason::SessionClosed: break;
  }
  return "The integrity check was stopped because the database session closed.";
}

struct CheckRun {
  health::IntegrityCheckKind kind;
  uint64_t started_at_ms;
  uint64_t started_mono;
  std::vector<std::string> kept;
  uint64_t rows = 0;

  DatabaseIntegrityResult finish(IntegrityCheckStatus status) {
    DatabaseIntegrityResult r;
    r.check_kind = kind;
    r.started_at_ms = started_at_ms;
    r.completed_at_ms = wall_clock_ms();
    r.elapsed_ms = monotonic_ms() - started_mono;
    r.status = status;
    r.messages = std::move(kept);
    r.truncated = rows > kKeptProblems;
    return r;
  }
  DatabaseIntegrityResult failed(std::string code, const char* fallback = "The integrity check could not be completed.") {
    if (kept.empty()) kept.push_back(fallback);
    auto r = finish(IntegrityCheckStatus::Failed);
    r.error_code = std::move(code);
    return r;
  }
  // A failure of the engine while checking: a damaged file reads as SQLite words it.
  DatabaseIntegrityResult engine_failed(std::string code, const vantu::Error& e, const health::JobControl& control) {
    if (auto stop = control.stopped()) {
      // A check stopped before its end has no verdict: an "ok" row read so far is not kept.
      if (kept.size() == 1 && vantu::eq_ignore_ascii_case(kept[0], "ok")) kept.clear();
      kept.push_back(stop_message(*stop));
      return failed(stop_code(*stop));
    }
    if (e.kind() == vantu::Error::Kind::Corrupt) kept.push_back(kMalformed);
    return failed(std::move(code));
  }
};

}  // namespace

BackendTask<vantu::Connection> LocalFileAdapter::connect_for_health(bool read_only) const {
  auto conn = database_.connect();
  if (!conn) co_return std::unexpected(database_error(std::move(conn).error()));
  track(*conn);
  if (read_only) {
    if (auto r = co_await conn->execute("PRAGMA query_only = 1"); !r)
      co_return std::unexpected(database_error(std::move(r).error()));
  }
  co_return std::move(*conn);
}

namespace {

// The collection on a read-only connection of its own; always a snapshot. (Arguments of co_await
// expressions are named locals: g++ 12 may destroy a temporary there twice.)
asio::awaitable<health::DatabaseHealthSnapshot> partial_snapshot(const LocalFileAdapter& adapter,
                                                                 std::string session_id) {
  auto conn = co_await adapter.connect_for_health(true);
  std::optional<vantu::Connection> c;
  if (conn) c = std::move(*conn);
  health::SnapshotSource source{adapter.path(), adapter.mvcc_enabled(), adapter.multiprocess_wal_enabled()};
  std::shared_ptr<health::HealthClock> clock = health::system_health_clock();
  auto snapshot = co_await health::collect_health_snapshot(std::move(source), std::move(session_id), std::move(c),
                                                           std::move(clock));
  co_return snapshot;
}

}  // namespace

BackendTask<health::DatabaseHealthSnapshot> LocalFileAdapter::health_snapshot(std::string session_id) const {
  auto snapshot = co_await partial_snapshot(*this, std::move(session_id));
  if (snapshot.database_file_bytes.state == health::HealthValueState::Missing)
    co_return std::unexpected(
        BackendError::Health{"not-found", "The database source file is no longer available for this session."});
  co_return snapshot;
}

BackendTask<DatabaseIntegrityResult> LocalFileAdapter::run_integrity_check(
    health::IntegrityCheckKind kind, std::shared_ptr<health::JobControl> control) const {
  if (!control) control = std::make_shared<health::JobControl>();
  CheckRun run{kind, wall_clock_ms(), monotonic_ms(), {}, 0};
  const std::string sql = std::string(kind == health::IntegrityCheckKind::Quick ? "PRAGMA quick_check("
                                                                                : "PRAGMA integrity_check(") +
                          std::to_string(kKeptProblems + 1) + ")";
  auto conn = co_await connect_for_health(true);
  if (!conn) co_return run.failed("connection-error");
  control->attach(vantu::interrupt_handle(*conn));
  struct Detach {
    health::JobControl* c;
    ~Detach() { c->detach(); }
  } detach{control.get()};
  if (auto stop = control->stopped()) {
    run.kept.push_back(stop_message(*stop));
    co_return run.failed(stop_code(*stop));
  }
  auto rows = co_await conn->query(sql);
  if (!rows) co_return run.engine_failed("query-error", rows.error(), *control);
  if (rows->column_count() != 1) co_return run.failed("unexpected-result-shape");
  bool not_text = false;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return run.engine_failed("row-read-error", row.error(), *control);
    if (!*row) break;
    ++run.rows;
    auto value = (*row)->get_value(0);
    if (!value || value->text() == nullptr) {
      not_text = true;
      continue;
    }
    if (run.kept.size() < kKeptProblems) run.kept.push_back(*value->text());
  }
  if (auto stop = control->stopped(); stop && run.rows == 0) {
    run.kept.push_back(stop_message(*stop));
    co_return run.failed(stop_code(*stop));
  }
  if (run.rows == 0 || not_text) co_return run.failed("unexpected-result-type");
  if (run.rows == 1 && run.kept.size() == 1 && vantu::eq_ignore_ascii_case(run.kept[0], "ok")) {
    run.kept.clear();
    co_return run.finish(IntegrityCheckStatus::Passed);
  }
  co_return run.finish(IntegrityCheckStatus::ProblemsFound);
}

namespace {

BackendResult<CheckpointMode> checkpoint_mode_for_journal(const std::string& text, bool mvcc) {
  const std::string mode = trim_lower(text);
  if (mvcc) {
    if (mode == "mvcc") return CheckpointMode::Truncate;
    return std::unexpected(BackendError::Health{"mode-changed", "The active journal mode is " + text +
                                                                    "; this MVCC session requires mvcc before checkpoint maintenance."});
  }
  if (mode == "wal") return CheckpointMode::Passive;
  return std::unexpected(BackendError::Health{
      "mode-changed", "The active journal mode is " + text + "; Vel Dorn only checkpoints WAL or MVCC sessions."});
}

BackendTask<std::string> read_journal_mode(const vantu::Connection& conn) {
  auto mode = co_await health::query_single_text_pragma(conn, "PRAGMA journal_mode", "journal_mode");
  if (!mode)
    co_return std::unexpected(
        BackendError::Validation{"The database returned an invalid health PRAGMA result (" + mode.error() + ")."});
  co_return std::move(*mode);
}

BackendError invalid_checkpoint(const char* message) { return BackendError::Validation{message}; }

struct CheckpointCounts {
  uint64_t busy = 0, log = 0, checkpointed = 0;
};

// One checkpoint on the connection: the log's frame count and the frames now in the database.
asio::awaitable<vantu::Result<CheckpointCounts>> checkpoint_counts(const vantu::Connection& conn, vantu::CheckpointMode mode) {
  auto r = co_await vantu::checkpoint(conn, mode);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return CheckpointCounts{0, r->log_frames, r->checkpointed_frames};
}

// A checkpoint that could not start: busy, the log's frame count and the frames already in the file.
CheckpointCounts busy_counts(const vantu::Connection& conn) {
  const vantu::CheckpointResult wal = vantu::wal_counts(conn);
  return CheckpointCounts{1, wal.log_frames, wal.checkpointed_frames};
}

bool is_busy(const vantu::Error& e) {
  return e.kind() == vantu::Error::Kind::Busy || e.kind() == vantu::Error::Kind::BusySnapshot;
}

}  // namespace

BackendTask<health::CheckpointPreflight> LocalFileAdapter::checkpoint_preflight(std::string session_id) const {
  auto conn = co_await connect_for_health(true);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto journal = co_await read_journal_mode(*conn);
  if (!journal) co_return std::unexpected(std::move(journal).error());
  auto mode = checkpoint_mode_for_journal(*journal, mvcc_enabled_);
  if (!mode) co_return std::unexpected(std::move(mode).error());
  health::CheckpointPreflight p;
  p.session_id = std::move(session_id);
  p.active_journal_mode = std::move(*journal);
  p.requested_mode = *mode;
  p.confirmation_required = *mode == CheckpointMode::Truncate;
  if (p.confirmation_required)
    p.warning = "An MVCC TRUNCATE checkpoint can block database readers and writers until maintenance completes.";
  co_return p;
}

BackendTask<health::CheckpointResult> LocalFileAdapter::run_checkpoint(std::string session_id,
                                                                       CheckpointMode expected) const {
  health::CheckpointResult r;
  r.started_at_ms = wall_clock_ms();
  const uint64_t started = monotonic_ms();
  auto conn = co_await connect_for_health(false);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  const std::string busy_timeout = "PRAGMA busy_timeout = " + std::to_string(kCheckpointBusyTimeoutMs);
  if (auto t = co_await conn->execute(busy_timeout); !t)
    co_return std::unexpected(sql_error(std::move(t).error()));
  auto journal = co_await read_journal_mode(*conn);
  if (!journal) co_return std::unexpected(std::move(journal).error());
  auto mode = checkpoint_mode_for_journal(*journal, mvcc_enabled_);
  if (!mode) co_return std::unexpected(std::move(mode).error());
  if (*mode != expected)
    co_return std::unexpected(BackendError::Health{
        "mode-changed", "The database journal mode changed after checkpoint preflight. Run preflight again before retrying."});
  r.requested_mode = *mode;
  r.active_journal_mode = std::move(*journal);
  r.snapshot_before = co_await partial_snapshot(*this, session_id);
  {
    // The engine runs checkpoints through its connection (the statement form is not offered in WAL
    // mode); a truncating one that meets readers or writers reports busy with the passive counts.
    const vantu::CheckpointMode wanted =
        *mode == CheckpointMode::Truncate ? vantu::CheckpointMode::Truncate : vantu::CheckpointMode::Passive;
    auto done = co_await checkpoint_counts(*conn, wanted);
    if (!done && wanted == vantu::CheckpointMode::Truncate && is_busy(done.error())) {
      if (mvcc_enabled_) {
        // The store's checkpoint waited its busy timeout for open transactions and did not start:
        // busy, with the write-ahead log as it stands.
        done = busy_counts(*conn);
      } else {
        done = co_await checkpoint_counts(*conn, vantu::CheckpointMode::Passive);
        if (done) done->busy = 1;
      }
    }
    if (!done) co_return std::unexpected(sql_error(std::move(done).error()));
    if (done->log > health::kHealthCountLimit || done->checkpointed > health::kHealthCountLimit)
      co_return std::unexpected(
          invalid_checkpoint("The database returned a WAL checkpoint value that cannot be represented exactly."));
    r.busy = done->busy;
    r.log = done->log;
    r.checkpointed = done->checkpointed;
  }
  r.snapshot_after = co_await partial_snapshot(*this, session_id);
  r.completed_at_ms = wall_clock_ms();
  r.elapsed_ms = monotonic_ms() - started;
  r.outcome = r.busy != 0 || r.checkpointed < r.log ? health::CheckpointOutcome::PartialBusy
                                                    : health::CheckpointOutcome::Completed;
  co_return r;
}

}  // namespace veldorn::sessions
