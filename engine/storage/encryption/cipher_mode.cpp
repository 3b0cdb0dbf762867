// Cipher mode table, name and id conversions, and key parsing (see cipher_mode.hpp).
#include "engine/storage/encryption/cipher_mode.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <optional>
#include <vector>

#include "engine/assert.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::storage::encryption {

namespace {

constexpr CipherModeInfo kInfo[kCipherModeCount] = {
    {"None", "None", "none", 0, 0, 0},
    {"aes128gcm", "Aes128Gcm", "AES-128-GCM", 16, 12, 1},
    {"aes256gcm", "Aes256Gcm", "AES-256-GCM", 32, 12, 2},
    {"aegis256", "Aegis256", "AEGIS-256", 32, 32, 3},
    {"aegis128l", "Aegis128L", "AEGIS-128L", 16, 16, 6},
    {"aegis128x2", "Aegis128X2", "AEGIS-128X2", 16, 16, 7},
    {"aegis128x4", "Aegis128X4", "AEGIS-128X4", 16, 16, 8},
    {"aegis256x2", "Aegis256X2", "AEGIS-256X2", 32, 32, 4},
    {"aegis256x4", "Aegis256X4", "AEGIS-256X4", 32, 32, 5},
};

// The text after "aegis" (and its one optional separator), per mode.
constexpr struct {
  const char* suffix;
  CipherMode mode;
} kAegisSuffixes[] = {
    {"256", CipherMode::Aegis256},     {"128l", CipherMode::Aegis128L},   {"128x2", CipherMode::Aegis128X2},
    {"128x4", CipherMode::Aegis128X4}, {"256x2", CipherMode::Aegis256X2}, {"256x4", CipherMode::Aegis256X4},
};

bool is_separator(char c) { return c == '-' || c == '_'; }

std::optional<CipherMode> parse_name(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = char(fold_ascii_byte(uint8_t(c)));
  // aes{sep}128{sep}gcm, both separators absent or the same.
  auto aes_size = [](std::string_view digits) -> std::optional<CipherMode> {
    if (digits == "128") return CipherMode::Aes128Gcm;
    if (digits == "256") return CipherMode::Aes256Gcm;
    return std::nullopt;
  };
  std::string_view v = s;
  if (v.size() == 9 && v.starts_with("aes") && v.ends_with("gcm")) return aes_size(v.substr(3, 3));
  if (v.size() == 11 && v.starts_with("aes") && v.ends_with("gcm") && is_separator(v[3]) && v[3] == v[7])
    return aes_size(v.substr(4, 3));
  if (v.starts_with("aegis")) {
    std::string_view rest = v.substr(5);
    if (!rest.empty() && is_separator(rest[0])) rest.remove_prefix(1);
    for (const auto& a : kAegisSuffixes)
      if (rest == a.suffix) return a.mode;
  }
  return std::nullopt;
}

// A byte of a hex text as the error shows it: the character in single quotes.
std::string quoted_char(uint8_t b) {
  switch (b) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (b < 0x20 || b == 0x7f || (b >= 0x80 && b < 0xa0)) return fmt::format("'\\u{{{:x}}}'", b);
  if (b < 0x80) return fmt::format("'{}'", char(b));
  // A byte above 0x7f is shown as the character of that code point.
  const char utf8[3] = {char(0xc0 | (b >> 6)), char(0x80 | (b & 0x3f)), 0};
  return fmt::format("'{}'", utf8);
}

// Length of the Unicode white-space character that starts `s`, or 0.
size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const uint8_t b0 = uint8_t(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (s.size() >= 2 && b0 == 0xc2 && (uint8_t(s[1]) == 0x85 || uint8_t(s[1]) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const uint8_t b1 = uint8_t(s[1]), b2 = uint8_t(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                       // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                       // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                       // U+3000
  }
  return 0;
}

size_t trailing_space_len(std::string_view s) {
  for (size_t n : {size_t(1), size_t(2), size_t(3)}) {
    if (s.size() < n) break;
    std::string_view tail = s.substr(s.size() - n);
    if (leading_space_len(tail) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void wipe_bytes(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

const CipherModeInfo& info(CipherMode mode) {
  VANTU_ASSERT(uint8_t(mode) < kCipherModeCount, "Invalid CipherMode discriminant: {}", uint8_t(mode));
  return kInfo[uint8_t(mode)];
}

Result<CipherMode> cipher_mode_try_from(std::string_view name) {
  if (auto m = parse_name(name)) return *m;
  return make_error(NerthError::InvalidArgument(fmt::format("Unknown cipher name: {}", name)));
}

std::string spec_to_string(CipherMode mode) { return info(mode).display; }

uint8_t cipher_id(CipherMode mode) { return info(mode).cipher_id; }

Result<CipherMode> cipher_mode_from_id(uint8_t id) {
  for (uint8_t m = 1; m < kCipherModeCount; ++m)
    if (kInfo[m].cipher_id == id) return CipherMode(m);
  return make_error(NerthError::InvalidArgument(fmt::format("Unknown cipher ID: {}", id)));
}

CipherMode AtomicCipherMode::get() const {
  const uint8_t b = v_.load();
  VANTU_ASSERT(b < kCipherModeCount, "Invalid CipherMode discriminant: {}", b);
  return CipherMode(b);
}

EncryptionKey EncryptionKey::from_bytes(std::span<const uint8_t> bytes) {
  VANTU_ASSERT(bytes.size() == 16 || bytes.size() == 32, "an encryption key has 16 or 32 bytes, not {}", bytes.size());
  EncryptionKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), bytes.size());
  k.len_ = bytes.size();
  return k;
}

Result<EncryptionKey> EncryptionKey::from_hex_string(std::string_view hex) {
  const std::string_view t = trim_unicode_space(hex);
  if (t.size() % 2 != 0)
    return make_error(NerthError::InvalidArgument("Invalid hex string: Odd number of digits"));
  // Decoded into a fixed buffer: nothing of a key is left in a heap block that is freed unwiped.
  std::array<uint8_t, 32> buf{};
  size_t n = 0;
  for (size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_value(uint8_t(t[i]));
    const int lo = hex_value(uint8_t(t[i + 1]));
    const size_t bad = hi < 0 ? i : lo < 0 ? i + 1 : t.size();
    if (bad != t.size()) {
      wipe_bytes(buf.data(), buf.size());
      return make_error(NerthError::InvalidArgument(
          fmt::format("Invalid hex string: Invalid character {} at position {}", quoted_char(uint8_t(t[bad])), bad)));
    }
    if (n < buf.size()) buf[n] = uint8_t(hi << 4 | lo);
    ++n;
  }
  if (n != 16 && n != 32) {
    wipe_bytes(buf.data(), buf.size());
    return make_error(
        NerthError::InvalidArgument(fmt::format("Hex string must decode to exactly 16 or 32 bytes, got {}", n)));
  }
  EncryptionKey k = from_bytes(std::span<const uint8_t>(buf.data(), n));
  wipe_bytes(buf.data(), buf.size());
  return k;
}

EncryptionKey::EncryptionKey(EncryptionKey&& o) noexcept : bytes_(o.bytes_), len_(o.len_) { o.wipe(); }

EncryptionKey& EncryptionKey::operator=(EncryptionKey&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = o.bytes_;
    len_ = o.len_;
    o.wipe();
  }
  return *this;
}

EncryptionKey::~EncryptionKey() { wipe(); }

void EncryptionKey::wipe() {
  wipe_bytes(bytes_.data(), bytes_.size());
  len_ = 0;
}

}  // namespace vantu::core::storage::encryption
