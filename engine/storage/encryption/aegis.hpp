// The AEGIS ciphers as raw functions over byte ranges, in two back ends: AES-NI (x86-64 processors
// with AES and SSE4.1, chosen at run time) and a portable constant-time one (an arithmetic AES round,
// no lookup tables). Both give identical bytes.
//
// Invariants:
//   1. Encryption and decryption work in place (`in` may equal `out`).
//   2. A failed decryption leaves zeros in `out`, never unauthenticated plaintext.
//   3. The functions keep no state between calls; any number may run at once on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantu::core::storage::encryption {

enum class AegisVariant : uint8_t { A128L, A128X2, A128X4, A256, A256X2, A256X4 };
inline constexpr int kAegisVariantCount = 6;

struct AegisBackend {
  using Encrypt = void (*)(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                           const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[16]);
  using Decrypt = bool (*)(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                           const uint8_t* in, size_t len, uint8_t* out, const uint8_t tag[16]);
  const char* name;
  Encrypt encrypt[kAegisVariantCount];
  Decrypt decrypt[kAegisVariantCount];
  // One AES encryption round: out = MixColumns(ShiftRows(SubBytes(in))) ^ rk.
  void (*aes_round)(const uint8_t in[16], const uint8_t rk[16], uint8_t out[16]);
};

// The back end in use: AES-NI when the processor has it, else the portable one.
const AegisBackend& aegis_backend();
const AegisBackend& aegis_portable_backend();
// Null when this build or this processor has no AES-NI.
const AegisBackend* aegis_ni_backend();

}  // namespace vantu::core::storage::encryption
