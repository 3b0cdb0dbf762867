// The index library over an in-memory directory: committed segments rank exactly as one in-memory
// segment of the live rows does (the BM25 of segment.hpp), through commits, deletions, updates and
// a merge; the query language; "meta.json".
#include "engine/fts/index.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

namespace vantu::core::fts {
namespace {

// A deterministic corpus: rows of 1 to 20 words drawn unevenly from a small vocabulary.
std::vector<std::pair<std::string, std::string>> corpus(int n, uint64_t seed) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                 "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  uint64_t state = seed;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto text = [&] {
    std::string row;
    const int len = 1 + int(next() % 20);
    for (int w = 0; w < len; ++w) {
      const double u = double(next() % 1000000) / 1000000.0;
      row += (row.empty() ? "" : " ") + std::string(kWords[int(u * u * 16)]);
    }
    return row;
  };
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < n; ++i) rows.emplace_back(text(), text());
  return rows;
}

ParsedQuery parse(std::string_view q, const IndexSchema& s) {
  auto p = parse_query(q, s);
  EXPECT_TRUE(p) << q;
  return p ? *p : ParsedQuery{};
}

// rowid -> score of the hits, and whether they come best first.
std::map<int64_t, float> by_rowid(const std::vector<Hit>& hits) {
  std::map<int64_t, float> out;
  for (size_t i = 0; i < hits.size(); ++i) {
    out[hits[i].rowid] = hits[i].score;
    if (i > 0) {
      EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
  }
  return out;
}

TEST(FtsIndex, CommittedSegmentsRankAsOneSegmentOfTheLiveRows) {
  const IndexSchema schema{Analyzer::Default, {"title", "body"}};
  HybridBTreeDirectory dir(nullptr, 0);
  IndexWriter w(dir, schema, IndexMeta{});
  const auto rows = corpus(600, 0x9E3779B97F4A7C15ull);
  const auto updates = corpus(50, 12345);
  std::map<int64_t, std::pair<std::string, std::string>> live;
  auto add = [&](int64_t rowid, const std::pair<std::string, std::string>& r) {
    std::string_view texts[] = {r.first, r.second};
    w.add_document(rowid, texts);
    live[rowid] = r;
  };
  // Four commits; deletions of committed rows and of rows in the same batch; updates (a delete then
  // an add of the same rowid, as UPDATE does).
  for (int64_t i = 0; i < 600; ++i) {
    add(i + 1, rows[size_t(i)]);
    if (i % 150 == 149) {
      ASSERT_TRUE(w.commit());
    }
  }
  for (int64_t r = 3; r <= 600; r += 7) {
    w.delete_rowid(r);
    live.erase(r);
  }
  add(1000, {"alpha", "bravo"});
  w.delete_rowid(1000);
  live.erase(1000);
  for (int64_t i = 0; i < 50; ++i) {
    const int64_t r = 2 + 11 * i;
    w.delete_rowid(r);
    add(r, updates[size_t(i)]);
  }
  ASSERT_TRUE(w.commit());
  ASSERT_GE(w.meta().segments.size(), 4u);

  Segment reference(Analyzer::Default, 2);
  for (const auto& [rowid, r] : live) {
    std::string_view texts[] = {r.first, r.second};
    reference.add_document(rowid, texts);
  }
  const std::vector<std::vector<std::string>> queries = {{"alpha"}, {"papa"}, {"mike", "oscar"}, {"delta", "echo", "golf"},
                                                         {"nothing"}};
  const std::vector<float> boosts[] = {{}, {2.0f, 0.5f}};
  auto check = [&](const char* when) {
    auto searcher = open_searcher(dir, w.meta(), 2);
    ASSERT_TRUE(searcher) << searcher.error().message;
    EXPECT_EQ(searcher->live_docs(), live.size());
    for (const auto& terms : queries) {
      std::string text;
      for (const auto& t : terms) text += (text.empty() ? "" : " ") + t;
      for (const auto& b : boosts) {
        auto got = searcher->search(parse(text, schema), b, 1000000);
        ASSERT_TRUE(got) << got.error().message;
        const auto want = reference.search(terms, b, 1000000);
        EXPECT_EQ(by_rowid(*got), by_rowid(want)) << when << ": " << text;
        auto top = searcher->search(parse(text, schema), b, 5);
        ASSERT_TRUE(top);
        ASSERT_EQ(top->size(), std::min<size_t>(5, want.size()));
        for (size_t i = 0; i < top->size(); ++i) EXPECT_EQ((*top)[i].score, want[i].score) << when << ": " << text;
      }
    }
  };
  check("after commits");
  auto merged = w.merge_all();
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->value_or(0), live.size());
  EXPECT_EQ(w.meta().segments.size(), 1u);
  check("after the merge");
  // The merge removed every file of the old segments.
  for (const auto& f : dir.take_pending_deletes()) EXPECT_FALSE(dir.exists(f)) << f;
}

