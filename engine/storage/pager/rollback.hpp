// Rollback of a pager's transaction: every page the transaction changed is thrown away and the
// connection's view of the log returns to its last commit.
//
// Invariants:
//   1. After a write rollback the page cache holds no page (dirty ones included), the dirty set
//      is empty, every resumable operation is at its start and the schema cookie is unknown.
//   2. A read rollback never finds dirty pages (a broken caller contract is fatal).
// Called on the connection's own thread; nothing here waits for I/O or fails.
#pragma once

#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {

// Empties the page cache (dirty pages too when `clear_dirty`), clearing the dirty flag and frame
// tag of every dirty page found, after invalidating the cursors.
void clear_page_cache(Pager& pager, bool clear_dirty);
// Ends the transaction without committing: drops the changes of a write transaction, releases
// the log's write lock and read snapshot.
void rollback_tx(Pager& pager, wal::WalFile& wal, bool is_write);

}  // namespace vantu::core::storage::pager
