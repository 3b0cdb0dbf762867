// Tests: the update operations of AppInfoService run one at a time, checks that waited fold into the
// check that ran, status answers never wait, and the background checks follow their schedule.
#include "app/services/app_info.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "app/services/update_checks.hpp"

namespace veldorn::services {
namespace {

// An updater whose check and download can be held until the test lets them go.
class HeldUpdater final : public Updater {
 public:
  UpdateStatusDto update_status(const std::string& v) override {
    std::lock_guard lock(mutex_);
    UpdateStatusDto s = status_;
    s.current_version = v;
    return s;
  }
  UpdateStatusDto check_for_update(const std::string& v) override {
    checks.fetch_add(1);
    wait_while_held();
    std::lock_guard lock(mutex_);
    status_.state = fail_checks ? UpdateState::Failed : UpdateState::Available;
    status_.available_version = "0.7." + std::to_string(checks.load());
    status_.current_version = v;
    return status_;
  }
  UpdateStatusDto download_update(const std::string& v) override {
    {
      std::lock_guard lock(mutex_);
      status_.state = UpdateState::Downloading;
      status_.progress_percent = 40;
    }
    wait_while_held();
    return update_status(v);
  }
  UpdateInstallResult install_update(const std::string&) override { return {}; }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool inside() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

  std::atomic<int> checks{0};
  bool fail_checks = false;

 private:
  void wait_while_held() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  UpdateStatusDto status_;
};

AppInfoDto info() { return {"Vel Dorn", "0.6.0", "dev.veldorn.app", "2026-12-01", "git abc"}; }

void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

TEST(AppInfoService, AChecksThatWaitedAnswersTheStatusTheRunningCheckLeft) {
  auto updater = std::make_shared<HeldUpdater>();
  AppInfoService service(updater, info);
  updater->hold();
  auto first = std::async(std::launch::async, [&] { return service.check_for_update(); });
  wait_for([&] { return updater->inside(); });
  std::atomic<bool> second_started{false};
  auto second = std::async(std::launch::async, [&] {
    second_started = true;
    return service.check_for_update();
  });
  wait_for([&] { return second_started.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second call reach the lock
  updater->release();
  UpdateStatusDto a = first.get(), b = second.get();
  EXPECT_EQ(updater->checks.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.available_version, "0.7.1");
  EXPECT_EQ(b.current_version, "0.6.0");
}

TEST(AppInfoService, ChecksOneAfterTheOtherBothRunAndFailuresCount) {
  for (bool fail : {false, true}) {
    auto updater = std::make_shared<HeldUpdater>();
    updater->fail_checks = fail;
    AppInfoService service(updater, info);
    EXPECT_EQ(service.check_for_update().available_version, "0.7.1");
    EXPECT_EQ(service.check_for_update().available_version, "0.7.2");
    EXPECT_EQ(updater->checks.load(), 2) << fail;
  }
}

TEST(AppInfoService, StatusIsAnsweredWhileADownloadRuns) {
  auto updater = std::make_shared<HeldUpdater>();
  AppInfoService service(updater, info);
  updater->hold();
  auto download = std::async(std::launch::async, [&] { return service.download_update(); });
  wait_for([&] { return updater->inside(); });
  UpdateStatusDto now = service.update_status();  // would wait forever if it took the operation lock
  EXPECT_EQ(now.state, UpdateState::Downloading);
  EXPECT_EQ(now.progress_percent, 40);
  EXPECT_EQ(service.get_app_info().version, "0.6.0");
  updater->release();
  download.get();
  // A download is not a check: a check after it runs.
  service.check_for_update();
  EXPECT_EQ(updater->checks.load(), 1);
}

TEST(AppInfoService, WireFormsKeepTheirKeysAndNulls) {
  UpdateStatusDto s = unavailable_status("0.6.0");
  EXPECT_EQ(to_json(s).dump(),
            R"({"state":"unavailable","current_version":"0.6.0","available_version":null,"notes":null,"pub_date":null,)"
            R"("downloaded_bytes":null,"content_length":null,"progress_percent":null,"message":"Updates are not )"
            R"(configured for this build of Vel Dorn."})");
  s.state = UpdateState::RestartRequired;
  s.progress_percent = 100;
  s.downloaded_bytes = 18446744073709551615u;
  EXPECT_EQ(to_json(s)["state"], "restart-required");
  EXPECT_EQ(to_json(s)["progress_percent"], 100);
  EXPECT_EQ(to_json(s)["downloaded_bytes"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(to_json(UnavailableUpdater().install_update("0.6.0")).dump(),
            R"({"state":"unavailable","version":null,"notes":null,"pub_date":null,"message":"Updates are not )"
            R"(configured for this build of Vel Dorn."})");
  EXPECT_EQ(to_json(info()).dump(),
            R"({"product_name":"Vel Dorn","version":"0.6.0","identifier":"dev.veldorn.app","release_date":"2026-12-01",)"
            R"("build_metadata":"git abc"})");
}

// A clock that records every wait and lets the loop go on a fixed number of times.
class TestClock final : public UpdateCheckClock {
 public:
  TestClock(std::vector<std::string>& log, int rounds) : log_(log), rounds_(rounds) {}
  bool sleep_for(std::chrono::seconds d) override {
    log_.push_back("sleep " + std::to_string(d.count()));
    return --rounds_ > 0;
  }

 private:
  std::vector<std::string>& log_;
  int rounds_;
};

class LoggingUpdater final : public Updater {
 public:
  explicit LoggingUpdater(std::vector<std::string>& log) : log_(log) {}
  UpdateStatusDto update_status(const std::string& v) override { return unavailable_status(v); }
  UpdateStatusDto check_for_update(const std::string& v) override {
    log_.push_back("check");
    UpdateStatusDto s = unavailable_status(v);
    s.state = UpdateState::Failed;  // every check fails; the loop keeps its schedule
    return s;
  }
  UpdateStatusDto download_update(const std::string& v) override { return unavailable_status(v); }
  UpdateInstallResult install_update(const std::string&) override { return {}; }

 private:
  std::vector<std::string>& log_;
};

TEST(BackgroundUpdateChecks, ChecksAtOnceThenEveryHourAfterEachCheck) {
  std::vector<std::string> log;
  AppInfoService service(std::make_shared<LoggingUpdater>(log), info);
  TestClock clock(log, 3);
  run_update_checks(service, clock);
  EXPECT_EQ(log, (std::vector<std::string>{"check", "sleep 3600", "check", "sleep 3600", "check", "sleep 3600"}));
}

TEST(BackgroundUpdateChecks, TheRealLoopChecksAtStartAndStopsWithoutWaitingAnHour) {
  auto updater = std::make_shared<HeldUpdater>();
  {
    BackgroundUpdateChecks checks(AppInfoService(updater, info));
    wait_for([&] { return updater->checks.load() == 1; });
  }  // stopping ends the hour's wait at once
  EXPECT_EQ(updater->checks.load(), 1);
}

}  // namespace
}  // namespace veldorn::services
