// Writing the store into the database file's B-trees, then emptying the logical log.
#include "engine/mvcc/database/checkpoint.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>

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

// The dropped trees are found in two parts: the store's schema rows first, then, when a row
// deleted since the last checkpoint or a deletion replayed from the log needs it, the file's
// schema table row by row.
struct DroppedScan {
  std::set<int64_t> gone, live, index_roots, changed_rowids, unread_rowids, in_file;

  // Whether the file's schema table must be read.
  bool scan_store(const MvStore& s, uint64_t ts, uint64_t durable) {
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
    return !gone.empty() || !unread_rowids.empty();
  }

  // One row of the file's schema table: rows no version changed are live as they stand.
  void file_row(int64_t rowid, std::span<const uint8_t> payload) {
    if (auto root = tree_root_of(payload, &index_roots)) {
      if (*root > 0) in_file.insert(*root);
      if (unread_rowids.contains(rowid)) gone.insert(*root);
      if (!changed_rowids.contains(rowid)) live.insert(*root);
    }
  }

  DroppedTrees finish() const {
    DroppedTrees out;
    for (int64_t root : gone) {
      if (live.contains(root)) continue;
      out.ids.push_back(root < 0 ? root : -root);
      if (root > 0 && in_file.contains(root)) out.roots.emplace_back(root, index_roots.contains(root));
    }
    return out;
  }
};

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

// Clears a flag the checkpoint set, however it ends.
struct HeldFlag {
  std::atomic<bool>* flag = nullptr;
  ~HeldFlag() {
    if (flag) flag->store(false, std::memory_order_release);
  }
};

// Records where the checkpoint's commit put the chains it wrote into the log: every version it
// wrote as of `ts` (ended by then, or else begun by then) is in the file from that position on.
void checkpoint_stamp_materialized(const std::vector<SharedChain>& chains, uint64_t ts, WalPos at) {
  for (const SharedChain& chain : chains) {
    std::unique_lock l(chain->lock);
    for (RowVersion& rv : chain->versions) {
      auto stamp = rv.end.get();
      if (!stamp) stamp = rv.begin.get();
      if (stamp && stamp->is_timestamp() && stamp->value <= ts) rv.materialized_at = at;
    }
  }
}

// The smallest log position a reader of the file may still read at: the oldest open transaction's,
// the oldest read mark a connection holds in the log, and the position the file is backfilled to.
WalPos gc_floor_reader_mark(MvStore& store, const storage::pager::Pager& pager) {
  WalPos mark = store.gc_floor();
  if (auto wal = pager.wal())
    if (auto f = wal->min_pinned_read_frame()) {
      const WalPos pinned{wal->connection_wal_pos().checkpoint_seq, *f};
      if (pinned < mark) mark = pinned;
    }
  return mark;
}

}  // namespace

struct CheckpointStateMachine::Impl {
  using S = State;
  MvStore& store;
  storage::pager::Pager& pager;
  std::shared_ptr<storage::pager::Pager> shared_pager;
  CheckpointOptions opts;
  bool passive;
  State state = S::Start;

  // What the machine holds, released by cleanup.
  bool running = false;  // the store's checkpoint_in_progress is this machine's
  bool ckpt_lock = false, commit_lock = false;
  bool read_begun = false, write_begun = false, committed = false;
  bool wal_checkpointing = false;
  std::optional<NerthError> failed;
  // A completion handed out as pending: a failed read or write is reported when the machine is
  // stepped again, except for the pager commit and the log checkpoint, which report their own.
  std::optional<Completion> pending;
  bool pending_reports = true;

  CheckpointResult out;
  uint64_t ts = 0, durable = 0;
  std::map<MVTableId, bool> fresh;
  std::map<MVTableId, int64_t> allocated;
  DroppedScan scan;
  DroppedTrees dropped;
  std::vector<RowWrite> writes;
  std::vector<SharedChain> written;  // the chains whose state this checkpoint writes
  std::vector<SequenceRowGone> sequence_rows_gone;
  std::optional<Completion> log_op;

  // Progress inside a state: an item index, a phase, and the cursor and record of the current item.
  size_t item = 0;
  int phase = 0;
  std::unique_ptr<BTreeCursor> cursor;
  ImmutableRecord rec;
  SeekResult found = SeekResult::NotFound;
  bool exact = false;
  int64_t file_rowid = 0;

