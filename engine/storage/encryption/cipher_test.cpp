// AEAD dispatch: AES-GCM against Wycheproof, the error texts of every cipher, fresh nonces, and the
// failing random source.
#include "engine/storage/encryption/cipher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

namespace vantu::core::storage::encryption {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr CipherMode kAll[] = {CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,  CipherMode::Aegis256,
                               CipherMode::Aegis128L,  CipherMode::Aegis128X2, CipherMode::Aegis128X4,
                               CipherMode::Aegis256X2, CipherMode::Aegis256X4};

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

EncryptionKey key_for(CipherMode m, uint8_t fill = 0x42) {
  return EncryptionKey::from_bytes(Bytes(info(m).key_size, fill));
}

std::filesystem::path shared_dir() {
  const char* env = std::getenv("VANTU_SHARED_DIR");
  return env && std::filesystem::exists(env) ? std::filesystem::path(env) : std::filesystem::path(VANTU_SHARED_DIR);
}

TEST(Cipher, AesGcmWycheproof) {
  std::ifstream in(shared_dir() / "vectors/wycheproof/aes_gcm_test.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json doc = nlohmann::json::parse(in);
  size_t valid = 0, invalid = 0;
  for (const auto& g : doc["testGroups"]) {
    // The page ciphers use 96-bit nonces, 128-bit tags and 128- or 256-bit keys.
    if (g["ivSize"] != 96 || g["tagSize"] != 128 || (g["keySize"] != 128 && g["keySize"] != 256)) continue;
    const CipherMode mode = g["keySize"] == 128 ? CipherMode::Aes128Gcm : CipherMode::Aes256Gcm;
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(fmt::format("tc {}", t["tcId"].get<int>()));
      Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), ad = unhex(t["aad"]), msg = unhex(t["msg"]);
      Bytes ct = unhex(t["ct"]), tag = unhex(t["tag"]);
      Bytes out(ct.size());
      auto opened = aead_open(mode, key, iv, ad, ct, tag.data(), out.data());
      if (t["result"] == "valid") {
        ++valid;
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        EXPECT_EQ(out, msg);
        Bytes sealed(msg.size()), sealed_tag(16);
        ASSERT_TRUE(aead_seal(mode, key, iv, ad, msg, sealed.data(), sealed_tag.data()).has_value());
        EXPECT_EQ(sealed, ct);
        EXPECT_EQ(sealed_tag, tag);
      } else {
        ++invalid;
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().to_string(),
                  fmt::format("Internal error: {} decryption failed: invalid tag", info(mode).standard));
        EXPECT_EQ(out, Bytes(ct.size(), 0));
      }
    }
  }
  EXPECT_GT(valid, 40u);
  EXPECT_GT(invalid, 20u);
}

TEST(Cipher, EveryCipherRoundTripsWithFreshNonces) {
  for (CipherMode m : kAll) {
    SCOPED_TRACE(info(m).standard);
    Cipher c = Cipher::create(m, key_for(m)).value();
    const Bytes msg(1000, 0x5a), ad = {1, 2, 3};
    auto a = c.encrypt(msg, ad).value();
    auto b = c.encrypt(msg, ad).value();
    EXPECT_EQ(a.ciphertext.size(), msg.size() + 16);
    EXPECT_EQ(a.nonce.size(), info(m).nonce_size);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    Bytes out = {9, 9, 9};
    ASSERT_TRUE(c.decrypt_into(a.ciphertext, a.nonce, ad, out).has_value());
    EXPECT_EQ(out, msg);
    // An empty plaintext gives the tag alone and decrypts to nothing.
    auto e = c.encrypt({}, ad).value();
    EXPECT_EQ(e.ciphertext.size(), 16u);
    ASSERT_TRUE(c.decrypt_into(e.ciphertext, e.nonce, ad, out).has_value());
    EXPECT_TRUE(out.empty());
    // A copy works on its own and the same way.
    Cipher copy = c.clone();
    ASSERT_TRUE(copy.decrypt_into(a.ciphertext, a.nonce, ad, out).has_value());
    EXPECT_EQ(out, msg);
  }
}

TEST(Cipher, Errors) {
  for (CipherMode m : kAll) {
    const char* name = info(m).standard;
    SCOPED_TRACE(name);
    Cipher c = Cipher::create(m, key_for(m)).value();
    auto sealed = c.encrypt(Bytes(40, 1), Bytes{7}).value();
    Bytes out;
    // Other associated data: invalid tag, and nothing left in the output.
    auto r = c.decrypt_into(sealed.ciphertext, sealed.nonce, Bytes{8}, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), fmt::format("Internal error: {} decryption failed: invalid tag", name));
    EXPECT_TRUE(out.empty());
    // Another key.
    Cipher other = Cipher::create(m, key_for(m, 0x43)).value();
    r = other.decrypt_into(sealed.ciphertext, sealed.nonce, Bytes{7}, out);
    EXPECT_EQ(r.error().to_string(), fmt::format("Internal error: {} decryption failed: invalid tag", name));
    // A 10-byte input: too short for AEGIS, an invalid tag for AES-GCM.
    r = c.decrypt_into(Bytes(10, 0), sealed.nonce, {}, out);
    const bool gcm = m == CipherMode::Aes128Gcm || m == CipherMode::Aes256Gcm;
    EXPECT_EQ(r.error().to_string(), gcm ? fmt::format("Internal error: {} decryption failed: invalid tag", name)
                                         : fmt::format("Internal error: Ciphertext too short for {}", name));
    // A nonce of the wrong length is refused before anything is decrypted.
    const size_t wrong = info(m).nonce_size == 12 ? 16 : 12;
    r = c.decrypt_into(sealed.ciphertext, Bytes(wrong, 0), Bytes{7}, out);
    EXPECT_EQ(r.error().to_string(), fmt::format("Internal error: Invalid nonce size for {}: expected {}, got {}", name,
                                                 info(m).nonce_size, wrong));
    // A key of the other length.
    auto bad = Cipher::create(m, EncryptionKey::from_bytes(Bytes(info(m).key_size == 16 ? 32 : 16, 1)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), fmt::format("Internal error: {} requires {}-byte key", name, info(m).key_size));
  }
}

TEST(Cipher, FailingRandomSourceFailsTheEncryption) {
  Cipher c = Cipher::create(CipherMode::Aegis256, key_for(CipherMode::Aegis256)).value();
  set_random_source_for_testing([](uint8_t*, size_t) { return false; });
  auto r = c.encrypt(Bytes(32, 1), {});
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Internal error: the system random source failed: no fresh nonce");
  EXPECT_TRUE(c.encrypt(Bytes(32, 1), {}).has_value());
}

}  // namespace
}  // namespace vantu::core::storage::encryption
