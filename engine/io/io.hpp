// The engine's two I/O interfaces: IO, a back end (POSIX, io_uring, in-memory, extension), and
// File, an open file of it, with the defaults shared by back ends that do not provide their own;
// file identities, open flags, clocks and the blocking driver of resumable operations.
//
// Data operations (pread, pwrite, pwritev, sync, truncate) take a Completion and return it; the
// outcome arrives through the completion, before the call returns (synchronous back ends) or
// during a later step(). An operation that cannot be started returns an error instead, and then
// the completion is never completed by that call.
//
// Ownership: IO and File are used through std::shared_ptr by any number of threads; a File stays
// open while any handle exists. Thread-safety: every back end is safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/buffer.hpp"
#include "engine/io/completion.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core {

class File;
class MemoryIO;

enum class OpenFlags : uint32_t { None = 0, Create = 1, ReadOnly = 2, NoFileLock = 4 };
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) { return OpenFlags(uint32_t(a) | uint32_t(b)); }
constexpr OpenFlags operator&(OpenFlags a, OpenFlags b) { return OpenFlags(uint32_t(a) & uint32_t(b)); }
constexpr bool has_flag(OpenFlags set, OpenFlags f) { return (uint32_t(set) & uint32_t(f)) == uint32_t(f); }

// The sync kind passed to File::sync by its callers; no back end distinguishes the values.
enum class SyncKind : uint8_t { Fsync = 0, FullFsync = 1 };

// Nanoseconds since a process-wide origin fixed at the first reading.
struct MonotonicInstant {
  unsigned __int128 nanos = 0;
  uint64_t secs() const { return uint64_t(nanos / 1000000000u); }
  uint32_t subsec_nanos() const { return uint32_t(nanos % 1000000000u); }
  auto operator<=>(const MonotonicInstant&) const = default;
};
// The system time: whole seconds since the Unix epoch and the microseconds within that second.
struct WallClockInstant {
  uint64_t secs = 0;
  uint32_t micros = 0;
  auto operator<=>(const WallClockInstant&) const = default;
};

// The identity of a file: (device, inode) for files of the operating system, (0, path hash) for
// in-memory files. Compared as a pair.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  // (0, SipHash-1-3 under the zero key of the path's bytes followed by 0xFF).
  static FileId from_path_hash(std::string_view path);
  auto operator<=>(const FileId&) const = default;
};

// Reads the metadata of path (following symbolic links): (device, inode), or the errno.
std::expected<FileId, int> get_file_id(const std::string& path);

