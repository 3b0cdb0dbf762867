// The BLOB media preference store over a real app.db: listing order and reading of stored modes,
// the upsert keeping created_at and clearing an override, disable's answer, renaming and dropping
// a table's rows, and the table's constraints.
#include "app/persistence/blob_media_preference_store.hpp"

#include "app/persistence/connection_store.hpp"
#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;

struct Fixture {
  FreshDb f;
  BlobMediaPreferenceStore store{f.connect()};
  std::string a, b;  // two saved connections
  Fixture() {
    ConnectionStore connections(f.connect());
    for (std::string* id : {&a, &b}) {
      *id = ok(block_on(connections.new_connection_id()));
      NewSavedConnection c;
      c.display_name = "C";
      c.local_path = "/x.db";
      ok(block_on(connections.create_connection_with_id(*id, c)));
    }
  }
  // "schema.table.column=mode" of every row, in key order.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& r : rows_of(f.connect(), "SELECT connection_id = '" + a +
                                                  "', schema_name, object_name, column_name, mode FROM "
                                                  "blob_media_preferences ORDER BY 1 DESC, 2, 3, 4"))
      out.push_back(r);
    return out;
  }
  std::vector<std::string> columns(const std::string& conn, const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& p : ok(block_on(store.list_for_table(conn, "main", table))))
      out.push_back(p.column_name + "=" + std::string(to_text(p.mode)));
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST(BlobMediaPreferenceStore, SetListAndDisable) {
  Fixture x;
  EXPECT_EQ(x.columns(x.a, "t"), Strings{});
  for (const char* col : {"photo", "Audio", "clip"}) ok(block_on(x.store.set_mode(x.a, "main", "t", col, BlobMediaMode::Auto)));
  ok(block_on(x.store.set_mode(x.a, "main", "u", "photo", BlobMediaMode::Auto)));
  ok(block_on(x.store.set_mode(x.b, "main", "t", "photo", BlobMediaMode::Auto)));
  // Text order of the engine: upper case before lower case.
  EXPECT_EQ(x.columns(x.a, "t"), (Strings{"Audio=auto", "clip=auto", "photo=auto"}));
  auto listed = ok(block_on(x.store.list_for_table(x.a, "main", "t")));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].connection_id, x.a);
  EXPECT_EQ(listed[0].schema_name, "main");
  EXPECT_EQ(listed[0].object_name, "t");
  EXPECT_EQ(listed[0].format_override, std::nullopt);
  EXPECT_EQ(listed[0].created_at.size(), 19u);

  EXPECT_FALSE(ok(block_on(x.store.disable(x.a, "main", "t", "missing"))));
  EXPECT_TRUE(ok(block_on(x.store.disable(x.a, "main", "t", "clip"))));
  EXPECT_FALSE(ok(block_on(x.store.disable(x.a, "main", "t", "clip"))));
  EXPECT_EQ(x.columns(x.a, "t"), (Strings{"Audio=auto", "photo=auto"}));
  EXPECT_EQ(x.columns(x.b, "t"), (Strings{"photo=auto"}));
}

TEST(BlobMediaPreferenceStore, UpsertKeepsCreatedAtAndClearsTheOverride) {
  Fixture x;
  ok(block_on(x.store.set_mode(x.a, "main", "t", "c", BlobMediaMode::Auto)));
  ASSERT_EQ(exec(x.f.connect(), "UPDATE blob_media_preferences SET created_at = '2000-01-01 00:00:00', updated_at = "
                                "'2000-01-01 00:00:00', format_override = 'png'"),
            "ok");
  EXPECT_EQ(ok(block_on(x.store.list_for_table(x.a, "main", "t")))[0].format_override, "png");
  ok(block_on(x.store.set_mode(x.a, "main", "t", "c", BlobMediaMode::Auto)));
  EXPECT_EQ(rows_of(x.f.connect(), "SELECT count(*), created_at, updated_at > '2020', format_override IS NULL FROM "
                                   "blob_media_preferences"),
            Strings{"Integer(1)|Text(\"2000-01-01 00:00:00\")|Integer(1)|Integer(1)"});
}

TEST(BlobMediaPreferenceStore, StoredModesReadLeniently) {
  Fixture x;
  ok(block_on(x.store.set_mode(x.a, "main", "t", "c", BlobMediaMode::Auto)));
  struct Case {
    const char* stored;
    BlobMediaMode read;
  } cases[] = {{"auto", BlobMediaMode::Auto}, {"off", BlobMediaMode::Off}};
  for (const auto& c : cases) {
    ASSERT_EQ(exec(x.f.connect(), fmt::format("UPDATE blob_media_preferences SET mode = '{}'", c.stored)), "ok");
    EXPECT_EQ(ok(block_on(x.store.list_for_table(x.a, "main", "t")))[0].mode, c.read) << c.stored;
  }
  // The column's domain refuses other texts, so those are read through the mapping alone.
  for (auto [text, mode] : {std::pair{"auto", BlobMediaMode::Auto}, std::pair{"AUTO", BlobMediaMode::Off},
                            std::pair{"auto ", BlobMediaMode::Off}, std::pair{"", BlobMediaMode::Off}})
    EXPECT_EQ(blob_media_mode_from_db(text), mode) << text;
  EXPECT_EQ(blob_media_mode_from_json_text("off"), BlobMediaMode::Off);
  EXPECT_EQ(blob_media_mode_from_json_text("auto"), BlobMediaMode::Auto);
  EXPECT_EQ(blob_media_mode_from_json_text("Auto"), std::nullopt);
  EXPECT_EQ(to_text(BlobMediaMode::Off), "off");
  EXPECT_EQ(to_text(BlobMediaMode::Auto), "auto");
}

