// VACUUM and VACUUM INTO end to end: the rebuilt file passes libsqlite3's integrity check, holds the
// same rows (rowids, AUTOINCREMENT counters, generated columns, odd names included), carries the
// header fields over, and is smaller after deletes; the refusals come before anything is touched;
// the output of VACUUM INTO is created exclusively and encrypted like its source; and a crash at
// any write or sync of an in-place VACUUM leaves the old or the new database, never a broken one.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ranges>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
namespace fs = std::filesystem;

DatabaseOpts vacuum_opts() {
  DatabaseOpts o;
  o.vacuum = true;
  o.without_rowid = true;
  o.generated_columns = true;
  return o;
}

std::shared_ptr<Connection> open_conn(const std::shared_ptr<IO>& io, const std::string& path,
                                      DatabaseOpts opts = vacuum_opts(), std::optional<EncryptionOpts> enc = {}) {
  auto db = Database::open_file(io, path, OpenFlags::Create, opts, std::move(enc));
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return nullptr;
  auto conn = (*db)->connect();
  EXPECT_TRUE(conn) << conn.error().to_string();
  return conn ? *conn : nullptr;
}

std::string exec(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

// Rows of `sql` through the engine as "a,b;" text, or the error.
std::string rows(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto st = conn->prepare(sql);
  if (!st) return st.error().to_string();
  auto all = run_collect_rows(*st, *conn->db()->io());
  if (!all) return all.error().to_string();
  std::string out;
  for (const auto& r : *all) {
    for (size_t i = 0; i < r.size(); ++i) {
      const ValueRef v = r[i].as_ref();
      out += (i ? "," : "") + (v.is_null()      ? std::string("NULL")
                               : v.is_integer() ? std::to_string(v.as_integer())
                                                : std::string(v.as_text()));
    }
    out += ";";
  }
  return out;
}

constexpr const char* kFixture =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, n REAL);"
    "CREATE TABLE \"we\"\"ird\"(a, b);"
    "CREATE TABLE r(x, \"rowid\" TEXT);"
    "CREATE TABLE only_pk(id INTEGER PRIMARY KEY);"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
    "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, x);"
    "CREATE TABLE g(p INTEGER, q AS (p * 2));"
    "CREATE INDEX t_body ON t(body);"
    "CREATE VIEW v AS SELECT id, body FROM t WHERE id % 2 = 0;"
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO a(x) VALUES (new.id); END;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    "  INSERT INTO t SELECT i, printf('row-%d-%.*c', i, 200, 'x'), i * 0.5 FROM n;"
    "INSERT INTO \"we\"\"ird\" VALUES (1, 'one'), (2, x'0102'), (3, 'three'); DELETE FROM \"we\"\"ird\" WHERE a = 1;"
    "INSERT INTO r(_rowid_, x, \"rowid\") VALUES (10, 'a', 'ten'), (20, 'b', NULL), (35, NULL, 'x');"
    "INSERT INTO only_pk VALUES (3), (9), (27);"
    "INSERT INTO w VALUES ('k1', 1), ('k0', 0);"
    "INSERT INTO g(p) VALUES (1), (21);"
    "DELETE FROM a WHERE id > 390;"
    "DELETE FROM t WHERE id % 3 <> 0;"
    "PRAGMA user_version = 7;"
    "PRAGMA application_id = 99;";

// What libsqlite3 reads of a database: everything VACUUM must keep.
std::string sqlite_content(const std::string& path) {
  peer::Db db(path, true);
  std::string out = "integrity " + db.rows_text("PRAGMA integrity_check") + "\n";
  for (const char* q : {"SELECT id, body, n FROM t ORDER BY id", "SELECT rowid, a, b FROM \"we\"\"ird\" ORDER BY rowid",
                        "SELECT _rowid_, x, \"rowid\" FROM r ORDER BY 1", "SELECT id FROM only_pk",
                        "SELECT k, v FROM w ORDER BY k", "SELECT id, x FROM a ORDER BY id",
                        "SELECT name, seq FROM sqlite_sequence", "SELECT p, q FROM g ORDER BY p",
                        "SELECT count(*) FROM v", "SELECT count(*) FROM t INDEXED BY t_body WHERE body > ''",
                        "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name", "PRAGMA user_version",
                        "PRAGMA application_id"})
    out += std::string(q) + " -> " + db.rows_text(q) + "\n";
  return out;
}

