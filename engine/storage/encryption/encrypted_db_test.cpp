// An encrypted database end to end: rows written through B-tree cursors and the pager (straight to
// the file, or committed through the write-ahead log) under each cipher family, the files checked
// for plaintext, then opened again with the key (every row reads back), without a key, with a wrong
// key or cipher, and with a damaged page. Also the refusals when encryption is switched on: a
// plaintext file that has pages, and a header whose reserved bytes leave no room for the cipher.
//
// Everything lives in the in-memory back end; single-threaded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/io/memory.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/test_rows.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/encryption/encryption_context.hpp"
#include "engine/storage/encryption/encryption_settings.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/storage/wal/wal_shared.hpp"

namespace vantu::core::storage::encryption {
namespace {

using Bytes = std::vector<uint8_t>;
using Model = std::map<int64_t, Bytes>;  // rowid -> b of t(a INTEGER, b BLOB), a = rowid * 3
using btree::BTreeCursor;
using btree::testing::filler;
using btree::testing::row_record;

constexpr uint32_t kPage = 4096;
const pager::CommitParams kFull{0, 0, wal::SyncMode::Full, true};

EncryptionKey key_of(CipherMode m, uint8_t seed) {
  Bytes k(info(m).key_size);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 13);
  return EncryptionKey::from_bytes(k);
}

// Blobs that name themselves, so plaintext left in a file is easy to find.
Bytes row_blob(int64_t id) {
  Bytes b = filler(id % 37 == 0 ? 6000 : size_t(20 + id % 300), uint32_t(id));
  const std::string tag = fmt::format("secret-row-{}", id);
  std::copy(tag.begin(), tag.end(), b.begin());
  return b;
}

bool contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The back end holding "enc.db" (and its log) across connections.
struct Store {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<wal::WalFileShared> shared;

  Bytes read(const std::string& name) {
    auto f = io->open_file(name, OpenFlags::None, false);
    if (!f) return {};
    const uint64_t size = (*f)->size().value_or(0);
    auto buf = make_buffer(Buffer(Bytes(size)));
    if (size) { EXPECT_TRUE(io->wait_for_completion(*(*f)->pread(0, Completion::new_read(buf, nullptr))).has_value()); }
    auto s = buf->as_slice();
    return Bytes(s.begin(), s.end());
  }
  void write_byte(const std::string& name, uint64_t at, uint8_t value) {
    auto f = io->open_file(name, OpenFlags::None, false).value();
    auto buf = make_buffer(Buffer(Bytes{value}));
    ASSERT_TRUE(io->wait_for_completion(*f->pwrite(at, buf, Completion::new_write(nullptr))).has_value());
  }
};

// One connection's pager on the store; `fresh` when page 1 is still to be written.
struct Conn {
  Store& store;
  bool use_wal;
  std::shared_ptr<pager::Pager> pager;

