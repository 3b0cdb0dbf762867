// A row set: rowids a program collects while it runs, then either reads back once each in
// ascending order (Collecting -> Draining) or probes for membership batch by batch
// (Collecting -> Probing). The two uses never mix on one row set.
//
//   Collecting --smallest()--> Draining (sorted, deduplicated, smallest last; no more adds)
//   Collecting --test()------> Probing  (adds wait in `pending` until the batch number changes)
//
// Owned by one program state (keyed by register number); one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "engine/assert.hpp"

namespace vantu::core {

class RowSet {
 public:
  enum class Phase : uint8_t { Collecting, Probing, Draining };

  void insert(int64_t rowid) {
    VANTU_ASSERT(phase_ != Phase::Draining, "cannot insert after smallest() has been used");
    pending_.push_back(rowid);
  }

  // Whether the rowid was merged by an earlier batch change; a new batch number first merges the
  // rowids added since the last one.
  bool test(int64_t rowid, int32_t batch) {
    VANTU_ASSERT(phase_ != Phase::Draining, "cannot call test() after smallest() has started");
    if (phase_ == Phase::Collecting) {
      phase_ = Phase::Probing;
      batch_ = 0;
    }
    if (batch != batch_) {
      members_.insert(pending_.begin(), pending_.end());
      pending_.clear();
      batch_ = batch;
    }
    return members_.contains(rowid);
  }

  std::optional<int64_t> smallest() {
    VANTU_ASSERT(phase_ != Phase::Probing, "cannot call smallest() after test() has been used");
    if (phase_ == Phase::Collecting) {
      remaining_ = std::move(pending_);
      pending_.clear();
      std::sort(remaining_.begin(), remaining_.end(), std::greater<>());
      remaining_.erase(std::unique(remaining_.begin(), remaining_.end()), remaining_.end());
      phase_ = Phase::Draining;
    }
    if (remaining_.empty()) return std::nullopt;
    const int64_t r = remaining_.back();
    remaining_.pop_back();
    return r;
  }

  bool empty() const { return pending_.empty() && members_.empty() && remaining_.empty(); }

 private:
  Phase phase_ = Phase::Collecting;
  std::vector<int64_t> pending_;
  int32_t batch_ = 0;
  std::set<int64_t> members_;
  std::vector<int64_t> remaining_;  // descending: the smallest is last
};

}  // namespace vantu::core
