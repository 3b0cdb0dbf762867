// Extension libraries loaded at run time (engine/ext/testdata/test_extension.cpp): loading through
// SQL and its refusals, the library's scalar functions called from SQL, its virtual tables (the
// constraints offered to its index selection, filter arguments, omit, INSERT, UPDATE with a rowid
// change, DELETE, rename, reopen) and its VFS registration; the interface values' conversions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/ext/api.hpp"
#include "engine/ext/load.hpp"
#include "engine/ext/registration.hpp"
#include "engine/ext/vfs.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

using test_sql::rows;
using test_sql::exec;

namespace peer = storage::testing_peer;
namespace xt = ::vantu::ext::types;

struct ExtDb {
  peer::TempDir dir;
  std::string path = dir.path() + "/e.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  void open(bool allow_loading = true, std::string file = {}) {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.enable_load_extension = allow_loading;
    opts.attach = true;
    opts.vacuum = true;
    auto d = Database::open_file(std::make_shared<UnixIO>(), file.empty() ? path : file, OpenFlags::Create, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    ASSERT_TRUE(c) << c.error().to_string();
    conn = *c;
  }
  std::string load(std::string_view lib = VANTU_TEST_EXTENSION) {
    return rows(conn, fmt::format("SELECT load_extension('{}')", lib));
  }
};

TEST(Extension, ScalarFunctionsFromSql) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT ext_add(2, 40)", "42;"},
      // Registered in capitals, stored lower-cased, found in any case.
      {"SELECT EXT_ADD(1, 1), ext_echo('x'), Ext_Echo(7, 8, 9)", "2,x,7;"},
      // A fixed argument count is enforced when the call is compiled.
      {"SELECT ext_add(1)", "Parse error: no such function: ext_add"},
      {"SELECT ext_echo()", "NULL;"},
      // No argument: a null array and a count of 0.
      {"SELECT ext_argc(), ext_argc(1, 2)", "0 null,2 array;"},
      // A JSON argument arrives as plain text; a result with a subtype comes back as JSON.
      {"SELECT json_array(ext_echo('[1]', 'json'), ext_echo(json('[2]')))", "[[1],\"[2]\"];"},
      {"SELECT ext_fail('bad input')", "error: Extension error: bad input"},
      {"SELECT ext_fail(NULL)", "error: Extension error: Out of Memory"},
      {"SELECT ext_nan() IS NULL", "1;"},
      {"SELECT ext_add(ext_sumsq(3), 1)", "10;"},
      {"SELECT ext_add(x, 1) FROM (SELECT 1 AS x UNION ALL SELECT 10)", "2;11;"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(e.conn, c.sql), c.want) << c.sql;
  // Another connection of the same database has not loaded the library.
  auto other = *e.db->connect();
  EXPECT_EQ(rows(other, "SELECT ext_add(1, 2)"), "Parse error: no such function: ext_add");
}

TEST(Extension, AggregatesFromSql) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  ASSERT_EQ(exec(e.conn, "CREATE TABLE t(g TEXT, x INTEGER, w INTEGER)"), "ok");
  ASSERT_EQ(exec(e.conn, "INSERT INTO t VALUES ('a', 1, 2), ('a', 2, 3), ('b', 3, 1), ('b', 3, 4), ('c', NULL, 1)"),
            "ok");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT ext_sumsq(x) FROM t", "23;"},
      {"SELECT EXT_SUMSQ(x), count(*) FROM t WHERE g = 'a'", "5,2;"},
      // No row: the extension's final over a fresh state.
      {"SELECT ext_sumsq(x) FROM t WHERE 0", "0;"},
      {"SELECT g, ext_sumsq(x), ext_wsum(x, w) FROM t GROUP BY g ORDER BY g", "a,5,8;b,18,15;c,0,0;"},
      {"SELECT g FROM t GROUP BY g HAVING ext_sumsq(x) > 10", "b;"},
      {"SELECT ext_sumsq(DISTINCT x) FROM t", "14;"},
      {"SELECT g, ext_sumsq(DISTINCT x) FROM t GROUP BY g ORDER BY g", "a,5;b,9;c,0;"},
      {"SELECT ext_sumsq(x) + 1 FROM t GROUP BY g ORDER BY 1 DESC LIMIT 1", "19;"},
      // Two groups built, the first one read: the other's state is released with the statement.
      {"SELECT g, ext_sumsq(x) FROM t GROUP BY g LIMIT 1", "a,5;"},
      // A failing step fails the statement.
      {"SELECT ext_sumsq(v) FROM (SELECT 1 AS v UNION ALL SELECT 'boom')", "error: Extension error: boom"},
      // Groups are delivered as they end: the first one before the second fails.
      {"SELECT g, ext_sumsq(CASE WHEN x = 3 THEN 'boom' ELSE x END) FROM t GROUP BY g",
       "a,5;error: Extension error: boom"},
      // Another aggregate's argument fails after this one stepped: its state goes with the statement.
      {"SELECT ext_sumsq(x), max(ext_fail(x)) FROM t", "error: Extension error: 1"},
      {"SELECT ext_sumsq(x, w) FROM t", "Parse error: no such function: ext_sumsq"},
      {"SELECT ext_sumsq(x) OVER () FROM t",
       "Parse error: extension aggregate ext_sumsq() may not be used as a window function"},
      {"SELECT ext_wsum(DISTINCT x, w) FROM t", "Parse error: DISTINCT aggregate functions must have exactly one argument"},
      {"SELECT x FROM t WHERE ext_sumsq(x) > 1", "Parse error: misuse of aggregate function ext_sumsq()"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(e.conn, c.sql), c.want) << c.sql;
  // Every state the aggregates made was released: finals, failed steps and dropped groups alike.
  EXPECT_EQ(rows(e.conn, "SELECT ext_live()"), "0;");
}

