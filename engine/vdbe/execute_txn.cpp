// Handlers of transactions, the database header and maintenance: Transaction, AutoCommit, Savepoint,
// Checkpoint, JournalMode, ReadCookie, SetCookie, PageCount, MaxPgcnt and IntegrityCk.
//
// The connection's transaction state on the main database (ConnectionCounters::tx_state):
//   None --Transaction--> Read --Transaction(write)--> Write
//   Read/Write --auto-commit end of statement, COMMIT, ROLLBACK, failure--> None
// A write transaction needs the database's write-ahead log (commits go only through it) and its
// write lock; a busy lock fails the statement with Busy and leaves the state as it was before the
// instruction (a read transaction the instruction began is ended again).
// Resumable: Transaction (slot Transaction), IntegrityCk (slot IntegrityCheck), Checkpoint of an
// MVCC store (slot Checkpoint: the store's checkpoint machine, and the time of the next try while
// other transactions keep it busy), and the header reads and writes, which simply run again.
#include <algorithm>
#include <chrono>

#include "engine/ext/vtab.hpp"
#include "engine/mvcc/database/checkpoint.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/btree/integrity_check.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_data.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using storage::pager::DatabaseHeader;

namespace {

struct TransactionOp : ActiveOpData {
  int stage = 0;
  bool began_read = false;
  uint32_t cookie = 0;
};

struct CheckpointOp : ActiveOpData {
  std::unique_ptr<mvcc::CheckpointStateMachine> machine;
  bool started = false;
  std::chrono::steady_clock::time_point deadline, next_try;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
};

struct IntegrityOp : ActiveOpData {
  std::optional<storage::btree::IntegrityCheckState> check;
  std::vector<storage::btree::IntegrityCheckError> errors;
  size_t next_root = 0;
  bool freelist_done = false;
  uint32_t page_size = 0;
  uint32_t largest_root = 0;
  bool auto_vacuum = false;
  bool maps_done = false;
  // In MVCC mode: the trees the database file holds that the schema does not name by their root
  // pages (made since the store began and checkpointed, or dropped and not yet checkpointed).
  std::vector<int64_t> file_roots;
};

storage::pager::AutoVacuumMode auto_vacuum_of(const DatabaseHeader& h) {
  if (h.vacuum_mode_largest_root_page.get() == 0) return storage::pager::AutoVacuumMode::None;
  return h.incremental_vacuum_enabled.get() != 0 ? storage::pager::AutoVacuumMode::Incremental
                                                 : storage::pager::AutoVacuumMode::Full;
}

// Ends the explicit transaction (commit or rollback) and returns the connection to auto-commit.
InsnResult end_explicit_txn(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager, bool rollback) {
  ConnectionCounters& conn = program.connection();
  std::optional<NerthError> failed;
  if (conn.tx_state != TxState::None || !conn.other_txs.empty() || !conn.vtab_transactions.empty()) {
    auto r = program.commit_txn(state, pager, rollback);
    // A failed commit has taken the transaction back: the connection returns to auto-commit.
    if (!r) failed = std::move(r).error();
    else if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
  }
  conn.autocommit = true;
  conn.rollback_only = false;
  conn.savepoints.clear();
  conn.savepoint_marks.clear();
  conn.savepoint_began_txn = false;
  conn.savepoint_undo.clear();
  conn.savepoint_undo_complete = true;
  conn.savepoint_undo_other_complete = true;
  if (rollback || failed) conn.deferred_fk_violations = 0;
  if (failed) return std::unexpected(std::move(*failed));
  return InsnFunctionStepResult::Done();
}

// Opens, in a database's pager (main, temp or attached), the page-image savepoints of the
// connection's named savepoints that it lacks. The pager records a page's image the first time it
// changes after a savepoint, so it can only start while the write transaction holds the database
// (`writing`): `all` (the write transaction has just begun) opens every savepoint at once, since
// nothing has changed since any of them; otherwise (a SAVEPOINT inside the write transaction) only
// the newest is opened, and only when the older ones all have theirs. A stack left incomplete (the
// file had no first page yet when the write began) is never filled: ROLLBACK TO then uses the
// statements' undo logs alone for that database.
Result<void> open_page_savepoints(ConnectionCounters& conn, Pager& pager, bool all, bool writing) {
  const size_t have = pager.savepoint_count();
  const size_t want = conn.savepoints.size();
  if (have >= want || !writing || !pager.db_initialized()) return {};
  if (all ? have != 0 : have + 1 != want) return {};
  const auto& wal = pager.wal();
  if (!wal || !wal->holds_write_lock()) return {};
  TRY(pager.open_subjournal());
  const uint32_t pages = TRY(IOExt::block(*pager.io(), [&] {
    return pager.with_header([](const DatabaseHeader& h) { return h.database_size.get(); });
  }));
  for (size_t i = have; i < want; ++i)
    TRY(pager.open_savepoint_with_kind(
        storage::pager::SavepointKind::make_named(conn.savepoints[i], i == 0 && conn.savepoint_began_txn), pages,
        uint64_t(std::max<int64_t>(conn.deferred_fk_violations, 0))));
  return {};
}

// A statement that frees or empties a tree of the main database, or writes materialized views kept
// from recorded changes, inside a transaction that outlives it cannot record that in its undo log: the pager keeps page images for it instead (a statement
// savepoint above the named ones), so that its failure takes back only its own changes. Opened
// once, when the named savepoints all have theirs.
// Whether `program` frees or clears a tree of the main database, or rewrites a materialized view
// outside the undo log.
bool frees_main_pages(const Program& program) {
  bool frees = false;
  for (const Insn& in : program.insns()) {
    if (in.is<insn::Destroy>()) frees = frees || in.get<insn::Destroy>().db == 0;
    else if (in.is<insn::ClearBtree>()) frees = frees || in.get<insn::ClearBtree>().db == 0;
    // Materialized views written from recorded changes: their trees change outside the undo log.
    else if (in.is<insn::ViewChanges>()) frees = frees || in.get<insn::ViewChanges>().mode == 4;
    else if (in.is<insn::PopulateMaterializedViews>()) frees = true;
  }
  return frees;
}

Result<void> open_statement_page_savepoint(const Program& program, ConnectionCounters& conn, ProgramState& state,
                                           Pager& pager) {
  // Most write programs free nothing: the walk of their instructions is made by the first run alone.
  if (state.frees_main_pages < 0) state.frees_main_pages = frees_main_pages(program) ? 1 : 0;
  if (state.frees_main_pages == 0) return {};
  if (pager.savepoint_count() != conn.savepoints.size() || !pager.db_initialized()) return {};
  const auto& wal = pager.wal();
  if (!wal || !wal->holds_write_lock()) return {};
  TRY(pager.open_subjournal());
  const uint32_t pages = TRY(IOExt::block(*pager.io(), [&] {
    return pager.with_header([](const DatabaseHeader& h) { return h.database_size.get(); });
  }));
  return pager.open_savepoint_with_kind(storage::pager::SavepointKind::statement(), pages,
                                        uint64_t(std::max<int64_t>(conn.deferred_fk_violations, 0)));
}

}  // namespace

