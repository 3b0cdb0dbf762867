// Test helpers of the browsing tests: libsqlite3 as the peer that answers the same questions, and
// an adapter over a database file.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "app/sessions/local_file.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::browsing::testing {

using sessions::block_on;
using sessions::testing::sqlite_exec;
using sessions::testing::TempDir;

// Every row of `sql` on `path` through libsqlite3, each value as text ("NULL" for NULL, blobs as
// lower-case hexadecimal). Reads a copy, since an adapter may hold the file.
inline std::vector<std::vector<std::string>> sqlite_rows(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sessions::testing::PeerCopy copy(path);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(copy.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << " in " << sql;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row.push_back("NULL"); break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
          std::string hex;
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
            static constexpr char d[] = "0123456789abcdef";
            hex += d[p[k] >> 4];
            hex += d[p[k] & 15];
          }
          row.push_back(hex);
          break;
        }
        default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::shared_ptr<sessions::LocalFileAdapter> open_adapter(const std::string& path, bool mvcc = false,
                                                                 bool multiprocess_wal = false) {
  auto adapter = block_on(sessions::LocalFileAdapter::open_classified(path, nullptr, mvcc, multiprocess_wal));
  EXPECT_TRUE(adapter) << (adapter ? "" : adapter.error().message);
  return adapter ? *adapter : nullptr;
}

// Runs `sql` through the engine on a fresh connection of `adapter` (for what libsqlite3 cannot
// write, such as custom types).
inline void engine_exec(const sessions::LocalFileAdapter& adapter, const std::string& sql) {
  auto conn = block_on(adapter.connect());
  ASSERT_TRUE(conn);
  auto done = block_on(conn->execute_batch(sql));
  ASSERT_TRUE(done) << done.error().to_string();
}

inline std::string error_text(const services::BackendError& e) {
  auto wire = services::BackendCommandError::from(e);
  return wire.code + "|" + wire.message + (wire.field ? "|" + *wire.field : "");
}

using sessions::testing::chinook_copy;

}  // namespace veldorn::browsing::testing
