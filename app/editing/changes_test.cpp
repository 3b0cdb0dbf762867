// Validation and SQL preview of staged edits, row insertion and row deletion on databases made by
// libsqlite3, which reads them back afterwards with integrity ok.
#include <filesystem>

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
  INSERT INTO people VALUES (1, 'Ann', 30, 1.5, 1, x'0102', 'a'), (2, 'Bob', 40, NULL, 0, NULL, 'b'),
                            (3, 'Cy', NULL, 2.0, NULL, NULL, 'c');
  CREATE TABLE plain(a TEXT, b INTEGER);
  INSERT INTO plain VALUES ('p', 1), ('q', 2);
  CREATE TABLE strict_t(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, t TEXT) STRICT;
  CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
  INSERT INTO w VALUES ('a', 1);
  CREATE TABLE node(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES node(id) ON DELETE CASCADE);
  INSERT INTO node VALUES (1, NULL), (2, 1), (3, NULL);
  CREATE VIEW people_view AS SELECT id, name FROM people;
  CREATE TABLE orders(id INTEGER PRIMARY KEY, price NUMERIC(10,2), day DATE, at DATETIME, t TIME, n DECIMAL);
  INSERT INTO orders VALUES (1, 2.5, '2024-02-01', '2024-02-01 10:00:00', '10:00', 1);
)";

dt::StagedCellUpdate change(std::string id, std::string column, dt::RowIdentityValue row, V value,
                            std::optional<V> expected = std::nullopt) {
  return {std::move(id), std::move(column), std::move(row), {std::move(value)}, std::move(expected)};
}

class Changes : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("changes.db");
    sqlite_exec(path_, kSchema);
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
  }
  // Closes the engine's database (checkpointing its writes), then reads through libsqlite3.
  std::string rows(const std::string& sql) {
    adapter_.reset();
    std::string out = sqlite_rows(path_, sql);
    EXPECT_EQ(integrity(path_), "ok");
    adapter_ = open_adapter(path_);
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Changes, ValidationPerEdit) {
  dt::ApplyCellUpdatesRequest request{
      "s",
      {std::nullopt, "people"},
      {change("null ok", "age", key_id("id", 1), V::null()), change("null refused", "name", key_id("id", 1), V::null()),
       change("real", "score", key_id("id", 1), V::integer(1)), change("text", "name", key_id("id", 2), V::text("x")),
       change("blob", "pic", key_id("id", 1), V::blob("00")), change("cast", "age", key_id("id", 2), V::text("abc")),
       change("bool", "active", key_id("id", 2), V::boolean(true)),
       change("plan fails", "score", key_id("id", 3), V{dt::BlobValuePreviewDto{}})}};
  auto r = block_on(validate_cell_updates(*adapter_, request));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->updates.size(), 8u);
  std::string got;
  for (const auto& u : r->updates) got += dt::to_json(u).dump() + "\n";
  EXPECT_EQ(got,
            R"({"client_change_id":"null ok","status":"valid","normalized_value":{"type":"null"},"conversion_detected":false,"unexpected_null":false}
{"client_change_id":"null refused","status":"rejected","conversion_detected":false,"unexpected_null":false,"message":"Column cannot be set to NULL: name"}
{"client_change_id":"real","status":"normalized","normalized_value":{"type":"real","value":1.0},"conversion_detected":true,"unexpected_null":false}
{"client_change_id":"text","status":"valid","normalized_value":{"type":"text","value":"x"},"conversion_detected":false,"unexpected_null":false}
{"client_change_id":"blob","status":"unsupported","conversion_detected":false,"unexpected_null":false,"message":"This value cannot be probed without a target-row write; Apply will still validate it atomically."}
{"client_change_id":"cast","status":"normalized","normalized_value":{"type":"integer","value":0},"conversion_detected":true,"unexpected_null":false}
{"client_change_id":"bool","status":"valid","normalized_value":{"type":"boolean","value":true},"conversion_detected":false,"unexpected_null":false}
{"client_change_id":"plan fails","status":"rejected","conversion_detected":false,"unexpected_null":false,"message":"A bounded BLOB preview cannot be written back as the full value."}
)");
  request.updates.push_back(change("again", "age", key_id("id", 1), V::integer(3)));
  auto dup = block_on(validate_cell_updates(*adapter_, request));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Duplicate staged update for row identity and column: age");
  EXPECT_EQ(rows("SELECT name, age FROM people WHERE id = 1"), "Ann|30");
}

