// Test helpers of the editing operations: a database made by libsqlite3, an adapter open on it, its
// rows read back through libsqlite3 as text, and its integrity check.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/sessions/local_file.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::editing::testing {

using sessions::block_on;
using sessions::testing::sqlite_exec;
using sessions::testing::TempDir;

// Rows of `sql` read through libsqlite3, columns joined by "|", rows by ";", NULL as "NULL", BLOBs as
// x'HEX'. Reads a copy, since an adapter may hold the file.
inline std::string sqlite_rows(const std::string& path, const std::string& sql) {
  sessions::testing::PeerCopy copy(path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "open failed";
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("prepare failed: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out.empty()) out += ";";
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out += "|";
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_BLOB: {
          static const char* hex = "0123456789ABCDEF";
          auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          out += "x'";
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
            out += hex[p[k] >> 4];
            out += hex[p[k] & 15];
          }
          out += "'";
          break;
        }
        default: out += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
    }
  }
  if (rc != SQLITE_DONE) out += std::string(" step failed: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::string integrity(const std::string& path) { return sqlite_rows(path, "PRAGMA integrity_check"); }

inline std::shared_ptr<sessions::LocalFileAdapter> open_adapter(const std::string& path, bool mvcc = false) {
  auto adapter = block_on(sessions::LocalFileAdapter::open_classified(path, nullptr, mvcc, false));
  EXPECT_TRUE(adapter) << (adapter ? "" : adapter.error().message);
  return adapter ? *adapter : nullptr;
}

}  // namespace veldorn::editing::testing
