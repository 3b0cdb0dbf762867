// The B-tree cursor's read side: the page stack, moving to the root and to the rightmost leaf,
// seeking by rowid or index key, stepping in both directions, reading records and rowids (with
// overflow chains), counting entries, and saving and restoring positions.
//
// Descent and stepping states:
//   seek:  Start -> (InteriorPageBinarySearch)* -> FoundLeaf -> (LeafPageBinarySearch) -> Start (result)
//          A level's search runs on locals; its state is written (the two BinarySearch states) only
//          when the descent stops for I/O part way, so that the call made again resumes it there.
//   step:  a child that could not be read yet is kept as the pending child and read first on the
//          next call of the same direction.
// Ownership and threading: see btree.hpp.
#include "engine/storage/btree/btree.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/assert.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::storage::btree {

using sqlite3_ondisk::BTreeCell;
using sqlite3_ondisk::IndexInteriorCell;
using sqlite3_ondisk::IndexLeafCell;
using sqlite3_ondisk::PageType;
using sqlite3_ondisk::TableInteriorCell;
using sqlite3_ondisk::TableLeafCell;

// An index seek's key as the narrowing of its searches reads it (NarrowKey and its parts), outside
// the unnamed namespace below so that move_to, declared in btree.hpp, can take it.

// The kind of a seek's first key value that the searches of this file compare inline with the
// entries' first columns (Any: FirstColumnKey::decide compares it).
enum class FirstKind : uint8_t { Any, Text, Int };

// How the narrowing treats an entry whose first column equals a key of that one value: such an
// entry compares as the seek's tie (`tie`, the sign of tie_for), and an equal one goes the way the
// operator's search goes past an equal entry (`equal_dir`: 1 left for GE, -1 right for LE). `whole`
// is false for a longer key, whose other values then decide (the narrowing stops there).
struct EqualFirstColumn {
  bool whole = false;
  int tie = 0;
  int equal_dir = 0;
};

// The key's second value when it is the last and an integer (the rowid an entry is written or
// deleted under, most often), for the narrowing to go on with past entries equal to the key in
// their first column; `on` is false for any other key.
struct SecondIntegerKey {
  bool on = false;
  bool desc = false;  // the index's second column sorts descending
  int64_t want = 0;
};

// What the narrowing of every level of one seek reads of its key and operator: the kind of the
// key's first value (Text: a text under the binary collation; Int: an integer; Any: neither, which
// FirstColumnKey decides), that value, the first column's sort order, and how entries equal to the
// key in their first column are decided (EqualFirstColumn, SecondIntegerKey). Built once for a
// seek: index_seek makes it and hands it to the descent (move_to), whose leaf it then narrows too.
struct NarrowKey {
  FirstKind kind = FirstKind::Any;
  bool desc = false;
  bool long_text = false;  // a text key of eight bytes or more
  EqualFirstColumn eq;
  SecondIntegerKey second;
  std::string_view text;
  int64_t integer = 0;
  uint64_t word = 0;   // text_word of the text
  uint64_t word2 = 0;  // text_word of its bytes past the first eight (a long text's)
};

