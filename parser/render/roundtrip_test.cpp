// Parse -> render -> parse gives back the same tree, over the shared sqllogictest corpus and over
// the engine's own dialect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "parser/render/implicit_names.hpp"
#include "parser/render/render.hpp"
#include "parser/render/slt_records.hpp"

namespace vantu::parser::render {
namespace {

// Checks one SQL text; returns false (with a test failure) when its round trip breaks. Texts
// that do not parse are not round-trip material and return true with `parsed` untouched.
bool round_trips(const std::string& sql, const std::string& where, size_t& parsed) {
  Parser p(sql);
  while (true) {
    auto cmd = p.next_cmd();
    if (!cmd || !*cmd) return true;
    ++parsed;
    const ast::Cmd& original = **cmd;
    std::string text = to_sql(original);
    Parser again(text);
    auto reparsed = again.next_cmd();
    if (!reparsed || !*reparsed) {
      ADD_FAILURE() << where << ": rendered text does not parse: "
                    << (reparsed ? std::string("no command") : reparsed.error().to_string()) << "\n  original: " << sql
                    << "\n  rendered: " << text;
      return false;
    }
    auto trailing = again.next_cmd();
    if (!trailing || *trailing) {
      ADD_FAILURE() << where << ": rendered text holds more than one command\n  rendered: " << text;
      return false;
    }
    ast::Cmd a = original;
    ast::Cmd b = **reparsed;
    testing::normalize_implicit_names(a);
    testing::normalize_implicit_names(b);
    if (!(a == b)) {
      ADD_FAILURE() << where << ": reparsed tree differs\n  original: " << sql << "\n  rendered: " << text
                    << "\n  again:    " << to_sql(**reparsed);
      return false;
    }
    // The rendering of the reparsed tree is the same text: rendering is canonical.
    std::string text2 = to_sql(**reparsed);
    if (text2 != text) {
      ADD_FAILURE() << where << ": rendering is not stable\n  first:  " << text << "\n  second: " << text2;
      return false;
    }
  }
}

TEST(RoundTrip, SqlLogicTestCorpus) {
  const std::filesystem::path root = std::filesystem::path(VANTU_SHARED_DIR) / "sqllogictest";
  ASSERT_TRUE(std::filesystem::exists(root)) << root;
  size_t parsed = 0, failures = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".test") continue;
    for (const auto& r : testing::read_slt_records(entry.path())) {
      std::string where = r.file + ":" + std::to_string(r.line);
      if (!round_trips(r.sql, where, parsed) && ++failures >= 20) FAIL() << "too many failures";
    }
  }
  EXPECT_GT(parsed, 10000u);
}

// The C++ string literals of a source file (adjacent literals joined, simple escapes undone).
std::vector<std::string> string_literals(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string src = buf.str();
  std::vector<std::string> out;
  std::string current;
  bool open = false;  // a literal was read and may continue with an adjacent one
  size_t i = 0;
  while (i < src.size()) {
    char ch = src[i];
    if (ch == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
      continue;
    }
    if (ch == '\'' ) {  // character literal
      i += (i + 1 < src.size() && src[i + 1] == '\\') ? 4 : 3;
      continue;
    }
    if (ch == '"' && (i == 0 || src[i - 1] != 'R')) {
      ++i;
      std::string lit;
      while (i < src.size() && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < src.size()) {
          char e = src[i + 1];
          lit += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          i += 2;
        } else {
          lit += src[i++];
        }
      }
      ++i;
      current += lit;
      open = true;
      continue;
    }
    if (open && !std::isspace(static_cast<unsigned char>(ch))) {
      out.push_back(std::move(current));
      current.clear();
      open = false;
    }
    ++i;
  }
  if (open) out.push_back(std::move(current));
  return out;
}

