// SQL values to and from JSON: an argument value as a JSONB element (parsed, embedded or taken as a
// string), an extracted JSONB element as an SQL value, BLOB, or JSON text, and the bodies of the SQL
// functions json, json_pretty and jsonb.
//
// BLOB arguments are either JSONB or JSON text. A BLOB is used as JSONB only when it is exactly one
// element that passes the full validation (every size and offset checked, nesting bounded); any other
// BLOB is read as JSON text.
// Pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/cache.hpp"
#include "engine/json/jsonb.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::json {

enum class JsonOutputKind : uint8_t { SqlValue = 0, JsonbBlob = 1, JsonText = 2 };

// The JSON number text of a real: "9.0e+999" for the infinities, else the shortest round-trip
// digits, plain with at least one fraction digit for decimal positions -4..16 ("100.0", "0.001234"),
// scientific otherwise ("1.0e+30", "1.234e-7").
std::string json_real_text(double x);

Result<Jsonb> convert_ref_dbtype_to_jsonb(ValueRef v, JsonArgMode mode);
// As above; a text parsed as JSON is written into `buffer`, whose memory is used again.
Result<Jsonb> convert_ref_dbtype_to_jsonb(ValueRef v, JsonArgMode mode, std::vector<uint8_t> buffer);
Result<std::vector<uint8_t>> convert_dbtype_to_raw_jsonb(const Value& v, JsonArgMode mode);
// Bytes (up to the first zero byte) read as JSON text; ParseError with the parser's message.
Result<Jsonb> parse_as_json_text(std::span<const uint8_t> bytes, JsonArgMode mode);
// True when the bytes, after leading whitespace, are exactly one well-formed JSONB element.
bool is_jsonb_blob(std::span<const uint8_t> bytes);
// The converter the cache runs on a miss.
inline auto curry_convert_dbtype_to_jsonb(JsonArgMode mode) {
  return [mode](ValueRef v) { return convert_ref_dbtype_to_jsonb(v, mode); };
}
// The converter for a cache that hands over a buffer to fill.
inline auto curry_convert_dbtype_to_jsonb_into(JsonArgMode mode) {
  return [mode](ValueRef v, std::vector<uint8_t> buffer) { return convert_ref_dbtype_to_jsonb(v, mode, std::move(buffer)); };
}

// An extracted element as an SQL value. SqlValue: JSON null is NULL, true/false 1/0, numbers,
// strings unescaped as plain text, arrays and objects as JSON text. JsonText: the JSON text (the
// text null for JSON null). JsonbBlob: the JSONB bytes.
Result<Value> json_string_to_db_type(const Jsonb& j, ElementType type, JsonOutputKind kind);

// SQL json(x) (no indent) and json_pretty(x, indent).
Result<Value> get_json(ValueRef v, std::optional<std::string_view> indent);
// The indent text of json_pretty's second argument: four spaces for NULL or none.
std::string json_pretty_indent(std::optional<ValueRef> arg);
// SQL jsonb(x).
Result<Value> jsonb(ValueRef v, JsonCacheCell& cache);

}  // namespace vantu::core::json