  Conn(Store& s, bool wal_mode, bool fresh) : store(s), use_wal(wal_mode) {
    auto pool = pager::BufferPool::begin_init(store.io, 1 << 22);
    auto file = store.io->open_file("enc.db", OpenFlags::Create, false).value();
    auto slot = std::make_shared<pager::InitPage1>(fresh ? pager::Pager::default_page1(0) : nullptr);
    if (!fresh) { EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value()); }
    pager = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(file), store.io, pager::PageCache(64), pool,
                                           std::make_shared<pager::InitLock>(), slot);
    pager->set_page_size(kPage);
    pager->set_enable_encryption(true);
    if (fresh && use_wal) { EXPECT_TRUE(pager->set_initial_journal_version(2).has_value()); }
    if (use_wal) {
      if (!store.shared)
        store.shared = wal::WalFileShared::open_shared_if_exists(store.io, "enc.db-wal", OpenFlags::Create).value();
      pager->set_wal(std::make_shared<wal::WalFile>(store.io, store.shared, pool));
    }
  }

  template <class F>
  auto block(F&& f) {
    return IOExt::block(*store.io, std::forward<F>(f));
  }

  // Writes `count` rows into a new table and makes them durable (unless `durable` is false); gives
  // the table's root.
  int64_t create_and_fill(Model& model, int64_t count, bool durable = true) {
    EXPECT_TRUE(block([&] { return pager->maybe_allocate_page1(); }).has_value());
    if (use_wal) {
      EXPECT_TRUE(block([&] { return pager->begin_read_tx(); }).has_value());
      EXPECT_TRUE(pager->wal()->begin_write_tx(0).has_value());
    }
    auto root = block([&] { return pager->btree_create(pager::CreateBTreeFlags{pager::CreateBTreeFlags::kTable}); });
    EXPECT_TRUE(root.has_value()) << root.error().to_string();
    BTreeCursor c(pager, int64_t(*root));
    for (int64_t id = 1; id <= count; ++id) {
      const Bytes b = row_blob(id);
      const ImmutableRecord r = row_record(id * 3, b);
      EXPECT_TRUE(block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }).has_value());
      const btree::BTreeKey key = btree::BTreeKey::table_rowid(id, &r);
      auto w = block([&] { return c.insert(key); });
      EXPECT_TRUE(w.has_value()) << w.error().to_string();
      model[id] = b;
    }
    if (!durable) return int64_t(*root);
    if (use_wal) {
      auto r = pager::commit_tx_blocking(*pager, kFull);
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      auto r = pager->flush_dirty_pages_blocking();
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    return int64_t(*root);
  }

  // Every row of the table, or the first error met.
  Result<Model> read_all(int64_t root) {
    if (use_wal) TRY(block([&] { return pager->begin_read_tx(); }));
    Model out;
    BTreeCursor c(pager, root);
    TRY(block([&] { return c.rewind(); }));
    while (c.has_record()) {
      auto id = TRY(block([&] { return c.rowid(); }));
      auto rec = TRY(block([&] { return c.record(); }));
      if (!id || !rec) return make_error(NerthError::InternalError("row without id or record"));
      auto b = rec->get_value_opt(1);
      if (!b || !b->is_blob()) return make_error(NerthError::InternalError("row without its blob"));
      auto blob = b->as_blob();
      out[*id] = Bytes(blob.begin(), blob.end());
      TRY(block([&] { return c.next(); }));
    }
    if (use_wal) pager::end_read_tx(*pager);
    return out;
  }
};

struct Variant {
  CipherMode mode;
  CipherMode other;  // another cipher with the same key length
  bool wal;
};

