// SipHash-1-3 against vectors of an independent model (tests/tools/siphash13.py), whose first
// row is the first vector of the algorithm's reference set.
#include "engine/io/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::core {
namespace {

std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SipHash13, Vectors) {
  struct Case {
    uint64_t k0, k1;
    const char* hex;
    uint64_t hash;
  } cases[] = {
      {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, "", 0xabac0158050fc4dcull},
      {0x0000000000000000ull, 0x0000000000000000ull, "", 0xd1fba762150c532cull},
      {0x0000000000000000ull, 0x0000000000000000ull, "ff", 0x30406ea523c53defull},
      {0x0000000000000000ull, 0x0000000000000000ull, "746573742e6462ff", 0x4178d4ff04338c37ull},
      {0x0000000000000000ull, 0x0000000000000000ull, "2e2f746573742e6462ff", 0x28a2d03973131894ull},
      {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, "00010203040506", 0xd3927d989bb11140ull},
      {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, "0001020304050607", 0x369095118d299a8eull},
      {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, "000102030405060708090a0b0c0d0e", 0xd320d86d2a519956ull},
      {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738"
       "393a3b3c3d3e3f",
       0xf17997ec4b4a6065ull},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.k0, c.k1, from_hex(c.hex)), c.hash) << c.hex;
}

}  // namespace
}  // namespace vantu::core
