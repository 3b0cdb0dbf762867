// Who may read, write and checkpoint a database's write-ahead log (`WalCoordination`), and its
// implementation for connections that all live in this process (`InProcessWalCoordination`).
//
// The protocol: five read marks, one write lock, one checkpoint lock, all try-locks.
//   - A reader pins the newest frame it reads by holding a read mark whose value is at most its
//     snapshot's `max_frame`; read mark 0 means "nothing from the log".
//   - A checkpointer takes the checkpoint lock, then read mark 0 exclusively, then (except a
//     passive checkpoint) the write lock; it never copies frames past the smallest pinned value.
//   - The log restarts at frame 1 only while no reader holds read marks 1..4.
// Invariants:
//   1. No operation waits for a lock or for I/O: refusals are None, false or Busy.
//   2. `try_begin_read_tx` answers with a held lock only when the snapshot is still the published
//      one, so the reader's frames cannot be overwritten while it holds the mark.
// Ownership: each connection's WAL handle holds its own coordination object; all of them share
// one WalFileShared. Thread-safety: any operation from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/util/ascii.hpp"
#include "engine/storage/wal/wal_shared.hpp"

namespace vantu::core::storage::wal {

// The read lock a connection holds: none, read mark 0, or read mark 1..4.
struct WalReadLock {
  enum class Kind : uint8_t { None, Read0, Mark };
  Kind kind = Kind::None;
  uint8_t index = 0;  // 1..4 for Mark
  static WalReadLock none() { return {}; }
  static WalReadLock read0() { return {Kind::Read0, 0}; }
  static WalReadLock mark(uint8_t i) { return {Kind::Mark, i}; }
  bool operator==(const WalReadLock&) const = default;
};

// How far a checkpoint goes; Passive may stop at an inclusive upper frame.
struct CheckpointMode {
  enum class Kind : uint8_t { Passive, Full, Restart, Truncate };
  Kind kind = Kind::Passive;
  std::optional<uint64_t> upper_bound;
  // A mode that holds writers off (all but Passive) gives the readers behind the log's end a short
  // moment to reach it before it settles what it may copy (the automatic checkpoint of a long log).
  bool wait_for_readers = false;
  // "passive", "full", "restart" or "truncate" in any letter case; none for anything else.
  static std::optional<CheckpointMode> from_str(std::string_view text) {
    constexpr std::pair<std::string_view, Kind> names[] = {
        {"passive", Kind::Passive}, {"full", Kind::Full}, {"restart", Kind::Restart}, {"truncate", Kind::Truncate}};
    for (const auto& [name, kind] : names)
      if (eq_ignore_ascii_case(text, name)) return CheckpointMode{kind, std::nullopt};
    return std::nullopt;
  }
};

class WalCoordination {
 public:
  virtual ~WalCoordination() = default;
  virtual std::string debug_string() const = 0;
  virtual WalSnapshot load_snapshot() const = 0;
  // The last commit's frame, as load_snapshot().max_frame reads it.
  virtual uint64_t committed_max_frame() const { return load_snapshot().max_frame; }
  virtual Result<void> ensure_local_frame_cache_covers(const WalSnapshot& snapshot) = 0;
  virtual void publish_commit(uint64_t max_frame, Checksum last_checksum, uint64_t transaction_count) = 0;
  virtual void publish_backfill(uint64_t nbackfills) = 0;
  virtual Result<std::optional<Completion>> install_durable_backfill_proof(uint64_t nbackfills,
                                                                          DatabaseIdentity identity,
                                                                          SyncKind kind) = 0;
  virtual std::optional<uint64_t> find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                             std::optional<uint64_t> watermark) const = 0;
  virtual std::vector<std::pair<uint64_t, uint64_t>> iter_latest_frames(uint64_t min_frame,
                                                                       uint64_t max_frame) const = 0;
  virtual uint32_t checkpoint_epoch() const = 0;
  virtual uint32_t bump_checkpoint_epoch() = 0;
  virtual std::optional<WalReadLock> try_begin_read_tx(const WalSnapshot& snapshot) = 0;
  virtual void end_read_tx(WalReadLock lock) = 0;
  virtual bool try_begin_write_tx() = 0;
  virtual void end_write_tx() = 0;
  virtual Result<bool> acquire_checkpoint_guard(const CheckpointMode& mode) = 0;
  // Whether a reader of the database file alone (read mark 0) holds a checkpoint off.
  virtual bool read_mark0_has_readers() const { return false; }
  virtual Result<bool> acquire_vacuum_checkpoint_guard_from_held_lock() = 0;
  virtual void release_checkpoint_guard(bool write_lock_held) = 0;
  virtual uint64_t determine_max_safe_checkpoint_frame(uint64_t max_frame) = 0;
  virtual std::optional<uint64_t> min_pinned_read_frame() const = 0;
  virtual Result<WalSnapshot> begin_restart(IO& io) = 0;
  virtual void end_restart() = 0;
  virtual Result<std::optional<WalSnapshot>> try_restart_log_for_write(IO& io) = 0;
  virtual Result<std::shared_ptr<File>> prepare_truncate() = 0;
  virtual WalHeader wal_header() const = 0;
  virtual Result<std::shared_ptr<File>> wal_file() const = 0;
  virtual std::shared_ptr<WalFileShared> shared_wal_state() const = 0;
  virtual bool wal_is_initialized() const = 0;
  virtual std::optional<WalHeader> prepare_wal_header(IO& io, uint16_t page_size_field) = 0;
  virtual void mark_initialized() = 0;
  virtual void cache_frame(uint64_t page, uint64_t frame) = 0;
  virtual void rollback_cache(uint64_t max_frame) = 0;
  virtual bool should_checkpoint_on_close() const = 0;

