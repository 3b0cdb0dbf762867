// Trigger selection, the firing of one trigger for the current row, and the compilation of its
// body into a sub-program.
//
// Inside the body, NEW.x and OLD.x become bind parameters of the sub-program, numbered in the
// order first met (each column and each image's rowid once); the Program instruction hands the
// firing row's registers over as those parameters. In the WHEN clause, which runs in the firing
// program, they become the image registers themselves.
#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::trigger {

namespace ast = parser::ast;
using ast::ResolveType;
using ast::TriggerTime;
using schema::BTreeTable;
using schema::ColumnMask;

namespace {

NerthError fire_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

std::string fire_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool fire_is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") || eq_ignore_ascii_case(n, "oid");
}

// ---- selection ----

bool event_matches(const schema::Trigger& t, Event event, const ColumnMask* updated, const BTreeTable& table) {
  if (t.event.is<ast::TriggerEvent::Delete>()) return event == Event::Delete;
  if (t.event.is<ast::TriggerEvent::Insert>()) return event == Event::Insert;
  if (t.event.is<ast::TriggerEvent::Update>()) return event == Event::Update;
  if (event != Event::Update || updated == nullptr) return false;
  for (const ast::Name& name : t.event.get_if<ast::TriggerEvent::UpdateOf>()->columns)
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const auto& col = table.columns[i].name;
      if (!col || !eq_ignore_ascii_case(*col, name.value)) continue;
      if (updated->get(i)) return true;
      break;
    }
  return false;
}

// A temp-schema trigger registered under the table's name applies to the table of database `db`.
bool temp_trigger_targets(const schema::Trigger& t, const schema::Schema& temp, size_t db) {
  if (t.target_database_id) return *t.target_database_id == db;
  return temp.get_table(schema::Schema::normalize_table_lookup_name(t.table_name)) == nullptr;
}

std::shared_ptr<const schema::Schema> temp_schema_for(const Resolver& resolver, size_t db) {
  if (db == TEMP_DB_ID || !resolver.has_temp_database) return nullptr;
  return resolver.cached_non_main_schema(TEMP_DB_ID);
}

// The (qualifier, column) of a qualified column reference, both lower-cased.
std::optional<std::pair<std::string, std::string>> qualified_ref(const ast::Expr& e) {
  if (const auto* qn = e.get_if<ast::Expr::Qualified>()) return std::pair{fire_lower(qn->table.value), fire_lower(qn->column.value)};
  if (const auto* dq = e.get_if<ast::Expr::DoublyQualified>())
    return std::pair{fire_lower(dq->table.value), fire_lower(dq->column.value)};
  return std::nullopt;
}

// Tables whose triggers are suppressed, by database and lower-cased name.
thread_local std::vector<std::pair<size_t, std::string>> suppressed_tables;

bool suppressed(size_t db, const BTreeTable& table) {
  const std::string n = fire_lower(table.name);
  for (const auto& [d, name] : suppressed_tables)
    if (d == db && name == n) return true;
  return false;
}

