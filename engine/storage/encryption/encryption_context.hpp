// The encryption context of a database: its cipher with the page size, turning a plaintext page image
// into its stored form and back, and the raw AEAD operations for other users (the MVCC log).
//
// Stored page layout (P the page size, N the cipher's nonce length, R = 16 + N its reserve):
//   page n > 1:  [0, P-R) ciphertext of plaintext [0, P-R) | tag (16) | nonce (N)
//   page 1:      "Vantu", version, cipher id, zero, salt (8) | header bytes 16..99 in the clear |
//                [100, P-R) ciphertext of plaintext [100, P-R) | tag (16) | nonce (N)
// The last R bytes of a plaintext image are not stored and read back as zeros; page 1's plaintext
// starts with the standard 16-byte magic, which the stored form replaces by the engine header.
//
// Two header versions: 1, written by every database created now, carries the database's salt, eight
// random bytes drawn when its first page is written; 0, written by earlier builds, has zeros in
// bytes 7..15 and no salt. A database keeps the version it was created with, so older files keep
// opening and are written back in their own layout.
//
// Associated data binds each page to its place: the salt (version 1), page number (LE64) and page
// size (LE32) for every page, the salt standing on page 1 inside its 100 stored clear bytes. So a
// page or log frame copied to another page number, read with another page size, or taken from
// another database under the same key, fails to authenticate, and page 1's clear header cannot be
// changed without the page failing.
//
// The salt a context uses is settled once, shared by the context and its clones: by the first page 1
// it decrypts (the database's own), or, for a new database, drawn by its first page write. A page 1
// whose header names another salt or version than the settled one is refused.
//
// Invariants:
//   1. Immutable once built but for the salt, which is settled once under a lock and never changes;
//      one context may serve any number of threads (cipher.hpp, invariant 2).
//   2. Every write of a page draws a fresh nonce; a failing random source fails the write.
//   3. A page that does not authenticate is an error, never handed out as data.
//   4. A page whose last R plaintext bytes are not zero is refused, not silently cut short.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/database/io_context.hpp"
#include "engine/storage/encryption/cipher.hpp"
#include "engine/storage/encryption/cipher_mode.hpp"

namespace vantu::core::storage::encryption {

// The header version new databases are written with; kUnsaltedHeaderVersion files still open.
inline constexpr uint8_t kEngineHeaderVersion = 1;
inline constexpr uint8_t kUnsaltedHeaderVersion = 0;
inline constexpr size_t kSaltSize = 8;

// The salt of one database as its page 1 names it: the header version and, for version 1, the bytes.
struct PageSalt {
  uint8_t version = kEngineHeaderVersion;
  std::array<uint8_t, kSaltSize> bytes{};
  // What goes into the associated data of pages after the first: the bytes, none for version 0.
  std::span<const uint8_t> ad() const {
    return version == kUnsaltedHeaderVersion ? std::span<const uint8_t>() : std::span<const uint8_t>(bytes);
  }
  bool operator==(const PageSalt&) const = default;
};

// The salt shared by a context and its clones, settled once.
class SaltSlot {
 public:
  // The settled salt; unsettled, a fresh random one becomes it (a new database's first write).
  Result<PageSalt> for_write();
  // The settled salt, or an error when no page 1 has named it yet.
  Result<PageSalt> for_read(size_t page_idx) const;
  // Settles on `found` (a decrypted page 1's), or checks that it is the settled one.
  Result<void> adopt(const PageSalt& found);

 private:
  mutable std::mutex mutex_;
  std::optional<PageSalt> settled_;
};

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

  EncryptionContext(Cipher cipher, size_t page_size, std::shared_ptr<SaltSlot> salt = nullptr)
      : cipher_(std::move(cipher)), page_size_(page_size), salt_(salt ? std::move(salt) : std::make_shared<SaltSlot>()) {}

 private:
  Cipher cipher_;
  size_t page_size_;
  std::shared_ptr<SaltSlot> salt_;
};

// Checks a page-1 prefix as stored by an encrypted database (at least 16 bytes): the engine header's
// magic, version, cipher id (which must be `expected`) and zero bytes, with the errors of a read;
// gives the salt the header names.
Result<PageSalt> check_engine_header(std::span<const uint8_t> stored, CipherMode expected);

}  // namespace vantu::core::storage::encryption
