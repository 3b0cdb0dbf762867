// Bodies of the built-in scalar SQL functions over engine values: text (length, case, trims, instr,
// substr, replace, unicode, soundex, concatenation), numbers (abs, sign, round, the mathematical
// functions, multi-argument min and max, nullif), CAST, and quoting, escapes and blob encodings
// (quote, unistr, unistr_quote, hex, unhex, zeroblob, randomblob).
//
// Invariants:
//   1. Every body tests NULL first; no body stores NaN (a NaN result is NULL).
//   2. Every text produced has the plain subtype.
//   3. Texts are bytes assumed to be UTF-8; malformed bytes are measured, never read past the end.
// Pure functions of their arguments (randomblob takes its byte source); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/functions/catalogue.hpp"
#include "engine/types/value.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core::functions {

// The text form of a value: integers in decimal, reals by format_float, texts as they are, blobs read
// as UTF-8 with replacement; NULL is the empty text.
std::string text_form(ValueRef v);

// CAST to the storage class a type name names (its affinity).
Value exec_cast(ValueRef v, std::string_view type_name);
// CAST to the storage class of an affinity already known (a compiled CAST).
Value exec_cast(ValueRef v, Affinity affinity);

Value exec_length(ValueRef v);
Value exec_octet_length(ValueRef v);
std::optional<Value> exec_lower(ValueRef v);
std::optional<Value> exec_upper(ValueRef v);
// side: 0 both ends, 1 leading, 2 trailing; `chars` absent for the one-argument forms.
Value exec_trim(ValueRef v, std::optional<ValueRef> chars, int side);
Value exec_instr(ValueRef haystack, ValueRef needle);
Value exec_substring(ValueRef v, ValueRef start, std::optional<ValueRef> length);
// What exec_substring returns for a text `v` (up to its first U+0000), a start of 1 or more and a
// length that is absent or not negative, as a view of v's own bytes: these calls count characters
// only up to the end of the substring, not through the whole text. Nullopt for any other call.
std::optional<std::string_view> substring_of_text(ValueRef v, ValueRef start, std::optional<ValueRef> length);
Value exec_replace(ValueRef v, ValueRef pattern, ValueRef replacement);
Value exec_unicode(ValueRef v);
Value exec_soundex(ValueRef v);
Value exec_concat(ValueRef a, ValueRef b);
Value exec_concat_strings(std::span<const ValueRef> args);
Value exec_concat_ws(std::span<const ValueRef> args);
Value exec_char(std::span<const ValueRef> args);
Value exec_string_reverse(ValueRef v);

Result<Value> exec_abs(ValueRef v);
std::optional<Value> exec_sign(ValueRef v);
Value exec_round(ValueRef v, std::optional<ValueRef> digits);
Value exec_math_unary(ValueRef v, MathFunc f);
Value exec_math_binary(ValueRef a, ValueRef b, MathFunc f);
Value exec_math_log(ValueRef x, std::optional<ValueRef> base);
Value exec_min(std::span<const ValueRef> args);
Value exec_max(std::span<const ValueRef> args);
Value exec_nullif(ValueRef a, ValueRef b);

Value exec_quote(ValueRef v);
Value exec_unistr_quote(ValueRef v);
Result<Value> exec_unistr(ValueRef v);
Value exec_hex(ValueRef v);
Value exec_unhex(ValueRef v, std::optional<ValueRef> ignore);
Result<Value> exec_zeroblob(ValueRef n);
// `fill` writes random bytes into the buffer it is given.
Result<Value> exec_randomblob(ValueRef n, const std::function<void(std::span<uint8_t>)>& fill);

// LIKE and GLOB: whether the text matches the pattern; Constraint for a pattern over 50000 bytes.
// `escape` is one character (its UTF-8 bytes) or absent.
Result<bool> exec_like(std::string_view pattern, std::string_view text, std::optional<char32_t> escape);
Result<bool> exec_glob(std::string_view pattern, std::string_view text);

// sqlite_source_id(): the build's date and time ("YYYY-MM-DD HH:MM:SS"), a space, then "unknown"
// where a source revision would stand.
std::string_view sqlite_source_id();

}  // namespace vantu::core::functions
