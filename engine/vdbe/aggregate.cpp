// The per-function steps and finals of the built-in aggregates, and the AggStep/AggFinal/AggValue
// handlers that run them on accumulator registers.
#include "engine/vdbe/aggregate.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <typeinfo>
#include <fmt/format.h>

#include "engine/ext/functions.hpp"
#include "engine/functions/percentile.hpp"
#include "engine/json/ops.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/vdbe/aggregate_number.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/ordered_set.hpp"
#include "engine/vdbe/array.hpp"
#include "engine/vdbe/sorter/sort_key.hpp"

namespace vantu::core {

using Agg = AccumulatorFunc::Agg;
using agg_number::agg_step_number;
using agg_number::counts_rows;
using agg_number::is_number_agg;
using agg_number::kbn_step;
using agg_number::kbn_step_int;
using agg_number::kbn_step_real;
using agg_number::set_real;
using vdbe_detail::next;

namespace {

std::optional<percentile::Kind> percentile_kind(Agg f) {
  switch (f) {
    case Agg::Median: return percentile::Kind::Median;
    case Agg::Percentile: return percentile::Kind::Percentile;
    case Agg::PercentileCont: return percentile::Kind::PercentileCont;
    case Agg::PercentileDisc: return percentile::Kind::PercentileDisc;
    case Agg::StdDev: return percentile::Kind::StdDev;
    default: return std::nullopt;
  }
}

std::optional<OrderedSetKind> ordered_set_kind(Agg f) {
  switch (f) {
    case Agg::Mode: return OrderedSetKind::Mode;
    case Agg::OrderedPercentileCont: return OrderedSetKind::PercentileCont;
    case Agg::OrderedPercentileDisc: return OrderedSetKind::PercentileDisc;
    default: return std::nullopt;
  }
}

bool is_json_group(Agg f) {
  return f == Agg::JsonGroupArray || f == Agg::JsonbGroupArray || f == Agg::JsonGroupObject ||
         f == Agg::JsonbGroupObject;
}

}  // namespace

const char* AccumulatorFunc::name() const {
  switch (agg) {
    case Agg::Avg: return "avg";
    case Agg::Count: case Agg::Count0: return "count";
    case Agg::GroupConcat: return "group_concat";
    case Agg::Max: return "max";
    case Agg::Min: return "min";
    case Agg::Sum: return "sum";
    case Agg::Total: return "total";
    case Agg::RowNumber: return "row_number";
    case Agg::Median: return "median";
    case Agg::Percentile: return "percentile";
    case Agg::PercentileCont: return "percentile_cont";
    case Agg::PercentileDisc: return "percentile_disc";
    case Agg::StdDev: return "stddev";
    case Agg::JsonGroupArray: return "json_group_array";
    case Agg::JsonbGroupArray: return "jsonb_group_array";
    case Agg::JsonGroupObject: return "json_group_object";
    case Agg::JsonbGroupObject: return "jsonb_group_object";
    case Agg::ArrayAgg: return "array_agg";
    case Agg::Mode: return "mode";
    case Agg::OrderedPercentileCont: return "percentile_cont";
    case Agg::OrderedPercentileDisc: return "percentile_disc";
    case Agg::External: return "extension function";
  }
  return "?";
}

std::unique_ptr<AggContext> BuiltinAggContext::clone() const {
  auto c = std::make_unique<BuiltinAggContext>();
  c->num = num;
  c->best = best;
  c->text = text;
  c->payload = payload;
  c->bytes = bytes;
  return c;
}

std::string BuiltinAggContext::debug_string() const {
  std::string s = fmt::format("Builtin(n={}, sum={}:{}, c={}, approx={}, overflowed={}, best={}, text='{}', [", num.n,
                              static_cast<int>(num.kind), num.kind == NumberAcc::Sum::Integer ? double(num.i) : num.r,
                              num.c, num.approx, num.overflowed, best.debug_string(), text);
  for (size_t i = 0; i < payload.size(); ++i) s += (i ? ", " : "") + payload[i].debug_string();
  return s + "])";
}

namespace {

// Sets up an empty counting or summing accumulator of `f` (count, sum, total, avg, row_number).
// total starts from a real zero, sum from NULL. avg starts from an integer zero: its integer sum
// stays within 2^53 (see agg_step_number), so it is the very real the compensated sum would hold,
// with a compensation of zero.
[[gnu::always_inline]] inline void init_number_accumulator(Agg f, NumberAcc& num) {
  if (f == Agg::Total) num.kind = NumberAcc::Sum::Real;
  else if (f == Agg::Avg) num.kind = NumberAcc::Sum::Integer;
}

}  // namespace

void init_accumulator(Agg f, BuiltinAggContext& acc) {
  switch (f) {
    case Agg::Count: case Agg::Count0: case Agg::RowNumber: case Agg::Sum: case Agg::Max: case Agg::Min:
    case Agg::GroupConcat:
      return;
    case Agg::Total: case Agg::Avg: init_number_accumulator(f, acc.num); return;
    case Agg::ArrayAgg: acc.payload = {Value::integer(0)}; return;
    default: break;
  }
  if (auto k = percentile_kind(f)) {
    acc.payload = percentile::initial_payload(*k);
    return;
  }
  if (auto k = ordered_set_kind(f)) {
    acc.payload = ordered_set_initial_payload(*k);
    return;
  }
  if (is_json_group(f)) acc.payload = {Value::from_blob(std::span<const uint8_t>())};
}

namespace {

using SumKind = NumberAcc::Sum;

double sum_as_f64(const NumberAcc& a) {
  return a.kind == SumKind::Real ? a.r : a.kind == SumKind::Integer ? static_cast<double>(a.i) : 0.0;
}

void to_float(NumberAcc& a) {
  if (a.kind == SumKind::Integer) set_real(a, static_cast<double>(a.i));
}

}  // namespace

namespace agg_number {

void kbn_step_wide_int(NumberAcc& a, int64_t i) {
  int64_t r = i == INT64_MIN ? 0 : i % 16384;
  kbn_step(a, static_cast<double>(i - r));
  if (a.kind == SumKind::Null) return;
  kbn_step(a, static_cast<double>(r));
}

}  // namespace agg_number

namespace {

// A text or BLOB operand of sum/total, read as a number.
void text_sum(NumberAcc& a, std::string_view text, bool is_blob) {
  auto p = str_to_f64(text);
  if (!p) {
    if (a.approx) return;
    a.approx = true;
    if (a.kind == SumKind::Null) set_real(a, 0.0); else to_float(a);
    return;
  }
  // An integer text beyond the 64-bit range reads as the real it is closest to.
  const auto checked = str_to_i64_checked(text);
  if (p->is_real() || checked.overflowed()) {
    if (!a.approx) {
      a.approx = true;
      if (a.kind == SumKind::Null) set_real(a, 0.0); else to_float(a);
    }
    kbn_step(a, p->value);
    return;
  }
  const int64_t i = checked.clamped();
  if (!p->is_prefix() && !is_blob) {
    if (a.kind == SumKind::Null) {
      a.kind = SumKind::Integer;
      a.i = i;
    } else if (a.kind == SumKind::Integer) {
      int64_t r;
      if (__builtin_add_overflow(a.i, i, &r)) {
        to_float(a);
        a.approx = a.overflowed = true;
        kbn_step_int(a, i);
      } else {
        a.i = r;
      }
    } else {
      kbn_step_int(a, i);
    }
    return;
  }
  a.approx = true;
  if (a.kind == SumKind::Null) {
    set_real(a, static_cast<double>(i));
    return;
  }
  to_float(a);
  kbn_step_int(a, i);
}

Result<void> sum_step(Agg f, NumberAcc& a, const Value& in) {
  if (a.approx && a.kind == SumKind::Null) return {};
  if (in.is_null()) return {};
  if (in.is_float()) {
    a.approx = true;
    if (a.kind == SumKind::Null) set_real(a, in.as_float());
    else { to_float(a); kbn_step(a, in.as_float()); }
  } else if (in.is_integer()) {
    if (a.kind == SumKind::Null) {
      a.kind = SumKind::Integer;
      a.i = in.as_integer();
    } else if (a.kind == SumKind::Integer) {
      int64_t r;
      if (__builtin_add_overflow(a.i, in.as_integer(), &r)) {
        if (f == Agg::Sum) return make_error(NerthError::IntegerOverflow());
        to_float(a);
        kbn_step_int(a, in.as_integer());
      } else {
        a.i = r;
      }
    } else {
      kbn_step_int(a, in.as_integer());
    }
  } else if (in.is_text()) {
    text_sum(a, in.as_text(), false);
  } else {
    auto b = in.as_blob();
    text_sum(a, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), true);
  }
  return {};
}

Result<void> avg_step(NumberAcc& a, const Value& in) {
  if (in.is_null()) return {};
  if (a.kind == SumKind::Null) return {};
  if (in.is_float()) {
    kbn_step(a, in.as_float());
  } else if (in.is_integer()) {
    kbn_step_int(a, in.as_integer());
  } else {
    std::string_view text = in.is_text() ? in.as_text()
                                         : std::string_view(reinterpret_cast<const char*>(in.as_blob().data()),
                                                            in.as_blob().size());
    auto parsed = str_to_f64(text);
    if (parsed && !parsed->is_prefix() && !parsed->is_real() && in.is_text())
      kbn_step_int(a, str_to_i64_checked(text).clamped());
    else
      kbn_step(a, parsed ? parsed->value : 0.0);
  }
  int64_t n;
  if (__builtin_add_overflow(a.n, int64_t{1}, &n)) return make_error(NerthError::IntegerOverflow());
  a.n = n;
  return {};
}

// The result of a counting or summing accumulator.
[[gnu::always_inline]] inline Value number_final(Agg f, const NumberAcc& a) {
  switch (f) {
    case Agg::Sum:
      if (a.kind == SumKind::Null) return Value();
      if (a.kind == SumKind::Integer && !a.approx && !a.overflowed) return Value::integer(a.i);
      return Value::from_f64(sum_as_f64(a) + a.c);
    case Agg::Total:
      if (a.kind == SumKind::Null) return a.approx ? Value() : Value::from_f64(0.0);
      return Value::from_f64(sum_as_f64(a) + a.c);
    case Agg::Avg:
      if (a.n == 0 || a.kind == SumKind::Null) return Value();
      return Value::from_f64((sum_as_f64(a) + a.c) / static_cast<double>(a.n));
    default: return Value::integer(a.n);
  }
}

// number_final's result written into `dest` in place (no temporary value; NaN stores NULL alike).
[[gnu::always_inline]] inline void set_number_final(Agg f, const NumberAcc& a, Register& dest) {
  if (f >= Agg::Sum) {
    if (a.kind == SumKind::Null) {
      if (f == Agg::Total && !a.approx) dest.set_float(0.0);
      else dest.set_null();
    } else if (f == Agg::Sum && a.kind == SumKind::Integer && !a.approx && !a.overflowed) {
      dest.set_int(a.i);
    } else {
      dest.set_float(sum_as_f64(a) + a.c);
    }
  } else if (f == Agg::Avg) {
    if (a.n == 0 || a.kind == SumKind::Null) dest.set_null();
    else dest.set_float((sum_as_f64(a) + a.c) / static_cast<double>(a.n));
  } else {
    dest.set_int(a.n);
  }
}

}  // namespace

