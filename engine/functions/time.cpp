// The time extension's value and operations (see time.hpp).
#include "engine/functions/time.hpp"

#include <limits>

#include <fmt/format.h>

namespace vantu::core::time {
namespace {

constexpr int64_t kYearMin = -262143, kYearMax = 262142;
constexpr int64_t kSecondsTo0001 = 62135596800;

NerthError err(const char* msg) { return NerthError::ExtensionError(msg); }

int64_t time_floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - time_floor_div(a, b) * b; }

constexpr int64_t kDayMin = days_from_civil(kYearMin, 1, 1);
constexpr int64_t kDayMax = days_from_civil(kYearMax, 12, 31);

bool day_in_range(int64_t day) { return day >= kDayMin && day <= kDayMax; }

bool time_is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && time_is_leap(y) ? 29 : kDays[m - 1];
}

// A time from Unix seconds and a nanosecond count below 1e9; none outside the calendar.
std::optional<Time> from_seconds(int64_t unix_secs, uint32_t nanos) {
  int64_t day = time_floor_div(unix_secs, 86400);
  if (!day_in_range(day)) return std::nullopt;
  return Time{day, uint32_t(floor_mod(unix_secs, 86400)), nanos};
}

// Moves a time by n months (either sign), keeping the time of day and clamping the day.
std::optional<Time> add_months(const Time& t, int64_t n) {
  int64_t y;
  unsigned m, d;
  civil_from_days(t.day, y, m, d);
  int64_t total = y * 12 + (m - 1) + n;
  int64_t ny = time_floor_div(total, 12);
  unsigned nm = unsigned(floor_mod(total, 12)) + 1;
  if (ny < kYearMin || ny > kYearMax) return std::nullopt;
  unsigned nd = std::min(d, days_in_month(ny, nm));
  return Time{days_from_civil(ny, nm, nd), t.secs, t.nanos};
}

std::optional<Time> add_seconds(const Time& t, int64_t s) {
  int64_t u;
  if (__builtin_add_overflow(t.unix_seconds(), s, &u)) return std::nullopt;
  return from_seconds(u, t.nanos);
}

struct Fields {
  int64_t year;
  unsigned month, day;
  unsigned hour, minute, second;
  unsigned weekday;  // 0 Sunday
};

Fields fields_of(const Time& t) {
  Fields f;
  civil_from_days(t.day, f.year, f.month, f.day);
  f.hour = t.secs / 3600;
  f.minute = t.secs / 60 % 60;
  f.second = t.secs % 60;
  f.weekday = unsigned(floor_mod(t.day + 4, 7));  // 1970-01-01 was a Thursday
  return f;
}

void iso_week(const Time& t, int64_t& iso_year, int64_t& week) {
  int64_t dow = floor_mod(t.day + 3, 7) + 1;  // Monday 1 .. Sunday 7
  int64_t thursday = t.day + (4 - dow);
  int64_t y;
  unsigned m, d;
  civil_from_days(thursday, y, m, d);
  iso_year = y;
  week = (thursday - days_from_civil(y, 1, 1)) / 7 + 1;
}

std::string fmt_year(int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04d}", y);
  return y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("+{}", y);
}

struct Local {
  Fields f;
  uint32_t nanos;
};

Result<Local> local_of(const Time& t, int32_t offset) {
  if (offset != 0 && (offset < -86399 || offset > 86399)) return std::unexpected(err("invalid datetime format"));
  int64_t u = t.unix_seconds() + offset;
  Time lt{time_floor_div(u, 86400), uint32_t(floor_mod(u, 86400)), t.nanos};
  return Local{fields_of(lt), t.nanos};
}

std::string fmt_F(const Fields& f) { return fmt::format("{}-{:02d}-{:02d}", fmt_year(f.year), f.month, f.day); }
std::string fmt_T(const Local& l) {
  unsigned sec = l.f.second + (l.nanos >= 1000000000 ? 1 : 0);
  return fmt::format("{:02d}:{:02d}:{:02d}", l.f.hour, l.f.minute, sec);
}

// Digits at the front of s: at least min and at most max of them.
std::optional<int64_t> take_digits(std::string_view& s, size_t min, size_t max) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < min) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

struct Parsed {
  int64_t y = 1;
  unsigned m = 1, d = 1, hh = 0, mm = 0, ss = 0;
  uint32_t nanos = 0;
};

bool parse_date_part(std::string_view& s, Parsed& p, size_t year_digits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto y = take_digits(s, year_digits, year_digits == 4 ? 4 : 6);
  if (!y || !take(s, '-')) return false;
  auto m = take_digits(s, year_digits == 4 ? 2 : 1, 2);
  if (!m || *m < 1 || *m > 12 || !take(s, '-')) return false;
  p.y = neg ? -*y : *y;
  p.m = unsigned(*m);
  auto d = take_digits(s, year_digits == 4 ? 2 : 1, 2);
  if (!d || *d < 1 || *d > days_in_month(p.y, p.m)) return false;
  p.d = unsigned(*d);
  return true;
}

