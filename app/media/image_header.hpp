// Reading an image's width and height from its header, without decoding any pixel: PNG (IHDR), GIF
// (logical screen), JPEG (the first frame header, found by walking the segments before it, however
// far into the file) and WebP (lossy, lossless and extended headers).
//
// Limits: width and height at most 8192 pixels each and at most 40,000,000 pixels together; a larger
// image is DimensionsTooLarge. A header that is cut short, malformed, or of any other format is
// DecodeFailed. The JPEG walk visits at most kMaxJpegSegments segments, so hostile input that is all
// segment headers ends quickly.
// Pure functions; the byte source is called on the caller's thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace veldorn::media {

enum class BlobMediaImageInspectionError { DimensionsTooLarge, DecodeFailed };

struct ImageDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageDimensions&) const = default;
};

inline constexpr uint32_t kMaxImageSide = 8192;
inline constexpr uint64_t kMaxImagePixels = 40'000'000;
inline constexpr int kMaxJpegSegments = 4096;

// Copies the bytes at `offset` into `out` and gives how many it copied: fewer than asked only at the
// end of the content (or on a failed read).
using ImageByteSource = std::function<size_t(uint64_t offset, std::span<uint8_t> out)>;

std::expected<ImageDimensions, BlobMediaImageInspectionError> inspect_image_dimensions(const ImageByteSource& source);
std::expected<ImageDimensions, BlobMediaImageInspectionError> inspect_image_dimensions(std::span<const uint8_t> bytes);

}  // namespace veldorn::media
