// JSONB: the binary form of a JSON value (SQLite's JSONB encoding), its element headers, validation
// of blobs from outside, iteration over containers, the text parser and the text writer.
//
// Encoding: every element is a header and a payload. The header's first byte holds the element type
// in its low nibble and a size code in its high nibble (0-11: the size itself; 12, 13, 14, 15: the
// size follows in 1, 2, 4 or 8 big-endian bytes). Containers hold their children one after another;
// objects alternate text keys and values.
//
// Invariants:
//   1. A `Jsonb` built by the parser or the editors holds exactly one root element at offset 0 and
//      no bytes after it; every header states exactly the size of its payload.
//   2. Bytes from outside are trusted only after `validate`, which checks every offset and size and
//      bounds the nesting depth, without recursion.
//   3. Nothing here recurses deeper than the parser's bounded nesting (500 containers of text); the
//      writer walks with an explicit stack.
// Values own their bytes; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core::json {

// The thirteen element types; codes 13 to 15 are reserved.
enum class ElementType : uint8_t {
  Null = 0, True = 1, False = 2, Int = 3, Int5 = 4, Float = 5, Float5 = 6,
  Text = 7, TextJ = 8, Text5 = 9, TextRaw = 10, Array = 11, Object = 12,
};

// "NULL", "TRUE", ..., "OBJECT".
const char* element_type_debug_name(ElementType t);
// "null", "true", "false", "integer", "real", "text", "array", "object".
const char* element_type_name(ElementType t);
// 0-12 give the type; 13-15 fail with "Invalid element type: {}"; larger with
// "Failed to recognize jsonvalue type".
Result<ElementType> element_type_try_from(uint64_t byte);

constexpr bool is_text_type(ElementType t) { return t >= ElementType::Text && t <= ElementType::TextRaw; }
constexpr bool is_container(ElementType t) { return t == ElementType::Array || t == ElementType::Object; }

// Deepest nesting a JSONB value may have (the root is depth 0).
inline constexpr size_t kMaxJsonbDepth = 1000;
// Deepest nesting of the text parser, counted in steps of 2 per container (so 500 containers).
inline constexpr size_t kMaxParseDepth = 1000;
inline constexpr size_t kMaxTextContainers = kMaxParseDepth / 2;

struct JsonbHeader {
  ElementType type = ElementType::Null;
  uint64_t size = 0;

  // Decodes the header at `pos`: the header and its length in bytes (1, 2, 3, 5 or 9).
  static Result<std::pair<JsonbHeader, size_t>> from_slice(size_t pos, std::span<const uint8_t> bytes);
  // As from_slice for a header that decodes, into `h` and `len`, without making a result; false
  // exactly where from_slice fails (whose error the caller then takes from it).
  static bool peek(size_t pos, std::span<const uint8_t> bytes, JsonbHeader& h, size_t& len) {
    if (pos >= bytes.size()) return false;
    const uint8_t b = bytes[pos];
    if ((b & 0x0F) > 12) return false;
    h.type = static_cast<ElementType>(b & 0x0F);
    const uint8_t code = b >> 4;
    if (code <= 11) {
      h.size = code;
      len = 1;
      return true;
    }
    if (code == 12) {
      if (pos + 1 >= bytes.size()) return false;
      h.size = bytes[pos + 1];
      len = 2;
      return true;
    }
    const size_t n = code == 13 ? 2 : code == 14 ? 4 : 8;
    if (bytes.size() - pos < n + 1) return false;
    uint64_t size = 0;
    for (size_t i = 0; i < n; ++i) size = (size << 8) | bytes[pos + 1 + i];
    h.size = size;
    len = n + 1;
    return true;
  }
  // The header in its smallest form (1, 2, 3 or 5 bytes); sizes of 2^32 or more cannot be encoded.
  static Result<std::vector<uint8_t>> into_bytes(uint64_t size, ElementType type);
};

// The header of an element of `size` payload bytes in its smallest form into `out`: its length
// (1 to 5), or 0 for a size no header can hold.
size_t encode_element_header(uint64_t size, ElementType type, uint8_t* out);

// A JSON parse error: a message and the byte offset at which it was detected (none only for the
// empty text).
struct JsonParseError {
  std::string message;
  std::optional<size_t> position;
};

enum class JsonArgMode : uint8_t { Parse = 0, Embed = 1, AsString = 2 };

struct ArrayIteratorState {
  size_t position = 0;
  size_t end = 0;
  size_t index = 0;
};
using ObjectIteratorState = ArrayIteratorState;
struct ArrayItem;
struct ObjectItem;

