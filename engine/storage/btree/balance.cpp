// Rebalancing of B-tree pages (the machine is drawn in balance.hpp).
//
// A non-root balance gathers every cell of up to three siblings (and copies of the dividers
// between them, read from the parent) into one ordered array of views, computes how many pages of
// which content they need, provides that many pages (reusing the old ones first), writes the new
// dividers into the parent (over the old ones where they fit) and rewrites each page in place. Finally the new pages' contents are
// laid out so that page numbers increase from left to right: the page objects keep their numbers
// and their contents (buffers) are exchanged, so no cached page ever changes its number.
//
// Anything read from the file (cell counts, child pointers, cell sizes) that makes the work
// impossible is Corrupt; assertions guard only the machine's own bookkeeping.
// Runs on the cursor's connection thread; the state lives in the cursor (BalanceState).
#include "engine/storage/btree/balance.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/btree/append.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/cell_extent.hpp"
#include "engine/storage/btree/free_block.hpp"
#include "engine/storage/btree/ptrmap_refs.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::btree {

namespace {

namespace sq = sqlite3_ondisk;
using pager::Page;
using pager::PinGuard;
using CellView = std::span<const uint8_t>;

uint32_t balance_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// One 16-bit store: cell pointers are written a cell at a time when pages are rebuilt.
void put_be16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, 2);
}

size_t occupied(size_t len) { return std::max<size_t>(len, 4); }

// Whether `p` lies in [lo, hi) (lo <= hi, as for any buffer's ends): one unsigned comparison, as a
// pointer below `lo` wraps past the length.
bool lies_in(const uint8_t* p, const uint8_t* lo, const uint8_t* hi) {
  const auto a = reinterpret_cast<uintptr_t>(p), l = reinterpret_cast<uintptr_t>(lo);
  return a - l < reinterpret_cast<uintptr_t>(hi) - l;
}

// The length of the index leaf cell at `pos` of `b` (its `len` bytes) when its payload length is
// one byte, from 3 up to `short_payload_max` (at most 0x7F and what a page keeps locally), and the
// cell lies within `len`: that byte plus one, as cell_extent decodes it. 0 for any other cell,
// which cell_extent then decodes. `pos` lies within `len`.
[[gnu::always_inline]] inline size_t short_index_leaf_cell(const uint8_t* b, size_t len, size_t pos,
                                                           size_t short_payload_max) {
  const size_t b0 = b[pos];
  return b0 >= 3 && b0 <= short_payload_max && pos + b0 + 1 <= len ? b0 + 1 : 0;
}

// Copies a run of `n` bytes of cells between buffers that do not overlap. Most runs a rebuild
// copies are a cell or two long (the cells inserted since the page was last laid out break the
// runs), and those are copied inline, in two overlapping moves, where a call costs more than the
// copy.
[[gnu::always_inline]] inline void copy_run(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 32 && n <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else if (n >= 16 && n < 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else {
    std::memcpy(to, from, n);
  }
}

bool is_interior(sq::PageType t) { return t == sq::PageType::IndexInterior || t == sq::PageType::TableInterior; }

// Writes where cells [first, first + n) of `p` start to out[0, n), their extents left unknown (0)
// until a step needs them (see CellMeasure): most cells of a redistribution stay on their page
// and are never measured. A pointer that leaves no room for a cell goes through the general
// reader at once, which reports the damage.
Result<void> gather_cell_starts(const pager::PageInner& p, size_t usable, size_t first, size_t n, CellView* out) {
  const std::span<const uint8_t> bytes = p.bytes();
  const uint8_t* b = bytes.data();
  const size_t len = bytes.size();
  const size_t count = p.cell_count();
  const size_t ptrs = p.offset() + p.header_size();
  size_t j = 0;
  if (usable <= len && usable >= sq::kMinUsableSize && ptrs + 2 * count + 4 <= usable && first + n <= count) {
    const uint8_t* ptr = b + ptrs + 2 * first;
    const size_t lowest = ptrs + 2 * count, highest = usable - 4, room = highest - lowest;
#if defined(__SSE2__)
    // Eight pointers a step: swapped to native order, checked under one test, and widened one by
    // one; a bad one is found again one at a time below.
    const __m128i low = _mm_set1_epi16(int16_t(uint16_t(lowest)));
    const __m128i span = _mm_set1_epi16(int16_t(uint16_t(room)));
    for (; j + 8 <= n; j += 8) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr + 2 * j));
      v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
      // (pointer - lowest) wraps past `room` for a pointer below `lowest`; anything past it
      // saturates to a non-zero excess.
      const __m128i excess = _mm_subs_epu16(_mm_sub_epi16(v, low), span);
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(excess, _mm_setzero_si128())) != 0xFFFF) [[unlikely]]
        break;
      out[j] = CellView(b + _mm_extract_epi16(v, 0), size_t(0));
      out[j + 1] = CellView(b + _mm_extract_epi16(v, 1), size_t(0));
      out[j + 2] = CellView(b + _mm_extract_epi16(v, 2), size_t(0));
      out[j + 3] = CellView(b + _mm_extract_epi16(v, 3), size_t(0));
      out[j + 4] = CellView(b + _mm_extract_epi16(v, 4), size_t(0));
      out[j + 5] = CellView(b + _mm_extract_epi16(v, 5), size_t(0));
      out[j + 6] = CellView(b + _mm_extract_epi16(v, 6), size_t(0));
      out[j + 7] = CellView(b + _mm_extract_epi16(v, 7), size_t(0));
    }
#endif
    for (; j < n; ++j) {
      uint16_t be;
      std::memcpy(&be, ptr + 2 * j, 2);
      const size_t pos = size_t(uint16_t(be << 8 | be >> 8));
      if (pos - lowest > highest - lowest) [[unlikely]]
        break;
      out[j] = CellView(b + pos, size_t(0));
    }
  }
  for (; j < n; ++j) {
    auto [start, l] = TRY(p.cell_get_raw_region(first + j, usable));
    out[j] = CellView(b + start, l);
  }
  return {};
}

// Measures, on first use, the cells of a redistribution that lie on the sibling pages: the extent
// is decoded in place by the decoder of the pages' type and kept in the cell's view. A cell that
// does not decode cleanly goes through the general reader, which reports the damage.
class CellMeasure {
 public:
  CellMeasure(const BalanceInfo& info, sq::PageType type, size_t usable)
      : type_(type), usable_(usable), count_(info.sibling_count) {
    // Only the usable space: a cell running into the reserved bytes at a page's end does not decode.
    for (size_t i = 0; i < count_; ++i) {
      const std::span<const uint8_t> b = info.pages_to_balance[i]->page()->get().bytes();
      pages_[i] = b.first(std::min(b.size(), usable));
    }
    max_local_ = sq::payload_overflow_threshold_max(type, usable);
    min_local_ = sq::payload_overflow_threshold_min(type, usable);
  }

  // The bytes cell `i` takes on a page, 4 at least.
  [[gnu::always_inline]] Result<size_t> occupied_at(std::vector<CellView>& cells, size_t i) const {
    if (cells[i].size() == 0) [[unlikely]]
      return measure_around(cells, i);
    return occupied(cells[i].size());
  }
  // What a loop measuring cells itself decodes them with: the sibling it met last (most cells
  // of a run share it) and the page limits, held in the loop's registers. A cell on another
  // sibling, or one that does not decode cleanly, goes to occupied_slow.
  struct Local {
    const uint8_t* b;
    size_t len, max_local, min_local, usable, short_payload_max;
    // The cell's extent when it lies on this sibling and decodes cleanly, else 0.
    template <sq::PageType kType>
    [[gnu::always_inline]] size_t extent(const uint8_t* at) const {
      if (!lies_in(at, b, b + len)) return 0;
      const size_t pos = size_t(at - b);
      size_t l = 0;
      if constexpr (kType == sq::PageType::IndexLeaf) l = short_index_leaf_cell(b, len, pos, short_payload_max);
      if (l == 0) l = cell_extent<kType>(b, len, pos, max_local, min_local, usable);
      return l;
    }
  };
  Local local() const {
    return Local{pages_[last_].data(), pages_[last_].size(), max_local_, min_local_, usable_,
                 std::min<size_t>(max_local_, 0x7F)};
  }
  // The bytes cell `v` takes, 4 at least, measured here when unknown (its view gets the extent);
  // `at` is the caller's Local, renewed when the cell lies on another sibling.
  template <sq::PageType kType>
  [[gnu::always_inline]] Result<size_t> occupied_in(CellView& v, Local& at) const {
    if (v.size() != 0) return occupied(v.size());
    const size_t l = at.extent<kType>(v.data());
    if (l != 0) [[likely]] {
      v = CellView(v.data(), l);
      return occupied(l);
    }
    return occupied_slow(v, at);
  }
  // Gives cells [first, last) their extents.
  Result<void> measure_range(std::vector<CellView>& cells, size_t first, size_t last) const {
    switch (type_) {
      case sq::PageType::TableLeaf: return measure_of<sq::PageType::TableLeaf>(cells, first, last);
      case sq::PageType::TableInterior: return measure_of<sq::PageType::TableInterior>(cells, first, last);
      case sq::PageType::IndexLeaf: return measure_of<sq::PageType::IndexLeaf>(cells, first, last);
      case sq::PageType::IndexInterior: return measure_of<sq::PageType::IndexInterior>(cells, first, last);
    }
    return {};
  }

 private:
  // The cells a step measures come in runs (those moving between two pages, up or down the array):
  // the neighbours of a cell measured are measured with it, in one pass by the decoder of the
  // pages' type. A run mostly spans dozens of cells, so each pass takes a dozen or so.
  static constexpr size_t kBehind = 7, kAhead = 12;

  // Measures cell `i` and those around it that decode cleanly (any other is left to be measured
  // when a step needs it, so a damaged cell is reported only then); the bytes cell `i` takes.
  [[gnu::noinline]] Result<size_t> measure_around(std::vector<CellView>& cells, size_t i) const {
    const size_t first = i >= kBehind ? i - kBehind : 0, last = std::min(cells.size(), i + kAhead);
    switch (type_) {
      case sq::PageType::TableLeaf: measure_clean<sq::PageType::TableLeaf>(cells.data(), first, last); break;
      case sq::PageType::TableInterior: measure_clean<sq::PageType::TableInterior>(cells.data(), first, last); break;
      case sq::PageType::IndexLeaf: measure_clean<sq::PageType::IndexLeaf>(cells.data(), first, last); break;
      case sq::PageType::IndexInterior: measure_clean<sq::PageType::IndexInterior>(cells.data(), first, last); break;
    }
    if (cells[i].size() == 0) return measure_one(cells[i]);
    return occupied(cells[i].size());
  }