TEST(Extension, LoadRefusals) {
  ExtDb e;
  e.open(false);
  EXPECT_EQ(e.load(), "error: Parse error: runtime extension loading is disabled");
  e.open(true);
  const size_t loaded = loaded_extension_count();
  struct Case {
    std::string lib;
    std::string want;
  } cases[] = {
      {"/nonexistent/lib.so", "error: Extension error: Extension file not found: /nonexistent/lib.so"},
      {"/nonexistent/lib.txt", "error: Extension error: Extension file not found: /nonexistent/lib.txt"},
      // The entry point refuses: nothing it registered before refusing stays.
      {VANTU_TEST_EXTENSION_FAIL, "error: Extension error: Extension registration failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.load(c.lib), c.want) << c.lib;
  // A library without the entry point: the loader's own message.
  const std::string no_entry = e.load(VANTU_NOT_EXTENSION);
  EXPECT_TRUE(no_entry.starts_with("error: Extension error: ")) << no_entry;
  EXPECT_NE(no_entry.find("register_extension"), std::string::npos) << no_entry;
  // A file that is not a shared library at all.
  const std::string text_file = e.dir.path() + "/plain.so";
  std::ofstream(text_file) << "not a library";
  EXPECT_TRUE(e.load(text_file).starts_with("error: Extension error: ")) << e.load(text_file);
  EXPECT_EQ(rows(e.conn, "SELECT ext_partial(1)"), "Parse error: no such function: ext_partial");
  EXPECT_EQ(rows(e.conn, "SELECT ext_add(1, 2)"), "Parse error: no such function: ext_add");
  EXPECT_EQ(loaded_extension_count(), loaded);
}

TEST(Extension, ResolvesLibraryPath) {
  const std::string lib = VANTU_TEST_EXTENSION;
  const std::string stem = lib.substr(0, lib.size() - 3);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {lib, lib},
      // Without an extension, ".so" is added; another extension is replaced by "so".
      {stem, lib},
      {stem + ".ext", lib},
      // A missing path ending in .so, .dll or .dylib is not tried under other names.
      {stem + ".dll", "Extension error: Extension file not found: " + stem + ".dll"},
      {"/nonexistent/x", "Extension error: Extension file not found: /nonexistent/x"},
  };
  for (const auto& c : cases) {
    auto r = resolve_ext_path(c.path);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.want) << c.path;
  }
}

// With change capture on, CREATE VIRTUAL TABLE records its sqlite_schema row like any CREATE.
TEST(Extension, CreateVirtualTableIsCaptured) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  ASSERT_EQ(exec(e.conn, "PRAGMA capture_data_changes_conn = 'id'"), "ok");
  ASSERT_EQ(exec(e.conn, "CREATE VIRTUAL TABLE t USING kv(store_c)"), "ok");
  EXPECT_EQ(rows(e.conn, "SELECT change_type, coalesce(table_name, '-'), id = (SELECT rowid FROM sqlite_schema WHERE "
                         "name = 't') FROM vantu_cdc ORDER BY change_id"),
            "1,sqlite_schema,1;2,-,NULL;");
  // The module's log is the library's: what it noted here is read off, not left to the next test.
  EXPECT_TRUE(rows(e.conn, "SELECT ext_log()").starts_with("create store_c;"));
}

