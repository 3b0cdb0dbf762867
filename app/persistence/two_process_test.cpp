// app.db opened by two processes of the program at once: both migrate, both write settings and
// saved SQL queries while the other does, and no write is lost.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/persistence/connection_store.hpp"
#include "app/persistence/saved_sql_query_store.hpp"
#include "app/persistence/settings_store.hpp"
#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;

constexpr int kWrites = 40;

// The body of one writer process: its own setting keys and saved queries of the shared saved
// connection, interleaved. A write that meets the other process's lock is tried again, as a caller
// would.
int writer(const std::filesystem::path& path, int who, const std::string& connection_id) {
  auto db = block_on(AppDb::open_at_path(path));
  if (!db) {
    std::fprintf(stderr, "writer %d: %s\n", who, db.error().display().c_str());
    return 10;
  }
  auto conn = db->connect();
  if (!conn) return 11;
  SettingsStore store(*conn);
  SavedSqlQueryStore queries(*conn);
  for (int i = 0; i < kWrites; ++i) {
    for (int attempt = 0;; ++attempt) {
      auto r = block_on(store.set_setting(fmt::format("p{}-{}", who, i), i));
      if (r) break;
      if (attempt > 2000) return 12;
      ::usleep(1000);
    }
    for (int attempt = 0;; ++attempt) {
      auto r = block_on(queries.create({connection_id, fmt::format("p{}-{}", who, i), fmt::format("SELECT {}", i)}));
      if (r && r->row) break;
      if (attempt > 2000) return 13;
      ::usleep(1000);
    }
  }
  return 0;
}

// The writer's entry point, run only in a process of its own: this binary started again with the
// writer's environment and the filter below. Disabled, so a plain run of the binary does not list it.
TEST(AppDbTwoProcesses, DISABLED_WriterProcess) {
  const char* job = std::getenv("VELDORN_APPDB_WRITER");
  if (!job) GTEST_SKIP() << "an entry point of the writer processes";
  std::string text(job);
  const auto colon = text.find(':');
  const char* connection = std::getenv("VELDORN_APPDB_CONNECTION");
  std::_Exit(writer(text.substr(colon + 1), std::stoi(text.substr(0, colon)), connection ? connection : ""));
}

TEST(AppDbTwoProcesses, ConcurrentWritersLoseNothing) {
  TempDir tmp;
  const auto path = tmp.dir / "app.db";
  // The saved connection both processes keep queries for.
  std::string connection_id;
  {
    auto db = block_on(AppDb::open_at_path(path));
    ASSERT_TRUE(db.has_value()) << db.error().display();
    ConnectionStore connections(ok(db->connect()));
    connection_id = ok(block_on(connections.new_connection_id()));
    NewSavedConnection c;
    c.display_name = "Shared";
    c.local_path = "/shared.db";
    ok(block_on(connections.create_connection_with_id(connection_id, c)));
  }
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    std::string env = fmt::format("VELDORN_APPDB_WRITER={}:{}", who, path.string());
    std::string connection_env = "VELDORN_APPDB_CONNECTION=" + connection_id;
    std::string filter = "--gtest_filter=AppDbTwoProcesses.DISABLED_WriterProcess";
    std::string also_disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>("writer"), filter.data(), also_disabled.data(), nullptr};
    char* envp[] = {env.data(), connection_env.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&children[who], "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  {
  auto db = block_on(AppDb::open_at_path(path));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto conn = ok(db->connect());
  EXPECT_EQ(rows_of(conn, "SELECT count(*), count(DISTINCT key) FROM app_settings"),
            std::vector<std::string>{fmt::format("Integer({0})|Integer({0})", 2 * kWrites)});
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM schema_migrations"), std::vector<std::string>{"Integer(12)"});
  for (int who = 0; who < 2; ++who)
    EXPECT_EQ(rows_of(conn, fmt::format("SELECT sum(CAST(value AS INTEGER)) FROM app_settings WHERE key LIKE 'p{}-%'", who)),
              std::vector<std::string>{fmt::format("Integer({})", kWrites * (kWrites - 1) / 2)});
  EXPECT_EQ(rows_of(conn, "SELECT count(*), count(DISTINCT title), count(DISTINCT id) FROM saved_sql_queries"),
            std::vector<std::string>{fmt::format("Integer({0})|Integer({0})|Integer({0})", 2 * kWrites)});
  EXPECT_EQ(rows_of(conn, "PRAGMA integrity_check"), std::vector<std::string>{"Text(\"ok\")"});
  }
}

}  // namespace
}  // namespace veldorn::persistence
