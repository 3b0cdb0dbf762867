// The function catalogue: the closed list of SQL functions the engine knows by itself (`ScalarFunc`,
// `AggFunc`, `WindowFunc`, `MathFunc`, `VectorFunc`, `FtsFunc`, `JsonFunc`, `AlterTableFunc`), the
// tagged `Func` a compiled call carries, name resolution (`Func::resolve_function`) and the list of
// built-in functions the function-list pragma prints.
//
// Invariants:
//   1. The order of every enumeration is fixed: the function list and EXPLAIN follow it.
//   2. Resolution folds only ASCII letters; a name with any other letter never matches.
//   3. A `Func` is a small value; its only shared part is an extension's registration, held by a
//      reference-counted handle.
// Constant tables only; every operation is pure and callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core {
class Value;
}
namespace vantu::ext {
struct ExtFunc;
}

namespace vantu::core::functions {

// X(Variant, "sql name", deterministic, declared counts)
// Declared counts: N0..N3 one count, N12 / N23 two counts, ANY any number, NONE not listed.
#define VANTU_SCALAR_FUNCS(X)                                                                              \
  X(Cast, "cast", true, N0) X(Changes, "changes", false, N0) X(Char, "char", true, ANY)                    \
  X(Coalesce, "coalesce", true, ANY) X(Concat, "concat", true, ANY) X(ConcatWs, "concat_ws", true, ANY)    \
  X(Glob, "glob", true, N2) X(IfNull, "ifnull", true, N2) X(Iif, "iif", true, N3)                          \
  X(Instr, "instr", true, N2) X(Like, "like", true, N23) X(Abs, "abs", true, N1)                          \
  X(Upper, "upper", true, N1) X(Lower, "lower", true, N1) X(Random, "random", false, N0)                  \
  X(RandomBlob, "randomblob", false, N1) X(Trim, "trim", true, N12) X(LTrim, "ltrim", true, N12)          \
  X(RTrim, "rtrim", true, N12) X(Round, "round", true, N12) X(Length, "length", true, N1)                 \
  X(OctetLength, "octet_length", true, N1) X(Min, "min", true, ANY) X(Max, "max", true, ANY)              \
  X(Nullif, "nullif", true, N2) X(Sign, "sign", true, N1) X(Substr, "substr", true, N23)                  \
  X(Substring, "substring", true, N23) X(Soundex, "soundex", true, N1) X(Date, "date", false, ANY)        \
  X(Time, "time", false, ANY) X(TotalChanges, "total_changes", false, N0)                                  \
  X(DateTime, "datetime", false, ANY) X(Typeof, "typeof", true, N1) X(Unicode, "unicode", true, N1)       \
  X(Unistr, "unistr", true, N1) X(UnistrQuote, "unistr_quote", true, N1) X(Quote, "quote", true, N1)      \
  X(SqliteVersion, "sqlite_version", false, N0) X(VantuVersion, "vantu_version", false, N0)               \
  X(SqliteSourceId, "sqlite_source_id", false, N0) X(UnixEpoch, "unixepoch", false, ANY)                  \
  X(JulianDay, "julianday", false, ANY) X(Hex, "hex", true, N1) X(Unhex, "unhex", true, N12)              \
  X(ZeroBlob, "zeroblob", true, N1) X(LastInsertRowid, "last_insert_rowid", false, N0)                    \
  X(Replace, "replace", true, N3) X(LoadExtension, "load_extension", false, ANY)                          \
  X(StrfTime, "strftime", false, ANY) X(Printf, "printf", true, ANY) X(Likely, "likely", true, N1)        \
  X(TimeDiff, "timediff", false, N2) X(Likelihood, "likelihood", true, N2)                                \
  X(TableColumnsJsonArray, "table_columns_json_array", true, NONE)                                         \
  X(BinRecordJsonObject, "bin_record_json_object", true, NONE) X(Attach, "attach", false, NONE)           \
  X(Detach, "detach", false, NONE) X(Unlikely, "unlikely", true, N1) X(StatInit, "stat_init", false, N0)  \
  X(StatPush, "stat_push", false, N0) X(StatGet, "stat_get", false, N0)                                    \
  X(ConnTxnId, "conn_txn_id", false, N0) X(IsAutocommit, "is_autocommit", false, N0)                      \
  X(SequenceWatermark, "sequence_watermark_experimental", false, N1)                                       \
  X(TestUintEncode, "test_uint_encode", true, N1) X(TestUintDecode, "test_uint_decode", true, N1)         \
  X(TestUintAdd, "test_uint_add", true, N2) X(TestUintSub, "test_uint_sub", true, N2)                     \
  X(TestUintMul, "test_uint_mul", true, N2) X(TestUintDiv, "test_uint_div", true, N2)                     \
  X(TestUintLt, "test_uint_lt", true, N2) X(TestUintEq, "test_uint_eq", true, N2)                         \
  X(StringReverse, "string_reverse", true, N1) X(Gcd, "gcd", true, N2) X(Lcm, "lcm", true, N2)            \
  X(Repeat, "repeat", true, N2) X(Lpad, "lpad", true, N23) X(Rpad, "rpad", true, N23)                     \
  X(BooleanToInt, "boolean_to_int", true, N1) X(IntToBoolean, "int_to_boolean", true, N1)                 \
  X(ValidateIpAddr, "validate_ipaddr", true, N1) X(NumericEncode, "numeric_encode", true, N3)             \
  X(NumericDecode, "numeric_decode", true, N1) X(NumericAdd, "numeric_add", true, N2)                     \
  X(NumericSub, "numeric_sub", true, N2) X(NumericMul, "numeric_mul", true, N2)                           \
  X(NumericDiv, "numeric_div", true, N2) X(NumericLt, "numeric_lt", true, N2)                             \
  X(NumericEq, "numeric_eq", true, N2) X(Array, "array", true, ANY)                                       \
  X(ArrayElement, "array_element", true, N2) X(ArraySetElement, "array_set_element", true, N3)            \
  X(ArrayLength, "array_length", true, N12) X(ArrayAppend, "array_append", true, N2)                      \
  X(ArrayPrepend, "array_prepend", true, N2) X(ArrayCat, "array_cat", true, N2)                           \
  X(ArrayRemove, "array_remove", true, N2) X(ArrayContains, "array_contains", true, N2)                   \
  X(ArrayPosition, "array_position", true, N2) X(ArraySlice, "array_slice", true, N3)                     \
  X(StringToArray, "string_to_array", true, N23) X(ArrayToString, "array_to_string", true, N23)           \
  X(ArrayOverlap, "array_overlap", true, N2) X(ArrayContainsAll, "array_contains_all", true, N2)          \
  X(StructPack, "struct_pack", true, ANY) X(StructExtractFunc, "struct_extract", true, N2)                \
  X(UnionValueFunc, "union_value", true, N2) X(UnionTagFunc, "union_tag", true, N1)                       \
  X(UnionExtractFunc, "union_extract", true, N2) X(NextVal, "nextval", false, N1)                         \
  X(CurrVal, "currval", false, N1) X(SetVal, "setval", false, N23)

// X(Variant, "sql name", arity class): 0 no argument, 1 one, 2 two, 3 one or two.
#define VANTU_MATH_FUNCS(X)                                                                                \
  X(Acos, "acos", 1) X(Acosh, "acosh", 1) X(Asin, "asin", 1) X(Asinh, "asinh", 1) X(Atan, "atan", 1)      \
  X(Atan2, "atan2", 2) X(Atanh, "atanh", 1) X(Ceil, "ceil", 1) X(Ceiling, "ceiling", 1) X(Cos, "cos", 1)  \
  X(Cosh, "cosh", 1) X(Degrees, "degrees", 1) X(Exp, "exp", 1) X(Floor, "floor", 1) X(Ln, "ln", 1)        \
  X(Log, "log", 3) X(Log10, "log10", 1) X(Log2, "log2", 1) X(Mod, "mod", 2) X(Pi, "pi", 0)                \
  X(Pow, "pow", 2) X(Power, "power", 2) X(Radians, "radians", 1) X(Sin, "sin", 1) X(Sinh, "sinh", 1)      \
  X(Sqrt, "sqrt", 1) X(Tan, "tan", 1) X(Tanh, "tanh", 1) X(Trunc, "trunc", 1)

// X(Variant, "sql name", declared counts)
#define VANTU_AGG_FUNCS(X)                                                                                 \
  X(Avg, "avg", N1) X(Count, "count", N1) X(Count0, "count", N0) X(GroupConcat, "group_concat", N12)      \
  X(Max, "max", N1) X(Min, "min", N1) X(StringAgg, "string_agg", N2) X(Sum, "sum", N1)                    \
  X(Total, "total", N1) X(JsonbGroupArray, "jsonb_group_array", N1)                                        \
  X(JsonGroupArray, "json_group_array", N1) X(JsonbGroupObject, "jsonb_group_object", N2)                 \
  X(JsonGroupObject, "json_group_object", N2) X(ArrayAgg, "array_agg", N1) X(Mode, "mode", NONE)          \
  X(PercentileCont, "percentile_cont", NONE) X(PercentileDisc, "percentile_disc", NONE)                   \
  X(External, "extension function", NONE)

#define VANTU_WINDOW_FUNCS(X)                                                                              \
  X(RowNumber, "row_number", N0) X(Rank, "rank", N0) X(DenseRank, "dense_rank", N0)                       \
  X(PercentRank, "percent_rank", N0) X(CumeDist, "cume_dist", N0) X(Ntile, "ntile", N1)                   \
  X(Lag, "lag", N123) X(Lead, "lead", N123) X(FirstValue, "first_value", N1)                              \
  X(LastValue, "last_value", N1) X(NthValue, "nth_value", N2) X(External, "", NONE)

#define VANTU_VECTOR_FUNCS(X)                                                                              \
  X(Vector, "vector", N1) X(Vector32, "vector32", N1) X(Vector32Sparse, "vector32_sparse", N1)            \
  X(Vector64, "vector64", N1) X(Vector8, "vector8", N1) X(Vector1Bit, "vector1bit", N1)                   \
  X(VectorExtract, "vector_extract", N1) X(VectorDistanceCos, "vector_distance_cos", N2)                  \
  X(VectorDistanceL2, "vector_distance_l2", N2) X(VectorDistanceJaccard, "vector_distance_jaccard", N2)   \
  X(VectorDistanceDot, "vector_distance_dot", N2) X(VectorConcat, "vector_concat", ANY)                   \
  X(VectorSlice, "vector_slice", N3)

#define VANTU_JSON_FUNCS(X)                                                                                \
  X(Json, "json", N1) X(Jsonb, "jsonb", N1) X(JsonArray, "json_array", ANY)                               \
  X(JsonbArray, "jsonb_array", ANY) X(JsonArrayLength, "json_array_length", N12)                          \
  X(JsonArrowExtract, "->", N2) X(JsonArrowShiftExtract, "->>", N2) X(JsonExtract, "json_extract", ANY)   \
  X(JsonbExtract, "jsonb_extract", ANY) X(JsonObject, "json_object", ANY)                                 \
  X(JsonbObject, "jsonb_object", ANY) X(JsonType, "json_type", N12)                                       \
  X(JsonErrorPosition, "json_error_position", N1) X(JsonValid, "json_valid", N1)                          \
  X(JsonPatch, "json_patch", N2) X(JsonbPatch, "jsonb_patch", N2) X(JsonRemove, "json_remove", ANY)       \
  X(JsonbRemove, "jsonb_remove", ANY) X(JsonReplace, "json_replace", ANY)                                 \
  X(JsonbReplace, "jsonb_replace", ANY) X(JsonInsert, "json_insert", ANY)                                 \
  X(JsonbInsert, "jsonb_insert", ANY) X(JsonPretty, "json_pretty", ANY) X(JsonSet, "json_set", ANY)       \
  X(JsonbSet, "jsonb_set", ANY) X(JsonQuote, "json_quote", N1)

#define VANTU_FTS_FUNCS(X) X(Score, "fts_score", ANY) X(Match, "fts_match", ANY) X(Highlight, "fts_highlight", N4)

#define VANTU_ALTER_TABLE_FUNCS(X)                                                                         \
  X(RenameTable, "nerth_rename_table", NONE) X(AlterColumn, "nerth_alter_column", NONE)                   \
  X(RenameColumn, "nerth_rename_column", NONE)

#define VANTU_FUNC_VARIANT(V, ...) V,
enum class ScalarFunc : uint8_t { VANTU_SCALAR_FUNCS(VANTU_FUNC_VARIANT) };
enum class MathFunc : uint8_t { VANTU_MATH_FUNCS(VANTU_FUNC_VARIANT) };
enum class AggFunc : uint8_t { VANTU_AGG_FUNCS(VANTU_FUNC_VARIANT) };
enum class WindowFunc : uint8_t { VANTU_WINDOW_FUNCS(VANTU_FUNC_VARIANT) };
enum class VectorFunc : uint8_t { VANTU_VECTOR_FUNCS(VANTU_FUNC_VARIANT) };
enum class JsonFunc : uint8_t { VANTU_JSON_FUNCS(VANTU_FUNC_VARIANT) };
enum class FtsFunc : uint8_t { VANTU_FTS_FUNCS(VANTU_FUNC_VARIANT) };
enum class AlterTableFunc : uint8_t { VANTU_ALTER_TABLE_FUNCS(VANTU_FUNC_VARIANT) };
#undef VANTU_FUNC_VARIANT

inline constexpr size_t kScalarFuncCount = static_cast<size_t>(ScalarFunc::SetVal) + 1;
inline constexpr size_t kMathFuncCount = static_cast<size_t>(MathFunc::Trunc) + 1;

// SQL names (the display form).
std::string_view name_of(ScalarFunc f);
std::string_view name_of(MathFunc f);
std::string_view name_of(AggFunc f);
std::string_view name_of(WindowFunc f);
std::string_view name_of(VectorFunc f);
std::string_view name_of(JsonFunc f);
std::string_view name_of(FtsFunc f);
std::string_view name_of(AlterTableFunc f);
// Variant names (the debug form): "Abs", "Count0", ...
std::string_view variant_name(ScalarFunc f);

bool is_deterministic(ScalarFunc f);
// 0 no argument, 1 one, 2 two, 3 one or two.
int arity(MathFunc f);

// A function an extension registered: its name, whether it is an aggregate, and whether the
// extension declared it deterministic. The calling convention lives with extension registration;
// an extension built into the engine gives its scalar body directly.
struct ExternalFunc {
  using ScalarBody = Result<Value> (*)(std::span<const Value> args);
  std::string name;
  bool is_aggregate = false;
  bool deterministic = false;
  ScalarBody body = nullptr;
  int32_t argc = -1;  // the declared argument count; -1 any
  // A function registered through the extension interface: its C callbacks (engine/ext/functions.hpp).
  std::shared_ptr<const ::vantu::ext::ExtFunc> ext = nullptr;
};

// A resolved function.
class Func {
 public:
  enum class Kind : uint8_t { Agg, Window, Scalar, Math, Vector, Fts, Json, AlterTable, External };

