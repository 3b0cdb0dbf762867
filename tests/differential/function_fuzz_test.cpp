// Differential fuzz of the scalar functions, CAST, LIKE/GLOB and the aggregates against libsqlite3:
// calls built from a fixed seed over a pool of awkward arguments run through both engines, and
// every disagreement must be one of the deliberate differences listed below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

const std::vector<std::string> kArgs = {
    "NULL", "0", "1", "-1", "2", "3", "10", "-7", "9223372036854775807", "-9223372036854775808", "0.5", "-2.5",
    "1e300", "3.14159", "2.675", "0.125", "-0.0", "''", "'abc'", "'ABC'", "' a b '", "'12'", "' 12abc'", "'1e5'",
    "'-0'", "'é'", "'ñandú'", "'a%'", "'_b'", "'[a-c]*'", "'*'", "'%'", "'x'", "x''", "x'00ff'", "x'414243'",
    "'0x10'", "'  -3.5  '", "'a''b'", "'-'", "'4.5e3x'", "char(0)"};

struct Fn {
  const char* name;
  int min_args, max_args;
};
const Fn kFunctions[] = {
    {"abs", 1, 1},     {"length", 1, 1},   {"upper", 1, 1},     {"lower", 1, 1},   {"typeof", 1, 1},
    {"hex", 1, 1},     {"quote", 1, 1},    {"unicode", 1, 1},   {"sign", 1, 1},    {"round", 1, 2},
    {"trim", 1, 2},    {"ltrim", 1, 2},    {"rtrim", 1, 2},     {"instr", 2, 2},   {"substr", 2, 3},
    {"substring", 2, 3}, {"replace", 3, 3}, {"nullif", 2, 2},   {"min", 2, 3},     {"max", 2, 3},
    {"char", 1, 3},    {"like", 2, 3},     {"glob", 2, 2},      {"coalesce", 2, 3}, {"ifnull", 2, 2},
    {"iif", 3, 3},     {"zeroblob", 1, 1}, {"acos", 1, 1},      {"asin", 1, 1},    {"atan", 1, 1},
    {"cos", 1, 1},     {"sin", 1, 1},      {"tan", 1, 1},       {"exp", 1, 1},     {"ln", 1, 1},
    {"log", 1, 2},     {"log10", 1, 1},    {"log2", 1, 1},      {"sqrt", 1, 1},    {"ceil", 1, 1},
    {"floor", 1, 1},   {"trunc", 1, 1},    {"degrees", 1, 1},   {"radians", 1, 1}, {"pow", 2, 2},
    {"mod", 2, 2},     {"atan2", 2, 2},    {"acosh", 1, 1},     {"asinh", 1, 1},   {"atanh", 1, 1},
    {"cosh", 1, 1},    {"sinh", 1, 1},     {"tanh", 1, 1},      {"pi", 0, 0},
};
const char* const kCastTypes[] = {"INTEGER", "REAL", "TEXT", "NUMERIC", "BLOB", "VARCHAR(3)", "DECIMAL", ""};

// A deliberate difference: the call it concerns and why.
struct Deliberate {
  std::function<bool(const std::string& fn, const std::vector<std::string>& args)> applies;
  const char* reason;
};
bool is_blob(const std::string& a) { return a.starts_with("x'"); }
bool any_blob(const std::vector<std::string>& args) { return std::any_of(args.begin(), args.end(), is_blob); }
bool is_like(const std::string& fn) { return fn == "like" || fn == "glob" || fn == "like_op" || fn == "glob_op"; }

const Deliberate kDeliberate[] = {
    {[](auto& fn, auto& a) { return fn == "round" && a.size() == 2; },
     "round with digits rounds the exact value of the double (round(0.25, 1) is 0.2, round(2.675, 2) is 2.67); "
     "libsqlite3 rounds a 15-digit decimal text"},
    {[](auto&, auto& a) { return std::find(a.begin(), a.end(), "x'00ff'") != a.end(); },
     "a blob read as text is UTF-8 with malformed sequences replaced by U+FFFD; libsqlite3 keeps the raw bytes"},
    {[](auto& fn, auto& a) { return is_like(fn) && any_blob(a); },
     "Debian's libsqlite3 is built so that LIKE and GLOB never match a blob; ours match a blob by its text"},
    {[](auto& fn, auto& a) { return fn == "log" && a.size() == 1; },
     "one-argument log is the C library's base-10 logarithm (log(1000) is 3.0); libsqlite3 divides natural logarithms"},
    {[](auto& fn, auto& a) { return fn == "zeroblob" && a[0].starts_with("'"); },
     "zeroblob() reads a text size only when the whole text is an integer; libsqlite3 reads its numeric prefix"},
    {[](auto& fn, auto&) { return fn == "char"; },
     "char() takes only integers and NULLs: a real, text or blob contributes nothing; libsqlite3 reads each as an integer"},
    {[](auto& fn, auto& a) { return (fn == "substr" || fn == "substring") && a[0] == "x''"; },
     "substr() of an empty blob is the empty blob; libsqlite3 gives NULL for some starts"},
};

