// Garbage collection of row versions no transaction can see any more.
#include <algorithm>
#include <unordered_set>

#include "engine/mvcc/database/store.hpp"

namespace vantu::core::mvcc {

using K = TransactionState::Kind;

namespace {

// The oldest begin of an Active or Preparing transaction, or `next` when there is none; the
// caller holds the clock's mutex, so no transaction begins below it meanwhile.
uint64_t gc_lwm_below(const TxMap& txs, uint64_t next) {
  uint64_t lwm = next;
  auto it = txs.iter();
  while (auto e = it.next()) {
    const Transaction& tx = *e->value();
    K k = tx.state.load().kind;
    if ((k == K::Active || k == K::Preparing) && tx.begin_ts < lwm) lwm = tx.begin_ts;
  }
  return lwm;
}

// Skips the chains of tables and indexes whose B-trees readers at the floor cannot see yet; the
// map is looked up once per table, the chains of one table being visited together.
class GcRootVisibility {
 public:
  GcRootVisibility(const MvStore& s, WalPos floor) : store_(s), floor_(floor) {}
  bool skip(MVTableId id) {
    if (!have_last_ || last_ != id) {
      have_last_ = true;
      last_ = id;
      auto e = store_.table_root(id);
      skip_ = e && e->visible_at > floor_;
    }
    return skip_;
  }