// Whether the expression holds a subquery, which only a query can evaluate.
bool has_subquery(const ast::Expr& expr) {
  bool found = false;
  (void)walk_expr(expr, [&](const ast::Expr& e) -> Result<WalkControl> {
    found |= e.is<ast::Expr::Exists>() || e.is<ast::Expr::InSelect>() || e.is<ast::Expr::Subquery>();
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

// SELECT 1 WHERE cond: a query with a row exactly when the condition holds.
ast::Select query_of_condition(ast::Expr cond) {
  ast::OneSelect::Select core;
  core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Expr{ast::Expr::literal(ast::Literal{ast::Literal::Kind::Numeric, "1"}), std::nullopt}});
  core.where_clause = std::move(cond);
  ast::Select select;
  select.body.select = ast::OneSelect{std::move(core)};
  return select;
}

// ---- recursion guard ----

// The triggers whose bodies are being compiled on this thread, outermost first. A statement's
// compilation runs on one thread and nests strictly, so the stack is balanced by CompilingGuard.
thread_local std::vector<const schema::Trigger*> compiling_triggers;

struct CompilingGuard {
  explicit CompilingGuard(const schema::Trigger* t) { compiling_triggers.push_back(t); }
  ~CompilingGuard() { compiling_triggers.pop_back(); }
  CompilingGuard(const CompilingGuard&) = delete;
  CompilingGuard& operator=(const CompilingGuard&) = delete;
};

bool is_compiling(const schema::Trigger* t) {
  for (const schema::Trigger* c : compiling_triggers)
    if (c == t) return true;
  return false;
}

// ---- body-mode rewrite: NEW.x and OLD.x become parameters ----

struct SubprogramParams {
  const BTreeTable* table = nullptr;
  bool has_new = false;
  bool has_old = false;
  std::vector<uint32_t> new_params;  // per column, 0: not used
  std::vector<uint32_t> old_params;
  uint32_t new_rowid_param = 0;
  uint32_t old_rowid_param = 0;
  uint32_t next_param = 1;

  uint32_t take(uint32_t& slot) {
    if (slot == 0) slot = next_param++;
    return slot;
  }
};

Result<void> rewrite_select_body(ast::Select& select, SubprogramParams& p);

Result<void> rewrite_expr_body(ast::Expr& expr, SubprogramParams& p) {
  TRY(walk_expr_mut(expr, [&](ast::Expr& e) -> Result<WalkControl> {
    if (auto* s = e.get_if<ast::Expr::Subquery>()) {
      TRY(rewrite_select_body(*s->select, p));
      return WalkControl::Continue;
    }
    if (auto* x = e.get_if<ast::Expr::Exists>()) {
      TRY(rewrite_select_body(*x->select, p));
      return WalkControl::Continue;
    }
    if (auto* i = e.get_if<ast::Expr::InSelect>()) {
      TRY(rewrite_select_body(*i->rhs, p));
      return WalkControl::Continue;
    }
    auto ref = qualified_ref(e);
    if (!ref) return WalkControl::Continue;
    const auto& [q, c] = *ref;
    const bool is_new = q == "new";
    if (!is_new && q != "old") return WalkControl::Continue;
    if (is_new && !p.has_new) return make_error(fire_refusal("NEW references are only valid in INSERT and UPDATE triggers"));
    if (!is_new && !p.has_old) return make_error(fire_refusal("OLD references are only valid in UPDATE and DELETE triggers"));
    std::vector<uint32_t>& params = is_new ? p.new_params : p.old_params;
    uint32_t& rowid_param = is_new ? p.new_rowid_param : p.old_rowid_param;
    uint32_t index = 0;
    std::string type;
    if (auto found = p.table->get_column(c)) {
      type = found->second->ty_str;
      index = found->second->is_rowid_alias() ? p.take(rowid_param) : p.take(params[found->first]);
    } else if (fire_is_rowid_name(c)) {
      index = p.take(rowid_param);
    } else {
      return make_error(fire_refusal(fmt::format("no such column: {}.{}", q, c)));
    }
    e = ast::Expr{ast::Variable::indexed_typed(index, type)};
    return WalkControl::SkipChildren;
  }));
  return {};
}

Result<void> rewrite_exprs_body(std::vector<ast::Expr>& list, SubprogramParams& p) {
  for (auto& e : list) TRY(rewrite_expr_body(e, p));
  return {};
}

Result<void> rewrite_from_body(ast::FromClause& from, SubprogramParams& p);

Result<void> rewrite_table_body(ast::SelectTable& t, SubprogramParams& p) {
  if (auto* c = t.get_if<ast::SelectTable::TableCall>()) return rewrite_exprs_body(c->args, p);
  if (auto* s = t.get_if<ast::SelectTable::Select>()) return rewrite_select_body(*s->select, p);
  if (auto* s = t.get_if<ast::SelectTable::Sub>()) return rewrite_from_body(*s->from, p);
  return {};
}

Result<void> rewrite_from_body(ast::FromClause& from, SubprogramParams& p) {
  TRY(rewrite_table_body(from.select, p));
  for (auto& j : from.joins) {
    TRY(rewrite_table_body(j.table, p));
    if (j.constraint)
      if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) TRY(rewrite_expr_body(on->expr, p));
  }
  return {};
}

