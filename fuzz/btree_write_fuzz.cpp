// Writes to B-trees of damaged databases: inserts (some with overflow chains), deletes at seeked
// positions, overwrites, clearing and destroying trees, then the integrity check. Damage must come
// back as an error value; an assertion, an abort or a sanitizer finding is a bug.
//
// Input layout (byte 0 selects the mode):
//   bit 0 clear  built: a fresh database in memory (page size from bits 1-2, full auto-vacuum with
//                bit 3, reserved bytes with bit 4) with two tables and an index, grown by the first
//                operations, written out, damaged at the places the input names, opened again and
//                written to further. The rest of the input is the operation stream.
//   bit 0 set    raw: bytes 1-2 give the length L of the operation stream at the end of the input;
//                the bytes between are a database image (given a header when they lack one), whose
//                schema names the trees to write to.
// In both modes bit 5 holds every read of the damaged database pending until the back end is
// stepped (so each operation resumes after I/O), and bit 6 gives its pager a small page cache.
// The first write error ends the run: the statement that met it would roll its transaction back,
// so nothing after it writes through the same cache. Work per input is bounded by step counts and
// payload sizes so that each input runs in milliseconds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/integrity_check.hpp"
#include "engine/storage/btree/memory_db.hpp"

using namespace vantu::core;
using namespace vantu::core::storage::btree;
namespace pager = vantu::core::storage::pager;

namespace {

constexpr int kFillSteps = 32;
constexpr int kWriteSteps = 32;
constexpr int kMaxRuns = 10;  // rows one bulk operation writes or deletes
constexpr int kMaxWalk = 100;  // entries one read-back walk visits
constexpr size_t kCachePages = 4096;
constexpr size_t kSmallCachePages = 24;

uint32_t get32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}
void put32(std::vector<uint8_t>& b, size_t pos, uint32_t v) {
  b[pos] = uint8_t(v >> 24), b[pos + 1] = uint8_t(v >> 16), b[pos + 2] = uint8_t(v >> 8), b[pos + 3] = uint8_t(v);
}

