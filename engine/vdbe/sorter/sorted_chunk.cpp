// Writing and reading back the sorter's sorted runs.
#include "engine/vdbe/sorter/sorted_chunk.hpp"

#include <cstring>

#include "engine/assert.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core {

namespace {

// A buffer of n bytes that is filled before any of its bytes is read (a run's bytes written into
// it, or a read landing in it): a cached block of that size, or a new one left unfilled.
std::shared_ptr<Buffer> unfilled_buffer(size_t n) {
  if (TempBufferCache* cache = TempBufferCache::current())
    if (auto block = cache->take(n)) return make_buffer(Buffer(std::move(*block)));
  if (n == 0) return make_buffer(Buffer(HeapBlock{}));
  return make_buffer(Buffer(HeapBlock{std::make_unique_for_overwrite<uint8_t[]>(n), n}));
}

}  // namespace

std::vector<uint8_t> encode_sorted_run(std::span<const std::span<const uint8_t>> records) {
  size_t size = 0;
  for (auto r : records) size += varint_len(r.size()) + r.size();
  std::vector<uint8_t> out(size);
  size_t pos = 0;
  for (auto r : records) {
    pos += write_varint_unchecked(out.data() + pos, r.size());
    if (!r.empty()) std::memcpy(out.data() + pos, r.data(), r.size());
    pos += r.size();
  }
  return out;
}

SortedChunk::SortedChunk(std::shared_ptr<File> file, uint64_t start_offset, size_t buffer_size)
    : file_(std::move(file)), start_offset_(start_offset), buffer_size_(buffer_size), shared_(std::make_shared<Shared>()) {}

SortedChunkIOState SortedChunk::io_state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->io_state;
}

size_t SortedChunk::buffer_size() const { return buffer_size_; }

Result<Completion> SortedChunk::write(std::span<const std::span<const uint8_t>> records) {
  uint64_t size = 0;
  for (auto r : records) size += varint_len(r.size()) + r.size();
  return write(records.size(), size, [&](size_t i) { return records[i]; });
}

Result<std::shared_ptr<Buffer>> SortedChunk::begin_write(uint64_t size) {
  {
    std::lock_guard lock(shared_->mutex);
    VANTU_ASSERT(shared_->io_state == SortedChunkIOState::None, "a sorted run is written once");
    shared_->io_state = SortedChunkIOState::WaitingForWrite;
  }
  chunk_size_ = size;
  return unfilled_buffer(static_cast<size_t>(size));
}

Result<Completion> SortedChunk::submit_write(std::shared_ptr<Buffer> buf) {
  auto shared = shared_;
  const uint64_t size = chunk_size_;
  Completion c = Completion::new_write([shared, size](CompletionOutcome o) {
    std::lock_guard lock(shared->mutex);
    shared->io_state = (!o.has_value() || uint64_t(*o) < size) ? SortedChunkIOState::WriteError
                                                                : SortedChunkIOState::WriteComplete;
  });
  auto r = file_->pwrite(start_offset_, std::move(buf), c);
  if (!r) {
    std::lock_guard lock(shared_->mutex);
    shared_->io_state = SortedChunkIOState::WriteError;
    return make_error(std::move(r).error());
  }
  return *r;
}

Result<std::optional<Completion>> SortedChunk::read() {
  size_t n = 0;
  uint64_t offset = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // The buffer is made by the first read: a run waiting for the merge holds no memory.
    if (shared_->buffer.size() != buffer_size_) shared_->buffer.resize(buffer_size_);
    size_t free = shared_->buffer.size() - shared_->buffer_len;
    uint64_t remaining = chunk_size_ - shared_->total_bytes_read;
    n = static_cast<size_t>(std::min<uint64_t>(free, remaining));
    if (n == 0) {
      if (remaining == 0) shared_->io_state = SortedChunkIOState::ReadEOF;
      return std::optional<Completion>();
    }
    shared_->io_state = SortedChunkIOState::WaitingForRead;
    offset = start_offset_ + shared_->total_bytes_read;
  }
  auto buf = unfilled_buffer(n);
  auto shared = shared_;
  uint64_t size = chunk_size_;
  Completion c = Completion::new_read(buf, [shared, size](ReadOutcome o) -> std::optional<CompletionError> {
    if (!o.has_value()) return std::nullopt;
    std::lock_guard lock(shared->mutex);
    auto k = static_cast<size_t>(std::max<int64_t>(o->bytes_read, 0));
    k = std::min({k, o->buffer->len(), shared->buffer.size() - shared->buffer_len});
    if (k == 0) {
      shared->empty_read = true;
      shared->io_state = SortedChunkIOState::ReadEOF;
      return std::nullopt;
    }
    std::memcpy(shared->buffer.data() + shared->buffer_len, o->buffer->as_ptr(), k);
    shared->buffer_len += k;
    shared->total_bytes_read += k;
    shared->io_state = shared->total_bytes_read == size ? SortedChunkIOState::ReadEOF : SortedChunkIOState::ReadComplete;
    return std::nullopt;
  });
  Completion started = TRY(file_->pread(offset, c));
  return std::optional<Completion>(started);
}

