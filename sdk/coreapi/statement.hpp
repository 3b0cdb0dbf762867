// The core layer's connection and statement: preparing SQL text, binding parameters, stepping
// (a row, the end, or pending I/O handed up in asynchronous mode), and reading rows and columns.
//
// Invariants:
//   1. Every statement of one engine connection steps under the connection's one concurrent-use
//      guard, whether it was made by prepare_single or prepare_first: two of them never step at
//      once (the second is refused with Misuse "concurrent use forbidden"), since they share the
//      engine connection's transaction and counters.
//   2. Every statement operation runs under the statement's own lock; step, reset and run_io
//      also under the guard.
//   3. Dropping a statement that is still running resets it, so the connection's later COMMITs
//      and checkpoints do not count it as active.
// A VantuConnection is shared; a VantuStatement has one holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/connection/connection.hpp"
#include "sdk/coreapi/error.hpp"

namespace vantu::coreapi {

enum class StepOutcome : uint8_t { Done, Row, Io };

class VantuStatement;

// A statement's own lock: one atomic word. Taking and releasing it when nobody waits (every call
// of a statement's one holder) is one atomic operation each, without a call into the thread
// library; a second thread that finds it taken sleeps on the word until the holder lets it go.
// States: 0 free, 1 held, 2 held and a waiter may sleep.
class StatementLock {
 public:
  void lock() {
    uint32_t free = 0;
    if (state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
      return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};
};

class VantuConnection {
 public:
  VantuConnection(std::shared_ptr<core::Connection> conn, bool async_io)
      : conn_(std::move(conn)), async_io_(async_io) {}

  VResult<VantuStatement> prepare_single(std::string_view sql);
  // The first statement of `sql` and the offset where the rest begins; none when no statement is
  // left.
  VResult<std::optional<std::pair<VantuStatement, size_t>>> prepare_first(std::string_view sql);

  const std::shared_ptr<core::Connection>& inner() const { return conn_; }

 private:
  std::shared_ptr<ConcurrentGuard> guard_ = std::make_shared<ConcurrentGuard>();
  std::shared_ptr<core::Connection> conn_;
  bool async_io_;
};

class VantuStatement {
  // Only the connection makes a statement that it then prepares in place.
  class Unprepared {
    friend class VantuConnection;
    Unprepared() = default;
  };

 public:
  VantuStatement(core::Statement&& stmt, std::shared_ptr<ConcurrentGuard> guard, std::shared_ptr<core::IO> io, bool async_io);
  VantuStatement(Unprepared, std::shared_ptr<ConcurrentGuard> guard, std::shared_ptr<core::IO> io, bool async_io);
  VantuStatement(VantuStatement&& o) noexcept;
  VantuStatement& operator=(VantuStatement&&) = delete;
  ~VantuStatement();

  VResult<void> bind_positional(size_t index, core::Value value);
  // The same with the value copied in: a text or blob goes into the buffer the parameter kept from
  // its binding before the last reset when it fits there, so that a statement bound and reset for
  // every row allocates nothing for its texts.
  VResult<void> bind_positional(size_t index, core::ValueRef value);
  VResult<size_t> named_position(std::string_view name);
  // Back to the start; the bindings are cleared.
  VResult<void> reset();
  VResult<StepOutcome> step(const core::Waker* waker = nullptr);
  // One pass of the back end's completion processing.
  VResult<void> run_io();
  // Column `index` of the current row, copied: the value outlives the statement.
  VResult<core::Value> row_value(size_t index);
  // Column `index` of the current row as a view of the statement's own bytes, valid until the
  // statement's next step, reset or drop; a caller that keeps the value takes row_value instead.
  VResult<core::ValueRef> row_view(size_t index);
  int64_t n_change();
  size_t column_count();
  VResult<std::string> column_name(size_t index);
  std::optional<std::string> column_decltype(size_t index);

 private:
  friend class VantuConnection;
  VResult<StepOutcome> step_inner(const core::Waker* waker);

  // Held by every operation. A move takes the statement over whole while nothing else can reach it
  // (its one holder moves it), so the new object starts with a lock of its own.
  mutable StatementLock lock_;
  std::optional<core::Statement> stmt_;
  std::shared_ptr<ConcurrentGuard> guard_;
  std::shared_ptr<core::IO> io_;
  bool async_io_;
  // Stepped since the last reset or end: a drop must reset it.
  bool running_ = false;
};

}  // namespace vantu::coreapi
