// MVCC journal mode on databases and connections (see mvcc.hpp and connection.hpp).
#include "engine/connection/mvcc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "engine/connection/attach.hpp"
#include "engine/connection/connection.hpp"
#include "engine/connection/reparse.hpp"
#include "engine/connection/schema_rows.hpp"
#include "engine/mvcc/database/checkpoint.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/encryption/encryption_context.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/types/record_read.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core {

using storage::pager::DatabaseHeader;

int64_t mvcc_meta_root(const Schema& schema) {
  auto t = schema.get_btree_table(mvcc::MVCC_META_TABLE);
  return t ? t->root_page : 0;
}

namespace {

// The newest committed version of every schema-table row the store holds (replayed from the log).
std::vector<SchemaRow> schema_rows_in_store(const mvcc::MvStore& store) {
  std::vector<SchemaRow> out;
  using namespace skiplist;
  auto range = store.rows.range(included(mvcc::RowID{-1, INT64_MIN}), included(mvcc::RowID{-1, INT64_MAX}));
  while (auto e = range.next()) {
    const mvcc::VersionChain& chain = *e->value();
    std::shared_lock l(chain.lock);
    const mvcc::RowVersion* live = nullptr;
    for (const auto& rv : chain.versions) {
      auto b = rv.begin.get();
      if (b && b->is_timestamp() && rv.end.is_none() && rv.row.data) live = &rv;
    }
    if (!live) continue;
    auto values = record::values(std::span<const uint8_t>(*live->row.data));
    if (!values || values->size() < 5) continue;
    const auto& v = *values;
    if (!v[0].is_text() || !v[1].is_text() || !v[2].is_text() || !v[3].is_integer()) continue;
    SchemaRow row{std::string(v[0].as_text()), std::string(v[1].as_text()), std::string(v[2].as_text()),
                  v[3].as_integer(), std::nullopt};
    if (v[4].is_text()) row.sql = std::string(v[4].as_text());
    out.push_back(std::move(row));
  }
  return out;
}

// The key description of index `id` as the schema rows replayed so far describe it. Its table is
// the newest one the rows hold under its name, else the file's. An index with SQL is parsed
// against it; an automatic index (no SQL) is built from the table's key constraints, paired with
// its row by the number in its name as a schema load pairs them. None when no row names the index.
std::shared_ptr<const IndexInfo> replayed_index_info(const std::vector<SchemaRow>& rows, const Schema& file_schema,
                                                     mvcc::MVTableId id) {
  const SchemaRow* row = nullptr;
  for (const auto& r : rows)
    if (r.type == "index" && r.root_page == id) row = &r;
  if (!row) return nullptr;
  std::shared_ptr<const schema::BTreeTable> table;
  for (const auto& t : rows)
    if (t.type == "table" && t.sql && eq_ignore_ascii_case(t.name, row->tbl_name))
      if (auto parsed = schema::BTreeTable::from_sql(*t.sql, t.root_page))
        table = std::make_shared<const schema::BTreeTable>(std::move(*parsed));
  if (!table) table = file_schema.get_btree_table(row->tbl_name);
  if (!table) return nullptr;
  Schema scratch;
  if (!scratch.add_btree_table(table)) return nullptr;
  schema::MakeFromBtreeAccumulators acc;
  const ResolveDatabase no_databases = [](std::string_view) { return std::optional<size_t>(); };
  for (const auto& r : rows)
    if (r.type == "index" && eq_ignore_ascii_case(r.tbl_name, table->name))
      if (!scratch.handle_schema_row(r.type, r.name, r.tbl_name, r.root_page,
                                     r.sql ? std::optional<std::string_view>(*r.sql) : std::nullopt, acc, no_databases))
        return nullptr;
  if (!scratch.populate_indices(std::move(acc.unparsed_indexes), std::move(acc.automatic_indexes), true)) return nullptr;
  for (const auto& index : scratch.get_indices(table->name))
    if (index->root_page == id) return std::make_shared<const IndexInfo>(IndexInfo::new_from_index(*index));
  return nullptr;
}

}  // namespace

