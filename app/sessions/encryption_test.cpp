#include "app/sessions/encryption.hpp"

#include <gtest/gtest.h>

namespace veldorn::sessions {
namespace {

std::string hex(size_t n, char c = 'a') { return std::string(n, c); }

TEST(LocalEncryption, CipherAndKeyChecks) {
  const std::string kCipherMessage = "Choose a supported local database encryption cipher.";
  const std::string kHexMessage = "The encryption key must contain hexadecimal characters only, with no spaces.";
  struct Case {
    std::string cipher, key;
    std::string want_cipher;  // empty: refused
    std::string message;
    const char* field;
  } cases[] = {
      {" AES256GCM ", hex(64), "aes256gcm", "", nullptr},
      {"\u00a0aegis128L\t", hex(32, 'F'), "aegis128l", "", nullptr},
      {"AES-256-GCM", hex(64), "", kCipherMessage, "encryption_cipher"},
      {"aes 256gcm", hex(64), "", kCipherMessage, "encryption_cipher"},
      {"", "", "", kCipherMessage, "encryption_cipher"},
      {"nope", "", "", kCipherMessage, "encryption_cipher"},  // cipher reported before the key
      {"aes128gcm", hex(64), "", "The selected cipher requires exactly 32 hexadecimal characters.", "encryption_key"},
      {"aegis256", hex(32), "", "The selected cipher requires exactly 64 hexadecimal characters.", "encryption_key"},
      {"aes128gcm", hex(31).append("g"), "", kHexMessage, "encryption_key"},
      {"aes128gcm", hex(15).append(" ").append(hex(16)), "", kHexMessage, "encryption_key"},
      {"aes128gcm", std::string(" ").append(hex(32)), "", "The selected cipher requires exactly 32 hexadecimal characters.", "encryption_key"},
      {"aes128gcm", hex(30).append("\u00e9"), "", kHexMessage, "encryption_key"},  // two bytes, right length
      {"aes128gcm", hex(31).append("\u00e9"), "", "The selected cipher requires exactly 32 hexadecimal characters.",
       "encryption_key"},
      {"aegis256x4", std::string("0123456789abcdefABCDEF").append(hex(42, '9')), "aegis256x4", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher + " / " + c.key);
    auto r = validate_local_encryption(c.cipher, c.key);
    if (!c.want_cipher.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->cipher, c.want_cipher);
      EXPECT_EQ(r->key, c.key);  // kept exactly, case included
      continue;
    }
    ASSERT_FALSE(r);
    auto wire = services::BackendCommandError::from(r.error());
    EXPECT_EQ(wire.code, "invalid-input");
    EXPECT_EQ(wire.message, c.message);
    EXPECT_EQ(wire.field, std::optional<std::string>(c.field));
  }
}

}  // namespace
}  // namespace veldorn::sessions
