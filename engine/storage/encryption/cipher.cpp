// AEAD dispatch over the eight page ciphers (see cipher.hpp).
#include "engine/storage/encryption/cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/encryption/aegis.hpp"

namespace vantu::core::storage::encryption {

namespace {

const char* cipher_name(CipherMode mode) { return info(mode).standard; }

bool is_gcm(CipherMode mode) { return mode == CipherMode::Aes128Gcm || mode == CipherMode::Aes256Gcm; }

AegisVariant aegis_variant(CipherMode mode) {
  switch (mode) {
    case CipherMode::Aegis128L: return AegisVariant::A128L;
    case CipherMode::Aegis128X2: return AegisVariant::A128X2;
    case CipherMode::Aegis128X4: return AegisVariant::A128X4;
    case CipherMode::Aegis256: return AegisVariant::A256;
    case CipherMode::Aegis256X2: return AegisVariant::A256X2;
    case CipherMode::Aegis256X4: return AegisVariant::A256X4;
    default: break;
  }
  VANTU_ASSERT(false, "{} is not an AEGIS cipher", info(mode).debug);
  return AegisVariant::A128L;
}

NerthError nonce_size_error(CipherMode mode, size_t got) {
  return NerthError::InternalError(fmt::format("Invalid nonce size for {}: expected {}, got {}", cipher_name(mode),
                                               info(mode).nonce_size, got));
}

// The text of OpenSSL's most recent error on this thread (its queue is emptied).
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // cleanses the key schedule
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* gcm_cipher(CipherMode mode) {
  return mode == CipherMode::Aes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

Result<void> gcm_seal(CipherMode mode, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* ct, uint8_t tag[16]) {
  auto fail = [&](std::string why) {
    return make_error(NerthError::InternalError(fmt::format("{} encryption failed: {}", cipher_name(mode), why)));
  };
  if (plain.size() > size_t(INT_MAX) || ad.size() > size_t(INT_MAX)) return fail("input too long");
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c) return fail(openssl_error_text());
  int n = 0;
  if (EVP_EncryptInit_ex(c.get(), gcm_cipher(mode), nullptr, key.data(), nonce.data()) != 1)
    return fail(openssl_error_text());
  if (!ad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), int(ad.size())) != 1)
    return fail(openssl_error_text());
  if (!plain.empty() && EVP_EncryptUpdate(c.get(), ct, &n, plain.data(), int(plain.size())) != 1)
    return fail(openssl_error_text());
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.get(), ct + plain.size(), &tail) != 1) return fail(openssl_error_text());
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return fail(openssl_error_text());
  return {};
}

Result<void> gcm_open(CipherMode mode, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> ad, std::span<const uint8_t> ct, const uint8_t tag[16], uint8_t* plain) {
  bool ok = ct.size() <= size_t(INT_MAX) && ad.size() <= size_t(INT_MAX);
  CtxPtr c(ok ? EVP_CIPHER_CTX_new() : nullptr);
  int n = 0, tail = 0;
  ok = ok && c && EVP_DecryptInit_ex(c.get(), gcm_cipher(mode), nullptr, key.data(), nonce.data()) == 1;
  ok = ok && (ad.empty() || EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), int(ad.size())) == 1);
  ok = ok && (ct.empty() || EVP_DecryptUpdate(c.get(), plain, &n, ct.data(), int(ct.size())) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1;
  ok = ok && EVP_DecryptFinal_ex(c.get(), plain + ct.size(), &tail) == 1;
  if (!ok) {
    ERR_clear_error();
    wipe_bytes(plain, ct.size());
    return make_error(cipher_error(CipherFailure::DecryptionFailed, cipher_name(mode)));
  }
  return {};
}

std::atomic<RandomSource> g_random_source{nullptr};

}  // namespace

void set_random_source_for_testing(RandomSource source) { g_random_source.store(source); }

Result<void> fill_random(std::span<uint8_t> out) {
  if (RandomSource s = g_random_source.load()) {
    if (!s(out.data(), out.size())) {
      wipe_bytes(out.data(), out.size());
      return make_error(NerthError::InternalError("the system random source failed: no fresh nonce"));
    }
    return {};
  }
  // sodium_init is idempotent and thread-safe; after it succeeds, randombytes_buf reads the kernel's
  // source and stops the process rather than return bytes it did not get.
  static const int init = sodium_init();
  if (init < 0) return make_error(NerthError::InternalError("the system random source failed: no fresh nonce"));
  randombytes_buf(out.data(), out.size());
  return {};
}

