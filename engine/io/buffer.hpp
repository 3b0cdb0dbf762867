// I/O buffers: every byte read or written through a File travels in a Buffer, shared by reference
// count (std::shared_ptr<Buffer>) between the page cache, the log and the back end filling or
// draining it. Heap blocks of a page and of a log frame (page + 24 bytes) are recycled through a
// per-thread cache instead of being freed.
//
// Invariants:
//   1. A buffer's length never changes; Shared buffers are never written.
//   2. A recycled block is handed out without being cleared; new blocks are zero-filled.
//   3. Each thread's cache keeps at most 256 blocks of each of its two sizes.
// Ownership: a Buffer owns its heap block (given back to the dropping thread's cache), its shared
// bytes reference, or its arena slot (given back to the arena).
// Thread-safety: a Buffer has no lock; whoever writes into it must be its only writer at the time.
// The cache is per thread and needs none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/storage/pager/arena_buffer.hpp"

namespace vantu::core {

// An owned heap block of fixed length.
struct HeapBlock {
  std::unique_ptr<uint8_t[]> data;
  size_t len = 0;
  // A zero-filled block of n bytes (no allocation for n = 0).
  static HeapBlock zeroed(size_t n);
};

// An immutable view of shared bytes: the whole block, or the block from a start offset.
class SharedBufferData {
 public:
  explicit SharedBufferData(std::shared_ptr<const std::vector<uint8_t>> data) : data_(std::move(data)) {}
  // The block from start to its end; start beyond the block is a programming error.
  static SharedBufferData new_view(std::shared_ptr<const std::vector<uint8_t>> data, size_t start);
  std::span<const uint8_t> as_slice() const;
  size_t len() const { return as_slice().size(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> data_;
  size_t start_ = 0;
};

class Buffer {
 public:
  enum class Kind : uint8_t { Heap = 0, Shared = 1, HeapView = 2, Pooled = 3 };

  // Heap buffer owning exactly these bytes.
  explicit Buffer(std::vector<uint8_t> bytes);
  explicit Buffer(HeapBlock block);
  static Buffer new_shared(SharedBufferData data);
  static Buffer new_heap_view(HeapBlock block, size_t start);
  static Buffer new_pooled(ArenaBuffer slot);
  // A heap buffer of size bytes from the thread's cache, or newly allocated and zero-filled.
  static Buffer new_temporary(size_t size);

  Buffer(Buffer&& o) noexcept
      : v_(std::move(o.v_)), data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Buffer& operator=(Buffer&&) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  // The bytes, read through a pointer kept beside the variant (no dispatch per access).
  std::span<const uint8_t> as_slice() const { return {data_, len_}; }
  // Writable view; a programming error for Shared ("Buffer::Shared is immutable").
  std::span<uint8_t> as_mut_slice() {
    if (v_.index() == 1) [[unlikely]]
      shared_write_failed();
    return {data_, len_};
  }
  const uint8_t* as_ptr() const { return data_; }
  uint8_t* as_mut_ptr() { return as_mut_slice().data(); }
  // The arena id of a pooled buffer (its fixed-buffer index), none otherwise.
  std::optional<uint32_t> fixed_id() const;

  std::string debug_string() const;

 private:
  struct HeapView {
    size_t start;
    HeapBlock block;
  };
  void release();
  // Points data_ and len_ at the bytes the variant holds.
  void refresh_view();
  [[noreturn]] static void shared_write_failed();
  std::variant<HeapBlock, SharedBufferData, HeapView, ArenaBuffer> v_;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// Builds a shared Buffer handle.
inline std::shared_ptr<Buffer> make_buffer(Buffer b) { return std::make_shared<Buffer>(std::move(b)); }

// The per-thread cache of page and frame sized heap blocks.
class TempBufferCache {
 public:
  static constexpr size_t kLimit = 256;
  static constexpr size_t kFrameHeader = 24;

  TempBufferCache();
  // Takes a cached block of exactly n bytes, if one of the two cached sizes has one.
  std::optional<HeapBlock> take(size_t n);
  // Keeps a block of page or frame size while its list has room; frees it otherwise.
  void return_buffer(HeapBlock block, size_t size);
  // Frees every cached block and caches blocks of page_size and page_size + 24 from now on.
  void reset(size_t page_size);

  size_t page_size() const { return page_size_; }
  size_t cached_pages() const { return pages_.size(); }
  size_t cached_frames() const { return frames_.size(); }

  // The calling thread's cache; null once it has been destroyed during thread exit.
  static TempBufferCache* current();

 private:
  std::vector<HeapBlock> pages_;
  std::vector<HeapBlock> frames_;
  size_t page_size_ = 4096;
};

}  // namespace vantu::core