namespace vdbe_detail {

const std::shared_ptr<const void>& data_only_schema_mark() {
  // No owner, so copies touch no count; the address only tells the mark apart.
  static const char tag = 0;
  static const std::shared_ptr<const void> mark(std::shared_ptr<const void>(), &tag);
  return mark;
}

}  // namespace vdbe_detail

namespace {

// Whether the instruction only moves data: it changes no schema of the connection, runs no code of
// a function, module or trigger but a deterministic built-in one (a value of its arguments alone),
// and yields no row (between rows the caller may run other statements). Any instruction not listed
// here counts as one that may change a schema.
bool moves_data_only(const Insn& in) {
  switch (in.opcode()) {
    case Opcode::Function: {
      const auto& f = in.get<insn::Function>().func;
      if (!f) return false;
      const functions::Func& fn = f->func;
      return fn.kind() == functions::Func::Kind::Scalar && functions::is_deterministic(fn.as_scalar());
    }
    case Opcode::Once:
    case Opcode::Init:
    case Opcode::Transaction:
    case Opcode::Goto:
    case Opcode::Integer:
    case Opcode::Real:
    case Opcode::String8:
    case Opcode::Blob:
    case Opcode::Null:
    case Opcode::SoftNull:
    case Opcode::Variable:
    case Opcode::Copy:
    case Opcode::Move:
    case Opcode::Affinity:
    case Opcode::RealAffinity:
    case Opcode::MustBeInt:
    case Opcode::MakeRecord:
    case Opcode::NewRowid:
    case Opcode::Insert:
    case Opcode::Delete:
    case Opcode::IdxInsert:
    case Opcode::IdxDelete:
    case Opcode::OpenRead:
    case Opcode::OpenWrite:
    case Opcode::Close:
    case Opcode::Column:
    case Opcode::ColumnSize:
    case Opcode::RowId:
    case Opcode::IdxRowId:
    case Opcode::SeekRowid:
    case Opcode::NotExists:
    case Opcode::NoConflict:
    case Opcode::Found:
    case Opcode::NotFound:
    case Opcode::Rewind:
    case Opcode::Last:
    case Opcode::Next:
    case Opcode::Prev:
    case Opcode::Eq:
    case Opcode::Ne:
    case Opcode::Lt:
    case Opcode::Le:
    case Opcode::Gt:
    case Opcode::Ge:
    case Opcode::InSet:
    case Opcode::If:
    case Opcode::IfNot:
    case Opcode::IsNull:
    case Opcode::NotNull:
    case Opcode::HaltIfNull:
    case Opcode::Halt:
      return true;
    default: return false;
  }
}

// A write statement whose failure leaves the transaction open keeps the connection's schemas as it
// found them: its failure takes back its schema changes with its rows. A program of data moves
// alone (see moves_data_only) cannot change them: its state keeps the data-only mark instead, found
// by its first such run and kept by the runs after it.
void mark_schema(const Program& program, ConnectionCounters& conn, ProgramState& state) {
  if (state.schema_mark || program.prepared().is_subprogram || !conn.schema_mark) return;
  if (conn.autocommit && conn.savepoints.empty() && !other_statements_active(conn, state)) return;
  if (state.moves_data_only < 0)
    state.moves_data_only = std::ranges::all_of(program.insns(), [](const Insn& in) { return moves_data_only(in); });
  if (state.moves_data_only) {
    state.schema_mark = vdbe_detail::data_only_schema_mark();
    return;
  }
  state.schema_mark = conn.schema_mark();
}

// The MVCC store of database `db` when it runs in MVCC mode (main or an attached database).
std::shared_ptr<mvcc::MvStore> mvcc_store_of(const Program& program, uint32_t db) {
  // Main's store known to be absent is told here, without the call (every Transaction asks).
  const ConnectionCounters& conn = program.connection();
  if (db == 0 && conn.mv_store_present && !conn.mv_store_present->load(std::memory_order_acquire)) return nullptr;
  return mvcc_store_for(conn, db);
}

// The connection's MVCC transactions, each with its store: main's first, then the attached
// databases'.
std::vector<std::pair<std::shared_ptr<mvcc::MvStore>, uint64_t>> mvcc_transactions(const Program& program) {
  const ConnectionCounters& conn = program.connection();
  std::vector<std::pair<std::shared_ptr<mvcc::MvStore>, uint64_t>> out;
  if (conn.mv_tx)
    if (auto store = mvcc_store_of(program, 0)) out.emplace_back(std::move(store), conn.mv_tx->first);
  for (const auto& [db, tx] : conn.attached_mv_txs)
    if (auto store = mvcc_store_of(program, db)) out.emplace_back(std::move(store), tx.first);
  return out;
}

// Opens, in an MVCC transaction, the connection's named savepoints that its stack lacks: the
// transaction has just begun (nothing has changed since any of them), or the newest savepoint has
// just been opened. The oldest carries whether it began the transaction, which its RELEASE commits.
void open_mvcc_savepoints(const ConnectionCounters& conn, mvcc::MvStore& store, uint64_t tx_id) {
  for (size_t i = store.named_savepoint_count(tx_id); i < conn.savepoints.size(); ++i) {
    const int64_t fk = i < conn.savepoint_deferred_fk.size() ? conn.savepoint_deferred_fk[i] : 0;
    store.begin_named_savepoint(tx_id, conn.savepoints[i], i == 0 && conn.savepoint_began_txn, uint64_t(std::max<int64_t>(fk, 0)));
  }
}

Result<int64_t> cookie_value(const DatabaseHeader& h, Cookie c) {
  switch (c) {
    case Cookie::SchemaVersion: return int64_t{h.schema_cookie.get()};
    case Cookie::DatabaseFormat: return int64_t{h.schema_format.get()};
    case Cookie::DefaultPageCacheSize: return int64_t{h.default_page_cache_size.effective()};
    case Cookie::LargestRootPageNumber: return int64_t{h.vacuum_mode_largest_root_page.get()};
    case Cookie::DatabaseTextEncoding: return int64_t{h.text_encoding.get()};
    case Cookie::UserVersion: return int64_t{h.user_version.get()};
    case Cookie::IncrementalVacuum: return int64_t{h.incremental_vacuum_enabled.get()};
    case Cookie::ApplicationId: return int64_t{h.application_id.get()};
  }
  return std::unexpected(NerthError::InternalError("unknown cookie"));
}

}  // namespace

