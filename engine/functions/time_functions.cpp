// The time extension's SQL functions (see time_functions.hpp).
#include "engine/functions/time_functions.hpp"

#include <chrono>
#include <initializer_list>
#include <limits>

namespace vantu::core::time {

const std::array<std::string_view, 47> kFunctionNames = {
    "time_now",        "time_date",         "make_date",       "make_timestamp",  "time_get",
    "time_get_year",   "time_get_month",    "time_get_day",    "time_get_hour",   "time_get_minute",
    "time_get_second", "time_get_nano",     "time_get_weekday", "time_get_yearday", "time_get_isoyear",
    "time_get_isoweek", "time_unix",        "to_timestamp",    "time_milli",      "time_micro",
    "time_nano",       "time_to_unix",      "time_to_milli",   "time_to_micro",   "time_to_nano",
    "time_after",      "time_before",       "time_compare",    "time_equal",      "dur_ns",
    "dur_us",          "dur_ms",            "dur_s",           "dur_m",           "dur_h",
    "time_add",        "time_add_date",     "time_sub",        "time_since",      "time_until",
    "time_trunc",      "time_round",        "time_fmt_iso",    "time_fmt_datetime", "time_fmt_date",
    "time_fmt_time",   "time_parse",
};

namespace {

NerthError time_functions_err(const char* msg) { return NerthError::ExtensionError(msg); }

Time clock_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return *Time::from_unix_nano(ns);
}

Value blob(const Time& t) { return Value::from_blob(t.into_blob()); }

Result<Time> time_arg(const Value& v, const char* msg) {
  if (!v.is_blob()) return std::unexpected(time_functions_err(msg));
  return Time::try_from(v.as_blob());
}

Result<int64_t> int_arg(const Value& v, const char* msg) {
  if (!v.is_integer()) return std::unexpected(time_functions_err(msg));
  return v.as_integer();
}

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

bool count_is(std::span<const Value> args, std::initializer_list<size_t> counts) {
  for (size_t c : counts)
    if (args.size() == c) return true;
  return false;
}

Result<Value> time_functions_build(std::span<const Value> args) {
  int64_t f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < args.size(); ++i) f[i] = TRY(int_arg(args[i], "all parameters should be integers"));
  int64_t second;
  if (__builtin_sub_overflow(f[5], int64_t(low32(f[7])), &second)) return Value::null();
  std::optional<Time> t = Time::time_date(low32(f[0]), low32(f[1]), f[2], f[3], f[4], second, f[6]);
  return t ? blob(*t) : Value::null();
}

Result<Value> fmt_call(std::string_view name, std::span<const Value> args) {
  Time t = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
  int64_t offset = 0;
  if (args.size() == 2) offset = TRY(int_arg(args[1], "2nd parameter: should be an integer"));
  if (offset < -86399 || offset > 86399) return std::unexpected(time_functions_err("invalid datetime format"));
  int32_t o = int32_t(offset);
  Result<std::string> s = name == "time_fmt_iso"        ? t.fmt_iso(o)
                          : name == "time_fmt_datetime" ? t.fmt_datetime(o)
                          : name == "time_fmt_date"     ? t.fmt_date(o)
                                                        : t.fmt_time(o);
  if (!s) return std::unexpected(s.error());
  return Value::from_text(*s);
}

Result<Value> get_one(std::string_view name, const Time& t) {
  if (name == "time_get_second") return Value::integer(t.secs % 60);
  if (name == "time_get_nano") return Value::integer(t.nanos);
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"time_get_year", "year"},       {"time_get_month", "month"},     {"time_get_day", "day"},
      {"time_get_hour", "hour"},       {"time_get_minute", "minute"},   {"time_get_weekday", "weekday"},
      {"time_get_yearday", "yearday"}, {"time_get_isoyear", "isoyear"}, {"time_get_isoweek", "isoweek"},
  };
  for (auto [fn, field] : kFields)
    if (fn == name) return t.time_get(field);
  return std::unexpected(time_functions_err("Matching variant not found"));
}

}  // namespace

