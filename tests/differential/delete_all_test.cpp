// DELETE of every row of a table, beside libsqlite3: the change counts, the rows left, the
// rollbacks that must bring the rows back, and the files the engine leaves behind, which
// libsqlite3's integrity_check must pass. A table nothing watches row by row is emptied whole;
// triggers, enforced foreign keys and an open savepoint must still see the same results as the
// row-by-row delete gives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// A table of `rows` rows whose text values spill to overflow pages every seventh row, with an
// index on c: enough pages for interior levels in both trees.
std::vector<std::string> filled_table(int rows) {
  return {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)",
      "CREATE INDEX t_c ON t(c)",
      "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(rows) +
          ") INSERT INTO t SELECT x, x % 13, CASE WHEN x % 7 = 0 THEN replace(hex(zeroblob(5000)), '00', 'z') || x "
          "ELSE 'name-' || x END FROM s",
  };
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<std::string> pragmas;  // before the table is made (auto_vacuum takes effect then)
  std::vector<std::string> script;   // after the table is made; every statement compared
};

// What each statement gives, as text: the rows, the change count and whether it failed.
std::string answer(Engine& e, const std::string& sql) {
  const Outcome o = e.run(sql);
  return o.error ? "error" : rows_text(o) + " changes " + std::to_string(o.changes);
}

TEST(DeleteAll, MatchesLibsqliteAndLeavesASoundFile) {
  const std::vector<std::string> kCheck = {"SELECT count(*), total(b), max(a) FROM t",
                                           "SELECT count(*) FROM t INDEXED BY t_c WHERE c > ''",
                                           "SELECT changes(), total_changes()"};
  const Case cases[] = {
      {"whole table", {}, joined({"DELETE FROM t", "SELECT changes()"}, kCheck)},
      {"empty table", {}, {"DELETE FROM t", "DELETE FROM t", "SELECT changes(), total_changes()"}},
      {"emptied table written again",
       {},
       joined({"DELETE FROM t", "INSERT INTO t(b, c) VALUES (1, 'x'), (2, replace(hex(zeroblob(9000)), '00', 'y'))"}, kCheck)},
      // The pointer map must name every page the clearing freed (integrity_check reads it).
      {"auto_vacuum full",
       {"PRAGMA auto_vacuum = FULL"},
       joined({"DELETE FROM t", "INSERT INTO t(b, c) VALUES (3, replace(hex(zeroblob(9000)), '00', 'q'))"}, kCheck)},
      {"inside a transaction", {}, joined({"BEGIN", "DELETE FROM t", "SELECT changes()", "COMMIT"}, kCheck)},
      {"transaction rolled back", {}, joined({"BEGIN", "DELETE FROM t", "ROLLBACK"}, kCheck)},
      {"savepoint rolled back",
       {},
       joined({"SAVEPOINT a", "INSERT INTO t(b, c) VALUES (99, 'late')", "DELETE FROM t", "SELECT count(*) FROM t",
               "ROLLBACK TO a", "SELECT count(*), max(a) FROM t", "RELEASE a"},
              kCheck)},
      {"nested savepoints",
       {},
       joined({"BEGIN", "SAVEPOINT a", "DELETE FROM t", "SAVEPOINT b", "INSERT INTO t(b, c) VALUES (5, 'n')",
               "ROLLBACK TO a", "COMMIT"},
              kCheck)},
      {"delete trigger sees every row",
       {},
       joined({"CREATE TABLE log(a, c)", "CREATE TRIGGER t_d BEFORE DELETE ON t BEGIN INSERT INTO log VALUES (old.a, "
               "length(old.c)); END",
               "DELETE FROM t", "SELECT count(*), sum(a), sum(c) FROM log"},
              kCheck)},
      {"after trigger on a temp schema",
       {},
       joined({"CREATE TEMP TABLE seen(n)", "CREATE TEMP TRIGGER t_a AFTER DELETE ON main.t BEGIN INSERT INTO seen "
               "VALUES (old.b); END",
               "DELETE FROM t", "SELECT count(*), sum(n) FROM seen"},
              kCheck)},
      {"foreign key refuses",
       {},
       joined({"PRAGMA foreign_keys = ON", "CREATE TABLE child(p REFERENCES t(a))", "INSERT INTO child VALUES (3)",
               "DELETE FROM t", "SELECT count(*) FROM child"},
              kCheck)},
      {"foreign key cascades",
       {},
       {"PRAGMA foreign_keys = ON", "CREATE TABLE child(p REFERENCES t(a) ON DELETE CASCADE)",
        "INSERT INTO child VALUES (3), (7), (NULL)", "DELETE FROM t", "SELECT changes()",
        "SELECT count(*) FROM child", "SELECT count(*), total(b), max(a) FROM t"}},
      {"child table with keys off", {}, joined({"CREATE TABLE child(p REFERENCES t(a))", "INSERT INTO child VALUES "
                                                "(3)", "DELETE FROM child", "DELETE FROM t"},
                                               kCheck)},
      // Leaves of short rows hold no overflow chain and are freed whole; later leaves mix in long rows.
      {"short rows, then some long ones",
       {},
       joined({"CREATE TABLE s(a INTEGER PRIMARY KEY, b TEXT)", "CREATE INDEX s_b ON s(b)",
               "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 5000) INSERT INTO s SELECT x, "
               "CASE WHEN x > 4000 AND x % 7 = 0 THEN replace(hex(zeroblob(3000)), '00', 'w') || x ELSE 'v' || x END FROM r",
               "DELETE FROM s", "SELECT changes()", "SELECT count(*), max(a) FROM s"},
              kCheck)},
      {"partial and expression indexes",
       {},
       joined({"CREATE INDEX t_p ON t(b) WHERE b > 5", "CREATE INDEX t_e ON t(b * 2, lower(c))", "DELETE FROM t"},
              kCheck)},
  };
  const std::string dir = ::testing::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named by the process, so that runs of the test side by side keep to their own files.
    const std::string stem = dir + "delete_all_" + std::to_string(::getpid());
    const std::string ours_path = stem + "_ours.db", peer_path = stem + "_peer.db";
    for (const std::string& p : {ours_path, peer_path})
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p + suffix);
    {
      auto ours = open_ours_at(ours_path, "autovacuum");
      auto peer = open_sqlite_at(peer_path);
      for (const std::string& s : joined(c.pragmas, filled_table(3000))) {
        ASSERT_FALSE(ours->run(s).error) << s;
        ASSERT_FALSE(peer->run(s).error) << s;
      }
      for (const std::string& s : c.script) EXPECT_EQ(answer(*ours, s), answer(*peer, s)) << s;
    }
    const char* const kIntegrity[] = {"PRAGMA integrity_check"};
    const std::vector<Outcome> check = sqlite_answers_at(ours_path, kIntegrity);
    EXPECT_EQ(rows_text(check.at(0)), "'ok';");
    for (const std::string& p : {ours_path, peer_path})
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p + suffix);
  }
}

