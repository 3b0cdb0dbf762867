// Text analyzers of the full-text index (see analyzer.hpp).
#include "engine/fts/analyzer.hpp"

#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vantu::core::fts {
namespace {

constexpr std::array<std::string_view, kAnalyzerCount> kNames = {"default", "raw", "simple", "whitespace", "ngram"};

std::string lower(std::string_view s) {
  std::string out;
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Calls f(start, end) for each maximal run of code points for which keep(c) holds; an invalid
// sequence never belongs to a run.
template <class Keep, class F>
void runs(std::string_view text, Keep keep, F f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t run_start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool in = c >= 0 && keep(c);
    if (in && run_start < 0) run_start = at;
    if (!in && run_start >= 0) {
      f(static_cast<uint32_t>(run_start), static_cast<uint32_t>(at));
      run_start = -1;
    }
  }
  if (run_start >= 0) f(static_cast<uint32_t>(run_start), static_cast<uint32_t>(n));
}

bool letter_or_digit(UChar32 c) { return u_isalnum(c) != 0; }

std::vector<Token> word_runs(std::string_view text, bool lower_case, size_t max_bytes) {
  std::vector<Token> out;
  uint32_t position = 0;
  runs(text, letter_or_digit, [&](uint32_t b, uint32_t e) {
    std::string_view w = text.substr(b, e - b);
    if (w.size() < max_bytes) out.push_back({lower_case ? lower(w) : std::string(w), b, e, position});
    ++position;
  });
  return out;
}

std::vector<Token> ngrams(std::string_view text) {
  // Byte offsets of each code point's start, then the end of the text.
  std::vector<uint32_t> starts;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    starts.push_back(static_cast<uint32_t>(i));
    U8_FWD_1(s, i, n);
  }
  starts.push_back(static_cast<uint32_t>(n));
  std::vector<Token> out;
  uint32_t position = 0;
  const size_t chars = starts.size() - 1;
  for (size_t i = 0; i < chars; ++i) {
    for (size_t len : {size_t{2}, size_t{3}}) {
      if (i + len > chars) break;
      uint32_t b = starts[i], e = starts[i + len];
      out.push_back({std::string(text.substr(b, e - b)), b, e, position++});
    }
  }
  return out;
}

}  // namespace

std::string_view analyzer_name(Analyzer a) { return kNames[static_cast<size_t>(a)]; }

std::optional<Analyzer> analyzer_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Analyzer>(i);
  return std::nullopt;
}

std::vector<Token> tokenize(Analyzer a, std::string_view text) {
  switch (a) {
    case Analyzer::Default:
      return word_runs(text, true, kDefaultMaxTokenBytes);
    case Analyzer::Simple:
      return word_runs(text, false, SIZE_MAX);
    case Analyzer::Raw:
      if (text.empty()) return {};
      return {Token{std::string(text), 0, static_cast<uint32_t>(text.size()), 0}};
    case Analyzer::Whitespace: {
      std::vector<Token> out;
      uint32_t position = 0;
      runs(text, [](UChar32 c) { return u_isUWhiteSpace(c) == 0; },
           [&](uint32_t b, uint32_t e) { out.push_back({std::string(text.substr(b, e - b)), b, e, position++}); });
      return out;
    }
    case Analyzer::Ngram:
      return ngrams(text);
  }
  return {};
}

std::vector<Token> tokenize_for_match(std::string_view text) { return word_runs(text, true, SIZE_MAX); }

}  // namespace vantu::core::fts
