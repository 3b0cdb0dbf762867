// Sequences at run time: AddSequence, the read-next step (SequenceComputeNext), the current-value
// store (SetSequenceCurrval), the inner-transaction instructions that bracket every advance, and
// the arms of currval, setval and sequence_watermark_experimental that the Function instruction
// reaches.
//
// A sequence's durable state is the row of its backing table that the compiled code reads and
// rewrites; these handlers only compute, validate and remember. The connection's current values
// live in its counters, keyed by the lower-cased sequence name without a database qualifier.
//
// Invariants:
//   1. The next value never leaves [min_value, max_value]: past a bound a cycling sequence wraps
//      to the other bound, a non-cycling one fails and the backing row is left as it was.
//   2. Without a multi-version store (this build has none) every advance runs directly in the
//      statement's own transaction: the inner-transaction instructions report the direct path and
//      a committed status, and the allocation trackers do nothing. A rolled-back statement
//      therefore hands its values out again.
// Runs on the thread stepping the statement.
#include <fmt/format.h>

#include "engine/schema/objects.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

// The bare, lower-cased sequence name of a possibly qualified one: the text after its last ".".
std::string bare_sequence_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  return util::normalize_ident(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

Result<std::shared_ptr<const schema::Sequence>> lookup(const Program& program, std::optional<uint32_t> db,
                                                         std::string_view name) {
  const auto& find = program.connection().find_sequence;
  if (!find) return make_error(NerthError::ParseError(fmt::format("sequence \"{}\" does not exist", name)));
  return find(db, name);
}

bool is_hidden_autoincrement(std::string_view name) {
  return util::normalize_ident(name).starts_with(schema::AUTOINCREMENT_SEQUENCE_PREFIX);
}

}  // namespace

// The value a sequence hands out after (value, is_called), or its start when the backing table was
// empty; the limit error past a bound of a non-cycling sequence.
static Result<int64_t> sequence_next_value(const schema::Sequence& s, int64_t value, bool is_called, bool was_empty) {
  if (was_empty) return s.start;
  if (!is_called) return value;
  int64_t sum = 0;
  const bool overflow = __builtin_add_overflow(value, s.increment, &sum);
  const bool up = s.increment > 0;
  if (!overflow && (up ? sum <= s.max_value : sum >= s.min_value)) return sum;
  if (s.cycle) return up ? s.min_value : s.max_value;
  if (is_hidden_autoincrement(s.name)) return make_error(NerthError::DatabaseFull("database or disk is full"));
  return make_error(NerthError::DatabaseFull(
      fmt::format("nextval: reached {} value of sequence \"{}\"", up ? "maximum" : "minimum", s.name)));
}

InsnResult op_add_sequence(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::AddSequence>(insn);
  const auto& hook = program.connection().add_sequence;
  if (hook) {
    schema::Sequence s;
    s.name = o.name;
    s.start = o.start;
    s.increment = o.increment;
    s.min_value = o.min_value;
    s.max_value = o.max_value;
    s.cycle = o.cycle;
    TRY(hook(o.db, s));
  }
  return next(state);
}

InsnResult op_sequence_compute_next(const Program& program, ProgramState& state, const Insn& insn,
                                    const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceComputeNext>(insn);
  const ValueRef name = state.reg(o.seq_name_reg).get_value();
  if (!name.is_text()) return make_error(NerthError::InternalError("SequenceComputeNext: seq_name_reg must be text"));
  const bool was_empty = truth(state.reg(o.was_empty_reg).get_value()).value_or(false);
  int64_t value = 0;
  bool is_called = false;
  if (!was_empty) {
    const ValueRef v = state.reg(o.in_value_reg).get_value();
    if (!v.is_integer()) return make_error(NerthError::InternalError("SequenceComputeNext: in_value_reg must be integer"));
    value = v.as_integer();
    is_called = truth(state.reg(o.in_is_called_reg).get_value()).value_or(false);
  }
  const auto seq = TRY(lookup(program, o.db, bare_sequence_name(name.as_text())));
  const int64_t out = TRY(sequence_next_value(*seq, value, is_called, was_empty));
  state.reg(o.out_value_reg).set_int(out);
  return next(state);
}

