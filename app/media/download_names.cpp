// Download names.
#include "app/media/download_names.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

namespace veldorn::media {

namespace fs = std::filesystem;

namespace {

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not a valid one.
size_t utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool taken(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

std::string safe_download_name(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    size_t n = utf8_sequence(name);
    char c = name[0];
    bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_');
    out += keep ? c : '_';
    name.remove_prefix(n == 0 ? 1 : n);
  }
  if (out.find_first_not_of("_.") == std::string::npos) return "blob";
  return out;
}

std::string blob_download_file_name(std::string_view table, std::string_view column) {
  return fmt::format("{}-{}.bin", safe_download_name(table), safe_download_name(column));
}

fs::path available_download_path(const fs::path& path) {
  if (!taken(path)) return path;
  const fs::path parent = path.parent_path();
  std::string stem = path.stem().string();
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (stem.empty() || !valid_utf8(stem)) stem = "blob";
  if (ext.empty() || !valid_utf8(ext)) ext = "bin";
  for (int i = 2; i <= 9999; ++i) {
    fs::path candidate = parent / fmt::format("{}-{}.{}", stem, i, ext);
    if (!taken(candidate)) return candidate;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return parent / fmt::format("{}-{}.{}", stem, ms.count() < 0 ? 0 : ms.count(), ext);
}

}  // namespace veldorn::media
