// A connection's handle on a database's write-ahead log: the `Wal` interface the pager drives and
// its implementation `WalFile` (read snapshot and read mark, write lock, frame reads, the write
// side: log header, frame batches, publishing commits, syncing, rolling back), and the copy of
// committed frames back into the database file (checkpoint.cpp).
//
// Invariants:
//   1. A reader sees exactly the frames in [`min_frame`, `max_frame`] of its snapshot; frames up
//      to `nbackfills` are read from the database file.
//   2. Frames are appended only under the write lock, and only by a connection whose snapshot is
//      the newest commit (else BusySnapshot). A commit becomes visible to others atomically, in
//      `finish_append_frames_commit`, after its frames are written (and synced when asked).
//   3. `last_checksum` is always the checksum of frame `max_frame` of this connection's view (the
//      header's while the log is empty): the seed of the next frame.
//   4. A commit whose frames could not be made durable is never published and is made
//      unreplayable (`discard_unpublished_frames`); when that fails too, writes are refused until
//      the database is reopened.
// Ownership: the pager owns its connection's Wal; the Wal holds a coordination object over the
// database's shared state and a share of the buffer pool. Thread-safety: one connection's thread
// at a time; completion callbacks touch only atomics, pages and the coordination object.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/database/io_context.hpp"
#include "engine/types/io_result.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/wal/coordination.hpp"
#include "engine/storage/wal/wal_format.hpp"
#include "engine/storage/wal/wal_shared.hpp"

namespace vantu::core::storage::pager {
class Pager;
}

namespace vantu::core::storage::wal {

enum class SyncMode : uint8_t { Off = 0, Normal = 1, Full = 2 };

// Bits of a connection's WAL auto-action flags.
inline constexpr uint8_t kWalAutoCheckpoint = 1;
inline constexpr uint8_t kWalAutoRestart = 2;
// Frames in one prepared batch at most.
inline constexpr size_t kMaxFramesPerBatch = 1024;
inline constexpr size_t NO_LOCK_HELD = std::numeric_limits<size_t>::max();

// The checkpoint locks a finished checkpoint still holds for its caller: the checkpoint lock and
// read mark 0, and the write lock when `writer`. Released when dropped.
class CheckpointLocks {
 public:
  CheckpointLocks(std::shared_ptr<WalCoordination> coordination, bool writer)
      : coordination_(std::move(coordination)), writer_(writer) {}
  ~CheckpointLocks() { coordination_->release_checkpoint_guard(writer_); }
  CheckpointLocks(const CheckpointLocks&) = delete;
  CheckpointLocks& operator=(const CheckpointLocks&) = delete;
  bool writer() const { return writer_; }

 private:
  std::shared_ptr<WalCoordination> coordination_;
  bool writer_;
};

// The outcome of a finished checkpoint. Frames 1..`wal_total_backfilled` are in the database file
// (not yet synced); `wal_checkpoint_backfilled` of them were copied by this run.
struct CheckpointResult {
  uint64_t wal_max_frame = 0;
  uint64_t wal_total_backfilled = 0;
  uint64_t wal_checkpoint_backfilled = 0;
  std::unique_ptr<CheckpointLocks> maybe_guard;
  bool db_truncate_sent = false;
  bool db_sync_sent = false;
  bool wal_truncate_sent = false;
  bool wal_sync_sent = false;
  bool everything_backfilled() const { return wal_max_frame == wal_total_backfilled; }
};

// One batch of frames ready to be written with one vectored write.
struct PreparedFrames {
  struct Entry {
    pager::PageRef page;
    uint64_t frame = 0;
    Checksum checksum{0, 0};
  };
  BufferList buffers;
  std::vector<Entry> pages;
  uint64_t offset = 0;
  Checksum final_checksum{0, 0};
  uint64_t last_frame = 0;
  uint32_t epoch = 0;
};

// A savepoint's position in the log.
struct WalSavepointPos {
  uint64_t frame = 0;
  Checksum checksum{0, 0};
  uint32_t checkpoint_seq = 0;
};

// The pause before retry `attempt` (from 1) of a short wait for the log's readers under the write
// lock: a yield for the first nine, then sleeps that grow with the square of the attempt.
void back_off_for_readers(IO& io, uint32_t attempt);

// A connection's position in the log.
struct WalPos {
  uint32_t checkpoint_seq = 0;
  uint64_t max_frame = 0;
  bool operator==(const WalPos&) const = default;
};

class Wal {
 public:
  virtual ~Wal() = default;
  virtual std::string debug_string() const = 0;

