// Authenticated encryption with associated data under the eight page ciphers: AES-128-GCM and
// AES-256-GCM (OpenSSL) and the six AEGIS ciphers (aegis.hpp), each with a 16-byte tag.
//
// Invariants:
//   1. Every encryption draws a fresh nonce from the operating system's random source; a source that
//      fails fails the encryption, which never goes on with a nonce that was not drawn.
//   2. A `Cipher` is immutable after it is built and holds its own copy of the key, wiped when it is
//      dropped. It keeps no library cipher state: each call builds its own AES-GCM context and frees
//      it (wiped) before returning, so one Cipher may serve any number of threads at once.
//   3. A failed decryption leaves no plaintext behind: the output is wiped and cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/encryption/cipher_mode.hpp"

namespace vantu::core::storage::encryption {

// The deterministic AEAD step for a given nonce; `ct` has the plaintext's length and may alias it.
// Used by Cipher after it has drawn a nonce, and by the known-answer tests.
Result<void> aead_seal(CipherMode mode, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* ct, uint8_t tag[16]);
// Decrypts `ct` (without its tag) into `plain` (same length, may alias); on a bad tag `plain` is
// wiped and the cipher's DecryptionFailed error returned.
Result<void> aead_open(CipherMode mode, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> ad, std::span<const uint8_t> ct, const uint8_t tag[16],
                       uint8_t* plain);

// Fills `out` from the operating system's random source (through libsodium). An error when the
// source cannot be used; never a partial or made-up value.
Result<void> fill_random(std::span<uint8_t> out);
// Replaces the random source (null restores the system's). For tests that make it fail.
using RandomSource = bool (*)(uint8_t* out, size_t len);
void set_random_source_for_testing(RandomSource source);

class Cipher {
 public:
  // A cipher for `mode` holding a copy of `key`. A key whose length is not the mode's fails with
  // the cipher's InvalidKeySize error ("{} requires {}-byte key").
  static Result<Cipher> create(CipherMode mode, const EncryptionKey& key);

  Cipher(Cipher&&) noexcept = default;
  Cipher& operator=(Cipher&&) noexcept = default;
  Cipher clone() const { return Cipher(mode_, key_.clone()); }

  CipherMode mode() const { return mode_; }
  size_t nonce_size() const { return info(mode_).nonce_size; }

  // Encrypts `plain` into `ct` (same length, may alias) with a fresh nonce written to `nonce`
  // (nonce_size() bytes) and the tag to `tag`.
  Result<void> seal(std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* ct, uint8_t tag[16],
                    std::span<uint8_t> nonce) const;
  // Decrypts `ct` (without its tag) into `plain` (same length, may alias); wiped on failure.
  Result<void> open(std::span<const uint8_t> ct, const uint8_t tag[16], std::span<const uint8_t> nonce,
                    std::span<const uint8_t> ad, uint8_t* plain) const {
    return aead_open(mode_, key_.as_bytes(), nonce, ad, ct, tag, plain);
  }
  // Ciphertext followed by its tag, and the nonce drawn for it.
  struct Sealed {
    std::vector<uint8_t> ciphertext;
    std::vector<uint8_t> nonce;
  };
  Result<Sealed> encrypt(std::span<const uint8_t> plain, std::span<const uint8_t> ad) const;
  // `input` is ciphertext followed by its 16-byte tag; `out` receives exactly the plaintext.
  Result<void> decrypt_into(std::span<const uint8_t> input, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> ad, std::vector<uint8_t>& out) const;

 private:
  Cipher(CipherMode mode, EncryptionKey key) : mode_(mode), key_(std::move(key)) {}
  CipherMode mode_;
  EncryptionKey key_;
};

}  // namespace vantu::core::storage::encryption
