// Temporary and attached databases end to end: scripts of ATTACH, DETACH, schema-qualified queries
// and writes, transactions across two files and TEMP objects run through our engine and through
// libsqlite3 on files of the same names, with the same outcome per statement; the database URI
// parser; the catalog's indexes; the temporary directory's lifetime; an attached database's commits
// under the connection's synchronous setting, with automatic checkpoints.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "engine/connection/attach.hpp"
#include "engine/connection/connection.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

DatabaseOpts with_attach() {
  DatabaseOpts o;
  o.attach = true;
  return o;
}

// One statement's outcome: its rows ("a,b;c,d;"), "ok" for none, or "error".
std::string ours_step(const std::shared_ptr<Connection>& conn, const std::string& sql, std::string* message = nullptr) {
  auto st = conn->prepare(sql);
  if (!st) {
    if (message) *message = st.error().to_string();
    return "error";
  }
  std::string out;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = st->step();
    if (!r) {
      if (message) *message = r.error().to_string();
      return "error";
    }
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) return out.empty() ? "ok" : out;
    for (size_t i = 0; i < st->row_size(); ++i) {
      const ValueRef v = st->row_value(i);
      out += (i ? "," : "") + (v.is_null() ? std::string("NULL")
                               : v.is_integer() ? std::to_string(v.as_integer())
                                                : std::string(v.as_text()));
    }
    out += ";";
  }
  return "no end";
}

std::string sqlite_step(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const int t = sqlite3_column_type(st, i);
      out += (i ? "," : "") + (t == SQLITE_NULL ? std::string("NULL")
                               : t == SQLITE_INTEGER ? std::to_string(sqlite3_column_int64(st, i))
                                                     : std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
    }
    out += ";";
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return "error";
  return out.empty() ? "ok" : out;
}

// `$` in a statement stands for the scratch directory.
std::string in_dir(std::string sql, const std::string& dir) {
  for (size_t at; (at = sql.find('$')) != std::string::npos;) sql.replace(at, 1, dir);
  return sql;
}

// `dir` in an outcome written as `$`.
std::string masked(std::string out, const std::string& dir) {
  for (size_t at; (at = out.find(dir)) != std::string::npos;) out.replace(at, dir.size(), "$");
  return out;
}