namespace vdbe_detail {

// Writes one header cookie (the header page is marked dirty).
Result<IOResult<void>> write_cookie(Pager& pager, Cookie c, int64_t value) {
  if (c == Cookie::DatabaseTextEncoding && (value < 1 || value > 3))
    return make_error(NerthError::InternalError(fmt::format("unsupported text encoding cookie value: {}", value)));
  return pager.with_header_mut([&](DatabaseHeader& h) {
    const auto v32 = static_cast<uint32_t>(value);
    switch (c) {
      case Cookie::SchemaVersion: h.schema_cookie.set(v32); break;
      case Cookie::DatabaseFormat: h.schema_format.set(v32); break;
      case Cookie::DefaultPageCacheSize: h.default_page_cache_size.raw.set(value == -2000 ? 0 : int32_t(value)); break;
      case Cookie::LargestRootPageNumber: h.vacuum_mode_largest_root_page.set(v32); break;
      case Cookie::DatabaseTextEncoding: h.text_encoding.raw.set(v32); break;
      case Cookie::UserVersion: h.user_version.set(int32_t(value)); break;
      case Cookie::IncrementalVacuum: h.incremental_vacuum_enabled.set(v32); break;
      case Cookie::ApplicationId: h.application_id.set(int32_t(value)); break;
    }
  });
}

}  // namespace vdbe_detail

// Begins a read or write transaction on the statement's database when none is open (write upgrades
// a read), sets the pager's auto-vacuum mode from the header, and checks the schema cookie
// (Pager::kSchemaCookieUnknown: no check). A write statement inside an explicit transaction keeps
// an undo log of its changes. The main database's state is the connection's transaction state; the
// temporary and attached databases' are in `other_txs`, and they join the transaction main holds.
// MVCC journal mode (the main database, or an attached one beside an MVCC main database): the
// statement joins the connection's MVCC transaction on that database, beginning one when there is
// none (with a read transaction on the database's pager, so that the B-tree side of the cursors
// reads one snapshot of the file). A plain write (BEGIN, or an auto-commit write) holds the store's
// exclusive slot; CONCURRENT writes optimistically and meets other writers at commit. A write
// statement opens a statement savepoint that its failure rolls back. An attached database's
// transaction is recorded in `attached_mv_txs` and `other_txs`, main's in `mv_tx` and the
// connection's transaction state.
InsnResult mvcc_transaction(const Program& program, ProgramState& state, const insn::Transaction& o,
                            const std::shared_ptr<Pager>& pager, const std::shared_ptr<mvcc::MvStore>& store) {
  ConnectionCounters& conn = program.connection();
  const bool main = o.db == 0;
  const bool write = o.tx_mode == TransactionMode::Write || o.tx_mode == TransactionMode::Concurrent;
  if (!main && write && conn.database_read_only && conn.database_read_only(o.db)) return std::unexpected(NerthError::ReadOnly());
  auto& op = state.active_op.get_or_create<TransactionOp>(ActiveOpKind::Transaction);
  auto tx_of = [&]() { return mvcc_tx_for(conn, o.db); };
  auto set_tx = [&](std::optional<std::pair<uint64_t, TransactionMode>> tx) {
    if (main) conn.mv_tx = tx;
    else if (tx) conn.attached_mv_txs[o.db] = *tx;
    else conn.attached_mv_txs.erase(o.db);
  };
  if (op.stage == 0) {
    if (main ? (!conn.mv_tx && conn.tx_state == TxState::None) : (!tx_of() && !conn.other_txs.contains(o.db))) {
      VDBE_IO(pager->begin_read_tx());
      if (main) conn.tx_state = TxState::Read;
      else conn.other_txs[o.db] = false;
      op.began_read = true;
    }
    op.stage = 1;
  }
  bool began_tx = false;
  auto fail = [&](NerthError e) -> InsnResult {
    if (began_tx) {
      if (auto tx = tx_of()) {
        if (store->is_tx_rollbackable(tx->first)) store->rollback_tx(tx->first);
        set_tx(std::nullopt);
      }
    }
    if (op.began_read) {
      storage::pager::end_read_tx(*pager);
      if (main) conn.tx_state = TxState::None;
      else conn.other_txs.erase(o.db);
    }
    state.active_op.clear();
    return std::unexpected(std::move(e));
  };
  std::optional<std::pair<uint64_t, TransactionMode>> tx = tx_of();
  if (!tx) {
    if (auto h = store->get_new_transaction_database_header(*pager); !h) return fail(std::move(h).error());
    const mvcc::WalPos at = mvcc::MvStore::connection_wal_pos(*pager);
    auto id = o.tx_mode == TransactionMode::Write ? store->begin_exclusive_tx(std::nullopt, std::nullopt, at)
                                                  : store->begin_tx(std::nullopt, at);
    if (!id) return fail(std::move(id).error());
    tx = std::pair{*id, o.tx_mode == TransactionMode::None ? TransactionMode::Read : o.tx_mode};
    set_tx(tx);
    began_tx = true;
  } else if (o.tx_mode == TransactionMode::Write && tx->second == TransactionMode::Read) {
    // A reader that starts writing takes the exclusive slot; Busy when another transaction
    // committed since it began (its snapshot is stale) or holds the slot.
    if (auto r = store->begin_exclusive_tx(tx->first); !r) return fail(std::move(r).error());
    tx->second = TransactionMode::Write;
    set_tx(tx);
  } else if (o.tx_mode == TransactionMode::Concurrent && tx->second == TransactionMode::Read) {
    tx->second = TransactionMode::Concurrent;
    set_tx(tx);
  }
  const uint64_t tx_id = tx->first;
  if (o.schema_cookie != Pager::kSchemaCookieUnknown) {
    auto cookie = store->with_header(tx_id, [](const DatabaseHeader& h) { return h.schema_cookie.get(); });
    if (!cookie) return fail(std::move(cookie).error());
    if (*cookie != o.schema_cookie) return fail(NerthError::SchemaUpdated());
  }
  if (write) {
    if (main) conn.tx_state = TxState::Write;
    else conn.other_txs[o.db] = true;
  }
  if (!state.counted_active) {
    ++conn.n_active_statements;
    state.counted_active = true;
  }
  // Named savepoints opened before the transaction began are opened in it now, below the
  // statement's own.
  if (!conn.savepoints.empty()) open_mvcc_savepoints(conn, *store, tx_id);
  // The store takes back the database's changes; the statement keeps an undo log for the other
  // databases it writes, which ROLLBACK TO and its own failure inside the transaction need (the
  // log holds nothing of an MVCC database's changes).
  if (write && (!conn.savepoints.empty() || !conn.autocommit || other_statements_active(conn, state)))
    state.undo_active = true;
  if (write && !program.prepared().is_subprogram) {
    std::vector<uint32_t>& savepoints = state.extras().mvcc_savepoints;
    if (std::ranges::count(savepoints, o.db) == 0) {
      store->begin_statement_savepoint(tx_id);
      savepoints.push_back(o.db);
    }
  }
  if (write) mark_schema(program, conn, state);
  state.active_op.clear();
  return next(state);
}