  // ---- Read and write transactions ----
  // Takes the newest snapshot and a read mark; true when its pages may differ from the previous
  // snapshot's (a checkpoint that only copied frames into the database file leaves them as they were).
  virtual Result<bool> begin_read_tx() = 0;
  virtual bool mvcc_refresh_if_db_changed() = 0;
  // Takes the write lock: Busy while another connection holds it, BusySnapshot when this
  // connection's snapshot is no longer the newest. Requires a read transaction.
  virtual Result<void> begin_write_tx(uint8_t wal_auto_actions) = 0;
  virtual void end_read_tx() = 0;
  virtual void end_write_tx() = 0;
  virtual bool holds_read_lock() const = 0;
  virtual bool holds_write_lock() const = 0;
  virtual bool should_checkpoint_on_close() const = 0;

  // ---- Frames ----
  // The newest frame of `page` in the snapshot (up to `watermark` when given); none: read the
  // database file.
  virtual Result<std::optional<uint64_t>> find_frame(uint64_t page, std::optional<uint64_t> watermark) = 0;
  // Starts reading frame `frame`'s page content into `page` (marked locked until it completes).
  virtual Result<Completion> read_frame(uint64_t frame, const pager::PageRef& page, pager::BufferPool& pool) = 0;
  // The same read into `page` done in the calling thread, into `buffer` (page-sized, held by the
  // caller alone), which the page takes: done when the page is loaded and tagged with the frame, the
  // error read_frame would give when the read failed. Nothing when the log cannot read it that way
  // (a page transform, a file that reads only through completions, a short read): `page` and
  // `buffer` are then as they were, and read_frame is the way.
  virtual std::optional<Result<void>> read_frame_now(uint64_t /*frame*/, pager::Page& /*page*/,
                                                     std::shared_ptr<Buffer>& /*buffer*/) {
    return std::nullopt;
  }
  // Reads the frames from `first_frame` on, one per page, with one read; every page is loaded, or
  // none is.
  virtual Result<Completion> read_frames_batch(uint64_t first_frame, std::span<const pager::PageRef> pages,
                                               pager::BufferPool& pool, std::shared_ptr<Buffer> scratch) = 0;
  // Copies the whole frame into `out` (page size + 24 bytes), the page decoded.
  virtual Result<Completion> read_frame_raw(uint64_t frame, std::shared_ptr<Buffer> out) = 0;
  // Appends frame `frame` when it is one past the connection's `max_frame`, or checks that the
  // existing frame holds exactly `page` (blocking).
  virtual Result<void> write_frame_raw(uint64_t frame, uint64_t page_number, uint64_t db_size,
                                       std::span<const uint8_t> page) = 0;
  // The pages written by frames after `watermark` up to `max_frame`, each once, in order of first
  // appearance (blocking).
  virtual Result<std::vector<uint32_t>> changed_pages_after(uint64_t watermark) = 0;
  virtual Result<std::shared_ptr<File>> wal_file() const = 0;

