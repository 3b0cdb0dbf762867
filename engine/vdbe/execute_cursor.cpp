// Handlers of the cursor instructions: opening and closing cursors, positioning (Rewind, Last, Next,
// Prev, the seeks, the existence tests) and reading (Column, ColumnSize, RowId, IdxRowId, RowData,
// the index comparisons, Sequence, Count).
//
// Every B-tree operation is resumable: when it returns pending I/O the handler returns IO with the
// PC unchanged and, when run again, repeats the same call, which continues where it stopped. A
// handler that needs two operations in a row (a seek, then a step to the entry the seek stopped
// before) records in the cursor's `stage` that the first one is done, so that a re-run goes
// straight to the second:
//   stage 0 --seek Found--> done          stage 0 --seek NotFound--> jump
//   stage 0 --seek TryAdvance--> stage 1 --step--> stage 0, done or jump
// Content read from the file that breaks the instruction's expectations is Corrupt.
#include <cmath>
#include <memory>
#include <optional>
#include <span>

#include "engine/mvcc/cursor.hpp"
#include "engine/mvcc/index_cursor.hpp"
#include "engine/functions/scalar.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/execute_index_method.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using storage::btree::BTreeCursor;

namespace vdbe_detail {

Result<std::shared_ptr<Pager>> database_pager(const Program& program, const std::shared_ptr<Pager>& pager, uint32_t db) {
  if (db != 0) {
    const ConnectionCounters& conn = program.connection();
    if (!conn.database_pager) return std::unexpected(NerthError::InternalError(fmt::format("database {} is not attached", db)));
    return conn.database_pager(db);
  }
  if (!pager) return std::unexpected(NerthError::InternalError("no database is open"));
  return pager;
}

Result<IOResult<void>> settle_deferred_seek(Cursor& c) {
  if (!c.deferred_rowid) return IOResult<void>::Done();
  const int64_t rowid = *c.deferred_rowid;
  // A plain B-tree cursor is asked for its exact rowid lookup directly.
  SeekResult r = c.mvcc ? TRY_IO(c.btree->seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)))
                        : TRY_IO(c.plain_known().seek_exact_rowid(rowid));
  c.deferred_rowid.reset();
  if (r != SeekResult::Found) return make_error(corrupt(fmt::format("index entry names missing row {}", rowid)));
  return IOResult<void>::Done();
}

Result<std::span<const uint8_t>> record_bytes(const Register& r, const char* what) {
  if (r.is_record()) return r.record().get_payload();
  if (r.is_value()) {
    ValueRef v = r.get_value();
    if (v.is_blob()) return v.as_blob();
  }
  return std::unexpected(NerthError::InternalError(fmt::format("{}: register does not hold a record", what)));
}

NerthError as_corrupt(NerthError e, std::string_view what) {
  if (e.is(NerthError::Kind::Corrupt)) return e;
  return corrupt(fmt::format("malformed {}: {}", what, e.to_string()));
}

// A copy of a borrowed value into `dest`; text and blob bytes go into the register's own buffer
// when it is large enough, so a column read row after row does not allocate for each row. Flattened:
// the register writes of numbers are inlined here.
[[gnu::flatten]] Result<void> set_from_ref(Register& dest, ValueRef v) {
  if (!dest.is_value()) [[unlikely]] dest.set_value(Value());
  return dest.value_mut().assign_copy(v);
}

// Stores what the header cache read of a column: numbers straight into the register, a text
// into the register's own buffer when it fits (inline), other texts and blobs through the general
// copy, a column past the row's end as its default. False when the cache could not read it (the
// general reader must).
[[gnu::always_inline]] inline Result<bool> store_cached_read(RecordHeaderCache::Read r, ValueRef v,
                                                             const std::optional<Value>& dflt, Register& dest) {
  switch (r) {
    case RecordHeaderCache::Read::Ok:
      if (v.is_integer()) dest.set_int(v.as_integer());
      else if (v.is_float()) dest.set_float(v.as_float_raw());
      else if (v.is_text() && dest.is_value()) TRY(dest.value_mut().assign_text(v.as_text(), v.subtype()));
      else TRY(set_from_ref(dest, v));
      return true;
    case RecordHeaderCache::Read::Missing: dest.set_value(dflt ? *dflt : Value()); return true;
    case RecordHeaderCache::Read::Slow: break;
  }
  return false;
}

Result<void> read_column(std::span<const uint8_t> payload, size_t idx, const std::optional<Value>& dflt, Register& dest) {
  if (auto h = check_header(payload); !h) return std::unexpected(as_corrupt(std::move(h).error(), "record"));
  if (idx >= record::column_count(payload)) {
    dest.set_value(dflt ? *dflt : Value());
    return {};
  }
  auto v = record::value(payload, idx);
  if (!v) return std::unexpected(as_corrupt(std::move(v).error(), "record"));
  return set_from_ref(dest, *v);
}

std::vector<KeyInfo> key_info_for(const Cursor& c, size_t n) {
  std::vector<KeyInfo> out(n);
  if (c.index_info)
    for (size_t i = 0; i < n && i < c.index_info->key_info.size(); ++i) out[i] = c.index_info->key_info[i];
  return out;
}

std::span<const KeyInfo> key_info_view(const Cursor& c, size_t n, std::vector<KeyInfo>& held) {
  if (c.index_info && c.index_info->key_info.size() >= n) return std::span<const KeyInfo>(c.index_info->key_info).first(n);
  held = key_info_for(c, n);
  return held;
}

Result<IOResult<std::optional<std::span<const uint8_t>>>> current_entry(Cursor& c) {
  using R = IOResult<std::optional<std::span<const uint8_t>>>;
  if (!c.mvcc) {
    // Mostly the entry lies whole on the leaf the cursor stands on, or is located already.
    if (const std::span<const uint8_t>* located = c.plain().located_payload()) [[likely]]
      return R::Done(*located);
    return c.plain().payload();
  }
  const ImmutableRecord* rec = TRY_IO(c.btree->record());
  if (!rec) return R::Done(std::nullopt);
  return R::Done(rec->get_payload());
}

namespace {
// The body of an integer of serial type 1 to 6 (its bytes known to be there), sign-extended.
[[gnu::always_inline]] inline int64_t int_body(uint8_t type, const uint8_t* p) {
  switch (type) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>(uint16_t(p[0]) << 8 | p[1]);
    case 3: return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8;
    case 4: return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    case 5: {
      const uint64_t v = uint64_t(uint16_t(p[0]) << 8 | p[1]) << 32 |
                         (uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5]);
      return static_cast<int64_t>(v << 16) >> 16;
    }
    default: return static_cast<int64_t>(read_be_u64(p));
  }
}

// The rowid ending the common index entry, a header of one-byte serial types ending in an integer,
// read straight from the header: the sizes before the rowid give its place, and no other column is
// decoded. False for anything else (long varints, reserved types, a body too short), which the full
// decode reads or reports.
[[gnu::always_inline]] inline bool plain_entry_rowid(std::span<const uint8_t> entry, int64_t& rowid) {
  const size_t n = entry.size();
  if (n == 0) return false;
  const size_t hdr = entry[0];
  if (hdr < 2 || hdr >= 0x80 || hdr > n) return false;
  size_t off = hdr;
  for (size_t i = 1; i + 1 < hdr; ++i) {
    const uint8_t st = entry[i];
    if (st >= 0x80 || st == 10 || st == 11) return false;
    off += st >= 12 ? size_t(st - 12) >> 1 : kSerialTypeSizes[st];
  }
  const uint8_t st = entry[hdr - 1];
  if (st == 0 || st > 9 || st == 7) return false;
  if (st >= 8) {
    rowid = int64_t(st) - 8;
    return off <= n;
  }
  const size_t w = kSerialTypeSizes[st];
  if (off > n || w > n - off) return false;
  rowid = int_body(st, entry.data() + off);
  return true;
}
}  // namespace

