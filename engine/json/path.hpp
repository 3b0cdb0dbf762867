// JSON paths: the text grammar ($, .name, ."quoted name", [N], [#], [#-N], ["name"]) and the
// conversion of an SQL argument into a path, strictly for the named functions and leniently for the
// -> and ->> operators (an integer is an array position, other text a member name).
//
// Array positions are kept as 64-bit numbers, saturated while reading digits, so a position beyond
// any array is simply never found instead of wrapping into another position.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::json::path {

struct PathElement {
  enum class Kind : uint8_t { Root, Key, ArrayLocator, BracketKey };
  Kind kind = Kind::Root;
  // Key and BracketKey: the name as written (escapes unresolved).
  std::string name;
  // Key: written between double quotes after the dot.
  bool quoted = false;
  // ArrayLocator: absent for [#]; 0 or more from the start; -N the N-th from the end.
  std::optional<int64_t> index;

  static PathElement root() { return {}; }
  static PathElement key(std::string n, bool quoted) { return {Kind::Key, std::move(n), quoted, std::nullopt}; }
  static PathElement locator(std::optional<int64_t> i) { return {Kind::ArrayLocator, {}, false, i}; }
  static PathElement bracket_key(std::string n) { return {Kind::BracketKey, std::move(n), false, std::nullopt}; }
  bool operator==(const PathElement&) const = default;
};

struct JsonPath {
  std::vector<PathElement> elements;
};

// Parses path text; a grammar failure is ParseError "Bad json path: {}" with the whole text.
// With `starts`, also the byte offset at which each element begins in the text.
Result<JsonPath> json_path(std::string_view text, std::vector<size_t>* starts = nullptr);

}  // namespace vantu::core::json::path

namespace vantu::core::json {

// An SQL argument as a path: none for NULL. Non-text in strict mode, and a BLOB always, fail with
// Constraint "JSON path error near: {}" holding the value's display text as a quoted literal.
Result<std::optional<path::JsonPath>> json_path_from_db_value(ValueRef v, bool strict);

}  // namespace vantu::core::json