Result<void> rewrite_window_body(ast::Window& w, SubprogramParams& p) {
  TRY(rewrite_exprs_body(w.partition_by, p));
  for (auto& o : w.order_by) TRY(rewrite_expr_body(o.expr, p));
  if (w.frame_clause) {
    auto bound = [&](ast::FrameBound& b) -> Result<void> {
      if (auto* x = b.get_if<ast::FrameBound::Preceding>()) TRY(rewrite_expr_body(x->expr, p));
      if (auto* x = b.get_if<ast::FrameBound::Following>()) TRY(rewrite_expr_body(x->expr, p));
      return {};
    };
    TRY(bound(w.frame_clause->start));
    if (w.frame_clause->end) TRY(bound(*w.frame_clause->end));
  }
  return {};
}

Result<void> rewrite_one_select_body(ast::OneSelect& core, SubprogramParams& p) {
  if (auto* v = core.get_if<ast::OneSelect::Values>()) {
    for (auto& row : v->rows) TRY(rewrite_exprs_body(row, p));
    return {};
  }
  auto& s = *core.get_if<ast::OneSelect::Select>();
  for (auto& c : s.columns)
    if (auto* e = c.get_if<ast::ResultColumn::Expr>()) TRY(rewrite_expr_body(e->expr, p));
  if (s.from) TRY(rewrite_from_body(*s.from, p));
  if (s.where_clause) TRY(rewrite_expr_body(*s.where_clause, p));
  if (s.group_by) {
    TRY(rewrite_exprs_body(s.group_by->exprs, p));
    if (s.group_by->having) TRY(rewrite_expr_body(*s.group_by->having, p));
  }
  for (auto& w : s.window_clause) TRY(rewrite_window_body(w.window, p));
  return {};
}

Result<void> rewrite_select_body(ast::Select& select, SubprogramParams& p) {
  if (select.with)
    for (auto& cte : select.with->ctes) TRY(rewrite_select_body(cte.select, p));
  TRY(rewrite_one_select_body(select.body.select, p));
  for (auto& c : select.body.compounds) TRY(rewrite_one_select_body(c.select, p));
  for (auto& o : select.order_by) TRY(rewrite_expr_body(o.expr, p));
  if (select.limit) {
    TRY(rewrite_expr_body(select.limit->expr, p));
    if (select.limit->offset) TRY(rewrite_expr_body(*select.limit->offset, p));
  }
  return {};
}

// ---- WHEN-mode rewrite: NEW.x and OLD.x become the image registers ----

Result<void> rewrite_select_when(ast::Select& select, const TriggerContext& ctx);

Result<void> rewrite_expr_when(ast::Expr& expr, const TriggerContext& ctx, bool inside_subquery) {
  const BTreeTable& table = *ctx.table;
  TRY(walk_expr_mut(expr, [&](ast::Expr& e) -> Result<WalkControl> {
    if (auto* s = e.get_if<ast::Expr::Subquery>()) {
      TRY(rewrite_select_when(*s->select, ctx));
      return WalkControl::Continue;
    }
    if (auto* x = e.get_if<ast::Expr::Exists>()) {
      TRY(rewrite_select_when(*x->select, ctx));
      return WalkControl::Continue;
    }
    if (auto* i = e.get_if<ast::Expr::InSelect>()) {
      TRY(rewrite_select_when(*i->rhs, ctx));
      return WalkControl::Continue;
    }
    if (const auto* id = e.get_if<ast::Expr::Id>()) {
      if (inside_subquery) return WalkControl::Continue;
      const std::string n = fire_lower(id->name.value);
      if (table.get_column(n) || fire_is_rowid_name(n)) return make_error(fire_refusal(fmt::format("no such column: {}", n)));
      return WalkControl::Continue;
    }
    auto ref = qualified_ref(e);
    if (!ref) return WalkControl::Continue;
    const auto& [q, c] = *ref;
    const bool is_new = q == "new";
    if (!is_new && q != "old") {
      if (inside_subquery) return WalkControl::Continue;
      return make_error(fire_refusal(fmt::format("no such column: {}.{}", q, c)));
    }
    const auto& image = is_new ? ctx.new_registers : ctx.old_registers;
    if (!image)
      return make_error(fire_refusal(is_new ? "NEW references are only valid in INSERT and UPDATE triggers"
                                       : "OLD references are only valid in UPDATE and DELETE triggers"));
    uint32_t reg = 0;
    if (auto found = table.get_column(c); found && found->first + 1 < image->size()) {
      reg = found->second->is_rowid_alias() ? image->back() : (*image)[found->first];
    } else if (fire_is_rowid_name(c)) {
      reg = image->back();
    } else {
      return make_error(fire_refusal(fmt::format("no such column in {}: {}", is_new ? "NEW" : "OLD", c)));
    }
    e = ast::Expr{ast::Expr::Register{reg}};
    return WalkControl::SkipChildren;
  }));
  return {};
}

