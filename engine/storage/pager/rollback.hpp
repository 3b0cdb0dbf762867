// Ending a pager's transactions without committing, and giving the pager a clean slate: every page
// the transaction changed is thrown away and the connection's view of the log returns to its last
// commit.
//
// Invariants:
//   1. After a write rollback the page cache holds no page (dirty ones included), the dirty set is
//      empty, every resumable operation (commit included) is at its start, the schema cookie is
//      unknown, and the log has forgotten every frame the transaction appended.
//   2. A read rollback never finds dirty pages (a broken caller contract is fatal).
//   3. A statement nested inside another never ends the enclosing transaction.
// Called on the connection's own thread; nothing here waits for I/O or fails.
#pragma once

#include <cstdint>

#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::pager {

// Empties the page cache (dirty pages too when `clear_dirty`, then the dirty set), clearing the
// dirty flag and frame tag of every dirty page found, after invalidating the cursors.
void clear_page_cache(Pager& pager, bool clear_dirty);
// Every resumable operation of the pager back to its start, the commit record included.
void reset_internal_states(Pager& pager);
// Drops the transaction's pages (a write), resets the pager and, for a write, moves the log back
// to its last commit.
void rollback(Pager& pager, bool is_write);
// Ends the transaction without committing: rollback, then the log's write and read transactions
// end. Inside a nested statement nothing happens.
void rollback_tx(Pager& pager, bool is_write, int32_t nested_statement_depth = 0);
// The same for an attached database, decided by the locks its log holds.
void rollback_attached(Pager& pager);
void end_read_tx(Pager& pager);
// Starts an in-place VACUUM's transaction: the log's VACUUM lock and write lock (Busy while any
// connection of the process reads), then the cached pages are dropped. Needs page 1 on disk and
// a log. The VACUUM later commits through the log, gives the write lock back, takes the checkpoint
// lock (Wal::try_begin_vacuum_checkpoint_lock), checkpoints with Truncate after
// Wal::use_held_checkpoint_lock, and ends with Wal::release_vacuum_lock.
Result<void> begin_vacuum_blocking_tx(Pager& pager);
// Drops the clean cached pages when the log moved on under the connection.
void mvcc_refresh_if_db_changed(Pager& pager);

}  // namespace vantu::core::storage::pager
