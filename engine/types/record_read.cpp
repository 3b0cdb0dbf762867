// Column readers over record payloads (see record_read.hpp).
#include "engine/types/record_read.hpp"
#include "engine/types/record_header_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core {

namespace {

// A position in a payload's header and body while reaching a column. `off` is the absolute offset of
// the next column's body; it saturates instead of wrapping, and may lie beyond the payload until the
// data check catches it.
struct Walk {
  std::span<const uint8_t> p;
  size_t hdr;
  size_t hdr_end;
  uint64_t off;
};

enum class Step : uint8_t { Ok, Missing, InvalidVarint, Reserved, DataTooSmall };

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t{0} : a + b; }

// Reads the next serial type; Missing when the header part is used up.
inline Step read_type(Walk& w, uint64_t& st) {
  if (w.hdr >= w.hdr_end) return Step::Missing;
  size_t n = read_varint_raw(w.p.data() + w.hdr, w.hdr_end - w.hdr, &st);
  if (n == 0) return Step::InvalidVarint;
  w.hdr += n;
  return Step::Ok;
}

// Skips `n` columns from their serial types, then checks that the skipped bodies fit the payload.
inline Step skip(Walk& w, size_t n, uint64_t& bad) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t st;
    Step s = read_type(w, st);
    if (s != Step::Ok) return s;
    if (serial_type_is_reserved(st)) {
      bad = st;
      return Step::Reserved;
    }
    w.off = sat_add(w.off, serial_type_body_size(st));
  }
  if (w.off > w.p.size()) return Step::DataTooSmall;
  return Step::Ok;
}

NerthError step_error(Step s, uint64_t bad) {
  switch (s) {
    case Step::InvalidVarint: return corrupt("Invalid varint");
    case Step::Reserved: return corrupt(fmt::format("Invalid serial type: {}", bad));
    case Step::DataTooSmall: return corrupt("Data section too small for indicated serial type size");
    default: break;
  }
  VANTU_PANIC("no error for this step");
}

// Decodes the column of serial type `st` whose body starts at w.off (within the payload).
inline Result<ValueRef> decode_at(const Walk& w, uint64_t st, size_t* taken_out = nullptr) {
  size_t off = static_cast<size_t>(w.off);
  size_t avail = w.p.size() - off;
  ValueRef v;
  size_t taken = 0;
  BodyStatus s = decode_body(st, w.p.data() + off, avail, v, taken);
  if (s != BodyStatus::Ok) [[unlikely]]
    return make_error(body_error(BodyErrorStyle::Column, s, st, avail));
  if (taken_out) *taken_out = taken;
  return v;
}

// Reaches column `idx` from a fresh walk: its serial type in `st` and w.off at its body.
inline Step reach(Walk& w, size_t idx, uint64_t& st, uint64_t& bad) {
  Step s = skip(w, idx, bad);
  if (s != Step::Ok) return s;
  return read_type(w, st);
}

}  // namespace

Result<std::pair<ValueRef, size_t>> read_value_serial_type(std::span<const uint8_t> bytes, uint64_t st) {
  ValueRef v;
  size_t taken = 0;
  BodyStatus s = decode_body(st, bytes.data(), bytes.size(), v, taken);
  if (s != BodyStatus::Ok) [[unlikely]]
    return make_error(body_error(BodyErrorStyle::Column, s, st, bytes.size()));
  return std::pair<ValueRef, size_t>{v, taken};
}

// ---- ValueIterator ------------------------------------------------------------------------------

Result<ValueIterator> ValueIterator::new_(std::span<const uint8_t> payload) {
  RecordLayout layout = TRY(check_header(payload));
  return ValueIterator(payload, layout);
}

bool ValueIterator::next_raw(ValueRef& out, std::optional<NerthError>& err) {
  if (hdr_pos_ >= hdr_end_) return false;
  uint64_t st;
  size_t n = read_varint_raw(payload_.data() + hdr_pos_, hdr_end_ - hdr_pos_, &st);
  if (n == 0) [[unlikely]] {
    hdr_pos_ = hdr_end_;
    err = corrupt("Invalid varint");
    return true;
  }
  hdr_pos_ += n;
  size_t avail = payload_.size() - body_pos_;
  size_t taken = 0;
  BodyStatus s = decode_body(st, payload_.data() + body_pos_, avail, out, taken);
  if (s != BodyStatus::Ok) [[unlikely]] {
    err = body_error(BodyErrorStyle::Column, s, st, avail);
    return true;
  }
  body_pos_ += taken;
  return true;
}

