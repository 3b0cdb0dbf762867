// Column construction, affinity (STRICT ANY columns included), collation codes and type classes.
#include "engine/schema/column.hpp"

#include <strings.h>

#include "engine/util/ascii.hpp"

namespace vantu::core::schema {

namespace {

// The type class: BLOB (or no name) first, then INT, the text words, the real words.
SchemaType type_class_of(const TypeWords& w, bool empty) {
  if (empty || w.is_blob) return SchemaType::Blob;
  if (w.is_int) return SchemaType::Integer;
  if (w.is_text) return SchemaType::Text;
  if (w.is_real) return SchemaType::Real;
  return SchemaType::Numeric;
}

}  // namespace

SchemaType type_from_name(std::string_view name) { return type_class_of(scan_type_words(name), name.empty()); }

Column::Column(std::optional<std::string> n, std::string ty, uint8_t affinity_code, bool primary_key,
               bool is_rowid_alias)
    : name(std::move(n)), ty_str(std::move(ty)), name_affinity_(affinity_of_type_name(ty_str)) {
  set_type_class(ty_str.empty() ? SchemaType::Null : type_from_name(ty_str));
  set_affinity_code(affinity_code);
  set_primary_key(primary_key);
  set_rowid_alias(is_rowid_alias);
}

std::optional<CollationSeq> Column::declared_collation() const {
  const uint16_t code = collation_code();
  switch (code) {
    case 0: return std::nullopt;
    case 1: return CollationSeq::Binary();
    case 2: return CollationSeq::NoCase();
    case 3: return CollationSeq::Rtrim();
    default: return CollationSeq::Locale(static_cast<LocaleCollationId>(code - 4));
  }
}

uint16_t Column::collation_code_of(std::optional<CollationSeq> c) {
  if (!c) return 0;
  switch (c->kind()) {
    case CollationSeq::Kind::Binary: return 1;
    case CollationSeq::Kind::NoCase: return 2;
    case CollationSeq::Kind::Rtrim: return 3;
    case CollationSeq::Kind::Locale: return static_cast<uint16_t>(4 + c->locale_id());
    default: return 0;
  }
}

void Column::set_type_name(std::string ty) {
  ty_str = std::move(ty);
  name_affinity_ = affinity_of_type_name(ty_str);
}

void Column::set_declared_type(std::string ty) {
  ty_str = std::move(ty);
  const TypeWords w = scan_type_words(ty_str);
  name_affinity_ = affinity_of_type_words(w, ty_str.empty());
  set_type_class(type_class_of(w, ty_str.empty()));
}

Affinity Column::affinity() const {
  switch (affinity_code()) {
    case 0: return name_affinity_;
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

}  // namespace vantu::core::schema
