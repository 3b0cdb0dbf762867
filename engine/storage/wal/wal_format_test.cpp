#include "engine/storage/wal/wal_format.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/wal/crc32c.hpp"

namespace vantu::core::storage::wal {
namespace {

TEST(WalHeader, ValidityAndPageSizes) {
  struct Case { uint32_t magic; uint32_t page_size; bool valid; } cases[] = {
      {WAL_MAGIC_LE, 512, true},  {WAL_MAGIC_LE, 4096, true}, {WAL_MAGIC_BE, 65536, true},
      {WAL_MAGIC_LE, 256, false}, {WAL_MAGIC_LE, 1000, false}, {WAL_MAGIC_LE, 131072, false},
      {0x377F0681, 4096, false}};
  for (auto [magic, page_size, valid] : cases) {
    WalHeader h{magic, 1, page_size, 7, 0x11223344, 0x55667788, 0, 0};  // file_format is not checked
    h.seal();
    EXPECT_EQ(h.is_valid(), valid) << std::hex << magic << " " << std::dec << page_size;
    auto bytes = h.to_bytes();
    EXPECT_EQ(WalHeader::from_bytes(bytes), h);
    EXPECT_EQ(bytes[8], uint8_t(page_size >> 24));  // stored big-endian, 65536 as 65536
    h.checksum_2 += 1;
    EXPECT_FALSE(h.is_valid());
  }
}

TEST(WalChecksum, WordOrderFollowsMagic) {
  std::vector<uint8_t> b = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4};
  // Little-endian words 1, 2, then 0x03000000, 0x04000000.
  Checksum le = wal_checksum({0, 0}, b, true);
  uint32_t s0 = 1, s1 = 2 + s0;
  s0 += s1 + 0x03000000u;
  s1 += 0x04000000u + s0;
  EXPECT_EQ(le, Checksum(s0, s1));
  Checksum be = wal_checksum({0, 0}, b, false);
  s0 = 0x01000000u, s1 = 0x02000000u + s0;
  s0 += s1 + 3;
  s1 += 4 + s0;
  EXPECT_EQ(be, Checksum(s0, s1));
}

// Known values, checked against logs written by libsqlite3: a sealed header, two frames chained
// from it (the first page holds every byte value, the second a stride of them), and a run of 72
// bytes (one block of eight pairs and one pair after it) from a seed that wraps.
TEST(WalChecksum, KnownValuesInBothWordOrders) {
  struct Case {
    uint32_t magic;
    Checksum header, frame_1, frame_2, run_72;
  } cases[] = {
      {WAL_MAGIC_LE, {0x18fe2524, 0x594f631e}, {0x528c41f2, 0x9c1fa4a6}, {0x44ebdab9, 0x4ffd5a6a},
       {0xee8a2943, 0xdc55d4f5}},
      {WAL_MAGIC_BE, {0x2726fe1b, 0x23664f5c}, {0x53dc30f7, 0xab91fa8e}, {0xce330a3e, 0x2e821085},
       {0xe246ae3f, 0x7e049039}},
  };
  std::vector<uint8_t> page_1(512), page_2(512), frame(512 + WAL_FRAME_HEADER_SIZE);
  for (size_t i = 0; i < 512; ++i) page_1[i] = uint8_t(i), page_2[i] = uint8_t(i * 7 + 3);
  for (const Case& c : cases) {
    WalHeader h{c.magic, WAL_FILE_FORMAT, 512, 0, 0x11223344, 0x55667788, 0, 0};
    h.seal();
    EXPECT_EQ(h.checksum(), c.header) << std::hex << c.magic;
    const Checksum f1 = prepare_wal_frame_into(frame, h, h.checksum(), 1, 0, page_1);
    EXPECT_EQ(f1, c.frame_1) << std::hex << c.magic;
    const Checksum f2 = prepare_wal_frame_into(frame, h, f1, 2, 2, page_2);
    EXPECT_EQ(f2, c.frame_2) << std::hex << c.magic;
    EXPECT_EQ(parse_wal_frame_header(frame).first.checksum(), c.frame_2);
    EXPECT_EQ(wal_checksum({0xFFFFFFFFu, 1}, std::span(page_1).first(72), h.checksum_le()), c.run_72)
        << std::hex << c.magic;
  }
}

TEST(WalFrame, PrepareAndParse) {
  WalHeader h{WAL_MAGIC_LE, WAL_FILE_FORMAT, 512, 0, 0xAABBCCDD, 0x01020304, 0, 0};
  h.seal();
  std::vector<uint8_t> page(512);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i);
  std::vector<uint8_t> frame(536);
  Checksum c = prepare_wal_frame_into(frame, h, h.checksum(), 9, 3, page);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 16),
            (std::vector<uint8_t>{0, 0, 0, 9, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4}));
  auto [fh, rest] = parse_wal_frame_header(frame);
  EXPECT_EQ(fh.page_number, 9u);
  EXPECT_EQ(fh.db_size, 3u);
  EXPECT_EQ(fh.checksum(), c);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()), page);
  Checksum expect = wal_checksum(wal_checksum(h.checksum(), std::span(frame).first(8), true), page, true);
  EXPECT_EQ(c, expect);
}

