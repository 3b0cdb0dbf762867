// Construction, transactions, row operations, savepoints, table ids and rowids of the MVCC store.
#include "engine/mvcc/database/store.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::mvcc {

using K = TransactionState::Kind;

// ---- TryRwLock ----

bool TryRwLock::try_read(uint64_t attempts) {
  for (uint64_t i = 0; i < attempts; i++) {
    uint64_t w = word_.load(std::memory_order_acquire);
    if (w & 1) return false;
    if (word_.compare_exchange_weak(w, w + 2, std::memory_order_acquire)) return true;
    std::this_thread::yield();
  }
  return false;
}

bool TryRwLock::try_write() {
  uint64_t w = word_.load(std::memory_order_acquire);
  if ((w & 0xFFFFFFFFull) != 0) return false;
  return word_.compare_exchange_strong(w, w | 1, std::memory_order_acquire);
}

void TryRwLock::unlock() {
  uint64_t w = word_.load(std::memory_order_relaxed);
  for (;;) {
    VANTU_ASSERT((w & 0xFFFFFFFFull) != 0, "unlock called with no readers or writers");
    uint64_t n = (w & 1) ? (w & ~1ull) : w - 2;
    if (word_.compare_exchange_weak(w, n, std::memory_order_release, std::memory_order_relaxed)) return;
  }
}

// ---- Transaction ----

void Transaction::insert_to_write_set(const RowID& id, const SharedChain& chain) {
  bool added = false;
  {
    std::lock_guard l(write_set_mu);
    if (write_set.chains.insert(chain.get()).second) {
      write_set.entries.emplace_back(id, chain);
      added = true;
    }
  }
  if (added) {
    std::lock_guard l(savepoints_mu);
    if (!savepoints.empty()) savepoints.back().write_set_additions.push_back(id);
  }
}

void Transaction::record_created_table_version(const RowID& id, uint64_t version_id) {
  std::lock_guard l(savepoints_mu);
  if (!savepoints.empty()) savepoints.back().created.emplace_back(id, version_id);
}

void Transaction::record_index_version(const RowID& id, const SharedChain& chain, uint64_t version_id, bool created) {
  bool added = false;
  {
    std::lock_guard l(write_set_mu);
    if (write_set.chains.insert(chain.get()).second) {
      write_set.entries.emplace_back(id, chain);
      added = true;
    }
  }
  std::lock_guard l(savepoints_mu);
  if (savepoints.empty()) return;
  Savepoint& sp = savepoints.back();
  (created ? sp.index_created : sp.index_deleted).emplace_back(chain, version_id);
  if (added) sp.index_write_set_additions.push_back(chain);
}

void Transaction::record_deleted_table_version(const RowID& id, uint64_t version_id) {
  std::lock_guard l(savepoints_mu);
  if (!savepoints.empty()) savepoints.back().deleted.emplace_back(id, version_id);
}

std::string Transaction::to_string() const {
  std::string ws;
  std::unique_lock l(write_set_mu, std::try_to_lock);
  if (!l.owns_lock()) {
    ws = "<locked>";
  } else {
    ws = "[";
    for (size_t i = 0; i < write_set.entries.size(); i++) {
      if (i) ws += ", ";
      ws += write_set.entries[i].first.debug_string();
    }
    ws += "]";
  }
  return fmt::format("{{ state: {}, id: {}, begin_ts: {}, write_set: {} }}", state.load().to_string(), tx_id, begin_ts,
                     ws);
}

// ---- RowidAllocator ----

void RowidAllocator::observe(int64_t rowid) {
  int64_t cur = max_.load(std::memory_order_acquire);
  while (cur < rowid && !max_.compare_exchange_weak(cur, rowid, std::memory_order_acq_rel)) {
  }
}

void RowidAllocator::initialize(std::optional<int64_t> max_rowid) {
  if (max_rowid) observe(*max_rowid);
  initialized_.store(true, std::memory_order_release);
}

std::optional<std::pair<int64_t, std::optional<int64_t>>> RowidAllocator::get_next_rowid() {
  int64_t cur = max_.load(std::memory_order_acquire);
  for (;;) {
    if (cur == INT64_MAX) return std::nullopt;
    int64_t n = cur == INT64_MIN || cur < 1 ? 1 : cur + 1;
    if (max_.compare_exchange_weak(cur, n, std::memory_order_acq_rel))
      return std::pair{n, cur == INT64_MIN || cur == 0 ? std::nullopt : std::optional<int64_t>(cur)};
  }
}

std::optional<int64_t> RowidAllocator::next() {
  int64_t cur = max_.load(std::memory_order_acquire);
  for (;;) {
    if (cur == INT64_MAX) return std::nullopt;
    int64_t n = cur == INT64_MIN || cur < 1 ? 1 : cur + 1;
    if (max_.compare_exchange_weak(cur, n, std::memory_order_acq_rel)) return n;
  }
}

// ---- MvStore: construction ----

MvStore::MvStore(uint64_t clock_start, bool passive_checkpoint)
    : clock(clock_start), experimental_mvcc_passive_checkpoint(passive_checkpoint) {
  auto r = table_id_to_rootpage.insert(-1, RootEntry{1, 0, NO_TIMESTAMP});
  VANTU_ASSERT(r.has_value(), "fallible allocations");
}

MvStore::~MvStore() = default;

SharedTx MvStore::get_tx(uint64_t tx_id) const {
  auto e = txs.get(tx_id);
  return e ? e->value() : nullptr;
}

