// The pager's read-ahead as a scan meets it: once a full cache misses three pages in a row that
// follow each other in the file, the pages after them are read in one read of the file. A page
// read ahead must be the image a read of it alone would give: not the file's when the log holds a
// newer one, not one the cache holds dirty, and never a page past the database's size (which a
// later growth of the database makes anew).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using namespace test_sql;

// Rows from..to, each about 300 bytes: three to a 1024-byte page, so the table's leaves follow
// each other in the file.
std::string insert_rows(int from, int to) {
  return fmt::format(
      "INSERT INTO t SELECT i, printf('%06d', i) || hex(zeroblob(147)) FROM "
      "(WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT i FROM n)",
      from, to);
}

// A file at `path` of 1024-byte pages holding table t with rows 1..rows.
void write_table(const std::string& path, int rows) {
  auto conn = open_conn(path);
  ASSERT_TRUE(conn);
  ASSERT_EQ(exec(conn, "PRAGMA page_size = 1024; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"), "ok");
  ASSERT_EQ(exec(conn, insert_rows(1, rows)), "ok");
}

// The scan's answer when rows 1..rows are as inserted except those whose key is a multiple of
// `every`, whose text is 'new' followed by the key.
std::string expected_scan(int rows, int every) {
  long long changed = 0, weighted = 0;
  for (int a = 1; a <= rows; ++a) {
    const bool is_new = every != 0 && a % every == 0;
    changed += is_new;
    weighted += (long long)a * (is_new ? 3 + (long long)std::to_string(a).size() : 300);
  }
  return fmt::format("{},{},{};", rows, changed, weighted);
}

constexpr const char* kScan = "SELECT count(*), sum(b LIKE 'new%'), sum(a * length(b)) FROM t";

// Updated rows spread over the table while a small cache scans it: the pages the update left in
// the log (committed, or spilled there by the open transaction), or dirty in the cache, or spilled
// to the database file, are read as the update left them, whether the scan reads them on their own
// or in a run.
TEST(ReadAhead, PagesChangedSinceTheFileWasWrittenAreReadAsChanged) {
  struct Case {
    const char* name;
    const char* journal_mode;
    int every;         // the rows updated: keys that are multiples of it
    bool in_open_tx;   // the scan runs in the updating transaction (else on a new connection)
  } cases[] = {
      {"log frames, committed", "WAL", 50, false},
      {"log frames, many pages committed", "WAL", 4, false},
      {"dirty and spilled to the log, same transaction", "WAL", 10, true},
      {"dirty and spilled to the file, same transaction", "DELETE", 10, true},
  };
  constexpr int kRows = 3000;  // about 1000 pages, ten times the cache
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/t.db";
    {
      auto conn = open_conn(path);
      ASSERT_TRUE(conn);
      ASSERT_EQ(exec(conn, fmt::format("PRAGMA page_size = 1024; PRAGMA journal_mode = {}; "
                                       "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)",
                                       c.journal_mode)),
                "ok");
      ASSERT_EQ(exec(conn, insert_rows(1, kRows)), "ok");
      if (std::string(c.journal_mode) == "WAL") {
        ASSERT_EQ(exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "ok");
      }
    }
    auto conn = open_conn(path);
    ASSERT_TRUE(conn);
    ASSERT_EQ(exec(conn, "PRAGMA cache_size = 100; PRAGMA wal_autocheckpoint = 0"), "ok");
    ASSERT_EQ(rows(conn, kScan), expected_scan(kRows, 0));
    const std::string update = fmt::format("UPDATE t SET b = 'new' || a WHERE a % {} = 0", c.every);
    if (c.in_open_tx) {
      ASSERT_EQ(exec(conn, "BEGIN; " + update), "ok");
      for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(rows(conn, kScan), expected_scan(kRows, c.every)) << pass;
      ASSERT_EQ(exec(conn, "COMMIT"), "ok");
    } else {
      auto writer = open_conn(path);
      ASSERT_TRUE(writer);
      ASSERT_EQ(exec(writer, "PRAGMA wal_autocheckpoint = 0; " + update), "ok");
    }
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(rows(conn, kScan), expected_scan(kRows, c.every)) << pass;
    auto fresh = open_conn(path);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(exec(fresh, "PRAGMA cache_size = 100"), "ok");
    EXPECT_EQ(rows(fresh, kScan), expected_scan(kRows, c.every));
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
  }
}

// A file that holds more pages than its header counts (here: copies of its last leaves appended):
// a scan reading ahead up to the end of the table stops at the database's size, so that the
// pages the database then grows into are made anew, not found cached with the old bytes.
TEST(ReadAhead, StopsAtTheDatabaseSizeInTheHeader) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/t.db";
  constexpr int kRows = 3000;
  write_table(path, kRows);
  if (::testing::Test::HasFatalFailure()) return;
  const uint64_t pages = std::filesystem::file_size(path) / 1024;
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data() + bytes.size() - 20 * 1024, 20 * 1024);
  }
  auto conn = open_conn(path);
  ASSERT_TRUE(conn);
  ASSERT_EQ(exec(conn, "PRAGMA cache_size = 100"), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA page_count"), fmt::format("{};", pages)) << "the header's size is the database's";
  ASSERT_EQ(std::filesystem::file_size(path) / 1024, pages + 20);
  EXPECT_EQ(rows(conn, kScan), expected_scan(kRows, 0));
  // The growth runs over the appended pages' numbers.
  ASSERT_EQ(exec(conn, insert_rows(kRows + 1, kRows + 200)), "ok");
  EXPECT_EQ(rows(conn, kScan), expected_scan(kRows + 200, 0));
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
  auto fresh = open_conn(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(rows(fresh, kScan), expected_scan(kRows + 200, 0));
}

// The file cut short (not at a page's end) while a connection holds it, inside the run a scan
// reads ahead: the pages before the cut are read whole, the page the cut goes through is not taken
// for loaded (its buffer's tail would be another page's bytes), and the scan reports the short read
// of that page, whichever page of a run the cut falls in.
TEST(ReadAhead, AFileCutInsideARunIsAShortReadOfThePageCut) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/t.db";
  constexpr int kRows = 3000;
  write_table(path, kRows);
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<uint8_t> whole = peer::read_file(path);
  const uint64_t pages = whole.size() / 1024;
  ASSERT_GT(pages, 900u);
  // Cuts through pages at every place of a run of read-ahead (16 pages) and a few bytes into one.
  for (uint64_t page = pages - 40; page < pages - 22; ++page) {
    for (uint64_t into : {1u, 512u, 1023u}) {
      SCOPED_TRACE(fmt::format("cut {} bytes into page {} of {}", into, page, pages));
      peer::write_file(path, whole);
      auto conn = open_conn(path);
      ASSERT_TRUE(conn);
      ASSERT_EQ(exec(conn, "PRAGMA cache_size = 100"), "ok");
      ASSERT_EQ(rows(conn, "PRAGMA page_count"), fmt::format("{};", pages));
      std::filesystem::resize_file(path, (page - 1) * 1024 + into);
      EXPECT_EQ(rows(conn, kScan), fmt::format("error: I/O error: short read on page {}: expected 1024 bytes, got {}",
                                               page, into));
    }
  }
}

}  // namespace
}  // namespace vantu::core
