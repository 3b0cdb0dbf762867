// Materialized views under crashes: a database holding views of every kind (filter, GROUP BY with
// every kept aggregate, DISTINCT, join, UNION ALL) runs two transactions writing their tables and
// crashes at each write and each sync in turn, with the writes not yet synced lost, kept in part (a
// prefix in issue order) or kept in full, with I/O completing at once and held pending. Pages of
// 512 bytes and the smallest page cache make the first transaction spill frames to the log before
// its commit frame. Reopened from what the crash left, the tables must hold the state after every
// transaction that answered done (the one in flight may be there or not, whole or not at all), each
// view must equal its SELECT run from scratch and, row ids included, the same view built afresh (so
// must its operator-state table, when it keeps one), the file must pass integrity_check, and the
// views must go on following new writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"

namespace vantu::core {
namespace {

using test_sql::exec;
using test_sql::typed_rows;

constexpr const char* kPath = "mv_crash.db";

// Rows wide enough to take overflow pages: the first transaction dirties more pages than the cache
// holds. No real is whole, so which of 1 and 1.0 a group or DISTINCT value shows never depends on
// the order rows came in.
constexpr const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, g TEXT, x, pad TEXT);"
    "CREATE TABLE u(id INTEGER PRIMARY KEY, k TEXT, name TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
    "  INSERT INTO t SELECT i, char(97 + i % 5), CASE i % 7 WHEN 0 THEN NULL WHEN 1 THEN i + 0.5 ELSE i END,"
    "                       printf('%.*c', 300, 'p') FROM n;"
    "INSERT INTO u VALUES (1, 'a', 'alpha'), (2, 'b', 'beta'), (3, 'b', 'bravo'), (4, 'z', 'zulu');";

struct View {
  const char* name;
  const char* select;
};
const View kViews[] = {
    {"v_filter", "SELECT id, x FROM t WHERE x < 50"},
    {"v_group", "SELECT g, count(*), count(x), sum(x), total(x), avg(x), min(x), max(x) FROM t GROUP BY g"},
    {"v_distinct", "SELECT DISTINCT g, id % 3 FROM t"},
    {"v_join", "SELECT t.id, u.name FROM t JOIN u ON t.g = u.k"},
    {"v_union", "SELECT g FROM t WHERE id % 4 = 0 UNION ALL SELECT k FROM u"},
};

// Each step is one commit.
const std::vector<std::string> kSteps = {
    "BEGIN;"
    "INSERT INTO t SELECT id + 200, g, x + 1, pad FROM t WHERE id % 3 = 0;"
    "UPDATE t SET g = 'b', x = x + 2 WHERE id % 5 = 1;"
    "DELETE FROM t WHERE id % 6 = 2;"
    "INSERT INTO u VALUES (5, 'c', 'charlie');"
    "UPDATE u SET k = 'd' WHERE id = 3;"
    "COMMIT",
    "BEGIN;"
    "DELETE FROM u WHERE k = 'a';"
    "INSERT OR REPLACE INTO t VALUES (7, 'e', 3.25, 'q'), (400, 'a', NULL, 'r');"
    "UPDATE t SET x = NULL WHERE g = 'c';"
    "COMMIT",
};

// The tables' rows: what the transactions wrote.
std::string tables(const std::shared_ptr<Connection>& conn) {
  return typed_rows(conn, "SELECT id, g, x, length(pad) FROM t ORDER BY id") + "|" + typed_rows(conn, "SELECT * FROM u ORDER BY id");
}

// The rows of a typed_rows text ("a,b;c,d;"); none for an error text.
std::vector<std::string> split_rows(const std::string& text) {
  std::vector<std::string> rows;
  for (size_t at = 0, end; (end = text.find(';', at)) != std::string::npos; at = end + 1)
    rows.push_back(text.substr(at, end - at));
  return rows;
}

// A statement's rows as a sorted list (duplicates kept).
std::string sorted_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  const std::string text = typed_rows(conn, sql);
  std::vector<std::string> rows = split_rows(text);
  if (rows.empty() && !text.empty()) return text;  // an error
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + ";";
  return out;
}

// The rows of `a` that `b` lacks, one a line.
std::string rows_only_in(const std::string& a, const std::string& b) {
  const std::vector<std::string> in_b = split_rows(b);
  std::string out;
  for (const auto& r : split_rows(a))
    if (std::find(in_b.begin(), in_b.end(), r) == in_b.end()) out += "\n    " + r;
  return out;
}

// Each view against its SELECT run from scratch, as multisets of rows; the first difference.
std::string views_against_selects(const std::shared_ptr<Connection>& conn) {
  for (const View& v : kViews) {
    const std::string stored = sorted_rows(conn, fmt::format("SELECT * FROM {}", v.name));
    const std::string fresh = sorted_rows(conn, v.select);
    if (stored != fresh) return fmt::format("{}:\n  stored: {}\n  select: {}", v.name, stored, fresh);
  }
  return {};
}

