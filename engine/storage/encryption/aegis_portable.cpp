// Portable AEGIS back end: the AES round computed arithmetically on 64-bit words, eight bytes at a
// time, with no table lookups and no branches on data, so its timing does not depend on keys or
// messages. The S-box is the inverse in GF(2^8) (as x^254, by square-and-multiply) followed by the
// affine map. Slow next to AES-NI; used only where the processor lacks it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/storage/encryption/aegis.hpp"

namespace vantu::core::storage::encryption {
namespace {

#define AEGIS_TARGET

constexpr uint64_t kLow1 = 0x0101010101010101ull;

// Multiplication by x in GF(2^8), per byte.
inline uint64_t xtime(uint64_t a) { return ((a & 0x7f7f7f7f7f7f7f7full) << 1) ^ (((a >> 7) & kLow1) * 0x1b); }

// Product in GF(2^8), per byte.
inline uint64_t gmul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kLow1) * 0xff);
    a = xtime(a);
  }
  return r;
}

// Rotation left by n bits inside each byte.
inline uint64_t rotl8(uint64_t x, int n) {
  const uint64_t hi = kLow1 * uint64_t((0xff << n) & 0xff);
  const uint64_t lo = kLow1 * uint64_t((1u << n) - 1);
  return ((x << n) & hi) | ((x >> (8 - n)) & lo);
}

// The square in GF(2^8), per byte. Squaring is linear: bit i of a byte contributes x^(2i) mod the
// AES polynomial.
inline uint64_t gsquare(uint64_t a) {
  constexpr uint8_t kSquareOfBit[8] = {0x01, 0x04, 0x10, 0x40, 0x1b, 0x6c, 0xab, 0x9a};
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r ^= ((a >> i) & kLow1) * kSquareOfBit[i];
  return r;
}

// The AES S-box applied to each byte: the inverse as x^254 (0 for 0) by a fixed addition chain, then
// the affine map.
inline uint64_t sub_bytes(uint64_t x) {
  const uint64_t x2 = gsquare(x);
  const uint64_t x3 = gmul(x2, x);
  const uint64_t x12 = gsquare(gsquare(x3));
  const uint64_t x14 = gmul(x12, x2);
  const uint64_t x15 = gmul(x12, x3);
  const uint64_t x240 = gsquare(gsquare(gsquare(gsquare(x15))));
  const uint64_t y = gmul(x240, x14);
  return y ^ rotl8(y, 1) ^ rotl8(y, 2) ^ rotl8(y, 3) ^ rotl8(y, 4) ^ (kLow1 * 0x63);
}

inline uint32_t xtime32(uint32_t a) { return ((a & 0x7f7f7f7fu) << 1) ^ (((a >> 7) & 0x01010101u) * 0x1b); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct SoftBlock {
  struct V {
    uint64_t lo, hi;
  };
  static V load(const uint8_t* p) {
    V v;
    std::memcpy(&v.lo, p, 8);
    std::memcpy(&v.hi, p + 8, 8);
    return v;
  }
  static void store(uint8_t* p, V v) {
    std::memcpy(p, &v.lo, 8);
    std::memcpy(p + 8, &v.hi, 8);
  }
  static V xor_(V a, V b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
  static V and_(V a, V b) { return {a.lo & b.lo, a.hi & b.hi}; }
  static V round(V in, V rk) {
    uint8_t s[16], t[16];
    store(s, V{sub_bytes(in.lo), sub_bytes(in.hi)});
    // ShiftRows: byte (row r, column c) sits at 4c + r and comes from column c + r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) & 3) + r];
    // MixColumns on each column as a little-endian word (row 0 in the low byte).
    uint32_t w[4];
    std::memcpy(w, t, 16);
    for (uint32_t& x : w) {
      const uint32_t r1 = rotr32(x, 8), r2 = rotr32(x, 16), r3 = rotr32(x, 24);
      x = xtime32(x ^ r1) ^ r1 ^ r2 ^ r3;
    }
    std::memcpy(t, w, 16);
    return xor_(load(t), rk);
  }
};

#include "engine/storage/encryption/aegis_impl.inc"

void aes_round(const uint8_t in[16], const uint8_t rk[16], uint8_t out[16]) {
  SoftBlock::store(out, SoftBlock::round(SoftBlock::load(in), SoftBlock::load(rk)));
}

}  // namespace

const AegisBackend& aegis_portable_backend() {
  using B = SoftBlock;
  static const AegisBackend backend{
      "portable",
      {aegis_encrypt<Aegis128State<B, 1>>, aegis_encrypt<Aegis128State<B, 2>>, aegis_encrypt<Aegis128State<B, 4>>,
       aegis_encrypt<Aegis256State<B, 1>>, aegis_encrypt<Aegis256State<B, 2>>, aegis_encrypt<Aegis256State<B, 4>>},
      {aegis_decrypt<Aegis128State<B, 1>>, aegis_decrypt<Aegis128State<B, 2>>, aegis_decrypt<Aegis128State<B, 4>>,
       aegis_decrypt<Aegis256State<B, 1>>, aegis_decrypt<Aegis256State<B, 2>>, aegis_decrypt<Aegis256State<B, 4>>},
      aes_round,
  };
  return backend;
}

}  // namespace vantu::core::storage::encryption
