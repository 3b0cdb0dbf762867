// Snapshot visibility of row versions, the write-write conflict test, commit dependencies on
// transactions that are committing, and the undo of one version.
#include "engine/assert.hpp"
#include "engine/mvcc/database/store.hpp"

namespace vantu::core::mvcc {

using K = TransactionState::Kind;

std::string TransactionState::to_string() const {
  switch (kind) {
    case K::Active: return "Active";
    case K::Aborted: return "Aborted";
    case K::Terminated: return "Terminated";
    case K::Preparing: return fmt::format("Preparing({})", ts);
    case K::Committed: return fmt::format("Committed({})", ts);
  }
  return "";
}

uint64_t AtomicTransactionState::encode(TransactionState s) {
  switch (s.kind) {
    case K::Active: return 0;
    case K::Aborted: return 1;
    case K::Terminated: return 2;
    case K::Preparing:
      VANTU_ASSERT((s.ts & ~TIMESTAMP_MASK) == 0, "ts & !Self::TIMESTAMP_MASK == 0");
      return (1ull << 62) | s.ts;
    case K::Committed:
      VANTU_ASSERT((s.ts & ~TIMESTAMP_MASK) == 0, "ts & !Self::TIMESTAMP_MASK == 0");
      return (1ull << 63) | s.ts;
  }
  return 0;
}

TransactionState AtomicTransactionState::decode(uint64_t w) {
  static const TransactionState small[3] = {TransactionState::active(), TransactionState::aborted(),
                                             TransactionState::terminated()};
  if (w < 3) return small[w];
  if (w >> 63) return TransactionState::committed(w & TIMESTAMP_MASK);
  if ((w >> 62) & 1) return TransactionState::preparing(w & TIMESTAMP_MASK);
  VANTU_PANIC("Invalid transaction state");
}

std::optional<TransactionState> lookup_tx_state(const TxMap& txs, const FinalizedMap& fin, uint64_t id) {
  if (auto e = txs.get(id)) return e->value()->state.load();
  if (auto e = fin.get(id)) return e->value();
  return std::nullopt;
}

namespace {

// A state from finalized_tx_states must be final.
TransactionState finalized_state(const FinalizedMap& fin, uint64_t id, bool& found) {
  auto e = fin.get(id);
  found = e.has_value();
  if (!found) return {};
  TransactionState s = e->value();
  VANTU_ASSERT(s.kind != K::Active && s.kind != K::Preparing,
               "finalized_tx_states contains non-final state for tx {}: {}", id, s.to_string());
  return s;
}

bool is_begin_visible(PackedTs begin, PackedTs end, const Transaction& tx, const TxMap& txs, const FinalizedMap& fin) {
  auto v = begin.get();
  if (!v) return false;
  uint64_t b = tx.begin_ts;
  if (v->is_timestamp()) {
    VANTU_ASSERT(b != v->value, "begin_ts and committed rv_begin_ts cannot be equal: txn timestamps are strictly monotonic");
    return b > v->value;
  }
  uint64_t w = v->value;
  if (auto e = txs.get(w)) {
    TransactionState s = e->value()->state.load();
    switch (s.kind) {
      case K::Active: return w == tx.tx_id && end.is_none();
      case K::Preparing:
        VANTU_ASSERT(w != tx.tx_id, "a txn cannot read its own row versions during prepare");
        VANTU_ASSERT(b != s.ts, "begin_ts and preparing end_ts cannot be equal: txn timestamps are strictly monotonic");
        if (b < s.ts) return false;
        register_commit_dependency(txs, tx, w);
        return true;
      case K::Committed:
        VANTU_ASSERT(b != s.ts, "begin_ts and committed_ts cannot be equal: txn timestamps are strictly monotonic");
        return b > s.ts;
      case K::Aborted:
      case K::Terminated: return false;
    }
    return false;
  }
  bool found = false;
  TransactionState s = finalized_state(fin, w, found);
  if (!found || s.kind != K::Committed) return false;
  VANTU_ASSERT(b != s.ts, "begin_ts and committed_ts cannot be equal: txn timestamps are strictly monotonic");
  return b > s.ts;
}

bool is_end_visible(PackedTs end, const Transaction& tx, const TxMap& txs, const FinalizedMap& fin) {
  auto v = end.get();
  if (!v) return true;
  uint64_t b = tx.begin_ts;
  if (v->is_timestamp()) return b < v->value;
  uint64_t w = v->value;
  if (auto e = txs.get(w)) {
    TransactionState s = e->value()->state.load();
    switch (s.kind) {
      case K::Active: return w != tx.tx_id;
      case K::Preparing:
        VANTU_ASSERT(w != tx.tx_id, "a txn is reading itself while preparing");
        if (b < s.ts) return true;
        register_commit_dependency(txs, tx, w);
        return false;
      case K::Committed: return b < s.ts;
      case K::Aborted:
      case K::Terminated: return true;
    }
    return true;
  }
  bool found = false;
  TransactionState s = finalized_state(fin, w, found);
  if (!found || s.kind != K::Committed) return true;
  return b < s.ts;
}

}  // namespace

bool is_visible_to(PackedTs begin, PackedTs end, const Transaction& tx, const TxMap& txs, const FinalizedMap& fin) {
  return is_begin_visible(begin, end, tx, txs, fin) && is_end_visible(end, tx, txs, fin);
}

bool is_write_write_conflict(const TxMap& txs, const FinalizedMap& fin, const Transaction& tx, const RowVersion& rv) {
  auto v = rv.end.get();
  if (!v) return false;
  if (v->is_timestamp()) return true;
  if (v->value == tx.tx_id) return false;
  auto s = lookup_tx_state(txs, fin, v->value);
  if (!s) return true;
  return s->kind != K::Aborted && s->kind != K::Terminated;
}

Result<std::optional<uint64_t>> end_visible_version(VersionChain& chain, const Transaction& tx, const TxMap& txs,
                                                    const FinalizedMap& fin) {
  std::unique_lock l(chain.lock);
  return end_visible_version_locked(chain.versions, tx, txs, fin);
}

Result<std::optional<uint64_t>> end_visible_version_locked(std::vector<RowVersion>& vs, const Transaction& tx,
                                                           const TxMap& txs, const FinalizedMap& fin) {
  size_t i = vs.size();
  for (; i > 0; i--)
    if (is_visible_to(vs[i - 1].begin, vs[i - 1].end, tx, txs, fin)) break;
  if (i == 0) return std::optional<uint64_t>();
  RowVersion& rv = vs[i - 1];
  if (is_write_write_conflict(txs, fin, tx, rv)) return make_error(NerthError::WriteWriteConflict());
  rv.end = PackedTs::tx_id(tx.tx_id);
  return std::optional<uint64_t>(rv.id);
}

void reopen_version_end(std::vector<RowVersion>& versions, uint64_t id) {
  for (RowVersion& v : versions)
    if (v.id == id) v.end = PackedTs();
}

void register_commit_dependency(const TxMap& txs, const Transaction& reader, uint64_t writer_id) {
  VANTU_ASSERT(writer_id != reader.tx_id, "transaction cannot depend on itself");
  auto e = txs.get(writer_id);
  if (!e) return;
  Transaction& w = *e->value();
  std::unique_lock lock(w.commit_dep_mu);
  TransactionState s = w.state.load();
  switch (s.kind) {
    case K::Aborted:
    case K::Terminated:
      lock.unlock();
      reader.abort_now.store(true, std::memory_order_release);
      return;
    case K::Committed: return;
    case K::Preparing:
      if (w.commit_dep_set.insert(reader.tx_id).second)
        reader.commit_dep_counter.fetch_add(1, std::memory_order_acq_rel);
      return;
    case K::Active: VANTU_PANIC("a txn found dependent on active txn");
  }
}

void rollback_row_version(uint64_t tx_id, RowVersion& rv) {
  if (rv.begin.is_tx(tx_id)) {
    rv.begin = std::nullopt;
    rv.end = std::nullopt;
  } else if (rv.end.is_tx(tx_id)) {
    rv.end = std::nullopt;
  }
}

}  // namespace vantu::core::mvcc
