// SipHash-1-3 (one compression round per block, three finalisation rounds) with a 128-bit key
// given as two 64-bit words, producing 64 bits. Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace vantu::core {

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

}  // namespace vantu::core
