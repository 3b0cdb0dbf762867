// A first-in, first-out queue of records: rows a program produces while it consumes them in the
// order they came (a recursive CTE's rows waiting to be expanded). The records lie back to back
// in one buffer, each after its length; taking the front one moves the read position. The bytes
// read are given back when nothing is left to read, or moved out in one step once they are at
// least half of the buffer, so every byte is moved a bounded number of times and the buffer holds
// little more than the records still waiting.
//
// Invariants:
//   1. read_ <= bytes_.size(), and the records waiting are exactly those in [read_, bytes_.size()).
//   2. Each record is its length (4 bytes, host order) followed by that many bytes.
//   3. A view given by front() stays valid until the next push() or pop().
// Owned by one program state (keyed by the register that names it); one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core {

class RecordQueue {
 public:
  bool empty() const { return read_ == bytes_.size(); }

  // Appends a copy of `record`; TooBig for one of 4 GiB or more (the queue is then unchanged).
  Result<void> push(std::span<const uint8_t> record) {
    if (record.size() > UINT32_MAX) return std::unexpected(NerthError::TooBig());
    if (read_ != 0 && read_ >= bytes_.size() - read_) {
      // The bytes read are at least the half of the buffer: the rest moves to the front.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(read_));
      read_ = 0;
    }
    const auto len = static_cast<uint32_t>(record.size());
    const auto* l = reinterpret_cast<const uint8_t*>(&len);
    bytes_.insert(bytes_.end(), l, l + sizeof len);
    bytes_.insert(bytes_.end(), record.begin(), record.end());
    return {};
  }

  // The record at the front; the queue must not be empty.
  std::span<const uint8_t> front() const {
    uint32_t len = 0;
    std::memcpy(&len, bytes_.data() + read_, sizeof len);
    return {bytes_.data() + read_ + sizeof len, len};
  }

  // Drops the front record; the queue must not be empty. The last one read empties the buffer,
  // which keeps its room.
  void pop() {
    read_ += sizeof(uint32_t) + front().size();
    if (read_ == bytes_.size()) {
      bytes_.clear();
      read_ = 0;
    }
  }

  // The bytes the buffer holds (read or waiting), for tests.
  size_t buffered_bytes() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t read_ = 0;
};

}  // namespace vantu::core
