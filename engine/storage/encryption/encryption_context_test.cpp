// The encrypted page layout: round trips under every cipher, the clear header of page 1, detection of
// any changed byte and of pages moved to another number, the header checks in their order, and
// golden pages written by an earlier build that must still decrypt.
#include "engine/storage/encryption/encryption_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace vantu::core::storage::encryption {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr CipherMode kAll[] = {CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,  CipherMode::Aegis256,
                               CipherMode::Aegis128L,  CipherMode::Aegis128X2, CipherMode::Aegis128X4,
                               CipherMode::Aegis256X2, CipherMode::Aegis256X4};

EncryptionKey test_key(CipherMode m) {
  Bytes k(info(m).key_size);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return EncryptionKey::from_bytes(k);
}

std::shared_ptr<EncryptionContext> context(CipherMode m, size_t page_size) {
  return EncryptionContext::create(m, test_key(m), page_size).value();
}

// A plaintext page image whose reserved tail is zero; page 1 starts with a database header.
Bytes plain_page(size_t page_size, size_t reserve, size_t page_idx) {
  Bytes p(page_size, 0);
  for (size_t i = 0; i < page_size - reserve; ++i) p[i] = uint8_t(i * 31 + page_idx * 17 + 3);
  if (page_idx == 1) {
    std::memcpy(p.data(), "SQLite format 3", 16);
    p[16] = uint8_t(page_size >> 8);
    p[17] = uint8_t(page_size & 0xff);
    p[20] = uint8_t(reserve);
  }
  return p;
}

TEST(EncryptionContext, StoredLayout) {
  // AES-256-GCM, page 2 of 4096 bytes: ciphertext 0..4067, tag 4068..4083, nonce 4084..4095.
  auto gcm = context(CipherMode::Aes256Gcm, 4096);
  const Bytes p2 = plain_page(4096, 28, 2);
  const Bytes s2 = gcm->encrypt_page(p2, 2).value();
  ASSERT_EQ(s2.size(), 4096u);
  // The associated data binds the page's number and size: empty associated data does not open it.
  Bytes out;
  EXPECT_FALSE(gcm->decrypt_raw_with_ad_into(std::span(s2).first(4084), std::span(s2).subspan(4084), Bytes(), out)
                   .has_value());
  const Bytes back = gcm->decrypt_page(s2, 2).value();
  EXPECT_EQ(back, p2);
  EXPECT_TRUE(std::all_of(back.end() - 28, back.end(), [](uint8_t b) { return b == 0; }));

  // AEGIS-256, page 1 of 4096 bytes: engine header, clear database header, tag 4048..4063, nonce 4064..
  auto aegis = context(CipherMode::Aegis256, 4096);
  const Bytes p1 = plain_page(4096, 48, 1);
  const Bytes s1 = aegis->encrypt_page(p1, 1).value();
  // "Vantu", version 1, cipher id 3, a zero byte, then the database's eight bytes of salt.
  const uint8_t engine_header[8] = {'V', 'a', 'n', 't', 'u', 1, 3, 0};
  EXPECT_EQ(0, std::memcmp(s1.data(), engine_header, 8));
  const Bytes salt(s1.begin() + 8, s1.begin() + 16);
  EXPECT_NE(salt, Bytes(8, 0));
  EXPECT_TRUE(std::equal(s1.begin() + 16, s1.begin() + 100, p1.begin() + 16));
  EXPECT_FALSE(std::equal(s1.begin() + 100, s1.begin() + 4048, p1.begin() + 100));
  EXPECT_EQ(aegis->decrypt_page(s1, 1).value(), p1);
  // The nonce is fresh on every write: the stored images differ everywhere outside the clear bytes.
  const Bytes again = aegis->encrypt_page(p1, 1).value();
  EXPECT_EQ(Bytes(again.begin(), again.begin() + 100), Bytes(s1.begin(), s1.begin() + 100));  // the salt stays
  EXPECT_NE(Bytes(again.begin() + 100, again.end()), Bytes(s1.begin() + 100, s1.end()));
  EXPECT_EQ(aegis->decrypt_page(again, 1).value(), p1);
}

TEST(EncryptionContext, EveryCipherRoundTripsAndDetectsEveryChangedByte) {
  const size_t P = 512;
  for (CipherMode m : kAll) {
    SCOPED_TRACE(info(m).standard);
    auto ctx = context(m, P);
    const size_t R = info(m).reserve();
    EXPECT_EQ(IOContext::encryption(ctx).get_reserved_space_bytes(), R);
    for (size_t page_idx : {size_t(1), size_t(2), size_t(77), size_t(1) << 31}) {
      const Bytes plain = plain_page(P, R, page_idx);
      const Bytes stored = ctx->encrypt_page(plain, page_idx).value();
      ASSERT_EQ(ctx->decrypt_page(stored, page_idx).value(), plain);
      // Every byte of the stored page matters: data, clear header, tag and nonce.
      for (size_t i = 0; i < P; ++i) {
        Bytes bad = stored;
        bad[i] ^= 0x20;
        auto r = ctx->decrypt_page(bad, page_idx);
        ASSERT_FALSE(r.has_value()) << "page " << page_idx << " byte " << i;
      }
      // A page with data in its reserved tail is refused rather than cut short.
      Bytes full = plain;
      full[P - 1] = 1;
      auto refused = ctx->encrypt_page(full, page_idx);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().to_string(),
                fmt::format("Internal error: page {} holds data in the {} bytes reserved for the cipher", page_idx, R));
      // The same bytes read as another page number do not authenticate.
      auto moved = ctx->decrypt_page(stored, page_idx == 2 ? 3 : 2);
      ASSERT_FALSE(moved.has_value());
    }
  }
}