MvStoreBootstrap::MvStoreBootstrap(Database& db, const Schema& schema, const std::shared_ptr<Pager>& pager)
    : store(std::make_shared<mvcc::MvStore>(0, db.opts().mvcc_passive_checkpoint)), pager_(pager) {
  mvcc::BootstrapOptions opts;
  opts.root_pages.push_back(1);  // the schema table
  for (const auto& [name, table] : schema.tables) {
    (void)table;
    auto bt = schema.get_btree_table(name);
    if (bt && bt->root_page > 0) opts.root_pages.push_back(bt->root_page);
  }
  // Index ids of the file are minus their root pages; the replay needs their key descriptions.
  auto infos = std::make_shared<std::unordered_map<mvcc::MVTableId, std::shared_ptr<const IndexInfo>>>();
  for (const auto& [table, list] : schema.indexes) {
    (void)table;
    for (const auto& index : list) {
      if (index->root_page <= 0) continue;
      opts.root_pages.push_back(index->root_page);
      (*infos)[-index->root_page] = std::make_shared<const IndexInfo>(IndexInfo::new_from_index(*index));
    }
  }
  // An index created since the last checkpoint is described by its schema row, which the replay
  // applied before the index's entries (a commit's schema rows come first in its frame).
  std::weak_ptr<mvcc::MvStore> weak = store;
  auto file_schema = std::make_shared<const Schema>(schema);
  opts.index_info = [infos, weak, file_schema](mvcc::MVTableId id) -> std::shared_ptr<const IndexInfo> {
    if (auto it = infos->find(id); it != infos->end()) return it->second;
    auto s = weak.lock();
    if (!s) return nullptr;
    auto info = replayed_index_info(schema_rows_in_store(*s), *file_schema, id);
    if (info) (*infos)[id] = info;
    return info;
  };
  opts.meta_root = mvcc_meta_root(schema);
  opts.read_only = db.is_readonly();
  opts.multiprocess_wal = db.opts().multiprocess_wal;
  // An encrypted database encrypts its logical log with the pages' cipher.
  if (auto ctx = pager->io_ctx().read()->encryption_context())
    opts.encryption = std::dynamic_pointer_cast<const storage::encryption::EncryptionContext>(ctx);
  machine_ = std::make_unique<mvcc::BootstrapStateMachine>(*store, *pager, db.io(), db.path(), std::move(opts));
}

MvStoreBootstrap::~MvStoreBootstrap() = default;

Result<IOResult<void>> MvStoreBootstrap::step() {
  const mvcc::RecoveryResult r = TRY_IO(machine_->bootstrap_nonblock());
  replayed = r.frames_applied > 0;
  // Trees created in the replayed transactions keep their ids; new ones are taken below them.
  for (const auto& row : schema_rows_in_store(*store))
    if (row.root_page < 0) store->lower_next_table_id(row.root_page);
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvStoreBootstrap::recover_sequences(const std::shared_ptr<Database>& db) {
  if (!conn_) {
    conn_ = std::make_shared<Connection>(db, pager_, -2000);
    conn_->install_hooks();
    if (db->take_mvcc_schema_stale()) reparse_ = std::make_unique<ReparseSchemaState>();
  }
  auto fail = [&](NerthError e) -> Result<IOResult<void>> {
    reparse_.reset();
    sequences_.reset();
    if (conn_) conn_->close();
    conn_.reset();
    return std::unexpected(std::move(e));
  };
  if (reparse_) {
    // The logical log changed the schema table since the file was written: the schema the open
    // loaded from the file is read again through the store.
    auto r = conn_->reparse_schema_nonblock(*reparse_);
    if (!r) return fail(std::move(r).error());
    if (r->is_io()) return std::move(*r).take_io();
    reparse_.reset();
    db->replace_schema(conn_->schema());
  }
  if (!sequences_) sequences_ = std::make_unique<MvccSequenceRecovery>();
  auto r = sequences_->step(*conn_);
  if (!r) return fail(std::move(r).error());
  if (r->is_io()) return std::move(*r).take_io();
  sequences_.reset();
  store->sequences_recovered.store(true, std::memory_order_release);
  conn_->close();
  conn_.reset();
  return IOResult<void>::Done();
}

Result<std::shared_ptr<mvcc::MvStore>> bootstrap_mv_store(Database& db, const Schema& schema,
                                                          const std::shared_ptr<Pager>& pager, bool& replayed) {
  MvStoreBootstrap boot(db, schema, pager);
  TRY(IOExt::block(*db.io(), [&] { return boot.step(); }));
  replayed = boot.replayed;
  return boot.store;
}

namespace {

// Appends a row to the schema table, after its last one.
Result<void> mvcc_switch_append_schema_row(IO& io, const std::shared_ptr<Pager>& shared, std::string_view name,
                                           uint32_t root, const std::string& sql) {
  storage::btree::BTreeCursor sc(shared, 1);
  TRY(IOExt::block(io, [&] { return sc.last(); }));
  int64_t rowid = 1;
  if (sc.has_record())
    if (auto id = TRY(IOExt::block(io, [&] { return sc.rowid(); }))) rowid = *id + 1;
  std::vector<Value> row{Value::from_text("table"), Value::from_text(name), Value::from_text(name), Value::integer(root),
                         Value::from_text(sql)};
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(row)));
  TRY(IOExt::block(io, [&] { return sc.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); }));
  TRY(IOExt::block(io, [&] { return sc.insert(storage::btree::BTreeKey::table_rowid(rowid, &rec)); }));
  return {};
}

