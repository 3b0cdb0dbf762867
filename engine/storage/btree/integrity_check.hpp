// The page walker of the integrity check: visits every page reachable from the entries it is given
// (B-tree pages, overflow chains, free-list trunks and leaves), checks each page's structure and
// appends each finding to a list. Findings are values, never errors; only a failed page read or an
// undecodable cell ends a call with an error.
//
// Invariants:
//   1. Every page is visited at most once per run: a second reference is a finding, which ends
//      loops in child pointers, overflow chains and free-list chains.
//   2. A page number of 0 or past the database size is never handed to the pager; past the size
//      it is reported as InvalidPageNumber (free-list pointers as FreelistInvalidPage), a child
//      pointer of 0 is passed over and an overflow chain starting at 0 has length 0.
//   3. A page whose free-block chain is not ascending, or runs past the page, is reported as
//      FreeSpaceCorruption and nothing else of it is checked.
//   4. A cell occupies at least 4 bytes of its page, whatever its own length.
//   5. The walk is resumable: pending I/O leaves the top entry on the stack (and a started read in
//      `pending_page`), so the next call checks the same page; a B-tree page's entry records how
//      far its cells have been checked.
//   6. Findings come in the order of a depth-first walk: a page's right-most child first, then its
//      cells from the last to the first, each cell's overflow chain and child before the next cell,
//      then the page's byte coverage. Each rowid must not exceed the smallest rowid met after it.
// Ownership: the caller owns the state and the findings list. Single-threaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::storage::btree {

enum class PageCategory : uint8_t { Normal, Overflow, FreeListTrunk, FreePage };
const char* page_category_name(PageCategory c);

struct IntegrityCheckPageEntry {
  IntegrityCheckPageEntry(int64_t page, PageCategory category, uint64_t depth, int64_t max_key,
                          std::optional<uint64_t> overflow_expected, uint64_t overflow_seen)
      : page_idx(page), page_category(category), level(depth), max_rowid(max_key),
        overflow_pages_expected(overflow_expected), overflow_pages_seen(overflow_seen) {}

  int64_t page_idx = 0;
  PageCategory page_category = PageCategory::Normal;
  uint64_t level = 0;
  int64_t max_rowid = INT64_MAX;
  std::optional<uint64_t> overflow_pages_expected;
  uint64_t overflow_pages_seen = 0;
  // Where findings about this page are reported: the B-tree page and cell that led to it (for an
  // overflow page, the cell owning the chain; for a right-most child, the cell that led to its
  // parent; 0 and 0 for a root).
  int64_t parent = 0;
  int64_t parent_cell = 0;

  // Progress through a B-tree page, whose cells are checked from the last to the first after its
  // right-most child, each cell's overflow chain and child subtree before the next cell.
  bool started = false;
  bool leaf = false;
  bool table = false;
  bool coverage = true;          // every cell lay inside the page: check overlaps and fragmentation
  bool key_can_equal = true;     // the next rowid may equal the bound (true until a key or subtree)
  uint8_t cell_stage = 0;        // 0: check the cell, 1: visit its child, 2: move to the previous cell
  int64_t next_cell = -1;
  int64_t bound = INT64_MAX;     // the smallest rowid met so far in this page's subtree
  uint32_t pending_child = 0;
  bool awaiting_child = false;
  std::optional<int64_t> children_depth;
  // Set by a finished child page for its parent: the child's depth and smallest rowid.
  std::optional<std::pair<int64_t, int64_t>> child_result;
};

