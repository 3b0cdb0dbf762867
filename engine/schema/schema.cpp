// Column affinity from packed flags, STRICT ANY columns, table affinity lists and union variant names.
#include "engine/schema/schema.hpp"

#include <strings.h>

namespace vantu::core::schema {

Column::Column(std::optional<std::string> n, std::string ty, uint8_t affinity_code, bool primary_key,
               bool is_rowid_alias)
    : name(std::move(n)), ty_str(std::move(ty)) {
  set_affinity_code(affinity_code);
  set_primary_key(primary_key);
  set_rowid_alias(is_rowid_alias);
}

Affinity Column::affinity() const {
  switch (affinity_code()) {
    case 0: return affinity_of_type_name(ty_str);
    case 1: return Affinity::Integer;
    case 2: return Affinity::Text;
    case 3: return Affinity::Blob;
    case 4: return Affinity::Real;
    default: return Affinity::Numeric;
  }
}

Affinity Column::affinity_with_strict(bool table_is_strict) const {
  if (table_is_strict && ty_str.size() == 3 && strncasecmp(ty_str.c_str(), "ANY", 3) == 0) return Affinity::Blob;
  return affinity();
}

ColumnAffinities column_affinities(const std::vector<Column>& columns, bool is_strict) {
  auto list = std::make_shared<Affinity[]>(columns.size());
  for (size_t i = 0; i < columns.size(); i++) list[i] = columns[i].affinity_with_strict(is_strict);
  return list;
}

std::vector<std::string> TypeDef::variant_names() const {
  std::vector<std::string> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  return names;
}

}  // namespace vantu::core::schema
