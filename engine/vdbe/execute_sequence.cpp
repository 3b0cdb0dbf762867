// Sequences at run time: AddSequence, the read-next step (SequenceComputeNext), the current-value
// store (SetSequenceCurrval), the inner-transaction instructions that bracket every advance, and
// the arms of currval, setval and sequence_watermark_experimental that the Function instruction
// reaches.
//
// A sequence's durable state is the row of its backing table that the compiled code reads and
// rewrites; these handlers only compute, validate and remember. The connection's current values
// live in its counters, keyed by the lower-cased sequence name without a database qualifier.
//
// Invariants:
//   1. The next value never leaves [min_value, max_value]: past a bound a cycling sequence wraps
//      to the other bound, a non-cycling one fails and the backing row is left as it was.
//   2. Without a multi-version store, and for the store's exclusive writer, every advance runs
//      directly in the statement's own transaction (a rolled-back statement hands its values out
//      again). Other MVCC transactions advance in a committed transaction of their own (below), so
//      no value is handed out twice.
// Runs on the thread stepping the statement.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/mvcc/database/store.hpp"
#include "engine/schema/objects.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/program.hpp"
#include "engine/vdbe/sequence_advance.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

// The bare, lower-cased sequence name of a possibly qualified one: the text after its last ".".
std::string bare_sequence_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  return util::normalize_ident(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

Result<std::shared_ptr<const schema::Sequence>> lookup(const Program& program, std::optional<uint32_t> db,
                                                         std::string_view name) {
  const auto& find = program.connection().find_sequence;
  if (!find) return make_error(NerthError::ParseError(fmt::format("sequence \"{}\" does not exist", name)));
  return find(db, name);
}

bool is_hidden_autoincrement(std::string_view name) {
  return util::normalize_ident(name).starts_with(schema::AUTOINCREMENT_SEQUENCE_PREFIX);
}

}  // namespace

// The value a sequence hands out after (value, is_called), or its start when the backing table was
// empty; the limit error past a bound of a non-cycling sequence.
static Result<int64_t> sequence_next_value(const schema::Sequence& s, int64_t value, bool is_called, bool was_empty) {
  if (was_empty) return s.start;
  if (!is_called) return value;
  int64_t sum = 0;
  const bool overflow = __builtin_add_overflow(value, s.increment, &sum);
  const bool up = s.increment > 0;
  if (!overflow && (up ? sum <= s.max_value : sum >= s.min_value)) return sum;
  if (s.cycle) return up ? s.min_value : s.max_value;
  if (is_hidden_autoincrement(s.name)) return make_error(NerthError::DatabaseFull("database or disk is full"));
  return make_error(NerthError::DatabaseFull(
      fmt::format("nextval: reached {} value of sequence \"{}\"", up ? "maximum" : "minimum", s.name)));
}

InsnResult op_add_sequence(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::AddSequence>(insn);
  const auto& hook = program.connection().add_sequence;
  if (hook) {
    schema::Sequence s;
    s.name = o.name;
    s.start = o.start;
    s.increment = o.increment;
    s.min_value = o.min_value;
    s.max_value = o.max_value;
    s.cycle = o.cycle;
    TRY(hook(o.db, s));
  }
  return next(state);
}

InsnResult op_sequence_compute_next(const Program& program, ProgramState& state, const Insn& insn,
                                    const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceComputeNext>(insn);
  const ValueRef name = state.reg(o.seq_name_reg).get_value();
  if (!name.is_text()) return make_error(NerthError::InternalError("SequenceComputeNext: seq_name_reg must be text"));
  const bool was_empty = truth(state.reg(o.was_empty_reg).get_value()).value_or(false);
  int64_t value = 0;
  bool is_called = false;
  if (!was_empty) {
    const ValueRef v = state.reg(o.in_value_reg).get_value();
    if (!v.is_integer()) return make_error(NerthError::InternalError("SequenceComputeNext: in_value_reg must be integer"));
    value = v.as_integer();
    is_called = truth(state.reg(o.in_is_called_reg).get_value()).value_or(false);
  }
  const auto seq = TRY(lookup(program, o.db, bare_sequence_name(name.as_text())));
  const int64_t out = TRY(sequence_next_value(*seq, value, is_called, was_empty));
  state.reg(o.out_value_reg).set_int(out);
  return next(state);
}

