// The fault-injecting back end. See fault.hpp.
//
// Each file keeps a durable image: its whole content as of its last successful sync (taken when it
// is first opened through this back end). crash() writes every durable image back through the
// wrapped back end and bumps the epoch; handles of an older epoch refuse every operation.
#include "engine/io/fault.hpp"

#include <array>

#include "engine/assert.hpp"

namespace vantu::core {

namespace {
NerthError crashed_error() {
  return NerthError::CompletionError(CompletionError::IOError{IOErrorKind::Other, "crashed"});
}
}  // namespace

struct FaultState {
  std::mutex mutex;
  bool pending = false;
  uint64_t epoch = 0;
  std::array<uint64_t, 4> counts{};
  struct Armed {
    uint64_t n;
    std::optional<CompletionError> error;  // none: a short write or a short read
    uint64_t keep = 0;
    // A crash keeping as many unsynced operations as this answers for their count.
    std::function<uint64_t(uint64_t)> crash;
  };
  // A write (bytes at pos) or a truncation (to pos) not yet synced, in issue order.
  struct Unsynced {
    std::string path;
    bool truncate = false;
    uint64_t pos = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Unsynced> unsynced;
  bool track_unsynced = false;
  std::array<std::vector<Armed>, 4> armed;
  // An operation held until the next step(): its completion, and what performs it.
  struct Held {
    Completion completion;
    std::function<void()> perform;
  };
  std::deque<Held> held;
  // Durable images and the wrapped files, by path.
  std::map<std::string, std::vector<uint8_t>> durable;
  std::map<std::string, std::shared_ptr<File>> files;

  // Counts an operation of kind op and returns the fault armed for it, if any (mutex held).
  std::optional<Armed> next(FaultIO::Op op) {
    const size_t k = size_t(op);
    const uint64_t n = ++counts[k];
    auto& list = armed[k];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->n == n) {
        Armed a = *it;
        list.erase(it);
        return a;
      }
    }
    return std::nullopt;
  }
};

namespace {

// Reads the whole content of f through its back end; f's back end finishes reads synchronously
// or is driven by io.
Result<std::vector<uint8_t>> read_all(IO& io, File& f) {
  const uint64_t size = TRY(f.size());
  auto buf = make_buffer(Buffer(HeapBlock::zeroed(size_t(size))));
  if (size == 0) return std::vector<uint8_t>();
  Completion c = Completion::new_read(buf, nullptr);
  c = TRY(f.pread(0, c));
  TRY(io.wait_for_completion(c));
  auto s = buf->as_slice();
  return std::vector<uint8_t>(s.begin(), s.end());
}

Result<void> write_all(IO& io, File& f, const std::vector<uint8_t>& bytes) {
  Completion t = TRY(f.truncate(0, Completion::new_trunc(nullptr)));
  TRY(io.wait_for_completion(t));
  if (bytes.empty()) return {};
  Completion w = TRY(f.pwrite(0, make_buffer(Buffer(bytes)), Completion::new_write(nullptr)));
  TRY(io.wait_for_completion(w));
  return {};
}

// Every file goes back to its durable image, then the first `kept` unsynced operations are
// applied again in issue order; the result is the new durable image. Handles of the old epoch die.
void crash_files(IO& inner, FaultState& st, const std::function<uint64_t(uint64_t)>& keep) {
  std::map<std::string, std::vector<uint8_t>> durable;
  std::map<std::string, std::shared_ptr<File>> files;
  std::vector<FaultState::Unsynced> unsynced;
  std::deque<FaultState::Held> held;
  uint64_t kept;
  {
    std::lock_guard lock(st.mutex);
    kept = keep(st.unsynced.size());
    ++st.epoch;
    held.swap(st.held);  // operations not yet performed never happen
    durable = st.durable;
    files = st.files;
    unsynced.swap(st.unsynced);
  }
  for (size_t i = 0; i < unsynced.size() && i < kept; ++i) {
    const auto& u = unsynced[i];
    auto it = durable.find(u.path);
    if (it == durable.end()) continue;
    std::vector<uint8_t>& img = it->second;
    if (u.truncate) {
      img.resize(size_t(u.pos));
    } else {
      if (img.size() < u.pos + u.bytes.size()) img.resize(size_t(u.pos + u.bytes.size()));
      std::copy(u.bytes.begin(), u.bytes.end(), img.begin() + ptrdiff_t(u.pos));
    }
  }
  for (auto& [path, bytes] : durable) {
    auto r = write_all(inner, *files.at(path), bytes);
    VANTU_ASSERT(r.has_value(), "restoring {} after a simulated crash failed", path);
  }
  {
    std::lock_guard lock(st.mutex);
    for (auto& [path, bytes] : durable)
      if (st.durable.contains(path)) st.durable[path] = std::move(bytes);
  }
  // Whoever still waits for them learns that they failed.
  for (const FaultState::Held& h : held) h.completion.callback(std::unexpected(crashed_error().completion_error()));
}

class FaultFile final : public File {
 public:
  FaultFile(std::shared_ptr<IO> io, std::shared_ptr<FaultState> st, std::shared_ptr<File> inner, std::string path,
            uint64_t epoch)
      : io_(std::move(io)), st_(std::move(st)), inner_(std::move(inner)), path_(std::move(path)), epoch_(epoch) {}

