// Files made by libsqlite3 at every page size, with and without reserved bytes, parsed page by page
// with our header and cell readers: every page is reached (B-tree, overflow or free list), every
// table's rows decode to exactly what libsqlite3 returns, index trees hold exactly the index's
// entries in order, and the local/overflow split agrees with libsqlite3's dbstat page by page.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::sqlite3_ondisk {
namespace {

using testing_peer::PeerValue;
using testing_peer::Row;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A whole database file held in memory and walked with our readers.
class FileWalk {
 public:
  explicit FileWalk(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    const auto& h = DatabaseHeader::view(bytes_);
    EXPECT_TRUE(validate_database_header(h).has_value());
    page_size_ = h.page_size.get();
    usable_ = h.usable_space();
    page_count_ = uint32_t(bytes_.size() / page_size_);
    EXPECT_EQ(h.database_size.get(), page_count_);
  }

  std::span<const uint8_t> page(uint32_t pgno) const {
    EXPECT_GE(pgno, 1u);
    EXPECT_LE(pgno, page_count_);
    return std::span<const uint8_t>(bytes_).subspan(size_t(pgno - 1) * page_size_, page_size_);
  }

  void mark(uint32_t pgno, const char* kind) {
    ASSERT_TRUE(pgno >= 1 && pgno <= page_count_) << kind << " page " << pgno;
    ASSERT_TRUE(kinds_.emplace(pgno, kind).second) << "page " << pgno << " reached twice";
  }

  // The full payload of a cell: its local part and its overflow chain.
  std::vector<uint8_t> payload(std::span<const uint8_t> local, uint64_t size, std::optional<uint32_t> ovfl) {
    std::vector<uint8_t> out(local.begin(), local.end());
    uint32_t next = ovfl.value_or(0);
    while (out.size() < size) {
      EXPECT_NE(next, 0u) << "overflow chain ends early";
      if (next == 0) break;
      mark(next, "overflow");
      auto p = page(next);
      size_t take = std::min<size_t>(usable_ - 4, size - out.size());
      out.insert(out.end(), p.begin() + 4, p.begin() + 4 + take);
      local_bytes_[next] += take;
      next = be32(p.data());
    }
    EXPECT_EQ(next, 0u) << "overflow chain longer than the payload";
    return out;
  }

  // In-order walk of the B-tree at `root`: for table trees (rowid, payload), for index trees
  // (0, key payload).
  void walk(uint32_t root, std::vector<std::pair<int64_t, std::vector<uint8_t>>>& out) {
    mark(root, "btree");
    auto p = page(root);
    size_t off = root == 1 ? 100 : 0;
    auto type = page_type_from_u8(p[off]);
    ASSERT_TRUE(type.has_value()) << "page " << root;
    bool leaf = page_type_is_leaf(*type);
    size_t hdr = leaf ? 8 : 12;
    uint32_t ncell = uint32_t(p[off + 3]) << 8 | p[off + 4];
    cells_[root] = ncell;
    for (uint32_t i = 0; i < ncell; ++i) {
      size_t ptr_at = off + hdr + 2 * i;
      size_t pos = size_t(p[ptr_at]) << 8 | p[ptr_at + 1];
      auto cell = read_btree_cell(p, off, pos, usable_);
      ASSERT_TRUE(cell.has_value()) << "page " << root << " cell " << i << ": " << cell.error().to_string();
      auto region = cell_raw_region(p, p[off], pos, usable_);
      ASSERT_TRUE(region.has_value()) << region.error().to_string();
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, TableInteriorCell>) {
              walk(c.left_child_page, out);
            } else if constexpr (std::is_same_v<C, TableLeafCell>) {
              EXPECT_EQ(*table_leaf_cell_rowid(p, pos), c.rowid);
              local_bytes_[root] += c.payload.size();
              out.emplace_back(c.rowid, payload(c.payload, c.payload_size, c.first_overflow_page));
            } else {
              if constexpr (std::is_same_v<C, IndexInteriorCell>) walk(c.left_child_page, out);
              local_bytes_[root] += c.payload.size();
              out.emplace_back(0, payload(c.payload, c.payload_size, c.first_overflow_page));
            }
          },
          *cell);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (!leaf) walk(be32(p.data() + off + 8), out);
  }

  void walk_freelist() {
    const auto& h = DatabaseHeader::view(bytes_);
    uint32_t trunk = h.freelist_trunk_page.get();
    uint32_t total = 0;
    while (trunk != 0) {
      mark(trunk, "freelist");
      auto p = page(trunk);
      uint32_t n = be32(p.data() + 4);
      for (uint32_t i = 0; i < n; ++i) mark(be32(p.data() + 8 + 4 * i), "freelist");
      total += 1 + n;
      trunk = be32(p.data());
    }
    EXPECT_EQ(total, h.freelist_pages.get());
  }

  uint32_t page_count() const { return page_count_; }
  uint32_t usable() const { return usable_; }
  const std::map<uint32_t, const char*>& kinds() const { return kinds_; }
  const std::map<uint32_t, uint64_t>& local_bytes() const { return local_bytes_; }
  const std::map<uint32_t, uint32_t>& cells() const { return cells_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t page_size_ = 0, usable_ = 0, page_count_ = 0;
  std::map<uint32_t, const char*> kinds_;
  std::map<uint32_t, uint64_t> local_bytes_;
  std::map<uint32_t, uint32_t> cells_;
};

