// The other objects of a catalog snapshot: views, triggers, custom types and domains, sequences.
//
// View::state is the one mutable part of a shared view; its expansion mark for the planner lives
// in the compilation (ViewExpansion), so concurrent compilations never see each other's marks.
// Everything else is immutable once published and readable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/column.hpp"

namespace vantu::core::schema {

struct View {
  std::string name;  // as stored in the view's row
  std::string sql;
  parser::ast::Select select;
  std::vector<Column> columns;
  std::optional<View> try_clone() const { return *this; }
};

// The views one compilation is expanding; a view met again while it is being expanded is
// circular. Owned by one compilation, never shared.
class ViewExpansion {
 public:
  // Marks `view` as being expanded, or fails with "view NAME is circularly defined".
  Result<void> process(const View& view);
  // Ends the expansion of `view` (nothing when it was not marked).
  void done(const View& view);

 private:
  std::vector<const View*> active_;
};

struct Trigger {
  std::string name;
  std::string sql;
  std::string table_name;
  parser::ast::TriggerTime time = parser::ast::TriggerTime::Before;
  parser::ast::TriggerEvent event;
  bool for_each_row = false;
  std::optional<parser::ast::Expr> when_clause;
  std::vector<parser::ast::TriggerCmd> commands;
  bool temporary = false;
  std::optional<size_t> target_database_id;
};

struct StructFieldDef {
  std::string name;
  std::string type_name;
  Affinity affinity = Affinity::Blob;
};
struct UnionVariantDef {
  std::string name;
  std::string type_name;
  Affinity affinity = Affinity::Blob;
  uint8_t tag = 0;
};

class TypeDef {
 public:
  struct Custom {
    std::vector<parser::ast::TypeParam> params;
    std::string base;
    std::vector<parser::ast::TypeOperator> operators;
    std::optional<parser::ast::Expr> encode, decode, default_;
  };
  struct Struct {
    std::vector<StructFieldDef> fields;
  };
  struct Union {
    std::vector<UnionVariantDef> variants;
    std::shared_ptr<const std::vector<std::string>> variant_names;
  };
  static constexpr size_t kMaxUnionVariants = 256;

  std::string name;
  std::string sql;
  std::variant<Custom, Struct, Union> kind;
  std::vector<std::pair<std::optional<std::string>, parser::ast::Expr>> domain_constraints;
  bool is_builtin = false;
  bool not_null = false;
  bool is_domain = false;

  static Result<TypeDef> from_create_type(std::string name, const parser::ast::CreateTypeBody& body, bool is_builtin,
                                          std::string sql);
  static TypeDef from_domain(std::string name, std::string base, bool not_null,
                             const std::vector<parser::ast::DomainConstraint>& constraints,
                             std::optional<parser::ast::Expr> default_, std::string sql);

  bool is_struct() const { return kind.index() == 1; }
  bool is_union() const { return kind.index() == 2; }
  std::string value_input_type() const;
  std::vector<parser::ast::TypeParam> user_params() const;
  // The variant names in tag order (empty unless a union).
  std::vector<std::string> variant_names() const;
  // Lookups by name (ASCII case folded; the first match in declaration order).
  std::optional<std::pair<size_t, const StructFieldDef*>> find_struct_field(std::string_view name) const;
  std::optional<std::pair<uint8_t, const UnionVariantDef*>> find_union_variant(std::string_view name) const;
  std::optional<uint8_t> resolve_union_tag_index(std::string_view name) const;
};

struct ResolvedType {
  std::string base;
  std::vector<std::shared_ptr<const TypeDef>> chain;
};

// A copy of `expr` with every identifier `value` (any ASCII case) replaced by `column`.
parser::ast::Expr rewrite_value_to_column(const parser::ast::Expr& expr, const std::string& column);

struct Sequence {
  std::string name;
  int64_t start = 1;
  int64_t increment = 1;
  int64_t min_value = 1;
  int64_t max_value = INT64_MAX;
  bool cycle = false;

  static Result<Sequence> new_(std::string name, std::optional<int64_t> start, std::optional<int64_t> increment,
                               std::optional<int64_t> min_value, std::optional<int64_t> max_value, bool cycle);
};

inline constexpr std::string_view SEQUENCE_TABLE_PREFIX = "__vantu_internal_seq_";
inline constexpr std::string_view AUTOINCREMENT_SEQUENCE_PREFIX = "__vantu_internal_autoincrement_";
std::string autoincrement_sequence_name(std::string_view table_name);

struct SequenceBackingTableSource {
  std::string sequence_name;
  int64_t root_page = 0;
  size_t column_count = 0;
};

}  // namespace vantu::core::schema
