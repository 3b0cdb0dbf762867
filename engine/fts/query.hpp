// The query side of a full-text cursor that needs no index: reading the arguments a query receives
// (pattern id, query text, limit) and walking the gathered hits (next, rowid, column).
//
// A query's arguments are the pattern id (an integer; anything else reads as 0), the query text and,
// for the shapes with a LIMIT, the limit. Not thread-safe: one cursor's state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/fts/segment.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::fts {

// The limit of the shapes without LIMIT, and of a negative LIMIT.
inline constexpr int64_t kUnlimitedHits = 1000000;
// The limit when a LIMIT shape gets no usable limit, or the pattern id is unknown.
inline constexpr int64_t kDefaultHitLimit = 10;

struct QueryArguments {
  uint64_t pattern = 0;  // ids above 6 are unknown shapes
  std::string query;
  size_t limit = 0;  // hits to collect, after the rules for missing and negative limits; 0 for a NULL query
};
Result<QueryArguments> read_query_arguments(std::span<const Value> args);

// The hits of one query, best first, and the position of the current one.
class QueryResults {
 public:
  void reset(uint64_t pattern, std::vector<Hit> hits);
  // Whether there is a current hit after a reset.
  bool has_hit() const { return position_ < hits_.size(); }
  // Moves to the next hit; whether there is one. Past the end it stays and keeps answering false.
  bool next();
  std::optional<int64_t> rowid() const;
  // Column 0 only: the score for the scoring shapes, 1 for the SELECT * shapes.
  Result<Value> column(int i) const;

 private:
  uint64_t pattern_ = 0;
  std::vector<Hit> hits_;
  size_t position_ = 0;
};

}  // namespace vantu::core::fts
