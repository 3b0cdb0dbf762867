// Configuration of a full-text index: its WITH parameters `tokenizer` and `weights`, read and
// checked, and the texts of the seven SELECT shapes the index answers.
//
// Every failure is a ParseError carrying the message users see; the first failing check ends the
// read. Stateless; any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/fts/analyzer.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::fts {

using FieldWeights = std::map<std::string, float, std::less<>>;

struct FtsConfig {
  Analyzer analyzer = Analyzer::Default;
  FieldWeights weights;
};

// A WITH parameter counts only when present as a text value; its text loses every leading and
// trailing quote character (' and ", any number, any mix) and nothing else.
std::optional<std::string> text_parameter(const std::map<std::string, Value, std::less<>>& params, std::string_view key);

// The analyzer the name selects; "default" when no name was given.
Result<Analyzer> parse_analyzer(const std::optional<std::string>& name);

// "title=2.0, body=0.5" into column → weight; every name must be one of `columns`, every weight a
// number above zero, and a later entry for a column replaces an earlier one.
Result<FieldWeights> parse_field_weights(std::string_view text, std::span<const std::string> columns);

// The analyzer first, then the weights.
Result<FtsConfig> read_config(const std::map<std::string, Value, std::less<>>& params, std::span<const std::string> columns);

// The seven query shapes in id order; ids 0, 1, 3 and 5 carry a LIMIT, 0 to 4 give the score.
inline constexpr int kQueryPatternCount = 7;
std::array<std::string, kQueryPatternCount> query_pattern_texts(std::span<const std::string> columns, std::string_view table);

}  // namespace vantu::core::fts
