// Tests: table pages and counts with every filter operator, sort keys and paging edges, against the
// same SQL on libsqlite3; the request refusals; bounded cells.
#include "app/browsing/table_page.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/browsing/revision.hpp"
#include "app/browsing/test_support.hpp"
#include "app/sessions/session_commands.hpp"
#include "sdk/text.hpp"

namespace veldorn::browsing {
namespace {

using namespace testing;
using database::table::BlobValuePreviewDto;
using database::table::SortDirection;
using database::table::StructuredValueErrorDto;
using database::table::TableFilterOperator;
using Op = TableFilterOperator;

// A cell as libsqlite3 prints it (reals with the SQL text form, BLOBs as their previews' digits).
std::string cell_text(const TableValueDto& v) {
  if (std::holds_alternative<TableValueDto::Null>(v.value)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&v.value)) return std::to_string(*i);
  if (const auto* r = std::get_if<double>(&v.value)) return vantu::format_float(*r);
  if (const auto* t = std::get_if<TableValueDto::Text>(&v.value)) return t->text;
  if (const auto* b = std::get_if<BlobValuePreviewDto>(&v.value)) return b->preview_hex;
  if (const auto* e = std::get_if<StructuredValueErrorDto>(&v.value)) return "error:" + e->code;
  return "?";
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("p.db");
    std::string sql =
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL, flag INTEGER, note TEXT, b BLOB);";
    const char* names[] = {"apple", "Apple pie", "50%_off", "50x off", "a\\b", "a\\\\b", "banana", "box", "ABC", "abc"};
    for (int i = 1; i <= 73; ++i) {
      sql += "INSERT INTO items VALUES(" + std::to_string(i) + ", '" + names[i % 10] + " " + std::to_string(i % 7) + "', " +
             (i % 11 == 0 ? "NULL" : std::to_string(i % 9)) + ", " + std::to_string(i * 0.25) + ", " +
             std::to_string(i % 2) + ", " + (i % 5 == 0 ? "NULL" : "'n" + std::to_string(i % 4) + "'") + ", " +
             (i % 6 == 0 ? "randomblob(" + std::to_string(i) + ")" : "NULL") + ");";
    }
    sql += "INSERT INTO items(id, name) VALUES(100, '50%_off');";
    sqlite_exec(path_, sql);
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
  }
  TablePageRequest request(std::optional<TableFilter> filter, std::vector<TableSort> sort, uint32_t page, uint32_t size) {
    TablePageRequest r;
    r.session_id = "s1";
    r.table = {std::nullopt, "items"};
    r.filter = std::move(filter);
    r.sort = std::move(sort);
    r.page = page;
    r.page_size = size;
    return r;
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Pages, AgreeWithSqlite) {
  const std::string columns = "id, name, qty, price, flag, note, CASE WHEN b IS NULL THEN NULL ELSE hex(substr(b, 1, 32)) END";
  struct Case {
    std::optional<TableFilter> filter;
    std::vector<TableSort> sort;
    uint32_t page, size;
    std::string where, order;
  } cases[] = {
      {std::nullopt, {}, 1, 10, "", ""},
      {std::nullopt, {}, 3, 7, "", ""},
      {std::nullopt, {}, 1, 500, "", ""},
      {std::nullopt, {}, 100, 10, "", ""},
      {TableFilter{"qty", Op::Eq, TableValueDto::integer(3)}, {}, 1, 50, " WHERE qty = 3", ""},
      {TableFilter{"qty", Op::Eq, TableValueDto::null()}, {}, 1, 50, " WHERE qty IS NULL", ""},
      {TableFilter{"qty", Op::NotEq, TableValueDto::null()}, {}, 2, 20, " WHERE qty IS NOT NULL", ""},
      {TableFilter{"name", Op::NotEq, TableValueDto::text("box 1")}, {}, 1, 100, " WHERE name != 'box 1'", ""},
      {TableFilter{"price", Op::Gt, TableValueDto::real(10.5)}, {}, 1, 100, " WHERE price > 10.5", ""},
      {TableFilter{"price", Op::Gte, TableValueDto::real(10.5)}, {}, 1, 100, " WHERE price >= 10.5", ""},
      {TableFilter{"price", Op::Lt, TableValueDto::integer(3)}, {}, 1, 100, " WHERE price < 3", ""},
      {TableFilter{"price", Op::Lte, TableValueDto::integer(3)}, {}, 1, 100, " WHERE price <= 3", ""},
      {TableFilter{"qty", Op::Gt, TableValueDto::null()}, {}, 1, 100, " WHERE qty > NULL", ""},
      {TableFilter{"name", Op::Contains, TableValueDto::text("50%_off")}, {}, 1, 100,
       " WHERE name LIKE '%50\\%\\_off%' ESCAPE '\\'", ""},
      {TableFilter{"name", Op::Contains, TableValueDto::text("abc")}, {}, 1, 100, " WHERE name LIKE '%abc%'", ""},
      {TableFilter{"name", Op::StartsWith, TableValueDto::text("a\\b")}, {}, 1, 100,
       " WHERE name LIKE 'a\\\\b%' ESCAPE '\\'", ""},
      {TableFilter{"name", Op::EndsWith, TableValueDto::text(" 3")}, {}, 1, 100, " WHERE name LIKE '% 3'", ""},
      {TableFilter{"note", Op::IsNull, std::nullopt}, {}, 1, 100, " WHERE note IS NULL", ""},
      {TableFilter{"note", Op::IsNotNull, TableValueDto::integer(1)}, {}, 1, 100, " WHERE note IS NOT NULL", ""},
      {TableFilter{"flag", Op::Eq, TableValueDto::boolean(true)}, {}, 1, 100, " WHERE flag = 1", ""},
      {std::nullopt, {{"name", SortDirection::Desc}, {"id", SortDirection::Asc}}, 2, 15, "",
       " ORDER BY name DESC, id ASC"},
      {TableFilter{"qty", Op::Gte, TableValueDto::integer(4)}, {{"price", SortDirection::Desc}}, 2, 9,
       " WHERE qty >= 4", " ORDER BY price DESC"},
      {std::nullopt, {{"qty", SortDirection::Asc}, {"id", SortDirection::Desc}}, 1, 30, "", " ORDER BY qty ASC, id DESC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + c.order + " page " + std::to_string(c.page));
    auto page = block_on(adapter_->table_page(request(c.filter, c.sort, c.page, c.size)));
    ASSERT_TRUE(page) << error_text(page.error());
    const uint64_t offset = uint64_t(c.page - 1) * c.size;
    auto want = sqlite_rows(path_, "SELECT " + columns + " FROM items" + c.where + c.order + " LIMIT " +
                                       std::to_string(c.size) + " OFFSET " + std::to_string(offset));
    auto total = sqlite_rows(path_, "SELECT count(*) FROM items" + c.where);
    ASSERT_EQ(page->rows.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(page->rows[r].values.size(), 7u);
      EXPECT_EQ(page->rows[r].row_id, want[r][0]);
      for (size_t k = 0; k < 7; ++k) EXPECT_EQ(cell_text(page->rows[r].values[k]), want[r][k]) << "row " << r << " col " << k;
    }
    EXPECT_EQ(std::to_string(page->total_rows), total[0][0]);
    EXPECT_TRUE(page->total_rows_exact);
    EXPECT_EQ(page->row_start, want.empty() ? 0 : offset + 1);
    EXPECT_EQ(page->row_end, want.empty() ? 0 : offset + want.size());
    EXPECT_EQ(page->has_next_page, offset + want.size() < page->total_rows);

    TableCountRequest count{"s1", {std::nullopt, "items"}, c.filter};
    auto counted = block_on(adapter_->count_table_rows(count));
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->total_rows, page->total_rows);
  }
}

