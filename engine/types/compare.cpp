// Record comparison (see compare.hpp). The stored record is walked in place: the header once, each
// column decoded only when it is compared, skipped columns measured from their serial types.
#include "engine/types/compare.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/util/ascii.hpp"
#include "engine/schema/schema.hpp"
#include "engine/types/record.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core {

namespace {

const char* sort_order_name(SortOrder o) { return o == SortOrder::Asc ? "Asc" : "Desc"; }

// The header of a stored record as the comparisons read it: the size varint and its bound.
struct Header {
  size_t types_pos;  // first serial-type byte
  size_t body;       // header size H: end of the serial types, start of the bodies
};

// Reads the header size; Corrupt "Invalid varint" or the short-payload error.
inline Result<Header> read_header(std::span<const uint8_t> payload) {
  uint64_t h = 0;
  size_t n = read_varint_raw(payload.data(), payload.size(), &h);
  if (n == 0) [[unlikely]]
    return make_error(corrupt("Invalid varint"));
  if (h > payload.size()) [[unlikely]]
    return make_error(corrupt(fmt::format("Record payload too short: claimed header size {} but payload only {} bytes",
                                          h, payload.size())));
  return Header{n, static_cast<size_t>(h)};
}

// The first serial type of a record, read inside the header; none when the header holds none.
inline Result<std::optional<uint64_t>> first_serial_type(std::span<const uint8_t> payload, const Header& h) {
  if (h.types_pos >= h.body) return std::optional<uint64_t>();
  uint64_t st = 0;
  if (read_varint_raw(payload.data() + h.types_pos, h.body - h.types_pos, &st) == 0) [[unlikely]]
    return make_error(corrupt("Invalid varint"));
  return std::optional<uint64_t>(st);
}

inline bool is_int_serial_type(uint64_t st) { return (st >= 1 && st <= 6) || st == 8 || st == 9; }

Result<std::strong_ordering> compare_int(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                         const IndexInfo& info, std::strong_ordering tie_break) {
  VANTU_ASSERT(!key.empty() && !info.key_info.empty(), "Int comparison needs a key and a key description");
  if (payload.size() < 2) return compare_records_generic(payload, key, info.key_info, 0, tie_break);
  // The commonest record read in place: a one-byte header size and a one-byte integer serial type
  // whose value lies whole within the payload (what the readers below find in it too). Anything
  // else, damage included, goes through them.
  if (const uint8_t hs = payload[0], st = payload[1];
      hs >= 2 && hs < 0x80 && hs <= payload.size() && is_int_serial_type(st) && key[0].is_integer()) {
    const size_t n = st >= 8 ? 0 : kSerialTypeSizes[st];
    if (payload.size() - hs >= n) {
      const int64_t lhs = st == 8 ? 0 : st == 9 ? 1 : read_be_int(payload.data() + hs, n);
      const int64_t rhs = key[0].as_integer();
      if (lhs != rhs) return apply_sort_order(lhs <=> rhs, info.key_info[0].sort_order);
      if (key.size() == 1) return tie_break;
      return compare_records_generic(payload, key, info.key_info, 1, tie_break);
    }
  }
  Header h = TRY(read_header(payload));
  std::optional<uint64_t> st = TRY(first_serial_type(payload, h));
  if (!st || !is_int_serial_type(*st) || !key[0].is_integer())
    return compare_records_generic(payload, key, info.key_info, 0, tie_break);
  int64_t lhs;
  if (*st == 8) {
    lhs = 0;
  } else if (*st == 9) {
    lhs = 1;
  } else {
    size_t n = kSerialTypeSizes[*st];
    if (payload.size() - h.body < n) [[unlikely]]
      return make_error(body_error(BodyErrorStyle::Column, BodyStatus::Short, *st, payload.size() - h.body));
    lhs = read_be_int(payload.data() + h.body, n);
  }
  int64_t rhs = key[0].as_integer();
  if (lhs != rhs) return apply_sort_order(lhs <=> rhs, info.key_info[0].sort_order);
  if (key.size() == 1) return tie_break;
  return compare_records_generic(payload, key, info.key_info, 1, tie_break);
}

Result<std::strong_ordering> compare_string(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                            const IndexInfo& info, std::strong_ordering tie_break) {
  VANTU_ASSERT(!key.empty() && !info.key_info.empty(), "String comparison needs a key and a key description");
  if (payload.size() < 2) return compare_records_generic(payload, key, info.key_info, 0, tie_break);
  Header h = TRY(read_header(payload));
  std::optional<uint64_t> st = TRY(first_serial_type(payload, h));
  if (!st || *st < 13 || (*st & 1) == 0 || !key[0].is_text())
    return compare_records_generic(payload, key, info.key_info, 0, tie_break);
  uint64_t n = (*st - 13) / 2;
  size_t avail = payload.size() - h.body;
  if (avail < n) [[unlikely]]
    return make_error(body_error(BodyErrorStyle::Column, BodyStatus::Short, *st, avail));
  std::string_view lhs(reinterpret_cast<const char*>(payload.data() + h.body), static_cast<size_t>(n));
  std::strong_ordering o = compare_binary(lhs, key[0].as_text());
  if (o != 0) return apply_sort_order(o, info.key_info[0].sort_order);
  if (key.size() == 1) return tie_break;
  return compare_records_generic(payload, key, info.key_info, 1, tie_break);
}

// The serial type at `pos` of a record header ending at `end`, advancing `pos` past it.
inline Result<uint64_t> next_serial_type(const uint8_t* p, size_t& pos, size_t end) {
  uint64_t st;
  size_t n = read_varint_raw(p + pos, end - pos, &st);
  if (n == 0) [[unlikely]]
    return make_error(corrupt("Invalid varint"));
  pos += n;
  if (serial_type_is_reserved(st)) [[unlikely]]
    return make_error(corrupt(fmt::format("Invalid serial type: {}", st)));
  return st;
}

}  // namespace

