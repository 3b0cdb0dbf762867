// Decimal text to double through both readers (str_to_f64 and the affinity reader try_for_float):
// the nearest double, ties to even, for hard cases written out, and for the exact midpoints between
// neighbouring doubles (built with GMP) and numerals just either side of them.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmp.h>
#include <gtest/gtest.h>

#include "engine/numeric/str_to_number.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core {
namespace {

// The bits each reader gives for `text` read as a real ("none" when it is not a whole number).
std::string f64_bits(const std::string& text) {
  const auto p = str_to_f64(text);
  if (!p || p->is_prefix()) return "none";
  return fmt::format("{:#x}", std::bit_cast<uint64_t>(p->value));
}
std::string affinity_bits(const std::string& text) {
  const ParsedNumber p = try_for_float(text);
  if (p.kind != ParsedNumberKind::Real && p.kind != ParsedNumberKind::Integral) return "none";
  return fmt::format("{:#x}", std::bit_cast<uint64_t>(p.value->to_f64()));
}

// The decimal digits of base^exp.
std::string power_digits(unsigned long base, unsigned long exp) {
  mpz_t p;
  mpz_init(p);
  mpz_ui_pow_ui(p, base, exp);
  std::string s(mpz_sizeinbase(p, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, p);
  s.resize(std::char_traits<char>::length(s.c_str()));
  mpz_clear(p);
  return s;
}

// n / 10^scale written with a point ("0.0125" for 125 and 4).
std::string with_point(const std::string& n, size_t scale) {
  if (scale == 0) return n;
  if (n.size() <= scale) return "0." + std::string(scale - n.size(), '0') + n;
  return n.substr(0, n.size() - scale) + "." + n.substr(n.size() - scale);
}

TEST(DecimalToDouble, HardCases) {
  // 2^-1075, half the smallest subnormal; 1 + 2^-53, halfway between 1 and the next double; and
  // 2^1024 - 2^970, halfway between the largest double and 2^1024.
  const std::string half_min = with_point(power_digits(5, 1075), 1075);
  const std::string five53 = power_digits(5, 53);
  const std::string one_half_ulp = with_point("1" + std::string(53 - five53.size(), '0') + five53, 53);
  mpz_t top;
  mpz_init(top);
  mpz_ui_pow_ui(top, 2, 1024);
  mpz_t low;
  mpz_init(low);
  mpz_ui_pow_ui(low, 2, 970);
  mpz_sub(top, top, low);
  std::string overflow_half(mpz_sizeinbase(top, 10) + 2, '\0');
  mpz_get_str(overflow_half.data(), 10, top);
  overflow_half.resize(std::char_traits<char>::length(overflow_half.c_str()));
  mpz_sub_ui(top, top, 1);
  std::string below_overflow_half(mpz_sizeinbase(top, 10) + 2, '\0');
  mpz_get_str(below_overflow_half.data(), 10, top);
  below_overflow_half.resize(std::char_traits<char>::length(below_overflow_half.c_str()));
  mpz_clear(top);
  mpz_clear(low);

  struct Case {
    std::string text;
    const char* bits;
  } cases[] = {
      // Typical decimals (the exact one-operation path).
      {"3.14", "0x40091eb851eb851f"},
      {"12345.678", "0x40c81cd6c8b43958"},
      {"1e10", "0x4202a05f20000000"},
      {"0.1", "0x3fb999999999999a"},
      {"1e22", "0x4480f0cf064dd592"},
      {"1e23", "0x44b52d02c7e14af6"},
      {"0.30000000000000004", "0x3fd3333333333334"},
      {"9.5e-5", "0x3f18e757928e0c9e"},
      {"5.", "0x4014000000000000"},
      {".5", "0x3fe0000000000000"},
      {"1.e5", "0x40f86a0000000000"},
      // Significands past 2^53 with a small exponent: rounding them to a double first and then
      // scaling rounds twice.
      {"29514929935856118e-18", "0x3f9e39296b45defa"},
      {"32409561331900090e12", "0x45da2e23e4111d4f"},
      // Halfway cases: ties go to the even neighbour; a digit past the half goes up.
      {"9007199254740993", "0x4340000000000000"},
      {"9007199254740995", "0x4340000000000002"},
      {"9007199254740993.0000000000000000000001", "0x4340000000000001"},
      {one_half_ulp, "0x3ff0000000000000"},
      {one_half_ulp.substr(0, one_half_ulp.size() - 1) + "6", "0x3ff0000000000001"},
      {one_half_ulp.substr(0, one_half_ulp.size() - 1) + "49", "0x3ff0000000000000"},
      // Subnormals and the normal boundary.
      {"2.2250738585072011e-308", "0xfffffffffffff"},
      {"2.2250738585072012e-308", "0x10000000000000"},
      {"2.2250738585072014e-308", "0x10000000000000"},
      {"2.225073858507201136057409796709131975934819546351645648e-308", "0xfffffffffffff"},
      {"4.4501477170144023e-308", "0x1fffffffffffff"},
      {"4.9406564584124654e-324", "0x1"},
      {"3e-324", "0x1"},
      {"1.5e-323", "0x3"},
      {"1e-320", "0x7e8"},
      {"2.5e-310", "0x2e055c9a3f6c"},
      {"2.4703282292062327e-324", "0x0"},
      {"2.4703282292062328e-324", "0x1"},
      {half_min, "0x0"},
      {half_min + "1", "0x1"},
      {"1e-400", "0x0"},
      // The top of the range.
      {"1.7976931348623157e308", "0x7fefffffffffffff"},
      {"1.7976931348623158e308", "0x7fefffffffffffff"},
      {"1.7976931348623159e308", "0x7ff0000000000000"},
      {overflow_half, "0x7ff0000000000000"},
      {below_overflow_half, "0x7fefffffffffffff"},
      {"8.98846567431158e307", "0x7fe0000000000000"},
      {"1e309", "0x7ff0000000000000"},
      // 17 and more digits, past 19, hundreds of them.
      {"3.14159265358979323846264338327950288419716939937510", "0x400921fb54442d18"},
      {"123456789012345678901234567890", "0x45f8ee90ff6c373e"},
      {"18446744073709551615", "0x43f0000000000000"},
      {"9223372036854775808", "0x43e0000000000000"},
      {"1.2345678901234567e-250", "0xc0c490bd79fb61f"},
      {"0." + std::string(400, '1'), "0x3fbc71c71c71c71c"},
      {"1" + std::string(400, '0') + "e-400", "0x3ff0000000000000"},
      // An exponent past what the readers keep of it: only the numeral knows the value.
      {"0." + std::string(1500, '0') + "1e1600", "0x547d42aea2879f2e"},
      {"0.000e99999", "0x0"},
      {"1e-99999", "0x0"},
      {"1e99999", "0x7ff0000000000000"},
      // Vern Paxson's hard cases for the step from a 64-bit significand.
      {"5e-20", "0x3bed83c94fb6d2ac"},
      {"67e14", "0x4337cd9d4ffec000"},
      {"985e15", "0x43ab56d88fff8500"},
      {"7693e-42", "0x3804f13d0fffe4a1"},
      {"55895e-16", "0x3d989537afffffe1"},
      {"996622e-44", "0x380b21710ffffffb"},
      {"7038531e-32", "0x3ab5c87fb0000000"},
      {"60419369e-46", "0x3800729d90000000"},
      {"702990899e-20", "0x3d9eeaf950000000"},
      {"6930161142e-48", "0x3802dd9e10000000"},
      {"25933168707e-13", "0x3f653e9464baf448"},
      {"596428896559e20", "0x4687866490000000"},
      {"7.3177701707893310e+15", "0x4339ff792393edd3"},
  };
  for (const auto& c : cases) {
    const std::string_view shown = std::string_view(c.text).substr(0, 60);
    EXPECT_EQ(f64_bits(c.text), c.bits) << shown;
    EXPECT_EQ(affinity_bits(c.text), c.bits) << shown;
    // The sign only flips the sign bit, except that the affinity reader gives a zero written with
    // zero digits alone no sign.
    const std::string negated = fmt::format("{:#x}", std::stoull(c.bits, nullptr, 16) | (uint64_t{1} << 63));
    const bool zero_digits = c.text.find_first_not_of("0.") == c.text.find_first_of("eE");
    EXPECT_EQ(f64_bits("-" + c.text), negated) << shown;
    EXPECT_EQ(affinity_bits("-" + c.text), zero_digits ? "0x0" : negated) << shown;
  }
  // The zero cases keep their sign through str_to_f64.
  EXPECT_EQ(f64_bits("-0"), "0x8000000000000000");
  EXPECT_EQ(f64_bits("-1e-400"), "0x8000000000000000");
}

// For random doubles x (normal and subnormal, all binades) and the next one up: their exact
// midpoint gives the even one of the two, the midpoint plus or minus one unit in the decimal place
// after its last digit gives the upper or the lower one; in positional and exponent notation.
TEST(DecimalToDouble, MidpointsBetweenNeighbours) {
  std::mt19937_64 rng(20261229);
  mpz_t n;
  mpz_init(n);
  int checked = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    // Bias towards subnormals and the two ends of the range, where the scaling is hardest.
    uint64_t bits = rng() & 0x7fffffffffffffffULL;
    const int shape = iter % 5;
    if (shape == 0) bits &= 0x000fffffffffffffULL;                               // subnormal
    else if (shape == 1) bits = (bits & 0x000fffffffffffffULL) | (uint64_t{rng() % 40} << 52);   // near 2^-1022
    else if (shape == 2) bits = (bits & 0x000fffffffffffffULL) | (uint64_t{2007 + rng() % 39} << 52);  // near the top
    if ((bits >> 52) >= 0x7ff) continue;
    const uint64_t next = bits + 1;  // the next double up (infinity after the largest)
    const uint64_t biased = bits >> 52, fraction = bits & 0x000fffffffffffffULL;
    const uint64_t m = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
    const int64_t e = biased == 0 ? -1074 : static_cast<int64_t>(biased) - 1075;
    // midpoint = (2m + 1) * 2^(e - 1) = digits / 10^scale.
    mpz_set_ui(n, 2 * m + 1);
    size_t scale = 0;
    if (e - 1 >= 0) {
      mpz_mul_2exp(n, n, static_cast<mp_bitcnt_t>(e - 1));
    } else {
      scale = static_cast<size_t>(1 - e);
      mpz_t five;
      mpz_init(five);
      mpz_ui_pow_ui(five, 5, scale);
      mpz_mul(n, n, five);
      mpz_clear(five);
    }
    const auto digits_of = [](const mpz_t v) {
      std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
      mpz_get_str(s.data(), 10, v);
      s.resize(std::char_traits<char>::length(s.c_str()));
      return s;
    };
    const std::string mid = digits_of(n);
    mpz_mul_ui(n, n, 10);
    mpz_add_ui(n, n, 1);
    const std::string above = digits_of(n);
    mpz_sub_ui(n, n, 2);
    const std::string below = digits_of(n);
    const std::string even = fmt::format("{:#x}", (m & 1) == 0 ? bits : next);
    const std::string up = fmt::format("{:#x}", next), down = fmt::format("{:#x}", bits);
    const struct {
      std::string text;
      const std::string& want;
    } variants[] = {
        {with_point(mid, scale), even},
        {mid + "e-" + std::to_string(scale), even},
        {with_point(above, scale + 1), up},
        {above + "e-" + std::to_string(scale + 1), up},
        {with_point(below, scale + 1), down},
        {below + "e-" + std::to_string(scale + 1), down},
    };
    for (const auto& v : variants) {
      const std::string shown = fmt::format("midpoint above {:#x}: {}...", bits, v.text.substr(0, 40));
      ASSERT_EQ(f64_bits(v.text), v.want) << shown;
      ASSERT_EQ(affinity_bits(v.text), v.want) << shown;
    }
    ++checked;
  }
  mpz_clear(n);
  EXPECT_GT(checked, 1400);
}

// White space at either end is trimmed before the number is read, whichever end holds it; any other
// byte after the number leaves a prefix. Numerals of about 19 digits, where the significand stops
// taking digits, read as the nearest double whether or not a sign or a point comes with them.
TEST(DecimalToDouble, SpaceAtEitherEndAndNineteenDigits) {
  using K = ParsedFloat::Kind;
  struct Case { const char* text; std::optional<ParsedFloat> want; } cases[] = {
      {"1.5", ParsedFloat{K::Real, 1.5}},
      {" 1.5", ParsedFloat{K::Real, 1.5}},
      {"1.5 ", ParsedFloat{K::Real, 1.5}},
      {"\t-2e3\n", ParsedFloat{K::Real, -2000.0}},
      {"\r\f42\v", ParsedFloat{K::Integral, 42.0}},
      {"7", ParsedFloat{K::Integral, 7.0}},
      {"1.5x", ParsedFloat{K::RealPrefix, 1.5}},
      {"1 .5", ParsedFloat{K::IntegralPrefix, 1.0}},
      {" ", std::nullopt},
      {"\n\n", std::nullopt},
      {"", std::nullopt},
      {" - ", std::nullopt},
      {"9999999999999999999", ParsedFloat{K::Integral, 1e19}},
      {"99999999999999999999", ParsedFloat{K::Integral, 1e20}},
      {"-99999999999999999999", ParsedFloat{K::Integral, -1e20}},
      {"999999999999999999.9", ParsedFloat{K::Real, 1e18}},
      {"9999999999999999999.9", ParsedFloat{K::Real, 1e19}},
      {"18446744073709551615", ParsedFloat{K::Integral, 18446744073709551616.0}},
      {"18446744073709551617", ParsedFloat{K::Integral, 18446744073709551616.0}},
      {"-1844674407370955162.5", ParsedFloat{K::Real, -1844674407370955162.0}},
      {"1844674407370955161.9", ParsedFloat{K::Real, 1844674407370955162.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(str_to_f64(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vantu::core
