// Stored form, precision/scale check, text and arithmetic of exact decimals over GMP integers.
#include "engine/numeric/decimal.hpp"

#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "engine/numeric/float_format.hpp"

namespace vantu::core {

namespace {

constexpr int64_t kMaxScale = 1000000;
constexpr uint32_t kMaxLimbs = 65536;
constexpr size_t kHeader = 14;

// m × 10^k into out (k ≥ 0).
void mul_pow10(mpz_ptr out, mpz_srcptr m, uint64_t k) {
  mpz_t p;
  mpz_init(p);
  mpz_ui_pow_ui(p, 10, k);
  mpz_mul(out, m, p);
  mpz_clear(p);
}

// m / 10^k truncated toward zero into out (k ≥ 0).
void div_pow10(mpz_ptr out, mpz_srcptr m, uint64_t k) {
  mpz_t p;
  mpz_init(p);
  mpz_ui_pow_ui(p, 10, k);
  mpz_tdiv_q(out, m, p);
  mpz_clear(p);
}

// The two decimals' integers brought to the larger scale.
int64_t align(const Decimal& a, const Decimal& b, BigInt& x, BigInt& y) {
  int64_t s = std::max(a.scale, b.scale);
  mul_pow10(x.raw(), a.m.raw(), static_cast<uint64_t>(s - a.scale));
  mul_pow10(y.raw(), b.m.raw(), static_cast<uint64_t>(s - b.scale));
  return s;
}

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the engine runs on little-endian hosts
}

}  // namespace

BigInt::BigInt(int64_t i) {
  mpz_init(v_);
  if (i >= 0) {
    mpz_set_ui(v_, static_cast<unsigned long>(i));
  } else {
    mpz_set_ui(v_, static_cast<unsigned long>(-(i + 1)) + 1UL);
    mpz_neg(v_, v_);
  }
}

std::optional<BigInt> BigInt::from_decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  BigInt b;
  std::string z(s);
  mpz_set_str(b.v_, z.c_str(), 10);
  if (neg) mpz_neg(b.v_, b.v_);
  return b;
}

std::string BigInt::to_string() const {
  std::string out(mpz_sizeinbase(v_, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, v_);
  out.resize(std::strlen(out.c_str()));
  return out;
}

size_t BigInt::digit_count() const {
  if (is_zero()) return 1;
  // mpz_sizeinbase may overstate by one: check against 10^(n-1).
  size_t n = mpz_sizeinbase(v_, 10);
  mpz_t p, a;
  mpz_init(p);
  mpz_init(a);
  mpz_abs(a, v_);
  mpz_ui_pow_ui(p, 10, n - 1);
  if (mpz_cmp(a, p) < 0) n--;
  mpz_clear(p);
  mpz_clear(a);
  return n;
}

std::optional<Decimal> Decimal::parse(std::string_view t) {
  size_t i = 0, n = t.size();
  std::string digits;
  if (i < n && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') digits += '-';
    i++;
  }
  size_t count = 0;
  int64_t scale = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') {
    digits += t[i++];
    count++;
  }
  if (i < n && t[i] == '.') {
    i++;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      digits += t[i++];
      count++;
      scale++;
    }
  }
  if (count == 0) return std::nullopt;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i == n) return std::nullopt;
    // The exponent is kept exact while it could still matter; a larger one is refused rather than
    // clamped, which would change the value.
    int64_t e = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      e = e * 10 + (t[i++] - '0');
      if (e > int64_t{1} << 50) return std::nullopt;
    }
    scale += eneg ? e : -e;
  }
  if (i != n || scale > 2 * kMaxScale || scale < -2 * kMaxScale) return std::nullopt;
  auto m = BigInt::from_decimal(digits);
  if (!m) return std::nullopt;
  return Decimal(std::move(*m), scale);
}

std::optional<Decimal> Decimal::from_f64(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return parse(format_float_exact(x));
}

Decimal Decimal::add(const Decimal& a, const Decimal& b) {
  BigInt x, y;
  int64_t s = align(a, b, x, y);
  mpz_add(x.raw(), x.raw(), y.raw());
  return Decimal(std::move(x), s);
}

Decimal Decimal::sub(const Decimal& a, const Decimal& b) {
  BigInt x, y;
  int64_t s = align(a, b, x, y);
  mpz_sub(x.raw(), x.raw(), y.raw());
  return Decimal(std::move(x), s);
}

Decimal Decimal::mul(const Decimal& a, const Decimal& b) {
  BigInt x;
  mpz_mul(x.raw(), a.m.raw(), b.m.raw());
  return Decimal(std::move(x), a.scale + b.scale);
}

