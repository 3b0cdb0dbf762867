// Index entries in the MVCC store: one key map per index, a version chain per key, with the same
// visibility, conflict and savepoint rules as table rows.
#include "engine/assert.hpp"
#include "engine/mvcc/database/store.hpp"

namespace vantu::core::mvcc {

std::span<const uint8_t> Row::payload() const {
  if (index_key) return index_key->key.get_payload();
  VANTU_ASSERT(data != nullptr, "table rows should have data");
  return *data;
}

std::shared_ptr<IndexMap> MvStore::index_map(MVTableId index) const {
  auto e = index_rows.get(index);
  return e ? e->value() : nullptr;
}

std::shared_ptr<IndexMap> MvStore::get_or_create_index_map(MVTableId index) {
  auto e = index_rows.try_get_or_insert_with(index, [] { return std::make_shared<IndexMap>(); });
  if (!e) return nullptr;
  return e->value();
}

std::optional<SharedChain> MvStore::insert_index_version(MVTableId index, const SharedIndexKey& key, RowVersion rv) {
  auto map = get_or_create_index_map(index);
  if (!map) return std::nullopt;
  for (;;) {
    auto e = map->try_get_or_insert_with(key, [] { return std::make_shared<VersionChain>(); });
    if (!e) return std::nullopt;
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    // As for table rows: a chain the collector marked is replaced, never written.
    if (chain->detached) continue;
    if (!insert_version_raw(chain->versions, std::move(rv))) return std::nullopt;
    index_rows_epoch.fetch_add(1, std::memory_order_acq_rel);
    return chain;
  }
}

namespace {
Row index_row(MVTableId index, SharedIndexKey key) {
  Row r;
  r.id = RowID{index, 0};
  r.column_count = key->key.column_count();
  r.index_key = std::move(key);
  return r;
}
}  // namespace

Result<void> MvStore::insert_index_entry(uint64_t tx_id, MVTableId index, SharedIndexKey key, bool btree_resident) {
  SharedTx tx = TRY(active_tx(tx_id));
  uint64_t vid = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  RowVersion rv{vid, PackedTs::tx_id(tx_id), PackedTs(), index_row(index, key), btree_resident};
  auto chain = insert_index_version(index, key, std::move(rv));
  if (!chain) return make_error(NerthError::OutOfMemory());
  tx->record_index_version(RowID{index, 0}, *chain, vid, true);
  return {};
}

Result<void> MvStore::write_index_entry(uint64_t tx_id, MVTableId index, SharedIndexKey key, bool btree_resident) {
  SharedTx tx = TRY(active_tx(tx_id));
  auto map = get_or_create_index_map(index);
  if (!map) return make_error(NerthError::OutOfMemory());
  auto [chain, l] = TRY(lock_live_chain(*map, key));
  const std::optional<uint64_t> ended = TRY(end_visible_version_locked(chain->versions, *tx, txs, finalized_tx_states));
  const uint64_t vid = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  RowVersion rv{vid, PackedTs::tx_id(tx_id), PackedTs(), index_row(index, key), btree_resident};
  if (!insert_version_raw(chain->versions, std::move(rv))) {
    // Nothing is written when the version cannot be added: the ended one is restored.
    if (ended) reopen_version_end(chain->versions, *ended);
    return make_error(NerthError::OutOfMemory());
  }
  index_rows_epoch.fetch_add(1, std::memory_order_acq_rel);
  l.unlock();
  if (ended) tx->record_index_version(RowID{index, 0}, chain, *ended, false);
  tx->record_index_version(RowID{index, 0}, chain, vid, true);
  return {};
}

Result<bool> MvStore::delete_index_entry(uint64_t tx_id, MVTableId index, const SortableIndexKey& key) {
  SharedTx tx = TRY(active_tx(tx_id));
  auto map = index_map(index);
  if (!map) return false;
  auto e = map->get(key);
  if (!e) return false;
  SharedChain chain = e->value();
  const auto ended = TRY(end_visible_version(*chain, *tx, txs, finalized_tx_states));
  if (!ended) return false;
  const uint64_t vid = *ended;
  tx->record_index_version(RowID{index, 0}, chain, vid, false);
  return true;
}

Result<void> MvStore::insert_index_tombstone(uint64_t tx_id, MVTableId index, SharedIndexKey key) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id)));
  uint64_t vid = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  RowVersion rv{vid, PackedTs(), PackedTs::tx_id(tx_id), index_row(index, key), true};
  auto chain = insert_index_version(index, key, std::move(rv));
  if (!chain) return make_error(NerthError::OutOfMemory());
  tx->record_index_version(RowID{index, 0}, *chain, vid, true);
  return {};
}

Result<bool> MvStore::read_index_entry(uint64_t tx_id, MVTableId index, const SortableIndexKey& key) {
  SharedTx tx = TRY(active_tx(tx_id));
  auto map = index_map(index);
  if (!map) return false;
  auto e = map->get(key);
  if (!e) return false;
  return find_last_visible_version(*tx, *e->value()).has_value();
}

bool MvStore::query_btree_index_entry_is_valid(MVTableId index, const SortableIndexKey& key, uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  VANTU_ASSERT(tx != nullptr, "transaction should exist in txs map");
  return query_btree_index_entry_is_valid(index, key, *tx);
}

bool MvStore::query_btree_index_entry_is_valid(MVTableId index, const SortableIndexKey& key, const Transaction& tx) {
  auto map = index_map(index);
  if (!map) return true;
  auto e = map->get(key);
  if (!e) return true;
  return btree_version_valid_in(*e->value(), tx);
}

}  // namespace vantu::core::mvcc
