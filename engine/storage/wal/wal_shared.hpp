// The shared state of one database's write-ahead log within this process (`WalFileShared`):
// the published log position, the current header, the frame index, the WAL locks, and the
// recovery scan that builds it at open.
//
// Invariants:
//   1. The frame index holds only frames of the current log generation; a page's frame list is
//      ascending. Recovery puts only committed frames into it.
//   2. `max_frame`, `last_checksum` and `transaction_count` change together under the state lock
//      held exclusively (a commit is published atomically); `nbackfills` ≤ `max_frame`.
//   3. Read marks 1..4 carry the `max_frame` of the readers holding them (0xFFFFFFFF: unused);
//      read mark 0 is held by readers that need nothing from the log.
//   4. Once a commit could not be made unreplayable, `write_refusal` is set and every later write
//      is refused until the database is reopened.
// Ownership: the database keeps it; every connection's coordination object holds a shared handle.
// Thread-safety: the state lock (shared for reads) guards `last_checksum`; the header and the
// frame index each sit behind their own small mutex; everything else is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/types/io_result.hpp"
#include "engine/storage/wal/frame_index.hpp"
#include "engine/storage/wal/rw_lock.hpp"
#include "engine/storage/wal/wal_format.hpp"

namespace vantu::core::storage::wal {

// A reader's view of the log.
struct WalSnapshot {
  uint64_t max_frame = 0;
  uint64_t nbackfills = 0;
  Checksum last_checksum{0, 0};
  uint64_t transaction_count = 0;
  uint32_t checkpoint_seq = 0;
  bool operator==(const WalSnapshot&) const = default;
};

// Up to which frame this process's frame index is complete for one log generation; consulted only
// while the coordination file's frame index has overflowed.
struct OverflowFallbackCoverage {
  uint64_t max_frame = 0;
  uint32_t checkpoint_seq = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  bool present = false;
};

// The coordination file beside a log: the log's path without a trailing "-wal", then "-vshm".
std::string coordination_path_for_wal_path(std::string_view wal_path);

class WalFileShared;
class BuildSharedWal;
// What starting to open a log gives: the finished state (no log, or nothing to read), or a scan
// to drive.
using OpenSharedWal = std::variant<std::shared_ptr<WalFileShared>, BuildSharedWal>;

class WalFileShared {
 public:
  // A database without a log.
  static std::shared_ptr<WalFileShared> new_noop();
  // Opens the log file beside a database and scans it (blocking). A read-only open of a missing
  // file gives the no-op state.
  static Result<std::shared_ptr<WalFileShared>> open_shared_if_exists(const std::shared_ptr<IO>& io,
                                                                      std::string_view wal_path, OpenFlags flags);
  // The same without blocking: opens the file and starts its scan, which the caller polls.
  static Result<OpenSharedWal> open_shared_if_exists_begin(const std::shared_ptr<IO>& io, std::string_view wal_path,
                                                           OpenFlags flags);
  // Scans an open log file: the header, then every frame in order up to the first invalid one;
  // only frames covered by a commit frame count.
  static Result<std::shared_ptr<WalFileShared>> build_shared_wal(std::shared_ptr<File> file, IO& io);

  bool enabled() const { return enabled_; }
  bool loaded() const { return loaded_; }
  // Built by scanning the log rather than adopted from the coordination file.
  bool built_from_scan() const { return built_from_scan_; }
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }
  WalSnapshot load_snapshot() const;
  WalHeader header() const;
  const std::shared_ptr<File>& file() const { return file_; }
  // Taken shared by every read transaction (under the state lock held shared), exclusively by an
  // in-place VACUUM.
  VantuRwLock& vacuum_lock() { return vacuum_lock_; }
  std::shared_mutex& state_lock() const { return state_lock_; }
  // Read marks 0..4, the write lock and the checkpoint lock, for the coordination objects.
  VantuRwLock& read_mark(size_t i) { return read_locks_[i]; }
  VantuRwLock& write_lock() { return write_lock_; }
  VantuRwLock& checkpoint_lock() { return checkpoint_lock_; }

 private:
  friend class BuildSharedWal;
  friend struct StreamingWalReader;
  friend class InProcessWalCoordination;
  friend class ShmWalCoordination;
  WalFileShared();