// The command's answer is written as text while the page is read; it reads byte for byte as the
// page's document written out (the clock readings aside), for every kind of cell a page gives:
// NULLs, integers and booleans, reals that are not finite, negative zero and subnormal, texts with
// escapes, non-ASCII and invalid UTF-8, texts past their bound, BLOBs, and structured cells decoded
// after the page, with and without a row identity.
TEST(PageText, ReadsAsThePageDocument) {
  TempDir dir;
  const std::string path = dir.file("kinds.db");
  sqlite_exec(path,
              "CREATE TABLE kinds(id INTEGER PRIMARY KEY, ok bool, r REAL, t TEXT, b BLOB, v);"
              "INSERT INTO kinds VALUES"
              "(1, NULL, NULL, NULL, NULL, NULL),"
              "(2, 0, 0.1, 'quote \" back \\ slash', x'', -9223372036854775808),"
              "(3, 1, -0.0, char(1, 10, 13, 8, 9, 12, 31, 127), x'00ff', 9223372036854775807),"
              "(4, 2, 1e308 * 10, 'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80', randomblob(40), 'text'),"
              "(5, -1, -1e308 * 10, CAST(x'ff41c3' AS TEXT), zeroblob(32), 2.5),"
              "(6, 'yes', 5e-324, printf('%.*c', 262145, 'b'), x'01', x'02'),"
              "(7, 1.0, 123456789.125, printf('%.*c', 262144, 'a'), NULL, CAST(x'c0af' AS TEXT));"
              "CREATE TABLE keyed(k TEXT PRIMARY KEY, n INTEGER) WITHOUT ROWID;"
              "INSERT INTO keyed VALUES('a', 1), ('b\"', 2);"
              "CREATE TABLE seed(x)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  engine_exec(*adapter,
              "CREATE TYPE pt AS STRUCT(x INTEGER, label TEXT);"
              "CREATE TYPE sh AS UNION(i INTEGER, s TEXT, p pt);"
              "CREATE TABLE s(k INTEGER PRIMARY KEY, p pt, u sh, a INTEGER[]) STRICT;"
              "INSERT INTO s(k, a, p, u) VALUES (1, '{1,2,3}', struct_pack(1, 'one'), union_value('i', 5));"
              "INSERT INTO s(k, a, p, u) VALUES (2, '{}', struct_pack(NULL, 'x'), union_value('s', 'hi'));"
              "INSERT INTO s(k, u) VALUES (3, union_value('p', struct_pack(3, 'q')));"
              "CREATE VIEW sv AS SELECT * FROM s;");
  const std::regex clock(R"re("(elapsed_ms|refreshed_at_ms)":[0-9]+)re");
  auto without_clock = [&](const std::string& text) { return std::regex_replace(text, clock, R"("$1":0)"); };
  struct Case {
    const char* table;
    uint32_t page, size;
    std::optional<std::vector<std::string>> visible;
    std::optional<TableFilter> filter;
  } cases[] = {
      {"kinds", 1, 500, std::nullopt, std::nullopt},
      {"kinds", 2, 3, std::vector<std::string>{"t", "ok"}, std::nullopt},
      {"kinds", 1, 10, std::nullopt, TableFilter{"id", Op::Gt, TableValueDto::integer(99)}},
      {"keyed", 1, 10, std::nullopt, std::nullopt},
      {"s", 1, 10, std::nullopt, std::nullopt},
      {"sv", 1, 10, std::nullopt, std::nullopt},
      {"nowhere", 1, 10, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " page " + std::to_string(c.page));
    TablePageRequest r;
    r.session_id = "s";
    r.table = {std::nullopt, c.table};
    r.page = c.page;
    r.page_size = c.size;
    r.visible_columns = c.visible;
    r.filter = c.filter;
    auto document = block_on(adapter->table_page(r));
    auto text = block_on(adapter->table_page_text(r));
    ASSERT_EQ(document.has_value(), text.has_value());
    if (!document) {
      EXPECT_EQ(error_text(text.error()), error_text(document.error()));
      continue;
    }
    const std::string want = sessions::command_json(to_json(*document)).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
    EXPECT_EQ(without_clock(*text), without_clock(want));
    EXPECT_EQ(shell::Json::parse(*text)["rows"].size(), document->rows.size());
  }
}

