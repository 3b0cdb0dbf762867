// Test helper of the media service tests: writes a BLOB into the `media(id, b)` table of a database,
// through libsqlite3 as another program would before the session opens the file, or through the
// session's own engine once it holds it (no other open of the file can write it then).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/sessions/local_file.hpp"
#include "app/sessions/session_manager.hpp"
#include "app/sessions/block_on.hpp"

namespace veldorn::media::testing {

inline void put_blob(const std::string& db, int64_t id, const std::vector<uint8_t>& bytes) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO media(id, b) VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(h);
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_blob64(st, 2, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

// Runs `sql` with its parameters on a connection of the open session `session`.
inline void session_exec(const sessions::DatabaseSessionManager& manager, const std::string& session,
                         const std::string& sql, std::vector<vantu::Value> params = {}) {
  auto opened = manager.get_session(session);
  ASSERT_TRUE(opened);
  auto adapter = std::dynamic_pointer_cast<const sessions::LocalFileAdapter>(opened->adapter);
  ASSERT_TRUE(adapter);
  auto conn = sessions::block_on(adapter->connect());
  ASSERT_TRUE(conn);
  auto done = sessions::block_on(conn->execute(sql, std::move(params)));
  ASSERT_TRUE(done) << done.error().to_string();
}

inline void put_blob(const sessions::DatabaseSessionManager& manager, const std::string& session, int64_t id,
                     const std::vector<uint8_t>& bytes) {
  session_exec(manager, session, "INSERT OR REPLACE INTO media(id, b) VALUES (?, ?)",
               {vantu::Value(id), vantu::Value(bytes)});
}

}  // namespace veldorn::media::testing
