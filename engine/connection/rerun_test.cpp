// Prepared statements run again and again while their tables change: between runs a statement's
// B-tree cursors wait, kept with the right-most path of their tree, and come back on the next run
// on the tree as it is then. Each run must answer what a statement prepared afresh answers, after
// this connection's and another connection's inserts, deletes, page splits and merges, and a table
// dropped and made again; cursors of two statements of one connection on one table stay right
// while one of them writes between the other's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"

namespace vantu::core {
namespace {

using namespace test_sql;

// One run of a kept statement with integer parameters: its rows as rows() writes them. `reset`
// false runs a statement that has never run without resetting it first; `max_rows` stops the run
// after that many rows (its answer ends with "stopped").
std::string run_kept(const std::shared_ptr<Connection>& conn, Statement& st, const std::vector<int64_t>& args,
                     bool reset = true, size_t max_rows = SIZE_MAX) {
  if (reset)
    if (auto r = st.reset(); !r) return "reset: " + r.error().to_string();
  for (size_t i = 0; i < args.size(); ++i)
    if (auto b = st.bind_at(i + 1, Value::integer(args[i])); !b) return "bind: " + b.error().to_string();
  std::string out;
  for (size_t guard = 0, n = 0; guard < 1000000; ++guard) {
    if (n == max_rows) return out + "stopped";
    auto r = st.step();
    if (!r) return out + "error: " + r.error().to_string();
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) return out;
    for (size_t i = 0; i < st.row_size(); ++i) {
      const ValueRef v = st.row_value(i);
      out += (i ? "," : "") + (v.is_null()        ? std::string("NULL")
                               : v.is_integer() ? std::to_string(v.as_integer())
                                                : std::string(v.as_text()));
    }
    out += ";";
    ++n;
  }
  return out + "no end";
}

// The SQL text with ?1, ?2 replaced by the arguments, for the statement prepared afresh.
std::string with_args(std::string sql, const std::vector<int64_t>& args) {
  for (size_t i = args.size(); i-- > 0;) {
    const std::string mark = fmt::format("?{}", i + 1);
    for (size_t at; (at = sql.find(mark)) != std::string::npos;) sql.replace(at, mark.size(), std::to_string(args[i]));
  }
  return sql;
}

// Each of `sqls`, kept on `a` and run once with each of `args` as ?1, answers what it answers prepared
// afresh on `fresh`; after each run the kept insert `ins` runs with the same argument, and `after`,
// when given, checks what that insert left.
void expect_kept_runs_match_fresh(const std::shared_ptr<Connection>& a, const std::shared_ptr<Connection>& fresh,
                                  std::span<const char* const> sqls, Statement& ins, std::span<const int64_t> args,
                                  const std::function<void(const char*, int64_t)>& after = {}) {
  for (const char* sql : sqls) {
    auto st = a->prepare(sql);
    ASSERT_TRUE(st) << sql;
    for (int64_t arg : args) {
      EXPECT_EQ(run_kept(a, *st, {arg}), rows(fresh, with_args(sql, {arg}))) << sql << " with " << arg;
      EXPECT_EQ(run_kept(a, ins, {arg}), "") << arg;
      if (after) after(sql, arg);
    }
  }
}

class Rerun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vantu_rerun_{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "r.db").string();
    db_ = open_db(path_);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<Database> db_;
};

// The table t of `n` rows: rowids 1..n, k = (7 * id) % 101, v of 60 to 260 bytes (a few rows a page).
std::string make_table(int n) {
  return fmt::format(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT); CREATE INDEX t_k ON t(k);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) "
      "INSERT INTO t SELECT i, (7 * i) % 101, printf('%.*c', 60 + (i * 37) % 200, 'a') FROM c",
      n);
}

// t of 400 rows and u holding the k and v of every third of them.
std::string make_tables_t_and_u() {
  return make_table(400) + "; CREATE TABLE u(x INTEGER, y TEXT); INSERT INTO u SELECT k, v FROM t WHERE id % 3 = 0";
}

// Each kept statement of connection `a`, run after each change made by `a` itself or by another
// connection `b`, answers what the same statement prepared afresh answers; a kept INSERT that
// appends to the changed tree adds its row where a fresh one would.
TEST_F(Rerun, KeptStatementsFollowChangesOfEitherConnection) {
  struct Kept {
    const char* sql;
    std::vector<int64_t> args;
  };
  const std::vector<Kept> kept = {
      {"SELECT id, length(v) FROM t WHERE k = ?1", {35}},
      {"SELECT k, length(v) FROM t WHERE id = ?1", {150}},
      {"SELECT count(*), sum(k), max(id), sum(length(v)) FROM t", {}},
      {"SELECT id FROM t WHERE id > ?1 ORDER BY id DESC LIMIT 3", {0}},
      {"SELECT id, k FROM t WHERE k BETWEEN ?1 AND ?2 ORDER BY k, id", {40, 44}},
  };
  struct Change {
    const char* what;
    bool other_connection;
    std::string sql;
  };
  const std::vector<Change> changes = {
      {"rows appended", false, "INSERT INTO t(k, v) VALUES (35, 'x'), (36, 'y')"},
      {"rows appended by the other", true, "INSERT INTO t(k, v) VALUES (35, 'z'), (44, 'w')"},
      {"rows deleted", false, "DELETE FROM t WHERE id % 5 = 0"},
      {"rows deleted by the other", true, "DELETE FROM t WHERE id % 7 = 1"},
      {"pages split by the last rows", false,
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
       "INSERT INTO t(k, v) SELECT i % 101, printf('%.*c', 900, 'b') FROM c"},
      {"pages split by the other", true,
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
       "INSERT INTO t(k, v) SELECT i % 101, printf('%.*c', 700, 'c') FROM c"},
      {"middle rows grown in place", true, "UPDATE t SET v = printf('%.*c', 1500, 'd') WHERE id BETWEEN 100 AND 160"},
      {"pages merged", false, "DELETE FROM t WHERE id > 400 OR id % 3 = 0"},
      {"pages merged by the other", true, "DELETE FROM t WHERE id > 200 AND id % 2 = 0"},
      {"all rows gone", true, "DELETE FROM t"},
      {"rows back", false,
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
       "INSERT INTO t(k, v) SELECT (7 * i) % 101, printf('%.*c', 60 + (i * 37) % 200, 'a') FROM c"},
      {"table made again by the other", true,
       "DROP TABLE t; CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT); CREATE INDEX t_k ON t(k);"
       "INSERT INTO t VALUES (150, 35, 'again'), (151, 40, 'a2')"},
      {"table made again", false, "DROP TABLE t; " + make_table(500)},
  };
  auto a = connect(db_), b = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, make_table(500)), "ok");
  std::vector<Statement> statements;
  for (const Kept& k : kept) {
    auto st = a->prepare(k.sql);
    ASSERT_TRUE(st) << k.sql << ": " << st.error().to_string();
    statements.push_back(std::move(*st));
  }
  auto append = a->prepare("INSERT INTO t(k, v) VALUES (?1, 'appended')");
  ASSERT_TRUE(append);
  // Every statement runs before the first change too, so each one starts the changes parked.
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(run_kept(a, statements[i], kept[i].args), rows(fresh, with_args(kept[i].sql, kept[i].args)));
  int64_t appended = 0;
  for (const Change& c : changes) {
    ASSERT_EQ(exec(c.other_connection ? b : a, c.sql), "ok") << c.what;
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(run_kept(a, statements[i], kept[i].args), rows(fresh, with_args(kept[i].sql, kept[i].args)))
            << c.what << ", round " << round << ": " << kept[i].sql;
      EXPECT_EQ(run_kept(a, *append, {1000 + appended}), "") << c.what;
      EXPECT_EQ(rows(fresh, "SELECT k FROM t WHERE id = (SELECT max(id) FROM t)"), fmt::format("{};", 1000 + appended))
          << c.what;
      ++appended;
    }
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;") << c.what;
  }
}

