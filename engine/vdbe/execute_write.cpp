// Handlers of the record and write instructions: MakeRecord, Insert, Delete, IdxInsert, IdxDelete and
// NewRowid.
//
// The writes are resumable through the active-operation slot, whose state keeps the stage reached
// and what the write needs again when it runs after pending I/O (the record it writes, the key it
// positioned on):
//   Insert     key/record taken -> positioned (past the last row, else by a seek; a wait for the
//              former ends it and seeks) -> old row read (undo log only) -> written
//   Delete     rowid read (undo log only) -> old entry read (undo log only) -> deleted
//   IdxInsert  record taken -> positioned (seek; an equal entry present is left as it is) -> written
//   IdxDelete  entry found -> entry read (undo log only) -> deleted
//   NewRowid   last row -> its rowid (read in place from its cell, or by the cursor) -> (at the
//              largest rowid) random probes
// Writes through one cursor keep the other cursors on the same tree valid: the B-tree saves their
// positions before it changes pages. Inside an explicit transaction every write of the main
// database is recorded in the statement's undo log (program_state.hpp) before it is made.
#include <array>
#include <bit>
#include <span>
#include <string_view>

#include "engine/mvcc/cursor.hpp"
#include "engine/storage/btree/append.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/execute_index_method.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using storage::btree::BTreeKey;

