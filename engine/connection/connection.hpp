// Connection: one user's handle on an open Database: the main pager, the connection's schema
// snapshot, its transaction state and settings, and the preparation and running of SQL.
//
// Schema snapshot (copy-on-write):
//   - Between transactions the snapshot is normally the Database's shared one. A statement that
//     changes the schema edits a private copy (`with_database_schema_mut`), which other
//     connections never see until the transaction has committed.
//   - After the transaction ends the file decides: when the header's schema cookie still equals the
//     shared snapshot's version the transaction was rolled back and the shared snapshot is adopted
//     again; otherwise the committed schema is published (`Database::update_schema_if_newer`).
//   - Freshness: before compiling, a connection outside a transaction adopts a newer shared
//     snapshot, and re-reads the schema when the file's cookie moved under it (another process).
//
// Transaction state: the bytecode machine keeps it in the connection's counters (shared with its
// programs); `get_tx_state` reads it in the encoded form the rest of the engine uses.
//
// Invariants:
//   1. A closed connection refuses every preparation and execution with "Connection closed".
//   2. Closing never leaves the write-ahead log's write lock held: a connection closed inside a
//      write transaction rolls it back, then ends its read transaction.
//   3. A reparse never nests on one connection, and a failed reparse leaves the old snapshot.
//   4. Every statement prepared from SQL holds the connection alive while it exists.
// Used by one thread at a time; the Database's parts it shares are locked by the Database.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assert.hpp"
#include "engine/connection/database.hpp"
#include "engine/connection/reparse.hpp"
#include "engine/error.hpp"
#include "engine/storage/encryption/encryption_settings.hpp"
#include "engine/storage/wal/coordination.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/translate/capture_info.hpp"
#include "engine/translate/ddl/settings.hpp"
#include "engine/translate/symbol_table.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::parser::ast {
struct Cmd;
struct Stmt;
}

namespace vantu::core {

class ConnectionDatabases;
struct ConnectionOtherDatabases;
namespace mvcc {
class CheckpointStateMachine;
}

// The progress of Connection::checkpoint_nonblock: the store's checkpoint machine while one runs.
// Dropped unfinished, the machine gives back what it holds (its pager transaction rolled back).
struct CheckpointProgress {
  CheckpointProgress();
  ~CheckpointProgress();
  CheckpointProgress(CheckpointProgress&&) noexcept;
  CheckpointProgress& operator=(CheckpointProgress&&) noexcept;
  std::unique_ptr<mvcc::CheckpointStateMachine> machine;
};

enum class StatementOrigin : uint8_t { User = 0, Internal = 1 };

// The connection's coarse transaction state, storable in one byte: bits 0-6 the variant, bit 7 the
// payload of Write (schema_did_change) and PendingUpgrade (has_read_txn).
struct TransactionState {
  enum class Kind : uint8_t { Write = 0, Read = 1, PendingUpgrade = 2, None = 3 };
  Kind kind = Kind::None;
  bool flag = false;

  static TransactionState write(bool schema_did_change) { return {Kind::Write, schema_did_change}; }
  static TransactionState read() { return {Kind::Read, false}; }
  static TransactionState pending_upgrade(bool has_read_txn) { return {Kind::PendingUpgrade, has_read_txn}; }
  static TransactionState none() { return {Kind::None, false}; }
  uint8_t encode() const;
  // A variant number of 4 or more is an invariant break.
  static TransactionState decode(uint8_t byte);
  std::string debug_string() const;
  bool operator==(const TransactionState&) const = default;
};

// The text of a command from `start`: up to the first byte after the command and its closing
// semicolons, trimmed of white space. `end` receives that end offset.
struct CommandText {
  std::string_view text;
  size_t end = 0;
};

class Connection : public std::enable_shared_from_this<Connection>, public StatementOwner {
 public:
  static constexpr uint32_t kMainDb = 0;

  // Built by Database::connect.
  Connection(std::shared_ptr<Database> db, std::shared_ptr<Pager> pager, int32_t cache_size);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- Preparing and running SQL ----