int64_t sqlite_int(const std::string& path, const char* sql) {
  peer::Db db(path, true);
  auto r = db.rows(sql);
  return r.empty() ? -1 : r[0][0].i;
}

TEST(Vacuum, IntoAndInPlaceKeepEveryRowInASmallerFile) {
  peer::TempDir dir;
  const std::string src = dir.path() + "/data.db";
  auto conn = open_conn(std::make_shared<UnixIO>(), src);
  ASSERT_EQ(exec(conn, kFixture), "ok");
  ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  const std::string before = sqlite_content(src);
  ASSERT_NE(before.find("integrity ok;"), std::string::npos) << before;
  const int64_t cookie = sqlite_int(src, "PRAGMA schema_version");
  const auto size_before = fs::file_size(src);

  const std::string out = dir.path() + "/copy.db";
  ASSERT_EQ(exec(conn, fmt::format("VACUUM INTO '{}'", out)), "ok");
  EXPECT_FALSE(fs::exists(out + "-wal")) << "the output's emptied log is removed";
  EXPECT_EQ(sqlite_content(out), before);
  EXPECT_EQ(sqlite_int(out, "PRAGMA schema_version"), cookie + 1);
  EXPECT_LT(fs::file_size(out), size_before);
  EXPECT_EQ(fs::file_size(src), size_before) << "VACUUM INTO leaves its source alone";

  const char* kProbe = "SELECT count(*), sum(id), min(body) FROM t WHERE body > 'row-3'";
  const std::string probe = peer::Db(src, true).rows_text(kProbe);
  auto other = open_conn(std::make_shared<UnixIO>(), src);
  ASSERT_EQ(rows(other, "SELECT count(*) FROM t"), "133;");
  ASSERT_EQ(exec(conn, "VACUUM"), "ok");
  EXPECT_EQ(fs::file_size(src), fs::file_size(out)) << "in place, the file is cut to the compacted image";
  EXPECT_EQ(sqlite_content(src), before);
  // Both connections read the rebuilt database through its new root pages.
  for (const auto& c : {conn, other}) {
    EXPECT_EQ(rows(c, kProbe), probe);
    EXPECT_EQ(rows(c, "SELECT k, v FROM w ORDER BY k"), "k0,0;k1,1;");
  }
  EXPECT_EQ(exec(conn, "INSERT INTO t(body) VALUES ('after')"), "ok");
  EXPECT_EQ(rows(conn, "SELECT max(a.id), (SELECT seq FROM sqlite_sequence) FROM a"), "401,401;")
      << "the AUTOINCREMENT counter carried over (400, though rows above 390 were deleted)";
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
}

