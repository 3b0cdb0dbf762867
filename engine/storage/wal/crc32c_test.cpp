#include "engine/storage/wal/crc32c.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vantu::core::storage::wal {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32c, KnownVectors) {
  // The check value of the standard CRC-32C, and the vectors of RFC 3720 (iSCSI), appendix B.4.
  std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xFF), inc(32), dec(32);
  for (int i = 0; i < 32; ++i) inc[i] = uint8_t(i), dec[i] = uint8_t(31 - i);
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(inc), 0x46DD794Eu);
  EXPECT_EQ(crc32c(dec), 0x113FDB5Cu);
}

TEST(Crc32c, PathsAndSplitsAgree) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 100u, 1000u}) {
    std::span<const uint8_t> s(data.data(), len);
    EXPECT_EQ(crc32c(s), crc32c_portable(0, s)) << len;
    for (size_t cut : {size_t{0}, len / 3, len}) {
      EXPECT_EQ(crc32c_extend(crc32c(s.first(cut)), s.subspan(cut)), crc32c(s)) << len << " " << cut;
    }
  }
}

}  // namespace
}  // namespace vantu::core::storage::wal