  // The first command of `sql` as a statement. Empty text, or text without a command, is
  // InvalidArgument "The supplied SQL string contains no statements".
  Result<Statement> prepare(std::string_view sql);
  Result<Statement> prepare_with_origin(std::string_view sql, StatementOrigin origin);
  // The same as prepare, made in `out` (left empty on an error): a holder of its statement builds
  // it where it keeps it, instead of moving one in.
  Result<void> prepare_into(std::string_view sql, std::optional<Statement>& out);
  // An already parsed statement (no EXPLAIN), compiled with the program text "<ast>"; no retry on
  // a missing table.
  Result<Statement> prepare_stmt(parser::ast::Stmt stmt);
  // The first command as a statement, or none when the text holds no command.
  Result<std::optional<Statement>> query(std::string_view sql);
  // The first command as a statement, with the offset just past its terminating semicolon (the end
  // of the text without one), where the rest of the text begins; none when no command is left.
  Result<std::optional<std::pair<Statement, size_t>>> prepare_first(std::string_view sql);
  // Runs every command of `sql` in turn, discarding rows; stops at the first error.
  Result<void> execute(std::string_view sql);
  // Runs "PRAGMA <body>" and returns its rows.
  Result<std::vector<std::vector<Value>>> pragma_query(std::string_view body);
  // A statement over a program built directly with the program builder (its connection must be
  // `counters()`), running on this connection's pager.
  Statement statement_for(Program program, QueryMode mode = QueryMode::Normal);

  // As the owner of the statements it prepared: a closed connection's statements, and programs
  // built under other settings, are stale; a stale program is compiled again from its text against
  // the newest schema (a closed connection refuses); a finished ANALYZE has the connection read the
  // statistics it wrote.
  bool statement_is_stale(const Program& program) override;
  Result<Program> reprepare_statement(std::string_view sql) override;
  void statement_finished(std::string_view sql) override;

  // The compiler behind `prepare`: turns one parsed command and its text into a program (the
  // engine's statement entry unless replaced, as tests do; an empty function restores it).
  using Compile = std::function<Result<Program>(Connection& conn, const parser::ast::Cmd& cmd, std::string_view sql)>;
  static void set_compiler(Compile compile);

  // ---- Checkpoint and settings ----

  // A checkpoint of the main database. In MVCC mode the store is checkpointed (TRUNCATE, whatever
  // the mode asked): a transaction open on any connection keeps it from starting, and it is tried
  // again until the busy timeout has passed, then Busy is answered. In WAL mode a checkpoint other
  // than PASSIVE that meets Busy is tried again the same way. Nothing is held while it waits.
  Result<storage::wal::CheckpointResult> checkpoint(storage::wal::CheckpointMode mode);
  // One try of the same checkpoint without waiting: done, pending I/O (drive the back end, then
  // call again with the same progress) or an error (Busy while other transactions hold the store
  // or the log: nothing was held, and the caller may try again later).
  Result<IOResult<storage::wal::CheckpointResult>> checkpoint_nonblock(storage::wal::CheckpointMode mode,
                                                                      CheckpointProgress& progress);
  void set_busy_timeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds busy_timeout() const { return std::chrono::nanoseconds(busy_timeout_ns_.load()); }
  storage::wal::SyncMode get_sync_mode() const;
  void set_sync_mode(storage::wal::SyncMode mode);
  // Page size of a database not yet written; invalid sizes and written databases change nothing.
  Result<void> reset_page_size(uint32_t size);
  uint32_t page_size() const { return page_size_ == 1 ? 65536 : page_size_; }
  uint8_t wal_auto_actions() const { return counters_->wal_auto_actions; }
  bool is_readonly(size_t db) const;
  int32_t cache_size() const { return cache_size_.load(std::memory_order_acquire); }
  // The cache-size setting as PRAGMA cache_size stores it; the page cache is resized by the caller.
  void set_cache_size(int32_t value);
  // The on/off settings of PRAGMA (query_only, require_where, ...).
  bool setting_flag(SettingFlag f) const { return setting_flags_[size_t(f)].load(std::memory_order_acquire); }
  void set_setting_flag(SettingFlag f, bool on) { setting_flags_[size_t(f)].store(on, std::memory_order_release); }
  // Statements prepared before are prepared again before their next step.
  void bump_config_generation() { config_generation_.fetch_add(1, std::memory_order_release); }
  uint64_t config_generation() const { return config_generation_.load(std::memory_order_acquire); }

