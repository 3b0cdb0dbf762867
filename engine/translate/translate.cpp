// Statement translation entry and dispatch (see translate.hpp).
#include "engine/translate/translate.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/translate/dml/dml.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/ddl/sequence.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/translate/view/materialized.hpp"
#include "engine/translate/view/view.hpp"
#include "engine/translate/alter/alter.hpp"
#include "parser/lexer.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

template <class... Kinds>
bool is_one_of(const ast::Stmt& stmt) {
  return (stmt.is<Kinds>() || ...);
}

NerthError translate_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

constexpr std::string_view kCustomTypesOff = "Custom types require --experimental-custom-types flag";

bool from_reads_tables(const ast::FromClause& from);

bool expr_reads_tables(const ast::Expr& e) {
  // A constant, a parameter or a column name holds no subquery: no walk is set up for it.
  if (e.is<ast::Expr::Literal>() || e.is<ast::Expr::Variable>() || e.is<ast::Expr::Id>() || e.is<ast::Expr::Column>() ||
      e.is<ast::Expr::Qualified>())
    return false;
  bool found = false;
  (void)walk_expr(e, [&](const ast::Expr& n) {
    if (found) return WalkControl::SkipChildren;
    if (const auto* s = n.get_if<ast::Expr::Subquery>()) found = select_reads_tables(*s->select);
    else if (const auto* x = n.get_if<ast::Expr::Exists>()) found = select_reads_tables(*x->select);
    else if (const auto* i = n.get_if<ast::Expr::InSelect>()) found = select_reads_tables(*i->rhs);
    else if (n.is<ast::Expr::InTable>()) found = true;
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

bool exprs_read_tables(const std::vector<ast::Expr>& list) {
  for (const auto& e : list)
    if (expr_reads_tables(e)) return true;
  return false;
}

bool sorted_read_tables(const std::vector<ast::SortedColumn>& list) {
  for (const auto& s : list)
    if (expr_reads_tables(s.expr)) return true;
  return false;
}

bool item_reads_tables(const ast::SelectTable& item) {
  if (item.is<ast::SelectTable::Table>() || item.is<ast::SelectTable::TableCall>()) return true;
  if (const auto* s = item.get_if<ast::SelectTable::Select>()) return select_reads_tables(*s->select);
  if (const auto* s = item.get_if<ast::SelectTable::Sub>()) return from_reads_tables(*s->from);
  return false;
}

bool from_reads_tables(const ast::FromClause& from) {
  if (item_reads_tables(from.select)) return true;
  for (const auto& j : from.joins) {
    if (item_reads_tables(j.table)) return true;
    if (j.constraint)
      if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>(); on && expr_reads_tables(on->expr)) return true;
  }
  return false;
}

bool core_reads_tables(const ast::OneSelect& core) {
  if (const auto* v = core.get_if<ast::OneSelect::Values>()) {
    for (const auto& row : v->rows)
      if (exprs_read_tables(row)) return true;
    return false;
  }
  const auto& s = *core.get_if<ast::OneSelect::Select>();
  if (s.from && from_reads_tables(*s.from)) return true;
  for (const auto& c : s.columns)
    if (const auto* e = c.get_if<ast::ResultColumn::Expr>(); e && expr_reads_tables(e->expr)) return true;
  if (s.where_clause && expr_reads_tables(*s.where_clause)) return true;
  if (s.group_by && (exprs_read_tables(s.group_by->exprs) || (s.group_by->having && expr_reads_tables(*s.group_by->having))))
    return true;
  return false;
}

}  // namespace

bool select_reads_tables(const ast::Select& select) {
  if (select.with)
    for (const auto& cte : select.with->ctes)
      if (select_reads_tables(cte.select)) return true;
  if (core_reads_tables(select.body.select)) return true;
  for (const auto& c : select.body.compounds)
    if (core_reads_tables(c.select)) return true;
  if (sorted_read_tables(select.order_by)) return true;
  if (select.limit && (expr_reads_tables(select.limit->expr) || (select.limit->offset && expr_reads_tables(*select.limit->offset))))
    return true;
  return false;
}

namespace {

Result<TranslateOutcome> translate_select_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                     const CompilerConnection& connection, std::string_view) {
  ast::Select& select = *stmt.get_if<ast::Stmt::Select>();
  TranslateOutcome out;
  out.reads_tables = select_reads_tables(select);
  TRY(plan::translate_select(std::move(select), resolver, program, plan::QueryDestination{plan::QueryDestination::ResultRows{}},
                             connection));
  return out;
}

// Parameters are numbered and counted from the statement text as written, the way the parser
// numbers them: "?" takes the next number, "?N" is N, a name keeps the number it first got. A
// parameter inside an expression that folding removed is never compiled, yet it still counts and can
// still be bound.
void register_written_parameters(std::string_view sql, Parameters& params) {
  // A plain scan (find_first_of calls memchr for every byte of the text).
  if (std::none_of(sql.begin(), sql.end(), [](char c) { return c == '?' || c == ':' || c == '@' || c == '$'; })) return;
  parser::Lexer lex(sql);
  uint32_t count = 0;
  std::unordered_map<std::string_view, uint32_t> names;
  for (;;) {
    auto tok = lex.next();
    if (!tok || !tok->has_value()) return;
    if ((*tok)->token_type != parser::TokenType::TK_VARIABLE) continue;
    const std::string_view text = (*tok)->value;
    if (text.empty()) continue;
    uint32_t index = 0;
    if (text == "?") {
      index = ++count;
    } else if (text[0] == '?') {
      auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), index);
      if (ec != std::errc() || end != text.data() + text.size() || index == 0) return;
      count = std::max(count, index);
    } else if (names.contains(text)) {
      continue;
    } else {
      index = ++count;
      names.emplace(text, index);
      if (!params.is_indexed(index)) params.push_named_at(std::string(text), index);
      continue;
    }
    if (!params.is_indexed(index)) params.push_index(index);
  }
}

