// Columns of catalog tables and the constraint records a table declares: Column with its packed
// attribute word, GeneratedType, CheckConstraint, UniqueSet and ForeignKey.
//
// Layout of Column::raw (bit 0 least significant):
//   0 primary key | 1 row id alias | 2 not null | 3 unique | 4 hidden | 5-7 type class (SchemaType)
//   8-19 collation code (0 none, 1 Binary, 2 NoCase, 3 Rtrim, 4+n locale n)
//   20-22 affinity code (0 from ty_str, 1 Integer, 2 Text, 3 Blob, 4 Real, 5-7 Numeric)
//   23-25 array dimensions (0-7) | 26-31 zero
// Plain data owned by the schema; immutable once published, so readable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/translate/collate.hpp"
#include "engine/vdbe/affinity.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::schema {

using parser::ast::ResolveType;
using parser::ast::SortOrder;

// The storage class a declared type names.
enum class SchemaType : uint8_t { Null, Text, Numeric, Integer, Real, Blob };

// The type class of a declared type name: empty or containing BLOB gives Blob, INT Integer, CHAR,
// CLOB or TEXT Text, REAL, FLOA or DOUB Real, anything else Numeric.
SchemaType type_from_name(std::string_view name);

// A virtual generated column's expression and its SQL text as rendered when the column was built.
struct GeneratedType {
  struct Virtual {
    parser::ast::Expr expr;
    std::string original_sql;
  };
  std::optional<Virtual> virtual_;  // none: an ordinary stored column
  bool is_virtual() const { return virtual_.has_value(); }
};

class Column {
 public:
  Column() = default;
  // A column with a name and declared type; the remaining attributes as given.
  Column(std::optional<std::string> name, std::string ty_str, uint8_t affinity_code = 0, bool primary_key = false,
         bool is_rowid_alias = false);

  std::optional<std::string> name;  // as written (quotes removed, case kept)
  std::string ty_str;                // the declared type name as written, without sizes or []; set through set_type_name
  std::vector<parser::ast::Expr> ty_params;
  std::optional<parser::ast::Expr> default_;
  GeneratedType generated_type;
  uint32_t raw = 0;
  bool explicit_notnull = false;  // NOT NULL written in the column's own definition
  std::optional<ResolveType> notnull_conflict_clause;

  bool primary_key() const { return bit(kPrimaryKey); }
  bool is_rowid_alias() const { return bit(kRowidAlias); }
  bool notnull() const { return bit(kNotNull); }
  bool unique() const { return bit(kUnique); }
  bool hidden() const { return bit(kHidden); }
  SchemaType type_class() const { return static_cast<SchemaType>((raw >> 5) & 7); }
  uint16_t collation_code() const { return static_cast<uint16_t>((raw >> 8) & 0xFFF); }
  uint8_t affinity_code() const { return (raw >> 20) & 7; }
  uint8_t array_dimensions() const { return (raw >> 23) & 7; }
  bool is_generated() const { return generated_type.is_virtual(); }

  void set_primary_key(bool on) { set_bit(kPrimaryKey, on); }
  void set_rowid_alias(bool on) { set_bit(kRowidAlias, on); }
  void set_notnull(bool on) { set_bit(kNotNull, on); }
  void set_unique(bool on) { set_bit(kUnique, on); }
  void set_hidden(bool on) { set_bit(kHidden, on); }
  void set_type_class(SchemaType t) { raw = (raw & ~(7u << 5)) | (uint32_t(t) << 5); }
  void set_collation_code(uint16_t code) { raw = (raw & ~(0xFFFu << 8)) | (uint32_t(code & 0xFFF) << 8); }
  void set_affinity_code(uint8_t code) { raw = (raw & ~(7u << 20)) | (uint32_t(code & 7) << 20); }
  void set_array_dimensions(uint8_t n) { raw = (raw & ~(7u << 23)) | (uint32_t(n & 7) << 23); }

  // The declared collation (none when none was declared).
  std::optional<CollationSeq> declared_collation() const;
  // The collation comparisons use: Binary when none was declared.
  CollationSeq collation() const { return declared_collation().value_or(CollationSeq::Binary()); }
  static uint16_t collation_code_of(std::optional<CollationSeq> c);

  // Replaces the declared type name and the affinity read from it.
  void set_type_name(std::string ty);
  // Replaces the declared type name, the affinity and the type class it gives, read in one pass.
  void set_declared_type(std::string ty);

  // The column's affinity from its code (0: from the declared type text).
  Affinity affinity() const;
  // In a STRICT table a column declared ANY (any case) has Blob affinity; otherwise affinity().
  Affinity affinity_with_strict(bool table_is_strict) const;

 private:
  static constexpr uint32_t kPrimaryKey = 1, kRowidAlias = 2, kNotNull = 4, kUnique = 8, kHidden = 16;
  // The affinity the declared type name gives, read once whenever the name is set.
  Affinity name_affinity_ = Affinity::Blob;
  bool bit(uint32_t f) const { return (raw & f) != 0; }
  void set_bit(uint32_t f, bool on) { raw = on ? (raw | f) : (raw & ~f); }
};

// The affinity of each column of a table, in column order, built once at its exact length.
ColumnAffinities column_affinities(const std::vector<Column>& columns, bool is_strict);

struct CheckConstraint {
  std::optional<std::string> name;    // the CONSTRAINT name
  std::optional<std::string> column;  // the owning column of a CHECK written in a column definition
  parser::ast::Expr expr;
  // Added from a column's domain when the table was loaded: never written into stored text.
  bool from_domain = false;
};

struct UniqueSet {
  std::vector<std::pair<std::string, SortOrder>> columns;
  std::vector<std::optional<CollationSeq>> collations;  // one per column: the COLLATE written there
  bool is_primary_key = false;
  std::optional<ResolveType> conflict_clause;
  // Declared inside a column definition (its stored text writes it there again).
  bool column_level = false;
};

struct ForeignKey {
  std::vector<std::string> child_columns;
  std::string parent_table;
  std::vector<std::string> parent_columns;  // empty: the parent's primary key
  parser::ast::RefAct on_delete = parser::ast::RefAct::NoAction;
  parser::ast::RefAct on_update = parser::ast::RefAct::NoAction;
  bool deferred = false;
  size_t decl_order = 0;
};

}  // namespace vantu::core::schema