  Result<void> lock_file(bool exclusive) override {
    TRY(alive());
    return inner_->lock_file(exclusive);
  }
  Result<void> unlock_file() override { return inner_->unlock_file(); }

  Result<Completion> pread(uint64_t pos, Completion c) override {
    auto perform = [this, pos](const Completion& cc) { return inner_->pread(pos, cc); };
    std::optional<FaultState::Armed> fault;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->epoch != epoch_) return make_error(crashed_error());
      fault = st_->next(FaultIO::Op::Read);
    }
    if (fault && fault->crash) return crash_now(*fault);
    if (fault && !fault->error) {
      // A short read: the whole range is read, then only its first `keep` bytes are handed over and
      // the completion reports that count.
      auto op = [this, pos, keep = fault->keep](const Completion& cc) -> Result<Completion> {
        const std::shared_ptr<Buffer>& dest = cc.read_buffer();
        auto whole = make_buffer(Buffer(HeapBlock::zeroed(dest->len())));
        auto got = std::make_shared<int64_t>(0);
        Completion r = TRY(inner_->pread(pos, Completion::new_read(whole, [got](ReadOutcome o) -> std::optional<CompletionError> {
          if (o) *got = o->bytes_read;
          return std::nullopt;
        })));
        TRY(io_->wait_for_completion(r));
        const size_t n = size_t(std::min<uint64_t>(uint64_t(std::max<int64_t>(*got, 0)), keep));
        auto from = whole->as_slice();
        std::copy(from.begin(), from.begin() + ptrdiff_t(n), dest->as_mut_slice().begin());
        cc.callback(int64_t(n));
        return cc;
      };
      return dispatch(c, std::move(op));
    }
    return dispatch_with_fault(c, std::move(fault), std::move(perform));
  }
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) override {
    BufferList list{std::move(buffer)};
    return write(pos, std::move(list), std::move(c), false);
  }
  Result<Completion> pwritev(uint64_t pos, BufferList buffers, Completion c) override {
    return write(pos, std::move(buffers), std::move(c), true);
  }
  Result<Completion> sync(Completion c, SyncKind kind) override {
    return run(FaultIO::Op::Sync, c, [this, kind](const Completion& cc) -> Result<Completion> {
      // Sync through the wrapped file, then record the content as durable.
      Completion done = TRY(inner_->sync(Completion::new_sync(nullptr), kind));
      TRY(io_->wait_for_completion(done));
      auto bytes = TRY(read_all(*io_, *inner_));
      {
        std::lock_guard lock(st_->mutex);
        if (st_->epoch != epoch_) return make_error(crashed_error());
        st_->durable[path_] = std::move(bytes);
        std::erase_if(st_->unsynced, [&](const FaultState::Unsynced& u) { return u.path == path_; });
      }
      cc.callback(0);
      return cc;
    });
  }
  Result<uint64_t> size() override {
    TRY(alive());
    return inner_->size();
  }
  Result<Completion> truncate(uint64_t len, Completion c) override {
    return run(FaultIO::Op::Truncate, c, [this, len](const Completion& cc) {
      record({path_, true, len, {}});
      return inner_->truncate(len, cc);
    });
  }
  Result<bool> has_hole(uint64_t pos, uint64_t len) override { return inner_->has_hole(pos, len); }
  Result<void> punch_hole(uint64_t pos, uint64_t len) override { return inner_->punch_hole(pos, len); }
  Result<void> shared_wal_lock_byte(uint64_t o, bool e, bool p) override { return inner_->shared_wal_lock_byte(o, e, p); }
  Result<bool> shared_wal_try_lock_byte(uint64_t o, bool e, bool p) override {
    return inner_->shared_wal_try_lock_byte(o, e, p);
  }
  Result<void> shared_wal_unlock_byte(uint64_t o, bool p) override { return inner_->shared_wal_unlock_byte(o, p); }
  Result<void> shared_wal_set_len(uint64_t len) override { return inner_->shared_wal_set_len(len); }
  Result<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(uint64_t o, uint64_t len) override {
    return inner_->shared_wal_map(o, len);
  }

 private:
  Result<void> alive() {
    std::lock_guard lock(st_->mutex);
    if (st_->epoch != epoch_) return make_error(crashed_error());
    return {};
  }

  Result<Completion> write(uint64_t pos, BufferList buffers, Completion c, bool vectored) {
    auto perform = [this, pos, buffers, vectored](const Completion& cc) -> Result<Completion> {
      if (tracking()) {
        std::vector<uint8_t> bytes;
        for (const auto& b : buffers) {
          auto s = b->as_slice();
          bytes.insert(bytes.end(), s.begin(), s.end());
        }
        record({path_, false, pos, std::move(bytes)});
      }
      if (vectored) return inner_->pwritev(pos, buffers, cc);
      return inner_->pwrite(pos, buffers[0], cc);
    };
    std::optional<FaultState::Armed> fault;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->epoch != epoch_) return make_error(crashed_error());
      fault = st_->next(FaultIO::Op::Write);
    }
    if (fault && fault->crash) return crash_now(*fault);
    if (fault && !fault->error) {
      // A short write: only the first `keep` bytes reach the file.
      std::vector<uint8_t> prefix;
      for (const auto& b : buffers) {
        auto s = b->as_slice();
        prefix.insert(prefix.end(), s.begin(), s.end());
      }
      prefix.resize(std::min<size_t>(prefix.size(), size_t(fault->keep)));
      auto op = [this, pos, prefix = std::move(prefix)](const Completion& cc) -> Result<Completion> {
        record({path_, false, pos, prefix});
        if (!prefix.empty()) {
          Completion w = TRY(inner_->pwrite(pos, make_buffer(Buffer(prefix)), Completion::new_write(nullptr)));
          TRY(io_->wait_for_completion(w));
        }
        cc.callback(std::unexpected(CompletionError(CompletionError::ShortWrite{})));
        return cc;
      };
      return dispatch(c, std::move(op));
    }
    return dispatch_with_fault(c, std::move(fault), std::move(perform));
  }

  template <class F>
  Result<Completion> run(FaultIO::Op op, Completion c, F perform) {
    std::optional<FaultState::Armed> fault;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->epoch != epoch_) return make_error(crashed_error());
      fault = st_->next(op);
    }
    if (fault && fault->crash) return crash_now(*fault);
    return dispatch_with_fault(c, std::move(fault), std::move(perform));
  }

  bool tracking() {
    std::lock_guard lock(st_->mutex);
    return st_->track_unsynced;
  }

  void record(FaultState::Unsynced u) {
    std::lock_guard lock(st_->mutex);
    if (st_->track_unsynced) st_->unsynced.push_back(std::move(u));
  }

  // The armed crash fires: the operation that met it is not performed.
  Result<Completion> crash_now(const FaultState::Armed& a) {
    crash_files(*io_, *st_, a.crash);
    return make_error(crashed_error());
  }

  template <class F>
  Result<Completion> dispatch_with_fault(const Completion& c, std::optional<FaultState::Armed> fault, F perform) {
    if (fault) {
      CompletionError err = *fault->error;
      return dispatch(c, [err](const Completion& cc) -> Result<Completion> {
        cc.callback(std::unexpected(err));
        return cc;
      });
    }
    return dispatch(c, std::move(perform));
  }

  // Performs op now, or holds it until step() in pending mode.
  template <class F>
  Result<Completion> dispatch(const Completion& c, F op) {
    bool hold;
    {
      std::lock_guard lock(st_->mutex);
      hold = st_->pending;
      if (hold) {
        auto self_inner = inner_;  // keep the wrapped file alive while held
        st_->held.push_back({c, [c, op = std::move(op), self_inner]() mutable {
                               auto r = op(c);
                               if (!r.has_value())
                                 c.callback(std::unexpected(r.error().is(NerthError::Kind::CompletionError)
                                                                ? r.error().completion_error()
                                                                : CompletionError(CompletionError::IOError{IOErrorKind::Other, "fault"})));
                             }});
      }
    }
    if (hold) return c;
    return op(c);
  }

  std::shared_ptr<IO> io_;
  std::shared_ptr<FaultState> st_;
  std::shared_ptr<File> inner_;
  std::string path_;
  uint64_t epoch_;
};

}  // namespace