InsnResult op_set_sequence_currval(const Program& program, ProgramState& state, const Insn& insn,
                                   const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SetSequenceCurrval>(insn);
  const ValueRef name = state.reg(o.seq_name_reg).get_value();
  const ValueRef value = state.reg(o.value_reg).get_value();
  if (!name.is_text() || !value.is_integer())
    return make_error(NerthError::InternalError("SetSequenceCurrval: expected a text name and an integer value"));
  program.connection().sequence_currvals[bare_sequence_name(name.as_text())] = value.as_integer();
  return next(state);
}

// No multi-version store: the advance runs in the statement's transaction (path 0, no saved
// outer transaction).
InsnResult op_sequence_begin_inner_tx(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceBeginInnerTx>(insn);
  state.reg(o.path_kind_reg).set_int(0);
  state.reg(o.saved_outer_reg).set_value(Value::from_blob({}));
  return next(state);
}

InsnResult op_sequence_commit_inner_tx(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SequenceCommitInnerTx>(insn);
  const ValueRef path = state.reg(o.path_kind_reg).get_value();
  if (!path.is_integer()) return make_error(NerthError::InternalError("SequenceCommitInnerTx: path_kind_reg must be integer"));
  if (!state.reg(o.saved_outer_reg).get_value().is_blob())
    return make_error(NerthError::InternalError("SequenceCommitInnerTx: saved_outer_reg must be blob"));
  if (path.as_integer() != 0)
    return make_error(NerthError::InternalError("SequenceCommitInnerTx: no inner transaction without a multi-version store"));
  state.reg(o.status_reg).set_int(0);
  return next(state);
}

InsnResult op_sequence_register_allocation(const Program&, ProgramState& state, const Insn&, const std::shared_ptr<Pager>&) {
  return next(state);
}

InsnResult op_sequence_track_allocation(const Program&, ProgramState& state, const Insn&, const std::shared_ptr<Pager>&) {
  return next(state);
}

// currval, setval and sequence_watermark_experimental; `args` are the call's argument values.
Result<Value> call_sequence_function(const Program& program, std::string_view fn, std::span<const ValueRef> args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : ValueRef::null(); };
  if (fn == "currval") {
    if (!arg(0).is_text()) return make_error(NerthError::ParseError("currval() requires a text argument"));
    const std::string_view name = arg(0).as_text();
    TRY(lookup(program, std::nullopt, name));
    const auto& map = program.connection().sequence_currvals;
    auto it = map.find(bare_sequence_name(name));
    if (it == map.end())
      return make_error(NerthError::ParseError(
          fmt::format("currval of sequence \"{}\" is not yet defined in this session", name)));
    return Value::integer(it->second);
  }
  if (fn == "setval") {
    if (!arg(0).is_text()) return make_error(NerthError::ParseError("setval() requires a text argument"));
    if (!arg(1).is_integer()) return make_error(NerthError::ParseError("setval() requires an integer value"));
    if (args.size() > 2 && !arg(2).is_integer())
      return make_error(NerthError::ParseError("setval() requires an integer is_called argument"));
    const auto seq = TRY(lookup(program, std::nullopt, arg(0).as_text()));
    const int64_t v = arg(1).as_integer();
    if (v < seq->min_value || v > seq->max_value)
      return make_error(NerthError::ParseError(fmt::format("setval: value {} is out of bounds for sequence \"{}\" ({}..{})", v,
                                                           seq->name, seq->min_value, seq->max_value)));
    return Value::integer(v);
  }
  if (fn == "sequence_watermark_experimental") {
    if (arg(0).is_null()) return Value();
    if (!arg(0).is_text())
      return make_error(NerthError::InternalError("sequence_watermark_experimental() argument must be TEXT"));
    TRY(lookup(program, std::nullopt, arg(0).as_text()));
    // The watermark is kept by the multi-version store, which this build does not have.
    return Value();
  }
  return make_error(
      NerthError::InternalError("ScalarFunc::NextVal handler should be unreachable under the disk-only sequence design"));
}

}  // namespace vantu::core