Result<void> agg_step(Agg f, BuiltinAggContext& acc, const Value& in, const Value& sep,
                      const std::optional<CollationSeq>& coll) {
  std::vector<Value>& p = acc.payload;
  if (auto k = percentile_kind(f)) {
    percentile::step(*k, p, in, sep);
    return {};
  }
  if (auto k = ordered_set_kind(f)) {
    ordered_set_step(*k, p, in, sep, coll);
    return {};
  }
  switch (f) {
    case Agg::JsonGroupArray:
    case Agg::JsonbGroupArray: {
      // Building on a copy keeps the accumulator whole when the value cannot be converted.
      const size_t before = acc.bytes.size();
      if (auto r = json::json_group_array_step(acc.bytes, in.as_ref()); !r) {
        acc.bytes.resize(before);
        return r;
      }
      return {};
    }
    case Agg::JsonGroupObject:
    case Agg::JsonbGroupObject: {
      const size_t before = acc.bytes.size();
      if (auto r = json::json_group_object_step(acc.bytes, in.as_ref(), sep.as_ref()); !r) {
        acc.bytes.resize(before);
        return r;
      }
      return {};
    }
    case Agg::ArrayAgg: {
      if (p.empty() || !p[0].is_integer())
        return make_error(NerthError::InternalError("array_agg count slot must be an integer"));
      p[0] = Value::integer(p[0].as_integer() + 1);
      p.push_back(in);
      return {};
    }
    case Agg::Count:
    case Agg::Count0:
    case Agg::RowNumber: {
      if (f == Agg::Count && in.is_null()) return {};
      int64_t n;
      if (__builtin_add_overflow(acc.num.n, int64_t{1}, &n)) return make_error(NerthError::IntegerOverflow());
      acc.num.n = n;
      return {};
    }
    case Agg::GroupConcat: {
      // The text grows in place; num.n tells whether a value came (the text may still be empty).
      if (in.is_null()) return {};
      // Texts are appended as they are; other values in their text form.
      const auto append = [&](const Value& v) {
        if (v.is_text()) acc.text.append(v.as_text());
        else acc.text += v.to_string();
      };
      if (acc.num.n != 0) append(sep);
      append(in);
      acc.num.n = 1;
      return {};
    }
    case Agg::Max:
    case Agg::Min: {
      if (in.is_null()) return {};
      if (acc.best.is_null()) {
        acc.best = in;
        return {};
      }
      auto ord = compare_with_collation(in.as_ref(), acc.best.as_ref(), coll);
      if (f == Agg::Max ? ord > 0 : ord < 0) acc.best = in;
      return {};
    }
    case Agg::Sum:
    case Agg::Total: return sum_step(f, acc.num, in);
    case Agg::Avg: return avg_step(acc.num, in);
    default: break;
  }
  return {};
}