Result<SharedTx> MvStore::active_tx(uint64_t tx_id) const {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id)));
  VANTU_ASSERT(tx->state.load().kind == K::Active, "tx.state == TransactionState :: Active");
  return tx;
}

void MvStore::sub_live(size_t n) {
  size_t cur = live_version_count_approx.load(std::memory_order_relaxed);
  while (!live_version_count_approx.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

// ---- Transactions ----

Result<uint64_t> MvStore::begin_tx(std::optional<uint64_t> expected, WalPos begin_wal_pos) {
  bool locked = false;
  if (!experimental_mvcc_passive_checkpoint) {
    if (!blocking_checkpoint_lock.try_read()) return make_error(NerthError::Busy());
    // A connection that began reading the file before the last checkpoint committed reads it
    // without what that checkpoint wrote, which the store no longer holds either.
    bool stale;
    {
      std::shared_lock l(backfill_floor_mu);
      stale = begin_wal_pos < blocking_checkpoint_end;
    }
    if (stale) {
      blocking_checkpoint_lock.unlock();
      return make_error(NerthError::Busy());
    }
    locked = true;
  }
  uint64_t tx_id = tx_ids.fetch_add(1, std::memory_order_acq_rel);
  bool schema_changed = false;
  bool oom = false;
  clock.get_timestamp([&](uint64_t t) {
    uint64_t gen = schema_generation.load(std::memory_order_acquire);
    if (expected && *expected != gen) {
      schema_changed = true;
      return;
    }
    auto tx = std::make_shared<Transaction>(tx_id, t, gen);
    // Set before the transaction is seen: the garbage collector reads it under this mutex.
    tx->begin_wal_pos = begin_wal_pos;
    {
      // Inside the clock's critical section: the copy matches every commit before this begin.
      std::shared_lock hl(global_header_mu);
      if (global_header) tx->header = *global_header;
    }
    if (!txs.insert(tx_id, std::move(tx))) oom = true;
  });
  if (schema_changed || oom) {
    if (locked) blocking_checkpoint_lock.unlock();
    return make_error(oom ? NerthError::OutOfMemory() : NerthError::SchemaUpdated());
  }
  if (locked) get_tx(tx_id)->checkpoint_read_lock_held.store(true, std::memory_order_release);
  return tx_id;
}

Result<storage::sqlite3_ondisk::DatabaseHeader> MvStore::get_new_transaction_database_header(
    storage::pager::Pager& pager) {
  using storage::sqlite3_ondisk::DatabaseHeader;
  // Page 1 is written first on an empty file; on any other file this does nothing.
  TRY(IOExt::block(*pager.io(), [&] { return pager.maybe_allocate_page1(); }));
  {
    std::shared_lock l(global_header_mu);
    if (global_header) return *global_header;
  }
  auto page = TRY(IOExt::block(*pager.io(), [&] { return pager.read_header_page(); }));
  DatabaseHeader h = DatabaseHeader::view(page->get().bytes());
  std::unique_lock l(global_header_mu);
  global_header = h;
  return h;
}

Result<uint64_t> MvStore::begin_tx(storage::pager::Pager& pager, std::optional<uint64_t> expected) {
  TRY(get_new_transaction_database_header(pager));
  return begin_tx(expected, connection_wal_pos(pager));
}

WalPos MvStore::connection_wal_pos(const storage::pager::Pager& pager) {
  auto wal = pager.wal();
  if (!wal) return WalPos::unset();
  const auto p = wal->connection_wal_pos();
  return WalPos{p.checkpoint_seq, p.max_frame};
}

bool MvStore::has_preparing_tx_other_than(uint64_t tx_id) const {
  auto it = txs.iter();
  while (auto e = it.next())
    if (e->key() != tx_id && e->value()->state.load().kind == K::Preparing) return true;
  return false;
}

Result<uint64_t> MvStore::begin_exclusive_tx(std::optional<uint64_t> existing, std::optional<uint64_t> expected,
                                             WalPos begin_wal_pos) {
  uint64_t tx_id;
  SharedTx tx;
  if (existing) {
    tx_id = *existing;
    tx = get_tx(tx_id);
    if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id)));
  } else {
    tx_id = TRY(begin_tx(expected, begin_wal_pos));
    tx = get_tx(tx_id);
  }
  // Undoes a fresh begin: the transaction leaves txs and gives back its checkpoint lock.
  auto drop_fresh = [&] {
    if (existing) return;
    bool held = tx->checkpoint_read_lock_held.load(std::memory_order_acquire);
    txs.remove(tx_id);
    if (held) blocking_checkpoint_lock.unlock();
  };
  bool claimed = false;
  if (exclusive_tx.load(std::memory_order_acquire) != tx_id) {
    auto lost = [&] {
      return has_preparing_tx_other_than(tx_id) || tx->begin_ts < last_committed_tx_ts.load(std::memory_order_acquire);
    };
    if (lost()) {
      drop_fresh();
      return make_error(NerthError::Busy());
    }
    uint64_t zero = 0;
    if (!exclusive_tx.compare_exchange_strong(zero, tx_id, std::memory_order_acq_rel)) {
      drop_fresh();
      return make_error(NerthError::Busy());
    }
    claimed = true;
    if (lost()) {
      release_exclusive_tx(tx_id);
      drop_fresh();
      return make_error(NerthError::Busy());
    }
  }
  if (!tx->pager_commit_lock_held.load(std::memory_order_acquire)) {
    if (!commit_lock.try_write()) {
      if (claimed) release_exclusive_tx(tx_id);
      drop_fresh();
      return make_error(NerthError::Busy());
    }
    tx->pager_commit_lock_held.store(true, std::memory_order_release);
  }
  if (existing && !tx->header_dirty.load(std::memory_order_acquire)) {
    // An upgraded transaction works on the committed header from here on.
    std::shared_lock hl(global_header_mu);
    if (global_header) {
      std::unique_lock tl(tx->header_mu);
      tx->header = *global_header;
    }
  }
  return tx_id;
}

