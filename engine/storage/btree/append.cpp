// Appends of sorted keys to an index tree.
#include "engine/storage/btree/append.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/record_read.hpp"
#include "engine/util/byte_order.hpp"

namespace vantu::core::storage::btree {

namespace {

using sqlite3_ondisk::PageType;

thread_local bool t_bulk_append = false;

// The payload of the last cell of an index leaf when it lies whole on the page; nothing when it may
// continue on overflow pages or does not parse. The limit on local payloads is taken for the
// smallest usable size a page of this size can have, so a payload it accepts is local whatever the
// reserved bytes.
std::optional<std::span<const uint8_t>> last_local_payload(const pager::PageInner& p, size_t n) {
  const std::span<const uint8_t> b = p.bytes();
  if (b.size() < 512) return std::nullopt;
  const size_t ptr = p.offset() + 8 + 2 * (n - 1);
  if (ptr + 2 > b.size()) return std::nullopt;
  const size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
  if (pos >= b.size()) return std::nullopt;
  uint64_t size = 0;
  const size_t k = read_varint_raw(b.data() + pos, b.size() - pos, &size);
  if (k == 0 || size > sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, b.size() - 255) ||
      size > b.size() - pos - k)
    return std::nullopt;
  return b.subspan(pos + k, size_t(size));
}

// A record's columns in order: the serial type and the body bytes of each.
struct PlainColumns {
  std::span<const uint8_t> rec;
  size_t hpos = 0, hend = 0, body = 0;

  bool start() {
    if (rec.empty()) return false;
    uint64_t h = rec[0];
    const size_t k = h < 0x80 ? 1 : read_varint_raw(rec.data(), rec.size(), &h);
    if (k == 0 || h < k || h > rec.size()) return false;
    hpos = k;
    hend = body = size_t(h);
    return true;
  }
  // 1 with the next column's serial type and body, 0 when the columns have run out, -1 when damaged.
  int next(uint64_t& st, const uint8_t*& at) {
    if (hpos >= hend) return 0;
    const uint8_t first = rec[hpos];
    if (first < 0x80) {
      st = first;
      hpos++;
    } else {
      const size_t k = read_varint_raw(rec.data() + hpos, hend - hpos, &st);
      if (k == 0) return -1;
      hpos += k;
    }
    at = rec.data() + body;
    return 1;
  }
};

// The integer of serial type 1-6, 8 or 9 whose body starts at `p` (within `left` bytes).
[[gnu::always_inline]] inline std::optional<int64_t> plain_integer(uint64_t st, const uint8_t* p, size_t left) {
  if (st == 8) return 0;
  if (st == 9) return 1;
  if (st < 1 || st > 6 || kSerialTypeSizes[st] > left) return std::nullopt;
  return read_be_int(p, kSerialTypeSizes[st]);
}

// compare_plain_index_records column by column, kept out of line: the first-column test before it
// then needs none of the registers this loop saves.
[[gnu::noinline]] std::optional<std::strong_ordering> compare_plain_columns(std::span<const uint8_t> a,
                                                                          std::span<const uint8_t> b,
                                                                          std::span<const KeyInfo> key_info) {
  PlainColumns x{a}, y{b};
  if (!x.start() || !y.start()) return std::nullopt;
  for (const KeyInfo& ki : key_info) {
    uint64_t sx = 0, sy = 0;
    const uint8_t* px = nullptr;
    const uint8_t* py = nullptr;
    const int rx = x.next(sx, px), ry = y.next(sy, py);
    if (rx < 0 || ry < 0) return std::nullopt;
    if (rx == 0 || ry == 0) return std::strong_ordering::equal;
    const size_t left_x = a.size() - x.body, left_y = b.size() - y.body;
    std::strong_ordering o = std::strong_ordering::equal;
    if (sx >= 13 && sy >= 13 && (sx & 1) && (sy & 1)) {
      if (ki.collation.kind() != CollationSeq::Kind::Binary) return std::nullopt;
      const size_t lx = size_t((sx - 13) / 2), ly = size_t((sy - 13) / 2);
      if (lx > left_x || ly > left_y) return std::nullopt;
      o = compare_bytes(px, lx, py, ly);
      x.body += lx;
      y.body += ly;
    } else if (sx == 7 && sy == 7) {
      if (left_x < 8 || left_y < 8) return std::nullopt;
      const double dx = std::bit_cast<double>(read_be_u64(px)), dy = std::bit_cast<double>(read_be_u64(py));
      // A NaN's bits read as NULL: the general comparison orders it.
      if (std::isnan(dx) || std::isnan(dy)) return std::nullopt;
      o = dx < dy ? std::strong_ordering::less : dy < dx ? std::strong_ordering::greater : std::strong_ordering::equal;
      x.body += 8;
      y.body += 8;
    } else {
      const auto ix = plain_integer(sx, px, left_x), iy = plain_integer(sy, py, left_y);
      if (!ix || !iy) return std::nullopt;
      o = *ix <=> *iy;
      x.body += kSerialTypeSizes[sx];
      y.body += kSerialTypeSizes[sy];
    }
    if (o != 0) return apply_sort_order(o, ki.sort_order);
  }
  return std::strong_ordering::equal;
}

}  // namespace