  // ---- Page encryption of the main database ----

  // Cipher and key may each be given until both are set: the second applies them to the main
  // pager, after which every change is refused. A refused or replaced key is wiped.
  Result<void> set_encryption_key(storage::encryption::EncryptionKey key);
  Result<void> set_encryption_cipher(storage::encryption::CipherMode mode);
  // Applies cipher and key to the main pager when both are set; success without change otherwise.
  Result<void> set_encryption_context();
  Result<void> ensure_can_change_encryption_settings() const;
  // PRAGMA hexkey = 'text' (the text is wiped whatever the outcome) and PRAGMA cipher = 'name'.
  Result<void> pragma_hexkey(std::string& hex);
  Result<void> pragma_cipher(std::string_view name);
  // The cipher's name, empty when none is set.
  std::string encryption_cipher_name() const {
    return encryption_.cipher_mode() == storage::encryption::CipherMode::None ? std::string()
                                                                               : encryption_.pragma_cipher_value();
  }
  bool has_encryption_key() const { return encryption_.has_key(); }
  storage::encryption::CipherMode encryption_cipher() const { return encryption_.cipher_mode(); }
  std::optional<storage::encryption::EncryptionKey> encryption_key_clone() const { return encryption_.key_clone(); }

  // ---- Change capture ----

  // Replaces the change-capture setting (none: capture off); statements prepared before are
  // prepared again, with or without capture, before their next step.
  void set_capture_data_changes_info(std::optional<CaptureDataChangesInfo> info);
  std::optional<CaptureDataChangesInfo> capture_data_changes_info() const;

  // ---- Schema snapshots ----

  // The snapshot this connection compiles against (database 0).
  std::shared_ptr<Schema> schema() const { return schema_; }
  template <class F>
  auto with_schema(uint32_t db, F&& reader) const {
    VANTU_ASSERT(db == kMainDb, "only the main database is addressable");
    return reader(*schema_);
  }
  // Runs `editor` on a private copy of the snapshot (made when it is shared); OutOfMemory when the
  // copy cannot be made, without running the editor.
  Result<void> with_database_schema_mut(uint32_t db, const std::function<Result<void>(Schema&)>& editor);
  // Adopts the Database's shared snapshot when no transaction is open and it differs; publishes or
  // drops this connection's committed or rolled-back edits first.
  void maybe_update_schema();
  // Re-reads the schema when no transaction is open and the file's cookie differs from the shared
  // snapshot's version; publishes the result when it is newer.
  Result<void> maybe_reparse_schema();
  // Adopts a strictly newer shared snapshot; inside a transaction only the one whose version is
  // the cookie the transaction reads.
  void refresh_schema_from_shared_for_reprepare();
  // Rebuilds the snapshot from the database (blocking; see reparse.hpp). A failure keeps the old
  // snapshot.
  Result<void> reparse_schema();
  // One step of the same: starts the reparse when `state` is absent (reading the schema cookie),
  // then drives it as far as it goes without waiting. The caller keeps `state` between calls and
  // holds the main pager's read transaction (outside MVCC mode) across them.
  Result<IOResult<void>> reparse_schema_nonblock(ReparseSchemaState& state);
  // A blocking reparse for `cookie` whose schema takes exactly `sequences` (no backing table read).
  Result<void> reparse_schema_with_cookie_keeping_sequences(uint32_t cookie, SequenceMap sequences);
  // The schema cookie in the database header (0 for a database without page 1).
  Result<uint32_t> read_current_schema_cookie();
  bool reparse_in_progress() const { return reparse_in_progress_.load(std::memory_order_acquire); }
  // Reads sqlite_stat1 into the snapshot's statistics (blocking). Nothing happens before the
  // database has a first page, while the engine prepares its own statements, inside a write
  // transaction or without sqlite_stat1; a failed read keeps the statistics there were.
  void refresh_analyze_stats();

  // ---- Transaction state ----

