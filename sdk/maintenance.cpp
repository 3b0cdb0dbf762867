// Checkpoints, log counts and interrupts for hosts (see maintenance.hpp).
#include "sdk/maintenance.hpp"

#include "engine/connection/connection.hpp"
#include "engine/storage/wal/coordination.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"
#include "sdk/wake.hpp"

namespace vantu {

namespace {

core::storage::wal::CheckpointMode::Kind engine_mode(CheckpointMode mode) {
  using Kind = core::storage::wal::CheckpointMode::Kind;
  switch (mode) {
    case CheckpointMode::Passive: return Kind::Passive;
    case CheckpointMode::Full: return Kind::Full;
    case CheckpointMode::Restart: return Kind::Restart;
    case CheckpointMode::Truncate: break;
  }
  return Kind::Truncate;
}

}  // namespace

Task<CheckpointResult> checkpoint(const Connection& conn, CheckpointMode mode) {
  // The local keeps the engine connection alive across the wait; the job captures only plain
  // values (g++ 12 may destroy the temporaries of a co_await operand twice).
  const std::shared_ptr<core::Connection> inner = conn.get_inner_connection()->inner();
  core::Connection* engine = inner.get();
  const core::storage::wal::CheckpointMode::Kind kind = engine_mode(mode);
  co_return co_await run_blocking([engine, kind]() -> Result<CheckpointResult> {
    auto r = engine->checkpoint(core::storage::wal::CheckpointMode{kind, std::nullopt});
    if (!r) return fail(coreapi::VantuError::from(std::move(r).error()));
    return CheckpointResult{r->wal_max_frame, r->wal_total_backfilled};
  });
}

CheckpointResult wal_counts(const Connection& conn) {
  const auto wal = conn.get_inner_connection()->inner()->get_pager()->wal();
  if (!wal) return {};
  return CheckpointResult{wal->get_max_frame_in_wal(), wal->backfill_frame()};
}

InterruptHandle interrupt_handle(const Connection& conn) {
  std::shared_ptr<core::ConnectionCounters> counters = conn.get_inner_connection()->inner()->counters();
  return InterruptHandle(std::shared_ptr<std::atomic<bool>>(counters, &counters->interrupt_requested));
}

}  // namespace vantu