Result<Value> agg_final(Agg f, const BuiltinAggContext* acc) {
  const std::vector<Value>* p = acc ? &acc->payload : nullptr;
  if (auto k = percentile_kind(f)) return percentile::finalize(*k, p);
  if (auto k = ordered_set_kind(f)) return ordered_set_final(*k, p);
  if (is_json_group(f)) {
    const bool object = f == Agg::JsonGroupObject || f == Agg::JsonbGroupObject;
    const bool jsonb = f == Agg::JsonbGroupArray || f == Agg::JsonbGroupObject;
    return json::json_group_finish(acc ? std::span<const uint8_t>(acc->bytes) : std::span<const uint8_t>(), object,
                                   jsonb);
  }
  if (!p) {
    if (f == Agg::Count || f == Agg::Count0 || f == Agg::RowNumber) return Value::integer(0);
    if (f == Agg::Total) return Value::from_f64(0.0);
    return Value();
  }
  if (is_number_agg(f)) return number_final(f, acc->num);
  const std::vector<Value>& v = *p;
  switch (f) {
    case Agg::ArrayAgg: {
      if (v.empty() || !v[0].is_integer() || v[0].as_integer() <= 0) return Value();
      const int64_t n = v[0].as_integer();
      if (static_cast<uint64_t>(n) > v.size() - 1)
        return make_error(NerthError::InternalError(
            fmt::format("ArrayAgg: count ({}) exceeds payload length ({})", n, v.size() - 1)));
      return values_to_record_blob(std::span(v).subspan(1, static_cast<size_t>(n)));
    }
    case Agg::GroupConcat: return acc->num.n != 0 ? Value::from_text(acc->text) : Value();
    case Agg::Max: case Agg::Min: return acc->best;
    default: break;
  }
  return Value();
}

