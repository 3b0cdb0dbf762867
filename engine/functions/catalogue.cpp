// Names, determinism, declared argument counts and name resolution of the built-in functions.
// Every table here is generated from the lists in catalogue.hpp, so a function's name, counts and
// determinism are written once.
#include "engine/functions/catalogue.hpp"
#include "engine/functions/regexp.hpp"

#include <array>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/functions/time_functions.hpp"
#include "engine/functions/uuid.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::functions {

namespace {

// The declared argument counts of one function; -1 stands for any number.
struct Counts {
  std::array<int8_t, 3> c{};
  uint8_t n = 0;
};
constexpr Counts NONE{};
constexpr Counts N0{{0}, 1};
constexpr Counts N1{{1}, 1};
constexpr Counts N2{{2}, 1};
constexpr Counts N3{{3}, 1};
constexpr Counts N4{{4}, 1};
constexpr Counts N12{{1, 2}, 2};
constexpr Counts N23{{2, 3}, 2};
[[maybe_unused]] constexpr Counts N123{{1, 2, 3}, 3};  // lag, lead (window functions are not listed)
constexpr Counts ANY{{-1}, 1};

#define NAME_ENTRY(V, name, ...) std::string_view(name),
#define VARIANT_ENTRY(V, ...) std::string_view(#V),
#define SCALAR_DET(V, name, det, counts) det,
#define SCALAR_COUNTS(V, name, det, counts) counts,
#define MATH_ARITY(V, name, arity) arity,
#define COUNTS_ENTRY(V, name, counts) counts,

constexpr std::string_view kScalarNames[] = {VANTU_SCALAR_FUNCS(NAME_ENTRY)};
constexpr std::string_view kScalarVariants[] = {VANTU_SCALAR_FUNCS(VARIANT_ENTRY)};
constexpr bool kScalarDeterministic[] = {VANTU_SCALAR_FUNCS(SCALAR_DET)};
constexpr Counts kScalarCounts[] = {VANTU_SCALAR_FUNCS(SCALAR_COUNTS)};
constexpr std::string_view kMathNames[] = {VANTU_MATH_FUNCS(NAME_ENTRY)};
constexpr std::string_view kMathVariants[] = {VANTU_MATH_FUNCS(VARIANT_ENTRY)};
constexpr int kMathArity[] = {VANTU_MATH_FUNCS(MATH_ARITY)};
constexpr std::string_view kAggNames[] = {VANTU_AGG_FUNCS(NAME_ENTRY)};
constexpr std::string_view kAggVariants[] = {VANTU_AGG_FUNCS(VARIANT_ENTRY)};
constexpr Counts kAggCounts[] = {VANTU_AGG_FUNCS(COUNTS_ENTRY)};
constexpr std::string_view kWindowNames[] = {VANTU_WINDOW_FUNCS(NAME_ENTRY)};
constexpr std::string_view kWindowVariants[] = {VANTU_WINDOW_FUNCS(VARIANT_ENTRY)};
constexpr std::string_view kVectorNames[] = {VANTU_VECTOR_FUNCS(NAME_ENTRY)};
constexpr std::string_view kVectorVariants[] = {VANTU_VECTOR_FUNCS(VARIANT_ENTRY)};
constexpr Counts kVectorCounts[] = {VANTU_VECTOR_FUNCS(COUNTS_ENTRY)};
constexpr std::string_view kJsonNames[] = {VANTU_JSON_FUNCS(NAME_ENTRY)};
constexpr std::string_view kJsonVariants[] = {VANTU_JSON_FUNCS(VARIANT_ENTRY)};
constexpr Counts kJsonCounts[] = {VANTU_JSON_FUNCS(COUNTS_ENTRY)};
constexpr std::string_view kFtsNames[] = {VANTU_FTS_FUNCS(NAME_ENTRY)};
constexpr std::string_view kFtsVariants[] = {VANTU_FTS_FUNCS(VARIANT_ENTRY)};
constexpr Counts kFtsCounts[] = {VANTU_FTS_FUNCS(COUNTS_ENTRY)};
constexpr std::string_view kAlterNames[] = {VANTU_ALTER_TABLE_FUNCS(NAME_ENTRY)};
constexpr std::string_view kAlterVariants[] = {VANTU_ALTER_TABLE_FUNCS(VARIANT_ENTRY)};

#undef NAME_ENTRY
#undef VARIANT_ENTRY
#undef SCALAR_DET
#undef SCALAR_COUNTS
#undef MATH_ARITY
#undef COUNTS_ENTRY

static_assert(std::size(kScalarNames) == 113);
static_assert(std::size(kMathNames) == 29);
static_assert(std::size(kAggNames) == 18);
static_assert(std::size(kWindowNames) == 12);
static_assert(std::size(kVectorNames) == 13);
static_assert(std::size(kJsonNames) == 26);

template <class E>
size_t idx(E e) {
  return static_cast<size_t>(e);
}

// Scalar names that SQL text cannot call by name: the engine's own programs use them.
bool scalar_unresolvable(ScalarFunc f) {
  switch (f) {
    case ScalarFunc::Cast:
    case ScalarFunc::Attach:
    case ScalarFunc::Detach:
    case ScalarFunc::StatInit:
    case ScalarFunc::StatPush:
    case ScalarFunc::StatGet: return true;
    default: return false;
  }
}

// Scalar functions whose argument count only resolution checks: the expression compiler hands
// their arguments to the body as they come, and each body reads the arguments its declared count
// promises.
bool count_checked_by_resolution(ScalarFunc f) {
  switch (f) {
    case ScalarFunc::StringReverse:
    case ScalarFunc::Gcd:
    case ScalarFunc::Lcm:
    case ScalarFunc::Repeat:
    case ScalarFunc::BooleanToInt:
    case ScalarFunc::IntToBoolean:
    case ScalarFunc::ValidateIpAddr:
    case ScalarFunc::TestUintEncode:
    case ScalarFunc::TestUintDecode:
    case ScalarFunc::TestUintAdd:
    case ScalarFunc::TestUintSub:
    case ScalarFunc::TestUintMul:
    case ScalarFunc::TestUintDiv:
    case ScalarFunc::TestUintLt:
    case ScalarFunc::TestUintEq:
    case ScalarFunc::NumericEncode:
    case ScalarFunc::NumericDecode:
    case ScalarFunc::NumericAdd:
    case ScalarFunc::NumericSub:
    case ScalarFunc::NumericMul:
    case ScalarFunc::NumericDiv:
    case ScalarFunc::NumericLt:
    case ScalarFunc::NumericEq:
    case ScalarFunc::ArrayAppend:
    case ScalarFunc::ArrayPrepend:
    case ScalarFunc::ArrayCat:
    case ScalarFunc::ArrayRemove:
    case ScalarFunc::ArrayContains:
    case ScalarFunc::ArrayPosition:
    case ScalarFunc::ArraySlice:
    case ScalarFunc::ArrayOverlap:
    case ScalarFunc::ArrayContainsAll: return true;
    default: return false;
  }
}

bool accepts(const Counts& c, size_t argc) {
  for (uint8_t i = 0; i < c.n; ++i)
    if (c.c[i] < 0 || static_cast<size_t>(c.c[i]) == argc) return true;
  return false;
}

struct Alias {
  std::string_view alias;
  ScalarFunc target;
};
constexpr Alias kAliases[] = {
    {"if", ScalarFunc::Iif},           {"chr", ScalarFunc::Char},
    {"strpos", ScalarFunc::Instr},     {"btrim", ScalarFunc::Trim},
    {"character_length", ScalarFunc::Length}, {"char_length", ScalarFunc::Length},
    {"reverse", ScalarFunc::StringReverse}, {"format", ScalarFunc::Printf},
    {"array_upper", ScalarFunc::ArrayLength}, {"array_overlaps", ScalarFunc::ArrayOverlap},
};

// The UUID extension every database has: scalar functions of any number of arguments, none
// deterministic (each call makes a new identifier or reads its own argument only).
struct BuiltinExtensionFunc {
  std::string_view name;
  ExternalFunc::ScalarBody body;
};
constexpr BuiltinExtensionFunc kUuidFuncs[] = {
    {"uuid4_str", uuid::uuid4_str}, {"gen_random_uuid", uuid::uuid4_str}, {"uuid4", uuid::uuid4_blob},
    {"uuid7_str", uuid::uuid7_str}, {"uuid7", uuid::uuid7},               {"uuid7_timestamp_ms", uuid::uuid7_ts},
    {"uuid_str", uuid::uuid_str},   {"uuid_blob", uuid::uuid_blob},
};

// The time extension: the body of its I-th function in registration order.
template <size_t I>
Result<Value> time_body(std::span<const Value> args) {
  return *time::call_function(time::kFunctionNames[I], args);
}

template <size_t... I>
std::array<BuiltinExtensionFunc, sizeof...(I)> time_funcs(std::index_sequence<I...>) {
  return {BuiltinExtensionFunc{time::kFunctionNames[I], &time_body<I>}...};
}

std::optional<Func> builtin_extension_func(std::string_view name) {
  static const auto time_table = time_funcs(std::make_index_sequence<std::tuple_size_v<decltype(time::kFunctionNames)>>());
  static const auto registrations = [] {
    std::vector<std::pair<std::string_view, std::shared_ptr<const ExternalFunc>>> out;
    auto add = [&](const BuiltinExtensionFunc& f) {
      out.emplace_back(f.name, std::make_shared<const ExternalFunc>(ExternalFunc{std::string(f.name), false, false, f.body}));
    };
    for (const auto& f : kUuidFuncs) add(f);
    for (const auto& f : time_table) add(f);
    return out;
  }();
  for (const auto& [n, reg] : registrations)
    if (n == name) return Func::external(reg);
  return std::nullopt;
}

// Where a folded name leads: to the names resolution tests one by one, or else to the first list
// in resolution order that holds it (aliases, then the scalar, math, vector, full-text and JSON
// functions, the JSON and array aggregates, the built-in extensions' functions).
struct NameRoute {
  enum class List : uint8_t { Counted, Alias, Scalar, Math, Vector, Fts, Json, Agg, Extension } list;
  uint16_t index;
};

// The names resolution tests one by one, in Func::resolve_function, before the lists (their
// argument count decides what they are, or they are special forms); each ends its resolution there.
constexpr std::string_view kCountedNames[] = {
    "avg",    "sum",        "total",    "count",  "group_concat", "string_agg",    "max",          "min",
    "concat", "concat_ws",  "substr",   "substring", "timediff",  "row_number",    "nullif",       "regexp",
    "array_length", "array_upper", "currval", "array_element", "array_set_element"};
// Functions whose bodies read a fixed argument: a call with fewer is refused at resolution.
constexpr ScalarFunc kFixedArgScalars[] = {ScalarFunc::Lpad, ScalarFunc::Rpad, ScalarFunc::StringToArray,
                                           ScalarFunc::ArrayToString};

constexpr AggFunc kNamedAggs[] = {AggFunc::JsonbGroupArray, AggFunc::JsonGroupArray, AggFunc::JsonbGroupObject,
                                  AggFunc::JsonGroupObject, AggFunc::ArrayAgg};

// One hashed look-up instead of a walk over every list (a statement resolves each call it makes).
const NameRoute* find_route(std::string_view name) {
  static const auto routes = [] {
    std::unordered_map<std::string_view, NameRoute> out;
    auto add = [&](std::string_view n, NameRoute::List list, size_t i) {
      out.try_emplace(n, NameRoute{list, static_cast<uint16_t>(i)});
    };
    using L = NameRoute::List;
    for (std::string_view n : kCountedNames) add(n, L::Counted, 0);
    for (ScalarFunc f : kFixedArgScalars) add(kScalarNames[idx(f)], L::Counted, 0);
    for (size_t i = 0; i < std::size(kAliases); ++i) add(kAliases[i].alias, L::Alias, i);
    for (size_t i = 0; i < std::size(kScalarNames); ++i) add(kScalarNames[i], L::Scalar, i);
    for (size_t i = 0; i < std::size(kMathNames); ++i) add(kMathNames[i], L::Math, i);
    for (size_t i = 0; i < std::size(kVectorNames); ++i) add(kVectorNames[i], L::Vector, i);
    for (size_t i = 0; i < std::size(kFtsNames); ++i) add(kFtsNames[i], L::Fts, i);
    for (size_t i = 0; i < std::size(kJsonNames); ++i) add(kJsonNames[i], L::Json, i);
    for (size_t i = 0; i < std::size(kNamedAggs); ++i) add(kAggNames[idx(kNamedAggs[i])], L::Agg, i);
    for (const auto& f : kUuidFuncs) add(f.name, L::Extension, 0);
    for (std::string_view n : time::kFunctionNames) add(n, L::Extension, 0);
    return out;
  }();
  auto it = routes.find(name);
  return it == routes.end() ? nullptr : &it->second;
}

Result<std::optional<Func>> count_error(std::string_view written) {
  return make_error(NerthError::ParseError(fmt::format("wrong number of arguments to function {}()", written)));
}

}  // namespace