Result<std::optional<ValueRef>> ValueIterator::next() {
  ValueRef v;
  std::optional<NerthError> err;
  if (!next_raw(v, err)) return std::optional<ValueRef>();
  if (err) return make_error(std::move(*err));
  return std::optional<ValueRef>(v);
}

Result<std::optional<ValueRef>> ValueIterator::nth(size_t n) {
  if (n > 0) {
    Walk w{payload_, hdr_pos_, hdr_end_, body_pos_};
    uint64_t bad = 0;
    Step s = skip(w, n, bad);
    if (s != Step::Ok) {
      hdr_pos_ = hdr_end_;
      if (s == Step::Missing) return std::optional<ValueRef>();
      return make_error(step_error(s, bad));
    }
    hdr_pos_ = w.hdr;
    body_pos_ = static_cast<size_t>(w.off);
  }
  return next();
}

size_t ValueIterator::count_remaining() const {
  size_t count = 0;
  size_t pos = hdr_pos_;
  while (pos < hdr_end_) {
    uint64_t st;
    size_t n = read_varint_raw(payload_.data() + pos, hdr_end_ - pos, &st);
    if (n == 0) break;
    pos += n;
    ++count;
  }
  return count;
}

// ---- RecordHeaderCache --------------------------------------------------------------------------

RecordHeaderCache::Read RecordHeaderCache::column_of_new_header(std::span<const uint8_t> payload, size_t idx,
                                                               ValueRef& out) {
  by_row_ = false;
  prefix_len_ = 0;  // the parse below writes cols_ from its start
  reset(payload);
  if (!bad_header_) header_.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(hdr_end_));
  short_header_ = !bad_header_ && hdr_end_ <= 16;
  if (short_header_) {
    uint8_t words[16] = {}, masks[16] = {};
    std::memcpy(words, payload.data(), hdr_end_);
    std::memset(masks, 0xff, hdr_end_);
    std::memcpy(head_words_, words, 16);
    std::memcpy(head_masks_, masks, 16);
  }
  return parse_and_read(payload, idx, out);
}

namespace {

// Body sizes of the serial types that fit in one header byte; kNotOneByte marks the bytes that
// start a longer varint and the reserved types, which take the general step.
constexpr uint8_t kNotOneByte = 0xff;
constexpr std::array<uint8_t, 256> kOneByteBodySizes = [] {
  std::array<uint8_t, 256> t{};
  for (size_t st = 0; st < 256; ++st)
    t[st] = st >= 0x80 || serial_type_is_reserved(st) ? kNotOneByte : static_cast<uint8_t>(serial_type_body_size(st));
  return t;
}();
// A run of at most kPlainRunLimit bodies of at most 8,185 bytes each (a two-byte serial type),
// from an offset below kPlainOffsetLimit, cannot reach saturation.
constexpr size_t kPlainRunLimit = size_t{1} << 32;
constexpr uint64_t kPlainOffsetLimit = uint64_t{1} << 62;

}  // namespace

void RecordHeaderCache::grow_cols(size_t idx) { cols_.resize(std::max({idx + 1, size_t{16}, 2 * cols_.size()})); }

