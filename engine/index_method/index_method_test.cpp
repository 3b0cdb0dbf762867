// The index-method framework end to end: CREATE INDEX ... USING and its refusals, lazy cursor
// creation, resumption after pending I/O, the statement-end flush and the order in which a query's
// captured arguments reach the method; queries in joins, one per outer row (a test method and the
// full-text method) against the same joins without the method; the backing B-tree method; REINDEX
// and integrity_check on indexes with methods; reopening and handing the file to sqlite3.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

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
using test_sql::typed_rows;

// A method for tests: it records every call, answers pending I/O once before each write and each
// pre-commit, keeps its inserted rows in memory until pre-commit flushes them to a shared log, and
// answers its one pattern with the rows whose first value equals the argument.
struct Log {
  std::vector<std::string> calls;
  std::vector<std::string> flushed;
  int inits = 0;
  bool fail_flush = false;  // pre_commit fails instead of writing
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
    // Stepping past a query that answered no row breaks the cursor contract.
    if (results_.empty()) return std::unexpected(NerthError::InternalError("query_next without a row"));
    results_.erase(results_.begin());
    return IOResult<bool>::Done(!results_.empty());
  }
  Result<Value> query_column(size_t) override { return Value::integer(results_.front() * 10); }
  Result<std::optional<int64_t>> query_rowid() override { return std::optional<int64_t>(results_.front()); }
  Result<IOResult<void>> pre_commit() override {
    if (pending_.empty()) return IOResult<void>::Done();
    if (log().fail_flush) return std::unexpected(NerthError::InternalError("flush failed"));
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

  // A query: the cursor is made by its OpenRead, and query_start gets the pattern's number, then
  // the captures by parameter number (?1, ?2, ?3), whatever their order in the query text. The
  // covered result column reads the method's output; the table gives the others.
  log() = Log{};
  EXPECT_EQ(rows(d.conn, "SELECT a, f('second', a, 'first') FROM t ORDER BY f('second', a, 'first') LIMIT 2"),
            "1,10;2,20;");
  EXPECT_EQ(log().inits, 1);
  EXPECT_EQ(log().calls, (std::vector<std::string>{"open_read", "query 0|first|second|2"}));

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

  // A flush that fails fails its statement, and the row goes with it.
  log() = Log{};
  log().fail_flush = true;
  EXPECT_NE(exec(d.conn, "INSERT INTO t VALUES (10, 'w')").find("flush failed"), std::string::npos);
  log().fail_flush = false;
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

// A method for join tests: it keeps the indexed values in memory and answers instr(column, ?1)
// as a WHERE term with the rows whose value holds the argument, in rowid order; pattern 0 also
// takes the query's LIMIT (?2) and returns only that many. It estimates each query at `cost` for
// 2 rows.
struct Lookup {
  std::map<int64_t, std::string> values;
  std::vector<std::string> queries;
  double cost = 1e-6;
};

Lookup& lookup() {
  static Lookup l;
  return l;
}

class LookupCursor final : public IndexMethodCursor {
 public:
  Result<IOResult<void>> create(IndexMethodConnection&, size_t) override { return IOResult<void>::Done(); }
  Result<IOResult<void>> destroy(IndexMethodConnection&, size_t) override { return IOResult<void>::Done(); }
  Result<IOResult<void>> open_read(IndexMethodConnection&, size_t) override { return IOResult<void>::Done(); }
  Result<IOResult<void>> open_write(IndexMethodConnection&, size_t) override { return IOResult<void>::Done(); }
  Result<IOResult<void>> insert(std::span<const Value> values) override {
    if (!values[0].is_null()) lookup().values[values.back().as_integer()] = values[0].to_string();
    return IOResult<void>::Done();
  }
  Result<IOResult<void>> delete_(std::span<const Value> values) override {
    lookup().values.erase(values.back().as_integer());
    return IOResult<void>::Done();
  }
  Result<IOResult<bool>> query_start(std::span<const Value> values) override {
    lookup().queries.push_back(values[1].is_null() ? "NULL" : values[1].to_string());
    results_.clear();
    if (!values[1].is_null())
      for (const auto& [rowid, v] : lookup().values)
        if (v.find(values[1].to_string()) != std::string::npos) results_.push_back(rowid);
    if (values[0].as_integer() == 0 && values[2].as_integer() >= 0 && size_t(values[2].as_integer()) < results_.size())
      results_.resize(size_t(values[2].as_integer()));
    return IOResult<bool>::Done(!results_.empty());
  }
  Result<IOResult<bool>> query_next() override {
    // Stepping past a query that answered no row breaks the cursor contract.
    if (results_.empty()) return std::unexpected(NerthError::InternalError("query_next without a row"));
    results_.erase(results_.begin());
    return IOResult<bool>::Done(!results_.empty());
  }
  // The pattern's one result column is the indexed column itself.
  Result<Value> query_column(size_t) override { return Value::from_text(lookup().values.at(results_.front())); }
  Result<std::optional<int64_t>> query_rowid() override { return std::optional<int64_t>(results_.front()); }
  Result<IOResult<void>> pre_commit() override { return IOResult<void>::Done(); }
  Result<IOResult<void>> optimize(IndexMethodConnection&, size_t) override { return IOResult<void>::Done(); }
  std::optional<std::pair<double, uint64_t>> estimate_cost(size_t, double) override {
    return std::pair<double, uint64_t>{lookup().cost, 2};
  }

 private:
  std::vector<int64_t> results_;
};

class LookupAttachment final : public IndexMethodAttachment {
 public:
  explicit LookupAttachment(const IndexMethodConfiguration& config) {
    def_.method_name = "test_lookup";
    def_.index_name = config.index_name;
    auto patterns = parse_patterns({fmt::format("SELECT {0} FROM {1} WHERE instr({0}, ?1) LIMIT ?2",
                                                config.columns[0].name, config.table_name),
                                    fmt::format("SELECT {0} FROM {1} WHERE instr({0}, ?1)", config.columns[0].name,
                                                config.table_name)});
    if (patterns) def_.patterns = std::move(*patterns);
  }
  const IndexMethodDefinition& definition() const override { return def_; }
  Result<std::unique_ptr<IndexMethodCursor>> init() const override {
    return std::unique_ptr<IndexMethodCursor>(std::make_unique<LookupCursor>());
  }
  std::string debug_string() const override { return "LookupAttachment"; }

 private:
  IndexMethodDefinition def_;
};

class LookupMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<const IndexMethodAttachment>> attach(const IndexMethodConfiguration& config) const override {
    return std::make_shared<LookupAttachment>(config);
  }
  std::string debug_string() const override { return "LookupMethod"; }
};

