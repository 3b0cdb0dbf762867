// Triggers end to end: each case builds a database with libsqlite3, runs the same statements on a
// copy through our connection and through libsqlite3, and compares every table's rows, whether
// each statement failed, and the stored schema rows; libsqlite3's integrity check must pass on the
// file we wrote and must read back the triggers we stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/translate/test_support.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
namespace ast = parser::ast;

struct Case {
  const char* name;
  const char* setup;                    // run by libsqlite3 on the file both sides start from
  std::vector<const char*> statements;  // run one by one on both sides
};

std::string lite_query(sqlite3* db, const std::string& sql) {
  std::string out;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return "error: " + std::string(sqlite3_errmsg(db));
  while (sqlite3_step(q) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(q); ++i) {
      const auto* txt = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
      out += (i ? "," : "") + std::string(txt ? txt : "NULL");
    }
    out += ";";
  }
  sqlite3_finalize(q);
  return out;
}

std::string lite_rows(sqlite3* db) {
  std::string out;
  std::vector<std::string> tables;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name", -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  for (const auto& t : tables) out += t + ":" + lite_query(db, "SELECT rowid, * FROM \"" + t + "\" ORDER BY rowid") + "\n";
  out += lite_query(db, "SELECT type, name, tbl_name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name");
  return out;
}

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  peer::TempDir dir;
  const std::string ref = dir.path() + "/ref.db", ours = dir.path() + "/ours.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ref.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, c.setup, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  std::filesystem::copy_file(ref, ours);

  std::vector<bool> theirs, mine;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ref.c_str(), &db), SQLITE_OK);
    for (const char* s : c.statements) theirs.push_back(sqlite3_exec(db, s, nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_close(db);
  }
  std::vector<std::string> errors;
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), ours);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn) << conn.error().to_string();
    for (const char* s : c.statements) {
      bool ok = true;
      std::string error;
      auto st = (*conn)->prepare(s);
      if (!st) {
        ok = false;
        error = st.error().to_string();
      } else {
        for (;;) {
          auto r = st->step();
          if (!r) {
            ok = false;
            error = r.error().to_string();
            break;
          }
          if (*r == StepResult::IO) {
            ASSERT_TRUE((*db)->io()->step());
            continue;
          }
          if (*r == StepResult::Done) break;
        }
      }
      mine.push_back(ok);
      errors.push_back(error);
    }
    auto ck = (*conn)->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
    ASSERT_TRUE(ck) << ck.error().to_string();
  }
  for (size_t i = 0; i < c.statements.size(); ++i)
    EXPECT_EQ(mine[i], theirs[i]) << c.statements[i] << ": " << errors[i];
  sqlite3 *a = nullptr, *b = nullptr;
  sqlite3_open(ref.c_str(), &a);
  sqlite3_open(ours.c_str(), &b);
  EXPECT_EQ(lite_rows(b), lite_rows(a));
  EXPECT_EQ(lite_query(b, "PRAGMA integrity_check"), "ok;");
  sqlite3_close(a);
  sqlite3_close(b);
}

