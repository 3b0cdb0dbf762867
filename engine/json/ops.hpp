// The JSON SQL functions, as plain functions over argument values: construction (json_array,
// json_object, json_quote, the group aggregates' steps and finish), extraction and inspection
// (json_extract, ->, ->>, json_type, json_array_length, json_valid, json_error_position) and editing
// (json_set, json_insert, json_replace, json_remove, json_patch, and their jsonb twins).
//
// Every function returns its SQL result or the error that ends the statement; the function-call
// opcode stores the result as it comes. Document arguments go through the statement's JSON cache,
// which hands out private copies, so edits never touch a cached or shared value.
//
// Editing rules:
//   1. A path that is not found, or cannot be edited in the function's mode, leaves the document as
//      it was and is no error.
//   2. Malformed JSON and malformed paths are errors for every editing function (never NULL), so an
//      UPDATE that edits a document cannot wipe it.
//   3. Every result reads back: a JSON text result nests at most 500 containers deep (what the
//      parser accepts), a JSONB result at most as deep as the validator accepts; deeper ones are
//      refused with "Too deep".
//   4. A document whose root is JSON null comes back as the JSON text null (the BLOB x'00' from the
//      jsonb functions); SQL NULL comes back only where a function says so.
// Pure functions over their arguments and the cache; one thread at a time per cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/json/cache.hpp"
#include "engine/json/mod.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::json {

using Args = std::span<const ValueRef>;

// The JSON scalar functions of the function catalogue, in catalogue order.
enum class JsonFunc : uint8_t {
  Json, Jsonb, JsonArray, JsonbArray, JsonArrayLength, JsonArrowExtract, JsonArrowShiftExtract, JsonExtract,
  JsonbExtract, JsonObject, JsonbObject, JsonType, JsonErrorPosition, JsonValid, JsonPatch, JsonbPatch, JsonRemove,
  JsonbRemove, JsonReplace, JsonbReplace, JsonInsert, JsonbInsert, JsonPretty, JsonSet, JsonbSet, JsonQuote,
};
inline constexpr int kJsonFuncCount = 26;
// The SQL name: "json", "jsonb", ..., "->", "->>", ..., "json_quote".
const char* json_func_name(JsonFunc f);

// Runs one JSON function over its argument values (the argument counts the compiler enforces are
// assumed). json_set with an even count fails with "json_set() needs an odd number of arguments";
// json_extract without arguments is NULL; json_pretty's indent is its second argument (four spaces
// for none or NULL). Every error is returned, those of the editing functions included: a malformed
// document or path must never turn into a NULL that an UPDATE would store.
Result<Value> call_json_func(JsonFunc f, Args args, JsonCacheCell& cache);

// Construction.
Result<Value> json_array(Args args);
Result<Value> jsonb_array(Args args);
Result<Value> json_object(Args args);
Result<Value> jsonb_object(Args args);
Result<Value> json_quote(ValueRef v);

// Group aggregates: one accumulator of JSONB bytes per group.
Result<void> json_group_array_step(std::vector<uint8_t>& acc, ValueRef value);
Result<void> json_group_object_step(std::vector<uint8_t>& acc, ValueRef label, ValueRef value);
// The finished value of accumulated bytes (a placeholder header byte, then the elements).
Result<Value> json_from_raw_bytes_agg(std::span<const uint8_t> bytes, bool as_jsonb);
// The aggregate's result: an empty array or object for a group without rows, else as above.
Result<Value> json_group_finish(std::span<const uint8_t> acc, bool object, bool as_jsonb);

// Extraction and inspection.
Result<Value> json_extract(ValueRef doc, Args paths, JsonCacheCell& cache);
Result<Value> jsonb_extract(ValueRef doc, Args paths, JsonCacheCell& cache);
Result<Value> json_arrow_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache);
Result<Value> json_arrow_shift_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache);
Result<Value> json_type(ValueRef doc, std::optional<ValueRef> path);
Result<Value> json_array_length(ValueRef doc, std::optional<ValueRef> path, JsonCacheCell& cache);
Value is_json_valid(ValueRef v);
Result<Value> json_error_position(ValueRef v);

// Editing: args are the document, then path/value pairs (paths alone for remove).
Result<Value> json_set(Args args, JsonCacheCell& cache);
Result<Value> jsonb_set(Args args, JsonCacheCell& cache);
Result<Value> json_insert(Args args, JsonCacheCell& cache);
Result<Value> jsonb_insert(Args args, JsonCacheCell& cache);
Result<Value> json_replace(Args args, JsonCacheCell& cache);
Result<Value> jsonb_replace(Args args, JsonCacheCell& cache);
Result<Value> json_remove(Args args, JsonCacheCell& cache);
Result<Value> jsonb_remove(Args args, JsonCacheCell& cache);
Result<Value> json_patch(ValueRef target, ValueRef patch, JsonCacheCell& cache);
Result<Value> jsonb_patch(ValueRef target, ValueRef patch, JsonCacheCell& cache);

// Record-to-JSON: the JSON array of column names, and a stored record's values paired with such names.
Result<Value> table_columns_json_array(std::span<const std::string> column_names);
Result<Value> bin_record_json_object(ValueRef names, ValueRef record);

}  // namespace vantu::core::json
