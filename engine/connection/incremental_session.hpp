// The connection library's side of the incremental views: the SQL they run (sessions over a
// connection, whose statements join its running transaction, and over a new private in-memory
// database), the views' in-memory objects shared by a database's connections, and the hooks
// through which a connection's statements keep the views current.
//
// A statement that writes a table such a view reads records the row images (ViewChanges mode 3,
// Insert, Delete) and, before it ends, merges them (mode 4): the recorded changes are grouped per
// view as one delta per base table and each view's merge_delta runs inside the statement's write
// transaction, resuming the same view after pending I/O. A failed statement discards the record
// and any merge in progress; the pager takes back what the merge wrote with the statement's rows.
// In MVCC journal mode the merge reads and writes the view's trees through the store's cursors of
// the connection's transaction, so the store takes them back with the statement or transaction and
// other connections see them once it commits; the connection then merges into view objects of its
// own.
#pragma once

#include <memory>

#include "engine/error.hpp"
#include "engine/incremental/sql_session.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

class Connection;
namespace schema {
class Schema;
}

// Statements prepared on `conn` (which the session keeps alive); their I/O runs on its database's back end.
std::shared_ptr<incremental::SqlSession> sql_session_for(std::shared_ptr<Connection> conn);
// A connection to a new private in-memory database, on its own in-memory back end.
Result<std::shared_ptr<Connection>> open_private_connection();
// Whether the circuit of a materialized view `name` of `select` compiles against `schema`.
bool incremental_view_compiles(std::string_view name, const parser::ast::Select& select, const schema::Schema& schema);
// The connection's hooks through which its statements record row changes for the views kept from
// them, merge those changes into the views and fill new views.
void install_incremental_view_hooks(Connection& conn);
// Installs the factory of private sessions (a fresh in-memory database each); idempotent.
void install_private_sql_sessions();

}  // namespace vantu::core
