// Rollback and the end of transactions (see rollback.hpp).
#include "engine/storage/pager/rollback.hpp"

#include "engine/assert.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {

void clear_page_cache(Pager& pager, bool clear_dirty) {
  pager.invalidate_all_cursors();
  std::vector<uint32_t> dirty = pager.dirty_page_numbers();
  {
    auto cache = pager.page_cache().write();
    for (uint32_t pgno : dirty) {
      if (PageRef page = cache->peek(pgno)) page->clear_dirty();
    }
    auto r = cache->clear(clear_dirty);
    VANTU_ASSERT(r.has_value(), "Failed to clear page cache");
  }
  if (clear_dirty) pager.clear_dirty_set();
}

void reset_internal_states(Pager& pager) {
  pager.reset_operation_states();
  pager.commit_info().write()->reset();
}

void rollback(Pager& pager, bool is_write) {
  if (is_write) {
    clear_page_cache(pager, true);
  } else {
    VANTU_ASSERT(pager.dirty_page_numbers().empty(), "dirty pages should be empty for read txn");
  }
  reset_internal_states(pager);
  pager.set_schema_cookie_unknown();
  // Hook: a transaction that changed the schema gets the database's shared schema back here.
  if (is_write && pager.wal()) pager.wal()->rollback(std::nullopt);
}

void rollback_tx(Pager& pager, bool is_write, int32_t nested_statement_depth) {
  if (nested_statement_depth > 0) return;
  const std::shared_ptr<wal::Wal>& wal = pager.wal();
  if (!wal) return;
  if (is_write) {
    auto cleared = pager.clear_savepoints();
    VANTU_ASSERT(cleared.has_value(), "clear_savepoints should not fail");
  }
  rollback(pager, is_write);
  if (is_write && wal->holds_write_lock()) wal->end_write_tx();
  wal->end_read_tx();
}

void rollback_attached(Pager& pager) {
  const std::shared_ptr<wal::Wal>& wal = pager.wal();
  if (!wal) return;
  if (wal->holds_write_lock()) {
    auto cleared = pager.clear_savepoints();
    VANTU_ASSERT(cleared.has_value(), "clear_savepoints should not fail for attached DB");
    clear_page_cache(pager, true);
    reset_internal_states(pager);
    pager.set_schema_cookie_unknown();
    wal->rollback(std::nullopt);
    wal->end_write_tx();
  } else {
    reset_internal_states(pager);
  }
  if (wal->holds_read_lock()) wal->end_read_tx();
}

void end_read_tx(Pager& pager) {
  if (pager.wal()) pager.wal()->end_read_tx();
}

Result<void> begin_vacuum_blocking_tx(Pager& pager) {
  if (!pager.db_initialized())
    return make_error(NerthError::InternalError(
        "begin_vacuum_blocking_tx can be done on an initialized database (page 1 must already be allocated)"));
  if (!pager.wal()) return make_error(NerthError::InternalError("begin_vacuum_blocking_tx requires WAL mode"));
  TRY(pager.wal()->begin_vacuum_blocking_tx());
  clear_page_cache(pager, false);
  pager.set_schema_cookie_unknown();
  return {};
}

void mvcc_refresh_if_db_changed(Pager& pager) {
  if (pager.wal() && pager.wal()->mvcc_refresh_if_db_changed()) {
    clear_page_cache(pager, false);
    pager.set_schema_cookie_unknown();
  }
}

}  // namespace vantu::core::storage::pager
