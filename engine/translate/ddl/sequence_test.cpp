// SQL sequences end to end through a connection: the values nextval hands out under each set of
// options, currval and setval, the refusals with their fixed texts, rollback, and the backing
// tables in the file, which libsqlite3 must accept and our engine must read back after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

// The rows of `sql` as "a,b;c,d;", or the error text.
std::string rows(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto st = conn->prepare(sql);
  if (!st) return st.error().to_string();
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = st->step();
    if (!r) return r.error().to_string();
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) return out;
    for (size_t i = 0; i < st->row_size(); ++i) {
      const ValueRef v = st->row_value(i);
      out += (i ? "," : "") + (v.is_null() ? std::string("NULL") : v.is_integer() ? std::to_string(v.as_integer())
                                                                                   : std::string(v.as_text()));
    }
    out += ";";
  }
  return out + "no end";
}

std::string exec(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

struct File {
  peer::TempDir dir;
  std::string path = dir.path() + "/seq.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> open() {
    DatabaseOpts opts;
    opts.attach = true;
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    EXPECT_TRUE(d) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    EXPECT_TRUE(c) << c.error().to_string();
    return *c;
  }
};

const std::string kMax = "9223372036854775807";

TEST(Sequences, NextvalStepsWrapsAndStops) {
  struct Case {
    const char* create;
    std::vector<std::string> values;  // each nextval's result, or the error
  } cases[] = {
      {"CREATE SEQUENCE s", {"1;", "2;", "3;"}},
      {"CREATE SEQUENCE s INCREMENT BY -1", {"-1;", "-2;"}},
      {"CREATE SEQUENCE s START WITH 10 INCREMENT BY 5", {"10;", "15;", "20;"}},
      {"CREATE SEQUENCE s MAXVALUE 3 CYCLE", {"1;", "2;", "3;", "1;"}},
      {"CREATE SEQUENCE s MAXVALUE 3", {"1;", "2;", "3;", "Database is full: nextval: reached maximum value of sequence \"s\""}},
      {"CREATE SEQUENCE s INCREMENT -2 MINVALUE -5 MAXVALUE -1", {"-1;", "-3;", "-5;",
                                                                   "Database is full: nextval: reached minimum value of sequence \"s\""}},
      {"CREATE SEQUENCE s INCREMENT -2 MINVALUE -5 MAXVALUE -1 CYCLE", {"-1;", "-3;", "-5;", "-1;"}},
      {"CREATE SEQUENCE s START 9223372036854775807 MAXVALUE 9223372036854775807",
       {kMax + ";", "Database is full: nextval: reached maximum value of sequence \"s\""}},
      {"CREATE SEQUENCE s START 9223372036854775806 INCREMENT 5 CYCLE MINVALUE 7", {"9223372036854775806;", "7;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    File f;
    auto conn = f.open();
    ASSERT_EQ(exec(conn, c.create), "ok");
    for (const auto& want : c.values) EXPECT_EQ(rows(conn, "SELECT nextval('s')"), want);
  }
}

TEST(Sequences, BackingTableHoldsOneStateRow) {
  File f;
  auto conn = f.open();
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE s"), "ok");
  EXPECT_EQ(rows(conn, "SELECT * FROM __vantu_internal_seq_s"), "1,0,1,1,1," + kMax + ",0;");
  EXPECT_EQ(rows(conn, "SELECT nextval('s'), nextval('S'), nextval('main.s')"), "1,2,3;");
  EXPECT_EQ(rows(conn, "SELECT * FROM __vantu_internal_seq_s"), "3,1,1,1,1," + kMax + ",0;");
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE c MAXVALUE 2 CYCLE"), "ok");
  EXPECT_EQ(rows(conn, "SELECT nextval('c'), nextval('c'), nextval('c')"), "1,2,1;");
  EXPECT_EQ(rows(conn, "SELECT * FROM __vantu_internal_seq_c"), "1,1,1,1,1,2,1;");
}

TEST(Sequences, Refusals) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE SEQUENCE z INCREMENT 0", "Parse error: INCREMENT must not be zero"},
      {"CREATE SEQUENCE z MINVALUE 5 MAXVALUE 5", "Parse error: MINVALUE (5) must be less than MAXVALUE (5)"},
      {"CREATE SEQUENCE z START 0", "Parse error: START value (0) cannot be less than MINVALUE (1)"},
      {"CREATE SEQUENCE z START 9 MAXVALUE 8", "Parse error: START value (9) cannot be greater than MAXVALUE (8)"},
      {"CREATE SEQUENCE S", "Parse error: sequence \"s\" already exists"},
      {"CREATE SEQUENCE IF NOT EXISTS s", "ok"},
      {"CREATE SEQUENCE __Vantu_Internal_AutoIncrement_t", "Parse error: sequence name \"__vantu_internal_autoincrement_t\" "
                                                           "is reserved for internal AUTOINCREMENT use"},
      {"DROP SEQUENCE nosuch", "Parse error: sequence \"nosuch\" does not exist"},
      {"DROP SEQUENCE IF EXISTS nosuch", "ok"},
      {"SELECT nextval('NoSuch')", "Parse error: sequence \"NoSuch\" does not exist"},
      {"SELECT nextval('other.s')", "Invalid argument supplied: no such database: other"},
      {"SELECT nextval(x) FROM (SELECT 's' AS x)", "Parse error: expected a string literal argument"},
      {"SELECT currval('s')", "Parse error: currval of sequence \"s\" is not yet defined in this session"},
      {"SELECT currval('nosuch')", "Parse error: sequence \"nosuch\" does not exist"},
      {"SELECT currval(1)", "Parse error: currval() requires a text argument"},
      {"SELECT setval('s', 0)", "Parse error: setval: value 0 is out of bounds for sequence \"s\" (1..9)"},
      {"SELECT setval('s', 10)", "Parse error: setval: value 10 is out of bounds for sequence \"s\" (1..9)"},
      {"SELECT setval('s', 'x')", "Parse error: setval() requires an integer value"},
      {"SELECT setval('s', 5, 1.5)", "Parse error: setval() requires an integer is_called argument"},
      {"SELECT sequence_watermark_experimental(NULL)", "NULL;"},
      {"SELECT sequence_watermark_experimental('s')", "NULL;"},
      {"SELECT sequence_watermark_experimental('nosuch')", "Parse error: sequence \"nosuch\" does not exist"},
  };
  File f;
  auto conn = f.open();
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE s MAXVALUE 9"), "ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string got = rows(conn, c.sql);
    EXPECT_EQ(got.empty() ? "ok" : got, c.want);
  }
  // None of the refusals moved the sequence.
  EXPECT_EQ(rows(conn, "SELECT nextval('s')"), "1;");
}

