// Helpers shared by the handlers of the data instructions (cursors, records, writes, transactions,
// schema changes). Internal to the bytecode machine.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/storage/btree/btree.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/record.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core::vdbe_detail {

// The cursor in slot `id`; an empty slot is a programming error.
inline Cursor& cursor_at(ProgramState& state, CursorID id) {
  auto& slot = state.cursor_slot(id);
  if (!slot) VANTU_PANIC("cursor id {} is None", id);
  return *slot;
}

// The B-tree cursor in slot `id`; another kind is a programming error.
inline Cursor& btree_at(ProgramState& state, CursorID id) {
  Cursor& c = cursor_at(state, id);
  if (!c.is_btree()) VANTU_PANIC("Cursor is not a btree cursor");
  return c;
}

// The pager of database `db`: the statement's own for main, the connection's for the temporary and
// attached databases (the temporary one is made on first use).
Result<std::shared_ptr<Pager>> database_pager(const Program& program, const std::shared_ptr<Pager>& pager, uint32_t db);

// Positions a table cursor on the row a DeferredSeek named, before it is read.
Result<IOResult<void>> settle_deferred_seek(Cursor& c);

// The record bytes of a register used as a packed key or row: a record register's payload or a
// blob value. Anything else is an InternalError.
Result<std::span<const uint8_t>> record_bytes(const Register& r, const char* what);

// Column `idx` of a stored record into `dest`; `dflt` (or NULL) when the record is shorter.
// A malformed record is Corrupt.
Result<void> read_column(std::span<const uint8_t> payload, size_t idx, const std::optional<Value>& dflt, Register& dest);

// The key description for comparing `n` leading columns of an index entry.
std::vector<KeyInfo> key_info_for(const Cursor& c, size_t n);
// As key_info_for, without a copy where the index describes all `n` columns (then the index's own
// description); otherwise made in `held`.
std::span<const KeyInfo> key_info_view(const Cursor& c, size_t n, std::vector<KeyInfo>& held);

// The bytes of the entry a B-tree or MVCC cursor stands on, none when it stands on none: read in
// place on its page for a B-tree cursor (readable until the cursor moves), the record an MVCC
// cursor holds otherwise.
Result<IOResult<std::optional<std::span<const uint8_t>>>> current_entry(Cursor& c);

// The rowid ending an index entry; Corrupt when the entry does not end with an integer.
Result<int64_t> index_entry_rowid(std::span<const uint8_t> entry);

// Whether the index holds an entry whose leading columns equal `key`; the cursor is left on it.
// Resumable: keeps its progress in the cursor's stage.
Result<IOResult<bool>> probe_index(Cursor& c, std::span<const ValueRef> key);

// The cursor slots as a pointer and a count held in locals. A state's slots are made with it and
// never resized (a cursor is put into or taken out of its slot in place), so the step loop takes
// them once per call, as it does the register file.
struct CursorFile {
  std::shared_ptr<Cursor>* at;
  size_t count;
  static CursorFile of(ProgramState& state) { return {state.cursors().data(), state.cursors().size()}; }
  // The cursor in slot `id`, as cursor_at: an id out of bounds or an empty slot is a programming error.
  Cursor& operator[](CursorID id) const {
    VANTU_ASSERT(id < count, "cursor id {} out of bounds", id);
    Cursor* c = at[id].get();
    if (!c) VANTU_PANIC("cursor id {} is None", id);
    return *c;
  }
};

// Next's commonest step, to the next cell of the same leaf, without the resumable call: shared by
// op_next and the step loop, which runs it without a handler call (every row of a scan takes it).
// False, having changed nothing, when the step needs more (a step off the leaf, another kind of
// cursor, an MVCC cursor, a NULL row): op_next then runs it the general way. The jump moves `pc`,
// the state's or the step loop's own (see run_goto).
[[gnu::always_inline]] inline bool run_next_within_leaf(ProgramState& state, CursorFile cursors, uint32_t& pc,
                                                        const insn::Next& o) {
  Cursor& c = cursors[o.cursor_id];
  if (!c.is_plain_btree() || !c.plain_known().next_within_leaf()) return false;
  c.deferred_rowid.reset();
  ++state.metrics.rows_read;
  pc = o.pc_if_next.as_offset_int();
  return true;
}

// What read_located_column found: the header cache's answer for a row it could read (Ok, Missing,
// Slow, as RecordHeaderCache::Read), or why it read nothing: the cursor must first settle a
// deferred seek (Deferred), or the column must be read the general way (General).
enum class LocatedRead : uint8_t { Ok, Missing, Slow, Deferred, General };
static_assert(uint8_t(LocatedRead::Ok) == uint8_t(RecordHeaderCache::Read::Ok) &&
              uint8_t(LocatedRead::Missing) == uint8_t(RecordHeaderCache::Read::Missing) &&
              uint8_t(LocatedRead::Slow) == uint8_t(RecordHeaderCache::Read::Slow));

