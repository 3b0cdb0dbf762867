// The result columns of a view's SELECT, named as SQLite names them: the alias, else the column
// a plain reference names, else the expression's text; later duplicates get ":N" appended.
// Columns that are plain references keep their source column's declared type.
// Recursion follows FROM subqueries and views (bounded by the parser's nesting limit and a depth
// guard for view-in-view chains). A table the schema does not hold (yet) contributes no columns
// rather than failing when the caller allows it: a view may be created before the tables it reads, as
// in SQLite, and the planner reports what is still missing when the view is used.
#include <algorithm>

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;

namespace {

constexpr int kMaxViewDepth = 100;

// Set while a derivation runs that lets missing sources contribute nothing (one derivation per
// thread at a time; it never re-enters itself through another schema).
thread_local bool g_missing_sources_allowed = false;
bool missing_sources_allowed() { return g_missing_sources_allowed; }

struct Source {
  std::string alias;  // the name the query refers to it by
  std::vector<Column> columns;
  std::vector<std::string> merged;  // columns a USING or NATURAL join folds into an earlier source
};

using Ctes = std::vector<std::pair<std::string, const ast::CommonTableExpr*>>;

Result<std::vector<Column>> columns_of_select(const Schema& schema, const ast::Select& select, const Ctes& outer,
                                              int depth);

Result<std::vector<Column>> columns_of_named(const Schema& schema, std::string_view name, const Ctes& ctes,
                                             int depth) {
  for (auto it = ctes.rbegin(); it != ctes.rend(); ++it)
    if (eq_ignore_ascii_case(it->first, name)) {
      const ast::CommonTableExpr* cte = it->second;
      Ctes inner(ctes.begin(), it.base() - 1);  // a CTE sees the ones before it
      auto cols = TRY(columns_of_select(schema, cte->select, inner, depth + 1));
      for (size_t k = 0; k < cte->columns.size() && k < cols.size(); ++k) cols[k].name = cte->columns[k].col_name.value;
      return cols;
    }
  if (auto t = schema.get_table(name)) {
    if (const BTreeTable* b = t->as_btree()) return b->columns;
  }
  if (auto v = schema.get_view(name)) return v->columns;
  if (missing_sources_allowed()) return std::vector<Column>{};
  return make_error(NerthError::ParseError("no such table: " + std::string(name)));
}

Result<void> add_sources(const Schema& schema, const ast::SelectTable& item, const Ctes& ctes, int depth,
                         std::vector<Source>& out);

Result<void> add_from(const Schema& schema, const ast::FromClause& from, const Ctes& ctes, int depth,
                      std::vector<Source>& out) {
  TRY(add_sources(schema, from.select, ctes, depth, out));
  for (const auto& j : from.joins) {
    const size_t before = out.size();
    TRY(add_sources(schema, j.table, ctes, depth, out));
    if (before == out.size()) continue;
    Source& right = out.back();
    if (j.constraint)
      if (const auto* u = j.constraint->get_if<ast::JoinConstraint::Using>())
        for (const auto& n : u->names) right.merged.push_back(n.value);
    const auto* typed = j.op.get_if<ast::JoinOperator::TypedJoin>();
    if (typed && typed->join_type && typed->join_type->contains(ast::JoinType::NATURAL))
      for (const auto& c : right.columns)
        for (size_t k = 0; k + 1 < out.size(); ++k)
          for (const auto& l : out[k].columns)
            if (c.name && l.name && eq_ignore_ascii_case(*c.name, *l.name)) right.merged.push_back(*c.name);
  }
  return {};
}

Result<void> add_sources(const Schema& schema, const ast::SelectTable& item, const Ctes& ctes, int depth,
                         std::vector<Source>& out) {
  if (const auto* t = item.get_if<ast::SelectTable::Table>()) {
    Source s{t->alias ? t->alias->name.value : t->name.name.value,
             TRY(columns_of_named(schema, t->name.name.value, ctes, depth)), {}};
    out.push_back(std::move(s));
  } else if (const auto* call = item.get_if<ast::SelectTable::TableCall>()) {
    if (!missing_sources_allowed()) return make_error(NerthError::ParseError("no such table: " + call->name.name.value));
    out.push_back(Source{call->alias ? call->alias->name.value : call->name.name.value, {}, {}});
  } else if (const auto* sub = item.get_if<ast::SelectTable::Select>()) {
    Source s{sub->alias ? sub->alias->name.value : "", TRY(columns_of_select(schema, *sub->select, ctes, depth + 1)), {}};
    out.push_back(std::move(s));
  } else if (const auto* nested = item.get_if<ast::SelectTable::Sub>()) {
    TRY(add_from(schema, *nested->from, ctes, depth, out));
  }
  return {};
}

Result<std::vector<Column>> columns_of_select(const Schema& schema, const ast::Select& select, const Ctes& outer,
                                              int depth) {
  if (depth > kMaxViewDepth) return make_error(NerthError::ParseError("view nesting too deep"));
  Ctes ctes = outer;
  if (select.with)
    for (const auto& cte : select.with->ctes) ctes.emplace_back(cte.tbl_name.value, &cte);
  std::vector<Column> out;
  const ast::OneSelect& core = select.body.select;
  if (const auto* values = core.get_if<ast::OneSelect::Values>()) {
    const size_t n = values->rows.empty() ? 0 : values->rows[0].size();
    for (size_t i = 0; i < n; ++i) out.emplace_back(fmt::format("column{}", i + 1), "");
    return out;
  }
  const auto& sel = *core.get_if<ast::OneSelect::Select>();
  std::vector<Source> sources;
  if (sel.from) TRY(add_from(schema, *sel.from, ctes, depth, sources));
  const auto source_type = [&](std::optional<std::string_view> qualifier, std::string_view col) -> std::string {
    for (const auto& s : sources) {
      if (qualifier && !eq_ignore_ascii_case(s.alias, *qualifier)) continue;
      for (const auto& c : s.columns)
        if (c.name && eq_ignore_ascii_case(*c.name, col)) return c.ty_str;
    }
    return "";
  };
  for (const auto& rc : sel.columns) {
    if (rc.is<ast::ResultColumn::Star>()) {
      for (const auto& s : sources)
        for (const auto& c : s.columns) {
          const bool merged = c.name && std::any_of(s.merged.begin(), s.merged.end(), [&](const std::string& m) {
                                return eq_ignore_ascii_case(m, *c.name);
                              });
          if (!merged) out.emplace_back(c.name, c.ty_str);
        }
    } else if (const auto* ts = rc.get_if<ast::ResultColumn::TableStar>()) {
      // An unknown qualifier contributes nothing here; planning the view reports it.
      for (const auto& s : sources)
        if (eq_ignore_ascii_case(s.alias, ts->table.value))
          for (const auto& c : s.columns) out.emplace_back(c.name, c.ty_str);
    } else {
      const auto& e = *rc.get_if<ast::ResultColumn::Expr>();
      std::string name, type;
      if (const auto* id = e.expr.get_if<ast::Expr::Id>()) {
        name = id->name.value, type = source_type(std::nullopt, name);
      } else if (const auto* q = e.expr.get_if<ast::Expr::Qualified>()) {
        name = q->column.value, type = source_type(q->table.value, name);
      } else if (const auto* d = e.expr.get_if<ast::Expr::DoublyQualified>()) {
        name = d->column.value, type = source_type(d->table.value, name);
      } else {
        name = parser::render::to_sql(e.expr);
      }
      if (e.alias && e.alias->kind != ast::As::Kind::ImplicitColumnName) name = e.alias->name.value;
      out.emplace_back(std::move(name), std::move(type));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Column>> extract_view_columns(const Schema& schema, const ast::Select& select, int depth,
                                                 bool missing_sources_allowed) {
  struct Mode {
    bool saved = g_missing_sources_allowed;
    ~Mode() { g_missing_sources_allowed = saved; }
  } mode;
  g_missing_sources_allowed = missing_sources_allowed;
  auto cols = TRY(columns_of_select(schema, select, {}, depth));
  // Later duplicates get ":N", N counting up until the name is free.
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!cols[i].name) continue;
    const std::string base = *cols[i].name;
    const auto taken = [&](std::string_view n) {
      for (size_t k = 0; k < i; ++k)
        if (cols[k].name && eq_ignore_ascii_case(*cols[k].name, n)) return true;
      return false;
    };
    for (size_t n = 1; taken(*cols[i].name); ++n) cols[i].name = fmt::format("{}:{}", base, n);
  }
  return cols;
}

}  // namespace vantu::core::schema
