// AES-NI AEGIS back end: the AES round is one AESENC instruction. Only the functions below carry the
// "aes,sse4.1" target (no file-wide instruction-set flags), so nothing compiled here can leak those
// instructions into code that runs on processors without them; aegis_ni_backend() hands the table
// out only after the processor has reported both features.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/storage/encryption/aegis.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace vantu::core::storage::encryption {
namespace {

#define AEGIS_TARGET __attribute__((target("aes,sse4.1")))

struct NiBlock {
  using V = __m128i;
  AEGIS_TARGET static inline V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  AEGIS_TARGET static inline void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  AEGIS_TARGET static inline V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  AEGIS_TARGET static inline V and_(V a, V b) { return _mm_and_si128(a, b); }
  AEGIS_TARGET static inline V round(V in, V rk) { return _mm_aesenc_si128(in, rk); }
};

#include "engine/storage/encryption/aegis_impl.inc"

AEGIS_TARGET void aes_round(const uint8_t in[16], const uint8_t rk[16], uint8_t out[16]) {
  NiBlock::store(out, NiBlock::round(NiBlock::load(in), NiBlock::load(rk)));
}

template <class S>
AEGIS_TARGET void enc(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, const uint8_t* in,
                      size_t len, uint8_t* out, uint8_t tag[16]) {
  aegis_encrypt<S>(key, nonce, ad, ad_len, in, len, out, tag);
}
template <class S>
AEGIS_TARGET bool dec(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, const uint8_t* in,
                      size_t len, uint8_t* out, const uint8_t tag[16]) {
  return aegis_decrypt<S>(key, nonce, ad, ad_len, in, len, out, tag);
}

}  // namespace

const AegisBackend* aegis_ni_backend() {
  using B = NiBlock;
  static const AegisBackend backend{
      "aes-ni",
      {enc<Aegis128State<B, 1>>, enc<Aegis128State<B, 2>>, enc<Aegis128State<B, 4>>, enc<Aegis256State<B, 1>>,
       enc<Aegis256State<B, 2>>, enc<Aegis256State<B, 4>>},
      {dec<Aegis128State<B, 1>>, dec<Aegis128State<B, 2>>, dec<Aegis128State<B, 4>>, dec<Aegis256State<B, 1>>,
       dec<Aegis256State<B, 2>>, dec<Aegis256State<B, 4>>},
      aes_round,
  };
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  }();
  return supported ? &backend : nullptr;
}

}  // namespace vantu::core::storage::encryption

#else

namespace vantu::core::storage::encryption {
const AegisBackend* aegis_ni_backend() { return nullptr; }
}  // namespace vantu::core::storage::encryption

#endif

namespace vantu::core::storage::encryption {
const AegisBackend& aegis_backend() {
  static const AegisBackend* chosen = aegis_ni_backend();
  return chosen ? *chosen : aegis_portable_backend();
}
}  // namespace vantu::core::storage::encryption
