// Whole-number reals of REAL columns on disk, beside libsqlite3: such a value (13.0, 0.0, -0.0, up
// to 2^47) is stored with an integer serial type, in table rows and index entries alike, and every
// read turns it back into a real, in files either engine wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

uint64_t read_varint(const std::string& b, size_t& i) {
  uint64_t v = 0;
  for (int k = 0; k < 9; ++k) {
    const auto c = static_cast<uint8_t>(b.at(i++));
    if (k == 8) return (v << 8) | c;
    v = (v << 7) | (c & 0x7f);
    if (c < 0x80) break;
  }
  return v;
}

// The records of a one-page tree (a leaf table or index page), in key order, each as its
// header's serial types then its body bytes in hex.
std::vector<std::string> leaf_records(const std::string& file, uint32_t root) {
  const size_t page_size = (static_cast<uint8_t>(file.at(16)) << 8) | static_cast<uint8_t>(file.at(17));
  const size_t base = (root - 1) * page_size;
  const size_t hdr = base + (root == 1 ? 100 : 0);
  const auto type = static_cast<uint8_t>(file.at(hdr));
  EXPECT_TRUE(type == 0x0d || type == 0x0a) << "page " << root << " is not a leaf page";
  const size_t cells = (static_cast<uint8_t>(file.at(hdr + 3)) << 8) | static_cast<uint8_t>(file.at(hdr + 4));
  std::vector<std::string> out;
  for (size_t c = 0; c < cells; ++c) {
    size_t i = base + ((static_cast<uint8_t>(file.at(hdr + 8 + 2 * c)) << 8) |
                       static_cast<uint8_t>(file.at(hdr + 9 + 2 * c)));
    const uint64_t payload = read_varint(file, i);
    if (type == 0x0d) (void)read_varint(file, i);
    const size_t start = i, end = start + payload;
    const uint64_t header = read_varint(file, i);
    std::string rec;
    while (i < start + header) rec += std::to_string(read_varint(file, i)) + " ";
    rec += "|";
    for (size_t k = start + header; k < end; ++k) {
      const auto b = static_cast<uint8_t>(file.at(k));
      rec += "0123456789abcdef"[b >> 4];
      rec += "0123456789abcdef"[b & 15];
    }
    out.push_back(rec);
  }
  return out;
}

// Each table's and index's records by name, read from the closed database file at `path`.
std::map<std::string, std::vector<std::string>> records_by_tree(const std::string& path,
                                                                 const std::vector<std::vector<Cell>>& roots) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row : roots) out[row.at(0).s] = leaf_records(file, static_cast<uint32_t>(row.at(1).i));
  return out;
}

TEST(RealStorage, RecordsMatchLibsqlite) {
  // Each column type beside a REAL one in the same row, and an index on each.
  const char* const kTypes[] = {"REAL", "NUMERIC", "INTEGER", "TEXT", "BLOB", ""};
  const char* const kValues[] = {
      "0.0", "1.0", "-1.0", "13.0", "-128.0", "32768.0", "9007199254740992.0", "1e20", "-0.0", "0.5",
      "1e999 - 1e999", "1e999", "-1e999", "140737488355327.0", "140737488355328.0", "-140737488355328.0",
      "-140737488355329.0", "5", "'7.0'", "'x'", "x'01'", "NULL",
  };
  std::vector<std::string> setup;
  for (size_t t = 0; t < std::size(kTypes); ++t) {
    setup.push_back("CREATE TABLE t" + std::to_string(t) + "(r REAL, c " + kTypes[t] + ")");
    setup.push_back("CREATE INDEX i" + std::to_string(t) + " ON t" + std::to_string(t) + "(c, r)");
    for (const char* v : kValues)
      setup.push_back("INSERT INTO t" + std::to_string(t) + " VALUES(" + v + ", " + v + ")");
  }
  setup.push_back("CREATE TABLE s(r REAL, i INTEGER) STRICT");
  setup.push_back("CREATE INDEX si ON s(r)");
  for (const char* v : {"0.0", "1.0", "-0.0", "13.0", "2.5", "4", "1e20", "'7.0'"})
    setup.push_back(std::string("INSERT INTO s VALUES(") + v + ", 1)");
  // Rows and entries rewritten by UPDATE and UPSERT.
  setup.push_back("CREATE TABLE u(k INTEGER PRIMARY KEY, r REAL, n)");
  setup.push_back("CREATE INDEX ur ON u(r)");
  setup.push_back("INSERT INTO u VALUES(1, 0.5, 1), (2, 1.5, 2), (3, 2.5, 3)");
  setup.push_back("UPDATE u SET r = r + 0.5 WHERE k < 3");
  setup.push_back("INSERT INTO u VALUES(3, 0, 0) ON CONFLICT(k) DO UPDATE SET r = r * 2");
  setup.push_back("CREATE TABLE w(k REAL PRIMARY KEY, v REAL) WITHOUT ROWID");
  setup.push_back("INSERT INTO w VALUES(1.0, 2.0), (0.0, -0.0), (2.5, 3.0), (-7.0, 1e18)");
  // A row wider than 64 columns: REAL columns on both sides of the 64th, whole and not.
  {
    std::string create = "CREATE TABLE wide(", rows[3];
    for (int c = 0; c < 70; ++c) {
      const bool real = c % 3 == 0 || (c >= 62 && c <= 66);
      create += (c ? ", c" : "c") + std::to_string(c) + (real ? " REAL" : c % 2 ? " INTEGER" : " TEXT");
      const std::string v[3] = {std::to_string(c) + ".0", std::to_string(c) + ".5",
                                c % 4 == 0 ? "-0.0" : c % 4 == 1 ? "140737488355328.0" : c % 4 == 2 ? "-7.0" : "0.25"};
      for (int r = 0; r < 3; ++r) rows[r] += (c ? ", " : "") + v[r];
    }
    setup.push_back(create + ")");
    for (const std::string& r : rows) setup.push_back("INSERT INTO wide VALUES(" + r + ")");
  }
  const char* const kRoots = "SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0 ORDER BY name";

  const std::string ours_path = ::testing::TempDir() + "real_storage_ours.db";
  const std::string peer_path = ::testing::TempDir() + "real_storage_peer.db";
  std::map<std::string, std::vector<std::string>> got, want;
  for (const std::string& path : {ours_path, peer_path}) {
    for (const char* suffix : {"", "-wal", "-journal"}) std::filesystem::remove(path + suffix);
    Outcome roots;
    {
      auto db = path == ours_path ? open_ours_at(path, "without_rowid") : open_sqlite_at(path);
      for (const std::string& s : setup) ASSERT_FALSE(db->run(s).error) << s;
      roots = db->run(kRoots);
      ASSERT_FALSE(roots.error) << *roots.error;
      ASSERT_FALSE(db->run("PRAGMA wal_checkpoint(TRUNCATE)").error);
    }
    (path == ours_path ? got : want) = records_by_tree(path, roots.rows);
  }
  ASSERT_EQ(want.size(), 18u);
  for (const auto& [name, records] : want) EXPECT_EQ(got[name], records) << name;
  // The check above can fail: 13.0 of a REAL column is a one-byte integer, of a no-type one a float.
  EXPECT_EQ(want["t0"].at(3), "1 1 |0d0d");
  EXPECT_EQ(want["t5"].at(3), "1 7 |0d402a000000000000");
  EXPECT_EQ(want["wide"].at(0).substr(0, 9), "8 9 19 1 ");
}