namespace {

// The accumulator of an extension's aggregate. Copies of the register share the one state.
class ExternalAggContext final : public AggContext {
 public:
  explicit ExternalAggContext(std::shared_ptr<ext::AggAccumulator> a) : acc(std::move(a)) {}
  std::unique_ptr<AggContext> clone() const override { return std::make_unique<ExternalAggContext>(acc); }
  std::string debug_string() const override { return "ExternalAggState"; }
  std::shared_ptr<ext::AggAccumulator> acc;
};

InsnResult external_agg_step(ProgramState& state, const insn::AggStep& o, Register& acc) {
  const AccumulatorFunc& f = *o.func;
  if (o.col + f.external_argc > state.register_count())
    return std::unexpected(NerthError::InternalError(fmt::format("AggStep: argument registers from {} out of range", o.col)));
  if (acc.is_null()) acc.set_agg(std::make_unique<ExternalAggContext>(std::make_shared<ext::AggAccumulator>(f.external)));
  auto* ctx = acc.is_aggregate() ? dynamic_cast<ExternalAggContext*>(&acc.agg()) : nullptr;
  if (!ctx)
    return std::unexpected(NerthError::InternalError(
        fmt::format("AggStep: register {} does not hold an aggregate accumulator", o.acc_reg)));
  std::vector<Value> args;
  args.reserve(f.external_argc);
  for (uint32_t i = 0; i < f.external_argc; ++i) args.push_back(state.reg(o.col + i).get_value().to_owned());
  if (auto r = ctx->acc->step(args); !r) {
    // The extension's state is gone with the failed step.
    acc.set_null();
    return std::unexpected(r.error());
  }
  return next(state);
}

Result<Value> external_agg_final(const AccumulatorFunc& f, const Register& acc) {
  if (acc.is_null()) {
    // No row reached the group: the extension still gives the value of an empty one.
    ext::AggAccumulator empty(f.external);
    return empty.finalize();
  }
  const auto* ctx = acc.is_aggregate() ? dynamic_cast<const ExternalAggContext*>(&acc.agg()) : nullptr;
  VANTU_ASSERT(ctx != nullptr, "AggContext::compute_external() expected External, found {}", acc.debug_string());
  return ctx->acc->finalize();
}

}  // namespace

