// The connection library's side of the incremental views' SQL: sessions over a connection (nested
// statements of the running transaction) and over a new private in-memory database.
#pragma once

#include <memory>

#include "engine/error.hpp"
#include "engine/incremental/sql_session.hpp"

namespace vantu::core {

class Connection;

// Statements prepared on `conn` (which the session keeps alive); their I/O runs on its database's back end.
std::shared_ptr<incremental::SqlSession> sql_session_for(std::shared_ptr<Connection> conn);
// A connection to a new private in-memory database, on its own in-memory back end.
Result<std::shared_ptr<Connection>> open_private_connection();
// Installs the factory of private sessions (a fresh in-memory database each); idempotent.
void install_private_sql_sessions();

}  // namespace vantu::core
