// Reading a full-text index's WITH parameters: quote stripping, analyzer names, the weights
// parser's accepted forms and each of its messages, and the seven query shapes.
#include "engine/fts/config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vantu::core::fts {
namespace {

using Params = std::map<std::string, Value, std::less<>>;
const std::vector<std::string> kColumns = {"title", "body"};

// "analyzer|col=w,col=w" or the error's display text.
std::string show(const Result<FtsConfig>& r) {
  if (!r) return r.error().to_string();
  std::string out(analyzer_name(r->analyzer));
  out += '|';
  bool first = true;
  for (const auto& [k, w] : r->weights) {
    out += fmt::format("{}{}={}", first ? "" : ",", k, w);
    first = false;
  }
  return out;
}

TEST(FtsConfig, Parameters) {
  struct Case {
    std::optional<Value> tokenizer;
    std::optional<Value> weights;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "default|"},
      {Value::from_text("ngram"), std::nullopt, "ngram|"},
      {Value::from_text("\"ngram\""), std::nullopt, "ngram|"},
      {Value::from_text("'\"'raw\"'"), std::nullopt, "raw|"},
      {Value::integer(5), std::nullopt, "default|"},
      {Value::null(), Value::integer(2), "default|"},
      {Value::from_text("NGram"), std::nullopt,
       "Parse error: unsupported FTS tokenizer 'NGram'. Supported tokenizers: default, raw, simple, whitespace, ngram"},
      {Value::from_text(" simple"), std::nullopt,
       "Parse error: unsupported FTS tokenizer ' simple'. Supported tokenizers: default, raw, simple, whitespace, ngram"},
      // The analyzer is checked before the weights.
      {Value::from_text("x"), Value::from_text("nope"),
       "Parse error: unsupported FTS tokenizer 'x'. Supported tokenizers: default, raw, simple, whitespace, ngram"},
      {std::nullopt, Value::from_text("'title=2.0, body = 0.5,,'"), "default|body=0.5,title=2"},
      {std::nullopt, Value::from_text("''"), "default|"},
      {std::nullopt, Value::from_text(" , "), "default|"},
      {std::nullopt, Value::from_text("title=1,title=3"), "default|title=3"},
      {std::nullopt, Value::from_text("title=+1e1, body=.5"), "default|body=0.5,title=10"},
      {std::nullopt, Value::from_text("title=inf"), "default|title=inf"},
      {std::nullopt, Value::from_text("title=1e60"), "default|title=inf"},
      {std::nullopt, Value::from_text("title"),
       "Parse error: invalid weight format 'title'. Expected 'column=weight' (e.g., 'title=2.0')"},
      {std::nullopt, Value::from_text("Title=2"), "Parse error: unknown column 'Title' in weights. Valid columns: title, body"},
      {std::nullopt, Value::from_text("title=abc"),
       "Parse error: invalid weight value 'abc' for column 'title'. Expected a number (e.g., 2.0)"},
      {std::nullopt, Value::from_text("title="),
       "Parse error: invalid weight value '' for column 'title'. Expected a number (e.g., 2.0)"},
      {std::nullopt, Value::from_text("title=1.5x"),
       "Parse error: invalid weight value '1.5x' for column 'title'. Expected a number (e.g., 2.0)"},
      {std::nullopt, Value::from_text("title=0"), "Parse error: weight for column 'title' must be positive, got 0"},
      {std::nullopt, Value::from_text("title=-1.5"), "Parse error: weight for column 'title' must be positive, got -1.5"},
      {std::nullopt, Value::from_text("title=NaN"), "Parse error: weight for column 'title' must be positive, got nan"},
      {std::nullopt, Value::from_text("title=1e-60"), "Parse error: weight for column 'title' must be positive, got 0"},
      // The first failing entry ends the parse.
      {std::nullopt, Value::from_text("title=2,x=1,body"), "Parse error: unknown column 'x' in weights. Valid columns: title, body"},
  };
  for (const auto& c : cases) {
    Params p;
    if (c.tokenizer) p.emplace("tokenizer", *c.tokenizer);
    if (c.weights) p.emplace("weights", *c.weights);
    auto r = read_config(p, kColumns);
    EXPECT_EQ(show(r), c.want) << (c.weights ? c.weights->debug_string() : c.tokenizer ? c.tokenizer->debug_string() : "none");
    if (!r) {
      EXPECT_EQ(r.error().kind(), NerthError::Kind::ParseError);
    }
  }
}

TEST(FtsConfig, QueryPatternTexts) {
  const std::vector<std::string> cols = {"a", "b"};
  auto p = query_pattern_texts(cols, "t");
  EXPECT_EQ(p[0], "SELECT fts_score(a, b, ?) as score FROM t ORDER BY score DESC LIMIT ?");
  EXPECT_EQ(p[1], "SELECT fts_score(a, b, ?1) as score FROM t WHERE fts_match(a, b, ?1) ORDER BY score DESC LIMIT ?");
  EXPECT_EQ(p[2], "SELECT fts_score(a, b, ?1) as score FROM t WHERE fts_match(a, b, ?1) ORDER BY score DESC");
  EXPECT_EQ(p[3], "SELECT fts_score(a, b, ?1) as score FROM t WHERE fts_match(a, b, ?1) LIMIT ?");
  EXPECT_EQ(p[4], "SELECT fts_score(a, b, ?1) as score FROM t WHERE fts_match(a, b, ?1)");
  EXPECT_EQ(p[5], "SELECT * FROM t WHERE fts_match(a, b, ?) LIMIT ?");
  EXPECT_EQ(p[6], "SELECT * FROM t WHERE fts_match(a, b, ?)");
}

}  // namespace
}  // namespace vantu::core::fts