InsnResult op_set_sequence_currval(const Program& program, ProgramState& state, const Insn& insn,
                                   const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SetSequenceCurrval>(insn);
  const ValueRef name = state.reg(o.seq_name_reg).get_value();
  const ValueRef value = state.reg(o.value_reg).get_value();
  if (!name.is_text() || !value.is_integer())
    return make_error(NerthError::InternalError("SetSequenceCurrval: expected a text name and an integer value"));
  program.connection().sequence_currvals[bare_sequence_name(name.as_text())] = value.as_integer();
  return next(state);
}

// ---- Advances in their own MVCC transaction ----
//
// Under MVCC a transaction that may run beside other writers (BEGIN CONCURRENT, or one that has
// only read so far) advances a sequence in a short transaction of its own, committed before the
// statement goes on: the value is durable and taken by nobody else even when the outer transaction
// rolls back, and two writers never meet on the backing table. One advance per store runs at a
// time (the store's advance lock, taken without waiting: a statement that finds it held yields and
// tries again), so the inner transactions never conflict with each other; a commit that fails on a
// conflict all the same is rolled back and the advance repeated. The store's exclusive writer
// (BEGIN, auto-commit writes) advances directly, as outside MVCC.

namespace {

constexpr int kMaxAdvanceRetries = 100;

// Advances repeated after a conflict, by statement, until one goes through.
std::mutex g_retries_mu;
std::unordered_map<const ProgramState*, int> g_retries;  // g_retries_mu
// The size of g_retries, written under g_retries_mu: with it and g_running_count both zero, no
// statement anywhere is in an advance, and a statement ends without the mutexes or the store.
std::atomic<size_t> g_retries_count{0};

void forget_retries(const ProgramState* state) {
  std::lock_guard l(g_retries_mu);
  g_retries.erase(state);
  g_retries_count.store(g_retries.size(), std::memory_order_release);
}

Value encode_outer(const std::optional<std::pair<uint64_t, TransactionMode>>& outer) {
  std::vector<uint8_t> bytes;
  if (outer) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(outer->first >> (8 * i)));
    bytes.push_back(uint8_t(outer->second));
  }
  return Value::from_blob(std::move(bytes));
}

std::optional<uint64_t> decode_outer(ValueRef v) {
  if (!v.is_blob() || v.as_blob().size() != 9) return std::nullopt;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= uint64_t(v.as_blob()[size_t(i)]) << (8 * i);
  return id;
}

// Running advances by the statement state that runs them, so that a statement dropped in the
// middle of one (waiting for I/O) still ends it.
struct RunningAdvance {
  std::weak_ptr<mvcc::MvStore> store;
  std::weak_ptr<ConnectionCounters> conn;
};
std::mutex g_running_mu;
std::unordered_map<const ProgramState*, RunningAdvance> g_running;  // g_running_mu
// The size of g_running, written under g_running_mu: a state dropped while no advance runs
// anywhere (nearly always) is let go without the mutex.
std::atomic<size_t> g_running_count{0};

// Makes `tx` the connection's MVCC transaction on database `db` (none: no transaction there).
void set_sequence_tx(ConnectionCounters& conn, uint32_t db, std::optional<std::pair<uint64_t, TransactionMode>> tx) {
  if (db == 0) conn.mv_tx = tx;
  else if (tx) conn.attached_mv_txs[db] = *tx;
  else conn.attached_mv_txs.erase(db);
}