TEST(Trigger, FiringAgreesWithSqlite) {
  const std::vector<Case> cases = {
      {"before and after, every event, with indexes touched by the body",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b UNIQUE); CREATE INDEX ta ON t(a);"
       "CREATE TABLE log(w, x, y); CREATE INDEX lx ON log(x);"
       "CREATE TRIGGER bi BEFORE INSERT ON t BEGIN INSERT INTO log VALUES ('bi', new.id, new.a); END;"
       "CREATE TRIGGER ai AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('ai', new.rowid, new.b); END;"
       "CREATE TRIGGER bu BEFORE UPDATE OF a ON t BEGIN INSERT INTO log VALUES ('bu', old.a, new.a); END;"
       "CREATE TRIGGER au AFTER UPDATE ON t WHEN new.b IS NOT old.b BEGIN INSERT INTO log VALUES ('au', old.b, new.b); END;"
       "CREATE TRIGGER bd BEFORE DELETE ON t BEGIN INSERT INTO log VALUES ('bd', old.id, old._rowid_); END;"
       "CREATE TRIGGER ad AFTER DELETE ON t BEGIN DELETE FROM log WHERE x = old.a; END;",
       {"INSERT INTO t(a, b) VALUES (1, 'x'), (2, 'y')", "INSERT INTO t VALUES (7, 3, 'z')", "UPDATE t SET a = a + 10",
        "UPDATE t SET b = 'w' WHERE id = 7", "UPDATE t SET b = 'x' WHERE id = 7", "DELETE FROM t WHERE a > 11"}},
      {"a BEFORE UPDATE trigger that changes the row it fires for",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE INDEX tb ON t(b); CREATE INDEX tab ON t(a, b);"
       "INSERT INTO t VALUES (1, 1, 1), (2, 2, 2);"
       "CREATE TRIGGER bu BEFORE UPDATE OF a ON t BEGIN UPDATE t SET b = b * 100 WHERE id = old.id; END;",
       {"UPDATE t SET a = a + 1", "UPDATE t SET a = 0 WHERE id = 2"}},
      {"a BEFORE trigger that deletes the row it fires for",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a); CREATE INDEX ta ON t(a); INSERT INTO t VALUES (1, 1), (2, 2), (3, 3);"
       "CREATE TABLE gone(id);"
       "CREATE TRIGGER bu BEFORE UPDATE ON t WHEN old.id = 2 BEGIN DELETE FROM t WHERE id = old.id; END;"
       "CREATE TRIGGER bd BEFORE DELETE ON t WHEN old.id = 3 BEGIN DELETE FROM t WHERE id = 3; END;"
       "CREATE TRIGGER ad AFTER DELETE ON t BEGIN INSERT INTO gone VALUES (old.id); END;",
       {"UPDATE t SET a = a * 10", "DELETE FROM t WHERE id > 0"}},
      {"RAISE ignores rows and aborts statements",
       "CREATE TABLE t(v); CREATE TABLE audit(v);"
       "CREATE TRIGGER neg BEFORE INSERT ON t WHEN new.v < 0 BEGIN SELECT RAISE(IGNORE); END;"
       "CREATE TRIGGER big AFTER INSERT ON t WHEN new.v > 100 BEGIN SELECT RAISE(ABORT, 'too big'); END;"
       "CREATE TRIGGER aud AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (new.v); END;",
       {"INSERT INTO t VALUES (1), (-2), (3)", "INSERT INTO t VALUES (4), (500)", "BEGIN", "INSERT INTO t VALUES (5)",
        "INSERT INTO t VALUES (6), (600)", "COMMIT"}},
      {"recursion stops after one level; mutual triggers fire once per row",
       "CREATE TABLE s(n); CREATE TABLE p(x); CREATE TABLE q(x);"
       "CREATE TRIGGER grow AFTER INSERT ON s BEGIN INSERT INTO s VALUES (new.n + 1); END;"
       "CREATE TRIGGER pq AFTER INSERT ON p BEGIN INSERT INTO q VALUES (new.x * 10); END;"
       "CREATE TRIGGER qp AFTER INSERT ON q BEGIN INSERT INTO p VALUES (new.x + 1); END;",
       {"INSERT INTO s VALUES (1), (10)", "INSERT INTO p VALUES (1)", "INSERT INTO q VALUES (5)"}},
      {"the statement's OR clause reaches the body",
       "CREATE TABLE u(k UNIQUE, v); CREATE TABLE w(k UNIQUE, n); INSERT INTO w VALUES (1, 0);"
       "CREATE TRIGGER cp AFTER INSERT ON u BEGIN INSERT OR IGNORE INTO w VALUES (new.k, 1); END;",
       {"INSERT INTO u VALUES (1, 'a')", "INSERT OR REPLACE INTO u VALUES (1, 'b')", "INSERT INTO u VALUES (2, 'c')"}},
      {"triggers of one event and time fire newest first",
       "CREATE TABLE t(a); CREATE TABLE log(w);"
       "CREATE TRIGGER first BEFORE INSERT ON t BEGIN INSERT INTO log VALUES ('first ' || new.a); END;"
       "CREATE TRIGGER second BEFORE INSERT ON t BEGIN INSERT INTO log VALUES ('second ' || new.a); END;"
       "CREATE TRIGGER third AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('third ' || new.a); END;",
       {"INSERT INTO t VALUES (1), (2)"}},
      {"create and drop",
       "CREATE TABLE t(a); CREATE TABLE \"Odd'Name\"(a);",
       {"CREATE TRIGGER Tr AFTER INSERT ON T BEGIN SELECT 1; END", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
        "CREATE TRIGGER IF NOT EXISTS TR AFTER INSERT ON t BEGIN SELECT 1; END",
        "CREATE TRIGGER \"q'x\" BEFORE DELETE ON \"Odd'Name\" BEGIN DELETE FROM t; END",
        "CREATE TRIGGER x AFTER INSERT ON nosuch BEGIN SELECT 1; END",
        "CREATE TRIGGER y AFTER INSERT ON sqlite_sequence BEGIN SELECT 1; END", "DROP TRIGGER TR", "DROP TRIGGER tr",
        "DROP TRIGGER IF EXISTS tr", "INSERT INTO t VALUES (1)", "DELETE FROM \"Odd'Name\"", "DROP TABLE \"Odd'Name\"",
        "DROP TRIGGER \"q'x\""}},
  };
  for (const Case& c : cases) run_case(c);
}