// Inside a subquery of the WHEN clause only NEW and OLD are rewritten; other names belong to the
// subquery's own tables.
Result<void> rewrite_select_when(ast::Select& select, const TriggerContext& ctx) {
  auto one = [&](ast::OneSelect& core) -> Result<void> {
    if (auto* v = core.get_if<ast::OneSelect::Values>()) {
      for (auto& row : v->rows)
        for (auto& e : row) TRY(rewrite_expr_when(e, ctx, true));
      return {};
    }
    auto& s = *core.get_if<ast::OneSelect::Select>();
    for (auto& c : s.columns)
      if (auto* e = c.get_if<ast::ResultColumn::Expr>()) TRY(rewrite_expr_when(e->expr, ctx, true));
    if (s.from)
      for (auto& j : s.from->joins)
        if (j.constraint)
          if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) TRY(rewrite_expr_when(on->expr, ctx, true));
    if (s.where_clause) TRY(rewrite_expr_when(*s.where_clause, ctx, true));
    if (s.group_by) {
      for (auto& e : s.group_by->exprs) TRY(rewrite_expr_when(e, ctx, true));
      if (s.group_by->having) TRY(rewrite_expr_when(*s.group_by->having, ctx, true));
    }
    return {};
  };
  if (select.with)
    for (auto& cte : select.with->ctes) TRY(rewrite_select_when(cte.select, ctx));
  TRY(one(select.body.select));
  for (auto& c : select.body.compounds) TRY(one(c.select));
  for (auto& o : select.order_by) TRY(rewrite_expr_when(o.expr, ctx, true));
  if (select.limit) {
    TRY(rewrite_expr_when(select.limit->expr, ctx, true));
    if (select.limit->offset) TRY(rewrite_expr_when(*select.limit->offset, ctx, true));
  }
  return {};
}

// ---- commands ----

ast::QualifiedName body_table_name(const ast::Name& name, const std::optional<std::string>& database_name) {
  ast::QualifiedName q;
  if (database_name) q.db_name = ast::Name::bare(*database_name);
  q.name = name;
  return q;
}

Result<ast::Stmt> command_to_stmt(const ast::TriggerCmd& cmd, SubprogramParams& p,
                                  std::optional<ResolveType> conflict_override,
                                  const std::optional<std::string>& database_name) {
  if (const auto* u = cmd.get_if<ast::TriggerCmd::Update>()) {
    ast::Update upd;
    upd.or_conflict = conflict_override ? conflict_override : u->or_conflict;
    upd.tbl_name = body_table_name(u->tbl_name, database_name);
    upd.sets = u->sets;
    upd.from = u->from;
    upd.where_clause = u->where_clause;
    for (auto& s : upd.sets) TRY(rewrite_expr_body(s.expr, p));
    if (upd.from) TRY(rewrite_from_body(*upd.from, p));
    if (upd.where_clause) TRY(rewrite_expr_body(*upd.where_clause, p));
    return ast::Stmt{ast::Stmt::Update{std::move(upd)}};
  }
  if (const auto* i = cmd.get_if<ast::TriggerCmd::Insert>()) {
    ast::Stmt::Insert ins;
    ins.or_conflict = conflict_override ? conflict_override : i->or_conflict;
    ins.tbl_name = body_table_name(i->tbl_name, database_name);
    ins.columns = i->col_names;
    ast::InsertBody::Select body{i->select, i->upsert};
    TRY(rewrite_select_body(body.select, p));
    for (ast::Upsert* u = body.upsert ? &*body.upsert : nullptr; u != nullptr; u = u->next ? &**u->next : nullptr) {
      if (auto* set = u->do_clause.get_if<ast::UpsertDo::Set>()) {
        for (auto& s : set->sets) TRY(rewrite_expr_body(s.expr, p));
        if (set->where_clause) TRY(rewrite_expr_body(*set->where_clause, p));
      }
      if (u->index && u->index->where_clause) TRY(rewrite_expr_body(*u->index->where_clause, p));
    }
    ins.body = ast::InsertBody{std::move(body)};
    ins.returning = i->returning;
    return ast::Stmt{std::move(ins)};
  }
  if (const auto* d = cmd.get_if<ast::TriggerCmd::Delete>()) {
    ast::Stmt::Delete del;
    del.tbl_name = body_table_name(d->tbl_name, database_name);
    del.where_clause = d->where_clause;
    if (del.where_clause) TRY(rewrite_expr_body(*del.where_clause, p));
    return ast::Stmt{std::move(del)};
  }
  ast::Select select = cmd.get_if<ast::TriggerCmd::Select>()->select;
  TRY(rewrite_select_body(select, p));
  return ast::Stmt{std::move(select)};
}

}  // namespace

