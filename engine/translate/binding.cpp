// Identifier binding (see binding.hpp).
#include "engine/translate/binding.hpp"

#include <fmt/format.h>

#include "engine/translate/plan/where.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core {

namespace ast = parser::ast;
using plan::TableReferences;

namespace {

NerthError binding_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

std::string fold(std::string_view s) { return util::normalize_ident(s); }

// The first column with a name equal to `name` (ASCII case-insensitive).
std::optional<size_t> find_named_column(const std::vector<schema::Column>* columns, std::string_view name) {
  if (columns == nullptr) return std::nullopt;
  for (size_t i = 0; i < columns->size(); ++i)
    if ((*columns)[i].name && eq_ignore_ascii_case(*(*columns)[i].name, name)) return i;
  return std::nullopt;
}

bool is_rowid_name(std::string_view name) {
  return eq_ignore_ascii_case(name, "rowid") || eq_ignore_ascii_case(name, "_rowid_") ||
         eq_ignore_ascii_case(name, "oid");
}

bool using_contains(const std::optional<plan::JoinInfo>& join, std::string_view name) {
  if (!join) return false;
  for (const auto& n : join->using_)
    if (eq_ignore_ascii_case(n.value, name)) return true;
  return false;
}

ast::Expr binding_column_expr(ast::TableInternalId table, size_t column, bool rowid_alias,
                      std::optional<size_t> database = std::nullopt) {
  return ast::Expr{ast::Expr::Column{database, table, column, rowid_alias}};
}

// What a qualified name's column part finds in one table.
struct QualifiedOutcome {
  enum class Kind : uint8_t { NotFound, Column, RowId };
  Kind kind = Kind::NotFound;
  size_t column = 0;
  bool rowid_alias = false;
};

QualifiedOutcome resolve_qualified_on_ref(const plan::Table& table, std::string_view column) {
  const auto* cols = table.columns();
  if (auto i = find_named_column(cols, column)) return {QualifiedOutcome::Kind::Column, *i, (*cols)[*i].is_rowid_alias()};
  if (const auto* bt = table.as_btree(); bt && bt->has_rowid && is_rowid_name(column))
    return {QualifiedOutcome::Kind::RowId, 0, false};
  if (table.is_virtual() && is_rowid_name(column)) return {QualifiedOutcome::Kind::RowId, 0, false};
  return {};
}

// A STRUCT or UNION type of a column, when its declared type names one.
std::shared_ptr<const schema::TypeDef> struct_or_union_type(const Resolver& resolver, const schema::Column& col) {
  if (col.ty_str.empty()) return nullptr;
  auto def = resolver.main_schema().get_type_def_unchecked(fold(col.ty_str));
  if (def && (def->is_struct() || def->is_union())) return def;
  return nullptr;
}

std::shared_ptr<const schema::TypeDef> struct_or_union_type_named(const Resolver& resolver, std::string_view name) {
  if (name.empty()) return nullptr;
  auto def = resolver.main_schema().get_type_def_unchecked(fold(name));
  if (def && (def->is_struct() || def->is_union())) return def;
  return nullptr;
}

struct CustomTypeColumn {
  ast::TableInternalId table;
  size_t column = 0;
  bool rowid_alias = false;
  std::shared_ptr<const schema::TypeDef> type;
};

// The one STRUCT or UNION column called `name` among the tables (joined tables, then outer
// references); several are ambiguous.
Result<std::optional<CustomTypeColumn>> find_custom_type_column(const TableReferences& tables, const Resolver& resolver,
                                                                std::string_view name) {
  std::optional<CustomTypeColumn> found;
  bool ambiguous = false;
  auto consider = [&](const plan::Table& table, ast::TableInternalId id) {
    const auto* cols = table.columns();
    auto i = find_named_column(cols, name);
    if (!i) return;
    auto type = struct_or_union_type(resolver, (*cols)[*i]);
    if (!type) return;
    if (found) ambiguous = true;
    else found = CustomTypeColumn{id, *i, (*cols)[*i].is_rowid_alias(), std::move(type)};
  };
  for (const auto& t : tables.joined_tables) consider(t.table, t.internal_id);
  for (const auto& r : tables.outer_query_refs)
    if (!r.cte_definition_only) consider(r.table, r.internal_id);
  if (ambiguous)
    return make_error(binding_parse_error(fmt::format(
        "ambiguous column reference: '{}' \xE2\x80\x94 multiple tables have a struct/union column with this name", name)));
  return found;
}

std::optional<ast::FieldAccessResolution> resolve_field(const schema::TypeDef& type, std::string_view field) {
  if (type.is_struct()) {
    if (auto f = type.find_struct_field(field)) return ast::FieldAccessResolution{ast::FieldAccessResolution::StructField{f->first}};
  } else if (type.is_union()) {
    if (auto v = type.find_union_variant(field))
      return ast::FieldAccessResolution{ast::FieldAccessResolution::UnionVariant{v->first}};
  }
  return std::nullopt;
}

ast::Expr make_field_access_expr(ast::Expr base, std::string field, const schema::TypeDef& type) {
  auto resolved = resolve_field(type, field);
  return ast::Expr{ast::Expr::FieldAccess{std::move(base), ast::Name::bare(std::move(field)), resolved}};
}

// column.field.field over a STRUCT column whose field is itself a STRUCT or UNION.
Result<std::optional<ast::Expr>> try_resolve_nested_field_access(TableReferences& tables, const Resolver& resolver,
                                                                 std::string_view column, std::string_view field,
                                                                 std::string_view subfield) {
  auto col = TRY(find_custom_type_column(tables, resolver, column));
  if (!col || !col->type->is_struct()) return std::optional<ast::Expr>();
  auto f = col->type->find_struct_field(field);
  if (!f) return std::optional<ast::Expr>();
  auto inner_type = struct_or_union_type_named(resolver, f->second->type_name);
  if (!inner_type) return std::optional<ast::Expr>();
  ast::Expr inner = make_field_access_expr(binding_column_expr(col->table, col->column, col->rowid_alias), std::string(field), *col->type);
  tables.mark_column_used(col->table, col->column);
  return std::optional<ast::Expr>(make_field_access_expr(std::move(inner), std::string(subfield), *inner_type));
}

}  // namespace

