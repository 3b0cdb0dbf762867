// The AEGIS ciphers against the published test vectors and the Wycheproof sets, on both back ends
// (AES-NI where the processor has it, and the portable one), plus agreement between the back ends on
// lengths around every block boundary and in-place operation.
#include "engine/storage/encryption/aegis.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace vantu::core::storage::encryption {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::filesystem::path shared_dir() {
  const char* env = std::getenv("VANTU_SHARED_DIR");
  return env && std::filesystem::exists(env) ? std::filesystem::path(env) : std::filesystem::path(VANTU_SHARED_DIR);
}

nlohmann::json load(const std::string& rel) {
  std::ifstream in(shared_dir() / "vectors" / rel);
  EXPECT_TRUE(in.good()) << "missing " << (shared_dir() / "vectors" / rel);
  if (!in.good()) return nlohmann::json::array();
  return nlohmann::json::parse(in);
}

std::vector<const AegisBackend*> backends() {
  std::vector<const AegisBackend*> b{&aegis_portable_backend()};
  if (const AegisBackend* ni = aegis_ni_backend()) b.push_back(ni);
  return b;
}

TEST(Aegis, AesRoundVector) {
  for (const AegisBackend* b : backends()) {
    for (const auto& v : load("aegis/aesround.json")) {
      Bytes in = unhex(v["in"]), rk = unhex(v["rk"]), out(16);
      b->aes_round(in.data(), rk.data(), out.data());
      EXPECT_EQ(hex(out), v["out"].get<std::string>()) << b->name;
    }
  }
}

TEST(Aegis, PublishedVectors) {
  struct File { const char* name; AegisVariant variant; size_t count; } files[] = {
      {"aegis/aegis-128l.json", AegisVariant::A128L, 9},  {"aegis/aegis-128x2.json", AegisVariant::A128X2, 2},
      {"aegis/aegis-128x4.json", AegisVariant::A128X4, 2}, {"aegis/aegis-256.json", AegisVariant::A256, 9},
      {"aegis/aegis-256x2.json", AegisVariant::A256X2, 2}, {"aegis/aegis-256x4.json", AegisVariant::A256X4, 2},
  };
  for (const AegisBackend* b : backends()) {
    for (const File& f : files) {
      size_t seen = 0;
      for (const auto& v : load(f.name)) {
        if (!v.contains("tag128")) continue;  // internal-state vectors
        ++seen;
        SCOPED_TRACE(fmt::format("{} {} {}", b->name, f.name, v["name"].get<std::string>()));
        Bytes key = unhex(v["key"]), nonce = unhex(v["nonce"]), ad = unhex(v["ad"]), ct = unhex(v["ct"]);
        Bytes tag = unhex(v["tag128"]);
        const int i = int(f.variant);
        if (v.contains("error")) {
          // A forged ciphertext or tag: decryption fails and leaves zeros.
          Bytes out(ct.size(), 0xee);
          EXPECT_FALSE(b->decrypt[i](key.data(), nonce.data(), ad.data(), ad.size(), ct.data(), ct.size(), out.data(),
                                     tag.data()));
          EXPECT_EQ(out, Bytes(ct.size(), 0));
          continue;
        }
        Bytes msg = unhex(v["msg"]), got(msg.size()), got_tag(16);
        b->encrypt[i](key.data(), nonce.data(), ad.data(), ad.size(), msg.data(), msg.size(), got.data(), got_tag.data());
        EXPECT_EQ(hex(got), hex(ct));
        EXPECT_EQ(hex(got_tag), hex(tag));
        Bytes back(ct.size());
        EXPECT_TRUE(b->decrypt[i](key.data(), nonce.data(), ad.data(), ad.size(), ct.data(), ct.size(), back.data(),
                                  tag.data()));
        EXPECT_EQ(back, msg);
      }
      EXPECT_EQ(seen, f.count) << f.name;
    }
  }
}

