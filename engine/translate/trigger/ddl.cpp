// CREATE TRIGGER and DROP TRIGGER: the sqlite_schema row of a trigger and the program that writes
// or deletes it. The body and the WHEN clause are stored, not compiled: they are checked only for
// tables qualified with another database than the trigger's (a temp trigger may name any).
#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::trigger {

namespace ast = parser::ast;

namespace {

NerthError ddl_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

uint32_t ddl_schema_version_of(const Resolver& resolver, size_t db) {
  return resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
}

// Refuses table names qualified with another database than the trigger's.
class CrossDbCheck {
 public:
  CrossDbCheck(const Resolver& resolver, std::string trigger_name, size_t db)
      : resolver_(resolver), trigger_name_(std::move(trigger_name)), db_(db) {}

  Result<void> table(const ast::QualifiedName& name) const {
    if (!name.db_name) return {};
    const size_t d = TRY(resolver_.resolve_database_id(name));
    if (d != db_)
      return make_error(ddl_refusal(
          fmt::format("trigger {} cannot reference objects in database {}", trigger_name_, name.db_name->value)));
    return {};
  }

  Result<void> expr(const ast::Expr& e) const {
    TRY(walk_expr(e, [&](const ast::Expr& n) -> Result<WalkControl> {
      if (const auto* s = n.get_if<ast::Expr::Subquery>()) TRY(select(*s->select));
      else if (const auto* x = n.get_if<ast::Expr::Exists>()) TRY(select(*x->select));
      else if (const auto* i = n.get_if<ast::Expr::InSelect>()) TRY(select(*i->rhs));
      return WalkControl::Continue;
    }));
    return {};
  }

  Result<void> select(const ast::Select& s) const {
    if (s.with)
      for (const auto& cte : s.with->ctes) TRY(select(cte.select));
    TRY(one_select(s.body.select));
    for (const auto& c : s.body.compounds) TRY(one_select(c.select));
    for (const auto& o : s.order_by) TRY(expr(o.expr));
    if (s.limit) {
      TRY(expr(s.limit->expr));
      if (s.limit->offset) TRY(expr(*s.limit->offset));
    }
    return {};
  }

  Result<void> from(const ast::FromClause& f) const {
    TRY(table_ref(f.select));
    for (const auto& j : f.joins) {
      TRY(table_ref(j.table));
      if (j.constraint)
        if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) TRY(expr(on->expr));
    }
    return {};
  }

 private:
  Result<void> one_select(const ast::OneSelect& core) const {
    if (const auto* v = core.get_if<ast::OneSelect::Values>()) {
      for (const auto& row : v->rows)
        for (const auto& e : row) TRY(expr(e));
      return {};
    }
    const auto& s = *core.get_if<ast::OneSelect::Select>();
    for (const auto& c : s.columns)
      if (const auto* e = c.get_if<ast::ResultColumn::Expr>()) TRY(expr(e->expr));
    if (s.from) TRY(from(*s.from));
    if (s.where_clause) TRY(expr(*s.where_clause));
    if (s.group_by) {
      for (const auto& e : s.group_by->exprs) TRY(expr(e));
      if (s.group_by->having) TRY(expr(*s.group_by->having));
    }
    return {};
  }

  Result<void> table_ref(const ast::SelectTable& t) const {
    if (const auto* p = t.get_if<ast::SelectTable::Table>()) return table(p->name);
    if (const auto* c = t.get_if<ast::SelectTable::TableCall>()) {
      TRY(table(c->name));
      for (const auto& a : c->args) TRY(expr(a));
      return {};
    }
    if (const auto* s = t.get_if<ast::SelectTable::Select>()) return select(*s->select);
    if (const auto* s = t.get_if<ast::SelectTable::Sub>()) return from(*s->from);
    return {};
  }

  const Resolver& resolver_;
  std::string trigger_name_;
  size_t db_;
};

Result<void> check_cross_db(const CrossDbCheck& check, const ast::Stmt::CreateTrigger& stmt) {
  if (stmt.when_clause) TRY(check.expr(*stmt.when_clause));
  for (const auto& cmd : stmt.commands) {
    if (const auto* u = cmd.get_if<ast::TriggerCmd::Update>()) {
      for (const auto& s : u->sets) TRY(check.expr(s.expr));
      if (u->from) TRY(check.from(*u->from));
      if (u->where_clause) TRY(check.expr(*u->where_clause));
    } else if (const auto* i = cmd.get_if<ast::TriggerCmd::Insert>()) {
      TRY(check.select(i->select));
    } else if (const auto* d = cmd.get_if<ast::TriggerCmd::Delete>()) {
      if (d->where_clause) TRY(check.expr(*d->where_clause));
    } else if (const auto* s = cmd.get_if<ast::TriggerCmd::Select>()) {
      TRY(check.select(s->select));
    }
  }
  return {};
}