// Every AUTOINCREMENT table without one gets the backing table of its hidden sequence, which hands
// out its keys under MVCC: its state row continues from the table's counter in sqlite_sequence (a
// table without a counter starts at 1). Answers whether any was added.
Result<bool> write_autoincrement_backing_tables(Pager& pager, const std::shared_ptr<Pager>& shared, const Schema& schema) {
  IO& io = *pager.io();
  std::vector<std::string> wanted;
  for (const auto& [key, table] : schema.tables) {
    (void)table;
    auto bt = schema.get_btree_table(key);
    if (!bt || !bt->has_autoincrement || bt->name.starts_with(schema::SEQUENCE_TABLE_PREFIX)) continue;
    const std::string seq = util::normalize_ident(schema::autoincrement_sequence_name(bt->name));
    if (!schema.get_btree_table(std::string(schema::SEQUENCE_TABLE_PREFIX) + seq)) wanted.push_back(bt->name);
  }
  if (wanted.empty()) return false;
  // The counters, by table name as sqlite_sequence writes it (the largest when a name repeats).
  std::map<std::string, int64_t> counters;
  if (auto seq_table = schema.get_btree_table("sqlite_sequence"); seq_table && seq_table->root_page > 0) {
    storage::btree::BTreeCursor c(shared, seq_table->root_page);
    TRY(IOExt::block(io, [&] { return c.rewind(); }));
    while (c.has_record()) {
      const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
      if (rec) {
        auto name = rec->get_value(0);
        auto value = rec->get_value(1);
        if (name && value && name->is_text() && value->is_integer()) {
          auto [it, fresh] = counters.emplace(std::string(name->as_text()), value->as_integer());
          if (!fresh) it->second = std::max(it->second, value->as_integer());
        }
      }
      TRY(IOExt::block(io, [&] { return c.next(); }));
    }
  }
  for (const std::string& table : wanted) {
    const std::string seq = util::normalize_ident(schema::autoincrement_sequence_name(table));
    const std::string backing = std::string(schema::SEQUENCE_TABLE_PREFIX) + seq;
    std::string quoted;
    for (char ch : backing) {
      if (ch == '"') quoted += '"';
      quoted += ch;
    }
    const std::string sql = fmt::format(
        "CREATE TABLE \"{}\"(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max "
        "INTEGER,cycle INTEGER)",
        quoted);
    const uint32_t root = TRY(IOExt::block(io, [&] { return pager.btree_create({storage::pager::CreateBTreeFlags::kTable}); }));
    TRY(mvcc_switch_append_schema_row(io, shared, backing, root, sql));
    int64_t value = 1, called = 0;
    for (const auto& [name, counter] : counters)
      if (eq_ignore_ascii_case(name, table) && counter >= 1) {
        value = called ? std::max(value, counter) : counter;
        called = 1;
      }
    std::vector<Value> state{Value::integer(value), Value::integer(called), Value::integer(1), Value::integer(1),
                             Value::integer(1), Value::integer(INT64_MAX), Value::integer(0)};
    ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(state)));
    storage::btree::BTreeCursor c(shared, root);
    TRY(IOExt::block(io, [&] { return c.seek(SeekKey::TableRowId(value), SeekOp::GE(true)); }));
    TRY(IOExt::block(io, [&] { return c.insert(storage::btree::BTreeKey::table_rowid(value, &rec)); }));
  }
  return true;
}

