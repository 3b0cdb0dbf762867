// Page encryption and decryption in the stored layout (see encryption_context.hpp).
#include "engine/storage/encryption/encryption_context.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/assert.hpp"

namespace vantu::core::storage::encryption {

namespace {

constexpr size_t kClear = 100;          // page 1 bytes kept readable (and authenticated)
constexpr uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr uint8_t kPrefix[5] = {'V', 'a', 'n', 't', 'u'};

// Associated data: [clear bytes of page 1 |] LE64 page number | LE32 page size.
struct PageAd {
  std::array<uint8_t, kClear + 12> bytes{};
  size_t len = 0;
  PageAd(std::span<const uint8_t> clear, size_t page_idx, size_t page_size) {
    // Pages other than page 1 have no clear bytes, and an empty span may carry no address.
    if (!clear.empty()) std::memcpy(bytes.data(), clear.data(), clear.size());
    len = clear.size();
    for (int i = 0; i < 8; ++i) bytes[len++] = uint8_t(uint64_t(page_idx) >> (8 * i));
    for (int i = 0; i < 4; ++i) bytes[len++] = uint8_t(uint32_t(page_size) >> (8 * i));
  }
  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
};

bool valid_page_size(size_t p) { return p >= 512 && p <= 65536 && (p & (p - 1)) == 0; }

}  // namespace

Result<PageSalt> SaltSlot::for_write() {
  std::lock_guard lock(mutex_);
  if (!settled_) {
    PageSalt fresh;
    TRY(fill_random(fresh.bytes));
    settled_ = fresh;
  }
  return *settled_;
}

Result<PageSalt> SaltSlot::for_read(size_t page_idx) const {
  std::lock_guard lock(mutex_);
  if (!settled_)
    return make_error(NerthError::InternalError(
        fmt::format("page {} read before page 1 named the database's salt", page_idx)));
  return *settled_;
}

Result<void> SaltSlot::adopt(const PageSalt& found) {
  std::lock_guard lock(mutex_);
  if (!settled_) settled_ = found;
  if (*settled_ != found)
    return make_error(NerthError::InternalError("Invalid Vantu header: page 1 belongs to another database"));
  return {};
}

Result<std::shared_ptr<EncryptionContext>> EncryptionContext::create(CipherMode mode, const EncryptionKey& key,
                                                                      size_t page_size) {
  const CipherModeInfo& mi = info(mode);
  if (key.size() != mi.key_size)
    return make_error(NerthError::InvalidArgument(
        fmt::format("Invalid key size for {}: expected {} bytes, got {}", mi.debug, mi.key_size, key.size())));
  if (!valid_page_size(page_size))
    return make_error(NerthError::InvalidArgument(fmt::format("invalid page size for encryption: {}", page_size)));
  Cipher cipher = TRY(Cipher::create(mode, key));
  return std::make_shared<EncryptionContext>(std::move(cipher), page_size);
}

std::shared_ptr<storage::EncryptionContext> EncryptionContext::clone() const {
  return std::make_shared<EncryptionContext>(cipher_.clone(), page_size_, salt_);
}

Result<std::vector<uint8_t>> EncryptionContext::encrypt_page(std::span<const uint8_t> page, size_t page_idx) const {
  const size_t P = page_size_;
  const size_t N = cipher_.nonce_size();
  const size_t R = kTagSize + N;
  VANTU_ASSERT(page.size() == P, "Page data must be exactly {} bytes", P);
  // The tail is not stored: bytes there would be lost without a word, so such a page is refused.
  const auto tail = page.last(R);
  if (std::any_of(tail.begin(), tail.end(), [](uint8_t b) { return b != 0; }))
    return make_error(NerthError::InternalError(
        fmt::format("page {} holds data in the {} bytes reserved for the cipher", page_idx, R)));
  std::vector<uint8_t> out(P);
  std::span<uint8_t> nonce(out.data() + P - N, N);
  uint8_t* tag = out.data() + P - R;
  const PageSalt salt = TRY(salt_->for_write());
  if (page_idx == 1) {
    VANTU_ASSERT(std::memcmp(page.data(), kSqliteMagic, 16) == 0, "Page 1 must start with SQLite header");
    std::memcpy(out.data(), kPrefix, 5);
    out[5] = salt.version;
    out[6] = cipher_id(cipher_.mode());
    std::copy(salt.ad().begin(), salt.ad().end(), out.begin() + 16 - kSaltSize);
    std::memcpy(out.data() + 16, page.data() + 16, kClear - 16);
    const PageAd ad(std::span<const uint8_t>(out.data(), kClear), page_idx, P);
    TRY(cipher_.seal(page.subspan(kClear, P - R - kClear), ad.span(), out.data() + kClear, tag, nonce));
  } else {
    const PageAd ad(salt.ad(), page_idx, P);
    TRY(cipher_.seal(page.first(P - R), ad.span(), out.data(), tag, nonce));
  }
  return out;
}

Result<PageSalt> check_engine_header(std::span<const uint8_t> stored, CipherMode expected) {
  VANTU_ASSERT(stored.size() >= 16, "engine header of {} bytes", stored.size());
  if (std::memcmp(stored.data(), kPrefix, 5) != 0)
    return make_error(NerthError::InternalError("Invalid Vantu header: prefix mismatch"));
  if (stored[5] != kEngineHeaderVersion && stored[5] != kUnsaltedHeaderVersion)
    return make_error(NerthError::InternalError(fmt::format("Unsupported Vantu header version: expected {}, got {}",
                                                            kEngineHeaderVersion, stored[5])));
  const CipherMode found = TRY(cipher_mode_from_id(stored[6]));
  if (found != expected)
    return make_error(NerthError::InternalError(fmt::format("Cipher mode mismatch: expected {} (ID {}), got {} (ID {})",
                                                            info(expected).debug, cipher_id(expected),
                                                            info(found).debug, cipher_id(found))));
  // Version 0 leaves bytes 7..15 unused; version 1 only byte 7, the salt following it.
  PageSalt salt;
  salt.version = stored[5];
  const size_t unused_end = salt.version == kUnsaltedHeaderVersion ? 16 : 16 - kSaltSize;
  for (size_t i = 7; i < unused_end; ++i)
    if (stored[i] != 0) return make_error(NerthError::InternalError("Invalid Vantu header: unused bytes must be zero"));
  if (salt.version != kUnsaltedHeaderVersion) std::copy_n(stored.begin() + 16 - kSaltSize, kSaltSize, salt.bytes.begin());
  return salt;
}

Result<std::vector<uint8_t>> EncryptionContext::decrypt_page(std::span<const uint8_t> page, size_t page_idx) const {
  const size_t P = page_size_;
  const size_t N = cipher_.nonce_size();
  const size_t R = kTagSize + N;
  VANTU_ASSERT(page.size() == P, "Encrypted page data must be exactly {} bytes", P);
  std::span<const uint8_t> nonce = page.last(N);
  const uint8_t* tag = page.data() + P - R;
  std::vector<uint8_t> out(P);  // the reserved tail stays zero
  Result<void> r;
  if (page_idx == 1) {
    const PageSalt salt = TRY(check_engine_header(page, cipher_.mode()));
    const PageAd ad(page.first(kClear), page_idx, P);
    r = cipher_.open(page.subspan(kClear, P - R - kClear), tag, nonce, ad.span(), out.data() + kClear);
    // Only an authentic header may settle the salt.
    if (r.has_value()) r = salt_->adopt(salt);
    if (r.has_value()) {
      std::memcpy(out.data(), kSqliteMagic, 16);
      std::memcpy(out.data() + 16, page.data() + 16, kClear - 16);
    }
  } else {
    const PageSalt salt = TRY(salt_->for_read(page_idx));
    const PageAd ad(salt.ad(), page_idx, P);
    r = cipher_.open(page.first(P - R), tag, nonce, ad.span(), out.data());
  }
  if (!r.has_value()) return make_error(std::move(r).error());
  return out;
}

}  // namespace vantu::core::storage::encryption
