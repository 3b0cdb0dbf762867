// Statement: a prepared program with its run state, stepped by its caller.
//
// States:
//   fresh --step--> running (Row or IO) --step--> ... --step--> finished (Done or error)
//     ^                                                              |
//     +---------------------------- reset ---------------------------+
// A step returns Row (the row is readable until the next step), Done, or IO: the statement
// waits for the completion in pending_io(); the caller drives the I/O back end and steps again,
// which re-runs the suspended instruction.
// Query modes: Normal runs the program; Explain returns one row per instruction (8 columns);
// ExplainQueryPlan one row per EXPLAIN QUERY PLAN node (4 columns); neither runs the program.
// Re-preparation: the statement's owner (the connection), or else the hooks, says when a program is
// stale and rebuilds it; before a step a stale program is rebuilt, and a step failing with
// SchemaUpdated is retried on a rebuilt program (a bounded number of times).
// Failure: a step that fails aborts the run (Program::abort rolls back what it did); a busy lock
// reports Busy and leaves the statement fresh, to be stepped again; an interrupt request of the
// connection stops the run the same way and reports Interrupt.
// Counters: a run adds itself to the connection's running statements at its first step and
// leaves them (and the active statements, which Transaction joined) at its end or reset.
// Bound parameters survive reset and re-preparation.
// Owned by its user; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

namespace storage::pager {
class Pager;
}
using Pager = storage::pager::Pager;
class IO;

// What the connection provides for re-preparing a statement.
struct ReprepareHooks {
  // True when the program must be rebuilt before stepping (built for another database, settings
  // generation or schema).
  std::function<bool(const Program&)> is_stale;
  // Builds the program again from the statement's SQL text.
  std::function<Result<Program>(std::string_view sql)> reprepare;
};

// The owner of a statement (the connection that prepared it), kept alive by the statement: asked
// before a run whether the program must be rebuilt, asked to rebuild it from the statement's SQL
// text, and told each time the program has run to its end. One object serves every statement of
// its owner, so preparing a statement builds no callbacks.
class StatementOwner {
 public:
  virtual bool statement_is_stale(const Program& program) = 0;
  virtual Result<Program> reprepare_statement(std::string_view sql) = 0;
  virtual void statement_finished(std::string_view sql) = 0;

 protected:
  ~StatementOwner() = default;
};

// Ends a statement's run state: frees its block, or only destroys it when it lives in the room of
// its program's block (see PreparedProgram::claim_state_room).
struct StateDeleter {
  bool in_room = false;
  void operator()(ProgramState* state) const noexcept;
};

class Statement {
 public:
  static constexpr int kMaxReprepareRetries = 5;

  // The first run state is made in the room of the program's block when the statement is the first
  // to claim it, else in a block of its own.
  Statement(Program program, std::shared_ptr<Pager> pager, QueryMode mode);
  // A state in the program's room goes before the program.
  ~Statement() { state_.reset(); }
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // One step: Row, Done or IO (with pending_io() holding the completion).
  Result<StepResult> step();
  // The same; on pending I/O the waker is attached to the completion the step waits for.
  Result<StepResult> step(const Waker& waker);
  IOCompletions& pending_io() { return pending_; }

  // Back to the fresh state; parameters are kept.
  Result<void> reset();

  // Parameters, 1-based. Index 0 is an InvalidArgument error.
  Result<void> bind_at(size_t index, Value&& value);
  Result<void> bind_at(size_t index, const Value& value) { return bind_at(index, Value(value)); }
  // Copies the value in, a text or blob into the buffer the parameter kept from its last binding
  // when it fits (ProgramState::bind_copy).
  Result<void> bind_copy(size_t index, ValueRef value);
  void clear_bindings() { state_->clear_bindings(); }
  std::optional<size_t> parameter_index(std::string_view name) const;
  size_t parameters_count() const { return program_.prepared().parameters.count(); }