  template <sq::PageType kType>
  void measure_clean(CellView* v, size_t first, size_t last) const {
    size_t s = last_;
    const uint8_t* b = pages_[s].data();
    size_t len = pages_[s].size();
    // Read once: the views written below could alias the members, which would otherwise be read
    // again for every cell.
    const size_t max_local = max_local_, min_local = min_local_, usable = usable_;
    const size_t short_payload_max = std::min<size_t>(max_local, 0x7F);
    for (size_t i = first; i < last; ++i) {
      if (v[i].size() != 0) continue;
      const uint8_t* at = v[i].data();
      if (!lies_in(at, b, b + len)) {
        s = 0;
        while (s < count_ && !lies_in(at, pages_[s].data(), pages_[s].data() + pages_[s].size())) ++s;
        if (s == count_) {
          s = last_;
          b = pages_[s].data();
          len = pages_[s].size();
          continue;
        }
        b = pages_[s].data();
        len = pages_[s].size();
      }
      const size_t pos = size_t(at - b);
      size_t l = 0;
      if constexpr (kType == sq::PageType::IndexLeaf) l = short_index_leaf_cell(b, len, pos, short_payload_max);
      if (l == 0) l = cell_extent<kType>(b, len, pos, max_local, min_local, usable);
      if (l != 0) v[i] = CellView(at, l);
    }
    last_ = s;
  }

  [[gnu::noinline]] Result<size_t> occupied_slow(CellView& v, Local& at) const {
    const size_t n = TRY(measure_one(v));
    at = local();
    return n;
  }

  // Measures one cell (its view gets the extent); the bytes it takes, 4 at least.
  Result<size_t> measure_one(CellView& cell) const {
    const uint8_t* at = cell.data();
    // The sibling of the cell measured last first: neighbouring cells mostly share it.
    size_t s = last_;
    if (!lies_in(at, pages_[s].data(), pages_[s].data() + pages_[s].size())) {
      s = 0;
      while (s < count_ && !lies_in(at, pages_[s].data(), pages_[s].data() + pages_[s].size())) ++s;
      if (s == count_) return occupied(cell.size());
      last_ = s;
    }
    const uint8_t* b = pages_[s].data();
    const size_t len = pages_[s].size(), pos = size_t(at - b);
    size_t l = 0;
    switch (type_) {
      case sq::PageType::TableLeaf:
        l = cell_extent<sq::PageType::TableLeaf>(b, len, pos, max_local_, min_local_, usable_);
        break;
      case sq::PageType::TableInterior:
        l = cell_extent<sq::PageType::TableInterior>(b, len, pos, max_local_, min_local_, usable_);
        break;
      case sq::PageType::IndexLeaf:
        l = cell_extent<sq::PageType::IndexLeaf>(b, len, pos, max_local_, min_local_, usable_);
        break;
      case sq::PageType::IndexInterior:
        l = cell_extent<sq::PageType::IndexInterior>(b, len, pos, max_local_, min_local_, usable_);
        break;
    }
    if (l == 0) [[unlikely]]
      l = TRY(sq::cell_raw_region(std::span<const uint8_t>(b, len), uint8_t(type_), pos, usable_)).second;
    cell = CellView(at, l);
    return occupied(l);
  }

  template <sq::PageType kType>
  Result<void> measure_of(std::vector<CellView>& cells, size_t first, size_t last) const {
    // The sibling of the cell measured last: neighbouring cells mostly share it.
    const uint8_t* b = pages_[0].data();
    size_t len = pages_[0].size();
    const size_t max_local = max_local_, min_local = min_local_, usable = usable_;
    CellView* v = cells.data();
    for (size_t i = first; i < last; ++i) {
      if (v[i].size() != 0) continue;
      const uint8_t* at = v[i].data();
      if (!lies_in(at, b, b + len)) {
        size_t s = 0;
        while (s < count_ && !lies_in(at, pages_[s].data(), pages_[s].data() + pages_[s].size())) ++s;
        if (s == count_) continue;
        b = pages_[s].data();
        len = pages_[s].size();
      }
      const size_t pos = size_t(at - b);
      size_t l = cell_extent<kType>(b, len, pos, max_local, min_local, usable);
      if (l == 0) [[unlikely]]
        l = TRY(sq::cell_raw_region(std::span<const uint8_t>(b, len), uint8_t(kType), pos, usable)).second;
      v[i] = CellView(at, l);
    }
    return {};
  }

  sq::PageType type_;
  size_t usable_;
  size_t count_;
  size_t max_local_ = 0, min_local_ = 0;
  std::array<std::span<const uint8_t>, 3> pages_{};
  mutable size_t last_ = 0;
};

// The start and length of cell `idx` of the interior page `p`, decoded in place by the decoder of
// its type; a cell that does not decode cleanly goes through the general reader, which reports the
// damage.
Result<std::pair<size_t, size_t>> interior_cell_region(const pager::PageInner& p, size_t idx, size_t usable) {
  const std::span<const uint8_t> b = p.bytes();
  const size_t ptr = p.offset() + p.header_size() + 2 * idx;
  if (usable >= sq::kMinUsableSize && usable <= b.size() && ptr + 2 <= b.size()) {
    const size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
    size_t l = 0;
    if (b[p.offset()] == uint8_t(sq::PageType::TableInterior)) {
      l = cell_extent<sq::PageType::TableInterior>(b.data(), b.size(), pos, 0, 0, usable);
    } else if (b[p.offset()] == uint8_t(sq::PageType::IndexInterior)) {
      constexpr auto kType = sq::PageType::IndexInterior;
      l = cell_extent<kType>(b.data(), b.size(), pos, sq::payload_overflow_threshold_max(kType, usable),
                             sq::payload_overflow_threshold_min(kType, usable), usable);
    }
    if (l != 0) return std::pair<size_t, size_t>{pos, l};
  }
  return p.cell_get_raw_region(idx, usable);
}

// Keeps `free` as the page's free space; the checking builds (those with the address sanitizer)
// measure the page and compare first.
void keep_free_space(const Page& page, size_t free, size_t usable) {
#if defined(__SANITIZE_ADDRESS__)
  const Result<size_t> measured = measure_free_space(page, usable);
  VANTU_ASSERT(!measured || *measured == free, "page {}: free space kept as {}, measured {}", page.get_id(), free,
               *measured);
  if (!measured) return;
#endif
  page.get().buffer.remember_free_space(free, usable);
}

// Writes the content-area start (65536 is stored as 0).
void set_content_start(pager::PageInner& p, size_t v) { p.write_u16(5, uint16_t(v == 65536 ? 0 : v)); }

// The indexes of a page's overflow cells in ascending cell-index order; a page has none or a few,
// kept without a heap allocation. Most pages of a balance have none: that order costs nothing to
// make, and only a page with some is ordered (out of line).
class OverflowOrder {
 public:
  explicit OverflowOrder(const Page& page) : n_(page.overflow_cells.size()) {
    if (n_ != 0) [[unlikely]]
      order(page);
  }
  const size_t* begin() const { return n_ > few_.size() ? many_.data() : few_.data(); }
  const size_t* end() const { return begin() + n_; }

 private:
  [[gnu::noinline]] void order(const Page& page) {
    if (n_ > few_.size()) many_.resize(n_);
    size_t* order = data();
    for (size_t i = 0; i < n_; ++i) order[i] = i;
    if (n_ > 1)
      std::sort(order, order + n_, [&](size_t a, size_t b) {
        const size_t ia = page.overflow_cells[a].index, ib = page.overflow_cells[b].index;
        return ia != ib ? ia < ib : a < b;
      });
  }
  size_t* data() { return n_ > few_.size() ? many_.data() : few_.data(); }
  size_t n_;
  // Only the first n_ entries are written and read.
  std::array<size_t, 4> few_;
  std::vector<size_t> many_;
};

OverflowOrder overflow_order(const Page& page) { return OverflowOrder(page); }

// Checks that a page's cell pointer array fits inside the usable area.
Result<void> check_cell_count(const Page& page, size_t usable) {
  const auto& p = page.get();
  const size_t end = p.offset() + p.header_size() + 2 * size_t(p.cell_count());
  if (end > usable)
    return make_error(corrupt(fmt::format("page {} claims {} cells, more than it can hold", page.get_id(), p.cell_count())));
  return {};
}

}  // namespace

const char* balance_sub_state_name(BalanceSubState s) {
  switch (s) {
    case BalanceSubState::Start: return "Start";
    case BalanceSubState::BalanceRoot: return "BalanceRoot";
    case BalanceSubState::Decide: return "Decide";
    case BalanceSubState::Quick: return "Quick";
    case BalanceSubState::NonRootPickSiblings: return "NonRootPickSiblings";
    case BalanceSubState::NonRootDoBalancing: return "NonRootDoBalancing";
    case BalanceSubState::NonRootDoBalancingAllocate: return "NonRootDoBalancingAllocate";
    case BalanceSubState::NonRootDoBalancingFinish: return "NonRootDoBalancingFinish";
    case BalanceSubState::FreePages: return "FreePages";
  }
  return "?";
}

// ---- Page rewriting primitives ---------------------------------------------------------------------

Result<void> page_insert_array(Page& page, size_t first, size_t count, std::span<const CellView> cells,
                               size_t start_insert) {
  if (count == 0) return {};
  pager::PageInner& p = page.get();
  VANTU_ASSERT(first < cells.size(), "first OOB | first={} cells={}", first, cells.size());
  VANTU_ASSERT(first + count <= cells.size(), "first+count OOB | first={} count={} cells={}", first, count,
               cells.size());
  const size_t cell_count = p.cell_count();
  VANTU_ASSERT(start_insert <= cell_count, "start_insert beyond cell_count | start_insert={} cell_count={}",
               start_insert, cell_count);
  if (cell_count + count >= 65536)
    return make_error(corrupt(fmt::format("page_insert_array: cell_count overflow | cell_count={} count={}", cell_count, count)));
  size_t total_payload_size = 0;
  for (size_t i = 0; i < count; ++i) total_payload_size += occupied(cells[first + i].size());
  size_t content = p.cell_content_area();
  if (content < total_payload_size) return make_error(corrupt("page_insert_array: payload underflow"));
  const size_t ptr_start = p.offset() + p.header_size();
  const size_t unallocated_start = ptr_start + 2 * cell_count;
  const size_t total_ptr_space = 2 * count;
  const size_t region = content > unallocated_start ? content - unallocated_start : 0;
  if (content < unallocated_start || region < total_ptr_space + total_payload_size)
    return make_error(corrupt(fmt::format(
        "page_insert_array: cells do not fit | total_ptr_space={} total_payload_size={} unallocated_start={} "
        "cell_content_area={} unallocated_region_size={}",
        total_ptr_space, total_payload_size, unallocated_start, content, region)));
  uint8_t* buf = p.as_ptr().data();
  if (start_insert < cell_count)
    std::memmove(buf + ptr_start + 2 * (start_insert + count), buf + ptr_start + 2 * start_insert,
                 2 * (cell_count - start_insert));
  for (size_t i = 0; i < count; ++i) {
    const CellView cell = cells[first + i];
    const size_t need = occupied(cell.size());
    if (content < need) return make_error(corrupt("page_insert_array: cell allocation underflow"));
    content -= need;
    std::memmove(buf + content, cell.data(), cell.size());
    put_be16(buf + ptr_start + 2 * (start_insert + i), uint16_t(content));
  }
  set_content_start(p, content);
  p.write_u16(3, uint16_t(cell_count + count));
  return {};
}

