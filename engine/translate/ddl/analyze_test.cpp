// ANALYZE end to end: the sqlite_stat1 rows it writes equal libsqlite3's on copies of the same
// file (chinook and a generated database with multi-column, collated, descending, partial,
// expression and unique indexes, NULLs and empty tables), its targets and refusals, and the
// statistics the connection reads back, from its own rows and from a file SQLite analysed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

struct Ours {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  // WITHOUT ROWID tables are an opt-in feature of the engine; the refusals below need one.
  explicit Ours(const std::string& path) {
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{.without_rowid = true});
    EXPECT_TRUE(d) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    EXPECT_TRUE(c) << c.error().to_string();
    conn = *c;
  }
  std::string exec(std::string_view sql) {
    auto r = conn->execute(sql);
    return r ? "ok" : r.error().to_string();
  }
  // Every row as "v1,v2;".
  std::string rows(std::string_view sql) {
    auto st = conn->prepare(sql);
    if (!st) return st.error().to_string();
    std::string out;
    for (;;) {
      auto r = st->step();
      if (!r) return out + "error: " + r.error().to_string();
      if (*r == StepResult::IO) {
        EXPECT_TRUE(db->io()->step());
        continue;
      }
      if (*r == StepResult::Done) return out;
      for (size_t i = 0; i < st->row_size(); ++i) {
        const ValueRef v = st->row_value(i);
        out += (i ? "," : "") + (v.is_null()      ? std::string("NULL")
                                 : v.is_integer() ? std::to_string(v.as_integer())
                                                  : std::string(v.as_text()));
      }
      out += ";";
    }
  }
  void checkpoint() {
    auto ck = conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
    EXPECT_TRUE(ck) << ck.error().to_string();
  }
};

constexpr const char* kStatRows = "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx, stat";

const char* kGenerated =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE t(a, b, c TEXT, d);"
    "CREATE INDEX t_ab ON t(a, b);"
    "CREATE INDEX t_c ON t(c COLLATE NOCASE DESC);"
    "CREATE INDEX t_expr ON t(a + b, d);"
    "CREATE INDEX t_part ON t(d) WHERE d > 5;"
    "CREATE UNIQUE INDEX t_u ON t(b, a, d);"
    "CREATE TABLE Plain(x, y);"
    "CREATE TABLE onlypart(x, y);"
    "CREATE INDEX onlypart_x ON onlypart(x) WHERE x IS NOT NULL;"
    "CREATE TABLE empty(k UNIQUE, v);"
    "CREATE TABLE nearly(u);"
    "CREATE INDEX nearly_u ON nearly(u);"
    "CREATE TABLE kv(k TEXT PRIMARY KEY, v) ;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 997)"
    "  INSERT INTO t SELECT i % 13, CASE WHEN i % 7 = 0 THEN NULL ELSE i % 29 END,"
    "    CASE i % 4 WHEN 0 THEN 'abc' WHEN 1 THEN 'ABC' WHEN 2 THEN 'Abd' ELSE NULL END, i % 11 FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
    "  INSERT INTO plain SELECT i, i * 2 FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
    "  INSERT INTO onlypart SELECT CASE WHEN i % 3 = 0 THEN NULL ELSE i % 5 END, i FROM n;"
    // 110 rows, 100 distinct values: nearly unique.
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 110)"
    "  INSERT INTO nearly SELECT min(i, 100) FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
    "  INSERT INTO kv SELECT 'key' || i, i FROM n;";

std::string make_generated(const peer::TempDir& dir) {
  const std::string path = dir.path() + "/gen.db";
  peer::Db lite(path, false);
  lite.exec(kGenerated);
  lite.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

std::string copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(to + suffix);
  return to;
}