TEST(Aegis, WycheproofVectors) {
  struct File { const char* name; AegisVariant variant; } files[] = {
      {"wycheproof/aegis128L_test.json", AegisVariant::A128L},
      {"wycheproof/aegis256_test.json", AegisVariant::A256},
  };
  for (const AegisBackend* b : backends()) {
    for (const File& f : files) {
      size_t valid = 0, invalid = 0;
      const nlohmann::json doc = load(f.name);
      for (const auto& g : doc["testGroups"]) {
        for (const auto& t : g["tests"]) {
          SCOPED_TRACE(fmt::format("{} {} tc {}", b->name, f.name, t["tcId"].get<int>()));
          Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), ad = unhex(t["aad"]), msg = unhex(t["msg"]);
          Bytes ct = unhex(t["ct"]), tag = unhex(t["tag"]);
          ASSERT_EQ(tag.size(), 16u);
          const int i = int(f.variant);
          Bytes out(ct.size());
          const bool opened =
              b->decrypt[i](key.data(), iv.data(), ad.data(), ad.size(), ct.data(), ct.size(), out.data(), tag.data());
          if (t["result"] == "valid") {
            ++valid;
            EXPECT_TRUE(opened);
            EXPECT_EQ(out, msg);
            Bytes sealed(msg.size()), sealed_tag(16);
            b->encrypt[i](key.data(), iv.data(), ad.data(), ad.size(), msg.data(), msg.size(), sealed.data(),
                          sealed_tag.data());
            EXPECT_EQ(sealed, ct);
            EXPECT_EQ(sealed_tag, tag);
          } else {
            ++invalid;
            EXPECT_FALSE(opened);
          }
        }
      }
      EXPECT_GT(valid, 50u) << f.name;
      EXPECT_GT(invalid, 5u) << f.name;
    }
  }
}

// The wide variants have only two published vectors each: the back ends must agree on every length
// around the rate boundaries, work in place, and reject any changed byte.
TEST(Aegis, BackEndsAgreeAndRejectChanges) {
  const AegisBackend* ni = aegis_ni_backend();
  const AegisBackend& soft = aegis_portable_backend();
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  for (int v = 0; v < kAegisVariantCount; ++v) {
    const bool is256 = v >= int(AegisVariant::A256);
    const Bytes key = random_bytes(is256 ? 32 : 16), nonce = random_bytes(is256 ? 32 : 16);
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000}) {
      SCOPED_TRACE(fmt::format("variant {} length {}", v, len));
      const Bytes msg = random_bytes(len), ad = random_bytes(len % 70);
      Bytes ct(len), tag(16);
      soft.encrypt[v](key.data(), nonce.data(), ad.data(), ad.size(), msg.data(), len, ct.data(), tag.data());
      if (ni) {
        Bytes ct2 = msg, tag2(16);  // in place
        ni->encrypt[v](key.data(), nonce.data(), ad.data(), ad.size(), ct2.data(), len, ct2.data(), tag2.data());
        EXPECT_EQ(ct2, ct);
        EXPECT_EQ(tag2, tag);
      }
      Bytes back = ct;
      ASSERT_TRUE(aegis_backend().decrypt[v](key.data(), nonce.data(), ad.data(), ad.size(), back.data(), len,
                                             back.data(), tag.data()));
      EXPECT_EQ(back, msg);
      // One flipped bit in the ciphertext, the tag, the associated data or the nonce.
      for (int target = 0; target < 4; ++target) {
        Bytes c = ct, t = tag, a = ad, n = nonce;
        Bytes* victim = target == 0 ? &c : target == 1 ? &t : target == 2 ? &a : &n;
        if (victim->empty()) continue;
        (*victim)[rng() % victim->size()] ^= uint8_t(1u << (rng() % 8));
        Bytes out(len);
        EXPECT_FALSE(aegis_backend().decrypt[v](key.data(), n.data(), a.data(), a.size(), c.data(), len, out.data(),
                                                t.data()))
            << "target " << target;
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core::storage::encryption