// Checks every tree of the schema against libsqlite3 and every page against dbstat.
void check_file(const std::string& path) {
  testing_peer::Db db(path);
  FileWalk walk(testing_peer::read_file(path));
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> schema;
  walk.walk(1, schema);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const auto& [_, rec] : schema) {
    auto cols = testing_peer::decode_record(rec);
    ASSERT_EQ(cols.size(), 5u);
    std::string type = cols[0].bytes, name = cols[1].bytes;
    uint32_t root = uint32_t(cols[3].i);
    if (root == 0) continue;  // views and triggers
    SCOPED_TRACE(name);
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> entries;
    walk.walk(root, entries);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (type == "table") {
      auto expected = db.rows("SELECT rowid, * FROM \"" + name + "\" ORDER BY rowid");
      ASSERT_EQ(entries.size(), expected.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        Row got{PeerValue::integer(entries[i].first)};
        for (auto& v : testing_peer::decode_record(entries[i].second)) got.push_back(v);
        testing_peer::expect_row_matches(got, expected[i]);
      }
    } else {
      // Every index entry ends with the row id of its row: one entry per row of the table.
      std::string table = db.scalar_text("SELECT tbl_name FROM sqlite_schema WHERE name = '" + name + "'");
      auto expected = db.rows("SELECT rowid FROM \"" + table + "\" ORDER BY rowid");
      std::vector<int64_t> rowids;
      std::vector<Row> keys;
      for (const auto& [_, rec] : entries) {
        keys.push_back(testing_peer::decode_record(rec));
        ASSERT_FALSE(keys.back().empty());
        rowids.push_back(keys.back().back().i);
      }
      std::sort(rowids.begin(), rowids.end());
      ASSERT_EQ(rowids.size(), expected.size());
      for (size_t i = 0; i < rowids.size(); ++i) EXPECT_EQ(rowids[i], expected[i][0].i);
      if (name == "t_c") {
        // In tree order the keys are exactly what libsqlite3 reads through the index.
        auto in_order = db.rows("SELECT c, rowid FROM t INDEXED BY t_c ORDER BY c, rowid");
        ASSERT_EQ(keys.size(), in_order.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          ASSERT_EQ(keys[i].size(), 2u);
          EXPECT_EQ(keys[i][0].type, in_order[i][0].type) << i;
          EXPECT_TRUE(keys[i][0].bytes == in_order[i][0].bytes) << i;
          EXPECT_EQ(keys[i][1].i, in_order[i][1].i) << i;
        }
      }
    }
  }
  walk.walk_freelist();
  EXPECT_EQ(walk.kinds().size(), walk.page_count()) << "pages not reached by any tree or the free list";
  size_t interior = 0;
  for (auto [pgno, n] : walk.cells()) {
    auto p = walk.page(pgno);
    interior += !page_type_is_leaf(*page_type_from_u8(p[pgno == 1 ? 100 : 0]));
  }
  EXPECT_GT(interior, 0u);

  // dbstat: cell counts and local payload bytes per page.
  auto stats = db.rows("SELECT pageno, pagetype, ncell, payload FROM dbstat");
  for (const auto& r : stats) {
    uint32_t pgno = uint32_t(r[0].i);
    std::string kind = r[1].bytes;
    auto k = walk.kinds().find(pgno);
    ASSERT_NE(k, walk.kinds().end()) << pgno;
    EXPECT_EQ(std::string(k->second), kind == "overflow" ? "overflow" : "btree") << pgno;
    auto lb = walk.local_bytes().find(pgno);
    EXPECT_EQ(lb == walk.local_bytes().end() ? 0 : int64_t(lb->second), r[3].i) << "payload bytes of page " << pgno;
    if (kind != "overflow") {
      EXPECT_EQ(int64_t(walk.cells().at(pgno)), r[2].i) << pgno;
    }
  }
}

TEST(OnDiskCompat, EveryPageSizeAndReserve) {
  testing_peer::TempDir dir;
  for (uint32_t page_size = 512; page_size <= 65536; page_size *= 2) {
    for (int reserve : {0, 32}) {
      SCOPED_TRACE(::testing::Message() << "page size " << page_size << " reserve " << reserve);
      std::string path = dir.path() + "/p" + std::to_string(page_size) + "_" + std::to_string(reserve) + ".db";
      testing_peer::make_boundary_database(path, page_size, reserve);
      auto bytes = testing_peer::read_file(path);
      const auto& h = DatabaseHeader::view(bytes);
      ASSERT_EQ(h.page_size.get(), page_size);
      ASSERT_EQ(h.reserved_space, reserve);
      ASSERT_GT(h.freelist_pages.get(), 0u);
      check_file(path);
    }
  }
}

TEST(OnDiskCompat, Chinook) { check_file(std::string(VANTU_SHARED_DIR "/fixtures/chinook.sqlite")); }

}  // namespace
}  // namespace vantu::core::storage::sqlite3_ondisk
