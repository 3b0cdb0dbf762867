// Small helpers shared by the handler files: advancing the PC and the value readings the classic
// instructions use (truth of a value, integer of a value). Internal to the bytecode machine.
#pragma once

#include <optional>

#include "engine/numeric/numeric.hpp"
#include "engine/vdbe/execute.hpp"

namespace vantu::core::vdbe_detail {

inline InsnResult next(ProgramState& state) {
  ++state.pc;
  return InsnFunctionStepResult::Step();
}

inline InsnResult jump(ProgramState& state, BranchOffset target) {
  jump_to(state, target);
  return InsnFunctionStepResult::Step();
}

// The truth of a value: none for NULL; otherwise whether the value read as a number is non-zero.
inline std::optional<bool> truth(ValueRef v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_integer()) return v.as_integer() != 0;
  auto n = Numeric::from_value(v);
  return n && n->to_f64() != 0.0;
}

// The integer of a value as the classic integer conversion reads it: NULL is 0, floats truncate
// (saturating), text by its leading integer.
inline int64_t int_value(ValueRef v) {
  if (v.is_integer()) return v.as_integer();
  auto n = NullableInteger::from(v);
  return n.is_null() ? 0 : n.value();
}

// The operands of an instruction the dispatcher already matched.
template <class T>
const T& operands(const Insn& insn) {
  return insn.get<T>();
}

}  // namespace vantu::core::vdbe_detail

// Runs a resumable operation inside a handler: its error ends the statement, pending I/O returns
// IO from the handler (the PC stays, so the handler runs again once the I/O is done), and Done
// gives the value.
#define VDBE_IO(expr)                                                                  \
  ({                                                                                   \
    auto&& vdbe_io_r_ = (expr);                                                        \
    if (!vdbe_io_r_.has_value()) [[unlikely]]                                          \
      return ::std::unexpected(::std::move(vdbe_io_r_).error());                       \
    if (vdbe_io_r_->is_io())                                                           \
      return ::vantu::core::InsnFunctionStepResult::IO(::std::move(*vdbe_io_r_).take_io()); \
    ::std::move(*vdbe_io_r_).take();                                                   \
  })
