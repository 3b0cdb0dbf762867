// Handlers of the constant and register instructions (Integer .. ResultRow) and of arithmetic,
// logic and comparison (Add .. Ge).
//
// Rules shared by these handlers:
//   1. Arithmetic operands are read with Numeric::from_value (text without a number is 0, a blob is
//      read as text); NULL in, or no number out (NaN, zero divisor), stores NULL.
//   2. Bitwise, shift and remainder operands are read with NullableInteger::from.
//   3. The truth of a value: NULL is unknown; otherwise the value read as a number is non-zero.
//   4. Comparisons convert copies of their operands by the affinity in the flags; registers are
//      never changed by a comparison.
// Each handler advances the PC by one unless it jumps; none waits for I/O.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/numeric/numeric.hpp"
#include "engine/util/numeric_text.hpp"
#include "engine/vdbe/array.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

namespace {

using namespace vdbe_detail;

template <class T>
const T& execute_arith_ops(const Insn& insn) {
  return insn.get<T>();
}

template <class T, class Fn>
InsnResult arithmetic(ProgramState& state, const Insn& insn, Fn&& fn, ArithOp op = ArithOp::Div) {
  const auto& o = insn.get<T>();
  const ValueRef a = state.reg(o.lhs).get_value(), b = state.reg(o.rhs).get_value();
  if (op != ArithOp::Div && a.is_numeric() && b.is_numeric()) [[likely]] {
    number_op(op, a, b, state.reg(o.dest));
    return next(state);
  }
  auto l = Numeric::from_value(a);
  auto r = Numeric::from_value(b);
  std::optional<Numeric> res;
  if (l && r) res = fn(*l, *r);
  Register& dest = state.reg(o.dest);
  if (res)
    dest.set_value(Value::numeric(*res));
  else
    dest.set_null();
  return next(state);
}

template <class T, class Fn>
InsnResult integer_op(ProgramState& state, const Insn& insn, Fn&& fn) {
  const auto& o = insn.get<T>();
  auto l = NullableInteger::from(state.reg(o.lhs).get_value());
  auto r = NullableInteger::from(state.reg(o.rhs).get_value());
  std::optional<int64_t> res;
  if (!l.is_null() && !r.is_null()) res = fn(l.value(), r.value());
  Register& dest = state.reg(o.dest);
  if (res)
    dest.set_int(*res);
  else
    dest.set_null();
  return next(state);
}

// Shift of a by b bits to the left (right when b is negative); amounts of 64 or more give 0, or -1
// for a negative value shifted right.
int64_t shift_left(int64_t a, int64_t b) {
  bool left = true;
  if (b < 0) {
    left = false;
    b = b < -64 ? 64 : -b;
  }
  if (b >= 64) return (left || a >= 0) ? 0 : -1;
  auto u = static_cast<uint64_t>(a);
  if (left) return static_cast<int64_t>(u << b);
  u >>= b;
  if (a < 0 && b > 0) u |= ~uint64_t{0} << (64 - b);
  return static_cast<int64_t>(u);
}

int64_t shift_right(int64_t a, int64_t b) {
  if (b == std::numeric_limits<int64_t>::min()) return shift_left(a, 64);
  return shift_left(a, -b);
}

// Every comparison the fast paths below leave: NULLs, conversions by affinity, blobs, arrays.
template <class T>
[[gnu::noinline]] InsnResult compare_and_jump_general(ProgramState& state, const T& o, CmpOp op) {
  const Register& lreg = state.reg(o.lhs);
  const Register& rreg = state.reg(o.rhs);
  ValueRef a = lreg.get_value();
  ValueRef b = rreg.get_value();
  if (a.is_null() || b.is_null()) {
    bool jump;
    if (o.flags.has_null_eq()) {
      // NULL equals NULL and differs from every value; the answer is never NULL.
      std::strong_ordering ord = (a.is_null() && b.is_null()) ? std::strong_ordering::equal
                                                               : std::strong_ordering::greater;
      jump = satisfied(op, ord);
    } else {
      jump = o.flags.has_jump_if_null();
    }
    if (jump)
      jump_to(state, o.target_pc);
    else
      ++state.pc;
    return InsnFunctionStepResult::Step();
  }
  const uint8_t letter = o.flags.affinity_letter();
  // Affinity conversion on copies ('A' and 0 mean none); only values that are not blobs change.
  std::optional<Value> ca, cb;
  if (letter > 'A' && letter <= 'E') {
    Affinity aff = affinity_from_char(static_cast<char>(letter));
    if (lreg.is_value() && !a.is_blob()) ca = affinity_convert_for_compare(aff, lreg.value());
    if (rreg.is_value() && !b.is_blob()) cb = affinity_convert_for_compare(aff, rreg.value());
    if (ca) a = ca->as_ref();
    if (cb) b = cb->as_ref();
  }
  std::strong_ordering ord = (a.is_text() && b.is_text())
                                 ? compare_text(o.collation.value_or(CollationSeq::Binary()), a.as_text(), b.as_text())
                                 : ValueRef::cmp(a, b);
  // Two blobs under the array flag compare element by element; a blob that does not decode as an
  // array keeps the ordinary comparison.
  if (o.flags.has_array_cmp() && a.is_blob() && b.is_blob()) {
    if (auto arr = compare_arrays(a.as_blob(), b.as_blob())) ord = *arr;
  }
  if (satisfied(op, ord))
    jump_to(state, o.target_pc);
  else
    ++state.pc;
  return InsnFunctionStepResult::Step();
}

template <class T>
VANTU_HOT inline InsnResult compare_and_jump(ProgramState& state, const Insn& insn, CmpOp op) {
  const auto& o = insn.get<T>();
  // Two numbers, as the step loop compares them.
  if (run_number_compare(state.pc, RegisterFile::of(state), o, op)) [[likely]]
    return InsnFunctionStepResult::Step();
  const ValueRef a = state.reg(o.lhs).get_value();
  const ValueRef b = state.reg(o.rhs).get_value();
  const uint8_t letter = o.flags.affinity_letter();
  // Two texts compare as they are under no affinity, BLOB's or TEXT's (no conversion applies to
  // them).
  if (a.is_text() && b.is_text() && letter <= 'B') {
    // Equality of two texts under BINARY (an IN list of constants is a chain of these): their
    // lengths, then their bytes, short ones compared in place.
    if ((op == CmpOp::Eq || op == CmpOp::Ne) && (!o.collation || o.collation->kind() == CollationSeq::Kind::Binary)) {
      const std::string_view x = a.as_text(), y = b.as_text();
      bool same = x.size() == y.size();
      if (same && x.size() <= 8) {
        for (size_t i = 0; i < x.size() && same; ++i) same = x[i] == y[i];
      } else if (same) {
        same = std::memcmp(x.data(), y.data(), x.size()) == 0;
      }
      if (same == (op == CmpOp::Eq))
        jump_to(state, o.target_pc);
      else
        ++state.pc;
      return InsnFunctionStepResult::Step();
    }
    const std::strong_ordering ord = compare_text(o.collation.value_or(CollationSeq::Binary()), a.as_text(), b.as_text());
    if (satisfied(op, ord))
      jump_to(state, o.target_pc);
    else
      ++state.pc;
    return InsnFunctionStepResult::Step();
  }
  return compare_and_jump_general(state, o, op);
}

}  // namespace

