// Typed values written into columns of custom declared types on a database whose types the engine
// created: a custom scalar through insert and apply, and arrays, structs and unions edited against
// the full-value revision the table page gave, with the SQL preview run as shown and stale
// revisions refused without writing anything.
#include <gtest/gtest.h>

#include "app/browsing/revision.hpp"
#include "app/editing/operations.hpp"
#include "app/editing/test_database.hpp"
#include "app/editing/test_types.hpp"

namespace veldorn::editing {
namespace {

using namespace testing;
using V = dt::TableValueDto;

// The rows of `sql` through the engine, values as debug text joined by ",", rows by ";".
std::string engine_rows(const vantu::Connection& conn, const std::string& sql) {
  auto rows = block_on(conn.query(sql));
  if (!rows) return rows.error().to_string();
  std::string out;
  for (;;) {
    auto row = block_on(rows->next());
    if (!row) return row.error().to_string();
    if (!*row) return out;
    for (size_t i = 0; i < (*row)->size(); ++i) out += (i ? "," : "") + (*row)->get_value(i)->debug_string();
    out += ";";
  }
}

TEST(TypedApply, CustomScalarThroughInsertAndApply) {
  TempDir dir;
  const std::string path = dir.file("typed.db");
  sqlite_exec(path, "CREATE TABLE z(a)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  auto conn = block_on(adapter->connect());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(block_on(conn->execute_batch(
      "CREATE TYPE money BASE text; CREATE TABLE s(id INTEGER PRIMARY KEY, m money) STRICT;")));
  auto inserted = block_on(insert_row(
      *adapter, dt::InsertRowRequest{"s", {std::nullopt, "s"}, {{"m", {scalar(V::text("1.00"))}}}, false}));
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(dt::to_json(*inserted->inserted_row_identity).dump(), R"({"type":"integer-primary-key","column":"id","value":1})");
  dt::ApplyCellUpdatesRequest batch{
      "s", {std::nullopt, "s"}, {{"m", "m", key_id("id", 1), {scalar(V::text("12.50"))}, std::nullopt}}};
  auto applied = block_on(apply_cell_updates(*adapter, batch));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(engine_rows(*conn, "SELECT m FROM s"), "Text(\"12.50\");");
}

