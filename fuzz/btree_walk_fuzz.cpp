// Opens a mutated small database image and walks every table and index the schema names, forwards
// and backwards, reading every record and rowid, counting entries and seeking; then runs the
// integrity check over the same roots. Damage must come back as errors or findings, never as a crash,
// a hang or an unbounded allocation.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/integrity_check.hpp"
#include "engine/storage/btree/memory_db.hpp"

using namespace vantu::core;
using namespace vantu::core::storage::btree;

namespace {

constexpr int kMaxSteps = 2000;

uint32_t get32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}

void walk(testing::MemoryDb& db, BTreeCursor& c, bool forwards) {
  auto r = forwards ? db.block([&] { return c.rewind(); }) : db.block([&] { return c.last(); });
  if (!r) return;
  for (int i = 0; i < kMaxSteps && c.has_record(); ++i) {
    (void)db.block([&] { return c.record(); });
    (void)db.block([&] { return c.rowid(); });
    auto s = forwards ? db.block([&] { return c.next(); }) : db.block([&] { return c.prev(); });
    if (!s) return;
  }
}

// Input without a usable header becomes 512-byte pages behind a fixed header, so that random bytes
// reach the page and cell parsers too.
std::vector<uint8_t> with_header(const uint8_t* data, size_t size) {
  static const uint8_t kHeader[100] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0,
                                       2,   0,   1,   1,   0,   64,  32,  32};
  const size_t pages = std::max<size_t>(1, (size + 100 + 511) / 512);
  std::vector<uint8_t> image(pages * 512, 0);
  std::copy(kHeader, kHeader + 100, image.begin());
  image[28] = uint8_t(pages >> 24), image[29] = uint8_t(pages >> 16), image[30] = uint8_t(pages >> 8);
  image[31] = uint8_t(pages);
  image[47] = 4;  // schema format
  image[56] = 1;  // UTF-8
  std::copy(data, data + size, image.begin() + 100);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 65536) return 0;
  std::vector<uint8_t> owned;
  std::span<const uint8_t> image(data, size);
  if (testing::image_page_size(image) == 0) {
    owned = with_header(data, size);
    image = owned;
  }
  const uint32_t ps = testing::image_page_size(image);
  if (ps == 0 || image.size() < ps) return 0;
  testing::MemoryDb db(image);
  if (!db.pager) return 0;

  // Roots from the schema table (root page 1): column 3 of each row, with the row's type.
  std::vector<std::pair<int64_t, bool>> roots = {{1, false}};
  for (const auto& t : testing::schema_trees(db, 200, SIZE_MAX)) roots.push_back({t.root, t.index});

  auto info = std::make_shared<IndexInfo>();
  info->key_info = {KeyInfo{}, KeyInfo{SortOrder::Desc, CollationSeq::Binary(), std::nullopt}, KeyInfo{}};
  info->has_rowid = true;
  info->num_cols = 3;
  for (auto [root, index] : roots) {
    BTreeCursor c(db.pager, root, index ? info : nullptr);
    walk(db, c, true);
    walk(db, c, false);
    (void)db.block([&] { return c.count(); });
    if (index) {
      ValueRef key[] = {ValueRef::integer(int64_t(size % 97))};
      (void)db.block([&] { return c.seek_unpacked(key, SeekOp::GE(true)); });
      (void)db.block([&] { return c.seek_unpacked(key, SeekOp::LT()); });
    } else {
      (void)db.block([&] { return c.seek(SeekKey::TableRowId(int64_t(size)), SeekOp::LE(false)); });
      (void)db.block([&] { return c.seek(SeekKey::TableRowId(INT64_MAX), SeekOp::LT()); });
    }
  }

  IntegrityCheckState st(get32(image, 28));
  (void)size;
  std::vector<IntegrityCheckError> errors;
  if (uint32_t trunk = get32(image, 32); trunk != 0) {
    st.push_page({int64_t(trunk), PageCategory::FreeListTrunk, 0, INT64_MAX, std::nullopt, 0}, 0, errors);
    if (!db.block([&] { return integrity_check(st, errors, *db.pager); })) st.page_stack.clear();
  }
  std::set<int64_t> started;
  for (auto [root, index] : roots) {
    if (!started.insert(root).second) continue;
    st.start(root, PageCategory::Normal, errors);
    if (!db.block([&] { return integrity_check(st, errors, *db.pager); })) st.page_stack.clear();
  }
  for (auto& e : errors) (void)e.message();
  return 0;
}
