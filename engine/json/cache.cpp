// JSON cache slots, lookups and least-recently-used eviction.
#include "engine/json/cache.hpp"

#include <bit>
#include <cstring>
#include <algorithm>

namespace vantu::core::json::cache {

bool same_key(ValueRef a, ValueRef b) {
  if (a.value_type() != b.value_type()) return false;
  switch (a.value_type()) {
    case ValueType::Null: return true;
    case ValueType::Integer: return a.as_integer() == b.as_integer();
    case ValueType::Float: return std::bit_cast<uint64_t>(a.as_float_raw()) == std::bit_cast<uint64_t>(b.as_float_raw());
    case ValueType::Text:
      return a.subtype() == b.subtype() && std::ranges::equal(a.as_bytes(), b.as_bytes());
    default: return std::ranges::equal(a.as_bytes(), b.as_bytes());
  }
}

namespace {

// Whether two byte strings of the same length are equal; their first and last eight bytes are
// compared in place first, where documents of rows usually differ.
bool same_key_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    if (x != y) return false;
  }
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// same_key for a text or blob `key`, tested in place.
bool same_bytes_key(ValueRef k, ValueRef key) {
  if (k.value_type() != key.value_type() || (key.is_text() && k.subtype() != key.subtype())) return false;
  const auto a = k.as_bytes(), b = key.as_bytes();
  return a.size() == b.size() && same_key_bytes(a.data(), b.data(), b.size());
}

}  // namespace

std::optional<Jsonb> JsonCache::lookup(ValueRef key) {
  if (const Jsonb* hit = find(key)) return *hit;
  return std::nullopt;
}

const Jsonb* JsonCache::find(ValueRef key) {
  const bool bytes = key.is_text() || key.is_blob();
  for (size_t i = used_; i-- > 0;) {
    const ValueRef k = entries_[i].key.as_ref();
    if (bytes ? same_bytes_key(k, key) : same_key(k, key)) {
      age_[i] = counter_++;
      return &entries_[i].value;
    }
  }
  return nullptr;
}

const Jsonb& JsonCache::insert_owned(ValueRef key, Jsonb&& value) {
  size_t target;
  if (used_ < kSlots) {
    target = used_++;
  } else {
    target = 0;
    for (size_t i = 1; i < kSlots; ++i)
      if (age_[i] < age_[target]) target = i;
  }
  // A text or blob key goes into the slot's own buffer when it is long enough.
  Value& k = entries_[target].key;
  if (!k.assign_copy(key)) k = key.to_owned();
  spare_ = std::move(entries_[target].value).take();
  entries_[target].value = std::move(value);
  age_[target] = counter_++;
  return entries_[target].value;
}

void JsonCache::insert(ValueRef key, const Jsonb& value) { insert_owned(key, Jsonb(value)); }

Result<const path::JsonPath*> PathCache::strict(std::string_view text) {
  for (auto& slot : slots_)
    if (slot && slot->text == text) return &slot->path;
  auto parsed = json_path_from_db_value(ValueRef::text(text), true);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!*parsed) return nullptr;
  std::optional<Slot>& slot = slots_[next_];
  next_ = (next_ + 1) % kSlots;
  slot.emplace(Slot{std::string(text), std::move(**parsed)});
  return &slot->path;
}

}  // namespace vantu::core::json::cache
