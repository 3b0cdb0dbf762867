// The stateless operators and the expression compiler, held against libsqlite3 running the same
// WHERE clauses and SELECT lists over the same rows: a view must equal its SELECT run from scratch.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "engine/connection/incremental_session.hpp"
#include "engine/incremental/expr_compiler.hpp"
#include "engine/incremental/filter_operator.hpp"
#include "engine/incremental/input_operator.hpp"
#include "engine/incremental/merge_operator.hpp"
#include "engine/incremental/project_operator.hpp"
#include "parser/parser.hpp"

namespace vantu::core::incremental {
namespace {

using Kind = FilterPredicate::Kind;

// libsqlite3 on a scratch in-memory database.
class Lite {
 public:
  Lite() { sqlite3_open(":memory:", &db_); }
  ~Lite() { sqlite3_close(db_); }
  Lite(const Lite&) = delete;
  Lite& operator=(const Lite&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Every row of `sql` as engine values; an error text in `error` when it fails.
  std::vector<std::vector<Value>> rows(const std::string& sql, std::string* error = nullptr) {
    std::vector<std::vector<Value>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.push_back(Value::integer(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: row.push_back(Value::from_f64(sqlite3_column_double(st, c))); break;
          case SQLITE_TEXT:
            row.push_back(Value::from_text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                                            size_t(sqlite3_column_bytes(st, c)))));
            break;
          case SQLITE_BLOB:
            row.push_back(Value::from_blob({static_cast<const uint8_t*>(sqlite3_column_blob(st, c)),
                                            size_t(sqlite3_column_bytes(st, c))}));
            break;
          default: row.push_back(Value::null());
        }
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      if (error) *error = sqlite3_errmsg(db_);
      else ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A value with its kind: 3, r:2.5, 'x', x'01', NULL.
std::string typed(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) return fmt::format("r:{:.17g}", v.as_float_raw());
  if (v.is_text()) return fmt::format("'{}'", v.as_text());
  std::string out = "x'";
  for (uint8_t b : v.as_blob()) out += fmt::format("{:02x}", b);
  return out + "'";
}

parser::ast::Expr parse_expr(std::string_view text) {
  parser::Parser p(text);
  auto e = p.parse_expr();
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

// The delta of table t's rows (rowid first in each SQL row), each with weight 1.
Delta delta_of(const std::vector<std::vector<Value>>& rows) {
  Delta d;
  for (const auto& r : rows) d.insert(r[0].as_integer(), std::vector<Value>(r.begin() + 1, r.end()));
  return d;
}

Result<Delta> run_eval(IncrementalOperator& op, Delta left, Delta right = {}) {
  EvalState state = EvalState::from_deltas(std::move(left), std::move(right));
  DbspStateCursors none;
  auto r = op.eval(state, none);
  if (!r) return std::unexpected(r.error());
  EXPECT_TRUE(r->is_done());
  EXPECT_TRUE(state.is<EvalState::Done>());
  return std::move(*r).take();
}

const char* kRows =
    "INSERT INTO t(x, y) VALUES (NULL, 1), (3, '3'), (7, 7), ('10', '10'), (5.0, 5), ('abc', 'ABC'), ('ABC', 'abc'), "
    "(x'01', 1), (1, 1.0), (-2, NULL), (' 4 ', 4), ('5', 5.0)";

// Each WHERE condition as a predicate over (x, y); the rows that pass equal libsqlite3's.
TEST(FilterOperator, PassesWhatSqlWherePasses) {
  struct Case {
    const char* x_type;
    const char* y_type;
    const char* where;
    FilterPredicate predicate;
  };
  auto aff = [](const char* t) { return std::optional<Affinity>(affinity_of_type_name(t)); };
  auto v = [](int64_t i) { return Value::integer(i); };
  auto s = [](const char* t) { return Value::from_text(t); };
  auto cv = [&](Kind k, size_t col, Value val, const char* type) {
    return FilterPredicate::compare_value(k, col, std::move(val), FilterComparison{aff(type), std::nullopt});
  };
  auto cc = [&](Kind k, const char* xt, const char* yt) {
    return FilterPredicate::compare_columns(k, 0, 1, FilterComparison{aff(xt), aff(yt)});
  };
  Case cases[] = {
      {"", "", "x < 5", cv(Kind::LessThan, 0, v(5), "")},
      {"INTEGER", "", "x < 5", cv(Kind::LessThan, 0, v(5), "INTEGER")},
      {"INTEGER", "", "x > '5'", cv(Kind::GreaterThan, 0, s("5"), "INTEGER")},
      {"", "", "x > '5'", cv(Kind::GreaterThan, 0, s("5"), "")},
      {"TEXT", "", "x = 10", cv(Kind::Equals, 0, v(10), "TEXT")},
      {"TEXT", "", "x >= 4", cv(Kind::GreaterThanOrEqual, 0, v(4), "TEXT")},
      {"REAL", "", "x <= 3", cv(Kind::LessThanOrEqual, 0, v(3), "REAL")},
      {"NUMERIC", "", "x = 5", cv(Kind::Equals, 0, v(5), "NUMERIC")},
      {"", "", "x = NULL", cv(Kind::Equals, 0, Value::null(), "")},
      {"", "", "x <> 5", cv(Kind::NotEquals, 0, v(5), "")},
      {"", "", "x = 1.0", cv(Kind::Equals, 0, Value::from_f64(1.0), "")},
      {"", "", "x = 'abc'", cv(Kind::Equals, 0, s("abc"), "")},
      {"", "", "x = 'abc' COLLATE NOCASE",
       FilterPredicate::compare_value(Kind::Equals, 0, s("abc"), FilterComparison{{}, {}, CollationSeq::NoCase()})},
      {"", "", "x > x'00'", cv(Kind::GreaterThan, 0, Value::from_blob(std::vector<uint8_t>{0}), "")},
      {"", "", "x IS NULL", FilterPredicate::is_null(0)},
      {"", "", "x IS NOT NULL", FilterPredicate::is_not_null(0)},
      {"INTEGER", "TEXT", "x = y", cc(Kind::ColumnEquals, "INTEGER", "TEXT")},
      {"", "TEXT", "x = y", cc(Kind::ColumnEquals, "", "TEXT")},
      {"", "", "x = y", cc(Kind::ColumnEquals, "", "")},
      {"", "", "x <> y", cc(Kind::ColumnNotEquals, "", "")},
      {"INTEGER", "", "x < y", cc(Kind::ColumnLessThan, "INTEGER", "")},
      {"TEXT", "INTEGER", "x > y", cc(Kind::ColumnGreaterThan, "TEXT", "INTEGER")},
      {"", "", "x >= y", cc(Kind::ColumnGreaterThanOrEqual, "", "")},
      {"REAL", "", "x <= y", cc(Kind::ColumnLessThanOrEqual, "REAL", "")},
      {"", "", "x > 2 AND x < 8", FilterPredicate::and_(cv(Kind::GreaterThan, 0, v(2), ""), cv(Kind::LessThan, 0, v(8), ""))},
      {"", "", "x < 0 OR x IS NULL", FilterPredicate::or_(cv(Kind::LessThan, 0, v(0), ""), FilterPredicate::is_null(0))},
      {"", "", "1", FilterPredicate::none()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("x {} / y {}: WHERE {}", c.x_type, c.y_type, c.where));
    Lite lite;
    lite.exec(fmt::format("CREATE TABLE t(x {}, y {}); {}", c.x_type, c.y_type, kRows));
    FilterOperator op(c.predicate);
    auto tracker = std::make_shared<SharedComputationTracker>();
    op.set_tracker(tracker);
    Delta input = delta_of(lite.rows("SELECT rowid, x, y FROM t"));
    auto out = run_eval(op, input);
    ASSERT_TRUE(out);
    std::string ours, theirs;
    for (auto& [row, w] : out->changes) ours += std::to_string(row.rowid()) + ",";
    for (auto& r : lite.rows(std::string("SELECT rowid FROM t WHERE ") + c.where)) theirs += typed(r[0]) + ",";
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(tracker->snapshot().filter_evaluations, input.len());
    // Passing changes are the input's own rows and weights, in input order.
    for (auto& [row, w] : out->changes) {
      auto it = std::find_if(input.changes.begin(), input.changes.end(),
                             [&](const auto& ch) { return ch.first.rowid() == row.rowid(); });
      ASSERT_NE(it, input.changes.end());
      EXPECT_TRUE(it->first == row);
      EXPECT_EQ(w, 1);
    }
    // commit filters the same way.
    DbspStateCursors none;
    auto committed = op.commit(DeltaPair{input, {}}, none);
    ASSERT_TRUE(committed && committed->is_done());
    EXPECT_EQ(committed->value().len(), out->len());
  }
}

// And stops at a failing first predicate, Or at a passing one: the second one here reads a column
// the row does not have, which is a fatal assertion when tested.
TEST(FilterOperator, AndOrSkipTheSecondPredicate) {
  auto past_end = FilterPredicate::is_null(5);
  auto fails = FilterPredicate::is_not_null(0);
  auto passes = FilterPredicate::is_null(0);
  Delta d;
  d.insert(1, {Value::null()});
  FilterOperator and_op(FilterPredicate::and_(fails, past_end));
  FilterOperator or_op(FilterPredicate::or_(passes, past_end));
  EXPECT_EQ(run_eval(and_op, d)->len(), 0u);
  EXPECT_EQ(run_eval(or_op, d)->len(), 1u);
  EXPECT_DEATH((void)run_eval(*std::make_unique<FilterOperator>(FilterPredicate::or_(fails, past_end)), d), "past the row");
}

TEST(Operators, EmptyInputAndWeights) {
  auto conn = open_private_connection();
  ASSERT_TRUE(conn);
  std::vector<std::string> names{"a", "b"};
  std::vector<CompiledExpression> exprs;
  exprs.push_back(*CompiledExpression::compile(parse_expr("b"), names, sql_session_for(*conn)));
  exprs.push_back(*CompiledExpression::compile(parse_expr("upper(b) || a"), names, sql_session_for(*conn)));
  auto project = ProjectOperator::from_compiled(std::move(exprs), {std::nullopt, std::string("u")}, names, {"b", "u"});
  ASSERT_TRUE(project);
  auto tracker = std::make_shared<SharedComputationTracker>();
  project->set_tracker(tracker);
  InputOperator input("t");
  FilterOperator filter(FilterPredicate::none());
  MergeOperator merge(4, UnionMode::distinct());
  for (IncrementalOperator* op : std::initializer_list<IncrementalOperator*>{&input, &filter, &*project, &merge}) {
    SCOPED_TRACE(op->fmt());
    auto out = run_eval(*op, Delta{});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_empty());
  }
  // A deletion of rowid 7 projects to a deletion of rowid 7.
  Delta d;
  d.remove(7, {Value::integer(1), Value::from_text("x")});
  d.insert(7, {Value::integer(2), Value::from_text("y")});
  auto out = run_eval(*project, d);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->len(), 2u);
  EXPECT_EQ(out->changes[0].first.rowid(), 7);
  EXPECT_EQ(out->changes[0].second, -1);
  EXPECT_EQ(typed(out->changes[0].first.values()[1]), "'X1'");
  EXPECT_TRUE(out->changes[0].first == HashableRow(7, {Value::from_text("x"), Value::from_text("X1")}));
  EXPECT_EQ(out->changes[1].second, 1);
  EXPECT_EQ(tracker->snapshot().project_operations, 2u);
  // The input passes its delta on as it came.
  auto passed = run_eval(input, d);
  ASSERT_TRUE(passed);
  ASSERT_EQ(passed->len(), 2u);
  EXPECT_TRUE(passed->changes[0].first == d.changes[0].first && passed->changes[0].second == -1);
}

// Each SELECT expression over (a, b) equals libsqlite3's value for the same row, kind included.
TEST(ProjectOperator, ComputesWhatSqlSelectComputes) {
  const char* exprs[] = {
      "a",        "a + 1",      "a / 2.0",     "a / 2",           "a / 0",          "a * b",
      "a - b",    "(a)",        "'x' || a",    "a + 'x'",         "1 + 'x'",        "a + '3abc'",
      "-a",       "abs(b)",     "a % 3",       "coalesce(a, b)",  "length(b)",      "upper(b)",
      "CASE WHEN a > 1 THEN b ELSE a END",     "a BETWEEN 1 AND 5", "cast(a AS TEXT)", "a IN (1, 7)",
      "b LIKE 'x%'", "9223372036854775807 + a", "a * 1.5",         "NULL",          "'it''s'",
      "2.0",      "1e3",        "0x10 + a",    "a IS NULL",       "typeof(a / 2.0)", "a = b",
  };
  Lite lite;
  lite.exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (NULL, 2), (9223372036854775807, 1.5), (7, '3abc'),"
            "(2.5, x'31'), (-4, 'xyz'), (0, 0), ('12', -3), (6, NULL)");
  auto conn = open_private_connection();
  ASSERT_TRUE(conn);
  std::vector<std::string> names{"a", "b"};
  Delta input = delta_of(lite.rows("SELECT rowid, a, b FROM t"));
  for (const char* text : exprs) {
    SCOPED_TRACE(text);
    auto compiled = CompiledExpression::compile(parse_expr(text), names, sql_session_for(*conn));
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    std::vector<CompiledExpression> cols{*compiled};
    auto op = ProjectOperator::from_compiled(cols, {std::nullopt}, names, {"c"});
    auto out = run_eval(*op, input);
    ASSERT_TRUE(out) << out.error().to_string();
    std::string ours, theirs;
    for (auto& [row, w] : out->changes) ours += std::to_string(row.rowid()) + ":" + typed(row.values()[0]) + " ";
    for (auto& r : lite.rows(fmt::format("SELECT rowid, {} FROM t", text)))
      theirs += std::to_string(r[0].as_integer()) + ":" + typed(r[1]) + " ";
    EXPECT_EQ(ours, theirs);
  }
}

TEST(ProjectOperator, FailingExpressionFailsTheEvaluation) {
  auto conn = open_private_connection();
  std::vector<std::string> names{"a"};
  std::vector<CompiledExpression> cols{*CompiledExpression::compile(parse_expr("abs(a)"), names, sql_session_for(*conn))};
  auto op = ProjectOperator::from_compiled(cols, {std::nullopt}, names, {"c"});
  Delta d;
  d.insert(1, {Value::integer(INT64_MIN)});
  auto out = run_eval(*op, d);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Runtime error: integer overflow");
  // The statement is usable again afterwards.
  Delta fine;
  fine.insert(2, {Value::integer(-5)});
  auto again = run_eval(*op, fine);
  ASSERT_TRUE(again);
  EXPECT_EQ(typed(again->changes[0].first.values()[0]), "5");
}

TEST(CompiledExpression, TrivialRecognitionAndEvaluation) {
  std::vector<std::string> names{"a", "b"};
  auto conn = open_private_connection();
  ASSERT_TRUE(conn);
  struct Case {
    const char* expr;
    bool trivial;
    std::vector<Value> row;
    const char* result;
  } cases[] = {
      {"a + 1", true, {Value::integer(2), Value::null()}, "3"},
      {"a + 1", true, {Value::null(), Value::null()}, "NULL"},
      {"a + 1", true, {Value::integer(INT64_MAX), Value::null()}, "r:9.2233720368547758e+18"},
      {"a / 0", true, {Value::integer(5), Value::null()}, "NULL"},
      {"a / 2.0", true, {Value::integer(5), Value::null()}, "r:2.5"},
      {"a / 2", true, {Value::integer(5), Value::null()}, "2"},
      {"'x' || a", false, {Value::integer(5), Value::null()}, "'x5'"},
      {"1 + 'x'", false, {Value::integer(5), Value::null()}, "1"},
      {"a + 'x'", true, {Value::integer(5), Value::null()}, "5"},
      {"(a)", true, {Value::integer(5), Value::null()}, "5"},
      {"(a, b)", false, {}, nullptr},
      {"A + 1", false, {}, nullptr},
      {"'it''s'", true, {Value::null(), Value::null()}, "'it's'"},
      {"0x10", false, {Value::null(), Value::null()}, "16"},
      {"b * (a - 1)", true, {Value::integer(4), Value::from_f64(0.5)}, "r:1.5"},
      {"CASE WHEN a THEN b END", false, {Value::integer(1), Value::from_text("y")}, "'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto e = parse_expr(c.expr);
    EXPECT_EQ(CompiledExpression::try_get_trivial_expr(e, names).has_value(), c.trivial);
    auto compiled = CompiledExpression::compile(e, names, sql_session_for(*conn));
    if (!c.result) {
      // (a, b) is a row value and A no input column: neither compiles to one value.
      EXPECT_FALSE(compiled);
      continue;
    }
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    EXPECT_EQ(compiled->is_trivial(), c.trivial);
    EXPECT_EQ(compiled->input_count(), 2u);
    auto v = compiled->execute(c.row);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(typed(*v), c.result);
  }
  auto tree = CompiledExpression::try_get_trivial_expr(parse_expr("a + 1"), names);
  EXPECT_EQ(tree->debug_string(), "Binary(Column(0) Add Immediate(" + Value::integer(1).debug_string() + "))");
  EXPECT_EQ(CompiledExpression::get_trivial_type(*tree), std::nullopt);
  EXPECT_EQ(CompiledExpression::get_trivial_type(*CompiledExpression::try_get_trivial_expr(parse_expr("1 + 2"), names)),
            TrivialType::Integer);
  // Columns are rewritten at any depth, not only under operators and calls.
  auto deep = CompiledExpression::compile(parse_expr("CASE WHEN a BETWEEN 1 AND b THEN cast(b AS TEXT) END"), names, sql_session_for(*conn));
  ASSERT_TRUE(deep);
  EXPECT_EQ(typed(*deep->execute(std::vector<Value>{Value::integer(2), Value::integer(3)})), "'3'");
  // Fewer values than the expression was compiled for is a programming error.
  auto compiled = CompiledExpression::compile(parse_expr("a || b"), names, sql_session_for(*conn));
  EXPECT_DEATH((void)compiled->execute(std::vector<Value>{Value::integer(1)}), "Mismatch in number of registers! Got 1, expected 2");
}

Delta changes(std::initializer_list<std::tuple<int64_t, std::vector<Value>, int64_t>> list) {
  Delta d;
  for (auto& [rowid, values, w] : list) d.push(HashableRow(rowid, values), w);
  return d;
}

std::vector<int64_t> rowids(const Delta& d) {
  std::vector<int64_t> out;
  for (auto& [row, w] : d.changes) out.push_back(row.rowid());
  return out;
}

TEST(MergeOperator, UnionAllKeepsSidesApartAndRowidsStable) {
  for (const char* right : {"t2", "t1"}) {  // t1 with itself keeps both sides too
    SCOPED_TRACE(right);
    MergeOperator op(3, UnionMode::all("t1", right));
    auto out = run_eval(op, changes({{1, {Value::integer(10)}, 1}}), changes({{1, {Value::integer(10)}, 1}}));
    ASSERT_TRUE(out);
    auto ids = rowids(*out);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_GT(ids[0], 0);
    EXPECT_GT(ids[1], 0);
    // A later deletion of the right row meets its insertion.
    auto del = run_eval(op, {}, changes({{1, {Value::integer(10)}, -1}}));
    ASSERT_EQ(rowids(*del), std::vector<int64_t>{ids[1]});
    EXPECT_EQ(del->changes[0].second, -1);
    // commit over the same changes gives no new keys and the same rowids.
    const size_t seen = op.seen_count();
    DbspStateCursors none;
    auto committed = op.commit(DeltaPair{changes({{1, {Value::integer(10)}, 1}}), changes({{1, {Value::integer(10)}, 1}})}, none);
    EXPECT_EQ(rowids(committed->value()), ids);
    EXPECT_EQ(op.seen_count(), seen);
    // A fresh operator (the view reopened) gives the same rowids.
    MergeOperator reopened(3, UnionMode::all("t1", right));
    auto again = run_eval(reopened, {}, changes({{1, {Value::integer(10)}, -1}}));
    EXPECT_EQ(rowids(*again), std::vector<int64_t>{ids[1]});
  }
}

TEST(MergeOperator, UnionKeysRowsByValueAsSqlCompares) {
  MergeOperator op(2, UnionMode::distinct());
  auto out = run_eval(op,
                      changes({{5, {Value::integer(1), Value::from_text("a")}, 1},
                               {6, {Value::integer(1), Value::from_text("b")}, 1},
                               {7, {Value::integer(2), Value::from_text("a")}, 1}}),
                      changes({{5, {Value::from_f64(1.0), Value::from_text("a")}, 1},
                               {9, {Value::from_text("1"), Value::from_text("a")}, 1}}));
  ASSERT_TRUE(out);
  auto ids = rowids(*out);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], ids[3]);  // (1, 'a') left and (1.0, 'a') right: one row
  std::set<int64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 4u);  // '1' is not 1
  for (auto& [row, w] : out->changes) EXPECT_EQ(w, 1);
  // Done answers an empty delta and learns nothing.
  EvalState done(EvalState::Done{});
  DbspStateCursors none;
  const size_t seen = op.seen_count();
  auto empty = op.eval(done, none);
  ASSERT_TRUE(empty && empty->is_done());
  EXPECT_TRUE(empty->value().is_empty());
  EXPECT_EQ(op.seen_count(), seen);
}

}  // namespace
}  // namespace vantu::core::incremental
