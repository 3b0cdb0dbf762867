// Rollback and the end of transactions (see rollback.hpp).
#include "engine/storage/pager/rollback.hpp"

#include "engine/assert.hpp"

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

void rollback_tx(Pager& pager, wal::WalFile& wal, bool is_write) {
  if (is_write) {
    clear_page_cache(pager, true);
  } else {
    VANTU_ASSERT(pager.dirty_page_numbers().empty(), "dirty pages should be empty for read txn");
  }
  pager.reset_operation_states();
  pager.set_schema_cookie_unknown();
  if (is_write) wal.end_write_tx();
  wal.end_read_tx();
}

}  // namespace vantu::core::storage::pager
