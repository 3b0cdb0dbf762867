// The value type of the extension interface and its result codes, in the fixed C layout that
// extension libraries share with the engine.
//
// Layout (little-endian, C alignment):
//   Value      16 bytes: a 32-bit kind tag, then an 8-byte payload (i64, f64 or a record pointer).
//   TextValue  24 bytes: a 32-bit kind word (0 plain, non-zero JSON), a pointer to UTF-8 bytes
//              (no terminating NUL), a 32-bit byte length.
//   Blob       16 bytes: a pointer to the bytes and a 64-bit length.
//   ErrorValue 16 bytes: a 32-bit result code, then a text record pointer or null.
//
// Ownership: a value made by the constructors below owns its record and bytes until
// `__free_internal_type` is called on it, exactly once, by its last holder. Constructors and the
// release are inline and use the C allocator, so an extension library and the engine can free what
// the other made. `OwnedValue` is the engine's holder that releases on destruction.
// Plain data: movable between threads, not shared.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::ext::types {

// Only the codes 0 to 21 exist.
enum class ResultCode : int32_t {
  OK = 0, Error = 1, InvalidArgument = 2, Unknown = 3, OutOfMemory = 4, Corrupt = 5, NotFound = 6,
  AlreadyExists = 7, PermissionDenied = 8, Aborted = 9, OutOfRange = 10, Unimplemented = 11,
  InternalError = 12, Unavailable = 13, CustomError = 14, Eof = 15, ReadOnly = 16, RowId = 17, Row = 18,
  Interrupt = 19, Busy = 20, ConstraintViolation = 21,
};
// The display text of a result code ("OK", "Out of Memory", "Error " for CustomError); null for a
// number that is not a result code.
const char* result_code_text(ResultCode rc);
// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

enum class ValueType : uint32_t { Null = 0, Integer = 1, Float = 2, Text = 3, Blob = 4, Error = 5 };

struct TextValue {
  uint32_t subtype;  // 0 plain text, non-zero JSON
  char* text;        // need not be dereferenceable when len is 0
  uint32_t len;
};

struct Blob {
  uint8_t* data;
  uint64_t len;
};

struct ErrorValue {
  ResultCode code;
  TextValue* message;  // null when there is no message
};

namespace detail {
inline void* checked_malloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) std::abort();  // out of memory making an interface value is fatal
  return p;
}
// A heap copy of `s`; an empty one is a non-null pointer that is never read nor freed.
inline char* copy_bytes(std::string_view s) {
  static char empty_placeholder;
  if (s.empty()) return &empty_placeholder;
  char* p = static_cast<char*>(checked_malloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return p;
}
inline TextValue* text_record(std::string_view s, uint32_t subtype) {
  auto* t = static_cast<TextValue*>(checked_malloc(sizeof(TextValue)));
  t->subtype = subtype;
  t->text = copy_bytes(s);
  t->len = static_cast<uint32_t>(s.size());
  return t;
}
inline void free_text_record(TextValue* t) {
  if (!t) return;
  if (t->text && t->len != 0) std::free(t->text);
  std::free(t);
}
}  // namespace detail

class Value {
 public:
  ValueType value_type = ValueType::Null;
  union {
    int64_t i;
    double f;
    void* ptr;
  } payload{.i = 0};

