// Concat: the text of `lhs` followed by the text of `rhs` into `dest`; NULL when either is NULL.
// Numbers are written as their text form (a real as CAST AS TEXT writes it), blobs as their bytes.
#include <charconv>
#include <string>
#include <string_view>

#include "engine/functions/scalar.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

std::string_view bytes_of(ValueRef v) {
  const std::span<const uint8_t> b = v.as_bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Concat with a number on either side, or a destination that is not a value.
[[gnu::noinline]] InsnResult concat_general(ProgramState& state, const insn::Concat& o, ValueRef l, ValueRef r) {
  // Integers are written on the stack, reals in their text form. A blob's bytes are joined as they
  // are, valid UTF-8 or not.
  char l_digits[24], r_digits[24];
  std::string l_form, r_form;
  const auto part = [](ValueRef v, char* digits, std::string& form) -> std::string_view {
    if (v.is_integer()) {
      const auto end = std::to_chars(digits, digits + 24, v.as_integer()).ptr;
      return std::string_view(digits, static_cast<size_t>(end - digits));
    }
    if (v.is_numeric()) return form = functions::text_form(v);
    return bytes_of(v);
  };
  const std::string_view ls = part(l, l_digits, l_form);
  const std::string_view rs = part(r, r_digits, r_form);
  Register& dest = state.reg(o.dest);
  if (!dest.is_value()) {
    // The destination's record or accumulator may be what an operand reads: it is replaced once
    // the text is built.
    Value joined;
    TRY(joined.assign_text_concat(ls, rs));
    dest.set_value(std::move(joined));
    return next(state);
  }
  TRY(dest.value_mut().assign_text_concat(ls, rs));
  return next(state);
}

}  // namespace

InsnResult op_concat(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Concat>(insn);
  const ValueRef l = state.reg(o.lhs).get_value();
  const ValueRef r = state.reg(o.rhs).get_value();
  if (l.is_null() || r.is_null()) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  // Texts and blobs are read in place, and the two parts are written straight into the
  // destination's buffer (or a new one with room to grow: the destination may be one of the
  // operands).
  Register& dest = state.reg(o.dest);
  if (!l.is_numeric() && !r.is_numeric() && dest.is_value()) [[likely]] {
    TRY(dest.value_mut().assign_text_concat(bytes_of(l), bytes_of(r)));
    return next(state);
  }
  return concat_general(state, o, l, r);
}

}  // namespace vantu::core
