// Test helpers: declared-type descriptors, columns and table metadata built in a line each.
#pragma once

#include "app/database/table/metadata.hpp"
#include "app/database/table/mutation.hpp"

namespace veldorn::editing::testing {

namespace dt = database::table;

inline dt::DeclaredTypeDescriptorDto builtin(std::string name, dt::TypeEditorTier tier = dt::TypeEditorTier::Scalar) {
  dt::DeclaredTypeDescriptorDto d;
  d.declared_type = name;
  d.name = std::move(name);
  d.kind = dt::DeclaredTypeKind::Builtin;
  d.status = dt::DeclaredTypeStatus::Resolved;
  d.editor_tier = tier;
  d.reason.reset();
  return d;
}

inline dt::DeclaredTypeDescriptorDto array_of(dt::DeclaredTypeDescriptorDto element, uint32_t dimensions = 1) {
  dt::DeclaredTypeDescriptorDto d = builtin(element.name + "[]", dt::TypeEditorTier::Array);
  d.kind = dt::DeclaredTypeKind::Array;
  d.dimensions = dimensions;
  d.element_type = dt::Box<dt::DeclaredTypeDescriptorDto>(std::move(element));
  return d;
}

inline dt::DeclaredTypeDescriptorDto struct_of(std::vector<std::pair<std::string, dt::DeclaredTypeDescriptorDto>> fields,
                                               dt::DeclaredTypeKind kind = dt::DeclaredTypeKind::Struct) {
  dt::DeclaredTypeDescriptorDto d = builtin(kind == dt::DeclaredTypeKind::Struct ? "point" : "shape",
                                            kind == dt::DeclaredTypeKind::Struct ? dt::TypeEditorTier::Struct
                                                                                 : dt::TypeEditorTier::Union);
  d.kind = kind;
  for (auto& [name, type] : fields)
    (kind == dt::DeclaredTypeKind::Struct ? d.fields : d.variants)
        .push_back(dt::DeclaredTypeMemberDto{name, dt::Box<dt::DeclaredTypeDescriptorDto>(std::move(type))});
  return d;
}

inline dt::DeclaredTypeDescriptorDto domain_of(std::string name, dt::DeclaredTypeDescriptorDto base,
                                               std::vector<std::string> constraints = {}) {
  dt::DeclaredTypeDescriptorDto d = builtin(std::move(name), base.editor_tier);
  d.kind = dt::DeclaredTypeKind::Domain;
  d.base_type = dt::Box<dt::DeclaredTypeDescriptorDto>(std::move(base));
  for (auto& c : constraints) d.constraints.push_back({std::nullopt, c});
  return d;
}

inline dt::TableColumnDto column(std::string name, dt::DeclaredTypeDescriptorDto type, uint32_t pk = 0) {
  dt::TableColumnDto c;
  c.name = std::move(name);
  c.data_type = type.declared_type;
  c.type_descriptor = std::move(type);
  c.primary_key_position = pk;
  return c;
}

inline dt::TableMetadataDto metadata(std::string table, std::vector<dt::TableColumnDto> columns,
                                     dt::RowIdentityStrategy identity = {dt::RowIdentityStrategy::RowId{}}) {
  dt::TableMetadataDto m;
  m.table = {std::nullopt, std::move(table)};
  m.columns = std::move(columns);
  m.row_identity = std::move(identity);
  return m;
}

inline dt::RowIdentityValue row_id(int64_t v) { return {dt::RowIdentityRowId{v}}; }
inline dt::RowIdentityValue key_id(std::string column, int64_t v) {
  return {dt::RowIdentityIntegerPrimaryKey{std::move(column), v}};
}

inline dt::TypedMutationValueDto scalar(dt::TableValueDto v) { return {std::move(v)}; }
inline dt::TypedMutationValueDto typed_null() { return {dt::TypedMutationValueDto::Null{}}; }
inline dt::TypedMutationValueDto json_value(std::string source) { return {dt::TypedMutationValueDto::JsonText{std::move(source)}}; }
inline dt::TypedMutationValueDto typed_array(std::vector<dt::TypedMutationValueDto> items) {
  return {dt::TypedArrayMutationDto{std::move(items)}};
}
inline dt::TypedMutationValueDto typed_struct(std::vector<std::pair<std::string, dt::TypedMutationValueDto>> fields) {
  dt::TypedStructMutationDto s;
  for (auto& [n, v] : fields) s.fields.push_back({n, dt::Box<dt::TypedMutationValueDto>(std::move(v))});
  return {std::move(s)};
}
inline dt::TypedMutationValueDto typed_union(std::string variant, dt::TypedMutationValueDto v) {
  return {dt::TypedUnionMutationDto{std::move(variant), dt::Box<dt::TypedMutationValueDto>(std::move(v))}};
}

}  // namespace veldorn::editing::testing
