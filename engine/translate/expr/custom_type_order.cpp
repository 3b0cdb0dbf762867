// The order of custom-typed and array values (see custom_type_order.hpp).
#include "engine/translate/expr/custom_type_order.hpp"

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/expr/binary.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core {

std::optional<SortComparatorType> custom_type_comparator(const Expr& e, const TableReferences* tables,
                                                        const Resolver& resolver) {
  const auto* c = e.get_if<Expr::Column>();
  if (!c) {
    if (expr_is_array(e, tables, &resolver)) return SortComparatorType::Kind::ArrayLt;
    return std::nullopt;
  }
  if (!tables) return std::nullopt;
  auto found = tables->find_table_by_internal_id(c->table);
  if (!found || !found->table) return std::nullopt;
  const std::vector<schema::Column>* columns = found->table->columns();
  if (!columns || c->column >= columns->size()) return std::nullopt;
  const schema::Column& col = (*columns)[c->column];
  if (col.array_dimensions() != 0) return SortComparatorType::Kind::ArrayLt;
  const schema::BTreeTable* bt = found->table->as_btree();
  if (!bt || !bt->is_strict) return std::nullopt;
  auto it = resolver.main_schema().types.find(util::normalize_ident(col.ty_str));
  if (it == resolver.main_schema().types.end()) return std::nullopt;
  const auto* custom = std::get_if<schema::TypeDef::Custom>(&it->second->kind);
  if (!custom) return std::nullopt;
  for (const auto& op : custom->operators) {
    if (op.op != "<") continue;
    if (!op.func_name) return std::nullopt;
    if (*op.func_name == "numeric_lt") return SortComparatorType::Kind::NumericLt;
    if (*op.func_name == "string_reverse") return SortComparatorType::Kind::StringReverse;
    if (*op.func_name == "test_uint_lt") return SortComparatorType::Kind::TestUintLt;
    if (*op.func_name == "array_lt") return SortComparatorType::Kind::ArrayLt;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<void> check_custom_type_orderable(const Expr& e, const TableReferences* tables, const Resolver& resolver) {
  auto info = expr_custom_type_info(e, tables, resolver);
  if (!info) return {};
  const auto* custom = std::get_if<schema::TypeDef::Custom>(&info->type->kind);
  if (!custom || !custom->decode) return {};
  for (const auto& op : custom->operators)
    if (op.op == "<") return {};
  return make_error(NerthError::ParseError(
      fmt::format("cannot ORDER BY column '{}' of type '{}': type does not declare OPERATOR '<'",
                  info->column.name.value_or("?"), info->type->name)));
}

}  // namespace vantu::core
