// Text analyzers of the full-text index: the five an index may select by name, and the one the
// matching and highlighting functions use whatever the index's analyzer is.
//
// An analyzer turns a text into tokens, each with its text, the byte range it came from in the input
// and its position (the count of tokens before it, dropped over-long words included, so phrases keep
// their gaps). Letters and digits are ICU's; invalid UTF-8 bytes separate tokens like punctuation.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::core::fts {

enum class Analyzer : uint8_t {
  Default,     // runs of letters and digits, lower-cased, words of 40 bytes or more dropped
  Raw,         // the whole value as one token
  Simple,      // runs of letters and digits, case kept
  Whitespace,  // split at white space, case kept
  Ngram,       // every 2- and 3-character n-gram at every position, case kept
};
inline constexpr int kAnalyzerCount = 5;

struct Token {
  std::string text;
  uint32_t start = 0;  // byte range in the input
  uint32_t end = 0;
  uint32_t position = 0;
  bool operator==(const Token&) const = default;
};

// The name as written in the index's WITH parameters ("default", "raw", ...).
std::string_view analyzer_name(Analyzer a);
// Exact, case-sensitive lookup of a name.
std::optional<Analyzer> analyzer_from_name(std::string_view name);

// The longest word, in UTF-8 bytes, the default analyzer keeps is one byte short of this.
inline constexpr size_t kDefaultMaxTokenBytes = 40;

std::vector<Token> tokenize(Analyzer a, std::string_view text);

// The analyzer of the matching and highlighting functions: runs of letters and digits, lower-cased,
// with no length limit.
std::vector<Token> tokenize_for_match(std::string_view text);

}  // namespace vantu::core::fts
