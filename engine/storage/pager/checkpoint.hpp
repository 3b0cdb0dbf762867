// The progress of a pager's checkpoint (see Pager::checkpoint and checkpoint.cpp).
//
// Invariants:
//   1. `result` (and with it the checkpoint locks) is held from the log's copy until Finalize or
//      clear_checkpoint_state.
//   2. At most one completion of this machine (`pending`) is in flight; it is waited out, or
//      cancelled and drained, before the state is left.
// Owned by the pager; used on the connection's own thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {

enum class CheckpointPhase : uint8_t {
  NotCheckpointing,
  Checkpoint,
  TruncateDbFile,
  SyncDbFile,
  ReadDbIdentity,
  InstallBackfillProof,
  PublishBackfill,
  TruncateWalFile,
  Finalize,
};

struct CheckpointState {
  CheckpointPhase phase = CheckpointPhase::NotCheckpointing;
  std::optional<wal::CheckpointResult> result;
  wal::CheckpointMode mode;
  wal::SyncMode sync_mode = wal::SyncMode::Full;
  bool clear_page_cache = false;
  std::optional<Completion> pending;
  std::shared_ptr<Buffer> header;  // the database header read before truncating the file
  // The database header read back after the sync, to tie the backfill proof to the file's identity.
  struct IdentityRead {
    std::shared_ptr<Buffer> buffer;
    // Bytes read; all ones until the read's completion stores the count (a failed read never does).
    std::shared_ptr<std::atomic<uint64_t>> bytes_read;
    std::optional<Completion> completion;
  };
  std::optional<IdentityRead> identity;
};

}  // namespace vantu::core::storage::pager
