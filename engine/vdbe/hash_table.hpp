// The hash table of a run: the build rows of a hash join (probed by key, with a matched flag per
// row for outer joins) or the set of keys of a DISTINCT (insert_distinct answers whether a key was
// new). Keys are lists of values compared column by column under each column's collation.
//
// Invariants:
//   1. Keys that compare equal hash equal: texts hash through their collation's folding (ASCII
//      case for NOCASE, trailing spaces for RTRIM; locale collations hash every text alike),
//      numbers by value (an integral float hashes as the integer). The seed is drawn once per
//      process.
//   2. The table owns copies of its keys and payloads; the caller's values are only borrowed.
//   3. The bucket array doubles whenever the rows outnumber twice the buckets, so a chain stays
//      short however large the build; rows keep their insertion order within a chain.
//   4. A join key holding NULL never matches; DISTINCT treats two NULLs as equal.
// Owned by one program state; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// One stored row: its key hash, the build row's rowid (0 for DISTINCT), its keys and payload.
struct HashEntry {
  uint64_t hash = 0;
  int64_t rowid = 0;
  std::vector<Value> key_values;
  std::vector<Value> payload_values;
};

struct HashTableConfig {
  size_t initial_buckets = 1024;
  std::vector<CollationSeq> collations;
  bool track_matched = false;
};

class HashTable {
 public:
  explicit HashTable(std::vector<CollationSeq> collations) : HashTable(HashTableConfig{.collations = std::move(collations)}) {}
  explicit HashTable(HashTableConfig config);

  // ---- DISTINCT ----
  // Inserts the key when no equal key is present; true when it was new.
  Result<bool> insert_distinct(std::span<const ValueRef> key);

  // ---- join build ----
  // Stores a build row. A row whose key holds NULL can never match: it is dropped unless the
  // table tracks matches (an outer join still produces it as unmatched).
  Result<void> insert(int64_t rowid, std::vector<Value> key_values, std::vector<Value> payload_values);
  // Ends the build; probing may begin.
  void finalize_build() { probing_ = true; }
  bool probing() const { return probing_; }

  // ---- join probe ----
  // The first stored row whose keys equal `key` (none when a key is NULL); the next ones through
  // next_match. Returned entries stay valid until the table changes.
  const HashEntry* probe(std::span<const ValueRef> key);
  const HashEntry* next_match();
  // Marks the entry last returned by probe or next_match as matched.
  void mark_current_matched();
  void reset_matched();
  // Walks the entries never marked matched, in insertion order: begin_unmatched, then
  // next_unmatched until none.
  void begin_unmatched() { unmatched_pos_ = 0; }
  const HashEntry* next_unmatched();

  // Empties the table (keeping its configuration) for a new build or DISTINCT pass.
  void clear();
  size_t size() const { return entries_.size(); }
  size_t bucket_count() const { return buckets_.size(); }

  uint64_t hash_key(std::span<const ValueRef> key) const;
  bool keys_equal(std::span<const Value> stored, std::span<const ValueRef> key) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  CollationSeq collation_at(size_t i) const { return i < collations_.size() ? collations_[i] : CollationSeq::Binary(); }
  Result<void> add_entry(int64_t rowid, std::vector<Value> key_values, std::vector<Value> payload_values);
  void link(uint32_t idx);
  void grow();
  const HashEntry* scan_chain(uint32_t from);

  std::vector<CollationSeq> collations_;
  bool track_matched_ = false;
  size_t initial_buckets_ = 1024;
  std::vector<HashEntry> entries_;
  std::vector<bool> matched_;
  // Chains: each bucket holds its first entry, each entry the next entry of its bucket.
  std::vector<uint32_t> buckets_, tails_, next_in_chain_;
  bool probing_ = false;
  // The probe in progress: its keys, hash, and the entry last returned (kNone: none).
  std::vector<Value> probe_keys_;
  uint64_t probe_hash_ = 0;
  uint32_t current_ = kNone;
  size_t unmatched_pos_ = 0;
};

}  // namespace vantu::core
