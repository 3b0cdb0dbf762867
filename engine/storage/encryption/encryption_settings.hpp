// The encryption settings of a connection (cipher and key, normally from PRAGMA cipher and PRAGMA
// hexkey) and the checks that tie a database file to them when they are applied.
//
// States: nothing set -> one of cipher or key set (may be changed again) -> both set and applied to
// the main pager (frozen). Switching the database to MVCC freezes the settings in whatever state they
// are. The first of cipher and key is only stored; the second applies both.
//
// Invariants:
//   1. A refused key leaves the key slot as it was, a refused cipher the cipher byte as it was.
//   2. Every key that leaves the slot (replaced, refused or dropped) is wiped; the hex text given to
//      `pragma_hexkey` is wiped too.
//   3. Applying checks the file first: a plaintext file that already has pages, a file whose reserved
//      bytes per page (header byte 20) leave no room for the cipher, and a file whose page 1 does not
//      decrypt under the cipher and key are refused with errors that say so.
// The key slot sits behind a reader-writer lock and the cipher in an atomic byte; a connection uses
// its settings from one thread at a time.
#pragma once

#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/encryption/cipher_mode.hpp"

namespace vantu::core::storage::pager {
class Pager;
}

namespace vantu::core::storage::encryption {

// What the settings need from the connection that owns them.
class EncryptionHost {
 public:
  virtual ~EncryptionHost() = default;
  // The main pager's page transform already is encryption.
  virtual bool encryption_applied() const = 0;
  // The main database has an MVCC store.
  virtual bool mvcc_active() const = 0;
  // Applies cipher and key to the main pager (normally `apply_encryption_to_pager`).
  virtual Result<void> apply_encryption(CipherMode mode, const EncryptionKey& key) = 0;
  // Makes prepared statements re-prepare before their next step.
  virtual void bump_config_generation() = 0;
};

class EncryptionSettings {
 public:
  explicit EncryptionSettings(CipherMode cipher = CipherMode::None, std::optional<EncryptionKey> key = std::nullopt)
      : cipher_(cipher), key_(std::move(key)) {}

  Result<void> ensure_can_change_encryption_settings(const EncryptionHost& host) const;
  Result<void> set_encryption_key(EncryptionHost& host, EncryptionKey key);
  Result<void> set_encryption_cipher(EncryptionHost& host, CipherMode mode);
  // Applies cipher and key when both are set; success without change otherwise.
  Result<void> set_encryption_context(EncryptionHost& host);

  // PRAGMA hexkey = 'text' and PRAGMA cipher = 'name'. The hex text is wiped whatever the outcome.
  Result<void> pragma_hexkey(EncryptionHost& host, std::string& hex);
  Result<void> pragma_cipher(EncryptionHost& host, std::string_view name);
  // What reading PRAGMA cipher reports: the display name of the mode.
  std::string pragma_cipher_value() const { return spec_to_string(cipher_.get()); }

  CipherMode cipher_mode() const { return cipher_.get(); }
  bool has_key() const;
  // A copy of the key, for a database that must be encrypted the same way; none without a key.
  std::optional<EncryptionKey> key_clone() const;

 private:
  AtomicCipherMode cipher_;
  mutable std::shared_mutex key_lock_;
  std::optional<EncryptionKey> key_;
};

// Opening a database without a cipher and key: an encrypted file is refused with "Database is
// encrypted but no encryption options provided".
Result<void> check_open_without_encryption(DatabaseStorage& file, IO& io);
// Opening (or switching on) encryption with a cipher and key: see invariant 3. `page_size` is used
// for a file that has no page 1 yet. Gives the page size of the file.
Result<size_t> check_open_with_encryption(DatabaseStorage& file, IO& io, CipherMode mode, const EncryptionKey& key,
                                          size_t page_size);
// The same check in its two parts, for an open that reads the file itself. First the file's first
// bytes (up to 100; none for a new file): the page size to use, and whether page 1 must then be
// read (raw, `page_size` bytes) and shown to decrypt with `check_encrypted_page1`.
struct EncryptedPrefix {
  size_t page_size = 0;
  bool check_page1 = false;
};
Result<EncryptedPrefix> check_encrypted_prefix(std::span<const uint8_t> prefix, CipherMode mode, size_t page_size);
Result<void> check_encrypted_page1(std::span<const uint8_t> page, CipherMode mode, const EncryptionKey& key);

// Checks the pager's file, builds the context and installs it as the pager's page transform (its
// write-ahead log included). Waits for its reads.
Result<void> apply_encryption_to_pager(pager::Pager& pager, CipherMode mode, const EncryptionKey& key);
// Its parts after the file checks: installing the context for a file of `page_size` bytes a page,
// then refusing a pager whose reserved bytes leave the cipher no room (which reads page 1 unless
// its header is cached or the database is new; the context is taken out again when refused).
Result<void> install_encryption(pager::Pager& pager, CipherMode mode, const EncryptionKey& key, size_t page_size);
Result<void> check_encryption_reserve(pager::Pager& pager, CipherMode mode);

}  // namespace vantu::core::storage::encryption