// Runs `script` on main.db in a fresh directory (made by SQLite in WAL mode) through both engines.
std::pair<std::string, std::string> run_both(const std::vector<std::string>& script, const std::string& setup = "") {
  std::string ours, theirs;
  for (int engine = 0; engine < 2; ++engine) {
    peer::TempDir dir;
    const std::string main_path = dir.path() + "/main.db";
    {
      peer::Db lite(main_path, false);
      lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE m(x);");
      if (!setup.empty()) lite.exec(in_dir(setup, dir.path()).c_str());
    }
    std::string& out = engine == 0 ? ours : theirs;
    if (engine == 0) {
      auto db = Database::open_file(std::make_shared<UnixIO>(), main_path, OpenFlags::Create, with_attach());
      EXPECT_TRUE(db) << db.error().to_string();
      auto conn = (*db)->connect();
      EXPECT_TRUE(conn);
      for (const auto& s : script) {
        std::string message;
        const std::string r = ours_step(*conn, in_dir(s, dir.path()), &message);
        if (std::getenv("ATTACH_TRACE")) fprintf(stderr, "%s -> %s %s\n", s.c_str(), r.c_str(), message.c_str());
        out += masked(r, dir.path()) + " | ";
      }
    } else {
      sqlite3* lite = nullptr;
      EXPECT_EQ(sqlite3_open_v2(main_path.c_str(), &lite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
      for (const auto& s : script) out += masked(sqlite_step(lite, in_dir(s, dir.path())), dir.path()) + " | ";
      sqlite3_close(lite);
    }
  }
  return {ours, theirs};
}

TEST(Attach, ScriptsAgreeWithSqlite) {
  const std::string aux_setup = "ATTACH '$/aux.db' AS a; CREATE TABLE a.t(k INTEGER PRIMARY KEY, v TEXT); "
                                "INSERT INTO a.t VALUES (1, 'one'), (2, 'two'); DETACH a;";
  struct Case {
    const char* name;
    std::vector<std::string> script;
  };
  const std::vector<Case> cases = {
      {"qualified reads and writes",
       {"ATTACH '$/aux.db' AS aux", "SELECT v FROM Aux.t ORDER BY k", "INSERT INTO AUX.t VALUES (3, 'three')",
        "UPDATE aux.t SET v = upper(v) WHERE k < 3", "DELETE FROM aux.t WHERE k = 2",
        "SELECT k, v FROM t ORDER BY k", "INSERT INTO m SELECT k FROM aux.t", "SELECT x FROM main.m ORDER BY x",
        "PRAGMA database_list"}},
      {"names: reserved, duplicate, unknown",
       {"ATTACH '$/aux.db' AS main", "ATTACH '$/aux.db' AS TEMP", "ATTACH '$/aux.db' AS aux",
        "ATTACH '$/other.db' AS AUX", "SELECT count(*) FROM aux.t", "DETACH main", "DETACH nosuch",
        "SELECT * FROM nosuch.t", "DETACH aux", "SELECT * FROM aux.t", "ATTACH '$/other.db' AS aux",
        "SELECT count(*) FROM aux.sqlite_schema"}},
      {"create and drop in an attached database",
       {"ATTACH '$/new.db' AS n", "CREATE TABLE n.u(a, b)", "CREATE INDEX n.u_a ON u(a)",
        "INSERT INTO n.u VALUES (1, 2), (3, 4)", "SELECT a FROM n.u WHERE a > 1", "SELECT type, name FROM n.sqlite_schema ORDER BY name",
        "DROP TABLE n.u", "SELECT count(*) FROM n.sqlite_schema", "SELECT count(*) FROM main.sqlite_schema"}},
      {"a transaction over two files commits both",
       {"ATTACH '$/aux.db' AS a", "BEGIN", "INSERT INTO m VALUES (10)", "INSERT INTO a.t VALUES (10, 'ten')",
        "DETACH a", "COMMIT", "SELECT count(*) FROM m", "SELECT count(*) FROM a.t", "DETACH a",
        "ATTACH '$/aux.db' AS b", "SELECT v FROM b.t WHERE k = 10"}},
      {"a transaction over two files rolls back both",
       {"ATTACH '$/aux.db' AS a", "BEGIN", "INSERT INTO m VALUES (10)", "INSERT INTO a.t VALUES (10, 'ten')",
        "CREATE TABLE a.extra(z)", "ROLLBACK", "SELECT count(*) FROM m", "SELECT count(*) FROM a.t",
        "SELECT count(*) FROM a.sqlite_schema"}},
      {"uri forms, read-only and memory",
       {"ATTACH 'file:$/aux.db?mode=ro' AS r", "SELECT count(*) FROM r.t", "INSERT INTO r.t VALUES (5, 'x')",
        "ATTACH 'file:$/missing.db?mode=ro' AS r2", "ATTACH 'file:$/missing.db?mode=rw' AS r3",
        "ATTACH 'file:$/aux%2Edb' AS pct", "SELECT count(*) FROM pct.t", "ATTACH ':memory:' AS mem",
        "CREATE TABLE mem.z(q)", "INSERT INTO mem.z VALUES (7)", "SELECT q FROM mem.z",
        "ATTACH 'file:$/x.db?mode=bogus' AS bad", "PRAGMA database_list"}},
      {"read-only holds while the file is open read-write",
       {"ATTACH '$/aux.db' AS w", "ATTACH 'file:$/aux.db?mode=ro' AS r", "INSERT INTO r.t VALUES (9, 'nine')",
        "INSERT INTO w.t VALUES (9, 'nine')", "SELECT count(*) FROM r.t"}},
      {"the main file attached again",
       {"ATTACH '$/main.db' AS again", "INSERT INTO m VALUES (1)", "SELECT count(*) FROM again.m",
        "INSERT INTO again.m VALUES (2)", "SELECT count(*) FROM m"}},
      {"temporary objects shadow main's and stay out of its file",
       {"CREATE TEMP TABLE m(y, z)", "INSERT INTO m VALUES (1, 2)", "SELECT * FROM m", "SELECT count(*) FROM main.m",
        "CREATE TEMP VIEW tv AS SELECT y + z AS s FROM m", "SELECT s FROM tv", "CREATE INDEX temp.mi ON m(z)",
        "CREATE TEMP TABLE tlog(v)", "CREATE TEMP TRIGGER tg AFTER INSERT ON m BEGIN INSERT INTO tlog VALUES (new.y); END",
        "INSERT INTO m VALUES (5, 6)", "SELECT v FROM tlog", "SELECT type, name FROM sqlite_temp_schema ORDER BY name",
        "SELECT type, name FROM temp.sqlite_master ORDER BY name", "SELECT count(*) FROM main.sqlite_schema",
        "BEGIN", "CREATE TEMP TABLE gone(a)", "ROLLBACK", "SELECT * FROM gone", "DROP TABLE temp.m", "SELECT count(*) FROM m",
        "CREATE TEMP VIEW v2 AS SELECT 2", "CREATE TEMP VIEW v3 AS SELECT 3", "DROP VIEW v2", "DROP VIEW v3",
        "SELECT * FROM v3"}},
      {"names as written: any ASCII case, quoted or not, temp before main, other bytes exact",
       {"CREATE TABLE \"Mixed Name\"(a)", "INSERT INTO \"MIXED NAME\" VALUES (1)", "CREATE TEMP TABLE [mixed name](b)",
        "INSERT INTO \"mixed NAME\" VALUES (2)", "SELECT * FROM \"Mixed Name\"", "SELECT * FROM main.\"MIXED name\"",
        "SELECT * FROM TEMP.[Mixed Name]", "CREATE TABLE \xC3\x89T\xC3\x89(x)", "INSERT INTO \xC3\x89t\xC3\x89 VALUES (3)",
        "INSERT INTO \xC3\xA9t\xC3\xA9 VALUES (4)", "SELECT * FROM \xC3\x89T\xC3\x89", "SELECT name FROM SQLITE_TEMP_MASTER",
        "SELECT count(*) FROM Sqlite_Master", "CREATE VIEW Vw AS SELECT 5", "SELECT * FROM VW",
        "CREATE TEMP VIEW vw AS SELECT 6", "SELECT * FROM vW", "SELECT * FROM main.vw", "DROP TABLE \"MIXED NAME\"",
        "SELECT * FROM \"mixed name\"", "DROP VIEW VW", "SELECT * FROM vw"}},
      {"a failed statement in a transaction takes back its schema changes in attached and temp databases",
       {"ATTACH '$/aux.db' AS a", "BEGIN", "CREATE TABLE a.u AS SELECT abs(-9223372036854775807 - 1)",
        "SELECT * FROM a.u", "CREATE TABLE a.u(q)", "CREATE TEMP TABLE tu AS SELECT abs(-9223372036854775807 - 1)",
        "SELECT * FROM tu", "CREATE TEMP TABLE tu(r)", "INSERT INTO a.u VALUES (1)", "INSERT INTO tu VALUES (2)",
        "SELECT * FROM tu", "INSERT INTO a.t VALUES (5, 'five'), (1, 'dup')", "SELECT k FROM a.t ORDER BY k",
        "COMMIT", "SELECT * FROM a.u", "SELECT k FROM a.t ORDER BY k", "SELECT type, name FROM a.sqlite_schema ORDER BY name",
        "SELECT name FROM sqlite_temp_schema"}},
      {"ROLLBACK TO takes back DROP TABLE and DROP INDEX in attached and temp databases",
       {"ATTACH '$/aux.db' AS a2", "CREATE TABLE a2.u(y)", "INSERT INTO a2.u VALUES (1)", "CREATE INDEX a2.ui ON u(y)",
        "CREATE TEMP TABLE tt(z)", "INSERT INTO tt VALUES (5)", "CREATE INDEX temp.tti ON tt(z)", "BEGIN",
        "SAVEPOINT s", "DROP TABLE a2.u", "ROLLBACK TO s", "SELECT count(*) FROM a2.u", "DROP INDEX a2.ui",
        "INSERT INTO a2.u VALUES (2)", "DROP TABLE tt", "ROLLBACK TO s", "SELECT y FROM a2.u",
        "SELECT name FROM a2.sqlite_schema ORDER BY name", "SELECT z FROM tt", "INSERT INTO tt VALUES (6)",
        "SAVEPOINT s2", "DROP INDEX temp.tti", "DELETE FROM a2.u", "ROLLBACK TO s2", "RELEASE s2",
        "SELECT name FROM sqlite_temp_schema ORDER BY name", "COMMIT", "SELECT y FROM a2.u", "SELECT z FROM tt ORDER BY z",
        "PRAGMA a2.integrity_check", "PRAGMA temp.integrity_check", "SAVEPOINT t", "DROP TABLE a2.u",
        "ROLLBACK TO t", "RELEASE t", "SELECT count(*) FROM a2.u"}},
      {"detach inside a transaction that holds the database",
       {"ATTACH '$/aux.db' AS a", "BEGIN", "SELECT count(*) FROM a.t", "DETACH a", "COMMIT", "DETACH a"}},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = run_both(c.script, aux_setup);
    EXPECT_EQ(ours, theirs) << c.name;
  }
}

TEST(TempDatabase, GoesWithTheConnectionDirectoryAndAll) {
  peer::TempDir dir;
  const std::string tmp = dir.path() + "/tmp";
  std::filesystem::create_directory(tmp);
  setenv("VANTU_TMPDIR", tmp.c_str(), 1);
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/m.db");
  ASSERT_TRUE(db);
  {
    auto conn = *(*db)->connect();
    ASSERT_EQ(ours_step(conn, "SELECT 1"), "1;");
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a connection that never touches temp makes no directory";
    ASSERT_EQ(ours_step(conn, "CREATE TEMP TABLE t(a)"), "ok");
    ASSERT_EQ(ours_step(conn, "INSERT INTO t VALUES (1)"), "ok");
    EXPECT_EQ(ours_step(conn, "SELECT a FROM temp.t"), "1;");
    ASSERT_FALSE(std::filesystem::is_empty(tmp));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::directory_iterator(tmp)->path() / "vantudb-temp.db"));
    // Another temp-store setting starts over: the objects and the directory go.
    ASSERT_EQ(ours_step(conn, "PRAGMA temp_store = memory"), "ok");
    EXPECT_EQ(ours_step(conn, "SELECT a FROM temp.t"), "error");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    ASSERT_EQ(ours_step(conn, "PRAGMA temp_store = file"), "ok");
    ASSERT_EQ(ours_step(conn, "CREATE TEMP TABLE t(a)"), "ok");
    ASSERT_EQ(ours_step(conn, "BEGIN"), "ok");
    ASSERT_EQ(ours_step(conn, "INSERT INTO t VALUES (2)"), "ok");
    // Closed inside the transaction: nothing is left behind.
  }
  unsetenv("VANTU_TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  auto again = *(*db)->connect();
  EXPECT_EQ(ours_step(again, "SELECT * FROM t"), "error");
}

TEST(ConnectionFunctions, VersionsAndChangeCounters) {
  peer::TempDir dir;
  {
    peer::Db lite(dir.path() + "/made.db", false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a);");
  }
  auto made = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/made.db");
  ASSERT_TRUE(made);
  auto conn = *(*made)->connect();
  EXPECT_EQ(ours_step(conn, "SELECT vantu_version(), sqlite_version()"), std::string(sqlite3_libversion()) + ",3.50.4;");
  ASSERT_EQ(ours_step(conn, "INSERT INTO t VALUES (1), (2), (3)"), "ok");
  EXPECT_EQ(ours_step(conn, "SELECT changes(), total_changes(), last_insert_rowid()"), "3,3,3;");
  ASSERT_EQ(ours_step(conn, "DELETE FROM t WHERE a < 3"), "ok");
  EXPECT_EQ(ours_step(conn, "SELECT changes(), total_changes()"), "2,5;");
  auto fresh = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/new.db");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ours_step(*(*fresh)->connect(), "SELECT vantu_version()"), "0.7.0;");
}

TEST(Attach, FeatureSwitchAndMessages) {
  peer::TempDir dir;
  auto off = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/off.db");
  ASSERT_TRUE(off);
  auto plain = *(*off)->connect();
  std::string message;
  EXPECT_EQ(ours_step(plain, "ATTACH 'x.db' AS x", &message), "error");
  EXPECT_EQ(message, "Parse error: ATTACH is an experimental feature. Enable with --experimental-attach flag");
  EXPECT_EQ(ours_step(plain, "DETACH x", &message), "error");
  EXPECT_EQ(message, "Parse error: DETACH is an experimental feature. Enable with --experimental-attach flag");

  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/on.db", OpenFlags::Create, with_attach());
  ASSERT_TRUE(db);
  auto conn = *(*db)->connect();
  struct Case {
    std::string sql, message;
  };
  const std::vector<Case> cases = {
      {"ATTACH '" + dir.path() + "/a.db' AS Aux", ""},
      {"ATTACH '" + dir.path() + "/b.db' AS aux", "Invalid argument supplied: database aux is already in use"},
      {"ATTACH '" + dir.path() + "/b.db' AS Main", "Invalid argument supplied: reserved name main is already in use"},
      {"DETACH 'main'", "Invalid argument supplied: cannot detach database: main"},
      {"DETACH 'nope'", "Invalid argument supplied: no such database: nope"},
      {"ATTACH 'file:" + dir.path() + "/c.db?mode=ro&modeof=x' AS c",
       "Invalid argument supplied: modeof is not applicable without mode=rwc"},
      {"ATTACH 'file:" + dir.path() + "/c.db?hexkey=00' AS c",
       "Invalid argument supplied: cipher is required when hexkey is provided"},
      {"ATTACH 'file:" + dir.path() + "/c.db?mode=mem' AS c",
       "Invalid argument supplied: Invalid mode: 'mem'. Expected one of 'ro', 'rw', 'memory', 'rwc'"},
      {"ATTACH 'file://server/c.db' AS c",
       "Invalid argument supplied: Invalid authority 'server'. Only '' or 'localhost' allowed."},
  };
  for (const auto& c : cases) {
    message.clear();
    ours_step(conn, c.sql, &message);
    EXPECT_EQ(message, c.message) << c.sql;
  }
}

TEST(Attach, FreedIndexesAreReused) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/m.db", OpenFlags::Create, with_attach());
  ASSERT_TRUE(db);
  auto conn = *(*db)->connect();
  for (const char* sql : {"ATTACH ':memory:' AS a", "ATTACH ':memory:' AS b", "DETACH a", "ATTACH ':memory:' AS c"})
    ASSERT_EQ(ours_step(conn, sql), "ok") << sql;
  EXPECT_EQ(ours_step(conn, "PRAGMA database_list"),
            "0,main," + std::filesystem::canonical(dir.path() + "/m.db").string() + ";2,c,;3,b,;");
  EXPECT_EQ(conn->get_database_id_by_name("C").value(), 2u);
  EXPECT_EQ(conn->get_database_id_by_name("zz").error().to_string(), "Invalid argument supplied: no such database: zz");
}