// Like page_insert_array, for a page whose gap is too small for all the cells at once: each cell
// takes a free block that fits it first, else the gap; only a cell neither can hold makes the page
// compact (the cells placed so far move with it). Corrupt when a cell does not fit even then.
//
// Each cell's place is chosen as if its pointer were already in the array (the array's end is
// counted with it), but the pointers are written a batch at a time: the array's tail moves once per
// batch, not once per cell. A batch is written out when it is full, before the page is compacted
// (which reads the array), at the end, and before an error is returned.
Result<void> page_place_array(Page& page, size_t first, size_t count, std::span<const CellView> cells,
                              size_t start_insert, size_t usable_space) {
  pager::PageInner& p = page.get();
  const size_t hdr = p.offset();
  const size_t ptr_start = p.offset() + p.header_size();
  // The header is read from the bytes directly: the free-block list and the compaction below change
  // it, and the page's mutable view forgets its kept free space on every write made here.
  uint8_t* buf = p.as_ptr().data();
  auto get16 = [&buf](size_t at) { return size_t(buf[at]) << 8 | buf[at + 1]; };
  auto content_area = [&] {
    const size_t v = get16(hdr + 5);
    return v == 0 ? size_t(65536) : v;
  };
  // The cells the page holds, those whose pointers wait in `pending` included; `written` of them
  // have their pointers in the array, and the waiting ones go to slots `next_slot`.. in order.
  size_t cell_count = get16(hdr + 3);
  size_t written = cell_count;
  size_t next_slot = start_insert;
  VANTU_ASSERT(start_insert <= cell_count, "slot {} beyond cell_count {}", start_insert, cell_count);
  std::array<uint16_t, 64> pending;
  size_t waiting = 0;
  auto write_pointers = [&] {
    if (waiting == 0) return;
    uint8_t* const ptrs = buf + ptr_start;
    std::memmove(ptrs + 2 * (next_slot + waiting), ptrs + 2 * next_slot, 2 * (written - next_slot));
    for (size_t j = 0; j < waiting; ++j) put_be16(ptrs + 2 * (next_slot + j), pending[j]);
    written += waiting;
    next_slot += waiting;
    waiting = 0;
    put_be16(buf + hdr + 3, uint16_t(written));
    p.buffer.forget_free_space();
  };
  auto fail = [&](NerthError e) -> Result<void> {
    write_pointers();
    return make_error(std::move(e));
  };
  for (size_t i = 0; i < count; ++i) {
    const CellView cell = cells[first + i];
    const size_t need = occupied(cell.size());
    if (cell_count + 1 >= 65536) return fail(corrupt("page_place_array: cell_count overflow"));
    const size_t pointers_end = ptr_start + 2 * (cell_count + 1);
    std::optional<size_t> place;
    if (get16(hdr + 1) != 0 && content_area() >= pointers_end) {
      Result<std::optional<size_t>> taken = take_free_block(page, need, usable_space);
      if (!taken) return fail(std::move(taken.error()));
      place = *taken;
    }
    if (!place) {
      if (content_area() < pointers_end + need) {
        write_pointers();
        TRY(defragment_page(page, usable_space, 0));
        buf = p.as_ptr().data();
      }
      const size_t content = content_area();
      if (content < pointers_end + need)
        return fail(corrupt(fmt::format("page_place_array: a cell of {} bytes does not fit | cell_count={} "
                                        "cell_content_area={}",
                                        need, cell_count, content)));
      place = content - need;
      put_be16(buf + hdr + 5, uint16_t(*place));
    }
    std::memmove(buf + *place, cell.data(), cell.size());
    pending[waiting++] = uint16_t(*place);
    cell_count += 1;
    p.buffer.forget_free_space();
    if (waiting == pending.size()) write_pointers();
  }
  write_pointers();
  return {};
}

Result<size_t> page_free_array(Page& page, size_t first, size_t count, std::span<const CellView> cells,
                               size_t usable_space) {
  pager::PageInner& p = page.get();
  uint8_t* base = p.as_ptr().data();
  const uint8_t* lo = base + p.offset();
  const uint8_t* hi = base + usable_space;
  struct Range {
    size_t start, end;
  };
  std::array<Range, 10> ranges{};
  size_t open = 0;
  size_t freed = 0;
  auto release_all = [&]() -> Result<void> {
    for (size_t r = 0; r < open; ++r) TRY(free_cell_range(page, ranges[r].start, ranges[r].end - ranges[r].start, usable_space));
    open = 0;
    return {};
  };
  const size_t last = std::min(first + count, cells.size());
  for (size_t i = first; i < last; ++i) {
    const CellView cell = cells[i];
    if (!lies_in(cell.data(), lo, hi)) continue;
    const size_t off = size_t(cell.data() - base);
    const size_t end = off + occupied(cell.size());
    if (cell.empty() || end > usable_space)
      return make_error(corrupt(fmt::format("page_free_array: cell at {} of {} bytes runs past the usable space {}",
                                            off, cell.size(), usable_space)));
    ++freed;
    bool merged = false;
    for (size_t r = 0; r < open && !merged; ++r) {
      if (end == ranges[r].start) {
        ranges[r].start = off;
        merged = true;
      } else if (off == ranges[r].end) {
        ranges[r].end = end;
        merged = true;
      }
    }
    if (merged) continue;
    if (open == ranges.size()) TRY(release_all());
    ranges[open++] = Range{off, end};
  }
  TRY(release_all());
  return freed;
}

// ---- The machine -----------------------------------------------------------------------------------

struct BalanceOps {
  using Step = Result<IOResult<void>>;

  static Step done() { return IOResult<void>::Done(); }

  static Result<void> ptrmap_put(BTreeCursor& c, uint32_t page, uint32_t parent) {
    if (c.pager_->auto_vacuum_mode() != pager::AutoVacuumMode::Full) return {};
    return c.pager_->ptrmap_put_blocking(page, pager::PtrmapType::BTreeNode, parent);
  }
  static Result<void> ptrmap_refresh(BTreeCursor& c, const Page& page) {
    if (c.pager_->auto_vacuum_mode() != pager::AutoVacuumMode::Full) return {};
    return ptrmap_refresh_page_refs(*c.pager_, page, c.usable_space_);
  }

  // Start: done with true when nothing (more) is to be done.
  static Result<bool> start(BTreeCursor& c, std::optional<size_t> ancestor) {
    BalanceState& st = c.balance_state_;
    VANTU_ASSERT(!st.balance_info.has_value(), "balance info must be empty at Start");
    for (;;) {
      const size_t depth = size_t(c.stack_.current());
      const size_t target = ancestor.value_or(depth);
      const PageRef& page = c.stack_.top();
      const size_t free = TRY(compute_free_space(*page, c.usable_space_));
      if (!page->overflow_cells.empty()) {
        st.sub_state = depth == 0 ? BalanceSubState::BalanceRoot : BalanceSubState::Decide;
        return false;
      }
      if (depth >= 1 && free * 3 > c.usable_space_ * 2) {
        st.sub_state = BalanceSubState::Decide;
        return false;
      }
      if (target >= depth) return true;
      while (size_t(c.stack_.current()) > target) c.stack_.pop();
    }
  }

  // BalanceRoot: the root's content moves into a new child; the root becomes an empty interior page.
  static Step balance_root(BTreeCursor& c) {
    c.rightmost_leaf_.reset();
    PageRef root = c.stack_.top();
    pager::PageInner& ri = root->get();
    const sq::PageType type = TRY(ri.page_type());
    TRY(check_cell_count(*root, c.usable_space_));
    const size_t usable = c.usable_space_;
    const size_t hs = ri.header_size();
    const size_t cells = ri.cell_count();
    const size_t content = ri.cell_content_area();
    if (content > usable)
      return make_error(corrupt(fmt::format("root page {} content area starts at {}, past the usable space {}",
                                            root->get_id(), content, usable)));
    PageRef child = TRY_IO(c.pager_->do_allocate_page(type, 0));
    c.db_size_.reset();
    TRY(check_fresh(c, child));
    TRY(c.pager_->add_dirty(child));
    TRY(c.pager_->add_dirty(root));
    const uint8_t* src = ri.as_ptr().data();
    uint8_t* dst = child->get().as_ptr().data();
    std::memcpy(dst + hs, src + ri.offset() + hs, 2 * cells);
    std::memcpy(dst + content, src + content, usable - content);
    std::memcpy(dst, src + ri.offset(), hs);
    child->overflow_cells = std::move(root->overflow_cells);
    root->overflow_cells.clear();

    uint8_t new_type = uint8_t(type);
    if (type == sq::PageType::IndexLeaf) new_type = uint8_t(sq::PageType::IndexInterior);
    if (type == sq::PageType::TableLeaf) new_type = uint8_t(sq::PageType::TableInterior);
    ri.write_u8(0, new_type);
    ri.write_u16(1, 0);
    ri.write_u16(3, 0);
    set_content_start(ri, usable);
    ri.write_u8(7, 0);
    ri.write_rightmost_ptr(uint32_t(child->get_id()));

    TRY(ptrmap_put(c, uint32_t(child->get_id()), uint32_t(root->get_id())));
    TRY(ptrmap_refresh(c, *child));

    c.stack_.clear();
    TRY(c.stack_.push(root, 0));
    TRY(c.stack_.push(child, 0));
    c.balance_state_.sub_state = BalanceSubState::Decide;
    return done();
  }