// A statement's first run, when nothing reset it before, frees its cursors at its end (a statement
// run once keeps nothing); reset, it parks them at the end of each later run and takes them back at
// the next. Each statement, run first to its end or stopped after a row, then again and again with
// rows appended, deleted and split between the runs by the other connection or its own, answers
// what the statement prepared afresh answers; its appends land past the last row.
TEST_F(Rerun, StatementsRunOnceFirstThenKept) {
  struct Case {
    const char* sql;
    std::vector<int64_t> args;
    size_t first_rows;  // rows of the first run before it stops (SIZE_MAX: to its end)
  };
  const std::vector<Case> cases = {
      {"SELECT k, length(v) FROM t WHERE id = ?1", {150}, SIZE_MAX},
      {"SELECT id, length(v) FROM t WHERE k = ?1", {35}, SIZE_MAX},
      {"SELECT id, length(v) FROM t WHERE k = ?1", {35}, 1},
      {"SELECT id FROM t WHERE id > ?1 ORDER BY id DESC LIMIT 3", {0}, SIZE_MAX},
      {"SELECT count(*), sum(k), max(id) FROM t", {}, SIZE_MAX},
      {"SELECT id, k FROM t ORDER BY id", {}, 2},
  };
  const std::vector<std::pair<bool, std::string>> changes = {
      {true, "INSERT INTO t(k, v) VALUES (35, 'x'), (36, 'y')"},
      {false, "DELETE FROM t WHERE id % 5 = 0"},
      {true,
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
       "INSERT INTO t(k, v) SELECT i % 101, printf('%.*c', 900, 'b') FROM c"},
      {false, "DELETE FROM t WHERE id > 300 AND id % 2 = 0"},
  };
  auto a = connect(db_), b = connect(db_), fresh = connect(db_);
  for (const Case& c : cases) {
    ASSERT_EQ(exec(a, "DROP TABLE IF EXISTS t; " + make_table(400)), "ok");
    auto st = a->prepare(c.sql);
    ASSERT_TRUE(st) << c.sql << ": " << st.error().to_string();
    auto append = a->prepare("INSERT INTO t(k, v) VALUES (?1, 'appended')");
    ASSERT_TRUE(append);
    const std::string whole = rows(fresh, with_args(c.sql, c.args));
    std::string want = whole;
    if (c.first_rows != SIZE_MAX) {
      size_t at = 0;
      for (size_t i = 0; i < c.first_rows; ++i) at = want.find(';', at) + 1;
      want = want.substr(0, at) + "stopped";
    }
    EXPECT_EQ(run_kept(a, *st, c.args, false, c.first_rows), want) << c.sql << ", first run";
    EXPECT_EQ(run_kept(a, *append, {1000}, false), "") << c.sql;
    // A run stopped half-way ends here (its reset commits the append, made while it ran).
    ASSERT_TRUE(st->reset());
    int64_t appended = 1;
    for (const auto& [other, change] : changes) {
      ASSERT_EQ(exec(other ? b : a, change), "ok") << change;
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(run_kept(a, *st, c.args), rows(fresh, with_args(c.sql, c.args)))
            << c.sql << " after " << change << ", round " << round;
        EXPECT_EQ(run_kept(a, *append, {1000 + appended}), "") << c.sql;
        EXPECT_EQ(rows(fresh, "SELECT k FROM t WHERE id = (SELECT max(id) FROM t)"), fmt::format("{};", 1000 + appended))
            << c.sql << " after " << change;
        ++appended;
      }
    }
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;") << c.sql;
  }
}

// A kept statement on a table of an attached database reads that database, run after run.
TEST_F(Rerun, KeptStatementOnAnAttachedDatabase) {
  const std::string other = (dir_ / "o.db").string();
  DatabaseOpts opts;
  opts.attach = true;
  db_.reset();
  db_ = open_db((dir_ / "m.db").string(), opts);
  auto a = connect(db_);
  ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'main')"), "ok");
  ASSERT_EQ(exec(a, fmt::format("ATTACH '{}' AS aux", other)), "ok");
  ASSERT_EQ(exec(a, "CREATE TABLE aux.t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO aux.t VALUES (1, 'aux')"), "ok");
  auto st = a->prepare("SELECT v FROM aux.t WHERE id = ?1");
  ASSERT_TRUE(st);
  auto ins = a->prepare("INSERT INTO aux.t(v) VALUES ('more')");
  ASSERT_TRUE(ins);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_kept(a, *st, {1}), "aux;") << i;
    EXPECT_EQ(run_kept(a, *ins, {}), "") << i;
  }
  EXPECT_EQ(rows(a, "SELECT count(*) FROM aux.t"), "4;");
  EXPECT_EQ(rows(a, "SELECT count(*) FROM main.t"), "1;");
}

