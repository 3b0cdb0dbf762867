// The integrity check's walker: nothing to report on libsqlite3-made files at every page size, and
// the expected findings (and no abort) on a table of damaged files.
#include "engine/storage/btree/integrity_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;
using testing::MemoryDb;

uint32_t get32(const std::vector<uint8_t>& b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}
void put32(std::vector<uint8_t>& b, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[pos + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const std::vector<uint8_t>& b, size_t pos) { return uint16_t(b[pos] << 8 | b[pos + 1]); }
void put16(std::vector<uint8_t>& b, size_t pos, uint16_t v) {
  b[pos] = uint8_t(v >> 8);
  b[pos + 1] = uint8_t(v);
}

// The whole check as the integrity-check instruction runs it: the free list, every root, then the
// pages nothing referenced. Returns the finding messages (or the error text of an aborted call).
std::vector<std::string> check(const std::vector<uint8_t>& image, const std::vector<int64_t>& roots) {
  MemoryDb db(image);
  const uint32_t db_size = get32(image, 28);
  IntegrityCheckState st(db_size);
  std::vector<IntegrityCheckError> errors;
  std::vector<std::string> out;
  auto run = [&]() -> bool {
    auto r = db.block([&] { return integrity_check(st, errors, *db.pager); });
    if (!r) {
      out.push_back("error: " + r.error().to_string());
      st.page_stack.clear();
      return false;
    }
    return true;
  };
  if (uint32_t trunk = get32(image, 32); trunk != 0) {
    st.freelist_pages_expected = get32(image, 36);
    st.push_page({int64_t(trunk), PageCategory::FreeListTrunk, 0, INT64_MAX, std::nullopt, 0}, 0, errors);
    run();
  }
  for (int64_t root : roots) {
    st.start(root, PageCategory::Normal, errors);
    run();
  }
  finish_integrity_check(st, errors, testing::image_page_size(image), get32(image, 52) != 0, 1000);
  for (auto& e : errors) out.push_back(e.message());
  return out;
}

std::vector<int64_t> roots_of(const std::string& path) {
  peer::Db lite(path);
  std::vector<int64_t> roots = {1};
  for (auto& r : lite.rows("SELECT rootpage FROM sqlite_schema WHERE rootpage > 0")) roots.push_back(r[0].i);
  return roots;
}

TEST(IntegrityCheck, SqliteFilesHaveNoFindings) {
  peer::TempDir dir;
  for (uint32_t page_size = 512; page_size <= 65536; page_size *= 2) {
    SCOPED_TRACE(page_size);
    const std::string path = dir.path() + "/c" + std::to_string(page_size) + ".db";
    peer::make_boundary_database(path, page_size, page_size == 1024 ? 0 : 32);
    EXPECT_EQ(check(peer::read_file(path), roots_of(path)), std::vector<std::string>{});
  }
}

TEST(IntegrityCheck, DamagedFilesGiveFindings) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/d.db";
  const size_t ps = 1024;
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(x); CREATE TABLE big(x); BEGIN");
    for (int i = 1; i <= 300; ++i) lite.exec("INSERT INTO t VALUES(zeroblob(20))");
    // A row from the middle of the first leaf leaves a free block between its cells.
    lite.exec("DELETE FROM t WHERE rowid = 5; INSERT INTO big VALUES(zeroblob(4000))");
    lite.exec("CREATE TABLE gone(x); INSERT INTO gone SELECT zeroblob(900) FROM t LIMIT 20; COMMIT; DROP TABLE gone");
  }
  const auto clean = peer::read_file(path);
  const auto roots = roots_of(path);
  ASSERT_EQ(check(clean, roots), std::vector<std::string>{});
  ASSERT_EQ(roots.size(), 3u);
  const size_t root = (size_t(roots[1]) - 1) * ps;  // t's root, an interior page
  ASSERT_EQ(clean[root], 5);
  auto ptr_of = [&](const std::vector<uint8_t>& b, size_t page_off, size_t hdr, size_t i) {
    return page_off + get16(b, page_off + hdr + 2 * i);
  };
  const size_t c0 = ptr_of(clean, root, 12, 0);
  const uint32_t leaf0 = get32(clean, c0);
  const uint32_t leaf1 = get32(clean, ptr_of(clean, root, 12, 1));
  const size_t leaf = (size_t(leaf0) - 1) * ps;
  ASSERT_NE(get16(clean, leaf + 1), 0) << "the first leaf holds a free block";
  const size_t big_root = (size_t(roots[2]) - 1) * ps;
  const size_t big_cell = ptr_of(clean, big_root, 8, 0);
  const uint32_t trunk = get32(clean, 32);
  ASSERT_NE(trunk, 0u);
  const size_t trunk_off = (size_t(trunk) - 1) * ps;

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::vector<std::string> expect_contains;
  } cases[] = {
      {"cells out of order", [&](auto& b) {
         const size_t p = leaf + 8;
         uint16_t a = get16(b, p), c = get16(b, p + 2);
         put16(b, p, c), put16(b, p + 2, a);
       },
       {fmt::format("On tree page {} cell 0: Rowid 2 out of order", leaf0)}},
      {"two cells name the same child", [&](auto& b) { put32(b, ptr_of(b, root, 12, 1), leaf0); },
       {fmt::format("On tree page {} cell 0: 2nd reference to page {}", roots[1], leaf0),
        fmt::format("Page {} is never used", leaf1)}},
      {"child past the end", [&](auto& b) { put32(b, c0, 9999); },
       {fmt::format("On tree page {} cell 0: invalid page number 9999", roots[1]), fmt::format("Page {} is never used", leaf0)}},
      {"child zero", [&](auto& b) { put32(b, c0, 0); }, {fmt::format("Page {} is never used", leaf0)}},
      {"overlapping cells", [&](auto& b) { put16(b, leaf + 8 + 2, get16(b, leaf + 8)); },
       {fmt::format("Multiple uses for byte {} of page {}", get16(clean, leaf + 8), leaf0)}},
      // The cell pointers then neither ascend nor descend: the overlap shows once they are sorted.
      {"a later cell on the first cell's bytes", [&](auto& b) { put16(b, leaf + 8 + 4, get16(b, leaf + 8)); },
       {fmt::format("On tree page {} cell 1: Rowid 2 out of order", leaf0),
        fmt::format("Multiple uses for byte {} of page {}", get16(clean, leaf + 8), leaf0)}},
      {"overflow chain cut short", [&](auto& b) {
         std::span<const uint8_t> page(b.data() + big_root, ps);
         auto cell = sqlite3_ondisk::read_btree_cell(page, 0, big_cell - big_root, ps);
         const uint32_t first = *std::get<sqlite3_ondisk::TableLeafCell>(*cell).first_overflow_page;
         put32(b, (size_t(first) - 1) * ps, 0);
       },
       {fmt::format("On tree page {} cell 0: overflow list length is 1 but should be 3", roots[2]), "never used"}},
      {"free-list leaf count too big", [&](auto& b) { put32(b, trunk_off + 4, 300); },
       {fmt::format("Main freelist: freelist leaf count too big on page {}", trunk)}},
      {"free-list leaf past the end", [&](auto& b) { put32(b, trunk_off + 8, 77777); },
       {"Main freelist: invalid page number 77777"}},
      {"free-list count wrong", [&](auto& b) { put32(b, 36, get32(b, 36) + 1); }, {"Main freelist: size is"}},
      {"free blocks in a loop", [&](auto& b) {
         // A free block at the start of the content area whose next pointer names itself.
         const uint16_t content = get16(b, leaf + 5);
         put16(b, leaf + 1, content);
         put16(b, leaf + content, content);
         put16(b, leaf + content + 2, 4);
       },
       {fmt::format("Page {}: free space corruption", leaf0)}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto image = clean;
    cs.damage(image);
    auto found = check(image, roots);
    std::string all;
    for (auto& f : found) all += f + "\n";
    for (auto& want : cs.expect_contains) EXPECT_NE(all.find(want), std::string::npos) << "want: " << want << "\ngot:\n" << all;
    EXPECT_EQ(all.find("error:"), std::string::npos) << all;
  }
}