  // Decide: the quick split for an append at the right end of a table, else a redistribution. The
  // page to redistribute goes to `child`, pinned, for the choice of siblings that follows at once.
  static Result<void> decide(BTreeCursor& c, std::optional<PinGuard>& child) {
    BalanceState& st = c.balance_state_;
    PageRef page = c.stack_.top();
    const sq::PageType type = TRY(page->get().page_type());
    c.stack_.pop();
    const PageRef& parent = c.stack_.top();
    const auto parent_rightmost = TRY(parent->get().rightmost_pointer());
    if (!parent_rightmost)
      return make_error(corrupt(fmt::format("parent page {} is a leaf page, expected interior page", parent->get_id())));
    const auto& p = page->get();
    const bool appended = page->overflow_cells.size() == 1 && page->overflow_cells[0].index == p.cell_count() &&
                          *parent_rightmost == page->get_id() && parent->get_id() != 1;
    // An index leaf splits this way only while sorted keys are appended: the left page is then
    // never written again, and its last entry moves up as the divider.
    const bool quick = appended && ((type == sq::PageType::TableLeaf && p.cell_count() > 0) ||
                                    (type == sq::PageType::IndexLeaf && bulk_append_active() && p.cell_count() > 1 &&
                                     TRY(last_index_cell_is_local(c, p))));
    if (quick) {
      st.quick_leaf.emplace(std::move(page));
      st.sub_state = BalanceSubState::Quick;
    } else {
      child.emplace(std::move(page));
      st.sub_state = BalanceSubState::NonRootPickSiblings;
    }
    return {};
  }

  // A page the allocator just handed out must not be one this balance already holds: that means
  // the free list of a damaged file names a live page of this tree. Corrupt; the statement is then
  // rolled back, which restores the page.
  static Result<void> check_fresh(const BTreeCursor& c, const PageRef& page) {
    const size_t id = page->get_id();
    bool held = false;
    for (int32_t i = 0; i <= c.stack_.current(); ++i) held |= c.stack_.page_at(i) && c.stack_.page_at(i)->get_id() == id;
    const BalanceState& st = c.balance_state_;
    if (st.quick_leaf) held |= st.quick_leaf->page()->get_id() == id;
    if (st.balance_info)
      for (const auto& g : st.balance_info->pages_to_balance) held |= g && g->page()->get_id() == id;
    if (st.context)
      for (const auto& g : st.context->pages_to_balance_new) held |= g && g->page() != page && g->page()->get_id() == id;
    if (held) return make_error(corrupt(fmt::format("the free list names page {}, which is in use", id)));
    return {};
  }

  // The extent of the last cell of an index leaf and the length of its varint and payload, when the
  // payload lies whole on the page.
  struct LocalCell {
    CellRegion region;
    size_t len = 0;
  };
  static Result<std::optional<LocalCell>> last_local_index_cell(const BTreeCursor& c, const pager::PageInner& p) {
    const CellRegion r = TRY(locate_cell(p, p.cell_count() - 1u, c.usable_space_));
    if (r.overflows) return std::nullopt;
    const std::span<const uint8_t> b = p.as_ptr();
    uint64_t size = 0;
    const size_t k = read_varint_raw(b.data() + r.start, r.len, &size);
    if (k == 0 || size > r.len - k) return std::nullopt;
    return LocalCell{r, k + size_t(size)};
  }
  static Result<bool> last_index_cell_is_local(const BTreeCursor& c, const pager::PageInner& p) {
    return TRY(last_local_index_cell(c, p)).has_value();
  }

  // Quick: the appended cell starts a new right-most leaf; the old leaf keeps all its cells, but an
  // index leaf gives its last one to the parent as the divider.
  static Step quick(BTreeCursor& c) {
    BalanceState& st = c.balance_state_;
    c.rightmost_leaf_.reset();
    const PageRef leaf = st.quick_leaf->page();
    const PageRef parent = c.stack_.top();
    const bool index = leaf->get().read_u8(0) == uint8_t(sq::PageType::IndexLeaf);
    PageRef page = TRY_IO(c.pager_->do_allocate_page(index ? sq::PageType::IndexLeaf : sq::PageType::TableLeaf, 0));
    c.db_size_.reset();
    TRY(check_fresh(c, page));
    TRY(c.pager_->add_dirty(page));
    TRY(c.pager_->add_dirty(parent));
    TRY(c.pager_->add_dirty(leaf));
    TRY(insert_into_cell(*page, leaf->overflow_cells[0].payload, 0, c.usable_space_));
    if (!page->overflow_cells.empty())
      return make_error(corrupt(fmt::format("a cell of {} bytes does not fit on an empty page",
                                            leaf->overflow_cells[0].payload.size())));
    std::vector<uint8_t>& divider = st.divider_cell_payloads[0];
    divider.assign(4, 0);
    put_be32(divider.data(), uint32_t(leaf->get_id()));
    if (index) {
      const auto last = TRY(last_local_index_cell(c, leaf->get()));
      if (!last) return make_error(corrupt(fmt::format("the last cell of page {} changed during a split", leaf->get_id())));
      const uint8_t* at = leaf->get().as_ptr().data() + last->region.start;
      divider.insert(divider.end(), at, at + last->len);
      TRY(drop_cell_region(*leaf, leaf->get().cell_count() - 1u, last->region.start, last->region.len, c.usable_space_));
    } else {
      const int64_t rowid = TRY(leaf->get().cell_table_leaf_read_rowid(leaf->get().cell_count() - 1u));
      write_varint_to_vec(uint64_t(rowid), divider);
    }
    TRY(insert_into_cell(*parent, divider, parent->get().cell_count() + parent->overflow_cells.size(), c.usable_space_));
    parent->get().write_rightmost_ptr(uint32_t(page->get_id()));
    leaf->overflow_cells.clear();
    TRY(ptrmap_put(c, uint32_t(page->get_id()), uint32_t(parent->get_id())));
    TRY(ptrmap_refresh(c, *page));
    st.quick_leaf.reset();
    st.sub_state = BalanceSubState::Start;
    return done();
  }

  // The position, in the parent's cell pointer array, of logical cell `d` (the parent's single
  // overflow cell, if any, takes a logical position of its own).
  static size_t physical_index(const Page& parent, size_t d) {
    if (!parent.overflow_cells.empty() && d > parent.overflow_cells[0].index) return d - 1;
    return d;
  }

  // The left-child pointer of the parent's logical cell `d`.
  static Result<uint32_t> divider_left_child(BTreeCursor& c, const Page& parent, size_t d) {
    if (!parent.overflow_cells.empty() && parent.overflow_cells[0].index == d) {
      const auto& payload = parent.overflow_cells[0].payload;
      if (payload.size() < 4) return make_error(corrupt("divider cell shorter than its child pointer"));
      return balance_be32(payload.data());
    }
    // Only the cell's first four bytes are read: the parent is an interior page (checked by the
    // caller) and every cell of one starts with its left child.
    const pager::PageInner& p = parent.get();
    const size_t idx = physical_index(parent, d);
    VANTU_ASSERT(idx < p.cell_count(), "divider {} beyond the parent's {} cells", idx, p.cell_count());
    const size_t off = TRY(p.cell_get_raw_start_offset(idx));
    if (off < p.offset() + p.header_size() + 2 * size_t(p.cell_count()) || off + 4 > c.usable_space_)
      return make_error(corrupt(fmt::format("divider cell at {} of page {} lies outside its content area", off,
                                            parent.get_id())));
    return p.read_u32_no_offset(off);
  }

  // `child`, when given, is the page Decide took off the stack: one of the siblings, taken as it is
  // instead of being looked up again (a choice resumed after I/O has none and reads every sibling).
  static Step pick_siblings(BTreeCursor& c, std::optional<PinGuard>& child) {
    BalanceState& st = c.balance_state_;
    c.rightmost_leaf_.reset();
    const PageRef parent = c.stack_.top();
    pager::PageInner& pi = parent->get();
    const sq::PageType ptype = TRY(pi.page_type());
    VANTU_ASSERT(is_interior(ptype), "balance parent {} must be an interior page", parent->get_id());
    TRY(check_cell_count(*parent, c.usable_space_));
    const size_t cell_count = pi.cell_count();
    const size_t overflow_count = parent->overflow_cells.size();
    const size_t n = cell_count + overflow_count;
    if (c.stack_.current_cell_index() == int32_t(n + 1)) c.stack_.retreat();
    const int32_t idx_signed = c.stack_.current_cell_index();
    VANTU_ASSERT(idx_signed >= 0 && size_t(idx_signed) <= n, "page_to_balance_idx={} beyond cell count {}", idx_signed, n);
    const size_t page_to_balance_idx = size_t(idx_signed);
    VANTU_ASSERT(overflow_count == 0 || (overflow_count == 1 && ptype == sq::PageType::IndexInterior &&
                                         parent->overflow_cells[0].index == page_to_balance_idx),
                 "unexpected overflow cells in parent {} | count={}", parent->get_id(), overflow_count);
    TRY(c.pager_->add_dirty(parent));

    size_t sibling_count, first_divider_cell;
    if (n < 2) {
      sibling_count = n + 1;
      first_divider_cell = 0;
    } else {
      sibling_count = 3;
      if (n == 2 || page_to_balance_idx == 0) first_divider_cell = 0;
      else if (page_to_balance_idx == n) first_divider_cell = n - 2;
      else first_divider_cell = page_to_balance_idx - 1;
    }
    const size_t last = first_divider_cell + sibling_count - 1;
    size_t rightmost_pointer;
    if (last - overflow_count == cell_count) {
      rightmost_pointer = pi.offset() + 8;
    } else {
      const size_t off = TRY(pi.cell_get_raw_start_offset(physical_index(*parent, last)));
      if (off + 4 > c.usable_space_) return make_error(corrupt(fmt::format("divider cell at {} runs off the page", off)));
      rightmost_pointer = off;
    }

    c.db_size_.reset();
    TRY_IO(c.database_size());
    std::array<std::optional<PinGuard>, 3> pages;
    st.pending_completions.clear();
    for (size_t k = sibling_count; k-- > 0;) {
      const uint32_t pgno = k == sibling_count - 1 ? pi.read_u32_no_offset(rightmost_pointer)
                                                   : TRY(divider_left_child(c, *parent, first_divider_cell + k));
      TRY(c.check_page_number(pgno, "child"));
      bool on_path = pgno == 1;
      for (int32_t level = 0; level <= c.stack_.current(); ++level)
        on_path = on_path || c.stack_.page_at(level)->get_id() == pgno;
      if (on_path)
        return make_error(corrupt(fmt::format("page {} names page {} as its child", parent->get_id(), pgno)));
      for (size_t j = k + 1; j < sibling_count; ++j)
        if (pages[j]->page()->get_id() == pgno)
          return make_error(corrupt(fmt::format("page {} names child page {} twice", parent->get_id(), pgno)));
      if (child && child->page()->get_id() == pgno && child->page()->is_loaded()) {
        pages[k].emplace(std::move(*child));
        child.reset();
        continue;
      }
      auto [page, completion] = TRY_IO(c.pager_->read_page(int64_t(pgno)));
      pages[k].emplace(std::move(page));
      if (completion && !completion->finished()) st.pending_completions.push_back(*completion);
    }
    child.reset();
    BalanceInfo info;
    info.pages_to_balance = std::move(pages);
    info.rightmost_pointer = rightmost_pointer;
    info.sibling_count = sibling_count;
    info.first_divider_cell = first_divider_cell;
    st.balance_info = std::move(info);
    st.sub_state = BalanceSubState::NonRootDoBalancing;
    if (st.pending_completions.empty()) return done();
    CompletionGroup group([](CompletionOutcome) {});
    for (const Completion& comp : st.pending_completions) group.add(comp);
    return IOResult<void>::IO(std::move(group).build());
  }

