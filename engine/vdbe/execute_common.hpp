// Small helpers shared by the handler files: advancing the PC and the value readings the classic
// instructions use (truth of a value, integer of a value). Internal to the bytecode machine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "engine/numeric/numeric.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/types/compare.hpp"
#include "engine/vdbe/aggregate.hpp"
#include "engine/vdbe/aggregate_number.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/in_list_set.hpp"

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

// The register file as a pointer and a count held in locals. A state's file is sized when the state
// is made and never resized, so the step loop takes them once per call, and the bounds checks of the
// bodies below do not reload the vector after each register write.
struct RegisterFile {
  Register* at;
  size_t count;
  static RegisterFile of(ProgramState& state) { return {state.registers().data(), state.register_count()}; }
  VANTU_HOT Register& operator[](size_t i) const {
    VANTU_ASSERT(i < count, "register index {} out of bounds (register file has {})", i, count);
    return at[i];
  }
};

// The bodies of the commonest instructions that neither fail nor wait, shared by their handlers and
// by the step loop, which runs them without a handler call. Each moves the program counter `pc` it is
// given: a handler's is the state's, the step loop's a local that it stores in the state only around
// a handler call, so that a run of these instructions neither loads nor stores it. Flattened, so that
// the register writes are inlined into them. run_yield answers false, having done nothing, when the
// yield is out of the ordinary (a yield register that is not an integer): its handler then runs.
[[gnu::always_inline, gnu::flatten]] inline void run_goto(uint32_t& pc, const insn::Goto& o) {
  pc = o.target_pc.as_offset_int();
}

[[gnu::always_inline, gnu::flatten]] inline void run_integer(uint32_t& pc, RegisterFile regs,
                                                            const insn::Integer& o) {
  regs[o.dest].set_int(o.value);
  ++pc;
}

// Gosub whose return register holds an integer already (from an earlier call): the address of the
// next instruction written over it, then the jump. False, having done nothing, for a register that
// holds anything else (the first call, mostly): its handler then writes the address.
[[gnu::always_inline, gnu::flatten]] inline bool run_gosub(uint32_t& pc, RegisterFile regs, const insn::Gosub& o) {
  int64_t* const at = regs[o.return_reg].int_slot();
  if (!at) return false;
  *at = int64_t{pc} + 1;
  pc = o.target_pc.as_offset_int();
  return true;
}

// Return to the address an integer register holds. False, having done nothing, for a register that
// holds anything else: its handler then falls through or reports it.
[[gnu::always_inline, gnu::flatten]] inline bool run_return(uint32_t& pc, RegisterFile regs, const insn::Return& o) {
  const int64_t* const at = regs[o.return_reg].int_slot();
  if (!at) return false;
  pc = static_cast<uint32_t>(*at);
  return true;
}

// The return-address register (through dest_end when given) starts NULL.
[[gnu::always_inline, gnu::flatten]] inline void run_begin_subrtn(uint32_t& pc, RegisterFile regs,
                                                                 const insn::BeginSubrtn& o) {
  const uint32_t end = o.dest_end.value_or(o.dest);
  for (uint32_t r = o.dest; r <= end; ++r) regs[r].set_null();
  ++pc;
}

// IsNull (kJumpIfNull) or NotNull: jumps when the register's NULL-ness is the one named.
template <bool kJumpIfNull, class T>
[[gnu::always_inline, gnu::flatten]] inline void run_null_jump(uint32_t& pc, RegisterFile regs, const T& o) {
  if (regs[o.reg].is_null() == kJumpIfNull) pc = o.target_pc.as_offset_int();
  else ++pc;
}

// InSet: a text (for a set of texts) or an integer (for a set of integers) jumps to found_pc or
// not_found_pc; any other value goes on to the list's chain of comparisons, the next instruction.
[[gnu::always_inline]] inline void run_in_set(uint32_t& pc, RegisterFile regs, const insn::InSet& o) {
  const ValueRef v = regs[o.reg].get_value();
  const InListSet& set = *o.set;
  if (set.kind() == InListSet::Kind::Text ? v.is_text() : v.is_integer()) {
    const bool found = set.kind() == InListSet::Kind::Text ? set.contains(v.as_text()) : set.contains(v.as_integer());
    pc = (found ? o.found_pc : o.not_found_pc).as_offset_int();
  } else {
    ++pc;
  }
}

