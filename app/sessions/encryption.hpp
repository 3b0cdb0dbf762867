// The cipher and key of an encrypted local database, and the two checks every cipher or key from
// the user or from storage passes before it is used.
//
// Supported ciphers and their key lengths in hexadecimal characters: aes128gcm 32, aes256gcm 64,
// aegis128l 32, aegis128x2 32, aegis128x4 32, aegis256 64, aegis256x2 64, aegis256x4 64.
//
// Invariants:
//   1. A LocalDatabaseEncryption holds a supported cipher name in its canonical (lower-case) form and
//      a key of exactly that cipher's length, hexadecimal digits only, in the case it was given.
//   2. No error text carries the key.
// Plain functions and values; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/services/error.hpp"

namespace veldorn::sessions {

struct LocalDatabaseEncryption {
  std::string cipher;
  std::string key;
};

// Trims white space, lower-cases ASCII letters and accepts only a supported name.
std::expected<std::string, services::BackendError> normalize_encryption_cipher(std::string_view cipher);

std::expected<LocalDatabaseEncryption, services::BackendError> validate_local_encryption(std::string_view cipher,
                                                                                          std::string_view key);

}  // namespace veldorn::sessions
