// Coordination of one database's write-ahead log across processes (`ShmWalCoordination`): the
// process-local half (an InProcessWalCoordination over this process's WalFileShared) kept in step
// with the authority, the mapped coordination file that every process shares. Also the WAL open
// path of such a database: building the process's shared state from the coordination file when
// it provably matches the log, else by scanning the log, and making connection handles.
//
// Lock order: cross-process checkpoint lock, cross-process writer lock, local checkpoint lock,
// local read mark 0, local write lock. The published state in the file is what counts:
// snapshots are taken from it and validated against it.
//
// Invariants:
//   1. Every read transaction, read mark 0 included, is registered in a reader slot pinning its
//      `max_frame`; a checkpoint in any process never copies past the smallest pinned frame and
//      the log never restarts while a slot is active, so no process's reads change under it.
//   2. A reader's snapshot is validated against the published state after its slot is visible,
//      so a checkpoint that could not see the slot has not moved past it.
//   3. An opener alone rebuilds the published state from a scan of the log; an opener with
//      company adopts the live published state.
// Ownership: one per connection; all of a process's share its WalFileShared and the mapping.
// Thread-safety: any operation from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/wal/coordination.hpp"
#include "engine/storage/wal/shm_file.hpp"
#include "engine/storage/wal/wal_shared.hpp"

namespace vantu::core::storage::pager {
class BufferPool;
}

namespace vantu::core::storage::wal {

class WalFile;
class ShmAuthorityOpen;

class ShmWalCoordination final : public WalCoordination {
 public:
  ShmWalCoordination(std::shared_ptr<WalFileShared> shared, std::shared_ptr<MappedSharedWalCoordination> authority);
  ~ShmWalCoordination() override;

  // ---- The WAL open path of a database shared by several processes ----
  // The process's shared log state: adopted from the coordination file when the log provably
  // matches its published state (and another process is live), else scanned from the log. A
  // read-only open of a missing log gives the no-op state. Blocking: drives ShmAuthorityOpen to
  // its end, waiting on each read.
  static Result<std::shared_ptr<WalFileShared>> open_shared_from_authority_if_exists(
      const std::shared_ptr<IO>& io, std::string_view wal_path, OpenFlags flags,
      MappedSharedWalCoordination& authority, DatabaseStorage* db);
  // A connection's handle coordinated across processes, reconciled with the published state.
  static std::shared_ptr<WalFile> new_with_shared_coordination(std::shared_ptr<IO> io,
                                                               std::shared_ptr<WalFileShared> shared,
                                                               std::shared_ptr<MappedSharedWalCoordination> authority,
                                                               std::shared_ptr<pager::BufferPool> pool = nullptr);

  // ---- Keeping the halves in step ----
  SharedWalCoordinationHeader local_authority_snapshot() const;
  void sync_authority_from_local();
  void sync_local_from_authority(const SharedWalCoordinationHeader& h);
  void sync_authority_frames_from_local();
  bool authority_frame_index_matches_local_wal_scan(uint64_t max_frame) const;

  // ---- WalCoordination ----
  std::string debug_string() const override;
  WalSnapshot load_snapshot() const override;
  Result<void> ensure_local_frame_cache_covers(const WalSnapshot& snapshot) override;
  void publish_commit(uint64_t max_frame, Checksum last_checksum, uint64_t transaction_count) override;
  void publish_backfill(uint64_t nbackfills) override;
  Result<std::optional<Completion>> install_durable_backfill_proof(uint64_t nbackfills, DatabaseIdentity identity,
                                                                  SyncKind kind) override;
  std::optional<uint64_t> find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                     std::optional<uint64_t> watermark) const override;
  std::vector<std::pair<uint64_t, uint64_t>> iter_latest_frames(uint64_t min_frame, uint64_t max_frame) const override;
  uint32_t checkpoint_epoch() const override;
  uint32_t bump_checkpoint_epoch() override;
  std::optional<WalReadLock> try_begin_read_tx(const WalSnapshot& snapshot) override;
  void end_read_tx(WalReadLock lock) override;
  bool try_begin_write_tx() override;
  void end_write_tx() override;
  Result<bool> acquire_checkpoint_guard(const CheckpointMode& mode) override;
  bool read_mark0_has_readers() const override;
  Result<bool> acquire_vacuum_checkpoint_guard_from_held_lock() override;
  void release_checkpoint_guard(bool write_lock_held) override;
  uint64_t determine_max_safe_checkpoint_frame(uint64_t max_frame) override;
  std::optional<uint64_t> min_pinned_read_frame() const override;
  Result<WalSnapshot> begin_restart(IO& io) override;
  void end_restart() override;
  Result<std::optional<WalSnapshot>> try_restart_log_for_write(IO& io) override;
  Result<std::shared_ptr<File>> prepare_truncate() override { return fallback_.prepare_truncate(); }
  WalHeader wal_header() const override;
  Result<std::shared_ptr<File>> wal_file() const override { return fallback_.wal_file(); }
  std::shared_ptr<WalFileShared> shared_wal_state() const override { return shared_; }
  bool wal_is_initialized() const override;
  std::optional<WalHeader> prepare_wal_header(IO& io, uint16_t page_size_field) override;
  void mark_initialized() override { fallback_.mark_initialized(); }
  void cache_frame(uint64_t page, uint64_t frame) override;
  void rollback_cache(uint64_t max_frame) override;
  bool should_checkpoint_on_close() const override { return authority_->is_alone(); }
  std::optional<std::string> write_refusal() const override { return fallback_.write_refusal(); }
  void refuse_writes(std::string reason) override { fallback_.refuse_writes(std::move(reason)); }

