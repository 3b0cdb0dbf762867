// Reading, writing, display names and logical JSON of table references and cell values.
#include "app/database/table/value.hpp"

#include <cmath>

namespace veldorn::database::table {

using wire::Field;
using wire::Presence;
using wire::ReadError;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

bool is_unicode_space(std::string_view s, size_t& i) {
  // ASCII blanks and the multi-byte white space characters of Unicode, decoded from UTF-8.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    i += 1;
    return true;
  }
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (c == 0xc2 && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) {
    i += 2;
    return true;
  }
  if (c == 0xe1 && at(i + 1) == 0x9a && at(i + 2) == 0x80) {
    i += 3;
    return true;
  }
  if (c == 0xe2 && at(i + 1) == 0x80 && ((at(i + 2) >= 0x80 && at(i + 2) <= 0x8a) || at(i + 2) == 0xa8 ||
                                         at(i + 2) == 0xa9 || at(i + 2) == 0xaf)) {
    i += 3;
    return true;
  }
  if (c == 0xe2 && at(i + 1) == 0x81 && at(i + 2) == 0x9f) {
    i += 3;
    return true;
  }
  if (c == 0xe3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) {
    i += 3;
    return true;
  }
  return false;
}

bool has_non_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (!is_unicode_space(s, i)) return true;
  return false;
}

std::optional<ReadError> read_schema(const Json& v, TableRef& out) {
  return assign(out.schema, wire::read_nullable(v, wire::read_string));
}
std::optional<ReadError> read_name(const Json& v, TableRef& out) { return assign(out.name, wire::read_string(v)); }

const Field<TableRef> kTableRefFields[] = {
    {"schema", Presence::Optional, read_schema},
    {"name", Presence::Required, read_name},
};
const Record<TableRef> kTableRef{"TableRef", UnknownKeys::Ignore, kTableRefFields};

