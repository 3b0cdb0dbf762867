// Staged edits applied, validated and previewed on databases made by libsqlite3, which then reads
// them back with integrity ok.
#include <gtest/gtest.h>

#include "app/editing/operations.hpp"
#include "app/editing/test_database.hpp"
#include "app/editing/test_types.hpp"

namespace veldorn::editing {
namespace {

using namespace testing;
using V = dt::TableValueDto;

const char* const kSchema = R"(
  CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, score REAL, active BOOLEAN, pic BLOB,
                      note TEXT DEFAULT 'n');
  CREATE TABLE plain(a TEXT, b INTEGER);
  CREATE TABLE pair(x INTEGER, y INTEGER, v TEXT, PRIMARY KEY (x, y));
  CREATE TABLE strict_t(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, t TEXT) STRICT;
  CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
  CREATE TABLE items(id INTEGER PRIMARY KEY, Quantity INTEGER NOT NULL DEFAULT 1, CHECK (Quantity > (0)));
  CREATE VIEW people_view AS SELECT id, name FROM people;
)";
const char* const kRows = R"(
  DELETE FROM people; DELETE FROM plain; DELETE FROM pair; DELETE FROM strict_t; DELETE FROM w; DELETE FROM items;
  INSERT INTO items VALUES (5, 2);
  INSERT INTO people VALUES (1, 'Ann', 30, 1.5, 1, x'0102', 'a'), (2, 'Bob', 40, NULL, 0, NULL, 'b'),
                            (3, 'Cy', NULL, 2.0, NULL, NULL, 'c');
  INSERT INTO plain VALUES ('p', 1), ('q', 2);
  INSERT INTO pair VALUES (1, 1, 'one'), (1, 2, 'two');
  INSERT INTO strict_t VALUES (1, 10, 'x');
  INSERT INTO w VALUES ('a', 1);
)";

dt::StagedCellUpdate change(std::string id, std::string column, dt::RowIdentityValue row, V value,
                            std::optional<V> expected = std::nullopt) {
  return {std::move(id), std::move(column), std::move(row), {std::move(value)}, std::move(expected)};
}

dt::ApplyCellUpdatesRequest batch(std::string table, std::vector<dt::StagedCellUpdate> updates) {
  return {"s", {std::nullopt, std::move(table)}, std::move(updates)};
}