// A TEMP trigger may be aimed at a table of an attached database, written with the database's name
// or reaching it through the search order; it fires for that table only, as in libsqlite3.
TEST(Trigger, TempTriggersOnAttachedTablesFire) {
  const std::vector<const char*> statements = {
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.t(a)",
      "CREATE TABLE aux.u(a)",
      "CREATE TABLE log(x)",
      "CREATE TEMP TRIGGER tt AFTER INSERT ON aux.t BEGIN INSERT INTO log VALUES (new.a); END",
      "CREATE TEMP TRIGGER tu BEFORE DELETE ON u BEGIN INSERT INTO log VALUES (old.a * 10); END",
      "INSERT INTO aux.t VALUES (1)",
      "INSERT INTO u VALUES (2)",
      "DELETE FROM aux.u",
      "CREATE TABLE t(a)",
      "INSERT INTO t VALUES (3)",
      "INSERT INTO aux.t VALUES (4)",
      "UPDATE aux.t SET a = a + 1",
      // A TEMP trigger goes with the table it is on.
      "DROP TABLE aux.t",
      "CREATE TABLE aux.t(a)",
      "INSERT INTO aux.t VALUES (9)",
  };
  const std::string query = "SELECT x FROM log ORDER BY rowid";
  std::string theirs;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const char* s : statements) {
      char* err = nullptr;
      EXPECT_EQ(sqlite3_exec(db, s, nullptr, nullptr, &err), SQLITE_OK) << s << ": " << (err ? err : "");
      sqlite3_free(err);
    }
    theirs = lite_query(db, query);
    sqlite3_close(db);
  }
  EXPECT_EQ(theirs, "1;20;4;");
  auto db = Database::open_file(std::make_shared<MemoryIO>(), "main.db", OpenFlags::Create, DatabaseOpts{.attach = true});
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  for (const char* s : statements) {
    auto r = (*conn)->execute(s);
    EXPECT_TRUE(r) << s << ": " << r.error().to_string();
  }
  EXPECT_EQ(test_sql::rows(*conn, query), theirs);
}