void MvStore::release_exclusive_tx(uint64_t tx_id) {
  uint64_t prev = exclusive_tx.exchange(0, std::memory_order_release);
  VANTU_ASSERT(prev == tx_id, "exclusive lock released by wrong tx | expected_tx_id={}, actual_tx_id={}", tx_id, prev);
}

void MvStore::unlock_commit_lock_if_held(Transaction& tx) {
  if (tx.pager_commit_lock_held.exchange(false, std::memory_order_acq_rel)) commit_lock.unlock();
}

void MvStore::rollback_tx(uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  VANTU_ASSERT(tx != nullptr, "transaction should exist in txs map");
  TransactionState s = tx->state.load();
  VANTU_ASSERT(s.kind == K::Active || s.kind == K::Preparing, "state is Active or Preparing");
  tx->state.store(TransactionState::aborted());
  unlock_commit_lock_if_held(*tx);
  std::set<uint64_t> deps;
  {
    std::lock_guard l(tx->commit_dep_mu);
    deps.swap(tx->commit_dep_set);
  }
  VANTU_ASSERT(!deps.contains(tx_id), "rollback_tx: transaction has itself in its own commit_dep_set");
  for (uint64_t d : deps) {
    if (SharedTx dep = get_tx(d)) {
      dep->abort_now.store(true, std::memory_order_release);
      dep->commit_dep_counter.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  if (exclusive_tx.load(std::memory_order_acquire) == tx_id) release_exclusive_tx(tx_id);
  std::vector<std::pair<RowID, SharedChain>> entries;
  {
    std::lock_guard l(tx->write_set_mu);
    entries = tx->write_set.entries;
  }
  for (auto& [id, chain] : entries) {
    std::unique_lock l(chain->lock);
    for (RowVersion& rv : chain->versions) rollback_row_version(tx_id, rv);
  }
  tx->state.store(TransactionState::terminated());
  remove_tx(tx_id);
}

void MvStore::remove_tx(uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) {
    txs.remove(tx_id);
    return;
  }
  bool held = tx->checkpoint_read_lock_held.load(std::memory_order_acquire);
  TransactionState s = tx->state.load();
  if (s.kind == K::Committed && tx->write_set_len() != 0) {
    auto r = finalized_tx_states.insert(tx_id, s);
    VANTU_ASSERT(r.has_value(), "fallible allocations");
  }
  {
    std::lock_guard l(tx->commit_dep_mu);
    VANTU_ASSERT(tx->commit_dep_set.empty(), "remove_tx({}): commit_dep_set is not empty", tx_id);
  }
  txs.remove(tx_id);
  if (held) blocking_checkpoint_lock.unlock();
}

bool MvStore::is_tx_rollbackable(uint64_t tx_id) const {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return false;
  K k = tx->state.load().kind;
  return k == K::Active || k == K::Preparing;
}

// ---- Row operations ----

uint64_t MvStore::resolved_begin(const RowVersion& rv) const {
  auto v = rv.begin.get();
  if (!v) return 0;
  if (v->is_timestamp()) return v->value;
  SharedTx tx = get_tx(v->value);
  VANTU_ASSERT(tx != nullptr, "transaction should exist in txs map");
  return tx->begin_ts;
}

bool MvStore::insert_version_raw(std::vector<RowVersion>& versions, RowVersion rv) {
  if (versions.size() == versions.capacity()) {
    try {
      versions.reserve(std::max<size_t>(4, versions.size() * 2));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  uint64_t t = resolved_begin(rv);
  size_t pos = versions.size();
  while (pos > 0 && resolved_begin(versions[pos - 1]) > t) pos--;
  if (pos > 0) {
    RowVersion& prev = versions[pos - 1];
    if (prev.row.id == rv.row.id && prev.begin.is_timestamp() && prev.begin == rv.begin) {
      prev = std::move(rv);
      return true;
    }
  }
  versions.insert(versions.begin() + static_cast<ptrdiff_t>(pos), std::move(rv));
  live_version_count_approx.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<SharedChain> MvStore::insert_version(const RowID& id, RowVersion rv) {
  for (;;) {
    auto e = rows.try_get_or_insert_with(id, [] { return std::make_shared<VersionChain>(); });
    if (!e) return std::nullopt;
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    // A collector unlinks an empty chain only after marking it; a fresh one replaces it.
    if (chain->detached) continue;
    if (!insert_version_raw(chain->versions, std::move(rv))) return std::nullopt;
    return chain;
  }
}

Result<void> MvStore::insert(uint64_t tx_id, Row row, bool btree_resident) {
  SharedTx tx = TRY(active_tx(tx_id));
  RowID id = row.id;
  uint64_t vid = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  RowVersion rv{vid, PackedTs::tx_id(tx_id), PackedTs(), std::move(row), btree_resident};
  auto chain = insert_version(id, std::move(rv));
  if (!chain) return make_error(NerthError::OutOfMemory());
  get_rowid_allocator(id.table_id)->observe(id.row_id);
  tx->record_created_table_version(id, vid);
  tx->insert_to_write_set(id, *chain);
  return {};
}

Result<void> MvStore::write_row(uint64_t tx_id, Row row, bool btree_resident) {
  SharedTx tx = TRY(active_tx(tx_id));
  const RowID id = row.id;
  auto [chain, l] = TRY(lock_live_chain(rows, id));
  const std::optional<uint64_t> ended = TRY(end_visible_version_locked(chain->versions, *tx, txs, finalized_tx_states));
  const uint64_t vid = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  if (!insert_version_raw(chain->versions, RowVersion{vid, PackedTs::tx_id(tx_id), PackedTs(), std::move(row), btree_resident})) {
    // Nothing is written when the version cannot be added: the ended one is restored.
    if (ended) reopen_version_end(chain->versions, *ended);
    return make_error(NerthError::OutOfMemory());
  }
  l.unlock();
  if (ended) {
    tx->insert_to_write_set(id, chain);
    tx->record_deleted_table_version(id, *ended);
  }
  get_rowid_allocator(id.table_id)->observe(id.row_id);
  tx->record_created_table_version(id, vid);
  tx->insert_to_write_set(id, chain);
  return {};
}

Result<bool> MvStore::delete_row(uint64_t tx_id, const RowID& id) {
  SharedTx tx = TRY(active_tx(tx_id));
  auto e = rows.get(id);
  if (!e) return false;
  SharedChain chain = e->value();
  const auto ended = TRY(end_visible_version(*chain, *tx, txs, finalized_tx_states));
  if (!ended) return false;
  const uint64_t vid = *ended;
  tx->insert_to_write_set(id, chain);
  tx->record_deleted_table_version(id, vid);
  return true;
}

Result<void> MvStore::insert_tombstone(uint64_t tx_id, const RowID& id, Row row) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id)));
  uint64_t vid = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
  RowVersion rv{vid, PackedTs(), PackedTs::tx_id(tx_id), std::move(row), true};
  rv.row.id = id;
  auto chain = insert_version(id, std::move(rv));
  if (!chain) return make_error(NerthError::OutOfMemory());
  tx->record_created_table_version(id, vid);
  tx->insert_to_write_set(id, *chain);
  return {};
}