  const std::shared_ptr<MappedSharedWalCoordination>& authority() const { return authority_; }
  // The reader slot of the current read transaction, if any.
  std::optional<SharedReaderSlot> active_reader() const;

 private:
  friend class ShmAuthorityOpen;
  // Stamps a scanned state's frame cache as complete for its generation.
  static std::shared_ptr<WalFileShared> mark_scan_coverage(std::shared_ptr<WalFileShared> s);
  // The process's state taken from the published one without reading the log.
  static std::shared_ptr<WalFileShared> adopted_state(const SharedWalCoordinationHeader& a, std::shared_ptr<File> file,
                                                      uint64_t size);
  // Rebuilds the published state and frame index from this process's scanned state; only for an
  // opener alone (it holds the presence lock exclusively).
  void rebuild_authority_from_scan();
  // Adopts the live published state into the process's state.
  void adopt_authority(const SharedWalCoordinationHeader& a);
  bool matches(const WalSnapshot& s, const SharedWalCoordinationHeader& a, bool read0) const;
  Result<WalSnapshot> restart_ignoring(IO& io, std::optional<uint32_t> own_slot);
  // Fills this process's frame cache from the shared index before `frame` may overflow it.
  void take_over_frame_index(uint64_t frame);

  // Take a published state's counters (under the state lock) and log header fields (under the
  // header lock) into this process's shared log state.
  static void take_published_counters(WalFileShared& shared, const SharedWalCoordinationHeader& h);
  static void take_published_header(WalHeader& hd, const SharedWalCoordinationHeader& h);

  std::shared_ptr<WalFileShared> shared_;
  InProcessWalCoordination fallback_;
  std::shared_ptr<MappedSharedWalCoordination> authority_;
  mutable std::mutex active_reader_lock_;
  std::optional<SharedReaderSlot> active_reader_;
  SharedOwnerRecord owner_;
};

// The WAL open path of a database shared by several processes, one read at a time: `poll` issues
// at most one read per call and returns it pending, or the finished state. An opener alone scans
// the log and rebuilds the published state from it; an opener with company checks the log's
// header, its last frame and (with backfilled frames) the database header against the published
// state, and adopts that state when everything matches, else scans the log.
// Ownership: the caller keeps `authority` and `db` alive until the open is finished.
// Thread-safety: one thread polls.
class ShmAuthorityOpen {
 public:
  static Result<ShmAuthorityOpen> begin(const std::shared_ptr<IO>& io, std::string_view wal_path, OpenFlags flags,
                                        MappedSharedWalCoordination& authority, DatabaseStorage* db);
  Result<IOResult<std::shared_ptr<WalFileShared>>> poll();

  ShmAuthorityOpen(ShmAuthorityOpen&&) noexcept = default;
  ShmAuthorityOpen& operator=(ShmAuthorityOpen&&) noexcept = default;

 private:
  enum class Phase : uint8_t { CheckHeader, CheckLastFrame, CheckTrust, CheckIdentity, Adopt, Scan, Done };
  ShmAuthorityOpen() = default;
  // Issues a read of `length` bytes at `offset` of the log (or of the database header when
  // `from_db`); true once it has landed, with its bytes in `landed_`.
  Result<bool> read_step(uint64_t offset, size_t length, bool from_db);
  // Starts the scan of the opened log.
  Result<void> fall_back_to_scan();

  Phase phase_ = Phase::Done;
  bool exclusive_ = false;
  MappedSharedWalCoordination* authority_ = nullptr;
  DatabaseStorage* db_ = nullptr;
  SharedWalCoordinationHeader a_{};
  std::shared_ptr<File> file_;
  uint64_t size_ = 0;
  std::optional<BuildSharedWal> scan_;
  std::shared_ptr<WalFileShared> result_;
  std::optional<Completion> inflight_;
  std::shared_ptr<Buffer> inflight_buffer_;
  std::shared_ptr<int64_t> inflight_bytes_;
  std::optional<std::vector<uint8_t>> landed_;
};

}  // namespace vantu::core::storage::wal
