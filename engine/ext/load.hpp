// Locating extension libraries (Connection::load_extension itself is in engine/ext/load.cpp).
#pragma once

#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vantu::core {

// The file to load for the path given to load_extension: the path itself when it exists; else,
// unless it ends in .so, .dll or .dylib, the path with its extension set to "so".
// ExtensionError "Extension file not found: P".
Result<std::string> resolve_ext_path(std::string_view path);

// How many libraries this process has loaded (they stay loaded).
size_t loaded_extension_count();

}  // namespace vantu::core