// Adds a constant to an integer register where it lies (wrapping, as AddImm does). False, having
// done nothing, when the register holds anything else: its handler then converts it.
[[gnu::always_inline, gnu::flatten]] inline bool run_add_imm(uint32_t& pc, RegisterFile regs, const insn::AddImm& o) {
  int64_t* const n = regs[o.reg].int_slot();
  if (!n) return false;
  *n = static_cast<int64_t>(static_cast<uint64_t>(*n) + static_cast<uint64_t>(o.value));
  ++pc;
  return true;
}

// Decrements an integer register (the smallest integer stays) and jumps when it reaches zero. The
// integer is rewritten where it lies.
[[gnu::always_inline, gnu::flatten]] inline void run_decr_jump_zero(uint32_t& pc, RegisterFile regs,
                                                                   const insn::DecrJumpZero& o) {
  int64_t* const n = regs[o.reg].int_slot();
  if (!n || *n == INT64_MIN) {
    ++pc;
    return;
  }
  if (--*n == 0) pc = o.target_pc.as_offset_int();
  else ++pc;
}

enum class ArithOp : uint8_t { Add, Sub, Mul, Div };

// Two numbers without a detour through Numeric: integers unless they overflow (then floating point,
// as Numeric's checked operations do), floats otherwise; a NaN result stores NULL.
VANTU_HOT inline void number_op(ArithOp op, ValueRef a, ValueRef b, Register& dest) {
  if (a.is_integer() && b.is_integer()) {
    const int64_t x = a.as_integer(), y = b.as_integer();
    int64_t out;
    bool overflow;
    switch (op) {
      case ArithOp::Add: overflow = __builtin_add_overflow(x, y, &out); break;
      case ArithOp::Sub: overflow = __builtin_sub_overflow(x, y, &out); break;
      default: overflow = __builtin_mul_overflow(x, y, &out); break;
    }
    if (!overflow) {
      dest.set_int(out);
      return;
    }
  }
  const double x = a.is_integer() ? static_cast<double>(a.as_integer()) : a.as_float_raw();
  const double y = b.is_integer() ? static_cast<double>(b.as_integer()) : b.as_float_raw();
  double out;
  switch (op) {
    case ArithOp::Add: out = x + y; break;
    case ArithOp::Sub: out = x - y; break;
    default: out = x * y; break;
  }
  dest.set_float(out);
}

// Add, Subtract or Multiply (`op`, never Div) of two numbers, as the step loop runs it: the result
// into the destination. False, having done nothing, when an operand is not a number (NULL, text, a
// blob): the handler then reads them the general way.
template <class T>
[[gnu::always_inline]] inline bool run_number_op(uint32_t& pc, RegisterFile regs, const T& o, ArithOp op) {
  const ValueRef a = regs[o.lhs].get_value(), b = regs[o.rhs].get_value();
  if (!a.is_numeric() || !b.is_numeric()) return false;
  number_op(op, a, b, regs[o.dest]);
  ++pc;
  return true;
}

enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

[[gnu::always_inline]] inline bool satisfied(CmpOp op, std::strong_ordering o) {
  switch (op) {
    case CmpOp::Eq: return o == 0;
    case CmpOp::Ne: return o != 0;
    case CmpOp::Lt: return o < 0;
    case CmpOp::Le: return o <= 0;
    case CmpOp::Gt: return o > 0;
    case CmpOp::Ge: return o >= 0;
  }
  return false;
}