  // ---- Appending and committing ----
  // Writes the header of a new log generation when none is on disk; nothing to wait for when
  // the header is already there.
  virtual Result<std::optional<Completion>> prepare_wal_start(uint16_t page_size_field) = 0;
  // Syncs the new header; the log counts as started once that succeeded.
  virtual Result<Completion> prepare_wal_finish(SyncKind kind) = 0;
  // Counts the new header, written but not synced, as started (sync Off makes nothing durable).
  virtual void mark_wal_started() = 0;
  // Builds the frames of 1..1024 loaded pages, continuing after `previous` when given; the last
  // frame carries `commit_db_size` when given. Changes no shared state; when frames of the open
  // transaction were written over, the first call (no `previous`) first rewrites the checksums
  // from the first of them to `max_frame` (blocking), so the new frames continue a valid chain.
  virtual Result<PreparedFrames> prepare_frames(std::span<const pager::PageRef> pages, uint16_t page_size_field,
                                                std::optional<uint32_t> commit_db_size,
                                                const PreparedFrames* previous) = 0;
  // Writes non-commit frames of dirty pages ahead of their commit.
  virtual Result<Completion> append_frames_vectored(std::span<const pager::PageRef> pages,
                                                    uint16_t page_size_field) = 0;
  // The newest frame of `page` that the open write transaction appended after frame `floor` and
  // after the last commit: no reader, checkpoint or savepoint can need its image, so the page may
  // be written over it. None when the page has no such frame.
  virtual Result<std::optional<uint64_t>> rewritable_frame(uint64_t page, uint64_t floor) = 0;
  // rewritable_frame of each of `pages` (as many as `frames`): `frames[i]` is the frame of
  // `pages[i]`, 0 when it has none. A spill asks this of every page it writes: the log's state is
  // read once and the frame index held once for the whole batch.
  virtual Result<void> rewritable_frames(std::span<const uint64_t> pages, uint64_t floor, std::span<uint64_t> frames) = 0;
  // Writes each page's image over the content of its frame (taken from rewritable_frame); the
  // frame headers keep their page numbers. Each page is tagged with its frame once its write has
  // ended. The checksum chain from the first frame written over is broken until prepare_frames
  // repairs it: the frames are not committed, so a crash meanwhile loses nothing committed.
  // Returns one completion per write that went through a completion, each held by the back end
  // until it ends (to be grouped by the caller; a group is kept alive only by its holders, so it
  // is not handed back here); a write the file did at once (File::pwrite_now) has none, its page
  // tagged before this returns. When a write cannot be issued, those already issued have ended
  // before the error returns.
  virtual Result<std::vector<Completion>> overwrite_frames(std::span<const std::pair<pager::PageRef, uint64_t>> pages) = 0;
  virtual void commit_prepared_frames(std::span<const PreparedFrames> batches) = 0;
  // Publishes the connection's frames up to its `max_frame` as a commit.
  virtual Result<void> finish_append_frames_commit() = 0;
  virtual void finalize_committed_pages(std::span<const PreparedFrames> batches) = 0;
  virtual void complete_append_frame(uint64_t page, uint64_t frame, Checksum checksum) = 0;
  virtual Result<Completion> sync(SyncKind kind) = 0;
  // Forgets the frames appended after `pos` (after the last commit when none).
  virtual void rollback(std::optional<WalSavepointPos> pos) = 0;
  virtual Result<void> try_restart_log_before_write() = 0;
  virtual void increment_checkpoint_epoch() = 0;
  // Makes the frames from `first_frame` on unreplayable after a failed commit (blocking).
  virtual Result<void> discard_unpublished_frames(uint64_t first_frame) = 0;

