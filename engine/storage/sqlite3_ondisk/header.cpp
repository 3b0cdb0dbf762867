// Database header: typed views of the stored fields, the template of a new database and the checks
// an existing file's header must pass. See header.hpp for the layout invariants.
#include "engine/storage/sqlite3_ondisk/header.hpp"

#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::storage::sqlite3_ondisk {

std::optional<PageSize> PageSize::create(uint32_t size) {
  if (!is_valid(size)) return std::nullopt;
  uint16_t stored = size == 65536 ? 1 : uint16_t(size);
  return PageSize{{uint8_t(stored >> 8), uint8_t(stored)}};
}

std::string PageSize::debug_string() const { return fmt::format("PageSize({})", get()); }

const char* version_name(Version v) {
  switch (v) {
    case Version::Legacy: return "Legacy";
    case Version::Wal: return "Wal";
    case Version::Mvcc: return "Mvcc";
  }
  return "?";
}

std::optional<Version> RawVersion::to_version() const {
  switch (value) {
    case 1: return Version::Legacy;
    case 2: return Version::Wal;
    case 255: return Version::Mvcc;
    default: return std::nullopt;
  }
}

std::string RawVersion::debug_string() const {
  if (auto v = to_version()) return version_name(*v);
  return fmt::format("RawVersion::Invalid({})", value);
}

std::string TextEncoding::to_string() const {
  switch (get()) {
    case Utf8: return "UTF-8";
    case Utf16Le: return "UTF-16le";
    case Utf16Be: return "UTF-16be";
    default: return fmt::format("TextEncoding::Invalid({})", get());
  }
}

std::string TextEncoding::debug_string() const {
  switch (get()) {
    case Utf8: return "TextEncoding::Utf8";
    case Utf16Le: return "TextEncoding::Utf16Le";
    case Utf16Be: return "TextEncoding::Utf16Be";
    default: return fmt::format("TextEncoding::Invalid({})", get());
  }
}

std::string CacheSize::debug_string() const { return fmt::format("CacheSize({})", get()); }

DatabaseHeader DatabaseHeader::new_default() {
  DatabaseHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kSqliteMagic, sizeof h.magic);
  h.page_size = *PageSize::create(PageSize::DEFAULT);
  h.write_version = RawVersion::from(Version::Wal);
  h.read_version = RawVersion::from(Version::Wal);
  h.reserved_space = 0;
  h.max_embed_frac = 64;
  h.min_embed_frac = 32;
  h.leaf_frac = 32;
  h.change_counter.set(1);
  h.database_size.set(0);
  h.schema_format.set(4);
  h.default_page_cache_size.raw.set(CacheSize::DEFAULT);
  h.text_encoding.raw.set(TextEncoding::Utf8);
  h.version_valid_for.set(kVersionNumber);
  h.version_number.set(kVersionNumber);
  return h;
}

const DatabaseHeader& DatabaseHeader::view(std::span<const uint8_t> page1) {
  VANTU_ASSERT(page1.size() >= kDatabaseHeaderSize, "header view needs 100 bytes, buffer has {}", page1.size());
  return *reinterpret_cast<const DatabaseHeader*>(page1.data());
}

DatabaseHeader& DatabaseHeader::view_mut(std::span<uint8_t> page1) {
  VANTU_ASSERT(page1.size() >= kDatabaseHeaderSize, "header view needs 100 bytes, buffer has {}", page1.size());
  return *reinterpret_cast<DatabaseHeader*>(page1.data());
}

Result<void> validate_database_header(const DatabaseHeader& h, bool encrypted) {
  // The magic comes first: a file that is not a database at all must say so, not complain about an
  // encoding read from arbitrary bytes.
  bool magic_ok = std::memcmp(h.magic, kSqliteMagic, sizeof kSqliteMagic) == 0 ||
                  (encrypted && std::memcmp(h.magic, "Vantu", 5) == 0);
  if (!magic_ok) return make_error(NerthError::NotADB());
  uint32_t enc = h.text_encoding.get();
  if (enc != 0 && enc != TextEncoding::Utf8) return make_error(NerthError::UnsupportedEncoding(h.text_encoding.to_string()));
  // A write version above the ones known here, with a read version known here, leaves a file
  // that is read but never written (the open makes it read-only).
  const bool write_version_unknown = h.write_version.value > 2 && h.write_version.value != 255 &&
                                     (h.read_version.value == 1 || h.read_version.value == 2);
  if (h.read_version.value != h.write_version.value && !write_version_unknown)
    return make_error(corrupt(fmt::format("Read version `{}` is not equal to Write version `{} in database header`",
                                          h.read_version.debug_string(), h.write_version.debug_string())));
  if (!h.read_version.to_version())
    return make_error(corrupt(fmt::format("Invalid read_version: {}", h.read_version.value)));
  if (h.max_embed_frac != 64)
    return make_error(corrupt(fmt::format("Invalid max_embed_frac: expected 64, got {}", h.max_embed_frac)));
  if (h.min_embed_frac != 32)
    return make_error(corrupt(fmt::format("Invalid min_embed_frac: expected 32, got {}", h.min_embed_frac)));
  if (h.leaf_frac != 32) return make_error(corrupt(fmt::format("Invalid leaf_frac: expected 32, got {}", h.leaf_frac)));
  if (h.schema_format.get() >= 5)
    return make_error(corrupt(fmt::format("Invalid schema_format: expected 1-4, got {}", h.schema_format.get())));
  return {};
}

Result<void> validate_page1_header(const DatabaseHeader& h, uint32_t page_size, bool encrypted) {
  TRY(validate_database_header(h, encrypted));
  const uint32_t stored = h.page_size.get();
  if (!PageSize::is_valid(stored))
    return make_error(corrupt(fmt::format("invalid page size in database header: {}", stored)));
  if (page_size != 0 && stored != page_size)
    return make_error(corrupt(
        fmt::format("page size in database header ({}) is not the database's page size ({})", stored, page_size)));
  if (stored - h.reserved_space < 480)
    return make_error(corrupt(fmt::format("reserved bytes per page ({}) leave too little usable space in a page of {} bytes",
                                          h.reserved_space, stored)));
  return {};
}

}  // namespace vantu::core::storage::sqlite3_ondisk
