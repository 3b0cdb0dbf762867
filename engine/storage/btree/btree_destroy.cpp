// Clearing and destroying B-trees, and freeing overflow chains (state types in destroy.hpp).
//
// clear_overflow_pages: idle -> (read page n -> hold it -> free it -> next n)* -> idle.
//
// destroy_btree_contents walks the tree depth-first, left to right, on the cursor's page stack:
//
//   None --move to root--> Start -> AwaitPage -> VisitNextCell --leaf cell / index interior cell-->
//   ClearCellOverflow --leaf--> AwaitPage; --index interior--> ReadChild (left child)
//   VisitNextCell --table interior cell / right-most pointer--> ReadChild -> AwaitPage
//   VisitNextCell --cells and children done--> ReleasePage --not the root--> VisitNextCell (parent)
//                                              ReleasePage --root--> None (kept as an empty leaf, or freed)
//
// Overflow chains are freed as the walk passes their cells; each page is freed after its children;
// the root comes last. A call that returns pending I/O resumes in the step it left.
// Page numbers from the file are checked before they reach the pager (child and overflow numbers
// against the database size, chain lengths against the payload, every page at most once per walk),
// so a damaged tree ends the walk with Corrupt instead of freeing a page twice or looping.
// Runs on the cursor's thread.
#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::btree {

namespace sq = sqlite3_ondisk;

struct DestroyOps {
  static DestroyState& destroy_state(BTreeCursor& c) {
    auto* ds = std::get_if<DestroyState>(&c.state_);
    VANTU_ASSERT(ds != nullptr, "unable to get a mut reference to destroy state in cursor");
    return *ds;
  }

  // Reads child `n` of the top page and pushes it; pending while the page loads.
  static Result<IOResult<void>> read_child(BTreeCursor& c, uint32_t n) {
    DestroyState& ds = destroy_state(c);
    ds.step = DestroyState::Step::ReadChild;
    ds.child_page = n;
    PageRef child = TRY_IO(c.load_page(n));
    auto type = child->get().page_type();
    if (!type) return make_error(std::move(type).error());
    const PageRef& parent = c.stack_.top();
    if (sq::page_type_is_table(*type) != sq::page_type_is_table(TRY(parent->get().page_type())))
      return make_error(
          corrupt(fmt::format("page {} is of another tree kind than its parent {}", n, parent->get_id())));
    if (!ds.reached.insert(n).second)
      return make_error(corrupt(fmt::format("page {} is referenced twice in the tree", n)));
    TRY(c.stack_.push(std::move(child), -1));
    ds.step = DestroyState::Step::AwaitPage;
    return IOResult<void>::Done();
  }

  // The number of overflow pages a cell's payload needs, and its first overflow page.
  static std::optional<std::pair<uint32_t, uint64_t>> overflow_of(const sq::BTreeCell& cell, size_t usable) {
    auto chain = [&](std::optional<uint32_t> first, uint64_t payload_size,
                     size_t local) -> std::optional<std::pair<uint32_t, uint64_t>> {
      if (!first) return std::nullopt;
      const uint64_t rest = payload_size > local ? payload_size - local : 0;
      const uint64_t per_page = usable > 4 ? usable - 4 : 1;
      return std::pair<uint32_t, uint64_t>{*first, (rest + per_page - 1) / per_page};
    };
    return std::visit(
        [&](const auto& x) -> std::optional<std::pair<uint32_t, uint64_t>> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, sq::TableInteriorCell>) return std::nullopt;
          else return chain(x.first_overflow_page, x.payload_size, x.payload.size());
        },
        cell);
  }

  // A varint of one or two bytes read in place (most payload lengths and rowids), else the general
  // reader; 0 when it runs past `avail` bytes.
  static size_t short_varint(const uint8_t* p, size_t avail, uint64_t* v) {
    if (avail >= 1 && p[0] < 0x80) return *v = p[0], 1;
    if (avail >= 2 && p[1] < 0x80) return *v = uint64_t(p[0] & 0x7f) << 7 | p[1], 2;
    return read_varint_raw(p, avail, v);
  }
  // The length of the varint at `p` (its value unread), or 0 when it runs past `avail` bytes.
  static size_t varint_length(const uint8_t* p, size_t avail) {
    for (size_t i = 0; i < 8 && i < avail; ++i)
      if (p[i] < 0x80) return i + 1;
    return avail >= 9 ? 9 : 0;
  }

  // Whether `page` is a leaf whose cells all lie whole on it, each read cleanly (pointer, payload
  // length, rowid, payload inside the page): clearing it frees no other page, so its cells need
  // not be visited one by one. A page whose cells do not read cleanly takes the cell-by-cell
  // walk, which reports the damage.
  static bool leaf_is_local(const PageRef& page, size_t usable) {
    if (!page->overflow_cells.empty()) return false;
    const pager::PageInner& p = page->get();
    const std::span<const uint8_t> b = p.bytes();
    if (usable > b.size() || p.offset() >= usable) return false;
    const uint8_t type = b[p.offset()];
    const bool table = type == uint8_t(PageType::TableLeaf);
    if (!table && type != uint8_t(PageType::IndexLeaf)) return false;
    const size_t max_local = sq::payload_overflow_threshold_max(PageType(type), usable);
    const size_t count = p.cell_count();
    const size_t ptrs = p.offset() + p.header_size(), lowest = ptrs + 2 * count;
    if (lowest > usable) return false;
    const uint8_t* base = b.data();
    for (size_t i = 0; i < count; ++i) {
      const size_t pos = size_t(base[ptrs + 2 * i]) << 8 | base[ptrs + 2 * i + 1];
      if (pos < lowest || pos >= usable) return false;
      uint64_t payload = 0;
      size_t at = pos;
      const size_t n = short_varint(base + at, usable - at, &payload);
      if (n == 0 || payload > max_local) return false;
      at += n;
      if (table) {
        const size_t k = varint_length(base + at, usable - at);
        if (k == 0) return false;
        at += k;
      }
      if (payload > usable - at) return false;
    }
    return true;
  }
  static bool root_is_local_leaf(const BTreeCursor& c) { return leaf_is_local(c.stack_.top(), c.usable_space_); }
};

