// Garbage collection of row versions no transaction can see any more.
#include <algorithm>
#include <unordered_set>

#include "engine/mvcc/database/store.hpp"

namespace vantu::core::mvcc {

using K = TransactionState::Kind;

uint64_t MvStore::compute_lwm() {
  // Under the clock's mutex no transaction can begin, so a transaction that begins after this
  // returns has a begin timestamp at or above the clock's next value.
  return clock.with_next([&](uint64_t next) {
    uint64_t lwm = next;
    auto it = txs.iter();
    while (auto e = it.next()) {
      const Transaction& tx = *e->value();
      K k = tx.state.load().kind;
      if ((k == K::Active || k == K::Preparing) && tx.begin_ts < lwm) lwm = tx.begin_ts;
    }
    return lwm;
  });
}

size_t MvStore::gc_version_chain(std::vector<RowVersion>& versions, uint64_t lwm, uint64_t durable) {
  size_t before = versions.size();
  std::erase_if(versions, [](const RowVersion& v) { return v.begin.is_none() && v.end.is_none(); });
  bool has_current = std::any_of(versions.begin(), versions.end(),
                                 [](const RowVersion& v) { return v.begin.is_timestamp() && v.end.is_none(); });
  std::erase_if(versions, [&](const RowVersion& v) {
    auto e = v.end.get();
    if (!e || !e->is_timestamp() || e->value > lwm) return false;
    return e->value <= durable || (!v.btree_resident && has_current);
  });
  if (versions.size() == 1) {
    const RowVersion& v = versions[0];
    auto b = v.begin.get();
    if (b && b->is_timestamp() && v.end.is_none() && b->value < lwm && b->value <= durable) versions.clear();
  }
  if (versions.capacity() > 16 && versions.size() < versions.capacity() / 4) {
    std::vector<RowVersion> shrunk;
    shrunk.reserve(std::max(versions.size(), versions.capacity() / 4));
    std::move(versions.begin(), versions.end(), std::back_inserter(shrunk));
    versions.swap(shrunk);
  }
  return before - versions.size();
}

size_t MvStore::drop_unused_row_versions(bool remove_empty_chains) {
  uint64_t lwm = compute_lwm();
  uint64_t durable = durable_txid_max.load(std::memory_order_acquire);
  std::unordered_set<uint64_t> referenced;
  size_t removed = 0;
  // Table rows, then the entries of every index, chain by chain alike.
  auto collect = [&](VersionChain& chain) -> bool {
    std::unique_lock l(chain.lock);
    removed += gc_version_chain(chain.versions, lwm, durable);
    for (const RowVersion& v : chain.versions) {
      if (auto b = v.begin.get(); b && b->is_tx_id()) referenced.insert(b->value);
      if (auto en = v.end.get(); en && en->is_tx_id()) referenced.insert(en->value);
    }
    bool empty = chain.versions.empty();
    // Marked under the lock: a writer that got this chain before the unlink sees the mark and
    // starts over with a fresh chain instead of writing into an unlinked one.
    if (empty && remove_empty_chains) chain.detached = true;
    return empty && remove_empty_chains;
  };
  auto indexes = index_rows.iter();
  while (auto ie = indexes.next()) {
    auto entries = ie->value()->iter();
    while (auto e = entries.next())
      if (collect(*e->value())) e->remove();
  }
  auto it = rows.iter();
  while (auto e = it.next()) {
    VersionChain& chain = *e->value();
    bool empty;
    {
      std::unique_lock l(chain.lock);
      removed += gc_version_chain(chain.versions, lwm, durable);
      for (const RowVersion& v : chain.versions) {
        if (auto b = v.begin.get(); b && b->is_tx_id()) referenced.insert(b->value);
        if (auto en = v.end.get(); en && en->is_tx_id()) referenced.insert(en->value);
      }
      empty = chain.versions.empty();
      // Marked under the lock: a writer that got this chain before the unlink sees the mark and
      // starts over with a fresh chain instead of writing into an unlinked one.
      if (empty && remove_empty_chains) chain.detached = true;
    }
    if (empty && remove_empty_chains) e->remove();
  }
  sub_live(removed);
  std::vector<uint64_t> prune;
  auto fit = finalized_tx_states.iter();
  while (auto e = fit.next())
    if (!referenced.contains(e->key())) prune.push_back(e->key());
  for (uint64_t id : prune) finalized_tx_states.remove(id);
  return removed;
}

bool MvStore::incremental_gc_due() const {
  const int64_t threshold = gc_version_threshold.load(std::memory_order_relaxed);
  if (threshold < 0) return false;
  const size_t live = live_version_count_approx.load(std::memory_order_relaxed);
  const size_t last = live_versions_at_last_gc.load(std::memory_order_relaxed);
  return (live > last ? live - last : 0) >= uint64_t(threshold);
}

void MvStore::gc_incremental() {
  // Passive checkpoints collect by the log positions versions were written at, which this pass
  // does not track: it runs only beside blocking checkpoints, and never while one runs.
  if (experimental_mvcc_passive_checkpoint) return;
  if (!blocking_checkpoint_lock.try_read()) return;
  struct Release {
    TryRwLock& lock;
    ~Release() { lock.unlock(); }
  } release{blocking_checkpoint_lock};
  bool idle = false;
  if (!gc_in_progress_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  const uint64_t lwm = compute_lwm();
  // compute_lwm answers the clock's next value when no transaction runs.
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
  auto collect = [&](VersionChain& chain) {
    std::unique_lock l(chain.lock);
    removed += gc_version_chain(chain.versions, lwm, durable);
  };
  std::lock_guard cursors(gc_cursor_mu_);
  {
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
      collect(*e->value());
      last = e->key();
      ++visited;
    }
    gc_table_cursor_ = stopped ? last : std::nullopt;
  }
  {
    size_t visited = 0;
    std::optional<std::pair<MVTableId, SharedIndexKey>> last;
    bool stopped = false;
    using namespace skiplist;
    auto indexes = gc_index_cursor_ ? index_rows.range(included(gc_index_cursor_->first), unbounded<MVTableId>())
                                    : index_rows.range(unbounded<MVTableId>(), unbounded<MVTableId>());
    while (!stopped) {
      auto ie = indexes.next();
      if (!ie) break;
      const bool resume = gc_index_cursor_ && ie->key() == gc_index_cursor_->first;
      auto entries = resume ? ie->value()->range(excluded(gc_index_cursor_->second), unbounded<SharedIndexKey>())
                            : ie->value()->range(unbounded<SharedIndexKey>(), unbounded<SharedIndexKey>());
      while (auto e = entries.next()) {
        if (visited == kGcBatch) {
          stopped = true;
          break;
        }
        collect(*e->value());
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
