// Scoped rewriting of table and column references in parsed CREATE statements, for ALTER TABLE.
//
// One walker serves both renames. It keeps a stack of scopes, innermost last; a scope holds the
// FROM items of one SELECT core (or the target of a trigger command, NEW and OLD, a table's own
// name inside its CREATE TABLE) and the common table expressions defined there. A qualified
// reference is resolved by its qualifier, a bare column by the first scope, innermost first,
// whose items have such a column; only references that resolve to the altered table change, or,
// in a column rename, to a derived source (a subquery, a common table expression, a view) whose
// visible column took the new name because of the rename. A view named in FROM is rewritten on a
// parsed copy of its own text to learn that (the copy is dropped; the view is rewritten by its own
// call), and a view met again on that path is circularly defined.
#include "engine/util/alter_rewrite.hpp"

#include <fmt/format.h>

#include <set>

#include "engine/schema/expr_walk.hpp"
#include "engine/util/ascii.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::util {

namespace ast = parser::ast;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(fold_ascii_byte(uint8_t(c)));
  return out;
}

bool eq(std::string_view a, std::string_view b) { return eq_ignore_ascii_case(a, b); }

using Cols = std::optional<std::vector<std::string>>;

bool has_col(const Cols& cols, std::string_view name) {
  if (!cols) return false;
  for (const auto& c : *cols)
    if (eq(c, name)) return true;
  return false;
}

class Walker {
 public:
  Walker(const TableRename* t, const ColumnRename* c, std::set<std::string>* visited = nullptr)
      : table_(t), column_(c), visited_(visited ? visited : &own_visited_) {}

  bool changed = false;
  // When set, every table name met (outside the common table expressions in scope) is added.
  std::vector<TableRef>* refs = nullptr;

  Result<void> stmt(ast::Stmt& s) {
    using S = ast::Stmt;
    if (auto* ct = s.get_if<S::CreateTable>()) return create_table(*ct);
    if (auto* ci = s.get_if<S::CreateIndex>()) return create_index(*ci);
    if (auto* tr = s.get_if<S::CreateTrigger>()) return create_trigger(*tr);
    if (auto* v = s.get_if<S::CreateView>()) {
      const std::string name = lower(v->view_name.name.value);
      if (column_ && !visited_->insert(name).second)
        return make_error(NerthError::ParseError(fmt::format("view {} is circularly defined", name)));
      auto r = select(v->select);
      if (column_) visited_->erase(name);
      return r;
    }
    if (auto* mv = s.get_if<S::CreateMaterializedView>()) return select(mv->select);
    if (auto* vt = s.get_if<S::CreateVirtualTable>()) {
      if (table_ && eq(vt->tbl_name.name.value, table_->from_lower)) rename_table_name(vt->tbl_name.name);
      return {};
    }
    return {};
  }

 private:
  struct Item {
    std::string qual;  // lower-cased alias, or the table's name
    bool target = false;
    bool aliased = false;
    Cols cols;
    // A derived source: the new name of its visible column that the rename renamed.
    std::optional<std::string> renamed;
  };
  struct Cte {
    std::string name;
    Cols cols;
    std::optional<std::string> renamed;
  };
  struct Scope {
    std::vector<Item> items;
    std::vector<Cte> ctes;
  };

  const TableRename* table_;
  const ColumnRename* column_;
  std::set<std::string> own_visited_;
  // The views being rewritten on the current path, lower-cased (shared with nested walkers).
  std::set<std::string>* visited_;
  std::vector<Scope> scopes_;
  int depth_ = 0;

  const std::string& target_lower() const { return table_ ? table_->from_lower : column_->table_lower; }
  const std::string& db_lower() const { return table_ ? table_->db_lower : column_->db_lower; }

  Result<void> enter() {
    if (++depth_ > kMaxRewriteDepth)
      return make_error(NerthError::ParseError("statement too complex to rewrite for ALTER TABLE"));
    return {};
  }
  void leave() { --depth_; }

