// Damaged and unusual files, each made at test time by libsqlite3 and then altered byte by byte:
// what our engine does with them (opens, opens read-only, refuses; what a query and the integrity
// check say) beside what libsqlite3 does with a copy of the same files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/wal_format.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
namespace fs = std::filesystem;

// Runs `sql` through libsqlite3 on `path`: rows as "a,b;" text, or "error: " and the message.
std::string lite_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string e = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return e;
  }
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        out += (c ? "," : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL"));
      }
      out += ";";
    }
    if (rc != SQLITE_DONE) out += std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Statements run by libsqlite3 on a new file at `path`; a WAL file keeps its frames.
void lite_make(const std::string& path, const std::string& sql, bool keep_log = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (keep_log) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

// Overwrites bytes of the file at `path` from offset `at`.
void patch(const std::string& path, size_t at, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> file = peer::read_file(path);
  ASSERT_LE(at + bytes.size(), file.size());
  std::copy(bytes.begin(), bytes.end(), file.begin() + ptrdiff_t(at));
  peer::write_file(path, file);
}

void patch_u32(const std::string& path, size_t at, uint32_t v) {
  patch(path, at, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// A record's serial type byte, found by the bytes that follow the header (the row's own body).
// `last`: the marker's last copy (an index entry after its row, say).
void patch_before(const std::string& path, std::string_view marker, size_t back, uint8_t value, bool last = false) {
  std::vector<uint8_t> file = peer::read_file(path);
  const std::string text(file.begin(), file.end());
  const size_t at = last ? text.rfind(marker) : text.find(marker);
  ASSERT_NE(at, std::string::npos);
  patch(path, at - back, {value});
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

// Checksums the log at `path` + "-wal" again after a change: the header's over its first 24 bytes,
// then every frame's, chained, as the log's page size lays the frames out.
void reseal_log(const std::string& path, std::vector<uint8_t>& log, bool frames = true) {
  namespace wal = storage::wal;
  const bool le = (be32(log, 0) & 1) == 0;
  const uint32_t ps = be32(log, 8);
  wal::Checksum sum = wal::wal_checksum({0, 0}, std::span(log).first(24), le);
  put_be32(log, 24, sum.first), put_be32(log, 28, sum.second);
  // Frames are laid out only by a page size a log may have.
  if (!wal::is_valid_page_size(ps)) frames = false;
  for (size_t at = wal::WAL_HEADER_SIZE; frames && at + wal::WAL_FRAME_HEADER_SIZE + ps <= log.size();
       at += wal::WAL_FRAME_HEADER_SIZE + ps) {
    sum = wal::wal_checksum(sum, std::span(log).subspan(at, 8), le);
    sum = wal::wal_checksum(sum, std::span(log).subspan(at + wal::WAL_FRAME_HEADER_SIZE, ps), le);
    put_be32(log, at + 16, sum.first), put_be32(log, at + 20, sum.second);
  }
  peer::write_file(path + "-wal", log);
}

// Overwrites bytes of the newest frame of page `pgno` in the log beside `path`, from offset `at`
// of the page, and checksums the log again: a frame the log's checks accept.
void patch_log_page(const std::string& path, uint32_t pgno, size_t at, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> log = peer::read_file(path + "-wal");
  ASSERT_GE(log.size(), storage::wal::WAL_HEADER_SIZE);
  const uint32_t ps = be32(log, 8);
  size_t newest = 0;
  for (size_t f = storage::wal::WAL_HEADER_SIZE; f + 24 + ps <= log.size(); f += 24 + ps)
    if (be32(log, f) == pgno) newest = f;
  ASSERT_NE(newest, 0u) << "no frame of page " << pgno;
  std::copy(bytes.begin(), bytes.end(), log.begin() + ptrdiff_t(newest + 24 + at));
  reseal_log(path, log);
}

std::string ours_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) { return test_sql::rows(conn, sql); }

TEST(DamagedFiles, OursBesideSqlite) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* query;
    const char* lite_query;  // libsqlite3's answer to the query
    const char* lite_check;  // and its integrity check
    const char* our_query;   // ours, where it differs on purpose (nullptr: the same)
    const char* our_check;
    bool our_read_only;
    // Writes run on both copies after the reads: each is refused by ours exactly when libsqlite3
    // refuses it, and both integrity checks then read `check_after`.
    std::vector<const char*> writes = {};
    const char* check_after = nullptr;
    // Ours refuses to open the file, with this error (nullptr: it opens).
    const char* our_open = nullptr;
    // Writes ours takes where libsqlite3 refuses every statement (the rest of the file stays usable).
    std::vector<const char*> our_writes = {};
  };
  const Case cases[] = {
      // A torn write of page 1 during a checkpoint: the log still holds the newest page 1.
      {"page 1 damaged while the log holds it",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         lite_make(p, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE u(b);"
                      "INSERT INTO t VALUES (2), (3); INSERT INTO u VALUES ('x')", true);
         patch(p, 0, std::vector<uint8_t>(100, 0xA5));
       },
       "SELECT (SELECT count(*) FROM t), (SELECT b FROM u)", "3,x;", "ok;", nullptr, nullptr, false},
      // A write version this engine does not know: readable, never written.
      {"write version 3",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
         patch(p, 18, {3});
       },
       "SELECT count(*) FROM t", "2;", "ok;", nullptr, nullptr, true},
      {"empty file",
       [](const std::string& p) { peer::write_file(p, {}); },
       "SELECT count(*) FROM sqlite_schema", "0;", "ok;", nullptr, nullptr, false},
      {"no file yet", [](const std::string&) {}, "SELECT count(*) FROM sqlite_schema", "0;", "ok;", nullptr, nullptr,
       false},
      {"free-list count larger than the list",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         patch_u32(p, 36, 3);
       },
       "SELECT count(*) FROM t", "1;", "*** in database main ***\nMain freelist: size is 0 but should be 3;", nullptr,
       nullptr, false, {"INSERT INTO t VALUES (randomblob(5000))", "INSERT INTO t VALUES (2)"},
       "*** in database main ***\nMain freelist: size is 0 but should be 3;"},
      // Freeing onto a list the count says is not empty.
      {"free-list count larger than the list, pages freed",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE TABLE big(b);"
                      "INSERT INTO big VALUES (randomblob(20000));");
         patch_u32(p, 36, 3);
       },
       "SELECT count(*) FROM big", "1;", "*** in database main ***\nMain freelist: size is 0 but should be 3;",
       nullptr, nullptr, false, {"DELETE FROM big"},
       "*** in database main ***\nMain freelist: size is 0 but should be 3;"},
      // Four pages listed, seven counted: writes take listed pages until the list runs out.
      {"free-list count larger than a list of four",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE TABLE pad(x);"
                      "INSERT INTO pad VALUES (randomblob(40000)); CREATE TABLE big(b);"
                      "INSERT INTO big VALUES (randomblob(20000)); DELETE FROM big;");
         patch_u32(p, 36, 7);
       },
       "SELECT count(*) FROM t", "1;", "*** in database main ***\nMain freelist: size is 4 but should be 7;", nullptr,
       nullptr, false, {"INSERT INTO t VALUES (randomblob(5000))", "INSERT INTO t VALUES (randomblob(20000))"},
       "*** in database main ***\nMain freelist: size is 3 but should be 6;"},
      // The same list counted as many pages as the file has: nothing is taken from it.
      {"free-list count as large as the file",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE TABLE big(b);"
                      "INSERT INTO big VALUES (randomblob(20000)); DELETE FROM big;");
         patch_u32(p, 36, 7);
       },
       "SELECT count(*) FROM t", "1;", "*** in database main ***\nMain freelist: size is 4 but should be 7;", nullptr,
       nullptr, false, {"INSERT INTO t VALUES (randomblob(5000))"},
       "*** in database main ***\nMain freelist: size is 4 but should be 7;"},
      {"incremental-vacuum flag without auto-vacuum",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         patch_u32(p, 64, 1);
       },
       "SELECT count(*) FROM t", "1;", "*** in database main ***\nincremental_vacuum enabled with a max rootpage of zero;",
       nullptr, nullptr, true},
      // Below schema format 4 an index is ascending whatever its statement says: the entries,
      // stored descending, are not where the check looks for them.
      {"schema format 0 with a DESC index",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); CREATE INDEX i ON t(a DESC); INSERT INTO t VALUES (1), (2);");
         patch_u32(p, 44, 0);
       },
       "SELECT count(*) FROM t", "2;", "row 1 missing from index i;", nullptr, nullptr, false},
      // libsqlite3 refuses every statement that needs the schema; ours keeps the rest usable and
      // refuses the check.
      {"view whose statement names another view",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t; PRAGMA writable_schema=ON;"
                      "UPDATE sqlite_schema SET sql = 'CREATE VIEW w AS SELECT a FROM t' WHERE name = 'v'");
       },
       "SELECT count(*) FROM t", "error: malformed database schema (v)", "error: malformed database schema (v)", "0;",
       "Corrupt database: malformed database schema (v)", false},
      {"table whose statement names another table",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE TABLE u(b); PRAGMA writable_schema=ON;"
                      "UPDATE sqlite_schema SET sql = 'CREATE TABLE w(b)' WHERE name = 'u'");
       },
       "SELECT count(*) FROM t", "error: malformed database schema (u)", "error: malformed database schema (u)", "1;",
       "Corrupt database: malformed database schema (u)", false},
      // The trigger cannot be trusted, so its table takes no writes.
      {"trigger whose statement names another trigger",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1); CREATE TABLE log(x);"
                      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END;"
                      "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = "
                      "'CREATE TRIGGER tx AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END' WHERE name = 'tr'");
       },
       "SELECT count(*) FROM t", "error: malformed database schema (tr)", "error: malformed database schema (tr)",
       "1;", "Corrupt database: malformed database schema (tr)", false, {"INSERT INTO t VALUES (2)"}},
      // Serial type 10 is reserved: libsqlite3 reads it as NULL, ours refuses the row; the check
      // must find what the read finds.
      {"record with serial type 10",
       [](const std::string& p) {
         lite_make(p, "PRAGMA page_size=1024; CREATE TABLE t(a, b); INSERT INTO t VALUES (0, 'marker');");
         // Header: size 3, serial type 8 (the integer 0), serial type 25 (six bytes of text).
         patch_before(p, "marker", 2, 10);
       },
       "SELECT count(*) FROM t", "1;", "ok;", nullptr, "database disk image is malformed;", false},
      // Page 1 in the log gets the checks page 1 of the file gets, before anything reads through it.
      {"page 1 in the log with an invalid page size",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         lite_make(p, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE u(b); INSERT INTO t VALUES (2)", true);
         patch_log_page(p, 1, 16, {0xEF, 0x00});
       },
       "SELECT count(*) FROM t", "error: file is not a database", "error: file is not a database", nullptr, nullptr,
       false, {}, nullptr, "Corrupt database: invalid page size in database header: 61184"},
      {"page 1 in the log with another valid page size",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         lite_make(p, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE u(b); INSERT INTO t VALUES (2)", true);
         patch_log_page(p, 1, 16, {0x04, 0x00});
       },
       "SELECT count(*) FROM t", "error: malformed database schema (?)", "error: malformed database schema (?)", nullptr, nullptr,
       false, {}, nullptr, "Corrupt database: page size in database header (1024) is not the database's page size (4096)"},
      {"page 1 in the log with a payload fraction of 65",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         lite_make(p, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE u(b); INSERT INTO t VALUES (2)", true);
         patch_log_page(p, 1, 21, {65});
       },
       "SELECT count(*) FROM t", "error: file is not a database", "error: file is not a database", nullptr, nullptr,
       false, {}, nullptr, "Corrupt database: Invalid max_embed_frac: expected 64, got 65"},
      // A stored size of 0 (or one version-valid-for does not vouch for) is not used: the size is
      // the file's length, or the one the log's newest commit recorded.
      {"database size 0",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         patch_u32(p, 28, 0);
       },
       "SELECT count(*) FROM t", "1;", "ok;", nullptr, nullptr, false,
       {"CREATE TABLE u(x)", "INSERT INTO u VALUES (randomblob(9000))", "INSERT INTO t VALUES (2)"}, "ok;"},
      {"database size not vouched for",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         patch_u32(p, 28, 5000);
         patch_u32(p, 92, 77);
       },
       "SELECT count(*) FROM t", "1;", "ok;", nullptr, nullptr, false,
       {"CREATE TABLE u(x)", "INSERT INTO u VALUES (randomblob(9000))"}, "ok;"},
      {"database size 0 in page 1 of the log",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         lite_make(p, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE u(b);"
                      "INSERT INTO u VALUES (randomblob(5000))", true);
         patch_log_page(p, 1, 28, {0, 0, 0, 0});
       },
       "SELECT count(*) FROM u", "1;", "ok;", nullptr, nullptr, false,
       {"CREATE TABLE w(x)", "INSERT INTO w VALUES (randomblob(9000))"}, "ok;"},
      // A log left from a file since replaced: its header names another page size, and none of
      // its frames is valid for that size. It holds nothing.
      {"stale log naming another page size",
       [](const std::string& p) {
         lite_make(p, "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         const std::string old = p + ".old";
         lite_make(old, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a);"
                        "INSERT INTO t VALUES (randomblob(6000)); CREATE TABLE u(b);", true);
         std::vector<uint8_t> log = peer::read_file(old + "-wal");
         put_be32(log, 8, 1024);
         reseal_log(p, log, false);
       },
       "SELECT count(*) FROM t", "1;", "ok;", nullptr, nullptr, false,
       {"INSERT INTO t VALUES (randomblob(9000))", "CREATE TABLE w(x)"}, "ok;"},
      // The same with frames valid for the log's page size: the database is the log's.
      {"log of another page size with its frames",
       [](const std::string& p) {
         lite_make(p, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
         const std::string old = p + ".old";
         lite_make(old, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a);"
                        "INSERT INTO t VALUES (randomblob(6000)), (2); CREATE TABLE u(b);", true);
         fs::copy_file(old + "-wal", p + "-wal");
       },
       "SELECT count(*) FROM t", "2;", "ok;", nullptr, nullptr, false,
       {"INSERT INTO t VALUES (randomblob(9000))", "CREATE TABLE w(x)"}, "ok;"},
      // The check decodes the record headers of every B-tree, as a read of the entry does.
      {"WITHOUT ROWID record whose text runs past its payload",
       [](const std::string& p) {
         lite_make(p, "PRAGMA page_size=1024; CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
                      "INSERT INTO w VALUES ('marker', 1);");
         // Header: size 3, serial type 25 (six bytes of text), serial type 9 (the integer 1).
         patch_before(p, "marker", 2, 127);
       },
       "SELECT k FROM w", "error: database disk image is malformed", "database disk image is malformed;",
       "error: Corrupt database: Invalid String value, length 6 < expected length 57", nullptr, false},
      {"index record whose text runs past its payload",
       [](const std::string& p) {
         lite_make(p, "PRAGMA page_size=1024; CREATE TABLE t(a); CREATE INDEX i ON t(a); INSERT INTO t VALUES ('marker');");
         patch_before(p, "marker", 2, 127, true);
       },
       "SELECT a FROM t INDEXED BY i WHERE a > ''", "error: database disk image is malformed",
       "error: database disk image is malformed", "error: Corrupt database: Invalid String value, length 6 < expected length 57",
       "database disk image is malformed;", false},
      // Rows libsqlite3 calls a malformed schema: ours keeps the rest usable and refuses the check.
      {"schema row of an unknown type",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a); INSERT INTO t VALUES (1); PRAGMA writable_schema=ON;"
                      "INSERT INTO sqlite_schema VALUES ('blah', 'bb', 't', 0, 'x')");
       },
       "SELECT count(*) FROM t", "error: malformed database schema (bb)", "error: malformed database schema (bb)", "1;",
       "Corrupt database: malformed database schema (bb)", false, {}, nullptr, nullptr, {"CREATE TABLE z(x)"}},
      // The index is not maintained, so its table takes no writes; the schema still changes.
      {"index whose statement names another index",
       [](const std::string& p) {
         lite_make(p, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); CREATE INDEX i ON t(a); CREATE INDEX j ON t(b);"
                      "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX i ON t(b)' WHERE name = 'j'");
       },
       "SELECT count(*) FROM t", "error: malformed database schema (j)", "error: malformed database schema (j)", "1;",
       "Corrupt database: malformed database schema (j)", false, {"INSERT INTO t VALUES (3, 4)"}, nullptr, nullptr,
       {"CREATE TABLE z(x)", "CREATE INDEX k ON z(x)", "DROP TABLE z"}},
  };
  peer::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("{}/d{}.db", dir.path(), n), lite = fmt::format("{}/l{}.db", dir.path(), n);
    ++n;
    c.make(path);
    for (const char* suffix : {"", "-wal"})
      if (fs::exists(path + suffix)) fs::copy_file(path + suffix, lite + suffix);
    EXPECT_EQ(lite_rows(lite, c.query), c.lite_query);
    EXPECT_EQ(lite_rows(lite, "PRAGMA integrity_check"), c.lite_check);

    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
    if (!db) {
      EXPECT_EQ(db.error().to_string(), c.our_open ? c.our_open : "(opens)");
      // The refused file is left as it was.
      EXPECT_EQ(lite_rows(path, c.query), c.lite_query) << "libsqlite3 on the file ours refused";
      continue;
    }
    EXPECT_EQ(c.our_open, nullptr) << "opened";
    EXPECT_EQ((*db)->is_readonly(), c.our_read_only);
    auto conn = test_sql::connect(*db);
    if (!conn) continue;
    EXPECT_EQ(ours_rows(conn, c.query), c.our_query ? c.our_query : c.lite_query);
    EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), c.our_check ? c.our_check : c.lite_check);
    if (c.our_read_only) { EXPECT_NE(test_sql::exec(conn, "INSERT INTO t VALUES (9)"), "ok"); }
    for (const char* w : c.writes) {
      const std::string lite_out = lite_rows(lite, w), our_out = test_sql::exec(conn, w);
      EXPECT_EQ(our_out != "ok", lite_out.starts_with("error")) << w << "\n ours: " << our_out << "\n libsqlite3: " << lite_out;
    }
    for (const char* w : c.our_writes) EXPECT_EQ(test_sql::exec(conn, w), "ok") << w;
    if (c.check_after) {
      EXPECT_EQ(lite_rows(lite, "PRAGMA integrity_check"), c.check_after);
      EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), c.check_after);
      conn.reset();
      db->reset();
      EXPECT_EQ(lite_rows(path, "PRAGMA integrity_check"), c.check_after) << "libsqlite3 on our file";
    }
  }
}