// The inner transaction is over (committed or rolled back): the statement's own comes back and the
// advance lock is released.
void finish_advance(ConnectionCounters* conn, mvcc::MvStore& store, const ProgramState* state) {
  const auto outer = store.sequence_advance->outer;
  if (conn)
    set_sequence_tx(*conn, store.sequence_advance->db,
                    outer ? std::optional(std::pair{outer->first, TransactionMode(outer->second)}) : std::nullopt);
  store.sequence_advance.reset();
  store.sequence_advance_owner.store(nullptr, std::memory_order_release);
  store.unlock_sequence_advance();
  std::lock_guard l(g_running_mu);
  g_running.erase(state);
  g_running_count.store(g_running.size(), std::memory_order_release);
}

void abandon_advance(ConnectionCounters* conn, mvcc::MvStore& store, const ProgramState* state) {
  store.sequence_advance->commit.reset();
  if (store.is_tx_rollbackable(store.sequence_advance->inner)) store.rollback_tx(store.sequence_advance->inner);
  finish_advance(conn, store, state);
}

// The store whose advance `state` runs (main's or an attached database's); null when it runs none.
std::shared_ptr<mvcc::MvStore> advancing_store(const ProgramState& state) {
  std::shared_ptr<mvcc::MvStore> store;
  {
    std::lock_guard l(g_running_mu);
    auto it = g_running.find(&state);
    if (it != g_running.end()) store = it->second.store.lock();
  }
  if (!store || store->sequence_advance_owner.load(std::memory_order_acquire) != &state) return nullptr;
  return store;
}

}  // namespace

void end_sequence_advance(ConnectionCounters& conn, ProgramState& state) {
  // The state's own advance or retry count was registered on the thread stepping it, before this.
  if (g_running_count.load(std::memory_order_acquire) == 0 && g_retries_count.load(std::memory_order_acquire) == 0)
    return;
  if (!conn.mv_store || !conn.mv_store()) return;  // outside MVCC there is nothing to undo
  forget_retries(&state);
  auto store = advancing_store(state);
  if (!store) return;
  abandon_advance(&conn, *store, &state);
}

void drop_sequence_advance(const ProgramState& state) {
  // The state's own advance was registered before the state was handed on to be dropped.
  if (g_running_count.load(std::memory_order_acquire) == 0) return;
  RunningAdvance r;
  {
    std::lock_guard l(g_running_mu);
    auto it = g_running.find(&state);
    if (it == g_running.end()) return;
    r = it->second;
  }
  forget_retries(&state);
  auto store = r.store.lock();
  auto conn = r.conn.lock();
  if (store && store->sequence_advance_owner.load(std::memory_order_acquire) == &state) {
    abandon_advance(conn.get(), *store, &state);
    return;
  }
  std::lock_guard l(g_running_mu);
  g_running.erase(&state);
  g_running_count.store(g_running.size(), std::memory_order_release);
}

// The store of the sequence's database: main's, or an attached MVCC database's.
InsnResult op_sequence_begin_inner_tx(const Program& program, ProgramState& state, const Insn& insn,
                                      const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::SequenceBeginInnerTx>(insn);
  ConnectionCounters& conn = program.connection();
  auto direct = [&] {
    state.reg(o.path_kind_reg).set_int(0);
    state.reg(o.saved_outer_reg).set_value(Value::from_blob({}));
    return next(state);
  };
  auto store = mvcc_store_for(conn, o.db);
  if (!store) return direct();
  const auto outer = mvcc_tx_for(conn, o.db);
  if (outer && store->exclusive_tx.load() == outer->first) return direct();
  if (advancing_store(state))
    return std::unexpected(NerthError::InternalError("SequenceBeginInnerTx: an advance is already running"));
  if (!store->try_lock_sequence_advance()) {
    // Another statement is advancing a sequence of the store: try again after it.
    std::this_thread::yield();
    return InsnFunctionStepResult::IO(IOCompletions{});
  }
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  auto id = store->begin_tx(*pager);
  if (!id) {
    store->unlock_sequence_advance();
    return std::unexpected(std::move(id).error());
  }
  mvcc::MvStore::SequenceAdvance a;
  a.inner = *id;
  a.db = o.db;
  if (outer) a.outer = std::pair{outer->first, uint8_t(outer->second)};
  store->sequence_advance = std::move(a);
  store->sequence_advance_owner.store(&state, std::memory_order_release);
  {
    std::lock_guard l(g_running_mu);
    g_running[&state] = RunningAdvance{store, program.connection_ptr()};
    g_running_count.store(g_running.size(), std::memory_order_release);
  }
  set_sequence_tx(conn, o.db, std::pair{*id, TransactionMode::Concurrent});
  state.reg(o.path_kind_reg).set_int(1);
  state.reg(o.saved_outer_reg).set_value(encode_outer(outer));
  return next(state);
}