// A trigger body runs for whoever changes its table: it may write no virtual table, whichever
// statement kind it uses.
TEST(Extension, TriggerBodiesMayNotWriteVirtualTables) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  for (const char* sql : {"CREATE VIRTUAL TABLE t USING kv(store_w)", "CREATE TABLE u(a)",
                          "CREATE TRIGGER ins AFTER INSERT ON u WHEN new.a = 1 BEGIN INSERT INTO t VALUES ('x', 1); END",
                          "CREATE TRIGGER upd AFTER UPDATE ON u BEGIN UPDATE t SET v = 2; END",
                          "CREATE TRIGGER del AFTER DELETE ON u BEGIN DELETE FROM t; END"})
    ASSERT_EQ(exec(e.conn, sql), "ok") << sql;
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"INSERT INTO u VALUES (1)", "Parse error: unsafe use of virtual table \"t\""},
      {"UPDATE u SET a = 3", "Parse error: unsafe use of virtual table \"t\""},
      {"DELETE FROM u", "Parse error: unsafe use of virtual table \"t\""},
      {"INSERT INTO t VALUES ('y', 5)", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec(e.conn, c.sql), c.want) << c.sql;
  EXPECT_EQ(rows(e.conn, "SELECT k, v FROM t"), "y,5;");
  EXPECT_EQ(rows(e.conn, "SELECT count(*) FROM u"), "0;");
  rows(e.conn, "SELECT ext_log()");
}

TEST(Extension, VirtualTableFromLibrary) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  ASSERT_EQ(exec(e.conn, "CREATE VIRTUAL TABLE t USING kv(store_t)"), "ok");
  // Learning the declared columns makes and destroys one instance; the table then keeps its own
  // (a schema reload after the change may make more).
  EXPECT_TRUE(rows(e.conn, "SELECT ext_log()").starts_with("create store_t;destroy store_t;create store_t;"));
  struct Case {
    const char* sql;
    const char* want;  // the statement's rows, or "ok"
    const char* log;   // what the module noted
  } cases[] = {
      {"INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)", "ok", "begin;insert 1;insert 2;insert 3;commit;"},
      // Equality on k is filter argument 1 and omitted; the other constraints are only offered.
      {"SELECT rowid, k, v FROM t WHERE k = 'b' AND v > 0", "2,b,2;", "best [0:2:1,1:16:1];filter 1 kv1 [b];"},
      {"SELECT k FROM t WHERE v >= 2", "b;c;", "best [1:32:1];filter 0 kv0 [];"},
      // A rowid change passes the new rowid; the other columns keep their values.
      {"UPDATE t SET rowid = 10 WHERE k = 'b'", "ok", "best [0:2:1];filter 1 kv1 [b];begin;update 2->10;commit;"},
      {"UPDATE t SET v = v * 10 WHERE v <> 3", "ok", "best [1:68:1];filter 0 kv0 [];begin;update 1->1;update 10->10;commit;"},
      {"SELECT rowid, k, v FROM t", "1,a,10;3,c,3;10,b,20;", "best [];filter 0 kv0 [];"},
      // Several columns at once, from a list or from one subquery run per row (correlated or not).
      {"UPDATE t SET (k, v) = (SELECT t.k || '!', t.v + t.rowid) WHERE v = 3", "ok",
       "best [1:2:1];filter 0 kv0 [];begin;update 3->3;commit;"},
      {"UPDATE t SET (v, k) = ((SELECT 7, 'x')), v = 8 WHERE k = 'a'", "ok",
       "best [0:2:1];filter 1 kv1 [a];begin;update 1->1;commit;"},
      {"SELECT rowid, k, v FROM t", "1,x,8;3,c!,6;10,b,20;", "best [];filter 0 kv0 [];"},
      {"UPDATE t SET (k, v) = (SELECT 1, 2, 3)", "Parse error: 2 columns assigned 3 values", ""},
      {"UPDATE t SET v = (SELECT 1, 2)", "Parse error: sub-select returns 2 columns - expected 1", ""},
      {"UPDATE t SET (k, v) = ('c', 3) WHERE k = 'c!'", "ok", "best [0:2:1];filter 1 kv1 [c!];begin;update 3->3;commit;"},
      {"UPDATE t SET (k, v) = (SELECT 'a', 10) WHERE k = 'x'", "ok", "best [0:2:1];filter 1 kv1 [x];begin;update 1->1;commit;"},
      {"DELETE FROM t WHERE v = 3", "ok", "best [1:2:1];filter 0 kv0 [];begin;delete 3;commit;"},
      {"SELECT rowid, k, v FROM t", "1,a,10;10,b,20;", "best [];filter 0 kv0 [];"},
      // A module's refusal of a write is the statement's error.
      {"UPDATE t SET v = -1", "Extension error: Virtual table update failed: Extension error: Constraint Violation",
       "best [];filter 0 kv0 [];begin;rollback;"},
      {"UPDATE t SET v = 1 RETURNING v", "Parse error: RETURNING is not supported on virtual tables", ""},
      {"DELETE FROM t RETURNING k", "Parse error: RETURNING is not supported on virtual tables", ""},
      {"UPDATE t SET nope = 1", "Parse error: no such column: nope", ""},
      {"ALTER TABLE t RENAME TO t2", "ok", "rename t2;"},
      {"SELECT k FROM t2 WHERE k = 'a'", "a;", "best [0:2:1];filter 1 kv1 [a];"},
  };
  for (const auto& c : cases) {
    const std::string got = std::string_view(c.sql).starts_with("SELECT") ? rows(e.conn, c.sql) : exec(e.conn, c.sql);
    EXPECT_EQ(got, c.want) << c.sql;
    const std::string log = rows(e.conn, "SELECT ext_log()");
    // A schema change reloads the schema, which connects the table again.
    if (std::string_view(c.sql).starts_with("ALTER")) EXPECT_TRUE(log.starts_with(c.log)) << log;
    else EXPECT_EQ(log, std::string(c.log) + ";") << c.sql;
  }
  // A database with the table survives a reopen: usable again once the library is loaded.
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  EXPECT_EQ(rows(e.conn, "SELECT rowid, k, v FROM t2 ORDER BY rowid"), "1,a,10;10,b,20;");
  EXPECT_EQ(exec(e.conn, "DROP TABLE t2"), "ok");
  EXPECT_NE(rows(e.conn, "SELECT ext_log()").find("destroy store_t;"), std::string::npos);
  EXPECT_EQ(exec(e.conn, "CREATE VIRTUAL TABLE r USING kv(refuse)"), "Extension error: Invalid Argument");
}

