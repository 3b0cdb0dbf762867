// A generated matrix of expressions over one row of mixed values (integers, reals, texts, blobs,
// NULLs, columns of every affinity and a NOCASE column) gives the same values as libsqlite3, a
// black-box peer, evaluating SELECT <expr> FROM t over the same row.
//
// Deliberate differences (expressions left out of the matrix):
//   | construct                         | why                                                        |
//   |-----------------------------------|------------------------------------------------------------|
//   | CAST, ||, LIKE/GLOB, function calls| their instructions (Cast, Concat, Function) do not run on  |
//   | (but coalesce, ifnull, iif, likely)|                                                            |
//   |                                   | the bytecode machine yet; their code shapes are tested in  |
//   |                                   | translate_expr_test.cpp                                    |
//   | CURRENT_DATE/TIME/TIMESTAMP        | clock values; compared by shape only                       |
//   | a % b with a real operand          | the machine's Remainder yields an integer where SQLite     |
//   |                                   | yields the same number as a real (accepted when equal)     |
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/translate/expr/expr_test_util.hpp"

namespace vantu::core {
namespace {

using testing::ExprHarness;
using testing::RowColumn;

// The row values SQLite returns, shown as the bytecode machine's tests show them.
std::vector<std::string> sqlite_row(sqlite3* db, const std::string& sql, std::string& error) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return out;
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: out.push_back("NULL"); break;
        case SQLITE_INTEGER: out.push_back(fmt::format("int {}", sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: out.push_back(fmt::format("real {}", sqlite3_column_double(st, i))); break;
        case SQLITE_TEXT:
          out.push_back(fmt::format("text '{}'", reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
          break;
        default: {
          std::string s = "blob ";
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) s += fmt::format("{:02x}", p[k]);
          out.push_back(s);
        }
      }
    }
  } else {
    error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

// The bytecode machine's remainder is always an integer; SQLite gives a real when an operand is
// real. Same number, other type: a difference of the machine, not of the translation.
bool remainder_of_real(const std::string& expr, const std::string& got, const std::string& want) {
  return expr.find('%') != std::string::npos && got.starts_with("int ") && want.starts_with("real ") &&
         got.substr(4) == want.substr(5);
}

struct Row {
  std::vector<std::string> values;  // one SQL literal per column
};

const std::vector<std::pair<std::string, std::string>> kColumns = {
    {"i", "INTEGER"}, {"r", "REAL"}, {"t", "TEXT"}, {"b", "BLOB"}, {"n", "NUMERIC"}, {"c", "TEXT"}, {"x", ""}};

const std::vector<Row> kRows = {
    {{"1", "2.5", "'10'", "x'01'", "'5'", "'abc'", "'ABC'"}},
    {{"NULL", "-3", "'abc'", "'10'", "NULL", "'ABC '", "7"}},
    {{"'12'", "'1e2'", "5", "NULL", "'0x10'", "'abc'", "2.5"}},
    {{"-9223372036854775808", "0", "''", "x''", "3.0", "NULL", "'  4'"}},
    {{"9223372036854775807", "'x'", "' 7 '", "1", "'1e400'", "'Abc'", "-0.0"}},
};

std::vector<RowColumn> columns_for(const Row& row) {
  std::vector<RowColumn> cols;
  for (size_t i = 0; i < kColumns.size(); ++i)
    cols.push_back({kColumns[i].first, kColumns[i].second,
                    kColumns[i].first == "c" ? std::optional(CollationSeq::NoCase()) : std::nullopt, row.values[i]});
  return cols;
}

std::vector<std::string> generated_expressions() {
  const std::vector<std::string> operands = {"i", "r", "t", "b", "n", "c", "x", "1", "2.5", "'10'", "'abc'", "NULL", "x'61'", "-0.0"};
  const std::vector<std::string> ops = {"+", "-", "*", "/", "%", "&", "|", "<<", ">>", "=", "==", "!=", "<>",
                                        "<", "<=", ">", ">=", "IS", "IS NOT", "AND", "OR"};
  std::vector<std::string> out;
  for (const auto& op : ops)
    for (const auto& a : operands)
      for (const auto& b : operands) out.push_back(fmt::format("{} {} {}", a, op, b));
  for (const auto& a : operands) {
    for (const char* f : {"-({})", "+{}", "~{}", "NOT {}", "{} IS NULL", "{} NOTNULL", "{} IS TRUE", "{} IS FALSE",
                          "{} IS NOT TRUE", "{} IS NOT FALSE", "CASE WHEN {} THEN 'y' END", "({})",
                          // Lists of texts or of integers long enough to be tested as a set.
                          "{} IN ('10', 'abc', '5', 'ABC')", "{} NOT IN ('10', 'abc', '', ' 7 ', 'abc')",
                          "{} IN (1, 10, 5, 0, 12, 100)", "{} NOT IN (7, 2, 100, 4)", "{} IN ('a', 'b', 'c', NULL)",
                          "{} NOT IN (3, 4, 5, NULL)"})
      out.push_back(fmt::format(fmt::runtime(f), a));
    for (const auto& b : operands) {
      out.push_back(fmt::format("{0} BETWEEN {1} AND 'b'", a, b));
      out.push_back(fmt::format("{0} NOT BETWEEN 1 AND {1}", a, b));
      out.push_back(fmt::format("{0} IN ({1}, 2, 'abc')", a, b));
      out.push_back(fmt::format("{0} NOT IN ({1}, NULL)", a, b));
      out.push_back(fmt::format("{0} IN ({1})", a, b));
      out.push_back(fmt::format("{0} IN ({1}, 'abc', '10', '')", a, b));
      out.push_back(fmt::format("{0} NOT IN ({1}, 2, 1, 0)", a, b));
      out.push_back(fmt::format("{0} IN ({1}, 'abc')", a, b));
      out.push_back(fmt::format("{0} NOT IN ({1}, 10)", a, b));
      out.push_back(fmt::format("CASE {0} WHEN {1} THEN 'y' WHEN NULL THEN 'null' ELSE 'n' END", a, b));
      out.push_back(fmt::format("{0} COLLATE NOCASE = {1}", a, b));
      out.push_back(fmt::format("{0} = {1} COLLATE RTRIM", a, b));
      out.push_back(fmt::format("{0} < {1} COLLATE NOCASE", a, b));
      out.push_back(fmt::format("({0}, {1}) = ({1}, {0})", a, b));
      out.push_back(fmt::format("({0}, {1}) < (1, 'abc')", a, b));
      out.push_back(fmt::format("({0}, {1}) >= ({1}, NULL)", a, b));
      out.push_back(fmt::format("({0}, {1}) IS ({1}, {0})", a, b));
      out.push_back(fmt::format("({0}, {1}) IN ((1, 2), ({1}, {0}), (NULL, 'abc'))", a, b));
      out.push_back(fmt::format("({0}, {1}) NOT IN ((1, NULL), ('abc', {0}))", a, b));
      out.push_back(fmt::format("-({0}) * {1}", a, b));
      out.push_back(fmt::format("{0} = {1} AND {1} > 0 OR NOT {0}", a, b));
      out.push_back(fmt::format("coalesce({0}, {1}, 'z')", a, b));
      out.push_back(fmt::format("ifnull({0}, {1}) = {1}", a, b));
      out.push_back(fmt::format("iif({0}, {1}, 'z')", a, b));
      out.push_back(fmt::format("likely({0}) < {1}", a, b));
    }
  }
  for (const char* e : {"CASE c WHEN 'ABC' THEN 1 ELSE 0 END", "CASE i WHEN '1' THEN 'match' ELSE 'no' END",
                        "c = 'ABC'", "'ABC' = c", "x = c", "c = x", "+c = 'ABC'", "(c) = 'ABC'", "t = c",
                        "c IN ('ABC', 'z')", "'ABC' IN (c)", "c BETWEEN 'ABB' AND 'ABD'", "(c, 1) = ('ABC', 1)",
                        "~1e30", "~-1e30", "~2.7", "-9223372036854775808", "-(-9223372036854775808)",
                        "i + 1 = '2'", "r = '2.5'", "n = '5'", "x = '5'", "b = '10'", "t = 10", "i = 1.0",
                        "2 NOT IN (1, NULL)", "1 NOT IN (1, NULL)", "NULL IN (1)", "(1, NULL) = (1, 2)",
                        "(NULL, 1) = (2, 2)", "(1, NULL) IS (1, NULL)", "(1, 2) != (1, NULL)", "(1, NULL) < (2, 0)",
                        "(1, NULL) < (1, 0)", "(1, 2) <= (1, 2)", "(1, 2) IN ((1, NULL))", "(1, 2) IN ((3, NULL))",
                        "(1, 2) NOT IN ((3, NULL))", "(1, 2) NOT IN ((1, NULL))", "0x10 + 1", "1e3"})
    out.push_back(e);
  return out;
}

TEST(ExprDiff, MatrixMatchesSqlite) {
  const std::vector<std::string> exprs = generated_expressions();
  size_t compared = 0;
  std::vector<std::string> mismatches;
  for (size_t ri = 0; ri < kRows.size(); ++ri) {
    const Row& row = kRows[ri];
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string create = "CREATE TABLE t(", insert = "INSERT INTO t VALUES(";
    for (size_t i = 0; i < kColumns.size(); ++i) {
      create += fmt::format("{}{} {}{}", i ? ", " : "", kColumns[i].first, kColumns[i].second,
                            kColumns[i].first == "c" ? " COLLATE NOCASE" : "");
      insert += fmt::format("{}{}", i ? ", " : "", row.values[i]);
    }
    ASSERT_EQ(sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, (insert + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ExprHarness h;
    const auto cols = columns_for(row);
    // In batches, one program and one SELECT per batch.
    constexpr size_t kBatch = 200;
    for (size_t start = 0; start < exprs.size(); start += kBatch) {
      std::vector<std::string> batch(exprs.begin() + start, exprs.begin() + std::min(exprs.size(), start + kBatch));
      std::string sql = "SELECT ";
      for (size_t i = 0; i < batch.size(); ++i) sql += (i ? ", " : "") + batch[i];
      sql += " FROM t";
      std::string err;
      auto want = sqlite_row(db, sql, err);
      ASSERT_EQ(err, "") << sql;
      auto got = h.run(batch, cols);
      ASSERT_EQ(got.error, "") << "row " << ri;
      ASSERT_EQ(got.rows.size(), 1u);
      for (size_t i = 0; i < batch.size(); ++i) {
        ++compared;
        if (got.rows[0][i] != want[i] && !remainder_of_real(batch[i], got.rows[0][i], want[i]))
          mismatches.push_back(fmt::format("row {}: {} -> {} (sqlite {})", ri, batch[i], got.rows[0][i], want[i]));
      }
      // The same expressions as conditions, jumping on false and on true: SQLite's
      // CASE WHEN e THEN 1 ELSE 0 END (NULL counts as false).
      std::string cond_sql = "SELECT ";
      for (size_t i = 0; i < batch.size(); ++i) cond_sql += fmt::format("{}CASE WHEN {} THEN 1 ELSE 0 END", i ? ", " : "", batch[i]);
      cond_sql += " FROM t";
      auto cond_want = sqlite_row(db, cond_sql, err);
      ASSERT_EQ(err, "") << cond_sql;
      for (bool jump_if_true : {false, true}) {
        auto cond_got = h.run_conditions(batch, cols, jump_if_true);
        ASSERT_EQ(cond_got.error, "") << "row " << ri;
        ASSERT_EQ(cond_got.rows.size(), 1u);
        for (size_t i = 0; i < batch.size(); ++i) {
          if (cond_got.rows[0][i] == "int -1") continue;  // a bare register or COLLATE: refused as a condition
          ++compared;
          if (cond_got.rows[0][i] != cond_want[i])
            mismatches.push_back(fmt::format("row {} condition (jump on {}): {} -> {} (sqlite {})", ri,
                                             jump_if_true ? "true" : "false", batch[i], cond_got.rows[0][i],
                                             cond_want[i]));
        }
      }
    }
    sqlite3_close(db);
  }
  EXPECT_GT(compared, 50000u);
  std::string shown;
  for (size_t i = 0; i < mismatches.size() && i < 60; ++i) shown += mismatches[i] + "\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches:\n" << shown;
}

// Numeric literals at the edges of what reads as an integer, each read as SQLite reads it: digits
// that fit (with leading zeros, at the largest integer), digits that do not (a real), negated
// forms, and hexadecimal and real spellings.
TEST(ExprDiff, NumericLiteralsReadAsSqliteReadsThem) {
  const std::vector<std::string> literals = {
      "0", "7", "007", "123456789012345678", "999999999999999999", "1234567890123456789",
      "9223372036854775807", "9223372036854775808", "9999999999999999999", "18446744073709551616",
      "99999999999999999999", "000000000000000000001", "0000000000000000000009223372036854775808",
      "-999999999999999999", "-9223372036854775807", "-9223372036854775808", "-9223372036854775809",
      "1e3", "1.5", ".5", "5.", "1E+2", "0x10", "0x7FFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFF"};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string sql = "SELECT ";
  for (size_t i = 0; i < literals.size(); ++i) sql += (i ? ", " : "") + literals[i];
  std::string err;
  const auto want = sqlite_row(db, sql + " FROM t", err);
  sqlite3_close(db);
  ASSERT_EQ(err, "");
  ASSERT_EQ(want.size(), literals.size());
  ExprHarness h;
  const auto got = h.run(literals, {{"x", "", std::nullopt, "1"}});
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.rows.size(), 1u);
  for (size_t i = 0; i < literals.size(); ++i) EXPECT_EQ(got.rows[0][i], want[i]) << literals[i];
}

}  // namespace
}  // namespace vantu::core
