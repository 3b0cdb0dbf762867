// IncrementalView creation: parsing the stored statement, the analysis of its FROM items and WHERE
// clauses, and building the plan and the circuit (view.hpp).
#include "engine/incremental/view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/incremental/dbsp_compiler.hpp"
#include "engine/schema/schema.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/logical/builder.hpp"
#include "engine/util/ascii.hpp"
#include "parser/parser.hpp"

namespace vantu::core::incremental {

namespace {

// The text after the last '.' of a qualifier (all of it when it has none).
std::string after_last_dot(const std::string& q) {
  const size_t dot = q.rfind('.');
  return dot == std::string::npos ? q : q.substr(dot + 1);
}

// The table a qualifier names: the aliased table, else the qualifier's last component.
std::string qualifier_table(const std::string& q, const std::map<std::string, std::string>& aliases) {
  auto it = aliases.find(q);
  return it != aliases.end() ? it->second : after_last_dot(q);
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool is_comparison_arithmetic_or_logic(ast::Operator op) {
  using O = ast::Operator;
  switch (op) {
    case O::Equals:
    case O::NotEquals:
    case O::Less:
    case O::LessEquals:
    case O::Greater:
    case O::GreaterEquals:
    case O::Is:
    case O::IsNot:
    case O::Add:
    case O::Subtract:
    case O::Multiply:
    case O::Divide:
    case O::Modulus:
    case O::And:
    case O::Or:
      return true;
    default:
      return false;
  }
}

// CTE names compare as SQL compares names: ASCII letters in either case.
std::string cte_name_key(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

// Whether the statement reads through a WITH clause or a FROM subquery anywhere.
bool reads_through_subqueries(const ast::Select& select) {
  if (select.with) return true;
  auto core = [](const ast::OneSelect& c) {
    const auto* s = c.get_if<ast::OneSelect::Select>();
    if (!s || !s->from) return false;
    auto item = [](const ast::SelectTable& t) { return !t.is<ast::SelectTable::Table>(); };
    if (item(s->from->select)) return true;
    for (const auto& j : s->from->joins)
      if (item(j.table)) return true;
    return false;
  };
  if (core(select.body.select)) return true;
  for (const auto& arm : select.body.compounds)
    if (core(arm.select)) return true;
  return false;
}

}  // namespace

std::string PopulateState::debug_string() const {
  if (std::holds_alternative<Start>(state)) return "Start";
  if (std::holds_alternative<Done>(state)) return "Done";
  if (const auto* a = std::get_if<ProcessingAllTables>(&state))
    return fmt::format("ProcessingAllTables {{ current_idx: {}, num_queries: {} }}", a->current_idx, a->queries.size());
  const auto& o = std::get<ProcessingOneTable>(state);
  return fmt::format("ProcessingOneTable {{ current_idx: {}, rows_processed: {}, has_pending: {}, total_queries: {} }}",
                     o.current_idx, o.rows_processed, o.pending_row.has_value(), o.queries.size());
}

Result<std::unique_ptr<IncrementalView>> IncrementalView::from_sql(std::string_view sql, const schema::Schema& schema,
                                                                   int64_t main_data_root, int64_t internal_state_root,
                                                                   int64_t internal_state_index_root) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return std::unexpected(NerthError::LexerError(cmd.error()));
  if (!*cmd) return std::unexpected(NerthError::ParseError("View is an empty statement"));
  if (const auto* plain = (*cmd)->get_if<ast::Cmd::Stmt>()) {
    if (const auto* mv = plain->stmt.get_if<ast::Stmt::CreateMaterializedView>()) {
      return from_stmt(mv->view_name, mv->select, schema, main_data_root, internal_state_root,
                       internal_state_index_root);
    }
  }
  return std::unexpected(
      NerthError::ParseError("View is not a CREATE MATERIALIZED VIEW statement: " + std::string(sql)));
}

Result<std::unique_ptr<IncrementalView>> IncrementalView::from_stmt(const ast::QualifiedName& view_name,
                                                                    const ast::Select& select,
                                                                    const schema::Schema& schema,
                                                                    int64_t main_data_root, int64_t internal_state_root,
                                                                    int64_t internal_state_index_root) {
  std::string name = view_name.name.value;
  // The tables first, so an unknown or virtual table is reported as such.
  ViewTableMaps maps;
  TRY(extract_all_tables_inner(select, schema, maps, {}));
  // Through a WITH clause or a FROM subquery, a WHERE clause names the subquery's columns, not the
  // tables': population reads those tables whole and the circuit alone filters.
  if (reads_through_subqueries(select))
    for (auto& [table, conditions] : maps.conditions) conditions.push_back(std::nullopt);
  std::vector<schema::Column> columns = TRY(schema::extract_view_columns(schema, select));
  std::vector<TableHandle> tables;
  for (auto& [n, t] : maps.tables) tables.push_back(t);
  return create(std::move(name), select, std::move(tables), std::move(maps.aliases), std::move(maps.qualified_names),
                std::move(maps.conditions), std::move(columns), schema, main_data_root, internal_state_root,
                internal_state_index_root);
}

Result<std::unique_ptr<IncrementalView>> IncrementalView::create(
    std::string name, ast::Select select, std::vector<TableHandle> referenced_tables,
    std::map<std::string, std::string> table_aliases, std::map<std::string, std::string> qualified_table_names,
    TableConditions table_conditions, std::vector<schema::Column> column_schema, const schema::Schema& schema,
    int64_t main_data_root, int64_t internal_state_root, int64_t internal_state_index_root) {
  auto tracker = std::make_shared<SharedComputationTracker>();
  logical::PlanRef plan = TRY(logical::build_view_plan(schema, select));
  std::unique_ptr<DbspCircuit> circuit =
      TRY(compile_view_circuit(plan, main_data_root, internal_state_root, internal_state_index_root));
  circuit->set_tracker(tracker);
  std::unique_ptr<IncrementalView> view(new IncrementalView());
  view->name_ = std::move(name);
  view->select_stmt_ = std::move(select);
  view->circuit_ = std::move(circuit);
  view->referenced_tables_ = std::move(referenced_tables);
  view->table_aliases_ = std::move(table_aliases);
  view->qualified_table_names_ = std::move(qualified_table_names);
  view->table_conditions_ = std::move(table_conditions);
  view->column_schema_ = std::move(column_schema);
  view->populate_state_.state = PopulateState::Start{};
  view->tracker_ = std::move(tracker);
  view->root_page_ = main_data_root;
  return view;
}

Result<void> IncrementalView::extract_all_tables_inner(const ast::Select& select, const schema::Schema& schema,
                                                       ViewTableMaps& maps, const std::set<std::string>& cte_names) {
  std::set<std::string> names = cte_names;
  if (select.with) {
    // Every CTE of the clause is known before any body is read, so bodies may name each other.
    for (const auto& cte : select.with->ctes) names.insert(cte_name_key(cte.tbl_name.value));
    for (const auto& cte : select.with->ctes) TRY(extract_all_tables_inner(cte.select, schema, maps, names));
  }
  TRY(extract_one_statement(select.body.select, schema, maps, names));
  for (const auto& arm : select.body.compounds) TRY(extract_one_statement(arm.select, schema, maps, names));
  return {};
}

Result<void> IncrementalView::extract_one_statement(const ast::OneSelect& core, const schema::Schema& schema,
                                                    ViewTableMaps& maps, const std::set<std::string>& cte_names) {
  const auto* sel = core.get_if<ast::OneSelect::Select>();
  if (!sel) return {};  // VALUES: no table, no WHERE clause
  if (sel->from) {
    auto visit = [&](const ast::SelectTable& item) -> Result<void> {
      if (const auto* t = item.get_if<ast::SelectTable::Table>()) {
        return process_table_reference(t->name, t->alias, schema, maps, cte_names);
      }
      // The tables a FROM subquery reads are the view's too: their changes reach the circuit.
      if (const auto* sub = item.get_if<ast::SelectTable::Select>())
        return extract_all_tables_inner(*sub->select, schema, maps, cte_names);
      return {};  // table-valued functions and parenthesised joins are not searched
    };
    TRY(visit(sel->from->select));
    for (const auto& j : sel->from->joins) TRY(visit(j.table));
  }
  for (const auto& [table, _] : maps.tables) maps.conditions.try_emplace(table);
  // A core that joins tables needs every row of each: its join keeps every row of both sides,
  // whatever the WHERE clause says of the joined rows (and in a self join a condition on one name
  // of the table does not hold for the other).
  if (!sel->where_clause || (sel->from && !sel->from->joins.empty())) {
    for (const auto& [table, _] : maps.tables) maps.conditions[table].push_back(std::nullopt);
    return {};
  }
  std::vector<std::string> all;
  for (const auto& [table, _] : maps.tables) all.push_back(table);
  for (const auto& table : all) {
    auto it = maps.conditions.find(table);
    if (it == maps.conditions.end()) {
      return std::unexpected(NerthError::InternalError("table_conditions should have entry for table_name"));
    }
    it->second.push_back(extract_conditions_for_table(*sel->where_clause, table, maps.aliases, all, schema));
  }
  return {};
}

Result<void> IncrementalView::process_table_reference(const ast::QualifiedName& name,
                                                      const std::optional<ast::As>& alias,
                                                      const schema::Schema& schema, ViewTableMaps& maps,
                                                      const std::set<std::string>& cte_names) {
  const std::string written = name.name.value;
  const std::string qualified = name.db_name ? name.db_name->as_ident() + "." + written : written;
  if (!name.db_name && cte_names.contains(cte_name_key(written))) return {};
  TableHandle handle = schema.get_btree_table(written);
  if (!handle) return std::unexpected(NerthError::ParseError("Table '" + written + "' not found in schema"));
  // Keyed by the schema's name for the table, so `t` and `T` are one table, read and fed once.
  const std::string table = handle->name;
  maps.tables.insert_or_assign(table, std::move(handle));
  maps.qualified_names.insert_or_assign(table, qualified);
  if (alias) maps.aliases.insert_or_assign(alias->name.value, table);
  return {};
}

std::optional<ast::Expr> IncrementalView::extract_conditions_for_table(
    const ast::Expr& expr, const std::string& table, const std::map<std::string, std::string>& aliases,
    const std::vector<std::string>& all_tables, const schema::Schema& schema) {
  auto only_this_table = [&](const ast::Expr& e) {
    std::vector<std::string> found;
    collect_tables_in_expr(e, aliases, all_tables, schema, found);
    found = sorted_unique(std::move(found));
    return found.size() == 1 && found[0] == table;
  };
  if (const auto* b = expr.get_if<ast::Expr::Binary>()) {
    if (b->op == ast::Operator::And) {
      auto l = extract_conditions_for_table(*b->lhs, table, aliases, all_tables, schema);
      auto r = extract_conditions_for_table(*b->rhs, table, aliases, all_tables, schema);
      if (l && r) return ast::Expr::binary(std::move(*l), ast::Operator::And, std::move(*r));
      if (l) return l;
      return r;
    }
    if (b->op == ast::Operator::Or) {
      if (only_this_table(*b->lhs) && only_this_table(*b->rhs) && is_simple_comparison(expr)) return expr;
      return std::nullopt;
    }
  }
  if (only_this_table(expr) && is_simple_comparison(expr)) return expr;
  return std::nullopt;
}

void IncrementalView::collect_tables_in_expr(const ast::Expr& expr, const std::map<std::string, std::string>& aliases,
                                             const std::vector<std::string>& all_tables,
                                             const schema::Schema& schema, std::vector<std::string>& out) {
  auto recurse = [&](const ast::Expr& e) { collect_tables_in_expr(e, aliases, all_tables, schema, out); };
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ast::Expr::Between>) {
          recurse(*n.lhs);
          recurse(*n.start);
          recurse(*n.end);
        } else if constexpr (std::is_same_v<N, ast::Expr::Binary>) {
          recurse(*n.lhs);
          recurse(*n.rhs);
        } else if constexpr (std::is_same_v<N, ast::Expr::FunctionCall>) {
          for (const auto& a : n.args) recurse(a);
        } else if constexpr (std::is_same_v<N, ast::Expr::InList>) {
          recurse(*n.lhs);
          for (const auto& a : n.rhs) recurse(a);
        } else if constexpr (std::is_same_v<N, ast::Expr::InSelect>) {
          recurse(*n.lhs);
        } else if constexpr (std::is_same_v<N, ast::Expr::Unary>) {
          recurse(*n.expr);
        } else if constexpr (std::is_same_v<N, ast::Expr::DoublyQualified>) {
          out.push_back(n.table.as_ident());
        } else if constexpr (std::is_same_v<N, ast::Expr::Qualified>) {
          out.push_back(qualifier_table(n.table.value, aliases));
        } else if constexpr (std::is_same_v<N, ast::Expr::Id>) {
          if (all_tables.size() == 1) {
            out.push_back(all_tables[0]);
          } else {
            for (const auto& t : all_tables) {
              TableHandle handle = schema.get_btree_table(t);
              if (!handle) continue;
              const bool has = std::any_of(handle->columns.begin(), handle->columns.end(),
                                           [&](const schema::Column& c) { return c.name && *c.name == n.name.value; });
              if (has) {
                out.push_back(t);
                break;
              }
            }
          }
        }
      },
      expr.node);
}

