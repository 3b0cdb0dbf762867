// The median, percentile and standard-deviation aggregates (see percentile.hpp).
#include "engine/functions/percentile.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace vantu::core::percentile {

namespace {

Value bits_of(double d) { return Value::integer(std::bit_cast<int64_t>(d)); }
double double_of(const Value& v) { return std::bit_cast<double>(v.as_integer()); }

// The IEEE 754 total order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
int64_t total_order_key(double d) {
  auto b = std::bit_cast<int64_t>(d);
  return b < 0 ? b ^ INT64_MAX : b;
}

constexpr size_t kPercentileHeader = 2;  // percentile, error

const char* range_error(Kind k) {
  return k == Kind::PercentileCont ? "Percentile value must be between 0.0 and 1.0 inclusive" : "Invalid percentile value";
}

bool in_range(Kind k, double p) {
  double top = k == Kind::Percentile ? 100.0 : 1.0;
  return p >= 0.0 && p <= top;  // NaN fails both
}

void remember_error(std::vector<Value>& payload, const char* message) {
  if (payload[1].is_null()) payload[1] = Value::from_text(message);
}

std::vector<double> sorted_values(const std::vector<Value>& payload, size_t from) {
  std::vector<double> v;
  v.reserve(payload.size() - from);
  for (size_t i = from; i < payload.size(); ++i) v.push_back(double_of(payload[i]));
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return v;
}

Value interpolated(const std::vector<double>& v, double b) {
  double lo = std::floor(b), hi = std::ceil(b);
  if (lo == hi) return Value::from_f64(v[static_cast<size_t>(lo)]);
  double frac = b - lo;
  return Value::from_f64((1 - frac) * v[static_cast<size_t>(lo)] + frac * v[static_cast<size_t>(hi)]);
}

}  // namespace

std::optional<double> numeric_value(const Value& v) {
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  if (v.is_float()) return v.as_float_raw();
  if (!v.is_text()) return std::nullopt;
  std::string_view t = v.as_text();
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

std::vector<Value> initial_payload(Kind k) {
  switch (k) {
    case Kind::Median: return {};
    case Kind::StdDev: return {Value::integer(0), bits_of(0.0), bits_of(0.0)};
    default: return {Value(), Value()};
  }
}

void step(Kind k, std::vector<Value>& payload, const Value& value, const Value& fraction) {
  auto x = numeric_value(value);
  if (k == Kind::Median) {
    if (x) payload.push_back(bits_of(*x));
    return;
  }
  if (k == Kind::StdDev) {
    if (!x) return;
    int64_t n = payload[0].as_integer() + 1;
    double mean = double_of(payload[1]), m2 = double_of(payload[2]);
    double delta = *x - mean;
    mean += delta / static_cast<double>(n);
    m2 += delta * (*x - mean);
    payload[0] = Value::integer(n);
    payload[1] = bits_of(mean);
    payload[2] = bits_of(m2);
    return;
  }
  auto p = numeric_value(fraction);
  if (!x || !p) return;
  if (!in_range(k, *p)) {
    remember_error(payload, range_error(k));
    return;
  }
  if (payload[0].is_null()) {
    payload[0] = bits_of(*p);
  } else if (std::fabs(double_of(payload[0]) - *p) >= 0.001) {
    remember_error(payload, "Inconsistent percentile values across rows");
    return;
  }
  payload.push_back(bits_of(*x));
}

Result<Value> finalize(Kind k, const std::vector<Value>* payload) {
  if (!payload) return Value();
  const std::vector<Value>& s = *payload;
  switch (k) {
    case Kind::StdDev: {
      int64_t n = s[0].as_integer();
      if (n <= 1) return Value();
      return Value::from_f64(std::sqrt(double_of(s[2]) / static_cast<double>(n - 1)));
    }
    case Kind::Median: {
      if (s.empty()) return Value();
      std::vector<double> v = sorted_values(s, 0);
      size_t n = v.size();
      if (n % 2 == 1) return Value::from_f64(v[n / 2]);
      return Value::from_f64((v[n / 2 - 1] + v[n / 2]) * 0.5);
    }
    default: break;
  }
  if (s.size() == kPercentileHeader) return Value();
  if (!s[1].is_null()) return make_error(NerthError::ExtensionError(std::string(s[1].as_text())));
  std::vector<double> v = sorted_values(s, kPercentileHeader);
  if (v.size() == 1) return Value::from_f64(v[0]);
  double p = double_of(s[0]);
  double last = static_cast<double>(v.size() - 1);
  switch (k) {
    case Kind::PercentileCont: return interpolated(v, p * last);
    case Kind::Percentile: return interpolated(v, p * last / 100.0);
    default: return Value::from_f64(v[static_cast<size_t>(std::floor(p * last))]);
  }
}

}  // namespace vantu::core::percentile
