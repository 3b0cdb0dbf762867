// Float text forms: the double-double decomposition to 15 or 19 digits and the shortest round-trip
// forms.
#include "engine/numeric/float_format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/numeric/double_double.hpp"
#include "engine/numeric/str_to_number.hpp"

namespace vantu::core {

namespace {
double bits(uint64_t b) { return std::bit_cast<double>(b); }
}  // namespace

DecomposedFloat decompose_float(double x, int n) {
  using namespace dd_steps;
  DecomposedFloat r;
  if (std::isnan(x)) { r.finished = ""; return r; }
  if (std::isinf(x)) { r.finished = x > 0 ? "Inf" : "-Inf"; return r; }
  if (x == 0.0) { r.finished = "0.0"; return r; }
  r.negative = x < 0;
  double ax = std::fabs(x);
  DoubleDouble p{ax, 0.0};
  int32_t e = 0;
  const double big = bits(0x43DFFFFFFFFFFFFFULL);
  if (ax > big) {
    while (p.hi > bits(0x58A249AD2594C37CULL)) { p = double_double_mul(p, kTimes1em100); e += 100; }
    while (p.hi > bits(0x45F2A05F1FFFFFFFULL)) { p = double_double_mul(p, kTimes1em10); e += 10; }
    while (p.hi > big) { p = double_double_mul(p, kTimes0_1); e += 1; }
  } else {
    while (p.hi < bits(0x2EE665BF1D3E6A8CULL)) { p = double_double_mul(p, kTimes1e100); e -= 100; }
    while (p.hi < bits(0x4195FD7FE1796495ULL)) { p = double_double_mul(p, kTimes1e10); e -= 10; }
    while (p.hi < bits(0x43A9999999999999ULL)) { p = double_double_mul(p, kTimes10); e -= 1; }
  }
  uint64_t v = p.lo < 0 ? static_cast<uint64_t>(p.hi) - static_cast<uint64_t>(-p.lo)
                        : static_cast<uint64_t>(p.hi) + static_cast<uint64_t>(p.lo);
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  int count = static_cast<int>(res.ptr - buf);
  e += count;
  if (count > n) {
    bool up = buf[n] >= '5';
    count = n;
    if (up) {
      int i = n - 1;
      while (i >= 0 && buf[i] == '9') { buf[i] = '0'; i--; }
      if (i >= 0) {
        buf[i]++;
      } else {
        // Carry out of the first digit: "1" followed by zeros.
        buf[0] = '1';
        for (int j = 1; j < n; j++) buf[j] = '0';
        e += 1;
      }
    }
  }
  while (count > 1 && buf[count - 1] == '0') count--;
  std::memcpy(r.digits, buf, count);
  r.digits[count] = 0;
  r.n_digits = count;
  r.exponent = e - 1;
  return r;
}

namespace {

void append_scientific(std::string& out, const DecomposedFloat& d) {
  if (d.negative) out += '-';
  out += d.digits[0];
  out += '.';
  if (d.n_digits > 1) out.append(d.digits + 1, d.n_digits - 1);
  else out += '0';
  out += 'e';
  out += d.exponent > 0 ? '+' : '-';
  int a = std::abs(d.exponent);
  if (a < 10) out += '0';
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, a);
  out.append(buf, res.ptr);
}

}  // namespace

void append_format_float(std::string& out, double x) {
  DecomposedFloat d = decompose_float(x, 15);
  if (d.finished) { out += d.finished; return; }
  if (d.exponent < -4 || d.exponent > 14) { append_scientific(out, d); return; }
  if (d.negative) out += '-';
  int g = d.exponent + 1;
  int used = 0;
  if (d.exponent < 0) {
    out += '0';
  } else {
    used = std::min(g, d.n_digits);
    out.append(d.digits, used);
    for (int i = d.n_digits; i < g; i++) out += '0';
  }
  out += '.';
  size_t before = out.size();
  for (int i = 0; i < -g; i++) out += '0';
  out.append(d.digits + used, d.n_digits - used);
  if (out.size() == before) out += '0';
}

std::string format_float(double x) {
  std::string out;
  append_format_float(out, x);
  return out;
}

std::string format_float_scientific(double x, int n_digits) {
  DecomposedFloat d = decompose_float(x, n_digits);
  if (d.finished) return d.finished;
  std::string out;
  append_scientific(out, d);
  return out;
}

std::string format_float_for_quote(double x) {
  std::string t = format_float(x);
  auto back = str_to_f64(t);
  if (back && back->value == x) return t;
  return format_float_scientific(x, 19);
}

namespace {

// Shortest round-trip digits of a finite non-zero |x|: digits without point, and the decimal exponent
// of the first digit.
int shortest_digits(double ax, char* digits, int* exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, ax, std::chars_format::scientific);
  *res.ptr = '\0';
  // Form: d[.ddd]e±XX
  char* p = buf;
  int n = 0;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    p++;
  }
  *exp10 = std::atoi(p + 1);  // handles the sign
  return n;
}

// Writes the `n` significant digits with decimal exponent `e` (value d.ddd × 10^e) in positional
// form; an integral value gets `integral_suffix` after its digits.
void append_positional(std::string& out, const char* digits, int n, int e, const char* integral_suffix) {
  if (e < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (n > e + 1) {
    out.append(digits, static_cast<size_t>(e + 1));
    out += '.';
    out.append(digits + e + 1, static_cast<size_t>(n - e - 1));
  } else {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(e + 1 - n), '0');
    out += integral_suffix;
  }
}

}  // namespace

std::string format_float_shortest(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(x)) out += '-';
  double ax = std::fabs(x);
  if (ax == 0.0) { out += "0.0"; return out; }
  char digits[32];
  int e;
  int n = shortest_digits(ax, digits, &e);
  if (ax >= 1e16 || ax < 1e-4) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += std::to_string(e);
    return out;
  }
  append_positional(out, digits, n, e, /*integral_suffix=*/".0");
  return out;
}

std::string format_float_exact(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(x)) out += '-';
  double ax = std::fabs(x);
  if (ax == 0.0) { out += '0'; return out; }
  char digits[32];
  int e;
  int n = shortest_digits(ax, digits, &e);
  append_positional(out, digits, n, e, /*integral_suffix=*/"");
  return out;
}

}  // namespace vantu::core
