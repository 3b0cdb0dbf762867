// Prefix and full revision tokens over a per-process key.
#include "app/browsing/revision.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <random>

#include "app/browsing/sql_text.hpp"

namespace veldorn::browsing {

namespace {

constexpr std::string_view kPrefixTag = "vel-dorn structured revision prefix v1";  // 38 bytes
constexpr std::string_view kFullTag = "vel-dorn structured revision full v1";      // 36 bytes
static_assert(kPrefixTag.size() == 38 && kFullTag.size() == 36);

// Two version 4 UUIDs from the system's random source, 16 bytes each.
const std::array<uint8_t, 32>& revision_key() {
  static std::once_flag once;
  static std::array<uint8_t, 32> key;
  std::call_once(once, [] {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      // The system random source failed; fall back to the C++ one rather than a fixed key.
      std::random_device rd;
      for (uint8_t& b : key) b = static_cast<uint8_t>(rd());
    }
    for (size_t uuid = 0; uuid < 2; ++uuid) {
      key[uuid * 16 + 6] = static_cast<uint8_t>((key[uuid * 16 + 6] & 0x0F) | 0x40);
      key[uuid * 16 + 8] = static_cast<uint8_t>((key[uuid * 16 + 8] & 0x3F) | 0x80);
    }
  });
  return key;
}

std::string token(std::string_view prefix, std::string_view tag, uint64_t length, std::span<const uint8_t> bytes) {
  uint8_t len_be[8];
  for (int i = 0; i < 8; ++i) len_be[i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  const auto& key = revision_key();
  uint8_t digest[32];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, key.data(), key.size());
  EVP_DigestUpdate(ctx, tag.data(), tag.size());
  EVP_DigestUpdate(ctx, len_be, sizeof len_be);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, digest, &digest_len);
  EVP_MD_CTX_free(ctx);
  return std::string(prefix) + hex_encode(std::span<const uint8_t>(digest, digest_len));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BackendResult<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::unexpected(services::invalid_input("Blob cell values must be even-length hexadecimal strings.", "new_value"));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(services::invalid_input("Blob cell values must be hexadecimal strings.", "new_value"));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

BackendResult<std::string> structured_revision_token(uint64_t byte_length, std::string_view preview_hex) {
  auto bytes = hex_decode(preview_hex);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != std::min<uint64_t>(byte_length, 32))
    return std::unexpected(
        services::BackendError::Sql{"Structured revision prefix did not match its bounded length.", std::nullopt, std::nullopt});
  return token("sr1_", kPrefixTag, byte_length, *bytes);
}

std::string structured_full_revision_token(std::span<const uint8_t> bytes) {
  return token("sfr1_", kFullTag, bytes.size(), bytes);
}

BackendResult<std::pair<uint64_t, std::string>> projected_revision(const vantu::Row& row, size_t& index) {
  auto length = row.get_value(index++);
  if (!length) return std::unexpected(sessions::database_error(std::move(length).error()));
  auto preview = row.get_value(index++);
  if (!preview) return std::unexpected(sessions::database_error(std::move(preview).error()));
  const int64_t* n = length->integer();
  const uint64_t byte_length = n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
  const std::string* hex = preview->text();
  auto tok = structured_revision_token(byte_length, hex ? *hex : std::string());
  if (!tok) return std::unexpected(std::move(tok).error());
  return std::pair{byte_length, std::move(*tok)};
}

std::optional<std::pair<uint64_t, std::string>> structured_value_revision(const TableValueDto& value) {
  using namespace database::table;
  if (const auto* a = std::get_if<TypedArrayValueDto>(&value.value)) return std::pair{a->byte_length, a->revision};
  if (const auto* s = std::get_if<TypedStructValueDto>(&value.value)) return std::pair{s->byte_length, s->revision};
  if (const auto* u = std::get_if<TypedUnionValueDto>(&value.value)) return std::pair{u->byte_length, u->revision};
  if (const auto* e = std::get_if<StructuredValueErrorDto>(&value.value)) return std::pair{e->byte_length, e->revision};
  return std::nullopt;
}

bool is_full_structured_revision(std::string_view text) {
  if (text.size() != 69 || !text.starts_with("sfr1_")) return false;
  for (char c : text.substr(5))
    if (hex_value(c) < 0) return false;
  return true;
}

}  // namespace veldorn::browsing
