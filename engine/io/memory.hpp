// The in-memory back end: files live in process memory as sparse maps of 4096-byte pages plus a
// length. Every operation finishes, and completes its completion, before it returns.
//
// Invariants:
//   1. Bytes inside the length that were never written read as zeros (holes are missing pages).
//   2. Truncating zeroes the kept last page beyond the new length, so stale bytes never reappear
//      when the file later grows over them.
//   3. A write is atomic with respect to reads of the same file (per-file reader/writer lock).
// Ownership: MemoryIO owns the path map; each MemoryFile is shared by the map and its handles, so
// a removed file keeps working for handles already open.
// Thread-safety: the map has one mutex; each file one reader/writer lock. Completions are
// completed after the lock is released, on the calling thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "engine/io/io.hpp"

namespace vantu::core {

struct MemStore {
  static constexpr uint64_t kPageSize = 4096;
  using Page = std::unique_ptr<uint8_t[]>;
  std::map<uint64_t, Page> pages;
  uint64_t size = 0;

  uint8_t* get_or_allocate_page(uint64_t page_no);
  // Removes every page whose first byte lies at or beyond len; zeroes the kept page's tail.
  void truncate(uint64_t len);
};

class MemoryFile final : public File {
 public:
  explicit MemoryFile(std::string path) : path_(std::move(path)) {}

  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<Completion> pread(uint64_t pos, Completion c) override;
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) override;
  Result<Completion> sync(Completion c, SyncKind kind) override;
  Result<Completion> pwritev(uint64_t pos, BufferList buffers, Completion c) override;
  Result<uint64_t> size() override;
  Result<Completion> truncate(uint64_t len, Completion c) override;
  Result<bool> has_hole(uint64_t pos, uint64_t len) override;
  Result<void> punch_hole(uint64_t pos, uint64_t len) override;

  // The page numbers present, for tests of sparseness.
  std::vector<uint64_t> page_numbers() const;

 private:
  void write_locked(uint64_t pos, std::span<const uint8_t> bytes);
  std::string path_;
  mutable std::shared_mutex lock_;
  MemStore store_;
};

class MemoryIO final : public IO {
 public:
  MemoryIO() = default;
  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  Result<FileId> file_id(std::string_view path) override { return FileId::from_path_hash(path); }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<MemoryFile>> files_;
};

}  // namespace vantu::core