// The operation stream; reads past its end give zeros.
struct Ops {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  bool done() const { return pos >= bytes.size(); }
  uint8_t u8() { return pos < bytes.size() ? bytes[pos++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
};

using Tree = testing::SchemaTree;

std::shared_ptr<const IndexInfo> index_info() {
  auto info = std::make_shared<IndexInfo>();
  info->key_info = {KeyInfo{}, KeyInfo{SortOrder::Desc, CollationSeq::Binary(), std::nullopt}, KeyInfo{}};
  info->has_rowid = true;
  info->num_cols = 3;
  return info;
}

// A payload size: mostly small, sometimes about half a page, sometimes a few pages (an overflow
// chain).
size_t payload_size(uint8_t sel, uint8_t len, uint32_t page_size) {
  const size_t cap = std::min<size_t>(page_size, 2048);
  switch (sel & 3) {
    case 0:
    case 1: return len % 64;
    case 2: return cap / 4 + len * cap / 512;
    default: return cap + size_t(len) * cap / 256;
  }
}

std::optional<ImmutableRecord> make_record(int64_t a, size_t blob_len, uint8_t seed, std::optional<int64_t> rowid) {
  std::vector<uint8_t> blob(blob_len);
  for (size_t i = 0; i < blob_len; ++i) blob[i] = uint8_t(seed + i * 7);
  std::vector<Value> values = {Value::integer(a), Value::from_blob(blob)};
  if (rowid) values.push_back(Value::integer(*rowid));
  auto r = ImmutableRecord::from_values(std::span<const Value>(values));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs operations on the trees until the stream ends, `steps` are used or a write fails; false when
// a write failed.
class Writer {
 public:
  Writer(testing::MemoryDb& db, std::vector<Tree>& trees, uint32_t page_size)
      : db_(db), trees_(trees), page_size_(page_size), info_(index_info()) {}

  bool run(Ops& ops, int steps) {
    for (int i = 0; i < steps && !ops.done() && !trees_.empty(); ++i) {
      if (!step(ops)) return false;
    }
    return true;
  }

  // A cursor on tree `t`, and a registered peer that holds a position across the write.
  struct Cursors {
    BTreeCursor main;
    BTreeCursor peer;
    Cursors(std::shared_ptr<pager::Pager> p, const Tree& t, std::shared_ptr<const IndexInfo> info)
        : main(p, t.root, t.index ? info : nullptr), peer(p, t.root, t.index ? info : nullptr) {
      main.register_with_pager();
      peer.register_with_pager();
    }
  };

  // The text of the last error an operation returned.
  const std::string& last_error() const { return error_; }

 private:
  template <class F>
  auto block(F&& f) {
    auto r = db_.block(std::forward<F>(f));
    if (!r) error_ = r.error().to_string();
    return r;
  }

  // Positions the cursor where key `k` belongs; false on error.
  bool seek(BTreeCursor& c, const Tree& t, int64_t k, const ImmutableRecord* rec) {
    if (t.index) {
      if (!rec) return false;
      return block([&] { return c.seek(SeekKey::IndexKey(*rec), SeekOp::GE(true)); }).has_value();
    }
    return block([&] { return c.seek(SeekKey::TableRowId(k), SeekOp::GE(true)); }).has_value();
  }

  bool insert(BTreeCursor& c, const Tree& t, int64_t k, size_t len, uint8_t seed) {
    auto rec = make_record(k, len, seed, t.index ? std::optional<int64_t>(k ^ seed) : std::nullopt);
    if (!rec) return true;
    if (!seek(c, t, k, &*rec)) return false;
    const BTreeKey key = t.index ? BTreeKey::index_key(&*rec) : BTreeKey::table_rowid(k, &*rec);
    return block([&] { return c.insert(key); }).has_value();
  }

  // Deletes the entry at or after `k`, if any.
  bool erase(BTreeCursor& c, const Tree& t, int64_t k) {
    if (t.index) {
      auto probe = make_record(k, 0, 0, INT64_MIN);
      if (!probe) return true;
      if (!block([&] { return c.seek(SeekKey::IndexKey(*probe), SeekOp::GE(false)); })) return false;
    } else if (!block([&] { return c.seek(SeekKey::TableRowId(k), SeekOp::GE(true)); })) {
      return false;
    }
    if (!c.has_record()) return true;
    return block([&] { return c.delete_(); }).has_value();
  }

  // Steps from the start or the end, reading each entry; false on error.
  bool walk(BTreeCursor& c, bool table, bool forwards, int limit) {
    if (!(forwards ? block([&] { return c.rewind(); }) : block([&] { return c.last(); }))) return false;
    for (int i = 0; i < limit && c.has_record(); ++i) {
      if (!block([&] { return c.record(); })) return false;
      if (table && !block([&] { return c.rowid(); })) return false;
      if (!(forwards ? block([&] { return c.next(); }) : block([&] { return c.prev(); }))) return false;
    }
    return true;
  }

  bool step(Ops& ops) {
    size_t ti = 0;
    bool destroyed = false;
    const bool ok = write_step(ops, ti, destroyed);  // its cursors are gone before a root moves
    return ok && (!destroyed || release_root(ti));
  }

  bool write_step(Ops& ops, size_t& ti, bool& destroyed) {
    const uint8_t op = ops.u8();
    ti = ops.u8() % trees_.size();
    const Tree t = trees_[ti];
    Cursors cs(db_.pager, t, info_);
    // The peer stands somewhere in the tree during the write; its own errors are not the write's.
    if (op & 0x80) {
      const int64_t at = int64_t(ops.u16());
      if (t.index) {
        auto probe = make_record(at, 0, 0, INT64_MIN);
        if (probe) (void)block([&] { return cs.peer.seek(SeekKey::IndexKey(*probe), SeekOp::GE(false)); });
      } else {
        (void)block([&] { return cs.peer.seek(SeekKey::TableRowId(at), SeekOp::GE(true)); });
      }
    }
    bool ok = true;
    switch (op & 7) {
      case 0:
      case 1: {  // one entry, maybe an overwrite of an existing key
        const int64_t k = int64_t(ops.u16()) - 1024;
        const uint8_t sel = ops.u8();
        ok = insert(cs.main, t, k, payload_size(sel, ops.u8(), page_size_), sel);
        break;
      }
      case 2: {  // a run of appended or interleaved keys
        const int64_t base = int64_t(ops.u16()) * 16;
        const int n = 1 + ops.u8() % kMaxRuns;
        const uint8_t sel = ops.u8();
        const int64_t stride = 1 + (sel >> 4);
        for (int j = 0; j < n && ok; ++j)
          ok = insert(cs.main, t, base + j * stride,
                      payload_size((sel & 3) == 3 && j % 4 != 0 ? 2 : sel, uint8_t(j * 37), page_size_), uint8_t(sel + j));
        break;
      }
      case 3: {  // one delete at a seeked key
        ok = erase(cs.main, t, int64_t(ops.u16()) - 1024);
        break;
      }
      case 4: {  // a run of deletes from a key on
        const int64_t k = int64_t(ops.u16()) * 16 - 1024;
        const int n = 1 + ops.u8() % kMaxRuns;
        for (int j = 0; j < n && ok; ++j) ok = erase(cs.main, t, k);
        break;
      }
      case 5: {  // deletes while stepping from the start: delete, then next
        const int n = 1 + ops.u8() % kMaxRuns;
        if (!block([&] { return cs.main.rewind(); })) return false;
        for (int j = 0; j < n && ok && cs.main.has_record(); ++j) {
          ok = block([&] { return cs.main.delete_(); }).has_value();
          if (ok) ok = block([&] { return cs.main.next(); }).has_value();
        }
        break;
      }
      case 6: {  // clear or destroy the tree (rarely), otherwise count it
        const uint8_t what = ops.u8();
        if (what % 8 == 0) {
          ok = block([&] { return cs.main.clear_btree(); }).has_value();
        } else if (what % 8 == 1 && t.root > 1) {
          ok = block([&] { return cs.main.btree_destroy(); }).has_value();
          if (ok) destroyed = true;
        } else {
          ok = block([&] { return cs.main.count(); }).has_value();
        }
        break;
      }
      default: {  // read the tree back, forwards or backwards
        ok = walk(cs.main, !t.index, ops.u8() & 1, kMaxWalk);
        break;
      }
    }
    if (ok && (op & 0x80) && cs.peer.has_record()) {
      (void)block([&] { return cs.peer.next(); });
    }
    return ok;
  }

  // After a destroy: the root page leaves the tree list; in full auto-vacuum mode the last root
  // moves into it and the tree that had that root now has the freed one.
  bool release_root(size_t ti) {
    const int64_t freed = trees_[ti].root;
    trees_.erase(trees_.begin() + ptrdiff_t(ti));
    auto moved = db_.pager->release_root_blocking(uint32_t(freed));
    if (!moved) {
      error_ = moved.error().to_string();
      return false;
    }
    if (*moved) {
      for (auto& t : trees_)
        if (t.root == int64_t(**moved)) t.root = freed;
    }
    return true;
  }

  testing::MemoryDb& db_;
  std::string error_;
  std::vector<Tree>& trees_;
  uint32_t page_size_;
  std::shared_ptr<const IndexInfo> info_;
};

// Input without a usable header becomes 512-byte pages behind a fixed header.
std::vector<uint8_t> with_header(std::span<const uint8_t> data) {
  static const uint8_t kHeader[100] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0,
                                       2,   0,   1,   1,   0,   64,  32,  32};
  const size_t pages = std::max<size_t>(1, (data.size() + 100 + 511) / 512);
  std::vector<uint8_t> image(pages * 512, 0);
  std::copy(kHeader, kHeader + 100, image.begin());
  put32(image, 28, uint32_t(pages));
  image[47] = 4;
  image[56] = 1;
  std::copy(data.begin(), data.end(), image.begin() + 100);
  return image;
}

// A one-page database: the header and an empty schema table.
std::vector<uint8_t> fresh_image(uint32_t page_size, uint8_t reserved, bool auto_vacuum) {
  std::vector<uint8_t> image(page_size, 0);
  static const char kMagic[] = "SQLite format 3";
  std::copy(kMagic, kMagic + 16, image.begin());
  image[16] = uint8_t(page_size >> 8), image[17] = uint8_t(page_size);
  image[18] = 1, image[19] = 1, image[20] = reserved, image[21] = 64, image[22] = 32, image[23] = 32;
  put32(image, 24, 1);
  put32(image, 28, 1);
  put32(image, 44, 4);
  put32(image, 52, auto_vacuum ? 1 : 0);
  put32(image, 56, 1);
  put32(image, 92, 1);
  put32(image, 96, 3046000);
  image[100] = 13;  // table leaf, no cells
  const uint32_t content = page_size == 65536 ? 0 : page_size;
  image[105] = uint8_t(content >> 8), image[106] = uint8_t(content);
  return image;
}

void apply_auto_vacuum(testing::MemoryDb& db, std::span<const uint8_t> image) {
  if (image.size() < 68 || get32(image, 52) == 0) return;
  db.pager->set_auto_vacuum_mode(get32(image, 64) != 0 ? pager::AutoVacuumMode::Incremental
                                                       : pager::AutoVacuumMode::Full);
}

std::optional<std::vector<uint8_t>> flushed_image(testing::MemoryDb& db) {
  if (!db.pager->flush_dirty_pages_blocking()) return std::nullopt;
  auto size = db.file->size();
  if (!size || *size > (64u << 20)) return std::nullopt;
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(*size))));
  auto c = db.file->pread(0, Completion::new_read(buf, nullptr));
  if (!c || !db.io->wait_for_completion(*c)) return std::nullopt;
  auto s = buf->as_slice();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Damages the image where the stream says: a page-header byte, any byte, a cell pointer copied onto
