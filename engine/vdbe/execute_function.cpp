// The Function instruction: calls one scalar function the compiler resolved (a built-in, a math
// function or an extension's), reading its arguments from `arg_count` registers from `start_reg`
// and writing the result into `dest`; and the Cast instruction, which converts one register in
// place. Aggregates and window functions have their own instructions.
//
// Every arm:
//   1. reads only the call's own argument registers; an optional argument is read only when the
//      call has it, and a missing one the compiler let through reads as NULL;
//   2. writes `dest` only after every check passed, so an error leaves it as it was;
//   3. advances the PC by one on success and leaves it on an error.
// Runs on the thread stepping the statement; keeps no state between executions except the run's
// clock reading in ProgramState and the thread's analysed LIKE and GLOB patterns (found by their
// bytes, so they never answer for another pattern).
#include <array>

#include <fmt/format.h>

#include "engine/ext/functions.hpp"
#include "engine/fts/functions.hpp"
#include "engine/functions/datetime.hpp"
#include "engine/functions/math.hpp"
#include "engine/functions/pattern.hpp"
#include "engine/functions/printf.hpp"
#include "engine/functions/regexp.hpp"
#include "engine/functions/scalar.hpp"
#include "engine/functions/stat_accum.hpp"
#include "engine/functions/string.hpp"
#include "engine/functions/type_helpers.hpp"
#include "engine/io/io.hpp"
#include "engine/json/ops.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/vdbe/array.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"
#include "engine/vector/functions.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using functions::Func;
using functions::MathFunc;
using functions::ScalarFunc;

namespace {

// The JSON and vector modules number their functions in catalogue order; the arms below cast across.
static_assert(static_cast<int>(functions::JsonFunc::JsonQuote) + 1 == json::kJsonFuncCount);
static_assert(static_cast<int>(functions::JsonFunc::JsonPretty) == static_cast<int>(json::JsonFunc::JsonPretty));
static_assert(static_cast<int>(functions::JsonFunc::JsonArrowShiftExtract) ==
              static_cast<int>(json::JsonFunc::JsonArrowShiftExtract));
static_assert(static_cast<int>(functions::VectorFunc::VectorSlice) + 1 == vector::kVectorFuncCount);
static_assert(static_cast<int>(functions::VectorFunc::VectorDistanceDot) ==
              static_cast<int>(vector::VectorFunc::VectorDistanceDot));

NerthError internal(std::string t) { return NerthError::InternalError(std::move(t)); }

// The arguments of one call, read from their registers.
class Args {
 public:
  Args(const ProgramState& state, uint32_t start, uint32_t count) : state_(state), start_(start), count_(count) {}
  uint32_t count() const { return count_; }
  // Argument i, or NULL past the call's arguments.
  ValueRef operator[](uint32_t i) const { return i < count_ ? state_.reg(start_ + i).get_value() : ValueRef::null(); }
  std::optional<ValueRef> optional(uint32_t i) const {
    return i < count_ ? std::optional<ValueRef>(state_.reg(start_ + i).get_value()) : std::nullopt;
  }
  std::vector<ValueRef> all() const { return state_.registers_to_ref_values(start_, count_); }
  // The views of all arguments: in `small` for a call of a few arguments (no allocation), in
  // `spill` for a longer one.
  std::span<const ValueRef> all(std::array<ValueRef, 8>& small, std::vector<ValueRef>& spill) const {
    if (count_ > small.size()) {
      spill = all();
      return spill;
    }
    for (uint32_t i = 0; i < count_; ++i) small[i] = (*this)[i];
    return std::span<const ValueRef>(small.data(), count_);
  }
  std::vector<Value> owned() const {
    std::vector<Value> out;
    out.reserve(count_);
    for (uint32_t i = 0; i < count_; ++i) out.push_back((*this)[i].to_owned());
    return out;
  }

