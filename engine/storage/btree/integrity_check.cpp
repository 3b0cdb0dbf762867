// The integrity check's page walker; see integrity_check.hpp. The walk is depth first with an
// explicit stack: a B-tree page pushes its cells' children and overflow chains from the last cell to
// the first and its right-most child last, so the right-most child is visited first.
#include "engine/storage/btree/integrity_check.hpp"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::storage::btree {

using sqlite3_ondisk::BTreeCell;
using sqlite3_ondisk::IndexInteriorCell;
using sqlite3_ondisk::IndexLeafCell;
using sqlite3_ondisk::TableInteriorCell;
using sqlite3_ondisk::TableLeafCell;

namespace {

uint32_t be32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}
uint16_t be16(std::span<const uint8_t> b, size_t pos) { return uint16_t(b[pos] << 8 | b[pos + 1]); }

struct CellRange {
  uint64_t start, end;
  bool is_free_block;
  bool operator>(const CellRange& o) const { return start > o.start; }
};

std::string list_debug(const std::vector<int64_t>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

}  // namespace

const char* page_category_name(PageCategory c) {
  switch (c) {
    case PageCategory::Normal: return "Normal";
    case PageCategory::Overflow: return "Overflow";
    case PageCategory::FreeListTrunk: return "FreeListTrunk";
    case PageCategory::FreePage: return "FreePage";
  }
  return "?";
}

std::string IntegrityCheckError::message() const {
  using E = IntegrityCheckError;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::CellOutOfRange>)
          return fmt::format("Cell {} in page {} is out of range. cell_range={}..{}, content_area={}, usable_space={}",
                             e.cell_idx, e.page_id, e.start, e.end, e.content_area, e.usable_space);
        else if constexpr (std::is_same_v<T, E::CellExtendsOutOfPage>)
          return fmt::format(
              "Cell {} in page {} extends out of page. cell_range={}..{}, content_area={}, usable_space={}", e.cell_idx,
              e.page_id, e.start, e.end, e.content_area, e.usable_space);
        else if constexpr (std::is_same_v<T, E::CellRowidOutOfOrder>)
          return fmt::format(
              "Page {} ({}) cell {} has rowid={} in wrong order. Parent cell has parent_rowid={} and next_rowid={}",
              e.page_id, page_category_name(e.page_category), e.cell_idx, e.rowid, e.parent_rowid, e.next_rowid);
        else if constexpr (std::is_same_v<T, E::LeafDepthMismatch>)
          return fmt::format(
              "Page {} is at different depth from another leaf page this_page_depth={}, other_page_depth={} ",
              e.page_id, e.this_page_depth, e.other_page_depth);
        else if constexpr (std::is_same_v<T, E::FreeBlockOutOfRange>)
          return fmt::format("Page {} detected freeblock that extends page start={} end={}", e.page_id, e.start, e.end);
        else if constexpr (std::is_same_v<T, E::CellOverlap>)
          return fmt::format(
              "Page {} cell overlap detected at position={} with previous_end={}. content_area={}, is_free_block={}",
              e.page_id, e.position, e.previous_end, e.content_area, e.is_free_block);
        else if constexpr (std::is_same_v<T, E::FragmentationMismatch>)
          return fmt::format("Page {} unexpected fragmentation got={}, expected={}", e.page_id, e.got, e.expected);
        else if constexpr (std::is_same_v<T, E::PageReferencedMultipleTimes>) {
          if (e.page_category == PageCategory::FreeListTrunk || e.page_category == PageCategory::FreePage)
            return fmt::format("Main freelist: 2nd reference to page {}", e.page_id);
          return fmt::format("Page {} referenced multiple times (references={}, page_category={})", e.page_id,
                             list_debug(e.references), page_category_name(e.page_category));
        }
        else if constexpr (std::is_same_v<T, E::FreelistCountMismatch>)
          return fmt::format("Main freelist: size is {} but should be {}", e.got, e.expected);
        else if constexpr (std::is_same_v<T, E::PageNeverUsed>)
          return fmt::format("Page {} is never used", e.page_id);
        else if constexpr (std::is_same_v<T, E::PendingBytePageUsed>)
          return fmt::format("Pending byte page {} is being used", e.page_id);
        else if constexpr (std::is_same_v<T, E::FreelistLeafCountTooBig>)
          return fmt::format("Main freelist: freelist leaf count too big on page {}", e.page_id);
        else if constexpr (std::is_same_v<T, E::FreelistInvalidPage>)
          return fmt::format("Main freelist: invalid page number {}", e.pointer);
        else if constexpr (std::is_same_v<T, E::BadPtrmapEntry>)
          return fmt::format("Bad ptr map entry key={} expected=({},{}) got=({},{})", e.page_id, e.expected_type,
                             e.expected_parent, e.got_type, e.got_parent);
        else if constexpr (std::is_same_v<T, E::MaxRootPageMismatch>)
          return fmt::format("max rootpage ({}) disagrees with header ({})", e.schema_max, e.header);
        else if constexpr (std::is_same_v<T, E::FreeSpaceCorruption>)
          return fmt::format("Page {}: free space corruption", e.page_id);
        else if constexpr (std::is_same_v<T, E::OverflowListLengthMismatch>)
          return fmt::format("overflow list length is {} but should be {}", e.got, e.expected);
        else
          return fmt::format("Page {} references invalid page number {}", e.page_id, e.pointer);
      },
      v);
}

