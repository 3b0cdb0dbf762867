// The rules a database applies when several processes may share its write-ahead log through the
// coordination file ("-vshm"): which paths and file systems may use it, how the open flags change,
// when the coordination file is created or only opened, and who is kept out.
//
// Keeping out processes that do not coordinate through "-vshm" (a database library speaking the
// usual "-shm" protocol, such as the sqlite3 shell): every mapping holds, for its lifetime,
//   - a shared lock on byte 0x40000000 of the database file: such a process can never take the
//     database exclusively, so it never writes the file directly nor checkpoints and deletes the
//     log when it closes;
//   - shared locks on bytes 120..122 of "<database>-shm" (its write, checkpoint and recovery
//     locks): such a process can neither write the log nor rebuild its index of it, and so fails
//     with a locking error instead of reading or writing beside us.
// An open that finds such a process already connected (it holds byte 128 of "<database>-shm" or
// a shared lock on the database file) is refused with a LockingError.
// A database open with the option, in order:
//   1. flags = effective_open_flags_for_path(...); open the database file with them;
//   2. map = open_shared_wal_coordination(io, db_path, wal_path, flags, true), kept by the
//      database (one per database and process);
//   3. with a map: shared = ShmWalCoordination::open_shared_from_authority_if_exists(io, wal_path,
//      flags | Create, *map, &db_storage), at once (an opener alone keeps other processes'
//      opens waiting until this returns), and per connection
//      ShmWalCoordination::new_with_shared_coordination(io, shared, map, pool);
//      without one (read-only, no coordination file): the in-process WalFileShared and WalFile.
// An open without the option calls reject_live_multiprocess_wal_for_legacy_open first.
// Thread-safety: plain functions; the guard is owned by the coordination mapping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/wal/shm_file.hpp"

namespace vantu::core::storage::wal {

// Empty, ":memory:…" or "file::memory:…".
bool path_is_memory_like(std::string_view path);

// False on network and cluster file systems, where byte-range locks and shared mappings of the
// coordination file cannot be trusted. A path that does not exist yet is judged by its directory.
Result<bool> path_allows_shared_wal_coordination(std::string_view path);

// The flags to open the database file with: unchanged without the option; with it, NoFileLock
// added (unless ReadOnly). Refuses memory paths, back ends without coordination support and
// refused file systems with InvalidArgument.
Result<OpenFlags> effective_open_flags_for_path(const IO& io, std::string_view path, OpenFlags flags,
                                                bool multiprocess_wal);

// The coordination file of a database opened with the option: created or opened (read-only
// databases: opened only if it exists, none otherwise), with the guard against processes that do
// not use it attached. None without the option. The caller keeps one per database and process.
Result<std::optional<std::shared_ptr<MappedSharedWalCoordination>>> open_shared_wal_coordination(
    IO& io, std::string_view db_path, std::string_view wal_path, OpenFlags db_flags, bool multiprocess_wal);

// An open without the option must not join processes that use it: LockingError when the
// database's coordination file is held by a live process.
Result<void> reject_live_multiprocess_wal_for_legacy_open(IO& io, std::string_view path, bool multiprocess_wal);

// The guard alone (see above), for a database file at `db_path`; `create_shm` creates
// "<db_path>-shm" when missing (never for read-only opens).
Result<std::unique_ptr<SharedWalAttachment>> guard_against_foreign_processes(IO& io, std::string_view db_path,
                                                                            bool create_shm);

}  // namespace vantu::core::storage::wal
