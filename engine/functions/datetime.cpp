// Date and time values, their parsers and modifiers, and the date and time function bodies (see
// datetime.hpp).
#include "engine/functions/datetime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/numeric/float_format.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/numeric_text.hpp"

namespace vantu::core::functions::datetime {
namespace {

constexpr int64_t kDayMs = 86400000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The white space of time texts: space, tab, line feed, form feed, carriage return.
bool is_time_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The white space trimmed around numbers: the above and vertical tab.
bool is_num_space(char c) { return is_time_space(c) || c == '\v'; }

std::string_view trim_num(std::string_view s) {
  while (!s.empty() && is_num_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_num_space(s.back())) s.remove_suffix(1);
  return s;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A double to a 64-bit integer toward zero, saturating; NaN becomes the smallest integer (an invalid
// instant).
int64_t saturating_i64(double x) {
  if (std::isnan(x)) return std::numeric_limits<int64_t>::min();
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int64_t round_half_away(double x) { return saturating_i64(x >= 0 ? x + 0.5 : x - 0.5); }

// A decimal floating-point number: optional sign, digits with an optional point, optional exponent,
// or inf, infinity, nan in any case.
std::optional<double> parse_number(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (eq_ignore_ascii_case(body, "inf") || eq_ignore_ascii_case(body, "infinity"))
    return neg ? -HUGE_VAL : HUGE_VAL;
  if (eq_ignore_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return parse_f64_exact(s);
}

void set_to_now(DateTime& p, const StatementClock& now) {
  p.i_jd = now.unix_ms < 0 ? kUnixEpochJd : now.unix_ms + kUnixEpochJd;
  p.valid_jd = true;
  p.is_utc = true;
  p.valid_ymd = p.valid_hms = false;
  p.tz = 0;
}

void set_raw_number(DateTime& p, double x) {
  p.s = x;
  p.raw_s = true;
  if (x >= 0 && x < 5373484.5) {
    p.i_jd = static_cast<int64_t>(x * 86400000.0 + 0.5);
    p.valid_jd = true;
  }
}

void clear_fields(DateTime& p) {
  p.valid_ymd = p.valid_hms = false;
  p.tz = 0;
}

// The local time of a UTC instant: the offset in effect at that instant.
int64_t offset_at_utc(int64_t i_jd) {
  return local_offset_at(floor_div(i_jd - kUnixEpochJd, 1000)).value_or(0);
}

// The offset that turns a local wall-clock time into UTC. It is looked up at the instant it yields, so
// a wall time just after a change uses the new offset. A wall time that no instant has (the gap of a
// change to summer time) uses the offset from before the change, which moves it forward by the gap.
int64_t offset_for_local(int64_t wall_jd) {
  auto at = [](int64_t jd) { return offset_at_utc(jd) * 1000; };
  int64_t off1 = at(wall_jd);
  int64_t off2 = at(wall_jd - off1);
  if (off2 == off1) return off1;
  int64_t off3 = at(wall_jd - off2);
  if (off3 == off2) return off2;
  return at(std::min(wall_jd - off1, wall_jd - off2));
}

bool is_leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

NerthError modifier_error(const char* what, std::string_view text) {
  return NerthError::InvalidModifier(std::string(what) + std::string(text));
}

}  // namespace

StatementClock StatementClock::read() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(d).count()};
}

std::optional<int64_t> local_offset_at(int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

void DateTime::set_error() {
  *this = DateTime{};
  is_error = true;
}

void DateTime::compute_jd() {
  if (valid_jd) return;
  int32_t Y, M, D;
  if (valid_ymd) {
    Y = y, M = m, D = d;
    if (Y < -4713 || Y > 9999 || raw_s) {
      set_error();
      return;
    }
  } else {
    if (raw_s) {
      set_error();
      return;
    }
    Y = 2000, M = 1, D = 1;
  }
  if (M <= 2) {
    Y -= 1;
    M += 12;
  }
  int64_t days = (36525 * int64_t(Y + 4716)) / 100 + (306001 * int64_t(M + 1)) / 10000 + D + 38 - (Y + 4800) / 100 +
                 (Y + 4800) / 400;
  i_jd = days * kDayMs - 131716800000;
  valid_jd = true;
  if (valid_hms) {
    i_jd += int64_t(h) * 3600000 + int64_t(min) * 60000 + static_cast<int64_t>(s * 1000 + 0.5);
    if (tz != 0) {
      i_jd -= int64_t(tz) * 60000;
      valid_ymd = valid_hms = false;
      tz = 0;
      is_utc = true;
      is_local = false;
    }
  }
}

void DateTime::compute_ymd() {
  if (valid_ymd) return;
  if (!valid_jd) {
    y = 2000, m = 1, d = 1;
    valid_ymd = true;
    return;
  }
  if (static_cast<uint64_t>(i_jd) > static_cast<uint64_t>(kMaxInstant)) {
    set_error();
    return;
  }
  int64_t Z = (i_jd + 43200000) / kDayMs;
  int64_t A = static_cast<int64_t>((double(Z) + 32044.75) / 36524.25);
  int64_t B = Z + A - (A + 48) / 4 + 1498;
  int64_t C = static_cast<int64_t>((double(B) - 122.1) / 365.25);
  B = B - (36525 * (C & 32767)) / 100;
  int64_t E = static_cast<int64_t>(double(B) / 30.6001);
  m = int32_t(E < 14 ? E - 1 : E - 13);
  d = int32_t(B - static_cast<int64_t>(double(E) * 30.6001));
  y = int32_t(m <= 2 ? C - 4715 : C - 4716);
  valid_ymd = true;
}

void DateTime::compute_ymd_hms() {
  compute_ymd();
  if (valid_hms) return;
  compute_jd();
  int64_t r = (i_jd + 43200000) % kDayMs;
  h = int32_t(r / 3600000);
  min = int32_t((r / 60000) % 60);
  s = double(r % 60000) / 1000.0;
  valid_hms = true;
  raw_s = false;
}

void DateTime::compute_floor() {
  if (d < 29) {
    n_floor = 0;
  } else if (m == 1 || m == 3 || m == 5 || m == 7 || m == 8 || m == 10 || m == 12) {
    n_floor = 0;
  } else if (m == 2) {
    n_floor = d - (is_leap(y) ? 29 : 28);
  } else {
    n_floor = d == 31 ? 1 : 0;
  }
}

std::optional<std::pair<int, std::string_view>> get_digits(std::string_view text, size_t count, int low, int high) {
  if (text.size() < count) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (v < low || v > high) return std::nullopt;
  return std::pair{v, text.substr(count)};
}

bool check_trailing_garbage(std::string_view text) {
  for (char c : text)
    if (!is_time_space(c)) return true;
  return false;
}

bool parse_hh_mm_ss(std::string_view text, DateTime& p) {
  auto hh = get_digits(text, 2, 0, 24);
  if (!hh) return false;
  std::string_view rest = hh->second;
  if (rest.empty() || rest[0] != ':') return false;
  auto mm = get_digits(rest.substr(1), 2, 0, 59);
  if (!mm) return false;
  rest = mm->second;
  int secs = 0;
  double frac = 0;
  if (!rest.empty() && rest[0] == ':') {
    auto ss = get_digits(rest.substr(1), 2, 0, 59);
    if (!ss) return false;
    secs = ss->first;
    rest = ss->second;
    if (rest.size() >= 2 && rest[0] == '.' && is_digit(rest[1])) {
      rest.remove_prefix(1);
      double scale = 1;
      while (!rest.empty() && is_digit(rest[0])) {
        frac = frac * 10 + (rest[0] - '0');
        scale *= 10;
        rest.remove_prefix(1);
      }
      frac = std::min(frac / scale, 0.999);
    }
  }
  p.valid_jd = false;
  p.valid_hms = true;
  p.h = hh->first;
  p.min = mm->first;
  p.s = secs + frac;
  if (!check_trailing_garbage(rest)) {
    p.tz = 0;
    return true;
  }
  while (!rest.empty() && is_time_space(rest[0])) rest.remove_prefix(1);
  if (rest[0] == '+' || rest[0] == '-') {
    int sign = rest[0] == '-' ? -1 : 1;
    auto zh = get_digits(rest.substr(1), 2, 0, 14);
    if (!zh || zh->second.empty() || zh->second[0] != ':') return false;
    auto zm = get_digits(zh->second.substr(1), 2, 0, 59);
    if (!zm) return false;
    p.tz = sign * (zh->first * 60 + zm->first);
    if (p.tz == 0) p.is_utc = true;
    return !check_trailing_garbage(zm->second);
  }
  if (rest[0] == 'Z' || rest[0] == 'z') {
    p.tz = 0;
    p.is_utc = true;
    return !check_trailing_garbage(rest.substr(1));
  }
  return false;
}

namespace {

bool parse_date(std::string_view text, DateTime& p) {
  bool neg = false;
  if (!text.empty() && text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  auto yy = get_digits(text, 4, 0, 9999);
  if (!yy || yy->second.empty() || yy->second[0] != '-') return false;
  auto mo = get_digits(yy->second.substr(1), 2, 1, 12);
  if (!mo || mo->second.empty() || mo->second[0] != '-') return false;
  auto dd = get_digits(mo->second.substr(1), 2, 1, 31);
  if (!dd) return false;
  std::string_view rest = dd->second;
  DateTime q = p;
  if (rest.empty()) {
    q.valid_hms = false;
  } else {
    while (!rest.empty() && (is_time_space(rest[0]) || rest[0] == 'T')) rest.remove_prefix(1);
    if (rest.empty()) {
      q.valid_hms = false;
    } else if (!parse_hh_mm_ss(rest, q)) {
      return false;
    }
  }
  q.valid_jd = false;
  q.valid_ymd = true;
  q.y = neg ? -yy->first : yy->first;
  q.m = mo->first;
  q.d = dd->first;
  q.compute_floor();
  if (q.tz != 0) q.compute_jd();
  p = q;
  return true;
}

}  // namespace

Result<void> parse_date_or_time(std::string_view text, DateTime& p, const StatementClock& now) {
  if (parse_date(text, p)) return {};
  {
    DateTime q = p;
    if (parse_hh_mm_ss(text, q)) {
      p = q;
      return {};
    }
  }
  if (eq_ignore_ascii_case(text, "now")) {
    set_to_now(p, now);
    return {};
  }
  if (auto x = parse_number(trim_num(text))) {
    set_raw_number(p, *x);
    return {};
  }
  if (eq_ignore_ascii_case(text, "subsec") || eq_ignore_ascii_case(text, "subsecond")) {
    p.use_subsec = true;
    set_to_now(p, now);
    return {};
  }
  return std::unexpected(NerthError::InvalidModifier("Parse Failed"));
}

void auto_adjust_date(DateTime& p) {
  if (!p.raw_s || p.valid_jd) {
    p.raw_s = false;
    return;
  }
  if (p.s >= -210866760000.0 && p.s <= 253402300799.0) {
    p.tz = 0;
    p.i_jd = static_cast<int64_t>(p.s * 1000 + 210866760000000.0 + 0.5);
    p.valid_jd = true;
    p.valid_ymd = p.valid_hms = p.raw_s = false;
  }
}

namespace {

Result<void> numeric_modifier(DateTime& p, std::string_view original) {
  std::string_view t = trim_num(original);
  int sign = 1;
  std::string_view r = t;
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) {
    sign = r[0] == '-' ? -1 : 1;
    r.remove_prefix(1);
  }
  // Date offset: YYYY-MM-DD [time].
  if (r.size() >= 10 && r[4] == '-' && r[7] == '-') {
    auto yy = get_digits(r, 4, 0, 9999);
    auto mo = get_digits(r.substr(5), 2, 0, 11);
    auto dd = get_digits(r.substr(8), 2, 0, 30);
    if (yy && mo && dd && (r.size() == 10 || r[10] == ' ')) {
      p.compute_ymd_hms();
      p.valid_jd = false;
      p.m += sign * mo->first;
      int32_t x = p.m > 0 ? (p.m - 1) / 12 : -((12 - p.m) / 12);
      p.y += sign * yy->first + x;
      p.m -= 12 * x;
      p.compute_floor();
      p.compute_jd();
      p.i_jd += int64_t(sign) * dd->first * kDayMs;
      if (r.size() > 10) {
        std::string_view tp = r.substr(11);
        while (!tp.empty() && is_num_space(tp[0])) tp.remove_prefix(1);
        DateTime q;
        if (!parse_hh_mm_ss(tp, q)) return std::unexpected(modifier_error("Invalid time in arithmetic modifier: ", t));
        p.i_jd += sign * (int64_t(q.h) * 3600000 + int64_t(q.min) * 60000 + static_cast<int64_t>(q.s * 1000));
      }
      clear_fields(p);
      return {};
    }
  }
  // Time offset: [+-]HH:MM[:SS[.fff]].
  if (t.find(':') != std::string_view::npos) {
    DateTime q;
    if (parse_hh_mm_ss(r, q)) {
      p.compute_jd();
      clear_fields(p);
      p.i_jd += sign * (static_cast<int64_t>(q.s * 1000) + int64_t(q.min) * 60000 + int64_t(q.h) * 3600000);
      return {};
    }
  }
  // Amount and unit.
  size_t end = 0;
  while (end < t.size() && !is_num_space(t[end])) ++end;
  std::optional<double> amount = parse_number(t.substr(0, end));
  size_t us = end;
  while (us < t.size() && is_num_space(t[us])) ++us;
  size_t ue = us;
  while (ue < t.size() && !is_num_space(t[ue])) ++ue;
  std::string_view unit = t.substr(us, ue - us);
  if (!amount || unit.empty()) return std::unexpected(modifier_error("Invalid arithmetic modifier: ", t));
  double a = *amount;
  struct Unit { const char* one; const char* many; double limit; int64_t factor; };
  static constexpr Unit kUnits[] = {
      {"second", "seconds", 464270000000000.0, 1000},  {"minute", "minutes", 7737900000000.0, 60000},
      {"hour", "hours", 128970000000.0, 3600000},      {"day", "days", 5373485.0, 86400000},
      {"month", "months", 176546.0, 0},                {"year", "years", 14713.0, -1},
  };
  for (const Unit& u : kUnits) {
    if (!eq_ignore_ascii_case(unit, u.one) && !eq_ignore_ascii_case(unit, u.many)) continue;
    if (!(std::fabs(a) < u.limit)) return std::unexpected(modifier_error("Modifier out of range: ", t));
    if (u.factor > 0) {
      p.compute_jd();
      clear_fields(p);
      p.n_floor = 0;
      p.i_jd += round_half_away(a * double(u.factor));
      return {};
    }
    p.compute_ymd_hms();
    double whole = std::trunc(a);
    double f;
    if (u.factor == 0) {
      int32_t U = int32_t(whole) + p.m;
      int32_t x = U > 0 ? (U - 1) / 12 : (U - 12) / 12;
      p.y += x;
      p.m = U - 12 * x;
      f = (a - whole) * 30;
    } else {
      p.y += int32_t(whole);
      f = (a - whole) * 365;
    }
    p.compute_floor();
    p.valid_jd = false;
    p.compute_jd();
    if (std::fabs(a - whole) > 2.220446049250313e-16) p.i_jd += round_half_away(f * 86400000.0);
    clear_fields(p);
    return {};
  }
  return std::unexpected(modifier_error("Invalid arithmetic modifier: ", t));
}

}  // namespace

Result<void> parse_modifier(DateTime& p, std::string_view text, size_t index) {
  char c = text.empty() ? '\0' : static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(text[0])));
  auto unknown = [&] { return std::unexpected(modifier_error("Unknown modifier: ", text)); };
  switch (c) {
    case 'a':
      if (!eq_ignore_ascii_case(text, "auto")) return unknown();
      if (index > 0) return std::unexpected(modifier_error("Modifier 'auto' must be first: ", text));
      auto_adjust_date(p);
      return {};
    case 'c':
      if (!eq_ignore_ascii_case(text, "ceiling")) return unknown();
      p.compute_jd();
      clear_fields(p);
      p.n_floor = 0;
      return {};
    case 'f':
      if (!eq_ignore_ascii_case(text, "floor")) return unknown();
      p.compute_jd();
      p.i_jd -= int64_t(p.n_floor) * kDayMs;
      p.n_floor = 0;
      clear_fields(p);
      return {};
    case 'j':
      if (!eq_ignore_ascii_case(text, "julianday")) return unknown();
      if (index > 0) return std::unexpected(modifier_error("Modifier 'julianday' must be first: ", text));
      if (!(p.valid_jd && p.raw_s)) return std::unexpected(modifier_error("Invalid use of julianday modifier: ", text));
      p.raw_s = false;
      return {};
    case 'l':
      if (!eq_ignore_ascii_case(text, "localtime")) return unknown();
      if (p.is_local) return {};
      p.compute_jd();
      {
        int64_t off = offset_at_utc(p.i_jd);
        clear_fields(p);
        p.i_jd += off * 1000;
      }
      p.is_utc = false;
      p.is_local = true;
      return {};
    case 'u':
      if (eq_ignore_ascii_case(text, "utc")) {
        if (p.is_utc) return {};
        p.compute_jd();
        int64_t off = offset_for_local(p.i_jd);
        clear_fields(p);
        p.i_jd -= off;
        p.is_utc = true;
        p.is_local = false;
        return {};
      }
      if (eq_ignore_ascii_case(text, "unixepoch")) {
        if (index > 0) return std::unexpected(modifier_error("Modifier 'unixepoch' must be first: ", text));
        if (!p.raw_s) return std::unexpected(modifier_error("Invalid use of unixepoch modifier: ", text));
        p.tz = 0;
        p.i_jd = saturating_i64(p.s * 1000 + 210866760000000.0 + 0.5);
        p.valid_jd = true;
        p.valid_ymd = p.valid_hms = p.raw_s = false;
        return {};
      }
      return unknown();
    case 's':
      if (eq_ignore_ascii_case(text, "subsec") || eq_ignore_ascii_case(text, "subsecond")) {
        p.use_subsec = true;
        return {};
      }
      if (starts_with_ignore_ascii_case(text, "start of ")) {
        std::string_view what = text.substr(9);
        bool day = eq_ignore_ascii_case(what, "day"), month = eq_ignore_ascii_case(what, "month"),
             year = eq_ignore_ascii_case(what, "year");
        if (!(day || month || year) || !(p.valid_jd || p.valid_ymd || p.valid_hms))
          return std::unexpected(modifier_error("Invalid start of: ", text));
        p.compute_ymd();
        p.h = p.min = 0;
        p.s = 0;
        p.valid_hms = true;
        p.raw_s = false;
        p.tz = 0;
        p.n_floor = 0;
        p.valid_jd = false;
        if (month) p.d = 1;
        if (year) p.m = 1, p.d = 1;
        return {};
      }
      return unknown();
    case 'w':
      if (starts_with_ignore_ascii_case(text, "weekday ")) {
        std::optional<double> n = parse_number(trim_num(text.substr(8)));
        if (!n || !(*n >= 0 && *n < 7) || *n != std::trunc(*n))
          return std::unexpected(modifier_error("Invalid weekday: ", text));
        int64_t N = static_cast<int64_t>(*n);
        p.compute_ymd_hms();
        p.valid_jd = false;
        p.compute_jd();
        clear_fields(p);
        int64_t W = ((p.i_jd + 129600000) / kDayMs) % 7;
        if (W > N) W -= 7;
        p.i_jd += (N - W) * kDayMs;
        return {};
      }
      return unknown();
    default:
      if (c == '+' || c == '-' || is_digit(c)) return numeric_modifier(p, text);
      return unknown();
  }
}

namespace {

// Reads the time value of a function's argument; false gives NULL.
bool read_time_value(const Value& v, DateTime& p, const StatementClock& now) {
  if (v.is_null() || v.is_blob()) return false;
  if (v.is_numeric()) {
    set_raw_number(p, v.is_integer() ? double(v.as_integer()) : v.as_float_raw());
    return true;
  }
  return parse_date_or_time(v.as_text(), p, now).has_value();
}

bool apply_modifiers(DateTime& p, std::span<const Value> mods) {
  for (size_t i = 0; i < mods.size(); ++i) {
    if (!mods[i].is_text()) return false;
    if (!parse_modifier(p, mods[i].as_text(), i)) return false;
  }
  return true;
}

bool out_of_range(const DateTime& p) {
  return p.is_error || static_cast<uint64_t>(p.i_jd) > static_cast<uint64_t>(kMaxInstant);
}

void append_date(std::string& out, const DateTime& p) {
  if (p.y < 0) fmt::format_to(std::back_inserter(out), "-{:04d}-{:02d}-{:02d}", -p.y, p.m, p.d);
  else fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}", p.y, p.m, p.d);
}

void append_clock(std::string& out, const DateTime& p) {
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", p.h, p.min);
  if (p.use_subsec) fmt::format_to(std::back_inserter(out), ":{:06.3f}", p.s);
  else fmt::format_to(std::back_inserter(out), ":{:02d}", static_cast<int>(p.s));
}

int64_t unix_ms(const DateTime& p) { return p.i_jd - kUnixEpochJd; }

// Days from the Julian-day epoch to the start of y-m-d.
int64_t day_instant(int32_t y, int32_t m, int32_t d) {
  DateTime q;
  q.y = y, q.m = m, q.d = d;
  q.valid_ymd = true;
  q.compute_jd();
  return q.i_jd;
}

}  // namespace

Value exec_datetime_general(std::span<const Value> args, std::string_view kind, const StatementClock& now) {
  DateTime p;
  if (args.empty()) {
    set_to_now(p, now);
  } else {
    if (!read_time_value(args[0], p, now)) return Value::null();
    if (!apply_modifiers(p, args.subspan(1))) return Value::null();
  }
  p.compute_jd();
  if (out_of_range(p)) return Value::null();
  if (args.size() == 1 && p.valid_ymd && p.d > 28) p.valid_ymd = false;
  if (kind == "julianday") return Value::from_f64(double(p.i_jd) / 86400000.0);
  if (kind == "unixepoch") {
    if (p.use_subsec) return Value::from_f64(double(unix_ms(p)) / 1000.0);
    return Value::integer(floor_div(unix_ms(p), 1000));
  }
  p.compute_ymd_hms();
  if (p.is_error) return Value::null();
  std::string out;
  if (kind == "date") {
    append_date(out, p);
  } else if (kind == "time") {
    append_clock(out, p);
  } else {
    append_date(out, p);
    out.push_back(' ');
    append_clock(out, p);
  }
  return Value::from_text(out);
}

Value exec_strftime(std::span<const Value> args, const StatementClock& now) {
  if (args.empty() || args[0].is_null()) return Value::null();
  std::string format = args[0].is_text() ? std::string(args[0].as_text()) : args[0].as_ref().to_string();
  DateTime p;
  if (args.size() < 2) {
    set_to_now(p, now);
  } else {
    if (!read_time_value(args[1], p, now)) return Value::null();
    if (!apply_modifiers(p, args.subspan(2))) return Value::null();
  }
  p.compute_jd();
  if (out_of_range(p)) return Value::null();
  p.compute_ymd_hms();
  if (p.is_error) return Value::null();
  std::string out;
  auto o = std::back_inserter(out);
  int64_t Z = p.i_jd + 43200000;
  int64_t wS = ((p.i_jd + 129600000) / kDayMs) % 7;
  int64_t wM = ((p.i_jd + 43200000) / kDayMs) % 7;
  auto j0 = [&] { return (day_instant(p.y, p.m, p.d) - day_instant(p.y, 1, 1)) / kDayMs; };
  auto thursday = [&] {
    DateTime t;
    t.i_jd = (Z % kDayMs) + (Z / 604800000) * 604800000 + 216000000;
    t.valid_jd = true;
    t.compute_ymd();
    return t;
  };
  int hour12 = p.h % 12 == 0 ? 12 : p.h % 12;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i == format.size()) return Value::null();
    switch (format[i]) {
      case 'd': fmt::format_to(o, "{:02d}", p.d); break;
      case 'e': fmt::format_to(o, "{:2d}", p.d); break;
      case 'f': fmt::format_to(o, "{:06.3f}", std::min(p.s, 59.999)); break;
      case 'F': fmt::format_to(o, "{:04d}-{:02d}-{:02d}", p.y, p.m, p.d); break;
      case 'G': fmt::format_to(o, "{:04d}", thursday().y); break;
      case 'g': fmt::format_to(o, "{:02d}", thursday().y % 100); break;
      case 'H': fmt::format_to(o, "{:02d}", p.h); break;
      case 'I': fmt::format_to(o, "{:02d}", hour12); break;
      case 'j': fmt::format_to(o, "{:03d}", j0() + 1); break;
      case 'J': {
        double J = double(p.i_jd) / 86400000.0;
        if (std::fabs(J) >= 1000000 && std::fabs(J) < 10000000) {
          std::string t = fmt::format("{:.9f}", J);
          while (t.back() == '0') t.pop_back();
          if (t.back() == '.') t.pop_back();
          out += t;
        } else {
          out += format_float_exact(J);
        }
        break;
      }
      case 'k': fmt::format_to(o, "{:2d}", p.h); break;
      case 'l': fmt::format_to(o, "{:2d}", hour12); break;
      case 'm': fmt::format_to(o, "{:02d}", p.m); break;
      case 'M': fmt::format_to(o, "{:02d}", p.min); break;
      case 'p': out += p.h < 12 ? "AM" : "PM"; break;
      case 'P': out += p.h < 12 ? "am" : "pm"; break;
      case 'R': fmt::format_to(o, "{:02d}:{:02d}", p.h, p.min); break;
      case 's':
        if (p.use_subsec) fmt::format_to(o, "{:.3f}", double(unix_ms(p)) / 1000.0);
        else fmt::format_to(o, "{}", floor_div(unix_ms(p), 1000));
        break;
      case 'S': fmt::format_to(o, "{:02d}", static_cast<int>(p.s)); break;
      case 'T': fmt::format_to(o, "{:02d}:{:02d}:{:02d}", p.h, p.min, static_cast<int>(p.s)); break;
      case 'u': fmt::format_to(o, "{}", wS == 0 ? 7 : wS); break;
      case 'U': fmt::format_to(o, "{:02d}", (j0() + 7 - wS) / 7); break;
      case 'V': {
        DateTime t = thursday();
        fmt::format_to(o, "{:02d}", (day_instant(t.y, t.m, t.d) - day_instant(t.y, 1, 1)) / kDayMs / 7 + 1);
        break;
      }
      case 'w': fmt::format_to(o, "{}", wS); break;
      case 'W': fmt::format_to(o, "{:02d}", (j0() + 7 - wM) / 7); break;
      case 'Y': fmt::format_to(o, "{:04d}", p.y); break;
      case '%': out.push_back('%'); break;
      default: return Value::null();
    }
  }
  return Value::from_text(out);
}

