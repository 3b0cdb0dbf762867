// The helper functions of the built-in custom types.
#include "engine/functions/type_helpers.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cmath>
#include <optional>
#include <string>

#include "engine/numeric/decimal.hpp"
#include "engine/numeric/float_format.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::type_helpers {

namespace {

using Args = std::span<const Value>;

std::optional<NerthError> count_check(Args args, size_t want) {
  if (args.size() == want) return std::nullopt;
  return NerthError::InternalError(fmt::format("expected {} argument(s), got {}", want, args.size()));
}

#define CHECK_COUNT(args, n)                                           \
  do {                                                                 \
    if (auto e = count_check(args, n)) return std::unexpected(*e);     \
  } while (0)

NerthError constraint(std::string text) { return NerthError::Constraint(std::move(text)); }
NerthError internal(std::string text) { return NerthError::InternalError(std::move(text)); }

// ---- test_uint ----

// An optional '+', then one or more digits, at most 2^64 - 1.
std::optional<uint64_t> read_uint_text(std::string_view t) {
  size_t i = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An operand of the test_uint operators: none for NULL.
Result<std::optional<uint64_t>> uint_operand(const Value& v) {
  if (v.is_null()) return std::optional<uint64_t>{};
  if (v.is_integer()) {
    if (v.as_integer() < 0) return std::unexpected(internal("test_uint: negative value"));
    return std::optional<uint64_t>(static_cast<uint64_t>(v.as_integer()));
  }
  if (v.is_text()) {
    auto u = read_uint_text(v.as_text());
    if (!u) return std::unexpected(internal(fmt::format("test_uint: invalid uint: {}", v.as_text())));
    return std::optional<uint64_t>(*u);
  }
  return std::unexpected(internal("test_uint: unsupported type"));
}

Result<Value> test_uint_encode(Args a) {
  CHECK_COUNT(a, 1);
  const Value& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_integer()) {
    if (v.as_integer() < 0) return std::unexpected(internal("test_uint_encode: negative value"));
    return Value::from_text(std::to_string(v.as_integer()));
  }
  if (v.is_float()) {
    const double f = v.as_float();
    if (f < 0 || std::trunc(f) != f)
      return std::unexpected(internal("test_uint_encode: not a non-negative integer"));
    const uint64_t u = f >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(f);
    return Value::from_text(std::to_string(u));
  }
  if (v.is_text()) {
    if (!read_uint_text(v.as_text()))
      return std::unexpected(internal(fmt::format("test_uint_encode: invalid uint: {}", v.as_text())));
    return Value::from_text(v.as_text());
  }
  return std::unexpected(internal("test_uint_encode: unsupported type"));
}

Result<Value> test_uint_decode(Args a) {
  CHECK_COUNT(a, 1);
  return a[0];
}

enum class UintOp { Add, Sub, Mul, Div, Lt, Eq };

template <UintOp op>
Result<Value> test_uint_binary(Args a) {
  CHECK_COUNT(a, 2);
  auto x = uint_operand(a[0]);
  if (!x) return std::unexpected(x.error());
  auto y = uint_operand(a[1]);
  if (!y) return std::unexpected(y.error());
  if (!*x || !*y) return Value::null();
  const uint64_t l = **x, r = **y;
  if constexpr (op == UintOp::Lt) return Value::integer(l < r ? 1 : 0);
  if constexpr (op == UintOp::Eq) return Value::integer(l == r ? 1 : 0);
  uint64_t out = 0;
  bool bad = false;
  if constexpr (op == UintOp::Add) bad = __builtin_add_overflow(l, r, &out);
  if constexpr (op == UintOp::Sub) bad = __builtin_sub_overflow(l, r, &out);
  if constexpr (op == UintOp::Mul) bad = __builtin_mul_overflow(l, r, &out);
  if constexpr (op == UintOp::Div) {
    bad = r == 0;
    if (!bad) out = l / r;
  }
  if (bad) return std::unexpected(internal("test_uint arithmetic overflow/underflow"));
  return Value::from_text(std::to_string(out));
}

// ---- boolean ----

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

Result<Value> boolean_to_int(Args a) {
  CHECK_COUNT(a, 1);
  const Value& v = a[0];
  if (v.is_null()) return Value::null();
  auto refuse = [](std::string_view shown) {
    return std::unexpected(constraint("invalid input for type boolean: " + quoted(shown)));
  };
  if (v.is_integer()) {
    if (v.as_integer() == 0 || v.as_integer() == 1) return Value::integer(v.as_integer());
    return refuse(std::to_string(v.as_integer()));
  }
  if (v.is_text()) {
    std::string folded(v.as_text());
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* t : {"t", "1", "on", "yes", "true"})
      if (folded == t) return Value::integer(1);
    for (const char* f : {"f", "0", "no", "off", "false"})
      if (folded == f) return Value::integer(0);
    return refuse(v.as_text());
  }
  return refuse(v.to_string());
}

