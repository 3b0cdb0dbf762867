// The B-tree cursor: a handle on one table or index B-tree of a database file that seeks, steps,
// reads, inserts, overwrites and deletes entries in key order through the pager, keeping the path
// from the root to its current page on a fixed-size page stack.
//
// Invariants:
//   1. Every page on the stack is pinned exactly once by the stack and loaded; popping or clearing
//      a level unpins its page. A move back to the root keeps the pages above it (still pinned) as
//      the likely path of the next descent, which takes one only when its number is the child
//      pointer just read and the page is still loaded. The one exception is a cursor kept open
//      between runs of its statement: its path stays on the stack loosened, none of it pinned (the
//      cache may drop or replace any of those pages), until the next run finds it sound and pins it
//      again.
//   2. A page appears at most once on the stack: a child pointer that leads back to a page already
//      on the path (a cycle in a damaged file) is Corrupt, as is a tree deeper than 20 pages.
//   3. Page numbers read from the file (children, overflow pages) are checked against the database
//      size before they reach the pager: 0 or past the end is Corrupt.
//   4. An overflow chain is followed for exactly the pages the payload needs; a chain that ends early
//      or goes on is Corrupt, and payload sizes larger than the file could hold are Corrupt.
//   5. Every operation is resumable: after pending I/O the caller repeats the same call, and the
//      operation continues from the state it kept (binary-search bounds, pending child, re-entry
//      flags) without repeating finished stages.
//   6. Before a write changes the tree, every other cursor registered on the same root has saved
//      its position as a key (sought again lazily) or dropped its pages; a write that rebalances
//      saves and seeks its own entry the same way.
//   7. A cursor dropped in the middle of a write or rebalance leaves no unplaced (overflow) cells on
//      the pages it held; it leaves the pager's cursor registry when dropped.
// Ownership: the cursor holds a shared handle on the pager; pages are shared with the page cache.
// Thread-safety: one cursor is used by one connection's thread at a time.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/btree/balance.hpp"
#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/btree/cursor_trait.hpp"
#include "engine/storage/btree/destroy.hpp"
#include "engine/storage/btree/write_state.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::storage::btree {

using pager::PageRef;
using pager::Pager;

// Most pages a path from the root may hold; one slot more is kept but never filled.
inline constexpr int32_t kBtreeMaxDepth = 20;
// The starting cell index of a page entered from above by a backward step.
inline constexpr int32_t kEnteredFromEnd = 2147483647;

struct BTreeNodeState {
  int32_t cell_idx = 0;
  std::optional<int32_t> cell_count;
};

// The pages from the root to the current page, each pinned while on the stack.
class PageStack {
 public:
  // (The slots are made in the body, as BTreeCursor's parked path is: see there.)
  PageStack() { std::construct_at(&stack_); }
  PageStack(const PageStack&) = delete;
  PageStack& operator=(const PageStack&) = delete;
  // Emptying the slots up to filled_ leaves every slot empty: their lifetimes end without a walk
  // over all of them (see stack_).
  ~PageStack() { unpin_all_and_clear_slots(); }

