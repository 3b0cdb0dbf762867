// Cipher modes of page encryption and their keys: the mode vocabulary (names, key, tag and nonce
// sizes, the bytes each reserves at the end of a page, the one-byte cipher id stored on page 1), the
// atomic holder of a mode, and `EncryptionKey` with its hexadecimal text form.
//
// Invariants:
//   1. The enumeration value of a mode is its in-memory form only; files store the cipher id, and the
//      two numberings meet only through the table in cipher_mode.cpp.
//   2. An EncryptionKey holds exactly 16 or 32 bytes. Its bytes are overwritten with zeros when it is
//      dropped or moved from, and no text form of a key exists: keys never reach logs or errors.
// Plain values; AtomicCipherMode may be read from any thread without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vantu::core::storage::encryption {

enum class CipherMode : uint8_t {
  None = 0,
  Aes128Gcm = 1,
  Aes256Gcm = 2,
  Aegis256 = 3,
  Aegis128L = 4,
  Aegis128X2 = 5,
  Aegis128X4 = 6,
  Aegis256X2 = 7,
  Aegis256X4 = 8,
};
inline constexpr uint8_t kCipherModeCount = 9;
inline constexpr size_t kTagSize = 16;

// Everything derived from a mode.
struct CipherModeInfo {
  const char* display;   // canonical lower-case name ("aegis128l"); "None" for None
  const char* debug;     // variant name ("Aegis128L"), used in error texts
  const char* standard;  // the algorithm's published name ("AEGIS-128L"), used by the cipher layer
  uint8_t key_size;
  uint8_t nonce_size;
  uint8_t cipher_id;     // on-disk id; 0 for None (never written)
  size_t reserve() const { return nonce_size == 0 ? 0 : kTagSize + nonce_size; }
};

const CipherModeInfo& info(CipherMode mode);

// Parses a cipher name: letters without regard to case, an optional separator as the name's form
// allows; anything else is InvalidArgument "Unknown cipher name: {}".
Result<CipherMode> cipher_mode_try_from(std::string_view name);
// The display name, as an owned text.
std::string spec_to_string(CipherMode mode);
// Mode to on-disk id (None gives 0) and back (InvalidArgument "Unknown cipher ID: {}" for 0, 9..255).
uint8_t cipher_id(CipherMode mode);
Result<CipherMode> cipher_mode_from_id(uint8_t id);

// One CipherMode in one atomic byte, loaded and stored with sequentially consistent ordering.
class AtomicCipherMode {
 public:
  explicit AtomicCipherMode(CipherMode m = CipherMode::None) : v_(uint8_t(m)) {}
  CipherMode get() const;
  void set(CipherMode m) { v_.store(uint8_t(m)); }
  // Stores a raw byte as it stands (a value of 9 or more makes the next get() fatal).
  void set_raw_for_testing(uint8_t b) { v_.store(b); }

 private:
  std::atomic<uint8_t> v_;
};

// An owned key of 16 or 32 bytes, wiped when dropped. Copies are explicit (`clone`), so that every
// copy is one that its owner knows it must drop.
class EncryptionKey {
 public:
  // Takes exactly 16 or 32 bytes (a caller invariant).
  static EncryptionKey from_bytes(std::span<const uint8_t> bytes);
  // Parses hexadecimal text (surrounding Unicode whitespace ignored) into a key.
  static Result<EncryptionKey> from_hex_string(std::string_view hex);

  EncryptionKey(EncryptionKey&& o) noexcept;
  EncryptionKey& operator=(EncryptionKey&& o) noexcept;
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;
  ~EncryptionKey();

  EncryptionKey clone() const { return from_bytes(as_bytes()); }
  size_t size() const { return len_; }
  std::span<const uint8_t> as_bytes() const { return {bytes_.data(), len_}; }

 private:
  EncryptionKey() = default;
  void wipe();
  std::array<uint8_t, 32> bytes_{};
  size_t len_ = 0;
};

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe_bytes(void* p, size_t n);

}  // namespace vantu::core::storage::encryption
