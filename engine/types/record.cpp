// Record format: errors of the body decoder, the header check, and ImmutableRecord's buffer
// management and writer (see record.hpp).
#include "engine/types/record.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core {

NerthError body_error(BodyErrorStyle style, BodyStatus status, uint64_t st, size_t avail) {
  if (status == BodyStatus::Reserved) {
    switch (style) {
      case BodyErrorStyle::Column: return corrupt("Invalid serial type for integer");
      case BodyErrorStyle::Compare: return corrupt(fmt::format("Invalid serial type: {}", st));
      case BodyErrorStyle::Field: return corrupt(fmt::format("Reserved serial type: {}", st));
    }
  }
  if (st >= 12) {
    if (st % 2 == 0) return corrupt("Invalid Blob value");
    if (style == BodyErrorStyle::Field) return corrupt("Invalid Text value");
    return corrupt(fmt::format("Invalid String value, length {} < expected length {}", avail, (st - 13) / 2));
  }
  if (style == BodyErrorStyle::Compare) {
    static constexpr const char* kNames[8] = {"", "Invalid UInt8 value", "Invalid BEInt16 value", "Invalid BEInt24 value",
                                              "Invalid BEInt32 value", "Invalid BEInt48 value", "Invalid BEInt64 value",
                                              "Invalid BEFloat64 value"};
    if (st >= 1 && st <= 7) return corrupt(kNames[st]);
  } else {
    if (st == 7) return corrupt("Invalid 8-byte float");
    if (st >= 1 && st <= 6) return corrupt(fmt::format("Invalid {}-byte int", kSerialTypeSizes[st]));
  }
  VANTU_PANIC("serial type {} cannot fail to decode", st);
}

Result<RecordLayout> check_header(std::span<const uint8_t> payload) {
  RecordLayout layout;
  switch (check_header_raw(payload, layout)) {
    case HeaderStatus::Ok: return layout;
    case HeaderStatus::InvalidVarint: return make_error(corrupt("Invalid varint"));
    case HeaderStatus::TooSmall: break;
  }
  return make_error(corrupt("Payload too small for indicated header size"));
}

Result<ImmutableRecord> ImmutableRecord::new_(size_t capacity) {
  ImmutableRecord r;
  if (capacity == 0) return r;
  try {
    r.payload_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  } catch (const std::length_error&) {
    return make_error(NerthError::OutOfMemory());
  }
  return r;
}

Result<void> ImmutableRecord::start_serialization(std::span<const uint8_t> bytes) {
  try {
    payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  } catch (const std::length_error&) {
    return make_error(NerthError::OutOfMemory());
  }
  return {};
}

Result<uint8_t*> ImmutableRecord::sized_buffer(size_t size) {
  try {
    // A buffer kept from an earlier, much larger record is not held on to for a small one.
    if (payload_.capacity() > kKeptCapacity && size < payload_.capacity() / 4) {
      std::vector<uint8_t> fresh(size);
      payload_.swap(fresh);
    } else {
      payload_.resize(size);
    }
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  } catch (const std::length_error&) {
    return make_error(NerthError::OutOfMemory());
  }
  return payload_.data();
}

Result<void> ImmutableRecord::assign_values(std::span<const ValueRef> values) {
  // The sizes first; the writer decides the serial types again (cheaper than keeping them for a
  // long record).
  size_t types_len = 0;
  size_t body = 0;
  for (const ValueRef& v : values) {
    const uint64_t st = serial_type_of(v);
    types_len += st <= 0x7F ? 1 : varint_len(st);
    body += static_cast<size_t>(serial_type_body_size(st));
  }
  return write_values(values, nullptr, types_len, body);
}

Result<void> ImmutableRecord::write_values(std::span<const ValueRef> values, const uint64_t* types, size_t types_len,
                                           size_t body) {
  static_assert(std::endian::native == std::endian::little);
  const size_t header_size = record_header_size(types_len);
  const size_t total = header_size + body;
  uint8_t* out;
  // Mostly the buffer kept from the previous row holds the new one: resizing within the capacity
  // cannot fail, and a record as long as the bytes there (the previous row's) needs none.
  if (total <= payload_.capacity() && payload_.capacity() <= kKeptCapacity) [[likely]] {
    if (total != payload_.size()) payload_.resize(total);
    out = payload_.data();
  } else {
    out = TRY(sized_buffer(total));
  }
  uint8_t* h = out + write_varint_unchecked(out, header_size);
  uint8_t* b = out + header_size;
  for (size_t i = 0; i < values.size(); ++i) {
    const ValueRef v = values[i];
    write_field(h, b, types ? types[i] : serial_type_of(v), v);
  }
  VANTU_ASSERT(h == out + header_size, "record header size {} != {}", h - out, header_size);
  VANTU_ASSERT(b == out + total, "record size {} != {}", b - out, total);
  return {};
}

std::string ImmutableRecord::debug_string() const {
  std::string out = "ImmutableRecord { payload: [";
  size_t shown = std::min<size_t>(payload_.size(), 20);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", payload_[i]);
  }
  out += ']';
  if (payload_.size() > 20) out += fmt::format(" ... ({} bytes total)", payload_.size());
  out += " }";
  return out;
}

Result<ValueRef> ImmutableRecord::get_value(size_t idx) const { return record::value(payload_, idx); }
std::optional<ValueRef> ImmutableRecord::get_value_opt(size_t idx) const { return record::value_opt(payload_, idx); }
Result<std::vector<ValueRef>> ImmutableRecord::get_values() const { return record::values(payload_); }
Result<std::pair<ValueRef, ValueRef>> ImmutableRecord::get_two_values(size_t i, size_t j) const {
  return record::two_values(payload_, i, j);
}
Result<std::vector<ValueRef>> ImmutableRecord::get_values_range(size_t start, size_t end) const {
  VANTU_ASSERT(start <= end, "range start {} after end {}", start, end);
  return record::values_range(payload_, start, end);
}
size_t ImmutableRecord::column_count() const { return record::column_count(payload_); }

}  // namespace vantu::core
