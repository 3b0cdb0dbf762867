// The control of one running health job: a cancel request with its reason, and the engine
// connection the job runs on, which a cancel interrupts (its next engine step stops).
//
// Invariant: once stopped, a job stays stopped; a connection attached after the stop is interrupted
// at once. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/vdbe/program.hpp"

namespace veldorn::health {

enum class JobStopReason { Cancelled, DeadlineExceeded, SessionClosed };

class JobControl {
 public:
  void attach(std::shared_ptr<vantu::core::ConnectionCounters> counters) {
    std::lock_guard lock(mutex_);
    counters_ = std::move(counters);
    if (reason_ && counters_) counters_->interrupt_requested.store(true, std::memory_order_release);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    counters_.reset();
  }
  void stop(JobStopReason reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
    if (counters_) counters_->interrupt_requested.store(true, std::memory_order_release);
  }
  std::optional<JobStopReason> stopped() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<JobStopReason> reason_;
  std::shared_ptr<vantu::core::ConnectionCounters> counters_;
};

}  // namespace veldorn::health
