#include "engine/translate/view/view_shape.hpp"

#include <map>

#include <fmt/format.h>

#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::view {

namespace ast = parser::ast;

namespace {

std::string view_shape_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A column of the shape that is not expanded from a table column: declared "TEXT", no collation.
schema::Column text_column(std::string name) {
  schema::Column c(std::move(name), "TEXT");
  c.set_type_class(schema::SchemaType::Text);
  return c;
}

// The columns of a table the catalog holds (hidden columns included), or none.
const std::vector<schema::Column>* catalog_columns(const schema::Schema& schema, const ViewTable& t) {
  auto table = schema.get_table(schema::Schema::normalize_table_lookup_name(t.name));
  if (!table) return nullptr;
  if (const schema::BTreeTable* b = table->as_btree()) return &b->columns;
  if (const auto* v = std::get_if<1>(&table->node); v && *v) return &(*v)->columns;
  return nullptr;
}

std::optional<size_t> table_by_qualifier(const std::vector<ViewTable>& tables, std::string_view qualifier) {
  for (size_t i = 0; i < tables.size(); ++i)
    if (eq_ignore_ascii_case(tables[i].name, qualifier) ||
        (tables[i].alias && eq_ignore_ascii_case(*tables[i].alias, qualifier)))
      return i;
  return std::nullopt;
}

void add_table(const ast::SelectTable& item, std::vector<ViewTable>& out) {
  const auto* t = item.get_if<ast::SelectTable::Table>();
  if (!t) return;
  ViewTable v{view_shape_lower(t->name.name.value), std::nullopt, std::nullopt};
  if (t->name.db_name) v.db_name = view_shape_lower(t->name.db_name->value);
  if (t->alias) v.alias = view_shape_lower(t->alias->name.value);
  out.push_back(std::move(v));
}

}  // namespace

std::vector<schema::Column> ViewColumnSchema::flat_columns() const {
  std::vector<schema::Column> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.column);
  return out;
}

ViewColumnSchema extract_view_column_schema(const ast::Select& select, const schema::Schema& schema) {
  ViewColumnSchema shape;
  const auto* core = select.body.select.get_if<ast::OneSelect::Select>();
  if (!core) return shape;  // VALUES
  if (core->from) {
    add_table(core->from->select, shape.tables);
    for (const auto& j : core->from->joins) add_table(j.table, shape.tables);
  }
  // Expanded names already given, with how often: later ones get ":N".
  std::map<std::string, size_t> seen;
  auto expand = [&](size_t i, const std::vector<schema::Column>& columns) {
    for (const auto& src : columns) {
      std::string base = src.name ? *src.name : "?";
      std::string name = base;
      if (auto it = seen.find(base); it == seen.end()) {
        seen.emplace(base, 1);
      } else {
        name = fmt::format("{}:{}", base, it->second);
        ++it->second;
      }
      schema::Column c(std::move(name), src.ty_str);
      c.set_type_class(src.type_class());
      c.set_collation_code(src.collation_code());
      shape.columns.push_back(ViewColumn{i, std::move(c)});
    }
  };
  for (const auto& rc : core->columns) {
    if (rc.is<ast::ResultColumn::Star>()) {
      if (shape.tables.empty()) {
        shape.columns.push_back(ViewColumn{ViewColumn::kNoTable, text_column("*")});
        continue;
      }
      for (size_t i = 0; i < shape.tables.size(); ++i)
        if (const auto* cols = catalog_columns(schema, shape.tables[i])) expand(i, *cols);
    } else if (const auto* ts = rc.get_if<ast::ResultColumn::TableStar>()) {
      auto i = table_by_qualifier(shape.tables, ts->table.value);
      if (!i) continue;
      if (const auto* cols = catalog_columns(schema, shape.tables[*i]))
        expand(*i, *cols);
      else
        shape.columns.push_back(ViewColumn{ViewColumn::kNoTable, text_column(view_shape_lower(ts->table.value) + ".*")});
    } else {
      const auto& e = *rc.get_if<ast::ResultColumn::Expr>();
      size_t table = ViewColumn::kNoTable;
      std::string name;
      if (const auto* id = e.expr.get_if<ast::Expr::Id>()) {
        if (!shape.tables.empty()) table = 0;
        name = id->name.value;
      } else if (const auto* q = e.expr.get_if<ast::Expr::Qualified>()) {
        table = table_by_qualifier(shape.tables, q->table.value).value_or(ViewColumn::kNoTable);
        name = view_shape_lower(q->column.value);
      } else if (const auto* d = e.expr.get_if<ast::Expr::DoublyQualified>()) {
        name = view_shape_lower(d->column.value);
      } else {
        name = parser::render::to_sql(e.expr);
      }
      if (e.alias && e.alias->kind != ast::As::Kind::ImplicitColumnName) name = e.alias->name.value;
      shape.columns.push_back(ViewColumn{table, text_column(std::move(name))});
    }
  }
  return shape;
}

std::optional<std::string> output_column_alias(const ast::ResultColumn& column) {
  const auto* e = column.get_if<ast::ResultColumn::Expr>();
  if (!e) return std::nullopt;
  if (e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName) return view_shape_lower(e->alias->name.value);
  // A column reference exposes its column, whatever name the parser made up for it.
  if (const auto* id = e->expr.get_if<ast::Expr::Id>()) return view_shape_lower(id->name.value);
  if (const auto* n = e->expr.get_if<ast::Expr::Name>()) return view_shape_lower(n->name.value);
  if (const auto* q = e->expr.get_if<ast::Expr::Qualified>()) return view_shape_lower(q->column.value);
  if (const auto* d = e->expr.get_if<ast::Expr::DoublyQualified>()) return view_shape_lower(d->column.value);
  if (e->alias) return view_shape_lower(e->alias->name.value);
  return std::nullopt;
}

}  // namespace vantu::core::view