std::string_view name_of(ScalarFunc f) { return kScalarNames[idx(f)]; }
std::string_view name_of(MathFunc f) { return kMathNames[idx(f)]; }
std::string_view name_of(AggFunc f) { return kAggNames[idx(f)]; }
std::string_view name_of(WindowFunc f) { return kWindowNames[idx(f)]; }
std::string_view name_of(VectorFunc f) { return kVectorNames[idx(f)]; }
std::string_view name_of(JsonFunc f) { return kJsonNames[idx(f)]; }
std::string_view name_of(FtsFunc f) { return kFtsNames[idx(f)]; }
std::string_view name_of(AlterTableFunc f) { return kAlterNames[idx(f)]; }
std::string_view variant_name(ScalarFunc f) { return kScalarVariants[idx(f)]; }
bool is_deterministic(ScalarFunc f) { return kScalarDeterministic[idx(f)]; }
int arity(MathFunc f) { return kMathArity[idx(f)]; }

Func Func::external(std::shared_ptr<const ExternalFunc> e) {
  Func f(Kind::External, 0);
  f.external_ = std::move(e);
  return f;
}

Func Func::external_agg(std::shared_ptr<const ExternalFunc> e) {
  Func f(Kind::Agg, static_cast<uint8_t>(AggFunc::External));
  f.external_ = std::move(e);
  return f;
}

