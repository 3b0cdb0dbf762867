// The in-memory hash table of hash joins and DISTINCT.
#include "engine/vdbe/hash_table.hpp"

#include <algorithm>
#include <bit>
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

HashTable::HashTable(HashTableConfig config)
    : collations_(std::move(config.collations)),
      track_matched_(config.track_matched),
      initial_buckets_(std::bit_ceil(std::max<size_t>(config.initial_buckets, 16))) {
  buckets_.assign(initial_buckets_, kNone);
  tails_.assign(initial_buckets_, kNone);
}

void HashTable::link(uint32_t idx) {
  const size_t b = entries_[idx].hash & (buckets_.size() - 1);
  next_in_chain_[idx] = kNone;
  if (tails_[b] == kNone) buckets_[b] = idx;
  else next_in_chain_[tails_[b]] = idx;
  tails_[b] = idx;
}

void HashTable::grow() {
  const size_t n = buckets_.size() * 2;
  buckets_.assign(n, kNone);
  tails_.assign(n, kNone);
  // Relinking in insertion order keeps every chain in insertion order.
  for (uint32_t i = 0; i < entries_.size(); ++i) link(i);
}

Result<bool> HashTable::insert_distinct(std::span<const ValueRef> key) {
  const uint64_t h = hash_key(key);
  for (uint32_t i = buckets_[h & (buckets_.size() - 1)]; i != kNone; i = next_in_chain_[i])
    if (entries_[i].hash == h && keys_equal(entries_[i].key_values, key)) return false;
  try {
    std::vector<Value> copy;
    copy.reserve(key.size());
    for (ValueRef v : key) copy.push_back(v.to_owned());
    TRY(add_entry(0, std::move(copy), {}));
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  return true;
}

Result<void> HashTable::insert(int64_t rowid, std::vector<Value> key_values, std::vector<Value> payload_values) {
  if (!track_matched_)
    for (const Value& v : key_values)
      if (v.is_null()) return {};
  return add_entry(rowid, std::move(key_values), std::move(payload_values));
}

Result<void> HashTable::add_entry(int64_t rowid, std::vector<Value> key_values, std::vector<Value> payload_values) {
  if (entries_.size() >= kNone - 1) return make_error(NerthError::OutOfMemory());
  std::vector<ValueRef> views;
  views.reserve(key_values.size());
  for (const Value& v : key_values) views.push_back(v.as_ref());
  const uint64_t h = hash_key(views);
  try {
    entries_.push_back(HashEntry{h, rowid, std::move(key_values), std::move(payload_values)});
    next_in_chain_.push_back(kNone);
    if (track_matched_) matched_.push_back(false);
    if (entries_.size() > buckets_.size() * 2) grow();
    else link(static_cast<uint32_t>(entries_.size() - 1));
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  return {};
}

const HashEntry* HashTable::scan_chain(uint32_t from) {
  std::vector<ValueRef> views;
  views.reserve(probe_keys_.size());
  for (const Value& v : probe_keys_) views.push_back(v.as_ref());
  for (uint32_t i = from; i != kNone; i = next_in_chain_[i]) {
    const HashEntry& e = entries_[i];
    if (e.hash != probe_hash_ || !keys_equal(e.key_values, views)) continue;
    // A stored NULL key never equals anything (DISTINCT tables are not probed).
    bool null_key = false;
    for (const Value& v : e.key_values) null_key = null_key || v.is_null();
    if (null_key) continue;
    current_ = i;
    return &e;
  }
  current_ = kNone;
  return nullptr;
}

const HashEntry* HashTable::probe(std::span<const ValueRef> key) {
  current_ = kNone;
  probe_keys_.clear();
  for (ValueRef v : key) {
    if (v.is_null()) return nullptr;
    probe_keys_.push_back(v.to_owned());
  }
  probe_hash_ = hash_key(key);
  return scan_chain(buckets_[probe_hash_ & (buckets_.size() - 1)]);
}

const HashEntry* HashTable::next_match() {
  if (current_ == kNone) return nullptr;
  return scan_chain(next_in_chain_[current_]);
}

void HashTable::mark_current_matched() {
  if (track_matched_ && current_ != kNone) matched_[current_] = true;
}

void HashTable::reset_matched() { std::fill(matched_.begin(), matched_.end(), false); }

const HashEntry* HashTable::next_unmatched() {
  if (!track_matched_) return nullptr;
  while (unmatched_pos_ < entries_.size()) {
    const size_t i = unmatched_pos_++;
    if (!matched_[i]) return &entries_[i];
  }
  return nullptr;
}

void HashTable::clear() {
  entries_.clear();
  matched_.clear();
  next_in_chain_.clear();
  buckets_.assign(initial_buckets_, kNone);
  tails_.assign(initial_buckets_, kNone);
  probing_ = false;
  current_ = kNone;
  unmatched_pos_ = 0;
}

}  // namespace vantu::core