// What a statement computes once a run (a function of a parameter, an uncorrelated subquery) is
// computed again at each run of the kept statement, from that run's parameters and rows.
TEST_F(Rerun, KeptStatementsComputeTheirOnceValuesEachRun) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, make_table(400)), "ok");
  const char* const sqls[] = {
      "SELECT length(zeroblob(?1))",
      "SELECT id FROM t WHERE k = (SELECT max(k) FROM t WHERE k < ?1) ORDER BY id",
  };
  auto ins = a->prepare("INSERT INTO t(k, v) VALUES (?1, zeroblob(?1))");
  ASSERT_TRUE(ins);
  const int64_t args[] = {10, 60, 99, 1};
  expect_kept_runs_match_fresh(a, fresh, sqls, *ins, args, [&](const char* sql, int64_t arg) {
    EXPECT_EQ(rows(fresh, "SELECT k, length(v) FROM t WHERE id = (SELECT max(id) FROM t)"), fmt::format("{},{};", arg, arg))
        << sql << " with " << arg;
  });
}

// The temporary trees of a kept statement (a bounded sort's, an IN subquery's, a materialized view
// read twice, an automatic index) are kept between runs while small and emptied when the next run
// opens them: each run, with parameters that make the trees small and large in turn and with rows
// changed between runs, answers what the statement prepared afresh answers, never with a row a
// previous run left in a tree.
TEST_F(Rerun, KeptStatementsStartTheirTemporaryTreesEmptyEachRun) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, make_tables_t_and_u()), "ok");
  const char* const sqls[] = {
      "SELECT id, k FROM t ORDER BY v, id LIMIT ?1",
      "SELECT id FROM t WHERE v IN (SELECT y FROM u WHERE x < ?1) ORDER BY id",
      "WITH m AS MATERIALIZED (SELECT k FROM t WHERE id <= ?1) SELECT count(*), sum(a.k) FROM m a, m b WHERE a.k = b.k",
      "SELECT count(*), sum(a.rowid) FROM u a JOIN u b ON b.x = a.x WHERE a.x < ?1",
  };
  auto ins = a->prepare("INSERT INTO u(x, y) VALUES (?1, printf('%.*c', 70 + ?1, 'n'))");
  ASSERT_TRUE(ins);
  const int64_t args[] = {3, 5, 400, 2, 0, 90, 7};
  expect_kept_runs_match_fresh(a, fresh, sqls, *ins, args);
}

// A kept statement stopped after its first row and run again starts the sets of its run empty (a
// DISTINCT's hash set, the distinct values of a grouping, the rows of an OR of an index and the
// rowid, a hash join's table): each full run after a stopped one answers what the statement
// prepared afresh answers, never leaving out a row because the stopped run had seen it.
TEST_F(Rerun, KeptStatementsStoppedPartWayStartTheirSetsEmpty) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, make_tables_t_and_u()), "ok");
  const char* const sqls[] = {
      "SELECT DISTINCT k FROM t WHERE id > ?1",
      "SELECT k % 7, count(DISTINCT k) FROM t WHERE id > ?1 GROUP BY 1",
      "SELECT id FROM t WHERE k = ?1 OR id = ?1 + 1",
      "SELECT u.x, t.id FROM u FULL JOIN t ON t.k = u.x + ?1 WHERE t.id IS NULL OR t.id % 5 = 0",
  };
  const int64_t args[] = {3, 50, 7};
  for (const char* sql : sqls) {
    auto st = a->prepare(sql);
    ASSERT_TRUE(st) << sql;
    for (int64_t arg : args) {
      const std::string stopped = run_kept(a, *st, {arg}, true, 1);
      EXPECT_TRUE(stopped.ends_with(";stopped")) << sql << " with " << arg << ": " << stopped;
      EXPECT_EQ(run_kept(a, *st, {arg}), rows(fresh, with_args(sql, {arg}))) << sql << " with " << arg;
    }
  }
}

// A scan of t stepped a row at a time while kept statements of the same connection write t and
// read it between its steps: the updates grow rows behind the scan (splitting its pages), the
// deletes remove rows behind it and the inserts add rows past the end. The scan still gives each
// row of t in order once, the rows it had not reached as they are when reached.
TEST_F(Rerun, ScanBesideAnotherStatementWritingTheSameTable) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, make_table(300)), "ok");
  ASSERT_EQ(exec(a, "BEGIN"), "ok");
  auto scan = a->prepare("SELECT id, length(v) FROM t");
  ASSERT_TRUE(scan);
  struct Writer {
    const char* sql;
    int64_t (*arg)(int64_t id);
  };
  const std::vector<Writer> writers = {
      {"UPDATE t SET v = printf('%.*c', 1200, 'e') WHERE id = ?1", [](int64_t id) { return id - 1; }},
      {"DELETE FROM t WHERE id = ?1", [](int64_t id) { return id - 2; }},
      {"INSERT INTO t(id, k, v) VALUES (?1, 0, 'tail')", [](int64_t id) { return 10000 + id; }},
      {"SELECT length(v) FROM t WHERE id = ?1", [](int64_t id) { return id + 1; }},
  };
  std::vector<Statement> kept;
  for (const Writer& w : writers) {
    auto st = a->prepare(w.sql);
    ASSERT_TRUE(st) << w.sql;
    kept.push_back(std::move(*st));
  }
  std::string got;
  int64_t last = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = scan->step();
    ASSERT_TRUE(r) << r.error().to_string();
    if (*r == StepResult::IO) {
      ASSERT_TRUE(a->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) break;
    const int64_t id = scan->row_value(0).as_integer();
    ASSERT_GT(id, last) << "after " << got;
    last = id;
    // The row as it is now (rows behind the scan changed, this one not yet).
    const int64_t len = scan->row_value(1).as_integer();
    if (id < 10000) {
      EXPECT_EQ(len, 60 + (id * 37) % 200) << id;
    } else {
      EXPECT_EQ(len, 4) << id;
    }
    if (id >= 10000) continue;
    for (size_t i = 0; i < kept.size(); ++i) {
      const std::string out = run_kept(a, kept[i], {writers[i].arg(id)});
      EXPECT_EQ(out.find("error"), std::string::npos) << writers[i].sql << " at " << id << ": " << out;
    }
  }
  // Every original row was reached once, then each appended one.
  EXPECT_EQ(last, 10300);
  ASSERT_EQ(exec(a, "COMMIT"), "ok");
  // Of the first rows only the last two stay, the one before the last grown.
  EXPECT_EQ(rows(fresh, "SELECT count(*), sum(length(v) = 1200), sum(id >= 10000) FROM t"), "302,1,300;");
  EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
}

