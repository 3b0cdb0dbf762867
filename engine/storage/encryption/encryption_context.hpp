// The encryption context of a database: its cipher with the page size, turning a plaintext page image
// into its stored form and back, and the raw AEAD operations for other users (the MVCC log).
//
// Stored page layout (P the page size, N the cipher's nonce length, R = 16 + N its reserve):
//   page n > 1:  [0, P-R) ciphertext of plaintext [0, P-R) | tag (16) | nonce (N)
//   page 1:      "Vantu", version 0, cipher id, nine zeros | header bytes 16..99 in the clear |
//                [100, P-R) ciphertext of plaintext [100, P-R) | tag (16) | nonce (N)
// The last R bytes of a plaintext image are not stored and read back as zeros; page 1's plaintext
// starts with the standard 16-byte magic, which the stored form replaces by the engine header.
//
// Associated data binds each page to its place: page number (LE64) and page size (LE32) for every
// page, preceded on page 1 by its 100 stored clear bytes. So a page or log frame copied to another
// page number, or read with another page size, fails to authenticate, and page 1's clear header
// cannot be changed without the page failing.
//
// Invariants:
//   1. Immutable once built; one context may serve any number of threads (cipher.hpp, invariant 2).
//   2. Every write of a page draws a fresh nonce; a failing random source fails the write.
//   3. A page that does not authenticate is an error, never handed out as data.
//   4. A page whose last R plaintext bytes are not zero is refused, not silently cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/database/io_context.hpp"
#include "engine/storage/encryption/cipher.hpp"
#include "engine/storage/encryption/cipher_mode.hpp"

namespace vantu::core::storage::encryption {

inline constexpr uint8_t kEngineHeaderVersion = 0;

class EncryptionContext final : public storage::EncryptionContext {
 public:
  // Fails with InvalidArgument "Invalid key size for {}: expected {} bytes, got {}" when the key's
  // length is not the mode's (always for None), and for a page size that is not a power of two in
  // 512..65536.
  static Result<std::shared_ptr<EncryptionContext>> create(CipherMode mode, const EncryptionKey& key,
                                                           size_t page_size);

  CipherMode cipher_mode() const { return cipher_.mode(); }
  size_t page_size() const { return page_size_; }

  size_t reserved_bytes() const override { return info(cipher_.mode()).reserve(); }
  Result<std::vector<uint8_t>> encrypt_page(std::span<const uint8_t> page, size_t page_idx) const override;
  Result<std::vector<uint8_t>> decrypt_page(std::span<const uint8_t> page, size_t page_idx) const override;
  std::shared_ptr<storage::EncryptionContext> clone() const override;

  // Raw AEAD with the caller's associated data: ciphertext with its tag appended, and the nonce.
  Result<Cipher::Sealed> encrypt_raw_with_ad(std::span<const uint8_t> plain, std::span<const uint8_t> ad) const {
    return cipher_.encrypt(plain, ad);
  }
  Result<void> decrypt_raw_with_ad_into(std::span<const uint8_t> input, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> ad, std::vector<uint8_t>& out) const {
    return cipher_.decrypt_into(input, nonce, ad, out);
  }
  Result<std::vector<uint8_t>> decrypt_raw_with_ad(std::span<const uint8_t> input, std::span<const uint8_t> nonce,
                                                   std::span<const uint8_t> ad) const {
    std::vector<uint8_t> out;
    out.reserve(input.size() >= kTagSize ? input.size() - kTagSize : 0);
    TRY(cipher_.decrypt_into(input, nonce, ad, out));
    return out;
  }

  EncryptionContext(Cipher cipher, size_t page_size) : cipher_(std::move(cipher)), page_size_(page_size) {}

 private:
  Cipher cipher_;
  size_t page_size_;
};

// Checks a page-1 prefix as stored by an encrypted database (at least 16 bytes): the engine header's
// magic, version, cipher id (which must be `expected`) and zero bytes, with the errors of a read.
Result<void> check_engine_header(std::span<const uint8_t> stored, CipherMode expected);

}  // namespace vantu::core::storage::encryption
