// DatabaseFile: page offsets, the page-size check, and each page transform (none, a test cipher
// standing in for real encryption, and the checksum transform that is never available).
#include "engine/storage/database/database.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/scripted_file.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage {
namespace {

// Stands in for a page cipher: XORs every byte with the page number's low byte plus one; a page
// whose first byte is 0xEE does not "authenticate".
class XorCipher final : public EncryptionContext {
 public:
  size_t reserved_bytes() const override { return 28; }
  Result<std::vector<uint8_t>> encrypt_page(std::span<const uint8_t> page, size_t page_idx) const override {
    std::vector<uint8_t> out(page.begin(), page.end());
    for (auto& b : out) b ^= uint8_t(page_idx + 1);
    return out;
  }
  Result<std::vector<uint8_t>> decrypt_page(std::span<const uint8_t> page, size_t page_idx) const override {
    if (!page.empty() && page[0] == 0xEE) return make_error(NerthError::InternalError("tag mismatch"));
    return encrypt_page(page, page_idx);
  }
  std::shared_ptr<EncryptionContext> clone() const override { return std::make_shared<XorCipher>(); }
};

struct Fixture {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<File> raw = *io->open_file("db", OpenFlags::Create, false);
  std::shared_ptr<testing_peer::ScriptedFile> file = std::make_shared<testing_peer::ScriptedFile>(raw);
  DatabaseFile db{file};

  // Fills `pages` pages of `size` bytes, every byte of page n equal to n.
  void fill(size_t size, size_t pages) {
    for (size_t n = 1; n <= pages; ++n) {
      auto b = make_buffer(Buffer(std::vector<uint8_t>(size, uint8_t(n))));
      ASSERT_TRUE(io->wait_for_completion(*raw->pwrite((n - 1) * size, b, Completion::new_write(nullptr))).has_value());
    }
  }
  // Reads page n into a buffer of `size` bytes; returns (completion, buffer).
  std::pair<Completion, std::shared_ptr<Buffer>> read(size_t n, size_t size, const IOContext& ctx) {
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size, 0xAA)));
    Completion c = Completion::new_read(buf, nullptr);
    auto r = db.read_page(n, ctx, c);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return {c, buf};
  }
};

TEST(DatabaseFile, PageOffsets) {
  struct Case { size_t size; size_t page; } cases[] = {{4096, 1}, {4096, 3}, {65536, 2}, {512, 7}};
  for (auto [size, page] : cases) {
    Fixture f;
    f.fill(size, 8);
    auto [c, buf] = f.read(page, size, IOContext::none());
    ASSERT_TRUE(c.succeeded());
    EXPECT_EQ(buf->as_slice()[0], uint8_t(page)) << size << " " << page;
    EXPECT_EQ(buf->as_slice()[size - 1], uint8_t(page));
  }
}

TEST(DatabaseFile, InvalidBufferSizeIsNotADatabase) {
  Fixture f;
  f.fill(4096, 1);
  f.file->fail_reads = CompletionError::Aborted{};  // the file must not even be asked
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(1000)));
  auto r = f.db.read_page(1, IOContext::none(), Completion::new_read(buf, nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "File is not a database");
}

TEST(DatabaseFile, OffsetOverflow) {
  Fixture f;
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(65536)));
  auto r = f.db.read_page(size_t(1) << 62, IOContext::none(), Completion::new_read(buf, nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::IntegerOverflow);
}

TEST(DatabaseFile, EncryptedWritesAndReads) {
  Fixture f;
  IOContext ctx = IOContext::encryption(std::make_shared<XorCipher>());
  EXPECT_EQ(ctx.get_reserved_space_bytes(), 28u);
  BufferList pages;
  for (int i = 0; i < 3; ++i) pages.push_back(make_buffer(Buffer(std::vector<uint8_t>(512, uint8_t(0x10 + i)))));
  Completion w = Completion::new_write(nullptr);
  ASSERT_TRUE(f.db.write_pages(5, 512, pages, ctx, w).has_value());
  ASSERT_TRUE(w.succeeded());
  ASSERT_EQ(f.file->writes.size(), 1u);  // one vectored write
  EXPECT_EQ(f.file->writes[0].pos, 4u * 512);
  EXPECT_EQ(f.file->writes[0].buffers, 3u);
  EXPECT_EQ(pages[0]->as_slice()[0], 0x10);  // the caller's buffers stay plain
  // On disk: page 5+i encrypted as page 5+i.
  for (size_t i = 0; i < 3; ++i) {
    auto [c, buf] = f.read(5 + i, 512, IOContext::none());
    EXPECT_EQ(buf->as_slice()[0], uint8_t((0x10 + i) ^ (5 + i + 1))) << i;
  }
  // Read back through the transform: the caller's buffer holds the plain page, and both the
  // returned completion and the caller's finish with the same result.
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(512)));
  std::optional<int32_t> seen;
  Completion mine = Completion::new_read(buf, [&](ReadOutcome r) -> std::optional<CompletionError> {
    seen = r->bytes_read;
    return std::nullopt;
  });
  auto returned = f.db.read_page(6, ctx, mine);
  ASSERT_TRUE(returned.has_value());
  EXPECT_TRUE(mine.succeeded());
  EXPECT_TRUE(returned->succeeded());
  EXPECT_FALSE(returned->same_as(mine));
  EXPECT_EQ(seen, 512);
  EXPECT_EQ(buf->as_slice()[0], 0x11);
  EXPECT_EQ(buf->as_slice()[511], 0x11);

  // Single-page write encrypts as that page.
  auto one = make_buffer(Buffer(std::vector<uint8_t>(512, 0x42)));
  ASSERT_TRUE(f.db.write_page(2, one, ctx, Completion::new_write(nullptr)).has_value());
  auto [c2, raw2] = f.read(2, 512, IOContext::none());
  EXPECT_EQ(raw2->as_slice()[0], 0x42 ^ 3);
}

