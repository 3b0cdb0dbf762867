#include "engine/vdbe/bloom_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantu::core {

namespace {

constexpr double kExpectedKeys = 1024;
constexpr float kFalsePositiveRate = 0.01f;

// FNV-1a over the fed bytes, then an avalanche.
struct Hasher {
  uint64_t h = 0xCBF29CE484222325ull;
  void feed(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
  }
  void byte(uint8_t b) { feed(&b, 1); }
  void u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    feed(b, 8);
  }
  void value(ValueRef v) {
    if (v.is_null()) return;
    if (v.is_integer()) {
      const int64_t i = v.as_integer();
      const double d = static_cast<double>(i);
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == i) return real(d);
      byte(1);
      return u64(static_cast<uint64_t>(i));
    }
    if (v.is_float()) return real(v.as_float_raw());
    if (v.is_text()) {
      byte(3);
      std::string_view t = v.as_text();
      feed(t.data(), t.size());
      return byte(0xFF);
    }
    auto b = v.as_blob();
    byte(4);
    u64(b.size());
    feed(b.data(), b.size());
  }
  void real(double d) {
    if (d == 0) d = 0;  // -0.0 as 0.0
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    byte(2);
    u64(bits);
  }
  uint64_t finish() const {
    uint64_t x = h;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
  }
};

}  // namespace

BloomFilter::BloomFilter() {
  const double ln2 = std::log(2.0);
  const double m = -kExpectedKeys * std::log(static_cast<double>(kFalsePositiveRate)) / (ln2 * ln2);
  const size_t blocks = static_cast<size_t>(std::ceil(m / 64));
  bits_.assign(blocks, 0);
  k_ = std::max(1u, static_cast<unsigned>(static_cast<double>(blocks * 64) * ln2 / kExpectedKeys));
}

uint64_t BloomFilter::hash_value(ValueRef v) {
  Hasher h;
  h.value(v);
  return h.finish();
}

uint64_t BloomFilter::hash_values(std::span<const ValueRef> vs) {
  Hasher h;
  for (ValueRef v : vs) h.value(v);
  return h.finish();
}

// Probe positions by double hashing from the one hash.
void BloomFilter::set(uint64_t h) {
  const uint64_t m = bits_.size() * 64, h2 = (h >> 32) | 1;
  for (unsigned i = 0; i < k_; ++i) {
    const uint64_t bit = (h + i * h2) % m;
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

bool BloomFilter::test(uint64_t h) const {
  const uint64_t m = bits_.size() * 64, h2 = (h >> 32) | 1;
  for (unsigned i = 0; i < k_; ++i) {
    const uint64_t bit = (h + i * h2) % m;
    if (!(bits_[bit / 64] >> (bit % 64) & 1)) return false;
  }
  return true;
}

void BloomFilter::insert_value(ValueRef v) {
  ++count_;
  if (!v.is_null()) set(hash_value(v));
}

void BloomFilter::insert_values(std::span<const ValueRef> vs) {
  ++count_;
  set(hash_values(vs));
}

bool BloomFilter::contains_value(ValueRef v) const { return !v.is_null() && test(hash_value(v)); }

bool BloomFilter::contains_values(std::span<const ValueRef> vs) const {
  for (ValueRef v : vs)
    if (v.is_null()) return false;
  return test(hash_values(vs));
}

}  // namespace vantu::core
