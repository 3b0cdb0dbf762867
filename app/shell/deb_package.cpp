// Reading a Debian binary package's control Version: ar members, the control archive's
// decompression (zlib, liblzma, zstd) and its tar entries.
#include "app/shell/deb_package.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace veldorn::shell {

namespace {

using Bytes = std::vector<uint8_t>;
using Failure = std::unexpected<std::string>;

std::string_view trim(std::string_view s, std::string_view blanks = " \t\r") {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A NUL-terminated field of a fixed-size header.
std::string_view field(std::span<const uint8_t> header, size_t at, size_t length) {
  std::string_view f = text_of(header.subspan(at, length));
  return f.substr(0, f.find('\0'));
}

std::optional<uint64_t> decimal(std::string_view s) {
  s = trim(s, " ");
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::optional<uint64_t> octal(std::string_view s) {
  s = trim(s, std::string_view(" \0", 2));
  if (s.empty() || s.size() > 11) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + uint64_t(c - '0');
  }
  return v;
}

const std::string kTooLarge = "its control archive is larger than allowed";
const std::string kDamaged = "its control archive is damaged";

std::expected<Bytes, std::string> gunzip(std::span<const uint8_t> in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Failure(kDamaged);
  Bytes out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out.size() >= kMaxControlArchiveBytes) {
      inflateEnd(&z);
      return Failure(kTooLarge);
    }
    const size_t had = out.size();
    out.resize(std::min(kMaxControlArchiveBytes, had + (64u << 10)));
    z.next_out = out.data() + had;
    z.avail_out = static_cast<uInt>(out.size() - had);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Failure(kDamaged);
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return Failure(kDamaged);  // the stream ends before its end marker
    }
  }
  inflateEnd(&z);
  return out;
}

std::expected<Bytes, std::string> unxz(std::span<const uint8_t> in) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, 256u << 20, 0) != LZMA_OK) return Failure(kDamaged);
  Bytes out;
  s.next_in = in.data();
  s.avail_in = in.size();
  lzma_ret rc = LZMA_OK;
  while (rc != LZMA_STREAM_END) {
    if (out.size() >= kMaxControlArchiveBytes) {
      lzma_end(&s);
      return Failure(kTooLarge);
    }
    const size_t had = out.size();
    out.resize(std::min(kMaxControlArchiveBytes, had + (64u << 10)));
    s.next_out = out.data() + had;
    s.avail_out = out.size() - had;
    rc = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
      lzma_end(&s);
      return Failure(kDamaged);
    }
  }
  lzma_end(&s);
  return out;
}

std::expected<Bytes, std::string> unzstd(std::span<const uint8_t> in) {
  ZSTD_DCtx* z = ZSTD_createDCtx();
  if (z == nullptr) return Failure(kDamaged);
  ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, 27);
  Bytes out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t rc = 1;
  while (rc != 0) {
    if (out.size() >= kMaxControlArchiveBytes) {
      ZSTD_freeDCtx(z);
      return Failure(kTooLarge);
    }
    const size_t had = out.size();
    out.resize(std::min(kMaxControlArchiveBytes, had + (64u << 10)));
    ZSTD_outBuffer dst{out.data() + had, out.size() - had, 0};
    rc = ZSTD_decompressStream(z, &dst, &src);
    out.resize(had + dst.pos);
    if (ZSTD_isError(rc) || (rc != 0 && src.pos == src.size && dst.pos < dst.size)) {
      ZSTD_freeDCtx(z);
      return Failure(kDamaged);
    }
  }
  ZSTD_freeDCtx(z);
  return out;
}

// The Version field of the first paragraph of a control file.
std::expected<std::string, std::string> control_version(std::string_view control) {
  while (!control.empty()) {
    const size_t end = control.find('\n');
    std::string_view line = control.substr(0, end);
    control = end == std::string_view::npos ? std::string_view() : control.substr(end + 1);
    if (trim(line).empty()) break;  // the end of the paragraph
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (name.size() == 7 && std::equal(name.begin(), name.end(), "version", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b;
        })) {
      std::string_view value = trim(line.substr(colon + 1));
      if (value.empty()) break;
      return std::string(value);
    }
  }
  return Failure("its control file names no version");
}

// The control file of a tar archive.
std::expected<std::string, std::string> control_from_tar(std::span<const uint8_t> tar) {
  std::optional<std::string> long_name;
  size_t at = 0;
  while (at + 512 <= tar.size()) {
    std::span<const uint8_t> header = tar.subspan(at, 512);
    if (std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; })) break;
    std::optional<uint64_t> size = octal(text_of(header.subspan(124, 12)));
    if (!size || *size > tar.size() - at - 512) return Failure(kDamaged);
    std::span<const uint8_t> body = tar.subspan(at + 512, *size);
    const char type = static_cast<char>(header[156]);
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      long_name.reset();
    } else {
      name = std::string(field(header, 0, 100));
      if (field(header, 257, 5) == "ustar" && !field(header, 345, 155).empty())
        name = std::string(field(header, 345, 155)) + "/" + name;
    }
    if (type == 'L') {
      std::string_view n = text_of(body);
      long_name = std::string(n.substr(0, n.find('\0')));
    } else if ((type == '0' || type == '\0') && (name == "./control" || name == "control")) {
      return control_version(text_of(body));
    }
    at += 512 + (*size + 511) / 512 * 512;
  }
  return Failure("its control archive holds no control file");
}

}  // namespace

std::expected<std::string, std::string> deb_package_version(std::span<const uint8_t> package) {
  static constexpr std::string_view kMagic = "!<arch>\n";
  if (package.size() < kMagic.size() || text_of(package.first(kMagic.size())) != kMagic)
    return Failure("it is not a Debian package");
  size_t at = kMagic.size();
  bool first = true;
  while (at + 60 <= package.size()) {
    std::span<const uint8_t> header = package.subspan(at, 60);
    std::optional<uint64_t> size = decimal(text_of(header.subspan(48, 10)));
    if (text_of(header.subspan(58, 2)) != "`\n" || !size || *size > package.size() - at - 60)
      return Failure("its archive is damaged");
    std::string_view name = trim(text_of(header.first(16)), " ");
    if (name.ends_with('/')) name.remove_suffix(1);
    std::span<const uint8_t> body = package.subspan(at + 60, *size);
    if (first) {
      if (name != "debian-binary" || !text_of(body).starts_with("2.")) return Failure("it is not a Debian package");
      first = false;
    } else if (name.starts_with("control.tar")) {
      std::string_view kind = name.substr(11);
      std::expected<Bytes, std::string> tar;
      if (kind.empty()) {
        if (body.size() > kMaxControlArchiveBytes) return Failure(kTooLarge);
        tar = Bytes(body.begin(), body.end());
      } else if (kind == ".gz") {
        tar = gunzip(body);
      } else if (kind == ".xz") {
        tar = unxz(body);
      } else if (kind == ".zst") {
        tar = unzstd(body);
      } else {
        return Failure("its control archive is compressed in a way this program does not read");
      }
      if (!tar) return Failure(tar.error());
      return control_from_tar(*tar);
    }
    at += 60 + *size + (*size & 1);
  }
  return Failure(first ? "it is not a Debian package" : "it has no control archive");
}

}  // namespace veldorn::shell