// A kept INSERT that appends rows of many sizes comes back on the right-most path it parked with
// and splits its leaf, and then the interior pages above it, again and again: in one transaction
// and one transaction a run, with a kept reader of the last rows between the runs. The table reads
// back whole and in order, and the file is sound.
TEST_F(Rerun, KeptAppendsSplitTheRightmostPathRunAfterRun) {
  struct Case {
    const char* what;
    bool one_transaction;
  };
  const std::vector<Case> cases = {{"one transaction", true}, {"a transaction a run", false}};
  for (const Case& c : cases) {
    auto a = connect(db_), fresh = connect(db_);
    ASSERT_EQ(exec(a, "DROP TABLE IF EXISTS w; CREATE TABLE w(id INTEGER PRIMARY KEY, n INTEGER, v TEXT)"), "ok");
    auto ins = a->prepare("INSERT INTO w(n, v) VALUES (?1, printf('%.*c', ?2, 'x'))");
    ASSERT_TRUE(ins);
    auto last = a->prepare("SELECT id, n FROM w ORDER BY id DESC LIMIT 2");
    ASSERT_TRUE(last);
    if (c.one_transaction) {
      ASSERT_EQ(exec(a, "BEGIN"), "ok");
    }
    constexpr int64_t kRuns = 600;
    int64_t bytes = 0;
    for (int64_t i = 1; i <= kRuns; ++i) {
      const int64_t size = 200 + (i * 389) % 1300;
      bytes += size;
      ASSERT_EQ(run_kept(a, *ins, {i, size}), "") << c.what << ", run " << i;
      const std::string want = i == 1 ? "1,1;" : fmt::format("{},{};{},{};", i, i, i - 1, i - 1);
      ASSERT_EQ(run_kept(a, *last, {}), want) << c.what << ", run " << i;
    }
    if (c.one_transaction) {
      ASSERT_EQ(exec(a, "COMMIT"), "ok");
    }
    EXPECT_EQ(rows(fresh, "SELECT count(*), sum(id = n), sum(length(v)), min(id), max(id) FROM w"),
              fmt::format("{},{},{},1,{};", kRuns, kRuns, bytes, kRuns))
        << c.what;
    // Each row but the last is found again from the one before it.
    EXPECT_EQ(rows(fresh, "SELECT count(*) FROM w AS a JOIN w AS b ON b.id = a.id + 1 AND b.n = a.n + 1"),
              fmt::format("{};", kRuns - 1))
        << c.what;
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;") << c.what;
  }
}

// A kept INSERT or UPDATE given its rowids writes each row where its rowid belongs: past the last
// row when the rowid is above every other (the row placed there without a search), and in its place
// among the others when it is not: below the last row just appended, equal to it, in a gap of a leaf
// left of the right-most one, in descending order, moved by an UPDATE of its rowid to a free one
// below the last row; with the statement's undo log too (inside a transaction). The table scans in rowid order, each row holds its own text, and the file is sound.
TEST_F(Rerun, KeptWritesWithGivenRowidsKeepRowidOrder) {
  struct Case {
    const char* what;
    const char* setup;
    const char* sql;  // ?1 the rowid, ?2 the text's length
    std::vector<int64_t> ids;
    bool one_transaction;
    const char* count;
  };
  auto span = [](int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) v.push_back(i);
    return v;
  };
  auto joined = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const char* kInsert = "INSERT OR REPLACE INTO g(id, v) VALUES (?1, printf('%d:%.*c', ?1, ?2, 'x'))";
  const char* kUpdate = "UPDATE g SET v = printf('%d:%.*c', id, ?2, 'u') WHERE id = ?1";
  // The row moves to the free rowid above it: it is deleted and written again under the new rowid,
  // below the last row of the same leaf.
  const char* kMove = "UPDATE g SET id = ?1 + 1, v = printf('%d:%.*c', ?1 + 1, ?2, 'm') WHERE id = ?1";
  const char* kFill =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
      "INSERT INTO g SELECT i, printf('%d:%.*c', i, 200 + (i * 53) % 700, 'f') FROM c";
  const std::string gap = std::string(kFill) + "; DELETE FROM g WHERE id BETWEEN 100 AND 200";
  const char* kGap = gap.c_str();
  const std::string odd_gone = std::string(kFill) + "; DELETE FROM g WHERE id % 2 = 1 AND id > 280";
  const char* kOddGone = odd_gone.c_str();
  const std::vector<Case> cases = {
      {"ascending past the end", "", kInsert, span(1, 400), false, "400;"},
      {"below the last row appended", "", kInsert, {10, 20, 30, 25, 40, 5, 41, 35, 42, 1}, false, "10;"},
      {"equal to the last row", "", kInsert, {10, 20, 20, 30, 30, 31, 31}, false, "4;"},
      {"descending", "", kInsert, span(300, 1), false, "300;"},
      {"into a gap left of the last leaf", kGap, kInsert, joined(span(100, 200), {301, 150, 302}), false, "302;"},
      {"rows moved to a free rowid below the last row", kOddGone, kMove, {296, 292, 290, 298, 286}, false, "290;"},
      {"rows moved below the last row, in a transaction", kOddGone, kMove, {296, 292, 290, 298, 286}, true, "290;"},
      {"the last rows updated", kFill, kUpdate, {300, 299, 300, 1, 300}, false, "300;"},
      {"below the last row, in a transaction", "", kInsert, {10, 20, 30, 25, 40, 5, 41, 35, 42, 1}, true, "10;"},
      {"the last rows updated, in a transaction", kFill, kUpdate, {300, 299, 300, 1, 300}, true, "300;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = connect(db_), fresh = connect(db_);
    ASSERT_EQ(exec(a, std::string("DROP TABLE IF EXISTS g; CREATE TABLE g(id INTEGER PRIMARY KEY, v TEXT); ") + c.setup),
              "ok");
    auto st = a->prepare(c.sql);
    ASSERT_TRUE(st);
    if (c.one_transaction) {
      ASSERT_EQ(exec(a, "BEGIN"), "ok");
    }
    for (size_t i = 0; i < c.ids.size(); ++i)
      ASSERT_EQ(run_kept(a, *st, {c.ids[i], int64_t(150 + (i * 389) % 900)}), "") << "run " << i;
    if (c.one_transaction) {
      ASSERT_EQ(exec(a, "COMMIT"), "ok");
    }
    EXPECT_EQ(rows(fresh, "SELECT count(*) FROM g"), c.count);
    EXPECT_EQ(rows(fresh, "SELECT group_concat(id) FROM g"),
              rows(fresh, "SELECT group_concat(id) FROM (SELECT id FROM g ORDER BY id + 0)"));
    EXPECT_EQ(rows(fresh, "SELECT count(*) FROM g WHERE v NOT LIKE id || ':%'"), "0;");
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
  }
  // The last case's updates: each row holds the text of its last run.
  EXPECT_EQ(rows(connect(db_), "SELECT id, substr(v, -1), length(v) - length(id) - 1 FROM g WHERE id IN (1, 299, 300)"),
            "1,u,417;299,u,539;300,u,806;");
}


