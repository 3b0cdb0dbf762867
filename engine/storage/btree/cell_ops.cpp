// Page cell operations (see cell_ops.hpp for the page invariants they keep).
//
// Every offset read from a page (cell pointers, free-block links and sizes, the content area start,
// the fragment count) is checked before it is used to read, write or move bytes: a damaged page is
// reported as Corrupt and never reaches an assertion. The checks of an operation run before its
// first write wherever the operation can be validated up front (compaction validates every cell and
// pointer before moving anything), so a failure leaves the page as it was.
// Assertions guard only caller contracts: cell indexes, a missing row id, a usable size larger
// than the page buffer.
#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/btree/free_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/assert.hpp"
#include "engine/storage/btree/cell_extent.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::btree {

namespace sq = sqlite3_ondisk;

namespace {

// Header fields, relative to the B-tree header start.
constexpr size_t kFirstFreeblock = 1;
constexpr size_t kCellCount = 3;
constexpr size_t kContentStart = 5;
constexpr size_t kFragBytes = 7;
constexpr size_t kRightmost = 8;

// A cell never takes fewer bytes than a free block header.
constexpr size_t kMinCellSize = 4;

#if defined(__SSE2__)
// Eight cell pointers (big-endian 16-bit offsets) at `p` as host values, and back.
inline __m128i load_pointers8(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
inline void store_pointers8(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
}
#endif
// Above this many fragmented bytes a free block is no longer used for an inexact fit.
constexpr size_t kMaxFragBytes = 57;

// Absolute big-endian access; positions are checked by the callers. Inlined: the free-block walks
// and the in-place cell rewrites call them several times a row.
VANTU_HOT inline uint16_t get16(std::span<const uint8_t> b, size_t pos) { return uint16_t(b[pos] << 8 | b[pos + 1]); }
VANTU_HOT inline void put16(std::span<uint8_t> b, size_t pos, size_t v) {
  VANTU_ASSERT(v <= 0xffff, "value {} does not fit in a u16", v);
  b[pos] = uint8_t(v >> 8);
  b[pos + 1] = uint8_t(v);
}

// The fixed header fields of a page; every accessor bounds-checks against the buffer.
struct Header {
  size_t hdr;  // absolute start of the B-tree header
  uint8_t type_byte;
  size_t header_size;
  size_t first_freeblock;
  size_t cell_count;
  size_t content_start;  // 0 stored means 65536
  size_t frag;
  size_t pointers_start() const { return hdr + header_size; }
  size_t pointers_end() const { return pointers_start() + 2 * cell_count; }
};

// The fields are read straight from the bytes after one check that the buffer holds them (every
// write to a page starts here).
[[gnu::always_inline]] inline Header read_header(const pager::PageInner& c) {
  const std::span<const uint8_t> b = c.bytes();
  Header h;
  h.hdr = c.offset();
  VANTU_ASSERT(h.hdr + 8 <= b.size(), "page header at {} outside page of {} bytes", h.hdr, b.size());
  const uint8_t* p = b.data() + h.hdr;
  h.type_byte = p[0];
  h.header_size = h.type_byte < 6 ? 12 : 8;
  h.first_freeblock = size_t(p[1]) << 8 | p[2];
  h.cell_count = size_t(p[3]) << 8 | p[4];
  const size_t content = size_t(p[5]) << 8 | p[6];
  h.content_start = content == 0 ? 65536 : content;
  h.frag = p[7];
  return h;
}

// Points slot `slot` (the later pointers moved up one) at a cell just laid at `place`, the new
// content start, and writes the header's content start and cell count after it.
[[gnu::always_inline]] inline void link_new_cell(uint8_t* b, const Header& h, size_t slot, size_t place) {
  if (slot != h.pointers_end()) std::memmove(b + slot + 2, b + slot, h.pointers_end() - slot);
  b[slot] = uint8_t(place >> 8);
  b[slot + 1] = uint8_t(place);
  uint8_t* const hp = b + h.hdr;
  hp[kContentStart] = uint8_t(place >> 8);
  hp[kContentStart + 1] = uint8_t(place);
  hp[kCellCount] = uint8_t((h.cell_count + 1) >> 8);
  hp[kCellCount + 1] = uint8_t(h.cell_count + 1);
}

[[gnu::always_inline]] inline void write_content_start(pager::PageInner& c, size_t v) {
  VANTU_ASSERT(v <= 65536, "content area start {} beyond 65536", v);
  c.write_u16(kContentStart, uint16_t(v == 65536 ? 0 : v));
}

[[gnu::always_inline]] inline void cell_ops_check_usable(const pager::PageInner& c, size_t usable_space) {
  VANTU_ASSERT(usable_space <= c.bytes().size(), "usable space {} larger than the page buffer of {} bytes",
               usable_space, c.bytes().size());
}

std::string optional_debug(std::optional<size_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

Result<void> fail(std::string msg) { return make_error(corrupt(std::move(msg))); }

// The free space of a page without free blocks, from its header alone: the gap between the pointer
// array and the content area plus the fragmented bytes. Nothing when the page has free blocks or
// its header fails the checks measuring it would make (that measurement then reports the damage).
std::optional<size_t> cell_ops_header_free_space(const Header& h, size_t u) {
  const size_t first_cell = h.pointers_end();
  const size_t free = h.content_start + h.frag;
  if (h.first_freeblock != 0 || first_cell > u || h.content_start > u || free > u || free < first_cell)
    return std::nullopt;
  return free - first_cell;
}

// Remembers the page's free space as its header gives it, when it does (see above).
void cell_ops_remember_header_free_space(const pager::PageInner& c, size_t u) {
  if (auto free = cell_ops_header_free_space(read_header(c), u)) c.buffer.remember_free_space(*free, u);
}

// Remembers `free`, the page's free space after an operation whose effect on it the caller worked
// out; in builds with checks, it is compared with a measurement first.
void cell_ops_remember_free_space(const Page& page, size_t free, size_t u);

// Returns a byte range to the free-block list without keeping the free space (its callers do).
Result<void> cell_ops_free_range(Page& page, size_t offset, size_t len, size_t usable_space);

}  // namespace

void btree_init_page(Page& page, PageType type, size_t usable_space) {
  page.overflow_cells.clear();
  pager::PageInner& c = page.get_contents();
  c.write_u8(0, uint8_t(type));
  c.write_u16(kFirstFreeblock, 0);
  c.write_u16(kCellCount, 0);
  write_content_start(c, usable_space);
  c.write_u8(kFragBytes, 0);
  c.write_u32(kRightmost, 0);
  cell_ops_remember_header_free_space(c, usable_space);
}

Result<size_t> measure_free_space(const Page& page, size_t usable_space) {
  const pager::PageInner& c = page.get();
  cell_ops_check_usable(c, usable_space);
  const size_t u = usable_space;
  const Header h = read_header(c);
  const size_t first_cell = h.pointers_end();
  if (first_cell > u)
    return make_error(corrupt(fmt::format(
        "compute_free_space: first_cell beyond usable space: first_cell={} usable_space={}", first_cell, u)));
  if (h.content_start > u)
    return make_error(corrupt(fmt::format(
        "compute_free_space: cell content area beyond usable space: cell_content_area_start={} usable_space={}",
        h.content_start, u)));
  size_t free = h.content_start + h.frag;
  if (h.first_freeblock != 0) {
    if (h.first_freeblock < h.content_start)
      return make_error(corrupt(
          fmt::format("compute_free_space: first freeblock before content area: first_freeblock={} "
                      "cell_content_area_start={}",
                      h.first_freeblock, h.content_start)));
    auto b = c.bytes();
    size_t cur = h.first_freeblock;
    for (;;) {
      if (cur + 4 > u)
        return make_error(corrupt(fmt::format(
            "compute_free_space: freeblock header out of bounds: cur_freeblock_ptr={} usable_space={}", cur, u)));
      const size_t next = get16(b, cur);
      const size_t size = get16(b, cur + 2);
      if (size < 4)
        return make_error(corrupt(
            fmt::format("compute_free_space: freeblock too small: cur_freeblock_ptr={} size={}", cur, size)));
      if (cur + size > u)
        return make_error(corrupt(fmt::format(
            "compute_free_space: freeblock extends beyond page: cur_freeblock_ptr={} size={} usable_space={}", cur,
            size, u)));
      free += size;
      if (next == 0) break;
      if (next <= cur + size + 3)
        return make_error(corrupt(fmt::format(
            "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr={} size={} next={}", cur,
            size, next)));
      cur = next;
    }
  }
  if (free > u)
    return make_error(corrupt(fmt::format(
        "compute_free_space: free space greater than usable space: free_space_bytes={} usable_space={}", free, u)));
  if (free < first_cell)
    return make_error(corrupt(
        fmt::format("compute_free_space: free space underflow: free_space_bytes={} first_cell={} usable_space={}",
                    free, first_cell, u)));
  return free - first_cell;
}

// The checking builds (those with the address sanitizer: the sanitizer and fuzzing builds) measure
// each page whose free space is kept and compare.
#if defined(__SANITIZE_ADDRESS__)
#define VANTU_CHECK_KEPT_FREE_SPACE 1
#endif

namespace {

void cell_ops_remember_free_space(const Page& page, size_t free, size_t u) {
  const pager::PageInner& c = page.get();
#ifdef VANTU_CHECK_KEPT_FREE_SPACE
  const Result<size_t> measured = measure_free_space(page, u);
  VANTU_ASSERT(!measured || *measured == free, "page {}: free space kept as {}, measured {}", c.id, free, *measured);
  if (!measured) return;
#endif
  c.buffer.remember_free_space(free, u);
}

}  // namespace

Result<size_t> compute_free_space(const Page& page, size_t usable_space) {
  const pager::PageInner& c = page.get();
  if (const std::optional<size_t> known = c.buffer.known_free_space(usable_space)) {
#ifdef VANTU_CHECK_KEPT_FREE_SPACE
    const Result<size_t> measured = measure_free_space(page, usable_space);
    VANTU_ASSERT(measured && *measured == *known, "page {}: free space kept as {}, measured {}", c.id, *known,
                 measured ? fmt::format("{}", *measured) : std::string("a damaged page"));
#endif
    return *known;
  }
  const size_t free = TRY(measure_free_space(page, usable_space));
  c.buffer.remember_free_space(free, usable_space);
  return free;
}

Result<std::optional<size_t>> take_free_block(Page& page, size_t need, size_t usable_space) {
  pager::PageInner& c = page.get_contents();
  const Header h = read_header(c);
  const size_t u = usable_space;
  auto bytes = c.as_ptr();
  size_t link = h.hdr + kFirstFreeblock;  // the field that points at `cur`
  size_t cur = h.first_freeblock;
  while (cur != 0) {
    if (cur + 4 > u) return make_error(corrupt("Free block header extends beyond page"));
    const size_t next = get16(bytes, cur);
    const size_t size = get16(bytes, cur + 2);
    if (size >= need) {
      if (cur + size > u) return make_error(corrupt("Free block extends beyond page end"));
      const size_t leftover = size - need;
      if (leftover >= 4) {
        put16(bytes, cur + 2, leftover);
        return std::optional<size_t>(cur + leftover);
      }
      if (h.frag > kMaxFragBytes) return std::optional<size_t>();  // too fragmented: use the gap instead
      put16(bytes, link, next);
      c.write_u8(kFragBytes, uint8_t(h.frag + leftover));
      return std::optional<size_t>(cur);
    }
    if (next != 0 && next <= cur) return make_error(corrupt("Free list not in ascending order"));
    link = cur;
    cur = next;
  }
  return std::optional<size_t>();
}

Result<void> insert_into_cell(Page& page, std::span<const uint8_t> cell, size_t cell_idx, size_t usable_space) {
  pager::PageInner& c = page.get_contents();
  cell_ops_check_usable(c, usable_space);
  const size_t u = usable_space;
  {
    const size_t count = c.cell_count();
    const size_t overflow_count = page.overflow_cells.size();
    VANTU_ASSERT(cell_idx <= count + overflow_count,
                 "attempting to add cell to incorrect place | cell_idx={}, cell_count={}, overflow_count={}, "
                 "page_type={}",
                 cell_idx, count, overflow_count, c.read_u8(0));
  }
  const size_t len = cell.size();
  const size_t need = std::max(len, kMinCellSize);
  Header h = read_header(c);
  // A page without free blocks whose gap between the pointer array and the content area takes the
  // cell has its free space known from the header alone (the checks below are the whole of what
  // measuring it would check); any other page is measured, its free-block list walked and checked.
  const bool fits_gap = page.overflow_cells.empty() && h.first_freeblock == 0 && h.content_start + h.frag <= u &&
                        h.content_start >= h.pointers_end() + 2 + need;
  const size_t free = fits_gap ? h.content_start + h.frag - h.pointers_end() : TRY(compute_free_space(page, usable_space));
  if (!fits_gap && (!page.overflow_cells.empty() || free < need + 2)) {
    page.overflow_cells.push_back(pager::OverflowCell{cell_idx, std::vector<uint8_t>(cell.begin(), cell.end())});
    return {};
  }
  VANTU_ASSERT(cell_idx <= h.cell_count, "cell_idx > cell_count without overflow cells");
  const size_t ptr_end = h.pointers_end() + 2;
  auto bytes = c.as_ptr();

  std::optional<size_t> place;
  if (h.first_freeblock != 0 && h.content_start >= ptr_end) place = TRY(take_free_block(page, need, usable_space));

  bool compacted = false;
  if (!place) {
    if (h.content_start < ptr_end + need) {
      compacted = true;
      const int64_t limit = std::min<int64_t>(int64_t(free) - int64_t(need) - 2, 4);
      TRY(defragment_page(page, usable_space, limit));
      h = read_header(c);
      // A page whose counts lie can still lack the room after compaction.
      if (h.content_start < ptr_end + need)
        return fail(fmt::format(
            "insert_into_cell: no room for cell after defragmentation: cell_content_area={} needed_end={}",
            h.content_start, ptr_end + need));
    }
    place = h.content_start - need;
    write_content_start(c, *place);
  }

  VANTU_ASSERT(*place + len <= u, "cell at {} of {} bytes extends beyond usable space {}", *place, len, u);
  if (len > 0) std::memcpy(bytes.data() + *place, cell.data(), len);
  const size_t slot = h.pointers_start() + 2 * cell_idx;
  const size_t array_end = h.pointers_start() + 2 * h.cell_count;
  std::memmove(bytes.data() + slot + 2, bytes.data() + slot, array_end - slot);
  put16(bytes, slot, *place);
  c.write_u16(kCellCount, uint16_t(h.cell_count + 1));
  // The cell takes its bytes and a pointer slot from the free space; a compacted page has no free
  // blocks left and its header tells the rest.
  if (compacted) cell_ops_remember_header_free_space(c, u);
  else cell_ops_remember_free_space(page, free - need - 2, u);
  return {};
}

namespace {

// Whether a leaf of `type` with no overflow cells and no free blocks takes a new cell of a payload
// kept whole on the page (its head `head_len` bytes) in the gap between its pointers and its cells;
// `cell_idx`, when given, must be a slot of the page.
bool leaf_gap_takes(const Page& page, PageType type, size_t head_len, size_t payload_len, size_t usable_space,
                    std::optional<size_t> cell_idx) {
  if (!page.overflow_cells.empty()) return false;
  if (payload_len > sq::payload_overflow_threshold_max(type, usable_space)) return false;
  const pager::PageInner& c = page.get();
  cell_ops_check_usable(c, usable_space);
  const Header h = read_header(c);
  const size_t need = std::max(head_len + payload_len, kMinCellSize);
  return h.type_byte == uint8_t(type) && (!cell_idx || *cell_idx <= h.cell_count) && h.first_freeblock == 0 &&
         h.content_start + h.frag <= usable_space && h.content_start >= h.pointers_end() + 2 + need;
}

}  // namespace

std::optional<AppendedCell> insert_local_index_cell(Page& page, std::optional<size_t> cell_idx,
                                                    std::span<const uint8_t> payload, size_t usable_space) {
  // The checks leaf_gap_takes makes, on the header read once for the write as well.
  if (!page.overflow_cells.empty()) return std::nullopt;
  if (payload.size() > sq::payload_overflow_threshold_max(PageType::IndexLeaf, usable_space)) return std::nullopt;
  pager::PageInner& c = page.get_contents();
  cell_ops_check_usable(c, usable_space);
  const size_t u = usable_space;
  const Header h = read_header(c);
  const size_t len = varint_len(payload.size()) + payload.size();
  const size_t need = std::max(len, kMinCellSize);
  if (h.type_byte != uint8_t(PageType::IndexLeaf) || h.first_freeblock != 0 || h.content_start + h.frag > u ||
      h.content_start < h.pointers_end() + 2 + need || (cell_idx && *cell_idx > h.cell_count))
    return std::nullopt;
  const size_t free = h.content_start + h.frag - h.pointers_end();
  const size_t place = h.content_start - need;  // below 65536: the content start is at most that
  // The header fields are written straight into the bytes (their place was checked by read_header).
  uint8_t* const b = c.as_ptr().data();
  size_t k = 1;
  if (payload.size() < 0x80) b[place] = uint8_t(payload.size());
  else k = write_varint_unchecked(b + place, payload.size());
  if (!payload.empty()) std::memcpy(b + place + k, payload.data(), payload.size());
  const size_t slot = cell_idx ? h.pointers_start() + 2 * *cell_idx : h.pointers_end();
  link_new_cell(b, h, slot, place);
  cell_ops_remember_free_space(page, free - need - 2, u);
  return AppendedCell{uint32_t(place), uint32_t(h.cell_count + 1)};
}

namespace {

// The end of the cell pointer array of a page about to lose cell `cell_idx`, checked to lie within
// the usable space.
Result<size_t> checked_pointer_array_end(pager::PageInner& c, size_t cell_idx, size_t usable_space) {
  cell_ops_check_usable(c, usable_space);
  const size_t count = c.cell_count();
  VANTU_ASSERT(cell_idx < count, "drop_cell: cell index {} out of range of {} cells", cell_idx, count);
  const size_t array_end = c.offset() + c.header_size() + 2 * count;
  if (array_end > usable_space)
    return make_error(corrupt(fmt::format(
        "drop_cell: cell pointer array beyond usable space: first_cell={} usable_space={}", array_end, usable_space)));
  return array_end;
}

// Closes the slot of cell `cell_idx`, whose bytes are already free, in the pointer array (checked
// by the caller); `known` is the page's free space before those bytes were freed, when it was kept.
void close_cell_slot(Page& page, size_t cell_idx, size_t array_end, size_t len, std::optional<size_t> known,
                     size_t usable_space) {
  pager::PageInner& c = page.get_contents();
  const size_t count = c.cell_count();
  if (count > 1) {
    auto bytes = c.as_ptr();
    const size_t slot = c.offset() + c.header_size() + 2 * cell_idx;
    std::memmove(bytes.data() + slot, bytes.data() + slot + 2, array_end - slot - 2);
  } else {
    write_content_start(c, usable_space);
    c.write_u16(kFirstFreeblock, 0);
    c.write_u8(kFragBytes, 0);
  }
  c.write_u16(kCellCount, uint16_t(count - 1));
  // The cell's bytes and its pointer slot go back to the free space; an emptied page is all free.
  if (count == 1) cell_ops_remember_header_free_space(c, usable_space);
  else if (known) cell_ops_remember_free_space(page, *known + std::max(len, kMinCellSize) + 2, usable_space);
}

// A removal from a page keeping other cells, done on the page's bytes at once: the cell's range
// [start, start + len) joins the free-block list where its offset puts it, merged with the block
// right after it and the one right before it when no more than a fragment lies between, or moves
// the content area's start up. False, with nothing written, for a page left empty or anything the
// general path has to judge (a cell index past the count, a pointer array beyond the usable space,
// a damaged list, header or range; that path reports it or asserts); the bytes written are those
// the general path writes. It reads the header itself, so a caller that has nothing else to check
// first calls it before anything else.
// With `free_after` given, the page's free space is measured on the way (the whole free-block list
// is walked, with the checks measure_free_space makes) and the removal happens only when what it
// leaves, the cell's bytes and its pointer slot added, is at most `max_free_after`. What it would
// leave is written to `*free_after` as soon as the walk has measured the page, so a decline after
// that (the bound's, or a neighbour's check) still tells the caller the page's free space; it
// stays 0 when the removal declines before. A list measure_free_space would call damaged declines
// as well.
[[gnu::always_inline]] inline bool remove_cell_in_place(pager::PageInner& c, size_t cell_idx, size_t start,
                                                     size_t len, size_t u, size_t* free_after = nullptr,
                                                     size_t max_free_after = 0) {
  const std::span<uint8_t> bytes = c.as_ptr();
  const size_t hdr = c.offset();
  if (u > bytes.size() || hdr + 8 > u) return false;
  uint8_t* const b = bytes.data();
  uint8_t* const h = b + hdr;
  const size_t count = size_t(h[3]) << 8 | h[4];
  const size_t ptrs = hdr + (h[0] < 6 ? 12 : 8);
  const size_t array_end = ptrs + 2 * count;
  const size_t stored = size_t(h[5]) << 8 | h[6];
  const size_t content = stored == 0 ? 65536 : stored;
  size_t end = start + len;
  if (count < 2 || cell_idx >= count || array_end > u || start < content || start > u - 4 || end > u) return false;
  auto get = [b](size_t at) { return size_t(b[at]) << 8 | b[at + 1]; };
  auto put = [b](size_t at, size_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
  };
  const size_t first = size_t(h[1]) << 8 | h[2];
  const size_t frag = h[7];
  // prev: the last block below the range (0 for none); next: the first block after it.
  size_t prev = 0, next = first;
  if (free_after != nullptr) {
    // One walk of the whole list finds the neighbours and adds up the blocks' sizes.
    if (first != 0 && first < content) return false;
    size_t blocks = 0;
    bool past = false;
    for (size_t cur = first; cur != 0;) {
      if (cur + 4 > u) return false;
      const size_t after = get(cur);
      const size_t size = get(cur + 2);
      if (size < 4 || cur + size > u || (after != 0 && after <= cur + size + 3)) return false;
      blocks += size;
      if (!past) {
        if (cur < start) prev = cur;
        else {
          next = cur;
          past = true;
        }
      }
      cur = after;
    }
    if (!past) next = 0;
    const size_t total = content + frag + blocks;
    if (total > u || total < array_end) return false;
    *free_after = total - array_end + len + 2;
    if (*free_after > max_free_after) return false;
  } else {
    while (next != 0 && next < start) {
      if (next + 4 > u) return false;
      const size_t after = get(next);
      if (after != 0 && after <= next) return false;
      prev = next;
      next = after;
    }
  }
  size_t removed = 0;
  if (next != 0) {
    if (next < end || next + 4 > u) return false;
    if (end + 3 >= next) {
      removed = next - end;
      end = next + get(next + 2);
      if (end > u) return false;
      next = get(next);
    }
  }
  bool merged_prev = false;
  if (prev != 0) {
    const size_t prev_end = prev + get(prev + 2);
    if (prev_end > start) return false;
    if (prev_end + 3 >= start) {
      removed += start - prev_end;
      start = prev;
      merged_prev = true;
    }
  }
  if (removed > frag || start < content || end - start > 0xffff) return false;
  if (start == content) {
    if ((prev != 0 && !(merged_prev && start == first)) || (next != 0 && next <= end)) return false;
    put(hdr + 5, end == 65536 ? 0 : end);
    put(hdr + 1, next);
  } else {
    if (prev == 0) put(hdr + 1, start);
    else if (!merged_prev) put(prev, start);
    put(start, next);
    put(start + 2, end - start);
  }
  h[7] = uint8_t(frag - removed);
  const size_t slot = ptrs + 2 * cell_idx;
  std::memmove(b + slot, b + slot + 2, array_end - slot - 2);
  put(hdr + 3, count - 1);
  return true;
}

// Frees the cell's bytes and closes its slot in the pointer array (checked by the caller).
Result<void> remove_cell(Page& page, size_t cell_idx, size_t array_end, size_t start, size_t len, size_t usable_space) {
  const std::optional<size_t> known = page.get().buffer.known_free_space(usable_space);
  if (remove_cell_in_place(page.get_contents(), cell_idx, start, std::max(len, kMinCellSize), usable_space)) {
    if (known) cell_ops_remember_free_space(page, *known + std::max(len, kMinCellSize) + 2, usable_space);
    return {};
  }
  TRY(cell_ops_free_range(page, start, std::max(len, kMinCellSize), usable_space));
  close_cell_slot(page, cell_idx, array_end, len, known, usable_space);
  return {};
}

}  // namespace

// The largest payload size every page size keeps whole on an index leaf (the local limit at the
// smallest usable size), also below the one-byte varint limit and below any table leaf's limit.
constexpr size_t kOneByteLocalPayload = 94;
static_assert(kOneByteLocalPayload == ((sq::kMinUsableSize - 12) * 64 / 255) - 23 && kOneByteLocalPayload < 0x80);

Result<CellRegion> locate_cell(const pager::PageInner& c, size_t cell_idx, size_t usable_space) {
  const std::span<const uint8_t> b = c.bytes();
  const size_t u = usable_space;
  const size_t hdr = c.offset();
  if (hdr + 8 <= b.size() && u >= sq::kMinUsableSize && u <= b.size()) {
    const uint8_t type = b[hdr];
    const size_t ptr = hdr + (type < 6 ? 12 : 8) + 2 * cell_idx;
    if (ptr + 2 <= b.size()) {
      const size_t pos = get16(b, ptr);
      const uint8_t* d = b.data();
      // The commonest cells (a leaf's, a payload size of one byte below every page size's local
      // limit, a table row's rowid of up to three bytes) are measured at once; they never spill.
      if ((type == uint8_t(PageType::TableLeaf) || type == uint8_t(PageType::IndexLeaf)) && pos + 4 <= b.size() &&
          d[pos] <= kOneByteLocalPayload) {
        size_t head = 1;
        if (type == uint8_t(PageType::TableLeaf))
          head = d[pos + 1] < 0x80 ? 2 : d[pos + 2] < 0x80 ? 3 : d[pos + 3] < 0x80 ? 4 : 0;
        const size_t len = std::max<size_t>(head + d[pos], kMinCellSize);
        if (head != 0 && len <= b.size() - pos) return CellRegion{pos, len, false};
      }
      const size_t table_max = u - 35;
      const size_t index_max = sq::payload_overflow_threshold_max(PageType::IndexLeaf, u);
      const size_t min_local = sq::payload_overflow_threshold_min(PageType::IndexLeaf, u);
      size_t len = 0;
      size_t max_local = 0;
      switch (type) {
        case uint8_t(PageType::TableLeaf):
          max_local = table_max;
          len = cell_extent<PageType::TableLeaf>(d, b.size(), pos, max_local, min_local, u);
          break;
        case uint8_t(PageType::IndexLeaf):
          max_local = index_max;
          len = cell_extent<PageType::IndexLeaf>(d, b.size(), pos, max_local, min_local, u);
          break;
        case uint8_t(PageType::IndexInterior):
          max_local = index_max;
          len = cell_extent<PageType::IndexInterior>(d, b.size(), pos, max_local, min_local, u);
          break;
        case uint8_t(PageType::TableInterior):
          len = cell_extent<PageType::TableInterior>(d, b.size(), pos, 0, min_local, u);
          if (len != 0) return CellRegion{pos, len, false};
          break;
        default: break;
      }
      if (len != 0) {
        // The extent decoded the payload size cleanly: read it again for the overflow test.
        // (A one-byte size, the commonest, is the byte itself.)
        const size_t at = type == uint8_t(PageType::IndexInterior) ? pos + 4 : pos;
        uint64_t payload = d[at];
        if (payload >= 0x80) read_varint_raw(d + at, b.size() - at, &payload);
        return CellRegion{pos, len, payload > max_local};
      }
    }
  }
  auto [start, len] = TRY(c.cell_get_raw_region(cell_idx, usable_space));
  const sq::BTreeCell cell = TRY(c.cell_get(cell_idx, usable_space));
  const bool overflows = std::visit(
      [](const auto& k) {
        if constexpr (requires { k.first_overflow_page; }) return k.first_overflow_page.has_value();
        else return false;
      },
      cell);
  return CellRegion{start, len, overflows};
}

Result<void> drop_cell(Page& page, size_t cell_idx, size_t usable_space) {
  pager::PageInner& c = page.get_contents();
  const size_t array_end = TRY(checked_pointer_array_end(c, cell_idx, usable_space));
  const CellRegion r = TRY(locate_cell(c, cell_idx, usable_space));
  return remove_cell(page, cell_idx, array_end, r.start, r.len, usable_space);
}

Result<void> drop_cell_region(Page& page, size_t cell_idx, size_t start, size_t len, size_t usable_space) {
  // The removal in place checks the pointer array as checked_pointer_array_end would, so the
  // common case costs one pass over the header; anything it declines goes the checked way.
  pager::PageInner& c = page.get_contents();
  const std::optional<size_t> known = c.buffer.known_free_space(usable_space);
  const size_t freed = std::max(len, kMinCellSize);
  if (remove_cell_in_place(c, cell_idx, start, freed, usable_space)) [[likely]] {
    if (known) cell_ops_remember_free_space(page, *known + freed + 2, usable_space);
    return {};
  }
  const size_t array_end = TRY(checked_pointer_array_end(c, cell_idx, usable_space));
  TRY(cell_ops_free_range(page, start, freed, usable_space));
  close_cell_slot(page, cell_idx, array_end, len, known, usable_space);
  return {};
}

bool drop_cell_region_within(Page& page, size_t cell_idx, size_t start, size_t len, size_t max_free_after,
                             size_t usable_space) {
  // A decline writes nothing, so the page keeps (or, measured on the way, gets) its free space
  // for the delete's steps, which judge it next.
  const size_t freed = std::max(len, kMinCellSize);
  if (const std::optional<size_t> known = page.get().buffer.known_free_space(usable_space)) {
    if (*known + freed + 2 > max_free_after) return false;
    if (!remove_cell_in_place(page.get_contents(), cell_idx, start, freed, usable_space)) {
      cell_ops_remember_free_space(page, *known, usable_space);
      return false;
    }
    cell_ops_remember_free_space(page, *known + freed + 2, usable_space);
    return true;
  }
  size_t free = 0;
  if (!remove_cell_in_place(page.get_contents(), cell_idx, start, freed, usable_space, &free, max_free_after)) {
    if (free != 0) cell_ops_remember_free_space(page, free - freed - 2, usable_space);
    return false;
  }
  cell_ops_remember_free_space(page, free, usable_space);
  return true;
}

namespace {

// Makes room for the cell at [start, start + freed) to grow by `grow` bytes out of the free block
// right after it or, failing that, the one right before it, with one walk of the list; returns the
// cell's new start (its bytes are the caller's to write), or nothing when neither block takes it.
std::optional<size_t> grow_into_neighbour_block(pager::PageInner& c, const Header& h, size_t start, size_t freed,
                                                size_t grow, size_t u) {
  auto bytes = c.as_ptr();
  size_t link = h.hdr + kFirstFreeblock;  // the field that points at `cur`
  size_t prev = 0, prev_link = 0;
  size_t cur = h.first_freeblock;
  while (cur != 0 && cur < start) {
    if (cur + 4 > u) return std::nullopt;
    const size_t next = get16(bytes, cur);
    if (next != 0 && next <= cur) return std::nullopt;
    prev_link = link;
    prev = cur;
    link = cur;
    cur = next;
  }
  // A block ending within a free block header's size of the cell would have to join the one left
  // at the cell's old start: that is the general path's work.
  const bool prev_close = prev != 0 && prev + get16(bytes, prev + 2) + 3 >= start;
  if (!prev_close && cur != 0 && cur == start + freed && cur + 4 <= u) {
    const size_t next = get16(bytes, cur);
    const size_t size = get16(bytes, cur + 2);
    if (size >= grow && cur + size <= u) {
      // The cell takes the top of the two, as if it had been freed and placed again: what is left
      // stays next to the cell below, where the next of a run of growing rows finds it.
      const size_t left = size - grow;
      if (left >= kMinCellSize) {
        put16(bytes, start, next);
        put16(bytes, start + 2, left);
        put16(bytes, link, start);
        return start + left;
      }
      if (h.frag + left <= kMaxFragBytes) {
        put16(bytes, link, next);
        c.write_u8(kFragBytes, uint8_t(h.frag + left));
        return start + left;
      }
    }
  }
  if (prev != 0) {
    const size_t size = get16(bytes, prev + 2);
    if (prev + size == start && size >= grow) {
      const size_t left = size - grow;
      if (left >= kMinCellSize) {
        put16(bytes, prev + 2, left);
        return start - grow;
      }
      if (h.frag + left <= kMaxFragBytes) {
        put16(bytes, prev_link, get16(bytes, prev));
        c.write_u8(kFragBytes, uint8_t(h.frag + left));
        return start - grow;
      }
    }
  }
  return std::nullopt;
}

// Makes room for the cell at `start` to grow by `grow` bytes (to `need`) on a page without free
// blocks whose gap is too small to take the cell as a new one, where the page would otherwise be
// compacted whole: the cells below it (those between the content area's start and the cell) slide
// down over the gap, and the cell's new start is returned (its bytes are the caller's to write).
// The whole gap is used when what is left of it makes a free block: that block then lies right
// below the grown cell, against the next cell down, so the next of a run of growing rows (rows lie
// from the top of the page down in their order) grows into it without moving anything. Nothing,
// with nothing written, when the gap is smaller than the growth or a cell pointer lies below the
// content area (the general path reports such a page). The caller has checked the header's layout.
std::optional<size_t> slide_lower_cells_down(pager::PageInner& c, const Header& h, size_t start, size_t grow,
                                             size_t need) {
  const size_t gap = h.content_start - h.pointers_end();
  if (h.first_freeblock != 0 || grow > gap || gap >= need) return std::nullopt;
  uint8_t* const b = c.as_ptr().data();
  uint8_t* const ptrs = b + h.pointers_start();
  const size_t left = gap - grow;
  const size_t by = left >= kMinCellSize ? gap : grow;
  size_t vector_done = 0;  // pointers [0, vector_done) are checked and moved eight at a time
#if defined(__SSE2__)
  // Unsigned 16-bit comparisons as signed ones on values offset by 0x8000; the content start and
  // the cell's start are below 65536 (the cell ends inside the usable space).
  const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
  const __m128i lowest = _mm_set1_epi16(int16_t(uint16_t(h.content_start ^ 0x8000)));
  const __m128i below = _mm_set1_epi16(int16_t(uint16_t(start ^ 0x8000)));
  const __m128i down = _mm_set1_epi16(int16_t(uint16_t(by)));
  vector_done = h.cell_count & ~size_t(7);
  __m128i outside = _mm_setzero_si128();
  for (size_t i = 0; i < vector_done; i += 8)
    outside = _mm_or_si128(outside, _mm_cmplt_epi16(_mm_xor_si128(load_pointers8(ptrs + 2 * i), bias), lowest));
  if (_mm_movemask_epi8(outside) != 0) return std::nullopt;
#endif
  for (size_t i = vector_done; i < h.cell_count; ++i)
    if ((size_t(ptrs[2 * i]) << 8 | ptrs[2 * i + 1]) < h.content_start) return std::nullopt;
#if defined(__SSE2__)
  for (size_t i = 0; i < vector_done; i += 8) {
    const __m128i v = load_pointers8(ptrs + 2 * i);
    store_pointers8(ptrs + 2 * i, _mm_sub_epi16(v, _mm_and_si128(_mm_cmplt_epi16(_mm_xor_si128(v, bias), below), down)));
  }
#endif
  for (size_t i = vector_done; i < h.cell_count; ++i) {
    const size_t p = size_t(ptrs[2 * i]) << 8 | ptrs[2 * i + 1];
    if (p < start) {
      ptrs[2 * i] = uint8_t((p - by) >> 8);
      ptrs[2 * i + 1] = uint8_t(p - by);
    }
  }
  const size_t content = h.content_start - by;
  std::memmove(b + content, b + h.content_start, start - h.content_start);
  write_content_start(c, content);
  if (by != grow) {
    // The page's only free block.
    const size_t block = start - by;
    b[block] = 0;
    b[block + 1] = 0;
    b[block + 2] = uint8_t(left >> 8);
    b[block + 3] = uint8_t(left);
    c.write_u16(kFirstFreeblock, uint16_t(block));
  }
  return start - grow;
}

}  // namespace

namespace {

// The new cell of replace_cell given as its head and its body (the body is empty for a cell given
// whole): both are written where the cell lands, and put together in one buffer (by `whole`) only
// where the cell has to be placed as a new one.
struct CellParts {
  std::span<const uint8_t> head;
  std::span<const uint8_t> body;
  size_t size() const { return head.size() + body.size(); }
  bool empty() const { return size() == 0; }
  void write_to(uint8_t* at) const {
    if (!head.empty()) std::memmove(at, head.data(), head.size());
    if (!body.empty()) std::memmove(at + head.size(), body.data(), body.size());
  }
};

template <class Whole>
Result<void> replace_cell_parts(Page& page, size_t cell_idx, size_t start, size_t len, const CellParts& cell,
                                size_t usable_space, Whole whole) {
  pager::PageInner& c = page.get_contents();
  if (!page.overflow_cells.empty()) {
    const size_t array_end = TRY(checked_pointer_array_end(c, cell_idx, usable_space));
    TRY(remove_cell(page, cell_idx, array_end, start, len, usable_space));
    return insert_into_cell(page, whole(), cell_idx, usable_space);
  }
  const std::optional<size_t> known = c.buffer.known_free_space(usable_space);
  const size_t freed = std::max(len, kMinCellSize);
  const size_t need = std::max(cell.size(), kMinCellSize);
  {
    // The cheap rewrites: a cell no larger than before stays where it is and gives back its tail; a
    // larger one grows down into the gap when it is the first in the content area, into a free
    // block next to it, or into room the cells below it leave by sliding down over the gap. Only
    // the last moves other cells, and only those below the cell. A sane header puts the pointer array
    // inside the usable space (below the content area), so the pointer array's own check is left
    // to the paths below.
    cell_ops_check_usable(c, usable_space);
    const Header h = read_header(c);
    VANTU_ASSERT(cell_idx < h.cell_count, "drop_cell: cell index {} out of range of {} cells", cell_idx, h.cell_count);
    const bool sane = h.content_start <= usable_space && h.content_start >= h.pointers_end() &&
                      start >= h.content_start && start + freed <= usable_space;
    const size_t tail = need <= freed ? freed - need : 0;
    std::optional<size_t> at;
    if (sane && need <= freed && (tail >= kMinCellSize || h.frag + tail <= kMaxFragBytes)) {
      at = start;
    } else if (sane && need > freed && start == h.content_start && start >= h.pointers_end() + (need - freed)) {
      at = start - (need - freed);
      write_content_start(c, *at);
    } else if (sane && need > freed) {
      if (h.first_freeblock != 0) at = grow_into_neighbour_block(c, h, start, freed, need - freed, usable_space);
      else at = slide_lower_cells_down(c, h, start, need - freed, need);
    }
    if (at) {
      auto bytes = c.as_ptr();
      cell.write_to(bytes.data() + *at);
      if (*at != start) put16(bytes, h.pointers_start() + 2 * cell_idx, *at);
      if (tail >= kMinCellSize) TRY(cell_ops_free_range(page, start + need, tail, usable_space));
      else if (tail != 0) c.write_u8(kFragBytes, uint8_t(h.frag + tail));
      if (known) cell_ops_remember_free_space(page, *known + freed - need, usable_space);
      return {};
    }
  }
  const size_t array_end = TRY(checked_pointer_array_end(c, cell_idx, usable_space));
  TRY(cell_ops_free_range(page, start, freed, usable_space));
  // The slot stays: the new cell takes a free block (the old bytes, mostly) or the gap, with no
  // new pointer. A page that would have to be compacted first loses the slot and takes the cell
  // as a new one.
  const Header h = read_header(c);
  std::optional<size_t> place;
  if (h.first_freeblock != 0 && h.content_start >= h.pointers_end()) place = TRY(take_free_block(page, need, usable_space));
  if (!place && h.content_start <= usable_space && h.content_start >= h.pointers_end() + need) {
    place = h.content_start - need;
    write_content_start(c, *place);
  }
  if (!place) {
    close_cell_slot(page, cell_idx, array_end, len, known, usable_space);
    return insert_into_cell(page, whole(), cell_idx, usable_space);
  }
  auto bytes = c.as_ptr();
  VANTU_ASSERT(*place + cell.size() <= usable_space, "cell at {} of {} bytes extends beyond usable space {}", *place,
               cell.size(), usable_space);
  cell.write_to(bytes.data() + *place);
  put16(bytes, h.pointers_start() + 2 * cell_idx, *place);
  if (known) cell_ops_remember_free_space(page, *known + freed - need, usable_space);
  return {};
}

}  // namespace

Result<void> replace_cell(Page& page, size_t cell_idx, size_t start, size_t len, std::span<const uint8_t> cell,
                          size_t usable_space) {
  return replace_cell_parts(page, cell_idx, start, len, CellParts{cell, {}}, usable_space, [&] { return cell; });
}

namespace {

Result<void> cell_ops_free_range(Page& page, size_t offset, size_t len, size_t usable_space) {
  pager::PageInner& c = page.get_contents();
  cell_ops_check_usable(c, usable_space);
  const size_t u = usable_space;
  if (len < kMinCellSize) return fail(fmt::format("free_cell_range: minimum cell size is {}", kMinCellSize));
  if (offset > (u < 4 ? 0 : u - 4))
    return fail(
        fmt::format("free_cell_range: start offset beyond usable space: offset={} usable_space={}", offset, u));
  size_t end = offset + len;
  if (end > u)
    return fail(fmt::format(
        "free_cell_range: freed range extends beyond usable space: offset={} len={} end={} usable_space={}", offset,
        len, end, u));
  const Header h = read_header(c);
  auto bytes = c.as_ptr();

  if (h.first_freeblock == 0) {
    if (offset < h.content_start)
      return fail(fmt::format("free_cell_range: free block before content area: offset={} cell_content_area={}",
                              offset, h.content_start));
    if (offset == h.content_start) {
      write_content_start(c, end);
    } else {
      c.write_u16(kFirstFreeblock, uint16_t(offset));
      put16(bytes, offset, 0);
      put16(bytes, offset + 2, len);
    }
    return {};
  }

  // prev: the last block below the range; next: the first block at or after it (0 for none).
  std::optional<size_t> prev;
  size_t next = h.first_freeblock;
  while (next != 0 && next < offset) {
    if (next + 4 > u)
      return fail(
          fmt::format("free_cell_range: free block beyond usable space: next_block={} usable_space={}", next, u));
    const size_t after = get16(bytes, next);
    if (after != 0 && after <= next)
      return fail(fmt::format("free_cell_range: freeblocks not in ascending order: next_block={} prev_block={}",
                              after, optional_debug(next)));
    prev = next;
    next = after;
  }
  if (next != 0 && next + 4 > u)
    return fail(fmt::format("free_cell_range: free block beyond usable space: next_block={} usable_space={}", next, u));
  // A free block inside the range being freed means the page accounts the same bytes twice.
  if (next != 0 && next < end)
    return fail(fmt::format("free_cell_range: freed range overlaps a free block: offset={} end={} next_block={}",
                            offset, end, next));

  size_t start = offset;
  size_t removed = 0;
  if (next != 0 && end + 3 >= next) {
    removed = next - end;
    end = next + get16(bytes, next + 2);
    if (end > u)
      return fail(fmt::format(
          "free_cell_range: coalesced block extends beyond page: offset={} len={} end={} usable_space={}", start,
          end - start, end, u));
    next = get16(bytes, next);
  }
  bool merged_prev = false;
  if (prev) {
    const size_t prev_end = *prev + get16(bytes, *prev + 2);
    if (prev_end > start)
      return fail(fmt::format("free_cell_range: previous block overlap: prev_end={} offset={}", prev_end, start));
    if (prev_end + 3 >= start) {
      removed += start - prev_end;
      start = *prev;
      merged_prev = true;
    }
  }
  if (h.frag < removed)
    return fail(
        fmt::format("free_cell_range: invalid fragmentation count: removed_fragmentation={} num_frag_free_bytes={}",
                    removed, h.frag));
  if (start < h.content_start)
    return fail(fmt::format("free_cell_range: free block before content area: offset={} cell_content_area={}", start,
                            h.content_start));
  if (start == h.content_start) {
    if (prev && !(merged_prev && start == h.first_freeblock))
      return fail(fmt::format(
          "free_cell_range: invalid content area merge - freed range should have been merged with previous "
          "freeblock: prev={} first_block={}",
          *prev, h.first_freeblock));
    if (next != 0 && next <= end)
      return fail(fmt::format(
          "free_cell_range: invalid content area merge - first freeblock should either be 0 or greater than the "
          "content area start: next_block={} end={}",
          next, end));
    c.write_u8(kFragBytes, uint8_t(h.frag - removed));
    c.write_u16(kFirstFreeblock, uint16_t(next));
    write_content_start(c, end);
    return {};
  }
  c.write_u8(kFragBytes, uint8_t(h.frag - removed));
  VANTU_ASSERT(start <= 0xffff, "offset={} is too large to fit in a u16", start);
  VANTU_ASSERT(end - start <= 0xffff, "size={} is too large to fit in a u16", end - start);
  if (!prev) c.write_u16(kFirstFreeblock, uint16_t(start));
  else if (!merged_prev) put16(bytes, *prev, start);
  put16(bytes, start, next);
  put16(bytes, start + 2, end - start);
  return {};
}

// Orders `cells` by descending offset into `to`: each start is marked in a bitmap of the usable
// space, which is then walked down. False, with `to` of no use, when a start lies past the usable
// space or two cells share one (a damaged page, left to the counting sort).
bool order_by_descending_offset(std::span<const CellInfo> cells, std::span<CellInfo> to, size_t u) {
  constexpr size_t kMaxWords = 65536 / 64;
  const size_t words = (u + 63) >> 6;
  if (words > kMaxWords) return false;
  std::array<uint64_t, kMaxWords> starts;  // only the first `words` are used
  std::fill_n(starts.begin(), words, 0);
  // The position in `cells` of the cell starting at each marked offset. Unmarked entries are never
  // read, so the thread's buffer is left uninitialised and only as long as the largest usable space
  // it has served (8 KiB for 4096-byte pages, not the 128 KiB a 65536-byte page needs).
  thread_local std::unique_ptr<uint16_t[]> index_at;
  thread_local size_t index_at_len = 0;
  if (index_at_len < u) {
    index_at = std::make_unique_for_overwrite<uint16_t[]>(u);
    index_at_len = u;
  }
  if (cells.size() > 65536) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    const size_t off = cells[i].offset;
    if (off >= u) return false;
    const uint64_t bit = uint64_t{1} << (off & 63);
    if (starts[off >> 6] & bit) return false;
    starts[off >> 6] |= bit;
    index_at[off] = uint16_t(i);
  }
  size_t k = 0;
  for (size_t w = words; w-- > 0;) {
    for (uint64_t bits = starts[w]; bits != 0;) {
      const int top = 63 - std::countl_zero(bits);
      bits &= ~(uint64_t{1} << top);
      to[k++] = cells[index_at[(w << 6) + size_t(top)]];
    }
  }
  return true;
}

}  // namespace

Result<void> free_cell_range(Page& page, size_t offset, size_t len, size_t usable_space) {
  const std::optional<size_t> known = page.get().buffer.known_free_space(usable_space);
  TRY(cell_ops_free_range(page, offset, len, usable_space));
  // Bytes merged with neighbouring free blocks leave the fragment count as they join a block: the
  // free space grows by the range alone.
  if (known) cell_ops_remember_free_space(page, *known + len, usable_space);
  return {};
}

namespace {

// Closes a few free blocks by sliding the content below each of them up over it: the stretch
// between two blocks moves by the sizes of all the blocks above it, and each cell pointer by the
// blocks above its cell. Fragments stay where they are. Returns false, the page untouched, for a
// page with many blocks or one whose blocks or pointers do not add up; the full compaction takes
// those (and names the damage).
bool slide_over_free_blocks(Page& page, size_t u) {
  constexpr size_t kMaxBlocks = 12;
  pager::PageInner& c = page.get_contents();
  const Header h = read_header(c);
  auto bytes = c.as_ptr();
  std::array<size_t, kMaxBlocks> at{}, size{};
  size_t k = 0;
  size_t floor = h.content_start;  // the lowest offset the next block may start at
  for (size_t cur = h.first_freeblock; cur != 0; cur = get16(bytes, cur)) {
    if (k == kMaxBlocks || cur < floor || cur + 4 > u) return false;
    at[k] = cur;
    size[k] = get16(bytes, cur + 2);
    if (size[k] < 4 || cur + size[k] > u) return false;
    floor = cur + size[k];
    ++k;
  }
  if (k == 0 || h.pointers_end() > h.content_start) return false;
  // shift[j]: the bytes below block j move up by the sizes of blocks j.. (shift[k] = 0).
  std::array<size_t, kMaxBlocks + 1> shift{};
  for (size_t j = k; j-- > 0;) shift[j] = shift[j + 1] + size[j];
  // Every pointer must lie in the content area outside the blocks and stay inside the page once
  // moved; the moved values are kept until all are known good.
  constexpr size_t kMaxCells = 2048;
  if (h.cell_count > kMaxCells) return false;
  std::array<uint16_t, kMaxCells> moved;
  const size_t first_ptr = h.pointers_start();
  size_t i = 0;
#if defined(__SSE2__)
  // Eight pointers at a time: each moves up by the sizes of the blocks starting above it, and
  // fails when it lies below the content area, past the usable space or inside a block. Moved
  // values stay below the usable space: a pointer below block j ends below the last block's end.
  // (A 65536-byte page, whose block ends may not fit 16 bits, takes the one-by-one loop.)
  if (u < 65536) {
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    auto biased = [](size_t v) { return _mm_set1_epi16(int16_t(uint16_t(v ^ 0x8000))); };
    const __m128i content = biased(h.content_start), last = biased(u - 1);
    __m128i starts[kMaxBlocks], ends[kMaxBlocks], sizes[kMaxBlocks];
    for (size_t j = 0; j < k; ++j) {
      starts[j] = biased(at[j]);
      ends[j] = biased(at[j] + size[j]);
      sizes[j] = _mm_set1_epi16(int16_t(uint16_t(size[j])));
    }
    const uint8_t* const ptrs = bytes.data() + first_ptr;
    for (; i + 8 <= h.cell_count; i += 8) {
      const __m128i v = load_pointers8(ptrs + 2 * i);
      const __m128i vb = _mm_xor_si128(v, bias);
      __m128i bad = _mm_or_si128(_mm_cmplt_epi16(vb, content), _mm_cmpgt_epi16(vb, last));
      __m128i up = _mm_setzero_si128();
      for (size_t j = 0; j < k; ++j) {
        const __m128i below = _mm_cmplt_epi16(vb, starts[j]);
        up = _mm_add_epi16(up, _mm_and_si128(below, sizes[j]));
        bad = _mm_or_si128(bad, _mm_andnot_si128(below, _mm_cmplt_epi16(vb, ends[j])));
      }
      if (_mm_movemask_epi8(bad) != 0) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(moved.data() + i), _mm_add_epi16(v, up));
    }
  }
#endif
  for (; i < h.cell_count; ++i) {
    const size_t p = get16(bytes, first_ptr + 2 * i);
    if (p < h.content_start || p >= u) return false;
    size_t j = 0;
    while (j < k && p >= at[j] + size[j]) ++j;
    if (j < k && p >= at[j]) return false;
    if (p + shift[j] >= u) return false;
    moved[i] = uint16_t(p + shift[j]);
  }
  // The highest stretch first: each lands where the one above it has already left.
  for (size_t j = k; j-- > 0;) {
    const size_t from = j == 0 ? h.content_start : at[j - 1] + size[j - 1];
    if (at[j] > from) std::memmove(bytes.data() + from + shift[j], bytes.data() + from, at[j] - from);
  }
  uint8_t* const ptrs = bytes.data() + first_ptr;
  size_t written = 0;
#if defined(__SSE2__)
  for (; written + 8 <= h.cell_count; written += 8) {
    store_pointers8(ptrs + 2 * written, _mm_loadu_si128(reinterpret_cast<const __m128i*>(moved.data() + written)));
  }
#endif
  for (; written < h.cell_count; ++written) {
    ptrs[2 * written] = uint8_t(moved[written] >> 8);
    ptrs[2 * written + 1] = uint8_t(moved[written]);
  }
  write_content_start(c, h.content_start + shift[0]);
  c.write_u16(kFirstFreeblock, 0);
  cell_ops_remember_header_free_space(c, u);
  return true;
}

}  // namespace