// another (two pointers to one cell), a cell count moved a little, a byte inside a cell (its sizes,
// its child pointer), or a child pointer aimed at another page (shared subtrees, loops, pages of
// the other kind).
void damage(std::vector<uint8_t>& image, uint32_t page_size, Ops& ops) {
  const size_t pages = image.size() / page_size;
  if (pages == 0) return;
  const int n = ops.u8() % 8;
  for (int i = 0; i < n; ++i) {
    const uint8_t kind = ops.u8();
    const size_t page = ops.u8() % pages;
    const uint16_t arg = ops.u16();
    const uint8_t value = ops.u8();
    uint8_t* p = image.data() + page * page_size;
    const size_t hdr = page == 0 ? 100 : 0;
    const bool interior = p[hdr] == 2 || p[hdr] == 5;
    const size_t ptrs = hdr + (interior ? 12 : 8);
    const size_t count = size_t(p[hdr + 3]) << 8 | p[hdr + 4];
    auto pointer = [&](size_t k) -> size_t {
      const size_t at = ptrs + 2 * k;
      return at + 1 < page_size ? size_t(p[at]) << 8 | p[at + 1] : 0;
    };
    auto set = [&](size_t off, uint8_t v) {
      if (off < page_size) p[off] = v;
    };
    switch (kind % 6) {
      case 0: set(hdr + arg % 12, value); break;
      case 1: set(arg % page_size, value); break;
      case 2:
        if (count > 1 && ptrs + 2 * count <= page_size) {
          const size_t from = arg % count, to = value % count;
          set(ptrs + 2 * to, p[ptrs + 2 * from]);
          set(ptrs + 2 * to + 1, p[ptrs + 2 * from + 1]);
        }
        break;
      case 3: {
        const size_t c = std::max<int64_t>(0, int64_t(count) + (value % 5) - 2);
        set(hdr + 3, uint8_t(c >> 8));
        set(hdr + 4, uint8_t(c));
        break;
      }
      case 4:
        if (count > 0) set(pointer(arg % count) + ((arg >> 8) % 16), value);
        break;
      default:
        if (interior) {
          const uint32_t target = 1 + value % uint32_t(pages);
          const size_t at = (count > 0 && (arg & 1)) ? pointer((arg >> 1) % count) : hdr + 8;
          if (at + 4 <= page_size) {
            p[at] = uint8_t(target >> 24), p[at + 1] = uint8_t(target >> 16);
            p[at + 2] = uint8_t(target >> 8), p[at + 3] = uint8_t(target);
          }
        }
        break;
    }
  }
}

