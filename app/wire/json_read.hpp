// The JSON reader of the back end's wire types: typed reads of request values out of a parsed JSON
// document, with one fixed set of refusal messages.
//
// Every reader takes a parsed value and gives the typed value or a ReadError whose message has one
// of these forms:
//   "invalid type: {found}, expected {what}"      a value of the wrong JSON kind
//   "invalid value: {found}, expected {what}"     the right kind, but not allowed (out of range)
//   "invalid length {n}, expected {what}"         an array form with too few or too many elements
//   "missing field `{key}`"                       a required key that is not there
//   "unknown field `{key}`, expected {keys}"      a key a record does not list, where it refuses those
//   "unknown variant `{name}`, expected {names}"  a tag or enumeration name that is not one of its names
//   "nesting limit exceeded"                      a value nested deeper than kMaxNesting
//
// Invariants:
//   1. A message never carries the content of a string value that was read: a string is described
//      as "string". Names that are echoed (keys, tags) are shortened to kMaxEchoedName bytes and their
//      control characters escaped, so a misplaced secret or a huge text never travels back whole.
//   2. Integers are taken only from JSON numbers written without fraction or exponent, and only when
//      they fit the target type exactly; nothing is rounded, truncated or wrapped.
//   3. A record in object form visits its keys in ascending byte order (the parsed document keeps
//      them so), reports the first wrong key or value it meets, and only then the first missing
//      required key in declaration order. A repeated key was already reduced to its last value by the
//      parser.
// Plain functions over immutable values; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell/json_limits.hpp"

namespace veldorn::wire {

using Json = nlohmann::json;

// Writers keep the key order of each record.
using OrderedJson = nlohmann::ordered_json;

struct ReadError {
  std::string message;
};

template <typename T>
using Read = std::expected<T, ReadError>;

inline constexpr size_t kMaxEchoedName = 64;
// Deepest nesting of recursive values (cell values inside values, typed values inside typed values).
inline constexpr int kMaxNesting = 64;

// Counts the nesting of recursive readers on this thread; `exceeded()` once deeper than kMaxNesting.
class NestingGuard {
 public:
  NestingGuard() { ++depth_; }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool exceeded() const { return depth_ > kMaxNesting; }

 private:
  static thread_local int depth_;
};

// --- Messages ------------------------------------------------------------------------------------

// How a refused value is named in a message: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string", "sequence", "map".
std::string describe(const Json& value);
// A name echoed in a message, shortened and with control characters escaped.
std::string echo_name(std::string_view name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (serves field and variant lists).
std::string one_of(std::span<const std::string_view> names);

ReadError invalid_type(const Json& found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
ReadError nesting_limit();

// --- Scalars -------------------------------------------------------------------------------------

Read<std::string> read_string(const Json& value);
Read<bool> read_bool(const Json& value);
// Any JSON number; an integer becomes the nearest double.
Read<double> read_f64(const Json& value);

template <typename T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

// A whole number that fits T exactly.
template <typename T>
Read<T> read_integer(const Json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  constexpr std::string_view name = integer_type_name<T>();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value("integer `" + std::to_string(v) + "`", name));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    bool fits;
    if constexpr (std::is_signed_v<T>)
      fits = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
             v <= static_cast<int64_t>(std::numeric_limits<T>::max());
    else
      fits = v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!fits) return std::unexpected(invalid_value("integer `" + std::to_string(v) + "`", name));
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(value, name));
}

// A value that may be JSON null (no value) or a value of `read`.
template <typename F>
auto read_nullable(const Json& value, F&& read) -> Read<std::optional<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  if (value.is_null()) return std::optional<T>();
  auto r = read(value);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A JSON array of values of `read`.