// A page counts every matching row, however far the table runs past the page: the total, the
// next-page flag and the count command agree on every page, the last page included.
TEST(PageCount, CountsEveryMatchingRow) {
  TempDir dir;
  const std::string path = dir.file("big.db");
  const uint64_t rows = 20150;
  sqlite_exec(path, "CREATE TABLE big(id INTEGER PRIMARY KEY, odd INTEGER);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(rows) + ") INSERT INTO big SELECT i, i % 2 FROM n;");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  const uint64_t odd = (rows + 1) / 2;
  struct Case {
    std::optional<TableFilter> filter;
    uint32_t page, size;
    uint64_t total;
    bool exact, next;
  } cases[] = {
      {std::nullopt, 1, 50, rows, true, true},
      {std::nullopt, 2, 100, rows, true, true},
      {std::nullopt, 201, 100, rows, true, true},
      {std::nullopt, 202, 100, rows, true, false},  // the last, partly filled page
      {std::nullopt, 203, 100, rows, true, false},  // past the end
      {TableFilter{"odd", Op::Eq, TableValueDto::integer(1)}, 1, 500, odd, true, true},
      {TableFilter{"odd", Op::Eq, TableValueDto::integer(1)}, 21, 500, odd, true, false},
      {TableFilter{"odd", Op::Gte, TableValueDto::integer(0)}, 1, 500, rows, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " size " + std::to_string(c.size) + (c.filter ? " filtered" : ""));
    TablePageRequest r;
    r.session_id = "s";
    r.table = {std::nullopt, "big"};
    r.filter = c.filter;
    r.page = c.page;
    r.page_size = c.size;
    auto page = block_on(adapter->table_page(r));
    ASSERT_TRUE(page) << error_text(page.error());
    EXPECT_EQ(page->total_rows, c.total);
    EXPECT_EQ(page->total_rows_exact, c.exact);
    EXPECT_EQ(page->has_next_page, c.next);
    auto counted = block_on(adapter->count_table_rows(TableCountRequest{"s", {std::nullopt, "big"}, c.filter}));
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->total_rows, c.total);
  }
}