void integrity(testing::MemoryDb& db, const std::vector<Tree>& trees) {
  struct Sizes {
    uint32_t pages, trunk;
    bool auto_vacuum;
  };
  auto sizes = db.block([&] {
    return db.pager->with_header([](const auto& h) {
      return Sizes{h.database_size.get(), h.freelist_trunk_page.get(), h.vacuum_mode_largest_root_page.get() != 0};
    });
  });
  if (!sizes) return;
  IntegrityCheckState st(sizes->pages);
  std::vector<IntegrityCheckError> errors;
  if (sizes->trunk != 0) {
    st.push_page({int64_t(sizes->trunk), PageCategory::FreeListTrunk, 0, INT64_MAX, std::nullopt, 0}, 0, errors);
    if (!db.block([&] { return integrity_check(st, errors, *db.pager); })) return;
  }
  std::set<int64_t> started;
  std::vector<int64_t> roots = {1};
  for (auto& t : trees) roots.push_back(t.root);
  for (int64_t root : roots) {
    if (!started.insert(root).second) continue;
    st.start(root, PageCategory::Normal, errors);
    if (!db.block([&] { return integrity_check(st, errors, *db.pager); })) return;
  }
  finish_integrity_check(st, errors, db.pager->page_size(), sizes->auto_vacuum, 100);
  for (auto& e : errors) (void)e.message();
}

