// Date and time values: the `DateTime` record the date and time SQL functions compute with, the
// conversion between an instant and its calendar fields, the parser of time values (date and time
// texts, numbers, "now") and of the modifiers that follow them, and the function bodies of date, time,
// datetime, julianday, unixepoch, strftime and timediff.
//
// The calendar is proleptic Gregorian with astronomical years. An instant is a count of milliseconds
// from the Julian-day epoch (noon of -4713-11-24); valid instants lie in 0..kMaxInstant.
//
// Invariants:
//   1. "now" is the statement's clock value handed in by the caller (one reading per statement run),
//      never a clock read inside a body, so every row of a statement sees the same time.
//   2. "localtime" uses the host offset in effect at the instant converted; "utc" finds the instant
//      whose local time is the given one, so both are right on either side of a daylight-saving change.
//   3. Seconds since the Unix epoch (unixepoch, "%s") round down, also before 1970.
//   4. The function bodies never fail: input they cannot use gives NULL.
// A DateTime is a private value of one evaluation. The local-time lookup reads the host's zone rules
// (read-only, thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::functions::datetime {

inline constexpr int64_t kMaxInstant = 464269060799999;   // the last millisecond of 9999-12-31
inline constexpr int64_t kUnixEpochJd = 210866760000000;  // 1970-01-01 00:00:00

// The time of one statement run: 'now' of every date and time function evaluated in it.
struct StatementClock {
  int64_t unix_ms = 0;
  // One reading of the system clock.
  static StatementClock read();
};

struct DateTime {
  int64_t i_jd = 0;
  double s = 0;
  int32_t y = 2000, m = 1, d = 1, h = 0, min = 0;
  int32_t tz = 0;
  int32_t n_floor = 0;
  bool valid_jd = false, valid_ymd = false, valid_hms = false, raw_s = false, is_error = false;
  bool use_subsec = false, is_utc = false, is_local = false;

  void compute_jd();
  void compute_ymd();
  void compute_ymd_hms();
  void compute_floor();
  void set_error();
};

// The host zone's offset from UTC in seconds at a Unix second, if the host can tell.
std::optional<int64_t> local_offset_at(int64_t unix_secs);

std::optional<std::pair<int, std::string_view>> get_digits(std::string_view text, size_t count, int low, int high);
bool parse_hh_mm_ss(std::string_view text, DateTime& p);
bool check_trailing_garbage(std::string_view text);
Result<void> parse_date_or_time(std::string_view text, DateTime& p, const StatementClock& now);
void auto_adjust_date(DateTime& p);
Result<void> parse_modifier(DateTime& p, std::string_view text, size_t index);

// date, time, datetime, julianday, unixepoch: kind "date", "time", "datetime", "julianday" or
// "unixepoch" (any other kind formats as "datetime").
Value exec_datetime_general(std::span<const Value> args, std::string_view kind, const StatementClock& now);
Value exec_strftime(std::span<const Value> args, const StatementClock& now);
Value exec_timediff(const Value& a, const Value& b, const StatementClock& now);

}  // namespace vantu::core::functions::datetime
