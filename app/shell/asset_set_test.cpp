// Tests: Asset table lookups, request path resolution and Brotli decoding.
#include "app/shell/asset_set.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace veldorn::shell {
namespace {

std::vector<uint8_t> compress(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

struct Fixture {
  std::vector<std::vector<uint8_t>> streams;
  AssetSet set;
};

Fixture make_set(std::vector<std::pair<std::string_view, std::string_view>> files) {
  std::vector<std::vector<uint8_t>> streams;
  for (auto& [k, v] : files) streams.push_back(compress(v));
  std::vector<AssetEntry> entries;
  for (size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, streams[i]});
  return {std::move(streams), AssetSet(std::move(entries), {{CspHashKind::Script, "'sha256-a'"}},
                                       {{"/index.html", {{CspHashKind::Script, "'sha256-page'"}}}})};
}

std::string text_of(const AssetSet& set, std::string_view key) {
  auto got = set.get(key);
  EXPECT_TRUE(got.has_value()) << key;
  if (!got || !*got) return "<missing>";
  return std::string((*got)->begin(), (*got)->end());
}

TEST(AssetSet, ResolvesRequestPathsThroughTheCandidateForms) {
  Fixture f = make_set({{"/index.html", "<page>"}, {"/assets/app-1.js", "js"}, {"/docs.html", "docs"},
                        {"/guide/index.html", "guide"}});
  struct Case {
    std::string_view url;
    std::string_view key;
  } cases[] = {
      {"app://localhost/", "/index.html"},
      {"app://localhost", "/index.html"},
      {"app://localhost/index.html?view=settings", "/index.html"},
      {"index.html?view=settings", "/index.html"},
      {"app://localhost/settings", "/index.html"},
      {"app://localhost/assets/app-1.js#x", "/assets/app-1.js"},
      {"app://localhost/docs", "/docs.html"},
      {"app://localhost/guide", "/guide/index.html"},
      {"app://localhost/assets/app%2D1.js", "/assets/app-1.js"},
      {"app://localhost/../../etc/passwd", "/index.html"},
  };
  for (const Case& c : cases) {
    auto key = resolve_asset_key(f.set, url_path(c.url));
    ASSERT_TRUE(key.has_value()) << c.url;
    EXPECT_EQ(*key, c.key) << c.url;
  }
  EXPECT_EQ(text_of(f.set, "/guide/index.html"), "guide");
}

TEST(AssetSet, MissingPageMeansNoKeyAndLookupsAreExact) {
  Fixture f = make_set({{"/assets/a.js", "a"}});
  EXPECT_FALSE(resolve_asset_key(f.set, "/nothing").has_value());
  EXPECT_FALSE(f.set.get("/assets/A.js").has_value());
  EXPECT_FALSE(f.set.get("assets/a.js").has_value());
  EXPECT_EQ(text_of(f.set, "/assets/a.js"), "a");
}

TEST(AssetSet, PageHashesFollowTheWholeList) {
  Fixture f = make_set({{"/index.html", "x"}});
  auto page = f.set.csp_hashes("/index.html");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].text, "'sha256-a'");
  EXPECT_EQ(page[1].text, "'sha256-page'");
  EXPECT_EQ(f.set.csp_hashes("/other.html").size(), 1u);
}

TEST(BrotliDecode, MalformedTruncatedAndTrailingStreamsAreErrors) {
  auto good = compress("hello hello hello hello");
  auto decoded = brotli_decode(good);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "hello hello hello hello");

  std::vector<uint8_t> truncated(good.begin(), good.end() - 2);
  EXPECT_EQ(brotli_decode(truncated).error(), "truncated Brotli stream");
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x00);
  EXPECT_EQ(brotli_decode(trailing).error(), "trailing bytes after the Brotli stream");
  std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(garbage).has_value());
  EXPECT_EQ(brotli_decode({}).error(), "truncated Brotli stream");
}

TEST(BrotliDecode, LargeIncompressibleInputRoundTrips) {
  std::string data(200000, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  auto decoded = brotli_decode(compress(data));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), data);
}

TEST(AssetSet, PercentDecodingAndContentTypes) {
  EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(url_path("ipc://localhost/get_settings?x=1"), "/get_settings");
  struct Case {
    std::string_view key, type;
  } cases[] = {{"/index.html", "text/html"},   {"/assets/a-1.js", "text/javascript"}, {"/assets/a.css", "text/css"},
               {"/assets/l.svg", "image/svg+xml"}, {"/icon.png", "image/png"},        {"/f.woff2", "font/woff2"},
               {"/x.bin", "application/octet-stream"}};
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace veldorn::shell