// Roots from the schema table, with whether each is an index.
std::vector<Tree> schema_roots(testing::MemoryDb& db) { return testing::schema_trees(db, 50, 6); }

size_t cache_pages(uint8_t mode) { return (mode & 64) ? kSmallCachePages : kCachePages; }

void run_raw(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const size_t ops_len = std::min<size_t>(size - 3, size_t(data[1] | data[2] << 8));
  std::span<const uint8_t> image(data + 3, size - 3 - ops_len);
  Ops ops{std::span<const uint8_t>(data + size - ops_len, ops_len)};
  std::vector<uint8_t> owned;
  if (testing::image_page_size(image) == 0) {
    owned = with_header(image);
    image = owned;
  }
  const uint32_t ps = testing::image_page_size(image);
  if (ps == 0 || image.size() < ps) return;
  testing::MemoryDb db(image, cache_pages(data[0]), (data[0] & 32) != 0);
  if (!db.pager) return;
  apply_auto_vacuum(db, image);
  std::vector<Tree> trees = schema_roots(db);
  if (trees.empty()) trees.push_back({1, false});
  Writer w(db, trees, ps);
  if (w.run(ops, kWriteSteps)) integrity(db, trees);
}

void run_built(const uint8_t* data, size_t size) {
  const uint8_t mode = data[0];
  const uint32_t ps = 512u << ((mode >> 1) & 3);  // 512 .. 4096
  const bool auto_vacuum = (mode & 8) != 0;
  const uint8_t reserved = (mode & 16) ? 8 : 0;
  Ops ops{std::span<const uint8_t>(data + 1, size - 1)};

  std::vector<Tree> trees;
  std::vector<uint8_t> grown;
  {
    const auto image = fresh_image(ps, reserved, auto_vacuum);
    testing::MemoryDb db(image, kCachePages);
    if (!db.pager) return;
    apply_auto_vacuum(db, image);
    for (uint8_t bits : {pager::CreateBTreeFlags::kTable, pager::CreateBTreeFlags::kIndex,
                         pager::CreateBTreeFlags::kTable}) {
      auto root = db.block([&] { return db.pager->btree_create({bits}); });
      if (!root) std::abort();  // a fresh database always takes new trees
      trees.push_back({int64_t(*root), bits == pager::CreateBTreeFlags::kIndex});
    }
    Writer w(db, trees, ps);
    const int fill_steps = std::min<int>(ops.u8(), kFillSteps);
    if (!w.run(ops, fill_steps)) {  // nothing is damaged yet: every write must succeed
      fprintf(stderr, "write to an undamaged database failed: %s\n", w.last_error().c_str());
      std::abort();
    }
    auto img = flushed_image(db);
    if (!img) std::abort();
    grown = std::move(*img);
  }
  damage(grown, ps, ops);
  testing::MemoryDb db(grown, cache_pages(mode), (mode & 32) != 0);
  if (!db.pager) return;
  apply_auto_vacuum(db, grown);
  Writer w(db, trees, ps);
  if (w.run(ops, kWriteSteps)) integrity(db, trees);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4 * 65536 + 3) return 0;
  if (data[0] & 1)
    run_raw(data, size);
  else
    run_built(data, size);
  return 0;
}
