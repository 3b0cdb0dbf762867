// Writing the store into the database file's B-trees, then emptying the logical log.
#include "engine/mvcc/database/checkpoint.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/types/record_read.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::mvcc {

namespace {

using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;

// What a checkpoint does with one row or index entry.
struct RowWrite {
  int64_t root = 0;
  bool live = false;             // write it; else remove it
  int64_t rowid = 0;             // table rows
  std::vector<uint8_t> record;   // the row's record, or the entry's key record
  std::shared_ptr<const IndexInfo> index;  // index entries
};

// The chain's state as of `ts`, when it changed after `durable`: the live version's record, or
// none for a row deleted by then. Nothing when no version changed in (durable, ts].
std::optional<std::optional<RowData>> state_at(const VersionChain& chain, uint64_t ts, uint64_t durable,
                                               SharedIndexKey* key) {
  bool changed = false;
  const RowVersion* live = nullptr;
  for (const RowVersion& rv : chain.versions) {
    auto b = rv.begin.get();
    auto e = rv.end.get();
    auto in_window = [&](const std::optional<TxTimestampOrID>& t) {
      return t && t->is_timestamp() && t->value > durable && t->value <= ts;
    };
    changed |= in_window(b) || in_window(e);
    const bool begun = b && b->is_timestamp() && b->value <= ts;
    const bool ended = e && e->is_timestamp() && e->value <= ts;
    if (begun && !ended) live = &rv;
    if (key && !*key && rv.row.index_key) *key = rv.row.index_key;
  }
  if (!changed) return std::nullopt;
  if (!live) return std::optional<RowData>();
  if (live->row.index_key) return std::optional<RowData>(std::make_shared<const std::vector<uint8_t>>(
      live->row.index_key->key.get_payload().begin(), live->row.index_key->key.get_payload().end()));
  return std::optional<RowData>(live->row.data);
}

// The negative root pages named by the live schema rows of the store as of `ts`, with whether
// each names an index.
std::map<MVTableId, bool> new_trees_in_schema(const MvStore& s, uint64_t ts, uint64_t durable) {
  std::map<MVTableId, bool> out;
  using namespace skiplist;
  auto range = s.rows.range(included(RowID{-1, INT64_MIN}), included(RowID{-1, INT64_MAX}));
  while (auto e = range.next()) {
    const VersionChain& chain = *e->value();
    std::shared_lock l(chain.lock);
    auto st = state_at(chain, ts, durable, nullptr);
    if (!st || !st->has_value()) continue;
    auto values = record::values(std::span<const uint8_t>(***st));
    if (!values || values->size() < 4 || !(*values)[3].is_integer() || !(*values)[0].is_text()) continue;
    const int64_t root = (*values)[3].as_integer();
    if (root < 0) out[root] = (*values)[0].as_text() == "index";
  }
  return out;
}

// The root page of a schema-table record that names a table or an index with a tree; an index's
// root page is kept negated in `index_roots`.
std::optional<int64_t> tree_root_of(std::span<const uint8_t> record, std::set<int64_t>* index_roots = nullptr) {
  auto values = record::values(record);
  if (!values || values->size() < 4 || !(*values)[0].is_text() || !(*values)[3].is_integer()) return std::nullopt;
  const auto type = (*values)[0].as_text();
  if (type != "table" && type != "index") return std::nullopt;
  const int64_t root = (*values)[3].as_integer();
  if (root == 0) return std::nullopt;
  if (index_roots && type == "index") index_roots->insert(root);
  return root;
}

// Tables and indexes whose schema rows were deleted by (durable, ts] and that no schema row live at
// ts names any more: their ids (a B-tree with root page p has the id -p), and the root pages of
// those that have a B-tree in the file, which this checkpoint frees. A root page is freed only
// while the file's schema table still names it, so a checkpoint that stopped after its pager
// commit never frees a page twice.
struct DroppedTrees {
  std::vector<MVTableId> ids;
  std::vector<std::pair<int64_t, bool>> roots;  // root page, is an index
};

Result<DroppedTrees> dropped_trees(const MvStore& s, IO& io, const std::shared_ptr<storage::pager::Pager>& pager,
                                   uint64_t ts, uint64_t durable) {
  std::set<int64_t> gone, live, index_roots;
  std::set<int64_t> changed_rowids, unread_rowids;
  using namespace skiplist;
  auto range = s.rows.range(included(RowID{-1, INT64_MIN}), included(RowID{-1, INT64_MAX}));
  while (auto e = range.next()) {
    const VersionChain& chain = *e->value();
    std::shared_lock l(chain.lock);
    auto st = state_at(chain, ts, durable, nullptr);
    if (!st) continue;
    changed_rowids.insert(e->key().row_id);
    if (st->has_value())
      if (auto root = tree_root_of(***st)) live.insert(*root);
    for (const RowVersion& rv : chain.versions) {
      auto end = rv.end.get();
      if (!end || !end->is_timestamp() || end->value <= durable || end->value > ts) continue;
      if (!rv.row.data) {
        // A deletion replayed from the log: the row it hid is the file's.
        unread_rowids.insert(e->key().row_id);
        continue;
      }
      if (auto root = tree_root_of(*rv.row.data, &index_roots)) gone.insert(*root);
    }
  }
  if (gone.empty() && unread_rowids.empty()) return DroppedTrees{};
  // The file's schema table: rows no version changed are live as they stand.
  std::set<int64_t> in_file;
  BTreeCursor c(pager, 1);
  TRY(IOExt::block(io, [&] { return c.rewind(); }));
  while (c.has_record()) {
    auto id = TRY(IOExt::block(io, [&] { return c.rowid(); }));
    const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
    if (id && rec)
      if (auto root = tree_root_of(rec->get_payload(), &index_roots)) {
        if (*root > 0) in_file.insert(*root);
        if (unread_rowids.contains(*id)) gone.insert(*root);
        if (!changed_rowids.contains(*id)) live.insert(*root);
      }
    TRY(IOExt::block(io, [&] { return c.next(); }));
  }
  DroppedTrees out;
  for (int64_t root : gone) {
    if (live.contains(root)) continue;
    out.ids.push_back(root < 0 ? root : -root);
    if (root > 0 && in_file.contains(root)) out.roots.emplace_back(root, index_roots.contains(root));
  }
  return out;
}

// A schema row whose root page is a table id given a B-tree by this checkpoint names the B-tree.
Result<void> patch_schema_root(std::vector<uint8_t>& record, const std::map<MVTableId, int64_t>& allocated) {
  auto values = record::values_owned(std::span<const uint8_t>(record));
  if (!values) return make_error(corrupt("sqlite_schema row cannot be read"));
  if (values->size() < 4 || !(*values)[3].is_integer()) return {};
  auto it = allocated.find((*values)[3].as_integer());
  if (it == allocated.end()) return {};
  (*values)[3] = Value::integer(it->second);
  auto rec = TRY(ImmutableRecord::from_values(std::span<const Value>(*values)));
  auto p = rec.get_payload();
  record.assign(p.begin(), p.end());
  return {};
}

Result<int64_t> root_of(const MvStore& s, MVTableId id, const std::map<MVTableId, int64_t>& allocated) {
  if (auto it = allocated.find(id); it != allocated.end()) return it->second;
  auto e = s.table_root(id);
  if (!e || e->root_page <= 0)
    return make_error(NerthError::InternalError(
        fmt::format("checkpoint: table {} has no B-tree; tables created since the last checkpoint cannot be written", id)));
  return e->root_page;
}

Result<void> write_one(storage::pager::Pager& pager, IO& io, const std::shared_ptr<storage::pager::Pager>& shared_pager,
                       const RowWrite& w) {
  (void)pager;
  ImmutableRecord rec;
  if (!w.record.empty()) TRY(rec.start_serialization(w.record));
  if (!w.index) {
    BTreeCursor c(shared_pager, w.root);
    auto found = TRY(IOExt::block(io, [&] { return c.seek(SeekKey::TableRowId(w.rowid), SeekOp::GE(true)); }));
    bool exact = false;
    if (found != SeekResult::NotFound && c.has_record()) {
      auto id = TRY(IOExt::block(io, [&] { return c.rowid(); }));
      exact = id && *id == w.rowid;
    }
    if (w.live) return IOExt::block(io, [&] { return c.insert(BTreeKey::table_rowid(w.rowid, &rec)); });
    if (exact) return IOExt::block(io, [&] { return c.delete_(); });
    return {};
  }
  BTreeCursor c(shared_pager, w.root, w.index);
  auto found = TRY(IOExt::block(io, [&] { return c.seek(SeekKey::IndexKey(rec), SeekOp::GE(true)); }));
  if (found == SeekResult::TryAdvance) TRY(IOExt::block(io, [&] { return c.next(); }));
  bool exact = false;
  if (found != SeekResult::NotFound && c.has_record()) {
    const ImmutableRecord* at = TRY(IOExt::block(io, [&] { return c.record(); }));
    exact = at && std::ranges::equal(at->get_payload(), rec.get_payload());
  }
  if (w.live) {
    if (exact) return {};
    return IOExt::block(io, [&] { return c.insert(BTreeKey::index_key(&rec)); });
  }
  if (exact) return IOExt::block(io, [&] { return c.delete_(); });
  return {};
}

// A row of a sequence's backing table that the checkpoint removed from the file.
struct SequenceRowGone {
  MVTableId table = 0;
  int64_t rowid = 0;
  uint64_t columns = 0;
};

// Sequences advanced in transactions of their own add a state row per advance to their backing
// tables: every row but the current one (the greatest value, the least for a descending
// sequence) is deleted from the file. The backing tables are found by name in the file's schema
// table as this checkpoint wrote it. Answers the rows deleted, for the store to forget.
Result<std::vector<SequenceRowGone>> compact_sequence_tables(IO& io, storage::pager::Pager& pager,
                                                            const std::shared_ptr<storage::pager::Pager>& shared_pager,
                                                            const std::map<MVTableId, int64_t>& allocated) {
  constexpr std::string_view kBackingPrefix = "__vantu_internal_seq_";
  std::vector<int64_t> roots;
  {
    BTreeCursor c(shared_pager, 1);
    TRY(IOExt::block(io, [&] { return c.rewind(); }));
    while (c.has_record()) {
      const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
      if (rec) {
        auto values = record::values(rec->get_payload());
        if (values && values->size() >= 4 && (*values)[0].is_text() && (*values)[0].as_text() == "table" &&
            (*values)[1].is_text() && (*values)[1].as_text().starts_with(kBackingPrefix) && (*values)[3].is_integer() &&
            (*values)[3].as_integer() > 0)
          roots.push_back((*values)[3].as_integer());
      }
      TRY(IOExt::block(io, [&] { return c.next(); }));
    }
  }
  std::vector<SequenceRowGone> gone;
  for (int64_t root : roots) {
    MVTableId id = -root;
    for (const auto& [fresh, page] : allocated)
      if (page == root) id = fresh;
    std::vector<std::pair<int64_t, uint64_t>> rows;  // rowid, column count
    bool descending = false;
    BTreeCursor c(shared_pager, root);
    TRY(IOExt::block(io, [&] { return c.rewind(); }));
    while (c.has_record()) {
      auto rowid = TRY(IOExt::block(io, [&] { return c.rowid(); }));
      const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
      if (rowid && rec) {
        auto values = record::values(rec->get_payload());
        const uint64_t n = values ? values->size() : 0;
        if (values && n > 3 && (*values)[3].is_integer()) descending = (*values)[3].as_integer() < 0;
        rows.emplace_back(*rowid, n);
      }
      TRY(IOExt::block(io, [&] { return c.next(); }));
    }
    if (rows.size() < 2) continue;
    // The increment of the current row decides which end is current.
    if (descending) rows.erase(rows.begin());
    else rows.pop_back();
    for (const auto& [rowid, columns] : rows) {
      TRY(write_one(pager, io, shared_pager, RowWrite{root, false, rowid, {}, nullptr}));
      gone.push_back({id, rowid, columns});
    }
  }
  return gone;
}

// Releases the try-locks of a checkpoint when it ends, however it ends.
struct Held {
  TryRwLock* lock = nullptr;
  ~Held() {
    if (lock) lock->unlock();
  }
};

}  // namespace