// One pager write transaction on `pager`: the metadata table (when `schema` has none), the backing
// tables of the AUTOINCREMENT tables' hidden sequences and the MVCC version bytes. Waits for its I/O.
Result<void> write_mvcc_header(Pager& pager, const std::shared_ptr<Pager>& shared, const Schema& schema,
                               uint8_t wal_auto_actions, storage::wal::SyncMode sync) {
  IO& io = *pager.io();
  TRY(IOExt::block(io, [&] { return pager.maybe_allocate_page1(); }));
  TRY(IOExt::block(io, [&] { return pager.begin_read_tx(); }));
  if (auto b = pager.wal()->begin_write_tx(wal_auto_actions); !b) {
    storage::pager::end_read_tx(pager);
    return make_error(std::move(b).error());
  }
  auto body = [&]() -> Result<void> {
    if (mvcc_meta_root(schema) == 0) {
      const uint32_t root = TRY(IOExt::block(io, [&] { return pager.btree_create({storage::pager::CreateBTreeFlags::kTable}); }));
      // The schema row goes after the last one.
      storage::btree::BTreeCursor sc(shared, 1);
      TRY(IOExt::block(io, [&] { return sc.last(); }));
      int64_t rowid = 1;
      if (sc.has_record())
        if (auto id = TRY(IOExt::block(io, [&] { return sc.rowid(); }))) rowid = *id + 1;
      const std::string sql = fmt::format("CREATE TABLE {}(k TEXT, v INTEGER NOT NULL)", mvcc::MVCC_META_TABLE);
      std::vector<Value> row{Value::from_text("table"), Value::from_text(mvcc::MVCC_META_TABLE),
                             Value::from_text(mvcc::MVCC_META_TABLE), Value::integer(root), Value::from_text(sql)};
      ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(row)));
      TRY(IOExt::block(io, [&] { return sc.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); }));
      TRY(IOExt::block(io, [&] { return sc.insert(storage::btree::BTreeKey::table_rowid(rowid, &rec)); }));
      storage::btree::BTreeCursor mc(shared, root);
      std::vector<Value> meta{Value::from_text(mvcc::MVCC_META_KEY), Value::integer(0)};
      ImmutableRecord mrec = TRY(ImmutableRecord::from_values(std::span<const Value>(meta)));
      TRY(IOExt::block(io, [&] { return mc.seek(SeekKey::TableRowId(1), SeekOp::GE(true)); }));
      TRY(IOExt::block(io, [&] { return mc.insert(storage::btree::BTreeKey::table_rowid(1, &mrec)); }));
    }
    const bool sequences_added = TRY(write_autoincrement_backing_tables(pager, shared, schema));
    TRY(IOExt::block(io, [&] {
      return pager.with_header_mut([&](DatabaseHeader& h) {
        if (mvcc_meta_root(schema) == 0 || sequences_added) h.schema_cookie.set(h.schema_cookie.get() + 1);
        h.read_version.value = 255;
        h.write_version.value = 255;
      });
    }));
    return storage::pager::commit_tx_blocking(pager, storage::pager::CommitParams{0, wal_auto_actions, sync, false});
  };
  if (auto r = body(); !r) {
    storage::pager::rollback_tx(pager, true);
    return r;
  }
  return {};
}

}  // namespace

namespace {

std::string mvcc_recovery_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The mark a sequence's current state row gives: the next value it hands out.
int64_t sequence_mark(int64_t value, bool called, const schema::Sequence& seq) {
  int64_t sum = 0;
  if (called && seq.increment >= 1 && !seq.cycle && !__builtin_add_overflow(value, seq.increment, &sum)) return sum;
  return value;
}

}  // namespace

MvccSequenceRecovery::MvccSequenceRecovery() = default;
MvccSequenceRecovery::~MvccSequenceRecovery() = default;