// Runs the statements with libsqlite3 on one copy and with our engine on another, then reads
// sqlite_stat1 of both with libsqlite3.
void expect_same_stats(const std::string& base, const std::vector<std::string>& statements) {
  std::string text;
  for (const auto& s : statements) text += s + "; ";
  SCOPED_TRACE(text);
  const std::string theirs = copy(base, base + ".theirs"), ours = copy(base, base + ".ours");
  {
    peer::Db lite(theirs, false);
    for (const auto& s : statements) lite.exec(s);
  }
  {
    Ours o(ours);
    for (const auto& s : statements) EXPECT_EQ(o.exec(s), "ok") << s;
    o.checkpoint();
  }
  peer::Db a(theirs, true), b(ours, true);
  const std::string want = a.rows_text(kStatRows);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(b.rows_text(kStatRows), want);
  EXPECT_EQ(b.scalar_text("PRAGMA integrity_check"), "ok");
}

TEST(Analyze, StatRowsMatchSqliteOnChinook) {
  peer::TempDir dir;
  const std::string base = copy(std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite", dir.path() + "/chinook.db");
  expect_same_stats(base, {"ANALYZE"});
  expect_same_stats(base, {"ANALYZE main.Track", "ANALYZE IFK_InvoiceCustomerId"});
}

TEST(Analyze, StatRowsMatchSqliteOnGeneratedDatabase) {
  peer::TempDir dir;
  const std::string base = make_generated(dir);
  const std::vector<std::vector<std::string>> scripts = {
      {"ANALYZE"},
      {"ANALYZE main"},
      {"ANALYZE t"},
      {"ANALYZE T_C"},
      {"ANALYZE main.onlypart"},
      {"ANALYZE onlypart_x"},
      // A second run replaces the rows of its target and keeps the others.
      {"ANALYZE", "DELETE FROM t WHERE a < 5", "INSERT INTO plain VALUES (1, 1)", "ANALYZE t", "ANALYZE t_u"},
      {"ANALYZE", "DELETE FROM onlypart", "ANALYZE onlypart_x", "ANALYZE plain"},
      {"ANALYZE", "DROP INDEX t_part", "ANALYZE t"},
  };
  for (const auto& s : scripts) expect_same_stats(base, s);
}

TEST(Analyze, TargetsAndRefusals) {
  peer::TempDir dir;
  Ours o(copy(make_generated(dir), dir.path() + "/r.db"));
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"ANALYZE nosuch", "Parse error: no such table or index: nosuch"},
      {"ANALYZE \"No Such\"", "Parse error: no such table or index: \"No Such\""},
      {"ANALYZE main.Nosuch", "Parse error: no such table or index: main.nosuch"},
      {"ANALYZE other.t", "Invalid argument supplied: no such database: other"},
      {"CREATE TABLE wr(k PRIMARY KEY, v) WITHOUT ROWID", "ok"},
      {"ANALYZE wr", "Parse error: ANALYZE on tables without rowid is not supported"},
      {"ANALYZE", "Parse error: ANALYZE on tables without rowid is not supported"},
      {"DROP TABLE wr", "ok"},
      {"SELECT stat_get(1)", "Parse error: stat_get is an internal function used by ANALYZE"},
      {"ANALYZE", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(o.exec(c.sql), c.want) << c.sql;
  // ANALYZE leaves the last inserted rowid and the change counts as they were.
  EXPECT_EQ(o.exec("INSERT INTO plain VALUES (7, 7)"), "ok");
  EXPECT_EQ(o.exec("ANALYZE"), "ok");
  EXPECT_EQ(o.rows("SELECT last_insert_rowid(), changes()"), "301,1;");
}

TEST(Analyze, ConnectionKeepsStatistics) {
  peer::TempDir dir;
  const std::string path = copy(make_generated(dir), dir.path() + "/s.db");
  {
    // Rows written by SQLite, some of which name nothing or hold no numbers.
    peer::Db lite(path, false);
    lite.exec("ANALYZE; INSERT INTO sqlite_stat1 VALUES ('Plain', NULL, '1234'), ('nosuch', NULL, '5'),"
              "('t', 'nosuch', '5 1'), ('kv', 'sqlite_autoindex_kv_1', '40 1 extra'), ('empty', 'sqlite_autoindex_empty_1', '7 1 x');");
  }
  Ours o(path);
  auto stats = [&] { return o.conn->schema()->analyze_stats; };
  {
    const auto s = stats();
    ASSERT_TRUE(s.table_stats("T"));
    EXPECT_EQ(s.table_stats("t")->row_count, 997u);
    const auto* ab = s.table_stats("t")->index_stat("T_AB");
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab->total_rows, 997u);
    EXPECT_EQ(ab->avg_rows_per_prefix, (std::vector<uint64_t>{77, 3}));
    EXPECT_EQ(s.table_stats("plain")->row_count, 1234u);
    EXPECT_FALSE(s.table_stats("nosuch"));
    EXPECT_FALSE(s.table_stats("t")->index_stat("nosuch"));
    // A stat text with a word in it is refused whole: the row before it stays.
    EXPECT_EQ(s.table_stats("kv")->index_stat("sqlite_autoindex_kv_1")->avg_rows_per_prefix, (std::vector<uint64_t>{1}));
    EXPECT_FALSE(s.table_stats("empty"));
  }
  // Our own ANALYZE is read back when it finishes; a dropped index takes its entry along.
  EXPECT_EQ(o.exec("INSERT INTO plain SELECT x + 1000, y FROM plain"), "ok");
  EXPECT_EQ(o.exec("  analyze plain"), "ok");
  EXPECT_EQ(stats().table_stats("plain")->row_count, 600u);
  EXPECT_EQ(o.exec("DROP INDEX t_ab"), "ok");
  EXPECT_FALSE(stats().table_stats("t")->index_stat("t_ab"));
  EXPECT_TRUE(stats().table_stats("t")->index_stat("t_c"));
  EXPECT_EQ(o.exec("DROP TABLE t"), "ok");
  EXPECT_FALSE(stats().table_stats("t"));
  // A new connection of the same database starts from the statistics read.
  auto other = o.db->connect();
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->schema()->analyze_stats.table_stats("plain")->row_count, 600u);
}