bool starts_like_sql(const std::string& text) {
  static const char* kWords[] = {"SELECT", "VALUES", "WITH", "CREATE", "INSERT", "REPLACE", "UPDATE", "DELETE",
                                 "DROP", "ALTER", "PRAGMA", "ATTACH", "DETACH", "BEGIN", "COMMIT", "END",
                                 "ROLLBACK", "SAVEPOINT", "RELEASE", "VACUUM", "ANALYZE", "REINDEX", "OPTIMIZE",
                                 "EXPLAIN"};
  size_t end = 0;
  while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
  std::string word = text.substr(0, end);
  for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const char* w : kWords)
    if (word == w) return true;
  return false;
}

// Every statement the parser's own tests feed it (their SQL string literals) round-trips too.
TEST(RoundTrip, ParserTestStatements) {
  const std::filesystem::path dir = std::filesystem::path(VANTU_SOURCE_DIR) / "parser" / "parse";
  ASSERT_TRUE(std::filesystem::exists(dir)) << "no parser tests at " << dir;
  size_t parsed = 0, failures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with("_test.cpp")) continue;
    for (const std::string& sql : string_literals(entry.path())) {
      if (!starts_like_sql(sql)) continue;
      if (!round_trips(sql, file, parsed) && ++failures >= 20) FAIL() << "too many failures";
    }
  }
  RecordProperty("statements", static_cast<int>(parsed));
  // The parser's tests hold close to 200 such statements; far fewer means the extraction broke.
  EXPECT_GT(parsed, 150u);
}

// Declared types whose words were written in brackets, or need them, render in a form that reads
// back as the same type, and that form renders the same way again.
TEST(RoundTrip, DeclaredTypesInBrackets) {
  struct Case {
    const char* sql;
    const char* rendered;
  } cases[] = {
      {"CREATE TABLE t10(\"col.1\" [char.3])", "CREATE TABLE t10 (\"col.1\" [char.3])"},
      {"CREATE TABLE t(a [select])", "CREATE TABLE t (a [select])"},
      {"SELECT CAST(x AS [a.b]) AS y", "SELECT CAST (x AS [a.b]) AS y"},
      {"SELECT CAST(x AS [1]) AS y", "SELECT CAST (x AS [1]) AS y"},
      {"CREATE TABLE t(a [a\"b])", "CREATE TABLE t (a [a\"b])"},
      {"CREATE TABLE t(a INT[3])", "CREATE TABLE t (a INT [3])"},
      {"CREATE TABLE t(a INT[ ])", "CREATE TABLE t (a INT [ ])"},
      {"CREATE TABLE t(a [ lead] [trail ] [b c] \"d e\" [x.y] z)",
       "CREATE TABLE t (a [ lead] trail [ b] c \"d e\" [x.y] z)"},
      {"CREATE TABLE t(a [union] [without] [generated] always AS (1), b)",
       "CREATE TABLE t (a [union without generated] always AS (1), b)"},
      {"CREATE TABLE t(a [INT] [2] (10)[][])", "CREATE TABLE t (a INT [2] (10)[][])"},
      {"CREATE TABLE t(a 'quoted word' [two words])", "CREATE TABLE t (a 'quoted word' two words)"},
  };
  for (const auto& c : cases) {
    Parser p(c.sql);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd && *cmd) << c.sql;
    const std::string text = to_sql(**cmd);
    EXPECT_EQ(text, c.rendered) << c.sql;
    size_t parsed = 0;
    EXPECT_TRUE(round_trips(c.sql, c.sql, parsed));
    EXPECT_EQ(parsed, 1u) << c.sql;
  }
}

