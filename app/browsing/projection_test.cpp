// Tests: bounded cells of a page (BLOBs in typed columns, the JSON text bound, booleans, structured
// columns) and revision tokens.
#include "app/browsing/projection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/browsing/revision.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/browsing/table_page.hpp"
#include "app/browsing/test_support.hpp"
#include "app/browsing/type_catalog.hpp"

namespace veldorn::browsing {
namespace {

using namespace testing;
using database::table::BlobValuePreviewDto;
using database::table::StructuredValueErrorDto;

class Cells : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("c.db");
    sqlite_exec(path_, "CREATE TABLE loose(id INTEGER PRIMARY KEY, n INTEGER, b BLOB, ok bool, t TEXT);"
                       "INSERT INTO loose VALUES(1, x'00112233445566778899', x'00112233445566778899', 0, "
                       "printf('%.*c', 262144, 'a')), (2, 1, NULL, 1, printf('%.*c', 262145, 'b')),"
                       "(3, 2, NULL, 2, 'é');");
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
    engine_exec(*adapter_, "CREATE TABLE typed(id INTEGER PRIMARY KEY, doc json, a INTEGER[]) STRICT;"
                           "INSERT INTO typed(id, doc) VALUES(1, '\"" + std::string(262142, 'x') + "\"'),"
                           "(2, '\"" + std::string(262143, 'y') + "\"'), (3, '[1]');");
  }
  std::vector<database::table::TableRowDto> rows(const std::string& table) {
    TablePageRequest r;
    r.session_id = "s";
    r.table = {std::nullopt, table};
    r.page = 1;
    r.page_size = 10;
    auto page = block_on(adapter_->table_page(r));
    EXPECT_TRUE(page) << error_text(page.error());
    return page ? page->rows : std::vector<database::table::TableRowDto>{};
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Cells, BlobsInTypedColumnsAndBooleans) {
  auto loose = rows("loose");
  ASSERT_EQ(loose.size(), 3u);
  const auto& refused = std::get<StructuredValueErrorDto>(loose[0].values[1].value);
  EXPECT_EQ(refused.code, "typed-scalar-decode-error");
  EXPECT_EQ(refused.byte_length, 10u);
  EXPECT_EQ(refused.revision.size(), 68u);
  EXPECT_TRUE(refused.revision.starts_with("sr1_"));
  EXPECT_TRUE(refused.read_only);
  const auto& shown = std::get<BlobValuePreviewDto>(loose[0].values[2].value);
  EXPECT_EQ(shown.preview_hex, "00112233445566778899");
  EXPECT_FALSE(shown.truncated);
  EXPECT_EQ(loose[1].values[1].tag(), "integer");  // 1 in an INTEGER column stays an integer

  auto typed = rows("typed");
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].values[1].tag(), "text");
  const auto& big = std::get<StructuredValueErrorDto>(typed[1].values[1].value);
  EXPECT_EQ(big.code, "structured-text-budget-exceeded");
  EXPECT_EQ(big.byte_length, 262145u);
  EXPECT_EQ(big.revision, "");
  EXPECT_EQ(typed[2].values[1].tag(), "text");
  EXPECT_EQ(typed[0].values[2].tag(), "null");  // a NULL structured cell stays null
  // A bool column reads 0 and 1 as booleans and any other integer as itself.
  EXPECT_EQ(std::get<bool>(loose[0].values[3].value), false);
  EXPECT_EQ(std::get<bool>(loose[1].values[3].value), true);
  EXPECT_EQ(std::get<int64_t>(loose[2].values[3].value), 2);
  // Plain text columns are bounded as well: up to the bound the text, past it only its length.
  EXPECT_EQ(std::get<TableValueDto::Text>(loose[0].values[4].value).text.size(), 262144u);
  const auto& long_text = std::get<StructuredValueErrorDto>(loose[1].values[4].value);
  EXPECT_EQ(long_text.code, "structured-text-budget-exceeded");
  EXPECT_EQ(long_text.byte_length, 262145u);
  EXPECT_TRUE(long_text.read_only);
  EXPECT_EQ(std::get<TableValueDto::Text>(loose[2].values[4].value).text, "é");
}

