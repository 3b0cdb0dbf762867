// Test support for the stateful operators: a state table made by libsqlite3 and opened on the
// in-memory back end (optionally holding every read pending), a driver for resumable calls, a
// scratch engine database that runs the same base-table changes as SQL, and the text forms in
// which operator output and SQL rows are compared.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/incremental/dbsp.hpp"
#include "engine/incremental/operator.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::incremental::testing {

namespace peer = storage::testing_peer;
using storage::btree::testing::MemoryDb;

// An empty state table and its index, written by libsqlite3.
struct StateImage {
  peer::TempDir dir;
  std::vector<uint8_t> image;
  int64_t table_root = 0;
  int64_t index_root = 0;

  StateImage() {
    const std::string path = dir.path() + "/state.db";
    {
      peer::Db lite(path, false);
      lite.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE");
      lite.exec(dbsp_state_table_sql("v"));
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) {
        if (r[0].bytes == dbsp_state_table_name("v")) table_root = r[1].i;
        if (r[0].bytes == "sqlite_autoindex_" + dbsp_state_table_name("v") + "_1") index_root = r[1].i;
      }
    }
    image = peer::read_file(path);
  }
};

// A state table open on the in-memory back end; with `pending`, every read waits for the back end.
struct StateDb {
  MemoryDb db;
  DbspStateCursors cursors;
  int pending_answers = 0;

  StateDb(const StateImage& img, bool pending) : db(img.image, 64, pending) {
    EXPECT_TRUE(db.pager);
    cursors = open_dbsp_state_cursors(db.pager, img.table_root, img.index_root).value();
  }

  // Runs a resumable call to its end, stepping the back end whenever it answers pending I/O.
  template <class F>
  auto drive(F&& f) -> decltype(f()) {
    for (int guard = 0; guard < 1000000; ++guard) {
      auto r = f();
      if (!r || r->is_done()) return r;
      ++pending_answers;
      auto& io = r->io();
      while (!io.completion.finished())
        if (!db.io->step()) ADD_FAILURE() << "back end did not step";
    }
    ADD_FAILURE() << "no end";
    return f();
  }

  // The state rows as "op/zset/element=value*weight" texts (blobs in hex), in key order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    storage::btree::BTreeCursor c(db.pager, cursors.table_cursor->root_page());
    EXPECT_TRUE(drive([&] { return c.rewind(); }));
    while (c.has_record()) {
      auto rec = drive([&] { return c.record(); });
      std::string line;
      const std::vector<ValueRef> values = rec->value()->get_values().value();
      for (const ValueRef& v : values) line += v.to_owned().debug_string() + "|";
      out.push_back(line);
      EXPECT_TRUE(drive([&] { return c.next(); }));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// An SQL literal of a value (reals keep their kind; infinities as 1e999).
inline std::string sql_literal(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) {
    const double d = v.as_float_raw();
    if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
    std::string s = fmt::format("{:.17g}", d);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  }
  if (v.is_text()) {
    std::string s = "'";
    for (char ch : v.as_text()) s += ch == '\'' ? std::string("''") : std::string(1, ch);
    return s + "'";
  }
  std::string s = "x'";
  for (uint8_t b : v.as_blob()) s += fmt::format("{:02x}", b);
  return s + "'";
}

// A scratch engine database holding the base tables; SQL results as sorted value texts.
struct ScratchSql {
  std::shared_ptr<Connection> conn;

  ScratchSql() {
    // Databases are registered by path: each scratch database gets a name of its own.
    static int serial = 0;
    auto db = Database::open_file(std::make_shared<MemoryIO>(), fmt::format("scratch{}.db", ++serial));
    EXPECT_TRUE(db.has_value());
    conn = *(*db)->connect();
  }
  void exec(const std::string& sql) { EXPECT_EQ(test_sql::exec(conn, sql), "ok") << sql; }
  void insert(const std::string& table, int64_t rowid, const std::vector<Value>& values) {
    std::string sql = fmt::format("INSERT INTO {} VALUES ({}", table, rowid);
    for (const Value& v : values) sql += ", " + sql_literal(v);
    exec(sql + ")");
  }
  void remove(const std::string& table, int64_t rowid) { exec(fmt::format("DELETE FROM {} WHERE id = {}", table, rowid)); }
  // One "v1|v2|...|" text per row, sorted (test values never hold '|').
  std::vector<std::string> rows(const std::string& sql) {
    const std::string all =
        test_sql::collect_rows(conn, sql, [](const ValueRef& v) { return v.to_owned().debug_string() + "|"; });
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = all.find("|;", start)) != std::string::npos; start = end + 2) {
      std::string row = all.substr(start, end + 1 - start);
      for (size_t k; (k = row.find("|,")) != std::string::npos;) row.erase(k + 1, 1);
      out.push_back(row);
    }
    if (start != all.size()) out.push_back("unparsed: " + all.substr(start));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A view kept from output deltas: row texts with their weights.
struct ViewRows {
  std::map<std::string, int64_t> weights;
  void apply(const Delta& d) {
    for (const auto& [row, w] : d.changes) {
      std::string line;
      for (const Value& v : row.values()) line += v.debug_string() + "|";
      if ((weights[line] += w) == 0) weights.erase(line);
    }
  }
  // Every row once per copy, sorted; a negative weight shows as a marked row.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& [line, w] : weights) {
      if (w < 0) out.push_back("NEGATIVE " + line);
      for (int64_t k = 0; k < w; ++k) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

}  // namespace vantu::core::incremental::testing