std::optional<Result<Value>> call_function(std::string_view name, std::span<const Value> args,
                                           std::optional<Time> now) {
  auto invalid = [] { return Result<Value>(std::unexpected(time_functions_err("Invalid Argument"))); };
  auto current = [&] { return now ? *now : clock_now(); };
  auto run = [&]() -> std::optional<Result<Value>> {
    if (name == "time_now") {
      if (!args.empty()) return invalid();
      return blob(current());
    }
    if (name == "time_date" || name == "make_date" || name == "make_timestamp") {
      bool ok = name == "time_date" ? count_is(args, {3, 6, 7, 8})
                                    : args.size() == (name == "make_date" ? 3u : 6u);
      if (!ok) return invalid();
      return time_functions_build(args);
    }
    if (name == "time_get") {
      if (args.size() != 2) return invalid();
      Time t = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
      if (!args[1].is_text()) return std::unexpected(time_functions_err("2nd parameter: should be a field name"));
      return t.time_get(args[1].as_text());
    }
    if (name.starts_with("time_get_")) {
      if (args.size() != 1) return invalid();
      Time t = TRY(time_arg(args[0], "parameter should be a time blob"));
      return get_one(name, t);
    }
    if (name == "time_unix" || name == "to_timestamp") {
      if (!(name == "time_unix" ? count_is(args, {1, 2}) : args.size() == 1)) return invalid();
      int64_t s = TRY(int_arg(args[0], "all parameters should be integers"));
      int64_t ns = args.size() == 2 ? TRY(int_arg(args[1], "all parameters should be integers")) : 0;
      return blob(TRY(Time::from_unix(s, static_cast<uint32_t>(static_cast<uint64_t>(ns)))));
    }
    if (name == "time_milli" || name == "time_micro" || name == "time_nano") {
      if (args.size() != 1) return invalid();
      int64_t v = TRY(int_arg(args[0], "parameter should be an integer"));
      Result<Time> t = name == "time_milli"   ? Time::from_unix_milli(v)
                       : name == "time_micro" ? Time::from_unix_micro(v)
                                              : Time::from_unix_nano(v);
      return blob(TRY(std::move(t)));
    }
    if (name.starts_with("time_to_")) {
      if (args.size() != 1) return invalid();
      Time t = TRY(time_arg(args[0], "parameter should be a time blob"));
      if (name == "time_to_unix") return Value::integer(t.unix_seconds());
      if (name == "time_to_milli") return Value::integer(t.to_unix_milli());
      if (name == "time_to_micro") return Value::integer(t.to_unix_micro());
      return Value::integer(TRY(t.to_unix_nano()));
    }
    if (name == "time_after" || name == "time_before" || name == "time_compare" || name == "time_equal" ||
        name == "time_sub") {
      if (args.size() != 2) return invalid();
      Time a = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
      Time b = TRY(time_arg(args[1], "2nd parameter: should be a time blob"));
      if (name == "time_after") return Value::integer(a > b);
      if (name == "time_before") return Value::integer(a < b);
      if (name == "time_equal") return Value::integer(a == b);
      if (name == "time_compare") return Value::integer(a < b ? -1 : a > b ? 1 : 0);
      return Value::integer(time_sub_internal(a, b));
    }
    static constexpr std::pair<std::string_view, int64_t> kDurations[] = {
        {"dur_ns", kNanosecond}, {"dur_us", kMicrosecond}, {"dur_ms", kMillisecond},
        {"dur_s", kSecond},      {"dur_m", kMinute},       {"dur_h", kHour}};
    for (auto [dn, v] : kDurations)
      if (name == dn) {
        if (!args.empty()) return invalid();
        return Value::integer(v);
      }
    if (name == "time_add") {
      if (args.size() != 2) return invalid();
      Time t = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
      int64_t d = TRY(int_arg(args[1], "2nd parameter: should be an integer"));
      return blob(TRY(t.add_duration(d)));
    }
    if (name == "time_add_date") {
      if (!count_is(args, {2, 3, 4})) return invalid();
      Time t = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
      static const char* const kMsgs[] = {"2nd parameter: should be an integer", "3rd parameter: should be an integer",
                                          "4th parameter: should be an integer"};
      int64_t v[3] = {0, 0, 0};
      for (size_t i = 1; i < args.size(); ++i) v[i - 1] = TRY(int_arg(args[i], kMsgs[i - 1]));
      return blob(TRY(t.time_add_date(low32(v[0]), low32(v[1]), v[2])));
    }
    if (name == "time_since" || name == "time_until") {
      if (args.size() != 1) return invalid();
      Time t = TRY(time_arg(args[0], "parameter should be a time blob"));
      Time n = current();
      return Value::integer(name == "time_since" ? time_sub_internal(n, t) : time_sub_internal(t, n));
    }
    if (name == "time_trunc") {
      if (args.size() != 2) return invalid();
      Time t = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
      if (args[1].is_text()) {
        std::optional<Time> r = TRY(t.trunc_field(args[1].as_text()));
        return r ? blob(*r) : Value::null();
      }
      if (args[1].is_integer()) return blob(TRY(t.trunc_duration(args[1].as_integer())));
      return std::unexpected(time_functions_err("2nd parameter: should be a field name"));
    }
    if (name == "time_round") {
      if (args.size() != 2) return invalid();
      Time t = TRY(time_arg(args[0], "1st parameter: should be a time blob"));
      int64_t d = TRY(int_arg(args[1], "2nd parameter: should be an integer"));
      return blob(TRY(t.round_duration(d)));
    }
    if (name.starts_with("time_fmt_")) {
      if (!count_is(args, {1, 2})) return invalid();
      return fmt_call(name, args);
    }
    if (name == "time_parse") {
      if (args.size() != 1) return invalid();
      if (!args[0].is_text()) return std::unexpected(time_functions_err("Error"));
      return blob(TRY(Time::parse(args[0].as_text())));
    }
    return std::nullopt;
  };
  bool known = false;
  for (std::string_view n : kFunctionNames) known |= n == name;
  if (!known) return std::nullopt;
  return run();
}

}  // namespace vantu::core::time
