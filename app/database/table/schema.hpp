// The schema summary as the front end reads it: the answer of list_schema and the "schema" of the
// rename and drop results. Written only, compactly, every key present in the listed order and an
// absent value written as null.
// Plain values; safe to move between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wire/json_read.hpp"

namespace veldorn::database::table {

using wire::OrderedJson;

enum class SchemaObjectType { Table, View, MaterializedView };
inline constexpr std::array<std::string_view, 3> kSchemaObjectTypeNames{"table", "view", "materialized-view"};

struct SchemaTableDto {
  std::string name;
  SchemaObjectType table_type = SchemaObjectType::Table;
  uint64_t column_count = 0;
  std::optional<std::string> sql;
};

struct SchemaIndexDto {
  std::string name;
  std::string table_name;
  bool unique = false;
  bool partial = false;
  uint64_t column_count = 0;
  std::string sql;
};

struct SchemaTriggerDto {
  std::string name;
  std::string table_name;
  std::optional<std::string> event;   // "INSERT", "UPDATE" or "DELETE"
  std::optional<std::string> timing;  // "INSTEAD OF", "AFTER" or "BEFORE"
  std::string sql;
};

// One form for custom types and domains.
struct SchemaNamedSqlDto {
  std::string name;
  std::string sql;
};
using SchemaTypeDto = SchemaNamedSqlDto;
using SchemaDomainDto = SchemaNamedSqlDto;

struct SchemaDto {
  std::string schema_name = "main";
  std::vector<SchemaTableDto> tables;
  std::vector<SchemaIndexDto> indexes;
  std::vector<SchemaTriggerDto> triggers;
  std::vector<SchemaTypeDto> types;
  std::vector<SchemaDomainDto> domains;
};

std::string_view name_of(SchemaObjectType type);
// Which of a trigger's "event" and "timing" keys comes first: the schema listing writes the event
// first, a session's summary the timing.
enum class TriggerKeyOrder { EventFirst, TimingFirst };
OrderedJson to_json(const SchemaDto& schema, TriggerKeyOrder trigger_keys = TriggerKeyOrder::EventFirst);

}  // namespace veldorn::database::table