Result<IOResult<bool>> MvccSequenceRecovery::run_sql(Connection& conn, const std::string& sql) {
  if (!stmt_) {
    auto& internal = conn.counters()->compiling_internal_statement;
    const bool was = std::exchange(internal, true);
    auto stmt = conn.prepare_with_origin(sql, StatementOrigin::Internal);
    internal = was;
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt_ = std::make_unique<Statement>(std::move(*stmt));
    rows_.clear();
  }
  auto r = run_with_row_callback_nonblock(*stmt_, [&](Statement& row) -> Result<void> {
    rows_.push_back(row.row_values());
    return {};
  });
  if (r && r->is_io()) return IOResult<bool>::IO(std::move(*r).take_io());
  stmt_.reset();
  if (!r) return std::unexpected(std::move(r).error());
  return IOResult<bool>::Done(true);
}

#define SEQ_SQL(conn, sql)                            \
  do {                                                \
    auto q_ = run_sql(conn, sql);                     \
    if (!q_) return std::unexpected(q_.error());      \
    if (q_->is_io()) return std::move(*q_).take_io(); \
  } while (0)

Result<IOResult<void>> MvccSequenceRecovery::step(Connection& conn) {
  auto store = conn.mv_store_for_db(Connection::kMainDb);
  if (!store) return IOResult<void>::Done();
  for (;;) {
    if (state_ != State::CreateMetadata && !schema_) {
      schema_ = conn.schema();
      jobs_ = schema_->sequence_backing_table_names();
    }
    switch (state_) {
      case State::CreateMetadata: {
        if (conn.db()->is_readonly() || mvcc_meta_root(*conn.schema()) != 0) {
          state_ = State::LoadSequences;
          continue;
        }
        if (phase_ == 0) {
          SEQ_SQL(conn, fmt::format("CREATE TABLE IF NOT EXISTS {}(k TEXT, v INTEGER NOT NULL)", mvcc::MVCC_META_TABLE));
          phase_ = 1;
        }
        SEQ_SQL(conn, fmt::format("INSERT OR IGNORE INTO {}(rowid, k, v) VALUES (1, '{}', 0)", mvcc::MVCC_META_TABLE,
                                  mvcc::MVCC_META_KEY));
        phase_ = 0;
        state_ = State::LoadSequences;
        continue;
      }
      case State::LoadSequences: {
        // Every sequence's high-water mark: the next value its current state row hands out.
        while (pos_ < jobs_.size()) {
          const auto& [backing, name] = jobs_[pos_];
          auto seq = schema_->get_sequence(name);
          if (seq) {
            SEQ_SQL(conn, fmt::format("SELECT value, is_called FROM {} ORDER BY value {} LIMIT 1",
                                      mvcc_recovery_quoted(backing), seq->increment >= 0 ? "DESC" : "ASC"));
            if (!rows_.empty() && rows_[0].size() >= 2 && rows_[0][0].is_integer()) {
              const bool called = rows_[0][1].is_integer() && rows_[0][1].as_integer() != 0;
              store->set_sequence_watermark(seq->name, sequence_mark(rows_[0][0].as_integer(), called, *seq));
            }
          }
          ++pos_;
        }
        pos_ = 0;
        state_ = State::SyncAutoincrement;
        continue;
      }
      case State::SyncAutoincrement: {
        // AUTOINCREMENT counters written to sqlite_sequence while no hidden sequence kept them.
        if (!schema_->get_btree_table("sqlite_sequence") || conn.db()->is_readonly()) {
          state_ = State::Done;
          continue;
        }
        if (phase_ == 0) {
          SEQ_SQL(conn, std::string("SELECT name, seq FROM sqlite_sequence"));
          counters_.clear();
          for (const auto& row : rows_)
            if (row.size() >= 2 && row[0].is_text() && row[1].is_integer())
              counters_.emplace_back(std::string(row[0].as_text()), row[1].as_integer());
          phase_ = 1;
        }
        while (pos_ < counters_.size()) {
          const auto& [table, seq] = counters_[pos_];
          const std::string name = util::normalize_ident(schema::autoincrement_sequence_name(table));
          const std::string backing = std::string(schema::SEQUENCE_TABLE_PREFIX) + name;
          if (!schema_->get_btree_table(backing)) {
            ++pos_;
            phase_ = 1;
            continue;
          }
          if (phase_ == 1) {
            SEQ_SQL(conn, fmt::format("SELECT value, is_called FROM {} ORDER BY value DESC LIMIT 1",
                                      mvcc_recovery_quoted(backing)));
            // Ahead of the counter, or at it with that value handed out: nothing to bring up.
            const bool ahead = !rows_.empty() && rows_[0].size() == 2 && rows_[0][0].is_integer() &&
                               (rows_[0][0].as_integer() > seq ||
                                (rows_[0][0].as_integer() == seq && rows_[0][1].is_integer() && rows_[0][1].as_integer() != 0));
            if (ahead) {
              ++pos_;
              continue;
            }
            phase_ = 2;
          }
          SEQ_SQL(conn, fmt::format("INSERT OR REPLACE INTO {}(value, is_called, start, inc, min, max, cycle) VALUES "
                                    "({}, 1, 1, 1, 1, 9223372036854775807, 0)",
                                    mvcc_recovery_quoted(backing), seq));
          // The counter's value is handed out: the next one is the mark.
          int64_t mark = seq;
          if (seq < INT64_MAX) mark = seq + 1;
          if (auto s = schema_->get_sequence(name)) store->set_sequence_watermark(s->name, mark);
          else store->set_sequence_watermark(name, mark);
          ++pos_;
          phase_ = 1;
        }
        state_ = State::Done;
        continue;
      }
      case State::Done:
        return IOResult<void>::Done();
    }
  }
}

