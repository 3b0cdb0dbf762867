// The write-ahead log of one database within this process: the shared log state
// (`WalFileShared`, one per database, built by scanning the log at open) and one connection's
// handle on it (`WalFile`) with its read snapshot and write lock.
//
// Invariants:
//   1. The frame index holds only committed frames of the current log generation; a page's frame
//      list is ascending. A reader sees exactly the frames up to its snapshot's `max_frame`.
//   2. `max_frame` and `last_checksum` move together, under the state's mutex, only when a commit
//      is published or the log is rebuilt; a commit becomes visible atomically.
//   3. At most one connection holds the write lock. A writer's snapshot is the newest commit: a
//      connection whose snapshot is older gets BusySnapshot and never appends.
//   4. A commit whose frames could not be made durable is never published and, once the process
//      has found out, is made unreplayable (its first frame's page number is zeroed and synced).
//      When even that fails the log refuses every further write until the database is reopened.
// Ownership: the database keeps the shared state; each connection owns its WalFile, which holds
// a shared reference to it. Thread-safety: the shared state is guarded by one mutex; a WalFile is
// used by one connection at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/wal/wal_format.hpp"

namespace vantu::core::storage::wal {

enum class SyncMode : uint8_t { Off = 0, Normal = 1, Full = 2 };

// A reader's view of the log.
struct WalSnapshot {
  uint64_t max_frame = 0;
  uint64_t nbackfills = 0;
  Checksum last_checksum{0, 0};
  uint32_t checkpoint_seq = 0;
  uint64_t transaction_count = 0;
  bool operator==(const WalSnapshot&) const = default;
};

class WalFileShared {
 public:
  // A database without a log.
  static std::shared_ptr<WalFileShared> new_noop();
  // Opens the log file beside a database and scans it (blocking). A read-only open of a missing
  // file gives the no-op state.
  static Result<std::shared_ptr<WalFileShared>> open_shared_if_exists(const std::shared_ptr<IO>& io,
                                                                      std::string_view wal_path, OpenFlags flags);
  // Scans an open log file: the header, then every frame in order up to the first invalid one;
  // only frames covered by a commit frame count.
  static Result<std::shared_ptr<WalFileShared>> build_shared_wal(std::shared_ptr<File> file, IO& io);

  bool enabled() const { return enabled_; }
  WalSnapshot load_snapshot() const;
  WalHeader header() const;
  bool initialized() const;
  // The newest frame holding `page` at or below `max_frame`, with the frame's position in the
  // index; none when the page is not in the log up to there.
  std::optional<uint64_t> find_frame(uint64_t page, uint64_t max_frame) const;
  const std::shared_ptr<File>& file() const { return file_; }

 private:
  friend class WalFile;
  WalFileShared() = default;

  mutable std::mutex mutex_;
  WalHeader header_{};
  uint64_t max_frame_ = 0;
  uint64_t nbackfills_ = 0;
  uint64_t transaction_count_ = 0;
  Checksum last_checksum_{0, 0};
  bool enabled_ = false;
  bool loaded_ = false;
  bool initialized_ = false;
  std::unordered_map<uint64_t, std::vector<uint64_t>> frame_cache_;
  // Readers per snapshot frame, and the one writer.
  std::unordered_map<uint64_t, uint32_t> readers_;
  bool write_locked_ = false;
  // Set when a failed commit could not be made unreplayable: writes are refused.
  std::optional<std::string> write_refusal_;
  std::shared_ptr<File> file_;
};

// One page of a commit: its number and its full image.
struct CommitPage {
  uint32_t page_number;
  std::span<const uint8_t> image;
};

class WalFile {
 public:
  WalFile(std::shared_ptr<IO> io, std::shared_ptr<WalFileShared> shared);
  ~WalFile();
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;

  // Takes the newest snapshot; true when it differs from the previous one (cached pages of the
  // connection are stale then).
  Result<bool> begin_read_tx();
  void end_read_tx();
  // Takes the write lock: Busy while another connection holds it, BusySnapshot when this
  // connection's snapshot is no longer the newest commit. Requires a read transaction.
  Result<void> begin_write_tx();
  void end_write_tx();
  bool holds_read_lock() const { return reading_; }
  bool holds_write_lock() const { return writing_; }
  const WalSnapshot& snapshot() const { return snapshot_; }

  // The frame of `page` in this connection's snapshot.
  std::optional<uint64_t> find_frame(uint64_t page) const;
  // Reads a frame's page (blocking); the frame header must name `page`.
  Result<std::vector<uint8_t>> read_frame(uint64_t frame, uint32_t page);

  // Appends one transaction (blocking): writes the log header first when this generation has none
  // on disk, then the frames (the last carrying `db_size`), syncs them under Full, and publishes
  // the commit. Requires the write lock. On a failed write or sync nothing is published and the
  // frames are made unreplayable before the error is returned.
  Result<void> commit_frames(std::span<const CommitPage> pages, uint32_t db_size, SyncMode mode);
  // Syncs the log file (blocking).
  Result<void> sync();

 private:
  Result<void> write_header_if_needed(uint32_t page_size);
  // Zeroes the page number of `frame` and syncs; on failure refuses further writes.
  Result<void> disown_frames(uint64_t first_frame, uint32_t page_size);

  std::shared_ptr<IO> io_;
  std::shared_ptr<WalFileShared> shared_;
  WalSnapshot snapshot_{};
  bool have_snapshot_ = false;
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace vantu::core::storage::wal