std::optional<std::strong_ordering> compare_plain_index_records(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                                                std::span<const KeyInfo> key_info) {
  // Neighbours of a sorted build differ in their first columns or share them: while both headers
  // are one byte long and hold one-byte serial types, texts under BINARY, reals and integers are
  // compared straight from the bodies, column after column. Anything else is left to the
  // column-by-column loop, from the start.
  if (a.size() >= 2 && b.size() >= 2 && !key_info.empty()) {
    const size_t ha = a[0], hb = b[0];
    if (ha >= 2 && ha < 0x80 && hb >= 2 && hb < 0x80 && ha <= a.size() && hb <= b.size()) {
      const uint8_t* pa = a.data() + ha;
      const uint8_t* pb = b.data() + hb;
      const uint8_t* const ea = a.data() + a.size();
      const uint8_t* const eb = b.data() + b.size();
      const size_t cols = std::min({key_info.size(), ha - 1, hb - 1});
      size_t i = 0;
      for (; i < cols; ++i) {
        const size_t sa = a[1 + i], sb = b[1 + i];
        const size_t left_a = size_t(ea - pa), left_b = size_t(eb - pb);
        std::strong_ordering o = std::strong_ordering::equal;
        if (sa >= 13 && sb >= 13 && sa < 0x80 && sb < 0x80 && (sa & sb & 1)) {
          if (key_info[i].collation.kind() != CollationSeq::Kind::Binary) break;
          const size_t la = (sa - 13) / 2, lb = (sb - 13) / 2;
          if (la > left_a || lb > left_b) break;
          o = compare_bytes(pa, la, pb, lb);
          pa += la;
          pb += lb;
        } else if (sa == 7 && sb == 7) {
          if (left_a < 8 || left_b < 8) break;
          const double da = std::bit_cast<double>(read_be_u64(pa)), db = std::bit_cast<double>(read_be_u64(pb));
          // A NaN's bits read as NULL: the general comparison orders it.
          if (std::isnan(da) || std::isnan(db)) break;
          o = da < db ? std::strong_ordering::less : db < da ? std::strong_ordering::greater : std::strong_ordering::equal;
          pa += 8;
          pb += 8;
        } else if (sa <= 9 && sb <= 9 && sa != 7 && sb != 7) {
          const auto ia = plain_integer(sa, pa, left_a), ib = plain_integer(sb, pb, left_b);
          if (!ia || !ib) break;
          o = *ia <=> *ib;
          pa += kSerialTypeSizes[sa];
          pb += kSerialTypeSizes[sb];
        } else {
          break;
        }
        if (o != 0) return apply_sort_order(o, key_info[i].sort_order);
      }
      // Every key column compared equal, or one record's columns ran out first.
      if (i == cols) return std::strong_ordering::equal;
    }
  }
  return compare_plain_columns(a, b, key_info);
}

bool appends_after_last_index_entry(const BTreeCursor& cursor, const ImmutableRecord& record) {
  const auto& info = cursor.get_index_info();
  const PageStack& stack = cursor.stack();
  if (!info || cursor.valid_state() != CursorValidState::Valid || cursor.pending_peer_save() || stack.empty())
    return false;
  const int32_t top = stack.current();
  if (!stack.page_at(0) || stack.page_at(0)->get_id() != uint64_t(cursor.root_page())) return false;
  // The path seek_end left (or the last append kept) needs no second walk: only its leaf is read.
  for (int32_t i = cursor.rightmost_path_unmoved() ? top : 0; i <= top; ++i) {
    const PageRef& page = stack.page_at(i);
    if (!page || !page->is_loaded()) return false;
    const pager::PageInner& p = page->get();
    const uint8_t type = p.read_u8(0);
    const int32_t n = p.cell_count();
    if (i == top) {
      if (type != uint8_t(PageType::IndexLeaf) || stack.level(i).cell_idx != n) return false;
    } else {
      const PageRef& child = stack.page_at(i + 1);
      if (type != uint8_t(PageType::IndexInterior) || stack.level(i).cell_idx != n + 1 || !child ||
          p.read_u32_no_offset(p.offset() + 8) != child->get_id())
        return false;
    }
  }
  const pager::PageInner& leaf = stack.page_at(top)->get();
  const size_t n = leaf.cell_count();
  // An empty right-most leaf is only the root of an empty tree.
  if (n == 0) return top == 0;
  auto last = last_local_payload(leaf, n);
  if (!last) return false;
  if (auto o = compare_plain_index_records(record.get_payload(), *last, info->key_info)) return *o > 0;
  auto wanted = ValueIterator::new_(record.get_payload());
  auto present = ValueIterator::new_(*last);
  if (!wanted || !present) return false;
  auto o = compare_immutable_iter(*wanted, *present, info->key_info);
  return o && *o > 0;
}