namespace {

// Records a change of the cursor's tree, with the cursor's database.
void push_undo(ProgramState& state, const Cursor& c, UndoEntry e) {
  e.pager = c.plain().get_pager();
  state.undo.push_back(std::move(e));
}

// MVCC cursors keep no undo log: the store's statement savepoint takes a failed statement back.
bool journals(const ProgramState& state, const Cursor& c) { return state.undo_active && !c.ephemeral && !c.mvcc; }

void note_write(ProgramState& state, const Cursor& c) {
  if (!c.ephemeral) state.wrote = true;
  ++state.metrics.rows_written;
}

// Whether a table write counts as a changed row: the program counts changes, the table is a named
// table other than sqlite_sequence, and the flags do not keep it out.
bool counts_change(const Program& program, const std::string& table_name, bool excluded) {
  // Compared as a view: the lengths first, so a row of any other table costs no string compare.
  return program.prepared().change_cnt_on && !excluded && !table_name.empty() &&
         std::string_view(table_name) != "sqlite_sequence";
}

Result<ImmutableRecord> copy_record(const Register& r, const char* what) {
  std::span<const uint8_t> bytes = TRY(record_bytes(r, what));
  ImmutableRecord rec;
  TRY(rec.start_serialization(bytes));
  return rec;
}

// The root pages' rowid list that records writes of the cursor's tree for the materialized views
// following it: null unless the tree is a followed table of the main database.
std::vector<int64_t>* view_change_list(ProgramState& state, const Cursor& c, const std::shared_ptr<Pager>& pager) {
  if (state.view_changes.empty() || c.ephemeral || c.is_index() || c.mvcc ||
      c.plain().get_pager() != pager)
    return nullptr;
  return state.view_changes.find(int64_t(c.btree->root_page()));
}

// The root page by which the schema names the table the cursor writes, when it is a table of the
// main database (through the pager's B-tree or the MVCC store); 0 otherwise.
int64_t main_table_root(const Cursor& c, const std::shared_ptr<Pager>& pager) {
  if (c.ephemeral || c.is_index()) return 0;
  if (c.mvcc) return c.mvcc_main_root;
  return c.plain().get_pager() == pager ? int64_t(c.btree->root_page()) : 0;
}

// Whether the cursor's writes go to the connection's record of row changes for its materialized
// views: a table of the main database that such a view reads.
bool records_rows(const ConnectionCounters& conn, const Cursor& c, const std::shared_ptr<Pager>& pager) {
  if (conn.recorded_roots.empty()) return false;
  const int64_t root = main_table_root(c, pager);
  return root != 0 && conn.recorded_roots.contains(root);
}

void record_row(ConnectionCounters& conn, const Cursor& c, int64_t rowid, const ImmutableRecord& record, int64_t weight) {
  conn.recorded_changes.push_back({c.mvcc ? c.mvcc_main_root : int64_t(c.btree->root_page()), rowid, record, weight});
}

struct InsertOp : ActiveOpData {
  int stage = 0;
  int64_t key = 0;
  // The record written: the record register's own (which stays put while the instruction waits
  // for I/O), or `copy` when the register holds the record as a blob.
  const ImmutableRecord* record = nullptr;
  ImmutableRecord copy;
  bool found = false;
  std::optional<ImmutableRecord> old;
};

struct DeleteOp : ActiveOpData {
  int stage = 0;
  int64_t rowid = 0;
  std::optional<ImmutableRecord> old;
};

struct IdxInsertOp : ActiveOpData {
  int stage = 0;
  ImmutableRecord record;
  bool present = false;
  bool append = false;  // positioned by SeekEnd past a smaller last entry: no seek, pages filled
};

struct IdxDeleteOp : ActiveOpData {
  int stage = 0;
  std::optional<ImmutableRecord> old;
};

struct NewRowidOp : ActiveOpData {
  int stage = 0;
  int64_t largest = 0;
  int attempts = 0;
  uint64_t rng = 0;
  int64_t candidate = 0;
};

// Under MVCC the table's shared allocator hands out rowids, so that concurrent transactions never
// pick the same one; it learns the table's largest rowid (store and B-tree) from the cursor once.
InsnResult mvcc_new_rowid(ProgramState& state, Cursor& c, NewRowidOp& op, uint32_t rowid_reg, uint32_t prev_largest_reg) {
  auto& mc = static_cast<mvcc::MvccLazyCursor&>(*c.btree);
  c.null_row = false;
  c.deferred_rowid.reset();
  for (;;) {
    if (op.stage == 1) {
      VDBE_IO(mc.last());
      std::optional<int64_t> largest;
      if (mc.has_record()) largest = VDBE_IO(mc.rowid());
      mc.initialize_max_rowid(largest);
      op.stage = 0;
    }
    auto r = VDBE_IO(mc.start_new_rowid());
    using K = mvcc::MvccLazyCursor::NewRowid::Kind;
    if (r.kind == K::Uninitialized) {
      op.stage = 1;
      continue;
    }
    mc.end_new_rowid();
    state.active_op.clear();
    if (r.kind == K::NoRowidLeft)
      return std::unexpected(
          NerthError::DatabaseFull("Unable to find an unused rowid after 100 attempts - database is probably full"));
    if (prev_largest_reg != 0) state.reg(prev_largest_reg).set_int(r.prev_max.value_or(0));
    state.reg(rowid_reg).set_int(r.rowid);
    return next(state);
  }
}

// The cell count of a page of type `type`, read from its header bytes in place; -1 for a page of
// another type or one too short for its header (the checked readers then report it).
[[gnu::always_inline]] inline int32_t page_cell_count(const storage::pager::PageInner& p,
                                                      storage::sqlite3_ondisk::PageType type) {
  const size_t hdr = p.offset();
  if (hdr + 8 > p.buffer.size()) return -1;
  const uint8_t* h = p.buffer.data() + hdr;
  return h[0] == uint8_t(type) ? int32_t(h[3]) << 8 | h[4] : -1;
}

// The rowid of cell `idx` of a table leaf page, read in place; none when the cell pointer or the
// varints do not read within the page (the search the caller falls back on reports a damaged cell).
[[gnu::always_inline]] inline std::optional<int64_t> table_leaf_cell_rowid(const storage::pager::PageInner& p, size_t idx) {
  const uint8_t* b = p.buffer.data();
  const size_t size = p.buffer.size(), hdr = p.offset();
  if (hdr + 8 + 2 * idx + 2 > size) return std::nullopt;
  const size_t pos = size_t(b[hdr + 8 + 2 * idx]) << 8 | b[hdr + 9 + 2 * idx];
  const uint8_t* rowid_end;
  return table_leaf_cell_rowid_at(b, size, pos, &rowid_end);
}

// The rowid of the row a table cursor stands on, read in place from its leaf cell; none when it
// stands on no row of a loaded table leaf or the cell does not read in place (rowid() then reads it).
std::optional<int64_t> current_table_leaf_rowid(const storage::btree::BTreeCursor& bt) {
  if (bt.valid_state() != storage::btree::CursorValidState::Valid || !bt.has_record() || bt.get_null_flag())
    return std::nullopt;
  const storage::btree::PageStack& s = bt.stack();
  if (s.empty()) return std::nullopt;
  const storage::pager::PageRef& leaf = s.page_at(s.current());
  if (!leaf || !leaf->is_loaded()) return std::nullopt;
  const storage::pager::PageInner& page = leaf->get();
  const int32_t at = s.current_cell_index();
  if (at < 0 || page_cell_count(page, storage::sqlite3_ondisk::PageType::TableLeaf) <= at) return std::nullopt;
  return table_leaf_cell_rowid(page, size_t(at));
}

// Whether a table cursor stands on the last cell of a loaded table leaf (where NewRowid's move to
// the largest rowid leaves it), told from the leaf's header without reading the cell.
bool on_last_table_leaf_cell(const storage::btree::BTreeCursor& bt) {
  const storage::btree::PageStack& s = bt.stack();
  if (s.empty()) return false;
  const storage::pager::PageRef& leaf = s.page_at(s.current());
  if (!leaf || !leaf->is_loaded()) return false;
  const int32_t n = page_cell_count(leaf->get(), storage::sqlite3_ondisk::PageType::TableLeaf);
  return n > 0 && s.current_cell_index() == n - 1;
}

// What a positioning for a new row `rowid` past the table's last entry found (see below).
enum class AppendPosition : uint8_t { Positioned, Seek, Wait };

// Positions a table cursor for the new row `rowid` past the table's last entry without a search,
// as SeekEnd positions an index cursor for an append: when the cursor stands on a row of a leaf
// reached down the right-most child of every page above it (NewRowid's look at the last row and the
// previous append leave it there) whose last row's rowid is below the new one.
// Positioned: the cursor stands past the last row of that leaf, which seek_end found to be the
// tree's right-most leaf, so every row of the tree lies before the new one. Seek: no such
// position, the caller searches as usual (the cursor may have moved). Wait: seek_end waits for I/O
// in `io` (it went down from the root after all); once it is done the caller searches.
// `current` is the rowid of the row the cursor stands on when the caller has read it already.
Result<AppendPosition> position_past_last_row(storage::btree::BTreeCursor& bt, int64_t rowid, IOCompletions& io,
                                              std::optional<int64_t> current) {
  using storage::btree::CursorValidState;
  using storage::sqlite3_ondisk::PageType;
  // A cursor on no row is left to the search: the search it stands after (NotExists of the same
  // rowid) answers that one from what it noted.
  if (bt.valid_state() != CursorValidState::Valid || !bt.has_record() || bt.get_null_flag() || bt.get_skip_advance())
    return AppendPosition::Seek;
  // A path the cursor knows to be the right-most one (the reopen's restore of it, NewRowid's move
  // to the last row on it): the leaf's last rowid decides, without the walk and seek_end below.
  if (bt.stand_past_last_row_for(rowid)) return AppendPosition::Positioned;
  const storage::btree::PageStack& s = bt.stack();
  if (s.empty()) return AppendPosition::Seek;
  const int32_t top = s.current();
  for (int32_t i = 0; i < top; ++i) {
    const storage::pager::PageRef& p = s.page_at(i);
    if (!p || !p->is_loaded()) return AppendPosition::Seek;
    const int32_t cells = page_cell_count(p->get(), PageType::TableInterior);
    if (cells < 0 || s.level(i).cell_idx != cells + 1) return AppendPosition::Seek;
  }
  const storage::pager::Page* leaf = s.page_at(top).get();
  if (!leaf || !leaf->is_loaded()) return AppendPosition::Seek;
  const storage::pager::PageInner& page = leaf->get();
  const int32_t n = page_cell_count(page, PageType::TableLeaf);
  if (n <= 0) return AppendPosition::Seek;
  // The last row's rowid: the current row's when the cursor stands on the last cell.
  const std::optional<int64_t> here =
      current && s.current_cell_index() == n - 1 ? current : table_leaf_cell_rowid(page, size_t(n - 1));
  if (!here || *here >= rowid) return AppendPosition::Seek;
  Result<IOResult<void>> end = bt.seek_end();
  if (!end) return std::unexpected(std::move(end).error());
  if (end->is_io()) {
    io = std::move(*end).take_io();
    return AppendPosition::Wait;
  }
  // seek_end stayed on this leaf, the tree's right-most one, and stands past its last row.
  if (s.empty() || s.current() != top || s.page_at(top).get() != leaf || s.current_cell_index() != n)
    return AppendPosition::Seek;
  return AppendPosition::Positioned;
}

// Whether a value of a REAL column is stored as an integer: a real with no fractional part in
// [-2^47, 2^47) takes the smallest integer serial type (-0.0 as 0), and a read of the column turns
// it back into a real.
bool stored_as_integer(const Register& r) {
  if (!r.is_value() || !r.value().is_float()) return false;
  const double d = r.value().as_float_raw();
  constexpr double kLimit = 140737488355328.0;  // 2^47
  return d >= -kLimit && d < kLimit && d == static_cast<double>(static_cast<int64_t>(d));
}

// Whole-number reals of REAL columns, which the record stores with an integer serial type: while
// the record is written such a register holds the integer (`to_integers`), and gets its real back
// after (`to_reals`), so that every record goes through the one writer loop. Registers 0 to 63 of
// the run are told by bit i of `first`; past those, `affinity` (when given) is read again. After
// the REAL affinity no register of an 'E' letter holds an integer but these.
struct WholeReals {
  uint64_t first = 0;
  const std::string* affinity = nullptr;
};

[[gnu::noinline]] void beyond_to_integers(Register* packed, size_t count, const std::string& affinity, bool back) {
  for (size_t i = 64; i < count && i < affinity.size(); ++i) {
    if (affinity[i] != 'E') continue;
    Register& r = packed[i];
    if (back) {
      if (const int64_t* n = r.int_slot()) r.set_float(static_cast<double>(*n));
    } else if (stored_as_integer(r)) {
      r.set_int(static_cast<int64_t>(r.value().as_float_raw()));
    }
  }
}

[[gnu::always_inline]] inline void to_integers(Register* packed, size_t count, const WholeReals& w) {
  for (uint64_t m = w.first; m; m &= m - 1) {
    Register& r = packed[std::countr_zero(m)];
    r.set_int(static_cast<int64_t>(r.value().as_float_raw()));
  }
  if (w.affinity) [[unlikely]]
    beyond_to_integers(packed, count, *w.affinity, false);
}

[[gnu::always_inline]] inline void to_reals(Register* packed, size_t count, const WholeReals& w) {
  for (uint64_t m = w.first; m; m &= m - 1) {
    Register& r = packed[std::countr_zero(m)];
    r.set_float(static_cast<double>(*r.int_slot()));
  }
  if (w.affinity) [[unlikely]]
    beyond_to_integers(packed, count, *w.affinity, true);
}

}  // namespace