 private:
  const ProgramState& state_;
  uint32_t start_, count_;
};

Result<void> expect_count(uint32_t got, uint32_t want) {
  if (got != want) return make_error(internal(fmt::format("expected {} argument(s), got {}", want, got)));
  return {};
}

functions::datetime::StatementClock clock_of(ProgramState& state) {
  if (!state.now_unix_ms) state.now_unix_ms = functions::datetime::StatementClock::read().unix_ms;
  return {*state.now_unix_ms};
}

// Text of a pattern-function argument: a text as is (not copied), any other value by its CAST AS
// TEXT, made in `holder`.
std::string_view pattern_text(ValueRef v, std::string& holder) {
  if (v.is_text()) return v.as_text();
  holder = functions::text_form(v);
  return holder;
}

// The LIKE and GLOB patterns of the thread's latest calls, analysed: a statement matching one
// pattern against every row analyses it once.
functions::PatternCache& pattern_cache() {
  thread_local functions::PatternCache cache;
  return cache;
}

Result<Value> like_or_glob(ScalarFunc f, const Args& a) {
  if (f == ScalarFunc::Glob && a.count() != 2)
    return make_error(NerthError::ParseError("wrong number of arguments to function GLOB()"));
  const ValueRef pattern = a[0], subject = a[1];
  // The escape is read first: a malformed one fails even where the pattern or the text is NULL.
  std::optional<char32_t> escape;
  if (f == ScalarFunc::Like && a.count() == 3) {
    const ValueRef e = a[2];
    if (e.is_null()) return Value();
    std::string held;
    const std::string_view es = pattern_text(e, held);
    // Exactly one character.
    Value len = functions::exec_length(ValueRef::text(es));
    if (es.empty() || es.find('\0') != std::string::npos || len.as_integer() != 1)
      return make_error(NerthError::Constraint("ESCAPE expression must be a single character"));
    Value code = functions::exec_unicode(ValueRef::text(es));
    escape = static_cast<char32_t>(code.as_integer());
  }
  if (pattern.is_null() || subject.is_null()) return Value();
  std::string p_held, t_held;
  const std::string_view p = pattern_text(pattern, p_held), t = pattern_text(subject, t_held);
  const bool m = TRY(pattern_cache().matches(p, f == ScalarFunc::Glob, escape, t));
  return Value::integer(m ? 1 : 0);
}

Result<Value> from_optional(std::optional<Value> v) { return v ? std::move(*v) : Value(); }

// The value of a scalar built-in; `pager` gives the random source.
Result<Value> call_scalar(ScalarFunc f, const Args& a, ProgramState& state, const Program& program,
                          const std::shared_ptr<Pager>& pager) {
  namespace fx = functions;
  using S = ScalarFunc;
  switch (f) {
    case S::Abs: return fx::exec_abs(a[0]);
    case S::Upper: return from_optional(fx::exec_upper(a[0]));
    case S::Lower: return from_optional(fx::exec_lower(a[0]));
    case S::Length: return fx::exec_length(a[0]);
    case S::OctetLength: return fx::exec_octet_length(a[0]);
    case S::Sign: return from_optional(fx::exec_sign(a[0]));
    case S::Soundex: return fx::exec_soundex(a[0]);
    case S::Typeof: {
      static constexpr std::array<std::string_view, 5> kNames = {"null", "integer", "real", "text", "blob"};
      return Value::from_static_text(kNames[static_cast<size_t>(a[0].value_type())]);
    }
    case S::Unicode: return fx::exec_unicode(a[0]);
    case S::Unistr: return fx::exec_unistr(a[0]);
    case S::UnistrQuote: return fx::exec_unistr_quote(a[0]);
    case S::Quote: return fx::exec_quote(a[0]);
    case S::ZeroBlob: return fx::exec_zeroblob(a[0]);
    case S::RandomBlob: {
      auto io = pager ? pager->io() : nullptr;
      return fx::exec_randomblob(a[0], [&](std::span<uint8_t> b) {
        if (io) io->fill_bytes(b);
      });
    }
    case S::Random: return Value::integer(pager && pager->io() ? pager->io()->generate_random_number() : 0);
    case S::Cast: {
      VANTU_ASSERT(a.count() == 2, "assertion failed: arg_count == 2");
      VANTU_ASSERT(a[1].is_text(), "internal error: entered unreachable code: Cast with non-text type");
      return fx::exec_cast(a[0], a[1].as_text());
    }
    case S::Glob:
    case S::Like: return like_or_glob(f, a);
    case S::Instr: {
      Value r = fx::exec_instr(a[0], a[1]);
      return r.is_integer() ? std::move(r) : Value();
    }
    case S::Trim: return fx::exec_trim(a[0], a.optional(1), 0);
    case S::LTrim: return fx::exec_trim(a[0], a.optional(1), 1);
    case S::RTrim: return fx::exec_trim(a[0], a.optional(1), 2);
    case S::Round: {
      VANTU_ASSERT(a.count() == 1 || a.count() == 2, "assertion failed: arg_count == 1 || arg_count == 2");
      return fx::exec_round(a[0], a.optional(1));
    }
    case S::Nullif: return fx::exec_nullif(a[0], a[1]);
    case S::Substr:
    case S::Substring: return fx::exec_substring(a[0], a[1], a.optional(2));
    case S::Hex: return fx::exec_hex(a[0]);
    case S::Unhex: return fx::exec_unhex(a[0], a.optional(1));
    case S::Replace: {
      VANTU_ASSERT(a.count() == 3, "assertion failed: arg_count == 3");
      return fx::exec_replace(a[0], a[1], a[2]);
    }
    case S::Char: return fx::exec_char(a.all());
    case S::Concat: return fx::exec_concat_strings(a.all());
    case S::ConcatWs: return fx::exec_concat_ws(a.all());
    case S::Min: return fx::exec_min(a.all());
    case S::Max: return fx::exec_max(a.all());
    case S::StringReverse: TRY(expect_count(a.count(), 1)); return fx::exec_string_reverse(a[0]);
    case S::Gcd: TRY(expect_count(a.count(), 2)); return fx::math::exec_gcd(a[0].to_owned(), a[1].to_owned());
    case S::Lcm: TRY(expect_count(a.count(), 2)); return fx::math::exec_lcm(a[0].to_owned(), a[1].to_owned());
    case S::Repeat: TRY(expect_count(a.count(), 2)); return fx::string::exec_repeat(a[0].to_owned(), a[1].to_owned());
    case S::Lpad:
    case S::Rpad: {
      Value fill = a[2].to_owned();
      return fx::string::pad(a[0].to_owned(), a[1].to_owned(), a.count() > 2 ? &fill : nullptr, f == S::Lpad);
    }
    case S::Date:
    case S::Time:
    case S::DateTime:
    case S::JulianDay:
    case S::UnixEpoch: {
      static constexpr std::string_view kKinds[] = {"date", "time", "datetime", "julianday", "unixepoch"};
      const size_t k = f == S::Date ? 0 : f == S::Time ? 1 : f == S::DateTime ? 2 : f == S::JulianDay ? 3 : 4;
      auto args = a.owned();
      return fx::datetime::exec_datetime_general(args, kKinds[k], clock_of(state));
    }
    case S::StrfTime: {
      auto args = a.owned();
      return fx::datetime::exec_strftime(args, clock_of(state));
    }
    case S::TimeDiff:
      if (a.count() != 2) return Value();
      return fx::datetime::exec_timediff(a[0].to_owned(), a[1].to_owned(), clock_of(state));
    case S::Printf: {
      auto args = a.owned();
      return fx::printf::exec_printf(args);
    }
    case S::ArrayLength: return exec_array_length(a.owned());
    case S::ArrayAppend: return exec_array_append(a.owned());
    case S::ArrayPrepend: return exec_array_prepend(a.owned());
    case S::ArrayCat: return exec_array_cat(a.owned());
    case S::ArrayRemove: return exec_array_remove(a.owned());
    case S::ArrayContains: return exec_array_contains(a.owned());
    case S::ArrayPosition: return exec_array_position(a.owned());
    case S::ArraySlice: return exec_array_slice(a.owned());
    case S::StringToArray: return exec_string_to_array(a.owned());
    case S::ArrayToString: return exec_array_to_string(a.owned());
    case S::ArrayOverlap: return exec_array_overlap(a.owned());
    case S::ArrayContainsAll: return exec_array_contains_all(a.owned());
    case S::Changes: return Value::integer(program.connection().last_change);
    case S::TotalChanges: return Value::integer(program.connection().total_changes);
    case S::LastInsertRowid: return Value::integer(program.connection().last_insert_rowid);
    case S::LoadExtension: {
      const auto& load = program.connection().load_extension;
      if (!load) return make_error(NerthError::ParseError("runtime extension loading is disabled"));
      const ValueRef path = a[0];
      TRY(load(path.is_text() ? std::string(path.as_text()) : path.to_string()));
      return Value();
    }
    case S::IsAutocommit: return Value::integer(program.connection().autocommit ? 1 : 0);
    case S::ConnTxnId: {
      VANTU_ASSERT(a.count() == 1, "assertion failed: arg_count == 1");
      // The first id offered in a transaction sticks until the transaction ends.
      int64_t& id = program.connection().capture_txn_id;
      if (id == -1 && a[0].is_integer()) id = a[0].as_integer();
      return Value::integer(id);
    }
    case S::SqliteSourceId: return Value::from_static_text(fx::sqlite_source_id());
    case S::TableColumnsJsonArray: {
      VANTU_ASSERT(a.count() == 1, "assertion failed: arg_count == 1");
      if (!a[0].is_text())
        return make_error(NerthError::InvalidArgument("table_columns_json_array: function argument must be of type TEXT"));
      const std::string name(a[0].as_text());
      const auto& lookup = program.connection().table_column_names;
      auto names = lookup ? lookup(name) : std::nullopt;
      if (!names)
        return make_error(NerthError::InvalidArgument(
            fmt::format("table_columns_json_array: table {} doesn't exists", name)));
      return json::table_columns_json_array(*names);
    }
    case S::BinRecordJsonObject:
      VANTU_ASSERT(a.count() == 2, "assertion failed: arg_count == 2");
      return json::bin_record_json_object(a[0], a[1]);
    case S::StatInit: return fx::exec_stat_init(a[0]);
    case S::StatPush: return fx::exec_stat_push(a[0], a[1]);
    case S::StatGet: return fx::exec_stat_get(a[0]);
    case S::Attach: {
      VANTU_ASSERT(a.count() == 3, "assertion failed: arg_count == 3");
      if (!a[0].is_text()) return make_error(NerthError::InvalidArgument("attach: filename argument must be text"));
      if (!a[1].is_text()) return make_error(NerthError::InvalidArgument("attach: database name argument must be text"));
      const auto& attach = program.connection().attach;
      if (!attach) return make_error(internal("attach: the connection has no attached databases"));
      TRY(attach(a[0].as_text(), a[1].as_text()));
      return Value();
    }
    case S::Detach: {
      VANTU_ASSERT(a.count() == 1, "assertion failed: arg_count == 1");
      if (!a[0].is_text()) return make_error(NerthError::InvalidArgument("detach: database name argument must be text"));
      const auto& detach = program.connection().detach;
      if (!detach) return make_error(internal("detach: the connection has no attached databases"));
      TRY(detach(a[0].as_text()));
      return Value();
    }
    case S::Likely:
    case S::Unlikely:
    case S::Likelihood:
      VANTU_PANIC("{} should be stripped during expression translation and never reach VDBE", fx::variant_name(f));
    case S::Array:
    case S::ArrayElement:
    case S::ArraySetElement:
      VANTU_PANIC("internal error: entered unreachable code: desugared to dedicated instructions, not Function");
    case S::StructPack:
    case S::StructExtractFunc:
    case S::UnionValueFunc:
    case S::UnionTagFunc:
    case S::UnionExtractFunc:
      return make_error(internal(fmt::format("{} should be desugared to a dedicated instruction, not Function", fx::name_of(f))));
    default: break;
  }
  // The helpers the built-in custom types name.
  if (auto helper = type_helpers::find(fx::name_of(f))) {
    const auto values = a.owned();
    return helper(values);
  }
  return make_error(internal(fmt::format("function {}() is not available yet", fx::name_of(f))));
}

Result<Value> call_math(MathFunc f, const Args& a) {
  switch (f) {
    case MathFunc::Pi: return Value::from_f64(3.141592653589793);
    case MathFunc::Atan2:
    case MathFunc::Mod:
    case MathFunc::Pow:
    case MathFunc::Power: return functions::exec_math_binary(a[0], a[1], f);
    case MathFunc::Log:
      // log(X) or log(B, X): the base comes first.
      if (a.count() == 2) return functions::exec_math_log(a[1], a[0]);
      return functions::exec_math_log(a[0], std::nullopt);
    default: return functions::exec_math_unary(a[0], f);
  }
}

}  // namespace

