// The analyzers: token texts, byte ranges and positions for each analyzer, over ASCII, accented and
// non-Latin text, over-long words and invalid UTF-8.
#include "engine/fts/analyzer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vantu::core::fts {
namespace {

// "text@start-end#position" for each token, joined by spaces.
std::string show(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}@{}-{}#{}", t.text, t.start, t.end, t.position);
  }
  return out;
}

TEST(FtsAnalyzer, Tokens) {
  const std::string long_word(40, 'a');
  const std::string kept_word(39, 'B');
  struct Case {
    Analyzer a;
    std::string text;
    std::string want;
  } cases[] = {
      {Analyzer::Default, "Hello, World-42!", "hello@0-5#0 world@7-12#1 42@13-15#2"},
      {Analyzer::Default, "ÉCOLE Straße", "école@0-6#0 straße@7-14#1"},
      {Analyzer::Default, "ΑΒΓ δ", "αβγ@0-6#0 δ@7-9#1"},
      {Analyzer::Default, "x " + long_word + " " + kept_word, "x@0-1#0 " + std::string(39, 'b') + "@43-82#2"},
      {Analyzer::Default, "", ""},
      {Analyzer::Default, "  ..  ", ""},
      {Analyzer::Default, "ab\xff" "cd", "ab@0-2#0 cd@3-5#1"},
      {Analyzer::Simple, "Hello, World-42!", "Hello@0-5#0 World@7-12#1 42@13-15#2"},
      {Analyzer::Simple, long_word, long_word + "@0-40#0"},
      {Analyzer::Raw, " Hello, World ", " Hello, World @0-14#0"},
      {Analyzer::Raw, "", ""},
      {Analyzer::Whitespace, " Hello,\tWorld-42!\n x", "Hello,@1-7#0 World-42!@8-17#1 x@19-20#2"},
      {Analyzer::Ngram, "Abcd", "Ab@0-2#0 Abc@0-3#1 bc@1-3#2 bcd@1-4#3 cd@2-4#4"},
      {Analyzer::Ngram, "a é", "a @0-2#0 a é@0-4#1  é@1-4#2"},
      {Analyzer::Ngram, "x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(tokenize(c.a, c.text)), c.want) << analyzer_name(c.a) << " on '" << c.text << "'";
}

TEST(FtsAnalyzer, MatchAnalyzerLowerCasesWithoutLengthLimit) {
  const std::string long_word(45, 'Q');
  EXPECT_EQ(show(tokenize_for_match("The " + long_word)), "the@0-3#0 " + std::string(45, 'q') + "@4-49#1");
}

TEST(FtsAnalyzer, NamesAreExactAndCaseSensitive) {
  for (int i = 0; i < kAnalyzerCount; ++i) {
    auto a = static_cast<Analyzer>(i);
    EXPECT_EQ(analyzer_from_name(analyzer_name(a)), a);
  }
  EXPECT_EQ(analyzer_name(Analyzer::Whitespace), "whitespace");
  for (const char* bad : {"NGram", "Default", "", " raw", "standard"}) EXPECT_FALSE(analyzer_from_name(bad)) << bad;
}

}  // namespace
}  // namespace vantu::core::fts
