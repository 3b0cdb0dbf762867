// Database: the engine's state of one database file, shared by every connection the process opens on
// it (back end, storage, shared write-ahead log, shared schema snapshot, options), the resumable open
// that builds it, and the process-wide registry that hands out the one `Database` of a file.
//
// Open, one resumable step per call (`open_step`):
//   Init --> CheckJournal --no hot journal; size, cipher, page 1 of a new file--> InitPager --pager over the file--> Validate
//     --header checks--> [WriteHeader: a legacy header becomes WAL] --> OpenWal --log opened-->
//   LoadingSchema --sqlite_schema read--> [LoadingTypes: stored custom types] --> LoadingStats
//     --sqlite_stat1 read--> [BootstrapMvStore: MVCC mode, the logical log replayed] --> Done
// Each call returns the Database, an error, or pending I/O (call again with the same state once the
// completion finished). An error ends the attempt: the caller drops the state.
//
// Invariants:
//   1. One Database per file identity (device and inode) per process: `open_file` looks the file up
//      by its identity before opening it, so a second open never opens (and closes) a second
//      descriptor, which would drop the process's whole-file lock.
//   2. The registry forgets every entry made by another process: a forked child never reuses its
//      parent's Database (the lock is the parent's; the child must find the file locked).
//   3. The shared schema snapshot is never edited in place: a change publishes a new snapshot.
//   4. A database with a hot rollback journal or with a header SQLite would refuse is never opened.
//   5. A database in MVCC mode (version bytes 255) has its store built, and its logical log replayed,
//      before the open answers it.
//   6. When the last handle of a registered, writable Database in WAL mode goes and the log's
//      coordination finds no other user of the file, the log is checkpointed (TRUNCATE) so that
//      the next open has no log to read. The registry entry stays a placeholder meanwhile, so no
//      open of the file overlaps it; a failure is dropped and leaves the log as it was.
//   7. `schema_version()` is the shared snapshot's version: set with every snapshot published,
//      under the schema mutex, so a reader may ask it without taking the mutex.
// Thread-safety: the registry and the schema slot are mutex-protected; the rest is set during the
// open and read-only afterwards (counters are atomic). A Database is used through shared handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/schema/analyze_stats.hpp"
#include "engine/schema/loader.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/encryption/cipher_mode.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::storage::wal {
class WalFile;
class WalFileShared;
class BuildSharedWal;
class MappedSharedWalCoordination;
class ShmAuthorityOpen;
}

namespace vantu::core::mvcc {
class MvStore;
}

