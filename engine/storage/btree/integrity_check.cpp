// The integrity check's page walker; see integrity_check.hpp. The walk is depth first with an
// explicit stack: a B-tree page pushes its cells' children and overflow chains from the last cell to
// the first and its right-most child last, so the right-most child is visited first.
#include "engine/storage/btree/integrity_check.hpp"

#include <algorithm>
#include <array>
#include <queue>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::btree {

using sqlite3_ondisk::BTreeCell;
using sqlite3_ondisk::IndexInteriorCell;
using sqlite3_ondisk::IndexLeafCell;
using sqlite3_ondisk::TableInteriorCell;
using sqlite3_ondisk::TableLeafCell;

namespace {

uint32_t integrity_check_be32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}
uint16_t be16(std::span<const uint8_t> b, size_t pos) { return uint16_t(b[pos] << 8 | b[pos + 1]); }

// What the walk needs of one cell, read in one pass straight from the page bytes: the bytes it
// takes on the page, its left child, its rowid and its payload.
struct CellFacts {
  size_t size = 0;
  uint32_t left_child = 0;
  int64_t rowid = 0;
  std::span<const uint8_t> local;
  uint64_t payload_size = 0;
  std::optional<uint32_t> first_overflow;
};

// The cell layout of one page: its type byte and the payload limits that follow from it.
struct CellLayout {
  uint8_t type = 0;
  size_t usable = 0, max_local = 0, min_local = 0;
  bool valid = false;  // a B-tree page type, and a usable size the page can hold

  CellLayout(uint8_t type_byte, size_t usable_size, size_t page_len) : type(type_byte), usable(usable_size) {
    auto t = sqlite3_ondisk::page_type_from_u8(type_byte);
    if (!t || usable_size < sqlite3_ondisk::kMinUsableSize || usable_size > page_len) return;
    valid = true;
    max_local = sqlite3_ondisk::payload_overflow_threshold_max(*t, usable_size);
    min_local = sqlite3_ondisk::payload_overflow_threshold_min(*t, usable_size);
  }
  bool interior() const { return type == 2 || type == 5; }
};

// Reads the cell at `pos`: false when it does not lie whole on the page `b` (a varint running off
// the page, or a payload or overflow pointer past its end).
bool read_cell_facts(std::span<const uint8_t> b, const CellLayout& l, size_t pos, CellFacts& out) {
  const size_t len = b.size();
  if (!l.valid || pos > len) return false;
  const uint8_t* base = b.data();
  size_t s = pos;
  out.first_overflow.reset();
  if (l.interior()) {
    if (len - pos < 4) return false;
    out.left_child = uint32_t(base[pos]) << 24 | uint32_t(base[pos + 1]) << 16 | uint32_t(base[pos + 2]) << 8 | base[pos + 3];
    s += 4;
  }
  uint64_t v = 0;
  size_t n = read_varint_raw(base + s, len - s, &v);
  if (n == 0) return false;
  s += n;
  if (l.type == 5) {
    out.rowid = int64_t(v);
    out.size = s - pos;
    return true;
  }
  out.payload_size = v;
  if (l.type == 13) {
    uint64_t r = 0;
    n = read_varint_raw(base + s, len - s, &r);
    if (n == 0) return false;
    s += n;
    out.rowid = int64_t(r);
  }
  if (v > l.max_local) {
    const size_t local = sqlite3_ondisk::payload_local_size(size_t(v), l.max_local, l.min_local, l.usable);
    if (local + 4 > len - s) return false;
    out.local = b.subspan(s, local);
    out.first_overflow = integrity_check_be32(b, s + local);
    out.size = s + local + 4 - pos;
  } else {
    if (v > len - s) return false;
    out.local = b.subspan(s, size_t(v));
    out.size = std::max<size_t>(s + size_t(v) - pos, 4);
  }
  return true;
}