FaultIO::FaultIO(std::shared_ptr<IO> inner) : inner_(std::move(inner)), state_(std::make_shared<FaultState>()) {}
FaultIO::~FaultIO() = default;

void FaultIO::set_pending(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->pending = on;
}

void FaultIO::fail_nth(Op op, uint64_t n, CompletionError err) {
  std::lock_guard lock(state_->mutex);
  state_->armed[size_t(op)].push_back({n, err, 0, {}});
}

void FaultIO::short_write_nth(uint64_t n, uint64_t keep_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->armed[size_t(Op::Write)].push_back({n, std::nullopt, keep_bytes, {}});
}

void FaultIO::short_read_nth(uint64_t n, uint64_t keep_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->armed[size_t(Op::Read)].push_back({n, std::nullopt, keep_bytes, {}});
}

uint64_t FaultIO::count(Op op) const {
  std::lock_guard lock(state_->mutex);
  return state_->counts[size_t(op)];
}

void FaultIO::reset_counts() {
  std::lock_guard lock(state_->mutex);
  state_->counts = {};
}

void FaultIO::clear_faults() {
  std::lock_guard lock(state_->mutex);
  for (auto& l : state_->armed) l.clear();
}

void FaultIO::crash() {
  crash_files(*inner_, *state_, [](uint64_t) { return uint64_t{0}; });
}