std::string KeyInfo::debug_string() const {
  std::string nulls = nulls_order ? fmt::format("Some({})", *nulls_order == NullsOrder::First ? "First" : "Last") : "None";
  return fmt::format("KeyInfo {{ sort_order: {}, collation: {}, nulls_order: {} }}", sort_order_name(sort_order),
                     collation.debug_string(), nulls);
}

IndexInfo IndexInfo::new_from_index(const schema::Index& index) {
  IndexInfo info;
  info.key_info.reserve(index.columns.size() + (index.has_rowid ? 1 : 0));
  for (const auto& col : index.columns)
    info.key_info.push_back(KeyInfo{col.order, col.collation.value_or(CollationSeq::Binary()), std::nullopt});
  if (index.has_rowid) info.key_info.push_back(KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt});
  info.has_rowid = index.has_rowid;
  info.is_unique = index.unique;
  info.num_cols = index.columns.size() + (index.has_rowid ? 1 : 0);
  return info;
}

IndexInfo IndexInfo::new_from_without_rowid_table(const schema::BTreeTable& table) {
  IndexInfo info;
  for (const auto& [name, order] : table.primary_key_columns) {
    const schema::Column* found = nullptr;
    for (const auto& c : table.columns)
      if (c.name && eq_ignore_ascii_case(*c.name, name)) {
        found = &c;
        break;
      }
    VANTU_ASSERT(found != nullptr, "WITHOUT ROWID primary key column should exist");
    info.key_info.push_back(KeyInfo{order, found->collation(), std::nullopt});
  }
  info.has_rowid = false;
  info.is_unique = true;
  info.num_cols = table.columns.size();
  return info;
}

std::string IndexInfo::debug_string() const {
  std::string keys = "[";
  for (size_t i = 0; i < key_info.size(); ++i) {
    if (i) keys += ", ";
    keys += key_info[i].debug_string();
  }
  keys += "]";
  return fmt::format("IndexInfo {{ key_info: {}, has_rowid: {}, num_cols: {}, is_unique: {} }}", keys, has_rowid,
                     num_cols, is_unique);
}

const char* RecordCompare::debug_name() const {
  switch (kind_) {
    case Kind::Int: return "Int";
    case Kind::String: return "String";
    case Kind::Generic: break;
  }
  return "Generic";
}

RecordCompare choose_record_compare(std::span<const ValueRef> key, const IndexInfo& info) {
  if (key.empty() || info.num_cols > 13) return RecordCompare::Kind::Generic;
  if (key[0].is_integer()) return RecordCompare::Kind::Int;
  if (key[0].is_text() && !info.key_info.empty() && info.key_info[0].collation == CollationSeq::Binary())
    return RecordCompare::Kind::String;
  return RecordCompare::Kind::Generic;
}

FirstColumnKey::FirstColumnKey(RecordCompare strategy, std::span<const ValueRef> key, const IndexInfo& info) {
  if (key.empty() || info.key_info.empty()) return;
  desc_ = info.key_info[0].sort_order == SortOrder::Desc;
  if (strategy.kind() == RecordCompare::Kind::Int && key[0].is_integer()) {
    kind_ = Kind::Int;
    int_ = key[0].as_integer();
  } else if (strategy.kind() == RecordCompare::Kind::String && key[0].is_text() &&
             info.key_info[0].collation == CollationSeq::Binary()) {
    kind_ = Kind::Text;
    const std::string_view t = key[0].as_text();
    text_ = reinterpret_cast<const uint8_t*>(t.data());
    text_len_ = t.size();
  }
}

