// Test helper: real Debian packages made at test time with dpkg-deb, and hand-made ar archives for
// packages no tool would write.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace veldorn::shell::testing {

// A package "vel-dorn" of `version` built by dpkg-deb with the compression `compression` ("gzip",
// "xz", "zstd" or "none"), carrying `payload_bytes` of data that does not compress.
inline std::string deb_package(const std::string& version, const std::string& compression = "xz",
                               size_t payload_bytes = 200000) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "veldorn-deb-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  fs::create_directories(dir / "root/DEBIAN");
  fs::create_directories(dir / "root/usr/share/vel-dorn");
  std::ofstream(dir / "root/DEBIAN/control")
      << "Package: vel-dorn\nVersion: " << version
      << "\nArchitecture: all\nMaintainer: Vel Dorn developers <dev@veldorn.invalid>\nDescription: test package\n"
         " of the updater tests\n";
  std::string payload(payload_bytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : payload) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::ofstream(dir / "root/usr/share/vel-dorn/payload", std::ios::binary) << payload;
  const fs::path out = dir / "package.deb";
  const std::string command = fmt::format("dpkg-deb --root-owner-group -Z{} --build {} {} >/dev/null 2>&1", compression,
                                          (dir / "root").string(), out.string());
  std::string bytes;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove_all(dir);
  return bytes;
}

// An ar archive of the given members, in order.
inline std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "!<arch>\n";
  for (const auto& [name, body] : members) {
    out += fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, 0, 0, 0, 100644, body.size());
    out += body;
    if (body.size() % 2 != 0) out += '\n';
  }
  return out;
}

}  // namespace veldorn::shell::testing