  // The new table name goes in double quotes, as SQLite writes it.
  void rename_table_name(ast::Name& n) {
    if (refs) return;
    n = ast::Name{'"', table_->to};
    changed = true;
  }
  void note_ref(const std::optional<ast::Name>& db, const ast::Name& name) {
    if (!refs) return;
    if (!db && find_cte(name.value)) return;
    refs->push_back(TableRef{db ? std::optional<std::string>(db->value) : std::nullopt, name.value});
  }
  void rename_column_name(ast::Name& n) {
    n = column_->to;
    changed = true;
  }
  // A reference to a derived source's renamed column: a plain identifier, quoted by the renderer
  // when it must be.
  void rename_column_name(ast::Name& n, const std::string& to) {
    n = ast::Name::bare(to);
    changed = true;
  }
  bool is_old_column(std::string_view n) const { return column_ && eq(n, column_->from_lower); }

  const Cte* find_cte(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      for (const auto& c : it->ctes)
        if (eq(c.name, name)) return &c;
    return nullptr;
  }

  bool db_ok(const std::optional<ast::Name>& db) const { return !db || eq(db->value, db_lower()); }

  Cols columns_of(const std::optional<ast::Name>& db, std::string_view name_lower) const {
    if (!column_) return std::nullopt;
    if ((!db || eq(db->value, column_->db_lower)) && name_lower == column_->table_lower) return column_->table_columns;
    if (!column_->columns_of) return std::nullopt;
    std::optional<std::string_view> d;
    if (db) d = db->value;
    return column_->columns_of(d, name_lower);
  }

  // The item a named FROM table stands for; in a table rename the name itself is rewritten.
  Result<Item> table_item(ast::QualifiedName& qn, const std::optional<ast::As>& alias) {
    note_ref(qn.db_name, qn.name);
    Item it;
    const std::string name = lower(qn.name.value);
    const auto* cte = qn.db_name ? nullptr : find_cte(name);
    it.target = !cte && db_ok(qn.db_name) && name == target_lower();
    it.aliased = alias.has_value();
    it.qual = alias ? lower(alias->name.value) : name;
    if (cte) {
      it.cols = cte->cols;
      it.renamed = cte->renamed;
    } else {
      it.cols = columns_of(qn.db_name, name);
      if (!it.target) it.renamed = TRY(view_renamed(qn.db_name, name));
    }
    if (it.target && table_) rename_table_name(qn.name);
    return it;
  }

  // The new name a view named in FROM gives its column of the renamed column, found by rewriting
  // a parsed copy of the view's text; none when it is no view or that column keeps its name.
  Result<std::optional<std::string>> view_renamed(const std::optional<ast::Name>& db, std::string_view name_lower) {
    if (!column_ || !column_->view_sql_of) return std::optional<std::string>();
    std::optional<std::string_view> d;
    if (db) d = db->value;
    const std::optional<std::string> sql = column_->view_sql_of(d, name_lower);
    if (!sql) return std::optional<std::string>();
    parser::Parser p(*sql);
    auto cmd = p.next_cmd();
    if (!cmd) return make_error(NerthError::ParseError(fmt::format("failed to parse view SQL: {}", cmd.error().to_string())));
    if (!*cmd || !(*cmd)->is<ast::Cmd::Stmt>()) return std::optional<std::string>();
    ast::Stmt stmt = std::move((*cmd)->stmt());
    auto* view = stmt.get_if<ast::Stmt::CreateView>();
    if (!view) return std::optional<std::string>();
    // An explicit column list names the view's columns whatever its SELECT gives.
    if (!view->columns.empty()) return std::optional<std::string>();
    const Cols old_names = output_names(view->select);
    TRY(enter());
    Walker inner(nullptr, column_, visited_);
    inner.depth_ = depth_;
    auto r = inner.stmt(stmt);
    leave();
    TRY(std::move(r));
    return renamed_in(old_names, output_names(view->select));
  }