Result<Value> int_to_boolean(Args a) {
  CHECK_COUNT(a, 1);
  const Value& v = a[0];
  if (v.is_null()) return Value::null();
  return Value::from_static_text(v.is_integer() && v.as_integer() == 0 ? "false" : "true");
}

// ---- inet ----

// Dotted decimal: four numbers 0..255, no leading zeros.
bool is_ipv4(std::string_view t) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3) value = value * 10 + (t[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && t[start] == '0')) return false;
    if (++parts == 4) return i == t.size();
    if (i == t.size() || t[i] != '.') return false;
    ++i;
  }
}

bool is_ipv6(std::string_view t) {
  if (t.empty() || t.size() > 45) return false;
  // Zone indexes and prefix lengths are not addresses.
  if (t.find_first_of("%/") != std::string_view::npos) return false;
  // A trailing dotted IPv4 part is checked here, since the system parser allows leading zeros.
  const size_t last_colon = t.rfind(':');
  if (last_colon != std::string_view::npos && t.find('.', last_colon) != std::string_view::npos &&
      !is_ipv4(t.substr(last_colon + 1)))
    return false;
  const std::string s(t);
  in6_addr out{};
  return inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

Result<Value> validate_ipaddr(Args a) {
  CHECK_COUNT(a, 1);
  const Value& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_text() && (is_ipv4(v.as_text()) || is_ipv6(v.as_text()))) return a[0];
  return std::unexpected(constraint("invalid input for type inet: " + quoted(v.to_string())));
}

// ---- numeric ----

NerthError bad_numeric(std::string_view shown) { return constraint("invalid input for type numeric: " + quoted(shown)); }

// The exact decimal of a value: an integer, a real (its shortest round-trip digits), a decimal
// text, or a stored numeric blob.
Result<Decimal> to_decimal(const Value& v) {
  if (v.is_integer()) return Decimal(BigInt(v.as_integer()), 0);
  if (v.is_float()) {
    auto d = Decimal::parse(format_float_exact(v.as_float()));
    if (!d) return std::unexpected(bad_numeric(v.to_string()));
    return std::move(*d);
  }
  if (v.is_text()) {
    auto d = Decimal::parse(v.as_text());
    if (!d) return std::unexpected(bad_numeric(v.as_text()));
    return std::move(*d);
  }
  if (v.is_blob()) {
    auto d = blob_to_decimal(v.as_blob());
    if (!d) return std::unexpected(d.error());
    return std::move(*d);
  }
  return std::unexpected(bad_numeric(v.to_string()));
}

Result<Value> numeric_encode(Args a) {
  CHECK_COUNT(a, 3);
  if (a[0].is_null()) return Value::null();
  if (!a[1].is_integer()) return std::unexpected(constraint("numeric_encode: precision must be an integer"));
  if (!a[2].is_integer()) return std::unexpected(constraint("numeric_encode: scale must be an integer"));
  if (a[0].is_blob()) return std::unexpected(bad_numeric(a[0].to_string()));
  auto d = to_decimal(a[0]);
  if (!d) return std::unexpected(d.error());
  auto fitted = validate_precision_scale(*d, a[1].as_integer(), a[2].as_integer());
  if (!fitted) return std::unexpected(fitted.error());
  return Value::from_blob(decimal_to_blob(*fitted));
}

Result<Value> numeric_decode(Args a) {
  CHECK_COUNT(a, 1);
  if (a[0].is_null()) return Value::null();
  if (!a[0].is_blob())
    return std::unexpected(constraint("numeric_decode: expected blob, got " + quoted(a[0].to_string())));
  auto d = blob_to_decimal(a[0].as_blob());
  if (!d) return std::unexpected(d.error());
  return Value::from_text(format_numeric(*d));
}