// The offset the cell pointer `k` of a page holds, or nothing when the pointer lies off the page.
std::optional<size_t> cell_pointer(std::span<const uint8_t> b, size_t header_end, size_t k) {
  const size_t at = header_end + 2 * k;
  if (at + 2 > b.size()) return std::nullopt;
  return size_t(b[at]) << 8 | b[at + 1];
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
  std::string text = std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::CellOutOfRange>)
          return fmt::format("Offset {} out of range {}..{}", e.start, e.content_area, e.usable_space - 4);
        else if constexpr (std::is_same_v<T, E::CellExtendsOutOfPage>)
          return "Extends off end of page";
        else if constexpr (std::is_same_v<T, E::CellRowidOutOfOrder>)
          return fmt::format("Rowid {} out of order", e.rowid);
        else if constexpr (std::is_same_v<T, E::LeafDepthMismatch>)
          return "Child page depth differs";
        else if constexpr (std::is_same_v<T, E::FreeBlockOutOfRange>)
          return fmt::format("Page {}: free space corruption", e.page_id);
        else if constexpr (std::is_same_v<T, E::CellOverlap>)
          return fmt::format("Multiple uses for byte {} of page {}", e.position, e.page_id);
        else if constexpr (std::is_same_v<T, E::FragmentationMismatch>)
          return fmt::format("Fragmentation of {} bytes reported as {} on page {}", e.got, e.expected, e.page_id);
        else if constexpr (std::is_same_v<T, E::PageReferencedMultipleTimes>) {
          if (e.page_category == PageCategory::FreeListTrunk || e.page_category == PageCategory::FreePage)
            return fmt::format("Main freelist: 2nd reference to page {}", e.page_id);
          return fmt::format("2nd reference to page {}", e.page_id);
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
        else if constexpr (std::is_same_v<T, E::IncrementalVacuumWithoutRoot>)
          return "incremental_vacuum enabled with a max rootpage of zero";
        else if constexpr (std::is_same_v<T, E::FreeSpaceCorruption>)
          return fmt::format("Page {}: free space corruption", e.page_id);
        else if constexpr (std::is_same_v<T, E::OverflowListLengthMismatch>)
          return fmt::format("overflow list length is {} but should be {}", e.got, e.expected);
        else
          return fmt::format("invalid page number {}", e.pointer);
      },
      v);
  if (on_tree) return fmt::format("On tree page {} cell {}: {}", on_tree->first, on_tree->second, text);
  if (on_children_of != 0) return fmt::format("On page {} at right child: {}", on_children_of, text);
  return text;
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
  const bool freelist = entry.page_category == PageCategory::FreeListTrunk || entry.page_category == PageCategory::FreePage;
  // Findings about a B-tree or overflow page named by a cell go under that cell.
  std::optional<std::pair<int64_t, int64_t>> where;
  if (!freelist && entry.parent != 0) where = std::pair{entry.parent, entry.parent_cell};
  if (n == 0 || (n > 0 && uint64_t(n) > db_size)) {
    if (freelist) errors.push_back({IntegrityCheckError::FreelistInvalidPage{referrer, n}});
    else errors.push_back({IntegrityCheckError::InvalidPageNumber{referrer, n}, where});
    return;
  }
  auto [it, inserted] = page_referrers.try_emplace(n, referrer);
  if (!inserted) {
    errors.push_back({IntegrityCheckError::PageReferencedMultipleTimes{n, {it->second, referrer}, entry.page_category}, where});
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

// Whether a record's header (a table row's, an index entry's, a WITHOUT ROWID row's) agrees with
// its payload: the header size lies inside the
// payload, its serial types end exactly at the header's end, none is a reserved type (10, 11), and
// their bodies fill the rest of the payload exactly. Only the cell's local bytes are read: a header that runs onto an overflow page
// is not judged.
bool record_header_agrees(std::span<const uint8_t> local, uint64_t payload_size) {
  if (payload_size == 0) return true;
  uint64_t header = 0;
  const size_t n = read_varint_raw(local.data(), local.size(), &header);
  if (n == 0) return local.size() >= 9 || local.size() < payload_size;
  if (header < n || header > payload_size) return false;
  if (header > local.size()) return true;
  uint64_t body = 0;
  size_t pos = n;
  while (pos < header) {
    uint64_t st = 0;
    const size_t k = read_varint_raw(local.data() + pos, size_t(header) - pos, &st);
    if (k == 0) return false;
    pos += k;
    if (st == 10 || st == 11) return false;  // reserved: no value reads from them
    if (st >= 12) body += (st - 12) / 2;
    else if (st <= 7) body += std::array<uint8_t, 8>{0, 1, 2, 3, 4, 6, 8, 8}[st];
  }
  return header + body == payload_size;
}

void check_freelist_trunk(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, std::span<const uint8_t> b,
                          std::vector<IntegrityCheckError>& errors) {
  st.freelist_pages_seen += 1;
  if (b.size() < 8) return;
  const uint32_t next = integrity_check_be32(b, 0);
  if (next != 0) {
    if (next <= st.db_size) {
      st.push_page({int64_t(next), PageCategory::FreeListTrunk, e.level, e.max_rowid, std::nullopt, 0}, e.page_idx, errors);
    } else {
      // The list ends here, but this trunk's own leaves still count.
      errors.push_back({IntegrityCheckError::FreelistInvalidPage{e.page_idx, int64_t(next)}});
    }
  }
  const uint32_t leaves = integrity_check_be32(b, 4);
  const uint64_t max_leaves = (b.size() - 8) / 4;
  if (leaves > max_leaves) {
    errors.push_back({IntegrityCheckError::FreelistLeafCountTooBig{e.page_idx, leaves, max_leaves}});
    return;
  }
  for (uint32_t i = 0; i < leaves; ++i) {
    const uint32_t p = integrity_check_be32(b, 8 + 4 * size_t(i));
    if (p > st.db_size) {
      errors.push_back({IntegrityCheckError::FreelistInvalidPage{e.page_idx, int64_t(p)}});
      continue;
    }
    st.push_page({int64_t(p), PageCategory::FreePage, e.level, e.max_rowid, std::nullopt, 0}, e.page_idx, errors);
  }
}

// One page of an overflow chain: the chain goes on to the next page or, at its end, must have
// the length the cell's payload needs.
void check_overflow(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, std::span<const uint8_t> b,
                    std::vector<IntegrityCheckError>& errors) {
  const uint64_t seen = e.overflow_pages_seen + 1;
  const uint32_t next = integrity_check_be32(b, 0);
  if (next == 0) {
    if (e.overflow_pages_expected && seen != *e.overflow_pages_expected)
      errors.push_back({IntegrityCheckError::OverflowListLengthMismatch{seen, *e.overflow_pages_expected},
                        std::pair{e.parent, e.parent_cell}});
    return;
  }
  IntegrityCheckPageEntry n{int64_t(next), PageCategory::Overflow, e.level, e.max_rowid, e.overflow_pages_expected, seen};
  n.parent = e.parent, n.parent_cell = e.parent_cell;
  st.push_page(n, e.page_idx, errors);
}

// The free blocks of a page ascend, each inside the page: false when they do not.
bool free_blocks_sound(std::span<const uint8_t> b, size_t hdr, uint64_t usable) {
  uint64_t offset = be16(b, hdr + 1);
  uint64_t previous_end = 0;
  while (offset != 0) {
    if (offset < previous_end || offset + 4 > usable || offset + 4 > b.size()) return false;
    const uint64_t size = be16(b, size_t(offset) + 2);
    if (size < 4 || offset + size > usable) return false;
    previous_end = offset + size;
    offset = be16(b, size_t(offset));
  }
  return true;
}

// The bytes of the page's cells and free blocks: no byte used twice, and the bytes left over
// between them equal to the header's fragment count (not judged when an overlap stopped the
// count before the last range). Ranges are taken in ascending order of their start; the cell
// pointers of a page written in order usually descend, which needs no sort.
void check_coverage(IntegrityCheckState& st, const IntegrityCheckPageEntry& e, const pager::PageInner& page,
                    uint64_t usable, std::vector<IntegrityCheckError>& errors) {
  const std::span<const uint8_t> b = page.bytes();
  const uint64_t content_area = page.cell_content_area();
  const CellLayout layout(b[page.offset()], size_t(usable), b.size());
  const size_t header_end = page.offset() + page.header_size();
  std::vector<IntegrityCheckRange>& ranges = st.ranges;
  ranges.clear();
  CellFacts cell;
  for (size_t k = 0; k < page.cell_count(); ++k) {
    const auto pos = cell_pointer(b, header_end, k);
    if (!pos || !read_cell_facts(b, layout, *pos, cell)) return;
    ranges.push_back({*pos, *pos + std::max<uint64_t>(cell.size, 4), false});
  }
  const auto by_start = [](const IntegrityCheckRange& x, const IntegrityCheckRange& y) { return x.start < y.start; };
  if (std::is_sorted(ranges.rbegin(), ranges.rend(), by_start)) std::reverse(ranges.begin(), ranges.end());
  else if (!std::is_sorted(ranges.begin(), ranges.end(), by_start)) std::sort(ranges.begin(), ranges.end(), by_start);
  // Free blocks are few: each goes into its place.
  for (uint64_t offset = be16(b, page.offset() + 1); offset != 0; offset = be16(b, size_t(offset))) {
    const IntegrityCheckRange r{offset, offset + be16(b, size_t(offset) + 2), true};
    ranges.insert(std::upper_bound(ranges.begin(), ranges.end(), r, by_start), r);
  }
  uint64_t last_end = content_area, gaps = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const IntegrityCheckRange r = ranges[i];
    if (r.start < last_end) {
      errors.push_back({IntegrityCheckError::CellOverlap{e.page_idx, r.start, last_end, content_area, r.is_free_block}});
      // The count is judged only when the overlap was the last range.
      if (i + 1 < ranges.size()) return;
      break;
    }
    gaps += r.start - last_end;
    last_end = r.end;
  }
  const uint64_t got = gaps + (usable > last_end ? usable - last_end : 0);
  if (got != page.num_frag_free_bytes())
    errors.push_back({IntegrityCheckError::FragmentationMismatch{e.page_idx, got, page.num_frag_free_bytes()}});
}

