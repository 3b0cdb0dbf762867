// Test support: libsqlite3 as a black-box peer for the storage tests. Makes databases in a
// temporary directory, reads rows back through libsqlite3, and decodes record payloads into the
// same plain value form so the two sides can be compared.
//
// Used only by test binaries; every helper fails the running test (gtest ADD_FAILURE) rather than
// throwing. Not thread-safe; one peer per test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::testing_peer {

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantu_storage_XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One column value in a plain form shared by both sides.
struct PeerValue {
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  int64_t i = 0;
  double d = 0;
  std::string bytes;
  static PeerValue integer(int64_t v) { return {SQLITE_INTEGER, v, 0, {}}; }
  static PeerValue real(double v) { return {SQLITE_FLOAT, 0, v, {}}; }
  std::string debug() const {
    switch (type) {
      case SQLITE_INTEGER: return "int " + std::to_string(i);
      case SQLITE_FLOAT: return "real " + std::to_string(d);
      case SQLITE_TEXT: return "text[" + std::to_string(bytes.size()) + "] " + bytes.substr(0, 20);
      case SQLITE_BLOB: return "blob[" + std::to_string(bytes.size()) + "]";
      default: return "null";
    }
  }
};
using Row = std::vector<PeerValue>;

// An open libsqlite3 connection. A reading one reads a copy of the file (and its WAL and journal):
// libsqlite3 must never checkpoint or delete the WAL of a file our engine may hold open.
class Db {
 public:
  explicit Db(const std::string& path, bool read_only = true) {
    std::string target = path;
    if (read_only && std::filesystem::exists(path)) {
      static int serial = 0;
      // The process id keeps test programs that run at once from sharing a copy of one file.
      copy_ = path + ".peer-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
      for (const char* suffix : {"", "-wal", "-journal"})
        if (std::filesystem::exists(path + suffix))
          std::filesystem::copy_file(path + suffix, copy_ + suffix, std::filesystem::copy_options::overwrite_existing);
      target = copy_;
    }
    int flags = read_only && copy_.empty() ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(target.c_str(), &db_, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << "open " << path;
    // Test programs run in parallel and may attach one shared WAL file at once: a connection that
    // finds another opening its log waits instead of failing with "database is locked".
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Db() {
    sqlite3_close(db_);
    std::error_code ec;
    if (!copy_.empty())
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(copy_ + suffix, ec);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* handle() const { return db_; }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }

  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row r;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        PeerValue v;
        v.type = sqlite3_column_type(st, c);
        if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st, c);
        if (v.type == SQLITE_FLOAT) v.d = sqlite3_column_double(st, c);
        if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
          const void* p = v.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, c))
                                                : sqlite3_column_blob(st, c);
          v.bytes.assign(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st, c)));
        }
        r.push_back(std::move(v));
      }
      out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }

  // Every row as "v1,v2;" (NULL written as NULL, integers in decimal, text and blobs as their
  // bytes).
  std::string rows_text(const std::string& sql) {
    std::string out;
    for (auto& r : rows(sql)) {
      for (size_t i = 0; i < r.size(); ++i)
        out += (i ? "," : "") + (r[i].type == SQLITE_NULL      ? std::string("NULL")
                                 : r[i].type == SQLITE_INTEGER ? std::to_string(r[i].i)
                                                               : r[i].bytes);
      out += ";";
    }
    return out;
  }

  std::string scalar_text(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) return {};
    auto& v = r[0][0];
    return v.type == SQLITE_INTEGER ? std::to_string(v.i) : v.bytes;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string copy_;  // the copy a reading connection reads, removed with it
};

// Decodes a record payload (header-size varint, serial types, body) into values. A test oracle
// only; damage fails the test.
inline Row decode_record(std::span<const uint8_t> rec) {
  Row out;
  uint64_t hdr = 0;
  size_t n = read_varint_raw(rec.data(), rec.size(), &hdr);
  if (n == 0 || hdr > rec.size()) {
    ADD_FAILURE() << "bad record header";
    return out;
  }
  size_t at = n, body = size_t(hdr);
  while (at < hdr) {
    uint64_t st = 0;
    size_t k = read_varint_raw(rec.data() + at, size_t(hdr) - at, &st);
    if (k == 0) {
      ADD_FAILURE() << "bad serial type";
      return out;
    }
    at += k;
    PeerValue v;
    static const size_t int_len[] = {0, 1, 2, 3, 4, 6, 8};
    size_t len = st >= 12 ? size_t(st - 12) / 2 : st == 7 ? 8 : st <= 6 ? int_len[st] : 0;
    if (body + len > rec.size()) {
      ADD_FAILURE() << "record body too short";
      return out;
    }
    const uint8_t* p = rec.data() + body;
    if (st >= 1 && st <= 6) {
      int64_t x = int8_t(p[0]);
      for (size_t j = 1; j < len; ++j) x = (x << 8) | p[j];
      v = PeerValue::integer(x);
    } else if (st == 7) {
      uint64_t bits = 0;
      for (size_t j = 0; j < 8; ++j) bits = (bits << 8) | p[j];
      double d;
      std::memcpy(&d, &bits, 8);
      v = PeerValue::real(d);
    } else if (st == 8 || st == 9) {
      v = PeerValue::integer(st == 9);
    } else if (st >= 12) {
      v.type = (st & 1) ? SQLITE_TEXT : SQLITE_BLOB;
      v.bytes.assign(reinterpret_cast<const char*>(p), len);
    }
    body += len;
    out.push_back(std::move(v));
  }
  return out;
}

