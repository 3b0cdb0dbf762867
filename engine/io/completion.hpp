// Completions: the handle of one I/O operation from the moment it is handed to a File until its
// outcome is known, and groups of completions that finish when all their members have.
//
// Invariants:
//   1. A completion records only its first outcome; its callback runs at most once, and every
//      later callback() or abort() only wakes its waiter.
//   2. A completion leaves the pending state exactly once and never returns to it.
//   3. A group finishes when its last linked member finishes; it keeps the first member error.
//      Its outstanding count only ever moves down to zero, never below.
//   4. A group completion built around an already-failed member, or around members that had all
//      finished, is completed through the same once-only path as any other completion, so every
//      waiter sees the group's real outcome (the failure included) and its callback runs once.
//   5. An empty completion (no shared record) is finished and succeeded.
// Ownership: Completion is a cheap handle over a shared CompletionInner (issuer, back end, group).
// A group record holds its own completion only weakly, so a finished group leaks no cycle.
// Thread-safety: every operation may be called from any thread; callbacks run on the thread that
// completes the completion and must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core {

class Buffer;
struct CompletionInner;
struct GroupCompletionInner;

// A slot that is filled at most once. The first setter wins; a concurrent setter waits until the
// winner has published its value. Readers see either nothing or the final value (acquire).
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() {
    if (state_.load(std::memory_order_acquire) == kSet) ptr()->~T();
  }

  // Stores v when the slot is empty; returns whether this call filled it.
  bool set(T v) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kSetting, std::memory_order_acquire)) {
      while (state_.load(std::memory_order_acquire) != kSet) std::this_thread::yield();
      return false;
    }
    new (storage_) T(std::move(v));
    state_.store(kSet, std::memory_order_release);
    return true;
  }
  bool is_set() const { return state_.load(std::memory_order_acquire) == kSet; }
  // The value, or null while the slot is empty.
  const T* get() const { return is_set() ? ptr() : nullptr; }

 private:
  static constexpr int kEmpty = 0, kSetting = 1, kSet = 2;
  T* ptr() const { return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(storage_))); }
  std::atomic<int> state_{kEmpty};
  alignas(T) unsigned char storage_[sizeof(T)];
};

// The wake-up handle of an asynchronous task awaiting a completion. Two wakers are the same when
// they share one wake function.
class Waker {
 public:
  explicit Waker(std::function<void()> wake) : fn_(std::make_shared<std::function<void()>>(std::move(wake))) {}
  void wake() const { (*fn_)(); }
  bool will_wake(const Waker& o) const { return fn_ == o.fn_; }

 private:
  std::shared_ptr<std::function<void()>> fn_;
};

// The outcome handed to write, sync, truncate and group callbacks: a byte count or an error.
// Counts are 64-bit so that vectored writes past 2 GiB are reported exactly.
using CompletionOutcome = std::expected<int64_t, CompletionError>;
// A successful read: the destination buffer and the number of bytes read into it.
struct ReadDone {
  std::shared_ptr<Buffer> buffer;
  int64_t bytes_read;
};
using ReadOutcome = std::expected<ReadDone, CompletionError>;

// Callbacks. A read callback may turn a successful read into a failure by returning an error.
using ReadComplete = std::move_only_function<std::optional<CompletionError>(ReadOutcome)>;
using WriteComplete = std::move_only_function<void(CompletionOutcome)>;
using SyncComplete = std::move_only_function<void(CompletionOutcome)>;
using TruncateComplete = std::move_only_function<void(CompletionOutcome)>;
using GroupComplete = std::move_only_function<void(CompletionOutcome)>;

struct ReadCompletion {
  std::shared_ptr<Buffer> buf;
  ReadComplete complete;
};
struct WriteCompletion {
  WriteComplete complete;
};
struct SyncCompletion {
  SyncComplete complete;
};
struct TruncateCompletion {
  TruncateComplete complete;
};
struct GroupCompletion {
  std::shared_ptr<GroupCompletionInner> inner;
};
struct YieldCompletion {};

// Tags in this order: Read 0, Write 1, Sync 2, Truncate 3, Group 4, Yield 5.
using CompletionType =
    std::variant<ReadCompletion, WriteCompletion, SyncCompletion, TruncateCompletion, GroupCompletion, YieldCompletion>;
const char* completion_type_name(const CompletionType& t);

// The mutex-protected waker slot of one completion.
struct ContextInner {
  std::mutex mutex;
  std::optional<Waker> waker;
};
// Held in place by the completion it belongs to (one allocation per completion, not two); never
// copied or moved.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Stores w unless the same waker is stored; a different stored waker is replaced and woken.
  void set_waker(const Waker& w) const;
  // Takes the stored waker, if any, and wakes it.
  void wake() const;

 private:
  mutable ContextInner inner_;
};