namespace {

// The input of count(*) and row_number, and the separator of the one-argument aggregates.
const Value kAggNoInput{};

// Buffers an accumulator keeps for its register's next group up to this size; larger ones are
// released with the group.
constexpr size_t kKeptAccumulatorBytes = 16 * 1024;

// Empties an accumulator whose group ended, so that the next group starts from it as from a new one.
[[gnu::always_inline]] inline void clear_accumulator(BuiltinAggContext& acc) {
  acc.num = NumberAcc{};
  if (!acc.best.is_null()) acc.best = Value();
  if (acc.text.capacity() > kKeptAccumulatorBytes) std::string().swap(acc.text);
  else acc.text.clear();
  if (acc.payload.capacity() > kKeptAccumulatorBytes / sizeof(Value)) std::vector<Value>().swap(acc.payload);
  else acc.payload.clear();
  if (acc.bytes.capacity() > kKeptAccumulatorBytes) std::vector<uint8_t>().swap(acc.bytes);
  else acc.bytes.clear();
}

// A new group's accumulator for register `reg`: the one its last group left, else a new one.
std::unique_ptr<AggContext> fresh_accumulator(ProgramState& state, uint32_t reg) {
  auto& spares = state.spare_accumulators;
  if (reg < spares.size() && spares[reg]) return std::move(spares[reg]);
  return std::make_unique<BuiltinAggContext>();
}

// The accumulator register `reg`'s last group left (emptied), set up for `f`, a counting or summing
// aggregate, and put in the register, which holds NULL; null, having done nothing, when that group
// left none.
AggContext* restart_number_accumulator(ProgramState& state, uint32_t reg, Agg f) {
  auto& spares = state.spare_accumulators;
  if (reg >= spares.size() || !spares[reg]) return nullptr;
  init_number_accumulator(f, static_cast<BuiltinAggContext&>(*spares[reg]).num);
  Register& acc = state.reg(reg);
  acc.set_agg(std::move(spares[reg]));
  return acc.agg_if_any();
}

// Keeps the built-in accumulator `ctx`, emptied, for register `reg`'s next group.
[[gnu::always_inline]] inline void keep_for_next_group(ProgramState& state, uint32_t reg,
                                                       std::unique_ptr<AggContext> ctx) {
  auto& spares = state.spare_accumulators;
  if (reg >= spares.size()) spares.resize(state.register_count());
  spares[reg] = std::move(ctx);
}

// Ends the group of the built-in accumulator in register `reg`: `result` takes its place and the
// accumulator, emptied, waits for the register's next group.
[[gnu::always_inline]] inline void finish_group(ProgramState& state, uint32_t reg, Value&& result) {
  std::unique_ptr<AggContext> ctx = state.reg(reg).take_agg(std::move(result));
  clear_accumulator(static_cast<BuiltinAggContext&>(*ctx));
  keep_for_next_group(state, reg, std::move(ctx));
}

// finish_group of a counting or summing accumulator: its result straight into the register. Only
// its number state is touched by its steps; the rest is emptied when anything is in it.
[[gnu::always_inline]] inline void finish_number_group(ProgramState& state, uint32_t reg, Agg f) {
  Register& r = state.reg(reg);
  std::unique_ptr<AggContext> ctx = r.take_agg(Value());
  auto& acc = static_cast<BuiltinAggContext&>(*ctx);
  set_number_final(f, acc.num, r);
  if (!acc.best.is_null() || !acc.text.empty() || !acc.payload.empty() || !acc.bytes.empty()) clear_accumulator(acc);
  else acc.num = NumberAcc{};
  keep_for_next_group(state, reg, std::move(ctx));
}

// The register's value: its own for a value register, else a copy made in `copy`.
const Value& value_of(const Register& r, std::optional<Value>& copy) {
  if (r.is_value()) return r.value();
  return copy.emplace(r.get_value().to_owned());
}

}  // namespace