// The revision tokens of a page's array cells change exactly when the stored array does: across
// a table of edits (a rewrite of the same values, edits of other columns, a row deleted and
// inserted again with the same array, a change after the array's first 32 bytes, a shorter array),
// each page load's tokens are compared with the previous load's, row by row.
TEST(PageRevisions, ChangeExactlyWhenTheCellChanges) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  sqlite_exec(path, "CREATE TABLE seed(x)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  // Twelve four-byte elements: the stored array runs well past 32 bytes.
  auto array = [](int last) {
    std::string a = "{";
    for (int i = 1; i <= 11; ++i) a += std::to_string(1000000 + i) + ",";
    return a + std::to_string(last) + "}";
  };
  engine_exec(*adapter, "CREATE TABLE s(k INTEGER PRIMARY KEY, a INTEGER[], note TEXT) STRICT;"
                        "INSERT INTO s VALUES (1, '" + array(1000012) + "', 'one'), (2, '" + array(1000012) +
                            "', 'two'), (3, '{7}', 'three');");
  auto tokens = [&] {
    TablePageRequest r;
    r.session_id = "s";
    r.table = {std::nullopt, "s"};
    r.page = 1;
    r.page_size = 10;
    auto page = block_on(adapter->table_page(r));
    EXPECT_TRUE(page) << error_text(page.error());
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& row : page->rows) {
      auto revision = structured_value_revision(row.values[1]);
      EXPECT_TRUE(revision && is_full_structured_revision(revision->second)) << row.row_id.value_or("?");
      out.push_back(revision ? revision->second : "");
    }
    return out;
  };
  auto before = tokens();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0], before[1]) << "equal arrays, equal tokens";
  EXPECT_NE(before[0], before[2]);
  struct Case {
    std::string edit;
    std::vector<bool> changed;
  } cases[] = {
      {"UPDATE s SET a = a", {false, false, false}},
      {"UPDATE s SET note = 'edited' WHERE k = 2", {false, false, false}},
      {"DELETE FROM s WHERE k = 3; INSERT INTO s VALUES (3, '{7}', 'again')", {false, false, false}},
      {"UPDATE s SET a = '" + array(1000099) + "' WHERE k = 1", {true, false, false}},
      {"UPDATE s SET a = '{1000001}' WHERE k = 2", {false, true, false}},
      {"UPDATE s SET a = '{8}' WHERE k = 3", {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    engine_exec(*adapter, c.edit);
    auto after = tokens();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i] != before[i], c.changed[i]) << "row " << i + 1;
    before = std::move(after);
  }
}