// Applies the affinity letters to the registers in place, then packs them into one record.
InsnResult op_make_record(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::MakeRecord>(insn);
  if (o.count > 0) (void)state.reg(o.start_reg + o.count - 1);  // bounds check of the whole run
  Register* const packed = state.registers().data() + o.start_reg;
  WholeReals whole;
  if (o.affinity_str) {
    const std::string& aff = *o.affinity_str;
    const size_t n = std::min<size_t>(aff.size(), o.count);
    for (size_t i = 0; i < n; ++i) {
      const char a = aff[i];
      if (a < 'B' || a > 'E') continue;
      Register& r = packed[i];
      if (!affinity_keeps(a, r)) apply_affinity_char(r, affinity_from_char(a));
      if (a == 'E' && i < 64 && stored_as_integer(r)) whole.first |= uint64_t{1} << i;
    }
    if (n > 64) whole.affinity = &aff;
  }
  const bool converts = whole.first != 0 || whole.affinity;
  if (converts) to_integers(packed, o.count, whole);
  // (An accumulator among them ends the process in the writer's get_value.)
  const auto regs = std::span<const Register>(packed, o.count);
  // A destination that already holds a record (the same instruction's previous row, mostly) is
  // written over in its own buffer, unless it is one of the registers packed. Otherwise the new
  // record register takes a buffer an earlier run left, when there is one (written whole, over
  // that run's bytes).
  Register& dest = state.reg(o.dest_reg);
  const bool in_place = dest.is_record() && (o.dest_reg < o.start_reg || o.dest_reg >= o.start_reg + o.count);
  ImmutableRecord rec = in_place ? ImmutableRecord() : state.take_spare_record_to_overwrite();
  Result<void> w = (in_place ? dest.record_mut() : rec).assign_registers(regs, o.count);
  if (converts) to_reals(packed, o.count, whole);
  if (!w) return std::unexpected(std::move(w).error());
  if (!in_place) dest.set_record(std::move(rec));
  return next(state);
}