  TransactionState get_tx_state() const;
  void set_tx_state(TransactionState state);
  // No transaction state, and no MVCC transaction on main or on an attached database.
  bool has_no_open_transaction_state() const {
    return get_tx_state().kind == TransactionState::Kind::None && !counters_->mv_tx && counters_->attached_mv_txs.empty();
  }
  bool get_auto_commit() const { return counters_->autocommit; }

  // ---- MVCC journal mode (mvcc.cpp) ----

  // PRAGMA journal_mode on database `db`: switches the main database to MVCC when asked (see
  // mvcc.hpp) and answers the name of the mode in force afterwards.
  Result<std::string> set_journal_mode(uint32_t db, std::optional<std::string_view> mode);
  // The MVCC transaction the connection runs on a database (0 main, 2.. attached), with its mode.
  std::optional<std::pair<uint64_t, TransactionMode>> get_mv_tx() const { return get_mv_tx_for_db(kMainDb); }
  std::optional<uint64_t> get_mv_tx_id() const { return get_mv_tx_id_for_db(kMainDb); }
  std::optional<std::pair<uint64_t, TransactionMode>> get_mv_tx_for_db(size_t db) const;
  std::optional<uint64_t> get_mv_tx_id_for_db(size_t db) const {
    auto tx = get_mv_tx_for_db(db);
    return tx ? std::optional<uint64_t>(tx->first) : std::nullopt;
  }
  // None removes the record of that database's transaction.
  void set_mv_tx_for_db(size_t db, std::optional<std::pair<uint64_t, TransactionMode>> tx);
  // Runs `fn` on each MVCC transaction the connection has open on an attached database that runs
  // in MVCC mode, by database index, with that database's store. Works on a copy of the records,
  // so `fn` may end transactions (and clear their records) as it goes.
  void for_each_attached_mv_tx(const std::function<void(size_t db, mvcc::MvStore& store, uint64_t tx_id)>& fn) const;
  // The store that drives database `db`: none on the bootstrap connection, for the temporary
  // database, and for a database not in MVCC mode.
  std::shared_ptr<mvcc::MvStore> mv_store_for_db(size_t db) const;
  bool mvcc_enabled() const { return db_->mv_store() != nullptr; }
  // The store asked the connection's main MVCC transaction to abort (a transaction it read from
  // rolled back).
  bool mvcc_tx_should_abort() const;
  // The logical-log size that triggers an automatic checkpoint (-1: never); "MVCC not enabled"
  // without a store. Setting it makes prepared statements prepare again.
  Result<int64_t> mvcc_checkpoint_threshold() const;
  Result<void> set_mvcc_checkpoint_threshold(int64_t threshold);
  // The growth of the store's version count that starts an incremental collection after a commit
  // (-1: never); "MVCC not enabled" without a store.
  Result<int64_t> mvcc_gc_threshold() const;
  Result<void> set_mvcc_gc_threshold(int64_t threshold);
  // Portable logical changes: whether this connection's MVCC commits add the portable change
  // payload to their log frames (fixed when the connection is made, Database::connect), and the
  // metadata pairs every such payload carries.
  bool captures_portable_changes() const { return portable_changes_; }
  void set_mvcc_log_meta(std::string key, std::string value);
  std::map<std::string, std::string> mvcc_log_meta_snapshot() const;
  void set_mvcc_bootstrap_connection(bool on) { is_mvcc_bootstrap_connection_ = on; }

  // ---- Temporary and attached databases (attach.cpp) ----

  // ATTACH: opens `path` (a plain path or a file: URI) and lists it under `alias`, lower-cased.
  Result<void> attach_database(std::string_view path, std::string_view alias);
  // DETACH; refused while the open transaction holds that database.
  Result<void> detach_database(std::string_view alias);
  // "main" 0, "temp" 1, an attached alias its index (any letter case); InvalidArgument
  // "no such database: NAME" otherwise.
  Result<size_t> get_database_id_by_name(std::string_view name) const;
  std::optional<std::string> get_database_name_by_index(size_t index) const;
  // The pager of a database (the temporary database is made on first use).
  Result<std::shared_ptr<Pager>> get_pager_from_database_index(size_t index);
  struct DatabaseListRow {
    size_t index = 0;
    std::string name;
    std::string path;
  };
  // main, temp when it exists, then the attached databases, by index.
  std::vector<DatabaseListRow> list_all_databases() const;
  Result<void> ensure_temp_database();
  bool has_temp_database() const;
  // The schema of database `db` as this connection compiles against it; null when there is none.
  std::shared_ptr<const Schema> database_schema(uint32_t db) const;
  // What the compiler reads of the temporary and attached databases.
  const ConnectionDatabases* databases() const;

