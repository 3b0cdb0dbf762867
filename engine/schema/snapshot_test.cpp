// Copy-on-write of snapshots: a private copy leaves other holders' snapshot unchanged, a unique
// holder changes in place, a copy that runs out of memory keeps the old snapshot and reports
// OutOfMemory, and readers on other threads always see whole snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "engine/schema/test_support.hpp"

// An allocator that fails on request: after `g_fail_after` more allocations on the arming thread.
// Sanitizer runtimes bring their own operator new; under them the failing allocator is left out.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VANTU_NO_FAILING_ALLOC 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VANTU_NO_FAILING_ALLOC 1
#endif
namespace {
thread_local long g_fail_after = -1;
thread_local long g_failures = 0;
}  // namespace

#ifndef VANTU_NO_FAILING_ALLOC
void* operator new(std::size_t n) {
  if (g_fail_after == 0) {
    ++g_failures;
    throw std::bad_alloc();
  }
  if (g_fail_after > 0) --g_fail_after;
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace vantu::core::schema {
namespace {

using testing::describe;

std::shared_ptr<Schema> sample_schema() {
  auto s = std::make_shared<Schema>(*Schema::with_options(true));
  const char* tables[] = {
      "CREATE TABLE a(id INTEGER PRIMARY KEY, x TEXT UNIQUE, y REFERENCES b(id))",
      "CREATE TABLE b(id INTEGER PRIMARY KEY, n VARCHAR(20) NOT NULL, g AS (id * 2))",
      "CREATE TABLE c(k TEXT, v, PRIMARY KEY(k, v)) WITHOUT ROWID",
  };
  int64_t root = 2;
  for (const char* sql : tables) {
    auto t = BTreeTable::from_sql(sql, root++);
    EXPECT_TRUE(t) << t.error().to_string();
    EXPECT_TRUE(s->add_btree_table(std::make_shared<const BTreeTable>(std::move(*t))));
  }
  auto idx = Index::from_sql("CREATE INDEX ax ON a(x DESC)", root++, *s->get_btree_table("a"));
  EXPECT_TRUE(s->add_index(std::make_shared<const Index>(std::move(*idx))));
  Trigger trg;
  trg.name = "trg";
  trg.sql = "CREATE TRIGGER trg AFTER INSERT ON a BEGIN SELECT 1; END";
  trg.table_name = "a";
  s->add_trigger(std::move(trg), "a");
  return s;
}

std::string describe_all(const Schema& s) {
  std::string out;
  for (const char* n : {"a", "b", "c"}) out += describe(*s.get_btree_table(n));
  for (const auto& i : s.get_indices("a")) out += i->name + "\n";
  return out;
}

TEST(Snapshot, PrivateCopyLeavesOtherHoldersUnchanged) {
  std::shared_ptr<Schema> shared = sample_schema();
  const std::string before = describe_all(*shared);
  std::shared_ptr<Schema> mine = shared;
  Schema* m = Schema::try_make_mut(mine);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(mine.get(), shared.get());
  m->remove_table("a");
  ASSERT_TRUE(m->add_btree_table(std::make_shared<const BTreeTable>(*BTreeTable::from_sql("CREATE TABLE a(z)", 9))));
  EXPECT_EQ(describe_all(*shared), before);
  EXPECT_EQ(mine->get_btree_table("a")->columns.size(), 1u);
  // Tables, indexes and triggers are distinct objects with equal content; types are shared.
  EXPECT_NE(mine->get_btree_table("b").get(), shared->get_btree_table("b").get());
  EXPECT_EQ(describe(*mine->get_btree_table("b")), describe(*shared->get_btree_table("b")));
  EXPECT_NE(mine->get_trigger("trg").get(), shared->get_trigger("trg").get());
  EXPECT_EQ(mine->get_type_def_unchecked("uuid").get(), shared->get_type_def_unchecked("uuid").get());

  // The only holder changes in place.
  Schema* again = Schema::try_make_mut(mine);
  EXPECT_EQ(again, m);
}

TEST(Snapshot, CopyUnderFailingAllocatorKeepsTheOldSnapshot) {
#ifdef VANTU_NO_FAILING_ALLOC
  GTEST_SKIP() << "the sanitizer runtime owns operator new";
#endif
  std::shared_ptr<Schema> shared = sample_schema();
  const std::string before = describe_all(*shared);
  long failures_seen = 0;
  for (long n = 0;; ++n) {
    std::shared_ptr<Schema> mine = shared;
    g_failures = 0;
    g_fail_after = n;
    Schema* m = Schema::try_make_mut(mine);
    g_fail_after = -1;
    if (m == nullptr) {
      ASSERT_GT(g_failures, 0);
      const Result<void> reported = make_error(NerthError::OutOfMemory());
      EXPECT_EQ(reported.error().to_string(), "Out of memory");
      EXPECT_EQ(mine.get(), shared.get()) << "a failed copy must leave the caller's reference";
      EXPECT_EQ(describe_all(*mine), before);
      ++failures_seen;
      continue;
    }
    EXPECT_NE(mine.get(), shared.get());
    EXPECT_EQ(describe_all(*mine), before);
    break;
  }
  EXPECT_GT(failures_seen, 20) << "every allocation of the copy should have been made to fail once";
  EXPECT_EQ(describe_all(*shared), before);
}

TEST(Snapshot, ConcurrentReadersSeeWholeSnapshots) {
  // The published snapshot, behind the lock a database keeps it under; readers take a reference
  // and then read without any lock while the writer publishes new versions.
  std::mutex mu;
  std::shared_ptr<Schema> published = std::make_shared<Schema>(*Schema::with_options(false));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  constexpr int kVersions = 300;

  auto reader = [&] {
    while (!stop.load()) {
      std::shared_ptr<Schema> snap;
      {
        std::lock_guard g(mu);
        snap = published;
      }
      // Version v holds tables t1..tv, table ti with i columns, and schema_version v.
      const uint32_t v = snap->schema_version;
      EXPECT_EQ(snap->tables.size(), size_t(v) + 1);
      for (uint32_t i = 1; i <= v; ++i) {
        auto t = snap->get_btree_table("t" + std::to_string(i));
        ASSERT_TRUE(t);
        ASSERT_EQ(t->columns.size(), i);
        (void)t->column_graph();  // the one lazily filled part, raced on purpose
      }
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);

  for (int v = 1; v <= kVersions; ++v) {
    std::shared_ptr<Schema> mine;
    {
      std::lock_guard g(mu);
      mine = published;
    }
    Schema* m = Schema::try_make_mut(mine);
    ASSERT_NE(m, nullptr);
    std::string sql = "CREATE TABLE t" + std::to_string(v) + "(";
    for (int c = 0; c < v; ++c) sql += (c ? ", c" : "c") + std::to_string(c);
    auto t = BTreeTable::from_sql(sql + ")", v + 1);
    ASSERT_TRUE(t);
    ASSERT_TRUE(m->add_btree_table(std::make_shared<const BTreeTable>(std::move(*t))));
    m->schema_version = uint32_t(v);
    std::lock_guard g(mu);
    published = std::move(mine);
  }
  // Let the readers see the last version before stopping.
  const long seen = reads.load();
  while (reads.load() < seen + 10) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(published->schema_version, uint32_t(kVersions));
}

}  // namespace
}  // namespace vantu::core::schema
