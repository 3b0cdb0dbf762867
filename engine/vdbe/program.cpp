// The step loop and the dispatch table of the bytecode machine.
//
// The table is indexed by the instruction's discriminant and built once, at compile time, from the
// instruction table; a discriminant that names no instruction reaches a handler that fails loudly.
// The loop allocates nothing per instruction.
#include "engine/vdbe/program.hpp"
#include "engine/vdbe/builder.hpp"
#include "engine/vdbe/sequence_advance.hpp"
#include "engine/util/spare_blocks.hpp"

#include <array>

#include "engine/ext/vtab.hpp"
#include "engine/io/io.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/execute_data.hpp"

namespace vantu::core {

namespace {

InsnResult op_unknown(const Program&, ProgramState&, const Insn& insn, const std::shared_ptr<Pager>&) {
  return std::unexpected(
      NerthError::InternalError(fmt::format("unknown instruction {}", static_cast<int>(insn.opcode()))));
}

constexpr DispatchTable kDispatch = [] {
  DispatchTable t{};
  for (auto& f : t.handlers) f = &op_unknown;
#define VANTU_INSN_DISPATCH(Name, snake, text, fields) t.handlers[static_cast<size_t>(Opcode::Name)] = &op_##snake;
  VANTU_INSN_LIST(VANTU_INSN_DISPATCH, )
#undef VANTU_INSN_DISPATCH
  return t;
}();

}  // namespace

const DispatchTable& default_dispatch_table() { return kDispatch; }

namespace {

// The instruction lists kept on this thread. A program may be destroyed while the thread's objects
// are destroyed at its end, after these lists are gone: `spare_insn_lists_gone` (trivially
// destructible, so still readable then) tells keep_spare_insn_list to free the list instead.
thread_local bool spare_insn_lists_gone = false;

struct SpareInsnLists {
  // Two lists: a statement's program is built (taking one) while the builder still holds the other.
  static constexpr size_t kSlots = 2;
  // Lists with room for more instructions are freed rather than kept.
  static constexpr size_t kMaxItems = 1024;
  std::array<std::vector<Insn>, kSlots> lists;
  ~SpareInsnLists() { spare_insn_lists_gone = true; }
};

thread_local SpareInsnLists spare_insn_lists;

}  // namespace

std::vector<Insn> take_spare_insn_list() {
  std::vector<Insn> out;
  if (spare_insn_lists_gone) return out;
  for (auto& l : spare_insn_lists.lists)
    if (l.capacity() != 0) {
      out.swap(l);
      break;
    }
  return out;
}

void keep_spare_insn_list(std::vector<Insn>& list) {
  list.clear();
  if (list.capacity() == 0 || list.capacity() > SpareInsnLists::kMaxItems || spare_insn_lists_gone) return;
  for (auto& l : spare_insn_lists.lists)
    if (l.capacity() == 0) {
      l.swap(list);
      return;
    }
}

// Result-column lists with room for more than 64 columns are freed rather than kept.
using SpareResultColumnList = SpareList<ResultColumn, 64>;

std::vector<ResultColumn> take_spare_result_column_list() { return SpareResultColumnList::take(); }

void keep_spare_result_column_list(std::vector<ResultColumn>& list) { SpareResultColumnList::keep(list); }

PreparedProgram::~PreparedProgram() {
  // Lists placed in the program's own block go with it.
  if (std::vector<Insn>* list = insns.owned()) keep_spare_insn_list(*list);
  if (std::vector<ResultColumn>* list = result_columns.owned()) keep_spare_result_column_list(*list);
}

InsnFunction insn_function(Opcode op) {
  auto i = static_cast<size_t>(op);
  return i < kDispatch.handlers.size() ? kDispatch.handlers[i] : &op_unknown;
}

namespace {

// The detail of the last failing or I/O-pending handler result made on this thread.
struct HandlerAside {
  std::optional<NerthError> error;
  IOCompletions io;
};

HandlerAside& handler_aside() {
  thread_local HandlerAside aside;
  return aside;
}

}  // namespace

InsnResult InsnResult::IO(IOCompletions io) {
  handler_aside().io = std::move(io);
  return InsnResult(Kind::IO);
}

InsnResult::InsnResult(std::unexpected<NerthError>&& e) : kind_(Kind::Error) {
  handler_aside().error = std::move(e.error());
}

InsnResult::InsnResult(const std::unexpected<NerthError>& e) : kind_(Kind::Error) { handler_aside().error = e.error(); }

NerthError& InsnResult::error() const& {
  HandlerAside& aside = handler_aside();
  VANTU_ASSERT(kind_ == Kind::Error && aside.error.has_value(), "handler result holds no error");
  return *aside.error;
}

NerthError&& InsnResult::error() const&& { return std::move(error()); }

IOCompletions InsnResult::take_io() const {
  VANTU_ASSERT(kind_ == Kind::IO, "handler result holds no pending I/O");
  return std::exchange(handler_aside().io, IOCompletions{});
}

InsnResult not_yet_available(const Insn& insn) {
  return std::unexpected(
      NerthError::InternalError(fmt::format("instruction {} is not available yet", insn.name())));
}

namespace {

// The instructions the step loop runs itself, numbered by opcode (None for every other). The loop
// branches on that number through one jump table, so that an instruction it hands to its handler
// pays the same whatever the number of instructions the loop runs itself (a chain of compares on
// the opcode grows with each one).
enum class InLoop : uint8_t {
  None, Goto, Integer, DecrJumpZero, Yield, Next, AggStep, Column, RealAffinity, Add, Subtract, Multiply, Null,
  SoftNull, Variable, String8, Eq, Ne, Lt, Le, Gt, Ge, If, IfNot, AddImm, Gosub, Return, BeginSubrtn, IsNull,
  NotNull, InSet, Cast
};
constexpr std::array<InLoop, 256> kInLoop = [] {
  std::array<InLoop, 256> t{};
  t[static_cast<uint8_t>(Opcode::Goto)] = InLoop::Goto;
  t[static_cast<uint8_t>(Opcode::Integer)] = InLoop::Integer;
  t[static_cast<uint8_t>(Opcode::DecrJumpZero)] = InLoop::DecrJumpZero;
  t[static_cast<uint8_t>(Opcode::Yield)] = InLoop::Yield;
  t[static_cast<uint8_t>(Opcode::Next)] = InLoop::Next;
  t[static_cast<uint8_t>(Opcode::AggStep)] = InLoop::AggStep;
  t[static_cast<uint8_t>(Opcode::Column)] = InLoop::Column;
  t[static_cast<uint8_t>(Opcode::RealAffinity)] = InLoop::RealAffinity;
  t[static_cast<uint8_t>(Opcode::Add)] = InLoop::Add;
  t[static_cast<uint8_t>(Opcode::Subtract)] = InLoop::Subtract;
  t[static_cast<uint8_t>(Opcode::Multiply)] = InLoop::Multiply;
  t[static_cast<uint8_t>(Opcode::Null)] = InLoop::Null;
  t[static_cast<uint8_t>(Opcode::SoftNull)] = InLoop::SoftNull;
  t[static_cast<uint8_t>(Opcode::Variable)] = InLoop::Variable;
  t[static_cast<uint8_t>(Opcode::String8)] = InLoop::String8;
  t[static_cast<uint8_t>(Opcode::Eq)] = InLoop::Eq;
  t[static_cast<uint8_t>(Opcode::Ne)] = InLoop::Ne;
  t[static_cast<uint8_t>(Opcode::Lt)] = InLoop::Lt;
  t[static_cast<uint8_t>(Opcode::Le)] = InLoop::Le;
  t[static_cast<uint8_t>(Opcode::Gt)] = InLoop::Gt;
  t[static_cast<uint8_t>(Opcode::Ge)] = InLoop::Ge;
  t[static_cast<uint8_t>(Opcode::If)] = InLoop::If;
  t[static_cast<uint8_t>(Opcode::IfNot)] = InLoop::IfNot;
  t[static_cast<uint8_t>(Opcode::AddImm)] = InLoop::AddImm;
  t[static_cast<uint8_t>(Opcode::Gosub)] = InLoop::Gosub;
  t[static_cast<uint8_t>(Opcode::Return)] = InLoop::Return;
  t[static_cast<uint8_t>(Opcode::BeginSubrtn)] = InLoop::BeginSubrtn;
  t[static_cast<uint8_t>(Opcode::IsNull)] = InLoop::IsNull;
  t[static_cast<uint8_t>(Opcode::NotNull)] = InLoop::NotNull;
  t[static_cast<uint8_t>(Opcode::InSet)] = InLoop::InSet;
  t[static_cast<uint8_t>(Opcode::Cast)] = InLoop::Cast;
  return t;
}();

// A label the compiler is to treat as rarely reached (GCC's mark; clang, which ignores it on labels
// with a warning, gets none).
#if defined(__clang__)
#define VANTU_COLD_LABEL
#else
#define VANTU_COLD_LABEL __attribute__((cold))
#endif

// The step loop, made twice: on the machine's own table it runs its commonest simple instructions
// (subroutine calls and returns, NULL tests, the set tests of IN lists and CAST AS REAL of a text
// among them; and the commonest steps of Next, AggStep and Column, the comparisons of two numbers
// or of two texts under BINARY, and If and IfNot of an integer or NULL) itself, without a handler
// call; on another table (tests substitute handlers) it calls them all. Keeping the two apart
// leaves the per-instruction path without the question of which table runs.
template <bool kOwnTable>
Result<StepResult> run_steps(const Program& program, const Insn* const insns, const size_t n,
                             const InsnFunction* const handlers, ProgramState& state,
                             const std::shared_ptr<Pager>& pager, IOCompletions* pending) {
  // The register file is sized when the state is made and never resized, so its place and size
  // are taken once for the whole call, handler calls included.
  [[maybe_unused]] const vdbe_detail::RegisterFile regs = vdbe_detail::RegisterFile::of(state);
  // The cursor slots likewise: made with the state, never resized.
  [[maybe_unused]] const vdbe_detail::CursorFile cursors = vdbe_detail::CursorFile::of(state);
  // The program counter lives in a local while the loop runs instructions itself (no store of
  // theirs can then make it be loaded again); the state holds it across every handler call and on
  // every return.
  uint32_t pc = state.pc;
  // The connection's interrupt request, read before every handler call and on every Goto: each loop
  // a program can spin in (a scan, a sorter or queue walk, a recursive query, a trigger) passes
  // through one of them, so a request from another thread ends the step within one pass of that
  // loop. Relaxed is enough: the flag carries no data, and the statement reads it again on its way
  // out.
  static constexpr std::atomic<bool> kNoRequest{false};
  const std::atomic<bool>* const interrupt =
      program.connection_ptr() ? &program.connection().interrupt_requested : &kNoRequest;
  // The loop's label for each opcode (see below), made from kInLoop on the first call: one load
  // finds where an instruction goes.
  [[maybe_unused]] const void* const* label_of = nullptr;
  if constexpr (kOwnTable) {
    static const void* const kInLoopLabel[] = {&&in_loop_none,  &&in_loop_goto, &&in_loop_integer,
                                               &&in_loop_decr,  &&in_loop_yield, &&in_loop_next,
                                               &&in_loop_agg_step, &&in_loop_column, &&in_loop_real_affinity,
                                               &&in_loop_add, &&in_loop_subtract, &&in_loop_multiply,
                                               &&in_loop_null, &&in_loop_soft_null, &&in_loop_variable,
                                               &&in_loop_string8, &&in_loop_eq, &&in_loop_ne, &&in_loop_lt,
                                               &&in_loop_le, &&in_loop_gt, &&in_loop_ge, &&in_loop_if,
                                               &&in_loop_if_not, &&in_loop_add_imm, &&in_loop_gosub,
                                               &&in_loop_return, &&in_loop_begin_subrtn, &&in_loop_is_null,
                                               &&in_loop_not_null, &&in_loop_in_set, &&in_loop_cast};
    static_assert(std::size(kInLoopLabel) == static_cast<size_t>(InLoop::Cast) + 1);
    static const std::array<const void*, 256> kLabelOf = [](const void* const* labels) {
      std::array<const void*, 256> t{};
      for (size_t op = 0; op < t.size(); ++op) t[op] = labels[static_cast<uint8_t>(kInLoop[op])];
      return t;
    }(kInLoopLabel);
    label_of = kLabelOf.data();
  }
  for (;;) {
    if (pc >= n) [[unlikely]] {
      state.pc = pc;
      return std::unexpected(NerthError::InternalError(fmt::format("program counter {} out of range", pc)));
    }
    const Insn& insn = insns[pc];
    if constexpr (kOwnTable) {
      // A jump through the table of labels, indexed by opcode: a switch on the in-loop number
      // would first check that number's range, which the table's construction already bounds.
      goto* label_of[static_cast<uint8_t>(insn.opcode())];
    in_loop_goto:
      vdbe_detail::run_goto(pc, insn.get<insn::Goto>());
      if (interrupt->load(std::memory_order_relaxed)) [[unlikely]]
        goto interrupted;
      continue;
    in_loop_integer:
      vdbe_detail::run_integer(pc, regs, insn.get<insn::Integer>());
      continue;
    in_loop_decr:
      vdbe_detail::run_decr_jump_zero(pc, regs, insn.get<insn::DecrJumpZero>());
      continue;
    in_loop_yield:
      if (vdbe_detail::run_yield(pc, regs, insn.get<insn::Yield>())) continue;
      goto in_loop_none;
    in_loop_next:
      if (vdbe_detail::run_next_within_leaf(state, cursors, pc, insn.get<insn::Next>())) continue;
      goto in_loop_none;
    in_loop_agg_step:
      if (vdbe_detail::run_number_agg_step(pc, regs, insn.get<insn::AggStep>())) continue;
      goto in_loop_none;
    in_loop_real_affinity:
      vdbe_detail::run_real_affinity(pc, regs, insn.get<insn::RealAffinity>());
      continue;
    in_loop_add:
      if (vdbe_detail::run_number_op(pc, regs, insn.get<insn::Add>(), vdbe_detail::ArithOp::Add)) continue;
      goto in_loop_none;
    in_loop_subtract:
      if (vdbe_detail::run_number_op(pc, regs, insn.get<insn::Subtract>(), vdbe_detail::ArithOp::Sub)) continue;
      goto in_loop_none;
    in_loop_multiply:
      if (vdbe_detail::run_number_op(pc, regs, insn.get<insn::Multiply>(), vdbe_detail::ArithOp::Mul)) continue;
      goto in_loop_none;
    in_loop_null:
      if (vdbe_detail::run_null(state, pc, regs, insn.get<insn::Null>())) continue;
      goto in_loop_none;
    in_loop_soft_null:
      vdbe_detail::run_soft_null(pc, regs, insn.get<insn::SoftNull>());
      continue;
    in_loop_variable:
      vdbe_detail::run_variable(state, pc, regs, insn.get<insn::Variable>());
      continue;
    in_loop_string8:
      if (vdbe_detail::run_string8(pc, regs, insn.get<insn::String8>())) continue;
      goto in_loop_none;
    in_loop_eq:
      if (vdbe_detail::run_number_compare(pc, regs, insn.get<insn::Eq>(), vdbe_detail::CmpOp::Eq)) continue;
      if (vdbe_detail::run_binary_text_compare(pc, regs, insn.get<insn::Eq>(), vdbe_detail::CmpOp::Eq)) continue;
      goto in_loop_none;
    in_loop_ne:
      if (vdbe_detail::run_number_compare(pc, regs, insn.get<insn::Ne>(), vdbe_detail::CmpOp::Ne)) continue;
      if (vdbe_detail::run_binary_text_compare(pc, regs, insn.get<insn::Ne>(), vdbe_detail::CmpOp::Ne)) continue;
      goto in_loop_none;
    in_loop_lt:
      if (vdbe_detail::run_number_compare(pc, regs, insn.get<insn::Lt>(), vdbe_detail::CmpOp::Lt)) continue;
      if (vdbe_detail::run_binary_text_compare(pc, regs, insn.get<insn::Lt>(), vdbe_detail::CmpOp::Lt)) continue;
      goto in_loop_none;
    in_loop_le:
      if (vdbe_detail::run_number_compare(pc, regs, insn.get<insn::Le>(), vdbe_detail::CmpOp::Le)) continue;
      if (vdbe_detail::run_binary_text_compare(pc, regs, insn.get<insn::Le>(), vdbe_detail::CmpOp::Le)) continue;
      goto in_loop_none;
    in_loop_gt:
      if (vdbe_detail::run_number_compare(pc, regs, insn.get<insn::Gt>(), vdbe_detail::CmpOp::Gt)) continue;
      if (vdbe_detail::run_binary_text_compare(pc, regs, insn.get<insn::Gt>(), vdbe_detail::CmpOp::Gt)) continue;
      goto in_loop_none;
    in_loop_ge:
      if (vdbe_detail::run_number_compare(pc, regs, insn.get<insn::Ge>(), vdbe_detail::CmpOp::Ge)) continue;
      if (vdbe_detail::run_binary_text_compare(pc, regs, insn.get<insn::Ge>(), vdbe_detail::CmpOp::Ge)) continue;
      goto in_loop_none;
    in_loop_if:
      if (vdbe_detail::run_if<true>(pc, regs, insn.get<insn::If>())) continue;
      goto in_loop_none;
    in_loop_if_not:
      if (vdbe_detail::run_if<false>(pc, regs, insn.get<insn::IfNot>())) continue;
      goto in_loop_none;
    in_loop_add_imm:
      if (vdbe_detail::run_add_imm(pc, regs, insn.get<insn::AddImm>())) continue;
      goto in_loop_none;
    // Subroutine calls and returns, NULL tests, set tests and CAST: marked cold, so that the
    // compiler lays out and allocates registers for the paths above as it did before they ran here
    // (without the mark, plain scans paid for their presence, a range scan ~19 instructions a row).
    in_loop_gosub: VANTU_COLD_LABEL;
      if (vdbe_detail::run_gosub(pc, regs, insn.get<insn::Gosub>())) continue;
      goto in_loop_none;
    in_loop_return: VANTU_COLD_LABEL;
      if (vdbe_detail::run_return(pc, regs, insn.get<insn::Return>())) continue;
      goto in_loop_none;
    in_loop_begin_subrtn: VANTU_COLD_LABEL;
      vdbe_detail::run_begin_subrtn(pc, regs, insn.get<insn::BeginSubrtn>());
      continue;
    in_loop_is_null: VANTU_COLD_LABEL;
      vdbe_detail::run_null_jump<true>(pc, regs, insn.get<insn::IsNull>());
      continue;
    in_loop_not_null: VANTU_COLD_LABEL;
      vdbe_detail::run_null_jump<false>(pc, regs, insn.get<insn::NotNull>());
      continue;
    in_loop_in_set: VANTU_COLD_LABEL;
      vdbe_detail::run_in_set(pc, regs, insn.get<insn::InSet>());
      continue;
    in_loop_cast: VANTU_COLD_LABEL;
      if (vdbe_detail::run_cast_text_to_real(pc, regs, insn.get<insn::Cast>())) continue;
      goto in_loop_none;
    in_loop_column:
      if (vdbe_detail::run_column_located(cursors, pc, regs, insn.get<insn::Column>())) continue;
    in_loop_none:;
    }
    state.pc = pc;
    if (interrupt->load(std::memory_order_relaxed)) [[unlikely]]
      goto interrupted;
    const InsnResult r = handlers[static_cast<size_t>(insn.opcode())](program, state, insn, pager);
    pc = state.pc;
    if (r.is_step()) [[likely]]
      continue;
    switch (r.kind()) {
      case InsnResult::Kind::Step: continue;
      case InsnResult::Kind::Row: return StepResult::Row;
      case InsnResult::Kind::Done: return StepResult::Done;
      case InsnResult::Kind::IO: {
        IOCompletions io = r.take_io();
        if (pending) *pending = std::move(io);
        return StepResult::IO;
      }
      case InsnResult::Kind::Error: return std::unexpected(std::move(r).error());
    }
    VANTU_PANIC("handler result of unknown kind {}", static_cast<int>(r.kind()));
  }
interrupted:
  state.pc = pc;
  return std::unexpected(NerthError::Interrupt());
}

#undef VANTU_COLD_LABEL

}  // namespace

Result<StepResult> Program::step(ProgramState& state, const std::shared_ptr<Pager>& pager,
                                 IOCompletions* pending) const {
  // The instruction array and the handler table in locals: a handler's stores cannot change them,
  // so they are not loaded again for each instruction.
  const Insn* const insns = prepared_->insns.data();
  const size_t n = prepared_->insns.size();
  const auto* const handlers = dispatch_->handlers.data();
  if (dispatch_ == &kDispatch) [[likely]]
    return run_steps<true>(*this, insns, n, handlers, state, pager, pending);
  return run_steps<false>(*this, insns, n, handlers, state, pager, pending);
}

namespace vdbe_detail {
Result<IOResult<void>> write_cookie(Pager& pager, Cookie c, int64_t value);
// The schema mark of a program that moves data alone (execute_txn.cpp): it holds no schemas.
const std::shared_ptr<const void>& data_only_schema_mark();
}

bool other_statements_active(const ConnectionCounters& conn, const ProgramState& state) {
  return conn.n_active_statements > (state.counted_active ? 1 : 0);
}

const CursorDesc& Program::cursor_desc(CursorID id) const {
  const auto& ref = prepared_->cursor_ref;
  if (id >= ref.size()) VANTU_PANIC("cursor_id should exist in cursor_ref");
  return ref[id];
}

std::shared_ptr<mvcc::MvStore> mvcc_store_for(const ConnectionCounters& conn, uint32_t db) {
  if (db == 0) {
    if (conn.mv_store_present && !conn.mv_store_present->load(std::memory_order_acquire)) return nullptr;
    return conn.mv_store ? conn.mv_store() : nullptr;
  }
  if (db == 1 || !conn.attached_mv_store) return nullptr;
  return conn.attached_mv_store(db);
}

std::optional<std::pair<uint64_t, TransactionMode>> mvcc_tx_for(const ConnectionCounters& conn, uint32_t db) {
  if (db == 0) return conn.mv_tx;
  auto it = conn.attached_mv_txs.find(db);
  if (it == conn.attached_mv_txs.end()) return std::nullopt;
  return it->second;
}

void mvcc_end_statement(ConnectionCounters& conn, ProgramState& state, bool rollback) {
  RunExtras* const x = state.extras_if_made();
  if (!x || x->mvcc_savepoints.empty()) return;
  const std::vector<uint32_t> dbs = std::move(x->mvcc_savepoints);
  x->mvcc_savepoints.clear();
  for (const uint32_t db : dbs) {
    auto store = mvcc_store_for(conn, db);
    auto tx = mvcc_tx_for(conn, db);
    if (!store || !tx) continue;
    if (rollback) (void)store->rollback_first_savepoint(tx->first);
    else store->release_savepoint(tx->first);
  }
}

namespace {

// Ends the connection's MVCC transaction: the pager's read transaction first (an automatic
// checkpoint after the commit needs the pager), then the commit state machine, stepped until done
// (resumed here after pending I/O), or the rollback. A failed commit rolls the transaction back.
Result<IOResult<void>> end_mvcc_tx(ConnectionCounters& conn, ProgramState& state, const std::shared_ptr<Pager>& pager,
                                   bool rollback) {
  for (auto& c : state.cursors()) c.reset();
  auto store = conn.mv_store ? conn.mv_store() : nullptr;
  const uint64_t id = conn.mv_tx->first;
  auto finish = [&] {
    conn.mv_tx.reset();
    conn.mv_commit.reset();
    conn.tx_state = TxState::None;
    conn.schema_did_change = false;
    conn.capture_txn_id = -1;
    state.undo.clear();
    if (RunExtras* x = state.extras_if_made()) std::erase(x->mvcc_savepoints, 0u);
  };
  if (rollback && conn.mv_commit && conn.mv_commit->state() == mvcc::CommitStateMachine::State::Checkpoint) {
    // Abandoned inside the automatic checkpoint that follows it: the commit stands, and the
    // checkpoint gives back what it holds (its pager transaction rolled back, its locks released).
    conn.mv_commit.reset();
    finish();
    return IOResult<void>::Done();
  }
  if (!conn.mv_commit) {
    if (pager && conn.tx_state != TxState::None) storage::pager::end_read_tx(*pager);
    if (rollback || !store) {
      if (store && store->is_tx_rollbackable(id)) store->rollback_tx(id);
      finish();
      return IOResult<void>::Done();
    }
    conn.mv_commit = std::make_shared<mvcc::CommitStateMachine>(store->commit_tx(id, conn.sync_mode == 2));
    if (conn.schema_did_change) conn.mv_commit->set_schema_did_change();
    if (conn.portable_capture)
      if (auto cap = conn.portable_capture()) conn.mv_commit->capture_portable_changes(std::move(*cap));
    if (pager && conn.mvcc_meta_root) conn.mv_commit->checkpoint_after(pager, conn.mvcc_meta_root(0));
  }
  // Each step answers whether the commit is through; pending I/O is waited for by the caller.
  for (;;) {
    auto r = conn.mv_commit->poll();
    if (!r) {
      conn.mv_commit.reset();
      if (store->is_tx_rollbackable(id)) store->rollback_tx(id);
      finish();
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(*r).take_io();
    if (std::move(*r).take()) break;
  }
  finish();
  return IOResult<void>::Done();
}

// Tells the virtual tables that joined the transaction how it ends, each once. On a commit, a
// table that fails its commit fails the commit, and the tables not yet told roll back.
Result<void> end_vtab_txs(ConnectionCounters& conn, bool rollback) {
  auto tables = std::move(conn.vtab_transactions);
  conn.vtab_transactions.clear();
  std::optional<NerthError> failed;
  for (auto& t : tables) {
    if (rollback || failed) {
      (void)t.table->rollback();
      continue;
    }
    if (auto r = t.table->commit(); !r) failed = std::move(r).error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// Ends the connection's MVCC transaction on attached database `db` as end_mvcc_tx does main's: the
// pager's read transaction first, then the store's commit (its own logical log), resumed here
// after pending I/O, or the rollback. A failed commit rolls the transaction back.
Result<IOResult<void>> end_attached_mvcc_tx(ConnectionCounters& conn, uint32_t db, const std::shared_ptr<Pager>& pager,
                                            bool rollback) {
  auto store = mvcc_store_for(conn, db);
  const uint64_t id = conn.attached_mv_txs.at(db).first;
  auto finish = [&] {
    conn.attached_mv_txs.erase(db);
    conn.attached_mv_commits.erase(db);
  };
  std::shared_ptr<mvcc::CommitStateMachine>& machine = conn.attached_mv_commits[db];
  if (!machine || rollback || !store) {
    // The pager's read transaction ended when the commit began. A commit left waiting is abandoned
    // (its frame, if written, is made unreplayable) before the rollback.
    if (!machine && pager) storage::pager::end_read_tx(*pager);
    if (rollback || !store) {
      machine.reset();
      if (store && store->is_tx_rollbackable(id)) store->rollback_tx(id);
      finish();
      return IOResult<void>::Done();
    }
    machine = std::make_shared<mvcc::CommitStateMachine>(store->commit_tx(id, conn.sync_mode == 2));
    if (pager && conn.mvcc_meta_root) machine->checkpoint_after(pager, conn.mvcc_meta_root(db));
  }
  for (;;) {
    auto r = machine->poll();
    if (!r) {
      if (store->is_tx_rollbackable(id)) store->rollback_tx(id);
      finish();
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(*r).take_io();
    if (std::move(*r).take()) break;
  }
  finish();
  return IOResult<void>::Done();
}

void rollback_other_txs(ConnectionCounters& conn) {
  while (!conn.other_txs.empty()) {
    const auto [db, wrote] = *conn.other_txs.begin();
    conn.other_txs.erase(conn.other_txs.begin());
    auto pager = conn.database_pager ? conn.database_pager(db) : Result<std::shared_ptr<Pager>>(nullptr);
    if (conn.attached_mv_txs.contains(db)) {
      (void)end_attached_mvcc_tx(conn, db, pager ? *pager : nullptr, true);
      if (wrote && conn.database_txn_ended) conn.database_txn_ended(db, false);
      continue;
    }
    if (!pager || !*pager) continue;
    if (wrote) storage::pager::rollback_tx(**pager, true);
    else storage::pager::end_read_tx(**pager);
    if (wrote && conn.database_txn_ended) conn.database_txn_ended(db, false);
  }
  // Records left without a database entry (none are expected) go too.
  while (!conn.attached_mv_txs.empty()) (void)end_attached_mvcc_tx(conn, conn.attached_mv_txs.begin()->first, nullptr, true);
}

// Commits (or rolls back) the transactions on the temporary and attached databases, one database
// after the other: each file's commit is atomic on its own, not across files (an attached MVCC
// database commits through its store and logical log). A failed commit rolls back what is left,
// main included, and is returned; the databases committed before it stay committed.
Result<IOResult<void>> end_other_txs(ConnectionCounters& conn, ProgramState& state, const std::shared_ptr<Pager>& main,
                                     bool rollback) {
  if (rollback) {
    rollback_other_txs(conn);
    return IOResult<void>::Done();
  }
  auto fail = [&](NerthError e) -> Result<IOResult<void>> {
    rollback_other_txs(conn);
    if (conn.mv_tx) {
      (void)end_mvcc_tx(conn, state, main, true);
    } else {
      if (main && conn.tx_state != TxState::None) storage::pager::rollback_tx(*main, conn.tx_state == TxState::Write);
      conn.tx_state = TxState::None;
      conn.schema_did_change = false;
    }
    return std::unexpected(std::move(e));
  };
  while (!conn.other_txs.empty()) {
    const auto [db, wrote] = *conn.other_txs.begin();
    auto got = conn.database_pager ? conn.database_pager(db) : Result<std::shared_ptr<Pager>>(nullptr);
    if (conn.attached_mv_txs.contains(db)) {
      auto r = end_attached_mvcc_tx(conn, db, got ? *got : nullptr, false);
      if (r && r->is_io()) return std::move(*r).take_io();
      conn.other_txs.erase(conn.other_txs.begin());
      if (!r) {
        if (wrote && conn.database_txn_ended) conn.database_txn_ended(db, false);
        return fail(std::move(r).error());
      }
      if (wrote && conn.database_txn_ended) conn.database_txn_ended(db, true);
      continue;
    }
    if (!got || !*got) {
      conn.other_txs.erase(conn.other_txs.begin());
      continue;
    }
    Pager& pager = **got;
    if (!wrote) {
      storage::pager::end_read_tx(pager);
      conn.other_txs.erase(conn.other_txs.begin());
      continue;
    }
    storage::pager::CommitParams params;
    params.wal_auto_actions = conn.wal_auto_actions;
    params.sync_mode = static_cast<storage::wal::SyncMode>(conn.sync_mode);
    auto r = storage::pager::commit_tx(pager, params);
    if (r && r->is_io()) return std::move(*r).take_io();
    conn.other_txs.erase(conn.other_txs.begin());
    if (!r) {
      storage::pager::rollback_tx(pager, true);
      if (conn.database_txn_ended) conn.database_txn_ended(db, false);
      return fail(std::move(r).error());
    }
    if (conn.database_txn_ended) conn.database_txn_ended(db, true);
  }
  return IOResult<void>::Done();
}

}  // namespace

// Commits (or rolls back) the connection's transaction on every database it holds and returns it to
// no transaction: the temporary and attached databases first, then main. A read transaction just
// ends.
Result<IOResult<void>> Program::commit_txn(ProgramState& state, const std::shared_ptr<Pager>& pager, bool rollback) const {
  ConnectionCounters& conn = *connection_;
  if (!conn.vtab_transactions.empty())
    if (auto v = end_vtab_txs(conn, rollback); !v) {
      // A virtual table that cannot commit takes the whole transaction back with it.
      (void)commit_txn(state, pager, true);
      return std::unexpected(std::move(v).error());
    }
  if (!conn.other_txs.empty()) {
    for (auto& c : state.cursors()) c.reset();
    auto others = end_other_txs(conn, state, pager, rollback);
    if (!others) {
      state.undo.clear();
      conn.savepoint_undo.clear();
      conn.savepoint_undo_complete = true;
      conn.savepoint_undo_other_complete = true;
      return others;
    }
    if (others->is_io()) return others;
  }
  if (conn.mv_tx) return end_mvcc_tx(conn, state, pager, rollback);
  if (conn.tx_state == TxState::None || !pager) {
    conn.tx_state = TxState::None;
    conn.capture_txn_id = -1;
    return IOResult<void>::Done();
  }
  // Cursors hold pages; they end with the transaction.
  for (auto& c : state.cursors()) c.reset();
  const bool write = conn.tx_state == TxState::Write;
  if (rollback) {
    storage::pager::rollback_tx(*pager, write);
  } else if (write) {
    storage::pager::CommitParams params;
    params.wal_auto_actions = conn.wal_auto_actions;
    params.sync_mode = static_cast<storage::wal::SyncMode>(conn.sync_mode);
    auto r = storage::pager::commit_tx(*pager, params);
    if (!r) {
      // A failed commit leaves nothing of the transaction.
      storage::pager::rollback_tx(*pager, true);
      conn.tx_state = TxState::None;
      conn.schema_did_change = false;
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(*r).take_io();
  } else {
    storage::pager::end_read_tx(*pager);
  }
  conn.tx_state = TxState::None;
  conn.schema_did_change = false;
  conn.capture_txn_id = -1;
  state.undo.clear();
  conn.savepoint_undo.clear();
  conn.savepoint_undo_complete = true;
  conn.savepoint_undo_other_complete = true;
  return IOResult<void>::Done();
}

namespace {

using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;

// Takes back one change of the undo log; waits for its I/O.
Result<void> undo_one(Pager& pager, const std::shared_ptr<Pager>& shared, const UndoEntry& e) {
  IO& io = *pager.io();
  switch (e.kind) {
    case UndoEntry::Kind::TableRow: {
      BTreeCursor c(shared, e.root);
      c.register_with_pager();
      SeekResult r = TRY(IOExt::block(io, [&] { return c.seek(SeekKey::TableRowId(e.rowid), SeekOp::GE(true)); }));
      if (e.record) {
        const BTreeKey key = BTreeKey::table_rowid(e.rowid, &*e.record);
        TRY(IOExt::block(io, [&] { return c.insert(key); }));
      } else if (r == SeekResult::Found) {
        TRY(IOExt::block(io, [&] { return c.delete_(); }));
      }
      return {};
    }
    case UndoEntry::Kind::IndexKey: {
      BTreeCursor c(shared, e.root, e.index_info);
      c.register_with_pager();
      SeekResult r = TRY(IOExt::block(io, [&] { return c.seek(SeekKey::IndexKey(*e.record), SeekOp::GE(true)); }));
      if (e.existed) {
        if (r == SeekResult::NotFound) {
          const BTreeKey key = BTreeKey::index_key(&*e.record);
          TRY(IOExt::block(io, [&] { return c.insert(key); }));
        }
        return {};
      }
      if (r == SeekResult::TryAdvance) TRY(IOExt::block(io, [&] { return c.next(); }));
      if (r != SeekResult::NotFound && c.has_record()) TRY(IOExt::block(io, [&] { return c.delete_(); }));
      return {};
    }
    case UndoEntry::Kind::CreatedTree: {
      BTreeCursor c = e.index_info ? BTreeCursor(shared, e.root, e.index_info) : BTreeCursor(shared, e.root);
      TRY(IOExt::block(io, [&] { return c.btree_destroy(); }));
      return {};
    }
    case UndoEntry::Kind::HeaderField:
      return IOExt::block(io, [&] { return vdbe_detail::write_cookie(pager, Cookie(e.cookie), e.old_value); });
  }
  return {};
}

}  // namespace

bool Program::undo_changes(const std::shared_ptr<Pager>& pager, std::span<const UndoEntry> entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::shared_ptr<Pager>& on = it->pager ? it->pager : pager;
    if (!undo_one(*on, on, *it)) return false;
  }
  return true;
}

namespace {

// Ends the sub-program runs left unfinished inside `state` (innermost first): their triggers leave
// the executing stack and their changes join the statement's undo log.
void unwind_subprograms(ConnectionCounters& conn, ProgramState& state) {
  RunExtras* const x = state.extras_if_made();
  if (!x) return;
  for (auto& run : x->subprograms) {
    if (!run.running || !run.state) continue;
    unwind_subprograms(conn, *run.state);
    run.running = false;
    if (run.program && run.program->trigger && !conn.executing_triggers.empty()) conn.executing_triggers.pop_back();
    state.wrote = state.wrote || run.state->wrote;
    state.undo_complete = state.undo_complete && run.state->undo_complete;
    state.undo_other_complete = state.undo_other_complete && run.state->undo_other_complete;
    state.undo_paged_gap = state.undo_paged_gap || run.state->undo_paged_gap;
    for (auto& e : run.state->undo) state.undo.push_back(std::move(e));
    run.state->undo.clear();
    for (auto& c : run.state->cursors()) c.reset();
  }
}

// The statement's changes were taken back and the transaction goes on: so do its schema changes.
void restore_schema(ConnectionCounters& conn, ProgramState& state) {
  // The data-only mark stays with the state for its next runs.
  if (state.schema_mark == vdbe_detail::data_only_schema_mark()) return;
  if (state.schema_mark && conn.schema_restore) conn.schema_restore(state.schema_mark);
  state.schema_mark.reset();
}

// How a failed run ends: a RAISE or a constraint halt that names its resolution keeps it; any other
// constraint failure takes the statement's (its OR clause, else ABORT); every other error aborts.
parser::ast::ResolveType failure_resolution(const PreparedProgram& p, const NerthError& error) {
  if (error.is(NerthError::Kind::Raise)) return error.raise_resolve();
  if (error.is(NerthError::Kind::Constraint)) return p.resolve_type;
  return parser::ast::ResolveType::Abort;
}

}  // namespace

void Program::abort(ProgramState& state, const std::shared_ptr<Pager>& pager, const NerthError& error) const {
  using parser::ast::ResolveType;
  ConnectionCounters& conn = *connection_;
  unwind_subprograms(conn, state);
  for (auto& c : state.cursors()) c.reset();
  state.active_op.clear();
  end_sequence_advance(conn, state);
  const ResolveType resolution = failure_resolution(*prepared_, error);
  // The statement's change count survives only when its rows do (FAIL).
  const bool keep_rows = resolution == ResolveType::Fail;
  if (!prepared_->is_subprogram) {
    // The rows a FAIL keeps bring their materialized views along; any other failure takes the
    // recorded changes back with the rows.
    if (keep_rows && pager && conn.merge_recorded_changes && !conn.recorded_changes.empty())
      (void)IOExt::block(*pager->io(), [&] { return conn.merge_recorded_changes(); });
    if (conn.discard_recorded_changes) conn.discard_recorded_changes();
    conn.recorded_changes.clear();
    conn.recorded_roots.clear();
  }
  if (!prepared_->is_subprogram && !keep_rows) conn.deferred_fk_violations = state.deferred_fk_at_start;
  if (!prepared_->is_subprogram) {
    if (!keep_rows) state.n_change = 0;
    if (prepared_->change_cnt_on) {
      conn.last_change = state.n_change;
      conn.total_changes += state.n_change;
    }
  }
  if (prepared_->is_subprogram || conn.tx_state == TxState::None || !pager) {
    // The statement's versions in attached MVCC databases go with its savepoints there (FAIL keeps
    // them).
    if (!prepared_->is_subprogram) mvcc_end_statement(conn, state, !keep_rows);
    if (!prepared_->is_subprogram && conn.autocommit && !other_statements_active(conn, state)) {
      (void)end_vtab_txs(conn, true);
      rollback_other_txs(conn);
    } else if (!prepared_->is_subprogram && !keep_rows && state.wrote && conn.tx_state == TxState::None) {
      // The transaction goes on without main: the statement's changes to the other databases
      // come back from its undo log.
      if (state.undo_active && state.undo_other_complete && !state.undo_paged_gap && undo_changes(pager, state.undo))
        restore_schema(conn, state);
      else if (!conn.autocommit) conn.rollback_only = true;
    }
    state.undo.clear();
    return;
  }
  auto rollback_all = [&] {
    (void)end_vtab_txs(conn, true);
    rollback_other_txs(conn);
    if (conn.mv_tx) {
      (void)end_mvcc_tx(conn, state, pager, true);
      return;
    }
    storage::pager::rollback_tx(*pager, conn.tx_state == TxState::Write);
    conn.tx_state = TxState::None;
    conn.schema_did_change = false;
    conn.capture_txn_id = -1;
  };
  const bool others = other_statements_active(conn, state);
  if (keep_rows) {
    // FAIL: the rows written before the failure stay. The auto-commit transaction commits them;
    // otherwise they join the transaction like a finished statement's.
    mvcc_end_statement(conn, state, false);
    if (state.undo_active && !(conn.autocommit && !others)) (void)pager->release_savepoint();
    if (conn.autocommit && !others) {
      auto committed = IOExt::block(*pager->io(), [&] { return commit_txn(state, pager, false); });
      if (!committed) state.n_change = 0;
    } else if (!conn.savepoints.empty()) {
      if (state.wrote && !(state.undo_active && state.undo_complete)) conn.savepoint_undo_complete = false;
      if (state.wrote && !(state.undo_active && state.undo_other_complete)) conn.savepoint_undo_other_complete = false;
      for (auto& e : state.undo) conn.savepoint_undo.push_back(std::move(e));
    }
    state.undo.clear();
    return;
  }
  if (resolution == ResolveType::Rollback && !conn.autocommit && !others) {
    // ROLLBACK inside an explicit transaction ends the transaction.
    rollback_all();
    conn.autocommit = true;
    conn.rollback_only = false;
    conn.savepoints.clear();
    conn.savepoint_marks.clear();
    conn.savepoint_began_txn = false;
    conn.savepoint_undo.clear();
    conn.savepoint_undo_complete = true;
    conn.savepoint_undo_other_complete = true;
    conn.deferred_fk_violations = 0;
    state.undo.clear();
    return;
  }
  if (conn.autocommit && !others) {
    rollback_all();
  } else if (conn.mv_tx) {
    // MVCC: the statement savepoint takes back exactly the statement's versions on main; the
    // statement's changes of the other databases come back from its undo log (MVCC cursors keep
    // none), as outside MVCC.
    mvcc_end_statement(conn, state, true);
    if (state.undo_active) {
      std::vector<UndoEntry> elsewhere;
      for (auto& e : state.undo)
        if (e.pager && e.pager != pager) elsewhere.push_back(std::move(e));
      if (!(state.undo_other_complete && !state.undo_paged_gap && undo_changes(pager, elsewhere))) conn.rollback_only = true;
    }
    restore_schema(conn, state);
  } else if (state.wrote) {
    // Inside an explicit transaction, or while other statements use the transaction, only the
    // statement's own changes go: on main from the pager's page images when the statement kept
    // them (it freed a tree), else from its undo log.
    bool undone = false;
    auto pages = state.undo_active ? pager->rollback_to_newest_savepoint() : Result<bool>(false);
    if (pages && *pages) {
      std::vector<UndoEntry> elsewhere;
      for (auto& e : state.undo)
        if (e.pager && e.pager != pager) elsewhere.push_back(std::move(e));
      undone = state.undo_other_complete && !state.undo_paged_gap && undo_changes(pager, elsewhere);
    } else {
      undone = pages && state.undo_active && state.undo_complete && !state.undo_paged_gap && undo_changes(pager, state.undo);
    }
    // Changes that cannot be taken back keep an explicit transaction from committing; an
    // auto-commit transaction is rolled back whole.
    if (!undone) {
      if (conn.autocommit) rollback_all();
      else conn.rollback_only = true;
    } else {
      restore_schema(conn, state);
    }
  } else if (state.undo_active) {
    (void)pager->release_savepoint();
  }
  state.undo.clear();
}


}  // namespace vantu::core
