// Fixed-point decimals: stored form, precision/scale checks, text.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/numeric/decimal.hpp"

namespace vantu::core {
namespace {

Decimal dec(const char* t) {
  auto d = Decimal::parse(t);
  EXPECT_TRUE(d.has_value()) << t;
  return d ? *d : Decimal();
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i++) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

TEST(Decimal, ValidatePrecisionScale) {
  struct Case { const char* in; int64_t p, s; const char* want; } cases[] = {
      {"123.456", 5, 2, "123.45"},
      {"999.999", 5, 2, "999.99"},
      {"1234.5", 5, 2, "numeric value out of range: precision 5, scale 2"},
      {"-0.005", 5, 2, "0.00"},
      {"999.9", 3, 0, "999"},
      {"-999.9", 3, 0, "-999"},
      {"1000", 3, 0, "numeric value out of range: precision 3, scale 0"},
      {"1", 2, 3, "numeric scale (3) must not exceed precision (2)"},
      {"1", 0, 0, "numeric precision must be positive, got 0"},
      {"1", 5, -1, "numeric scale must be non-negative, got -1"},
      {"0", 1, 1, "0.0"},
      {"5e2", 5, 1, "500.0"},
      {"0.1", 1, 1, "0.1"},
  };
  for (const auto& c : cases) {
    auto r = validate_precision_scale(dec(c.in), c.p, c.s);
    EXPECT_EQ(r ? format_numeric(*r) : r.error().text(), c.want) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().kind(), NerthError::Kind::Constraint);
    }
  }
}

TEST(Decimal, StoredForm) {
  struct Case { const char* in; int64_t scale; const char* bytes; } cases[] = {
      {"123.45", 2, "01 00 02 00 00 00 00 00 00 00 01 00 00 00 39 30 00 00"},
      {"-1.5", 1, "01 01 01 00 00 00 00 00 00 00 01 00 00 00 0F 00 00 00"},
      {"0", 2, "01 00 02 00 00 00 00 00 00 00 00 00 00 00"},
      {"4294967296", 0, "01 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00"},
  };
  for (const auto& c : cases) {
    auto d = validate_precision_scale(dec(c.in), 30, c.scale);
    ASSERT_TRUE(d.has_value());
    auto blob = decimal_to_blob(*d);
    EXPECT_EQ(hex(blob), c.bytes) << c.in;
    auto back = blob_to_decimal(blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->m == d->m);
    EXPECT_EQ(back->scale, d->scale);
  }
}

TEST(Decimal, MalformedStoredForm) {
  std::vector<uint8_t> good = decimal_to_blob(dec("123.45"));
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = good;
    for (size_t i = 0; i < bytes.size(); i++) b[at + i] = bytes[i];
    return b;
  };
  struct Case { std::vector<uint8_t> blob; const char* want; } cases[] = {
      {std::vector<uint8_t>(13, 1), "invalid numeric blob: too short"},
      {with(0, {2}), "unsupported numeric blob version: 2"},
      {with(2, {0x41, 0x42, 0x0F, 0, 0, 0, 0, 0}), "invalid numeric blob: scale 1000001 out of range"},
      {with(2, {0xBF, 0xBD, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "invalid numeric blob: scale -1000001 out of range"},
      {with(10, {0x01, 0x00, 0x01, 0x00}), "invalid numeric blob: limb count 65537 exceeds maximum 65536"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "invalid numeric blob: expected 18 bytes, got 17"},
      {with(10, {0xFF, 0xFF, 0x00, 0x00}), "invalid numeric blob: expected 262154 bytes, got 18"},
  };
  for (const auto& c : cases) {
    auto r = blob_to_decimal(c.blob);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().to_string(), std::string("Runtime error: ") + c.want);
  }
  // High zero limbs and a negative zero read as the normalised value.
  std::vector<uint8_t> padded = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  auto p = blob_to_decimal(padded);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(format_numeric(*p), "7");
  EXPECT_EQ(hex(decimal_to_blob(*p)), "01 00 00 00 00 00 00 00 00 00 01 00 00 00 07 00 00 00");
  std::vector<uint8_t> negzero = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  auto z = blob_to_decimal(negzero);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->m.sign(), 0);
  EXPECT_EQ(format_numeric(*z), "0.0");
  std::vector<uint8_t> sign_bit = {1, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(format_numeric(*blob_to_decimal(sign_bit)), "3");  // only bit 0 of the sign byte counts
}

TEST(Decimal, Text) {
  struct Case { const char* m; int64_t scale; const char* want; } cases[] = {
      {"-5", 2, "-0.05"}, {"5", -2, "500"}, {"12345", 2, "123.45"}, {"0", 3, "0.000"},
      {"-12345", 0, "-12345"}, {"123", 3, "0.123"}, {"-1", 1, "-0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_numeric(Decimal(*BigInt::from_decimal(c.m), c.scale)), c.want);
}

TEST(Decimal, ParseArithmeticAndFloats) {
  EXPECT_EQ(format_numeric(Decimal::add(dec("1.25"), dec("-0.5"))), "0.75");
  EXPECT_EQ(format_numeric(Decimal::sub(dec("1"), dec("0.001"))), "0.999");
  EXPECT_EQ(format_numeric(Decimal::mul(dec("1.5"), dec("-2.25"))), "-3.375");
  EXPECT_TRUE(Decimal::cmp(dec("1.50"), dec("1.5")) == 0);
  EXPECT_TRUE(Decimal::cmp(dec("-2"), dec("1e-3")) < 0);
  EXPECT_EQ(format_numeric(*Decimal::from_f64(0.1)), "0.1");
  EXPECT_EQ(format_numeric(*Decimal::from_f64(1e21)), "1000000000000000000000");
  EXPECT_FALSE(Decimal::from_f64(1.0 / 0.0).has_value());
  EXPECT_FALSE(Decimal::parse("abc").has_value());
  EXPECT_FALSE(Decimal::parse("1e").has_value());
  EXPECT_FALSE(Decimal::parse(".").has_value());
  EXPECT_EQ(BigInt(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(BigInt::from_decimal("-000")->digit_count(), 1u);
  EXPECT_EQ(BigInt::from_decimal("99999")->digit_count(), 5u);
  EXPECT_EQ(BigInt::from_decimal("100000")->digit_count(), 6u);
}

}  // namespace
}  // namespace vantu::core
