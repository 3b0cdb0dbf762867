// printf on the cases its rules single out, including the limits SQLite cannot check for us.
#include "engine/functions/printf.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantu::core::functions::printf {
namespace {

Value T(std::string_view s) { return Value::from_text(s); }
Value I(int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::from_f64(d); }

std::string run(std::vector<Value> args, size_t max_length = kMaxTextLength) {
  Result<Value> r = exec_printf(args, max_length);
  if (!r) return "error: " + r.error().to_string();
  if (r->is_null()) return "NULL";
  return std::string(r->as_text());
}

TEST(Printf, Conversions) {
  struct Case { std::vector<Value> args; const char* want; } cases[] = {
      {{T("%d|%5d|%-5d|%05d|%+d|% d"), I(42), I(42), I(42), I(-42), I(5), I(5)}, "42|   42|42   |-0042|+5| 5"},
      {{T("%-05d|"), I(42)}, "00042|"},
      {{T("%-08.2f|"), F(3.14159)}, "3.14    |"},
      {{T("%,d"), I(1234567)}, "1,234,567"},
      {{T("%,d"), I(-1234)}, "-1,234"},
      {{T("%,010d"), I(1234)}, "0,000,001,234"},
      {{T("%.3d"), I(7)}, "007"},
      {{T("%x|%#X|%#x|%#010x"), I(255), I(255), I(0), I(255)}, "ff|0XFF|0|0x00000000ff"},
      {{T("%#p"), I(255)}, "0xFF"},
      {{T("%x"), I(-1)}, "ffffffffffffffff"},
      {{T("%u"), I(-1)}, "18446744073709551615"},
      {{T("%o|%#o"), I(8), I(8)}, "10|010"},
      {{T("%d"), I(std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
      {{T("%r %r %r %r %r %r"), I(1), I(2), I(3), I(11), I(112), I(-21)}, "1st 2nd 3rd 11th 112th -21st"},
      {{T("%f"), F(3.14159)}, "3.141590"},
      {{T("%.2f"), F(2.675)}, "2.67"},
      {{T("%.0f"), F(2.5)}, "3"},
      {{T("%.0f"), F(0.5)}, "1"},
      {{T("%.20f"), F(0.1)}, "0.10000000000000000000"},
      {{T("%!.20f"), F(0.1)}, "0.1000000000000000055"},
      {{T("%!f|%!.0f|%#.0f"), F(1.5), F(3.7), F(3.7)}, "1.5|4.0|4."},
      {{T("%.2f|%#.2f"), F(-0.001), F(-0.001)}, "-0.00|0.00"},
      {{T("%,.2f"), F(1234567.891)}, "1,234,567.89"},
      {{T("%e|%.0e|%e"), F(12345.678), I(0), F(-1.5)}, "1.234568e+04|0e+00|-1.500000e+00"},
      {{T("%g|%g|%g|%g|%g"), F(0.0001), F(0.00001), F(123456789), F(100000), F(1000000)},
       "0.0001|1e-05|1.23457e+08|100000|1e+06"},
      {{T("%g|%!g|%#g"), F(2.0), F(2.0), F(2.0)}, "2|2.0|2.00000"},
      {{T("%,g"), F(123456)}, "123,456"},
      {{T("%f|%5f|%+f"), F(HUGE_VAL), F(-HUGE_VAL), F(HUGE_VAL)}, "Inf| -Inf|+Inf"},
      {{T("%5.2s|%-5s|"), T("abcdef"), T("ab")}, "   ab|ab   |"},
      {{T("%s"), Value()}, ""},
      {{T("%s")}, ""},
      {{T("%q|%Q|%Q|%q"), T("It's"), T("It's"), Value(), Value()}, "It''s|'It''s'|NULL|(NULL)"},
      {{T("%w"), T("a\"b")}, "a\"\"b"},
      {{T("%.2Q"), Value()}, "NU"},
      {{T("%#Q"), T("a\nb")}, "unistr('a\\u000ab')"},
      {{T("%#Q"), T("ab")}, "'ab'"},
      {{T("%#q"), T("a\\b\x7f")}, "a\\\\b\\u007f"},
      {{T("%c|%.3c|%5c|"), T("hello"), T("x"), T("")}, "h|xxx||"},
      {{T("%c"), I(65)}, "6"},
      {{T("%*d|%*d|%.*f"), I(5), I(42), I(-5), I(42), I(2), F(3.14159)}, "   42|42   |3.14"},
      {{T("%d|%d|%d|%d"), T("12abc"), F(3.9), F(-3.9), T("99999999999999999999")},
       "12|3|-3|9223372036854775807"},
      {{T("%d%%"), I(50)}, "50%"},
      {{T("100%")}, "100%"},
      {{T("%y")}, "NULL"},
      {{T("")}, "NULL"},
      {{Value()}, "NULL"},
      {{}, "NULL"},
      {{T("ab%yc")}, "ab"},
      {{T("%n")}, ""},
      {{I(123)}, "123"},
      {{T("%5")}, "NULL"},
      {{T("a%-")}, "a"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.args), c.want) << run({c.args[0]});
}

// A width or precision before '%' pads a percent sign, as it pads any other conversion.
TEST(Printf, PaddedPercent) {
  EXPECT_EQ(run({T("%5%")}), "    %");
  EXPECT_EQ(run({T("a%-5%b")}), "a%    b");
  EXPECT_EQ(run({T("%05%|%d"), I(7)}), "    %|7");  // zero padding is for numbers; takes no argument
}

// Widths and precisions count bytes; the '!' flag makes them count characters.
TEST(Printf, WidthsCountBytesUnlessBang) {
  const char* word = "h\xc3\xa9llo";  // 5 characters, 6 bytes
  EXPECT_EQ(run({T("%7s|"), T(word)}), std::string(" ") + word + "|");
  EXPECT_EQ(run({T("%!7s|"), T(word)}), std::string("  ") + word + "|");
  EXPECT_EQ(run({T("%-7s|"), T(word)}), std::string(word) + " |");
  EXPECT_EQ(run({T("%.3s|"), T(word)}), "h\xc3\xa9|");
  EXPECT_EQ(run({T("%.2s|"), T(word)}), "h\xc3|");
  EXPECT_EQ(run({T("%!.2s|"), T(word)}), "h\xc3\xa9|");
  EXPECT_EQ(run({T("%3c|"), T("\xc3\xa9")}), " \xc3\xa9|");
  EXPECT_EQ(run({T("%!3c|"), T("\xc3\xa9")}), "  \xc3\xa9|");
}

// Results past the length limit are refused before they grow without bound; widths and precisions are
// capped, so one conversion adds at most about a megabyte.
TEST(Printf, TooBig) {
  const char* too_big = "error: Runtime error: string or blob too big";
  EXPECT_EQ(run({T("%s%s"), T(std::string(600, 'a')), T(std::string(600, 'b'))}, 1000), too_big);
  EXPECT_EQ(run({T("%2000d"), I(1)}, 1000), too_big);
  EXPECT_EQ(run({T("%.2000c"), T("x")}, 1000), too_big);
  EXPECT_EQ(run({T("%s"), T(std::string(1000, 'a'))}, 1000).size(), 1000u);
  EXPECT_EQ(run({T("%2000000000d"), I(1)}).size(), 1000000u);
  EXPECT_EQ(run({T("%.*c"), I(2000000000), T("x")}).size(), 1000000u);
  EXPECT_EQ(run({T("%*d"), I(-2147483648), I(1)}), "1");
  EXPECT_EQ(run({T("%.9999f"), F(1.5)}).size(), 1002u);  // float precision capped at 1000
}

TEST(Printf, DigitGeneration) {
  struct Case { double x; int round, limit; const char* digits; int point; } cases[] = {
      {1.0, 16, 16, "1", 1},          {0.1, 16, 16, "1", 0},       {123.456, 16, 16, "123456", 3},
      {9.99, 2, 16, "1", 2},          {0.5, 0, 16, "1", 1},        {1e300, 16, 16, "1", 301},
      {5e-324, 16, 16, "4940656458412465", -323},                  {HUGE_VAL, 16, 16, "9", 1000},
      {0.1, 26, 26, "1000000000000000055", 0},
  };
  for (auto& c : cases) {
    FpDigits f = fp_decode(c.x, c.round, c.limit);
    EXPECT_EQ(f.digits, c.digits) << c.x;
    EXPECT_EQ(f.point, c.point) << c.x;
  }
}

}  // namespace
}  // namespace vantu::core::functions::printf
