// The in-memory hash table of hash joins and DISTINCT.
#include "engine/vdbe/hash_table.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "engine/assert.hpp"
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

// Spreads every input bit over the whole word.
uint64_t hash_avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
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
  // Final avalanche: partitions use the top bits and buckets the low ones.
  return hash_avalanche(h);
}

bool HashTable::keys_equal(std::span<const Value> stored, std::span<const ValueRef> key) const {
  if (stored.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const ValueRef a = stored[i].as_ref(), b = key[i];
    // Two integers, the usual join key, are equal when their numbers are.
    if (a.is_integer() && b.is_integer()) {
      if (a.as_integer() != b.as_integer()) return false;
      continue;
    }
    if (compare_immutable_single(a, b, collation_at(i)) != 0) return false;
  }
  return true;
}

namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_value(std::vector<uint8_t>& out, const Value& v) {
  if (v.is_null()) {
    out.push_back(0);
  } else if (v.is_integer()) {
    out.push_back(1);
    put_u64(out, static_cast<uint64_t>(v.as_integer()));
  } else if (v.is_float()) {
    out.push_back(2);
    uint64_t bits;
    double f = v.as_float_raw();
    std::memcpy(&bits, &f, sizeof bits);
    put_u64(out, bits);
  } else if (v.is_text()) {
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(v.subtype()));
    std::string_view t = v.as_text();
    put_u32(out, static_cast<uint32_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  } else {
    out.push_back(4);
    auto b = v.as_blob();
    put_u32(out, static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Reads what put_value and the entry header wrote; Corrupt when the bytes run out.
struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool ok = true;
  uint64_t u64() {
    if (in.size() - pos < 8) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(in[pos + i]) << (8 * i);
    pos += 8;
    return v;
  }
  uint32_t u32() {
    if (in.size() - pos < 4) return ok = false, 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(in[pos + i]) << (8 * i);
    pos += 4;
    return v;
  }
  uint8_t u8() {
    if (pos >= in.size()) return ok = false, 0;
    return in[pos++];
  }
  std::span<const uint8_t> bytes(size_t n) {
    if (in.size() - pos < n) return ok = false, std::span<const uint8_t>();
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  }
  Value value() {
    switch (u8()) {
      case 0: return Value::null();
      case 1: return Value::integer(static_cast<int64_t>(u64()));
      case 2: {
        uint64_t bits = u64();
        double f;
        std::memcpy(&f, &bits, sizeof f);
        return Value::from_f64(f);
      }
      case 3: {
        auto sub = static_cast<TextSubtype>(u8());
        auto b = bytes(u32());
        return Value::from_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), sub);
      }
      case 4: return Value::from_blob(bytes(u32()));
      default: ok = false; return Value::null();
    }
  }
};

// Empties a vector and frees its buffer (assigning {} empties it but keeps the buffer).
template <class V>
void hash_release(V& v) {
  V().swap(v);
}

NerthError spill_corrupt() { return NerthError::Corrupt("HashEntry: truncated entry"); }

void spill_put_entry(std::vector<uint8_t>& bytes, const HashEntry& e) {
  put_u64(bytes, e.hash);
  put_u64(bytes, static_cast<uint64_t>(e.rowid));
  put_u32(bytes, static_cast<uint32_t>(e.key_values.size()));
  put_u32(bytes, static_cast<uint32_t>(e.payload_values.size()));
  for (const Value& v : e.key_values) put_value(bytes, v);
  for (const Value& v : e.payload_values) put_value(bytes, v);
}

// Steps over one value written by put_value; false when the bytes run out or the tag is unknown.
bool spill_skip_value(Reader& in) {
  switch (in.u8()) {
    case 0: return in.ok;
    case 1:
    case 2: in.bytes(8); return in.ok;
    case 3: in.u8(); in.bytes(in.u32()); return in.ok;
    case 4: in.bytes(in.u32()); return in.ok;
    default: return false;
  }
}

}  // namespace

namespace {
std::atomic<size_t> budget_cap{0};
}  // namespace

void set_hash_table_budget_cap_for_testing(size_t bytes) { budget_cap = bytes; }
size_t hash_table_budget_cap_for_testing() { return budget_cap; }

size_t entry_mem_size(const HashEntry& e) {
  size_t n = 16;
  auto add = [&](const Value& v) {
    if (v.is_null()) n += 1;
    else if (v.is_integer() || v.is_float()) n += 8;
    else if (v.is_text()) n += v.as_text().size();
    else n += v.as_blob().size();
  };
  for (const Value& v : e.key_values) add(v);
  for (const Value& v : e.payload_values) add(v);
  return n;
}

HashTable::HashTable(HashTableConfig config)
    : collations_(std::move(config.collations)),
      track_matched_(config.track_matched),
      initial_buckets_(std::bit_ceil(std::max<size_t>(config.initial_buckets, 16))),
      mem_budget_(budget_cap ? std::min(config.mem_budget, budget_cap.load()) : config.mem_budget),
      io_(std::move(config.io)),
      temp_store_(config.temp_store),
      fixed_partitions_(config.partition_count) {
  count_at_end_ = config.count_at_end;
  clear();
}

size_t HashTable::size() const {
  size_t n = packed_count_ + paged_count_;
  for (const Partition& p : parts_) n += p.count;
  return n;
}

size_t HashTable::longest_chain() const {
  size_t longest = 0;
  // The packed index: the slots a search for each key visits before it.
  const size_t mask = packed_index_.size() - 1;
  for (size_t at = 0; at < packed_index_.size(); ++at) {
    const uint64_t word = packed_index_[at];
    if (word == 0) continue;
    size_t n = 1;
    for (size_t i = (word >> 32) & mask, step = 1; i != at; i = (i + step++) & mask) ++n;
    longest = std::max(longest, n);
  }
  for (const Partition& p : parts_) {
    if (!p.resident) continue;
    for (uint32_t head : p.buckets) {
      size_t n = 0;
      for (uint32_t i = head; i != kNone; i = p.next_in_chain[i]) ++n;
      longest = std::max(longest, n);
    }
  }
  return longest;
}

void HashTable::link(Partition& p, uint32_t idx) {
  const size_t b = p.entries[idx].hash & (p.buckets.size() - 1);
  p.next_in_chain[idx] = kNone;
  if (p.tails[b] == kNone) p.buckets[b] = idx;
  else p.next_in_chain[p.tails[b]] = idx;
  p.tails[b] = idx;
}

void HashTable::rebuild_chains(Partition& p, size_t min_buckets) {
  size_t n = std::max(min_buckets, std::bit_ceil(std::max<size_t>(p.entries.size(), 1)));
  p.buckets.assign(n, kNone);
  p.tails.assign(n, kNone);
  p.next_in_chain.assign(p.entries.size(), kNone);
  // Relinking in insertion order keeps every chain in insertion order.
  for (uint32_t i = 0; i < p.entries.size(); ++i) link(p, i);
}

// ---- The packed DISTINCT ----
//
// A key is its values one after another, each a tag byte and its bytes: 0 NULL; 1 to 8 an integer
// in that many bytes (little-endian, sign-extended); 9 a float (8 bytes); 10 a text (its subtype,
// a LEB128 length, the bytes); 11 a blob (a LEB128 length, the bytes).

namespace {

constexpr uint8_t kPackedFloat = 9, kPackedText = 10, kPackedBlob = 11;

void packed_put_length(std::vector<uint8_t>& out, size_t n) {
  while (n >= 0x80) {
    out.push_back(uint8_t(n | 0x80));
    n >>= 7;
  }
  out.push_back(uint8_t(n));
}

size_t packed_get_length(const uint8_t* p, size_t& at) {
  size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = p[at++];
    n |= size_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return n;
  }
}

}  // namespace

