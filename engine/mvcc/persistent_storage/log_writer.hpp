// The writing side of the MVCC logical log: the record a commit builds (LogRecord), the log itself
// (LogicalLog: header, write offset, CRC chain) and the durable storage the store talks to
// (Storage: one LogicalLog behind a mutex, the sync state and the checkpoint threshold).
//
//   frame_and_pwrite_tx   frames a record at the current offset and issues one write (with the
//                         file header in front when the offset is 0); nothing moves until the
//                         write is acknowledged through advance_after_success().
//   sync                  fsyncs the log; a failed fsync marks the log failed: every later append
//                         is refused until the database is opened again, since the kernel may have
//                         dropped dirty pages the log still counts on.
//   unwind_to             truncates the file back to the acknowledged offset (cutting a frame whose
//                         commit is reported failed) and syncs it.
//   truncate              after a checkpoint: empties the file, unless it holds frames newer than
//                         the checkpoint, which are never cut.
//
// Every write is checked for its byte count: LogWrite::check() fails a short write as well as a
// failed one. The file is locked exclusively by Storage::open so that no second process appends to
// the same log.
//
// Invariants:
//   1. offset() is the header plus every acknowledged frame; running_crc is the last acknowledged
//      frame's CRC (the salt's CRC when none follows the header).
//   2. After a failed sync, or a failed unwind, the log accepts no append (failed() is true).
// Thread-safety: Storage serializes every operation under its mutex; the commit lock of the store
// keeps one frame in flight at a time.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"

namespace vantu::core::mvcc {

// The serialized changes of one committing transaction.
struct LogRecord {
  uint64_t tx_timestamp = 0;
  std::vector<uint8_t> ops;  // op entries, back to back
  uint32_t op_count = 0;
  bool has_header = false;
  // The portable change payload (empty unless the committing connection captures them); whether
  // the connection captures them; whether the frame must carry the payload even when empty (a
  // change of a portable schema row).
  std::vector<uint8_t> portable_changes;
  bool portable_changes_enabled = false;
  bool portable_changes_required = false;

  explicit LogRecord(uint64_t ts) : tx_timestamp(ts) {}
  // The frame carries an extension block with the portable change payload.
  bool needs_extended_frame() const { return portable_changes_required || !portable_changes.empty(); }
  // The log's header must be version 3.
  bool needs_version3() const { return needs_extended_frame() || portable_changes_enabled; }
  // `extension`: the op extension of a deletion (written when not empty).
  void add_row_version(const RowVersion& rv, std::span<const uint8_t> extension = {});
  // At most one header per record.
  void add_header(std::span<const uint8_t, log::DB_HEADER_SIZE> header);
};

// One issued frame write: its completion, the bytes it must report, and what it reported.
struct LogWrite {
  Completion completion;
  uint64_t offset = 0;  // where the frame starts in the file
  uint64_t len = 0;
  uint64_t seq = 0;  // the storage's number of this append
  std::shared_ptr<std::atomic<int64_t>> written;
  // Success only when the write finished, succeeded and wrote every byte.
  Result<void> check() const;
};

class LogicalLog {
 public:
  // `enc`: the database's cipher; every frame payload is then stored encrypted.
  LogicalLog(std::shared_ptr<File> file, std::shared_ptr<IO> io,
             std::shared_ptr<const storage::encryption::EncryptionContext> enc = nullptr)
      : file_(std::move(file)), io_(std::move(io)), enc_(std::move(enc)) {}

  // Refused ("portable logical changes require logical log header upgrade before append") when the
  // record needs a version-3 log and the log holds a version-2 header and frames.
  Result<LogWrite> frame_and_pwrite_tx(const LogRecord& rec);
  // Before appending a record that needs a version-3 log to a non-empty version-2 one: the header is
  // rewritten in place as version 3 (same salt); none when nothing is to be done.
  // `done` receives the write's outcome (a short write as a failure).
  Result<std::optional<Completion>> upgrade_header_for_log_tx(const LogRecord& rec,
                                                              std::function<void(CompletionOutcome)> done = nullptr);
  Result<Completion> sync();
  // Writes the file header at 0: the loaded one, or a fresh one while nothing was written.
  Result<Completion> update_header();
  // A new generation: fresh salt, the header alone in the file.
  Result<Completion> reset_to_fresh_header();
  // Empties the file after a checkpoint at `checkpointed_ts`; a finished completion without
  // touching anything when the log holds a frame newer than that.
  Result<Completion> truncate(uint64_t checkpointed_ts);
  // Cuts the file back to `len` bytes.
  Result<Completion> truncate_file(uint64_t len);