bool parse_time_part(std::string_view& s, Parsed& p, size_t width, bool leap) {
  auto h = take_digits(s, width, 2);
  if (!h || *h > 23 || !take(s, ':')) return false;
  auto mi = take_digits(s, width, 2);
  if (!mi || *mi > 59 || !take(s, ':')) return false;
  auto sec = take_digits(s, width, 2);
  if (!sec || *sec > (leap ? 60 : 59)) return false;
  p.hh = unsigned(*h), p.mm = unsigned(*mi), p.ss = unsigned(*sec);
  return true;
}

std::optional<Time> build(const Parsed& p, int64_t offset_secs) {
  if (p.y < kYearMin || p.y > kYearMax) return std::nullopt;
  uint32_t nanos = p.nanos;
  unsigned ss = p.ss;
  if (ss == 60) {  // a leap second is second 59 with an extra second of nanoseconds
    ss = 59;
    nanos += 1000000000;
  }
  int64_t u = days_from_civil(p.y, p.m, p.d) * 86400 + p.hh * 3600 + p.mm * 60 + ss - offset_secs;
  return from_seconds(u, nanos);
}

std::optional<Time> parse_rfc3339(std::string_view s) {
  Parsed p;
  if (!parse_date_part(s, p, 4)) return std::nullopt;
  if (s.empty() || !(s[0] == 'T' || s[0] == 't' || s[0] == ' ')) return std::nullopt;
  s.remove_prefix(1);
  if (!parse_time_part(s, p, 2, true)) return std::nullopt;
  if (take(s, '.')) {
    size_t n = 0;
    uint32_t ns = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n < 9) ns = ns * 10 + uint32_t(s[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) ns *= 10;
    p.nanos = ns;
    s.remove_prefix(n);
  }
  int64_t offset = 0;
  if (take(s, 'Z') || take(s, 'z')) {
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    auto oh = take_digits(s, 2, 2);
    if (!oh || *oh > 23 || !take(s, ':')) return std::nullopt;
    auto om = take_digits(s, 2, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return build(p, offset);
}

}  // namespace

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = time_floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

std::array<uint8_t, 13> Time::into_blob() const {
  std::array<uint8_t, 13> b{};
  b[0] = 1;
  uint64_t s = uint64_t(unix_seconds()) + uint64_t(kSecondsTo0001);
  for (int i = 0; i < 8; ++i) b[1 + i] = uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[9 + i] = uint8_t(nanos >> (24 - 8 * i));
  return b;
}

Result<Time> Time::try_from(std::span<const uint8_t> b) {
  if (b.size() != 13) return std::unexpected(err("invalid time blob size"));
  if (b[0] != 1) return std::unexpected(err("mismatch time blob version"));
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | b[1 + i];
  uint32_t ns = 0;
  for (int i = 0; i < 4; ++i) ns = ns << 8 | b[9 + i];
  int64_t u = int64_t(s - uint64_t(kSecondsTo0001));
  std::optional<Time> t = from_seconds(u, ns);
  if (!t || ns >= 2000000000 || (ns >= 1000000000 && t->secs % 60 != 59))
    return std::unexpected(err("invalid datetime format"));
  return *t;
}

std::optional<Time> Time::time_date(int32_t year, int32_t month, int64_t day, int64_t hour, int64_t minute,
                                    int64_t second, int64_t nanosecond) {
  Time t{days_from_civil(1, 1, 1), 0, 0};
  auto fits32 = [](int64_t v) { return v >= 0 && v <= int64_t(std::numeric_limits<uint32_t>::max()); };
  if (year != 0) {
    int64_t months = year > 0 ? (int64_t(year) - 1) * 12 : (1 - int64_t(year)) * 12;
    if (!fits32(months)) return std::nullopt;
    std::optional<Time> n = add_months(t, year > 0 ? months : -months);
    if (!n) return std::nullopt;
    t = *n;
  }
  if (month != 0) {
    std::optional<Time> n = add_months(t, month > 0 ? int64_t(month) - 1 : -(1 - int64_t(month)));
    if (!n) return std::nullopt;
    t = *n;
  }
  int64_t parts[4];
  if (__builtin_mul_overflow(day - 1, int64_t{86400}, &parts[0]) ||
      __builtin_mul_overflow(hour, int64_t{3600}, &parts[1]) || __builtin_mul_overflow(minute, int64_t{60}, &parts[2]))
    return std::nullopt;
  parts[3] = second;
  for (int64_t s : parts) {
    std::optional<Time> n = add_seconds(t, s);
    if (!n) return std::nullopt;
    t = *n;
  }
  std::optional<Time> n = add_seconds(t, time_floor_div(nanosecond, kSecond));
  if (!n) return std::nullopt;
  n->nanos = uint32_t(floor_mod(nanosecond, kSecond));
  return n;
}

Result<Time> Time::time_add_date(int32_t years, int32_t months, int64_t days) const {
  Time t = *this;
  auto fail = [] { return std::unexpected(err("time creation error")); };
  if (years != 0) {
    int64_t m = int64_t(years) * 12;
    if (m > int64_t(std::numeric_limits<uint32_t>::max()) || -m > int64_t(std::numeric_limits<uint32_t>::max()))
      return fail();
    std::optional<Time> n = add_months(t, m);
    if (!n) return fail();
    t = *n;
  }
  if (months != 0) {
    std::optional<Time> n = add_months(t, months);
    if (!n) return fail();
    t = *n;
  }
  int64_t s;
  if (__builtin_mul_overflow(days, int64_t{86400}, &s)) return fail();
  std::optional<Time> n = add_seconds(t, s);
  if (!n) return fail();
  return *n;
}

Result<Time> Time::add_duration(int64_t nanos_to_add) const {
  int64_t s = time_floor_div(nanos_to_add, kSecond);
  int64_t ns = int64_t(nanos) + floor_mod(nanos_to_add, kSecond);
  s += ns / kSecond;  // keeps a leap second's extra nanoseconds as a carry into the next second
  ns %= kSecond;
  std::optional<Time> n = add_seconds(Time{day, secs, 0}, s);
  if (!n) return std::unexpected(err("time creation error"));
  n->nanos = uint32_t(ns);
  return *n;
}

Result<Value> Time::time_get(std::string_view field) const {
  Fields f = fields_of(*this);
  int64_t iy, iw;
  if (field == "millennium") return Value::integer(f.year / 1000);
  if (field == "century") return Value::integer(f.year / 100);
  if (field == "decade") return Value::integer(f.year / 10);
  if (field == "year") return Value::integer(f.year);
  if (field == "quarter") return Value::integer((f.month + 2) / 3);
  if (field == "month") return Value::integer(f.month);
  if (field == "day") return Value::integer(f.day);
  if (field == "hour") return Value::integer(f.hour);
  if (field == "minute") return Value::integer(f.minute);
  if (field == "second") return Value::from_f64(f.second + nanos / 1e9);
  if (field == "millisecond" || field == "milli") return Value::integer(nanos / 1000000 % 1000);
  if (field == "microsecond" || field == "micro") return Value::integer(nanos / 1000 % 1000000);
  if (field == "nanosecond" || field == "nano") return Value::integer(nanos % 1000000000);
  if (field == "isoyear") return iso_week(*this, iy, iw), Value::integer(iy);
  if (field == "isoweek") return iso_week(*this, iy, iw), Value::integer(iw);
  if (field == "isodow") return Value::integer(f.weekday == 0 ? 7 : f.weekday);
  if (field == "yearday") return Value::integer(day - days_from_civil(f.year, 1, 1) + 1);
  if (field == "weekday") return Value::integer(f.weekday);
  if (field == "epoch") return Value::from_f64(double(unix_seconds()) + nanos / 1e9);
  return std::unexpected(err("Matching variant not found"));
}

Result<std::optional<Time>> Time::trunc_field(std::string_view field) const {
  Fields f = fields_of(*this);
  int32_t y = int32_t(f.year);
  auto at = [](int32_t yy, int32_t mm, int64_t dd = 1, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ns = 0) {
    return time_date(yy, mm, dd, h, mi, s, ns);
  };
  if (field == "millennium") return at(y / 1000 * 1000, 1);
  if (field == "century") return at(y / 100 * 100, 1);
  if (field == "decade") return at(y / 10 * 10, 1);
  if (field == "year") return at(y, 1);
  if (field == "quarter") return at(y, int32_t((f.month - 1) / 3 * 3 + 1));
  if (field == "month") return at(y, int32_t(f.month));
  if (field == "week") {
    int64_t monday = day - floor_mod(day + 3, 7);
    return day_in_range(monday) ? std::optional<Time>(Time{monday, 0, 0}) : std::nullopt;
  }
  if (field == "day") return at(y, int32_t(f.month), f.day);
  if (field == "hour") return at(y, int32_t(f.month), f.day, f.hour);
  if (field == "minute") return at(y, int32_t(f.month), f.day, f.hour, f.minute);
  if (field == "second") return at(y, int32_t(f.month), f.day, f.hour, f.minute, f.second);
  if (field == "millisecond" || field == "milli")
    return at(y, int32_t(f.month), f.day, f.hour, f.minute, f.second, nanos / 1000000 * 1000000);
  if (field == "microsecond" || field == "micro")
    return at(y, int32_t(f.month), f.day, f.hour, f.minute, f.second, nanos / 1000 * 1000);
  return std::unexpected(err("Matching variant not found"));
}

namespace {

Result<std::pair<int64_t, int64_t>> distances(const Time& t, int64_t n, int64_t& ts) {
  if (n < 1) return std::unexpected(err("rounding error"));
  int64_t s;
  if (__builtin_mul_overflow(t.unix_seconds(), kSecond, &s) || __builtin_add_overflow(s, int64_t(t.nanos), &ts))
    return std::unexpected(err("rounding error"));
  int64_t r = ts % n;
  int64_t down = r >= 0 ? r : n + r;
  return std::pair{down, n - down};
}

Result<Time> rounding_result(int64_t ns) {
  Result<Time> t = Time::from_unix_nano(ns);
  if (!t) return std::unexpected(err("rounding error"));
  return t;
}

}  // namespace

Result<Time> Time::trunc_duration(int64_t n) const {
  int64_t ts;
  auto d = TRY(distances(*this, n, ts));
  return rounding_result(ts - d.first);
}

Result<Time> Time::round_duration(int64_t n) const {
  int64_t ts;
  auto d = TRY(distances(*this, n, ts));
  int64_t out;
  if (d.second <= d.first) {
    if (__builtin_add_overflow(ts, d.second, &out)) return std::unexpected(err("rounding error"));
  } else {
    out = ts - d.first;
  }
  return rounding_result(out);
}

Result<std::string> Time::fmt_iso(int32_t offset) const {
  Local l = TRY(local_of(*this, offset));
  std::string out = fmt_F(l.f) + "T" + fmt_T(l);
  if (nanos % 1000000000 != 0) out += fmt::format(".{:09d}", nanos % 1000000000);
  if (offset == 0) return out + "Z";
  int32_t a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

Result<std::string> Time::fmt_datetime(int32_t offset) const {
  Local l = TRY(local_of(*this, offset));
  return fmt_F(l.f) + " " + fmt_T(l);
}

Result<std::string> Time::fmt_date(int32_t offset) const {
  Local l = TRY(local_of(*this, offset));
  return fmt_F(l.f);
}

Result<std::string> Time::fmt_time(int32_t offset) const {
  Local l = TRY(local_of(*this, offset));
  return fmt_T(l);
}

Result<Time> Time::from_unix(int64_t seconds, uint32_t ns) {
  std::optional<Time> t = from_seconds(seconds, ns);
  if (!t || ns >= 2000000000 || (ns >= 1000000000 && t->secs % 60 != 59)) return std::unexpected(err("Error"));
  return *t;
}

Result<Time> Time::from_unix_milli(int64_t ms) {
  return from_unix(time_floor_div(ms, 1000), uint32_t(floor_mod(ms, 1000) * 1000000));
}
Result<Time> Time::from_unix_micro(int64_t us) {
  return from_unix(time_floor_div(us, 1000000), uint32_t(floor_mod(us, 1000000) * 1000));
}
Result<Time> Time::from_unix_nano(int64_t ns) { return from_unix(time_floor_div(ns, kSecond), uint32_t(floor_mod(ns, kSecond))); }

int64_t Time::to_unix_milli() const { return unix_seconds() * 1000 + nanos / 1000000; }
int64_t Time::to_unix_micro() const { return unix_seconds() * 1000000 + nanos / 1000; }
Result<int64_t> Time::to_unix_nano() const {
  int64_t s, out;
  if (__builtin_mul_overflow(unix_seconds(), kSecond, &s) || __builtin_add_overflow(s, int64_t(nanos), &out))
    return std::unexpected(err("Error"));
  return out;
}

Result<Time> Time::parse(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return *t;
  {
    std::string_view s = text;
    Parsed p;
    if (parse_date_part(s, p, 4) && take(s, ' ') && parse_time_part(s, p, 1, false) && s.empty())
      if (auto t = build(p, 0)) return *t;
  }
  {
    std::string_view s = text;
    Parsed p;
    if (parse_date_part(s, p, 4) && s.empty())
      if (auto t = build(p, 0)) return *t;
  }
  {
    std::string_view s = text;
    Parsed p;
    if (parse_time_part(s, p, 1, false) && s.empty())
      if (auto t = build(p, 0)) return *t;
  }
  return std::unexpected(err("error parsing datetime string"));
}

int64_t time_sub_internal(const Time& a, const Time& b) {
  // Seconds differ by at most about 1.7e13, so the wide product is exact in 128 bits.
  __int128 d = (__int128(a.unix_seconds()) - b.unix_seconds()) * kSecond + (int64_t(a.nanos) - int64_t(b.nanos));
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

}  // namespace vantu::core::time
