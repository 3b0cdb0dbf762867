// The PRAGMA-facing view of a connection's settings, handed to the compiler for one compilation.
#pragma once

#include <memory>

#include "engine/connection/connection.hpp"
#include "engine/translate/ddl/settings.hpp"

namespace vantu::core {

// An adapter reading and changing `conn`'s settings; valid while `conn` lives.
std::unique_ptr<ConnectionSettings> compiler_settings(Connection& conn);

}  // namespace vantu::core
