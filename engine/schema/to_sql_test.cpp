// Canonical CREATE TABLE text: exact renderings, the round trip (reading the text back gives the
// same table), and libsqlite3 accepting every text rendered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/schema/test_support.hpp"

namespace vantu::core::schema {
namespace {

using testing::describe;

// Texts SQLite accepts, covering every part of a table definition the parser reads.
const char* kTables[] = {
    "CREATE TABLE t(a)",
    "CREATE TABLE t(a, b, c)",
    "CREATE TABLE t(id INTEGER PRIMARY KEY, x)",
    "CREATE TABLE t(id INTEGER PRIMARY KEY DESC, x)",
    "CREATE TABLE t(id INTEGER, x, PRIMARY KEY(id DESC))",
    "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, x)",
    "CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, x)",
    "CREATE TABLE t(id INTEGER, PRIMARY KEY(id) ON CONFLICT IGNORE)",
    "CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC AUTOINCREMENT))",
    "CREATE TABLE t(id BIGINT PRIMARY KEY, x)",
    "CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a, b))",
    "CREATE TABLE t(a TEXT, b INT, PRIMARY KEY(b DESC, a COLLATE NOCASE)) WITHOUT ROWID",
    "CREATE TABLE t(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
    "CREATE TABLE t(k TEXT NOT NULL PRIMARY KEY, v) WITHOUT ROWID",
    "CREATE TABLE t(a INT, b TEXT) STRICT",
    "CREATE TABLE t(a INT PRIMARY KEY, b ANY) STRICT, WITHOUT ROWID",
    "CREATE TABLE Users(Id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL DEFAULT 'x')",
    "CREATE TABLE t(a VARCHAR(255), b DECIMAL(10, 2), c DOUBLE PRECISION, d UNSIGNED BIG INT)",
    "CREATE TABLE t(a NOT NULL ON CONFLICT FAIL, b NULL)",
    "CREATE TABLE t(a UNIQUE, b UNIQUE ON CONFLICT ROLLBACK)",
    "CREATE TABLE t(a, b, UNIQUE(a, b), UNIQUE(b DESC))",
    "CREATE TABLE t(a, b, UNIQUE(a COLLATE NOCASE), UNIQUE(a))",
    "CREATE TABLE t(x UNIQUE, y, UNIQUE(x) ON CONFLICT REPLACE, UNIQUE(x COLLATE nocase), UNIQUE(y DESC), UNIQUE(y))",
    "CREATE TABLE t(x UNIQUE, y, PRIMARY KEY(x))",
    "CREATE TABLE t(x UNIQUE, y, PRIMARY KEY(x)) WITHOUT ROWID",
    "CREATE TABLE t(a TEXT COLLATE NOCASE, b TEXT COLLATE RTRIM UNIQUE, c COLLATE BINARY)",
    "CREATE TABLE t(a DEFAULT 1, b DEFAULT -2.5, c DEFAULT 'it''s', d DEFAULT x'00ff', e DEFAULT NULL)",
    "CREATE TABLE t(a DEFAULT (1 + 2), b DEFAULT CURRENT_TIMESTAMP, c DEFAULT abc, d DEFAULT TRUE)",
    "CREATE TABLE t(a CHECK(a > 0), b CONSTRAINT positive CHECK(b > 0) CHECK(b < 10))",
    "CREATE TABLE t(a, b, CHECK(a < b), CONSTRAINT named CHECK(a IS NOT NULL))",
    "CREATE TABLE t(a REFERENCES p)",
    "CREATE TABLE t(a REFERENCES p(id) ON DELETE CASCADE)",
    "CREATE TABLE t(a REFERENCES p(id) ON UPDATE SET NULL ON DELETE SET DEFAULT DEFERRABLE INITIALLY DEFERRED)",
    "CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES p(x, y) ON DELETE RESTRICT)",
    "CREATE TABLE t(a, b REFERENCES q, c REFERENCES r(z), FOREIGN KEY(a) REFERENCES p(x))",
    "CREATE TABLE t(a, FOREIGN KEY(a) REFERENCES p(x) NOT DEFERRABLE, FOREIGN KEY(a) REFERENCES p(y) DEFERRABLE INITIALLY IMMEDIATE)",
    "CREATE TABLE \"order\"(\"select\" INT, \"my col\" TEXT, \"quo\"\"te\" BLOB, PRIMARY KEY(\"select\", \"my col\"))",
    "CREATE TABLE t(\"2fa\" TEXT UNIQUE, [bracket name] INT, `back tick` REAL)",
    "CREATE TABLE MixedCase(CamelCol INTEGER PRIMARY KEY, OtherCol TEXT UNIQUE COLLATE NOCASE)",
    "CREATE TABLE t(a INT, g AS (a * 2))",
    "CREATE TABLE t(a INT, g INT GENERATED ALWAYS AS (a + 1) VIRTUAL, h AS (g * 2))",
    "CREATE TABLE t(a, b, c AS (a || b) CHECK(c IS NOT NULL))",
    "CREATE TABLE t(a INTEGER NOT NULL PRIMARY KEY ON CONFLICT ABORT UNIQUE)",
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT NOT NULL UNIQUE DEFAULT '' COLLATE NOCASE CHECK(length(a) < 100))",
    "CREATE TABLE t(a, b, c, PRIMARY KEY(c, a)) WITHOUT ROWID",
    "CREATE TABLE t(a BLOB, b REAL, c NUMERIC, d INTEGER, e TEXT)",
    "CREATE TABLE t(a INT DEFAULT 0 NOT NULL, b INT NOT NULL DEFAULT 0)",
    "CREATE TABLE t(a TEXT PRIMARY KEY COLLATE NOCASE, b)",
    "CREATE TABLE t(a TEXT, PRIMARY KEY(a COLLATE NOCASE))",
    "CREATE TABLE t(a, b, UNIQUE(a, b) ON CONFLICT IGNORE, UNIQUE(b, a))",
    "CREATE TABLE t(a INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE UNIQUE, b)",
    "CREATE TABLE t(id INTEGER PRIMARY KEY, parent INT REFERENCES t(id) ON DELETE CASCADE, name TEXT NOT NULL)",
    "CREATE TABLE t(a INT, b INT, UNIQUE(a DESC, b ASC), CHECK(a + b > 0))",
    "CREATE TABLE t(a INT CONSTRAINT nn NOT NULL CONSTRAINT uq UNIQUE)",
    "CREATE TABLE t(x INT, y INT, z INT, PRIMARY KEY(x, y, z) ON CONFLICT REPLACE) WITHOUT ROWID",
};

TEST(CanonicalText, RoundTripAndSqliteAccepts) {
  static_assert(std::size(kTables) >= 50);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* sql : kTables) {
    SCOPED_TRACE(sql);
    auto t = BTreeTable::from_sql(sql, 2);
    ASSERT_TRUE(t) << t.error().to_string();
    const std::string text = t->to_sql();
    SCOPED_TRACE(text);
    auto back = BTreeTable::from_sql(text, 2);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(describe(*back), describe(*t));
    EXPECT_EQ(back->to_sql(), text);  // the canonical text is a fixed point
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, ("DROP TABLE IF EXISTS \"" + t->name + "\"; " + text).c_str(), nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }
  sqlite3_close(db);
}