// Ends the B-tree page on top of the stack, handing its depth and smallest rowid to its parent.
void finish_btree_page(IntegrityCheckState& st, std::optional<int64_t> depth) {
  const int64_t min_key = st.page_stack.back().bound;
  st.page_stack.pop_back();
  if (!depth || st.page_stack.empty()) return;
  IntegrityCheckPageEntry& parent = st.page_stack.back();
  if (parent.page_category == PageCategory::Normal && parent.awaiting_child) parent.child_result = std::pair{*depth, min_key};
}

// Checks the B-tree page on top of the stack as far as it can before a child page or overflow
// chain must be walked first (pushed above it); pops the page once it is done.
Result<void> step_btree_page(IntegrityCheckState& st, const pager::PageInner& page, uint64_t usable,
                             std::vector<IntegrityCheckError>& errors) {
  const size_t at = st.page_stack.size() - 1;
  auto frame = [&]() -> IntegrityCheckPageEntry& { return st.page_stack[at]; };
  const int64_t id = frame().page_idx;
  if (!frame().started) {
    auto type = page.page_type();
    if (!type) return make_error(std::move(type).error());
    IntegrityCheckPageEntry& e = frame();
    e.started = true;
    e.leaf = page.is_leaf();
    e.table = page.read_u8(0) == 5 || page.read_u8(0) == 13;
    e.bound = e.max_rowid;
    e.next_cell = int64_t(page.cell_count()) - 1;
    if (page.cell_content_area() > usable || !free_blocks_sound(page.bytes(), page.offset(), usable)) {
      errors.push_back({IntegrityCheckError::FreeSpaceCorruption{id}});
      st.page_stack.pop_back();
      return {};
    }
    if (!e.leaf) {
      const auto rm = TRY(page.rightmost_pointer());
      e.awaiting_child = true;
      if (rm && *rm != 0) {
        IntegrityCheckPageEntry child{int64_t(*rm), PageCategory::Normal, e.level + 1, e.bound, std::nullopt, 0};
        child.parent = id, child.parent_cell = e.parent_cell;
        st.push_page(child, id, errors);
        if (st.page_stack.size() > at + 1) return {};
      }
    }
  }
  const uint64_t content_area = page.cell_content_area();
  const std::span<const uint8_t> bytes = page.bytes();
  const CellLayout layout(bytes[page.offset()], size_t(usable), bytes.size());
  const size_t header_end = page.offset() + page.header_size();
  for (;;) {
    IntegrityCheckPageEntry& e = frame();
    if (e.awaiting_child) {
      e.awaiting_child = false;
      if (e.child_result) {
        const auto [depth, min_key] = *e.child_result;
        e.child_result.reset();
        e.bound = min_key;
        e.key_can_equal = false;
        if (!e.children_depth) e.children_depth = depth;
        else if (*e.children_depth != depth)
          errors.push_back({IntegrityCheckError::LeafDepthMismatch{id, uint64_t(depth), uint64_t(*e.children_depth)},
                            std::pair{id, std::max<int64_t>(e.next_cell, 0)}});
      }
      if (e.next_cell >= 0 && e.cell_stage == 2) e.cell_stage = 0, --e.next_cell;
    }
    if (e.next_cell < 0) break;
    const int64_t k = e.next_cell;
    const std::pair<int64_t, int64_t> where{id, k};
    if (e.cell_stage == 0) {
      e.pending_child = 0;
      const auto start = cell_pointer(bytes, header_end, size_t(k));
      if (!start || *start < content_area || *start + 4 > usable) {
        errors.push_back({IntegrityCheckError::CellOutOfRange{uint64_t(k), id, start ? *start : 0, 0, content_area, usable},
                          where});
        e.coverage = false;
        --e.next_cell;
        continue;
      }
      CellFacts cell;
      if (!read_cell_facts(bytes, layout, *start, cell) || *start + cell.size > usable) {
        errors.push_back({IntegrityCheckError::CellExtendsOutOfPage{uint64_t(k), id, *start, 0, content_area, usable}, where});
        e.coverage = false;
        --e.next_cell;
        continue;
      }
      // Every cell but a table interior cell carries a record.
      const bool has_rowid = layout.type == 5 || layout.type == 13;
      const int64_t rowid = cell.rowid;
      const std::span<const uint8_t> local = cell.local;
      const uint64_t payload_size = cell.payload_size;
      const std::optional<uint32_t> first = cell.first_overflow;
      if (layout.interior()) e.pending_child = cell.left_child;
      if (layout.type != 5 && !st.malformed_record && !record_header_agrees(local, payload_size))
        st.malformed_record = true;
      if (has_rowid) {
        if (rowid > e.bound || (!e.key_can_equal && rowid == e.bound))
          errors.push_back({IntegrityCheckError::CellRowidOutOfOrder{id, PageCategory::Normal, uint64_t(k), rowid,
                                                                     e.max_rowid, e.bound},
                            where});
        e.bound = rowid;
        e.key_can_equal = false;
      }
      e.cell_stage = 1;
      if (payload_size > local.size()) {
        const uint64_t per_page = std::max<uint64_t>(usable - 4, 1);
        const uint64_t expected = (payload_size - local.size() + per_page - 1) / per_page;
        const uint32_t first_page = first.value_or(0);
        if (first_page == 0) {
          errors.push_back({IntegrityCheckError::OverflowListLengthMismatch{0, expected}, where});
        } else {
          IntegrityCheckPageEntry chain{int64_t(first_page), PageCategory::Overflow, e.level, e.max_rowid, expected, 0};
          chain.parent = id, chain.parent_cell = k;
          st.push_page(chain, id, errors);
          if (st.page_stack.size() > at + 1) return {};
        }
      }
    }
    IntegrityCheckPageEntry& f = frame();
    if (f.cell_stage == 1) {
      f.cell_stage = 2;
      if (!f.leaf && f.pending_child != 0) {
        f.awaiting_child = true;
        IntegrityCheckPageEntry child{int64_t(f.pending_child), PageCategory::Normal, f.level + 1, f.bound, std::nullopt, 0};
        child.parent = id, child.parent_cell = k;
        st.push_page(child, id, errors);
        if (st.page_stack.size() > at + 1) return {};
      }
    }
    IntegrityCheckPageEntry& g = frame();
    g.awaiting_child = false;
    g.cell_stage = 0;
    --g.next_cell;
  }
  if (frame().coverage) check_coverage(st, frame(), page, usable, errors);
  const IntegrityCheckPageEntry& e = frame();
  std::optional<int64_t> depth;
  if (e.leaf) depth = 0;
  else if (e.children_depth) depth = *e.children_depth + 1;
  finish_btree_page(st, depth);
  return {};
}

}  // namespace