Result<std::strong_ordering> RecordCompare::compare(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                                    const IndexInfo& info, size_t skip,
                                                    std::strong_ordering tie_break) const {
  switch (kind_) {
    case Kind::Int: return compare_int(payload, key, info, tie_break);
    case Kind::String: return compare_string(payload, key, info, tie_break);
    case Kind::Generic: break;
  }
  return compare_records_generic(payload, key, info.key_info, skip, tie_break);
}

Result<std::strong_ordering> compare_records_generic(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                                     std::span<const KeyInfo> key_info, size_t skip,
                                                     std::strong_ordering tie_break) {
  if (payload.empty()) return std::strong_ordering::less;
  Header h = TRY(read_header(payload));
  const uint8_t* p = payload.data();
  size_t pos = h.types_pos;
  size_t off = h.body;
  const size_t len = payload.size();
  size_t i = 0;
  for (; i < skip && pos < h.body; ++i) {
    const uint64_t st = TRY(next_serial_type(p, pos, h.body));
    uint64_t size = serial_type_body_size(st);
    if (size > len - off) [[unlikely]]
      return make_error(corrupt("Data section too small for indicated serial type size"));
    off += static_cast<size_t>(size);
  }
  i = skip;
  const size_t limit = std::min(key_info.size(), key.size());
  for (; i < limit && pos < h.body; ++i) {
    const uint64_t st = TRY(next_serial_type(p, pos, h.body));
    ValueRef v;
    size_t taken = 0;
    BodyStatus s = decode_body(st, p + off, len - off, v, taken);
    if (s != BodyStatus::Ok) [[unlikely]]
      return make_error(body_error(BodyErrorStyle::Compare, s, st, len - off));
    off += taken;
    std::strong_ordering o = compare_immutable_single(v, key[i], key_info[i].collation);
    if (o != 0) return apply_sort_order(o, key_info[i].sort_order);
  }
  return tie_break;
}

std::strong_ordering compare_immutable(std::span<const ValueRef> left, std::span<const ValueRef> right,
                                       std::span<const KeyInfo> key_info) {
  VANTU_ASSERT(left.size() >= key_info.size() && right.size() >= key_info.size(),
               "compared sequences are shorter than the key description");
  for (size_t i = 0; i < key_info.size(); ++i) {
    std::strong_ordering o = compare_immutable_single(left[i], right[i], key_info[i].collation);
    if (o != 0) return apply_sort_order(o, key_info[i].sort_order);
  }
  return std::strong_ordering::equal;
}

Result<std::strong_ordering> compare_immutable_iter(ValueIterator& left, ValueIterator& right,
                                                    std::span<const KeyInfo> key_info) {
  for (const KeyInfo& ki : key_info) {
    ValueRef l, r;
    std::optional<NerthError> lerr, rerr;
    if (!left.next_raw(l, lerr)) return std::strong_ordering::equal;
    if (!right.next_raw(r, rerr)) return std::strong_ordering::equal;
    if (lerr) return make_error(std::move(*lerr));
    if (rerr) return make_error(std::move(*rerr));
    std::strong_ordering o = compare_immutable_single(l, r, ki.collation);
    if (o != 0) return apply_sort_order(o, ki.sort_order);
  }
  return std::strong_ordering::equal;
}

namespace {
// One side of compare_stored_records: where the next serial type and the next body are.
struct InPlaceColumns {
  const uint8_t* p;
  size_t len, hdr, hdr_end, body;

  // The next serial type: 1 with it in `st`, 0 at the end of the header, -1 at an unreadable
  // varint.
  [[gnu::always_inline]] int next_type(uint64_t& st) {
    if (hdr >= hdr_end) return 0;
    if (p[hdr] < 0x80) {
      st = p[hdr++];
      return 1;
    }
    const size_t n = read_varint_raw(p + hdr, hdr_end - hdr, &st);
    if (n == 0) [[unlikely]]
      return -1;
    hdr += n;
    return 1;
  }
  // The body of serial type st as a value, the body moved past it; the decoder's status.
  [[gnu::always_inline]] BodyStatus decode(uint64_t st, ValueRef& v) {
    size_t taken = 0;
    const BodyStatus s = decode_body(st, p + body, len - body, v, taken);
    if (s == BodyStatus::Ok) body += taken;
    return s;
  }
  NerthError body_failure(uint64_t st, BodyStatus s) const { return body_error(BodyErrorStyle::Column, s, st, len - body); }
};

[[gnu::always_inline]] inline bool in_place_columns(std::span<const uint8_t> payload, InPlaceColumns& out) {
  RecordLayout l;
  if (check_header_raw(payload, l) != HeaderStatus::Ok) [[unlikely]]
    return false;
  out = InPlaceColumns{payload.data(), payload.size(), l.header_pos, l.body_start, l.body_start};
  return true;
}

inline bool int_serial_type(uint64_t st) { return (st >= 1 && st <= 6) || st == 8 || st == 9; }
}  // namespace