const Field<BlobValuePreviewDto> kBlobPreviewFields[] = {
    {"byte_length", Presence::Required,
     [](const Json& v, BlobValuePreviewDto& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"preview_hex", Presence::Required,
     [](const Json& v, BlobValuePreviewDto& o) { return assign(o.preview_hex, wire::read_string(v)); }},
    {"truncated", Presence::Required,
     [](const Json& v, BlobValuePreviewDto& o) { return assign(o.truncated, wire::read_bool(v)); }},
};
const Record<BlobValuePreviewDto> kBlobPreview{"BlobValuePreviewDto", UnknownKeys::Ignore, kBlobPreviewFields};

const Field<TypedArrayValueDto> kTypedArrayFields[] = {
    {"dimensions", Presence::Required,
     [](const Json& v, TypedArrayValueDto& o) { return assign(o.dimensions, wire::read_integer<uint32_t>(v)); }},
    {"items", Presence::Required,
     [](const Json& v, TypedArrayValueDto& o) { return assign(o.items, wire::read_list(v, read_table_value)); }},
    {"total_items", Presence::Required,
     [](const Json& v, TypedArrayValueDto& o) { return assign(o.total_items, wire::read_integer<uint64_t>(v)); }},
    {"truncated", Presence::Required,
     [](const Json& v, TypedArrayValueDto& o) { return assign(o.truncated, wire::read_bool(v)); }},
    {"byte_length", Presence::Required,
     [](const Json& v, TypedArrayValueDto& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"revision", Presence::Required,
     [](const Json& v, TypedArrayValueDto& o) { return assign(o.revision, wire::read_string(v)); }},
};
const Record<TypedArrayValueDto> kTypedArray{"TypedArrayValueDto", UnknownKeys::Ignore, kTypedArrayFields};

const Field<TypedNamedValueDto> kTypedNamedFields[] = {
    {"name", Presence::Required,
     [](const Json& v, TypedNamedValueDto& o) { return assign(o.name, wire::read_string(v)); }},
    {"value", Presence::Required,
     [](const Json& v, TypedNamedValueDto& o) { return assign(*o.value, read_table_value(v)); }},
};
const Record<TypedNamedValueDto> kTypedNamed{"TypedNamedValueDto", UnknownKeys::Ignore, kTypedNamedFields};

Read<TypedNamedValueDto> read_typed_named(const Json& v) { return wire::read_record(v, kTypedNamed); }

const Field<TypedStructValueDto> kTypedStructFields[] = {
    {"fields", Presence::Required,
     [](const Json& v, TypedStructValueDto& o) { return assign(o.fields, wire::read_list(v, read_typed_named)); }},
    {"truncated", Presence::Required,
     [](const Json& v, TypedStructValueDto& o) { return assign(o.truncated, wire::read_bool(v)); }},
    {"byte_length", Presence::Required,
     [](const Json& v, TypedStructValueDto& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"revision", Presence::Required,
     [](const Json& v, TypedStructValueDto& o) { return assign(o.revision, wire::read_string(v)); }},
};
const Record<TypedStructValueDto> kTypedStruct{"TypedStructValueDto", UnknownKeys::Ignore, kTypedStructFields};

const Field<TypedUnionValueDto> kTypedUnionFields[] = {
    {"variant", Presence::Required,
     [](const Json& v, TypedUnionValueDto& o) { return assign(o.variant, wire::read_string(v)); }},
    {"value", Presence::Required,
     [](const Json& v, TypedUnionValueDto& o) { return assign(*o.value, read_table_value(v)); }},
    {"truncated", Presence::Required,
     [](const Json& v, TypedUnionValueDto& o) { return assign(o.truncated, wire::read_bool(v)); }},
    {"byte_length", Presence::Required,
     [](const Json& v, TypedUnionValueDto& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"revision", Presence::Required,
     [](const Json& v, TypedUnionValueDto& o) { return assign(o.revision, wire::read_string(v)); }},
};
const Record<TypedUnionValueDto> kTypedUnion{"TypedUnionValueDto", UnknownKeys::Ignore, kTypedUnionFields};

const Field<StructuredValueErrorDto> kStructuredErrorFields[] = {
    {"kind", Presence::Required,
     [](const Json& v, StructuredValueErrorDto& o) { return assign(o.kind, read_declared_type_kind(v)); }},
    {"code", Presence::Required,
     [](const Json& v, StructuredValueErrorDto& o) { return assign(o.code, wire::read_string(v)); }},
    {"message", Presence::Required,
     [](const Json& v, StructuredValueErrorDto& o) { return assign(o.message, wire::read_string(v)); }},
    {"byte_length", Presence::Required,
     [](const Json& v, StructuredValueErrorDto& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"revision", Presence::Required,
     [](const Json& v, StructuredValueErrorDto& o) { return assign(o.revision, wire::read_string(v)); }},
    {"read_only", Presence::Required,
     [](const Json& v, StructuredValueErrorDto& o) { return assign(o.read_only, wire::read_bool(v)); }},
};
const Record<StructuredValueErrorDto> kStructuredError{"StructuredValueErrorDto", UnknownKeys::Ignore,
                                                       kStructuredErrorFields};

constexpr std::string_view kTableValueEnum = "adjacently tagged enum TableValueDto";

// The payload of one tag.
Read<TableValueDto> read_payload(size_t tag, const Json& v) {
  auto wrap = [](auto r) -> Read<TableValueDto> {
    if (!r) return std::unexpected(std::move(r.error()));
    return TableValueDto{std::move(*r)};
  };
  switch (tag) {
    case 0:
      if (!v.is_null()) return std::unexpected(wire::invalid_type(v, "unit"));
      return TableValueDto::null();
    case 1: return wrap(wire::read_integer<int64_t>(v));
    case 2: return wrap(wire::read_f64(v));
    case 3: {
      auto s = wire::read_string(v);
      if (!s) return std::unexpected(std::move(s.error()));
      return TableValueDto::text(std::move(*s));
    }
    case 4: {
      auto s = wire::read_string(v);
      if (!s) return std::unexpected(std::move(s.error()));
      return TableValueDto::blob(std::move(*s));
    }
    case 5: return wrap(read_blob_preview(v));
    case 6: return wrap(wire::read_bool(v));
    case 7: return wrap(read_typed_array_value(v));
    case 8: return wrap(read_typed_struct_value(v));
    case 9: return wrap(read_typed_union_value(v));
    default: return wrap(read_structured_error(v));
  }
}

}  // namespace

std::string TableRef::display_name() const {
  if (schema && has_non_space(*schema)) return *schema + "." + name;
  return name;
}

std::string_view name_of(DeclaredTypeKind kind) { return kDeclaredTypeKindNames[static_cast<size_t>(kind)]; }

std::string_view TableValueDto::tag() const { return kTableValueTags[value.index()]; }

Read<TableRef> read_table_ref(const Json& value) { return wire::read_record(value, kTableRef); }

Read<DeclaredTypeKind> read_declared_type_kind(const Json& value) {
  return wire::read_enum<DeclaredTypeKind>(value, kDeclaredTypeKindNames);
}

Read<BlobValuePreviewDto> read_blob_preview(const Json& v) { return wire::read_record(v, kBlobPreview); }
Read<TypedArrayValueDto> read_typed_array_value(const Json& v) { return wire::read_record(v, kTypedArray); }
Read<TypedStructValueDto> read_typed_struct_value(const Json& v) { return wire::read_record(v, kTypedStruct); }
Read<TypedUnionValueDto> read_typed_union_value(const Json& v) { return wire::read_record(v, kTypedUnion); }
Read<StructuredValueErrorDto> read_structured_error(const Json& v) { return wire::read_record(v, kStructuredError); }

Read<TableValueDto> read_table_value(const Json& value) {
  wire::NestingGuard guard;
  if (guard.exceeded()) return std::unexpected(wire::nesting_limit());
  return wire::read_adjacently_tagged<TableValueDto>(
      value, kTableValueTags, kTableValueEnum, UnknownKeys::Ignore, [](size_t tag, const Json* payload) {
        if (payload != nullptr) return read_payload(tag, *payload);
        if (tag == 0) return Read<TableValueDto>(TableValueDto::null());
        return Read<TableValueDto>(std::unexpected(wire::missing_field("value")));
      });
}

Read<std::optional<TableValueDto>> read_optional_table_value(const Json& value) {
  return wire::read_nullable(value, read_table_value);
}

// --- Writing -------------------------------------------------------------------------------------

OrderedJson to_json(const TableRef& ref) {
  OrderedJson j = OrderedJson::object();
  if (ref.schema) j["schema"] = *ref.schema;
  j["name"] = ref.name;
  return j;
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

OrderedJson payload_json(const TableValueDto& value) {
  return std::visit(
      Overload{
          [](const TableValueDto::Null&) { return OrderedJson(); },
          [](int64_t v) { return OrderedJson(v); },
          [](double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(); },
          [](const TableValueDto::Text& v) { return OrderedJson(v.text); },
          [](const TableValueDto::Blob& v) { return OrderedJson(v.hex); },
          [](bool v) { return OrderedJson(v); },
          [](const BlobValuePreviewDto& v) {
            OrderedJson j;
            j["byte_length"] = v.byte_length;
            j["preview_hex"] = v.preview_hex;
            j["truncated"] = v.truncated;
            return j;
          },
          [](const TypedArrayValueDto& v) {
            OrderedJson j;
            j["dimensions"] = v.dimensions;
            j["items"] = OrderedJson::array();
            for (const TableValueDto& item : v.items) j["items"].push_back(to_json(item));
            j["total_items"] = v.total_items;
            j["truncated"] = v.truncated;
            j["byte_length"] = v.byte_length;
            j["revision"] = v.revision;
            return j;
          },
          [](const TypedStructValueDto& v) {
            OrderedJson j;
            j["fields"] = OrderedJson::array();
            for (const TypedNamedValueDto& f : v.fields) {
              OrderedJson fj;
              fj["name"] = f.name;
              fj["value"] = to_json(*f.value);
              j["fields"].push_back(std::move(fj));
            }
            j["truncated"] = v.truncated;
            j["byte_length"] = v.byte_length;
            j["revision"] = v.revision;
            return j;
          },
          [](const TypedUnionValueDto& v) {
            OrderedJson j;
            j["variant"] = v.variant;
            j["value"] = to_json(*v.value);
            j["truncated"] = v.truncated;
            j["byte_length"] = v.byte_length;
            j["revision"] = v.revision;
            return j;
          },
          [](const StructuredValueErrorDto& v) {
            OrderedJson j;
            j["kind"] = name_of(v.kind);
            j["code"] = v.code;
            j["message"] = v.message;
            j["byte_length"] = v.byte_length;
            j["revision"] = v.revision;
            j["read_only"] = v.read_only;
            return j;
          },
      },
      value.value);
}

}  // namespace

OrderedJson to_json(const TableValueDto& value) {
  OrderedJson j = OrderedJson::object();
  j.get_ref<OrderedJson::object_t&>().reserve(2);
  j["type"] = value.tag();
  if (!std::holds_alternative<TableValueDto::Null>(value.value)) j["value"] = payload_json(value);
  return j;
}

OrderedJson to_json(const TableRowDto& row) {
  OrderedJson j = OrderedJson::object();
  if (row.row_id) j["row_id"] = *row.row_id;
  OrderedJson values = OrderedJson::array();
  values.get_ref<OrderedJson::array_t&>().reserve(row.values.size());
  for (const TableValueDto& v : row.values) values.push_back(to_json(v));
  j["values"] = std::move(values);
  return j;
}

// --- Logical JSON --------------------------------------------------------------------------------

Json TableValueDto::logical_json() const {
  return std::visit(
      Overload{
          [](const Null&) { return Json(); },
          [](int64_t v) { return Json(v); },
          [](double v) { return std::isfinite(v) ? Json(v) : Json(); },
          [](const Text& v) { return Json(v.text); },
          [](const Blob& v) { return Json("0x" + v.hex); },
          [](bool v) { return Json(v); },
          [](const BlobValuePreviewDto& v) {
            return Json{{"type", "blob-preview"}, {"byteLength", v.byte_length}, {"truncated", v.truncated}};
          },
          [](const TypedArrayValueDto& v) {
            Json j = Json::array();
            for (const TableValueDto& item : v.items) j.push_back(item.logical_json());
            return j;
          },
          [](const TypedStructValueDto& v) {
            Json j = Json::object();
            for (const TypedNamedValueDto& f : v.fields) j[f.name] = f.value->logical_json();
            return j;
          },
          [](const TypedUnionValueDto& v) { return Json{{"variant", v.variant}, {"value", v.value->logical_json()}}; },
          [](const StructuredValueErrorDto& v) {
            return Json{{"error", v.code}, {"message", v.message}, {"readOnly", v.read_only}};
          },
      },
      value);
}

bool logical_json_equal(const Json& a, const Json& b) {
  bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() != b.is_number_unsigned())
      return !a.is_number_unsigned() ? a.get<int64_t>() >= 0 && a.get<uint64_t>() == b.get<uint64_t>()
                                     : b.get<int64_t>() >= 0 && b.get<uint64_t>() == a.get<uint64_t>();
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!logical_json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !logical_json_equal(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace veldorn::database::table