TEST(CanonicalText, ExactText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CREATE TABLE Users(Id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL DEFAULT 'x')",
       "CREATE TABLE Users (Id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL DEFAULT 'x')"},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b))", "CREATE TABLE t (a, b, PRIMARY KEY (a, b))"},
      {"CREATE TABLE t(\"order\", \"my col\", \"q\"\"x\", UNIQUE(\"order\"))",
       "CREATE TABLE t (\"order\", \"my col\", \"q\"\"x\", UNIQUE (\"order\"))"},
      {"CREATE TABLE t(x REFERENCES p)", "CREATE TABLE t (x, FOREIGN KEY (x) REFERENCES p)"},
      {"CREATE TABLE t(x REFERENCES p(id) ON DELETE CASCADE)",
       "CREATE TABLE t (x, FOREIGN KEY (x) REFERENCES p(id) ON DELETE CASCADE)"},
      {"CREATE TABLE t(k TEXT PRIMARY KEY) WITHOUT ROWID", "CREATE TABLE t (k TEXT PRIMARY KEY) WITHOUT ROWID"},
      {"CREATE TABLE t(a INT, b TEXT, PRIMARY KEY(a, b)) STRICT, WITHOUT ROWID",
       "CREATE TABLE t (a INT, b TEXT, PRIMARY KEY (a, b)) STRICT, WITHOUT ROWID"},
      {"CREATE TABLE t(x CONSTRAINT c1 CHECK(x > 0), CHECK(x < 9))",
       "CREATE TABLE t (x CONSTRAINT c1 CHECK(x > 0), CHECK(x < 9))"},
      {"CREATE TABLE t(x UNIQUE, y, UNIQUE(y))", "CREATE TABLE t (x UNIQUE, y, UNIQUE (y))"},
      {"CREATE TABLE t(a INT, g AS (a * 2))", "CREATE TABLE t (a INT, g AS (a * 2))"},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC)", "CREATE TABLE t (id INTEGER PRIMARY KEY DESC)"},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC))", "CREATE TABLE t (id INTEGER, PRIMARY KEY (id DESC))"},
      {"CREATE TABLE t(a VARCHAR(10) COLLATE NOCASE NOT NULL ON CONFLICT IGNORE)",
       "CREATE TABLE t (a VARCHAR(10) NOT NULL ON CONFLICT IGNORE COLLATE NOCASE)"},
      {"CREATE TABLE t(a DEFAULT (1 + 2), b DEFAULT abc)", "CREATE TABLE t (a DEFAULT (1 + 2), b DEFAULT 'abc')"},
  };
  for (const auto& c : cases) {
    auto t = BTreeTable::from_sql(c.in, 2);
    ASSERT_TRUE(t) << c.in << ": " << t.error().to_string();
    EXPECT_EQ(t->to_sql(), c.out) << c.in;
  }
}

TEST(CanonicalText, RowidAliasSurvivesTheRoundTrip) {
  struct Case {
    const char* sql;
    bool alias;
  } cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC)", false},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC))", true},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY)", true},
      {"CREATE TABLE t(id BIGINT PRIMARY KEY)", false},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY) WITHOUT ROWID", false},
  };
  for (const auto& c : cases) {
    auto t = BTreeTable::from_sql(c.sql, 2);
    ASSERT_TRUE(t);
    auto back = BTreeTable::from_sql(t->to_sql(), 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(t->columns[0].is_rowid_alias(), c.alias) << c.sql;
    EXPECT_EQ(back->columns[0].is_rowid_alias(), c.alias) << c.sql;
  }
}

}  // namespace
}  // namespace vantu::core::schema
