// Ranking against SQLite's FTS5 as a black-box peer: for a single-term query over a generated corpus
// both find the same rows, and every hit's score stands in one fixed ratio to FTS5's bm25() (the two
// differ only in the term's weight, the same for every row of one query), so the orders agree.
#include <sqlite3.h>

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "engine/fts/segment.hpp"

namespace vantu::core::fts {
namespace {

// A deterministic corpus of `n` rows of 1 to 30 words drawn unevenly from a small vocabulary.
std::vector<std::string> corpus(int n) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                 "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) {
    std::string row;
    int len = 1 + static_cast<int>(next() % 30);
    for (int w = 0; w < len; ++w) {
      // Squaring skews the draw towards the first words.
      double u = static_cast<double>(next() % 1000000) / 1000000.0;
      if (!row.empty()) row += ' ';
      row += kWords[static_cast<int>(u * u * 16)];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

TEST(FtsPeer, SingleTermScoresProportionalToFts5) {
  const auto rows = corpus(300);
  Segment seg(Analyzer::Default, 1);
  Db peer;
  ASSERT_EQ(sqlite3_open(":memory:", &peer.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(peer.db, "CREATE VIRTUAL TABLE d USING fts5(body)", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(peer.db);
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(peer.db, "INSERT INTO d(rowid, body) VALUES (?, ?)", -1, &ins, nullptr), SQLITE_OK);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t rowid = 1 + static_cast<int64_t>(i);
    std::string_view text[] = {rows[i]};
    seg.add_document(rowid, text);
    sqlite3_bind_int64(ins, 1, rowid);
    sqlite3_bind_text(ins, 2, rows[i].c_str(), -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);

  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(peer.db, "SELECT rowid, -bm25(d) FROM d WHERE d MATCH ? ORDER BY rank", -1, &q, nullptr),
            SQLITE_OK);
  int compared = 0;
  for (const char* term : {"alpha", "delta", "hotel", "lima", "oscar", "papa"}) {
    std::map<int64_t, double> want;
    sqlite3_bind_text(q, 1, term, -1, SQLITE_STATIC);
    while (sqlite3_step(q) == SQLITE_ROW) want[sqlite3_column_int64(q, 0)] = sqlite3_column_double(q, 1);
    sqlite3_reset(q);
    std::vector<std::string> terms = {term};
    auto hits = seg.search(terms, {}, rows.size());
    ASSERT_EQ(hits.size(), want.size()) << term;
    ASSERT_FALSE(hits.empty()) << term;
    ASSERT_TRUE(want.contains(hits[0].rowid)) << term;
    const double ratio = hits[0].score / want[hits[0].rowid];
    for (size_t i = 0; i < hits.size(); ++i) {
      ASSERT_TRUE(want.contains(hits[i].rowid)) << term;
      EXPECT_NEAR(hits[i].score / want[hits[i].rowid], ratio, ratio * 1e-5) << term << " rowid " << hits[i].rowid;
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
      ++compared;
    }
  }
  sqlite3_finalize(q);
  EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace vantu::core::fts