  // The new visible name of the renamed column, from a source's output names before and after
  // its rewrite (position by position; a later position wins).
  std::optional<std::string> renamed_in(const Cols& before, const Cols& after) const {
    if (!column_ || !before || !after || before->size() != after->size()) return std::nullopt;
    std::optional<std::string> out;
    for (size_t i = 0; i < before->size(); ++i)
      if (eq((*before)[i], column_->from_lower) && !eq((*after)[i], (*before)[i])) out = (*after)[i];
    return out;
  }

  Item named_item(std::string_view name_lower, bool target) {
    Item it;
    it.qual = std::string(name_lower);
    it.target = target;
    it.cols = target && column_ ? Cols(column_->table_columns) : columns_of(std::nullopt, name_lower);
    return it;
  }

  const Item* find_qualifier(std::string_view q) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      for (const auto& item : it->items)
        if (eq(item.qual, q)) return &item;
    return nullptr;
  }

  // A bare column: the innermost scope with an item that has it decides. The new name it takes,
  // or none: the altered table's column takes the new name; a derived source's renamed column
  // takes its source's new name, unless another item of that scope has the column too.
  const ast::Name* bare_new_name(std::string_view col, ast::Name& scratch) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      bool target = false;
      size_t found = 0;
      const Item* one = nullptr;
      for (const auto& item : it->items) {
        if (!has_col(item.cols, col)) continue;
        ++found;
        one = &item;
        target = target || item.target;
      }
      if (found == 0) continue;
      if (target) return &column_->to;
      if (found != 1 || !one->renamed) return nullptr;
      scratch = ast::Name::bare(*one->renamed);
      return &scratch;
    }
    return nullptr;
  }


  // The output column names of a SELECT as written; none when a * hides them. A column's name
  // is its alias as written, else the column it names (the parser's implicit alias of a column
  // reference is its name before any rewrite).
  static Cols output_names(const ast::Select& s) {
    const auto* core = s.body.select.get_if<ast::OneSelect::Select>();
    if (!core) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& rc : core->columns) {
      const auto* e = rc.get_if<ast::ResultColumn::Expr>();
      if (!e) return std::nullopt;
      if (e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName)
        out.push_back(e->alias->name.value);
      else if (const auto* id = e->expr.get_if<ast::Expr::Id>())
        out.push_back(id->name.value);
      else if (const auto* n = e->expr.get_if<ast::Expr::Name>())
        out.push_back(n->name.value);
      else if (const auto* q = e->expr.get_if<ast::Expr::Qualified>())
        out.push_back(q->column.value);
      else if (e->alias)
        out.push_back(e->alias->name.value);
      else
        out.emplace_back();
    }
    return out;
  }

  // The output column names of a SELECT, lower-cased; none when a * hides them.
  static Cols result_names(const ast::Select& s) {
    Cols out = output_names(s);
    if (out)
      for (auto& n : *out) n = lower(n);
    return out;
  }

  Result<void> exprs(std::vector<ast::Expr>& list) {
    for (auto& e : list) TRY(expr(e));
    return {};
  }

  Result<void> expr(ast::Expr& e) {
    TRY(enter());
    auto r = expr_inner(e);
    leave();
    return r;
  }

  Result<void> expr_inner(ast::Expr& e) {
    using E = ast::Expr;
    if (auto* id = e.get_if<E::Id>()) {
      ast::Name scratch;
      if (is_old_column(id->name.value))
        if (const ast::Name* to = bare_new_name(id->name.value, scratch)) {
          id->name = *to;
          changed = true;
        }
      return {};
    }
    if (auto* n = e.get_if<E::Name>()) {
      ast::Name scratch;
      if (is_old_column(n->name.value))
        if (const ast::Name* to = bare_new_name(n->name.value, scratch)) {
          n->name = *to;
          changed = true;
        }
      return {};
    }
    if (auto* q = e.get_if<E::Qualified>()) {
      const Item* item = find_qualifier(q->table.value);
      if (item && item->target) {
        if (table_ && !item->aliased) rename_table_name(q->table);
        if (is_old_column(q->column.value)) rename_column_name(q->column);
      } else if (item && item->renamed && is_old_column(q->column.value)) {
        rename_column_name(q->column, *item->renamed);
      }
      return {};
    }
    if (auto* dq = e.get_if<E::DoublyQualified>()) {
      if (eq(dq->db.value, db_lower()) && eq(dq->table.value, target_lower())) {
        if (table_) rename_table_name(dq->table);
        if (is_old_column(dq->column.value)) rename_column_name(dq->column);
      }
      return {};
    }
    if (auto* in = e.get_if<E::InTable>()) {
      TRY(expr(*in->lhs));
      TRY(exprs(in->args));
      note_ref(in->rhs.db_name, in->rhs.name);
      if (table_ && !in->rhs.db_name && !find_cte(in->rhs.name.value) && eq(in->rhs.name.value, table_->from_lower))
        rename_table_name(in->rhs.name);
      else if (table_ && in->rhs.db_name && db_ok(in->rhs.db_name) && eq(in->rhs.name.value, table_->from_lower))
        rename_table_name(in->rhs.name);
      return {};
    }
    if (auto* ex = e.get_if<E::Exists>()) return select(*ex->select);
    if (auto* sq = e.get_if<E::Subquery>()) return select(*sq->select);
    if (auto* is = e.get_if<E::InSelect>()) {
      TRY(expr(*is->lhs));
      return select(*is->rhs);
    }
    Result<void> status;
    schema::for_each_child(e, [&](ast::Expr& child) {
      if (status) status = expr(child);
    });
    return status;
  }

  Result<void> select(ast::Select& s) {
    TRY(enter());
    auto r = select_inner(s);
    leave();
    return r;
  }

  Result<void> select_inner(ast::Select& s) {
    scopes_.emplace_back();
    const size_t cte_scope = scopes_.size() - 1;
    if (s.with) {
      for (auto& cte : s.with->ctes) {
        const std::string name = lower(cte.tbl_name.value);
        Cols cols;
        if (!cte.columns.empty()) {
          cols.emplace();
          for (const auto& c : cte.columns) cols->push_back(lower(c.col_name.value));
        } else {
          cols = result_names(cte.select);
        }
        const Cols before = cte.columns.empty() ? output_names(cte.select) : std::nullopt;
        if (s.with->recursive) scopes_[cte_scope].ctes.push_back(Cte{name, cols, std::nullopt});
        TRY(select(cte.select));
        std::optional<std::string> renamed = renamed_in(before, cte.columns.empty() ? output_names(cte.select) : std::nullopt);
        if (s.with->recursive) {
          // The entry may have moved while the CTE's own SELECT ran: found again by name.
          for (auto& c : scopes_[cte_scope].ctes)
            if (c.name == name) c.renamed = renamed;
        } else {
          scopes_[cte_scope].ctes.push_back(Cte{name, cols, std::move(renamed)});
        }
      }
    }
    const bool simple = s.body.compounds.empty();
    TRY(core(s.body.select, simple ? &s : nullptr));
    for (auto& c : s.body.compounds) TRY(core(c.select, nullptr));
    if (!simple) {
      for (auto& o : s.order_by) TRY(expr(o.expr));
    }
    if (s.limit) {
      TRY(expr(s.limit->expr));
      if (s.limit->offset) TRY(expr(*s.limit->offset));
    }
    scopes_.resize(cte_scope);
    return {};
  }

  // Adds the items of a FROM clause to `scope`, rewriting what they name; the ON expressions
  // are collected to be visited once the whole clause is in scope.
  Result<void> from_items(ast::SelectTable& st, Scope& scope, std::vector<ast::Expr*>& ons) {
    using T = ast::SelectTable;
    if (auto* t = st.get_if<T::Table>()) {
      scope.items.push_back(TRY(table_item(t->name, t->alias)));
    } else if (auto* call = st.get_if<T::TableCall>()) {
      TRY(exprs(call->args));
      if (table_ && db_ok(call->name.db_name) && eq(call->name.name.value, table_->from_lower))
        rename_table_name(call->name.name);
      Item it;
      it.qual = call->alias ? lower(call->alias->name.value) : lower(call->name.name.value);
      scope.items.push_back(std::move(it));
    } else if (auto* sub = st.get_if<T::Select>()) {
      Item it;
      it.cols = result_names(*sub->select);
      if (sub->alias) it.qual = lower(sub->alias->name.value);
      const Cols before = output_names(*sub->select);
      TRY(select(*sub->select));
      it.renamed = renamed_in(before, output_names(*sub->select));
      scope.items.push_back(std::move(it));
    } else if (auto* paren = st.get_if<T::Sub>()) {
      TRY(from_clause(*paren->from, scope, ons));
    }
    return {};
  }

  Result<void> from_clause(ast::FromClause& from, Scope& scope, std::vector<ast::Expr*>& ons) {
    TRY(from_items(from.select, scope, ons));
    for (auto& j : from.joins) {
      TRY(from_items(j.table, scope, ons));
      if (j.constraint) {
        if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) ons.push_back(&on->expr);
      }
    }
    return {};
  }

  Result<void> core(ast::OneSelect& one, ast::Select* order_owner) {
    if (auto* values = one.get_if<ast::OneSelect::Values>()) {
      for (auto& row : values->rows) TRY(exprs(row));
      return {};
    }
    auto& c = *one.get_if<ast::OneSelect::Select>();
    Scope scope;
    std::vector<ast::Expr*> ons;
    if (c.from) TRY(from_clause(*c.from, scope, ons));
    scopes_.push_back(std::move(scope));
    Result<void> r = core_body(c, ons, order_owner);
    scopes_.pop_back();
    return r;
  }

  Result<void> core_body(ast::OneSelect::Select& c, std::vector<ast::Expr*>& ons, ast::Select* order_owner) {
    for (ast::Expr* on : ons) TRY(expr(*on));
    for (auto& rc : c.columns) {
      if (auto* e = rc.get_if<ast::ResultColumn::Expr>()) {
        TRY(expr(e->expr));
      } else if (auto* ts = rc.get_if<ast::ResultColumn::TableStar>()) {
        const Item* item = find_qualifier(ts->table.value);
        if (table_ && item && item->target && !item->aliased) rename_table_name(ts->table);
      }
    }
    if (c.where_clause) TRY(expr(*c.where_clause));
    if (c.group_by) {
      TRY(exprs(c.group_by->exprs));
      if (c.group_by->having) TRY(expr(*c.group_by->having));
    }
    if (order_owner)
      for (auto& o : order_owner->order_by) TRY(expr(o.expr));
    return {};
  }

  Result<void> set_list(std::vector<ast::Set>& sets, bool target) {
    for (auto& s : sets) {
      if (target)
        for (auto& n : s.col_names)
          if (is_old_column(n.value)) rename_column_name(n);
      TRY(expr(s.expr));
    }
    return {};
  }

  Result<void> upsert(ast::Upsert& u, std::string_view table_lower, bool target) {
    Scope scope;
    scope.items.push_back(named_item(table_lower, target));
    scope.items.push_back(named_item("excluded", target));
    scope.items.back().qual = "excluded";
    scopes_.push_back(std::move(scope));
    Result<void> r = [&]() -> Result<void> {
      for (ast::Upsert* cur = &u; cur; cur = cur->next ? &**cur->next : nullptr) {
        if (cur->index) {
          for (auto& t : cur->index->targets) TRY(expr(t.expr));
          if (cur->index->where_clause) TRY(expr(*cur->index->where_clause));
        }
        if (auto* set = cur->do_clause.get_if<ast::UpsertDo::Set>()) {
          TRY(set_list(set->sets, target));
          if (set->where_clause) TRY(expr(*set->where_clause));
        }
      }
      return {};
    }();
    scopes_.pop_back();
    return r;
  }

  Result<void> trigger_cmd(ast::TriggerCmd& cmd) {
    using C = ast::TriggerCmd;
    auto target_name = [&](ast::Name& n) {
      note_ref(std::nullopt, n);
      const std::string l = lower(n.value);
      const bool target = l == target_lower();
      if (target && table_) rename_table_name(n);
      return std::pair<std::string, bool>(l, target);
    };
    if (auto* u = cmd.get_if<C::Update>()) {
      auto [name, target] = target_name(u->tbl_name);
      Scope scope;
      scope.items.push_back(named_item(name, target));
      std::vector<ast::Expr*> ons;
      if (u->from) TRY(from_clause(*u->from, scope, ons));
      scopes_.push_back(std::move(scope));
      Result<void> r = [&]() -> Result<void> {
        for (ast::Expr* on : ons) TRY(expr(*on));
        TRY(set_list(u->sets, target));
        if (u->where_clause) TRY(expr(*u->where_clause));
        return {};
      }();
      scopes_.pop_back();
      return r;
    }
    if (auto* ins = cmd.get_if<C::Insert>()) {
      auto [name, target] = target_name(ins->tbl_name);
      if (target)
        for (auto& n : ins->col_names)
          if (is_old_column(n.value)) rename_column_name(n);
      TRY(select(ins->select));
      if (ins->upsert) TRY(upsert(*ins->upsert, name, target));
      return {};
    }
    if (auto* del = cmd.get_if<C::Delete>()) {
      auto [name, target] = target_name(del->tbl_name);
      Scope scope;
      scope.items.push_back(named_item(name, target));
      scopes_.push_back(std::move(scope));
      Result<void> r = del->where_clause ? expr(*del->where_clause) : Result<void>{};
      scopes_.pop_back();
      return r;
    }
    if (auto* sel = cmd.get_if<C::Select>()) return select(sel->select);
    return {};
  }

  Result<void> create_trigger(ast::Stmt::CreateTrigger& tr) {
    note_ref(tr.tbl_name.db_name, tr.tbl_name.name);
    const std::string on = lower(tr.tbl_name.name.value);
    const bool target = db_ok(tr.tbl_name.db_name) && on == target_lower();
    if (target && table_) rename_table_name(tr.tbl_name.name);
    if (auto* of = tr.event.get_if<ast::TriggerEvent::UpdateOf>(); of && target)
      for (auto& n : of->columns)
        if (is_old_column(n.value)) rename_column_name(n);
    Scope scope;
    for (const char* pseudo : {"new", "old"}) {
      Item it = named_item(on, target && column_);
      it.qual = pseudo;
      if (table_) it.target = false;
      scope.items.push_back(std::move(it));
    }
    scopes_.push_back(std::move(scope));
    Result<void> r = [&]() -> Result<void> {
      if (tr.when_clause) TRY(expr(*tr.when_clause));
      for (auto& cmd : tr.commands) TRY(trigger_cmd(cmd));
      return {};
    }();
    scopes_.pop_back();
    return r;
  }

  Result<void> create_index(ast::Stmt::CreateIndex& ci) {
    const std::string on = lower(ci.tbl_name.value);
    const bool target = on == target_lower();
    if (target && table_) rename_table_name(ci.tbl_name);
    if (!target || !column_) return {};
    // An index names only its own table's columns.
    Scope scope;
    scope.items.push_back(named_item(on, true));
    scope.items.back().cols = std::vector<std::string>{column_->from_lower};
    scopes_.push_back(std::move(scope));
    Result<void> r = [&]() -> Result<void> {
      for (auto& c : ci.columns) TRY(expr(c.expr));
      if (ci.where_clause) TRY(expr(*ci.where_clause));
      return {};
    }();
    scopes_.pop_back();
    return r;
  }

  void foreign_key(ast::ForeignKeyClause& fk) {
    const bool parent = eq(fk.tbl_name.value, target_lower());
    if (!parent) return;
    if (table_) rename_table_name(fk.tbl_name);
    if (column_)
      for (auto& c : fk.columns)
        if (is_old_column(c.col_name.value)) rename_column_name(c.col_name);
  }

  Result<void> create_table(ast::Stmt::CreateTable& ct) {
    auto* body = ct.body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
    if (!body) return {};
    const std::string own = lower(ct.tbl_name.name.value);
    const bool target = own == target_lower();
    if (target && table_) rename_table_name(ct.tbl_name.name);
    Scope scope;
    scope.items.push_back(named_item(own, target));
    scopes_.push_back(std::move(scope));
    Result<void> r = [&]() -> Result<void> {
      for (auto& col : body->columns) {
        if (target && is_old_column(col.col_name.value)) rename_column_name(col.col_name);
        for (auto& nc : col.constraints) {
          auto& c = nc.constraint;
          if (auto* ch = c.get_if<ast::ColumnConstraint::Check>()) TRY(expr(ch->expr));
          else if (auto* g = c.get_if<ast::ColumnConstraint::Generated>()) TRY(expr(g->expr));
          else if (auto* fk = c.get_if<ast::ColumnConstraint::ForeignKey>()) foreign_key(fk->clause);
        }
      }
      for (auto& nc : body->constraints) {
        auto& c = nc.constraint;
        if (auto* pk = c.get_if<ast::TableConstraint::PrimaryKey>()) {
          for (auto& k : pk->columns) TRY(expr(k.expr));
        } else if (auto* u = c.get_if<ast::TableConstraint::Unique>()) {
          for (auto& k : u->columns) TRY(expr(k.expr));
        } else if (auto* ch = c.get_if<ast::TableConstraint::Check>()) {
          TRY(expr(ch->expr));
        } else if (auto* fk = c.get_if<ast::TableConstraint::ForeignKey>()) {
          if (target && column_)
            for (auto& k : fk->columns)
              if (is_old_column(k.col_name.value)) rename_column_name(k.col_name);
          foreign_key(fk->clause);
        }
      }
      return {};
    }();
    scopes_.pop_back();
    return r;
  }
};

