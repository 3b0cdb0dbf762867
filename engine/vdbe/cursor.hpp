// The cursors of a running program, one per cursor slot of its state: a B-tree cursor on a table
// or index of the database (or of a temporary tree the program owns), a pseudo cursor whose one
// row is the record held in a register, or a sorter.
//
// Invariants:
//   1. A B-tree cursor is registered with its pager while it sits in a slot, so that a write
//      through one cursor saves the positions of the others on the same tree (peers stay valid);
//      one parked between runs of its statement holds no pinned page and is in no registry
//      unless kept open on its path (BTreeCursor::park). A temporary tree's cursor parked with
//      its tree is left as the run left it: nothing but its own in-memory database sees it.
//   2. `null_row` is set only by NullRow and cleared by every instruction that moves the cursor.
//   3. `stage` is non-zero only while a positioning instruction that needs two cursor operations
//      (a seek, then a step) is suspended on I/O between them; the same instruction clears it.
//   4. A temporary tree lives as long as the last cursor on it (OpenDup shares it).
// Owned by the program state's cursor slots; used by one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/storage/btree/btree.hpp"
#include "engine/util/spare_blocks.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/record_header_cache.hpp"
#include "engine/vdbe/insn.hpp"

namespace vantu::core {
namespace vtab {
class TableCursor;
}
namespace index_method {
class IndexMethodCursor;
}

class Sorter;

enum class CursorKind : uint8_t { BTree, Pseudo, Sorter, Virtual, IndexMethod };

// What every row's step and column read asks of a cursor first, side by side in four bytes with no
// padding, so that one load and one compare (head_word() against kPlainBTreeHead) tell a plain
// B-tree cursor on a row (no MVCC, no NULL row) from every other. The cursor inherits them as its
// own members.
struct CursorHead {
  CursorKind kind = CursorKind::BTree;
  // A B-tree cursor of MVCC journal mode (see Cursor::btree).
  bool mvcc = false;
  // Set by NullRow only (invariant 2).
  bool null_row = false;
  // A pseudo cursor NullRow opened on an empty slot: every read gives NULL.
  bool always_null = false;

  uint32_t head_word() const { return std::bit_cast<uint32_t>(*this); }
};
inline constexpr uint32_t kPlainBTreeHead = std::bit_cast<uint32_t>(CursorHead{});
static_assert(sizeof(CursorHead) == sizeof(uint32_t));

// A temporary B-tree of one program: its own in-memory database, pager and root.
struct EphemeralTree {
  std::shared_ptr<IO> io;
  std::shared_ptr<storage::pager::Pager> pager;
  int64_t root = 0;
  bool is_table = true;
};

class Cursor : public CursorHead {
 public:
  using Kind = CursorKind;

  static std::shared_ptr<Cursor> new_btree(std::unique_ptr<storage::btree::BTreeCursor> c,
                                           std::shared_ptr<const IndexInfo> index_info) {
    // Opened and closed once or more a statement: its block (with the shared count) is one a
    // closed B-tree cursor left on this thread, when there is one.
    auto cur = std::allocate_shared<Cursor>(SpareBlockAllocator<Cursor>());
    cur->kind = Kind::BTree;
    c->register_with_pager();
    cur->btree = std::move(c);
    cur->index_info = std::move(index_info);
    return cur;
  }
  // A table or index cursor of MVCC journal mode (rows merged from the store and the B-tree).
  static std::shared_ptr<Cursor> new_mvcc(std::unique_ptr<storage::btree::CursorTrait> c,
                                          std::shared_ptr<const IndexInfo> index_info) {
    auto cur = std::make_shared<Cursor>();
    cur->kind = Kind::BTree;
    cur->mvcc = true;
    cur->btree = std::move(c);
    cur->index_info = std::move(index_info);
    return cur;
  }
  static std::shared_ptr<Cursor> new_pseudo(uint32_t content_reg, uint32_t num_fields) {
    auto cur = std::make_shared<Cursor>();
    cur->kind = Kind::Pseudo;
    cur->pseudo_reg = content_reg;
    cur->pseudo_fields = num_fields;
    return cur;
  }