void HashTable::pack_key(std::vector<uint8_t>& out, std::span<const ValueRef> key) {
  for (ValueRef v : key) {
    if (v.is_null()) {
      out.push_back(0);
    } else if (v.is_integer()) {
      const int64_t i = v.as_integer();
      const uint64_t magnitude = i < 0 ? ~uint64_t(i) : uint64_t(i);
      // The significant bits and a sign bit, in whole bytes.
      const size_t n = std::min<size_t>((64 - std::countl_zero(magnitude)) / 8 + 1, 8);
      out.push_back(uint8_t(n));
      for (size_t b = 0; b < n; ++b) out.push_back(uint8_t(uint64_t(i) >> (8 * b)));
    } else if (v.is_float()) {
      const double f = v.as_float_raw();
      uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      out.push_back(kPackedFloat);
      for (size_t b = 0; b < 8; ++b) out.push_back(uint8_t(bits >> (8 * b)));
    } else if (v.is_text()) {
      const std::string_view t = v.as_text();
      out.push_back(kPackedText);
      out.push_back(uint8_t(v.subtype()));
      packed_put_length(out, t.size());
      out.insert(out.end(), t.begin(), t.end());
    } else {
      const auto b = v.as_blob();
      out.push_back(kPackedBlob);
      packed_put_length(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
    }
  }
}

size_t HashTable::unpack_key(const uint8_t* p, size_t at, std::vector<ValueRef>& out) {
  for (ValueRef& v : out) {
    const uint8_t tag = p[at++];
    if (tag == 0) {
      v = ValueRef::null();
    } else if (tag <= 8) {
      uint64_t u = 0;
      for (size_t b = 0; b < tag; ++b) u |= uint64_t(p[at + b]) << (8 * b);
      at += tag;
      const unsigned unused = 64 - 8 * tag;
      v = ValueRef::integer(unused ? int64_t(u << unused) >> unused : int64_t(u));
    } else if (tag == kPackedFloat) {
      uint64_t bits = 0;
      for (size_t b = 0; b < 8; ++b) bits |= uint64_t(p[at + b]) << (8 * b);
      at += 8;
      double f;
      std::memcpy(&f, &bits, sizeof f);
      v = ValueRef::from_f64(f);
    } else if (tag == kPackedText) {
      const auto subtype = static_cast<TextSubtype>(p[at++]);
      const size_t n = packed_get_length(p, at);
      v = ValueRef::text(std::string_view(reinterpret_cast<const char*>(p + at), n), subtype);
      at += n;
    } else {
      const size_t n = packed_get_length(p, at);
      v = ValueRef::blob(std::span<const uint8_t>(p + at, n));
      at += n;
    }
  }
  return at;
}

// The values of `key` from `i` on against the packed ones from `at` on, through the comparison of
// values. Kept out of packed_key_equals, whose loop over integers is then small enough to inline
// into the probe.
[[gnu::noinline]] bool HashTable::packed_values_equal(const uint8_t* p, size_t at, size_t i,
                                                      std::span<const ValueRef> key) const {
  std::vector<ValueRef> one(1);
  for (; i < key.size(); ++i) {
    at = unpack_key(p, at, one);
    if (compare_immutable_single(one[0], key[i], collation_at(i)) != 0) return false;
  }
  return true;
}

inline bool HashTable::packed_key_equals(const uint8_t* p, size_t offset, std::span<const ValueRef> key) const {
  size_t at = offset;
  for (size_t i = 0; i < key.size(); ++i) {
    const ValueRef k = key[i];
    const unsigned tag = p[at];
    // Two integers compare as their bytes; everything else through the comparison of values.
    if (tag - 1 >= 8 || !k.is_integer()) return packed_values_equal(p, at, i, key);
    uint64_t u = 0;
    for (unsigned b = 0; b < tag; ++b) u |= uint64_t(p[at + 1 + b]) << (8 * b);
    const unsigned unused = 64 - 8 * tag;
    if ((unused ? int64_t(u << unused) >> unused : int64_t(u)) != k.as_integer()) return false;
    at += 1 + tag;
  }
  return true;
}

void HashTable::grow_packed_index() {
  std::vector<uint64_t> old = std::move(packed_index_);
  packed_index_.assign(old.size() * 2, 0);
  // A grown index is given back whole at the next clear: its slots are no longer listed.
  hash_release(packed_slots_);
  const size_t mask = packed_index_.size() - 1;
  for (uint64_t word : old) {
    if (word == 0) continue;
    size_t i = (word >> 32) & mask;
    for (size_t step = 1; packed_index_[i] != 0; ++step) i = (i + step) & mask;
    packed_index_[i] = word;
  }
}

void HashTable::unpack_all() {
  // Built aside first, so that running out of memory on the way leaves the table packed.
  std::vector<HashEntry> rows;
  rows.reserve(packed_count_);
  size_t bytes = 0;
  std::vector<ValueRef> refs(packed_width_);
  for (size_t at = 0, n = 0; n < packed_count_; ++n) {
    at = unpack_key(packed_keys_.data(), at, refs);
    std::vector<Value> owned;
    owned.reserve(refs.size());
    for (ValueRef v : refs) owned.push_back(v.to_owned());
    rows.push_back(HashEntry{hash_key(refs), 0, std::move(owned), {}});
    bytes += entry_mem_size(rows.back());
  }
  Partition& p = parts_[0];
  p.entries = std::move(rows);
  p.count = p.entries.size();
  p.mem_bytes = bytes;
  mem_used_ = bytes;
  rebuild_chains(p, initial_buckets_);
  packing_ = false;
  hash_release(packed_keys_);
  hash_release(packed_index_);
  hash_release(packed_slots_);
  packed_count_ = 0;
}

Result<IOResult<bool>> HashTable::insert_distinct(std::span<const ValueRef> key) {
  distinct_ = true;
  // A key of one integer, the usual COUNT(DISTINCT x), hashed here as hash_key would.
  const uint64_t h = key.size() == 1 && key[0].is_integer()
                         ? hash_avalanche(mix(process_seed() ^ 1, mix(2, uint64_t(key[0].as_integer()))))
                         : hash_key(key);
  if (counting_) {
    // Past the budget a counted set answers "seen" and tells the keys apart at the end; a NULL
    // is never counted.
    if (key[0].is_null()) return IOResult<bool>::Done(false);
    try {
      // A full set is flushed before it takes the key, and the buckets it grew compacted; the
      // key is taken once they are (the caller comes back with it after I/O pending).
      if (!count_compact_queue_.empty()) TRY_IO(count_compact());
      if (!TRY(count_take(h, key, nullptr, 0, false))) {
        TRY(count_flush_set());
        TRY_IO(count_compact());
        TRY(count_take(h, key, nullptr, 0));
      }
    } catch (const std::bad_alloc&) {
      return make_error(NerthError::OutOfMemory());
    }
    return IOResult<bool>::Done(false);
  }
  if (packing_ && (packed_count_ == 0 || key.size() == packed_width_)) {
    packed_width_ = key.size();
    const size_t mask = packed_index_.size() - 1;
    size_t i = h & mask;
    bool seen = false;
    for (size_t step = 1;; ++step) {
      const uint64_t word = packed_index_[i];
      if (word == 0) break;
      if (uint32_t(word >> 32) == uint32_t(h) && packed_key_equals(packed_keys_.data(), uint32_t(word) - 1, key)) {
        seen = true;
        break;
      }
      i = (i + step) & mask;
    }
    // One answer for a key seen, built in place (returned from inside the loop, it was a
    // temporary copied and destroyed).
    if (seen) return Result<IOResult<bool>>(IOResult<bool>::Done(false));
    const size_t at = packed_keys_.size();
    try {
      pack_key(packed_keys_, key);
      // The index grows at three quarters full (its words are small, the probes short: a key's
      // low hash half rules out almost every other key at its first look): the bytes it will take
      // count against the budget now.
      const bool grows = (packed_count_ + 1) * 4 > packed_index_.size() * 3;
      const size_t bytes = packed_bytes() + (grows ? packed_index_.size() * sizeof(uint64_t) * 2 : 0);
      // With a spill file the packed keys take half the budget: moving them into pages holds
      // both for a moment.
      if (packed_keys_.size() < UINT32_MAX && (!io_ || bytes <= mem_budget_ / 2)) {
        if (packed_index_.size() == initial_buckets_) packed_slots_.push_back(uint32_t(i));
        packed_index_[i] = (h << 32) | uint64_t(at + 1);
        packed_count_++;
        if (grows) grow_packed_index();
        return IOResult<bool>::Done(true);
      }
      packed_keys_.resize(at);
      // A counted set goes on in buckets instead: this key is new, and counted now.
      if (io_ && count_at_end_ && key.size() == 1) {
        TRY(count_begin());
        if (!key[0].is_null()) {
          TRY(count_take(h, key, nullptr, 0));
          counted_new_++;
        }
        return IOResult<bool>::Done(true);
      }
      // Past the budget a DISTINCT that can spill goes on in pages; without a spill file the
      // keys become stored rows, which never spill.
      if (io_) TRY(page_all());
      else unpack_all();
    } catch (const std::bad_alloc&) {
      packed_keys_.resize(at);
      return make_error(NerthError::OutOfMemory());
    }
  } else if (packing_) {
    try {
      unpack_all();
    } catch (const std::bad_alloc&) {
      return make_error(NerthError::OutOfMemory());
    }
  }
  if (paged_) return paged_insert(h, key);
  const size_t pi = part_of(h);
  Partition& p = parts_[pi];
  p.last_use = ++clock_;
  // The rows in memory (every row of a resident partition, the unwritten ones of a partition on
  // disk) are chained; then, on disk, the one slot the key can be in.
  for (uint32_t i = p.buckets[h & (p.buckets.size() - 1)]; i != kNone; i = p.next_in_chain[i])
    if (p.entries[i].hash == h && keys_equal(p.entries[i].key_values, key)) return IOResult<bool>::Done(false);
  if (!p.resident && TRY_IO(find_on_disk(pi, h, key))) return IOResult<bool>::Done(false);
  try {
    std::vector<Value> copy;
    copy.reserve(key.size());
    for (ValueRef v : key) copy.push_back(v.to_owned());
    HashEntry e{h, 0, std::move(copy), {}};
    TRY_IO(add_entry(e));
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  return IOResult<bool>::Done(true);
}

// ---- counted DISTINCT ----
//
// A bucket's entries are the hash, the packed key's length (LEB128) and the packed key; the set
// while counting holds its keys as such entries too (an index word names the packed key, as while
// packing), so that a flush copies each entry as it is.

namespace {

// A bucket's share of half the budget: what its bytes in the file are measured against before it
// is compacted.
size_t count_pending_bytes(size_t budget, unsigned bits) { return std::max<size_t>((budget / 2) >> bits, 256); }

// Makes room in a bucket's pending entries for `n` more bytes. They are written as soon as they
// fill a block, so they never hold more than a block and the entry that fills it: the buffer grows
// to that once instead of doubling (64 doubled buffers kept about twice the bytes they held).
void count_room(std::vector<uint8_t>& pending, size_t n, size_t block) {
  if (pending.capacity() < pending.size() + n) pending.reserve(std::max(pending.size(), block) + n);
}

}  // namespace

void HashTable::count_reset_set() {
  packed_keys_.clear();
  if (packed_keys_.capacity() > mem_budget_) hash_release(packed_keys_);
  // A set that kept its first index (a small bucket's) empties only the slots it used.
  if (packed_index_.size() == initial_buckets_) {
    for (uint32_t i : packed_slots_) packed_index_[i] = 0;
  } else {
    packed_index_.assign(initial_buckets_, 0);
  }
  packed_slots_.clear();
  packed_count_ = 0;
}

size_t HashTable::count_bytes() const {
  auto of = [](const CountBucket& b) { return b.pending.capacity() + b.chunks.capacity() * sizeof(b.chunks[0]); };
  size_t n = of(count_bucket_) + count_free_.capacity() * sizeof(uint64_t) + count_stage_.capacity();
  for (const CountBucket& b : count_level_) n += of(b);
  for (const CountBucket& b : count_stack_) n += of(b);
  return n;
}

void HashTable::count_open_level() {
  count_level_.assign(size_t(1) << count_bits_, CountBucket{});
  for (CountBucket& b : count_level_) b.depth = count_parent_depth_ + count_bits_;
}

Result<void> HashTable::count_write(CountBucket& b, bool all) {
  if (b.pending.empty()) return {};
  const size_t done = TRY(count_store(b, b.pending, all));
  b.pending.erase(b.pending.begin(), b.pending.begin() + ptrdiff_t(done));
  // Nothing reads the file until the end: the landed writes are dropped from the list here.
  (void)TRY(unfinished_write());
  return {};
}

namespace {

// Appends a bucket entry (in one growth of `out`); the offset of its packed key.
size_t count_put_entry(std::vector<uint8_t>& out, uint64_t h, const uint8_t* key, size_t len) {
  uint8_t head[8 + 10];
  std::memcpy(head, &h, 8);
  size_t k = 8, v = len;
  for (; v >= 0x80; v >>= 7) head[k++] = uint8_t(v | 0x80);
  head[k++] = uint8_t(v);
  const size_t n = out.size();
  out.resize(n + k + len);
  std::memcpy(out.data() + n, head, k);
  std::memcpy(out.data() + n + k, key, len);
  return n + k;
}

// Reads the bucket entry at `at` of p[0, n): its hash and the length of its packed key; the offset
// of the packed key (nullopt: the bytes are not an entry).
std::optional<size_t> count_get_entry(const uint8_t* p, size_t n, size_t at, uint64_t& h, size_t& len) {
  if (n - at < 9) return std::nullopt;
  std::memcpy(&h, p + at, 8);
  at += 8;
  len = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (at >= n || shift > 56) return std::nullopt;
    const uint8_t b = p[at++];
    len |= size_t(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  if (len == 0 || len > n - at) return std::nullopt;
  return at;
}

}  // namespace

// The file is used in blocks of a bucket's share of the pending bytes over four, or of 512 bytes when
// the share allows it and its quarter is smaller (at least 256 bytes): a chunk is one block of
// whole entries, or an entry longer than a block alone in as many blocks as it takes, so that the
// room of any chunk freed serves any later one.
uint64_t HashTable::count_block_bytes() const {
  const size_t share = count_pending_bytes(mem_budget_, count_max_bits());
  return std::max<size_t>({share / 4, std::min(share, kCountMinBlock), 256});
}

unsigned HashTable::count_max_bits() const {
  unsigned bits = kCountBits;
  while (bits > 1 && ((mem_budget_ / 2) >> bits) < kCountMinBlock) --bits;
  return bits;
}

Result<size_t> HashTable::count_store(CountBucket& b, const std::vector<uint8_t>& bytes, bool all) {
  const uint64_t block = count_block_bytes();
  std::vector<uint8_t> piece;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    for (;;) {
      uint64_t h;
      size_t len;
      const auto key = count_get_entry(bytes.data(), bytes.size(), end, h, len);
      VANTU_ASSERT(key.has_value(), "a counted bucket's own entries parse");
      if (end > at && *key + len - at > block) break;
      end = *key + len;
      if (end == bytes.size() || end - at >= block) break;
    }
    // A block the entries do not fill waits for more, unless everything is to be written.
    if (!all && end == bytes.size() && end - at < block) break;
    const uint64_t len = end - at;
    uint64_t offset;
    if (len <= block && !count_free_.empty()) {
      offset = count_free_.back();
      count_free_.pop_back();
      piece.assign(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(end));
      TRY(submit_spill_write(piece, offset));
    } else {
      // Appended: staged at the end of the blocks already staged, with the rest of its last block
      // zeroed.
      const uint64_t room = (len + block - 1) / block * block;
      const size_t limit = std::max<size_t>(block, std::min<size_t>(mem_budget_ / 8, 32 * 1024));
      if (!count_stage_.empty() && count_stage_.size() + room > limit) TRY(count_write_stage());
      offset = spill_end_ + count_stage_.size();
      if (count_stage_.capacity() < limit) count_stage_.reserve(std::max<size_t>(limit, room));
      count_stage_.insert(count_stage_.end(), bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(end));
      count_stage_.resize(count_stage_.size() + (room - len), 0);
    }
    b.chunks.emplace_back(offset, len);
    b.disk += len;
    at = end;
  }
  return at;
}

Result<void> HashTable::count_write_stage() {
  if (count_stage_.empty()) return {};
  TRY(submit_spill_write(count_stage_));
  count_stage_.clear();
  return {};
}

Result<IOResult<void>> HashTable::count_compact() {
  count_refs_.resize(packed_width_);
  while (!count_compact_queue_.empty()) {
    CountBucket& b = count_level_[count_compact_queue_.back()];
    if (!count_compacting_) {
      count_compact_read_ = ChunkRead{};
      count_compact_full_ = false;
      count_compact_seen_ = 0;
      count_compacting_ = true;
    }
    // Each entry goes into the set unless the set is full: the bucket then stays as it is.
    auto take = [&](std::span<const uint8_t> bytes) -> Result<bool> {
      const uint8_t* p = bytes.data();
      for (size_t at = 0; at < bytes.size();) {
        uint64_t h;
        size_t len;
        const auto key = count_get_entry(p, bytes.size(), at, h, len);
        if (!key || unpack_key(p, *key, count_refs_) != *key + len) return make_error(spill_corrupt());
        if (!TRY(count_take(h, count_refs_, p + *key, len, false))) {
          count_compact_full_ = true;
          return false;
        }
        ++count_compact_seen_;
        at = *key + len;
      }
      return true;
    };
    TRY_IO(read_chunk_by_chunk(b.chunks, count_compact_read_, take));
    if (!count_compact_full_) TRY(take(b.pending));
    // No key came twice: the bucket's entries already hold each key once, and stay as they are.
    const bool all_new = !count_compact_full_ && packed_count_ == count_compact_seen_;
    if (!count_compact_full_ && !all_new) {
      // The set holds the bucket's keys once each: they replace its chunks, whose blocks are
      // free (and are written again first), a block at a time.
      const uint64_t block = count_block_bytes();
      for (const auto& [offset, len] : b.chunks)
        for (uint64_t k = 0; k < len; k += block) count_free_.push_back(offset + k);
      b.chunks.clear();
      b.pending.clear();
      b.disk = 0;
      // The set's bytes are entries: written a block's worth at a time, the rest left pending.
      const size_t done = TRY(count_store(b, packed_keys_, false));
      b.pending.assign(packed_keys_.begin() + ptrdiff_t(done), packed_keys_.end());
    }
    // Too many keys to tell apart in the set: the next try waits until the bucket doubles again.
    const uint64_t floor = 2 * count_pending_bytes(mem_budget_, count_bits_);
    b.limit = std::max(floor, 2 * (b.disk + b.pending.size()));
    count_reset_set();
    count_compacting_ = false;
    count_compact_queue_.pop_back();
  }
  return IOResult<void>::Done();
}

Result<void> HashTable::count_flush_set() {
  if (count_level_.empty()) count_open_level();
  const size_t pending = count_pending_bytes(mem_budget_, count_bits_);
  const size_t block = count_block_bytes();
  const uint8_t* p = packed_keys_.data();
  for (size_t at = 0; at < packed_keys_.size();) {
    uint64_t h;
    size_t len;
    const size_t end = *count_get_entry(p, packed_keys_.size(), at, h, len) + len;
    CountBucket& b = count_level_[size_t((h << count_parent_depth_) >> (64 - count_bits_))];
    count_room(b.pending, end - at, block);
    b.pending.insert(b.pending.end(), p + at, p + end);
    if (b.pending.size() >= block) TRY(count_write(b, false));
    at = end;
  }
  count_split_ = true;
  count_reset_set();
  // While keys arrive, the buckets that grew past their limit are compacted next.
  if (!count_finishing_) {
    const uint64_t floor = 2 * pending;
    for (size_t i = 0; i < count_level_.size(); ++i) {
      CountBucket& b = count_level_[i];
      if (b.limit == 0) b.limit = floor;
      if (b.disk + b.pending.size() >= b.limit) count_compact_queue_.push_back(i);
    }
  }
  return {};
}

Result<bool> HashTable::count_take(uint64_t h, std::span<const ValueRef> key, const uint8_t* packed, size_t len,
                                   bool may_flush) {
  size_t mask = packed_index_.size() - 1;
  size_t i = h & mask;
  for (size_t step = 1;; ++step) {
    const uint64_t word = packed_index_[i];
    if (word == 0) break;
    if (uint32_t(word >> 32) == uint32_t(h) && packed_key_equals(packed_keys_.data(), uint32_t(word) - 1, key))
      return true;
    i = (i + step) & mask;
  }
  // A full set goes to the buckets before it takes the key. Keys that share all but a few hash
  // bits are not split further (they can only be told apart by comparing them): the set grows.
  const bool grows = (packed_count_ + 1) * 2 > packed_index_.size();
  const size_t bytes = packed_keys_.size() + packed_index_.size() * sizeof(uint64_t) * (grows ? 3 : 1);
  if (count_parent_depth_ + count_bits_ <= 60 && packed_count_ >= 64 && bytes > mem_budget_ / 2) {
    if (!may_flush) return false;
    TRY(count_flush_set());
    mask = packed_index_.size() - 1;
    i = h & mask;
  }
  if (!packed) {
    count_scratch_.clear();
    pack_key(count_scratch_, key);
    packed = count_scratch_.data();
    len = count_scratch_.size();
  }
  const size_t at = count_put_entry(packed_keys_, h, packed, len);
  if (packed_keys_.size() >= UINT32_MAX) return make_error(NerthError::OutOfMemory());
  packed_index_[i] = (h << 32) | uint64_t(at + 1);
  if (packed_index_.size() == initial_buckets_) packed_slots_.push_back(uint32_t(i));
  packed_count_++;
  if (grows) grow_packed_index();
  return true;
}

Result<void> HashTable::count_begin() {
  count_parent_depth_ = 0;
  count_bits_ = count_max_bits();
  count_open_level();
  counted_new_ = 0;
  count_total_ = 0;
  const size_t block = count_block_bytes();
  std::vector<ValueRef> refs(packed_width_);
  for (size_t at = 0, n = 0; n < packed_count_; ++n) {
    const size_t from = at;
    at = unpack_key(packed_keys_.data(), at, refs);
    if (refs[0].is_null()) continue;
    counted_new_++;
    const uint64_t h = hash_key(refs);
    CountBucket& b = count_level_[size_t(h >> (64 - count_bits_))];
    count_room(b.pending, 8 + 10 + (at - from), block);
    count_put_entry(b.pending, h, packed_keys_.data() + from, at - from);
    if (b.pending.size() >= block) TRY(count_write(b, false));
  }
  counting_ = true;
  packing_ = false;
  count_reset_set();
  return {};
}

Result<IOResult<int64_t>> HashTable::counted_extra() {
  using R = IOResult<int64_t>;
  if (!counting_ || count_done_) return R::Done(0);
  // The buckets of a finished level go on the stack; each is read into an empty set, which
  // counts its keys or, past the budget, splits them into buckets of the next level.
  auto push_level = [&]() -> Result<void> {
    TRY(count_flush_set());
    for (CountBucket& b : count_level_) {
      TRY(count_write(b));
      // Written whole, a bucket keeps no buffer while it waits on the stack.
      hash_release(b.pending);
      if (!b.chunks.empty()) count_stack_.push_back(std::move(b));
    }
    count_level_.clear();
    return {};
  };
  try {
    if (!count_finishing_) {
      count_finishing_ = true;  // before the last flush, which then queues no compaction
      TRY(push_level());
    }
    for (;;) {
      if (!count_reading_) {
        if (count_stack_.empty()) break;
        count_bucket_ = std::move(count_stack_.back());
        count_stack_.pop_back();
        count_read_ = ChunkRead{};
        count_parent_depth_ = count_bucket_.depth;
        // Should the bucket split, it splits into as few buckets as should each fit the set
        // (its entries take about half what the set takes for them); they are made at the
        // first flush.
        uint64_t bytes = 0;
        for (const auto& c : count_bucket_.chunks) bytes += c.second;
        count_bits_ = 1;
        while (count_bits_ < count_max_bits() && (bytes >> count_bits_) > mem_budget_ / 4) ++count_bits_;
        count_level_.clear();
        count_reset_set();
        count_split_ = false;
        count_reading_ = true;
      }
      count_refs_.resize(packed_width_);
      TRY_IO(read_chunk_by_chunk(count_bucket_.chunks, count_read_, [&](std::span<const uint8_t> bytes) -> Result<bool> {
        const uint8_t* p = bytes.data();
        const size_t n = bytes.size();
        for (size_t at = 0; at < n;) {
          uint64_t h;
          size_t len;
          const auto key = count_get_entry(p, n, at, h, len);
          if (!key || unpack_key(p, *key, count_refs_) != *key + len) return make_error(spill_corrupt());
          TRY(count_take(h, count_refs_, p + *key, len));
          at = *key + len;
        }
        return true;
      }));
      if (count_split_) TRY(push_level());
      else count_total_ += int64_t(packed_count_);
      count_level_.clear();
      count_reset_set();
      count_bucket_ = CountBucket{};
      count_reading_ = false;
    }
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  count_done_ = true;
  return R::Done(count_total_ - counted_new_);
}

// ---- paged DISTINCT ----

namespace {

// An entry of a page: the low byte of its hash (a check compares the keys only where it
// matches), the packed key's length (seven bits a byte, low bits first, the high bit set on every
// byte but the last), then the packed key. A check steps over the entries by their lengths.
void paged_put_entry(std::vector<uint8_t>& out, uint64_t h, const uint8_t* key, size_t len) {
  out.push_back(uint8_t(h));
  size_t n = len;
  for (; n >= 0x80; n >>= 7) out.push_back(uint8_t((n & 0x7f) | 0x80));
  out.push_back(uint8_t(n));
  out.insert(out.end(), key, key + len);
}

// The bytes of an entry whose packed key takes `len` bytes.
size_t paged_entry_size(size_t len) { return 1 + std::max<size_t>(1, (std::bit_width(len) + 6) / 7) + len; }

// Where the packed key of the entry at `at` starts (`key`) and where the next entry starts
// (`next`), within the `n` bytes of its page; false when the entry runs past them.
inline bool paged_entry_at(const uint8_t* p, size_t at, size_t n, size_t& key, size_t& next) {
  size_t i = at + 1;
  if (i >= n) return false;
  uint64_t len = p[i++];
  if (len >= 0x80) {
    len &= 0x7f;
    for (unsigned shift = 7;; shift += 7) {
      if (i >= n || shift > 56) return false;
      const uint8_t b = p[i++];
      len |= uint64_t(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
  }
  if (len > n - i) return false;
  key = i;
  next = i + size_t(len);
  return true;
}

// The hash a page is chosen by: the key hash with its bits spread, since the directory reads its
// top bits, which the key hash alone varies little for nearby integers.
uint64_t paged_spread(uint64_t h) { return hash_avalanche(h); }

// The filter word of page hash `h` among `n`, and the four bits it sets there.
inline size_t filter_word(uint64_t h, size_t n) { return size_t(((h * 0x9E3779B97F4A7C15ull) >> 32) * n >> 32); }
inline uint64_t filter_bits(uint64_t h) {
  return (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63)) | (uint64_t(1) << ((h >> 12) & 63)) |
         (uint64_t(1) << ((h >> 18) & 63));
}
// Keys a filter takes before the next one starts: about a byte each.
constexpr size_t kFilterKeysPerWord = 8;
// The last filter takes this many times as many: three times as dense, about a third of the keys
// it has never seen look held when it is full.
constexpr size_t kFilterOverfill = 3;

}  // namespace

size_t HashTable::paged_cache_bytes() const {
  size_t n = paged_dir_.size() * sizeof(uint32_t) + paged_pages_.size() * sizeof(PagedPage) + paged_batch_bytes();
  for (const PagedSlot& s : paged_slots_) n += s.bytes.capacity();
  for (const auto& f : paged_filters_) n += f.size() * sizeof(uint64_t);
  return n;
}

size_t HashTable::paged_cache_slots(size_t pages) const {
  size_t filters = 0;
  for (const auto& f : paged_filters_) filters += f.size() * sizeof(uint64_t);
  const size_t floor = mem_budget_ / 4;
  const size_t left = mem_budget_ - std::min(mem_budget_, mem_budget_ / 4 + filters);
  // Two slots at least: a split holds both halves.
  const size_t lean = std::max<size_t>(std::max(left, floor) / kSlotCapacity, 2);
  // While every page fits a cache of the budget beside the filters and the batch, the cache holds
  // them all (then a check of a key seen before reads nothing); past that it gives way to the
  // filters and the batch.
  const size_t full = (mem_budget_ - std::min(mem_budget_, filters + paged_batch_bytes())) / kSlotCapacity;
  return pages <= full ? std::max(lean, pages) : lean;
}

Result<void> HashTable::paged_fit_cache() {
  const size_t slots = paged_cache_slots(paged_pages_.size());
  if (slots == paged_slots_.size()) return {};
  if (slots > paged_slots_.size()) {
    paged_slots_.resize(slots);
    return {};
  }
  for (size_t si = slots; si < paged_slots_.size(); ++si)
    if (paged_slots_[si].page != kNone) TRY(paged_write_out(uint32_t(si)));
  paged_slots_.resize(slots);
  paged_hand_ %= slots;
  return {};
}

bool HashTable::paged_filter_may_hold(uint64_t h) const {
  const uint64_t bits = filter_bits(h);
  for (const auto& f : paged_filters_)
    if ((f[filter_word(h, f.size())] & bits) == bits) return true;
  return false;
}

void HashTable::paged_filter_add(uint64_t h) {
  if (paged_filter_off_) return;
  const size_t per_word = paged_filter_last_ ? kFilterKeysPerWord * kFilterOverfill : kFilterKeysPerWord;
  if (paged_filter_keys_ >= paged_filters_.back().size() * per_word) {
    // Each new filter doubles the last while the filters stay within three quarters of the budget
    // (the rest is the batch's). The one that would pass it is cut to the room left (the last
    // filter goes on when little is left) and takes keys past its usual density: its false
    // answers grow, but most new keys still skip their page. Once it is that full too the filters
    // go and every check reads its page (the batch is written into the pages first).
    size_t bytes = 0;
    for (const auto& f : paged_filters_) bytes += f.size() * sizeof(uint64_t);
    const size_t room = mem_budget_ - mem_budget_ / 4;
    size_t words = paged_filters_.back().size() * 2;
    if (!paged_filter_last_ && bytes + words * sizeof(uint64_t) > room) {
      paged_filter_last_ = true;
      words = (room - std::min(room, bytes)) / sizeof(uint64_t);
      if (words < paged_filters_.back().size() / 2) words = 0;
    } else if (paged_filter_last_) {
      paged_filter_off_ = true;
      hash_release(paged_filters_);
      if (!paged_batch_.empty()) paged_batch_start_flush();
      return;
    }
    if (words > 0) {
      paged_filters_.emplace_back(words, 0);
      paged_filter_keys_ = 0;
    }
  }
  auto& f = paged_filters_.back();
  f[filter_word(h, f.size())] |= filter_bits(h);
  paged_filter_keys_++;
}

bool HashTable::paged_batch_holds(uint64_t h, std::span<const ValueRef> key) const {
  if (paged_batch_index_.empty()) return false;
  const size_t mask = paged_batch_index_.size() - 1;
  size_t i = h & mask;
  for (size_t step = 1; paged_batch_index_[i] != 0; ++step) {
    const BatchKey& b = paged_batch_[paged_batch_index_[i] - 1];
    if (b.hash == h && packed_key_equals(paged_batch_keys_.data(), b.at, key)) return true;
    i = (i + step) & mask;
  }
  return false;
}

void HashTable::paged_batch_add(uint64_t h, std::span<const ValueRef> key) {
  if ((paged_batch_.size() + 1) * 2 > paged_batch_index_.size()) {
    // The index doubles at half full.
    std::vector<uint32_t> index(std::max<size_t>(paged_batch_index_.size() * 2, 1024), 0);
    const size_t mask = index.size() - 1;
    for (uint32_t n = 0; n < paged_batch_.size(); ++n) {
      size_t i = paged_batch_[n].hash & mask;
      for (size_t step = 1; index[i] != 0; ++step) i = (i + step) & mask;
      index[i] = n + 1;
    }
    paged_batch_index_ = std::move(index);
  }
  const size_t at = paged_batch_keys_.size();
  pack_key(paged_batch_keys_, key);
  paged_batch_.push_back(BatchKey{h, uint32_t(at), uint32_t(paged_batch_keys_.size() - at)});
  const size_t mask = paged_batch_index_.size() - 1;
  size_t i = h & mask;
  for (size_t step = 1; paged_batch_index_[i] != 0; ++step) i = (i + step) & mask;
  paged_batch_index_[i] = uint32_t(paged_batch_.size());
}

void HashTable::paged_batch_start_flush() {
  // In hash order the keys of one page come together: each page is read once for all of them.
  std::sort(paged_batch_.begin(), paged_batch_.end(),
            [](const BatchKey& a, const BatchKey& b) { return a.hash < b.hash; });
  hash_release(paged_batch_index_);
  paged_flushing_ = true;
  paged_flush_pos_ = 0;
}

Result<IOResult<void>> HashTable::paged_batch_flush() {
  for (; paged_flush_pos_ < paged_batch_.size(); ++paged_flush_pos_) {
    const BatchKey& b = paged_batch_[paged_flush_pos_];
    TRY_IO(paged_append(b.hash, paged_batch_keys_.data() + b.at, b.len));
  }
  paged_batch_.clear();
  paged_batch_keys_.clear();
  paged_flushing_ = false;
  paged_flush_pos_ = 0;
  return IOResult<void>::Done();
}

Result<void> HashTable::page_all() {
  // Enough pages to hold the keys about two-thirds full.
  const size_t entry_bytes = packed_keys_.size() + packed_count_ * 6;
  unsigned depth = 0;
  while ((kPageBytes << depth) * 2 / 3 < entry_bytes && depth < 20) ++depth;
  // Built aside first, so that running out of memory on the way leaves the table packed: the top
  // hash bits of each key and the bytes of each page, then the pages at their size.
  std::vector<uint64_t> tops(packed_count_);
  std::vector<size_t> sizes(size_t(1) << depth, 0);
  std::vector<ValueRef> refs(packed_width_);
  for (size_t at = 0, n = 0; n < packed_count_; ++n) {
    const size_t from = at;
    at = unpack_key(packed_keys_.data(), at, refs);
    tops[n] = paged_spread(hash_key(refs));
    sizes[depth == 0 ? 0 : tops[n] >> (64 - depth)] += paged_entry_size(at - from);
  }
  std::vector<std::vector<uint8_t>> pages(sizes.size());
  for (size_t pg = 0; pg < pages.size(); ++pg) pages[pg].reserve(std::max(sizes[pg], kSlotCapacity));
  std::vector<uint32_t> counts(pages.size(), 0);
  for (size_t at = 0, n = 0; n < packed_count_; ++n) {
    const size_t from = at;
    at = unpack_key(packed_keys_.data(), at, refs);
    const size_t pg = depth == 0 ? 0 : tops[n] >> (64 - depth);
    paged_put_entry(pages[pg], tops[n], packed_keys_.data() + from, at - from);
    counts[pg]++;
  }
  // The first filter takes twice the keys held now.
  paged_filters_.assign(1, std::vector<uint64_t>(std::max<size_t>(packed_count_ * 2 / kFilterKeysPerWord, 64), 0));
  paged_filter_keys_ = 0;
  paged_filter_off_ = false;
  paged_filter_last_ = false;
  for (size_t n = 0; n < packed_count_; ++n) paged_filter_add(tops[n]);
  hash_release(tops);
  const size_t slots = paged_cache_slots(pages.size());
  paged_slots_.assign(slots, PagedSlot{});
  paged_pages_.assign(pages.size(), PagedPage{});
  paged_dir_.resize(pages.size());
  for (size_t pg = 0; pg < pages.size(); ++pg) {
    paged_dir_[pg] = uint32_t(pg);
    paged_pages_[pg].depth = uint8_t(depth);
    paged_pages_[pg].count = counts[pg];
  }
  paged_depth_ = depth;
  paged_hand_ = 0;
  paged_count_ = packed_count_;
  paged_ = true;
  packing_ = false;
  hash_release(packed_keys_);
  hash_release(packed_index_);
  hash_release(packed_slots_);
  packed_count_ = 0;
  // The first pages stay in the cache; the others go to the file at once.
  for (size_t pg = 0; pg < pages.size(); ++pg) {
    if (pg < slots / 2) {
      PagedSlot& slot = paged_slots_[pg];
      slot.page = uint32_t(pg);
      slot.bytes = std::move(pages[pg]);
      slot.dirty = true;
      paged_pages_[pg].cached = uint32_t(pg);
    } else {
      TRY(paged_write_page(uint32_t(pg), pages[pg]));
      hash_release(pages[pg]);
    }
  }
  return {};
}

Result<void> HashTable::paged_write_page(uint32_t page, const std::vector<uint8_t>& bytes) {
  PagedPage& pg = paged_pages_[page];
  if (!bytes.empty()) {
    if (pg.on_disk && bytes.size() <= pg.room) {
      TRY(submit_spill_write(bytes, pg.at, 0));
    } else {
      // Room to grow at the end of the file (not written: nothing reads past a page's bytes), so
      // that a page is mostly written over its own bytes.
      if (!spill_) spill_ = TRY(TempFile::with_temp_store(io_, temp_store_));
      const uint64_t room = std::max<uint64_t>(kPageBytes + kPageBytes / 4, bytes.size() + bytes.size() / 2);
      const uint64_t at = spill_end_;
      TRY(submit_spill_write(bytes, at, 0));
      spill_end_ += room;
      pg.at = at;
      pg.room = uint32_t(std::min<uint64_t>(room, UINT32_MAX));
      pg.on_disk = true;
    }
  }
  pg.disk_len = uint32_t(bytes.size());
  return {};
}

bool HashTable::paged_needs_split(uint32_t page) const {
  const std::vector<uint8_t>& bytes = paged_slots_[paged_pages_[page].cached].bytes;
  if (bytes.size() <= kPageBytes || paged_pages_[page].count < 2) return false;
  // A page over its size splits unless one long entry makes most of it: splitting until each long
  // key is alone would take the directory many bits deeper than the pages need.
  size_t longest = 0;
  for (size_t at = 0, key = 0, next = 0; at < bytes.size(); at = next) {
    if (!paged_entry_at(bytes.data(), at, bytes.size(), key, next)) break;
    longest = std::max(longest, next - at);
  }
  return bytes.size() - longest > kPageBytes / 2;
}

void HashTable::paged_fit(PagedSlot& slot) {
  const size_t want = std::max(kSlotCapacity, slot.bytes.size());
  if (slot.bytes.capacity() <= want) return;
  std::vector<uint8_t> fitted;
  fitted.reserve(want);
  fitted.assign(slot.bytes.begin(), slot.bytes.end());
  slot.bytes.swap(fitted);
}

Result<void> HashTable::paged_write_out(uint32_t si) {
  PagedSlot& slot = paged_slots_[si];
  if (slot.dirty) TRY(paged_write_page(slot.page, slot.bytes));
  paged_pages_[slot.page].cached = kNone;
  slot.page = kNone;
  slot.dirty = false;
  slot.used = false;
  slot.bytes.clear();
  // A page grown by long keys does not keep its memory in the cache.
  if (slot.bytes.capacity() > kSlotCapacity) hash_release(slot.bytes);
  return {};
}

Result<uint32_t> HashTable::paged_free_slot(uint32_t keep) {
  // The clock: a slot used since the hand last passed gets another round.
  for (size_t n = 0; n <= 2 * paged_slots_.size(); ++n) {
    const uint32_t si = uint32_t(paged_hand_);
    paged_hand_ = (paged_hand_ + 1) % paged_slots_.size();
    PagedSlot& slot = paged_slots_[si];
    if (slot.page == kNone) return si;
    if (slot.page == keep) continue;
    if (slot.used) {
      slot.used = false;
      continue;
    }
    TRY(paged_write_out(si));
    return si;
  }
  return make_error(NerthError::InternalError("DISTINCT page cache has no free slot"));
}

Result<IOResult<uint32_t>> HashTable::paged_load(uint32_t page) {
  if (paged_pages_[page].cached != kNone) return IOResult<uint32_t>::Done(paged_pages_[page].cached);
  // The page's bytes go into a slot of their own, which keeps its buffer with room for the page
  // to grow before it splits.
  auto install = [&](std::span<const uint8_t> bytes) -> Result<uint32_t> {
    const uint32_t si = TRY(paged_free_slot(kNone));
    PagedSlot& slot = paged_slots_[si];
    slot.bytes.reserve(std::max(kSlotCapacity, bytes.size()));
    slot.bytes.assign(bytes.begin(), bytes.end());
    slot.page = page;
    slot.dirty = false;
    paged_pages_[page].cached = si;
    return si;
  };
  if (paged_pages_[page].disk_len == 0) return IOResult<uint32_t>::Done(TRY(install({})));
  if (paged_read_page_ != page) {
    // A read left by another check must land before its buffer goes.
    if (paged_read_.in_flight && !paged_read_.in_flight->finished()) return IOResult<uint32_t>::IO(*paged_read_.in_flight);
    paged_read_ = ChunkRead{};
    paged_read_page_ = page;
    paged_read_chunks_.assign(1, {paged_pages_[page].at, paged_pages_[page].disk_len});
  }
  uint32_t si = kNone;
  TRY_IO(read_chunk_by_chunk(paged_read_chunks_, paged_read_, [&](std::span<const uint8_t> bytes) -> Result<bool> {
    si = TRY(install(bytes));
    return true;
  }));
  paged_read_ = ChunkRead{};
  paged_read_page_ = kNone;
  if (si == kNone) return make_error(spill_corrupt());
  return IOResult<uint32_t>::Done(si);
}

Result<bool> HashTable::paged_split(uint32_t page, uint64_t h) {
  const unsigned d = paged_pages_[page].depth;
  if (d >= kMaxPagedDepth || paged_pages_.size() >= kNone - 1) return false;
  // The directory doubles only while it stays within a few words per page: a page holding a few
  // long keys stays large instead of splitting until one key is alone, which could take the
  // directory far past the pages.
  if (d == paged_depth_ && paged_dir_.size() >= 8 * paged_pages_.size()) return false;
  const uint32_t si_new = TRY(paged_free_slot(page));
  if (d == paged_depth_) {
    std::vector<uint32_t> doubled(paged_dir_.size() * 2);
    for (size_t i = 0; i < paged_dir_.size(); ++i) doubled[2 * i] = doubled[2 * i + 1] = paged_dir_[i];
    paged_dir_ = std::move(doubled);
    paged_depth_++;
  }
  const uint32_t fresh = uint32_t(paged_pages_.size());
  paged_pages_.push_back(PagedPage{});
  paged_pages_[fresh].depth = uint8_t(d + 1);
  paged_pages_[fresh].cached = si_new;
  paged_pages_[page].depth = uint8_t(d + 1);
  PagedSlot& to = paged_slots_[si_new];
  to.page = fresh;
  to.bytes.clear();
  to.bytes.reserve(kSlotCapacity);
  to.dirty = true;
  to.used = true;
  PagedSlot& from = paged_slots_[paged_pages_[page].cached];
  // Entries whose next hash bit is set move to the new page; the others close up in place (an
  // entry is never written ahead of where it is read).
  uint32_t kept_count = 0, moved_count = 0;
  uint8_t* p = from.bytes.data();
  const size_t n = from.bytes.size();
  size_t kept = 0;
  std::vector<ValueRef> refs(packed_width_);
  // A key of one integer is hashed from its packed bytes as insert_distinct hashes it, without
  // unpacking it into values first.
  const bool one_integer = packed_width_ == 1;
  const uint64_t seed = process_seed() ^ 1;
  for (size_t start = 0, key = 0, at = 0; start < n; start = at) {
    if (!paged_entry_at(p, start, n, key, at)) return make_error(spill_corrupt());
    uint64_t key_hash;
    if (one_integer && p[key] >= 1 && p[key] <= 8 && at - key == size_t(1) + p[key]) {
      const unsigned bytes = p[key];
      uint64_t u = 0;
      for (unsigned b = 0; b < bytes; ++b) u |= uint64_t(p[key + 1 + b]) << (8 * b);
      const unsigned unused = 64 - 8 * bytes;
      const int64_t i = unused ? int64_t(u << unused) >> unused : int64_t(u);
      key_hash = hash_avalanche(mix(seed, mix(2, uint64_t(i))));
    } else {
      unpack_key(p, key, refs);
      key_hash = hash_key(refs);
    }
    if ((paged_spread(key_hash) >> (63 - d)) & 1) {
      to.bytes.insert(to.bytes.end(), p + start, p + at);
      moved_count++;
    } else {
      if (kept != start) std::memmove(p + kept, p + start, at - start);
      kept += at - start;
      kept_count++;
    }
  }
  from.bytes.resize(kept);
  from.dirty = true;
  paged_fit(from);
  paged_pages_[page].count = kept_count;
  paged_pages_[fresh].count = moved_count;
  // The directory entries of the page form a block of 2^(depth - d) around h's; its upper half
  // now reads the new page.
  const size_t span = size_t(1) << (paged_depth_ - d);
  const size_t start = paged_dir_index(h) & ~(span - 1);
  for (size_t j = start + span / 2; j < start + span; ++j) paged_dir_[j] = fresh;
  return true;
}

Result<IOResult<void>> HashTable::paged_append(uint64_t h, const uint8_t* key, size_t len) {
  uint32_t page = paged_dir_[paged_dir_index(h)];
  const uint32_t si = TRY_IO(paged_load(page));
  PagedSlot& slot = paged_slots_[si];
  slot.used = true;
  const size_t n = slot.bytes.size();
  try {
    paged_put_entry(slot.bytes, h, key, len);
  } catch (const std::bad_alloc&) {
    slot.bytes.resize(n);
    return make_error(NerthError::OutOfMemory());
  }
  slot.dirty = true;
  paged_pages_[page].count++;
  const size_t pages_before = paged_pages_.size();
  while (paged_needs_split(page)) {
    if (!TRY(paged_split(page, h))) break;
    page = paged_dir_[paged_dir_index(h)];
  }
  paged_fit(paged_slots_[paged_pages_[page].cached]);
  // A split may have taken the pages past the cache or out of it.
  if (paged_pages_.size() != pages_before) TRY(paged_fit_cache());
  return IOResult<void>::Done();
}

Result<IOResult<bool>> HashTable::paged_insert(uint64_t key_hash, std::span<const ValueRef> key) {
  if (key.size() != packed_width_)
    return make_error(NerthError::InternalError("DISTINCT keys of different widths in one table"));
  // A full batch goes into the pages before the next check.
  if (paged_flushing_) TRY_IO(paged_batch_flush());
  const uint64_t h = paged_spread(key_hash);
  const uint32_t page = paged_dir_[paged_dir_index(h)];
  const size_t filters = paged_filters_.size();
  const bool unseen = !paged_filter_off_ && !paged_filter_may_hold(h);
  try {
    if (unseen && paged_pages_[page].cached == kNone) {
      // New, and its page is not at hand: it waits in the batch.
      paged_batch_add(h, key);
      const size_t held = paged_batch_keys_.size() + paged_batch_.size() * sizeof(BatchKey) +
                          paged_batch_index_.size() * sizeof(uint32_t);
      if (held > mem_budget_ / 4) paged_batch_start_flush();
    } else {
      if (!unseen) {
        if (paged_batch_holds(h, key)) return IOResult<bool>::Done(false);
        const uint32_t si = TRY_IO(paged_load(page));
        const uint8_t tag = uint8_t(h);
        const uint8_t* p = paged_slots_[si].bytes.data();
        const size_t n = paged_slots_[si].bytes.size();
        for (size_t at = 0, k = 0, next = 0; at < n; at = next) {
          // Most keys are shorter than 128 bytes: their length is one byte, stepped over here.
          if (n - at > 2 && p[at + 1] < 0x80) {
            k = at + 2;
            next = k + p[at + 1];
            if (next > n) return make_error(spill_corrupt());
          } else if (!paged_entry_at(p, at, n, k, next)) {
            return make_error(spill_corrupt());
          }
          if (p[at] == tag && packed_key_equals(p, k, key)) return IOResult<bool>::Done(false);
        }
      }
      // The page is cached: the key goes in at once.
      paged_scratch_.clear();
      pack_key(paged_scratch_, key);
      auto appended = TRY(paged_append(h, paged_scratch_.data(), paged_scratch_.size()));
      if (appended.is_io()) return make_error(NerthError::InternalError("DISTINCT page left the cache"));
    }
    paged_filter_add(h);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  paged_count_++;
  // A new filter takes its bytes from the cache.
  if (paged_filters_.size() != filters) TRY(paged_fit_cache());
  return IOResult<bool>::Done(true);
}

Result<IOResult<void>> HashTable::insert(int64_t rowid, std::vector<Value> key_values,
                                         std::vector<Value> payload_values) {
  if (packing_) {
    packing_ = false;
    hash_release(packed_index_);
    hash_release(packed_slots_);
  }
  if (!track_matched_)
    for (const Value& v : key_values)
      if (v.is_null()) return IOResult<void>::Done();
  std::vector<ValueRef> views;
  views.reserve(key_values.size());
  for (const Value& v : key_values) views.push_back(v.as_ref());
  const uint64_t h = hash_key(views);
  try {
    HashEntry e{h, rowid, std::move(key_values), std::move(payload_values)};
    return add_entry(e);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
}

// The row is taken only when it is stored: on I/O pending it stays with the caller.
Result<IOResult<void>> HashTable::add_entry(HashEntry& e) {
  const size_t size = entry_mem_size(e);
  if (parts_.size() == 1 && io_ && mem_used_ + size > mem_budget_) split(size);
  const size_t pi = part_of(e.hash);
  if (parts_.size() > 1 && mem_used_ + size > mem_budget_) {
    const uint64_t before = writes_submitted_;
    TRY(evict_to_fit(pi, size, true));
    if (auto c = TRY(wait_for_writes(before))) return IOResult<void>::IO(std::move(*c));
  }
  Partition& p = parts_[pi];
  if (p.count >= kNone - 1) return make_error(NerthError::OutOfMemory());
  p.entries.push_back(std::move(e));
  p.count++;
  p.mem_bytes += size;
  mem_used_ += size;
  if (track_matched_) p.matched.push_back(false);
  p.last_use = ++clock_;
  if (p.resident || distinct_) {
    p.next_in_chain.push_back(kNone);
    if (p.entries.size() > p.buckets.size() * 2) rebuild_chains(p, p.buckets.size() * 2);
    else link(p, static_cast<uint32_t>(p.entries.size() - 1));
  }
  return IOResult<void>::Done();
}

Result<IOResult<void>> HashTable::finalize_build() {
  if (auto c = TRY(unfinished_write())) return IOResult<void>::IO(std::move(*c));
  probing_ = true;
  return IOResult<void>::Done();
}

void HashTable::split(size_t incoming) {
  Partition one = std::move(parts_[0]);
  size_t P = 0;
  if (fixed_partitions_) {
    VANTU_ASSERT(std::has_single_bit(*fixed_partitions_), "partition count override must be a power of two");
    P = *fixed_partitions_;
  } else {
    const size_t n = one.count;
    const size_t e = n > 0 ? std::max(incoming, mem_used_ / n) : std::max<size_t>(incoming, 1);
    const size_t t = std::max(mem_budget_ / 2, e);
    const size_t r = std::max<size_t>(t / e, 1);
    const size_t k = (n == std::numeric_limits<size_t>::max() ? n : n + 1 + r - 1) / r;
    P = std::bit_ceil(std::min<size_t>(std::max<size_t>(k, 16), 128));
  }
  if (P <= 1) {
    parts_[0] = std::move(one);
    return;
  }
  parts_.assign(P, Partition{});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(P));
  for (size_t i = 0; i < one.entries.size(); ++i) {
    Partition& p = parts_[part_of(one.entries[i].hash)];
    p.mem_bytes += entry_mem_size(one.entries[i]);
    p.entries.push_back(std::move(one.entries[i]));
    if (track_matched_) p.matched.push_back(one.matched[i]);
    p.count++;
  }
  for (Partition& p : parts_) rebuild_chains(p, 64);
}

Result<std::pair<uint64_t, uint64_t>> HashTable::append_to_spill(const std::vector<HashEntry>& rows, size_t from) {
  std::vector<uint8_t> bytes;
  for (size_t i = from; i < rows.size(); ++i) spill_put_entry(bytes, rows[i]);
  return submit_spill_write(bytes);
}

Result<std::pair<uint64_t, uint64_t>> HashTable::submit_spill_write(const std::vector<uint8_t>& bytes,
                                                                     std::optional<uint64_t> at, uint64_t reserve) {
  if (!spill_) spill_ = TRY(TempFile::with_temp_store(io_, temp_store_));
  // Appended writes may reserve room after their bytes (zeros) for a later write in place.
  const size_t want = at ? bytes.size() : std::max<size_t>(bytes.size(), reserve);
  // Not zero-filled: the bytes and the zeros after them cover it.
  auto buf = std::make_shared<Buffer>(
      want == 0 ? Buffer::new_temporary(0) : Buffer(HeapBlock{std::unique_ptr<uint8_t[]>(new uint8_t[want]), want}));
  std::memcpy(buf->as_mut_ptr(), bytes.data(), bytes.size());
  if (want > bytes.size()) std::memset(buf->as_mut_ptr() + bytes.size(), 0, want - bytes.size());
  auto failed = std::make_shared<bool>(false);
  Completion c = Completion::new_write([failed, want](CompletionOutcome o) {
    if (!o.has_value() || uint64_t(*o) < want) *failed = true;
  });
  const uint64_t offset = at.value_or(spill_end_);
  Completion started = TRY(spill_->file()->pwrite(offset, std::move(buf), c));
  writes_.push_back(Write{std::move(started), std::move(failed)});
  ++writes_submitted_;
  if (!at) spill_end_ += want;
  return std::pair<uint64_t, uint64_t>{offset, bytes.size()};
}

Result<std::optional<Completion>> HashTable::unfinished_write() {
  // The writes still in flight move to the front in one pass: a long list of landed writes costs
  // one step each, not a shift of the whole list each.
  std::optional<Completion> pending;
  size_t keep = 0;
  for (size_t i = 0; i < writes_.size(); ++i) {
    Write& w = writes_[i];
    if (!w.completion.finished()) {
      if (!pending) pending = w.completion;
      if (keep != i) writes_[keep] = std::move(w);
      ++keep;
      continue;
    }
    // A failed write keeps failing every later wait: its rows are lost.
    if (*w.failed) {
      writes_.erase(writes_.begin() + static_cast<ptrdiff_t>(keep), writes_.begin() + static_cast<ptrdiff_t>(i));
      return make_error(NerthError::InternalError("hash join spill I/O failure"));
    }
  }
  writes_.erase(writes_.begin() + static_cast<ptrdiff_t>(keep), writes_.end());
  return pending;
}

Result<std::optional<Completion>> HashTable::wait_for_writes(uint64_t writes_before) {
  if (writes_submitted_ == writes_before) return std::optional<Completion>();
  return unfinished_write();
}

template <class Take>
Result<IOResult<void>> HashTable::read_chunk_by_chunk(const std::vector<std::pair<uint64_t, uint64_t>>& chunks,
                                                      ChunkRead& r, Take&& take) {
  for (;;) {
    if (r.in_flight) {
      if (!r.in_flight->finished()) return IOResult<void>::IO(*r.in_flight);
      r.in_flight.reset();
      const uint64_t length = chunks.at(r.next).second;
      std::shared_ptr<Buffer> buf = std::move(r.buffer);
      if (*r.got < 0) return make_error(NerthError::InternalError("hash join spill I/O failure"));
      if (static_cast<uint64_t>(*r.got) != length) return make_error(spill_corrupt());
      spill_bytes_read_ += length;
      const bool more = TRY(take(buf->as_slice().first(length)));
      r.next = more ? r.next + 1 : chunks.size();
    }
    if (r.next >= chunks.size()) return IOResult<void>::Done();
    // A chunk is read only once every write has landed, the staged blocks written first.
    TRY(count_write_stage());
    if (auto c = TRY(unfinished_write())) return IOResult<void>::IO(std::move(*c));
    if (!spill_) return make_error(spill_corrupt());
    const auto [offset, length] = chunks[r.next];
    // Not zero-filled: the read overwrites every byte that is used.
    r.buffer = std::make_shared<Buffer>(
        length == 0 ? Buffer::new_temporary(0) : Buffer(HeapBlock{std::unique_ptr<uint8_t[]>(new uint8_t[length]), length}));
    r.got = std::make_shared<int64_t>(-1);
    Completion c = Completion::new_read(r.buffer, [got = r.got](ReadOutcome o) -> std::optional<CompletionError> {
      if (o.has_value()) *got = o->bytes_read;
      return std::nullopt;
    });
    r.in_flight = TRY(spill_->file()->pread(offset, c));
  }
}

Result<IOResult<void>> HashTable::read_chunks(const std::vector<std::pair<uint64_t, uint64_t>>& chunks,
                                              ChunkReader& r) {
  return read_chunk_by_chunk(chunks, r, [&r](std::span<const uint8_t> bytes) -> Result<bool> {
    Reader in{bytes};
    while (in.ok && in.pos < bytes.size()) {
      HashEntry e;
      e.hash = in.u64();
      e.rowid = static_cast<int64_t>(in.u64());
      const uint32_t nk = in.u32(), np = in.u32();
      if (!in.ok || nk > bytes.size() || np > bytes.size()) return make_error(spill_corrupt());
      for (uint32_t i = 0; i < nk && in.ok; ++i) e.key_values.push_back(in.value());
      for (uint32_t i = 0; i < np && in.ok; ++i) e.payload_values.push_back(in.value());
      if (!in.ok) return make_error(spill_corrupt());
      r.bytes += entry_mem_size(e);
      r.rows.push_back(std::move(e));
    }
    return true;
  });
}

Result<void> HashTable::write_out(size_t pi) {
  if (distinct_) return write_out_slots(pi);
  Partition& p = parts_[pi];
  const size_t from = p.resident ? p.persisted : 0;
  if (p.entries.size() > from) p.chunks.push_back(TRY(append_to_spill(p.entries, from)));
  p.persisted = p.count;
  mem_used_ -= p.mem_bytes;
  p.mem_bytes = 0;
  hash_release(p.entries);
  hash_release(p.buckets);
  hash_release(p.tails);
  hash_release(p.next_in_chain);
  p.resident = false;
  return {};
}

size_t HashTable::slot_of(const Partition& p, uint64_t hash) const {
  if (p.slot_bits == 0) return 0;
  // The bits after the partition's: the top ones when there is a single partition.
  const unsigned part_bits = parts_.size() == 1 ? 0 : 64 - shift_;
  return static_cast<size_t>((hash << part_bits) >> (64 - p.slot_bits));
}

Result<void> HashTable::write_out_slots(size_t pi) {
  Partition& p = parts_[pi];
  if (!p.entries.empty()) {
    // The directory grows with the partition: a slot holds about kSlotBytes of rows (kSlotBytes
    // to twice that), so that a check reads a bounded amount however large the input.
    const uint64_t total = p.disk_bytes + p.mem_bytes;
    const unsigned part_bits = parts_.size() == 1 ? 0 : 64 - shift_;
    if (p.slots.empty()) p.slots.resize(1);
    while ((uint64_t(1) << p.slot_bits) * kSlotBytes * 2 < total && p.slot_bits + part_bits < 48) {
      // Slot i becomes 2i and 2i + 1, both still reading i's chunks until rewritten.
      std::vector<Slot> doubled(p.slots.size() * 2);
      for (size_t i = 0; i < p.slots.size(); ++i) {
        const bool shared = !p.slots[i].chunks.empty();
        doubled[2 * i] = Slot{p.slots[i].chunks, shared, 0, 0};
        doubled[2 * i + 1] = Slot{std::move(p.slots[i].chunks), shared, 0, 0};
      }
      p.slots = std::move(doubled);
      p.slot_bits++;
    }
    // One write of the rows grouped by slot; each slot gets its range as a chunk.
    std::vector<size_t> slot_at(p.entries.size()), order(p.entries.size());
    std::vector<size_t> start(p.slots.size() + 1, 0);
    for (size_t i = 0; i < p.entries.size(); ++i) start[(slot_at[i] = slot_of(p, p.entries[i].hash)) + 1]++;
    for (size_t s = 0; s < p.slots.size(); ++s) start[s + 1] += start[s];
    {
      std::vector<size_t> fill(start.begin(), start.end() - 1);
      for (size_t i = 0; i < p.entries.size(); ++i) order[fill[slot_at[i]]++] = i;
    }
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, std::pair<uint64_t, uint64_t>>> ranges;  // slot, (offset in bytes, length)
    for (size_t s = 0, k = 0; s < p.slots.size(); ++s) {
      if (start[s] == start[s + 1]) continue;
      const size_t from = bytes.size();
      for (; k < start[s + 1]; ++k) spill_put_entry(bytes, p.entries[order[k]]);
      ranges.push_back({s, {from, bytes.size() - from}});
    }
    const auto [offset, length] = TRY(submit_spill_write(bytes));
    (void)length;
    for (const auto& [s, range] : ranges) p.slots[s].chunks.push_back({offset + range.first, range.second});
    p.disk_bytes += bytes.size();
  }
  p.persisted = p.count;
  mem_used_ -= p.mem_bytes;
  p.mem_bytes = 0;
  hash_release(p.entries);
  hash_release(p.next_in_chain);
  rebuild_chains(p, 16);
  p.resident = false;
  return {};
}

Result<IOResult<bool>> HashTable::find_on_disk(size_t pi, uint64_t hash, std::span<const ValueRef> key) {
  Partition& p = parts_[pi];
  const size_t s = slot_of(p, hash);
  if (s >= p.slots.size() || p.slots[s].chunks.empty()) return IOResult<bool>::Done(false);
  SlotReader& r = p.slot_read;
  if (r.slot != s) {
    // A read left by another check must land before its buffer goes.
    if (r.in_flight && !r.in_flight->finished()) return IOResult<bool>::IO(*r.in_flight);
    r = SlotReader{};
    r.slot = s;
  }
  // A slot still holding its siblings' rows, or split into many chunks, is written again as one
  // chunk of its own rows.
  const bool rewrite = p.slots[s].shared || p.slots[s].chunks.size() > kMaxSlotChunks;
  // Each chunk is searched where it landed; only the rows a rewrite keeps are copied.
  TRY_IO(read_chunk_by_chunk(p.slots[s].chunks, r, [&](std::span<const uint8_t> bytes) -> Result<bool> {
    Reader in{bytes};
    // Without a rewrite the search ends at the key.
    while (in.pos < bytes.size() && (rewrite || !r.found)) {
      const size_t at = in.pos;
      const uint64_t h = in.u64();
      in.u64();
      const uint32_t nk = in.u32(), np = in.u32();
      if (!in.ok) return make_error(spill_corrupt());
      if (h == hash && !r.found && nk == key.size()) {
        std::vector<Value> stored;
        for (uint32_t i = 0; i < nk && in.ok; ++i) stored.push_back(in.value());
        if (!in.ok) return make_error(spill_corrupt());
        r.found = keys_equal(stored, key);
      } else {
        for (uint32_t i = 0; i < nk; ++i)
          if (!spill_skip_value(in)) return make_error(spill_corrupt());
      }
      for (uint32_t i = 0; i < np; ++i)
        if (!spill_skip_value(in)) return make_error(spill_corrupt());
      if (rewrite && slot_of(p, h) == s) r.own.insert(r.own.end(), bytes.begin() + at, bytes.begin() + in.pos);
    }
    return rewrite || !r.found;
  }));
  const bool found = r.found;
  std::vector<uint8_t> own = std::move(r.own);
  p.slot_read = SlotReader{};
  Slot& slot = p.slots[s];
  if (rewrite) {
    // Written over the slot's own room when it fits (nothing else reads that room: every read
    // waits for the writes in flight), else appended with room to grow to twice its size, so that
    // the file holds a bounded multiple of the rows however often slots are rewritten.
    const bool in_place = !slot.shared && slot.room >= own.size() && !own.empty();
    slot.chunks.clear();
    if (!own.empty()) {
      if (in_place) {
        slot.chunks.push_back(TRY(submit_spill_write(own, slot.room_at, 0)));
      } else {
        slot.chunks.push_back(TRY(submit_spill_write(own, std::nullopt, 2 * own.size())));
        slot.room_at = slot.chunks.back().first;
        slot.room = 2 * own.size();
      }
    }
    slot.shared = false;
  }
  return IOResult<bool>::Done(found);
}

Result<IOResult<void>> HashTable::make_resident(size_t pi) {
  parts_[pi].last_use = ++clock_;
  if (parts_[pi].resident) return IOResult<void>::Done();
  TRY_IO(read_chunks(parts_[pi].chunks, parts_[pi].load));
  Partition& p = parts_[pi];
  ChunkReader loaded = std::move(p.load);
  p.load = ChunkReader{};
  if (loaded.rows.size() != p.persisted) return make_error(spill_corrupt());
  // The rows that waited in memory follow the ones read back, in insertion order.
  for (HashEntry& e : p.entries) loaded.rows.push_back(std::move(e));
  p.entries = std::move(loaded.rows);
  p.resident = true;
  p.mem_bytes += loaded.bytes;
  mem_used_ += loaded.bytes;
  rebuild_chains(p, 64);
  // The writes this makes are waited for by the next read.
  TRY(evict_to_fit(pi, 0, false));
  return IOResult<void>::Done();
}

Result<void> HashTable::evict_to_fit(size_t keep, size_t incoming, bool largest_first) {
  while (mem_used_ + incoming > mem_budget_) {
    size_t victim = parts_.size();
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i == keep || parts_[i].mem_bytes == 0) continue;
      if (victim == parts_.size()) victim = i;
      else if (largest_first ? parts_[i].mem_bytes > parts_[victim].mem_bytes
                             : parts_[i].last_use < parts_[victim].last_use)
        victim = i;
    }
    if (victim == parts_.size()) return {};
    TRY(write_out(victim));
  }
  return {};
}

const HashEntry* HashTable::scan_chain(uint32_t from) {
  const std::span<const ValueRef> views(probe_views_);
  const Partition& p = parts_[current_part_];
  for (uint32_t i = from; i != kNone; i = p.next_in_chain[i]) {
    const HashEntry& e = p.entries[i];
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

Result<IOResult<const HashEntry*>> HashTable::probe(std::span<const ValueRef> key) {
  using R = IOResult<const HashEntry*>;
  current_ = kNone;
  for (ValueRef v : key)
    if (v.is_null()) return R::Done(nullptr);
  // The keys are copied into the previous probe's values, whose text and blob buffers take them
  // without allocating when large enough.
  probe_keys_.resize(key.size());
  probe_views_.resize(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    TRY(probe_keys_[i].assign_copy(key[i]));
    probe_views_[i] = probe_keys_[i].as_ref();
  }
  probe_hash_ = hash_key(key);
  current_part_ = part_of(probe_hash_);
  if (parts_[current_part_].count == 0) return R::Done(nullptr);
  TRY_IO(make_resident(current_part_));
  const Partition& p = parts_[current_part_];
  return R::Done(scan_chain(p.buckets[probe_hash_ & (p.buckets.size() - 1)]));
}

const HashEntry* HashTable::next_match() {
  if (current_ == kNone) return nullptr;
  return scan_chain(parts_[current_part_].next_in_chain[current_]);
}

void HashTable::mark_current_matched() {
  if (track_matched_ && current_ != kNone) parts_[current_part_].matched[current_] = true;
}

void HashTable::begin_probe_pass() {
  for (Partition& p : parts_) std::fill(p.matched.begin(), p.matched.end(), false);
  drop_deferred();
}

void HashTable::drop_deferred() {
  for (Partition& p : parts_) {
    hash_release(p.deferred);
    p.deferred_chunks.clear();
    p.deferred_count = 0;
    p.deferred_bytes = 0;
  }
  deferred_mem_ = 0;
  grace_parts_.clear();
  grace_pos_ = 0;
  hash_release(grace_rows_);
  grace_row_pos_ = 0;
  grace_reader_ = ChunkReader{};
}

void HashTable::begin_unmatched() {
  unmatched_part_ = in_grace_pass() ? grace_parts_[grace_pos_] : 0;
  unmatched_pos_ = 0;
}

Result<IOResult<const HashEntry*>> HashTable::next_unmatched() {
  using R = IOResult<const HashEntry*>;
  if (!track_matched_) return R::Done(nullptr);
  const bool grace = in_grace_pass();
  const size_t end = grace ? grace_parts_[grace_pos_] + 1 : parts_.size();
  for (; unmatched_part_ < end; ++unmatched_part_, unmatched_pos_ = 0) {
    Partition& p = parts_[unmatched_part_];
    if (!grace && p.deferred_count > 0) continue;
    while (unmatched_pos_ < p.count) {
      const size_t i = unmatched_pos_;
      if (p.matched[i]) {
        ++unmatched_pos_;
        continue;
      }
      TRY_IO(make_resident(unmatched_part_));
      ++unmatched_pos_;
      return R::Done(&parts_[unmatched_part_].entries[i]);
    }
  }
  return R::Done(nullptr);
}

Result<IOResult<bool>> HashTable::defer_if_spilled(std::span<const ValueRef> key, int64_t probe_rowid) {
  using R = IOResult<bool>;
  if (parts_.size() == 1 || in_grace_pass()) return R::Done(false);
  for (ValueRef v : key)
    if (v.is_null()) return R::Done(false);
  const uint64_t h = hash_key(key);
  const size_t pi = part_of(h);
  if (parts_[pi].resident || parts_[pi].count == 0) return R::Done(false);
  HashEntry e{h, probe_rowid, {}, {}};
  e.key_values.reserve(key.size());
  for (ValueRef v : key) e.key_values.push_back(v.to_owned());
  const size_t size = entry_mem_size(e);
  // Set-aside rows share the budget's scale: past it those held so far go to the spill file
  // first, and this row waits for the writes.
  if (deferred_mem_ > 0 && deferred_mem_ + size > mem_budget_) {
    const uint64_t before = writes_submitted_;
    TRY(flush_deferred());
    if (auto c = TRY(wait_for_writes(before))) return R::IO(std::move(*c));
  }
  Partition& p = parts_[pi];
  p.deferred.push_back(std::move(e));
  p.deferred_count++;
  p.deferred_bytes += size;
  deferred_mem_ += size;
  return R::Done(true);
}

Result<void> HashTable::flush_deferred() {
  for (Partition& p : parts_) {
    if (p.deferred.empty()) continue;
    p.deferred_chunks.push_back(TRY(append_to_spill(p.deferred, 0)));
    hash_release(p.deferred);
    p.deferred_bytes = 0;
  }
  deferred_mem_ = 0;
  return {};
}

bool HashTable::grace_begin() {
  grace_parts_.clear();
  for (size_t i = 0; i < parts_.size(); ++i)
    if (parts_[i].deferred_count > 0) grace_parts_.push_back(i);
  grace_pos_ = 0;
  hash_release(grace_rows_);
  grace_row_pos_ = 0;
  return !grace_parts_.empty();
}

Result<IOResult<bool>> HashTable::grace_load_current_partition() {
  using R = IOResult<bool>;
  if (!in_grace_pass()) return R::Done(false);
  const size_t pi = grace_parts_[grace_pos_];
  TRY_IO(make_resident(pi));
  Partition& p = parts_[pi];
  TRY_IO(read_chunks(p.deferred_chunks, grace_reader_));
  grace_rows_ = std::move(grace_reader_.rows);
  grace_reader_ = ChunkReader{};
  // The rows still in memory were set aside after those in the file.
  for (HashEntry& e : p.deferred) grace_rows_.push_back(std::move(e));
  if (grace_rows_.size() != p.deferred_count) return make_error(spill_corrupt());
  deferred_mem_ -= p.deferred_bytes;
  hash_release(p.deferred);
  p.deferred_bytes = 0;
  grace_row_pos_ = 0;
  return R::Done(true);
}

const HashEntry* HashTable::grace_next_probe() {
  if (grace_row_pos_ >= grace_rows_.size()) return nullptr;
  return &grace_rows_[grace_row_pos_++];
}

bool HashTable::grace_advance_partition() {
  if (!in_grace_pass()) return false;
  Partition& p = parts_[grace_parts_[grace_pos_]];
  p.deferred_chunks.clear();
  p.deferred_count = 0;
  hash_release(grace_rows_);
  grace_row_pos_ = 0;
  if (++grace_pos_ < grace_parts_.size()) return true;
  grace_parts_.clear();
  grace_pos_ = 0;
  return false;
}

bool HashTable::only_packed_since_clear() const {
  if (!packing_ || paged_ || counting_ || spill_ || spill_end_ != 0 || packed_index_.size() != initial_buckets_ ||
      packed_slots_.size() != packed_count_ || parts_.size() != 1 || !writes_.empty() || !grace_parts_.empty() ||
      !grace_rows_.empty() || probing_ || current_ != kNone || deferred_mem_ != 0 || mem_used_ != 0 || shift_ != 0 ||
      grace_pos_ != 0 || grace_row_pos_ != 0 || !paged_dir_.empty() || !paged_pages_.empty() || paged_count_ != 0)
    return false;
  // The one partition as clear() leaves it: no row ever went into it.
  const Partition& p = parts_[0];
  return p.entries.capacity() == 0 && p.next_in_chain.empty() && p.matched.empty() && p.count == 0 &&
         p.persisted == 0 && p.chunks.empty() && p.mem_bytes == 0 && p.resident && p.deferred.empty() &&
         p.deferred_chunks.empty() && p.deferred_count == 0 && p.deferred_bytes == 0 && p.slots.empty() &&
         p.disk_bytes == 0 && p.buckets.size() == initial_buckets_ && p.tails.size() == initial_buckets_;
}

void HashTable::clear() {
  if (only_packed_since_clear()) {
    for (uint32_t i : packed_slots_) packed_index_[i] = 0;
    packed_slots_.clear();
    // A small key buffer is kept for the next group; a large one goes back.
    if (packed_keys_.capacity() > 16 * 1024) hash_release(packed_keys_);
    else packed_keys_.clear();
    packed_count_ = 0;
    spill_bytes_read_ = 0;
    unmatched_part_ = unmatched_pos_ = 0;
    current_part_ = 0;
    return;
  }
  packing_ = true;
  counting_ = false;
  counted_new_ = 0;
  hash_release(count_level_);
  count_parent_depth_ = 0;
  count_bits_ = kCountBits;
  count_split_ = false;
  count_finishing_ = false;
  count_reading_ = false;
  count_done_ = false;
  hash_release(count_stack_);
  count_bucket_ = CountBucket{};
  count_read_ = ChunkRead{};
  count_total_ = 0;
  hash_release(count_compact_queue_);
  count_compacting_ = false;
  count_compact_full_ = false;
  count_compact_seen_ = 0;
  count_compact_read_ = ChunkRead{};
  hash_release(count_free_);
  hash_release(count_stage_);
  paged_ = false;
  hash_release(paged_dir_);
  paged_depth_ = 0;
  hash_release(paged_pages_);
  hash_release(paged_slots_);
  paged_hand_ = 0;
  paged_count_ = 0;
  paged_read_chunks_.clear();
  paged_read_ = ChunkRead{};
  paged_read_page_ = kNone;
  hash_release(paged_filters_);
  paged_filter_keys_ = 0;
  paged_filter_off_ = false;
  paged_filter_last_ = false;
  hash_release(paged_batch_);
  hash_release(paged_batch_keys_);
  hash_release(paged_batch_index_);
  paged_flushing_ = false;
  paged_flush_pos_ = 0;
  hash_release(packed_keys_);
  packed_slots_.clear();
  packed_count_ = 0;
  if (packed_index_.size() == initial_buckets_) std::fill(packed_index_.begin(), packed_index_.end(), 0);
  else packed_index_.assign(initial_buckets_, 0);
  parts_.assign(1, Partition{});
  shift_ = 0;
  rebuild_chains(parts_[0], initial_buckets_);
  mem_used_ = 0;
  spill_.reset();
  spill_end_ = 0;
  spill_bytes_read_ = 0;
  writes_.clear();
  probing_ = false;
  current_ = kNone;
  current_part_ = 0;
  unmatched_part_ = unmatched_pos_ = 0;
  deferred_mem_ = 0;
  grace_parts_.clear();
  grace_pos_ = 0;
  hash_release(grace_rows_);
  grace_row_pos_ = 0;
  grace_reader_ = ChunkReader{};
}

}  // namespace vantu::core
