// Page cell operations: exact page layouts after placing cells in free blocks and gaps, after
// dropping cells next to free blocks and the content area, after both compaction paths; the exact
// Corrupt texts for damaged pages; the local/overflow split and overflow chains of built cells with
// every read held pending; and pages edited at random that libsqlite3 still accepts.
#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/btree/append.hpp"
#include "engine/storage/btree/free_block.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;
using testing::MemoryDb;

// ---- Hand-made page layouts ----

void put16(PageRef& p, size_t pos, size_t v) { p->get().write_u16_no_offset(pos, uint16_t(v)); }

// A table-leaf cell of exactly `total` bytes (total 2..129 or >= 131) for `rowid` < 128.
std::vector<uint8_t> tcell(uint8_t rowid, size_t total, uint8_t fill = 0) {
  const size_t payload = total <= 129 ? total - 2 : total - 3;
  std::vector<uint8_t> c;
  write_varint_to_vec(payload, c);
  c.push_back(rowid);
  for (size_t i = 0; i < payload; ++i) c.push_back(uint8_t(fill + i));
  EXPECT_EQ(c.size(), total);
  return c;
}

struct Layout {
  std::vector<std::pair<size_t, size_t>> cells;  // (offset, total length), in pointer order
  std::vector<std::pair<size_t, size_t>> free_blocks;
  size_t content = 0;
  uint8_t frag = 0;
};

// A table-leaf page of `page_size` bytes holding `l`; cell i has rowid i + 1 and fill byte 16 * i.
PageRef make_page_with(const Layout& l, size_t page_size = 512, int64_t id = 2) {
  PageRef p = pager::make_page(id);
  p->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(page_size, 0xEE)));
  p->set_loaded();
  auto& c = p->get();
  const size_t hdr = c.offset();
  c.write_u8(0, 13);
  c.write_u16(1, uint16_t(l.free_blocks.empty() ? 0 : l.free_blocks[0].first));
  c.write_u16(3, uint16_t(l.cells.size()));
  c.write_u16(5, uint16_t(l.content == 65536 ? 0 : l.content));
  c.write_u8(7, l.frag);
  for (size_t i = 0; i < l.cells.size(); ++i) {
    auto [off, len] = l.cells[i];
    put16(p, hdr + 8 + 2 * i, off);
    auto bytes = tcell(uint8_t(i + 1), len, uint8_t(16 * i));
    std::copy(bytes.begin(), bytes.end(), c.as_ptr().begin() + ptrdiff_t(off));
  }
  for (size_t i = 0; i < l.free_blocks.size(); ++i) {
    auto [off, size] = l.free_blocks[i];
    put16(p, off, i + 1 < l.free_blocks.size() ? l.free_blocks[i + 1].first : 0);
    put16(p, off + 2, size);
  }
  return p;
}

