// Test helpers of the persistence tests: a private temporary folder, a freshly migrated app.db in
// it, blocking calls of the stores' coroutines, and libsqlite3 as a black-box reader of the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app/persistence/app_db.hpp"
#include "app/persistence/block_on.hpp"

namespace veldorn::persistence::testing {

struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    static std::atomic<int> n{0};
    dir = std::filesystem::temp_directory_path() / ("veldorn_persistence_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(n++));
    std::filesystem::remove_all(dir);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
};

// Unwraps a result, failing the test with the error's text.
template <class T>
T ok(PResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  if constexpr (!std::is_void_v<T>) {
    if (!r) {
      if constexpr (std::is_default_constructible_v<T>) return T{};
      else std::abort();
    }
    return std::move(*r);
  }
}

template <class T>
std::string error_text(const PResult<T>& r) {
  return r ? "ok" : r.error().display();
}

struct FreshDb {
  TempDir tmp;
  std::filesystem::path path = tmp.dir / "data" / "app.db";
  std::optional<AppDb> db;
  FreshDb() {
    auto r = block_on(AppDb::open_at_path(path));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (r) db.emplace(std::move(*r));
  }
  AppDbConnection connect() const {
    auto c = db->connect();
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
};

// Runs SQL through our engine on a connection and returns the rows, each value's debug form
// joined by "|".
inline std::vector<std::string> rows_of(const AppDbConnection& conn, const std::string& sql) {
  auto run = [](vantu::Connection c, std::string s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto rows = co_await c.query(s);
    if (!rows) co_return std::vector<std::string>{"error: " + rows.error().to_string()};
    for (;;) {
      auto row = co_await rows->next();
      if (!row) {
        out.push_back("error: " + row.error().to_string());
        break;
      }
      if (!*row) break;
      std::string line;
      for (size_t i = 0; i < (*row)->size(); ++i) line += (i ? "|" : "") + (*row)->get_value(i)->debug_string();
      out.push_back(line);
    }
    co_return out;
  };
  return block_on(run(conn.sql(), sql));
}

// Runs one statement; "ok" or the engine's error text.
inline std::string exec(const AppDbConnection& conn, const std::string& sql) {
  auto run = [](vantu::Connection c, std::string s) -> asio::awaitable<std::string> {
    auto r = co_await c.execute_batch(s);
    co_return r ? std::string("ok") : r.error().to_string();
  };
  return block_on(run(conn.sql(), sql));
}

// libsqlite3 reading the same file: every row of a query as "|"-joined texts.
inline std::vector<std::string> sqlite_rows(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.push_back(std::string("open error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return out;
  }
  // The application may still be closing the file (the last handle copies the log back), which
  // holds its locks for a moment after the window is gone.
  sqlite3_busy_timeout(db, 10000);
  std::string text = sql;
  // A leading PRAGMA separated by "; " runs first.
  if (auto semi = text.find("; "); text.starts_with("PRAGMA") && semi != std::string::npos) {
    sqlite3_exec(db, text.substr(0, semi).c_str(), nullptr, nullptr, nullptr);
    text = text.substr(semi + 2);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      line += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(line);
  }
  if (rc != SQLITE_DONE) out.push_back(std::string("error: ") + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace veldorn::persistence::testing