Result<std::optional<Row>> MvStore::read(uint64_t tx_id, const RowID& id) {
  SharedTx tx = TRY(active_tx(tx_id));
  auto e = rows.get(id);
  if (!e) return std::optional<Row>();
  const VersionChain& chain = *e->value();
  std::shared_lock l(chain.lock);
  for (size_t i = chain.versions.size(); i > 0; i--) {
    const RowVersion& rv = chain.versions[i - 1];
    if (is_visible_to(rv.begin, rv.end, *tx, txs, finalized_tx_states)) return std::optional<Row>(rv.row);
  }
  return std::optional<Row>();
}

std::optional<Row> MvStore::find_last_visible_version(const Transaction& tx, const VersionChain& chain) const {
  std::shared_lock l(chain.lock);
  for (size_t i = chain.versions.size(); i > 0; i--) {
    const RowVersion& rv = chain.versions[i - 1];
    if (is_visible_to(rv.begin, rv.end, tx, txs, finalized_tx_states)) return rv.row;
  }
  return std::nullopt;
}

namespace {
bool chain_has_visible(const VersionChain& chain, const Transaction& tx, const TxMap& txs, const FinalizedMap& fin) {
  std::shared_lock l(chain.lock);
  for (size_t i = chain.versions.size(); i > 0; i--)
    if (is_visible_to(chain.versions[i - 1].begin, chain.versions[i - 1].end, tx, txs, fin)) return true;
  return false;
}
}  // namespace

std::optional<RowID> MvStore::seek_rowid(const RowID& id, bool inclusive, bool exact, bool backward, uint64_t tx_id) {
  using namespace skiplist;
  SharedTx tx = get_tx(tx_id);
  VANTU_ASSERT(tx != nullptr, "transaction should exist in txs map");
  auto bound = [&] { return inclusive ? included(id) : excluded(id); };
  auto range = exact ? rows.range(included(id), included(id))
               : backward ? rows.range(unbounded<RowID>(), bound())
                          : rows.range(bound(), unbounded<RowID>());
  for (;;) {
    auto e = backward ? range.next_back() : range.next();
    if (!e) return std::nullopt;
    if (e->key().table_id != id.table_id) return std::nullopt;
    if (chain_has_visible(*e->value(), *tx, txs, finalized_tx_states)) return e->key();
  }
}

bool MvStore::query_btree_version_is_valid(MVTableId table, int64_t rowid, uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  VANTU_ASSERT(tx != nullptr, "transaction should exist in txs map");
  return query_btree_version_is_valid(table, rowid, *tx);
}

bool MvStore::query_btree_version_is_valid(MVTableId table, int64_t rowid, const Transaction& tx) {
  auto e = rows.get(RowID{table, rowid});
  if (!e) return true;
  return btree_version_valid_in(*e->value(), tx);
}

