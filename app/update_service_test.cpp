// Tests: the shell updater's statuses, events, kept release and package over a scripted plugin.
#include "app/update_service.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace veldorn::shell {
namespace {

using services::UpdateInstallState;
using services::UpdateState;

UpdateRecord release(std::string version = "0.7.0") {
  UpdateRecord r;
  r.current_version = "0.6.0";
  r.version = std::move(version);
  r.body = "Faster & <b>safer</b>";
  r.date = "2026-12-01 9:05:03.0 +00:00:00";
  r.package_url = "https://example.invalid/p.deb";
  r.package_size = 100;
  return r;
}

struct Chunks {
  std::vector<uint64_t> lengths;
  std::optional<uint64_t> announced;
};

class ScriptedPlugin final : public UpdaterPlugin {
 public:
  std::expected<std::optional<UpdateRecord>, std::string> check() override {
    ++checks;
    auto next = check_results.front();
    if (check_results.size() > 1) check_results.pop_front();
    return next;
  }
  std::expected<std::vector<uint8_t>, std::string> download(const UpdateRecord&, const ChunkCallback& on_chunk) override {
    ++downloads;
    for (uint64_t n : chunks.lengths) on_chunk(n, chunks.announced);
    auto next = download_results.front();
    if (download_results.size() > 1) download_results.pop_front();
    return next;
  }
  std::expected<void, std::string> install(const UpdateRecord&, std::span<const uint8_t> package) override {
    installed.emplace_back(package.begin(), package.end());
    auto next = install_results.front();
    if (install_results.size() > 1) install_results.pop_front();
    return next;
  }

  std::deque<std::expected<std::optional<UpdateRecord>, std::string>> check_results{std::optional<UpdateRecord>(release())};
  std::deque<std::expected<std::vector<uint8_t>, std::string>> download_results{std::vector<uint8_t>(100, 7)};
  std::deque<std::expected<void, std::string>> install_results{std::expected<void, std::string>()};
  Chunks chunks{{40, 60}, 100};
  int checks = 0, downloads = 0;
  std::vector<std::vector<uint8_t>> installed;
};

struct Fixture {
  std::shared_ptr<ScriptedPlugin> plugin = std::make_shared<ScriptedPlugin>();
  std::vector<std::string> events;  // "state progress message"
  std::vector<nlohmann::json> payloads;
  ShellUpdater updater{[p = plugin]() -> std::expected<std::shared_ptr<UpdaterPlugin>, std::string> { return p; },
                       [this](const std::string& event, const nlohmann::json& payload) {
                         EXPECT_EQ(event, "update-status-changed");
                         payloads.push_back(payload);
                         events.push_back(payload["state"].get<std::string>() + " " + payload["progress_percent"].dump() +
                                          " " + payload["message"].dump());
                       }};
};

TEST(ShellUpdater, FindsDownloadsAndInstallsWithAnEventForEveryChange) {
  Fixture f;
  auto before = f.updater.update_status("0.6.0");
  EXPECT_EQ(before, services::unavailable_status("0.6.0"));
  auto found = f.updater.check_for_update("0.6.0");
  EXPECT_EQ(found.state, UpdateState::Available);
  EXPECT_EQ(found.available_version, "0.7.0");
  EXPECT_EQ(found.notes, "Faster & <b>safer</b>");  // plain text, passed on untouched
  EXPECT_EQ(found.pub_date, "2026-12-01 9:05:03.0 +00:00:00");
  auto downloaded = f.updater.download_update("0.6.0");
  EXPECT_EQ(downloaded.state, UpdateState::Downloaded);
  EXPECT_EQ(downloaded.downloaded_bytes, 100u);
  EXPECT_EQ(downloaded.content_length, 100u);
  EXPECT_EQ(downloaded.message, "Update downloaded and ready to apply.");
  // Downloaded: neither a second download nor a check asks the plugin again.
  EXPECT_EQ(f.updater.download_update("0.6.0"), downloaded);
  EXPECT_EQ(f.updater.check_for_update("0.6.0"), downloaded);
  auto installed = f.updater.install_update("0.6.0");
  EXPECT_EQ(installed, (services::UpdateInstallResult{UpdateInstallState::RestartRequired, "0.7.0", "Faster & <b>safer</b>",
                                                      "2026-12-01 9:05:03.0 +00:00:00",
                                                      "Update installed. Restart Vel Dorn to finish."}));
  EXPECT_EQ(f.plugin->installed, std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(100, 7)});
  EXPECT_EQ(f.updater.check_for_update("0.6.0").state, UpdateState::RestartRequired);
  EXPECT_EQ(f.updater.download_update("0.6.0").state, UpdateState::RestartRequired);
  EXPECT_EQ(f.plugin->checks, 1);
  EXPECT_EQ(f.plugin->downloads, 1);
  EXPECT_EQ(f.events, (std::vector<std::string>{
                          "available null null",
                          "downloading null \"Downloading update.\"",
                          "downloading 40 \"Downloading update.\"",
                          "downloading 100 \"Downloading update.\"",
                          "downloaded 100 \"Update downloaded and ready to apply.\"",
                          "installing 100 \"Installing update.\"",
                          "restart-required null \"Update installed. Restart Vel Dorn to finish.\"",
                      }));
}

