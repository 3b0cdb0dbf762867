// Encrypted logical log frames: the stored layout of a payload (chunks of 32768 plaintext bytes, each
// ciphertext, tag and nonce, with the associated data of its frame and position), commits written
// encrypted and replayed at reopen, a wrong key and a frame that does not decrypt reported as Corrupt
// with the log left as it was, damage in the middle of the log, and a torn tail at every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/io/memory.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"
#include "engine/storage/encryption/encryption_context.hpp"
#include "engine/storage/wal/crc32c.hpp"

namespace vantu::core::mvcc {
namespace {

namespace enc = storage::encryption;
constexpr MVTableId T = -2;

std::shared_ptr<const enc::EncryptionContext> cipher(enc::CipherMode mode, uint8_t seed) {
  std::vector<uint8_t> key(enc::info(mode).key_size);
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(seed + i);
  return enc::EncryptionContext::create(mode, enc::EncryptionKey::from_bytes(key), 4096).value();
}

TEST(MvccEncryptedLog, ChunkLayoutAndAssociatedData) {
  // u64 salt | u64 total on the last chunk | u32 op count | u64 commit timestamp | u32 chunk index.
  const auto ad = log::chunk_associated_data(0x0102030405060708ull, 70000, 3, 0x1122334455ull, 2);
  const std::vector<uint8_t> want{8, 7, 6, 5, 4, 3, 2, 1, 0x70, 0x11, 1, 0, 0, 0, 0, 0,
                                  3, 0, 0, 0, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(ad.begin(), ad.end()), want);

  for (enc::CipherMode mode : {enc::CipherMode::Aes128Gcm, enc::CipherMode::Aegis128L, enc::CipherMode::Aegis256}) {
    const auto ctx = cipher(mode, 1);
    const size_t nonce = enc::info(mode).nonce_size;
    const log::LogCipher c{ctx.get(), 77};
    for (uint64_t len : {uint64_t(0), uint64_t(1), uint64_t(32768), uint64_t(32769), uint64_t(70000)}) {
      SCOPED_TRACE(std::string(enc::info(mode).display) + " " + std::to_string(len));
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; i++) plain[i] = uint8_t(i * 7);
      auto stored = log::encrypt_payload(c, plain, 5, 9);
      ASSERT_TRUE(stored.has_value());
      // Every chunk but the last holds 32768 plaintext bytes; each is stored as ciphertext, tag, nonce.
      const uint64_t chunks = (len + 32767) / 32768;
      EXPECT_EQ(stored->size(), len + chunks * (16 + nonce));
      EXPECT_EQ(stored->size(), *log::encrypted_payload_blob_size(len, 32768, 16, nonce));
      size_t pos = 0;
      for (uint64_t i = 0; i < chunks; i++) {
        const uint64_t n = std::min<uint64_t>(32768, len - i * 32768);
        std::span<const uint8_t> s(*stored);
        const auto chunk_ad = log::chunk_associated_data(77, i + 1 == chunks ? len : 0, 5, 9, uint32_t(i));
        auto got = ctx->decrypt_raw_with_ad(s.subspan(pos, n + 16), s.subspan(pos + n + 16, nonce), chunk_ad);
        ASSERT_TRUE(got.has_value()) << "chunk " << i;
        EXPECT_TRUE(std::equal(got->begin(), got->end(), plain.begin() + long(i * 32768)));
        // The associated data binds the chunk to its frame: another op count does not authenticate.
        const auto other = log::chunk_associated_data(77, i + 1 == chunks ? len : 0, 6, 9, uint32_t(i));
        EXPECT_FALSE(ctx->decrypt_raw_with_ad(s.subspan(pos, n + 16), s.subspan(pos + n + 16, nonce), other).has_value());
        pos += n + 16 + nonce;
      }
      auto back = log::decrypt_payload(c, *stored, len, 5, 9);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, plain);
      // Chunks swapped, or the payload read under another salt, fail.
      if (chunks > 1 && len % 32768 == 0) {
        std::vector<uint8_t> swapped(*stored);
        std::rotate(swapped.begin(), swapped.begin() + long(32768 + 16 + nonce), swapped.end());
        EXPECT_FALSE(log::decrypt_payload(c, swapped, len, 5, 9).has_value());
      }
      if (len) { EXPECT_FALSE(log::decrypt_payload(log::LogCipher{ctx.get(), 78}, *stored, len, 5, 9).has_value()); }
    }
  }
}

struct Db {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::unique_ptr<MvStore> store;

