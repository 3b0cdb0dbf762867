// The in-memory hash table of DISTINCT.
#include "engine/vdbe/hash_table.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include "engine/types/compare.hpp"

namespace vantu::core {

namespace {

// Drawn once per process, so that no fixed set of keys lands in one bucket in every run.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return uint64_t(rd()) << 32 ^ rd();
  }();
  return seed;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t hash_bytes(uint64_t h, const uint8_t* p, size_t n, bool fold_case) {
  // FNV-1a over the bytes, folding ASCII upper case when asked.
  uint64_t f = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (fold_case && b >= 'A' && b <= 'Z') b = uint8_t(b + 32);
    f = (f ^ b) * 0x100000001B3ull;
  }
  return mix(h, f);
}

}  // namespace

uint64_t HashTable::hash_key(std::span<const ValueRef> key) const {
  uint64_t h = process_seed() ^ key.size();
  for (size_t i = 0; i < key.size(); ++i) {
    ValueRef v = key[i];
    if (v.is_null()) {
      h = mix(h, 1);
    } else if (v.is_integer()) {
      h = mix(h, mix(2, uint64_t(v.as_integer())));
    } else if (v.is_float()) {
      double f = v.as_float_raw();
      if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 && f == std::trunc(f)) {
        h = mix(h, mix(2, uint64_t(int64_t(f))));
      } else {
        uint64_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        h = mix(h, mix(3, bits));
      }
    } else if (v.is_text()) {
      std::string_view t = v.as_text();
      CollationSeq c = collation_at(i);
      switch (c.kind()) {
        case CollationSeq::Kind::Locale: h = mix(h, 4); break;
        case CollationSeq::Kind::NoCase: {
          // Comparison stops at a shared NUL byte: hash only what precedes the first one.
          size_t n = t.find('\0');
          h = hash_bytes(mix(h, 4), reinterpret_cast<const uint8_t*>(t.data()), n == t.npos ? t.size() : n, true);
          if (n != t.npos) h = mix(h, t.size());
          break;
        }
        case CollationSeq::Kind::Rtrim:
          while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
          [[fallthrough]];
        default: h = hash_bytes(mix(h, 4), reinterpret_cast<const uint8_t*>(t.data()), t.size(), false); break;
      }
    } else {
      auto b = v.as_blob();
      h = hash_bytes(mix(h, 5), b.data(), b.size(), false);
    }
  }
  return h;
}

bool HashTable::keys_equal(std::span<const Value> stored, std::span<const ValueRef> key) const {
  if (stored.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (compare_immutable_single(stored[i].as_ref(), key[i], collation_at(i)) != 0) return false;
  return true;
}

Result<bool> HashTable::insert_distinct(std::span<const ValueRef> key) {
  try {
    auto& bucket = buckets_[hash_key(key)];
    for (const auto& k : bucket)
      if (keys_equal(k, key)) return false;
    std::vector<Value> copy;
    copy.reserve(key.size());
    for (ValueRef v : key) copy.push_back(v.to_owned());
    bucket.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  ++size_;
  return true;
}

}  // namespace vantu::core