#undef SEQ_SQL

Result<void> recover_mvcc_sequences(Connection& conn) {
  MvccSequenceRecovery recovery;
  return IOExt::block(*conn.db()->io(), [&] { return recovery.step(conn); });
}

Result<std::string> Connection::set_journal_mode(uint32_t db, std::optional<std::string_view> mode) {
  if (db != kMainDb) {
    // Other databases keep their mode; only the name is answered.
    auto pager = TRY(get_pager_from_database_index(db));
    if (mv_store_for_db(db)) return std::string(storage::journal_mode_name(storage::JournalMode::Mvcc));
    return std::string(storage::journal_mode_name(pager->wal() ? storage::JournalMode::Wal : storage::JournalMode::Delete));
  }
  const auto current = [&] {
    if (db_->mv_store()) return storage::JournalMode::Mvcc;
    return pager_->wal() ? storage::JournalMode::Wal : storage::JournalMode::Delete;
  };
  const std::optional<storage::JournalMode> wanted = mode ? storage::journal_mode_from_str(*mode) : std::nullopt;
  if (!wanted || *wanted != storage::JournalMode::Mvcc || current() == storage::JournalMode::Mvcc)
    return std::string(storage::journal_mode_name(current()));
  if (db_->opts().multiprocess_wal)
    return make_error(NerthError::InvalidArgument(
        "journal_mode=mvcc is not supported with experimental multiprocess WAL: MVCC does not support multiprocess access"));
  if (!pager_->wal() || db_->is_readonly() || Database::is_memory_path(db_->path()))
    return std::string(storage::journal_mode_name(current()));
  if (counters_->tx_state != TxState::None || !counters_->autocommit)
    return make_error(NerthError::TxError("cannot change into MVCC mode from within a transaction"));
  std::lock_guard g(db_->journal_mode_mutex());
  if (db_->mv_store()) return std::string("mvcc");
  std::shared_ptr<Schema> schema = schema_;
  TRY(write_mvcc_header(*pager_, pager_, *schema, counters_->wal_auto_actions, get_sync_mode()));
  auto done = TRY(pager_->blocking_checkpoint(
      storage::wal::CheckpointMode{storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}, get_sync_mode()));
  if (!done.everything_backfilled()) return make_error(NerthError::Busy());
  // The schema as the file now holds it (with the metadata table), published for every connection.
  TRY(reparse_schema());
  db_->update_schema_if_newer(schema_);
  bool replayed = false;
  auto store = TRY(bootstrap_mv_store(*db_, *schema_, pager_, replayed));
  db_->set_mv_store(store);
  // The bootstrap's last states run on this connection, which reads through the store from now
  // on. A failure (another connection's transaction in the way) leaves them to the next
  // connection made.
  if (recover_mvcc_sequences(*this)) store->sequences_recovered.store(true, std::memory_order_release);
  config_generation_.fetch_add(1, std::memory_order_release);
  return std::string("mvcc");
}

