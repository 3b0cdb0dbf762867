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

// A handler's success result.
class InsnFunctionStepResult {
 public:
  enum class Kind : uint8_t { Done, IO, Row, Step };
  static InsnFunctionStepResult Done() { return InsnFunctionStepResult(Kind::Done); }
  static InsnFunctionStepResult Row() { return InsnFunctionStepResult(Kind::Row); }
  static InsnFunctionStepResult Step() { return InsnFunctionStepResult(Kind::Step); }
  static InsnFunctionStepResult IO(IOCompletions io) {
    InsnFunctionStepResult r(Kind::IO);
    r.io_ = std::move(io);
    return r;
  }
  Kind kind() const { return kind_; }
  bool is_step() const { return kind_ == Kind::Step; }
  IOCompletions& io() { return io_; }

 private:
  explicit InsnFunctionStepResult(Kind k) : kind_(k) {}
  Kind kind_;
  IOCompletions io_;
};

using InsnResult = Result<InsnFunctionStepResult>;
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