// VACUUM INTO (and VACUUM in place) carries a virtual table over by its schema row: the module is
// not asked to create the table again (creating it anew would go through the module's own create
// and destroy, here emptying the rows the source's table keeps), and the copy reads the same rows
// once the library is loaded.
TEST(Extension, VacuumIntoCarriesVirtualTablesOverByTheirSchemaRows) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  ASSERT_EQ(exec(e.conn, "CREATE TABLE plain(a, b); INSERT INTO plain VALUES (1, 'x'), (2, 'y');"
                         "CREATE VIRTUAL TABLE \"v t\" USING kv(vacuum_store);"
                         "INSERT INTO \"v t\" VALUES ('a', 1), ('b', 2), ('c', 3); DELETE FROM \"v t\" WHERE k = 'b'"),
            "ok");
  const char* kRows = "SELECT rowid, k, v FROM \"v t\" ORDER BY rowid";
  ASSERT_EQ(rows(e.conn, kRows), "1,a,1;3,c,3;");
  (void)rows(e.conn, "SELECT ext_log()");
  const std::string out = e.dir.path() + "/copy.db";
  ASSERT_EQ(exec(e.conn, fmt::format("VACUUM INTO '{}'", out)), "ok");
  const std::string log = rows(e.conn, "SELECT ext_log()");
  EXPECT_EQ(log.find("destroy"), std::string::npos) << log;
  EXPECT_EQ(rows(e.conn, kRows), "1,a,1;3,c,3;") << "the source's table keeps its rows";

  const char* kSchema = "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema ORDER BY name";
  {
    peer::Db copy(out, true);
    EXPECT_EQ(copy.rows_text("PRAGMA integrity_check"), "ok;");
    peer::Db source(e.path, true);
    EXPECT_EQ(copy.rows_text(kSchema), source.rows_text(kSchema));
    EXPECT_EQ(copy.rows_text("SELECT a, b FROM plain ORDER BY a"), "1,x;2,y;");
  }
  // VACUUM in place rebuilds the same way.
  ASSERT_EQ(exec(e.conn, "VACUUM"), "ok");
  const std::string in_place = rows(e.conn, "SELECT ext_log()");
  EXPECT_EQ(in_place.find("destroy"), std::string::npos) << in_place;
  EXPECT_EQ(rows(e.conn, kRows), "1,a,1;3,c,3;");
  EXPECT_EQ(peer::Db(e.path, true).rows_text("PRAGMA integrity_check"), "ok;");

  e.open(true, out);
  ASSERT_EQ(e.load(), "NULL;");
  EXPECT_EQ(rows(e.conn, kRows), "1,a,1;3,c,3;");
  EXPECT_EQ(rows(e.conn, "PRAGMA integrity_check"), "ok;");

  // Without the library loaded the schema row is carried over all the same.
  e.open(true, out);
  const std::string again = e.dir.path() + "/again.db";
  EXPECT_EQ(exec(e.conn, fmt::format("VACUUM INTO '{}'", again)), "ok");
  peer::Db copy(again, true);
  EXPECT_EQ(copy.rows_text("PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(copy.rows_text(kSchema), peer::Db(e.path, true).rows_text(kSchema));
}

TEST(Extension, VirtualTableTransactions) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  for (const char* sql : {"CREATE VIRTUAL TABLE t USING kv(store_x)", "CREATE VIRTUAL TABLE u USING kv(store_y)",
                          "CREATE VIRTUAL TABLE f USING kv(failcommit)", "CREATE TABLE plain(x)"})
    ASSERT_EQ(exec(e.conn, sql), "ok") << sql;
  (void)rows(e.conn, "SELECT ext_log()");
  struct Case {
    std::vector<const char*> sqls;
    const char* want;  // the last statement's outcome
    const char* log;
  } cases[] = {
      // A table begins once per transaction and hears how the transaction ends.
      {{"BEGIN", "INSERT INTO t VALUES ('a', 1)", "INSERT INTO t VALUES ('b', 2)", "COMMIT"}, "ok",
       "begin;insert 1;insert 2;commit;"},
      {{"BEGIN", "INSERT INTO t VALUES ('c', 3)", "ROLLBACK"}, "ok", "begin;insert 3;rollback;"},
      {{"BEGIN", "INSERT INTO t VALUES ('d', 4)", "INSERT INTO u VALUES ('e', 5)", "COMMIT"}, "ok",
       "begin;insert 4;begin;insert 1;commit;commit;"},
      // A failed statement in auto-commit mode rolls the tables back.
      {{"INSERT INTO t VALUES ('x', 1), ('y', -1)"},
       "Extension error: Virtual table update failed: Extension error: Constraint Violation",
       "begin;insert 5;rollback;"},
      // A table that cannot commit fails the commit, which takes the whole transaction back.
      {{"BEGIN", "INSERT INTO plain VALUES (1)", "INSERT INTO f VALUES ('a', 1)", "COMMIT"},
       "Extension error: Commit failed", "begin;insert 1;commit;"},
      {{"SELECT count(*) FROM plain"}, "0;", ""},
      {{"INSERT INTO f VALUES ('b', 2)"}, "Extension error: Commit failed", "begin;insert 2;commit;"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const char* sql : c.sqls)
      got = std::string_view(sql).starts_with("SELECT") ? rows(e.conn, sql) : exec(e.conn, sql);
    EXPECT_EQ(got, c.want) << c.sqls.back();
    EXPECT_EQ(rows(e.conn, "SELECT ext_log()"), std::string(c.log) + ";") << c.sqls.back();
  }
  // The connection is back in auto-commit mode: a new transaction can begin.
  EXPECT_EQ(exec(e.conn, "BEGIN"), "ok");
  EXPECT_EQ(exec(e.conn, "COMMIT"), "ok");
}