Result<void> defragment_page(Page& page, size_t usable_space, int64_t max_frag_for_fast) {
  pager::PageInner& c = page.get_contents();
  cell_ops_check_usable(c, usable_space);
  const size_t u = usable_space;
  const Header h = read_header(c);
  if (h.cell_count == 0) {
    write_content_start(c, u);
    c.write_u16(kFirstFreeblock, 0);
    c.write_u8(kFragBytes, 0);
    cell_ops_remember_header_free_space(c, u);
    return {};
  }
  auto bytes = c.as_ptr();
  if (int64_t(h.frag) <= max_frag_for_fast) {
    const size_t f1 = h.first_freeblock;
    if (f1 == 0) {
      cell_ops_remember_header_free_space(c, u);
      return {};
    }
    if (f1 + 4 > u) return defragment_page_fast(page, u, f1, 0);  // reports the bad block
    const size_t f2 = get16(bytes, f1);
    if (f2 == 0) return defragment_page_fast(page, u, f1, 0);
    if (f2 + 4 > u || get16(bytes, f2) == 0) return defragment_page_fast(page, u, f1, f2);
    if (slide_over_free_blocks(page, u)) return {};
  }

  const sq::PageType type = TRY(sq::page_type_from_u8(h.type_byte));
  const size_t max_local = sq::payload_overflow_threshold_max(type, u);
  const size_t min_local = sq::payload_overflow_threshold_min(type, u);
  // Each cell measured in place by the decoder of the page's type; one that does not decode
  // cleanly goes through the general reader, which reports the damage.
  auto extent = [&](size_t off) -> size_t {
    const uint8_t* b = bytes.data();
    switch (type) {
      case PageType::TableLeaf: return cell_extent<PageType::TableLeaf>(b, bytes.size(), off, max_local, min_local, u);
      case PageType::TableInterior:
        return cell_extent<PageType::TableInterior>(b, bytes.size(), off, max_local, min_local, u);
      case PageType::IndexLeaf: return cell_extent<PageType::IndexLeaf>(b, bytes.size(), off, max_local, min_local, u);
      case PageType::IndexInterior:
        return cell_extent<PageType::IndexInterior>(b, bytes.size(), off, max_local, min_local, u);
    }
    return 0;
  };
  const size_t array_end = h.pointers_end();
  // Every entry used is written before it is read: the stack buffers are left uninitialised.
  constexpr size_t kInline = 256;
  alignas(CellInfo) unsigned char inline_cells[kInline * sizeof(CellInfo)];
  std::vector<CellInfo> heap_cells;
  std::span<CellInfo> cells;
  if (h.cell_count <= kInline) {
    cells = std::span<CellInfo>(reinterpret_cast<CellInfo*>(inline_cells), h.cell_count);
  } else {
    heap_cells.resize(h.cell_count);
    cells = heap_cells;
  }
  if (array_end > u)
    return fail(fmt::format("corrupt page detected during defragmentation | cell pointer array ends at {}, "
                            "usable_space={}",
                            array_end, u));
  bool descending = true;
  for (size_t i = 0; i < h.cell_count; ++i) {
    const size_t off = get16(bytes, h.pointers_start() + 2 * i);
    if (off < array_end)
      return fail(fmt::format("corrupt page detected during defragmentation | cell {} at {} inside the cell pointer "
                              "array ending at {}",
                              i, off, array_end));
    size_t start = off, len = extent(off);
    if (len == 0) std::tie(start, len) = TRY(sq::cell_raw_region(bytes, h.type_byte, off, u));
    cells[i] = CellInfo{i, start, std::max(len, kMinCellSize)};
    if (i > 0 && off >= cells[i - 1].offset) descending = false;
  }
  // The cells by descending offset: as the pointers list them, or ordered into `scratch`.
  alignas(CellInfo) unsigned char inline_scratch[kInline * sizeof(CellInfo)];
  std::vector<CellInfo> heap_scratch;
  std::span<const CellInfo> ordered = cells;
  if (!descending) {
    // Ordered by a bitmap of their starts; should two share an offset (only possible on a damaged
    // page), two counting passes, one per byte of the 16-bit offsets, order them in linear time,
    // keeping equal ones in their order.
    std::span<CellInfo> scratch;
    if (cells.size() <= kInline) {
      scratch = std::span<CellInfo>(reinterpret_cast<CellInfo*>(inline_scratch), cells.size());
    } else {
      heap_scratch.resize(cells.size());
      scratch = heap_scratch;
    }
    if (order_by_descending_offset(cells, scratch, u)) {
      ordered = scratch;
    } else {
      std::span<CellInfo> from = cells, to = scratch;
      for (unsigned shift : {0u, 8u}) {
        std::array<uint32_t, 257> start{};
        for (const CellInfo& ci : from) ++start[256 - ((ci.offset >> shift) & 0xff)];
        for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (const CellInfo& ci : from) to[start[255 - ((ci.offset >> shift) & 0xff)]++] = ci;
        std::swap(from, to);
      }
      ordered = from;
    }
  }

  // Validate the whole layout before moving anything: packed from the top, each cell must stay
  // above the pointer array, inside the usable space and clear of the cell above it.
  size_t cbrk = u;
  size_t prev_start = u;
  for (const CellInfo& ci : ordered) {
    const size_t new_offset = cbrk - std::min(ci.size, cbrk);
    if (ci.size > cbrk || new_offset < array_end || ci.offset + ci.size > u || ci.offset + ci.size > prev_start)
      return fail(fmt::format(
          "corrupt page detected during defragmentation | new_offset={}, first_cell_content_byte={}, old_offset={}, "
          "cell_size={}, usable_space={}",
          new_offset, array_end, ci.offset, ci.size, u));
    if (new_offset > 65535)
      return fail(fmt::format("new_offset exceeds PageSize::MAX | new_offset={}, page_size_max={}", new_offset, 65536));
    prev_start = ci.offset;
    cbrk = new_offset;
  }
  // Cells lying back to back (most of a page but where cells were freed) move by the same
  // distance: each such run goes up at once, top run first, so no run is written over before it
  // moves.
  uint8_t* const b = bytes.data();
  const size_t pointers = h.pointers_start();
  cbrk = u;
  size_t run_start = u, run_end = u;  // the run's bytes where they lie now
  for (const CellInfo& ci : ordered) {
    if (ci.offset + ci.size != run_start) {
      const size_t len = run_end - run_start;
      if (len != 0 && cbrk + len != run_end) std::memmove(b + cbrk, b + run_start, len);
      run_end = ci.offset + ci.size;
    }
    run_start = ci.offset;
    cbrk -= ci.size;
    put16(bytes, pointers + 2 * ci.index, cbrk);
  }
  if (const size_t len = run_end - run_start; len != 0 && cbrk != run_start) std::memmove(b + cbrk, b + run_start, len);
  write_content_start(c, cbrk);
  c.write_u16(kFirstFreeblock, 0);
  c.write_u8(kFragBytes, 0);
  cell_ops_remember_header_free_space(c, u);
  return {};
}