namespace {

// The end of a Transaction whose database holds the transaction in the mode asked for: the run
// counts among the connection's active statements, and a write statement whose failure must not
// end the transaction keeps an undo log (inside an explicit transaction, or while other statements
// of the connection use the transaction), with page images on main when it frees a tree.
Result<void> join_open_transaction(const Program& program, ConnectionCounters& conn, ProgramState& state, bool write,
                                   bool other, Pager& pager) {
  if (!state.counted_active) {
    ++conn.n_active_statements;
    state.counted_active = true;
  }
  const bool stmt_undo = !(conn.whole_transaction_undo && !conn.autocommit);
  if (write && (((!conn.autocommit || other_statements_active(conn, state)) &&
                 program.prepared().needs_stmt_subtransactions && stmt_undo) ||
                !conn.savepoints.empty()))
    state.undo_active = true;
  if (write && !other && state.undo_active && !program.prepared().is_subprogram)
    TRY(open_statement_page_savepoint(program, conn, state, pager));
  if (write) mark_schema(program, conn, state);
  return {};
}

}  // namespace

InsnResult op_transaction(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::Transaction>(insn);
  ConnectionCounters& conn = program.connection();
  if (auto store = mvcc_store_of(program, o.db)) {
    std::shared_ptr<Pager> pager = o.db == 0 ? main : TRY(database_pager(program, main, o.db));
    return mvcc_transaction(program, state, o, pager, store);
  }
  if (o.tx_mode == TransactionMode::Concurrent)
    return std::unexpected(NerthError::TxError("Concurrent transaction mode is only supported when MVCC is enabled"));
  const bool write = o.tx_mode == TransactionMode::Write;
  const bool other = o.db != 0;
  if (other && write && conn.database_read_only && conn.database_read_only(o.db)) return std::unexpected(NerthError::ReadOnly());
  // A statement run again inside the transaction its earlier runs joined: main's transaction is
  // open in the mode asked for and page 1, kept from an earlier run, is still loaded (the cache
  // unloads every page object it drops or replaces). Nothing is begun; the schema cookie is read
  // where it lies. Any other case takes the general way below.
  if (!other && main && state.active_op.is_empty() && conn.tx_state != TxState::None &&
      (!write || conn.tx_state == TxState::Write) && state.header_page && state.header_pager == main.get() &&
      state.header_page->is_header_checked() && main->db_initialized()) {
    const DatabaseHeader& h = DatabaseHeader::view(state.header_page->get().bytes());
    main->set_auto_vacuum_mode(auto_vacuum_of(h));
    if (o.schema_cookie != Pager::kSchemaCookieUnknown && o.schema_cookie != h.schema_cookie.get())
      return std::unexpected(NerthError::SchemaUpdated());
    if (auto r = join_open_transaction(program, conn, state, write, false, *main); !r)
      return std::unexpected(std::move(r).error());
    return next(state);
  }
  // The main database's pager is used where it is, without a copy (this runs with every run).
  std::shared_ptr<Pager> attached;
  if (other || !main) attached = TRY(database_pager(program, main, o.db));
  const std::shared_ptr<Pager>& pager = other || !main ? attached : main;
  // Page 1 kept from an earlier run is read where it lies while it stays loaded (the cache unloads
  // every page object it drops or replaces), sparing the pager's header read.
  const storage::pager::PageRef& kept = state.header_page;
  // A first call keeps its progress on the stack; only a wait for I/O moves it into the
  // statement's state, where the instruction's next call takes it up.
  TransactionOp quick;
  TransactionOp& op =
      state.active_op.is_empty() ? quick : state.active_op.get_or_create<TransactionOp>(ActiveOpKind::Transaction);
  auto wait = [&](IOCompletions io) -> InsnResult {
    if (&op == &quick) {
      TransactionOp& kept_op = state.active_op.get_or_create<TransactionOp>(ActiveOpKind::Transaction);
      kept_op.stage = quick.stage;
      kept_op.began_read = quick.began_read;
      kept_op.cookie = quick.cookie;
    }
    return InsnFunctionStepResult::IO(std::move(io));
  };
  if (op.stage == 0) {
    if (other ? !conn.other_txs.contains(o.db) : conn.tx_state == TxState::None) {
      auto began = pager->begin_read_tx();
      if (!began) return std::unexpected(std::move(began).error());
      if (began->is_io()) return wait(std::move(*began).take_io());
      if (other) conn.other_txs[o.db] = false;
      else conn.tx_state = TxState::Read;
      op.began_read = true;
    }
    op.stage = 1;
  }
  if (op.stage == 1) {
    if (pager->db_initialized()) {
      // Checked again: beginning the read transaction may have emptied the cache.
      if (!other && kept && state.header_pager == pager.get() && kept->is_header_checked()) {
        const DatabaseHeader& h = DatabaseHeader::view(kept->get().bytes());
        pager->set_auto_vacuum_mode(auto_vacuum_of(h));
        op.cookie = h.schema_cookie.get();
      } else if (storage::pager::PageRef cached = pager->checked_page1()) {
        // A statement's first run (a new statement inside a transaction, say) reads page 1 from
        // the cache while it holds it loaded: the cache is emptied whenever the snapshot moves on,
        // and the pager's schema cookie with it.
        const DatabaseHeader& h = DatabaseHeader::view(cached->get().bytes());
        pager->set_auto_vacuum_mode(auto_vacuum_of(h));
        op.cookie = h.schema_cookie.get();
        if (!other) {
          state.header_page = std::move(cached);
          state.header_pager = pager.get();
        }
      } else {
        auto read = pager->with_header([](const DatabaseHeader& h) {
          return std::pair<uint32_t, storage::pager::AutoVacuumMode>(h.schema_cookie.get(), auto_vacuum_of(h));
        });
        if (!read) return std::unexpected(std::move(read).error());
        if (read->is_io()) return wait(std::move(*read).take_io());
        auto [cookie, mode] = std::move(*read).take();
        pager->set_auto_vacuum_mode(mode);
        op.cookie = cookie;
        if (!other) {
          state.header_page = pager->cached_page(1);
          state.header_pager = pager.get();
        }
      }
    }
    op.stage = 2;
  }
  auto fail = [&](NerthError e) -> InsnResult {
    if (op.began_read) {
      storage::pager::end_read_tx(*pager);
      if (other) conn.other_txs.erase(o.db);
      else conn.tx_state = TxState::None;
    }
    state.active_op.clear();
    return std::unexpected(std::move(e));
  };
  // A statement compiled against an older schema is rebuilt before it takes the write lock: the
  // failure below ends only the read transaction this instruction began.
  if (o.schema_cookie != Pager::kSchemaCookieUnknown && o.schema_cookie != op.cookie) return fail(NerthError::SchemaUpdated());
  const bool writing = other ? conn.other_txs[o.db] : conn.tx_state == TxState::Write;
  if (write && !writing) {
    const auto& wal = pager->wal();
    if (!wal) return fail(NerthError::ReadOnly());
    if (auto r = wal->begin_write_tx(conn.wal_auto_actions); !r) return fail(std::move(r).error());
    if (other) {
      conn.other_txs[o.db] = true;
      if (auto r = open_page_savepoints(conn, *pager, true, true); !r) return std::unexpected(std::move(r).error());
    } else {
      conn.tx_state = TxState::Write;
      if (auto r = open_page_savepoints(conn, *pager, true, true); !r) return std::unexpected(std::move(r).error());
    }
  }
  if (auto r = join_open_transaction(program, conn, state, write, other, *pager); !r) return fail(std::move(r).error());
  state.active_op.clear();
  return next(state);
}