// The module has no savepoint entry, so a table can only take back its whole transaction: ROLLBACK
// TO rolls back the tables that joined since the savepoint and refuses when a table that joined
// before it was written since.
TEST(Extension, VirtualTableRollbackToSavepoint) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  for (const char* sql : {"CREATE VIRTUAL TABLE s USING kv(store_s)", "CREATE TABLE plain(x)"})
    ASSERT_EQ(exec(e.conn, sql), "ok") << sql;
  (void)rows(e.conn, "SELECT ext_log()");
  struct Case {
    std::vector<const char*> sqls;
    const char* want;  // the last statement's outcome
    const char* log;
  } cases[] = {
      // Joined since the savepoint: rolled back, and it joins again at its next write.
      {{"BEGIN", "SAVEPOINT a", "INSERT INTO s VALUES ('a', 1)", "ROLLBACK TO a"}, "ok", "begin;insert 1;rollback;"},
      {{"INSERT INTO s VALUES ('b', 2)", "COMMIT"}, "ok", "begin;insert 2;commit;"},
      // Joined before the savepoint and not written since: untouched, while the B-tree change goes.
      {{"BEGIN", "INSERT INTO s VALUES ('c', 3)", "SAVEPOINT a", "INSERT INTO plain VALUES (1)", "ROLLBACK TO a"},
       "ok", "begin;insert 3;"},
      {{"COMMIT"}, "ok", "commit;"},
      {{"SELECT count(*) FROM plain"}, "0;", ""},
      // Joined before and written since: refused, the transaction stays whole.
      {{"BEGIN", "INSERT INTO s VALUES ('d', 4)", "SAVEPOINT a", "INSERT INTO plain VALUES (2)",
        "INSERT INTO s VALUES ('e', 5)", "ROLLBACK TO a"},
       "Transaction error: cannot rollback savepoint - a virtual table written since it cannot take back part of its "
       "transaction",
       "begin;insert 4;insert 5;"},
      {{"SELECT count(*) FROM plain"}, "1;", ""},
      {{"ROLLBACK"}, "ok", "rollback;"},
      // Savepoint serials, not depths: a write inside a released savepoint is older than the next
      // savepoint at the same depth; one inside a released inner savepoint is newer than the outer.
      {{"BEGIN", "SAVEPOINT a", "INSERT INTO s VALUES ('f', 6)", "RELEASE a", "SAVEPOINT b", "ROLLBACK TO b"}, "ok",
       "begin;insert 6;"},
      {{"COMMIT"}, "ok", "commit;"},
      {{"SAVEPOINT a", "SAVEPOINT b", "INSERT INTO s VALUES ('g', 7)", "RELEASE b", "ROLLBACK TO a"}, "ok",
       "begin;insert 7;rollback;"},
      {{"RELEASE a"}, "ok", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const char* sql : c.sqls)
      got = std::string_view(sql).starts_with("SELECT") ? rows(e.conn, sql) : exec(e.conn, sql);
    EXPECT_EQ(got, c.want) << c.sqls.back();
    EXPECT_EQ(rows(e.conn, "SELECT ext_log()"), std::string(c.log) + ";") << c.sqls.back();
  }
}