void IntegrityCheckState::start(int64_t root, PageCategory category, std::vector<IntegrityCheckError>& errors) {
  VANTU_ASSERT(page_stack.empty(), "stack should be empty before integrity check for new root");
  first_leaf_level.reset();
  pending_page.reset();
  push_page(IntegrityCheckPageEntry{root, category, 0, INT64_MAX, std::nullopt, 0}, 0, errors);
}

void IntegrityCheckState::push_page(IntegrityCheckPageEntry entry, int64_t referrer,
                                    std::vector<IntegrityCheckError>& errors) {
  const int64_t n = entry.page_idx;
  if (n == 0 || (n > 0 && uint64_t(n) > db_size)) {
    const bool freelist = entry.page_category == PageCategory::FreeListTrunk || entry.page_category == PageCategory::FreePage;
    if (freelist) errors.push_back({IntegrityCheckError::FreelistInvalidPage{referrer, n}});
    else errors.push_back({IntegrityCheckError::InvalidPageNumber{referrer, n}});
    return;
  }
  auto [it, inserted] = page_referrers.try_emplace(n, referrer);
  if (!inserted) {
    errors.push_back({IntegrityCheckError::PageReferencedMultipleTimes{n, {it->second, referrer}, entry.page_category}});
    it->second = referrer;
    return;
  }
  if (track_ptrmap) {
    // The pointer-map entry types: 1 root, 2 free page, 3 first overflow page, 4 later overflow
    // page, 5 B-tree page below the root.
    uint8_t type = 5;
    uint32_t parent = uint32_t(referrer);
    switch (entry.page_category) {
      case PageCategory::FreeListTrunk:
      case PageCategory::FreePage: type = 2, parent = 0; break;
      case PageCategory::Overflow: type = entry.overflow_pages_seen == 0 ? 3 : 4; break;
      case PageCategory::Normal: if (referrer == 0) type = 1; break;
    }
    ptrmap_expected.emplace(n, std::pair<uint8_t, uint32_t>{type, parent});
  }
  page_stack.push_back(entry);
}

