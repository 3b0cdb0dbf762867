// The keys and states of writing through a cursor: inserting or overwriting one entry, deleting the
// entry at the cursor, and the saved position (a key and a seek operator) a cursor seeks again after
// its tree changed. Each state is resumable: after pending I/O the caller repeats the same operation
// and it continues from the step it kept.
//
// Insert:     Start -> Overwrite | Insert -> Balancing? -> Finish -> (none)
// Overwrite:  Prepare -> BuildCell -> ReplaceCell -> done
// Delete:     Start -> DeterminePostBalancingSeekKey -> LoadPage -> FindCell -> ClearOverflowPages
//               -> InteriorNodeReplacement? -> CheckNeedsBalancing
//               -> (none) | PostInteriorNodeReplacement | Balancing -> RestoreContextAfterBalancing
//
// Invariants:
//   1. A state holding a page handle refers to a page that is also on the cursor's page stack, so it
//      stays pinned while the state lives.
//   2. The cell buffers held here are the cursor's one reusable buffer, taken out while a cell is
//      being built and handed back once the cell is placed.
// Owned by one cursor; used on its connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::storage::btree {

// The entry to insert: a table row (rowid and record) or an index key (the whole record).
struct BTreeKey {
  enum class Kind : uint8_t { TableRowId, IndexKey };
  Kind kind = Kind::TableRowId;
  int64_t rowid = 0;
  const ImmutableRecord* record = nullptr;
  // The cursor stands on the row of this rowid already (an exact seek of it just found it), so an
  // insert overwrites that cell without reading its rowid again.
  bool at_cursor = false;
  // For an index key: the caller's seek_to_insert of this very record just found no equal entry,
  // and nothing was done with the cursor since: it stands where the entry goes.
  bool unmatched = false;

  static BTreeKey table_rowid(int64_t rowid, const ImmutableRecord* record) {
    return BTreeKey{Kind::TableRowId, rowid, record};
  }
  static BTreeKey index_key(const ImmutableRecord* record) { return BTreeKey{Kind::IndexKey, 0, record}; }
  static BTreeKey unmatched_index_key(const ImmutableRecord* record) {
    return BTreeKey{Kind::IndexKey, 0, record, false, true};
  }
};

// A saved position: the key of the entry and the operator that finds it again.
struct CursorContext {
  enum class Kind : uint8_t { TableRowId, IndexKeyRowId };
  Kind kind = Kind::TableRowId;
  int64_t rowid = 0;
  ImmutableRecord record;
  SeekOp seek_op = SeekOp::GE(true);
  // The entry is the one the next forward step must give (the cursor stood just before it).
  bool skip_advance = false;
};

// Replacing the cell at one index of a page by the cell of a new record.
struct OverwriteCellState {
  enum class Step : uint8_t { Prepare, BuildCell, ReplaceCell };
  Step step = Step::Prepare;
  std::optional<int64_t> rowid;     // BuildCell: the rowid of the entry being replaced
  std::vector<uint8_t> new_cell;    // BuildCell, ReplaceCell
  FillCellPayloadState fill_state;  // BuildCell
  size_t old_offset = 0;            // ReplaceCell: the old cell's bytes on the page
  size_t old_len = 0;
  bool old_overflows = false;       // ReplaceCell: the old cell has a chain to release
};

struct WriteState {
  enum class Step : uint8_t { Start, Overwrite, Insert, Balancing, Finish };
  Step step = Step::Start;
  pager::PageRef page;                          // Overwrite, Insert
  size_t cell_idx = 0;                          // Overwrite, Insert
  std::optional<OverwriteCellState> overwrite;  // Overwrite; out while overwrite_cell runs
  std::vector<uint8_t> new_cell;                // Insert: the cell being filled
  FillCellPayloadState fill_state;              // Insert
  bool placed_new_cell = false;                 // Balancing, Finish: the write added an entry
};

struct DeleteState {
  enum class Step : uint8_t {
    Start,
    DeterminePostBalancingSeekKey,
    LoadPage,
    FindCell,
    ClearOverflowPages,
    InteriorNodeReplacement,
    CheckNeedsBalancing,
    PostInteriorNodeReplacement,
    Balancing,
    RestoreContextAfterBalancing,
  };
  Step step = Step::Start;
  std::optional<CursorContext> post_balancing_seek_key;
  size_t cell_idx = 0;
  std::optional<sqlite3_ondisk::BTreeCell> cell;   // ClearOverflowPages: a cell with a chain or a child
  std::optional<std::pair<size_t, size_t>> region;  // ClearOverflowPages: (start, length) of any other leaf cell
  std::optional<uint32_t> original_child_pointer;  // the removed cell's left child, on an interior page
  pager::PageRef page;                             // InteriorNodeReplacement: the interior page
  size_t btree_depth = 0;
  bool interior_node_was_replaced = false;
  std::optional<size_t> balance_ancestor_at_depth;  // Balancing
};

const char* write_step_name(WriteState::Step s);
const char* delete_step_name(DeleteState::Step s);

}  // namespace vantu::core::storage::btree