TEST(Sequences, CurrvalSetvalAndDrop) {
  File f;
  auto conn = f.open();
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE s"), "ok");
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"SELECT nextval('s'), currval('s'), currval('S')", "1,1,1;"},
      {"SELECT setval('s', 10)", "10;"},
      {"SELECT currval('s'), nextval('s')", "10,11;"},
      {"SELECT setval('s', 20, 0), currval('s')", "20,20;"},
      {"SELECT nextval('s'), nextval('s')", "20,21;"},
      {"SELECT value, is_called FROM __vantu_internal_seq_s", "21,1;"},
      {"DROP SEQUENCE S", ""},
      {"SELECT currval('s')", "Parse error: sequence \"s\" does not exist"},
      {"CREATE SEQUENCE s START 5", ""},
      {"SELECT currval('s')", "Parse error: currval of sequence \"s\" is not yet defined in this session"},
      {"SELECT nextval('s')", "5;"},
  };
  for (const auto& [sql, want] : steps) EXPECT_EQ(rows(conn, sql), want) << sql;
}

// A sequence lives in one database; a qualified name reaches the temporary and attached ones.
TEST(Sequences, OtherDatabases) {
  File f;
  peer::TempDir aux;
  auto conn = f.open();
  ASSERT_EQ(exec(conn, "ATTACH '" + aux.path() + "/aux.db' AS aux"), "ok");
  const std::vector<std::pair<std::string, const char*>> steps = {
      {"CREATE SEQUENCE temp.ts START 3", ""},
      {"CREATE SEQUENCE aux.s START 50", ""},
      {"CREATE SEQUENCE s", ""},
      {"SELECT nextval('temp.ts'), nextval('TEMP.ts'), currval('temp.ts')", "3,4,4;"},
      {"SELECT nextval('ts')", "Parse error: sequence \"ts\" does not exist"},
      {"SELECT nextval('aux.s'), nextval('s'), nextval('Aux.S')", "50,1,51;"},
      {"SELECT value FROM aux.__vantu_internal_seq_s", "51;"},
      {"DROP SEQUENCE aux.s", ""},
      {"SELECT nextval('aux.s')", "Parse error: sequence \"aux.s\" does not exist"},
      {"SELECT nextval('s')", "2;"},
  };
  for (const auto& [sql, want] : steps) EXPECT_EQ(rows(conn, sql), want) << sql;
}