 private:
  const MvStore& store_;
  WalPos floor_;
  bool have_last_ = false;  // whether last_ names the table of the previous call
  MVTableId last_ = 0;
  bool skip_ = false;
};

// Whether a checkpoint wrote the version into the file at a log position every reader is past.
bool gc_materialized_below(const RowVersion& v, WalPos floor) {
  return v.materialized_at != WalPos{} && v.materialized_at <= floor;
}

}  // namespace

uint64_t MvStore::compute_lwm() {
  // Under the clock's mutex no transaction can begin, so a transaction that begins after this
  // returns has a begin timestamp at or above the clock's next value.
  return clock.with_next([&](uint64_t next) { return gc_lwm_below(txs, next); });
}

std::optional<WalPos> MvStore::compute_min_reader_mark() {
  std::optional<WalPos> mark;
  auto it = txs.iter();
  while (auto e = it.next()) {
    const Transaction& tx = *e->value();
    K k = tx.state.load().kind;
    if ((k == K::Active || k == K::Preparing) && (!mark || tx.begin_wal_pos < *mark)) mark = tx.begin_wal_pos;
  }
  return mark;
}

WalPos MvStore::gc_floor() {
  WalPos floor;
  {
    std::shared_lock l(backfill_floor_mu);
    floor = backfill_floor;
  }
  if (auto mark = compute_min_reader_mark(); mark && *mark < floor) floor = *mark;
  return floor;
}

size_t MvStore::gc_version_chain(std::vector<RowVersion>& versions, uint64_t lwm, uint64_t durable, bool passive,
                                 WalPos floor) {
  size_t before = versions.size();
  std::erase_if(versions, [](const RowVersion& v) { return v.begin.is_none() && v.end.is_none(); });
  bool has_current = std::any_of(versions.begin(), versions.end(),
                                 [](const RowVersion& v) { return v.begin.is_timestamp() && v.end.is_none(); });
  std::erase_if(versions, [&](const RowVersion& v) {
    auto e = v.end.get();
    if (!e || !e->is_timestamp() || e->value > lwm) return false;
    if (passive) return gc_materialized_below(v, floor);
    return e->value <= durable || (!v.btree_resident && has_current);
  });
  if (versions.size() == 1) {
    const RowVersion& v = versions[0];
    auto b = v.begin.get();
    if (b && b->is_timestamp() && v.end.is_none() && b->value < lwm &&
        (passive ? gc_materialized_below(v, floor) : b->value <= durable))
      versions.clear();
  }
  if (versions.capacity() > 16 && versions.size() < versions.capacity() / 4) {
    std::vector<RowVersion> shrunk;
    shrunk.reserve(std::max(versions.size(), versions.capacity() / 4));
    std::move(versions.begin(), versions.end(), std::back_inserter(shrunk));
    versions.swap(shrunk);
  }
  return before - versions.size();
}

size_t MvStore::drop_unused_row_versions(bool remove_empty_chains, std::optional<WalPos> below) {
  GcSweep sweep;
  while (!drop_unused_row_versions_step(sweep, remove_empty_chains, below, SIZE_MAX)) {
  }
  return sweep.removed;
}

bool MvStore::drop_unused_row_versions_step(GcSweep& sweep, bool remove_empty_chains, std::optional<WalPos> below,
                                            size_t batch) {
  if (!sweep.started) {
    sweep.started = true;
    sweep.lwm = compute_lwm();
    sweep.durable = durable_txid_max.load(std::memory_order_acquire);
  }
  const uint64_t lwm = sweep.lwm, durable = sweep.durable;
  const bool passive = experimental_mvcc_passive_checkpoint;
  size_t removed = 0, visited = 0;
  // Table rows, then the entries of every index, chain by chain alike.
  auto collect = [&](VersionChain& chain, WalPos floor) -> bool {
    std::unique_lock l(chain.lock);
    removed += gc_version_chain(chain.versions, lwm, durable, passive, floor);
    for (const RowVersion& v : chain.versions) {
      if (auto b = v.begin.get(); b && b->is_tx_id()) sweep.referenced.insert(b->value);
      if (auto en = v.end.get(); en && en->is_tx_id()) sweep.referenced.insert(en->value);
    }
    bool empty = chain.versions.empty();
    // Marked under the lock: a writer that got this chain before the unlink sees the mark and
    // starts over with a fresh chain instead of writing into an unlinked one.
    if (empty && remove_empty_chains) chain.detached = true;
    return empty && remove_empty_chains;
  };
  auto floor_now = [&] { return below ? *below : gc_floor(); };
  using namespace skiplist;
  if (!sweep.tables_done) {
    const WalPos floor = floor_now();
    GcRootVisibility hidden(*this, floor);
    auto range = sweep.table_pos ? rows.range(excluded(*sweep.table_pos), unbounded<RowID>())
                                 : rows.range(unbounded<RowID>(), unbounded<RowID>());
    bool stopped = false;
    while (auto e = range.next()) {
      if (visited == batch) {
        stopped = true;
        break;
      }
      ++visited;
      sweep.table_pos = e->key();
      if (hidden.skip(e->key().table_id)) continue;
      if (collect(*e->value(), floor)) e->remove();
    }
    if (stopped) {
      sub_live(removed);
      sweep.removed += removed;
      return false;
    }
    sweep.tables_done = true;
  }
  {
    const WalPos floor = floor_now();
    GcRootVisibility hidden(*this, floor);
    auto indexes = sweep.index_pos ? index_rows.range(included(sweep.index_pos->first), unbounded<MVTableId>())
                                   : index_rows.range(unbounded<MVTableId>(), unbounded<MVTableId>());
    bool stopped = false;
    while (!stopped) {
      auto ie = indexes.next();
      if (!ie) break;
      if (hidden.skip(ie->key())) continue;
      const bool resume = sweep.index_pos && ie->key() == sweep.index_pos->first;
      auto entries = resume ? ie->value()->range(excluded(sweep.index_pos->second), unbounded<SharedIndexKey>())
                            : ie->value()->range(unbounded<SharedIndexKey>(), unbounded<SharedIndexKey>());
      while (auto e = entries.next()) {
        if (visited == batch) {
          stopped = true;
          break;
        }
        ++visited;
        sweep.index_pos.emplace(ie->key(), e->key());
        if (collect(*e->value(), floor)) e->remove();
      }
    }
    sub_live(removed);
    sweep.removed += removed;
    if (stopped) return false;
  }
  std::vector<uint64_t> prune;
  auto fit = finalized_tx_states.iter();
  while (auto e = fit.next())
    if (!sweep.referenced.contains(e->key())) prune.push_back(e->key());
  for (uint64_t id : prune) finalized_tx_states.remove(id);
  return true;
}

bool MvStore::incremental_gc_due() const {
  const int64_t threshold = gc_version_threshold.load(std::memory_order_relaxed);
  if (threshold < 0) return false;
  const size_t live = live_version_count_approx.load(std::memory_order_relaxed);
  const size_t last = live_versions_at_last_gc.load(std::memory_order_relaxed);
  return (live > last ? live - last : 0) >= uint64_t(threshold);
}

void MvStore::gc_incremental() {
  // Beside blocking checkpoints the pass holds the checkpoint lock shared, so that none runs
  // meanwhile; passive checkpoints take no lock, and each chain is collected under the clock's
  // mutex instead, against a low-water mark no transaction can begin below while it is held.
  const bool passive = experimental_mvcc_passive_checkpoint;
  if (!passive && !blocking_checkpoint_lock.try_read()) return;
  struct Release {
    TryRwLock* lock;
    ~Release() {
      if (lock) lock->unlock();
    }
  } release{passive ? nullptr : &blocking_checkpoint_lock};
  bool idle = false;
  if (!gc_in_progress_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  // The clock's next value when no transaction runs.
  uint64_t lwm = 0;
  if (passive) clock.get_timestamp([&](uint64_t t) { lwm = gc_lwm_below(txs, t + 1); });
  else lwm = compute_lwm();
  bool active = false;
  {
    auto it = txs.iter();
    while (auto e = it.next()) {
      const auto k = e->value()->state.load().kind;
      if (k == K::Active || k == K::Preparing) active = true;
    }
  }
  if (active && lwm == gc_last_lwm_.load(std::memory_order_relaxed)) {
    live_versions_at_last_gc.store(live_version_count_approx.load(std::memory_order_relaxed), std::memory_order_relaxed);
    gc_in_progress_.store(false, std::memory_order_release);
    return;
  }
  const uint64_t durable = durable_txid_max.load(std::memory_order_acquire);
  size_t removed = 0;
  auto collect = [&](VersionChain& chain, WalPos floor) {
    if (!passive) {
      std::unique_lock l(chain.lock);
      removed += gc_version_chain(chain.versions, lwm, durable);
      return;
    }
    clock.get_timestamp([&](uint64_t t) {
      const uint64_t fresh = gc_lwm_below(txs, t + 1);
      std::unique_lock l(chain.lock);
      removed += gc_version_chain(chain.versions, fresh, durable, true, floor);
    });
  };
  std::lock_guard cursors(gc_cursor_mu_);
  {
    const WalPos floor = gc_floor();
    GcRootVisibility hidden(*this, floor);
    size_t visited = 0;
    std::optional<RowID> last;
    using namespace skiplist;
    auto range = gc_table_cursor_ ? rows.range(excluded(*gc_table_cursor_), unbounded<RowID>())
                                  : rows.range(unbounded<RowID>(), unbounded<RowID>());
    bool stopped = false;
    while (auto e = range.next()) {
      if (visited == kGcBatch) {
        stopped = true;
        break;
      }
      if (!hidden.skip(e->key().table_id)) collect(*e->value(), floor);
      last = e->key();
      ++visited;
    }
    gc_table_cursor_ = stopped ? last : std::nullopt;
  }
  {
    const WalPos floor = gc_floor();
    GcRootVisibility hidden(*this, floor);
    size_t visited = 0;
    std::optional<std::pair<MVTableId, SharedIndexKey>> last;
    bool stopped = false;
    using namespace skiplist;
    auto indexes = gc_index_cursor_ ? index_rows.range(included(gc_index_cursor_->first), unbounded<MVTableId>())
                                    : index_rows.range(unbounded<MVTableId>(), unbounded<MVTableId>());
    while (!stopped) {
      auto ie = indexes.next();
      if (!ie) break;
      if (hidden.skip(ie->key())) continue;
      const bool resume = gc_index_cursor_ && ie->key() == gc_index_cursor_->first;
      auto entries = resume ? ie->value()->range(excluded(gc_index_cursor_->second), unbounded<SharedIndexKey>())
                            : ie->value()->range(unbounded<SharedIndexKey>(), unbounded<SharedIndexKey>());
      while (auto e = entries.next()) {
        if (visited == kGcBatch) {
          stopped = true;
          break;
        }
        collect(*e->value(), floor);
        last.emplace(ie->key(), e->key());
        ++visited;
      }
    }
    gc_index_cursor_ = stopped ? last : std::nullopt;
  }
  sub_live(removed);
  live_versions_at_last_gc.store(live_version_count_approx.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (!gc_table_cursor_ && !gc_index_cursor_) gc_last_lwm_.store(lwm, std::memory_order_relaxed);
  gc_in_progress_.store(false, std::memory_order_release);
}

}  // namespace vantu::core::mvcc
