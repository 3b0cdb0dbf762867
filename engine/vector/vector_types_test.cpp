// BLOB layouts of vectors: what each type writes, what reading accepts and refuses, alignment,
// and the bounds that keep a short BLOB from asking for a huge buffer.
#include "engine/vector/vector_types.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/vector/vector_test_util.hpp"

namespace vantu::core::vector {
namespace {

using testing::error_text;
using testing::hex;
using testing::to_hex;

// Text read as a type, then written: the exact bytes.
TEST(VectorBlob, LayoutsAreByteExact) {
  struct Case {
    VectorType type;
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {VectorType::Float32Dense, "[1,2]", "00 00 80 3F 00 00 00 40"},
      {VectorType::Float32Dense, "[]", ""},
      {VectorType::Float64Dense, "[1]", "00 00 00 00 00 00 F0 3F 02"},
      {VectorType::Float64Dense, "[]", "02"},
      {VectorType::Float32Sparse, "[0,2.5,0]", "00 00 20 40 01 00 00 00 03 00 00 00 09"},
      {VectorType::Float32Sparse, "[]", "00 00 00 00 09"},
      {VectorType::Float1Bit, "[1,-1,1]", "05 0D 03"},
      {VectorType::Float1Bit, "[1,1,1,1,1,1,1,1]", "FF 08 03"},
      {VectorType::Float1Bit, "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]", "01 80 00 10 03"},
      {VectorType::Float1Bit, "[1,0,0,0,0,0,0,0,1]", "01 01 00 17 03"},
      {VectorType::Float8, "[0,1,2]", "00 7F FF 00 81 80 00 3C 00 00 00 00 00 01 04"},
      {VectorType::Float8, "[5,5,5,5]", "00 00 00 00 00 00 00 00 00 00 A0 40 00 00 04"},
      {VectorType::Float8, "[]", "00 00 00 00 00 00 00 00 00 00 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = vector_from_text(c.type, c.text);
    ASSERT_TRUE(v.has_value()) << error_text(v);
    auto bytes = vector_serialize_bytes(*v);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(to_hex(*bytes), c.bytes);
  }
}

// BLOB -> (type, dims); and reading then writing gives the same bytes unless noted.
TEST(VectorBlob, ReadsTrailersAndRoundTrips) {
  struct Case {
    const char* bytes;
    VectorType type;
    uint64_t dims;
    const char* rewritten;  // nullptr: the same bytes
  };
  const Case cases[] = {
      {"", VectorType::Float32Dense, 0, nullptr},
      {"01", VectorType::Float32Dense, 0, ""},
      {"00 00 80 3F 01", VectorType::Float32Dense, 1, "00 00 80 3F"},
      {"02", VectorType::Float64Dense, 0, nullptr},
      {"00 00 00 00 09", VectorType::Float32Sparse, 0, nullptr},
      // Indices in any order are accepted (all below dims).
      {"00 00 80 3F 00 00 00 40 02 00 00 00 01 00 00 00 04 00 00 00 09", VectorType::Float32Sparse, 4, nullptr},
      {"05 0D 03", VectorType::Float1Bit, 3, nullptr},
      {"FF 08 03", VectorType::Float1Bit, 8, nullptr},
      {"01 80 00 10 03", VectorType::Float1Bit, 16, nullptr},
      {"01 01 00 17 03", VectorType::Float1Bit, 9, nullptr},
      // The reader trusts the spare-bit count: the count byte itself is the second data byte.
      {"00 00 03", VectorType::Float1Bit, 16, "00 00 00 10 03"},
      {"00 7F FF 00 81 80 00 3C 00 00 00 00 00 01 04", VectorType::Float8, 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto blob = hex(c.bytes);
    auto v = Vector::from_blob(blob);
    ASSERT_TRUE(v.has_value()) << error_text(v);
    EXPECT_EQ(v->vector_type, c.type);
    EXPECT_EQ(v->dims, c.dims);
    auto out = vector_serialize_bytes(*v);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(*out), c.rewritten ? c.rewritten : c.bytes);
    // The owned path reads the same.
    auto owned = Vector::from_vec(blob);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(owned->dims, c.dims);
    EXPECT_TRUE(owned->owned.has_value());
  }
}

TEST(VectorBlob, RefusesMalformedBlobs) {
  struct Case {
    const char* bytes;
    NerthError::Kind kind;
    const char* message;
  };
  using K = NerthError::Kind;
  const Case cases[] = {
      {"00 00 00 00 00 00", K::InvalidArgument, "Invalid argument supplied: f32 dense vector unexpected data length: 6"},
      {"00 00 00 00 00 00 00 00 00 00 02", K::InvalidArgument,
       "Invalid argument supplied: f64 dense vector unexpected data length: 10"},
      {"09", K::InvalidArgument, "Invalid argument supplied: f32 sparse vector unexpected data length: 0"},
      {"00 00 00 00 00 00 00 00 09", K::InvalidArgument,
       "Invalid argument supplied: f32 sparse vector unexpected data length: 8"},
      {"03", K::ConversionError, "Conversion error: float1bit vector blob length must be even and non-empty"},
      {"04", K::ConversionError, "Conversion error: float8 vector blob must have even length >= 2 (excluding type byte)"},
      {"05", K::ConversionError, "Conversion error: unsupported vector type from Quorel"},
      {"06", K::ConversionError, "Conversion error: unsupported vector type from Quorel"},
      {"00", K::ConversionError, "Conversion error: unknown vector type: 0"},
      {"07", K::ConversionError, "Conversion error: unknown vector type: 7"},
      {"08", K::ConversionError, "Conversion error: unknown vector type: 8"},
      {"0A", K::ConversionError, "Conversion error: unknown vector type: 10"},
      {"FF", K::ConversionError, "Conversion error: unknown vector type: 255"},
      {"00 10 03", K::InvalidArgument, "Invalid argument supplied: f1bit vector data length mismatch: got 0 expected 0 for 0 dims"},
      // A spare-bit count past the BLOB's bits would be a negative dimension count.
      {"00 11 03", K::InvalidArgument, "Invalid argument supplied: f1bit vector data length mismatch: got 0 expected 0 for -1 dims"},
      {"00 FF 03", K::InvalidArgument, "Invalid argument supplied: f1bit vector data length mismatch: got 0 expected 0 for -239 dims"},
      {"00 00 00 00 00 00 00 00 00 00 04", K::InvalidArgument,
       "Invalid argument supplied: f8 vector data length mismatch: got 8 expected 8 for 0 dims"},
      {"00 00 00 00 00 00 04", K::InvalidArgument, "Invalid argument supplied: f8 vector data too short: 4"},
      // A pad count that makes the dimension count negative.
      {"01 00 00 00 00 00 00 00 00 00 00 FF 04", K::InvalidArgument,
       "Invalid argument supplied: f8 vector pad count too large: 10 data bytes give -253 dims"},
      {"01 00 00 00 00 00 00 00 00 00 00 02 04", K::InvalidArgument,
       "Invalid argument supplied: f8 vector data length mismatch: got 10 expected 8 for 0 dims"},
      // Sparse indices at or past the dimension count.
      {"00 00 80 3F 03 00 00 00 03 00 00 00 09", K::InvalidArgument,
       "Invalid argument supplied: f32 sparse vector index 3 out of range for 3 dims"},
      {"00 00 80 3F FF FF FF FF 00 00 00 00 09", K::InvalidArgument,
       "Invalid argument supplied: f32 sparse vector index 4294967295 out of range for 0 dims"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto blob = hex(c.bytes);
    auto v = Vector::from_blob(blob);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), c.kind);
    EXPECT_EQ(v.error().to_string(), c.message);
    EXPECT_EQ(error_text(Vector::from_vec(blob)), c.message);
  }
  // The six-byte BLOB is the even case.
  EXPECT_EQ(error_text(Vector::from_blob(hex("00 00 00 00 00 00"))),
            "Invalid argument supplied: f32 dense vector unexpected data length: 6");
}

// Values at odd addresses are copied before any element is read in place.
TEST(VectorBlob, MisalignedBlobsAreCopied) {
  std::vector<uint8_t> buf(64, 0);
  const auto f64 = hex("00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 02");
  for (size_t off = 1; off < 8; ++off) {
    std::memcpy(buf.data() + off, f64.data(), f64.size());
    auto v = Vector::from_blob(std::span<const uint8_t>(buf.data() + off, f64.size()));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->owned.has_value());
    auto s = v->as_f64_slice();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], 1.0);
    EXPECT_EQ(s[1], 2.0);
  }
  // An aligned BLOB is borrowed.
  std::memcpy(buf.data(), f64.data(), f64.size());
  auto v = Vector::from_blob(std::span<const uint8_t>(buf.data(), f64.size()));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->refer.has_value());
}

