// Tests: the SQL console (one statement, scripts, errors, row limits, cancellation), statement
// normalisation, and CSV export of pages and query results parsed back.
#include "app/browsing/sql_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "app/browsing/csv_export.hpp"
#include "app/browsing/test_support.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::browsing {
namespace {

using namespace testing;
using database::sql::SqlExecutionMode;

// RFC 4180 fields back from CSV text.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
    }
  }
  rows.back().push_back(std::move(field));
  return rows;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("s.db");
    std::string sql = "BEGIN; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB);";
    for (int i = 1; i <= 600; ++i) sql += "INSERT INTO t(v) VALUES('v" + std::to_string(i) + "');";
    sql += "UPDATE t SET b = zeroblob(10) WHERE id = 2; UPDATE t SET b = zeroblob(40) WHERE id = 600;";
    sql += "CREATE TABLE odd(name TEXT, note TEXT, r REAL);"
           "INSERT INTO odd VALUES('a,b', 'say \"hi\"', 1.0), ('=SUM(A1)', 'line\nbreak', 0.1), ('-5', '', 1e21),"
           "('@x', NULL, -2.5), (' spaced ', ';', NULL); COMMIT;";
    sqlite_exec(path_, sql);
    adapter_ = open_adapter(path_);
    ASSERT_TRUE(adapter_);
  }
  BackendResult<SqlExecutionResult> run(std::string sql, std::optional<uint32_t> max_rows = std::nullopt,
                                        SqlExecutionMode mode = SqlExecutionMode::SingleStatement) {
    SqlExecutionRequest r;
    r.session_id = "s";
    r.sql = std::move(sql);
    r.max_rows = max_rows;
    r.execution_mode = mode;
    return block_on(adapter_->execute_sql(r));
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sessions::LocalFileAdapter> adapter_;
};

