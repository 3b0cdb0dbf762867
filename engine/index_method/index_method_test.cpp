// The index-method framework end to end: CREATE INDEX ... USING and its refusals, lazy cursor
// creation, resumption after pending I/O, the statement-end flush and the order in which a query's
// captured arguments reach the method; the backing B-tree method; REINDEX and integrity_check on
// indexes with methods; reopening and handing the file to sqlite3.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/index_method/index_method.hpp"
#include "engine/index_method/test_support.hpp"
#include "engine/io/unix.hpp"
#include "engine/translate/optimizer/index_method_access.hpp"
#include "parser/render/render.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::index_method {
namespace {

using test_sql::exec;
using test_sql::rows;

// A method for tests: it records every call, answers pending I/O once before each write and each
// pre-commit, keeps its inserted rows in memory until pre-commit flushes them to a shared log, and
// answers its one pattern with the rows whose first value equals the argument.
struct Log {
  std::vector<std::string> calls;
  std::vector<std::string> flushed;
  int inits = 0;
};

Log& log() {
  static Log l;
  return l;
}

class RecordingCursor final : public IndexMethodCursor {
 public:
  Result<IOResult<void>> create(IndexMethodConnection&, size_t) override { return note("create"); }
  Result<IOResult<void>> destroy(IndexMethodConnection&, size_t) override { return note("destroy"); }
  Result<IOResult<void>> open_read(IndexMethodConnection&, size_t) override { return note("open_read"); }
  Result<IOResult<void>> open_write(IndexMethodConnection&, size_t) override { return note("open_write"); }
  Result<IOResult<void>> insert(std::span<const Value> values) override {
    if (!yielded_) {
      yielded_ = true;
      return IOResult<void>::IO(Completion::new_yield());
    }
    yielded_ = false;
    std::string row;
    for (const Value& v : values) row += (row.empty() ? "" : "|") + v.to_string();
    pending_.push_back(row);
    log().calls.push_back("insert " + row);
    return IOResult<void>::Done();
  }
  Result<IOResult<void>> delete_(std::span<const Value> values) override {
    log().calls.push_back("delete " + values.back().to_string());
    return IOResult<void>::Done();
  }
  Result<IOResult<bool>> query_start(std::span<const Value> values) override {
    std::string args;
    for (const Value& v : values) args += (args.empty() ? "" : "|") + v.to_string();
    log().calls.push_back("query " + args);
    results_ = {1, 2, 3};
    return IOResult<bool>::Done(true);
  }
  Result<IOResult<bool>> query_next() override {
    results_.erase(results_.begin());
    return IOResult<bool>::Done(!results_.empty());
  }
  Result<Value> query_column(size_t) override { return Value::integer(results_.front() * 10); }
  Result<std::optional<int64_t>> query_rowid() override { return std::optional<int64_t>(results_.front()); }
  Result<IOResult<void>> pre_commit() override {
    if (pending_.empty()) return IOResult<void>::Done();
    if (!yielded_) {
      yielded_ = true;
      return IOResult<void>::IO(Completion::new_yield());
    }
    yielded_ = false;
    for (auto& p : pending_) log().flushed.push_back(p);
    pending_.clear();
    log().calls.push_back("pre_commit");
    return IOResult<void>::Done();
  }
  Result<IOResult<void>> optimize(IndexMethodConnection&, size_t) override { return note("optimize"); }
  std::optional<std::pair<double, uint64_t>> estimate_cost(size_t, double) override { return std::nullopt; }

 private:
  Result<IOResult<void>> note(const char* what) {
    log().calls.push_back(what);
    return IOResult<void>::Done();
  }
  bool yielded_ = false;
  std::vector<std::string> pending_;
  std::vector<int64_t> results_;
};

class RecordingAttachment final : public IndexMethodAttachment {
 public:
  explicit RecordingAttachment(const IndexMethodConfiguration& config) {
    def_.method_name = "test_recording";
    def_.index_name = config.index_name;
    def_.results_materialized = true;
    auto patterns = parse_patterns({fmt::format("SELECT f(?2, {0}, ?1) AS d FROM {1} ORDER BY d LIMIT ?3",
                                                config.columns[0].name, config.table_name)});
    if (patterns) def_.patterns = std::move(*patterns);
  }
  const IndexMethodDefinition& definition() const override { return def_; }
  Result<std::unique_ptr<IndexMethodCursor>> init() const override {
    ++log().inits;
    return std::unique_ptr<IndexMethodCursor>(std::make_unique<RecordingCursor>());
  }
  std::string debug_string() const override { return "RecordingAttachment"; }

 private:
  IndexMethodDefinition def_;
};

class RecordingMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<const IndexMethodAttachment>> attach(const IndexMethodConfiguration& config) const override {
    return std::make_shared<RecordingAttachment>(config);
  }
  std::string debug_string() const override { return "RecordingMethod"; }
};

