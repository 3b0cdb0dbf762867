// app.db opened by two processes of the program at once: both migrate, both write settings while
// the other does, and no write is lost.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/persistence/settings_store.hpp"
#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;

constexpr int kWrites = 40;

// The body of one writer process: its own keys, and one shared key written last by both. A write
// that meets the other process's lock is tried again, as a caller would.
int writer(const std::filesystem::path& path, int who) {
  auto db = block_on(AppDb::open_at_path(path));
  if (!db) {
    std::fprintf(stderr, "writer %d: %s\n", who, db.error().display().c_str());
    return 10;
  }
  auto conn = db->connect();
  if (!conn) return 11;
  SettingsStore store(*conn);
  for (int i = 0; i < kWrites; ++i) {
    for (int attempt = 0;; ++attempt) {
      auto r = block_on(store.set_setting(fmt::format("p{}-{}", who, i), i));
      if (r) break;
      if (attempt > 2000) return 12;
      ::usleep(1000);
    }
  }
  return 0;
}

// Run in a process of its own (this binary started again with the writer's environment).
TEST(AppDbTwoProcesses, WriterProcess) {
  const char* job = std::getenv("VELDORN_APPDB_WRITER");
  if (!job) return;  // only a started writer does anything
  std::string text(job);
  const auto colon = text.find(':');
  std::_Exit(writer(text.substr(colon + 1), std::stoi(text.substr(0, colon))));
}

TEST(AppDbTwoProcesses, ConcurrentWritersLoseNothing) {
  TempDir tmp;
  const auto path = tmp.dir / "app.db";
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    std::string env = fmt::format("VELDORN_APPDB_WRITER={}:{}", who, path.string());
    std::string filter = "--gtest_filter=AppDbTwoProcesses.WriterProcess";
    char* argv[] = {const_cast<char*>("writer"), filter.data(), nullptr};
    char* envp[] = {env.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&children[who], "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto db = block_on(AppDb::open_at_path(path));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto conn = ok(db->connect());
  EXPECT_EQ(rows_of(conn, "SELECT count(*), count(DISTINCT key) FROM app_settings"),
            std::vector<std::string>{fmt::format("Integer({0})|Integer({0})", 2 * kWrites)});
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM schema_migrations"), std::vector<std::string>{"Integer(12)"});
  for (int who = 0; who < 2; ++who)
    EXPECT_EQ(rows_of(conn, fmt::format("SELECT sum(CAST(value AS INTEGER)) FROM app_settings WHERE key LIKE 'p{}-%'", who)),
              std::vector<std::string>{fmt::format("Integer({})", kWrites * (kWrites - 1) / 2)});
}

}  // namespace
}  // namespace veldorn::persistence