TEST_F(Console, Cases) {
  struct Case {
    std::string sql;
    std::optional<uint32_t> max_rows;
    SqlExecutionMode mode;
    std::string want;  // kind, rows retained, truncated, affected, warnings; or the error
  } cases[] = {
      {"SELECT 1;;", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 1 0 - "},
      {"SELECT 1; ;", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 1 0 - "},
      {"SELECT ';' AS x", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 1 0 - "},
      {"SELECT 1 -- x; y", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 1 0 - "},
      {"SELECT 1; -- note", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 1 0 - "},
      {"SELECT 1; SELECT 2", std::nullopt, SqlExecutionMode::SingleStatement,
       "invalid-input|Only one SQL statement can be executed at a time.|sql"},
      {"SELECT 1; 'x'", std::nullopt, SqlExecutionMode::SingleStatement,
       "invalid-input|Only one SQL statement can be executed at a time.|sql"},
      {"   ", std::nullopt, SqlExecutionMode::SingleStatement, "invalid-input|SQL query text is required.|sql"},
      {"SELEC 1", std::nullopt, SqlExecutionMode::SingleStatement, "sql-error"},
      {"SELECT * FROM nowhere", std::nullopt, SqlExecutionMode::SingleStatement, "sql-error"},
      {"SELECT id FROM t", std::nullopt, SqlExecutionMode::SingleStatement,
       "row-set 500 1 - result-truncated:Only the first 500 rows were returned."},
      {"SELECT id FROM t", 0, SqlExecutionMode::SingleStatement,
       "row-set 1 1 - result-truncated:Only the first 1 rows were returned."},
      {"SELECT id FROM t", 100000, SqlExecutionMode::SingleStatement, "row-set 600 0 - "},
      {"SELECT id FROM t LIMIT 500", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 500 0 - "},
      {"SELECT b FROM t WHERE id = 2", std::nullopt, SqlExecutionMode::SingleStatement,
       "row-set 1 0 - blob-values-bounded:BLOB values show metadata and at most 32 preview bytes."},
      {"SELECT b FROM t WHERE id IN (1, 600) ORDER BY id", 1, SqlExecutionMode::SingleStatement,
       "row-set 1 1 - result-truncated:Only the first 1 rows were returned."},
      {"UPDATE t SET v = v WHERE id <= 3", std::nullopt, SqlExecutionMode::SingleStatement, "change 0 0 3 "},
      {"INSERT INTO t(v) VALUES('r') RETURNING id", std::nullopt, SqlExecutionMode::SingleStatement, "row-set 1 0 - "},
      {"SELECT 1; SELECT 2; UPDATE t SET v = v WHERE id = 1", std::nullopt, SqlExecutionMode::Script, "change 0 0 1 "},
      {"SELECT 1; SELECT 2", std::nullopt, SqlExecutionMode::Script, "change 0 0 0 "},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql, c.max_rows, c.mode);
    std::string got;
    if (!r) {
      got = error_text(r.error());
      if (got.starts_with("sql-error") && !c.want.starts_with("sql-error|")) got = "sql-error";
    } else {
      got = std::string(database::sql::kSqlExecutionResultKindNames[static_cast<size_t>(r->result_kind)]) + " " +
            std::to_string(r->row_count) + " " + (r->truncated ? "1" : "0") + " " +
            (r->affected_row_count ? std::to_string(*r->affected_row_count) : "-") + " ";
      for (const auto& w : r->warnings) got += w.code + ":" + w.message;
      EXPECT_EQ(r->row_count, r->rows.size());
    }
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST_F(Console, ColumnsSelectionAndBlobPreviews) {
  SqlExecutionRequest r;
  r.session_id = "s";
  r.sql = "SELECT 1; SELECT 2";
  r.selected_text = "SELECT id, v AS n, id + 1 FROM t WHERE id = 2";
  auto result = block_on(adapter_->execute_sql(r));
  ASSERT_TRUE(result) << error_text(result.error());
  ASSERT_EQ(result->columns.size(), 3u);
  EXPECT_EQ(result->columns[1].name, "n");
  EXPECT_EQ(result->columns[2].data_type, std::nullopt);
  EXPECT_EQ(result->rows[0].row_number, 1u);
  r.selected_text = "  ";
  EXPECT_FALSE(block_on(adapter_->execute_sql(r)));  // falls back to the two statements
  auto blobs = run("SELECT b FROM t WHERE id IN (2, 600) ORDER BY id");
  ASSERT_TRUE(blobs);
  const auto& small = std::get<database::table::BlobValuePreviewDto>(blobs->rows[0].values[0].value);
  EXPECT_EQ(small.byte_length, 10u);
  EXPECT_FALSE(small.truncated);
  const auto& big = std::get<database::table::BlobValuePreviewDto>(blobs->rows[1].values[0].value);
  EXPECT_EQ(big.byte_length, 40u);
  EXPECT_EQ(big.preview_hex.size(), 64u);
  EXPECT_TRUE(big.truncated);
}

TEST_F(Console, Cancellation) {
  auto cancel = std::make_shared<ConsoleCancel>();
  cancel->cancel();
  SqlExecutionRequest r;
  r.session_id = "s";
  r.sql = "SELECT id FROM t";
  auto stopped = block_on(execute_sql(*adapter_, r, cancel));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(error_text(stopped.error()), "sql-error|The SQL statement was cancelled.");
  // A cancelled write changes nothing.
  r.sql = "UPDATE t SET v = 'gone'";
  ASSERT_FALSE(block_on(execute_sql(*adapter_, r, cancel)));
  EXPECT_EQ(sqlite_rows(path_, "SELECT count(*) FROM t WHERE v = 'gone'")[0][0], "0");
  // The connection of a cancelled call is not shared: the next call runs normally.
  EXPECT_TRUE(run("SELECT id FROM t"));
}

// A console call on a statement that never ends, run on a thread of its own and stopped by `stop`
// while it runs: the call's answer, and (printed) the times from the call's start and from the stop
// to the answer.
std::string endless_call_stopped_by(const sessions::LocalFileAdapter& adapter, const std::function<void()>& stop,
                                    std::chrono::milliseconds limit, const char* what) {
  SqlExecutionRequest r;
  r.session_id = "s";
  r.sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  std::string answer;
  std::chrono::steady_clock::time_point answered;
  const auto started = std::chrono::steady_clock::now();
  std::thread call([&] {
    auto result = block_on(execute_sql(adapter, r, nullptr, limit));
    answered = std::chrono::steady_clock::now();
    answer = result ? "finished" : error_text(result.error());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto stopped = std::chrono::steady_clock::now();
  stop();
  call.join();
  using Ms = std::chrono::duration<double, std::milli>;
  std::printf("[ interrupt ] %s: answered %.2f ms after the start, %.2f ms after the stop\n", what,
              Ms(answered - started).count(), Ms(answered - stopped).count());
  return answer;
}

// The console's time limit stops a statement that never ends, with the limit in its message.
TEST_F(Console, TimeLimitInterruptsAnEndlessStatement) {
  EXPECT_EQ(endless_call_stopped_by(*adapter_, [] {}, std::chrono::milliseconds(1000), "time limit"),
            "sql-error|The SQL statement was interrupted after the console's time limit of 1 seconds.");
  EXPECT_TRUE(run("SELECT id FROM t"));
}

// Closing a session (its window closed) stops the console statements it runs; so does quitting, for
// every session; a call that starts on a closed session's adapter stops too.
TEST_F(Console, ClosingTheSessionOrQuittingInterruptsItsStatements) {
  sessions::DatabaseSessionManager manager;
  auto open = [&](const std::string& id) {
    sessions::SavedConnection c;
    c.id = id;
    c.display_name = id;
    c.local_path = path_;
    auto opened = block_on(manager.open_or_get_session(c, std::nullopt));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? manager.get_session(opened->summary.session_id) : std::nullopt;
  };
  auto first = open("first");
  ASSERT_TRUE(first);
  auto& adapter = static_cast<sessions::LocalFileAdapter&>(*first->adapter);
  EXPECT_EQ(endless_call_stopped_by(adapter, [&] { EXPECT_TRUE(manager.close_session(first->id).closed); },
                                    kConsoleTimeLimit, "session closed"),
            "sql-error|The SQL statement was cancelled.");
  SqlExecutionRequest r;
  r.session_id = first->id;
  r.sql = "SELECT 1";
  EXPECT_FALSE(block_on(execute_sql(adapter, r)));

  auto second = open("second"), third = open("third");
  ASSERT_TRUE(second && third);
  auto& other = static_cast<sessions::LocalFileAdapter&>(*third->adapter);
  EXPECT_EQ(endless_call_stopped_by(static_cast<sessions::LocalFileAdapter&>(*second->adapter),
                                    [&] { manager.interrupt_all(); }, kConsoleTimeLimit, "quit"),
            "sql-error|The SQL statement was cancelled.");
  EXPECT_FALSE(block_on(execute_sql(other, r)));
}

TEST(ConsoleText, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"SELECT 1;", "SELECT 1"},          {" SELECT 1 ;; ", "SELECT 1"},
               {"SELECT 1; ;", "SELECT 1;"},       {";;", ""},
               {"SELECT 1; -- note", "SELECT 1; -- note"}, {"SELECT 'a;b'", "SELECT 'a;b'"},
               {"SELECT \"x\"\"y;\" FROM t", "SELECT \"x\"\"y;\" FROM t"}, {"SELECT 1 /* ; */", "SELECT 1 /* ; */"}};
  for (const Case& c : cases) {
    auto got = normalized_single_statement(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out);
  }
  for (const char* refused : {"SELECT 1; SELECT 2", "SELECT [a;b]", "SELECT 1; 'x'"})
    EXPECT_FALSE(normalized_single_statement(refused)) << refused;
  EXPECT_EQ(bounded_sql_result_query("SELECT 1", 1),
            "WITH \"__vel_dorn_bounded_query\" (\"__vel_dorn_column_0\") AS (SELECT 1) SELECT CASE WHEN "
            "typeof(\"__vel_dorn_column_0\") = 'blob' THEN NULL ELSE \"__vel_dorn_column_0\" END, CASE WHEN "
            "typeof(\"__vel_dorn_column_0\") = 'blob' THEN length(\"__vel_dorn_column_0\") ELSE NULL END, CASE WHEN "
            "typeof(\"__vel_dorn_column_0\") = 'blob' THEN hex(substr(\"__vel_dorn_column_0\", 1, 32)) ELSE NULL END "
            "FROM \"__vel_dorn_bounded_query\"");
}

TEST_F(Console, CsvExportsParseBack) {
  database::sql::ExportQueryResultRequest q;
  q.query.session_id = "s";
  q.query.sql = "SELECT name, note, r FROM odd";
  auto exported = block_on(adapter_->export_query_result(q));
  ASSERT_TRUE(exported) << error_text(exported.error());
  EXPECT_EQ(exported->file_name, "query-results.csv");
  EXPECT_EQ(exported->content_type, "text/csv");
  EXPECT_EQ(exported->row_count, 5u);
  auto parsed = parse_csv(exported->data);
  auto want = sqlite_rows(path_, "SELECT name, coalesce(note, ''), coalesce(r, '') FROM odd");
  ASSERT_EQ(parsed.size(), 6u);
  EXPECT_EQ(parsed[0], (std::vector<std::string>{"name", "note", "r"}));
  const char* reals[] = {"1", "0.1", "1000000000000000000000", "-2.5", ""};
  // Texts a spreadsheet would evaluate read back with the single quote that keeps them text.
  auto neutralised = [](const std::string& text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos ? "'" + text : text;
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parsed[i + 1][0], neutralised(want[i][0]));
    EXPECT_EQ(parsed[i + 1][1], neutralised(want[i][1]));
    EXPECT_EQ(parsed[i + 1][2], reals[i]);
  }
  // Formula-like texts are quoted behind a single quote; numbers and plain texts stay bare.
  EXPECT_NE(exported->data.find("\n\"'=SUM(A1)\",\"line\nbreak\",0.1\n"), std::string::npos);
  EXPECT_NE(exported->data.find("\n\"'-5\",,1000000000000000000000\n"), std::string::npos);
  EXPECT_NE(exported->data.find("\n\"'@x\",,-2.5\n"), std::string::npos);
  EXPECT_NE(exported->data.find("\n spaced ,;,"), std::string::npos);

  // A statement without rows is refused before it runs.
  q.query.sql = "UPDATE odd SET name = 'changed'";
  auto refused = block_on(adapter_->export_query_result(q));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "invalid-input|Only SQL statements that return rows can be exported.|sql");
  EXPECT_EQ(sqlite_rows(path_, "SELECT count(*) FROM odd WHERE name = 'changed'")[0][0], "0");

  database::table::ExportTableRequest page;
  page.page.session_id = "s";
  page.page.table = {"main", "odd"};
  page.page.page = 1;
  page.page.page_size = 2;
  auto table = block_on(adapter_->export_table_page(page));
  ASSERT_TRUE(table) << error_text(table.error());
  EXPECT_EQ(table->file_name, "odd.csv");
  EXPECT_EQ(table->row_count, 2u);
  EXPECT_EQ(parse_csv(table->data).size(), 3u);
}

TEST(Csv, CellsNamesAndEscapes) {
  EXPECT_EQ(csv_value(TableValueDto{database::table::BlobValuePreviewDto{2048, "0a0b", true}}),
            "BLOB (2048 bytes, 0x0a0b\u2026)");
  EXPECT_EQ(csv_value(TableValueDto{database::table::BlobValuePreviewDto{2, "0a0b", false}}), "BLOB (2 bytes, 0x0a0b)");
  EXPECT_EQ(csv_value(TableValueDto::boolean(true)), "true");
  EXPECT_EQ(csv_value(TableValueDto::null()), "");
  EXPECT_EQ(csv_escape(""), "");
  EXPECT_EQ(csv_escape("a\rb"), "\"a\rb\"");
  EXPECT_EQ(csv_escape("+1"), "+1");
  EXPECT_EQ(csv_file_name("orders"), "orders.csv");
  EXPECT_EQ(csv_file_name("../etc/pass wd"), "_etc_pass_wd.csv");
  EXPECT_EQ(csv_file_name("/"), "_.csv");
  EXPECT_EQ(csv_file_name(".."), "table.csv");
  TablePageResult empty;
  empty.columns.resize(2);
  empty.columns[0].name = "a,b";
  empty.columns[1].name = "c";
  EXPECT_EQ(table_page_to_csv(empty), "\"a,b\",c");
}

// A text cell a spreadsheet would evaluate as a formula is kept text by a single quote inside its
// quotes; numbers and every other field follow the plain quoting rule byte for byte.
TEST(Csv, FormulaTextsAreNeutralisedAndNumbersStayNumbers) {
  using V = TableValueDto;
  struct Case {
    V value;
    const char* field;
  } cases[] = {
      {V::text("=1+1"), "\"'=1+1\""},
      {V::text("+33 1"), "\"'+33 1\""},
      {V::text("-2"), "\"'-2\""},
      {V::text("@SUM(A1)"), "\"'@SUM(A1)\""},
      {V::text("\tx"), "\"'\tx\""},
      {V::text("\rx"), "\"'\rx\""},
      {V::text("=HYPERLINK(\"http://x\",\"y\")"), "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {V::text("a=b"), "a=b"},
      {V::text(" =x"), " =x"},
      {V::text("x\t"), "x\t"},
      {V::text(""), ""},
      {V::text("a,b"), "\"a,b\""},
      {V::text("\nx"), "\"\nx\""},
      {V::integer(-2), "-2"},
      {V::real(-2.5), "-2.5"},
      {V::real(-std::numeric_limits<double>::infinity()), "-inf"},
      {V::blob("2d31"), "2d31"},
      {V::boolean(false), "false"},
      {V::null(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field(c.value), c.field) << c.field;
  // Column names are texts too; rows join their fields unchanged.
  TablePageResult page;
  page.columns.resize(2);
  page.columns[0].name = "=cmd";
  page.columns[1].name = "n";
  page.rows.resize(1);
  page.rows[0].values = {V::text("-1"), V::integer(-1)};
  EXPECT_EQ(table_page_to_csv(page), "\"'=cmd\",n\n\"'-1\",-1");
}

}  // namespace
}  // namespace veldorn::browsing