Result<void> defragment_page_fast(Page& page, size_t usable_space, size_t freeblock_1st, size_t freeblock_2nd) {
  pager::PageInner& c = page.get_contents();
  cell_ops_check_usable(c, usable_space);
  const size_t u = usable_space;
  const size_t f1 = freeblock_1st;
  const size_t f2 = freeblock_2nd;
  const size_t last_header = u < 4 ? 0 : u - 4;
  if (f2 != 0 && f2 <= f1)
    return fail(fmt::format(
        "defragment_page_fast: first freeblock must be before second freeblock: freeblock_1st={} freeblock_2nd={}",
        f1, f2));
  if (f1 > last_header)
    return fail(fmt::format("defragment_page_fast: first freeblock beyond usable space: freeblock_1st={} "
                            "usable_space={}",
                            f1, u));
  if (f2 > last_header)
    return fail(fmt::format(
        "defragment_page_fast: second freeblock beyond usable space: freeblock_2nd={} usable_space={}", f2, u));
  const Header h = read_header(c);
  auto bytes = c.as_ptr();
  if (h.pointers_end() > u)
    return fail(fmt::format("defragment_page_fast: cell pointer array beyond usable space: first_cell={} "
                            "usable_space={}",
                            h.pointers_end(), u));
  // The content to slide starts at the content area; a free block below it would move the header.
  if (f1 < h.content_start)
    return fail(fmt::format("defragment_page_fast: first freeblock before content area: freeblock_1st={} "
                            "cell_content_area={}",
                            f1, h.content_start));
  const size_t s1 = get16(bytes, f1 + 2);
  size_t s2 = 0;
  if (f2 != 0) {
    s2 = get16(bytes, f2 + 2);
    if (f2 < f1 + s1)
      return fail(fmt::format("defragment_page_fast: overlapping freeblocks: freeblock_1st={} freeblock_1st_size={} "
                              "freeblock_2nd={}",
                              f1, s1, f2));
    if (f2 + s2 > u)
      return fail(fmt::format("defragment_page_fast: second freeblock extends beyond usable space: freeblock_2nd={} "
                              "freeblock_2nd_size={} usable_space={}",
                              f2, s2, u));
  } else if (f1 + s1 > u) {
    return fail(fmt::format("defragment_page_fast: first freeblock extends beyond usable space: freeblock_1st={} "
                            "freeblock_1st_size={} usable_space={}",
                            f1, s1, u));
  }
  const size_t total = s1 + s2;
  // Check every shifted pointer before the first byte moves.
  auto shifted = [&](size_t p) {
    if (p < f1) return p + total;
    if (f2 != 0 && p < f2) return p + s2;
    return p;
  };
  uint8_t* const ptrs = bytes.data() + h.pointers_start();
  size_t vector_done = 0;  // pointers [0, vector_done) are moved eight at a time below
#if defined(__SSE2__)
  // A pointer below a free block moves up by the blocks above it. Shifted pointers stay below
  // 65536: those of the two lower ranges end below the block they sit under, whose end the checks
  // above keep inside the usable space; the rest do not move.
  const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
  const __m128i below1 = _mm_set1_epi16(int16_t(uint16_t(f1 ^ 0x8000)));
  const __m128i below2 = _mm_set1_epi16(int16_t(uint16_t(f2 != 0 ? f2 ^ 0x8000 : 0x8000)));
  const __m128i up1 = _mm_set1_epi16(int16_t(uint16_t(total))), up2 = _mm_set1_epi16(int16_t(uint16_t(s2)));
  auto shifted8 = [&](size_t i) {
    const __m128i v = load_pointers8(ptrs + 2 * i);
    const __m128i vb = _mm_xor_si128(v, bias);
    const __m128i lt1 = _mm_cmplt_epi16(vb, below1), lt2 = _mm_cmplt_epi16(vb, below2);
    return _mm_add_epi16(v, _mm_or_si128(_mm_and_si128(lt1, up1), _mm_andnot_si128(lt1, _mm_and_si128(lt2, up2))));
  };
  // A pointer that moves ends below the end of a block above it, inside the usable space: only one
  // that stays can end past it, and it stays because it lies past the blocks. So the pointers as
  // they are now are checked against the usable space, with no shift worked out.
  vector_done = h.cell_count & ~size_t(7);
  bool all_inside = true;
  if (u < 65535) {
    const __m128i limit = _mm_set1_epi16(int16_t(uint16_t(u)));
    __m128i over = _mm_setzero_si128();
    for (size_t i = 0; i < vector_done; i += 8) {
      over = _mm_or_si128(over, _mm_subs_epu16(load_pointers8(ptrs + 2 * i), limit));
    }
    all_inside = _mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) == 0xFFFF;
  }
  if (!all_inside) vector_done = 0;  // the one-by-one check below names the bad pointer