TEST(Projection, PlansAppendTheirExpressions) {
  TableColumnDto integer, json, array;
  integer.name = "n";
  integer.type_descriptor = TypeCatalog().resolve("INTEGER", true);
  json.name = "j";
  json.type_descriptor = TypeCatalog().resolve("json", true);
  array.name = "a";
  array.type_descriptor = TypeCatalog().resolve("INTEGER[]", true);
  // Every top-level scalar carries the text overflow expression; a deferred structured cell does not.
  for (auto [column, count] : {std::pair{&integer, 4u}, {&json, 4u}, {&array, 3u}}) {
    auto plan = TableProjectionPlan::build_safe({column});
    EXPECT_EQ(plan.select_list.size(), count) << column->name;
  }
  auto page = TableProjectionPlan::build_safe({&array});
  EXPECT_EQ(std::get<ValueProjectionPlan::Unavailable>(page.plans[0].value).code, "structured-cell-deferred");
  EXPECT_TRUE(sql_can_use_bounded_blob_projection("   select 1"));
  EXPECT_TRUE(sql_can_use_bounded_blob_projection("SELECT(1)"));
  EXPECT_TRUE(sql_can_use_bounded_blob_projection("WITH x AS (SELECT 1) SELECT * FROM x"));
  EXPECT_TRUE(sql_can_use_bounded_blob_projection("values (1)"));
  EXPECT_FALSE(sql_can_use_bounded_blob_projection("EXPLAIN SELECT 1"));
  EXPECT_FALSE(sql_can_use_bounded_blob_projection("PRAGMA table_info(t)"));
  EXPECT_FALSE(sql_can_use_bounded_blob_projection("  "));
  EXPECT_FALSE(sql_can_use_bounded_blob_projection("selectx 1"));
}

// The page's value and text-overflow expressions of a top-level column give, for every kind of
// value, what the bound says in its plainest words: a BLOB, and a text of more than 262144 bytes,
// select NULL (the overflow then gives that byte length); every other value selects itself. Texts
// whose character count and byte count fall on different sides of the bound, and NULs inside a
// text, tell a byte length from a character length. Checked through the engine and libsqlite3.
TEST(Projection, TopLevelTextBoundForEveryKindOfValue) {
  TempDir dir;
  const std::string path = dir.file("v.db");
  sqlite_exec(path,
              "CREATE TABLE v(id INTEGER PRIMARY KEY, x);"
              "INSERT INTO v(x) VALUES (NULL), (0), (-1), (9223372036854775807), (1.5), (-0.0), (1e308), (0.1),"
              "(''), ('é'), ('a' || char(0) || 'b'), ('12'), (printf('%.*c', 262144, 'a')),"
              "(printf('%.*c', 262145, 'a')), (replace(printf('%.*c', 131072, 'a'), 'a', 'é')),"
              "(replace(printf('%.*c', 131073, 'a'), 'a', 'é')), (printf('%.*c', 262144, 'a') || char(0)),"
              "(char(0) || printf('%.*c', 262144, 'a')), (x''), (x'00'), (zeroblob(40)),"
              "(CAST(printf('%.*c', 262145, 'a') AS BLOB));");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  auto m = block_on(load_table_metadata(*adapter, {std::nullopt, "v"}));
  ASSERT_TRUE(m) << error_text(m.error());
  const TableColumnDto* x = &m->columns.at(1);
  ASSERT_EQ(x->name, "x");
  const auto plan = TableProjectionPlan::build_safe({x});
  ASSERT_EQ(plan.select_list.size(), 4u);
  const std::string too_long = "(typeof(x) = 'text' AND length(CAST(x AS BLOB)) > 262144)";
  const std::string sql = "SELECT " + plan.select_list[0] + ", " + plan.select_list[3] + ", CASE WHEN typeof(x) = 'blob' OR " +
                          too_long + " THEN NULL ELSE x END, CASE WHEN " + too_long +
                          " THEN length(CAST(x AS BLOB)) END, typeof(x) FROM v ORDER BY id";

  auto rows = block_on(read_rows_fresh(*adapter, sql));
  ASSERT_TRUE(rows) << error_text(rows.error());
  ASSERT_EQ(rows->size(), 22u);
  std::vector<std::string> overflows;
  for (size_t r = 0; r < rows->size(); ++r) {
    const vantu::Row& row = (*rows)[r];
    EXPECT_EQ(*row.get_value(0), *row.get_value(2)) << "row " << r + 1;
    EXPECT_EQ(*row.get_value(1), *row.get_value(3)) << "row " << r + 1;
    const auto overflow = row.get_value(1);
    overflows.push_back(overflow->integer() ? std::to_string(*overflow->integer()) : "-");
  }
  // Only the texts of more than 262144 bytes overflow, by their byte length.
  EXPECT_THAT(overflows, ::testing::ElementsAre("-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "262145", "-",
                                     "262146", "262145", "262145", "-", "-", "-", "-"));
  EXPECT_EQ(*(*rows)[4].get_value(0), vantu::Value(1.5));
  EXPECT_EQ(*(*rows)[11].get_value(0), vantu::Value(std::string("12")));
  EXPECT_TRUE((*rows)[21].get_value(0)->is_null());

  for (const auto& row : sqlite_rows(path, sql)) {
    EXPECT_EQ(row[0], row[2]) << row[4];
    EXPECT_EQ(row[1], row[3]) << row[4];
  }
}

