// Statement translation entry and dispatch (see translate.hpp).
#include "engine/translate/translate.hpp"

#include <fmt/format.h>

namespace vantu::core {

namespace ast = parser::ast;

namespace {

template <class... Kinds>
bool is_one_of(const ast::Stmt& stmt) {
  return (stmt.is<Kinds>() || ...);
}

NerthError refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

constexpr std::string_view kCustomTypesOff = "Custom types require --experimental-custom-types flag";

}  // namespace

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
    return t;
  }();
  return table;
}

Result<void> translate_inner(ast::Stmt stmt, Resolver& resolver, ProgramBuilder& program,
                             const CompilerConnection& connection, std::string_view input) {
  using S = ast::Stmt;
  // Read each setting once.
  const bool query_only = connection.query_only;
  const bool require_where = connection.require_where;

  if (stmt.is<S::Vacuum>() && query_only) return make_error(refusal("Cannot execute VACUUM in query_only mode"));
  const bool writes = is_write_statement(stmt);
  if (writes && query_only) return make_error(refusal("Cannot execute write statement in query_only mode"));

  if (is_one_of<S::CreateType, S::CreateDomain, S::DropType, S::DropDomain>(stmt) &&
      !connection.custom_types_enabled)
    return make_error(refusal(std::string(kCustomTypesOff)));
  if (const auto* del = stmt.get_if<S::Delete>()) {
    if (!del->order_by.empty()) return make_error(refusal("ORDER BY clause is not supported in DELETE"));
    if (!del->where_clause && require_where)
      return make_error(refusal(
          "DELETE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled"));
  }
  if (const auto* upd = stmt.get_if<S::Update>(); upd && !upd->where_clause && require_where)
    return make_error(
        refusal("UPDATE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled"));
  if (stmt.is<S::Pragma>()) return make_error(refusal("PRAGMA statement cannot be evaluated in a nested context"));

  const StatementTranslators& translators =
      connection.translators != nullptr ? *connection.translators : default_statement_translators();
  const StatementTranslator& translator = translators.by_kind[stmt.node.index()];
  if (!translator)
    return make_error(refusal(fmt::format("{} statements are not supported yet", statement_kind_name(stmt))));

  const bool is_select = stmt.is<S::Select>();
  TranslateOutcome outcome = TRY(translator(std::move(stmt), resolver, program, connection, input));

  if (writes) {
    // Write on main whatever the mode was; no schema cookie is recorded here (a translator that
    // began the write itself keeps the cookie it recorded).
    if (!program.write_databases().contains(MAIN_DB_ID)) program.begin_write_on_database(MAIN_DB_ID, 0);
    program.set_transaction_mode(TransactionMode::Write);
  } else if (is_select && outcome.reads_tables) {
    if (!program.read_databases().contains(MAIN_DB_ID)) program.begin_read_on_database(MAIN_DB_ID, 0);
    if (program.transaction_mode() == TransactionMode::None) program.set_transaction_mode(TransactionMode::Read);
  }
  return {};
}

Result<Program> translate(const schema::Schema& schema, ast::Stmt stmt, std::shared_ptr<Pager> pager,
                          const CompilerConnection& connection, const SymbolTable& syms, QueryMode query_mode,
                          std::string_view input) {
  const bool change_cnt_on = counts_changes(stmt);

  ProgramBuilder::Options options;
  options.query_mode = query_mode;
  options.cursor_capacity = 1;
  options.insn_capacity = 32;
  options.label_capacity = 2;
  auto program = std::make_unique<ProgramBuilder>(options);
  program->mvcc = connection.has_mv_store;
  program->prologue();

  Resolver resolver(schema, connection.databases, &syms, connection.custom_types_enabled,
                    !connection.double_quoted_strings);

  if (auto* pragma = stmt.get_if<ast::Stmt::Pragma>()) {
    const StatementTranslators& translators =
        connection.translators != nullptr ? *connection.translators : default_statement_translators();
    if (!translators.pragma)
      return make_error(refusal(fmt::format("{} statements are not supported yet", statement_kind_name(stmt))));
    TRY(translators.pragma(std::move(*pragma), resolver, std::move(pager), connection, *program));
  } else {
    pager.reset();
    TRY(translate_inner(std::move(stmt), resolver, *program, connection, input));
  }

  program->epilogue();
  return program->build_program(connection.counters, change_cnt_on, std::string(input));
}

}  // namespace vantu::core