namespace {

void check_freelist_trunk(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, std::span<const uint8_t> b,
                          std::vector<IntegrityCheckError>& errors) {
  st.freelist_pages_seen += 1;
  if (b.size() < 8) return;
  const uint32_t next = be32(b, 0);
  if (next != 0) {
    if (next <= st.db_size) {
      st.push_page({int64_t(next), PageCategory::FreeListTrunk, e.level, e.max_rowid, std::nullopt, 0}, e.page_idx, errors);
    } else {
      errors.push_back({IntegrityCheckError::FreelistInvalidPage{e.page_idx, int64_t(next)}});
      return;
    }
  }
  const uint32_t leaves = be32(b, 4);
  const uint64_t max_leaves = (b.size() - 8) / 4;
  if (leaves > max_leaves) {
    errors.push_back({IntegrityCheckError::FreelistLeafCountTooBig{e.page_idx, leaves, max_leaves}});
    return;
  }
  for (uint32_t i = 0; i < leaves; ++i) {
    const uint32_t p = be32(b, 8 + 4 * size_t(i));
    if (p > st.db_size) {
      errors.push_back({IntegrityCheckError::FreelistInvalidPage{e.page_idx, int64_t(p)}});
      continue;
    }
    st.push_page({int64_t(p), PageCategory::FreePage, e.level, e.max_rowid, std::nullopt, 0}, e.page_idx, errors);
  }
}

void check_overflow(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, std::span<const uint8_t> b,
                    std::vector<IntegrityCheckError>& errors) {
  const uint64_t seen = e.overflow_pages_seen + 1;
  const uint32_t next = be32(b, 0);
  if (next == 0) {
    if (e.overflow_pages_expected && seen != *e.overflow_pages_expected)
      errors.push_back({IntegrityCheckError::OverflowListLengthMismatch{seen, *e.overflow_pages_expected}});
    return;
  }
  st.push_page({int64_t(next), PageCategory::Overflow, e.level, e.max_rowid, e.overflow_pages_expected, seen}, e.page_idx,
               errors);
}

Result<void> check_btree_page(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, const pager::PageInner& page,
                              uint64_t usable, std::vector<IntegrityCheckError>& errors) {
  auto type = page.page_type();
  if (!type) return make_error(std::move(type).error());
  const std::span<const uint8_t> b = page.bytes();
  const size_t hdr = page.offset();
  const uint64_t cell_count = page.cell_count();
  const uint64_t content_area = page.cell_content_area();
  const uint64_t fragmented = page.num_frag_free_bytes();
  const int64_t id = e.page_idx;
  int64_t next_rowid = e.max_rowid;
  std::priority_queue<CellRange, std::vector<CellRange>, std::greater<>> heap;
  if (content_area > usable) {
    errors.push_back({IntegrityCheckError::FreeSpaceCorruption{e.page_idx}});
    return {};
  }

  auto leaf_depth = [&] {
    if (!st.first_leaf_level) st.first_leaf_level = e.level;
    else if (*st.first_leaf_level != e.level)
      errors.push_back({IntegrityCheckError::LeafDepthMismatch{id, e.level, *st.first_leaf_level}});
  };
  auto rowid_check = [&](uint64_t cell, int64_t rowid) {
    if (rowid > e.max_rowid || rowid > next_rowid)
      errors.push_back(
          {IntegrityCheckError::CellRowidOutOfOrder{id, PageCategory::Normal, cell, rowid, e.max_rowid, next_rowid}});
  };
  auto overflow_entry = [&](std::span<const uint8_t> local, uint64_t payload_size, std::optional<uint32_t> first) {
    if (!first) return;
    const uint64_t per_page = std::max<uint64_t>(usable - 4, 1);
    const uint64_t expected = payload_size <= local.size() ? 0 : (payload_size - local.size() + per_page - 1) / per_page;
    st.push_page({int64_t(*first), PageCategory::Overflow, e.level, e.max_rowid, expected, 0}, id, errors);
  };

  for (uint64_t k = cell_count; k-- > 0;) {
    auto [start, length] = TRY(page.cell_get_raw_region(size_t(k), size_t(usable)));
    // Every cell takes at least 4 bytes of the page.
    const uint64_t end = uint64_t(start) + std::max<uint64_t>(length, 4);
    if (start + 4 > usable || start < content_area)
      errors.push_back({IntegrityCheckError::CellOutOfRange{k, id, start, end, content_area, usable}});
    if (end > usable) errors.push_back({IntegrityCheckError::CellExtendsOutOfPage{k, id, start, end, content_area, usable}});
    heap.push({start, end, false});
    BTreeCell cell = TRY(page.cell_get(size_t(k), size_t(usable)));
    if (auto* c = std::get_if<TableInteriorCell>(&cell)) {
      st.push_page({int64_t(c->left_child_page), PageCategory::Normal, e.level + 1, c->rowid, std::nullopt, 0}, id, errors);
      rowid_check(k, c->rowid);
      next_rowid = c->rowid;
    } else if (auto* c = std::get_if<TableLeafCell>(&cell)) {
      leaf_depth();
      rowid_check(k, c->rowid);
      next_rowid = c->rowid;
      overflow_entry(c->payload, c->payload_size, c->first_overflow_page);
    } else if (auto* c = std::get_if<IndexInteriorCell>(&cell)) {
      st.push_page({int64_t(c->left_child_page), PageCategory::Normal, e.level + 1, e.max_rowid, std::nullopt, 0}, id,
                   errors);
      overflow_entry(c->payload, c->payload_size, c->first_overflow_page);
    } else if (auto* c = std::get_if<IndexLeafCell>(&cell)) {
      leaf_depth();
      overflow_entry(c->payload, c->payload_size, c->first_overflow_page);
    }
  }
  auto rm = TRY(page.rightmost_pointer());
  if (rm) st.push_page({int64_t(*rm), PageCategory::Normal, e.level + 1, e.max_rowid, std::nullopt, 0}, id, errors);

  // Free blocks: each must lie after the previous one, so the walk ends.
  uint64_t offset = be16(b, hdr + 1);
  uint64_t previous_end = 0;
  while (offset != 0) {
    if (offset + 4 > usable || offset + 4 > b.size()) {
      const uint64_t size = offset + 4 <= b.size() ? be16(b, size_t(offset) + 2) : 0;
      errors.push_back({IntegrityCheckError::FreeBlockOutOfRange{id, offset, offset + size}});
      break;
    }
    const uint64_t next = be16(b, size_t(offset));
    const uint64_t size = be16(b, size_t(offset) + 2);
    if (offset < previous_end) {
      errors.push_back({IntegrityCheckError::FreeBlockOutOfRange{id, offset, offset + size}});
      break;
    }
    heap.push({offset, offset + size, true});
    previous_end = offset + std::max<uint64_t>(size, 1);
    offset = next;
  }

  uint64_t last_end = content_area, gaps = 0;
  while (!heap.empty()) {
    CellRange r = heap.top();
    heap.pop();
    if (r.start < last_end) {
      errors.push_back({IntegrityCheckError::CellOverlap{id, r.start, last_end, content_area, r.is_free_block}});
      break;
    }
    gaps += r.start - last_end;
    last_end = r.end;
  }
  const uint64_t got = gaps + (usable > last_end ? usable - last_end : 0);
  if (got != fragmented) errors.push_back({IntegrityCheckError::FragmentationMismatch{id, got, fragmented}});
  return {};
}

}  // namespace

