// The Debian install strategy of the updater. The verified package is written to the user's own
// download folder (owner-only); then, when the desktop offers an authentication agent (pkexec), the
// system package manager installs it only after the user has authenticated in the desktop's own
// dialog. Nothing ever runs as root without that dialog. Where nothing can be installed without the
// user's action, the error says where the package is and how to install it, so the front end shows it.
//
// Invariants:
//   1. The package is written with O_EXCL into a folder only the user can read, and renamed into place
//      only when complete; a file left by an earlier attempt is replaced, never appended to.
//   2. The package manager receives the absolute path of that file and nothing else from the network.
// Thread-safe: install uses only its arguments and the configuration.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/updater_https.hpp"

namespace veldorn::shell {

// Runs a program (argv[0] an absolute path) and waits for it; answers its exit status.
using CommandRunner = std::function<std::expected<int, std::string>(const std::vector<std::string>& argv)>;

struct DebianInstallerConfig {
  std::string download_dir;              // e.g. the user's cache folder of the program + "/updates"
  std::optional<std::string> pkexec;     // the desktop's authentication helper, when installed
  std::string package_manager = "/usr/bin/apt-get";
  CommandRunner run;                     // the real runner when empty
};

// The desktop's authentication helper, when the system has one.
std::optional<std::string> find_pkexec();

class DebianInstaller final : public PackageInstaller {
 public:
  explicit DebianInstaller(DebianInstallerConfig config);
  std::expected<void, std::string> install(const UpdateRecord& record, std::span<const uint8_t> package) override;

 private:
  DebianInstallerConfig config_;
};

}  // namespace veldorn::shell