Result<CheckpointResult> checkpoint_store(MvStore& store, storage::pager::Pager& pager, IO& io,
                                          const CheckpointOptions& opts) {
  if (!store.blocking_checkpoint_lock.try_write()) return make_error(NerthError::Busy());
  Held ckpt{&store.blocking_checkpoint_lock};
  if (!store.commit_lock.try_write()) return make_error(NerthError::Busy());
  Held commit{&store.commit_lock};

  CheckpointResult out;
  const uint64_t ts = store.last_committed_tx_ts.load(std::memory_order_acquire);
  const uint64_t durable = store.durable_txid_max.load(std::memory_order_acquire);
  out.checkpointed_ts = ts;

  // Tables and indexes created since the last checkpoint get their B-trees now; their ids are
  // replaced by the ids of those B-trees once the checkpoint is through, which needs the store free
  // of transactions (always so unless checkpoints are passive).
  std::map<MVTableId, bool> fresh;
  for (auto [id, is_index] : new_trees_in_schema(store, ts, durable)) {
    auto e = store.table_root(id);
    if (!e || e->root_page <= 0) fresh[id] = is_index;
  }
  if (!fresh.empty() && !store.txs.is_empty()) return make_error(NerthError::Busy());

  // One pager write transaction for the new trees, every row and the metadata row.
  std::shared_ptr<storage::pager::Pager> shared_pager(std::shared_ptr<storage::pager::Pager>(), &pager);
  TRY(IOExt::block(io, [&] { return pager.begin_read_tx(); }));
  if (auto b = pager.wal()->begin_write_tx(0); !b) {
    storage::pager::rollback_tx(pager, false);
    return make_error(std::move(b).error());
  }
  std::map<MVTableId, int64_t> allocated;
  DroppedTrees dropped;
  std::vector<SequenceRowGone> sequence_rows_gone;
  auto gather_and_write = [&]() -> Result<void> {
  // Dropped trees go first, so that the new ones may take their pages.
  dropped = TRY(dropped_trees(store, io, shared_pager, ts, durable));
  if (!dropped.ids.empty() && !store.txs.is_empty()) return make_error(NerthError::Busy());
  static const auto kAnyIndex = std::make_shared<const IndexInfo>();
  for (auto [root, is_index] : dropped.roots) {
    BTreeCursor c = is_index ? BTreeCursor(shared_pager, root, kAnyIndex) : BTreeCursor(shared_pager, root);
    TRY(IOExt::block(io, [&] { return c.btree_destroy(); }));
  }
  const std::set<MVTableId> gone(dropped.ids.begin(), dropped.ids.end());
  for (auto [id, is_index] : fresh) {
    const auto flags = is_index ? storage::pager::CreateBTreeFlags::kIndex : storage::pager::CreateBTreeFlags::kTable;
    allocated[id] = TRY(IOExt::block(io, [&] { return pager.btree_create({uint8_t(flags)}); }));
  }

  std::vector<RowWrite> writes;
  {
    auto it = store.rows.iter();
    while (auto e = it.next()) {
      if (gone.contains(e->key().table_id)) continue;
      const VersionChain& chain = *e->value();
      std::shared_lock l(chain.lock);
      auto st = state_at(chain, ts, durable, nullptr);
      if (!st) continue;
      RowWrite w;
      w.root = TRY(root_of(store, e->key().table_id, allocated));
      w.rowid = e->key().row_id;
      w.live = st->has_value();
      if (w.live) w.record.assign((**st)->begin(), (**st)->end());
      if (w.live && e->key().table_id == -1 && !allocated.empty()) TRY(patch_schema_root(w.record, allocated));
      writes.push_back(std::move(w));
    }
  }
  {
    auto indexes = store.index_rows.iter();
    while (auto ie = indexes.next()) {
      if (gone.contains(ie->key())) continue;
      auto entries = ie->value()->iter();
      while (auto e = entries.next()) {
        const VersionChain& chain = *e->value();
        std::shared_lock l(chain.lock);
        SharedIndexKey key;
        auto st = state_at(chain, ts, durable, &key);
        if (!st || !key) continue;
        RowWrite w;
        w.root = TRY(root_of(store, ie->key(), allocated));
        w.index = key->metadata;
        w.live = st->has_value();
        auto p = key->key.get_payload();
        w.record.assign(p.begin(), p.end());
        writes.push_back(std::move(w));
      }
    }
  }

    for (const RowWrite& w : writes) {
      TRY(write_one(pager, io, shared_pager, w));
      (w.live ? out.rows_written : out.rows_deleted)++;
    }
    if (opts.meta_root > 0) {
      std::vector<Value> vals{Value::from_text(MVCC_META_KEY), Value::integer(int64_t(ts))};
      auto rec = TRY(ImmutableRecord::from_values(std::span<const Value>(vals)));
      auto p = rec.get_payload();
      TRY(write_one(pager, io, shared_pager, RowWrite{opts.meta_root, true, 1, std::vector<uint8_t>(p.begin(), p.end()), nullptr}));
    }
    // Sequence backing tables are compacted while no transaction can read them.
    if (store.txs.is_empty()) sequence_rows_gone = TRY(compact_sequence_tables(io, pager, shared_pager, allocated));
    // The committed header's fields that transactions change go into page 1.
    std::optional<storage::sqlite3_ondisk::DatabaseHeader> header;
    {
      std::shared_lock hl(store.global_header_mu);
      header = store.global_header;
    }
    if (header)
      TRY(IOExt::block(io, [&] {
        return pager.with_header_mut([&](storage::sqlite3_ondisk::DatabaseHeader& h) {
          h.schema_cookie = header->schema_cookie;
          h.user_version = header->user_version;
          h.application_id = header->application_id;
        });
      }));
    // A failed sync is returned, never a stop of the process: the checkpoint fails, the logical log
    // keeps every frame and the next checkpoint writes the same rows again.
    return storage::pager::commit_tx_blocking(pager, storage::pager::CommitParams{0, 0, storage::wal::SyncMode::Full, true});
  };
  if (auto r = gather_and_write(); !r) {
    storage::pager::rollback_tx(pager, true);
    return make_error(std::move(r).error());
  }

  // The rows are in the database (through its write-ahead log, synced): the store forgets what the
  // file now holds before anything else can fail, so that a later checkpoint never writes, creates or
  // frees the same trees again.
  store.durable_txid_max.store(ts, std::memory_order_release);
  for (const SequenceRowGone& g : sequence_rows_gone)
    store.seqcompact_commit_delete(RowID{g.table, g.rowid}, g.columns, ts);
  if (!dropped.ids.empty()) store.forget_dropped_trees(dropped.ids);
  // A transaction open now may read the file through a snapshot of the write-ahead log taken
  // before this commit: the versions it may see stay in the store until a checkpoint finds none open.
  if (store.txs.is_empty()) store.drop_unused_row_versions(true);
  // The new trees are known by their root pages from now on, as a later open knows them; the ids
  // they had forward to them for schemas compiled before.
  if (!allocated.empty()) store.adopt_checkpointed_trees(allocated, ts);
  // Then into the file; the logical log is emptied only once that is done (replay passes over the
  // frames at or below the recorded timestamp in any case).
  {
    auto wal = pager.blocking_checkpoint(storage::wal::CheckpointMode{opts.wal_mode, std::nullopt},
                                         storage::wal::SyncMode::Full);
    if (wal) {
      out.wal_max_frame = wal->wal_max_frame;
      out.wal_backfilled = wal->wal_total_backfilled;
    } else if (opts.wal_mode == storage::wal::CheckpointMode::Kind::Passive && wal.error() == NerthError::Busy()) {
      // A passive checkpoint copies what readers allow, possibly nothing: the rows are in the
      // write-ahead log, synced by the commit, so the logical log is emptied all the same.
      if (auto w = pager.wal()) {
        out.wal_max_frame = w->get_max_frame_in_wal();
        out.wal_backfilled = w->backfill_frame();
      }
    } else {
      return std::unexpected(std::move(wal).error());
    }
  }
  if (store.durable) {
    Completion t = TRY(store.durable->truncate(ts));
    TRY(io.wait_for_completion(t));
    Completion s = TRY(store.durable->sync());
    TRY(io.wait_for_completion(s));
  }
  return out;
}

