// The io_uring back end. See io_uring.hpp.
//
// A queued operation: built -> (overflow queue, only while the submission queue is full)
//   -> submission queue (counted in flight) -> completion entry consumed by step()
//   -> completion completed outside the ring-state mutex, its reference released.
// A vectored write may go round several times before it completes.
// A buffered write (a file without direct I/O): built -> buffered queue -> taken by a step round,
//   which writes it after submitting the ring's entries -> completed with the other outcomes.
#include "engine/io/io_uring.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/assert.hpp"
#include "engine/io/unix.hpp"

#ifndef IORING_OP_FTRUNCATE
#define IORING_OP_FTRUNCATE 55
#endif

namespace vantu::core {

namespace {

constexpr unsigned kEntries = 512;
constexpr size_t kIovPerArray = 512;
constexpr size_t kIovPoolSize = 64;
constexpr uint64_t kCancelUserData = 1;

NerthError io_error(int err, const char* op) { return NerthError::CompletionError(CompletionError::from_errno(err, op)); }

struct WritevState {
  BufferList buffers;
  uint64_t pos = 0;
  size_t buf_idx = 0;
  uint64_t off = 0;
  uint64_t written = 0;
  uint64_t total = 0;
  std::unique_ptr<iovec[]> iov;
  int fd = -1;
  Completion c;
};

// A write to a file opened without direct I/O, queued for the stepping thread (see step).
struct BufferedWrite {
  int fd = -1;
  uint64_t pos = 0;
  BufferList buffers;
  bool vectored = false;
  Completion c;
};

// A completion to finish (or only wake) once the ring-state mutex is released.
struct Ready {
  Completion c;
  CompletionOutcome outcome;
  bool wake_only = false;
};

uint64_t user_data_of(const Completion& c) { return reinterpret_cast<uint64_t>(c.inner()); }

}  // namespace

struct UringShared {
  io_uring ring{};
  bool ring_ready = false;
  std::atomic<bool> ftruncate{false};
  std::mutex step_mutex;

  // Ring state, guarded by state_mutex.
  std::mutex state_mutex;
  std::deque<io_uring_sqe> overflow;
  size_t in_flight = 0;
  std::unordered_map<uint64_t, Completion> ops;
  std::unordered_map<uint64_t, std::unique_ptr<WritevState>> writev;
  std::vector<BufferedWrite> buffered;
  std::vector<std::unique_ptr<iovec[]>> iov_pool;
  std::array<std::optional<std::pair<const uint8_t*, size_t>>, 2> fixed;

  // The kernel may still be filling or draining buffers of operations in flight; wait for their
  // completion entries (the completions themselves are dropped) before the ring goes.
  ~UringShared() {
    // Queued buffered writes still reach the file, as ring operations in flight do.
    for (auto& w : buffered)
      if (!w.c.finished()) (void)perform(w);
    if (!ring_ready) return;
    while (in_flight > 0 || !overflow.empty()) {
      move_overflow();
      int r = io_uring_submit(&ring);
      if (r < 0 && r != -EINTR && r != -EBUSY && r != -EAGAIN) break;
      io_uring_cqe* cqe = nullptr;
      r = io_uring_wait_cqe(&ring, &cqe);
      if (r < 0 && r != -EINTR) break;
      unsigned head, seen = 0;
      io_uring_for_each_cqe(&ring, head, cqe) ++seen;
      io_uring_cq_advance(&ring, seen);
      in_flight -= std::min<size_t>(in_flight, seen);
    }
    io_uring_queue_exit(&ring);
  }