// Inline in append_sorted_index_entry, its only caller.
[[gnu::always_inline]] inline std::optional<std::span<const uint8_t>> BTreeCursor::last_appended_payload() const {
  const uint64_t changes = stack_.changes();
  if (!last_append_.leaf || changes - last_append_.changes > 1 || rightmost_path_at_ != changes || valid_state_ != CursorValidState::Valid ||
      stack_.empty() || !index_info_)
    return std::nullopt;
  const PageRef& top = stack_.page_at(stack_.current());
  if (top.get() != last_append_.leaf || !top->is_loaded()) return std::nullopt;
  const pager::PageInner& p = top->get();
  const std::span<const uint8_t> b = p.bytes();
  const uint32_t n = last_append_.cells;
  // The leaf's cell count and last pointer, read from the bytes at once (the header lies within
  // them, as every page read checks).
  const size_t hdr = p.offset();
  const size_t ptr = hdr + 8 + 2 * (size_t(n) - 1);
  if (ptr + 2 > b.size() || (size_t(b[hdr + 3]) << 8 | b[hdr + 4]) != n || stack_.current_cell_index() != int32_t(n) ||
      (size_t(b[ptr]) << 8 | b[ptr + 1]) != last_append_.at)
    return std::nullopt;
  const size_t start = last_append_.at + varint_len(last_append_.len);
  if (start + last_append_.len > b.size()) return std::nullopt;
  return b.subspan(start, last_append_.len);
}

Result<bool> BTreeCursor::append_sorted_index_entry(const ImmutableRecord& record, bool* sorts_after) {
  if (sorts_after) *sorts_after = false;
  // Other cursors on the tree would have to save their positions first, as the general insert has
  // them do.
  if (!std::holds_alternative<std::monostate>(state_) || context_ || pending_peer_save_ || read_overflow_state_ ||
      has_peers_for_external_writes_)
    return false;
  const std::span<const uint8_t> payload = record.get_payload();
  // Right after an append (and the seek_end past it) the last entry is the one written then.
  std::optional<std::strong_ordering> order;
  if (const auto last = last_appended_payload()) order = compare_plain_index_records(payload, *last, index_info_->key_info);
  if (order ? *order <= 0 : !appends_after_last_index_entry(*this, record)) return false;
  if (sorts_after) *sorts_after = true;
  // Both checks above stand on the stack's top, the right-most leaf; nothing below moves the stack.
  // The key goes on that leaf in any case (or the general insert puts it there): it is made dirty
  // before the cell is tried in its gap.
  const PageRef& page = stack_.page_at(stack_.current());
  TRY(pager_->add_dirty(page));
  const std::optional<AppendedCell> appended = insert_local_index_cell(*page, std::nullopt, payload, usable_space_);
  if (!appended) return false;
  const AppendedCell cell = *appended;
  // As the general insert leaves it: standing on the new entry, whose bytes are read again when
  // asked for.
  unmatched_rowid_at_.reset();
  unmatched_key_at_.reset();
  unmatched_prefix_at_.reset();
  stack_.set_cell_index(int32_t(cell.cells) - 1);
  // The walk above, or seek_end before it, found the path right-most; the next seek_end trusts it.
  rightmost_path_at_ = stack_.changes();
  last_append_ = LastAppend{page.get(), cell.cells, cell.offset, uint32_t(payload.size()), stack_.changes()};
  count_ = 0;
  count_state_ = CountState::Start;
  has_record_ = true;
  invalidate_record();
  return true;
}

BulkAppendScope::BulkAppendScope() : outer_(t_bulk_append) { t_bulk_append = true; }
BulkAppendScope::~BulkAppendScope() { t_bulk_append = outer_; }

bool bulk_append_active() { return t_bulk_append; }

}  // namespace vantu::core::storage::btree