class Editing : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("edit.db");
    sqlite_exec(path_, std::string(kSchema) + kRows);
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
  }
  std::string rows(const std::string& sql) { return sqlite_rows(path_, sql); }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Editing, AppliedBatchesAndTheirRows) {
  struct Case {
    const char* name;
    dt::ApplyCellUpdatesRequest request;
    std::string error;  // empty: applied
    std::string query;
    std::string rows;
    size_t refreshed = 0;
  } cases[] = {
      {"two columns of one row", batch("people", {change("a", "name", key_id("id", 1), V::text("Ann B")),
                                                   change("b", "age", key_id("id", 1), V::integer(31), V::integer(30))}),
       "", "SELECT name, age FROM people WHERE id = 1", "Ann B|31", 1},
      {"key moves last", batch("people", {change("k", "id", key_id("id", 2), V::integer(9)),
                                          change("n", "name", key_id("id", 2), V::text("Bo"))}),
       "", "SELECT id, name FROM people WHERE id IN (2, 9)", "9|Bo", 1},
      {"boolean, real and blob", batch("people", {change("a", "active", key_id("id", 3), V::boolean(true)),
                                                  change("b", "score", key_id("id", 3), V::integer(4)),
                                                  change("c", "pic", key_id("id", 3), V::blob("CAFE")),
                                                  change("d", "note", key_id("id", 3), V::null())}),
       "", "SELECT active, score, typeof(score), pic, note FROM people WHERE id = 3", "1|4.0|real|x'CAFE'|NULL", 1},
      {"rowid table", batch("plain", {change("a", "b", row_id(2), V::text("7"), V::integer(2))}), "",
       "SELECT rowid, a, b, typeof(b) FROM plain ORDER BY rowid", "1|p|1|integer;2|q|7|integer", 1},
      {"composite key uses the rowid", batch("pair", {change("a", "v", row_id(2), V::text("TWO"))}), "",
       "SELECT x, y, v FROM pair ORDER BY y", "1|1|one;1|2|TWO", 1},
      {"third change stale", batch("people", {change("a", "name", key_id("id", 1), V::text("X")),
                                              change("b", "name", key_id("id", 2), V::text("Y")),
                                              change("c", "age", key_id("id", 3), V::integer(1), V::integer(5))}),
       "The change to age in the row with id 3 was not applied because the current value no longer matches its expected "
       "old value.",
       "SELECT name, age FROM people ORDER BY id", "Ann|30;Bob|40;Cy|NULL"},
      {"row gone", batch("people", {change("a", "name", key_id("id", 1), V::text("X")),
                                    change("b", "name", key_id("id", 77), V::text("Y"))}),
       "The change to name in the row with id 77 was not applied because no row matched its row identity.",
       "SELECT name FROM people WHERE id = 1",
       "Ann"},
      {"NOT NULL refused by the engine", batch("people", {change("a", "age", key_id("id", 1), V::integer(1)),
                                                          change("b", "name", key_id("id", 1), V::null())}),
       "The change to name in the row with id 1 was refused: NOT NULL", "SELECT name, age FROM people WHERE id = 1", "Ann|30"},
      {"CHECK refused by the engine", batch("items", {change("cell-1798510621319-lg7ng9ai", "Quantity", key_id("id", 5),
                                                             V::integer(0))}),
       "The change to Quantity in the row with id 5 was refused: CHECK constraint failed: Quantity > (0)",
       "SELECT Quantity FROM items", "2"},
      {"STRICT refuses text for an integer", batch("strict_t", {change("a", "n", key_id("id", 1), V::text("ten"))}),
       "The change to n in the row with id 1 was refused: ", "SELECT n FROM strict_t", "10"},
      {"STRICT accepts an integer", batch("strict_t", {change("a", "n", key_id("id", 1), V::integer(11))}), "",
       "SELECT n, typeof(n) FROM strict_t", "11|integer", 1},
      {"WITHOUT ROWID has no identity", batch("w", {change("a", "v", row_id(1), V::integer(2))}),
       "This table does not expose a stable editable row identity.", "SELECT v FROM w", "1"},
      {"a view is not edited", batch("people_view", {change("a", "name", row_id(1), V::text("Z"))}),
       "Only table cells can be edited.", "SELECT name FROM people WHERE id = 1", "Ann"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_.reset();  // closing checkpoints the engine's writes into the file libsqlite3 reads
    sqlite_exec(path_, kRows);
    adapter_ = open_adapter(path_);
    auto r = block_on(apply_cell_updates(*adapter_, c.request));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->applied_count, c.request.updates.size());
      EXPECT_EQ(r->refreshed_rows.size(), c.refreshed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
      // The user's words: neither the staged change's internal id nor the engine's result code.
      EXPECT_EQ(r.error().display().find("cell-"), std::string::npos) << r.error().display();
      EXPECT_FALSE(r.error().display().ends_with("(19)")) << r.error().display();
    }
    adapter_.reset();
    EXPECT_EQ(rows(c.query), c.rows);
    EXPECT_EQ(integrity(path_), "ok");
    adapter_ = open_adapter(path_);
  }
}

TEST_F(Editing, RefreshedRowReadsAsAPageShowsIt) {
  auto r = block_on(apply_cell_updates(*adapter_, batch("people", {change("k", "id", key_id("id", 2), V::integer(9)),
                                                                   change("n", "age", key_id("id", 2), V::text("41"))})));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->refreshed_rows.size(), 1u);
  EXPECT_EQ(dt::to_json(r->refreshed_rows[0]).dump(),
            R"({"row_id":"9","values":[{"type":"integer","value":9},{"type":"text","value":"Bob"},)"
            R"({"type":"integer","value":41},{"type":"null"},{"type":"boolean","value":false},{"type":"null"},)"
            R"({"type":"text","value":"b"}]})");
}

}  // namespace
}  // namespace veldorn::editing
