// A fault-injecting back end for tests: it wraps another back end (usually MemoryIO) and can
//   - hold every data operation pending until step() (set_pending), so callers must resume;
//   - fail a chosen read, write, sync or truncate (fail_nth): the operation is not performed and
//     its completion finishes with the given CompletionError;
//   - cut a chosen write short (short_write_nth): only a prefix reaches the file and the
//     completion finishes with CompletionError::ShortWrite;
//   - cut a chosen read short (short_read_nth): only a prefix of what the file holds is copied
//     into the buffer, and the read succeeds with that byte count (as a read at the end of a file
//     that another process truncated would);
//   - simulate a crash (crash): every file reverts to its content at its last sync (or at its
//     first open through this back end), and every handle opened before the crash fails all
//     further operations. Open the files again through the same FaultIO to "restart".
//     Operations still held (pending mode) at the crash are not performed: their completions
//     finish with the crash's I/O error.
//     crash_keeping(n) is a crash after which the first n writes and truncations not yet synced
//     (in issue order, over all files) reached the disk and the later ones did not; crash_at arms
//     such a crash for the moment the n-th operation of a kind is issued (that operation is not
//     performed and fails like every later one), `kept` choosing n from the unsynced count then.
//     Both need track_unsynced(true) from before the writes they may keep (a copy of every write
//     is held until its file's sync).
//
// Usage:
//   auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
//   io->fail_nth(FaultIO::Op::Sync, 2, CompletionError::IOError{IOErrorKind::Other, "sync"});
//   ... run the workload through io ...
//   io->crash();  // committed (synced) data survives, the rest vanishes
//
// Operations are numbered from 1 per kind (pwrite and pwritev both count as writes), counted from
// the start or the last reset_counts(). Each armed fault fires once.
// Ownership: FaultIO owns the wrapped back end and the durable images of the files.
// Thread-safety: all state is behind one mutex; callbacks run outside it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/io.hpp"

namespace vantu::core {

struct FaultState;

class FaultIO final : public IO {
 public:
  enum class Op : uint8_t { Read = 0, Write = 1, Sync = 2, Truncate = 3 };

  explicit FaultIO(std::shared_ptr<IO> inner);
  ~FaultIO() override;

  // Controls.
  void set_pending(bool on);
  void fail_nth(Op op, uint64_t n, CompletionError err);
  void short_write_nth(uint64_t n, uint64_t keep_bytes);
  void short_read_nth(uint64_t n, uint64_t keep_bytes);
  void crash();
  void track_unsynced(bool on);
  void crash_keeping(uint64_t unsynced_kept);
  void crash_at(Op op, uint64_t n, std::function<uint64_t(uint64_t unsynced)> kept);
  // Writes and truncations issued since their file's last sync.
  uint64_t unsynced_count() const;
  // How many crashes happened (armed or called).
  uint64_t crash_count() const;
  // How many operations of a kind were issued since the start or the last reset_counts().
  uint64_t count(Op op) const;
  void reset_counts();
  // Drops every armed fault.
  void clear_faults();

  // IO.
  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override;
  // Runs held operations in issue order, then steps the wrapped back end.
  Result<void> step() override;
  Result<FileId> file_id(std::string_view path) override;
  const std::shared_ptr<IO>& inner() const { return inner_; }

 private:
  std::shared_ptr<IO> inner_;
  std::shared_ptr<FaultState> state_;
};

}  // namespace vantu::core