Result<WalkControl> bind_and_rewrite_expr(ast::Expr& expr, TableReferences* tables,
                                          std::optional<std::span<const plan::ResultSetColumn>> result_columns,
                                          const Resolver& resolver, BindingBehavior behavior) {
  IdentifierBinder binder(tables, result_columns, resolver, behavior);
  return walk_expr_mut(expr, binder);
}

Result<WalkControl> IdentifierBinder::operator()(ast::Expr& node) {
  if (node.is<ast::Expr::FunctionCallStar>()) {
    expand_star(node);
    return WalkControl::Continue;
  }
  if (node.is<ast::Expr::Id>()) return bind_id(node);
  if (node.is<ast::Expr::Qualified>()) return bind_qualified(node);
  if (node.is<ast::Expr::DoublyQualified>()) return bind_doubly_qualified(node);
  return WalkControl::Continue;
}

void IdentifierBinder::expand_star(ast::Expr& node) {
  if (tables_ == nullptr) return;
  const auto& call = *node.get_if<ast::Expr::FunctionCallStar>();
  if (!eq_ignore_ascii_case(call.name.value, "json_object") && !eq_ignore_ascii_case(call.name.value, "jsonb_object"))
    return;
  if (tables_->joined_tables.empty()) return;
  std::vector<ast::Expr> args;
  for (auto& t : tables_->joined_tables) {
    const auto* cols = t.table.columns();
    if (cols == nullptr) continue;
    for (size_t i = 0; i < cols->size(); ++i) t.mark_column_used(i);
    for (size_t i = 0; i < cols->size(); ++i) {
      const schema::Column& c = (*cols)[i];
      if (c.hidden()) continue;
      std::string name = c.name ? *c.name : fmt::format("column{}", i + 1);
      args.push_back(ast::Expr::literal(ast::Literal::string(ast::Name::bare(std::move(name)).as_literal())));
      args.push_back(binding_column_expr(t.internal_id, i, c.is_rowid_alias()));
    }
  }
  ast::Expr::FunctionCall expanded;
  expanded.name = call.name;
  expanded.args = std::move(args);
  expanded.filter_over = call.filter_over;
  node = ast::Expr{std::move(expanded)};
}