bool MvStore::btree_version_valid_in(const VersionChain& chain, const Transaction& tx) {
  const uint64_t tx_id = tx.tx_id;
  std::shared_lock l(chain.lock);
  for (size_t i = chain.versions.size(); i > 0; i--) {
    const RowVersion& rv = chain.versions[i - 1];
    if (is_visible_to(rv.begin, rv.end, tx, txs, finalized_tx_states)) return false;
    auto end = rv.end.get();
    if (!end) continue;
    if (end->is_tx_id()) {
      if (end->value == tx_id) return false;
      auto s = lookup_tx_state(txs, finalized_tx_states, end->value);
      if (!s) continue;
      if (s->kind == K::Preparing && s->ts < tx.begin_ts) {
        register_commit_dependency(txs, tx, end->value);
        return false;
      }
      if (s->kind == K::Committed && s->ts < tx.begin_ts) return false;
      continue;
    }
    VANTU_ASSERT(end->value != tx.begin_ts,
                 "begin_ts and committed end_ts cannot be equal: txn timestamps are strictly monotonic");
    if (end->value < tx.begin_ts) return false;
  }
  return true;
}

// ---- Savepoints ----

void Savepoint::merge_from(Savepoint&& inner) {
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  };
  append(created, inner.created);
  append(deleted, inner.deleted);
  append(write_set_additions, inner.write_set_additions);
  append(index_created, inner.index_created);
  append(index_deleted, inner.index_deleted);
  append(index_write_set_additions, inner.index_write_set_additions);
}

Savepoint MvStore::open_savepoint(const Transaction& tx) {
  Savepoint sp;
  {
    std::shared_lock l(tx.header_mu);
    sp.header = tx.header;
  }
  sp.header_dirty = tx.header_dirty.load(std::memory_order_acquire);
  return sp;
}

void MvStore::begin_statement_savepoint(uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) VANTU_PANIC("Transaction {} not found while beginning savepoint", tx_id);
  Savepoint sp = open_savepoint(*tx);
  std::lock_guard l(tx->savepoints_mu);
  tx->savepoints.push_back(std::move(sp));
}

void MvStore::begin_named_savepoint(uint64_t tx_id, std::string name, bool starts_transaction, uint64_t frame_value) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) VANTU_PANIC("Transaction {} not found while beginning named savepoint", tx_id);
  Savepoint sp = open_savepoint(*tx);
  sp.name = std::move(name);
  sp.starts_transaction = starts_transaction;
  sp.frame_value = frame_value;
  std::lock_guard l(tx->savepoints_mu);
  tx->savepoints.push_back(std::move(sp));
}

void MvStore::release_savepoint(uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return;
  std::lock_guard l(tx->savepoints_mu);
  auto& sps = tx->savepoints;
  if (sps.empty() || sps.back().name) return;
  Savepoint top = std::move(sps.back());
  sps.pop_back();
  if (!sps.empty()) sps.back().merge_from(std::move(top));
}

namespace {

// The newest named savepoint called `name`, as an index into the stack.
std::optional<size_t> find_named_savepoint(const std::vector<Savepoint>& sps, std::string_view name) {
  for (size_t i = sps.size(); i-- > 0;)
    if (sps[i].name && *sps[i].name == name) return i;
  return std::nullopt;
}

}  // namespace

ReleaseNamedOutcome MvStore::release_named_savepoint(uint64_t tx_id, std::string_view name) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) VANTU_PANIC("Transaction {} not found while releasing savepoint", tx_id);
  std::lock_guard l(tx->savepoints_mu);
  auto& sps = tx->savepoints;
  const auto at = find_named_savepoint(sps, name);
  if (!at) return ReleaseNamedOutcome::NotFound;
  if (*at == 0 && sps[0].starts_transaction) return ReleaseNamedOutcome::BeganTransaction;
  std::vector<Savepoint> taken(std::make_move_iterator(sps.begin() + ptrdiff_t(*at)), std::make_move_iterator(sps.end()));
  sps.erase(sps.begin() + ptrdiff_t(*at), sps.end());
  // Oldest first, so that the records keep the order in which the changes were made.
  if (!sps.empty())
    for (Savepoint& sp : taken) sps.back().merge_from(std::move(sp));
  return ReleaseNamedOutcome::Released;
}

bool MvStore::rollback_to_named_savepoint(uint64_t tx_id, std::string_view name) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) VANTU_PANIC("Transaction {} not found while rolling back named savepoint", tx_id);
  std::vector<Savepoint> taken;
  {
    std::lock_guard l(tx->savepoints_mu);
    auto& sps = tx->savepoints;
    const auto at = find_named_savepoint(sps, name);
    if (!at) return false;
    taken.assign(std::make_move_iterator(sps.begin() + ptrdiff_t(*at)), std::make_move_iterator(sps.end()));
    sps.erase(sps.begin() + ptrdiff_t(*at), sps.end());
    // The savepoint stays open, with nothing recorded since.
    const Savepoint& found = taken.front();
    Savepoint again;
    again.name = found.name;
    again.starts_transaction = found.starts_transaction;
    again.frame_value = found.frame_value;
    again.header = found.header;
    again.header_dirty = found.header_dirty;
    sps.push_back(std::move(again));
  }
  for (size_t i = taken.size(); i-- > 0;) rollback_savepoint_changes(*tx, taken[i]);
  return true;
}

size_t MvStore::named_savepoint_count(uint64_t tx_id) const {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return 0;
  std::lock_guard l(tx->savepoints_mu);
  return size_t(std::ranges::count_if(tx->savepoints, [](const Savepoint& sp) { return sp.name.has_value(); }));
}