InsnResult op_insert(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::Insert>(insn);
  Cursor& c = btree_at(state, o.cursor);
  if (c.is_index()) return std::unexpected(NerthError::InternalError("Insert on an index cursor"));
  if (state.active_op.is_empty()) {
    // A row nothing keeps the old version of: seek and write straight from the registers; only a
    // wait for I/O leaves a state behind.
    const ValueRef key = state.reg(o.key_reg).get_value();
    const Register& record_reg = state.reg(o.record_reg);
    // The lists are asked only when they hold something, as in Delete: most connections follow no table.
    if (key.is_integer() && record_reg.is_record() && !journals(state, c) &&
        (program.connection().recorded_roots.empty() || !records_rows(program.connection(), c, pager)) &&
        (state.view_changes.empty() || !view_change_list(state, c, pager))) {
      const int64_t rowid = key.as_integer();
      const ImmutableRecord& record = record_reg.record();
      c.null_row = false;
      c.deferred_rowid.reset();
      c.stage = 0;
      auto wait = [&](int stage, IOCompletions io) -> InsnResult {
        auto& op = state.active_op.get_or_create<InsertOp>(ActiveOpKind::Insert);
        op.key = rowid;
        op.record = &record;
        op.stage = stage;
        return InsnFunctionStepResult::IO(std::move(io));
      };
      BTreeKey k = BTreeKey::table_rowid(rowid, &record);
      // A row past the table's last one (a new rowid, rows loaded in rowid order) is placed without
      // a search.
      AppendPosition at = AppendPosition::Seek;
      // The row an UPDATE read and writes back: the cursor already stands on it, so neither the
      // search nor the look past the last row is needed (the row exists, so it is no append). A
      // position a delete's rebalance restored is left to the search, which settles it.
      // (A cursor on no row is left to the search at once: see position_past_last_row.)
      if (!c.mvcc && c.plain().has_record()) {
        // The rowid read with the row's located payload (the UPDATE's Column reads located it)
        // answers without reading the cell again.
        const int64_t* located = c.plain().rowid_if_located();
        if (!located && !c.plain().get_skip_advance() && on_last_table_leaf_cell(c.plain())) {
          // On its leaf's last row, as NewRowid leaves it: a rowid past that row (the new one) is
          // placed past it at once, the row's rowid read once there; only a rowid the positioning
          // turns down can be the row's own (then written over where the cursor stands). The
          // leaf's last rowid on a path known to be the right-most one is asked first, directly:
          // position_past_last_row's own first tests are the ones made here.
          storage::btree::BTreeCursor& bt = c.plain_known();
          if (!bt.get_null_flag() && bt.stand_past_last_row_for(rowid)) {
            at = AppendPosition::Positioned;
          } else {
            IOCompletions io;
            at = TRY(position_past_last_row(bt, rowid, io, std::nullopt));
            if (at == AppendPosition::Wait) return wait(4, std::move(io));
          }
          if (at != AppendPosition::Positioned && current_table_leaf_rowid(c.plain()) == rowid) {
            k.at_cursor = true;
            at = AppendPosition::Positioned;
          }
        } else if (!located && c.plain().at_unmatched_rowid(rowid)) {
          // Where the NotExists before found no row `rowid` (see below): the row goes there.
          at = AppendPosition::Positioned;
        } else {
          const std::optional<int64_t> here = located                         ? std::optional<int64_t>(*located)
                                              : c.plain().get_skip_advance() ? std::nullopt
                                                                             : current_table_leaf_rowid(c.plain());
          if (here == rowid) {
            k.at_cursor = true;
            at = AppendPosition::Positioned;
          } else {
            IOCompletions io;
            at = TRY(position_past_last_row(c.plain(), rowid, io, here));
            if (at == AppendPosition::Wait) return wait(4, std::move(io));
          }
        }
      } else if (!c.mvcc && c.plain().at_unmatched_rowid(rowid)) {
        // Where the NotExists before found no row `rowid` (past the last row, mostly): the row goes
        // there without a search.
        at = AppendPosition::Positioned;
      }
      if (at != AppendPosition::Positioned) {
        Result<IOResult<SeekResult>> s = c.btree->seek(SeekKey::TableRowId(rowid), SeekOp::GE(true));
        if (!s) return std::unexpected(std::move(s).error());
        if (s->is_io()) return wait(5, std::move(*s).take_io());
        k.at_cursor = s->value() == SeekResult::Found;
      }
      // (A B-tree cursor of the pager's own is asked without the virtual call.)
      Result<IOResult<void>> w = c.mvcc ? c.btree->insert(k) : c.plain_known().insert(k);
      if (!w) return std::unexpected(std::move(w).error());
      if (w->is_io()) return wait(3, std::move(*w).take_io());
      note_write(state, c);
      if (!o.flag.has(InsertFlags::kUpdateRowidChange) && !c.ephemeral) program.connection().last_insert_rowid = rowid;
      if (counts_change(program, o.table_name, o.flag.has(InsertFlags::kSkipChangeCount))) ++state.n_change;
      return next(state);
    }
  }
  auto& op = state.active_op.get_or_create<InsertOp>(ActiveOpKind::Insert);
  if (op.stage == 0) {
    ValueRef key = state.reg(o.key_reg).get_value();
    if (!key.is_integer()) {
      state.active_op.clear();
      return std::unexpected(NerthError::InternalError("Insert: the key register does not hold an integer"));
    }
    op.key = key.as_integer();
    const Register& record_reg = state.reg(o.record_reg);
    if (record_reg.is_record()) {
      op.record = &record_reg.record();
    } else {
      auto rec = copy_record(record_reg, "Insert");
      if (!rec) {
        state.active_op.clear();
        return std::unexpected(std::move(rec).error());
      }
      op.copy = std::move(*rec);
      op.record = &op.copy;
    }
    c.null_row = false;
    c.deferred_rowid.reset();
    c.stage = 0;
    op.stage = 1;
  }
  if (op.stage == 1) {
    op.stage = 5;
    if (!c.mvcc && !c.plain().get_skip_advance() && current_table_leaf_rowid(c.plain()) == op.key) {
      // The row the cursor stands on, as above: it is there to overwrite.
      op.found = true;
      op.stage = 2;
    } else if (!c.mvcc) {
      IOCompletions io;
      const AppendPosition at = TRY(position_past_last_row(c.plain(), op.key, io, std::nullopt));
      if (at == AppendPosition::Wait) {
        op.stage = 4;
        return InsnFunctionStepResult::IO(std::move(io));
      }
      if (at == AppendPosition::Positioned) {
        op.found = false;
        op.stage = 2;
      }
    }
  }
  if (op.stage == 4) {
    // The positioning past the last row waited for seek_end: it ends it, then searches.
    VDBE_IO(c.btree->seek_end());
    op.stage = 5;
  }
  if (op.stage == 5) {
    SeekResult r = VDBE_IO(c.btree->seek(SeekKey::TableRowId(op.key), SeekOp::GE(true)));
    op.found = r == SeekResult::Found;
    op.stage = 2;
  }
  ConnectionCounters& counters = program.connection();
  const bool records = records_rows(counters, c, pager);
  if (op.stage == 2) {
    if (op.found && (journals(state, c) || records)) {
      const ImmutableRecord* old = VDBE_IO(c.btree->record());
      if (old) op.old = state.undo_copy(*old);
    }
    op.stage = 3;
  }
  VDBE_IO(c.btree->insert(BTreeKey::table_rowid(op.key, op.record)));
  if (records) {
    if (op.old) record_row(counters, c, op.key, *op.old, -1);
    record_row(counters, c, op.key, *op.record, 1);
  }
  if (journals(state, c))
    push_undo(state, c, UndoEntry::table_row(c.btree->root_page(), op.key, std::move(op.old)));
  note_write(state, c);
  if (auto* changes = view_change_list(state, c, pager)) changes->push_back(op.key);
  ConnectionCounters& conn = program.connection();
  if (!o.flag.has(InsertFlags::kUpdateRowidChange) && !c.ephemeral) conn.last_insert_rowid = op.key;
  if (counts_change(program, o.table_name, o.flag.has(InsertFlags::kSkipChangeCount))) ++state.n_change;
  state.active_op.clear();
  return next(state);
}