// a / b rounded half away from zero to 100 significant digits, trailing fractional zeros dropped.
Decimal divide(const Decimal& a, const Decimal& b) {
  constexpr int64_t kDigits = 100;
  const int64_t shift =
      std::max<int64_t>(0, kDigits + 1 + static_cast<int64_t>(b.m.digit_count()) - static_cast<int64_t>(a.m.digit_count()));
  BigInt n, q, r, ten;
  mpz_ui_pow_ui(ten.raw(), 10, static_cast<unsigned long>(shift));
  mpz_mul(n.raw(), a.m.raw(), ten.raw());
  mpz_tdiv_qr(q.raw(), r.raw(), n.raw(), b.m.raw());
  int64_t scale = a.scale - b.scale + shift;
  // Keep kDigits significant digits, rounding on the first dropped one.
  const int64_t extra = static_cast<int64_t>(q.digit_count()) - kDigits;
  if (extra > 0 && !q.is_zero()) {
    BigInt p, rest;
    mpz_ui_pow_ui(p.raw(), 10, static_cast<unsigned long>(extra));
    mpz_tdiv_qr(q.raw(), rest.raw(), q.raw(), p.raw());
    mpz_abs(rest.raw(), rest.raw());
    mpz_mul_ui(rest.raw(), rest.raw(), 2);
    if (mpz_cmp(rest.raw(), p.raw()) >= 0) {
      if (mpz_sgn(n.raw()) * mpz_sgn(b.m.raw()) < 0)
        mpz_sub_ui(q.raw(), q.raw(), 1);
      else
        mpz_add_ui(q.raw(), q.raw(), 1);
    }
    scale -= extra;
  }
  while (scale > 0 && !q.is_zero() && mpz_divisible_ui_p(q.raw(), 10)) {
    mpz_divexact_ui(q.raw(), q.raw(), 10);
    --scale;
  }
  if (q.is_zero()) scale = 0;
  return Decimal(std::move(q), scale);
}

enum class NumOp { Add, Sub, Mul, Div, Lt, Eq };

template <NumOp op>
Result<Value> numeric_binary(Args a) {
  CHECK_COUNT(a, 2);
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  auto x = to_decimal(a[0]);
  if (!x) return std::unexpected(x.error());
  auto y = to_decimal(a[1]);
  if (!y) return std::unexpected(y.error());
  if constexpr (op == NumOp::Lt) return Value::integer(Decimal::cmp(*x, *y) < 0 ? 1 : 0);
  if constexpr (op == NumOp::Eq) return Value::integer(Decimal::cmp(*x, *y) == 0 ? 1 : 0);
  if constexpr (op == NumOp::Add) return Value::from_text(format_numeric(Decimal::add(*x, *y)));
  if constexpr (op == NumOp::Sub) return Value::from_text(format_numeric(Decimal::sub(*x, *y)));
  if constexpr (op == NumOp::Mul) return Value::from_text(format_numeric(Decimal::mul(*x, *y)));
  if (y->m.is_zero()) return std::unexpected(constraint("division by zero"));
  return Value::from_text(format_numeric(divide(*x, *y)));
}

struct Entry {
  std::string_view name;
  Body body;
};
constexpr Entry kHelpers[] = {
    {"test_uint_encode", test_uint_encode},
    {"test_uint_decode", test_uint_decode},
    {"test_uint_add", test_uint_binary<UintOp::Add>},
    {"test_uint_sub", test_uint_binary<UintOp::Sub>},
    {"test_uint_mul", test_uint_binary<UintOp::Mul>},
    {"test_uint_div", test_uint_binary<UintOp::Div>},
    {"test_uint_lt", test_uint_binary<UintOp::Lt>},
    {"test_uint_eq", test_uint_binary<UintOp::Eq>},
    {"boolean_to_int", boolean_to_int},
    {"int_to_boolean", int_to_boolean},
    {"validate_ipaddr", validate_ipaddr},
    {"numeric_encode", numeric_encode},
    {"numeric_decode", numeric_decode},
    {"numeric_add", numeric_binary<NumOp::Add>},
    {"numeric_sub", numeric_binary<NumOp::Sub>},
    {"numeric_mul", numeric_binary<NumOp::Mul>},
    {"numeric_div", numeric_binary<NumOp::Div>},
    {"numeric_lt", numeric_binary<NumOp::Lt>},
    {"numeric_eq", numeric_binary<NumOp::Eq>},
};

}  // namespace

Body find(std::string_view name) {
  for (const auto& e : kHelpers)
    if (e.name == name) return e.body;
  return nullptr;
}

}  // namespace vantu::core::type_helpers
