// Test helper of the media service tests: writes a BLOB into the `media(id, b)` table of a database
// through libsqlite3, as another program would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veldorn::media::testing {

inline void put_blob(const std::string& db, int64_t id, const std::vector<uint8_t>& bytes) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO media(id, b) VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_blob64(st, 2, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace veldorn::media::testing
