// Row identities, typed mutation values and insert values: how a request names one row, the new
// value of a cell whose column has a structured or custom declared type, and the value an insert
// gives each column.
//
// JSON forms:
//   RowIdentityValue      {"type": "integer-primary-key", "column", "value"} | {"type": "row-id", "value"};
//                         other keys ignored; array form [tag, fields...]. Written and read.
//   TypedMutationValueDto {"type": tag, "value": payload}; any other key refused; array form
//                         [tag, payload]. Read only.
//   payload records       only their own keys, all required; array forms [items], [fields],
//                         [name, value], [variant, value].
//   InsertValueInput      {"type": "default" | "null" | "value" | "typed", "value"?}; other keys ignored.
//   InsertColumnValue     {"column", "value"}; other keys refused; array form [column, value].
// Plain values; safe to move between threads.
#pragma once

#include <functional>

#include "app/database/table/value.hpp"

namespace veldorn::database::table {

struct RowIdentityIntegerPrimaryKey {
  std::string column;
  int64_t value = 0;
  bool operator==(const RowIdentityIntegerPrimaryKey&) const = default;
};
struct RowIdentityRowId {
  int64_t value = 0;
  bool operator==(const RowIdentityRowId&) const = default;
};

struct RowIdentityValue {
  using IntegerPrimaryKey = RowIdentityIntegerPrimaryKey;
  using RowId = RowIdentityRowId;
  std::variant<IntegerPrimaryKey, RowId> value;

  // Same variant, same number and, for a primary key, byte-identical column names.
  bool operator==(const RowIdentityValue&) const = default;
};

struct TypedMutationValueDto;

struct TypedNamedMutationDto {
  std::string name;
  Box<TypedMutationValueDto> value;
};

struct TypedArrayMutationDto {
  std::vector<TypedMutationValueDto> items;
};

struct TypedStructMutationDto {
  std::vector<TypedNamedMutationDto> fields;
};

struct TypedUnionMutationDto {
  std::string variant;
  Box<TypedMutationValueDto> value;
};

struct TypedMutationValueDto {
  struct Null {};
  struct JsonText {
    std::string source;  // JSON source text, not parsed here
  };
  // In tag order: "null", "scalar", "json", "array", "struct", "union".
  std::variant<Null, TableValueDto, JsonText, TypedArrayMutationDto, TypedStructMutationDto, TypedUnionMutationDto> value;
};

inline constexpr std::array<std::string_view, 6> kTypedMutationTags{"null", "scalar", "json", "array", "struct",
                                                                    "union"};

struct InsertValueInput {
  struct Default {};
  struct Null {};
  // In tag order: "default", "null", "value", "typed".
  std::variant<Default, Null, TableValueDto, TypedMutationValueDto> value;
};

struct InsertColumnValue {
  std::string column;
  InsertValueInput value;
};

Read<RowIdentityValue> read_row_identity(const Json& value);
Read<TypedMutationValueDto> read_typed_mutation(const Json& value);
Read<InsertValueInput> read_insert_value(const Json& value);
Read<InsertColumnValue> read_insert_column_value(const Json& value);

OrderedJson to_json(const RowIdentityValue& identity);

// A declared member named exactly `variant` (byte for byte), or none. `Member` needs a `name`.
template <typename Member>
const Member* find_union_member(const std::vector<Member>& members, std::string_view variant) {
  for (const Member& m : members)
    if (m.name == variant) return &m;
  return nullptr;
}

// The comparable form of an array: each item's, in order; none when any item has none.
std::optional<Json> comparable_array(const TypedArrayMutationDto& array,
                                     const std::function<std::optional<Json>(const TypedMutationValueDto&)>& item_form);
// The comparable form of a struct: an object of each field's form by name (the later of two equal
// names wins); none when any field has none.
std::optional<Json> comparable_struct(const TypedStructMutationDto& value,
                                      const std::function<std::optional<Json>(const TypedMutationValueDto&)>& item_form);

// Declared-type parameter texts as canonical decimal integers; none when any text is not a signed
// 64-bit decimal integer (one optional leading sign, then digits only).
std::optional<std::vector<std::string>> render_type_parameters(const std::vector<std::string>& texts);

}  // namespace veldorn::database::table