  mutable std::shared_mutex state_lock_;
  mutable std::mutex header_lock_;
  WalHeader header_{};
  // header_.page_size, stored with it under header_lock_ by the in-process paths that set it (the
  // scan at open and the first header's preparation; it never changes once set): a frame read that
  // misses the cache takes it from here.
  std::atomic<uint32_t> page_size_{0};
  std::atomic<uint64_t> max_frame_{0};
  std::atomic<uint64_t> nbackfills_{0};
  std::atomic<uint64_t> transaction_count_{0};
  Checksum last_checksum_{0, 0};
  bool enabled_ = false;
  bool loaded_ = false;
  bool built_from_scan_ = false;
  std::atomic<bool> initialized_{false};
  mutable std::mutex frame_cache_lock_;
  FrameIndex frame_cache_;
  // Which pages may have a frame in the frame index: bit `page mod 4096`, set (under the frame-index
  // mutex) before a frame of the page is appended, and cleared only when the index is emptied. A
  // clear bit means the page has no frame at all, so a page read that misses the cache learns that
  // without the mutex (InProcessWalCoordination::find_frame says why that is safe).
  std::array<std::atomic<uint64_t>, 64> frame_page_filter_{};
  void note_frame_page(uint64_t page) {
    frame_page_filter_[(page >> 6) & 63].fetch_or(uint64_t{1} << (page & 63), std::memory_order_relaxed);
  }
  bool may_have_frame(uint64_t page) const {
    return (frame_page_filter_[(page >> 6) & 63].load(std::memory_order_relaxed) >> (page & 63) & 1) != 0;
  }
  void clear_frame_pages() {
    for (auto& w : frame_page_filter_) w.store(0, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> max_cached_frame_{0};
  mutable std::mutex coverage_lock_;
  OverflowFallbackCoverage overflow_fallback_coverage_;
  std::shared_ptr<File> file_;
  std::array<VantuRwLock, 5> read_locks_{VantuRwLock(0), VantuRwLock(0), VantuRwLock(VantuRwLock::kUnused),
                                         VantuRwLock(VantuRwLock::kUnused), VantuRwLock(VantuRwLock::kUnused)};
  VantuRwLock vacuum_lock_;
  VantuRwLock write_lock_;
  VantuRwLock checkpoint_lock_;
  std::atomic<uint32_t> checkpoint_epoch_{0};
  // Set when a failed commit could not be made unreplayable (under state_lock_), and whether it is:
  // every frame write asks, and finds it unset without taking the lock.
  std::optional<std::string> write_refusal_;
  std::atomic<bool> writes_refused_{false};
};

struct StreamingWalReader;

// The recovery scan of one log file, resumable: each poll issues at most one read and returns it
// pending, or returns the finished state.
//   ReadHeader -> WaitHeader -> (ReadChunk -> WaitChunk)* -> Done
// The header (invalid or short: an empty log), then chunks of up to 16 MiB of whole frames, up to
// the first frame with page number 0, foreign salts or a wrong checksum, or the end of the file;
// frames count once a commit frame covers them. A failed read fails the poll (the log is not
// cut short at a read error: its committed frames past that point would be overwritten).
// The state is published only once Done; the scan belongs to the thread that polls it.
class BuildSharedWal {
 public:
  enum class Phase : uint8_t { ReadHeader, WaitHeader, ReadChunk, WaitChunk, Done };

  // Reads the file's size; a file shorter than a header is an empty log at once (Done).
  static Result<BuildSharedWal> begin(std::shared_ptr<File> file);
  Result<IOResult<std::shared_ptr<WalFileShared>>> poll();
  Phase phase() const { return phase_; }

  BuildSharedWal(BuildSharedWal&&) noexcept;
  BuildSharedWal& operator=(BuildSharedWal&&) noexcept;
  ~BuildSharedWal();

 private:
  BuildSharedWal();
  // Keeps the frames up to the last commit seen; sets the published fields.
  void finalize_loading();

  Phase phase_ = Phase::ReadHeader;
  std::shared_ptr<WalFileShared> shared_;
  std::unique_ptr<StreamingWalReader> reader_;
  uint64_t file_size_ = 0;
  std::optional<Completion> inflight_;
  std::shared_ptr<Buffer> inflight_buffer_;
  std::shared_ptr<int64_t> inflight_bytes_;
  uint64_t chunk_start_ = 0;
};

}  // namespace vantu::core::storage::wal