TEST_F(Pages, VisibleColumnsAndBlobPreviews) {
  auto r = request(std::nullopt, {}, 1, 20);
  r.visible_columns = std::vector<std::string>{"b", "id", "b"};
  auto page = block_on(adapter_->table_page(r));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->columns.size(), 2u);
  EXPECT_EQ(page->columns[0].name, "id");
  EXPECT_EQ(page->columns[1].name, "b");
  // Row 6 holds a 6-byte BLOB, row 18 an 18-byte one: both whole; no BLOB row below 36 is cut.
  const auto& six = std::get<BlobValuePreviewDto>(page->rows[5].values[1].value);
  EXPECT_EQ(six.byte_length, 6u);
  EXPECT_EQ(six.preview_hex.size(), 12u);
  EXPECT_FALSE(six.truncated);
  r.visible_columns.reset();
  r.filter = TableFilter{"id", Op::Eq, TableValueDto::integer(36)};
  page = block_on(adapter_->table_page(r));
  ASSERT_TRUE(page);
  const auto& big = std::get<BlobValuePreviewDto>(page->rows[0].values[6].value);
  EXPECT_EQ(big.byte_length, 36u);
  EXPECT_EQ(big.preview_hex.size(), 64u);
  EXPECT_TRUE(big.truncated);
}

TEST_F(Pages, Refusals) {
  auto with = [&](auto change) {
    auto r = request(std::nullopt, {}, 1, 10);
    change(r);
    auto page = block_on(adapter_->table_page(r));
    return page ? std::string("ok") : error_text(page.error());
  };
  EXPECT_EQ(with([](auto& r) { r.session_id = "  "; }), "invalid-input|Database session id is required.|session_id");
  EXPECT_EQ(with([](auto& r) { r.page = 0; }), "invalid-input|Table page must be 1 or greater.|page");
  EXPECT_EQ(with([](auto& r) { r.page_size = 0; }), "invalid-input|Table page size must be between 1 and 500.|page_size");
  EXPECT_EQ(with([](auto& r) {
              r.page_size = 501;
              r.table.name = "missing";
            }),
            "invalid-input|Table page size must be between 1 and 500.|page_size");
  EXPECT_EQ(with([](auto& r) { r.table.name = "missing"; }), "not-found|table not found: missing");
  EXPECT_EQ(with([](auto& r) { r.visible_columns = std::vector<std::string>{}; }),
            "invalid-input|At least one visible column is required.|visible_columns");
  EXPECT_EQ(with([](auto& r) { r.visible_columns = std::vector<std::string>{"id", "nope"}; }),
            "invalid-input|Unknown visible column: nope|visible_columns");
  EXPECT_EQ(with([](auto& r) { r.filter = TableFilter{"Name", Op::Eq, TableValueDto::text("x")}; }),
            "invalid-input|Unknown filter column: Name|filter");
  EXPECT_EQ(with([](auto& r) { r.filter = TableFilter{"name", Op::Gt, std::nullopt}; }),
            "invalid-input|Filter value is required for this operator.|filter");
  EXPECT_EQ(with([](auto& r) { r.filter = TableFilter{"name", Op::Contains, TableValueDto::integer(5)}; }),
            "invalid-input|Text filter operators require a text value.|filter");
  EXPECT_EQ(with([](auto& r) { r.filter = TableFilter{"b", Op::Eq, TableValueDto::blob("00")}; }),
            "invalid-input|BLOB and structured filter values are not supported.|filter");
  EXPECT_EQ(with([](auto& r) { r.sort = {{"id", SortDirection::Asc}, {"zz", SortDirection::Asc}}; }),
            "invalid-input|Unknown sort column: zz|sort");
  // A filter value is bound, never spliced: a quote in it is just a character to compare.
  EXPECT_EQ(with([](auto& r) { r.filter = TableFilter{"name", Op::Eq, TableValueDto::text("x' OR '1'='1")}; }), "ok");
  auto r = request(TableFilter{"name", Op::Eq, TableValueDto::text("x' OR '1'='1")}, {}, 1, 10);
  EXPECT_EQ(block_on(adapter_->table_page(r))->total_rows, 0u);
}