TEST(Extension, VirtualTableRunsSqlOnItsConnection) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  for (const char* sql : {"CREATE TABLE src(x, y)", "INSERT INTO src VALUES (1, 'one'), (2, NULL), (3, 'three')",
                          "CREATE TABLE mirror_log(what)", "CREATE VIRTUAL TABLE m USING mirror(src)"})
    ASSERT_EQ(exec(e.conn, sql), "ok") << sql;
  (void)rows(e.conn, "SELECT ext_log()");
  // The header row holds the column names; then the rows from rowid 2, with their lengths.
  EXPECT_EQ(rows(e.conn, "SELECT a, b FROM m"), "x|y,2;2|NULL,2;3|three,2;");
  // execute: OK (0), the new rowid, the argument slot left NULL (0); a query is refused (1);
  // a statement that does not compile prepares to null; index 0 does not bind (1); the scan ends
  // with Eof (15), after which get_row finds no row (0).
  EXPECT_EQ(rows(e.conn, "SELECT ext_log()"), "execute 0 1 0;query 1;bad null;bind0 1;end 15 0;;");
  EXPECT_EQ(rows(e.conn, "SELECT rowid, what FROM mirror_log"), "1,filter;");
  // Inside an explicit transaction the table's writes join it.
  EXPECT_EQ(exec(e.conn, "BEGIN"), "ok");
  EXPECT_EQ(rows(e.conn, "SELECT count(*) FROM m"), "3;");
  EXPECT_EQ(exec(e.conn, "ROLLBACK"), "ok");
  EXPECT_EQ(rows(e.conn, "SELECT count(*) FROM mirror_log"), "1;");
}

TEST(Extension, VirtualTableConsumesOrderBy) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  ASSERT_EQ(exec(e.conn, "CREATE VIRTUAL TABLE t USING kv(store_o)"), "ok");
  ASSERT_EQ(exec(e.conn, "INSERT INTO t VALUES ('b', 1), ('c', 2), ('a', 3)"), "ok");
  struct Case {
    const char* sql;
    const char* want;
    const char* log;  // empty: not checked
    bool sorts;       // the program keeps a sorter
  } cases[] = {
      {"SELECT k FROM t ORDER BY k", "a;b;c;", "best [];order [0a];filter 2 kv2 [];", false},
      {"SELECT k, v FROM t ORDER BY k DESC", "c,2;b,1;a,3;", "best [];order [0d];filter 4 kv4 [];", false},
      {"SELECT v FROM t WHERE k = 'a' ORDER BY k", "3;", "best [0:2:1];order [0a];filter 3 kv3 [a];", false},
      // Orders the table does not deliver keep the sorter.
      {"SELECT k FROM t ORDER BY v", "b;c;a;", "best [];order [1a];filter 0 kv0 [];", true},
      {"SELECT k FROM t ORDER BY k, v", "a;b;c;", "best [];order [0a,1a];filter 0 kv0 [];", true},
      // A collation or NULLS order the table is not told about is not offered.
      {"SELECT k FROM t ORDER BY k COLLATE NOCASE", "a;b;c;", "best [];filter 0 kv0 [];", true},
      {"SELECT k FROM t ORDER BY k NULLS LAST", "a;b;c;", "best [];filter 0 kv0 [];", true},
      {"SELECT k FROM t ORDER BY k + 0", "b;c;a;", "best [];filter 0 kv0 [];", true},
      // A GROUP BY the table delivers needs no sort either.
      {"SELECT k, count(*) FROM t GROUP BY k", "a,1;b,1;c,1;", "best [];order [0a];filter 2 kv2 [];", false},
      {"SELECT a.k, b.v FROM t AS a, t AS b WHERE b.k = a.k ORDER BY a.k DESC", "c,2;b,1;a,3;", "", false},
  };
  for (const auto& c : cases) {
    const std::string plan = rows(e.conn, std::string("EXPLAIN ") + c.sql);
    EXPECT_EQ(plan.find("Sorter") != std::string::npos, c.sorts) << c.sql << "\n" << plan;
    (void)rows(e.conn, "SELECT ext_log()");
    EXPECT_EQ(rows(e.conn, c.sql), c.want) << c.sql;
    const std::string log = rows(e.conn, "SELECT ext_log()");
    if (*c.log) {
      EXPECT_EQ(log, std::string(c.log) + ";") << c.sql;
    }
  }
}