size_t trigger_body_depth() { return compiling_triggers.size(); }

SuppressTriggers::SuppressTriggers(size_t db, std::string table_name) {
  suppressed_tables.emplace_back(db, fire_lower(table_name));
}
SuppressTriggers::~SuppressTriggers() { suppressed_tables.pop_back(); }

void merge_databases(ProgramBuilder& program, const ProgramBuilder& sub, const Resolver& resolver) {
  auto version = [&](size_t db) -> uint64_t {
    return db == MAIN_DB_ID ? 0 : resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
  };
  for (size_t db : sub.write_databases().members()) {
    if (!program.write_databases().contains(db)) program.begin_write_on_database(uint32_t(db), version(db));
    program.set_transaction_mode(TransactionMode::Write);
  }
  for (size_t db : sub.read_databases().members()) {
    if (sub.write_databases().contains(db) || program.write_databases().contains(db) ||
        program.read_databases().contains(db))
      continue;
    program.begin_read_on_database(uint32_t(db), version(db));
  }
}

namespace {

// Compiles the trigger's commands into a sub-program and emits its call. Emits nothing for a
// trigger whose body is already being compiled further out.
Result<void> execute_trigger_commands(ProgramBuilder& program, Resolver& resolver,
                                      const std::shared_ptr<const schema::Trigger>& trigger, const TriggerContext& ctx,
                                      const CompilerConnection& connection, size_t db, BranchOffset ignore_target) {
  if (is_compiling(trigger.get())) return {};
  CompilingGuard guard(trigger.get());

  SubprogramParams params;
  params.table = ctx.table.get();
  params.has_new = ctx.new_registers.has_value();
  params.has_old = ctx.old_registers.has_value();
  if (params.has_new) params.new_params.assign(ctx.table->columns.size(), 0);
  if (params.has_old) params.old_params.assign(ctx.table->columns.size(), 0);
  // The body of an attached database's trigger writes that database's tables; a TEMP trigger's body
  // finds its tables by the usual search order, whatever database its table is in.
  std::optional<std::string> database_name;
  if (db >= 2 && !trigger->temporary) database_name = resolver.get_database_name_by_index(db);

  ProgramBuilder::Options options;
  options.cursor_capacity = 1;
  options.insn_capacity = 32;
  options.label_capacity = 2;
  options.trigger = trigger;
  options.is_subprogram = true;
  ProgramBuilder sub(options);
  sub.mvcc = program.mvcc;
  if (ctx.conflict_override) sub.trigger_conflict_override = ctx.conflict_override;

  // The body compiles in a scope of its own: the trigger's database, no cached expressions of the
  // firing program.
  auto saved_scope = std::move(resolver.trigger_scope);
  auto saved_cache = std::move(resolver.expr_to_reg_cache);
  const bool saved_cache_enabled = resolver.expr_to_reg_cache_enabled;
  resolver.trigger_scope = std::make_pair(trigger->name, trigger->temporary ? TEMP_DB_ID : db);
  resolver.expr_to_reg_cache.clear();
  resolver.expr_to_reg_cache_enabled = false;
  auto restore = [&] {
    resolver.trigger_scope = std::move(saved_scope);
    resolver.expr_to_reg_cache = std::move(saved_cache);
    resolver.expr_to_reg_cache_enabled = saved_cache_enabled;
  };

  sub.prologue();
  const BranchOffset body_end = sub.allocate_label();
  if (trigger->when_clause && has_subquery(*trigger->when_clause)) {
    // SELECT 1 WHERE <when>: the body runs only when the query has a row.
    ast::Expr when = *trigger->when_clause;
    auto rewritten = rewrite_expr_body(when, params);
    if (!rewritten) {
      restore();
      return make_error(std::move(rewritten).error());
    }
    const CursorID e = sub.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    sub.emit_insn(insn::OpenEphemeral{.cursor_id = e, .is_table = true});
    auto filled = dml::select_into(sub, resolver, connection, query_of_condition(std::move(when)), e);
    if (!filled) {
      restore();
      return make_error(std::move(filled).error());
    }
    sub.emit_insn(insn::Rewind{.cursor_id = e, .pc_if_empty = body_end});
  }
  for (const ast::TriggerCmd& cmd : trigger->commands) {
    auto stmt = command_to_stmt(cmd, params, ctx.conflict_override, database_name);
    if (!stmt) {
      restore();
      return make_error(std::move(stmt).error());
    }
    const bool is_select = stmt->is<ast::Stmt::Select>();
    auto r = translate_inner(std::move(*stmt), resolver, sub, connection, "trigger subprogram");
    if (!r) {
      restore();
      return make_error(std::move(r).error());
    }
    if (!is_select) sub.emit_insn(insn::ResetCount{});
  }
  restore();
  sub.preassign_label_to_next_insn(body_end);
  sub.epilogue();
  merge_databases(program, sub, resolver);
  auto prepared = std::make_shared<PreparedProgram>(sub.build(true, "trigger subprogram"));

  std::vector<uint32_t> regs(params.next_param - 1, 0);
  auto place = [&](const std::vector<uint32_t>& image, const std::vector<uint32_t>& by_column, uint32_t rowid_param) {
    for (size_t i = 0; i < by_column.size(); ++i)
      if (by_column[i] != 0) regs[by_column[i] - 1] = image[i];
    if (rowid_param != 0) regs[rowid_param - 1] = image.back();
  };
  if (params.has_new) place(*ctx.new_registers, params.new_params, params.new_rowid_param);
  if (params.has_old) place(*ctx.old_registers, params.old_params, params.old_rowid_param);
  program.emit_insn(insn::Program{.param_registers = std::move(regs), .program = Subprogram::Prepared(std::move(prepared)),
                                  .ignore_jump_target = ignore_target});
  return {};
}

}  // namespace