void MvStore::undo_versions(const Transaction& tx, const Savepoint& sp) {
  size_t removed = 0;
  // Newest changes first.
  for (size_t i = sp.created.size(); i > 0; i--) {
    auto& [id, vid] = sp.created[i - 1];
    auto e = rows.get(id);
    if (!e) continue;
    VersionChain& chain = *e->value();
    std::unique_lock l(chain.lock);
    auto it = std::find_if(chain.versions.begin(), chain.versions.end(), [&](const RowVersion& v) { return v.id == vid; });
    if (it != chain.versions.end()) {
      chain.versions.erase(it);
      removed++;
    }
  }
  for (size_t i = sp.deleted.size(); i > 0; i--) {
    auto& [id, vid] = sp.deleted[i - 1];
    auto e = rows.get(id);
    if (!e) continue;
    VersionChain& chain = *e->value();
    std::unique_lock l(chain.lock);
    for (RowVersion& v : chain.versions)
      if (v.id == vid && v.end.is_tx(tx.tx_id)) {
        v.end = PackedTs();
        v.materialized_at = WalPos{};
      }
  }
  for (size_t i = sp.index_created.size(); i > 0; i--) {
    auto& [chain, vid] = sp.index_created[i - 1];
    std::unique_lock l(chain->lock);
    auto it = std::find_if(chain->versions.begin(), chain->versions.end(), [&](const RowVersion& v) { return v.id == vid; });
    if (it != chain->versions.end()) {
      chain->versions.erase(it);
      removed++;
    }
  }
  for (size_t i = sp.index_deleted.size(); i > 0; i--) {
    auto& [chain, vid] = sp.index_deleted[i - 1];
    std::unique_lock l(chain->lock);
    for (RowVersion& v : chain->versions)
      if (v.id == vid && v.end.is_tx(tx.tx_id)) {
        v.end = PackedTs();
        v.materialized_at = WalPos{};
      }
  }
  sub_live(removed);
}

bool MvStore::rollback_first_savepoint(uint64_t tx_id) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) VANTU_PANIC("Transaction {} not found while rolling back savepoint", tx_id);
  Savepoint sp;
  {
    std::lock_guard l(tx->savepoints_mu);
    if (tx->savepoints.empty() || tx->savepoints.back().name) return false;
    sp = std::move(tx->savepoints.back());
    tx->savepoints.pop_back();
  }
  rollback_savepoint_changes(*tx, sp);
  return true;
}

void MvStore::rollback_savepoint_changes(Transaction& tx, const Savepoint& sp) {
  const uint64_t tx_id = tx.tx_id;
  undo_versions(tx, sp);
  // A row first written since the savepoint leaves the write set unless a version of the
  // transaction is still in its chain.
  for (const RowID& id : sp.write_set_additions) {
    auto e = rows.get(id);
    bool still = false;
    if (e) {
      const VersionChain* cp = e->value().get();
      std::shared_lock l(cp->lock);
      for (const RowVersion& v : cp->versions)
        if (v.begin.is_tx(tx_id) || v.end.is_tx(tx_id)) still = true;
    }
    if (still) continue;
    std::lock_guard l(tx.write_set_mu);
    auto& en = tx.write_set.entries;
    for (auto it = en.begin(); it != en.end(); ++it) {
      if (it->first == id) {
        tx.write_set.chains.erase(it->second.get());
        en.erase(it);
        break;
      }
    }
  }
  for (const SharedChain& chain : sp.index_write_set_additions) {
    bool still = false;
    {
      std::shared_lock l(chain->lock);
      for (const RowVersion& v : chain->versions)
        if (v.begin.is_tx(tx_id) || v.end.is_tx(tx_id)) still = true;
    }
    if (still) continue;
    std::lock_guard l(tx.write_set_mu);
    auto& en = tx.write_set.entries;
    for (auto it = en.begin(); it != en.end(); ++it) {
      if (it->second == chain) {
        tx.write_set.chains.erase(chain.get());
        en.erase(it);
        break;
      }
    }
  }
  // The header as the savepoint found it: a schema change, a user_version or any other header
  // field the undone statements wrote goes with them.
  {
    std::unique_lock l(tx.header_mu);
    tx.header = sp.header;
  }
  tx.header_dirty.store(sp.header_dirty, std::memory_order_release);
}

// ---- Table ids, root pages, rowids ----

MVTableId MvStore::get_next_table_id() { return next_table_id.fetch_sub(1, std::memory_order_acq_rel); }

void MvStore::lower_next_table_id(MVTableId id) {
  int64_t cur = next_table_id.load(std::memory_order_acquire);
  while (cur >= id && !next_table_id.compare_exchange_weak(cur, id - 1, std::memory_order_acq_rel)) {
  }
}

Result<void> MvStore::insert_table_id_to_rootpage(MVTableId id, RootEntry e) {
  if (!table_id_to_rootpage.insert(id, e)) return make_error(NerthError::OutOfMemory());
  return {};
}

Result<int64_t> MvStore::btree_root_for(int64_t root, uint64_t tx_id) const {
  if (root < 0) {
    auto entry = table_root(root);
    return entry && entry->root_page > 0 ? entry->root_page : 1;
  }
  auto tx = get_tx(tx_id);
  if (!try_get_table_id_from_root_page_at(root, tx ? tx->begin_ts : UINT64_MAX)) return make_error(NerthError::SchemaUpdated());
  return root;
}

std::optional<RootEntry> MvStore::table_root(MVTableId id) const {
  auto e = table_id_to_rootpage.get(id);
  if (!e) return std::nullopt;
  return e->value();
}

bool MvStore::btree_allocated_for(MVTableId id, uint64_t tx_id) const { return btree_allocated_for(id, get_tx(tx_id).get()); }