namespace vantu::core {

using Pager = storage::pager::Pager;
class Connection;
using schema::Schema;

// Experimental feature switches; all off unless the caller turns them on.
struct DatabaseOpts {
  bool views = false;
  bool custom_types = false;
  bool encryption = false;
  bool index_method = false;
  bool autovacuum = false;
  bool vacuum = false;
  bool attach = false;
  bool generated_columns = false;
  bool multiprocess_wal = false;
  bool without_rowid = false;
  bool mvcc_passive_checkpoint = false;
  bool reserved = false;
  bool enable_load_extension = false;
};

// A cipher by name and its key in hexadecimal.
struct EncryptionOpts {
  std::string cipher;
  std::string hexkey;
};


// The pager initialisation of one connection: header read, then page 1 read through the new pager.
struct InitState {
  enum class Phase : uint8_t { Initial, ReadHeader, AdoptLog, CheckKey, BuildPager, ReadPage1 } phase = Phase::Initial;
  std::shared_ptr<Buffer> header;
  std::optional<Completion> read;
  // Bytes the header read returned (a short read fails it, but its bytes are still looked at).
  std::shared_ptr<int64_t> header_bytes;
  // Page 1 of the file is damaged (AdoptLog): what its header said, for the error when the log
  // holds no committed copy either.
  bool header_magic = false;
  uint32_t header_page_size = 0;
  // The scan of the log that may hold the newest page 1 (AdoptLog).
  std::shared_ptr<storage::wal::BuildSharedWal> wal_build;
  uint32_t page_size = 0;
  // With a key (CheckKey): the file's page 1, read raw to show that it decrypts, and the page size
  // its header gives (0 for a new file).
  std::shared_ptr<Buffer> encrypted_page1;
  uint32_t encrypted_page_size = 0;
  std::shared_ptr<Pager> pager;
  bool read_tx = false;
};

class Database;
class MvStoreBootstrap;

// The progress of one open attempt; owned by the caller.
struct OpenDbAsyncState {
  enum class Phase : uint8_t {
    Init,
    CheckJournal,
    OpenSharedLog,
    Prepare,
    InitPager,
    Validate,
    WriteHeader,
    OpenWal,
    LoadingSchema,
    LoadingTypes,
    LoadingStats,
    BootstrapMvStore,
    Done
  };
  Phase phase = Phase::Init;
  // The read of a rollback journal's first bytes (CheckJournal).
  std::shared_ptr<File> journal;
  std::optional<Completion> journal_read;
  std::shared_ptr<Buffer> journal_head;
  InitState init;
  std::shared_ptr<Database> db;
  std::shared_ptr<Pager> pager;
  bool read_only_at_build = false;
  uint8_t read_version = 0;
  // The file was empty but its write-ahead log held committed frames: the database is the log's,
  // validated again once the log is open.
  bool empty_file_with_log = false;
  // The header's page count when its change counter vouches for it, else 0.
  uint32_t db_pages = 0;
  std::shared_ptr<Buffer> page1_write;
  std::optional<Completion> write;
  // The scan of the log in progress (OpenWal).
  std::shared_ptr<storage::wal::BuildSharedWal> wal_build;
  // The log state of a database shared across processes, in progress (OpenSharedLog).
  std::shared_ptr<storage::wal::ShmAuthorityOpen> authority_open;
  std::shared_ptr<Schema> loading;
  schema::MakeFromBtreeState load;
  // The stored type definitions read so far (LoadingTypes), and the sqlite_stat1 rows
  // (LoadingStats), inside the schema load's read transaction.
  std::unique_ptr<schema::TableRowScan> types_scan;
  std::vector<std::string> type_texts;
  schema::ReadAnalyzeStatsState stats;
  // The multi-version store being built, for a database in MVCC mode (BootstrapMvStore).
  std::unique_ptr<MvStoreBootstrap> mv_bootstrap;
  // Set while this attempt owns the registry's placeholder for the file.
  std::optional<FileId> registry_key;

  OpenDbAsyncState();
  OpenDbAsyncState(const OpenDbAsyncState&) = delete;
  OpenDbAsyncState& operator=(const OpenDbAsyncState&) = delete;
  // An abandoned attempt releases its placeholder.
  ~OpenDbAsyncState();
};


class Database : public std::enable_shared_from_this<Database> {
 public:
  // ---- Opening ----

  // Opens `path` through `io`, blocking: the registry first (by file identity, before any
  // descriptor is opened), then the file and the open state machine. Memory-like paths (empty,
  // ":memory:...", "file::memory:...") always make a new Database.
  static Result<std::shared_ptr<Database>> open_file(const std::shared_ptr<IO>& io, std::string_view path,
                                                     OpenFlags flags = OpenFlags::Create, DatabaseOpts opts = {},
                                                     std::optional<EncryptionOpts> enc = std::nullopt);
  // One step of the same open. The caller passes the same arguments on every call for one state.
  // Another attempt on the same file in progress answers pending I/O with a finished completion.
  static Result<IOResult<std::shared_ptr<Database>>> open_with_flags_async(OpenDbAsyncState& state,
                                                                           const std::shared_ptr<IO>& io,
                                                                           std::string_view path, OpenFlags flags,
                                                                           DatabaseOpts opts,
                                                                           const std::optional<EncryptionOpts>& enc);
  // The open state machine without the registry, over `storage` (opened from `path` when null).
  static Result<IOResult<std::shared_ptr<Database>>> open_step(OpenDbAsyncState& state, const std::shared_ptr<IO>& io,
                                                               std::string_view path,
                                                               std::shared_ptr<storage::DatabaseStorage> storage,
                                                               OpenFlags flags, DatabaseOpts opts,
                                                               const std::optional<EncryptionOpts>& enc);