// Statements of the engine's own dialect and the corners of the shared one.
TEST(RoundTrip, Dialect) {
  const char* cases[] = {
      // Custom types, structs, unions, domains and sequences.
      "CREATE TYPE money BASE integer",
      "CREATE TYPE IF NOT EXISTS money (p integer, q) BASE integer ENCODE value * 100 DECODE value / 100 "
      "OPERATOR '+' add_money OPERATOR '<' (money) -> money_lt OPERATOR '=' DEFAULT 0",
      "CREATE TYPE point AS STRUCT (x REAL, y REAL)",
      "CREATE TYPE shape AS UNION (circle REAL, box point, tags TEXT[])",
      "CREATE TYPE nested AS STRUCT (inner STRUCT (a INT, b TEXT), n INT)",
      "CREATE TYPE \"Quoted Type\" BASE text",
      "CREATE TYPE quoted_op BASE text OPERATOR 'a''b' f",
      "SELECT type FROM type WHERE domain = strict AND rowid = stored",
      "DROP TYPE money",
      "DROP TYPE IF EXISTS \"Quoted Type\"",
      "CREATE DOMAIN positive AS integer CHECK (value > 0)",
      "CREATE DOMAIN IF NOT EXISTS small AS integer DEFAULT 1 NOT NULL CHECK (value > 0) CONSTRAINT lim CHECK (value < 100)",
      "DROP DOMAIN IF EXISTS small",
      "CREATE SEQUENCE s",
      "CREATE SEQUENCE IF NOT EXISTS main.s START WITH -5 INCREMENT BY 2 MINVALUE -10 MAXVALUE 100 CYCLE",
      "DROP SEQUENCE IF EXISTS s",
      // Arrays.
      "CREATE TABLE t (a INT[], b TEXT[][], c NUMERIC(10, 2)[])",
      "SELECT ARRAY[1, 2, 3], a[1], a[1:2], a @> b, a && b FROM t",
      "SELECT CAST(x AS INT[]) FROM t",
      // Materialized views and index methods.
      "CREATE MATERIALIZED VIEW IF NOT EXISTS mv (a, b) AS SELECT a, count(*) FROM t GROUP BY a",
      "CREATE INDEX i ON t USING fts (a, b) WITH (tokenizer = 'ascii', k = 1)",
      "CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t (a COLLATE nocase DESC, b) WHERE a > 0",
      "OPTIMIZE INDEX main.i",
      "OPTIMIZE INDEX",
      // Tables.
      "CREATE TEMPORARY TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY DESC ON CONFLICT FAIL AUTOINCREMENT, "
      "a TEXT NOT NULL ON CONFLICT ABORT DEFAULT 'x' COLLATE nocase, b NULL UNIQUE CHECK (b > 0), "
      "c INT GENERATED ALWAYS AS (a * 2) STORED, d AS (b + 1) VIRTUAL, e AS (b), "
      "f REFERENCES p (id) ON DELETE CASCADE ON UPDATE SET NULL MATCH simple DEFERRABLE INITIALLY DEFERRED, "
      "g DEFAULT -1, h DEFAULT (1 + 2), i DEFAULT CURRENT_TIMESTAMP, j DEFAULT TRUE, k VARCHAR(10), "
      "CONSTRAINT pk PRIMARY KEY (id, a DESC) ON CONFLICT REPLACE, UNIQUE (a, b), CHECK (a <> b), "
      "FOREIGN KEY (b, c) REFERENCES p NOT DEFERRABLE INITIALLY IMMEDIATE)",
      "CREATE TABLE t (a INTEGER PRIMARY KEY, b) without  RowId",
      "CREATE TABLE t (a INT PRIMARY KEY) WITHOUT ROWID, STRICT",
      "CREATE TABLE t (a INT) STRICT",
      "CREATE TABLE t (a, PRIMARY KEY (a AUTOINCREMENT))",
      "CREATE TABLE t AS SELECT 1 AS x",
      "CREATE TABLE \"select\" (\"from\" INT, [where] TEXT, `group` REAL, 'order' BLOB, type INT, \"1a\" INT)",
      "CREATE TABLE t (\"true\" INT, [false] INT)",
      "CREATE VIRTUAL TABLE v USING fts5 (a, b, tokenize = 'porter ascii')",
      "CREATE VIRTUAL TABLE IF NOT EXISTS v USING m",
      // ALTER and DROP.
      "ALTER TABLE t ADD b INT DEFAULT 0",
      "ALTER TABLE main.t RENAME TO u",
      "ALTER TABLE t RENAME a TO b",
      "ALTER TABLE t DROP COLUMN a",
      "ALTER TABLE t ALTER COLUMN a TO a TEXT NOT NULL",
      "DROP TABLE IF EXISTS main.t",
      "DROP VIEW v",
      "DROP INDEX IF EXISTS i",
      "DROP TRIGGER tr",
      // Triggers.
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END",
      "CREATE TEMP TRIGGER IF NOT EXISTS tr BEFORE UPDATE OF a, b ON main.t FOR EACH ROW WHEN new.a > 0 BEGIN "
      "UPDATE OR IGNORE u SET x = new.a, (y, z) = (1, 2) WHERE id = old.id; DELETE FROM v WHERE k = old.a; "
      "SELECT RAISE(ABORT, 'no'); INSERT OR REPLACE INTO w (a) SELECT 1 WHERE 1 ON CONFLICT (a) DO NOTHING; END",
      "CREATE TRIGGER tr INSTEAD OF DELETE ON v BEGIN SELECT RAISE(IGNORE); END",
      // Transactions and maintenance.
      "BEGIN", "BEGIN DEFERRED TRANSACTION tx", "BEGIN CONCURRENT", "COMMIT TRANSACTION tx", "END",
      "ROLLBACK TRANSACTION TO SAVEPOINT s", "SAVEPOINT s", "RELEASE SAVEPOINT s",
      "ATTACH DATABASE 'x.db' AS x KEY 'secret'", "DETACH DATABASE x", "VACUUM", "VACUUM main INTO 'f.db'",
      "ANALYZE main.t", "REINDEX", "REINDEX main.i", "PRAGMA cache_size = -2000", "PRAGMA main.table_info(t)",
      "PRAGMA journal_mode = wal", "PRAGMA foreign_keys = on", "PRAGMA synchronous = full", "PRAGMA x = null",
      "PRAGMA x = 'str'", "PRAGMA x = +5",
      "EXPLAIN SELECT 1", "EXPLAIN QUERY PLAN SELECT * FROM t WHERE a = 1",
      // Queries.
      "WITH RECURSIVE c(n) AS MATERIALIZED (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10), "
      "d AS NOT MATERIALIZED (SELECT 2) SELECT n FROM c, d",
      "SELECT DISTINCT a AS x, b y, t.*, * FROM main.t AS t INDEXED BY i WHERE a IS NOT NULL ORDER BY 1 DESC NULLS LAST LIMIT 5 OFFSET 2",
      "SELECT * FROM t LIMIT 2, 10",
      "SELECT * FROM a NATURAL LEFT OUTER JOIN b USING (x) CROSS JOIN c FULL OUTER JOIN d ON a.x = d.x RIGHT JOIN e, f INNER JOIN g",
      "SELECT * FROM (a JOIN b) AS n, (SELECT 1) s, generate_series(1, 10) g, f()",
      "SELECT * FROM t NOT INDEXED",
      "SELECT count(*) FILTER (WHERE x > 0) OVER (PARTITION BY y ORDER BY z ROWS BETWEEN 1 PRECEDING AND CURRENT ROW "
      "EXCLUDE NO OTHERS) FROM t",
      "SELECT sum(x) OVER w, rank() OVER (w RANGE UNBOUNDED PRECEDING), group_concat(DISTINCT x ORDER BY y) FROM t "
      "WINDOW w AS (PARTITION BY a), v AS (ORDER BY b GROUPS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE TIES)",
      "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t",
      "SELECT a FROM t GROUP BY a HAVING count(*) > 1 UNION SELECT b FROM u EXCEPT SELECT 3 INTERSECT VALUES (4)",
      "VALUES (1, 2), (3, 4)",
      "SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END, CASE x WHEN 1 THEN 'a' END FROM t",
      "SELECT a NOT BETWEEN 1 AND 2, b NOT IN (1, 2), c IN (), d IN (SELECT 1), e NOT IN t, f IN main.g(1, 2), "
      "g NOT LIKE 'x%' ESCAPE '\\', h GLOB '*', i REGEXP 'r', j MATCH 'm', k ISNULL, l NOTNULL, m NOT NULL, n IS NOT o, "
      "p IS q, - 1, + x, ~ y, NOT z, NOT EXISTS (SELECT 1), (a, b) = (1, 2), (SELECT 1) FROM t",
      "SELECT CAST(x AS VARCHAR(10)), CAST(y AS DOUBLE PRECISION), x COLLATE \"nocase\", j -> '$.a', j ->> 'b', "
      "a || b, a << 2 >> 1 & 3 | 4 % 5, X'0A0b', 'it''s', 1e10, 0x1F, .5, ?, ?7, :name, @at, $dollar, "
      "CURRENT_DATE, CURRENT_TIME, TRUE, false, NULL, main.t.c, t.c, \"true\", [1a], `b` FROM t",
      "SELECT (a + b) * c, a + b * c, -(-1), - -1, 1 - -1 FROM t",
      // Names that only read back when quoted, and parameter numbering.
      "SELECT \"replace\"(a, b, c), like(a, b), [a\"b], \"x\"\"y\", caf\xc3\xa9, _u FROM \"left\" \"left\" JOIN [order] o",
      "SELECT sum(x) OVER \"order\" FROM t WINDOW \"order\" AS (ORDER BY x)",
      "SELECT :a, ?, ?5, :a, ?, @b, ?1 FROM t",
      "CREATE VIEW \"view\" (\"select\", b) AS SELECT 1, 2",
      "SELECT a FROM t ORDER BY a COLLATE \"binary\" ASC, b NULLS FIRST",
      "CREATE TABLE t (a DEFAULT [a b], b DEFAULT \"q\", c DEFAULT -1, d DEFAULT +'x', e DEFAULT true, f DEFAULT [1x], "
      "g DEFAULT X'00', h DEFAULT -0x10, i \"my type\", j UNSIGNED BIG INT, k CONSTRAINT c NOT NULL, "
      "l REFERENCES p (a COLLATE nocase, b))",
      "SELECT a 'x', b AS 'y', 't'.c FROM 't' 'u' WHERE a IS NULL AND b IS NOT NULL AND c NOT NULL AND d <> e AND f == g",
      "SELECT ((SELECT 1)), (SELECT 1) IS NULL, a BETWEEN b BETWEEN c AND d AND e, -9223372036854775808 FROM ((SELECT 1))",
      "UPDATE t SET a = s.b FROM (SELECT 1 AS b) AS s WHERE t.id = s.b",
      "CREATE INDEX i ON t (a + b, lower(c) COLLATE nocase DESC) WHERE b IS NOT NULL",
      "ATTACH 'x' AS 'y'", "PRAGMA x = \"on\"", "PRAGMA table_info(\"t\")", "VACUUM 'main'",
      // Data changes.
      "WITH x AS (SELECT 1) INSERT OR IGNORE INTO main.t AS a (a, b) VALUES (1, 2), (3, 4) "
      "ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b WHERE b < 0 ON CONFLICT DO NOTHING RETURNING a, b AS c",
      "REPLACE INTO t SELECT * FROM u WHERE TRUE",
      "INSERT INTO t DEFAULT VALUES",
      "INSERT INTO t VALUES (DEFAULT, 1)",
      "UPDATE OR ROLLBACK t AS x INDEXED BY i SET a = 1, (b, c) = (SELECT 1, 2) FROM u WHERE x.id = u.id "
      "RETURNING * ORDER BY a LIMIT 1 OFFSET 1",
      "DELETE FROM t NOT INDEXED WHERE a = 1 RETURNING a ORDER BY a LIMIT 10",
      "WITH x AS (SELECT 1) DELETE FROM t WHERE a IN x",
  };
  size_t parsed = 0;
  for (const char* sql : cases) {
    Parser p(sql);
    auto first = p.next_cmd();
    EXPECT_TRUE(first.has_value() && first->has_value()) << "does not parse: " << sql << "\n"
                                                          << (first ? "" : first.error().to_string());
    round_trips(sql, "dialect", parsed);
  }
}

}  // namespace
}  // namespace vantu::parser::render