// Kept INSERTs given their rowids (most of them past every row so far, which a run answers from
// the right-most leaf it comes back on) while this connection or another writes the same table
// between their runs: the next rowid taken by another write, the last rows deleted, a row put past
// the next rowid, the right-most leaf and the pages above it split, a savepoint's rows taken back,
// every row deleted. A run whose rowid is taken fails and leaves nothing, a run of two rows of one
// rowid fails whole, OR IGNORE keeps the row there; every other run adds its rows. With and without
// an index on the table, in autocommit and in one transaction; the file is sound.
TEST_F(Rerun, KeptInsertsOfGivenRowidsFollowTheTableBetweenRuns) {
  enum Kept { kOne, kPair, kIgnore };
  const char* const kSql[] = {"INSERT INTO t(id, k, v) VALUES (?1, 7, 'kept')",
                              "INSERT INTO t(id, k, v) VALUES (?1, 7, 'kept'), (?2, 7, 'kept')",
                              "INSERT OR IGNORE INTO t(id, k, v) VALUES (?1, 8, 'ignored')"};
  // The row each one writes, as the check below reads it.
  const char* const kRow[] = {"7,kept;", "7,kept;", "8,ignored;"};
  struct Step {
    const char* change;  // {} is the table's largest rowid before the change (0 when empty)
    bool other;          // made by the other connection (by the same one inside a transaction)
    Kept kept;
    std::vector<int64_t> at;  // the kept run's rowids, from the largest rowid after the change
  };
  const std::vector<Step> steps = {
      {"", false, kOne, {1}},
      {"INSERT INTO t(id, k, v) VALUES ({} + 1, 0, 'other')", true, kOne, {0}},
      {"", false, kOne, {1}},
      {"DELETE FROM t WHERE id > {} - 3", false, kOne, {2}},
      {"", false, kOne, {-1}},
      {"INSERT INTO t(id, k, v) VALUES ({} + 5, 0, 'past')", false, kOne, {-2}},
      {"", false, kOne, {0}},
      {"", false, kOne, {1}},
      {"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
       "INSERT INTO t(id, k, v) SELECT {} + i, i % 101, printf('%.*c', 900, 'b') FROM c",
       true, kOne, {1}},
      {"", false, kPair, {1, 2}},
      {"", false, kPair, {1, 1}},
      {"", false, kPair, {0, 1}},
      {"", false, kIgnore, {0}},
      {"", false, kIgnore, {1}},
      {"SAVEPOINT s", false, kOne, {1}},
      {"", false, kOne, {1}},
      {"ROLLBACK TO s", false, kOne, {1}},
      {"RELEASE s", false, kOne, {1}},
      {"DELETE FROM t WHERE id > {} - 150", true, kOne, {1}},
      {"DELETE FROM t", true, kOne, {5}},
      {"", false, kPair, {1, 2}},
  };
  for (const bool indexed : {true, false}) {
    for (const bool one_transaction : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", indexed ? "indexed" : "no index",
                               one_transaction ? "one transaction" : "autocommit"));
      auto a = connect(db_), b = connect(db_);
      ASSERT_EQ(exec(a, "DROP TABLE IF EXISTS t; " + make_table(300) + (indexed ? "" : "; DROP INDEX t_k")), "ok");
      std::vector<Statement> kept;
      for (const char* sql : kSql) {
        auto st = a->prepare(sql);
        ASSERT_TRUE(st) << sql;
        kept.push_back(std::move(*st));
      }
      if (one_transaction) {
        ASSERT_EQ(exec(a, "BEGIN"), "ok");
      }
      auto largest = [&] { return std::stoll(rows(a, "SELECT coalesce(max(id), 0) FROM t")); };
      for (size_t n = 0; n < steps.size(); ++n) {
        const Step& s = steps[n];
        SCOPED_TRACE(fmt::format("step {}", n));
        if (*s.change) {
          ASSERT_EQ(exec(s.other && !one_transaction ? b : a, fmt::format(fmt::runtime(s.change), largest())), "ok");
        }
        const int64_t top = largest();
        std::vector<int64_t> ids;
        std::vector<std::string> before;
        auto row_at = [&](int64_t id) { return rows(a, fmt::format("SELECT k, v FROM t WHERE id = {}", id)); };
        for (int64_t d : s.at) {
          ids.push_back(top + d);
          before.push_back(row_at(top + d));
        }
        const bool taken = std::any_of(before.begin(), before.end(), [](const std::string& r) { return !r.empty(); });
        const bool fails = s.kept != kIgnore && (taken || (ids.size() == 2 && ids[0] == ids[1]));
        const std::string count_before = rows(a, "SELECT count(*) FROM t");
        const std::string out = run_kept(a, kept[s.kept], ids);
        if (fails) {
          EXPECT_NE(out.find("UNIQUE constraint failed: t.id"), std::string::npos) << out;
          EXPECT_EQ(rows(a, "SELECT count(*) FROM t"), count_before);
        } else {
          EXPECT_EQ(out, "");
        }
        for (size_t i = 0; i < ids.size(); ++i)
          EXPECT_EQ(row_at(ids[i]), fails || !before[i].empty() ? before[i] : kRow[s.kept]) << ids[i];
      }
      if (one_transaction) {
        ASSERT_EQ(exec(a, "COMMIT"), "ok");
      }
      EXPECT_EQ(rows(b, "SELECT group_concat(id) FROM t"), rows(b, "SELECT group_concat(id) FROM (SELECT id FROM t ORDER BY id + 0)"));
      EXPECT_EQ(rows(b, "PRAGMA integrity_check"), "ok;");
    }
  }
}

