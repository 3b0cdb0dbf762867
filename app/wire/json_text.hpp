// Writing JSON text directly: strings, numbers and literals appended to a string exactly as the
// parsed-document type writes the same values compactly (Json::dump(-1, ' ', false, replace)), so
// an answer built as text reads the same as one built as a document and then written.
//
// Invariants:
//   1. Strings are escaped as the document writer escapes them: ", \ and the control characters
//      below 0x20 (\b \t \n \f \r by name, the rest as \u00xx); every other byte of valid UTF-8 is
//      copied; a string that is not valid UTF-8 gets the writer's replacement characters.
//   2. Reals are written by the document writer's own shortest-round-trip routine; a real that is
//      not finite is written as null.
// Plain functions appending to a caller's string; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veldorn::wire {

void append_json_string(std::string& out, std::string_view text);
void append_json_integer(std::string& out, int64_t value);
void append_json_unsigned(std::string& out, uint64_t value);
void append_json_real(std::string& out, double value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_json_null(std::string& out) { out += "null"; }
// A key of an object and its colon: "key":
inline void append_json_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

}  // namespace veldorn::wire