// A cell as compact text: scalars by value, structured values member by member, refusals by code.
std::string shown(const TableValueDto& v) {
  using namespace database::table;
  if (const auto* a = std::get_if<TypedArrayValueDto>(&v.value)) {
    std::string out = "[";
    for (const auto& item : a->items) out += (out.size() > 1 ? "," : "") + shown(item);
    return out + "]/" + std::to_string(a->total_items) + (a->truncated ? "+" : "");
  }
  if (const auto* st = std::get_if<TypedStructValueDto>(&v.value)) {
    std::string out = "{";
    for (const auto& f : st->fields) out += (out.size() > 1 ? "," : "") + f.name + ":" + shown(*f.value);
    return out + "}";
  }
  if (const auto* u = std::get_if<TypedUnionValueDto>(&v.value)) return u->variant + "=" + shown(*u->value);
  if (const auto* e = std::get_if<StructuredValueErrorDto>(&v.value))
    return "!" + e->code + (e->code == "structured-cell-decode-error" ? "(" + e->message + ")" : "");
  if (const auto* i = std::get_if<int64_t>(&v.value)) return std::to_string(*i);
  if (const auto* t = std::get_if<TableValueDto::Text>(&v.value)) return "\"" + t->text + "\"";
  return std::string(v.tag());
}

