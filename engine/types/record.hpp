// Records in the SQLite 3 record format: a header (its own size as a varint, then one serial-type
// varint per column) followed by the column bodies. This file holds the serial types, the body
// decoder shared by every reader, the header check, the record type `ImmutableRecord` and its writer.
// The column readers over payload bytes are in record_read.hpp.
//
// Invariants:
//   1. A record owns nothing but its payload bytes; it caches no column count or offsets.
//   2. An empty payload means an invalidated record (no record at all); the record with no columns
//      is the single byte 01.
//   3. The writer's output is byte-identical to what SQLite stores for the same values: the smallest
//      integer width, serial types 8 and 9 for 0 and 1, reals always as 8 bytes, and a header size
//      that counts its own varint (126 serial-type bytes give 127, 127 give 129).
//   4. Stored bytes are never trusted: the decoder and the header check report damage as values and
//      never read outside the slice they are given.
// A record is a plain owned value: movable between threads, not synchronised.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// ---- Serial types -------------------------------------------------------------------------------

// Body sizes of serial types 0 to 11 (10 and 11 are reserved and never written).
inline constexpr uint8_t kSerialTypeSizes[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

constexpr bool serial_type_is_reserved(uint64_t st) { return st == 10 || st == 11; }

// Body size of a serial type: the table for 0 to 11, (N - 12) / 2 for blobs, (N - 13) / 2 for texts.
constexpr uint64_t serial_type_body_size(uint64_t st) { return st < 12 ? kSerialTypeSizes[st] : (st - 12) / 2; }

// The serial type the writer gives a value.
inline uint64_t serial_type_of(ValueRef v) {
  if (v.is_integer()) {
    const int64_t i = v.as_integer();
    if (i == 0) return 8;
    if (i == 1) return 9;
    // The magnitude a negative value needs in two's complement: -128 fits where 127 does.
    const uint64_t u = i < 0 ? ~static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    if (u < (uint64_t{1} << 7)) return 1;
    if (u < (uint64_t{1} << 15)) return 2;
    if (u < (uint64_t{1} << 23)) return 3;
    if (u < (uint64_t{1} << 31)) return 4;
    if (u < (uint64_t{1} << 47)) return 5;
    return 6;
  }
  if (v.is_float()) return 7;
  if (v.is_text()) return 2 * static_cast<uint64_t>(v.as_text().size()) + 13;
  if (v.is_blob()) return 2 * static_cast<uint64_t>(v.as_blob().size()) + 12;
  return 0;
}

// ---- Decoding one column body -------------------------------------------------------------------

enum class BodyStatus : uint8_t {
  Ok,
  Short,     // fewer bytes available than the serial type needs
  Reserved,  // serial type 10 or 11
};

// Sign-extended big-endian integer of `n` bytes (1 to 8).
// The widths records use are loaded whole and byte-swapped; others go byte by byte.
inline uint64_t read_be_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline int64_t read_be_int(const uint8_t* p, size_t n) {
  switch (n) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<int16_t>(__builtin_bswap16(v));
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<int32_t>(__builtin_bswap32(v));
    }
    case 6: {
      uint16_t hi;
      uint32_t lo;
      std::memcpy(&hi, p, 2);
      std::memcpy(&lo, p + 2, 4);
      const uint64_t v = uint64_t(__builtin_bswap16(hi)) << 32 | __builtin_bswap32(lo);
      return static_cast<int64_t>(v << 16) >> 16;
    }
    case 8: return static_cast<int64_t>(read_be_u64(p));
    default: break;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n < 8) {
    unsigned shift = static_cast<unsigned>(64 - 8 * n);
    return static_cast<int64_t>(v << shift) >> shift;
  }
  return static_cast<int64_t>(v);
}