Result<int64_t> index_entry_rowid(std::span<const uint8_t> entry) {
  if (int64_t rowid; plain_entry_rowid(entry, rowid)) return rowid;
  auto last = record::last_value(entry);
  if (!last) return std::unexpected(as_corrupt(std::move(last).error(), "index entry"));
  if (!*last || !(*last)->is_integer()) return std::unexpected(corrupt("index entry does not end with a rowid"));
  return (*last)->as_integer();
}

namespace {
// index_entry_rowid of `entry`, the located entry of the plain index cursor `c`, read once per entry:
// a DeferredSeek and an IdxRowId of the same entry share one read.
[[gnu::always_inline]] inline Result<int64_t> located_index_rowid(Cursor& c, std::span<const uint8_t> entry) {
  const uint64_t row = c.plain().record_number();
  if (c.index_rowid_row == row) return c.index_rowid;
  int64_t rowid;
  if (!plain_entry_rowid(entry, rowid)) [[unlikely]]
    rowid = TRY(index_entry_rowid(entry));
  c.index_rowid = rowid;
  c.index_rowid_row = row;
  return rowid;
}

// The page number of the index leaf a B-tree cursor stands on, valid and loaded; 0 for none.
[[gnu::always_inline]] inline uint64_t index_leaf_under(const storage::btree::BTreeCursor& bt) {
  if (bt.valid_state() != storage::btree::CursorValidState::Valid) return 0;
  const storage::btree::PageStack& s = bt.stack();
  if (s.empty()) return 0;
  const storage::pager::PageRef& p = s.page_at(s.current());
  if (!p || !p->is_loaded() || p->get().read_u8(0) != uint8_t(storage::sqlite3_ondisk::PageType::IndexLeaf)) return 0;
  return p->get_id();
}
}  // namespace

Result<IOResult<bool>> probe_index(Cursor& c, std::span<const ValueRef> key) {
  if (c.stage == 0) {
    c.null_row = false;
    // Keys sought in no particular order (the old entries of an UPDATE or DELETE whose rows come in
    // rowid order) mostly lie on another leaf: after two probes in a row that ended elsewhere, the
    // search starts at the root, as it would after comparing the key with the leaf's first and last
    // entries. A probe that ends on the leaf it started from makes the next one look there first.
    const uint64_t before = c.mvcc ? 0 : index_leaf_under(c.plain());
    if (before != 0 && c.probes_elsewhere >= 2) c.plain().descend_at_next_seek();
    SeekResult r = TRY_IO(c.btree->seek_unpacked(key, SeekOp::GE(true)));
    if (before != 0)
      c.probes_elsewhere = index_leaf_under(c.plain()) == before ? 0 : uint8_t(std::min(c.probes_elsewhere + 1, 2));
    if (r == SeekResult::Found) return IOResult<bool>::Done(true);
    if (r == SeekResult::NotFound) return IOResult<bool>::Done(false);
    c.stage = 1;
  }
  if (c.stage == 1) {
    TRY_IO(c.btree->next());
    c.stage = 2;
  }
  if (!c.btree->has_record()) {
    c.stage = 0;
    return IOResult<bool>::Done(false);
  }
  const std::optional<std::span<const uint8_t>> entry = TRY_IO(current_entry(c));
  c.stage = 0;
  if (!entry) return IOResult<bool>::Done(false);
  std::vector<KeyInfo> held;
  auto ord = compare_records_generic(*entry, key, key_info_view(c, key.size(), held), 0, std::strong_ordering::equal);
  if (!ord) return make_error(as_corrupt(std::move(ord).error(), "index entry"));
  return IOResult<bool>::Done(*ord == 0);
}

int64_t steps_within_leaf(ProgramState& state, CursorID id, int64_t n) {
  Cursor& c = cursor_at(state, id);
  if (c.kind != Cursor::Kind::BTree || c.mvcc || c.null_row || n <= 0) return 0;
  BTreeCursor& bt = c.plain();
  const int64_t k = bt.advance_within_leaf(n);
  if (k > 0) {
    c.deferred_rowid.reset();
    state.metrics.rows_read += k;
  }
  return k;
}

}  // namespace vdbe_detail

namespace {

// The values of a run of key registers, viewed in place: a few on the stack, more on the heap. The
// stack slots are left unset until written, so a seek or comparison made for each row pays only for
// the keys it has.
class KeyRegisterViews {
 public:
  VANTU_HOT KeyRegisterViews(const ProgramState& state, uint32_t start, uint32_t count) : count_(count) {
    ValueRef* out = inline_;
    if (count > kInline) {
      heap_ = std::make_unique<ValueRef[]>(count);
      out = heap_.get();
    }
    for (uint32_t i = 0; i < count; ++i) out[i] = state.reg(start + i).get_value();
  }
  KeyRegisterViews(const KeyRegisterViews&) = delete;
  KeyRegisterViews& operator=(const KeyRegisterViews&) = delete;
  std::span<const ValueRef> span() const { return {heap_ ? heap_.get() : inline_, count_}; }