// BEGIN (false, false), COMMIT (true, false), ROLLBACK (true, true). The program halts here.
InsnResult op_auto_commit(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::AutoCommit>(insn);
  ConnectionCounters& conn = program.connection();
  if (!o.auto_commit && o.rollback) return std::unexpected(NerthError::InternalError("AutoCommit: invalid operands"));
  if (!o.auto_commit) {
    if (!conn.autocommit) return std::unexpected(NerthError::TxError("cannot start a transaction within a transaction"));
    VANTU_ASSERT(!conn.rollback_only, "rollback-only marker leaked outside an explicit transaction");
    conn.autocommit = false;
    return InsnFunctionStepResult::Done();
  }
  if (conn.autocommit)
    return std::unexpected(NerthError::TxError(o.rollback ? "cannot rollback - no transaction is active"
                                                          : "cannot commit - no transaction is active"));
  if (other_statements_active(conn, state))
    return std::unexpected(NerthError::StatementsInProgress(o.rollback ? "cannot rollback transaction" : "cannot commit transaction"));
  if (!o.rollback) {
    if (conn.rollback_only)
      return std::unexpected(NerthError::TxError("cannot commit - an unfinished write statement was abandoned"));
    if (conn.foreign_keys_enabled && conn.deferred_fk_violations > 0)
      return std::unexpected(NerthError::ForeignKeyConstraint("deferred foreign key constraint failed on commit"));
  }
  return end_explicit_txn(program, state, pager, o.rollback);
}

namespace {

// The pagers of the temporary and attached databases the connection's transaction writes (MVCC
// databases aside: their stores keep the savepoints).
Result<std::vector<std::shared_ptr<Pager>>> other_written_pagers(const Program& program, const std::shared_ptr<Pager>& main) {
  std::vector<std::shared_ptr<Pager>> out;
  for (const auto& [db, writing] : program.connection().other_txs) {
    if (!writing || mvcc_store_of(program, db)) continue;
    out.push_back(TRY(database_pager(program, main, db)));
  }
  return out;
}

}  // namespace