// libsqlite3's integrity check and the row count of every table (by its lower-cased name).
std::string sqlite_counts(const std::string& path) {
  peer::Db db(path, true);
  std::string out = "integrity " + db.rows_text("PRAGMA integrity_check") + "\n";
  for (const auto& r : db.rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY lower(name)"))
    out += r[0].bytes + " " + db.rows_text("SELECT count(*) FROM \"" + r[0].bytes + "\"") + "\n";
  for (char& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

constexpr const char* kNames = "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name";

// Names are kept as typed and matched with ASCII case folded: in a file SQLite wrote (mixed-case
// index names such as IFK_AlbumArtistId), in objects created here, and in files that stored
// lower-cased names beside SQL texts in their typed case.
TEST(Vacuum, IntoKeepsNamesAsTypedAndMatchesThemWhateverTheirCase) {
  peer::TempDir dir;
  const std::string chinook = dir.path() + "/chinook.db";
  fs::copy_file(std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite", chinook);
  const std::string legacy = dir.path() + "/legacy.db";
  {
    peer::Db db(legacy, false);
    db.exec("CREATE TABLE MixedCase(Id INTEGER PRIMARY KEY, Val TEXT UNIQUE, N);"
            "CREATE INDEX IxA ON MixedCase(N);"
            "CREATE VIEW ViewOne AS SELECT Id FROM MixedCase;"
            "CREATE TABLE Log(v);"
            "CREATE TRIGGER TrigOne AFTER INSERT ON MixedCase BEGIN INSERT INTO Log VALUES (new.Val); END;"
            "INSERT INTO MixedCase(Val, N) VALUES ('a', 1), ('b', 2);"
            // The names as this engine used to store them.
            "PRAGMA writable_schema = ON;"
            "UPDATE sqlite_schema SET name = lower(name), tbl_name = lower(tbl_name);");
  }
  struct Case {
    std::string path;
    std::string setup;  // run by the engine before the query and VACUUM INTO
    std::string query;
    std::string expected;
    std::string copy_names;  // the schema rows of the VACUUM INTO copy; empty: the source's
  } cases[] = {
      {chinook, "CREATE INDEX IxBr ON Album(Title); CREATE INDEX IF NOT EXISTS ixbr ON album(Title)",
       "SELECT count(*) FROM album INDEXED BY ifk_albumartistid WHERE artistid > 0", "347;", ""},
      {legacy,
       "CREATE INDEX IxB ON mixedcase(Val, N); CREATE INDEX \"Ix C\" ON MIXEDCASE(N, Val);"
       "INSERT INTO MixedCase(Val, N) VALUES ('c', 3); DROP INDEX IXA; DROP TRIGGER trigone; DROP VIEW viewone;"
       "INSERT INTO MixedCase(Val, N) VALUES ('d', 4);",
       "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name",
       "index,Ix C,mixedcase;index,IxB,mixedcase;table,log,log;table,mixedcase,mixedcase;"
       "index,sqlite_autoindex_mixedcase_1,mixedcase;",
       // The copy is built from the SQL texts, which give every name as typed.
       "index,Ix C,MixedCase;index,IxB,MixedCase;table,Log,Log;table,MixedCase,MixedCase;"
       "index,sqlite_autoindex_MixedCase_1,MixedCase;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = open_conn(std::make_shared<UnixIO>(), c.path);
    ASSERT_TRUE(conn);
    EXPECT_EQ(exec(conn, c.setup), "ok");
    EXPECT_EQ(rows(conn, c.query), c.expected);
    const std::string out = c.path + ".copy";
    ASSERT_EQ(exec(conn, fmt::format("VACUUM INTO '{}'", out)), "ok");
    const std::string copied = sqlite_counts(out);
    EXPECT_EQ(copied, sqlite_counts(c.path));
    EXPECT_TRUE(copied.starts_with("integrity ok;")) << copied;
    EXPECT_EQ(peer::Db(out, true).rows_text(kNames),
              c.copy_names.empty() ? peer::Db(c.path, true).rows_text(kNames) : c.copy_names);
  }
}

// The stored statement texts are copied byte for byte, as libsqlite3's VACUUM keeps them: odd
// spacing, comments, quoting styles and letter case in CREATE TABLE, INDEX, VIEW and TRIGGER texts
// written by SQLite survive VACUUM INTO and VACUUM in place.
TEST(Vacuum, StoredStatementTextsAreCopiedByteForByte) {
  constexpr const char* kOdd =
      "CREATE TABLE  \"Odd\"\"Tab\" ( a  INTEGER PRIMARY KEY /* key */ , [b]  text  -- trailing\n , `c`  )  ;"
      "create table log(x);"
      "CREATE  UNIQUE INDEX  ix_Odd ON \"Odd\"\"Tab\"(  b  DESC , c );"
      "CREATE VIEW v1 AS   select a,b  FROM \"Odd\"\"Tab\" -- only some\n WHERE a>0;"
      "CREATE TRIGGER Trg AFTER INSERT ON \"Odd\"\"Tab\"  BEGIN  insert into log values( new.a ) ; END;"
      "INSERT INTO \"Odd\"\"Tab\" VALUES (1, 'x', 2), (2, 'y', 3);";
  const char* kRows = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name";
  peer::TempDir dir;
  const std::string src = dir.path() + "/odd.db";
  {
    peer::Db lite(src, false);
    lite.exec(kOdd);
  }
  const std::string texts = peer::Db(src, true).rows_text(kRows);
  ASSERT_NE(texts.find("/* key */"), std::string::npos) << texts;
  auto conn = open_conn(std::make_shared<UnixIO>(), src);
  ASSERT_TRUE(conn);
  for (const bool into : {true, false}) {
    SCOPED_TRACE(into ? "VACUUM INTO" : "VACUUM");
    const std::string out = into ? dir.path() + "/copy.db" : src;
    ASSERT_EQ(exec(conn, into ? fmt::format("VACUUM INTO '{}'", out) : std::string("VACUUM")), "ok");
    peer::Db lite(out, true);
    EXPECT_EQ(lite.rows_text("PRAGMA integrity_check"), "ok;");
    EXPECT_EQ(lite.rows_text(kRows), texts);
    EXPECT_EQ(lite.rows_text("SELECT * FROM v1 ORDER BY a"), "1,x;2,y;");
  }
  // The engine reads the copied texts back and keeps working through them.
  EXPECT_EQ(exec(conn, "INSERT INTO \"odd\"\"tab\"(b, c) VALUES ('z', 4)"), "ok");
  EXPECT_EQ(rows(conn, "SELECT group_concat(x) FROM log"), "1,2,3;");
  EXPECT_EQ(rows(conn, "SELECT count(*) FROM v1"), "3;");
}

TEST(Vacuum, RefusalsAndOutputPaths) {
  peer::TempDir dir;
  const std::string src = dir.path() + "/data.db";
  auto conn = open_conn(std::make_shared<UnixIO>(), src);
  ASSERT_EQ(exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"), "ok");
  auto plain = open_conn(std::make_shared<UnixIO>(), dir.path() + "/plain.db", DatabaseOpts{});
  const std::string taken = dir.path() + "/taken.db";
  peer::write_file(taken, std::vector<uint8_t>{'x'});
  peer::write_file(dir.path() + "/stale.db-wal", std::vector<uint8_t>{'w'});

  struct Case {
    std::shared_ptr<Connection> conn;
    std::string sql;
    std::string expected;
  } cases[] = {
      {plain, "VACUUM", "Parse error: VACUUM is an experimental feature. Enable with --experimental-vacuum flag"},
      {conn, "VACUUM aux", "Parse error: VACUUM is only supported for the main database; schema 'aux' is not supported yet"},
      {conn, "VACUUM MAIN", "ok"},
      {conn, "VACUUM INTO 42", "Parse error: VACUUM INTO requires a string literal path"},
      {conn, "VACUUM INTO ''", "Parse error: VACUUM INTO path cannot be empty"},
      {conn, "VACUUM INTO '\"\"'", "Parse error: VACUUM INTO path cannot be empty"},
      {conn, "VACUUM INTO '" + taken + "'", "Parse error: output file already exists: " + taken},
      {conn, "VACUUM INTO '" + dir.path() + "/stale.db'",
       "Parse error: output file already exists: " + dir.path() + "/stale.db-wal"},
      {conn, "BEGIN; VACUUM", "Transaction error: cannot VACUUM from within a transaction"},
      {conn, "VACUUM INTO '" + dir.path() + "/in_tx.db'",
       "Transaction error: cannot VACUUM INTO from within a transaction"},
      {conn, "ROLLBACK", "ok"},
      {conn, "VACUUM temp INTO '" + dir.path() + "/temp.db'", "ok"},
      {conn, "VACUUM INTO '" + dir.path() + "/a''b.db'", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(exec(c.conn, c.sql), c.expected);
  }
  EXPECT_EQ(peer::read_file(taken), std::vector<uint8_t>{'x'}) << "an existing file is never touched";
  EXPECT_FALSE(fs::exists(dir.path() + "/stale.db"));
  EXPECT_FALSE(fs::exists(dir.path() + "/in_tx.db"));
  EXPECT_FALSE(fs::exists(dir.path() + "/temp.db")) << "the temporary database is never copied";
  ASSERT_TRUE(fs::exists(dir.path() + "/a'b.db")) << "the doubled quote of the literal is one quote";
  EXPECT_EQ(sqlite_int(dir.path() + "/a'b.db", "SELECT sum(x) FROM t"), 3);
  EXPECT_EQ(rows(conn, "SELECT sum(x) FROM t"), "3;");

  // A statement still being stepped on the connection keeps VACUUM out.
  auto busy = conn->prepare("SELECT x FROM t");
  ASSERT_TRUE(busy);
  auto first = run_one_step_blocking(*busy, *conn->db()->io());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(exec(conn, "VACUUM"), "Transaction error: cannot VACUUM - SQL statements in progress");
}

// A reader pinning the log keeps the final checkpoint of an in-place VACUUM from running: the
// VACUUM committed, so it reports success; the reader keeps its snapshot, later readers see the
// compacted database, and a later checkpoint moves it into the file.
TEST(Vacuum, CommittedButCheckpointBlockedReportsSuccess) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/data.db";
  auto conn = open_conn(std::make_shared<UnixIO>(), path);
  ASSERT_EQ(exec(conn, kFixture), "ok");
  ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  const std::string before = sqlite_content(path);
  const auto size_before = fs::file_size(path);
  const char* kProbe = "SELECT count(*), sum(id), max(body) FROM t";
  const std::string probe = rows(conn, kProbe);

  auto reader = open_conn(std::make_shared<UnixIO>(), path);
  ASSERT_EQ(exec(reader, "BEGIN"), "ok");
  ASSERT_EQ(rows(reader, kProbe), probe);
  ASSERT_EQ(exec(conn, "VACUUM"), "ok");
  EXPECT_EQ(fs::file_size(path), size_before) << "the checkpoint could not run";
  EXPECT_GT(fs::file_size(path + "-wal"), 0u) << "the compacted image waits in the log";
  EXPECT_EQ(rows(reader, kProbe), probe) << "the reader keeps its snapshot";
  EXPECT_EQ(rows(conn, kProbe), probe);
  ASSERT_EQ(exec(reader, "COMMIT"), "ok");
  EXPECT_EQ(rows(reader, kProbe), probe) << "a new snapshot reads the rebuilt trees";
  EXPECT_EQ(rows(reader, "SELECT k, v FROM w ORDER BY k"), "k0,0;k1,1;");
  ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  EXPECT_LT(fs::file_size(path), size_before);
  EXPECT_EQ(sqlite_content(path), before);
}

// A VACUUM INTO that fails part way (a read of the source fails at any point of the build) reports
// the error, removes the output and its log, and leaves the source as it was; the same path can
// then be used again.
TEST(Vacuum, IntoRemovesItsOutputWhenTheBuildFails) {
  peer::TempDir dir;
  const std::string src = dir.path() + "/data.db";
  {
    auto conn = open_conn(std::make_shared<UnixIO>(), src);
    ASSERT_EQ(exec(conn, kFixture), "ok");
    ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
    conn->close();
  }
  const std::string before = sqlite_content(src);
  const std::string out = dir.path() + "/copy.db";
  bool copied = false;
  uint64_t n = 1, failures = 0;
  for (; !copied && n < 200; ++n) {
    SCOPED_TRACE(fmt::format("read {}", n));
    auto io = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
    auto conn = open_conn(io, src);
    ASSERT_TRUE(conn);
    io->reset_counts();
    io->fail_nth(FaultIO::Op::Read, n, CompletionError::IOError{IOErrorKind::Other, "injected"});
    const std::string r = exec(conn, fmt::format("VACUUM INTO '{}'", out));
    copied = io->count(FaultIO::Op::Read) < n;
    if (copied) {
      EXPECT_EQ(r, "ok");
    } else {
      ++failures;
      EXPECT_NE(r, "ok");
      for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(out + suffix)) << suffix << " " << r;
    }
    conn->close();
  }
  ASSERT_TRUE(copied);
  EXPECT_GT(failures, 5u) << "the schema and the rows of several tables are read";
  EXPECT_EQ(sqlite_content(out), before);
  EXPECT_EQ(sqlite_content(src), before);
}

TEST(Vacuum, EncryptedSourceGivesAnEncryptedOutputWithTheSameKey) {
  const std::string key = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
  peer::TempDir dir;
  const std::string src = dir.path() + "/e.db";
  DatabaseOpts opts = vacuum_opts();
  opts.encryption = true;
  auto conn = open_conn(std::make_shared<UnixIO>(), src, opts);
  ASSERT_EQ(exec(conn, "PRAGMA cipher = 'aegis256'"), "ok");
  ASSERT_EQ(exec(conn, fmt::format("PRAGMA hexkey = '{}'", key)), "ok");
  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                       "  INSERT INTO t SELECT i, 'plain-marker-' || i FROM n; DELETE FROM t WHERE id > 100;"),
            "ok");
  const std::string out = dir.path() + "/out.db";
  ASSERT_EQ(exec(conn, fmt::format("VACUUM INTO '{}'", out)), "ok");
  ASSERT_EQ(exec(conn, "VACUUM"), "ok");
  ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  for (const std::string& path : {out, src}) {
    SCOPED_TRACE(path);
    const auto bytes = peer::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(text.starts_with("Vantu"));
    EXPECT_EQ(text.find("plain-marker-"), std::string::npos) << "no page is written in plaintext";
  }
  auto reopened = open_conn(std::make_shared<UnixIO>(), out, opts, EncryptionOpts{"aegis256", key});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(rows(reopened, "SELECT count(*), max(body) FROM t"), "100,plain-marker-99;");
  EXPECT_EQ(rows(reopened, "PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(rows(conn, "SELECT count(*), max(body) FROM t"), "100,plain-marker-99;");
}

// Fails the n-th write of an in-place VACUUM, then crashes: nothing from that write on happens and
// everything not synced before it is lost. The files on disk must be a database libsqlite3 finds
// intact, with every row. Counting up until VACUUM runs without the fault reaches every point
// between two writes (every sync lies between two writes, or after the last one), the temporary
// database's writes included. (A failed sync is not injected: the commit treats it as fatal.)
TEST(Vacuum, CrashAtAnyWriteOrSyncLeavesTheOldOrTheNewDatabase) {
  const std::string fixture =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t(body);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
      "  INSERT INTO t SELECT i, printf('%d-%.*c', i, 300, 'y') FROM n; DELETE FROM t WHERE id % 4 <> 0;";
  const char* kRows = "SELECT id, body FROM t ORDER BY id";
  for (FaultIO::Op op : {FaultIO::Op::Write}) {
    bool vacuumed = false;
    uint64_t n = 1;
    for (; !vacuumed && n < 400; ++n) {
      SCOPED_TRACE(fmt::format("{} {}", op == FaultIO::Op::Write ? "write" : "sync", n));
      peer::TempDir dir;
      const std::string path = dir.path() + "/data.db";
      auto io = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
      std::string expected;
      uintmax_t size_before = 0;
      {
        auto conn = open_conn(io, path);
        ASSERT_EQ(exec(conn, fixture), "ok");
        ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
        expected = peer::Db(path, true).rows_text(kRows);
        size_before = fs::file_size(path);
        io->reset_counts();
        io->fail_nth(op, n, CompletionError::IOError{IOErrorKind::Other, "injected"});
        const std::string r = exec(conn, "VACUUM");
        vacuumed = io->count(op) < n;
        if (vacuumed) {
          EXPECT_EQ(r, "ok");
        }
        io->crash();
        conn->close();
      }
      peer::Db db(path, true);
      EXPECT_EQ(db.rows_text("PRAGMA integrity_check"), "ok;");
      EXPECT_EQ(db.rows_text(kRows), expected);
      if (vacuumed) {
        EXPECT_LT(fs::file_size(path), size_before);
      }
    }
    EXPECT_TRUE(vacuumed) << "VACUUM finished without reaching the fault";
    // At least one write each (the checkpoint's copy is one vectored write per run of pages).
    EXPECT_GT(n, 3u) << "the build, the log commit and the checkpoint each write";
  }
}

// libsqlite3's integrity check of `path`. Schema rows only this engine parses (materialized views,
// indexes with methods) make libsqlite3 refuse the schema; it then checks with the schema made
// writable, which passes those rows over, and the pages of their B-trees, which it cannot know,
// are reported as never used: those reports alone are dropped.
// A file in MVCC mode carries version bytes libsqlite3 refuses; it checks a copy that reads as a
// WAL-mode file (the B-trees are the same).
std::string peer_integrity(const std::string& path) {
  std::vector<uint8_t> bytes = peer::read_file(path);
  if (bytes.size() >= 100 && bytes[18] == 255 && bytes[19] == 255) {
    bytes[18] = bytes[19] = 2;
    peer::write_file(path + ".as-wal", bytes);
    std::string out = peer_integrity(path + ".as-wal");
    fs::remove(path + ".as-wal");
    return out;
  }
  peer::Db db(path, true);
  sqlite3_stmt* probe = nullptr;
  const bool parses = sqlite3_prepare_v2(db.handle(), "SELECT 1 FROM sqlite_schema", -1, &probe, nullptr) == SQLITE_OK &&
                      sqlite3_step(probe) != SQLITE_ERROR;
  sqlite3_finalize(probe);
  if (parses) return db.rows_text("PRAGMA integrity_check");
  db.exec("PRAGMA writable_schema = ON");
  std::string out;
  for (const auto& r : db.rows("PRAGMA integrity_check"))
    for (std::string_view line : std::views::split(r[0].bytes, '\n') | std::views::transform([](auto&& l) {
                                   return std::string_view(l.begin(), l.end());
                                 }))
      if (line != "*** in database main ***" && !(line.starts_with("Page ") && line.ends_with(" is never used")))
        out += std::string(line) + ";";
  return out.empty() ? "ok;" : out;
}

// Every kind of object that keeps rows in engine-internal tables (the MVCC metadata, materialized
// views, full-text and sparse vector indexes, sequences, AUTOINCREMENT counters) survives both
// forms of VACUUM: the rebuilt file passes libsqlite3's integrity check and the object still
// answers, and still follows writes, on the rebuilt database.
TEST(Vacuum, InternalTablesOfEveryObjectKindAreCarriedOver) {
  struct Probe {
    std::string sql;
    std::string expected;
  };
  struct Case {
    std::string kind;
    std::string setup;
    std::vector<Probe> probes;  // run in order on the rebuilt database (writes included)
  } cases[] = {
      {"mvcc",
       "PRAGMA journal_mode = 'mvcc'; CREATE TABLE m(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX m_v ON m(v);"
       "INSERT INTO m VALUES (1, 'a'), (2, 'b'), (3, 'c'); DELETE FROM m WHERE id = 2;"
       "PRAGMA wal_checkpoint(TRUNCATE);",
       {{"PRAGMA journal_mode", "mvcc;"},
        {"SELECT id, v FROM m ORDER BY id", "1,a;3,c;"},
        {"INSERT INTO m(v) VALUES ('d')", ""},
        {"SELECT id FROM m INDEXED BY m_v WHERE v > 'b' ORDER BY v", "3;4;"}}},
      {"materialized view",
       "CREATE TABLE b(g TEXT, n INTEGER); INSERT INTO b VALUES ('x', 1), ('y', 2), ('x', 3);"
       "CREATE MATERIALIZED VIEW mv AS SELECT g, sum(n) AS s FROM b GROUP BY g;",
       {{"SELECT g, s FROM mv ORDER BY g", "x,4;y,2;"},
        {"INSERT INTO b VALUES ('y', 10), ('z', 5)", ""},
        {"SELECT g, s FROM mv ORDER BY g", "x,4;y,12;z,5;"}}},
      {"materialized view in an MVCC database",
       "CREATE TABLE b(g TEXT, n INTEGER); INSERT INTO b VALUES ('x', 1), ('y', 2);"
       "CREATE MATERIALIZED VIEW mv AS SELECT g, sum(n) AS s FROM b GROUP BY g;"
       "PRAGMA journal_mode = 'mvcc'; INSERT INTO b VALUES ('x', 3); PRAGMA wal_checkpoint(TRUNCATE);",
       {{"SELECT g, s FROM mv ORDER BY g", "x,4;y,2;"},
        {"INSERT INTO b VALUES ('y', 10), ('z', 5)", ""},
        {"SELECT g, s FROM mv ORDER BY g", "x,4;y,12;z,5;"},
        {"PRAGMA journal_mode", "mvcc;"}}},
      {"full-text index",
       "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX fts_docs ON docs USING fts (body);"
       "INSERT INTO docs VALUES (1, 'the quick fox'), (2, 'a lazy dog'), (3, 'fox and hound');",
       {{"SELECT id FROM docs WHERE fts_match(body, 'fox') ORDER BY id", "1;3;"},
        {"INSERT INTO docs VALUES (4, 'one more fox')", ""},
        {"SELECT id FROM docs WHERE fts_match(body, 'fox') ORDER BY id", "1;3;4;"}}},
      {"sparse vector index",
       "CREATE TABLE vt(id INTEGER PRIMARY KEY, e BLOB); CREATE INDEX vt_e ON vt USING toy_vector_sparse_ivf (e);"
       "INSERT INTO vt VALUES (1, vector32_sparse('[0, 2, 0, 1]')), (2, vector32_sparse('[0, 5, 0, 0]')),"
       "(3, vector32_sparse('[1, 0, 0, 0]'));",
       {{"SELECT id FROM vt ORDER BY vector_distance_jaccard(e, vector32_sparse('[0, 5, 0, 0]')) LIMIT 1", "2;"},
        {"INSERT INTO vt VALUES (4, vector32_sparse('[0, 0, 7, 0]'))", ""},
        {"SELECT id FROM vt ORDER BY vector_distance_jaccard(e, vector32_sparse('[0, 0, 7, 0]')) LIMIT 1", "4;"}}},
      {"sequence",
       "CREATE SEQUENCE s START WITH 10 INCREMENT BY 5; SELECT nextval('s'); SELECT nextval('s');"
       "CREATE TABLE ai(id INTEGER PRIMARY KEY AUTOINCREMENT, x); INSERT INTO ai(x) VALUES (1), (2), (3);"
       "DELETE FROM ai WHERE id = 3;",
       {{"SELECT nextval('s')", "20;"},
        {"INSERT INTO ai(x) VALUES (4)", ""},
        {"SELECT id FROM ai ORDER BY id", "1;2;4;"}}},
  };
  DatabaseOpts opts = vacuum_opts();
  opts.views = true;
  opts.index_method = true;
  auto check = [&](const Case& c, bool in_place) {
    peer::TempDir dir;
    const std::string src = dir.path() + "/data.db";
    std::string rebuilt = src;
    {
      auto conn = open_conn(std::make_shared<UnixIO>(), src, opts);
      ASSERT_EQ(exec(conn, c.setup), "ok");
      if (!in_place) rebuilt = dir.path() + "/copy.db";
      ASSERT_EQ(exec(conn, in_place ? std::string("VACUUM") : fmt::format("VACUUM INTO '{}'", rebuilt)), "ok");
      if (in_place) {
        for (const Probe& p : c.probes) EXPECT_EQ(rows(conn, p.sql), p.expected) << p.sql;
      }
      conn->close();
    }
    EXPECT_EQ(peer_integrity(rebuilt), "ok;");
    // Opened afresh, the rebuilt file loads every object.
    auto again = open_conn(std::make_shared<UnixIO>(), rebuilt, opts);
    ASSERT_TRUE(again);
    if (!in_place) {
      for (const Probe& p : c.probes) EXPECT_EQ(rows(again, p.sql), p.expected) << p.sql;
    }
    EXPECT_EQ(rows(again, "PRAGMA integrity_check"), "ok;");
  };
  for (const Case& c : cases)
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(c.kind + (in_place ? ", in place" : ", into"));
      check(c, in_place);
    }
}

// VACUUM INTO an MVCC database whose log holds changes no checkpoint has moved into the file yet:
// the copy has the committed rows and header fields, is itself in MVCC mode, and holds no copy of
// the source's MVCC metadata rows.
TEST(Vacuum, IntoCopiesWhatTheMvccLogHolds) {
  peer::TempDir dir;
  const std::string src = dir.path() + "/m.db";
  auto conn = open_conn(std::make_shared<UnixIO>(), src);
  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');"
                       "PRAGMA journal_mode = 'mvcc'; INSERT INTO t VALUES (2, 'b'); PRAGMA user_version = 7;"
                       "PRAGMA application_id = 42;"),
            "ok");
  const std::string out = dir.path() + "/copy.db";
  ASSERT_EQ(exec(conn, fmt::format("VACUUM INTO '{}'", out)), "ok");
  EXPECT_EQ(peer_integrity(out), "ok;");
  auto copy = open_conn(std::make_shared<UnixIO>(), out);
  ASSERT_TRUE(copy);
  EXPECT_EQ(rows(copy, "PRAGMA journal_mode"), "mvcc;");
  EXPECT_EQ(rows(copy, "SELECT id, v FROM t ORDER BY id"), "1,a;2,b;");
  EXPECT_EQ(rows(copy, "PRAGMA user_version"), "7;");
  EXPECT_EQ(rows(copy, "PRAGMA application_id"), "42;");
}

// The copy's statements keep no undo log (the copy is thrown away whole on any failure): a statement
// that fails halfway cannot be taken back alone, so its transaction may then only roll back. An
// ordinary transaction takes the failed statement back and commits the rest.
TEST(Vacuum, WithoutStatementUndoAFailedStatementLeavesOnlyRollback) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "no statement undo" : "statement undo");
    peer::TempDir dir;
    auto conn = open_conn(std::make_shared<UnixIO>(), dir.path() + "/u.db");
    ASSERT_TRUE(conn);
    ASSERT_EQ(exec(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE); CREATE INDEX t_b ON t(b)"), "ok");
    conn->counters()->whole_transaction_undo = whole;
    ASSERT_EQ(exec(conn, "BEGIN; INSERT INTO t VALUES (1, 'x')"), "ok");
    // The second row breaks the unique constraint after the first was written.
    EXPECT_NE(exec(conn, "INSERT INTO t VALUES (2, 'y'), (3, 'x')"), "ok");
    if (whole) {
      EXPECT_NE(exec(conn, "COMMIT"), "ok");
      ASSERT_EQ(exec(conn, "ROLLBACK"), "ok");
      EXPECT_EQ(rows(conn, "SELECT count(*) FROM t"), "0;");
    } else {
      ASSERT_EQ(exec(conn, "COMMIT"), "ok");
      EXPECT_EQ(rows(conn, "SELECT a, b FROM t"), "1,x;");
    }
    EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
  }
}

}  // namespace
}  // namespace vantu::core