  // Writes w with plain system calls. A single write passes the system's count through (a short
  // count included); a vectored one writes everything or fails, as its ring form does.
  static CompletionOutcome perform(const BufferedWrite& w) {
    if (!w.vectored) {
      auto bytes = w.buffers[0]->as_slice();
      for (;;) {
        const ssize_t n = ::pwrite(w.fd, bytes.data(), bytes.size(), off_t(w.pos));
        if (n >= 0) return int64_t(n);
        if (errno != EINTR) return std::unexpected(CompletionError::from_errno(errno, "io_uring_cqe"));
      }
    }
    std::vector<iovec> iov;
    iov.reserve(w.buffers.size());
    for (const auto& b : w.buffers) {
      auto bytes = b->as_slice();
      if (bytes.empty()) continue;
      auto* start = const_cast<uint8_t*>(bytes.data());
      if (!iov.empty() && static_cast<uint8_t*>(iov.back().iov_base) + iov.back().iov_len == start)
        iov.back().iov_len += bytes.size();
      else
        iov.push_back(iovec{start, bytes.size()});
    }
    uint64_t pos = w.pos, written = 0;
    size_t head = 0;
    while (head < iov.size()) {
      const int cnt = int(std::min<size_t>(iov.size() - head, IOV_MAX));
      const ssize_t n = ::pwritev(w.fd, iov.data() + head, cnt, off_t(pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(CompletionError::from_errno(errno, "pwritev"));
      }
      if (n == 0) return std::unexpected(CompletionError(CompletionError::ShortWrite{}));
      uint64_t rest = uint64_t(n);
      written += rest;
      pos += rest;
      while (rest > 0) {
        if (rest >= iov[head].iov_len) {
          rest -= iov[head].iov_len;
          ++head;
        } else {
          iov[head].iov_base = static_cast<uint8_t*>(iov[head].iov_base) + rest;
          iov[head].iov_len -= rest;
          rest = 0;
        }
      }
    }
    return int64_t(written);
  }

  // All of the following run with state_mutex held.
  void move_overflow() {
    while (!overflow.empty()) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (!sqe) return;
      *sqe = overflow.front();
      overflow.pop_front();
      ++in_flight;
    }
  }
  void push(const io_uring_sqe& e) {
    move_overflow();
    if (overflow.empty()) {
      if (io_uring_sqe* sqe = io_uring_get_sqe(&ring)) {
        *sqe = e;
        ++in_flight;
        return;
      }
    }
    overflow.push_back(e);
    (void)io_uring_submit(&ring);  // make room; a failure leaves the entries for the next step
  }
  std::unique_ptr<iovec[]> take_iov() {
    if (iov_pool.empty()) return std::make_unique<iovec[]>(kIovPerArray);
    auto a = std::move(iov_pool.back());
    iov_pool.pop_back();
    return a;
  }
  void give_iov(std::unique_ptr<iovec[]> a) {
    if (a && iov_pool.size() < kIovPoolSize) iov_pool.push_back(std::move(a));
  }
  void submit_writev(std::unique_ptr<WritevState> st) {
    give_iov(std::move(st->iov));
    st->iov = take_iov();
    size_t n = 0;
    size_t idx = st->buf_idx;
    uint64_t off = st->off;
    while (idx < st->buffers.size() && n < kIovPerArray) {
      auto bytes = st->buffers[idx]->as_slice();
      VANTU_ASSERT(off <= bytes.size(), "writev state offset out of bounds");
      if (off < bytes.size()) {
        auto* start = const_cast<uint8_t*>(bytes.data() + off);
        const size_t len = bytes.size() - off;
        if (n > 0 && static_cast<uint8_t*>(st->iov[n - 1].iov_base) + st->iov[n - 1].iov_len == start) {
          st->iov[n - 1].iov_len += len;
        } else {
          st->iov[n++] = iovec{start, len};
        }
      }
      ++idx;
      off = 0;
    }
    io_uring_sqe e{};
    io_uring_prep_writev(&e, st->fd, st->iov.get(), unsigned(n), st->pos);
    const uint64_t ud = user_data_of(st->c);
    e.user_data = ud;
    writev[ud] = std::move(st);
    push(e);
  }
  // Handles the completion entry of a vectored write.
  void finish_writev(uint64_t ud, int r, std::vector<Ready>& ready) {
    auto node = writev.extract(ud);
    std::unique_ptr<WritevState> st = std::move(node.mapped());
    if (st->c.finished()) {  // cancelled: its buffers go now that the kernel is done with them
      give_iov(std::move(st->iov));
      return;
    }
    if (r < 0) {
      give_iov(std::move(st->iov));
      ready.push_back({st->c, std::unexpected(CompletionError::from_errno(-r, "pwritev"))});
      return;
    }
    if (r == 0) {
      give_iov(std::move(st->iov));
      if (st->written == st->total) ready.push_back({st->c, int64_t(st->written)});
      else ready.push_back({st->c, std::unexpected(CompletionError(CompletionError::ShortWrite{}))});
      return;
    }
    uint64_t rest = uint64_t(r);
    st->written += rest;
    st->pos += rest;
    while (rest > 0 && st->buf_idx < st->buffers.size()) {
      const uint64_t left = st->buffers[st->buf_idx]->len() - st->off;
      if (rest >= left) {
        rest -= left;
        ++st->buf_idx;
        st->off = 0;
      } else {
        st->off += rest;
        rest = 0;
      }
    }
    if (st->written >= st->total) {
      give_iov(std::move(st->iov));
      ready.push_back({st->c, int64_t(st->written)});
      return;
    }
    Completion c = st->c;
    submit_writev(std::move(st));
    ready.push_back({c, 0, true});
  }
};

namespace {

thread_local const UringShared* tls_stepping = nullptr;

CompletionOutcome outcome_of(int res) {
  if (res < 0) return std::unexpected(CompletionError::from_errno(-res, "io_uring_cqe"));
  return int64_t(res);
}

void run_ready(std::vector<Ready>& ready) {
  for (auto& r : ready) {
    if (r.wake_only) r.c.wake_progress();
    else r.c.callback(std::move(r.outcome));
  }
  ready.clear();
}

// Queues e for c, holding c (and so its buffers) until its completion entry is consumed.
void queue_op(UringShared& s, io_uring_sqe e, const Completion& c) {
  VANTU_ASSERT(c.has_inner(), "completion inner should be initialized");
  const uint64_t ud = user_data_of(c);
  e.user_data = ud;
  std::lock_guard lock(s.state_mutex);
  s.ops.insert_or_assign(ud, c);
  s.push(e);
}

}  // namespace

Result<std::shared_ptr<UringIO>> UringIO::create() {
  auto shared = std::make_shared<UringShared>();
  // A plain ring. A submission-polling kernel thread would make every read a hand-off to that
  // thread and a sleep until it answers, where a plain ring completes a read of cached pages
  // inside the submitting kernel entry; the polling thread also spins for its idle time after
  // each burst, on a processor the process shares with everything else.
  int r = io_uring_queue_init(kEntries, &shared->ring, 0);
  if (r < 0) return make_error(io_error(-r, "io_uring_setup"));
  shared->ring_ready = true;
  r = io_uring_register_buffers_sparse(&shared->ring, 2);
  if (r < 0) return make_error(io_error(-r, "register_buffers"));
  if (io_uring_probe* probe = io_uring_get_probe_ring(&shared->ring)) {
    shared->ftruncate = probe->last_op >= IORING_OP_FTRUNCATE && io_uring_opcode_supported(probe, IORING_OP_FTRUNCATE);
    io_uring_free_probe(probe);
  }
  // Without the ring operation, truncate runs the synchronous ftruncate and completes at once.
  for (size_t i = 0; i < kIovPoolSize; ++i) shared->iov_pool.push_back(std::make_unique<iovec[]>(kIovPerArray));
  return std::make_shared<UringIO>(std::move(shared));
}

bool UringIO::ftruncate_supported() const { return ring_->ftruncate.load(); }
void UringIO::set_ftruncate_supported(bool on) { ring_->ftruncate.store(on); }

Result<std::shared_ptr<File>> UringIO::open_file(std::string_view path, OpenFlags flags, bool direct) {
  std::string p(path);
  int fd = TRY(unix_open(p, flags));
  // Without direct I/O the file still works, only slower; a refusal is not an error.
  const bool is_direct = direct && ::fcntl(fd, F_SETFL, O_DIRECT | O_LARGEFILE) == 0;
  auto file = std::make_shared<UringFile>(ring_, fd, is_direct);
  if (!file_lock_disabled() && !has_flag(flags, OpenFlags::ReadOnly) && !has_flag(flags, OpenFlags::NoFileLock)) {
    TRY(file->lock_file(true));
  }
  return std::shared_ptr<File>(std::move(file));
}

Result<void> UringIO::remove_file(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0) return make_error(io_error(errno, "remove_file"));
  return {};
}