// The same from the list the parser made as it read the text.
void register_written_parameters(const std::vector<parser::ast::WrittenParameter>& written, Parameters& params) {
  for (const parser::ast::WrittenParameter& p : written) {
    if (params.is_indexed(p.index)) continue;
    if (p.name.empty()) params.push_index(p.index);
    else params.push_named_at(p.name, p.index);
  }
}

}  // namespace

// Whether any database a statement can write (main, temp, an attached one) has a materialized view.
// Without one the upkeep after a row-writing statement emits nothing whatever database its table
// is in, so that database is not even looked up.
bool materialized_views_in_reach(const Resolver& resolver) {
  if (!resolver.main_schema().materialized_views.empty()) return true;
  auto has_views = [](const schema::Schema& s) { return !s.materialized_views.empty(); };
  if (resolver.has_temp_database && resolver.with_schema(TEMP_DB_ID, has_views)) return true;
  if (const ConnectionDatabases* dbs = resolver.databases())
    for (size_t id : dbs->attached_database_ids())
      if (resolver.with_schema(id, has_views)) return true;
  return false;
}

bool is_write_statement(const ast::Stmt& stmt) {
  using S = ast::Stmt;
  return is_one_of<S::AlterTable, S::Analyze, S::CreateIndex, S::CreateTable, S::CreateTrigger, S::CreateView,
                   S::CreateMaterializedView, S::CreateVirtualTable, S::CreateType, S::CreateDomain, S::Delete,
                   S::DropIndex, S::DropTable, S::DropTrigger, S::DropView, S::DropType, S::DropDomain, S::Insert,
                   S::Update, S::Optimize, S::CreateSequence, S::DropSequence>(stmt);
}

bool counts_changes(const ast::Stmt& stmt) {
  using S = ast::Stmt;
  return is_one_of<S::CreateIndex, S::Delete, S::Insert, S::Update>(stmt);
}

std::string_view statement_kind_name(const ast::Stmt& stmt) {
  static constexpr std::array<std::string_view, kStatementKinds> names = {
      "ALTER TABLE", "ANALYZE", "ATTACH", "BEGIN", "COMMIT", "CREATE INDEX", "CREATE TABLE", "CREATE TRIGGER",
      "CREATE VIEW", "CREATE MATERIALIZED VIEW", "CREATE VIRTUAL TABLE", "CREATE TYPE", "CREATE DOMAIN",
      "DELETE", "DETACH", "DROP INDEX", "DROP TABLE", "DROP TRIGGER", "DROP VIEW", "DROP TYPE", "DROP DOMAIN",
      "INSERT", "PRAGMA", "REINDEX", "RELEASE", "ROLLBACK", "SAVEPOINT", "SELECT", "UPDATE", "VACUUM",
      "OPTIMIZE", "CREATE SEQUENCE", "DROP SEQUENCE"};
  return names[stmt.node.index()];
}

std::optional<CaptureDataChangesInfo> program_capture_data_changes(const CompilerConnection& connection) {
  if (connection.is_mvcc_bootstrap_connection) return std::nullopt;
  return connection.capture_data_changes;
}

const StatementTranslators& default_statement_translators() {
  static const StatementTranslators table = [] {
    StatementTranslators t;
    t.set<ast::Stmt::Select>(translate_select_statement);
    t.set<ast::Stmt::Insert>(dml::translate_insert_statement);
    t.set<ast::Stmt::Delete>(dml::translate_delete_statement);
    t.set<ast::Stmt::Update>(dml::translate_update_statement);
    ddl::register_translators(t);
    ddl::register_sequence_translators(t);
    trigger::register_translators(t);
    view::register_translators(t);
    alter::register_translators(t);
    return t;
  }();
  return table;
}

