// The schema catalog's definitions that values and records need: tables, columns, indexes and
// custom type definitions. Only the fields read by those modules are here; the catalog grows them.
//
// A Column packs its affinity in a 3-bit code: 0 derives it from the declared type text, 1 Integer,
// 2 Text, 3 Blob, 4 Real, any other value Numeric.
// Plain data, owned by the schema; immutable once published, so readable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/translate/collate.hpp"
#include "engine/vdbe/affinity.hpp"
#include "parser/ast/resolve.hpp"

namespace vantu::core::schema {

class Column {
 public:
  Column() = default;
  Column(std::optional<std::string> name, std::string ty_str, uint8_t affinity_code = 0, bool primary_key = false,
         bool is_rowid_alias = false);

  std::optional<std::string> name;
  std::string ty_str;  // the declared type text as written

  bool primary_key() const { return flags_ & kPrimaryKey; }
  bool is_rowid_alias() const { return flags_ & kRowidAlias; }
  uint8_t affinity_code() const { return (flags_ >> kAffinityShift) & 7; }
  void set_primary_key(bool on) { set_flag(kPrimaryKey, on); }
  void set_rowid_alias(bool on) { set_flag(kRowidAlias, on); }
  void set_affinity_code(uint8_t code) {
    flags_ = static_cast<uint16_t>((flags_ & ~(7u << kAffinityShift)) | ((code & 7u) << kAffinityShift));
  }

  // The column's affinity from its 3-bit code (0: from the declared type text).
  Affinity affinity() const;
  // In a STRICT table a column declared ANY (any case) has Blob affinity; otherwise affinity().
  Affinity affinity_with_strict(bool table_is_strict) const;

 private:
  static constexpr uint16_t kPrimaryKey = 1, kRowidAlias = 2;
  static constexpr int kAffinityShift = 2;
  void set_flag(uint16_t f, bool on) { flags_ = on ? (flags_ | f) : (flags_ & ~f); }
  uint16_t flags_ = 0;
};

struct BTreeTable {
  std::string name;
  std::vector<Column> columns;  // declaration order
  bool is_strict = false;
};

// The affinity of each column of a table, in column order, built once at its exact length.
ColumnAffinities column_affinities(const std::vector<Column>& columns, bool is_strict);

struct IndexColumn {
  parser::ast::SortOrder order = parser::ast::SortOrder::Asc;
  std::optional<CollationSeq> collation;  // none: the default collation
};

struct Index {
  std::vector<IndexColumn> columns;  // key order
  bool has_rowid = true;             // the key ends with the rowid
  bool unique = false;
};

// A custom type definition: the fields of a struct type (field i is column i of its record) or the
// variants of a union type (at most 256; a variant's tag is its 0-based position).
struct TypeDef {
  struct Field {
    std::string name;
    std::string ty_str;
  };
  enum class Kind : uint8_t { Struct, Union };
  static constexpr size_t kMaxUnionVariants = 256;

  std::string name;
  Kind kind = Kind::Struct;
  std::vector<Field> fields;    // a struct's fields, declaration order
  std::vector<Field> variants;  // a union's variants, tag order

  bool is_struct() const { return kind == Kind::Struct; }
  bool is_union() const { return kind == Kind::Union; }
  // The variant names in tag order.
  std::vector<std::string> variant_names() const;
};

}  // namespace vantu::core::schema