// The arms of currval, setval and sequence_watermark_experimental (execute_sequence.cpp).
Result<Value> call_sequence_function(const Program& program, std::string_view fn, std::span<const ValueRef> args);

// The schema-row functions of ALTER TABLE (execute_alter.cpp).
InsnResult op_alter_table_function(const Program& program, ProgramState& state, const Insn& insn,
                                   const std::shared_ptr<Pager>& pager);

namespace {

// min, max and nullif under the collation the compiler gave the call (texts compared under it,
// other values as without one); as exec_min, exec_max and exec_nullif otherwise.
Value collated_comparison(ScalarFunc f, std::span<const ValueRef> a, const CollationSeq& collation) {
  const std::optional<CollationSeq> c = collation;
  if (f == ScalarFunc::Nullif) return compare_with_collation(a[0], a[1], c) == 0 ? Value() : a[0].to_owned();
  if (a.empty()) return Value();
  ValueRef best = a[0];
  for (ValueRef v : a) {
    if (v.is_null()) return Value();
    const std::strong_ordering o = compare_with_collation(v, best, c);
    if (f == ScalarFunc::Min ? o < 0 : o > 0) best = v;
  }
  return best.to_owned();
}

// Every call op_function does not answer itself. Out of line, so that the commonest calls keep a
// small frame.
[[gnu::noinline]] InsnResult function_general(const Program& program, ProgramState& state, const Insn& insn,
                                              const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::Function>(insn);
  const FuncCtx& ctx = *o.func;
  const Func& func = ctx.func;
  const Args args(state, o.start_reg, ctx.arg_count);
  Value result;
  switch (func.kind()) {
    case Func::Kind::Agg:
      VANTU_PANIC("internal error: entered unreachable code: Aggregate functions should not be handled here");
    case Func::Kind::Window:
      VANTU_PANIC("internal error: entered unreachable code: Window functions should not be handled here");
    case Func::Kind::Scalar: {
      const ScalarFunc f = func.as_scalar();
      // coalesce, ifnull and iif are compiled into other instructions: nothing to do here.
      if (f == ScalarFunc::Coalesce || f == ScalarFunc::IfNull || f == ScalarFunc::Iif) return next(state);
      if (f == ScalarFunc::SqliteVersion) {
        result = Value::from_static_text("3.50.4");
        break;
      }
      if (f == ScalarFunc::VantuVersion) {
        // The version of the library that last wrote the file; the engine's own for a new database.
        if (!pager || !pager->db_initialized()) {
          result = Value::from_static_text("0.7.0");
          break;
        }
        const uint32_t n = VDBE_IO(pager->with_header([](const storage::pager::DatabaseHeader& h) { return h.version_number.get(); }));
        result = Value::from_text(fmt::format("{}.{}.{}", n / 1000000, n % 1000000 / 1000, n % 1000));
        break;
      }
      if (f == ScalarFunc::NextVal || f == ScalarFunc::CurrVal || f == ScalarFunc::SetVal ||
          f == ScalarFunc::SequenceWatermark) {
        const auto values = args.all();
        result = TRY(call_sequence_function(program, functions::name_of(f), values));
        break;
      }
      if (ctx.collation && (f == ScalarFunc::Min || f == ScalarFunc::Max || f == ScalarFunc::Nullif)) {
        result = collated_comparison(f, args.all(), *ctx.collation);
        break;
      }
      result = TRY(call_scalar(f, args, state, program, pager));
      break;
    }
    case Func::Kind::Math: result = TRY(call_math(func.as_math(), args)); break;
    case Func::Kind::Json: {
      auto& cache = state.extras().json_cache;
      if (!cache) cache = std::make_shared<json::JsonCacheCell>();
      std::array<ValueRef, 8> small;
      std::vector<ValueRef> spill;
      const auto values = args.all(small, spill);
      result = TRY(json::call_json_func(static_cast<json::JsonFunc>(func.as_json()), values, *cache));
      break;
    }
    case Func::Kind::Vector: {
      const auto values = args.owned();
      result = TRY(vector::call_vector_function(static_cast<vector::VectorFunc>(func.as_vector()), values));
      break;
    }
    case Func::Kind::Fts: {
      // Outside a query the full-text index answers: scores are 0.0, matching and highlighting
      // compare lower-cased words.
      const auto values = args.owned();
      switch (func.as_fts()) {
        case functions::FtsFunc::Score: result = fts::fts_score(values); break;
        case functions::FtsFunc::Match: result = TRY(fts::fts_match(values)); break;
        case functions::FtsFunc::Highlight: result = TRY(fts::fts_highlight(values)); break;
      }
      break;
    }
    case Func::Kind::External: {
      if (func.external_func() == functions::regexp_registration()) {
        auto& cache = state.extras().regexp_cache;
        if (!cache) cache = std::make_shared<functions::RegexpCache>();
        std::array<ValueRef, 8> small;
        std::vector<ValueRef> spill;
        const auto values = args.all(small, spill);
        result = TRY(functions::exec_regexp(values, *cache));
        break;
      }
      const auto& ext = func.external_func();
      if (ext && ext->ext) {
        const auto values = args.owned();
        result = TRY(::vantu::ext::call_scalar(*ext->ext, values));
        break;
      }
      if (!ext || !ext->body) return make_error(NerthError::ParseError(fmt::format("no such function: {}", func.to_string())));
      const auto values = args.owned();
      result = TRY(ext->body(values));
      break;
    }
    case Func::Kind::AlterTable: return op_alter_table_function(program, state, insn, pager);
    default:
      return make_error(internal(fmt::format("function {}() is not available yet", func.to_string())));
  }
  state.reg(o.dest).set_value(std::move(result));
  return next(state);
}

}  // namespace