// The order of two numbers (neither is NaN), exact between integers and floats.
VANTU_HOT inline std::strong_ordering number_cmp(ValueRef a, ValueRef b) {
  if (a.is_integer() && b.is_integer()) return a.as_integer() <=> b.as_integer();
  // Two floats, or a float and an integer a double holds exactly (of magnitude at most 2^53, as a
  // REAL column's value against an integer constant), compare as doubles.
  const auto as_exact_double = [](ValueRef v, double& d) {
    if (v.is_float()) {
      d = v.as_float_raw();
      return true;
    }
    constexpr int64_t kExact = int64_t{1} << 53;
    const int64_t i = v.as_integer();
    d = static_cast<double>(i);
    return i >= -kExact && i <= kExact;
  };
  double x, y;
  if (as_exact_double(a, x) && as_exact_double(b, y))
    return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
  const auto num = [](ValueRef v) {
    return v.is_integer() ? Numeric::Integer(v.as_integer()) : Numeric::Float(NonNan::unchecked(v.as_float_raw()));
  };
  return Numeric::cmp(num(a), num(b));
}

// Eq, Ne, Lt, Le, Gt or Ge (`op`) of two numbers, which compare as they are under every affinity
// but TEXT's: jumps when the order satisfies `op`. False, having done nothing, for anything else
// (a NULL, a text, a blob, TEXT's affinity), which the handler compares the general way.
template <class T>
[[gnu::always_inline]] inline bool run_number_compare(uint32_t& pc, RegisterFile regs, const T& o, CmpOp op) {
  const ValueRef a = regs[o.lhs].get_value(), b = regs[o.rhs].get_value();
  if (!a.is_numeric() || !b.is_numeric() || o.flags.affinity_letter() == 'B') return false;
  if (satisfied(op, number_cmp(a, b))) pc = o.target_pc.as_offset_int();
  else ++pc;
  return true;
}

// If (`kJumpIfTrue`) or IfNot of a register holding an integer or NULL, as the step loop runs them:
// jumps when the integer is non-zero (If) or zero (IfNot), or for NULL when the instruction says so.
// False, having done nothing, for any other value, which the handler reads as a number.
template <bool kJumpIfTrue, class T>
[[gnu::always_inline]] inline bool run_if(uint32_t& pc, RegisterFile regs, const T& o) {
  const ValueRef v = regs[o.reg].get_value();
  bool take;
  if (v.is_integer()) take = (v.as_integer() != 0) == kJumpIfTrue;
  else if (v.is_null()) take = o.jump_if_null;
  else return false;
  if (take) pc = o.target_pc.as_offset_int();
  else ++pc;
  return true;
}

template <class W>
[[gnu::always_inline]] inline W load_big_endian(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return std::byteswap(w);
}

// compare_binary's order of two texts. When the shorter holds 4 to 16 bytes (codes, dates, names)
// their first and last words up to its length are compared here, read most significant byte first so
// that words order as their bytes do: the first word decides unless equal, and then the last one,
// which covers every byte after it (those both words hold being equal); equal words leave the
// lengths to decide. Other texts are compared by the call. Out of line: inlined into the step loop's
// six comparisons, it made the loop save more registers on every entry.
[[gnu::noinline]] inline std::strong_ordering compare_binary_short(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const auto by_words = [&]<class W>(W) -> std::optional<std::strong_ordering> {
    W x = load_big_endian<W>(a.data()), y = load_big_endian<W>(b.data());
    if (x == y) {
      x = load_big_endian<W>(a.data() + n - sizeof(W));
      y = load_big_endian<W>(b.data() + n - sizeof(W));
    }
    if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::nullopt;
  };
  if (n >= 8 && n <= 16) return by_words(uint64_t{}).value_or(a.size() <=> b.size());
  if (n >= 4 && n < 8) return by_words(uint32_t{}).value_or(a.size() <=> b.size());
  return compare_binary(a, b);
}

// Whether two texts under BINARY hold the same bytes, as compare_binary_short(a, b) == 0 answers
// without ordering them: up to 16 bytes are compared as their first and last words (or, below 4
// bytes, their first, middle and last bytes), which between them cover every byte; longer texts by
// memcmp. Eq and Ne of short codes (an IN list of two-letter codes, a flag, a status) take no call
// into memcmp this way. Out of line for the reason compare_binary_short is.
[[gnu::noinline]] inline bool equal_bytes_short(const char* a, const char* b, size_t n) {
  const auto by_words = [&]<class W>(W) {
    W x, y, u, v;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    std::memcpy(&u, a + n - sizeof u, sizeof u);
    std::memcpy(&v, b + n - sizeof v, sizeof v);
    return ((x ^ y) | (u ^ v)) == 0;
  };
  if (n < 4) return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
  if (n < 8) return by_words(uint32_t{});
  if (n <= 16) return by_words(uint64_t{});
  return std::memcmp(a, b, n) == 0;
}