  // Writes refused after a failed commit could not be discarded; the reason, when refused.
  virtual std::optional<std::string> write_refusal() const = 0;
  virtual void refuse_writes(std::string reason) = 0;
};

class InProcessWalCoordination final : public WalCoordination {
 public:
  explicit InProcessWalCoordination(std::shared_ptr<WalFileShared> shared) : shared_(std::move(shared)) {}

  // The log's page size (0 while no header is known) and its file (null when none is open), read
  // without the header's mutex or a reference count: a page read that misses the cache reads its
  // frame with them. Neither changes once set; the file lives as long as the shared state.
  uint32_t frame_page_size() const { return shared_->page_size_.load(std::memory_order_acquire); }
  File* file_now() const { return shared_->file_.get(); }

  std::string debug_string() const override;
  WalSnapshot load_snapshot() const override;
  // Read without the state lock: the field is published on its own (atomically).
  uint64_t committed_max_frame() const override;
  Result<void> ensure_local_frame_cache_covers(const WalSnapshot&) override { return {}; }
  void publish_commit(uint64_t max_frame, Checksum last_checksum, uint64_t transaction_count) override;
  void publish_backfill(uint64_t nbackfills) override;
  Result<std::optional<Completion>> install_durable_backfill_proof(uint64_t, DatabaseIdentity, SyncKind) override {
    return std::optional<Completion>{};
  }
  std::optional<uint64_t> find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                     std::optional<uint64_t> watermark) const override;
  // find_frame of each of `pages` without a watermark, under one hold of the frame-index mutex:
  // `frames[i]` is the frame of `pages[i]`, 0 when it has none.
  void find_frames(std::span<const uint64_t> pages, uint64_t min_frame, uint64_t max_frame, std::span<uint64_t> frames) const;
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
  Result<std::shared_ptr<File>> prepare_truncate() override;
  WalHeader wal_header() const override;
  Result<std::shared_ptr<File>> wal_file() const override;
  std::shared_ptr<WalFileShared> shared_wal_state() const override { return shared_; }
  bool wal_is_initialized() const override;
  std::optional<WalHeader> prepare_wal_header(IO& io, uint16_t page_size_field) override;
  void mark_initialized() override;
  void cache_frame(uint64_t page, uint64_t frame) override;
  void rollback_cache(uint64_t max_frame) override;
  bool should_checkpoint_on_close() const override { return true; }
  std::optional<std::string> write_refusal() const override;
  void refuse_writes(std::string reason) override;

 private:
  WalSnapshot snapshot_unlocked() const;
  std::shared_ptr<WalFileShared> shared_;
};

}  // namespace vantu::core::storage::wal
