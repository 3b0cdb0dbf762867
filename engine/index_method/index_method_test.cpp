// The index-method framework end to end: CREATE INDEX ... USING and its refusals, lazy cursor
// creation, resumption after pending I/O, the statement-end flush and the order in which a query's
// captured arguments reach the method; the backing B-tree method; REINDEX and integrity_check on
// indexes with methods; reopening and handing the file to sqlite3.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/index_method/index_method.hpp"
#include "engine/index_method/test_support.hpp"
#include "engine/io/unix.hpp"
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

// A method for join tests: it keeps the indexed values in memory and answers its one pattern,
// instr(column, ?1) as a WHERE term, with the rows whose value holds the argument; it estimates
// each query at `cost` for 2 rows.
struct Lookup {
  std::map<int64_t, std::string> values;
  std::vector<std::string> queries;
  double cost = 1;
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
    return IOResult<bool>::Done(!results_.empty());
  }
  Result<IOResult<bool>> query_next() override {
    results_.erase(results_.begin());
    return IOResult<bool>::Done(!results_.empty());
  }
  Result<Value> query_column(size_t) override { return Value::null(); }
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
    auto patterns = parse_patterns({fmt::format("SELECT {0} FROM {1} WHERE instr({0}, ?1)", config.columns[0].name,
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
  for (const char* q : {queries[0], queries[1], queries[2], queries[3], queries[5]})
    EXPECT_NE(rows(d.conn, "EXPLAIN QUERY PLAN " + on(q, "t")).find(method), std::string::npos) << q;
  // Not when dearer than the table's other access.
  lookup().cost = 1e12;
  EXPECT_EQ(rows(d.conn, "EXPLAIN QUERY PLAN " + on(queries[0], "t")).find(method), std::string::npos);
  EXPECT_EQ(rows(d.conn, on(queries[0], "t")), rows(d.conn, on(queries[0], "plain")));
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