std::optional<std::pair<size_t, size_t>> SortedChunk::next_entry() const {
  if (pos_ >= avail_) return std::nullopt;
  const uint8_t* data = shared_->buffer.data();
  uint64_t len = 0;
  const size_t k = read_varint_raw(data + pos_, avail_ - pos_, &len);
  // Cut off (or bad): judged once the run is fully read.
  if (k == 0 || len > avail_ - pos_ - k) return std::nullopt;
  return std::pair<size_t, size_t>{pos_ + k, static_cast<size_t>(len)};
}

void SortedChunk::refresh_avail() {
  std::lock_guard lock(shared_->mutex);
  avail_ = shared_->buffer_len;
}

void SortedChunk::compact() {
  auto& s = *shared_;
  ahead_.reset();
  if (pos_ == 0) return;
  kept_ = false;
  std::memmove(s.buffer.data(), s.buffer.data() + pos_, s.buffer_len - pos_);
  s.buffer_len -= pos_;
  avail_ = s.buffer_len;
  pos_ = 0;
}

Result<IOResult<std::optional<std::span<const uint8_t>>>> SortedChunk::next_record() {
  using R = IOResult<std::optional<std::span<const uint8_t>>>;
  for (;;) {
    if (pending_read_) {
      if (!pending_read_->finished()) return R::IO(*pending_read_);
      auto err = pending_read_->get_error();
      pending_read_.reset();
      if (err) return make_error(NerthError::CompletionError(*err));
    }
    // Entries are taken from the buffer one at a time, where they lie: the buffer is all a run
    // holds in memory. No read is in flight here (a call waits for it first), so nothing moves the
    // bytes until the next call.
    // The entry found by the last call's look ahead is taken as it was found.
    auto e = ahead_;
    ahead_.reset();
    if (!e) e = next_entry();
    if (!e) {
      refresh_avail();
      e = next_entry();
    }
    if (e) {
      std::span<const uint8_t> rec(shared_->buffer.data() + e->first, e->second);
      pos_ = e->first + e->second;
      // Reads land past every entry taken: the record returned before this one stays where it lies
      // unless the buffer is compacted or the copy below replaces it.
      previous_kept_ = kept_;
      kept_ = true;
      if ((ahead_ = next_entry())) return R::Done(rec);
      refresh_avail();
      if ((ahead_ = next_entry())) return R::Done(rec);
      // The last whole entry in the buffer. When bytes of the run are still to be read, the unread
      // bytes move to the front and the next read is requested at once, to land while the caller
      // uses this record: the record is copied out first.
      bool more_to_read;
      {
        std::lock_guard lock(shared_->mutex);
        more_to_read = shared_->total_bytes_read < chunk_size_;
        if (more_to_read) {
          previous_kept_ = false;
          try {
            current_.assign(rec.begin(), rec.end());
          } catch (const std::bad_alloc&) {
            return make_error(NerthError::OutOfMemory());
          }
          compact();
          kept_ = true;  // the record returned is the copy, which only the next copy replaces
        }
      }
      if (!more_to_read) return R::Done(rec);
      // Read ahead while the caller consumes this record; awaited on the next call.
      auto c = TRY(read());
      if (c && (!c->finished() || !c->succeeded())) pending_read_ = std::move(*c);
      return R::Done(std::span<const uint8_t>(current_));
    }
    bool all_read, empty_read, leftover;
    bool invalid_varint = false;
    {
      std::lock_guard lock(shared_->mutex);
      compact();
      avail_ = shared_->buffer_len;
      all_read = shared_->total_bytes_read == chunk_size_;
      empty_read = shared_->empty_read;
      leftover = shared_->buffer_len > 0;
      if (leftover) {
        uint64_t len = 0;
        invalid_varint = read_varint_raw(shared_->buffer.data(), shared_->buffer_len, &len) == 0;
      }
    }
    if (all_read) {
      if (!leftover) return R::Done(std::optional<std::span<const uint8_t>>());
      return make_error(corrupt(invalid_varint ? "Invalid varint" : "Incomplete record"));
    }
    if (empty_read) return make_error(corrupt("Incomplete record"));
    auto c = TRY(read());
    // With bytes left and nothing parsable the buffer is not full (invariant 1); a full one means
    // an entry longer than any record written: the run is damaged.
    if (!c) return make_error(corrupt("Incomplete record"));
    pending_read_ = std::move(*c);
  }
}

}  // namespace vantu::core
