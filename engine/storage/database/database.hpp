// The database file as an array of fixed-size pages numbered from 1 (`DatabaseStorage`), and its
// one implementation over an open File (`DatabaseFile`).
//
// Invariants:
//   1. Page n of size S lives at byte (n - 1) * S. The page size is never stored here: reads and
//      single-page writes take it from the buffer's length, multi-page writes from their argument.
//   2. Every page read and written passes through the page transform given with the call; the
//      header read (`read_header`) and sync/size/truncate never do.
//   3. A read buffer whose length is not a valid page size is NotADB, before the file is touched;
//      an offset beyond u64 is IntegerOverflow. Page number 0, page numbers of 2^63 and above and
//      write buffers of invalid sizes are caller invariants.
// Ownership: DatabaseFile holds a shared handle on its File and nothing else; it is shared by the
// pagers of all connections of a database. Thread-safety: no mutable state; as safe as the File.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/database/io_context.hpp"

namespace vantu::core {
class UnixFile;
}  // namespace vantu::core

namespace vantu::core::storage {

class DatabaseStorage {
 public:
  virtual ~DatabaseStorage() = default;
  // Reads from offset 0 into the completion's buffer, untransformed.
  virtual Result<Completion> read_header(Completion c) = 0;
  // `c` is a read completion carrying a buffer of the page size.
  virtual Result<Completion> read_page(size_t page_idx, const IOContext& io_ctx, Completion c) = 0;
  // The same read of a page into `buf` (of the page size), done in the calling thread: the byte
  // count, or the error read_page would return. Nothing when the storage cannot read it that way
  // (the default): read_page is then the way.
  virtual std::optional<Result<int64_t>> read_page_now(size_t /*page_idx*/, const IOContext& /*io_ctx*/,
                                                       Buffer& /*buf*/) {
    return std::nullopt;
  }
  // The reads of pages `first_page_idx`, `first_page_idx + 1`, ... into `bufs` (one each, all of
  // one page size, at most 64), done in the calling thread as one read of the file: the byte count
  // (short at the end of the file: the pages wholly read are the first count / size ones), or the
  // error read_page would return. Nothing when the storage cannot read them that way (the
  // default): each page is then read on its own.
  virtual std::optional<Result<int64_t>> read_pages_now(size_t /*first_page_idx*/, std::span<Buffer* const> /*bufs*/,
                                                        const IOContext& /*io_ctx*/) {
    return std::nullopt;
  }
  virtual Result<Completion> write_page(size_t page_idx, std::shared_ptr<Buffer> buffer, const IOContext& io_ctx,
                                        Completion c) = 0;
  virtual Result<Completion> write_pages(size_t first_page_idx, size_t page_size, BufferList buffers,
                                         const IOContext& io_ctx, Completion c) = 0;
  // The same write of one page's bytes (of a valid page size) done in the calling thread: the byte
  // count (all of them), or the error write_page would return. Nothing when the storage cannot
  // write it that way (the default): write_page is then the way.
  virtual std::optional<Result<int64_t>> write_page_now(size_t /*page_idx*/, std::span<const uint8_t> /*bytes*/,
                                                        const IOContext& /*io_ctx*/) {
    return std::nullopt;
  }
  virtual Result<Completion> sync(Completion c, SyncKind kind) = 0;
  virtual Result<uint64_t> size() = 0;
  virtual Result<Completion> truncate(uint64_t len, Completion c) = 0;
};

class DatabaseFile final : public DatabaseStorage {
 public:
  explicit DatabaseFile(std::shared_ptr<File> file);

  Result<Completion> read_header(Completion c) override;
  Result<Completion> read_page(size_t page_idx, const IOContext& io_ctx, Completion c) override;
  // Only pages without a transform, from a file that can read in the calling thread.
  std::optional<Result<int64_t>> read_page_now(size_t page_idx, const IOContext& io_ctx, Buffer& buf) override;
  // Only pages without a transform, from a POSIX file (one vectored read).
  std::optional<Result<int64_t>> read_pages_now(size_t first_page_idx, std::span<Buffer* const> bufs,
                                                const IOContext& io_ctx) override;
  Result<Completion> write_page(size_t page_idx, std::shared_ptr<Buffer> buffer, const IOContext& io_ctx,
                                Completion c) override;
  Result<Completion> write_pages(size_t first_page_idx, size_t page_size, BufferList buffers, const IOContext& io_ctx,
                                 Completion c) override;
  // Only pages without a transform, to a file that can write in the calling thread.
  std::optional<Result<int64_t>> write_page_now(size_t page_idx, std::span<const uint8_t> bytes,
                                                const IOContext& io_ctx) override;
  Result<Completion> sync(Completion c, SyncKind kind) override;
  Result<uint64_t> size() override;
  Result<Completion> truncate(uint64_t len, Completion c) override;

  const std::shared_ptr<File>& file() const { return file_; }

 private:
  std::shared_ptr<File> file_;
  // file_ when it is a POSIX file, which reads several pages in one call; else null.
  UnixFile* vectored_ = nullptr;
};

}  // namespace vantu::core::storage