// A text staged on a column whose declared type has a form of its own (a number, a date, a time) is
// checked against that form: a value of another form is refused with a sentence naming the column,
// and a value of the form is valid, so no notice asks for a second Apply.
TEST_F(Changes, DeclaredNumbersAndDatesAreChecked) {
  struct Case {
    const char* column;
    V value;
    std::string status, message;  // message: empty, or the start of the refusal
  } cases[] = {
      {"price", V::text("1.50"), "valid", ""},
      {"price", V::text("-12345678.99"), "valid", ""},
      {"price", V::text("1,50"), "rejected", "price holds numbers (such as 1.50, with a point): \"1,50\" is not a number."},
      {"price", V::text("abc"), "rejected", "price holds numbers"},
      {"price", V::text("1.505"), "valid", ""},  // the type rounds digits past its scale
      {"price", V::text("0.25"), "valid", ""},
      {"price", V::text("123456789.5"), "rejected",
       "price holds numbers of at most 8 digits before the point (NUMERIC(10,2)): \"123456789.5\" does not fit."},
      {"price", V::integer(3), "valid", ""},
      {"n", V::text("1e3"), "valid", ""},
      {"n", V::text("1e"), "rejected", "n holds numbers"},
      {"day", V::text("2024-02-29"), "valid", ""},
      {"day", V::text("2024-02-30"), "rejected", "day holds dates written YYYY-MM-DD: \"2024-02-30\" is not a date of the calendar."},
      {"day", V::text("2023-02-29"), "rejected", "day holds dates"},
      {"day", V::text("01/02/2024"), "rejected", "day holds dates"},
      {"at", V::text("2024-02-01T23:59:59.5"), "valid", ""},
      {"at", V::text("2024-02-01"), "valid", ""},
      {"at", V::text("2024-02-01 24:00"), "rejected", "at holds date-times"},
      {"t", V::text("23:59:59"), "valid", ""},
      {"t", V::text("7pm"), "rejected", "t holds times"},
      {"day", V::null(), "valid", ""},
  };
  dt::ApplyCellUpdatesRequest request{"s", {std::nullopt, "orders"}, {}};
  int row = 0;
  for (const Case& c : cases) {
    // One edit per row and column: every case stages its own (missing) row.
    request.updates.push_back(change(std::to_string(row), c.column, key_id("id", 100 + row), c.value));
    ++row;
  }
  auto r = block_on(validate_cell_updates(*adapter_, request));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->updates.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.column) + " " + c.value.logical_json().dump());
    const auto got = dt::to_json(r->updates[i]);
    EXPECT_EQ(got["status"], c.status) << got.dump();
    if (c.message.empty()) EXPECT_FALSE(got.contains("message")) << got.dump();
    else EXPECT_TRUE(got.value("message", "").starts_with(c.message)) << got.dump();
  }
  EXPECT_EQ(rows("SELECT price, day FROM orders"), "2.5|2024-02-01");
}