CheckpointProgress::CheckpointProgress() = default;
CheckpointProgress::~CheckpointProgress() = default;
CheckpointProgress::CheckpointProgress(CheckpointProgress&&) noexcept = default;
CheckpointProgress& CheckpointProgress::operator=(CheckpointProgress&&) noexcept = default;

Result<IOResult<storage::wal::CheckpointResult>> Connection::mvcc_checkpoint(mvcc::MvStore& store,
                                                                            CheckpointProgress& progress) {
  using R = IOResult<storage::wal::CheckpointResult>;
  if (!progress.machine) {
    mvcc::CheckpointOptions opts;
    opts.wal_mode = storage::wal::CheckpointMode::Kind::Truncate;
    opts.meta_root = mvcc_meta_root(*schema_);
    progress.machine = std::make_unique<mvcc::CheckpointStateMachine>(store, *pager_, opts);
  }
  auto r = progress.machine->step();
  if (r && r->is_io()) return R::IO(std::move(*r).take_io());
  progress.machine.reset();
  if (!r) return std::unexpected(std::move(r).error());
  const mvcc::CheckpointResult done = std::move(*r).take();
  storage::wal::CheckpointResult out;
  out.wal_max_frame = done.wal_max_frame;
  out.wal_total_backfilled = done.wal_backfilled;
  return R::Done(std::move(out));
}

// ---- Portable logical changes ----

namespace {

// The key a deleted row of `t` carries: its declared primary key (an INTEGER PRIMARY KEY column is
// the rowid), or the rowid of a rowid table without one.
mvcc::PortableCapture::TableKey portable_table_key(const schema::BTreeTable& t) {
  mvcc::PortableCapture::TableKey key{t.name, {}};
  if (t.primary_key_columns.empty()) {
    if (t.has_rowid) key.columns.push_back({"rowid", std::nullopt, true});
    return key;
  }
  for (const auto& [name, order] : t.primary_key_columns) {
    (void)order;
    mvcc::PortableCapture::KeyColumn c{name, std::nullopt, false};
    if (auto col = t.get_column(name)) {
      if (col->second->is_rowid_alias()) c.rowid = true;
      else if (col->first < t.logical_to_physical_map.size()) c.record_pos = t.logical_to_physical_map[col->first];
    }
    key.columns.push_back(std::move(c));
  }
  return key;
}

}  // namespace

void Connection::set_mvcc_log_meta(std::string key, std::string value) {
  std::unique_lock l(mvcc_log_meta_mu_);
  mvcc_log_meta_[std::move(key)] = std::move(value);
}

std::map<std::string, std::string> Connection::mvcc_log_meta_snapshot() const {
  std::shared_lock l(mvcc_log_meta_mu_);
  return mvcc_log_meta_;
}

void Connection::enable_portable_changes() {
  portable_changes_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  counters_->portable_capture = [weak]() -> std::shared_ptr<mvcc::PortableCapture> {
    auto self = weak.lock();
    if (!self) return nullptr;
    auto cap = std::make_shared<mvcc::PortableCapture>();
    for (auto& [k, v] : self->mvcc_log_meta_snapshot()) cap->metadata.emplace_back(k, v);
    // A logged id is minus the root page of a tree in the file, or the id of a tree made since
    // the last checkpoint; the schema of the commit names it. A schema made before a checkpoint
    // may still know a tree by the id it had before the checkpoint gave it a root page, and that
    // old id may now be the logged id of another tree: it is read through the store's forwarding.
    std::shared_ptr<const Schema> schema = self->schema_;
    std::shared_ptr<mvcc::MvStore> store = self->db_->mv_store();
    auto logged_id = [store](int64_t root) -> mvcc::MVTableId {
      if (root > 0) return -root;
      if (store)
        if (auto p = store->checkpointed_root(root)) return -*p;
      return root;
    };
    cap->name_of = [schema, logged_id](mvcc::MVTableId id) -> std::optional<std::string> {
      for (const auto& [name, table] : schema->tables) {
        (void)table;
        if (auto bt = schema->get_btree_table(name); bt && logged_id(bt->root_page) == id) return bt->name;
      }
      for (const auto& [table, list] : schema->indexes) {
        (void)table;
        for (const auto& index : list)
          if (logged_id(index->root_page) == id) return index->name;
      }
      return std::nullopt;
    };
    cap->key_of = [schema, logged_id](mvcc::MVTableId id) -> std::optional<mvcc::PortableCapture::TableKey> {
      for (const auto& [name, table] : schema->tables) {
        (void)table;
        if (auto bt = schema->get_btree_table(name); bt && logged_id(bt->root_page) == id) return portable_table_key(*bt);
      }
      return std::nullopt;
    };
    cap->key_from_sql = [](std::string_view sql) -> std::optional<mvcc::PortableCapture::TableKey> {
      auto t = schema::BTreeTable::from_sql(sql, 0);
      if (!t) return std::nullopt;
      return portable_table_key(*t);
    };
    return cap;
  };
}

