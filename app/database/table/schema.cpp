// Writing the schema summary.
#include "app/database/table/schema.hpp"

namespace veldorn::database::table {

namespace {
OrderedJson nullable(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }
}  // namespace

std::string_view name_of(SchemaObjectType type) { return kSchemaObjectTypeNames[static_cast<size_t>(type)]; }

OrderedJson to_json(const SchemaDto& s, TriggerKeyOrder trigger_keys) {
  OrderedJson j;
  j["schema_name"] = s.schema_name;
  j["tables"] = OrderedJson::array();
  for (const SchemaTableDto& t : s.tables) {
    OrderedJson o;
    o["name"] = t.name;
    o["table_type"] = name_of(t.table_type);
    o["column_count"] = t.column_count;
    o["sql"] = nullable(t.sql);
    j["tables"].push_back(std::move(o));
  }
  j["indexes"] = OrderedJson::array();
  for (const SchemaIndexDto& i : s.indexes) {
    OrderedJson o;
    o["name"] = i.name;
    o["table_name"] = i.table_name;
    o["unique"] = i.unique;
    o["partial"] = i.partial;
    o["column_count"] = i.column_count;
    o["sql"] = i.sql;
    j["indexes"].push_back(std::move(o));
  }
  j["triggers"] = OrderedJson::array();
  for (const SchemaTriggerDto& t : s.triggers) {
    OrderedJson o;
    o["name"] = t.name;
    o["table_name"] = t.table_name;
    if (trigger_keys == TriggerKeyOrder::TimingFirst) o["timing"] = nullable(t.timing);
    o["event"] = nullable(t.event);
    if (trigger_keys == TriggerKeyOrder::EventFirst) o["timing"] = nullable(t.timing);
    o["sql"] = t.sql;
    j["triggers"].push_back(std::move(o));
  }
  for (const char* key : {"types", "domains"}) {
    const auto& list = std::string_view(key) == "types" ? s.types : s.domains;
    j[key] = OrderedJson::array();
    for (const SchemaNamedSqlDto& n : list) {
      OrderedJson o;
      o["name"] = n.name;
      o["sql"] = n.sql;
      j[key].push_back(std::move(o));
    }
  }
  return j;
}

}  // namespace veldorn::database::table
