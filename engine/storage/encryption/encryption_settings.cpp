// Connection encryption settings and the open-time checks of a file against them (see
// encryption_settings.hpp).
#include "engine/storage/encryption/encryption_settings.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/storage/encryption/encryption_context.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::encryption {

namespace {

constexpr uint8_t kEncryptionSettingsSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};

// The first 100 bytes of the file, or fewer when the file is shorter (0 for a new, empty file).
Result<std::vector<uint8_t>> read_prefix(DatabaseStorage& file, IO& io) {
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(100, 0)));
  int64_t got = 0;
  Completion c = TRY(file.read_header(Completion::new_read(buf, [&got](ReadOutcome r) -> std::optional<CompletionError> {
    if (r.has_value()) got = r->bytes_read;
    return std::nullopt;
  })));
  TRY(io.wait_for_completion(c));
  auto bytes = buf->as_slice();
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::max<int64_t>(0, std::min<int64_t>(got, 100)));
}

bool has_prefix(std::span<const uint8_t> b, const void* p, size_t n) {
  return b.size() >= n && std::memcmp(b.data(), p, n) == 0;
}

}  // namespace

Result<void> EncryptionSettings::ensure_can_change_encryption_settings(const EncryptionHost& host) const {
  if (host.encryption_applied())
    return make_error(NerthError::InvalidArgument("cannot reset encryption attributes if already set in the session"));
  if (host.mvcc_active())
    return make_error(NerthError::InvalidArgument(
        "cannot enable encryption after MVCC is active; configure encryption before PRAGMA journal_mode='mvcc'"));
  return {};
}

Result<void> EncryptionSettings::set_encryption_key(EncryptionHost& host, EncryptionKey key) {
  TRY(ensure_can_change_encryption_settings(host));  // a refused key is wiped as `key` goes
  {
    std::unique_lock g(key_lock_);
    key_ = std::move(key);  // the previous key, if any, is wiped by its move assignment
  }
  host.bump_config_generation();
  return set_encryption_context(host);
}

Result<void> EncryptionSettings::set_encryption_cipher(EncryptionHost& host, CipherMode mode) {
  TRY(ensure_can_change_encryption_settings(host));
  cipher_.set(mode);
  host.bump_config_generation();
  return set_encryption_context(host);
}

Result<void> EncryptionSettings::set_encryption_context(EncryptionHost& host) {
  std::shared_lock g(key_lock_);
  const CipherMode mode = cipher_.get();
  if (!key_ || mode == CipherMode::None) return {};
  return host.apply_encryption(mode, *key_);
}

Result<void> EncryptionSettings::pragma_hexkey(EncryptionHost& host, std::string& hex) {
  auto key = EncryptionKey::from_hex_string(hex);
  wipe_bytes(hex.data(), hex.size());
  hex.clear();
  if (!key.has_value()) return make_error(std::move(key).error());
  return set_encryption_key(host, std::move(*key));
}

Result<void> EncryptionSettings::pragma_cipher(EncryptionHost& host, std::string_view name) {
  const CipherMode mode = TRY(cipher_mode_try_from(name));
  return set_encryption_cipher(host, mode);
}

bool EncryptionSettings::has_key() const {
  std::shared_lock g(key_lock_);
  return key_.has_value();
}

std::optional<EncryptionKey> EncryptionSettings::key_clone() const {
  std::shared_lock g(key_lock_);
  if (!key_) return std::nullopt;
  return key_->clone();
}

Result<void> check_open_without_encryption(DatabaseStorage& file, IO& io) {
  const std::vector<uint8_t> prefix = TRY(read_prefix(file, io));
  if (has_prefix(prefix, "Vantu", 5))
    return make_error(NerthError::InvalidArgument("Database is encrypted but no encryption options provided"));
  return {};
}

