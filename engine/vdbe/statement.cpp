// Statement stepping, reset, parameters, result description and re-preparation.
#include "engine/vdbe/statement.hpp"
#include "engine/vdbe/sequence_advance.hpp"

#include "engine/io/io.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/vdbe/explain.hpp"

namespace vantu::core {

namespace {

// The registers and cursor slots a run of `p` in `mode` needs.
std::pair<size_t, size_t> state_shape(const PreparedProgram& p, QueryMode mode) {
  switch (mode) {
    case QueryMode::Explain: return {8, 0};
    case QueryMode::ExplainQueryPlan: return {4, 0};
    case QueryMode::Normal: break;
  }
  return {p.max_registers, p.cursor_count};
}

}  // namespace

void StateDeleter::operator()(ProgramState* state) const noexcept {
  if (in_room) state->~ProgramState();
  else delete state;
}

Statement::Statement(Program program, std::shared_ptr<Pager> pager, QueryMode mode)
    : program_(std::move(program)), pager_(std::move(pager)), mode_(mode) {
  const auto [registers, cursors] = state_shape(program_.prepared(), mode);
  // The statement holds the program, so the room outlives the state (see ~Statement), and so do
  // the registers in the room after it.
  const PreparedProgram& prepared = program_.prepared();
  if (void* room = prepared.claim_state_room()) {
    Register* const register_room =
        registers <= prepared.state_room_registers() ? PreparedProgram::state_room_registers_at(room) : nullptr;
    state_ = {::new (room) ProgramState(registers, cursors, register_room), StateDeleter{true}};
  } else {
    state_ = {new ProgramState(registers, cursors), StateDeleter{false}};
  }
}

Result<StepResult> Statement::step() {
  if (phase_ == Phase::Finished) return StepResult::Done;
  if (mode_ != QueryMode::Normal) return step_explain();
  if (ConnectionCounters* c = conn(); c && c->interrupt_requested.load(std::memory_order_acquire)) {
    if (phase_ == Phase::Running) program_.abort(*state_, pager_, NerthError::Interrupt());
    end_run();
    phase_ = Phase::Finished;
    if (c->n_running_statements == 0) c->interrupt_requested.store(false, std::memory_order_release);
    return StepResult::Interrupt;
  }
  if (phase_ == Phase::Fresh) {
    const bool stale = owner_ ? owner_->statement_is_stale(program_)
                              : callbacks_ && callbacks_->hooks.is_stale && callbacks_->hooks.reprepare &&
                                    callbacks_->hooks.is_stale(program_);
    if (stale) TRY(reprepare());
  }
  for (int attempt = 0;; ++attempt) {
    auto r = step_program();
    if (!r && r.error().is(NerthError::Kind::SchemaUpdated) && can_reprepare() && attempt < kMaxReprepareRetries) {
      TRY(reprepare());
      continue;
    }
    if (!r && r.error().is(NerthError::Kind::Interrupt)) {
      // Stopped inside the run by the connection's interrupt request (step_program has rolled the
      // statement back and ended it): reported as at the start of a step.
      if (ConnectionCounters* c = conn(); c && c->n_running_statements == 0)
        c->interrupt_requested.store(false, std::memory_order_release);
      return StepResult::Interrupt;
    }
    if (!r && (r.error().is(NerthError::Kind::Busy) || r.error().is(NerthError::Kind::BusySnapshot))) {
      // The lock may come free: the statement starts again on its next step.
      state_->reset();
      phase_ = Phase::Fresh;
      return StepResult::Busy;
    }
    return r;
  }
}

void Statement::end_run() {
  ConnectionCounters* c = conn();
  if (!c) return;
  if (counted_running_) {
    --c->n_running_statements;
    counted_running_ = false;
  }
  if (state_->counted_active) {
    --c->n_active_statements;
    state_->counted_active = false;
  }
}

Result<StepResult> Statement::step(const Waker& waker) {
  auto r = step();
  // A completion that has already finished (or none at all: a yield) will never wake the caller:
  // wake it now, so a caller that waits for the waker steps again at once.
  if (r && *r == StepResult::IO && (!pending_.completion.has_inner() || pending_.completion.poll(waker).ready)) waker.wake();
  return r;
}

Result<StepResult> Statement::step_program() {
  if (phase_ == Phase::Fresh && conn() && !counted_running_) {
    ++conn()->n_running_statements;
    counted_running_ = true;
  }
  // The I/O the previous step waited for failed: so does the statement, as when the failure is
  // known at once. Stepping on would only issue the same I/O again (forever, if it keeps failing).
  Result<StepResult> r = StepResult::IO;
  if (phase_ == Phase::Running && pending_.completion.has_inner() && pending_.completion.finished() &&
      pending_.completion.get_error()) {
    r = make_error(NerthError::CompletionError(*pending_.completion.get_error()));
    pending_ = IOCompletions{};
  } else {
    phase_ = Phase::Running;
    row_count_ = 0;
    r = program_.step(*state_, pager_, &pending_);
  }
  if (!r) {
    program_.abort(*state_, pager_, r.error());
    n_change_ = state_->n_change;
    end_run();
    phase_ = Phase::Finished;
    return r;
  }
  switch (*r) {
    case StepResult::Row:
      row_start_ = state_->result_row_start;
      row_count_ = state_->result_row_count;
      break;
    case StepResult::Done:
      phase_ = Phase::Finished;
      n_change_ = state_->n_change;
      end_run();
      if (owner_) owner_->statement_finished(program_.prepared().sql);
      else if (callbacks_ && callbacks_->finished) callbacks_->finished(program_.prepared().sql);
      break;
    default: break;
  }
  return r;
}

Result<StepResult> Statement::step_explain() {
  phase_ = Phase::Running;
  row_count_ = 0;
  const PreparedProgram& p = program_.prepared();
  if (mode_ == QueryMode::Explain) {
    if (explain_pc_ >= p.insns.size()) {
      phase_ = Phase::Finished;
      return StepResult::Done;
    }
    auto row = explain_row(p, explain_pc_++);
    for (size_t i = 0; i < row.size(); ++i) state_->reg(i).set_value(std::move(row[i]));
    row_start_ = 0;
    row_count_ = 8;
    return StepResult::Row;
  }
  while (explain_pc_ < p.insns.size()) {
    const Insn& in = p.insns[explain_pc_++];
    if (!in.is<insn::Explain>()) continue;
    auto row = explain_query_plan_row(in.get<insn::Explain>());
    for (size_t i = 0; i < row.size(); ++i) state_->reg(i).set_value(std::move(row[i]));
    row_start_ = 0;
    row_count_ = 4;
    return StepResult::Row;
  }
  phase_ = Phase::Finished;
  return StepResult::Done;
}

Result<void> Statement::reset() {
  if (phase_ == Phase::Running && mode_ == QueryMode::Normal && conn()) {
    ConnectionCounters& c = *conn();
    // An unfinished write statement abandoned inside an explicit transaction keeps it from
    // committing; in auto-commit mode its transaction is rolled back.
    if (!c.autocommit && state_->wrote) c.rollback_only = true;
    // Page images the statement kept for its own failure go with it.
    if (!c.autocommit && state_->undo_active && pager_) (void)pager_->release_savepoint();
    if (c.autocommit) {
      if (state_->wrote || other_statements_active(c, *state_)) {
        program_.abort(*state_, pager_, NerthError::Interrupt());
      } else {
        // The last statement of an auto-commit transaction ends it; writes that finished
        // statements made while this one ran are committed.
        for (auto& cur : state_->cursors()) cur.reset();
        auto io = pager_ ? pager_->io() : nullptr;
        if (io) TRY(IOExt::block(*io, [&] { return program_.commit_txn(*state_, pager_, false); }));
      }
    }
  }
  if (conn()) {
    for (auto& cur : state_->cursors()) cur.reset();
    end_sequence_advance(*conn(), *state_);
  }
  end_run();
  state_->reset();
  pending_ = IOCompletions{};
  phase_ = Phase::Fresh;
  explain_pc_ = 0;
  row_count_ = 0;
  return {};
}

namespace {

// The refusal of parameter index 0: out of line, off the path of every bind.
[[gnu::cold, gnu::noinline]] Result<void> parameter_index_zero() {
  return std::unexpected(NerthError::InvalidArgument("parameter index must be at least 1"));
}

}  // namespace

Result<void> Statement::bind_at(size_t index, Value&& value) {
  if (index == 0) [[unlikely]] return parameter_index_zero();
  state_->bind_at(index, std::move(value));
  return {};
}

Result<void> Statement::bind_copy(size_t index, ValueRef value) {
  if (index == 0) [[unlikely]] return parameter_index_zero();
  return state_->bind_copy(index, value);
}

std::optional<size_t> Statement::parameter_index(std::string_view name) const {
  return program_.prepared().parameters.index_of(name);
}

size_t Statement::num_columns() const {
  switch (mode_) {
    case QueryMode::Explain: return kExplainColumnNames.size();
    case QueryMode::ExplainQueryPlan: return kExplainQueryPlanColumnNames.size();
    case QueryMode::Normal: break;
  }
  return program_.prepared().result_columns.size();
}

std::string Statement::get_column_name(size_t i) const {
  VANTU_ASSERT(i < num_columns(), "column index {} out of range", i);
  switch (mode_) {
    case QueryMode::Explain: return kExplainColumnNames[i];
    case QueryMode::ExplainQueryPlan: return kExplainQueryPlanColumnNames[i];
    case QueryMode::Normal: break;
  }
  return program_.prepared().result_columns[i].name;
}

std::optional<std::string> Statement::get_column_decltype(size_t i) const {
  if (mode_ != QueryMode::Normal || i >= num_columns()) return std::nullopt;
  return program_.prepared().result_columns[i].decltype_;
}

ValueRef Statement::row_value(size_t i) const {
  VANTU_ASSERT(i < row_count_, "row value pointer should be valid");
  const Register& r = state_->reg(row_start_ + i);
  if (!r.is_value()) VANTU_PANIC("internal error: entered unreachable code: a row should be formed of values only");
  return r.value().as_ref();
}

std::vector<Value> Statement::row_values() const {
  std::vector<Value> out;
  out.reserve(row_count_);
  for (size_t i = 0; i < row_count_; ++i) out.push_back(row_value(i).to_owned());
  return out;
}

Result<void> Statement::reprepare() {
  end_run();
  if (!can_reprepare()) return std::unexpected(NerthError::InternalError("statement cannot be re-prepared"));
  Program fresh = TRY(owner_ ? owner_->reprepare_statement(program_.prepared().sql)
                             : callbacks_->hooks.reprepare(program_.prepared().sql));
  const auto [registers, cursors] = state_shape(fresh.prepared(), mode_);
  std::unique_ptr<ProgramState, StateDeleter> state(new ProgramState(registers, cursors), StateDeleter{false});
  // Bound parameters carry over to the new program.
  const auto& params = state_->parameters();
  for (size_t i = 0; i < params.size(); ++i) state->bind_at(i + 1, params[i]);
  state->runs_again = state_->runs_again;
  // The old state may live in the old program's block: it ends first.
  state_ = std::move(state);
  program_ = std::move(fresh);
  phase_ = Phase::Fresh;
  explain_pc_ = 0;
  return {};
}

namespace {

// Steps until a row or the end, running I/O while pending; interrupt and busy map to errors.
Result<StepResult> step_blocking(Statement& stmt, IO& io, bool interrupt_as_busy) {
  for (;;) {
    StepResult r = TRY(stmt.step());
    switch (r) {
      case StepResult::IO: TRY(io.step()); continue;
      case StepResult::Interrupt:
        return std::unexpected(interrupt_as_busy ? NerthError::Busy() : NerthError::Interrupt());
      case StepResult::Busy: return std::unexpected(NerthError::Busy());
      case StepResult::Row:
      case StepResult::Done: return r;
    }
  }
}

}  // namespace

Result<void> run_ignore_rows(Statement& stmt, IO& io) {
  while (TRY(step_blocking(stmt, io, true)) == StepResult::Row) {
  }
  return {};
}

Result<std::vector<std::vector<Value>>> run_collect_rows(Statement& stmt, IO& io) {
  std::vector<std::vector<Value>> rows;
  while (TRY(step_blocking(stmt, io, true)) == StepResult::Row) rows.push_back(stmt.row_values());
  return rows;
}

Result<void> run_with_row_callback(Statement& stmt, IO& io, const std::function<Result<void>(Statement&)>& on_row) {
  while (TRY(step_blocking(stmt, io, false)) == StepResult::Row) TRY(on_row(stmt));
  return {};
}

Result<std::optional<std::vector<Value>>> run_one_step_blocking(Statement& stmt, IO& io) {
  if (TRY(step_blocking(stmt, io, false)) == StepResult::Row) return std::optional(stmt.row_values());
  return std::optional<std::vector<Value>>();
}

Result<IOResult<void>> run_with_row_callback_nonblock(Statement& stmt,
                                                      const std::function<Result<void>(Statement&)>& on_row) {
  for (;;) {
    StepResult r = TRY(stmt.step());
    switch (r) {
      case StepResult::IO: return IOResult<void>::IO(stmt.pending_io());
      case StepResult::Interrupt: return std::unexpected(NerthError::Interrupt());
      case StepResult::Busy: return std::unexpected(NerthError::Busy());
      case StepResult::Row: TRY(on_row(stmt)); continue;
      case StepResult::Done: return IOResult<void>::Done();
    }
  }
}

}  // namespace vantu::core