namespace {

// The refusals of statements the connection's settings forbid here, in the order they are told.
// None applies to a SELECT, which does not call this.
[[gnu::noinline]] Result<void> check_statement_allowed(const ast::Stmt& stmt, const CompilerConnection& connection,
                                                       bool writes) {
  using S = ast::Stmt;
  // Read each setting once.
  const bool query_only = connection.query_only;
  const bool require_where = connection.require_where;

  if (stmt.is<S::Vacuum>() && query_only) return make_error(translate_refusal("Cannot execute VACUUM in query_only mode"));
  if (writes && query_only) return make_error(translate_refusal("Cannot execute write statement in query_only mode"));

  if (is_one_of<S::CreateType, S::CreateDomain, S::DropType, S::DropDomain>(stmt) &&
      !connection.custom_types_enabled)
    return make_error(translate_refusal(std::string(kCustomTypesOff)));
  if (const auto* del = stmt.get_if<S::Delete>()) {
    if (!del->order_by.empty()) return make_error(translate_refusal("ORDER BY clause is not supported in DELETE"));
    if (!del->where_clause && require_where)
      return make_error(translate_refusal(
          "DELETE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled"));
  }
  if (const auto* upd = stmt.get_if<S::Update>(); upd && !upd->where_clause && require_where)
    return make_error(
        translate_refusal("UPDATE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled"));
  if (stmt.is<S::Pragma>()) return make_error(translate_refusal("PRAGMA statement cannot be evaluated in a nested context"));
  return {};
}

}  // namespace

Result<void> translate_inner(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                             const CompilerConnection& connection, std::string_view input) {
  using S = ast::Stmt;
  // A SELECT writes nothing and no setting refuses it: it skips the checks.
  const bool is_select = stmt.is<S::Select>();
  const bool writes = !is_select && is_write_statement(stmt);
  if (!is_select) TRY(check_statement_allowed(stmt, connection, writes));

  const StatementTranslators& translators =
      connection.translators != nullptr ? *connection.translators : default_statement_translators();
  const StatementTranslator& translator = translators.by_kind[stmt.node.index()];
  if (!translator)
    return make_error(translate_refusal(fmt::format("{} statements are not supported yet", statement_kind_name(stmt))));

  // The table a row-writing statement writes, whose materialized views follow it (kept only when
  // some database has a view to keep up).
  std::optional<ast::QualifiedName> written;
  if (is_one_of<S::Insert, S::Delete, S::Update>(stmt) && materialized_views_in_reach(resolver)) {
    if (const auto* ins = stmt.get_if<S::Insert>()) written = ins->tbl_name;
    else if (const auto* del = stmt.get_if<S::Delete>()) written = del->tbl_name;
    else if (const auto* upd = stmt.get_if<S::Update>()) written = upd->tbl_name;
  }
  TranslateOutcome outcome = TRY(translator(std::move(stmt), resolver, program, connection, input));
  if (written) {
    auto db = written->db_name ? resolver.resolve_database_id(*written)
                               : resolver.resolve_existing_table_database_id(written->name.value);
    if (db) TRY(view::emit_materialized_view_upkeep(program, resolver, connection, *db, written->name.value));
  }

  if (writes) {
    // Write on main unless the translator began writing another database (a write to an attached
    // file alone leaves main unlocked, so that file may be main's own file under another name); no
    // schema cookie is recorded here (a translator that began the write itself keeps its cookie).
    if (program.write_databases().empty()) program.begin_write_on_database(MAIN_DB_ID, 0);
    program.set_transaction_mode(TransactionMode::Write);
  } else if (is_select && outcome.reads_tables) {
    if (!program.read_databases().contains(MAIN_DB_ID)) program.begin_read_on_database(MAIN_DB_ID, 0);
    if (program.transaction_mode() == TransactionMode::None) program.set_transaction_mode(TransactionMode::Read);
  }
  return {};
}

Result<Program> translate(const schema::Schema& schema, ast::Stmt&& stmt, std::shared_ptr<Pager> pager,
                          const CompilerConnection& connection, const SymbolTable& syms, QueryMode query_mode,
                          std::string_view input, const std::vector<parser::ast::WrittenParameter>* written) {
  const bool change_cnt_on = counts_changes(stmt);

  ProgramBuilder::Options options;
  options.query_mode = query_mode;
  // Room for a short statement's whole program: the planner's estimate then reserves nothing more.
  options.cursor_capacity = 4;
  options.insn_capacity = 64;
  options.label_capacity = 16;
  ProgramBuilder builder(options);
  ProgramBuilder* const program = &builder;
  program->mvcc = connection.has_mv_store;
  program->prologue();

  Resolver resolver(schema, connection.databases, &syms, connection.custom_types_enabled,
                    !connection.double_quoted_strings);

  if (auto* pragma = stmt.get_if<ast::Stmt::Pragma>()) {
    const StatementTranslators& translators =
        connection.translators != nullptr ? *connection.translators : default_statement_translators();
    if (!translators.pragma)
      return make_error(translate_refusal(fmt::format("{} statements are not supported yet", statement_kind_name(stmt))));
    TRY(translators.pragma(std::move(*pragma), resolver, std::move(pager), connection, *program));
  } else {
    pager.reset();
    TRY(translate_inner(std::move(stmt), resolver, *program, connection, input));
  }
  if (written) register_written_parameters(*written, program->parameters());
  else register_written_parameters(input, program->parameters());

  program->epilogue();
  return program->build_program(connection.counters, change_cnt_on, input);
}

}  // namespace vantu::core