 private:
  static constexpr uint32_t kInline = 8;
  union {
    ValueRef inline_[kInline];
  };
  std::unique_ptr<ValueRef[]> heap_;
  uint32_t count_;
};

// The root page an Open instruction names: a literal, or a register's integer.
Result<int64_t> root_page_of(ProgramState& state, RegisterOrLiteral root) {
  int64_t page = root.literal();
  if (root.is_register()) {
    ValueRef v = state.reg(root.reg()).get_value();
    if (!v.is_integer()) return std::unexpected(NerthError::InternalError("root page register does not hold an integer"));
    page = v.as_integer();
  }
  if (page < 1 || page > int64_t{UINT32_MAX}) return std::unexpected(corrupt(fmt::format("invalid root page {}", page)));
  return page;
}

// An MVCC cursor of the connection's MVCC transaction on database `db` (main or attached): a
// negative root page names a table not yet in the file (its id), a positive one a B-tree of the
// file. The B-tree side walks the table's current B-tree (none yet: the cursor reads the store
// alone).
InsnResult open_mvcc(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager, uint32_t db,
                     CursorID id, int64_t root, const std::shared_ptr<mvcc::MvStore>& store) {
  const auto tx = mvcc_tx_for(program.connection(), db);
  if (!tx) return std::unexpected(NerthError::InternalError("MVCC cursor opened outside an MVCC transaction"));
  const uint64_t tx_id = tx->first;
  const CursorDesc& desc = program.cursor_desc(id);
  if (desc.kind == CursorDesc::Kind::BTreeIndex && !desc.index_info)
    return std::unexpected(NerthError::InternalError(fmt::format("index cursor {} has no key description", id)));
  // A table id a checkpoint gave its B-tree keeps naming it: the entry says which B-tree, and from
  // which snapshot on it holds the rows.
  const int64_t btree_root = TRY(store->btree_root_for(root, tx_id));
  auto bt = desc.index_info ? std::make_unique<BTreeCursor>(pager, btree_root, desc.index_info)
                            : std::make_unique<BTreeCursor>(pager, btree_root);
  std::unique_ptr<storage::btree::CursorTrait> cur;
  if (desc.index_info) cur = TRY(mvcc::MvccIndexCursor::open(store, tx_id, root, std::move(bt)));
  else cur = TRY(mvcc::MvccLazyCursor::open(store, tx_id, root, std::move(bt)));
  auto& slot = state.cursor_slot(id);
  slot = Cursor::new_mvcc(std::move(cur), desc.index_info);
  if (db == 0 && !desc.index_info) slot->mvcc_main_root = root;
  return next(state);
}

// `desc` is the program's description of cursor `id`.
InsnResult open_btree(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& main, CursorID id,
                      const CursorDesc& desc, RegisterOrLiteral root_op, uint32_t db, bool write) {
  // The main database's pager is used where it is, without a copy (this runs with every open).
  std::shared_ptr<Pager> attached;
  if (db != 0 || !main) attached = TRY(database_pager(program, main, db));
  const std::shared_ptr<Pager>& pager = db != 0 || !main ? attached : main;
  // Main's MVCC store known to be absent is told here, without the call (every open asks).
  if (const ConnectionCounters& conn = program.connection();
      db != 0 || !conn.mv_store_present || conn.mv_store_present->load(std::memory_order_acquire)) {
    if (auto store = mvcc_store_for(conn, db)) {
      int64_t root = root_op.literal();
      if (root_op.is_register()) {
        ValueRef v = state.reg(root_op.reg()).get_value();
        if (!v.is_integer()) return std::unexpected(NerthError::InternalError("root page register does not hold an integer"));
        root = v.as_integer();
      }
      if (root == 0 || root > int64_t{UINT32_MAX}) return std::unexpected(corrupt(fmt::format("invalid root page {}", root)));
      return open_mvcc(program, state, pager, db, id, root, store);
    }
  }
  const int64_t root = TRY(root_page_of(state, root_op));
  // Cursors open on an existing page 1; a write may be the database's first.
  if (write) VDBE_IO(pager->maybe_allocate_page1());
  std::unique_ptr<BTreeCursor> bt;
  if (desc.kind == CursorDesc::Kind::BTreeIndex && !desc.index_info)
    return std::unexpected(NerthError::InternalError(fmt::format("index cursor {} has no key description", id)));
  // A read cursor opened again on the same tree (a correlated subquery opens its cursors each time
  // it runs) keeps its B-tree cursor, and with it the path of pages its last search went down: the
  // instruction after the open positions it anew. Only a cursor in its ordinary state is kept.
  if (auto& slot = state.cursor_slot(id); !write && slot && slot->kind == Cursor::Kind::BTree && !slot->mvcc &&
                                          !slot->ephemeral && slot->btree && slot->index_info == desc.index_info &&
                                          slot->btree->root_page() == root && slot->plain().get_pager() == pager &&
                                          slot->plain().valid_state() == storage::btree::CursorValidState::Valid) {
    Cursor& c = *slot;
    c.btree->set_null_flag(false);
    c.null_row = false;
    c.sequence = 0;
    c.deferred_rowid.reset();
    c.stage = 0;
    c.header.forget();
    c.index_rowid_row = UINT64_MAX;
    return next(state);
  }
  // The cursor the previous run parked in this slot, when it is on the same tree.
  // (Taken from its place in the list, which it leaves empty either way: one not taken back goes.)
  if (id < state.parked_cursors.size() && state.parked_cursors[id]) {
    std::shared_ptr<Cursor>& parked = state.parked_cursors[id];
    // A main-database B-tree cursor (never an MVCC one: see park_or_close_cursors), asked without
    // a virtual call.
    BTreeCursor& bt_parked = parked->plain_known();
    if (parked->index_info == desc.index_info && bt_parked.BTreeCursor::root_page() == root &&
        bt_parked.get_pager() == pager && bt_parked.reopen()) {
      parked->null_row = false;
      parked->sequence = 0;
      parked->deferred_rowid.reset();
      parked->stage = 0;
      parked->header.forget();
      parked->index_rowid_row = UINT64_MAX;
      state.cursor_slot(id) = std::move(parked);
      return next(state);
    }
    parked.reset();
  }
  // Index trees and WITHOUT ROWID tables are keyed by records.
  if (desc.index_info)
    bt = std::make_unique<BTreeCursor>(pager, root, desc.index_info);
  else
    bt = std::make_unique<BTreeCursor>(pager, root);
  // A cursor a previous loop iteration opened is replaced.
  state.cursor_slot(id) = Cursor::new_btree(std::move(bt), desc.index_info);
  return next(state);
}

// A new temporary tree: its own in-memory database (which never waits for I/O).
Result<std::shared_ptr<EphemeralTree>> new_ephemeral_tree(bool is_table) {
  constexpr uint32_t kPageSize = 4096;
  auto t = std::make_shared<EphemeralTree>();
  t->io = std::make_shared<MemoryIO>();
  t->is_table = is_table;
  std::shared_ptr<File> file = TRY(t->io->open_file("ephemeral", OpenFlags::Create, false));
  auto pool = storage::pager::BufferPool::begin_init(t->io, 1 << 20);
  TRY(pool->finalize_with_page_size(kPageSize));
  t->pager = std::make_shared<Pager>(std::make_shared<storage::DatabaseFile>(file), t->io, storage::pager::PageCache(1 << 20), pool,
                                     std::make_shared<storage::pager::InitLock>(),
                                     std::make_shared<storage::pager::InitPage1>(Pager::default_page1(0)));
  t->pager->set_page_size(kPageSize);
  TRY(IOExt::block(*t->io, [&] { return t->pager->maybe_allocate_page1(); }));
  const uint8_t flags = is_table ? storage::pager::CreateBTreeFlags::kTable : storage::pager::CreateBTreeFlags::kIndex;
  t->root = TRY(IOExt::block(*t->io, [&] { return t->pager->btree_create({flags}); }));
  return t;
}

InsnResult open_ephemeral(const Program& program, ProgramState& state, CursorID id, bool is_table) {
  auto& slot = state.cursor_slot(id);
  // The temporary tree the previous run parked in this slot (see do_halt) is taken back as a fresh
  // cursor on it, emptied below as a tree opened again is: one of the same kind and key order.
  if (!slot && id < state.parked_cursors.size() && state.parked_cursors[id] && state.parked_cursors[id]->ephemeral) {
    std::shared_ptr<Cursor> parked = std::move(state.parked_cursors[id]);
    if (parked->ephemeral->is_table == is_table &&
        (is_table ? !parked->index_info : parked->index_info == program.cursor_desc(id).index_info)) {
      parked->btree->set_null_flag(false);
      parked->sequence = 0;
      parked->deferred_rowid.reset();
      parked->header.forget();
      parked->index_rowid_row = UINT64_MAX;
      parked->probes_elsewhere = 0;
      slot = std::move(parked);
    }
  }
  if (slot && slot->ephemeral) {
    // Opening it again empties it.
    VDBE_IO(slot->btree->clear_btree());
    slot->null_row = false;
    slot->stage = 0;
    VDBE_IO(slot->btree->rewind());
    return next(state);
  }
  std::shared_ptr<const IndexInfo> info;
  if (!is_table) {
    info = program.cursor_desc(id).index_info;
    if (!info)
      return std::unexpected(NerthError::InternalError(fmt::format("ephemeral index cursor {} has no key description", id)));
  }
  auto tree = TRY(new_ephemeral_tree(is_table));
  auto bt = info ? std::make_unique<BTreeCursor>(tree->pager, tree->root, info) : std::make_unique<BTreeCursor>(tree->pager, tree->root);
  slot = Cursor::new_btree(std::move(bt), info);
  slot->ephemeral = std::move(tree);
  return next(state);
}

// The rowid a table seek looks for, with the operator adjusted for a key that is not an integer;
// none when no row can match (NULL, text or blob that is not a number).
struct TableSeekKey {
  int64_t rowid = 0;
  SeekOp op = SeekOp::GE(false);
  bool none = false;
};

TableSeekKey table_seek_key(ValueRef key, SeekOp op) {
  if (key.is_integer()) return {key.as_integer(), op, false};
  Value v = key.to_owned();
  if (v.is_text()) apply_affinity(v, Affinity::Numeric);
  if (v.is_integer()) return {v.as_integer(), op, false};
  const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
  // Text and blobs sort after every number: no rowid is above them, every rowid is below.
  if (v.is_text() || v.is_blob()) return forward ? TableSeekKey{0, op, true} : TableSeekKey{INT64_MAX, SeekOp::LE(false), false};
  if (!v.is_float()) return {0, op, true};
  const double f = v.as_float_raw();
  if (std::isnan(f)) return {0, op, true};
  const double fl = std::floor(f);
  if (fl < -9223372036854775808.0) return forward ? TableSeekKey{INT64_MIN, SeekOp::GE(false), false} : TableSeekKey{0, op, true};
  if (fl >= 9223372036854775808.0) return forward ? TableSeekKey{0, op, true} : TableSeekKey{INT64_MAX, SeekOp::LE(false), false};
  const auto k = static_cast<int64_t>(fl);
  if (fl == f) return {k, op, false};
  // Between two integers: rows above the key start after its floor; rows below end at it.
  return forward ? TableSeekKey{k, SeekOp::GT(), false} : TableSeekKey{k, SeekOp::LE(false), false};
}

InsnResult seek(ProgramState& state, CursorID id, bool is_index, uint32_t start_reg, uint32_t num_regs, BranchOffset target,
                SeekOp op) {
  Cursor& c = btree_at(state, id);
  const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
  if (c.stage == 0) {
    c.null_row = false;
    c.deferred_rowid.reset();
    SeekResult r;
    if (is_index) {
      // The key's values are views of their registers, so that a seek made for each row of a join
      // allocates nothing.
      const KeyRegisterViews key(state, start_reg, num_regs);
      r = VDBE_IO(c.btree->seek_unpacked(key.span(), op));
    } else {
      TableSeekKey k = table_seek_key(state.reg(start_reg).get_value(), op);
      if (k.none) return jump(state, target);
      r = VDBE_IO(c.btree->seek(SeekKey::TableRowId(k.rowid), k.op));
    }
    if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
    if (r == SeekResult::Found) return next(state);
    if (r == SeekResult::NotFound) return jump(state, target);
    c.stage = 1;
  }
  VDBE_IO(forward ? c.btree->next() : c.btree->prev());
  c.stage = 0;
  return c.btree->has_record() ? next(state) : jump(state, target);
}

// The rowid a SeekRowid register names: an integer, or a value that converts to one exactly.
std::optional<int64_t> exact_rowid(ValueRef v) {
  if (v.is_integer()) return v.as_integer();
  Value x = v.to_owned();
  if (x.is_text()) apply_affinity(x, Affinity::Numeric);
  if (x.is_integer()) return x.as_integer();
  if (x.is_float()) {
    const double f = x.as_float_raw();
    if (f == std::floor(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
  }
  return std::nullopt;
}

// The rowid of the table leaf cell the cursor stands on, read in place, with the end of its varint
// (where the cell's payload starts when it lies whole on the page). None for another page type, a
// cell pointer or varints that do not read within the page.
[[gnu::always_inline]] inline std::optional<int64_t> current_cell_rowid(const BTreeCursor& bt, const uint8_t** rowid_end) {
  const storage::btree::PageStack& s = bt.stack();
  if (s.empty()) return std::nullopt;
  const storage::btree::PageRef& page = s.page_at(s.current());
  if (!page || !page->is_loaded()) return std::nullopt;
  const storage::pager::PageInner& p = page->get();
  const uint8_t* b = p.buffer.data();
  const size_t size = p.buffer.size(), hdr = p.offset();
  const int32_t at = s.current_cell_index();
  const size_t idx = size_t(at);
  if (at < 0 || hdr + 8 + 2 * idx + 2 > size || b[hdr] != 13 || idx >= (size_t(b[hdr + 3]) << 8 | b[hdr + 4]))
    return std::nullopt;
  const size_t pos = size_t(b[hdr + 8 + 2 * idx]) << 8 | b[hdr + 9 + 2 * idx];
  return table_leaf_cell_rowid_at(b, size, pos, rowid_end);
}

[[gnu::noinline]] InsnResult seek_rowid_by_search(ProgramState& state, Cursor& c, ValueRef key, BranchOffset target);
[[gnu::noinline]] InsnResult seek_plain_rowid(ProgramState& state, Cursor& c, int64_t key, BranchOffset target);

InsnResult seek_rowid(ProgramState& state, CursorID id, uint32_t reg, BranchOffset target) {
  Cursor& c = btree_at(state, id);
  const Register& key_reg = state.reg(reg);
  // The row the cursor already stands on, its payload located in place (a join looking up the same
  // row for consecutive outer rows): the position and the record stay. A cursor owing anything (a
  // deferred seek, a saved position, a step to skip, its NULL flag) takes the search. The key is
  // read from its register in place; only the search takes it as a value.
  if (key_reg.is_value() && key_reg.value().is_integer() && !c.mvcc && !c.deferred_rowid) {
    const int64_t key = key_reg.value().as_integer();
    BTreeCursor& bt = c.plain();
    // A located payload's rowid (read from the cell with it) answers without reading the page:
    // the row itself, or another row, which only a search finds.
    if (const int64_t* located = bt.rowid_if_located()) {
      if (*located != key) return seek_plain_rowid(state, c, key, target);
      c.null_row = false;
      if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
      return next(state);
    }
    const uint8_t* rowid_end = nullptr;
    if (bt.valid_state() == storage::btree::CursorValidState::Valid && bt.has_record() && !bt.get_null_flag() &&
        !bt.get_skip_advance()) {
      // The cell's rowid first, so that a lookup of another row costs no more; then the payload,
      // located as a column read locates it, which must start right after that rowid.
      if (const std::optional<int64_t> here = current_cell_rowid(bt, &rowid_end); here && *here == key) {
        const std::span<const uint8_t>* payload = bt.located_payload();
        if (payload && payload->data() == rowid_end) {
          c.null_row = false;
          if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
          return next(state);
        }
      }
    }
    // A rowid past the last row, the cursor on the table's right-most path (a new row's NotExists,
    // run after run of a statement appending in rowid order): no such row, without the search.
    if (bt.stand_past_last_row_for(key)) {
      c.null_row = false;
      if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
      return jump(state, target);
    }
    return seek_plain_rowid(state, c, key, target);
  }
  return seek_rowid_by_search(state, c, key_reg.get_value(), target);
}

// seek_rowid_by_search for an integer key on a plain B-tree cursor owing no deferred seek (what
// seek_rowid tested): the key needs no conversion and the B-tree cursor is called directly.
InsnResult seek_plain_rowid(ProgramState& state, Cursor& c, int64_t key, BranchOffset target) {
  c.null_row = false;
  SeekResult r = VDBE_IO(c.plain_known().seek_exact_rowid(key));
  if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
  return r == SeekResult::Found ? next(state) : jump(state, target);
}

InsnResult seek_rowid_by_search(ProgramState& state, Cursor& c, ValueRef key, BranchOffset target) {
  auto rowid = exact_rowid(key);
  c.null_row = false;
  c.deferred_rowid.reset();
  if (!rowid) return jump(state, target);
  SeekResult r = VDBE_IO(c.btree->seek(SeekKey::TableRowId(*rowid), SeekOp::GE(true)));
  if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
  return r == SeekResult::Found ? next(state) : jump(state, target);
}

// The key of Found, NotFound and NoConflict: `num_regs` registers, or a packed record in one. A key
// of a few registers is held in place (its slots left unset until written), so that a probe made for
// each row allocates nothing.
class ProbeKey {
 public:
  static constexpr uint32_t kInline = 8;
  ProbeKey() {}
  ProbeKey(const ProbeKey&) = delete;
  ProbeKey& operator=(const ProbeKey&) = delete;
  std::span<const ValueRef> values() const {
    return spilled_ ? std::span<const ValueRef>(*spilled_) : std::span<const ValueRef>(inline_, count_);
  }
  Result<void> read(ProgramState& state, uint32_t record_reg, uint32_t num_regs) {
    if (num_regs > 0 && num_regs <= kInline) {
      for (uint32_t i = 0; i < num_regs; ++i) {
        const Register& r = state.reg(record_reg + i);
        if (r.is_aggregate()) VANTU_PANIC("register holds unexpected value: {}", r.debug_string());
        inline_[i] = r.get_value();
      }
      count_ = num_regs;
      return {};
    }
    if (num_regs > 0) {
      spilled_ = state.registers_to_ref_values(record_reg, num_regs);
      return {};
    }
    std::span<const uint8_t> bytes = TRY(record_bytes(state.reg(record_reg), "probe key"));
    auto values = record::values(bytes);
    if (!values) return std::unexpected(NerthError::InternalError("probe key is not a well-formed record"));
    spilled_ = std::move(*values);
    return {};
  }

 private:
  union {
    ValueRef inline_[kInline];
  };
  uint32_t count_ = 0;
  std::optional<std::vector<ValueRef>> spilled_;
};

enum class IdxCmp : uint8_t { GE, GT, LE, LT };

// The order of an index entry's first column against the integer `key` (ascending): -1, 0 or 1
// when the entry starts with an integer held in a one-byte header and serial type and a body long
// enough; none for anything else (a NULL, real, text or blob first column, longer varints, a body
// cut short), which the full comparison decides or reports.
[[gnu::always_inline]] inline std::optional<int> first_int_column_order(std::span<const uint8_t> entry,
                                                                     int64_t key) {
  static constexpr uint8_t kSizes[10] = {0, 1, 2, 3, 4, 6, 8, 0, 0, 0};
  const size_t n = entry.size();
  if (n < 2) return std::nullopt;
  const uint8_t h = entry[0], st = entry[1];
  if (h < 2 || h >= 0x80 || st == 0 || st > 9 || st == 7) return std::nullopt;
  int64_t v;
  if (st >= 8) {
    if (h > n) return std::nullopt;
    v = int64_t(st) - 8;
  } else {
    const size_t w = kSizes[st];
    if (h > n || w > n - h) return std::nullopt;
    v = int_body(st, entry.data() + h);
  }
  return v < key ? -1 : v > key ? 1 : 0;
}

// The order of an index entry's first column against the text `key` (ascending, bytes compared):
// -1, 0 or 1 when the entry starts with a text held in a one-byte header and serial type and a body
// long enough; none for anything else (a NULL, number or blob first column, a longer text, a body cut
// short), which the full comparison decides or reports.
[[gnu::noinline]] std::optional<int> first_text_column_order(std::span<const uint8_t> entry, std::string_view key) {
  const size_t n = entry.size();
  if (n < 2) return std::nullopt;
  const uint8_t h = entry[0], st = entry[1];
  if (h < 2 || h >= 0x80 || st < 13 || st >= 0x80 || (st & 1) == 0) return std::nullopt;
  const size_t w = size_t(st - 13) / 2;
  if (h > n || w > n - h) return std::nullopt;
  // The bytes both texts hold, eight at a time read as big-endian words (whose order is the order
  // of their unsigned bytes), then one at a time; then the shorter text first. Keys are mostly
  // short (a date, a code), so this makes no call.
  const uint8_t* a = entry.data() + h;
  const auto* b = reinterpret_cast<const uint8_t*>(key.data());
  const size_t m = std::min(w, key.size());
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const uint64_t x = read_be_u64(a + i), y = read_be_u64(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < m; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return w < key.size() ? -1 : w > key.size() ? 1 : 0;
}

// Whether an index comparison of order `ord` (the entry's against the key's) takes the jump.
inline bool idx_compare_takes(IdxCmp cmp, std::strong_ordering ord) {
  switch (cmp) {
    case IdxCmp::GE: return ord >= 0;
    case IdxCmp::GT: return ord > 0;
    case IdxCmp::LE: return ord <= 0;
    case IdxCmp::LT: return ord < 0;
  }
  return false;
}
// The same for an order given as -1, 0 or 1.
template <IdxCmp kCmp>
[[gnu::always_inline]] inline bool idx_compare_takes(int ord) {
  if constexpr (kCmp == IdxCmp::GE) return ord >= 0;
  else if constexpr (kCmp == IdxCmp::GT) return ord > 0;
  else if constexpr (kCmp == IdxCmp::LE) return ord <= 0;
  else return ord < 0;
}

// first_column_decides' answer when the first column leaves the order open.
constexpr int kUndecided = 2;

// The order of `entry`, the entry the cursor stands on, against the key registers when its first
// column decides it: -1, 0 or 1 (equal first columns are the whole key's tie); kUndecided otherwise.
// The commonest range ends, one integer key against an entry starting with an integer and one text
// key against an entry starting with a text under the binary collation, are decided from the
// entry's first column read in place.
[[gnu::always_inline]] inline int first_column_decides(const ProgramState& state, const insn::IdxGE& o,
                                                       const Cursor& c, std::span<const uint8_t> entry) {
  if (o.num_regs != 1 || !c.index_info) return kUndecided;
  const IndexInfo& info = *c.index_info;
  if (info.key_info.empty()) return kUndecided;
  const ValueRef k = state.reg(o.start_reg).get_value();
  std::optional<int> d;
  if (k.is_integer()) d = first_int_column_order(entry, k.as_integer());
  else if (k.is_text() && info.key_info[0].collation == CollationSeq::Binary())
    d = first_text_column_order(entry, k.as_text());
  if (!d) return kUndecided;
  return info.key_info[0].sort_order == SortOrder::Desc ? -*d : *d;
}

// Every comparison idx_compare's fast path leaves: a cursor on no entry located in place (an MVCC
// cursor, a NULL row, a payload on overflow pages), a key the entry's first column does not decide.
// Out of line, so that the fast path keeps a small frame.
[[gnu::noinline]] InsnResult idx_compare_general(ProgramState& state, const insn::IdxGE& o, Cursor& c, IdxCmp cmp) {
  if (c.null_row || !c.btree->has_record()) return jump(state, o.target_pc);
  const std::optional<std::span<const uint8_t>> entry = VDBE_IO(current_entry(c));
  if (!entry) return jump(state, o.target_pc);
  auto decide = [&](std::strong_ordering ord) {
    return idx_compare_takes(cmp, ord) ? jump(state, o.target_pc) : next(state);
  };
  if (const int first = first_column_decides(state, o, c, *entry); first != kUndecided)
    return decide(first < 0 ? std::strong_ordering::less : first > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  // The key's values are views of their registers.
  const KeyRegisterViews views(state, o.start_reg, o.num_regs);
  const std::span<const ValueRef> key = views.span();
  // An integer or binary text first column is compared in place, as the seeks compare; anything
  // else, and any entry that fails to parse (for the error's own text), takes the generic path.
  std::strong_ordering ord = std::strong_ordering::equal;
  bool done = false;
  if (c.index_info && !key.empty() && c.index_info->key_info.size() >= key.size()) {
    const RecordCompare strategy = choose_record_compare(key, *c.index_info);
    if (strategy.kind() != RecordCompare::Kind::Generic) {
      if (Result<std::strong_ordering> r = strategy.compare(*entry, key, *c.index_info, 0, std::strong_ordering::equal)) {
        ord = *r;
        done = true;
      }
    }
  }
  if (!done) {
    std::vector<KeyInfo> held;
    Result<std::strong_ordering> r =
        compare_records_generic(*entry, key, key_info_view(c, key.size(), held), 0, std::strong_ordering::equal);
    if (!r) return std::unexpected(as_corrupt(std::move(r).error(), "index entry"));
    ord = *r;
  }
  return decide(ord);
}

template <IdxCmp kCmp>
[[gnu::always_inline]] inline InsnResult idx_compare(ProgramState& state, const Insn& insn) {
  const auto& o = insn.get<insn::IdxGE>();  // IdxGE, IdxGT, IdxLE and IdxLT share one operand layout
  Cursor& c = btree_at(state, o.cursor_id);
  // A B-tree cursor standing on an entry it has located, or finds whole on its leaf, with a key its
  // first column decides: no call but the location's.
  if (!c.mvcc && !c.null_row) [[likely]] {
    if (const std::span<const uint8_t>* entry = c.plain().located_payload()) [[likely]] {
      if (const int first = first_column_decides(state, o, c, *entry); first != kUndecided) [[likely]]
        return idx_compare_takes<kCmp>(first) ? jump(state, o.target_pc) : next(state);
    }
  }
  return idx_compare_general(state, o, c, kCmp);
}

static_assert(sizeof(insn::IdxGE) == sizeof(insn::IdxLT) && offsetof(insn::IdxGE, target_pc) == offsetof(insn::IdxLT, target_pc) &&
              offsetof(insn::IdxGE, num_regs) == offsetof(insn::IdxGT, num_regs) &&
              offsetof(insn::IdxGE, start_reg) == offsetof(insn::IdxLE, start_reg));

}  // namespace

// ---- Opening and closing --------------------------------------------------------------------------

InsnResult op_open_read(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::OpenRead>(insn);
  const CursorDesc& desc = program.cursor_desc(o.cursor_id);
  if (desc.kind == CursorDesc::Kind::IndexMethod) return index_method_open(program, state, pager, o.cursor_id, o.db, false);
  return open_btree(program, state, pager, o.cursor_id, desc, o.root_page, o.db, false);
}

InsnResult op_open_write(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::OpenWrite>(insn);
  const CursorDesc& desc = program.cursor_desc(o.cursor_id);
  if (desc.kind == CursorDesc::Kind::IndexMethod) return index_method_open(program, state, pager, o.cursor_id, o.db, true);
  return open_btree(program, state, pager, o.cursor_id, desc, o.root_page, o.db, true);
}

InsnResult op_open_ephemeral(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::OpenEphemeral>(insn);
  return open_ephemeral(program, state, o.cursor_id, o.is_table);
}

// An automatic index is a temporary index tree.
InsnResult op_open_autoindex(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return open_ephemeral(program, state, operands<insn::OpenAutoindex>(insn).cursor_id, false);
}

InsnResult op_open_dup(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::OpenDup>(insn);
  // A duplicate's tree is its original's: one the previous run parked in this slot goes.
  if (o.new_cursor_id < state.parked_cursors.size()) state.parked_cursors[o.new_cursor_id].reset();
  Cursor& orig = btree_at(state, o.original_cursor_id);
  if (!orig.ephemeral) return std::unexpected(NerthError::InternalError("OpenDup: the original cursor is not on a temporary tree"));
  std::shared_ptr<EphemeralTree> tree = orig.ephemeral;
  auto bt = orig.index_info ? std::make_unique<BTreeCursor>(tree->pager, tree->root, orig.index_info)
                            : std::make_unique<BTreeCursor>(tree->pager, tree->root);
  auto dup = Cursor::new_btree(std::move(bt), orig.index_info);
  dup->ephemeral = std::move(tree);
  state.cursor_slot(o.new_cursor_id) = std::move(dup);
  return next(state);
}

InsnResult op_open_pseudo(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::OpenPseudo>(insn);
  state.cursor_slot(o.cursor_id) = Cursor::new_pseudo(o.content_reg, o.num_fields);
  return next(state);
}

// Closing a cursor that is not open does nothing.
InsnResult op_close(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  auto& slot = state.cursor_slot(operands<insn::Close>(insn).cursor_id);
  // An index method writes what it still holds before its cursor goes.
  if (slot && slot->kind == Cursor::Kind::IndexMethod) VDBE_IO(index_method_flush(*slot));
  slot.reset();
  return next(state);
}

// On an empty slot NullRow opens a cursor that reads NULL in every column.
InsnResult op_null_row(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  auto& slot = state.cursor_slot(operands<insn::NullRow>(insn).cursor_id);
  if (!slot) {
    slot = Cursor::new_pseudo(0, 0);
    slot->always_null = true;
  }
  slot->null_row = true;
  slot->deferred_rowid.reset();
  return next(state);
}

// ---- Positioning ----------------------------------------------------------------------------------

namespace {

// Rewind and Last: a move to one end, then a jump when the tree is empty.
template <class Move>
InsnResult move_to_end(ProgramState& state, CursorID id, BranchOffset pc_if_empty, Move move) {
  Cursor& c = btree_at(state, id);
  c.null_row = false;
  c.deferred_rowid.reset();
  VDBE_IO(move(*c.btree));
  return c.btree->has_record() ? next(state) : jump(state, pc_if_empty);
}

// Next and Prev: one step, then a jump back into the loop while a row is under the cursor.
template <class Move>
InsnResult step(ProgramState& state, CursorID id, BranchOffset pc_if_more, Move move) {
  Cursor& c = btree_at(state, id);
  // A cursor put on its NULL row (an outer join's unmatched row) has no row after it: the position
  // it held before is no longer part of the loop.
  if (c.null_row) return next(state);
  c.deferred_rowid.reset();
  VDBE_IO(move(*c.btree));
  if (!c.btree->has_record()) return next(state);
  ++state.metrics.rows_read;
  return jump(state, pc_if_more);
}

}  // namespace

InsnResult op_rewind(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Rewind>(insn);
  return move_to_end(state, o.cursor_id, o.pc_if_empty, [](auto& b) { return b.rewind(); });
}

InsnResult op_last(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Last>(insn);
  return move_to_end(state, o.cursor_id, o.pc_if_empty, [](auto& b) { return b.last(); });
}

namespace {

// Every Next but the step within a leaf: kept out of line, so that op_next's common path saves no
// registers and sets up no frame for the resumable call it does not make.
[[gnu::noinline]] InsnResult next_off_leaf(ProgramState& state, Cursor& c, const insn::Next& o) {
  if (c.kind == Cursor::Kind::IndexMethod) return index_method_next(state, c, o.pc_if_next);
  return step(state, o.cursor_id, o.pc_if_next, [](auto& b) { return b.next(); });
}

}  // namespace

InsnResult op_next(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Next>(insn);
  if (run_next_within_leaf(state, CursorFile::of(state), state.pc, o)) [[likely]]
    return InsnFunctionStepResult::Step();
  return next_off_leaf(state, cursor_at(state, o.cursor_id), o);
}

InsnResult op_prev(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Prev>(insn);
  return step(state, o.cursor_id, o.pc_if_prev, [](auto& b) { return b.prev(); });
}

InsnResult op_seek_ge(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SeekGE>(insn);
  return seek(state, o.cursor_id, o.is_index, o.start_reg, o.num_regs, o.target_pc, SeekOp::GE(o.eq_only));
}

InsnResult op_seek_gt(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SeekGT>(insn);
  return seek(state, o.cursor_id, o.is_index, o.start_reg, o.num_regs, o.target_pc, SeekOp::GT());
}

InsnResult op_seek_le(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SeekLE>(insn);
  return seek(state, o.cursor_id, o.is_index, o.start_reg, o.num_regs, o.target_pc, SeekOp::LE(o.eq_only));
}

InsnResult op_seek_lt(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SeekLT>(insn);
  return seek(state, o.cursor_id, o.is_index, o.start_reg, o.num_regs, o.target_pc, SeekOp::LT());
}

InsnResult op_seek_rowid(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SeekRowid>(insn);
  return seek_rowid(state, o.cursor_id, o.src_reg, o.target_pc);
}

InsnResult op_not_exists(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::NotExists>(insn);
  return seek_rowid(state, o.cursor, o.rowid_reg, o.target_pc);
}

InsnResult op_seek_end(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  Cursor& c = btree_at(state, operands<insn::SeekEnd>(insn).cursor_id);
  c.null_row = false;
  VDBE_IO(c.btree->seek_end());
  return next(state);
}

namespace {
// op_deferred_seek past its usual case: an index cursor whose entry is not located (an MVCC cursor,
// a NULL row, an entry not whole on its leaf, none at all) or whose rowid the plain read of the
// entry's header does not give. Out of line, so that the usual case keeps a frame without the
// error values of these paths.
[[gnu::noinline]] InsnResult deferred_seek_general(ProgramState& state, Cursor& index, Cursor& table) {
  const std::span<const uint8_t>* located = !index.mvcc && !index.null_row ? index.plain().located_payload() : nullptr;
  if (located == nullptr && (index.null_row || !index.btree->has_record())) {
    table.null_row = true;
    return next(state);
  }
  const std::optional<std::span<const uint8_t>> entry =
      located ? std::optional<std::span<const uint8_t>>(*located) : VDBE_IO(current_entry(index));
  if (!entry) return std::unexpected(NerthError::InternalError("DeferredSeek: the index cursor has no entry"));
  const int64_t rowid = located ? TRY(located_index_rowid(index, *located)) : TRY(index_entry_rowid(*entry));
  table.null_row = false;
  table.stage = 0;
  table.deferred_rowid = rowid;
  return next(state);
}
}  // namespace

// The table cursor is positioned on the index entry's row only when it is first read.
InsnResult op_deferred_seek(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DeferredSeek>(insn);
  Cursor& index = btree_at(state, o.index_cursor_id);
  Cursor& table = btree_at(state, o.table_cursor_id);
  // Mostly the index entry is located already (by the comparison before) or lies whole on its
  // leaf, and its header is of one-byte serial types: the rowid is read from it here (or taken as
  // read for an IdxRowId of the same entry).
  const std::span<const uint8_t>* located =
      !index.mvcc && !index.null_row ? index.plain_known().located_payload() : nullptr;
  if (located == nullptr) [[unlikely]]
    return deferred_seek_general(state, index, table);
  const uint64_t row = index.plain_known().record_number();
  int64_t rowid = index.index_rowid;
  if (index.index_rowid_row != row) {
    if (!plain_entry_rowid(*located, rowid)) [[unlikely]]
      return deferred_seek_general(state, index, table);
    index.index_rowid = rowid;
    index.index_rowid_row = row;
  }
  table.null_row = false;
  table.stage = 0;
  table.deferred_rowid = rowid;
  return next(state);
}

InsnResult op_found(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Found>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  ProbeKey key;
  TRY(key.read(state, o.record_reg, o.num_regs));
  const bool found = VDBE_IO(probe_index(c, key.values()));
  return found ? jump(state, o.target_pc) : next(state);
}

InsnResult op_not_found(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::NotFound>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  ProbeKey key;
  TRY(key.read(state, o.record_reg, o.num_regs));
  const bool found = VDBE_IO(probe_index(c, key.values()));
  return found ? next(state) : jump(state, o.target_pc);
}

// As NotFound, except that a key holding a NULL never conflicts.
InsnResult op_no_conflict(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::NoConflict>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  ProbeKey key;
  TRY(key.read(state, o.record_reg, o.num_regs));
  for (ValueRef v : key.values())
    if (v.is_null()) return jump(state, o.target_pc);
  const bool found = VDBE_IO(probe_index(c, key.values()));
  // The entry's insert that mostly follows starts where this probe ended (see seek_to_insert).
  if (!found && !c.mvcc) c.plain().keep_unmatched_prefix(key.values());
  return found ? next(state) : jump(state, o.target_pc);
}

InsnResult op_idx_ge(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return idx_compare<IdxCmp::GE>(state, insn);
}
InsnResult op_idx_gt(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return idx_compare<IdxCmp::GT>(state, insn);
}
InsnResult op_idx_le(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return idx_compare<IdxCmp::LE>(state, insn);
}
InsnResult op_idx_lt(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return idx_compare<IdxCmp::LT>(state, insn);
}

// ---- Reading --------------------------------------------------------------------------------------

namespace {

// Column `idx` of the cursor's current row through its header cache into `dest`, whose text or
// blob buffer is reused; Slow when the row is out of the ordinary and must be read the plain way
// (which reports its error).
enum class CachedRead : uint8_t { Done, Slow };
Result<CachedRead> cached_column_result(RecordHeaderCache::Read r, ValueRef v, const std::optional<Value>& dflt,
                                        Register& dest) {
  switch (r) {
    case RecordHeaderCache::Read::Ok: TRY(set_from_ref(dest, v)); return CachedRead::Done;
    case RecordHeaderCache::Read::Missing: dest.set_value(dflt ? *dflt : Value()); return CachedRead::Done;
    case RecordHeaderCache::Read::Slow: return CachedRead::Slow;
  }
  return CachedRead::Slow;
}

// A pseudo cursor's row or an MVCC cursor's: the cache is keyed on the header bytes.
Result<CachedRead> read_cached_column(Cursor& c, std::span<const uint8_t> payload, size_t idx,
                                      const std::optional<Value>& dflt, Register& dest) {
  ValueRef v;
  return cached_column_result(c.header.column(payload, idx, v), v, dflt, dest);
}

// A B-tree cursor's row: the cache is keyed on the record the cursor holds, which the cursor numbers
// anew each time it drops or replaces it (every move), so nothing is compared per read.
Result<CachedRead> read_row_column(Cursor& c, uint64_t row, std::span<const uint8_t> payload, size_t idx,
                                   const std::optional<Value>& dflt, Register& dest) {
  ValueRef v;
  return cached_column_result(c.header.column_of_row(row, payload, idx, v), v, dflt, dest);
}

}  // namespace

namespace {

// Every read op_column's fast path leaves: another kind of cursor, a NULL row, an MVCC cursor, a
// deferred seek, a payload not located whole on the leaf. Out of line, so that the fast path keeps
// a small frame.
[[gnu::noinline]] InsnResult column_general(ProgramState& state, const insn::Column& o, Cursor& c) {
  if (c.kind == Cursor::Kind::IndexMethod) return index_method_column(state, c, o.column, o.dest);
  if (!c.is_btree()) {
    if (c.always_null || c.null_row) {
      state.reg(o.dest).set_null();
      return next(state);
    }
    const Register& row = state.reg(c.pseudo_reg);
    if (row.is_null()) {
      state.reg(o.dest).set_null();
      return next(state);
    }
    std::span<const uint8_t> bytes = TRY(record_bytes(row, "Column"));
    // The row's bytes live in the pseudo cursor's register: a column read into that same register
    // goes through a separate one.
    Register scratch;
    Register& dest = o.dest == c.pseudo_reg ? scratch : state.reg(o.dest);
    if (TRY(read_cached_column(c, bytes, o.column, o.default_, dest)) == CachedRead::Slow)
      TRY(read_column(bytes, o.column, o.default_, dest));
    if (&dest == &scratch) state.reg(o.dest) = std::move(scratch);
    return next(state);
  }
  if (c.null_row) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  if (c.deferred_rowid) VDBE_IO(settle_deferred_seek(c));
  if (!c.btree->has_record()) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  if (c.mvcc) {
    const ImmutableRecord* rec = VDBE_IO(c.btree->record());
    if (!rec) {
      state.reg(o.dest).set_null();
      return next(state);
    }
    if (TRY(read_cached_column(c, rec->get_payload(), o.column, o.default_, state.reg(o.dest))) == CachedRead::Slow)
      TRY(read_column(rec->get_payload(), o.column, o.default_, state.reg(o.dest)));
    return next(state);
  }
  // The payload is read where the cursor holds it (mostly in place on its page): values handed to
  // registers are copies, so nothing here outlives the cursor's next move.
  storage::btree::BTreeCursor& bt = c.plain();
  const std::optional<std::span<const uint8_t>> payload = VDBE_IO(bt.payload());
  if (!payload) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  if (TRY(read_row_column(c, bt.record_number(), *payload, o.column, o.default_, state.reg(o.dest))) == CachedRead::Slow)
    TRY(read_column(*payload, o.column, o.default_, state.reg(o.dest)));
  return next(state);
}

}  // namespace

InsnResult op_column(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Column>(insn);
  Cursor& c = cursor_at(state, o.cursor_id);
  const StateRegisters regs{state};
  // The commonest reads (see read_located_column): the B-tree cursor has the row's payload located,
  // or finds it whole on its leaf page, and its header is parsed once per row (the cache follows
  // the cursor's record number); a sorted row read back through a pseudo cursor has its header
  // compared with the last row's (rows of one group mostly share it) and parsed again only when it
  // differs.
  ValueRef v;
  LocatedRead r = read_located_column(c, regs, o, v);
  if (r == LocatedRead::Deferred) [[unlikely]] {
    // A row an index entry named (a deferred seek) is sought now, then read as any other. Mostly it
    // is the row after the last one read, on the same leaf (an index in the table's order).
    if (!c.mvcc && c.plain_known().step_to_rowid_in_place(*c.deferred_rowid)) [[likely]]
      c.deferred_rowid.reset();
    else
      VDBE_IO(settle_deferred_seek(c));
    r = read_located_column(c, regs, o, v);
  }
  if (r == LocatedRead::General) [[unlikely]]
    return column_general(state, o, c);
  Register& dest = state.reg(o.dest);
  if (TRY(store_cached_read(RecordHeaderCache::Read(r), v, o.default_, dest))) return next(state);
  TRY(read_column(located_row(c, regs), o.column, o.default_, dest));
  return next(state);
}

namespace {

// What ColumnSize computes of a column's value: length(), octet_length() or typeof().
enum : uint8_t { kSizeLength = 0, kSizeOctets = 1, kSizeType = 2 };

Value size_of_value(ValueRef v, uint8_t of) {
  static constexpr std::string_view kNames[] = {"null", "integer", "real", "text", "blob"};
  switch (of) {
    case kSizeLength: return functions::exec_length(v);
    case kSizeOctets: return functions::exec_octet_length(v);
    default: {
      const auto t = static_cast<size_t>(v.value_type());
      return Value::from_static_text(t < std::size(kNames) ? kNames[t] : kNames[0]);
    }
  }
}

// The bytes of the body of a column of serial type `st`.
uint64_t serial_body_size(uint64_t st) {
  static constexpr uint8_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  return st < 12 ? kFixed[st] : (st - 12) / 2;
}

// ColumnSize's answer from the part of the entry's payload that lies on its page: the serial type
// alone tells the type of any value and the size of a blob or a text; any other answer needs the
// value's body, which must lie on the page too. Nothing when the payload must be read whole: the
// header or the body is not on the page, the record holds fewer columns (the default answers), or
// the header does not read cleanly (the whole read reports the damage).
std::optional<Value> size_from_local(std::span<const uint8_t> local, uint64_t payload_size, size_t column,
                                     uint8_t of) {
  uint64_t header = 0;
  size_t pos = read_varint_raw(local.data(), local.size(), &header);
  if (pos == 0 || header > local.size() || header < pos || header > payload_size) return std::nullopt;
  uint64_t body = header, st = 0;
  for (size_t i = 0;; ++i) {
    if (pos >= header) return std::nullopt;
    const size_t n = read_varint_raw(local.data() + pos, size_t(header - pos), &st);
    if (n == 0) return std::nullopt;
    pos += n;
    if (i == column) break;
    body += serial_body_size(st);
    if (body > payload_size) return std::nullopt;
  }
  if (st == 10 || st == 11) return std::nullopt;
  const uint64_t size = serial_body_size(st);
  if (size > payload_size - body) return std::nullopt;
  if (st >= 12) {
    const bool text = (st & 1) != 0;
    if (of == kSizeType) return Value::from_static_text(text ? "text" : "blob");
    if (of == kSizeOctets || !text) return Value::integer(static_cast<int64_t>(size));
  }
  if (body + size > local.size()) return std::nullopt;
  auto v = read_value_serial_type(local.subspan(size_t(body)), st);
  if (!v) return std::nullopt;
  return size_of_value(v->first, of);
}

}  // namespace

// length(), octet_length() or typeof() of a column: answered from the record header where that
// suffices (a blob's length, a text's bytes, any value's type), so a large value's overflow pages
// are not read; any other case reads the column as Column does and computes the function of it.
InsnResult op_column_size(const Program& program, ProgramState& state, const Insn& insn,
                          const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::ColumnSize>(insn);
  Cursor& c = cursor_at(state, o.cursor_id);
  if (c.is_plain_btree() && !c.null_row && !c.deferred_rowid) {
    uint64_t payload_size = 0;
    if (const auto local = c.plain_known().local_payload(&payload_size)) {
      if (std::optional<Value> v = size_from_local(*local, payload_size, o.column, o.of)) {
        state.reg(o.dest).set_value(std::move(*v));
        return next(state);
      }
    }
  }
  const Insn read(insn::Column{.cursor_id = o.cursor_id, .column = o.column, .dest = o.dest, .default_ = o.default_});
  InsnResult r = op_column(program, state, read, pager);
  if (!r.is_step()) return r;
  Value v = size_of_value(state.reg(o.dest).get_value(), o.of);
  state.reg(o.dest).set_value(std::move(v));
  return r;
}

InsnResult op_column_has_field(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::ColumnHasField>(insn);
  Cursor& c = cursor_at(state, o.cursor_id);
  std::span<const uint8_t> bytes;
  if (!c.is_btree()) {
    if (c.always_null || c.null_row || state.reg(c.pseudo_reg).is_null()) return next(state);
    bytes = TRY(record_bytes(state.reg(c.pseudo_reg), "ColumnHasField"));
  } else {
    if (c.null_row) return next(state);
    VDBE_IO(settle_deferred_seek(c));
    if (!c.btree->has_record()) return next(state);
    const std::optional<std::span<const uint8_t>> entry = VDBE_IO(current_entry(c));
    if (!entry) return next(state);
    bytes = *entry;
  }
  if (auto h = check_header(bytes); !h) return std::unexpected(as_corrupt(std::move(h).error(), "record"));
  return o.column < record::column_count(bytes) ? jump(state, o.target_pc) : next(state);
}

InsnResult op_row_id(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::RowId>(insn);
  Cursor& c = cursor_at(state, o.cursor_id);
  // The commonest read: a table cursor standing on a leaf cell, whose rowid was read with the
  // cell's payload (or is now, the payload located as a Column would locate it).
  if (c.is_plain_btree() && !c.deferred_rowid) [[likely]] {
    if (const int64_t* id = c.plain_known().located_rowid()) [[likely]] {
      state.reg(o.dest).set_int(*id);
      return next(state);
    }
  }
  if (c.kind == Cursor::Kind::Virtual && !c.null_row) return op_virtual_rowid(state, c, o.dest);
  if (c.kind == Cursor::Kind::IndexMethod) return index_method_rowid(state, c, o.dest);
  if (!c.is_btree() || c.null_row) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  // A deferred seek already knows the rowid it will land on.
  if (c.deferred_rowid) {
    state.reg(o.dest).set_int(*c.deferred_rowid);
    return next(state);
  }
  if (!c.btree->has_record()) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  std::optional<int64_t> id = VDBE_IO(c.btree->rowid());
  if (id) state.reg(o.dest).set_int(*id);
  else state.reg(o.dest).set_null();
  return next(state);
}

InsnResult op_idx_row_id(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::IdxRowId>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  // Mostly the entry is located already (the seek or the comparison before read it) or lies whole
  // on the leaf.
  if (!c.mvcc && !c.null_row) [[likely]] {
    if (const std::span<const uint8_t>* entry = c.plain().located_payload()) [[likely]] {
      state.reg(o.dest).set_int(TRY(located_index_rowid(c, *entry)));
      return next(state);
    }
  }
  if (c.null_row || !c.btree->has_record()) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  const std::optional<std::span<const uint8_t>> entry = VDBE_IO(current_entry(c));
  if (!entry) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  state.reg(o.dest).set_int(TRY(index_entry_rowid(*entry)));
  return next(state);
}

InsnResult op_row_data(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::RowData>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  if (c.null_row) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  VDBE_IO(settle_deferred_seek(c));
  if (!c.btree->has_record()) return std::unexpected(NerthError::InternalError("RowData: the cursor has no current row"));
  const ImmutableRecord* rec = VDBE_IO(c.btree->record());
  if (!rec) return std::unexpected(NerthError::InternalError("RowData: the cursor has no current row"));
  state.reg(o.dest).set_record(*rec);
  return next(state);
}

// Sequence numbers of a cursor start at 0.
InsnResult op_sequence(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Sequence>(insn);
  Cursor& c = cursor_at(state, o.cursor_id);
  state.reg(o.target_reg).set_int(c.sequence++);
  return next(state);
}

// The estimate of the inexact form is the exact count.
InsnResult op_count(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Count>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  const uint64_t n = VDBE_IO(c.btree->count());
  state.reg(o.target_reg).set_int(static_cast<int64_t>(n));
  return next(state);
}

}  // namespace vantu::core
