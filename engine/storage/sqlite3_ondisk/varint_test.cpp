#include "engine/storage/sqlite3_ondisk/varint.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vantu::core {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Varint, EncodingsAndRoundTrip) {
  struct Case { uint64_t value; Bytes bytes; } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2C}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x1F'FFFF, {0xFF, 0xFF, 0x7F}},
      {0x20'0000, {0x81, 0x80, 0x80, 0x00}},
      {0xFF'FFFF'FFFF'FFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {0x100'0000'0000'0000ull, {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {~0ull, Bytes(9, 0xFF)},
      {static_cast<uint64_t>(int64_t{-1}), Bytes(9, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    uint8_t buf[9];
    size_t n = write_varint(buf, c.value);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(varint_len(c.value), c.bytes.size());
    Bytes vec{0xAA};
    write_varint_to_vec(c.value, vec);
    EXPECT_EQ(Bytes(vec.begin() + 1, vec.end()), c.bytes);
    auto r = read_varint(c.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.value);
    EXPECT_EQ(r->second, c.bytes.size());
  }
}

TEST(Varint, LengthBoundaries) {
  // Every boundary between lengths, both sides, and random values: the reader returns the writer's length.
  std::vector<uint64_t> values;
  for (int bits = 1; bits < 64; ++bits) {
    values.push_back((1ull << bits) - 1);
    values.push_back(1ull << bits);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t v : values) {
    uint8_t buf[12] = {};
    size_t n = write_varint(buf, v);
    ASSERT_EQ(n, varint_len(v)) << v;
    auto r = read_varint(std::span<const uint8_t>(buf, 12));
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_EQ(r->first, v);
    EXPECT_EQ(r->second, n);
    // Bytes after the encoding that carry the continuation flag change nothing, from any start
    // within a longer buffer (the reader may take eight bytes at once).
    for (size_t at : {size_t(0), size_t(3)}) {
      uint8_t wide[24];
      std::memset(wide, 0xFF, sizeof wide);
      std::memcpy(wide + at, buf, n);
      uint64_t got = 0;
      ASSERT_EQ(read_varint_raw(wide + at, sizeof wide - at, &got), n) << v;
      EXPECT_EQ(got, v);
      ASSERT_EQ(read_varint_raw(wide + at, n, &got), n) << v;
      EXPECT_EQ(got, v);
    }
    // Exactly the encoding's bytes suffice; one fewer fails.
    EXPECT_TRUE(read_varint(std::span<const uint8_t>(buf, n)).has_value());
    if (n > 1) {
      EXPECT_FALSE(read_varint(std::span<const uint8_t>(buf, n - 1)).has_value());
    }
  }
}

TEST(Varint, RejectsMalformed) {
  Bytes cases[] = {
      {},
      {0x81},
      Bytes(8, 0x81),
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
      {0x80, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // 2^56 - 1 in nine bytes
  };
  for (const auto& c : cases) {
    auto r = read_varint(c);
    ASSERT_FALSE(r.has_value()) << c.size();
    EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_EQ(r.error().to_string(), "Corrupt database: Invalid varint");
  }
  auto r = read_varint(Bytes{0x80, 0x00});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::pair<uint64_t, size_t>{0, 2}));
}

}  // namespace
}  // namespace vantu::core