// The databases of the trigger and of its table.
struct TriggerDatabases {
  size_t trigger_db = 0;
  size_t table_db = 0;
};

Result<TriggerDatabases> trigger_databases(const Resolver& resolver, const ast::Stmt::CreateTrigger& stmt,
                                           const std::string& trigger_name) {
  TriggerDatabases d;
  auto cross = [&](const ast::QualifiedName& tbl) {
    return ddl_refusal(fmt::format("trigger {} cannot reference objects in database {}", trigger_name, tbl.db_name->value));
  };
  if (stmt.temporary) {
    d.trigger_db = TEMP_DB_ID;
    d.table_db = stmt.tbl_name.db_name ? TRY(resolver.resolve_database_id(stmt.tbl_name))
                                       : TRY(resolver.resolve_existing_table_database_id(stmt.tbl_name.name.value));
    return d;
  }
  if (stmt.trigger_name.db_name) {
    d.trigger_db = TRY(resolver.resolve_database_id(stmt.trigger_name));
    if (stmt.tbl_name.db_name) {
      d.table_db = TRY(resolver.resolve_database_id(stmt.tbl_name));
      if (d.trigger_db != TEMP_DB_ID && d.table_db != d.trigger_db) return make_error(cross(stmt.tbl_name));
    } else {
      d.table_db = d.trigger_db;
    }
    return d;
  }
  const size_t found = stmt.tbl_name.db_name ? TRY(resolver.resolve_database_id(stmt.tbl_name))
                                             : TRY(resolver.resolve_existing_table_database_id(stmt.tbl_name.name.value));
  d.trigger_db = found == TEMP_DB_ID ? TEMP_DB_ID : MAIN_DB_ID;
  if (stmt.tbl_name.db_name) {
    d.table_db = found;
    if (found != MAIN_DB_ID && found != TEMP_DB_ID) return make_error(cross(stmt.tbl_name));
  } else {
    d.table_db = d.trigger_db;
  }
  return d;
}

