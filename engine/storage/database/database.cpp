// DatabaseFile: page numbers to file offsets, with the page transform applied to every page read and
// written (see database.hpp).
#include "engine/storage/database/database.hpp"

#include <cstring>

#include "engine/assert.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"

namespace vantu::core::storage {

using sqlite3_ondisk::PageSize;

Result<std::shared_ptr<Buffer>> encrypt_buffer(size_t page_idx, const Buffer& buffer, const EncryptionContext& ctx) {
  auto encrypted = TRY(ctx.encrypt_page(buffer.as_slice(), page_idx));
  VANTU_ASSERT(encrypted.size() == buffer.len(), "encryption changed the page length");
  return make_buffer(Buffer(std::move(encrypted)));
}

Result<std::shared_ptr<Buffer>> checksum_buffer(const Buffer&) {
  return make_error(
      NerthError::InternalError("vantudb must be recompiled with checksum feature in order to use checksums"));
}

namespace {

Result<uint64_t> page_offset(size_t page_idx, uint64_t page_size) {
  uint64_t off = 0;
  if (__builtin_mul_overflow(uint64_t(page_idx - 1), page_size, &off)) return make_error(NerthError::IntegerOverflow());
  return off;
}

void check_page_idx(size_t page_idx) {
  VANTU_ASSERT(page_idx > 0, "page_idx > 0");
  VANTU_ASSERT(int64_t(page_idx) >= 0, "page_idx as i64 >= 0");
}

// A read completion over `original`'s buffer that, once bytes arrived, runs `transform` on the
// buffer in place and completes `original` with the byte count, or with the transform's error.
// A failed or empty read passes straight through.
template <class Transform>
Completion transforming_read(const Completion& original, Transform transform) {
  return Completion::new_read(original.read_buffer(),
                              [original, transform](ReadOutcome r) -> std::optional<CompletionError> {
                                if (!r.has_value()) {
                                  VANTU_ASSERT(!original.get_error().has_value(),
                                               "Original completion already has an error");
                                  original.callback(std::unexpected(r.error()));
                                  return r.error();
                                }
                                if (r->bytes_read > 0) {
                                  if (std::optional<CompletionError> e = transform(*r->buffer)) {
                                    VANTU_ASSERT(!original.get_error().has_value(),
                                                 "Original completion already has an error");
                                    original.callback(std::unexpected(*e));
                                    return e;
                                  }
                                }
                                original.callback(r->bytes_read);
                                return original.get_error();
                              });
}

}  // namespace

Result<Completion> DatabaseFile::read_header(Completion c) { return file_->pread(0, std::move(c)); }

Result<Completion> DatabaseFile::read_page(size_t page_idx, const IOContext& io_ctx, Completion c) {
  check_page_idx(page_idx);
  VANTU_ASSERT(c.is_read(), "read_page needs a read completion");
  const std::shared_ptr<Buffer>& buf = c.read_buffer();
  VANTU_ASSERT(buf != nullptr, "read completion without a buffer");
  const size_t size = buf->len();
  if (!PageSize::is_valid(size)) return make_error(NerthError::NotADB());
  uint64_t pos = TRY(page_offset(page_idx, size));

  switch (io_ctx.kind()) {
    case IOContext::Kind::None: return file_->pread(pos, std::move(c));
    case IOContext::Kind::Encryption: {
      std::shared_ptr<EncryptionContext> cipher = io_ctx.encryption_context()->clone();
      return file_->pread(pos, transforming_read(c, [cipher, page_idx](Buffer& b) -> std::optional<CompletionError> {
                            auto plain = cipher->decrypt_page(b.as_slice(), page_idx);
                            if (!plain.has_value() || plain->size() != b.len())
                              return CompletionError::DecryptionError{page_idx};
                            std::memcpy(b.as_mut_ptr(), plain->data(), plain->size());
                            return std::nullopt;
                          }));
    }
    case IOContext::Kind::Checksum:
      return file_->pread(pos, transforming_read(c, [](Buffer&) -> std::optional<CompletionError> {
                            return CompletionError::ChecksumNotEnabled{};
                          }));
  }
  VANTU_PANIC("unknown page transform");
}

std::optional<Result<int64_t>> DatabaseFile::read_page_now(size_t page_idx, const IOContext& io_ctx, Buffer& buf) {
  if (io_ctx.kind() != IOContext::Kind::None) return std::nullopt;
  check_page_idx(page_idx);
  const size_t size = buf.len();
  if (!PageSize::is_valid(size)) return Result<int64_t>(make_error(NerthError::NotADB()));
  // page_offset's test without its Result, which this path, taken at every page read that misses
  // the cache, would otherwise build and destroy.
  uint64_t pos = 0;
  if (__builtin_mul_overflow(uint64_t(page_idx - 1), uint64_t(size), &pos))
    return Result<int64_t>(make_error(NerthError::IntegerOverflow()));
  return file_->pread_now(pos, buf.as_mut_slice());
}

DatabaseFile::DatabaseFile(std::shared_ptr<File> file)
    : file_(std::move(file)), vectored_(dynamic_cast<UnixFile*>(file_.get())) {}

std::optional<Result<int64_t>> DatabaseFile::read_pages_now(size_t first_page_idx, std::span<Buffer* const> bufs,
                                                            const IOContext& io_ctx) {
  if (vectored_ == nullptr || io_ctx.kind() != IOContext::Kind::None || bufs.empty() || bufs.size() > 64)
    return std::nullopt;
  check_page_idx(first_page_idx);
  const size_t size = bufs[0]->len();
  if (!PageSize::is_valid(size)) return Result<int64_t>(make_error(NerthError::NotADB()));
  uint64_t pos = 0;
  if (__builtin_mul_overflow(uint64_t(first_page_idx - 1), uint64_t(size), &pos))
    return Result<int64_t>(make_error(NerthError::IntegerOverflow()));
  std::span<uint8_t> dests[64];
  for (size_t i = 0; i < bufs.size(); ++i) {
    VANTU_ASSERT(bufs[i]->len() == size, "read_pages_now buffers of {} and {} bytes", size, bufs[i]->len());
    dests[i] = bufs[i]->as_mut_slice();
  }
  return vectored_->preadv_now(pos, std::span<const std::span<uint8_t>>(dests, bufs.size()));
}

namespace {
void check_write_size(size_t size) {
  VANTU_ASSERT(size >= 512, "buffer_size >= 512");
  VANTU_ASSERT(size <= 65536, "buffer_size <= 65536");
  VANTU_ASSERT((size & (size - 1)) == 0, "buffer_size & (buffer_size - 1) == 0");
}
}  // namespace

Result<Completion> DatabaseFile::write_page(size_t page_idx, std::shared_ptr<Buffer> buffer, const IOContext& io_ctx,
                                            Completion c) {
  VANTU_ASSERT(page_idx > 0, "page_idx > 0");
  const size_t size = buffer->len();
  check_write_size(size);
  uint64_t pos = TRY(page_offset(page_idx, size));
  switch (io_ctx.kind()) {
    case IOContext::Kind::Encryption: buffer = TRY(encrypt_buffer(page_idx, *buffer, *io_ctx.encryption_context())); break;
    case IOContext::Kind::Checksum: TRY(checksum_buffer(*buffer)); break;
    case IOContext::Kind::None: break;
  }
  return file_->pwrite(pos, std::move(buffer), std::move(c));
}

std::optional<Result<int64_t>> DatabaseFile::write_page_now(size_t page_idx, std::span<const uint8_t> bytes,
                                                            const IOContext& io_ctx) {
  if (io_ctx.kind() != IOContext::Kind::None) return std::nullopt;
  VANTU_ASSERT(page_idx > 0, "page_idx > 0");
  check_write_size(bytes.size());
  uint64_t pos = 0;
  if (__builtin_mul_overflow(uint64_t(page_idx - 1), uint64_t(bytes.size()), &pos))
    return Result<int64_t>(make_error(NerthError::IntegerOverflow()));
  return file_->pwrite_now(pos, bytes);
}

Result<Completion> DatabaseFile::write_pages(size_t first_page_idx, size_t page_size, BufferList buffers,
                                             const IOContext& io_ctx, Completion c) {
  VANTU_ASSERT(first_page_idx > 0, "first_page_idx > 0");
  VANTU_ASSERT(page_size >= 512, "page_size >= 512");
  VANTU_ASSERT(page_size <= 65536, "page_size <= 65536");
  VANTU_ASSERT((page_size & (page_size - 1)) == 0, "page_size & (page_size - 1) == 0");
  uint64_t pos = TRY(page_offset(first_page_idx, page_size));
  switch (io_ctx.kind()) {
    case IOContext::Kind::Encryption:
      for (size_t i = 0; i < buffers.size(); ++i)
        buffers[i] = TRY(encrypt_buffer(first_page_idx + i, *buffers[i], *io_ctx.encryption_context()));
      break;
    case IOContext::Kind::Checksum:
      for (const auto& b : buffers) TRY(checksum_buffer(*b));
      break;
    case IOContext::Kind::None: break;
  }
  return file_->pwritev(pos, std::move(buffers), std::move(c));
}

Result<Completion> DatabaseFile::sync(Completion c, SyncKind kind) { return file_->sync(std::move(c), kind); }

Result<uint64_t> DatabaseFile::size() { return file_->size(); }

Result<Completion> DatabaseFile::truncate(uint64_t len, Completion c) { return file_->truncate(len, std::move(c)); }

}  // namespace vantu::core::storage