// SAVEPOINT, RELEASE and ROLLBACK TO. A SAVEPOINT in auto-commit mode begins the transaction, and
// releasing that savepoint commits it. ROLLBACK TO takes back every change made since the savepoint
// was opened, and keeps the savepoint: on each database (main, temp or attached) from its pager's
// page images when it keeps them for every savepoint, else from the finished statements' undo logs;
// a change that neither could record (a tree destroyed or cleared) makes it fail.
// In MVCC mode the store's savepoint stack of each MVCC transaction of the connection mirrors the
// named savepoints (opened there once the transaction has begun), and main's changes are taken back
// by the store.
InsnResult op_savepoint(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::Savepoint>(insn);
  ConnectionCounters& conn = program.connection();
  static constexpr const char* kRefusal[] = {"cannot open savepoint", "cannot release savepoint", "cannot rollback savepoint"};
  if (other_statements_active(conn, state)) return std::unexpected(NerthError::StatementsInProgress(kRefusal[size_t(o.op)]));
  const bool mvcc = mvcc_store_of(program, 0) != nullptr;
  if (o.op == SavepointOp::Begin) {
    if (conn.autocommit) {
      conn.autocommit = false;
      conn.savepoint_began_txn = true;
    }
    if (conn.savepoints.empty()) {
      conn.savepoint_undo.clear();
      conn.savepoint_undo_complete = true;
      conn.savepoint_undo_other_complete = true;
    }
    conn.savepoints.push_back(o.name);
    conn.savepoint_marks.push_back(conn.savepoint_undo.size());
    conn.savepoint_serials.resize(conn.savepoints.size() - 1);
    conn.savepoint_serials.push_back(++conn.savepoint_serial);
    conn.savepoint_deferred_fk.resize(conn.savepoints.size() - 1);
    conn.savepoint_deferred_fk.push_back(conn.deferred_fk_violations);
    for (const auto& [store, tx] : mvcc_transactions(program)) open_mvcc_savepoints(conn, *store, tx);
    auto opened = [&]() -> Result<void> {
      if (pager && !mvcc) TRY(open_page_savepoints(conn, *pager, false, conn.tx_state == TxState::Write));
      for (const auto& other : TRY(other_written_pagers(program, pager))) TRY(open_page_savepoints(conn, *other, false, true));
      return {};
    }();
    if (!opened) {
      conn.savepoints.pop_back();
      conn.savepoint_marks.pop_back();
      if (conn.savepoints.empty() && conn.savepoint_began_txn) {
        conn.autocommit = true;
        conn.savepoint_began_txn = false;
      }
      return std::unexpected(std::move(opened).error());
    }
    return next(state);
  }
  size_t i = conn.savepoints.size();
  while (i > 0 && !eq_ignore_ascii_case(conn.savepoints[i - 1], o.name)) --i;
  if (i == 0) return std::unexpected(NerthError::TxError("no such savepoint: " + o.name));
  const size_t mark = conn.savepoint_marks[i - 1];
  if (o.op == SavepointOp::RollbackTo) {
    // The main database's pages come back whole when the pager keeps images for every savepoint;
    // the undo logs then serve only the other databases (those whose pagers keep no such images).
    const bool page_images = !mvcc && pager && pager->savepoint_count() == conn.savepoints.size();
    const bool main_elsewhere = page_images || mvcc;
    if (!(main_elsewhere ? conn.savepoint_undo_other_complete : conn.savepoint_undo_complete))
      return std::unexpected(NerthError::TxError("cannot rollback savepoint - a change since it cannot be taken back"));
    // A virtual table can only take back its whole transaction: one that joined since the
    // savepoint is rolled back, one written since the savepoint after joining before it cannot be.
    const uint64_t serial = i - 1 < conn.savepoint_serials.size() ? conn.savepoint_serials[i - 1] : 0;
    for (const auto& t : conn.vtab_transactions)
      if (t.joined_at < serial && t.written_at >= serial)
        return std::unexpected(NerthError::TxError(
            "cannot rollback savepoint - a virtual table written since it cannot take back part of its transaction"));
    // The other databases whose pagers keep images for every savepoint come back from them too.
    std::vector<std::shared_ptr<Pager>> imaged = TRY(other_written_pagers(program, pager));
    std::erase_if(imaged, [&](const auto& p) { return p->savepoint_count() != conn.savepoints.size(); });
    if (page_images) imaged.push_back(pager);
    for (const auto& p : imaged) {
      if (auto r = p->rollback_to_savepoint(i - 1); !r) {
        conn.rollback_only = true;
        return std::unexpected(std::move(r).error());
      }
    }
    for (const auto& [store, tx] : mvcc_transactions(program)) (void)store->rollback_to_named_savepoint(tx, conn.savepoints[i - 1]);
    if (mark < conn.savepoint_undo.size()) {
      if (!pager) return std::unexpected(NerthError::InternalError("no database is open"));
      std::vector<UndoEntry> since;
      for (size_t k = mark; k < conn.savepoint_undo.size(); ++k) {
        const auto& on = conn.savepoint_undo[k].pager;
        const bool elsewhere = on && on != pager ? std::ranges::find(imaged, on) != imaged.end() : main_elsewhere;
        if (!elsewhere) since.push_back(conn.savepoint_undo[k]);
      }
      if (!Program::undo_changes(pager, since)) {
        conn.rollback_only = true;
        return std::unexpected(NerthError::TxError("cannot rollback savepoint - a change since it cannot be taken back"));
      }
      conn.savepoint_undo.resize(mark);
    }
    std::erase_if(conn.vtab_transactions, [&](const auto& t) {
      if (t.joined_at < serial) return false;
      (void)t.table->rollback();
      return true;
    });
    // The violations of deferred foreign keys made since the savepoint go with the changes.
    if (i - 1 < conn.savepoint_deferred_fk.size()) conn.deferred_fk_violations = conn.savepoint_deferred_fk[i - 1];
    // The savepoint stays; the ones inside it go.
    conn.savepoints.resize(i);
    conn.savepoint_marks.resize(i);
    conn.savepoint_deferred_fk.resize(std::min(conn.savepoint_deferred_fk.size(), i));
    return next(state);
  }
  if (i == 1 && conn.savepoint_began_txn) {
    if (conn.rollback_only)
      return std::unexpected(NerthError::TxError("cannot commit - an unfinished write statement was abandoned"));
    auto r = end_explicit_txn(program, state, pager, false);
    if (!r || r->kind() == InsnFunctionStepResult::Kind::IO) return r;
    return next(state);
  }
  for (const auto& [store, tx] : mvcc_transactions(program)) (void)store->release_named_savepoint(tx, conn.savepoints[i - 1]);
  conn.savepoints.resize(i - 1);
  conn.savepoint_marks.resize(i - 1);
  if (pager && !mvcc && pager->savepoint_count() >= i) TRY(pager->release_savepoints_from(i - 1));
  for (const auto& other : TRY(other_written_pagers(program, pager)))
    if (other->savepoint_count() >= i) TRY(other->release_savepoints_from(i - 1));
  if (conn.savepoints.empty()) {
    conn.savepoint_undo.clear();
    conn.savepoint_undo_complete = true;
    conn.savepoint_undo_other_complete = true;
  }
  return next(state);
}

