// Reading columns straight out of record payloads: the lazy column iterator `ValueIterator` and the
// free readers (one column, two, three, all, the last, the count, whether any is NULL).
//
// Invariants:
//   1. Results borrow text and blob bytes from the payload (values_owned alone copies); nothing is
//      cached between reads, every read starts again from the header size.
//   2. Reaching column i walks i serial types and sums their body sizes; skipped bodies are never
//      decoded. Single-column reads allocate nothing.
//   3. Every malformed payload gives an error value (or none, for the lenient readers); no reader
//      asserts on stored bytes or reads outside the payload.
// Stateless functions over borrowed bytes; an iterator belongs to the thread that uses it.
#pragma once

#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/types/record.hpp"

namespace vantu::core {

// Decodes one column body of serial type `st` from `bytes` (the column's start to the payload's
// end): the view and the bytes taken, or the Corrupt error of the column readers.
Result<std::pair<ValueRef, size_t>> read_value_serial_type(std::span<const uint8_t> bytes, uint64_t st);

// The lazy iterator over the columns of a payload that passed the header check.
class ValueIterator {
 public:
  // Performs the header check and fails as it does.
  static Result<ValueIterator> new_(std::span<const uint8_t> payload);

  // The next column: its view, its error, or none when the header is used up. A malformed
  // serial-type varint finishes the iterator; a body that fails to decode leaves the body position
  // where that column began, and iteration may go on.
  Result<std::optional<ValueRef>> next();
  // Skips n columns (measuring them from their serial types only), then gives the next one.
  Result<std::optional<ValueRef>> nth(size_t n);
  // The number of remaining serial types, stopping quietly at a malformed varint.
  size_t count_remaining() const;
  size_t size_hint() const { return count_remaining(); }

  // The hot-path form of next(): false at the end; otherwise `out` or `err` is set (err only when
  // the column failed, leaving `out` untouched).
  bool next_raw(ValueRef& out, std::optional<NerthError>& err);

 private:
  ValueIterator(std::span<const uint8_t> payload, RecordLayout layout)
      : payload_(payload), hdr_pos_(layout.header_pos), hdr_end_(layout.body_start), body_pos_(layout.body_start) {}

  std::span<const uint8_t> payload_;
  size_t hdr_pos_;
  size_t hdr_end_;
  size_t body_pos_;
};

namespace record {

// Column `idx`: InternalError "Record is invalidated" for an empty payload, the header check's
// errors, InternalError "Index out of bounds" for a missing column, or the column's error.
Result<ValueRef> value(std::span<const uint8_t> payload, size_t idx);
// The same walk; every failure and a missing column give none.
std::optional<ValueRef> value_opt(std::span<const uint8_t> payload, size_t idx);
// Every column in order, or the first error.
Result<std::vector<ValueRef>> values(std::span<const uint8_t> payload);
Result<std::vector<Value>> values_owned(std::span<const uint8_t> payload);
// The last column's view or error; none for a record without columns.
Result<std::optional<ValueRef>> last_value(std::span<const uint8_t> payload);
// Columns i < j (and k); InternalError "index out of bound" when one does not exist.
Result<std::pair<ValueRef, ValueRef>> two_values(std::span<const uint8_t> payload, size_t i, size_t j);
Result<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(std::span<const uint8_t> payload, size_t i, size_t j,
                                                              size_t k);
// Columns start up to (not including) end, clamped to the columns that exist.
Result<std::vector<ValueRef>> values_range(std::span<const uint8_t> payload, size_t start, size_t end);
// The number of serial types; 0 when the header check fails, a partial count at a malformed varint.
size_t column_count(std::span<const uint8_t> payload);
// Whether any column has serial type 0; bodies are not looked at.
Result<bool> contains_null(std::span<const uint8_t> payload);

}  // namespace record
}  // namespace vantu::core