Result<void> UringIO::step() {
  UringShared& s = *ring_;
  if (tls_stepping == &s) return {};  // a callback stepping its own ring: the outer step continues
  std::unique_lock step_lock(s.step_mutex, std::try_to_lock);
  if (!step_lock.owns_lock()) {
    // Another thread is stepping: wait for its round to end rather than spin.
    std::lock_guard wait(s.step_mutex);
    return {};
  }
  tls_stepping = &s;
  struct Reset {
    ~Reset() { tls_stepping = nullptr; }
  } reset;

  std::vector<Ready> ready;
  std::vector<BufferedWrite> writes;
  std::vector<std::pair<uint64_t, int>> entries;
  for (;;) {
    unsigned want = 0;
    {
      std::lock_guard lock(s.state_mutex);
      s.move_overflow();
      const bool ring_idle = s.in_flight == 0 && s.overflow.empty();
      if (ring_idle && s.buffered.empty()) return {};
      if (!ring_idle) {
        int r;
        do r = io_uring_submit(&s.ring);
        while (r == -EINTR);
        if (r < 0 && r != -EBUSY && r != -EAGAIN) return make_error(io_error(-r, "io_uring_submit_and_wait"));
        want = unsigned(std::min<size_t>(s.in_flight, 4));
      }
      writes.swap(s.buffered);
    }
    // Buffered writes run here, while the ring works on what was just submitted: a file system
    // that cannot copy into its page cache without blocking (ext4, for one) has the kernel hand
    // every ring write to a worker thread, two context switches per write for the same copy.
    for (auto& w : writes) {
      if (w.c.finished()) continue;  // cancelled before it ran
      ready.push_back({w.c, UringShared::perform(w)});
    }
    writes.clear();
    run_ready(ready);
    if (want > 0) {
      io_uring_cqe* cqe = nullptr;
      int r;
      do r = io_uring_wait_cqe_nr(&s.ring, &cqe, want);
      while (r == -EINTR);
      if (r < 0 && r != -EBUSY && r != -EAGAIN) return make_error(io_error(-r, "io_uring_submit_and_wait"));
    }
    {
      std::lock_guard lock(s.state_mutex);
      unsigned head, seen = 0;
      io_uring_cqe* cqe;
      entries.clear();
      io_uring_for_each_cqe(&s.ring, head, cqe) {
        entries.emplace_back(cqe->user_data, cqe->res);
        ++seen;
      }
      io_uring_cq_advance(&s.ring, seen);
      for (auto [ud, res] : entries) {
        if (s.in_flight > 0) --s.in_flight;
        if (ud == kCancelUserData) continue;
        VANTU_ASSERT(ud != 0, "user_data must not be zero, we dont submit linked timeouts that would cause this");
        if (s.writev.contains(ud)) {
          s.finish_writev(ud, res, ready);
        } else if (auto node = s.ops.extract(ud)) {
          ready.push_back({std::move(node.mapped()), outcome_of(res)});
        }
      }
    }
    run_ready(ready);
  }
}

