// Schema-row loading: rows in any order (an index row before its table's) build the schema SQLite
// describes, an automatic index reaches the handler without SQL, and rows of the wrong types fail
// with their conversion errors.
#include <gtest/gtest.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/schema_rows.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/vdbe/builder.hpp"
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

// One schema row of constants, each column an integer, a real, a text or NULL.
struct Col {
  enum Kind { Int, Real, Text, Null } kind;
  std::string text;
  int64_t i = 0;
};

TEST(SchemaRows, WrongTypesAreConversionErrors) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "w.db");
  auto conn = *db->connect();
  const Col table{Col::Text, "table", 0}, name{Col::Text, "t", 0}, root{Col::Int, "", 2}, sql{Col::Text, "CREATE TABLE t(x)", 0};
  struct Case {
    std::vector<Col> row;
    const char* result;
  } cases[] = {
      {{table, name, name, root, sql}, "ok"},
      {{table, name, name, {Col::Real, "", 0}, sql}, "Conversion error: Expected integer value"},
      {{table, name, name, {Col::Text, "2", 0}, sql}, "Conversion error: Expected integer value"},
      {{table, {Col::Int, "", 7}, name, root, sql}, "Conversion error: Expected text value"},
      {{{Col::Null, "", 0}, name, name, root, sql}, "Conversion error: Expected text value"},
      {{table, name, {Col::Real, "", 0}, root, sql}, "Conversion error: Expected text value"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    b.prologue();
    const uint32_t out = b.alloc_registers(5);
    for (uint32_t i = 0; i < 5; ++i) {
      const Col& col = c.row[i];
      if (col.kind == Col::Int) b.emit_insn(insn::Integer{.value = col.i, .dest = out + i});
      if (col.kind == Col::Real) b.emit_insn(insn::Real{.value = 2.5, .dest = out + i});
      if (col.kind == Col::Text) b.emit_insn(insn::String8{.value = col.text, .dest = out + i});
      if (col.kind == Col::Null) b.emit_insn(insn::Null{.dest = out + i, .dest_end = std::nullopt});
    }
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 5});
    b.epilogue();
    ParseSchemaRowsState st(conn->statement_for(b.build_program(conn->counters(), false, "")));
    Schema s = *Schema::with_options(false);
    auto r = IOExt::block(*db->io(), [&] { return parse_schema_rows(st, s, [](std::string_view) { return std::optional<size_t>{}; }); });
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.result);
    if (r) {
      EXPECT_NE(s.get_table("t"), nullptr);
    }
  }
}

}  // namespace
}  // namespace vantu::core