Result<EncryptedPrefix> check_encrypted_prefix(std::span<const uint8_t> prefix, CipherMode mode, size_t page_size) {
  const std::span<const uint8_t> bytes = prefix.first(std::min<size_t>(prefix.size(), 100));
  // A new database: page 1 will be written encrypted.
  if (bytes.empty()) return EncryptedPrefix{page_size, false};
  if (has_prefix(bytes, kEncryptionSettingsSqliteMagic, 16))
    return make_error(NerthError::InvalidArgument(
        "cannot enable encryption on a database that already holds unencrypted pages"));
  if (!has_prefix(bytes, "Vantu", 5) || bytes.size() < 100) return make_error(NerthError::NotADB());
  uint32_t stored_size = uint32_t(bytes[16]) << 8 | bytes[17];
  if (stored_size == 1) stored_size = 65536;
  if (stored_size < 512 || stored_size > 65536 || (stored_size & (stored_size - 1)) != 0)
    return make_error(NerthError::NotADB());
  // The engine header names the cipher the file was written with.
  TRY(check_engine_header(bytes, mode));
  const size_t reserve = info(mode).reserve();
  if (bytes[20] < reserve)
    return make_error(NerthError::InvalidArgument(
        fmt::format("the database reserves {} bytes per page but {} needs {}", bytes[20], info(mode).display, reserve)));
  return EncryptedPrefix{size_t(stored_size), true};
}

Result<void> check_encrypted_page1(std::span<const uint8_t> page, CipherMode mode, const EncryptionKey& key) {
  auto ctx = TRY(EncryptionContext::create(mode, key, page.size()));
  if (!ctx->decrypt_page(page, 1).has_value())
    return make_error(NerthError::InvalidArgument(
        "Decryption failed for page 1: the encryption key is wrong or the page is damaged"));
  return {};
}

Result<size_t> check_open_with_encryption(DatabaseStorage& file, IO& io, CipherMode mode, const EncryptionKey& key,
                                          size_t page_size) {
  const std::vector<uint8_t> prefix = TRY(read_prefix(file, io));
  const EncryptedPrefix seen = TRY(check_encrypted_prefix(prefix, mode, page_size));
  if (!seen.check_page1) return seen.page_size;
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(seen.page_size, 0)));
  Completion c = TRY(file.read_page(1, IOContext::none(), Completion::new_read(buf, nullptr)));
  TRY(io.wait_for_completion(c));
  TRY(check_encrypted_page1(buf->as_slice(), mode, key));
  return seen.page_size;
}

Result<void> install_encryption(pager::Pager& pager, CipherMode mode, const EncryptionKey& key, size_t page_size) {
  if (pager.page_size() == 0) pager.set_page_size(uint32_t(page_size));
  if (pager.page_size() != page_size)
    return make_error(NerthError::InvalidArgument(
        fmt::format("page size {} does not match the database's page size {}", pager.page_size(), page_size)));
  auto ctx = TRY(EncryptionContext::create(mode, key, page_size));
  return pager.set_encryption_context(std::move(ctx));
}

Result<void> check_encryption_reserve(pager::Pager& pager, CipherMode mode) {
  // The B-tree must leave the cipher's bytes alone: a pager that already settled on fewer reserved
  // bytes (a new database whose layout was looked at before the key came) cannot be encrypted.
  const size_t reserved = pager.page_size() - pager.usable_space();
  if (reserved < info(mode).reserve()) {
    *pager.io_ctx().write() = IOContext::none();
    return make_error(NerthError::InvalidArgument(fmt::format(
        "the database reserves {} bytes per page but {} needs {}", reserved, info(mode).display, info(mode).reserve())));
  }
  return {};
}

Result<void> apply_encryption_to_pager(pager::Pager& pager, CipherMode mode, const EncryptionKey& key) {
  const size_t wanted = pager.page_size() != 0 ? pager.page_size() : 4096;
  const size_t page_size = TRY(check_open_with_encryption(*pager.db_file(), *pager.io(), mode, key, wanted));
  TRY(install_encryption(pager, mode, key, page_size));
  return check_encryption_reserve(pager, mode);
}

}  // namespace vantu::core::storage::encryption