// Inlined into its two callers: a new row's first read costs one call.
[[gnu::always_inline]] inline void RecordHeaderCache::parse_to(const uint8_t* p, size_t idx) {
  if (parsed_ > idx || done_) return;
  // The parse state is kept in locals through the loop (the stores into cols_ could otherwise
  // alias it), and a serial type of one or two bytes is taken without the varint reader.
  if (cols_.size() <= idx) [[unlikely]]
    grow_cols(idx);
  Col* cols = cols_.data();
  size_t pos = hdr_pos_, n = parsed_;
  const size_t end = hdr_end_;  // pos never passes it
  uint64_t off = next_off_;
  while (n <= idx) {
    // A run of serial types of one or two header bytes that are not reserved (the commonest
    // headers: numbers, and texts or blobs of up to 8 KiB): a one-byte type takes its body size
    // from a table. An offset below the limit cannot saturate in a run within the header: it is
    // added without the overflow check.
    if (end - pos <= kPlainRunLimit && off < kPlainOffsetLimit) [[likely]] {
      while (n <= idx && pos < end) {
        uint64_t st = p[pos];
        uint64_t size = kOneByteBodySizes[st];
        if (size != kNotOneByte) [[likely]] {
          ++pos;
        } else if (st > 0x80 && pos + 1 < end && p[pos + 1] < 0x80) {
          // Two bytes of which the first is above 0x80: a type of 128 or more, never reserved.
          st = ((st & 0x7f) << 7) | p[pos + 1];
          size = serial_type_body_size(st);
          pos += 2;
        } else {
          break;
        }
        cols[n] = Col{st, off};
        ++n;
        off += size;
      }
      if (n > idx) break;
    }
    if (pos >= end) {
      done_ = true;
      break;
    }
    uint64_t st = p[pos];
    if (st < 0x80) [[likely]] {
      ++pos;
    } else {
      const size_t k = read_varint_raw(p + pos, end - pos, &st);
      if (k == 0) {
        done_ = true;
        break;
      }
      pos += k;
    }
    if (serial_type_is_reserved(st) && first_reserved_ == SIZE_MAX) [[unlikely]]
      first_reserved_ = n;
    cols[n] = Col{st, off};
    ++n;
    off = sat_add(off, serial_type_body_size(st));
  }
  parsed_ = n;
  readable_ = std::min(n, first_reserved_);
  hdr_pos_ = pos;
  next_off_ = off;
}

namespace {

struct OneByteTypes {
  size_t n;      // serial types read
  size_t pos;    // the header byte after them
  uint64_t off;  // the body offset after them
};

// The serial types of one byte at the start of a header of `h` bytes (h < 0x80), as far as
// `ahead` columns or the first type of another size: each column's type and body offset into
// `cols`. The first `known` columns (known <= min(ahead, h - 1)) are there already, the body offset
// after them `off`. Inline into both new-row readers, so that the common one still makes no call.
template <class ColT>
[[gnu::always_inline]] inline OneByteTypes read_one_byte_types(const uint8_t* p, size_t h, size_t ahead, ColT* cols,
                                                               size_t known = 0, uint64_t off = 0) {
  // Type n lies at header byte n + 1: one bound, the smaller of the columns wanted and the types
  // the header holds (h >= 1), ends the loop.
  const uint8_t* const types = p + 1;
  const uint8_t* const stop = types + std::min(ahead, h - 1);
  const uint8_t* t = types + known;
  if (known == 0) off = h;
  for (cols += known; t < stop; ++t, ++cols) {
    const uint64_t st = *t;
    const uint64_t size = kOneByteBodySizes[st];
    if (size == kNotOneByte) break;
    *cols = ColT{st, off};
    off += size;
  }
  const auto n = static_cast<size_t>(t - types);
  return {n, n + 1, off};
}

}  // namespace

[[gnu::always_inline]] inline RecordHeaderCache::Read RecordHeaderCache::read_after_parse(
    std::span<const uint8_t> payload, size_t idx, ValueRef& out) const {
  if (idx < readable_) [[likely]]
    return read_parsed(payload, idx, out);
  // Past the header's end, or at or past a reserved serial type.
  return idx >= parsed_ ? Read::Missing : Read::Slow;
}

namespace {

// Masks of the first `len` bytes of 16 (len <= 16), as the two words read from memory hold them.
struct PrefixMasks {
  uint64_t w[2];
};
constexpr std::array<PrefixMasks, 17> kPrefixMasks = [] {
  std::array<PrefixMasks, 17> t{};
  for (size_t len = 0; len <= 16; ++len) {
    std::array<uint8_t, 8> lo{}, hi{};
    for (size_t i = 0; i < 8; ++i) {
      lo[i] = i < len ? 0xff : 0;
      hi[i] = 8 + i < len ? 0xff : 0;
    }
    t[len].w[0] = std::bit_cast<uint64_t>(lo);
    t[len].w[1] = std::bit_cast<uint64_t>(hi);
  }
  return t;
}();

}  // namespace

