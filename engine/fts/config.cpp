// Configuration of a full-text index (see config.hpp).
#include "engine/fts/config.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>


namespace vantu::core::fts {
namespace {

std::string join(std::span<const std::string> names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal notation with optional sign, fraction and exponent, or inf / infinity / nan in any case.
// Out-of-range magnitudes become infinity or zero, as a float conversion rounds them.
std::optional<float> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // from_chars would also take "nan(...)"; only the bare word is a number here.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    std::string copy(body);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  float f = static_cast<float>(d);
  return negative ? -f : f;
}

}  // namespace

std::optional<std::string> text_parameter(const std::map<std::string, Value, std::less<>>& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_text()) return std::nullopt;
  std::string_view s = it->second.as_text();
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<Analyzer> parse_analyzer(const std::optional<std::string>& name) {
  if (!name) return Analyzer::Default;
  if (auto a = analyzer_from_name(*name)) return *a;
  std::string all;
  for (int i = 0; i < kAnalyzerCount; ++i) {
    if (i) all += ", ";
    all += analyzer_name(static_cast<Analyzer>(i));
  }
  return make_error(NerthError::ParseError(fmt::format("unsupported FTS tokenizer '{}'. Supported tokenizers: {}", *name, all)));
}

Result<FieldWeights> parse_field_weights(std::string_view text, std::span<const std::string> columns) {
  FieldWeights out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = trim(text.substr(from, comma - from));
    from = comma + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
      return make_error(NerthError::ParseError(
          fmt::format("invalid weight format '{}'. Expected 'column=weight' (e.g., 'title=2.0')", entry)));
    std::string_view name = trim(entry.substr(0, eq));
    std::string_view value = trim(entry.substr(eq + 1));
    bool known = false;
    for (const auto& c : columns) known = known || c == name;
    if (!known)
      return make_error(
          NerthError::ParseError(fmt::format("unknown column '{}' in weights. Valid columns: {}", name, join(columns))));
    std::optional<float> w = parse_float(value);
    if (!w)
      return make_error(NerthError::ParseError(
          fmt::format("invalid weight value '{}' for column '{}'. Expected a number (e.g., 2.0)", value, name)));
    if (!(*w > 0.0f))
      return make_error(NerthError::ParseError(fmt::format("weight for column '{}' must be positive, got {}", name, *w)));
    out.insert_or_assign(std::string(name), *w);
  }
  return out;
}

Result<FtsConfig> read_config(const std::map<std::string, Value, std::less<>>& params, std::span<const std::string> columns) {
  FtsConfig cfg;
  cfg.analyzer = TRY(parse_analyzer(text_parameter(params, "tokenizer")));
  if (auto w = text_parameter(params, "weights"); w && !w->empty()) cfg.weights = TRY(parse_field_weights(*w, columns));
  return cfg;
}

std::array<std::string, kQueryPatternCount> query_pattern_texts(std::span<const std::string> columns, std::string_view table) {
  std::string c = join(columns);
  return {
      fmt::format("SELECT fts_score({}, ?) as score FROM {} ORDER BY score DESC LIMIT ?", c, table),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) ORDER BY score DESC LIMIT ?", c, table, c),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) ORDER BY score DESC", c, table, c),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) LIMIT ?", c, table, c),
      fmt::format("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1)", c, table, c),
      fmt::format("SELECT * FROM {} WHERE fts_match({}, ?) LIMIT ?", table, c),
      fmt::format("SELECT * FROM {} WHERE fts_match({}, ?)", table, c),
  };
}

}  // namespace vantu::core::fts
