// The time extension's value: an instant in UTC with nanosecond precision over the proleptic Gregorian
// years -262143 to 262142, its 13-byte BLOB form, and the operations the time SQL functions are built
// from (building from fields, calendar and duration arithmetic, differences, extraction, truncation,
// rounding, Unix counts, formatting and parsing).
//
// Invariants:
//   1. A Time's day lies in the calendar range, its seconds of the day in 0..86399, and its nanoseconds
//      below 1e9, or below 2e9 when the second of the minute is 59 (a leap second).
//   2. The BLOB form is version byte 1, then big-endian seconds since 0001-01-01T00:00:00Z and
//      nanoseconds; reading one checks size, version, range and nanoseconds in that order.
//   3. Failures carry the extension's own messages (TimeError texts) as ExtensionError.
// Plain values; pure functions; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::time {

inline constexpr int64_t kNanosecond = 1, kMicrosecond = 1000, kMillisecond = 1000000, kSecond = 1000000000,
                         kMinute = 60000000000, kHour = 3600000000000;

struct Time {
  int64_t day = 0;    // days since 1970-01-01
  uint32_t secs = 0;  // seconds of the day
  uint32_t nanos = 0;

  friend auto operator<=>(const Time&, const Time&) = default;

  int64_t unix_seconds() const { return day * 86400 + secs; }

  std::array<uint8_t, 13> into_blob() const;
  static Result<Time> try_from(std::span<const uint8_t> blob);

  // Built from calendar fields, out-of-range fields rolling over; none outside the calendar.
  static std::optional<Time> time_date(int32_t year, int32_t month, int64_t day, int64_t hour, int64_t minute,
                                       int64_t second, int64_t nanosecond);
  // Calendar addition; "time creation error" outside the calendar.
  Result<Time> time_add_date(int32_t years, int32_t months, int64_t days) const;
  Result<Time> add_duration(int64_t nanos) const;
  // An extraction field's value (integer, or REAL for "second" and "epoch"); "Matching variant not
  // found" for another name.
  Result<Value> time_get(std::string_view field) const;
  // Truncation to a field: Ok(none) when the result is outside the calendar; "Matching variant not
  // found" for a name that is not a truncation field.
  Result<std::optional<Time>> trunc_field(std::string_view field) const;
  Result<Time> trunc_duration(int64_t n) const;
  Result<Time> round_duration(int64_t n) const;

  Result<std::string> fmt_iso(int32_t offset) const;
  Result<std::string> fmt_datetime(int32_t offset) const;
  Result<std::string> fmt_date(int32_t offset) const;
  Result<std::string> fmt_time(int32_t offset) const;

  // Unix counts; failures are the code text "Error".
  static Result<Time> from_unix(int64_t seconds, uint32_t nanos);
  static Result<Time> from_unix_milli(int64_t ms);
  static Result<Time> from_unix_micro(int64_t us);
  static Result<Time> from_unix_nano(int64_t ns);
  int64_t to_unix_milli() const;
  int64_t to_unix_micro() const;
  Result<int64_t> to_unix_nano() const;

  static Result<Time> parse(std::string_view text);
};

// a - b in nanoseconds, saturating at the 64-bit limits.
int64_t time_sub_internal(const Time& a, const Time& b);

// Calendar helpers: days since 1970-01-01 of a proleptic Gregorian date and back.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vantu::core::time