Result<IOResult<void>> BTreeCursor::clear_overflow_pages(const sq::BTreeCell& cell) {
  OverflowClearState& st = overflow_clear_state_;
  if (st.idle()) {
    auto chain = DestroyOps::overflow_of(cell, usable_space_);
    if (!chain) return IOResult<void>::Done();
    st.next_page = chain->first;
    st.pages_left = chain->second;
  }
  // The database size is read once per call: pages freed or allocated meanwhile do not move it
  // below a page this chain can reach.
  db_size_.reset();
  const uint32_t db_size = TRY_IO(database_size());
  auto invalid = [&]() -> Result<IOResult<void>> {
    overflow_clear_state_ = OverflowClearState{};
    return make_error(corrupt("Invalid overflow page number"));
  };
  for (;;) {
    if (st.held_page) {
      const PageRef page = *st.held_page;
      VANTU_ASSERT(page->is_loaded(), "overflow page {} is not loaded", page->get_id());
      const uint32_t next = page->get().read_u32_no_offset(0);
      TRY_IO(pager_->free_page(page, page->get_id()));
      st.held_page.reset();
      if (next == 0) {
        overflow_clear_state_ = OverflowClearState{};
        return IOResult<void>::Done();
      }
      if (st.pages_left == 0) {
        overflow_clear_state_ = OverflowClearState{};
        return make_error(corrupt(fmt::format("overflow chain goes on past page {}: its payload needs no more pages",
                                              page->get_id())));
      }
      st.next_page = next;
    }
    const uint32_t n = *st.next_page;
    if (n < 2 || n > db_size) return invalid();
    if (auto* ds = std::get_if<DestroyState>(&state_)) {
      // Recorded once the page is held, so a pending read does not count it twice.
      if (ds->reached.contains(n)) {
        overflow_clear_state_ = OverflowClearState{};
        return make_error(corrupt(fmt::format("page {} is referenced twice in the tree", n)));
      }
    }
    PageRef page = TRY_IO(load_page(n));
    if (auto* ds = std::get_if<DestroyState>(&state_)) ds->reached.insert(n);
    st.next_page.reset();
    st.pages_left -= st.pages_left > 0 ? 1 : 0;
    st.held_page = std::move(page);
  }
}

