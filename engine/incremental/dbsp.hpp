// Z-sets of the incremental views: rows with a stable 128-bit content hash (`HashableRow`,
// `Hash128`), lists of weighted changes (`Delta`), the two inputs of a binary operator
// (`DeltaPair`) and the consolidated, sorted Z-set that is looked up by row id (`SimpleZSet`).
//
// A weight counts copies: positive weights are copies present, negative ones copies withdrawn.
//
// Invariants:
//   1. A row never changes after it is built; its hash is the version-5 UUID (DNS namespace) of
//      the row id followed by its values, so it is the same in every process and connection.
//   2. A SimpleZSet holds no entry of weight 0.
// Pure values: any thread, no shared state.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/types/compare.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::incremental {

// The 16 bytes of a version-5 UUID computed from a list of values.
class Hash128 {
 public:
  Hash128() = default;
  explicit Hash128(std::array<uint8_t, 16> bytes) : bytes_(bytes) {}

  // The UUID of the values' tagged text form (see dbsp.cpp).
  static Hash128 hash_values(std::span<const Value> values);
  // The version-5 UUID (DNS namespace) of any name.
  static Hash128 of_name(std::string_view name);
  // The name the UUID is computed from: exposed so tests can check the serialisation.
  static std::string hash_name(std::span<const Value> values);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // 6ba7b810-9dad-51d1-...: the UUID's text form.
  std::string to_uuid_string() const;
  // Hash128 { uuid: 6ba7b810-... }
  std::string debug_string() const;
  // The first eight bytes, for hash maps.
  size_t short_hash() const;

  friend bool operator==(const Hash128&, const Hash128&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// One row of a Z-set: its row id, its values, and the content hash of both.
class HashableRow {
 public:
  HashableRow(int64_t rowid, std::vector<Value> values);

  int64_t rowid() const { return rowid_; }
  const std::vector<Value>& values() const { return values_; }
  const Hash128& cached_hash() const { return cached_hash_; }

  // Equal: same row id, same number of values, pairwise equal values and equal hashes.
  friend bool operator==(const HashableRow& a, const HashableRow& b);
  // By row id, then the values under the engine's value order; a prefix comes first.
  friend std::strong_ordering operator<=>(const HashableRow& a, const HashableRow& b);

  std::string debug_string() const;

 private:
  int64_t rowid_;
  std::vector<Value> values_;
  Hash128 cached_hash_;
};

// Hash maps and sets keyed by rows hash only the cached hash.
struct HashableRowHash {
  size_t operator()(const HashableRow& r) const { return r.cached_hash().short_hash(); }
};

// A list of weighted changes in arrival order, not consolidated.
struct Delta {
  std::vector<std::pair<HashableRow, int64_t>> changes;

  void insert(int64_t rowid, std::vector<Value> values) { changes.emplace_back(HashableRow(rowid, std::move(values)), 1); }
  void remove(int64_t rowid, std::vector<Value> values) { changes.emplace_back(HashableRow(rowid, std::move(values)), -1); }
  void push(HashableRow row, int64_t weight) { changes.emplace_back(std::move(row), weight); }
  void extend(const Delta& other) { changes.insert(changes.end(), other.changes.begin(), other.changes.end()); }
  bool is_empty() const { return changes.empty(); }
  size_t len() const { return changes.size(); }
  // The same changes with equal rows merged and zero weights dropped, in row order.
  Delta consolidated() const;
};

// The deltas arriving on an operator's first and second input.
struct DeltaPair {
  Delta left;
  Delta right;
};

// A consolidated Z-set sorted by the row order; built once from a delta, then only read.
class SimpleZSet {
 public:
  static SimpleZSet from_delta(const Delta& delta);

  // Every row (with its weight) of the row id the seek operator picks among those present.
  std::vector<std::pair<HashableRow, int64_t>> seek(int64_t key, SeekOp op) const;

  const std::map<HashableRow, int64_t>& entries() const { return entries_; }
  bool is_empty() const { return entries_.empty(); }
  size_t len() const { return entries_.size(); }

 private:
  std::map<HashableRow, int64_t> entries_;
};

}  // namespace vantu::core::incremental