namespace {

// Whether an accumulator is the built-in one, by its exact type (BuiltinAggContext is final). The
// type_info objects are mostly one and the same object, found equal without comparing their names.
bool is_builtin(const AggContext& ctx) {
  const std::type_info& t = typeid(ctx);
  return &t == &typeid(BuiltinAggContext) || t == typeid(BuiltinAggContext);
}

// Every step op_agg_step's fast path leaves: a group's first row, the other aggregates, arguments
// that are not plain numbers, the checks of the operands.
[[gnu::noinline]] InsnResult agg_step_general(ProgramState& state, const insn::AggStep& o) {
  const Agg f = o.func->agg;
  // count(*) and row_number read no argument register.
  const bool reads_input = !counts_rows(f);
  if (o.acc_reg >= state.register_count() ||
      (reads_input && (o.col == o.acc_reg || o.col >= state.register_count())))
    return std::unexpected(NerthError::InternalError(fmt::format(
        "AggStep: input register {} and accumulator register {} must be distinct", o.col, o.acc_reg)));
  Register& acc = state.reg(o.acc_reg);
  if (f == Agg::External) return external_agg_step(state, o, acc);
  if (acc.is_null()) {
    std::unique_ptr<AggContext> ctx = fresh_accumulator(state, o.acc_reg);
    init_accumulator(f, static_cast<BuiltinAggContext&>(*ctx));
    acc.set_agg(std::move(ctx));
  }
  // The exact type is checked by its type_info (BuiltinAggContext is final), far cheaper per row
  // than a dynamic_cast.
  if (!acc.is_aggregate() || !is_builtin(acc.agg()))
    return std::unexpected(NerthError::InternalError(
        fmt::format("AggStep: register {} does not hold an aggregate accumulator", o.acc_reg)));
  auto& ctx = static_cast<BuiltinAggContext&>(acc.agg());
  const Value& kNull = kAggNoInput;
  if (!reads_input) {
    if (agg_step_number(f, ctx.num, kNull)) return next(state);
    if (auto r = agg_step(f, ctx, kNull, kNull, state.current_collation); !r) return std::unexpected(r.error());
    return next(state);
  }
  if (const Register& r = state.reg(o.col); r.is_value() && !o.comparator && agg_step_number(f, ctx.num, r.value()))
    return next(state);
  // Arguments are read in place from value registers; only a record register is copied out.
  std::optional<Value> sep_copy, in_copy;
  const Value* sep = &kNull;
  if (o.func->takes_second_argument()) sep = &value_of(state.reg(o.delimiter), sep_copy);
  const Value& in = value_of(state.reg(o.col), in_copy);
  if (o.comparator && (f == Agg::Max || f == Agg::Min)) {
    // max and min of a custom-typed or array value: the type's order instead of the value order.
    Value& best = ctx.best;
    if (in.is_null()) return next(state);
    if (best.is_null()) {
      best = in.as_ref().to_owned();
      return next(state);
    }
    const SortComparator order = TRY(make_sort_comparator(*o.comparator));
    const std::strong_ordering ord = TRY((*order)(in.as_ref(), best.as_ref()));
    if (f == Agg::Max ? ord > 0 : ord < 0) best = in.as_ref().to_owned();
    return next(state);
  }
  if (auto r = agg_step(f, ctx, in, *sep, state.current_collation); !r) return std::unexpected(r.error());
  return next(state);
}

// The step of a built-in accumulator past its group's first row on a plain value: the counting and
// summing aggregates on a NULL or a number, max and min on two integers or two reals. False leaves
// the step to agg_step_general.
[[gnu::always_inline]] inline bool agg_step_fast(Agg f, BuiltinAggContext& acc, const Value& in) {
  if (f == Agg::Max || f == Agg::Min) {
    // Two integers or two reals: their order is the value order under any collation.
    Value& best = acc.best;
    if (in.is_integer() && best.is_integer()) {
      if (f == Agg::Max ? in.as_integer() > best.as_integer() : in.as_integer() < best.as_integer()) best = in;
      return true;
    }
    if (in.is_float() && best.is_float()) {
      if (f == Agg::Max ? in.as_float_raw() > best.as_float_raw() : in.as_float_raw() < best.as_float_raw())
        best = in;
      return true;
    }
    return false;
  }
  return agg_step_number(f, acc.num, in);
}

}  // namespace

