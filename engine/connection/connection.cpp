// The connection's lifecycle, settings, transaction state and schema snapshots (see
// connection.hpp for the snapshot rules and invariants).
#include "engine/connection/connection.hpp"
#include "engine/connection/incremental_session.hpp"
#include "engine/connection/vacuum.hpp"

#include "engine/connection/attach.hpp"
#include "engine/connection/sequences.hpp"
#include "engine/connection/mvcc.hpp"
#include "engine/mvcc/database/store.hpp"

#include <fmt/format.h>

#include <thread>

#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/storage/wal/wal_shared.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core {

using storage::pager::DatabaseHeader;

// ---- Transaction state ----

uint8_t TransactionState::encode() const {
  const bool payload = (kind == Kind::Write || kind == Kind::PendingUpgrade) && flag;
  return uint8_t(uint8_t(kind) | (payload ? 0x80 : 0));
}

TransactionState TransactionState::decode(uint8_t byte) {
  const uint8_t v = byte & 0x7F;
  VANTU_ASSERT(v < 4, "Invalid TransactionState discriminant: {}", v);
  const Kind k = Kind(v);
  const bool payload = (k == Kind::Write || k == Kind::PendingUpgrade) && (byte & 0x80) != 0;
  return {k, payload};
}

std::string TransactionState::debug_string() const {
  switch (kind) {
    case Kind::Write: return fmt::format("Write {{ schema_did_change: {} }}", flag);
    case Kind::Read: return "Read";
    case Kind::PendingUpgrade: return fmt::format("PendingUpgrade {{ has_read_txn: {} }}", flag);
    case Kind::None: return "None";
  }
  return "?";
}

TransactionState Connection::get_tx_state() const {
  switch (counters_->tx_state) {
    case TxState::None: return TransactionState::none();
    case TxState::Read: return TransactionState::read();
    case TxState::PendingUpgrade: return TransactionState::pending_upgrade(false);
    case TxState::Write: return TransactionState::write(counters_->schema_did_change);
  }
  return TransactionState::none();
}

void Connection::set_tx_state(TransactionState state) {
  switch (state.kind) {
    case TransactionState::Kind::None: counters_->tx_state = TxState::None; break;
    case TransactionState::Kind::Read: counters_->tx_state = TxState::Read; break;
    case TransactionState::Kind::PendingUpgrade: counters_->tx_state = TxState::PendingUpgrade; break;
    case TransactionState::Kind::Write: counters_->tx_state = TxState::Write; break;
  }
  counters_->schema_did_change = state.kind == TransactionState::Kind::Write && state.flag;
}

bool is_missing_table_error(const NerthError& e) {
  return e.is(NerthError::Kind::ParseError) && e.text().starts_with(kNoSuchTable);
}

// ---- Lifecycle ----

Connection::Connection(std::shared_ptr<Database> db, std::shared_ptr<Pager> pager, int32_t cache_size)
    : db_(std::move(db)),
      pager_(std::move(pager)),
      encryption_(db_->cipher_mode().value_or(storage::encryption::CipherMode::None),
                  db_->encryption_key() ? std::optional(db_->encryption_key()->clone()) : std::nullopt),
      cache_size_(cache_size) {
  // Cipher and key given later by PRAGMA may be applied only when the database allows encryption.
  if (db_->opts().encryption) pager_->set_enable_encryption(true);
  const uint32_t ps = pager_->page_size();
  VANTU_ASSERT(ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0, "invalid page size stored");
  page_size_ = ps == 65536 ? 1 : ps;
  {
    std::lock_guard g(db_->schema_mutex());
    schema_ = db_->schema_locked();
  }
  counters_->wal_auto_actions = storage::wal::kWalAutoCheckpoint | storage::wal::kWalAutoRestart;
  counters_->sync_mode = uint8_t(storage::wal::SyncMode::Full);
  // Sorting follows the connection: its cache size sets a sorter's memory budget, its temp-store
  // setting (a new connection starts with the default, on disk) where runs spill, and a custom
  // collation is looked up among the connection's collations, of which none is ever registered.
  counters_->cache_size = cache_size_;
  counters_->temp_store = 0;
  counters_->collation_comparator = [](CollationSeq c) -> Result<SortComparator> {
    return make_error(NerthError::ParseError("no such collation sequence: " + c.name()));
  };
  db_->n_connections_counter().fetch_add(1, std::memory_order_acq_rel);
  others_ = std::make_unique<ConnectionOtherDatabases>(*this);
}

