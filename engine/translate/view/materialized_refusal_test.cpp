// CREATE MATERIALIZED VIEW refuses a SELECT whose value may change between two runs over the same
// rows (random values, connection counters, the clock), wherever the call stands: result columns,
// WHERE, GROUP BY, join conditions, aggregate arguments, subqueries, CTEs, compound members and the
// plain views the SELECT reads. Nothing is created by a refused statement; date and time functions
// over given values are kept and the view follows its SELECT.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/memory.hpp"

namespace vantu::core {
namespace {

using test_sql::exec;
using test_sql::typed_rows;

std::shared_ptr<Connection> views_conn() {
  DatabaseOpts opts;
  opts.views = true;
  auto db = Database::open_file(std::make_shared<MemoryIO>(), "refusals.db", OpenFlags::Create, opts);
  EXPECT_TRUE(db.has_value());
  auto conn = (*db)->connect();
  EXPECT_TRUE(conn.has_value());
  EXPECT_EQ(exec(*conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, d TEXT, n INTEGER);"
                        "CREATE TABLE u(id INTEGER PRIMARY KEY, n INTEGER);"
                        "INSERT INTO t VALUES (1, '2024-02-28', 3), (2, '2024-03-01 10:00:00', 5), (3, NULL, 3);"
                        "INSERT INTO u VALUES (1, 3), (2, 4);"
                        "CREATE VIEW noisy AS SELECT id, n + random() AS r FROM t"),
            "ok");
  return *conn;
}

TEST(MaterializedViewRefusals, CallsThatChangeBetweenRuns) {
  const std::string tail = " is not supported in materialized views";
  const std::string random = "Parse error: Non-deterministic function random()" + tail;
  struct Case {
    const char* select;
    std::string error;
  } cases[] = {
      {"SELECT id, random() FROM t", random},
      {"SELECT id FROM t WHERE n > abs(random()) % 5", random},
      {"SELECT n, count(*) FROM t GROUP BY n, random() % 2", random},
      {"SELECT n, sum(n * random()) FROM t GROUP BY n", random},
      {"SELECT t.id FROM t JOIN u ON t.n = u.n WHERE u.id < random()", random},
      {"SELECT id FROM t WHERE n IN (SELECT n FROM u WHERE id > random())", random},
      {"WITH c AS (SELECT id, random() AS r FROM t) SELECT id FROM c", random},
      {"SELECT n FROM t UNION ALL SELECT random() FROM u", random},
      {"SELECT id FROM noisy", random},
      {"SELECT id, hex(randomblob(4)) FROM t", "Parse error: Non-deterministic function randomblob()" + tail},
      {"SELECT id, changes() FROM t", "Parse error: Non-deterministic function changes()" + tail},
      {"SELECT id, total_changes() FROM t", "Parse error: Non-deterministic function total_changes()" + tail},
      {"SELECT id FROM t WHERE id = last_insert_rowid()", "Parse error: Non-deterministic function last_insert_rowid()" + tail},
      {"SELECT id, uuid7() FROM t", "Parse error: Non-deterministic function uuid7()" + tail},
      {"SELECT id, date('now') FROM t", "Parse error: date() reading the clock or the local time zone" + tail},
      {"SELECT id FROM t WHERE d < datetime()", "Parse error: datetime() reading the clock or the local time zone" + tail},
      {"SELECT id, strftime('%s', 'now') - n FROM t", "Parse error: strftime() reading the clock or the local time zone" + tail},
      {"SELECT id, time(d, 'localtime') FROM t", "Parse error: time() reading the clock or the local time zone" + tail},
      {"SELECT id, julianday() FROM t", "Parse error: julianday() reading the clock or the local time zone" + tail},
      {"SELECT id, CURRENT_TIMESTAMP FROM t", "Parse error: CURRENT_TIMESTAMP reads the clock and" + tail},
      {"SELECT id FROM t WHERE d < CURRENT_DATE", "Parse error: CURRENT_DATE reads the clock and" + tail},
  };
  auto conn = views_conn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    EXPECT_EQ(exec(conn, fmt::format("CREATE MATERIALIZED VIEW mv AS {}", c.select)), c.error);
    EXPECT_EQ(typed_rows(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'mv'"), "0;");
  }

  // Over given values the date and time functions are kept, and the views follow their SELECTs.
  const char* kept[] = {
      "SELECT id, date(d), time(d, '+1 hour'), strftime('%Y', d), julianday('2024-01-01') FROM t",
      "SELECT id, unixepoch(d, '+1 day'), timediff(d, '2024-01-01') FROM t WHERE d < '2024-03'",
      "SELECT date(d), count(*) FROM t GROUP BY date(d)",
  };
  for (size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(kept[i]);
    ASSERT_EQ(exec(conn, fmt::format("CREATE MATERIALIZED VIEW kept{} AS {}", i, kept[i])), "ok");
  }
  ASSERT_EQ(exec(conn, "INSERT INTO t VALUES (4, '2023-12-31 23:30:00', 1); UPDATE t SET d = '2024-02-29' WHERE id = 3"),
            "ok");
  for (size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(kept[i]);
    EXPECT_EQ(typed_rows(conn, fmt::format("SELECT * FROM kept{} ORDER BY 1", i)),
              typed_rows(conn, fmt::format("SELECT * FROM ({}) ORDER BY 1", kept[i])));
  }
}

}  // namespace
}  // namespace vantu::core