// Many small commits (one row each, with deletions and updates among them) leave few segments, and
// the merges that keep them few change no result: every query returns the same hits, scores and
// order of equal scores as one commit of the same operations.
TEST(FtsIndex, SmallCommitsMergeWithoutChangingResults) {
  const IndexSchema schema{Analyzer::Default, {"title", "body"}};
  HybridBTreeDirectory many_dir(nullptr, 0), one_dir(nullptr, 0);
  IndexWriter many(many_dir, schema, IndexMeta{}), one(one_dir, schema, IndexMeta{});
  const auto rows = corpus(700, 77);
  size_t most_segments = 0;
  for (int64_t i = 0; i < 700; ++i) {
    std::string_view texts[] = {rows[size_t(i)].first, rows[size_t(i)].second};
    for (IndexWriter* w : {&many, &one}) {
      if (i % 5 == 4) w->delete_rowid(i / 2 + 1);  // a committed row
      if (i % 9 == 8) w->delete_rowid(i - 3);      // an update: the row goes and comes back
      w->add_document(i % 9 == 8 ? i - 3 : i + 1, texts);
    }
    ASSERT_TRUE(many.commit());
    most_segments = std::max(most_segments, many.meta().segments.size());
  }
  ASSERT_TRUE(one.commit());
  // Classes 0 to 3 hold at most kMergeFactor - 1 segments each, and the newest one may be extra.
  EXPECT_LE(most_segments, 4 * (kMergeFactor - 1) + 1);
  auto a = open_searcher(many_dir, many.meta(), 2);
  auto b = open_searcher(one_dir, one.meta(), 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->live_docs(), b->live_docs());
  for (const char* q : {"alpha", "papa", "mike oscar", "+delta echo -golf", "\"alpha alpha\"", "title:kilo body:lima"}) {
    for (const std::vector<float>& boosts : {std::vector<float>{}, std::vector<float>{2.0f, 0.5f}}) {
      for (size_t limit : {size_t(7), size_t(1000000)}) {
        auto got = a->search(parse(q, schema), boosts, limit);
        auto want = b->search(parse(q, schema), boosts, limit);
        ASSERT_TRUE(got && want);
        ASSERT_EQ(got->size(), want->size()) << q;
        for (size_t i = 0; i < got->size(); ++i) {
          EXPECT_EQ((*got)[i].rowid, (*want)[i].rowid) << q << " hit " << i;
          EXPECT_EQ((*got)[i].score, (*want)[i].score) << q << " hit " << i;
        }
      }
    }
  }
}