bool MvStore::btree_allocated_for(MVTableId id, const Transaction* t) const {
  const uint64_t begin = t ? t->begin_ts : std::numeric_limits<uint64_t>::max();
  const WalPos at = t ? t->begin_wal_pos : WalPos::unset();
  auto e = table_root(id);
  if (!e || e->root_page <= 0 || e->visible_at.is_unset()) return false;
  return e->allocated_ts <= begin && (e->retired_ts == NO_TIMESTAMP || e->retired_ts > begin) && e->visible_at <= at;
}

std::optional<MVTableId> MvStore::try_get_table_id_from_root_page_at(int64_t root_page, uint64_t ts) const {
  if (root_page < 0) return root_page;
  if (root_page == 0) return std::nullopt;  // no tree: only dropped ids kept for old readers
  auto it = table_id_to_rootpage.iter();
  while (auto e = it.next()) {
    const RootEntry& r = e->value();
    if (r.root_page == root_page && r.allocated_ts <= ts && (r.retired_ts == NO_TIMESTAMP || r.retired_ts > ts))
      return e->key();
  }
  return std::nullopt;
}

std::optional<std::string> MvStore::table_name_for_rootpage_in_mvcc_schema(int64_t root_page) const {
  auto row = schema_row_for_rootpage(root_page);
  if (!row) return std::nullopt;
  return std::move(row->name);
}

std::optional<MvStore::SchemaRowNames> MvStore::schema_row_for_rootpage(int64_t root_page, uint64_t ending_tx) const {
  if (root_page == 0) return std::nullopt;
  using namespace skiplist;
  auto range = rows.range(included(RowID{-1, INT64_MIN}), included(RowID{-1, INT64_MAX}));
  while (auto e = range.next()) {
    const VersionChain& chain = *e->value();
    std::shared_lock l(chain.lock);
    for (size_t i = chain.versions.size(); i > 0; i--) {
      const RowVersion& rv = chain.versions[i - 1];
      if (!rv.row.data) continue;
      const bool ended_by_tx = ending_tx != 0 && rv.end.is_tx(ending_tx);
      if (!rv.end.is_none() && !ended_by_tx) continue;
      // A rolled-back version (its stamps cleared, or its writer already aborted) names nothing;
      // the deletion of a row of the file (no begin) by `ending_tx` names it.
      auto b = rv.begin.get();
      if (!b && !ended_by_tx) continue;
      if (b && b->is_tx_id()) {
        auto st = lookup_tx_state(txs, finalized_tx_states, b->value);
        if (!st || st->kind == K::Aborted || st->kind == K::Terminated) continue;
      }
      // sqlite_schema(type, name, tbl_name, rootpage, sql)
      auto it = ValueIterator::new_(*rv.row.data);
      if (!it) continue;
      auto name = it->nth(1);
      if (!name || !*name || !(*name)->is_text()) continue;
      std::string n((*name)->as_text());
      auto rp = it->nth(1);  // past tbl_name
      if (!rp || !*rp || !(*rp)->is_integer()) continue;
      int64_t r = (*rp)->as_integer();
      if (r != root_page && r != -root_page) continue;
      std::string sql;
      if (auto text = it->nth(0); text && *text && (*text)->is_text()) sql = std::string((*text)->as_text());
      return SchemaRowNames{std::move(n), std::move(sql)};
    }
  }
  return std::nullopt;
}

std::shared_ptr<RowidAllocator> MvStore::get_rowid_allocator(MVTableId table) {
  {
    std::shared_lock l(rowid_mu);
    auto it = table_id_to_last_rowid.find(table);
    if (it != table_id_to_last_rowid.end()) return it->second;
  }
  std::unique_lock l(rowid_mu);
  auto& a = table_id_to_last_rowid[table];
  if (!a) a = std::make_shared<RowidAllocator>();
  return a;
}

void MvStore::record_rootpage_alloc(MVTableId id, int64_t root, uint64_t alloc_ts, WalPos visible) {
  (void)table_id_to_rootpage.insert(id, RootEntry{root, alloc_ts, NO_TIMESTAMP, visible});
  // The page has one current owner: an older one (a tree freed in the same checkpoint) keeps it
  // for snapshots before alloc_ts.
  std::vector<std::pair<MVTableId, RootEntry>> owners;
  auto it = table_id_to_rootpage.iter();
  while (auto e = it.next())
    if (e->key() != id && e->value().root_page == root && e->value().retired_ts == NO_TIMESTAMP)
      owners.emplace_back(e->key(), e->value());
  for (auto& [other, entry] : owners) {
    entry.retired_ts = alloc_ts;
    (void)table_id_to_rootpage.insert(other, entry);
  }
  lower_next_table_id(std::min<int64_t>(-root, id));
  if (id != -root) {
    std::lock_guard l(forwarded_mu_);
    forwarded_[id] = root;
    forwarded_count_.store(forwarded_.size(), std::memory_order_release);
    root_forward_epoch.fetch_add(1, std::memory_order_acq_rel);
  }
}

void MvStore::publish_rootpage_visible(MVTableId id, WalPos visible) {
  auto e = table_root(id);
  if (!e) return;
  e->visible_at = visible;
  (void)table_id_to_rootpage.insert(id, *e);
}

void MvStore::retire_rootpage(MVTableId id, uint64_t ts) {
  auto e = table_root(id);
  if (!e) return;
  e->retired_ts = ts;
  (void)table_id_to_rootpage.insert(id, *e);
}

void MvStore::remove_table_id_to_rootpage(MVTableId id) {
  table_id_to_rootpage.remove(id);
  std::unique_lock l(rowid_mu);
  table_id_to_last_rowid.erase(id);
}