std::string Func::to_string() const {
  switch (kind_) {
    case Kind::Agg: return std::string(name_of(as_agg()));
    case Kind::Window: return std::string(name_of(as_window()));
    case Kind::Scalar: return std::string(name_of(as_scalar()));
    case Kind::Math: return std::string(name_of(as_math()));
    case Kind::Vector: return std::string(name_of(as_vector()));
    case Kind::Fts: return std::string(name_of(as_fts()));
    case Kind::Json: return std::string(name_of(as_json()));
    case Kind::AlterTable: return std::string(name_of(as_alter_table()));
    case Kind::External: return external_ ? external_->name : std::string();
  }
  return {};
}

std::string Func::debug_string() const {
  switch (kind_) {
    case Kind::Agg: return fmt::format("Agg({})", kAggVariants[code_]);
    case Kind::Window: return fmt::format("Window({})", kWindowVariants[code_]);
    case Kind::Scalar: return fmt::format("Scalar({})", kScalarVariants[code_]);
    case Kind::Math: return fmt::format("Math({})", kMathVariants[code_]);
    case Kind::Vector: return fmt::format("Vector({})", kVectorVariants[code_]);
    case Kind::Fts: return fmt::format("Fts({})", kFtsVariants[code_]);
    case Kind::Json: return fmt::format("Json({})", kJsonVariants[code_]);
    case Kind::AlterTable: return fmt::format("AlterTable({})", kAlterVariants[code_]);
    case Kind::External: return fmt::format("External({})", external_ ? external_->name : "");
  }
  return {};
}