// Foreign keys on files: the rows left and whether each statement failed agree with libsqlite3,
// and the file we wrote passes its integrity check (child and parent indexes included).
TEST(ForeignKey, ActionsAndCountersAgreeWithSqlite) {
  const std::vector<Case> cases = {
      {"cascading tree with indexes, REPLACE of a parent, deferred keys across statements",
       "CREATE TABLE node(id INTEGER PRIMARY KEY, up REFERENCES node ON DELETE CASCADE, tag UNIQUE);"
       "CREATE INDEX node_up ON node(up);"
       "CREATE TABLE leaf(id INTEGER PRIMARY KEY, node_id REFERENCES node(id) ON DELETE SET NULL, v);"
       "CREATE INDEX leaf_node ON leaf(node_id, v);"
       "CREATE TABLE later(id INTEGER PRIMARY KEY, node_tag REFERENCES node(tag) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO node VALUES (1, NULL, 'a'), (2, 1, 'b'), (3, 2, 'c'), (4, 1, 'd'), (5, NULL, 'e');"
       "INSERT INTO leaf VALUES (1, 3, 'x'), (2, 4, 'y'), (3, 5, 'z');",
       {"PRAGMA foreign_keys = ON", "DELETE FROM node WHERE id = 2", "INSERT OR REPLACE INTO node VALUES (6, NULL, 'd')",
        "INSERT INTO leaf VALUES (4, 99, 'w')", "BEGIN", "INSERT INTO later VALUES (1, 'q')", "COMMIT",
        "INSERT INTO node VALUES (7, 5, 'q')", "COMMIT", "UPDATE node SET tag = 'r' WHERE id = 7", "COMMIT",
        "ROLLBACK"}},
      {"an UPDATE OR REPLACE whose cascade deletes the row being updated",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, p REFERENCES t(id) ON DELETE CASCADE);"
       "CREATE INDEX tp ON t(p);"
       "INSERT INTO t VALUES (1, 'a', NULL), (2, 'b', 1), (3, 'c', NULL), (4, 'd', 3);",
       {"PRAGMA foreign_keys = ON", "UPDATE OR REPLACE t SET u = 'a' WHERE id = 2",
        "UPDATE OR REPLACE t SET u = 'c', p = NULL WHERE id = 4"}},
      {"UPSERT: a BEFORE UPDATE trigger changes a column the SET list leaves alone",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE INDEX tb ON t(b); CREATE INDEX tab ON t(a, b);"
       "CREATE TABLE c(id INTEGER PRIMARY KEY, t_id REFERENCES t ON UPDATE CASCADE); CREATE INDEX ct ON c(t_id);"
       "INSERT INTO t VALUES (1, 1, 1), (2, 2, 2); INSERT INTO c VALUES (1, 1), (2, 2);"
       "CREATE TRIGGER bu BEFORE UPDATE OF a ON t BEGIN UPDATE t SET b = b * 100 WHERE id = old.id; END;",
       {"PRAGMA foreign_keys = ON", "INSERT INTO t VALUES (1, 5, 5) ON CONFLICT(id) DO UPDATE SET a = excluded.a",
        "INSERT INTO t VALUES (2, 0, 0) ON CONFLICT(id) DO UPDATE SET id = 20",
        "INSERT INTO t VALUES (20, 0, 0) ON CONFLICT(id) DO UPDATE SET id = 1"}},
  };
  for (const auto& c : cases) run_case(c);
}