// A table made by another program with types the dialect reads differently: each column takes the
// values of its affinity, typed as the editors send them, and stores them as libsqlite3 would.
TEST(TypedApply, OrdinaryTableTypesTakeTheirAffinity) {
  TempDir dir;
  const std::string path = dir.file("ordinary.db");
  sqlite_exec(path,
              "CREATE TABLE t(id INTEGER PRIMARY KEY, price NUMERIC(10,2) NOT NULL, at DATETIME NOT NULL,"
              " n BIGINT NOT NULL, name VARCHAR(20) NOT NULL, ok BOOLEAN NOT NULL)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  auto meta = block_on(adapter->table_metadata({std::nullopt, "t"}));
  ASSERT_TRUE(meta) << meta.error().display();
  for (const auto& c : meta->columns) {
    EXPECT_EQ(c.type_descriptor.status, dt::DeclaredTypeStatus::Resolved) << c.name;
    EXPECT_EQ(c.type_descriptor.editor_tier, dt::TypeEditorTier::Scalar) << c.name << ": " << c.type_descriptor.reason.value_or("");
  }
  auto inserted = block_on(insert_row(*adapter, dt::InsertRowRequest{"s",
                                                                     {std::nullopt, "t"},
                                                                     {{"price", {scalar(V::text("0.99"))}},
                                                                      {"at", {scalar(V::text("2024-01-02 03:04:05"))}},
                                                                      {"n", {scalar(V::integer(7))}},
                                                                      {"name", {scalar(V::text("x"))}},
                                                                      {"ok", {scalar(V::boolean(true))}}},
                                                                     false}));
  ASSERT_TRUE(inserted) << inserted.error().display();
  dt::ApplyCellUpdatesRequest batch{
      "s", {std::nullopt, "t"}, {{"p", "price", key_id("id", 1), {scalar(V::text("12.50"))}, std::nullopt}}};
  auto applied = block_on(apply_cell_updates(*adapter, batch));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(sqlite_rows(path, "SELECT price, typeof(price), at, typeof(at), n, name, ok, typeof(ok) FROM t"),
            "12.5|real|2024-01-02 03:04:05|text|7|x|1|integer");
  EXPECT_EQ(sqlite_rows(path, "PRAGMA integrity_check"), "ok");
}

class StructuredEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("structured.db");
    sqlite_exec(path_, "CREATE TABLE z(a)");
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
    auto conn = block_on(adapter_->connect());
    ASSERT_TRUE(conn);
    auto made = block_on(conn->execute_batch(
        "CREATE TYPE pt AS STRUCT(x INTEGER, \"it's\" TEXT, xs INTEGER[]);"
        "CREATE TYPE sh AS UNION(i INTEGER, s TEXT, p pt);"
        "CREATE TABLE s(id INTEGER PRIMARY KEY, n INTEGER, a INTEGER[], m INTEGER[][], p pt, u sh) STRICT;"
        "INSERT INTO s VALUES (1, 0, ARRAY[1], ARRAY[ARRAY[1]], struct_pack(1, 'a', ARRAY[2]), union_value('i', 3));"
        "INSERT INTO s(id, n) VALUES (2, 0);"));
    ASSERT_TRUE(made) << made.error().to_string();
    conn_ = std::make_shared<vantu::Connection>(std::move(*conn));
  }
  // The cells of row `id` as the table page shows them.
  std::vector<V> page_row(int64_t id) {
    dt::TablePageRequest r;
    r.session_id = "s";
    r.table = {std::nullopt, "s"};
    r.page = 1;
    r.page_size = 10;
    auto page = block_on(adapter_->table_page(r));
    EXPECT_TRUE(page) << page.error().display();
    if (page)
      for (const auto& row : page->rows)
        if (row.row_id == std::to_string(id)) return row.values;
    return {};
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
  std::shared_ptr<vantu::Connection> conn_;
};

