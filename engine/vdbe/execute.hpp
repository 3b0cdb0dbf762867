// Instruction handlers: the handler signature, a handler's success result, and the declaration of
// every handler `op_<snake_name>` of the instruction table (insn_list.hpp). The handlers are
// defined by topic in execute_*.cpp files; the dispatch table in program.cpp reaches them by the
// instruction's discriminant.
//
// Handler contract:
//   1. On success a handler either advances `state.pc` itself (usually by one) and returns Step,
//      reports a row (Row, PC already past the instruction), reports the end (Done), or reports
//      pending I/O (IO) with the PC unchanged, so that the same instruction runs again once the
//      caller has driven the I/O; its progress then lives in `state.active_op`.
//   2. An error ends the statement.
//   3. Register indexes come from the compiler; an index outside the register file is fatal.
// Handlers run on the thread stepping the statement; they hold no state of their own.
#pragma once

#include <array>
#include <memory>

#include "engine/error.hpp"
#include "engine/types/io_result.hpp"
#include "engine/vdbe/insn.hpp"
#include "engine/vdbe/program_state.hpp"

namespace vantu::core {

namespace storage::pager {
class Pager;
}
using Pager = storage::pager::Pager;
class Program;

// What a handler tells the step loop, in one byte: go on (the handler moved the PC), a row is
// ready, the program is done, I/O is pending, or the statement failed. The detail of a failure
// (its NerthError) and of pending I/O (its completion) is not carried back: it is kept aside, per
// thread, by the out-of-line code that raises it, and the step loop takes it from there at once.
// So the common result is a register, and the handler bodies keep their plain
// `return std::unexpected(...)` / `TRY(...)` / `InsnFunctionStepResult::IO(...)` forms.
//
// The kept-aside detail belongs to the last result made on the thread: whoever receives a failing
// result reads `error()` (or passes the result on) before anything else can fail.
class InsnResult {
 public:
  enum class Kind : uint8_t { Step, Row, Done, IO, Error };

  static constexpr InsnResult Step() { return InsnResult(Kind::Step); }
  static constexpr InsnResult Row() { return InsnResult(Kind::Row); }
  static constexpr InsnResult Done() { return InsnResult(Kind::Done); }
  // Keeps the completion aside for the step loop.
  static InsnResult IO(IOCompletions io);

  // A failure: the error is kept aside for the step loop.
  [[gnu::cold]] InsnResult(std::unexpected<NerthError>&& e);       // NOLINT: implicit, as a Result's error is
  [[gnu::cold]] InsnResult(const std::unexpected<NerthError>& e);  // NOLINT

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_step() const { return kind_ == Kind::Step; }
  constexpr bool has_value() const { return kind_ != Kind::Error; }
  constexpr explicit operator bool() const { return has_value(); }
  // Reads the kind as a Result's value would be read (`r->kind()`).
  constexpr const InsnResult* operator->() const { return this; }
  constexpr InsnResult operator*() const { return *this; }

  // The error of a failing result (fatal for any other), kept aside where it was raised.
  NerthError& error() const&;
  NerthError&& error() const&&;
  // The completion of an IO result, kept aside where it was raised; taking it clears it.
  IOCompletions take_io() const;

 private:
  explicit constexpr InsnResult(Kind k) : kind_(k) {}
  Kind kind_;
};

// The name the handlers build their success results by.
using InsnFunctionStepResult = InsnResult;

using InsnFunction = InsnResult (*)(const Program& program, ProgramState& state, const Insn& insn,
                                    const std::shared_ptr<Pager>& pager);

#define VANTU_INSN_HANDLER_DECL(Name, snake, text, fields)                            \
  InsnResult op_##snake(const Program& program, ProgramState& state, const Insn& insn, \
                        const std::shared_ptr<Pager>& pager);
VANTU_INSN_LIST(VANTU_INSN_HANDLER_DECL, )
#undef VANTU_INSN_HANDLER_DECL

// Handlers by discriminant; a discriminant that names no instruction has a handler that fails
// loudly.
struct DispatchTable {
  std::array<InsnFunction, kOpcodeSlots> handlers;
  InsnFunction operator[](Opcode op) const { return handlers[static_cast<size_t>(op)]; }
  InsnFunction& operator[](Opcode op) { return handlers[static_cast<size_t>(op)]; }
};

// The handler of a discriminant in the machine's own table.
InsnFunction insn_function(Opcode op);

// Moves the PC to a jump target (always a resolved offset at run time).
inline void jump_to(ProgramState& state, BranchOffset target) { state.pc = target.as_offset_int(); }

// The result of handlers whose instruction belongs to a part of the engine not built yet.
InsnResult not_yet_available(const Insn& insn);

}  // namespace vantu::core