TEST(Sequences, AdvancesBelongToTheStatementTransaction) {
  File f;
  auto conn = f.open();
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE s; CREATE TABLE t(id INTEGER PRIMARY KEY, v)"), "ok");
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"BEGIN", ""},
      {"SELECT nextval('s')", "1;"},
      {"ROLLBACK", ""},
      {"SELECT nextval('s')", "1;"},
      // Every row draws its own value; the sequence's writes count no changes and leave the
      // table's last rowid alone.
      {"INSERT INTO t(v) VALUES (nextval('s')), (nextval('s')), (nextval('s'))", ""},
      {"SELECT changes(), last_insert_rowid()", "3,3;"},
      {"SELECT id, v FROM t", "1,2;2,3;3,4;"},
      // A statement that fails undoes its advances with its rows.
      {"INSERT INTO t(id, v) VALUES (10, nextval('s')), (1, nextval('s'))", "Runtime error: UNIQUE constraint failed: t.id (19)"},
      {"SELECT nextval('s')", "5;"},
      {"BEGIN", ""},
      {"CREATE SEQUENCE r", ""},
      {"ROLLBACK", ""},
      {"SELECT nextval('r')", "Parse error: sequence \"r\" does not exist"},
      {"SELECT count(*) FROM sqlite_schema WHERE name LIKE '%seq_r'", "0;"},
  };
  for (const auto& [sql, want] : steps) EXPECT_EQ(rows(conn, sql), want) << sql;
}

