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
  bool live = false;  // write it; else remove it
  // The table or index the row belongs to; 0 for the metadata row, which is written last.
  MVTableId table = 0;
  CheckpointRow row;
};

// The order rows reach the B-trees: the schema table (-1) first, then -2, -3 and so on; within
// one tree, rows keep the order they were collected in (ascending keys). The metadata row stays last.
bool checkpoint_write_before(const RowWrite& a, const RowWrite& b) {
  if ((a.table == 0) != (b.table == 0)) return b.table == 0;
  return a.table > b.table;
}

// Whether the row after `prev` (through the same cursor) must seek: it need not only when both
// are table rows of one tree, the previous one written, with consecutive rowids.
bool checkpoint_requires_seek(const RowWrite* prev, const RowWrite& w) {
  return !(prev && prev->live && w.live && prev->table != 0 && prev->table == w.table && !prev->row.index &&
           !w.row.index && prev->row.rowid != INT64_MAX && prev->row.rowid + 1 == w.row.rowid);
}

// The commit timestamp of a stamp: the stamp itself, or the commit of the transaction it still
// names (a commit publishes Committed before it rewrites its stamps); none while uncommitted.
std::optional<uint64_t> checkpoint_committed_at(const MvStore& s, const PackedTs& stamp) {
  auto t = stamp.get();
  if (!t) return std::nullopt;
  if (t->is_timestamp()) return t->value;
  auto st = lookup_tx_state(s.txs, s.finalized_tx_states, t->value);
  if (st && st->kind == TransactionState::Kind::Committed) return st->ts;
  return std::nullopt;
}