TEST(EncryptedDatabase, WrittenClosedAndReopened) {
  const Variant variants[] = {
      {CipherMode::Aes256Gcm, CipherMode::Aegis256, false},
      {CipherMode::Aegis128L, CipherMode::Aes128Gcm, true},
      {CipherMode::Aegis256X4, CipherMode::Aegis256X2, true},
      {CipherMode::Aegis128X2, CipherMode::Aegis128L, false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(fmt::format("{} {}", info(v.mode).display, v.wal ? "wal" : "file"));
    Store store;
    Model model;
    int64_t root = 0;
    {
      Conn c(store, v.wal, true);
      ASSERT_TRUE(apply_encryption_to_pager(*c.pager, v.mode, key_of(v.mode, 1)).has_value());
      root = c.create_and_fill(model, 600);
    }
    const Bytes db = store.read("enc.db"), log = store.read("enc.db-wal");
    ASSERT_GT(db.size() + log.size(), size_t(20 * kPage));
    EXPECT_EQ(Bytes(db.begin(), db.begin() + 5), (Bytes{'V', 'a', 'n', 't', 'u'}));
    EXPECT_EQ(db[20], info(v.mode).reserve());  // the header leaves room for tag and nonce
    if (v.wal) { EXPECT_GT(log.size(), size_t(kPage)); }
    for (int64_t id : {1, 37, 300, 600}) {
      EXPECT_FALSE(contains(db, fmt::format("secret-row-{}", id))) << id;
      EXPECT_FALSE(contains(log, fmt::format("secret-row-{}", id))) << id;
    }

    {  // With the key: every row.
      Conn c(store, v.wal, false);
      ASSERT_TRUE(apply_encryption_to_pager(*c.pager, v.mode, key_of(v.mode, 1)).has_value());
      auto rows = c.read_all(root);
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      EXPECT_EQ(rows->size(), model.size());
      EXPECT_TRUE(*rows == model);
    }
    {  // Without a key.
      Conn c(store, v.wal, false);
      auto r = check_open_without_encryption(*c.pager->db_file(), *store.io);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "Invalid argument supplied: Database is encrypted but no encryption options provided");
    }
    {  // With a wrong key, or the wrong cipher.
      Conn c(store, v.wal, false);
      auto r = apply_encryption_to_pager(*c.pager, v.mode, key_of(v.mode, 2));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "Invalid argument supplied: Decryption failed for page 1: the encryption key is wrong or the page is damaged");
      EXPECT_EQ(c.pager->io_ctx().read()->kind(), IOContext::Kind::None);
      r = apply_encryption_to_pager(*c.pager, v.other, key_of(v.other, 1));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                fmt::format("Internal error: Cipher mode mismatch: expected {} (ID {}), got {} (ID {})", info(v.other).debug,
                            cipher_id(v.other), info(v.mode).debug, cipher_id(v.mode)));
    }
    {  // A wrong key that gets past the open check still never yields data: reads fail naming the page.
      Conn c(store, v.wal, false);
      ASSERT_TRUE(c.pager->set_encryption_context(EncryptionContext::create(v.mode, key_of(v.mode, 3), kPage).value())
                      .has_value());
      auto rows = c.read_all(root);
      ASSERT_FALSE(rows.has_value());
      EXPECT_TRUE(rows.error().to_string().starts_with("Decryption failed for page=")) << rows.error().to_string();
    }
  }
}

TEST(EncryptedDatabase, DamagedPageIsAnErrorNamingThePage) {
  Store store;
  Model model;
  int64_t root = 0;
  {
    Conn c(store, false, true);
    ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
    root = c.create_and_fill(model, 600);
  }
  const uint64_t pages = store.read("enc.db").size() / kPage;
  ASSERT_GT(pages, 5u);
  // One byte of the ciphertext, of the tag and of the nonce of three different pages.
  const uint64_t at[] = {(pages - 1) * kPage + 100, (pages - 2) * kPage + kPage - 40, (pages - 3) * kPage + kPage - 1};
  for (uint64_t off : at) {
    SCOPED_TRACE(off);
    const Bytes before = store.read("enc.db");
    store.write_byte("enc.db", off, uint8_t(before[off] ^ 1));
    Conn c(store, false, false);
    ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
    auto rows = c.read_all(root);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().to_string(), fmt::format("Decryption failed for page={}", off / kPage + 1));
    store.write_byte("enc.db", off, before[off]);
  }
  Conn c(store, false, false);
  ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
  auto rows = c.read_all(root);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(*rows == model);
}

// Two databases written with the same key and cipher: a page of one put into the other at the same
// page number (same page size, same key) is refused as damaged, since each database binds its pages to
// a salt of its own; the database reads again once its own page is back.
TEST(EncryptedDatabase, PageFromAnotherDatabaseWithTheSameKeyIsRefused) {
  Store a, b;
  Model model_a, model_b;  // the same rows: only the salts tell the two files apart
  int64_t root = 0;
  for (Store* s : {&a, &b}) {
    Conn c(*s, false, true);
    ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
    root = c.create_and_fill(s == &a ? model_a : model_b, 600);
  }
  const Bytes image_a = a.read("enc.db"), image_b = b.read("enc.db");
  ASSERT_EQ(image_a.size(), image_b.size());
  const uint64_t pages = image_a.size() / kPage;
  ASSERT_GT(pages, 5u);
  for (uint64_t page : {pages, pages - 2}) {
    SCOPED_TRACE(page);
    const uint64_t at = (page - 1) * kPage;
    ASSERT_FALSE(std::equal(image_a.begin() + at, image_a.begin() + at + kPage, image_b.begin() + at));
    for (uint64_t i = 0; i < kPage; ++i) a.write_byte("enc.db", at + i, image_b[at + i]);
    Conn c(a, false, false);
    ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
    auto rows = c.read_all(root);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().to_string(), fmt::format("Decryption failed for page={}", page));
    for (uint64_t i = 0; i < kPage; ++i) a.write_byte("enc.db", at + i, image_a[at + i]);
  }
  // With the other database's page 1 (which names its salt), this database's other pages fail.
  for (uint64_t i = 0; i < kPage; ++i) a.write_byte("enc.db", i, image_b[i]);
  {
    Conn c(a, false, false);
    ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
    auto rows = c.read_all(root);
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().to_string().starts_with("Decryption failed for page=")) << rows.error().to_string();
  }
  for (uint64_t i = 0; i < kPage; ++i) a.write_byte("enc.db", i, image_a[i]);
  Conn c(a, false, false);
  ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
  auto rows = c.read_all(root);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(*rows == model_a);
}