TEST(Projection, StructuredValuesDecodedMemberByMember) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  sqlite_exec(path, "CREATE TABLE seed(x)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  engine_exec(*adapter,
              "CREATE TYPE pt AS STRUCT(x INTEGER, label TEXT);"
              "CREATE TYPE sh AS UNION(i INTEGER, s TEXT, p pt);"
              "CREATE TABLE s(k INTEGER PRIMARY KEY, p pt, u sh, a INTEGER[]) STRICT;"
              "INSERT INTO s(k, a, p, u) VALUES (1, '{1,2,3}', struct_pack(1, 'one'), union_value('i', 5));"
              "INSERT INTO s(k, a, p, u) VALUES (2, '{}', struct_pack(NULL, 'x'), union_value('s', 'hi'));"
              "INSERT INTO s(k, u) VALUES (3, union_value('p', struct_pack(3, 'q')));"
              "INSERT INTO s(k, a) VALUES (4, '{7,NULL}');");
  auto m = block_on(load_table_metadata(*adapter, {std::nullopt, "s"}));
  ASSERT_TRUE(m) << error_text(m.error());
  std::vector<const TableColumnDto*> columns;
  for (const auto& c : m->columns) columns.push_back(&c);
  auto rows = block_on(read_rows_fresh(*adapter, "SELECT " + bounded_table_projection(columns) + " FROM s ORDER BY k"));
  ASSERT_TRUE(rows) << error_text(rows.error());
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    auto values = bounded_table_values(row, columns, 0);
    ASSERT_TRUE(values) << error_text(values.error());
    std::string line;
    for (const auto& v : *values) line += (line.empty() ? "" : " | ") + shown(v);
    got.push_back(line);
  }
  EXPECT_THAT(got, ::testing::ElementsAre(R"(1 | {x:1,label:"one"} | i=5 | [1,2,3]/3)",
                                          R"(2 | {x:null,label:"x"} | s="hi" | []/0)",
                                          R"(3 | null | p={x:3,label:"q"} | null)",
                                          R"(4 | null | null | [7,null]/2)"));
  // libsqlite3 refuses STRICT tables of custom types ("unknown datatype"), so the engine checks the file.
  auto check = block_on(read_rows_fresh(*adapter, "PRAGMA integrity_check"));
  ASSERT_TRUE(check && check->size() == 1u);
  EXPECT_EQ(check->front().get_value(0)->debug_string(), "Text(\"ok\")");
}