  // ---- Checkpoint ----
  // Copies the newest committed frame of every page, up to the largest frame no reader still
  // needs, into `db` (frame bytes as they are, to the same page number). A page that `cache`
  // (when given) holds clean with exactly that frame's image is written from the cache instead of
  // being read from the log. Under a sync mode other than Off the log is synced first. Full,
  // Restart and Truncate answer Busy unless every frame was copied; Restart and Truncate then
  // start the log over. Resumable: after pending I/O call again with the same arguments. On error
  // every read and write it issued has ended and its locks are released.
  virtual Result<IOResult<CheckpointResult>> checkpoint(DatabaseStorage& db, const CheckpointMode& mode,
                                                        SyncMode sync_mode, pager::Pager* cache) = 0;
  // Releases the checkpoint locks and forgets the progress of a checkpoint.
  virtual void abort_checkpoint() = 0;
  // Records that the database file holds every frame up to `nbackfills` of the current log.
  virtual void publish_backfill(uint64_t nbackfills) = 0;
  // Records durably, before publish_backfill, that the database file whose header has `identity`
  // holds every frame up to `nbackfills`; the coordination's answer (a completion to wait for, or
  // none when it keeps no such record) is passed through.
  virtual Result<std::optional<Completion>> install_durable_backfill_proof(uint64_t nbackfills,
                                                                          DatabaseIdentity identity, SyncKind kind) = 0;
  virtual uint64_t backfill_frame() const = 0;
  // Cuts the log file to 0 bytes, then syncs it unless `sync_mode` is Off, recording both in the
  // result; resumable.
  virtual Result<IOResult<void>> truncate_wal(CheckpointResult& result, SyncMode sync_mode) = 0;

  // ---- Accessors ----
  virtual bool should_checkpoint() const = 0;
  virtual bool is_syncing() const = 0;
  virtual bool is_dirty() const = 0;
  virtual uint64_t get_max_frame_in_wal() const = 0;
  virtual uint32_t get_checkpoint_seq() const = 0;
  virtual uint64_t get_max_frame() const = 0;
  virtual uint64_t get_min_frame() const = 0;
  virtual WalPos connection_wal_pos() const = 0;
  virtual std::optional<uint64_t> min_pinned_read_frame() const = 0;
  virtual Checksum get_last_checksum() const = 0;
  virtual void set_io_context(IOContext ctx) = 0;
  virtual void update_max_frame() = 0;

  // ---- In-place VACUUM's exclusion (vacuum_lock.cpp) ----
  // Takes the VACUUM lock exclusively and then the write lock, without a read mark: Busy while
  // any connection of the process has a read transaction. Needs no transaction held.
  virtual Result<void> begin_vacuum_blocking_tx() = 0;
  // Gives the VACUUM lock back; the write lock must have been given back first.
  virtual void release_vacuum_lock() = 0;
  // Takes the checkpoint lock for VACUUM's own checkpoint: Busy while any checkpoint runs.
  virtual Result<void> try_begin_vacuum_checkpoint_lock() = 0;
  // The next checkpoint builds its locks on the checkpoint lock already taken by
  // try_begin_vacuum_checkpoint_lock (read mark 0 and the write lock are added; Busy gives the
  // checkpoint lock back too). The checkpoint's result releases all of them.
  virtual void use_held_checkpoint_lock() = 0;
  // Gives back a checkpoint lock taken by try_begin_vacuum_checkpoint_lock that no checkpoint used.
  virtual void release_vacuum_checkpoint_lock() = 0;
  virtual bool holds_vacuum_lock() const = 0;
};

// One page of a blocking commit: its number and its full image.
struct CommitPage {
  uint32_t page_number;
  std::span<const uint8_t> image;
};

class WalFile final : public Wal {
 public:
  // Over the shared state with an in-process coordination object. Frame buffers come from `pool`
  // when it is given and sized for the log's pages.
  WalFile(std::shared_ptr<IO> io, std::shared_ptr<WalFileShared> shared,
          std::shared_ptr<pager::BufferPool> pool = nullptr);
  WalFile(std::shared_ptr<IO> io, std::shared_ptr<WalCoordination> coordination,
          std::shared_ptr<pager::BufferPool> pool);
  ~WalFile() override;
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;

  std::string debug_string() const override;
  Result<bool> begin_read_tx() override;
  bool mvcc_refresh_if_db_changed() override;
  Result<void> begin_write_tx(uint8_t wal_auto_actions = 0) override;
  void end_read_tx() override;
  void end_write_tx() override;
  bool holds_read_lock() const override { return max_frame_read_lock_index_.load() != NO_LOCK_HELD; }
  bool holds_write_lock() const override { return write_lock_held_.load(); }
  bool should_checkpoint_on_close() const override { return coordination_->should_checkpoint_on_close(); }

