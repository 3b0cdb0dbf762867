// The in-memory back end's own rules: sparse 4096-byte pages, holes, truncation, sharing by path.
#include "engine/io/memory.hpp"

#include <gtest/gtest.h>

namespace vantu::core {
namespace {

std::shared_ptr<MemoryFile> open_mem(MemoryIO& io, const char* path) {
  auto f = io.open_file(path, OpenFlags::Create, false);
  EXPECT_TRUE(f.has_value());
  return std::static_pointer_cast<MemoryFile>(*f);
}

int64_t write_at(File& f, uint64_t pos, std::vector<uint8_t> bytes) {
  int64_t n = -1;
  auto c = f.pwrite(pos, make_buffer(Buffer(std::move(bytes))),
                    Completion::new_write([&](CompletionOutcome r) { n = r.value_or(-2); }));
  EXPECT_TRUE(c.has_value() && c->finished());  // finished before the call returns
  return n;
}

std::vector<uint8_t> read_at(File& f, uint64_t pos, size_t n) {
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(n, 0xEE)));
  auto c = f.pread(pos, Completion::new_read(buf, nullptr));
  EXPECT_TRUE(c.has_value() && c->finished());
  auto s = buf->as_slice();
  return {s.begin(), s.end()};
}

TEST(MemoryIO, SameFileThroughTwoOpensAndRemoval) {
  MemoryIO io;
  auto a = open_mem(io, "db");
  auto b = open_mem(io, "db");
  EXPECT_EQ(a, b);
  write_at(*a, 0, {1, 2, 3});
  EXPECT_EQ(read_at(*b, 0, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(io.remove_file("db").has_value());
  EXPECT_TRUE(io.remove_file("never there").has_value());
  EXPECT_EQ(read_at(*a, 0, 3), (std::vector<uint8_t>{1, 2, 3}));  // open handles keep working
  auto fresh = open_mem(io, "db");
  EXPECT_NE(fresh, a);
  EXPECT_EQ(fresh->size(), 0u);
  // "./db" is another path: no normalisation.
  EXPECT_FALSE(io.open_file("./db", OpenFlags::None, false).has_value());
}

TEST(MemoryIO, PagesAreAllocatedOnFirstWrite) {
  MemoryIO io;
  auto f = open_mem(io, "db");
  EXPECT_EQ(write_at(*f, 8190, std::vector<uint8_t>(10, 9)), 10);
  EXPECT_EQ(f->page_numbers(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(f->size(), 8200u);
  write_at(*f, 0, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(f->size(), 8200u);
  EXPECT_EQ(f->page_numbers(), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(MemoryIO, ReadAcrossAMissingPage) {
  MemoryIO io;
  auto f = open_mem(io, "db");
  write_at(*f, 0, std::vector<uint8_t>(4096, 7));
  Completion t = *f->truncate(4200, Completion::new_trunc(nullptr));
  auto bytes = read_at(*f, 4090, 100);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), std::vector<uint8_t>(6, 7));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.end()), std::vector<uint8_t>(94, 0));
}

TEST(MemoryIO, TruncateDropsPagesAndZeroesTheKeptTail) {
  MemoryIO io;
  auto f = open_mem(io, "db");
  write_at(*f, 0, std::vector<uint8_t>(4 * 4096, 0xAA));
  ASSERT_TRUE(f->truncate(5000, Completion::new_trunc(nullptr)).has_value());
  EXPECT_EQ(f->page_numbers(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(f->size(), 5000u);
  ASSERT_TRUE(f->truncate(20000, Completion::new_trunc(nullptr)).has_value());
  EXPECT_EQ(f->page_numbers(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(f->size(), 20000u);
  // The bytes cut off at 5000 stay gone when the file grows over them again.
  auto bytes = read_at(*f, 4990, 20);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10), std::vector<uint8_t>(10, 0xAA));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.end()), std::vector<uint8_t>(10, 0));
}

TEST(MemoryIO, HolesAndPunching) {
  MemoryIO io;
  auto f = open_mem(io, "db");
  write_at(*f, 0, std::vector<uint8_t>(3 * 4096, 5));
  struct Case {
    uint64_t pos, len;
    bool hole;
  } before[] = {{4096, 4096, false}, {4000, 200, false}, {12288, 10, true}, {12288, 0, true}};
  for (auto c : before) EXPECT_EQ(f->has_hole(c.pos, c.len), c.hole) << c.pos;
  ASSERT_TRUE(f->punch_hole(4096, 8192).has_value());
  EXPECT_EQ(f->page_numbers(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(f->size(), 3u * 4096);
  EXPECT_EQ(f->has_hole(4096, 4096), true);
  EXPECT_EQ(f->has_hole(4000, 200), false);  // looks at pages 0 and 1
  EXPECT_EQ(read_at(*f, 4096, 4), std::vector<uint8_t>(4, 0));
  EXPECT_DEATH((void)f->punch_hole(100, 4096), "hole must be page aligned");
}

TEST(MemoryIO, ReadIntoASharedBufferIsRefused) {
  MemoryIO io;
  auto f = open_mem(io, "db");
  auto data = std::make_shared<const std::vector<uint8_t>>(4, 0);
  auto buf = make_buffer(Buffer::new_shared(SharedBufferData(data)));
  EXPECT_DEATH((void)f->pread(0, Completion::new_read(buf, nullptr)), "Buffer::Shared is immutable");
}

TEST(FileId, PathHash) {
  struct Case {
    const char* path;
    uint64_t hash;
  } cases[] = {
      // SipHash-1-3, zero key, of the path's bytes and 0xFF (tests/tools/siphash13.py).
      {"test.db", 0x4178d4ff04338c37ull},
      {"./test.db", 0x28a2d03973131894ull},
      {"", 0x30406ea523c53defull},
  };
  for (auto c : cases) {
    EXPECT_EQ(FileId::from_path_hash(c.path), (FileId{0, c.hash})) << c.path;
  }
  MemoryIO a, b;
  EXPECT_EQ(a.file_id("x"), b.file_id("x"));
}

}  // namespace
}  // namespace vantu::core