// A rowid deleted, added again and deleted again by separate commits, whose deletion lists then
// merge into one before any is written into the segments: the merged list keeps each rowid's newest
// deletion, so a document added between two deletions stays deleted, and one added after the last
// deletion stays found.
TEST(FtsIndex, MergedDeletionListsKeepEachRowidsNewestDeletion) {
  struct Case {
    const char* ops;  // per commit: 'd' deletes rowid 7, 'a' adds it again
    bool found;
  };
  const Case cases[] = {{"d", false}, {"da", true}, {"dad", false}, {"dada", true}, {"dadad", false}};
  const IndexSchema schema{Analyzer::Default, {"body"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    HybridBTreeDirectory dir(nullptr, 0);
    IndexWriter w(dir, schema, IndexMeta{});
    // Enough rows that the few deletions stay in lists (they are written into the segments once
    // they name an eighth of the rows).
    for (int64_t r = 1; r <= 1000; ++r) {
      std::string_view texts[] = {r == 7 ? "target" : "filler"};
      w.add_document(r, texts);
    }
    ASSERT_TRUE(w.commit());
    size_t lists = 0;
    for (const char* op = c.ops; *op; ++op) {
      std::string_view texts[] = {"target"};
      if (*op == 'd') w.delete_rowid(7), ++lists;
      else w.add_document(7, texts);
      ASSERT_TRUE(w.commit());
    }
    // Deletions of other rows, one a commit, until the lists merge.
    for (int64_t filler = 100; lists < kMergeFactor; ++lists, ++filler) {
      w.delete_rowid(filler);
      ASSERT_TRUE(w.commit());
    }
    ASSERT_EQ(w.meta().deletions.size(), 1u);
    auto searcher = open_searcher(dir, w.meta(), 1);
    ASSERT_TRUE(searcher);
    auto hits = searcher->search(parse("target", schema), {}, 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), c.found ? 1u : 0u);
    if (c.found && !hits->empty()) {
      EXPECT_EQ(hits->front().rowid, 7);
    }
  }
}

// The corpus of scripts/fts_bm25_reference.py: each row's title then body, in that order.
std::vector<std::pair<std::string, std::string>> reference_corpus() {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                 "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto text = [&] {
    std::string row;
    const uint64_t len = 1 + next() % 20;
    for (uint64_t w = 0; w < len; ++w) {
      const double u = double(next() % 1000000) / 1000000.0;
      row += (row.empty() ? "" : " ") + std::string(kWords[int(u * u * 16)]);
    }
    return row;
  };
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 400; ++i) {
    std::string title = text();
    std::string body = text();
    rows.emplace_back(std::move(title), std::move(body));
  }
  return rows;
}

TEST(FtsIndex, RankingEqualsPythonBm25Reference) {
  struct RefHit {
    int64_t rowid;
    double score;
  };
  struct Case {
    const char* query;
    std::vector<float> boosts;
    size_t matches;
    std::vector<RefHit> best;
  } cases[] = {
      // Generated by scripts/fts_bm25_reference.py.
      {"papa", {1, 1}, 160, {{299, 3.359065}, {254, 3.154125}, {368, 3.132871}, {240, 3.124914}, {230, 3.123652}}},
      {"alpha oscar", {1, 1}, 338, {{361, 3.675382}, {373, 3.476488}, {231, 3.350612}, {172, 3.341080}, {69, 3.306933}}},
      {"november mike lima", {1, 1}, 304, {{340, 6.426703}, {198, 6.306148}, {265, 6.081337}, {145, 5.744430}, {272, 5.446744}}},
      {"kilo", {2.5, 0.5}, 178, {{365, 5.292822}, {181, 5.024455}, {306, 4.646927}, {77, 4.616828}, {57, 4.603399}}},
      {"hotel papa", {1, 4}, 256, {{254, 12.809788}, {240, 12.534480}, {308, 11.594286}, {140, 11.519722}, {237, 11.445003}}},
      {"\"alpha alpha\"", {1, 1}, 191, {{338, 1.098905}, {76, 1.003800}, {84, 0.962179}, {110, 0.928101}, {389, 0.920595}}},
      {"papa \"oscar november\"", {1, 1}, 163, {{128, 4.513179}, {69, 3.452978}, {231, 3.418490}, {35, 3.386008}, {299, 3.359065}}},
      {"\"bravo alpha charlie\"", {1, 3}, 12, {{289, 3.449534}, {23, 3.111347}, {65, 3.111347}, {377, 2.833550}, {328, 1.667505}}},
  };
  const IndexSchema schema{Analyzer::Default, {"title", "body"}};
  HybridBTreeDirectory dir(nullptr, 0);
  IndexWriter w(dir, schema, IndexMeta{});
  const auto rows = reference_corpus();
  // Three segments; the deletions land in committed segments and in the last batch alike.
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string_view texts[] = {rows[i].first, rows[i].second};
    w.add_document(int64_t(i + 1), texts);
    if (i == 149 || i == 299) {
      ASSERT_TRUE(w.commit());
    }
  }
  for (int64_t r = 3; r <= 400; r += 7) w.delete_rowid(r);
  ASSERT_TRUE(w.commit());
  for (bool merged : {false, true}) {
    if (merged) {
      ASSERT_TRUE(w.merge_all());
    }
    auto searcher = open_searcher(dir, w.meta(), 2);
    ASSERT_TRUE(searcher);
    for (const auto& c : cases) {
      auto all = searcher->search(parse(c.query, schema), c.boosts, 1000000);
      ASSERT_TRUE(all);
      EXPECT_EQ(all->size(), c.matches) << c.query;
      auto top = searcher->search(parse(c.query, schema), c.boosts, 5);
      ASSERT_TRUE(top);
      ASSERT_EQ(top->size(), c.best.size()) << c.query;
      for (size_t i = 0; i < top->size(); ++i) {
        EXPECT_EQ((*top)[i].rowid, c.best[i].rowid) << c.query << " merged " << merged << " hit " << i;
        EXPECT_NEAR((*top)[i].score, c.best[i].score, 2e-5) << c.query << " hit " << i;
      }
    }
  }
}