Result<IOResult<void>> integrity_check(IntegrityCheckState& state, std::vector<IntegrityCheckError>& errors,
                                       pager::Pager& pager) {
  const uint64_t usable = pager.usable_space();
  while (!state.page_stack.empty()) {
    if (state.stop && state.stop->load(std::memory_order_acquire)) return IOResult<void>::IO(Completion());
    const IntegrityCheckPageEntry entry = state.page_stack.back();
    VANTU_ASSERT(entry.page_idx >= 0, "pages should be positive during integrity check");
    state.pending_page.reset();
    auto [page, completion] = TRY_IO(pager.read_page(entry.page_idx));
    if (!page->is_loaded()) {
      // Its read is in flight: the next call looks the page up again.
      state.pending_page = page;
      return IOResult<void>::IO(completion ? *completion : Completion());
    }
    std::span<const uint8_t> bytes = page->get().bytes();
    switch (entry.page_category) {
      case PageCategory::FreePage: state.page_stack.pop_back(), state.freelist_pages_seen += 1; break;
      case PageCategory::FreeListTrunk: state.page_stack.pop_back(), check_freelist_trunk(state, entry, bytes, errors); break;
      case PageCategory::Overflow: state.page_stack.pop_back(), check_overflow(state, entry, bytes, errors); break;
      case PageCategory::Normal: TRY(step_btree_page(state, page->get(), usable, errors)); break;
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
      const uint32_t parent = integrity_check_be32(b, off + 1);
      if (type != it->second.first || parent != it->second.second) {
        errors.push_back({IntegrityCheckError::BadPtrmapEntry{int64_t(p), it->second.first, it->second.second, type,
                                                               parent}});
        // The entry of a page below a root is reported under its parent, as libsqlite3 words it.
        if (it->second.first == 5) errors.back().on_children_of = it->second.second;
      }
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