// A page 1 that turns bad in the log while the database is open (another writer's frame, damaged
// on its way): the next read transaction that loads it refuses it before reading through it, and
// no write goes on from it.
TEST(DamagedFiles, PageOneFromTheLogIsCheckedAtEveryLoad) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/s.db";
  auto db = test_sql::open_db(path);
  auto reader = test_sql::connect(db), writer = test_sql::connect(db);
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(test_sql::exec(writer, "CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "ok");
  EXPECT_EQ(ours_rows(reader, "SELECT count(*) FROM t"), "1;");
  struct Case {
    size_t at;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {16, {0xEF, 0x00}, "error: Corrupt database: invalid page size in database header: 61184"},
      {21, {65}, "error: Corrupt database: Invalid max_embed_frac: expected 64, got 65"},
      {0, {'X'}, "error: File is not a database"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(test_sql::exec(writer, fmt::format("CREATE TABLE u{}(x)", n++)), "ok");
    std::vector<uint8_t> good = peer::read_file(path + "-wal");
    patch_log_page(path, 1, c.at, c.bytes);
    EXPECT_EQ(ours_rows(reader, "SELECT count(*) FROM t"), c.error);
    EXPECT_NE(test_sql::exec(reader, "INSERT INTO t VALUES (2)"), "ok");
    peer::write_file(path + "-wal", good);
    EXPECT_EQ(ours_rows(reader, "SELECT count(*) FROM t"), "1;");
  }
}

// Every field of the database header, set to values a damaged or hostile file may hold, in the
// file's page 1 and in the newest page 1 of its log, and every field of the log's header: the open and a workload that reads, writes,
// frees and reuses pages, checks, checkpoints and vacuums either succeed or fail with an error.
// Nothing read from the file reaches an assertion (each case runs in a child process, which one
// would end).
TEST(DamagedFiles, HeaderFieldsNeverReachAnAssertion) {
  struct Field {
    size_t at, width;
  };
  const Field fields[] = {{16, 2}, {18, 1}, {19, 1}, {20, 1}, {21, 1}, {22, 1}, {23, 1}, {24, 4}, {28, 4},
                          {32, 4}, {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4},
                          {68, 4}, {72, 4}, {92, 4}, {96, 4}};
  const uint32_t values[] = {0, 1, 2, 3, 4, 5, 7, 32, 64, 255, 512, 1024, 65535, 0x7FFFFFFF, 0xFFFFFFFF};
  const char* workload[] = {
      "SELECT count(*), sum(length(b)) FROM t",
      "SELECT count(*) FROM t INDEXED BY i WHERE b > x''",
      "PRAGMA integrity_check",
      "INSERT INTO t(b) SELECT randomblob(300) FROM t LIMIT 20",
      "CREATE TABLE u(x); INSERT INTO u VALUES (randomblob(3000))",
      "DELETE FROM t WHERE a % 3 = 0",
      "INSERT INTO t(b) VALUES (randomblob(2000))",
      "PRAGMA page_count",
      "PRAGMA freelist_count",
      "PRAGMA wal_checkpoint(TRUNCATE)",
      "VACUUM",
      "PRAGMA integrity_check",
  };
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db", logged = dir.path() + "/logged.db";
  const char* make =
      "PRAGMA page_size=1024; CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX i ON t(b);"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 40)"
      "INSERT INTO t(b) SELECT randomblob(100) FROM n; CREATE TABLE big(x); INSERT INTO big VALUES (randomblob(6000));"
      "DELETE FROM big;";
  const std::string compact = dir.path() + "/compact.db";
  lite_make(base, make);
  lite_make(compact, std::string(make) + "VACUUM;");
  lite_make(logged, make);
  lite_make(logged, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO big VALUES (randomblob(3000))",
            true);
  DatabaseOpts opts;
  opts.vacuum = true;
  int n = 0;
  // The file with free pages, the same without (every page in use), and the first with its log.
  const std::string current = dir.path() + "/current";
  // The log's own header (magic, format, page size, checkpoint sequence, salts), checksummed again
  // with its frames, is swept the same way as kind 3.
  const Field log_fields[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}};
  for (int kind : {0, 1, 2, 3}) {
    const bool in_log = kind >= 2;
    for (const Field& f : kind == 3 ? std::span<const Field>(log_fields) : std::span<const Field>(fields)) {
      // The field's damaged files, made here; then run in a child process, so that an assertion
      // names its case (the child notes each case before it runs it) and the sweep goes on.
      std::vector<std::pair<std::string, std::string>> files;
      for (uint32_t v : values) {
        if (f.width < 4 && v >= (1u << (8 * f.width))) continue;
        const std::string path = fmt::format("{}/h{}.db", dir.path(), n++);
        fs::copy_file(in_log ? logged : kind == 1 ? compact : base, path);
        std::vector<uint8_t> bytes(f.width);
        for (size_t k = 0; k < f.width; ++k) bytes[k] = uint8_t(v >> (8 * (f.width - 1 - k)));
        if (kind == 3) {
          std::vector<uint8_t> log = peer::read_file(logged + "-wal");
          std::copy(bytes.begin(), bytes.end(), log.begin() + ptrdiff_t(f.at));
          reseal_log(path, log);
        } else if (in_log) {
          fs::copy_file(logged + "-wal", path + "-wal");
          patch_log_page(path, 1, f.at, bytes);
        } else {
          patch(path, f.at, bytes);
        }
        const char* where[] = {"file", "compact file", "log's page 1", "log header"};
        files.emplace_back(fmt::format("{} offset {} = {}", where[kind], f.at, v), path);
      }
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (const auto& [label, path] : files) {
          peer::write_file(current, std::vector<uint8_t>(label.begin(), label.end()));
          auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
          if (!db) continue;
          if (auto conn = (*db)->connect())
            for (const char* sql : workload) (void)test_sql::exec(*conn, sql);
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::vector<uint8_t> label = peer::read_file(current);
        ADD_FAILURE() << std::string(label.begin(), label.end()) << ": "
                      << (WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                              : fmt::format("exit {}", WEXITSTATUS(status)));
      }
    }
  }
  EXPECT_GT(n, 900);
}