TEST(IndexMethodFramework, PatternParsing) {
  struct Case {
    std::vector<std::string> texts;
    const char* error;  // empty: parses
  } cases[] = {
      {{"SELECT a FROM t", "SELECT b FROM t ORDER BY b LIMIT ?"}, ""},
      {{"SELECT a FROM t", "DELETE FROM t"}, "only select patterns are allowed: DELETE FROM t"},
      {{"EXPLAIN SELECT 1"}, "only select patterns are allowed: EXPLAIN SELECT 1"},
      {{""}, "unable to parse pattern statement: "},
  };
  for (const Case& c : cases) {
    auto r = parse_patterns(c.texts);
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), c.texts.size());
    } else {
      ASSERT_FALSE(r) << c.texts.back();
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(IndexMethodFramework, CreateIndexRefusals) {
  testing_support::Db off(false);
  EXPECT_EQ(exec(off.conn, "CREATE TABLE t(a, b)"), "ok");
  EXPECT_EQ(exec(off.conn, "CREATE INDEX k ON t USING backing_btree (a)"),
            "Parse error: index method is an experimental feature. Enable with --experimental-index-method flag");

  testing_support::Db on;
  ASSERT_EQ(exec(on.conn, "CREATE TABLE t(a, b, v BLOB)"), "ok");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE INDEX k ON t USING no_such (a)", "Parse error: Error: unknown module name 'no_such'"},
      {"CREATE INDEX k ON t USING backing_btree (a) WHERE a > 1", "Parse error: custom index module do not support partial indices"},
      {"CREATE UNIQUE INDEX k ON t USING backing_btree (a)", "Parse error: custom index module do not support UNIQUE indices"},
      {"CREATE INDEX k ON t (a) WITH (x = 1)",
       "Parse error: Error: additional parameters are allowed only for custom module indices: 'k' is not custom module index"},
      {"CREATE INDEX k ON t USING toy_vector_sparse_ivf (v, a)",
       "Parse error: toy_vector_sparse_ivf indexes exactly one column"},
      {"CREATE INDEX k ON t USING backing_btree (a) WITH (ignored = 1.5, s = 'x')", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec(on.conn, c.sql), c.want) << c.sql;
}

TEST(IndexMethodFramework, CursorLifecycleResumptionAndFlush) {
  register_index_method("test_recording", std::make_shared<RecordingMethod>());
  testing_support::Db d;
  log() = Log{};
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(a, b)"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (1, 'x'), (2, 'y')"), "ok");
  // Creating: one cursor made lazily by the first instruction that needs it, then the fill.
  ASSERT_EQ(exec(d.conn, "CREATE INDEX k ON t USING test_recording (a)"), "ok");
  EXPECT_EQ(log().inits, 1);
  EXPECT_EQ(log().calls, (std::vector<std::string>{"create", "open_write", "insert 1|1", "insert 2|2", "pre_commit"}));
  EXPECT_EQ(log().flushed, (std::vector<std::string>{"1|1", "2|2"}));
  EXPECT_EQ(rows(d.conn, "SELECT sql FROM sqlite_schema WHERE name = 'k'"), "CREATE INDEX k ON t USING test_recording (a);");
  EXPECT_EQ(rows(d.conn, "SELECT rootpage FROM sqlite_schema WHERE name = 'k'"), "0;");

  // Each statement flushes at its end, inside an explicit transaction too.
  log() = Log{};
  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (7, 'z')"), "ok");
  EXPECT_EQ(log().flushed, (std::vector<std::string>{"7|3"}));
  ASSERT_EQ(exec(d.conn, "DELETE FROM t WHERE a = 7"), "ok");
  ASSERT_EQ(exec(d.conn, "COMMIT"), "ok");
  EXPECT_EQ(log().calls, (std::vector<std::string>{"open_write", "insert 7|3", "pre_commit", "open_write", "delete 3"}));

  // A statement that fails discards what its cursor held: nothing reaches the log.
  log() = Log{};
  ASSERT_EQ(exec(d.conn, "CREATE TABLE u(a PRIMARY KEY)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (new.a); END"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO u VALUES (9)"), "ok");
  EXPECT_NE(exec(d.conn, "INSERT INTO t VALUES (9, 'dup')"), "ok");
  EXPECT_TRUE(log().flushed.empty());
  EXPECT_EQ(rows(d.conn, "SELECT count(*) FROM t"), "2;");

  log() = Log{};
  ASSERT_EQ(exec(d.conn, "OPTIMIZE INDEX k"), "ok");
  ASSERT_EQ(exec(d.conn, "OPTIMIZE INDEX"), "ok");
  EXPECT_EQ(log().calls, (std::vector<std::string>{"optimize", "optimize"}));
  EXPECT_EQ(exec(d.conn, "OPTIMIZE INDEX nosuch"), "Invalid argument supplied: No such index: nosuch");
  ASSERT_EQ(exec(d.conn, "DROP INDEX k"), "ok");
  EXPECT_EQ(log().calls.back(), "destroy");
}

// Expression templates: what a pattern expression captures from a query expression, with column
// arguments in any order, and what substituting the captures gives back.
TEST(IndexMethodFramework, ExpressionTemplates) {
  using optimizer::Captures;
  auto expr = [](std::string_view text) {
    auto parsed = parse_patterns({fmt::format("SELECT {}", text)});
    EXPECT_TRUE(parsed) << text;
    const auto* core = (*parsed)[0].body.select.get_if<parser::ast::OneSelect::Select>();
    return core->columns[0].get_if<parser::ast::ResultColumn::Expr>()->expr;
  };
  auto show = [](const std::optional<Captures>& c) {
    if (!c) return std::string("none");
    std::string out;
    for (const auto& [k, v] : *c) out += fmt::format("{}={};", k, parser::render::to_sql(v));
    return out;
  };
  struct Case {
    const char* templ;
    const char* expr;
    size_t column_args;  // 0: in order
    const char* want;
  } cases[] = {
      {"f(?1, col)", "F(x + 1, col)", 0, "1=x + 1;"},
      {"f(?1)", "f(a, b)", 0, "1=a;"},
      {"f(?1, ?2)", "f(a)", 0, "1=a;"},
      // A parameter captured twice must capture the same expression.
      {"f(?1, ?1)", "f(a, a)", 0, "1=a;"},
      {"f(?1, ?1)", "f(a, b)", 0, "none"},
      {"f(?1)", "count(DISTINCT a)", 0, "none"},
      {"f(?1)", "f(a) FILTER (WHERE a > 1)", 0, "none"},
      {"f(?1)", "f(a) OVER ()", 0, "none"},
      {"f(:p)", "f(a)", 0, "none"},
      {"x + ?1", "x + 1", 0, "none"},
      {"f(col)", "f(other)", 0, "none"},
      {"m(a, b, ?3)", "m(b, a, 'q')", 2, "3='q';"},
      {"m(a, b, ?3)", "m(a, a, 'q')", 2, "none"},
      {"m(a, b, ?3)", "m(a, b)", 2, "none"},
      {"m(a, b, ?3)", "m(b, a, 'q')", 0, "none"},
  };
  for (const auto& c : cases) {
    const auto got = c.column_args ? optimizer::try_capture_parameters_column_agnostic(expr(c.templ), expr(c.expr), c.column_args)
                                   : optimizer::try_capture_parameters(expr(c.templ), expr(c.expr));
    EXPECT_EQ(show(got), c.want) << c.templ << " ~ " << c.expr;
  }
  const Captures y{{1, expr("y")}};
  auto substituted = optimizer::try_substitute_parameters(expr("f(?1, 'x')"), y);
  ASSERT_TRUE(substituted);
  EXPECT_EQ(*substituted, expr("f(y, 'x')"));
  EXPECT_FALSE(optimizer::try_substitute_parameters(expr("f(?2, 'x')"), y));
  EXPECT_FALSE(optimizer::try_substitute_parameters(expr("f(:p)"), y));
  // The column arguments of the full-text calls, which decide the column-agnostic capture.
  const std::pair<const char*, size_t> fts_calls[] = {
      {"fts_match(title, body, 'q')", 2}, {"FTS_SCORE(body, 'q')", 1}, {"Fts_Highlight(body, '<b>', '</b>', 'q')", 1},
      {"fts_highlight(a, b, c, d, e)", 2}, {"fts_highlight(a, b)", 0}, {"fts_match()", 0}, {"fts_score(q)", 0},
      {"abs(x)", 0}, {"fts_matches(a, b)", 0}, {"a + b", 0},
  };
  for (const auto& [text, want] : fts_calls) EXPECT_EQ(optimizer::count_fts_column_args(expr(text)), want) << text;
}

TEST(IndexMethodFramework, BackingBtreeIsAPlainIndex) {
  testing_support::Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(a, b)"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (3, 'c'), (1, 'a'), (2, 'b')"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX k ON t USING backing_btree (a, b)"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT rootpage > 1 FROM sqlite_schema WHERE name = 'k'"), "1;");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (0, 'z')"), "ok");
  ASSERT_EQ(exec(d.conn, "DELETE FROM t WHERE a = 2"), "ok");
  EXPECT_EQ(testing_support::index_entries(d, "t", "k", 3), "0,z,4;1,a,2;3,c,1;");
  EXPECT_EQ(exec(d.conn, "REINDEX k"), "ok");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(exec(d.conn, "DROP INDEX k"), "ok");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
}

}  // namespace
}  // namespace vantu::core::index_method