Connection::~Connection() {
  if (!closed_) end_transactions_on_close();
  closed_ = true;
  db_->n_connections_counter().fetch_sub(1, std::memory_order_acq_rel);
}

void Connection::close() {
  if (closed_) return;
  end_transactions_on_close();
  closed_ = true;
}

void Connection::end_transactions_on_close() {
  end_other_transactions();
  if (counters_->mv_tx) {
    // The open MVCC transaction's versions go.
    counters_->mv_commit.reset();
    auto store = db_->mv_store();
    if (store && store->is_tx_rollbackable(counters_->mv_tx->first)) store->rollback_tx(counters_->mv_tx->first);
    counters_->mv_tx.reset();
  }
  const auto& wal = pager_->wal();
  if (wal && wal->holds_write_lock()) {
    // Whatever the open write transaction changed goes: its frames never become visible.
    storage::pager::rollback_tx(*pager_, true);
  } else if (wal && wal->holds_read_lock()) {
    storage::pager::end_read_tx(*pager_);
  }
  counters_->tx_state = TxState::None;
  counters_->schema_did_change = false;
  counters_->autocommit = true;
  counters_->savepoints.clear();
  counters_->savepoint_marks.clear();
  counters_->savepoint_undo.clear();
}

void install_index_method_hooks(Connection& conn);
void install_capture_hooks(Connection& conn);

void Connection::install_hooks() {
  install_vtab_hooks();
  install_index_method_hooks(*this);
  install_capture_hooks(*this);
  install_incremental_view_hooks(*this);
  std::weak_ptr<Connection> weak = weak_from_this();
  counters_->vacuum = [weak](std::string_view schema, const std::optional<std::string>& into) -> Result<void> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return vacuum_database(*self, schema, into);
  };
  // Asked by each run's Transaction and cursor opens: a database without a store answers from its
  // flag, without taking hold of the connection (the database lives as long as the connection).
  counters_->mv_store = [weak, db = db_.get()]() -> std::shared_ptr<mvcc::MvStore> {
    if (weak.expired()) return nullptr;
    auto store = db->mv_store();
    if (!store) return nullptr;
    auto self = weak.lock();
    return self && !self->is_mvcc_bootstrap_connection_ ? std::move(store) : nullptr;
  };
  counters_->mv_store_present = db_->mv_store_flag();
  counters_->attached_mv_store = [weak](uint32_t db) -> std::shared_ptr<mvcc::MvStore> {
    auto self = weak.lock();
    return self && db >= 2 ? self->mv_store_for_db(db) : nullptr;
  };
  counters_->mvcc_meta_root = [weak](uint32_t db) -> int64_t {
    auto self = weak.lock();
    if (!self) return 0;
    if (db == kMainDb) return mvcc_meta_root(*self->schema_);
    auto schema = self->database_schema(db);
    return schema ? mvcc_meta_root(*schema) : 0;
  };
  counters_->journal_mode = [weak](uint32_t db, std::optional<std::string_view> mode) -> Result<std::string> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return self->set_journal_mode(db, mode);
  };
  counters_->parse_schema = [weak](uint32_t db, const std::optional<std::string>&, std::vector<SchemaRow> rows) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    return self->apply_schema_rows(db, std::move(rows));
  };
  counters_->schema_mark = [weak]() -> std::shared_ptr<const void> {
    auto self = weak.lock();
    return self ? self->mark_schemas() : nullptr;
  };
  counters_->schema_restore = [weak](const std::shared_ptr<const void>& mark) {
    if (auto self = weak.lock()) self->restore_schemas(mark);
  };
  counters_->drop_object = [weak](uint32_t db, std::string_view kind, std::string_view name) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    return self->with_database_schema_mut(db, [&](Schema& s) -> Result<void> {
      if (kind == "table") {
        s.remove_indices_for_table(name);
        s.remove_triggers_for_table(name);
        s.remove_table(name);
      } else if (kind == "view") {
        (void)s.remove_view(name);
      } else if (kind == "trigger") {
        TRY(s.remove_trigger(name));
      } else if (kind == "type") {
        s.remove_type(name);
      } else if (kind == "sequence") {
        s.remove_sequence(name);
      }
      return {};
    });
  };
  counters_->add_type = [weak](uint32_t db, std::string_view sql) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    return self->with_database_schema_mut(db, [&](Schema& s) -> Result<void> {
      TRY(s.add_type_from_sql(sql));
      s.resolve_all_custom_type_affinities();
      return {};
    });
  };
  counters_->drop_index = [weak](uint32_t db, const std::shared_ptr<const schema::Index>& index) -> Result<void> {
    auto self = weak.lock();
    if (!self || !index) return {};
    return self->with_database_schema_mut(db, [&](Schema& s) -> Result<void> {
      s.remove_index(*index);
      return {};
    });
  };
  counters_->root_moved = [weak](uint32_t db, uint32_t from, uint32_t to) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    return self->with_database_schema_mut(db, [&](Schema& s) -> Result<void> {
      for (auto& [name, table] : s.tables) {
        const schema::BTreeTable* bt = table ? table->as_btree() : nullptr;
        if (!bt || bt->root_page != int64_t(from)) continue;
        auto moved = std::make_shared<schema::BTreeTable>(*bt);
        moved->root_page = to;
        auto entry = std::make_shared<schema::Table>(*table);
        entry->node = std::shared_ptr<const schema::BTreeTable>(moved);
        table = entry;
        s.root_page_to_table_name.erase(from);
        s.root_page_to_table_name[to] = name;
      }
      for (auto& [name, list] : s.indexes) {
        for (auto& index : list) {
          if (!index || index->root_page != int64_t(from)) continue;
          auto moved = std::make_shared<schema::Index>(*index);
          moved->root_page = to;
          index = moved;
        }
      }
      return {};
    });
  };
  install_database_hooks();
  install_sequence_hooks(shared_from_this());
}

