// Database header: the template of a new database byte for byte, page-size storage, display forms
// and the ordered open checks with their exact messages.
#include "engine/storage/sqlite3_ondisk/header.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vantu::core::storage::sqlite3_ondisk {
namespace {

TEST(DatabaseHeader, NewDatabaseTemplateBytes) {
  DatabaseHeader h = DatabaseHeader::new_default();
  auto b = h.as_bytes();
  const std::vector<uint8_t> prefix = {0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x20, 0x66, 0x6F, 0x72, 0x6D, 0x61,
                                       0x74, 0x20, 0x33, 0x00, 0x10, 0x00, 0x02, 0x02, 0x00, 0x40, 0x20, 0x20,
                                       0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 28), prefix);
  std::vector<uint8_t> expected(100, 0);
  std::memcpy(expected.data(), prefix.data(), prefix.size());
  expected[47] = 4;                                   // schema format
  expected[48] = 0xFF, expected[49] = 0xFF;           // cache size -2000
  expected[50] = 0xF8, expected[51] = 0x30;
  expected[59] = 1;                                   // UTF-8
  const uint8_t version[] = {0x00, 0x2E, 0x7E, 0x58};
  std::memcpy(&expected[92], version, 4);
  std::memcpy(&expected[96], version, 4);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), expected);
  EXPECT_EQ(h.usable_space(), 4096u);
  EXPECT_EQ(h.default_page_cache_size.get(), -2000);
}

TEST(DatabaseHeader, PageSizeStorage) {
  struct Case { uint32_t size; uint8_t hi, lo; } cases[] = {
      {512, 0x02, 0x00}, {1024, 0x04, 0x00}, {4096, 0x10, 0x00}, {32768, 0x80, 0x00}, {65536, 0x00, 0x01}};
  for (auto c : cases) {
    auto ps = PageSize::create(c.size);
    ASSERT_TRUE(ps.has_value()) << c.size;
    EXPECT_EQ(ps->b[0], c.hi) << c.size;
    EXPECT_EQ(ps->b[1], c.lo) << c.size;
    EXPECT_EQ(ps->get(), c.size);
  }
  for (uint32_t bad : {0u, 256u, 511u, 3000u, 131072u}) EXPECT_FALSE(PageSize::create(bad).has_value()) << bad;
  EXPECT_EQ(PageSize::create(65536)->debug_string(), "PageSize(65536)");
}

TEST(DatabaseHeader, DisplayForms) {
  struct Case { uint32_t enc; const char* display; const char* debug; } encs[] = {
      {1, "UTF-8", "TextEncoding::Utf8"},
      {2, "UTF-16le", "TextEncoding::Utf16Le"},
      {3, "UTF-16be", "TextEncoding::Utf16Be"},
      {7, "TextEncoding::Invalid(7)", "TextEncoding::Invalid(7)"}};
  for (auto c : encs) {
    TextEncoding t;
    t.raw.set(c.enc);
    EXPECT_EQ(t.to_string(), c.display);
    EXPECT_EQ(t.debug_string(), c.debug);
  }
  EXPECT_EQ(RawVersion{1}.debug_string(), "Legacy");
  EXPECT_EQ(RawVersion{2}.debug_string(), "Wal");
  EXPECT_EQ(RawVersion{255}.debug_string(), "Mvcc");
  EXPECT_EQ(RawVersion{9}.debug_string(), "RawVersion::Invalid(9)");
  CacheSize zero{};
  zero.raw.set(0);
  EXPECT_EQ(zero.effective(), -2000);
}

TEST(DatabaseHeader, OpenChecksInOrder) {
  struct Case {
    const char* what;
    void (*damage)(DatabaseHeader&);
    const char* message;  // empty: passes
  } cases[] = {
      {"fresh", [](DatabaseHeader&) {}, ""},
      {"encoding 0", [](DatabaseHeader& h) { h.text_encoding.raw.set(0); }, ""},
      {"schema format 0", [](DatabaseHeader& h) { h.schema_format.set(0); }, ""},
      {"legacy", [](DatabaseHeader& h) { h.read_version = h.write_version = {1}; }, ""},
      {"mvcc", [](DatabaseHeader& h) { h.read_version = h.write_version = {255}; }, ""},
      {"encoding utf16be", [](DatabaseHeader& h) { h.text_encoding.raw.set(3); },
       "Unsupported text encoding: UTF-16be. Only UTF-8 is supported."},
      {"encoding 2", [](DatabaseHeader& h) { h.text_encoding.raw.set(2); },
       "Unsupported text encoding: UTF-16le. Only UTF-8 is supported."},
      {"encoding 7", [](DatabaseHeader& h) { h.text_encoding.raw.set(7); },
       "Unsupported text encoding: TextEncoding::Invalid(7). Only UTF-8 is supported."},
      {"magic", [](DatabaseHeader& h) { h.magic[0] = 'X'; }, "File is not a database"},
      // A file that is not a database is named by its magic even when its encoding bytes are odd.
      {"magic before encoding", [](DatabaseHeader& h) { h.magic[3] = 0; h.text_encoding.raw.set(0x0D0A1A0A); },
       "File is not a database"},
      {"versions differ", [](DatabaseHeader& h) { h.write_version = {1}; h.read_version = {2}; },
       "Corrupt database: Read version `Wal` is not equal to Write version `Legacy in database header`"},
      {"versions 3", [](DatabaseHeader& h) { h.read_version = h.write_version = {3}; },
       "Corrupt database: Invalid read_version: 3"},
      {"max embed", [](DatabaseHeader& h) { h.max_embed_frac = 65; },
       "Corrupt database: Invalid max_embed_frac: expected 64, got 65"},
      {"min embed", [](DatabaseHeader& h) { h.min_embed_frac = 0; },
       "Corrupt database: Invalid min_embed_frac: expected 32, got 0"},
      {"leaf frac", [](DatabaseHeader& h) { h.leaf_frac = 33; }, "Corrupt database: Invalid leaf_frac: expected 32, got 33"},
      {"schema format 5", [](DatabaseHeader& h) { h.schema_format.set(5); },
       "Corrupt database: Invalid schema_format: expected 1-4, got 5"},
      {"first failure wins", [](DatabaseHeader& h) { h.leaf_frac = 1; h.max_embed_frac = 1; },
       "Corrupt database: Invalid max_embed_frac: expected 64, got 1"},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = DatabaseHeader::new_default();
    c.damage(h);
    auto r = validate_database_header(h);
    if (*c.message == 0) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    }
  }
}

TEST(DatabaseHeader, EncryptedPrefixAcceptedOnlyWithKey) {
  DatabaseHeader h = DatabaseHeader::new_default();
  std::memcpy(h.magic, "Vantu\x01\x02", 7);
  EXPECT_EQ(validate_database_header(h, false).error().kind(), NerthError::Kind::NotADB);
  EXPECT_TRUE(validate_database_header(h, true).has_value());
}

TEST(DatabaseHeader, ViewWritesInPlace) {
  std::vector<uint8_t> page(512, 0);
  DatabaseHeader& h = DatabaseHeader::view_mut(page);
  h.database_size.set(0x01020304);
  h.user_version.set(-1);
  EXPECT_EQ(page[28], 1);
  EXPECT_EQ(page[31], 4);
  EXPECT_EQ(page[60], 0xFF);
  EXPECT_EQ(DatabaseHeader::view(page).database_size.get(), 0x01020304u);
}

}  // namespace
}  // namespace vantu::core::storage::sqlite3_ondisk