Result<IOResult<void>> BTreeCursor::destroy_btree_contents(bool keep_root) {
  using Step = DestroyState::Step;
  if (std::holds_alternative<std::monostate>(state_)) {
    TRY_IO(move_to_root());
    entries_cleared_ = 0;
    DestroyState fresh;
    fresh.reached.insert(uint32_t(root_page_));
    state_ = std::move(fresh);
    has_record_ = false;
  }
  for (;;) {
    DestroyState& ds = DestroyOps::destroy_state(*this);
    switch (ds.step) {
      case Step::Start:
        ds.step = Step::AwaitPage;
        break;
      case Step::AwaitPage:
        VANTU_ASSERT(stack_.top()->is_loaded(), "page should be loaded");
        ds.step = Step::VisitNextCell;
        break;
      case Step::VisitNextCell: {
        const PageRef& page = stack_.top();
        const pager::PageInner& contents = page->get();
        const PageType type = TRY(contents.page_type());
        const int32_t i = stack_.current_cell_index() + 1;
        const int32_t count = int32_t(contents.cell_count());
        if (i == 0 && sq::page_type_is_leaf(type) && DestroyOps::leaf_is_local(page, usable_space_)) {
          // Every cell is an entry, and none owns an overflow chain.
          entries_cleared_ += uint64_t(count);
          stack_.set_cell_index(count);
          ds.step = Step::ReleasePage;
          break;
        }
        stack_.set_cell_index(i);
        if (i < count) {
          sq::BTreeCell cell = TRY(contents.cell_get(size_t(i), usable_space_));
          if (!sq::page_type_is_leaf(type)) {
            if (auto* ti = std::get_if<sq::TableInteriorCell>(&cell)) {
              TRY_IO(DestroyOps::read_child(*this, ti->left_child_page));
              break;
            }
            VANTU_ASSERT(std::holds_alternative<sq::IndexInteriorCell>(cell), "expected interior cell");
          }
          // Every cell but a table interior cell is an entry (a row, or an index key on any page).
          ++entries_cleared_;
          ds.cell = cell;
          ds.step = Step::ClearCellOverflow;
          break;
        }
        if (sq::page_type_is_leaf(type) || i > count) {
          ds.step = Step::ReleasePage;
          break;
        }
        auto rightmost = TRY(contents.rightmost_pointer());
        VANTU_ASSERT(rightmost.has_value(), "interior page {} without a right-most pointer", page->get_id());
        TRY_IO(DestroyOps::read_child(*this, *rightmost));
        break;
      }
      case Step::ClearCellOverflow: {
        VANTU_ASSERT(ds.cell.has_value(), "ClearCellOverflow without a cell");
        TRY_IO(clear_overflow_pages(*ds.cell));
        DestroyState& after = DestroyOps::destroy_state(*this);
        sq::BTreeCell cell = *after.cell;
        after.cell.reset();
        if (auto* ii = std::get_if<sq::IndexInteriorCell>(&cell)) {
          TRY_IO(DestroyOps::read_child(*this, ii->left_child_page));
          break;
        }
        VANTU_ASSERT(!std::holds_alternative<sq::TableInteriorCell>(cell), "unexpected cell type");
        after.step = Step::AwaitPage;
        break;
      }
      case Step::ReadChild:
        TRY_IO(DestroyOps::read_child(*this, ds.child_page));
        break;
      case Step::ReleasePage: {
        const PageRef page = stack_.top();
        if (stack_.current() >= 1) {
          TRY_IO(pager_->free_page(page, page->get_id()));
          stack_.pop();
          DestroyOps::destroy_state(*this).step = Step::VisitNextCell;
          break;
        }
        if (keep_root) {
          const uint8_t type_byte = page->get().read_u8(0);
          PageType leaf;
          switch (type_byte) {
            case uint8_t(PageType::IndexInterior):
            case uint8_t(PageType::IndexLeaf):
              leaf = PageType::IndexLeaf;
              break;
            case uint8_t(PageType::TableInterior):
            case uint8_t(PageType::TableLeaf):
              leaf = PageType::TableLeaf;
              break;
            default:
              return make_error(corrupt(fmt::format("Invalid page type: {}", type_byte)));
          }
          TRY(pager_->add_dirty(page));
          btree_init_page(*page, leaf, usable_space_);
          stack_.set_cell_index(-1);
          state_ = std::monostate{};
          return IOResult<void>::Done();
        }
        TRY_IO(pager_->free_page(page, page->get_id()));
        stack_.clear();
        state_ = std::monostate{};
        return IOResult<void>::Done();
      }
    }
  }
}

Result<IOResult<std::optional<int64_t>>> BTreeCursor::clear_btree() {
  if (std::holds_alternative<std::monostate>(state_)) {
    for (CursorTrait* peer : pager_->snapshot_peers_for_root(this)) peer->invalidate_btree_cache();
    count_ = 0;
    count_state_ = CountState::Start;
    rightmost_leaf_.reset();
  }
  if (std::holds_alternative<std::monostate>(state_)) {
    TRY_IO(move_to_root());
    if (DestroyOps::root_is_local_leaf(*this)) {
      const PageRef& root = stack_.top();
      TRY(pager_->add_dirty(root));
      entries_cleared_ = root->get().cell_count();
      btree_init_page(*root, PageType(root->get().bytes()[root->get().offset()]), usable_space_);
      stack_.set_cell_index(-1);
      has_record_ = false;
      return IOResult<std::optional<int64_t>>::Done(std::nullopt);
    }
  }
  TRY_IO(destroy_btree_contents(true));
  return IOResult<std::optional<int64_t>>::Done(std::nullopt);
}

Result<IOResult<std::optional<int64_t>>> BTreeCursor::btree_destroy() {
  if (std::holds_alternative<std::monostate>(state_)) {
    for (CursorTrait* peer : pager_->snapshot_peers_for_root(this)) peer->invalidate_btree_cache();
    rightmost_leaf_.reset();
  }
  TRY_IO(destroy_btree_contents(false));
  return IOResult<std::optional<int64_t>>::Done(std::nullopt);
}

}  // namespace vantu::core::storage::btree