  Result<std::optional<uint64_t>> find_frame(uint64_t page, std::optional<uint64_t> watermark) override;
  Result<Completion> read_frame(uint64_t frame, const pager::PageRef& page, pager::BufferPool& pool) override;
  std::optional<Result<void>> read_frame_now(uint64_t frame, pager::Page& page, std::shared_ptr<Buffer>& buffer) override;
  Result<Completion> read_frames_batch(uint64_t first_frame, std::span<const pager::PageRef> pages,
                                       pager::BufferPool& pool, std::shared_ptr<Buffer> scratch) override;
  Result<Completion> read_frame_raw(uint64_t frame, std::shared_ptr<Buffer> out) override;
  Result<void> write_frame_raw(uint64_t frame, uint64_t page_number, uint64_t db_size,
                               std::span<const uint8_t> page) override;
  Result<std::vector<uint32_t>> changed_pages_after(uint64_t watermark) override;
  Result<std::shared_ptr<File>> wal_file() const override { return coordination_->wal_file(); }

  Result<std::optional<Completion>> prepare_wal_start(uint16_t page_size_field) override;
  Result<Completion> prepare_wal_finish(SyncKind kind) override;
  void mark_wal_started() override { coordination_->mark_initialized(); }
  Result<PreparedFrames> prepare_frames(std::span<const pager::PageRef> pages, uint16_t page_size_field,
                                        std::optional<uint32_t> commit_db_size,
                                        const PreparedFrames* previous) override;
  Result<Completion> append_frames_vectored(std::span<const pager::PageRef> pages, uint16_t page_size_field) override;
  Result<std::optional<uint64_t>> rewritable_frame(uint64_t page, uint64_t floor) override;
  Result<void> rewritable_frames(std::span<const uint64_t> pages, uint64_t floor, std::span<uint64_t> frames) override;
  Result<std::vector<Completion>> overwrite_frames(std::span<const std::pair<pager::PageRef, uint64_t>> pages) override;
  void commit_prepared_frames(std::span<const PreparedFrames> batches) override;
  Result<void> finish_append_frames_commit() override;
  void finalize_committed_pages(std::span<const PreparedFrames> batches) override;
  void complete_append_frame(uint64_t page, uint64_t frame, Checksum checksum) override;
  Result<Completion> sync(SyncKind kind) override;
  void rollback(std::optional<WalSavepointPos> pos) override;
  Result<void> try_restart_log_before_write() override;
  void increment_checkpoint_epoch() override { (void)coordination_->bump_checkpoint_epoch(); }
  Result<void> discard_unpublished_frames(uint64_t first_frame) override;

  Result<IOResult<CheckpointResult>> checkpoint(DatabaseStorage& db, const CheckpointMode& mode, SyncMode sync_mode,
                                                pager::Pager* cache) override;
  void abort_checkpoint() override;
  void publish_backfill(uint64_t nbackfills) override;
  Result<std::optional<Completion>> install_durable_backfill_proof(uint64_t nbackfills, DatabaseIdentity identity,
                                                                  SyncKind kind) override {
    return coordination_->install_durable_backfill_proof(nbackfills, identity, kind);
  }
  uint64_t backfill_frame() const override { return coordination_->load_snapshot().nbackfills; }
  Result<IOResult<void>> truncate_wal(CheckpointResult& result, SyncMode sync_mode) override;

  bool should_checkpoint() const override;
  bool is_syncing() const override { return syncing_->load(); }
  bool is_dirty() const override { return dirty_->load(); }
  uint64_t get_max_frame_in_wal() const override { return coordination_->load_snapshot().max_frame; }
  uint32_t get_checkpoint_seq() const override { return coordination_->load_snapshot().checkpoint_seq; }
  uint64_t get_max_frame() const override { return max_frame_.load(); }
  uint64_t get_min_frame() const override { return min_frame_.load(); }
  WalPos connection_wal_pos() const override { return {checkpoint_seq_.load(), max_frame_.load()}; }
  std::optional<uint64_t> min_pinned_read_frame() const override { return coordination_->min_pinned_read_frame(); }
  Checksum get_last_checksum() const override;
  void set_io_context(IOContext ctx) override;
  void update_max_frame() override { max_frame_.store(coordination_->load_snapshot().max_frame); }
  Result<void> begin_vacuum_blocking_tx() override;
  void release_vacuum_lock() override;
  Result<void> try_begin_vacuum_checkpoint_lock() override;
  void use_held_checkpoint_lock() override { checkpoint_lock_held_ = true; }
  void release_vacuum_checkpoint_lock() override;
  bool holds_vacuum_lock() const override { return vacuum_write_guard_; }