TriggerList get_triggers_including_temp(const Resolver& resolver, size_t db, Event event, TriggerTime time,
                                        const ColumnMask* updated, const BTreeTable& table) {
  TriggerList out;
  if (suppressed(db, table)) return out;
  auto select = [&](const schema::Trigger& t) { return event_matches(t, event, updated, table) && t.time == time; };
  resolver.with_schema(db, [&](const schema::Schema& s) {
    for (auto& t : s.get_triggers_for_table(table.name))
      if (select(*t)) out.push_back(t);
    return 0;
  });
  if (auto temp = temp_schema_for(resolver, db))
    for (auto& t : temp->get_triggers_for_table(table.name))
      if (select(*t) && temp_trigger_targets(*t, *temp, db)) out.push_back(t);
  return out;
}

std::vector<std::string> temp_trigger_names_on(const Resolver& resolver, size_t db, const std::string& table_name) {
  std::vector<std::string> out;
  if (auto temp = temp_schema_for(resolver, db))
    for (auto& t : temp->get_triggers_for_table(table_name))
      if (temp_trigger_targets(*t, *temp, db)) out.push_back(t->name);
  return out;
}

bool has_triggers_including_temp(const Resolver& resolver, size_t db, Event event, const ColumnMask* updated,
                                 const BTreeTable& table) {
  if (suppressed(db, table)) return false;
  const bool own = resolver.with_schema(db, [&](const schema::Schema& s) {
    for (auto& t : s.get_triggers_for_table(table.name))
      if (event_matches(*t, event, updated, table)) return true;
    return false;
  });
  if (own) return true;
  if (auto temp = temp_schema_for(resolver, db))
    for (auto& t : temp->get_triggers_for_table(table.name))
      if (temp_trigger_targets(*t, *temp, db)) return true;
  return false;
}

std::optional<ResolveType> body_conflict_override(const ProgramBuilder& program, std::optional<ResolveType> or_clause) {
  if (program.trigger_conflict_override) return program.trigger_conflict_override;
  if (or_clause && *or_clause != ResolveType::Abort) return or_clause;
  return std::nullopt;
}

