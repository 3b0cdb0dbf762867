// The in-memory segment: postings with positions and field lengths, and BM25 ranking compared with
// scores computed independently.
#include "engine/fts/segment.hpp"

#include <gtest/gtest.h>

namespace vantu::core::fts {
namespace {

// Five (title, body) rows with rowids 10, 20, ..., 50.
Segment corpus() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"the quick brown fox", "jumps over the lazy dog"},
      {"lazy afternoon", "a dog sleeps the whole afternoon"},
      {"fox news", "the fox and the hound and the fox"},
      {"unrelated", "nothing to see here"},
      {"dog dog dog", ""},
  };
  Segment s(Analyzer::Default, 2);
  int64_t rowid = 10;
  for (const auto& [title, body] : rows) {
    std::string_view texts[] = {title, body};
    s.add_document(rowid, texts);
    rowid += 10;
  }
  return s;
}

TEST(FtsSegment, PostingsAndLengths) {
  Segment s = corpus();
  ASSERT_EQ(s.doc_count(), 5u);
  EXPECT_EQ(s.rowid(2), 30);
  // "fox" in the body of row 2 at positions 1 and 7; in titles of rows 0 and 2.
  auto body = s.postings(1, "fox");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].doc, 2u);
  EXPECT_EQ(body[0].positions, (std::vector<uint32_t>{1, 7}));
  auto title = s.postings(0, "fox");
  ASSERT_EQ(title.size(), 2u);
  EXPECT_EQ(title[0].doc, 0u);
  EXPECT_EQ(title[0].positions, (std::vector<uint32_t>{3}));
  EXPECT_EQ(title[1].doc, 2u);
  EXPECT_TRUE(s.postings(0, "Fox").empty());  // terms are stored analyzed
  EXPECT_TRUE(s.postings(1, "absent").empty());
  EXPECT_EQ(s.field_length(1, 2), 8u);
  EXPECT_EQ(s.field_length(1, 4), 0u);
  EXPECT_EQ(s.postings(0, "dog")[0].positions, (std::vector<uint32_t>{0, 1, 2}));
}

// The reference scores come from a short Python script run once while writing this test: it
// tokenized each field with re.findall(r"[a-z0-9]+", text.lower()), then for each field f and each
// distinct query term t with n(t) > 0 added, for every document d holding t,
//   boost[f] * ln(1 + (N - n + 0.5) / (n + 0.5)) * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len(d) / avglen(f)))
// and listed the matching documents by falling score (rounded to 6 places).
TEST(FtsSegment, Bm25MatchesReference) {
  Segment s = corpus();
  struct Hit {
    int64_t rowid;
    double score;
  };
  struct Case {
    std::vector<std::string> terms;
    std::vector<float> boosts;
    std::vector<Hit> want;
  } cases[] = {
      {{"fox"}, {}, {{30, 2.517626}, {10, 0.687868}}},
      {{"dog"}, {1, 1}, {{50, 2.067693}, {10, 0.845395}, {20, 0.778536}}},
      {{"lazy", "dog"}, {}, {{20, 2.266267}, {10, 2.184069}, {50, 2.067693}}},
      {{"lazy", "dog", "dog"}, {}, {{20, 2.266267}, {10, 2.184069}, {50, 2.067693}}},
      {{"fox"}, {2, 0.5}, {{30, 2.668104}, {10, 1.375737}}},
      {{"afternoon", "hound"}, {1, 3}, {{20, 5.18614}, {30, 3.193315}}},
      {{"zebra"}, {}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    std::string what = c.terms.empty() ? "(none)" : c.terms[0];
    auto hits = s.search(c.terms, c.boosts, 100);
    ASSERT_EQ(hits.size(), c.want.size()) << what;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].rowid, c.want[i].rowid) << what << " hit " << i;
      EXPECT_NEAR(hits[i].score, c.want[i].score, 1e-5) << what << " hit " << i;
      EXPECT_EQ(s.rowid(hits[i].doc), hits[i].rowid);
    }
  }
}

TEST(FtsSegment, LimitKeepsBestAndTiesKeepDocumentOrder) {
  // Forty rows of equal length; every third says "apple" twice and so ranks above the rest. Enough
  // rows that an unstable sort would reorder the ties.
  Segment s(Analyzer::Default, 1);
  std::vector<int64_t> twice, once;
  for (int64_t i = 0; i < 40; ++i) {
    const int64_t rowid = 1000 - 7 * i;
    std::string_view text[] = {i % 3 == 0 ? "apple apple" : "apple pie"};
    s.add_document(rowid, text);
    (i % 3 == 0 ? twice : once).push_back(rowid);
  }
  std::vector<int64_t> want = twice;
  want.insert(want.end(), once.begin(), once.end());
  std::vector<std::string> q = {"apple"};
  std::vector<int64_t> got;
  for (const auto& h : s.search(q, {}, 100)) got.push_back(h.rowid);
  EXPECT_EQ(got, want);
  got.clear();
  for (const auto& h : s.search(q, {}, 3)) got.push_back(h.rowid);
  EXPECT_EQ(got, std::vector<int64_t>(want.begin(), want.begin() + 3));
  EXPECT_TRUE(s.search(q, {}, 0).empty());
}

}  // namespace
}  // namespace vantu::core::fts
