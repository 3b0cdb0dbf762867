// Test helpers of the session tests: a temporary folder, SQLite-made database files, and running
// back-end operations to their end.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/sessions/block_on.hpp"

namespace veldorn::sessions::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veldorn-sessions-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `sql` through libsqlite3 on `path` (created when missing).
inline void sqlite_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A copy of the database at `path` with its WAL, for libsqlite3 to read while the engine holds the
// file: libsqlite3 must never open, checkpoint or delete the WAL of a file the engine has open. The
// copy sits beside the file and is removed again with this object.
class PeerCopy {
 public:
  explicit PeerCopy(const std::string& path) : path_(path + ".peer-" + std::to_string(++serial())) {
    std::error_code ec;
    std::filesystem::copy_file(path, path_, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "copy " << path << ": " << ec.message();
    if (std::filesystem::exists(path + "-wal"))
      std::filesystem::copy_file(path + "-wal", path_ + "-wal", std::filesystem::copy_options::overwrite_existing);
  }
  ~PeerCopy() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + suffix, ec);
  }
  PeerCopy(const PeerCopy&) = delete;
  PeerCopy& operator=(const PeerCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string shared_dir() { return VANTU_SHARED_DIR; }

// A private copy of the shared chinook sample in `dir`: other test programs running at the same
// time open the shared file too, and a lock one of them holds must not decide this test's open.
inline std::string chinook_copy(const TempDir& dir) {
  const std::string path = dir.file("chinook.sqlite");
  std::filesystem::copy_file(shared_dir() + "/fixtures/chinook.sqlite", path);
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  return path;
}

// Writes a database encrypted with `cipher` and `hexkey` holding table s(x) with one row, through
// the engine's own synchronous interface.
void make_encrypted(const std::string& path, const std::string& cipher, const std::string& hexkey);

// Leaves at `path` a rollback-journal database whose "-journal" is hot: the copy of a database and
// its journal taken while libsqlite3 was in the middle of a transaction that had spilled pages.
void make_hot_journal(const std::string& path);

// The sqlite3 program holding `path` open in another process after running `sql`, until the
// holder is destroyed.
class SqliteHolder {
 public:
  SqliteHolder(const std::string& path, const std::string& sql, const std::string& marker);
  ~SqliteHolder();
  SqliteHolder(const SqliteHolder&) = delete;
  SqliteHolder& operator=(const SqliteHolder&) = delete;

 private:
  FILE* pipe_ = nullptr;
};

}  // namespace veldorn::sessions::testing