  // ---- Lifecycle ----

  bool is_closed() const { return closed_; }
  // Ends the connection's transactions (a write one rolls back) and refuses all later work.
  void close();
  std::shared_ptr<Pager> get_pager() const { return pager_; }
  bool is_db_initialized() const { return !db_->has_pending_page1(); }
  const std::shared_ptr<Database>& db() const { return db_; }
  const std::shared_ptr<ConnectionCounters>& counters() const { return counters_; }
  int32_t internal_statement_count() const { return internal_statement_count_->load(); }
  const SymbolTable& symbol_table() const { return syms_; }

  // ---- Virtual-table modules and extensions ----

  // Registers a virtual-table module on this connection (replacing one of that name), then reads
  // the schema again so that tables over it become usable.
  Result<void> register_vtab_module(std::string name, std::shared_ptr<const vtab::Module> module);
  // Loads the extension library at `path` into this connection (engine/ext/load.cpp), then reads
  // the schema again when the database has one.
  Result<void> load_extension(std::string_view path);

 private:
  friend class Database;
  friend class MvStoreBootstrap;
  // Turns portable change capture on (only while the connection is made).
  void enable_portable_changes();
  bool portable_changes_ = false;
  mutable std::shared_mutex mvcc_log_meta_mu_;
  std::map<std::string, std::string> mvcc_log_meta_;  // guarded by mvcc_log_meta_mu_
  friend class ConnectionDatabasesView;
  Result<Statement> make_statement(Program program, QueryMode mode, StatementOrigin origin);
  // A new statement's link to this connection (and, for an internal one, the token that lowers
  // the internal statement count when it goes).
  void adopt_statement(Statement& stmt, StatementOrigin origin);
  // The checks on the text and the program of its first command.
  Result<Program> compile_first(std::string_view sql);
  // Compiles the command, taking its tree apart.
  Result<Program> compile_cmd(parser::ast::Cmd&& cmd, std::string_view sql);
  Result<Program> compile_text(std::string_view sql);
  void install_hooks();
  void install_vtab_hooks();
  // After a transaction that edited the snapshot has ended: publish the committed schema or drop
  // the rolled-back edits.
  void settle_schema_edits();
  // Inside a transaction: the snapshot follows the named savepoints and the cookie the transaction
  // wrote (programs compiled now check against it); a ROLLBACK TO brings back the savepoint's
  // snapshot.
  void sync_schema_version_in_txn();
  Result<void> apply_schema_rows(uint32_t db, std::vector<SchemaRow> rows);
  // The schemas as a write statement finds them (main's snapshot and the other databases' copies),
  // and their return when the statement has failed and its changes were taken back.
  std::shared_ptr<const void> mark_schemas() const;
  void restore_schemas(const std::shared_ptr<const void>& mark);
  // MVCC: the schema cookie as the open MVCC transaction sees it (the committed one outside), and
  // the schema read again through the store.
  Result<uint32_t> mvcc_cookie(const mvcc::MvStore& store) const;
  // The reparse's start and its phases (reparse.cpp).
  Result<std::unique_ptr<ReparseSchemaInner>> init_reparse_building(uint32_t cookie, std::optional<SequenceMap> sequences);
  Result<IOResult<void>> drive_reparse_building(ReparseSchemaState& state);
  Result<IOResult<void>> drive_reparse_phases(ReparseSchemaState& state);
  // Runs `step` to the end, waiting on the main pager's back end, inside a read transaction of the
  // main pager (begun and ended here when none is open); the state is dropped before returning.
  Result<void> run_reparse_blocking(ReparseSchemaState& state, const std::function<Result<IOResult<void>>()>& step);
  // One step of the store's checkpoint (TRUNCATE); Busy when a transaction is open.
  Result<IOResult<storage::wal::CheckpointResult>> mvcc_checkpoint(mvcc::MvStore& store, CheckpointProgress& progress);
  // The schema cookie as the open transaction reads it (store or pager).
  Result<uint32_t> txn_cookie();
  Result<uint32_t> read_cookie_in_read_tx();
  void end_transactions_on_close();
  // The temporary and attached databases' side of the above (attach.cpp).
  void install_database_hooks();
  void end_other_transactions();
  void database_txn_ended(uint32_t db, bool committed);
  // Inside a transaction, the schema copies of other databases carry the cookies their files hold
  // now; a temporary database made under another temp-store setting goes.
  void sync_other_schema_versions();
  Result<void> with_other_schema_mut(uint32_t db, const std::function<Result<void>(Schema&)>& editor);

