// The store after an in-place VACUUM rebuilt the database file, and the test VACUUM makes first.
#include "engine/assert.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"

namespace vantu::core::mvcc {

void MvStore::reset_after_vacuum(const storage::sqlite3_ondisk::DatabaseHeader& header,
                                 std::span<const int64_t> new_root_pages) {
  VANTU_ASSERT(txs.is_empty(), "MVCC VACUUM reset requires no active transactions");
  // The rebuilt file holds every version, wherever the log stood when it was written.
  drop_unused_row_versions(false, WalPos::unset());
  auto empty = [](const VersionChain& c) {
    std::shared_lock l(c.lock);
    return c.versions.empty();
  };
  {
    auto it = rows.iter();
    while (auto e = it.next())
      VANTU_ASSERT(empty(*e->value()), "MVCC VACUUM reset requires checkpointed table versions to be cleared");
  }
  {
    auto indexes = index_rows.iter();
    while (auto ie = indexes.next()) {
      auto entries = ie->value()->iter();
      while (auto e = entries.next())
        VANTU_ASSERT(empty(*e->value()), "MVCC VACUUM reset requires checkpointed index versions to be cleared");
    }
  }
  VANTU_ASSERT(finalized_tx_states.is_empty(), "MVCC VACUUM reset requires finalized transaction cache to be cleared");
  rows.clear();
  index_rows.clear();
  for (int64_t p : new_root_pages) VANTU_ASSERT(p > 0, "post-VACUUM B-tree root page must be positive");
  table_id_to_rootpage.clear();
  {
    // Ids forwarded by earlier checkpoints name trees the rebuilt file numbers anew.
    std::lock_guard l(forwarded_mu_);
    forwarded_.clear();
    forwarded_count_.store(0, std::memory_order_release);
  }
  {
    std::unique_lock l(rowid_mu);
    table_id_to_last_rowid.clear();
  }
  auto lower_to = [&](int64_t id) {
    int64_t cur = next_table_id.load(std::memory_order_acquire);
    if (cur >= id) next_table_id.store(id - 1, std::memory_order_release);
  };
  (void)table_id_to_rootpage.insert(-1, RootEntry{1, 0, NO_TIMESTAMP, WalPos{}});
  lower_to(-1);
  for (int64_t p : new_root_pages) {
    (void)table_id_to_rootpage.insert(-p, RootEntry{p, 0, NO_TIMESTAMP, WalPos{}});
    lower_to(-p);
  }
  std::unique_lock l(global_header_mu);
  global_header = header;
}

Result<bool> MvStore::has_uncheckpointed_log() const {
  if (!durable) return false;
  const uint64_t size = TRY(durable->get_logical_log_file()->size());
  return size != 0;
}

}  // namespace vantu::core::mvcc
