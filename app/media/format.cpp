// The format table, our signature table, detection, the WebP animation test and snapshot matching.
#include "app/media/format.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/media/cells.hpp"

namespace veldorn::media {

namespace {

constexpr uint64_t kMiB = 1 << 20;

using F = BlobMediaFormatId;
using K = BlobMediaKind;
using D = BlobMediaDetector;

constexpr std::array<BlobMediaCapability, 7> kCapabilities{{
    {F::Png, "image/png", "png", K::Image, D::Png, 2 * kMiB, 16 * kMiB, 16 * kMiB, true, true},
    {F::Jpeg, "image/jpeg", "jpg", K::Image, D::Jpeg, 2 * kMiB, 16 * kMiB, 16 * kMiB, true, true},
    {F::Gif, "image/gif", "gif", K::AnimatedImage, D::Gif, 2 * kMiB, 16 * kMiB, 16 * kMiB, true, true},
    {F::Webp, "image/webp", "webp", K::Image, D::Webp, 2 * kMiB, 16 * kMiB, 16 * kMiB, true, true},
    {F::Mp4, "video/mp4", "mp4", K::Video, D::Mp4, std::nullopt, 32 * kMiB, 32 * kMiB, false, true},
    {F::Webm, "video/webm", "webm", K::Video, D::Webm, std::nullopt, 32 * kMiB, 32 * kMiB, false, true},
    {F::Mov, "video/quicktime", "mov", K::Video, D::Mov, std::nullopt, 32 * kMiB, 32 * kMiB, false, true},
}};

using Bytes = std::span<const uint8_t>;

bool at(Bytes b, size_t offset, std::string_view want) {
  return b.size() >= offset + want.size() && std::memcmp(b.data() + offset, want.data(), want.size()) == 0;
}

constexpr std::string_view kPng{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kWebm{"\x1a\x45\xdf\xa3", 4};
constexpr std::string_view kQuickTimeBrand{"qt  ", 4};

// The document type of an EBML header ("webm", "matroska"), looked for among the header's first
// elements; empty when the prefix does not show it.
std::string_view ebml_doc_type(Bytes b) {
  // The DocType element id is 42 82, followed by a one-byte length marker (1xxxxxxx) and the text.
  size_t end = std::min<size_t>(b.size(), 64);
  for (size_t i = 4; i + 3 <= end; ++i) {
    if (b[i] != 0x42 || b[i + 1] != 0x82 || (b[i + 2] & 0x80) == 0) continue;
    size_t n = b[i + 2] & 0x7f;
    if (i + 3 + n > b.size()) return {};
    return {reinterpret_cast<const char*>(b.data() + i + 3), n};
  }
  return {};
}

// The media type of an ISO base-media file by its major brand (bytes 8 to 11).
std::string_view iso_media_type(Bytes b) {
  if (b.size() < 12) return "video/mp4";
  std::string_view brand(reinterpret_cast<const char*>(b.data() + 8), 4);
  if (brand == kQuickTimeBrand) return "video/quicktime";
  if (brand == "M4A " || brand == "M4B " || brand == "M4P ") return "audio/x-m4a";
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" ||
      brand == "hevx" || brand == "mif1" || brand == "msf1")
    return "image/heic";
  if (brand.starts_with("3gp")) return "video/3gpp";
  if (brand.starts_with("3g2")) return "video/3gpp2";
  if (brand == "crx ") return "image/x-canon-cr3";
  if (brand == "jp2 ") return "image/jp2";
  return "video/mp4";
}

// MPEG audio frame header: sync bits, a layer other than the reserved one, a bit rate index other
// than the bad one and a sampling rate other than the reserved one.
bool mpeg_audio_frame(Bytes b) {
  if (b.size() < 4 || b[0] != 0xff || (b[1] & 0xe0) != 0xe0) return false;
  if ((b[1] & 0x18) == 0x08) return false;  // reserved version
  if ((b[2] & 0xf0) == 0xf0 || (b[2] & 0x0c) == 0x0c) return false;
  return (b[1] & 0x06) != 0 || (b[1] & 0xf6) == 0xf0;  // a layer, or an ADTS header
}

}  // namespace

const BlobMediaCapability& capability(size_t id) { return kCapabilities[std::min(id, kCapabilities.size() - 1)]; }

bool matches(BlobMediaDetector detector, Bytes b) {
  switch (detector) {
    case D::Png: return at(b, 0, kPng);
    case D::Jpeg: return at(b, 0, "\xff\xd8\xff");
    case D::Gif: return at(b, 0, "GIF87a") || at(b, 0, "GIF89a");
    case D::Webp: return at(b, 0, "RIFF") && at(b, 8, "WEBP");
    case D::Mp4: return at(b, 4, "ftyp") && !at(b, 8, kQuickTimeBrand);
    case D::Webm: return at(b, 0, kWebm);
    case D::Mov: return at(b, 4, "ftyp") && at(b, 8, kQuickTimeBrand);
  }
  return false;
}

std::optional<std::string_view> sniff_mime_type(Bytes b) {
  // Images.
  if (at(b, 0, kPng)) return "image/png";
  if (at(b, 0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(b, 0, "GIF87a") || at(b, 0, "GIF89a")) return "image/gif";
  if (at(b, 0, "RIFF") && b.size() >= 12) {
    if (at(b, 8, "WEBP")) return "image/webp";
    if (at(b, 8, "WAVE")) return "audio/x-wav";
    if (at(b, 8, "AVI ")) return "video/x-msvideo";
    if (at(b, 8, "ACON")) return "application/x-navi-animation";
  }
  if (at(b, 0, "BM") && b.size() >= 14 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0) return "image/bmp";
  if (at(b, 0, std::string_view("II*\0", 4)) || at(b, 0, std::string_view("MM\0*", 4))) return "image/tiff";
  if (at(b, 0, std::string_view("\0\0\1\0", 4)) && b.size() >= 6 && b[4] != 0 && b[5] == 0)
    return "image/vnd.microsoft.icon";
  if (at(b, 0, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return "image/jp2";
  if (at(b, 0, "\xff\x0a") || at(b, 0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12))) return "image/jxl";
  if (at(b, 0, "8BPS")) return "image/vnd.adobe.photoshop";
  if (at(b, 0, "qoif")) return "image/qoi";
  // Videos and containers.
  if (at(b, 4, "ftyp")) return iso_media_type(b);
  if (at(b, 4, "moov") || at(b, 4, "mdat")) return "video/quicktime";
  if (at(b, 0, kWebm)) return ebml_doc_type(b) == "matroska" ? "video/x-matroska" : "video/webm";
  if (at(b, 0, "FLV\x01")) return "video/x-flv";
  if (at(b, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11")) return "video/x-ms-asf";
  if (at(b, 0, std::string_view("\0\0\1\xba", 4))) return "video/mpeg";
  // Audio.
  if (at(b, 0, "ID3")) return "audio/mpeg";
  if (at(b, 0, "OggS")) return "audio/ogg";
  if (at(b, 0, "fLaC")) return "audio/flac";
  if (at(b, 0, "MThd")) return "audio/midi";
  if (at(b, 0, "#!AMR")) return "audio/amr";
  if (at(b, 0, "FORM") && (at(b, 8, "AIFF") || at(b, 8, "AIFC"))) return "audio/x-aiff";
  if (at(b, 0, ".snd")) return "audio/basic";
  if (at(b, 0, "wvpk")) return "audio/x-wavpack";
  if (mpeg_audio_frame(b)) return "audio/mpeg";
  // Documents, archives and programs.
  if (at(b, 0, "%PDF-")) return "application/pdf";
  if (at(b, 0, "PK\x03\x04") || at(b, 0, "PK\x05\x06")) return "application/zip";
  if (at(b, 0, "\x1f\x8b")) return "application/gzip";
  if (at(b, 0, "BZh")) return "application/x-bzip2";
  if (at(b, 0, "\xfd" "7zXZ")) return "application/x-xz";
  if (at(b, 0, "7z\xbc\xaf\x27\x1c")) return "application/x-7z-compressed";
  if (at(b, 0, "\x28\xb5\x2f\xfd")) return "application/zstd";
  if (at(b, 0, std::string_view("SQLite format 3\0", 16))) return "application/vnd.sqlite3";
  if (at(b, 0, "\x7f" "ELF")) return "application/x-executable";
  if (at(b, 0, "wOFF") || at(b, 0, "wOF2")) return "font/woff";
  if (at(b, 0, "%!PS")) return "application/postscript";
  return std::nullopt;
}

BlobMediaDetection detect_blob_media(Bytes b) {
  using O = BlobMediaDetection::Outcome;
  if (auto mime = sniff_mime_type(b)) {
    for (const BlobMediaCapability& row : kCapabilities) {
      if (row.mime_type != *mime) continue;
      if (!matches(row.detector, b)) return {O::Unsupported};
      BlobMediaKind kind = row.media_kind;
      if (row.format_id == F::Webp && webp_is_animated(b)) kind = K::AnimatedImage;
      return {O::Supported, &row, kind};
    }
    return {O::Unsupported};
  }
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r')) ++i;
  Bytes rest = b.subspan(i);
  if (at(rest, 0, "<svg") || at(rest, 0, "<?xml") || at(rest, 0, "<!DOCTYPE html") || at(rest, 0, "<html"))
    return {O::Unsupported};
  return {O::Unknown};
}

bool webp_is_animated(Bytes b) {
  if (b.size() < 4) return false;
  static constexpr std::string_view kAnim = "ANIM";
  if (std::search(b.begin(), b.end(), kAnim.begin(), kAnim.end(),
                  [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); }) != b.end())
    return true;
  if (b.size() >= 21 && at(b, 12, "VP8X")) return (b[20] & 0x02) != 0;
  return false;
}

std::string hex_encode(Bytes b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

bool BlobCellSnapshot::matches_expected(const BlobMediaExpectedRevisionDto& expected) const {
  if (storage_class != "blob") return false;
  if (byte_length != expected.byte_length) return false;
  std::string hex = hex_encode(std::span(preview).first(std::min<size_t>(32, preview.size())));
  if (hex.size() != expected.preview_hex.size()) return false;
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = expected.preview_hex[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != hex[i]) return false;
  }
  return true;
}

}  // namespace veldorn::media
