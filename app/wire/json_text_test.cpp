// Tests: JSON text appended directly reads byte for byte as the document writer's text.
#include "app/wire/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace veldorn::wire {
namespace {

std::string document_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string string_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonText, StringsAsTheDocumentWriterEscapesThem) {
  const std::string cases[] = {
      "", "plain", "quote \" and backslash \\", std::string("nul \0 inside", 12), "\b\t\n\f\r", "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xef\xbb\xbf" "bom",
      // Not UTF-8: a lone continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short.
      "a\x80z", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "ok\xf0\x9f\x98", "\xff\xfe",
      "\xe0\x80\x80", "\xf0\x80\x80\x80", "mix\xc3\xa9\xc3", "\xc3\xa9\x80\xc3\xa9"};
  for (const std::string& s : cases) EXPECT_EQ(string_text(s), document_text(nlohmann::json(s))) << testing::PrintToString(s);

  // Random strings over bytes that exercise every branch of the decoder.
  std::mt19937 random(20261216);
  const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xbf, 0x9f, 0xa0, 0x8f, 0x90,
                                    0xc2, 0xc0, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    std::string s(random() % 9, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    ASSERT_EQ(string_text(s), document_text(nlohmann::json(s))) << testing::PrintToString(s);
  }
}

TEST(JsonText, NumbersAsTheDocumentWriterWritesThem) {
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(42), std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    append_json_integer(out, v);
    EXPECT_EQ(out, document_text(nlohmann::json(v)));
  }
  for (uint64_t v : {uint64_t(0), uint64_t(7), std::numeric_limits<uint64_t>::max()}) {
    std::string out;
    append_json_unsigned(out, v);
    EXPECT_EQ(out, document_text(nlohmann::json(v)));
  }
  std::vector<double> reals = {0.0, -0.0, 1.0, -2.5, 0.1, 1e21, 1e-7, 123456789012345680.0, 5e-324,
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::nan("")};
  std::mt19937_64 random(7);
  for (int n = 0; n < 5000; ++n) reals.push_back(std::bit_cast<double>(random()));
  for (double v : reals) {
    std::string out;
    append_json_real(out, v);
    // The document writer writes what is not finite as null too.
    ASSERT_EQ(out, document_text(nlohmann::json(v))) << v;
  }
}

}  // namespace
}  // namespace veldorn::wire