// ---- Settings ----

Result<storage::wal::CheckpointResult> Connection::checkpoint(storage::wal::CheckpointMode mode) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  auto store = mv_store_for_db(kMainDb);
  if (!store && !pager_->wal()) return storage::wal::CheckpointResult{};
  // This connection's own MVCC transaction would keep the checkpoint waiting for itself.
  if (store && (counters_->tx_state != TxState::None || counters_->mv_tx)) return make_error(NerthError::Busy());
  const bool waits = store || mode.kind != storage::wal::CheckpointMode::Kind::Passive;
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout();
  auto pause = std::chrono::milliseconds(1);
  // The store's checkpoint is stepped, its pending I/O waited for on the pager's back end.
  auto mvcc_try = [&]() -> Result<storage::wal::CheckpointResult> {
    CheckpointProgress progress;
    for (;;) {
      auto r = TRY(mvcc_checkpoint(*store, progress));
      if (r.is_done()) return std::move(r).take();
      // A failed operation is the machine's to report when it is stepped again.
      const Completion c = std::move(r).take_io().completion;
      TRY(pager_->io()->drain_completions(std::span<const Completion>(&c, 1)));
    }
  };
  for (;;) {
    auto r = store ? mvcc_try() : pager_->blocking_checkpoint(mode, get_sync_mode());
    if (r || !waits || !r.error().is(NerthError::Kind::Busy)) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return r;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<IOResult<storage::wal::CheckpointResult>> Connection::checkpoint_nonblock(storage::wal::CheckpointMode mode,
                                                                                CheckpointProgress& progress) {
  using R = IOResult<storage::wal::CheckpointResult>;
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  auto store = mv_store_for_db(kMainDb);
  if (!store) {
    if (!pager_->wal()) return R::Done(storage::wal::CheckpointResult{});
    auto r = pager_->checkpoint(mode, get_sync_mode(), true);
    if (!r) pager_->clear_checkpoint_state();
    return r;
  }
  if (counters_->tx_state != TxState::None || counters_->mv_tx) return make_error(NerthError::Busy());
  return mvcc_checkpoint(*store, progress);
}

void Connection::set_busy_timeout(std::chrono::nanoseconds timeout) {
  busy_timeout_ns_.store(timeout.count() < 0 ? 0 : timeout.count(), std::memory_order_release);
  config_generation_.fetch_add(1, std::memory_order_release);
}

storage::wal::SyncMode Connection::get_sync_mode() const {
  const uint8_t v = counters_->sync_mode;
  VANTU_ASSERT(v < 3, "Invalid SyncMode discriminant: {}", v);
  return storage::wal::SyncMode(v);
}

void Connection::set_sync_mode(storage::wal::SyncMode mode) { counters_->sync_mode = uint8_t(mode); }

Result<void> Connection::reset_page_size(uint32_t size) {
  if (is_db_initialized()) return {};
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return {};
  page_size_ = size == 65536 ? 1 : size;
  TRY(pager_->set_initial_page_size(size == 65536 ? 1 : size));
  config_generation_.fetch_add(1, std::memory_order_release);
  return {};
}

bool Connection::is_readonly(size_t db) const {
  VANTU_ASSERT(db == kMainDb, "Should never have called this without being sure the database exists");
  return db_->is_readonly();
}

// ---- Schema snapshots ----

Result<void> Connection::with_database_schema_mut(uint32_t db, const std::function<Result<void>(Schema&)>& editor) {
  if (db != kMainDb) return with_other_schema_mut(db, editor);
  Schema* s = Schema::try_make_mut(schema_);
  if (!s) return make_error(NerthError::OutOfMemory());
  schema_edited_ = true;
  return editor(*s);
}

Result<void> Connection::apply_schema_rows(uint32_t db, std::vector<SchemaRow> rows) {
  return with_database_schema_mut(db, [&](Schema& s) -> Result<void> {
    // Keys stay ascending while the header names an old schema format, or none in a file that
    // holds objects; the statement that brings it to format 4 (a CREATE TABLE) lets the objects
    // from then on keep their DESC, as they will read after a reopen. Page 1 is in the cache:
    // the statement wrote it.
    if (!s.descending_keys && !mv_store_for_db(db)) {
      std::shared_ptr<Pager> pager = TRY(get_pager_from_database_index(db));
      auto format = IOExt::block(*pager->io(), [&] {
        return pager->with_header([](const DatabaseHeader& h) { return h.schema_format.get(); });
      });
      if (format && *format >= 4) s.descending_keys = true;
    }
    schema::MakeFromBtreeAccumulators acc;
    acc.vtab_modules = syms_.vtab_modules.get();
    for (const SchemaRow& row : rows) {
      // A virtual table this statement's VCreate made: its module created it once already.
      if (row.type == "table")
        if (auto it = created_vtabs_.find(row.name); it != created_vtabs_.end()) {
          s.tables[Schema::normalize_table_lookup_name(row.name)] =
              std::make_shared<const schema::Table>(schema::Table{it->second});
          created_vtabs_.erase(it);
          continue;
        }
      // Rows the snapshot already holds are unchanged by the statement; only new objects enter.
      bool present = false;
      if (row.type == "table") present = s.get_table(row.name) != nullptr;
      else if (row.type == "index") present = s.get_index(row.tbl_name, row.name) != nullptr;
      else if (row.type == "view") present = s.get_view(row.name) != nullptr;
      else if (row.type == "trigger") present = s.get_trigger(row.name) != nullptr;
      else present = s.get_object_type(row.name).has_value();
      if (present) continue;
      std::optional<std::string_view> sql;
      if (row.sql) sql = *row.sql;
      // A TEMP trigger names its table's database; the attached ones are known by name.
      TRY(s.handle_schema_row(row.type, row.name, row.tbl_name, row.root_page, sql, acc,
                              [this](std::string_view name) -> std::optional<size_t> {
                                auto id = get_database_id_by_name(name);
                                return id ? std::optional<size_t>(*id) : std::nullopt;
                              }));
    }
    TRY(s.populate_indices(std::move(acc.unparsed_indexes), std::move(acc.automatic_indexes), false));
    TRY(s.populate_views(std::move(acc.views)));
    return {};
  });
}

namespace {

struct SchemaMark {
  std::shared_ptr<Schema> main;
  std::map<uint32_t, std::shared_ptr<Schema>> others;
};

}  // namespace

// Holding the snapshots makes the statement's edits go to copies, so the mark stays as it was.
std::shared_ptr<const void> Connection::mark_schemas() const {
  if (last_schema_mark_) {
    const auto& m = *static_cast<const SchemaMark*>(last_schema_mark_.get());
    if (m.main == schema_ && m.others == others_->schemas) return last_schema_mark_;
  }
  last_schema_mark_ = std::make_shared<const SchemaMark>(SchemaMark{schema_, others_->schemas});
  return last_schema_mark_;
}

void Connection::restore_schemas(const std::shared_ptr<const void>& mark) {
  if (!mark) return;
  const auto& m = *static_cast<const SchemaMark*>(mark.get());
  if (schema_ == m.main && others_->schemas == m.others) return;
  schema_ = m.main;
  others_->schemas = m.others;
  // Statements compiled against the edits prepare again.
  bump_config_generation();
}

namespace {

// Reads the header's schema cookie through `pager`, inside the read transaction the caller holds.
Result<uint32_t> header_cookie(Pager& pager) {
  return IOExt::block(*pager.io(), [&] { return pager.with_header([](const DatabaseHeader& h) { return h.schema_cookie.get(); }); });
}

}  // namespace

Result<uint32_t> Connection::txn_cookie() {
  if (auto store = mv_store_for_db(kMainDb)) return mvcc_cookie(*store);
  return header_cookie(*pager_);
}

Result<uint32_t> Connection::read_cookie_in_read_tx() {
  if (db_->has_pending_page1()) return uint32_t{0};
  if (auto store = mv_store_for_db(kMainDb)) return mvcc_cookie(*store);
  const auto& wal = pager_->wal();
  const bool begin = counters_->tx_state == TxState::None && !(wal && wal->holds_read_lock());
  if (begin) TRY(IOExt::block(*pager_->io(), [&] { return pager_->begin_read_tx(); }));
  auto cookie = header_cookie(*pager_);
  if (begin) storage::pager::end_read_tx(*pager_);
  if (!cookie && cookie.error().is(NerthError::Kind::Page1NotAlloc)) return uint32_t{0};
  return cookie;
}

Result<uint32_t> Connection::read_current_schema_cookie() { return read_cookie_in_read_tx(); }

void Connection::sync_schema_version_in_txn() {
  // The usual statement outside a transaction, with no savepoint and no temporary or attached
  // schema, has nothing to bring in line: answered before the savepoint and attached walks.
  if (counters_->tx_state == TxState::None && counters_->savepoints.empty() && savepoint_schemas_.empty() &&
      !others_->temp && others_->schemas.empty())
    return;
  // The machine's named savepoints, mirrored: a frame released or rolled past goes, a new one
  // keeps the snapshots as they stand before the statement that follows it.
  const auto& names = counters_->savepoints;
  size_t keep = 0;
  while (keep < savepoint_schemas_.size() && keep < names.size() && savepoint_schemas_[keep].name == names[keep]) ++keep;
  savepoint_schemas_.resize(keep);
  sync_other_schema_versions();
  for (size_t i = keep; i < names.size(); ++i) savepoint_schemas_.push_back({names[i], schema_, others_->schemas});
  if (counters_->tx_state == TxState::None) return;
  if (!schema_edited_ && !counters_->schema_did_change) return;
  auto cookie = txn_cookie();
  if (!cookie || *cookie == schema_->schema_version) return;
  // ROLLBACK TO took the cookie back: the snapshot of the savepoint that carried it returns.
  for (auto it = savepoint_schemas_.rbegin(); it != savepoint_schemas_.rend(); ++it) {
    if (it->main->schema_version == *cookie) {
      schema_ = it->main;
      config_generation_.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  if (Schema* s = Schema::try_make_mut(schema_)) {
    s->schema_version = *cookie;
    schema_edited_ = true;
  }
}

void Connection::settle_schema_edits() {
  if (!schema_edited_ || counters_->tx_state != TxState::None || reparse_in_progress()) return;
  schema_edited_ = false;
  const uint32_t shared_version = db_->schema_version();
  auto cookie = read_cookie_in_read_tx();
  if (cookie && *cookie == shared_version) {
    // Rolled back: the file still carries the shared schema.
    std::lock_guard g(db_->schema_mutex());
    schema_ = db_->schema_locked();
    return;
  }
  if (cookie && *cookie == schema_->schema_version) {
    db_->update_schema_if_newer(schema_);
    return;
  }
  // The file moved on in a way this snapshot does not account for: read it again. Should that
  // fail, the shared snapshot serves until the next freshness check rereads the file.
  if (!cookie || !reparse_schema()) {
    std::lock_guard g(db_->schema_mutex());
    schema_ = db_->schema_locked();
    return;
  }
  db_->update_schema_if_newer(schema_);
}

void Connection::maybe_update_schema() {
  if (reparse_in_progress()) return;
  settle_schema_edits();
  if (counters_->tx_state != TxState::None) return;
  // The usual case, the snapshot still current, is answered without the mutex.
  if (db_->schema_version() == schema_->schema_version) return;
  std::lock_guard g(db_->schema_mutex());
  const std::shared_ptr<Schema>& shared = db_->schema_locked();
  if (shared->schema_version == schema_->schema_version) return;
  schema_ = shared;
  config_generation_.fetch_add(1, std::memory_order_release);
}

void Connection::refresh_schema_from_shared_for_reprepare() {
  std::shared_ptr<Schema> shared = db_->clone_schema();
  if (schema_->schema_version >= shared->schema_version) return;
  // Inside a transaction only the schema the transaction itself reads may come in: a snapshot
  // published after the transaction began describes pages it does not see.
  if (counters_->tx_state != TxState::None) {
    auto cookie = txn_cookie();
    if (!cookie || *cookie != shared->schema_version) return;
  }
  schema_ = std::move(shared);
  config_generation_.fetch_add(1, std::memory_order_release);
}

Result<void> Connection::maybe_reparse_schema() {
  if (counters_->tx_state != TxState::None || reparse_in_progress()) return {};
  const uint32_t cookie = TRY(read_cookie_in_read_tx());
  const uint32_t shared_version = db_->schema_version();
  if (shared_version == cookie) {
    if (schema_->schema_version != cookie) maybe_update_schema();
    return {};
  }
  TRY(reparse_schema());
  // The file is the truth, in both directions: a cookie lower than the shared snapshot's version
  // (the file was replaced) replaces the shared snapshot too, unless another connection published
  // meanwhile.
  std::lock_guard g(db_->schema_mutex());
  const std::shared_ptr<Schema>& shared = db_->schema_locked();
  if (shared->schema_version == shared_version || shared->schema_version < schema_->schema_version)
    db_->set_schema_locked(schema_);
  return {};
}

void Connection::set_capture_data_changes_info(std::optional<CaptureDataChangesInfo> info) {
  {
    std::unique_lock g(capture_mutex_);
    capture_data_changes_ = std::move(info);
    capture_on_.store(capture_data_changes_.has_value(), std::memory_order_release);
  }
  config_generation_.fetch_add(1, std::memory_order_release);
}

std::optional<CaptureDataChangesInfo> Connection::capture_data_changes_info() const {
  // Capture off (the usual case) is answered without the lock.
  if (!capture_on_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock g(capture_mutex_);
  return capture_data_changes_;
}

void Connection::refresh_analyze_stats() {
  if (closed_ || !is_db_initialized() || internal_statement_count() > 0 || counters_->tx_state == TxState::Write) return;
  const std::shared_ptr<Schema> snapshot = schema_;
  if (!snapshot->get_btree_table("sqlite_stat1")) return;
  const auto& wal = pager_->wal();
  const bool begin = counters_->tx_state == TxState::None && !(wal && wal->holds_read_lock());
  if (begin && !IOExt::block(*pager_->io(), [&] { return pager_->begin_read_tx(); })) return;
  auto stats = schema::read_analyze_stats(*snapshot, pager_);
  if (begin) storage::pager::end_read_tx(*pager_);
  if (!stats) return;
  Schema* s = Schema::try_make_mut(schema_);
  if (!s) return;
  s->analyze_stats = std::move(*stats);
  // Other connections of the database start from the same statistics.
  {
    std::lock_guard g(db_->schema_mutex());
    if (!schema_edited_ && db_->schema_locked()->schema_version == schema_->schema_version) db_->set_schema_locked(schema_);
  }
  // Statements prepared before plan again with the new figures.
  config_generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace vantu::core