  // Left to right, one page: takes the cells after it (from `cnt_i` on) while they fit in `room`,
  // their bytes moving from `sz_next` to `sz_i`. Unless the pages are table leaves, the cell after
  // the last one taken becomes the divider: its size, taken off the next page's, is that of the
  // cell the next step looks at (none: -1). Each cell is measured as it is reached, by the decoder
  // of the pages' type, in this loop. Kept out of line for the reason even_out is.
  template <sq::PageType kType>
  [[gnu::noinline]] static Result<void> fill_page_of(std::vector<CellView>& cells, const CellMeasure& measure,
                                                     int64_t& sz_i, int64_t& sz_next, size_t& cnt_i, size_t total,
                                                     int64_t room) {
    constexpr bool table_leaf = kType == sq::PageType::TableLeaf;
    CellView* const v = cells.data();
    CellMeasure::Local at = measure.local();
    int64_t taken = sz_i, after = sz_next;
    size_t n = cnt_i;
    int64_t next = -1;
    while (n < total) {
      const int64_t s = next >= 0 ? next : int64_t(TRY(measure.occupied_in<kType>(v[n], at)) + 2);
      next = -1;
      if (taken + s > room) break;
      taken += s;
      n += 1;
      if (table_leaf) {
        after -= s;
      } else if (n < total) {
        next = int64_t(TRY(measure.occupied_in<kType>(v[n], at)) + 2);
        after -= next;
      }
    }
    sz_i = taken;
    sz_next = after;
    cnt_i = n;
    return {};
  }
  static Result<void> fill_page(sq::PageType type, std::vector<CellView>& cells, const CellMeasure& measure,
                                int64_t& sz_i, int64_t& sz_next, size_t& cnt_i, size_t total, int64_t room) {
    switch (type) {
      case sq::PageType::TableLeaf:
        return fill_page_of<sq::PageType::TableLeaf>(cells, measure, sz_i, sz_next, cnt_i, total, room);
      case sq::PageType::TableInterior:
        return fill_page_of<sq::PageType::TableInterior>(cells, measure, sz_i, sz_next, cnt_i, total, room);
      case sq::PageType::IndexLeaf:
        return fill_page_of<sq::PageType::IndexLeaf>(cells, measure, sz_i, sz_next, cnt_i, total, room);
      case sq::PageType::IndexInterior:
        return fill_page_of<sq::PageType::IndexInterior>(cells, measure, sz_i, sz_next, cnt_i, total, room);
    }
    return {};
  }

  // Right to left over the `k` new pages: moves cells from page i - 1 to page i while that evens the
  // two out (`sz` their bytes, `cnt` the cumulative cell counts, as do_balancing keeps them). A
  // bulk append keeps the left pages full and moves cells only into a page left empty; the pages
  // it fills are never written again. Each cell is measured as it is reached, in this loop, as
  // fill_page_of measures them. Kept out of line: inside do_balancing its loop loses the
  // registers it runs in.
  template <sq::PageType kType>
  [[gnu::noinline]] static Result<void> even_out_of(std::vector<CellView>& cells, const CellMeasure& measure,
                                                    std::array<int64_t, 6>& sz, std::array<size_t, 6>& cnt, size_t k,
                                                    bool bulk_append) {
    constexpr bool table_leaf = kType == sq::PageType::TableLeaf;
    CellView* const v = cells.data();
    CellMeasure::Local at = measure.local();
    for (size_t i = k - 1; i > 0; --i) {
      int64_t right = sz[i], left = sz[i - 1];
      // Page i - 1 ends before `first_moved`; it must keep two bytes more than page i gains, but
      // for the last pair of pages.
      size_t first_moved = cnt[i - 1];
      const int64_t spare = i == k - 1 ? 0 : 2;
      int64_t r = int64_t(first_moved) - 1;
      int64_t d = r + (table_leaf ? 0 : 1);
      while (r >= 0) {
        const int64_t szr = int64_t(TRY(measure.occupied_in<kType>(v[r], at)));
        // Between table leaves the cell moving right is the one counted (no divider moves down).
        const int64_t szd = table_leaf ? szr : int64_t(TRY(measure.occupied_in<kType>(v[d], at)));
        if (right != 0 && (bulk_append || right + szd + 2 > left - szr - spare)) break;
        right += szd + 2;
        left -= szr + 2;
        first_moved = size_t(r);
        r -= 1;
        d -= 1;
      }
      cnt[i - 1] = first_moved;
      sz[i] = right;
      sz[i - 1] = left;
      if (cnt[i - 1] <= (i > 1 ? cnt[i - 2] : 0)) return make_error(corrupt("balance left a page without cells"));
    }
    return {};
  }
  static Result<void> even_out(sq::PageType type, std::vector<CellView>& cells, const CellMeasure& measure,
                               std::array<int64_t, 6>& sz, std::array<size_t, 6>& cnt, size_t k, bool bulk_append) {
    switch (type) {
      case sq::PageType::TableLeaf:
        return even_out_of<sq::PageType::TableLeaf>(cells, measure, sz, cnt, k, bulk_append);
      case sq::PageType::TableInterior:
        return even_out_of<sq::PageType::TableInterior>(cells, measure, sz, cnt, k, bulk_append);
      case sq::PageType::IndexLeaf:
        return even_out_of<sq::PageType::IndexLeaf>(cells, measure, sz, cnt, k, bulk_append);
      case sq::PageType::IndexInterior:
        return even_out_of<sq::PageType::IndexInterior>(cells, measure, sz, cnt, k, bulk_append);
    }
    return {};
  }

  static Step do_balancing(BTreeCursor& c) {
    BalanceState& st = c.balance_state_;
    BalanceInfo& info = *st.balance_info;
    const size_t count = info.sibling_count;
    const size_t usable = c.usable_space_;
    const PageRef parent = c.stack_.top();

    // Every sibling read must have ended well.
    for (size_t i = 0; i < count; ++i) {
      const PageRef& page = info.pages_to_balance[i]->page();
      if (page->is_loaded()) continue;
      for (const Completion& comp : st.pending_completions) {
        if (!comp.finished()) return IOResult<void>::IO(comp);
        if (auto err = comp.get_error()) return make_error(NerthError::CompletionError(*err));
      }
      return make_error(corrupt(fmt::format("sibling page {} is not loaded", page->get_id())));
    }
    st.pending_completions.clear();

    // Checks first, so a damaged sibling is found before anything changes.
    const PageRef& first = info.pages_to_balance[0]->page();
    const sq::PageType type = TRY(first->get().page_type());
    const sq::PageType ptype = TRY(parent->get().page_type());
    if (sq::page_type_is_table(type) != sq::page_type_is_table(ptype))
      return make_error(corrupt(fmt::format("child page {} is of another tree kind than its parent {}", first->get_id(),
                                            parent->get_id())));
    std::array<size_t, 3> free_space{};
    for (size_t i = 0; i < count; ++i) {
      const PageRef& page = info.pages_to_balance[i]->page();
      if (page->get().read_u8(0) != uint8_t(type))
        return make_error(corrupt(fmt::format("sibling pages {} and {} are of different types", first->get_id(),
                                              page->get_id())));
      TRY(check_cell_count(*page, usable));
      free_space[i] = TRY(compute_free_space(*page, usable));
    }
    for (size_t i = 0; i < count; ++i) TRY(c.pager_->add_dirty(info.pages_to_balance[i]->page()));

    const bool leaf = sq::page_type_is_leaf(type);
    const bool table_leaf = type == sq::PageType::TableLeaf;
    // Copy the dividers out of the parent, right to left; they stay in the parent (the one waiting
    // beside it too) until the new ones are written over them.
    size_t total_cells_to_redistribute = 0;
    for (size_t i = count; i-- > 0;) {
      const PageRef& page = info.pages_to_balance[i]->page();
      total_cells_to_redistribute += page->get().cell_count() + page->overflow_cells.size();
      if (i == count - 1) continue;
      const size_t d = info.first_divider_cell + i;
      std::vector<uint8_t>& copy = st.divider_cell_payloads[i];
      if (!parent->overflow_cells.empty() && parent->overflow_cells[0].index == d) {
        copy = parent->overflow_cells[0].payload;
      } else {
        auto [start, len] = TRY(interior_cell_region(parent->get(), physical_index(*parent, d), usable));
        const uint8_t* b = parent->get().bytes().data();
        copy.assign(b + start, b + start + len);
      }
      if (copy.size() < 4 || (!table_leaf && leaf && copy.size() == 4))
        return make_error(corrupt(fmt::format("divider cell of {} bytes in page {}", copy.size(), parent->get_id())));
      total_cells_to_redistribute += 1;
    }
    if (total_cells_to_redistribute >= 65536)
      return make_error(corrupt(fmt::format("{} cells to redistribute", total_cells_to_redistribute)));

    // The cell array, left to right. The array kept from the last balance is resized, not cleared:
    // every entry is written below, so only growth is initialised.
    BalanceContext ctx;
    std::vector<CellView>& cells = ctx.cell_array.cell_payloads;
    cells = std::move(st.reusable_cell_payloads);
    const size_t dividers_in_parent_only = table_leaf ? count - 1 : 0;
    cells.resize(total_cells_to_redistribute - dividers_in_parent_only);
    size_t w = 0;
    for (size_t i = 0; i < count; ++i) {
      const PageRef& page = info.pages_to_balance[i]->page();
      const pager::PageInner& p = page->get();
      const size_t base = w, n = p.cell_count();
      // The page's cells in runs between its waiting overflow cells, each at its logical index.
      size_t taken = 0;
      for (size_t o : overflow_order(*page)) {
        const pager::OverflowCell& ov = page->overflow_cells[o];
        VANTU_ASSERT(base + ov.index >= w && ov.index - (w - base) <= n - taken, "overflow cell index {} beyond page {}",
                     ov.index, page->get_id());
        const size_t run = ov.index - (w - base);
        TRY(gather_cell_starts(p, usable, taken, run, cells.data() + w));
        w += run;
        taken += run;
        cells[w++] = CellView(ov.payload);
      }
      TRY(gather_cell_starts(p, usable, taken, n - taken, cells.data() + w));
      w += n - taken;
      ctx.cell_array.cell_count_per_page_cumulative[i] = uint16_t(w);
      if (table_leaf || i == count - 1) continue;
      std::vector<uint8_t>& divider = st.divider_cell_payloads[i];
      if (leaf) {
        cells[w++] = CellView(divider).subspan(4);
      } else {
        put_be32(divider.data(), p.read_u32_no_offset(p.offset() + 8));
        cells[w++] = CellView(divider);
      }
    }
    VANTU_ASSERT(w == cells.size(),
                 "calculation of max cells was wrong | total_cells_to_redistribute={} dividers_in_parent_only={} "
                 "is_table_leaf={} cells={}",
                 total_cells_to_redistribute, dividers_in_parent_only, table_leaf, w);
    if (!leaf) {
      const pager::PageInner& lp = info.pages_to_balance[count - 1]->page()->get();
      ctx.last_old_rightmost = lp.read_u32_no_offset(lp.offset() + 8);
    }

    // Sizes of the old pages: the bytes each holds, and those of the cells waiting beside it. A
    // divider lies in the parent, on none of them, until the steps below move one onto a page: so
    // interior pages are split where libsqlite3 splits them, as leaves are.
    const CellArray& arr = ctx.cell_array;
    const size_t total = cells.size();
    const int64_t room = int64_t(usable) - (leaf ? 8 : 12);
    std::array<int64_t, 6> sz{};
    std::array<size_t, 6> cnt{};
    for (size_t i = 0; i < count; ++i) {
      const PageRef& page = info.pages_to_balance[i]->page();
      sz[i] = room - int64_t(free_space[i]);
      for (const auto& ov : page->overflow_cells) sz[i] += int64_t(occupied(ov.payload.size()) + 2);
      cnt[i] = arr.cell_count_per_page_cumulative[i];
    }
    const CellMeasure measure(info, type, usable);
    auto size_of = [&](size_t i) __attribute__((always_inline)) -> Result<int64_t> {
      return int64_t(TRY(measure.occupied_at(cells, i)) + 2);
    };

    // Left to right: make every page fit, then fill it as far as the next cells allow.
    size_t k = count;
    for (size_t i = 0; i < k; ++i) {
      while (sz[i] > room) {
        if (i + 1 >= k) {
          k = i + 2;
          if (k > 5) return make_error(corrupt("it is corrupt to require more than 5 pages to balance 3 siblings"));
          sz[k - 1] = 0;
          cnt[k - 1] = total;
        }
        if (cnt[i] <= (i > 0 ? cnt[i - 1] + (table_leaf ? 0 : 1) : 0))
          return make_error(corrupt("a cell does not fit on an empty page"));
        const int64_t s = TRY(size_of(cnt[i] - 1));
        sz[i] -= s;
        if (table_leaf) sz[i + 1] += s;
        else sz[i + 1] += cnt[i] < total ? TRY(size_of(cnt[i])) : 0;
        cnt[i] -= 1;
      }
      TRY(fill_page(type, cells, measure, sz[i], sz[i + 1], cnt[i], total, room));
      if (cnt[i] >= total) {
        k = i + 1;
        break;
      }
      if (cnt[i] <= (i > 0 ? cnt[i - 1] : 0)) return make_error(corrupt("balance left a page without cells"));
    }
    TRY(even_out(type, cells, measure, sz, cnt, k, bulk_append_active()));

    ctx.sibling_count_new = k;
    for (size_t i = 0; i < 5; ++i) {
      ctx.old_cell_count_per_page_cumulative[i] = uint16_t(i < count ? arr.cell_count_per_page_cumulative[i] : total);
      ctx.cell_array.cell_count_per_page_cumulative[i] = uint16_t(i < k ? cnt[i] : total);
    }
    st.context = std::move(ctx);
    st.i = 0;
    st.sub_state = BalanceSubState::NonRootDoBalancingAllocate;
    return done();
  }