InsnResult op_delete(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::Delete>(insn);
  Cursor& c = btree_at(state, o.cursor_id);
  if (state.active_op.is_empty()) {
    if (c.deferred_rowid) VDBE_IO(settle_deferred_seek(c));
    // A B-tree cursor of the pager's own (the commonest) is asked directly, without the virtual
    // calls an MVCC cursor needs.
    storage::btree::BTreeCursor* const plain = c.mvcc ? nullptr : &c.plain_known();
    if (c.null_row || !(plain ? plain->has_record() : c.btree->has_record()))
      return std::unexpected(NerthError::InternalError("Delete: the cursor has no current entry"));
    // The lists are asked only when they hold something: most connections follow no table.
    if (!journals(state, c) && (state.view_changes.empty() || !view_change_list(state, c, pager)) &&
        (program.connection().recorded_roots.empty() || !records_rows(program.connection(), c, pager))) {
      // Nothing of the row is kept: it goes at once, and only a wait for I/O leaves a state behind.
      Result<IOResult<void>> r = plain ? plain->delete_() : c.btree->delete_();
      if (!r) [[unlikely]]
        return std::unexpected(std::move(r).error());
      if (r->is_io()) [[unlikely]] {
        state.active_op.get_or_create<DeleteOp>(ActiveOpKind::Delete).stage = 3;
        return InsnFunctionStepResult::IO(std::move(*r).take_io());
      }
      note_write(state, c);
      if (!c.is_index() && program.prepared().change_cnt_on &&
          counts_change(program, o.table_name, o.is_part_of_update))
        ++state.n_change;
      return next(state);
    }
    state.active_op.get_or_create<DeleteOp>(ActiveOpKind::Delete).stage = 1;
  }
  auto& op = state.active_op.get_or_create<DeleteOp>(ActiveOpKind::Delete);
  const bool records = records_rows(program.connection(), c, pager);
  if (op.stage == 1) {
    if (!c.is_index()) {
      auto id = VDBE_IO(c.btree->rowid());
      if (!id) return std::unexpected(corrupt("table entry without a rowid"));
      op.rowid = *id;
    }
    op.stage = journals(state, c) || records ? 2 : 3;
  }
  if (op.stage == 2) {
    const ImmutableRecord* old = VDBE_IO(c.btree->record());
    if (!old) return std::unexpected(corrupt("entry under the cursor cannot be read"));
    op.old = state.undo_copy(*old);
    op.stage = 3;
  }
  VDBE_IO(c.btree->delete_());
  if (records && op.old) record_row(program.connection(), c, op.rowid, *op.old, -1);
  if (journals(state, c)) {
    if (c.is_index())
      push_undo(state, c, UndoEntry::index_key(c.btree->root_page(), std::move(*op.old), true, c.index_info));
    else
      push_undo(state, c, UndoEntry::table_row(c.btree->root_page(), op.rowid, std::move(op.old)));
  }
  note_write(state, c);
  if (auto* changes = view_change_list(state, c, pager)) changes->push_back(op.rowid);
  if (!c.is_index() && counts_change(program, o.table_name, o.is_part_of_update)) ++state.n_change;
  state.active_op.clear();
  return next(state);
}