// Kept statements run again and again inside one explicit transaction while the same connection
// changes the table's schema between their runs (an index made and dropped, a column added), one
// of their runs fails, a savepoint takes runs back, and another statement stands in the middle of
// a scan of the table. Each run answers what a statement prepared afresh answers there, a failed
// run takes back only its own row, and the committed file is sound.
TEST_F(Rerun, KeptStatementsInsideATransactionAcrossSchemaChanges) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER CHECK (k < 100), v TEXT)"), "ok");
  ASSERT_EQ(exec(a, "INSERT INTO t(k, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "ok");
  auto ins = a->prepare("INSERT INTO t(k, v) VALUES (?1, 'kept')");
  ASSERT_TRUE(ins);
  auto count = a->prepare("SELECT count(*), sum(k) FROM t WHERE k >= ?1");
  ASSERT_TRUE(count);
  auto scan = a->prepare("SELECT id FROM t");
  ASSERT_TRUE(scan);
  struct Step {
    const char* before;  // run by the connection before the kept INSERT's run (empty: nothing)
    int64_t k;           // the INSERT's parameter
    const char* inserted;  // what the INSERT answers
  };
  const std::vector<Step> steps = {
      {"", 10, ""},
      {"CREATE INDEX t_k ON t(k)", 11, ""},
      {"", 12, ""},
      {"ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 7", 13, ""},
      {"", 500, "error: Runtime error: CHECK constraint failed: k < 100 (19)"},
      {"", 14, ""},
      {"SAVEPOINT s", 15, ""},
      {"ROLLBACK TO s", 16, ""},
      {"RELEASE s", 17, ""},
      {"scan", 18, ""},
      {"", 600, "error: Runtime error: CHECK constraint failed: k < 100 (19)"},
      {"end scan", 19, ""},
      {"DROP INDEX t_k", 21, ""},
      {"CREATE INDEX t_kv ON t(v, k)", 20, ""},
  };
  ASSERT_EQ(exec(a, "BEGIN"), "ok");
  bool scanning = false;
  for (const Step& s : steps) {
    const std::string before = s.before;
    SCOPED_TRACE(before + " / " + std::to_string(s.k));
    if (before == "scan") {
      // One row of the scan: the statement stays active beside the next runs.
      auto r = scan->step();
      while (r && *r == StepResult::IO) {
        ASSERT_TRUE(a->db()->io()->step());
        r = scan->step();
      }
      ASSERT_TRUE(r && *r == StepResult::Row);
      scanning = true;
    } else if (before == "end scan") {
      ASSERT_TRUE(scan->reset());
      scanning = false;
    } else if (!before.empty()) {
      ASSERT_EQ(exec(a, before), "ok");
    }
    EXPECT_EQ(run_kept(a, *ins, {s.k}), s.inserted);
    // The kept reader against one prepared now, both on this connection inside the transaction.
    EXPECT_EQ(run_kept(a, *count, {10}), rows(a, "SELECT count(*), sum(k) FROM t WHERE k >= 10"));
    EXPECT_EQ(rows(a, "SELECT changes()"), std::string(s.inserted).empty() ? "1;" : "0;");
    if (std::string(s.inserted).empty()) {
      EXPECT_EQ(rows(a, "SELECT last_insert_rowid() = max(id), k FROM t WHERE id = (SELECT max(id) FROM t)"),
                fmt::format("1,{};", s.k));
    }
  }
  if (scanning) {
    ASSERT_TRUE(scan->reset());
  }
  ASSERT_EQ(exec(a, "COMMIT"), "ok");
  // The savepoint took back the run of 15; the failed runs left nothing.
  EXPECT_EQ(rows(fresh, "SELECT group_concat(k) FROM (SELECT k FROM t ORDER BY id)"),
            "1,2,3,10,11,12,13,14,16,17,18,19,21,20;");
  EXPECT_EQ(rows(fresh, "SELECT count(*) FROM t INDEXED BY t_kv WHERE v = 'kept'"), "11;");
  EXPECT_EQ(rows(fresh, "SELECT group_concat(z) FROM t WHERE k >= 13"), "7,7,7,7,7,7,7,7;");
  EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
}

// Kept INSERTs whose values come from built-in functions (deterministic ones, and random()) run
// inside one transaction between schema changes and failed runs: every run sees the schema as it
// stands, and a failed run leaves neither its row nor a change of the schema behind.
TEST_F(Rerun, KeptInsertsOfFunctionValuesInsideATransactionAcrossSchemaChanges) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER CHECK (k < 100), v, w)"), "ok");
  const char* const sqls[] = {
      "INSERT INTO t(k, v, w) VALUES (?1, zeroblob(?1 % 7), upper(printf('x%d', ?1)))",
      "INSERT INTO t(k, v, w) VALUES (?1, abs(random()) >= 0, length(zeroblob(?1)))",
  };
  for (const char* sql : sqls) {
    SCOPED_TRACE(sql);
    auto ins = a->prepare(sql);
    ASSERT_TRUE(ins);
    ASSERT_EQ(exec(a, "BEGIN"), "ok");
    const std::pair<const char*, int64_t> steps[] = {
        {"", 10},  {"CREATE INDEX t_kw ON t(k, w)", 11}, {"", 500}, {"ALTER TABLE t ADD COLUMN z DEFAULT 7", 12},
        {"", 600}, {"DROP INDEX t_kw", 13},              {"", 14},
    };
    for (const auto& [before, k] : steps) {
      if (*before) {
        ASSERT_EQ(exec(a, before), "ok") << before;
      }
      EXPECT_EQ(run_kept(a, *ins, {k}), k < 100 ? "" : "error: Runtime error: CHECK constraint failed: k < 100 (19)")
          << k;
    }
    ASSERT_EQ(exec(a, "COMMIT"), "ok");
    EXPECT_EQ(rows(fresh, "SELECT group_concat(k) FROM (SELECT k FROM t ORDER BY id)"), "10,11,12,13,14;");
    EXPECT_EQ(rows(fresh, "SELECT count(*) FROM t WHERE z = 7"), "5;");
    EXPECT_EQ(rows(fresh, "SELECT count(*) FROM sqlite_schema WHERE name = 't_kw'"), "0;");
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
    ASSERT_EQ(exec(a, "DELETE FROM t"), "ok");
    ASSERT_EQ(exec(a, "ALTER TABLE t DROP COLUMN z"), "ok");
  }
}