#endif
  for (size_t i = vector_done; i < h.cell_count; ++i) {
    const size_t p = shifted(get16(bytes, h.pointers_start() + 2 * i));
    if (p > u)
      return fail(fmt::format(
          "defragment_page_fast: shifted cell pointer beyond usable space: new_offset={} usable_space={}", p, u));
  }
  if (f2 != 0) std::memmove(bytes.data() + f1 + s1 + s2, bytes.data() + f1 + s1, f2 - (f1 + s1));
  std::memmove(bytes.data() + h.content_start + total, bytes.data() + h.content_start, f1 - h.content_start);
#if defined(__SSE2__)
  for (size_t i = 0; i < vector_done; i += 8) {
    store_pointers8(ptrs + 2 * i, shifted8(i));
  }
#endif
  for (size_t i = vector_done; i < h.cell_count; ++i) {
    const size_t slot = h.pointers_start() + 2 * i;
    put16(bytes, slot, shifted(get16(bytes, slot)));
  }
  write_content_start(c, h.content_start + total);
  c.write_u16(kFirstFreeblock, 0);
  cell_ops_remember_header_free_space(c, u);
  return {};
}

namespace {

// The varint of a row id: the three-byte encodings (row ids up to about two million, where most
// tables are) written at once, any other by the general writer.
size_t write_rowid_varint(uint8_t* buf, uint64_t v) {
  if (v > 0x3FFF && v <= 0x1F'FFFF) {
    buf[0] = uint8_t(v >> 14 | 0x80);
    buf[1] = uint8_t((v >> 7 & 0x7F) | 0x80);
    buf[2] = uint8_t(v & 0x7F);
    return 3;
  }
  return write_varint_unchecked(buf, v);
}

// The head of a table leaf cell (payload size, row id) written to `head`; its length. Inlined into
// the per-row rewrite and insert.
VANTU_HOT inline size_t write_table_leaf_head(uint8_t* head, int64_t rowid, size_t payload_len) {
  const size_t k = write_varint_unchecked(head, payload_len);
  return k + write_rowid_varint(head + k, uint64_t(rowid));
}

}  // namespace