// The commonest new row, all of whose work is here: its header size in one byte (so that no offset
// within it can saturate) and serial types of one byte as far as the columns wanted. A row that
// begins with the kept prefix (invariant 5), covering those columns, takes the columns parsed for
// the last one as they are; any other is read here and becomes the prefix. Nothing is stored until
// the row is known to be one; any other row goes to the general reader, which starts over.
RecordHeaderCache::Read RecordHeaderCache::column_of_new_row(uint64_t row, std::span<const uint8_t> payload, size_t idx,
                                                            ValueRef& out) {
  const size_t ahead = std::max(asked_, idx + 1);
  const uint8_t* p = payload.data();
  const size_t size = payload.size();
  // The columns the prefix gives this row when it differs from it further on: those before the
  // first byte that differs, the header size byte being the same.
  size_t known = 0;
  uint64_t known_off = 0;
  if (prefix_len_ > ahead && size >= 16) [[likely]] {
    uint64_t w[2];
    std::memcpy(w, p, 16);
    const uint64_t d0 = (w[0] ^ prefix_words_[0]) & prefix_masks_[0];
    const uint64_t d1 = (w[1] ^ prefix_words_[1]) & prefix_masks_[1];
    // The prefix's header size byte (below 0x80, at least 1) must lie within this payload too.
    if ((d0 | d1) == 0) {
      if (p[0] <= size) [[likely]] {
        by_row_ = true;
        row_ = row;
        asked_ = idx + 1;
        start_one_byte_header(p[0], prefix_len_, prefix_off_, prefix_len_ - 1);
        return read_parsed(payload, idx, out);
      }
    } else if (const size_t same = d0 ? size_t(__builtin_ctzll(d0)) / 8 : 8 + size_t(__builtin_ctzll(d1)) / 8;
               same > 1) {
      // same < prefix_len_: cols_[known] is the prefix's.
      known = std::min(same - 1, ahead);
      known_off = cols_[known].off;
    }
  }
  if (const size_t h = payload.empty() ? 0 : p[0]; h - 1 < std::min<size_t>(size, 0x7f) &&
                                                     ahead <= cols_.size()) [[likely]] {
    // Serial types past the ones wanted are not read: the loop writes only cols_, whose entries
    // from parsed_ on describe nothing.
    const auto [n, pos, off] = read_one_byte_types(p, h, ahead, cols_.data(), known, known_off);
    if (n == ahead) [[likely]] {
      by_row_ = true;
      row_ = row;
      asked_ = idx + 1;
      start_one_byte_header(h, pos, off, n);
      // This row's bytes become the prefix when they fit in the two words compared.
      if (pos <= 16 && size >= 16) [[likely]] {
        uint64_t w[2];
        std::memcpy(w, p, 16);
        const PrefixMasks& m = kPrefixMasks[pos];
        prefix_masks_[0] = m.w[0];
        prefix_masks_[1] = m.w[1];
        prefix_words_[0] = w[0] & m.w[0];
        prefix_words_[1] = w[1] & m.w[1];
        prefix_len_ = pos;
        prefix_off_ = off;
      } else {
        prefix_len_ = 0;
      }
      return read_parsed(payload, idx, out);
    }
  }
  return column_of_new_row_general(row, payload, idx, out);
}