// A kept INSERT inside a transaction larger than a small cache (pages spill to the log), while
// savepoints roll back part of it (once after another table's writes spilled the kept cursor's
// pages) and the whole transaction rolls back once: every rollback succeeds, and the kept statement
// then appends where one prepared afresh would.
TEST_F(Rerun, KeptInsertAcrossRollbacksOfSpilledPages) {
  auto a = connect(db_), fresh = connect(db_);
  ASSERT_EQ(exec(a, "PRAGMA cache_size = 20"), "ok");
  ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)"), "ok");
  auto ins = a->prepare("INSERT INTO t(k, v) VALUES (?1, printf('%.*c', 700, 'x'))");
  ASSERT_TRUE(ins);
  int64_t k = 0;
  const auto insert_rows = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(run_kept(a, *ins, {k++}), "");
  };
  ASSERT_EQ(exec(a, "BEGIN"), "ok");
  insert_rows(200);
  ASSERT_EQ(exec(a, "SAVEPOINT s1"), "ok");
  insert_rows(200);
  ASSERT_EQ(exec(a, "ROLLBACK TO s1"), "ok");
  insert_rows(50);
  ASSERT_EQ(exec(a, "SAVEPOINT s2"), "ok");
  insert_rows(300);
  ASSERT_EQ(exec(a, "ROLLBACK TO s2"), "ok");
  ASSERT_EQ(exec(a, "RELEASE s2"), "ok");
  insert_rows(10);
  // The kept cursor's last leaf spilled by another table's writes, then the savepoint rolled back.
  ASSERT_EQ(exec(a, "CREATE TABLE other(v TEXT)"), "ok");
  ASSERT_EQ(exec(a, "SAVEPOINT s3"), "ok");
  insert_rows(20);
  ASSERT_EQ(exec(a, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
                    "INSERT INTO other SELECT printf('%.*c', 900, 'o') FROM c"),
            "ok");
  ASSERT_EQ(exec(a, "ROLLBACK TO s3"), "ok");
  ASSERT_EQ(exec(a, "RELEASE s3"), "ok");
  ASSERT_EQ(exec(a, "COMMIT"), "ok");
  EXPECT_EQ(rows(fresh, "SELECT count(*) FROM t"), "260;");
  ASSERT_EQ(exec(a, "BEGIN"), "ok");
  insert_rows(400);
  ASSERT_EQ(exec(a, "ROLLBACK"), "ok");
  insert_rows(5);
  EXPECT_EQ(rows(fresh, "SELECT count(*), max(id) FROM t"), "265,265;");
  EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
}