Result<void> replace_local_table_cell(Page& page, size_t cell_idx, size_t start, size_t len, int64_t rowid,
                                      std::span<const uint8_t> payload, std::vector<uint8_t>& scratch,
                                      size_t usable_space) {
  uint8_t head[18];
  const size_t head_len = write_table_leaf_head(head, rowid, payload.size());
  if (head_len + payload.size() == len) {
    // A cell rewritten in place leaves the page's free space as it was.
    const std::optional<size_t> free = page.get().buffer.known_free_space(usable_space);
    const std::span<uint8_t> bytes = page.get_contents().as_ptr();
    VANTU_ASSERT(start + len <= bytes.size(), "cell region outside the page");
    std::memcpy(bytes.data() + start, head, head_len);
    if (!payload.empty()) std::memcpy(bytes.data() + start + head_len, payload.data(), payload.size());
    if (free) page.get().buffer.remember_free_space(*free, usable_space);
    return {};
  }
  const CellParts parts{std::span<const uint8_t>(head, head_len), payload};
  return replace_cell_parts(page, cell_idx, start, len, parts, usable_space, [&] {
    scratch.assign(head, head + head_len);
    scratch.insert(scratch.end(), payload.begin(), payload.end());
    return std::span<const uint8_t>(scratch);
  });
}