Result<std::optional<uint64_t>> read_persistent_tx_ts_max(storage::pager::Pager& pager, IO& io, int64_t meta_root) {
  std::shared_ptr<storage::pager::Pager> shared_pager(std::shared_ptr<storage::pager::Pager>(), &pager);
  BTreeCursor c(shared_pager, meta_root);
  auto found = TRY(IOExt::block(io, [&] { return c.seek(SeekKey::TableRowId(1), SeekOp::GE(true)); }));
  if (found == SeekResult::NotFound || !c.has_record()) return std::optional<uint64_t>();
  auto id = TRY(IOExt::block(io, [&] { return c.rowid(); }));
  if (!id || *id != 1) return std::optional<uint64_t>();
  const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
  if (!rec) return std::optional<uint64_t>();
  ValueRef v = TRY(rec->get_value(1));
  if (!v.is_integer() || v.as_integer() < 0)
    return make_error(corrupt(fmt::format("Invalid MVCC metadata value for {}", MVCC_META_KEY)));
  return std::optional<uint64_t>(uint64_t(v.as_integer()));
}

Result<RecoveryResult> bootstrap_store(MvStore& store, storage::pager::Pager& pager, const std::shared_ptr<IO>& io,
                                       std::string_view db_path, const BootstrapOptions& opts) {
  if (opts.multiprocess_wal)
    return make_error(NerthError::InvalidArgument("MVCC mode is not available with a write-ahead log shared by several processes"));
  for (int64_t p : opts.root_pages) {
    if (p <= 0) return make_error(corrupt(fmt::format("root_page={} must be positive", p)));
    if (!store.table_root(-p)) TRY(store.insert_table_id_to_rootpage(-p, RootEntry{p, 0, NO_TIMESTAMP, WalPos{}}));
    store.lower_next_table_id(-p);
  }
  if (opts.meta_root > 0) {
    TRY(IOExt::block(*io, [&] { return pager.begin_read_tx(); }));
    auto durable = read_persistent_tx_ts_max(pager, *io, opts.meta_root);
    storage::pager::end_read_tx(pager);
    if (!durable) return make_error(std::move(durable).error());
    store.durable_txid_max.store(durable->value_or(0), std::memory_order_release);
  }
  store.durable = TRY(Storage::open(io, db_path, opts.read_only, opts.encryption));
  return recover_logical_log(store, RecoveryOptions{opts.read_only, opts.index_info});
}

}  // namespace vantu::core::mvcc
