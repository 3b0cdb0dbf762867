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

#include "sdk/maintenance.hpp"

namespace veldorn::health {

enum class JobStopReason { Cancelled, DeadlineExceeded, SessionClosed };

class JobControl {
 public:
  void attach(vantu::InterruptHandle interrupt) {
    std::lock_guard lock(mutex_);
    interrupt_ = std::move(interrupt);
    if (reason_) interrupt_.interrupt();
  }
  void detach() {
    std::lock_guard lock(mutex_);
    interrupt_ = {};
  }
  void stop(JobStopReason reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
    interrupt_.interrupt();
  }
  std::optional<JobStopReason> stopped() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<JobStopReason> reason_;
  vantu::InterruptHandle interrupt_;
};

}  // namespace veldorn::health