  // Makes the root at level 0 the top again when it is still `root` and loaded, keeping the pages
  // of the previous path above it pinned so the next descent can take them without a cache lookup.
  // False (nothing changed) when the root must be read again.
  bool reset_to_kept_root(size_t root);
  // The page kept at the level above the top from an earlier descent, when it is page `n` and still
  // loaded (a page the cache dropped is unloaded); null otherwise.
  const PageRef* kept_child(size_t n) const {
    const int32_t next = current_page_ + 1;
    if (next > kBtreeMaxDepth) return nullptr;
    const PageRef& p = stack_[size_t(next)];
    return p && p->get_id() == n && p->is_loaded() ? &p : nullptr;
  }
  // Pushes a loaded page above the top. Corrupt when the page is already on the path or the tree is
  // deeper than 20 pages.
  Result<void> push(PageRef page, int32_t starting_cell_idx);
  // push() of a page that passes its checks, inline in the descents: false, having changed
  // nothing, when the page is already on the path or the tree would be too deep (push then
  // reports it).
  // `parent_cells`, when not -1, is the top's cell count as the caller read it (noted for the
  // level without reading the page again).
  bool try_push(PageRef& page, int32_t starting_cell_idx, int32_t parent_cells = -1);
  // Makes the page kept above the top (kept_child) the top again, as push would, without touching
  // its pin or reference count; `parent_cells` as for try_push.
  Result<void> push_kept(int32_t starting_cell_idx, int32_t parent_cells = -1);
  // Counts every change of the path or of a level's cell index: equal counts mean the stack stands
  // where it stood.
  uint64_t changes() const { return changes_; }
  // Pops the top level; the root is never popped.
  void pop();
  const PageRef& top() const;
  int32_t current() const { return current_page_; }
  bool empty() const { return current_page_ < 0; }
  int32_t current_cell_index() const { return node_states_[size_t(current_page_)].cell_idx; }
  void set_cell_index(int32_t idx) {
    node_states_[size_t(current_page_)].cell_idx = idx;
    ++changes_;
  }
  void retreat() {
    node_states_[size_t(current_page_)].cell_idx -= 1;
    ++changes_;
  }
  const BTreeNodeState& level(int32_t i) const { return node_states_[size_t(i)]; }
  void set_cell_index_at(int32_t level, int32_t idx) {
    node_states_[size_t(level)].cell_idx = idx;
    ++changes_;
  }
  // The page held at `level` (null when the slot is empty).
  const PageRef& page_at(int32_t level) const { return stack_[size_t(level)]; }
  // Unpins every page (saturating) and empties every slot; `current` is left to the caller.
  void unpin_all_and_clear_slots();
  // Unpins the pages of levels 0..current, leaving them on the stack where they stand, and lets go
  // of the pages kept above the top: the path of a cursor kept open between runs, which the cache
  // may then drop, replace or reload while nothing pins it. Only a look at its pages (each checked
  // loaded before its bytes are read) and fasten() may follow: a loosened stack is neither moved,
  // cleared nor destroyed.
  void loosen();
  // Pins the loosened path again as it stands (every page, also one the cache dropped since: the
  // caller checks the path, or lets it go at once); nothing on a stack that is not loosened.
  void fasten();
  // Moves the pages of levels 0..current, each unpinned, into `out` (root first) and empties the
  // stack: the path a parked cursor keeps.
  void take_path(std::array<PageRef, kBtreeMaxDepth>& out);
  // Moves the page of level 0 (the root), unpinned, into `out` and empties the stack: what a parked
  // cursor off the right-most path keeps.
  void take_root(PageRef& out);
  // Makes the loaded page `root` the kept root of an empty stack, pinned, as a move back to the root
  // would keep it: the stack stays empty until a descent makes it the top (reset_to_kept_root).
  void keep_root(PageRef root);
  // Makes the first `depth` pages of `path` (taken from it) the stack of an empty one, each pinned,
  // every interior level standing after its last cell (on its right-most child) and the leaf after
  // its last cell. For a path take_path gave and the caller found still sound: its pages are
  // distinct and at most kBtreeMaxDepth, which push would check again.
  void restore_rightmost_path(std::array<PageRef, kBtreeMaxDepth>& path, int32_t depth);
  // Unpins and empties everything, leaving no current page.
  void clear() {
    unpin_all_and_clear_slots();
    ++changes_;
    current_page_ = -1;
  }

 private:
  // The checks of a push of `page` above the top, and the parent's cell count noted.
  Result<void> check_push(const pager::Page& page);

  // The page of each level. Not destroyed slot by slot: a stack is destroyed emptied, and an
  // empty PageRef holds nothing to release (a stack opened and closed once a statement would
  // otherwise test every slot).
  union {
    std::array<PageRef, kBtreeMaxDepth + 1> stack_;
  };
  std::array<BTreeNodeState, kBtreeMaxDepth + 1> node_states_{};
  int32_t current_page_ = -1;
  // Slots from here up hold no page and default states: emptying the stack stops here, so a
  // cursor that went three pages deep does not walk all the slots.
  int32_t filled_ = 0;
  uint64_t changes_ = 0;
  // The pages of the stack are held unpinned (see loosen).
  bool loosened_ = false;
};

enum class CursorValidState : uint8_t { Invalid, Valid, RequireSeek, RequireAdvance };
enum class IterationDirection : uint8_t { Forwards, Backwards };

// Progress of a descent and of the binary searches on its pages.
struct BinarySearchState {
  int64_t min_cell_idx = 0;
  int64_t max_cell_idx = -1;
  std::optional<int64_t> nearest_matching_cell;
  bool eq_seen = false;
  int64_t target_cell_when_not_found = 0;
};
struct CursorSeekState {
  enum class Kind : uint8_t { Start, MovingBetweenPages, InteriorPageBinarySearch, FoundLeaf, LeafPageBinarySearch };
  Kind kind = Kind::Start;
  bool eq_seen = false;   // MovingBetweenPages, FoundLeaf
  BinarySearchState bs;   // the two binary searches
};

// An unfinished read of a payload that continues on overflow pages.
struct ReadPayloadOverflow {
  std::vector<uint8_t> payload;
  uint32_t next_page = 0;  // the overflow page to read next
  uint64_t remaining = 0;
  uint64_t pages_left = 0;  // overflow pages the payload still needs
};

// The write operation a cursor has under way.
using CursorState = std::variant<std::monostate, WriteState, DeleteState, DestroyState>;

// Peers still to be asked to save their positions before this cursor writes.
struct PendingPeerSave {
  std::vector<CursorTrait*> peers;
  size_t next = 0;
};

struct BalanceOps;
struct DestroyOps;
struct RowidBounds;
struct NarrowKey;

// The part of a cursor's state that a step within a leaf must find clear: the cursor valid, no
// step that restored the saved position and then waited half way, no step to skip after a delete,
// no child page waiting to be read. Four bytes with no padding, so that the step tests them all
// with one load and one compare (step_word() against kStepClear); the cursor inherits
// them as its own members.
struct CursorStepFlags {
  CursorValidState valid_state_ = CursorValidState::Valid;
  bool step_restored_ = false;
  bool skip_advance_ = false;
  // A step left a child page to be read (pending_child_page_, in pending_child_dir_) before it goes on.
  bool pending_child_ = false;

