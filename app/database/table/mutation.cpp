// Reading row identities, typed mutation values and insert values; identity writing and the small
// operations that editing performs on them.
#include "app/database/table/mutation.hpp"

#include <charconv>
#include <map>

namespace veldorn::database::table {

using wire::Field;
using wire::Presence;
using wire::ReadError;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

constexpr std::array<std::string_view, 2> kRowIdentityTags{"integer-primary-key", "row-id"};
constexpr std::array<std::string_view, 4> kInsertValueTags{"default", "null", "value", "typed"};
constexpr std::string_view kRowIdentityEnum = "internally tagged enum RowIdentityValue";
constexpr std::string_view kInsertValueEnum = "internally tagged enum InsertValueInput";
constexpr std::string_view kTypedMutationEnum = "adjacently tagged enum TypedMutationValueDto";

// Reads the tag of an internally tagged object: the "type" key, anywhere among the keys.
Read<size_t> object_tag(const Json& value, std::span<const std::string_view> tags) {
  auto type = value.find("type");
  if (type == value.end()) return std::unexpected(wire::missing_field("type"));
  return wire::read_enum_index(*type, tags);
}

// Reads the tag that opens an array form.
Read<size_t> array_tag(const Json& value, std::span<const std::string_view> tags, std::string_view what) {
  if (value.empty()) return std::unexpected(wire::invalid_length(0, what));
  if (!value[0].is_string()) return std::unexpected(wire::invalid_type(value[0], "variant identifier"));
  return wire::read_enum_index(value[0], tags);
}

std::optional<ReadError> too_many(const Json& array, size_t expected) {
  if (array.size() > expected) return wire::invalid_length(array.size(), "fewer elements in array");
  return std::nullopt;
}

const Field<TypedNamedMutationDto> kNamedFields[] = {
    {"name", Presence::Required,
     [](const Json& v, TypedNamedMutationDto& o) { return assign(o.name, wire::read_string(v)); }},
    {"value", Presence::Required,
     [](const Json& v, TypedNamedMutationDto& o) { return assign(*o.value, read_typed_mutation(v)); }},
};
const Record<TypedNamedMutationDto> kNamed{"TypedNamedMutationDto", UnknownKeys::Refuse, kNamedFields};
Read<TypedNamedMutationDto> read_named(const Json& v) { return wire::read_record(v, kNamed); }

const Field<TypedArrayMutationDto> kArrayFields[] = {
    {"items", Presence::Required,
     [](const Json& v, TypedArrayMutationDto& o) { return assign(o.items, wire::read_list(v, read_typed_mutation)); }},
};
const Record<TypedArrayMutationDto> kArray{"TypedArrayMutationDto", UnknownKeys::Refuse, kArrayFields};

const Field<TypedStructMutationDto> kStructFields[] = {
    {"fields", Presence::Required,
     [](const Json& v, TypedStructMutationDto& o) { return assign(o.fields, wire::read_list(v, read_named)); }},
};
const Record<TypedStructMutationDto> kStruct{"TypedStructMutationDto", UnknownKeys::Refuse, kStructFields};

const Field<TypedUnionMutationDto> kUnionFields[] = {
    {"variant", Presence::Required,
     [](const Json& v, TypedUnionMutationDto& o) { return assign(o.variant, wire::read_string(v)); }},
    {"value", Presence::Required,
     [](const Json& v, TypedUnionMutationDto& o) { return assign(*o.value, read_typed_mutation(v)); }},
};
const Record<TypedUnionMutationDto> kUnion{"TypedUnionMutationDto", UnknownKeys::Refuse, kUnionFields};

Read<TypedMutationValueDto> mutation_payload(size_t tag, const Json& v) {
  auto wrap = [](auto r) -> Read<TypedMutationValueDto> {
    if (!r) return std::unexpected(std::move(r.error()));
    return TypedMutationValueDto{std::move(*r)};
  };
  switch (tag) {
    case 0:
      if (!v.is_null()) return std::unexpected(wire::invalid_type(v, "unit"));
      return TypedMutationValueDto{TypedMutationValueDto::Null{}};
    case 1: return wrap(read_table_value(v));
    case 2: {
      auto s = wire::read_string(v);
      if (!s) return std::unexpected(std::move(s.error()));
      return TypedMutationValueDto{TypedMutationValueDto::JsonText{std::move(*s)}};
    }
    case 3: return wrap(wire::read_record(v, kArray));
    case 4: return wrap(wire::read_record(v, kStruct));
    default: return wrap(wire::read_record(v, kUnion));
  }
}

const Field<InsertColumnValue> kInsertColumnFields[] = {
    {"column", Presence::Required,
     [](const Json& v, InsertColumnValue& o) { return assign(o.column, wire::read_string(v)); }},
    {"value", Presence::Required,
     [](const Json& v, InsertColumnValue& o) { return assign(o.value, read_insert_value(v)); }},
};
const Record<InsertColumnValue> kInsertColumn{"InsertColumnValue", UnknownKeys::Refuse, kInsertColumnFields};

}  // namespace