// Runs a checkpoint of the requested mode (passive without one) through the pager, resuming
// over pending I/O; dest..dest+2 get busy, the frames in the log and the frames copied back. A
// checkpoint another connection keeps from finishing is reported busy (1) with the log as it
// stands, not as an error. Outside WAL mode there is nothing to copy: (0, -1, -1). Inside an open
// transaction the checkpoint would have to copy past this connection's own snapshot: refused.
InsnResult op_checkpoint(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::Checkpoint>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.database));
  if (auto store = mvcc_store_of(program, o.database)) {
    // MVCC: the store's committed rows go into the B-trees, the write-ahead log into the file, and
    // the logical log is emptied. Busy (1) while other transactions of the store keep it from
    // starting beyond the connection's busy timeout.
    const ConnectionCounters& conn = program.connection();
    if (!conn.autocommit || conn.tx_state != TxState::None || conn.mv_tx || !conn.attached_mv_txs.empty())
      return std::unexpected(NerthError::TableLocked());
    // FULL and RESTART copy the whole log as TRUNCATE does, and TRUNCATE is what they run. PASSIVE
    // only with passive store checkpoints (the statement may have been compiled before the switch
    // to MVCC, when it was the default).
    using Kind = storage::wal::CheckpointMode::Kind;
    Kind kind = o.checkpoint_mode ? o.checkpoint_mode->kind : Kind::Truncate;
    if (kind == Kind::Passive && !store->experimental_mvcc_passive_checkpoint)
      return std::unexpected(NerthError::InvalidArgument("PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint"));
    if (kind == Kind::Full || kind == Kind::Restart) kind = Kind::Truncate;
    mvcc::CheckpointOptions opts;
    opts.wal_mode = kind;
    opts.meta_root = conn.mvcc_meta_root ? conn.mvcc_meta_root(o.database) : 0;
    // The store's checkpoint machine is stepped here: its pending I/O is the statement's. Other
    // connections' transactions hold the store's locks: the checkpoint is tried again, with
    // growing pauses, until the connection's busy timeout has passed; meanwhile the instruction
    // yields (pending with nothing to wait for) rather than sleeping. The wait in milliseconds is
    // in the register after the results (none: no waiting).
    auto& op = state.active_op.get_or_create<CheckpointOp>(ActiveOpKind::Checkpoint);
    const auto now = std::chrono::steady_clock::now();
    if (!op.started) {
      int64_t wait_ms = 0;
      if (o.dest + 3 < state.register_count())
        if (const Register& w = state.reg(o.dest + 3); w.is_value() && w.value().is_integer())
          wait_ms = std::max<int64_t>(w.value().as_integer(), 0);
      op.started = true;
      op.deadline = now + std::chrono::milliseconds(wait_ms);
      op.next_try = now;
    }
    if (!op.machine && now < op.next_try) return InsnFunctionStepResult::IO(IOCompletions::Single(Completion()));
    if (!op.machine) op.machine = std::make_unique<mvcc::CheckpointStateMachine>(*store, *pager, opts);
    auto r = op.machine->step();
    if (r && r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
    op.machine.reset();
    if (!r && r.error() == NerthError::Busy() && now < op.deadline) {
      op.next_try = now + std::min<std::chrono::nanoseconds>(op.pause, op.deadline - now);
      op.pause = std::min<std::chrono::nanoseconds>(op.pause * 2, std::chrono::milliseconds(50));
      return InsnFunctionStepResult::IO(IOCompletions::Single(Completion()));
    }
    state.active_op.clear();
    if (!r && r.error() != NerthError::Busy()) return std::unexpected(std::move(r).error());
    // Busy: the write-ahead log as it stands, as in WAL mode.
    const std::shared_ptr<storage::wal::Wal> wal = r ? nullptr : pager->wal();
    state.reg(o.dest).set_int(r ? 0 : 1);
    state.reg(o.dest + 1).set_int(wal ? int64_t(wal->get_max_frame_in_wal()) : 0);
    state.reg(o.dest + 2).set_int(wal ? int64_t(wal->backfill_frame()) : 0);
    return next(state);
  }
  const std::shared_ptr<storage::wal::Wal> wal = pager->wal();
  if (!wal) {
    state.reg(o.dest).set_int(0);
    state.reg(o.dest + 1).set_int(-1);
    state.reg(o.dest + 2).set_int(-1);
    return next(state);
  }
  const ConnectionCounters& conn = program.connection();
  if (!conn.autocommit || conn.tx_state != TxState::None) return std::unexpected(NerthError::TableLocked());
  const storage::wal::CheckpointMode mode =
      o.checkpoint_mode ? *o.checkpoint_mode
                        : storage::wal::CheckpointMode{storage::wal::CheckpointMode::Kind::Passive, std::nullopt};
  auto r = pager->checkpoint(mode, static_cast<storage::wal::SyncMode>(conn.sync_mode), true);
  if (!r) {
    pager->clear_checkpoint_state();
    if (r.error() != NerthError::Busy()) return std::unexpected(std::move(r).error());
    state.reg(o.dest).set_int(1);
    state.reg(o.dest + 1).set_int(int64_t(wal->get_max_frame_in_wal()));
    state.reg(o.dest + 2).set_int(int64_t(wal->backfill_frame()));
    return next(state);
  }
  if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
  const storage::wal::CheckpointResult done = std::move(*r).take();
  const bool truncated = mode.kind == storage::wal::CheckpointMode::Kind::Truncate && done.everything_backfilled();
  state.reg(o.dest).set_int(0);
  state.reg(o.dest + 1).set_int(truncated ? 0 : int64_t(done.wal_max_frame));
  state.reg(o.dest + 2).set_int(truncated ? 0 : int64_t(done.wal_total_backfilled));
  return next(state);
}

// The journal mode's name; a change of mode is the connection's (its journal_mode hook): the name of
// the mode in force afterwards is returned, as when a change is not possible.
InsnResult op_journal_mode(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::JournalMode>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  const ConnectionCounters& conn = program.connection();
  if (conn.journal_mode) {
    const std::string name = TRY(conn.journal_mode(o.db, o.new_mode ? std::optional<std::string_view>(*o.new_mode) : std::nullopt));
    TRY(state.reg(o.dest).set_text(name));
    return next(state);
  }
  const auto current = pager->wal() ? storage::JournalMode::Wal : storage::JournalMode::Delete;
  TRY(state.reg(o.dest).set_text(storage::journal_mode_name(current)));
  return next(state);
}

InsnResult op_read_cookie(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::ReadCookie>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  if (auto store = mvcc_store_of(program, o.db)) {
    // Under MVCC the header is the transaction's own copy (the committed one outside a transaction).
    const auto tx = mvcc_tx_for(program.connection(), o.db);
    auto v = store->with_header(tx ? std::optional<uint64_t>(tx->first) : std::nullopt,
                                [&](const DatabaseHeader& h) { return cookie_value(h, o.cookie); });
    state.reg(o.dest).set_int(TRY(TRY(std::move(v))));
    return next(state);
  }
  if (!pager->db_initialized()) {
    state.reg(o.dest).set_int(o.cookie == Cookie::DefaultPageCacheSize ? -2000 : 0);
    return next(state);
  }
  auto v = VDBE_IO(pager->with_header([&](const DatabaseHeader& h) { return cookie_value(h, o.cookie); }));
  state.reg(o.dest).set_int(TRY(std::move(v)));
  return next(state);
}

InsnResult op_set_cookie(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::SetCookie>(insn);
  ConnectionCounters& conn = program.connection();
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  if (auto store = mvcc_store_of(program, o.db)) {
    const auto tx = mvcc_tx_for(conn, o.db);
    if (!tx) return std::unexpected(NerthError::InternalError("Header updates in MVCC mode require an active transaction"));
    if (store->exclusive_tx.load(std::memory_order_acquire) != tx->first)
      return std::unexpected(NerthError::InternalError(
          "Header updates require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)"));
    auto written = store->with_header_mut([&](DatabaseHeader& h) -> Result<void> {
      if (o.cookie == Cookie::DatabaseTextEncoding && (o.value < 1 || o.value > 3))
        return make_error(NerthError::InternalError(fmt::format("unsupported text encoding cookie value: {}", o.value)));
      const auto v32 = static_cast<uint32_t>(o.value);
      switch (o.cookie) {
        case Cookie::SchemaVersion: h.schema_cookie.set(v32); break;
        case Cookie::DatabaseFormat: h.schema_format.set(v32); break;
        case Cookie::DefaultPageCacheSize: h.default_page_cache_size.raw.set(o.value == -2000 ? 0 : int32_t(o.value)); break;
        case Cookie::LargestRootPageNumber: h.vacuum_mode_largest_root_page.set(v32); break;
        case Cookie::DatabaseTextEncoding: h.text_encoding.raw.set(v32); break;
        case Cookie::UserVersion: h.user_version.set(int32_t(o.value)); break;
        case Cookie::IncrementalVacuum: h.incremental_vacuum_enabled.set(v32); break;
        case Cookie::ApplicationId: h.application_id.set(int32_t(o.value)); break;
      }
      return {};
    }, tx->first);
    if (!written) return std::unexpected(std::move(written).error());
    if (!*written) return std::unexpected(std::move(*written).error());
    if (o.cookie == Cookie::SchemaVersion && o.db == 0) conn.schema_did_change = true;
    state.wrote = true;
    return next(state);
  }
  const auto other = conn.other_txs.find(o.db);
  if (o.db == 0 ? conn.tx_state != TxState::Write : (other == conn.other_txs.end() || !other->second))
    return std::unexpected(NerthError::InternalError("SetCookie needs a write transaction"));
  if (state.undo_active && state.active_op.is_empty()) {
    auto old = VDBE_IO(pager->with_header([&](const DatabaseHeader& h) { return cookie_value(h, o.cookie); }));
    state.undo.push_back(UndoEntry::header_field(uint8_t(o.cookie), TRY(std::move(old))));
    if (o.db != 0) state.undo.back().pager = pager;
  }
  VDBE_IO(write_cookie(*pager, o.cookie, o.value));
  if (o.cookie == Cookie::SchemaVersion) conn.schema_did_change = true;
  state.wrote = true;
  return next(state);
}