InsnResult op_agg_step(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = insn.get<insn::AggStep>();
  // The steps of a plain scan here, without a call: the other paths' checks, register saves and
  // copies stay in agg_step_general.
  const Agg f = o.func->agg;
  const size_t regs = state.register_count();
  if (o.acc_reg < regs) [[likely]] {
    Register& acc_reg = state.reg(o.acc_reg);
    AggContext* ctx = acc_reg.agg_if_any();
    // A group's first row of a counting or summing aggregate: its register's accumulator from the
    // last group, emptied when that group ended, is set up again here (agg_step_general makes the
    // first one, and steps what this leaves).
    if (!ctx && acc_reg.is_null() && is_number_agg(f) &&
        (counts_rows(f) || (o.col < regs && o.col != o.acc_reg && !o.comparator)))
      ctx = restart_number_accumulator(state, o.acc_reg, f);
    if (ctx && &typeid(*ctx) == &typeid(BuiltinAggContext)) [[likely]] {
      auto& acc = *static_cast<BuiltinAggContext*>(ctx);
      if (counts_rows(f)) {
        if (agg_number::count_row(acc.num)) return next(state);
      } else if (o.col < regs && o.col != o.acc_reg && !o.comparator) {
        if (const Register& r = state.reg(o.col); r.is_value() && agg_step_fast(f, acc, r.value())) return next(state);
      }
    }
  }
  return agg_step_general(state, o);
}

InsnResult op_agg_final(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  uint32_t acc_reg, dest;
  const AccumulatorFunc* func;
  if (insn.opcode() == Opcode::AggFinal) {
    const auto& o = insn.get<insn::AggFinal>();
    acc_reg = dest = o.reg;
    func = o.func.get();
  } else if (insn.opcode() == Opcode::AggValue) {
    const auto& o = insn.get<insn::AggValue>();
    acc_reg = o.acc_reg;
    dest = o.dest_reg;
    func = o.func.get();
  } else {
    VANTU_PANIC("internal error: entered unreachable code: unexpected Insn {}", insn.name());
  }
  Register& acc = state.reg(acc_reg);
  // A result that replaces its accumulator (AggFinal) ends the group: the accumulator is kept for
  // the register's next group. AggValue reads a running value and leaves the accumulator stepping.
  const bool ends_group = acc_reg == dest;
  // A counting or summing accumulator: its value straight into the destination.
  if (AggContext* ctx = acc.agg_if_any(); ctx && is_number_agg(func->agg) && is_builtin(*ctx)) [[likely]] {
    if (ends_group) finish_number_group(state, acc_reg, func->agg);
    else set_number_final(func->agg, static_cast<const BuiltinAggContext&>(*ctx).num, state.reg(dest));
    return next(state);
  }
  Value result;
  if (func->agg == Agg::External) {
    // The extension's final consumes its state, so a running value cannot be read.
    if (insn.opcode() == Opcode::AggValue)
      return std::unexpected(NerthError::InternalError("AggValue on an extension aggregate"));
    auto r = external_agg_final(*func, acc);
    if (!r) return std::unexpected(r.error());
    result = std::move(*r);
  } else if (acc.is_null()) {
    auto r = agg_final(func->agg, nullptr);
    if (!r) return std::unexpected(r.error());
    result = std::move(*r);
  } else {
    VANTU_ASSERT(acc.is_aggregate() && typeid(acc.agg()) == typeid(BuiltinAggContext), "Unexpected value {} in AggFinal",
                 acc.debug_string());
    const auto* ctx = static_cast<const BuiltinAggContext*>(&acc.agg());
    auto r = agg_final(func->agg, ctx);
    if (!r) return std::unexpected(r.error());
    if (ends_group) {
      finish_group(state, acc_reg, std::move(*r));
      return next(state);
    }
    result = std::move(*r);
  }
  state.reg(dest).set_value(std::move(result));
  return next(state);
}

}  // namespace vantu::core