// A random source that gives no nonce fails the write with an error; nothing is written unencrypted
// or with a made-up nonce, and the same pages write once the source works again.
TEST(EncryptedDatabase, FailingRandomSourceFailsTheWrite) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "wal" : "file");
    Store store;
    Model model;
    int64_t root = 0;
    {
      Conn c(store, wal, true);
      ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis128L, key_of(CipherMode::Aegis128L, 1)).has_value());
      root = c.create_and_fill(model, 200, false);
      set_random_source_for_testing([](uint8_t*, size_t) { return false; });
      auto r = wal ? pager::commit_tx_blocking(*c.pager, kFull) : c.pager->flush_dirty_pages_blocking();
      set_random_source_for_testing(nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "Internal error: the system random source failed: no fresh nonce");
      for (const Bytes& file : {store.read("enc.db"), store.read("enc.db-wal")})
        EXPECT_FALSE(contains(file, "secret-row-1"));
      if (!wal) {
        ASSERT_TRUE(c.pager->flush_dirty_pages_blocking().has_value());
      }
    }
    if (!wal) {
      Conn c(store, false, false);
      ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis128L, key_of(CipherMode::Aegis128L, 1)).has_value());
      auto rows = c.read_all(root);
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      EXPECT_TRUE(*rows == model);
    }
  }
}

TEST(EncryptedDatabase, SwitchingOnIsRefusedForPlaintextPagesAndNarrowReserve) {
  {
    // A new database whose usable page size was settled (no reserve) before the key came.
    Store store;
    Conn c(store, false, true);
    EXPECT_EQ(c.pager->usable_space(), kPage);
    auto r = apply_encryption_to_pager(*c.pager, CipherMode::Aegis128L, key_of(CipherMode::Aegis128L, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Invalid argument supplied: the database reserves 0 bytes per page but aegis128l needs 32");
    EXPECT_EQ(c.pager->io_ctx().read()->kind(), IOContext::Kind::None);
  }
  {
    Store store;
    Model model;
    Conn c(store, false, true);
    c.create_and_fill(model, 10);
    Conn again(store, false, false);
    auto r = apply_encryption_to_pager(*again.pager, CipherMode::Aes128Gcm, key_of(CipherMode::Aes128Gcm, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Invalid argument supplied: cannot enable encryption on a database that already holds unencrypted pages");
    EXPECT_EQ(again.pager->io_ctx().read()->kind(), IOContext::Kind::None);
    EXPECT_TRUE(check_open_without_encryption(*again.pager->db_file(), *store.io).has_value());
  }
  {
    Store store;
    Model model;
    {
      Conn c(store, false, true);
      ASSERT_TRUE(apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1)).has_value());
      c.create_and_fill(model, 10);
    }
    store.write_byte("enc.db", 20, 32);
    Conn c(store, false, false);
    auto r = apply_encryption_to_pager(*c.pager, CipherMode::Aegis256, key_of(CipherMode::Aegis256, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Invalid argument supplied: the database reserves 32 bytes per page but aegis256 needs 48");
  }
}

}  // namespace
}  // namespace vantu::core::storage::encryption
