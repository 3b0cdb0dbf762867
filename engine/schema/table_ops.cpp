// Operations on one table's definition used by ALTER TABLE and the STRICT type checks: building a
// column from its definition, renumbering and re-rendering generated expressions, the tables the
// type checks run against, and struct/union member lookups.
#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "engine/schema/expr_walk.hpp"
#include "engine/schema/schema.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;

Result<Column> column_from_definition(const ast::ColumnDefinition& def) {
  Column col;
  col.name = def.col_name.value;
  bool primary = false, notnull = false, unique = false;
  std::optional<ast::Expr> generated;
  for (const auto& named : def.constraints) {
    const auto& c = named.constraint;
    if (c.is<ast::ColumnConstraint::PrimaryKey>()) {
      primary = true;
    } else if (const auto* nn = c.get_if<ast::ColumnConstraint::NotNull>()) {
      notnull = !nn->nullable;
      if (!nn->nullable) col.notnull_conflict_clause = nn->conflict_clause;
    } else if (c.is<ast::ColumnConstraint::Unique>()) {
      unique = true;
    } else if (const auto* d = c.get_if<ast::ColumnConstraint::Default>()) {
      auto lit = translate_ident_to_string_literal(d->expr);
      col.default_ = lit ? std::move(*lit) : d->expr;
    } else if (const auto* co = c.get_if<ast::ColumnConstraint::Collate>()) {
      col.set_collation_code(Column::collation_code_of(TRY(schema_collation(co->collation_name.value))));
    } else if (const auto* g = c.get_if<ast::ColumnConstraint::Generated>()) {
      generated = g->expr;
    }
  }
  if (def.col_type) {
    col.set_type_name(def.col_type->name);
    col.set_type_class(type_from_name(col.ty_str));
    if (def.col_type->size) {
      if (const auto* m = def.col_type->size->get_if<ast::TypeSize::MaxSize>()) col.ty_params.push_back(*m->size);
      if (const auto* two = def.col_type->size->get_if<ast::TypeSize::TwoSizes>()) {
        col.ty_params.push_back(*two->first);
        col.ty_params.push_back(*two->second);
      }
    }
    col.set_array_dimensions(static_cast<uint8_t>(std::min<uint32_t>(def.col_type->array_dimensions, 7)));
  }
  col.set_hidden(col.ty_str.find("HIDDEN") != std::string::npos);
  col.set_primary_key(primary);
  col.set_rowid_alias(primary && col.type_class() == SchemaType::Integer);
  col.set_notnull(notnull);
  col.explicit_notnull = notnull;
  col.set_unique(unique);
  if (generated) col.generated_type.virtual_ = GeneratedType::Virtual{*generated, parser::render::to_sql(*generated)};
  return col;
}

Result<void> BTreeTable::shift_generated_column_indices_after_drop(size_t dropped) {
  if (!has_virtual_columns) return {};
  for (auto& col : columns) {
    if (!col.is_generated()) continue;
    bool still_referenced = false;
    walk_expr(col.generated_type.virtual_->expr, [&](ast::Expr& e) {
      if (auto* c = e.get_if<ast::Expr::Column>(); c && c->table.id == SELF_TABLE) {
        if (c->column == dropped) still_referenced = true;
        else if (c->column > dropped) --c->column;
        return false;
      }
      return !still_referenced;
    });
    if (still_referenced)
      return make_error(NerthError::InternalError("dropped column remained referenced by generated column"));
  }
  columns_changed();
  return {};
}

Result<std::string> render_gencol_expr_sql_with_new_names(const ast::Expr& expr, const std::vector<Column>& columns) {
  ast::Expr copy = expr;
  walk_expr(copy, [&](ast::Expr& e) {
    if (const auto* c = e.get_if<ast::Expr::Column>();
        c && c->table.id == SELF_TABLE && c->column < columns.size() && columns[c->column].name) {
      e = ast::Expr{ast::Expr::Id{ast::Name::bare(*columns[c->column].name)}};
      return false;
    }
    return true;
  });
  return parser::render::to_sql(copy);
}

std::optional<std::pair<size_t, const StructFieldDef*>> TypeDef::find_struct_field(std::string_view n) const {
  if (const auto* s = std::get_if<Struct>(&kind))
    for (size_t i = 0; i < s->fields.size(); ++i)
      if (eq_ignore_ascii_case(s->fields[i].name, n)) return std::pair{i, &s->fields[i]};
  return std::nullopt;
}

std::optional<std::pair<uint8_t, const UnionVariantDef*>> TypeDef::find_union_variant(std::string_view n) const {
  if (const auto* u = std::get_if<Union>(&kind))
    for (const auto& v : u->variants)
      if (eq_ignore_ascii_case(v.name, n)) return std::pair{v.tag, &v};
  return std::nullopt;
}

std::optional<uint8_t> TypeDef::resolve_union_tag_index(std::string_view n) const {
  auto v = find_union_variant(n);
  return v ? std::optional<uint8_t>(v->first) : std::nullopt;
}

namespace {

bool needs_type_check_copy(const BTreeTable& t, const Schema& schema) {
  for (const auto& c : t.columns) {
    if (c.array_dimensions()) return true;
    if (t.is_strict && schema.get_type_def_unchecked(c.ty_str)) return true;
  }
  return t.has_virtual_columns;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// A copy of `t` without its generated columns; `kept` receives the original position of each.
BTreeTable without_generated(const BTreeTable& t, std::vector<size_t>& kept) {
  BTreeTable copy = t;
  copy.columns.clear();
  for (size_t i = 0; i < t.columns.size(); ++i)
    if (!t.columns[i].is_generated()) {
      copy.columns.push_back(t.columns[i]);
      kept.push_back(i);
    }
  copy.columns_changed();
  copy.has_virtual_columns = false;
  return copy;
}

}  // namespace

std::shared_ptr<const BTreeTable> type_check_table_ref(const std::shared_ptr<const BTreeTable>& table,
                                                       const Schema& schema) {
  if (!needs_type_check_copy(*table, schema)) return table;
  std::vector<size_t> kept;
  BTreeTable copy = without_generated(*table, kept);
  for (auto& c : copy.columns) {
    if (c.array_dimensions()) {
      c.set_type_name("BLOB");
    } else if (copy.is_strict) {
      auto r = schema.resolve_type_unchecked(c.ty_str);
      if (r && *r) c.set_type_name(upper((*r)->base));
    }
  }
  return std::make_shared<const BTreeTable>(std::move(copy));
}

Result<std::shared_ptr<const BTreeTable>> input_type_check_table_ref(const std::shared_ptr<const BTreeTable>& table,
                                                                     const Schema& schema,
                                                                     const std::optional<ColumnMask>& written) {
  if (!needs_type_check_copy(*table, schema)) return table;
  try {
    std::vector<size_t> kept;
    BTreeTable copy = without_generated(*table, kept);
    for (size_t j = 0; j < copy.columns.size(); ++j) {
      Column& c = copy.columns[j];
      if ((written && !written->get(kept[j])) || c.array_dimensions()) {
        c.set_type_name("ANY");
      } else if (copy.is_strict) {
        if (auto def = schema.get_type_def_unchecked(c.ty_str)) c.set_type_name(upper(def->value_input_type()));
      }
    }
    return std::make_shared<const BTreeTable>(std::move(copy));
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
}

}  // namespace vantu::core::schema
