// Page flags, pins and the B-tree content accessors; see page.hpp for the invariants.
#include "engine/storage/pager/page.hpp"

#include <fmt/format.h>

namespace vantu::core::storage::pager {

namespace sq = sqlite3_ondisk;

Result<PageType> PageInner::page_type_checked() const { return sq::page_type_from_u8(read_u8(0)); }

Result<std::optional<uint32_t>> PageInner::rightmost_pointer() const {
  PageType t = TRY(page_type());
  if (sq::page_type_is_leaf(t)) return std::optional<uint32_t>();
  return std::optional<uint32_t>(read_u32_no_offset(offset() + 8));
}

Result<std::pair<uint16_t, uint16_t>> PageInner::read_freeblock(size_t pos) const {
  auto b = bytes();
  if (pos > b.size() || b.size() - pos < 4)
    return make_error(corrupt(fmt::format("free block at {} out of bounds on page {}", pos, id)));
  return std::pair<uint16_t, uint16_t>{uint16_t(b[pos] << 8 | b[pos + 1]), uint16_t(b[pos + 2] << 8 | b[pos + 3])};
}

Result<size_t> PageInner::cell_get_raw_start_offset(size_t idx) const {
  auto b = bytes();
  size_t at = offset() + header_size() + 2 * idx;
  if (at + 2 > b.size())
    return make_error(corrupt(fmt::format("cell pointer {} out of bounds on page {}", idx, id)));
  return size_t(b[at]) << 8 | b[at + 1];
}

Result<BTreeCell> PageInner::cell_get(size_t idx, size_t usable_size) const {
  size_t ncells = cell_count();
  VANTU_ASSERT(idx < ncells, "cell_get: idx out of bounds | idx={}, ncells={}", idx, ncells);
  size_t pos = TRY(cell_get_raw_start_offset(idx));
  return sq::read_btree_cell(bytes(), offset(), pos, usable_size);
}

Result<std::pair<size_t, size_t>> PageInner::cell_get_raw_region(size_t idx, size_t usable_size) const {
  VANTU_ASSERT(idx < cell_count(), "idx < cell_count");
  size_t pos = TRY(cell_get_raw_start_offset(idx));
  return sq::cell_raw_region(bytes(), read_u8(0), pos, usable_size);
}

Result<int64_t> PageInner::cell_table_leaf_read_rowid_checked(size_t idx) const {
  size_t pos = TRY(cell_get_raw_start_offset(idx));
  return sq::table_leaf_cell_rowid(bytes(), pos);
}

void Page::unpin_unpinned() const {
  VANTU_PANIC("Attempted to unpin page that was not pinned | page_id={}", get_id());
}

void Page::unpin_if_pinned_retry(uint32_t n) {
  while (n != 0 && !pin_count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}

std::string Page::debug_string() const {
  return fmt::format("Page {{ id: {}, flags: {}, pin_count: {}, wal_tag: {} }}", get_id(), flags(), pin_count(),
                     wal_tag());
}

std::string PinGuard::debug_string() const { return "PinGuard(" + (page_ ? page_->debug_string() : "") + ")"; }

}  // namespace vantu::core::storage::pager
