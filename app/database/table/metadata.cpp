// Writing table metadata and declared-type descriptors.
#include "app/database/table/metadata.hpp"

namespace veldorn::database::table {

namespace {
template <size_t N, typename E>
std::string_view enum_name(const std::array<std::string_view, N>& names, E e) {
  return names[static_cast<size_t>(e)];
}

OrderedJson member_json(const DeclaredTypeMemberDto& m) {
  OrderedJson j;
  j["name"] = m.name;
  j["type_descriptor"] = to_json(*m.type_descriptor);
  return j;
}

OrderedJson capability_json(const StructuredTypeCapabilityDto& c) {
  OrderedJson j;
  j["projection"] = to_json(c.projection);
  j["mutation"] = to_json(c.mutation);
  j["max_depth"] = c.max_depth;
  j["max_items"] = c.max_items;
  return j;
}
}  // namespace

OrderedJson to_json(const DeclaredTypeDescriptorDto& d) {
  OrderedJson j;
  j["declared_type"] = d.declared_type;
  j["name"] = d.name;
  j["kind"] = name_of(d.kind);
  j["status"] = enum_name(kDeclaredTypeStatusNames, d.status);
  j["editor_tier"] = enum_name(kTypeEditorTierNames, d.editor_tier);
  j["runtime_transport"] = enum_name(kTypeRuntimeTransportNames, d.runtime_transport);
  j["parameters"] = OrderedJson::array();
  for (const DeclaredTypeParameterDto& p : d.parameters) {
    OrderedJson o;
    o["name"] = p.name;
    o["value"] = p.value;
    j["parameters"].push_back(std::move(o));
  }
  j["dimensions"] = d.dimensions;
  if (d.element_type) j["element_type"] = to_json(**d.element_type);
  if (d.base_type) j["base_type"] = to_json(**d.base_type);
  j["fields"] = OrderedJson::array();
  for (const DeclaredTypeMemberDto& m : d.fields) j["fields"].push_back(member_json(m));
  j["variants"] = OrderedJson::array();
  for (const DeclaredTypeMemberDto& m : d.variants) j["variants"].push_back(member_json(m));
  j["constraints"] = OrderedJson::array();
  for (const DeclaredTypeConstraintDto& c : d.constraints) {
    OrderedJson o = OrderedJson::object();
    if (c.name) o["name"] = *c.name;
    o["expression"] = c.expression;
    j["constraints"].push_back(std::move(o));
  }
  if (d.definition) j["definition"] = *d.definition;
  if (d.reason) j["reason"] = *d.reason;
  return j;
}

OrderedJson to_json(const TableForeignKeyDto& k) {
  OrderedJson j;
  j["constraint_id"] = k.constraint_id;
  j["sequence"] = k.sequence;
  j["table"] = k.table;
  j["column"] = k.column;
  j["on_update"] = k.on_update;
  j["on_delete"] = k.on_delete;
  j["composite"] = k.composite;
  return j;
}

OrderedJson to_json(const TableColumnDto& c) {
  // Room for every field at once (see to_json of a page): growing would copy the type descriptor.
  OrderedJson j = OrderedJson::object();
  j.get_ref<OrderedJson::object_t&>().reserve(13);
  j["name"] = c.name;
  j["data_type"] = c.data_type;
  j["type_descriptor"] = to_json(c.type_descriptor);
  j["nullable"] = c.nullable;
  j["primary_key_position"] = c.primary_key_position;
  j["hidden"] = c.hidden;
  j["default_value"] = c.default_value ? OrderedJson(*c.default_value) : OrderedJson();
  j["generated"] = c.generated;
  if (c.generation_kind) j["generation_kind"] = enum_name(kGeneratedColumnKindNames, *c.generation_kind);
  if (c.generation_expression) j["generation_expression"] = *c.generation_expression;
  j["generation_expression_truncated"] = c.generation_expression_truncated;
  j["insertable"] = c.insertable;
  if (c.foreign_key) j["foreign_key"] = to_json(*c.foreign_key);
  return j;
}

OrderedJson to_json(const RowIdentityStrategy& s) {
  OrderedJson j;
  switch (s.value.index()) {
    case 0: j["type"] = "row-id"; break;
    case 1:
      j["type"] = "integer-primary-key";
      j["column"] = std::get<RowIdentityStrategy::IntegerPrimaryKey>(s.value).column;
      break;
    case 2: j["type"] = "without-row-id"; break;
    default: j["type"] = "unknown"; break;
  }
  return j;
}

OrderedJson to_json(const TypeCapabilityStateDto& s) {
  OrderedJson j;
  j["state"] = enum_name(kTypeCapabilityStateNames, s.state);
  if (s.reason) j["reason"] = *s.reason;
  return j;
}

OrderedJson to_json(const TableTypeCapabilitiesDto& c) {
  OrderedJson j;
  j["engine_version"] = c.engine_version;
  j["custom_types_enabled"] = c.custom_types_enabled;
  j["arrays"] = capability_json(c.arrays);
  j["structs"] = capability_json(c.structs);
  j["unions"] = capability_json(c.unions);
  return j;
}

OrderedJson to_json(const TableMetadataDto& m) {
  OrderedJson j;
  j["table"] = to_json(m.table);
  j["table_type"] = name_of(m.table_type);
  j["strict"] = m.strict;
  j["type_capabilities"] = to_json(m.type_capabilities);
  j["columns"] = OrderedJson::array();
  for (const TableColumnDto& c : m.columns) j["columns"].push_back(to_json(c));
  j["row_identity"] = to_json(m.row_identity);
  return j;
}

}  // namespace veldorn::database::table
