// Generated columns: validation of their expressions, binding of column names to positions of the
// table's own row, and the per-table dependency graph (topological order and transitive closures).
//
// The graph is built by Kahn's method with a last-in-first-out work list; it covers every column.
// Validation is an explicit walk over every child (function ORDER BY and FILTER, RAISE messages),
// returning an error for whatever it refuses; it never asserts.
// The graph cache is filled at most once per table version and may be filled from any thread.
#include <algorithm>

#include <fmt/format.h>

#include "engine/schema/expr_walk.hpp"
#include "engine/schema/index.hpp"
#include "engine/schema/table.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;

namespace {

NerthError generated_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

// The name a node refers to as a column: identifiers and names, and the column part of qualified
// forms.
const std::string* referenced_name(const ast::Expr& e) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) return &id->name.value;
  if (const auto* n = e.get_if<ast::Expr::Name>()) return &n->name.value;
  if (const auto* q = e.get_if<ast::Expr::Qualified>()) return &q->column.value;
  if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) return &d->column.value;
  return nullptr;
}

std::optional<size_t> find_column(const std::vector<Column>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, name)) return i;
  return std::nullopt;
}

}  // namespace

Result<void> validate_generated_expr(const ast::Expr& expr) {
  std::optional<NerthError> err;
  walk_expr(expr, [&](const ast::Expr& e) {
    if (err) return false;
    if (e.is<ast::Expr::Qualified>() || e.is<ast::Expr::DoublyQualified>()) {
      err = generated_parse_error("the \".\" operator prohibited in generated columns");
    } else if (e.is<ast::Expr::Exists>() || e.is<ast::Expr::InSelect>() || e.is<ast::Expr::InTable>() ||
               e.is<ast::Expr::Subquery>()) {
      err = generated_parse_error("subqueries prohibited in generated columns");
    } else if (e.is<ast::Expr::Variable>()) {
      err = generated_parse_error("bind parameters prohibited in generated columns");
    } else if (const auto* l = e.get_if<ast::Expr::Literal>()) {
      if (l->kind == ast::Literal::Kind::CurrentDate || l->kind == ast::Literal::Kind::CurrentTime ||
          l->kind == ast::Literal::Kind::CurrentTimestamp)
        err = generated_parse_error("non-deterministic functions prohibited in generated columns");
    } else if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
      if (f->filter_over.filter_clause || f->filter_over.over_clause) {
        err = generated_parse_error("window functions prohibited in generated columns");
      } else {
        const SchemaFunctionInfo info = schema_function_info(f->name.value, f->args.size());
        if (!info.known) err = generated_parse_error("could not resolve function " + f->name.value);
        else if (info.aggregate) err = generated_parse_error("aggregate functions prohibited in generated columns");
        else if (!is_deterministic_schema_function_call(f->name.value, f->args))
          err = generated_parse_error("non-deterministic functions prohibited in generated columns");
      }
    } else if (const auto* fs = e.get_if<ast::Expr::FunctionCallStar>()) {
      const SchemaFunctionInfo info = schema_function_info(fs->name.value, 0);
      if (fs->filter_over.filter_clause || fs->filter_over.over_clause)
        err = generated_parse_error("window functions prohibited in generated columns");
      else if (!info.known) err = generated_parse_error("could not resolve function " + fs->name.value);
      else if (info.aggregate) err = generated_parse_error("aggregate functions prohibited in generated columns");
      else if (!info.deterministic) err = generated_parse_error("non-deterministic functions prohibited in generated columns");
    }
    return !err;
  });
  if (err) return make_error(std::move(*err));
  return {};
}

void collect_column_dependencies_of_expr(const ast::Expr& expr, const std::vector<Column>& columns,
                                         std::vector<std::string>& out) {
  walk_expr(expr, [&](const ast::Expr& e) {
    if (e.is<ast::Expr::Exists>() || e.is<ast::Expr::InTable>() || e.is<ast::Expr::Subquery>() ||
        e.is<ast::Expr::SubqueryResult>())
      return false;
    if (const std::string* n = referenced_name(e)) {
      out.push_back(util::normalize_ident(*n));
      return false;
    }
    if (const auto* c = e.get_if<ast::Expr::Column>()) {
      if (c->table.id == SELF_TABLE && c->column < columns.size() && columns[c->column].name)
        out.push_back(util::normalize_ident(*columns[c->column].name));
      return false;
    }
    return true;
  });
}

