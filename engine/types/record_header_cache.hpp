// The parsed header of the row a cursor reads: serial types and body offsets of its columns, read
// once per row instead of once per column.
//
// Two ways of telling that the row changed:
//   - by row number (`column_of_row`): the owner numbers every record it holds, a new number for
//     each new record (a B-tree cursor counts the records it loads); a number other than the last
//     one drops what was parsed. Nothing is compared, nothing is copied.
//   - by header bytes (`column`): for records whose owner cannot number them (a pseudo cursor's
//     register, a merged MVCC row); a copy of the header bytes is kept, and a payload whose header
//     differs in any byte (another row, the same row rewritten) is parsed again, whatever its
//     address or length.
//
// Invariants:
//   1. What is cached describes the record last named: the row number, or the header bytes.
//   2. Serial types are read only as far as needed: up to the column asked for, and for a record
//      numbered by its owner, on a new record, up to the highest column asked for of the record
//      before it (a statement mostly reads the same columns of every row). Reading goes on from
//      where it stopped: the offset of the next body is kept.
//   3. Columns [0, readable_) are parsed and lie before any reserved serial type: they are read
//      without further checks of the header.
//   4. Anything out of the ordinary (a malformed header, a reserved serial type before the column,
//      a body beyond the payload) answers Slow: the caller reads the column with the plain readers
//      of record_read.hpp, which report the exact error.
//   5. A kept row prefix (prefix_len_ != 0) is the header size byte and the one-byte serial types
//      of the record numbered last, as far as the common-case read of it went, and cols_ still
//      holds their types and body offsets: a new record starting with the same bytes has the same.
// Owned by one cursor; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/assert.hpp"
#include "engine/types/record.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

class RecordHeaderCache {
 public:
  enum class Read : uint8_t { Ok, Missing, Slow };

  // Column `idx` of the record `payload` into `out` (Ok), or Missing when it has fewer columns.
  // A record with the same header bytes as the last one is read through what was parsed of it.
  VANTU_HOT Read column(std::span<const uint8_t> payload, size_t idx, ValueRef& out) {
    if (!same_header(payload)) [[unlikely]]
      return column_of_new_header(payload, idx, out);
    if (idx < readable_) [[likely]]
      return read_parsed(payload, idx, out);
    return parse_and_read(payload, idx, out);
  }

  // The same, for the record numbered `row` by its owner (see above).
  VANTU_HOT Read column_of_row(uint64_t row, std::span<const uint8_t> payload, size_t idx, ValueRef& out) {
    if (row != row_ || !by_row_) [[unlikely]]
      return column_of_new_row(row, payload, idx, out);
    if (idx >= asked_) asked_ = idx + 1;
    if (idx < readable_) [[likely]]
      return read_parsed(payload, idx, out);
    return parse_and_read(payload, idx, out);
  }

  // Back to what a new cache is, keeping its vectors' memory for the records to come (a cursor
  // opened again for a statement's next run reads on without allocating).
  void forget() {
    std::vector<uint8_t> header = std::move(header_);
    std::vector<Col> cols = std::move(cols_);
    *this = RecordHeaderCache();
    header.clear();
    header_ = std::move(header);
    // Only cols_[0, parsed_) is ever read, and parsed_ starts at 0 again.
    cols_ = std::move(cols);
  }

 private:
  struct Col {
    uint64_t type;
    uint64_t off;  // absolute offset of the body (saturating; may lie beyond the payload)
  };