Result<void> UringIO::cancel(std::span<const Completion> completions) {
  for (const Completion& c : completions) {
    if (c.has_inner()) c.abort();
  }
  UringShared& s = *ring_;
  std::lock_guard lock(s.state_mutex);
  for (const Completion& c : completions) {
    if (!c.has_inner()) continue;
    const uint64_t ud = user_data_of(c);
    if (!s.ops.contains(ud) && !s.writev.contains(ud)) continue;
    io_uring_sqe e{};
    io_uring_prep_cancel64(&e, ud, 0);
    e.user_data = kCancelUserData;
    if (io_uring_sqe* sqe = io_uring_get_sqe(&s.ring)) {
      *sqe = e;
      ++s.in_flight;
    } else {
      s.overflow.push_back(e);
      int r = io_uring_submit(&s.ring);
      if (r < 0 && r != -EBUSY && r != -EAGAIN) return make_error(io_error(-r, "io_uring_submit"));
    }
  }
  return {};
}

Result<uint32_t> UringIO::register_fixed_buffer(const uint8_t* ptr, size_t len) {
  VANTU_ASSERT(len % 512 == 0, "fixed buffer length must be logical block aligned");
  UringShared& s = *ring_;
  std::lock_guard lock(s.state_mutex);
  uint32_t slot;
  if (!s.fixed[0]) slot = 0;
  else if (!s.fixed[1]) slot = 1;
  else return make_error(NerthError::CompletionError(CompletionError::UringIOError{"no free fixed buffer slots"}));
  iovec iov{const_cast<uint8_t*>(ptr), len};
  int r = io_uring_register_buffers_update_tag(&s.ring, slot, &iov, nullptr, 1);
  if (r < 0) return make_error(io_error(-r, "register_buffers_update"));
  s.fixed[slot] = std::make_pair(ptr, len);
  return slot;
}