// ---- Constants and registers ----

InsnResult op_integer(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  vdbe_detail::run_integer(state.pc, vdbe_detail::RegisterFile::of(state), execute_arith_ops<insn::Integer>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_real(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Real>(insn);
  state.reg(o.dest).set_float(o.value);
  return next(state);
}

InsnResult op_string8(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::String8>(insn);
  TRY(state.reg(o.dest).set_text(o.value));
  return next(state);
}

InsnResult op_blob(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Blob>(insn);
  TRY(state.reg(o.dest).set_blob(o.value));
  return next(state);
}

InsnResult op_null(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Null>(insn);
  uint32_t end = o.dest_end.value_or(o.dest);
  for (uint32_t r = o.dest; r <= end; ++r) state.reg(r).set_null();
  // A row set or a record queue is named by its register: NULL written over the register ends it,
  // so the next RowSetAdd or QueuePush starts an empty one.
  if (!state.rowsets.empty())
    for (uint32_t r = o.dest; r <= end; ++r) state.rowsets.erase(r);
  std::erase_if(state.queues, [&](const auto& q) { return q.first >= o.dest && q.first <= end; });
  return next(state);
}

InsnResult op_soft_null(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  vdbe_detail::run_soft_null(state.pc, vdbe_detail::RegisterFile::of(state), execute_arith_ops<insn::SoftNull>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_variable(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  vdbe_detail::run_variable(state, state.pc, vdbe_detail::RegisterFile::of(state), execute_arith_ops<insn::Variable>(insn));
  return InsnFunctionStepResult::Step();
}

namespace {

// Copy of any registers: see op_copy.
[[gnu::noinline]] void copy_registers(ProgramState& state, const insn::Copy& o) {
  const size_t n = size_t{o.extra_amount} + 1;
  // A reference into a range that the same copy overwrites would outlive its bytes: overlapping
  // ranges are copied deep.
  if (o.shallow && (o.dst_reg + n <= o.src_reg || o.src_reg + n <= o.dst_reg)) {
    for (size_t i = 0; i < n; ++i) {
      const Register& src = state.reg(o.src_reg + i);
      Register& dst = state.reg(o.dst_reg + i);
      if (src.is_value() && dst.is_value()) {
        const Value& v = src.value();
        if (v.is_text()) dst.value_mut() = Value::from_static_text(v.as_text(), v.subtype());
        else dst.value_mut() = v;
      } else {
        dst = src;
      }
    }
    return;
  }
  // Copy in the order that never reads a register already overwritten.
  if (o.dst_reg <= o.src_reg) {
    for (size_t i = 0; i < n; ++i) state.reg(o.dst_reg + i) = state.reg(o.src_reg + i);
  } else {
    for (size_t i = n; i-- > 0;) state.reg(o.dst_reg + i) = state.reg(o.src_reg + i);
  }
}

}  // namespace

// Shallow (P5 = 1): a text is given to the destination as a reference to the source's bytes, not a
// copy of them; the program reads the destination only while the source keeps its value (an index
// key packed or sought right after the row's columns are read). Any other value is copied whole.
InsnResult op_copy(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Copy>(insn);
  if (o.extra_amount == 0) {
    // The commonest copy (a rowid or another number into the register a write reads it from): one
    // value over another, assigned in place (a number or a NULL is its three words); a shallow
    // text goes the general way, as do records and accumulators.
    const Register& src = state.reg(o.src_reg);
    Register& dst = state.reg(o.dst_reg);
    if (src.is_value() && dst.is_value() && !(o.shallow && src.value().is_text())) [[likely]] {
      if (&src != &dst) dst.value_mut() = src.value();
      return next(state);
    }
  }
  copy_registers(state, o);
  return next(state);
}

namespace {

// One register of a Move: `src`'s content into `dst`, `src` left NULL. A value over a value (a
// grouping's key moved on each new group) moves its fields alone.
[[gnu::always_inline]] inline void move_register(Register& src, Register& dst) {
  if (src.is_value() && dst.is_value()) [[likely]] {
    dst.value_mut() = std::move(src.value_mut());
    src.value_mut().assign_null();
    return;
  }
  dst = std::move(src);
  src.set_null();
}

}  // namespace

// The sources are left NULL (unless they are also destinations), as the classic instruction does.
InsnResult op_move(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Move>(insn);
  if (o.source_reg == o.dest_reg) return next(state);
  if (o.dest_reg < o.source_reg) {
    for (size_t i = 0; i < o.count; ++i) move_register(state.reg(o.source_reg + i), state.reg(o.dest_reg + i));
  } else {
    for (size_t i = o.count; i-- > 0;) move_register(state.reg(o.source_reg + i), state.reg(o.dest_reg + i));
  }
  return next(state);
}

// The register becomes an integer (NULL as 0, floats truncated, text by its leading integer) plus
// the constant, wrapping on overflow as the classic instruction does.
InsnResult op_add_imm(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::AddImm>(insn);
  if (vdbe_detail::run_add_imm(state.pc, vdbe_detail::RegisterFile::of(state), o)) return InsnFunctionStepResult::Step();
  Register& r = state.reg(o.reg);
  int64_t v = int_value(r.get_value());
  r.set_int(static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(o.value)));
  return next(state);
}

InsnResult op_mem_max(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::MemMax>(insn);
  int64_t a = int_value(state.reg(o.dest_reg).get_value());
  int64_t b = int_value(state.reg(o.src_reg).get_value());
  state.reg(o.dest_reg).set_int(a > b ? a : b);
  return next(state);
}

InsnResult op_zero_or_null(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::ZeroOrNull>(insn);
  bool null = state.reg(o.rg1).get_value().is_null() || state.reg(o.rg2).get_value().is_null();
  if (null)
    state.reg(o.dest).set_null();
  else
    state.reg(o.dest).set_int(0);
  return next(state);
}

// combined := LIMIT + OFFSET. As in the classic instruction, a LIMIT of zero or less (no rows, or no
// limit) and a sum that overflows give -1, and a negative OFFSET counts as 0.
InsnResult op_offset_limit(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::OffsetLimit>(insn);
  int64_t limit = int_value(state.reg(o.limit_reg).get_value());
  int64_t offset = int_value(state.reg(o.offset_reg).get_value());
  if (offset < 0) offset = 0;
  int64_t sum;
  if (limit <= 0 || __builtin_add_overflow(limit, offset, &sum)) sum = -1;
  state.reg(o.combined_reg).set_int(sum);
  return next(state);
}

InsnResult op_must_be_int(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::MustBeInt>(insn);
  Register& r = state.reg(o.reg);
  ValueRef v = r.get_value();
  std::optional<int64_t> as_int;
  if (v.is_integer()) {
    as_int = v.as_integer();
  } else if (v.is_float()) {
    double f = v.as_float_raw();
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && std::trunc(f) == f)
      as_int = static_cast<int64_t>(f);
  } else if (v.is_text()) {
    auto n = checked_cast_text_to_numeric(v.as_text(), true);
    if (n && n->is_integer()) as_int = n->as_integer();
  }
  if (as_int) {
    if (!v.is_integer()) r.set_int(*as_int);
    return next(state);
  }
  if (o.target_pc.is_offset() && o.target_pc.as_offset_int() != 0) {
    jump_to(state, o.target_pc);
    return InsnFunctionStepResult::Step();
  }
  // The classic instruction reports a type mismatch; this engine's error for it is a conversion
  // error with the classic text.
  return std::unexpected(NerthError::ConversionError("datatype mismatch"));
}

// An integer register becomes the float of the same value (used after reading REAL columns).
InsnResult op_real_affinity(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  vdbe_detail::run_real_affinity(state.pc, vdbe_detail::RegisterFile::of(state),
                                 execute_arith_ops<insn::RealAffinity>(insn));
  return InsnFunctionStepResult::Step();
}

InsnResult op_affinity(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Affinity>(insn);
  if (o.affinities.size() != o.count)
    return std::unexpected(NerthError::InternalError("Affinity: the length of affinities does not match the count"));
  if (o.count == 0) return next(state);
  (void)state.reg(o.start_reg + o.count - 1);  // bounds check of the whole run
  // Mostly every value has its column's type already (a bound integer for an INTEGER column, a text
  // for a TEXT one): those, and BLOB's letter, are passed over without the conversion's call.
  Register* const regs = state.registers().data() + o.start_reg;
  for (uint32_t i = 0; i < o.count; ++i) {
    const char a = o.affinities[i];
    if (a < 'B' || a > 'E') continue;
    if (!vdbe_detail::affinity_keeps(a, regs[i])) apply_affinity_char(regs[i], affinity_from_char(a));
  }
  return next(state);
}

InsnResult op_coll_seq(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::CollSeq>(insn);
  state.current_collation = o.collation;
  if (o.reg) state.reg(*o.reg).set_int(0);
  return next(state);
}

InsnResult op_result_row(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::ResultRow>(insn);
  VANTU_ASSERT(size_t{o.start_reg} + o.count <= state.register_count(), "result row registers out of bounds");
  state.result_row_start = o.start_reg;
  state.result_row_count = o.count;
  ++state.pc;
  return InsnFunctionStepResult::Row();
}

// ---- Arithmetic ----

InsnResult op_add(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return arithmetic<insn::Add>(
      state, insn, [](Numeric l, Numeric r) { return Numeric::checked_add(l, r); }, ArithOp::Add);
}
InsnResult op_subtract(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return arithmetic<insn::Subtract>(
      state, insn, [](Numeric l, Numeric r) { return Numeric::checked_sub(l, r); }, ArithOp::Sub);
}
InsnResult op_multiply(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return arithmetic<insn::Multiply>(
      state, insn, [](Numeric l, Numeric r) { return Numeric::checked_mul(l, r); }, ArithOp::Mul);
}
InsnResult op_divide(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return arithmetic<insn::Divide>(state, insn, [](Numeric l, Numeric r) { return Numeric::checked_div(l, r); });
}

// Integer remainder with the dividend's sign; a zero divisor gives NULL, and a divisor of -1 gives
// 0 (so the smallest integer does not overflow). The remainder is computed on the operands read as
// integers, but it is a real when either operand reads as a real number (7 % 1.5 is 1.0, '7.5' % 2
// is 1.0), as SQL's other arithmetic operators do.
InsnResult op_remainder(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = insn.get<insn::Remainder>();
  const ValueRef lv = state.reg(o.lhs).get_value();
  const ValueRef rv = state.reg(o.rhs).get_value();
  auto l = NullableInteger::from(lv);
  auto r = NullableInteger::from(rv);
  Register& dest = state.reg(o.dest);
  if (l.is_null() || r.is_null() || r.value() == 0) {
    dest.set_null();
    return next(state);
  }
  const int64_t rem = r.value() == -1 ? 0 : l.value() % r.value();
  auto real = [](const ValueRef& v) {
    auto n = Numeric::from_value(v);
    return n && n->is_float();
  };
  if (real(lv) || real(rv))
    dest.set_float(static_cast<double>(rem));
  else
    dest.set_int(rem);
  return next(state);
}

InsnResult op_bit_and(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return integer_op<insn::BitAnd>(state, insn, [](int64_t a, int64_t b) -> std::optional<int64_t> { return a & b; });
}
InsnResult op_bit_or(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return integer_op<insn::BitOr>(state, insn, [](int64_t a, int64_t b) -> std::optional<int64_t> { return a | b; });
}
InsnResult op_shift_left(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return integer_op<insn::ShiftLeft>(state, insn, [](int64_t a, int64_t b) -> std::optional<int64_t> { return shift_left(a, b); });
}
InsnResult op_shift_right(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return integer_op<insn::ShiftRight>(state, insn, [](int64_t a, int64_t b) -> std::optional<int64_t> { return shift_right(a, b); });
}

InsnResult op_bit_not(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::BitNot>(insn);
  auto v = NullableInteger::from(state.reg(o.reg).get_value());
  if (v.is_null())
    state.reg(o.dest).set_null();
  else
    state.reg(o.dest).set_int(~v.value());
  return next(state);
}

// ---- Logic ----

InsnResult op_and(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::And>(insn);
  auto a = truth(state.reg(o.lhs).get_value());
  auto b = truth(state.reg(o.rhs).get_value());
  Register& dest = state.reg(o.dest);
  if ((a && !*a) || (b && !*b))
    dest.set_int(0);
  else if (!a || !b)
    dest.set_null();
  else
    dest.set_int(1);
  return next(state);
}

InsnResult op_or(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Or>(insn);
  auto a = truth(state.reg(o.lhs).get_value());
  auto b = truth(state.reg(o.rhs).get_value());
  Register& dest = state.reg(o.dest);
  if ((a && *a) || (b && *b))
    dest.set_int(1);
  else if (!a || !b)
    dest.set_null();
  else
    dest.set_int(0);
  return next(state);
}

InsnResult op_not(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::Not>(insn);
  auto a = truth(state.reg(o.reg).get_value());
  if (!a)
    state.reg(o.dest).set_null();
  else
    state.reg(o.dest).set_int(*a ? 0 : 1);
  return next(state);
}

// dest := (truth of reg, NULL counting as null_value) XOR invert, as an integer 0 or 1.
InsnResult op_is_true(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = execute_arith_ops<insn::IsTrue>(insn);
  auto a = truth(state.reg(o.reg).get_value());
  bool v = a ? *a : o.null_value != 0;
  state.reg(o.dest).set_int((v != o.invert) ? 1 : 0);
  return next(state);
}

// ---- Comparison ----

InsnResult op_eq(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return compare_and_jump<insn::Eq>(state, insn, CmpOp::Eq);
}
InsnResult op_ne(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return compare_and_jump<insn::Ne>(state, insn, CmpOp::Ne);
}
// The membership test of a constant IN list of texts or of integers, ahead of the list's chain of
// comparisons (see run_in_set). The compiler makes the set only where the chain compares such a
// value with each element by its bytes or its value alone.
InsnResult op_in_set(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  run_in_set(state.pc, RegisterFile::of(state), insn.get<insn::InSet>());
  return InsnFunctionStepResult::Step();
}

InsnResult op_lt(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return compare_and_jump<insn::Lt>(state, insn, CmpOp::Lt);
}
InsnResult op_le(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return compare_and_jump<insn::Le>(state, insn, CmpOp::Le);
}
InsnResult op_gt(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return compare_and_jump<insn::Gt>(state, insn, CmpOp::Gt);
}
InsnResult op_ge(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  return compare_and_jump<insn::Ge>(state, insn, CmpOp::Ge);
}

}  // namespace vantu::core
