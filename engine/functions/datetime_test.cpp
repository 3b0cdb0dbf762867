// The date and time functions on the cases their rules single out, including those SQLite 3.40.1
// cannot check (timediff, the statement clock, daylight-saving changes in 'utc').
#include "engine/functions/datetime.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantu::core::functions::datetime {
namespace {

Value T(std::string_view s) { return Value::from_text(s); }
Value I(int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::from_f64(d); }

// 2023-11-14 22:13:20.123 UTC.
const StatementClock kClock{1700000000123};

std::string show(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) return fmt::format("{}", v.as_float_raw());
  return std::string(v.as_text());
}

std::string call(std::string_view fn, std::vector<Value> args, const StatementClock& now = kClock) {
  if (fn == "strftime") return show(exec_strftime(args, now));
  if (fn == "timediff") return show(exec_timediff(args[0], args[1], now));
  return show(exec_datetime_general(args, fn, now));
}

struct Case {
  const char* fn;
  std::vector<Value> args;
  const char* want;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string args;
    for (const Value& a : c.args) args += (args.empty() ? "" : ", ") + show(a);
    EXPECT_EQ(call(c.fn, c.args), c.want) << c.fn << "(" << args << ")";
  }
}

TEST(DateTime, ParsingAndModifiers) {
  run({
      {"date", {T("2023-02-30")}, "2023-03-02"},
      {"datetime", {T("2024-01-01T10:00")}, "2024-01-01 10:00:00"},
      {"datetime", {T("2024-01-01TT10:00")}, "2024-01-01 10:00:00"},
      {"datetime", {T("2024-01-01t10:00")}, "NULL"},
      {"time", {T("24:00")}, "24:00:00"},
      {"time", {T("24:60")}, "NULL"},
      {"time", {T("12:30:59.9999"), T("subsec")}, "12:30:59.999"},
      {"datetime", {T("2024-01-01 12:00 +05:30")}, "2024-01-01 06:30:00"},
      {"datetime", {T("2024-01-01 12:00 +15:00")}, "NULL"},
      {"datetime", {T("2024-01-01 12:00Z x")}, "NULL"},
      {"datetime", {T(" now")}, "NULL"},
      {"julianday", {T(" 2460000.5 ")}, "2460000.5"},
      {"date", {T("2024-01-31"), T("+1 month")}, "2024-03-02"},
      {"date", {T("2024-01-31"), T("+1 month"), T("floor")}, "2024-02-29"},
      {"date", {T("2023-01-31"), T("+1 month"), T("floor")}, "2023-02-28"},
      {"date", {T("2024-01-01"), T("+1 days extra words")}, "2024-01-02"},
      {"date", {T("2024-01-01"), T("0001-00-00")}, "2025-01-01"},
      {"date", {T("2024-01-01"), T("+0000-12-00")}, "NULL"},
      {"datetime", {T("2024-01-01"), T("+24:00")}, "2024-01-02 00:00:00"},
      {"datetime", {T("2024-01-01"), T("-01:30")}, "2023-12-31 22:30:00"},
      {"date", {T("2024-01-07"), T("weekday 0")}, "2024-01-07"},
      {"date", {T("2024-01-01"), T("weekday 7")}, "NULL"},
      {"date", {T("2024-01-01"), T("weekday 1.5")}, "NULL"},
      {"datetime", {T("2024-03-10 12:00"), T("start of month")}, "2024-03-01 00:00:00"},
      {"date", {T("2024-03-10"), T("start of week")}, "NULL"},
      {"datetime", {I(1700000000), T("auto")}, "2023-11-14 22:13:20"},
      {"julianday", {I(2460000), T("auto")}, "2460000"},
      {"datetime", {I(1700000000), T("utc"), T("auto")}, "NULL"},
      {"date", {T("2024-01-01"), T("+14713 years")}, "NULL"},
      {"datetime", {T("2024-01-01"), T("+1.5 years")}, "2025-07-02 12:00:00"},
      {"datetime", {T("2024-01-01"), T(" +1 day")}, "NULL"},
      {"datetime", {T("2024-01-01"), T("+1 day ")}, "2024-01-02 00:00:00"},
      {"datetime", {I(1700000000), T("unixepoch")}, "2023-11-14 22:13:20"},
      {"datetime", {I(1700000000), T("+1 day"), T("unixepoch")}, "NULL"},
      {"datetime", {T("2024-01-01"), T("unixepoch")}, "NULL"},
      {"datetime", {F(1e300), T("unixepoch")}, "NULL"},  // saturates, out of range
      {"datetime", {T("nan"), T("unixepoch")}, "NULL"},
      {"julianday", {F(2460000.5), T("julianday")}, "2460000.5"},
      {"julianday", {F(-1), T("julianday")}, "NULL"},
  });
}

