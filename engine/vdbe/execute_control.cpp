// Handlers of control flow (Init .. Program) and of the foreign-key counters and change count.
//
// Subroutines and coroutines keep addresses in registers:
//   Gosub      return_reg := address after the Gosub; jump.
//   Return     jump to the address in return_reg (or fall through when allowed and there is none).
//   InitCoroutine  yield_reg := start address; continue at jump_on_definition (offset 0: next).
//   Yield      swap: jump to the address in yield_reg, leaving there the address after this Yield.
//   EndCoroutine   the address in yield_reg is just after the Yield that resumed the coroutine; jump
//              to that Yield's end_offset and leave the EndCoroutine's own address in yield_reg,
//              so that a later Yield to the finished coroutine again ends at its end_offset.
// Halt ends the program; at a normal end it checks the foreign-key counters and ends an
// auto-commit transaction; other codes become the statement's error (table in halt_error).
#include <algorithm>

#include "engine/storage/pager/pager.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute_index_method.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using parser::ast::ResolveType;

namespace {

constexpr uint32_t kMaxSubprogramDepth = 1000;

template <class T>
const T& ops(const Insn& insn) {
  return insn.get<T>();
}

// The error of a halt with a non-zero code and no conflict resolution.
NerthError halt_error(int64_t code, const std::string& description) {
  switch (code) {
    case 1299: return NerthError::Constraint(fmt::format("NOT NULL constraint failed: {} (19)", description));
    case 1555:
    case 2067: return NerthError::Constraint(fmt::format("UNIQUE constraint failed: {} (19)", description));
    case 275: return NerthError::Constraint(fmt::format("CHECK constraint failed: {} (19)", description));
    case 787:
      if (description == "FOREIGN KEY constraint failed") return NerthError::ForeignKeyConstraint(description);
      break;
    case 13: return NerthError::DatabaseFull(description);
    case 1: return NerthError::InternalError(description);
    // A generic constraint failure raised by the compiler with its own message (for example the
    // element limit of a custom-type array conversion): the message is the error's text.
    case 19: return NerthError::Constraint(description);
    default: break;
  }
  return NerthError::InternalError(fmt::format("undocumented halt error code {}", code));
}

// Whether a temporary tree is small enough to be kept for the statement's next run, by the pages
// its in-memory database holds in its cache (a cache that takes about a million).
bool kept_ephemeral_size(const EphemeralTree& tree) {
  constexpr size_t kMaxKeptPages = 16;
  return tree.pager->page_cache().read()->len() <= kMaxKeptPages;
}

// The error a Halt with a code or a RAISE action ends the statement with, if any. The parts of
// do_halt that a plain statement end never runs are kept out of its body.
[[gnu::noinline]] std::optional<NerthError> halt_failure(int64_t code, const std::string& description,
                                                         std::optional<ResolveType> on_error) {
  if (code == 0 && on_error == ResolveType::Ignore) return NerthError::RaiseIgnore();
  if (on_error == ResolveType::Rollback || on_error == ResolveType::Fail || on_error == ResolveType::Abort) {
    if (code != 0 || !description.empty()) return NerthError::Raise(*on_error, description);
  }
  if (code != 0) return halt_error(code, description);
  return std::nullopt;
}

// A B-tree cursor on a tree of the main database is parked for the statement's next run rather
// than freed, when the statement runs again (open on its path where it may stay so).
// So is a small temporary tree of its own (an ORDER BY ... LIMIT's, an IN list's): the next
// run's open empties it rather than making a new in-memory database. A large one goes, so that
// a kept statement does not hold the memory of its largest run.
[[gnu::noinline]] void park_or_close_cursors(ProgramState& state, const std::shared_ptr<Pager>& pager,
                                             bool keeps_open) {
  auto& cursors = state.cursors();
  if (!state.runs_again) {
    for (std::shared_ptr<Cursor>& c : cursors) c.reset();
    return;
  }
  // A slot for each cursor, made once here rather than asked for each one parked.
  if (state.parked_cursors.size() < cursors.size()) state.parked_cursors.resize(cursors.size());
  for (size_t i = 0; i < cursors.size(); ++i) {
    std::shared_ptr<Cursor>& c = cursors[i];
    if (c && c.use_count() == 1 && c->kind == Cursor::Kind::BTree && !c->mvcc && c->btree &&
        (c->ephemeral ? c->ephemeral.use_count() == 1 && kept_ephemeral_size(*c->ephemeral)
                      : c->plain().get_pager() == pager && c->plain().park(keeps_open)))
      state.parked_cursors[i] = std::move(c);
    else
      c.reset();
  }
}

// Open savepoints keep the statement's undo log for ROLLBACK TO.
[[gnu::noinline]] void keep_undo_for_savepoints(ConnectionCounters& conn, ProgramState& state) {
  if (state.wrote && !(state.undo_active && state.undo_complete)) conn.savepoint_undo_complete = false;
  if (state.wrote && !(state.undo_active && state.undo_other_complete)) conn.savepoint_undo_other_complete = false;
  for (auto& e : state.undo) conn.savepoint_undo.push_back(std::move(e));
}

// Whether a top-level statement ends holding nothing: no cursors, undo log, savepoint or statement
// journal, no pending constraint violations or capture setting, and the connection in no transaction
// of any kind. Such an end of a statement that counts no changes only clears the capture mark of
// the auto-commit transaction it would end; every other end takes the full path.
bool ends_holding_nothing(const ConnectionCounters& conn, ProgramState& state) {
  const RunExtras* x = state.extras_if_made();
  return state.cursors().empty() && (!x || (x->mvcc_savepoints.empty() && !x->capture_to_install)) &&
         !state.undo_active && state.undo.empty() && conn.savepoints.empty() && conn.tx_state == TxState::None && !conn.mv_tx &&
         conn.other_txs.empty() && conn.vtab_transactions.empty() &&
         (!conn.foreign_keys_enabled || (state.fk_immediate_violations == 0 && conn.deferred_fk_violations == 0));
}

// The end of a statement that may hold cursors, savepoints or a transaction, or that is a
// sub-program's: out of line, so that a plain statement's end stays short.
[[gnu::noinline]] InsnResult halt_in_full(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager);

InsnResult do_halt(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager, int64_t code,
                   const std::string& description, std::optional<ResolveType> on_error) {
  if (code != 0 || on_error) [[unlikely]] {
    if (auto e = halt_failure(code, description, on_error)) return std::unexpected(std::move(*e));
  }
  ConnectionCounters& conn = program.connection();
  const PreparedProgram& prepared = program.prepared();
  if (prepared.is_subprogram || prepared.change_cnt_on || !ends_holding_nothing(conn, state))
    return halt_in_full(program, state, pager);
  // What the commit of an auto-commit transaction that holds nothing comes to.
  if (conn.autocommit && !other_statements_active(conn, state)) conn.capture_txn_id = -1;
  return InsnFunctionStepResult::Done();
}

InsnResult halt_in_full(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager) {
  ConnectionCounters& conn = program.connection();
  // A sub-program's violations belong to the statement that runs it, judged at its end.
  if (conn.foreign_keys_enabled && state.fk_immediate_violations > 0 && !program.prepared().is_subprogram)
    return std::unexpected(NerthError::ForeignKeyConstraint("immediate foreign key constraint failed"));
  const PreparedProgram& prepared = program.prepared();
  // Parked cursors may stay open in a database without an MVCC store (whose checkpoints write
  // trees past the cursor registry).
  const bool keeps_open = conn.mv_store_present && !conn.mv_store_present->load(std::memory_order_acquire);
  // The normal end: cursors close, and the statement's changes are kept for good.
  if (!prepared.is_subprogram) {
    if (!state.cursors().empty()) park_or_close_cursors(state, pager, keeps_open);
    // The statement's own page images (kept when it frees a tree) join the enclosing savepoint's.
    if (const RunExtras* x = state.extras_if_made(); x && !x->mvcc_savepoints.empty())
      mvcc_end_statement(conn, state, false);
    if (state.undo_active && pager) TRY(pager->release_savepoint());
    if (!conn.savepoints.empty()) [[unlikely]] keep_undo_for_savepoints(conn, state);
    state.clear_undo_keeping_records();
  }
  // The auto-commit transaction ends with the last statement using it.
  if (!prepared.is_subprogram && conn.autocommit && !other_statements_active(conn, state)) {
    if (conn.foreign_keys_enabled && conn.deferred_fk_violations > 0) {
      // The transaction is rolled back by the statement's abort; its deferred violations go with it.
      conn.deferred_fk_violations = 0;
      return std::unexpected(NerthError::ForeignKeyConstraint("deferred foreign key constraint failed"));
    }
    auto r = program.commit_txn(state, pager, false);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
  }
  // A capture PRAGMA's setting takes effect once its tables are committed.
  if (RunExtras* x = state.extras_if_made(); x && x->capture_to_install && conn.install_capture) {
    conn.install_capture(std::move(*x->capture_to_install));
    x->capture_to_install.reset();
  }
  // The statement's change count becomes the connection's (what changes() reports).
  if (!prepared.is_subprogram && prepared.change_cnt_on) {
    conn.last_change = state.n_change;
    conn.total_changes += state.n_change;
  }
  return InsnFunctionStepResult::Done();
}

}  // namespace