  Result<RecoveryResult> open(std::shared_ptr<const enc::EncryptionContext> ctx) {
    store = std::make_unique<MvStore>();
    store->durable = TRY(Storage::open(io, "db", false, std::move(ctx)));
    return recover_logical_log(*store);
  }
  std::vector<uint8_t> log_bytes() {
    auto f = io->open_file("db-log", OpenFlags::Create, false).value();
    const uint64_t n = *f->size();
    auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(n));
    if (n) (void)f->pread(0, Completion::new_read(buf, [](ReadOutcome) { return std::optional<CompletionError>(); }));
    auto s = buf->as_slice();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void set_log_bytes(std::span<const uint8_t> b) {
    auto f = io->open_file("db-log", OpenFlags::Create, false).value();
    ASSERT_TRUE(io->wait_for_completion(*f->truncate(0, Completion::new_trunc([](CompletionOutcome) {}))).has_value());
    auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(b.begin(), b.end()));
    if (!b.empty()) {
      ASSERT_TRUE(io->wait_for_completion(*f->pwrite(0, buf, Completion::new_write([](CompletionOutcome) {}))).has_value());
    }
  }
  // One committed transaction writing rows [first, first + n) with a text marker.
  void commit(int64_t first, int64_t n) {
    uint64_t tx = *store->begin_tx();
    for (int64_t r = first; r < first + n; r++) {
      // A record of one 13-byte text: "secret-" and six digits.
      std::string text = fmt::format("secret-{:06}", r);
      std::vector<uint8_t> rec{2, uint8_t(13 + 2 * text.size())};
      rec.insert(rec.end(), text.begin(), text.end());
      ASSERT_TRUE(store->insert(tx, Row::new_table_row(RowID{T, r}, rec, 1)).has_value());
    }
    auto m = store->commit_tx(tx);
    for (;;) {
      auto r = m.poll();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (r->is_io()) {
        ASSERT_TRUE(io->wait_for_completion(std::move(*r).take_io().completion).has_value());
        continue;
      }
      if (r->value()) break;
    }
  }
  size_t rows(int64_t upto) {
    uint64_t tx = *store->begin_tx();
    size_t n = 0;
    for (int64_t r = 1; r <= upto; r++)
      if (auto row = store->read(tx, RowID{T, r}); row && *row) n++;
    store->rollback_tx(tx);
    return n;
  }
};

bool contains(const std::vector<uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(MvccEncryptedLog, CommitsAreWrittenEncryptedAndReplayed) {
  for (enc::CipherMode mode : {enc::CipherMode::Aes256Gcm, enc::CipherMode::Aegis256}) {
    SCOPED_TRACE(enc::info(mode).display);
    const auto key = cipher(mode, 1);
    Db db;
    ASSERT_TRUE(db.open(key).has_value());
    db.commit(1, 3);
    db.commit(4, 5000);  // about 90 KB of ops: three chunks, ops straddling the chunk boundaries
    db.commit(5004, 2);
    const auto img = db.log_bytes();
    EXPECT_FALSE(contains(img, "secret-")) << "no row text in the clear";
    auto scanned = log::scan_frames(img, key.get());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    ASSERT_EQ(scanned->frames.size(), 3u);
    EXPECT_EQ(scanned->frames[1].ops.size(), 5000u);
    EXPECT_EQ(scanned->committed_end, img.size());

    auto again = db.open(key);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->frames_applied, 3u);
    EXPECT_FALSE(again->tail_cut);
    EXPECT_EQ(db.rows(5010), 5005u);
    // Appends after the replay chain on.
    db.commit(6000, 1);
    db.store.reset();

    // A wrong key: Corrupt, and the log is left exactly as it was.
    const auto before = db.log_bytes();
    auto wrong = db.open(cipher(mode, 2));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_NE(wrong.error().to_string().find("does not decrypt"), std::string::npos) << wrong.error().to_string();
    db.store.reset();
    EXPECT_EQ(db.log_bytes(), before);
    auto right = db.open(key);
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(db.rows(6001), 5006u);
  }
}

TEST(MvccEncryptedLog, DamageAndTornTails) {
  const auto key = cipher(enc::CipherMode::Aegis128L, 3);
  Db db;
  ASSERT_TRUE(db.open(key).has_value());
  db.commit(1, 2);
  db.commit(3, 2);
  db.commit(5, 2);
  db.store.reset();
  const auto img = db.log_bytes();
  auto scanned = log::scan_frames(img, key.get());
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->frames.size(), 3u);
  const size_t second = scanned->frames[1].start, third = scanned->frames[2].start;
  struct Case {
    const char* name;
    size_t at;        // byte flipped
    bool fix_crc;     // the frame's CRC is recomputed over the changed bytes (and the next frame's chain)
    bool corrupt;     // else: the log ends before the damaged frame, which is cut
  } cases[] = {
      {"ciphertext of a middle frame", second + 30, false, true},
      {"nonce of a middle frame", third - 12, false, true},
      {"ciphertext of the last frame", third + 30, false, false},
      {"ciphertext of the last frame, CRC made to match", third + 30, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = img;
    bad[c.at] ^= 0x10;
    if (c.fix_crc) {
      // The frame's body runs from its start to 8 bytes before its end; its CRC is seeded with the
      // CRC stored by the frame before it.
      const size_t start = third, end = img.size();
      uint32_t seed = 0;
      std::memcpy(&seed, &img[start - 8], 4);
      const uint32_t crc = storage::wal::crc32c_extend(seed, std::span<const uint8_t>(bad).subspan(start, end - 8 - start));
      std::memcpy(&bad[end - 8], &crc, 4);
    }
    db.set_log_bytes(bad);
    auto r = db.open(key);
    if (c.corrupt) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
      db.store.reset();
      EXPECT_EQ(db.log_bytes(), bad) << "nothing is cut";
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->frames_applied, 2u);
      EXPECT_TRUE(r->tail_cut);
      EXPECT_EQ(db.rows(6), 4u);
      db.store.reset();
      EXPECT_EQ(db.log_bytes().size(), third);
    }
  }
  // A torn tail at every byte of the last frame: the frames before it replay, the rest is cut.
  for (size_t len = third; len < img.size(); len++) {
    SCOPED_TRACE(len);
    db.set_log_bytes(std::span<const uint8_t>(img).first(len));
    auto r = db.open(key);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->frames_applied, 2u);
    EXPECT_EQ(r->tail_cut, len > third);
    db.store.reset();
    ASSERT_EQ(db.log_bytes().size(), third);
  }
}

}  // namespace
}  // namespace vantu::core::mvcc
