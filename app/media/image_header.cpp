// Header readers of the four image formats.
#include "app/media/image_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace veldorn::media {

namespace {

using Error = BlobMediaImageInspectionError;
using Outcome = std::expected<ImageDimensions, Error>;

struct Reader {
  const ImageByteSource& source;
  // Reads exactly `out.size()` bytes at `offset`; false when the content ends first.
  bool read(uint64_t offset, std::span<uint8_t> out) const { return source(offset, out) == out.size(); }
};

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le24(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }

bool eq(const uint8_t* p, std::string_view s) { return std::memcmp(p, s.data(), s.size()) == 0; }

Outcome checked(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return std::unexpected(Error::DecodeFailed);
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) return std::unexpected(Error::DimensionsTooLarge);
  return ImageDimensions{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

Outcome png(const Reader& r) {
  std::array<uint8_t, 24> h;
  if (!r.read(0, h)) return std::unexpected(Error::DecodeFailed);
  if (be32(&h[8]) != 13 || !eq(&h[12], "IHDR")) return std::unexpected(Error::DecodeFailed);
  uint32_t w = be32(&h[16]), ht = be32(&h[20]);
  if (w > 0x7fffffff || ht > 0x7fffffff) return std::unexpected(Error::DecodeFailed);
  return checked(w, ht);
}

Outcome gif(const Reader& r) {
  std::array<uint8_t, 10> h;
  if (!r.read(0, h)) return std::unexpected(Error::DecodeFailed);
  return checked(le16(&h[6]), le16(&h[8]));
}

bool is_frame_marker(uint8_t m) { return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc; }

Outcome jpeg(const Reader& r) {
  uint64_t pos = 2;
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    std::array<uint8_t, 2> m;
    if (!r.read(pos, m) || m[0] != 0xff) return std::unexpected(Error::DecodeFailed);
    // Fill bytes: any number of FF before the marker code, bounded by the segment budget.
    while (m[1] == 0xff && segment < kMaxJpegSegments) {
      ++pos, ++segment;
      if (!r.read(pos, m)) return std::unexpected(Error::DecodeFailed);
    }
    uint8_t marker = m[1];
    pos += 2;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd8 || marker == 0xd9 || marker == 0xda || marker == 0x00) return std::unexpected(Error::DecodeFailed);
    std::array<uint8_t, 2> len;
    if (!r.read(pos, len)) return std::unexpected(Error::DecodeFailed);
    uint32_t length = be16(len.data());
    if (length < 2) return std::unexpected(Error::DecodeFailed);
    if (is_frame_marker(marker)) {
      std::array<uint8_t, 7> f;  // length (2), precision (1), height (2), width (2)
      if (length < 8 || !r.read(pos, f)) return std::unexpected(Error::DecodeFailed);
      return checked(be16(&f[5]), be16(&f[3]));
    }
    pos += length;
  }
  return std::unexpected(Error::DecodeFailed);
}

Outcome webp(const Reader& r) {
  std::array<uint8_t, 30> h;
  size_t n = r.source(0, h);
  if (n < 16 || !eq(&h[0], "RIFF") || !eq(&h[8], "WEBP")) return std::unexpected(Error::DecodeFailed);
  if (eq(&h[12], "VP8 ")) {
    if (n < 30 || h[23] != 0x9d || h[24] != 0x01 || h[25] != 0x2a) return std::unexpected(Error::DecodeFailed);
    return checked(le16(&h[26]) & 0x3fff, le16(&h[28]) & 0x3fff);
  }
  if (eq(&h[12], "VP8L")) {
    if (n < 25 || h[20] != 0x2f) return std::unexpected(Error::DecodeFailed);
    uint32_t bits = le24(&h[21]) | (uint32_t{h[24]} << 24);
    return checked((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (eq(&h[12], "VP8X")) {
    if (n < 30) return std::unexpected(Error::DecodeFailed);
    return checked(uint64_t{le24(&h[24])} + 1, uint64_t{le24(&h[27])} + 1);
  }
  return std::unexpected(Error::DecodeFailed);
}

}  // namespace

Outcome inspect_image_dimensions(const ImageByteSource& source) {
  Reader r{source};
  std::array<uint8_t, 12> head{};
  size_t n = source(0, head);
  auto starts = [&](size_t offset, std::string_view s) { return n >= offset + s.size() && eq(&head[offset], s); };
  if (starts(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return png(r);
  if (starts(0, "\xff\xd8\xff")) return jpeg(r);
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return gif(r);
  if (starts(0, "RIFF") && starts(8, "WEBP")) return webp(r);
  return std::unexpected(Error::DecodeFailed);
}

Outcome inspect_image_dimensions(std::span<const uint8_t> bytes) {
  ImageByteSource source = [bytes](uint64_t offset, std::span<uint8_t> out) -> size_t {
    if (offset >= bytes.size()) return 0;
    size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
    std::memcpy(out.data(), bytes.data() + offset, n);
    return n;
  };
  return inspect_image_dimensions(source);
}

}  // namespace veldorn::media