// Column's commonest reads, shared by op_column and the step loop: a B-tree cursor (no NULL row,
// no MVCC, no deferred seek) whose row lies located or whole on its leaf, read through its header
// cache by row number; a pseudo cursor's record (a sorted row read back) into a register other than
// the one holding it, read through its header cache by header bytes. Sets `v` (Ok); writes nothing
// but possibly the header cache's parse of the row. `regs` is indexed for the pseudo cursor's
// register only: the step loop's RegisterFile, or a handler's StateRegisters (which finds the
// register file only when asked).
template <class Registers>
[[gnu::always_inline]] inline LocatedRead read_located_column(Cursor& c, const Registers& regs, const insn::Column& o,
                                                              ValueRef& v) {
  if (c.is_plain_btree()) [[likely]] {
    if (c.deferred_rowid) [[unlikely]]
      return LocatedRead::Deferred;
    storage::btree::BTreeCursor& bt = c.plain_known();
    const std::span<const uint8_t>* located = bt.located_payload();
    if (!located) [[unlikely]]
      return LocatedRead::General;
    return LocatedRead(c.header.column_of_row(bt.record_number(), *located, o.column, v));
  }
  if (c.is_btree()) return LocatedRead::General;
  if (c.kind != Cursor::Kind::Pseudo || c.always_null || c.null_row || o.dest == c.pseudo_reg)
    return LocatedRead::General;
  const Register& row = regs[c.pseudo_reg];
  if (!row.is_record()) [[unlikely]]
    return LocatedRead::General;
  return LocatedRead(c.header.column(row.record().get_payload(), o.column, v));
}

// The registers of a state for read_located_column, found through the state on each use.
struct StateRegisters {
  ProgramState& state;
  Register& operator[](size_t i) const { return state.reg(i); }
};

// The bytes of the row read_located_column read from, once it answered Ok, Missing or Slow (a Slow
// answer reads them the plain way).
template <class Registers>
inline std::span<const uint8_t> located_row(Cursor& c, const Registers& regs) {
  if (c.is_btree()) return *c.plain_known().located_payload();
  return regs[c.pseudo_reg].record().get_payload();
}

// The value of a column read into `dest` when it takes no allocation but a text's copy into a value
// register: a number, a NULL, a text. False, having written nothing, for anything else (a blob, a
// text into another kind of register, a failed copy): the caller writes it the general way.
[[gnu::always_inline]] inline bool store_located_value(const ValueRef& v, Register& dest) {
  if (v.is_integer()) {
    dest.set_int(v.as_integer());
  } else if (v.is_float()) {
    dest.set_float(v.as_float_raw());
  } else if (v.is_null()) {
    dest.set_null();
  } else if (v.is_text() && dest.is_value()) {
    // A failed copy (out of memory) leaves the register a value: the general way reports it.
    if (!dest.value_mut().assign_text(v.as_text(), v.subtype())) return false;
  } else {
    return false;
  }
  return true;
}

// Column as the step loop runs it, without a handler call: a read read_located_column answers Ok
// and store_located_value writes. False otherwise, having written nothing but possibly the header
// cache's parse of the row (which op_column then reads on from): op_column then reads the column.
[[gnu::always_inline]] inline bool run_column_located(CursorFile cursors, uint32_t& pc, RegisterFile regs,
                                                      const insn::Column& o) {
  ValueRef v;
  if (read_located_column(cursors[o.cursor_id], regs, o, v) != LocatedRead::Ok) [[unlikely]]
    return false;
  if (!store_located_value(v, regs[o.dest])) [[unlikely]]
    return false;
  ++pc;
  return true;
}

// Next's commonest step, up to `n` times at once: the cursor moves forward within its leaf, as far as
// it has cells and nothing else is owed. The number of steps taken (each counted as a row read).
int64_t steps_within_leaf(ProgramState& state, CursorID id, int64_t n);

// The rowid of the table leaf cell at byte `pos` of the page image `b` of `size` bytes, read in place
// past the cell's payload size; `*rowid_end` is set just past the rowid. None when a varint runs off
// the page (the caller then reads the cell the checked way).
[[gnu::always_inline]] inline std::optional<int64_t> table_leaf_cell_rowid_at(const uint8_t* b, size_t size, size_t pos,
                                                                              const uint8_t** rowid_end) {
  if (pos >= size) return std::nullopt;
  const uint8_t* q = b + pos;
  const uint8_t* const end = b + size;
  // The payload size (nine bytes at most), then the rowid; both within the page.
  for (int n = 0; n < 8 && (*q & 0x80); ++n)
    if (++q == end) return std::nullopt;
  if (++q == end) return std::nullopt;
  uint64_t v = 0;
  for (int n = 0; n < 8; ++n) {
    const uint8_t c = *q;
    v = v << 7 | (c & 0x7F);
    if (++q == end && (c & 0x80)) return std::nullopt;
    if (!(c & 0x80)) {
      *rowid_end = q;
      return int64_t(v);
    }
  }
  v = v << 8 | *q;
  *rowid_end = q + 1;
  return int64_t(v);
}

// A Corrupt error for content read from the file; other errors pass unchanged.
NerthError as_corrupt(NerthError e, std::string_view what);

// RowId on a virtual-table cursor: the module's rowid of the current row into `dest`.
InsnResult op_virtual_rowid(ProgramState& state, Cursor& c, uint32_t dest);

}  // namespace vantu::core::vdbe_detail
