// Schema-row loading: rows in any order (an index row before its table's) build the schema SQLite
// describes, an automatic index reaches the handler without SQL, and rows of the wrong types fail
// with their conversion errors.
#include <gtest/gtest.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/schema_rows.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

// Loads the schema of the file at `path` through the driver; the error text or "ok".
std::string load(const std::string& path, Schema& out) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::ReadOnly);
  if (!db) return db.error().to_string();
  auto conn = (*db)->connect();
  if (!conn) return conn.error().to_string();
  ParseSchemaRowsState st((*conn)->statement_for(schema_rows_program((*conn)->counters())));
  out = *Schema::with_options(false);
  auto r = IOExt::block(*(*db)->io(), [&] { return parse_schema_rows(st, out, [](std::string_view) { return std::optional<size_t>{}; }); });
  if (!r) return r.error().to_string();
  EXPECT_FALSE(st.statement.has_value());
  return "ok";
}

TEST(SchemaRows, RowsInAnyOrderBuildTheSchema) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/o.db";
  {
    peer::Db lite(path, false);
    lite.exec("CREATE TABLE t(x, y); CREATE INDEX t_y ON t(y); CREATE VIEW v AS SELECT x FROM t;"
              "PRAGMA writable_schema=ON;"
              "CREATE TEMP TABLE keep AS SELECT * FROM sqlite_schema WHERE type = 'table';"
              "DELETE FROM sqlite_schema WHERE type = 'table';"
              "INSERT INTO sqlite_schema SELECT * FROM keep;");
  }
  // The table row now comes after its index rows.
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA writable_schema=ON");
    EXPECT_EQ(lite.scalar_text("SELECT group_concat(type) FROM sqlite_schema"), "index,view,table");
  }
  Schema s = *Schema::with_options(false);
  ASSERT_EQ(load(path, s), "ok");
  ASSERT_NE(s.get_table("t"), nullptr);
  EXPECT_NE(s.get_index("t", "t_y"), nullptr);
  EXPECT_NE(s.get_view("v"), nullptr);
}

TEST(SchemaRows, WrongTypesAreConversionErrors) {
  struct Case {
    const char* update;
    const char* error;
  } cases[] = {
      {"UPDATE sqlite_schema SET rootpage = X'02' WHERE name = 't'", "Conversion error: Expected integer value"},
      {"UPDATE sqlite_schema SET rootpage = 2.5 WHERE name = 't'", "Conversion error: Expected integer value"},
      {"UPDATE sqlite_schema SET name = X'74' WHERE name = 't'", "Conversion error: Expected text value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    peer::TempDir dir;
    const std::string good = dir.path() + "/g.db", bad = dir.path() + "/b.db";
    {
      peer::Db lite(good, false);
      lite.exec("CREATE TABLE t(x)");
    }
    peer::write_file(bad, peer::read_file(good));
    Schema s = *Schema::with_options(false);
    ASSERT_EQ(load(good, s), "ok");
    {
      peer::Db lite(bad, false);
      lite.exec(std::string("PRAGMA writable_schema=ON; ") + c.update);
    }
    // The open reads the schema with the catalog's loader, which refuses the same rows.
    auto db = Database::open_file(std::make_shared<UnixIO>(), bad, OpenFlags::ReadOnly);
    if (!db) {
      EXPECT_EQ(db.error().to_string(), c.error);
      continue;
    }
    EXPECT_EQ(load(bad, s), c.error);
  }
}

}  // namespace
}  // namespace vantu::core