RecordHeaderCache::Read RecordHeaderCache::column_of_new_row_general(uint64_t row, std::span<const uint8_t> payload,
                                                                    size_t idx, ValueRef& out) {
  const size_t ahead = std::max(asked_, idx + 1);
  by_row_ = true;
  row_ = row;
  asked_ = idx + 1;
  prefix_len_ = 0;  // cols_ is written from its start below
  // The commonest header: its size in one byte (so that no offset within it can saturate), and
  // serial types of one byte as far as the columns wanted. Anything else goes on below.
  const uint8_t* p = payload.data();
  if (const size_t h = payload.empty() ? 0 : p[0]; h - 1 < std::min<size_t>(payload.size(), 0x7f) &&
                                                     ahead <= cols_.size()) [[likely]] {
    const auto [n, pos, off] = read_one_byte_types(p, h, ahead, cols_.data());
    start_one_byte_header(h, pos, off, n);
    if (idx < n) [[likely]]
      return read_parsed(payload, idx, out);
    parse_to(p, ahead - 1);
    return read_after_parse(payload, idx, out);
  }
  reset(payload);
  if (bad_header_) [[unlikely]]
    return Read::Slow;
  parse_to(payload.data(), ahead - 1);
  return read_after_parse(payload, idx, out);
}

RecordHeaderCache::Read RecordHeaderCache::parse_and_read(std::span<const uint8_t> payload, size_t idx, ValueRef& out) {
  if (bad_header_) return Read::Slow;
  parse_to(payload.data(), idx);
  return read_after_parse(payload, idx, out);
}

// ---- Free readers -------------------------------------------------------------------------------