Result<void> fire_trigger(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const schema::Trigger>& trigger,
                          const TriggerContext& ctx, const CompilerConnection& connection, size_t db,
                          BranchOffset ignore_target) {
  VANTU_ASSERT(!ctx.new_registers || !ctx.new_registers->empty(), "NEW registers must include rowid");
  VANTU_ASSERT(!ctx.old_registers || !ctx.old_registers->empty(), "OLD registers must include rowid");
  const BTreeTable& table = *ctx.table;

  // Hints of the firing statement are set aside for the length of the firing. In the WHEN clause
  // the image registers carry no column affinity, as in SQLite; only the rowid (and its alias
  // column) reads as an integer.
  auto saved_affinities = std::move(resolver.register_affinities);
  auto saved_collations = std::move(resolver.register_collations);
  resolver.register_affinities.clear();
  resolver.register_collations.clear();
  for (const auto* image : {&ctx.new_registers, &ctx.old_registers}) {
    if (!*image) continue;
    const auto& regs = **image;
    for (size_t i = 0; i + 1 < regs.size() && i < table.columns.size(); ++i)
      if (table.columns[i].is_rowid_alias()) resolver.register_affinities[regs[i]] = Affinity::Integer;
    resolver.register_affinities[regs.back()] = Affinity::Integer;
  }
  auto run = [&]() -> Result<void> {
    if (!trigger->when_clause)
      return execute_trigger_commands(program, resolver, trigger, ctx, connection, db, ignore_target);
    ast::Expr when = *trigger->when_clause;
    // A WHEN with subqueries is tested by the body itself, where NEW and OLD are its parameters.
    if (has_subquery(*trigger->when_clause))
      return execute_trigger_commands(program, resolver, trigger, ctx, connection, db, ignore_target);
    TRY(rewrite_expr_when(when, ctx, false));
    const BranchOffset skip = program.allocate_label();
    const uint32_t reg = program.alloc_register();
    TRY(translate_expr(program, nullptr, when, reg, resolver));
    program.emit_insn(insn::IfNot{.reg = reg, .target_pc = skip, .jump_if_null = true});
    TRY(execute_trigger_commands(program, resolver, trigger, ctx, connection, db, ignore_target));
    program.preassign_label_to_next_insn(skip);
    return {};
  };
  auto r = run();
  resolver.register_affinities = std::move(saved_affinities);
  resolver.register_collations = std::move(saved_collations);
  return r;
}

namespace {

// The image with each custom-typed column decoded into a register of its own, so that NEW.x and
// OLD.x read as the column does in a query.
Result<std::vector<uint32_t>> user_facing_image(ProgramBuilder& program, Resolver& resolver, const BTreeTable& table,
                                                std::vector<uint32_t> image) {
  for (size_t i = 0; i + 1 < image.size() && i < table.columns.size(); ++i) {
    const schema::Column& col = table.columns[i];
    if (col.is_rowid_alias() || col.is_generated() || !column_has_decode(col, table.is_strict, resolver)) continue;
    const uint32_t reg = program.alloc_register();
    TRY(emit_user_facing_column_value(program, image[i], reg, col, table.is_strict, resolver));
    image[i] = reg;
  }
  return image;
}

}  // namespace

Result<void> fire_triggers(ProgramBuilder& program, Resolver& resolver, const TriggerList& triggers,
                           const TriggerContext& ctx, const CompilerConnection& connection, size_t db,
                           BranchOffset ignore_target) {
  if (triggers.empty()) return {};
  // The OLD image always holds the stored row; the NEW image holds stored values once the row is
  // written (AFTER), and the statement's own values before (BEFORE, INSTEAD OF).
  TriggerContext shown = ctx;
  if (shown.old_registers)
    shown.old_registers = TRY(user_facing_image(program, resolver, *ctx.table, std::move(*shown.old_registers)));
  if (shown.new_registers && triggers.front()->time == TriggerTime::After)
    shown.new_registers = TRY(user_facing_image(program, resolver, *ctx.table, std::move(*shown.new_registers)));
  for (const auto& t : triggers) TRY(fire_trigger(program, resolver, t, shown, connection, db, ignore_target));
  return {};
}

}  // namespace vantu::core::trigger
