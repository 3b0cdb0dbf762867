// A database file written by our header view, page accessors, record writer and page writes alone
// (a header, one sqlite_schema row on page 1, table-leaf cells on page 2) is a sound database for
// libsqlite3: integrity_check passes and the rows read back exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/io/unix.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"
#include "engine/storage/sqlite3_ondisk/page_io.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::storage::sqlite3_ondisk {
namespace {

using testing_peer::PeerValue;

std::vector<uint8_t> table_leaf_cell(int64_t rowid, std::span<const uint8_t> payload) {
  std::vector<uint8_t> cell;
  write_varint_to_vec(payload.size(), cell);
  write_varint_to_vec(uint64_t(rowid), cell);
  cell.insert(cell.end(), payload.begin(), payload.end());
  return cell;
}

// Lays out a table leaf holding `cells` in order, content packed at the end of the usable area.
void write_table_leaf(pager::PageInner& p, size_t usable, const std::vector<std::vector<uint8_t>>& cells) {
  p.write_u8(0, 13);
  p.write_u16(1, 0);
  p.write_u16(3, uint16_t(cells.size()));
  p.write_u8(7, 0);
  size_t content = usable;
  for (size_t i = 0; i < cells.size(); ++i) {
    content -= cells[i].size();
    std::memcpy(p.as_ptr().data() + content, cells[i].data(), cells[i].size());
    p.write_u16_no_offset(p.offset() + 8 + 2 * i, uint16_t(content));
  }
  p.write_u16(5, uint16_t(content == 65536 ? 0 : content));
}

std::vector<uint8_t> record(std::initializer_list<Value> values) {
  std::vector<Value> v(values);
  auto r = ImmutableRecord::from_values(std::span<const Value>(v));
  EXPECT_TRUE(r.has_value());
  return std::move(*r).into_payload();
}

TEST(OnDiskWriter, LibsqliteAcceptsOurFile) {
  testing_peer::TempDir dir;
  for (uint32_t page_size : {512u, 4096u, 65536u}) {
    for (uint8_t reserve : {uint8_t(0), uint8_t(32)}) {
      SCOPED_TRACE(::testing::Message() << "page size " << page_size << " reserve " << int(reserve));
      const std::string path = dir.path() + "/w" + std::to_string(page_size) + "_" + std::to_string(reserve) + ".db";
      auto io = std::make_shared<UnixIO>();
      auto file = io->open_file(path, OpenFlags::Create, false);
      ASSERT_TRUE(file.has_value()) << file.error().to_string();
      auto db = std::make_shared<DatabaseFile>(*file);
      pager::Pager pgr(db, io, pager::BufferPool::begin_init(io, 1 << 20));
      pgr.set_page_size(page_size);
      const size_t usable = page_size - reserve;

      auto page1 = pager::make_page(1);
      page1->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(page_size)));
      auto& h = DatabaseHeader::view_mut(page1->get().as_ptr());
      h = DatabaseHeader::new_default();
      h.page_size = *PageSize::create(page_size);
      h.reserved_space = reserve;
      h.database_size.set(2);
      h.schema_cookie.set(1);
      auto schema_row = record({Value::from_text("table"), Value::from_text("t"), Value::from_text("t"),
                                Value::integer(2), Value::from_text("CREATE TABLE t(a INTEGER, b TEXT, c REAL, d BLOB, e)")});
      write_table_leaf(page1->get(), usable, {table_leaf_cell(1, schema_row)});

      auto page2 = pager::make_page(2);
      page2->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(page_size)));
      std::vector<std::vector<uint8_t>> cells;
      const uint8_t blob[] = {0, 1, 0xFE};
      for (int64_t i = 1; i <= 6; ++i) {
        auto rec = record({Value::integer(i * 1000 - 3), Value::from_text("row " + std::to_string(i)),
                           Value::from_f64(0.25 * double(i)), Value::from_blob(blob), Value::null()});
        cells.push_back(table_leaf_cell(i * 10, rec));
      }
      write_table_leaf(page2->get(), usable, cells);

      for (const auto& page : {page1, page2}) {
        page->set_loaded();
        page->set_dirty();
        auto c = begin_write_btree_page(pgr, page);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        ASSERT_TRUE(io->wait_for_completion(*c).has_value());
        EXPECT_FALSE(page->is_dirty());
      }

      testing_peer::Db peer(path, true);  // a copy: our file is still open and locked
      EXPECT_EQ(peer.scalar_text("PRAGMA integrity_check"), "ok");
      auto rows = peer.rows("SELECT rowid, * FROM t ORDER BY rowid");
      ASSERT_EQ(rows.size(), 6u);
      for (int64_t i = 1; i <= 6; ++i) {
        const auto& r = rows[size_t(i - 1)];
        EXPECT_EQ(r[0].i, i * 10);
        EXPECT_EQ(r[1].i, i * 1000 - 3);
        EXPECT_EQ(r[2].bytes, "row " + std::to_string(i));
        EXPECT_EQ(r[3].d, 0.25 * double(i));
        EXPECT_EQ(r[4].bytes, std::string("\x00\x01\xFE", 3));
        EXPECT_EQ(r[5].type, SQLITE_NULL);
      }
      EXPECT_EQ(peer.scalar_text("PRAGMA page_size"), std::to_string(page_size));
    }
  }
}

}  // namespace
}  // namespace vantu::core::storage::sqlite3_ondisk