// A memory-mapped range of the coordination file; unmapped when dropped.
class SharedWalMappedRegion {
 public:
  virtual ~SharedWalMappedRegion() = default;
  virtual uint8_t* ptr() const = 0;
  virtual size_t len() const = 0;
  virtual bool is_empty() const { return len() == 0; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant current_time_monotonic() const;
  // A system time before the Unix epoch is a fatal invariant break.
  virtual WallClockInstant current_time_wall_clock() const;
};

using BufferList = std::vector<std::shared_ptr<Buffer>>;

class IO : public Clock {
 public:
  virtual Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) = 0;
  // Default: open_file with Create and NoFileLock, no direct I/O.
  virtual Result<std::shared_ptr<File>> open_shared_wal_file(std::string_view path);
  virtual Result<void> remove_file(std::string_view path) = 0;
  virtual bool supports_shared_wal_coordination() const { return false; }
  // Makes progress on I/O started but not finished; default: nothing.
  virtual Result<void> step() { return {}; }
  // Default: aborts each completion in order.
  virtual Result<void> cancel(std::span<const Completion> completions);
  // Default: steps until every completion has finished; outcomes stay in the completions.
  virtual Result<void> drain_completions(std::span<const Completion> completions);
  // Default: steps until c has finished, then reports its failure as NerthError::CompletionError.
  virtual Result<void> wait_for_completion(Completion c);
  // A random 64-bit number from a per-thread cryptographically strong generator.
  virtual int64_t generate_random_number();
  virtual void fill_bytes(std::span<uint8_t> dest);
  // Default: a new, empty, independent in-memory back end on every call.
  virtual std::shared_ptr<MemoryIO> get_memory_io();
  // Default: InternalError "unsupported operation".
  virtual Result<uint32_t> register_fixed_buffer(const uint8_t* ptr, size_t len);
  virtual void yield_now();
  virtual void sleep(std::chrono::nanoseconds duration);
  // Default: get_file_id of the path.
  virtual Result<FileId> file_id(std::string_view path);
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<void> lock_file(bool exclusive) = 0;
  virtual Result<void> unlock_file() = 0;
  // c must be a read completion; it carries the destination buffer.
  virtual Result<Completion> pread(uint64_t pos, Completion c) = 0;
  // A read into `dest` done in the calling thread before returning, as pread would do it: the
  // byte count (one read, which may be short), or the error pread would return. Nothing when this
  // file reads only through completions (the default), and the caller then goes through pread.
  virtual std::optional<Result<int64_t>> pread_now(uint64_t /*pos*/, std::span<uint8_t> /*dest*/) {
    return std::nullopt;
  }
  virtual Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) = 0;
  // A write of all of `src` done in the calling thread before returning, as pwrite would do it:
  // the byte count, or the error pwrite would return. Nothing when this file writes only through
  // completions (the default), and the caller then goes through pwrite.
  virtual std::optional<Result<int64_t>> pwrite_now(uint64_t /*pos*/, std::span<const uint8_t> /*src*/) {
    return std::nullopt;
  }
  virtual Result<Completion> sync(Completion c, SyncKind kind) = 0;
  // Writes the buffers back to back from pos. Default: one pwrite per buffer; the outer
  // completion finishes with the total, or with the first failure of a part.
  virtual Result<Completion> pwritev(uint64_t pos, BufferList buffers, Completion c);
  virtual Result<uint64_t> size() = 0;
  virtual Result<Completion> truncate(uint64_t len, Completion c) = 0;
  // Holes: only the in-memory back end supports them; elsewhere calling them is fatal.
  virtual Result<bool> has_hole(uint64_t pos, uint64_t len);
  virtual Result<void> punch_hole(uint64_t pos, uint64_t len);
  // Coordination-file primitives; default: InternalError (no coordination support).
  virtual Result<void> shared_wal_lock_byte(uint64_t offset, bool exclusive, bool process_scoped);
  virtual Result<bool> shared_wal_try_lock_byte(uint64_t offset, bool exclusive, bool process_scoped);
  virtual Result<void> shared_wal_unlock_byte(uint64_t offset, bool process_scoped);
  virtual Result<void> shared_wal_set_len(uint64_t len);
  virtual Result<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(uint64_t offset, uint64_t len);
};

// The back end registered under exactly this name, or null. Nothing registers back ends, so
// every lookup finds nothing.
std::shared_ptr<IO> get_registered_io(std::string_view name);

// The blocking driver: runs a resumable operation to its end, waiting on the back end between
// calls. f returns Result<IOResult<T>>; the result is Result<T>.
struct IOExt {
  template <class F>
  static auto block(IO& io, F&& f) -> Result<typename std::invoke_result_t<F&>::value_type::value_type> {
    for (;;) {
      auto r = f();
      if (!r.has_value()) return std::unexpected(std::move(r).error());
      if (r->is_done()) {
        if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type::value_type>)
          return {};
        else
          return std::move(*r).take();
      }
      auto waited = io.wait_for_completion(std::move(*r).take_io().completion);
      if (!waited.has_value()) return std::unexpected(std::move(waited).error());
    }
  }
  template <class F>
  static auto block(const std::shared_ptr<IO>& io, F&& f) {
    return block(*io, std::forward<F>(f));
  }
};

}  // namespace vantu::core

template <>
struct std::hash<vantu::core::FileId> {
  size_t operator()(const vantu::core::FileId& id) const noexcept {
    return std::hash<uint64_t>{}(id.dev * 0x9E3779B97F4A7C15ull ^ id.ino);
  }
};