  static bool is_memory_path(std::string_view path);
  // A new in-memory back end for memory-like paths, the POSIX back end otherwise.
  static std::shared_ptr<IO> io_for_path(std::string_view path);
  // A new I/O back end by VFS name (case matters): "memory", "syscall", "io_uring", or a VFS an
  // extension registered; InvalidArgument "no such VFS: NAME" otherwise (engine/ext/vfs.cpp).
  static Result<std::shared_ptr<IO>> io_for_vfs(std::string_view name);

  // ---- Connections and pagers ----

  Result<std::shared_ptr<Connection>> connect();
  // A connection whose MVCC commits carry portable logical changes in their log frames.
  Result<std::shared_ptr<Connection>> connect_capturing_portable_changes();
  // A new pager over the file, resumably (the caller keeps `state`).
  Result<IOResult<std::shared_ptr<Pager>>> init_pager_nonblock(InitState& state);
  Result<std::shared_ptr<Pager>> init_pager();

  // ---- The shared schema snapshot ----

  std::shared_ptr<Schema> clone_schema() const;
  void replace_schema(std::shared_ptr<Schema> schema);
  // Publishes `schema` when its version is higher than the current one's.
  void update_schema_if_newer(std::shared_ptr<Schema> schema);
  std::mutex& schema_mutex() const { return schema_mutex_; }
  // The current snapshot; the caller holds schema_mutex().
  const std::shared_ptr<Schema>& schema_locked() const { return schema_; }
  // Publishes `schema` as the current snapshot; the caller holds schema_mutex().
  void set_schema_locked(std::shared_ptr<Schema> schema);
  // The current snapshot's version, without the mutex: a freshness check that finds its own
  // snapshot's version here has nothing to take.
  uint32_t schema_version() const { return schema_version_.load(std::memory_order_acquire); }

  // The absolute path with symbolic links resolved (the path as given when that fails; empty for
  // memory-like paths).
  std::string get_database_canonical_path() const;

  // ---- Record ----

  const std::string& path() const { return path_; }
  const std::string& wal_path() const { return wal_path_; }
  const std::shared_ptr<IO>& io() const { return io_; }
  const std::shared_ptr<storage::DatabaseStorage>& db_file() const { return db_file_; }
  const std::shared_ptr<storage::wal::WalFileShared>& shared_wal() const { return shared_wal_; }
  // The coordination file shared with other processes; null unless opened with multiprocess_wal
  // (and, read-only, only when the file exists). Set once at open.
  const std::shared_ptr<storage::wal::MappedSharedWalCoordination>& wal_coordination() const {
    return wal_coordination_;
  }
  // A connection's handle on the log: coordinated across processes when there is a coordination file.
  std::shared_ptr<storage::wal::WalFile> make_wal_file() const;
  const std::shared_ptr<storage::pager::BufferPool>& buffer_pool() const { return buffer_pool_; }
  OpenFlags open_flags() const { return open_flags_; }
  bool is_readonly() const { return has_flag(open_flags_, OpenFlags::ReadOnly); }
  const DatabaseOpts& opts() const { return opts_; }
  std::optional<storage::encryption::CipherMode> cipher_mode() const { return cipher_; }
  const std::optional<storage::encryption::EncryptionKey>& encryption_key() const { return key_; }
  uint64_t n_connections() const { return n_connections_.load(std::memory_order_acquire); }
  std::atomic<uint64_t>& n_connections_counter() { return n_connections_; }
  // Page 1 is still only in memory (a new database nobody has written yet).
  bool has_pending_page1() const { return init_page_1_->load() != nullptr; }
  // A scratch file removed once its last user closes it: its log is not copied back at the close.
  void skip_checkpoint_at_close() { skip_close_checkpoint_ = true; }

