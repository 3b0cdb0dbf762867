// Page flags and pins, and the B-tree content accessors: the page-1 offset, header fields, and
// damaged pointers reported as Corrupt rather than read outside the buffer.
#include "engine/storage/pager/page.hpp"

#include <gtest/gtest.h>

namespace vantu::core::storage::pager {
namespace {

PageRef loaded_page(int64_t id, size_t size = 4096) {
  auto p = make_page(id);
  p->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(size)));
  p->set_loaded();
  return p;
}

TEST(Page, PageOneOffsets) {
  auto p = loaded_page(1);
  auto& in = p->get();
  in.write_u8(0, 13);
  EXPECT_EQ(in.bytes()[100], 13);
  in.write_u16(3, 0x0102);
  EXPECT_EQ(in.bytes()[103], 1);
  EXPECT_EQ(in.bytes()[104], 2);
  in.write_u16_no_offset(3, 0x0304);
  EXPECT_EQ(in.bytes()[3], 3);
  EXPECT_EQ(in.bytes()[4], 4);
  EXPECT_EQ(in.cell_count(), 0x0102);
  in.write_u32(8, 0xAABBCCDD);
  EXPECT_EQ(in.read_u32_no_offset(108), 0xAABBCCDDu);
  EXPECT_EQ(*in.page_type(), PageType::TableLeaf);
  EXPECT_EQ(in.cell_pointer_array_offset_and_size(), (std::pair<size_t, size_t>{108, 2 * 0x0102}));
}

// A page object taken for another page shows nothing of the one it was: no flags, bytes, frame,
// dirty set or unplaced cells, and the new number's B-tree area offset. Taken for a read into its
// bytes, it keeps the buffer (with no free space remembered) and is locked, and nothing else.
TEST(Page, ReusedObjectStartsAsNew) {
  struct Case { int64_t from, to; size_t offset; } cases[] = {{3, 7, 0}, {1, 9, 0}, {5, 1, 100}};
  for (const bool for_read : {false, true}) {
    for (auto [from, to, offset] : cases) {
      SCOPED_TRACE(::testing::Message() << from << " -> " << to << (for_read ? " for a read" : ""));
      auto p = loaded_page(from);
      p->set_dirty();
      p->set_spilled();
      p->set_wal_tag(make_wal_tag(2, 17));
      p->set_dirty_set_id(5);
      p->overflow_cells.push_back(OverflowCell{0, {1, 2, 3}});
      const Buffer* const bytes = p->get().buffer.get();
      p->get().buffer.remember_free_space(10, 512);
      if (for_read) p->reuse_for_read(to);
      else p->reuse_as(to);
      EXPECT_EQ(p->get_id(), size_t(to));
      EXPECT_EQ(p->get().offset(), offset);
      EXPECT_EQ(p->flags(), for_read ? PAGE_LOCKED : 0u);
      EXPECT_FALSE(p->is_loaded());
      EXPECT_EQ(p->get().buffer.get(), for_read ? bytes : nullptr);
      EXPECT_EQ(p->get().buffer.known_free_space(512), std::nullopt);
      EXPECT_EQ(p->wal_tag(), kWalTagNone);
      EXPECT_FALSE(p->has_wal_tag());
      EXPECT_EQ(p->dirty_set_id(), 0u);
      EXPECT_TRUE(p->overflow_cells.empty());
      EXPECT_FALSE(p->is_pinned());
    }
  }
}