TEST(Analyze, FirstAnalyzeOfAFreshDatabaseCreatesTheTable) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/fresh.db";
  {
    Ours o(path);
    EXPECT_EQ(o.exec("CREATE TABLE a(x); CREATE INDEX ax ON a(x); INSERT INTO a VALUES (1), (1), (2)"), "ok");
    EXPECT_EQ(o.exec("ANALYZE"), "ok");
    EXPECT_EQ(o.rows(kStatRows), "a,ax,3 2;");
    EXPECT_EQ(o.exec("BEGIN; INSERT INTO a VALUES (3); ANALYZE; ROLLBACK"), "ok");
    EXPECT_EQ(o.rows(kStatRows), "a,ax,3 2;");
    o.checkpoint();
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.rows_text("SELECT sql FROM sqlite_schema WHERE name = 'sqlite_stat1'"),
            "CREATE TABLE sqlite_stat1(tbl,idx,stat);");
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
}

// The planner reads the statistics: the index whose key value matches fewer rows is the one
// searched, and a table measured small is scanned in the outer loop.
TEST(Analyze, StatisticsChangeThePlan) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/plan.db";
  {
    peer::Db lite(path, false);
    lite.exec("CREATE TABLE t(a, b); CREATE INDEX ia ON t(a); CREATE INDEX ib ON t(b);"
              "CREATE TABLE big(k, v); CREATE INDEX big_k ON big(k); CREATE TABLE small(k, w); CREATE INDEX small_k ON small(k);"
              "CREATE TABLE nation(id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE cust(id INTEGER PRIMARY KEY, nat INTEGER);"
              "CREATE TABLE part(id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE li(part INTEGER, ship TEXT, supp INTEGER);"
              "CREATE INDEX li_part ON li(part); CREATE INDEX li_ship ON li(ship);"
              "CREATE TABLE supp(id INTEGER PRIMARY KEY, nat INTEGER); CREATE INDEX supp_nat ON supp(nat);"
              "ANALYZE; DELETE FROM sqlite_stat1;");
  }
  const auto plan = [&](const std::vector<std::string>& stat_rows, const char* sql) {
    {
      peer::Db lite(path, false);
      lite.exec("DELETE FROM sqlite_stat1");
      for (const auto& r : stat_rows) lite.exec("INSERT INTO sqlite_stat1 VALUES (" + r + ")");
    }
    Ours o(path);
    std::string rows = o.rows(std::string("EXPLAIN QUERY PLAN ") + sql), out;
    // Keep the detail column of each row.
    for (size_t at = 0; at < rows.size();) {
      const size_t end = rows.find(';', at);
      const std::string row = rows.substr(at, end - at);
      out += row.substr(row.find(',', row.find(',', row.find(',') + 1) + 1) + 1) + "|";
      at = end + 1;
    }
    return out;
  };
  const char* both = "SELECT * FROM t WHERE a = 1 AND b = 1";
  EXPECT_EQ(plan({"'t', 'ia', '1000000 100000'", "'t', 'ib', '1000000 2'"}, both), "SEARCH t USING INDEX ib (b=?)|");
  EXPECT_EQ(plan({"'t', 'ia', '1000000 2'", "'t', 'ib', '1000000 100000'"}, both), "SEARCH t USING INDEX ia (a=?)|");
  const char* join = "SELECT * FROM big JOIN small ON big.k = small.k";
  EXPECT_EQ(plan({"'big', 'big_k', '1000000 1'", "'small', 'small_k', '10 1'"}, join),
            "SCAN small|SEARCH big USING INDEX big_k (k=?)|");
  EXPECT_EQ(plan({"'big', 'big_k', '10 1'", "'small', 'small_k', '1000000 1'"}, join),
            "SCAN big|SEARCH small USING INDEX small_k (k=?)|");
  // A table measured small, inside the loop over a large one, is sought by its key rather than
  // rescanned for every outer row.
  EXPECT_EQ(plan({"'nation', NULL, '25'", "'cust', NULL, '100000'"},
                 "SELECT cust.id, nation.name FROM cust LEFT JOIN nation ON nation.id = cust.nat"),
            "SCAN cust|SEARCH nation USING INTEGER PRIMARY KEY (rowid=?)|");
  // Each row a non-covering index returns is fetched from the table: a few dozen rows per value of
  // an IN list cost less than the rows of a closed date range, estimated without a histogram.
  const std::vector<std::string> li_stats = {"'li', 'li_part', '60000 30'", "'li', 'li_ship', '60000 20'",
                                             "'part', NULL, '2000'"};
  EXPECT_EQ(plan(li_stats, "SELECT supp FROM li WHERE part IN (SELECT id FROM part WHERE name LIKE 'f%') "
                           "AND ship >= '1994-01-01' AND ship < '1995-01-01'"),
            "LIST SUBQUERY 1|SCAN part|SEARCH li USING INDEX li_part (part=?)|");
  // Alone, the range is still read through its index rather than by a scan of the table.
  EXPECT_EQ(plan(li_stats, "SELECT supp FROM li WHERE ship >= '1994-01-01' AND ship < '1995-01-01'"),
            "SEARCH li USING INDEX li_ship (ship>=? AND ship<?)|");
  // A small table inside a large loop is sought by its key, not read whole again through an index
  // that covers it.
  EXPECT_EQ(plan({"'li', 'li_ship', '60000 20'", "'supp', 'supp_nat', '100 4'"},
                 "SELECT sum(supp.nat) FROM li JOIN supp ON supp.id = li.supp WHERE ship >= '1995' AND ship < '1997'"),
            "SEARCH li USING INDEX li_ship (ship>=? AND ship<?)|SEARCH supp USING INTEGER PRIMARY KEY (rowid=?)|");
}

// Thousands of indexed tables in one ANALYZE: every table reuses the same registers.
TEST(Analyze, ManyIndexedTables) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/many.db";
  {
    peer::Db lite(path, false);
    std::string sql = "BEGIN;";
    for (int i = 0; i < 3000; ++i)
      sql += "CREATE TABLE t" + std::to_string(i) + "(a, b); CREATE INDEX i" + std::to_string(i) + " ON t" +
             std::to_string(i) + "(a, b); INSERT INTO t" + std::to_string(i) + " VALUES (1, 2), (1, 3);";
    lite.exec(sql + "COMMIT;");
  }
  Ours o(path);
  EXPECT_EQ(o.exec("ANALYZE"), "ok");
  EXPECT_EQ(o.rows("SELECT count(*), min(stat), max(stat) FROM sqlite_stat1"), "3000,2 2 1,2 2 1;");
}

}  // namespace
}  // namespace vantu::core
