// Table metadata and declared-type descriptors: how a table, its columns, their foreign keys and
// resolved declared types, its row identity and its structured-type capabilities are described to
// the front end. Written only.
//
// Every record is one JSON object with snake_case keys in declaration order. A field "omitted when
// absent" is left out when it has no value; "default_value" alone is written as null when absent.
// Descriptors own their children (element and base types, member descriptors) through boxes, so the
// tree copies deeply.
// Plain values; safe to move between threads.
#pragma once

#include "app/database/table/schema.hpp"
#include "app/database/table/value.hpp"

namespace veldorn::database::table {

enum class DeclaredTypeStatus { Resolved, Unresolved, Malformed, Unsupported };
inline constexpr std::array<std::string_view, 4> kDeclaredTypeStatusNames{"resolved", "unresolved", "malformed",
                                                                          "unsupported"};
enum class TypeEditorTier { Scalar, Json, Array, Struct, Union, ReadOnly };
inline constexpr std::array<std::string_view, 6> kTypeEditorTierNames{"scalar", "json",  "array",
                                                                      "struct", "union", "read-only"};
enum class TypeRuntimeTransport { Integer, Real, Text, Blob, DecodedScalar, Structured, Unknown };
inline constexpr std::array<std::string_view, 7> kTypeRuntimeTransportNames{
    "integer", "real", "text", "blob", "decoded-scalar", "structured", "unknown"};
enum class GeneratedColumnKind { Virtual, Stored };
inline constexpr std::array<std::string_view, 2> kGeneratedColumnKindNames{"virtual", "stored"};
enum class TypeCapabilityState { Supported, RequiresStrict, Unsupported, VersionMismatch };
inline constexpr std::array<std::string_view, 4> kTypeCapabilityStateNames{"supported", "requires-strict",
                                                                           "unsupported", "version-mismatch"};

struct DeclaredTypeParameterDto {
  std::string name;
  std::string value;
};

struct DeclaredTypeConstraintDto {
  std::optional<std::string> name;
  std::string expression;
};

struct DeclaredTypeMemberDto;

struct DeclaredTypeDescriptorDto {
  std::string declared_type;
  std::string name;
  DeclaredTypeKind kind = DeclaredTypeKind::Unknown;
  DeclaredTypeStatus status = DeclaredTypeStatus::Unresolved;
  TypeEditorTier editor_tier = TypeEditorTier::ReadOnly;
  TypeRuntimeTransport runtime_transport = TypeRuntimeTransport::Unknown;
  std::vector<DeclaredTypeParameterDto> parameters;
  uint32_t dimensions = 0;
  std::optional<Box<DeclaredTypeDescriptorDto>> element_type;
  std::optional<Box<DeclaredTypeDescriptorDto>> base_type;
  std::vector<DeclaredTypeMemberDto> fields;
  std::vector<DeclaredTypeMemberDto> variants;
  std::vector<DeclaredTypeConstraintDto> constraints;
  std::optional<std::string> definition;
  std::optional<std::string> reason = std::string("No declared type metadata is available.");
};

struct DeclaredTypeMemberDto {
  std::string name;
  Box<DeclaredTypeDescriptorDto> type_descriptor;
};

struct TableForeignKeyDto {
  int64_t constraint_id = 0;
  int64_t sequence = 0;
  std::string table;
  std::string column;
  std::string on_update;
  std::string on_delete;
  bool composite = false;
};

struct TableColumnDto {
  std::string name;
  std::string data_type;
  DeclaredTypeDescriptorDto type_descriptor;
  bool nullable = true;
  uint32_t primary_key_position = 0;
  bool hidden = false;
  std::optional<std::string> default_value;
  bool generated = false;
  std::optional<GeneratedColumnKind> generation_kind;
  std::optional<std::string> generation_expression;
  bool generation_expression_truncated = false;
  bool insertable = true;
  std::optional<TableForeignKeyDto> foreign_key;
};

struct RowIdentityStrategy {
  struct RowId {};
  struct IntegerPrimaryKey {
    std::string column;
  };
  struct WithoutRowId {};
  struct Unknown {};
  std::variant<RowId, IntegerPrimaryKey, WithoutRowId, Unknown> value;
};

struct TypeCapabilityStateDto {
  TypeCapabilityState state = TypeCapabilityState::Supported;
  std::optional<std::string> reason;
};

struct StructuredTypeCapabilityDto {
  TypeCapabilityStateDto projection;
  TypeCapabilityStateDto mutation;
  uint32_t max_depth = 0;
  uint32_t max_items = 0;
};

struct TableTypeCapabilitiesDto {
  std::string engine_version;
  bool custom_types_enabled = false;
  StructuredTypeCapabilityDto arrays;
  StructuredTypeCapabilityDto structs;
  StructuredTypeCapabilityDto unions;
};

struct TableMetadataDto {
  TableRef table;
  SchemaObjectType table_type = SchemaObjectType::Table;
  bool strict = false;
  TableTypeCapabilitiesDto type_capabilities;
  std::vector<TableColumnDto> columns;
  RowIdentityStrategy row_identity;
};

OrderedJson to_json(const DeclaredTypeDescriptorDto& descriptor);
OrderedJson to_json(const TableForeignKeyDto& key);
OrderedJson to_json(const TableColumnDto& column);
OrderedJson to_json(const RowIdentityStrategy& strategy);
OrderedJson to_json(const TypeCapabilityStateDto& state);
OrderedJson to_json(const TableTypeCapabilitiesDto& capabilities);
OrderedJson to_json(const TableMetadataDto& metadata);

}  // namespace veldorn::database::table