Read<RowIdentityValue> read_row_identity(const Json& value) {
  if (value.is_object()) {
    auto tag = object_tag(value, kRowIdentityTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) {
      RowIdentityValue::IntegerPrimaryKey k;
      auto column = value.find("column");
      if (column != value.end())
        if (auto e = assign(k.column, wire::read_string(*column))) return std::unexpected(std::move(*e));
      auto v = value.find("value");
      if (v != value.end())
        if (auto e = assign(k.value, wire::read_integer<int64_t>(*v))) return std::unexpected(std::move(*e));
      if (column == value.end()) return std::unexpected(wire::missing_field("column"));
      if (v == value.end()) return std::unexpected(wire::missing_field("value"));
      return RowIdentityValue{std::move(k)};
    }
    auto v = value.find("value");
    if (v == value.end()) return std::unexpected(wire::missing_field("value"));
    auto n = wire::read_integer<int64_t>(*v);
    if (!n) return std::unexpected(std::move(n.error()));
    return RowIdentityValue{RowIdentityValue::RowId{*n}};
  }
  if (value.is_array()) {
    auto tag = array_tag(value, kRowIdentityTags, kRowIdentityEnum);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) {
      constexpr std::string_view what = "struct variant RowIdentityValue::IntegerPrimaryKey with 2 elements";
      RowIdentityValue::IntegerPrimaryKey k;
      if (value.size() < 2) return std::unexpected(wire::invalid_length(0, what));
      if (auto e = assign(k.column, wire::read_string(value[1]))) return std::unexpected(std::move(*e));
      if (value.size() < 3) return std::unexpected(wire::invalid_length(1, what));
      if (auto e = assign(k.value, wire::read_integer<int64_t>(value[2]))) return std::unexpected(std::move(*e));
      if (auto e = too_many(value, 3)) return std::unexpected(std::move(*e));
      return RowIdentityValue{std::move(k)};
    }
    if (value.size() < 2)
      return std::unexpected(wire::invalid_length(0, "struct variant RowIdentityValue::RowId with 1 element"));
    auto n = wire::read_integer<int64_t>(value[1]);
    if (!n) return std::unexpected(std::move(n.error()));
    if (auto e = too_many(value, 2)) return std::unexpected(std::move(*e));
    return RowIdentityValue{RowIdentityValue::RowId{*n}};
  }
  return std::unexpected(wire::invalid_type(value, kRowIdentityEnum));
}

Read<TypedMutationValueDto> read_typed_mutation(const Json& value) {
  wire::NestingGuard guard;
  if (guard.exceeded()) return std::unexpected(wire::nesting_limit());
  return wire::read_adjacently_tagged<TypedMutationValueDto>(
      value, kTypedMutationTags, kTypedMutationEnum, UnknownKeys::Refuse, [](size_t tag, const Json* payload) {
        if (payload != nullptr) return mutation_payload(tag, *payload);
        if (tag == 0) return Read<TypedMutationValueDto>(TypedMutationValueDto{TypedMutationValueDto::Null{}});
        return Read<TypedMutationValueDto>(std::unexpected(wire::missing_field("value")));
      });
}

Read<InsertValueInput> read_insert_value(const Json& value) {
  auto payload = [](size_t tag, const Json* v) -> Read<InsertValueInput> {
    if (tag == 0) return InsertValueInput{InsertValueInput::Default{}};
    if (tag == 1) return InsertValueInput{InsertValueInput::Null{}};
    if (v == nullptr) return std::unexpected(wire::missing_field("value"));
    if (tag == 2) {
      auto r = read_table_value(*v);
      if (!r) return std::unexpected(std::move(r.error()));
      return InsertValueInput{std::move(*r)};
    }
    auto r = read_typed_mutation(*v);
    if (!r) return std::unexpected(std::move(r.error()));
    return InsertValueInput{std::move(*r)};
  };
  if (value.is_object()) {
    auto tag = object_tag(value, kInsertValueTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto v = value.find("value");
    return payload(*tag, v == value.end() ? nullptr : &*v);
  }
  if (value.is_array()) {
    auto tag = array_tag(value, kInsertValueTags, kInsertValueEnum);
    if (!tag) return std::unexpected(std::move(tag.error()));
    size_t expected = *tag < 2 ? 1 : 2;
    if (value.size() < expected)
      return std::unexpected(wire::invalid_length(0, "tuple variant InsertValueInput with 1 element"));
    auto out = payload(*tag, expected == 2 ? &value[1] : nullptr);
    if (!out) return out;
    if (auto e = too_many(value, expected)) return std::unexpected(std::move(*e));
    return out;
  }
  return std::unexpected(wire::invalid_type(value, kInsertValueEnum));
}

Read<InsertColumnValue> read_insert_column_value(const Json& value) { return wire::read_record(value, kInsertColumn); }

OrderedJson to_json(const RowIdentityValue& identity) {
  OrderedJson j;
  if (const auto* k = std::get_if<RowIdentityValue::IntegerPrimaryKey>(&identity.value)) {
    j["type"] = "integer-primary-key";
    j["column"] = k->column;
    j["value"] = k->value;
  } else {
    j["type"] = "row-id";
    j["value"] = std::get<RowIdentityValue::RowId>(identity.value).value;
  }
  return j;
}

std::optional<Json> comparable_array(const TypedArrayMutationDto& array,
                                     const std::function<std::optional<Json>(const TypedMutationValueDto&)>& item_form) {
  Json out = Json::array();
  for (const TypedMutationValueDto& item : array.items) {
    std::optional<Json> form = item_form(item);
    if (!form) return std::nullopt;
    out.push_back(std::move(*form));
  }
  return out;
}

std::optional<Json> comparable_struct(const TypedStructMutationDto& value,
                                      const std::function<std::optional<Json>(const TypedMutationValueDto&)>& item_form) {
  Json out = Json::object();
  for (const TypedNamedMutationDto& field : value.fields) {
    std::optional<Json> form = item_form(*field.value);
    if (!form) return std::nullopt;
    out[field.name] = std::move(*form);
  }
  return out;
}

std::optional<std::vector<std::string>> render_type_parameters(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    // Magnitudes up to 2^63 fit an unsigned parse; the sign decides what is allowed.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    if (negative && magnitude != 0)
      out.push_back("-" + std::to_string(magnitude));
    else
      out.push_back(std::to_string(magnitude));
  }
  return out;
}

}  // namespace veldorn::database::table
