// The full-text SQL functions and the planner's cost estimate (see functions.hpp).
#include "engine/fts/functions.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/fts/analyzer.hpp"

namespace vantu::core::fts {
namespace {

// The text forms of the non-NULL values, joined by single spaces.
std::string joined_text(std::span<const Value> values) {
  std::string out;
  bool first = true;
  for (const Value& v : values) {
    if (v.is_null()) continue;
    if (!first) out += ' ';
    out += v.to_string();
    first = false;
  }
  return out;
}

std::set<std::string> query_words(const std::string& query) {
  std::set<std::string> words;
  for (Token& t : tokenize_for_match(query)) words.insert(std::move(t.text));
  return words;
}

}  // namespace

Value fts_score(std::span<const Value>) { return Value::from_f64(0.0); }

Result<Value> fts_match(std::span<const Value> args) {
  if (args.size() < 2)
    return make_error(NerthError::InvalidArgument("fts_match requires at least 2 arguments: text, query"));
  const Value& q = args.back();
  if (q.is_null()) return Value::integer(0);
  std::string text = joined_text(args.first(args.size() - 1));
  std::string query = q.to_string();
  if (text.empty() || query.empty()) return Value::integer(0);
  std::set<std::string> words = query_words(query);
  if (words.empty()) return Value::integer(0);
  for (const Token& t : tokenize_for_match(text))
    if (words.contains(t.text)) return Value::integer(1);
  return Value::integer(0);
}

Result<Value> fts_highlight(std::span<const Value> args, size_t max_length) {
  if (args.size() < 4)
    return make_error(NerthError::InvalidArgument(
        "fts_highlight requires at least 4 arguments: text, before_tag, after_tag, query"));
  const size_t n = args.size();
  const Value& before_v = args[n - 3];
  const Value& after_v = args[n - 2];
  const Value& query_v = args[n - 1];
  if (before_v.is_null() || after_v.is_null() || query_v.is_null()) return Value::null();
  std::string text = joined_text(args.first(n - 3));
  std::string query = query_v.to_string();
  auto unchanged = [&]() -> Result<Value> {
    if (text.size() > max_length) return make_error(NerthError::TooBig());
    return Value::from_text(text);
  };
  if (text.empty() || query.empty()) return unchanged();
  std::set<std::string> words = query_words(query);
  if (words.empty()) return unchanged();
  std::vector<Token> hits;
  for (Token& t : tokenize_for_match(text))
    if (words.contains(t.text)) hits.push_back(std::move(t));
  if (hits.empty()) return unchanged();
  const std::string before = before_v.to_string();
  const std::string after = after_v.to_string();
  // Sizes are checked before anything is built, so a huge tag cannot exhaust memory.
  const size_t tags = before.size() + after.size();
  if (tags > 0 && hits.size() > (max_length - std::min(max_length, text.size())) / tags) return make_error(NerthError::TooBig());
  if (text.size() > max_length) return make_error(NerthError::TooBig());
  std::string out;
  out.reserve(text.size() + hits.size() * tags);
  size_t from = 0;
  for (const Token& t : hits) {
    out.append(text, from, t.start - from);
    out += before;
    out.append(text, t.start, t.end - t.start);
    out += after;
    from = t.end;
  }
  out.append(text, from);
  return Value::from_text(out);
}

CostEstimate estimate_cost(int64_t pattern, double rows) {
  static constexpr double kFactor[] = {0.5, 0.5, 1.0, 0.5, 1.0, 0.5};
  const double factor = pattern >= 0 && pattern < 6 ? kFactor[pattern] : 1.0;
  const double n = std::isnan(rows) ? 1.0 : std::max(rows, 1.0);
  const double r = std::max(std::isnan(rows) ? 0.0 : rows * 0.01, 1.0);
  const auto out_rows = static_cast<uint64_t>(std::min(r, 1.8e19));
  return {(10.0 * std::log(n) + 0.1 * static_cast<double>(out_rows)) * factor, out_rows};
}

}  // namespace vantu::core::fts