  // The four flags as one word: kStepClear when nothing is owed.
  uint32_t step_word() const { return std::bit_cast<uint32_t>(*this); }
};
inline constexpr uint32_t kStepClear = std::bit_cast<uint32_t>(CursorStepFlags{});
static_assert(sizeof(CursorStepFlags) == sizeof(uint32_t));

class BTreeCursor final : public CursorTrait, private CursorStepFlags {
  friend struct BalanceOps;
  friend struct DestroyOps;

 public:
  BTreeCursor(std::shared_ptr<Pager> pager, int64_t root_page);
  // A cursor on an index (or WITHOUT ROWID) tree ordered by `index_info`.
  BTreeCursor(std::shared_ptr<Pager> pager, int64_t root_page, std::shared_ptr<const IndexInfo> index_info);
  ~BTreeCursor() override;
  BTreeCursor(const BTreeCursor&) = delete;
  BTreeCursor& operator=(const BTreeCursor&) = delete;
  // Cursors are opened and closed once or more per statement and are too large for the
  // allocator's per-thread caches: each thread keeps a few freed cursors' memory for reuse.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  // ---- CursorTrait ----
  int64_t root_page() const override { return root_page_; }
  void set_has_peers_for_external_writes(bool v) override { has_peers_for_external_writes_ = v; }
  void invalidate_btree_cache() override;
  Result<IOResult<void>> last() override;
  Result<IOResult<void>> next() override;
  Result<IOResult<void>> prev() override;
  Result<IOResult<std::optional<int64_t>>> rowid() override;
  Result<IOResult<const ImmutableRecord*>> record() override;
  Result<IOResult<SeekResult>> seek(SeekKey key, SeekOp op) override;
  // seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)) on a table cursor: the exact lookup of a row
  // by its rowid, for the row fetches that call the B-tree cursor itself (no key to build or test).
  Result<IOResult<SeekResult>> seek_exact_rowid(int64_t rowid);
  // seek_exact_rowid(rowid) when it needs no search and so no I/O: the row the cursor stands on, or
  // the next one on its leaf (rows fetched in rowid order), the cursor left on it as the seek leaves
  // it, true; false, nothing changed, for any other place (the seek must run). Asked only when the
  // key is the rowid read with the current row's payload or the one after it: any other lookup (a
  // seek elsewhere, a row not read) is refused here in line, without a call.
  [[gnu::always_inline]] bool step_to_rowid_in_place(int64_t rowid) {
    if (loaded_ == Loaded::None || rowid_number_ != record_number_) return false;
    const uint64_t ahead = uint64_t(rowid) - uint64_t(located_rowid_);
    return ahead <= 1 && step_to_rowid_after_located(rowid, ahead);
  }
  Result<IOResult<SeekResult>> seek_unpacked(std::span<const ValueRef> key, SeekOp op) override;
  // seek(SeekKey::IndexKey(record), SeekOp::GE(true)) for a key about to be written: the same answer
  // and position, with nothing of the key kept for at_unmatched_key (the caller inserts it at once,
  // as BTreeKey::unmatched_index_key when nothing equals it). Where the cursor stands as the exact
  // probe of the key's leading values that keep_unmatched_prefix noted left it (a UNIQUE check
  // just before the insert), no entry can equal the key and its place is that probe's: nothing is
  // sought.
  Result<IOResult<SeekResult>> seek_to_insert(const ImmutableRecord& record);
  // Notes `key` as the values of the exact probe (seek_unpacked, GE equal only) just made, when it
  // found no entry equal to them and the cursor still stands where it ended, for seek_to_insert;
  // nothing otherwise.
  void keep_unmatched_prefix(std::span<const ValueRef> key);
  void set_null_flag(bool flag) override { null_flag_ = flag; }
  bool get_null_flag() const override { return null_flag_; }
  Result<IOResult<bool>> exists(const Value& rowid) override;
  Result<IOResult<uint64_t>> count() override;
  bool is_empty() const override { return !has_record_; }
  Result<IOResult<void>> rewind() override;
  bool has_record() const override { return has_record_; }
  void set_has_record(bool v) override { has_record_ = v; }
  const std::shared_ptr<const IndexInfo>& get_index_info() const override;
  Result<IOResult<void>> seek_end() override;
  Result<IOResult<void>> seek_to_last() override;
  bool is_mvcc() const override { return false; }
  void invalidate_record() override { drop_record(); }
  bool has_rowid() const override { return index_info_ ? index_info_->has_rowid : true; }
  bool get_skip_advance() const override { return skip_advance_; }
  Result<IOResult<bool>> try_save_position_for_external_balance() override;
  Result<IOResult<std::optional<int64_t>>> clear_btree() override;
  Result<IOResult<std::optional<int64_t>>> btree_destroy() override;
  // The entries the last clear_btree or btree_destroy removed (rows of a table tree, keys of an
  // index tree), counted as its walk passed them; valid once the operation is done.
  uint64_t entries_cleared() const { return entries_cleared_; }
  Result<IOResult<void>> insert(const BTreeKey& key) override;
  Result<IOResult<void>> delete_() override;
  // Writes `record` as the new last entry of an index tree without the general insert's steps, when
  // the cursor stands past the last entry of the right-most leaf (as seek_end leaves it), the key
  // sorts after that entry, no other write or saved position is under way, and the leaf's gap takes
  // the cell with its payload whole: the bytes the general insert would write there. False, having
  // changed nothing, otherwise (the general insert then does it). `sorts_after`, when given, is set
  // to whether the cursor's position and the key's order made it an append, so that a caller going
  // on with the general insert because the leaf is full need not check the order again.
  Result<bool> append_sorted_index_entry(const ImmutableRecord& record, bool* sorts_after = nullptr);
  // Whether the path seek_end walked or checked (or the append that followed it kept) is still the
  // cursor's: the stack has not moved since, no peer's write has asked this cursor to save its
  // position, and every page of the path is still loaded.
  bool rightmost_path_unmoved() const;
  // Stands the cursor past the last row of its table for a new row `rowid`, as an exact seek that
  // finds no such row would leave it before an append, when its path is known to be the right-most
  // one (rightmost_path_unmoved) and the last row of its leaf, read in place, lies before `rowid`.
  // False, having changed nothing, otherwise (a seek then finds the place).
  // Noted as the place of an unmatched rowid (see at_unmatched_rowid).
  bool stand_past_last_row_for(int64_t rowid);
  // Whether the last exact seek looked for `rowid` and found no row with it, the cursor standing
  // where that seek left it (nothing moved, written or asked of it since): the place a new row
  // `rowid` goes, as a seek made again would answer.
  bool at_unmatched_rowid(int64_t rowid) const;