bool IncrementalView::is_simple_comparison(const ast::Expr& expr) {
  return std::visit(
      [](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ast::Expr::DoublyQualified> || std::is_same_v<N, ast::Expr::Id> ||
                      std::is_same_v<N, ast::Expr::Column> || std::is_same_v<N, ast::Literal> ||
                      std::is_same_v<N, ast::Expr::Name> || std::is_same_v<N, ast::Expr::Qualified> ||
                      std::is_same_v<N, ast::Expr::NotNull>) {
          return true;
        } else if constexpr (std::is_same_v<N, ast::Expr::Parenthesized>) {
          return n.exprs.size() == 1 && is_simple_comparison(n.exprs[0]);
        } else if constexpr (std::is_same_v<N, ast::Expr::Unary>) {
          return n.op != ast::UnaryOperator::BitwiseNot && is_simple_comparison(*n.expr);
        } else if constexpr (std::is_same_v<N, ast::Expr::Binary>) {
          return is_comparison_arithmetic_or_logic(n.op) && is_simple_comparison(*n.lhs) &&
                 is_simple_comparison(*n.rhs);
        } else {
          return false;
        }
      },
      expr.node);
}

ast::Expr IncrementalView::unqualify_expression(const ast::Expr& expr, const std::string& table,
                                                const std::map<std::string, std::string>& aliases) {
  auto rw = [&](const ast::Expr& e) { return unqualify_expression(e, table, aliases); };
  if (const auto* q = expr.get_if<ast::Expr::Qualified>()) {
    if (qualifier_table(q->table.value, aliases) == table) return ast::Expr{ast::Expr::Id{q->column}};
    return expr;
  }
  if (const auto* d = expr.get_if<ast::Expr::DoublyQualified>()) {
    if (d->table.value == table) return ast::Expr{ast::Expr::Id{d->column}};
    return expr;
  }
  if (const auto* b = expr.get_if<ast::Expr::Between>()) {
    return ast::Expr{ast::Expr::Between{rw(*b->lhs), b->not_, rw(*b->start), rw(*b->end)}};
  }
  if (const auto* b = expr.get_if<ast::Expr::Binary>()) return ast::Expr::binary(rw(*b->lhs), b->op, rw(*b->rhs));
  if (const auto* l = expr.get_if<ast::Expr::InList>()) {
    ast::Expr::InList out{rw(*l->lhs), l->not_, {}};
    for (const auto& e : l->rhs) out.rhs.push_back(rw(e));
    return ast::Expr{std::move(out)};
  }
  if (const auto* u = expr.get_if<ast::Expr::Unary>()) return ast::Expr{ast::Expr::Unary{u->op, rw(*u->expr)}};
  if (const auto* f = expr.get_if<ast::Expr::FunctionCall>()) {
    ast::Expr::FunctionCall out = *f;
    for (auto& a : out.args) a = rw(a);
    return ast::Expr{std::move(out)};
  }
  return expr;
}

}  // namespace vantu::core::incremental