struct CompletionInner {
  explicit CompletionInner(CompletionType t) : completion_type(std::move(t)) {}
  CompletionType completion_type;
  Context context;
  SetOnce<std::optional<CompletionError>> result;
  SetOnce<std::shared_ptr<GroupCompletionInner>> parent;
  SetOnce<std::shared_ptr<Buffer>> write_buffer;
  // Set by the first callback; later ones only wake the waiter.
  std::atomic<bool> callback_claimed{false};
  // Closes the race between linking into a group and finishing: 0 open, 1 linked (parent set),
  // 2 sealed (the completion finished; a later link must account for it itself).
  std::atomic<uint8_t> link_state{0};
};

class Completion {
 public:
  // An empty completion: finished and succeeded; what building an empty group yields.
  Completion() = default;
  // The general constructor.
  explicit Completion(CompletionType type);

  static Completion new_read(std::shared_ptr<Buffer> buf, ReadComplete complete);
  static Completion new_write(WriteComplete complete);
  static Completion new_sync(SyncComplete complete);
  static Completion new_trunc(TruncateComplete complete);
  static Completion new_yield();

  // Completes the completion with o (first outcome wins; the callback runs at most once).
  void callback(CompletionOutcome o) const;
  // callback() with CompletionError::Aborted.
  void abort() const;

  bool finished() const;
  bool succeeded() const;
  // The recorded failure (for a group: the group's first member error), if it finished failed.
  std::optional<CompletionError> get_error() const;

  // Keeps buf alive until the completion is released; once per completion.
  void keep_write_buffer_alive(std::shared_ptr<Buffer> buf) const;
  // Wakes the waiting task of the completion's group, then its own.
  void wake_progress() const;

  // Awaiting: not ready while pending (w is stored and woken when the completion finishes),
  // else ready with the outcome.
  struct PollResult;
  PollResult poll(const Waker& w) const;

  bool has_inner() const { return inner_ != nullptr; }
  CompletionInner* inner() const { return inner_.get(); }
  const std::shared_ptr<CompletionInner>& shared_inner() const { return inner_; }
  const CompletionType& completion_type() const;
  // The destination buffer of a read completion (a programming error for another kind).
  const std::shared_ptr<Buffer>& read_buffer() const;
  bool is_read() const { return inner_ && inner_->completion_type.index() == 0; }
  bool is_write() const { return inner_ && inner_->completion_type.index() == 1; }
  bool is_sync() const { return inner_ && inner_->completion_type.index() == 2; }
  bool is_truncate() const { return inner_ && inner_->completion_type.index() == 3; }
  bool is_group() const { return inner_ && inner_->completion_type.index() == 4; }
  bool same_as(const Completion& o) const { return inner_ == o.inner_; }

  // An opaque address holding one extra reference to the shared record, for C callers
  // (extension file operations); from_raw takes that reference back.
  void* into_raw() const;
  static Completion from_raw(void* raw);
  // A handle of an existing shared record.
  static Completion from_shared(std::shared_ptr<CompletionInner> inner) { return Completion(std::move(inner)); }

  std::string debug_string() const;

 private:
  friend class CompletionGroup;
  explicit Completion(std::shared_ptr<CompletionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<CompletionInner> inner_;
};

// Ready with success (no error) or with the completion's failure as NerthError::CompletionError.
struct Completion::PollResult {
  bool ready = false;
  std::optional<NerthError> error;
};

struct GroupCompletionInner {
  explicit GroupCompletionInner(GroupComplete cb, size_t n) : complete(std::move(cb)), outstanding(n) {}
  GroupComplete complete;
  std::atomic<size_t> outstanding;
  SetOnce<std::optional<CompletionError>> result;
  // The group's own completion, held weakly (see the header note).
  SetOnce<std::weak_ptr<CompletionInner>> completion;
};

// Collects completions and builds one completion of kind Group from them.
class CompletionGroup {
 public:
  explicit CompletionGroup(GroupComplete complete) : complete_(std::move(complete)) {}
  void add(const Completion& c) { members_.push_back(c); }
  // Consumes the builder: the group's completion (an empty one for an empty group).
  Completion build() &&;

 private:
  GroupComplete complete_;
  std::vector<Completion> members_;
};

// The C-callable callback handed to extension file operations: completes the completion held at
// context with result (a byte count, or a negated errno when negative) and releases the
// reference the extension held.
extern "C" void callback_fn(int32_t result, void* context);

}  // namespace vantu::core