bool Func::is_deterministic() const {
  switch (kind_) {
    case Kind::Agg: return false;
    case Kind::Scalar: return functions::is_deterministic(as_scalar());
    case Kind::External: return external_ && !external_->is_aggregate && external_->deterministic;
    default: return true;
  }
}

Result<std::optional<Func>> Func::resolve_function(std::string_view written, size_t argc) {
  if (written.size() < 2 || written.size() > 31) return std::optional<Func>();
  std::array<char, 32> buf{};
  for (size_t i = 0; i < written.size(); ++i) buf[i] = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(written[i])));
  const std::string_view name(buf.data(), written.size());
  using R = std::optional<Func>;
  const NameRoute* route = find_route(name);
  if (!route) return R();

  // Names whose argument count decides what they are.
  auto one_of = [&](bool ok, Func f) -> Result<R> {
    if (!ok) return count_error(written);
    return R(f);
  };
  if (route->list == NameRoute::List::Counted) {
    if (name == "avg") return one_of(argc == 1, agg(AggFunc::Avg));
    if (name == "sum") return one_of(argc == 1, agg(AggFunc::Sum));
    if (name == "total") return one_of(argc == 1, agg(AggFunc::Total));
    if (name == "count") return one_of(argc <= 1, agg(argc == 0 ? AggFunc::Count0 : AggFunc::Count));
    if (name == "group_concat") return one_of(argc == 1 || argc == 2, agg(AggFunc::GroupConcat));
    if (name == "string_agg") return one_of(argc == 2, agg(AggFunc::StringAgg));
    if (name == "max") return one_of(argc >= 1, argc == 1 ? agg(AggFunc::Max) : scalar(ScalarFunc::Max));
    if (name == "min") return one_of(argc >= 1, argc == 1 ? agg(AggFunc::Min) : scalar(ScalarFunc::Min));
    if (name == "concat") return one_of(argc >= 1, scalar(ScalarFunc::Concat));
    if (name == "concat_ws") return one_of(argc >= 2, scalar(ScalarFunc::ConcatWs));
    if (name == "substr") return one_of(argc == 2 || argc == 3, scalar(ScalarFunc::Substr));
    if (name == "substring") return one_of(argc == 2 || argc == 3, scalar(ScalarFunc::Substring));
    if (name == "timediff") return one_of(argc == 2, scalar(ScalarFunc::TimeDiff));
    if (name == "row_number") return one_of(argc == 0, window(WindowFunc::RowNumber));
    if (name == "nullif") return argc == 2 ? R(scalar(ScalarFunc::Nullif)) : R();
    // Registered for every database like an extension's function: any argument count.
    if (name == "regexp") return R(external(regexp_registration()));
    for (ScalarFunc f : kFixedArgScalars)
      if (name == name_of(f)) return one_of(argc == 2 || argc == 3, scalar(f));
    if (name == "array_length" || name == "array_upper") return one_of(argc == 1 || argc == 2, scalar(ScalarFunc::ArrayLength));
    if (name == "currval") return one_of(argc == 1, scalar(ScalarFunc::CurrVal));
    // Special forms that compile to one instruction over a fixed number of operands.
    if (name == "array_element") return one_of(argc == 2, scalar(ScalarFunc::ArrayElement));
    if (name == "array_set_element") return one_of(argc == 3, scalar(ScalarFunc::ArraySetElement));
    return R();
  }

  auto checked_scalar = [&](ScalarFunc f) -> Result<R> {
    if (count_checked_by_resolution(f) && !accepts(kScalarCounts[idx(f)], argc)) return count_error(written);
    return R(scalar(f));
  };
  switch (route->list) {
    case NameRoute::List::Alias: return checked_scalar(kAliases[route->index].target);
    case NameRoute::List::Scalar: {
      auto f = static_cast<ScalarFunc>(route->index);
      return scalar_unresolvable(f) ? R() : checked_scalar(f);
    }
    case NameRoute::List::Math: return R(math(static_cast<MathFunc>(route->index)));
    case NameRoute::List::Vector: return R(vector(static_cast<VectorFunc>(route->index)));
    case NameRoute::List::Fts: return R(fts(static_cast<FtsFunc>(route->index)));
    case NameRoute::List::Json: {
      auto f = static_cast<JsonFunc>(route->index);
      if (f == JsonFunc::JsonArrowExtract || f == JsonFunc::JsonArrowShiftExtract) return R();
      return R(json(f));
    }
    case NameRoute::List::Agg: return R(agg(kNamedAggs[route->index]));
    case NameRoute::List::Counted:
    case NameRoute::List::Extension: break;
  }
  if (auto f = builtin_extension_func(name)) return R(*f);
  return R();
}