// The rows of a view's operator-state table in key order; empty when the view keeps none.
std::string state_rows(const std::shared_ptr<Connection>& conn, const std::string& view) {
  const std::string table = "__vantu_internal_dbsp_state_v1_" + view;
  if (typed_rows(conn, fmt::format("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", table)) != "1;") return {};
  return typed_rows(conn, fmt::format("SELECT operator_id, zset_id, element_id, value, weight FROM \"{}\" "
                                      "ORDER BY operator_id, zset_id, element_id",
                                      table));
}

// Each view's rows with their row ids, and its operator state when it keeps one, against those of
// the same view created afresh.
std::string views_against_fresh_builds(const std::shared_ptr<Connection>& conn) {
  for (const View& v : kViews) {
    const std::string fresh_name = fmt::format("fresh_{}", v.name);
    const std::string made = exec(conn, fmt::format("CREATE MATERIALIZED VIEW {} AS {}", fresh_name, v.select));
    if (made != "ok") return fmt::format("fresh {}: {}", v.name, made);
    const std::string kept = typed_rows(conn, fmt::format("SELECT rowid, * FROM {} ORDER BY rowid", v.name));
    const std::string fresh = typed_rows(conn, fmt::format("SELECT rowid, * FROM {} ORDER BY rowid", fresh_name));
    if (kept != fresh) return fmt::format("{} against a fresh build:\n  kept:  {}\n  fresh: {}", v.name, kept, fresh);
    const std::string kept_state = state_rows(conn, v.name), fresh_state = state_rows(conn, fresh_name);
    if (kept_state != fresh_state)
      return fmt::format("{} state against a fresh build:\n  kept only:  {}\n  fresh only: {}", v.name,
                         rows_only_in(kept_state, fresh_state), rows_only_in(fresh_state, kept_state));
  }
  return {};
}

Result<void> run_step(const std::shared_ptr<Connection>& conn, const std::string& step) { return conn->execute(step); }

// The database over a fault back end, set up and checkpointed, with every view; with `pending`,
// every operation from then on answers "pending" first and completes at the next step.
struct CrashDb {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit CrashDb(bool pending = false) {
    io->track_unsynced(true);
    open();
    EXPECT_EQ(exec(conn, "PRAGMA page_size = 512; PRAGMA synchronous = FULL; PRAGMA cache_size = 10"), "ok");
    EXPECT_EQ(exec(conn, kSetup), "ok");
    for (const View& v : kViews)
      EXPECT_EQ(exec(conn, fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v.name, v.select)), "ok") << v.name;
    EXPECT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}).has_value());
    // The views' operator state takes the log past the automatic-checkpoint threshold; with
    // automatic checkpoints off, the faults fall on the two commits' own writes and syncs (a
    // checkpoint failing after a commit leaves that commit done; checkpoints have their own crash
    // tests).
    conn->counters()->wal_auto_actions &= uint8_t(~storage::wal::kWalAutoCheckpoint);
    io->set_pending(pending);
  }
  void open() {
    DatabaseOpts opts;
    opts.views = true;
    auto d = Database::open_file(io, kPath, OpenFlags::Create, opts);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    conn = *c;
  }
  void close() {
    if (conn) conn->close();
    conn.reset();
    db.reset();
  }
};