Result<ast::Stmt> parse_stored(std::string_view sql, std::string_view processing) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return make_error(NerthError::LexerError(cmd.error()));
  if (!*cmd) return make_error(NerthError::InternalError("parser should have next item"));
  if (!(*cmd)->is<ast::Cmd::Stmt>())
    return make_error(NerthError::InternalError(fmt::format("Unexpected command during ALTER TABLE {} processing", processing)));
  ast::Stmt stmt = std::move((*cmd)->stmt());
  // Stored texts of tables made by CREATE TABLE ... AS SELECT hold the derived column list; a
  // stored AS SELECT body could not be renamed in place.
  if (const auto* ct = stmt.get_if<ast::Stmt::CreateTable>(); ct && ct->body.is<ast::CreateTableBody::AsSelect>())
    return make_error(NerthError::InternalError("CREATE TABLE AS SELECT schemas cannot be altered"));
  return stmt;
}

}  // namespace

Result<bool> rename_table_in_stmt(ast::Stmt& stmt, const TableRename& rename) {
  Walker w(&rename, nullptr);
  TRY(w.stmt(stmt));
  return w.changed;
}

Result<bool> rename_column_in_stmt(ast::Stmt& stmt, const ColumnRename& rename) {
  Walker w(nullptr, &rename);
  TRY(w.stmt(stmt));
  return w.changed;
}

