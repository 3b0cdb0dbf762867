// The in-memory segment: postings with positions and field lengths, and BM25 ranking compared with
// scores computed independently.
#include "engine/fts/segment.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

namespace vantu::core::fts {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Five (title, body) rows with rowids 10, 20, ..., 50.
const std::vector<Row> kRows = {
    {"the quick brown fox", "jumps over the lazy dog"},
    {"lazy afternoon", "a dog sleeps the whole afternoon"},
    {"fox news", "the fox and the hound and the fox"},
    {"unrelated", "nothing to see here"},
    {"dog dog dog", ""},
};

// The rows [from, to) of kRows, with their rowids.
Segment rows(size_t from, size_t to) {
  Segment s(Analyzer::Default, 2);
  for (size_t i = from; i < to; ++i) {
    std::string_view texts[] = {kRows[i].first, kRows[i].second};
    s.add_document(10 * static_cast<int64_t>(i + 1), texts);
  }
  return s;
}

Segment corpus() { return rows(0, kRows.size()); }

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
struct RefHit {
  int64_t rowid;
  double score;
};
struct RefCase {
  std::vector<std::string> terms;
  std::vector<float> boosts;
  std::vector<RefHit> want;
};
const std::vector<RefCase> kReference = {
    {{"fox"}, {}, {{30, 2.517626}, {10, 0.687868}}},
    {{"dog"}, {1, 1}, {{50, 2.067693}, {10, 0.845395}, {20, 0.778536}}},
    {{"lazy", "dog"}, {}, {{20, 2.266267}, {10, 2.184069}, {50, 2.067693}}},
    {{"lazy", "dog", "dog"}, {}, {{20, 2.266267}, {10, 2.184069}, {50, 2.067693}}},
    {{"fox"}, {2, 0.5}, {{30, 2.668104}, {10, 1.375737}}},
    {{"afternoon", "hound"}, {1, 3}, {{20, 5.18614}, {30, 3.193315}}},
    {{"zebra"}, {}, {}},
    {{}, {}, {}},
};

// Searches `segments` together with every reference query and compares the hits.
void expect_reference(std::span<const Segment* const> segments, const std::string& layout) {
  for (const auto& c : kReference) {
    std::string what = layout + " " + (c.terms.empty() ? "(none)" : c.terms[0]);
    auto hits = search_segments(segments, c.terms, c.boosts, 100);
    ASSERT_EQ(hits.size(), c.want.size()) << what;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].rowid, c.want[i].rowid) << what << " hit " << i;
      EXPECT_NEAR(hits[i].score, c.want[i].score, 1e-5) << what << " hit " << i;
      EXPECT_EQ(segments[hits[i].segment]->rowid(hits[i].doc), hits[i].rowid) << what;
    }
  }
}

TEST(FtsSegment, Bm25MatchesReference) {
  Segment s = corpus();
  const Segment* one[] = {&s};
  expect_reference(one, "one segment");
}

// Scores use the statistics of all the segments searched together and ignore deleted rows, so
// splitting the rows over segments, deleting extra rows and merging all leave the results unchanged.
TEST(FtsSegment, SegmentsDeletionsAndMergesKeepScores) {
  Segment a = rows(0, 2), b = rows(2, 5);
  const Segment* split[] = {&a, &b};
  expect_reference(split, "split");

  // Extra rows, some sharing the query words, deleted again.
  Segment c = rows(0, 2);
  std::string_view extra1[] = {"fox fox dog", "lazy hound afternoon"};
  std::string_view extra2[] = {"dog", "fox"};
  c.add_document(99, extra1);
  c.add_document(98, extra2);
  c.add_document(99, extra2);
  EXPECT_EQ(c.delete_rowid(99), 2u);
  EXPECT_EQ(c.delete_rowid(99), 0u);
  EXPECT_EQ(c.live_count(), 3u);
  Segment d = rows(2, 5);
  EXPECT_EQ(d.delete_rowid(77), 0u);
  d.add_document(98, extra1);
  EXPECT_EQ(c.delete_rowid(98), 1u);
  EXPECT_EQ(d.delete_rowid(98), 1u);
  const Segment* with_deleted[] = {&c, &d};
  expect_reference(with_deleted, "deleted");

  Segment merged = merge_segments(with_deleted);
  EXPECT_EQ(merged.doc_count(), 5u);
  const Segment* one[] = {&merged};
  expect_reference(one, "merged");
  // Positions survive the merge.
  ASSERT_EQ(merged.postings(1, "fox").size(), 1u);
  EXPECT_EQ(merged.postings(1, "fox")[0].doc, 2u);
  EXPECT_EQ(merged.postings(1, "fox")[0].positions, (std::vector<uint32_t>{1, 7}));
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

// The estimate of the heap a segment holds, which the writer's budget is checked against, stays
// within a factor of two of what the heap really gives it, for vocabularies small and large.
TEST(Segment, MemoryEstimateFollowsTheHeap) {
  struct Case {
    int docs, words, vocabulary;
  } cases[] = {{2000, 50, 40}, {2000, 50, 100000}, {200, 2000, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vocabulary);
    const size_t before = mallinfo2().uordblks;
    auto seg = std::make_unique<Segment>(Analyzer::Default, 1);
    uint64_t state = 88172645463325252ull;
    std::string text;
    for (int d = 0; d < c.docs; ++d) {
      text.clear();
      for (int w = 0; w < c.words; ++w) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        text += "w" + std::to_string(state % uint64_t(c.vocabulary)) + "x ";
      }
      std::string_view texts[] = {text};
      seg->add_document(d, texts);
    }
    const double held = double(mallinfo2().uordblks - std::min(before, mallinfo2().uordblks));
    const double estimate = double(seg->memory_bytes());
    EXPECT_GT(estimate, held / 2) << held;
    EXPECT_LT(estimate, held * 2) << held;
  }
}

}  // namespace
}  // namespace vantu::core::fts