  Impl(MvStore& s, storage::pager::Pager& p, const CheckpointOptions& o)
      : store(s),
        pager(p),
        shared_pager(std::shared_ptr<storage::pager::Pager>(), &p),
        opts(o),
        passive(s.experimental_mvcc_passive_checkpoint) {}

  ~Impl() { cleanup(); }

  void cleanup() {
    cursor.reset();
    if (wal_checkpointing) {
      pager.clear_checkpoint_state();
      wal_checkpointing = false;
    }
    if (write_begun && !committed) storage::pager::rollback_tx(pager, true);
    else if (read_begun && !committed) storage::pager::rollback_tx(pager, false);
    write_begun = read_begun = false;
    if (commit_lock) store.commit_lock.unlock();
    if (ckpt_lock) store.blocking_checkpoint_lock.unlock();
    commit_lock = ckpt_lock = false;
    if (running) store.checkpoint_in_progress.store(false, std::memory_order_release);
    running = false;
  }

  Result<IOResult<CheckpointResult>> fail(NerthError e) {
    failed = e;
    cleanup();
    state = S::Done;
    return std::unexpected(std::move(e));
  }

  Result<IOResult<CheckpointResult>> wait(IOCompletions io, bool reports = true) {
    pending = io.completion;
    pending_reports = reports;
    return IOResult<CheckpointResult>::IO(std::move(io));
  }

  Result<IOResult<CheckpointResult>> step();
  // One table row or index entry towards `w`: none while it waits for I/O (`io` set).
  Result<bool> write_row(const RowWrite& w, std::optional<IOCompletions>& io);
  void publish();
};