InsnResult op_function(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::Function>(insn);
  const FuncCtx& ctx = *o.func;
  const Func& func = ctx.func;
  const Args args(state, o.start_reg, ctx.arg_count);
  // The commonest calls of a row's expressions answer straight into `dest`, without the general
  // path's result and error wrapping.
  if (func.kind() == Func::Kind::Scalar) {
    switch (func.as_scalar()) {
      case ScalarFunc::Typeof: {
        static constexpr std::array<std::string_view, 5> kNames = {"null", "integer", "real", "text", "blob"};
        state.reg(o.dest).set_value(Value::from_static_text(kNames[static_cast<size_t>(args[0].value_type())]));
        return next(state);
      }
      case ScalarFunc::Length: state.reg(o.dest).set_value(functions::exec_length(args[0])); return next(state);
      case ScalarFunc::Substr:
      case ScalarFunc::Substring:
        // A text cut from its start on: copied into the register's own buffer, counting characters
        // only as far as the cut's end. The register must not hold the text being cut.
        // Its two or three arguments are read from their registers here, not through the general
        // accessors (which check each index against the call's count).
        if (o.dest - o.start_reg >= ctx.arg_count && ctx.arg_count >= 2) {
          const ValueRef text = state.reg(o.start_reg).get_value(), start = state.reg(o.start_reg + 1).get_value();
          std::optional<ValueRef> length;
          if (ctx.arg_count > 2) length = state.reg(o.start_reg + 2).get_value();
          if (const auto cut = functions::substring_of_text(text, start, length)) {
            TRY(state.reg(o.dest).set_text(*cut));
            return next(state);
          }
        }
        state.reg(o.dest).set_value(functions::exec_substring(args[0], args[1], args.optional(2)));
        return next(state);
      case ScalarFunc::ZeroBlob:
        // An integer size up to a page's worth (a row's zeroblob(?) in a load): the zeros are
        // copied into the register's own buffer, which a run keeps for the next, rather than into a
        // new blob each call. Other sizes and arguments take exec_zeroblob's rules below.
        if (ctx.arg_count == 1) {
          static constexpr uint8_t kZeros[4096] = {};
          const ValueRef n = state.reg(o.start_reg).get_value();
          if (n.is_integer() && n.as_integer() <= int64_t(sizeof kZeros)) {
            const size_t size = n.as_integer() <= 0 ? 0 : size_t(n.as_integer());
            TRY(state.reg(o.dest).set_blob(std::span<const uint8_t>(kZeros, size)));
            return next(state);
          }
        }
        break;
      case ScalarFunc::Like:
      case ScalarFunc::Glob:
        // Two texts, no escape: the matcher reads them where they lie.
        if (ctx.arg_count == 2) {
          const ValueRef pattern = state.reg(o.start_reg).get_value(), text = state.reg(o.start_reg + 1).get_value();
          if (!pattern.is_text() || !text.is_text()) break;
          const bool glob = func.as_scalar() == ScalarFunc::Glob;
          functions::PatternCache& cache = pattern_cache();
          // The pattern of the call before, the common case of a row loop: matched without a result
          // to unwrap.
          bool m;
          if (const functions::PatternMatcher* last = cache.last_usable(pattern.as_text(), glob)) [[likely]]
            m = last->test(text.as_text());
          else
            m = TRY(cache.matches(pattern.as_text(), glob, std::nullopt, text.as_text()));
          state.reg(o.dest).set_int(m ? 1 : 0);
          return next(state);
        }
        break;
      case ScalarFunc::StatPush:
        // ANALYZE's per-entry call, whose result replaces the accumulator it reads: counted into
        // the register's own blob.
        if (o.dest == o.start_reg && ctx.arg_count == 2) {
          Register& acc = state.reg(o.dest);
          if (acc.is_value() && acc.value().is_blob() &&
              functions::stat_push_in_place(acc.value_mut().bytes_mut(), state.reg(o.start_reg + 1).get_value()))
            return next(state);
        }
        break;
      default: break;
    }
  }
  return function_general(program, state, insn, pager);
}

InsnResult op_cast(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Cast>(insn);
  Register& r = state.reg(o.reg);
  const ValueRef v = r.get_value();
  if (v.is_null()) return next(state);
  // A text turned into a number leaves its buffer with the register, for the text the next row
  // reads into it.
  if (v.is_text() && r.is_value() && o.affinity != Affinity::Text && o.affinity != Affinity::Blob) {
    // CAST AS REAL read here as exec_cast reads it (a text that is no number is 0.0).
    Value n;
    if (o.affinity == Affinity::Real) {
      const auto f = str_to_f64(v.as_text());
      n = Value::from_f64(f ? f->value : 0.0);
    } else {
      n = functions::exec_cast(v, o.affinity);
    }
    r.value_mut().assign_number_keeping_buffer(n, ProgramState::kKeptRunBufferBytes);
    return next(state);
  }
  r.set_value(functions::exec_cast(v, o.affinity));
  return next(state);
}

}  // namespace vantu::core
