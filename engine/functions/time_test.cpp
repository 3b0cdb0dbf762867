// The time extension's value: BLOB form, building, calendar and duration arithmetic, extraction,
// truncation, rounding, Unix counts, formatting and parsing.
#include "engine/functions/time.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantu::core::time {
namespace {

Time at(std::string_view text) {
  Result<Time> t = Time::parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Time{};
}

std::string iso(const Time& t) { return *t.fmt_iso(0); }
std::string iso(const std::optional<Time>& t) { return t ? iso(*t) : "none"; }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(Time, BlobForm) {
  std::array<uint8_t, 13> epoch = {1, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0};
  EXPECT_EQ(at("1970-01-01T00:00:00Z").into_blob(), epoch);
  std::array<uint8_t, 13> start = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(at("0001-01-01").into_blob(), start);
  EXPECT_EQ(iso(*Time::try_from(epoch)), "1970-01-01T00:00:00Z");
  Time t = at("2024-05-06T07:08:09.123456789Z");
  auto b = t.into_blob();
  EXPECT_EQ(*Time::try_from(b), t);

  EXPECT_EQ(error_of(Time::try_from(std::vector<uint8_t>(12))), "Extension error: invalid time blob size");
  EXPECT_EQ(error_of(Time::try_from(std::vector<uint8_t>(14))), "Extension error: invalid time blob size");
  auto v2 = epoch;
  v2[0] = 2;
  EXPECT_EQ(error_of(Time::try_from(v2)), "Extension error: mismatch time blob version");
  // 1,500,000,000 nanoseconds: valid only on second 59.
  auto leap = epoch;
  leap[9] = 0x59, leap[10] = 0x68, leap[11] = 0x2F, leap[12] = 0x00;
  EXPECT_EQ(error_of(Time::try_from(leap)), "Extension error: invalid datetime format");
  auto s59 = at("1970-01-01T00:00:59Z").into_blob();
  s59[9] = 0x59, s59[10] = 0x68, s59[11] = 0x2F, s59[12] = 0x00;
  ASSERT_TRUE(Time::try_from(s59).has_value());
  EXPECT_EQ(iso(*Time::try_from(s59)), "1970-01-01T00:00:60.500000000Z");
  auto far = epoch;
  far[1] = 0x7f;  // far beyond the calendar
  EXPECT_EQ(error_of(Time::try_from(far)), "Extension error: invalid datetime format");
}

TEST(Time, Building) {
  EXPECT_EQ(iso(Time::time_date(2024, 2, 30, 0, 0, 0, 0)), "2024-03-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(2024, 0, 1, 0, 0, 0, 0)), "2024-01-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(2024, -1, 1, 0, 0, 0, 0)), "2023-11-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(0, 1, 1, 0, 0, 0, 0)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(-1, 1, 1, 0, 0, 0, 0)), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(iso(Time::time_date(2024, 1, 1, 25, 0, 0, 0)), "2024-01-02T01:00:00Z");
  EXPECT_EQ(iso(Time::time_date(2024, 1, 0, 0, -5, 3600, -1)), "2023-12-31T00:54:59.999999999Z");
  EXPECT_EQ(iso(Time::time_date(262143, 1, 1, 0, 0, 0, 0)), "none");
  EXPECT_EQ(iso(Time::time_date(2024, 1, std::numeric_limits<int64_t>::max(), 0, 0, 0, 0)), "none");
  EXPECT_EQ(iso(Time::time_date(262142, 12, 31, 23, 59, 59, 999999999)), "+262142-12-31T23:59:59.999999999Z");
}

TEST(Time, Arithmetic) {
  EXPECT_EQ(iso(*at("2024-01-31").time_add_date(0, 1, 0)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(iso(*at("2024-02-29").time_add_date(1, 0, 0)), "2025-02-28T00:00:00Z");
  EXPECT_EQ(iso(*at("2024-02-29 10:00:00").time_add_date(0, -12, 2)), "2023-03-02T10:00:00Z");
  EXPECT_EQ(error_of(at("2024-01-01").time_add_date(300000, 0, 0)), "Extension error: time creation error");
  EXPECT_EQ(iso(*at("2024-01-01").add_duration(kHour)), "2024-01-01T01:00:00Z");
  EXPECT_EQ(iso(*at("2024-01-01").add_duration(-1)), "2023-12-31T23:59:59.999999999Z");
  Time lo = *Time::time_date(-262143, 1, 1, 0, 0, 0, 0), hi = *Time::time_date(262142, 12, 31, 0, 0, 0, 0);
  EXPECT_EQ(error_of(lo.add_duration(-1)), "Extension error: time creation error");
  EXPECT_EQ(time_sub_internal(hi, lo), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(time_sub_internal(lo, hi), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(time_sub_internal(at("2024-01-01 00:00:01"), at("2024-01-01")), kSecond);
}

TEST(Time, Extraction) {
  Time t = at("2024-12-29T12:34:56.25Z");  // a Sunday
  struct Case { const char* field; const char* want; } cases[] = {
      {"millennium", "2"}, {"century", "20"}, {"decade", "202"}, {"year", "2024"}, {"quarter", "4"},
      {"month", "12"}, {"day", "29"}, {"hour", "12"}, {"minute", "34"}, {"second", "56.25"},
      {"millisecond", "250"}, {"milli", "250"}, {"microsecond", "250000"}, {"nanosecond", "250000000"},
      {"isoyear", "2024"}, {"isoweek", "52"}, {"isodow", "7"}, {"yearday", "364"}, {"weekday", "0"},
      {"epoch", "1735475696.25"},
  };
  for (auto& c : cases) {
    Result<Value> v = t.time_get(c.field);
    ASSERT_TRUE(v.has_value()) << c.field;
    std::string got = v->is_integer() ? std::to_string(v->as_integer()) : fmt::format("{}", v->as_float_raw());
    EXPECT_EQ(got, c.want) << c.field;
  }
  EXPECT_EQ(at("2024-12-30").time_get("isodow")->as_integer(), 1);
  EXPECT_EQ(at("2024-12-30").time_get("weekday")->as_integer(), 1);
  EXPECT_EQ(at("2024-12-30").time_get("isoyear")->as_integer(), 2025);
  EXPECT_EQ(error_of(t.time_get("Year")), "Extension error: Matching variant not found");
  EXPECT_EQ(error_of(t.time_get("week")), "Extension error: Matching variant not found");
}

TEST(Time, Truncation) {
  Time t = at("2024-08-15T13:14:15.123456789Z");
  struct Case { const char* field; const char* want; } cases[] = {
      {"millennium", "2000-01-01T00:00:00Z"}, {"century", "2000-01-01T00:00:00Z"},
      {"decade", "2020-01-01T00:00:00Z"},     {"year", "2024-01-01T00:00:00Z"},
      {"quarter", "2024-07-01T00:00:00Z"},    {"month", "2024-08-01T00:00:00Z"},
      {"week", "2024-08-12T00:00:00Z"},       {"day", "2024-08-15T00:00:00Z"},
      {"hour", "2024-08-15T13:00:00Z"},       {"minute", "2024-08-15T13:14:00Z"},
      {"second", "2024-08-15T13:14:15Z"},     {"milli", "2024-08-15T13:14:15.123000000Z"},
      {"microsecond", "2024-08-15T13:14:15.123456000Z"},
  };
  for (auto& c : cases) EXPECT_EQ(iso(*t.trunc_field(c.field)), c.want) << c.field;
  EXPECT_EQ(iso(*at("2024-12-30T10:00:00Z").trunc_field("week")), "2024-12-30T00:00:00Z");
  EXPECT_EQ(iso(*at("0500-06-01").trunc_field("millennium")), "0001-01-01T00:00:00Z");
  EXPECT_EQ(error_of(t.trunc_field("nanosecond")), "Extension error: Matching variant not found");

  EXPECT_EQ(iso(*at("2024-01-01T00:00:00.5Z").round_duration(kSecond)), "2024-01-01T00:00:01Z");
  EXPECT_EQ(iso(*at("2024-01-01T00:00:00.4Z").round_duration(kSecond)), "2024-01-01T00:00:00Z");
  EXPECT_EQ(iso(*at("1969-12-31T23:59:59.5Z").trunc_duration(kSecond)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(*at("1969-12-31T23:59:59.5Z").round_duration(kSecond)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(*t.trunc_duration(15 * kMinute)), "2024-08-15T13:00:00Z");
  EXPECT_EQ(error_of(t.trunc_duration(0)), "Extension error: rounding error");
  EXPECT_EQ(error_of(at("1600-01-01").round_duration(kSecond)), "Extension error: rounding error");
}

TEST(Time, UnixCountsFormattingParsing) {
  EXPECT_EQ(iso(*Time::from_unix(0, 0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(*Time::from_unix(0, 5)), "1970-01-01T00:00:00.000000005Z");
  EXPECT_EQ(*Time::from_unix(0, 0)->fmt_iso(-3600), "1969-12-31T23:00:00-01:00");
  EXPECT_EQ(error_of(Time::from_unix(0, 1500000000)), "Extension error: Error");
  EXPECT_EQ(error_of(Time::from_unix(std::numeric_limits<int64_t>::max(), 0)), "Extension error: Error");
  EXPECT_EQ(iso(*Time::from_unix_milli(-1)), "1969-12-31T23:59:59.999000000Z");
  EXPECT_EQ(iso(*Time::from_unix_nano(std::numeric_limits<int64_t>::min())), "1677-09-21T00:12:43.145224192Z");
  Time t = at("1969-12-31T23:59:59.5Z");
  EXPECT_EQ(t.unix_seconds(), -1);
  EXPECT_EQ(t.to_unix_milli(), -500);
  EXPECT_EQ(*t.to_unix_nano(), -500000000);
  EXPECT_EQ(error_of(at("3000-01-01").to_unix_nano()), "Extension error: Error");

  Time late = at("2024-01-01T23:30:00Z");
  EXPECT_EQ(*late.fmt_iso(3600), "2024-01-02T00:30:00+01:00");
  EXPECT_EQ(*late.fmt_datetime(3600), "2024-01-02 00:30:00");
  EXPECT_EQ(*late.fmt_date(3600), "2024-01-02");
  EXPECT_EQ(*late.fmt_time(-5400), "22:00:00");
  EXPECT_EQ(error_of(late.fmt_iso(86400)), "Extension error: invalid datetime format");
  EXPECT_EQ(*at("2024-01-01T23:30:00.5+05:30").fmt_iso(0), "2024-01-01T18:00:00.500000000Z");

  EXPECT_EQ(at("2024-05-06 07:08:09"), at("2024-05-06T07:08:09Z"));
  EXPECT_EQ(iso(at("07:08:09")), "0001-01-01T07:08:09Z");
  EXPECT_EQ(iso(at("2024-05-06")), "2024-05-06T00:00:00Z");
  for (const char* bad : {"yesterday", "2024-02-30", "2024-05-06T07:08:09", "25:00:00", ""})
    EXPECT_EQ(error_of(Time::parse(bad)), "Extension error: error parsing datetime string") << bad;
}

}  // namespace
}  // namespace vantu::core::time