namespace record {

namespace {

inline bool start_walk(std::span<const uint8_t> payload, Walk& w, HeaderStatus& hs) {
  RecordLayout layout;
  hs = check_header_raw(payload, layout);
  if (hs != HeaderStatus::Ok) return false;
  w = Walk{payload, layout.header_pos, layout.body_start, layout.body_start};
  return true;
}

NerthError header_error(HeaderStatus hs) {
  return hs == HeaderStatus::InvalidVarint ? corrupt("Invalid varint")
                                           : corrupt("Payload too small for indicated header size");
}

}  // namespace

Result<ValueRef> value(std::span<const uint8_t> payload, size_t idx) {
  if (payload.empty()) return make_error(NerthError::InternalError("Record is invalidated"));
  Walk w;
  HeaderStatus hs;
  if (!start_walk(payload, w, hs)) return make_error(header_error(hs));
  uint64_t st = 0, bad = 0;
  Step s = reach(w, idx, st, bad);
  if (s == Step::Missing) return make_error(NerthError::InternalError("Index out of bounds"));
  if (s != Step::Ok) return make_error(step_error(s, bad));
  return decode_at(w, st);
}

std::optional<ValueRef> value_opt(std::span<const uint8_t> payload, size_t idx) {
  Walk w;
  HeaderStatus hs;
  if (!start_walk(payload, w, hs)) return std::nullopt;
  uint64_t st = 0, bad = 0;
  if (reach(w, idx, st, bad) != Step::Ok) return std::nullopt;
  size_t off = static_cast<size_t>(w.off);
  ValueRef v;
  size_t taken;
  if (decode_body(st, payload.data() + off, payload.size() - off, v, taken) != BodyStatus::Ok) return std::nullopt;
  return v;
}

namespace {
// Every column of a payload, each turned into T (a borrowed view or an owned copy).
template <class T, class Convert>
Result<std::vector<T>> collect_values(std::span<const uint8_t> payload, Convert convert) {
  ValueIterator it = TRY(ValueIterator::new_(payload));
  std::vector<T> out;
  try {
    out.reserve(it.size_hint());
    ValueRef v;
    std::optional<NerthError> err;
    while (it.next_raw(v, err)) {
      if (err) return make_error(std::move(*err));
      out.push_back(convert(v));
    }
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  return out;
}
}  // namespace

Result<std::vector<ValueRef>> values(std::span<const uint8_t> payload) {
  return collect_values<ValueRef>(payload, [](ValueRef v) { return v; });
}

Result<std::vector<Value>> values_owned(std::span<const uint8_t> payload) {
  return collect_values<Value>(payload, [](ValueRef v) { return v.to_owned(); });
}

Result<std::optional<ValueRef>> last_value(std::span<const uint8_t> payload) {
  if (payload.empty()) return make_error(NerthError::InternalError("Record is invalidated"));
  ValueIterator it = TRY(ValueIterator::new_(payload));
  std::optional<ValueRef> last;
  std::optional<NerthError> last_err;
  ValueRef v;
  std::optional<NerthError> err;
  while (it.next_raw(v, err)) {
    if (err) {
      last_err = std::move(err);
      err.reset();
    } else {
      last = v;
      last_err.reset();
    }
  }
  if (last_err) return make_error(std::move(*last_err));
  return last;
}

namespace {

// Reaches the columns of `idx` (strictly increasing) in one header walk and decodes them into `out`.
Result<void> several_values(std::span<const uint8_t> payload, std::span<const size_t> idx, ValueRef* out) {
  Walk w;
  HeaderStatus hs;
  if (!start_walk(payload, w, hs)) return make_error(header_error(hs));
  constexpr size_t kMax = 3;
  uint64_t sts[kMax];
  uint64_t offs[kMax];
  size_t next = 0;  // index of the next column the walk reaches
  for (size_t c = 0; c < idx.size(); ++c) {
    if (c > 0 && idx[c] <= idx[c - 1]) return make_error(NerthError::InternalError("index out of bound"));
    uint64_t bad = 0;
    Step s = skip(w, idx[c] - next, bad);
    if (s == Step::Ok) s = read_type(w, sts[c]);
    if (s == Step::Missing) return make_error(NerthError::InternalError("index out of bound"));
    if (s != Step::Ok) return make_error(step_error(s, bad));
    offs[c] = w.off;
    // The column's own body counts as skipped for the next one.
    if (!serial_type_is_reserved(sts[c])) w.off = sat_add(w.off, serial_type_body_size(sts[c]));
    next = idx[c] + 1;
  }
  for (size_t c = 0; c < idx.size(); ++c) {
    Walk at{payload, 0, 0, offs[c]};
    if (at.off > payload.size()) return make_error(step_error(Step::DataTooSmall, 0));
    out[c] = TRY(decode_at(at, sts[c]));
  }
  return {};
}

}  // namespace

Result<std::pair<ValueRef, ValueRef>> two_values(std::span<const uint8_t> payload, size_t i, size_t j) {
  size_t idx[2] = {i, j};
  ValueRef out[2];
  TRY(several_values(payload, idx, out));
  return std::pair<ValueRef, ValueRef>{out[0], out[1]};
}

Result<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(std::span<const uint8_t> payload, size_t i, size_t j,
                                                              size_t k) {
  size_t idx[3] = {i, j, k};
  ValueRef out[3];
  TRY(several_values(payload, idx, out));
  return std::tuple<ValueRef, ValueRef, ValueRef>{out[0], out[1], out[2]};
}

Result<std::vector<ValueRef>> values_range(std::span<const uint8_t> payload, size_t start, size_t end) {
  VANTU_ASSERT(start <= end, "range start {} after end {}", start, end);
  Walk w;
  HeaderStatus hs;
  if (!start_walk(payload, w, hs)) return make_error(header_error(hs));
  std::vector<ValueRef> out;
  if (start == end) return out;
  uint64_t bad = 0;
  Step s = skip(w, start, bad);
  if (s == Step::Missing) return out;
  if (s != Step::Ok) return make_error(step_error(s, bad));
  try {
    out.reserve(std::min(end - start, w.hdr_end - w.hdr));
    for (size_t c = start; c < end; ++c) {
      uint64_t st;
      s = read_type(w, st);
      if (s == Step::Missing) break;
      if (s != Step::Ok) return make_error(step_error(s, 0));
      size_t taken = 0;
      out.push_back(TRY(decode_at(w, st, &taken)));
      w.off += taken;
    }
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  return out;
}

size_t column_count(std::span<const uint8_t> payload) {
  Walk w;
  HeaderStatus hs;
  if (!start_walk(payload, w, hs)) return 0;
  size_t count = 0;
  uint64_t st;
  while (read_type(w, st) == Step::Ok) ++count;
  return count;
}

Result<bool> contains_null(std::span<const uint8_t> payload) {
  Walk w;
  HeaderStatus hs;
  if (!start_walk(payload, w, hs)) return make_error(header_error(hs));
  for (;;) {
    uint64_t st;
    Step s = read_type(w, st);
    if (s == Step::Missing) return false;
    if (s != Step::Ok) return make_error(corrupt("Invalid varint"));
    if (st == 0) return true;
  }
}

}  // namespace record
}  // namespace vantu::core