InsnResult op_init(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  if (!program.prepared().is_subprogram) state.deferred_fk_at_start = program.connection().deferred_fk_violations;
  return jump(state, ops<insn::Init>(insn).target_pc);
}

InsnResult op_goto(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  vdbe_detail::run_goto(state.pc, ops<insn::Goto>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_gosub(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::Gosub>(insn);
  state.reg(o.return_reg).set_int(int64_t{state.pc} + 1);
  return jump(state, o.target_pc);
}

InsnResult op_return(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::Return>(insn);
  if (run_return(state.pc, RegisterFile::of(state), o)) return InsnFunctionStepResult::Step();
  if (o.can_fallthrough) return next(state);
  return std::unexpected(NerthError::InternalError("Return register is not an integer"));
}

InsnResult op_begin_subrtn(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  run_begin_subrtn(state.pc, RegisterFile::of(state), ops<insn::BeginSubrtn>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_once(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  std::vector<bool>& seen = state.extras().once_seen;
  if (seen.size() != program.insns().size()) seen.assign(program.insns().size(), false);
  if (seen[state.pc]) return jump(state, ops<insn::Once>(insn).target_pc_when_reentered);
  seen[state.pc] = true;
  return next(state);
}

InsnResult op_if(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::If>(insn);
  auto t = truth(state.reg(o.reg).get_value());
  bool take = t ? *t : o.jump_if_null;
  return take ? jump(state, o.target_pc) : next(state);
}

InsnResult op_if_not(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::IfNot>(insn);
  auto t = truth(state.reg(o.reg).get_value());
  bool take = t ? !*t : o.jump_if_null;
  return take ? jump(state, o.target_pc) : next(state);
}

InsnResult op_if_pos(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::IfPos>(insn);
  Register& r = state.reg(o.reg);
  ValueRef v = r.get_value();
  if (v.is_integer() && v.as_integer() > 0) {
    // An OFFSET: the target is a Next that comes straight back here while rows remain. The rows it
    // would skip on the cursor's leaf are skipped at once; the first skip that needs more than a
    // step within the leaf goes round the loop.
    if (o.decrement_by == 1) {
      const ProgramList<Insn>& insns = program.insns();
      const uint32_t at = o.target_pc.as_offset_int();
      if (at < insns.size() && insns[at].opcode() == Opcode::Next &&
          insns[at].get<insn::Next>().pc_if_next.as_offset_int() == state.pc) {
        const int64_t n = v.as_integer();
        const int64_t k = vdbe_detail::steps_within_leaf(state, insns[at].get<insn::Next>().cursor_id, n);
        if (k == n) {
          r.set_int(0);
          return next(state);
        }
        r.set_int(n - k - 1);
        return jump(state, o.target_pc);
      }
    }
    int64_t n;
    if (__builtin_sub_overflow(v.as_integer(), o.decrement_by, &n)) n = INT64_MIN;
    r.set_int(n);
    return jump(state, o.target_pc);
  }
  return next(state);
}

InsnResult op_decr_jump_zero(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  vdbe_detail::run_decr_jump_zero(state.pc, vdbe_detail::RegisterFile::of(state), ops<insn::DecrJumpZero>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_is_null(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  run_null_jump<true>(state.pc, RegisterFile::of(state), ops<insn::IsNull>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_not_null(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  run_null_jump<false>(state.pc, RegisterFile::of(state), ops<insn::NotNull>(insn));
  return InsnFunctionStepResult::Step();
}

namespace {

// The comparison of Compare from its `i`-th pair of registers on, each pair under its key's
// collation and order: -1, 0 or 1.
[[gnu::noinline]] int compare_registers_from(const ProgramState& state, const insn::Compare& o, uint32_t i) {
  static const KeyInfo kDefault{};
  int result = 0;
  for (; i < o.count && result == 0; ++i) {
    const KeyInfo& key = i < o.key_info.size() ? o.key_info[i] : kDefault;
    const ValueRef a = state.reg(o.start_reg_a + i).get_value();
    const ValueRef b = state.reg(o.start_reg_b + i).get_value();
    const std::strong_ordering ord = a.is_integer() && b.is_integer() ? a.as_integer() <=> b.as_integer()
                                                                      : compare_immutable_single(a, b, key.collation);
    result = ord < 0 ? -1 : (ord > 0 ? 1 : 0);
    if (key.sort_order == SortOrder::Desc) result = -result;
  }
  return result;
}

}  // namespace

InsnResult op_compare(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::Compare>(insn);
  // Leading pairs of integers, and of texts under BINARY, the common keys of a grouping or a
  // bounded sort, are compared here; the first pair of another kind goes to the general comparison.
  int result = 0;
  for (uint32_t i = 0; i < o.count; ++i) {
    const Register& ra = state.reg(o.start_reg_a + i);
    const Register& rb = state.reg(o.start_reg_b + i);
    if (!ra.is_value() || !rb.is_value()) {
      result = compare_registers_from(state, o, i);
      break;
    }
    const Value& va = ra.value();
    const Value& vb = rb.value();
    if (va.is_integer() && vb.is_integer()) {
      const int64_t a = va.as_integer(), b = vb.as_integer();
      if (a == b) continue;
      result = a < b ? -1 : 1;
    } else if (va.is_text() && vb.is_text() && i < o.key_info.size() &&
               o.key_info[i].collation.kind() == CollationSeq::Kind::Binary) {
      const std::strong_ordering t = compare_binary(va.as_text(), vb.as_text());
      if (t == 0) continue;
      result = t < 0 ? -1 : 1;
    } else {
      result = compare_registers_from(state, o, i);
      break;
    }
    if (i < o.key_info.size() && o.key_info[i].sort_order == SortOrder::Desc) result = -result;
    break;
  }
  state.last_compare = result;
  // A Compare is nearly always followed by the Jump that reads its answer (a bounded sort's test of
  // each row, a grouping's test for a new group): take that jump here, one dispatch fewer a row. A
  // program given a handler table with another Jump runs its Jump through that table.
  const ProgramList<Insn>& insns = program.insns();
  if (const size_t at = state.pc + 1; at < insns.size() && insns[at].opcode() == Opcode::Jump &&
                                      program.dispatch()[Opcode::Jump] == &op_jump) {
    const auto& j = insns[at].get<insn::Jump>();
    return jump(state, result < 0 ? j.target_pc_lt : result == 0 ? j.target_pc_eq : j.target_pc_gt);
  }
  return next(state);
}

InsnResult op_jump(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::Jump>(insn);
  if (state.last_compare < 0) return jump(state, o.target_pc_lt);
  if (state.last_compare == 0) return jump(state, o.target_pc_eq);
  return jump(state, o.target_pc_gt);
}

InsnResult op_halt(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = ops<insn::Halt>(insn);
  // Index methods write what they still hold before the statement's end (and any commit); most
  // statements have none of their cursors open, told here without the call.
  if (o.err_code == 0 && std::ranges::any_of(state.cursors(), [](const std::shared_ptr<Cursor>& c) {
        return c && c->kind == Cursor::Kind::IndexMethod;
      })) {
    auto r = index_method_pre_commit_all(state);
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
  }
  if (o.description_reg) {
    std::string text = state.reg(*o.description_reg).get_value().to_string();
    return do_halt(program, state, pager, o.err_code, text, o.on_error);
  }
  return do_halt(program, state, pager, o.err_code, o.description, o.on_error);
}

InsnResult op_halt_if_null(const Program& program, ProgramState& state, const Insn& insn,
                           const std::shared_ptr<Pager>& pager) {
  const auto& o = ops<insn::HaltIfNull>(insn);
  if (!state.reg(o.target_reg).is_null()) return next(state);
  return do_halt(program, state, pager, o.err_code, o.description, std::nullopt);
}

InsnResult op_noop(const Program&, ProgramState& state, const Insn&, const std::shared_ptr<Pager>&) {
  return next(state);
}

InsnResult op_explain(const Program&, ProgramState& state, const Insn&, const std::shared_ptr<Pager>&) {
  return next(state);
}

InsnResult op_init_coroutine(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::InitCoroutine>(insn);
  state.reg(o.yield_reg).set_int(o.start_offset.as_offset_int());
  if (o.jump_on_definition.is_offset() && o.jump_on_definition.as_offset_int() == 0) return next(state);
  return jump(state, o.jump_on_definition);
}

InsnResult op_yield(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::Yield>(insn);
  if (vdbe_detail::run_yield(state.pc, vdbe_detail::RegisterFile::of(state), o)) return InsnFunctionStepResult::Step();
  return std::unexpected(NerthError::InternalError("Yield register is not an integer"));
}

InsnResult op_end_coroutine(const Program& program, ProgramState& state, const Insn& insn,
                            const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::EndCoroutine>(insn);
  Register& y = state.reg(o.yield_reg);
  ValueRef v = y.get_value();
  int64_t caller = v.is_integer() ? v.as_integer() - 1 : -1;
  const auto& insns = program.insns();
  if (caller < 0 || static_cast<size_t>(caller) >= insns.size() || !insns[caller].is<insn::Yield>())
    return std::unexpected(NerthError::InternalError("EndCoroutine: no Yield resumed this coroutine"));
  y.set_int(state.pc);
  return jump(state, insns[caller].get<insn::Yield>().end_offset);
}

// Runs the sub-program to its end as a nested statement; rows are discarded. Its state is kept per
// instruction so that a later row reuses it, and across pending I/O.
InsnResult op_program(const Program& program, ProgramState& state, const Insn& insn,
                      const std::shared_ptr<Pager>& pager) {
  const auto& o = ops<insn::Program>(insn);
  auto prepared = TRY(o.program.prepared_program());
  std::vector<SubprogramRun>& runs = state.extras().subprograms;
  auto it = std::find_if(runs.begin(), runs.end(), [&](const SubprogramRun& r) { return r.insn_addr == state.pc; });
  if (it == runs.end()) {
    SubprogramRun run;
    run.insn_addr = state.pc;
    runs.push_back(std::move(run));
    it = std::prev(runs.end());
  }
  SubprogramRun& run = *it;
  ConnectionCounters& conn = program.connection();
  if (!run.running) {
    // Sub-programs nest as deep as rows chain through triggers or cascading keys; the chain is cut
    // off before it exhausts the stack.
    if (state.subprogram_depth >= kMaxSubprogramDepth)
      return std::unexpected(NerthError::Raise(ResolveType::Abort, "too many levels of trigger recursion"));
    if (!run.state || run.program != prepared) {
      run.state = std::make_unique<ProgramState>(prepared->max_registers, prepared->cursor_count);
      run.program = prepared;
    } else {
      run.state->reset();
    }
    for (size_t k = 0; k < o.param_registers.size(); ++k)
      run.state->bind_at(k + 1, state.reg(o.param_registers[k]).value());
    // The sub-program shares the statement's undo log and immediate foreign-key counter.
    run.state->undo_active = state.undo_active;
    run.state->fk_immediate_violations = state.fk_immediate_violations;
    run.state->subprogram_depth = state.subprogram_depth + 1;
    run.saved_last_insert_rowid = conn.last_insert_rowid;
    run.saved_last_change = conn.last_change;
    run.running = true;
    if (prepared->trigger) conn.executing_triggers.push_back(prepared->trigger);
  }
  Program sub(prepared, program.connection_ptr());
  sub.set_dispatch(program.dispatch());
  for (;;) {
    IOCompletions io;
    auto r = sub.step(*run.state, pager, &io);
    if (r && *r == StepResult::IO) return InsnFunctionStepResult::IO(std::move(io));
    if (r && *r == StepResult::Row) continue;
    run.running = false;
    if (prepared->trigger && !conn.executing_triggers.empty()) conn.executing_triggers.pop_back();
    conn.last_insert_rowid = run.saved_last_insert_rowid;
    conn.last_change = run.saved_last_change;
    ProgramState& sub_state = *run.state;
    state.wrote = state.wrote || sub_state.wrote;
    state.undo_complete = state.undo_complete && sub_state.undo_complete;
    state.undo_other_complete = state.undo_other_complete && sub_state.undo_other_complete;
    state.undo_paged_gap = state.undo_paged_gap || sub_state.undo_paged_gap;
    for (auto& e : sub_state.undo) state.undo.push_back(std::move(e));
    sub_state.undo.clear();
    state.fk_immediate_violations = sub_state.fk_immediate_violations;
    for (auto& c : sub_state.cursors()) c.reset();
    if (!r) {
      if (r.error().is(NerthError::Kind::RaiseIgnore)) return jump(state, o.ignore_jump_target);
      return std::unexpected(std::move(r).error());
    }
    return next(state);
  }
}

// ---- Foreign-key counters and change count ----

InsnResult op_fk_counter(const Program& program, ProgramState& state, const Insn& insn,
                         const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::FkCounter>(insn);
  int64_t& counter = o.deferred ? program.connection().deferred_fk_violations : state.fk_immediate_violations;
  counter += o.increment_value;
  return next(state);
}

InsnResult op_fk_if_zero(const Program& program, ProgramState& state, const Insn& insn,
                         const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::FkIfZero>(insn);
  const ConnectionCounters& conn = program.connection();
  int64_t counter = o.deferred ? conn.deferred_fk_violations : state.fk_immediate_violations;
  if (!conn.foreign_keys_enabled || counter == 0) return jump(state, o.target_pc);
  return next(state);
}

InsnResult op_fk_check(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::FkCheck>(insn);
  const ConnectionCounters& conn = program.connection();
  // Inside a sub-program the statement that runs it judges the counter at its own end.
  if (program.prepared().is_subprogram) return next(state);
  int64_t counter = o.deferred ? conn.deferred_fk_violations : state.fk_immediate_violations;
  if (conn.foreign_keys_enabled && counter > 0)
    return std::unexpected(NerthError::ForeignKeyConstraint("immediate foreign key constraint failed"));
  return next(state);
}

// The row written earlier with the last-inserted rowid left alone becomes the last inserted, once
// the checks that could still fail the statement before any later write have passed.
InsnResult op_set_last_rowid(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = ops<insn::SetLastRowid>(insn);
  program.connection().last_insert_rowid = int_value(state.reg(o.reg).get_value());
  return next(state);
}

InsnResult op_reset_count(const Program& program, ProgramState& state, const Insn&, const std::shared_ptr<Pager>&) {
  ConnectionCounters& conn = program.connection();
  conn.last_change = state.n_change;
  conn.total_changes += state.n_change;
  state.n_change = 0;
  return next(state);
}

}  // namespace vantu::core