// In a join the method is one more way to read its table: taken where its query is cheaper and its
// argument's table is already read, and the rows are those of the same join without it.
TEST(IndexMethodFramework, JoinsReadThroughTheMethod) {
  register_index_method("test_lookup", std::make_shared<LookupMethod>());
  testing_support::Db d;
  lookup() = Lookup{};
  for (const char* sql : {"CREATE TABLE t(a)", "CREATE TABLE plain(a)", "CREATE TABLE u(x)"})
    ASSERT_EQ(exec(d.conn, sql), "ok") << sql;
  for (const char* table : {"t", "plain"})
    ASSERT_EQ(exec(d.conn, fmt::format("INSERT INTO {} VALUES ('apple'), ('banana'), ('cherry'), ('pineapple'), "
                                       "(NULL), ('grape')",
                                       table)),
              "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO u VALUES ('app'), ('an'), ('zz'), (NULL), ('e')"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX k ON t USING test_lookup (a)"), "ok");
  // {0}: the table read, t (with the method) or plain (without).
  const char* queries[] = {
      "SELECT u.x, {0}.a FROM u JOIN {0} ON instr({0}.a, u.x) ORDER BY 1, 2",
      // Listed first, the table still comes after the one its argument reads.
      "SELECT u.x, {0}.a FROM {0} JOIN u ON instr({0}.a, u.x) ORDER BY 1, 2",
      "SELECT u.x, {0}.a FROM u, {0} WHERE instr({0}.a, u.x) AND {0}.a <> 'apple' AND u.x <> 'e' ORDER BY 1, 2",
      "SELECT u.x, {0}.a FROM u LEFT JOIN {0} ON instr({0}.a, u.x) ORDER BY 1, 2",
      "SELECT u.x, {0}.a FROM u LEFT JOIN {0} ON {0}.a <> 'grape' WHERE instr({0}.a, u.x) ORDER BY 1, 2",
      "SELECT count(*), sum(length({0}.a)) FROM u, {0} WHERE instr({0}.a, u.x)",
      // The pattern with LIMIT would cut each row of u to one match: counting needs them all.
      "SELECT count(*) FROM u, {0} WHERE instr({0}.a, u.x) LIMIT 1",
      "SELECT DISTINCT {0}.a FROM u, {0} WHERE instr({0}.a, u.x) LIMIT 3",
      // A FULL OUTER JOIN reads both tables whole.
      "SELECT u.x, {0}.a FROM u FULL JOIN {0} ON {0}.a = u.x || 'le' AND instr({0}.a, u.x) ORDER BY 1, 2",
  };
  auto on = [](const char* q, const char* table) { return fmt::format(fmt::runtime(q), table); };
  for (const char* q : queries) {
    const std::string brute = rows(d.conn, on(q, "plain"));
    EXPECT_NE(brute.find(';'), std::string::npos) << brute;
    EXPECT_EQ(rows(d.conn, on(q, "t")), brute) << q;
  }
  // The method answers one query per row of u, with that row's value.
  lookup().queries.clear();
  EXPECT_EQ(rows(d.conn, on(queries[0], "t")), "an,banana;app,apple;app,pineapple;e,apple;e,cherry;e,grape;e,pineapple;");
  EXPECT_EQ(lookup().queries, (std::vector<std::string>{"app", "an", "zz", "NULL", "e"}));
  const std::string method = "QUERY INDEX METHOD test_lookup";
  for (const char* q : {queries[0], queries[1], queries[2], queries[3], queries[5], queries[6], queries[7]})
    EXPECT_NE(rows(d.conn, "EXPLAIN QUERY PLAN " + on(q, "t")).find(method), std::string::npos) << q;
  EXPECT_EQ(rows(d.conn, "EXPLAIN QUERY PLAN " + on(queries[8], "t")).find(method), std::string::npos);

  // Without ORDER BY, LIMIT takes any rows of the join: the method gives each row of u at most
  // that many, and every row returned is one of the join's.
  lookup().queries.clear();
  const std::string all = rows(d.conn, on(queries[0], "plain"));
  const std::string limited = rows(d.conn, "SELECT u.x, t.a FROM u, t WHERE instr(t.a, u.x) LIMIT 3");
  EXPECT_EQ(std::count(limited.begin(), limited.end(), ';'), 3) << limited;
  for (size_t pos = 0, end; (end = limited.find(';', pos)) != std::string::npos; pos = end + 1)
    EXPECT_NE(all.find(limited.substr(pos, end - pos + 1)), std::string::npos) << limited;
  EXPECT_EQ(lookup().queries, (std::vector<std::string>{"app", "an"}));
  // Not when dearer than the table's other access.
  lookup().cost = 1e12;
  EXPECT_EQ(rows(d.conn, "EXPLAIN QUERY PLAN " + on(queries[0], "t")).find(method), std::string::npos);
  EXPECT_EQ(rows(d.conn, on(queries[0], "t")), rows(d.conn, on(queries[0], "plain")));
}

// The full-text method in joins: one search per outer row, with the same rows as fts_match
// evaluated row by row (the "= 1" form no pattern matches).
TEST(IndexMethodFramework, FullTextSearchesInJoins) {
  testing_support::Db d;
  for (const char* sql : {"CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)",
                          "INSERT INTO docs VALUES (1, 'quick fox', 'lazy dog'), (2, 'lazy afternoon', 'a dog sleeps'), "
                          "(3, 'fox news', 'the fox and the hound'), (4, 'unrelated', NULL)",
                          "CREATE INDEX fts_docs ON docs USING fts (title, body)", "CREATE TABLE q(term TEXT)",
                          "INSERT INTO q VALUES ('fox'), ('dog'), ('zebra'), ('hound fox')"})
    ASSERT_EQ(exec(d.conn, sql), "ok") << sql;
  // {0}: the condition as the index's pattern, or as a plain comparison.
  const char* queries[] = {
      "SELECT q.term, docs.id FROM q, docs WHERE {0} ORDER BY 1, 2",
      "SELECT q.term, docs.id FROM q LEFT JOIN docs ON {0} ORDER BY 1, 2",
      "SELECT q.term, count(docs.id) FROM q LEFT JOIN docs ON {0} GROUP BY q.term ORDER BY 1",
  };
  const char* by_index = "fts_match(docs.title, docs.body, q.term)";
  const char* by_scan = "fts_match(docs.title, docs.body, q.term) = 1";
  for (const char* q : queries) {
    const std::string want = rows(d.conn, fmt::format(fmt::runtime(q), by_scan));
    EXPECT_NE(want.find(';'), std::string::npos) << q;
    EXPECT_EQ(rows(d.conn, fmt::format(fmt::runtime(q), by_index)), want) << q;
  }
  for (const char* q : {queries[0], queries[1]})
    EXPECT_NE(rows(d.conn, "EXPLAIN QUERY PLAN " + fmt::format(fmt::runtime(q), by_index)).find("INDEX METHOD fts"),
              std::string::npos)
        << q;
  // The score of each search is the index's, as in the query of one table (row by row it is 0.0),
  // in the result columns and in an ORDER BY.
  std::string want;
  for (const char* term : {"dog", "fox", "hound fox"})
    want += typed_rows(d.conn, fmt::format("SELECT '{0}', id, fts_score(title, body, '{0}') FROM docs "
                                           "WHERE fts_match(title, body, '{0}') ORDER BY id",
                                           term));
  EXPECT_EQ(want.find("r:0;"), std::string::npos) << want;
  // Sorting by the score the other way than the pattern's: the sort reads the method's output.
  EXPECT_EQ(rows(d.conn, "SELECT id FROM docs WHERE fts_match(title, body, 'fox') ORDER BY fts_score(title, body, 'fox')"),
            "1;3;");
  EXPECT_EQ(typed_rows(d.conn, "SELECT q.term, docs.id, fts_score(docs.title, docs.body, q.term) FROM q, docs "
                               "WHERE fts_match(docs.title, docs.body, q.term) ORDER BY 1, 2"),
            want);
  EXPECT_EQ(rows(d.conn, "SELECT q.term, docs.id FROM q, docs WHERE fts_match(docs.title, docs.body, q.term) "
                         "ORDER BY fts_score(docs.title, docs.body, q.term), 2"),
            rows(d.conn, "SELECT t, i FROM (SELECT q.term AS t, docs.id AS i, fts_score(docs.title, docs.body, q.term) AS s "
                         "FROM q, docs WHERE fts_match(docs.title, docs.body, q.term)) ORDER BY s, i"));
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