std::vector<Func::FunctionListEntry> Func::builtin_function_list() {
  std::vector<FunctionListEntry> out;
  auto add = [&](std::string_view name, const char* type, const Counts& c, bool det) {
    for (uint8_t i = 0; i < c.n; ++i) out.push_back({std::string(name), type, c.c[i], det});
  };
  for (size_t i = 0; i < kScalarFuncCount; ++i) {
    switch (static_cast<ScalarFunc>(i)) {
      case ScalarFunc::Cast:
      case ScalarFunc::TableColumnsJsonArray:
      case ScalarFunc::BinRecordJsonObject:
      case ScalarFunc::Attach:
      case ScalarFunc::Detach:
      case ScalarFunc::StatInit:
      case ScalarFunc::StatPush:
      case ScalarFunc::StatGet:
      case ScalarFunc::ConnTxnId:
      case ScalarFunc::IsAutocommit:
      case ScalarFunc::Array:
      case ScalarFunc::ArrayElement:
      case ScalarFunc::ArraySetElement: continue;
      default: add(kScalarNames[i], "s", kScalarCounts[i], kScalarDeterministic[i]);
    }
  }
  for (size_t i = 0; i <= idx(AggFunc::ArrayAgg); ++i) add(kAggNames[i], "w", kAggCounts[i], false);
  add("row_number", "w", N0, true);
  for (size_t i = 0; i < kMathFuncCount; ++i) {
    const int a = kMathArity[i];
    add(kMathNames[i], "s", a == 0 ? N0 : a == 1 ? N1 : a == 2 ? N2 : N12, true);
  }
  for (size_t i = 0; i < std::size(kVectorNames); ++i) add(kVectorNames[i], "s", kVectorCounts[i], true);
  for (size_t i = 0; i < std::size(kJsonNames); ++i) {
    auto f = static_cast<JsonFunc>(i);
    if (f == JsonFunc::JsonArrowExtract || f == JsonFunc::JsonArrowShiftExtract) continue;
    add(kJsonNames[i], "s", kJsonCounts[i], true);
  }
  for (size_t i = 0; i < std::size(kFtsNames); ++i) add(kFtsNames[i], "s", kFtsCounts[i], true);
  add("format", "s", ANY, true);
  add("if", "s", N3, true);
  return out;
}

}  // namespace vantu::core::functions