TEST(BlobMediaPreferenceStore, RenameAndDropCarryTheRows) {
  Fixture x;
  auto on = [&](const std::string& conn, const char* schema, const char* table, const char* col) {
    ok(block_on(x.store.set_mode(conn, schema, table, col, BlobMediaMode::Auto)));
  };
  on(x.a, "main", "a", "p");
  on(x.a, "main", "a", "q");
  on(x.a, "main", "b", "stale");
  on(x.a, "aux", "a", "p");
  on(x.b, "main", "a", "p");
  ok(block_on(x.store.rename_table(x.a, "main", "a", "b")));
  EXPECT_EQ(x.columns(x.a, "b"), (Strings{"p=auto", "q=auto"}));
  EXPECT_EQ(x.columns(x.a, "a"), Strings{});
  EXPECT_EQ(x.columns(x.b, "a"), Strings{"p=auto"});
  EXPECT_EQ(ok(block_on(x.store.list_for_table(x.a, "aux", "a"))).size(), 1u);
  // A table without preferences renames to nothing; the rows stay as they were.
  const auto before = x.rows();
  ok(block_on(x.store.rename_table(x.a, "main", "none", "other")));
  EXPECT_EQ(x.rows(), before);
  // The transaction is over: the connection writes on its own again.
  on(x.a, "main", "c", "p");
  ok(block_on(x.store.delete_for_table(x.a, "main", "b")));
  ok(block_on(x.store.delete_for_table(x.a, "main", "b")));
  EXPECT_EQ(x.columns(x.a, "b"), Strings{});
  EXPECT_EQ(x.columns(x.a, "c"), Strings{"p=auto"});
}

TEST(BlobMediaPreferenceStore, AFailedRenameChangesNothing) {
  Fixture x;
  ok(block_on(x.store.set_mode(x.a, "main", "a", "p", BlobMediaMode::Auto)));
  ok(block_on(x.store.set_mode(x.a, "main", "b", "p", BlobMediaMode::Auto)));
  const auto before = x.rows();
  // The new name breaks the table's length check after the rows under it were deleted.
  auto r = block_on(x.store.rename_table(x.a, "main", "a", ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PersistenceError::Kind::Database);
  EXPECT_NE(r.error().display().find("CHECK constraint failed"), std::string::npos) << r.error().display();
  EXPECT_EQ(x.rows(), before);
  // Another connection holding the write lock: BEGIN IMMEDIATE fails and nothing is left open.
  auto other = x.f.connect();
  ASSERT_EQ(exec(other, "BEGIN IMMEDIATE"), "ok");
  EXPECT_FALSE(block_on(x.store.rename_table(x.a, "main", "a", "z")).has_value());
  ASSERT_EQ(exec(other, "ROLLBACK"), "ok");
  ok(block_on(x.store.rename_table(x.a, "main", "a", "z")));
  EXPECT_EQ(x.columns(x.a, "z"), Strings{"p=auto"});
}

TEST(BlobMediaPreferenceStore, ConstraintsAreDatabaseErrors) {
  Fixture x;
  struct Case {
    std::string conn, schema, table, column;
    const char* message;
  } cases[] = {
      {x.a, "", "t", "c", "CHECK constraint failed"},
      {x.a, "main", "", "c", "CHECK constraint failed"},
      {x.a, "main", "t", "", "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = block_on(x.store.set_mode(c.conn, c.schema, c.table, c.column, BlobMediaMode::Auto));
    ASSERT_FALSE(r.has_value()) << c.column;
    EXPECT_EQ(r.error().kind, PersistenceError::Kind::Database);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  EXPECT_TRUE(x.rows().empty());
}

TEST(BlobMediaPreferenceStore, ForeignKeysGuardAndCascade) {
  Fixture x;
  // With foreign keys on, a connection id no saved connection has is refused; deleting a saved
  // connection takes its rows along.
  auto conn = x.f.connect();
  ASSERT_EQ(exec(conn, "PRAGMA foreign_keys = ON"), "ok");
  BlobMediaPreferenceStore checked(conn);
  auto orphan = block_on(checked.set_mode("00000000-0000-7000-8000-000000000000", "main", "t", "c", BlobMediaMode::Auto));
  ASSERT_FALSE(orphan.has_value());
  std::string shown = orphan.error().display();
  for (char& ch : shown) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(shown.find("foreign key constraint failed"), std::string::npos) << shown;
  ok(block_on(checked.set_mode(x.a, "main", "t", "c", BlobMediaMode::Auto)));
  ok(block_on(checked.set_mode(x.b, "main", "t", "c", BlobMediaMode::Auto)));
  ok(block_on(ConnectionStore(conn).delete_connection(x.a)));
  EXPECT_EQ(x.rows(), Strings{"Integer(0)|Text(\"main\")|Text(\"t\")|Text(\"c\")|Text(\"auto\")"});
}

TEST(BlobMediaPreferenceStore, OverLongNamesAreRefused) {
  Fixture x;
  ok(block_on(x.store.set_mode(x.a, "main", "t", std::string(255, 'n'), BlobMediaMode::Auto)));
  auto r = block_on(x.store.set_mode(x.a, "main", "t", std::string(256, 'n'), BlobMediaMode::Auto));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("value too long for varchar"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace veldorn::persistence