  // Whether `payload` begins with the header bytes kept (keyed by header bytes only). A header of
  // at most 16 bytes in a payload of at least 16 is compared as two masked words, without a call.
  [[gnu::always_inline]] bool same_header(std::span<const uint8_t> payload) const {
    if (short_header_ && !by_row_ && payload.size() >= 16) [[likely]] {
      uint64_t w[2];
      std::memcpy(w, payload.data(), 16);
      return (((w[0] ^ head_words_[0]) & head_masks_[0]) | ((w[1] ^ head_words_[1]) & head_masks_[1])) == 0;
    }
    return !by_row_ && !bad_header_ && payload.size() >= hdr_end_ &&
           std::memcmp(payload.data(), header_.data(), hdr_end_) == 0;
  }
  // Column `idx`, whose serial type and offset are parsed (and not beyond a reserved type).
  [[gnu::always_inline]] Read read_parsed(std::span<const uint8_t> payload, size_t idx, ValueRef& out) const {
    const Col c = cols_[idx];
    if (c.off > payload.size()) return Read::Slow;
    const size_t avail = payload.size() - static_cast<size_t>(c.off);
    const uint8_t* p = payload.data() + c.off;
    // A text, an integer or a real decoded here (as decode_body decodes them); the other types by
    // decode_body.
    if (c.type >= 13 && (c.type & 1)) {
      const uint64_t n = (c.type - 13) / 2;
      if (n <= avail) [[likely]] {
        out = ValueRef::text(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
        return Read::Ok;
      }
      return Read::Slow;
    }
    if (c.type - 1 < 6) {
      if (kSerialTypeSizes[c.type] <= avail) [[likely]] {
        out = ValueRef::integer(read_int_body(c.type, p));
        return Read::Ok;
      }
      return Read::Slow;
    }
    if (c.type == 7) {
      if (avail < 8) return Read::Slow;
      const uint64_t bits = read_be_u64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      out = ValueRef::from_f64(d);
      return Read::Ok;
    }
    size_t taken;
    if (decode_body(c.type, p, avail, out, taken) == BodyStatus::Ok) [[likely]]
      return Read::Ok;
    return Read::Slow;
  }
  // The body of an integer of serial type 1 to 6 (its bytes known to be there), sign-extended.
  [[gnu::always_inline]] static int64_t read_int_body(uint64_t type, const uint8_t* p) {
    switch (type) {
      case 1: return static_cast<int8_t>(p[0]);
      case 2: return static_cast<int16_t>(uint16_t(p[0]) << 8 | p[1]);
      case 3: return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8;
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<int32_t>(__builtin_bswap32(v));
      }
      case 5: {
        uint16_t hi;
        uint32_t lo;
        std::memcpy(&hi, p, 2);
        std::memcpy(&lo, p + 2, 4);
        const uint64_t v = uint64_t(__builtin_bswap16(hi)) << 32 | __builtin_bswap32(lo);
        return static_cast<int64_t>(v << 16) >> 16;
      }
      default: return static_cast<int64_t>(read_be_u64(p));
    }
  }
  // `column` on a record whose header differs from the last one's: parsed afresh.
  Read column_of_new_header(std::span<const uint8_t> payload, size_t idx, ValueRef& out);
  // `column_of_row` on a record other than the last one: its serial types are read as far as the
  // last record's were asked for, or to `idx` when that is further.
  Read column_of_new_row(uint64_t row, std::span<const uint8_t> payload, size_t idx, ValueRef& out);
  // column_of_new_row for every record: out of line, for the rows the common case above leaves.
  [[gnu::noinline]] Read column_of_new_row_general(uint64_t row, std::span<const uint8_t> payload, size_t idx,
                                                   ValueRef& out);
  // Starts over on a new record whose header of `h` bytes (h < 0x80) begins with `n` serial types
  // of one byte, read up to header byte `pos` and body offset `off`: what both new-row readers set.
  [[gnu::always_inline]] void start_one_byte_header(size_t h, size_t pos, uint64_t off, size_t n) {
    bad_header_ = false;
    done_ = false;
    first_reserved_ = SIZE_MAX;
    hdr_end_ = h;
    hdr_pos_ = pos;
    next_off_ = off;
    parsed_ = n;
    readable_ = n;
  }
  // Starts over on a new record: checks the header, parses no serial type yet.
  void reset(std::span<const uint8_t> payload) {
    parsed_ = 0;
    readable_ = 0;
    first_reserved_ = SIZE_MAX;
    done_ = false;
    // The header size: mostly one byte.
    const size_t size = payload.size();
    if (size != 0 && payload[0] < 0x80) [[likely]] {
      const size_t h = payload[0];
      bad_header_ = h == 0 || h > size;
      hdr_pos_ = 1;
      hdr_end_ = h;
      next_off_ = h;
      return;
    }
    RecordLayout layout;
    bad_header_ = check_header_raw(payload, layout) != HeaderStatus::Ok;
    if (bad_header_) return;
    hdr_pos_ = layout.header_pos;
    hdr_end_ = layout.body_start;
    next_off_ = layout.body_start;
  }
  // Reads serial types up to column `idx` (parsed_ passes it unless the header ends first).
  void parse_to(const uint8_t* p, size_t idx);
  // Column `idx` once its serial type is read, if the header has it.
  Read read_after_parse(std::span<const uint8_t> payload, size_t idx, ValueRef& out) const;
  // Reads serial types up to column `idx`, then the column.
  Read parse_and_read(std::span<const uint8_t> payload, size_t idx, ValueRef& out);
  void grow_cols(size_t idx);

  bool by_row_ = false;
  uint64_t row_ = 0;
  bool bad_header_ = true;
  bool done_ = false;  // every serial type is read, or a malformed varint ended the count
  size_t hdr_pos_ = 0;
  size_t hdr_end_ = 0;
  uint64_t next_off_ = 0;  // body offset of the next column to be parsed (saturating)
  size_t first_reserved_ = SIZE_MAX;
  std::vector<uint8_t> header_;  // the header bytes the rest describes (keyed by bytes only)
  // A sound header of at most 16 bytes kept by its bytes: they are also held in head_words_ (zero
  // past the header), head_masks_ covering them exactly.
  bool short_header_ = false;
  uint64_t head_words_[2] = {0, 0};
  uint64_t head_masks_[2] = {0, 0};
  // The row prefix (invariant 5): its bytes, zero past them, and masks covering them exactly (a
  // prefix is kept only when it fits in 16 bytes); its length in bytes (0: none kept) and the body
  // offset after its columns. Rows of one table mostly begin alike, so a new row whose first bytes
  // are the last one's reads its columns without parsing its header again.
  uint64_t prefix_words_[2] = {0, 0};
  uint64_t prefix_masks_[2] = {0, 0};
  size_t prefix_len_ = 0;
  uint64_t prefix_off_ = 0;
  // Parsed columns are cols_[0, parsed_); the vector only grows, so a new row writes over the last.
  std::vector<Col> cols_;
  size_t parsed_ = 0;
  // min(parsed_, first_reserved_): the columns read_parsed reads (invariant 3).
  size_t readable_ = 0;
  // The highest column asked for of the record numbered by its owner, plus one (0: none yet).
  size_t asked_ = 0;
};

}  // namespace vantu::core