  static Step allocate(BTreeCursor& c) {
    BalanceState& st = c.balance_state_;
    BalanceInfo& info = *st.balance_info;
    BalanceContext& ctx = *st.context;
    const sq::PageType type = TRY(info.pages_to_balance[0]->page()->get().page_type());
    while (st.i < ctx.sibling_count_new) {
      if (st.i < info.sibling_count) {
        const PageRef& page = info.pages_to_balance[st.i]->page();
        VANTU_ASSERT(page->is_dirty(), "sibling page must be already marked dirty | page_id={}", page->get_id());
        ctx.pages_to_balance_new[st.i].emplace(page);
      } else {
        PageRef page = TRY_IO(c.pager_->do_allocate_page(type, 0));
        TRY(check_fresh(c, page));
        TRY(c.pager_->add_dirty(page));
        ctx.pages_to_balance_new[st.i].emplace(std::move(page));
        ctx.old_cell_count_per_page_cumulative[st.i] = uint16_t(ctx.cell_array.cell_payloads.size());
      }
      st.i += 1;
    }
    st.sub_state = BalanceSubState::NonRootDoBalancingFinish;
    return done();
  }

  // The cells a page gives up or takes in a rewrite disagree with its counts: a page of a damaged
  // file reached twice in the tree, or cell pointers that share bytes.
  static Result<void> page_cells_mismatch(const Page& page, size_t got, size_t expected) {
    return make_error(corrupt(fmt::format("page {} holds {} cells during a balance where {} were expected",
                                          page.get_id(), got, expected)));
  }