Result<IOResult<void>> integrity_check(IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                                       pager::Pager& pager) {
  const uint64_t usable = pager.usable_space();
  while (!state.page_stack.empty()) {
    const IntegrityCheckPageEntry entry = state.page_stack.back();
    VANTU_ASSERT(entry.page_idx >= 0, "pages should be positive during integrity check");
    state.pending_page.reset();
    auto [page, completion] = TRY_IO(pager.read_page(entry.page_idx));
    if (!page->is_loaded()) {
      // Its read is in flight: the next call looks the page up again.
      state.pending_page = page;
      return IOResult<void>::IO(completion ? *completion : Completion());
    }
    state.page_stack.pop_back();
    std::span<const uint8_t> bytes = page->get().bytes();
    switch (entry.page_category) {
      case PageCategory::FreePage: state.freelist_pages_seen += 1; break;
      case PageCategory::FreeListTrunk: check_freelist_trunk(state, entry, bytes, errors); break;
      case PageCategory::Overflow: check_overflow(state, entry, bytes, errors); break;
      case PageCategory::Normal: TRY(check_btree_page(state, entry, page->get(), usable, errors)); break;
    }
  }
  return IOResult<void>::Done();
}

Result<IOResult<void>> check_pointer_maps(IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                                          pager::Pager& pager, uint32_t page_size) {
  const uint32_t usable = uint32_t(pager.usable_space());
  const uint32_t group = usable / 5 + 1;
  while (state.next_ptrmap_page <= state.db_size) {
    const uint32_t map = pager::ptrmap_page_for(state.next_ptrmap_page, usable, page_size);
    state.pending_page.reset();
    auto [page, completion] = TRY_IO(pager.read_page(map));
    if (!page->is_loaded()) {
      state.pending_page = page;
      return IOResult<void>::IO(completion ? *completion : Completion());
    }
    const std::span<const uint8_t> b = page->get().bytes();
    for (uint64_t p = uint64_t(map) + 1; p <= uint64_t(map) + group - 1 && p <= state.db_size; ++p) {
      const auto it = state.ptrmap_expected.find(int64_t(p));
      if (it == state.ptrmap_expected.end()) continue;
      const size_t off = size_t(5 * (p - map - 1));
      if (off + 5 > b.size()) break;
      const uint8_t type = b[off];
      const uint32_t parent = be32(b, off + 1);
      if (type != it->second.first || parent != it->second.second)
        errors.push_back({IntegrityCheckError::BadPtrmapEntry{int64_t(p), it->second.first, it->second.second, type,
                                                               parent}});
    }
    state.next_ptrmap_page = map + group;
  }
  return IOResult<void>::Done();
}