// Schema formats 1 to 3 predate descending keys: indexes, WITHOUT ROWID keys and UNIQUE sets
// declared DESC are ascending there. Each engine makes the same objects on its own copy of a file
// of that format, then both engines read both files: every query answers the same everywhere.
// Format 0 on an empty file is a new file: its first object sets format 4 and DESC holds.
TEST(DamagedFiles, OldSchemaFormatsKeepKeysAscending) {
  const char* setup =
      "CREATE TABLE t(a, b); CREATE INDEX i ON t(a DESC, b);"
      "CREATE TABLE w(x, y, PRIMARY KEY(x DESC)) WITHOUT ROWID;"
      "CREATE TABLE u(p, q, UNIQUE(q DESC)); CREATE TABLE k(n INTEGER PRIMARY KEY DESC, z);"
      "INSERT INTO t VALUES (1, 'a'), (3, 'c'), (2, 'b'); INSERT INTO w VALUES (1, 1), (3, 3), (2, 2);"
      "INSERT INTO u VALUES (1, 10), (3, 30), (2, 20); INSERT INTO k VALUES (5, 1), (7, 2), (6, 3);"
      "CREATE INDEX j ON t(b DESC); DELETE FROM t WHERE a = 2; UPDATE u SET q = 25 WHERE p = 1;";
  const char* queries[] = {
      "SELECT a, b FROM t INDEXED BY i",
      "SELECT a FROM t INDEXED BY i WHERE a > 1",
      "SELECT b FROM t INDEXED BY j",
      "SELECT x FROM w",
      "SELECT q FROM u INDEXED BY sqlite_autoindex_u_1",
      "SELECT n FROM k INDEXED BY sqlite_autoindex_k_1",
      "SELECT desc FROM pragma_index_xinfo('i')",
      "SELECT desc FROM pragma_index_xinfo('sqlite_autoindex_u_1')",
      "PRAGMA integrity_check",
  };
  peer::TempDir dir;
  for (uint32_t format : {1u, 2u, 3u, 0u}) {
    SCOPED_TRACE(fmt::format("schema format {}", format));
    const std::string base = fmt::format("{}/base{}.db", dir.path(), format);
    const std::string lite = fmt::format("{}/lite{}.db", dir.path(), format);
    const std::string ours = fmt::format("{}/ours{}.db", dir.path(), format);
    lite_make(base, "PRAGMA user_version = 1");
    patch_u32(base, 44, format);
    fs::copy_file(base, lite);
    fs::copy_file(base, ours);
    lite_make(lite, setup);
    DatabaseOpts opts;
    opts.without_rowid = true;
    opts.vacuum = true;
    const auto open = [&](const std::string& path) { return test_sql::connect(test_sql::open_db(path, opts)); };
    {
      auto conn = open(ours);
      ASSERT_TRUE(conn);
      ASSERT_EQ(test_sql::exec(conn, setup), "ok");
    }
    // VACUUM rebuilds a file from its statements as a new file: format 4, DESC honoured.
    for (bool vacuumed : {false, true}) {
      SCOPED_TRACE(vacuumed ? "after VACUUM" : "as made");
      if (vacuumed) {
        EXPECT_EQ(lite_rows(lite, "VACUUM"), "");
        auto conn = open(ours);
        ASSERT_TRUE(conn);
        ASSERT_EQ(test_sql::exec(conn, "VACUUM"), "ok");
      }
      const uint32_t expect_format = format == 0 || vacuumed ? 4 : format;
      for (const std::string& path : {lite, ours}) {
        const std::vector<uint8_t> file = peer::read_file(path);
        EXPECT_EQ(uint32_t(file[44] << 24 | file[45] << 16 | file[46] << 8 | file[47]), expect_format) << path;
      }
      EXPECT_EQ(lite_rows(lite, "SELECT x FROM w"), expect_format == 4 ? "3;2;1;" : "1;2;3;");
      // libsqlite3 reads first: ours holds its files locked while open.
      std::vector<std::string> want;
      for (const char* q : queries) {
        want.push_back(lite_rows(lite, q));
        EXPECT_EQ(lite_rows(ours, q), want.back()) << q << " (libsqlite3 on our file)";
      }
      auto on_lite = open(lite);
      auto on_ours = open(ours);
      ASSERT_TRUE(on_lite && on_ours);
      for (size_t i = 0; i < std::size(queries); ++i) {
        EXPECT_EQ(ours_rows(on_lite, queries[i]), want[i]) << queries[i] << " (ours on libsqlite3's file)";
        EXPECT_EQ(ours_rows(on_ours, queries[i]), want[i]) << queries[i] << " (ours on our file)";
      }
    }
  }
}