Result<void> BTreeTable::prepare_generated_columns() {
  // A table without generated columns has no names to resolve and no graph to check: the graph,
  // trivial then, is made when first asked for (opening a file of many tables makes none).
  if (std::none_of(columns.begin(), columns.end(), [](const Column& c) { return c.is_generated(); })) return {};
  for (auto& col : columns) {
    if (!col.is_generated()) continue;
    ast::Expr copy = col.generated_type.virtual_->expr;
    std::optional<NerthError> err;
    walk_expr(copy, [&](ast::Expr& e) {
      if (err) return false;
      if (e.is<ast::Expr::Name>()) return false;
      const std::string* n = e.is<ast::Expr::Id>() || e.is<ast::Expr::Qualified>() || e.is<ast::Expr::DoublyQualified>()
                                 ? referenced_name(e)
                                 : nullptr;
      if (!n) return true;
      auto pos = find_column(columns, *n);
      if (!pos) {
        err = generated_parse_error("no such column: " + util::normalize_ident(*n));
        return false;
      }
      e = ast::Expr{ast::Expr::Column{std::nullopt, ast::TableInternalId{SELF_TABLE}, *pos,
                                      columns[*pos].is_rowid_alias()}};
      return false;
    });
    if (err) {
      columns_changed();
      return make_error(std::move(*err));
    }
    col.generated_type.virtual_->expr = std::move(copy);
  }
  columns_changed();
  TRY(column_graph());
  return {};
}

Result<std::shared_ptr<const GeneratedColGraph>> BTreeTable::column_graph() const {
  if (auto g = column_dependencies.get()) return g;
  const size_t n = columns.size();
  std::vector<ColumnMask> direct_deps(n), direct_dependents(n);
  std::vector<uint32_t> indegree(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!columns[i].is_generated()) continue;
    ColumnMask mask;
    walk_expr(columns[i].generated_type.virtual_->expr, [&](const ast::Expr& e) {
      if (const std::string* nm = referenced_name(e)) {
        if (auto p = find_column(columns, *nm)) mask.set(*p);
        return false;
      }
      if (const auto* c = e.get_if<ast::Expr::Column>()) {
        if (c->table.id == SELF_TABLE) mask.set(c->column);
        return false;
      }
      // Subqueries never get here: validation refuses them, and nothing below reads them.
      return !(e.is<ast::Expr::Exists>() || e.is<ast::Expr::InTable>() || e.is<ast::Expr::Subquery>() ||
               e.is<ast::Expr::SubqueryResult>());
    });
    if (mask.get(i))
      return make_error(generated_parse_error(
          fmt::format("generated column \"{}\" cannot reference itself", columns[i].name.value_or("?"))));
    direct_deps[i].or_with(mask);
    for (size_t j : mask.positions()) {
      if (j >= n) continue;
      direct_dependents[j].set(i);
      ++indegree[i];
    }
  }
  auto g = std::make_shared<GeneratedColGraph>();
  std::vector<size_t> work;
  for (size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) work.push_back(i);
  std::vector<uint32_t> remaining = indegree;
  while (!work.empty()) {
    const size_t x = work.back();
    work.pop_back();
    g->topological_sort.push_back(x);
    for (size_t d : direct_dependents[x].positions())
      if (--remaining[d] == 0) work.push_back(d);
  }
  if (g->topological_sort.size() < n) {
    std::string names;
    for (size_t i = 0; i < n; ++i) {
      if (remaining[i] == 0 || !columns[i].name) continue;
      if (!names.empty()) names += ", ";
      names += *columns[i].name;
    }
    return make_error(generated_parse_error("circular dependency in generated columns: " + names));
  }
  g->dependencies.assign(n, {});
  g->dependents.assign(n, {});
  for (size_t x : g->topological_sort) {
    g->dependencies[x] = direct_deps[x];
    for (size_t j : direct_deps[x].positions())
      if (j < n) g->dependencies[x].or_with(g->dependencies[j]);
  }
  for (auto it = g->topological_sort.rbegin(); it != g->topological_sort.rend(); ++it) {
    const size_t x = *it;
    g->dependents[x] = direct_dependents[x];
    for (size_t d : direct_dependents[x].positions()) g->dependents[x].or_with(g->dependents[d]);
  }
  return column_dependencies.set_if_empty(std::move(g));
}

Result<std::vector<size_t>> BTreeTable::columns_topo_sort() const {
  auto g = TRY(column_graph());
  return g->topological_sort;
}

Result<ColumnMask> BTreeTable::dependencies_of_columns(const std::vector<size_t>& positions) const {
  auto g = TRY(column_graph());
  ColumnMask out;
  for (size_t p : positions) {
    if (p >= columns.size()) continue;
    if (!columns[p].is_generated()) {
      out.set(p);
      continue;
    }
    for (size_t d : g->dependencies[p].positions())
      if (d < columns.size() && !columns[d].is_generated()) out.set(d);
  }
  return out;
}

Result<ColumnMask> BTreeTable::columns_affected_by_update(const ColumnMask& updated) const {
  auto g = TRY(column_graph());
  ColumnMask out;
  if (updated.rowid()) out.set(ColumnMask::ROWID);
  for (size_t p : updated.positions()) {
    out.set(p);
    if (p < columns.size()) out.or_with(g->dependents[p]);
  }
  return out;
}

}  // namespace vantu::core::schema
