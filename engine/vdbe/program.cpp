// The step loop and the dispatch table of the bytecode machine.
//
// The table is indexed by the instruction's discriminant and built once, at compile time, from the
// instruction table; a discriminant that names no instruction reaches a handler that fails loudly.
// The loop allocates nothing per instruction.
#include "engine/vdbe/program.hpp"

#include <array>

#include "engine/vdbe/execute.hpp"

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

InsnFunction insn_function(Opcode op) {
  auto i = static_cast<size_t>(op);
  return i < kDispatch.handlers.size() ? kDispatch.handlers[i] : &op_unknown;
}

InsnResult not_yet_available(const Insn& insn) {
  return std::unexpected(
      NerthError::InternalError(fmt::format("instruction {} is not available yet", insn.name())));
}

Result<StepResult> Program::step(ProgramState& state, const std::shared_ptr<Pager>& pager,
                                 IOCompletions* pending) const {
  const std::vector<Insn>& insns = prepared_->insns;
  const size_t n = insns.size();
  const auto& handlers = dispatch_->handlers;
  for (;;) {
    if (state.pc >= n) [[unlikely]]
      return std::unexpected(NerthError::InternalError(fmt::format("program counter {} out of range", state.pc)));
    const Insn& insn = insns[state.pc];
    auto r = handlers[static_cast<size_t>(insn.opcode())](*this, state, insn, pager);
    if (!r) [[unlikely]]
      return std::unexpected(std::move(r).error());
    switch (r->kind()) {
      case InsnFunctionStepResult::Kind::Step: continue;
      case InsnFunctionStepResult::Kind::Row: return StepResult::Row;
      case InsnFunctionStepResult::Kind::Done: return StepResult::Done;
      case InsnFunctionStepResult::Kind::IO:
        if (pending) *pending = std::move(r->io());
        return StepResult::IO;
    }
  }
}

Result<IOResult<void>> Program::commit_txn(ProgramState&, const std::shared_ptr<Pager>&, bool) const {
  // Programs that touch no database have nothing to commit; committing through the pager comes
  // with the storage layer.
  if (prepared_->tx_mode == TransactionMode::None) return IOResult<void>::Done();
  return std::unexpected(NerthError::InternalError("transaction commit is not available yet"));
}

}  // namespace vantu::core
