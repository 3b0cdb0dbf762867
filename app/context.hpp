// The program's static context: the configuration record, the embedded asset set, the package
// information and the access-control data, made from constants at start; and the reading of the
// base configuration text by the application information query.
//
// Everything here is built once and read-only afterwards; any thread may read it.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/static_context.hpp"

namespace veldorn {

// The application identifier (a build setting).
std::string_view app_identifier();

// The base configuration text, stored whole.
std::string_view base_config_text();

// The asset set made from the generated constants.
shell::AssetSet make_asset_set();

// The access-control data: the grants of the shell's module operations to the program's windows.
shell::AccessControl make_access_control();

// The configuration record.
shell::ShellConfig make_config();

// The whole context; fails with a message when a value of the record does not parse.
std::expected<shell::StaticContext, std::string> make_static_context(shell::AssetSet assets);

// True when the record's module settings hold the key "updater" with a JSON object as value.
bool has_updater_plugin_config(const shell::ShellConfig& config);

// True when the updater section also names a public key to check packages against; a build without
// one has no updates.
bool updater_configured(const shell::ShellConfig& config);

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// Reads productName, version and identifier from a configuration text; each falls back to the
// record's value when the text does not parse, lacks the key or holds a non-string there.
AppIdentity read_app_identity(std::string_view config_text);

}  // namespace veldorn
