// The query side of a full-text cursor that needs no index (see query.hpp).
#include "engine/fts/query.hpp"

#include <cmath>

namespace vantu::core::fts {

Result<QueryArguments> read_query_arguments(std::span<const Value> args) {
  if (args.empty()) return make_error(NerthError::InternalError("FTS query_start: missing pattern id"));
  QueryArguments out;
  out.pattern = args[0].is_integer() ? static_cast<uint64_t>(args[0].as_integer()) : 0;
  if (args.size() < 2) return make_error(NerthError::InternalError("FTS query_start: missing query text"));
  // A NULL search term matches nothing, as fts_match answers row by row: the plan chosen must not
  // change the result.
  if (args[1].is_null()) return out;
  if (!args[1].is_text()) return make_error(NerthError::InternalError("FTS query must be text"));
  out.query = std::string(args[1].as_text());
  int64_t limit = kUnlimitedHits;
  switch (out.pattern) {
    case 0: case 1: case 3: case 5:
      limit = args.size() > 2 && args[2].is_integer() ? args[2].as_integer() : kDefaultHitLimit;
      break;
    case 2: case 4: case 6:
      break;
    default:
      limit = kDefaultHitLimit;
  }
  out.limit = static_cast<size_t>(limit < 0 ? kUnlimitedHits : limit);
  return out;
}

void QueryResults::reset(uint64_t pattern, std::vector<Hit> hits) {
  pattern_ = pattern;
  hits_ = std::move(hits);
  position_ = 0;
}

bool QueryResults::next() {
  if (position_ >= hits_.size()) return false;
  ++position_;
  return position_ < hits_.size();
}

std::optional<int64_t> QueryResults::rowid() const {
  if (position_ >= hits_.size()) return std::nullopt;
  return hits_[position_].rowid;
}

Result<Value> QueryResults::column(int i) const {
  if (i != 0) return make_error(NerthError::InternalError("FTS: only column 0 supported"));
  if (position_ >= hits_.size()) return make_error(NerthError::InternalError("FTS: query_column out of bounds"));
  if (pattern_ == 5 || pattern_ == 6) return Value::integer(1);
  return Value::from_f64(static_cast<double>(hits_[position_].score));
}

}  // namespace vantu::core::fts
