// Text form of vectors: reading, writing, round trips, conversions, slicing and joining.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/vector/vector_test_util.hpp"
#include "engine/vector/vector_types.hpp"

namespace vantu::core::vector {
namespace {

using testing::error_text;
using testing::to_hex;

std::string round_trip(VectorType t, std::string_view text) {
  auto v = vector_from_text(t, text);
  if (!v) return v.error().to_string();
  auto s = vector_to_text(*v);
  return s ? *s : s.error().to_string();
}

TEST(VectorText, ReadsAndWritesBack) {
  using T = VectorType;
  struct Case {
    T type;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {T::Float32Dense, "  [ 1 , 2.5e1 ]  ", "[1,25]"},
      {T::Float32Dense, "\u00A0[1]\u3000", "[1]"},
      {T::Float32Dense, "[]", "[]"},
      {T::Float32Dense, "[   ]", "[]"},
      {T::Float64Dense, "[   ]", "[]"},
      {T::Float32Sparse, "[]", "[]"},
      {T::Float32Dense, "[-0]", "[-0]"},
      {T::Float32Dense, "[0.1]", "[0.1]"},
      {T::Float32Dense, "[1e20]", "[100000000000000000000]"},
      {T::Float32Dense, "[1e-7]", "[0.0000001]"},
      {T::Float32Dense, "[+1.5,-.5,3.,1E2]", "[1.5,-0.5,3,100]"},
      {T::Float32Dense, "[1e-50]", "[0]"},
      {T::Float64Dense, "[1e39]", "[1000000000000000000000000000000000000000]"},
      {T::Float64Dense, "[0.1,-3]", "[0.1,-3]"},
      {T::Float32Sparse, "[0, -0, 3]", "[0,0,3]"},
      {T::Float1Bit, "[0, -0, 3]", "[-1,-1,1]"},
      {T::Float8, "[5,5,5]", "[5,5,5]"},
      {T::Float8, "[0,1,2]", "[0,0.9960785,2]"},
      // Errors.
      {T::Float1Bit, "[]", "Conversion error: empty vector not supported for this type"},
      {T::Float32Dense, "[1,,2]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[1,2,]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "1,2", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[1", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[nan]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[inf]", "Conversion error: Invalid vector value"},
      {T::Float64Dense, "[-Infinity]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[0x10]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[1 2]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[+-1]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[1_0]", "Conversion error: Invalid vector value"},
      {T::Float32Dense, "[1e39]", "Conversion error: Invalid vector value"},
      {T::Float32Sparse, "[1e39]", "Conversion error: Invalid vector value"},
      {T::Float8, "[1e39]", "Conversion error: Invalid vector value"},
      {T::Float1Bit, "[1e39]", "Conversion error: Invalid vector value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(round_trip(c.type, c.in), c.out);
  }
}

TEST(VectorText, F8QuantisationParameters) {
  auto v = vector_from_text(VectorType::Float8, "[5,5,5]");
  ASSERT_TRUE(v.has_value());
  auto f8 = v->as_f8_data();
  EXPECT_EQ(f8.scale, 0.0f);
  EXPECT_EQ(f8.shift, 5.0f);
  EXPECT_EQ(to_hex(f8.quantized), "00 00 00");
  auto w = vector_from_text(VectorType::Float8, "[0,1,2]");
  EXPECT_EQ(w->as_f8_data().scale, 2.0f / 255.0f);
  EXPECT_EQ(to_hex(w->as_f8_data().quantized), "00 7F FF");
  // A true division by scale (numpy, binary32): 3/7 quantises to 23, where multiplying by the
  // reciprocal would give 22.
  auto x = vector_from_text(VectorType::Float8, "[0.0,0.1428571492433548,0.2857142984867096,0.4285714328289032,4.857142925262451]");
  EXPECT_EQ(to_hex(x->as_f8_data().quantized), "00 08 0F 17 FF");
}

// Round trips against values printed by Python's repr (shortest for binary64), and every binary32
// bit pattern class: the text written reads back to the same bits.
TEST(VectorText, ShortestTextReadsBackExactly) {
  const char* doubles[] = {"[0.30449047684669495]", "[-1.2345678901234567e-300]", "[1.7976931348623157e308]",
                           "[5e-324]"};
  for (const char* d : doubles) {
    auto v = vector_from_text(VectorType::Float64Dense, d);
    ASSERT_TRUE(v.has_value()) << d;
    auto back = vector_from_text(VectorType::Float64Dense, *vector_to_text(*v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::memcmp(v->data().data(), back->data().data(), 8), 0) << d;
  }
  uint32_t bits = 1;
  for (int k = 0; k < 2000; ++k, bits = bits * 2654435761u + 12345u) {
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) continue;
    Vector v = Vector::from_f32({f});
    auto text = vector_to_text(v);
    ASSERT_TRUE(text.has_value());
    auto back = vector_from_text(VectorType::Float32Dense, *text);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(back->as_f32_slice()[0], f) << *text;
    EXPECT_EQ(std::signbit(back->as_f32_slice()[0]), std::signbit(f));
    EXPECT_EQ(text->find('e'), std::string::npos) << *text;
  }
  // A sparse BLOB with indices out of order (and one repeated: the last stored value wins).
  const auto unsorted = testing::hex("00 00 80 3F 00 00 00 40 00 00 40 40 02 00 00 00 00 00 00 00 02 00 00 00 04 00 00 00 09");
  auto sv = Vector::from_blob(unsorted);
  ASSERT_TRUE(sv.has_value());
  EXPECT_EQ(*vector_to_text(*sv), "[2,0,3,0]");
  EXPECT_EQ(*vector_to_text(*vector_convert(std::move(*Vector::from_blob(unsorted)), VectorType::Float32Dense)), "[2,0,3,0]");
  // Non-finite values a BLOB can hold.
  EXPECT_EQ(*vector_to_text(Vector::from_f32({NAN, INFINITY, -INFINITY})), "[NaN,inf,-inf]");
}

std::string convert_text(VectorType from, const char* text, VectorType to) {
  auto v = vector_from_text(from, text);
  if (!v) return v.error().to_string();
  auto c = vector_convert(std::move(*v), to);
  if (!c) return c.error().to_string();
  auto b = vector_serialize_bytes(*c);
  return to_hex(*b) + " " + *vector_to_text(*c);
}

TEST(VectorText, Conversions) {
  using T = VectorType;
  struct Case {
    T from;
    const char* text;
    T to;
    const char* result;
  };
  const Case cases[] = {
      {T::Float32Dense, "[0.1]", T::Float64Dense, "00 00 00 A0 99 99 B9 3F 02 [0.10000000149011612]"},
      {T::Float64Dense, "[0.1]", T::Float32Dense, "CD CC CC 3D [0.1]"},
      {T::Float64Dense, "[1e-50,2]", T::Float32Sparse, "00 00 00 00 00 00 00 40 00 00 00 00 01 00 00 00 02 00 00 00 09 [0,2]"},
      {T::Float64Dense, "[1,-1,0]", T::Float1Bit, "01 0D 03 [1,-1,-1]"},
      {T::Float32Dense, "[0,1,2]", T::Float8, "00 7F FF 00 81 80 00 3C 00 00 00 00 00 01 04 [0,0.9960785,2]"},
      {T::Float32Dense, "[]", T::Float8, "00 00 00 00 00 00 00 00 00 00 04 []"},
      {T::Float32Sparse, "[0,2.5,0]", T::Float64Dense, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 40 00 00 00 00 00 00 00 00 02 [0,2.5,0]"},
      {T::Float1Bit, "[1,-1]", T::Float32Sparse, "00 00 80 3F 00 00 80 BF 00 00 00 00 01 00 00 00 02 00 00 00 09 [1,-1]"},
      {T::Float8, "[0,1,2]", T::Float64Dense,
       "00 00 00 00 00 00 00 00 00 00 80 FF DF DF EF 3F 00 00 E0 0F 00 00 00 40 02 [0,0.9960784902796149,2.000000118277967]"},
      {T::Float8, "[0,1,2]", T::Float1Bit, "06 0D 03 [-1,1,1]"},
      {T::Float1Bit, "[1,-1,1]", T::Float8, "FF 00 FF 00 81 80 00 3C 00 00 80 BF 00 01 04 [1,-1,1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convert_text(c.from, c.text, c.to), c.result);
  }
  // The same type passes through untouched (still borrowing).
  const auto blob = testing::hex("00 00 80 3F");
  auto v = Vector::from_blob(blob);
  auto same = vector_convert(std::move(*v), VectorType::Float32Dense);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->refer.has_value());
}

std::string slice_text(VectorType t, const char* text, uint64_t start, uint64_t end) {
  auto v = vector_from_text(t, text);
  auto s = operations::slice::vector_slice(*v, start, end);
  if (!s) return s.error().to_string();
  return std::to_string(s->dims) + " " + *vector_to_text(*s);
}

TEST(VectorText, SliceAndConcat) {
  using T = VectorType;
  EXPECT_EQ(slice_text(T::Float32Dense, "[1,2,3,4]", 1, 3), "2 [2,3]");
  EXPECT_EQ(slice_text(T::Float64Dense, "[1,2,3,4]", 2, 2), "0 []");
  EXPECT_EQ(slice_text(T::Float32Dense, "[1,2,3,4]", 3, 5), "Conversion error: vector_slice range out of bounds");
  EXPECT_EQ(slice_text(T::Float32Dense, "[1,2,3,4]", 3, 2),
            "Invalid argument supplied: start index must not be greater than end index");
  EXPECT_EQ(slice_text(T::Float8, "[1,2]", 0, 9), "Conversion error: vector_slice range out of bounds");
  EXPECT_EQ(slice_text(T::Float8, "[1,2]", 0, 1), "Conversion error: vector_slice is not supported for float1bit/float8 vectors");
  EXPECT_EQ(slice_text(T::Float32Sparse, "[0,0,1,0,0,0,0,7,0,0]", 5, 10), "5 [0,0,7,0,0]");
  auto s = operations::slice::vector_slice(*vector_from_text(T::Float32Sparse, "[0,0,1,0,0,0,0,7,0,0]"), 5, 10);
  EXPECT_EQ(to_hex(*vector_serialize_bytes(*s)), "00 00 E0 40 02 00 00 00 05 00 00 00 09");

  auto a = vector_from_text(T::Float32Sparse, "[1,0]");
  auto b = vector_from_text(T::Float32Sparse, "[0,5]");
  auto ab = operations::concat::vector_concat(*a, *b);
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(*vector_to_text(*ab), "[1,0,0,5]");
  EXPECT_EQ(to_hex(*vector_serialize_bytes(*ab)), "00 00 80 3F 00 00 A0 40 00 00 00 00 03 00 00 00 04 00 00 00 09");
  auto d = operations::concat::vector_concat(*vector_from_text(T::Float64Dense, "[1]"), *vector_from_text(T::Float64Dense, "[2,3]"));
  EXPECT_EQ(*vector_to_text(*d), "[1,2,3]");
  EXPECT_EQ(error_text(operations::concat::vector_concat(*a, *vector_from_text(T::Float32Dense, "[1]"))),
            "Conversion error: Mismatched vector types");
  EXPECT_EQ(error_text(operations::concat::vector_concat(*vector_from_text(T::Float8, "[1]"), *vector_from_text(T::Float8, "[1]"))),
            "Conversion error: vector_concat is not supported for float1bit/float8 vectors");
}

}  // namespace
}  // namespace vantu::core::vector