// The table page describes structured cells in its own statement and then decodes each one alone
// by its row's identity: member by member, with a full-value revision token that changes exactly
// when the stored value does; a table without row identity, and cells beyond the page's decode
// budget, stay read-only refusals.
TEST(Projection, PageDecodesStructuredCellsOneByOne) {
  TempDir dir;
  const std::string path = dir.file("p.db");
  sqlite_exec(path, "CREATE TABLE seed(x)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  std::string sql =
      "CREATE TYPE pt AS STRUCT(x INTEGER, \"it's\" TEXT, xs INTEGER[]);"
      "CREATE TYPE sh AS UNION(i INTEGER, s TEXT, p pt);"
      "CREATE TABLE s(k INTEGER PRIMARY KEY, p pt, u sh, a INTEGER[][]) STRICT;"
      "INSERT INTO s(k, p, u, a) VALUES (1, struct_pack(1, 'one', '{4,5}'), union_value('i', 5), ARRAY[ARRAY[1, 2], ARRAY[3]]);"
      "INSERT INTO s(k, p, u) VALUES (2, struct_pack(NULL, 'x', NULL), union_value('p', struct_pack(3, 'q', ARRAY[6])));"
      "CREATE TABLE w(name TEXT PRIMARY KEY, p pt) STRICT, WITHOUT ROWID;"
      "INSERT INTO w VALUES ('a', struct_pack(1, 'b', NULL));"
      "CREATE TABLE many(k INTEGER PRIMARY KEY, p pt) STRICT;";
  for (int i = 1; i <= 66; ++i) sql += "INSERT INTO many(p) VALUES (struct_pack(" + std::to_string(i) + ", 'v', NULL));";
  engine_exec(*adapter, sql);
  auto page = [&](const std::string& table) {
    TablePageRequest r;
    r.session_id = "s";
    r.table = {std::nullopt, table};
    r.page = 1;
    r.page_size = 100;
    auto result = block_on(adapter->table_page(r));
    EXPECT_TRUE(result) << error_text(result.error());
    return result ? result->rows : std::vector<database::table::TableRowDto>{};
  };
  auto first = page("s");
  ASSERT_EQ(first.size(), 2u);
  std::vector<std::string> got;
  for (const auto& row : first) {
    std::string line;
    for (const auto& v : row.values) line += (line.empty() ? "" : " | ") + shown(v);
    got.push_back(line);
  }
  EXPECT_THAT(got, ::testing::ElementsAre(R"(1 | {x:1,it's:"one",xs:[4,5]/2} | i=5 | [[1,2]/2,[3]/1]/2)",
                               R"(2 | {x:null,it's:"x",xs:null} | p={x:3,it's:"q",xs:[6]/1} | null)"));
  auto revision = [](const TableValueDto& v) { return structured_value_revision(v).value_or(std::pair{0ull, ""}).second; };
  for (size_t c = 1; c < 3; ++c) EXPECT_TRUE(is_full_structured_revision(revision(first[0].values[c]))) << c;

  // Tokens are stable while nothing changes, and change with the value they name.
  engine_exec(*adapter, "UPDATE s SET p = struct_pack(1, 'one', '{4,6}') WHERE k = 1");
  auto second = page("s");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(revision(first[0].values[1]), revision(second[0].values[1]));
  EXPECT_EQ(revision(first[0].values[2]), revision(second[0].values[2]));
  EXPECT_EQ(revision(first[1].values[1]), revision(second[1].values[1]));

  // Without a stable row identity the table's structured columns stay read-only.
  auto keyed = page("w");
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(shown(keyed[0].values[1]), "!structured-capability-unavailable");

  // 64 cells a page are decoded; the rest stay refused with the page budget's code.
  auto many = page("many");
  ASSERT_EQ(many.size(), 66u);
  EXPECT_EQ(shown(many[63].values[1]), R"({x:64,it's:"v",xs:null})");
  EXPECT_EQ(shown(many[64].values[1]), "!structured-page-budget-exceeded");
  EXPECT_EQ(shown(many[65].values[1]), "!structured-page-budget-exceeded");
}

TEST(Revision, Tokens) {
  auto ten = structured_revision_token(10, std::string(20, 'a'));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 68u);
  EXPECT_TRUE(structured_revision_token(100, std::string(64, '0')));
  auto mismatch = structured_revision_token(10, std::string(18, 'a'));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(error_text(mismatch.error()), "sql-error|Structured revision prefix did not match its bounded length.");
  auto odd = structured_revision_token(10, std::string(19, 'a'));
  ASSERT_FALSE(odd);
  EXPECT_EQ(error_text(odd.error()), "invalid-input|Blob cell values must be even-length hexadecimal strings.|new_value");
  EXPECT_EQ(structured_revision_token(0, "")->size(), 68u);

  // Same length and first 32 bytes: same prefix token; full tokens tell the later bytes apart.
  std::vector<uint8_t> a(40, 7), b(40, 7), c(41, 7);
  b[39] = 8;
  const std::string head(64, '0');
  std::string hex_a;
  for (int i = 0; i < 32; ++i) hex_a += "07";
  EXPECT_EQ(*structured_revision_token(40, hex_a), *structured_revision_token(40, hex_a));
  EXPECT_NE(*structured_revision_token(40, hex_a), *structured_revision_token(41, hex_a));
  EXPECT_NE(structured_full_revision_token(a), structured_full_revision_token(b));
  EXPECT_NE(structured_full_revision_token(a), structured_full_revision_token(c));
  EXPECT_NE("sfr1_" + structured_revision_token(40, hex_a)->substr(4), structured_full_revision_token(a));

  struct Case {
    std::string text;
    bool full;
  } cases[] = {{"sfr1_" + std::string(64, 'A'), true},  {"sfr1_" + std::string(63, 'a'), false},
               {"sfr1_" + std::string(65, 'a'), false}, {*ten, false},
               {"sfr1_" + std::string(63, 'a') + "g", false}, {structured_full_revision_token(a), true}};
  for (const Case& k : cases) EXPECT_EQ(is_full_structured_revision(k.text), k.full) << k.text;
  EXPECT_FALSE(structured_value_revision(TableValueDto::integer(1)));
  auto err = structured_value_revision(structured_projection_error(DeclaredTypeKind::Array, "c", "m", 5, ""));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->first, 5u);
}

}  // namespace
}  // namespace veldorn::browsing