TEST(DateTime, Functions) {
  run({
      {"date", {Value()}, "NULL"},
      {"date", {Value::from_blob(std::vector<uint8_t>{0})}, "NULL"},
      {"date", {T("2023-02-30"), T("+0 days")}, "2023-03-02"},
      {"date", {T("-0001-06-15")}, "-0001-06-15"},
      {"strftime", {T("%Y"), T("-0001-06-15")}, "-001"},
      {"date", {T("-4713-01-01")}, "NULL"},
      {"date", {T("-4713-11-24")}, "NULL"},
      {"datetime", {T("-4713-11-24 12:00")}, "-4713-11-24 12:00:00"},
      {"date", {T("10000-01-01")}, "NULL"},
      {"julianday", {T("2000-01-01")}, "2451544.5"},
      {"julianday", {F(2451544.5)}, "2451544.5"},
      {"julianday", {I(-1)}, "NULL"},
      {"unixepoch", {T("1970-01-01 00:00:01")}, "1"},
      {"unixepoch", {T("1969-12-31 23:59:59.5"), T("subsec")}, "-0.5"},
      {"time", {T("12:30:05.25")}, "12:30:05"},
      {"time", {T("12:30:05.25"), T("subsec")}, "12:30:05.250"},
      {"datetime", {T("2024-02-29 10:00"), T("start of year"), T("+59 days")}, "2024-02-29 00:00:00"},
      {"strftime", {T("%Y-%m-%d %H:%M:%f"), T("2024-07-04 01:02:03.004")}, "2024-07-04 01:02:03.004"},
      {"strftime", {T("%e|%k|%l|%I|%p|%P"), T("2024-07-04 13:02")}, " 4|13| 1|01|PM|pm"},
      {"strftime", {T("%j %U %W %V %G %u %w"), T("2021-01-03")}, "003 01 00 53 2020 7 0"},
      {"strftime", {T("%g %F %R %T"), T("2021-01-03 04:05:06")}, "20 2021-01-03 04:05 04:05:06"},
      {"strftime", {T("%J"), T("2000-01-01 12:00")}, "2451545"},
      {"strftime", {T("%s"), T("2000-01-01")}, "946684800"},
      {"strftime", {T("100%"), T("now")}, "NULL"},
      {"strftime", {T("%Q"), T("now")}, "NULL"},
      {"strftime", {Value()}, "NULL"},
      {"strftime", {T(""), T("now")}, ""},
      {"strftime", {I(12), T("now")}, "12"},
      {"strftime", {F(12), T("now")}, "12.0"},
      {"timediff", {T("2024-03-15"), T("2024-03-01")}, "+0000-00-14 00:00:00.000"},
      {"timediff", {T("2024-03-01"), T("2024-03-15")}, "-0000-00-14 00:00:00.000"},
      {"timediff", {T("2024-03-01"), T("2024-01-31")}, "+0000-00-30 00:00:00.000"},
      {"timediff", {T("2024-02-29"), T("2023-02-28")}, "+0001-00-01 00:00:00.000"},
      {"timediff", {T("2024-01-01 12:00"), T("2024-01-01 10:30:15.5")}, "+0000-00-00 01:29:44.500"},
      {"timediff", {T("2024-01-01"), Value()}, "NULL"},
      {"timediff", {T("2024-01-01"), T("x")}, "NULL"},
  });
}