// One edit per structured kind, each against the value the page showed (or NULL), applied in one
// batch; the preview's statements are the ones executed and run as shown.
TEST_F(StructuredEdits, EachKindAppliedAgainstItsRevision) {
  const std::vector<V> seen = page_row(1);
  ASSERT_EQ(seen.size(), 6u);
  for (size_t c = 2; c < 6; ++c) {
    auto r = browsing::structured_value_revision(seen[c]);
    ASSERT_TRUE(r && browsing::is_full_structured_revision(r->second)) << c << " " << dt::to_json(seen[c]).dump();
  }
  auto i = [](int64_t v) { return scalar(V::integer(v)); };
  dt::ApplyCellUpdatesRequest batch{
      "s",
      {std::nullopt, "s"},
      {{"a", "a", key_id("id", 1), {typed_array({i(4), i(5), i(6)})}, seen[2]},
       {"m", "m", key_id("id", 1), {typed_array({typed_array({i(1), i(2)}), typed_array({i(3)})})}, seen[3]},
       {"p", "p", key_id("id", 1),
        {typed_struct({{"xs", typed_array({i(8), typed_null()})}, {"it's", scalar(V::text("b"))}, {"x", i(7)}})}, seen[4]},
       {"u", "u", key_id("id", 1),
        {typed_union("p", typed_struct({{"x", i(9)}, {"it's", typed_null()}, {"xs", typed_array({})}}))}, seen[5]},
       {"u2", "u", key_id("id", 2), {typed_union("s", scalar(V::text("new")))}, V::null()}}};

  auto preview = block_on(preview_cell_updates_sql(*adapter_, batch));
  ASSERT_TRUE(preview) << preview.error().display();
  std::vector<std::string> sql;
  for (const auto& st : preview->statements) sql.push_back(st.sql);
  EXPECT_EQ(sql, (std::vector<std::string>{
                     R"(UPDATE "s" SET "a" = ARRAY[?, ?, ?] WHERE "id" = ? AND "a" IS ?)",
                     R"(UPDATE "s" SET "m" = ARRAY[ARRAY[?, ?], ARRAY[?]] WHERE "id" = ? AND "m" IS ?)",
                     R"(UPDATE "s" SET "p" = struct_pack(?, ?, ARRAY[?, ?]) WHERE "id" = ? AND "p" IS ?)",
                     R"(UPDATE "s" SET "u" = union_value('p', struct_pack(?, ?, ARRAY[])) WHERE "id" = ? AND "u" IS ?)",
                     R"(UPDATE "s" SET "u" = union_value('s', ?) WHERE "id" = ? AND "u" IS NULL)"}));
  // Each statement as shown compiles on the engine.
  for (const std::string& s : sql) {
    auto prepared = block_on(conn_->query("EXPLAIN " + s));
    EXPECT_TRUE(prepared) << s << ": " << prepared.error().to_string();
  }

  // The dry run writes nothing and answers every edit.
  auto checked = block_on(validate_cell_updates(*adapter_, batch));
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_EQ(checked->updates.size(), 5u);
  for (const auto& u : checked->updates)
    EXPECT_NE(u.status, dt::CellUpdateValidationStatus::Rejected) << u.client_change_id << " " << u.message.value_or("");
  EXPECT_EQ(engine_rows(*conn_, "SELECT a FROM s WHERE id = 1"), "Text(\"{1}\");");

  auto applied = block_on(apply_cell_updates(*adapter_, batch));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(engine_rows(*conn_,
                        "SELECT id, a, array_element(array_element(m, 1), 2), array_length(m), struct_extract(p, 'x'), "
                        "struct_extract(p, 'it''s'), array_element(struct_extract(p, 'xs'), 1), "
                        "array_length(struct_extract(p, 'xs')), union_tag(u), "
                        "struct_extract(union_extract(u, 'p'), 'x'), union_extract(u, 's') FROM s ORDER BY id"),
            "Integer(1),Text(\"{4,5,6}\"),Integer(2),Integer(2),Integer(7),Text(\"b\"),Integer(8),Integer(2),Text(\"p\"),"
            "Integer(9),Null;"
            "Integer(2),Null,Null,Null,Null,Null,Null,Null,Text(\"s\"),Null,Text(\"new\");");
  EXPECT_EQ(engine_rows(*conn_, "PRAGMA integrity_check"), "Text(\"ok\");");

  // The refreshed row carries the new values decoded, with full revisions a next edit can use.
  ASSERT_EQ(applied->refreshed_rows.size(), 2u);
  const auto& row = applied->refreshed_rows[0].row_id == "1" ? applied->refreshed_rows[0] : applied->refreshed_rows[1];
  EXPECT_EQ(row.values[4].logical_json().dump(), R"({"it's":"b","x":7,"xs":[8,null]})");
  dt::ApplyCellUpdatesRequest next{
      "s", {std::nullopt, "s"}, {{"p", "p", key_id("id", 1), {typed_null()}, row.values[4]}}};
  auto again = block_on(apply_cell_updates(*adapter_, next));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(engine_rows(*conn_, "SELECT p IS NULL FROM s WHERE id = 1"), "Integer(1);");
}

// A new row with a value of every structured kind, read back decoded as the page shows it.
TEST_F(StructuredEdits, InsertedRowCarriesEveryKind) {
  auto i = [](int64_t v) { return scalar(V::integer(v)); };
  auto inserted = block_on(insert_row(
      *adapter_,
      dt::InsertRowRequest{"s",
                           {std::nullopt, "s"},
                           {{"a", {typed_array({i(1), typed_null()})}},
                            {"m", {typed_array({typed_array({}), typed_array({i(2)})})}},
                            {"p", {typed_struct({{"x", i(3)}, {"it's", scalar(V::text("q'uote"))}, {"xs", typed_array({i(4)})}})}},
                            {"u", {typed_union("p", typed_struct({{"x", i(5)}, {"it's", typed_null()}, {"xs", typed_null()}}))}}},
                           true}));
  ASSERT_TRUE(inserted) << inserted.error().display();
  ASSERT_TRUE(inserted->inserted_row);
  std::vector<std::string> shown;
  for (const V& v : inserted->inserted_row->values) shown.push_back(v.logical_json().dump());
  EXPECT_EQ(shown, (std::vector<std::string>{"3", "null", "[1,null]", "[[],[2]]", R"({"it's":"q'uote","x":3,"xs":[4]})",
                                             R"({"value":{"it's":null,"x":5,"xs":null},"variant":"p"})"}));
  EXPECT_EQ(engine_rows(*conn_, "SELECT struct_extract(p, 'it''s'), array_length(m), union_tag(u) FROM s WHERE id = 3"),
            "Text(\"q'uote\"),Integer(2),Text(\"p\");");
  EXPECT_EQ(engine_rows(*conn_, "PRAGMA integrity_check"), "Text(\"ok\");");
}

// An edit made against a value someone has changed since is refused, and nothing of its batch is
// written; so is a structured edit without a full revision or against the wrong kind.
TEST_F(StructuredEdits, StaleAndPartialExpectationsRefused) {
  const std::vector<V> seen = page_row(1);
  ASSERT_EQ(seen.size(), 6u);
  // Same byte length, other content: only the full revision tells the two apart.
  ASSERT_TRUE(block_on(conn_->execute("UPDATE s SET a = ARRAY[0] WHERE id = 1")));
  dt::ApplyCellUpdatesRequest stale{"s",
                                    {std::nullopt, "s"},
                                    {{"n", "n", key_id("id", 1), {V::integer(5)}, std::nullopt},
                                     {"a", "a", key_id("id", 1), {typed_array({scalar(V::integer(9))})}, seen[2]}}};
  auto refused = block_on(apply_cell_updates(*adapter_, stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "The change to a in the row with id 1 was not applied because the structured cell changed after it was "
            "loaded.");
  EXPECT_EQ(engine_rows(*conn_, "SELECT n, a FROM s WHERE id = 1"), "Integer(0),Text(\"{0}\");");

  // A prefix revision (as the page's first statement gives) or another kind's value is no guard.
  V prefix = seen[4];
  std::get<dt::TypedStructValueDto>(prefix.value).revision = "sr1_" + std::string(64, '0');
  struct Case {
    V expected;
    std::string message;
  } cases[] = {
      {prefix, "Staged change p cannot edit this structured value because its bounded full-value revision is "
               "unavailable; reload the cell first."},
      {seen[5], "Staged change p must use a matching Array, Struct, or Union expected old value, or explicit NULL, for "
                "this structured column."},
      {V::integer(1), "Staged change p must use a matching Array, Struct, or Union expected old value, or explicit "
                      "NULL, for this structured column."},
  };
  for (const Case& c : cases) {
    dt::ApplyCellUpdatesRequest batch{
        "s",
        {std::nullopt, "s"},
        {{"p", "p", key_id("id", 1),
          {typed_struct({{"x", typed_null()}, {"it's", typed_null()}, {"xs", typed_null()}})}, c.expected}}};
    auto r = block_on(apply_cell_updates(*adapter_, batch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
  }
  EXPECT_EQ(engine_rows(*conn_, "SELECT struct_extract(p, 'x') FROM s WHERE id = 1"), "Integer(1);");
}

}  // namespace
}  // namespace veldorn::editing
