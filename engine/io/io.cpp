// Defaults of the IO and File interfaces, the clocks, file identities, random bytes and the
// back-end registry. See io.hpp.
#include "engine/io/io.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/siphash.hpp"

namespace vantu::core {

namespace {

unsigned __int128 monotonic_raw_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned>(ts.tv_nsec);
}

}  // namespace

MonotonicInstant Clock::current_time_monotonic() const {
  static const unsigned __int128 origin = monotonic_raw_nanos();
  return MonotonicInstant{monotonic_raw_nanos() - origin};
}

WallClockInstant Clock::current_time_wall_clock() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  VANTU_ASSERT(ts.tv_sec >= 0, "system time before Unix epoch");
  return WallClockInstant{uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000)};
}

FileId FileId::from_path_hash(std::string_view path) {
  std::vector<uint8_t> bytes(path.begin(), path.end());
  bytes.push_back(0xFF);
  return FileId{0, siphash13(0, 0, bytes)};
}

std::expected<FileId, int> get_file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

Result<std::shared_ptr<File>> IO::open_shared_wal_file(std::string_view path) {
  return open_file(path, OpenFlags::Create | OpenFlags::NoFileLock, false);
}

Result<void> IO::cancel(std::span<const Completion> completions) {
  for (const Completion& c : completions) {
    if (c.has_inner()) c.abort();
  }
  return {};
}

Result<void> IO::drain_completions(std::span<const Completion> completions) {
  size_t i = 0;
  while (i < completions.size()) {
    if (completions[i].finished()) {
      ++i;
      continue;
    }
    TRY(step());
    i = 0;
  }
  return {};
}

Result<void> IO::wait_for_completion(Completion c) {
  if (!c.has_inner()) return {};
  while (!c.finished()) TRY(step());
  if (auto err = c.get_error()) return make_error(NerthError::CompletionError(*err));
  return {};
}

namespace {
// libsodium's generator: per-thread ChaCha20 keyed from the operating system, rekeyed on fork.
void ensure_sodium() {
  static const int ok = sodium_init();
  VANTU_ASSERT(ok >= 0, "libsodium failed to initialise");
}
}  // namespace

int64_t IO::generate_random_number() {
  ensure_sodium();
  int64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

void IO::fill_bytes(std::span<uint8_t> dest) {
  ensure_sodium();
  if (!dest.empty()) randombytes_buf(dest.data(), dest.size());
}

std::shared_ptr<MemoryIO> IO::get_memory_io() { return std::make_shared<MemoryIO>(); }

Result<uint32_t> IO::register_fixed_buffer(const uint8_t*, size_t) {
  return make_error(NerthError::InternalError("unsupported operation"));
}

void IO::yield_now() { std::this_thread::yield(); }

void IO::sleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

Result<FileId> IO::file_id(std::string_view path) {
  std::string p(path);
  auto id = get_file_id(p);
  if (!id) {
    return make_error(
        NerthError::InternalError(fmt::format("failed to get file identity for '{}': {}", p, std::strerror(id.error()))));
  }
  return *id;
}

Result<Completion> File::pwritev(uint64_t pos, BufferList buffers, Completion c) {
  if (buffers.size() == 1) return pwrite(pos, std::move(buffers[0]), std::move(c));
  if (buffers.empty()) {
    c.callback(0);
    return c;
  }
  // Shared progress of the parts: the first failure finishes the outer completion at once; the
  // last successful part finishes it with the 64-bit total.
  struct Progress {
    std::atomic<int64_t> total{0};
    std::atomic<size_t> remaining;
    Completion outer;
  };
  auto progress = std::make_shared<Progress>();
  progress->remaining.store(buffers.size());
  progress->outer = c;
  for (auto& b : buffers) {
    const uint64_t len = b->len();
    Completion part = Completion::new_write([progress](CompletionOutcome r) {
      if (!r.has_value()) {
        progress->outer.callback(std::unexpected(r.error()));
        return;
      }
      progress->total.fetch_add(*r, std::memory_order_acq_rel);
      if (progress->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
        progress->outer.callback(progress->total.load(std::memory_order_acquire));
    });
    auto issued = pwrite(pos, std::move(b), std::move(part));
    if (!issued.has_value()) {
      c.abort();
      return std::unexpected(std::move(issued).error());
    }
    pos += len;
  }
  return c;
}

Result<bool> File::has_hole(uint64_t, uint64_t) {
  VANTU_PANIC("has_hole is not supported for the given IO implementation");
}

Result<void> File::punch_hole(uint64_t, uint64_t) {
  VANTU_PANIC("punch_hole is not supported for the given IO implementation");
}

Result<void> File::shared_wal_lock_byte(uint64_t, bool, bool) {
  return make_error(
      NerthError::InternalError("shared WAL coordination byte locking is not supported for this file"));
}

Result<bool> File::shared_wal_try_lock_byte(uint64_t, bool, bool) {
  return make_error(
      NerthError::InternalError("shared WAL coordination byte locking is not supported for this file"));
}

Result<void> File::shared_wal_unlock_byte(uint64_t, bool) {
  return make_error(
      NerthError::InternalError("shared WAL coordination byte unlocking is not supported for this file"));
}

Result<void> File::shared_wal_set_len(uint64_t) {
  return make_error(NerthError::InternalError("shared WAL coordination resizing is not supported for this file"));
}

Result<std::unique_ptr<SharedWalMappedRegion>> File::shared_wal_map(uint64_t, uint64_t) {
  return make_error(
      NerthError::InternalError("shared WAL coordination memory mapping is not supported for this file"));
}

std::shared_ptr<IO> get_registered_io(std::string_view name) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<IO>> registry;
  std::lock_guard lock(mutex);
  if (registry.empty()) return nullptr;
  auto it = registry.find(std::string(name));
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace vantu::core
