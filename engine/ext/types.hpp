// The value type of the extension interface: a kind and a payload (integer, float, text record,
// blob record, or error with a result code and an optional message), and the interface's result
// codes with their display texts.
//
// A text record is a subtype flag (0 plain, non-zero JSON), a possibly absent pointer to UTF-8
// bytes and their length; a blob record is a possibly absent pointer and a length. An extension
// value owns its records and their bytes. Plain data: movable between threads, not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantu::ext::types {

enum class ResultCode : int32_t {
  OK = 0, Error = 1, Internal = 2, Perm = 3, Abort = 4, Busy = 5, Locked = 6, NoMem = 7, ReadOnly = 8,
  Interrupt = 9, IOErr = 10, Corrupt = 11, NotFound = 12, Full = 13, CantOpen = 14, Protocol = 15,
  Empty = 16, Schema = 17, TooBig = 18, Constraint = 19, Mismatch = 20, Misuse = 21, NoLFS = 22,
  Auth = 23, Format = 24, Range = 25, NotADB = 26, Notice = 27, Warning = 28, Row = 100, Done = 101,
};
// The display text of a result code ("Generic error", "Out of memory", ...).
const char* result_code_text(ResultCode rc);

enum class ValueType : uint8_t { Null, Integer, Float, Text, Blob, Error };

struct TextValue {
  uint8_t subtype = 0;  // 0 plain text, non-zero JSON
  std::unique_ptr<char[]> text;  // absent for a text without characters
  size_t len = 0;
};

struct Blob {
  std::unique_ptr<uint8_t[]> data;  // absent for an empty blob
  size_t len = 0;
};

struct ErrorValue {
  ResultCode code = ResultCode::Error;
  std::optional<std::string> message;
};

class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  static Value from_integer(int64_t i);
  static Value from_float(double f);
  static Value from_text(std::string s);
  // A text with a subtype flag (non-zero: JSON).
  static Value from_text_with_subtype(std::string s, uint8_t subtype);
  static Value from_blob(std::vector<uint8_t> b);
  static Value error(ResultCode code);
  static Value error_with_message(ResultCode code, std::string message);
  // Raw forms for tests and foreign callers: a text or blob value without its record.
  static Value text_without_record();
  static Value blob_without_record();

  ValueType value_type() const { return kind_; }
  std::optional<int64_t> to_integer() const;
  std::optional<double> to_float() const;
  // The text record, or null when the value is not a text or has none.
  const TextValue* text_record() const { return kind_ == ValueType::Text ? text_.get() : nullptr; }
  std::optional<std::vector<uint8_t>> to_blob() const;
  std::optional<std::pair<ResultCode, std::optional<std::string>>> to_error_details() const;

 private:
  ValueType kind_ = ValueType::Null;
  int64_t int_ = 0;
  double float_ = 0;
  std::unique_ptr<TextValue> text_;
  std::unique_ptr<Blob> blob_;
  ErrorValue error_;
};

}  // namespace vantu::ext::types