void FaultIO::track_unsynced(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->track_unsynced = on;
  if (!on) state_->unsynced.clear();
}

void FaultIO::crash_keeping(uint64_t unsynced_kept) {
  crash_files(*inner_, *state_, [unsynced_kept](uint64_t) { return unsynced_kept; });
}

void FaultIO::crash_at(Op op, uint64_t n, std::function<uint64_t(uint64_t unsynced)> kept) {
  VANTU_ASSERT(kept != nullptr, "an armed crash needs its choice of kept operations");
  std::lock_guard lock(state_->mutex);
  state_->armed[size_t(op)].push_back({n, std::nullopt, 0, std::move(kept)});
}

uint64_t FaultIO::crash_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

uint64_t FaultIO::unsynced_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->unsynced.size();
}

Result<std::shared_ptr<File>> FaultIO::open_file(std::string_view path, OpenFlags flags, bool direct) {
  std::string p(path);
  auto inner = TRY(inner_->open_file(path, flags, direct));
  uint64_t epoch;
  bool first;
  {
    std::lock_guard lock(state_->mutex);
    epoch = state_->epoch;
    first = !state_->durable.contains(p);
  }
  if (first) {
    auto bytes = TRY(read_all(*inner_, *inner));
    std::lock_guard lock(state_->mutex);
    state_->durable.emplace(p, std::move(bytes));
    state_->files.emplace(p, inner);
  }
  return std::shared_ptr<File>(std::make_shared<FaultFile>(inner_, state_, std::move(inner), std::move(p), epoch));
}

Result<void> FaultIO::remove_file(std::string_view path) {
  {
    std::lock_guard lock(state_->mutex);
    state_->durable.erase(std::string(path));
    state_->files.erase(std::string(path));
    std::erase_if(state_->unsynced, [&](const FaultState::Unsynced& u) { return u.path == path; });
  }
  return inner_->remove_file(path);
}

bool FaultIO::supports_shared_wal_coordination() const { return inner_->supports_shared_wal_coordination(); }

Result<void> FaultIO::step() {
  std::deque<FaultState::Held> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->held);
  }
  for (auto& op : held) op.perform();
  return inner_->step();
}

Result<FileId> FaultIO::file_id(std::string_view path) { return inner_->file_id(path); }

}  // namespace vantu::core