namespace {
// The fixed-buffer slot a pooled buffer lies in, if it was registered.
std::optional<int> fixed_slot(UringShared& s, const Buffer& b) {
  auto id = b.fixed_id();
  if (!id || *id > 1) return std::nullopt;
  std::lock_guard lock(s.state_mutex);
  const auto& slot = s.fixed[*id];
  if (!slot) return std::nullopt;
  const uint8_t* p = b.as_ptr();
  if (p < slot->first || p + b.len() > slot->first + slot->second) return std::nullopt;
  return int(*id);
}
}  // namespace

Result<Completion> UringFile::pread(uint64_t pos, Completion c) {
  VANTU_ASSERT(c.is_read(), "pread requires a read completion");
  const auto& buf = c.read_buffer();
  std::span<uint8_t> dest = buf->as_mut_slice();
  io_uring_sqe e{};
  if (auto slot = fixed_slot(*ring_, *buf))
    io_uring_prep_read_fixed(&e, fd_, dest.data(), unsigned(dest.size()), pos, *slot);
  else
    io_uring_prep_read(&e, fd_, dest.data(), unsigned(dest.size()), pos);
  queue_op(*ring_, e, c);
  return c;
}

namespace {
void queue_buffered(UringShared& s, BufferedWrite w) {
  std::lock_guard lock(s.state_mutex);
  s.buffered.push_back(std::move(w));
}
}  // namespace

Result<Completion> UringFile::pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) {
  VANTU_ASSERT(c.has_inner(), "completion inner should be initialized");
  if (!direct_) {
    queue_buffered(*ring_, BufferedWrite{fd_, pos, BufferList{std::move(buffer)}, false, c});
    return c;
  }
  auto bytes = buffer->as_slice();
  io_uring_sqe e{};
  if (auto slot = fixed_slot(*ring_, *buffer))
    io_uring_prep_write_fixed(&e, fd_, bytes.data(), unsigned(bytes.size()), pos, *slot);
  else
    io_uring_prep_write(&e, fd_, bytes.data(), unsigned(bytes.size()), pos);
  c.keep_write_buffer_alive(std::move(buffer));
  queue_op(*ring_, e, c);
  return c;
}

Result<Completion> UringFile::sync(Completion c, SyncKind) {
  io_uring_sqe e{};
  io_uring_prep_fsync(&e, fd_, 0);
  queue_op(*ring_, e, c);
  return c;
}

Result<Completion> UringFile::pwritev(uint64_t pos, BufferList buffers, Completion c) {
  VANTU_ASSERT(c.has_inner(), "completion inner should be initialized");
  uint64_t total = 0;
  for (const auto& b : buffers) total += b->len();
  if (total == 0) {
    c.callback(0);
    return c;
  }
  if (!direct_) {
    queue_buffered(*ring_, BufferedWrite{fd_, pos, std::move(buffers), true, c});
    return c;
  }
  auto st = std::make_unique<WritevState>();
  st->total = total;
  st->buffers = std::move(buffers);
  st->pos = pos;
  st->fd = fd_;
  st->c = c;
  std::lock_guard lock(ring_->state_mutex);
  ring_->submit_writev(std::move(st));
  return c;
}

Result<Completion> UringFile::truncate(uint64_t len, Completion c) {
  if (ring_->ftruncate.load()) {
    io_uring_sqe e{};
    io_uring_prep_rw(IORING_OP_FTRUNCATE, &e, fd_, nullptr, 0, len);
    queue_op(*ring_, e, c);
    return c;
  }
  if (int err = unix_ftruncate(fd_, len)) return make_error(io_error(err, "truncate"));
  c.callback(0);
  return c;
}

}  // namespace vantu::core
