// The background update checks: one check as soon as the task runs, then one more 3600 seconds after
// each check has ended, for the life of the program. Every outcome is discarded.
//
// The waiting goes through an UpdateCheckClock so that the schedule can be followed without waiting;
// the real clock ends its wait early when the checks are stopped at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/services/app_info.hpp"

namespace veldorn::services {

inline constexpr std::chrono::seconds kUpdateCheckInterval{3600};

class UpdateCheckClock {
 public:
  virtual ~UpdateCheckClock() = default;
  // Waits for `duration`; false when the checks are to stop instead.
  virtual bool sleep_for(std::chrono::seconds duration) = 0;
};

// The loop's body: check, discard, wait, repeat until the clock says stop.
void run_update_checks(const AppInfoService& service, UpdateCheckClock& clock);

// Runs the loop on a thread of its own with the real clock; stopping (or destroying) ends the wait at
// once and joins the thread after the running check, if any, has finished.
class BackgroundUpdateChecks {
 public:
  explicit BackgroundUpdateChecks(AppInfoService service);
  ~BackgroundUpdateChecks();
  BackgroundUpdateChecks(const BackgroundUpdateChecks&) = delete;
  BackgroundUpdateChecks& operator=(const BackgroundUpdateChecks&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace veldorn::services