  static Value null() { return Value(); }
  static Value from_integer(int64_t i) {
    Value v;
    v.value_type = ValueType::Integer;
    v.payload.i = i;
    return v;
  }
  static Value from_float(double f) {
    Value v;
    v.value_type = ValueType::Float;
    v.payload.f = f;
    return v;
  }
  static Value from_text(std::string_view s) { return from_text_with_subtype(s, 0); }
  // A text with a kind word (non-zero: JSON).
  static Value from_text_with_subtype(std::string_view s, uint32_t subtype) {
    Value v;
    v.value_type = ValueType::Text;
    v.payload.ptr = detail::text_record(s, subtype);
    return v;
  }
  static Value from_blob(std::string_view bytes) {
    Value v;
    v.value_type = ValueType::Blob;
    auto* b = static_cast<Blob*>(detail::checked_malloc(sizeof(Blob)));
    b->data = reinterpret_cast<uint8_t*>(detail::copy_bytes(bytes));
    b->len = bytes.size();
    v.payload.ptr = b;
    return v;
  }
  static Value from_blob(const std::vector<uint8_t>& bytes) {
    return from_blob(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  static Value error(ResultCode code) {
    Value v;
    v.value_type = ValueType::Error;
    auto* e = static_cast<ErrorValue*>(detail::checked_malloc(sizeof(ErrorValue)));
    e->code = code;
    e->message = nullptr;
    v.payload.ptr = e;
    return v;
  }
  // An error with a message: code CustomError.
  static Value error_with_message(std::string_view message) {
    Value v = error(ResultCode::CustomError);
    static_cast<ErrorValue*>(v.payload.ptr)->message = detail::text_record(message, 0);
    return v;
  }
  // Raw forms: a text or blob value whose record pointer is null.
  static Value text_without_record() {
    Value v;
    v.value_type = ValueType::Text;
    return v;
  }
  static Value blob_without_record() {
    Value v;
    v.value_type = ValueType::Blob;
    return v;
  }

  // Frees what the value owns (not the 16 bytes themselves); the value reads as NULL afterwards.
  void __free_internal_type() {
    switch (value_type) {
      case ValueType::Text: detail::free_text_record(static_cast<TextValue*>(payload.ptr)); break;
      case ValueType::Blob:
        if (auto* b = static_cast<Blob*>(payload.ptr)) {
          if (b->data && b->len != 0) std::free(b->data);
          std::free(b);
        }
        break;
      case ValueType::Error:
        if (auto* e = static_cast<ErrorValue*>(payload.ptr)) {
          detail::free_text_record(e->message);
          std::free(e);
        }
        break;
      default: break;
    }
    value_type = ValueType::Null;
    payload.i = 0;
  }

  // Readers: none changes or frees the value.
  const TextValue* text_record() const {
    return value_type == ValueType::Text ? static_cast<const TextValue*>(payload.ptr) : nullptr;
  }
  // Integer as is; Float truncated toward zero (saturating, NaN 0); Text parsed as a whole
  // decimal integer, 0 when it does not parse; none for the rest.
  std::optional<int64_t> to_integer() const;
  // Integer and Float; a Text that parses as a decimal float; none for the rest.
  std::optional<double> to_float() const;
  std::optional<std::string> to_text_coerced() const;
  std::optional<std::vector<uint8_t>> to_blob() const;
  std::optional<std::pair<ResultCode, std::optional<std::string>>> to_error_details() const;
};
static_assert(sizeof(Value) == 16 && sizeof(TextValue) == 24 && sizeof(Blob) == 16 && sizeof(ErrorValue) == 16);

// The engine's holder of an interface value: releases it on destruction. Same layout as Value, so
// a vector of them is an argument array for an extension.
class OwnedValue : public Value {
 public:
  OwnedValue() = default;
  OwnedValue(Value v) : Value(v) {}  // NOLINT: takes ownership
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  OwnedValue(OwnedValue&& o) noexcept : Value(o) { static_cast<Value&>(o) = Value(); }
  OwnedValue& operator=(OwnedValue&& o) noexcept {
    if (this != &o) {
      __free_internal_type();
      static_cast<Value&>(*this) = static_cast<Value&>(o);
      static_cast<Value&>(o) = Value();
    }
    return *this;
  }
  ~OwnedValue() { __free_internal_type(); }
  // Gives up ownership.
  Value release() {
    Value v = *this;
    static_cast<Value&>(*this) = Value();
    return v;
  }
};
static_assert(sizeof(OwnedValue) == sizeof(Value));

}  // namespace vantu::ext::types
