// The updater that the build configuration asks for: the shell updater over the HTTPS plugin and the
// Debian install strategy when the configuration holds updater settings with a public key, else the updater of a build without updates.
#pragma once

#include <memory>
#include <string>

#include "app/services/app_info.hpp"
#include "app/shell/static_context.hpp"
#include "app/shell/updater.hpp"
#include "app/update_service.hpp"

namespace veldorn {

// `download_dir` receives verified packages; `emit` delivers "update-status-changed" to every window.
std::shared_ptr<services::Updater> make_updater(const shell::ShellConfig& config, const std::string& current_version,
                                                const std::string& download_dir, shell::EventEmitter emit);

}  // namespace veldorn