// libsqlite3 runs the previewed statements with their displayed parameters on a copy of the file;
// the engine applies the same batch; both files end with the same rows.
TEST_F(Changes, PreviewIsWhatApplyRuns) {
  dt::ApplyCellUpdatesRequest request{
      "s",
      {std::nullopt, "people"},
      {change("key", "id", key_id("id", 2), V::integer(20)), change("n", "name", key_id("id", 2), V::text("Bo'b")),
       change("s", "score", key_id("id", 1), V::real(2.25), V::real(1.5)),
       change("b", "active", key_id("id", 3), V::boolean(false)), change("p", "pic", key_id("id", 3), V::blob("00ff"))}};
  auto preview = block_on(preview_cell_updates_sql(*adapter_, request));
  ASSERT_TRUE(preview) << preview.error().display();
  ASSERT_EQ(preview->statements.size(), 5u);
  EXPECT_EQ(preview->statements.back().client_change_id, "key");
  EXPECT_EQ(preview->statements[0].sql, R"(UPDATE "people" SET "name" = ? WHERE "id" = ?)");

  adapter_.reset();
  const std::string copy = dir_.file("copy.db");
  std::filesystem::copy_file(path_, copy);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  for (const auto& statement : preview->statements) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, statement.sql.c_str(), -1, &st, nullptr), SQLITE_OK) << statement.sql;
    int i = 1;
    for (const auto& p : statement.params) {
      const V& v = std::get<V>(p.value);
      if (auto* n = std::get_if<int64_t>(&v.value)) sqlite3_bind_int64(st, i, *n);
      else if (auto* d = std::get_if<double>(&v.value)) sqlite3_bind_double(st, i, *d);
      else if (auto* t = std::get_if<V::Text>(&v.value)) sqlite3_bind_text(st, i, t->text.c_str(), -1, SQLITE_TRANSIENT);
      else if (auto* b = std::get_if<bool>(&v.value)) sqlite3_bind_int64(st, i, *b ? 1 : 0);
      else if (auto* x = std::get_if<V::Blob>(&v.value)) {
        std::string bytes;
        for (size_t k = 0; k + 1 < x->hex.size(); k += 2) bytes += static_cast<char>(std::stoi(x->hex.substr(k, 2), nullptr, 16));
        sqlite3_bind_blob(st, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      }
      ++i;
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1) << statement.sql;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  adapter_ = open_adapter(path_);

  auto applied = block_on(apply_cell_updates(*adapter_, request));
  ASSERT_TRUE(applied) << applied.error().display();
  const std::string all = "SELECT id, name, age, score, active, hex(pic), note FROM people ORDER BY id";
  const std::string expected = sqlite_rows(copy, all);
  EXPECT_EQ(expected, "1|Ann|30|2.25|1|0102|a;3|Cy|NULL|2.0|0|00FF|c;20|Bo'b|40|NULL|0||b");
  EXPECT_EQ(rows(all), expected);
}

dt::InsertColumnValue value(std::string column, V v) { return {std::move(column), {std::move(v)}}; }
dt::InsertColumnValue defaulted(std::string column) { return {std::move(column), {dt::InsertValueInput::Default{}}}; }
dt::InsertColumnValue nulled(std::string column) { return {std::move(column), {dt::InsertValueInput::Null{}}}; }

TEST_F(Changes, Inserts) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<dt::InsertColumnValue> values;
    bool return_row;
    std::string result_or_error;  // the result's identity and row as JSON, or the error
  } cases[] = {
      {"named columns", "people", {value("note", V::text("z")), value("name", V::text("Zed")), nulled("age")}, true,
       R"({"type":"integer-primary-key","column":"id","value":4} {"row_id":"4","values":[{"type":"integer","value":4},)"
       R"({"type":"text","value":"Zed"},{"type":"null"},{"type":"null"},{"type":"null"},{"type":"null"},{"type":"text","value":"z"}]})"},
      {"checked value without the row", "people", {value("name", V::text("Yu"))}, false,
       R"({"type":"integer-primary-key","column":"id","value":5} null)"},
      {"default values", "plain", {defaulted("a")}, false, "null null"},
      {"rowid row", "plain", {value("a", V::text("r"))}, true,
       R"({"type":"row-id","value":4} {"row_id":"4","values":[{"type":"text","value":"r"},{"type":"null"}]})"},
      {"name missing", "people", {value("age", V::integer(1))}, true, "Required insert value is missing: name"},
      {"duplicate", "plain", {defaulted("a"), defaulted("a")}, true, "Duplicate insert column: a"},
      {"spaced name", "plain", {value(" a", V::null())}, true, "Unknown insert column:  a"},
      {"null refused", "people", {nulled("name")}, true, "Column cannot be set to NULL: name"},
      {"view", "people_view", {value("name", V::text("v"))}, true, "Rows can only be inserted into tables."},
      {"STRICT refuses", "strict_t", {value("n", V::text("ten"))}, true, "cannot store TEXT value in INTEGER column"},
      // A WITHOUT ROWID table takes the row; it has no rowid identity to give back.
      {"without rowid", "w", {value("k", V::text("b")), value("v", V::integer(2))}, true,
       "null {\"values\":[{\"type\":\"text\",\"value\":\"b\"},{\"type\":\"integer\",\"value\":2}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block_on(insert_row(*adapter_, dt::InsertRowRequest{"s", {std::nullopt, c.table}, c.values, c.return_row}));
    if (!r) {
      EXPECT_TRUE(r.error().display().find(c.result_or_error) != std::string::npos) << r.error().display();
      continue;
    }
    std::string got = (r->inserted_row_identity ? dt::to_json(*r->inserted_row_identity).dump() : "null") + " " +
                      (r->inserted_row ? dt::to_json(*r->inserted_row).dump() : "null");
    EXPECT_EQ(got, c.result_or_error);
  }
  EXPECT_EQ(rows("SELECT id, name, note FROM people WHERE id > 3 ORDER BY id"), "4|Zed|z;5|Yu|n");
  EXPECT_EQ(rows("SELECT rowid, a, b FROM plain ORDER BY rowid"), "1|p|1;2|q|2;3|NULL|NULL;4|r|NULL");
  EXPECT_EQ(rows("SELECT count(*) FROM strict_t"), "0");
  EXPECT_EQ(rows("SELECT k FROM w ORDER BY k"), "a;b");
}