// Flag 8: an equal entry already in the index is left as it is (no error). Without it an equal
// entry is overwritten by the same key.
namespace {

// An index build appends its sorted keys, each right after a SeekEnd on the cursor: when the key
// sorts after the last entry the position is already the one a seek would find, and the entry is
// new. Other inserts keep the seek and the usual page split.
bool after_seek_end(const Program& program, const ProgramState& state, CursorID cursor) {
  const auto& insns = program.insns();
  return state.pc > 0 && state.pc <= insns.size() && insns[state.pc - 1].is<insn::SeekEnd>() &&
         insns[state.pc - 1].get<insn::SeekEnd>().cursor_id == cursor;
}

bool appends_sorted_key(const Program& program, const ProgramState& state, CursorID cursor, const Cursor& c,
                        const ImmutableRecord& record) {
  return after_seek_end(program, state, cursor) && !c.mvcc &&
         storage::btree::appends_after_last_index_entry(c.plain(), record);
}

}  // namespace

InsnResult op_idx_insert(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::IdxInsert>(insn);
  if (Cursor& m = cursor_at(state, o.cursor_id); m.kind == Cursor::Kind::IndexMethod)
    return index_method_write(state, m, o.unpacked_start, o.unpacked_count, false);
  Cursor& c = btree_at(state, o.cursor_id);
  if (!c.is_index()) return std::unexpected(NerthError::InternalError("IdxInsert on a table cursor"));
  if (state.active_op.is_empty()) {
    const Register& reg = state.reg(o.record_reg);
    // The sorted key that fits on the right-most leaf is written there as it is; it waits for
    // nothing.
    // A sorted key that does not fit goes on to the general insert at the same position, its order
    // already checked.
    bool sorts_after = false;
    // Asked once: most inserts (those of a table's rows) follow no SeekEnd.
    const bool seek_end_before = reg.is_record() && !c.mvcc && after_seek_end(program, state, o.cursor_id);
    if (seek_end_before) {
      c.null_row = false;
      c.stage = 0;
      c.btree->set_null_flag(false);
      auto appended = c.plain().append_sorted_index_entry(reg.record(), &sorts_after);
      if (!appended) return std::unexpected(std::move(appended).error());
      if (*appended) {
        if (journals(state, c))
          push_undo(state, c, UndoEntry::index_key(c.btree->root_page(), reg.record(), false, c.index_info));
        note_write(state, c);
        if (program.prepared().change_cnt_on && program.cursor_desc(o.cursor_id).kind == CursorDesc::Kind::BTreeTable)
          ++state.n_change;
        return next(state);
      }
    }
    if (seek_end_before &&
        (sorts_after || storage::btree::appends_after_last_index_entry(c.plain(), reg.record()))) {
      // The register keeps its record for as long as the instruction runs, so the common case of
      // an append that completes at once copies nothing; one that waits goes on below with a copy.
      c.null_row = false;
      c.stage = 0;
      c.btree->set_null_flag(false);
      c.btree->invalidate_record();
      Result<IOResult<void>> r = [&] {
        storage::btree::BulkAppendScope bulk;
        return c.btree->insert(BTreeKey::index_key(&reg.record()));
      }();
      if (!r) return std::unexpected(std::move(r).error());
      if (r->is_io()) {
        auto& op = state.active_op.get_or_create<IdxInsertOp>(ActiveOpKind::IdxInsert);
        op.record = reg.record();
        op.append = true;
        op.stage = 2;
        return InsnFunctionStepResult::IO(std::move(*r).take_io());
      }
      if (journals(state, c)) push_undo(state, c, UndoEntry::index_key(c.btree->root_page(), reg.record(), false, c.index_info));
      note_write(state, c);
      if (program.prepared().change_cnt_on && program.cursor_desc(o.cursor_id).kind == CursorDesc::Kind::BTreeTable)
        ++state.n_change;
      return next(state);
    }
    if (reg.is_record()) {
      // Any other key: seek and insert straight from the register; only a wait for I/O leaves a
      // state behind, with a copy of the record.
      const ImmutableRecord& record = reg.record();
      c.null_row = false;
      c.stage = 0;
      // A plain cursor's seek keeps nothing of the key: the insert below, made at once, vouches for
      // it when the seek found no equal entry.
      Result<IOResult<SeekResult>> s =
          c.mvcc ? c.btree->seek(SeekKey::IndexKey(record), SeekOp::GE(true)) : c.plain().seek_to_insert(record);
      if (!s) return std::unexpected(std::move(s).error());
      if (s->is_io()) {
        auto& op = state.active_op.get_or_create<IdxInsertOp>(ActiveOpKind::IdxInsert);
        op.record = record;
        op.stage = 1;
        return InsnFunctionStepResult::IO(std::move(*s).take_io());
      }
      const SeekResult found = std::move(*s).take();
      // TryAdvance: the equal key sits on an interior page above the leaf the seek stopped at.
      const bool present = found != SeekResult::NotFound;
      if (present && ((o.flags & 8) || found == SeekResult::TryAdvance)) return next(state);
      Result<IOResult<void>> w = c.btree->insert(!c.mvcc && !present ? BTreeKey::unmatched_index_key(&record)
                                                                      : BTreeKey::index_key(&record));
      if (!w) return std::unexpected(std::move(w).error());
      if (w->is_io()) {
        auto& op = state.active_op.get_or_create<IdxInsertOp>(ActiveOpKind::IdxInsert);
        op.record = record;
        op.present = present;
        op.stage = 2;
        return InsnFunctionStepResult::IO(std::move(*w).take_io());
      }
      if (journals(state, c) && !present)
        push_undo(state, c, UndoEntry::index_key(c.btree->root_page(), record, false, c.index_info));
      note_write(state, c);
      if (program.prepared().change_cnt_on && program.cursor_desc(o.cursor_id).kind == CursorDesc::Kind::BTreeTable)
        ++state.n_change;
      return next(state);
    }
  }
  auto& op = state.active_op.get_or_create<IdxInsertOp>(ActiveOpKind::IdxInsert);
  if (op.stage == 0) {
    auto rec = copy_record(state.reg(o.record_reg), "IdxInsert");
    if (!rec) {
      state.active_op.clear();
      return std::unexpected(std::move(rec).error());
    }
    op.record = std::move(*rec);
    c.null_row = false;
    c.stage = 0;
    op.stage = 1;
    if (appends_sorted_key(program, state, o.cursor_id, c, op.record)) {
      c.btree->set_null_flag(false);
      c.btree->invalidate_record();
      op.append = true;
      op.stage = 2;
    }
  }
  if (op.stage == 1) {
    SeekResult r = VDBE_IO(c.btree->seek(SeekKey::IndexKey(op.record), SeekOp::GE(true)));
    // TryAdvance: the equal key sits on an interior page above the leaf the seek stopped at.
    op.present = r != SeekResult::NotFound;
    op.stage = (op.present && ((o.flags & 8) || r == SeekResult::TryAdvance)) ? 3 : 2;
  }
  if (op.stage == 2) {
    std::optional<storage::btree::BulkAppendScope> bulk;
    if (op.append) bulk.emplace();
    VDBE_IO(c.btree->insert(BTreeKey::index_key(&op.record)));
    if (journals(state, c) && !op.present)
      push_undo(state, c, UndoEntry::index_key(c.btree->root_page(), op.record, false, c.index_info));
    note_write(state, c);
    // A row of a WITHOUT ROWID table is an entry of its own key tree: it counts as a changed row.
    if (program.prepared().change_cnt_on && program.cursor_desc(o.cursor_id).kind == CursorDesc::Kind::BTreeTable)
      ++state.n_change;
  }
  state.active_op.clear();
  return next(state);
}