InsnResult op_page_count(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::PageCount>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  if (!pager->db_initialized()) {
    state.reg(o.dest).set_int(0);
    return next(state);
  }
  const uint32_t n = VDBE_IO(pager->with_header([](const DatabaseHeader& h) { return h.database_size.get(); }));
  state.reg(o.dest).set_int(n);
  return next(state);
}

InsnResult op_max_pgcnt(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::MaxPgcnt>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  uint32_t max = pager->max_page_count();
  if (o.new_max != 0) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(o.new_max, UINT32_MAX));
    max = VDBE_IO(pager->set_max_page_count(n));
  }
  state.reg(o.dest).set_int(max);
  return next(state);
}

// Walks the free list, then every root (the dropped roots too, whose pages count as in use; in MVCC
// mode also every tree the store knows the file to hold), then checks the page count; findings
// joined with "\n" go to the message register (NULL: none) and their number to the register after it.
// The findings' text goes to message_register, their number to the register after it, and
// whether a table row's record header disagrees with its payload (1 or 0) to the one after that.
InsnResult op_integrity_check(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  using namespace storage::btree;
  const auto& o = operands<insn::IntegrityCk>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  if (!pager->db_initialized()) {
    // No page 1 written yet (an empty file or a new path): nothing to find.
    state.reg(o.message_register).set_null();
    state.reg(o.message_register + 1).set_int(0);
    state.reg(o.message_register + 2).set_int(0);
    return next(state);
  }
  auto& op = state.active_op.get_or_create<IntegrityOp>(ActiveOpKind::IntegrityCheck);
  const size_t max_errors = o.max_errors == 0 ? 100 : o.max_errors;
  if (!op.check) {
    struct Head {
      uint32_t size, trunk, free, page_size, av, incremental;
    };
    Head h = VDBE_IO(pager->with_header([](const DatabaseHeader& d) {
      return Head{d.database_size.get(), d.freelist_trunk_page.get(), d.freelist_pages.get(), d.page_size.get(),
                  d.vacuum_mode_largest_root_page.get(), d.incremental_vacuum_enabled.get()};
    }));
    op.check.emplace(h.size);
    if (h.av == 0 && h.incremental != 0) op.errors.push_back({IntegrityCheckError::IncrementalVacuumWithoutRoot{}});
    // A request to interrupt the statement reaches it between pages of a long walk.
    op.check->stop = &program.connection().interrupt_requested;
    op.page_size = h.page_size;
    op.largest_root = h.av;
    op.auto_vacuum = h.av != 0;
    op.check->track_ptrmap = op.auto_vacuum;
    // The header's count is checked against the list even when the list is empty.
    op.check->freelist_pages_expected = h.free;
    if (h.trunk != 0) {
      op.check->push_page({int64_t(h.trunk), PageCategory::FreeListTrunk, 0, INT64_MAX, std::nullopt, 0}, 0, op.errors);
    } else {
      op.freelist_done = true;
    }
    if (auto store = mvcc_store_of(program, o.db)) {
      auto it = store->table_id_to_rootpage.iter();
      while (auto e = it.next()) {
        const int64_t root = e->value().root_page;
        if (root <= 0 || std::ranges::find(o.roots, root) != o.roots.end() ||
            std::ranges::find(o.dropped_roots, root) != o.dropped_roots.end() ||
            std::ranges::find(op.file_roots, root) != op.file_roots.end())
          continue;
        op.file_roots.push_back(root);
      }
    }
  }
  const size_t listed = o.roots.size() + o.dropped_roots.size();
  const size_t total = listed + op.file_roots.size();
  for (;;) {
    if (!op.check->page_stack.empty()) {
      auto r = integrity_check(*op.check, op.errors, *pager);
      if (!r) {
        state.active_op.clear();
        return std::unexpected(as_corrupt(std::move(r).error(), "page"));
      }
      if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
    }
    if (op.next_root >= total || op.errors.size() >= max_errors) break;
    const int64_t root = op.next_root < o.roots.size() ? o.roots[op.next_root]
                         : op.next_root < listed  ? o.dropped_roots[op.next_root - o.roots.size()]
                                                  : op.file_roots[op.next_root - listed];
    ++op.next_root;
    if (root > 0) op.check->start(root, PageCategory::Normal, op.errors);
  }
  if (op.auto_vacuum && !op.maps_done && op.errors.size() < max_errors) {
    auto r = check_pointer_maps(*op.check, op.errors, *pager, op.page_size);
    if (!r) {
      state.active_op.clear();
      return std::unexpected(as_corrupt(std::move(r).error(), "page"));
    }
    if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
    op.maps_done = true;
    int64_t schema_max = 0;
    using Roots = const std::vector<int64_t>*;
    for (Roots list : std::initializer_list<Roots>{&o.roots, &o.dropped_roots, &op.file_roots})
      for (int64_t root : *list) schema_max = std::max(schema_max, root);
    if (schema_max != int64_t(op.largest_root))
      op.errors.push_back({IntegrityCheckError::MaxRootPageMismatch{uint64_t(schema_max), op.largest_root}});
  }
  finish_integrity_check(*op.check, op.errors, op.page_size, op.auto_vacuum, max_errors,
                         uint32_t(pager->usable_space()));
  state.reg(o.message_register + 1).set_int(int64_t(op.errors.size()));
  state.reg(o.message_register + 2).set_int(op.check->malformed_record ? 1 : 0);
  if (op.errors.empty()) {
    state.reg(o.message_register).set_null();
  } else {
    std::string text;
    for (auto& e : op.errors) text += (text.empty() ? "" : "\n") + e.message();
    TRY(state.reg(o.message_register).set_text(text));
  }
  state.active_op.clear();
  return next(state);
}

}  // namespace vantu::core
