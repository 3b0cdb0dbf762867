// Index keys computed from a REAL column, beside libsqlite3: a whole number in such a column is
// stored with an integer serial type, and every expression over the row must see it as a real (3.0,
// not 3) wherever the row is read: an expression index, a partial index's condition and an index on
// a virtual generated column, built before the rows, after them, or again by REINDEX; the lookups,
// UPDATE and REPLACE of the row, a UNIQUE expression index, and both engines' integrity checks.
// Also a STRICT table's ANY generated column, which converts nothing: text that looks like a number
// stays text in the column and in its index.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// Expressions whose value depends on the operand's type or text form; "{}" is the operand.
const char* const kExprs[] = {
    "lower({})",          "substr({}, 1, 3)", "{} || ''",          "CAST({} AS TEXT)", "quote({})",
    "hex({})",            "length({})",       "typeof({})",        "printf('%s', {})", "json_quote({})",
};
// Column types that give REAL affinity.
struct ColumnType {
  const char* type;
  const char* table_suffix;
};
const ColumnType kTypes[] = {{"REAL", ""}, {"FLOAT", ""}, {"DOUBLE", ""}};
enum class Built { BeforeRows, AfterRows, Reindexed };

std::vector<std::string> script(const std::string& e, const ColumnType& t, Built built) {
  auto over = [&](const char* operand) { return fmt::format(fmt::runtime(e), operand); };
  const std::string indexes[] = {
      "CREATE INDEX ie ON t(" + over("c") + ")",
      "CREATE INDEX ig ON t(g)",
      "CREATE INDEX ip ON t(id) WHERE " + over("c") + " = " + over("3.0"),
  };
  // A STRICT table's generated column needs a type: ANY, which converts nothing, as no type does.
  const char* g_type = *t.table_suffix ? " ANY" : "";
  std::vector<std::string> s = {fmt::format("CREATE TABLE t(id INTEGER PRIMARY KEY, c {}, g{} AS ({})){}", t.type, g_type,
                                            over("c"), t.table_suffix),
                                fmt::format("CREATE TABLE u(c {}){}", t.type, t.table_suffix)};
  if (built != Built::AfterRows) s.insert(s.end(), std::begin(indexes), std::end(indexes));
  s.push_back("INSERT INTO t(id, c) VALUES (1, 3), (2, 4.5), (3, -2), (4, 0)");
  s.push_back("INSERT INTO u VALUES (3)");
  if (built == Built::AfterRows) s.insert(s.end(), std::begin(indexes), std::end(indexes));
  s.push_back("CREATE UNIQUE INDEX ue ON u(" + over("c") + ")");
  if (built == Built::Reindexed) s.push_back("REINDEX");
  for (const std::string& q : {
           "SELECT id FROM t WHERE " + over("c") + " = " + over("3.0") + " ORDER BY id",
           "SELECT id FROM t WHERE g = " + over("-2.0") + " ORDER BY id",
           "SELECT id FROM t WHERE " + over("c") + " = " + over("3.0") + " AND id > 0 ORDER BY id",
           std::string("INSERT INTO u VALUES (3.0)"),  // a duplicate key of the UNIQUE expression index
           std::string("PRAGMA integrity_check"),
           std::string("UPDATE t SET c = c WHERE id = 1"),
           std::string("UPDATE t SET c = c WHERE id = 4"),
           std::string("REPLACE INTO t(id, c) VALUES (3, -2)"),
           std::string("DELETE FROM t WHERE id = 2"),
           std::string("PRAGMA integrity_check"),
           "SELECT id, " + over("c") + ", g FROM t ORDER BY id",
       })
    s.push_back(q);
  return s;
}

// Each statement commits on its own: without waiting for the disk each time.
std::unique_ptr<Engine> unsynced(std::unique_ptr<Engine> db) {
  EXPECT_FALSE(db->run("PRAGMA synchronous = OFF").error);
  return db;
}

// What an outcome shows: its rows, or only that it failed (the messages are each engine's own).
std::string shown(const Outcome& o) { return o.error ? "error" : rows_text(o); }

TEST(RealIndexKeys, ExpressionsSeeRealsAsLibsqliteDoes) {
  const std::string ours_path = ::testing::TempDir() + "real_keys_ours.db";
  const std::string peer_path = ::testing::TempDir() + "real_keys_peer.db";
  const char* const kAfter[] = {"PRAGMA integrity_check", "SELECT id, c, typeof(c) FROM t ORDER BY id"};
  for (const char* e : kExprs)
    for (const ColumnType& t : kTypes)
      for (Built built : {Built::BeforeRows, Built::AfterRows, Built::Reindexed}) {
        SCOPED_TRACE(fmt::format("{} over {}{}, indexes built {}", e, t.type, t.table_suffix,
                                 built == Built::BeforeRows ? "before the rows"
                                 : built == Built::AfterRows ? "after the rows"
                                                             : "before the rows, then again"));
        const std::vector<std::string> s = script(e, t, built);
        for (const std::string& p : {ours_path, peer_path})
          for (const char* suffix : {"", "-wal", "-journal"}) std::filesystem::remove(p + suffix);
        std::vector<std::string> want;
        {
          auto peer = unsynced(open_sqlite_at(peer_path));
          for (const std::string& q : s) want.push_back(shown(peer->run(q)));
        }
        {
          auto ours = unsynced(open_ours_at(ours_path, "generated_columns"));
          for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(shown(ours->run(s[i])), want[i]) << s[i];
          ASSERT_FALSE(ours->run("PRAGMA wal_checkpoint(TRUNCATE)").error);
        }
        const std::vector<Outcome> theirs = sqlite_answers_at(peer_path, kAfter);
        const std::vector<Outcome> read = sqlite_answers_at(ours_path, kAfter);
        for (size_t i = 0; i < std::size(kAfter); ++i) EXPECT_EQ(shown(read[i]), shown(theirs[i])) << kAfter[i];
      }
}

TEST(RealIndexKeys, StrictAnyGeneratedColumnKeepsText) {
  const char* const kScript[] = {
      "CREATE TABLE s(id INTEGER PRIMARY KEY, a TEXT, g ANY AS (a), h ANY AS (a || '.50')) STRICT",
      "CREATE INDEX sg ON s(g)",
      "INSERT INTO s(id, a) VALUES (1, '12'), (2, 'x')",
      "CREATE INDEX sh ON s(h)",
      "SELECT id, typeof(g), g, typeof(h), h FROM s ORDER BY id",
      "SELECT id FROM s WHERE g = '12'",
      "SELECT id FROM s WHERE h = '12.50'",
      "UPDATE s SET a = a",
      "PRAGMA integrity_check",
  };
  auto ours = open_ours("generated_columns");
  auto peer = open_sqlite();
  for (const char* q : kScript) EXPECT_EQ(shown(ours->run(q)), shown(peer->run(q))) << q;
}

}  // namespace
}  // namespace vantu::testbench
