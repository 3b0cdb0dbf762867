// Rows of the B-tree write tests: a table t(a INTEGER, b BLOB), its index entries (a, b, rowid),
// and deterministic filler bytes for the blobs. Test-only (uses GoogleTest's checks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "engine/types/record.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::storage::btree::testing {

// n bytes that depend on `seed` and their position.
inline std::vector<uint8_t> filler(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((seed * 2654435761u + i * 40503u) >> 7);
  return b;
}

inline ImmutableRecord make_record(std::vector<Value> values) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(values));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// A table row: (a INTEGER, b BLOB).
inline ImmutableRecord row_record(int64_t a, const std::vector<uint8_t>& b) {
  return make_record({Value::integer(a), Value::from_blob(b)});
}
// Its index entry: (a, b, rowid).
inline ImmutableRecord index_record(int64_t a, const std::vector<uint8_t>& b, int64_t rowid) {
  return make_record({Value::integer(a), Value::from_blob(b), Value::integer(rowid)});
}

}  // namespace vantu::core::storage::btree::testing
