// Cipher names, on-disk ids, the atomic mode holder and hexadecimal keys.
#include "engine/storage/encryption/cipher_mode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantu::core::storage::encryption {
namespace {

TEST(CipherMode, NamesParseInEveryAcceptedForm) {
  struct Case { const char* text; CipherMode mode; } ok[] = {
      {"aes128gcm", CipherMode::Aes128Gcm},   {"aes-128-gcm", CipherMode::Aes128Gcm},
      {"aes_128_gcm", CipherMode::Aes128Gcm}, {"aes256gcm", CipherMode::Aes256Gcm},
      {"aes_256_gcm", CipherMode::Aes256Gcm}, {"Aes-256-Gcm", CipherMode::Aes256Gcm},
      {"aegis256", CipherMode::Aegis256},     {"aegis-256", CipherMode::Aegis256},
      {"aegis_128l", CipherMode::Aegis128L},  {"AEGIS-128L", CipherMode::Aegis128L},
      {"aegis128x2", CipherMode::Aegis128X2}, {"aEgIs128X4", CipherMode::Aegis128X4},
      {"aegis-256x2", CipherMode::Aegis256X2}, {"AEGIS-256X4", CipherMode::Aegis256X4},
  };
  for (auto [text, mode] : ok) {
    auto r = cipher_mode_try_from(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, mode) << text;
  }
  const char* bad[] = {"aes_256-gcm", "aes-128_gcm", "aes128-gcm", "aes-128gcm", "aegis-128-l", "None", "none",
                       "aegis128",    "aes128",      "aegis256x8", " aegis256",  "aegis256 ",   "",     "aegis--256"};
  for (const char* text : bad) {
    auto r = cipher_mode_try_from(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), fmt::format("Invalid argument supplied: Unknown cipher name: {}", text));
  }
}

TEST(CipherMode, TableOfSizesNamesAndIds) {
  struct Case { CipherMode mode; const char* display; const char* debug; size_t key, nonce, reserve; uint8_t id; } cases[] = {
      {CipherMode::Aes128Gcm, "aes128gcm", "Aes128Gcm", 16, 12, 28, 1},
      {CipherMode::Aes256Gcm, "aes256gcm", "Aes256Gcm", 32, 12, 28, 2},
      {CipherMode::Aegis256, "aegis256", "Aegis256", 32, 32, 48, 3},
      {CipherMode::Aegis128L, "aegis128l", "Aegis128L", 16, 16, 32, 6},
      {CipherMode::Aegis128X2, "aegis128x2", "Aegis128X2", 16, 16, 32, 7},
      {CipherMode::Aegis128X4, "aegis128x4", "Aegis128X4", 16, 16, 32, 8},
      {CipherMode::Aegis256X2, "aegis256x2", "Aegis256X2", 32, 32, 48, 4},
      {CipherMode::Aegis256X4, "aegis256x4", "Aegis256X4", 32, 32, 48, 5},
  };
  for (const Case& c : cases) {
    const CipherModeInfo& i = info(c.mode);
    EXPECT_STREQ(i.display, c.display);
    EXPECT_STREQ(i.debug, c.debug);
    EXPECT_EQ(i.key_size, c.key);
    EXPECT_EQ(i.nonce_size, c.nonce);
    EXPECT_EQ(i.reserve(), c.reserve);
    EXPECT_EQ(cipher_id(c.mode), c.id);
    EXPECT_EQ(spec_to_string(c.mode), c.display);
    // Display names parse back to the same mode; ids read back to the same mode.
    EXPECT_EQ(cipher_mode_try_from(c.display).value(), c.mode);
    EXPECT_EQ(cipher_mode_from_id(c.id).value(), c.mode);
  }
  EXPECT_EQ(cipher_id(CipherMode::None), 0);
  EXPECT_EQ(info(CipherMode::None).reserve(), 0u);
  for (int id : {0, 9, 255}) {
    auto r = cipher_mode_from_id(uint8_t(id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), fmt::format("Invalid argument supplied: Unknown cipher ID: {}", id));
  }
}

TEST(CipherMode, AtomicHolderRejectsBadDiscriminant) {
  AtomicCipherMode m;
  EXPECT_EQ(m.get(), CipherMode::None);
  m.set(CipherMode::Aegis256X4);
  EXPECT_EQ(m.get(), CipherMode::Aegis256X4);
  m.set_raw_for_testing(9);
  EXPECT_DEATH((void)m.get(), "Invalid CipherMode discriminant: 9");
}

TEST(EncryptionKey, HexTexts) {
  const std::string k32(32, 'a'), k64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case { std::string text; size_t len; const char* error; } cases[] = {
      {std::string(" \t").append(k32).append("\n "), 16, nullptr},
      {k64, 32, nullptr},
      {std::string("\u00a0\u3000").append(k32).append("\u2029"), 16, nullptr},  // Unicode blanks at both ends
      {std::string(48, '0'), 0, "Invalid argument supplied: Hex string must decode to exactly 16 or 32 bytes, got 24"},
      {"", 0, "Invalid argument supplied: Hex string must decode to exactly 16 or 32 bytes, got 0"},
      {"   \n", 0, "Invalid argument supplied: Hex string must decode to exactly 16 or 32 bytes, got 0"},
      {std::string(31, '0'), 0, "Invalid argument supplied: Invalid hex string: Odd number of digits"},
      {std::string("01234g").append(26, '0'), 0, "Invalid argument supplied: Invalid hex string: Invalid character 'g' at position 5"},
      {std::string("0123 5").append(26, '0'), 0, "Invalid argument supplied: Invalid hex string: Invalid character ' ' at position 4"},
      {std::string(40, 'z').append("0"), 0, "Invalid argument supplied: Invalid hex string: Odd number of digits"},
  };
  for (const Case& c : cases) {
    auto r = EncryptionKey::from_hex_string(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->size(), c.len);
  }
  auto k = EncryptionKey::from_hex_string(k64).value();
  EXPECT_EQ(k.as_bytes()[0], 0x00);
  EXPECT_EQ(k.as_bytes()[1], 0x11);
  EXPECT_EQ(k.as_bytes()[31], 0xff);
}

TEST(EncryptionKey, MovedFromKeyIsWiped) {
  auto k = EncryptionKey::from_hex_string(std::string(64, 'f')).value();
  const uint8_t* bytes = k.as_bytes().data();
  EncryptionKey moved = std::move(k);
  EXPECT_EQ(moved.size(), 32u);
  EXPECT_EQ(k.size(), 0u);  // NOLINT: checking the moved-from state on purpose
  for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace vantu::core::storage::encryption