  // Result description.
  size_t num_columns() const;
  std::string get_column_name(size_t i) const;
  std::optional<std::string> get_column_decltype(size_t i) const;

  // The current row after a step that reported Row: registers row_start() .. + row_size().
  size_t row_size() const { return row_count_; }
  uint32_t row_start() const { return row_start_; }
  ValueRef row_value(size_t i) const;
  std::vector<Value> row_values() const;

  // Rows changed by the last run.
  int64_t n_change() const { return n_change_; }

  QueryMode query_mode() const { return mode_; }
  const Program& program() const { return program_; }
  ProgramState& state() { return *state_; }
  void set_reprepare_hooks(ReprepareHooks hooks) { callbacks().hooks = std::move(hooks); }
  // The owner replaces the hooks; `keep` lives as long as the statement.
  void set_owner(std::shared_ptr<StatementOwner> owner, std::shared_ptr<void> keep = {}) {
    owner_ = std::move(owner);
    owner_keep_ = std::move(keep);
  }
  // Runs each time the program has run to its end, with the statement's SQL text.
  void set_finished_hook(std::function<void(std::string_view sql)> hook) { callbacks().finished = std::move(hook); }
  Result<void> reprepare();

 private:
  Result<StepResult> step_explain();
  Result<StepResult> step_program();
  bool can_reprepare() const { return owner_ || (callbacks_ && callbacks_->hooks.reprepare); }
  // The run is over (done, failed or reset): the connection's counters forget it.
  void end_run();
  ConnectionCounters* conn() const { return program_.connection_ptr().get(); }

  // Before the program: a move-assignment ends the old state while the old program's block, which
  // may hold it, is still there.
  std::unique_ptr<ProgramState, StateDeleter> state_;
  Program program_;
  std::shared_ptr<Pager> pager_;
  QueryMode mode_;
  IOCompletions pending_;
  // The hooks and the finished callback, in a block of their own made by the first call that sets
  // one: a connection's statements have an owner instead, and move and end without them.
  struct Callbacks {
    ReprepareHooks hooks;
    std::function<void(std::string_view sql)> finished;
  };
  Callbacks& callbacks() {
    if (!callbacks_) callbacks_ = std::make_unique<Callbacks>();
    return *callbacks_;
  }
  std::unique_ptr<Callbacks> callbacks_;
  std::shared_ptr<StatementOwner> owner_;
  std::shared_ptr<void> owner_keep_;
  enum class Phase : uint8_t { Fresh, Running, Finished } phase_ = Phase::Fresh;
  uint32_t explain_pc_ = 0;
  bool counted_running_ = false;
  uint32_t row_start_ = 0;
  uint32_t row_count_ = 0;
  int64_t n_change_ = 0;
};

// Blocking run helpers for the engine's own statements and for tests: pending I/O runs the back
// end's step() once and the statement is stepped again.
//   run_ignore_rows: to the end, rows discarded; interrupt and busy become Busy.
//   run_collect_rows: to the end, every row as owned values; interrupt and busy become Busy.
//   run_with_row_callback: to the end, the callback on every row (its first error ends the run);
//     interrupt becomes Interrupt, busy Busy.
//   run_one_step_blocking: one row (or none at the end), running I/O while pending.
Result<void> run_ignore_rows(Statement& stmt, IO& io);
Result<std::vector<std::vector<Value>>> run_collect_rows(Statement& stmt, IO& io);
Result<void> run_with_row_callback(Statement& stmt, IO& io, const std::function<Result<void>(Statement&)>& on_row);
Result<std::optional<std::vector<Value>>> run_one_step_blocking(Statement& stmt, IO& io);
// Without waiting: done, pending I/O (call again with the same statement once it finished), or the
// statement's or callback's error.
Result<IOResult<void>> run_with_row_callback_nonblock(Statement& stmt,
                                                      const std::function<Result<void>(Statement&)>& on_row);

}  // namespace vantu::core
