// The page transform of a database (`IOContext`): none, page encryption through an
// `EncryptionContext`, or the checksum transform, applied to every page read and written.
//
// Invariants:
//   1. A transform never changes a page's length: encrypted and decrypted pages are exactly as long
//      as their input.
//   2. The bytes a transform reserves at the end of every page are fixed by its kind: the cipher's
//      tag plus nonce for encryption, 8 for the checksum transform, 0 for none.
//   3. The checksum transform computes nothing in this build: its writes are refused and its
//      non-empty reads fail, so it is never selected for a database.
// Ownership: an IOContext is a small value; its encryption context is shared (the pager's copy and
// the copies handed to completions keep it alive). Thread-safety: contexts are immutable after
// construction and safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/buffer.hpp"

namespace vantu::core::storage {

// A ready page cipher. Concrete ciphers derive from it: the engine's own is
// encryption::EncryptionContext (engine/storage/encryption/encryption_context.hpp), which also defines
// the stored page layout; encryption::apply_encryption_to_pager checks a file and installs one.
class EncryptionContext {
 public:
  virtual ~EncryptionContext() = default;
  // Bytes reserved at the end of every page: the cipher's 16-byte tag plus its nonce.
  virtual size_t reserved_bytes() const = 0;
  // The encrypted page, exactly as long as `page`, with a fresh nonce. Page 1 must start with the
  // standard magic ("Page 1 must start with SQLite header").
  virtual Result<std::vector<uint8_t>> encrypt_page(std::span<const uint8_t> page, size_t page_idx) const = 0;
  // The plain page, exactly as long as `page`, or an error when it does not authenticate.
  virtual Result<std::vector<uint8_t>> decrypt_page(std::span<const uint8_t> page, size_t page_idx) const = 0;
  // A copy of the ready cipher (key schedule included), for a completion callback to own.
  virtual std::shared_ptr<EncryptionContext> clone() const = 0;
};

class IOContext {
 public:
  enum class Kind : uint8_t { None, Encryption, Checksum };

  IOContext() = default;
  static IOContext none() { return IOContext(); }
  static IOContext encryption(std::shared_ptr<const EncryptionContext> ctx) {
    IOContext c;
    c.kind_ = Kind::Encryption;
    c.encryption_ = std::move(ctx);
    return c;
  }
  static IOContext checksum() {
    IOContext c;
    c.kind_ = Kind::Checksum;
    return c;
  }

  Kind kind() const { return kind_; }
  const std::shared_ptr<const EncryptionContext>& encryption_context() const { return encryption_; }
  size_t get_reserved_space_bytes() const {
    switch (kind_) {
      case Kind::Encryption: return encryption_->reserved_bytes();
      case Kind::Checksum: return 8;
      case Kind::None: return 0;
    }
    return 0;
  }

 private:
  Kind kind_ = Kind::None;
  std::shared_ptr<const EncryptionContext> encryption_;
};

// A new heap buffer holding `buffer` encrypted as page `page_idx`, or the encryption's error (a random
// source that gives no nonce fails the write; nothing is written without one).
Result<std::shared_ptr<Buffer>> encrypt_buffer(size_t page_idx, const Buffer& buffer, const EncryptionContext& ctx);

// The write step of the checksum transform: always refused in this build.
Result<std::shared_ptr<Buffer>> checksum_buffer(const Buffer& buffer);

}  // namespace vantu::core::storage