  // ---- Further operations ----
  const std::shared_ptr<Pager>& get_pager() const { return pager_; }
  // The number of the record record() gives: it changes whenever that record is dropped or
  // replaced (the cursor moved, or its entry was read again), so a reader may keep what it parsed
  // of the record under this number.
  uint64_t record_number() const { return record_number_; }
  // The payload of the entry the cursor stands on, or nothing when it stands on none. A payload
  // lying whole on its page is read there, without a copy; one that continues on overflow pages is
  // gathered into the cursor's record. The bytes stay readable until record_number() changes.
  Result<IOResult<std::optional<std::span<const uint8_t>>>> payload();
  // The bytes of the current entry's payload that lie on its page (all of it when nothing spills to
  // overflow pages), read in place without following the overflow chain: enough for a reader that
  // needs only the leading columns of a large entry. Nothing when the cursor stands on no entry, owes
  // a restore or a step first, or the cell does not decode (payload() then reads it or reports the
  // damage). The bytes stay readable until the cursor moves or its page is written. `size`, when
  // given, receives the whole payload's size.
  std::optional<std::span<const uint8_t>> local_payload(uint64_t* size = nullptr) const;
  // payload() on its commonest path, for readers that ask once per column: the payload when it is
  // already located, or when the cursor stands (owing nothing) on a leaf cell whose payload lies
  // whole on its page, located there as payload() would; null when payload() must run.
  [[gnu::always_inline]] const std::span<const uint8_t>* located_payload() {
    if (loaded_ != Loaded::None && valid_state_ == CursorValidState::Valid && has_record_ && !read_overflow_state_ &&
        !stack_.empty()) [[likely]]
      return &payload_;
    return locate_leaf_payload();
  }
  // The rowid of the table leaf cell whose payload located_payload() gives, read from the same
  // cell; null when the cursor stands on no such cell (an index, a payload gathered from overflow
  // pages, a cursor that rowid() must first restore): rowid() must run.
  const int64_t* located_rowid() {
    const std::span<const uint8_t>* located = located_payload();
    if (located && rowid_number_ == record_number_ && !null_flag_) [[likely]]
      return &located_rowid_;
    return nullptr;
  }
  // located_rowid() when the payload is located already, for a lookup that only compares it: the
  // rowid read from the cell the cursor stands on, or null (nothing is located or read here), also
  // while the NULL flag or a step to skip is set.
  [[gnu::always_inline]] const int64_t* rowid_if_located() const {
    if (loaded_ != Loaded::None && valid_state_ == CursorValidState::Valid && has_record_ && !read_overflow_state_ &&
        !stack_.empty() && rowid_number_ == record_number_ && !null_flag_ && !skip_advance_) [[likely]]
      return &located_rowid_;
    return nullptr;
  }
  void register_with_pager();
  // Between runs of a statement: an idle cursor leaves the pager's registry and drops its pages
  // and position, keeping only the pages of its path (unpinned) when that path runs down the
  // right-most child of every level, so that the next run's appends need no descent. False,
  // having done nothing, when a write or positioning is under way (the cursor is then dropped).
  // `stay_open`: a registered cursor on such a path instead stays open as an idle one, registered
  // and on that path (loosened: none of its pages pinned, so that the cache stays free to drop,
  // replace or reload them), standing on no entry; so does a registered cursor on another path
  // down from its root. Another cursor's write to the tree parks it then (the registry asks it to
  // save its position first), an invalidation empties its path.
  bool park(bool stay_open = false);
  // Back from park(): registered again, standing on the kept path when it is still the tree's
  // right-most path (every page loaded, each naming the next as its right-most child), else on
  // no page, as a new cursor. Back from a park that left it open: where it stood, its path pinned
  // again, when that path is still the tree's right-most one (checked as above); else on its root,
  // still loaded and of its kind, the path's pages kept above it for the next descent; else parked
  // and reopened as above. False when the page size changed since (the cursor must then be
  // replaced by a new one).
  bool reopen();
  // Moves to the root (the stack then holds only the root, before its first cell).
  Result<IOResult<void>> move_to_root();
  // Hints for the next index seek, which drops them; neither changes where a seek ends (the
  // comparisons decide). descend_at_next_seek: the seek descends from the kept root at once,
  // without comparing the key with the leaf the cursor stands on and without counting that leaf
  // as missed (keys sought in no particular order: what move_to_root before the seek gives,
  // without its resets done twice). note_entry_deleted, called right after a delete: the entry
  // deleted lay right after the cursor's cell; while the cursor has not moved since, a seek of an
  // entry's record (an UPDATE's new entry of an index, which mostly goes where its old one was)
  // first compares the key with the two entries around that place.
  void descend_at_next_seek() { descend_at_next_seek_ = true; }
  void note_entry_deleted();
  // Moves to the last entry; done with whether the rightmost leaf holds one.
  Result<IOResult<bool>> move_to_rightmost();
  // Seeks a saved position again, if one is saved.
  Result<IOResult<void>> restore_context();
  Result<IOResult<bool>> get_next_record();
  // next() when it only moves to the following cell of the leaf the cursor stands on, with nothing
  // else owed (no saved position to restore, no step or child load left half done): done, true;
  // otherwise false, having done nothing, and next() must run. The position before the leaf's first
  // cell (-1, where a delete of the first cell leaves the cursor) moves to that cell, as next()
  // would move it. Inline: it is the whole per-row step of a scan, and its caller's frame is all it
  // needs.
  [[gnu::always_inline]] bool next_within_leaf() {
    if (step_word() != kStepClear || stack_.empty()) [[unlikely]]
      return false;
    // The page on top of the stack is pinned and loaded for as long as it stays there: its header is
    // read in place, without the checks of the general accessors.
    const pager::PageInner& c = stack_.page_at(stack_.current())->get();
    const uint8_t* h = c.buffer.data() + c.offset();
    const int32_t i = stack_.current_cell_index();
    if (h[0] <= 5 || i < -1 || i + 1 >= int32_t(h[3] << 8 | h[4])) [[unlikely]]
      return false;
    stack_.set_cell_index(i + 1);
    drop_record();
    has_record_ = true;
    if (read_overflow_state_) [[unlikely]]
      read_overflow_state_.reset();
    return true;
  }
  // next_within_leaf() up to `n` times at once (n >= 0): the number of cells moved forward, at most
  // the cells left after the current one on its leaf; 0 when next() must run.
  int64_t advance_within_leaf(int64_t n);
  Result<IOResult<bool>> get_prev_record();
  CursorValidState valid_state() const { return valid_state_; }
  const PageStack& stack() const { return stack_; }
  // Replaces cell `cell_idx` of `page` by the cell of `record`.
  Result<IOResult<void>> overwrite_cell(const PageRef& page, size_t cell_idx, const ImmutableRecord& record,
                                        OverwriteCellState& state);
  // Asks the other cursors on this root to save their positions before this cursor writes.
  Result<IOResult<void>> drive_pending_peer_save();
  const std::optional<PendingPeerSave>& pending_peer_save() const { return pending_peer_save_; }

