// Commit of a pager's write transaction into the write-ahead log.
//
// Invariants:
//   1. Every dirty page goes into one commit, in ascending page order; page 1 is always part of
//      it, with the header's change counter advanced and `version_valid_for` set to the new value.
//   2. Pages become clean, tagged with their frame, only after the commit is published; on any
//      error the dirty pages and the dirty set stay as they were and the caller rolls back.
//   3. The commit frame carries the database size from page 1's header.
// Called on the connection's own thread; the caller holds the log's write lock.
#pragma once

#include "engine/error.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {

// Writes the dirty pages as one transaction of `wal` (blocking) and publishes it. A commit with
// no dirty pages writes nothing and, under Full, still syncs the log.
Result<void> commit_dirty_pages(Pager& pager, wal::WalFile& wal, wal::SyncMode mode);

}  // namespace vantu::core::storage::pager