TEST_F(Changes, Deletes) {
  auto del = [&](std::string table, std::optional<std::vector<dt::RowIdentityValue>> ids, std::optional<bool> all = {}) {
    return block_on(delete_table_rows(*adapter_, dt::DeleteTableRowsRequest{"s", {std::nullopt, std::move(table)},
                                                                             std::move(ids), all}));
  };
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::vector<dt::RowIdentityValue>> ids;
    std::optional<bool> all;
    std::string count_or_error;
  } cases[] = {
      {"no identities, no confirmation", "people", std::nullopt, std::nullopt,
       "Select the rows to delete, or confirm deleting every row of the table."},
      {"confirmation false", "people", std::nullopt, false,
       "Select the rows to delete, or confirm deleting every row of the table."},
      {"both", "people", std::vector{key_id("id", 1)}, true, "A row delete names its rows or deletes every row, not both."},
      {"empty list", "people", std::vector<dt::RowIdentityValue>{}, std::nullopt,
       "At least one selected row identity is required."},
      {"duplicate", "people", std::vector{key_id("id", 3), key_id("id", 3)}, std::nullopt, "Duplicate selected row identity."},
      {"wrong kind", "people", std::vector{row_id(1)}, std::nullopt, "Row identity does not match the selected table metadata."},
      {"view", "people_view", std::nullopt, true,
       "Rows can only be deleted from tables. Dropping views or table schema is not part of this action."},
      {"letter case", "PEOPLE", std::vector{key_id("id", 1)}, std::nullopt, "table not found: PEOPLE"},
      {"one gone", "people", std::vector{key_id("id", 1), key_id("id", 9)}, std::nullopt,
       "The selected row delete was not applied because no row matched one provided row identity."},
      {"cascade removes the second", "node", std::vector{key_id("id", 1), key_id("id", 2)}, std::nullopt,
       "The selected row delete was not applied because no row matched one provided row identity."},
      {"selected", "people", std::vector{key_id("id", 1), key_id("id", 3)}, std::nullopt, "2"},
      {"every row", "plain", std::nullopt, true, "2"},
      {"every row of an empty table", "plain", std::nullopt, true, "0"},
      {"every row without rowid", "w", std::nullopt, true, "Parse error: DELETE from WITHOUT ROWID tables is not supported"},
      {"identities without rowid", "w", std::vector{row_id(1)}, std::nullopt,
       "Row identity does not match the selected table metadata."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = del(c.table, c.ids, c.all);
    EXPECT_EQ(r ? std::to_string(r->deleted_row_count) : r.error().display(), c.count_or_error);
  }
  EXPECT_EQ(rows("SELECT id FROM people ORDER BY id"), "2");
  EXPECT_EQ(rows("SELECT id, parent FROM node ORDER BY id"), "1|NULL;2|1;3|NULL");
  EXPECT_EQ(rows("SELECT count(*) FROM plain"), "0");
  EXPECT_EQ(rows("SELECT k, v FROM w"), "a|1");
}

}  // namespace
}  // namespace veldorn::editing
