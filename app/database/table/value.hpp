// Table references and cell values: TableRef names a table; TableValueDto carries one cell value
// with a tag saying what kind of value it is, with the payload records of the bounded and structured
// values; TableRowDto is one result row.
//
// JSON forms:
//   TableRef       {"schema"?, "name"}; also read from [schema-or-null, name]; unknown keys ignored.
//   TableValueDto  {"type": tag, "value": payload}, "value" left out for the null value; also read
//                  from [tag, payload]; keys besides "type" and "value" ignored.
//   payload records  snake_case keys, every key required, unknown keys ignored; array form holds
//                  exactly the fields in order.
//   TableRowDto    {"row_id"?, "values"}; written only.
//
// Invariants:
//   1. A value owns its whole tree; a union's inner value is boxed and copied deeply.
//   2. Logical JSON keeps integers and reals apart, maps non-finite reals to null, and holds object
//      keys in ascending byte order.
// Plain values; safe to move between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/wire/json_read.hpp"

namespace veldorn::database::table {

using wire::Json;
using wire::OrderedJson;
using wire::Read;

// An owned value held through its own allocation, copied deeply.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct TableRef {
  std::optional<std::string> schema;
  std::string name;

  // schema "." name when the schema holds a character other than white space; else the name.
  std::string display_name() const;
  bool operator==(const TableRef&) const = default;
};

enum class DeclaredTypeKind { Builtin, Domain, CustomScalar, Array, Struct, Union, Unknown };
inline constexpr std::array<std::string_view, 7> kDeclaredTypeKindNames{
    "builtin", "domain", "custom-scalar", "array", "struct", "union", "unknown"};

struct TableValueDto;

// One named member of a struct value; the value is boxed so that the recursive types are complete
// where they are used.
struct TypedNamedValueDto {
  std::string name;
  Box<TableValueDto> value;
};

struct BlobValuePreviewDto {
  uint64_t byte_length = 0;
  std::string preview_hex;
  bool truncated = false;
};

struct TypedArrayValueDto {
  uint32_t dimensions = 0;
  std::vector<TableValueDto> items;
  uint64_t total_items = 0;
  bool truncated = false;
  uint64_t byte_length = 0;
  std::string revision;
};

struct TypedStructValueDto {
  std::vector<TypedNamedValueDto> fields;
  bool truncated = false;
  uint64_t byte_length = 0;
  std::string revision;
};

struct TypedUnionValueDto {
  std::string variant;
  Box<TableValueDto> value;
  bool truncated = false;
  uint64_t byte_length = 0;
  std::string revision;
};

struct StructuredValueErrorDto {
  DeclaredTypeKind kind = DeclaredTypeKind::Unknown;
  std::string code;
  std::string message;
  uint64_t byte_length = 0;
  std::string revision;
  bool read_only = false;
};

struct TableValueDto {
  struct Null {};
  struct Text {
    std::string text;
  };
  struct Blob {
    std::string hex;  // the whole BLOB, two hexadecimal digits a byte, not validated
  };
  // In tag order: "null", "integer", "real", "text", "blob", "blob-preview", "boolean", "array",
  // "struct", "union", "structured-error".
  using Variant = std::variant<Null, int64_t, double, Text, Blob, BlobValuePreviewDto, bool, TypedArrayValueDto,
                               TypedStructValueDto, TypedUnionValueDto, StructuredValueErrorDto>;
  Variant value;

  static TableValueDto null() { return {Null{}}; }
  static TableValueDto integer(int64_t v) { return {v}; }
  static TableValueDto real(double v) { return {v}; }
  static TableValueDto text(std::string v) { return {Text{std::move(v)}}; }
  static TableValueDto blob(std::string hex) { return {Blob{std::move(hex)}}; }
  static TableValueDto boolean(bool v) { return {v}; }

  std::string_view tag() const;
  // The value as plain JSON, through which values are compared and written as text.
  Json logical_json() const;
};

inline constexpr std::array<std::string_view, 11> kTableValueTags{
    "null", "integer", "real", "text", "blob", "blob-preview", "boolean", "array", "struct", "union",
    "structured-error"};

struct TableRowDto {
  std::optional<std::string> row_id;
  std::vector<TableValueDto> values;
};

// Strict equality of logical JSON: integers and reals never equal each other.
bool logical_json_equal(const Json& a, const Json& b);

std::string_view name_of(DeclaredTypeKind kind);

Read<TableRef> read_table_ref(const Json& value);
Read<TableValueDto> read_table_value(const Json& value);
// An optional cell value: JSON null gives no value.
Read<std::optional<TableValueDto>> read_optional_table_value(const Json& value);
Read<DeclaredTypeKind> read_declared_type_kind(const Json& value);
Read<BlobValuePreviewDto> read_blob_preview(const Json& value);
Read<TypedArrayValueDto> read_typed_array_value(const Json& value);
Read<TypedStructValueDto> read_typed_struct_value(const Json& value);
Read<TypedUnionValueDto> read_typed_union_value(const Json& value);
Read<StructuredValueErrorDto> read_structured_error(const Json& value);

// The two fields that every table request opens with: "sessionId" and "table".
template <typename T>
constexpr wire::Field<T> session_field() {
  return {"sessionId", wire::Presence::Required,
          [](const Json& v, T& o) { return wire::assign(o.session_id, wire::read_string(v)); }};
}
template <typename T>
constexpr wire::Field<T> table_field() {
  return {"table", wire::Presence::Required, [](const Json& v, T& o) { return wire::assign(o.table, read_table_ref(v)); }};
}

OrderedJson to_json(const TableRef& ref);
OrderedJson to_json(const TableValueDto& value);
OrderedJson to_json(const TableRowDto& row);

}  // namespace veldorn::database::table