// A DELETE that nothing watches row by row empties the trees whole; one with a WHERE clause, a
// RETURNING clause, a trigger or an enforced foreign key deletes row by row.
TEST(DeleteAll, EmptiesTreesOnlyWhereNothingWatchesRows) {
  struct Plan {
    std::vector<std::string> setup;
    const char* del;
    bool whole;
  } plans[] = {
      {{}, "DELETE FROM t", true},
      {{}, "DELETE FROM t WHERE 1", false},
      {{}, "DELETE FROM t RETURNING a", false},
      {{"CREATE TRIGGER t_d AFTER DELETE ON t BEGIN SELECT 1; END"}, "DELETE FROM t", false},
      {{"CREATE TEMP TRIGGER t_d AFTER DELETE ON main.t BEGIN SELECT 1; END"}, "DELETE FROM t", false},
      {{"PRAGMA foreign_keys = ON", "CREATE TABLE child(p REFERENCES t(a))"}, "DELETE FROM t", false},
      {{"CREATE TABLE child(p REFERENCES t(a))"}, "DELETE FROM t", true},
      {{"CREATE TEMP TABLE tt(a)"}, "DELETE FROM tt", false},
  };
  for (const Plan& p : plans) {
    SCOPED_TRACE(p.del);
    auto ours = open_ours();
    for (const std::string& s : joined(filled_table(10), p.setup)) ASSERT_FALSE(ours->run(s).error) << s;
    const Outcome o = ours->run(std::string("EXPLAIN ") + p.del);
    ASSERT_FALSE(o.error) << *o.error;
    bool clears = false, deletes = false;
    for (const auto& row : o.rows) {
      clears = clears || row.at(1).s == "ClearBtree";
      deletes = deletes || row.at(1).s == "Delete";
    }
    EXPECT_EQ(clears, p.whole);
    EXPECT_EQ(deletes, !p.whole);
  }
}

}  // namespace
}  // namespace vantu::testbench