InsnResult op_idx_delete(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::IdxDelete>(insn);
  if (Cursor& m = cursor_at(state, o.cursor_id); m.kind == Cursor::Kind::IndexMethod)
    return index_method_write(state, m, o.start_reg, o.num_regs, true);
  Cursor& c = btree_at(state, o.cursor_id);
  if (!c.is_index()) return std::unexpected(NerthError::InternalError("IdxDelete on a table cursor"));
  // The key's values, read in place for the usual few columns. The inline entries are left
  // uninitialised: the key spans only those written from the registers.
  constexpr uint32_t kInlineKey = 8;
  union InlineKey {
    InlineKey() {}
    ValueRef v[kInlineKey];
  } inline_key;
  std::vector<ValueRef> spilled_key;
  std::span<const ValueRef> key;
  if (o.num_regs <= kInlineKey) {
    for (uint32_t i = 0; i < o.num_regs; ++i) {
      const Register& r = state.reg(o.start_reg + i);
      if (r.is_aggregate()) VANTU_PANIC("register holds unexpected value: {}", r.debug_string());
      inline_key.v[i] = r.get_value();
    }
    key = std::span<const ValueRef>(inline_key.v, o.num_regs);
  } else {
    spilled_key = state.registers_to_ref_values(o.start_reg, o.num_regs);
    key = spilled_key;
  }
  auto missing = [&]() -> InsnResult {
    state.active_op.clear();
    if (!o.raise_error_if_no_matching_entry) return next(state);
    std::string shown;
    for (ValueRef v : key) shown += (shown.empty() ? "" : ", ") + v.to_string();
    return std::unexpected(corrupt(fmt::format("IdxDelete: no matching index entry found for key [{}]", shown)));
  };
  if (state.active_op.is_empty() && !journals(state, c)) {
    // Nothing of the entry is kept: it goes at once, and only a wait for I/O in the delete leaves
    // a state behind (a probe that waits starts again where the cursor left it).
    if (!VDBE_IO(probe_index(c, key))) return missing();
    Result<IOResult<void>> r = c.btree->delete_();
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_io()) {
      state.active_op.get_or_create<IdxDeleteOp>(ActiveOpKind::IdxDelete).stage = 2;
      return InsnFunctionStepResult::IO(std::move(*r).take_io());
    }
    if (!c.mvcc) c.plain().note_entry_deleted();
    note_write(state, c);
    return next(state);
  }
  auto& op = state.active_op.get_or_create<IdxDeleteOp>(ActiveOpKind::IdxDelete);
  if (op.stage == 0) {
    if (!VDBE_IO(probe_index(c, key))) return missing();
    op.stage = journals(state, c) ? 1 : 2;
  }
  if (op.stage == 1) {
    const ImmutableRecord* old = VDBE_IO(c.btree->record());
    if (!old) return std::unexpected(corrupt("index entry cannot be read"));
    op.old = *old;
    op.stage = 2;
  }
  VDBE_IO(c.btree->delete_());
  if (!c.mvcc) c.plain().note_entry_deleted();
  if (journals(state, c))
    push_undo(state, c, UndoEntry::index_key(c.btree->root_page(), std::move(*op.old), true, c.index_info));
  note_write(state, c);
  state.active_op.clear();
  return next(state);
}

