// Connection encryption settings over a recording host: the order of cipher and key, freezing once
// applied or once MVCC is on, what a refusal leaves stored, and the pragma forms.
#include "engine/storage/encryption/encryption_settings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantu::core::storage::encryption {
namespace {

struct Host : EncryptionHost {
  bool applied = false;
  bool mvcc = false;
  int generation = 0;
  std::vector<std::pair<CipherMode, std::vector<uint8_t>>> applies;
  std::optional<NerthError> refuse;  // what apply_encryption answers, when set

  bool encryption_applied() const override { return applied; }
  bool mvcc_active() const override { return mvcc; }
  Result<void> apply_encryption(CipherMode mode, const EncryptionKey& key) override {
    if (refuse) return make_error(*refuse);
    applies.emplace_back(mode, std::vector<uint8_t>(key.as_bytes().begin(), key.as_bytes().end()));
    applied = true;
    return {};
  }
  void bump_config_generation() override { ++generation; }
};

const std::string kHex16 = "000102030405060708090a0b0c0d0e0f";
const std::string kFrozen = "Invalid argument supplied: cannot reset encryption attributes if already set in the session";
const std::string kMvcc =
    "Invalid argument supplied: cannot enable encryption after MVCC is active; configure encryption before PRAGMA "
    "journal_mode='mvcc'";

TEST(EncryptionSettings, EitherOrderAppliesAtTheSecondStatement) {
  for (bool key_first : {true, false}) {
    SCOPED_TRACE(key_first);
    Host host;
    EncryptionSettings s;
    std::string hex = kHex16;
    if (key_first) {
      ASSERT_TRUE(s.pragma_hexkey(host, hex).has_value());
      EXPECT_TRUE(host.applies.empty());
      ASSERT_TRUE(s.pragma_cipher(host, "AES-128-GCM").has_value());
    } else {
      ASSERT_TRUE(s.pragma_cipher(host, "aegis256").has_value());
      ASSERT_TRUE(s.pragma_cipher(host, "aes128gcm").has_value());  // a second cipher before any key replaces it
      EXPECT_TRUE(host.applies.empty());
      ASSERT_TRUE(s.pragma_hexkey(host, hex).has_value());
    }
    EXPECT_TRUE(hex.empty());  // the key text does not outlive the statement
    ASSERT_EQ(host.applies.size(), 1u);
    EXPECT_EQ(host.applies[0].first, CipherMode::Aes128Gcm);
    EXPECT_EQ(host.applies[0].second[15], 0x0f);
    EXPECT_EQ(host.generation, key_first ? 2 : 3);
    EXPECT_EQ(s.pragma_cipher_value(), "aes128gcm");
    // Frozen now, even for the same values.
    std::string again = kHex16;
    auto r = s.pragma_hexkey(host, again);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), kFrozen);
    EXPECT_TRUE(again.empty());
    r = s.pragma_cipher(host, "aes128gcm");
    EXPECT_EQ(r.error().to_string(), kFrozen);
    EXPECT_EQ(host.applies.size(), 1u);
  }
}

TEST(EncryptionSettings, MvccFreezesAndRefusalsStoreNothing) {
  Host host;
  EncryptionSettings s;
  ASSERT_TRUE(s.pragma_cipher(host, "aegis128l").has_value());
  host.mvcc = true;
  std::string hex = kHex16;
  auto r = s.pragma_hexkey(host, hex);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), kMvcc);
  EXPECT_FALSE(s.has_key());
  r = s.pragma_cipher(host, "aes256gcm");
  EXPECT_EQ(r.error().to_string(), kMvcc);
  EXPECT_EQ(s.cipher_mode(), CipherMode::Aegis128L);
  EXPECT_EQ(host.generation, 1);
  // Bad texts are refused before anything is stored.
  host.mvcc = false;
  EXPECT_EQ(s.pragma_cipher(host, "aegis-128-l").error().to_string(),
            "Invalid argument supplied: Unknown cipher name: aegis-128-l");
  std::string bad = "xyz";
  EXPECT_EQ(s.pragma_hexkey(host, bad).error().to_string(), "Invalid argument supplied: Invalid hex string: Odd number of digits");
  EXPECT_FALSE(s.has_key());
  EXPECT_EQ(s.cipher_mode(), CipherMode::Aegis128L);
}

TEST(EncryptionSettings, FailedApplyKeepsBothStored) {
  Host host;
  host.refuse = NerthError::InvalidArgument("encryption is an opt in feature. enable it via passing `--experimental-encryption`");
  EncryptionSettings s;
  ASSERT_TRUE(s.pragma_cipher(host, "aegis128l").has_value());
  std::string hex = kHex16;
  auto r = s.pragma_hexkey(host, hex);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: encryption is an opt in feature. enable it via passing `--experimental-encryption`");
  EXPECT_TRUE(s.has_key());
  EXPECT_EQ(s.cipher_mode(), CipherMode::Aegis128L);
  // Once the host allows it, applying again succeeds with what was stored.
  host.refuse.reset();
  ASSERT_TRUE(s.set_encryption_context(host).has_value());
  EXPECT_EQ(host.applies.size(), 1u);
}

}  // namespace
}  // namespace vantu::core::storage::encryption
