// The pager's side of a checkpoint: the log copies frames into the database file
// (Wal::checkpoint), then this machine finishes the job the mode asks for.
//
//   Checkpoint ──▶ TruncateDbFile (Truncate, everything copied) ──▶ SyncDbFile ──▶ TruncateWalFile
//       │                                                                              │
//       └──▶ SyncDbFile (frames copied, sync not Off) ──▶ ReadDbIdentity ──▶           │
//                [InstallBackfillProof] ──▶ PublishBackfill ──▶ Finalize ◀─────────────┘
//       └──▶ PublishBackfill (frames copied, sync Off)
//
// The backfill count is published only after the database file is synced (sync Off: after the
// writes), so the next writer may restart the log; with sync Off the log would otherwise grow
// without bound. Before a synced backfill is published, the coordination state records durably
// that the database file with this header holds those frames (the backfill proof), so that
// another process opening the log later can trust the published count without scanning the log;
// a header that names no identity (an encrypted page 1) gets no proof, and the opener scans. The
// checkpoint locks stay held in the result until Finalize.
#include "engine/storage/pager/checkpoint.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::storage::pager {
namespace {

using Phase = CheckpointPhase;
using K = wal::CheckpointMode::Kind;

uint32_t checkpoint_be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Settles the phase's one completion: nullopt while pending.
std::optional<Result<void>> settled(std::optional<Completion>& c) {
  if (!c) return Result<void>{};
  if (!c->finished()) return std::nullopt;
  const Completion done = *c;
  c.reset();
  if (done.succeeded()) return Result<void>{};
  auto e = done.get_error();
  return make_error(NerthError::CompletionError(e.value_or(CompletionError::IOError{IOErrorKind::Other, "checkpoint"})));
}

}  // namespace

RwLocked<CheckpointState>& Pager::checkpoint_state() {
  if (!checkpoint_state_) checkpoint_state_ = std::make_shared<RwLocked<CheckpointState>>();
  return *checkpoint_state_;
}

Result<PageRef> Pager::cache_get_for_checkpoint(uint64_t page, uint64_t frame, uint32_t epoch) {
  PageRef cached;
  {
    auto cache = page_cache_.write();
    cached = TRY(cache->get(size_t(page)));
  }
  if (!cached) return PageRef();
  if (cached->wal_tag() != make_wal_tag(epoch, frame) || cached->is_dirty() || !cached->is_loaded() ||
      cached->is_locked())
    return PageRef();
  return cached;
}

bool Pager::is_checkpointing() { return checkpoint_state().read()->phase != Phase::NotCheckpointing; }

void Pager::clear_checkpoint_state() {
  {
    auto st = checkpoint_state().write();
    if (st->pending) {
      // No write, truncation or sync of the failed checkpoint may still land after its locks go:
      // waited out, since a cancelled completion may end before its operation does.
      std::vector<Completion> cs{*st->pending};
      (void)io_->drain_completions(cs);
    }
    *st = CheckpointState{};
  }
  if (wal_) wal_->abort_checkpoint();
}