bool gap_takes_local_table_cell(const Page& page, size_t cell_idx, int64_t rowid, size_t payload_len,
                                size_t usable_space) {
  return leaf_gap_takes(page, PageType::TableLeaf, varint_len(payload_len) + varint_len(uint64_t(rowid)), payload_len,
                        usable_space, cell_idx);
}

void insert_local_table_cell(Page& page, size_t cell_idx, int64_t rowid, std::span<const uint8_t> payload,
                             size_t usable_space) {
  // The caller has just asked `gap_takes_local_table_cell`; only the room is checked again, from
  // the header read here anyway. The head is written where the cell lands and the header fields
  // straight into the bytes (the header's place was checked by read_header).
  pager::PageInner& c = page.get_contents();
  const size_t u = usable_space;
  const Header h = read_header(c);
  const size_t head_len = varint_len(payload.size()) + varint_len(uint64_t(rowid));
  const size_t need = std::max(head_len + payload.size(), kMinCellSize);
  VANTU_ASSERT(cell_idx <= h.cell_count && h.content_start >= h.pointers_end() + 2 + need, "no room for the new cell");
  const size_t free = h.content_start + h.frag - h.pointers_end();
  const size_t place = h.content_start - need;  // below 65536: the content start is at most that
  uint8_t* const b = c.as_ptr().data();
  const size_t k = write_table_leaf_head(b + place, rowid, payload.size());
  if (!payload.empty()) std::memcpy(b + place + k, payload.data(), payload.size());
  const size_t slot = h.pointers_start() + 2 * cell_idx;
  link_new_cell(b, h, slot, place);
  cell_ops_remember_free_space(page, free - need - 2, u);
}