  static std::shared_ptr<Cursor> new_sorter(std::shared_ptr<Sorter> sorter) {
    auto cur = std::make_shared<Cursor>();
    cur->kind = Kind::Sorter;
    cur->sorter = std::move(sorter);
    return cur;
  }

  bool is_btree() const { return kind == Kind::BTree; }
  bool is_index() const { return index_info != nullptr; }
  // A B-tree cursor with no MVCC and no NULL row: its reads and steps go to the B-tree cursor.
  bool is_plain_btree() const { return head_word() == kPlainBTreeHead; }

  // kind, mvcc, null_row and always_null: see CursorHead.
  // A B-tree cursor, or (with `mvcc`) an MVCC cursor answering the same interface.
  std::unique_ptr<storage::btree::CursorTrait> btree;
  // DeferredSeek: the rowid this table cursor must be positioned on before its next read. Beside
  // the head and the B-tree cursor, which every read tests with it.
  std::optional<int64_t> deferred_rowid;
  // Index B-tree cursor (not MVCC): the rowid ending the entry numbered `index_rowid_row` by the
  // B-tree cursor (its record_number()), read once for a DeferredSeek and an IdxRowId of one entry.
  uint64_t index_rowid_row = UINT64_MAX;
  int64_t index_rowid = 0;
  // The parsed header of the row Column last read, dropped when the cursor moves (B-tree cursors)
  // or when the row's header bytes differ (the others).
  RecordHeaderCache header;
  // The B-tree cursor itself; only for a cursor that is not an MVCC one.
  storage::btree::BTreeCursor& plain() const {
    VANTU_ASSERT(!mvcc, "an MVCC cursor has no pager of its own");
    return static_cast<storage::btree::BTreeCursor&>(*btree);
  }
  // plain() for a cursor is_plain_btree() answered for, without testing `mvcc` again.
  storage::btree::BTreeCursor& plain_known() const { return static_cast<storage::btree::BTreeCursor&>(*btree); }
  // The key order of an index cursor; null for a table cursor.
  std::shared_ptr<const IndexInfo> index_info;
  // The temporary tree this cursor walks, when it is one.
  std::shared_ptr<EphemeralTree> ephemeral;
  // Pseudo cursor: the register holding its row, and its column count.
  uint32_t pseudo_reg = 0;
  uint32_t pseudo_fields = 0;
  // Sorter cursor: the sorter.
  std::shared_ptr<Sorter> sorter;
  // Virtual-table cursor: the module's cursor and its table (a schema::VirtualTable).
  std::shared_ptr<vtab::TableCursor> vtab;
  std::shared_ptr<const void> vtable;
  // Index-method cursor: the method's cursor, made lazily by the index's attachment.
  std::shared_ptr<index_method::IndexMethodCursor> method;

  // MVCC table cursor of the main database: the root page it was opened with, as the schema names
  // the table (the store's cursor answers with its own table id); 0 for every other cursor.
  int64_t mvcc_main_root = 0;
  // The next value Sequence gives.
  int64_t sequence = 0;
  // Progress of a suspended two-part positioning instruction (invariant 3).
  uint8_t stage = 0;
  // Index cursor: how many probes in a row (up to two) ended on a leaf other than the one the
  // cursor stood on before them. From two on a probe descends from the root at once, without first
  // comparing its key with the entries of the leaf the cursor stands on (keys sought in no order).
  uint8_t probes_elsewhere = 0;

  ~Cursor() {
    // The B-tree cursor unregisters from its pager when it is destroyed; it must go before the
    // temporary tree's pager it may point into.
    btree.reset();
  }
};

}  // namespace vantu::core