struct Shape {
  std::vector<size_t> pointers;
  std::vector<std::pair<size_t, size_t>> free_blocks;
  size_t content = 0;
  size_t frag = 0;
  bool operator==(const Shape&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  os << "pointers [";
  for (size_t p : s.pointers) os << p << " ";
  os << "] free [";
  for (auto [o, n] : s.free_blocks) os << o << ":" << n << " ";
  return os << "] content " << s.content << " frag " << s.frag;
}

Shape shape(const PageRef& p) {
  const auto& c = p->get();
  auto b = c.bytes();
  Shape s;
  const size_t hdr = c.offset() + c.header_size();
  for (size_t i = 0; i < c.cell_count(); ++i) s.pointers.push_back(size_t(b[hdr + 2 * i]) << 8 | b[hdr + 2 * i + 1]);
  size_t at = c.first_freeblock();
  for (int guard = 0; at != 0 && guard < 100; ++guard) {
    s.free_blocks.push_back({at, size_t(b[at + 2]) << 8 | b[at + 3]});
    at = size_t(b[at]) << 8 | b[at + 1];
  }
  s.content = c.cell_content_area();
  s.frag = c.num_frag_free_bytes();
  return s;
}

std::vector<uint8_t> bytes_at(const PageRef& p, size_t off, size_t len) {
  auto b = p->get().bytes();
  return std::vector<uint8_t>(b.begin() + ptrdiff_t(off), b.begin() + ptrdiff_t(off + len));
}

std::string error_text(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(CellOps, InitPage) {
  struct Case {
    int64_t id;
    PageType type;
    size_t page_size, usable;
    std::vector<uint8_t> header;
  } cases[] = {
      {2, PageType::TableLeaf, 512, 512, {13, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0}},
      {3, PageType::IndexInterior, 1024, 992, {2, 0, 0, 0, 0, 0x03, 0xE0, 0, 0, 0, 0, 0}},
      {1, PageType::TableLeaf, 4096, 4096, {13, 0, 0, 0, 0, 0x10, 0x00, 0, 0, 0, 0, 0}},
      {4, PageType::TableInterior, 65536, 65536, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    PageRef p = make_page_with(Layout{{}, {}, 0, 0}, c.page_size, c.id);
    p->overflow_cells.push_back({0, {1, 2, 3}});
    btree_init_page(*p, c.type, c.usable);
    EXPECT_TRUE(p->overflow_cells.empty());
    EXPECT_EQ(bytes_at(p, p->get().offset(), 12), c.header);
    EXPECT_EQ(*compute_free_space(*p, c.usable), c.usable - p->get().offset() - p->get().header_size());
  }
}

// Base for the free-block cases: c0 500..512, a free block 492..500, c1 440..492.
Layout free_block_layout(uint8_t frag) { return Layout{{{500, 12}, {440, 52}}, {{492, 8}}, 440, frag}; }

TEST(CellOps, InsertUsesFreeBlocksAndGap) {
  struct Case {
    const char* name;
    size_t len;
    uint8_t frag;
    size_t idx;
    size_t placed;
    Shape expected;
  } cases[] = {
      {"exact fit", 8, 0, 1, 492, {{500, 492, 440}, {}, 440, 0}},
      {"leftover 2 becomes fragments", 6, 0, 2, 492, {{500, 440, 492}, {}, 440, 2}},
      {"leftover 4 keeps the block", 4, 0, 0, 496, {{496, 500, 440}, {{492, 4}}, 440, 0}},
      {"short cell takes 4 bytes", 2, 0, 0, 496, {{496, 500, 440}, {{492, 4}}, 440, 0}},
      {"57 fragments still allow a fit", 5, 57, 1, 492, {{500, 492, 440}, {}, 440, 60}},
      {"58 fragments send the cell to the gap", 5, 58, 1, 435, {{500, 435, 440}, {{492, 8}}, 435, 58}},
      {"58 fragments, leftover 4", 2, 58, 1, 496, {{500, 496, 440}, {{492, 4}}, 440, 58}},
      {"too big for the block", 20, 0, 2, 420, {{500, 440, 420}, {{492, 8}}, 420, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(free_block_layout(c.frag));
    const size_t before = *compute_free_space(*p, 512);
    auto cell = tcell(9, c.len, 0x70);
    ASSERT_EQ(error_text(insert_into_cell(*p, cell, c.idx, 512)), "ok");
    EXPECT_EQ(shape(p), c.expected);
    EXPECT_EQ(bytes_at(p, c.placed, c.len), cell);
    EXPECT_EQ(*compute_free_space(*p, 512), before - std::max<size_t>(c.len, 4) - 2);
    // The cells that were there keep their bytes.
    EXPECT_EQ(bytes_at(p, 500, 12), tcell(1, 12, 0));
    EXPECT_EQ(bytes_at(p, 440, 52), tcell(2, 52, 16));
  }
}

TEST(CellOps, InsertCompactsWhenTheGapIsTooSmall) {
  struct Case {
    const char* name;
    Layout layout;
    size_t idx;
    Shape expected;
    std::vector<std::pair<size_t, size_t>> moved;  // (new offset, length) of each old cell, in pointer order
  } cases[] = {
      {"one free block: fast path",
       {{{312, 200}, {40, 252}}, {{292, 20}}, 40, 0},
       2,
       {{312, 60, 30}, {}, 30, 0},
       {{312, 200}, {60, 252}}},
      {"two free blocks: fast path",
       {{{322, 190}, {302, 10}, {40, 252}}, {{292, 10}, {312, 10}}, 40, 0},
       3,
       {{322, 312, 60, 30}, {}, 30, 0},
       {{322, 190}, {312, 10}, {60, 252}}},
      {"three free blocks: full compaction",
       {{{40, 232}, {320, 192}, {300, 12}, {280, 12}}, {{272, 8}, {292, 8}, {312, 8}}, 40, 0},
       4,
       {{64, 320, 308, 296, 34}, {}, 34, 0},
       {{64, 232}, {320, 192}, {308, 12}, {296, 12}}},
      {"fragments above the limit: full compaction",
       {{{315, 197}, {40, 250}}, {{290, 20}}, 40, 5},
       0,
       {{35, 315, 65}, {}, 35, 0},
       {{315, 197}, {65, 250}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(c.layout);
    std::vector<std::vector<uint8_t>> old;
    for (size_t i = 0; i < c.layout.cells.size(); ++i)
      old.push_back(bytes_at(p, c.layout.cells[i].first, c.layout.cells[i].second));
    auto cell = tcell(9, 30, 0x70);
    ASSERT_EQ(error_text(insert_into_cell(*p, cell, c.idx, 512)), "ok");
    EXPECT_EQ(shape(p), c.expected);
    for (size_t i = 0; i < c.moved.size(); ++i) EXPECT_EQ(bytes_at(p, c.moved[i].first, c.moved[i].second), old[i]);
    EXPECT_EQ(bytes_at(p, c.expected.content, 30), cell);
  }
}

TEST(CellOps, InsertIntoAFullPageKeepsTheCellAside) {
  // Free space of exactly len + 1: the cell and its pointer do not fit.
  PageRef p = make_page_with(Layout{{{38, 474}}, {}, 38, 0});
  ASSERT_EQ(*compute_free_space(*p, 512), 28u);
  auto cell = tcell(9, 27);
  ASSERT_EQ(error_text(insert_into_cell(*p, cell, 1, 512)), "ok");
  ASSERT_EQ(p->overflow_cells.size(), 1u);
  EXPECT_EQ(p->overflow_cells[0].index, 1u);
  EXPECT_EQ(p->overflow_cells[0].payload, cell);
  EXPECT_EQ(shape(p), (Shape{{38}, {}, 38, 0}));
  // Once a page has overflow cells every further cell goes aside too, even a small one.
  ASSERT_EQ(error_text(insert_into_cell(*p, tcell(10, 4), 2, 512)), "ok");
  EXPECT_EQ(p->overflow_cells.size(), 2u);
  EXPECT_EQ(shape(p), (Shape{{38}, {}, 38, 0}));
  // A cell of exactly free - 2 bytes fits.
  p->overflow_cells.clear();
  ASSERT_EQ(error_text(insert_into_cell(*p, tcell(9, 26), 1, 512)), "ok");
  EXPECT_EQ(shape(p), (Shape{{38, 12}, {}, 12, 0}));
}

// Cells at 400(20) 420(20), free 440(20), cells 460(20) 480(12) 492(20).
Layout drop_layout() { return Layout{{{400, 20}, {420, 20}, {460, 20}, {480, 12}, {492, 20}}, {{440, 20}}, 400, 0}; }

TEST(CellOps, DropCellCoalesces) {
  struct Case {
    const char* name;
    Layout layout;
    size_t idx;
    Shape expected;
  } cases[] = {
      {"merges with the next block", drop_layout(), 1, {{400, 460, 480, 492}, {{420, 40}}, 400, 0}},
      {"merges with the previous block", drop_layout(), 2, {{400, 420, 480, 492}, {{440, 40}}, 400, 0}},
      {"grows the gap at the content start", drop_layout(), 0, {{420, 460, 480, 492}, {{440, 20}}, 420, 0}},
      {"links after a distant block", drop_layout(), 3, {{400, 420, 460, 492}, {{440, 20}, {480, 12}}, 400, 0}},
      {"merges with both neighbours",
       {{{400, 20}, {440, 20}, {480, 32}}, {{420, 20}, {460, 20}}, 400, 0},
       1,
       {{400, 480}, {{420, 60}}, 400, 0}},
      {"absorbs the fragment before it",
       {{{400, 20}, {420, 20}, {460, 20}, {480, 32}}, {{440, 18}}, 400, 2},
       2,
       {{400, 420, 480}, {{440, 40}}, 400, 0}},
      {"absorbs the fragment after it",
       {{{400, 20}, {420, 18}, {460, 20}, {480, 32}}, {{440, 20}}, 400, 2},
       1,
       {{400, 460, 480}, {{420, 40}}, 400, 0}},
      {"content start merges through the next block",
       {{{400, 20}, {440, 20}, {480, 32}}, {{420, 20}, {460, 20}}, 400, 0},
       0,
       {{440, 480}, {{460, 20}}, 440, 0}},
      {"the last cell empties the page", {{{500, 12}}, {{480, 20}}, 480, 3}, 0, {{}, {}, 512, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(c.layout);
    const size_t before = *compute_free_space(*p, 512);
    const size_t len = c.layout.cells[c.idx].second;
    ASSERT_EQ(error_text(drop_cell(*p, c.idx, 512)), "ok");
    EXPECT_EQ(shape(p), c.expected);
    EXPECT_EQ(*compute_free_space(*p, 512), c.layout.cells.size() == 1 ? 504 : before + len + 2);
  }
}

// Dropping a cell (located by drop_cell, or given as its region to drop_cell_region or to
// drop_cell_region_within) gives the page freeing its range with free_cell_range and closing its
// pointer slot gives, bytes and error texts alike: over pages of cells, free blocks and fragments in every arrangement (blocks touching
// the cell from either side, the cell at the content start, blocks only above or only below it),
// some with a damaged header or free-block list.
TEST(CellOps, DropCellMatchesFreeingItsRange) {
  enum class Damage { None, NoFragments, LongFirstBlock, FirstBlockLinksBack, FirstBlockBelowContent };
  std::mt19937_64 rng(11);
  size_t compared = 0, failed = 0, bounded_drops = 0, kept_after_decline = 0;
  for (int round = 0; round < 400; ++round) {
    const Damage damage = round % 4 == 3 ? Damage(1 + rng() % 4) : Damage::None;
    Layout l;
    size_t at = 120 + rng() % 200;
    l.content = at;
    size_t frag = 0;
    while (at < 512) {
      const size_t room = 512 - at;
      const int kind = int(rng() % 6);
      if (kind == 0 && room >= 8) {
        const size_t n = std::min<size_t>(4 + rng() % 20, room - 4);
        l.free_blocks.push_back({at, n});
        at += n;
      } else if (kind == 1 && room >= 8 && frag < 50) {
        const size_t n = 1 + rng() % 3;
        frag += n;
        at += n;
      } else {
        const size_t n = room < 48 ? room : 4 + rng() % 40;
        l.cells.push_back({at, n});
        at += n;
      }
    }
    l.frag = uint8_t(frag);
    if (l.cells.size() < 2) continue;
    std::shuffle(l.cells.begin(), l.cells.end(), rng);
    auto damaged = [&](PageRef p) {
      const size_t first = p->get().first_freeblock();
      if (damage == Damage::NoFragments) p->get().write_u8(7, 0);
      if (damage == Damage::LongFirstBlock && first != 0) put16(p, first + 2, 512 - first + 8);
      if (damage == Damage::FirstBlockLinksBack && first != 0) put16(p, first, first);
      if (damage == Damage::FirstBlockBelowContent && first != 0) p->get().write_u16(5, uint16_t(first + 1));
      return p;
    };
    for (size_t idx = 0; idx < l.cells.size(); ++idx) {
      SCOPED_TRACE(fmt::format("round {} cell {}", round, idx));
      PageRef got = damaged(make_page_with(l));
      PageRef by_region = damaged(make_page_with(l));
      PageRef want = damaged(make_page_with(l));
      const auto [off, len] = l.cells[idx];
      (void)compute_free_space(*got, 512);  // kept by the page when it measures cleanly
      (void)compute_free_space(*by_region, 512);
      const Result<void> dropped = drop_cell(*got, idx, 512);
      const Result<void> dropped_region = drop_cell_region(*by_region, idx, off, len, 512);
      Result<void> freed = free_cell_range(*want, off, len, 512);
      if (freed) {
        auto& c = want->get();
        const size_t slot = 8 + 2 * idx, count = c.cell_count();
        std::vector<uint8_t> rest = bytes_at(want, slot + 2, 2 * (count - idx - 1));
        for (size_t i = 0; i < rest.size(); ++i) c.write_u8(slot + i, rest[i]);
        c.write_u16(3, uint16_t(count - 1));
      }
      ASSERT_EQ(error_text(dropped), error_text(freed));
      ASSERT_EQ(error_text(dropped_region), error_text(freed));
      // The drop bounded by the free space it leaves, that space kept beforehand or measured on
      // its way: done exactly when it stays within the bound, as the checked drop does it; a page
      // that does not measure cleanly is never touched.
      for (const bool kept_before : {true, false}) {
        for (const size_t short_by : {0, 1}) {
          PageRef p = damaged(make_page_with(l));
          const Result<size_t> before = compute_free_space(*p, 512);
          if (!kept_before) p->get().buffer.forget_free_space();
          const size_t after = before ? *before + std::max<size_t>(len, 4) + 2 : 0;
          const std::vector<uint8_t> untouched = bytes_at(p, 0, 512);
          if (!drop_cell_region_within(*p, idx, off, len, before ? after - short_by : 512, 512)) {
            EXPECT_EQ(bytes_at(p, 0, 512), untouched);
            // Any free space the page keeps is still the one measured.
            const std::optional<size_t> kept = p->get().buffer.known_free_space(512);
            if (kept) {
              EXPECT_EQ(kept, before.value_or(0));
              ++kept_after_decline;
            }
            continue;
          }
          ++bounded_drops;
          ASSERT_TRUE(before.has_value() && dropped.has_value() && short_by == 0);
          EXPECT_EQ(bytes_at(p, 0, 512), bytes_at(want, 0, 512)) << shape(p) << " vs " << shape(want);
          EXPECT_EQ(p->get().buffer.known_free_space(512), after);
        }
      }
      ++compared;
      failed += !dropped;
      if (!dropped) continue;
      for (PageRef& p : {std::ref(got), std::ref(by_region)}) {
        EXPECT_EQ(bytes_at(p, 0, 512), bytes_at(want, 0, 512)) << shape(p) << " vs " << shape(want);
        // The free space kept across the drop is the one measured afresh.
        const Result<size_t> kept = compute_free_space(*p, 512);
        p->get().buffer.forget_free_space();
        const Result<size_t> measured = compute_free_space(*p, 512);
        ASSERT_EQ(kept.has_value(), measured.has_value());
        if (kept) { EXPECT_EQ(*kept, *measured); }
      }
    }
  }
  // Both outcomes are met often.
  EXPECT_GT(compared, 2000u);
  EXPECT_GT(failed, 100u);
  EXPECT_GT(compared - failed, 1500u);
  EXPECT_GT(bounded_drops, 3000u);
  EXPECT_GT(kept_after_decline, 3000u);
}

// A page whose cell count runs its pointer array past the usable space is Corrupt for every edit
// of one cell, reported before any byte changes: a drop by region, a rewrite of the same size, one
// growing at the content start and one growing into the free block after it.
TEST(CellOps, CellEditsCheckThePointerArray) {
  struct Case {
    const char* name;
    std::function<Result<void>(Page&)> op;
  } cases[] = {
      {"drop by region", [](Page& p) { return drop_cell_region(p, 1, 420, 20, 512); }},
      {"rewrite of the same size", [](Page& p) { return replace_cell(p, 1, 420, 20, tcell(9, 20), 512); }},
      {"first cell grows into the gap", [](Page& p) { return replace_cell(p, 0, 400, 20, tcell(9, 24), 512); }},
      {"grows into the block after it", [](Page& p) { return replace_cell(p, 1, 420, 20, tcell(9, 30), 512); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(drop_layout());
    p->get().write_u16(3, 253);  // pointers end at 8 + 2 * 253 = 514
    (void)compute_free_space(*p, 512);
    const std::vector<uint8_t> before = bytes_at(p, 0, 512);
    EXPECT_EQ(error_text(c.op(*p)),
              "Corrupt database: drop_cell: cell pointer array beyond usable space: first_cell=514 usable_space=512");
    EXPECT_EQ(bytes_at(p, 0, 512), before);
  }
}

TEST(CellOps, ShortCellsTakeFourBytesEverywhere) {
  // A 2-byte cell (empty payload) placed in the gap, dropped, placed again after compaction.
  PageRef p = make_page_with(Layout{{{500, 12}}, {}, 500, 0});
  auto tiny = tcell(7, 2);
  ASSERT_EQ(error_text(insert_into_cell(*p, tiny, 0, 512)), "ok");
  EXPECT_EQ(shape(p), (Shape{{496, 500}, {}, 496, 0}));
  ASSERT_EQ(error_text(insert_into_cell(*p, tcell(8, 12), 0, 512)), "ok");
  EXPECT_EQ(shape(p), (Shape{{484, 496, 500}, {}, 484, 0}));
  ASSERT_EQ(error_text(drop_cell(*p, 1, 512)), "ok");
  EXPECT_EQ(shape(p), (Shape{{484, 500}, {{496, 4}}, 484, 0}));
  ASSERT_EQ(error_text(defragment_page(*p, 512, -1)), "ok");
  EXPECT_EQ(shape(p), (Shape{{488, 500}, {}, 488, 0}));
  // Compaction keeps 4 bytes for a short cell.
  ASSERT_EQ(error_text(insert_into_cell(*p, tiny, 1, 512)), "ok");
  ASSERT_EQ(error_text(defragment_page(*p, 512, -1)), "ok");
  EXPECT_EQ(shape(p), (Shape{{488, 484, 500}, {}, 484, 0}));
  EXPECT_EQ(bytes_at(p, 484, 2), tiny);
  EXPECT_EQ(error_text(free_cell_range(*p, 484, 3, 512)), "Corrupt database: free_cell_range: minimum cell size is 4");
}

TEST(CellOps, DefragmentPaths) {
  // Full compaction of unsorted pointers with fragments; the fast path leaves fragments alone.
  Layout l{{{40, 232}, {320, 192}, {300, 12}, {280, 12}}, {{272, 8}, {292, 8}, {312, 8}}, 40, 0};
  PageRef full = make_page_with(l);
  ASSERT_EQ(error_text(defragment_page(*full, 512, -1)), "ok");
  EXPECT_EQ(shape(full), (Shape{{64, 320, 308, 296}, {}, 64, 0}));
  EXPECT_EQ(bytes_at(full, 64, 232), tcell(1, 232, 0));
  EXPECT_EQ(bytes_at(full, 296, 12), tcell(4, 12, 48));

  Layout two{{{322, 188}, {302, 10}, {40, 252}}, {{292, 10}, {312, 10}}, 40, 2};
  PageRef fast = make_page_with(two);
  ASSERT_EQ(error_text(defragment_page(*fast, 512, 4)), "ok");
  EXPECT_EQ(shape(fast), (Shape{{322, 312, 60}, {}, 60, 2}));
  EXPECT_EQ(bytes_at(fast, 60, 252), tcell(3, 252, 32));
  EXPECT_EQ(bytes_at(fast, 312, 10), tcell(2, 10, 16));

  // Limit 0 with fragments present: full compaction clears them.
  PageRef zero = make_page_with(two);
  ASSERT_EQ(error_text(defragment_page(*zero, 512, 0)), "ok");
  EXPECT_EQ(shape(zero), (Shape{{324, 314, 62}, {}, 62, 0}));

  // No free blocks and few fragments: nothing to do. No cells: reset.
  PageRef none = make_page_with(Layout{{{500, 12}}, {}, 500, 3});
  ASSERT_EQ(error_text(defragment_page(*none, 512, 4)), "ok");
  EXPECT_EQ(shape(none), (Shape{{500}, {}, 500, 3}));
  PageRef empty = make_page_with(Layout{{}, {{480, 20}}, 470, 3});
  ASSERT_EQ(error_text(defragment_page(*empty, 512, 4)), "ok");
  EXPECT_EQ(shape(empty), (Shape{{}, {}, 512, 0}));
}

TEST(CellOps, ManyFreeBlocksSlideLikeFullCompaction) {
  // Pages with three or more free blocks and few fragments: the content slides over the blocks and
  // every cell ends where full compaction puts it, with its bytes; fragments stay counted.
  struct Case {
    const char* name;
    Layout layout;
    Shape expected;
  };
  const std::vector<Case> cases{
      {"three blocks, pointers out of order",
       Layout{{{126, 386}, {70, 30}, {40, 20}, {108, 12}}, {{60, 10}, {100, 8}, {120, 6}}, 40, 0},
       Shape{{126, 84, 64, 114}, {}, 64, 0}},
      {"five blocks, one at the content area's start",
       Layout{{{472, 40}, {420, 40}, {300, 100}, {200, 60}, {100, 80}},
              {{60, 40}, {180, 20}, {260, 40}, {400, 20}, {460, 12}},
              60,
              0},
       Shape{{472, 432, 332, 272, 192}, {}, 192, 0}},
      {"four blocks with fragments",
       Layout{{{500, 12}, {480, 10}, {464, 16}, {440, 17}, {400, 30}},
              {{390, 10}, {430, 10}, {460, 4}, {490, 10}},
              390,
              3},
       Shape{{500, 490, 474, 454, 424}, {}, 424, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef slid = make_page_with(c.layout);
    std::vector<std::vector<uint8_t>> cells;
    for (auto [off, len] : c.layout.cells) cells.push_back(bytes_at(slid, off, len));
    const size_t free_before = *compute_free_space(*slid, 512);
    ASSERT_EQ(error_text(defragment_page(*slid, 512, 4)), "ok");
    EXPECT_EQ(shape(slid), c.expected);
    for (size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(bytes_at(slid, c.expected.pointers[i], cells[i].size()), cells[i]) << "cell " << i;
    }
    EXPECT_EQ(*compute_free_space(*slid, 512), free_before);
    if (c.layout.frag == 0) {
      PageRef full = make_page_with(c.layout);
      ASSERT_EQ(error_text(defragment_page(*full, 512, -1)), "ok");
      EXPECT_EQ(shape(full), c.expected);
    }
  }
}

// Long pointer arrays (read eight pointers at a time, the rest one by one) on pages with several
// free blocks: sliding puts every cell where full compaction does; a pointer below the content
// area, inside a block or past the page, in either part of the array, makes the page go to full
// compaction untouched by the slide, so both give the same page or the same error.
TEST(CellOps, SlideOverBlocksChecksEveryPointerOfALongArray) {
  // 12-byte cells packed down from the page end, with blocks between some of them: `cells` cells
  // from the top, a block of `block` bytes after every count in `after`.
  auto layout = [](size_t cells) {
    const std::vector<std::pair<size_t, size_t>> after{{3, 4}, {12, 20}, {20, 8}, {25, 12}};
    Layout l;
    size_t top = 512;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < cells; ++i) {
      for (auto [n, block] : after)
        if (n == i) {
          top -= block;
          l.free_blocks.insert(l.free_blocks.begin(), {top, block});
        }
      top -= 12;
      offsets.push_back(top);
    }
    for (size_t i = 0; i < cells; ++i) l.cells.push_back({offsets[(i * 7) % cells], 12});
    l.content = top;
    return l;
  };
  // Blocks of the 31-cell page: [168, 180), [240, 248), [344, 364) and [472, 476); content at 96.
  struct Case {
    const char* name;
    size_t cells;
    std::optional<size_t> damaged;  // the pointer slot given `bad`
    size_t bad;
  } cases[] = {
      {"sixteen pointers, all in the eight-wide part", 16, std::nullopt, 0},
      {"thirty-one pointers with a tail", 31, std::nullopt, 0},
      {"inside a block, eight-wide part", 31, 5, 172},
      {"at a block's start, eight-wide part", 31, 12, 240},
      {"inside the last block, tail", 31, 29, 473},
      {"below the content area, eight-wide part", 31, 20, 90},
      {"past the page, eight-wide part", 31, 2, 520},
      {"past the page, tail", 31, 30, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout l = layout(c.cells);
    if (c.cells == 31) {
      ASSERT_EQ(l.content, 96u);
      ASSERT_EQ(l.free_blocks, (std::vector<std::pair<size_t, size_t>>{{168, 12}, {240, 8}, {344, 20}, {472, 4}}));
    }
    PageRef slid = make_page_with(l), full = make_page_with(l);
    if (c.damaged) {
      put16(slid, 8 + 2 * *c.damaged, c.bad);
      put16(full, 8 + 2 * *c.damaged, c.bad);
    }
    const std::string got = error_text(defragment_page(*slid, 512, 4));
    const std::string want = error_text(defragment_page(*full, 512, -1));
    EXPECT_EQ(got, want);
    if (!c.damaged) {
      ASSERT_EQ(got, "ok");
      EXPECT_EQ(shape(slid), shape(full));
      EXPECT_TRUE(shape(slid).free_blocks.empty());
      for (size_t i = 0; i < c.cells; ++i) {
        const size_t ord = size_t(std::find(l.cells.begin(), l.cells.end(), l.cells[i]) - l.cells.begin());
        EXPECT_EQ(bytes_at(slid, shape(slid).pointers[i], 12), tcell(uint8_t(ord + 1), 12, uint8_t(16 * ord))) << i;
      }
    } else if (got == "ok") {
      EXPECT_EQ(bytes_at(slid, 0, 512), bytes_at(full, 0, 512));
    }
  }
}

// Full compaction of pages whose pointers are in no order: every cell lands where packing the cells
// against the page end in descending-offset order puts it, with its bytes, whatever the page size,
// the cells' lengths (short cells take 4 bytes, long ones span many 64-byte runs) and the gaps
// between them; cells that overlap anywhere (within a 64-byte run, across two, one inside another)
// are Corrupt and leave the page as it was.
TEST(CellOps, CompactionOfUnorderedPointersPacksByOffset) {
  struct Case {
    size_t page_size;
    std::vector<size_t> lengths;  // cycled through, cells placed from the page end down
    size_t max_gap;
  } cases[] = {
      {512, {2, 3, 12, 63, 64, 65}, 9},
      {4096, {40, 41, 45, 47, 52}, 70},
      {4096, {129, 131, 300, 2, 64}, 130},
      {65536, {1000, 4, 131, 5000, 64, 2}, 300},
      {65536, {8, 9}, 0},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(fmt::format("page {} round {}", c.page_size, round));
      const size_t u = c.page_size;
      Layout l;
      size_t top = u;
      for (size_t i = 0; i < 100; ++i) {
        const size_t len = c.lengths[(i + size_t(round)) % c.lengths.size()];
        const size_t gap = c.max_gap ? rng() % (c.max_gap + 1) : 0;
        if (top < len + gap + 8 + 2 * (l.cells.size() + 1) + 64) break;
        top -= gap + std::max<size_t>(len, 4);
        l.cells.push_back({top, len});
      }
      std::shuffle(l.cells.begin(), l.cells.end(), rng);
      l.content = top;
      PageRef p = make_page_with(l, u);
      ASSERT_EQ(error_text(defragment_page(*p, u, -1)), "ok");

      std::vector<size_t> by_offset(l.cells.size());
      for (size_t i = 0; i < by_offset.size(); ++i) by_offset[i] = i;
      std::sort(by_offset.begin(), by_offset.end(), [&](size_t a, size_t b) { return l.cells[a].first > l.cells[b].first; });
      Shape want{std::vector<size_t>(l.cells.size()), {}, u, 0};
      for (size_t i : by_offset) {
        want.content -= std::max<size_t>(l.cells[i].second, 4);
        want.pointers[i] = want.content;
      }
      ASSERT_EQ(shape(p), want);
      for (size_t i = 0; i < l.cells.size(); ++i)
        ASSERT_EQ(bytes_at(p, want.pointers[i], l.cells[i].second), tcell(uint8_t(i + 1), l.cells[i].second, uint8_t(16 * i)))
            << "cell " << i;
    }
  }

  struct Overlap {
    const char* name;
    std::vector<std::pair<size_t, size_t>> cells;
  } overlaps[] = {
      {"within one run", {{300, 12}, {460, 12}, {305, 12}}},
      {"across two runs", {{460, 12}, {120, 12}, {130, 12}}},
      {"one inside a long one", {{200, 12}, {130, 200}, {480, 12}}},
      {"same offset", {{480, 12}, {400, 12}, {480, 12}}},
      {"short cells' four bytes", {{490, 12}, {300, 2}, {302, 2}}},
  };
  for (const Overlap& o : overlaps) {
    SCOPED_TRACE(o.name);
    PageRef p = make_page_with(Layout{o.cells, {}, 120, 0});
    const auto before = bytes_at(p, 0, 512);
    EXPECT_FALSE(defragment_page(*p, 512, -1).has_value());
    EXPECT_EQ(bytes_at(p, 0, 512), before);
  }
}

// Closing two free blocks on a page with many cells: every pointer moves by the blocks above its
// cell, whatever its place in the pointer array; a pointer past the page is reported wherever it is,
// and the page is left as it was.
TEST(CellOps, FastCompactionMovesEveryPointerOfALongArray) {
  // 12-byte cells below the first block [220, 240), between it and the second [288, 312), and above.
  std::vector<size_t> offsets;
  for (size_t at = 100; at < 220; at += 12) offsets.push_back(at);
  for (size_t at = 240; at < 288; at += 12) offsets.push_back(at);
  for (size_t at = 312; at + 12 <= 512; at += 12) offsets.push_back(at);
  ASSERT_EQ(offsets.size(), 30u);
  Layout l{{}, {{220, 20}, {288, 24}}, 100, 2};
  for (size_t i = 0; i < offsets.size(); ++i) l.cells.push_back({offsets[(i * 7) % offsets.size()], 12});
  auto moved = [](size_t at) { return at < 220 ? at + 44 : at < 288 ? at + 24 : at; };

  for (std::optional<size_t> bad : {std::optional<size_t>(), std::optional<size_t>(3), std::optional<size_t>(20),
                                    std::optional<size_t>(29)}) {
    SCOPED_TRACE(bad ? int(*bad) : -1);
    PageRef page = make_page_with(l);
    if (bad) put16(page, 8 + 2 * *bad, 600);
    const auto before = bytes_at(page, 0, 512);
    const std::string got = error_text(defragment_page_fast(*page, 512, 220, 288));
    if (bad) {
      EXPECT_EQ(got, "Corrupt database: defragment_page_fast: shifted cell pointer beyond usable space: "
                     "new_offset=600 usable_space=512");
      EXPECT_EQ(bytes_at(page, 0, 512), before);
      continue;
    }
    ASSERT_EQ(got, "ok");
    Shape want{{}, {}, 144, 2};
    for (const auto& [at, len] : l.cells) want.pointers.push_back(moved(at));
    EXPECT_EQ(shape(page), want);
    for (size_t i = 0; i < l.cells.size(); ++i)
      EXPECT_EQ(bytes_at(page, moved(l.cells[i].first), 12), tcell(uint8_t(i + 1), 12, uint8_t(16 * i))) << i;
  }
}

TEST(CellOps, ComputeFreeSpaceReportsDamage) {
  struct Case {
    Layout layout;
    size_t cell_count_override;  // 0: keep
    size_t usable;
    const char* message;
  } cases[] = {
      {{{{500, 12}}, {}, 500, 0}, 300, 512,
       "compute_free_space: first_cell beyond usable space: first_cell=608 usable_space=512"},
      {{{{500, 12}}, {}, 510, 0}, 0, 500,
       "compute_free_space: cell content area beyond usable space: cell_content_area_start=510 usable_space=500"},
      {{{{500, 12}}, {{450, 8}}, 500, 0}, 0, 512,
       "compute_free_space: first freeblock before content area: first_freeblock=450 cell_content_area_start=500"},
      {{{{500, 12}}, {{498, 2}}, 400, 0}, 0, 500,
       "compute_free_space: freeblock header out of bounds: cur_freeblock_ptr=498 usable_space=500"},
      {{{{500, 12}}, {{420, 2}}, 400, 0}, 0, 512, "compute_free_space: freeblock too small: cur_freeblock_ptr=420 size=2"},
      {{{{500, 12}}, {{420, 100}}, 400, 0}, 0, 512,
       "compute_free_space: freeblock extends beyond page: cur_freeblock_ptr=420 size=100 usable_space=512"},
      {{{{500, 12}}, {{420, 10}, {433, 10}}, 400, 0}, 0, 512,
       "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr=420 size=10 next=433"},
      {{{{500, 12}}, {}, 400, 200}, 0, 512,
       "compute_free_space: free space greater than usable space: free_space_bytes=600 usable_space=512"},
      {{{{500, 12}}, {}, 20, 0}, 10, 512,
       "compute_free_space: free space underflow: free_space_bytes=20 first_cell=28 usable_space=512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PageRef p = make_page_with(c.layout);
    if (c.cell_count_override) p->get().write_u16(3, uint16_t(c.cell_count_override));
    auto before = bytes_at(p, 0, 512);
    auto r = compute_free_space(*p, c.usable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), std::string("Corrupt database: ") + c.message);
    // Every operation that needs the free space reports the same damage and changes nothing.
    EXPECT_EQ(error_text(insert_into_cell(*p, tcell(9, 8), 0, c.usable)), std::string("Corrupt database: ") + c.message);
    EXPECT_EQ(bytes_at(p, 0, 512), before);
    EXPECT_TRUE(p->overflow_cells.empty());
  }
}

TEST(CellOps, DamagedPagesAreCorruptNotFatal) {
  struct Case {
    const char* name;
    Layout layout;
    std::function<Result<void>(Page&)> op;
    const char* message;
  } cases[] = {
      {"free range before content", {{{500, 12}}, {}, 500, 0},
       [](Page& p) { return free_cell_range(p, 480, 8, 512); },
       "free_cell_range: free block before content area: offset=480 cell_content_area=500"},
      {"free range beyond usable", {{{500, 12}}, {}, 400, 0},
       [](Page& p) { return free_cell_range(p, 509, 8, 512); },
       "free_cell_range: start offset beyond usable space: offset=509 usable_space=512"},
      {"free range end beyond usable", {{{500, 12}}, {}, 400, 0},
       [](Page& p) { return free_cell_range(p, 500, 20, 512); },
       "free_cell_range: freed range extends beyond usable space: offset=500 len=20 end=520 usable_space=512"},
      {"overlapping previous block", {{{500, 12}}, {{420, 30}}, 400, 0},
       [](Page& p) { return free_cell_range(p, 440, 8, 512); },
       "free_cell_range: previous block overlap: prev_end=450 offset=440"},
      {"freeing a free block again", {{{500, 12}}, {{420, 30}}, 400, 0},
       [](Page& p) { return free_cell_range(p, 420, 8, 512); },
       "free_cell_range: freed range overlaps a free block: offset=420 end=428 next_block=420"},
      {"fragments missing", {{{500, 12}}, {{420, 20}}, 400, 0},
       [](Page& p) { return free_cell_range(p, 442, 8, 512); },
       "free_cell_range: invalid fragmentation count: removed_fragmentation=2 num_frag_free_bytes=0"},
      {"unordered list", {{{500, 12}}, {{420, 8}, {410, 8}}, 400, 0},
       [](Page& p) { return free_cell_range(p, 480, 8, 512); },
       "free_cell_range: freeblocks not in ascending order: next_block=410 prev_block=Some(420)"},
      {"fast: blocks out of order", {{{500, 12}}, {}, 400, 0},
       [](Page& p) { return defragment_page_fast(p, 512, 420, 410); },
       "defragment_page_fast: first freeblock must be before second freeblock: freeblock_1st=420 freeblock_2nd=410"},
      {"fast: overlapping blocks", {{{500, 12}}, {{420, 20}, {430, 8}}, 400, 0},
       [](Page& p) { return defragment_page_fast(p, 512, 420, 430); },
       "defragment_page_fast: overlapping freeblocks: freeblock_1st=420 freeblock_1st_size=20 freeblock_2nd=430"},
      {"fast: first block too long", {{{500, 12}}, {{480, 40}}, 400, 0},
       [](Page& p) { return defragment_page_fast(p, 512, 480, 0); },
       "defragment_page_fast: first freeblock extends beyond usable space: freeblock_1st=480 freeblock_1st_size=40 "
       "usable_space=512"},
      {"full: overlapping cells", {{{470, 20}, {480, 20}}, {}, 470, 0},
       [](Page& p) { return defragment_page(p, 512, -1); },
       "corrupt page detected during defragmentation | new_offset=472, first_cell_content_byte=12, old_offset=470, "
       "cell_size=20, usable_space=512"},
      {"insert: block beyond the page end", {{{500, 12}}, {{420, 20}}, 400, 0},
       [](Page& p) {
         p.get().write_u16_no_offset(422, 200);  // a size that runs past the page
         return insert_into_cell(p, tcell(9, 8), 0, 512);
       },
       "compute_free_space: freeblock extends beyond page: cur_freeblock_ptr=420 size=200 usable_space=512"},
      {"drop: cell running past the page", {{{500, 12}}, {}, 500, 0},
       [](Page& p) {
         p.get().write_u8(500, 40);  // payload length now reaches beyond the page
         return drop_cell(p, 0, 512);
       },
       "cell region 500..542 out of bounds for page size 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(c.layout);
    EXPECT_EQ(error_text(c.op(*p)), std::string("Corrupt database: ") + c.message);
  }
  // A failed compaction leaves every byte as it was.
  PageRef p = make_page_with(Layout{{{470, 20}, {300, 20}, {480, 20}}, {}, 300, 0});
  auto before = bytes_at(p, 0, 512);
  EXPECT_FALSE(defragment_page(*p, 512, -1).has_value());
  EXPECT_EQ(bytes_at(p, 0, 512), before);
}

TEST(CellOps, PageOneHeaderIsAt100) {
  Layout l{{{500, 12}}, {{480, 20}}, 470, 0};
  PageRef p = make_page_with(l, 512, 1);
  ASSERT_EQ(*compute_free_space(*p, 512), 470u + 20 - 110);
  ASSERT_EQ(error_text(insert_into_cell(*p, tcell(9, 20), 0, 512)), "ok");
  EXPECT_EQ(shape(p), (Shape{{480, 500}, {}, 470, 0}));
  ASSERT_EQ(error_text(drop_cell(*p, 0, 512)), "ok");
  EXPECT_EQ(shape(p), (Shape{{500}, {{480, 20}}, 470, 0}));
  EXPECT_EQ(p->get().bytes()[105], 0x01);  // content start 470 = 0x01d6 at 100 + 5
  EXPECT_EQ(p->get().bytes()[106], 0xd6);
}

// A cell is located in place the way the general reader measures it, on every page type, with and
// without an overflow chain, on page 1 too, and a cell that runs off the page is the reader's Corrupt.
TEST(CellOps, LocateCellAgreesWithTheGeneralReader) {
  constexpr size_t kPage = 1024;  // max local: 989 on table pages, 230 on index pages; min local 103
  struct Case {
    const char* name;
    uint8_t type;
    uint64_t payload;  // ignored on table interior pages
    size_t len;        // 0: Corrupt
    bool overflows;
    uint64_t rowid = 9;     // on table leaf pages
    size_t usable = kPage;
    size_t room = 100;      // the bytes after a damaged cell's start
  } cases[] = {
      {"table leaf, payload kept whole", 13, 60, 62, false},
      {"table leaf, spilling with the smallest local part", 13, 990, 3 + 103 + 4, true},
      {"table leaf, spilling with a longer local part", 13, 1173, 3 + 153 + 4, true},
      {"index leaf, payload of the largest local size", 10, 230, 232, false},
      {"index leaf, one byte more spills", 10, 231, 2 + 103 + 4, true},
      {"index interior, kept whole", 2, 50, 4 + 1 + 50, false},
      {"index interior, spilling", 2, 700, 4 + 2 + 103 + 4, true},
      {"table interior", 5, 0, 4 + 1, false},
      {"table leaf running off the page", 13, 900, 0, false},
      {"table leaf, a two-byte rowid", 13, 60, 63, false, 300},
      {"table leaf, a three-byte rowid", 13, 60, 64, false, 20000},
      {"table leaf, a four-byte rowid", 13, 60, 65, false, 3000000},
      {"table leaf, a nine-byte rowid", 13, 60, 70, false, uint64_t(INT64_MAX)},
      {"table leaf, a one-byte payload takes the smallest cell", 13, 1, 4, false},
      {"table leaf, a short cell running off the page", 13, 90, 0, false, 9, kPage, 50},
      {"index leaf, a short cell running off the page", 10, 60, 0, false, 9, kPage, 40},
      {"index leaf, the largest payload kept whole on the smallest page", 10, 94, 95, false, 9, 480},
      {"index leaf, one byte more spills on the smallest page", 10, 95, 1 + 35 + 4, true, 9, 480},
  };
  for (const auto& k : cases) {
    for (int64_t id : {2, 1}) {
      SCOPED_TRACE(fmt::format("{} on page {}", k.name, id));
      PageRef p = pager::make_page(id);
      p->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(kPage, 0)));
      p->set_loaded();
      auto& c = p->get();
      c.write_u8(0, k.type);
      c.write_u16(3, 1);
      // The damaged cell starts 100 bytes before the end of the page.
      const size_t pos = k.len == 0 ? kPage - k.room : 200;
      c.write_u16(5, uint16_t(pos));
      put16(p, c.offset() + (k.type < 6 ? 12 : 8), pos);
      std::vector<uint8_t> head;
      if (k.type == 2 || k.type == 5) head = {0, 0, 0, 7};
      if (k.type == 5) head.push_back(42);
      else write_varint_to_vec(k.payload, head);
      if (k.type == 13) write_varint_to_vec(k.rowid, head);
      std::copy(head.begin(), head.end(), c.as_ptr().begin() + ptrdiff_t(pos));
      const Result<CellRegion> got = locate_cell(c, 0, k.usable);
      const auto reader = c.cell_get_raw_region(0, k.usable);
      if (k.len == 0) {
        ASSERT_FALSE(got.has_value());
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(got.error().to_string(), reader.error().to_string());
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(reader.has_value());
      EXPECT_EQ(got->start, pos);
      EXPECT_EQ(got->len, k.len);
      EXPECT_EQ(got->len, reader->second);
      EXPECT_EQ(got->overflows, k.overflows);
      const auto cell = c.cell_get(0, k.usable);
      ASSERT_TRUE(cell.has_value());
      const bool chained = std::visit(
          [](const auto& x) {
            if constexpr (requires { x.first_overflow_page; }) return x.first_overflow_page.has_value();
            else return false;
          },
          *cell);
      EXPECT_EQ(chained, k.overflows);
    }
  }
}

// ---- Cells built from records ----

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::string make_db(const peer::TempDir& dir, uint32_t page_size, int reserve, bool auto_vacuum) {
  const std::string path = dir.path() + fmt::format("/f{}_{}_{}.db", page_size, reserve, auto_vacuum);
  std::filesystem::remove(path);
  peer::Db db(path, false);
  db.exec(fmt::format("PRAGMA page_size={}", page_size));
  if (auto_vacuum) db.exec("PRAGMA auto_vacuum=FULL");
  if (reserve > 0) {
    int n = reserve;
    sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &n);
  }
  db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(a); CREATE TABLE filler(x)");
  // Pages left on the free list, so allocation reads trunk and leaf pages.
  if (!auto_vacuum) {
    db.exec(fmt::format("INSERT INTO filler SELECT randomblob({}) FROM (SELECT 1 UNION ALL SELECT 2)", page_size * 4));
    db.exec("DELETE FROM filler");
  }
  return path;
}

std::vector<uint8_t> file_image(MemoryDb& db) {
  auto image = db.file_image();
  EXPECT_TRUE(image.has_value());
  return image.value_or(std::vector<uint8_t>());
}

PageRef read_page(MemoryDb& db, int64_t n) {
  auto r = db.read_page(n);
  EXPECT_TRUE(r.has_value());
  return r ? *r : nullptr;
}

TEST(CellOps, FillCellPayloadSplitsAndChains) {
  peer::TempDir dir;
  struct Geometry {
    uint32_t page_size;
    int reserve;
  } geometries[] = {{512, 0}, {1024, 32}, {4096, 0}, {65536, 0}};
  for (auto g : geometries) {
    const std::string path = make_db(dir, g.page_size, g.reserve, false);
    auto image = peer::read_file(path);
    MemoryDb db(image, 16, /*hold_io=*/true);
    ASSERT_NE(db.pager, nullptr);
    const size_t u = g.page_size - size_t(g.reserve);
    size_t total_pending = 0;
    ASSERT_EQ(db.pager->usable_space(), u);
    for (PageType type : {PageType::TableLeaf, PageType::IndexLeaf, PageType::IndexInterior}) {
      const size_t max_local = sqlite3_ondisk::payload_overflow_threshold_max(type, u);
      const size_t min_local = sqlite3_ondisk::payload_overflow_threshold_min(type, u);
      for (size_t payload_len : {size_t(1), max_local, max_local + 1, 3 * u + 7}) {
        SCOPED_TRACE(fmt::format("page_size={} type={} payload={}", g.page_size, int(type), payload_len));
        // A detached page of the type; an interior index page has one cell with left child 0x01020304.
        PageRef page = make_page_with(Layout{}, g.page_size, 5);
        btree_init_page(*page, type, u);
        if (type == PageType::IndexInterior) {
          page->get().write_u16(3, 1);
          page->get().write_u16(12, uint16_t(u - 8));
          page->get().write_u32_no_offset(u - 8, 0x01020304);
        }
        auto payload = pattern(payload_len, uint32_t(payload_len));
        auto record = *ImmutableRecord::new_(payload_len);
        ASSERT_TRUE(record.start_serialization(payload).has_value());
        std::vector<uint8_t> cell{0xAA};  // bytes already in the buffer stay in front
        FillCellPayloadState state;
        size_t pending = 0;
        for (;;) {
          auto r = fill_cell_payload(*page, int64_t(300), cell, 0, record, u, *db.pager, state);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          if (r->is_done()) break;
          ++pending;
          ASSERT_TRUE(db.io->wait_for_completion(r->io().completion).has_value());
        }
        std::vector<uint8_t> head{0xAA};
        if (type == PageType::IndexInterior) head.insert(head.end(), {1, 2, 3, 4});
        write_varint_to_vec(payload_len, head);
        if (type == PageType::TableLeaf) write_varint_to_vec(300, head);
        ASSERT_EQ(std::vector<uint8_t>(cell.begin(), cell.begin() + ptrdiff_t(head.size())), head);
        const size_t local = sqlite3_ondisk::payload_local_size(payload_len, max_local, min_local, u);
        if (payload_len <= max_local) {
          EXPECT_EQ(cell.size(), head.size() + payload_len);
          EXPECT_EQ(std::vector<uint8_t>(cell.begin() + ptrdiff_t(head.size()), cell.end()), payload);
          continue;
        }
        ASSERT_EQ(cell.size(), head.size() + local + 4);
        total_pending += pending;
        std::vector<uint8_t> got(cell.begin() + ptrdiff_t(head.size()), cell.end() - 4);
        uint32_t next = uint32_t(cell[cell.size() - 4]) << 24 | uint32_t(cell[cell.size() - 3]) << 16 |
                        uint32_t(cell[cell.size() - 2]) << 8 | cell[cell.size() - 1];
        size_t pages = 0;
        while (next != 0 && pages < 10) {
          PageRef ov = read_page(db, next);
          ASSERT_NE(ov, nullptr);
          ++pages;
          auto b = ov->get().bytes();
          const size_t take = std::min(payload_len - got.size(), u - 4);
          got.insert(got.end(), b.begin() + 4, b.begin() + ptrdiff_t(4 + take));
          next = ov->get().read_u32_no_offset(0);
        }
        EXPECT_EQ(pages, (payload_len - local + u - 5) / (u - 4));
        EXPECT_EQ(got, payload);
        EXPECT_FALSE(state.current_overflow_page.has_value());
      }
    }
    EXPECT_GE(total_pending, 1u);  // page 1 and free-list pages were read with every read held
  }
}

TEST(CellOps, FillCellPayloadWritesRowidsOfEveryLength) {
  // Row ids at each end of every varint length: the cell's head is the general encoder's.
  PageRef page = make_page_with(Layout{}, 512, 5);
  btree_init_page(*page, PageType::TableLeaf, 512);
  const std::vector<uint8_t> payload{2, 1, 7};
  auto record = *ImmutableRecord::new_(payload.size());
  ASSERT_TRUE(record.start_serialization(payload).has_value());
  peer::TempDir dir;
  MemoryDb real(peer::read_file(make_db(dir, 512, 0, false)));
  for (int64_t rowid : {int64_t(0), int64_t(127), int64_t(128), int64_t(0x3FFF), int64_t(0x4000), int64_t(0x1F'FFFF),
                        int64_t(0x20'0000), int64_t(0xFFF'FFFF), int64_t(0x1000'0000), INT64_MAX, int64_t(-1)}) {
    SCOPED_TRACE(rowid);
    std::vector<uint8_t> cell;
    FillCellPayloadState state;
    auto r = fill_cell_payload(*page, rowid, cell, 0, record, 512, *real.pager, state);
    ASSERT_TRUE(r.has_value() && r->is_done());
    std::vector<uint8_t> want;
    write_varint_to_vec(payload.size(), want);
    write_varint_to_vec(uint64_t(rowid), want);
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(cell, want);
  }
}

TEST(CellOps, FillCellPayloadRejectsTableInteriorPages) {
  PageRef page = make_page_with(Layout{}, 512, 5);
  btree_init_page(*page, PageType::TableInterior, 512);
  auto record = *ImmutableRecord::new_(4);
  ASSERT_TRUE(record.start_serialization(std::vector<uint8_t>{2, 1, 7}).has_value());
  std::vector<uint8_t> cell;
  FillCellPayloadState state;
  peer::TempDir dir;
  MemoryDb real(peer::read_file(make_db(dir, 512, 0, false)));
  auto r = fill_cell_payload(*page, 1, cell, 0, record, 512, *real.pager, state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Corrupt database: Invalid page type: 5");
}

// ---- Pages of libsqlite3 files, edited at random ----

// The raw cells of a page in pointer order.
std::vector<std::vector<uint8_t>> raw_cells(const PageRef& p, size_t u) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < p->get().cell_count(); ++i) {
    auto [start, len] = *p->get().cell_get_raw_region(i, u);
    out.push_back(bytes_at(p, start, len));
  }
  return out;
}

// Five rows laid from the top of a 512-byte page down, the last one large, with 12 bytes of gap
// left between the pointer array (ending at 18) and the content area.
Layout loaded_layout() { return Layout{{{492, 20}, {472, 20}, {452, 20}, {432, 20}, {30, 402}}, {}, 30, 0}; }

TEST(CellOps, ReplaceCellKeepsItsSlot) {
  struct Case {
    const char* name;
    Layout layout;
    size_t idx;
    size_t len;
    std::optional<Shape> expected;  // nothing: the page is compacted, only its cells are checked
  } cases[] = {
      {"shrinks where it is, its tail joining the block after it", drop_layout(), 1, 12,
       Shape{{400, 420, 460, 480, 492}, {{432, 28}}, 400, 0}},
      {"shrinks by under a block header: the rest is fragmented", drop_layout(), 1, 18,
       Shape{{400, 420, 460, 480, 492}, {{440, 20}}, 400, 2}},
      {"keeps its size where it is", drop_layout(), 4, 20, Shape{{400, 420, 460, 480, 492}, {{440, 20}}, 400, 0}},
      {"shrinks on a page too fragmented for more: moved into a block instead",
       {{{400, 20}, {420, 20}, {460, 20}, {480, 12}, {492, 20}}, {{440, 20}}, 400, 57}, 1, 18,
       Shape{{400, 442, 460, 480, 492}, {{420, 22}}, 400, 57}},
      {"grows into the free block after it", drop_layout(), 1, 36, Shape{{400, 424, 460, 480, 492}, {{420, 4}}, 400, 0}},
      {"grows into all of the block after it but a fragment", drop_layout(), 1, 38,
       Shape{{400, 422, 460, 480, 492}, {}, 400, 2}},
      {"grows into the free block before it", drop_layout(), 2, 30,
       Shape{{400, 420, 450, 480, 492}, {{440, 10}}, 400, 0}},
      {"grows into all of the block before it but a fragment", drop_layout(), 2, 38,
       Shape{{400, 420, 442, 480, 492}, {}, 400, 2}},
      {"a block two bytes before it joins the one after it: freed and placed again",
       {{{400, 20}, {442, 18}, {480, 12}, {492, 20}}, {{420, 20}, {460, 20}}, 400, 2}, 1, 24,
       Shape{{400, 456, 480, 492}, {{420, 36}}, 400, 0}},
      {"too fragmented to grow into a neighbour: freed and placed again",
       {{{400, 20}, {420, 20}, {460, 20}, {480, 12}, {492, 20}}, {{440, 20}}, 400, 57}, 1, 38,
       Shape{{400, 420, 460, 480, 492}, {}, 400, 59}},
      {"a small cell frees its tail as a block of its own", drop_layout(), 3, 4,
       Shape{{400, 420, 460, 480, 492}, {{440, 20}, {484, 8}}, 400, 0}},
      {"grows into the gap", drop_layout(), 3, 30, Shape{{400, 420, 460, 370, 492}, {{440, 20}, {480, 12}}, 370, 0}},
      {"the first cell grows at the content start", drop_layout(), 0, 24,
       Shape{{396, 420, 460, 480, 492}, {{440, 20}}, 396, 0}},
      {"neither a block nor the gap takes it", {{{40, 400}, {440, 20}, {480, 32}}, {{460, 20}}, 40, 0}, 1, 44,
       std::nullopt},
      // Rows laid from the top down with a 12-byte gap (pointers end at 18, cells start at 30).
      {"no block, the gap too small for the cell: the cells below slide over it, the rest a block below the cell",
       loaded_layout(), 1, 21, Shape{{492, 471, 440, 420, 18}, {{460, 11}}, 18, 0}},
      {"no block, the gap too small for the cell and left too small for a block: the cells below slide by the "
       "growth",
       loaded_layout(), 1, 30, Shape{{492, 462, 442, 422, 20}, {}, 20, 0}},
      {"the lowest cell grows into the gap, nothing slides", loaded_layout(), 4, 410,
       Shape{{492, 472, 452, 432, 22}, {}, 22, 0}},
      {"a free block apart from it, the gap too small for the cell: compacted",
       {{{492, 20}, {472, 20}, {452, 20}, {30, 402}}, {{432, 20}}, 30, 0}, 1, 21, std::nullopt},
      {"the gap is smaller than the growth, free blocks make the room: compacted",
       {{{30, 410}, {440, 20}, {480, 32}}, {{460, 20}}, 30, 0}, 1, 44, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(c.layout);
    const size_t before = *compute_free_space(*p, 512);
    std::vector<std::vector<uint8_t>> cells;
    for (auto [off, len] : c.layout.cells) cells.push_back(bytes_at(p, off, len));
    cells[c.idx] = tcell(9, c.len, 0x70);
    const auto [start, len] = c.layout.cells[c.idx];
    ASSERT_EQ(error_text(replace_cell(*p, c.idx, start, len, cells[c.idx], 512)), "ok");
    if (c.expected) { EXPECT_EQ(shape(p), *c.expected); }
    ASSERT_TRUE(p->overflow_cells.empty());
    EXPECT_EQ(raw_cells(p, 512), cells);
    // The kept free space is the measured one.
    EXPECT_EQ(*compute_free_space(*p, 512), before + std::max<size_t>(len, 4) - std::max<size_t>(c.len, 4));
    EXPECT_EQ(*measure_free_space(*p, 512), *compute_free_space(*p, 512));
  }
}

// Rows rewritten in their order, each a byte longer, on a page without free blocks whose gap is
// too small for a row: the first slides the cells below it once, over the whole gap, and each row
// after it grows into the block that leaves next to it, so no later row moves another cell.
TEST(CellOps, RowsGrowingInTheirOrderSlideTheCellsOnce) {
  PageRef p = make_page_with(loaded_layout());
  const size_t before = *compute_free_space(*p, 512);
  std::vector<std::vector<uint8_t>> cells = raw_cells(p, 512);
  const Shape after[] = {
      {{491, 460, 440, 420, 18}, {{480, 11}}, 18, 0},
      {{491, 470, 440, 420, 18}, {{460, 10}}, 18, 0},
      {{491, 470, 449, 420, 18}, {{440, 9}}, 18, 0},
      {{491, 470, 449, 428, 18}, {{420, 8}}, 18, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const CellRegion r = *locate_cell(p->get(), i, 512);
    cells[i] = tcell(uint8_t(i + 1), r.len + 1, 0x70);
    ASSERT_EQ(error_text(replace_cell(*p, i, r.start, r.len, cells[i], 512)), "ok");
    EXPECT_EQ(shape(p), after[i]);
    EXPECT_EQ(raw_cells(p, 512), cells);
    EXPECT_EQ(*compute_free_space(*p, 512), before - (i + 1));
    EXPECT_EQ(*measure_free_space(*p, 512), before - (i + 1));
  }
}

// The slide on pages of 2 to 20 cells (the pointers are checked and moved eight at a time, the
// rest one by one), every row but the lowest growing by a byte: the cells below it move down by the
// whole 10-byte gap and nothing else moves. A page with one pointer below its content area (in
// each place of the array) slides nothing.
TEST(CellOps, SlideMovesExactlyThePointersBelowTheCell) {
  for (size_t n = 2; n <= 20; ++n) {
    Layout l;
    for (size_t i = 0; i + 1 < n; ++i) l.cells.push_back({512 - 20 * (i + 1), 20});
    const size_t pointers_end = 8 + 2 * n, lowest_end = 512 - 20 * (n - 1);
    l.content = pointers_end + 10;
    l.cells.push_back({l.content, lowest_end - l.content});
    for (size_t k = 0; k + 1 < n; ++k) {
      SCOPED_TRACE(::testing::Message() << n << " cells, cell " << k << " grows");
      PageRef p = make_page_with(l);
      std::vector<std::vector<uint8_t>> cells = raw_cells(p, 512);
      const auto [start, len] = l.cells[k];
      cells[k] = tcell(9, len + 1, 0x70);
      ASSERT_EQ(error_text(replace_cell(*p, k, start, len, cells[k], 512)), "ok");
      Shape want{{}, {{start - 10, 9}}, l.content - 10, 0};
      for (size_t i = 0; i < n; ++i)
        want.pointers.push_back(i < k ? l.cells[i].first : i == k ? start - 1 : l.cells[i].first - 10);
      EXPECT_EQ(shape(p), want);
      EXPECT_EQ(raw_cells(p, 512), cells);
    }
    for (size_t bad = 0; bad < n; ++bad) {
      SCOPED_TRACE(::testing::Message() << n << " cells, pointer " << bad << " below the content area");
      Layout damaged = l;
      damaged.content = l.content + 4;  // the lowest cell now starts below the content area
      if (bad != n - 1) std::swap(damaged.cells[bad], damaged.cells[n - 1]);
      const size_t k = bad == 0 ? 1 : 0;
      PageRef p = make_page_with(damaged);
      const auto [start, len] = damaged.cells[k];
      (void)replace_cell(*p, k, start, len, tcell(9, len + 1, 0x70), 512);
      // No cell below the grown one moved down (a compaction moves cells up only).
      const Shape got = shape(p);
      ASSERT_EQ(got.pointers.size(), n);
      for (size_t i = 0; i < n; ++i) {
        if (i != k && damaged.cells[i].first < start) { EXPECT_GE(got.pointers[i], damaged.cells[i].first) << i; }
      }
    }
  }
}

// A table leaf cell of `rowid` with a payload of `n` bytes '0', '1', ...: the payload and the whole cell.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> table_leaf_cell(int64_t rowid, size_t n) {
  std::vector<uint8_t> payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(0x30 + i);
  std::vector<uint8_t> cell;
  write_varint_to_vec(n, cell);
  write_varint_to_vec(uint64_t(rowid), cell);
  cell.insert(cell.end(), payload.begin(), payload.end());
  return {payload, cell};
}

// A row's cell rewritten from its rowid and payload lands as the general replacement places the
// same bytes: the head (payload size, rowid) of every varint length, a cell of the old length
// written where it was, shorter and longer ones placed with the page's free space kept exact.
TEST(CellOps, ReplaceLocalTableCellMatchesTheGeneralReplacement) {
  struct Case {
    const char* name;
    size_t idx;
    int64_t rowid;
    size_t payload;
    Layout layout = drop_layout();
  } cases[] = {
      {"the same length, a one-byte rowid", 4, 9, 18},
      {"the same length, a three-byte rowid", 1, 20000, 16},
      {"shorter down to the smallest cell", 0, 5, 2},
      {"shorter by one byte", 1, 9, 17},
      {"shorter by more than a block header", 2, 300, 6},
      {"longer by one byte, into the block after it", 1, 9, 19},
      {"longer, the first cell growing at the content start", 0, 2000000, 30},
      {"longer by far: freed and placed in the gap", 3, 9, 60},
      {"a large rowid of nine bytes", 2, INT64_MAX, 9},
      {"longer than a block or the gap takes: the page is compacted", 1, 9, 42,
       {{{40, 400}, {440, 20}, {480, 32}}, {{460, 20}}, 40, 0}},
      {"longer by one byte, no block, the gap too small for the cell: the cells below slide down", 1, 9, 19,
       loaded_layout()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(c.layout);
    PageRef q = make_page_with(c.layout);
    const auto [payload, cell] = table_leaf_cell(c.rowid, c.payload);
    const CellRegion r = *locate_cell(p->get(), c.idx, 512);
    (void)*compute_free_space(*p, 512);
    std::vector<uint8_t> scratch{1, 2, 3};
    ASSERT_EQ(error_text(replace_local_table_cell(*p, c.idx, r.start, r.len, c.rowid, payload, scratch, 512)), "ok");
    ASSERT_EQ(error_text(replace_cell(*q, c.idx, r.start, r.len, cell, 512)), "ok");
    EXPECT_EQ(shape(p), shape(q));
    EXPECT_EQ(raw_cells(p, 512), raw_cells(q, 512));
    EXPECT_EQ(raw_cells(p, 512)[c.idx], cell);
    EXPECT_EQ(*p->get().cell_table_leaf_read_rowid(c.idx), c.rowid);
    EXPECT_EQ(*compute_free_space(*p, 512), *measure_free_space(*p, 512));
    EXPECT_EQ(*compute_free_space(*p, 512), *compute_free_space(*q, 512));
  }
}

// A new row's cell written into the gap from its rowid and payload lands as the general insert
// places the same bytes: first, between cells and last; heads of every varint length; a cell
// shorter than a free block header taking four bytes; on page 1 too. The kept free space is exact.
TEST(CellOps, InsertLocalTableCellMatchesTheGeneralInsert) {
  struct Case {
    const char* name;
    size_t idx;
    int64_t rowid;
    size_t payload;
    int64_t page_id = 2;
  } cases[] = {
      {"first, a one-byte rowid", 0, 9, 18},
      {"between cells, a three-byte rowid", 2, 20000, 16},
      {"last, a nine-byte rowid", 4, INT64_MAX, 30},
      {"an empty payload takes four bytes", 3, 5, 0},
      {"a two-byte payload size", 1, 700, 200},
      {"on page 1, between cells", 1, 77, 12, 1},
  };
  const Layout layout{{{400, 20}, {420, 20}, {440, 20}, {460, 20}, {480, 32}}, {}, 400, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRef p = make_page_with(layout, 512, c.page_id);
    PageRef q = make_page_with(layout, 512, c.page_id);
    const auto [payload, cell] = table_leaf_cell(c.rowid, c.payload);
    (void)*compute_free_space(*p, 512);
    ASSERT_TRUE(gap_takes_local_table_cell(*p, c.idx, c.rowid, payload.size(), 512));
    insert_local_table_cell(*p, c.idx, c.rowid, payload, 512);
    ASSERT_EQ(error_text(insert_into_cell(*q, cell, c.idx, 512)), "ok");
    EXPECT_EQ(bytes_at(p, 0, 512), bytes_at(q, 0, 512)) << shape(p) << " vs " << shape(q);
    EXPECT_EQ(*p->get().cell_table_leaf_read_rowid(c.idx), c.rowid);
    EXPECT_EQ(*compute_free_space(*p, 512), *measure_free_space(*p, 512));
    EXPECT_EQ(*compute_free_space(*p, 512), *compute_free_space(*q, 512));
  }
}

TEST(CellOps, RandomEditsKeepSqliteFilesValid) {
  peer::TempDir dir;
  for (uint32_t page_size : {1024u, 4096u}) {
    SCOPED_TRACE(page_size);
    const std::string path = dir.path() + fmt::format("/r{}.db", page_size);
    {
      peer::Db db(path, false);
      db.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=DELETE", page_size));
      db.exec("CREATE TABLE t(a); CREATE INDEX ti ON t(a)");
      // Rows of many sizes on one leaf each, one of them spilling into overflow pages.
      db.exec(fmt::format("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {}) "
                          "INSERT INTO t SELECT CASE WHEN i = 5 THEN randomblob({}) WHEN i % 3 = 0 THEN NULL "
                          "ELSE substr(hex(randomblob(40)), 1, i % 17) END FROM s",
                          page_size / 64, page_size));
    }
    peer::Db lite(path);
    ASSERT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    auto expected_rows = lite.rows("SELECT rowid, a FROM t ORDER BY rowid");
    int64_t roots[2] = {std::stoll(lite.scalar_text("SELECT rootpage FROM sqlite_schema WHERE name = 't'")),
                        std::stoll(lite.scalar_text("SELECT rootpage FROM sqlite_schema WHERE name = 'ti'"))};
    auto image = peer::read_file(path);
    std::mt19937 rng(page_size);
    MemoryDb db(image);
    ASSERT_NE(db.pager, nullptr);
    const size_t u = db.pager->usable_space();
    for (int64_t root : roots) {
      PageRef p = read_page(db, root);
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(db.pager->add_dirty(p).has_value());
      const auto original = raw_cells(p, u);
      ASSERT_GT(original.size(), 8u);
      std::vector<size_t> present(original.size());  // ordinals of the cells on the page, in order
      for (size_t i = 0; i < present.size(); ++i) present[i] = i;
      for (int round = 0; round < 30; ++round) {
        std::vector<size_t> dropped;
        const size_t n = 1 + rng() % (present.size() / 2 + 1);
        for (size_t k = 0; k < n && !present.empty(); ++k) {
          const size_t at = rng() % present.size();
          ASSERT_EQ(error_text(drop_cell(*p, at, u)), "ok");
          dropped.push_back(present[at]);
          present.erase(present.begin() + ptrdiff_t(at));
        }
        if (rng() % 3 == 0) {
          ASSERT_EQ(error_text(defragment_page(*p, u, int64_t(rng() % 6) - 1)), "ok");
        }
        // A cell rewritten in its slot with other bytes of another length, then with its own again.
        if (!present.empty()) {
          const size_t at = rng() % present.size();
          const auto& other = original[rng() % original.size()];
          if (*compute_free_space(*p, u) >= other.size() + 2) {
            for (const auto* cell : {&other, &original[present[at]]}) {
              const CellRegion r = *locate_cell(p->get(), at, u);
              ASSERT_EQ(error_text(replace_cell(*p, at, r.start, r.len, *cell, u)), "ok");
              ASSERT_TRUE(p->overflow_cells.empty());
              ASSERT_EQ(raw_cells(p, u)[at], *cell);
            }
          }
        }
        std::shuffle(dropped.begin(), dropped.end(), rng);
        for (size_t ord : dropped) {
          const size_t at = size_t(std::lower_bound(present.begin(), present.end(), ord) - present.begin());
          ASSERT_EQ(error_text(insert_into_cell(*p, original[ord], at, u)), "ok");
          ASSERT_TRUE(p->overflow_cells.empty());
          present.insert(present.begin() + ptrdiff_t(at), ord);
        }
      }
      EXPECT_EQ(raw_cells(p, u), original);
    }
    ASSERT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
    const std::string out = dir.path() + fmt::format("/r{}_out.db", page_size);
    peer::write_file(out, file_image(db));
    peer::Db check(out);
    EXPECT_EQ(check.scalar_text("PRAGMA integrity_check"), "ok");
    auto rows = check.rows("SELECT rowid, a FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), expected_rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0].i, expected_rows[i][0].i);
      EXPECT_EQ(rows[i][1].bytes, expected_rows[i][1].bytes);
    }
    EXPECT_EQ(check.scalar_text("SELECT count(*) FROM t INDEXED BY ti WHERE a IS NOT NULL"),
              std::to_string(std::count_if(expected_rows.begin(), expected_rows.end(),
                                           [](const peer::Row& r) { return r[1].type != SQLITE_NULL; })));
  }
}

// Damaged copies of real pages: every operation either succeeds or reports Corrupt; none of them
// reaches an assertion or touches bytes outside the page, whatever the stored bytes say.
TEST(CellOps, DamagedRealPagesNeverAbort) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/fuzz.db";
  {
    peer::Db db(path, false);
    db.exec("PRAGMA page_size=512; PRAGMA journal_mode=DELETE; CREATE TABLE t(a); CREATE INDEX ti ON t(a)");
    db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 12) "
            "INSERT INTO t SELECT CASE WHEN i = 3 THEN randomblob(700) ELSE substr('abcdefghijklmnop', 1, i) END FROM s");
    db.exec("DELETE FROM t WHERE rowid IN (2, 6)");  // leaves free blocks behind
  }
  peer::Db lite(path);
  auto image = peer::read_file(path);
  std::mt19937 rng(77);
  size_t failures = 0, successes = 0;
  for (const char* name : {"t", "ti"}) {
    const int64_t root = std::stoll(lite.scalar_text(fmt::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'", name)));
    const std::vector<uint8_t> clean(image.begin() + (root - 1) * 512, image.begin() + root * 512);
    std::vector<std::vector<uint8_t>> cells;
    {
      PageRef p = pager::make_page(root);
      p->get().buffer = make_buffer(Buffer(clean));
      cells = raw_cells(p, 512);
    }
    for (int iter = 0; iter < 3000; ++iter) {
      std::vector<uint8_t> bytes = clean;
      const int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        // Mostly the header and pointer array, sometimes the content.
        const size_t at = rng() % 4 != 0 ? rng() % 40 : rng() % 512;
        bytes[at] = rng() % 2 ? uint8_t(rng()) : uint8_t(bytes[at] ^ (1u << (rng() % 8)));
      }
      PageRef p = pager::make_page(root);
      p->get().buffer = make_buffer(Buffer(bytes));
      p->set_loaded();
      std::vector<Result<void>> results;
      switch (rng() % 6) {
        case 0: {
          auto r = compute_free_space(*p, 512);
          results.push_back(r ? Result<void>() : std::unexpected(r.error()));
          break;
        }
        case 1:
          if (p->get().cell_count() > 0) results.push_back(drop_cell(*p, rng() % p->get().cell_count(), 512));
          break;
        case 2:
          results.push_back(
              insert_into_cell(*p, cells[rng() % cells.size()], rng() % (size_t(p->get().cell_count()) + 1), 512));
          break;
        case 3: results.push_back(defragment_page(*p, 512, int64_t(rng() % 7) - 1)); break;
        case 4: results.push_back(free_cell_range(*p, rng() % 520, rng() % 64, 512)); break;
        case 5: results.push_back(defragment_page_fast(*p, 512, rng() % 520, rng() % 2 ? 0 : rng() % 520)); break;
      }
      for (auto& r : results) {
        if (r) {
          ++successes;
        } else {
          ++failures;
          EXPECT_EQ(r.error().to_string().rfind("Corrupt database: ", 0), 0u) << r.error().to_string();
        }
      }
    }
  }
  EXPECT_GT(failures, 100u);
  EXPECT_GT(successes, 100u);
}

// A record written through fill_cell_payload into a full auto-vacuum file: the pointer map names
// the chain, and libsqlite3 accepts the file.
TEST(CellOps, FillCellPayloadRecordsTheChainInThePointerMap) {
  peer::TempDir dir;
  const std::string path = make_db(dir, 1024, 0, true);
  int64_t root;
  {
    peer::Db lite(path);
    root = std::stoll(lite.scalar_text("SELECT rootpage FROM sqlite_schema WHERE name = 't'"));
  }
  MemoryDb db(peer::read_file(path), 16, true);
  ASSERT_NE(db.pager, nullptr);
  db.pager->set_auto_vacuum_mode(pager::AutoVacuumMode::Full);
  const size_t u = db.pager->usable_space();
  PageRef page = read_page(db, root);
  ASSERT_TRUE(db.pager->add_dirty(page).has_value());
  // A record of one blob column, long enough for three overflow pages.
  const size_t blob_len = 3 * u;
  std::vector<uint8_t> rec;
  std::vector<uint8_t> serial;
  write_varint_to_vec(blob_len * 2 + 12, serial);
  write_varint_to_vec(serial.size() + 1, rec);
  rec.insert(rec.end(), serial.begin(), serial.end());
  auto body = pattern(blob_len, 9);
  rec.insert(rec.end(), body.begin(), body.end());
  auto record = *ImmutableRecord::new_(rec.size());
  ASSERT_TRUE(record.start_serialization(rec).has_value());
  std::vector<uint8_t> cell;
  FillCellPayloadState state;
  auto filled = db.block([&] { return fill_cell_payload(*page, int64_t(1), cell, 0, record, u, *db.pager, state); });
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
  ASSERT_EQ(error_text(insert_into_cell(*page, cell, 0, u)), "ok");
  ASSERT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
  const std::string out = dir.path() + "/av_out.db";
  peer::write_file(out, file_image(db));
  peer::Db check(out);
  EXPECT_EQ(check.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(check.scalar_text("SELECT hex(a) = hex(x'" + [&] {
    std::string h;
    for (uint8_t b : body) h += fmt::format("{:02X}", b);
    return h;
  }() + "') FROM t WHERE rowid = 1"),
            "1");
}

// The sorted append's comparison read straight from two records agrees with the general one
// wherever it answers, and answers for every pair of integers (each serial width, both signs) or of
// texts under BINARY, also when one record has fewer columns.
TEST(AppendCompare, PlainRecordsAgreeWithTheGeneralComparison) {
  std::vector<Value> values;
  for (int64_t i : {int64_t(0), int64_t(1), int64_t(-1), int64_t(2), int64_t(127), int64_t(-128), int64_t(128),
                    int64_t(32767), int64_t(-32769), int64_t(1) << 23, -(int64_t(1) << 23) - 1, int64_t(INT32_MAX),
                    int64_t(INT32_MIN), int64_t(1) << 40, -(int64_t(1) << 47), INT64_MAX, INT64_MIN})
    values.push_back(Value::integer(i));
  for (const char* t : {"", "a", "ab", "b", "key000123456789", "key000123456788", "\xff"})
    values.push_back(Value::from_text(t));
  values.push_back(Value::from_text(std::string("a\0b", 3)));
  // Texts that first differ in the leading eight bytes, the next four or the bytes after (each
  // with a later difference the other way, and bytes above 0x7f), and prefixes of each other.
  for (const char* t : {"abcdefgh", "abcdefgi", "abcdefghAZzz", "abcdefghBAzz", "abcdefgh\xff\x01zz",
                        "abcdefgh\x01\xffzz", "abcdefghijkl", "abcdefghijklmAz", "abcdefghijklmBa", "abcdefghijk\xff"})
    values.push_back(Value::from_text(t));
  values.push_back(Value::null());
  for (double d : {1.5, -0.0, 0.0, -2.25, 1e300, -1e-300, 9007199254740993.0})
    values.push_back(Value::from_f64(d));
  values.push_back(Value::from_blob(std::vector<uint8_t>{1, 2}));
  const std::vector<KeyInfo> orders[] = {
      {KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt}, KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt}},
      {KeyInfo{SortOrder::Desc, CollationSeq::Binary(), std::nullopt}, KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt}},
      {KeyInfo{SortOrder::Asc, CollationSeq::NoCase(), std::nullopt}, KeyInfo{SortOrder::Desc, CollationSeq::Binary(), std::nullopt}}};
  auto record = [](std::vector<Value> v) {
    ImmutableRecord r = ImmutableRecord::from_values(std::span<const Value>(v)).value();
    return std::vector<uint8_t>(r.get_payload().begin(), r.get_payload().end());
  };
  for (const auto& infos : orders)
    for (size_t i = 0; i < values.size(); ++i)
      for (size_t j = 0; j < values.size(); ++j) {
        const Value& tail = values[(i + j) % values.size()];
        const std::vector<uint8_t> a = record({values[i], tail}), b = record({values[j], Value::integer(7)});
        const std::vector<uint8_t> one = record({values[j]});
        const std::vector<uint8_t>* others[] = {&b, &one};
        for (const std::vector<uint8_t>* rb : others) {
          auto ia = ValueIterator::new_(a), ib = ValueIterator::new_(*rb);
          ASSERT_TRUE(ia && ib);
          const std::strong_ordering want = compare_immutable_iter(*ia, *ib, infos).value();
          const auto got = compare_plain_index_records(a, *rb, infos);
          const bool first_plain = (values[i].as_ref().is_integer() && values[j].as_ref().is_integer()) ||
                                   (values[i].as_ref().is_float() && values[j].as_ref().is_float() &&
                                    values[i].as_ref().as_float_raw() != values[j].as_ref().as_float_raw()) ||
                                   (values[i].as_ref().is_text() && values[j].as_ref().is_text() &&
                                    infos[0].collation.kind() == CollationSeq::Kind::Binary);
          // The second column (the tail against 7) is plain only when the tail is an integer.
          if (first_plain && (rb == &one || tail.as_ref().is_integer() || values[i] != values[j])) {
            ASSERT_TRUE(got.has_value()) << i << " " << j;
          }
          if (got) {
            ASSERT_EQ(*got, want) << infos[0].debug_string() << " " << i << " " << j << " " << (rb == &one);
          }
        }
      }
}

}  // namespace
}  // namespace vantu::core::storage::btree