TEST(MaterializedViewCrash, EveryWriteAndSyncOfACommitLeavesViewsEqualToTheirSelects) {
  using Op = FaultIO::Op;
  struct Keep {
    const char* name;
    std::function<uint64_t(uint64_t)> kept;
  };
  const Keep keeps[] = {
      {"none", [](uint64_t) { return uint64_t{0}; }},
      {"half", [](uint64_t n) { return n / 2; }},
      {"all", [](uint64_t n) { return n; }},
  };
  // The tables after each step, from a run without faults; the views follow them there.
  std::vector<std::string> states;
  {
    CrashDb ref;
    // Every view here, the join too, is kept from recorded changes in its operator-state table.
    for (const View& v : kViews)
      EXPECT_EQ(typed_rows(ref.conn, fmt::format("SELECT count(*) FROM sqlite_schema WHERE name = "
                                                 "'__vantu_internal_dbsp_state_v1_{}'",
                                                 v.name)),
                "1;")
          << v.name;
    states.push_back(tables(ref.conn));
    for (const auto& step : kSteps) {
      ref.io->reset_counts();
      ASSERT_TRUE(run_step(ref.conn, step).has_value()) << step;
      if (&step == &kSteps[0]) {
        EXPECT_GT(ref.io->count(FaultIO::Op::Write), 2u) << "frames are spilled before the commit";
      }
      ASSERT_EQ(views_against_selects(ref.conn), "") << step;
      states.push_back(tables(ref.conn));
    }
    ref.close();
  }
  ASSERT_NE(states[0], states[1]);
  ASSERT_NE(states[1], states[2]);

  for (const bool pending : {false, true}) {
    for (Op op : {Op::Write, Op::Sync}) {
      for (const Keep& keep : keeps) {
        uint64_t crashes = 0;
        for (uint64_t k = 1;; ++k) {
          SCOPED_TRACE(fmt::format("pending={} op={} keep={} k={}", pending, int(op), keep.name, k));
          CrashDb s(pending);
          s.io->reset_counts();
          s.io->crash_at(op, k, keep.kept);
          size_t acked = 0;
          bool crashed = false;
          for (const auto& step : kSteps) {
            auto r = run_step(s.conn, step);
            crashed = s.io->crash_count() > 0;
            if (crashed) break;
            ASSERT_TRUE(r.has_value()) << step << ": " << r.error().to_string();
            ++acked;
          }
          s.close();
          if (!crashed) break;  // k is past the workload's last operation of this kind
          ++crashes;

          s.open();
          ASSERT_TRUE(s.conn);
          // Every step that answered done is there; the one in flight is there whole or not at all.
          const std::string got = tables(s.conn);
          const size_t hi = std::min(acked + 1, kSteps.size());
          bool match = false;
          for (size_t j = acked; j <= hi; ++j) match |= states[j] == got;
          EXPECT_TRUE(match) << "acked " << acked << ", recovered " << got;
          EXPECT_EQ(typed_rows(s.conn, "PRAGMA integrity_check"), "'ok';");
          EXPECT_EQ(views_against_selects(s.conn), "");
          EXPECT_EQ(views_against_fresh_builds(s.conn), "");
          // The views go on following their tables.
          ASSERT_EQ(exec(s.conn, "INSERT INTO t VALUES (999, 'b', 5, 'z'); DELETE FROM u WHERE id = 2"), "ok");
          EXPECT_EQ(views_against_selects(s.conn), "");
          s.close();
        }
        EXPECT_GT(crashes, 0u) << "pending=" << pending << " op=" << int(op) << " keep=" << keep.name;
      }
    }
  }
}

// The k-th write fails (no crash): the transaction that met it answers an error and is rolled back,
// and the workload goes on (a failed sync ends the process by design). On the same connection and
// after a reopen, the tables hold the state of the steps that answered done, run alone, and every
// view equals its SELECT.
TEST(MaterializedViewCrash, FailedWriteLeavesViewsEqualToTheirSelects) {
  using Op = FaultIO::Op;
  const CompletionError err = CompletionError::IOError{IOErrorKind::Other, "injected"};
  // The tables after the steps of `mask` alone, from runs without faults.
  std::map<unsigned, std::string> expected;
  for (unsigned mask = 0; mask < (1u << kSteps.size()); ++mask) {
    CrashDb ref;
    for (size_t i = 0; i < kSteps.size(); ++i)
      if (mask & (1u << i)) { ASSERT_TRUE(run_step(ref.conn, kSteps[i]).has_value()); }
    expected[mask] = tables(ref.conn);
    ref.close();
  }
  for (Op op : {Op::Write}) {
    uint64_t failures = 0;
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("op={} k={}", int(op), k));
      CrashDb s;
      s.io->reset_counts();
      s.io->fail_nth(op, k, err);
      unsigned done = 0;
      for (size_t i = 0; i < kSteps.size(); ++i) {
        if (run_step(s.conn, kSteps[i])) done |= 1u << i;
        else (void)s.conn->execute("ROLLBACK");  // a failed COMMIT may leave its transaction open
      }
      if (s.io->count(op) < k) {
        s.close();
        break;  // k is past the workload's last operation of this kind
      }
      ++failures;
      EXPECT_NE(done, (1u << kSteps.size()) - 1) << "a failed write answered done";
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "same connection" : "reopened");
        EXPECT_EQ(tables(s.conn), expected[done]);
        EXPECT_EQ(views_against_selects(s.conn), "");
        EXPECT_EQ(typed_rows(s.conn, "PRAGMA integrity_check"), "'ok';");
        s.close();
        s.open();
        ASSERT_TRUE(s.conn);
      }
      ASSERT_EQ(exec(s.conn, "INSERT INTO t VALUES (999, 'b', 5, 'z'); DELETE FROM u WHERE id = 2"), "ok");
      EXPECT_EQ(views_against_selects(s.conn), "");
      EXPECT_EQ(views_against_fresh_builds(s.conn), "");
      s.close();
    }
    EXPECT_GT(failures, 0u) << "op=" << int(op);
  }
}

}  // namespace
}  // namespace vantu::core
