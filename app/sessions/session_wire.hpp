// The JSON forms of the session records: every key present, in the listed order, an absent value
// written as null; keys snake_case, enumerated values kebab-case. No key, key reference or
// credential of a connection is ever written.
// Plain functions; safe from any thread.
#pragma once

#include "app/sessions/session_manager.hpp"
#include "app/wire/json_read.hpp"

namespace veldorn::sessions {

using wire::OrderedJson;

OrderedJson to_json(const DatabaseSessionSummary& summary);
OrderedJson to_json(const DatabaseConnectionMetadata& metadata);
OrderedJson to_json(const DatabaseSessionStatus& status);
OrderedJson to_json(const CloseSessionResult& result);
OrderedJson to_json(const DatabaseWindowBootstrap& bootstrap);
// The schema summary a database window starts with (triggers carry "timing" before "event").
OrderedJson schema_summary_json(const SchemaSummary& summary);

}  // namespace veldorn::sessions
