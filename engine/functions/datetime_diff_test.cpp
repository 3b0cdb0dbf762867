// Differential tests of the date and time functions against libsqlite3: date, time, datetime,
// julianday, unixepoch and strftime over fixed time values (never 'now') and every modifier, with the
// host zone set to one that changes to and from summer time. Every difference must be explained by one
// entry of kDeliberate (datetime_diff_list.inc); an entry that explains nothing fails too.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/functions/datetime.hpp"
#include "engine/functions/sqlite_peer.hpp"

namespace vantu::core::functions::datetime {
namespace {

using testing::Outcome;

struct Call {
  std::string fn;
  std::vector<Value> args;
  Outcome ours, sqlite;

  size_t first_mod() const { return fn == "strftime" ? 2 : 1; }
  bool any_mod(std::initializer_list<std::string_view> names) const {
    for (size_t i = first_mod(); i < args.size(); ++i)
      for (auto n : names)
        if (args[i].is_text() && args[i].as_text() == n) return true;
    return false;
  }
  bool format_has(std::string_view convs) const {
    if (fn != "strftime" || !args[0].is_text()) return false;
    std::string_view f = args[0].as_text();
    for (size_t i = 0; i + 1 < f.size(); ++i)
      if (f[i] == '%') {
        if (convs.find(f[i + 1]) != std::string_view::npos) return true;
        ++i;
      }
    return false;
  }
  bool time_text(std::initializer_list<std::string_view> texts) const {
    size_t i = fn == "strftime" ? 1 : 0;
    if (args.size() <= i || !args[i].is_text()) return false;
    for (auto t : texts)
      if (args[i].as_text() == t) return true;
    return false;
  }
};

struct Deliberate {
  const char* reason;
  std::function<bool(const Call&)> applies;
};

const StatementClock kClock{1700000000123};

#include "datetime_diff_list.inc"

Value T(std::string_view s) { return Value::from_text(s); }


Outcome ours(const std::string& fn, const std::vector<Value>& args) {
  if (fn == "strftime") return {false, exec_strftime(args, kClock)};
  return {false, exec_datetime_general(args, fn, kClock)};
}

std::vector<Value> time_values() {
  std::vector<Value> v;
  for (const char* s :
       {"2024-01-01", "2024-03-10 12:34:56.789", "2023-02-30", "2024-01-31", "-0001-06-15", "2000-02-29 23:59:59",
        "2024-07-04T01:02:03Z", "2024-07-04T01:02:03z", "2024-01-01 12:00 +05:30", "2024-01-01 12:00 -03:15",
        "2024-01-01 12:00 +15:00", "2024-01-01 12:00Z x", "2024-01-01 12:00 +00:00", "12:30:05.25", "24:00",
        "24:60", "12:30:59.9999", "1969-12-31 23:59:59.5", "1969-12-31 23:59:59", "2021-01-03", "2020-12-31",
        "2027-01-01", "9999-12-31 23:59:59", "10000-01-01", "-4713-11-24 12:00", "-4713-11-24", "0000-01-01",
        " 2460000.5 ", "2460000.5", "1e6", "-5", "garbage", "", "2024-01-01t10:00", "2024-01-01TT10:00",
        "2024-01-01 T 10:00", "2024-01-01 10:00:00.1234567", "2024-01-01 10:00:00.", "2024-01-01 10",
        "2024-03-10 02:30", "2024-03-10 01:59:59", "2024-03-10 03:00", "2024-11-03 01:30", "2024-11-03 00:59",
        "2024-11-03 02:00", "2024-03-10 07:30", "2024-06-15 12:00", " now", "2024-1-01"})
    v.push_back(T(s));
  for (double d : {2460000.5, 0.0, -1.0, 2451544.5, 1.5e9, 5373484.4, 5373484.5, 1700000000.5, -1700000000.0})
    v.push_back(Value::from_f64(d));
  for (int64_t i : {int64_t{2460000}, int64_t{0}, int64_t{1700000000}, int64_t{-1}, int64_t{253402300799}})
    v.push_back(Value::integer(i));
  v.push_back(Value());
  v.push_back(Value::from_blob(std::vector<uint8_t>{0}));
  return v;
}

std::vector<const char*> modifiers() {
  return {"+1 day", "-1 day", "+1.5 days", "+3 hours", "-90 minutes", "+30 seconds", "+0.5 seconds",
          "+1 month", "-13 months", "+1 year", "+1.5 years", "-2.25 months", "+14713 years", "+14712 years",
          "+5373485 days", "+1 fortnight", "+1", "1 day", "+1 days extra words", " +1 day", "+1 day ",
          "+1 DAYS", "0001-00-00", "+0000-01-15", "-0000-00-01 12:00", "+0000-12-00", "+0001-02-03 04:05:06.5",
          "+0000-00-00x", "+01:30", "-01:30:15.5", "+24:00", "-00:00:01", "+1:30", "start of day",
          "start of month", "start of year", "start of week", "START OF MONTH", "weekday 0", "weekday 3",
          "weekday 6", "weekday 7", "weekday 1.5", "weekday 2.0", "weekday  4 ", "WEEKDAY 5", "localtime", "utc",
          "unixepoch", "julianday", "auto", "subsec", "subsecond", "floor", "ceiling", "bogus", "", "LOCALTIME",
          "nan days", "inf days"};
}

TEST(DateTimeDiff, AgainstSqlite) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  testing::Peer peer;
  std::vector<Call> calls;
  auto add = [&](std::string fn, std::vector<Value> args) { calls.push_back({std::move(fn), std::move(args), {}, {}}); };
  const auto values = time_values();
  const auto mods = modifiers();
  for (const char* fn : {"date", "time", "datetime", "julianday", "unixepoch"}) {
    for (const Value& v : values) {
      add(fn, {v});
      for (const char* m : mods) add(fn, {v, T(m)});
    }
    for (const Value& v : {T("2024-01-31 10:20:30"), T("2024-03-10 06:30"), T("2024-11-03 05:30"),
                           Value::integer(1700000000), Value::from_f64(2460000.25)}) {
      for (std::vector<const char*> ms : std::vector<std::vector<const char*>>{
               {"+1 month", "floor"}, {"localtime", "utc"}, {"utc", "localtime"}, {"localtime", "localtime"},
               {"utc", "utc"}, {"unixepoch", "localtime"}, {"start of month", "+1 month", "-1 day"},
               {"+1 day", "unixepoch"}, {"+1 day", "julianday"}, {"+1 day", "auto"}, {"localtime", "start of day"},
               {"start of day", "utc"}, {"weekday 0", "-6 days"}, {"subsec", "+0.25 seconds"},
               {"+1 month", "ceiling"}}) {
        std::vector<Value> args = {v};
        for (const char* m : ms) args.push_back(T(m));
        add(fn, args);
      }
    }
    add(fn, {T("2024-01-01"), Value()});
    add(fn, {T("2024-01-01"), Value::integer(1)});
  }
  for (const char* f : {"%d", "%e", "%f", "%F", "%G", "%g", "%H", "%I", "%j", "%J", "%k", "%l", "%m", "%M", "%p",
                        "%P", "%R", "%s", "%S", "%T", "%u", "%U", "%V", "%w", "%W", "%Y", "%%", "%Y-%m-%d %H:%M:%f",
                        "%s %J %j %W %w", "100%", "%Q", "", "a%%b", "%"}) {
    for (const Value& v : values) add("strftime", {T(f), v});
    for (const char* m : {"localtime", "subsec", "+1 day", "start of year", "weekday 1"})
      add("strftime", {T(f), T("2024-07-04 13:02:03.456"), T(m)});
  }
  add("strftime", {Value()});
  add("strftime", {Value(), T("2024-01-01")});
  add("strftime", {Value::integer(12), T("2024-01-01")});
  add("strftime", {Value::from_f64(1.5), T("2024-01-01")});

  for (Call& c : calls) {
    c.ours = ours(c.fn, c.args);
    c.sqlite = peer.eval(c.fn, c.args);
  }
  testing::expect_differences_explained(calls, kDeliberate, [](const Call& c) { return c.fn; });
  EXPECT_GT(calls.size(), 2000u);
}

}  // namespace
}  // namespace vantu::core::functions::datetime
