// Interrupting statements that never end or run for a long time: each statement below is stepped on
// this thread while another thread asks the connection to interrupt it once it is under way. The step
// must end with Interrupt (not run on to its end), the work it did must be rolled back, and the
// connection must run the next statement as usual. The delay from the request to the statement's
// end is printed (the test asserts no time; the bench tracks it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"

namespace vantu::core {
namespace {

using namespace test_sql;
using Clock = std::chrono::steady_clock;

constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) ";

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vantu_interrupt_{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// What a run of `sql` that is interrupted `after` its first step began ends with: "interrupted",
// or what it did instead; `latency` is the time from the request to the step's end.
std::string run_interrupted(const std::shared_ptr<Connection>& conn, const std::string& sql,
                            std::chrono::milliseconds after, std::chrono::microseconds& latency) {
  auto st = conn->prepare(sql);
  if (!st) return "prepare: " + st.error().to_string();
  std::atomic<bool> started{false};
  std::atomic<int64_t> asked_at{0};
  std::shared_ptr<ConnectionCounters> counters = conn->counters();
  std::thread stopper([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(after);
    asked_at.store(Clock::now().time_since_epoch().count());
    counters->interrupt_requested.store(true, std::memory_order_release);
  });
  std::string out = "no end";
  started.store(true);
  for (;;) {
    auto r = st->step();
    if (!r) {
      out = r.error().is(NerthError::Kind::Interrupt) ? "interrupt error" : "error: " + r.error().to_string();
      break;
    }
    if (*r == StepResult::IO) {
      (void)conn->db()->io()->step();
      continue;
    }
    if (*r == StepResult::Row) continue;
    out = *r == StepResult::Interrupt ? "interrupted" : *r == StepResult::Done ? "done" : "busy";
    break;
  }
  const auto ended = Clock::now();
  stopper.join();
  latency = std::chrono::duration_cast<std::chrono::microseconds>(ended.time_since_epoch() -
                                                                   Clock::duration(asked_at.load()));
  return out;
}

TEST_F(Interrupt, EveryLongLoopStops) {
  struct Case {
    const char* name;
    const char* setup;      // run first, uninterrupted
    std::string sql;        // the long statement
    const char* check;      // after the interrupt: its answer must equal `expect`
    const char* expect;
  } cases[] = {
      {"recursive CTE counted", "", fmt::format("{}SELECT count(*) FROM c", kEndless), "SELECT 1", "1;"},
      {"recursive CTE returning no row", "", fmt::format("{}SELECT x FROM c WHERE x < 0", kEndless), "SELECT 1", "1;"},
      {"recursive CTE returning rows", "", fmt::format("{}SELECT x FROM c", kEndless), "SELECT 1", "1;"},
      {"cross join aggregate",
       "CREATE TABLE t(x); INSERT INTO t SELECT value FROM generate_series(1, 3000)",
       "SELECT count(*), sum(a.x * b.x + c.x) FROM t a, t b, t c", "SELECT count(*) FROM t", "3000;"},
      {"ORDER BY over a big series", "",
       "SELECT value FROM generate_series(1, 1000000000) ORDER BY value % 7, value DESC LIMIT 1", "SELECT 1", "1;"},
      {"GROUP BY", "", fmt::format("{}SELECT x % 1000, count(*) FROM c GROUP BY 1", kEndless), "SELECT 1", "1;"},
      {"DISTINCT", "", fmt::format("{}SELECT count(DISTINCT x) FROM c", kEndless), "SELECT 1", "1;"},
      {"series counted", "", "SELECT count(*) FROM generate_series(1, 9223372036854775807)", "SELECT 1", "1;"},
      {"randomblob loop", "", fmt::format("{}SELECT count(*) FROM c WHERE length(randomblob(1000)) > 0", kEndless), "SELECT 1", "1;"},
      {"zeroblob loop", "", fmt::format("{}SELECT max(length(hex(zeroblob(2000)))) FROM c", kEndless), "SELECT 1", "1;"},
      // Triggers do not fire themselves again: a chain of them fans each row out a thousandfold.
      {"nested triggers",
       "CREATE TABLE a(n); CREATE TABLE b(n); CREATE TABLE c(n); CREATE TABLE d(n);"
       "CREATE TRIGGER ab AFTER INSERT ON a BEGIN INSERT INTO b WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL "
       "SELECT i + 1 FROM k WHERE i < 1000) SELECT i FROM k; END;"
       "CREATE TRIGGER bc AFTER INSERT ON b BEGIN INSERT INTO c WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL "
       "SELECT i + 1 FROM k WHERE i < 1000) SELECT i FROM k; END;"
       "CREATE TRIGGER cd AFTER INSERT ON c BEGIN INSERT INTO d VALUES (new.n); END",
       "INSERT INTO a VALUES (1)",
       "SELECT (SELECT count(*) FROM a) + (SELECT count(*) FROM b) + (SELECT count(*) FROM c) + "
       "(SELECT count(*) FROM d)", "0;"},
      {"trigger with an endless body",
       "CREATE TABLE r(n); CREATE TABLE log(x); CREATE TRIGGER spin AFTER INSERT ON r "
       "BEGIN INSERT INTO log WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c; END",
       "INSERT INTO r VALUES (1)", "SELECT (SELECT count(*) FROM r) + (SELECT count(*) FROM log)", "0;"},
      {"endless insert", "CREATE TABLE w(x)", fmt::format("INSERT INTO w {}SELECT x FROM c", kEndless),
       "SELECT count(*) FROM w", "0;"},
      {"big CREATE INDEX",
       "CREATE TABLE big(x, y); INSERT INTO big SELECT value, value * 7919 % 1000003 FROM generate_series(1, 2000000)",
       "CREATE INDEX big_y ON big(y, x)", "SELECT count(*) FROM sqlite_schema WHERE name = 'big_y'", "0;"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = open_conn((dir_ / fmt::format("i{}.db", n++)).string());
    ASSERT_TRUE(conn);
    if (*c.setup) {
      ASSERT_EQ(exec(conn, c.setup), "ok");
    }
    std::chrono::microseconds latency{};
    EXPECT_EQ(run_interrupted(conn, c.sql, std::chrono::milliseconds(30), latency), "interrupted");
    std::printf("[ interrupt ] %-32s ended %7.2f ms after the request\n", c.name, latency.count() / 1000.0);
    // The request is spent: the connection runs the next statement, and the stopped one left nothing.
    EXPECT_EQ(rows(conn, c.check), c.expect);
  }
}

// A request made while nothing runs stops the next statement, and only that one.
TEST_F(Interrupt, RequestWhileIdleStopsTheNextStatementOnce) {
  auto conn = open_conn((dir_ / "idle.db").string());
  ASSERT_TRUE(conn);
  conn->counters()->interrupt_requested.store(true);
  auto st = conn->prepare("SELECT 1");
  ASSERT_TRUE(st);
  auto r = st->step();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, StepResult::Interrupt);
  EXPECT_EQ(rows(conn, "SELECT 2"), "2;");
}

}  // namespace
}  // namespace vantu::core