template <typename F>
auto read_list(const Json& value, F&& read) -> Read<std::vector<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    auto r = read(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// An enumeration value: a JSON string equal to one of `names`, or an object whose single key is such
// a name and whose value is null. Gives the index of the name.
Read<size_t> read_enum_index(const Json& value, std::span<const std::string_view> names);

template <typename E, size_t N>
Read<E> read_enum(const Json& value, const std::array<std::string_view, N>& names) {
  auto i = read_enum_index(value, names);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// --- Records -------------------------------------------------------------------------------------

enum class Presence {
  Required,  // the key must be there; the array form must hold the element
  Optional,  // a missing key leaves the member as initialised; the array form must hold the element
  Default,   // as Optional, and an array form may end before this element
};

enum class UnknownKeys { Ignore, Refuse };

template <typename T>
struct Field {
  std::string_view key;
  Presence presence;
  // Reads the value into its member of `out`; nullopt on success.
  std::optional<ReadError> (*read)(const Json& value, T& out);
};

template <typename T>
struct Record {
  std::string_view name;  // the record's name in messages: "struct {name}"
  UnknownKeys unknown;
  std::span<const Field<T>> fields;
  bool array_form = true;
};

// Stores the result of a reader into `member`; for use inside Field::read.
template <typename M, typename R>
std::optional<ReadError> assign(M& member, R&& result) {
  if (!result) return std::move(result.error());
  member = std::move(*result);
  return std::nullopt;
}

template <typename T>
Read<T> read_record(const Json& value, const Record<T>& shape) {
  std::string what = "struct " + std::string(shape.name);
  T out{};
  if (value.is_object()) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (const auto& [key, item] : value.items()) {
      size_t i = 0;
      while (i < shape.fields.size() && shape.fields[i].key != key) ++i;
      if (i == shape.fields.size()) {
        if (shape.unknown == UnknownKeys::Ignore) continue;
        std::vector<std::string_view> keys;
        for (const Field<T>& f : shape.fields) keys.push_back(f.key);
        return std::unexpected(unknown_field(key, keys));
      }
      if (auto e = shape.fields[i].read(item, out)) return std::unexpected(std::move(*e));
      seen[i] = true;
    }
    for (size_t i = 0; i < shape.fields.size(); ++i)
      if (!seen[i] && shape.fields[i].presence == Presence::Required)
        return std::unexpected(missing_field(shape.fields[i].key));
    return out;
  }
  if (value.is_array() && shape.array_form) {
    size_t n = value.size();
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= n) {
        if (shape.fields[i].presence == Presence::Default) continue;
        return std::unexpected(invalid_length(
            i, what + " with " + std::to_string(shape.fields.size()) + " elements"));
      }
      if (auto e = shape.fields[i].read(value[i], out)) return std::unexpected(std::move(*e));
    }
    if (n > shape.fields.size()) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(value, what));
}

// --- Tagged unions -------------------------------------------------------------------------------

// Reads an adjacently tagged value: {"type": tag, "value": content} or the array [tag, content].
// `content(tag_index, value)` reads the content; `value` is null when the object has no "value" key.
// With UnknownKeys::Refuse a key besides the two is refused (keys are met in byte order, so "type"
// is always read before "value").
template <typename T, typename F>
Read<T> read_adjacently_tagged(const Json& value, std::span<const std::string_view> tags, std::string_view what,
                               UnknownKeys unknown, F&& content) {
  static constexpr std::array<std::string_view, 2> keys{"type", "value"};
  if (value.is_object()) {
    std::optional<size_t> tag;
    const Json* payload = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "type") {
        auto t = read_enum_index(it.value(), tags);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
      } else if (it.key() == "value") {
        payload = &it.value();
      } else if (unknown == UnknownKeys::Refuse) {
        return std::unexpected(invalid_value("field `" + echo_name(it.key()) + "`", one_of(keys)));
      }
    }
    if (!tag) return std::unexpected(missing_field("type"));
    return content(*tag, payload);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(invalid_length(0, what));
    if (!value[0].is_string()) return std::unexpected(invalid_type(value[0], "variant identifier"));
    auto tag = read_enum_index(value[0], tags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (value.size() < 2) return std::unexpected(invalid_length(1, what));
    Read<T> out = content(*tag, &value[1]);
    if (out && value.size() > 2) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(value, what));
}

// --- Writing -------------------------------------------------------------------------------------

// Compact JSON text; bytes that are not UTF-8 are replaced rather than failing the write.
std::string to_text(const OrderedJson& value);
// The same document with its object keys in the order the plain document holds them.
OrderedJson ordered(const Json& value);

// --- Limits of a whole argument object ------------------------------------------------------------

// The shell's JSON limits, which bound every call before the dispatcher reads it.
using ArgumentLimits = shell::JsonLimits;
using shell::exceeds_limits;
using shell::text_exceeds_limits;

}  // namespace veldorn::wire