TEST(DatabaseFile, EncryptedReadFailures) {
  Fixture f;
  IOContext ctx = IOContext::encryption(std::make_shared<XorCipher>());
  // Past the end of the file: a 0-byte success reaches the caller.
  {
    auto [c, buf] = f.read(9, 512, ctx);
    ASSERT_TRUE(c.succeeded());
  }
  // A page that does not decrypt.
  f.fill(512, 2);
  auto bad = make_buffer(Buffer(std::vector<uint8_t>(512, 0xEE)));
  ASSERT_TRUE(f.raw->pwrite(512, bad, Completion::new_write(nullptr)).has_value());
  auto [c, buf] = f.read(2, 512, ctx);
  ASSERT_TRUE(c.get_error().has_value());
  EXPECT_EQ(c.get_error()->to_string(), "Decryption failed for page=2");
  // An I/O error passes through to the caller.
  f.file->fail_reads = CompletionError::from_errno(EIO, "read");
  auto [c3, buf3] = f.read(1, 512, ctx);
  ASSERT_TRUE(c3.get_error().has_value());
  EXPECT_TRUE(c3.get_error()->is<CompletionError::IOError>());
}

TEST(DatabaseFile, ChecksumTransformIsUnavailable) {
  Fixture f;
  f.fill(512, 1);
  IOContext ctx = IOContext::checksum();
  EXPECT_EQ(ctx.get_reserved_space_bytes(), 8u);
  auto [c, buf] = f.read(1, 512, ctx);
  ASSERT_TRUE(c.get_error().has_value());
  EXPECT_EQ(c.get_error()->to_string(), "vantudb not compiled with checksum feature");
  auto [c0, buf0] = f.read(5, 512, ctx);  // nothing read: passed on unchanged
  EXPECT_TRUE(c0.succeeded());
  auto w = f.db.write_page(1, make_buffer(Buffer(std::vector<uint8_t>(512))), ctx, Completion::new_write(nullptr));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(),
            "Internal error: vantudb must be recompiled with checksum feature in order to use checksums");
  EXPECT_TRUE(f.file->writes.empty());
}

TEST(DatabaseFile, HeaderReadDeliversWhatExists) {
  Fixture f;
  auto b = make_buffer(Buffer(std::vector<uint8_t>(60, 7)));
  ASSERT_TRUE(f.raw->pwrite(0, b, Completion::new_write(nullptr)).has_value());
  auto dest = make_buffer(Buffer(std::vector<uint8_t>(512)));
  std::optional<int32_t> n;
  Completion c = Completion::new_read(dest, [&](ReadOutcome r) -> std::optional<CompletionError> {
    n = r->bytes_read;
    return std::nullopt;
  });
  ASSERT_TRUE(f.db.read_header(c).has_value());
  EXPECT_EQ(n, 60);
  EXPECT_EQ(dest->as_slice()[59], 7);
  EXPECT_EQ(*f.db.size(), 60u);
}

// The files of the at-once read and write tests: three 1024-byte pages, every byte of page n equal
// to n, with the last `cut` bytes left out, on disk; the same pages whole in memory (a file that
// reads and writes only through completions); and a page transform.
struct AtOnceFiles {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/now.db";
  std::vector<uint8_t> image;
  std::shared_ptr<UnixIO> unix_io = std::make_shared<UnixIO>();
  DatabaseFile on_disk;
  Fixture mem;
  IOContext cipher = IOContext::encryption(std::make_shared<XorCipher>());

  explicit AtOnceFiles(size_t cut) : image(pages(cut)), on_disk(open(path, image, *unix_io)) { mem.fill(1024, 3); }