size_t MvStore::gc_rootpage_entries(uint64_t lwm) {
  std::vector<MVTableId> gone;
  auto it = table_id_to_rootpage.iter();
  while (auto e = it.next())
    if (e->value().retired_ts != NO_TIMESTAMP && e->value().retired_ts <= lwm) gone.push_back(e->key());
  // No snapshot that reads these trees is left: what the store keeps of them goes too.
  if (!gone.empty()) forget_dropped_trees(gone);
  return gone.size();
}

MVTableId MvStore::logged_table_id(MVTableId id) const {
  if (id >= -1 || forwarded_count_.load(std::memory_order_acquire) == 0) return id;
  auto root = checkpointed_root(id);
  return root ? -*root : id;
}

void MvStore::forget_dropped_trees(std::span<const MVTableId> ids) {
  using namespace skiplist;
  size_t removed = 0;
  for (MVTableId id : ids) {
    auto range = rows.range(included(RowID{id, INT64_MIN}), included(RowID{id, INT64_MAX}));
    while (auto e = range.next()) {
      VersionChain& chain = *e->value();
      {
        std::unique_lock l(chain.lock);
        removed += chain.versions.size();
        chain.versions.clear();
        chain.detached = true;
      }
      e->remove();
    }
    if (auto m = index_rows.get(id)) {
      auto entries = m->value()->iter();
      while (auto e = entries.next()) {
        VersionChain& chain = *e->value();
        std::unique_lock l(chain.lock);
        removed += chain.versions.size();
        chain.versions.clear();
        chain.detached = true;
      }
      index_rows.remove(id);
    }
    table_id_to_rootpage.remove(id);
    {
      std::unique_lock l(rowid_mu);
      table_id_to_last_rowid.erase(id);
    }
    std::lock_guard l(forwarded_mu_);
    // A page the tree had may belong to a newer tree now, which keeps being logged by it.
    std::erase_if(forwarded_, [&](const auto& f) { return f.first == id; });
    forwarded_count_.store(forwarded_.size(), std::memory_order_release);
  }
  sub_live(removed);
}

std::optional<int64_t> MvStore::checkpointed_root(MVTableId id) const {
  std::lock_guard l(forwarded_mu_);
  auto it = forwarded_.find(id);
  if (it == forwarded_.end()) return std::nullopt;
  return it->second;
}

// ---- Sequences ----

namespace {

std::string fold_sequence_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

void MvStore::set_sequence_watermark(std::string_view name, int64_t value) {
  std::lock_guard l(sequence_watermarks_mu_);
  sequence_watermarks_[fold_sequence_name(name)] = value;
}

Result<void> MvStore::register_sequence_allocation(uint64_t tx_id, std::string_view name, int64_t value) {
  SharedTx tx = get_tx(tx_id);
  if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id)));
  const K k = tx->state.load().kind;
  VANTU_ASSERT(k == K::Active || k == K::Preparing,
               "sequence allocation must be registered while the transaction is active or preparing");
  std::lock_guard l(sequence_allocations_mu_);
  auto& by_tx = sequence_allocations_[fold_sequence_name(name)];
  auto [it, inserted] = by_tx.try_emplace(tx_id, value);
  if (!inserted) it->second = std::min(it->second, value);
  return {};
}

std::optional<int64_t> MvStore::sequence_watermark(std::string_view name) {
  const std::string key = fold_sequence_name(name);
  std::lock_guard l(sequence_allocations_mu_);
  std::optional<int64_t> least;
  if (auto it = sequence_allocations_.find(key); it != sequence_allocations_.end()) {
    std::erase_if(it->second, [&](const auto& entry) { return !is_tx_rollbackable(entry.first); });
    for (const auto& [tx, value] : it->second) least = least ? std::min(*least, value) : value;
    if (it->second.empty()) sequence_allocations_.erase(it);
  }
  std::optional<int64_t> mark;
  {
    std::lock_guard w(sequence_watermarks_mu_);
    if (auto it = sequence_watermarks_.find(key); it != sequence_watermarks_.end()) mark = it->second;
  }
  if (least && mark) return std::min(*least, *mark);
  return least ? least : mark;
}

void MvStore::seqcompact_commit_delete(const RowID& id, uint64_t column_count, uint64_t ts) {
  VANTU_ASSERT((ts & ~TIMESTAMP_MASK) == 0, "timestamp exceeds 62-bit range");
  for (;;) {
    auto e = rows.try_get_or_insert_with(id, [] { return std::make_shared<VersionChain>(); });
    if (!e) return;
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    if (chain->detached) continue;
    for (RowVersion& rv : chain->versions) {
      if (rv.begin.is_timestamp() && rv.end.is_none()) {
        rv.end = PackedTs::timestamp(ts);
        rv.materialized_at = WalPos{};
        return;
      }
    }
    for (const RowVersion& rv : chain->versions)
      if (!rv.end.is_none()) return;
    // Only the file holds the row (or only unfinished writers touched it): a deletion of the file's row.
    RowVersion tomb;
    tomb.id = version_id_counter.fetch_add(1, std::memory_order_acq_rel);
    tomb.row = Row{id, std::make_shared<const std::vector<uint8_t>>(), column_count};
    tomb.end = PackedTs::timestamp(ts);
    tomb.btree_resident = true;
    insert_version_raw(chain->versions, std::move(tomb));
    return;
  }
}

}  // namespace vantu::core::mvcc
