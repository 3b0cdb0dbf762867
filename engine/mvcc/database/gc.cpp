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

}  // namespace vantu::core::mvcc