  // ---- MVCC journal mode ----

  // The multi-version store while the database is in MVCC mode (header version bytes 255); null
  // otherwise. Swapped whole under its own mutex; holders keep the store they loaded alive. A
  // database that has none answers without the mutex: `has_mv_store_` is set with the store.
  std::shared_ptr<mvcc::MvStore> mv_store() const {
    if (!has_mv_store_->load(std::memory_order_acquire)) return nullptr;
    std::lock_guard g(mv_mutex_);
    return mv_store_;
  }
  void set_mv_store(std::shared_ptr<mvcc::MvStore> store) {
    std::lock_guard g(mv_mutex_);
    mv_store_ = std::move(store);
    has_mv_store_->store(mv_store_ != nullptr, std::memory_order_release);
  }
  // Whether the database has a store now, shared with its connections' programs: false means
  // mv_store() answers null, so a statement's run asks no further.
  std::shared_ptr<const std::atomic<bool>> mv_store_flag() const { return has_mv_store_; }
  // The logical log replayed rows of the schema table at open: the first connection reads the
  // schema again through the store before it is used.
  bool take_mvcc_schema_stale() { return mvcc_schema_stale_.exchange(false, std::memory_order_acq_rel); }
  // Serialises switches of the journal mode.
  std::mutex& journal_mode_mutex() { return journal_mode_mutex_; }
  // The in-memory objects of the materialized views kept from recorded changes, shared by the
  // database's connections (engine/connection/incremental_session.cpp builds and finds them).
  struct IncrementalViews;
  IncrementalViews& incremental_views();

  Database() = default;
  // Releasing the last handle (every connection holds one) copies the log back into the file and
  // empties it when no other user of the file remains (checkpoint_at_last_close).
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

 private:
  friend class Connection;
  // The end of an open: the loaded schema becomes the Database's snapshot.
  static void publish_loaded_schema(OpenDbAsyncState& st);
  // The close-time checkpoint: TRUNCATE, when the log's coordination says this is the file's last
  // user (always in-process; across processes, when no other process has the coordination file).
  void checkpoint_at_last_close();
  // The file's key in the registry, set when the registry took this Database.
  std::optional<FileId> registry_id_;
  bool skip_close_checkpoint_ = false;
  std::shared_ptr<IncrementalViews> incremental_views_;
  std::once_flag incremental_views_once_;
  std::string path_;
  std::string wal_path_;
  std::shared_ptr<IO> io_;
  std::shared_ptr<storage::DatabaseStorage> db_file_;
  std::shared_ptr<storage::pager::BufferPool> buffer_pool_;
  std::shared_ptr<storage::wal::WalFileShared> shared_wal_;
  std::shared_ptr<storage::wal::MappedSharedWalCoordination> wal_coordination_;
  mutable std::mutex schema_mutex_;
  std::shared_ptr<Schema> schema_;
  std::atomic<uint32_t> schema_version_{0};
  std::shared_ptr<storage::pager::InitLock> init_lock_ = std::make_shared<storage::pager::InitLock>();
  std::shared_ptr<storage::pager::InitPage1> init_page_1_ = std::make_shared<storage::pager::InitPage1>();
  OpenFlags open_flags_ = OpenFlags::None;
  DatabaseOpts opts_;
  std::optional<storage::encryption::CipherMode> cipher_;
  std::optional<storage::encryption::EncryptionKey> key_;
  std::atomic<uint64_t> n_connections_{0};
  mutable std::mutex mv_mutex_;
  std::shared_ptr<mvcc::MvStore> mv_store_;
  const std::shared_ptr<std::atomic<bool>> has_mv_store_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> mvcc_schema_stale_{false};
  std::mutex journal_mode_mutex_;
};

// The process-wide registry of open databases by file identity (test support and the open paths).
namespace database_registry {
// Whether a live Database of `id` is registered in this process.
bool contains_live(const FileId& id);
}  // namespace database_registry

}  // namespace vantu::core