Result<std::strong_ordering> compare_stored_records(std::span<const uint8_t> left, std::span<const uint8_t> right,
                                                    std::span<const KeyInfo> key_info) {
  InPlaceColumns a, b;
  if (!in_place_columns(left, a)) [[unlikely]]
    return make_error(check_header(left).error());
  if (!in_place_columns(right, b)) [[unlikely]]
    return make_error(check_header(right).error());
  for (const KeyInfo& ki : key_info) {
    uint64_t sa = 0, sb = 0;
    const int ra = a.next_type(sa);
    const int rb = b.next_type(sb);
    if (ra == 0 || rb == 0) return std::strong_ordering::equal;
    if (ra < 0 || rb < 0) [[unlikely]] {
      ValueRef v;
      // The left column's failure comes first.
      if (ra < 0) return make_error(corrupt("Invalid varint"));
      if (BodyStatus s = a.decode(sa, v); s != BodyStatus::Ok) return make_error(a.body_failure(sa, s));
      return make_error(corrupt("Invalid varint"));
    }
    std::strong_ordering o = std::strong_ordering::equal;
    if (int_serial_type(sa) && int_serial_type(sb)) {
      const size_t na = kSerialTypeSizes[sa], nb = kSerialTypeSizes[sb];
      if (na > a.len - a.body) [[unlikely]]
        return make_error(a.body_failure(sa, BodyStatus::Short));
      if (nb > b.len - b.body) [[unlikely]]
        return make_error(b.body_failure(sb, BodyStatus::Short));
      const int64_t x = sa == 8 ? 0 : sa == 9 ? 1 : read_be_int(a.p + a.body, na);
      const int64_t y = sb == 8 ? 0 : sb == 9 ? 1 : read_be_int(b.p + b.body, nb);
      a.body += na;
      b.body += nb;
      o = x <=> y;
    } else if (sa >= 12 && sb >= 12 && (sa & 1) == (sb & 1) &&
               ((sa & 1) == 0 || ki.collation.kind() == CollationSeq::Kind::Binary)) {
      // Two blobs, or two texts under the binary collation: bytes, then length.
      const size_t na = static_cast<size_t>((sa - 12) / 2), nb = static_cast<size_t>((sb - 12) / 2);
      if (na > a.len - a.body) [[unlikely]]
        return make_error(a.body_failure(sa, BodyStatus::Short));
      if (nb > b.len - b.body) [[unlikely]]
        return make_error(b.body_failure(sb, BodyStatus::Short));
      const int c = compare_binary_text(a.p + a.body, na, b.p + b.body, nb);
      a.body += na;
      b.body += nb;
      o = c <=> 0;
    } else {
      ValueRef va, vb;
      if (BodyStatus s = a.decode(sa, va); s != BodyStatus::Ok) [[unlikely]]
        return make_error(a.body_failure(sa, s));
      if (BodyStatus s = b.decode(sb, vb); s != BodyStatus::Ok) [[unlikely]]
        return make_error(b.body_failure(sb, s));
      o = compare_immutable_single(va, vb, ki.collation);
    }
    if (o != 0) return apply_sort_order(o, ki.sort_order);
  }
  return std::strong_ordering::equal;
}

std::string SeekOp::debug_string() const {
  switch (kind) {
    case Kind::GE: return fmt::format("GE {{ eq_only: {} }}", eq_only);
    case Kind::GT: return "GT";
    case Kind::LE: return fmt::format("LE {{ eq_only: {} }}", eq_only);
    case Kind::LT: return "LT";
  }
  return {};
}

const char* seek_result_name(SeekResult r) {
  switch (r) {
    case SeekResult::Found: return "Found";
    case SeekResult::NotFound: return "NotFound";
    case SeekResult::TryAdvance: return "TryAdvance";
  }
  return "";
}

}  // namespace vantu::core
