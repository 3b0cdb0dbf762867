// Virtual tables read from a trigger body: a trigger runs for whoever changes its table, so only
// the tables marked harmless (json_each, json_tree) may be read there; any other virtual table
// refuses the statement that would fire the trigger.
#include <gtest/gtest.h>

#include <string>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

TEST(TriggerVirtualTables, OnlyHarmlessTablesMayBeRead) {
  auto ours = open_ours();
  for (const char* sql : {"CREATE TABLE t(a)", "CREATE TABLE log(x)", "INSERT INTO t VALUES (5)",
                          "CREATE TRIGGER series AFTER INSERT ON t WHEN new.a = 1 BEGIN "
                          "INSERT INTO log SELECT value FROM generate_series(1, 3); END",
                          "CREATE TRIGGER pragma_read AFTER UPDATE ON t BEGIN "
                          "SELECT name FROM pragma_table_info('t'); END",
                          "CREATE TRIGGER json AFTER DELETE ON t BEGIN "
                          "INSERT INTO log SELECT value FROM json_each('[7, 8]'); END"})
    ASSERT_FALSE(ours->run(sql).error) << sql;
  struct Case {
    const char* sql;
    const char* error;  // nullptr: the statement runs
  } cases[] = {
      {"INSERT INTO t VALUES (1)", "unsafe use of virtual table \"generate_series\""},
      {"UPDATE t SET a = 2", "unsafe use of virtual table \"pragma_table_info\""},
      {"DELETE FROM t", nullptr},
      {"SELECT x FROM log", nullptr},
      {"SELECT value FROM generate_series(1, 2)", nullptr},
  };
  for (const auto& c : cases) {
    const Outcome o = ours->run(c.sql);
    if (c.error) {
      ASSERT_TRUE(o.error.has_value()) << c.sql;
      EXPECT_TRUE(o.error->ends_with(c.error)) << c.sql << ": " << *o.error;
    } else {
      EXPECT_FALSE(o.error.has_value()) << c.sql << ": " << o.error.value_or("");
    }
  }
  const Outcome log = ours->run("SELECT x FROM log ORDER BY x");
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(describe(log.rows[0][0]), "7");
  EXPECT_EQ(describe(log.rows[1][0]), "8");
}

}  // namespace
}  // namespace vantu::testbench
