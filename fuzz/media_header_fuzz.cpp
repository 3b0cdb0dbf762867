// Fuzzes media format detection and the image header readers. Every input must end in a detection
// and in dimensions or an inspection error, never a crash or a read past the bytes; a supported
// format is detected the same from the first 64 bytes alone (the signatures all lie there);
// dimensions that are given are within the limits; and reading through a byte source gives the same
// answer as reading the span.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "app/media/format.hpp"
#include "app/media/image_header.hpp"

using namespace veldorn::media;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  BlobMediaDetection d = detect_blob_media(bytes);
  if (d.outcome == BlobMediaDetection::Outcome::Supported) {
    check(d.capability != nullptr && matches(d.capability->detector, bytes));
    check(d.capability->format_id == BlobMediaFormatId::Webp || d.kind == d.capability->media_kind);
    BlobMediaDetection head = detect_blob_media(bytes.first(std::min<size_t>(size, 64)));
    check(head.outcome == d.outcome && head.capability == d.capability);
  }
  (void)webp_is_animated(bytes);
  check(hex_encode(bytes.first(std::min<size_t>(size, 32))).size() == 2 * std::min<size_t>(size, 32));

  auto dims = inspect_image_dimensions(bytes);
  if (dims) {
    check(dims->width >= 1 && dims->width <= kMaxImageSide && dims->height >= 1 && dims->height <= kMaxImageSide);
    check(uint64_t{dims->width} * dims->height <= kMaxImagePixels);
  }
  ImageByteSource trickle = [bytes](uint64_t offset, std::span<uint8_t> out) -> size_t {
    // Copies at most what was asked and never past the end, like a database read of a slice.
    if (offset >= bytes.size()) return 0;
    size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
    std::memcpy(out.data(), bytes.data() + offset, n);
    return n;
  };
  check(inspect_image_dimensions(trickle) == dims);
  return 0;
}