std::strong_ordering Decimal::cmp(const Decimal& a, const Decimal& b) {
  BigInt x, y;
  align(a, b, x, y);
  int c = mpz_cmp(x.raw(), y.raw());
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::vector<uint8_t> decimal_to_blob(const Decimal& d) {
  size_t limbs = 0;
  std::unique_ptr<uint32_t, void (*)(void*)> words(nullptr, free);
  if (!d.m.is_zero()) {
    void* p = mpz_export(nullptr, &limbs, -1, 4, -1, 0, d.m.raw());
    words.reset(static_cast<uint32_t*>(p));
  }
  std::vector<uint8_t> out(kHeader + 4 * limbs);
  out[0] = 1;
  out[1] = d.m.sign() < 0 ? 1 : 0;
  uint64_t s = static_cast<uint64_t>(d.scale);
  std::memcpy(&out[2], &s, 8);
  uint32_t n = static_cast<uint32_t>(limbs);
  std::memcpy(&out[10], &n, 4);
  if (limbs) std::memcpy(&out[kHeader], words.get(), 4 * limbs);
  return out;
}

Result<Decimal> blob_to_decimal(std::span<const uint8_t> b) {
  if (b.size() < kHeader) return make_error(NerthError::Constraint("invalid numeric blob: too short"));
  if (b[0] != 1) return make_error(NerthError::Constraint(fmt::format("unsupported numeric blob version: {}", b[0])));
  int64_t scale = static_cast<int64_t>(read_u64_le(&b[2]));
  if (scale < -kMaxScale || scale > kMaxScale)
    return make_error(NerthError::Constraint(fmt::format("invalid numeric blob: scale {} out of range", scale)));
  uint32_t n;
  std::memcpy(&n, &b[10], 4);
  if (n > kMaxLimbs)
    return make_error(NerthError::Constraint(
        fmt::format("invalid numeric blob: limb count {} exceeds maximum {}", n, kMaxLimbs)));
  size_t expected = kHeader + 4 * static_cast<size_t>(n);
  if (b.size() != expected)
    return make_error(
        NerthError::Constraint(fmt::format("invalid numeric blob: expected {} bytes, got {}", expected, b.size())));
  Decimal d;
  d.scale = scale;
  if (n) mpz_import(d.m.raw(), n, -1, 4, -1, 0, &b[kHeader]);
  if ((b[1] & 1) && !d.m.is_zero()) mpz_neg(d.m.raw(), d.m.raw());
  return d;
}

Result<Decimal> validate_precision_scale(const Decimal& d, int64_t p, int64_t s) {
  if (p < 1) return make_error(NerthError::Constraint(fmt::format("numeric precision must be positive, got {}", p)));
  if (s < 0) return make_error(NerthError::Constraint(fmt::format("numeric scale must be non-negative, got {}", s)));
  if (s > p)
    return make_error(
        NerthError::Constraint(fmt::format("numeric scale ({}) must not exceed precision ({})", s, p)));
  if (d.m.is_zero()) return Decimal(BigInt(), s);
  Decimal r;
  r.scale = s;
  if (d.scale < s) mul_pow10(r.m.raw(), d.m.raw(), static_cast<uint64_t>(s - d.scale));
  else if (d.scale > s) div_pow10(r.m.raw(), d.m.raw(), static_cast<uint64_t>(d.scale - s));
  else r.m = d.m;
  if (static_cast<int64_t>(r.m.digit_count()) > p && !r.m.is_zero())
    return make_error(
        NerthError::Constraint(fmt::format("numeric value out of range: precision {}, scale {}", p, s)));
  return r;
}

std::string format_numeric(const Decimal& d) {
  if (d.scale < 0) {
    BigInt r;
    mul_pow10(r.raw(), d.m.raw(), static_cast<uint64_t>(std::min<int64_t>(-d.scale, kMaxScale)));
    return r.to_string();
  }
  if (d.scale == 0) return d.m.to_string();
  BigInt a;
  mpz_abs(a.raw(), d.m.raw());
  std::string t = a.to_string();
  size_t s = static_cast<size_t>(d.scale), g = t.size();
  std::string out = d.m.sign() < 0 ? "-" : "";
  if (s < g) {
    out += t.substr(0, g - s);
    out += '.';
    out += t.substr(g - s);
  } else {
    out += "0.";
    out.append(s - g, '0');
    out += t;
  }
  return out;
}

}  // namespace vantu::core