  // What the encryption settings need from this connection.
  class EncryptionHost final : public storage::encryption::EncryptionHost {
   public:
    explicit EncryptionHost(Connection& conn) : conn_(conn) {}
    bool encryption_applied() const override;
    bool mvcc_active() const override { return conn_.db_->mv_store() != nullptr; }
    Result<void> apply_encryption(storage::encryption::CipherMode mode,
                                  const storage::encryption::EncryptionKey& key) override;
    void bump_config_generation() override { conn_.bump_config_generation(); }

   private:
    Connection& conn_;
  };

  std::shared_ptr<Database> db_;
  std::shared_ptr<Pager> pager_;
  storage::encryption::EncryptionSettings encryption_;
  EncryptionHost encryption_host_{*this};
  std::shared_ptr<Schema> schema_;
  SymbolTable syms_;
  // Virtual tables VCreate made whose schema rows are not applied yet, by name as written.
  std::map<std::string, std::shared_ptr<const schema::VirtualTable>> created_vtabs_;
  std::shared_ptr<ConnectionCounters> counters_ = std::make_shared<ConnectionCounters>();
  std::shared_ptr<std::atomic<int32_t>> internal_statement_count_ = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<uint64_t> config_generation_{0};
  std::atomic<int64_t> busy_timeout_ns_{0};
  std::atomic<bool> reparse_in_progress_{false};
  // The change-capture setting; none while capture is off. `capture_on_` says whether one is set,
  // written under the mutex with it, so that preparing a statement with capture off takes no lock.
  mutable std::shared_mutex capture_mutex_;
  std::optional<CaptureDataChangesInfo> capture_data_changes_;
  std::atomic<bool> capture_on_{false};
  // The snapshots at each named savepoint of the open transaction, oldest first: main's and the
  // connection's copies of the other databases' schemas.
  struct SavepointSchemas {
    std::string name;
    std::shared_ptr<Schema> main;
    std::map<uint32_t, std::shared_ptr<Schema>> others;
  };
  std::vector<SavepointSchemas> savepoint_schemas_;
  // The snapshot was edited in the current transaction.
  bool schema_edited_ = false;
  std::atomic<int32_t> cache_size_{-2000};
  std::array<std::atomic<bool>, kSettingFlagCount> setting_flags_{};
  uint32_t page_size_ = 4096;
  bool closed_ = false;
  std::unique_ptr<ConnectionOtherDatabases> others_;
  bool is_mvcc_bootstrap_connection_ = false;
  // The last mark handed out: given again while the schemas are the ones it holds, so that a
  // statement run many times in a transaction allocates no mark.
  mutable std::shared_ptr<const void> last_schema_mark_;
};

// The command of `input` that starts at byte `start` (whose first command the parser just read):
// its text trimmed of white space, and the offset after its closing semicolons.
CommandText command_text(std::string_view input, size_t start);

// A compiler error for a table it cannot find (`kNoSuchTable`): compiling again after a schema
// reread is worth it only for these.
bool is_missing_table_error(const NerthError& e);

// Runs `fn` on a stack that holds the deepest statement the parser allows: this thread's own when it
// is large enough, else this thread's reserved SQL stack, else (no stack could be reserved) an SQL
// thread that is joined before returning.
Result<void> on_sql_stack(const std::function<void()>& fn);

}  // namespace vantu::core