  // Restores the B-tree invariants after a write left the top page overfull or mostly empty.
  Result<IOResult<void>> balance(std::optional<size_t> balance_ancestor_at_depth);
  // Frees the overflow chain of `cell`'s payload.
  Result<IOResult<void>> clear_overflow_pages(const sqlite3_ondisk::BTreeCell& cell);
  // The body of clear_btree (keep_root) and btree_destroy.
  Result<IOResult<void>> destroy_btree_contents(bool keep_root);

 private:
  // The record read at the cursor's place is dropped: the located payload and rowid go with the new
  // record number, a reusable record is emptied. Inline: every move and seek ends in it.
  void drop_record() {
    ++record_number_;
    loaded_ = Loaded::None;
    if (reusable_record_) [[unlikely]]
      reusable_record_->invalidate();
  }
  // Reads page `n`, checked against the database size: done with the loaded page, or pending I/O.
  Result<IOResult<PageRef>> load_page(uint32_t n);
  Result<IOResult<uint32_t>> database_size();
  Result<void> check_page_number(uint64_t n, const char* what);
  // The payload of cell `idx` of `page`, whole (following its overflow chain) into reusable_record_.
  Result<IOResult<void>> read_cell_payload(const PageRef& page, int32_t idx);
  // Loads `bytes` as the payload of a new entry, copied into reusable_record_.
  Result<IOResult<void>> copy_payload(std::span<const uint8_t> bytes);
  Result<IOResult<void>> process_overflow_read(std::span<const uint8_t> local, uint32_t first_overflow,
                                               uint64_t payload_size);
  Result<ImmutableRecord*> ensure_record();
  // The payload of index cell `idx` of `page` when it lies whole on the page (read in place, no
  // copy); nothing when it continues on overflow pages or does not parse (the copying path then
  // reads it and reports any damage).
  std::optional<std::span<const uint8_t>> inline_index_payload(const PageRef& page, int32_t idx) const;
  // The payload of leaf cell `idx` (table or index) when it lies whole on the page; nothing for any
  // other page type, a payload that continues on overflow pages, or bytes that do not parse.
  std::optional<std::span<const uint8_t>> inline_leaf_payload(const pager::PageInner& p, int32_t idx) const;
  // The rest of step_to_rowid_in_place, for a key `ahead` (0 or 1) of the located rowid.
  bool step_to_rowid_after_located(int64_t rowid, uint64_t ahead);
  // The second half of located_payload(): the payload of the leaf cell the cursor stands on.
  const std::span<const uint8_t>* locate_leaf_payload();
  // Its body; made without kLongVarints, it reads a payload size and a rowid of up to three bytes
  // and hands a cell with a longer one to the body made with it.
  template <bool kLongVarints>
  const std::span<const uint8_t>* locate_in_leaf();
  // The descent to the leaf a key designates; key values empty for a table (rowid) seek. An index
  // seek whose strategy is not Generic passes its key as the narrowing reads it (`narrow`).
  Result<IOResult<void>> move_to(int64_t rowid, std::span<const ValueRef> key, SeekOp op,
                                 const NarrowKey* narrow = nullptr);
  Result<IOResult<SeekResult>> table_seek(int64_t rowid, SeekOp op);
  // table_seek's descent for an exact lookup of `rowid`, from the root to the leaf that would hold
  // it; `bounds` receives the keys its parent holds around that leaf.
  Result<IOResult<void>> descend_to_rowid(int64_t rowid, RowidBounds& bounds);
  // Whether the cursor stands on the right-most leaf of its table (every page of its path loaded,
  // each naming the next as its right-most child) and `rowid` lies beyond that leaf's last entry:
  // an append, which needs no descent.
  bool appends_past_rightmost_entry(int64_t rowid) const;
  // Whether the cursor's path runs from the root down the right-most child of every interior page
  // to a leaf, every page of it loaded and unchanged in shape since the descent.
  bool stands_on_rightmost_path() const;
  // Where a rowid lies against the keys of the table leaf the cursor stands on: before its first
  // entry, between its first and last (inclusive), after its last; Unknown when the cursor stands on
  // no such leaf (or is busy with a write or a positioning). table_seek answers it from its probe.
  enum class LeafSide : uint8_t { Unknown, Before, Within, After };
  Result<IOResult<SeekResult>> index_seek(std::span<const ValueRef> key, SeekOp op);
  // The comparison of cell `idx` of the top page with the key: <0, 0, >0 (cell against key).
  Result<IOResult<int>> compare_index_cell(const PageRef& page, int32_t idx, std::span<const ValueRef> key,
                                           SeekOp op);
  Result<IOResult<void>> seek_with(int64_t rowid, std::span<const ValueRef> key, SeekOp op, SeekResult* out);
  // `cache_looked_at`: the caller has just tried descend_cached for this child, and passes on the
  // `parent_type` and `parent_cells` it gave that (0 and -1: read from the top page here).
  Result<IOResult<void>> descend_into(uint32_t child, int32_t start_idx, bool cache_looked_at = false,
                                      uint8_t parent_type = 0, int32_t parent_cells = -1);
  // descend_into's common case, inline in the descents: a child within the database size seen that
  // is kept from the previous path or loaded in the cache, of its parent's kind and not empty, is
  // pushed (true). False, having changed nothing, for anything else: descend_into then reads it
  // or reports what is wrong with it.
  // `parent_type` and `parent_cells` are the type byte and cell count of the top page, which the
  // descent's search has read.
  bool descend_cached(uint32_t child, int32_t start_idx, uint8_t parent_type, int32_t parent_cells);
  void finish_seek();
  // A seek, step or move to an end is waiting for I/O half way.
  bool positioning_under_way() const;
  // Insert's first step: overwrite the equal entry at the cursor, or start building a new cell.
  Result<IOResult<void>> insert_into_page(const BTreeKey& key, WriteState& ws);
  // Saves the entry being written as the position to seek after a rebalance.
  void save_context_before_balance(CursorContext ctx);
  Result<IOResult<void>> delete_step(DeleteState& ds);
  // Empties the overflow-cell lists of every page an interrupted write left the cursor holding.
  void drop_unplaced_cells();
  // Forgets what the cursor noted about the tree for later shortcuts (the right-most leaf, where
  // the last unmatched seeks ended, a count under way), which a move off its place or a peer's
  // write makes stale.
  void forget_noted_places() {
    rightmost_leaf_.reset();
    unmatched_key_at_.reset();
    unmatched_prefix_at_.reset();
    unmatched_rowid_at_.reset();
    count_state_ = CountState::Start;
    count_ = 0;
  }