std::string render(const Outcome& o) {
  if (o.error) return "error: " + *o.error;
  std::string s;
  for (const auto& row : o.rows)
    for (const auto& c : row) s += describe(c) + (c.kind == Cell::Kind::Real ? fmt::format("[{:a}]", c.r) : "") + " ";
  return s;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error.has_value() != b.error.has_value()) return false;
  if (a.error) return true;  // both refuse; the texts are compared by the corpus tests
  return a.rows == b.rows;
}

TEST(FunctionFuzz, ScalarCallsAgreeWithSqlite) {
  auto ours = open_ours();
  auto peer = open_sqlite();
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> failures;
  size_t deliberate = 0;
  for (int iter = 0; iter < 2500; ++iter) {
    std::string fn;
    std::vector<std::string> args;
    std::string sql;
    if (iter % 8 == 0) {
      fn = "cast";
      args = {kArgs[pick(kArgs.size())]};
      sql = fmt::format("SELECT CAST({} AS {})", args[0], kCastTypes[pick(std::size(kCastTypes))]);
    } else if (iter % 8 == 1) {
      fn = pick(2) ? "like_op" : "glob_op";
      args = {kArgs[pick(kArgs.size())], kArgs[pick(kArgs.size())]};
      sql = fmt::format("SELECT {} {} {}", args[0], fn == "like_op" ? "LIKE" : "GLOB", args[1]);
    } else {
      const Fn& f = kFunctions[pick(std::size(kFunctions))];
      fn = f.name;
      const int n = f.min_args + static_cast<int>(pick(static_cast<size_t>(f.max_args - f.min_args + 1)));
      for (int i = 0; i < n; ++i) args.push_back(kArgs[pick(kArgs.size())]);
      sql = fmt::format("SELECT {}({})", fn, fmt::join(args, ", "));
    }
    const Outcome a = ours->run(sql), b = peer->run(sql);
    if (same(a, b)) continue;
    bool known = false;
    for (const auto& d : kDeliberate) known = known || d.applies(fn, args);
    if (known) {
      ++deliberate;
      continue;
    }
    failures.push_back(fmt::format("{}\n  ours: {}\n  sqlite: {}", sql, render(a), render(b)));
  }
  for (size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls differ (" << deliberate << " deliberate differences)";
}

// Reals agree to 15 significant digits: libsqlite3 sums without compensation.
bool same_approx(const Outcome& a, const Outcome& b) {
  if (a.error.has_value() != b.error.has_value()) return false;
  if (a.error) return true;  // texts differ only by the class prefix
  if (a.rows.size() != b.rows.size()) return false;
  for (size_t i = 0; i < a.rows.size(); ++i) {
    if (a.rows[i].size() != b.rows[i].size()) return false;
    for (size_t j = 0; j < a.rows[i].size(); ++j) {
      const Cell &x = a.rows[i][j], &y = b.rows[i][j];
      if (x.kind == Cell::Kind::Real && y.kind == Cell::Kind::Real) {
        if (fmt::format("{:.14e}", x.r) != fmt::format("{:.14e}", y.r)) return false;
      } else if (!(x == y)) {
        return false;
      }
    }
  }
  return true;
}

TEST(FunctionFuzz, AggregatesAgreeWithSqlite) {
  const char* const kValues[] = {"NULL", "0", "1", "-1", "2", "7", "2.5", "-0.5", "1e18", "'3'", "'abc'", "'A'",
                                 "'a'", "' 4x'", "x'01'", "9223372036854775807"};
  const char* const kAggs[] = {"count(v)", "count(*)", "sum(v)", "total(v)", "avg(v)", "min(v)", "max(v)",
                               "count(DISTINCT v)", "sum(DISTINCT v)", "total(DISTINCT v)", "avg(DISTINCT v)",
                               "min(DISTINCT v)", "max(DISTINCT v)", "max(v COLLATE NOCASE)"};
  std::mt19937 rng(1214);
  std::vector<std::string> failures;
  for (int table = 0; table < 40; ++table) {
    auto ours = open_ours();
    auto peer = open_sqlite();
    std::string setup = "CREATE TABLE t(g, v)";
    ASSERT_FALSE(ours->run(setup).error);
    peer->run(setup);
    const int rows = static_cast<int>(rng() % 12);
    for (int r = 0; r < rows; ++r) {
      std::string ins = fmt::format("INSERT INTO t VALUES ({}, {})", rng() % 3, kValues[rng() % std::size(kValues)]);
      ASSERT_FALSE(ours->run(ins).error) << ins;
      peer->run(ins);
    }
    for (int q = 0; q < 12; ++q) {
      const char* a = kAggs[rng() % std::size(kAggs)];
      const char* b = kAggs[rng() % std::size(kAggs)];
      for (std::string sql : {fmt::format("SELECT {}, {} FROM t", a, b),
                              fmt::format("SELECT g, {}, {} FROM t GROUP BY g ORDER BY g", a, b),
                              fmt::format("SELECT group_concat(DISTINCT v), group_concat(v, '-') FROM t")}) {
        const Outcome x = ours->run(sql), y = peer->run(sql);
        if (!same_approx(x, y)) failures.push_back(fmt::format("{}\n  ours: {}\n  sqlite: {}", sql, render(x), render(y)));
      }
    }
  }
  for (size_t i = 0; i < failures.size() && i < 30; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " aggregate queries differ";
}

}  // namespace
}  // namespace vantu::testbench