// The parent side of a foreign key seeks the child rows through an index over the child columns
// only when the index orders its entries as the parent key compares; otherwise it scans.
TEST(ForeignKey, ParentProbesSeekOnlyAFittingChildIndex) {
  struct C {
    const char* child;
    bool seeks;
  } cases[] = {
      {"CREATE TABLE c(x INTEGER REFERENCES p(k)); CREATE INDEX cx ON c(x)", true},
      {"CREATE TABLE c(x INTEGER REFERENCES p(k)); CREATE INDEX cx ON c(x DESC)", true},
      {"CREATE TABLE c(x INTEGER REFERENCES p(k))", false},
      {"CREATE TABLE c(x REFERENCES p(k)); CREATE INDEX cx ON c(x)", false},  // typeless: compared as a number
      {"CREATE TABLE c(x INTEGER REFERENCES p(k)); CREATE INDEX cx ON c(x) WHERE x > 0", false},
      {"CREATE TABLE c(x INTEGER, y, FOREIGN KEY (x) REFERENCES p(k)); CREATE INDEX cx ON c(y, x)", false},
      {"CREATE TABLE c(x TEXT REFERENCES q(n)); CREATE INDEX cx ON c(x)", false},  // NOCASE parent, BINARY index
      {"CREATE TABLE c(x TEXT REFERENCES q(n)); CREATE INDEX cx ON c(x COLLATE NOCASE)", true},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.child);
    peer::TempDir dir;
    auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/fk.db");
    ASSERT_TRUE(db);
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON; CREATE TABLE p(k INTEGER PRIMARY KEY);"
                                 "CREATE TABLE q(n TEXT COLLATE NOCASE PRIMARY KEY);"));
    ASSERT_TRUE((*conn)->execute(c.child));
    const bool on_p = std::string(c.child).find("REFERENCES p") != std::string::npos;
    auto st = (*conn)->prepare(on_p ? "EXPLAIN DELETE FROM p WHERE k = 1" : "EXPLAIN DELETE FROM q WHERE rowid = 1");
    ASSERT_TRUE(st) << st.error().to_string();
    bool seeks = false;
    while (true) {
      auto r = st->step();
      ASSERT_TRUE(r) << r.error().to_string();
      if (*r == StepResult::IO) {
        (*db)->io()->step();
        continue;
      }
      if (*r == StepResult::Done) break;
      if (st->row_value(1).is_text() && st->row_value(1).as_text() == "IdxGT") seeks = true;
    }
    EXPECT_EQ(seeks, c.seeks);
  }
}

TEST(Trigger, StoredTextIsCanonical) {
  struct C {
    const char* written;
    const char* stored;
  } cases[] = {
      {"create trigger Tr insert on T begin select 1; end", "CREATE TRIGGER Tr INSERT ON T BEGIN SELECT 1; END"},
      {"CREATE TEMP TRIGGER IF NOT EXISTS main.a AFTER UPDATE OF x, \"y z\" ON main.t FOR EACH ROW WHEN new.x > 1 "
       "BEGIN UPDATE t SET x = 0; DELETE FROM t WHERE x = old.x; END",
       "CREATE TEMP TRIGGER IF NOT EXISTS a AFTER UPDATE OF x, \"y z\" ON main.t FOR EACH ROW WHEN new.x > 1 "
       "BEGIN UPDATE t SET x = 0; DELETE FROM t WHERE x = old.x; END"},
      {"CREATE TRIGGER b BEFORE DELETE ON t BEGIN INSERT INTO log VALUES (old.a); END",
       "CREATE TRIGGER b BEFORE DELETE ON t BEGIN INSERT INTO log VALUES (old.a); END"},
  };
  for (const C& c : cases) {
    ast::Stmt st = testing::parse_stmt(c.written);
    EXPECT_EQ(trigger::create_trigger_to_sql(*st.get_if<ast::Stmt::CreateTrigger>()), c.stored);
  }
}

// The rows of a query as "v,v;" text, or the error's text.
std::string rows_of(Database& db, Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return st.error().to_string();
  std::string out;
  while (true) {
    auto r = st->step();
    if (!r) return r.error().to_string();
    if (*r == StepResult::IO) {
      db.io()->step();
      continue;
    }
    if (*r == StepResult::Done) return out;
    for (size_t i = 0; i < st->row_size(); ++i) out += (i ? "," : "") + testing::show(st->row_value(i));
    out += ";";
  }
}