TEST(EncryptionContext, PageOneHeaderChecksInOrder) {
  auto ctx = context(CipherMode::Aegis256, 512);
  const Bytes stored = ctx->encrypt_page(plain_page(512, 48, 1), 1).value();
  struct Case { size_t at; uint8_t value; const char* error; } cases[] = {
      {0, 'S', "Internal error: Invalid Vantu header: prefix mismatch"},
      {5, 2, "Internal error: Unsupported Vantu header version: expected 1, got 2"},
      {6, 1, "Internal error: Cipher mode mismatch: expected Aegis256 (ID 3), got Aes128Gcm (ID 1)"},
      {6, 0, "Invalid argument supplied: Unknown cipher ID: 0"},
      {6, 9, "Invalid argument supplied: Unknown cipher ID: 9"},
      {7, 1, "Internal error: Invalid Vantu header: unused bytes must be zero"},
      {8, 0x5a, "Internal error: AEGIS-256 decryption failed: invalid tag"},
      {15, 0x5a, "Internal error: AEGIS-256 decryption failed: invalid tag"},
      {17, 0xff, "Internal error: AEGIS-256 decryption failed: invalid tag"},
      {99, 1, "Internal error: AEGIS-256 decryption failed: invalid tag"},
  };
  for (const Case& c : cases) {
    Bytes bad = stored;
    bad[c.at] = c.value;
    // Salt and ciphertext bytes are random: one may already hold the case's value.
    if (bad == stored) bad[c.at] ^= 0xff;
    auto r = ctx->decrypt_page(bad, 1);
    ASSERT_FALSE(r.has_value()) << c.at;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // An unencrypted page 1 fails on its prefix.
  auto plain = ctx->decrypt_page(plain_page(512, 48, 1), 1);
  EXPECT_EQ(plain.error().to_string(), "Internal error: Invalid Vantu header: prefix mismatch");
}

// Two databases under the same key have salts of their own: a page copied from one into the other
// at the same page number does not authenticate, and neither does the other's page 1. The salt is
// the one the database's page 1 names, shared by clones; a context that has not seen page 1 yet
// reads no other page.
TEST(EncryptionContext, PagesOfAnotherDatabaseWithTheSameKeyFail) {
  for (CipherMode m : {CipherMode::Aes256Gcm, CipherMode::Aegis128L}) {
    SCOPED_TRACE(info(m).standard);
    const size_t R = info(m).reserve();
    auto a = context(m, 512), b = context(m, 512);
    const Bytes p1 = plain_page(512, R, 1), p2 = plain_page(512, R, 2);
    const Bytes a1 = a->encrypt_page(p1, 1).value(), a2 = a->encrypt_page(p2, 2).value();
    const Bytes b1 = b->encrypt_page(p1, 1).value(), b2 = b->encrypt_page(p2, 2).value();
    EXPECT_NE(Bytes(a1.begin() + 8, a1.begin() + 16), Bytes(b1.begin() + 8, b1.begin() + 16));
    EXPECT_EQ(a->decrypt_page(a2, 2).value(), p2);
    EXPECT_EQ(b->decrypt_page(b2, 2).value(), p2);
    EXPECT_EQ(a->decrypt_page(b2, 2).error().to_string(),
              fmt::format("Internal error: {} decryption failed: invalid tag", info(m).standard));
    EXPECT_EQ(a->decrypt_page(b1, 1).error().to_string(),
              "Internal error: Invalid Vantu header: page 1 belongs to another database");

    // A new context takes the salt of the first page 1 it reads, and its clones share it.
    auto reader = context(m, 512);
    EXPECT_EQ(reader->decrypt_page(a2, 2).error().to_string(),
              "Internal error: page 2 read before page 1 named the database's salt");
    auto copy = reader->clone();
    EXPECT_EQ(reader->decrypt_page(a1, 1).value(), p1);
    EXPECT_EQ(copy->decrypt_page(a2, 2).value(), p2);
    EXPECT_FALSE(copy->decrypt_page(b2, 2).has_value());
    EXPECT_FALSE(copy->decrypt_page(b1, 1).has_value());
    // What it writes carries that salt.
    const Bytes rewritten = copy->encrypt_page(p1, 1).value();
    EXPECT_EQ(Bytes(rewritten.begin(), rewritten.begin() + 100), Bytes(a1.begin(), a1.begin() + 100));
    EXPECT_EQ(a->decrypt_page(reader->encrypt_page(p2, 2).value(), 2).value(), p2);
  }
}

TEST(EncryptionContext, CreateRefusesMismatchedKeys) {
  struct Case { CipherMode mode; size_t key; const char* error; } cases[] = {
      {CipherMode::Aes128Gcm, 32, "Invalid argument supplied: Invalid key size for Aes128Gcm: expected 16 bytes, got 32"},
      {CipherMode::Aegis128L, 32, "Invalid argument supplied: Invalid key size for Aegis128L: expected 16 bytes, got 32"},
      {CipherMode::Aes256Gcm, 16, "Invalid argument supplied: Invalid key size for Aes256Gcm: expected 32 bytes, got 16"},
      {CipherMode::None, 16, "Invalid argument supplied: Invalid key size for None: expected 0 bytes, got 16"},
  };
  for (const Case& c : cases) {
    auto r = EncryptionContext::create(c.mode, EncryptionKey::from_bytes(Bytes(c.key, 1)), 4096);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_FALSE(EncryptionContext::create(CipherMode::Aegis256, test_key(CipherMode::Aegis256), 1000).has_value());
  EXPECT_EQ(IOContext::none().get_reserved_space_bytes(), 0u);
}

TEST(EncryptionContext, RawOperationsAndClones) {
  auto ctx = context(CipherMode::Aegis128X4, 4096);
  const Bytes msg = {1, 2, 3, 4, 5}, ad = {9};
  auto sealed = ctx->encrypt_raw_with_ad(msg, ad).value();
  EXPECT_EQ(sealed.ciphertext.size(), msg.size() + 16);
  auto copy = std::static_pointer_cast<EncryptionContext>(ctx->clone());
  ctx.reset();  // the clone owns its own cipher
  EXPECT_EQ(copy->decrypt_raw_with_ad(sealed.ciphertext, sealed.nonce, ad).value(), msg);
  EXPECT_FALSE(copy->decrypt_raw_with_ad(sealed.ciphertext, sealed.nonce, Bytes{}).has_value());
}

TEST(EncryptionContext, OneContextServesManyThreads) {
  for (CipherMode m : {CipherMode::Aes128Gcm, CipherMode::Aegis256X2}) {
    auto ctx = context(m, 4096);
    const size_t R = info(m).reserve();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < 200; ++i) {
          const size_t page_idx = 2 + t * 1000 + i;
          const Bytes plain = plain_page(4096, R, page_idx);
          auto stored = ctx->encrypt_page(plain, page_idx);
          if (!stored || ctx->decrypt_page(*stored, page_idx).value_or(Bytes()) != plain) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << info(m).standard;
  }
}

// Golden pages: page 1 and page 2 of 512 bytes under each cipher, written once by this code and kept
// under testdata/: those without a salt by builds before the salt (header version 0), the "salted-"
// ones by this layout. A change of layout, associated data or cipher that would make existing
// databases unreadable fails here. Set VANTU_WRITE_GOLDEN_PAGES=1 to write the salted ones again
// (only on purpose); the unsalted ones can no longer be written.
TEST(EncryptionContext, GoldenPagesStillDecrypt) {
  const std::filesystem::path dir = std::filesystem::path(VANTU_SOURCE_DIR) / "engine/storage/encryption/testdata";
  const bool write = std::getenv("VANTU_WRITE_GOLDEN_PAGES") != nullptr;
  for (const char* layout : {"", "salted-"})
  for (CipherMode m : kAll) {
    auto ctx = context(m, 512);
    for (size_t page_idx : {size_t(1), size_t(2)}) {
      const Bytes plain = plain_page(512, info(m).reserve(), page_idx);
      const auto path = dir / fmt::format("{}{}-page{}.bin", layout, info(m).display, page_idx);
      if (write && *layout != 0) {
        std::filesystem::create_directories(dir);
        const Bytes stored = ctx->encrypt_page(plain, page_idx).value();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stored.data()), stored.size());
      }
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in.good()) << path;
      Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(stored.size(), 512u) << path;
      auto back = ctx->decrypt_page(stored, page_idx);
      ASSERT_TRUE(back.has_value()) << path << ": " << back.error().to_string();
      EXPECT_EQ(*back, plain) << path;
      if (page_idx != 1) continue;
      // A database keeps the layout it was created with: page 1 is written back in it.
      const Bytes again = ctx->encrypt_page(plain, 1).value();
      EXPECT_EQ(Bytes(again.begin(), again.begin() + 100), Bytes(stored.begin(), stored.begin() + 100)) << path;
      if (*layout == 0) {
        // Without a salt, bytes 7..15 stay unused.
        Bytes bad = stored;
        bad[15] = 1;
        EXPECT_EQ(context(m, 512)->decrypt_page(bad, 1).error().to_string(),
                  "Internal error: Invalid Vantu header: unused bytes must be zero");
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core::storage::encryption
