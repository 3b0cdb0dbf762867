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
#include "engine/connection/connection.hpp"
#include "engine/util/ascii.hpp"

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
  for (char& c : out) c = static_cast<char>(vantu::core::fold_ascii_byte(static_cast<uint8_t>(c)));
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
  if (read_only) {
    if (auto r = co_await conn->execute("PRAGMA query_only = 1"); !r)
      co_return std::unexpected(database_error(std::move(r).error()));
  }
  co_return std::move(*conn);
}

BackendTask<health::DatabaseHealthSnapshot> LocalFileAdapter::health_snapshot(std::string session_id) const {
  auto conn = co_await connect_for_health(true);
  std::optional<vantu::Connection> c;
  if (conn) c = std::move(*conn);
  auto snapshot = co_await health::collect_health_snapshot({path_, mvcc_enabled_, multiprocess_wal_enabled_},
                                                           std::move(session_id), std::move(c),
                                                           health::system_health_clock());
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
  control->attach(conn->get_inner_connection()->inner()->counters());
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
  if (run.rows == 1 && run.kept.size() == 1 && vantu::core::eq_ignore_ascii_case(run.kept[0], "ok")) {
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
  if (auto t = co_await conn->execute("PRAGMA busy_timeout = " + std::to_string(kCheckpointBusyTimeoutMs)); !t)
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
  auto snapshot = [&]() -> asio::awaitable<health::DatabaseHealthSnapshot> {
    auto c = co_await connect_for_health(true);
    std::optional<vantu::Connection> opt;
    if (c) opt = std::move(*c);
    co_return co_await health::collect_health_snapshot({path_, mvcc_enabled_, multiprocess_wal_enabled_}, session_id,
                                                       std::move(opt), health::system_health_clock());
  };
  r.snapshot_before = co_await snapshot();
  {
    auto rows = co_await conn->query(*mode == CheckpointMode::Truncate ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                                                       : "PRAGMA wal_checkpoint(PASSIVE)");
    if (!rows) co_return std::unexpected(sql_error(std::move(rows).error()));
    static constexpr const char* kNames[3] = {"busy", "log", "checkpointed"};
    if (rows->column_count() != 3) co_return std::unexpected(invalid_checkpoint("The database returned an unexpected WAL checkpoint result shape."));
    for (size_t i = 0; i < 3; ++i) {
      auto name = rows->column_name(i);
      if (!name) co_return std::unexpected(sql_error(std::move(name).error()));
      if (*name != kNames[i])
        co_return std::unexpected(invalid_checkpoint("The database returned an unexpected WAL checkpoint result shape."));
    }
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(sql_error(std::move(row).error()));
    if (!*row) co_return std::unexpected(invalid_checkpoint("The database returned no WAL checkpoint result."));
    if ((*row)->size() != 3)
      co_return std::unexpected(invalid_checkpoint("The database returned an unexpected WAL checkpoint row shape."));
    uint64_t* out[3] = {&r.busy, &r.log, &r.checkpointed};
    for (size_t i = 0; i < 3; ++i) {
      auto v = (*row)->get_value(i);
      if (!v) co_return std::unexpected(sql_error(std::move(v).error()));
      if (!v->integer()) co_return std::unexpected(invalid_checkpoint("The database returned a non-integer WAL checkpoint value."));
      const int64_t n = *v->integer();
      if (n < 0) co_return std::unexpected(invalid_checkpoint("The database returned a negative WAL checkpoint value."));
      if (static_cast<uint64_t>(n) > health::kHealthCountLimit)
        co_return std::unexpected(
            invalid_checkpoint("The database returned a WAL checkpoint value that cannot be represented exactly."));
      *out[i] = static_cast<uint64_t>(n);
    }
    auto more = co_await rows->next();
    if (!more) co_return std::unexpected(sql_error(std::move(more).error()));
    if (*more) co_return std::unexpected(invalid_checkpoint("The database returned more than one WAL checkpoint row."));
  }
  r.snapshot_after = co_await snapshot();
  r.completed_at_ms = wall_clock_ms();
  r.elapsed_ms = monotonic_ms() - started;
  r.outcome = r.busy != 0 || r.checkpointed < r.log ? health::CheckpointOutcome::PartialBusy
                                                    : health::CheckpointOutcome::Completed;
  co_return r;
}

}  // namespace veldorn::sessions
