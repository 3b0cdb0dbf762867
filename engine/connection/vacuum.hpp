// VACUUM of a connection's database: in place (main only) or INTO a new file.
//
// Both forms build a compacted copy the same way, with ordinary SQL over two connections: the
// source connection reads sqlite_schema and every table's rows inside one transaction; the target
// connection re-creates the tables from their stored SQL, inserts the rows with their rowids, then
// creates the indexes, and last the views, triggers and virtual tables (so no trigger fires while
// rows are copied). A handful of header fields follow (schema cookie plus one, user version,
// application id, default cache size, text encoding, file-format versions).
//
// VACUUM INTO creates its output exclusively: an existing file, or a stale "-wal" beside the path,
// is refused; the output of an encrypted source is encrypted with the same cipher and key; a failed
// run removes the files it created.
//
// VACUUM in place builds the copy in a fresh temporary directory, then, inside the source's own
// write transaction, replaces every page of the source with the copy's pages and commits them as
// one transaction of the write-ahead log: a crash before that commit reaches the log leaves the
// old database, after it the new one. A TRUNCATE checkpoint then moves the pages into the file;
// when another reader blocks it the VACUUM still succeeds (the pages reach the file with a later
// checkpoint).
//
// Runs on the thread stepping the VACUUM statement; blocking (the engine's internal SQL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vantu::core {

class Connection;

// Runs VACUUM of `schema` on `conn` from inside the VACUUM statement: in place when `into` is none.
Result<void> vacuum_database(Connection& conn, std::string_view schema, const std::optional<std::string>& into);

}  // namespace vantu::core
