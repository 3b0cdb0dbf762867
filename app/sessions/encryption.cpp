// Cipher normalisation and key checks of encrypted local databases.
#include "app/sessions/encryption.hpp"

#include <array>
#include <fmt/format.h>

#include "app/sessions/text.hpp"

namespace veldorn::sessions {

namespace {

struct CipherSpec {
  std::string_view name;
  size_t hex_length;
};

constexpr std::array<CipherSpec, 8> kCiphers{{{"aes128gcm", 32},
                                              {"aes256gcm", 64},
                                              {"aegis128l", 32},
                                              {"aegis128x2", 32},
                                              {"aegis128x4", 32},
                                              {"aegis256", 64},
                                              {"aegis256x2", 64},
                                              {"aegis256x4", 64}}};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<std::string, services::BackendError> normalize_encryption_cipher(std::string_view cipher) {
  std::string name = ascii_lower(trim_unicode(cipher));
  for (const CipherSpec& spec : kCiphers)
    if (spec.name == name) return name;
  return std::unexpected(services::invalid_input("Choose a supported local database encryption cipher.", "encryption_cipher"));
}

std::expected<LocalDatabaseEncryption, services::BackendError> validate_local_encryption(std::string_view cipher,
                                                                                          std::string_view key) {
  auto name = normalize_encryption_cipher(cipher);
  if (!name) return std::unexpected(std::move(name).error());
  size_t length = 0;
  for (const CipherSpec& spec : kCiphers)
    if (spec.name == *name) length = spec.hex_length;
  if (key.size() != length)
    return std::unexpected(services::invalid_input(
        fmt::format("The selected cipher requires exactly {} hexadecimal characters.", length), "encryption_key"));
  for (char c : key)
    if (!is_hex_digit(c))
      return std::unexpected(services::invalid_input(
          "The encryption key must contain hexadecimal characters only, with no spaces.", "encryption_key"));
  return LocalDatabaseEncryption{std::move(*name), std::string(key)};
}

}  // namespace veldorn::sessions