class Jsonb {
 public:
  Jsonb() = default;
  explicit Jsonb(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  static Jsonb from_bytes(std::span<const uint8_t> b) { return Jsonb(std::vector<uint8_t>(b.begin(), b.end())); }

  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& data_mut() { return data_; }
  std::vector<uint8_t> take() && { return std::move(data_); }
  size_t len() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  // Parses JSON or JSON5 text. The error is ParseError with the parser's message.
  static Result<Jsonb> from_str(std::string_view text);
  // As from_str; in mode AsString the whole text becomes one string element.
  static Result<Jsonb> from_str_with_mode(std::string_view text, JsonArgMode mode);
  // The parser itself, keeping the error's position.
  static std::expected<Jsonb, JsonParseError> parse(std::string_view text);
  // As parse, writing into `buffer` (emptied first) so that its memory is used again.
  static std::expected<Jsonb, JsonParseError> parse(std::string_view text, std::vector<uint8_t> buffer);

  Result<std::pair<JsonbHeader, size_t>> read_header(size_t pos) const { return JsonbHeader::from_slice(pos, data_); }
  // The root's type; "malformed JSON" when the root header is unreadable or overruns the bytes.
  Result<ElementType> element_type() const;
  // The position just past the element at `pos`.
  Result<size_t> skip_element(size_t pos) const;
  // Writes a header at `cursor` (appending at the end, else replacing the header there: a one-byte
  // placeholder, or, with size_may_change, the header read at the cursor). Returns its length.
  Result<size_t> write_element_header(size_t cursor, ElementType type, uint64_t size, bool size_may_change);

  // Checks that [start, end) holds exactly one well-formed element nested at most kMaxJsonbDepth deep.
  // Iterative: crafted blobs give an error, never deep recursion.
  Result<void> validate_element(size_t start, size_t end, size_t depth) const;
  Result<void> validate() const { return validate_element(0, data_.size(), 0); }
  // The largest number of containers nested inside one another (0 for a scalar), walked without
  // recursion; bytes that do not hold a well-formed element give what was counted before them.
  size_t container_nesting() const;

  Result<ArrayIteratorState> array_iterator() const;
  std::optional<ArrayItem> array_iterator_next(const ArrayIteratorState& st) const;
  Result<ObjectIteratorState> object_iterator() const;
  std::optional<ObjectItem> object_iterator_next(const ObjectIteratorState& st) const;
  // For the item the state points at (for objects: the value after the current key), an iterator over
  // it when it is an array or an object.
  std::optional<ArrayIteratorState> container_property_iterator(const ArrayIteratorState& st, bool object) const;
  // Direct elements of the root array; 0 when the root is not an array.
  Result<size_t> array_len() const;

  static Jsonb make_empty_array(size_t capacity);
  static Jsonb make_empty_obj(size_t capacity);
  void append_jsonb_to_end(const Jsonb& other) { data_.insert(data_.end(), other.data_.begin(), other.data_.end()); }
  void append_bytes(std::span<const uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  // Rewrites the one-byte root placeholder with the given type, declaring everything after it payload.
  Result<void> finalize_unsafe(ElementType type);

  // Compact JSON text.
  Result<std::string> to_string() const;
  // Pretty JSON text with the indent unit (four spaces when none).
  Result<std::string> to_string_pretty(std::optional<std::string_view> indent) const;
  // Writes the element at `pos` and returns the position after it (compact when indent is null).
  Result<size_t> serialize_value(std::string& out, size_t pos, const std::string* indent) const;

 private:
  std::vector<uint8_t> data_;
};

// One step of an array iterator: the element's index, a copy of it, and the state after it.
struct ArrayItem {
  size_t index;
  Jsonb element;
  ArrayIteratorState next;
};
// One step of an object iterator: the member's index, copies of its key and value, the next state.
struct ObjectItem {
  size_t index;
  Jsonb key;
  Jsonb value;
  ObjectIteratorState next;
};

// The string an escaped text payload stands for (JSON and JSON5 escapes decoded). Never fails.
std::string unescape_string(std::string_view escaped);
// Appends a text element's payload as a quoted JSON string.
Result<void> serialize_string_payload(std::string& out, std::span<const uint8_t> payload, ElementType type);
// The JSON string literal of arbitrary text: quoted, with '"', '\\' and every control character escaped.
std::string quote_json_string(std::string_view s);

}  // namespace vantu::core::json
