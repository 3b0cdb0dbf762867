// The 100-byte database header at the start of page 1, as a view over the page bytes.
//
// Invariants:
//   1. `DatabaseHeader` is exactly 100 bytes, every field at its file offset, every multi-byte integer
//      big-endian and unaligned: the struct can be placed over the first 100 bytes of page 1 and any
//      field read or written in place.
//   2. Nothing here trusts the stored bytes: converting a stored field (page size, versions, text
//      encoding) to its typed form may fail; `validate_database_header` reports the first bad field
//      of an existing file as an error value.
// A header value is plain bytes; views share the owning buffer's lifetime and thread rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/error.hpp"

namespace vantu::core::storage::sqlite3_ondisk {

inline constexpr size_t kDatabaseHeaderSize = 100;
inline constexpr uint32_t kDatabaseHeaderPageId = 1;
inline constexpr uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', 0};
// Engine build number written into new headers.
inline constexpr uint32_t kVersionNumber = 3047000;

// A big-endian unsigned 32-bit field stored in place.
struct BeU32 {
  uint8_t b[4];
  uint32_t get() const { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
  void set(uint32_t v) {
    b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
  }
};
// A big-endian signed 32-bit field stored in place.
struct BeI32 {
  BeU32 raw;
  int32_t get() const { return int32_t(raw.get()); }
  void set(int32_t v) { raw.set(uint32_t(v)); }
};

// Page size as stored: a big-endian u16 where 1 stands for 65536.
struct PageSize {
  static constexpr uint32_t MIN = 512;
  static constexpr uint32_t MAX = 65536;
  static constexpr uint32_t DEFAULT = 4096;
  uint8_t b[2];

  static bool is_valid(uint64_t size) { return size >= MIN && size <= MAX && (size & (size - 1)) == 0; }
  // Nothing when `size` is not a power of two from 512 to 65536.
  static std::optional<PageSize> create(uint32_t size);
  // The size in bytes (65536 for a stored 1); not validated.
  uint32_t get() const {
    uint32_t v = uint32_t(b[0]) << 8 | b[1];
    return v == 1 ? 65536 : v;
  }
  uint16_t raw() const { return uint16_t(uint32_t(b[0]) << 8 | b[1]); }
  std::string debug_string() const;
};

enum class Version : uint8_t { Legacy = 1, Wal = 2, Mvcc = 255 };
const char* version_name(Version v);

// The stored version byte, valid or not.
struct RawVersion {
  uint8_t value;
  std::optional<Version> to_version() const;
  static RawVersion from(Version v) { return {uint8_t(v)}; }
  std::string debug_string() const;
};

struct TextEncoding {
  static constexpr uint32_t Utf8 = 1;
  static constexpr uint32_t Utf16Le = 2;
  static constexpr uint32_t Utf16Be = 3;
  BeU32 raw;
  uint32_t get() const { return raw.get(); }
  std::string to_string() const;     // "UTF-8", "UTF-16le", ...
  std::string debug_string() const;  // "TextEncoding::Utf8", ...
};

struct CacheSize {
  static constexpr int32_t DEFAULT = -2000;
  BeI32 raw;
  int32_t get() const { return raw.get(); }
  // The value a connection starts with: the default for a stored 0.
  int32_t effective() const { return get() == 0 ? DEFAULT : get(); }
  std::string debug_string() const;
};

struct DatabaseHeader {
  uint8_t magic[16];
  PageSize page_size;
  RawVersion write_version;
  RawVersion read_version;
  uint8_t reserved_space;
  uint8_t max_embed_frac;
  uint8_t min_embed_frac;
  uint8_t leaf_frac;
  BeU32 change_counter;
  BeU32 database_size;
  BeU32 freelist_trunk_page;
  BeU32 freelist_pages;
  BeU32 schema_cookie;
  BeU32 schema_format;
  CacheSize default_page_cache_size;
  BeU32 vacuum_mode_largest_root_page;
  TextEncoding text_encoding;
  BeI32 user_version;
  BeU32 incremental_vacuum_enabled;
  BeI32 application_id;
  uint8_t _padding[20];
  BeU32 version_valid_for;
  BeU32 version_number;

  // The template of a new database: page size 4096, no reserve, database_size 0.
  static DatabaseHeader new_default();

  // Usable bytes per page: page size minus the reserve.
  uint32_t usable_space() const { return page_size.get() - reserved_space; }

  // Views over the first 100 bytes of a page-1 buffer (at least 100 bytes: a caller invariant).
  static const DatabaseHeader& view(std::span<const uint8_t> page1);
  static DatabaseHeader& view_mut(std::span<uint8_t> page1);
  std::span<const uint8_t, kDatabaseHeaderSize> as_bytes() const {
    return std::span<const uint8_t, kDatabaseHeaderSize>(reinterpret_cast<const uint8_t*>(this), kDatabaseHeaderSize);
  }
};
static_assert(sizeof(DatabaseHeader) == kDatabaseHeaderSize);
static_assert(alignof(DatabaseHeader) == 1);
static_assert(offsetof(DatabaseHeader, page_size) == 16);
static_assert(offsetof(DatabaseHeader, change_counter) == 24);
static_assert(offsetof(DatabaseHeader, default_page_cache_size) == 48);
static_assert(offsetof(DatabaseHeader, text_encoding) == 56);
static_assert(offsetof(DatabaseHeader, _padding) == 72);
static_assert(offsetof(DatabaseHeader, version_number) == 96);

// The checks on page 1 of an existing file, in order; the first failing one is returned.
// `encrypted` accepts a page 1 that starts with the engine's encrypted-file prefix.
Result<void> validate_database_header(const DatabaseHeader& header, bool encrypted = false);
// validate_database_header, then the page size (a power of two from 512 to 65536, and `page_size`
// when that is not 0: the size the database's pages are read with) and the usable space the
// reserve leaves (at least 480 bytes). Every page 1 read, from the file or from the log, passes
// these before anything is read through it.
Result<void> validate_page1_header(const DatabaseHeader& header, uint32_t page_size, bool encrypted = false);
// Whether the stored database size is one to use: not 0, and vouched for by version-valid-for
// matching the change counter. Otherwise the size comes from the file's (or the log's) length.
inline bool database_size_valid(const DatabaseHeader& h) {
  return h.database_size.get() != 0 && h.version_valid_for.get() == h.change_counter.get();
}

}  // namespace vantu::core::storage::sqlite3_ondisk
