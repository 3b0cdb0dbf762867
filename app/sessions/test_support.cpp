// Fixture makers of the session tests.
#include "app/sessions/test_support.hpp"

#include <fmt/format.h>
#include <thread>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"

namespace veldorn::sessions::testing {

void make_encrypted(const std::string& path, const std::string& cipher, const std::string& hexkey) {
  using namespace vantu::core;
  DatabaseOpts opts;
  opts.encryption = true;
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = *(*db)->connect();
  for (std::string sql : {fmt::format("PRAGMA cipher = '{}'", cipher), fmt::format("PRAGMA hexkey = '{}'", hexkey),
                          std::string("CREATE TABLE s(x)"), std::string("INSERT INTO s VALUES (1)")}) {
    auto r = conn->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
}

void make_hot_journal(const std::string& path) {
  const std::string source = path + ".source";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("PRAGMA journal_mode=DELETE");
  exec("PRAGMA cache_size=1");
  exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
       "INSERT INTO t SELECT i, printf('%0200d', i) FROM n");
  exec("BEGIN");
  exec("UPDATE t SET b = printf('%0300d', a + 1)");
  // The transaction has written pages into the file; the copies look like a crash at this point.
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(source + "-journal", path + "-journal", std::filesystem::copy_options::overwrite_existing);
  exec("ROLLBACK");
  sqlite3_close(db);
}

SqliteHolder::SqliteHolder(const std::string& path, const std::string& sql, const std::string& marker) {
  std::filesystem::remove(marker);
  pipe_ = ::popen(fmt::format("sqlite3 '{}' > /dev/null", path).c_str(), "w");
  if (pipe_ == nullptr) {
    ADD_FAILURE() << "sqlite3 could not be started";
    return;
  }
  std::fputs(fmt::format("{}\n.shell touch '{}'\n", sql, marker).c_str(), pipe_);
  std::fflush(pipe_);
  // The program has run the statements once the marker exists.
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

SqliteHolder::~SqliteHolder() {
  if (pipe_ != nullptr) ::pclose(pipe_);
}

}  // namespace veldorn::sessions::testing