[[gnu::always_inline]] inline bool equal_binary_short(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equal_bytes_short(a.data(), b.data(), a.size());
}

// Eq, Ne, Lt, Le, Gt or Ge (`op`) of two texts under BINARY and an affinity that converts no text
// (none, BLOB's or TEXT's: the comparisons the finished program marks kBinaryText), as the step
// loop compares them: jumps when their order satisfies `op`, ordered as the handler orders them
// (texts of different lengths are never equal). False, having done nothing, for anything else.
template <class T>
[[gnu::always_inline]] inline bool run_binary_text_compare(uint32_t& pc, RegisterFile regs, const T& o, CmpOp op) {
  const ValueRef a = regs[o.lhs].get_value(), b = regs[o.rhs].get_value();
  if (!a.is_text() || !b.is_text() || !o.flags.has_binary_text()) return false;
  bool take;
  if (op == CmpOp::Eq || op == CmpOp::Ne)
    take = equal_binary_short(a.as_text(), b.as_text()) == (op == CmpOp::Eq);
  else
    take = satisfied(op, compare_binary_short(a.as_text(), b.as_text()));
  if (take) pc = o.target_pc.as_offset_int();
  else ++pc;
  return true;
}

// Whether the affinity of letter `a` ('B' to 'E') leaves the register as it is: the common cases,
// told without the call that applies it (TEXT changes only a number; NUMERIC and INTEGER leave an
// integer, a NULL and a blob; REAL leaves a NULL, a blob and a real other than zero, whose sign it
// drops).
[[gnu::always_inline]] inline bool affinity_keeps(char a, const Register& r) {
  if (!r.is_value()) return true;
  const Value& v = r.value();
  switch (a) {
    case 'B': return !v.is_numeric();
    case 'C':
    case 'D': return v.is_integer() || v.is_null() || v.is_blob();
    case 'E': return v.is_null() || v.is_blob() || (v.is_float() && v.as_float_raw() != 0.0);
    default: return false;
  }
}

// An integer register becomes the real of the same value (a REAL column's value stored as an
// integer); any other register stays as it is.
[[gnu::always_inline, gnu::flatten]] inline void run_real_affinity(uint32_t& pc, RegisterFile regs,
                                                                  const insn::RealAffinity& o) {
  Register& r = regs[o.reg];
  if (const int64_t* n = r.int_slot()) r.set_float(static_cast<double>(*n));
  ++pc;
}

// CAST AS REAL of a text register: the number read from the text (0.0 for none) in its place, the
// text's buffer kept for the next row's (as op_cast does). Any other case answers false, having done
// nothing, for op_cast.
[[gnu::always_inline]] inline bool run_cast_text_to_real(uint32_t& pc, RegisterFile regs, const insn::Cast& o) {
  Register& r = regs[o.reg];
  if (o.affinity != Affinity::Real || !r.is_value() || !r.value().is_text()) return false;
  const auto f = str_to_f64(r.value().as_text());
  r.value_mut().assign_number_keeping_buffer(Value::from_f64(f ? f->value : 0.0), ProgramState::kKeptRunBufferBytes);
  ++pc;
  return true;
}

// NULL into one register (SoftNull), or into a run of them (Null). run_null answers false, having
// done nothing, while the run has row sets or record queues: one named by a register the NULL is
// written over ends with it, which op_null sees to.
[[gnu::always_inline, gnu::flatten]] inline void run_soft_null(uint32_t& pc, RegisterFile regs,
                                                              const insn::SoftNull& o) {
  regs[o.reg].set_null();
  ++pc;
}