  // Lays out page `page` afresh with cells [first, first + count): packed from the end of the
  // usable space down, no free blocks, no fragments. The new layout is built in `scratch` from the
  // cells where they lie (the page's own cells included: the page is not written until the layout
  // is complete) and then copied over the page. The cells arriving have been measured; those
  // staying are measured here, in the same pass that copies them, by the decoder of the page's type
  // (a cell it does not decode cleanly goes to `measure`, which reports the damage). A cell
  // measured lies within its page's usable space, so only the running total is checked against
  // the room; the page is left as it was when a cell is damaged or the cells do not fit.
  // Kept out of line: inlined into the caller, its loop loses the registers it runs in.
  template <sq::PageType kType>
  [[gnu::noinline]] static Result<void> rebuild_page_of(Page& page, size_t first, size_t count, std::vector<CellView>& cells,
                                      const CellMeasure& measure, size_t usable, std::vector<uint8_t>& scratch) {
    pager::PageInner& p = page.get();
    const size_t ptr_start = p.offset() + p.header_size();
    const size_t ptr_end = ptr_start + 2 * count;
    if (count >= 65536 || ptr_end > usable) return page_cells_mismatch(page, count, count);
    // The page's own cells are decoded within its usable space, as CellMeasure decodes them.
    const std::span<const uint8_t> own = p.bytes();
    const uint8_t* const own_b = own.data();
    const size_t own_len = std::min(own.size(), usable);
    const size_t max_local = sq::payload_overflow_threshold_max(kType, usable);
    const size_t min_local = sq::payload_overflow_threshold_min(kType, usable);
    // The index leaf cells short_index_leaf_cell measures: payload lengths up to this one.
    const size_t short_payload_max = std::min<size_t>(max_local, 0x7F);
    // Whether the run of short cells below is tried: every one-byte payload length is local on
    // this page (any page of 610 usable bytes or more), and no cell of this page has been found
    // with a longer (or a too short) one, as most cells of a page of long keys are.
    bool short_runs = max_local >= 0x7F;
    const CellView* const v = cells.data() + first;
    if (scratch.size() < usable) scratch.resize(usable);
    uint8_t* const out = scratch.data();
    uint8_t* const pointers = out + ptr_start;
    size_t content = usable;
    // Cells lying back to back below each other in their source (a page laid out by an earlier
    // rebuild) land back to back here too: such a run, [run_src, run_top), is copied at once.
    const uint8_t* run_src = nullptr;
    const uint8_t* run_top = nullptr;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* src = v[i].data();
      size_t size = v[i].size();
      // The cells that join the run: measured, or of this page and decoded cleanly here, and
      // lying just below the run. Nothing on this path calls out, so the loop keeps its values in
      // registers; each cell's place is where the content area's start moves down to, checked
      // against the pointer array once the run stops, before anything else can fail, so a page
      // whose cells do not fit is reported as before.
      int64_t at = int64_t(content);
      for (;;) {
        if constexpr (kType == sq::PageType::IndexLeaf) {
          // The common run: this page's own cells (unmeasured, so staying), each of a one-byte
          // payload length and ending where the run's last cell starts, within the page. A cell
          // lying inside the page that ends at the start of one inside it lies inside it whole, so
          // its offset is the only bound checked; the first cell that is not such a one goes the
          // general way below, which takes it as it would have.
          if (size == 0 && short_runs && lies_in(run_src, own_b, own_b + own_len)) {
            size_t run_pos = size_t(run_src - own_b);
            // The run's last cell lands at `at`; each cell joining it lands as far below as it
            // lies below that one here.
            const int64_t shift = at - int64_t(run_pos);
            bool ended = false;
            for (;;) {
              if (v[i].size() != 0) break;
              const size_t pos = size_t(v[i].data() - own_b);
              if (pos >= own_len) break;
              const size_t b0 = own_b[pos];
              if (b0 - 3 > 0x7F - 3) {
                short_runs = false;
                break;
              }
              if (pos + b0 + 1 != run_pos) break;
              run_pos = pos;
              put_be16(pointers + 2 * i, uint16_t(int64_t(pos) + shift));
              if (++i == count) {
                ended = true;
                break;
              }
            }
            at = int64_t(run_pos) + shift;
            run_src = own_b + run_pos;
            if (ended) break;
            src = v[i].data();
            size = v[i].size();
          }
        }
        if (size == 0) {
          if (!lies_in(src, own_b, own_b + own_len)) break;
          if constexpr (kType == sq::PageType::IndexLeaf)
            size = short_index_leaf_cell(own_b, own_len, size_t(src - own_b), short_payload_max);
          if (size == 0) size = cell_extent<kType>(own_b, own_len, size_t(src - own_b), max_local, min_local, usable);
          if (size == 0) break;
        }
        if (size < 4 || src + size != run_src) break;
        at -= int64_t(size);
        run_src = src;
        put_be16(pointers + 2 * i, uint16_t(at));
        if (++i == count) break;
        src = v[i].data();
        size = v[i].size();
      }
      if (at < int64_t(ptr_end))
        return make_error(corrupt(fmt::format("page {}: {} cells do not fit while it is rebuilt", page.get_id(), count)));
      content = size_t(at);
      if (i == count) break;
      // Any other cell: one that does not decode cleanly here goes to `measure`, which reports
      // the damage.
      if (size == 0) {
        TRY(measure.occupied_at(cells, first + i));
        size = v[i].size();
      }
      const size_t need = occupied(size);
      if (size == 0 || need > content - ptr_end)
        return make_error(corrupt(fmt::format("page {}: {} cells do not fit while it is rebuilt", page.get_id(), count)));
      content -= need;
      if (size == need && src + size == run_src) {
        run_src = src;
      } else {
        if (run_src != run_top) copy_run(out + content + need, run_src, size_t(run_top - run_src));
        if (size == need) {
          run_src = src;
          run_top = src + size;
        } else {
          std::memcpy(out + content, src, size);
          run_src = run_top = nullptr;
        }
      }
      put_be16(pointers + 2 * i, uint16_t(content));
    }
    if (run_src != run_top) copy_run(out + content, run_src, size_t(run_top - run_src));
    uint8_t* const buf = p.as_ptr().data();
    std::memcpy(buf + ptr_start, pointers, 2 * count);
    std::memcpy(buf + content, out + content, usable - content);
    p.write_u16(1, 0);
    p.write_u16(3, uint16_t(count));
    set_content_start(p, content);
    p.write_u8(7, 0);
    page.overflow_cells.clear();
    // Laid out compact: the gap is all the free space.
    keep_free_space(page, content - ptr_end, usable);
    return {};
  }
  static Result<void> rebuild_page(sq::PageType type, Page& page, size_t first, size_t count,
                                   std::vector<CellView>& cells, const CellMeasure& measure, size_t usable,
                                   std::vector<uint8_t>& scratch) {
    switch (type) {
      case sq::PageType::TableLeaf:
        return rebuild_page_of<sq::PageType::TableLeaf>(page, first, count, cells, measure, usable, scratch);
      case sq::PageType::TableInterior:
        return rebuild_page_of<sq::PageType::TableInterior>(page, first, count, cells, measure, usable, scratch);
      case sq::PageType::IndexLeaf:
        return rebuild_page_of<sq::PageType::IndexLeaf>(page, first, count, cells, measure, usable, scratch);
      case sq::PageType::IndexInterior:
        return rebuild_page_of<sq::PageType::IndexInterior>(page, first, count, cells, measure, usable, scratch);
    }
    return {};
  }

  // Rewrites one page in place: cells leaving at either end are freed, arriving ones inserted.
  // `arriving`, when given, is the room the arriving cells take, pointers included, as measured
  // before the first page changed.
  static Result<void> edit_page(BTreeCursor& c, Page& page, size_t old_start, size_t new_start, size_t new_count,
                                std::span<const CellView> cells, std::optional<size_t> arriving) {
    pager::PageInner& p = page.get();
    const size_t usable = c.usable_space_;
    size_t count = p.cell_count();
    const size_t old_end = old_start + count + page.overflow_cells.size();
    const size_t new_end = new_start + new_count;
    const size_t ptr_start = p.offset() + p.header_size();
    if (new_start > old_start) {
      const size_t freed = TRY(page_free_array(page, old_start, new_start - old_start, cells, usable));
      if (freed > count) return page_cells_mismatch(page, freed, count);
      uint8_t* b = p.as_ptr().data();
      std::memmove(b + ptr_start, b + ptr_start + 2 * freed, 2 * (count - freed));
      count -= freed;
    }
    if (new_end < old_end) {
      const size_t from = std::max(new_end, new_start > old_start ? new_start : old_start);
      const size_t freed = TRY(page_free_array(page, from, old_end - from, cells, usable));
      if (freed > count) return page_cells_mismatch(page, freed, count);
      count -= freed;
    }
    p.write_u16(3, uint16_t(count));
    // The arriving cells go into the gap between the pointer array and the content area when it
    // holds them all; otherwise each takes a free block (left by the cells that went) or the gap,
    // and the page is compacted only when a cell finds neither.
    size_t need = 0;
    if (arriving) {
      need = *arriving;
    } else {
      size_t will = count;
      auto add = [&](size_t i) { need += occupied(cells[i].size()) + 2; };
      if (new_start < old_start) {
        const size_t add_n = std::min(old_start - new_start, new_count);
        for (size_t i = new_start; i < new_start + add_n; ++i) add(i);
        will += add_n;
      }
      for (size_t o : overflow_order(page)) {
        const size_t pos = old_start + page.overflow_cells[o].index;
        if (pos >= new_start && pos < new_end) add(pos), will += 1;
      }
      for (size_t i = new_start + will; i < new_end; ++i) add(i);
    }
    bool gap_holds_all = true;
    {
      const size_t pointers_end = ptr_start + 2 * count;
      const size_t content = p.cell_content_area();
      const size_t gap = content > pointers_end ? content - pointers_end : 0;
      gap_holds_all = gap >= need;
    }
    auto insert = [&](size_t first, size_t n, size_t start_insert) -> Result<void> {
      if (gap_holds_all) return page_insert_array(page, first, n, cells, start_insert);
      return page_place_array(page, first, n, cells, start_insert, usable);
    };
    if (new_start < old_start) {
      const size_t add = std::min(old_start - new_start, new_count);
      TRY(insert(new_start, add, 0));
      count += add;
    }
    for (size_t o : overflow_order(page)) {
      const size_t pos = old_start + page.overflow_cells[o].index;
      if (pos < new_start || pos >= new_end) continue;
      TRY(insert(pos, 1, pos - new_start));
      count += 1;
    }
    if (count > new_count) return page_cells_mismatch(page, count, new_count);
    TRY(insert(new_start + count, new_count - count, count));
    if (p.cell_count() != new_count) return page_cells_mismatch(page, p.cell_count(), new_count);
    page.overflow_cells.clear();
    return {};
  }

  static Step finish(BTreeCursor& c) {
    BalanceState& st = c.balance_state_;
    BalanceInfo& info = *st.balance_info;
    BalanceContext& ctx = *st.context;
    const size_t usable = c.usable_space_;
    // Read afresh: the pages just allocated have grown the file.
    c.db_size_.reset();
    const uint32_t database_size = TRY_IO(c.database_size());
    const PageRef parent = c.stack_.top();
    const size_t k = ctx.sibling_count_new;
    const size_t old_count = info.sibling_count;
    const std::vector<CellView>& cells = ctx.cell_array.cell_payloads;
    const size_t total = cells.size();
    const auto& cnt = ctx.cell_array.cell_count_per_page_cumulative;
    const auto& old_cnt = ctx.old_cell_count_per_page_cumulative;
    const sq::PageType type = TRY(ctx.pages_to_balance_new[0]->page()->get().page_type());
    const bool leaf = sq::page_type_is_leaf(type);
    const bool table_leaf = type == sq::PageType::TableLeaf;
    auto page_at = [&](size_t j) -> Page& { return *ctx.pages_to_balance_new[j]->page(); };

    // The numbers the new pages end up with: ascending from left to right.
    std::array<uint32_t, 5> numbers{};
    for (size_t j = 0; j < k; ++j) numbers[j] = uint32_t(page_at(j).get_id());
    // At most five: an insertion sort (std::sort's threshold of sixteen reads to g++ 12 as past the array).
    for (size_t j = 1; j < k; ++j) {
      for (size_t i = j; i > 0 && numbers[i - 1] > numbers[i]; --i) std::swap(numbers[i - 1], numbers[i]);
    }

    // Every cell that changes its place (another page, or into or out of the parent) is measured
    // before the first byte changes; the cells that stay where they are need it only on a page that
    // is rebuilt, which measures them as it copies them. A page is rebuilt (laid out afresh,
    // compact) when the cells arriving do not fit in its gap; otherwise it is edited in place, its
    // leaving cells freed and the arriving ones put in the gap.
    std::array<bool, 5> rebuild{};
    // The room the cells arriving on each page take, pointers included.
    std::array<std::optional<size_t>, 5> arriving_bytes{};
    const CellMeasure measure(info, type, usable);
    {
      std::vector<CellView>& all = ctx.cell_array.cell_payloads;
      const size_t skip = table_leaf ? 0 : 1;
      // [a, b) minus [c, d), as up to two ranges; done with the bytes they take, pointers included.
      auto measure_difference = [&](size_t a, size_t b, size_t c, size_t d) -> Result<size_t> {
        size_t need = 0;
        auto range = [&](size_t from, size_t to) -> Result<void> {
          for (size_t i = from; i < to; ++i) need += TRY(measure.occupied_at(all, i)) + 2;
          return {};
        };
        if (c >= d) {
          TRY(range(a, b));
        } else {
          TRY(range(a, std::max(a, std::min(b, c))));
          TRY(range(std::min(b, std::max(a, d)), b));
        }
        return need;
      };
      for (size_t p = 0; p < std::max(k, old_count); ++p) {
        const size_t ns = p == 0 ? 0 : std::min(total, size_t(cnt[p - 1]) + skip);
        const size_t ne = p < k ? std::max(ns, size_t(cnt[p])) : ns;
        const size_t os = p == 0 ? 0 : std::min(total, size_t(old_cnt[p - 1]) + skip);
        const size_t oe = p < old_count ? std::max(os, size_t(old_cnt[p])) : os;
        // A cell leaving a page arrives on another one (or in the parent, as a divider measured
        // below), where it is measured.
        size_t arriving = TRY(measure_difference(ns, ne, os, oe));
        if (p + 1 < k) TRY(measure.measure_range(all, table_leaf ? cnt[p] - 1 : cnt[p], size_t(cnt[p]) + skip));
        if (p >= k) continue;
        if (p >= old_count) {
          // A new page: every cell it takes arrives.
          arriving_bytes[p] = arriving;
          continue;
        }
        const Page& page = page_at(p);
        // A cell waiting beside the page has to be placed when it stays.
        for (const pager::OverflowCell& ov : page.overflow_cells) {
          const size_t pos = os + ov.index;
          if (pos >= ns && pos < ne) arriving += occupied(ov.payload.size()) + 2;
        }
        const pager::PageInner& pi = page.get();
        const size_t pointers_end = pi.offset() + pi.header_size() + 2 * size_t(pi.cell_count());
        const size_t content = pi.cell_content_area();
        const size_t gap = content > pointers_end ? content - pointers_end : 0;
        // Edited in place when the gap takes the arriving cells; laid out afresh otherwise. Placing
        // them in the free blocks the leaving cells leave would cost less now, but leaves the page
        // fragmented: the next inserts that find no room in its gap then compact it, which costs
        // more than laying it out afresh here.
        rebuild[p] = arriving > gap;
        arriving_bytes[p] = arriving;
      }
    }

    {
      // A child pointer rewritten leaves the parent's free space as it was.
      const std::optional<size_t> parent_free = parent->get().buffer.known_free_space(usable);
      parent->get().write_u32_no_offset(info.rightmost_pointer, numbers[k - 1]);
      if (parent_free) keep_free_space(*parent, *parent_free, usable);
    }
    if (!leaf) page_at(k - 1).get().write_rightmost_ptr(ctx.last_old_rightmost);

    // The divider following new page j: built in st.new_divider, its bytes [0, the length given).
    auto build_divider = [&](size_t j) -> Result<size_t> {
      std::vector<uint8_t>& divider = st.new_divider;
      // The buffer, kept from balance to balance, is only ever grown for an index leaf's divider,
      // so it is allocated and zero-filled rarely.
      size_t divider_len = 0;
      if (table_leaf) {
        divider.clear();
        const CellView last = cells[cnt[j] - 1];
        auto [payload_size, n1] = TRY(read_varint(last));
        (void)payload_size;
        auto [rowid, n2] = TRY(read_varint(last.subspan(n1)));
        (void)n2;
        divider.assign(4, 0);
        put_be32(divider.data(), numbers[j]);
        write_varint_to_vec(rowid, divider);
        divider_len = divider.size();
      } else if (leaf) {
        // The left child's number, then the cell's bytes, written over the buffer kept from the
        // last divider without clearing it first.
        const CellView cell = cells[cnt[j]];
        divider_len = 4 + cell.size();
        if (divider.size() < divider_len) divider.resize(divider_len);
        put_be32(divider.data(), numbers[j]);
        std::memcpy(divider.data() + 4, cell.data(), cell.size());
      } else {
        const CellView cell = cells[cnt[j]];
        if (cell.size() < 4) return make_error(corrupt(fmt::format("interior cell of {} bytes", cell.size())));
        divider.assign(cell.begin(), cell.end());
        divider_len = divider.size();
        page_at(j).get().write_rightmost_ptr(balance_be32(divider.data()));
        put_be32(divider.data(), numbers[j]);
      }
      const uint32_t left_pointer = balance_be32(divider.data());
      VANTU_ASSERT(left_pointer != parent->get_id(), "divider names its own parent {}", left_pointer);
      VANTU_ASSERT(left_pointer == numbers[j], "divider left pointer {} is not page {}", left_pointer, numbers[j]);
      if (left_pointer > database_size)
        return make_error(corrupt(fmt::format(
            "invalid page number divider left pointer exceeds database number of pages | left_pointer={}, "
            "database_size={}",
            left_pointer, database_size)));
      return divider_len;
    };
    // The old dividers are still in the parent at cells first_divider_cell.. (one of them may be
    // waiting beside it, its only overflow cell). A new divider is written over an old one while
    // the parent keeps no overflow cell and has the room for the difference: its other cells stay
    // where they are, and most dividers take no more room than the ones they replace. The dividers
    // from `from` on are instead dropped and the new ones inserted, as a page that runs out of room
    // needs (the parent then keeps the new dividers that do not fit as overflow cells).
    {
      const size_t first_divider = info.first_divider_cell;
      const size_t old_dividers = old_count - 1, new_dividers = k - 1;
      auto drop_divider = [&](size_t idx) -> Result<void> {
        auto [start, len] = TRY(interior_cell_region(parent->get(), idx, usable));
        return drop_cell_region(*parent, idx, start, len, usable);
      };
      size_t from = 0;
      if (parent->overflow_cells.empty()) {
        const size_t both = std::min(old_dividers, new_dividers);
        for (size_t j = both; j < old_dividers; ++j) TRY(drop_divider(first_divider + both));
        // Where old divider `from` lies in the parent: one cell further left once a replaced
        // divider has been moved beside the parent (only a page whose free space is miscounted
        // can make it do so).
        size_t at = first_divider;
        for (; from < both; ++from) {
          const size_t idx = first_divider + from;
          const size_t len = TRY(build_divider(from));
          auto [start, old_len] = TRY(interior_cell_region(parent->get(), idx, usable));
          const size_t free = TRY(compute_free_space(*parent, usable));
          if (free + std::max<size_t>(old_len, 4) < std::max<size_t>(len, 4)) break;
          TRY(replace_cell(*parent, idx, start, old_len, std::span<const uint8_t>(st.new_divider.data(), len), usable));
          if (!parent->overflow_cells.empty()) {
            at = first_divider + from;
            ++from;
            break;
          }
          at = first_divider + from + 1;
        }
        for (size_t j = from; j < both; ++j) TRY(drop_divider(at));
      } else {
        // The divider waiting beside the parent is one of the old ones; the others lie in the
        // parent from first_divider_cell on.
        VANTU_ASSERT(parent->overflow_cells.size() == 1 && parent->overflow_cells[0].index >= first_divider &&
                         parent->overflow_cells[0].index < first_divider + old_dividers,
                     "parent {} keeps an overflow cell that is not a divider of this balance", parent->get_id());
        parent->overflow_cells.clear();
        for (size_t j = 1; j < old_dividers; ++j) TRY(drop_divider(first_divider));
      }
      for (size_t j = from; j < new_dividers; ++j) {
        const size_t len = TRY(build_divider(j));
        TRY(insert_into_cell(*parent, std::span<const uint8_t>(st.new_divider.data(), len), first_divider + j, usable));
      }
    }

    // Rewrite the pages, each only once every cell leaving it has reached its new page.
    std::array<bool, 5> rewritten{};
    for (int64_t i = 1 - int64_t(k); i < int64_t(k); ++i) {
      const size_t p = size_t(i < 0 ? -i : i);
      if (rewritten[p]) continue;
      if (i < 0 && cnt[p - 1] > old_cnt[p - 1]) continue;
      const size_t skip = table_leaf ? 0 : 1;
      const size_t new_start = p == 0 ? 0 : cnt[p - 1] + skip;
      const size_t old_start = p == 0 ? 0 : (p < old_count ? old_cnt[p - 1] + skip : total);
      VANTU_ASSERT(cnt[p] >= new_start, "page {} of the balance gets a negative cell count", p);
      if (rebuild[p])
        TRY(rebuild_page(type, page_at(p), new_start, cnt[p] - new_start, ctx.cell_array.cell_payloads, measure, usable,
                         st.rebuild_scratch));
      else TRY(edit_page(c, page_at(p), old_start, new_start, cnt[p] - new_start, cells, arriving_bytes[p]));
      rewritten[p] = true;
    }

    // A root left without cells takes over its only child's content, if it fits.
    size_t kept = k;
    if (parent->get_id() == uint64_t(c.root_page_) && parent->get().cell_count() == 0 && parent->overflow_cells.empty()) {
      Page& child = page_at(0);
      const size_t child_free = TRY(compute_free_space(child, usable));
      if (parent->get_id() != 1 || child_free >= 100) {
        VANTU_ASSERT(k == 1, "sibling_count_new == 1 | sibling_count_new={}", k);
        TRY(defragment_page(child, usable, -1));
        const pager::PageInner& ci = child.get();
        pager::PageInner& ri = parent->get();
        const size_t content = ci.cell_content_area();
        const size_t head = ci.header_size() + 2 * size_t(ci.cell_count());
        const uint8_t* src = ci.bytes().data();
        uint8_t* dst = ri.as_ptr().data();
        VANTU_ASSERT(ri.offset() + head <= content, "child content does not fit below the root header");
        std::memcpy(dst + content, src + content, usable - content);
        std::memcpy(dst + ri.offset(), src, head);
        TRY(ptrmap_refresh(c, *parent));
        kept = 0;
        c.stack_.set_cell_index(0);
      }
    }

    // Pages whose numbers already ascend from left to right (the usual case: every balance leaves
    // its pages so, and a page the file grows by takes the highest number) keep their contents.
    bool in_order = true;
    for (size_t j = 0; j < kept; ++j) in_order = in_order && page_at(j).get_id() == numbers[j];
    if (kept > 1 && !in_order) {
      // Hand each new page's content to the page object holding the number it was given.
      std::array<std::shared_ptr<Buffer>, 5> buffers;
      std::array<std::optional<size_t>, 5> free_space;
      for (size_t j = 0; j < k; ++j) {
        buffers[j] = page_at(j).get().buffer;
        free_space[j] = page_at(j).get().buffer.known_free_space(usable);
      }
      std::array<std::optional<PinGuard>, 5> reordered;
      for (size_t j = 0; j < k; ++j) {
        for (size_t o = 0; o < k; ++o) {
          if (!ctx.pages_to_balance_new[o] || ctx.pages_to_balance_new[o]->page()->get_id() != numbers[j]) continue;
          ctx.pages_to_balance_new[o]->page()->get().buffer = buffers[j];
          if (free_space[j]) keep_free_space(*ctx.pages_to_balance_new[o]->page(), *free_space[j], usable);
          reordered[j] = std::move(ctx.pages_to_balance_new[o]);
          ctx.pages_to_balance_new[o].reset();
          break;
        }
        VANTU_ASSERT(reordered[j].has_value(), "no new page numbered {}", numbers[j]);
      }
      ctx.pages_to_balance_new = std::move(reordered);
    }
    for (size_t j = 0; j < kept; ++j) {
      TRY(ptrmap_put(c, numbers[j], uint32_t(parent->get_id())));
      TRY(ptrmap_refresh(c, page_at(j)));
    }
    if (kept > 0) TRY(ptrmap_refresh(c, *parent));

    st.reusable_cell_payloads = std::move(ctx.cell_array.cell_payloads);
    st.context.reset();
    st.curr_page = kept;
    st.sibling_count_new = kept;
    c.db_size_.reset();
    st.sub_state = BalanceSubState::FreePages;
    return done();
  }

  static Step free_pages(BTreeCursor& c) {
    BalanceState& st = c.balance_state_;
    BalanceInfo& info = *st.balance_info;
    while (st.curr_page < info.sibling_count) {
      const PageRef page = info.pages_to_balance[st.curr_page]->page();
      TRY_IO(c.pager_->free_page(page, page->get_id()));
      st.curr_page += 1;
    }
    st.balance_info.reset();
    st.sub_state = BalanceSubState::Start;
    return done();
  }
};