Result<TranslateOutcome> translate_create_trigger(ast::Stmt::CreateTrigger&& stmt, Resolver& resolver,
                                                  ProgramBuilder& program) {
  // Both names are stored as typed; lookups fold ASCII case.
  const std::string name = stmt.trigger_name.name.value;
  const std::string table_name = stmt.tbl_name.name.value;
  const std::string lower = ddl::normalized_name(name);  // the name messages give
  const TriggerDatabases dbs = TRY(trigger_databases(resolver, stmt, lower));
  const uint32_t version = ddl_schema_version_of(resolver, dbs.trigger_db);
  program.begin_write_on_database(uint32_t(dbs.trigger_db), version);

  if (dbs.trigger_db != TEMP_DB_ID) TRY(check_cross_db(CrossDbCheck(resolver, lower, dbs.trigger_db), stmt));
  if (schema::Schema::is_system_table(table_name)) return make_error(ddl_refusal("cannot create trigger on system table"));
  const bool exists =
      resolver.with_schema(dbs.trigger_db, [&](const schema::Schema& s) { return s.get_trigger(name) != nullptr; });
  if (exists) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(ddl_refusal(fmt::format("Trigger {} already exists", lower)));
  }
  const auto table = resolver.with_schema(dbs.table_db, [&](const schema::Schema& s) {
    return s.get_table(schema::Schema::normalize_table_lookup_name(table_name));
  });
  if (!table) {
    const bool is_view = resolver.with_schema(dbs.table_db, [&](const schema::Schema& s) {
      return s.get_view(table_name) != nullptr || s.get_materialized_view(table_name) != nullptr;
    });
    if (is_view)
      return make_error(ddl_refusal(fmt::format(
          "cannot create trigger {} on view {}: triggers on views are not supported", name, stmt.tbl_name.name.value)));
    return make_error(ddl_refusal(fmt::format("no such table: {}", ddl::normalized_name(table_name))));
  }
  if (!table->as_btree()) return make_error(ddl_refusal("cannot create triggers on virtual tables"));
  if (stmt.time == ast::TriggerTime::InsteadOf) return make_error(ddl_refusal("INSTEAD OF triggers are not supported yet"));

  program.extend(30, 1, 1);
  const std::string sql = create_trigger_to_sql(stmt);
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(dbs.trigger_db)});
  TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Trigger, name, table_name, 0, sql));
  program.emit_insn(insn::SetCookie{.db = uint32_t(dbs.trigger_db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  program.emit_insn(insn::ParseSchema{
      .db = uint32_t(dbs.trigger_db),
      .where_clause = fmt::format("name = '{}' AND type = 'trigger'", util::escape_single_quotes(name))});
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_drop_trigger(ast::Stmt::DropTrigger&& stmt, Resolver& resolver, ProgramBuilder& program) {
  const std::string name = ddl::normalized_name(stmt.trigger_name.name.value);
  size_t db = MAIN_DB_ID;
  if (stmt.trigger_name.db_name) {
    db = TRY(resolver.resolve_database_id(stmt.trigger_name));
  } else {
    auto has = [&](size_t id) {
      return resolver.with_schema(id, [&](const schema::Schema& s) { return s.get_trigger(name) != nullptr; });
    };
    std::vector<size_t> order;
    if (resolver.has_temp_database) order.push_back(TEMP_DB_ID);
    order.push_back(MAIN_DB_ID);
    for (size_t id : TRY(resolver.attached_database_ids_in_search_order()).members()) order.push_back(id);
    for (size_t id : order)
      if (has(id)) {
        db = id;
        break;
      }
  }
  const uint32_t version = ddl_schema_version_of(resolver, db);
  program.begin_write_on_database(uint32_t(db), version);
  const bool exists = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_trigger(name) != nullptr; });
  if (!exists) {
    if (stmt.if_exists) return TranslateOutcome{};
    return make_error(ddl_refusal(fmt::format("no such trigger: {}", name)));
  }

  program.extend(30, 1, 4);
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  const BranchOffset loop = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  const uint32_t r1 = program.alloc_register(), r2 = program.alloc_register();
  program.emit_insn(insn::Column{.cursor_id = c, .column = 0, .dest = r1, .default_ = std::nullopt});
  program.emit_insn(insn::Column{.cursor_id = c, .column = 1, .dest = r2, .default_ = std::nullopt});
  const uint32_t r3 = program.alloc_register();
  program.emit_insn(insn::String8{.value = "trigger", .dest = r3});
  program.emit_insn(insn::Ne{.lhs = r1, .rhs = r3, .target_pc = next, .flags = CmpInsFlags(), .collation = std::nullopt});
  const uint32_t r4 = program.alloc_register();
  program.emit_insn(insn::String8{.value = name, .dest = r4});
  // Stored names keep the case they were typed in: they match with ASCII case folded.
  program.emit_insn(insn::Ne{.lhs = r2, .rhs = r4, .target_pc = next, .flags = CmpInsFlags(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::Delete{.cursor_id = c, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.emit_insn(insn::Goto{.target_pc = end});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  program.emit_insn(insn::DropTrigger{.db = uint32_t(db), .trigger_name = name});
  return TranslateOutcome{};
}

}  // namespace

std::string create_trigger_to_sql(const ast::Stmt::CreateTrigger& stmt) {
  std::string out = "CREATE";
  if (stmt.temporary) out += " TEMP";
  out += " TRIGGER";
  if (stmt.if_not_exists) out += " IF NOT EXISTS";
  out += " " + stmt.trigger_name.name.as_ident() + " ";
  if (stmt.time) {
    switch (*stmt.time) {
      case ast::TriggerTime::Before: out += "BEFORE "; break;
      case ast::TriggerTime::After: out += "AFTER "; break;
      case ast::TriggerTime::InsteadOf: out += "INSTEAD OF "; break;
    }
  }
  if (stmt.event.is<ast::TriggerEvent::Delete>()) {
    out += "DELETE";
  } else if (stmt.event.is<ast::TriggerEvent::Insert>()) {
    out += "INSERT";
  } else if (stmt.event.is<ast::TriggerEvent::Update>()) {
    out += "UPDATE";
  } else {
    out += "UPDATE OF ";
    const auto& cols = stmt.event.get_if<ast::TriggerEvent::UpdateOf>()->columns;
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? ", " : "") + cols[i].as_ident();
  }
  out += " ON ";
  if (stmt.tbl_name.db_name) out += stmt.tbl_name.db_name->as_ident() + ".";
  out += stmt.tbl_name.name.as_ident();
  if (stmt.for_each_row) out += " FOR EACH ROW";
  if (stmt.when_clause) out += " WHEN " + parser::render::to_sql(*stmt.when_clause);
  out += " BEGIN";
  for (const auto& cmd : stmt.commands) out += " " + parser::render::to_sql(cmd) + ";";
  out += " END";
  return out;
}

void register_translators(StatementTranslators& t) {
  using S = ast::Stmt;
  t.set<S::CreateTrigger>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                             std::string_view) -> Result<TranslateOutcome> {
    return translate_create_trigger(std::move(*stmt.get_if<S::CreateTrigger>()), resolver, program);
  });
  t.set<S::DropTrigger>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                           std::string_view) -> Result<TranslateOutcome> {
    return translate_drop_trigger(std::move(*stmt.get_if<S::DropTrigger>()), resolver, program);
  });
}

}  // namespace vantu::core::trigger
