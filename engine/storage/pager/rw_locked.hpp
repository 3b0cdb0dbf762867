// A value reachable only through its reader/writer lock.
//
// read() gives a guard holding the lock shared and a const view; write() holds it exclusively.
// Guards must not be held across a pending-I/O return. Thread-safety: as std::shared_mutex.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vantu::core::storage::pager {

template <class T>
class RwLocked {
 public:
  template <class... A>
  explicit RwLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  class ReadGuard {
   public:
    ReadGuard(const RwLocked& o) : lock_(o.mutex_), value_(&o.value_) {}  // NOLINT
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    WriteGuard(RwLocked& o) : lock_(o.mutex_), value_(&o.value_) {}  // NOLINT
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace vantu::core::storage::pager