Result<std::vector<TableRef>> table_refs(const ast::Stmt& stmt) {
  // The walk renames nothing while it collects; it runs on a copy all the same.
  ast::Stmt copy = stmt;
  const TableRename none{"", "", "main"};
  std::vector<TableRef> out;
  Walker w(&none, nullptr);
  w.refs = &out;
  TRY(w.stmt(copy));
  return out;
}

Result<SchemaRowText> rename_table_in_row(SchemaRowText row, std::string_view from, std::string_view to,
                                          std::string_view db_lower) {
  const std::string prefix = fmt::format("sqlite_autoindex_{}_", from);
  if (row.name.size() > prefix.size() && starts_with_ignore_ascii_case(row.name, prefix))
    row.name = fmt::format("sqlite_autoindex_{}_{}", to, row.name.substr(prefix.size()));
  else if (eq(row.name, from))
    row.name = std::string(to);
  if (eq(row.tbl_name, from)) row.tbl_name = std::string(to);
  if (!row.sql) return row;
  ast::Stmt stmt = TRY(parse_stored(*row.sql, "RENAME"));
  const TableRename rename{lower(from), std::string(to), std::string(db_lower)};
  if (TRY(rename_table_in_stmt(stmt, rename))) row.sql = parser::render::to_sql(stmt);
  return row;
}