// Decodes the body of serial type `st` at `p`, where `avail` bytes are readable. On Ok, `out` is the
// view (text and blob bytes borrowed from `p`) and `taken` the number of body bytes used. A real
// whose bits are a NaN reads as NULL. Text always has the plain subtype.
inline BodyStatus decode_body(uint64_t st, const uint8_t* p, size_t avail, ValueRef& out, size_t& taken) {
  if (st >= 12) {
    uint64_t n = (st - 12) / 2;
    if (n > avail) return BodyStatus::Short;
    auto len = static_cast<size_t>(n);
    if (st & 1) out = ValueRef::text(std::string_view(reinterpret_cast<const char*>(p), len));
    else out = ValueRef::blob(std::span<const uint8_t>(p, len));
    taken = len;
    return BodyStatus::Ok;
  }
  switch (st) {
    case 0: out = ValueRef::null(); taken = 0; return BodyStatus::Ok;
    case 8: out = ValueRef::integer(0); taken = 0; return BodyStatus::Ok;
    case 9: out = ValueRef::integer(1); taken = 0; return BodyStatus::Ok;
    case 10:
    case 11: return BodyStatus::Reserved;
    case 7: {
      if (avail < 8) return BodyStatus::Short;
      const uint64_t bits = read_be_u64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      out = ValueRef::from_f64(d);
      taken = 8;
      return BodyStatus::Ok;
    }
    default: {
      size_t n = kSerialTypeSizes[st];
      if (avail < n) return BodyStatus::Short;
      out = ValueRef::integer(read_be_int(p, n));
      taken = n;
      return BodyStatus::Ok;
    }
  }
}

// The wording of body-decoding failures differs between the engine's readers.
enum class BodyErrorStyle : uint8_t {
  Column,   // column readers: "Invalid 2-byte int", "Invalid serial type for integer", ...
  Compare,  // record comparison: "Invalid BEInt16 value", "Invalid serial type: 10", ...
  Field,    // struct fields and union values: "Invalid Text value", "Reserved serial type: 10", ...
};

// The Corrupt error of a failed decode_body of serial type `st` with `avail` bytes available.
NerthError body_error(BodyErrorStyle style, BodyStatus status, uint64_t st, size_t avail);

// ---- Header check -------------------------------------------------------------------------------

// The parts of a payload that passed the header check: serial types occupy [header_pos, body_start),
// bodies start at body_start and run to the end of the payload.
struct RecordLayout {
  size_t header_pos = 0;
  size_t body_start = 0;
};

enum class HeaderStatus : uint8_t {
  Ok,
  InvalidVarint,  // empty payload or unreadable header-size varint
  TooSmall,       // header size below its own varint's length, or beyond the payload
};

inline HeaderStatus check_header_raw(std::span<const uint8_t> payload, RecordLayout& out) {
  uint64_t h = 0;
  size_t n = read_varint_raw(payload.data(), payload.size(), &h);
  if (n == 0) return HeaderStatus::InvalidVarint;
  if (h < n || h > payload.size()) return HeaderStatus::TooSmall;
  out.header_pos = n;
  out.body_start = static_cast<size_t>(h);
  return HeaderStatus::Ok;
}

// The header check of every reader: Corrupt "Invalid varint" or "Payload too small for indicated
// header size".
Result<RecordLayout> check_header(std::span<const uint8_t> payload);

// ---- Writer -------------------------------------------------------------------------------------

// Writes the body of `v`, of serial type `st`, at `out`; returns the bytes written. Integers and
// reals are big-endian at their serial type's width; 0, 8 and 9 have no body.
inline size_t write_value_body(uint64_t st, ValueRef v, uint8_t* out) {
  if (st >= 12) {
    const auto b = v.as_bytes();
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    return b.size();
  }
  if (st == 0 || st >= 8) return 0;
  const uint64_t u = st == 7 ? std::bit_cast<uint64_t>(v.as_float_raw()) : static_cast<uint64_t>(v.as_integer());
  switch (st) {
    case 1: out[0] = static_cast<uint8_t>(u); return 1;
    case 2: {
      const uint16_t be = std::byteswap(static_cast<uint16_t>(u));
      std::memcpy(out, &be, 2);
      return 2;
    }
    case 3: {
      out[0] = static_cast<uint8_t>(u >> 16);
      const uint16_t be = std::byteswap(static_cast<uint16_t>(u));
      std::memcpy(out + 1, &be, 2);
      return 3;
    }
    case 4: {
      const uint32_t be = std::byteswap(static_cast<uint32_t>(u));
      std::memcpy(out, &be, 4);
      return 4;
    }
    case 5: {
      const uint16_t hi = std::byteswap(static_cast<uint16_t>(u >> 32));
      const uint32_t lo = std::byteswap(static_cast<uint32_t>(u));
      std::memcpy(out, &hi, 2);
      std::memcpy(out + 2, &lo, 4);
      return 6;
    }
    default: {  // 6 and 7
      const uint64_t be = std::byteswap(u);
      std::memcpy(out, &be, 8);
      return 8;
    }
  }
}