  static Func agg(AggFunc f) { return Func(Kind::Agg, static_cast<uint8_t>(f)); }
  static Func window(WindowFunc f) { return Func(Kind::Window, static_cast<uint8_t>(f)); }
  static Func scalar(ScalarFunc f) { return Func(Kind::Scalar, static_cast<uint8_t>(f)); }
  static Func math(MathFunc f) { return Func(Kind::Math, static_cast<uint8_t>(f)); }
  static Func vector(VectorFunc f) { return Func(Kind::Vector, static_cast<uint8_t>(f)); }
  static Func fts(FtsFunc f) { return Func(Kind::Fts, static_cast<uint8_t>(f)); }
  static Func json(JsonFunc f) { return Func(Kind::Json, static_cast<uint8_t>(f)); }
  static Func alter_table(AlterTableFunc f) { return Func(Kind::AlterTable, static_cast<uint8_t>(f)); }
  static Func external(std::shared_ptr<const ExternalFunc> e);
  static Func external_agg(std::shared_ptr<const ExternalFunc> e);

  Kind kind() const { return kind_; }
  AggFunc as_agg() const { return static_cast<AggFunc>(code_); }
  WindowFunc as_window() const { return static_cast<WindowFunc>(code_); }
  ScalarFunc as_scalar() const { return static_cast<ScalarFunc>(code_); }
  MathFunc as_math() const { return static_cast<MathFunc>(code_); }
  VectorFunc as_vector() const { return static_cast<VectorFunc>(code_); }
  FtsFunc as_fts() const { return static_cast<FtsFunc>(code_); }
  JsonFunc as_json() const { return static_cast<JsonFunc>(code_); }
  AlterTableFunc as_alter_table() const { return static_cast<AlterTableFunc>(code_); }
  // The registration of Func::External and Agg(External); null otherwise.
  const std::shared_ptr<const ExternalFunc>& external_func() const { return external_; }

  bool is_scalar(ScalarFunc f) const { return kind_ == Kind::Scalar && as_scalar() == f; }

  // The SQL name; an extension aggregate shows "extension function", an extension function its name.
  std::string to_string() const;
  // Scalar(Abs), Agg(Count0), External(name)
  std::string debug_string() const;
  bool is_deterministic() const;

  // Equality: same variant and payload; extension functions are equal only when they share one
  // registration.
  friend bool operator==(const Func& a, const Func& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.external_ == b.external_;
  }

  // The built-in function a call names: absent when the name is not a built-in one; ParseError
  // "wrong number of arguments to function NAME()" when a name with a count rule gets another count.
  static Result<std::optional<Func>> resolve_function(std::string_view name, size_t arg_count);

  struct FunctionListEntry {
    std::string name;
    const char* func_type;  // "s" scalar, "w" aggregate or window
    int32_t narg;           // -1: any number
    bool deterministic;
  };
  static std::vector<FunctionListEntry> builtin_function_list();

 private:
  Func(Kind k, uint8_t code) : kind_(k), code_(code) {}
  Kind kind_;
  uint8_t code_;
  std::shared_ptr<const ExternalFunc> external_;
};

}  // namespace vantu::core::functions
