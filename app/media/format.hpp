// Media format detection: the table of the seven supported formats, the detection of a format from
// the leading bytes of a BLOB or a file, the animation test of WebP, and the hexadecimal text that
// snapshots are compared by.
//
// Detection runs in two steps. Our own signature table names a media type for the bytes it
// recognises (images, videos, audio, documents and archives alike); a type that is one of the seven
// supported formats is confirmed by that format's own signature test and gives `Supported`, any other
// named type gives `Unsupported`. Bytes the table does not recognise are `Unsupported` when they open
// (after ASCII white space) with SVG, XML or HTML markup, else `Unknown`.
// Pure functions over immutable tables; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/media/wire.hpp"

namespace veldorn::media {

// One signature test per format, in format-id order.
enum class BlobMediaDetector { Png, Jpeg, Gif, Webp, Mp4, Webm, Mov };

struct BlobMediaCapability {
  BlobMediaFormatId format_id;
  std::string_view mime_type;
  std::string_view suggested_extension;
  BlobMediaKind media_kind;
  BlobMediaDetector detector;
  // The largest BLOB handed to the front end inline; none for videos.
  std::optional<uint64_t> inline_limit;
  uint64_t max_media_bytes;
  uint64_t max_replacement_bytes;
  bool inspects_dimensions;
  bool replaceable;
};

// The row of format id `id`; any id past the last gives the last row ("mov").
const BlobMediaCapability& capability(size_t id);
inline const BlobMediaCapability& capability(BlobMediaFormatId id) { return capability(static_cast<size_t>(id)); }

// The signature test of `detector` on a byte prefix; a prefix shorter than the test needs fails.
bool matches(BlobMediaDetector detector, std::span<const uint8_t> bytes);

struct BlobMediaDetection {
  enum class Outcome { Supported, Unsupported, Unknown };
  Outcome outcome = Outcome::Unknown;
  // Set for Supported only.
  const BlobMediaCapability* capability = nullptr;
  // The kind of this content (an animated WebP is "animated-image"); meaningful for Supported only.
  BlobMediaKind kind = BlobMediaKind::Image;
};

// The media type our signature table names for the bytes, or none.
std::optional<std::string_view> sniff_mime_type(std::span<const uint8_t> bytes);

BlobMediaDetection detect_blob_media(std::span<const uint8_t> bytes);

// Whether WebP bytes hold an animation: an "ANIM" chunk name anywhere, or the animation flag of an
// extended header.
bool webp_is_animated(std::span<const uint8_t> bytes);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::span<const uint8_t> bytes);

}  // namespace veldorn::media
