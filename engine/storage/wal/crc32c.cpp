// CRC-32C: a table-driven portable path and an SSE4.2 path picked at run time (see crc32c.hpp).
#include "engine/storage/wal/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define VANTU_CRC32C_X86 1
#endif

namespace vantu::core::storage::wal {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t portable_raw(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef VANTU_CRC32C_X86
__attribute__((target("sse4.2"))) uint32_t hardware_raw(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  crc = uint32_t(c);
#endif
  while (n > 0) {
    crc = _mm_crc32_u8(crc, *p++);
    --n;
  }
  return crc;
}

bool detect_hardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
const bool kHardware = detect_hardware();
#else
const bool kHardware = false;
#endif

uint32_t raw(uint32_t crc, const uint8_t* p, size_t n) {
#ifdef VANTU_CRC32C_X86
  if (kHardware) return hardware_raw(crc, p, n);
#endif
  return portable_raw(crc, p, n);
}

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes) {
  return ~raw(~crc, bytes.data(), bytes.size());
}

uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c_extend(0, bytes); }

uint32_t crc32c_portable(uint32_t crc, std::span<const uint8_t> bytes) {
  return ~portable_raw(~crc, bytes.data(), bytes.size());
}

bool crc32c_hardware_available() { return kHardware; }

}  // namespace vantu::core::storage::wal