TEST(ShellUpdater, DownloadProgressPerChunk) {
  struct Case {
    Chunks chunks;
    std::vector<std::string> progress;  // of the chunk events
    std::optional<uint64_t> content_length;
  } cases[] = {
      {{{30, 30, 40}, 100}, {"30", "60", "100"}, 100},
      {{{50, 50}, std::nullopt}, {"null", "null"}, std::nullopt},
      {{{50, 50}, 0}, {"null", "null"}, 0},
      {{{60, 60, 60}, 100}, {"60", "100", "100"}, 100},  // more than announced: capped
      {{{1, 18446744073709551615u}, 18446744073709551615u}, {"0", "100"}, 18446744073709551615u},  // saturates
  };
  for (const Case& c : cases) {
    Fixture f;
    f.plugin->chunks = c.chunks;
    f.updater.check_for_update("0.6.0");
    f.events.clear();
    f.payloads.clear();
    f.updater.download_update("0.6.0");
    ASSERT_EQ(f.events.size(), c.progress.size() + 2);
    uint64_t total = 0;
    for (size_t i = 0; i < c.progress.size(); ++i) {
      EXPECT_EQ(f.events[i + 1], "downloading " + c.progress[i] + " \"Downloading update.\"");
      const nlohmann::json& p = f.payloads[i + 1];
      EXPECT_EQ(p["content_length"], c.content_length ? nlohmann::json(*c.content_length) : nlohmann::json(nullptr));
      total = c.chunks.lengths[i] > UINT64_MAX - total ? UINT64_MAX : total + c.chunks.lengths[i];
      EXPECT_EQ(p["downloaded_bytes"].get<uint64_t>(), total);
      EXPECT_EQ(p["available_version"], "0.7.0");  // the other keys keep their values
    }
  }
}