  std::shared_ptr<Pager> pager_;
  int64_t root_page_;
  size_t usable_space_;
  PageStack stack_;
  CursorSeekState seek_state_;
  // valid_state_, step_restored_, skip_advance_ and pending_child_: see CursorStepFlags.
  IterationDirection require_advance_dir_ = IterationDirection::Forwards;
  std::optional<CursorContext> context_;
  bool has_record_ = false;
  bool null_flag_ = false;
  bool going_upwards_ = false;
  std::shared_ptr<const IndexInfo> index_info_;
  // The comparison strategy of the index seek under way.
  RecordCompare seek_compare_ = RecordCompare::Kind::Generic;
  // Its first column, which decides most probes of the seek on its own.
  FirstColumnKey seek_first_;
  // The values of the key record being sought.
  std::vector<ValueRef> seek_values_;
  std::optional<ImmutableRecord> reusable_record_;
  uint64_t record_number_ = 0;  // see record_number()
  // The rowid locate_leaf_payload() read of the table leaf cell it located last, and the record
  // number it gave that cell: it is the current entry's while record_number_ is still that number.
  int64_t located_rowid_ = 0;
  uint64_t rowid_number_ = UINT64_MAX;
  // The payload of the entry loaded last: None when no entry is loaded (the cursor moved since);
  // InPlace when `payload_` points into a page buffer and reusable_record_ holds no copy yet; Copied
  // when reusable_record_ holds the same bytes (`payload_` may still point into the page).
  enum class Loaded : uint8_t { None, InPlace, Copied } loaded_ = Loaded::None;
  std::span<const uint8_t> payload_;
  // The page buffer `payload_` points into, held so that its bytes outlive a page that drops or
  // swaps its buffer before this cursor moves on.
  std::shared_ptr<Buffer> payload_buffer_;
  std::optional<ReadPayloadOverflow> read_overflow_state_;
  uint64_t count_ = 0;
  enum class CountState : uint8_t { Start, Descend, Finish } count_state_ = CountState::Start;
  uint64_t entries_cleared_ = 0;
  // Pages the count walk reached, to catch shared subtrees: one bit per page number up to the
  // database size, a set for any number beyond it (which the page read then rejects).
  std::vector<uint64_t> count_seen_bits_;
  std::unordered_set<uint32_t> count_seen_beyond_;
  // Marks page `n` as reached by the count walk (true), or answers false when it already was.
  bool count_mark(uint32_t n);
  void count_unmark(uint32_t n);
  // The child page a step must read before it goes on, while pending_child_ is set.
  IterationDirection pending_child_dir_ = IterationDirection::Forwards;
  uint32_t pending_child_page_ = 0;
  void set_pending_child(IterationDirection dir, uint32_t page) {
    pending_child_ = true;
    pending_child_dir_ = dir;
    pending_child_page_ = page;
  }
  bool has_peers_for_external_writes_ = false;
  // The stack's change count when seek_end last left the cursor on the right-most path, or an
  // append kept it there (none: not known to be there).
  uint64_t rightmost_path_at_ = UINT64_MAX;
  // The cell append_sorted_index_entry wrote last: its leaf, the leaf's cell count and the cell's
  // offset then, its payload's length, and the stack's change count right after it. While the
  // stack has moved at most once since (the seek_end that goes back past it) and the leaf still
  // ends with that cell, the next append compares its key with these bytes without finding the
  // leaf's last cell or walking the path again.
  struct LastAppend {
    const pager::Page* leaf = nullptr;
    uint32_t cells = 0;
    uint32_t at = 0;
    uint32_t len = 0;
    uint64_t changes = UINT64_MAX;
  } last_append_;
  // The payload of last_append_'s cell while the above holds; none otherwise.
  std::optional<std::span<const uint8_t>> last_appended_payload() const;
  bool registered_with_pager_ = false;
  // This cursor's root's list in the pager's registry, once first registered.
  std::vector<CursorTrait*>* registry_list_ = nullptr;
  enum class RightmostState : uint8_t { Start, Descending } rightmost_state_ = RightmostState::Start;
  std::optional<size_t> rightmost_leaf_;
  bool move_to_resumed_ = false;
  bool rewind_moved_to_root_ = false;
  bool seek_end_moved_ = false;
  bool seek_to_last_checking_ = false;
  // See descend_at_next_seek and note_entry_deleted (where the cursor stood after the delete: the
  // stack's change count and the leaf; none when the leaf is null).
  bool descend_at_next_seek_ = false;
  uint64_t deleted_at_changes_ = 0;
  const pager::Page* deleted_at_leaf_ = nullptr;
  std::optional<uint32_t> db_size_;
  // The record bytes of the last index seek's key when no entry of the tree equals it, with where
  // that seek left the cursor (the stack's change count, the leaf and its cell count): while the
  // cursor stands there and no peer wrote, an insert of that key is a new entry and needs no
  // comparison with the entry at the cursor.
  struct UnmatchedKeyPlace {
    uint64_t stack_changes = 0;
    const pager::Page* leaf = nullptr;
    uint16_t cell_count = 0;
  };
  // Where the last rowid seek that found no equal entry left the cursor (the stack's change count,
  // the leaf and its cell count, and whether an entry follows): a seek of the same rowid from there
  // (Insert after NotExists) ends at the same place.
  struct UnmatchedRowidPlace {
    int64_t rowid = 0;
    uint64_t stack_changes = 0;
    const pager::Page* leaf = nullptr;
    uint16_t cell_count = 0;
    bool has_record = false;
  };
  std::optional<UnmatchedRowidPlace> unmatched_rowid_at_;
  // Exact rowid lookups in a row whose key lay off the table leaf the cursor stood on (the descent
  // ended on another leaf), up to 2: from 2 on, a lookup no longer reads that leaf's first and last
  // keys before descending (keys sought in no particular order, a deferred seek per index entry),
  // until a descent ends on the leaf it started from. On an index cursor, the same count of its
  // seeks: from 2 on, a seek no longer compares the key with the entries of the leaf it stands on
  // before descending.
  uint8_t leaf_misses_ = 0;
  // The keys the parent held around the table leaf the last exact rowid descent ended on (every
  // rowid of that leaf lies above `below` and at or below `above`, each side when known), and that
  // leaf. While the cursor stands on that leaf, a lookup of a key outside them descends at once,
  // without reading the leaf. They are trusted only to send a lookup to the descent, which finds
  // the key wherever it lies: a write since (a split, a merge) or a page reused can cost a
  // lookup its shortcut, never its answer.
  struct DescentBounds {
    const pager::Page* leaf = nullptr;
    int64_t below = 0, above = 0;
    bool has_below = false, has_above = false;
    // The key lies outside them: the leaf cannot hold it.
    bool exclude(int64_t k) const { return (has_below && k <= below) || (has_above && k > above); }
  };
  DescentBounds descent_bounds_;
  std::vector<uint8_t> unmatched_key_;
  std::optional<UnmatchedKeyPlace> unmatched_key_at_;
  // The key's bytes are in unmatched_key_ (seek); seek_to_insert keeps none, and only an insert
  // that vouches for its key (BTreeKey::unmatched) takes the place then.
  bool unmatched_key_kept_ = false;
  // True when `record` is the unmatched key and the cursor stands where its seek left it.
  bool at_unmatched_key(const ImmutableRecord& record) const;
  // True when the index key `key` is the unmatched key and the cursor stands where its seek left it:
  // a key the caller vouches for (BTreeKey::unmatched) at that place, any other compared with the
  // bytes kept.
  bool at_unmatched_index_key(const BTreeKey& key) const {
    if (key.unmatched) return unmatched_key_at_ && at_noted_place(*unmatched_key_at_);
    return at_unmatched_key(*key.record);
  }
  // True when the cursor stands where `at` noted it, nothing moved or written since.
  bool at_noted_place(const UnmatchedKeyPlace& at) const;
  // The place where the last exact probe by values (seek_unpacked) found no equal entry, and, once
  // keep_unmatched_prefix noted them, those values (unmatched_prefix_count_ of them), encoded in the
  // first unmatched_prefix_size_ bytes of unmatched_prefix_: per value its type, then an integer's
  // or real's 8 bytes, or a text's or blob's length (4 bytes) and bytes.
  std::optional<UnmatchedKeyPlace> unmatched_prefix_at_;
  std::vector<uint8_t> unmatched_prefix_;
  size_t unmatched_prefix_count_ = 0;
  size_t unmatched_prefix_size_ = 0;
  // The index key seek of seek() and seek_to_insert(); `keep_key` keeps its bytes for
  // at_unmatched_key when nothing equals it.
  Result<IOResult<SeekResult>> seek_index_record(const ImmutableRecord& record, SeekOp op, bool keep_key);
  // Whether `values` (decoded from a key record) begin with the noted prefix, value for value the
  // same type and bytes.
  bool starts_with_unmatched_prefix(std::span<const ValueRef> values) const;
  // The right-most path park() kept, root first, none of it pinned; empty when not parked. Only
  // its first parked_depth_ slots (or the root's alone, see below) ever hold a page: the destructor
  // empties those, and the others' lifetimes end without a walk over them, as the page stack's do.
  union {
    std::array<PageRef, kBtreeMaxDepth> parked_path_;
  };
  int32_t parked_depth_ = 0;
  // park() kept only the root (parked_path_[0]): the path ran elsewhere. Reopen makes it the kept
  // root of the empty stack, so that the first descent of the next run needs no cache lookup.
  bool parked_root_only_ = false;
  // Empties the slots park() filled (the path's, or the root's alone) and forgets what it kept.
  void release_parked_pages();
  // park(true) left the cursor open (see reopen).
  bool kept_open_ = false;
  // Page 1 once the database exists: the database size is read from its header bytes directly
  // while it stays loaded (every page the cache drops is unloaded).
  PageRef header_page_;

  CursorState state_;
  BalanceState balance_state_;
  OverflowClearState overflow_clear_state_;
  std::vector<uint8_t> cell_buffer_;
  std::optional<PendingPeerSave> pending_peer_save_;
};

}  // namespace vantu::core::storage::btree