// Runs `expr` (a Result<IOResult<T>>): an error fails the machine, pending I/O returns from step()
// (the same call is made again when it is stepped next), and a value lands in `out`.
#define CKPT_IO(out, expr)                                                   \
  auto out##_r = (expr);                                                     \
  if (!out##_r) return fail(std::move(out##_r).error());                    \
  if (out##_r->is_io()) return wait(std::move(*out##_r).take_io());          \
  auto out = std::move(*out##_r).take()
#define CKPT_IO_VOID(expr)                                                   \
  do {                                                                       \
    auto r_ = (expr);                                                        \
    if (!r_) return fail(std::move(r_).error());                             \
    if (r_->is_io()) return wait(std::move(*r_).take_io());                  \
  } while (0)

Result<bool> CheckpointStateMachine::Impl::write_row(const RowWrite& w, std::optional<IOCompletions>& io) {
  // Each phase's call is made again after pending I/O.
  auto pend = [&](auto&& r) -> bool {
    if (r->is_io()) {
      io = std::move(*r).take_io();
      return true;
    }
    return false;
  };
  if (phase == 0) {
    rec = ImmutableRecord();
    if (!w.record.empty()) TRY(rec.start_serialization(w.record));
    cursor = w.index ? std::make_unique<BTreeCursor>(shared_pager, w.root, w.index)
                     : std::make_unique<BTreeCursor>(shared_pager, w.root);
    exact = false;
    phase = 1;
  }
  if (phase == 1) {
    auto r = w.index ? cursor->seek(SeekKey::IndexKey(rec), SeekOp::GE(true))
                     : cursor->seek(SeekKey::TableRowId(w.rowid), SeekOp::GE(true));
    if (!r) return std::unexpected(std::move(r).error());
    if (pend(r)) return false;
    found = std::move(*r).take();
    phase = w.index && found == SeekResult::TryAdvance ? 2 : 3;
  }
  if (phase == 2) {
    auto r = cursor->next();
    if (!r) return std::unexpected(std::move(r).error());
    if (pend(r)) return false;
    phase = 3;
  }
  if (phase == 3) {
    if (found != SeekResult::NotFound && cursor->has_record()) {
      if (!w.index) {
        auto r = cursor->rowid();
        if (!r) return std::unexpected(std::move(r).error());
        if (pend(r)) return false;
        auto id = std::move(*r).take();
        exact = id && *id == w.rowid;
      } else {
        auto r = cursor->record();
        if (!r) return std::unexpected(std::move(r).error());
        if (pend(r)) return false;
        const ImmutableRecord* at = std::move(*r).take();
        exact = at && std::ranges::equal(at->get_payload(), rec.get_payload());
      }
    }
    phase = 4;
  }
  if (phase == 4) {
    // Live: the table row is written over whatever holds its key; an index entry only when it is
    // missing. Deleted: removed when the tree holds it.
    const bool insert = w.live && !(w.index && exact);
    const bool remove = !w.live && exact;
    if (insert || remove) {
      auto r = insert ? cursor->insert(w.index ? BTreeKey::index_key(&rec) : BTreeKey::table_rowid(w.rowid, &rec))
                      : cursor->delete_();
      if (!r) return std::unexpected(std::move(r).error());
      if (pend(r)) return false;
    }
    cursor.reset();
    phase = 0;
  }
  return true;
}

void CheckpointStateMachine::Impl::publish() {
  // The rows are in the database (through its write-ahead log, synced): the store forgets what the
  // file now holds before anything else can fail, so that a later checkpoint never writes, creates
  // or frees the same trees again.
  if (passive) {
    // Readers that began before this commit read the file without it: the versions it wrote go
    // only once no reader is left below the position it ends at.
    checkpoint_stamp_materialized(written, ts, MvStore::connection_wal_pos(pager));
    // The publication runs under the clock's mutex: no transaction begins or commits meanwhile, and
    // the sequence rows compacted away end at the one tick it takes.
    bool idle = false;
    while (!store.checkpoint_publish_in_progress.compare_exchange_weak(idle, true, std::memory_order_acq_rel)) {
      idle = false;
      std::this_thread::yield();
    }
    HeldFlag publishing{&store.checkpoint_publish_in_progress};
    store.clock.get_timestamp([&](uint64_t tick) {
      // The compacted rows left the file in this checkpoint's commit; nothing committed since the
      // snapshot (the commit lock is held), so their deletions are in the file from there on too.
      std::vector<SharedChain> compacted;
      for (const SequenceRowGone& g : sequence_rows_gone) {
        store.seqcompact_commit_delete(RowID{g.table, g.rowid}, g.columns, tick);
        if (auto e = store.rows.get(RowID{g.table, g.rowid})) compacted.push_back(e->value());
      }
      checkpoint_stamp_materialized(compacted, tick, MvStore::connection_wal_pos(pager));
      if (!dropped.ids.empty()) store.forget_dropped_trees(dropped.ids);
      if (!allocated.empty()) store.adopt_checkpointed_trees(allocated, ts);
      store.durable_txid_max.store(ts, std::memory_order_release);
    });
    return;
  }
  store.durable_txid_max.store(ts, std::memory_order_release);
  for (const SequenceRowGone& g : sequence_rows_gone)
    store.seqcompact_commit_delete(RowID{g.table, g.rowid}, g.columns, ts);
  if (!dropped.ids.empty()) store.forget_dropped_trees(dropped.ids);
  // No transaction is open beside a blocking checkpoint but the one committing (when the commit
  // runs it), which has left the store by now.
  if (store.txs.is_empty()) store.drop_unused_row_versions(true);
  // The new trees are known by their root pages from now on, as a later open knows them; the ids
  // they had forward to them for schemas compiled before.
  if (!allocated.empty()) store.adopt_checkpointed_trees(allocated, ts);
}

Result<IOResult<CheckpointResult>> CheckpointStateMachine::Impl::step() {
  if (failed) return std::unexpected(*failed);
  if (pending) {
    const Completion c = std::move(*pending);
    pending.reset();
    if (pending_reports && c.finished() && !c.succeeded()) return fail(failed_operation_error(c, "checkpoint"));
  }
  for (;;) {
    switch (state) {
      case S::Start: {
        // Passive checkpoints run one at a time: a second one finds the first running and ends at
        // once, having done nothing.
        if (passive) {
          bool idle = false;
          if (!store.checkpoint_in_progress.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            state = S::Done;
            return IOResult<CheckpointResult>::Done(CheckpointResult{});
          }
          running = true;
        }
        if (!store.blocking_checkpoint_lock.try_write()) return fail(NerthError::Busy());
        ckpt_lock = true;
        if (!store.commit_lock.try_write()) return fail(NerthError::Busy());
        commit_lock = true;
        ts = store.last_committed_tx_ts.load(std::memory_order_acquire);
        durable = store.durable_txid_max.load(std::memory_order_acquire);
        out.checkpointed_ts = ts;
        // Tables and indexes created since the last checkpoint get their B-trees now; their ids are
        // replaced by the ids of those B-trees once the checkpoint is through, which needs the
        // store free of transactions (always so unless checkpoints are passive).
        for (auto [id, is_index] : new_trees_in_schema(store, ts, durable)) {
          auto e = store.table_root(id);
          if (!e || e->root_page <= 0) fresh[id] = is_index;
        }
        if (!fresh.empty() && !store.txs.is_empty()) return fail(NerthError::Busy());
        state = S::BeginPagerTxn;
        continue;
      }
      case S::BeginPagerTxn: {
        // One pager write transaction for the new trees, every row and the metadata row.
        if (!read_begun) {
          CKPT_IO_VOID(pager.begin_read_tx());
          read_begun = true;
        }
        if (auto b = pager.wal()->begin_write_tx(0); !b) return fail(std::move(b).error());
        write_begun = true;
        // Dropped trees go first, so that the new ones may take their pages.
        state = scan.scan_store(store, ts, durable) ? S::ReadSchemaTable : S::DestroyTrees;
        if (state == S::DestroyTrees) dropped = scan.finish();
        continue;
      }
      case S::ReadSchemaTable: {
        // The file's schema table: rewind, then per row its rowid and record, then the next row.
        if (phase == 0) {
          cursor = std::make_unique<BTreeCursor>(shared_pager, 1);
          phase = 1;
        }
        if (phase == 1) {
          CKPT_IO_VOID(cursor->rewind());
          phase = 2;
        }
        while (phase >= 2) {
          if (phase == 2) {
            if (!cursor->has_record()) break;
            CKPT_IO(id, cursor->rowid());
            file_rowid = id ? *id : 0;
            phase = id ? 3 : 4;
          }
          if (phase == 3) {
            CKPT_IO(at, cursor->record());
            if (at) scan.file_row(file_rowid, at->get_payload());
            phase = 4;
          }
          if (phase == 4) {
            CKPT_IO_VOID(cursor->next());
            phase = 2;
          }
        }
        cursor.reset();
        phase = 0;
        dropped = scan.finish();
        state = S::DestroyTrees;
        continue;
      }
      case S::DestroyTrees: {
        if (item == 0 && phase == 0 && !dropped.ids.empty() && !store.txs.is_empty()) return fail(NerthError::Busy());
        static const auto kAnyIndex = std::make_shared<const IndexInfo>();
        while (item < dropped.roots.size()) {
          auto [root, is_index] = dropped.roots[item];
          if (!cursor)
            cursor = is_index ? std::make_unique<BTreeCursor>(shared_pager, root, kAnyIndex)
                              : std::make_unique<BTreeCursor>(shared_pager, root);
          CKPT_IO(freed, cursor->btree_destroy());
          (void)freed;
          cursor.reset();
          ++item;
        }
        item = 0;
        state = S::CreateTrees;
        continue;
      }
      case S::CreateTrees: {
        for (auto [id, is_index] : fresh) {
          if (allocated.contains(id)) continue;
          const auto flags = is_index ? storage::pager::CreateBTreeFlags::kIndex : storage::pager::CreateBTreeFlags::kTable;
          CKPT_IO(root, pager.btree_create({uint8_t(flags)}));
          allocated[id] = root;
        }
        state = S::CollectRows;
        continue;
      }
      case S::CollectRows: {
        const std::set<MVTableId> gone(dropped.ids.begin(), dropped.ids.end());
        {
          auto it = store.rows.iter();
          while (auto e = it.next()) {
            if (gone.contains(e->key().table_id)) continue;
            const VersionChain& chain = *e->value();
            std::shared_lock l(chain.lock);
            auto st = state_at(chain, ts, durable, nullptr);
            if (!st) continue;
            RowWrite w;
            auto root = root_of(store, e->key().table_id, allocated);
            if (!root) return fail(std::move(root).error());
            w.root = *root;
            w.rowid = e->key().row_id;
            w.live = st->has_value();
            if (w.live) w.record.assign((**st)->begin(), (**st)->end());
            if (w.live && e->key().table_id == -1 && !allocated.empty())
              if (auto p = patch_schema_root(w.record, allocated); !p) return fail(std::move(p).error());
            writes.push_back(std::move(w));
            written.push_back(e->value());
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
              auto root = root_of(store, ie->key(), allocated);
              if (!root) return fail(std::move(root).error());
              w.root = *root;
              w.index = key->metadata;
              w.live = st->has_value();
              auto p = key->key.get_payload();
              w.record.assign(p.begin(), p.end());
              writes.push_back(std::move(w));
              written.push_back(e->value());
            }
          }
        }
        if (opts.meta_root > 0) {
          std::vector<Value> vals{Value::from_text(MVCC_META_KEY), Value::integer(int64_t(ts))};
          auto meta = ImmutableRecord::from_values(std::span<const Value>(vals));
          if (!meta) return fail(std::move(meta).error());
          auto p = meta->get_payload();
          writes.push_back(RowWrite{opts.meta_root, true, 1, std::vector<uint8_t>(p.begin(), p.end()), nullptr});
        }
        item = 0;
        phase = 0;
        state = S::WriteRow;
        continue;
      }
      case S::WriteRow: {
        while (item < writes.size()) {
          std::optional<IOCompletions> io;
          auto done = write_row(writes[item], io);
          if (!done) return fail(std::move(done).error());
          if (!*done) return wait(std::move(*io));
          // The metadata row is the last and is not counted.
          if (!(opts.meta_root > 0 && item + 1 == writes.size())) (writes[item].live ? out.rows_written : out.rows_deleted)++;
          ++item;
        }
        item = 0;
        state = S::CompactSequences;
        continue;
      }
      case S::CompactSequences: {
        // Sequence backing tables are compacted while no transaction can read them.
        if (store.txs.is_empty()) {
          auto gone = compact_sequence_tables(*pager.io(), pager, shared_pager, allocated);
          if (!gone) return fail(std::move(gone).error());
          sequence_rows_gone = std::move(*gone);
        }
        state = S::StageHeader;
        continue;
      }
      case S::StageHeader: {
        // The committed header's fields that transactions change go into page 1.
        std::optional<storage::sqlite3_ondisk::DatabaseHeader> header;
        {
          std::shared_lock hl(store.global_header_mu);
          header = store.global_header;
        }
        if (header)
          CKPT_IO_VOID(pager.with_header_mut([&](storage::sqlite3_ondisk::DatabaseHeader& h) {
            h.schema_cookie = header->schema_cookie;
            h.user_version = header->user_version;
            h.application_id = header->application_id;
          }));
        state = S::CommitPagerTxn;
        continue;
      }
      case S::CommitPagerTxn: {
        // A failed sync is returned, never a stop of the process: the checkpoint fails, the logical
        // log keeps every frame and the next checkpoint writes the same rows again. The commit
        // reports the failures of its own reads and writes.
        auto r = storage::pager::commit_tx(pager, storage::pager::CommitParams{0, 0, storage::wal::SyncMode::Full, true});
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return wait(std::move(*r).take_io(), false);
        committed = true;
        read_begun = write_begun = false;
        state = S::Publish;
        continue;
      }
      case S::Publish: {
        publish();
        state = S::CheckpointWal;
        continue;
      }
      case S::CheckpointWal: {
        // Then into the file; the logical log is emptied only once that is done (replay passes over
        // the frames at or below the recorded timestamp in any case).
        wal_checkpointing = true;
        auto wal = pager.checkpoint(storage::wal::CheckpointMode{opts.wal_mode, std::nullopt},
                                    storage::wal::SyncMode::Full, true);
        if (wal && wal->is_io()) return wait(std::move(*wal).take_io(), false);
        wal_checkpointing = false;
        if (wal) {
          auto done = std::move(*wal).take();
          out.wal_max_frame = done.wal_max_frame;
          out.wal_backfilled = done.wal_total_backfilled;
        } else {
          pager.clear_checkpoint_state();
          if (opts.wal_mode == storage::wal::CheckpointMode::Kind::Passive && wal.error() == NerthError::Busy()) {
            // A passive checkpoint copies what readers allow, possibly nothing: the rows are in the
            // write-ahead log, synced by the commit, so the logical log is emptied all the same.
            if (auto w = pager.wal()) {
              out.wal_max_frame = w->get_max_frame_in_wal();
              out.wal_backfilled = w->backfill_frame();
            }
          } else {
            return fail(std::move(wal).error());
          }
        }
        // How far the file holds the log now bounds what the next collections may drop.
        if (auto w = pager.wal()) {
          std::unique_lock l(store.backfill_floor_mu);
          store.backfill_floor = WalPos{w->connection_wal_pos().checkpoint_seq, w->backfill_frame()};
        }
        state = store.durable ? S::TruncateLogicalLog : S::Gc;
        continue;
      }
      case S::TruncateLogicalLog: {
        if (!log_op) {
          auto t = store.durable->truncate(ts);
          if (!t) return fail(std::move(t).error());
          log_op = std::move(*t);
        }
        if (!log_op->finished()) return wait(IOCompletions::Single(*log_op));
        if (!log_op->succeeded()) return wait(IOCompletions::Single(*log_op));
        log_op.reset();
        state = S::FsyncLogicalLog;
        continue;
      }
      case S::FsyncLogicalLog: {
        if (!log_op) {
          auto t = store.durable->sync();
          if (!t) return fail(std::move(t).error());
          log_op = std::move(*t);
        }
        if (!log_op->finished() || !log_op->succeeded()) return wait(IOCompletions::Single(*log_op));
        log_op.reset();
        state = S::Gc;
        continue;
      }
      case S::Gc: {
        // Versions written by this checkpoint go as soon as no reader needs the file as it was
        // before.
        if (passive) store.drop_unused_row_versions(store.txs.is_empty(), gc_floor_reader_mark(store, pager));
        cleanup();
        state = S::Done;
        return IOResult<CheckpointResult>::Done(std::move(out));
      }
      case S::Done:
        return std::unexpected(NerthError::InternalError("checkpoint_result not set"));
    }
  }
}

#undef CKPT_IO
#undef CKPT_IO_VOID

CheckpointStateMachine::CheckpointStateMachine(MvStore& store, storage::pager::Pager& pager, const CheckpointOptions& opts)
    : impl_(std::make_unique<Impl>(store, pager, opts)) {}

CheckpointStateMachine::~CheckpointStateMachine() = default;

Result<IOResult<CheckpointResult>> CheckpointStateMachine::step() { return impl_->step(); }

CheckpointStateMachine::State CheckpointStateMachine::state() const { return impl_->state; }

Result<CheckpointResult> checkpoint_store(MvStore& store, storage::pager::Pager& pager, IO& io,
                                          const CheckpointOptions& opts) {
  CheckpointStateMachine m(store, pager, opts);
  return step_to_end([&] { return m.step(); }, io);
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

struct BootstrapStateMachine::Impl {
  using S = BootstrapState;
  MvStore& store;
  storage::pager::Pager& pager;
  std::shared_ptr<storage::pager::Pager> shared_pager;
  std::shared_ptr<IO> io;
  std::string db_path;
  BootstrapOptions opts;
  S state = S::MapRootPages;
  int phase = 0;
  bool reading = false;
  std::unique_ptr<BTreeCursor> cursor;
  std::optional<Completion> pending;
  std::optional<LogRecoveryMachine> recovery;
  std::optional<NerthError> failed;

  Impl(MvStore& s, storage::pager::Pager& p, std::shared_ptr<IO> i, std::string path, BootstrapOptions o)
      : store(s),
        pager(p),
        shared_pager(std::shared_ptr<storage::pager::Pager>(), &p),
        io(std::move(i)),
        db_path(std::move(path)),
        opts(std::move(o)) {}
  ~Impl() { end_read(); }

  void end_read() {
    cursor.reset();
    if (reading) storage::pager::end_read_tx(pager);
    reading = false;
  }
  Result<IOResult<RecoveryResult>> fail(NerthError e) {
    end_read();
    failed = e;
    state = S::Done;
    return std::unexpected(std::move(e));
  }
  template <class T>
  Result<IOResult<RecoveryResult>> wait(Result<IOResult<T>>& r) {
    pending = r->io().completion;
    return IOResult<RecoveryResult>::IO(std::move(*r).take_io());
  }
  // The checkpointed timestamp is known: the log comes next.
  void durable_is(uint64_t ts) {
    end_read();
    store.durable_txid_max.store(ts, std::memory_order_release);
    phase = 0;
    state = S::OpenLog;
  }
  Result<IOResult<RecoveryResult>> step();
};

Result<IOResult<RecoveryResult>> BootstrapStateMachine::Impl::step() {
  if (failed) return std::unexpected(*failed);
  if (pending) {
    const Completion c = std::move(*pending);
    pending.reset();
    if (c.finished() && !c.succeeded()) return fail(failed_operation_error(c, "bootstrap"));
  }
  for (;;) {
    switch (state) {
      case S::MapRootPages: {
        if (opts.multiprocess_wal)
          return fail(NerthError::InvalidArgument("MVCC mode is not available with a write-ahead log shared by several processes"));
        for (int64_t p : opts.root_pages) {
          if (p <= 0) return fail(corrupt(fmt::format("root_page={} must be positive", p)));
          if (!store.table_root(-p))
            if (auto r = store.insert_table_id_to_rootpage(-p, RootEntry{p, 0, NO_TIMESTAMP, WalPos{}}); !r)
              return fail(std::move(r).error());
          store.lower_next_table_id(-p);
        }
        state = opts.meta_root > 0 ? S::ReadMetadata : S::OpenLog;
        continue;
      }
      case S::ReadMetadata: {
        // Row 1 of the metadata table, read in a read transaction of its own.
        if (phase == 0) {
          auto r = pager.begin_read_tx();
          if (!r) return fail(std::move(r).error());
          if (r->is_io()) return wait(r);
          reading = true;
          cursor = std::make_unique<BTreeCursor>(shared_pager, opts.meta_root);
          phase = 1;
        }
        if (phase == 1) {
          auto r = cursor->seek(SeekKey::TableRowId(1), SeekOp::GE(true));
          if (!r) return fail(std::move(r).error());
          if (r->is_io()) return wait(r);
          if (std::move(*r).take() == SeekResult::NotFound || !cursor->has_record()) {
            durable_is(0);
            continue;
          }
          phase = 2;
        }
        if (phase == 2) {
          auto r = cursor->rowid();
          if (!r) return fail(std::move(r).error());
          if (r->is_io()) return wait(r);
          auto id = std::move(*r).take();
          if (!id || *id != 1) {
            durable_is(0);
            continue;
          }
          phase = 3;
        }
        auto r = cursor->record();
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return wait(r);
        const ImmutableRecord* rec = std::move(*r).take();
        if (!rec) {
          durable_is(0);
          continue;
        }
        auto v = rec->get_value(1);
        if (!v) return fail(std::move(v).error());
        if (!v->is_integer() || v->as_integer() < 0)
          return fail(corrupt(fmt::format("Invalid MVCC metadata value for {}", MVCC_META_KEY)));
        durable_is(uint64_t(v->as_integer()));
        continue;
      }
      case S::OpenLog: {
        auto s = Storage::open(io, db_path, opts.read_only, opts.encryption);
        if (!s) return fail(std::move(s).error());
        store.durable = std::move(*s);
        recovery.emplace(store, RecoveryOptions{opts.read_only, opts.index_info});
        state = S::RecoverLogicalLog;
        continue;
      }
      case S::RecoverLogicalLog: {
        auto r = recovery->step();
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return IOResult<RecoveryResult>::IO(std::move(*r).take_io());
        recovery.reset();
        state = S::Done;
        return r;
      }
      case S::Done:
        return std::unexpected(NerthError::InternalError("bootstrap already done"));
    }
  }
}

BootstrapStateMachine::BootstrapStateMachine(MvStore& store, storage::pager::Pager& pager, std::shared_ptr<IO> io,
                                             std::string db_path, BootstrapOptions opts)
    : impl_(std::make_unique<Impl>(store, pager, std::move(io), std::move(db_path), std::move(opts))) {}

BootstrapStateMachine::~BootstrapStateMachine() = default;

Result<IOResult<RecoveryResult>> BootstrapStateMachine::bootstrap_nonblock() { return impl_->step(); }

BootstrapStateMachine::BootstrapState BootstrapStateMachine::state() const { return impl_->state; }

Result<RecoveryResult> bootstrap_store(MvStore& store, storage::pager::Pager& pager, const std::shared_ptr<IO>& io,
                                       std::string_view db_path, const BootstrapOptions& opts) {
  BootstrapStateMachine m(store, pager, io, std::string(db_path), opts);
  return step_to_end([&] { return m.bootstrap_nonblock(); }, *io);
}

}  // namespace vantu::core::mvcc