// Copies the `n` bytes of a text or blob body; a short one (most texts and blobs of a row) without
// the library call.
[[gnu::always_inline]] inline void copy_field_body(uint8_t* out, const uint8_t* in, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, in, 8);
      std::memcpy(&b, in + n - 8, 8);
      std::memcpy(out, &a, 8);
      std::memcpy(out + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, in, 4);
      std::memcpy(&b, in + n - 4, 4);
      std::memcpy(out, &a, 4);
      std::memcpy(out + n - 4, &b, 4);
    } else if (n > 0) {
      // 1 to 3 bytes: the first, the middle and the last (some of them the same).
      const uint8_t first = in[0], mid = in[n / 2], last = in[n - 1];
      out[0] = first;
      out[n / 2] = mid;
      out[n - 1] = last;
    }
    return;
  }
  std::memcpy(out, in, n);
}

// Writes one field of a record being built: the serial type `st` at `h` and the body of `v` at `b`,
// each moved past what it wrote.
[[gnu::always_inline]] inline void write_field(uint8_t*& h, uint8_t*& b, uint64_t st, ValueRef v) {
  if (st <= 0x7F) [[likely]]
    *h++ = static_cast<uint8_t>(st);
  else
    h += write_varint_unchecked(h, st);
  if (st >= 12) {
    const auto bytes = v.as_bytes();
    copy_field_body(b, bytes.data(), bytes.size());
    b += bytes.size();
  } else {
    b += write_value_body(st, v, b);
  }
}


// ---- ImmutableRecord ----------------------------------------------------------------------------

class ImmutableRecord {
 public:
  // An invalidated record with no buffer.
  ImmutableRecord() = default;
  // An invalidated record whose buffer takes `capacity` bytes without growing; OutOfMemory when it
  // cannot be allocated.
  static Result<ImmutableRecord> new_(size_t capacity);

  ImmutableRecord(const ImmutableRecord& o) : payload_(o.payload_.begin(), o.payload_.end()) {}
  ImmutableRecord& operator=(const ImmutableRecord& o) {
    if (this != &o) payload_.assign(o.payload_.begin(), o.payload_.end());
    return *this;
  }
  ImmutableRecord(ImmutableRecord&&) noexcept = default;
  ImmutableRecord& operator=(ImmutableRecord&&) noexcept = default;

  // Empties the payload; the buffer and its capacity stay.
  void invalidate() { payload_.clear(); }
  bool is_invalidated() const { return payload_.empty(); }
  // Appends bytes to the payload; OutOfMemory leaves the payload unchanged.
  Result<void> start_serialization(std::span<const uint8_t> bytes);

  std::span<const uint8_t> get_payload() const { return payload_; }
  // The payload as a blob value view.
  ValueRef as_blob_ref() const { return ValueRef::blob(payload_); }
  std::vector<uint8_t> into_payload() && { return std::move(payload_); }
  size_t capacity() const { return payload_.capacity(); }

