// The background update loop.
#include "app/services/update_checks.hpp"

namespace veldorn::services {

void run_update_checks(const AppInfoService& service, UpdateCheckClock& clock) {
  do {
    (void)service.check_for_update();  // the outcome is the status the updater keeps; nothing else
  } while (clock.sleep_for(kUpdateCheckInterval));
}

namespace {
class StopClock final : public UpdateCheckClock {
 public:
  explicit StopClock(std::stop_token stop) : stop_(std::move(stop)) {}
  bool sleep_for(std::chrono::seconds duration) override {
    std::unique_lock lock(mutex_);
    std::condition_variable_any cv;
    return !cv.wait_for(lock, stop_, duration, [] { return false; }) && !stop_.stop_requested();
  }

 private:
  std::stop_token stop_;
  std::mutex mutex_;
};
}  // namespace

BackgroundUpdateChecks::BackgroundUpdateChecks(AppInfoService service)
    : thread_([service = std::move(service)](std::stop_token stop) {
        StopClock clock(std::move(stop));
        run_update_checks(service, clock);
      }) {}

BackgroundUpdateChecks::~BackgroundUpdateChecks() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace veldorn::services
