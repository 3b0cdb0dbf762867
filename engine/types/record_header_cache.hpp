// The parsed header of the row a cursor reads: serial types and body offsets of its columns, read
// once per row instead of once per column.
//
// Invariants:
//   1. What is cached is a function of the header bytes alone, and a copy of those bytes is kept:
//      a payload whose header differs in any byte (another row, the same row rewritten) is parsed
//      again, whatever its address or length.
//   2. Serial types are read only as far as the highest column asked for.
//   3. Anything out of the ordinary (a malformed header, a reserved serial type before the column,
//      a body beyond the payload) answers Slow: the caller reads the column with the plain readers
//      of record_read.hpp, which report the exact error.
// Owned by one cursor; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/types/value.hpp"

namespace vantu::core {

class RecordHeaderCache {
 public:
  enum class Read : uint8_t { Ok, Missing, Slow };

  // Column `idx` of the record `payload` into `out` (Ok), or Missing when it has fewer columns.
  Read column(std::span<const uint8_t> payload, size_t idx, ValueRef& out);

 private:
  void reset(std::span<const uint8_t> payload);

  bool bad_header_ = true;
  bool done_ = false;  // every serial type is read, or a malformed varint ended the count
  size_t hdr_pos_ = 0;
  size_t hdr_end_ = 0;
  uint64_t next_off_ = 0;  // body offset of the next column to be parsed (saturating)
  size_t first_reserved_ = SIZE_MAX;
  std::vector<uint8_t> header_;  // the header bytes the rest describes
  std::vector<uint64_t> types_;
  std::vector<uint64_t> offsets_;
};

}  // namespace vantu::core
