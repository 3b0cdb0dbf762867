// Column affinity: the Affinity enum and its letters, the affinity of a declared type name, the
// value conversions by affinity (constants, comparison operands, registers), the affinity reader of
// text (`try_for_float`), and the list of column affinities of a table.
//
// Invariants:
//   1. No conversion produces a NaN; text that is not a whole number stays text.
//   2. Affinity letters are 'A' + code; any other letter counts as Blob.
// Pure functions; the shared column affinity list is immutable and readable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/numeric/numeric.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

enum class Affinity : uint8_t { Blob = 0, Text = 1, Numeric = 2, Integer = 3, Real = 4 };

// 'A' to 'E'.
constexpr char affinity_char(Affinity a) { return static_cast<char>('A' + static_cast<uint8_t>(a)); }
// 'A' to 'E' back to their affinity; any other letter is Blob.
constexpr Affinity affinity_from_char(char c) {
  return (c >= 'B' && c <= 'E') ? static_cast<Affinity>(c - 'A') : Affinity::Blob;
}
const char* affinity_name(Affinity a);

// The keywords a declared type name holds anywhere, ASCII case folded: INT; CHAR, CLOB or TEXT;
// BLOB; REAL, FLOA or DOUB. The schema reads its type class from the same scan.
struct TypeWords {
  bool is_int = false, is_text = false, is_blob = false, is_real = false;
};
TypeWords scan_type_words(std::string_view type_name);

// The affinity of a declared type name (INT, then CHAR/CLOB/TEXT, then BLOB or empty, then
// REAL/FLOA/DOUB, else Numeric).
Affinity affinity_of_type_words(const TypeWords& w, bool empty_name);
Affinity affinity_of_type_name(std::string_view type_name);

// The affinity a lookup key takes where it is compared under `a` (a seek key, the values of an IN
// list, a hash join's keys, the entries of a seek index made for a FROM subquery): REAL makes a
// text a number as NUMERIC does and leaves an integer an integer, since keys compare an integer
// with a real exactly and a double would round an integer beyond 2^53. (The values index of an IN
// subquery keeps REAL, as SQLite's does: there both sides become reals.)
constexpr Affinity key_affinity(Affinity a) { return a == Affinity::Real ? Affinity::Numeric : a; }

// Value conversions; an empty result means "keep the value as it is".
std::optional<Value> affinity_convert(Affinity a, const Value& v);
std::optional<Value> affinity_convert_for_compare(Affinity a, const Value& v);

// True when an affinity string holds a letter 'B' to 'E' (some conversion is needed).
bool affinity_string_needs_conversion(std::string_view affinities);

// The register conversion: converts a value in place. Records and blobs are never changed.
//   Numeric, Integer: a float becomes an integer when exact (not at the two ends of the 64-bit range);
//     a text is trimmed of 0x09 0x0A 0x0C 0x0D 0x20, kept when it starts with "0x", else read by
//     try_for_float: Integral or Real gives the number (an exact float then becomes an integer).
//   Real: an integer becomes a float; a whole-number text becomes a float.
//   Text: a number becomes its text.
void apply_affinity(Value& v, Affinity a);

enum class ParsedNumberKind : uint8_t { NotNumber = 0, Integral = 1, Real = 2, Prefix = 3 };

struct ParsedNumber {
  ParsedNumberKind kind;
  std::optional<Numeric> value;  // absent exactly for NotNumber
  friend bool operator==(const ParsedNumber&, const ParsedNumber&) = default;
};

// The affinity reader: skips 0x09 0x0A 0x0C 0x0D 0x20 (not 0x0B); a number is the double nearest
// to its digits (see decimal_to_double.hpp), or an integer.
ParsedNumber try_for_float(std::span<const uint8_t> text);
inline ParsedNumber try_for_float(std::string_view text) {
  return try_for_float(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// What the reader scanned of a number: the significand of its first digits and their decimal
// exponent (`exact` when no digit was left out), and the unsigned numeral they came from.
struct ScannedDecimal {
  uint64_t significand = 0;
  int32_t exponent = 0;
  bool exact = true;
  std::string_view numeral;
};
ParsedNumber create_result_from_significand(const ScannedDecimal& scanned, int sign, bool seen_point,
                                            bool seen_exponent, ParsedNumberKind kind);

// The affinity of each column of a table, in column order (shared, immutable).
using ColumnAffinities = std::shared_ptr<const Affinity[]>;

}  // namespace vantu::core