// A file whose header names no schema format (0) while it holds objects reads its keys ascending,
// as format 1 does; its first CREATE TABLE gives it format 4, and the indexes made after that in
// the same session keep their DESC, as both engines read them after a reopen.
TEST(DamagedFiles, FormatZeroWithObjectsTakesDescendingKeysFromItsFirstCreate) {
  const char* writes =
      "CREATE TABLE u(x, y); CREATE INDEX after ON u(x DESC); CREATE INDEX late ON t(a DESC);"
      "CREATE TABLE w(k, PRIMARY KEY(k DESC)) WITHOUT ROWID;"
      "INSERT INTO u VALUES (1, 'a'), (3, 'c'), (2, 'b'); INSERT INTO w VALUES (1), (3), (2);"
      "INSERT INTO t VALUES (4);";
  const char* queries[] = {
      "SELECT x FROM u INDEXED BY after",
      "SELECT a FROM t INDEXED BY late",
      "SELECT k FROM w",
      "SELECT desc FROM pragma_index_xinfo('after')",
      "SELECT desc FROM pragma_index_xinfo('late')",
      "PRAGMA integrity_check",
  };
  peer::TempDir dir;
  const std::string lite = dir.path() + "/lite.db", ours = dir.path() + "/ours.db";
  lite_make(lite, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (3), (2);");
  patch_u32(lite, 44, 0);
  fs::copy_file(lite, ours);
  lite_make(lite, writes);
  DatabaseOpts opts;
  opts.without_rowid = true;
  {
    auto conn = test_sql::connect(test_sql::open_db(ours, opts));
    ASSERT_TRUE(conn);
    ASSERT_EQ(test_sql::exec(conn, writes), "ok");
    // The same session already reads the new objects as the reopened file will.
    EXPECT_EQ(ours_rows(conn, queries[0]), "3;2;1;");
    EXPECT_EQ(ours_rows(conn, queries[2]), "3;2;1;");
  }
  for (const std::string& path : {lite, ours}) {
    const std::vector<uint8_t> file = peer::read_file(path);
    EXPECT_EQ(uint32_t(file[44] << 24 | file[45] << 16 | file[46] << 8 | file[47]), 4u) << path;
  }
  std::vector<std::string> want;
  for (const char* q : queries) {
    want.push_back(lite_rows(lite, q));
    EXPECT_EQ(lite_rows(ours, q), want.back()) << q << " (libsqlite3 on our file)";
  }
  EXPECT_EQ(want[0], "3;2;1;");
  auto on_lite = test_sql::connect(test_sql::open_db(lite, opts));
  auto on_ours = test_sql::connect(test_sql::open_db(ours, opts));
  ASSERT_TRUE(on_lite && on_ours);
  for (size_t i = 0; i < std::size(queries); ++i) {
    EXPECT_EQ(ours_rows(on_lite, queries[i]), want[i]) << queries[i] << " (ours on libsqlite3's file)";
    EXPECT_EQ(ours_rows(on_ours, queries[i]), want[i]) << queries[i] << " (ours on our file)";
  }
}

}  // namespace
}  // namespace vantu::core