// `got` (row id, then the record's columns) against a row of "SELECT rowid, *". A stored NULL
// stands for the row id in a rowid-alias column; a REAL column may store a whole number as an
// integer.
inline void expect_row_matches(const Row& got, const Row& expected) {
  ASSERT_EQ(got.size(), expected.size()) << "row id " << got[0].i;
  for (size_t c = 0; c < got.size(); ++c) {
    const auto& g = got[c];
    const auto& e = expected[c];
    if (g.type == SQLITE_NULL && e.type == SQLITE_INTEGER && c > 0 && e.i == got[0].i) continue;
    if (g.type == SQLITE_INTEGER && e.type == SQLITE_FLOAT && double(g.i) == e.d) continue;
    EXPECT_EQ(g.type, e.type) << "row id " << got[0].i << " column " << c << ": " << g.debug() << " vs " << e.debug();
    if (g.type != e.type) continue;
    if (g.type == SQLITE_INTEGER) {
      EXPECT_EQ(g.i, e.i) << "column " << c;
    } else if (g.type == SQLITE_FLOAT) {
      EXPECT_EQ(g.d, e.d) << "column " << c;
    } else if (g.type == SQLITE_TEXT || g.type == SQLITE_BLOB) {
      EXPECT_TRUE(g.bytes == e.bytes) << "column " << c;
    }
  }
}

// A database of page size `page_size` with `reserve` bytes reserved per page, holding rows whose
// payloads sit at and around the local/overflow boundaries of table and index pages, enough small
// rows for interior pages, and a free list (rows deleted).
inline void make_boundary_database(const std::string& path, uint32_t page_size, int reserve) {
  std::filesystem::remove(path);
  Db db(path, false);
  db.exec("PRAGMA page_size=" + std::to_string(page_size));
  if (reserve > 0) {
    int n = reserve;
    // The reserve is fixed when the file gets its first page.
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &n) != SQLITE_OK)
      ADD_FAILURE() << "reserve bytes";
  }
  db.exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF");
  db.exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB, d REAL); CREATE INDEX t_c ON t(c);"
          "CREATE TABLE s(k INTEGER PRIMARY KEY, v TEXT)");
  const int64_t u = int64_t(page_size) - reserve;
  const int64_t table_max = u - 35, min_local = (u - 12) * 32 / 255 - 23, index_max = (u - 12) * 64 / 255 - 23;
  std::vector<int64_t> targets = {min_local, index_max, table_max, table_max + (u - 4), min_local + (u - 4)};
  db.exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.handle(), "INSERT INTO t VALUES(?1, ?2, randomblob(?3), ?4)", -1, &st, nullptr);
  int64_t a = 0;
  for (int64_t target : targets) {
    for (int64_t len = target - 22; len <= target + 2; ++len) {
      sqlite3_bind_int64(st, 1, a++);
      if (a % 3 == 0) sqlite3_bind_text(st, 2, "x", 1, SQLITE_STATIC);
      else sqlite3_bind_null(st, 2);
      sqlite3_bind_int64(st, 3, len);
      sqlite3_bind_double(st, 4, a % 2 ? 0.5 * double(a) : double(a));
      if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << "insert";
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  db.exec("WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c WHERE value < 400) "
          "INSERT INTO s(v) SELECT printf('%0*d', value % 97, value) FROM c");
  db.exec("WITH RECURSIVE c(value) AS (SELECT 1000 UNION ALL SELECT value + 1 FROM c WHERE value < 1200) "
          "INSERT INTO t SELECT value, NULL, NULL, -value FROM c");
  db.exec("COMMIT");
  db.exec("DELETE FROM t WHERE a % 7 = 3; DELETE FROM s WHERE k % 5 = 0");
}

}  // namespace vantu::core::storage::testing_peer