// A frame's checksum chained from any seed equals the chain step applied to its zero-seed
// checksum, so a run of frames can be checksummed again from their contents alone.
TEST(WalFrame, ChainFromZeroSeedContents) {
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (uint32_t page_size : {512u, 4096u, 65536u}) {
    for (uint32_t magic : {WAL_MAGIC_LE, WAL_MAGIC_BE}) {
      WalHeader h{magic, WAL_FILE_FORMAT, page_size, 0, 1, 2, 0, 0};
      h.seal();
      const WalFrameChain chain(page_size);
      std::vector<uint8_t> page(page_size), frame(page_size + WAL_FRAME_HEADER_SIZE);
      Checksum prev = h.checksum();
      for (int i = 0; i < 3; ++i) {
        for (auto& b : page) b = uint8_t(next() >> 24);
        const uint32_t page_number = next(), db_size = i == 2 ? next() : 0;
        const Checksum c = prepare_wal_frame_into(frame, h, prev, page_number, db_size, page);
        const Checksum content = prepare_wal_frame_into(frame, h, {0, 0}, page_number, db_size, page);
        EXPECT_EQ(chain.next(prev, content), c) << page_size << " " << magic;
        EXPECT_EQ(chain.content(prev, c), content) << page_size << " " << magic;
        prev = c;
      }
      // A seed with every bit set: the arithmetic wraps the same way.
      const Checksum full{0xFFFFFFFFu, 0xFFFFFFFFu};
      const Checksum content = prepare_wal_frame_into(frame, h, {0, 0}, 1, 0, page);
      EXPECT_EQ(chain.next(full, content), prepare_wal_frame_into(frame, h, full, 1, 0, page));
    }
  }
}

TEST(DatabaseIdentity, FromHeaderBytes) {
  std::vector<uint8_t> hdr(100, 0);
  const char magic[] = "SQLite format 3";
  std::copy(magic, magic + 16, hdr.begin());
  hdr[31] = 42;
  auto id = database_identity_from_header_bytes(hdr);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->db_size_pages, 42u);
  EXPECT_EQ(id->header_crc32c, crc32c(hdr));
  auto short_hdr = database_identity_from_header_bytes(std::span(hdr).first(99));
  ASSERT_FALSE(short_hdr.has_value());
  EXPECT_EQ(short_hdr.error().to_string(), "Corrupt database: database header must be at least 100 bytes, got 99");
  hdr[0] = 's';
  EXPECT_EQ(database_identity_from_header_bytes(hdr).error().to_string(),
            "Corrupt database: database header magic mismatch");
}

}  // namespace
}  // namespace vantu::core::storage::wal
