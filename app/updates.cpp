// Choosing and building the program's updater from the build configuration.
#include "app/updates.hpp"

#include "app/context.hpp"
#include "app/shell/updater_debian.hpp"
#include "app/shell/updater_https.hpp"

namespace veldorn {

std::shared_ptr<services::Updater> make_updater(const shell::ShellConfig& config, const std::string& current_version,
                                                const std::string& download_dir, shell::EventEmitter emit) {
  if (!updater_configured(config)) return std::make_shared<services::UnavailableUpdater>();
  const nlohmann::json& settings = config.plugins.at("updater");
  shell::HttpsUpdaterConfig https;
  if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
    https.endpoint = (*it)[0].get<std::string>();
  if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) https.public_key_base64 = it->get<std::string>();
  https.current_version = current_version;
  auto installer = std::make_shared<shell::DebianInstaller>(shell::DebianInstallerConfig{download_dir, shell::find_pkexec(), "/usr/bin/apt-get", {}});
  shell::UpdaterPluginSource source = [https, installer]() { return shell::make_https_updater(https, installer); };
  return std::make_shared<ShellUpdater>(std::move(source), std::move(emit));
}

}  // namespace veldorn
