// Number conversions and float text compared with libsqlite3 as a black-box peer: where the rules
// agree the results must be identical; the deliberate differences are listed with both answers.
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/numeric/float_format.hpp"
#include "engine/numeric/numeric.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/util/numeric_text.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core {
namespace {

class Peer {
 public:
  Peer() { sqlite3_open(":memory:", &db_); }
  ~Peer() { sqlite3_close(db_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // The one result of `sql` with ?1 bound to a text (or a double when `real` is set), as a Value.
  Value eval_text(const char* sql, const std::string& arg) { return eval(sql, &arg, 0.0); }
  Value eval_real(const char* sql, double arg) { return eval(sql, nullptr, arg); }

 private:
  Value eval(const char* sql, const std::string* text, double real) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    if (text) sqlite3_bind_text(st, 1, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_double(st, 1, real);
    Value out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: out = Value::integer(sqlite3_column_int64(st, 0)); break;
        case SQLITE_FLOAT: out = Value::from_f64(sqlite3_column_double(st, 0)); break;
        case SQLITE_TEXT:
          out = Value::from_text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                                  sqlite3_column_bytes(st, 0)));
          break;
        case SQLITE_BLOB: {
          auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
          out = Value::from_blob({p, static_cast<size_t>(sqlite3_column_bytes(st, 0))});
          break;
        }
        default: break;
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db_ = nullptr;
};

// Exact form for comparison: integers as digits, floats as their bit pattern, text as is.
std::string exact(const Value& v) {
  if (v.is_integer()) return "I:" + std::to_string(v.as_integer());
  if (v.is_float()) return "F:" + std::to_string(std::bit_cast<uint64_t>(v.as_float_raw())) + " (" +
                           format_float_shortest(v.as_float_raw()) + ")";
  return v.debug_string();
}

// Texts on which the conversion rules of the engine and of SQLite agree.
const std::vector<std::string>& ordinary_texts() {
  static const std::vector<std::string> texts = {
      "12abc", "abc", "", "42", " 42 ", "-7", "+7", "3.0", "1.5", "-0.25", "1e3", "1.5e3x", "0x10", ".5", "5.",
      "1e", "1e+", "12.9", "9223372036854775807", "-9223372036854775808", "1e20", "123456.789", "  3.25\t",
      "1 e5", "1.5.3", "007", "-", "+", ".", "0.1", "100000000000000000000", "2.5e-3", "\x0b" "1",
  };
  return texts;
}

TEST(SqliteCompat, ArithmeticOnText) {
  Peer peer;
  for (const auto& t : ordinary_texts()) {
    auto n = Numeric::checked_add(*Numeric::from_value(Value::from_text(t)), Numeric::Integer(0));
    EXPECT_EQ(exact(Value::numeric(*n)), exact(peer.eval_text("SELECT ?1 + 0", t))) << "'" << t << "' + 0";
  }
}

TEST(SqliteCompat, CastAsIntegerRealNumeric) {
  Peer peer;
  std::vector<std::string> texts = ordinary_texts();
  texts.insert(texts.end(), {"9223372036854775808", "-9223372036854775809", "99999999999999999999"});
  for (const auto& t : texts) {
    EXPECT_EQ(exact(Value::integer(str_to_i64_checked(t).clamped())), exact(peer.eval_text("SELECT CAST(?1 AS INTEGER)", t)))
        << "CAST('" << t << "' AS INTEGER)";
    auto f = str_to_f64(t);
    if (t != "-") {  // a deliberate difference, below
      EXPECT_EQ(exact(Value::from_f64(f ? f->value : 0.0)), exact(peer.eval_text("SELECT CAST(?1 AS REAL)", t)))
        << "CAST('" << t << "' AS REAL)";
    }
    // Integer texts beyond 64 bits are a deliberate difference, below.
    if (t == "9223372036854775808" || t == "-9223372036854775809" || t == "99999999999999999999") continue;
    auto n = checked_cast_text_to_numeric(t, false);
    EXPECT_EQ(exact(n ? *n : Value::integer(0)), exact(peer.eval_text("SELECT CAST(?1 AS NUMERIC)", t)))
        << "CAST('" << t << "' AS NUMERIC)";
  }
}

TEST(SqliteCompat, ColumnAffinity) {
  Peer peer;
  peer.exec("CREATE TABLE t(n NUMERIC, i INTEGER, r REAL, x TEXT, b BLOB)");
  const char* cols[] = {"n", "i", "r", "x", "b"};
  const Affinity affs[] = {Affinity::Numeric, Affinity::Integer, Affinity::Real, Affinity::Text, Affinity::Blob};
  std::vector<std::string> texts = {"42", " 42 ", "3.0", "3.5", "1e3", "12abc", "0x10", "-0", "-0.0", "abc",
                                    "9223372036854775807", "1e400", "5.", ".5", "", "  -12  "};
  for (const auto& t : texts) {
    for (int c = 0; c < 5; c++) {
      peer.exec("DELETE FROM t");
      peer.eval_text((std::string("INSERT INTO t(") + cols[c] + ") VALUES(?1)").c_str(), t);
      Value want = peer.eval_text((std::string("SELECT ") + cols[c] + " FROM t WHERE ?1 IS NOT NULL").c_str(), t);
      Value got = Value::from_text(t);
      apply_affinity(got, affs[c]);
      EXPECT_EQ(exact(got), exact(want)) << "'" << t << "' into " << cols[c];
    }
  }
  double reals[] = {1.0, 2.5, -3.0, 1e20, 0.1, 123456789.0};
  for (double x : reals) {
    for (int c = 0; c < 5; c++) {
      peer.exec("DELETE FROM t");
      peer.eval_real((std::string("INSERT INTO t(") + cols[c] + ") VALUES(?1)").c_str(), x);
      Value want = peer.eval_real((std::string("SELECT ") + cols[c] + " FROM t WHERE ?1 IS NOT NULL").c_str(), x);
      Value got = Value::from_f64(x);
      apply_affinity(got, affs[c]);
      EXPECT_EQ(exact(got), exact(want)) << x << " into " << cols[c];
    }
  }
}

TEST(SqliteCompat, FloatTextOnOrdinaryValues) {
  Peer peer;
  std::vector<double> xs = {1.0, -2.5, 100.0, 0.1, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 3.141592653589793, 123456789012345.6,
                            99999999999999.98, 1e14, 1e15, 9007199254740992.0, 0.0001, 0.00012345, 0.00001,
                            -0.000012345, 1e100, 1e-100, 999999999999999.9, 2.0, 1e16, 6.02214076e23};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-1e6, 1e6);
  std::uniform_int_distribution<int> expo(-30, 30);
  for (int i = 0; i < 300; i++) xs.push_back(mant(rng) * std::pow(10.0, expo(rng)));
  for (double x : xs) {
    EXPECT_EQ(format_float(x), peer.eval_real("SELECT CAST(?1 AS TEXT)", x).as_text()) << std::bit_cast<uint64_t>(x);
  }
}

// The rules that differ from SQLite on purpose: both answers are written down.
TEST(SqliteCompat, DeliberateDifferences) {
  Peer peer;
  // quote() of a real that does not read back from 15 digits: 19 digits and "e-00" here, 20 digits there.
  EXPECT_EQ(format_float_for_quote(0.1 + 0.2), "3.000000000000000445e-01");
  EXPECT_EQ(peer.eval_real("SELECT quote(?1)", 0.1 + 0.2).as_text(), "3.00000000000000044408e-01");
  EXPECT_EQ(format_float_for_quote(3.141592653589793), "3.141592653589793116e-00");
  EXPECT_EQ(peer.eval_real("SELECT quote(?1)", 3.141592653589793).as_text(), "3.14159265358979311599e+00");
  // Extreme exponents read as the nearest double here as there, so the 15-digit text of 1.5e300
  // reads back and quote() keeps it.
  EXPECT_EQ(str_to_f64("1.5e300")->value, 1.5e300);
  EXPECT_EQ(peer.eval_text("SELECT CAST(?1 AS REAL)", "1.5e300").as_float_raw(), 1.5e300);
  EXPECT_EQ(format_float_for_quote(1.5e300), "1.5e+300");
  EXPECT_EQ(peer.eval_real("SELECT quote(?1)", 1.5e300).as_text(), "1.5e+300");
  // Rare last-bit differences on ordinary texts: this peer's reader scales differently (about 3 in
  // 20000 random decimals); ours gives the nearest double.
  struct Near { const char* text; double ours; double peer; } near[] = {
      {"28.1e-33", 2.81e-32, 2.8099999999999997e-32},
      {"8248.573316191726e-33", 8.248573316191727e-30, 8.248573316191725e-30},
      {".89849e32", 8.9849e+31, 8.984899999999999e+31},
  };
  for (const auto& c : near) {
    EXPECT_EQ(str_to_f64(c.text)->value, c.ours) << c.text;
    EXPECT_EQ(peer.eval_text("SELECT CAST(?1 AS REAL)", c.text).as_float_raw(), c.peer) << c.text;
  }
  // Float text where the 16th digit is an exact or near tie: only that digit decides here (half up).
  struct Tie { double x; const char* ours; const char* peer; } ties[] = {
      {3342442112016265.0, "3.34244211201627e+15", "3.34244211201626e+15"},
      {7.445937280570675e+275, "7.44593728057068e+275", "7.44593728057067e+275"},
      {-3.7199781579283353e-84, "-3.71997815792833e-84", "-3.71997815792834e-84"},
  };
  for (const auto& c : ties) {
    EXPECT_EQ(format_float(c.x), c.ours);
    EXPECT_EQ(peer.eval_real("SELECT CAST(?1 AS TEXT)", c.x).as_text(), c.peer);
  }
  // CAST of an overflowing integer text AS NUMERIC: rounded to 15 significant digits here.
  EXPECT_EQ(checked_cast_text_to_numeric("9223372036854775808", false)->as_float_raw(), 9.22337203685478e18);
  EXPECT_EQ(peer.eval_text("SELECT CAST(?1 AS NUMERIC)", "9223372036854775808").as_float_raw(), 9223372036854775807.0);
  // The vertical tab 0x0B: white space for arithmetic in both, but it ends a number under affinity here.
  Value vt = Value::from_text("\x0b" "42");
  apply_affinity(vt, Affinity::Numeric);
  EXPECT_EQ(vt.debug_string(), "Text(Text { value: \"\\u{b}42\", subtype: Text })");
  peer.exec("CREATE TABLE t(n NUMERIC)");
  peer.eval_text("INSERT INTO t VALUES(?1)", "\x0b" "42");
  EXPECT_EQ(exact(peer.eval_text("SELECT n FROM t WHERE ?1 IS NOT NULL", "x")), "I:42");
  // CAST of a lone sign AS REAL: 0.0 here (no number), -0.0 there.
  EXPECT_FALSE(str_to_f64("-").has_value());
  EXPECT_TRUE(std::signbit(peer.eval_text("SELECT CAST(?1 AS REAL)", "-").as_float_raw()));
  // CAST of other overflowing integer texts AS NUMERIC: 15 significant digits here, clamped there.
  EXPECT_EQ(checked_cast_text_to_numeric("99999999999999999999", false)->as_float_raw(), 1e20);
  EXPECT_EQ(peer.eval_text("SELECT CAST(?1 AS NUMERIC)", "99999999999999999999").as_float_raw(), 1e20);
  EXPECT_EQ(checked_cast_text_to_numeric("-9223372036854775809", false)->as_float_raw(), -9.22337203685478e18);
  EXPECT_EQ(peer.eval_text("SELECT CAST(?1 AS NUMERIC)", "-9223372036854775809").as_float_raw(), -9223372036854775808.0);
}

}  // namespace
}  // namespace vantu::core
