// Concat: the text of `lhs` followed by the text of `rhs` into `dest`; NULL when either is NULL.
// Numbers are written as their text form (a real as CAST AS TEXT writes it), blobs as their bytes.
#include "engine/functions/scalar.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

InsnResult op_concat(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Concat>(insn);
  const ValueRef l = state.reg(o.lhs).get_value();
  const ValueRef r = state.reg(o.rhs).get_value();
  if (l.is_null() || r.is_null()) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  std::string text = functions::text_form(l);
  text += functions::text_form(r);
  TRY(state.reg(o.dest).set_text(text));
  return next(state);
}

}  // namespace vantu::core