Result<SchemaRowText> alter_column_in_row(SchemaRowText row, std::string_view table, std::string_view from,
                                          std::string_view definition, ColumnChange change) {
  if (!row.sql) return row;
  ast::Stmt stmt = TRY(parse_stored(*row.sql, "RENAME COLUMN"));
  if (!stmt.is<ast::Stmt::CreateTable>() && !stmt.is<ast::Stmt::CreateIndex>()) return row;
  ColumnRename rename;
  rename.table_lower = lower(table);
  rename.db_lower = "main";
  std::optional<ast::ColumnDefinition> def;
  if (change != ColumnChange::Drop) {
    parser::Parser p(definition);
    auto parsed = p.parse_column_definition(true);
    if (!parsed) return make_error(NerthError::LexerError(parsed.error()));
    def = std::move(*parsed);
    rename.to = def->col_name;
  }
  if (change == ColumnChange::Rename || change == ColumnChange::Alter) rename.from_lower = lower(from);
  bool edited = false;
  auto* ct = stmt.get_if<ast::Stmt::CreateTable>();
  if (ct && eq(ct->tbl_name.name.value, rename.table_lower)) {
    auto& columns = ct->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>()->columns;
    for (const auto& c : columns) rename.table_columns.push_back(lower(c.col_name.value));
    const std::string from_lower = lower(from);
    ast::ColumnDefinition* col = ast::find_column_definition(columns, from_lower);
    switch (change) {
      case ColumnChange::Add:
        columns.push_back(*def);
        edited = true;
        break;
      case ColumnChange::Drop:
        if (!col) return row;
        columns.erase(columns.begin() + (col - columns.data()));
        edited = true;
        break;
      case ColumnChange::Alter: {
        if (!col) return row;
        // The definition carries the new name; the walk renames the column and what names it.
        // The column keeps its PRIMARY KEY and UNIQUE constraints.
        ast::ColumnDefinition replacement = *def;
        for (auto nc : col->constraints) {
          if (auto* pk = nc.constraint.get_if<ast::ColumnConstraint::PrimaryKey>()) {
            // AUTOINCREMENT belongs to an INTEGER PRIMARY KEY only.
            if (!def->col_type || !eq(def->col_type->name, "integer")) pk->auto_increment = false;
            replacement.constraints.push_back(std::move(nc));
          } else if (nc.constraint.is<ast::ColumnConstraint::Unique>()) {
            replacement.constraints.push_back(std::move(nc));
          }
        }
        *col = std::move(replacement);
        col->col_name = ast::Name::bare(from_lower);
        edited = true;
        break;
      }
      case ColumnChange::Rename:
        if (!col) return row;
        break;
    }
  }
  if (!rename.from_lower.empty() && TRY(rename_column_in_stmt(stmt, rename))) edited = true;
  if (edited) row.sql = parser::render::to_sql(stmt);
  return row;
}

}  // namespace vantu::core::util