Result<IOResult<wal::CheckpointResult>> Pager::checkpoint(const wal::CheckpointMode& mode, wal::SyncMode sync_mode,
                                                          bool clear_page_cache) {
  using R = IOResult<wal::CheckpointResult>;
  if (!wal_) return make_error(NerthError::InternalError("checkpoint() called on database without WAL"));
  auto& record = checkpoint_state();
  std::optional<wal::CheckpointResult> finished;
  bool clear = false;
  for (;;) {
    auto st = record.write();
    if (auto done = settled(st->pending); !done) {
      return R::IO(*st->pending);
    } else {
      TRY(std::move(*done));
    }
    switch (st->phase) {
      case Phase::NotCheckpointing:
        st->mode = mode;
        st->sync_mode = sync_mode;
        st->clear_page_cache = clear_page_cache;
        st->phase = Phase::Checkpoint;
        continue;
      case Phase::Checkpoint: {
        auto r = TRY(wal_->checkpoint(*db_file_, st->mode, st->sync_mode, this));
        if (r.is_io()) return R::IO(std::move(r).take_io());
        st->result = std::move(r).take();
        const wal::CheckpointResult& res = *st->result;
        const bool copied = res.wal_checkpoint_backfilled > 0;
        if (st->mode.kind == K::Truncate && res.everything_backfilled()) {
          st->phase = Phase::TruncateDbFile;
        } else if (copied && st->sync_mode != wal::SyncMode::Off) {
          st->phase = Phase::SyncDbFile;
        } else if (copied && (st->mode.kind == K::Passive || st->mode.kind == K::Full)) {
          st->phase = Phase::PublishBackfill;
        } else {
          st->phase = Phase::Finalize;
        }
        continue;
      }
      case Phase::TruncateDbFile: {
        VANTU_ASSERT(st->mode.kind == K::Truncate, "mode should be truncate in CheckpointPhase::TruncateDbFile");
        wal::CheckpointResult& res = *st->result;
        if (!st->header) {
          st->header = make_buffer(Buffer::new_temporary(512));
          st->pending = TRY(db_file_->read_header(Completion::new_read(st->header, [](ReadOutcome) {
            return std::optional<CompletionError>{};
          })));
          continue;
        }
        if (!res.db_truncate_sent) {
          res.db_truncate_sent = true;
          std::span<const uint8_t> h = st->header->as_slice();
          const uint32_t field = uint32_t(h[16]) << 8 | h[17];
          uint32_t page_size = field == 1 ? 65536u : field;
          if (!sqlite3_ondisk::PageSize::is_valid(page_size)) page_size = this->page_size();
          if (!sqlite3_ondisk::PageSize::is_valid(page_size)) page_size = 4096;
          schema_cookie_.store(checkpoint_be32(h, 40), std::memory_order_release);
          const uint64_t expected = uint64_t(page_size) * checkpoint_be32(h, 28);
          auto size = db_file_->size();
          if (size.has_value() && expected > 0 && *size > expected) {
            st->pending = TRY(db_file_->truncate(expected, Completion::new_trunc([](CompletionOutcome) {})));
            continue;
          }
        }
        st->phase = st->sync_mode != wal::SyncMode::Off ? Phase::SyncDbFile : Phase::TruncateWalFile;
        continue;
      }
      case Phase::SyncDbFile: {
        wal::CheckpointResult& res = *st->result;
        if (!res.db_sync_sent) {
          res.db_sync_sent = true;
          st->pending = TRY(db_file_->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync));
          continue;
        }
        if (st->mode.kind == K::Truncate)
          st->phase = Phase::TruncateWalFile;
        else if (st->mode.kind == K::Restart || res.wal_checkpoint_backfilled == 0)
          st->phase = Phase::Finalize;
        else
          st->phase = Phase::ReadDbIdentity;
        continue;
      }
      case Phase::ReadDbIdentity: {
        if (!st->identity) {
          auto& id = st->identity.emplace();
          id.buffer = make_buffer(Buffer::new_temporary(512));
          id.bytes_read = std::make_shared<std::atomic<uint64_t>>(~uint64_t{0});
          id.completion = TRY(db_file_->read_header(
              Completion::new_read(id.buffer, [got = id.bytes_read](ReadOutcome r) -> std::optional<CompletionError> {
                if (r.has_value()) got->store(uint64_t(std::max<int64_t>(0, r->bytes_read)));
                return std::nullopt;
              })));
        }
        if (!st->identity->completion->finished()) return R::IO(*st->identity->completion);
        const uint64_t got = st->identity->bytes_read->load();
        if (got == ~uint64_t{0} || got < 100)
          return make_error(NerthError::Corrupt("database header unreadable after checkpoint sync"));
        auto identity = wal::database_identity_from_header_bytes(st->identity->buffer->as_slice().first(100));
        std::optional<Completion> proof;
        if (identity.has_value())
          proof = TRY(wal_->install_durable_backfill_proof(st->result->wal_total_backfilled, *identity, SyncKind::Fsync));
        st->identity.reset();
        st->phase = proof ? Phase::InstallBackfillProof : Phase::PublishBackfill;
        st->pending = std::move(proof);
        continue;
      }
      case Phase::InstallBackfillProof:
        // The proof's sync has finished (the pending completion above).
        st->phase = Phase::PublishBackfill;
        continue;
      case Phase::PublishBackfill: {
        const wal::CheckpointResult& res = *st->result;
        VANTU_ASSERT(res.wal_checkpoint_backfilled > 0,
                     "PublishBackfill phase requires frames backfilled during checkpoint | publish_backfill={}",
                     res.wal_total_backfilled);
        VANTU_ASSERT(res.wal_total_backfilled <= res.wal_max_frame,
                     "checkpoint result cannot backfill beyond WAL max frame | wal_total_backfilled={}, wal_max_frame={}",
                     res.wal_total_backfilled, res.wal_max_frame);
        wal_->publish_backfill(res.wal_total_backfilled);
        st->phase = st->mode.kind == K::Truncate ? Phase::TruncateWalFile : Phase::Finalize;
        continue;
      }
      case Phase::TruncateWalFile: {
        VANTU_ASSERT(st->mode.kind == K::Truncate, "mode should be truncate in CheckpointPhase::TruncateWalFile");
        auto r = TRY(wal_->truncate_wal(*st->result, st->sync_mode));
        if (r.is_io()) return R::IO(std::move(r).take_io());
        st->phase = Phase::Finalize;
        continue;
      }
      case Phase::Finalize: {
        VANTU_ASSERT(st->result.has_value(), "result should be set");
        finished = std::move(st->result);
        clear = st->clear_page_cache;
        *st = CheckpointState{};
        break;
      }
    }
    if (finished) break;
  }
  if (clear) {
    invalidate_all_cursors();
    auto cleared = page_cache_.write()->clear(false);
    if (!cleared.has_value())
      return make_error(NerthError::InternalError("Failed to clear page cache: " + cleared.error().to_string()));
  }
  finished->maybe_guard.reset();
  return R::Done(std::move(*finished));
}

Result<wal::CheckpointResult> Pager::blocking_checkpoint(const wal::CheckpointMode& mode, wal::SyncMode sync_mode) {
  for (;;) {
    auto r = checkpoint(mode, sync_mode, true);
    if (!r.has_value()) {
      clear_checkpoint_state();
      return std::unexpected(std::move(r).error());
    }
    if (r->is_done()) return std::move(*r).take();
    auto io = std::move(*r).take_io();
    auto waited = io_->wait_for_completion(io.completion);
    if (!waited.has_value()) {
      // The failure is the checkpoint's to report; it ends when the machine sees the completion.
      (void)waited;
    }
  }
}

}  // namespace vantu::core::storage::pager