TEST(IntegrityCheck, FindingsAfterTheWalk) {
  using E = IntegrityCheckError;
  // 65536-byte pages put the pending-byte page at 16385.
  auto state = [](std::vector<int64_t> missing, uint64_t seen, uint64_t expected) {
    IntegrityCheckState st(16390);
    for (int64_t p = 2; p <= 16390; ++p)
      if (std::find(missing.begin(), missing.end(), p) == missing.end()) st.page_referrers[p] = 1;
    st.freelist_pages_seen = seen;
    st.freelist_pages_expected = expected;
    return st;
  };
  auto messages = [](const std::vector<E>& errors) {
    std::vector<std::string> out;
    for (auto& e : errors) out.push_back(e.message());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> missing;
    uint64_t seen, expected;
    std::vector<E> before;
    bool auto_vacuum;
    size_t max_errors;
    std::vector<std::string> want;
  } cases[] = {
      {"pending-byte page in use", {}, 2, 2, {}, false, 100, {"Pending byte page 16385 is being used"}},
      {"unused pages and the free-list count", {7, 16385, 16390}, 3, 2, {}, false, 100,
       {"Main freelist: size is 3 but should be 2", "Page 7 is never used", "Page 16390 is never used"}},
      {"a free-list finding hides the count",
       {7},
       3,
       2,
       {{E::FreelistInvalidPage{5, 99999}}},
       false,
       100,
       {"Main freelist: invalid page number 99999", "Page 7 is never used", "Pending byte page 16385 is being used"}},
      {"a page referenced twice on the free list hides the count",
       {},
       3,
       2,
       {{E::PageReferencedMultipleTimes{9, {4, 5}, PageCategory::FreePage}}},
       false,
       100,
       {"Main freelist: 2nd reference to page 9",
        "Pending byte page 16385 is being used"}},
      {"auto-vacuum files get the page scan too, their pointer-map pages counting as used", {7, 8}, 2, 2, {}, true, 100,
       {"Page 7 is never used", "Page 8 is never used", "Pending byte page 16385 is being used"}},
      {"the cap stops the scan", {3, 4, 5, 6}, 1, 2, {}, false, 3,
       {"Main freelist: size is 1 but should be 2", "Page 3 is never used", "Page 4 is never used"}},
      {"the cap trims earlier findings", {}, 2, 2, {{E::PageNeverUsed{11}}, {E::PageNeverUsed{12}}}, false, 1,
       {"Page 11 is never used"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntegrityCheckState st = state(c.missing, c.seen, c.expected);
    std::vector<E> errors = c.before;
    finish_integrity_check(st, errors, 65536, c.auto_vacuum, c.max_errors);
    EXPECT_EQ(messages(errors), c.want);
  }
}

}  // namespace
}  // namespace vantu::core::storage::btree