Result<IOResult<void>> fill_cell_payload(Page& page, std::optional<int64_t> rowid, std::vector<uint8_t>& cell_buffer,
                                         size_t cell_idx, const ImmutableRecord& record, size_t usable_space,
                                         Pager& pager, FillCellPayloadState& state) {
  using Kind = FillCellPayloadState::Kind;
  const std::span<const uint8_t> payload = record.get_payload();
  const size_t payload_len = payload.size();
  if (state.kind == Kind::Start) {
    const pager::PageInner& c = page.get();
    const uint8_t type_byte = c.read_u8(0);
    // A leaf, the common case, is told from its byte at once.
    const PageType type = type_byte == uint8_t(PageType::TableLeaf)   ? PageType::TableLeaf
                          : type_byte == uint8_t(PageType::IndexLeaf) ? PageType::IndexLeaf
                                                                      : TRY(sq::page_type_from_u8(type_byte));
    // The cell's head (child pointer, payload size, row id) is put together here and the buffer
    // grows once for the head and a payload that stays on the page.
    uint8_t head[4 + 9 + 9];
    size_t head_len = 0;
    switch (type) {
      case PageType::TableLeaf:
        VANTU_ASSERT(rowid.has_value(), "table leaf cell needs a row id");
        head_len = write_varint_unchecked(head, payload_len);
        head_len += write_rowid_varint(head + head_len, uint64_t(*rowid));
        break;
      case PageType::IndexLeaf:
        head_len = write_varint_unchecked(head, payload_len);
        break;
      case PageType::IndexInterior: {
        const size_t ptr = TRY(c.cell_get_raw_start_offset(cell_idx));
        const size_t page_len = c.bytes().size();
        if (ptr + 4 > page_len)
          return make_error(corrupt(fmt::format("cell pointer {} out of bounds for page size {}", ptr, page_len)));
        std::memcpy(head, c.bytes().data() + ptr, 4);
        head_len = 4 + write_varint_unchecked(head + 4, payload_len);
        break;
      }
      default:
        return make_error(corrupt(fmt::format("Invalid page type: {}", type_byte)));
    }
    const size_t max_local = sq::payload_overflow_threshold_max(type, usable_space);
    const size_t min_local = sq::payload_overflow_threshold_min(type, usable_space);
    if (payload_len <= max_local) {
      const size_t at = cell_buffer.size();
      cell_buffer.resize(at + head_len + payload_len);
      std::memcpy(cell_buffer.data() + at, head, head_len);
      if (payload_len > 0) std::memcpy(cell_buffer.data() + at + head_len, payload.data(), payload_len);
      return IOResult<void>::Done();
    }
    cell_buffer.insert(cell_buffer.end(), head, head + head_len);
    const size_t local = sq::payload_local_size(payload_len, max_local, min_local, usable_space);
    const size_t local_start = cell_buffer.size();
    cell_buffer.resize(local_start + local + 4, 0);
    state.kind = Kind::CopyData;
    state.available_space = local;
    state.src_data_offset = 0;
    state.dst_data_offset = local_start;
    state.current_overflow_page.reset();
    state.needs_new_overflow_page = false;
  }

  for (;;) {
    if (state.needs_new_overflow_page) {
      PageRef next_page = TRY_IO(pager.allocate_overflow_page());
      VANTU_ASSERT(next_page->is_loaded(), "new overflow page {} is not loaded", next_page->get_id());
      const uint32_t pgno = uint32_t(next_page->get_id());
      if (state.current_overflow_page) {
        const PageRef& prev = state.current_overflow_page->page();
        prev->get_contents().write_u32_no_offset(0, pgno);
        TRY(pager.ptrmap_put_blocking(pgno, pager::PtrmapType::Overflow2, uint32_t(prev->get_id())));
      } else {
        VANTU_ASSERT(cell_buffer.size() >= 4, "cell buffer without room for the overflow pointer");
        const size_t at = cell_buffer.size() - 4;
        cell_buffer[at] = uint8_t(pgno >> 24);
        cell_buffer[at + 1] = uint8_t(pgno >> 16);
        cell_buffer[at + 2] = uint8_t(pgno >> 8);
        cell_buffer[at + 3] = uint8_t(pgno);
        TRY(pager.ptrmap_put_blocking(pgno, pager::PtrmapType::Overflow1, uint32_t(page.get_id())));
      }
      state.current_overflow_page.emplace(std::move(next_page));
      state.dst_data_offset = 4;
      state.available_space = usable_space - 4;
      state.needs_new_overflow_page = false;
    }
    const size_t n = std::min(payload_len - state.src_data_offset, state.available_space);
    if (state.current_overflow_page) {
      VANTU_ASSERT(state.dst_data_offset == 4, "overflow page copy at offset {}", state.dst_data_offset);
      auto dst = state.current_overflow_page->page()->get_contents().as_ptr();
      std::memcpy(dst.data() + 4, payload.data() + state.src_data_offset, n);
    } else {
      std::memcpy(cell_buffer.data() + state.dst_data_offset, payload.data() + state.src_data_offset, n);
    }
    state.src_data_offset += n;
    if (state.src_data_offset < payload_len) {
      state.needs_new_overflow_page = true;
      continue;
    }
    state.current_overflow_page.reset();
    return IOResult<void>::Done();
  }
}

}  // namespace vantu::core::storage::btree