InsnResult op_sequence_commit_inner_tx(const Program& program, ProgramState& state, const Insn& insn,
                                       const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceCommitInnerTx>(insn);
  const ValueRef path = state.reg(o.path_kind_reg).get_value();
  if (!path.is_integer()) return make_error(NerthError::InternalError("SequenceCommitInnerTx: path_kind_reg must be integer"));
  if (!state.reg(o.saved_outer_reg).get_value().is_blob())
    return make_error(NerthError::InternalError("SequenceCommitInnerTx: saved_outer_reg must be blob"));
  if (path.as_integer() == 0) {
    state.reg(o.status_reg).set_int(0);
    return next(state);
  }
  ConnectionCounters& conn = program.connection();
  auto store = advancing_store(state);
  if (!store) {
    if (!mvcc_store_for(conn, o.db))
      return make_error(NerthError::InternalError("SequenceCommitInnerTx: no MV store for db but path was Wrapped"));
    return make_error(NerthError::InternalError("SequenceCommitInnerTx: connection has no mv_tx but path was Wrapped"));
  }
  auto& a = *store->sequence_advance;
  // The backing table's cursor is closed; no cursor reads the inner transaction any more.
  if (!a.commit) a.commit = std::make_shared<mvcc::CommitStateMachine>(store->commit_tx(a.inner, conn.sync_mode == 2));
  for (;;) {
    auto r = a.commit->poll();
    if (!r) {
      NerthError e = std::move(r).error();
      a.commit.reset();
      if (store->is_tx_rollbackable(a.inner)) store->rollback_tx(a.inner);
      finish_advance(&conn, *store, &state);
      const bool retry = e.is(NerthError::Kind::BusySnapshot) || e.is(NerthError::Kind::Conflict) ||
                         e.is(NerthError::Kind::WriteWriteConflict) || e.is(NerthError::Kind::Busy);
      if (!retry) return std::unexpected(std::move(e));
      {
        std::lock_guard l(g_retries_mu);
        const bool exhausted = ++g_retries[&state] > kMaxAdvanceRetries;
        if (exhausted) g_retries.erase(&state);
        g_retries_count.store(g_retries.size(), std::memory_order_release);
        if (exhausted) return std::unexpected(NerthError::Busy());
      }
      state.reg(o.status_reg).set_int(1);
      return next(state);
    }
    if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
    if (std::move(*r).take()) break;
  }
  a.commit.reset();
  finish_advance(&conn, *store, &state);
  forget_retries(&state);
  state.reg(o.status_reg).set_int(0);
  return next(state);
}

// The value the outer transaction took: the watermark keeps it in view until that transaction ends.
InsnResult op_sequence_register_allocation(const Program& program, ProgramState& state, const Insn& insn,
                                           const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceRegisterAllocation>(insn);
  auto store = mvcc_store_for(program.connection(), o.db);
  if (!store) return next(state);
  const auto outer = decode_outer(state.reg(o.saved_outer_reg).get_value());
  const ValueRef name = state.reg(o.seq_name_reg).get_value();
  const ValueRef value = state.reg(o.value_reg).get_value();
  if (outer && name.is_text() && value.is_integer() && store->is_tx_rollbackable(*outer))
    TRY(store->register_sequence_allocation(*outer, bare_sequence_name(name.as_text()), value.as_integer()));
  return next(state);
}