[[gnu::always_inline, gnu::flatten]] inline bool run_null(const ProgramState& state, uint32_t& pc, RegisterFile regs,
                                                         const insn::Null& o) {
  if (!state.rowsets.empty() || !state.queues.empty()) return false;
  const uint32_t end = o.dest_end.value_or(o.dest);
  for (uint32_t r = o.dest; r <= end; ++r) regs[r].set_null();
  ++pc;
  return true;
}

// A text constant into a register. False when the text cannot be written (its handler then
// reports why).
[[gnu::always_inline, gnu::flatten]] inline bool run_string8(uint32_t& pc, RegisterFile regs, const insn::String8& o) {
  // A value register (a statement run again: its reset left the text's buffer with the NULL) takes
  // the text in line; a record register goes through set_text, which empties it first.
  Register& dest = regs[o.dest];
  if (dest.is_value()) [[likely]] {
    if (!dest.value_mut().assign_text(o.value)) return false;
  } else if (!dest.set_text(o.value)) {
    return false;
  }
  ++pc;
  return true;
}

// A bound parameter (1-based) into a register; one never bound reads as NULL. A text or blob is
// copied into the register's own buffer when it fits there (the buffer the register kept from the
// statement's last run), so that a statement run again and again with new bindings does not
// allocate and free a copy of each text on every run.
[[gnu::always_inline, gnu::flatten]] inline void run_variable(const ProgramState& state, uint32_t& pc,
                                                             RegisterFile regs, const insn::Variable& o) {
  const std::vector<Value>& bound = state.parameters();
  const size_t at = size_t(o.index) - 1;
  Register& dest = regs[o.dest];
  if (o.index == 0 || at >= bound.size()) dest.set_null();
  else if (dest.is_value()) [[likely]] dest.value_mut() = bound[at];
  else dest.set_value(bound[at]);
  ++pc;
}

[[gnu::always_inline, gnu::flatten]] inline bool run_yield(uint32_t& pc, RegisterFile regs,
                                                          const insn::Yield& o) {
  int64_t* const at = regs[o.yield_reg].int_slot();
  if (!at) return false;
  // The values a coroutine hands over carry no subtype.
  if (o.subtype_clear_count != 0) {
    const size_t start = o.subtype_clear_start_reg;
    VANTU_ASSERT(start + o.subtype_clear_count <= regs.count, "Yield registers out of bounds");
    for (uint32_t i = 0; i < o.subtype_clear_count; ++i) {
      Register& r = regs.at[start + i];
      if (r.is_value() && r.value().is_text()) r.value_mut().set_subtype(TextSubtype::Text);
    }
  }
  const auto dest = static_cast<uint32_t>(*at);
  *at = int64_t{pc} + 1;
  pc = dest;
  return true;
}

// The step of a counting or summing aggregate past its group's first row, as the step loop runs it:
// count(*) and row_number count the row; count, sum, total and avg take a NULL or a number as
// op_agg_step's own fast path does (the same steps, for the handler table tests use). False, having
// done nothing, for anything else (another aggregate, a group's first row, an accumulator of another
// kind, an argument that is no value or is a text, a count at its largest, an integer sum that
// would overflow), which op_agg_step takes. An argument register that is the accumulator's own
// holds no value, so it is left to op_agg_step with the rest; a comparator orders only max and min.
[[gnu::always_inline]] inline bool run_number_agg_step(uint32_t& pc, RegisterFile regs, const insn::AggStep& o) {
  const AccumulatorFunc::Agg f = o.func->agg;
  if (!agg_number::is_number_agg(f) || o.acc_reg >= regs.count) return false;
  AggContext* const ctx = regs.at[o.acc_reg].agg_if_any();
  if (!ctx || &typeid(*ctx) != &typeid(BuiltinAggContext)) return false;
  NumberAcc& acc = static_cast<BuiltinAggContext*>(ctx)->num;
  if (agg_number::counts_rows(f)) {
    if (!agg_number::count_row(acc)) return false;
  } else {
    if (o.col >= regs.count) return false;
    const Register& in = regs.at[o.col];
    if (!in.is_value() || !agg_number::agg_step_number(f, acc, in.value())) return false;
  }
  ++pc;
  return true;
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
