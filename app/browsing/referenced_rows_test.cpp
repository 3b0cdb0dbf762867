// Tests: following foreign keys of a generated database to their parent rows and searching
// candidate parents.
#include "app/browsing/referenced_rows.hpp"

#include <gtest/gtest.h>

#include "app/browsing/test_support.hpp"

namespace veldorn::browsing {
namespace {

using namespace testing;
using database::table::ReferencedRowLookupStatus;

class Referenced : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("r.db");
    sqlite_exec(path_,
                "CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT, a TEXT, b TEXT, c TEXT, d TEXT, bin BLOB);"
                "CREATE TABLE dup(k INTEGER, v TEXT);"
                "CREATE TABLE coded(code TEXT PRIMARY KEY, label TEXT);"
                "CREATE TABLE child(id INTEGER PRIMARY KEY, p INTEGER REFERENCES parent(id), d INTEGER REFERENCES dup(k),"
                " c TEXT REFERENCES coded, plain INTEGER);"
                "INSERT INTO parent VALUES(1, 'one', 'x', 'x', 'x', 'x', x'00'), (2, '50%_off', 'y', 'y', 'y', 'hidden', NULL),"
                "(3, '50x off', 'z', 'z', 'z', 'z', NULL), (4, 'four', 'q', 'q', 'q', 'q', NULL);"
                "INSERT INTO dup VALUES(7, 'first'), (7, 'second');"
                "INSERT INTO coded VALUES('AB', 'label ab');");
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
  }
  BackendResult<ReferencedRowLookupResult> lookup(std::string column, TableValueDto value) {
    return block_on(adapter_->lookup_referenced_row({"s", {std::nullopt, "child"}, std::move(column), std::move(value)}));
  }
  std::vector<std::string> search(std::optional<std::string> text, std::optional<uint32_t> limit) {
    auto r = block_on(
        adapter_->search_referenced_rows({"s", {std::nullopt, "child"}, "p", std::move(text), std::nullopt, limit}));
    EXPECT_TRUE(r) << error_text(r.error());
    std::vector<std::string> keys;
    if (r)
      for (const auto& c : r->candidates) keys.push_back(c.key);
    return keys;
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Referenced, Lookups) {
  auto loaded = lookup("p", TableValueDto::integer(2));
  ASSERT_TRUE(loaded) << error_text(loaded.error());
  EXPECT_EQ(loaded->status, ReferencedRowLookupStatus::Loaded);
  EXPECT_EQ(loaded->row_json->dump(), R"({"a":"y","b":"y","bin":null,"c":"y","d":"hidden","id":2,"name":"50%_off"})");
  EXPECT_EQ(loaded->reference.table, "parent");
  EXPECT_EQ(lookup("p", TableValueDto::integer(9))->status, ReferencedRowLookupStatus::Missing);
  auto null = lookup("p", TableValueDto::null());
  EXPECT_EQ(null->status, ReferencedRowLookupStatus::Null);
  EXPECT_FALSE(null->row_json);
  auto dup = lookup("d", TableValueDto::integer(7));
  EXPECT_EQ(dup->status, ReferencedRowLookupStatus::NonUnique);
  EXPECT_EQ((*dup->row_json)["v"], "first");
  // A key declared without a column list follows the parent's text primary key.
  auto coded = lookup("c", TableValueDto::text("AB"));
  ASSERT_TRUE(coded) << error_text(coded.error());
  EXPECT_EQ(coded->status, ReferencedRowLookupStatus::Loaded);

  struct Case {
    std::string column;
    TableValueDto value;
    std::string want;
  } refusals[] = {
      {"plain", TableValueDto::integer(1), "invalid-input|Column is not a foreign key: plain|column"},
      {"nope", TableValueDto::integer(1), "invalid-input|Unknown source column: nope|column"},
      {"  ", TableValueDto::integer(1), "invalid-input|Foreign-key source column is required.|column"},
      {"p", TableValueDto{database::table::BlobValuePreviewDto{3, "000102", false}},
       "invalid-input|A bounded BLOB preview cannot be written back as the full value.|value"},
  };
  for (const Case& c : refusals) {
    auto r = lookup(c.column, c.value);
    ASSERT_FALSE(r) << c.column;
    EXPECT_EQ(error_text(r.error()), c.want);
  }
}

TEST_F(Referenced, Searches) {
  EXPECT_EQ(search(std::nullopt, std::nullopt), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(search("   ", 2), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(search("50%_", std::nullopt), std::vector<std::string>{"2"});  // wildcards match themselves
  EXPECT_EQ(search("Q", std::nullopt), std::vector<std::string>{"4"});
  EXPECT_EQ(search("hidden", std::nullopt), std::vector<std::string>{});  // only the first four columns
  EXPECT_EQ(search(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(search(std::nullopt, 500).size(), 4u);
}

TEST(ReferencedJson, KeysAndObjects) {
  TableColumnDto a, b, c;
  a.name = "id";
  b.name = "id";
  c.name = "x";
  EXPECT_EQ(table_values_to_json({&a, &b}, {TableValueDto::integer(1), TableValueDto::integer(2)}).dump(), R"({"id":2})");
  EXPECT_EQ(table_values_to_json({&a, &c, &b}, {TableValueDto::integer(1), TableValueDto::text("t")}).size(), 2u);
  EXPECT_EQ(table_value_to_key(TableValueDto::real(2.5)), "2.5");
  EXPECT_EQ(table_value_to_key(TableValueDto::real(3.0)), "3");
  EXPECT_EQ(table_value_to_key(TableValueDto::integer(7)), "7");
  EXPECT_EQ(table_value_to_key(TableValueDto::text("k")), "k");
  EXPECT_EQ(table_value_to_key(TableValueDto::null()), "");
}

}  // namespace
}  // namespace veldorn::browsing