Result<bool> IdentifierBinder::try_alias(ast::Expr& node, std::string_view folded) {
  if (!result_columns_) return false;
  for (const auto& rc : *result_columns_) {
    if (!rc.alias || !eq_ignore_ascii_case(*rc.alias, folded)) continue;
    ast::Expr copy = rc.expr;
    // The copy is bound against the tables only, so an alias never expands inside itself.
    IdentifierBinder inner(tables_, std::nullopt, resolver_, BindingBehavior::TableColumnsOnly);
    TRY(walk_expr_mut(copy, inner));
    node = std::move(copy);
    return true;
  }
  return false;
}

Result<WalkControl> IdentifierBinder::bind_id(ast::Expr& node) {
  const ast::Name name = node.get_if<ast::Expr::Id>()->name;
  if (tables_ == nullptr) {
    if (behavior_ == BindingBehavior::AllowUnboundIdentifiers) return WalkControl::Continue;
    return make_error(binding_parse_error(fmt::format("no such column: {}", name.value)));
  }
  const std::string folded = fold(name.value);

  if (behavior_ == BindingBehavior::ResultColumnsFirst && TRY(try_alias(node, folded))) return WalkControl::SkipChildren;

  // Joined tables, in FROM order.
  struct Match {
    ast::TableInternalId table;
    size_t column = 0;
    bool rowid_alias = false;
  };
  std::optional<Match> match;
  // A FULL JOIN's USING column: either side may be the NULL one, so the name reads the one that
  // is not.
  std::optional<Match> full_partner;
  const size_t joined = tables_->joined_tables.size();
  for (const auto& t : tables_->joined_tables) {
    const auto* cols = t.table.columns();
    if (auto i = find_named_column(cols, folded)) {
      if (!match) {
        match = Match{t.internal_id, *i, (*cols)[*i].is_rowid_alias()};
        continue;
      }
      if (using_contains(t.join_info, folded)) {
        if (t.join_info->join_type == plan::JoinType::FullOuter && !full_partner)
          full_partner = Match{t.internal_id, *i, (*cols)[*i].is_rowid_alias()};
        continue;
      }
      return make_error(binding_parse_error(fmt::format("ambiguous column name: {}", name.value)));
    }
    const auto* bt = t.table.as_btree();
    // A table that has no such column may still know the name as its row id; once a column of an
    // earlier table matched, the name is that column.
    if ((bt == nullptr && !t.table.is_virtual()) || match) continue;
    auto rowid = TRY(plan::parse_row_id(folded, t.internal_id, std::nullopt));
    if (!rowid) continue;
    if (joined != 1) return make_error(binding_parse_error("ROWID is ambiguous"));
    if (bt && !bt->has_rowid) return make_error(binding_parse_error(fmt::format("no such column: {}", name.value)));
    node = std::move(*rowid);
    return WalkControl::Continue;
  }
  if (match) {
    node = binding_column_expr(match->table, match->column, match->rowid_alias);
    tables_->mark_column_used(match->table, match->column);
    if (full_partner) {
      tables_->mark_column_used(full_partner->table, full_partner->column);
      std::vector<ast::Expr> args;
      args.push_back(std::move(node));
      args.push_back(binding_column_expr(full_partner->table, full_partner->column, full_partner->rowid_alias));
      node = ast::Expr{ast::Expr::FunctionCall{ast::Name::bare("coalesce"), std::nullopt, std::move(args), {}, {}, {}}};
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  }

  // Outer-query references, in list order: the tables, derived tables and CTEs of the enclosing
  // FROM clauses (a CTE that is only defined there, not read, has no row to give).
  std::optional<Match> outer;
  size_t outer_depth = 0;
  for (const auto& r : tables_->outer_query_refs) {
    if (r.cte_definition_only) continue;
    if (outer && r.scope_depth > outer_depth) continue;
    const auto* cols = r.table.columns();
    auto i = find_named_column(cols, folded);
    if (!i || r.using_dedup_hidden_cols.get(*i)) continue;
    if (outer) return make_error(binding_parse_error(fmt::format("ambiguous column name: {}", name.value)));
    outer = Match{r.internal_id, *i, (*cols)[*i].is_rowid_alias()};
    outer_depth = r.scope_depth;
  }
  if (outer) {
    node = binding_column_expr(outer->table, outer->column, outer->rowid_alias);
    tables_->mark_column_used(outer->table, outer->column);
    return WalkControl::Continue;
  }

  if (behavior_ == BindingBehavior::TableColumnsFirst && TRY(try_alias(node, folded))) return WalkControl::SkipChildren;

  if (name.quote == '"' && !resolver_.reject_double_quoted_strings) {
    node = ast::Expr::literal(ast::Literal::string(name.as_literal()));
    return WalkControl::Continue;
  }
  return make_error(binding_parse_error(fmt::format("no such column: {}", name.value)));
}

Result<WalkControl> IdentifierBinder::bind_qualified(ast::Expr& node) {
  // The node is only replaced at the end, once its names are no longer read.
  const auto& q = *node.get_if<ast::Expr::Qualified>();
  // "table.column" as written, spelled out only for an error.
  auto written = [&q] { return fmt::format("{}.{}", q.table.value, q.column.value); };
  if (tables_ == nullptr) {
    if (behavior_ == BindingBehavior::AllowUnboundIdentifiers) return WalkControl::Continue;
    return make_error(binding_parse_error(fmt::format("no such column: {}", written())));
  }
  const std::string tq = fold(q.table.value);
  const std::string cq = fold(q.column.value);

  std::optional<std::pair<ast::TableInternalId, QualifiedOutcome>> found;
  bool carried = false;
  for (const auto& t : tables_->joined_tables) {
    if (t.identifier != tq) continue;
    carried = true;
    QualifiedOutcome o = resolve_qualified_on_ref(t.table, cq);
    if (o.kind == QualifiedOutcome::Kind::NotFound) continue;
    if (!found) {
      found = {t.internal_id, o};
      continue;
    }
    if (o.kind == QualifiedOutcome::Kind::Column && using_contains(t.join_info, cq)) continue;
    return make_error(binding_parse_error(fmt::format("ambiguous column name: {}", written())));
  }
  if (carried && !found) return make_error(binding_parse_error(fmt::format("no such column: {}", written())));

  if (!carried) {
    std::optional<size_t> depth;
    for (const auto& r : tables_->outer_query_refs)
      if (r.identifier == tq && !r.cte_definition_only && (!depth || r.scope_depth < *depth)) depth = r.scope_depth;
    if (depth) {
      for (const auto& r : tables_->outer_query_refs) {
        if (r.identifier != tq || r.cte_definition_only || r.scope_depth != *depth) continue;
        QualifiedOutcome o = resolve_qualified_on_ref(r.table, cq);
        if (o.kind == QualifiedOutcome::Kind::NotFound) continue;
        if (!found) {
          found = {r.internal_id, o};
          continue;
        }
        if (o.kind == QualifiedOutcome::Kind::Column && r.using_dedup_hidden_cols.get(o.column)) continue;
        return make_error(binding_parse_error(fmt::format("ambiguous column name: {}", written())));
      }
      if (!found) return make_error(binding_parse_error(fmt::format("no such column: {}", written())));
    }
  }

  if (!found) {
    if (const auto* r = tables_->find_outer_query_ref_by_identifier(tq);
        r && r->cte_definition_only && (r->cte_id || r->cte_select))
      return make_error(binding_parse_error(fmt::format("no such column: {}", written())));
    auto col = TRY(find_custom_type_column(*tables_, resolver_, tq));
    if (!col) return make_error(binding_parse_error(fmt::format("no such column: {}", written())));
    node = make_field_access_expr(binding_column_expr(col->table, col->column, col->rowid_alias), cq,
                                  *col->type);
    tables_->mark_column_used(col->table, col->column);
    return WalkControl::Continue;
  }

  const auto [id, outcome] = *found;
  if (outcome.kind == QualifiedOutcome::Kind::Column) {
    node = binding_column_expr(id, outcome.column, outcome.rowid_alias);
    tables_->mark_column_used(id, outcome.column);
  } else {
    node = ast::Expr{ast::Expr::RowId{std::nullopt, id}};
    if (auto* r = tables_->find_outer_query_ref_by_internal_id(id)) r->rowid_referenced = true;
  }
  return WalkControl::Continue;
}

Result<WalkControl> IdentifierBinder::bind_doubly_qualified(ast::Expr& node) {
  const auto d = *node.get_if<ast::Expr::DoublyQualified>();
  const std::string written = fmt::format("{}.{}.{}", d.db.value, d.table.value, d.column.value);
  if (tables_ == nullptr) {
    if (behavior_ == BindingBehavior::AllowUnboundIdentifiers) return WalkControl::Continue;
    return make_error(binding_parse_error(fmt::format("no such column: {}", written)));
  }

  // db.table.column: a table of another database, joined in FROM.
  ast::QualifiedName qn{d.db, d.table, std::nullopt};
  if (auto db = resolver_.resolve_database_id(qn)) {
    auto column = resolver_.with_schema(*db, [&](const schema::Schema& s) -> std::optional<std::pair<size_t, bool>> {
      auto table = s.get_table(d.table.value);
      const auto* bt = table ? table->as_btree() : nullptr;
      if (bt == nullptr) return std::nullopt;
      auto c = bt->get_column(fold(d.column.value));
      if (!c) return std::nullopt;
      return std::pair{c->first, c->second->is_rowid_alias()};
    });
    if (column) {
      const std::string table_name = fold(d.table.value);
      auto ref = tables_->find_table_and_internal_id_by_identifier(table_name);
      if (!ref)
        return make_error(binding_parse_error(fmt::format(
            "table {} is not in FROM clause \xE2\x80\x94 cross-database column references require the table to be "
            "explicitly joined",
            table_name)));
      node = binding_column_expr(ref->first, column->first, column->second, *db);
      tables_->mark_column_used(ref->first, column->first);
      return WalkControl::Continue;
    }
  }

  // table.column.field.
  const std::string aq = fold(d.db.value), bq = fold(d.table.value), cq = fold(d.column.value);
  const plan::Table* table = nullptr;
  ast::TableInternalId table_id;
  for (const auto& t : tables_->joined_tables)
    if (t.identifier == aq) {
      table = &t.table;
      table_id = t.internal_id;
      break;
    }
  if (table == nullptr)
    for (const auto& r : tables_->outer_query_refs)
      if (r.identifier == aq && !r.cte_definition_only) {
        table = &r.table;
        table_id = r.internal_id;
        break;
      }
  if (table != nullptr) {
    const auto* cols = table->columns();
    if (auto i = find_named_column(cols, bq)) {
      const schema::Column& col = (*cols)[*i];
      auto type = struct_or_union_type(resolver_, col);
      if (!type)
        return make_error(binding_parse_error(
            fmt::format("column '{}' is not a STRUCT or UNION type; cannot access field '{}'", bq, cq)));
      node = make_field_access_expr(binding_column_expr(table_id, *i, col.is_rowid_alias()), cq, *type);
      tables_->mark_column_used(table_id, *i);
      return WalkControl::Continue;
    }
  }

  // column.field.field.
  auto nested = TRY(try_resolve_nested_field_access(*tables_, resolver_, aq, bq, cq));
  if (!nested) return make_error(binding_parse_error(fmt::format("no such column: {}", written)));
  node = std::move(*nested);
  return WalkControl::Continue;
}

}  // namespace vantu::core