struct IntegrityCheckError {
  struct CellOutOfRange {
    uint64_t cell_idx;
    int64_t page_id;
    uint64_t start, end, content_area, usable_space;
  };
  struct CellExtendsOutOfPage {
    uint64_t cell_idx;
    int64_t page_id;
    uint64_t start, end, content_area, usable_space;
  };
  struct CellRowidOutOfOrder {
    int64_t page_id;
    PageCategory page_category;
    uint64_t cell_idx;
    int64_t rowid, parent_rowid, next_rowid;
  };
  struct LeafDepthMismatch {
    int64_t page_id;
    uint64_t this_page_depth, other_page_depth;
  };
  struct FreeBlockOutOfRange {
    int64_t page_id;
    uint64_t start, end;
  };
  struct CellOverlap {
    int64_t page_id;
    uint64_t position, previous_end, content_area;
    bool is_free_block;
  };
  struct FragmentationMismatch {
    int64_t page_id;
    uint64_t got, expected;
  };
  struct PageReferencedMultipleTimes {
    int64_t page_id;
    std::vector<int64_t> references;
    PageCategory page_category;
  };
  struct FreelistCountMismatch {
    uint64_t got, expected;
  };
  struct PageNeverUsed {
    int64_t page_id;
  };
  struct PendingBytePageUsed {
    int64_t page_id;
  };
  struct FreelistLeafCountTooBig {
    int64_t page_id;
    uint32_t leaf_count;
    uint64_t max_leaf_count;
  };
  struct FreelistInvalidPage {
    int64_t page_id;
    int64_t pointer;
  };
  struct OverflowListLengthMismatch {
    uint64_t got, expected;
  };
  // A B-tree or overflow page pointer that names page 0 or a page past the end of the file.
  struct InvalidPageNumber {
    int64_t page_id;
    int64_t pointer;
  };
  // A pointer-map entry that does not describe the page as the walk found it.
  struct BadPtrmapEntry {
    int64_t page_id;
    uint8_t expected_type;
    uint32_t expected_parent;
    uint8_t got_type;
    uint32_t got_parent;
  };
  // The header's largest-root-page field of an auto-vacuum file against the schema's largest root.
  struct MaxRootPageMismatch {
    uint64_t schema_max, header;
  };
  // A page whose cell content area begins past the usable end of the page.
  struct FreeSpaceCorruption {
    int64_t page_id;
  };
  // The header's incremental-vacuum flag set while its largest-root field says auto-vacuum is off.
  struct IncrementalVacuumWithoutRoot {};
  std::variant<CellOutOfRange, CellExtendsOutOfPage, CellRowidOutOfOrder, LeafDepthMismatch, FreeBlockOutOfRange,
               CellOverlap, FragmentationMismatch, PageReferencedMultipleTimes, FreelistCountMismatch, PageNeverUsed,
               PendingBytePageUsed, FreelistLeafCountTooBig, FreelistInvalidPage, OverflowListLengthMismatch,
               InvalidPageNumber, FreeSpaceCorruption, BadPtrmapEntry, MaxRootPageMismatch,
               IncrementalVacuumWithoutRoot>
      v;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  // The page and cell a finding is reported under ("On tree page P cell C: "), when it has one.
  std::optional<std::pair<int64_t, int64_t>> on_tree;
  // Or the page whose children a finding is about ("On page P at right child: "), when not 0.
  int64_t on_children_of = 0;

  IntegrityCheckError() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, IntegrityCheckError>)
  IntegrityCheckError(T finding, std::optional<std::pair<int64_t, int64_t>> where = std::nullopt)  // NOLINT
      : v(std::move(finding)), on_tree(where) {}

  std::string message() const;
};

// A cell or free block of a page, by its byte range, while the page's coverage is checked.
struct IntegrityCheckRange {
  uint64_t start, end;
  bool is_free_block;
};

struct IntegrityCheckState {
  std::optional<uint64_t> first_leaf_level;
  std::vector<IntegrityCheckPageEntry> page_stack;
  std::unordered_map<int64_t, int64_t> page_referrers;
  uint64_t db_size = 0;
  std::optional<pager::PageRef> pending_page;
  uint64_t freelist_pages_expected = 0;
  uint64_t freelist_pages_seen = 0;
  // Auto-vacuum files: what each page's pointer-map entry must say (type, parent), recorded as the
  // walk reaches the page, and the next pointer-map page to compare against it.
  bool track_ptrmap = false;
  std::unordered_map<int64_t, std::pair<uint8_t, uint32_t>> ptrmap_expected;
  uint32_t next_ptrmap_page = 2;
  // A table row whose record header disagrees with its payload was met: the database is malformed,
  // which the row checks above the page walk report on their own.
  bool malformed_record = false;
  // Set from another thread to stop the check: the walk then yields before its next page (an I/O
  // result with an empty, already finished completion), so that the statement running it sees
  // the request at its next step. The walk itself stays resumable.
  const std::atomic<bool>* stop = nullptr;
  // Reused by each page's coverage check, so that a page allocates nothing.
  std::vector<IntegrityCheckRange> ranges;

  explicit IntegrityCheckState(uint64_t db_size_pages) : db_size(db_size_pages) {}
  // Begins the walk of one B-tree at `root`; the stack must be empty.
  void start(int64_t root, PageCategory category, std::vector<IntegrityCheckError>& errors);
  // Adds a page to the walk, or reports it as referenced a second time.
  void push_page(IntegrityCheckPageEntry entry, int64_t referrer, std::vector<IntegrityCheckError>& errors);
};

// Walks until the stack is empty (done) or a page read must wait (I/O).
Result<IOResult<void>> integrity_check(IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                                       pager::Pager& pager);

// Auto-vacuum files, after the walk: reads each pointer-map page and compares the entry of every
// page the walk reached with what the walk found (root, free, first or later overflow page, or a
// B-tree page with its parent). Resumable like integrity_check.
Result<IOResult<void>> check_pointer_maps(IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                                          pager::Pager& pager, uint32_t page_size);

// The findings made once the free list and every tree have been walked: the free-list page count
// against the header's (unless the free list already produced a finding), then, when auto-vacuum is
// off (and, with auto-vacuum on, each that is not a pointer-map page), each page from 2 to the database size that nothing referenced ("never used") and the
// pending-byte page if something referenced it. Adds page findings only while fewer than
// `max_errors` findings exist, and keeps at most `max_errors` findings.
void finish_integrity_check(const IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                            uint32_t page_size, bool auto_vacuum, size_t max_errors, uint32_t usable = 0);

}  // namespace vantu::core::storage::btree
