#include "engine/functions/stat_accum.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace vantu::core::functions {

namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t get_u64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
  return v;
}

// A little-endian word of the blob at `p`, read and written as one load or store.
uint64_t load_stat_word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void store_stat_word(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

// The key-column count of an accumulator's bytes; none when they are too short for it.
std::optional<uint64_t> stat_columns_of(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  const uint64_t n = load_stat_word(bytes.data());
  if (n > (bytes.size() - 16) / 8) return std::nullopt;
  return n;
}

}  // namespace

void StatAccum::push(uint64_t changed_column) {
  ++row_count;
  for (uint64_t j = changed_column; j < column_count; ++j) ++distinct_prefixes[j];
}

std::string StatAccum::get_stat1() const {
  if (row_count == 0) return {};
  std::string out = fmt::format("{}", row_count);
  for (uint64_t d : distinct_prefixes) {
    uint64_t avg = row_count;
    if (d != 0) {
      avg = row_count / d + (row_count % d != 0 ? 1 : 0);
      // A prefix that is nearly unique (at most one row in ten repeats a value) reads as unique,
      // as SQLite writes it: the two agree on every stat text.
      if (avg == 2 && static_cast<unsigned __int128>(row_count) * 10 <= static_cast<unsigned __int128>(d) * 11) avg = 1;
    }
    out += fmt::format(" {}", avg);
  }
  return out;
}

std::vector<uint8_t> StatAccum::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(16 + 8 * distinct_prefixes.size());
  put_u64(out, column_count);
  put_u64(out, row_count);
  for (uint64_t d : distinct_prefixes) put_u64(out, d);
  return out;
}

std::optional<StatAccum> StatAccum::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  const uint64_t n = get_u64(bytes, 0);
  if (n > (bytes.size() - 16) / 8) return std::nullopt;
  StatAccum a(n);
  a.row_count = get_u64(bytes, 8);
  for (uint64_t j = 0; j < n; ++j) a.distinct_prefixes[j] = get_u64(bytes, 16 + 8 * size_t(j));
  return a;
}

Result<Value> exec_stat_init(ValueRef columns) {
  const int64_t n = columns.is_integer() ? columns.as_integer() : 0;
  if (n < 0 || uint64_t(n) > kMaxStatColumns)
    return make_error(NerthError::InvalidArgument(fmt::format("stat_init: invalid key column count {}", n)));
  return Value::from_blob(StatAccum(uint64_t(n)).to_bytes());
}

bool stat_push_in_place(std::span<uint8_t> accum, ValueRef changed_column) {
  const auto n = stat_columns_of(accum);
  if (!n) return false;
  const int64_t i = changed_column.is_integer() ? changed_column.as_integer() : 0;
  uint8_t* const words = accum.data();
  store_stat_word(words + 8, load_stat_word(words + 8) + 1);
  for (uint64_t j = i < 0 ? 0 : uint64_t(i); j < *n; ++j) {
    uint8_t* const d = words + 16 + 8 * size_t(j);
    store_stat_word(d, load_stat_word(d) + 1);
  }
  return true;
}

Value exec_stat_push(ValueRef accum, ValueRef changed_column) {
  if (!accum.is_blob()) return Value();
  const auto n = stat_columns_of(accum.as_blob());
  if (!n) return Value();
  Value out = Value::from_blob(accum.as_blob().first(16 + 8 * size_t(*n)));
  stat_push_in_place(out.bytes_mut(), changed_column);
  return out;
}

Value exec_stat_get(ValueRef accum) {
  if (!accum.is_blob()) return Value();
  auto a = StatAccum::from_bytes(accum.as_blob());
  if (!a) return Value();
  std::string text = a->get_stat1();
  if (text.empty()) return Value();
  return Value::from_text(text);
}

}  // namespace vantu::core::functions