// ---- MVCC transaction bookkeeping ----

std::optional<std::pair<uint64_t, TransactionMode>> Connection::get_mv_tx_for_db(size_t db) const {
  return mvcc_tx_for(*counters_, uint32_t(db));
}

void Connection::set_mv_tx_for_db(size_t db, std::optional<std::pair<uint64_t, TransactionMode>> tx) {
  if (db == kMainDb) {
    counters_->mv_tx = tx;
    return;
  }
  if (tx) counters_->attached_mv_txs[uint32_t(db)] = *tx;
  else counters_->attached_mv_txs.erase(uint32_t(db));
}

std::shared_ptr<mvcc::MvStore> Connection::mv_store_for_db(size_t db) const {
  if (is_mvcc_bootstrap_connection_) return nullptr;
  if (db == kMainDb) return db_->mv_store();
  // The temporary database never runs in MVCC mode.
  if (db == 1) return nullptr;
  const OtherDatabase* e = others_->catalog.get(db);
  return e && e->db ? e->db->mv_store() : nullptr;
}

void Connection::for_each_attached_mv_tx(
    const std::function<void(size_t db, mvcc::MvStore& store, uint64_t tx_id)>& fn) const {
  const auto txs = counters_->attached_mv_txs;
  for (const auto& [db, tx] : txs)
    if (auto store = mv_store_for_db(db)) fn(db, *store, tx.first);
}

bool Connection::mvcc_tx_should_abort() const {
  auto store = db_->mv_store();
  if (!store || !counters_->mv_tx) return false;
  auto tx = store->get_tx(counters_->mv_tx->first);
  return tx && tx->abort_now.load(std::memory_order_acquire);
}

Result<int64_t> Connection::mvcc_checkpoint_threshold() const {
  auto store = db_->mv_store();
  if (!store || !store->durable) return make_error(NerthError::InternalError("MVCC not enabled"));
  return store->durable->checkpoint_threshold();
}

Result<void> Connection::set_mvcc_checkpoint_threshold(int64_t threshold) {
  auto store = db_->mv_store();
  if (!store || !store->durable) return make_error(NerthError::InternalError("MVCC not enabled"));
  store->durable->set_checkpoint_threshold(threshold);
  config_generation_.fetch_add(1, std::memory_order_release);
  return {};
}

Result<int64_t> Connection::mvcc_gc_threshold() const {
  auto store = db_->mv_store();
  if (!store) return make_error(NerthError::InternalError("MVCC not enabled"));
  return store->gc_version_threshold.load(std::memory_order_relaxed);
}

Result<void> Connection::set_mvcc_gc_threshold(int64_t threshold) {
  auto store = db_->mv_store();
  if (!store) return make_error(NerthError::InternalError("MVCC not enabled"));
  store->gc_version_threshold.store(threshold, std::memory_order_relaxed);
  config_generation_.fetch_add(1, std::memory_order_release);
  return {};
}

Result<uint32_t> Connection::mvcc_cookie(const mvcc::MvStore& store) const {
  const auto& tx = counters_->mv_tx;
  auto cookie = const_cast<mvcc::MvStore&>(store).with_header(tx ? std::optional<uint64_t>(tx->first) : std::nullopt,
                                                              [](const DatabaseHeader& h) { return h.schema_cookie.get(); });
  if (!cookie && !tx) {
    // No transaction has begun yet: the committed header is page 1's.
    auto h = TRY(const_cast<mvcc::MvStore&>(store).get_new_transaction_database_header(*pager_));
    return h.schema_cookie.get();
  }
  return cookie;
}

}  // namespace vantu::core
