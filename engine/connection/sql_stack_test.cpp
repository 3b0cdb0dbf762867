// The reserved SQL stack: from a thread whose own stack is small, functions that need most of an SQL
// thread's stack run (and run again on the same reserved stack), calls from inside a run stay in
// place, exceptions come back to the caller, and the deepest statements prepare and run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "engine/connection/connection.hpp"
#include "engine/connection/sql_stack.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"
#include "parser/sql_thread.hpp"

namespace vantu::core {
namespace {

// Runs `fn` on a new thread with a 256 KiB stack and waits for it.
void on_small_thread(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

// Recurses `depth` times with 64 KiB of stack per level; the sum of what it wrote.
[[gnu::noinline]] size_t deep(size_t depth) {
  volatile char frame[64 * 1024];
  for (size_t i = 0; i < sizeof frame; i += 4096) frame[i] = char(depth);
  const size_t below = depth ? deep(depth - 1) : 0;
  return below + size_t(static_cast<unsigned char>(frame[depth % sizeof frame / 4096 * 4096])) + 1;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SqlStack, RunsDeepFunctionsFromASmallStack) {
  // 192 levels of 64 KiB: 12 MiB, far beyond the thread's own 256 KiB.
  constexpr size_t kDepth = 192;
  static_assert(kDepth * 64 * 1024 < parser::SQL_STACK_SIZE);
  size_t expected = 0;
  for (size_t d = 0; d <= kDepth; ++d) expected += d % 256 + 1;
  on_small_thread([&] {
    for (int round = 0; round < 3; ++round) {
      size_t sum = 0, inner = 0, runs = 0;
      ASSERT_TRUE(run_on_reserved_sql_stack([&] {
        ++runs;
        sum = deep(kDepth);
        // Already on the reserved stack: runs in place, with the same room.
        ASSERT_TRUE(run_on_reserved_sql_stack([&] { inner = deep(kDepth / 2); }));
      }));
      EXPECT_EQ(runs, 1u);
      EXPECT_EQ(sum, expected) << "round " << round;
      EXPECT_GT(inner, 0u);
    }
    bool caught = false;
    try {
      (void)run_on_reserved_sql_stack([] { throw std::runtime_error("thrown on the reserved stack"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "thrown on the reserved stack";
    }
    EXPECT_TRUE(caught);
    // The stack is usable after an exception left it.
    size_t after = 0;
    ASSERT_TRUE(run_on_reserved_sql_stack([&] { after = deep(kDepth); }));
    EXPECT_EQ(after, expected);
  });
}

TEST(SqlStack, DeepestStatementsPrepareFromASmallStack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT " + repeat("(SELECT ", 99) + "1" + repeat(")", 99), "1"},
      {"SELECT " + repeat("EXISTS (SELECT ", 99) + "1" + repeat(")", 99), "1"},
      {"SELECT " + repeat("(", 99) + "7" + repeat(")", 99), "7"},
      {repeat("WITH a AS (", 100) + "SELECT 2" + repeat(") SELECT * FROM a", 100), "2"},
  };
  auto db = Database::open_file(std::make_shared<MemoryIO>(), "deep.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn) << conn.error().to_string();
  on_small_thread([&] {
    for (const auto& [sql, want] : cases) {
      auto st = (*conn)->prepare(sql);
      ASSERT_TRUE(st) << sql.substr(0, 40) << ": " << st.error().to_string();
      std::string got;
      for (int guard = 0; guard < 1000; ++guard) {
        auto r = st->step();
        ASSERT_TRUE(r) << r.error().to_string();
        if (*r == StepResult::IO) {
          ASSERT_TRUE((*db)->io()->step());
          continue;
        }
        if (*r == StepResult::Done) break;
        got += testing::show(st->row_value(0));
      }
      EXPECT_EQ(got, "int " + want) << sql.substr(0, 40);
    }
  });
}

}  // namespace
}  // namespace vantu::core