  static std::vector<uint8_t> pages(size_t cut) {
    std::vector<uint8_t> bytes;
    for (uint8_t n = 1; n <= 3; ++n) bytes.insert(bytes.end(), 1024, n);
    bytes.erase(bytes.end() - ptrdiff_t(cut), bytes.end());
    return bytes;
  }
  static std::shared_ptr<File> open(const std::string& path, const std::vector<uint8_t>& bytes, UnixIO& io) {
    testing_peer::write_file(path, bytes);
    return *io.open_file(path, OpenFlags::None, false);
  }
};

// A page read in the calling thread gives what read_page's completion would: the page's bytes and
// count, a short count at the end of the file, NotADB for a buffer of no page size, an overflow
// for a page whose offset does not fit in 64 bits; and it is
// declined (left to read_page) under a page transform or over a file that reads only through
// completions.
TEST(DatabaseFile, ReadInTheCallingThreadMatchesTheCompletionRead) {
  AtOnceFiles files(300);  // page 3 holds only 724 bytes
  DatabaseFile& on_disk = files.on_disk;
  Fixture& mem = files.mem;
  const IOContext& cipher = files.cipher;

  struct Case {
    const char* what;
    DatabaseFile* db;
    size_t page, size;
    const IOContext* ctx;
    std::optional<int64_t> count;  // nothing: declined
    std::string error;             // set: the read fails with this message
  } cases[] = {
      {"whole page", &on_disk, 2, 1024, nullptr, 1024, ""},
      {"short last page", &on_disk, 3, 1024, nullptr, 724, ""},
      {"past the end", &on_disk, 5, 1024, nullptr, 0, ""},
      {"no page size", &on_disk, 1, 1000, nullptr, std::nullopt, "File is not a database"},
      {"offset past 64 bits", &on_disk, size_t(INT64_MAX), 1024, nullptr, std::nullopt,
       "Runtime error: integer overflow"},
      {"page transform", &on_disk, 2, 1024, &cipher, std::nullopt, ""},
      {"file without at-once reads", &mem.db, 2, 1024, nullptr, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer buf(std::vector<uint8_t>(c.size, 0xAA));
    auto got = c.db->read_page_now(c.page, c.ctx ? *c.ctx : IOContext::none(), buf);
    if (!c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().to_string(), c.error);
      continue;
    }
    if (!c.count) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(buf.as_slice()[0], 0xAA);  // the file was not read
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().to_string();
    EXPECT_EQ(**got, *c.count);
    for (size_t i = 0; i < size_t(*c.count); ++i) ASSERT_EQ(buf.as_slice()[i], uint8_t(c.page)) << i;
    if (*c.count < int64_t(c.size)) {
      EXPECT_EQ(buf.as_slice()[size_t(*c.count)], 0xAA);
    }
  }
}

// A page written in the calling thread lands at its page's offset, whole, and nowhere else; an
// offset past 64 bits is an overflow; and the write is declined (left to write_page), the file
// untouched, under a page transform or over a file that writes only through completions.
TEST(DatabaseFile, WriteInTheCallingThreadLandsAtThePageOffset) {
  AtOnceFiles files(0);
  DatabaseFile& on_disk = files.on_disk;
  Fixture& mem = files.mem;
  const IOContext& cipher = files.cipher;
  const std::string& path = files.path;
  const std::vector<uint8_t>& image = files.image;

  struct Case {
    const char* what;
    DatabaseFile* db;
    size_t page;
    const IOContext* ctx;
    bool written;       // false: declined, or failed with `error`
    std::string error;  // set: the write fails with this message
  } cases[] = {
      {"middle page", &on_disk, 2, nullptr, true, ""},
      {"page past the end", &on_disk, 5, nullptr, true, ""},
      {"offset past 64 bits", &on_disk, size_t(INT64_MAX), nullptr, false, "Runtime error: integer overflow"},
      {"page transform", &on_disk, 1, &cipher, false, ""},
      {"file without at-once writes", &mem.db, 1, nullptr, false, ""},
  };
  std::vector<uint8_t> expected = image;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> page(1024, uint8_t(0xC0 + c.page % 16));
    auto got = c.db->write_page_now(c.page, page, c.ctx ? *c.ctx : IOContext::none());
    if (!c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().to_string(), c.error);
      continue;
    }
    if (!c.written) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().to_string();
    EXPECT_EQ(**got, 1024);
    if (expected.size() < c.page * 1024) expected.resize(c.page * 1024, 0);
    std::copy(page.begin(), page.end(), expected.begin() + ptrdiff_t((c.page - 1) * 1024));
  }
  EXPECT_EQ(testing_peer::read_file(path), expected);
  // The in-memory file kept its first page.
  auto [done, buf] = mem.read(1, 1024, IOContext::none());
  ASSERT_TRUE(done.succeeded());
  EXPECT_EQ(buf->as_slice()[0], 1);
}

}  // namespace
}  // namespace vantu::core::storage