  const std::shared_ptr<WalCoordination>& coordination() const { return coordination_; }

  // ---- Blocking forms, for the engine's internal use and tests ----
  // The page content of `frame`, read and decoded as read_frame does.
  Result<std::vector<uint8_t>> read_frame_bytes(uint64_t frame);
  // One whole transaction: header when needed, frames (the last carrying `db_size`), a sync under
  // Full, then publication. Requires the write lock. On failure nothing is published and the
  // frames are made unreplayable.
  Result<void> commit_frames(std::span<const CommitPage> pages, uint32_t db_size, SyncMode mode);
  // Waits for a sync of the log.
  Result<void> sync_blocking();

 private:
  // A checkpoint's progress: Start → [SyncLog] → Copy (log reads in frame order, up to 512 in
  // flight; images gathered by page number and written in batches of up to 512 pages, one
  // vectored write per run of consecutive pages, up to 64 batches in flight) →
  // [CounterRead → CounterWrite] → DetermineResult → back to Start with the result.
  struct OngoingCheckpoint {
    enum class State : uint8_t { Start, SyncLog, Copy, CounterRead, CounterWrite, DetermineResult };
    struct InflightRead {
      uint64_t page;
      std::shared_ptr<Buffer> image;
      Completion completion;
    };
    struct InflightWriteBatch {
      std::vector<Completion> completions;  // one per run of consecutive pages
      std::shared_ptr<std::atomic<bool>> short_write = std::make_shared<std::atomic<bool>>(false);
    };
    State state = State::Start;
    std::vector<std::pair<uint64_t, uint64_t>> work;  // (page, frame), in frame order
    size_t next = 0;                                  // next entry of `work` to read or take from the cache
    uint64_t min_frame = 0;
    uint64_t max_frame = 0;
    bool page1_copied = false;
    std::vector<Completion> in_flight;  // the one sync, read or write of the other states
    std::map<uint64_t, std::shared_ptr<Buffer>> pending_flush;  // images not yet handed to a write
    std::vector<InflightRead> inflight_reads;
    std::vector<InflightWriteBatch> inflight_writes;
    std::shared_ptr<Buffer> page1;
    // Pages are copied in the calling thread, without completions, while both files can do it.
    bool at_once = true;
    std::shared_ptr<Buffer> scratch;  // the frame image read at once, until it is written
  };
  Result<IOResult<CheckpointResult>> checkpoint_inner(DatabaseStorage& db, const CheckpointMode& mode,
                                                      SyncMode sync_mode, pager::Pager* cache);
  // Hands up to 512 images of `pending_flush` (lowest page numbers first) to the database file.
  Result<void> flush_checkpoint_batch(DatabaseStorage& db, uint32_t page_size, std::vector<Completion>& issued);
  // Writes one copied page to the database file in the calling thread: true once written, false
  // (and no more such writes this checkpoint) when the file cannot write that way.
  Result<bool> write_checkpoint_page_now(DatabaseStorage& db, uint64_t page, std::span<const uint8_t> image);
  // Cancels and waits out everything the checkpoint still has in flight.
  void drain_checkpoint_io();
  bool same_snapshot(const WalSnapshot& s) const;
  void adopt_snapshot(const WalSnapshot& s);
  void reset_internal_states();
  IOContext io_context() const;
  // Buffers of a frame (page size + 24) and of a page, from the buffer pool's arenas when the pool
  // holds this page size, else from the thread's temporary buffers.
  std::shared_ptr<Buffer> frame_buffer(uint32_t page_size);
  std::shared_ptr<Buffer> page_buffer(uint32_t page_size);
  // A frame header buffer: the next kept one when no write holds it any more, else a new one
  // (kept while fewer than kKeptFrameHeads are).
  std::shared_ptr<Buffer> frame_head_buffer();
  // Recomputes the checksums of frames `rechecksum_from_`..`max_frame` and writes them back
  // (blocking); `last_checksum_` follows. The frames are read back and written again in runs;
  // their checksums come from the remembered frame contents when these cover the range, else from
  // hashing the frames read back.
  Result<void> repair_checksum_chain();
  // Notes what frame `frame` now holds: its zero-seed checksum and the database size in its header.
  void remember_frame_content(uint64_t frame, Checksum content, uint32_t db_size);
  // The page image as it goes into a frame (encrypted when encryption is on).
  Result<std::vector<uint8_t>> transform_for_write(std::span<const uint8_t> image, uint64_t page_number);