// A kept INSERT while the file shrinks under it: rows of another table deleted and the file
// vacuumed, or given back page by page (auto_vacuum moves the last pages into freed ones at each
// commit): the vacuum succeeds, and the kept statement appends where one prepared afresh would.
TEST_F(Rerun, KeptInsertWhileTheFileShrinks) {
  for (const char* mode : {"NONE", "FULL"}) {
    SCOPED_TRACE(mode);
    db_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = open_db(path_, DatabaseOpts{.autovacuum = true, .vacuum = true});
    ASSERT_TRUE(db_);
    auto a = connect(db_), fresh = connect(db_);
    ASSERT_EQ(exec(a, fmt::format("PRAGMA auto_vacuum = {}", mode)), "ok");
    ASSERT_EQ(exec(a, "CREATE TABLE big(v TEXT); CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), "ok");
    auto ins = a->prepare("INSERT INTO t(v) VALUES (printf('%.*c', 700, 'x'))");
    ASSERT_TRUE(ins);
    int64_t n = 0;
    const auto insert_rows = [&](int count) {
      for (int i = 0; i < count; ++i, ++n) ASSERT_EQ(run_kept(a, *ins, {}), "");
    };
    ASSERT_EQ(exec(a, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
                      "INSERT INTO big SELECT printf('%.*c', 900, 'b') FROM c"),
              "ok");
    insert_rows(100);
    ASSERT_EQ(exec(a, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
                      "INSERT INTO big SELECT printf('%.*c', 900, 'b') FROM c"),
              "ok");
    insert_rows(100);
    ASSERT_EQ(exec(a, "DELETE FROM big"), "ok");
    insert_rows(10);
    ASSERT_EQ(exec(a, "PRAGMA incremental_vacuum"), "ok");
    insert_rows(10);
    ASSERT_EQ(exec(a, "VACUUM"), "ok");
    insert_rows(10);
    EXPECT_EQ(rows(fresh, "SELECT count(*), max(id) FROM t"), fmt::format("{},{};", n, n));
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
  }
}

// The pages of the connection's cache that something pins (between statements: none).
std::vector<size_t> pinned_pages(const std::shared_ptr<Connection>& conn) {
  std::vector<size_t> out;
  const auto pager = conn->get_pager();
  auto cache = pager->page_cache().write();
  for (size_t n : cache->keys())
    if (auto p = cache->peek(n); p && p->is_pinned()) out.push_back(n);
  return out;
}

// A kept INSERT between its runs pins none of its path's pages, so that whatever drops or reloads
// cached pages meanwhile is free to: the file shrunk by VACUUM or by auto_vacuum at a commit, a
// transaction or a savepoint rolled back, another connection's commit and checkpoint, a cache
// shrunk by PRAGMA cache_size after a scan filled it. Each succeeds, leaves no cached page past the
// file's end, and the kept statement then appends where one prepared afresh would.
TEST_F(Rerun, KeptInsertPinsNoPageBetweenRuns) {
  using Conn = std::shared_ptr<Connection>;
  struct Case {
    const char* name;
    const char* journal_mode;
    const char* auto_vacuum;
    // Runs the kept INSERT through `insert_rows(n)`; `b` is a second connection.
    std::function<void(const Conn& a, const Conn& b, const std::function<void(int)>& insert_rows)> change;
  };
  const std::string fill_big = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
                               "INSERT INTO big SELECT printf('%.*c', 900, 'b') FROM c";
  const Case cases[] = {
      {"VACUUM truncates the file", "DELETE", "NONE",
       [&](const Conn& a, const Conn&, const auto&) {
         ASSERT_EQ(exec(a, "DELETE FROM big"), "ok");
         ASSERT_EQ(exec(a, "VACUUM"), "ok");
       }},
      {"auto_vacuum gives the freed pages back at the commit", "DELETE", "FULL",
       [&](const Conn& a, const Conn&, const auto&) { ASSERT_EQ(exec(a, "DELETE FROM big"), "ok"); }},
      {"a transaction that split the right-most path rolls back", "DELETE", "NONE",
       [&](const Conn& a, const Conn&, const auto& insert_rows) {
         ASSERT_EQ(exec(a, "BEGIN"), "ok");
         insert_rows(100);
         EXPECT_EQ(pinned_pages(a), std::vector<size_t>{}) << "inside the transaction";
         ASSERT_EQ(exec(a, "ROLLBACK"), "ok");
       }},
      {"a savepoint rolls back in WAL mode", "WAL", "NONE",
       [&](const Conn& a, const Conn&, const auto& insert_rows) {
         ASSERT_EQ(exec(a, "BEGIN"), "ok");
         insert_rows(20);
         ASSERT_EQ(exec(a, "SAVEPOINT s"), "ok");
         insert_rows(100);
         ASSERT_EQ(exec(a, fill_big), "ok");
         EXPECT_EQ(pinned_pages(a), std::vector<size_t>{}) << "inside the transaction";
         ASSERT_EQ(exec(a, "ROLLBACK TO s"), "ok");
         ASSERT_EQ(exec(a, "COMMIT"), "ok");
       }},
      {"another connection appends, commits and checkpoints", "WAL", "NONE",
       [&](const Conn&, const Conn& b, const auto&) {
         ASSERT_EQ(exec(b, "INSERT INTO t(v) SELECT printf('%.*c', 700, 'o') FROM big LIMIT 40"), "ok");
         ASSERT_EQ(rows(b, "PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0,");
       }},
      {"the cache shrinks after a scan filled it", "DELETE", "NONE",
       [&](const Conn& a, const Conn&, const auto& insert_rows) {
         ASSERT_EQ(exec(a, "PRAGMA cache_size = 5000"), "ok");
         ASSERT_EQ(exec(a, fill_big + "; " + fill_big), "ok");
         ASSERT_EQ(rows(a, "SELECT count(*) FROM big"), "900;");
         insert_rows(10);
         ASSERT_EQ(exec(a, "PRAGMA cache_size = 1"), "ok");
         ASSERT_LE(a->get_pager()->page_cache().read()->len(), 200u);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    db_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = open_db(path_, DatabaseOpts{.autovacuum = true, .vacuum = true});
    ASSERT_TRUE(db_);
    auto a = connect(db_), b = connect(db_), fresh = connect(db_);
    ASSERT_EQ(rows(a, fmt::format("PRAGMA journal_mode = {}", k.journal_mode)).empty(), false);
    ASSERT_EQ(exec(a, fmt::format("PRAGMA auto_vacuum = {}", k.auto_vacuum)), "ok");
    ASSERT_EQ(exec(a, "CREATE TABLE big(v TEXT); CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), "ok");
    ASSERT_EQ(exec(a, fill_big), "ok");
    auto ins = a->prepare("INSERT INTO t(v) VALUES (printf('%.*c', 700, 'x'))");
    ASSERT_TRUE(ins);
    const std::function<void(int)> insert_rows = [&](int count) {
      for (int i = 0; i < count; ++i) ASSERT_EQ(run_kept(a, *ins, {}), "");
    };
    // A right-most path of root and leaf, kept open by the statement between its runs.
    insert_rows(100);
    EXPECT_EQ(pinned_pages(a), std::vector<size_t>{}) << "kept between runs";
    ASSERT_NO_FATAL_FAILURE(k.change(a, b, insert_rows));
    EXPECT_EQ(pinned_pages(a), std::vector<size_t>{}) << "after the change";
    const int64_t pages = std::stoll(rows(a, "PRAGMA page_count"));
    for (size_t n : a->get_pager()->page_cache().read()->keys()) EXPECT_LE(int64_t(n), pages) << "page " << n;
    insert_rows(30);
    const std::string expected = rows(fresh, "SELECT count(*) + 1, max(id) + 1 FROM t");
    insert_rows(1);
    EXPECT_EQ(rows(fresh, "SELECT count(*), max(id) FROM t"), expected);
    EXPECT_EQ(rows(fresh, "PRAGMA integrity_check"), "ok;");
  }
}

}  // namespace
}  // namespace vantu::core
