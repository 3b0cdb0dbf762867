// JSON cache slots, lookups and least-recently-used eviction.
#include "engine/json/cache.hpp"

#include <bit>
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

std::optional<Jsonb> JsonCache::lookup(ValueRef key) {
  for (size_t i = used_; i-- > 0;) {
    if (same_key(entries_[i].key.as_ref(), key)) {
      age_[i] = counter_++;
      return entries_[i].value;
    }
  }
  return std::nullopt;
}

const Jsonb* JsonCache::find(ValueRef key) {
  for (size_t i = used_; i-- > 0;) {
    if (same_key(entries_[i].key.as_ref(), key)) {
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
  if (!((key.is_text() && k.assign_text(key.as_text(), key.subtype())) ||
        (key.is_blob() && k.assign_blob(key.as_blob()))))
    k = key.to_owned();
  entries_[target].value = std::move(value);
  age_[target] = counter_++;
  return entries_[target].value;
}

void JsonCache::insert(ValueRef key, const Jsonb& value) { insert_owned(key, Jsonb(value)); }

}  // namespace vantu::core::json::cache