TEST(FtsIndex, QueryLanguage) {
  const IndexSchema schema{Analyzer::Default, {"title", "body"}};
  HybridBTreeDirectory dir(nullptr, 0);
  IndexWriter w(dir, schema, IndexMeta{});
  const std::pair<const char*, const char*> rows[] = {
      {"The quick brown fox", "jumps over the lazy dog"},  // 1
      {"Lazy afternoon", "a dog sleeps"},                   // 2
      {"fox news", "the brown dog and the quick fox"},      // 3
      {"unrelated", "nothing here"},                        // 4
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string_view t[] = {rows[i].first, rows[i].second};
    w.add_document(int64_t(i + 1), t);
  }
  ASSERT_TRUE(w.commit());
  auto searcher = open_searcher(dir, w.meta(), 2);
  ASSERT_TRUE(searcher);
  struct Case {
    const char* query;
    const char* want;  // matching rowids in ascending order, or the parse error
  } cases[] = {
      {"fox", "1,3"},
      {"FOX dog", "1,2,3"},
      {"+fox dog", "1,3"},
      {"fox AND lazy", "1"},
      {"fox OR lazy", "1,2,3"},
      {"dog -fox", "2"},
      {"dog NOT fox", "2"},
      {"title:fox", "1,3"},
      {"title:lazy", "2"},
      {"body:quick", "3"},
      {"\"quick brown\"", "1"},
      {"\"brown quick\"", ""},
      {"body:\"quick fox\"", "3"},
      {"-fox", ""},
      {"", ""},
      {"\"unclosed", "unclosed quote in '\"unclosed'"},
      {"colour:red", "field 'colour' does not exist"},
  };
  for (const auto& c : cases) {
    auto q = parse_query(c.query, schema);
    std::string got;
    if (!q) {
      got = q.error();
    } else {
      auto hits = searcher->search(*q, {}, 100);
      ASSERT_TRUE(hits);
      std::vector<int64_t> ids;
      for (const Hit& h : *hits) ids.push_back(h.rowid);
      std::sort(ids.begin(), ids.end());
      for (int64_t id : ids) got += (got.empty() ? "" : ",") + std::to_string(id);
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(FtsIndex, FileNamesAndIds) {
  // The names are those of the stored files: earlier indexes are read by them.
  SegmentMeta s{"ab", 4, 12, 1, 3};
  EXPECT_EQ(segment_file(s.id, "term"), "ab.term");
  EXPECT_EQ(deletes_file(s), "ab.12.del");
  EXPECT_EQ(deletion_list_file(DeletionListMeta{"cd", 2, 9}), "cd.dlist");
  // Ids of files: 32 lower-case hex digits, the first 16 the opstamp of the commit writing them;
  // commit ids: 32 of them, each its own.
  const IndexSchema schema{Analyzer::Default, {"body"}};
  HybridBTreeDirectory dir(nullptr, 0);
  IndexWriter w(dir, schema, IndexMeta{});
  std::set<std::string> ids, commits;
  auto hex32 = [](const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  for (int64_t i = 1; i <= 20; ++i) {
    std::string_view texts[] = {"alpha bravo"};
    w.add_document(i, texts);
    if (i > 1) w.delete_rowid(i - 1);
    ASSERT_TRUE(w.commit());
    EXPECT_TRUE(hex32(w.meta().commit_id)) << w.meta().commit_id;
    commits.insert(w.meta().commit_id);
    for (const SegmentMeta& m : w.meta().segments) {
      EXPECT_TRUE(hex32(m.id)) << m.id;
      EXPECT_EQ(m.id.substr(0, 16), fmt::format("{:016x}", m.gen)) << m.id;
      EXPECT_TRUE(dir.exists(segment_file(m.id, "idx"))) << m.id;
      ids.insert(m.id);
    }
    for (const DeletionListMeta& d : w.meta().deletions) {
      EXPECT_TRUE(hex32(d.id)) << d.id;
      EXPECT_LE(std::stoull(d.id.substr(0, 16), nullptr, 16), w.meta().opstamp) << d.id;
      ids.insert(d.id);
    }
  }
  EXPECT_EQ(commits.size(), 20u);
  EXPECT_GE(ids.size(), 20u);
}

TEST(FtsIndex, MetaFile) {
  IndexMeta m;
  m.opstamp = 7;
  m.commit_id = "c0ffee";
  m.segments = {{"aa", 10, 2, 3, 6}, {"bb", 5, 0, 0, 7}};
  m.deletions = {{"dd", 4, 7}, {"ee", 1, 5}};
  // The text is the stored format: readers of earlier files expect it byte for byte.
  EXPECT_EQ(m.to_json(),
            "{\"opstamp\":7,\"commit\":\"c0ffee\",\"segments\":[{\"id\":\"aa\",\"max_doc\":10,\"del_gen\":2,"
            "\"num_deleted\":3,\"gen\":6},{\"id\":\"bb\",\"max_doc\":5,\"del_gen\":0,\"num_deleted\":0,\"gen\":7}],"
            "\"deletions\":[{\"id\":\"dd\",\"count\":4,\"max_gen\":7},{\"id\":\"ee\",\"count\":1,\"max_gen\":5}]}");
  IndexMeta edge;
  edge.opstamp = UINT64_MAX;
  EXPECT_EQ(edge.to_json(), "{\"opstamp\":18446744073709551615,\"commit\":\"\",\"segments\":[]}");
  auto back = IndexMeta::from_json(m.to_json());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->opstamp, 7u);
  EXPECT_EQ(back->commit_id, "c0ffee");
  EXPECT_EQ(back->segments, m.segments);
  EXPECT_EQ(back->deletions, m.deletions);
  // Files written before segments had a gen and deletion lists existed.
  auto old = IndexMeta::from_json("{\"opstamp\":3,\"commit\":\"x\",\"segments\":[{\"id\":\"a\",\"max_doc\":4,"
                                  "\"del_gen\":1,\"num_deleted\":2}]}");
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->segments, (std::vector<SegmentMeta>{{"a", 4, 1, 2, 0}}));
  EXPECT_TRUE(old->deletions.empty());
  for (std::string_view bad : {"", "{}", "{\"opstamp\":1,\"commit\":\"x\",\"segments\":[{\"id\":\"a\",\"max_doc\":1,"
                                         "\"del_gen\":0,\"num_deleted\":2}]}",
                               "{\"opstamp\":1,\"commit\":\"x\",\"segments\":[]} trailing",
                               "{\"opstamp\":1,\"commits\":\"x\",\"segments\":[]}", "{\"opstamp\":1,\"commit"})
    EXPECT_FALSE(IndexMeta::from_json(bad)) << bad;
}

}  // namespace
}  // namespace vantu::core::fts
