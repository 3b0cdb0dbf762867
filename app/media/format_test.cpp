// Tests: the format table, the signature tests, detection over hand-made prefixes and over samples
// made at test time with ImageMagick, the WebP tools and ffmpeg (libmagic's verdict on each sample is
// the oracle our signature table must agree with), image dimensions from headers, and snapshot
// matching.
#include "app/media/format.hpp"

#include <gtest/gtest.h>
#include <magic.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/media/cells.hpp"
#include "app/media/image_header.hpp"

namespace veldorn::media {
namespace {

namespace fs = std::filesystem;
using Outcome = BlobMediaDetection::Outcome;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string describe(const BlobMediaDetection& d) {
  switch (d.outcome) {
    case Outcome::Unknown: return "unknown";
    case Outcome::Unsupported: return "unsupported";
    case Outcome::Supported:
      return std::string(d.capability->mime_type) + " " + std::string(name_of(d.kind, kBlobMediaKindNames));
  }
  return "?";
}

std::string detect(std::string_view s) { return describe(detect_blob_media(bytes_of(s))); }

TEST(MediaFormat, TableRows) {
  struct Case {
    size_t id;
    const char* mime;
    const char* extension;
    std::optional<uint64_t> inline_limit;
    uint64_t max_media;
    bool inspects;
  } cases[] = {
      {0, "image/png", "png", 2097152, 16777216, true},       {1, "image/jpeg", "jpg", 2097152, 16777216, true},
      {2, "image/gif", "gif", 2097152, 16777216, true},       {3, "image/webp", "webp", 2097152, 16777216, true},
      {4, "video/mp4", "mp4", std::nullopt, 33554432, false}, {5, "video/webm", "webm", std::nullopt, 33554432, false},
      {6, "video/quicktime", "mov", std::nullopt, 33554432, false},
      {200, "video/quicktime", "mov", std::nullopt, 33554432, false},
  };
  for (const Case& c : cases) {
    const BlobMediaCapability& row = capability(c.id);
    EXPECT_EQ(row.mime_type, c.mime) << c.id;
    EXPECT_EQ(row.suggested_extension, c.extension) << c.id;
    EXPECT_EQ(row.inline_limit, c.inline_limit) << c.id;
    EXPECT_EQ(row.max_media_bytes, c.max_media) << c.id;
    EXPECT_EQ(row.max_replacement_bytes, c.max_media) << c.id;
    EXPECT_EQ(row.inspects_dimensions, c.inspects) << c.id;
    EXPECT_TRUE(row.replaceable) << c.id;
    EXPECT_EQ(static_cast<size_t>(row.format_id), std::min<size_t>(c.id, 6)) << c.id;
  }
  EXPECT_EQ(capability(BlobMediaFormatId::Gif).media_kind, BlobMediaKind::AnimatedImage);
}

TEST(MediaFormat, DetectionOfPrefixes) {
  struct Case {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png image"},
      {std::string("\x89PNG\r\n\x1a", 7), "unknown"},
      {"\xff\xd8\xff\xe0", "image/jpeg image"},
      {"\xff\xd8", "unknown"},
      {"GIF89a", "image/gif animated-image"},
      {"GIF87a", "image/gif animated-image"},
      {"GIF88a", "unknown"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp image"},
      {std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x02", 21), "image/webp animated-image"},
      {std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x10", 21), "image/webp image"},
      {std::string("RIFF\0\0\0\0WEBPVP8 \0\0ANIM", 22), "image/webp animated-image"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "unsupported"},
      {std::string("RIFF\0\0\0\0WEBQ", 12), "unknown"},
      {std::string("\0\0\0\x18" "ftypisom", 12), "video/mp4 video"},
      {std::string("\0\0\0\x18" "ftyp", 8), "video/mp4 video"},
      {std::string("\0\0\0\x14" "ftypqt  ", 12), "video/quicktime video"},
      {std::string("\0\0\0\x18" "ftypM4A ", 12), "unsupported"},
      {std::string("\0\0\0\x18" "ftypavif", 12), "unsupported"},
      {std::string("\0\0\0\x08" "moov", 8), "unsupported"},
      {"\x1a\x45\xdf\xa3", "video/webm video"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x82\x84webm", "video/webm video"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x82\x88matroska", "unsupported"},
      {"ID3\x04", "unsupported"},
      {"OggS", "unsupported"},
      {"fLaC", "unsupported"},
      {"%PDF-1.7", "unsupported"},
      {"   \n<svg xmlns='http://www.w3.org/2000/svg'/>", "unsupported"},
      {"<SVG/>", "unknown"},
      {"\t<?xml version='1.0'?>", "unsupported"},
      {"<!DOCTYPE html><p>", "unsupported"},
      {"<!doctype html><p>", "unknown"},
      {"<html>", "unsupported"},
      {"<svg", "unsupported"},
      {"<sv", "unknown"},
      {"hello, world\n", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

TEST(MediaFormat, SignatureTests) {
  struct Case {
    BlobMediaDetector detector;
    std::string bytes;
    bool expected;
  } cases[] = {
      {BlobMediaDetector::Mp4, std::string("\0\0\0\0ftypqt  ", 12), false},
      {BlobMediaDetector::Mp4, std::string("\0\0\0\0ftypqt ", 11), true},
      {BlobMediaDetector::Mov, std::string("\0\0\0\0ftypqt  ", 12), true},
      {BlobMediaDetector::Mov, std::string("\0\0\0\0ftypqt ", 11), false},
      {BlobMediaDetector::Webp, std::string("RIFF\0\0\0\0WEBP", 12), true},
      {BlobMediaDetector::Webp, std::string("RIFF\0\0\0\0WEB", 11), false},
      {BlobMediaDetector::Webm, "\x1a\x45\xdf", false},
      {BlobMediaDetector::Gif, "GIF89", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches(c.detector, bytes_of(c.bytes)), c.expected) << testing::PrintToString(c.bytes);
}

TEST(MediaFormat, WebpAnimation) {
  EXPECT_FALSE(webp_is_animated(bytes_of("ANI")));
  EXPECT_TRUE(webp_is_animated(bytes_of("ANIM")));
  // The flag byte of an extended header counts only with 21 bytes or more.
  std::string vp8x("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x02", 21);
  EXPECT_TRUE(webp_is_animated(bytes_of(vp8x)));
  EXPECT_FALSE(webp_is_animated(bytes_of(vp8x.substr(0, 20))));
}

// --- Samples made by local tools -----------------------------------------------------------------

class Samples : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/veldorn-media-samples-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    const std::string video = ff + "-f lavfi -i testsrc=size=64x48:rate=5 -t 1 ";
    const std::string audio = ff + "-f lavfi -i sine=frequency=440:duration=0.5 ";
    const std::pair<const char*, std::string> recipes[] = {
        {"still.png", "/usr/bin/convert -size 64x48 xc:red still.png"},
        {"still.jpg", "/usr/bin/convert -size 64x48 xc:blue still.jpg"},
        {"progressive.jpg", "/usr/bin/convert -size 64x48 gradient:red-blue -interlace Plane progressive.jpg"},
        {"still.gif", "/usr/bin/convert -size 10x12 xc:green still.gif"},
        {"animated.gif", "/usr/bin/convert -delay 10 -size 10x12 xc:red xc:blue animated.gif"},
        {"lossy.webp", "cwebp -quiet still.png -o lossy.webp"},
        {"lossless.webp", "cwebp -quiet -lossless still.png -o lossless.webp"},
        {"animated.webp", "/usr/bin/convert -size 64x48 xc:blue other.png && img2webp -q 50 still.png other.png -o animated.webp >/dev/null"},
        {"clip.mp4", video + "-c:v mpeg4 clip.mp4"},
        {"clip.mov", video + "-c:v mpeg4 clip.mov"},
        {"clip.webm", video + "-c:v libvpx -b:v 100k clip.webm"},
        {"clip.mkv", video + "-c:v mpeg4 clip.mkv"},
        {"tone.mp3", audio + "tone.mp3"},
        {"tone.ogg", audio + "-c:a libvorbis tone.ogg"},
        {"tone.flac", audio + "tone.flac"},
        {"tone.wav", audio + "tone.wav"},
        {"tone.m4a", audio + "-c:a aac tone.m4a"},
        {"picture.bmp", "/usr/bin/convert -size 8x8 xc:red picture.bmp"},
        {"picture.tiff", "/usr/bin/convert -size 8x8 xc:red picture.tiff"},
        {"drawing.svg", "printf '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>\\n' > drawing.svg"},
        {"page.html", "printf '<!DOCTYPE html>\\n<html><body><img src=\"a.png\"></body></html>\\n' > page.html"},
        {"notes.txt", "printf 'PNG JPEG GIF89a RIFF WEBP ftyp mp4\\nplain words\\n' > notes.txt"},
    };
    for (const auto& [name, command] : recipes) {
      std::string full = "cd " + dir_ + " && " + command;
      ASSERT_EQ(std::system(full.c_str()), 0) << full;
      std::ifstream in(dir_ + "/" + name, std::ios::binary);
      samples_[name] = Bytes(std::istreambuf_iterator<char>(in), {});
      ASSERT_FALSE(samples_[name].empty()) << name;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static const Bytes& sample(const std::string& name) { return samples_.at(name); }

  static std::string magic_mime(const Bytes& b) {
    magic_t m = magic_open(MAGIC_MIME_TYPE);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(magic_load(m, nullptr), 0);
    const char* t = magic_buffer(m, b.data(), b.size());
    std::string out = t ? t : "";
    magic_close(m);
    return out;
  }

  static inline std::string dir_;
  static inline std::map<std::string, Bytes> samples_;
};

TEST_F(Samples, DetectionAgreesWithLibmagic) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"still.png", "image/png image"},
      {"still.jpg", "image/jpeg image"},
      {"progressive.jpg", "image/jpeg image"},
      {"still.gif", "image/gif animated-image"},
      {"animated.gif", "image/gif animated-image"},
      {"lossy.webp", "image/webp image"},
      {"lossless.webp", "image/webp image"},
      {"animated.webp", "image/webp animated-image"},
      {"clip.mp4", "video/mp4 video"},
      {"clip.mov", "video/quicktime video"},
      {"clip.webm", "video/webm video"},
      {"clip.mkv", "unsupported"},
      {"tone.mp3", "unsupported"},
      {"tone.ogg", "unsupported"},
      {"tone.flac", "unsupported"},
      {"tone.wav", "unsupported"},
      {"tone.m4a", "unsupported"},
      {"picture.bmp", "unsupported"},
      {"picture.tiff", "unsupported"},
      {"drawing.svg", "unsupported"},
      {"page.html", "unsupported"},
      {"notes.txt", "unknown"},
  };
  static constexpr std::string_view kSupported[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                    "video/mp4", "video/webm", "video/quicktime"};
  for (const Case& c : cases) {
    const Bytes& b = sample(c.name);
    BlobMediaDetection d = detect_blob_media(b);
    EXPECT_EQ(describe(d), c.expected) << c.name;
    // The oracle: where libmagic names one of the seven types, we name the same one, and only then.
    std::string oracle = magic_mime(b);
    bool oracle_supported = std::find(std::begin(kSupported), std::end(kSupported), oracle) != std::end(kSupported);
    EXPECT_EQ(d.outcome == Outcome::Supported, oracle_supported) << c.name << " libmagic: " << oracle;
    if (d.outcome == Outcome::Supported) {
      EXPECT_EQ(d.capability->mime_type, oracle) << c.name;
    }
    // Detection looks only at a prefix: the probes hand it the first 65,536 bytes.
    Bytes prefix(b.begin(), b.begin() + std::min<size_t>(b.size(), kInspectionPreviewBytes));
    EXPECT_EQ(describe(detect_blob_media(prefix)), c.expected) << c.name;
  }
}

TEST_F(Samples, DimensionsFromHeaders) {
  struct Case {
    const char* name;
    ImageDimensions expected;
  } cases[] = {
      {"still.png", {64, 48}},     {"still.jpg", {64, 48}},      {"progressive.jpg", {64, 48}},
      {"still.gif", {10, 12}},     {"animated.gif", {10, 12}},   {"lossy.webp", {64, 48}},
      {"lossless.webp", {64, 48}}, {"animated.webp", {64, 48}},
  };
  for (const Case& c : cases) {
    auto d = inspect_image_dimensions(sample(c.name));
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, c.expected) << c.name;
  }
  for (const char* name : {"clip.mp4", "picture.bmp", "drawing.svg"})
    EXPECT_EQ(inspect_image_dimensions(sample(name)), std::unexpected(BlobMediaImageInspectionError::DecodeFailed)) << name;
}

// A JPEG whose frame header lies far into the file, behind large comment and application segments,
// as camera files with big metadata blocks have.
TEST_F(Samples, JpegFrameHeaderFarIntoTheFile) {
  const Bytes& plain = sample("progressive.jpg");
  Bytes far(plain.begin(), plain.begin() + 2);
  for (int i = 0; i < 3; ++i) {
    uint8_t marker = i == 1 ? 0xe2 : 0xfe;
    far.insert(far.end(), {0xff, marker, 0xff, 0xf0});  // length 65,520
    far.insert(far.end(), 65'518, static_cast<uint8_t>('x'));
  }
  far.insert(far.end(), {0xff, 0xff, 0xff});  // fill bytes before the next marker
  far.insert(far.end(), plain.begin() + 2, plain.end());
  EXPECT_EQ(magic_mime(far), "image/jpeg");
  EXPECT_EQ(describe(detect_blob_media(far)), "image/jpeg image");
  auto d = inspect_image_dimensions(far);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (ImageDimensions{64, 48}));
  // Given only the probe's first 65,536 bytes, the frame header is out of reach.
  Bytes prefix(far.begin(), far.begin() + kInspectionPreviewBytes);
  EXPECT_EQ(inspect_image_dimensions(prefix), std::unexpected(BlobMediaImageInspectionError::DecodeFailed));
}

Bytes png_header(uint32_t w, uint32_t h) {
  Bytes b = bytes_of(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}

Bytes truncated(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

TEST(MediaImageHeader, Limits) {
  using E = BlobMediaImageInspectionError;
  struct Case {
    Bytes bytes;
    std::expected<ImageDimensions, E> expected;
  } cases[] = {
      {png_header(6000, 6000), ImageDimensions{6000, 6000}},
      {png_header(8192, 4882), ImageDimensions{8192, 4882}},
      {png_header(8192, 4883), std::unexpected(E::DimensionsTooLarge)},
      {png_header(8000, 8000), std::unexpected(E::DimensionsTooLarge)},
      {png_header(8193, 1), std::unexpected(E::DimensionsTooLarge)},
      {png_header(1, 8193), std::unexpected(E::DimensionsTooLarge)},
      {png_header(0, 5), std::unexpected(E::DecodeFailed)},
      {truncated(png_header(1, 1), 1), std::unexpected(E::DecodeFailed)},
      {bytes_of(std::string("GIF89a\x01\x20\x01\x00", 10)), std::unexpected(E::DimensionsTooLarge)},
      {bytes_of(std::string("GIF89a\x00\x20\x01\x00", 10)), ImageDimensions{8192, 1}},
      {bytes_of(std::string("GIF89a\x00\x20\x00\x00", 10)), std::unexpected(E::DecodeFailed)},
      {bytes_of(std::string("GIF89a\x05\x00\x07\x00", 10)), ImageDimensions{5, 7}},
      {bytes_of(std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\x1f\0\xff\x1f\0", 30)),
       std::unexpected(E::DimensionsTooLarge)},  // 8192 x 8192: too many pixels
      {bytes_of(std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\x63\0\0\x31\0\0", 30)), ImageDimensions{100, 50}},
      {bytes_of("\xff\xd8\xff\xd9"), std::unexpected(E::DecodeFailed)},
      {bytes_of(std::string("\xff\xd8\xff\xc0\0\x0b\x08\x01\x00\x02\x00\x01", 12)), ImageDimensions{512, 256}},
      {bytes_of(std::string("\xff\xd8\xff\xc4\0\x02\xff\xc2\0\x0b\x08\x20\x01\x00\x01\x01", 16)),
       std::unexpected(E::DimensionsTooLarge)},
      {bytes_of(std::string("\xff\xd8\xff\xc0\0\x01", 6)), std::unexpected(E::DecodeFailed)},
      {bytes_of("BM"), std::unexpected(E::DecodeFailed)},
      {Bytes{}, std::unexpected(E::DecodeFailed)},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect_image_dimensions(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

TEST(MediaImageHeader, HostileJpegSegmentsEndQuickly) {
  // Nothing but empty segments, then fill bytes: the walk stops at its segment budget.
  Bytes b = bytes_of("\xff\xd8");
  for (int i = 0; i < 10'000; ++i) b.insert(b.end(), {0xff, 0xfe, 0x00, 0x02});
  EXPECT_EQ(inspect_image_dimensions(b), std::unexpected(BlobMediaImageInspectionError::DecodeFailed));
  Bytes fill = bytes_of("\xff\xd8");
  fill.insert(fill.end(), 1'000'000, 0xff);
  EXPECT_EQ(inspect_image_dimensions(fill), std::unexpected(BlobMediaImageInspectionError::DecodeFailed));
}

TEST(MediaSnapshot, MatchesExpected) {
  Bytes hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(0xa0 + i);
  std::string hex32 = hex_encode(std::span(hundred).first(32));
  std::string upper32 = hex32;
  for (char& c : upper32) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    BlobCellSnapshot snapshot;
    BlobMediaExpectedRevisionDto expected;
    bool matches;
  } cases[] = {
      {{"blob", {1, 2, 0xab}, 3}, {3, "0102ab"}, true},
      {{"blob", {1, 2, 0xab}, 3}, {3, "0102AB"}, true},
      {{"blob", {1, 2, 0xab}, 3}, {3, "0102ac"}, false},
      {{"blob", {1, 2, 0xab}, 3}, {4, "0102ab"}, false},
      {{"blob", {1, 2, 0xab}, 3}, {2, "0102ab"}, false},
      {{"text", {1, 2, 0xab}, 3}, {3, "0102ab"}, false},
      {{"BLOB", {1, 2, 0xab}, 3}, {3, "0102ab"}, false},
      {{"blob", hundred, 100}, {100, hex32}, true},
      {{"blob", hundred, 100}, {100, upper32}, true},
      {{"blob", hundred, 100}, {100, hex32 + "b4"}, false},
      {{"blob", hundred, 100}, {100, hex_encode(hundred)}, false},
      {{"blob", {}, 0}, {0, ""}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.snapshot.matches_expected(c.expected), c.matches) << c.expected.preview_hex;
  EXPECT_EQ(hex_encode(bytes_of("\x0a\xff")), "0aff");
}

}  // namespace
}  // namespace veldorn::media