  void set_header(const log::LogHeader& h);
  void restore_after_recovery(uint64_t offset, uint32_t running_crc, uint64_t max_ts);
  void advance_after_success(uint64_t bytes);
  void drop_pending() { pending_crc_.reset(); }

  uint64_t offset() const { return offset_; }
  uint32_t running_crc() const { return running_crc_; }
  uint64_t max_commit_ts() const { return max_commit_ts_; }
  const std::optional<log::LogHeader>& header() const { return header_; }
  const std::shared_ptr<File>& file() const { return file_; }
  const std::shared_ptr<const storage::encryption::EncryptionContext>& encryption_ctx() const { return enc_; }

 private:
  Result<void> fresh_salt();
  Result<Completion> write_header(std::function<void(CompletionOutcome)> done = nullptr);

  std::shared_ptr<File> file_;
  std::shared_ptr<IO> io_;
  std::shared_ptr<const storage::encryption::EncryptionContext> enc_;
  std::optional<log::LogHeader> header_;
  uint64_t offset_ = 0;
  uint32_t running_crc_ = 0;
  std::optional<uint32_t> pending_crc_;
  uint64_t max_commit_ts_ = 0;
};

// The durable storage of a store over its logical log.
class Storage {
 public:
  static constexpr int64_t DEFAULT_CHECKPOINT_THRESHOLD = 4120000;

  Storage(std::shared_ptr<File> file, std::shared_ptr<IO> io,
          std::shared_ptr<const storage::encryption::EncryptionContext> enc = nullptr)
      : io_(io), log_(std::move(file), std::move(io), std::move(enc)) {}
  // Opens (creating it when missing) the log beside the database and locks it exclusively; `enc`:
  // the cipher of an encrypted database, whose log frames are encrypted with it.
  static Result<std::shared_ptr<Storage>> open(const std::shared_ptr<IO>& io, std::string_view db_path,
                                               bool read_only = false,
                                               std::shared_ptr<const storage::encryption::EncryptionContext> enc = nullptr);

  // Refused with an I/O error once the log has failed.
  Result<LogWrite> log_tx(const LogRecord& rec);
  // The header upgrade of LogicalLog; a failed header write marks the log failed (the header on
  // disk is then unknown).
  Result<std::optional<Completion>> upgrade_header_for_log_tx(const LogRecord& rec);
  // The completion marks the log failed when the fsync fails.
  Result<Completion> sync();
  void advance_after_success(uint64_t bytes);
  // Cuts the unacknowledged frame of append `seq` off (truncate to the acknowledged offset, then
  // sync), so that a commit reported failed never comes back at recovery; nothing when a later
  // append was issued since (it is written over the frame) or the frame was acknowledged. Waits
  // for the I/O in place, holding out every other log operation meanwhile.
  Result<void> unwind_pending_write(uint64_t seq);
  Result<Completion> truncate(uint64_t checkpointed_ts);
  Result<Completion> reset_to_fresh_header();
  Result<Completion> update_header();

  void set_header(const log::LogHeader& h);
  void restore_after_recovery(uint64_t offset, uint32_t running_crc, uint64_t max_ts);

  bool should_checkpoint() const;
  void set_checkpoint_threshold(int64_t t) { threshold_.store(t, std::memory_order_relaxed); }
  int64_t checkpoint_threshold() const { return threshold_.load(std::memory_order_relaxed); }
  uint64_t logical_log_offset() const;
  std::shared_ptr<File> get_logical_log_file() const;
  std::shared_ptr<const storage::encryption::EncryptionContext> encryption_ctx() const;
  const std::shared_ptr<IO>& io() const { return io_; }
  // True after a failed fsync or a failed unwind, until the log is opened again.
  bool failed() const { return failed_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<IO> io_;
  mutable std::mutex mu_;
  LogicalLog log_;  // guarded by mu_
  uint64_t write_seq_ = 0;       // guarded by mu_
  bool write_pending_ = false;   // guarded by mu_
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int64_t> threshold_{DEFAULT_CHECKPOINT_THRESHOLD};
};

}  // namespace vantu::core::mvcc