// A buffer handle emptied by taking its buffer out or by dropping it shows no bytes and no free
// space: nothing may write through the view of a buffer the handle no longer holds. Taking hands
// the very buffer out, its count unchanged.
TEST(Page, EmptiedBufferHandleShowsNoBytes) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "take" : "reset");
    PageBuffer h = make_buffer(Buffer(std::vector<uint8_t>(512)));
    Buffer* const held = h.get();
    h.remember_free_space(100, 512);
    ASSERT_TRUE(h.writable());
    if (taken) {
      const std::shared_ptr<Buffer> out = h.take();
      EXPECT_EQ(out.get(), held);
      EXPECT_EQ(out.use_count(), 1);
    } else {
      h.reset();
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(h.data(), nullptr);
    EXPECT_EQ(h.size(), 0u);
    EXPECT_FALSE(h.writable());
    EXPECT_EQ(h.known_free_space(512), std::nullopt);
  }
}

TEST(Page, HeaderFields) {
  auto p = loaded_page(3);
  auto& in = p->get();
  in.write_u8(0, 5);
  in.write_u16(5, 0);
  in.write_rightmost_ptr(77);
  EXPECT_EQ(in.cell_content_area(), 65536u);
  EXPECT_EQ(*in.rightmost_pointer(), std::optional<uint32_t>(77));
  EXPECT_FALSE(in.is_leaf());
  EXPECT_EQ(in.header_size(), 12u);
  in.write_u8(0, 10);
  EXPECT_EQ(*in.rightmost_pointer(), std::nullopt);
  struct Case { uint8_t type; size_t header; } bad[] = {{0, 12}, {7, 8}};
  for (auto c : bad) {
    in.write_u8(0, c.type);
    EXPECT_EQ(in.header_size(), c.header);
    std::string msg = "Corrupt database: Invalid page type: " + std::to_string(c.type);
    EXPECT_EQ(in.page_type().error().to_string(), msg);
    EXPECT_EQ(in.rightmost_pointer().error().to_string(), msg);
  }
}

TEST(Page, DamagedPointersAreCorrupt) {
  auto p = loaded_page(2, 512);
  auto& in = p->get();
  in.write_u8(0, 13);
  in.write_u16(3, 0xFFFF);  // a cell count whose pointer array runs far past the page
  EXPECT_EQ(in.cell_get_raw_start_offset(300).error().to_string(),
            "Corrupt database: cell pointer 300 out of bounds on page 2");
  EXPECT_EQ(in.cell_get(300, 512).error().to_string(), "Corrupt database: cell pointer 300 out of bounds on page 2");
  in.write_u16(8, 600);  // pointer 0 past the buffer
  EXPECT_EQ(in.cell_get(0, 512).error().to_string(), "Corrupt database: range 600.. out of bounds for buffer size 512");
  EXPECT_EQ(in.read_freeblock(510).error().to_string(), "Corrupt database: free block at 510 out of bounds on page 2");
  in.write_u16_no_offset(100, 7);
  in.write_u16_no_offset(102, 20);
  EXPECT_EQ(*in.read_freeblock(100), (std::pair<uint16_t, uint16_t>{7, 20}));
}

TEST(Page, Flags) {
  auto p = make_page(4);
  EXPECT_EQ(p->flags(), 0u);
  EXPECT_EQ(p->wal_tag(), kWalTagNone);
  p->set_locked();
  p->finish_load();
  EXPECT_EQ(p->flags(), PAGE_LOADED);
  p->set_wal_tag(make_wal_tag(3, 9));
  EXPECT_TRUE(p->has_wal_tag());
  EXPECT_EQ(p->wal_tag(), (uint64_t{3} << 44) | 9);
  p->set_spilled();
  p->set_dirty();
  EXPECT_EQ(p->flags(), PAGE_LOADED | PAGE_DIRTY);
  EXPECT_FALSE(p->has_wal_tag());
  p->set_write_pending();
  EXPECT_FALSE(p->has_wal_tag());
  p->clear_dirty();
  EXPECT_EQ(p->wal_tag(), kWalTagNone);
  {
    PinGuard a(p);
    PinGuard b(p);
    EXPECT_EQ(p->pin_count(), 2u);
  }
  EXPECT_FALSE(p->is_pinned());
}

}  // namespace
}  // namespace vantu::core::storage::pager
