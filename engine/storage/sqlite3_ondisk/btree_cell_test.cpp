// Cell decoding on hand-built pages: payload limits, the local/overflow split at its boundaries,
// every cell kind, and damaged cells reported as Corrupt with their exact texts.
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::sqlite3_ondisk {
namespace {

// A page of `size` bytes with type byte `type` at 0 and `cell` copied at `pos`.
std::vector<uint8_t> page_with_cell(uint8_t type, size_t pos, const std::vector<uint8_t>& cell, size_t size = 4096) {
  std::vector<uint8_t> page(size, 0);
  page[0] = type;
  std::copy(cell.begin(), cell.end(), page.begin() + pos);
  return page;
}

std::vector<uint8_t> varints(std::initializer_list<uint64_t> vs) {
  std::vector<uint8_t> out;
  for (uint64_t v : vs) write_varint_to_vec(v, out);
  return out;
}

std::string err(const Result<BTreeCell>& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(BTreeCell, PayloadLimits) {
  EXPECT_EQ(payload_overflow_threshold_max(PageType::TableLeaf, 4096), 4061u);
  EXPECT_EQ(payload_overflow_threshold_max(PageType::TableInterior, 4096), 4061u);
  EXPECT_EQ(payload_overflow_threshold_max(PageType::IndexLeaf, 4096), 1002u);
  EXPECT_EQ(payload_overflow_threshold_max(PageType::IndexInterior, 4096), 1002u);
  EXPECT_EQ(payload_overflow_threshold_min(PageType::TableLeaf, 4096), 489u);
  EXPECT_EQ(payload_overflow_threshold_min(PageType::IndexLeaf, 4096), 489u);
}

TEST(BTreeCell, LocalSplitAtBoundaries) {
  struct Case { PageType type; uint64_t payload; size_t local; bool overflow; } cases[] = {
      {PageType::TableLeaf, 4061, 4061, false}, {PageType::TableLeaf, 4062, 489, true},
      {PageType::IndexLeaf, 1002, 1002, false}, {PageType::IndexLeaf, 1003, 489, true},
      {PageType::TableLeaf, 489 + 4092 + 100, 589, true},  // surplus fits under max local
      {PageType::IndexInterior, 100000, 489 + (100000 - 489) % 4092 <= 1002 ? 489 + (100000 - 489) % 4092 : 489, true},
  };
  for (auto c : cases) {
    const size_t pos = 8 + 2;
    std::vector<uint8_t> cell;
    if (c.type == PageType::IndexInterior) cell = {0, 0, 0, 7};
    auto head = c.type == PageType::TableLeaf ? varints({c.payload, 42}) : varints({c.payload});
    cell.insert(cell.end(), head.begin(), head.end());
    size_t local_at = cell.size();
    for (size_t i = 0; i < c.local; ++i) cell.push_back(uint8_t(i * 7));
    if (c.overflow) cell.insert(cell.end(), {0, 0, 0x12, 0x34});
    auto page = page_with_cell(uint8_t(c.type), pos, cell);
    auto r = read_btree_cell(page, 0, pos, 4096);
    ASSERT_TRUE(r.has_value()) << c.payload << ": " << err(r);
    std::span<const uint8_t> payload;
    std::optional<uint32_t> ovfl;
    uint64_t size = 0;
    std::visit(
        [&](const auto& cell_v) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(cell_v)>, TableInteriorCell>) {
            payload = cell_v.payload, ovfl = cell_v.first_overflow_page, size = cell_v.payload_size;
          }
        },
        *r);
    EXPECT_EQ(size, c.payload);
    EXPECT_EQ(payload.size(), c.local) << c.payload;
    EXPECT_EQ(payload.data(), page.data() + pos + local_at);
    EXPECT_EQ(ovfl, c.overflow ? std::optional<uint32_t>(0x1234) : std::nullopt);
    auto region = cell_raw_region(page, uint8_t(c.type), pos, 4096);
    ASSERT_TRUE(region.has_value()) << region.error().to_string();
    EXPECT_EQ(region->second, cell.size()) << c.payload;
  }
}

TEST(BTreeCell, EveryKind) {
  {
    auto page = page_with_cell(5, 100, {0, 0, 1, 2, 0x82, 0x2C});
    auto c = std::get<TableInteriorCell>(*read_btree_cell(page, 0, 100, 4096));
    EXPECT_EQ(c.left_child_page, 0x102u);
    EXPECT_EQ(c.rowid, 300);
    EXPECT_EQ(cell_raw_region(page, 5, 100, 4096)->second, 6u);
  }
  {
    auto cell = varints({3, ~0ull});  // row id -1 takes nine bytes
    cell.insert(cell.end(), {0xA, 0xB, 0xC});
    auto page = page_with_cell(13, 200, cell);
    auto c = std::get<TableLeafCell>(*read_btree_cell(page, 0, 200, 4096));
    EXPECT_EQ(c.rowid, -1);
    EXPECT_EQ(std::vector<uint8_t>(c.payload.begin(), c.payload.end()), (std::vector<uint8_t>{0xA, 0xB, 0xC}));
    EXPECT_EQ(*table_leaf_cell_rowid(page, 200), -1);
  }
  {
    // Page 1: the type byte sits after the database header.
    std::vector<uint8_t> page(4096, 0);
    page[100] = 10;
    page[300] = 1;
    page[301] = 0x55;
    auto c = std::get<IndexLeafCell>(*read_btree_cell(page, 100, 300, 4096));
    EXPECT_EQ(c.payload.size(), 1u);
    EXPECT_EQ(c.payload[0], 0x55);
    // The shortest leaf cell still occupies four bytes.
    EXPECT_EQ(cell_raw_region(page, 10, 300, 4096)->second, 4u);
  }
}

TEST(BTreeCell, DamagedCellsAreCorrupt) {
  struct Case { const char* what; uint8_t type; size_t pos; std::vector<uint8_t> cell; const char* message; } cases[] = {
      {"type 0", 0, 10, {}, "Corrupt database: Invalid page type: 0"},
      {"type 7", 7, 10, {}, "Corrupt database: Invalid page type: 7"},
      {"interior near end", 5, 4093, {}, "Corrupt database: cell offset 4093 out of bounds for page size 4096"},
      {"leaf past end", 13, 4097, {}, "Corrupt database: range 4097.. out of bounds for buffer size 4096"},
      {"truncated varint", 13, 4095, {0x81}, "Corrupt database: Invalid varint"},
      {"overflow region past end", 13, 4000, varints({5000, 1}),
       "Corrupt database: payload range 4003..4915 out of bounds for page size 4096"},
      // A payload under max local that runs off the page is damage, not an overflow pointer.
      {"local payload past end", 13, 4000, varints({200, 1}),
       "Corrupt database: payload range 4003..4203 out of bounds for page size 4096"},
  };
  for (const auto& c : cases) {
    auto page = page_with_cell(c.type, c.pos < 4096 ? c.pos : 10, c.cell);
    EXPECT_EQ(err(read_btree_cell(page, 0, c.pos, 4096)), c.message) << c.what;
  }
  auto page = page_with_cell(13, 10, varints({1, 1}));
  EXPECT_EQ(err(read_btree_cell(page, 0, 10, 20)), "Corrupt database: usable size 20 out of bounds for page size 4096");
  page[4095] = 0x81;
  EXPECT_EQ(cell_raw_region(page, 13, 4095, 4096).error().to_string(), "Corrupt database: Invalid varint");
  auto big = page_with_cell(10, 4090, varints({100}));
  EXPECT_EQ(cell_raw_region(big, 10, 4090, 4096).error().to_string(),
            "Corrupt database: cell region 4090..4191 out of bounds for page size 4096");
}

}  // namespace
}  // namespace vantu::core::storage::sqlite3_ondisk