void finish_integrity_check(const IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                            uint32_t page_size, bool auto_vacuum, size_t max_errors, uint32_t usable) {
  if (usable == 0) usable = page_size;
  using E = IntegrityCheckError;
  const bool freelist_finding = std::any_of(errors.begin(), errors.end(), [](const E& e) {
    if (e.is<E::FreelistLeafCountTooBig>() || e.is<E::FreelistInvalidPage>()) return true;
    const auto* m = std::get_if<E::PageReferencedMultipleTimes>(&e.v);
    return m != nullptr &&
           (m->page_category == PageCategory::FreeListTrunk || m->page_category == PageCategory::FreePage);
  });
  if (!freelist_finding && state.freelist_pages_seen != state.freelist_pages_expected)
    errors.push_back({E::FreelistCountMismatch{state.freelist_pages_seen, state.freelist_pages_expected}});
  if (page_size != 0) {
    const uint64_t pending_byte_page = 1073741824 / uint64_t(page_size) + 1;
    for (uint64_t p = 2; p <= state.db_size && errors.size() < max_errors; ++p) {
      const bool used = state.page_referrers.contains(int64_t(p)) ||
                        (auto_vacuum && uint32_t(p) != pending_byte_page &&
                         pager::is_ptrmap_page(uint32_t(p), uint32_t(usable), page_size));
      if (p == pending_byte_page) {
        if (used) errors.push_back({E::PendingBytePageUsed{int64_t(p)}});
      } else if (!used) {
        errors.push_back({E::PageNeverUsed{int64_t(p)}});
      }
    }
  }
  if (errors.size() > max_errors) errors.resize(max_errors);
}

}  // namespace vantu::core::storage::btree
