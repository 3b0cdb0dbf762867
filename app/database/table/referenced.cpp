// Reading referenced-row requests; writing their results.
#include "app/database/table/referenced.hpp"

namespace veldorn::database::table {

using wire::Field;
using wire::Presence;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

using Lookup = ReferencedRowLookupRequest;
using Search = ReferencedRowSearchRequest;

const Field<Lookup> kLookupFields[] = {
    session_field<Lookup>(),
    table_field<Lookup>(),
    {"column", Presence::Required, [](const Json& v, Lookup& o) { return assign(o.column, wire::read_string(v)); }},
    {"value", Presence::Required, [](const Json& v, Lookup& o) { return assign(o.value, read_table_value(v)); }},
};
const Record<Lookup> kLookup{"ReferencedRowLookupRequest", UnknownKeys::Refuse, kLookupFields};

const Field<Search> kSearchFields[] = {
    session_field<Search>(),
    table_field<Search>(),
    {"column", Presence::Required, [](const Json& v, Search& o) { return assign(o.column, wire::read_string(v)); }},
    {"searchText", Presence::Default,
     [](const Json& v, Search& o) { return assign(o.search_text, wire::read_nullable(v, wire::read_string)); }},
    {"currentValue", Presence::Default,
     [](const Json& v, Search& o) { return assign(o.current_value, read_optional_table_value(v)); }},
    {"limit", Presence::Default,
     [](const Json& v, Search& o) { return assign(o.limit, wire::read_nullable(v, wire::read_integer<uint32_t>)); }},
};
const Record<Search> kSearch{"ReferencedRowSearchRequest", UnknownKeys::Refuse, kSearchFields};

OrderedJson row_json(const Json& row) { return wire::ordered(row); }

}  // namespace

Read<Lookup> read_referenced_row_lookup_request(const Json& v) { return wire::read_record(v, kLookup); }
Read<Search> read_referenced_row_search_request(const Json& v) { return wire::read_record(v, kSearch); }

OrderedJson to_json(const ReferencedRowLookupResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["column"] = r.column;
  j["reference"] = to_json(r.reference);
  j["status"] = kReferencedRowLookupStatusNames[static_cast<size_t>(r.status)];
  if (r.row_json) j["row_json"] = row_json(*r.row_json);
  j["elapsed_ms"] = r.elapsed_ms;
  j["loaded_at_ms"] = r.loaded_at_ms;
  return j;
}

OrderedJson to_json(const ReferencedRowSearchResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["column"] = r.column;
  j["reference"] = to_json(r.reference);
  j["candidates"] = OrderedJson::array();
  for (const ReferencedRowCandidateDto& c : r.candidates) {
    OrderedJson o;
    o["key"] = c.key;
    o["row_json"] = row_json(c.row_json);
    j["candidates"].push_back(std::move(o));
  }
  j["elapsed_ms"] = r.elapsed_ms;
  j["searched_at_ms"] = r.searched_at_ms;
  return j;
}

}  // namespace veldorn::database::table