TEST(OpenOptions, UriForms) {
  using Mode = OpenOptions::Mode;
  struct Case {
    std::string in;
    std::string path;
    Mode mode = Mode::ReadWriteCreate;
  };
  const std::vector<Case> cases = {
      {"data.db", "data.db"},
      {"FILE:x.db?mode=ro", "FILE:x.db?mode=ro"},
      {"file:", ""},
      {"file:a%20b.db", "a b.db"},
      {"file:a%zz.db", "a%zz.db"},
      {"file:a%4.db", "a%4.db"},
      {"file:%C3%A9.db", "\xC3\xA9.db"},
      {"file:%FF.db", "\xEF\xBF\xBD.db"},
      {"file:x.db?mode=RO", "x.db", Mode::ReadOnly},
      {"file:x.db?mode= ro", "x.db", Mode::ReadOnly},
      {"file:x.db?mode=memory&mode=rw", "x.db", Mode::ReadWrite},
      {"file:x.db#frag?mode=ro", "x.db"},
      {"file:///home/u/a.db", "/home/u/a.db"},
      {"file://localhost/home/u/a.db", "/home/u/a.db"},
      {"file:///C:/dir//a.db", "/C:/dir/a.db"},
      {"file:///C:\\dir\\a.db", "/C:/dir/a.db"},
      {"file://", ""},
      {"file://localhost/", ""},
  };
  for (const auto& c : cases) {
    auto o = OpenOptions::parse(c.in);
    ASSERT_TRUE(o) << c.in;
    EXPECT_EQ(o->path, c.path) << c.in;
    EXPECT_EQ(o->mode, c.mode) << c.in;
  }
  for (const char* bad : {"file:x.db?mode=rwcx", "file:x.db?mode=", "file:x.db?mode=%72o", "file://server/a.db"})
    EXPECT_FALSE(OpenOptions::parse(bad)) << bad;
  auto o = *OpenOptions::parse("file:x.db?cache=shared&immutable=1&vfs=mem%6Fry&VFS=x&junk");
  EXPECT_TRUE(o.cache);
  EXPECT_TRUE(o.immutable);
  EXPECT_EQ(o.vfs, "memory");
  EXPECT_FALSE(OpenOptions::parse("file:x.db?cache=SHARED&immutable=true")->cache);
  EXPECT_FALSE(OpenOptions::parse("file:x.db?immutable=1&immutable=0")->immutable);
  EXPECT_EQ(OpenOptions::parse("file://localhost/a")->authority, "localhost");
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// A commit that wrote an attached database syncs it as the connection's synchronous setting says
// (never with OFF, with FULL), and its log is checkpointed automatically as main's is.
TEST(Attach, CommitsWithTheConnectionsSyncModeAndCheckpoints) {
  peer::TempDir dir;
  auto io = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
  auto db = Database::open_file(io, dir.path() + "/main.db", OpenFlags::Create, with_attach());
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = *(*db)->connect();
  const std::string aux = dir.path() + "/aux.db";
  for (const std::string& sql : {"ATTACH '" + aux + "' AS aux", std::string("CREATE TABLE aux.t(x)")})
    ASSERT_EQ(ours_step(conn, sql), "ok") << sql;
  struct Case {
    const char* mode;
    bool syncs;
  } cases[] = {{"OFF", false}, {"FULL", true}, {"NORMAL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(ours_step(conn, std::string("PRAGMA synchronous = ") + c.mode), "ok");
    io->reset_counts();
    ASSERT_EQ(ours_step(conn, "INSERT INTO aux.t VALUES (1)"), "ok");
    EXPECT_EQ(io->count(FaultIO::Op::Sync) > 0, c.syncs) << io->count(FaultIO::Op::Sync);
  }
  // The attached file's Database, by its identity.
  auto attached = Database::open_file(std::make_shared<UnixIO>(), aux, OpenFlags::Create, with_attach());
  ASSERT_TRUE(attached) << attached.error().to_string();
  uint64_t backfilled = 0;
  for (int i = 0; i < 1500 && backfilled == 0; ++i) {
    ASSERT_EQ(ours_step(conn, "INSERT INTO aux.t VALUES (randomblob(3000))"), "ok");
    backfilled = (*attached)->shared_wal()->load_snapshot().nbackfills;
  }
  EXPECT_GT(backfilled, 0u);
}

}  // namespace
}  // namespace vantu::core