// Custom-typed columns of a STRICT table: trigger bodies and WHEN clauses see NEW and OLD in the
// form queries show (a uuid as its text), and foreign-key actions find the children of a parent
// keyed by such a column. Each case runs its statements on a fresh file and reads `check` back.
TEST(Trigger, CustomTypedColumnsInTriggersAndForeignKeys) {
  const char* kSetup =
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE p(id uuid PRIMARY KEY, n INTEGER, at TEXT) STRICT;"
      "CREATE TABLE c(pid uuid REFERENCES p(id) ON DELETE CASCADE ON UPDATE CASCADE, v INTEGER) STRICT;"
      "CREATE TABLE r(pid uuid REFERENCES p(id) ON DELETE RESTRICT) STRICT;"
      "CREATE TABLE log(what TEXT, x ANY) STRICT;"
      "INSERT INTO p VALUES ('00000000-0000-4000-8000-000000000001', 1, 'old'),"
      "                     ('00000000-0000-4000-8000-000000000002', 2, 'old');"
      "INSERT INTO c VALUES ('00000000-0000-4000-8000-000000000001', 10), ('00000000-0000-4000-8000-000000000002', 20);";
  struct C {
    const char* statements;
    const char* check;
    const char* want;
  } cases[] = {
      // A touch trigger finds its own row through NEW.id.
      {"CREATE TRIGGER touch AFTER UPDATE OF n ON p BEGIN UPDATE p SET at = 'new' WHERE id = NEW.id; END;"
       "UPDATE p SET n = 5 WHERE n = 1",
       "SELECT id, at FROM p ORDER BY n",
       "text '00000000-0000-4000-8000-000000000002',text 'old';text '00000000-0000-4000-8000-000000000001',text 'new';"},
      // NEW and OLD in every firing position, and in WHEN.
      {"CREATE TRIGGER bi BEFORE INSERT ON p BEGIN INSERT INTO log VALUES ('bi', NEW.id); END;"
       "CREATE TRIGGER ai AFTER INSERT ON p WHEN NEW.id = '00000000-0000-4000-8000-000000000003' "
       "BEGIN INSERT INTO log VALUES ('ai', NEW.id); END;"
       "CREATE TRIGGER bu BEFORE UPDATE ON p BEGIN INSERT INTO log VALUES ('bu', OLD.id || '>' || NEW.id); END;"
       "CREATE TRIGGER bd BEFORE DELETE ON p BEGIN INSERT INTO log VALUES ('bd', OLD.id); END;"
       "CREATE TRIGGER ad AFTER DELETE ON p WHEN OLD.id = '00000000-0000-4000-8000-000000000003' "
       "BEGIN INSERT INTO log VALUES ('ad', OLD.id); END;"
       "INSERT INTO p VALUES ('00000000-0000-4000-8000-000000000003', 3, '');"
       "UPDATE p SET n = 4 WHERE n = 3; DELETE FROM p WHERE n = 4",
       "SELECT what, x FROM log ORDER BY rowid",
       "text 'bi',text '00000000-0000-4000-8000-000000000003';text 'ai',text '00000000-0000-4000-8000-000000000003';"
       "text 'bu',text '00000000-0000-4000-8000-000000000003>00000000-0000-4000-8000-000000000003';"
       "text 'bd',text '00000000-0000-4000-8000-000000000003';text 'ad',text '00000000-0000-4000-8000-000000000003';"},
      // ON DELETE CASCADE removes the children of the deleted parent only.
      {"DELETE FROM p WHERE n = 1", "SELECT pid, v FROM c", "text '00000000-0000-4000-8000-000000000002',int 20;"},
      // ON UPDATE CASCADE moves the children to the new key.
      {"UPDATE p SET id = '00000000-0000-4000-8000-000000000009' WHERE n = 2", "SELECT pid, v FROM c ORDER BY v",
       "text '00000000-0000-4000-8000-000000000001',int 10;text '00000000-0000-4000-8000-000000000009',int 20;"},
      // RESTRICT refuses while a child holds the key; the parent row stays.
      {"INSERT INTO r VALUES ('00000000-0000-4000-8000-000000000001'); DELETE FROM p WHERE n = 1",
       "SELECT count(*) FROM p", "int 2;"},
      // A child key no parent has is refused.
      {"INSERT INTO c VALUES ('00000000-0000-4000-8000-00000000000f', 1)", "SELECT count(*) FROM c", "int 2;"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.statements);
    peer::TempDir dir;
    auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/typed.db", OpenFlags::Create,
                                  DatabaseOpts{.custom_types = true});
    ASSERT_TRUE(db);
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    auto setup = (*conn)->execute(kSetup);
    ASSERT_TRUE(setup) << setup.error().to_string();
    (void)(*conn)->execute(c.statements);
    EXPECT_EQ(rows_of(**db, **conn, c.check), c.want);
  }
}

}  // namespace
}  // namespace vantu::core