TEST(Extension, VfsRegistration) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  const ext::VfsModuleImpl* vfs = ext_registration::find_vfs_module("extmem");
  ASSERT_NE(vfs, nullptr);
  EXPECT_STREQ(vfs->name, "extmem");
  EXPECT_EQ(ext_registration::find_vfs_module("Extmem"), nullptr);
  // Loading again keeps the first module of that name.
  ASSERT_EQ(e.load(), "NULL;");
  EXPECT_EQ(ext_registration::find_vfs_module("extmem"), vfs);
  EXPECT_EQ(io_for_extension_vfs("nosuch"), nullptr);

  // Files of the module behind the engine's file interface.
  auto io = io_for_extension_vfs("extmem");
  ASSERT_NE(io, nullptr);
  auto missing = io->open_file("/missing/f", OpenFlags::Create, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Extension error: File not found");
  auto f = io->open_file("/vfs/a", OpenFlags::Create, false);
  ASSERT_TRUE(f) << f.error().to_string();
  int64_t written = -1;
  std::vector<std::shared_ptr<Buffer>> bufs;
  for (uint8_t b : {1, 2, 3}) bufs.push_back(make_buffer(Buffer(std::vector<uint8_t>(4096, b))));
  auto w = (*f)->pwritev(8192, bufs, Completion::new_write([&](CompletionOutcome r) { written = r.value_or(-2); }));
  ASSERT_TRUE(w);
  ASSERT_TRUE(io->wait_for_completion(*w));
  EXPECT_EQ(written, 12288);
  EXPECT_EQ((*f)->size().value_or(0), 20480u);
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(4, 0xEE)));
  auto r = (*f)->pread(12286, Completion::new_read(buf, nullptr));
  ASSERT_TRUE(r && r->finished() && r->succeeded());
  EXPECT_EQ(std::vector<uint8_t>(buf->as_slice().begin(), buf->as_slice().end()), (std::vector<uint8_t>{1, 1, 2, 2}));
  auto t = (*f)->truncate(100, Completion::new_trunc(nullptr));
  ASSERT_TRUE(t && t->finished());
  EXPECT_EQ((*f)->size().value_or(0), 100u);
  EXPECT_TRUE((*f)->lock_file(true));
  EXPECT_EQ(io->generate_random_number(), 4);
  EXPECT_FALSE((*f)->shared_wal_set_len(10));
  EXPECT_TRUE(io->remove_file("/vfs/a"));
  EXPECT_EQ(io->remove_file("/vfs/a").error().to_string(), "Extension error: Not Found");
}

TEST(Extension, VfsChosenByName) {
  ExtDb e;
  e.open();
  ASSERT_EQ(e.load(), "NULL;");
  struct Case {
    const char* name;
    const char* error;  // empty: a back end
  } cases[] = {
      {"memory", ""}, {"syscall", ""}, {"extmem", ""},
      {"Memory", "Invalid argument supplied: no such VFS: Memory"},
      {"nosuch", "Invalid argument supplied: no such VFS: nosuch"},
  };
  for (const auto& c : cases) {
    auto io = Database::io_for_vfs(c.name);
    EXPECT_EQ(io ? std::string() : io.error().to_string(), c.error) << c.name;
  }
  // Two calls give two back ends.
  EXPECT_NE(Database::io_for_vfs("memory").value().get(), Database::io_for_vfs("memory").value().get());

  // A database kept by the extension's VFS survives a reopen through the same name.
  for (int round = 0; round < 2; ++round) {
    auto db = Database::open_file(Database::io_for_vfs("extmem").value(), "/vfs/named.db", OpenFlags::Create);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect().value();
    if (round == 0) {
      ASSERT_EQ(exec(conn, "CREATE TABLE t(x)"), "ok");
      ASSERT_EQ(exec(conn, "INSERT INTO t VALUES (1), (2)"), "ok");
    }
    EXPECT_EQ(rows(conn, "SELECT sum(x) FROM t"), "3;") << round;
  }
  // ATTACH names it in the URI.
  EXPECT_EQ(exec(e.conn, "ATTACH 'file:/vfs/att.db?vfs=extmem' AS a"), "ok");
  EXPECT_EQ(exec(e.conn, "CREATE TABLE a.t(y)"), "ok");
  EXPECT_EQ(exec(e.conn, "INSERT INTO a.t VALUES ('kept')"), "ok");
  EXPECT_EQ(rows(e.conn, "SELECT y FROM a.t"), "kept;");
  EXPECT_EQ(exec(e.conn, "ATTACH 'file:/vfs/b.db?vfs=nosuch' AS b"), "Invalid argument supplied: no such VFS: nosuch");
}

