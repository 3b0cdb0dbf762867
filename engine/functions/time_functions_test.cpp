// The time extension's SQL functions: argument checking, messages and the cases their rules single out.
#include "engine/functions/time_functions.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantu::core::time {
namespace {

Value I(int64_t i) { return Value::integer(i); }
Value T(std::string_view s) { return Value::from_text(s); }

const Time kNow = *Time::parse("2024-06-01T12:00:00Z");

Result<Value> call(std::string_view fn, std::vector<Value> args) {
  std::optional<Result<Value>> r = call_function(fn, args, kNow);
  EXPECT_TRUE(r.has_value()) << fn;
  return r ? std::move(*r) : Result<Value>(Value());
}

// The result shown as text: times in ISO form, integers, NULL, or the error's message.
std::string show(const Result<Value>& r) {
  if (!r) return r.error().to_string();
  if (r->is_null()) return "NULL";
  if (r->is_integer()) return std::to_string(r->as_integer());
  if (r->is_text()) return std::string(r->as_text());
  if (r->is_blob()) {
    Result<Time> t = Time::try_from(r->as_blob());
    return t ? *t->fmt_iso(0) : "bad blob";
  }
  return fmt::format("{}", r->as_float_raw());
}

Value at(std::string_view text) { return *call("time_parse", {T(text)}); }

TEST(TimeFunctions, Table) {
  Value t = at("2024-05-06T07:08:09.5Z");
  struct Case { const char* fn; std::vector<Value> args; std::string want; } cases[] = {
      {"time_fmt_iso", {*call("time_unix", {I(0)})}, "1970-01-01T00:00:00Z"},
      {"time_fmt_iso", {*call("time_unix", {I(0), I(5)})}, "1970-01-01T00:00:00.000000005Z"},
      {"time_fmt_iso", {*call("time_unix", {I(0)}), I(-3600)}, "1969-12-31T23:00:00-01:00"},
      {"time_fmt_iso", {*call("time_unix", {I(0)}), I(86400)}, "Extension error: invalid datetime format"},
      {"time_fmt_date", {t, Value::from_f64(1.5)}, "Extension error: 2nd parameter: should be an integer"},
      {"time_fmt_datetime", {t}, "2024-05-06 07:08:09"},
      {"time_fmt_time", {t, I(3600)}, "08:08:09"},
      {"time_to_unix", {at("2024-05-06 07:08:09")}, "1714979289"},
      {"time_to_unix", {at("2024-05-06T07:08:09Z")}, "1714979289"},
      {"time_to_milli", {t}, "1714979289500"},
      {"time_to_micro", {t}, "1714979289500000"},
      {"time_to_nano", {t}, "1714979289500000000"},
      {"time_to_nano", {at("3000-01-01")}, "Extension error: Error"},
      {"time_parse", {T("07:08:09")}, "0001-01-01T07:08:09Z"},
      {"time_parse", {T("yesterday")}, "Extension error: error parsing datetime string"},
      {"time_parse", {I(5)}, "Extension error: Error"},
      {"time_get", {t, T("Year")}, "Extension error: Matching variant not found"},
      {"time_get", {t, I(5)}, "Extension error: 2nd parameter: should be a field name"},
      {"time_get", {t, T("year")}, "2024"},
      {"time_get", {t, T("second")}, "9.5"},
      {"time_get", {T("x"), T("year")}, "Extension error: 1st parameter: should be a time blob"},
      {"time_get_year", {Value()}, "Extension error: parameter should be a time blob"},
      {"time_get_year", {Value::from_blob(std::vector<uint8_t>{0})}, "Extension error: invalid time blob size"},
      {"time_get_second", {t}, "9"},
      {"time_get_nano", {t}, "500000000"},
      {"time_get_weekday", {t}, "1"},
      {"time_get_isoweek", {t}, "19"},
      {"time_compare", {t, t}, "0"},
      {"time_after", {t, at("2024-01-01")}, "1"},
      {"time_before", {at("2024-01-01"), t}, "1"},
      {"time_equal", {t, at("2024-05-06T07:08:09.5Z")}, "1"},
      {"time_compare", {t, I(1)}, "Extension error: 2nd parameter: should be a time blob"},
      {"time_sub", {at("1700-01-01"), at("2000-01-01")}, std::to_string(std::numeric_limits<int64_t>::min())},
      {"time_sub", {at("2000-01-01"), at("1700-01-01")}, std::to_string(std::numeric_limits<int64_t>::max())},
      {"dur_s", {}, "1000000000"},
      {"dur_h", {}, "3600000000000"},
      {"dur_s", {I(1)}, "Extension error: Invalid Argument"},
      {"time_now", {}, "2024-06-01T12:00:00Z"},
      {"time_now", {I(1)}, "Extension error: Invalid Argument"},
      {"time_add", {t, *call("dur_h", {})}, "2024-05-06T08:08:09.500000000Z"},
      {"time_add", {t, Value()}, "Extension error: 2nd parameter: should be an integer"},
      {"time_add_date", {at("2024-01-31"), I(0), I(1)}, "2024-02-29T00:00:00Z"},
      {"time_add_date", {at("2024-01-31"), I(1), I(1), I(1)}, "2025-03-01T00:00:00Z"},
      {"time_add_date", {at("2024-01-31"), I(0), T("1")}, "Extension error: 3rd parameter: should be an integer"},
      {"time_add_date", {at("2024-01-31"), I(0), I(0), Value()}, "Extension error: 4th parameter: should be an integer"},
      {"time_add_date", {at("2024-01-31")}, "Extension error: Invalid Argument"},
      {"time_since", {at("2024-06-01T11:00:00Z")}, "3600000000000"},
      {"time_until", {at("2024-06-01T11:00:00Z")}, "-3600000000000"},
      {"make_date", {I(2024), I(2), I(30)}, "2024-03-01T00:00:00Z"},
      {"make_date", {I(2024), I(2)}, "Extension error: Invalid Argument"},
      {"make_date", {I(2024), I(2), T("3")}, "Extension error: all parameters should be integers"},
      {"make_timestamp", {I(2024), I(1), I(1), I(25), I(0), I(0)}, "2024-01-02T01:00:00Z"},
      {"time_date", {I(2024), I(1), I(1), I(1), I(0), I(0), I(0), I(3600)}, "2024-01-01T00:00:00Z"},
      {"time_date", {I(2024), I(1), I(1), I(1), I(0)}, "Extension error: Invalid Argument"},
      {"time_date", {I(300000), I(1), I(1)}, "NULL"},
      {"time_date", {I(2024 + (int64_t{1} << 32)), I(1), I(1)}, "2024-01-01T00:00:00Z"},  // low 32 bits
      {"time_unix", {I(0), I(1500000000)}, "Extension error: Error"},
      {"time_unix", {I(59), I(1500000000)}, "1970-01-01T00:00:60.500000000Z"},
      {"time_unix", {T("0")}, "Extension error: all parameters should be integers"},
      {"to_timestamp", {I(0), I(1)}, "Extension error: Invalid Argument"},
      {"time_milli", {I(-1)}, "1969-12-31T23:59:59.999000000Z"},
      {"time_micro", {Value::from_f64(1.0)}, "Extension error: parameter should be an integer"},
      {"time_nano", {I(1)}, "1970-01-01T00:00:00.000000001Z"},
      {"time_trunc", {t, I(0)}, "Extension error: rounding error"},
      {"time_trunc", {t, T("week")}, "2024-05-06T00:00:00Z"},
      {"time_trunc", {t, T("nanosecond")}, "Extension error: Matching variant not found"},
      {"time_trunc", {t, Value::from_f64(1.0)}, "Extension error: 2nd parameter: should be a field name"},
      {"time_trunc", {t, I(3600000000000)}, "2024-05-06T07:00:00Z"},
      {"time_round", {t, *call("dur_s", {})}, "2024-05-06T07:08:10Z"},
      {"time_round", {t, T("day")}, "Extension error: 2nd parameter: should be an integer"},
  };
  for (auto& c : cases) EXPECT_EQ(show(call(c.fn, c.args)), c.want) << c.fn;
}

TEST(TimeFunctions, Names) {
  EXPECT_EQ(kFunctionNames.size(), 47u);
  for (std::string_view n : kFunctionNames) EXPECT_TRUE(call_function(n, {}, kNow).has_value()) << n;
  EXPECT_FALSE(call_function("time_bogus", {}).has_value());
  // The real clock: time_now reads it once per call.
  Result<Value> now = *call_function("time_now", {});
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(Time::try_from(now->as_blob())->unix_seconds(), 1700000000);
}

}  // namespace
}  // namespace vantu::core::time
