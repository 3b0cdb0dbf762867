// In-place VACUUM's exclusion of the other connections of the process (see wal.hpp).
//
// Lock order for VACUUM: the VACUUM lock (exclusive), then the write lock; after the write lock is
// given back, the checkpoint lock, then read mark 0 and the write lock through the checkpoint's
// locks. Every read transaction holds the VACUUM lock shared before its read mark, so holding it
// exclusively means no connection of the process reads or writes.
#include "engine/assert.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {

Result<void> WalFile::begin_vacuum_blocking_tx() {
  VANTU_ASSERT(!holds_read_lock(), "begin_vacuum_blocking_tx: must not already hold a read lock");
  VANTU_ASSERT(!holds_write_lock(), "begin_vacuum_blocking_tx: must not already hold the write lock");
  VANTU_ASSERT(!vacuum_read_guard_ && !vacuum_write_guard_, "VACUUM lock guard already held");
  std::shared_ptr<WalFileShared> shared = coordination_->shared_wal_state();
  {
    std::shared_lock g(shared->state_lock());
    if (!shared->vacuum_lock().try_write()) return make_error(NerthError::Busy());
    for (size_t i = 0; i < 5; ++i) {
      VantuRwLock& mark = shared->read_mark(i);
      const bool free = mark.try_write();
      VANTU_ASSERT(free, "begin_vacuum_blocking_tx: read lock held after VACUUM lock acquired | read_lock_idx={}", i);
      mark.unlock();
    }
  }
  adopt_snapshot(coordination_->load_snapshot());
  max_frame_read_lock_index_ = NO_LOCK_HELD;
  VANTU_ASSERT(!write_lock_held_.load(), "begin_vacuum_blocking_tx: write_lock_held already set");
  const bool writer = coordination_->try_begin_write_tx();
  VANTU_ASSERT(writer, "begin_vacuum_blocking_tx: write lock held after VACUUM lock acquired");
  write_lock_held_ = true;
  vacuum_write_guard_ = true;
  return {};
}

void WalFile::release_vacuum_lock() {
  VANTU_ASSERT(!write_lock_held_.load(), "release_vacuum_lock called while source write lock is still held");
  VANTU_ASSERT(vacuum_write_guard_, "VACUUM write lock guard is not held");
  vacuum_write_guard_ = false;
  std::shared_ptr<WalFileShared> shared = coordination_->shared_wal_state();
  std::shared_lock g(shared->state_lock());
  shared->vacuum_lock().unlock();
}

Result<void> WalFile::try_begin_vacuum_checkpoint_lock() {
  std::shared_ptr<WalFileShared> shared = coordination_->shared_wal_state();
  std::shared_lock g(shared->state_lock());
  if (!shared->checkpoint_lock().try_write()) return make_error(NerthError::Busy());
  return {};
}

void WalFile::release_vacuum_checkpoint_lock() {
  checkpoint_lock_held_ = false;
  std::shared_ptr<WalFileShared> shared = coordination_->shared_wal_state();
  std::shared_lock g(shared->state_lock());
  shared->checkpoint_lock().unlock();
}

}  // namespace vantu::core::storage::wal
