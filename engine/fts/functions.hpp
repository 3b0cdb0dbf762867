// The full-text SQL functions as ordinary functions (outside a query the index answers), and the
// cost the index reports to the planner for each of its query shapes.
//
// fts_match and fts_highlight tokenize with the matching analyzer (lower-cased runs of letters and
// digits), whatever analyzer the index uses: a text matches when it shares a word with the query.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "engine/error.hpp"
#include "engine/functions/string.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::fts {

// Always the real 0.0: only a query the index answers gives scores.
Value fts_score(std::span<const Value> args);

// fts_match(text..., query): 1 when a word of the non-NULL texts (joined by spaces) is a word of the
// query, else 0; a NULL query gives 0.
Result<Value> fts_match(std::span<const Value> args);

// fts_highlight(text..., before, after, query): the texts joined by spaces with every word of the
// query wrapped in the two tags; NULL when a tag or the query is NULL. A result longer than
// `max_length` bytes is the TooBig error.
Result<Value> fts_highlight(std::span<const Value> args, size_t max_length = functions::string::kMaxTextLength);

struct CostEstimate {
  double cost = 0;
  uint64_t rows = 0;
};
// The planner's cost for query shape `pattern` over an estimated `rows` rows of the table.
CostEstimate estimate_cost(int64_t pattern, double rows);

}  // namespace vantu::core::fts