// A 13-byte sparse BLOB claims 2^32 - 1 dimensions; nothing expands it past the BLOB length limit.
TEST(VectorBlob, HugeSparseDimsAreBounded) {
  const auto blob = hex("00 00 80 3F 05 00 00 00 FF FF FF FF 09");
  auto v = Vector::from_blob(blob);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dims, 4294967295u);
  EXPECT_EQ(error_text(vector_to_text(*v)), "Runtime error: string or blob too big");
  for (VectorType t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float8, VectorType::Float1Bit}) {
    auto copy = Vector::from_blob(blob);
    EXPECT_EQ(error_text(vector_convert(std::move(*copy), t)), "Runtime error: string or blob too big");
  }
  // Joining two such vectors would need indices past 32 bits.
  auto a = Vector::from_blob(blob);
  EXPECT_EQ(error_text(operations::concat::vector_concat(*v, *a)),
            "Conversion error: vector_concat result of 8589934590 dimensions exceeds the sparse limit of 4294967295");
  // Slicing works on the stored entries only.
  auto s = operations::slice::vector_slice(*v, 4, 6);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(to_hex(*vector_serialize_bytes(*s)), "00 00 80 3F 01 00 00 00 02 00 00 00 09");
}

TEST(VectorBlob, ParseVectorByValueKind) {
  EXPECT_EQ(error_text(parse_vector(Value::null(), VectorType::Float32Dense)), "Conversion error: Invalid vector type");
  EXPECT_EQ(error_text(parse_vector(Value::integer(42), std::nullopt)), "Conversion error: Invalid vector type");
  auto t = parse_vector(Value::from_text("[1]"), std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->vector_type, VectorType::Float32Dense);
  // A BLOB is read by its own trailer whatever type is asked for.
  const Value f64 = Value::from_blob(hex("00 00 00 00 00 00 F0 3F 02"));
  auto b = parse_vector(f64, VectorType::Float8);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->vector_type, VectorType::Float64Dense);
  EXPECT_STREQ(vector_type_name(VectorType::Float1Bit), "Float1Bit");
}

}  // namespace
}  // namespace vantu::core::vector
