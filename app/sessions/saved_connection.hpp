// The saved connection as the session and validation code read it: the row of saved_connections
// kept by the metadata database's connection store, with its provider and validation status texts.
#pragma once

#include <string_view>

#include "app/persistence/connection_store.hpp"

namespace veldorn::sessions {

using persistence::ConnectionProvider;
using persistence::SavedConnection;
using persistence::ValidationStatus;

inline std::string_view provider_text(ConnectionProvider p) { return persistence::to_text(p); }
inline std::string_view validation_status_text(ValidationStatus s) { return persistence::to_text(s); }

}  // namespace veldorn::sessions