// The high-water mark after an allocation: the next value the sequence hands out (or the value
// itself for a cycling or descending sequence, or at the top of the range).
InsnResult op_sequence_track_allocation(const Program& program, ProgramState& state, const Insn& insn,
                                        const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceTrackAllocation>(insn);
  ConnectionCounters& conn = program.connection();
  auto store = mvcc_store_for(conn, o.db);
  if (!store) return next(state);
  const ValueRef name = state.reg(o.seq_name_reg).get_value();
  const ValueRef value = state.reg(o.value_reg).get_value();
  if (!name.is_text() || !value.is_integer()) return next(state);
  const std::string bare = bare_sequence_name(name.as_text());
  const auto seq = TRY(lookup(program, o.db, bare));
  const int64_t v = value.as_integer();
  int64_t mark = v, sum = 0;
  if (seq->increment >= 1 && !seq->cycle && !__builtin_add_overflow(v, seq->increment, &sum)) mark = sum;
  store->set_sequence_watermark(bare, mark);
  if (const auto tx = mvcc_tx_for(conn, o.db); tx && store->is_tx_rollbackable(tx->first))
    TRY(store->register_sequence_allocation(tx->first, bare, v));
  return next(state);
}

// currval, setval and sequence_watermark_experimental; `args` are the call's argument values.
Result<Value> call_sequence_function(const Program& program, std::string_view fn, std::span<const ValueRef> args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : ValueRef::null(); };
  if (fn == "currval") {
    if (!arg(0).is_text()) return make_error(NerthError::ParseError("currval() requires a text argument"));
    const std::string_view name = arg(0).as_text();
    TRY(lookup(program, std::nullopt, name));
    const auto& map = program.connection().sequence_currvals;
    auto it = map.find(bare_sequence_name(name));
    if (it == map.end())
      return make_error(NerthError::ParseError(
          fmt::format("currval of sequence \"{}\" is not yet defined in this session", name)));
    return Value::integer(it->second);
  }
  if (fn == "setval") {
    if (!arg(0).is_text()) return make_error(NerthError::ParseError("setval() requires a text argument"));
    if (!arg(1).is_integer()) return make_error(NerthError::ParseError("setval() requires an integer value"));
    if (args.size() > 2 && !arg(2).is_integer())
      return make_error(NerthError::ParseError("setval() requires an integer is_called argument"));
    const auto seq = TRY(lookup(program, std::nullopt, arg(0).as_text()));
    const int64_t v = arg(1).as_integer();
    if (v < seq->min_value || v > seq->max_value)
      return make_error(NerthError::ParseError(fmt::format("setval: value {} is out of bounds for sequence \"{}\" ({}..{})", v,
                                                           seq->name, seq->min_value, seq->max_value)));
    return Value::integer(v);
  }
  if (fn == "sequence_watermark_experimental") {
    if (arg(0).is_null()) return Value();
    if (!arg(0).is_text())
      return make_error(NerthError::InternalError("sequence_watermark_experimental() argument must be TEXT"));
    const std::string_view text = arg(0).as_text();
    // A qualified name names the database whose store keeps the watermark.
    const ConnectionCounters& conn = program.connection();
    uint32_t db = 0;
    const size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
      if (!conn.database_index) return Value();
      db = TRY(conn.database_index(text.substr(0, dot)));
    }
    TRY(lookup(program, std::nullopt, text));
    auto store = mvcc_store_for(conn, db);
    if (!store) return Value();
    const auto mark = store->sequence_watermark(bare_sequence_name(text));
    return mark ? Value::integer(*mark) : Value();
  }
  return make_error(
      NerthError::InternalError("ScalarFunc::NextVal handler should be unreachable under the disk-only sequence design"));
}

}  // namespace vantu::core