// A run of an INSERT that draws a value and then fails a constraint, inside a transaction, takes
// back only its own row: the runs after it and the COMMIT go through, whether the statement is kept
// and reset between runs or prepared afresh each time. The failed run's advance goes with its row,
// except where the transaction may run beside other writers (BEGIN CONCURRENT): there the advance
// was committed on its own and its value is not handed out again. Keys: -1 fails the CHECK, NULL
// the NOT NULL, a key already in the table the UNIQUE.
TEST(Sequences, FailedRunInsideTransactionLeavesItCommittable) {
  struct Case {
    const char* begin;  // on an ordinary file; "BEGIN CONCURRENT" and "MVCC BEGIN" under MVCC
    bool kept;
    std::vector<std::optional<int64_t>> keys;
    const char* want_rows;
    const char* want_next;
  };
  const std::vector<Case> cases = {
      {"BEGIN", true, {-1, 1, 2}, "1,1;2,2;", "3;"},
      {"BEGIN", true, {1, -1, 2, 3}, "1,1;2,2;3,3;", "4;"},
      {"BEGIN", true, {1, std::nullopt, 2}, "1,1;2,2;", "3;"},
      {"BEGIN", true, {1, 1, 2}, "1,1;2,2;", "3;"},
      {"BEGIN", true, {std::nullopt, 1, -1, 1, 2}, "1,1;2,2;", "3;"},
      {"BEGIN", false, {-1, 1, 2}, "1,1;2,2;", "3;"},
      {"BEGIN", false, {1, -1, 2, 3}, "1,1;2,2;3,3;", "4;"},
      {"BEGIN", false, {1, std::nullopt, 1, 2}, "1,1;2,2;", "3;"},
      {"MVCC BEGIN", true, {1, -1, 1, 2}, "1,1;2,2;", "3;"},
      {"MVCC BEGIN", false, {-1, 1, std::nullopt, 2}, "1,1;2,2;", "3;"},
      {"BEGIN CONCURRENT", true, {1, -1, 1, 2}, "1,1;2,4;", "5;"},
      {"BEGIN CONCURRENT", false, {-1, 1, std::nullopt, 2}, "1,2;2,4;", "5;"},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    const std::string_view begin = c.begin;
    const bool mvcc = begin != "BEGIN";
    File f;
    {
      auto conn = f.open();
      if (mvcc) {
        ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      }
      ASSERT_EQ(exec(conn, "CREATE SEQUENCE s; CREATE TABLE t(k INTEGER UNIQUE NOT NULL CHECK (k >= 0), v)"), "ok");
      ASSERT_EQ(exec(conn, begin == "MVCC BEGIN" ? "BEGIN" : begin), "ok");
      const char* sql = "INSERT INTO t(k, v) VALUES (?1, nextval('s'))";
      auto kept = conn->prepare(sql);
      ASSERT_TRUE(kept) << kept.error().to_string();
      std::vector<int64_t> inserted;
      for (const auto& key : c.keys) {
        std::optional<Statement> fresh;
        if (!c.kept) {
          auto st = conn->prepare(sql);
          ASSERT_TRUE(st) << st.error().to_string();
          fresh.emplace(std::move(*st));
        }
        Statement& st = c.kept ? *kept : *fresh;
        ASSERT_TRUE(st.bind_at(1, key ? Value::integer(*key) : Value()));
        Result<StepResult> r = StepResult::IO;
        while (r && *r == StepResult::IO) {
          r = st.step();
          if (r && *r == StepResult::IO) {
            ASSERT_TRUE(conn->db()->io()->step());
          }
        }
        const bool fails = !key || *key < 0 || std::count(inserted.begin(), inserted.end(), *key) > 0;
        EXPECT_EQ(!r, fails) << (r ? "done" : r.error().to_string());
        if (!fails) inserted.push_back(*key);
        ASSERT_TRUE(st.reset());
      }
      EXPECT_EQ(exec(conn, "COMMIT"), "ok");
      EXPECT_EQ(rows(conn, "SELECT k, v FROM t ORDER BY k"), c.want_rows);
      EXPECT_EQ(rows(conn, "SELECT nextval('s')"), c.want_next);
      conn->close();
    }
    if (mvcc) continue;
    peer::Db lite(f.path, true);
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.scalar_text("SELECT group_concat(k || ',' || v, ';') FROM t") + ";", c.want_rows);
  }
}

TEST(Sequences, FilesSqliteAcceptsAndReadsBack) {
  File f;
  {
    auto conn = f.open();
    ASSERT_EQ(exec(conn, "CREATE SEQUENCE a START 100 INCREMENT 10; CREATE SEQUENCE \"Odd'Name\" MAXVALUE 5 CYCLE;"
                         "CREATE SEQUENCE gone; CREATE TABLE t(x)"),
              "ok");
    EXPECT_EQ(rows(conn, "SELECT nextval('a'), nextval('a'), nextval('odd''name'), nextval('gone')"), "100,110,1,1;");
    ASSERT_EQ(exec(conn, "DROP SEQUENCE gone"), "ok");
    conn->close();
  }
  {
    peer::Db lite(f.path, true);
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.scalar_text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema ORDER BY name)"),
              "__vantu_internal_seq_Odd'Name __vantu_internal_seq_a t");
    EXPECT_EQ(lite.scalar_text("SELECT value || ',' || is_called || ',' || inc FROM __vantu_internal_seq_a"), "110,1,10");
  }
  auto conn = f.open();
  EXPECT_EQ(rows(conn, "SELECT nextval('a'), nextval('odd''name'), nextval('ODD''NAME')"), "120,2,3;");
  EXPECT_EQ(rows(conn, "SELECT nextval('gone')"), "Parse error: sequence \"gone\" does not exist");
  ASSERT_EQ(exec(conn, "CREATE SEQUENCE gone START 7"), "ok");
  EXPECT_EQ(rows(conn, "SELECT nextval('gone')"), "7;");
}

}  // namespace
}  // namespace vantu::core