Result<void> aead_seal(CipherMode mode, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* ct, uint8_t tag[16]) {
  const CipherModeInfo& mi = info(mode);
  VANTU_ASSERT(mode != CipherMode::None, "no cipher for mode None");
  if (key.size() != mi.key_size)
    return make_error(cipher_error(CipherFailure::InvalidKeySize, mi.standard, mi.key_size));
  if (nonce.size() != mi.nonce_size) return make_error(nonce_size_error(mode, nonce.size()));
  if (is_gcm(mode)) return gcm_seal(mode, key, nonce, ad, plain, ct, tag);
  aegis_backend().encrypt[int(aegis_variant(mode))](key.data(), nonce.data(), ad.data(), ad.size(), plain.data(),
                                                     plain.size(), ct, tag);
  return {};
}

Result<void> aead_open(CipherMode mode, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> ad, std::span<const uint8_t> ct, const uint8_t tag[16],
                       uint8_t* plain) {
  const CipherModeInfo& mi = info(mode);
  VANTU_ASSERT(mode != CipherMode::None, "no cipher for mode None");
  if (nonce.size() != mi.nonce_size) return make_error(nonce_size_error(mode, nonce.size()));
  if (key.size() != mi.key_size)
    return make_error(cipher_error(CipherFailure::InvalidKeySize, mi.standard, mi.key_size));
  if (is_gcm(mode)) return gcm_open(mode, key, nonce, ad, ct, tag, plain);
  if (!aegis_backend().decrypt[int(aegis_variant(mode))](key.data(), nonce.data(), ad.data(), ad.size(), ct.data(),
                                                          ct.size(), plain, tag))
    return make_error(cipher_error(CipherFailure::DecryptionFailed, mi.standard));
  return {};
}

Result<Cipher> Cipher::create(CipherMode mode, const EncryptionKey& key) {
  const CipherModeInfo& mi = info(mode);
  VANTU_ASSERT(mode != CipherMode::None, "no cipher for mode None");
  if (key.size() != mi.key_size)
    return make_error(cipher_error(CipherFailure::InvalidKeySize, mi.standard, mi.key_size));
  return Cipher(mode, key.clone());
}

Result<void> Cipher::seal(std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* ct, uint8_t tag[16],
                          std::span<uint8_t> nonce) const {
  VANTU_ASSERT(nonce.size() == nonce_size(), "nonce space of {} bytes for {}", nonce.size(), cipher_name(mode_));
  TRY(fill_random(nonce));
  return aead_seal(mode_, key_.as_bytes(), nonce, ad, plain, ct, tag);
}

Result<Cipher::Sealed> Cipher::encrypt(std::span<const uint8_t> plain, std::span<const uint8_t> ad) const {
  Sealed s;
  s.ciphertext.resize(plain.size() + kTagSize);
  s.nonce.resize(nonce_size());
  TRY(seal(plain, ad, s.ciphertext.data(), s.ciphertext.data() + plain.size(), s.nonce));
  return s;
}

Result<void> Cipher::decrypt_into(std::span<const uint8_t> input, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> ad, std::vector<uint8_t>& out) const {
  const CipherModeInfo& mi = info(mode_);
  out.clear();
  if (nonce.size() != mi.nonce_size) return make_error(nonce_size_error(mode_, nonce.size()));
  if (input.size() < kTagSize) {
    if (is_gcm(mode_)) return make_error(cipher_error(CipherFailure::DecryptionFailed, mi.standard));
    return make_error(cipher_error(CipherFailure::CiphertextTooShort, mi.standard));
  }
  const size_t n = input.size() - kTagSize;
  out.resize(n);
  auto r = aead_open(mode_, key_.as_bytes(), nonce, ad, input.first(n), input.data() + n, out.data());
  if (!r.has_value()) {
    wipe_bytes(out.data(), out.size());
    out.clear();
    return r;
  }
  return {};
}

}  // namespace vantu::core::storage::encryption
