// Concat: the text of `lhs` followed by the text of `rhs` into `dest`; NULL when either is NULL.
// Numbers are written as their text form (a real as CAST AS TEXT writes it), blobs as their bytes.
#include <string>
#include <string_view>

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
  // Texts are read in place; the two parts are joined in a buffer kept for the next row (the
  // destination may be one of the operands), then copied into the destination's own buffer.
  // A blob's bytes are joined as they are, valid UTF-8 or not.
  const auto bytes_of = [](ValueRef v) {
    const std::span<const uint8_t> b = v.as_bytes();
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::string l_form, r_form;
  const std::string_view ls = l.is_numeric() ? std::string_view(l_form = functions::text_form(l)) : bytes_of(l);
  const std::string_view rs = r.is_numeric() ? std::string_view(r_form = functions::text_form(r)) : bytes_of(r);
  thread_local std::string joined;
  joined.assign(ls);
  joined.append(rs);
  const Result<void> set = state.reg(o.dest).set_text(joined);
  if (joined.capacity() > (size_t{1} << 20)) std::string().swap(joined);
  TRY(set);
  return next(state);
}

}  // namespace vantu::core