Value exec_timediff(const Value& a, const Value& b, const StatementClock& now) {
  DateTime pa, pb;
  if (!read_time_value(a, pa, now) || !read_time_value(b, pb, now)) return Value::null();
  pa.compute_jd();
  pb.compute_jd();
  if (out_of_range(pa) || out_of_range(pb)) return Value::null();
  pa.compute_ymd_hms();
  pb.compute_ymd_hms();
  bool later = pa.i_jd >= pb.i_jd;
  const DateTime& H = later ? pa : pb;
  const DateTime& L = later ? pb : pa;
  int32_t Y = H.y - L.y, M = H.m - L.m;
  if (M < 0) M += 12, Y -= 1;
  auto anchor = [&] {
    DateTime q;
    int32_t mm = L.m + M;
    int32_t x = mm > 0 ? (mm - 1) / 12 : -((12 - mm) / 12);
    q.y = L.y + Y + x;
    q.m = mm - 12 * x;
    q.d = L.d;
    q.h = L.h, q.min = L.min, q.s = L.s;
    q.valid_ymd = q.valid_hms = true;
    q.compute_jd();
    return q.i_jd;
  };
  int64_t at = anchor();
  while (at > H.i_jd) {
    if (--M < 0) M = 11, Y -= 1;
    at = anchor();
  }
  int64_t r = H.i_jd - at;
  std::string out = fmt::format("{}{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:06.3f}", later ? '+' : '-', Y, M, r / kDayMs,
                                (r % kDayMs) / 3600000, (r % 3600000) / 60000, double(r % 60000) / 1000.0);
  return Value::from_text(out);
}

}  // namespace vantu::core::functions::datetime
