// The core layer's error (`VantuError`: a small set of result codes, each with a message, into which
// every engine error folds) and the concurrent-use guard of one connection's statements.
//
// Invariants:
//   1. A guard's flag is 1 exactly while one token holding it exists; a refused caller never waits.
//   2. Releasing a token over a free flag is a broken state (fatal).
// Errors are plain values; the guard is shared between threads (one atomic flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/error.hpp"

namespace vantu::coreapi {

class VantuError {
 public:
  enum class Code : uint8_t { Busy, BusySnapshot, Interrupt, Error, Misuse, Constraint, Readonly, DatabaseFull, NotAdb, Corrupt, IoError };

  VantuError(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  static VantuError io_error(core::IOErrorKind kind, std::string op) {
    VantuError e(Code::IoError, std::move(op));
    e.kind_ = kind;
    return e;
  }
  // The engine's error folded into a code and message.
  static VantuError from(core::NerthError e);

  Code code() const { return code_; }
  // The message; for IoError the name of the failed operation.
  const std::string& message() const { return message_; }
  core::IOErrorKind io_kind() const { return kind_; }
  // "Busy(database is locked)", "IoError(NotFound, open)".
  std::string debug_string() const;
  bool operator==(const VantuError&) const = default;

 private:
  Code code_;
  std::string message_;
  core::IOErrorKind kind_ = core::IOErrorKind::Other;
};

template <class T>
using VResult = std::expected<T, VantuError>;

class ConcurrentGuard;

// Proof that its holder set the guard's flag; clears it when released. It lives within one call
// of the guard's owner, which keeps the guard alive meanwhile.
class ConcurrentGuardToken {
 public:
  explicit ConcurrentGuardToken(ConcurrentGuard* guard) : guard_(guard) {}
  ConcurrentGuardToken(ConcurrentGuardToken&& o) noexcept : guard_(std::exchange(o.guard_, nullptr)) {}
  ConcurrentGuardToken& operator=(ConcurrentGuardToken&&) = delete;
  // Inline, as is try_use: every step and reset of a statement takes and releases the guard.
  inline ~ConcurrentGuardToken();

 private:
  ConcurrentGuard* guard_;
};

class ConcurrentGuard {
 public:
  // Misuse "concurrent use forbidden" while another token holds the flag.
  static VResult<ConcurrentGuardToken> try_use(const std::shared_ptr<ConcurrentGuard>& guard) {
    uint32_t expected = 0;
    if (!guard->in_use_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) [[unlikely]]
      return refused();
    return ConcurrentGuardToken(guard.get());
  }

 private:
  friend class ConcurrentGuardToken;
  static std::unexpected<VantuError> refused();
  // Checks what a token's release found (invariant 2): fatal unless it was 1.
  static void check_released(uint32_t was);
  std::atomic<uint32_t> in_use_{0};
};

inline ConcurrentGuardToken::~ConcurrentGuardToken() {
  if (!guard_) return;
  if (const uint32_t was = guard_->in_use_.exchange(0, std::memory_order_acq_rel); was != 1) [[unlikely]]
    ConcurrentGuard::check_released(was);
}

}  // namespace vantu::coreapi