// The chain's state as of `ts`, when it changed after `durable`: the live version's record, or
// none for a row deleted by then. Nothing when no version changed in (durable, ts].
std::optional<std::optional<RowData>> state_at(const MvStore& s, const VersionChain& chain, uint64_t ts,
                                               uint64_t durable, SharedIndexKey* key) {
  bool changed = false;
  const RowVersion* live = nullptr;
  for (const RowVersion& rv : chain.versions) {
    auto b = checkpoint_committed_at(s, rv.begin);
    auto e = checkpoint_committed_at(s, rv.end);
    auto in_window = [&](const std::optional<uint64_t>& t) { return t && *t > durable && *t <= ts; };
    changed |= in_window(b) || in_window(e);
    const bool begun = b && *b <= ts;
    const bool ended = e && *e <= ts;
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
    auto st = state_at(s, chain, ts, durable, nullptr);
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
// ts names any more: their ids with the timestamp of the deletion, and the root pages of those that
// have a B-tree in the file, which this checkpoint frees. A root page is freed only while the
// file's schema table still names it, so a checkpoint that stopped after its pager commit never
// frees a page twice.
struct DroppedTree {
  MVTableId id = 0;
  uint64_t dropped_ts = 0;
  bool had_tree = false;  // a B-tree of the file backed it (a checkpoint made it)
};
struct DroppedTrees {
  std::vector<DroppedTree> trees;
  std::vector<std::pair<int64_t, bool>> roots;  // root page, is an index
  std::vector<MVTableId> ids() const {
    std::vector<MVTableId> out;
    for (const DroppedTree& t : trees) out.push_back(t.id);
    return out;
  }
};

// The dropped trees are found in two parts: the store's schema rows first, then, when a row
// deleted since the last checkpoint or a deletion replayed from the log needs it, the file's
// schema table row by row.
struct DroppedScan {
  std::set<int64_t> live, index_roots, changed_rowids, in_file;
  std::map<int64_t, uint64_t> gone;            // root page named by a deleted row, when it went
  std::map<int64_t, uint64_t> unread_rowids;   // rows of the file deleted through the log, when

  // Whether the file's schema table must be read.
  bool scan_store(const MvStore& s, uint64_t ts, uint64_t durable) {
    using namespace skiplist;
    auto range = s.rows.range(included(RowID{-1, INT64_MIN}), included(RowID{-1, INT64_MAX}));
    while (auto e = range.next()) {
      const VersionChain& chain = *e->value();
      std::shared_lock l(chain.lock);
      auto st = state_at(s, chain, ts, durable, nullptr);
      if (!st) continue;
      changed_rowids.insert(e->key().row_id);
      if (st->has_value())
        if (auto root = tree_root_of(***st)) live.insert(*root);
      for (const RowVersion& rv : chain.versions) {
        auto end = checkpoint_committed_at(s, rv.end);
        if (!end || *end <= durable || *end > ts) continue;
        if (!rv.row.data) {
          // A deletion replayed from the log: the row it hid is the file's.
          unread_rowids[e->key().row_id] = *end;
          continue;
        }
        if (auto root = tree_root_of(*rv.row.data, &index_roots)) gone[*root] = *end;
      }
    }
    return !gone.empty() || !unread_rowids.empty();
  }

  // One row of the file's schema table: rows no version changed are live as they stand.
  void file_row(int64_t rowid, std::span<const uint8_t> payload) {
    if (auto root = tree_root_of(payload, &index_roots)) {
      if (*root > 0) in_file.insert(*root);
      if (auto u = unread_rowids.find(rowid); u != unread_rowids.end()) gone[*root] = u->second;
      if (!changed_rowids.contains(rowid)) live.insert(*root);
    }
  }

  // `owner`: the id that owned a root page when its schema row was deleted; `tree_of`: the root
  // page a checkpoint gave a table id, if any.
  DroppedTrees finish(const std::function<std::optional<MVTableId>(int64_t, uint64_t)>& owner,
                      const std::function<std::optional<int64_t>(MVTableId)>& tree_of) const {
    DroppedTrees out;
    for (auto [root, when] : gone) {
      if (live.contains(root)) continue;
      MVTableId id = root;
      int64_t page = 0;
      if (root > 0) {
        id = owner(root, when).value_or(-root);
        page = root;
      } else if (auto p = tree_of(root)) {
        page = *p;
      }
      // The page may be named by a live row under the table's other name.
      if (page > 0 && live.contains(page)) continue;
      if (page > 0)
        for (int64_t r : live)
          if (r < 0 && tree_of(r) == page) page = -1;
      if (page < 0) continue;
      out.trees.push_back(DroppedTree{id, when, page > 0});
      if (page > 0 && in_file.contains(page)) out.roots.emplace_back(page, index_roots.contains(root));
    }
    return out;
  }
};

// A schema row whose root page is a table id with a B-tree names the B-tree.
Result<void> patch_schema_root(std::vector<uint8_t>& record, const std::function<std::optional<int64_t>(MVTableId)>& tree_of) {
  auto values = record::values_owned(std::span<const uint8_t>(record));
  if (!values) return make_error(corrupt("sqlite_schema row cannot be read"));
  if (values->size() < 4 || !(*values)[3].is_integer() || (*values)[3].as_integer() >= 0) return {};
  auto page = tree_of((*values)[3].as_integer());
  if (!page) return {};
  (*values)[3] = Value::integer(*page);
  auto rec = TRY(ImmutableRecord::from_values(std::span<const Value>(*values)));
  auto p = rec.get_payload();
  record.assign(p.begin(), p.end());
  return {};
}

Result<int64_t> root_of(std::optional<int64_t> root, MVTableId id) {
  if (!root)
    return make_error(NerthError::InternalError(
        fmt::format("checkpoint: table {} has no B-tree; tables created since the last checkpoint cannot be written", id)));
  return *root;
}

// A row of a sequence's backing table that the checkpoint removed from the file.
struct SequenceRowGone {
  MVTableId table = 0;
  int64_t rowid = 0;
  uint64_t columns = 0;
};

constexpr std::string_view kSequenceBackingPrefix = "__vantu_internal_seq_";

// The root page of a schema-table record naming a sequence's backing table, else 0.
int64_t sequence_backing_root(std::span<const uint8_t> record) {
  auto values = record::values(record);
  if (values && values->size() >= 4 && (*values)[0].is_text() && (*values)[0].as_text() == "table" &&
      (*values)[1].is_text() && (*values)[1].as_text().starts_with(kSequenceBackingPrefix) && (*values)[3].is_integer() &&
      (*values)[3].as_integer() > 0)
    return (*values)[3].as_integer();
  return 0;
}

// The compaction of the sequences' backing tables, step by step. Sequences advanced in
// transactions of their own add a state row per advance to their backing tables: every row but
// the current one (the greatest value, the least for a descending sequence) is deleted from the
// file. The backing tables are found by name in the file's schema table as this checkpoint wrote
// it; each table's rows are read, then the ones to go are deleted one by one through the delete
// machine. `gone` lists them, for the store to forget at publication.
//
//   ScanSchema -> (next job) ReadJob -> DeleteRows -> (next job) ... -> Done
struct SeqCompactDriver {
  enum class Phase : uint8_t { ScanSchema, ReadJob, DeleteRows, Done };
  Phase phase = Phase::ScanSchema;
  // Inside a scan: 0 rewind, 1 the current row's rowid, 2 its record, 3 the next row.
  int scan = 0;
  std::unique_ptr<BTreeCursor> cursor;
  std::vector<int64_t> roots;  // the jobs: backing tables by root page
  size_t job = 0;
  MVTableId job_id = 0;
  int64_t rowid = 0;
  bool has_rowid = false;
  bool descending = false;
  std::vector<std::pair<int64_t, uint64_t>> rows;  // the job's rows: rowid, column count
  size_t next_delete = 0;
  CheckpointRow delete_row;
  std::shared_ptr<BTreeCursor> delete_cursor;
  std::optional<StateMachine<DeleteRowStateMachine>> deleter;
  std::vector<SequenceRowGone> gone;
};

// Clears a flag the checkpoint set, however it ends.
struct HeldFlag {
  std::atomic<bool>* flag = nullptr;
  ~HeldFlag() {
    if (flag) flag->store(false, std::memory_order_release);
  }
};

// Records where the checkpoint's commit put the chains it wrote into the log: every version it
// wrote as of `ts` (ended by then, or else begun by then) is in the file from that position on.
void checkpoint_stamp_materialized(const MvStore& s, const std::vector<SharedChain>& chains, uint64_t ts, WalPos at) {
  for (const SharedChain& chain : chains) {
    std::unique_lock l(chain->lock);
    for (RowVersion& rv : chain->versions) {
      auto when = checkpoint_committed_at(s, rv.end.is_none() ? rv.begin : rv.end);
      if (when && *when <= ts) rv.materialized_at = at;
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

using storage::btree::CursorValidState;

namespace {

// The key a row is found by: its serialized record (an index entry's whole key), empty for a
// deleted table row.
Result<void> load_row_key(const CheckpointRow& row, ImmutableRecord& key) {
  key = ImmutableRecord();
  if (!row.record.empty()) TRY(key.start_serialization(row.record));
  return {};
}

// Positions the cursor at the row: by rowid in a table, by the whole entry in an index.
Result<IOResult<SeekResult>> seek_row_key(BTreeCursor& c, const CheckpointRow& row, const ImmutableRecord& key) {
  return row.index ? c.seek(SeekKey::IndexKey(key), SeekOp::GE(true))
                   : c.seek(SeekKey::TableRowId(row.rowid), SeekOp::GE(true));
}

// Whether the cursor stands on an index entry equal to key.
Result<IOResult<bool>> stands_on_entry(BTreeCursor& c, const ImmutableRecord& key) {
  auto at = TRY(c.record());
  if (at.is_io()) return IOResult<bool>::IO(std::move(at).take_io());
  const ImmutableRecord* present = std::move(at).take();
  return IOResult<bool>::Done(present && std::ranges::equal(present->get_payload(), key.get_payload()));
}

}  // namespace

WriteRowStateMachine::WriteRowStateMachine(const CheckpointRow& row, std::shared_ptr<BTreeCursor> cursor,
                                           bool requires_seek)
    : row_(&row), cursor_(std::move(cursor)), requires_seek_(requires_seek) {}

Result<TransitionResult<std::monostate>> WriteRowStateMachine::step() {
  using T = TransitionResult<std::monostate>;
  using S = WriteRowState;
  BTreeCursor& c = *cursor_;
  switch (state_) {
    case S::Initial: {
      TRY(load_row_key(*row_, record_));
      // After the previous row's insert and step the cursor stands on the entry following it: the
      // next rowid goes right there while that entry is on the same leaf.
      const bool in_place = !requires_seek_ && c.valid_state() == CursorValidState::Valid && c.has_record() &&
                            !c.stack().empty() && c.stack().current() <= storage::btree::kBtreeMaxDepth &&
                            c.stack().current_cell_index() >= 1;
      state_ = in_place ? S::Insert : S::Seek;
      return T::Continue();
    }
    case S::Seek: {
      auto r = seek_row_key(c, *row_, record_);
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      const SeekResult found = std::move(*r).take();
      matched_ = found != SeekResult::NotFound;
      if (found == SeekResult::TryAdvance && row_->index) {
        state_ = S::Advance;
        return T::Continue();
      }
      VANTU_ASSERT(c.valid_state() == CursorValidState::Valid, "self.cursor.write().valid_state == CursorValidState :: Valid");
      state_ = S::Insert;
      return T::Continue();
    }
    case S::Advance: {
      auto r = c.next();
      if (!r) return std::unexpected(NerthError::InternalError(r.error().to_string()));
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      if (!c.has_record())
        return std::unexpected(NerthError::InternalError("MVCC checkpoint index insert did not land on the matched interior record"));
      state_ = S::Insert;
      return T::Continue();
    }
    case S::Insert: {
      if (row_->index && matched_ && c.has_record()) {
        // An index entry the tree already holds stays as it is: its page is not made dirty.
        auto same = stands_on_entry(c, record_);
        if (!same) return std::unexpected(std::move(same).error());
        if (same->is_io()) return T::Io(std::move(*same).take_io());
        if (std::move(*same).take()) {
          finished_ = true;
          return T::Done(std::monostate{});
        }
      }
      auto r = c.insert(row_->index ? BTreeKey::index_key(&record_) : BTreeKey::table_rowid(row_->rowid, &record_));
      if (!r) return std::unexpected(NerthError::InternalError(r.error().to_string()));
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      state_ = S::Next;
      return T::Continue();
    }
    case S::Next: {
      auto r = c.next();
      if (!r) return std::unexpected(NerthError::InternalError(r.error().to_string()));
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      finished_ = true;
      return T::Done(std::monostate{});
    }
  }
  VANTU_PANIC("unreachable write row state");
}

DeleteRowStateMachine::DeleteRowStateMachine(const CheckpointRow& row, MVTableId table_id,
                                             std::shared_ptr<BTreeCursor> cursor)
    : row_(&row), table_id_(table_id), cursor_(std::move(cursor)) {}

Result<IOResult<bool>> DeleteRowStateMachine::at_key() {
  BTreeCursor& c = *cursor_;
  if (!c.has_record()) return IOResult<bool>::Done(false);
  if (!row_->index) {
    auto id = TRY(c.rowid());
    if (id.is_io()) return IOResult<bool>::IO(std::move(id).take_io());
    const auto got = std::move(id).take();
    return IOResult<bool>::Done(got && *got == row_->rowid);
  }
  return stands_on_entry(c, record_);
}

Result<TransitionResult<std::monostate>> DeleteRowStateMachine::step() {
  using T = TransitionResult<std::monostate>;
  using S = DeleteRowState;
  BTreeCursor& c = *cursor_;
  // A key the tree does not hold: nothing to remove.
  auto absent = [&] {
    finished_ = true;
    return T::Done(std::monostate{});
  };
  switch (state_) {
    case S::Initial:
      TRY(load_row_key(*row_, record_));
      state_ = S::Seek;
      return T::Continue();
    case S::Seek: {
      auto r = seek_row_key(c, *row_, record_);
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      const SeekResult found = std::move(*r).take();
      if (found == SeekResult::NotFound) return absent();
      state_ = found == SeekResult::TryAdvance ? S::Advance : S::Delete;
      return T::Continue();
    }
    case S::Advance: {
      auto r = c.next();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      state_ = S::Delete;
      return T::Continue();
    }
    case S::Delete: {
      if (!confirmed_) {
        auto at = at_key();
        if (!at) return std::unexpected(std::move(at).error());
        if (at->is_io()) return T::Io(std::move(*at).take_io());
        if (!std::move(*at).take()) return absent();
        confirmed_ = true;
      }
      auto r = c.delete_();
      if (!r) return std::unexpected(NerthError::InternalError(r.error().to_string()));
      if (r->is_io()) return T::Io(std::move(*r).take_io());
      finished_ = true;
      return T::Done(std::monostate{});
    }
  }
  VANTU_PANIC("unreachable delete row state");
}


namespace {

// One change of the root-page map a checkpoint stages while it writes and applies once its pager
// commit is through.
struct RootMapOp {
  enum class Kind : uint8_t { Alloc, Retire, Remove };
  Kind kind;
  MVTableId id = 0;
  int64_t root = 0;   // Alloc
  uint64_t ts = 0;    // Retire
};

// The newest-first walk of a chain for the version visible at `ts`, by timestamps alone.
const RowVersion* schema_view_visible(const VersionChain& chain, uint64_t ts) {
  for (const RowVersion& rv : chain.versions) {
    auto b = rv.begin.get();
    auto e = rv.end.get();
    if (!b || !b->is_timestamp() || b->value > ts) continue;
    if (e && e->is_timestamp() && e->value <= ts) continue;
    return &rv;
  }
  return nullptr;
}

}  // namespace

BuildLocalSchemaViewStateMachine::BuildLocalSchemaViewStateMachine(std::unique_ptr<BTreeCursor> cursor,
                                                                   const MvStore& store, uint64_t snapshot_ts)
    : cursor_(std::move(cursor)), store_(store), snapshot_ts_(snapshot_ts) {}

BuildLocalSchemaViewStateMachine::~BuildLocalSchemaViewStateMachine() = default;

Result<IOResult<SchemaView>> BuildLocalSchemaViewStateMachine::step() {
  using R = IOResult<SchemaView>;
  if (phase_ == 5) return make_error(NerthError::InternalError("StateMachine::transition: state machine is finalized"));
  // Phase after phase until a cursor call waits for I/O or the view is built.
  for (;;) switch (phase_) {
    case 0: {
      auto r = cursor_->rewind();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return R::IO(std::move(*r).take_io());
      phase_ = 1;
      break;
    }
    case 1: {
      if (!cursor_->has_record()) {
        phase_ = 4;
        break;
      }
      auto r = cursor_->rowid();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return R::IO(std::move(*r).take_io());
      auto id = std::move(*r).take();
      if (id) current_rowid_ = *id;
      phase_ = id ? 2 : 3;
      break;
    }
    case 2: {
      auto r = cursor_->record();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return R::IO(std::move(*r).take_io());
      if (const ImmutableRecord* rec = std::move(*r).take()) {
        auto p = rec->get_payload();
        view_.file_rows[current_rowid_].assign(p.begin(), p.end());
      }
      phase_ = 3;
      break;
    }
    case 3: {
      auto r = cursor_->next();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) return R::IO(std::move(*r).take_io());
      phase_ = 1;
      break;
    }
    case 4: {
      // The store's schema rows as of the snapshot over the file's: a row visible then replaces the
      // file's, a row whose history up to then ended it removes it, a row whose history lies after
      // the snapshot (or is uncommitted) leaves the file's as it is.
      view_.rows = view_.file_rows;
      using namespace skiplist;
      auto range = store_.rows.range(included(RowID{-1, INT64_MIN}), included(RowID{-1, INT64_MAX}));
      while (auto e = range.next()) {
        const int64_t rowid = e->key().row_id;
        const VersionChain& chain = *e->value();
        std::shared_lock l(chain.lock);
        if (const RowVersion* rv = schema_view_visible(chain, snapshot_ts_)) {
          VANTU_ASSERT(rv->row.data != nullptr, "present schema version must carry row data at snapshot_ts");
          view_.rows[rowid].assign(rv->row.data->begin(), rv->row.data->end());
          continue;
        }
        const bool seen = std::any_of(chain.versions.begin(), chain.versions.end(), [&](const RowVersion& rv) {
          auto b = rv.begin.get();
          auto en = rv.end.get();
          return (b && b->is_timestamp() && b->value <= snapshot_ts_) || (en && en->is_timestamp() && en->value <= snapshot_ts_);
        });
        if (seen) view_.rows.erase(rowid);
      }
      phase_ = 5;
      cursor_.reset();
      return R::Done(std::move(view_));
    }
  }
}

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
  // B-trees this checkpoint made (id to root page) and the root-map changes it publishes.
  std::map<MVTableId, int64_t> staged_roots;
  std::vector<RootMapOp> root_map_ops;
  DroppedScan scan;
  DroppedTrees dropped;
  // Passive checkpoints: the schema as of the snapshot.
  std::optional<BuildLocalSchemaViewStateMachine> schema_view_machine;
  std::vector<RowWrite> writes;
  std::vector<SharedChain> written;  // the chains whose state this checkpoint writes
  std::vector<SequenceRowGone> sequence_rows_gone;
  std::optional<SeqCompactDriver> sequence_compaction;
  std::optional<Completion> log_op;
  // The garbage collection's sweep, its batch and its marks.
  static constexpr size_t kGcBatch = 1024;
  std::optional<MvStore::GcSweep> gc_sweep;
  bool gc_remove_empty = false, finish_gc = false;
  std::optional<WalPos> gc_floor;

  // Progress inside a state: an item index, a phase, and the cursor and record of the current item.
  size_t item = 0;
  int phase = 0;
  std::unique_ptr<BTreeCursor> cursor;
  // The row being written or deleted, and the cursor of its tree, kept for the rows of that tree
  // that follow (they come in key order).
  std::optional<StateMachine<WriteRowStateMachine>> write_row_machine;
  std::optional<StateMachine<DeleteRowStateMachine>> delete_row_machine;
  std::shared_ptr<BTreeCursor> row_cursor;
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
    sequence_compaction.reset();
    write_row_machine.reset();
    delete_row_machine.reset();
    row_cursor.reset();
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
  void ckpt_rootmap_alloc(MVTableId id, int64_t root) {
    staged_roots[id] = root;
    root_map_ops.push_back(RootMapOp{RootMapOp::Kind::Alloc, id, root, 0});
  }
  void ckpt_rootmap_retire(MVTableId id, uint64_t when) {
    root_map_ops.push_back(RootMapOp{RootMapOp::Kind::Retire, id, 0, when});
  }
  // `when`: the drop, for readers older than it.
  void ckpt_rootmap_remove(MVTableId id, uint64_t when) {
    root_map_ops.push_back(RootMapOp{RootMapOp::Kind::Remove, id, 0, when});
  }
  // The B-tree a table id has as of this checkpoint: made by it, or by an earlier one.
  std::optional<int64_t> resolve_checkpoint_root(MVTableId id) const {
    if (auto it = staged_roots.find(id); it != staged_roots.end()) return it->second;
    auto e = store.table_root(id);
    if (e && e->root_page > 0) return e->root_page;
    return std::nullopt;
  }
  // Which table id owned B-tree `root` when its schema row was deleted at `when`.
  std::optional<MVTableId> resolve_dropped_binding(int64_t root, uint64_t when) const {
    auto it = store.table_id_to_rootpage.iter();
    while (auto e = it.next()) {
      const RootEntry& r = e->value();
      if (r.root_page == root && r.allocated_ts < when && when <= r.retired_ts) return e->key();
    }
    return std::nullopt;
  }
  DroppedTrees finish_dropped() const {
    return scan.finish([this](int64_t root, uint64_t when) { return resolve_dropped_binding(root, when); },
                       [this](MVTableId id) { return resolve_checkpoint_root(id); });
  }
  // Stages what publication does with the dropped trees.
  void stage_dropped() {
    for (const DroppedTree& t : dropped.trees) {
      if (t.had_tree) ckpt_rootmap_retire(t.id, t.dropped_ts);
      else ckpt_rootmap_remove(t.id, t.dropped_ts);
    }
  }
  // Applies the staged root-map changes: removals and retirements first, so that a page freed and
  // taken again in this checkpoint ends with one current owner.
  void apply_root_map_ops(WalPos visible);
  // The commit lock, tried: passive checkpoints take it only where they need it.
  bool ensure_commit_lock() {
    if (!commit_lock) commit_lock = store.commit_lock.try_write();
    return commit_lock;
  }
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

void CheckpointStateMachine::Impl::apply_root_map_ops(WalPos visible) {
  std::vector<RootMapOp> ops = std::move(root_map_ops);
  root_map_ops.clear();
  const bool idle = store.txs.is_empty();
  for (const RootMapOp& op : ops) {
    if (op.kind == RootMapOp::Kind::Retire) {
      store.retire_rootpage(op.id, op.ts);
    } else if (op.kind == RootMapOp::Kind::Remove) {
      store.remove_table_id_to_rootpage(op.id);
      if (idle) {
        store.forget_dropped_trees(std::span<const MVTableId>(&op.id, 1));
      } else {
        // Transactions older than the drop may still read the table from the store: its versions
        // go with the entry once none is left (gc_rootpage_entries).
        (void)store.insert_table_id_to_rootpage(op.id, RootEntry{0, 0, op.ts, WalPos{}});
      }
    }
  }
  for (const RootMapOp& op : ops)
    if (op.kind == RootMapOp::Kind::Alloc) store.record_rootpage_alloc(op.id, op.root, ts, WalPos::unset());
  for (const auto& [id, root] : staged_roots) {
    (void)root;
    store.publish_rootpage_visible(id, visible);
  }
  staged_roots.clear();
}

void CheckpointStateMachine::Impl::publish() {
  // The rows are in the database (through its write-ahead log, synced): the store learns what the
  // file now holds before anything else can fail, so that a later checkpoint never writes, creates
  // or frees the same trees again.
  if (passive) {
    // Readers that began before this commit read the file without it: the versions it wrote go
    // only once no reader is left below the position it ends at, and they see the new trees from
    // there on.
    const WalPos at = MvStore::connection_wal_pos(pager);
    checkpoint_stamp_materialized(store, written, ts, at);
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
      // snapshot (compaction holds the commit lock), so their deletions are in the file from there
      // on too.
      std::vector<SharedChain> compacted;
      for (const SequenceRowGone& g : sequence_rows_gone) {
        store.seqcompact_commit_delete(RowID{g.table, g.rowid}, g.columns, tick);
        if (auto e = store.rows.get(RowID{g.table, g.rowid})) compacted.push_back(e->value());
      }
      checkpoint_stamp_materialized(store, compacted, tick, at);
      apply_root_map_ops(at);
      store.durable_txid_max.store(ts, std::memory_order_release);
    });
    return;
  }
  if (const WalPos end = MvStore::connection_wal_pos(pager); !end.is_unset()) {
    std::unique_lock l(store.backfill_floor_mu);
    store.blocking_checkpoint_end = end;
  }
  store.durable_txid_max.store(ts, std::memory_order_release);
  for (const SequenceRowGone& g : sequence_rows_gone)
    store.seqcompact_commit_delete(RowID{g.table, g.rowid}, g.columns, ts);
  // No transaction is open beside a blocking checkpoint but the one committing (when the commit
  // runs it), which has left the store by now: every reader sees the new trees.
  apply_root_map_ops(WalPos{});
  store.gc_rootpage_entries(store.compute_lwm());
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
        if (passive) {
          // Commits go on beside a passive checkpoint: it writes what was committed at its
          // snapshot, the newest commit below every commit still in progress.
          ts = store.clock.with_next([&](uint64_t) {
            uint64_t snap = store.last_committed_tx_ts.load(std::memory_order_acquire);
            auto it = store.txs.iter();
            while (auto e = it.next()) {
              const TransactionState st = e->value()->state.load();
              if (st.kind == TransactionState::Kind::Preparing && st.ts <= snap) snap = st.ts == 0 ? 0 : st.ts - 1;
            }
            return snap;
          });
          durable = store.durable_txid_max.load(std::memory_order_acquire);
          out.checkpointed_ts = ts;
          state = S::BuildSchemaView;
          continue;
        }
        if (!store.commit_lock.try_write()) return fail(NerthError::Busy());
        commit_lock = true;
        ts = store.last_committed_tx_ts.load(std::memory_order_acquire);
        durable = store.durable_txid_max.load(std::memory_order_acquire);
        out.checkpointed_ts = ts;
        // Tables and indexes created since the last checkpoint get their B-trees now.
        for (auto [id, is_index] : new_trees_in_schema(store, ts, durable))
          if (!resolve_checkpoint_root(id)) fresh[id] = is_index;
        state = S::BeginPagerTxn;
        continue;
      }
      case S::BuildSchemaView: {
        // The schema as of the snapshot, in a read transaction of the file that the write
        // transaction then continues.
        if (!schema_view_machine) {
          if (!read_begun) {
            CKPT_IO_VOID(pager.begin_read_tx());
            read_begun = true;
          }
          schema_view_machine.emplace(std::make_unique<BTreeCursor>(shared_pager, 1), store, ts);
        }
        CKPT_IO(view, schema_view_machine->step());
        schema_view_machine.reset();
        fresh.clear();
        for (const auto& [rowid, rec] : view.rows) {
          (void)rowid;
          std::set<int64_t> index_roots;
          if (auto root = tree_root_of(rec, &index_roots); root && *root < 0 && !resolve_checkpoint_root(*root))
            fresh[*root] = index_roots.contains(*root);
        }
        // New trees are known in the log by their root pages from their publication on: no frame
        // naming them otherwise may outlive this checkpoint, so it holds the commit lock from a
        // snapshot with no commit in progress until it has published them.
        if (!fresh.empty() && !commit_lock) {
          if (!ensure_commit_lock()) return wait(IOCompletions::Single(Completion()));
          const uint64_t last = store.last_committed_tx_ts.load(std::memory_order_acquire);
          bool preparing = false;
          auto it = store.txs.iter();
          while (auto e = it.next()) preparing |= e->value()->state.load().kind == TransactionState::Kind::Preparing;
          if (preparing) {
            store.commit_lock.unlock();
            commit_lock = false;
            return wait(IOCompletions::Single(Completion()));
          }
          if (last != ts) {
            // Commits landed since the snapshot: the view is taken again at the newest.
            ts = last;
            out.checkpointed_ts = ts;
            continue;
          }
        }
        scan = DroppedScan{};
        scan.scan_store(store, ts, durable);
        for (const auto& [rowid, rec] : view.file_rows) scan.file_row(rowid, rec);
        dropped = finish_dropped();
        stage_dropped();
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
        if (passive) {
          state = S::DestroyTrees;
          continue;
        }
        state = scan.scan_store(store, ts, durable) ? S::ReadSchemaTable : S::DestroyTrees;
        if (state == S::DestroyTrees) {
          dropped = finish_dropped();
          stage_dropped();
        }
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
        dropped = finish_dropped();
        stage_dropped();
        state = S::DestroyTrees;
        continue;
      }
      case S::DestroyTrees: {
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
          if (staged_roots.contains(id)) continue;
          const auto flags = is_index ? storage::pager::CreateBTreeFlags::kIndex : storage::pager::CreateBTreeFlags::kTable;
          CKPT_IO(root, pager.btree_create({uint8_t(flags)}));
          ckpt_rootmap_alloc(id, int64_t(root));
        }
        state = S::CollectRows;
        continue;
      }
      case S::CollectRows: {
        const std::vector<MVTableId> gone_ids = dropped.ids();
        const std::set<MVTableId> gone(gone_ids.begin(), gone_ids.end());
        const auto tree_of = [this](MVTableId id) { return resolve_checkpoint_root(id); };
        {
          auto it = store.rows.iter();
          while (auto e = it.next()) {
            if (gone.contains(e->key().table_id)) continue;
            const VersionChain& chain = *e->value();
            std::shared_lock l(chain.lock);
            auto st = state_at(store, chain, ts, durable, nullptr);
            if (!st) continue;
            RowWrite w;
            auto root = root_of(resolve_checkpoint_root(e->key().table_id), e->key().table_id);
            if (!root) return fail(std::move(root).error());
            w.root = *root;
            w.table = e->key().table_id;
            w.row.rowid = e->key().row_id;
            w.live = st->has_value();
            if (w.live) w.row.record.assign((**st)->begin(), (**st)->end());
            if (w.live && e->key().table_id == -1)
              if (auto p = patch_schema_root(w.row.record, tree_of); !p) return fail(std::move(p).error());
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
              auto st = state_at(store, chain, ts, durable, &key);
              if (!st || !key) continue;
              RowWrite w;
              auto root = root_of(resolve_checkpoint_root(ie->key()), ie->key());
              if (!root) return fail(std::move(root).error());
              w.root = *root;
              w.table = ie->key();
              w.row.index = key->metadata;
              w.live = st->has_value();
              auto p = key->key.get_payload();
              w.row.record.assign(p.begin(), p.end());
              writes.push_back(std::move(w));
              written.push_back(e->value());
            }
          }
        }
        // A metadata table made since the last checkpoint gets its B-tree in this one.
        const int64_t meta_root = opts.meta_root < 0 ? resolve_checkpoint_root(opts.meta_root).value_or(0) : opts.meta_root;
        if (meta_root > 0) {
          std::vector<Value> vals{Value::from_text(MVCC_META_KEY), Value::integer(int64_t(ts))};
          auto meta = ImmutableRecord::from_values(std::span<const Value>(vals));
          if (!meta) return fail(std::move(meta).error());
          auto p = meta->get_payload();
          writes.push_back(RowWrite{meta_root, true, 0, CheckpointRow{1, std::vector<uint8_t>(p.begin(), p.end()), nullptr}});
        }
        std::stable_sort(writes.begin(), writes.end(), checkpoint_write_before);
        item = 0;
        phase = 0;
        state = S::WriteRow;
        continue;
      }
      case S::WriteRow: {
        while (item < writes.size()) {
          const RowWrite& w = writes[item];
          if (!write_row_machine && !delete_row_machine) {
            if (!row_cursor || row_cursor->root_page() != w.root)
              row_cursor = w.row.index ? std::make_shared<BTreeCursor>(shared_pager, w.root, w.row.index)
                                       : std::make_shared<BTreeCursor>(shared_pager, w.root);
            if (w.live)
              write_row_machine.emplace(WriteRowStateMachine(
                  w.row, row_cursor, checkpoint_requires_seek(item > 0 ? &writes[item - 1] : nullptr, w)));
            else
              delete_row_machine.emplace(DeleteRowStateMachine(w.row, w.table, row_cursor));
          }
          auto done = write_row_machine ? write_row_machine->step() : delete_row_machine->step();
          if (!done) return fail(std::move(done).error());
          if (done->is_io()) return wait(std::move(*done).take_io());
          write_row_machine.reset();
          delete_row_machine.reset();
          // The metadata row is the last and is not counted.
          if (w.table != 0) (w.live ? out.rows_written : out.rows_deleted)++;
          ++item;
        }
        row_cursor.reset();
        item = 0;
        state = S::CompactSequences;
        continue;
      }
      case S::CompactSequences: {
        // Sequence backing tables are compacted while no transaction can read them, and none can
        // commit.
        if (!sequence_compaction) {
          if (!store.txs.is_empty() || !ensure_commit_lock()) {
            state = S::StageHeader;
            continue;
          }
          sequence_compaction.emplace();
        }
        SeqCompactDriver& d = *sequence_compaction;
        using P = SeqCompactDriver::Phase;
        while (d.phase != P::Done) {
          if (d.phase == P::ScanSchema || d.phase == P::ReadJob) {
            // A scan of the schema table (the jobs) or of a job's table (its rows).
            const bool schema = d.phase == P::ScanSchema;
            if (!d.cursor) {
              d.cursor = std::make_unique<BTreeCursor>(shared_pager, schema ? 1 : d.roots[d.job]);
              d.scan = 0;
            }
            if (d.scan == 0) {
              CKPT_IO_VOID(d.cursor->rewind());
              d.scan = 1;
            }
            while (d.cursor->has_record()) {
              if (d.scan == 1) {
                if (schema) {
                  d.has_rowid = true;
                } else {
                  CKPT_IO(id, d.cursor->rowid());
                  d.has_rowid = id.has_value();
                  if (id) d.rowid = *id;
                }
                d.scan = 2;
              }
              if (d.scan == 2) {
                CKPT_IO(rec, d.cursor->record());
                if (rec && d.has_rowid) {
                  if (schema) {
                    if (const int64_t root = sequence_backing_root(rec->get_payload())) d.roots.push_back(root);
                  } else {
                    auto values = record::values(rec->get_payload());
                    const uint64_t n = values ? values->size() : 0;
                    if (values && n > 3 && (*values)[3].is_integer()) d.descending = (*values)[3].as_integer() < 0;
                    d.rows.emplace_back(d.rowid, n);
                  }
                }
                d.scan = 3;
              }
              CKPT_IO_VOID(d.cursor->next());
              d.scan = 1;
            }
            d.cursor.reset();
            if (schema) d.job = 0;
            if (!schema) {
              // The increment of the current row decides which end is current.
              if (d.rows.size() < 2) d.rows.clear();
              else if (d.descending) d.rows.erase(d.rows.begin());
              else d.rows.pop_back();
              d.next_delete = 0;
              d.phase = P::DeleteRows;
              continue;
            }
          } else if (d.phase == P::DeleteRows) {
            while (d.next_delete < d.rows.size()) {
              const auto [rowid, columns] = d.rows[d.next_delete];
              if (!d.deleter) {
                if (!d.delete_cursor) d.delete_cursor = std::make_shared<BTreeCursor>(shared_pager, d.roots[d.job]);
                d.delete_row = CheckpointRow{rowid, {}, nullptr};
                d.deleter.emplace(DeleteRowStateMachine(d.delete_row, d.job_id, d.delete_cursor));
              }
              CKPT_IO_VOID(d.deleter->step());
              d.deleter.reset();
              d.gone.push_back({d.job_id, rowid, columns});
              ++d.next_delete;
            }
            d.delete_cursor.reset();
            d.rows.clear();
            ++d.job;
          }
          // The next job, if any.
          if (d.job >= d.roots.size()) {
            d.phase = P::Done;
            break;
          }
          const int64_t root = d.roots[d.job];
          d.job_id = [&] {
            for (const auto& [id, page] : staged_roots)
              if (page == root) return id;
            return store.try_get_table_id_from_root_page_at(root, UINT64_MAX).value_or(-root);
          }();
          d.descending = false;
          d.phase = P::ReadJob;
        }
        sequence_rows_gone = std::move(d.gone);
        sequence_compaction.reset();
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
        // No frame may be in flight while the log is emptied (frames newer than the checkpoint are
        // kept).
        if (!log_op && !ensure_commit_lock()) return wait(IOCompletions::Single(Completion()));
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
        // before: a sweep over the store's chains, kGcBatch chains per step, yielding between
        // batches. Beside a blocking checkpoint no transaction is open but the one whose commit
        // ran it (gone by now); with one still open, the sweep waits for a later checkpoint.
        if (!gc_sweep) {
          if (passive) store.gc_rootpage_entries(store.compute_lwm());
          gc_remove_empty = store.txs.is_empty();
          if (!passive && !gc_remove_empty) {
            finish_gc = true;
          } else {
            gc_sweep.emplace();
            if (passive) gc_floor = gc_floor_reader_mark(store, pager);
          }
        }
        if (gc_sweep && !finish_gc) {
          if (!store.drop_unused_row_versions_step(*gc_sweep, gc_remove_empty, gc_floor, kGcBatch))
            return wait(IOCompletions::Single(Completion()));
        }
        gc_sweep.reset();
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

Result<IOResult<void>> maybe_complete_interrupted_checkpoint_nonblock(MvStore& store, storage::pager::Pager& pager,
                                                                      CompleteCheckpointState& st,
                                                                      const CompleteCheckpointOptions& opts) {
  using K = CompleteCheckpointState::Kind;
  using P = CompleteCheckpointState::RetryHeaderPhase;
  using R = IOResult<void>;
  const std::shared_ptr<storage::wal::Wal> wal = pager.wal();
  if (!wal || !store.durable) return R::Done();
  if (st.pending) {
    if (!st.pending->finished()) return R::IO(*st.pending);
    const Completion c = std::move(*st.pending);
    st.pending.reset();
    if (!c.succeeded()) return std::unexpected(failed_operation_error(c, "interrupted checkpoint"));
  }
  auto done = [&]() -> Result<R> {
    st = CompleteCheckpointState{};
    return R::Done();
  };
  auto fresh_reader = [&]() -> Result<void> {
    auto r = log::StreamingLogicalLogReader::create(store.durable->get_logical_log_file());
    if (!r) return std::unexpected(std::move(r).error());
    st.reader = std::make_unique<log::StreamingLogicalLogReader>(std::move(*r));
    return {};
  };
  for (;;) {
    switch (st.kind) {
      case K::Start: {
        if (wal->holds_read_lock()) storage::pager::end_read_tx(pager);
        TRY(fresh_reader());
        st.kind = K::ReadLogHeader;
        continue;
      }
      case K::ReadLogHeader: {
        auto r = st.reader->try_read_header_nonblock();
        if (!r) return std::unexpected(std::move(r).error());
        if (r->is_io()) {
          st.pending = r->io().completion;
          return R::IO(std::move(*r).take_io());
        }
        const log::HeaderRead header = std::move(*r).take();
        st.reader.reset();
        const bool valid = header.status == log::HeaderRead::Status::Valid;
        if (wal->get_max_frame_in_wal() == 0) {
          if (opts.read_only) return done();
          if (valid) store.durable->set_header(header.header);
          st.kind = K::TruncateWalOnly;
          continue;
        }
        if (opts.read_only) return std::unexpected(corrupt("Cannot reconcile interrupted MVCC checkpoint in read-only mode"));
        // A log too short for a header and a frame whose header does not read was cut in its
        // first write, before any commit was acknowledged from it: it is an empty log.
        const uint64_t size = TRY(store.durable->get_logical_log_file()->size());
        const bool empty = header.status == log::HeaderRead::Status::NoHeader ||
                           (!valid && size < log::LOG_HEADER_SIZE + log::MIN_FRAME_SIZE);
        if (!valid && !empty)
          return std::unexpected(corrupt("WAL has committed frames but logical log header is invalid"));
        // An empty log beside committed frames: a passive checkpoint emptied it, or the frames are
        // not an MVCC checkpoint's at all (a VACUUM or the switch into MVCC mode cut off before its
        // own checkpoint). They are copied into the file all the same; there is no header to keep.
        if (valid) store.durable->set_header(header.header);
        st.has_header = valid;
        st.kind = K::CheckpointWal;
        continue;
      }
      case K::TruncateWalOnly: {
        // Only a log file with bytes in it is cut; a reader of another connection keeping the log
        // leaves it as it is (it holds no committed frame).
        auto file = wal->wal_file();
        const uint64_t size = file && *file ? (*file)->size().value_or(0) : 0;
        if (size == 0) return done();
        auto r = pager.checkpoint(storage::wal::CheckpointMode{storage::wal::CheckpointMode::Kind::Truncate, std::nullopt},
                                  opts.sync_off ? storage::wal::SyncMode::Off : storage::wal::SyncMode::Full, true);
        if (r && r->is_io()) return R::IO(std::move(*r).take_io());
        if (!r) {
          pager.clear_checkpoint_state();
          if (r.error() != NerthError::Busy()) return std::unexpected(std::move(r).error());
        }
        return done();
      }
      case K::CheckpointWal: {
        // Backfills every committed frame, syncs the database file and cuts the log to nothing.
        auto r = pager.checkpoint(storage::wal::CheckpointMode{storage::wal::CheckpointMode::Kind::Truncate, std::nullopt},
                                  opts.sync_off ? storage::wal::SyncMode::Off : storage::wal::SyncMode::Full, true);
        if (!r) {
          pager.clear_checkpoint_state();
          return std::unexpected(std::move(r).error());
        }
        if (r->is_io()) return R::IO(std::move(*r).take_io());
        const storage::wal::CheckpointResult result = std::move(*r).take();
        if (!result.everything_backfilled())
          return std::unexpected(corrupt("Unable to fully backfill committed WAL frames during MVCC recovery"));
        if (!st.has_header) return done();
        st.kind = K::RewriteLogHeader;
        st.phase = P::WriteHeader;
        st.retried = false;
        continue;
      }
      case K::RewriteLogHeader: {
        switch (st.phase) {
          case P::WriteHeader:
            st.pending = TRY(store.durable->update_header());
            st.phase = P::AwaitHeaderWrite;
            return R::IO(*st.pending);
          case P::AwaitHeaderWrite:
            if (opts.sync_off) {
              TRY(fresh_reader());
              st.phase = P::VerifyHeader;
              continue;
            }
            st.pending = TRY(store.durable->sync());
            st.phase = P::AwaitLogSync;
            return R::IO(*st.pending);
          case P::AwaitLogSync:
            TRY(fresh_reader());
            st.phase = P::VerifyHeader;
            continue;
          case P::VerifyHeader: {
            auto r = st.reader->try_read_header_nonblock();
            if (!r) return std::unexpected(std::move(r).error());
            if (r->is_io()) {
              st.pending = r->io().completion;
              return R::IO(std::move(*r).take_io());
            }
            st.reader.reset();
            if (std::move(*r).take().status == log::HeaderRead::Status::Valid) return done();
            if (st.retried) return std::unexpected(corrupt("Logical log header CRC mismatch after retry"));
            st.retried = true;
            st.phase = P::WriteHeader;
            continue;
          }
        }
        continue;
      }
    }
  }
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
  CompleteCheckpointState complete;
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
        state = S::CompleteCheckpoint;
        continue;
      }
      case S::CompleteCheckpoint: {
        auto r = maybe_complete_interrupted_checkpoint_nonblock(store, pager, complete,
                                                                CompleteCheckpointOptions{opts.read_only, false});
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return IOResult<RecoveryResult>::IO(std::move(*r).take_io());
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