// ---- interface values ----

TEST(ExtensionValues, Conversions) {
  using xt::OwnedValue;
  using xt::Value;
  struct IntCase {
    OwnedValue v;
    std::optional<int64_t> want;
  } ints[] = {
      {Value::from_text("42"), 42}, {Value::from_text("-7"), -7}, {Value::from_text("+5"), 5},
      {Value::from_text("12a"), 0}, {Value::from_text(""), 0},   {Value::from_text("-"), 0},
      {Value::from_text("9223372036854775808"), 0}, {Value::from_text("-9223372036854775808"), INT64_MIN},
      {Value::from_float(3.9), 3},  {Value::from_float(-3.9), -3}, {Value::from_float(1e300), INT64_MAX},
      {Value::from_float(std::nan("")), 0}, {Value::null(), std::nullopt}, {Value::text_without_record(), std::nullopt},
      {Value::from_blob(std::string_view("1")), std::nullopt},
  };
  for (const auto& c : ints) EXPECT_EQ(c.v.to_integer(), c.want);

  struct FloatCase {
    OwnedValue v;
    std::optional<double> want;
  } floats[] = {
      {Value::from_integer(2), 2.0}, {Value::from_text("2.5e3"), 2500.0}, {Value::from_text("-inf"), -INFINITY},
      {Value::from_text("abc"), std::nullopt}, {Value::from_text(" 1"), std::nullopt}, {Value::from_text(""), std::nullopt},
  };
  for (const auto& c : floats) EXPECT_EQ(c.v.to_float(), c.want);

  struct TextCase {
    OwnedValue v;
    std::optional<std::string> want;
  } texts[] = {
      {Value::from_integer(-12), "-12"},
      {Value::from_float(2.0), "2"},
      {Value::from_float(0.1), "0.1"},
      {Value::from_float(1e20), "100000000000000000000"},
      {Value::from_float(-INFINITY), "-inf"},
      {Value::from_blob(std::string_view("\xFF\xFE")), std::nullopt},
      {Value::from_blob(std::string_view("hi")), "hi"},
      {Value::null(), std::nullopt},
      {Value::error(xt::ResultCode::Busy), std::nullopt},
  };
  for (const auto& c : texts) EXPECT_EQ(c.v.to_text_coerced(), c.want);

  OwnedValue custom = Value::error_with_message("went wrong");
  auto d = custom.to_error_details();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, xt::ResultCode::CustomError);
  EXPECT_EQ(d->second, "went wrong");
  OwnedValue plain = Value::error(xt::ResultCode::OutOfMemory);
  EXPECT_EQ(plain.to_error_details(), std::make_pair(xt::ResultCode::OutOfMemory, std::optional<std::string>{}));
  EXPECT_STREQ(xt::result_code_text(xt::ResultCode::CustomError), "Error ");
  EXPECT_STREQ(xt::result_code_text(xt::ResultCode::ConstraintViolation), "Constraint Violation");
  EXPECT_EQ(xt::result_code_text(static_cast<xt::ResultCode>(22)), nullptr);
}

TEST(ExtensionValues, IndexAnswerRoundTrip) {
  ext::IndexAnswer a;
  a.usages = {ext::ConstraintUsage{1, 2, true}, ext::ConstraintUsage{0, 0, false}};
  a.idx_str = "abc";
  a.estimated_cost = 1000000.0;
  a.estimated_rows = -1;
  ext::ResultCode refusal = ext::ResultCode::OK;
  auto back = ext::IndexAnswer::from_ffi(a.to_ffi(), &refusal);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->usages.size(), 2u);
  EXPECT_EQ(back->usages[0].argv_index, 2u);
  EXPECT_TRUE(back->usages[0].omit);
  EXPECT_EQ(back->usages[1].has_argv_index, 0u);
  EXPECT_EQ(back->idx_str, "abc");
  EXPECT_EQ(back->estimated_rows, -1);
  // An idx_str holding a NUL byte is dropped; a refusal code comes back as is.
  a.idx_str = std::string("a\0b", 3);
  back = ext::IndexAnswer::from_ffi(a.to_ffi(), &refusal);
  EXPECT_FALSE(back->idx_str);
  ext::IndexInfo refused{};
  refused.code = ext::ResultCode::ConstraintViolation;
  EXPECT_FALSE(ext::IndexAnswer::from_ffi(refused, &refusal));
  EXPECT_EQ(refusal, ext::ResultCode::ConstraintViolation);
}

}  // namespace
}  // namespace vantu::core