namespace {

// The big-endian 32-bit number at `pos` (its four bytes within `b`), read as one load: the compiler
// does not merge the four byte loads of the shifted form into one.
[[gnu::always_inline]] inline uint32_t btree_be32(std::span<const uint8_t> b, size_t pos) {
  uint32_t be;
  std::memcpy(&be, b.data() + pos, 4);
  return __builtin_bswap32(be);
}

// Header fields read inline on the hot paths of this file (the page's own accessors read the same).
[[gnu::always_inline]] inline uint16_t cell_count_of(const pager::PageInner& p) {
  const uint8_t* b = p.buffer.data();
  const size_t at = p.offset() + 3;
  VANTU_ASSERT(b != nullptr && at + 2 <= p.buffer.size(), "page header outside its buffer");
  return uint16_t(b[at] << 8 | b[at + 1]);
}
[[gnu::always_inline]] inline bool is_leaf_page(const pager::PageInner& p) {
  const uint8_t* b = p.buffer.data();
  const size_t at = p.offset();
  VANTU_ASSERT(b != nullptr && at < p.buffer.size(), "page header outside its buffer");
  return b[at] > 5;
}

// The first twelve bytes of the page's B-tree header (an interior page's whole header), read in
// place after one bounds test; null when the buffer is missing or too short for them (no page
// buffer is). The checks of a kept path read a few fields of each of its levels through it.
[[gnu::always_inline]] inline const uint8_t* header_bytes_of(const pager::PageInner& p) {
  const uint8_t* b = p.buffer.data();
  const size_t at = p.offset();
  return b != nullptr && at + 12 <= p.buffer.size() ? b + at : nullptr;
}
[[gnu::always_inline]] inline uint32_t header_be32(const uint8_t* h, size_t pos) {
  uint32_t be;
  std::memcpy(&be, h + pos, 4);
  return __builtin_bswap32(be);
}

// The page's type byte, read in place.
[[gnu::always_inline]] inline uint8_t page_type_of(const pager::PageInner& p) {
  const uint8_t* b = p.buffer.data();
  VANTU_ASSERT(b != nullptr && p.offset() < p.buffer.size(), "page header outside its buffer");
  return b[p.offset()];
}

[[gnu::always_inline]] inline bool is_table_page(const pager::PageInner& p) {
  const uint8_t* b = p.buffer.data();
  VANTU_ASSERT(b != nullptr && p.offset() < p.buffer.size(), "page header outside its buffer");
  return sqlite3_ondisk::page_type_byte_is_table(b[p.offset()]);
}

// The header of a page a descent stands on, its buffer checked once for every header read of that
// level (an interior page's 12 header bytes lie within any page's buffer): the descents read the
// type and cell count through it instead of asking each accessor above to check again.
[[gnu::always_inline]] inline const uint8_t* page_header(const pager::PageInner& p) {
  const uint8_t* b = p.buffer.data();
  VANTU_ASSERT(b != nullptr && p.offset() + 12 <= p.buffer.size(), "page header outside its buffer");
  return b + p.offset();
}
[[gnu::always_inline]] inline uint16_t header_cell_count(const uint8_t* h) { return uint16_t(h[3] << 8 | h[4]); }

// The start of cell `idx` of an interior page of `type`, read in place; nothing when the page is of
// another type or the pointer leaves too little room (the general reader then reports it).
std::optional<size_t> interior_cell_start(const pager::PageInner& p, PageType type, int32_t idx) {
  const auto b = p.bytes();
  if (p.read_u8(0) != uint8_t(type)) return std::nullopt;
  const size_t ptr = p.offset() + 12 + 2 * size_t(idx);
  if (ptr + 2 > b.size()) return std::nullopt;
  const size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
  if (pos + 4 >= b.size()) return std::nullopt;
  return pos;
}

Result<int64_t> cell_rowid(const pager::PageInner& p, int32_t idx, size_t usable) {
  if (is_leaf_page(p)) return p.cell_table_leaf_read_rowid(size_t(idx));
  if (auto pos = interior_cell_start(p, PageType::TableInterior, idx)) {
    const auto b = p.bytes();
    uint64_t v = 0;
    if (vantu::core::read_varint_raw(b.data() + *pos + 4, b.size() - *pos - 4, &v) != 0) return int64_t(v);
  }
  BTreeCell cell = TRY(p.cell_get(size_t(idx), usable));
  if (auto* c = std::get_if<TableInteriorCell>(&cell)) return c->rowid;
  return make_error(corrupt("table cell expected"));
}

// The child number of cell `idx` of page `p` read by the checked cell reader. Out of line: the
// descents inline left_child_of_type, and this path (a cell that does not read in place) would
// otherwise take room in their frames and registers.
[[gnu::noinline, gnu::cold]] Result<uint32_t> checked_left_child(const pager::PageInner& p, int32_t idx, size_t usable) {
  BTreeCell cell = TRY(p.cell_get(size_t(idx), usable));
  if (auto* c = std::get_if<TableInteriorCell>(&cell)) return c->left_child_page;
  if (auto* c = std::get_if<IndexInteriorCell>(&cell)) return c->left_child_page;
  return make_error(corrupt("interior cell expected"));
}

// The child number of cell `idx` of page `p` whose type byte is `type`.
[[gnu::always_inline]] inline Result<uint32_t> left_child_of_type(const pager::PageInner& p, uint8_t type, int32_t idx,
                                                                  size_t usable) {
  // Both interior kinds start a cell with the child's number: read in place after one type test.
  if (type == uint8_t(PageType::TableInterior) || type == uint8_t(PageType::IndexInterior)) {
    const auto b = p.bytes();
    const size_t ptr = p.offset() + 12 + 2 * size_t(idx);
    if (ptr + 2 <= b.size()) {
      const size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
      if (pos + 4 < b.size()) return btree_be32(b, pos);
    }
  }
  return checked_left_child(p, idx, usable);
}
[[gnu::always_inline]] inline Result<uint32_t> left_child(const pager::PageInner& p, int32_t idx, size_t usable) {
  return left_child_of_type(p, page_type_of(p), idx, usable);
}

// A left child that is its own parent, reported. Out of line, as checked_left_child is.
[[gnu::noinline, gnu::cold]] Result<uint32_t> child_is_its_page(int32_t cell, uint32_t page_id) {
  return make_error(corrupt(
      fmt::format("corrupt: current page and left child page are the same | cell={}, page_id={}", cell, page_id)));
}

// The child an interior page's search descends to: the left child of cell `nearest`, or the
// right-most child when no cell reached the key (-1). The stack's top is left on that cell. `type`
// is the page's type byte.
[[gnu::always_inline]] inline Result<uint32_t> interior_child(const pager::PageInner& c, uint8_t type, uint32_t page_id,
                                                              PageStack& stack, int64_t nearest, int64_t n,
                                                              size_t usable) {
  if (nearest >= 0) {
    const int32_t i = int32_t(nearest);
    const uint32_t child = TRY(left_child_of_type(c, type, i, usable));
    if (child == page_id) [[unlikely]]
      return child_is_its_page(i, page_id);
    stack.set_cell_index(i);
    return child;
  }
  // An interior page's right-most child is the header's four bytes at 8 (within the 12 bytes
  // page_header found in the buffer), read in place; any other type goes through the accessor.
  uint32_t rm;
  if (type == uint8_t(PageType::TableInterior) || type == uint8_t(PageType::IndexInterior)) {
    rm = header_be32(page_header(c), 8);
  } else {
    const std::optional<uint32_t> checked = TRY(c.rightmost_pointer());
    VANTU_ASSERT(checked.has_value(), "we shall not go back up! The only way is down the slope");
    rm = *checked;
  }
  stack.set_cell_index(int32_t(n + 1));
  return rm;
}

struct PayloadView {
  std::span<const uint8_t> local;
  uint64_t size = 0;
  std::optional<uint32_t> first_overflow;
};

std::optional<PayloadView> payload_of(const BTreeCell& cell) {
  if (auto* c = std::get_if<TableLeafCell>(&cell)) return PayloadView{c->payload, c->payload_size, c->first_overflow_page};
  if (auto* c = std::get_if<IndexLeafCell>(&cell)) return PayloadView{c->payload, c->payload_size, c->first_overflow_page};
  if (auto* c = std::get_if<IndexInteriorCell>(&cell))
    return PayloadView{c->payload, c->payload_size, c->first_overflow_page};
  return std::nullopt;
}

// The comparison result a fully equal key prefix gives, by operator.
[[gnu::always_inline]] inline std::strong_ordering tie_for(SeekOp op) {
  switch (op.kind) {
    case SeekOp::Kind::GE: return op.eq_only ? std::strong_ordering::equal : std::strong_ordering::greater;
    case SeekOp::Kind::GT: return std::strong_ordering::less;
    case SeekOp::Kind::LE: return op.eq_only ? std::strong_ordering::equal : std::strong_ordering::less;
    case SeekOp::Kind::LT: return std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// The comparison of an index cell whose payload continues on overflow pages with `key`, taken from
// the bytes on the page alone whenever they decide it: the leading columns whose bodies lie whole on
// the page, then the start of the first column that runs on (a text under Binary or a blob, against
// a key value of the same kind) whose local bytes already differ from the key's, or hold all of a
// shorter key value. Nothing when the rest of the payload is needed (or the local bytes do not
// parse: the full read then reports it).
std::optional<int> compare_local_index_prefix(const pager::PageInner& page, int32_t idx, std::span<const ValueRef> key,
                                              const IndexInfo& info, SeekOp op, size_t usable) {
  auto cell = page.cell_get(size_t(idx), usable);
  if (!cell) return std::nullopt;
  const std::optional<PayloadView> pv = payload_of(*cell);
  if (!pv || !pv->first_overflow) return std::nullopt;
  const std::span<const uint8_t> local = pv->local;
  uint64_t header = 0;
  size_t pos = vantu::core::read_varint_raw(local.data(), local.size(), &header);
  if (pos == 0 || header > local.size()) return std::nullopt;
  // The leading columns whose bodies lie whole on the page; `cut` is the serial type of the one that
  // runs past the page, starting at `cut_start`.
  const size_t compared = std::min(key.size(), info.key_info.size());
  size_t whole = 0;
  uint64_t body_end = header, cut_start = 0;
  std::optional<uint64_t> cut;
  while (whole < compared && pos < header) {
    uint64_t st = 0;
    const size_t n = vantu::core::read_varint_raw(local.data() + pos, size_t(header) - pos, &st);
    if (n == 0 || serial_type_is_reserved(st)) return std::nullopt;
    pos += n;
    const uint64_t start = body_end;
    body_end += serial_type_body_size(st);
    if (body_end > local.size()) {
      cut = st;
      cut_start = start;
      break;
    }
    ++whole;
  }
  if (whole > 0) {
    auto o = compare_records_generic(local, key.first(whole), info.key_info, 0, std::strong_ordering::equal);
    if (!o) return std::nullopt;
    if (*o != 0) return sign(*o);
    // Every compared column was equal: decided only when they were all of the key's.
    if (whole == compared) return sign(tie_for(op));
  }
  if (!cut || *cut < 12) return std::nullopt;
  // The column that runs on: its local bytes against the key value's, in byte order.
  const ValueRef k = key[whole];
  const KeyInfo& ki = info.key_info[whole];
  const bool text = (*cut & 1) != 0;
  if (text ? !k.is_text() || ki.collation.kind() != CollationSeq::Kind::Binary : !k.is_blob()) return std::nullopt;
  const std::span<const uint8_t> want = k.as_bytes();
  const size_t have = local.size() - size_t(cut_start);
  const size_t m = std::min(have, want.size());
  int c = m == 0 ? 0 : std::memcmp(local.data() + cut_start, want.data(), m);
  // Equal so far: the stored value is longer than the local bytes, so a key value that ends
  // within them is the smaller.
  if (c == 0 && m == want.size()) c = 1;
  if (c == 0) return std::nullopt;
  return sign(apply_sort_order(c <=> 0, ki.sort_order));
}

// The keys of an index page's cells read in place for a binary search: the page's type, the start
// of its cell pointer array and the largest payload kept whole on the page are read once, then each
// probe costs its pointer and the payload-size varint. A probe whose payload spills to overflow
// pages or whose bytes do not parse gives nothing; the copying path then reads it (and reports any
// damage).
class IndexProbe {
 public:
  IndexProbe() = default;  // probes nothing: every probe falls back to the copying path
  IndexProbe(const pager::PageInner& p, size_t usable)
      : IndexProbe(p, page_type_of(p), usable,
                   sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, usable)) {}
  // With the page's type already read and the largest local payload (`max_local`, the same for
  // every page of the file) worked out once for a whole descent.
  [[gnu::always_inline]] IndexProbe(const pager::PageInner& p, uint8_t type, size_t usable, size_t max_local) {
    const std::span<const uint8_t> bytes = p.bytes();
    b_ = bytes.data();
    len_ = bytes.size();
    end_ = std::min(len_, usable);
    interior_ = type == uint8_t(PageType::IndexInterior);
    ok_ = interior_ || type == uint8_t(PageType::IndexLeaf);
    ptrs_ = p.offset() + (interior_ ? 12 : 8);
    skip_ = interior_ ? 4 : 0;
    max_local_ = max_local;
  }
  [[gnu::always_inline]] std::optional<std::span<const uint8_t>> at(int64_t idx) const {
    const size_t ptr = ptrs_ + 2 * size_t(idx);
    if (!ok_ || ptr + 2 > len_) return std::nullopt;
    uint16_t be;  // the big-endian cell pointer, one 16-bit load
    std::memcpy(&be, b_ + ptr, 2);
    const size_t pos = size_t(__builtin_bswap16(be)) + skip_;
    if (pos >= end_) return std::nullopt;
    uint64_t size = b_[pos];
    size_t k = 1;
    if (size >= 0x80) {
      k = vantu::core::read_varint_raw(b_ + pos, end_ - pos, &size);
      if (k == 0) return std::nullopt;
    }
    if (size > max_local_ || size > end_ - pos - k) return std::nullopt;
    return std::span<const uint8_t>(b_ + pos + k, size_t(size));
  }
  // Whether this is an index page whose first `n` cell pointers lie within it: a search over those
  // cells asks it once and then probes with at_within.
  // (`n` is at most a page's cell count, so the sum cannot wrap.)
  bool ok_within(int64_t n) const { return ok_ && n >= 0 && ptrs_ + 2 * size_t(n) <= len_; }
  bool interior() const { return interior_; }  // an index interior page (else a leaf, or nothing to probe)
  // The fields ShortEntryProbe reads the page through.
  const uint8_t* bytes() const { return b_; }
  size_t length() const { return len_; }
  size_t end() const { return end_; }
  size_t pointers() const { return ptrs_; }
  size_t max_local() const { return max_local_; }
  size_t skip() const { return skip_; }
  // at() for a cell whose pointer ok_within placed on the page: the same answer, as the payload's
  // start and size (false for nothing).
  [[gnu::always_inline]] bool at_within(int64_t idx, const uint8_t** payload, size_t* size) const {
    uint16_t be;
    std::memcpy(&be, b_ + ptrs_ + 2 * size_t(idx), 2);
    const size_t pos = size_t(__builtin_bswap16(be)) + skip_;
    if (pos >= end_) return false;
    size_t n = b_[pos];
    size_t k = 1;
    if (n >= 0x80) [[unlikely]] {
      uint64_t v = 0;
      k = vantu::core::read_varint_raw(b_ + pos, end_ - pos, &v);
      if (k == 0 || v > max_local_) return false;
      n = size_t(v);
    }
    if (n > max_local_ || n > end_ - pos - k) return false;
    *payload = b_ + pos + k;
    *size = n;
    return true;
  }

 private:
  const uint8_t* b_ = nullptr;
  size_t len_ = 0;
  size_t end_ = 0;
  size_t ptrs_ = 0;
  size_t max_local_ = 0;
  size_t skip_ = 0;  // the left child's 4 bytes before an interior cell's payload size
  bool interior_ = false;
  bool ok_ = false;
};

// A varint of an index entry's header: its size and serial types nearly always take one byte each,
// read here; longer ones go to the varint reader. The bytes read, 0 when none parse.
[[gnu::always_inline]] inline size_t read_short_varint(const uint8_t* at, size_t avail, uint64_t* v) {
  if (avail != 0 && at[0] < 0x80) {
    *v = at[0];
    return 1;
  }
  return vantu::core::read_varint_raw(at, avail, v);
}

// compare_plain_columns' reading from column `first` on, the entry's header `header` bytes long,
// that column's serial type at `pos` and its body at `off` (the columns before it equal to the key's).
// Serial types nearly always take one byte each: those are read here, longer ones by the varint reader.
[[gnu::always_inline]] inline std::optional<int> compare_plain_columns_from(std::span<const uint8_t> rec, size_t header,
                                                                           size_t pos, size_t off, size_t first,
                                                                           std::span<const ValueRef> key,
                                                                           const IndexInfo& info,
                                                                           std::strong_ordering tie) {
  const size_t n = rec.size();
  const uint8_t* p = rec.data();
  const size_t compared = std::min(key.size(), info.key_info.size());
  for (size_t i = first; i < compared && pos < header; ++i) {
    uint64_t st = 0;
    const size_t k = read_short_varint(p + pos, header - pos, &st);
    if (k == 0 || serial_type_is_reserved(st)) return std::nullopt;
    pos += k;
    const uint64_t size = serial_type_body_size(st);
    if (size > n - off) return std::nullopt;
    const ValueRef& v = key[i];
    int c;
    if (v.is_null()) {
      // (A stored real is left to the full comparison: NaN bits read as NULL.)
      if (st == 7) return std::nullopt;
      c = st == 0 ? 0 : 1;
    } else if (st == 0) {
      c = -1;
    } else if (v.is_integer() && ((st >= 1 && st <= 6) || st == 8 || st == 9)) {
      int64_t stored = int64_t(st) - 8;
      if (st <= 6) {
        uint64_t u = p[off] & 0x80 ? ~uint64_t(0) : 0;
        for (size_t b = 0; b < size; ++b) u = u << 8 | p[off + b];
        stored = int64_t(u);
      }
      const int64_t want = v.as_integer();
      c = stored < want ? -1 : stored > want ? 1 : 0;
    } else if (v.is_text() && st >= 13 && (st & 1) != 0 &&
               info.key_info[i].collation.kind() == CollationSeq::Kind::Binary) {
      const std::string_view want = v.as_text();
      const size_t m = std::min(size_t(size), want.size());
      c = m == 0 ? 0 : std::memcmp(p + off, want.data(), m);
      if (c == 0) c = size < want.size() ? -1 : size > want.size() ? 1 : 0;
    } else {
      return std::nullopt;
    }
    if (c != 0) return sign(apply_sort_order(c <=> 0, info.key_info[i].sort_order));
    off += size_t(size);
  }
  return sign(tie);
}

// A stored index entry against a seek's key, read in place column by column while each compared
// column is a NULL, an integer, or a text under the binary collation on both sides: the order the
// full comparison gives (NULL below everything, integers by value, texts by bytes then length, the
// sort order applied, `tie` when all are equal). Nothing for any other pair of values, a header or
// body that does not parse, or a body running past the entry: the full comparison then decides it
// or reports the damage. The entry a seek is after (its first column equal to the key's) is decided
// here, with the rowid that follows it.
[[gnu::noinline]] std::optional<int> compare_plain_columns(std::span<const uint8_t> rec, std::span<const ValueRef> key,
                                                           const IndexInfo& info, std::strong_ordering tie) {
  // A key whose first value this reading cannot compare (a float or blob, a text under another
  // collation) gives up before the header is read.
  if (key.empty() || info.key_info.empty()) return std::nullopt;
  if (const ValueRef first = key[0]; first.is_text() ? info.key_info[0].collation.kind() != CollationSeq::Kind::Binary
                                                     : !first.is_null() && !first.is_integer())
    return std::nullopt;
  const size_t n = rec.size();
  const uint8_t* p = rec.data();
  uint64_t header = 0;
  const size_t pos = n == 0 ? 0 : read_short_varint(p, n, &header);
  if (pos == 0 || header > n) return std::nullopt;
  return compare_plain_columns_from(rec, size_t(header), pos, size_t(header), 0, key, info, tie);
}

// The same for an entry whose first column equals the key's, from its second column on (`pos` and
// `off` where that column's serial type and body begin).
[[gnu::noinline]] std::optional<int> compare_plain_columns_after_first(std::span<const uint8_t> rec, size_t header,
                                                                       size_t pos, size_t off,
                                                                       std::span<const ValueRef> key,
                                                                       const IndexInfo& info,
                                                                       std::strong_ordering tie) {
  return compare_plain_columns_from(rec, header, pos, off, 1, key, info, tie);
}

// The bounds of an index page's binary search after the probes that the key's first column alone
// decided, and the last cell of each side: `above` the last probe whose entry sorts after the key
// (the search went left of it), `below` the last whose entry sorts before it, `equal` the last whose
// entry equals it (only for a key of one value, or of a value and an integer, sought with an
// operator whose tie is equality; -1 for none).
struct FirstColumnNarrowing {
  int64_t lo, hi;
  int64_t above = -1, below = -1, equal = -1;
};

// The order of a stored index entry against a key whose first value is the text `want` under the
// binary collation, from the entry's first column alone: FirstColumnKey::decide's answer for a text
// key (-1 or 1, `desc` applied; 0 when the first columns are equal or it cannot tell), with the byte
// comparison inline. For equal first columns, `equal_end` (when given) is set to where the entry's
// second value begins; it is left alone when this reading cannot tell.
[[gnu::always_inline]] inline int decide_by_first_text(const uint8_t* payload, size_t n, std::string_view want,
                                                       bool desc, size_t* equal_end = nullptr) {
  size_t st = 0;
  const size_t body = first_value_in_place(payload, n, &st);
  if (body == 0 || st < 13 || (st & 1) == 0) return 0;
  const size_t len = (st - 13) >> 1;
  if (len > n - body) return 0;
  const int c = compare_binary_text(payload + body, len, reinterpret_cast<const uint8_t*>(want.data()), want.size());
  if (c == 0 && equal_end) *equal_end = body + len;
  return desc ? -c : c;
}

// The same from the entry's first column for an integer key `want`: FirstColumnKey::decide's answer
// for it (0 for equal first columns, or a first column it does not read as an integer), the stored
// integer read by its width; `equal_end` as for a text.
[[gnu::always_inline]] inline int decide_by_first_int(const uint8_t* payload, size_t n, int64_t want, bool desc,
                                                      size_t* equal_end = nullptr) {
  size_t st = 0;
  const size_t body = first_value_in_place(payload, n, &st);
  if (body == 0) return 0;
  int64_t v;
  if (st == 8 || st == 9) {
    v = int64_t(st) - 8;
  } else {
    if (st < 1 || st > 6) return 0;
    const uint8_t* p = payload + body;
    const size_t left = n - body;
    switch (st) {
      case 1:
        if (left < 1) return 0;
        v = int8_t(p[0]);
        break;
      case 2:
        if (left < 2) return 0;
        v = int16_t(uint16_t(p[0] << 8 | p[1]));
        break;
      case 3:
        if (left < 3) return 0;
        v = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8;
        break;
      case 4: {
        if (left < 4) return 0;
        uint32_t be;
        std::memcpy(&be, p, 4);
        v = int32_t(__builtin_bswap32(be));
        break;
      }
      case 5: {
        if (left < 6) return 0;
        uint64_t u = 0;
        std::memcpy(&u, p, 6);
        v = int64_t(__builtin_bswap64(u)) >> 16;
        break;
      }
      default: {
        if (left < 8) return 0;
        uint64_t be;
        std::memcpy(&be, p, 8);
        v = int64_t(__builtin_bswap64(be));
        break;
      }
    }
  }
  if (v == want) {
    if (equal_end) *equal_end = body + size_t(serial_type_body_size(st));
    return 0;
  }
  const int c = v < want ? -1 : 1;
  return desc ? -c : c;
}

// The integer of serial type 1 to 6, 8 or 9 whose body starts at `p` (`left` bytes on), read by
// its width; false for any other serial type or a body running past the entry.
[[gnu::always_inline]] inline bool stored_integer(size_t st, const uint8_t* p, size_t left, int64_t* v) {
  if (st == 8 || st == 9) {
    *v = int64_t(st) - 8;
    return true;
  }
  if (st < 1 || st > 6 || kSerialTypeSizes[st] > left) return false;
  switch (st) {
    case 1: *v = int8_t(p[0]); break;
    case 2: *v = int16_t(uint16_t(p[0] << 8 | p[1])); break;
    case 3: *v = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8; break;
    case 4: {
      uint32_t be;
      std::memcpy(&be, p, 4);
      *v = int32_t(__builtin_bswap32(be));
      break;
    }
    case 5: {
      uint64_t u = 0;
      std::memcpy(&u, p, 6);
      *v = int64_t(__builtin_bswap64(u)) >> 16;
      break;
    }
    default: {
      uint64_t be;
      std::memcpy(&be, p, 8);
      *v = int64_t(__builtin_bswap64(be));
      break;
    }
  }
  return true;
}

[[gnu::always_inline]] inline FirstKind first_kind_of(RecordCompare strategy, std::span<const ValueRef> key,
                                                      const IndexInfo& info) {
  if (key.empty() || info.key_info.empty()) return FirstKind::Any;
  if (strategy.kind() == RecordCompare::Kind::String && key[0].is_text() &&
      info.key_info[0].collation == CollationSeq::Binary())
    return FirstKind::Text;
  if (strategy.kind() == RecordCompare::Kind::Int && key[0].is_integer()) return FirstKind::Int;
  return FirstKind::Any;
}

// One index cell against a seek's key, compared where it lies on the page: the key's first column
// decides most probes of a binary search without a call, the plain in-place reading of the other
// columns most of the rest (the entry sought among them; for an integer or binary text first value,
// the entry's first column found equal is not read again), the strategy's full comparison anything
// else. Nothing for a cell that spills to overflow pages or does not parse, nor when the comparison
// fails: the copying path (BTreeCursor::compare_index_cell) compares it then, or reports the damage.
class InPlaceIndexCompare {
 public:
  InPlaceIndexCompare(const IndexProbe& keys, const FirstColumnKey& first, RecordCompare strategy,
                      std::span<const ValueRef> key, const IndexInfo* info, std::strong_ordering tie)
      : InPlaceIndexCompare(keys, first, strategy, key, info, tie,
                            info ? first_kind_of(strategy, key, *info) : FirstKind::Any) {}
  // With the key's first kind (first_kind_of) found once for a whole descent.
  [[gnu::always_inline]] InPlaceIndexCompare(const IndexProbe& keys, const FirstColumnKey& first,
                                             RecordCompare strategy, std::span<const ValueRef> key,
                                             const IndexInfo* info, std::strong_ordering tie, FirstKind kind)
      : keys_(keys), first_(first), strategy_(strategy), key_(key), info_(info), tie_(tie), kind_(kind),
        desc_(kind_ != FirstKind::Any && info->key_info[0].sort_order == SortOrder::Desc) {}
  const IndexProbe& probe() const { return keys_; }
  [[gnu::always_inline]] std::optional<int> at(int64_t idx) const {
    const std::optional<std::span<const uint8_t>> local = keys_.at(idx);
    if (!local) return std::nullopt;
    if (kind_ != FirstKind::Any) {
      // The first columns compared here; equal ones leave the rest to the reading after them.
      size_t equal_end = 0;
      const int c = kind_ == FirstKind::Text
                        ? decide_by_first_text(local->data(), local->size(), key_[0].as_text(), desc_, &equal_end)
                        : decide_by_first_int(local->data(), local->size(), key_[0].as_integer(), desc_, &equal_end);
      if (c != 0) return c;
      if (equal_end != 0) {
        // A key of one value is decided by its tie once the first columns are equal.
        if (key_.size() == 1) return sign(tie_);
        const uint8_t* p = local->data();
        // (first_value_in_place, which the decision read, takes a one-byte header and a first
        // serial type of one or two bytes.)
        const size_t second = p[1] < 0x80 ? 2 : 3;
        // A key of a value and an integer (the rowid an entry is written or deleted under, most
        // often) is decided by the entry's second column when it holds an integer:
        // compare_plain_columns_after_first's answer, read here.
        if (key_.size() == 2 && key_[1].is_integer() && info_->key_info.size() >= 2 && second < p[0] &&
            p[second] < 0x80) {
          int64_t stored;
          if (stored_integer(p[second], p + equal_end, local->size() - equal_end, &stored)) {
            const int64_t want = key_[1].as_integer();
            if (stored == want) return sign(tie_);
            const int c = stored < want ? -1 : 1;
            return info_->key_info[1].sort_order == SortOrder::Desc ? -c : c;
          }
        }
        if (const std::optional<int> plain =
                compare_plain_columns_after_first(*local, p[0], second, equal_end, key_, *info_, tie_))
          return plain;
        return full(*local);
      }
    } else if (const int c = first_.decide(local->data(), local->size()); c != 0) {
      return c;
    }
    if (const std::optional<int> plain = compare_plain_columns(*local, key_, *info_, tie_)) return plain;
    return full(*local);
  }

 private:
  // The strategy's comparison of the whole entry.
  std::optional<int> full(std::span<const uint8_t> local) const {
    const Result<std::strong_ordering> o = strategy_.compare(local, key_, *info_, 0, tie_);
    if (!o) [[unlikely]]
      return std::nullopt;
    return sign(*o);
  }

  const IndexProbe keys_;  // a copy, kept in registers across the search's stores
  const FirstColumnKey& first_;
  RecordCompare strategy_;
  std::span<const ValueRef> key_;
  const IndexInfo* info_;  // null only with a probe of nothing (a table's search)
  std::strong_ordering tie_;
  FirstKind kind_;
  bool desc_;  // the first column sorts descending (for kind_ Text or Int)
};

// One decided probe of the narrowing at `mid`: `c` orders the entry against the key (the sort order
// applied), 0 for an entry equal in its first column to a key of that one value, which then orders
// as the seek's tie (and an equal one goes eq.equal_dir's way).
[[gnu::always_inline]] inline void narrow_at(int c, int64_t mid, EqualFirstColumn eq, FirstColumnNarrowing& n) {
  if (c == 0) {
    c = eq.tie;
    if (c == 0) {
      n.equal = mid;
      if (eq.equal_dir > 0) n.hi = mid - 1;
      else n.lo = mid + 1;
      return;
    }
  }
  if (c > 0) {
    n.above = mid;
    n.hi = mid - 1;
  } else {
    n.below = mid;
    n.lo = mid + 1;
  }
}

// Runs a binary search over cells [lo, hi] of an index page for as long as each probe's first
// column differs from the key's (most probes: every one but those at the entries equal to the key
// in their first column) and stops at the first probe it cannot decide so, leaving that one to the
// full comparison. Its decisions are those InPlaceIndexCompare::at gives for the same cells: `first`
// decides them, or for a text key under the binary collation (`text`) decide_by_first_text, for an
// integer key (`integer`) decide_by_first_int. For those two, an entry equal to a key of one value
// (`eq.whole`) is decided too, by the seek's tie, and the search goes on past it.
template <FirstKind kKind>
[[gnu::always_inline]] inline FirstColumnNarrowing narrow_by_first_column_as(const IndexProbe& keys,
                                                                             const FirstColumnKey& first,
                                                                             std::string_view text, int64_t integer,
                                                                             bool desc, EqualFirstColumn eq,
                                                                             int64_t lo, int64_t hi) {
  FirstColumnNarrowing n{lo, hi};
  while (n.lo <= n.hi) {
    const int64_t mid = (n.lo + n.hi) >> 1;
    const std::optional<std::span<const uint8_t>> local = keys.at(mid);
    if (!local) break;
    size_t equal_end = 0;  // set by the two in-place readers for an equal first column
    const int c = kKind == FirstKind::Text  ? decide_by_first_text(local->data(), local->size(), text, desc,
                                                                   eq.whole ? &equal_end : nullptr)
                  : kKind == FirstKind::Int ? decide_by_first_int(local->data(), local->size(), integer, desc,
                                                                  eq.whole ? &equal_end : nullptr)
                                            : first.decide(local->data(), local->size());
    if (c == 0 && equal_end == 0) break;
    narrow_at(c, mid, eq, n);
  }
  return n;
}

// The order of a stored entry against a key's first value from the entry's first column alone, for
// the narrowing below: -1 or 1 (the sort order not applied) when they differ, 0 when they are equal,
// kFirstUndecided when this reading cannot tell. For a text key under the binary collation (`text`)
// the answers are decide_by_first_text's, a header size and serial type of one byte each read here
// first; for an integer key decide_by_first_int's.
constexpr int kFirstUndecided = 2;
template <FirstKind kKind>
[[gnu::always_inline]] inline int first_column_order(const uint8_t* payload, size_t n, std::string_view text,
                                                     int64_t integer, size_t* equal_end_out) {
  size_t equal_end = 0;
  int c;
  if constexpr (kKind == FirstKind::Text) {
    if (n >= 3) {
      const size_t h = payload[0], st = payload[1];
      if (h >= 2 && h < 0x80 && st < 0x80) {
        if (st < 13 || (st & 1) == 0) return kFirstUndecided;
        const size_t len = (st - 13) >> 1;
        if (h > n || len > n - h) return kFirstUndecided;
        const int c = compare_binary_text(payload + h, len, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (c == 0) [[unlikely]]
          *equal_end_out = h + len;
        return c;
      }
    }
    c = decide_by_first_text(payload, n, text, false, &equal_end);
  } else {
    // The commonest entry read here first: a header size and an integer serial type of one byte
    // each, the integer of one to four bytes whole within the entry (decide_by_first_int's answer).
    if (n >= 3) {
      const size_t h = payload[0], st = payload[1];
      if (h >= 2 && h < 0x80 && st - 1 < 4 && h + st <= n) {
        const uint8_t* p = payload + h;
        int64_t v;
        if (st == 1) {
          v = int8_t(p[0]);
        } else if (st == 2) {
          v = int16_t(uint16_t(p[0] << 8 | p[1]));
        } else if (st == 3) {
          v = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8;
        } else {
          uint32_t be;
          std::memcpy(&be, p, 4);
          v = int32_t(__builtin_bswap32(be));
        }
        if (v == integer) {
          *equal_end_out = h + st;
          return 0;
        }
        return v < integer ? -1 : 1;
      }
    }
    c = decide_by_first_int(payload, n, integer, false, &equal_end);
  }
  *equal_end_out = equal_end;
  return c != 0 ? c : equal_end != 0 ? 0 : kFirstUndecided;
}

// The order of an entry equal to the key in its first column against a SecondIntegerKey `want`,
// from the entry's second column when it holds an integer: InPlaceIndexCompare::at's answer for
// such an entry (the sort order not applied), 0 for an equal integer; kFirstUndecided for a second
// column of any other type. `equal_end` is where the entry's second value begins (the first
// column's header size and serial type of one byte each, or the serial type of two).
[[gnu::always_inline]] inline int second_integer_order(const uint8_t* payload, size_t n, size_t equal_end,
                                                       int64_t want) {
  const size_t second = payload[1] < 0x80 ? 2 : 3;
  if (second >= payload[0] || payload[second] >= 0x80) return kFirstUndecided;
  int64_t stored;
  if (!stored_integer(payload[second], payload + equal_end, n - equal_end, &stored)) return kFirstUndecided;
  return stored < want ? -1 : stored > want ? 1 : 0;
}

// A probe's order for narrow_at from first_column_order's answer `c` for it (not kFirstUndecided):
// the sort order applied to differing first columns; for equal ones, the seek's tie when the key
// is that one value (eq.whole), else the entry's second column against a SecondIntegerKey;
// kFirstUndecided when neither decides it.
[[gnu::always_inline]] inline int narrowing_order(int c, bool desc, EqualFirstColumn eq, SecondIntegerKey second,
                                                  const uint8_t* payload, size_t n, size_t equal_end) {
  if (c != 0) return desc ? -c : c;
  if (eq.whole) return 0;
  if (!second.on) return kFirstUndecided;
  c = second_integer_order(payload, n, equal_end, second.want);
  if (c == kFirstUndecided) return c;
  return second.desc ? -c : c;
}

// A text's first eight bytes as one big-endian word, zeros past a shorter text.
[[gnu::always_inline]] inline uint64_t text_word(std::string_view text) {
  uint64_t w = 0;
  if (text.size() >= 8) {
    std::memcpy(&w, text.data(), 8);
    return __builtin_bswap64(w);
  }
  for (size_t i = 0; i < text.size(); ++i) w |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
  return w;
}

// Fills `k`, default-made (every field as NarrowKey leaves it), for the seek's key: `strategy` is
// the seek's (String: a text first value under the binary collation), `op` its operator. Written in
// place, the seek's own key is neither cleared twice nor copied.
[[gnu::always_inline]] inline void fill_narrow_key(NarrowKey& k, RecordCompare strategy, std::span<const ValueRef> key,
                                                   const IndexInfo& info, SeekOp op) {
  k.eq = EqualFirstColumn{key.size() == 1, sign(tie_for(op)), op.kind == SeekOp::Kind::GE ? 1 : -1};
  if (key.size() == 2 && key[1].is_integer() && info.key_info.size() >= 2)
    k.second = {true, info.key_info[1].sort_order == SortOrder::Desc, key[1].as_integer()};
  if (key.empty() || info.key_info.empty()) return;
  if (strategy.kind() == RecordCompare::Kind::String && key[0].is_text() &&
      info.key_info[0].collation == CollationSeq::Binary()) {
    k.kind = FirstKind::Text;
    k.text = key[0].as_text();
    k.long_text = k.text.size() >= 8;
    k.word = text_word(k.text);
    if (k.long_text) k.word2 = text_word(std::string_view(k.text.data() + 8, k.text.size() - 8));
  } else if (strategy.kind() == RecordCompare::Kind::Int && key[0].is_integer()) {
    k.kind = FirstKind::Int;
    k.integer = key[0].as_integer();
  } else {
    return;
  }
  k.desc = info.key_info[0].sort_order == SortOrder::Desc;
}

// The commonest probes of narrow_within_page, decided in a few loads each: an entry whose payload
// size, header size and first serial type take one byte each, its payload whole on the page (a
// payload of up to 127 bytes always stays there), and a first column that holds a text under the
// binary collation (LongText for a key text of eight bytes or more, ShortText for a shorter one) or
// an integer of one to four bytes (Int). A first column that differs from the key's orders the
// entry; an equal one leaves it to the tie for a key of that one value (`whole`), or to the entry's
// second column, an integer of one to four bytes, against a key's second value `second` (as
// narrowing_order decides them). Any other entry stops the search at that probe, for
// first_column_order to read. Only on a page whose probes IndexProbe::ok_within placed, and only
// when `on`.
enum class ShortKind : uint8_t { Int, LongText, ShortText };
class ShortEntryProbe {
 public:
  // For the key `k` (of kind Text or Int), which outlives the probe.
  [[gnu::always_inline]] ShortEntryProbe(const IndexProbe& keys, const NarrowKey& k)
      : ShortEntryProbe(keys.bytes(), keys.length(), keys.end(), keys.pointers(), keys.skip(), k) {
    on_ = on_ && keys.max_local() >= 0x7F;
  }
  // The same for an index page given by its bytes (`len` of them, the usable space ending at `end`),
  // the start of its cell pointer array and the bytes before each cell's payload size (`skip`), as
  // IndexProbe reads them, for a descent whose largest local payload lets every short entry stay
  // whole on its page (at least 0x7F bytes; short_narrowing_for tests it once).
  [[gnu::always_inline]] ShortEntryProbe(const uint8_t* bytes, size_t len, size_t end, size_t pointers, size_t skip,
                                         const NarrowKey& k) {
    on_ = end >= skip + 1 && len >= skip + 9;
    ptrs_ = bytes + pointers;
    cells_ = bytes + skip;
    fit_ = end - skip - 1;
    fit8_ = len - skip - 9;
    key_ = &k;
    want_len_ = k.text.size();
    word_ = k.word;
    word2_ = k.word2;
    integer_ = k.integer;
    desc_ = k.desc;
  }
  bool on() const { return on_; }

  // Cell `idx`'s order for narrow_at (the sort order applied; 0 for an entry that orders as equal
  // to the key), kFirstUndecided when this reading cannot tell.
  // `kDesc` is the first column's sort order (desc_), a constant of the search's loop.
  template <ShortKind kKind, bool kDesc>
  [[gnu::always_inline]] int order(int64_t idx) const {
    uint16_t be;
    std::memcpy(&be, ptrs_ + 2 * size_t(idx), 2);
    const size_t pos = __builtin_bswap16(be);
    if (pos > fit8_) [[unlikely]]  // fewer than nine bytes from the payload size on in the buffer
      return kFirstUndecided;
    const uint8_t* const c = cells_ + pos;
    uint32_t head;  // the payload size, the header size, the first serial type
    std::memcpy(&head, c, 4);
    const size_t n = head & 0xFF, h = head >> 8 & 0xFF, st = head >> 16 & 0xFF;
    if ((head & 0x808080) != 0 || pos + n > fit_ || h < 2) [[unlikely]]
      return kFirstUndecided;
    if constexpr (kKind == ShortKind::Int) {
      if (st - 1 >= 4 || h + st > n) return kFirstUndecided;
      const int64_t v = small_integer_ending_at(c + 1 + h + st, st);
      if (v != integer_) return sorted_as<kDesc>(v < integer_ ? -1 : 1);
      return equal_first_inline(c, n, h, 1 + h + st);
    } else if constexpr (kKind == ShortKind::LongText) {
      // A text of eight bytes or more (serial type 29 or above, odd): its first eight bytes, then
      // (equal ones, which the entries of a leaf often are) the next eight, read when they lie in
      // the buffer and masked, as a short text's first eight are, to the bytes of the shorter of
      // the two texts; equal ones leave the order to the lengths when either text ends there, to
      // the rest of both otherwise.
      if (((uint32_t(st) - 29) & 0x8000'0001u) != 0) return kFirstUndecided;
      const size_t len = (st - 13) >> 1;
      if (h + len > n) return kFirstUndecided;
      uint64_t x;
      std::memcpy(&x, c + 1 + h, 8);
      x = __builtin_bswap64(x);
      if (x != word_) return sorted_as<kDesc>(x < word_ ? -1 : 1);
      if (pos + h + 8 <= fit8_) {
        uint64_t y;
        std::memcpy(&y, c + 1 + h + 8, 8);
        y = __builtin_bswap64(y);
        const size_t m = (len < want_len_ ? len : want_len_) - 8;
        if (m < 8) {
          const uint64_t mask = m == 0 ? 0 : ~uint64_t(0) << (64 - 8 * m);
          const uint64_t a = y & mask, b = word2_ & mask;
          if (a != b) return sorted_as<kDesc>(a < b ? -1 : 1);
          if (len != want_len_) return sorted_as<kDesc>(len < want_len_ ? -1 : 1);
          return equal_first(c, n, h, 1 + h + len);
        }
        if (y != word2_) return sorted_as<kDesc>(y < word2_ ? -1 : 1);
      }
      return past_first_word(c, n, h, len);
    } else {
      // Any text (serial type 13 or above, odd) against a key of fewer than eight bytes: eight bytes
      // read (the page's own bytes past a shorter entry), those past the key masked off on both
      // sides; equal ones leave the order to the lengths.
      if (((uint32_t(st) - 13) & 0x8000'0001u) != 0) return kFirstUndecided;
      const size_t len = (st - 13) >> 1;
      if (h + len > n || pos + h > fit8_) return kFirstUndecided;
      uint64_t x;
      std::memcpy(&x, c + 1 + h, 8);
      x = __builtin_bswap64(x);
      const size_t m = len < want_len_ ? len : want_len_;
      const uint64_t mask = m == 0 ? 0 : ~uint64_t(0) << (64 - 8 * m);
      const uint64_t a = x & mask, b = word_ & mask;
      if (a != b) return sorted_as<kDesc>(a < b ? -1 : 1);
      if (len != want_len_) return sorted_as<kDesc>(len < want_len_ ? -1 : 1);
      return equal_first(c, n, h, 1 + h + len);
    }
  }

 private:
  // A long text whose first eight bytes equal the key's (`len` bytes, the header `h` bytes, the
  // payload `n`): the rest of it, then equal_first. Out of line, as equal_first.
  [[gnu::noinline]] int past_first_word(const uint8_t* c, size_t n, size_t h, size_t len) const {
    const uint8_t* want = reinterpret_cast<const uint8_t*>(key_->text.data());
    if (const int r = compare_binary_text(c + 1 + h + 8, len - 8, want + 8, want_len_ - 8); r != 0) return sorted(r);
    return equal_first(c, n, h, 1 + h + len);
  }
  // The order of an entry equal to the key in its first column, whose first value ends at `end`
  // (from the payload size byte). The integer probe reads it in line (runs of duplicates meet it at
  // every probe); the text probes call it out of line, which keeps the loop's registers for their
  // other probes.
  [[gnu::noinline]] int equal_first(const uint8_t* c, size_t n, size_t h, size_t end) const {
    return equal_first_inline(c, n, h, end);
  }
  [[gnu::always_inline]] int equal_first_inline(const uint8_t* c, size_t n, size_t h, size_t end) const {
    const NarrowKey& k = *key_;
    if (k.eq.whole) return k.eq.tie;
    if (!k.second.on || h < 3) return kFirstUndecided;
    const size_t st2 = c[3];
    if (st2 - 1 >= 4 || end + st2 > 1 + n) return kFirstUndecided;
    const int64_t v2 = small_integer_ending_at(c + end + st2, st2);
    if (v2 == k.second.want) return k.eq.tie;
    const int o = v2 < k.second.want ? -1 : 1;
    return k.second.desc ? -o : o;
  }
  [[gnu::always_inline]] int sorted(int c) const { return desc_ ? -c : c; }
  template <bool kDesc>
  [[gnu::always_inline]] static int sorted_as(int c) { return kDesc ? -c : c; }
  // The integer of serial type `st` (1 to 4) whose big-endian body ends at `end`: the four bytes
  // ending there (the body lies within the payload, whose header takes two bytes or more before
  // it), sign-extended from the body's width.
  [[gnu::always_inline]] static int64_t small_integer_ending_at(const uint8_t* end, size_t st) {
    uint32_t v4;
    std::memcpy(&v4, end - 4, 4);
    const unsigned shift = unsigned(32 - 8 * st);
    return int32_t(__builtin_bswap32(v4) << shift) >> shift;
  }

  const uint8_t* ptrs_ = nullptr;   // the cell pointer array
  const uint8_t* cells_ = nullptr;  // the page's bytes, offset so that a cell pointer lands on a payload size
  size_t fit_ = 0;                  // the largest pointer + payload size that ends within the usable space
  size_t fit8_ = 0;                 // the largest pointer from which nine bytes lie in the buffer
  const NarrowKey* key_ = nullptr;
  size_t want_len_ = 0;  // the key text's size
  uint64_t word_ = 0;    // its first eight bytes (NarrowKey::word)
  uint64_t word2_ = 0;   // the eight after them (NarrowKey::word2)
  int64_t integer_ = 0;  // the integer key
  bool desc_ = false;    // the first column sorts descending
  bool on_ = false;
};

// Narrows `w` as narrow_within_page's loop would for as long as ShortEntryProbe decides each probe,
// stopping at the first it leaves undecided (an entry equal to the key goes `equal_dir`'s way, as
// narrow_at sends it). Kept out of line so that the bounds stay in registers.
template <ShortKind kKind, bool kDesc>
[[gnu::always_inline]] inline void narrow_short_entries_inline(const ShortEntryProbe& p, int equal_dir,
                                                               FirstColumnNarrowing& w) {
  int64_t lo = w.lo, hi = w.hi, above = w.above, below = w.below, equal = w.equal;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    const int c = p.order<kKind, kDesc>(mid);
    if (c == kFirstUndecided) break;
    if (c > 0) {
      above = mid;
      hi = mid - 1;
    } else if (c < 0) {
      below = mid;
      lo = mid + 1;
    } else {
      equal = mid;
      if (equal_dir > 0) hi = mid - 1;
      else lo = mid + 1;
    }
  }
  w.lo = lo;
  w.hi = hi;
  w.above = above;
  w.below = below;
  w.equal = equal;
}
template <ShortKind kKind, bool kDesc>
[[gnu::noinline]] void narrow_short_entries(const ShortEntryProbe& p, int equal_dir, FirstColumnNarrowing& w) {
  narrow_short_entries_inline<kKind, kDesc>(p, equal_dir, w);
}

// narrow_short_entries on one index page, its probe made here from the page's fields (as the
// second ShortEntryProbe constructor takes them) rather than by each level of a descent: a
// descent picks the instance for its key once (short_narrowing_for) and passes each page's fields
// in registers. Nothing happens on a page the probe is not on.
using ShortNarrowing = void (*)(const uint8_t* bytes, size_t len, size_t end, size_t pointers, size_t skip,
                                const NarrowKey& k, FirstColumnNarrowing& w);
template <ShortKind kKind, bool kDesc>
[[gnu::noinline]] void narrow_page_short_entries(const uint8_t* bytes, size_t len, size_t end, size_t pointers,
                                                 size_t skip, const NarrowKey& k, FirstColumnNarrowing& w) {
  const ShortEntryProbe p(bytes, len, end, pointers, skip, k);
  if (p.on()) narrow_short_entries_inline<kKind, kDesc>(p, k.eq.equal_dir, w);
}

// The narrow_page_short_entries a descent with the key `k` runs on its pages (the one
// narrow_short_entries_for picks), or null when ShortEntryProbe is on no page of it: a key of kind
// Any, or pages whose largest local payload (`max_local`) is below 0x7F bytes.
[[gnu::always_inline]] inline ShortNarrowing short_narrowing_for(const NarrowKey& k, size_t max_local) {
  if (k.kind == FirstKind::Any || max_local < 0x7F) return nullptr;
  auto pick = [&]<ShortKind kKind>() __attribute__((always_inline)) -> ShortNarrowing {
    return k.desc ? &narrow_page_short_entries<kKind, true> : &narrow_page_short_entries<kKind, false>;
  };
  if (k.kind == FirstKind::Int) return pick.template operator()<ShortKind::Int>();
  if (k.long_text) return pick.template operator()<ShortKind::LongText>();
  return pick.template operator()<ShortKind::ShortText>();
}

// Runs narrow_short_entries for the key's kind on `w` (a key of kind Text or Int).
[[gnu::always_inline]] inline void narrow_short_entries_for(const ShortEntryProbe& fast, const NarrowKey& k,
                                                            FirstColumnNarrowing& w) {
  auto run = [&]<ShortKind kKind>() __attribute__((always_inline)) {
    if (k.desc) narrow_short_entries<kKind, true>(fast, k.eq.equal_dir, w);
    else narrow_short_entries<kKind, false>(fast, k.eq.equal_dir, w);
  };
  if (k.kind == FirstKind::Int) run.template operator()<ShortKind::Int>();
  else if (k.long_text) run.template operator()<ShortKind::LongText>();
  else run.template operator()<ShortKind::ShortText>();
}

// narrow_by_first_column_as for a text or integer key on an index page whose cell pointers over the
// search all lie within it (IndexProbe::ok_within), from the bounds and sides `w` holds: the same
// search and result, each probe's pointer not checked again. For a key of a value and an integer
// (`second`), an entry equal to it in its first column is decided by its second column when that
// holds an integer (as InPlaceIndexCompare::at decides it), and the search goes on past it too. The
// probes ShortEntryProbe decides go through its loop (`fast`, when on), every other one through the
// reading here.
template <FirstKind kKind>
[[gnu::always_inline]] inline FirstColumnNarrowing narrow_within_page(const IndexProbe& keys, const NarrowKey& k,
                                                                      const ShortEntryProbe& fast, bool fast_on,
                                                                      FirstColumnNarrowing w) {
  const std::string_view text = k.text;
  const int64_t integer = k.integer;
  const bool desc = k.desc;
  const EqualFirstColumn eq = k.eq;
  const SecondIntegerKey second = k.second;
  while (w.lo <= w.hi) {
    const int64_t mid = (w.lo + w.hi) >> 1;
    const uint8_t* payload;
    size_t n;
    if (!keys.at_within(mid, &payload, &n)) break;
    size_t equal_end = 0;
    int c = first_column_order<kKind>(payload, n, text, integer, &equal_end);
    if (c == kFirstUndecided) break;
    c = narrowing_order(c, desc, eq, second, payload, n, equal_end);
    if (c == kFirstUndecided) break;
    narrow_at(c, mid, eq, w);
    if (fast_on && w.lo <= w.hi) narrow_short_entries_for(fast, k, w);
  }
  FirstColumnNarrowing r = w;
  return r;
}

// The narrowing's probes past those ShortEntryProbe decided (`w`, as its loop left it): the loop for
// the key's kind (`k`, as fill_narrow_key made it); `first` decides the probes of a key of kind Any.
// Out of line: the searches mostly end without it.
[[gnu::noinline]] FirstColumnNarrowing narrow_rest(const IndexProbe& probe, const NarrowKey& k,
                                                   const FirstColumnKey& first, FirstColumnNarrowing w) {
  const IndexProbe keys = probe;  // a copy, kept in registers
  if (k.kind != FirstKind::Any && keys.ok_within(w.hi + 1)) {
    const ShortEntryProbe fast(keys, k);
    if (k.kind == FirstKind::Text) return narrow_within_page<FirstKind::Text>(keys, k, fast, fast.on(), w);
    return narrow_within_page<FirstKind::Int>(keys, k, fast, fast.on(), w);
  }
  // (No probe was decided before: the pointers of a page that ok_within does not accept are not read
  // by ShortEntryProbe.)
  if (k.kind == FirstKind::Text)
    return narrow_by_first_column_as<FirstKind::Text>(keys, first, k.text, 0, k.desc, k.eq, w.lo, w.hi);
  if (k.kind == FirstKind::Int)
    return narrow_by_first_column_as<FirstKind::Int>(keys, first, {}, k.integer, k.desc, k.eq, w.lo, w.hi);
  const FirstColumnKey f = first;
  return narrow_by_first_column_as<FirstKind::Any>(keys, f, {}, 0, false, EqualFirstColumn{}, w.lo, w.hi);
}

// The probes of cells [lo, hi] of an index page that the key's first column decides (`k`, as
// fill_narrow_key made it; `first` for a key of kind Any), run as a binary search that stops at the
// first probe it cannot decide so: the commonest through ShortEntryProbe's loop, the rest through
// narrow_rest.
[[gnu::always_inline]] inline FirstColumnNarrowing narrow_by_first_column(const IndexProbe& keys, const NarrowKey& k,
                                                                          const FirstColumnKey& first, int64_t lo,
                                                                          int64_t hi) {
  FirstColumnNarrowing w{lo, hi};
  if (k.kind != FirstKind::Any && keys.ok_within(hi + 1)) {
    const ShortEntryProbe fast(keys, k);
    if (fast.on()) {
      narrow_short_entries_for(fast, k, w);
      if (w.lo > w.hi) return w;
    }
  }
  return narrow_rest(keys, k, first, w);
}

// The rowids of a table page's cells read in place for a binary search: the page's type and the
// start of its cell pointer array are read once, then each probe costs its pointer and one or two
// varints. A probe whose bytes do not decode gives false; the checked reader then reports it.
class RowidProbe {
 public:
  [[gnu::always_inline]] explicit RowidProbe(const pager::PageInner& p) : RowidProbe(p, page_type_of(p)) {}
  // For a page whose type byte the caller read already.
  [[gnu::always_inline]] RowidProbe(const pager::PageInner& p, uint8_t type) {
    b_ = p.buffer.data();
    len_ = p.buffer.size();
    leaf_ = type == uint8_t(PageType::TableLeaf);
    ok_ = leaf_ || type == uint8_t(PageType::TableInterior);
    ptrs_ = p.offset() + (leaf_ ? 8 : 12);
  }
  // Inline in every binary search that probes. Cells well inside the page (all but the last few
  // bytes of it) take the short path: the payload size is stepped over without assembling it and
  // the rowid is put together in place; the rest goes through the full reader.
  [[gnu::always_inline]] bool at(int64_t idx, int64_t* out) const { return at_on<Page::Either>(idx, out); }
  // The searches of one page ask its kind once (leaf() / interior()) and then probe with at_on of
  // that kind, which does not test the kind again on every probe.
  bool leaf() const { return ok_ && leaf_; }
  bool interior() const { return ok_ && !leaf_; }
  // Whether the pointers of the first `n` cells lie within the page: a search over them asks it
  // once and then probes with at_on<K, true>, which does not test each pointer's place again.
  bool pointers_within(int64_t n) const { return n >= 0 && ptrs_ <= len_ && size_t(n) <= (len_ - ptrs_) / 2; }
  enum class Page : uint8_t { Either, Leaf, Interior };
  template <Page K, bool kPointersWithin = false>
  [[gnu::always_inline]] bool at_on(int64_t idx, int64_t* out) const {
    const size_t ptr = ptrs_ + 2 * size_t(idx);
    if ((K == Page::Either && !ok_) || (!kPointersWithin && ptr + 2 > len_)) [[unlikely]]
      return false;
    // The big-endian cell pointer read as one 16-bit load.
    uint16_t be;
    std::memcpy(&be, b_ + ptr, 2);
    size_t pos = __builtin_bswap16(be);
    if (pos + 18 <= len_) [[likely]] {
      if (K == Page::Leaf || (K == Page::Either && leaf_)) {
        uint64_t le;
        std::memcpy(&le, b_ + pos, 8);
        const uint64_t ends = ~le & 0x8080808080808080ull;
        if (ends == 0) [[unlikely]]
          return read_slow(pos, out);
        pos += size_t(__builtin_ctzll(ends)) / 8 + 1;
      } else {
        pos += 4;
      }
      const uint8_t b0 = b_[pos];
      if (b0 < 0x80) {
        *out = b0;
        return true;
      }
      // Rowids below 16384 (two bytes) are the commonest after one byte: put together without the
      // loop.
      const uint8_t b1 = b_[pos + 1];
      uint64_t v = uint64_t(b0 & 0x7F) << 7 | (b1 & 0x7F);
      if (b1 < 0x80) {
        *out = int64_t(v);
        return true;
      }
      // Longer rowids are put together in place as well: at least 9 bytes follow `pos` here, so
      // the ninth byte (all 8 bits its own) is always within the page.
      for (size_t i = 2; i < 8; ++i) {
        const uint8_t bi = b_[pos + i];
        v = v << 7 | (bi & 0x7F);
        if (bi < 0x80) {
          *out = int64_t(v);
          return true;
        }
      }
      *out = int64_t(v << 8 | b_[pos + 8]);
      return true;
    }
    // An interior cell near the end of the page (its child number and a short rowid are all there
    // is: the last cells written lie there, and every descent meets them): a rowid of up to eight
    // bytes is read in place with each byte's place checked.
    if (K == Page::Interior || (K == Page::Either && !leaf_)) {
      pos += 4;
      uint64_t v = 0;
      for (size_t i = 0; i < 8 && pos + i < len_; ++i) {
        const uint8_t bi = b_[pos + i];
        v = v << 7 | (bi & 0x7F);
        if (bi < 0x80) {
          *out = int64_t(v);
          return true;
        }
      }
      pos -= 4;
    }
    return read_slow(pos, out);
  }

 private:
  // The cell at `pos` read with every length checked.
  [[gnu::noinline]] bool read_slow(size_t pos, int64_t* out) const {
    if (leaf_) {
      if (pos >= len_) return false;
      uint64_t payload = 0;
      const size_t k = vantu::core::read_varint_raw(b_ + pos, len_ - pos, &payload);
      if (k == 0) return false;
      pos += k;
    } else {
      pos += 4;
    }
    if (pos >= len_) return false;
    uint64_t v = 0;
    if (vantu::core::read_varint_raw(b_ + pos, len_ - pos, &v) == 0) return false;
    *out = int64_t(v);
    return true;
  }

  const uint8_t* b_ = nullptr;
  size_t len_ = 0;
  size_t ptrs_ = 0;
  bool leaf_ = false;
  bool ok_ = false;
};

// What the two rowid searches below give when a probe does not decode in place: the caller then
// runs its checked search from the start (the same probes, in the same order, each able to fall
// back to the checked reader), which gives the answer or reports the damage.
constexpr int64_t kProbeUndecided = -2;

}  // namespace

// What an exact lookup's descent has read of the rowids below the page it stands on: the keys of
// the parent's cells on either side of the child pointer it took. Every rowid of the page's subtree
// lies above `below` (when has_below) and at or below `above` (when has_above); the root's
// subtree has neither, and a child at either end of its parent takes that side from the parent.
struct RowidBounds {
  int64_t below = 0, above = 0;
  bool has_below = false, has_above = false;
  // Both sides known and the key between them, as a descent that took this child finds it.
  bool bracket(int64_t k) const { return has_below && has_above && below < k && k <= above; }
};

namespace {

// The search of table_seek's exact lookup on a table leaf whose first `n` cell pointers all lie
// within the page (RowidProbe::pointers_within), with every probe decoded in place: the same
// answer, on locals alone. The cell holding `k`; -1 when none does, `*target` then the first cell
// past it (left alone when no probe reached beyond it); kProbeUndecided, nothing set, when a probe
// did not decode. `bounds`, when they bracket the key, stand for the leaf's first and last keys in
// its first guess (they are the keys just outside it), so that the guess needs no probe of them.
[[gnu::always_inline]] inline int64_t find_rowid_on_leaf(const RowidProbe& leaf, int64_t n, int64_t k,
                                                         int64_t* target, const RowidBounds& bounds = {}) {
  const RowidProbe probe = leaf;  // a copy, kept in registers
  int64_t lo = 0, hi = n - 1, t = *target;
  // The rowid of cell `i` into `r`, the bounds narrowed past it; false when it does not decode.
  auto narrow = [&](int64_t i, int64_t& r) __attribute__((always_inline)) {
    if (!probe.at_on<RowidProbe::Page::Leaf, true>(i, &r)) [[unlikely]]
      return false;
    if (r < k) {
      lo = i + 1;
    } else if (r > k) {
      t = i;
      hi = i - 1;
    }
    return true;
  };
  int64_t r = 0;
  if (hi - lo >= 8) {
    // Here a < k <= b: a the key of cell lo - 1, b that of cell hi + 1 (or the parent's keys around
    // the leaf, for cells -1 and n).
    int64_t a = 0, b = 0;
    bool guess = true;
    if (bounds.bracket(k)) {
      a = bounds.below;
      b = bounds.above;
    } else {
      const int64_t first = lo, last = hi;
      if (!narrow(first, r)) return kProbeUndecided;
      if (r == k) return first;
      guess = r < k;
      if (guess) {
        a = r;
        if (!narrow(last, r)) return kProbeUndecided;
        if (r == k) return last;
        b = r;
      }
    }
    if (guess) {
      for (int round = 0; round < 3 && k <= b && lo <= hi; ++round) {
        const uint64_t span = uint64_t(b) - uint64_t(a), off = uint64_t(k) - uint64_t(a);
        const uint64_t cells = uint64_t(hi - lo + 2);
        int64_t g;
        if (span == cells) g = lo - 1 + int64_t(off);
        else if (off < (uint64_t{1} << 40)) g = lo - 1 + int64_t(off * cells / span);
        else break;
        g = std::clamp(g, lo, hi);
        if (!narrow(g, r)) return kProbeUndecided;
        if (r == k) return g;
        if (r < k) a = r;
        else b = r;
      }
    }
  }
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    if (!narrow(mid, r)) return kProbeUndecided;
    if (r == k) [[unlikely]]
      return mid;
  }
  *target = t;
  return -1;
}

// The search of an exact lookup's descent on a table interior page whose first `n` cell pointers
// all lie within it, every probe decoded in place: the first cell whose rowid reaches `k` (-1 past
// them all), as the checked search in table_seek finds it; kProbeUndecided when a probe did not
// decode. `bounds` come in as the page's (see RowidBounds) and go out as those of the child the
// answer names: the keys of the cells on either side of it, each read by the search (a cell on the
// far side of every probe is the page's own bound). When they bracket the key, the page's bounds
// stand for its first and last keys in the first guess, which then needs no probe of them.
[[gnu::always_inline]] inline int64_t first_cell_reaching(const RowidProbe& interior, int64_t n, int64_t k,
                                                          RowidBounds& bounds) {
  const RowidProbe probe = interior;  // a copy, kept in registers
  int64_t lo = 0, hi = n - 1, nearest = -1;
  // The keys of cells lo - 1 and hi + 1 (the answer's) once a probe has read them; the page's own
  // bounds until then.
  int64_t key_below = bounds.below, key_above = bounds.above;
  auto narrow = [&](int64_t i, int64_t& r) __attribute__((always_inline)) {
    if (!probe.at_on<RowidProbe::Page::Interior, true>(i, &r)) [[unlikely]]
      return false;
    if (r >= k) nearest = i, hi = i - 1, key_above = r;
    else lo = i + 1, key_below = r;
    return true;
  };
  int64_t r = 0;
  if (hi - lo >= 8) {
    int64_t a, b;
    if (bounds.bracket(k)) {
      a = bounds.below;
      b = bounds.above;
    } else {
      if (!narrow(lo, r)) return kProbeUndecided;
      const int64_t a0 = r;
      if (a0 < k && !narrow(hi, r)) return kProbeUndecided;
      a = a0;
      b = a0 < k ? r : a0;
    }
    for (int round = 0; round < 2 && a < k && k <= b && lo <= hi; ++round) {
      const uint64_t span = uint64_t(b) - uint64_t(a), off = uint64_t(k) - uint64_t(a);
      const uint64_t cells = uint64_t(hi - lo + 2);
      if (off >= (uint64_t{1} << 40)) break;
      const int64_t g = std::clamp(lo - 1 + int64_t((off * cells + span - 1) / span), lo, hi);
      if (!narrow(g, r)) return kProbeUndecided;
      if (r >= k) {
        b = r;
        if (g - 1 >= lo) {
          if (!narrow(g - 1, r)) return kProbeUndecided;
          if (r >= k) b = r;
          else a = r;
        }
      } else {
        a = r;
        if (g + 1 <= hi) {
          if (!narrow(g + 1, r)) return kProbeUndecided;
          if (r >= k) b = r;
          else a = r;
        }
      }
    }
  }
  while (lo <= hi) {
    const int64_t mid = (lo + hi) >> 1;
    if (!narrow(mid, r)) return kProbeUndecided;
  }
  bounds = RowidBounds{key_below, key_above, lo > 0 || bounds.has_below, nearest >= 0 || bounds.has_above};
  return nearest;
}

// The length of the varint at `p` (`avail` bytes on), what read_varint_raw gives (0 included)
// without assembling the value: a payload read steps over a table leaf cell's rowid.
inline size_t varint_length(const uint8_t* p, size_t avail) {
  if (avail >= 9) {
    uint64_t le;
    std::memcpy(&le, p, 8);
    const uint64_t ends = ~le & 0x8080808080808080ull;
    if (ends != 0) return size_t(__builtin_ctzll(ends)) / 8 + 1;
    // Nine bytes, refused as the reader refuses them when the value would fit in fewer.
    return (p[0] & 0x7F) == 0 && (p[1] & 0x40) == 0 ? 0 : 9;
  }
  uint64_t v = 0;
  return vantu::core::read_varint_raw(p, avail, &v);
}

// Largest payload any record may claim.
constexpr uint64_t kMaxPayloadSize = 0x7FFF'FFFF;

}  // namespace

namespace {
// The page on top of the stack, inline on the hot paths of this file (PageStack::top is the same).
[[gnu::always_inline]] inline const PageRef& top_page(const PageStack& s) {
  VANTU_ASSERT(s.current() >= 0, "stack is empty");
  const PageRef& p = s.page_at(s.current());
  VANTU_ASSERT(p != nullptr && p->is_loaded(), "page should be loaded");
  return p;
}
}  // namespace

// ---- PageStack ------------------------------------------------------------------------------------

Result<void> PageStack::check_push(const pager::Page& page) {
  VANTU_ASSERT(current_page_ >= -1 && current_page_ <= kBtreeMaxDepth, "current_page out of range {}", current_page_);
  const int32_t c = current_page_;
  if (c < 0) return {};
  const PageRef& parent = stack_[size_t(c)];
  VANTU_ASSERT(parent != nullptr, "parent slot empty");
  VANTU_ASSERT(parent->is_pinned(), "parent page is not pinned | page_id={}", parent->get_id());
  VANTU_ASSERT(parent->is_loaded(), "parent page is not loaded | page_id={}", parent->get_id());
  // A page already on the path means the child pointers form a cycle.
  const size_t id = page.get_id();
  for (int32_t i = 0; i <= c; ++i)
    if (stack_[size_t(i)]->get_id() == id)
      return make_error(corrupt(fmt::format("page {} appears twice on one path of the tree", id)));
  if (c + 1 >= kBtreeMaxDepth) return make_error(corrupt("corrupted database, stack is bigger than expected"));
  node_states_[size_t(c)].cell_count = int32_t(cell_count_of(parent->get()));
  return {};
}

Result<void> PageStack::push(PageRef page, int32_t starting_cell_idx) {
  TRY(check_push(*page));
  const size_t level = size_t(current_page_ + 1);
  page->pin();
  if (stack_[level]) stack_[level]->unpin_if_pinned();
  stack_[level] = std::move(page);
  node_states_[level] = BTreeNodeState{starting_cell_idx, std::nullopt};
  if (int32_t(level) >= filled_) filled_ = int32_t(level) + 1;
  current_page_ += 1;
  ++changes_;
  return {};
}

// Inline in descend_cached and descend_into, its callers: check_push's tests of a page kept above
// a non-empty stack run in place (as try_push runs them); anything they refuse goes through
// check_push, which reports it.
[[gnu::always_inline]] inline Result<void> PageStack::push_kept(int32_t starting_cell_idx, int32_t parent_cells) {
  const int32_t c = current_page_;
  const size_t level = size_t(c + 1);
  VANTU_ASSERT(level <= size_t(kBtreeMaxDepth) && stack_[level] && stack_[level]->is_pinned(), "no kept page above the top");
  bool checked = false;
  if (c >= 0 && c + 1 < kBtreeMaxDepth) [[likely]] {
    const size_t id = stack_[level]->get_id();
    checked = true;
    for (int32_t i = 0; i <= c; ++i)
      if (stack_[size_t(i)]->get_id() == id) [[unlikely]]
        checked = false;
    if (checked)
      node_states_[size_t(c)].cell_count =
          parent_cells >= 0 ? parent_cells : int32_t(cell_count_of(stack_[size_t(c)]->get()));
  }
  if (!checked) TRY(check_push(*stack_[level]));
  node_states_[level] = BTreeNodeState{starting_cell_idx, std::nullopt};
  current_page_ = c + 1;
  ++changes_;
  return {};
}

// Inline in descend_cached and descend_into, its callers: check_push's tests and push's steps for
// a page above a non-empty stack, with nothing changed when a test fails. Once pushed, `page`
// holds what the new top's slot held before (a page kept from an earlier path, or nothing).
[[gnu::always_inline]] inline bool PageStack::try_push(PageRef& page, int32_t starting_cell_idx, int32_t parent_cells) {
  const int32_t c = current_page_;
  if (c < 0 || c + 1 >= kBtreeMaxDepth) [[unlikely]]
    return false;
  const size_t id = page->get_id();
  for (int32_t i = 0; i <= c; ++i)
    if (stack_[size_t(i)]->get_id() == id) [[unlikely]]
      return false;
  node_states_[size_t(c)].cell_count =
      parent_cells >= 0 ? parent_cells : int32_t(cell_count_of(stack_[size_t(c)]->get()));
  const size_t level = size_t(c + 1);
  page->pin();
  PageRef& slot = stack_[level];
  if (slot) slot->unpin_if_pinned();
  // The page the slot held (kept from an earlier path) goes back to the caller's handle, which
  // drops it: a swap in place rather than a move assignment's call.
  slot.swap(page);
  node_states_[level] = BTreeNodeState{starting_cell_idx, std::nullopt};
  if (int32_t(level) >= filled_) filled_ = int32_t(level) + 1;
  current_page_ = c + 1;
  ++changes_;
  return true;
}

// Inline in the descents of this file, its only callers.
[[gnu::always_inline]] inline bool PageStack::reset_to_kept_root(size_t root) {
  const PageRef& p = stack_[0];
  if (!p || p->get_id() != root || !p->is_loaded()) return false;
  current_page_ = 0;
  node_states_[0] = BTreeNodeState{-1, std::nullopt};
  ++changes_;
  return true;
}

void PageStack::pop() {
  VANTU_ASSERT(current_page_ >= 0, "current >= 0");
  const size_t c = size_t(current_page_);
  PageRef& page = stack_[c];
  VANTU_ASSERT(page && page->is_pinned(), "Attempted to unpin page that was not pinned | page_id={}",
               page ? page->get_id() : 0);
  VANTU_ASSERT(current_page_ > 0, "current > 0");
  page->unpin();
  page.reset();
  node_states_[c] = BTreeNodeState{};
  current_page_ -= 1;
  ++changes_;
}

const PageRef& PageStack::top() const { return top_page(*this); }

void PageStack::take_path(std::array<PageRef, kBtreeMaxDepth>& out) {
  // One pass over the filled slots: the path's pages move out, the pages kept above the top are
  // let go, each unpinned, and every slot is left empty with its default state (as clear does).
  const int32_t top = current_page_;
  for (int32_t i = 0; i < filled_; ++i) {
    PageRef& p = stack_[size_t(i)];
    if (p) p->unpin_if_pinned();
    if (i <= top) out[size_t(i)] = std::move(p);
    else p.reset();
    node_states_[size_t(i)] = BTreeNodeState{};
  }
  filled_ = 0;
  current_page_ = -1;
  ++changes_;
}

void PageStack::take_root(PageRef& out) {
  PageRef& p = stack_[0];
  p->unpin_if_pinned();
  out = std::move(p);
  clear();
}

void PageStack::keep_root(PageRef root) {
  VANTU_ASSERT(current_page_ < 0 && filled_ == 0, "a kept root goes onto an empty stack");
  root->pin();
  stack_[0] = std::move(root);
  node_states_[0] = BTreeNodeState{};
  filled_ = 1;
  ++changes_;
}

void PageStack::restore_rightmost_path(std::array<PageRef, kBtreeMaxDepth>& path, int32_t depth) {
  VANTU_ASSERT(current_page_ < 0 && filled_ == 0 && depth > 0 && depth <= kBtreeMaxDepth,
               "a kept path goes onto an empty stack (depth {})", depth);
  for (int32_t i = 0; i < depth; ++i) {
    PageRef& p = path[size_t(i)];
    p->pin();
    const int32_t n = int32_t(cell_count_of(p->get()));
    // A level's cell count is noted when a page goes above it (as check_push does).
    node_states_[size_t(i)] = BTreeNodeState{i + 1 == depth ? n : n + 1,
                                             i + 1 == depth ? std::nullopt : std::optional<int32_t>(n)};
    stack_[size_t(i)] = std::move(p);
  }
  filled_ = depth;
  current_page_ = depth - 1;
  ++changes_;
}

void PageStack::unpin_all_and_clear_slots() {
  for (size_t i = 0; i < size_t(filled_); ++i) {
    if (stack_[i]) stack_[i]->unpin_if_pinned();
    stack_[i].reset();
    node_states_[i] = BTreeNodeState{};
  }
  filled_ = 0;
  ++changes_;
}

// Inline in this file's callers: park (once a run of a kept statement), reopen, and the first
// steps of whatever may meet a kept cursor (its destructor, an invalidation, a peer's write).
[[gnu::always_inline]] inline void PageStack::loosen() {
  VANTU_ASSERT(!loosened_, "stack loosened twice");
  // The path's pages are there (a path has no empty level); those kept above the top go.
  const int32_t top = current_page_;
  for (int32_t i = 0; i <= top; ++i) stack_[size_t(i)]->unpin_if_pinned();
  for (int32_t i = top + 1; i < filled_; ++i) {
    PageRef& p = stack_[size_t(i)];
    if (p) {
      p->unpin_if_pinned();
      p.reset();
    }
    node_states_[size_t(i)] = BTreeNodeState{};
  }
  filled_ = top + 1;
  loosened_ = true;
}

[[gnu::always_inline]] inline void PageStack::fasten() {
  if (!loosened_) [[likely]]
    return;
  loosened_ = false;
  for (int32_t i = 0; i <= current_page_; ++i) stack_[size_t(i)]->pin();
}

// ---- Construction ---------------------------------------------------------------------------------

namespace {

// Freed cursors' memory kept by a thread and handed out again to the next cursor it opens. After
// the thread's cache is torn down (at thread exit) every block goes back to the allocator.
class CursorMemoryCache {
 public:
  static constexpr size_t kKept = 8;
  ~CursorMemoryCache() {
    for (size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
    count_ = 0;
    closed_ = true;
  }
  void* take() { return count_ ? blocks_[--count_] : nullptr; }
  bool keep(void* p) {
    if (closed_ || count_ == kKept) return false;
    blocks_[count_++] = p;
    return true;
  }

 private:
  std::array<void*, kKept> blocks_{};
  size_t count_ = 0;
  bool closed_ = false;
};

// The address sanitizer must see every cursor's memory freed, to catch a use after close.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseCursorMemory = false;
#else
constexpr bool kReuseCursorMemory = true;
#endif

thread_local CursorMemoryCache cursor_memory;

}  // namespace

void* BTreeCursor::operator new(size_t size) {
  if (kReuseCursorMemory && size == sizeof(BTreeCursor))
    if (void* p = cursor_memory.take()) return p;
  return ::operator new(size);
}

void BTreeCursor::operator delete(void* p, size_t size) noexcept {
  if (kReuseCursorMemory && size == sizeof(BTreeCursor) && cursor_memory.keep(p)) return;
  ::operator delete(p);
}

BTreeCursor::BTreeCursor(std::shared_ptr<Pager> pager, int64_t root_page)
    : pager_(std::move(pager)), root_page_(root_page), usable_space_(pager_->usable_space()) {
  // Made here, not among the member initializers: a member initialized there that throws later
  // would have clang destroy the union member in the cleanup, through a destructor it never emits
  // (a link error).
  std::construct_at(&parked_path_);
  if (root_page_ == 1 && !pager_->db_initialized()) valid_state_ = CursorValidState::Invalid;
}

BTreeCursor::BTreeCursor(std::shared_ptr<Pager> pager, int64_t root_page, std::shared_ptr<const IndexInfo> index_info)
    : BTreeCursor(std::move(pager), root_page) {
  index_info_ = std::move(index_info);
}

BTreeCursor::~BTreeCursor() {
  // A kept cursor's path, loosened, is pinned again for the stack to let go as it lets go of any.
  stack_.fasten();
  // A write or rebalance cut short leaves cells waiting beside pages that stay in the cache.
  if (!std::holds_alternative<std::monostate>(state_) || balance_state_.sub_state != BalanceSubState::Start)
    drop_unplaced_cells();
  else
    VANTU_ASSERT(!balance_state_.balance_info.has_value(), "idle cursor has balance info");
  if (registered_with_pager_) pager_->unregister_cursor(this, registry_list_);
  release_parked_pages();
}

void BTreeCursor::release_parked_pages() {
  const int32_t held = parked_depth_ > 0 ? parked_depth_ : parked_root_only_ ? 1 : 0;
  for (int32_t i = 0; i < held; ++i) parked_path_[size_t(i)].reset();
  parked_depth_ = 0;
  parked_root_only_ = false;
}

void BTreeCursor::register_with_pager() {
  if (registered_with_pager_) return;
  registered_with_pager_ = true;
  registry_list_ = pager_->register_cursor(this, registry_list_);
}

// Inline in this file's seeks and moves, which ask it on every call (nothing outside asks it).
[[gnu::always_inline]] inline bool BTreeCursor::positioning_under_way() const {
  return seek_state_.kind != CursorSeekState::Kind::Start || move_to_resumed_ || rewind_moved_to_root_ ||
         seek_end_moved_ || rightmost_state_ != RightmostState::Start || pending_child_;
}

bool BTreeCursor::park(bool stay_open) {
  if (!std::holds_alternative<std::monostate>(state_) || balance_state_.sub_state != BalanceSubState::Start ||
      pending_peer_save_ || positioning_under_way() || read_overflow_state_)
    return false;
  // A path or root kept by an earlier park goes (a reopen has mostly taken it back already).
  if (parked_depth_ > 0 || parked_root_only_) release_parked_pages();
  // A path that went down each page's right-most child is kept. Reopen takes it only after checking,
  // from the pages' bytes then, that it is the tree's right-most path: the page types and child
  // pointers are not read here as well.
  const auto from_root = [&] {
    if (valid_state_ != CursorValidState::Valid || stack_.empty()) return false;
    const PageRef& root = stack_.page_at(0);
    return root && root->get_id() == uint64_t(root_page_);
  };
  const auto descended_rightmost = [&] [[gnu::always_inline]] () {
    for (int32_t i = 0; i < stack_.current(); ++i) {
      const PageRef& p = stack_.page_at(i);
      if (!p || !p->is_loaded() || stack_.level(i).cell_idx != int32_t(cell_count_of(p->get())) + 1) return false;
    }
    return true;
  };
  const bool on_path = from_root();
  if (stay_open && on_path && registered_with_pager_ && (!has_peers_for_external_writes_ || descended_rightmost())) {
    // Open on its path: as a parked cursor, it stands on no entry until the next run positions it,
    // and pins none of the path's pages. A path off the right-most one is kept as well: the next
    // run's search starts from the root and takes the path's pages that are still loaded where it
    // goes down through them, without looking them up in the cache (see reopen). Not beside another
    // cursor open on the tree, though: a write through that one would have to park it first (a
    // kept statement that reads the rows another one writes parks its cursor, the writer's stays).
    stack_.loosen();
    has_record_ = false;
    invalidate_record();
    null_flag_ = false;
    skip_advance_ = false;
    kept_open_ = true;
    return true;
  }
  // Either way the stack ends empty (take_path and take_root empty it).
  if (const bool rightmost = on_path && descended_rightmost(); rightmost) {
    parked_depth_ = stack_.current() + 1;
    stack_.take_path(parked_path_);
  } else if (const PageRef& root = stack_.page_at(0); root && root->get_id() == uint64_t(root_page_)) {
    // (Also a root kept on an empty stack, by a reopen that no descent followed.)
    parked_root_only_ = true;
    stack_.take_root(parked_path_[0]);
  } else {
    stack_.clear();
  }
  // At rest (as checked above) no positioning, write or overflow read is under way, and their states
  // stand at their starts: only what the cursor knows of its place and of the file's size goes.
  // Page 1 stays for the next run's look at the size.
  forget_noted_places();
  has_record_ = false;
  db_size_.reset();
  seek_to_last_checking_ = false;
  invalidate_record();
  payload_buffer_.reset();
  context_.reset();
  valid_state_ = CursorValidState::Valid;
  null_flag_ = false;
  skip_advance_ = false;
  going_upwards_ = false;
  if (registered_with_pager_) {
    pager_->unregister_cursor(this, registry_list_);
    registered_with_pager_ = false;
    has_peers_for_external_writes_ = false;
  }
  return true;
}

bool BTreeCursor::reopen() {
  // The schema's root on a file that held no page yet reads as empty (see the constructor), and
  // another connection may have written the file's first page since: such a cursor is not taken
  // back, and the new one looks again.
  if (root_page_ == 1 && (valid_state_ == CursorValidState::Invalid || !pager_->db_initialized())) return false;
  if (std::exchange(kept_open_, false)) {
    // A write through another registered cursor would have parked it, and a page the cache
    // dropped or replaced (a transaction that saw another connection's commit empties the cache)
    // is unloaded. The path is still read again from the root down, as a descent to the last
    // entry would take it: each page loaded, of its kind, naming the next as its right-most child
    // (the level standing there), so that a write made past the registry is caught too.
    const auto interior = uint8_t(index_info_ ? PageType::IndexInterior : PageType::TableInterior);
    const auto leaf = uint8_t(index_info_ ? PageType::IndexLeaf : PageType::TableLeaf);
    const auto path_sound = [&] {
      const int32_t top = stack_.current();
      if (top >= 0 && stack_.page_at(0)->get_id() != uint64_t(root_page_)) return false;
      for (int32_t i = 0; i <= top; ++i) {
        const pager::Page& p = *stack_.page_at(i);
        if (!p.is_loaded()) return false;
        const uint8_t* h = header_bytes_of(p.get());
        if (h == nullptr) return false;
        if (i == top) return h[0] == leaf;
        // Type, cell count (bytes 3-4) and right-most child (bytes 8-11) of an interior page.
        if (h[0] != interior || stack_.level(i).cell_idx != (int32_t(h[3]) << 8 | h[4]) + 1 ||
            header_be32(h, 8) != stack_.page_at(i + 1)->get_id())
          return false;
      }
      return true;
    };
    // Pinned again either way: a park takes the path as a pinned one.
    const bool same_space = pager_->usable_space() == usable_space_;
    const bool sound = same_space && path_sound();
    stack_.fasten();
    if (sound) {
      // Where earlier seeks found no entry is noted for the run that made them; the database's
      // size is read again when a page past it is wanted (another connection may have moved it).
      unmatched_rowid_at_.reset();
      unmatched_key_at_.reset();
      unmatched_prefix_at_.reset();
      db_size_.reset();
      return true;
    }
    // Off the right-most path (or no longer on it): the cursor stands on its root again, still
    // loaded and of its kind, as a search from the root begins; the pages of the path stay above it
    // for that search to take where they are still loaded and named by the page above (a descent
    // reads every page it passes afresh). What it knew of its place goes.
    if (const PageRef& root = stack_.page_at(0); same_space && !stack_.empty() && root->is_loaded()) {
      const uint8_t type = root->get().read_u8(0);
      if ((type == interior || type == leaf) && stack_.reset_to_kept_root(size_t(root_page_))) {
        forget_noted_places();
        rightmost_path_at_ = UINT64_MAX;
        db_size_.reset();
        return true;
      }
    }
    // Idle since it was kept, the cursor is still at rest.
    if (!park()) return false;
  }
  if (pager_->usable_space() != usable_space_) return false;
  register_with_pager();
  const int32_t depth = std::exchange(parked_depth_, 0);
  // A root kept is taken back while it is still loaded: the descents check its type and bytes.
  const auto keep_root = [&] {
    PageRef root = std::move(parked_path_[0]);
    if (root && root->is_loaded() && root->get_id() == uint64_t(root_page_)) stack_.keep_root(std::move(root));
  };
  if (depth == 0) {
    if (std::exchange(parked_root_only_, false)) keep_root();
    return true;
  }
  // While parked the path's pages could change in any way: it is taken only when it is, from the
  // root's current bytes down, still the right-most path of this tree.
  const auto interior = uint8_t(index_info_ ? PageType::IndexInterior : PageType::TableInterior);
  const auto leaf = uint8_t(index_info_ ? PageType::IndexLeaf : PageType::TableLeaf);
  bool sound = parked_path_[0]->get_id() == uint64_t(root_page_);
  for (int32_t i = 0; sound && i < depth; ++i) {
    const pager::Page& p = *parked_path_[size_t(i)];
    const uint8_t* h = p.is_loaded() ? header_bytes_of(p.get()) : nullptr;
    sound = h != nullptr;
    if (!sound) break;
    if (i + 1 == depth) sound = h[0] == leaf;
    else
      sound = h[0] == interior && (h[3] | h[4]) != 0 &&
              header_be32(h, 8) == parked_path_[size_t(i) + 1]->get_id();
  }
  if (!sound) {
    for (int32_t i = 1; i < depth; ++i) parked_path_[size_t(i)].reset();
    keep_root();
    return true;
  }
  // The path is the tree's right-most one as checked above: a move to the last entry (a new
  // rowid's look at the largest one) stays on its leaf.
  rightmost_leaf_ = parked_path_[size_t(depth) - 1]->get_id();
  stack_.restore_rightmost_path(parked_path_, depth);
  // seek_end (the append after that look) takes the path as checked here, without a second walk.
  rightmost_path_at_ = stack_.changes();
  return true;
}

const std::shared_ptr<const IndexInfo>& BTreeCursor::get_index_info() const {
  VANTU_ASSERT(index_info_ != nullptr, "cursor has no index info");
  return index_info_;
}

void BTreeCursor::invalidate_btree_cache() {
  // (The path of a kept cursor is pinned again only to be let go as any other.)
  stack_.fasten();
  stack_.clear();
  forget_noted_places();
  has_record_ = false;
  // Page 1 and the size it records may have been replaced (a rollback to a savepoint).
  header_page_.reset();
  db_size_.reset();
  // A positioning operation that was waiting for I/O starts again from the root when resumed.
  seek_state_ = CursorSeekState{};
  move_to_resumed_ = false;
  rewind_moved_to_root_ = false;
  seek_end_moved_ = false;
  seek_to_last_checking_ = false;
  rightmost_state_ = RightmostState::Start;
  pending_child_ = false;
  read_overflow_state_.reset();
  // The pages are dropped: a payload read in place must not be read again.
  invalidate_record();
  payload_buffer_.reset();
}

// ---- Pages ----------------------------------------------------------------------------------------

Result<IOResult<uint32_t>> BTreeCursor::database_size() {
  if (db_size_) return IOResult<uint32_t>::Done(*db_size_);
  if (header_page_ && header_page_->is_header_checked()) {
    const uint32_t n = btree_be32(header_page_->get().bytes(), 28);
    if (n != 0) {
      db_size_ = n;
      return IOResult<uint32_t>::Done(n);
    }
  }
  header_page_.reset();
  // A new cursor mostly finds page 1 loaded in the cache (every statement's first cursor reads
  // it): taken there, it spares the pager's header read.
  pager::PageRef page;
  if (pager_->db_initialized()) page = pager_->checked_page1();
  if (!page) page = TRY_IO(pager_->read_header_page());
  uint32_t n = btree_be32(page->get().bytes(), 28);
  // Kept for later calls once page 1 is the file's own.
  if (pager_->db_initialized()) header_page_ = std::move(page);
  if (n == 0 && pager_->page_size() != 0) {
    // An old file that never recorded its size: the file length tells it.
    auto bytes = pager_->db_file()->size();
    if (bytes.has_value()) n = uint32_t(std::min<uint64_t>(*bytes / pager_->page_size(), 0xFFFF'FFFFu));
  }
  db_size_ = n;
  return IOResult<uint32_t>::Done(n);
}

Result<void> BTreeCursor::check_page_number(uint64_t n, const char* what) {
  if (n == 0 || (db_size_ && n > *db_size_))
    return make_error(corrupt(fmt::format("{} page {} is outside the database of {} pages", what, n, db_size_.value_or(0))));
  return {};
}

namespace {

// Page `n` once loaded, or the I/O to wait on first.
Result<IOResult<PageRef>> read_loaded(Pager& pager, uint32_t n) { return pager.read_loaded_page(int64_t(n)); }

}  // namespace

Result<IOResult<PageRef>> BTreeCursor::load_page(uint32_t n) {
  // Writes (this cursor's or a peer's) grow the file: a page past the size seen last is checked
  // against the current size before it is called out of range.
  if (db_size_ && n > *db_size_) db_size_.reset();
  TRY_IO(database_size());
  TRY(check_page_number(n, "referenced"));
  return read_loaded(*pager_, n);
}

// Inline in the descents: the steps of descend_into for a child it would find kept or cached and
// accept, without its error paths.
[[gnu::always_inline]] inline bool BTreeCursor::descend_cached(uint32_t child, int32_t start_idx, uint8_t parent_type,
                                                               int32_t parent_cells) {
  if (!db_size_ || child == 0 || child > *db_size_) [[unlikely]]
    return false;
  const uint8_t parent_kind = parent_type & 7;
  // descend_into's tests of the child's type and cell count, as one.
  const auto fits = [parent_kind](const pager::Page& page) __attribute__((always_inline)) {
    const uint8_t* const header = page_header(page.get());
    const uint8_t type = header[0];
    const bool known = type == uint8_t(PageType::IndexInterior) || type == uint8_t(PageType::TableInterior) ||
                       type == uint8_t(PageType::IndexLeaf) || type == uint8_t(PageType::TableLeaf);
    return known && (type & 7) == parent_kind && header_cell_count(header) != 0;
  };
  if (const PageRef* kept = stack_.kept_child(child)) {
    if (!fits(**kept) || !stack_.push_kept(start_idx, parent_cells)) [[unlikely]]
      return false;
  } else {
    PageRef fresh = pager_->cached_page(child);
    if (!fresh || !fits(*fresh) || !stack_.try_push(fresh, start_idx, parent_cells)) return false;
  }
  going_upwards_ = false;
  return true;
}

Result<IOResult<void>> BTreeCursor::descend_into(uint32_t child, int32_t start_idx, bool cache_looked_at,
                                                 uint8_t parent_type, int32_t parent_cells) {
  // A child within the database size seen is taken from the previous path when kept there, else
  // straight from the cache when loaded there (which starts fetching the whole page, so that the
  // search below finds its lines in flight rather than missing on them one after another);
  // anything else goes through the checked page read. These are descend_cached's steps with the
  // error paths. A caller that has just tried descend_cached says so, and the cache is not asked
  // again: the page read answers a page the cache holds as well, so a miss looks in it once.
  const PageRef* kept = nullptr;
  PageRef fresh;
  if (db_size_ && child != 0 && child <= *db_size_) {
    kept = stack_.kept_child(child);
    if (kept == nullptr) {
      if (!cache_looked_at) fresh = pager_->cached_page(child);
      // A miss within the size seen needs none of the range checks of a checked read.
      if (!fresh) fresh = TRY_IO(read_loaded(*pager_, child));
    }
  }
  if (kept == nullptr && !fresh) fresh = TRY_IO(load_page(child));
  const pager::Page& page = kept ? **kept : *fresh;
  // A page of the parent's kind passes one test: the two bytes agree in their low three bits (5
  // for both table kinds, 2 for both index kinds) and the child's is one of the four types.
  const uint8_t type = page_type_of(page.get());
  const uint8_t parent_kind = (parent_type != 0 ? parent_type : page_type_of(top_page(stack_)->get())) & 7;
  const bool known = type == uint8_t(PageType::IndexInterior) || type == uint8_t(PageType::TableInterior) ||
                     type == uint8_t(PageType::IndexLeaf) || type == uint8_t(PageType::TableLeaf);
  if (!known || (type & 7) != parent_kind) [[unlikely]] {
    if (auto checked = page.get().page_type(); !checked) return make_error(std::move(checked).error());
    return make_error(
        corrupt(fmt::format("page {} is of another tree kind than its parent {}", child, top_page(stack_)->get_id())));
  }
  // Only a root may be empty; an empty page lower down would let one step wander without bound.
  if (cell_count_of(page.get()) == 0) return make_error(corrupt(fmt::format("page {} below the root has no cells", child)));
  // A page read (or found cached) goes on the stack through push's inline steps; push itself, with
  // its errors, takes what they refuse (a cycle, a path too deep).
  if (kept) TRY(stack_.push_kept(start_idx, parent_cells));
  else if (!stack_.try_push(fresh, start_idx, parent_cells)) TRY(stack_.push(std::move(fresh), start_idx));
  going_upwards_ = false;
  return IOResult<void>::Done();
}

namespace {
// The fast start of a descent: the root kept from the previous one made the top again, with the
// database size page 1 records (kept loaded by the cursor), when both are still there and the root
// is of the cursor's kind (`table`). False, the stack left for move_to_root to redo, otherwise.
[[gnu::always_inline]] inline bool restart_at_kept_root(PageStack& stack, const PageRef& header, int64_t root, bool table,
                                                        std::optional<uint32_t>& db_size) {
  // A cursor whose stack was emptied (a new one, one parked between runs) has no root kept.
  if (!stack.page_at(0) || !header || root <= 0 || !header->is_loaded()) return false;
  const uint32_t size = btree_be32(header->get().bytes(), 28);
  if (size == 0 || uint64_t(root) > size || !stack.reset_to_kept_root(size_t(root))) return false;
  // (reset_to_kept_root found the root loaded and made it the top.)
  if (is_table_page(stack.page_at(0)->get()) != table) return false;
  db_size = size;
  return true;
}
}  // namespace

Result<IOResult<void>> BTreeCursor::move_to_root() {
  seek_state_ = CursorSeekState{};
  going_upwards_ = false;
  read_overflow_state_.reset();
  db_size_.reset();
  // Page 1 kept loaded gives the size in place (database_size reads the same field).
  if (header_page_ && header_page_->is_header_checked()) {
    if (const uint32_t n = btree_be32(header_page_->get().bytes(), 28); n != 0) db_size_ = n;
  }
  if (!db_size_) TRY_IO(database_size());
  if (root_page_ <= 0 || root_page_ > int64_t(0xFFFF'FFFF)) return make_error(corrupt("invalid root page"));
  if (db_size_ && uint64_t(root_page_) <= *db_size_ && stack_.reset_to_kept_root(size_t(root_page_)) &&
      is_table_page(top_page(stack_)->get()) == (index_info_ == nullptr))
    return IOResult<void>::Done();
  // A root within the database size is taken straight from the cache when loaded there, as a
  // child is (descend_into).
  PageRef root;
  if (db_size_ && uint64_t(root_page_) <= *db_size_) root = pager_->cached_page(size_t(root_page_));
  if (!root) root = TRY_IO(load_page(uint32_t(root_page_)));
  auto type = root->get().page_type();
  if (!type) return make_error(std::move(type).error());
  if (is_table_page(root->get()) == (index_info_ != nullptr))
    return make_error(corrupt(fmt::format("root page {} is not a {} page", root_page_, index_info_ ? "index" : "table")));
  stack_.clear();
  TRY(stack_.push(std::move(root), -1));
  return IOResult<void>::Done();
}

// ---- Reading payloads -----------------------------------------------------------------------------

Result<ImmutableRecord*> BTreeCursor::ensure_record() {
  if (!reusable_record_) {
    uint32_t ps = pager_->page_size();
    VANTU_ASSERT(ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0, "invalid page size stored");
    reusable_record_ = TRY(ImmutableRecord::new_(ps));
  }
  return &*reusable_record_;
}

Result<IOResult<void>> BTreeCursor::read_cell_payload(const PageRef& page, int32_t idx) {
  if (read_overflow_state_) return process_overflow_read({}, 0, 0);
  // A leaf cell whose payload lies whole on the page is taken where it is, without the general
  // cell reader; anything else (overflow, damage) goes through it.
  // Such a payload is not copied: it is read where it lies until the cursor moves.
  if (auto local = inline_leaf_payload(page->get(), idx)) {
    ++record_number_;
    if (reusable_record_) reusable_record_->invalidate();
    const pager::PageBuffer& buffer = page->get().buffer;
    if (payload_buffer_.get() != buffer.get()) payload_buffer_ = buffer.shared();
    payload_ = *local;
    loaded_ = Loaded::InPlace;
    return IOResult<void>::Done();
  }
  BTreeCell cell = TRY(page->get().cell_get(size_t(idx), usable_space_));
  auto pv = payload_of(cell);
  VANTU_ASSERT(pv.has_value(), "unexpected page_type");
  if (pv->first_overflow) return process_overflow_read(pv->local, *pv->first_overflow, pv->size);
  return copy_payload(pv->local);
}

Result<IOResult<void>> BTreeCursor::copy_payload(std::span<const uint8_t> bytes) {
  ImmutableRecord* rec = TRY(ensure_record());
  ++record_number_;
  loaded_ = Loaded::None;
  rec->invalidate();
  TRY(rec->start_serialization(bytes));
  payload_ = rec->get_payload();
  loaded_ = Loaded::Copied;
  return IOResult<void>::Done();
}

Result<IOResult<void>> BTreeCursor::process_overflow_read(std::span<const uint8_t> local, uint32_t first_overflow,
                                                          uint64_t payload_size) {
  const uint64_t per_page = usable_space_ - 4;
  if (!read_overflow_state_) {
    if (payload_size < local.size()) return make_error(corrupt("payload size is smaller than local payload bytes"));
    const uint32_t db = TRY_IO(database_size());
    const uint64_t remaining = payload_size - local.size();
    const uint64_t pages = std::max<uint64_t>(1, (remaining + per_page - 1) / per_page);
    if (payload_size > kMaxPayloadSize || pages > db)
      return make_error(corrupt(fmt::format("payload size {} is larger than the database can hold", payload_size)));
    ReadPayloadOverflow st;
    st.payload.reserve(size_t(std::min<uint64_t>(payload_size, 1 << 20)));
    st.payload.assign(local.begin(), local.end());
    st.next_page = first_overflow;
    st.remaining = remaining;
    st.pages_left = pages;
    read_overflow_state_ = std::move(st);
  }
  for (;;) {
    ReadPayloadOverflow& st = *read_overflow_state_;
    auto loaded = load_page(st.next_page);
    if (!loaded) {
      read_overflow_state_.reset();
      return make_error(std::move(loaded).error());
    }
    if (loaded->is_io()) return std::move(*loaded).take_io();
    PageRef page = std::move(*loaded).take();
    std::span<const uint8_t> bytes = page->get().bytes();
    const uint32_t next = btree_be32(bytes, 0);
    const uint64_t take = std::min(st.remaining, per_page);
    st.payload.insert(st.payload.end(), bytes.begin() + 4, bytes.begin() + 4 + ptrdiff_t(take));
    st.remaining -= take;
    st.pages_left -= 1;
    if (st.pages_left == 0 || next == 0) {
      if (next != 0 || st.remaining != 0) {
        read_overflow_state_.reset();
        return make_error(corrupt("inconsistent overflow chain observed during payload read"));
      }
      auto r = copy_payload(st.payload);
      read_overflow_state_.reset();
      return r;
    }
    st.next_page = next;
  }
}

std::optional<std::span<const uint8_t>> BTreeCursor::inline_leaf_payload(const pager::PageInner& p, int32_t idx) const {
  const std::span<const uint8_t> b = p.bytes();
  const uint8_t type = p.read_u8(0);
  const bool table = type == uint8_t(PageType::TableLeaf);
  if (!table && type != uint8_t(PageType::IndexLeaf)) return std::nullopt;
  const size_t ptr = p.offset() + 8 + 2 * size_t(idx);
  if (ptr + 2 > b.size()) return std::nullopt;
  size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
  const size_t end = std::min(b.size(), usable_space_);
  if (pos >= end) return std::nullopt;
  uint64_t size = 0;
  size_t k = vantu::core::read_varint_raw(b.data() + pos, end - pos, &size);
  if (k == 0) return std::nullopt;
  pos += k;
  if (table) {
    if (pos >= end || (k = varint_length(b.data() + pos, end - pos)) == 0) return std::nullopt;
    pos += k;
  }
  const PageType t = table ? PageType::TableLeaf : PageType::IndexLeaf;
  if (size > sqlite3_ondisk::payload_overflow_threshold_max(t, usable_space_) || pos > end || size > end - pos)
    return std::nullopt;
  return b.subspan(pos, size_t(size));
}

namespace {
// Takes a share of a page's buffer, once per leaf a scan reaches, and gives back `located`: out of
// line and called last, so that the payload lookup saves no registers for the reference count's
// update.
[[gnu::noinline]] const std::span<const uint8_t>* hold_page_buffer(std::shared_ptr<Buffer>& held,
                                                                  const pager::PageBuffer& buffer,
                                                                  const std::span<const uint8_t>* located) {
  held = buffer.shared();
  return located;
}

// A varint of a cell with at least 9 readable bytes at `p` (the caller checked): its value and
// length, as read_varint_raw reads it, inline. With kUpToThree, a varint of four bytes or more is
// not read: its length is set to 0.
template <bool kUpToThree>
[[gnu::always_inline]] inline uint64_t read_cell_varint(const uint8_t* p, size_t& len) {
  uint64_t v = p[0];
  if (v < 0x80) [[likely]] {
    len = 1;
    return v;
  }
  if (p[1] < 0x80) {
    len = 2;
    return (v & 0x7f) << 7 | p[1];
  }
  if (p[2] < 0x80) {
    len = 3;
    return (v & 0x7f) << 14 | uint64_t(p[1] & 0x7f) << 7 | p[2];
  }
  if constexpr (kUpToThree) {
    len = 0;
    return 0;
  }
  // Up to 8 bytes with the high bit set, then one more (all of whose 8 bits count when it is the
  // ninth).
  v = 0;
  size_t k = 0;
  for (; k < 8 && (p[k] & 0x80); ++k) v = v << 7 | (p[k] & 0x7f);
  v = k == 8 ? v << 8 | p[8] : v << 7 | p[k];
  len = k + 1;
  return v;
}

// The largest index payload every usable size (480 bytes and up) keeps whole on a leaf: the local
// limit at the smallest.
constexpr size_t kSmallIndexLocalPayload = 94;
static_assert(kSmallIndexLocalPayload == (sqlite3_ondisk::kMinUsableSize - 12) * 64 / 255 - 23);
}  // namespace

const std::span<const uint8_t>* BTreeCursor::locate_leaf_payload() { return locate_in_leaf<false>(); }

template <bool kLongVarints>
const std::span<const uint8_t>* BTreeCursor::locate_in_leaf() {
  if (valid_state_ != CursorValidState::Valid || !has_record_ || stack_.empty() || read_overflow_state_) return nullptr;
  // The top page is pinned and loaded while it is on the stack.
  const pager::PageInner& p = stack_.page_at(stack_.current())->get();
  const uint8_t* b = p.buffer.data();
  const size_t size = p.buffer.size();
  const size_t hdr = p.offset();
  const uint8_t type = b[hdr];
  // The cell's steps for a table leaf and for an index leaf, each made apart so that neither asks
  // the page type again.
  const auto locate = [&]<bool kTable>() __attribute__((always_inline)) -> const std::span<const uint8_t>* {
    // A negative index (before the first cell) fails the unsigned test as well.
    const uint32_t idx = uint32_t(stack_.current_cell_index());
    if (idx >= (uint32_t(b[hdr + 3]) << 8 | b[hdr + 4])) return nullptr;
    const size_t ptr = hdr + 8 + 2 * size_t(idx);
    if (ptr + 2 > size) return nullptr;
    size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
    const size_t end = std::min(size, usable_space_);
    // Two varints of at most 9 bytes each are read below without bounds checks; a cell closer to
    // the end of the usable space takes the general path. No call is made before the end but that
    // of the body made for varints of four bytes or more (a rowid from 2^21 on), as a tail call:
    // the loop that reads them would make every cell's lookup save more registers.
    if (pos + 18 > end) return nullptr;
    size_t len;
    const uint64_t n = read_cell_varint<!kLongVarints>(b + pos, len);
    if constexpr (!kLongVarints)
      if (len == 0) [[unlikely]]
        return locate_in_leaf<true>();
    pos += len;
    uint64_t rowid = 0;
    if constexpr (kTable) {
      // The rowid is read as well, for a RowId of the same row.
      rowid = read_cell_varint<!kLongVarints>(b + pos, len);
      if constexpr (!kLongVarints)
        if (len == 0) [[unlikely]]
          return locate_in_leaf<true>();
      pos += len;
    }
    // An index payload of up to 94 bytes lies whole on a leaf of any usable size from 480 bytes
    // up: its local limit is computed (a division) only for a larger one or a smaller usable size.
    if constexpr (kTable) {
      if (n > usable_space_ - 35) return nullptr;
    } else if (n > kSmallIndexLocalPayload || usable_space_ < sqlite3_ondisk::kMinUsableSize) {
      if (n > (usable_space_ - 12) * 64 / 255 - 23) return nullptr;
    }
    if (n > end - pos) return nullptr;
    ++record_number_;
    if constexpr (kTable) {
      located_rowid_ = static_cast<int64_t>(rowid);
      rowid_number_ = record_number_;
    }
    if (reusable_record_) [[unlikely]]
      reusable_record_->invalidate();
    payload_ = std::span<const uint8_t>(b + pos, size_t(n));
    loaded_ = Loaded::InPlace;
    if (const pager::PageBuffer& buffer = p.buffer; payload_buffer_.get() != buffer.get()) [[unlikely]]
      return hold_page_buffer(payload_buffer_, buffer, &payload_);
    return &payload_;
  };
  if (type == uint8_t(PageType::TableLeaf)) [[likely]]
    return locate.template operator()<true>();
  if (type == uint8_t(PageType::IndexLeaf)) return locate.template operator()<false>();
  return nullptr;
}

std::optional<std::span<const uint8_t>> BTreeCursor::inline_index_payload(const PageRef& page, int32_t idx) const {
  const pager::PageInner& p = page->get();
  const std::span<const uint8_t> b = p.bytes();
  const uint8_t type = p.read_u8(0);
  if (type != uint8_t(PageType::IndexLeaf) && type != uint8_t(PageType::IndexInterior)) return std::nullopt;
  const size_t ptr = p.offset() + (type == uint8_t(PageType::IndexLeaf) ? 8 : 12) + 2 * size_t(idx);
  if (ptr + 2 > b.size()) return std::nullopt;
  size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
  if (type == uint8_t(PageType::IndexInterior)) pos += 4;
  const size_t end = std::min(b.size(), usable_space_);
  if (pos >= end) return std::nullopt;
  uint64_t size = 0;
  const size_t k = vantu::core::read_varint_raw(b.data() + pos, end - pos, &size);
  if (k == 0 || size > sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, usable_space_) ||
      size > end - pos - k)
    return std::nullopt;
  return b.subspan(pos + k, size_t(size));
}

Result<IOResult<int>> BTreeCursor::compare_index_cell(const PageRef& page, int32_t idx, std::span<const ValueRef> key,
                                                      SeekOp op) {
  // A cell lying whole on its page was compared in place (InPlaceIndexCompare); this one spills to
  // overflow pages, which are read only when the bytes on the page leave the order open.
  if (!read_overflow_state_) {
    if (auto decided = compare_local_index_prefix(page->get(), idx, key, *index_info_, op, usable_space_))
      return IOResult<int>::Done(*decided);
  }
  TRY_IO(read_cell_payload(page, idx));
  std::strong_ordering o = TRY(seek_compare_.compare(payload_, key, *index_info_, 0, tie_for(op)));
  return IOResult<int>::Done(sign(o));
}

// ---- Seeking --------------------------------------------------------------------------------------

namespace {
// The seek state set to `kind` with `eq`, the bounds of a saved search left as they are: they are
// read only in the two binary-search kinds, which write them whole. What a reset to a new state
// gives every reader, without rewriting the whole state once or more a seek.
[[gnu::always_inline]] inline void set_seek_kind(CursorSeekState& s, CursorSeekState::Kind kind, bool eq = false) {
  s.kind = kind;
  s.eq_seen = eq;
}
}  // namespace

Result<IOResult<void>> BTreeCursor::move_to(int64_t k, std::span<const ValueRef> key, SeekOp op,
                                            const NarrowKey* narrow) {
  using K = CursorSeekState::Kind;
  if (seek_state_.kind == K::FoundLeaf || seek_state_.kind == K::LeafPageBinarySearch) set_seek_kind(seek_state_, K::Start);
  if (!move_to_resumed_ && seek_state_.kind == K::Start) {
    // As move_to_root would leave it when the kept root is still there, without its other resets
    // (nothing they clear is pending at a descent's start).
    if (!read_overflow_state_ && restart_at_kept_root(stack_, header_page_, root_page_, !index_info_, db_size_)) {
      set_seek_kind(seek_state_, K::Start);
      going_upwards_ = false;
    } else {
      TRY_IO(move_to_root());
    }
  }
  move_to_resumed_ = true;
  const bool table = index_info_ == nullptr;
  // What an index search's probes and comparer take that no level changes: the largest payload
  // kept whole on a page, the seek's tie, the kind of its first key value and the way an equal
  // entry goes.
  const size_t max_local =
      table ? 0 : sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, usable_space_);
  const std::strong_ordering tie = tie_for(op);
  const FirstKind first_kind = table ? FirstKind::Any : first_kind_of(seek_compare_, key, *index_info_);
  const bool equal_goes_left = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LT;
  VANTU_ASSERT(table || seek_compare_.kind() == RecordCompare::Kind::Generic || narrow != nullptr,
               "an index descent that narrows needs its key's NarrowKey");
  // The loop of the narrowing's commonest probes for this key, picked once for every level.
  const ShortNarrowing short_narrowing = table || narrow == nullptr ? nullptr : short_narrowing_for(*narrow, max_local);
  // The search of each level runs on locals: the seek state is written only where the descent may
  // stop for I/O (an entry read from overflow pages, a child not yet loaded), so that a call made
  // again resumes the search of that level at the bounds it had reached, and once at the leaf.
  // Only the first level can be a resumed one.
  bool eq = seek_state_.eq_seen;
  bool resumed = seek_state_.kind == K::InteriorPageBinarySearch;
  for (;;) {
    // The top is the root made the top above, the child pushed below (both found loaded there), or
    // the page a call that waited left the search on, pinned and loaded on the stack since: it is
    // read without top_page's checks.
    const PageRef& page = stack_.page_at(stack_.current());
    const pager::PageInner& c = page->get();
    const uint8_t* const header = page_header(c);
    const uint8_t type = header[0];
    if (type > 5) {  // a leaf
      set_seek_kind(seek_state_, K::FoundLeaf, eq);
      move_to_resumed_ = false;
      return IOResult<void>::Done();
    }
    const int64_t n = header_cell_count(header);
    int64_t lo = 0, hi = n - 1, nearest = -1;
    if (resumed) {
      const BinarySearchState& bs = seek_state_.bs;
      lo = bs.min_cell_idx;
      hi = bs.max_cell_idx;
      nearest = bs.nearest_matching_cell ? *bs.nearest_matching_cell : -1;
      eq = bs.eq_seen;
      resumed = false;
    }
    // The state a call made again after a wait resumes this level from. Its bounds are passed by
    // value: a closure holding them by reference would keep the search's bounds in memory, not in
    // registers, at every level of every descent.
    auto save = [this](int64_t lo, int64_t hi, int64_t nearest, bool eq) __attribute__((noinline, cold)) {
      seek_state_ = CursorSeekState{K::InteriorPageBinarySearch, eq,
                                    BinarySearchState{lo, hi, nearest >= 0 ? std::optional<int64_t>(nearest) : std::nullopt,
                                                      eq, 0}};
    };
    if (table) {
      // A rowid search reads no page but this one. The left child of the first cell whose rowid
      // reaches the threshold `t` is taken (none for GT past the largest rowid, every cell for LT
      // below the smallest).
      int64_t t = k;
      bool all_left = false, none_left = false;
      if (op.kind == SeekOp::Kind::GT) {
        if (k == std::numeric_limits<int64_t>::max()) none_left = true;
        else t = k + 1;
      } else if (op.kind == SeekOp::Kind::LT) {
        if (k == std::numeric_limits<int64_t>::min()) all_left = true;
        else t = k - 1;
      }
      const RowidProbe probe(c, type);
      while (lo <= hi) {
        const int64_t mid = (lo + hi) >> 1;
        int64_t r = 0;
        if (!probe.at(mid, &r)) r = TRY(cell_rowid(c, int32_t(mid), usable_space_));
        if (all_left || (!none_left && r >= t)) {
          nearest = mid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
      }
    } else {
      // The probes the key's first column decides (each one going left, to its cell's child, when
      // the entry sorts after the key) run first; the rest go through the loop below.
      if (!read_overflow_state_ && seek_compare_.kind() != RecordCompare::Kind::Generic) {
        // narrow_by_first_column's steps: ShortEntryProbe's loop on an index page whose cell
        // pointers over the search lie within it (IndexProbe::ok_within), given the page's fields
        // as IndexProbe reads them, then narrow_rest for the probes it leaves.
        FirstColumnNarrowing r{lo, hi};
        const size_t len = c.buffer.size();
        const size_t pointers = c.offset() + 12;
        if (short_narrowing != nullptr && type == uint8_t(PageType::IndexInterior) && hi + 1 >= 0 &&
            pointers + 2 * size_t(hi + 1) <= len)
          short_narrowing(c.buffer.data(), len, std::min(len, usable_space_), pointers, 4, *narrow, r);
        if (r.lo <= r.hi) r = narrow_rest(IndexProbe(c, type, usable_space_, max_local), *narrow, seek_first_, r);
        lo = r.lo;
        hi = r.hi;
        // The last probe the search went left of: an entry after the key, or for GE one equal to it
        // (both go left, each further left than the one before).
        int64_t left = r.above;
        if (r.equal >= 0) {
          eq = true;
          if (op.kind == SeekOp::Kind::GE && (left < 0 || r.equal < left)) left = r.equal;
        }
        if (left >= 0) nearest = left;
      }
      // (The comparer is built only for the probes left: the narrowing mostly ends the search.)
      if (lo <= hi) {
        const IndexProbe keys(c, type, usable_space_, max_local);
        const InPlaceIndexCompare in_place(keys, seek_first_, seek_compare_, key, index_info_.get(), tie, first_kind);
        while (lo <= hi) {
          const int64_t mid = (lo + hi) >> 1;
          int cmp;
          if (std::optional<int> here; !read_overflow_state_ && (here = in_place.at(mid))) {
            cmp = *here;
          } else {
            // The copying path may wait for an overflow page.
            save(lo, hi, nearest, eq);
            cmp = TRY_IO(compare_index_cell(page, int32_t(mid), key, op));
          }
          if (cmp == 0) eq = true;
          if (equal_goes_left ? cmp >= 0 : cmp > 0) {
            nearest = mid;
            hi = mid - 1;
          } else {
            lo = mid + 1;
          }
        }
      }
    }
    const uint32_t child = TRY(interior_child(c, type, uint32_t(page->get_id()), stack_, nearest, n, usable_space_));
    if (!descend_cached(child, -1, type, int32_t(n))) {
      // A child not loaded yet: a call made again takes it from this level's finished search.
      save(lo, hi, nearest, eq);
      TRY_IO(descend_into(child, -1, true, type, int32_t(n)));
    }
  }
}

bool BTreeCursor::appends_past_rightmost_entry(int64_t k) const {
  if (valid_state_ != CursorValidState::Valid || positioning_under_way() || stack_.empty()) return false;
  const int32_t top = stack_.current();
  // First the cheap test that rules out most seeks: the last descent took the right-most child at
  // every level.
  for (int32_t i = 0; i < top; ++i)
    if (stack_.level(i).cell_idx != int32_t(cell_count_of(stack_.page_at(i)->get())) + 1) return false;
  if (stack_.page_at(0)->get_id() != uint64_t(root_page_)) return false;
  for (int32_t i = 0; i <= top; ++i) {
    const PageRef& p = stack_.page_at(i);
    if (!p || !p->is_loaded()) return false;
    const pager::PageInner& c = p->get();
    // The header read in place (an interior page's 12 bytes lie within any page's buffer).
    const uint8_t type = page_type_of(c);
    if (i == top) {
      if (type != uint8_t(PageType::TableLeaf)) return false;
    } else {
      const PageRef& child = stack_.page_at(i + 1);
      if (type != uint8_t(PageType::TableInterior) || !child || btree_be32(c.bytes(), c.offset() + 8) != child->get_id())
        return false;
    }
  }
  const pager::PageInner& leaf = stack_.page_at(top)->get();
  const size_t n = cell_count_of(leaf);
  if (n == 0) return false;
  // The last rowid read in place as the searches read it; a cell that does not decode so goes to
  // the checked reader.
  int64_t last = 0;
  if (!RowidProbe(leaf).at_on<RowidProbe::Page::Leaf>(int64_t(n - 1), &last)) {
    auto checked = leaf.cell_table_leaf_read_rowid(n - 1);
    if (!checked) return false;
    last = *checked;
  }
  return last < k;
}

bool BTreeCursor::stand_past_last_row_for(int64_t k) {
  // rightmost_path_unmoved(), its tests made here in line.
  if (rightmost_path_at_ != stack_.changes() || valid_state_ != CursorValidState::Valid || positioning_under_way() ||
      read_overflow_state_ || !std::holds_alternative<std::monostate>(state_))
    return false;
  const int32_t top = stack_.current();
  if (top < 0) return false;
  for (int32_t i = 0; i < top; ++i)
    if (!stack_.page_at(i)->is_loaded()) return false;
  const pager::Page& page = *stack_.page_at(top);
  if (!page.is_loaded()) return false;
  const pager::PageInner& leaf = page.get();
  if (page_type_of(leaf) != uint8_t(PageType::TableLeaf)) return false;
  const int32_t n = int32_t(cell_count_of(leaf));
  if (n == 0) return false;
  int64_t last = 0;
  if (!RowidProbe(leaf, uint8_t(PageType::TableLeaf)).at_on<RowidProbe::Page::Leaf>(n - 1, &last)) {
    auto checked = leaf.cell_table_leaf_read_rowid(size_t(n - 1));
    if (!checked) return false;
    last = *checked;
  }
  if (last >= k) return false;
  if (stack_.current_cell_index() != n) {
    stack_.set_cell_index(n);
    rightmost_path_at_ = stack_.changes();
  }
  skip_advance_ = false;
  null_flag_ = false;
  going_upwards_ = false;
  db_size_.reset();
  has_record_ = false;
  // finish_seek(), of which only the record's drop is owed here.
  invalidate_record();
  unmatched_rowid_at_ = UnmatchedRowidPlace{k, stack_.changes(), &page, uint16_t(n), false};
  return true;
}

bool BTreeCursor::at_unmatched_rowid(int64_t k) const {
  if (!unmatched_rowid_at_ || unmatched_rowid_at_->rowid != k || unmatched_rowid_at_->stack_changes != stack_.changes() ||
      valid_state_ != CursorValidState::Valid || positioning_under_way() || read_overflow_state_ || null_flag_ ||
      skip_advance_ || !std::holds_alternative<std::monostate>(state_) || stack_.empty())
    return false;
  const PageRef& leaf = stack_.page_at(stack_.current());
  return leaf.get() == unmatched_rowid_at_->leaf && leaf->is_loaded() &&
         cell_count_of(leaf->get()) == unmatched_rowid_at_->cell_count && has_record_ == unmatched_rowid_at_->has_record;
}

namespace {
// The search of an exact lookup's descent on a table interior page, each probe able to fall back to
// the checked reader (which reports a cell that does not read): first_cell_reaching's probes, in
// its order, for a page it could not decide. Out of line: it runs only on a damaged page or one
// whose cell pointers do not all lie within it.
[[gnu::noinline, gnu::cold]] Result<int64_t> checked_first_cell_reaching(const pager::PageInner& c,
                                                                        const RowidProbe& probe, int64_t n,
                                                                        int64_t k, size_t usable) {
  // The first cell whose rowid reaches the key (-1 past them all), probed as a page of kind K
  // (whose cell pointers all lie within the page when kWithin).
  auto search = [&]<RowidProbe::Page K, bool kWithin>() -> Result<int64_t> {
    int64_t lo = 0, hi = n - 1, nearest = -1;
    // The rowid of cell `i`, the bounds narrowed past it.
    auto narrow = [&](int64_t i) -> Result<int64_t> {
      int64_t r;
      if (!probe.template at_on<K, kWithin>(i, &r)) r = TRY(cell_rowid(c, int32_t(i), usable));
      if (r >= k) nearest = i, hi = i - 1;
      else lo = i + 1;
      return r;
    };
    // As on a leaf (table_seek's exact search): the keys of a table filled by appends rise evenly
    // from cell to cell, so after the first and last cells a probe where the key would lie between
    // them, and one beside it, mostly end the search.
    if (kWithin && hi - lo >= 8) {
      const int64_t a0 = TRY(narrow(lo));
      const int64_t b0 = a0 < k ? TRY(narrow(hi)) : a0;
      // Here (when a0 < k <= b0) cell lo - 1 holds a rowid `a` below the key and cell hi + 1
      // one, `b`, reaching it: the answer is the first of lo .. hi + 1 reaching it.
      int64_t a = a0, b = b0;
      for (int round = 0; round < 2 && a < k && k <= b && lo <= hi; ++round) {
        const uint64_t span = uint64_t(b) - uint64_t(a), off = uint64_t(k) - uint64_t(a);
        const uint64_t cells = uint64_t(hi - lo + 2);
        if (off >= (uint64_t{1} << 40)) break;
        // The first cell an even spread would have reaching the key, then its neighbour on
        // the side the answer lies.
        const int64_t g = std::clamp(lo - 1 + int64_t((off * cells + span - 1) / span), lo, hi);
        const int64_t r = TRY(narrow(g));
        if (r >= k) {
          b = r;
          if (g - 1 >= lo) {
            const int64_t before = TRY(narrow(g - 1));
            if (before >= k) b = before;
            else a = before;
          }
        } else {
          a = r;
          if (g + 1 <= hi) {
            const int64_t after = TRY(narrow(g + 1));
            if (after >= k) b = after;
            else a = after;
          }
        }
      }
    }
    while (lo <= hi) {
      const int64_t mid = (lo + hi) >> 1;
      TRY(narrow(mid));
    }
    return nearest;
  };
  return probe.interior() && probe.pointers_within(n) ? search.template operator()<RowidProbe::Page::Interior, true>()
                                                      : search.template operator()<RowidProbe::Page::Either, false>();
}
}  // namespace

namespace {
// The search of table_seek's exact lookup on a table leaf, each probe able to fall back to the
// checked reader (which reports a cell that does not read): find_rowid_on_leaf's probes, in its
// order, for a page it could not decide. The cell equal to the key, or -1 for none (`*target` then
// as find_rowid_on_leaf leaves it). Out of line: it runs only on a damaged page or one whose cell
// pointers do not all lie within it.
[[gnu::noinline, gnu::cold]] Result<int64_t> checked_find_rowid_on_leaf(const pager::PageInner& c,
                                                                       const RowidProbe& probe, int64_t n,
                                                                       int64_t k, int64_t* target) {
  int64_t lo = 0, hi = n - 1;
  // Probed as a page of kind K (whose cell pointers all lie within the page when kWithin).
  auto search = [&]<RowidProbe::Page K, bool kWithin>() -> Result<int64_t> {
    // The rowid of cell `i`, the bounds narrowed past it.
    auto narrow = [&](int64_t i) -> Result<int64_t> {
      int64_t r;
      if (!probe.template at_on<K, kWithin>(i, &r)) r = TRY(c.cell_table_leaf_read_rowid(size_t(i)));
      if (r < k) {
        lo = i + 1;
      } else if (r > k) {
        *target = i;
        hi = i - 1;
      }
      return r;
    };
    // Rowids given in order (a table filled by appends, the usual case) lie evenly spread between
    // a leaf's first and last entries: after reading those two, a probe where the key would lie
    // if they were spread evenly mostly finds it, or comes close (a few rounds, each narrowing
    // from the probes around it). A spread that misleads costs those rounds and a binary search
    // of what they left. (Only on a page whose cell pointers all fit: on any other the binary
    // search reaches the damage and reports it.)
    if (kWithin && hi - lo >= 8) {
      const int64_t first = lo, last = hi;
      const int64_t a0 = TRY(narrow(first));
      if (a0 == k) return first;
      if (a0 < k) {
        const int64_t b0 = TRY(narrow(last));
        if (b0 == k) return last;
        // Here a < k < b: cell lo - 1 holds a, cell hi + 1 holds b.
        int64_t a = a0, b = b0;
        for (int round = 0; round < 3 && k < b && lo <= hi; ++round) {
          const uint64_t span = uint64_t(b) - uint64_t(a), off = uint64_t(k) - uint64_t(a);
          const uint64_t cells = uint64_t(hi - lo + 2);  // from cell lo - 1 to cell hi + 1
          int64_t g;
          if (span == cells) g = lo - 1 + int64_t(off);
          else if (off < (uint64_t{1} << 40)) g = lo - 1 + int64_t(off * cells / span);
          else break;
          g = std::clamp(g, lo, hi);
          const int64_t r = TRY(narrow(g));
          if (r == k) return g;
          if (r < k) a = r;
          else b = r;
        }
      }
    }
    while (lo <= hi) {
      const int64_t mid = (lo + hi) >> 1;
      if (TRY(narrow(mid)) == k) [[unlikely]]
        return mid;
    }
    return -1;
  };
  return probe.leaf() && probe.pointers_within(n) ? search.template operator()<RowidProbe::Page::Leaf, true>()
                                                  : search.template operator()<RowidProbe::Page::Either, false>();
}
}  // namespace

// An exact lookup's descent from the root, its search on locals: on each interior page the left
// child of the first cell whose rowid reaches the key (the right-most child past them all), the
// child move_to takes. A wait for a page leaves no search state behind: the lookup, called again,
// descends from the root again. The keys a descent read around the child it took at each level
// are passed down to the next level's search (see RowidBounds): those of the leaf it ends on once
// it returns. Out of line, its one caller's locals kept apart from its own.
[[gnu::noinline]] Result<IOResult<void>> BTreeCursor::descend_to_rowid(int64_t k, RowidBounds& bounds) {
  bounds = RowidBounds{};
  // The bounds are narrowed on a local and given out at the leaf: the caller's, in memory, would be
  // stored and read again at every level.
  RowidBounds around;
  // The root kept from the previous descent, with the size page 1 records, starts it without
  // move_to_root's resets (nothing they clear is pending at an exact lookup's start); anything
  // else (no size yet, a payload read waiting, the root gone) goes through move_to_root.
  if (!read_overflow_state_ && restart_at_kept_root(stack_, header_page_, root_page_, true, db_size_))
    going_upwards_ = false;
  else
    TRY_IO(move_to_root());
  for (;;) {
    // The top is the root made the top above or the child pushed below, both found loaded there:
    // it is read without top_page's checks.
    const PageRef& page = stack_.page_at(stack_.current());
    const pager::PageInner& c = page->get();
    const uint8_t* const header = page_header(c);
    const uint8_t type = header[0];
    if (type > 5) {  // a leaf
      bounds = around;
      return IOResult<void>::Done();
    }
    const int64_t n = header_cell_count(header);
    const RowidProbe probe(c, type);
    // Every probe decoded in place first; the checked search when one does not (the child's
    // bounds then unknown). The checked search gets a probe of its own: one whose address it took
    // would keep this one out of registers.
    int64_t nearest = kProbeUndecided;
    if (probe.interior() && probe.pointers_within(n)) nearest = first_cell_reaching(probe, n, k, around);
    if (nearest == kProbeUndecided) [[unlikely]] {
      around = RowidBounds{};
      nearest = TRY(checked_first_cell_reaching(c, RowidProbe(c, type), n, k, usable_space_));
    }
    const uint32_t child = TRY(interior_child(c, type, uint32_t(page->get_id()), stack_, nearest, n, usable_space_));
    if (!descend_cached(child, -1, type, int32_t(n))) TRY_IO(descend_into(child, -1, true, type, int32_t(n)));
  }
}

// Inline in the seeks of this file, its only callers: every seek ends here.
[[gnu::always_inline]] inline void BTreeCursor::finish_seek() {
  valid_state_ = CursorValidState::Valid;
  drop_record();
  set_seek_kind(seek_state_, CursorSeekState::Kind::Start);
  read_overflow_state_.reset();
}

// seek_exact_rowid's answers that need no search, with table_seek's tests in the same order: the
// row the cursor stands on, or the next cell of its leaf, located there as locate_in_leaf locates
// it (the read that mostly follows, a column of that row, then finds it located). `ahead` is the
// key less the rowid read with the current row's payload, 0 or 1 (step_to_rowid_in_place's test).
bool BTreeCursor::step_to_rowid_after_located(int64_t k, uint64_t ahead) {
  // Not on the right-most path seek_end left (table_seek first asks there whether the key is an
  // append), nor anywhere but a table leaf with nothing pending.
  if (rightmost_path_at_ == stack_.changes() || valid_state_ != CursorValidState::Valid || positioning_under_way() ||
      !std::holds_alternative<std::monostate>(state_) || stack_.current() < 0)
    return false;
  const PageRef& page = stack_.page_at(stack_.current());
  if (!page || !page->is_loaded()) return false;
  const pager::PageInner& leaf = page->get();
  const uint8_t* const b = leaf.buffer.data();
  const size_t size = leaf.buffer.size();
  const size_t hdr = leaf.offset();
  if (hdr + 8 > size || b[hdr] != uint8_t(PageType::TableLeaf)) return false;
  const int32_t n = int32_t(uint32_t(b[hdr + 3]) << 8 | b[hdr + 4]);
  const int32_t at = stack_.current_cell_index();
  if (at < 0 || at >= n) return false;
  // The row the cursor stands on (its rowid the one read with its payload).
  if (ahead == 0) {
    if (!has_record_) return false;
    skip_advance_ = false;
    null_flag_ = false;
    return true;
  }
  // The next cell, read as locate_in_leaf reads a cell (two varints of up to three bytes, well
  // within the usable space); any other goes to table_seek.
  const int32_t next = at + 1;
  if (next >= n) return false;
  const size_t ptr = hdr + 8 + 2 * size_t(next);
  if (ptr + 2 > size) return false;
  size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
  const size_t end = std::min(size, usable_space_);
  if (pos + 18 > end) return false;
  size_t len;
  const uint64_t payload_size = read_cell_varint<true>(b + pos, len);
  if (len == 0) return false;
  pos += len;
  const uint64_t rowid = read_cell_varint<true>(b + pos, len);
  if (len == 0 || int64_t(rowid) != k) return false;
  pos += len;
  // table_seek's step to the next row.
  skip_advance_ = false;
  null_flag_ = false;
  unmatched_rowid_at_.reset();
  going_upwards_ = false;
  db_size_.reset();
  stack_.set_cell_index(next);
  has_record_ = true;
  // finish_seek()'s steps (the cursor is valid already), its drop of the record made one with the
  // payload's location: the payload located when it lies whole on the page, as locate_in_leaf
  // would locate it.
  set_seek_kind(seek_state_, CursorSeekState::Kind::Start);
  read_overflow_state_.reset();
  ++record_number_;
  if (reusable_record_) [[unlikely]]
    reusable_record_->invalidate();
  if (payload_size > usable_space_ - 35 || payload_size > end - pos) [[unlikely]] {
    loaded_ = Loaded::None;
    return true;
  }
  located_rowid_ = k;
  rowid_number_ = record_number_;
  payload_ = std::span<const uint8_t>(b + pos, size_t(payload_size));
  loaded_ = Loaded::InPlace;
  if (const pager::PageBuffer& buffer = leaf.buffer; payload_buffer_.get() != buffer.get()) [[unlikely]]
    hold_page_buffer(payload_buffer_, buffer, &payload_);
  return true;
}

Result<IOResult<SeekResult>> BTreeCursor::table_seek(int64_t k, SeekOp op) {
  const bool exact = op.kind == SeekOp::Kind::GE && op.eq_only;
  // A new row's rowid past the last row, the cursor on the right-most path already (a statement
  // appending rows in rowid order, run after run): answered from the leaf's last rowid alone.
  // (Its first test, which a lookup off that path fails, is asked here without the call.)
  if (exact && rightmost_path_at_ == stack_.changes() && stand_past_last_row_for(k))
    return IOResult<SeekResult>::Done(SeekResult::NotFound);
  // The cursor's leaf, when it stands on one with nothing pending (tested once for the answers
  // below): an exact lookup of the row it stands on or of the one after it is answered there, and
  // its first and last keys tell where any other key lies against it.
  const pager::PageInner* on_leaf = nullptr;
  if (exact && valid_state_ == CursorValidState::Valid && !positioning_under_way() && !stack_.empty() &&
      std::holds_alternative<std::monostate>(state_) && stack_.current() >= 0) {
    const PageRef& p = stack_.page_at(stack_.current());
    if (p && p->is_loaded() && page_type_of(p->get()) == uint8_t(PageType::TableLeaf)) on_leaf = &p->get();
  }
  LeafSide side = LeafSide::Unknown;
  // A key outside the bounds the descent to this leaf read (keys fetched in no particular order,
  // a deferred seek per index entry) lies on another leaf: none of the looks at this one below can
  // answer it, and the descent follows at once. (Not an append either: a leaf with a bound above
  // is not the right-most one.)
  if (on_leaf && descent_bounds_.exclude(k) && descent_bounds_.leaf == stack_.page_at(stack_.current()).get())
    side = LeafSide::Before;
  else if (on_leaf) {
    const int32_t n = int32_t(cell_count_of(*on_leaf));
    const int32_t at = stack_.current_cell_index();
    const RowidProbe probe(*on_leaf);
    // The rowid of the cell the cursor stands on: the one read with its payload while that is
    // still the current entry's (a column read since the cursor came there), else read in place
    // as the searches read.
    const bool on_cell = at >= 0 && at < n;
    int64_t here = 0;
    bool here_read;
    if (on_cell && loaded_ != Loaded::None && rowid_number_ == record_number_) {
      here = located_rowid_;
      here_read = true;
    } else {
      here_read = on_cell && probe.at_on<RowidProbe::Page::Leaf>(at, &here);
    }
    // The row the cursor already stands on (UPDATE and DELETE look up the row they just read):
    // the position stays, and so does the record read there (a loaded payload is always that of
    // the entry the cursor stands on; any move or write drops it). A cell that does not decode
    // in place goes to the checked reader.
    if (has_record_ && on_cell) {
      if (here_read) {
        if (here == k) return IOResult<SeekResult>::Done(SeekResult::Found);
      } else if (auto r = on_leaf->cell_table_leaf_read_rowid(size_t(at)); r && *r == k) {
        return IOResult<SeekResult>::Done(SeekResult::Found);
      }
    }
    // The next row on the leaf, when the key may follow the one the cursor stands on (rows
    // fetched in key order: an index whose order follows the table's, a deferred seek per entry).
    int64_t next_rowid = 0;
    if ((!here_read || here < k) && at + 1 >= 0 && at + 1 < n &&
        probe.at_on<RowidProbe::Page::Leaf>(at + 1, &next_rowid) && next_rowid == k) {
      unmatched_rowid_at_.reset();
      going_upwards_ = false;
      db_size_.reset();
      stack_.set_cell_index(at + 1);
      has_record_ = true;
      finish_seek();
      return IOResult<SeekResult>::Done(SeekResult::Found);
    }
    // Where the last seek of the same rowid left the cursor, nothing having moved or changed since.
    // (That seek ended on a table leaf: this one.)
    if (unmatched_rowid_at_ && unmatched_rowid_at_->rowid == k &&
        stack_.changes() == unmatched_rowid_at_->stack_changes &&
        stack_.page_at(stack_.current()).get() == unmatched_rowid_at_->leaf &&
        cell_count_of(*on_leaf) == unmatched_rowid_at_->cell_count) {
      has_record_ = unmatched_rowid_at_->has_record;
      invalidate_record();
      return IOResult<SeekResult>::Done(SeekResult::NotFound);
    }
    // Where the key lies against the leaf's first and last entries, read by the same probe (a cell
    // that does not decode so goes to the checked reader; one that fails it leaves the side unknown).
    // The keys rise from cell to cell, so one end is enough when the row the cursor stands on was
    // read: a key past that row lies past the first entry, one before it before the last entry.
    if (n > 0 && leaf_misses_ < 2) {
      auto rowid_at = [&](int64_t i, int64_t* r) __attribute__((always_inline)) {
        if (probe.at_on<RowidProbe::Page::Leaf>(i, r)) return true;
        auto checked = on_leaf->cell_table_leaf_read_rowid(size_t(i));
        if (checked) *r = *checked;
        return bool(checked);
      };
      int64_t first = 0, last = 0;
      if (here_read && here < k) {
        if (rowid_at(int64_t(n - 1), &last)) side = k <= last ? LeafSide::Within : LeafSide::After;
      } else if (here_read && here > k) {
        if (rowid_at(0, &first)) side = k < first ? LeafSide::Before : LeafSide::Within;
      } else if (rowid_at(0, &first)) {
        if (k < first) side = LeafSide::Before;
        else if (rowid_at(int64_t(n - 1), &last)) side = k <= last ? LeafSide::Within : LeafSide::After;
      }
    }
  }
  // The search for the key's place, the cursor's leaf tried first.
  auto locate = [&]() __attribute__((always_inline)) -> Result<IOResult<SeekResult>> {
    // An equality seek first looks at the table leaf the cursor stands on (where the key lies against
    // its first and last keys, `side`, read once for the three cases below); a key elsewhere descends
    // from the root.
    bool stay = false;
    if (op.kind == SeekOp::Kind::GE && op.eq_only) {
      if (side == LeafSide::Within) {
        // A key between the first and last entries of the leaf can be nowhere else (UPDATE and
        // DELETE look up their rows in key order): the search stays on that leaf. (The row the
        // cursor stands on and the next one were looked at above.)
        stay = true;
      } else if (side != LeafSide::Before && !stack_.empty() &&
                 (stack_.current() == 0 ||
                  stack_.level(0).cell_idx == int32_t(cell_count_of(stack_.page_at(0)->get())) + 1) &&
                 appends_past_rightmost_entry(k)) {
        // (The empty stack's and the root's tests, the first of appends_past_rightmost_entry's, are
        // asked here without the call: a statement's first lookup stands on no page yet, and most
        // seeks beyond the current leaf are not appends.)
        // An append (the key beyond the last entry of the right-most leaf the cursor already stands
        // on) ends where a descent would: past that leaf's last cell, each page above on its
        // right-most child.
        going_upwards_ = false;
        db_size_.reset();
        for (int32_t i = 0; i < stack_.current(); ++i)
          stack_.set_cell_index_at(i, int32_t(cell_count_of(stack_.page_at(i)->get())) + 1);
        stack_.set_cell_index(int32_t(cell_count_of(top_page(stack_)->get())));
        // The walk above found the path right-most from the root: the next append's seek (the next
        // row of a load in rowid order) answers from the leaf's last rowid alone, at the top.
        rightmost_path_at_ = stack_.changes();
        has_record_ = false;
        return IOResult<SeekResult>::Done(SeekResult::NotFound);
      }
    }
    // An exact lookup elsewhere descends from the root (descend_to_rowid), which leaves here the
    // keys its leaf's parent holds around that leaf (see RowidBounds).
    RowidBounds bounds;
    if (stay) {
      going_upwards_ = false;
      db_size_.reset();
      leaf_misses_ = 0;
    } else if (op.kind == SeekOp::Kind::GE && op.eq_only && seek_state_.kind == CursorSeekState::Kind::Start &&
               !move_to_resumed_) {
      TRY_IO(descend_to_rowid(k, bounds));
      descent_bounds_ = DescentBounds{stack_.page_at(stack_.current()).get(), bounds.below, bounds.above,
                                      bounds.has_below, bounds.has_above};
      if (on_leaf) {
        const uint8_t misses = &stack_.page_at(stack_.current())->get() == on_leaf ? 0 : leaf_misses_ + 1;
        leaf_misses_ = std::min<uint8_t>(misses, 2);
      }
    } else {
      TRY_IO(move_to(k, {}, op));
    }
    // The leaf the descent pushed, or the one stayed on (found loaded above): read without
    // top_page's checks.
    const PageRef& page = stack_.page_at(stack_.current());
    const pager::PageInner& c = page->get();
    const uint8_t* const header = page_header(c);
    VANTU_ASSERT(header[0] > 5, "tablebtree_seek() called on non-leaf page");
    const int64_t n = header_cell_count(header);
    if (n == 0) {
      stack_.set_cell_index(0);
      has_record_ = false;
      return IOResult<SeekResult>::Done(SeekResult::NotFound);
    }
    const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
    int64_t lo = 0, hi = n - 1, target = forward ? n : -1;
    std::optional<int64_t> nearest;
    const RowidProbe probe(c, header[0]);
    if (op.kind == SeekOp::Kind::GE && op.eq_only) {
      // The exact lookup (every row fetch by rowid) decides each probe by one comparison; when no
      // cell equals the key, the cursor stands on the first greater one (or past the last).
      // Every probe decoded in place first; the checked search when one does not (from the start:
      // the in-place one changed nothing).
      int64_t equal = kProbeUndecided;
      if (probe.leaf() && probe.pointers_within(n)) equal = find_rowid_on_leaf(probe, n, k, &target, bounds);
      if (equal == kProbeUndecided) [[unlikely]] {
        // A probe and a target of its own, so that neither of these has its address taken.
        int64_t checked_target = target;
        equal = TRY(checked_find_rowid_on_leaf(c, RowidProbe(c, header[0]), n, k, &checked_target));
        target = checked_target;
      }
      // No cell equal to the key: the search's bounds crossed.
      if (equal == -1) hi = lo - 1;
      if (equal >= 0) {
        stack_.set_cell_index(int32_t(equal));
        has_record_ = true;
        return IOResult<SeekResult>::Done(SeekResult::Found);
      }
    }
    while (lo <= hi) {
      const int64_t mid = (lo + hi) >> 1;
      int64_t r = 0;
      if (!probe.at(mid, &r)) r = TRY(c.cell_table_leaf_read_rowid(size_t(mid)));
      switch (op.kind) {
        case SeekOp::Kind::GE:  // an exact GE lookup never gets here: the loop above has searched
          if (r >= k) {
            nearest = mid, hi = mid - 1;
          } else {
            lo = mid + 1;
          }
          break;
        case SeekOp::Kind::GT:
          if (r > k) nearest = mid, hi = mid - 1;
          else lo = mid + 1;
          break;
        case SeekOp::Kind::LE:
          if (op.eq_only) {
            if (r == k) {
              stack_.set_cell_index(int32_t(mid));
              has_record_ = true;
              return IOResult<SeekResult>::Done(SeekResult::Found);
            }
            if (r < k) {
              target = std::max(target, mid);
              lo = mid + 1;
            } else {
              hi = mid - 1;
            }
          } else if (r <= k) {
            nearest = mid, lo = mid + 1;
          } else {
            hi = mid - 1;
          }
          break;
        case SeekOp::Kind::LT:
          if (r < k) nearest = mid, lo = mid + 1;
          else hi = mid - 1;
          break;
      }
    }
    if (nearest) {
      stack_.set_cell_index(int32_t(*nearest));
      has_record_ = true;
      return IOResult<SeekResult>::Done(SeekResult::Found);
    }
    stack_.set_cell_index(int32_t(target));
    if (op.eq_only) {
      has_record_ = target >= 0 && target < n;
      return IOResult<SeekResult>::Done(SeekResult::NotFound);
    }
    return IOResult<SeekResult>::Done(SeekResult::TryAdvance);
  };
  unmatched_rowid_at_.reset();
  SeekResult r = TRY_IO(locate());
  finish_seek();
  if (exact && r == SeekResult::NotFound && !stack_.empty()) {
    const PageRef& leaf = stack_.page_at(stack_.current());
    unmatched_rowid_at_ =
        UnmatchedRowidPlace{k, stack_.changes(), leaf.get(), cell_count_of(leaf->get()), has_record_};
  }
  return IOResult<SeekResult>::Done(r);
}

namespace {
// One probe of a leaf's binary search: the bounds narrowed by the comparison `c` of cell `mid`
// with the key (the entry's order against the key's), by operator.
[[gnu::always_inline]] inline void narrow_leaf_search(SeekOp op, int c, int64_t mid, int64_t& lo, int64_t& hi,
                                                      std::optional<int64_t>& nearest, int64_t& target) {
  switch (op.kind) {
    case SeekOp::Kind::GE:
      if (op.eq_only) {
        if (c == 0) nearest = mid, hi = mid - 1;
        else if (c < 0) lo = mid + 1;
        else target = std::min(target, mid), hi = mid - 1;
      } else if (c >= 0) {
        nearest = mid, hi = mid - 1;
      } else {
        lo = mid + 1;
      }
      break;
    case SeekOp::Kind::GT:
      if (c > 0) nearest = mid, hi = mid - 1;
      else lo = mid + 1;
      break;
    case SeekOp::Kind::LE:
      if (op.eq_only) {
        if (c == 0) nearest = mid, lo = mid + 1;
        else if (c < 0) target = std::max(target, mid), lo = mid + 1;
        else hi = mid - 1;
      } else if (c <= 0) {
        nearest = mid, lo = mid + 1;
      } else {
        hi = mid - 1;
      }
      break;
    case SeekOp::Kind::LT:
      if (c < 0) nearest = mid, lo = mid + 1;
      else hi = mid - 1;
      break;
  }
}

// Whether an index cursor's path, from the root `root` down, went to the right-most child of each
// interior page (the level standing past the page's last cell, the header's right-most pointer
// naming the page below): its leaf is then the last of the tree, and every entry of the tree sorts
// at or before that leaf's last entry.
[[gnu::always_inline]] inline bool on_rightmost_index_path(const PageStack& stack, int64_t root) {
  const int32_t top = stack.current();
  if (top < 0 || !stack.page_at(0) || stack.page_at(0)->get_id() != uint64_t(root)) return false;
  for (int32_t i = 0; i < top; ++i) {
    const PageRef& p = stack.page_at(i);
    const PageRef& child = stack.page_at(i + 1);
    if (!p || !p->is_loaded() || !child) return false;
    const uint8_t* const h = page_header(p->get());
    if (h[0] != uint8_t(PageType::IndexInterior) || stack.level(i).cell_idx != int32_t(header_cell_count(h)) + 1 ||
        (uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11]) != child->get_id())
      return false;
  }
  return true;
}
}  // namespace

Result<IOResult<SeekResult>> BTreeCursor::index_seek(std::span<const ValueRef> key, SeekOp op) {
  using K = CursorSeekState::Kind;
  // One strategy serves every comparison of this seek (it depends only on the key and the index).
  seek_compare_ = choose_record_compare(key, *index_info_);
  seek_first_ = FirstColumnKey(seek_compare_, key, *index_info_);
  const std::strong_ordering tie = tie_for(op);
  // The leaf the cursor stands on, compared in place, when the search may stay there.
  std::optional<InPlaceIndexCompare> on_leaf;
  // The leaf's search, from its start or from where a call that waited for I/O left it.
  int64_t lo = 0, hi = -1, target = 0;
  std::optional<int64_t> nearest;
  bool eq = false;
  // The key as the narrowing of the descent's levels and of the leaf reads it, made once the
  // shortcuts below have not answered the seek.
  const bool narrows = seek_compare_.kind() != RecordCompare::Kind::Generic;
  NarrowKey narrow_key;
  // The hints of descend_at_next_seek and note_entry_deleted serve this seek only.
  const bool from_root = std::exchange(descend_at_next_seek_, false);
  const pager::Page* const deleted_at_leaf = std::exchange(deleted_at_leaf_, nullptr);
  if (seek_state_.kind != K::LeafPageBinarySearch) {
    // The leaf the cursor stands on, whose entries the shortcuts below compare with the key first;
    // not after two seeks in a row whose descent ended on another leaf (keys sought in no
    // particular order: a join's inner index read per outer row), until a descent ends on the
    // leaf it started from again (see leaf_misses_), nor when the caller asks for a descent from
    // the root (descend_at_next_seek).
    const pager::Page* start_leaf = nullptr;
    // (A saved position left behind by a later descent is of no account while the cursor is valid.)
    if (!from_root && valid_state_ == CursorValidState::Valid && !stack_.empty() &&
        std::holds_alternative<std::monostate>(state_) && !read_overflow_state_ && !pending_peer_save_ &&
        !positioning_under_way()) {
      const PageRef& p = stack_.page_at(stack_.current());
      if (p && p->is_loaded() && page_type_of(p->get()) == uint8_t(PageType::IndexLeaf)) {
        start_leaf = p.get();
        if (leaf_misses_ < 2)
          on_leaf.emplace(IndexProbe(p->get(), usable_space_), seek_first_, seek_compare_, key, index_info_.get(), tie);
      }
    }
    const int64_t leaf_cells = on_leaf ? int64_t(cell_count_of(top_page(stack_)->get())) : 0;
    // The leaf's first and last entries against the key (-1, 0 or 1), each compared at most once:
    // kUnread until compared, kUndecided when the in-place comparison cannot tell.
    constexpr int kUnread = 2, kUndecided = 3;
    int first_cmp = kUnread, last_cmp = kUnread;
    auto compared = [&](int& memo, int64_t idx) {
      if (memo == kUnread) {
        const std::optional<int> c = on_leaf->at(idx);
        memo = c ? *c : kUndecided;
      }
      return memo;
    };
    // A key strictly between the first and last entries of the leaf the cursor stands on can be
    // nowhere else, and no entry above that leaf equals it (an UPDATE's new entry next to the one
    // it just deleted): the search stays on that leaf. Entries spilling onto overflow pages are
    // left to the full descent.
    auto strictly_within_current_leaf = [&]() -> bool {
      if (!on_leaf || leaf_cells < 2) return false;
      if (compared(first_cmp, 0) >= 0) return false;  // kUndecided included
      const int last = compared(last_cmp, leaf_cells - 1);
      return last > 0 && last != kUndecided;
    };
    // A forward seek whose answer is the entry the cursor stands on or the one after it: the key
    // falls between that entry's predecessor on the leaf and the entry itself. Keys sought in
    // ascending order (one seek per outer row of a join, the cursor left on the entry past the
    // previous key's last match) land there; two comparisons place them without a search.
    // (Out of line: inlined, its comparisons would spread the seek's hot body.)
    auto beside_current_entry = [&] [[gnu::noinline]] () -> std::optional<std::pair<int32_t, int>> {
      if (op.kind != SeekOp::Kind::GE && op.kind != SeekOp::Kind::GT) return std::nullopt;
      if (!on_leaf || !has_record_) return std::nullopt;
      const int32_t n = int32_t(leaf_cells);
      const int32_t at = stack_.current_cell_index();
      // The first entry the seek accepts: not below the key for GE, above it for GT.
      auto accepts = [&](int cmp) { return op.kind == SeekOp::Kind::GE ? cmp >= 0 : cmp > 0; };
      std::optional<int> before;
      for (int32_t i = at; i <= at + 1; ++i) {
        if (i < 1 || i >= n) continue;
        if (!before || i != at + 1) before = on_leaf->at(i - 1);
        const std::optional<int> here = on_leaf->at(i);
        if (!before || !here) return std::nullopt;
        if (accepts(*before)) return std::nullopt;  // the answer lies further back
        if (accepts(*here)) return std::pair{i, *here};
        before = here;
      }
      return std::nullopt;
    };
    // An exact seek that misses beside the entry ends there when its key is shorter than the
    // index's entries (the start of a join's range of matches), or when the key is an entry's
    // record sought before it is written (seek(), whose values it decoded into seek_values_: an
    // UPDATE's new entry next to the old one it just deleted). A key naming whole entries given as
    // values (Found's probes, the integrity check's) searches the leaf as before: on a leaf whose
    // entries are out of order the two disagree, and the integrity check names the row the search
    // misses.
    auto whole_values = [&] {
      return op.eq_only && key.size() >= index_info_->key_info.size() && key.data() != seek_values_.data();
    };
    // A seek answered by the entry at `at` of the leaf stayed on, `cmp` its comparison with the key.
    auto stand_beside = [&](int32_t at, int cmp) {
      going_upwards_ = false;
      db_size_.reset();
      leaf_misses_ = 0;
      stack_.set_cell_index(at);
      has_record_ = true;
      const bool found = !op.eq_only || cmp == 0;
      if (found) payload_ = on_leaf->probe().at(at).value_or(std::span<const uint8_t>());
      return IOResult<SeekResult>::Done(found ? SeekResult::Found : SeekResult::NotFound);
    };
    // Right after a delete, with the cursor where the delete left it (note_entry_deleted), an
    // entry's record sought forward (an UPDATE's new entry) mostly falls where the deleted entry
    // was, between the cursor's entry and the next: those two place it without the filter below.
    // (Out of line and cold, taking what it reads as arguments: its two in-place comparisons would
    // otherwise sit among the hot seek's code.)
    auto beside_deleted_entry = [] [[gnu::noinline, gnu::cold]] (const InPlaceIndexCompare& in_place, int32_t at,
                                                                  int64_t cells) -> std::optional<std::pair<int32_t, int>> {
      if (at < 0 || at + 1 >= int32_t(cells)) return std::nullopt;
      const std::optional<int> before = in_place.at(at);
      if (!before || *before >= 0) return std::nullopt;
      if (const std::optional<int> here = in_place.at(at + 1); here && *here >= 0) return std::pair{at + 1, *here};
      return std::nullopt;
    };
    if (deleted_at_leaf != nullptr && deleted_at_leaf == start_leaf && on_leaf && has_record_ &&
        op.kind == SeekOp::Kind::GE && key.data() == seek_values_.data() && deleted_at_changes_ == stack_.changes())
        [[unlikely]] {
      if (const auto at = beside_deleted_entry(*on_leaf, stack_.current_cell_index(), leaf_cells))
        return stand_beside(at->first, at->second);
    }
    // On a leaf in order both shortcuts answer only a key after the leaf's first entry and not
    // after its last (the first entry the seek accepts lies past the first, at the last at most):
    // a key the seek's operator places at or before the first entry, or beyond the last, goes to the
    // descent without the probes beside the entry. Most seeks of keys in no particular order (a
    // join's inner index read per outer row, the commonest IdxDelete) fall there, and the last
    // entry, then the first, tell it in one or two comparisons. (A comparison the in-place reading
    // cannot decide leaves the shortcuts to decide.)
    const bool any_shortcut = (op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT) &&
                              (has_record_ || (op.kind == SeekOp::Kind::GE && op.eq_only));
    const bool outside_leaf = on_leaf && any_shortcut && leaf_cells >= 1 && [&] {
      auto accepts = [&](int cmp) { return op.kind == SeekOp::Kind::GE ? cmp >= 0 : cmp > 0; };
      const int last = compared(last_cmp, leaf_cells - 1);
      if (last != kUndecided && !accepts(last)) return true;
      const int first = compared(first_cmp, 0);
      return first != kUndecided && accepts(first);
    }();
    // A key after the last entry of the tree's last leaf sorts after every entry of the tree (keys
    // written in ascending order: each new row's entry of an index on a growing column, and the
    // UNIQUE probe made for it first): the search ends past that entry, where a descent would end
    // it. Not for whole entries given as values (see whole_values).
    if (outside_leaf && last_cmp < 0 && !whole_values() && on_rightmost_index_path(stack_, root_page_)) {
      going_upwards_ = false;
      db_size_.reset();
      leaf_misses_ = 0;
      stack_.set_cell_index(int32_t(leaf_cells));
      has_record_ = false;
      return IOResult<SeekResult>::Done(op.eq_only ? SeekResult::NotFound : SeekResult::TryAdvance);
    }
    std::optional<std::pair<int32_t, int>> beside;
    if (on_leaf && !outside_leaf) beside = beside_current_entry();
    if (beside && beside->second != 0 && whole_values()) beside.reset();
    if (beside) return stand_beside(beside->first, beside->second);
    if (narrows) fill_narrow_key(narrow_key, seek_compare_, key, *index_info_, op);
    if (op.kind == SeekOp::Kind::GE && op.eq_only && strictly_within_current_leaf()) {
      going_upwards_ = false;
      db_size_.reset();
      leaf_misses_ = 0;
    } else {
      on_leaf.reset();
      TRY_IO(move_to(0, key, op, &narrow_key));
      VANTU_ASSERT(seek_state_.kind == K::FoundLeaf, "We must still be in FoundLeaf state after indexbtree_move_to_internal");
      if (start_leaf) {
        const uint8_t misses = stack_.page_at(stack_.current()).get() == start_leaf ? 0 : leaf_misses_ + 1;
        leaf_misses_ = std::min<uint8_t>(misses, 2);
      }
    }
    // (The leaf the descent pushed, or the one stayed on, found loaded: read without top_page's
    // checks.)
    const int64_t n = cell_count_of(stack_.page_at(stack_.current())->get());
    if (n == 0) {
      has_record_ = false;
      return IOResult<SeekResult>::Done(SeekResult::NotFound);
    }
    const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
    lo = 0;
    hi = n - 1;
    target = forward ? n : -1;
    eq = seek_state_.eq_seen;
  } else {
    const BinarySearchState& bs = seek_state_.bs;
    lo = bs.min_cell_idx;
    hi = bs.max_cell_idx;
    nearest = bs.nearest_matching_cell;
    target = bs.target_cell_when_not_found;
    eq = bs.eq_seen;
    if (narrows) fill_narrow_key(narrow_key, seek_compare_, key, *index_info_, op);
  }
  const PageRef& page = top_page(stack_);
  const int64_t n = cell_count_of(page->get());
  // The leaf stayed on is compared as the shortcuts above compared it; a leaf reached by a descent
  // (or a search resumed after a wait) is read afresh, its full comparer built only for the probes
  // the narrowing leaves.
  const IndexProbe keys = on_leaf ? on_leaf->probe() : IndexProbe(page->get(), usable_space_);
  // While every probe is decided in place the search runs on locals; a probe that needs the copying
  // path (an entry on overflow pages, damage) goes through it, which may wait for pages: the bounds
  // reached are kept in the seek state first, for the call made again to resume from.
  if (!read_overflow_state_) {
    if (narrows) {
      // The probes the key's first column decides run first. Their cells sorting after the key go
      // from the right end down, those sorting before it from the left end up, so the last of each
      // side leaves what all of them leave on the search's result; so does the last of the entries
      // equal to a key of one value (each nearer than the one before to where the search ends).
      const FirstColumnNarrowing r =
          narrow_by_first_column(keys, narrow_key, seek_first_, lo, hi);
      int64_t lo_seen = r.lo, hi_seen = r.hi;
      if (r.above >= 0) narrow_leaf_search(op, 1, r.above, lo_seen, hi_seen, nearest, target);
      if (r.below >= 0) narrow_leaf_search(op, -1, r.below, lo_seen, hi_seen, nearest, target);
      if (r.equal >= 0) narrow_leaf_search(op, 0, r.equal, lo_seen, hi_seen, nearest, target);
      lo = r.lo;
      hi = r.hi;
    }
  }
  if (lo <= hi) {
    if (!on_leaf) on_leaf.emplace(keys, seek_first_, seek_compare_, key, index_info_.get(), tie);
    const InPlaceIndexCompare& in_place = *on_leaf;
    // A probe through the copying path, the bounds reached kept first for a call that waited for
    // I/O to resume from (out of line and cold: rare, and large for the seek's hot loop; given
    // everything as arguments, so that the loop keeps its bounds in registers and builds nothing
    // for it).
    auto compare_copied = [] [[gnu::noinline, gnu::cold]] (BTreeCursor& cursor, const PageRef& leaf,
                                                            std::span<const ValueRef> sought, SeekOp seek_op, int64_t mid,
                                                            const BinarySearchState& bounds) -> Result<IOResult<int>> {
      cursor.stack_.set_cell_index(int32_t(mid));
      cursor.seek_state_ = CursorSeekState{K::LeafPageBinarySearch, bounds.eq_seen, bounds};
      return cursor.compare_index_cell(leaf, int32_t(mid), sought, seek_op);
    };
    while (lo <= hi) {
      const int64_t mid = (lo + hi) >> 1;
      int c;
      if (std::optional<int> here; !read_overflow_state_ && (here = in_place.at(mid))) [[likely]] {
        c = *here;
      } else {
        c = TRY_IO(compare_copied(*this, page, key, op, mid, BinarySearchState{lo, hi, nearest, eq, target}));
      }
      narrow_leaf_search(op, c, mid, lo, hi, nearest, target);
    }
  }
  if (nearest) {
    stack_.set_cell_index(int32_t(*nearest));
    has_record_ = true;
    payload_ = keys.at(*nearest).value_or(std::span<const uint8_t>());
    return IOResult<SeekResult>::Done(SeekResult::Found);
  }
  stack_.set_cell_index(int32_t(target));
  has_record_ = target >= 0 && target < n;
  if (op.eq_only && !eq) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  return IOResult<SeekResult>::Done(SeekResult::TryAdvance);
}

namespace {
// After an index seek that found its entry, finished: index_seek left in `payload` the entry's bytes
// as its search read them in place (none when they continue on overflow pages). True, the page's
// buffer held in `held`, when they are there for the cursor to keep as the located payload of the
// reads that follow (the range end's comparison, IdxRowid, Column), which then need not find the
// cell again.
[[gnu::always_inline]] inline bool hold_found_entry(std::span<const uint8_t> payload, bool has_record,
                                                    const PageStack& stack, std::shared_ptr<Buffer>& held) {
  if (payload.data() == nullptr || !has_record || stack.empty()) return false;
  const pager::PageBuffer& buffer = stack.page_at(stack.current())->get().buffer;
  if (held.get() != buffer.get()) held = buffer.shared();
  return true;
}
}  // namespace

namespace {
// The values of a key record whose header size and serial types are one byte each (at most 126
// columns, no text or blob longer than 57 bytes) decoded in place into `out`, as ValueIterator
// decodes them. False, `out`
// partly filled, for any other record or one that does not decode: the iterator then decodes it
// again and reports the damage.
bool decode_short_key(std::span<const uint8_t> payload, std::vector<ValueRef>& out) {
  const size_t n = payload.size();
  if (n == 0) return false;
  const uint8_t* p = payload.data();
  const size_t header = p[0];
  if (header == 0 || header >= 0x80 || header > n) return false;
  // Sized once (the keys of one index mostly keep their count from one seek to the next), then
  // written in place.
  out.resize(header - 1);
  ValueRef* values = out.data();
  size_t body = header;
  for (size_t i = 1; i < header; ++i) {
    const uint8_t st = p[i];
    if (st >= 0x80) return false;
    size_t taken = 0;
    if (decode_body(st, p + body, n - body, values[i - 1], taken) != BodyStatus::Ok) return false;
    body += taken;
  }
  return true;
}
}  // namespace

Result<IOResult<SeekResult>> BTreeCursor::seek(SeekKey key, SeekOp op) {
  skip_advance_ = false;
  null_flag_ = false;
  if (valid_state_ == CursorValidState::Invalid && !context_) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  if (key.kind == SeekKey::Kind::TableRowId) {
    VANTU_ASSERT(index_info_ == nullptr, "rowid seek on an index cursor");
    return table_seek(key.rowid, op);
  }
  // The key record's seek, out of line: a rowid seek's call (every row an index entry names, every
  // SeekRowid) then sets up no frame for it and passes straight on to table_seek.
  return seek_index_record(*key.record, op, true);
}

Result<IOResult<SeekResult>> BTreeCursor::seek_exact_rowid(int64_t rowid) {
  // seek()'s steps for a rowid key.
  skip_advance_ = false;
  null_flag_ = false;
  if (valid_state_ == CursorValidState::Invalid && !context_) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  VANTU_ASSERT(index_info_ == nullptr, "rowid seek on an index cursor");
  return table_seek(rowid, SeekOp::GE(true));
}

[[gnu::noinline]] Result<IOResult<SeekResult>> BTreeCursor::seek_index_record(const ImmutableRecord& record, SeekOp op,
                                                                             bool keep_key) {
  VANTU_ASSERT(index_info_ != nullptr, "indexbtree_move_to: index_info required");
  // The key's values are decoded again on every call (a resumed seek included) into a vector kept
  // between seeks; they point into the caller's record, which stays put for the whole seek.
  unmatched_key_at_.reset();
  if (!decode_short_key(record.get_payload(), seek_values_)) {
    seek_values_.clear();
    ValueIterator it = TRY(ValueIterator::new_(record.get_payload()));
    ValueRef v;
    std::optional<NerthError> err;
    while (it.next_raw(v, err)) {
      if (err) return make_error(std::move(*err));
      seek_values_.push_back(v);
    }
  }
  // A key whose leading values an exact probe just found in no entry (the UNIQUE check before
  // this insert): no entry equals the key either, and every entry compares with it as with those
  // values, so a seek would end where that probe ended, the cursor's place.
  if (!keep_key && unmatched_prefix_at_ && unmatched_prefix_count_ != 0 && at_noted_place(*unmatched_prefix_at_) &&
      starts_with_unmatched_prefix(seek_values_)) {
    unmatched_prefix_at_.reset();
    unmatched_key_at_ = UnmatchedKeyPlace{stack_.changes(), top_page(stack_).get(), cell_count_of(top_page(stack_)->get())};
    unmatched_key_kept_ = false;
    return IOResult<SeekResult>::Done(SeekResult::NotFound);
  }
  unmatched_prefix_at_.reset();
  SeekResult r = TRY_IO(index_seek(seek_values_, op));
  finish_seek();
  if (r == SeekResult::Found && hold_found_entry(payload_, has_record_, stack_, payload_buffer_))
    loaded_ = Loaded::InPlace;
  // Not found by an exact seek: no entry, on a leaf or above, equals the key.
  if (r == SeekResult::NotFound && op.kind == SeekOp::Kind::GE && op.eq_only) {
    if (keep_key) {
      const auto payload = record.get_payload();
      unmatched_key_.assign(payload.begin(), payload.end());
    }
    unmatched_key_kept_ = keep_key;
    const PageRef& leaf = top_page(stack_);
    unmatched_key_at_ = UnmatchedKeyPlace{stack_.changes(), leaf.get(), cell_count_of(leaf->get())};
  }
  return IOResult<SeekResult>::Done(r);
}

Result<IOResult<SeekResult>> BTreeCursor::seek_to_insert(const ImmutableRecord& record) {
  skip_advance_ = false;
  null_flag_ = false;
  if (valid_state_ == CursorValidState::Invalid && !context_) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  return seek_index_record(record, SeekOp::GE(true), false);
}

bool BTreeCursor::at_noted_place(const UnmatchedKeyPlace& at) const {
  if (valid_state_ != CursorValidState::Valid || stack_.empty()) return false;
  const PageRef& leaf = top_page(stack_);
  return at.stack_changes == stack_.changes() && at.leaf == leaf.get() && at.cell_count == cell_count_of(leaf->get());
}

void BTreeCursor::note_entry_deleted() {
  deleted_at_leaf_ = nullptr;
  if (valid_state_ != CursorValidState::Valid || stack_.empty() || !index_info_) return;
  deleted_at_changes_ = stack_.changes();
  deleted_at_leaf_ = stack_.page_at(stack_.current()).get();
}

void BTreeCursor::keep_unmatched_prefix(std::span<const ValueRef> key) {
  if (!unmatched_prefix_at_ || key.empty() || !at_noted_place(*unmatched_prefix_at_)) {
    unmatched_prefix_at_.reset();
    return;
  }
  // Sized once, then written in place.
  size_t size = 0;
  for (const ValueRef v : key) {
    switch (v.value_type()) {
      case ValueType::Null: size += 1; break;
      case ValueType::Integer:
      case ValueType::Float: size += 9; break;
      case ValueType::Text:
      case ValueType::Blob:
        if (v.as_bytes().size() > UINT32_MAX) {
          unmatched_prefix_at_.reset();
          return;
        }
        size += 5 + v.as_bytes().size();
        break;
      default: unmatched_prefix_at_.reset(); return;
    }
  }
  if (unmatched_prefix_.size() < size) unmatched_prefix_.resize(size);
  uint8_t* p = unmatched_prefix_.data();
  for (const ValueRef v : key) {
    const ValueType t = v.value_type();
    *p++ = uint8_t(t);
    if (t == ValueType::Integer) {
      const int64_t i = v.as_integer();
      std::memcpy(p, &i, 8);
      p += 8;
    } else if (t == ValueType::Float) {
      const double f = v.as_float_raw();
      std::memcpy(p, &f, 8);
      p += 8;
    } else if (t != ValueType::Null) {
      const std::span<const uint8_t> b = v.as_bytes();
      const uint32_t len = uint32_t(b.size());
      std::memcpy(p, &len, 4);
      p += 4;
      if (len != 0) std::memcpy(p, b.data(), len);
      p += len;
    }
  }
  unmatched_prefix_count_ = key.size();
  unmatched_prefix_size_ = size;
}

bool BTreeCursor::starts_with_unmatched_prefix(std::span<const ValueRef> values) const {
  if (values.size() < unmatched_prefix_count_) return false;
  const uint8_t* p = unmatched_prefix_.data();
  const uint8_t* const end = p + unmatched_prefix_size_;
  for (size_t i = 0; i < unmatched_prefix_count_; ++i) {
    if (p == end || *p != uint8_t(values[i].value_type())) return false;
    ++p;
    switch (values[i].value_type()) {
      case ValueType::Null: break;
      case ValueType::Integer: {
        if (end - p < 8) return false;
        int64_t want;
        std::memcpy(&want, p, 8);
        if (want != values[i].as_integer()) return false;
        p += 8;
        break;
      }
      case ValueType::Float: {
        if (end - p < 8) return false;
        const double f = values[i].as_float_raw();
        if (std::memcmp(p, &f, 8) != 0) return false;
        p += 8;
        break;
      }
      case ValueType::Text:
      case ValueType::Blob: {
        if (end - p < 4) return false;
        uint32_t len;
        std::memcpy(&len, p, 4);
        p += 4;
        const std::span<const uint8_t> b = values[i].as_bytes();
        if (b.size() != len || size_t(end - p) < len || (len != 0 && std::memcmp(p, b.data(), len) != 0)) return false;
        p += len;
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool BTreeCursor::at_unmatched_key(const ImmutableRecord& record) const {
  if (!unmatched_key_at_ || !unmatched_key_kept_ || valid_state_ != CursorValidState::Valid || stack_.empty())
    return false;
  const UnmatchedKeyPlace& at = *unmatched_key_at_;
  const PageRef& leaf = top_page(stack_);
  if (at.stack_changes != stack_.changes() || at.leaf != leaf.get() || at.cell_count != cell_count_of(leaf->get()))
    return false;
  const auto payload = record.get_payload();
  return payload.size() == unmatched_key_.size() &&
         (payload.empty() || std::memcmp(payload.data(), unmatched_key_.data(), payload.size()) == 0);
}

Result<IOResult<SeekResult>> BTreeCursor::seek_unpacked(std::span<const ValueRef> key, SeekOp op) {
  skip_advance_ = false;
  null_flag_ = false;
  VANTU_ASSERT(index_info_ != nullptr, "indexbtree_seek_unpacked: index_info required");
  if (valid_state_ == CursorValidState::Invalid) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  unmatched_prefix_at_.reset();
  SeekResult r = TRY_IO(index_seek(key, op));
  finish_seek();
  if (r == SeekResult::Found && hold_found_entry(payload_, has_record_, stack_, payload_buffer_)) loaded_ = Loaded::InPlace;
  // Not found by an exact probe: no entry begins with these values (see keep_unmatched_prefix).
  if (r == SeekResult::NotFound && op.kind == SeekOp::Kind::GE && op.eq_only) {
    const PageRef& leaf = top_page(stack_);
    unmatched_prefix_at_ = UnmatchedKeyPlace{stack_.changes(), leaf.get(), cell_count_of(leaf->get())};
    unmatched_prefix_count_ = 0;
  }
  return IOResult<SeekResult>::Done(r);
}

Result<IOResult<bool>> BTreeCursor::exists(const Value& rowid) {
  VANTU_ASSERT(rowid.is_integer(), "btree tables are indexed by integers!");
  SeekResult r = TRY_IO(seek(SeekKey::TableRowId(rowid.as_integer()), SeekOp::GE(true)));
  invalidate_record();
  return IOResult<bool>::Done(r == SeekResult::Found);
}

Result<IOResult<bool>> BTreeCursor::move_to_rightmost() {
  if (rightmost_state_ == RightmostState::Start) {
    if (rightmost_leaf_ && !stack_.empty() && top_page(stack_)->get_id() == *rightmost_leaf_ && is_leaf_page(top_page(stack_)->get())) {
      const int32_t n = cell_count_of(top_page(stack_)->get());
      // A path known to be the right-most one stays known as such: only the leaf's index moves.
      const bool rightmost_known = rightmost_path_at_ == stack_.changes();
      if (n > 0) stack_.set_cell_index(n - 1);
      if (rightmost_known) rightmost_path_at_ = stack_.changes();
      return IOResult<bool>::Done(n != 0);
    }
    TRY_IO(move_to_root());
    rightmost_state_ = RightmostState::Descending;
  }
  for (;;) {
    const PageRef page = top_page(stack_);
    const pager::PageInner& c = page->get();
    const int32_t n = cell_count_of(c);
    if (is_leaf_page(c)) {
      rightmost_state_ = RightmostState::Start;
      rightmost_leaf_ = page->get_id();
      if (n == 0) return IOResult<bool>::Done(false);
      stack_.set_cell_index(n - 1);
      // Gone down the right-most child of every page from the root: seek_end need not walk it again.
      rightmost_path_at_ = stack_.changes();
      return IOResult<bool>::Done(true);
    }
    auto rm = TRY(c.rightmost_pointer());
    VANTU_ASSERT(rm.has_value(), "interior page should have a rightmost pointer");
    stack_.set_cell_index(n + 1);
    auto r = descend_into(*rm, -1);
    if (!r) rightmost_state_ = RightmostState::Start;
    TRY_IO(std::move(r));
  }
}

Result<IOResult<void>> BTreeCursor::seek_to_last() {
  if (!seek_to_last_checking_) {
    const bool has = TRY_IO(move_to_rightmost());
    invalidate_record();
    has_record_ = has;
    read_overflow_state_.reset();
    if (has) return IOResult<void>::Done();
    seek_to_last_checking_ = true;
  }
  PageRef root = TRY_IO(load_page(uint32_t(root_page_)));
  seek_to_last_checking_ = false;
  if (cell_count_of(root->get()) != 0) return make_error(corrupt("rightmost leaf is empty in a non-empty tree"));
  return IOResult<void>::Done();
}

bool BTreeCursor::stands_on_rightmost_path() const {
  if (valid_state_ != CursorValidState::Valid || positioning_under_way() || stack_.empty()) return false;
  if (!std::holds_alternative<std::monostate>(state_)) return false;
  const int32_t top = stack_.current();
  const PageRef& root = stack_.page_at(0);
  if (!root || root->get_id() != uint64_t(root_page_)) return false;
  const auto interior = uint8_t(index_info_ ? PageType::IndexInterior : PageType::TableInterior);
  const auto leaf = uint8_t(index_info_ ? PageType::IndexLeaf : PageType::TableLeaf);
  for (int32_t i = 0; i <= top; ++i) {
    const PageRef& p = stack_.page_at(i);
    if (!p || !p->is_loaded()) return false;
    const pager::PageInner& c = p->get();
    const uint8_t type = c.read_u8(0);
    if (i == top) return type == leaf;
    const PageRef& child = stack_.page_at(i + 1);
    if (type != interior || stack_.level(i).cell_idx != int32_t(cell_count_of(c)) + 1 || !child ||
        c.read_u32_no_offset(c.offset() + 8) != child->get_id())
      return false;
  }
  return false;
}

bool BTreeCursor::rightmost_path_unmoved() const {
  if (rightmost_path_at_ != stack_.changes() || valid_state_ != CursorValidState::Valid ||
      positioning_under_way() || stack_.empty() || !std::holds_alternative<std::monostate>(state_))
    return false;
  for (int32_t i = 0; i <= stack_.current(); ++i) {
    const PageRef& p = stack_.page_at(i);
    if (!p || !p->is_loaded()) return false;
  }
  return true;
}

Result<IOResult<void>> BTreeCursor::seek_end() {
  if (valid_state_ == CursorValidState::Invalid) return IOResult<void>::Done();
  // Right after an append that kept the path right-most, nothing has moved since: the path's upper
  // pages need no second look, only the position within the leaf moves.
  const uint64_t changes = stack_.changes();
  const bool just_appended = last_append_.changes == changes && rightmost_path_at_ == changes &&
                             valid_state_ == CursorValidState::Valid && !positioning_under_way() && !stack_.empty() &&
                             stack_.page_at(stack_.current()).get() == last_append_.leaf &&
                             last_append_.leaf->is_loaded() && std::holds_alternative<std::monostate>(state_);
  // Already on the right-most leaf, as after an append: only the position within the leaf moves.
  if (just_appended || (!seek_end_moved_ && (rightmost_path_unmoved() || stands_on_rightmost_path()))) {
    context_.reset();
    seek_state_ = CursorSeekState{};
    going_upwards_ = false;
    read_overflow_state_.reset();
    stack_.set_cell_index(int32_t(cell_count_of(top_page(stack_)->get())));
    rightmost_path_at_ = stack_.changes();
    return IOResult<void>::Done();
  }
  if (!seek_end_moved_) {
    context_.reset();
    valid_state_ = CursorValidState::Valid;
    TRY_IO(move_to_root());
    seek_end_moved_ = true;
  }
  for (;;) {
    const PageRef page = top_page(stack_);
    const pager::PageInner& c = page->get();
    const int32_t n = cell_count_of(c);
    if (is_leaf_page(c)) {
      seek_end_moved_ = false;
      stack_.set_cell_index(n);
      rightmost_path_at_ = stack_.changes();
      return IOResult<void>::Done();
    }
    auto rm = TRY(c.rightmost_pointer());
    VANTU_ASSERT(rm.has_value(), "interior page should have a rightmost pointer");
    stack_.set_cell_index(n + 1);
    TRY_IO(descend_into(*rm, -1));
  }
}

// ---- Stepping -------------------------------------------------------------------------------------

Result<IOResult<void>> BTreeCursor::rewind() {
  null_flag_ = false;
  if (valid_state_ == CursorValidState::Invalid) return IOResult<void>::Done();
  context_.reset();
  skip_advance_ = false;
  valid_state_ = CursorValidState::Valid;
  if (!rewind_moved_to_root_) {
    pending_child_ = false;
    TRY_IO(move_to_root());
    rewind_moved_to_root_ = true;
  }
  TRY_IO(get_next_record());
  rewind_moved_to_root_ = false;
  read_overflow_state_.reset();
  return IOResult<void>::Done();
}

Result<IOResult<void>> BTreeCursor::last() {
  null_flag_ = false;
  if (valid_state_ == CursorValidState::Invalid) return IOResult<void>::Done();
  context_.reset();
  valid_state_ = CursorValidState::Valid;
  pending_child_ = false;
  const bool has = TRY_IO(move_to_rightmost());
  has_record_ = has;
  invalidate_record();
  read_overflow_state_.reset();
  return IOResult<void>::Done();
}

int64_t BTreeCursor::advance_within_leaf(int64_t n) {
  if (n <= 0 || step_word() != kStepClear || stack_.empty()) return 0;
  const pager::PageInner& c = top_page(stack_)->get();
  const int32_t i = stack_.current_cell_index();
  if (!is_leaf_page(c) || i == -1) return 0;
  const int64_t left = int64_t(cell_count_of(c)) - 1 - i;
  if (left <= 0) return 0;
  const int64_t k = std::min(n, left);
  stack_.set_cell_index(int32_t(i + k));
  invalidate_record();
  has_record_ = true;
  read_overflow_state_.reset();
  return k;
}

Result<IOResult<void>> BTreeCursor::next() {
  if (next_within_leaf()) return IOResult<void>::Done();
  if (valid_state_ == CursorValidState::Invalid) return IOResult<void>::Done();
  if (!step_restored_) {
    TRY_IO(restore_context());
    if (skip_advance_) {
      skip_advance_ = false;
      if (!stack_.empty()) {
        const int32_t i = stack_.current_cell_index();
        if (i >= 0 && i < int32_t(cell_count_of(top_page(stack_)->get()))) {
          has_record_ = true;
          read_overflow_state_.reset();
          return IOResult<void>::Done();
        }
      }
    }
    step_restored_ = true;
  }
  TRY_IO(get_next_record());
  step_restored_ = false;
  read_overflow_state_.reset();
  return IOResult<void>::Done();
}

Result<IOResult<void>> BTreeCursor::prev() {
  if (valid_state_ == CursorValidState::Invalid) return IOResult<void>::Done();
  if (!step_restored_) {
    TRY_IO(restore_context());
    // Standing on the entry after a deleted one, the step back goes to the entry before it.
    skip_advance_ = false;
    step_restored_ = true;
  }
  TRY_IO(get_prev_record());
  step_restored_ = false;
  read_overflow_state_.reset();
  return IOResult<void>::Done();
}

Result<IOResult<bool>> BTreeCursor::get_next_record() {
  auto found = [&](bool f) {
    invalidate_record();
    has_record_ = f;
    return IOResult<bool>::Done(f);
  };
  if (stack_.empty()) return found(false);
  for (;;) {
    if (pending_child_ && pending_child_dir_ == IterationDirection::Forwards) {
      TRY_IO(descend_into(pending_child_page_, -1));
      pending_child_ = false;
      continue;
    }
    const PageRef& page = top_page(stack_);
    const pager::PageInner& c = page->get();
    const int64_t n = cell_count_of(c);
    const int64_t i = stack_.current_cell_index();
    if (is_leaf_page(c) && i != -1 && i + 1 < n) {
      stack_.set_cell_index(int32_t(i + 1));
      return found(true);
    }
    auto type = c.page_type();
    if (!type) return make_error(std::move(type).error());
    const bool index_interior = *type == PageType::IndexInterior;
    if (index_interior && going_upwards_ && i >= 0 && i < n) {
      going_upwards_ = false;
      return found(true);
    }
    const int64_t j = i + 1;
    if (j < n) {
      stack_.set_cell_index(int32_t(j));
      if (is_leaf_page(c)) return found(true);
      if (index_interior && going_upwards_) {
        going_upwards_ = false;
        return found(true);
      }
      const uint32_t child = TRY(left_child(c, int32_t(j), usable_space_));
      set_pending_child(IterationDirection::Forwards, child);
      continue;
    }
    if (!is_leaf_page(c) && j == n) {
      stack_.set_cell_index(int32_t(n + 1));
      auto rm = TRY(c.rightmost_pointer());
      VANTU_ASSERT(rm.has_value(), "interior page should have a rightmost pointer");
      set_pending_child(IterationDirection::Forwards, *rm);
      continue;
    }
    stack_.set_cell_index(int32_t(std::min<int64_t>(j, is_leaf_page(c) ? n : n + 1)));
    bool at_end = true;
    for (int32_t l = stack_.current() - 1; l >= 0; --l) {
      const BTreeNodeState& s = stack_.level(l);
      VANTU_ASSERT(s.cell_count.has_value(), "cell_count is not set");
      if (s.cell_idx != *s.cell_count + 1) {
        at_end = false;
        break;
      }
    }
    if (at_end) return found(false);
    going_upwards_ = true;
    stack_.pop();
  }
}

Result<IOResult<bool>> BTreeCursor::get_prev_record() {
  // On an index interior page cell_idx = i means: inside the left child of cell i, or (at the top,
  // not going upwards) on cell i itself; n + 1 means inside the right-most child. Steps in both
  // directions keep this meaning, so a position left by a seek or by next() steps back correctly.
  auto found = [&](bool f) {
    invalidate_record();
    has_record_ = f;
    return IOResult<bool>::Done(f);
  };
  if (stack_.empty()) return found(false);
  for (;;) {
    if (pending_child_ && pending_child_dir_ == IterationDirection::Backwards) {
      TRY_IO(descend_into(pending_child_page_, kEnteredFromEnd));
      pending_child_ = false;
      continue;
    }
    const PageRef& page = top_page(stack_);
    const pager::PageInner& c = page->get();
    const int64_t n = cell_count_of(c);
    const int64_t i = stack_.current_cell_index();
    auto type = c.page_type();
    if (!type) return make_error(std::move(type).error());
    const bool enter_from_end = i == kEnteredFromEnd && !going_upwards_;
    if (!is_leaf_page(c) && (enter_from_end || (*type == PageType::IndexInterior && !going_upwards_ && i >= n))) {
      stack_.set_cell_index(int32_t(n + 1));
      auto rm = TRY(c.rightmost_pointer());
      VANTU_ASSERT(rm.has_value(), "interior page should have a rightmost pointer");
      set_pending_child(IterationDirection::Backwards, *rm);
      continue;
    }
    if (*type == PageType::IndexInterior && !going_upwards_ && i >= 0) {
      // Standing on cell i: the entries of its left child come before it.
      set_pending_child(IterationDirection::Backwards, TRY(left_child(c, int32_t(i), usable_space_)));
      continue;
    }
    const int64_t k = i >= n ? n - 1 : i - 1;
    stack_.set_cell_index(int32_t(std::max<int64_t>(k, -1)));
    if (k >= 0) {
      if (is_leaf_page(c)) return found(true);
      if (*type == PageType::IndexInterior) {
        going_upwards_ = false;
        return found(true);
      }
      set_pending_child(IterationDirection::Backwards, TRY(left_child(c, int32_t(k), usable_space_)));
      continue;
    }
    while (stack_.current_cell_index() < 0) {
      if (stack_.current() == 0) return found(false);
      going_upwards_ = true;
      stack_.pop();
    }
  }
}

// ---- Reading --------------------------------------------------------------------------------------

Result<IOResult<std::optional<std::span<const uint8_t>>>> BTreeCursor::payload() {
  using R = IOResult<std::optional<std::span<const uint8_t>>>;
  if (context_ && valid_state_ != CursorValidState::Valid) TRY_IO(restore_context());
  if (!has_record_ || stack_.empty()) return R::Done(std::nullopt);
  if (loaded_ != Loaded::None && !read_overflow_state_) return R::Done(payload_);
  const PageRef& page = top_page(stack_);
  const int32_t idx = stack_.current_cell_index();
  // Between a delete and the next step the cursor may stand just before or after the page's cells.
  if (idx < 0 || idx >= int32_t(cell_count_of(page->get()))) return R::Done(std::nullopt);
  VANTU_ASSERT(page->get().read_u8(0) != uint8_t(PageType::TableInterior), "unexpected page_type");
  TRY_IO(read_cell_payload(page, idx));
  return R::Done(payload_);
}

std::optional<std::span<const uint8_t>> BTreeCursor::local_payload(uint64_t* size) const {
  if (valid_state_ != CursorValidState::Valid || !has_record_ || stack_.empty() || read_overflow_state_ ||
      step_word() != kStepClear)
    return std::nullopt;
  const PageRef& page = top_page(stack_);
  if (!page || !page->is_loaded()) return std::nullopt;
  const pager::PageInner& c = page->get();
  const int32_t idx = stack_.current_cell_index();
  if (idx < 0 || idx >= int32_t(cell_count_of(c))) return std::nullopt;
  auto cell = c.cell_get(size_t(idx), usable_space_);
  if (!cell) return std::nullopt;
  const std::optional<PayloadView> pv = payload_of(*cell);
  if (!pv) return std::nullopt;
  if (size) *size = pv->size;
  return pv->local;
}

Result<IOResult<const ImmutableRecord*>> BTreeCursor::record() {
  using R = IOResult<const ImmutableRecord*>;
  const std::optional<std::span<const uint8_t>> bytes = TRY_IO(payload());
  if (!bytes) return R::Done(nullptr);
  if (loaded_ == Loaded::InPlace) {
    // The record is asked for as an owned value: the bytes read in place are copied once.
    ImmutableRecord* rec = TRY(ensure_record());
    rec->invalidate();
    TRY(rec->start_serialization(*bytes));
    loaded_ = Loaded::Copied;
  }
  return R::Done(&*reusable_record_);
}

Result<IOResult<std::optional<int64_t>>> BTreeCursor::rowid() {
  using R = IOResult<std::optional<int64_t>>;
  if (context_ && valid_state_ != CursorValidState::Valid) TRY_IO(restore_context());
  if (null_flag_ || !has_record_ || stack_.empty()) return R::Done(std::nullopt);
  const PageRef& page = top_page(stack_);
  const pager::PageInner& c = page->get();
  const int32_t idx = stack_.current_cell_index();
  if (idx < 0 || idx >= int32_t(cell_count_of(c))) return R::Done(std::nullopt);
  if (is_table_page(c)) {
    // Read in place, as a binary search does; a cell near the page's end takes the checked path.
    int64_t r = 0;
    if (RowidProbe(c).at(idx, &r)) return R::Done(r);
    return R::Done(TRY(cell_rowid(c, idx, usable_space_)));
  }
  auto type = c.page_type();
  if (!type) return make_error(std::move(type).error());
  const ImmutableRecord* rec = TRY_IO(record());
  if (index_info_ && !index_info_->has_rowid) return R::Done(std::nullopt);
  const size_t cols = rec->column_count();
  if (cols == 0) return make_error(corrupt("index entry has no rowid column"));
  ValueRef last = TRY(rec->get_value(cols - 1));
  if (!last.is_integer()) return make_error(corrupt("index entry's last column is not an integer rowid"));
  return R::Done(last.as_integer());
}

bool BTreeCursor::count_mark(uint32_t n) {
  if (!db_size_ || n > *db_size_) return count_seen_beyond_.insert(n).second;
  if (!count_seen_beyond_.empty() && count_seen_beyond_.contains(n)) return false;
  const size_t word = n >> 6;
  if (word >= count_seen_bits_.size()) count_seen_bits_.resize(std::max<size_t>(word + 1, (*db_size_ >> 6) + 1), 0);
  const uint64_t bit = uint64_t{1} << (n & 63);
  if (count_seen_bits_[word] & bit) return false;
  count_seen_bits_[word] |= bit;
  return true;
}

void BTreeCursor::count_unmark(uint32_t n) {
  const size_t word = n >> 6;
  if (word < count_seen_bits_.size()) count_seen_bits_[word] &= ~(uint64_t{1} << (n & 63));
  count_seen_beyond_.erase(n);
}

Result<IOResult<uint64_t>> BTreeCursor::count() {
  using R = IOResult<uint64_t>;
  if (valid_state_ == CursorValidState::Invalid) return R::Done(0);
  if (count_state_ == CountState::Finish) {
    TRY_IO(move_to_root());
    return R::Done(count_);
  }
  if (count_state_ == CountState::Start) {
    context_.reset();
    valid_state_ = CursorValidState::Valid;
    TRY_IO(move_to_root());
    count_ = 0;
    std::fill(count_seen_bits_.begin(), count_seen_bits_.end(), 0);
    count_seen_beyond_.clear();
    count_mark(uint32_t(root_page_));
    count_state_ = CountState::Descend;
    pending_child_ = false;
  }
  for (;;) {
    if (pending_child_) {
      const uint32_t child = pending_child_page_;
      if (!count_mark(child)) {
        count_state_ = CountState::Start;
        pending_child_ = false;
        return make_error(corrupt(fmt::format("page {} is reached twice in one tree", child)));
      }
      auto r = descend_into(child, -1);
      if (!r || r->is_io()) count_unmark(child);
      TRY_IO(std::move(r));
      pending_child_ = false;
    }
    const PageRef& page = top_page(stack_);
    const pager::PageInner& c = page->get();
    auto type = c.page_type();
    if (!type) return make_error(std::move(type).error());
    const int64_t n = cell_count_of(c);
    const int64_t i = stack_.current_cell_index();
    if (i == -1 && *type != PageType::TableInterior) count_ += uint64_t(n);
    if (!is_leaf_page(c) && i + 1 <= n) {
      // Child i+1: a left child, or the right-most one when i+1 = n.
      const int64_t j = i + 1;
      uint32_t child;
      if (j < n) {
        child = TRY(left_child(c, int32_t(j), usable_space_));
      } else {
        auto rm = TRY(c.rightmost_pointer());
        VANTU_ASSERT(rm.has_value(), "interior page should have a rightmost pointer");
        child = *rm;
      }
      stack_.set_cell_index(int32_t(j));
      set_pending_child(IterationDirection::Forwards, child);
      continue;
    }
    if (stack_.current() == 0) {
      count_state_ = CountState::Finish;
      TRY_IO(move_to_root());
      return R::Done(count_);
    }
    stack_.pop();
  }
}

// ---- Saved positions ------------------------------------------------------------------------------

Result<IOResult<void>> BTreeCursor::restore_context() {
  if (!context_ || valid_state_ == CursorValidState::Valid) return IOResult<void>::Done();
  if (valid_state_ == CursorValidState::RequireAdvance) {
    if (require_advance_dir_ == IterationDirection::Forwards) TRY_IO(get_next_record());
    else TRY_IO(get_prev_record());
    if (context_->skip_advance) skip_advance_ = true;
    context_.reset();
    valid_state_ = CursorValidState::Valid;
    return IOResult<void>::Done();
  }
  CursorContext ctx = std::move(*context_);
  context_.reset();
  SeekKey key = ctx.kind == CursorContext::Kind::TableRowId ? SeekKey::TableRowId(ctx.rowid) : SeekKey::IndexKey(ctx.record);
  auto r = seek(key, ctx.seek_op);
  if (!r) return make_error(std::move(r).error());
  if (r->is_io()) {
    context_ = std::move(ctx);
    return std::move(*r).take_io();
  }
  switch (r->value()) {
    case SeekResult::Found:
      // A step the saved position still owed (see try_save_position_for_external_balance).
      if (ctx.skip_advance) skip_advance_ = true;
      valid_state_ = CursorValidState::Valid;
      break;
    case SeekResult::NotFound:
      skip_advance_ = true;
      valid_state_ = CursorValidState::Valid;
      break;
    case SeekResult::TryAdvance: {
      const auto k = ctx.seek_op.kind;
      require_advance_dir_ = (k == SeekOp::Kind::LE || k == SeekOp::Kind::LT) ? IterationDirection::Backwards
                                                                               : IterationDirection::Forwards;
      valid_state_ = CursorValidState::RequireAdvance;
      context_ = std::move(ctx);
      return IOResult<void>::IO(Completion());
    }
  }
  return IOResult<void>::Done();
}

Result<IOResult<bool>> BTreeCursor::try_save_position_for_external_balance() {
  // A cursor kept open between runs holds no entry, only its path, which this write may change:
  // it leaves the registry as a parked one (at rest since it was kept), and its next run checks
  // the path from the pages' bytes then.
  if (std::exchange(kept_open_, false)) {
    stack_.fasten();
    return IOResult<bool>::Done(!park());
  }
  forget_noted_places();
  rightmost_path_at_ = UINT64_MAX;
  // Half way down a descent or a step, the pages on the stack are about to change under it.
  if (positioning_under_way()) return IOResult<bool>::Done(true);
  // A cursor in the middle of its own write has no position that a key could describe, and the
  // pages its write holds are about to change: it is invalidated even without an entry.
  if (!std::holds_alternative<std::monostate>(state_)) return IOResult<bool>::Done(true);
  if (valid_state_ != CursorValidState::Valid || !has_record_) return IOResult<bool>::Done(false);
  if (stack_.empty()) return IOResult<bool>::Done(true);
  const PageRef page = top_page(stack_);
  const pager::PageInner& c = page->get();
  if (stack_.current_cell_index() == -1 && is_leaf_page(c) && cell_count_of(c) > 0) {
    // Just before a leaf's first entry, where deleting that entry leaves the cursor: the next step
    // is owed the entry now first on the leaf, so that entry is saved and the step stays on it.
    stack_.set_cell_index(0);
    skip_advance_ = true;
  }
  const int32_t idx = stack_.current_cell_index();
  if (idx < 0) return IOResult<bool>::Done(true);
  if (idx >= int32_t(cell_count_of(c))) return IOResult<bool>::Done(true);
  auto type = c.page_type();
  if (!type) return make_error(std::move(type).error());
  CursorContext ctx;
  if (is_table_page(c)) {
    ctx.kind = CursorContext::Kind::TableRowId;
    ctx.rowid = TRY(cell_rowid(c, idx, usable_space_));
  } else {
    const ImmutableRecord* rec = TRY_IO(record());
    VANTU_ASSERT(rec != nullptr, "record must exist");
    ctx.kind = CursorContext::Kind::IndexKeyRowId;
    ctx.record = *rec;
  }
  ctx.seek_op = SeekOp::GE(true);
  ctx.skip_advance = skip_advance_;
  context_ = std::move(ctx);
  valid_state_ = CursorValidState::RequireSeek;
  return IOResult<bool>::Done(false);
}

}  // namespace vantu::core::storage::btree