// A file libsqlite3 wrote, read through every path that reads a stored row: each whole-number real
// must come back a real, as libsqlite3 gives it from its own copy of the file.
TEST(RealStorage, LibsqliteFileReadsBackReals) {
  const std::string path = ::testing::TempDir() + "real_storage_written.db";
  const std::string copy = ::testing::TempDir() + "real_storage_copy.db";
  for (const std::string& p : {path, copy}) std::filesystem::remove(p);
  {
    auto writer = open_sqlite_at(path);
    for (const char* s : {
             "CREATE TABLE r(id INTEGER PRIMARY KEY, a REAL, b REAL, t TEXT)",
             "CREATE INDEX r_a ON r(a)",
             "CREATE INDEX r_ba ON r(b, a)",
             "INSERT INTO r VALUES(1, 0.0, 1.0, 'x'), (2, -1.0, 13.0, 'y'), (3, 13.0, 0.5, 'z'), (4, -0.0, 2.0, 'w'),"
             " (5, 140737488355327.0, 1e20, 'v')",
             "CREATE TABLE log(what, v, tv)",
             "CREATE TRIGGER r_bu BEFORE UPDATE ON r BEGIN"
             " INSERT INTO log VALUES('old', old.a, typeof(old.a)), ('new', new.a, typeof(new.a)); END",
             "CREATE TRIGGER r_ad AFTER DELETE ON r BEGIN INSERT INTO log VALUES('gone', old.b, typeof(old.b)); END",
             "CREATE TABLE p(k REAL UNIQUE)",
             "CREATE TABLE c(k REAL REFERENCES p(k) ON UPDATE CASCADE)",
             "INSERT INTO p VALUES(1.0), (2.0)",
             "INSERT INTO c VALUES(1.0), (2.0)",
             "CREATE TABLE s(x REAL) STRICT",
             "INSERT INTO s VALUES(3.0), (4)",
         })
      ASSERT_FALSE(writer->run(s).error) << s;
  }
  std::filesystem::copy_file(path, copy);
  const char* queries[] = {
      "SELECT id, a, typeof(a), b, typeof(b) FROM r ORDER BY id",
      "SELECT a, typeof(a) FROM r INDEXED BY r_a WHERE a >= -1 ORDER BY a",
      "SELECT b, typeof(b), a, typeof(a) FROM r INDEXED BY r_ba WHERE b > 0 ORDER BY b",
      "SELECT a, typeof(a), count(*) FROM r GROUP BY a ORDER BY a",
      "SELECT DISTINCT typeof(b), b FROM r ORDER BY t",
      "SELECT max(a), typeof(max(a)), min(b), typeof(min(b)) FROM r",
      "SELECT x, typeof(x) FROM s ORDER BY x",
      "PRAGMA foreign_keys = ON",
      "UPDATE r SET t = t || '!' WHERE id < 4 RETURNING a || '', typeof(a), b || '', typeof(b)",
      "UPDATE r SET a = a WHERE id = 3",
      "DELETE FROM r WHERE id = 2 RETURNING b || '', typeof(b)",
      "UPDATE p SET k = 3.0 WHERE k = 2",
      "SELECT k, typeof(k) FROM c ORDER BY rowid",
      "SELECT what, v, tv FROM log ORDER BY rowid",
      "SELECT id, a, typeof(a), b, typeof(b) FROM r ORDER BY id",
      "PRAGMA integrity_check",
  };
  const std::vector<Outcome> want = sqlite_answers_at(path, queries);
  auto ours = open_ours_at(copy, "");
  for (size_t i = 0; i < std::size(queries); ++i) {
    const Outcome a = ours->run(queries[i]);
    ASSERT_FALSE(want[i].error) << queries[i] << ": " << *want[i].error;
    EXPECT_EQ(rows_text(a), rows_text(want[i])) << queries[i];
  }
}

}  // namespace
}  // namespace vantu::testbench