  std::shared_ptr<IO> io_;
  std::shared_ptr<WalCoordination> coordination_;
  // coordination_ when it is the in-process kind (else null): a frame search calls it directly,
  // with no local frame cache to bring up to date first.
  InProcessWalCoordination* in_process_ = nullptr;
  std::shared_ptr<pager::BufferPool> buffer_pool_;
  // The running checksum of the last frame, both halves in one word (first in the high half): read
  // on every commit and frame search without a lock.
  std::atomic<uint64_t> last_checksum_{0};
  void set_last_checksum(Checksum c) {
    last_checksum_.store(uint64_t{c.first} << 32 | c.second, std::memory_order_release);
  }
  std::shared_ptr<std::atomic<bool>> syncing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> dirty_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t checkpoint_threshold_ = 1000;
  std::atomic<size_t> max_frame_read_lock_index_{NO_LOCK_HELD};
  std::atomic<uint64_t> max_frame_{0};
  std::atomic<uint64_t> min_frame_{0};
  std::atomic<uint64_t> transaction_count_{0};
  std::atomic<uint32_t> checkpoint_seq_{0};
  bool vacuum_read_guard_ = false;
  bool vacuum_write_guard_ = false;
  bool checkpoint_lock_held_ = false;  // use_held_checkpoint_lock, until the next checkpoint starts
  mutable std::mutex io_ctx_lock_;
  IOContext io_ctx_ = IOContext::none();
  // Whether io_ctx_ applies no transform, stored with it under its lock: a frame read that misses
  // the cache asks this instead of copying the context under the lock.
  std::atomic<bool> plain_io_{true};
  std::atomic<bool> write_lock_held_{false};
  // The first frame of the open transaction written over since its checksums were last chained
  // (0: none); every frame from it on needs its checksum recomputed before the next commit frame.
  uint64_t rechecksum_from_ = 0;
  // What each frame from `frame_contents_base_ + 1` on held when this connection last wrote it
  // (cleared at each commit): enough to chain the checksums of the open transaction's frames
  // again without reading them back.
  struct FrameContent {
    Checksum content;
    uint32_t db_size;
  };
  std::vector<FrameContent> frame_contents_;
  uint64_t frame_contents_base_ = 0;
  // Frame header buffers of earlier batches, reused once their writes let go of them: a commit or
  // a spill of up to kKeptFrameHeads pages then allocates nothing for its headers. Handed out in
  // turn from `next_frame_head_`, so that a batch finds the next one free without a search.
  static constexpr size_t kKeptFrameHeads = 64;
  std::vector<std::shared_ptr<Buffer>> frame_heads_;
  size_t next_frame_head_ = 0;
  OngoingCheckpoint ongoing_checkpoint_;
  std::unique_ptr<CheckpointLocks> checkpoint_guard_;
  std::optional<Completion> wal_truncate_io_;
};

}  // namespace vantu::core::storage::wal