  // Serializes values in order. `get(i)` gives the view of value i, for i below `count`.
  template <class Get>
  static Result<ImmutableRecord> from_fn(size_t count, Get&& get);
  static Result<ImmutableRecord> from_values(std::span<const ValueRef> values) {
    ImmutableRecord r;
    TRY(r.assign_values(values));
    return r;
  }
  static Result<ImmutableRecord> from_values(std::span<const Value> values) {
    return from_fn(values.size(), [&](size_t i) { return values[i].as_ref(); });
  }
  // Serializes `count` registers from the start of `regs` (anything indexable whose elements have
  // get_value() giving a Value or a ValueRef; a record register gives its payload as a blob).
  template <class Regs>
  static Result<ImmutableRecord> from_registers(const Regs& regs, size_t count) {
    return from_fn(count, [&](size_t i) { return as_value_ref(regs[i].get_value()); });
  }
  // The same into this record's own buffer, which is kept when it is large enough (a buffer much
  // larger than the new record is given back first). `regs` must not hold this record. OutOfMemory
  // leaves the record as it was.
  template <class Regs>
  Result<void> assign_registers(const Regs& regs, size_t count) {
    return assign_fn(count, [&](size_t i) { return as_value_ref(regs[i].get_value()); });
  }

  // Column readers on the payload (record_read.hpp has their rules).
  Result<ValueRef> get_value(size_t idx) const;
  std::optional<ValueRef> get_value_opt(size_t idx) const;
  Result<std::vector<ValueRef>> get_values() const;
  Result<std::pair<ValueRef, ValueRef>> get_two_values(size_t i, size_t j) const;
  // Columns start up to (not including) end; start > end is a programming error.
  Result<std::vector<ValueRef>> get_values_range(size_t start, size_t end) const;
  size_t column_count() const;

  // ImmutableRecord { payload: [4, 0, 9] }, the first 20 bytes then " ... (N bytes total)".
  std::string debug_string() const;

  friend bool operator==(const ImmutableRecord& a, const ImmutableRecord& b) { return a.payload_ == b.payload_; }

 private:
  static ValueRef as_value_ref(ValueRef v) { return v; }
  static ValueRef as_value_ref(const Value& v) { return v.as_ref(); }
  // Above this many bytes a kept buffer is given back when a record of under a quarter of it is written.
  static constexpr size_t kKeptCapacity = 16 * 1024;
  template <class Get>
  Result<void> assign_fn(size_t count, Get&& get);
  // Serializes `values` into this record's buffer (see assign_registers).
  Result<void> assign_values(std::span<const ValueRef> values);
  // The writer itself, given the header's serial-type bytes and the body's size: `types` holds
  // each value's serial type, or is null for the writer to decide them again.
  Result<void> write_values(std::span<const ValueRef> values, const uint64_t* types, size_t types_len, size_t body);
  // The payload resized to `size` bytes (their contents to be written by the caller).
  Result<uint8_t*> sized_buffer(size_t size);
  std::vector<uint8_t> payload_;
};

// Size of the header of a record whose serial types take `types_len` bytes: the size varint counts
// itself.
constexpr size_t record_header_size(size_t types_len) {
  if (types_len < 127) return types_len + 1;
  size_t h = types_len;
  for (;;) {
    size_t next = types_len + varint_len(h);
    if (next == h) return h;
    h = next;
  }
}

template <class Get>
Result<ImmutableRecord> ImmutableRecord::from_fn(size_t count, Get&& get) {
  ImmutableRecord r;
  TRY(r.assign_fn(count, std::forward<Get>(get)));
  return r;
}

template <class Get>
Result<void> ImmutableRecord::assign_fn(size_t count, Get&& get) {
  // The views and their serial types are gathered once, with the header's and the body's sizes
  // (small records keep them on the stack, uninitialised until written), and the writer goes over
  // them.
  constexpr size_t kInline = 16;
  if (count <= kInline) [[likely]] {
    union Slots {
      Slots() {}
      ValueRef v[kInline];
    } slots;
    uint64_t types[kInline];
    size_t types_len = 0;
    size_t body = 0;
    for (size_t i = 0; i < count; ++i) {
      const ValueRef v = *std::construct_at(&slots.v[i], get(i));
      const uint64_t st = serial_type_of(v);
      types[i] = st;
      types_len += st <= 0x7F ? 1 : varint_len(st);
      body += static_cast<size_t>(serial_type_body_size(st));
    }
    return write_values(std::span<const ValueRef>(slots.v, count), types, types_len, body);
  }
  std::vector<ValueRef> values;
  try {
    values.reserve(count);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  for (size_t i = 0; i < count; ++i) values.push_back(get(i));
  return assign_values(values);
}

}  // namespace vantu::core