// The largest rowid plus one (1 for an empty table). At the largest possible rowid, up to 100
// random positive rowids are tried. `prev_largest_reg` (0: none) receives the largest rowid found,
// 0 for an empty table.
InsnResult op_new_rowid(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::NewRowid>(insn);
  Cursor& c = btree_at(state, o.cursor);
  if (state.active_op.is_empty() && !c.mvcc) {
    // The usual case, the largest rowid plus one with no wait for I/O, leaves no state behind;
    // a wait, or a table at the largest rowid, goes on below from where this stopped.
    c.null_row = false;
    c.deferred_rowid.reset();
    Result<IOResult<void>> moved = c.plain_known().last();
    if (!moved) return std::unexpected(std::move(moved).error());
    if (moved->is_io()) {
      state.active_op.get_or_create<NewRowidOp>(ActiveOpKind::NewRowid);
      return InsnFunctionStepResult::IO(std::move(*moved).take_io());
    }
    int64_t largest = 0;
    if (const std::optional<int64_t> here = current_table_leaf_rowid(c.plain())) {
      largest = *here;
    } else if (c.btree->has_record()) {
      Result<IOResult<std::optional<int64_t>>> id = c.btree->rowid();
      if (!id) return std::unexpected(std::move(id).error());
      if (id->is_io()) {
        state.active_op.get_or_create<NewRowidOp>(ActiveOpKind::NewRowid).stage = 1;
        return InsnFunctionStepResult::IO(std::move(*id).take_io());
      }
      const std::optional<int64_t> got = std::move(*id).take();
      if (!got) return std::unexpected(corrupt("table entry without a rowid"));
      largest = *got;
    }
    if (largest < INT64_MAX) {
      if (o.prev_largest_reg != 0) state.reg(o.prev_largest_reg).set_int(largest);
      state.reg(o.rowid_reg).set_int(largest + 1);
      return next(state);
    }
    auto& op = state.active_op.get_or_create<NewRowidOp>(ActiveOpKind::NewRowid);
    op.largest = largest;
    op.stage = 2;
  }
  auto& op = state.active_op.get_or_create<NewRowidOp>(ActiveOpKind::NewRowid);
  if (c.mvcc) return mvcc_new_rowid(state, c, op, o.rowid_reg, o.prev_largest_reg);
  if (op.stage == 0) {
    c.null_row = false;
    c.deferred_rowid.reset();
    VDBE_IO(c.btree->last());
    op.stage = c.btree->has_record() ? 1 : 2;
  }
  if (op.stage == 1) {
    auto id = VDBE_IO(c.btree->rowid());
    if (!id) return std::unexpected(corrupt("table entry without a rowid"));
    op.largest = *id;
    op.stage = 2;
  }
  if (op.stage == 2) {
    if (o.prev_largest_reg != 0) state.reg(o.prev_largest_reg).set_int(op.largest);
    if (op.largest < INT64_MAX) {
      state.reg(o.rowid_reg).set_int(op.largest + 1);
      state.active_op.clear();
      return next(state);
    }
    op.rng = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&c);
    op.stage = 3;
  }
  for (;;) {
    if (op.candidate == 0) {
      if (op.attempts >= 100) {
        state.active_op.clear();
        return std::unexpected(
            NerthError::DatabaseFull("Unable to find an unused rowid after 100 attempts - database is probably full"));
      }
      ++op.attempts;
      op.rng ^= op.rng << 13, op.rng ^= op.rng >> 7, op.rng ^= op.rng << 17;
      op.candidate = static_cast<int64_t>(op.rng >> 1) | 1;
    }
    const bool used = VDBE_IO(c.btree->exists(Value::integer(op.candidate)));
    if (!used) {
      state.reg(o.rowid_reg).set_int(op.candidate);
      state.active_op.clear();
      return next(state);
    }
    op.candidate = 0;
  }
}

}  // namespace vantu::core