TEST(ShellUpdater, FailedChecks) {
  // After an "available" status a failed check changes nothing and sends nothing.
  Fixture f;
  f.plugin->check_results = {std::optional<UpdateRecord>(release()), std::unexpected(std::string("offline"))};
  auto available = f.updater.check_for_update("0.6.0");
  f.events.clear();
  EXPECT_EQ(f.updater.check_for_update("0.6.0"), available);
  EXPECT_TRUE(f.events.empty());
  // Otherwise the failure is stored and sent, and the release and package are dropped.
  Fixture g;
  g.plugin->check_results = {std::optional<UpdateRecord>(), std::unexpected(std::string("offline"))};
  EXPECT_EQ(g.updater.check_for_update("0.6.0").message, "Vel Dorn is up to date.");
  auto failed = g.updater.check_for_update("0.6.0");
  EXPECT_EQ(failed.state, UpdateState::Failed);
  EXPECT_EQ(failed.message, "offline");
  EXPECT_EQ(failed.available_version, std::nullopt);
  EXPECT_EQ(g.events, (std::vector<std::string>{"current null \"Vel Dorn is up to date.\"", "failed null \"offline\""}));
  // A plugin that cannot be obtained fails the same way.
  ShellUpdater broken([]() -> std::expected<std::shared_ptr<UpdaterPlugin>, std::string> {
    return std::unexpected(std::string("bad key"));
  }, nullptr);
  EXPECT_EQ(broken.check_for_update("0.6.0").message, "bad key");
  EXPECT_EQ(broken.download_update("0.6.0").message, "bad key");
}

TEST(ShellUpdater, DownloadWithoutACheckChecksFirst) {
  Fixture f;
  f.plugin->check_results = {std::optional<UpdateRecord>()};
  auto current = f.updater.download_update("0.6.0");
  EXPECT_EQ(current.state, UpdateState::Current);
  EXPECT_EQ(current.message, "Vel Dorn is up to date.");
  EXPECT_EQ(f.plugin->downloads, 0);
  Fixture g;
  EXPECT_EQ(g.updater.download_update("0.6.0").state, UpdateState::Downloaded);
  EXPECT_EQ(g.plugin->checks, 1);
}

TEST(ShellUpdater, FailedDownloadsAndInstallsKeepWhatTheyHad) {
  Fixture f;
  // Install before anything: refused, nothing stored or sent.
  EXPECT_EQ(f.updater.install_update("0.6.0"),
            (services::UpdateInstallResult{UpdateInstallState::Failed, std::nullopt, std::nullopt, std::nullopt,
                                           "Download an update before applying it."}));
  f.updater.check_for_update("0.6.0");
  f.events.clear();
  auto no_package = f.updater.install_update("0.6.0");
  EXPECT_EQ(no_package.state, UpdateInstallState::Failed);
  EXPECT_EQ(no_package.version, "0.7.0");
  EXPECT_EQ(no_package.message, "Download an update before applying it.");
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.updater.update_status("0.6.0").state, UpdateState::Available);
  // A failed download is repeated without a new check.
  f.plugin->download_results = {std::unexpected(std::string("The update package signature does not match.")),
                                std::vector<uint8_t>(100, 9)};
  auto failed = f.updater.download_update("0.6.0");
  EXPECT_EQ(failed.state, UpdateState::Failed);
  EXPECT_EQ(failed.message, "The update package signature does not match.");
  EXPECT_EQ(failed.available_version, std::nullopt);
  EXPECT_EQ(f.updater.download_update("0.6.0").state, UpdateState::Downloaded);
  EXPECT_EQ(f.plugin->checks, 1);
  // A failed install keeps the package: the next download answers the cached failure, and a further
  // install hands over the same bytes.
  f.plugin->install_results = {std::unexpected(std::string("not authorised")), std::expected<void, std::string>()};
  auto refused = f.updater.install_update("0.6.0");
  EXPECT_EQ(refused.state, UpdateInstallState::Failed);
  EXPECT_EQ(refused.message, "not authorised");
  EXPECT_EQ(refused.version, "0.7.0");
  EXPECT_EQ(f.updater.update_status("0.6.0").state, UpdateState::Failed);
  EXPECT_EQ(f.updater.download_update("0.6.0").state, UpdateState::Failed);
  EXPECT_EQ(f.plugin->downloads, 2);
  EXPECT_EQ(f.updater.install_update("0.6.0").state, UpdateInstallState::RestartRequired);
  EXPECT_EQ(f.plugin->installed, (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(100, 9), std::vector<uint8_t>(100, 9)}));
}

}  // namespace
}  // namespace veldorn::shell