// Seconds since the Unix epoch round down, also before 1970.
TEST(DateTime, UnixSecondsRoundDown) {
  run({
      {"unixepoch", {T("1969-12-31 23:59:59.5")}, "-1"},
      {"unixepoch", {T("1969-12-31 23:59:59")}, "-1"},
      {"unixepoch", {T("1969-12-31 23:59:58.999")}, "-2"},
      {"unixepoch", {T("1970-01-01 00:00:00.999")}, "0"},
      {"strftime", {T("%s"), T("1969-12-31 23:59:59.5")}, "-1"},
      {"strftime", {T("%s"), T("1969-12-31 23:59:59.5"), T("subsec")}, "-0.500"},
  });
}

// 'now' is the statement's clock value: every evaluation with the same clock sees the same time, and
// nothing reads the system clock behind the caller's back.
TEST(DateTime, NowIsTheStatementClock) {
  EXPECT_EQ(call("datetime", {}), "2023-11-14 22:13:20");
  EXPECT_EQ(call("datetime", {T("now")}), "2023-11-14 22:13:20");
  EXPECT_EQ(call("datetime", {T("NOW"), T("subsec")}), "2023-11-14 22:13:20.123");
  EXPECT_EQ(call("time", {T("subsecond")}), "22:13:20.123");
  EXPECT_EQ(call("unixepoch", {}), "1700000000");
  EXPECT_EQ(call("strftime", {T("%s")}), "1700000000");
  EXPECT_EQ(call("date", {T("now")}, StatementClock{0}), "1970-01-01");
  EXPECT_EQ(call("date", {T("now")}, StatementClock{-5000}), "1970-01-01");
  StatementClock real = StatementClock::read();
  EXPECT_EQ(call("unixepoch", {}, real), std::to_string(real.unix_ms / 1000));
}

// 'localtime' and 'utc' use the offset in effect at the instant, on both sides of each change of the
// test zone (New York: 2024-03-10 07:00 UTC to summer time, 2024-11-03 06:00 UTC back).
TEST(DateTime, LocalTimeAroundDaylightSavingChanges) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  run({
      {"datetime", {T("2024-03-10 06:59:59"), T("localtime")}, "2024-03-10 01:59:59"},
      {"datetime", {T("2024-03-10 07:00:00"), T("localtime")}, "2024-03-10 03:00:00"},
      {"datetime", {T("2024-11-03 05:30"), T("localtime")}, "2024-11-03 01:30:00"},
      {"datetime", {T("2024-11-03 06:30"), T("localtime")}, "2024-11-03 01:30:00"},
      {"datetime", {T("2024-03-10 01:30"), T("utc")}, "2024-03-10 06:30:00"},
      {"datetime", {T("2024-03-10 03:30"), T("utc")}, "2024-03-10 07:30:00"},
      {"datetime", {T("2024-03-10 05:00"), T("utc")}, "2024-03-10 09:00:00"},
      {"datetime", {T("2024-03-10 02:30"), T("utc")}, "2024-03-10 07:30:00"},  // in the gap
      {"datetime", {T("2024-11-03 03:30"), T("utc")}, "2024-11-03 08:30:00"},
      {"datetime", {T("2024-11-03 00:30"), T("utc")}, "2024-11-03 04:30:00"},
      {"datetime", {T("2024-03-10 03:30"), T("utc"), T("localtime")}, "2024-03-10 03:30:00"},
      {"datetime", {T("2024-11-03 03:30"), T("utc"), T("localtime")}, "2024-11-03 03:30:00"},
      {"datetime", {T("2024-07-01 12:00"), T("localtime"), T("localtime")}, "2024-07-01 08:00:00"},
      {"datetime", {T("2024-07-01 12:00Z"), T("utc")}, "2024-07-01 12:00:00"},
  });
}

}  // namespace
}  // namespace vantu::core::functions::datetime
