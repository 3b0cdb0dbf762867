// The one value the desktop shell is started with: the configuration record, the embedded asset
// set, the package information, the default window icon and the access-control data.
//
// Built once before the first window opens and read-only afterwards; any thread may read it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/access_control.hpp"
#include "app/shell/asset_set.hpp"
#include "app/shell/csp.hpp"

namespace veldorn::shell {

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  CspPolicy csp;                             // production policy
  CspPolicy dev_csp;                         // development policy
  bool asset_protocol_enable = false;
  std::vector<std::string> asset_protocol_scope;  // path globs, may start with "$APPCACHE"
  std::string dev_url;                       // parsed form, ends with "/"
  std::string frontend_dist;
  bool bundle_active = false;
  std::string bundle_targets;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::json> plugins;  // module settings by module name
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct StaticContext {
  ShellConfig config;
  AssetSet assets;
  PackageInfo package;
  std::optional<WindowIcon> app_icon;
  std::optional<WindowIcon> default_window_icon;
  AccessControl access_control;
  bool development = false;  // pages come from dev_url under dev_csp
};

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part); nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace veldorn::shell