TEST(PageClauses, FilterAndOrderText) {
  std::vector<TableColumnDto> columns(2);
  columns[0].name = "a\"b";
  columns[1].name = "c";
  auto eq_null = build_filter_clause(TableFilter{"a\"b", Op::Eq, TableValueDto::null()}, columns);
  EXPECT_EQ(eq_null->sql, " WHERE \"a\"\"b\" IS NULL");
  EXPECT_TRUE(eq_null->params.empty());
  auto like = build_filter_clause(TableFilter{"c", Op::Contains, TableValueDto::text("50%_off")}, columns);
  EXPECT_EQ(like->sql, " WHERE \"c\" LIKE ? ESCAPE '\\'");
  EXPECT_EQ(*like->params[0].text(), "%50\\%\\_off%");
  EXPECT_EQ(*build_order_clause({}, columns), "");
  EXPECT_EQ(*build_order_clause({{"c", SortDirection::Desc}, {"a\"b", SortDirection::Asc}}, columns),
            " ORDER BY \"c\" DESC, \"a\"\"b\" ASC");
}

}  // namespace
}  // namespace veldorn::browsing

namespace veldorn::browsing {
namespace {

using namespace testing;
using database::table::TableRowDto;

// A page as text: the column names, then each row's cells (NULL, integers and texts only).
std::vector<std::string> pooled_page_text(sessions::LocalFileAdapter& adapter, const std::string& table) {
  TablePageRequest r;
  r.session_id = "s";
  r.table = {std::nullopt, table};
  r.page = 1;
  r.page_size = 50;
  auto page = block_on(adapter.table_page(r));
  if (!page) return {"error: " + error_text(page.error())};
  std::vector<std::string> out;
  std::string names;
  for (const TableColumnDto& c : page->columns) {
    names += c.name + " " + c.data_type;
    if (c.foreign_key) names += "->" + c.foreign_key->table + "." + c.foreign_key->column;
    names += ";";
  }
  out.push_back(names + " total " + std::to_string(page->total_rows));
  for (const TableRowDto& row : page->rows) {
    std::string line;
    for (const TableValueDto& v : row.values) {
      if (std::holds_alternative<TableValueDto::Null>(v.value)) line += "NULL|";
      else if (const auto* i = std::get_if<int64_t>(&v.value)) line += std::to_string(*i) + "|";
      else if (const auto* t = std::get_if<TableValueDto::Text>(&v.value)) line += t->text + "|";
      else line += "?|";
    }
    out.push_back(line);
  }
  return out;
}

// Reads borrow pooled connections that keep their compiled statements between operations, and the
// session keeps each table's metadata: every change made meanwhile on another connection (rows,
// added and renamed columns, a table dropped and made again under its name with other columns, an
// index, a foreign key) shows in the next page exactly as a freshly compiled read sees it, and
// another table's page keeps its own columns. The same with the session in MVCC mode and with
// multi-process WAL.
TEST(PooledReads, PagesFollowEveryChangeMadeElsewhere) {
  for (const auto& [mvcc, multiprocess_wal] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::string(mvcc ? "mvcc" : "") + (multiprocess_wal ? "multi-process wal" : ""));
    TempDir dir;
    const std::string path = dir.file("pool.db");
    sqlite_exec(path, "CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES(1, 'one'), (2, 'two');"
                      "CREATE TABLE s(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO s VALUES(5, 'five');");
    const std::vector<std::string> other = {"id INTEGER;v TEXT; total 1", "5|five|"};
    auto adapter = open_adapter(path, mvcc, multiprocess_wal);
    ASSERT_TRUE(adapter);
    struct Case {
      const char* change;
      std::vector<std::string> page;
    } cases[] = {
        {"", {"a INTEGER;b TEXT; total 2", "1|one|", "2|two|"}},
        {"INSERT INTO t VALUES(3, 'three')", {"a INTEGER;b TEXT; total 3", "1|one|", "2|two|", "3|three|"}},
        {"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7",
         {"a INTEGER;b TEXT;c INTEGER; total 3", "1|one|7|", "2|two|7|", "3|three|7|"}},
        {"ALTER TABLE t RENAME COLUMN b TO name",
         {"a INTEGER;name TEXT;c INTEGER; total 3", "1|one|7|", "2|two|7|", "3|three|7|"}},
        {"DROP TABLE t", {"error: not-found|table not found: t"}},
        {"CREATE TABLE t(a TEXT, b INTEGER)", {"a TEXT;b INTEGER; total 0"}},
        {"INSERT INTO t VALUES('x', 10), ('y', 20)", {"a TEXT;b INTEGER; total 2", "x|10|", "y|20|"}},
        {"CREATE INDEX t_b ON t(b); DELETE FROM t WHERE b = 10", {"a TEXT;b INTEGER; total 1", "y|20|"}},
        {"ALTER TABLE t ADD COLUMN r INTEGER REFERENCES s(id)", {"a TEXT;b INTEGER;r INTEGER->s.id; total 1", "y|20|NULL|"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.change);
      if (*c.change) {
        auto writer = block_on(adapter->connect());
        ASSERT_TRUE(writer);
        ASSERT_TRUE(block_on(writer->execute_batch(c.change)));
      }
      // Twice: the second read runs on the statements the first one left in the cache.
      EXPECT_EQ(pooled_page_text(*adapter, "t"), c.page);
      EXPECT_EQ(pooled_page_text(*adapter, "s"), other);
      EXPECT_EQ(pooled_page_text(*adapter, "t"), c.page);
    }
    if (!multiprocess_wal) continue;
    // A column added through another open of the file, as another process would.
    {
      auto elsewhere = open_adapter(path, false, true);
      ASSERT_TRUE(elsewhere);
      engine_exec(*elsewhere, "ALTER TABLE t ADD COLUMN z TEXT DEFAULT 'q'");
    }
    const std::vector<std::string> added = {"a TEXT;b INTEGER;r INTEGER->s.id;z TEXT; total 1", "y|20|NULL|q|"};
    EXPECT_EQ(pooled_page_text(*adapter, "t"), added);
    EXPECT_EQ(pooled_page_text(*adapter, "t"), added);
  }
}

// A page whose query fails inside its read transaction (a view whose rows overflow) gives its
// connection back closed, not with the transaction still open: later pages begin their own
// transactions and see rows written after the failure.
TEST(PooledReads, AReadFailingInsideItsTransactionLeavesNoTransactionBehind) {
  TempDir dir;
  const std::string path = dir.file("fail.db");
  sqlite_exec(path, "CREATE TABLE g(a INTEGER); INSERT INTO g VALUES(-9223372036854775807 - 1);"
                    "CREATE VIEW v AS SELECT abs(a) AS b FROM g;"
                    "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1);");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto failed = pooled_page_text(*adapter, "v");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("integer overflow"), std::string::npos) << failed[0];
    auto writer = block_on(adapter->connect());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(block_on(writer->execute("INSERT INTO t VALUES(" + std::to_string(round + 2) + ")")));
    auto page = pooled_page_text(*adapter, "t");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page[0], "a INTEGER; total " + std::to_string(round + 2));
  }
}

}  // namespace
}  // namespace veldorn::browsing
