// One sorted run of the external sorter in its temporary file, and the run file format.
//
// Run file: the runs back to back from offset 0, with no header, padding or checksum. A run is its
// records in ascending key order, each written as the record's length L as a SQLite varint
// followed by the L record bytes. Where a run starts and how long it is lives only in its
// SortedChunk.
//
// I/O states of a chunk:
//
//   None --write--> WaitingForWrite --callback--> WriteComplete | WriteError
//   WriteComplete --read--> WaitingForRead --callback--> ReadComplete (k > 0 bytes)
//                                                   \--> ReadEOF (every byte of the run read)
//
// Invariants:
//   1. The read buffer holds at least one whole entry (it is max(page size, largest record + 9)
//      bytes), so a parse of a buffer that starts at an entry boundary and holds the next entry's
//      bytes always yields a record.
//   2. The chunk is exhausted only when every byte of the run has been read and parsed: a short
//      read is followed by another read; a read that returns no byte while bytes remain, or bytes
//      left that do not form a whole entry at the end, are Corrupt, never silently dropped rows.
//   3. A failed read completion is returned as its error by the next call, never waited on again.
// The callbacks touch only the shared part behind its mutex. Owned by one sorter; one thread at a
// time drives it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/assert.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"

namespace vantu::core {

enum class SortedChunkIOState : uint8_t {
  WaitingForRead = 0,
  ReadComplete = 1,
  WaitingForWrite = 2,
  WriteComplete = 3,
  WriteError = 4,
  ReadEOF = 5,
  None = 6,
};

// The bytes of one run: each record's length varint, then its bytes.
std::vector<uint8_t> encode_sorted_run(std::span<const std::span<const uint8_t>> records);

class SortedChunk {
 public:
  SortedChunk(std::shared_ptr<File> file, uint64_t start_offset, size_t buffer_size);

  // Builds the run's bytes from `records` (in sorted order) and requests one positional write of
  // them. Called once, on a fresh chunk.
  Result<Completion> write(std::span<const std::span<const uint8_t>> records);
  // The same, the records given by their position: `record_at(i)` (a span of bytes) for i below
  // `count`, `size` the bytes of the whole run (each record's length varint and its bytes).
  template <class RecordAt>
  Result<Completion> write(size_t count, uint64_t size, const RecordAt& record_at);

  // The run's next record in file order; none once the whole run has been read and taken. The
  // bytes stay valid until the next call: they are read where they lie in the run's buffer, and
  // copied out only when the buffer must move them to make room for the next read.
  Result<IOResult<std::optional<std::span<const uint8_t>>>> next_record();
  // Whether the record the call before the last one returned still lies where it was returned,
  // its bytes unchanged (the buffer neither moved them nor copied another record over them), so
  // that a caller may compare it with the last one.
  bool previous_kept() const { return previous_kept_; }

  SortedChunkIOState io_state() const;
  uint64_t start_offset() const { return start_offset_; }
  uint64_t chunk_size() const { return chunk_size_; }
  size_t buffer_size() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<uint8_t> buffer;  // buffer_size_ bytes from the first read on
    size_t buffer_len = 0;
    uint64_t total_bytes_read = 0;
    bool empty_read = false;  // a read returned no byte while bytes remained
    SortedChunkIOState io_state = SortedChunkIOState::None;
  };

  // Marks the chunk as being written; the buffer of `size` bytes the records go into.
  Result<std::shared_ptr<Buffer>> begin_write(uint64_t size);
  // Requests the positional write of the run's bytes.
  Result<Completion> submit_write(std::shared_ptr<Buffer> buf);
  // Requests the next read into the free part of the buffer; none when nothing is to be read.
  Result<std::optional<Completion>> read();
  // The next whole entry among the first avail_ bytes of the buffer from pos_: (offset of its
  // record, its length). Bytes below the shared length are never written by a read landing, so
  // they are parsed without the mutex.
  std::optional<std::pair<size_t, size_t>> next_entry() const;
  // Takes the shared length of the buffer into avail_.
  void refresh_avail();
  // Moves the bytes from pos_ on to the front of the buffer. Under the shared mutex.
  void compact();

  std::shared_ptr<File> file_;
  uint64_t start_offset_ = 0;
  uint64_t chunk_size_ = 0;
  size_t buffer_size_ = 0;
  std::shared_ptr<Shared> shared_;
  size_t pos_ = 0;  // the next entry's offset in the buffer
  size_t avail_ = 0;  // bytes of the buffer known to hold read bytes (at most the shared length)
  // The whole entry at pos_ when next_record has already found it (its record's offset and
  // length); reset whenever the buffer's bytes move.
  std::optional<std::pair<size_t, size_t>> ahead_;
  std::vector<uint8_t> current_;  // the record next_record returned last, when it was copied out
  // No byte of the record returned last has moved or been overwritten since it was returned.
  bool kept_ = true;
  bool previous_kept_ = false;  // kept_ as it stood when the last record was returned
  std::optional<Completion> pending_read_;
};

template <class RecordAt>
Result<Completion> SortedChunk::write(size_t count, uint64_t size, const RecordAt& record_at) {
  auto buf = TRY(begin_write(size));
  uint8_t* out = buf->as_mut_ptr();
  uint64_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> r = record_at(i);
    VANTU_ASSERT(pos + varint_len(r.size()) + r.size() <= size, "a sorted run's records fit its size");
    pos += write_varint_unchecked(out + pos, r.size());
    if (!r.empty()) std::memcpy(out + pos, r.data(), r.size());
    pos += r.size();
  }
  VANTU_ASSERT(pos == size, "a sorted run's records fill its size");
  return submit_write(std::move(buf));
}

}  // namespace vantu::core