Result<IOResult<void>> BTreeCursor::balance(std::optional<size_t> balance_ancestor_at_depth) {
  // The page Decide hands to the choice of siblings within this call.
  std::optional<PinGuard> child;
  for (;;) {
    switch (balance_state_.sub_state) {
      case BalanceSubState::Start:
        if (TRY(BalanceOps::start(*this, balance_ancestor_at_depth))) return IOResult<void>::Done();
        break;
      case BalanceSubState::BalanceRoot: TRY_IO(BalanceOps::balance_root(*this)); break;
      case BalanceSubState::Decide: TRY(BalanceOps::decide(*this, child)); break;
      case BalanceSubState::Quick: TRY_IO(BalanceOps::quick(*this)); break;
      case BalanceSubState::NonRootPickSiblings: TRY_IO(BalanceOps::pick_siblings(*this, child)); break;
      case BalanceSubState::NonRootDoBalancing: TRY_IO(BalanceOps::do_balancing(*this)); break;
      case BalanceSubState::NonRootDoBalancingAllocate: TRY_IO(BalanceOps::allocate(*this)); break;
      case BalanceSubState::NonRootDoBalancingFinish: TRY_IO(BalanceOps::finish(*this)); break;
      case BalanceSubState::FreePages: TRY_IO(BalanceOps::free_pages(*this)); break;
    }
  }
}

}  // namespace vantu::core::storage::btree
