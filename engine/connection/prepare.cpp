// Turning SQL text into statements: finding the first command of a text and its own text, running
// the parser on a large enough stack, and the connection's prepare, query, execute
// and pragma_query.
#include <pthread.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/incremental_session.hpp"
#include "engine/connection/settings.hpp"
#include "engine/connection/sql_stack.hpp"
#include "engine/io/io.hpp"
#include "engine/translate/translate.hpp"
#include "engine/util/ascii.hpp"
#include "parser/lexer.hpp"
#include "parser/parser.hpp"
#include "parser/recycle.hpp"
#include "parser/sql_thread.hpp"

namespace vantu::core {

namespace {

constexpr std::string_view kNoStatements = "The supplied SQL string contains no statements";
// SQL texts are addressed with 32-bit offsets in parser errors and statement lengths.
constexpr size_t kMaxSqlLength = (size_t{1} << 32) - 1;

// The program's instructions and settings to edit: in place while nothing else shares them (a
// program just built), else in a copy that replaces them.
PreparedProgram& own_prepared_program(Program& program) {
  if (program.prepared_ptr().use_count() != 1)
    program = Program(std::make_shared<PreparedProgram>(program.prepared()), program.connection_ptr());
  // Every PreparedProgram is made non-const (make_shared<PreparedProgram>); Program only hands it
  // out as const.
  return const_cast<PreparedProgram&>(program.prepared());
}

// The engine's compiler: the statement entry with this connection's settings. It takes the syntax
// tree over: the translator edits it as it goes.
Result<Program> translate_owned_cmd(Connection& conn, parser::ast::Cmd& cmd, std::string_view sql) {
  QueryMode mode = QueryMode::Normal;
  if (std::holds_alternative<parser::ast::Cmd::Explain>(cmd.node)) mode = QueryMode::Explain;
  if (std::holds_alternative<parser::ast::Cmd::ExplainQueryPlan>(cmd.node)) mode = QueryMode::ExplainQueryPlan;
  CompilerConnection cc;
  cc.counters = conn.counters();
  // The database's own flag answers inline for the usual database without a store; only one with a
  // store asks the connection, which may still hold none.
  cc.has_mv_store = conn.mvcc_enabled() && conn.mv_store_for_db(Connection::kMainDb) != nullptr;
  if (cc.has_mv_store)
    for (size_t id : conn.databases()->attached_database_ids())
      if (conn.mv_store_for_db(id)) cc.attached_mv_store_dbs.push_back(id);
  // Read once: the stores into `cc` below would otherwise make each option load the database again.
  const DatabaseOpts& opts = conn.db()->opts();
  cc.custom_types_enabled = opts.custom_types;
  cc.views_enabled = opts.views;
  cc.generated_columns_enabled = opts.generated_columns;
  cc.without_rowid_enabled = opts.without_rowid;
  if (cc.views_enabled) cc.incremental_view_compiles = incremental_view_compiles;
  cc.index_method_enabled = opts.index_method;
  CompilerSettings settings(conn);
  cc.settings = &settings;
  cc.query_only = conn.setting_flag(SettingFlag::QueryOnly);
  cc.require_where = conn.setting_flag(SettingFlag::RequireWhere);
  cc.databases = conn.databases();
  cc.attach_enabled = opts.attach;
  cc.vacuum_enabled = opts.vacuum;
  cc.autovacuum_enabled = opts.autovacuum;
  cc.multiprocess_wal = opts.multiprocess_wal;
  cc.capture_data_changes = conn.capture_data_changes_info();
  const std::shared_ptr<Schema> schema = conn.schema();
  // Only PRAGMA reads the pager: the other statements are handed none (no shared count to raise).
  parser::ast::Stmt& stmt = cmd.stmt();
  std::shared_ptr<Pager> pager = stmt.is<parser::ast::Stmt::Pragma>() ? conn.get_pager() : nullptr;
  const auto& written = cmd.parameters.list;
  // Kept in the result it comes in and returned as is: no move into a program of its own and back.
  Result<Program> program =
      translate(*schema, std::move(stmt), std::move(pager), cc, conn.symbol_table(), mode, sql, written ? &*written : nullptr);
  if (!program) return program;
  // The program was just built where it is shared, and nothing else holds its block yet: it is
  // edited in place. It records the settings generation it was built under, read after the
  // translation (translating a PRAGMA may change a setting).
  PreparedProgram& built = const_cast<PreparedProgram&>(program->prepared());
  built.config_generation = conn.config_generation();
  // The transaction of the main database checks the schema cookie the program was compiled for.
  if (schema->schema_version == 0) return program;
  for (Insn& insn : built.insns)
    if (insn.is<insn::Transaction>() && insn.as<insn::Transaction>().db == 0 && insn.as<insn::Transaction>().schema_cookie == 0)
      insn.as_mut<insn::Transaction>().schema_cookie = schema->schema_version;
  return program;
}

Result<Program> translate_cmd(Connection& conn, const parser::ast::Cmd& cmd, std::string_view sql) {
  parser::ast::Cmd copy = cmd;
  return translate_owned_cmd(conn, copy, sql);
}

Connection::Compile& compiler() {
  static Connection::Compile c = translate_cmd;
  return c;
}

// Whether statements are compiled by the engine's own compiler (tests may set another).
bool& compiler_is_translate() {
  static bool own = true;
  return own;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The stack size of the calling thread (0 when it cannot be read).
size_t current_stack_size() {
  thread_local size_t size = [] {
    size_t s = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
    }
    return s;
  }();
  return size;
}

// Runs `fn(arg)` on a stack of at least SQL_STACK_SIZE bytes: the thread's own when it is that
// large, else the thread's reserved stack, else a thread started for the run. A plain function and
// its argument: no function object is made or called through on the way.
[[gnu::noinline]] Result<void> on_sql_stack_call(void (*fn)(void*), void* arg) {
  if (current_stack_size() >= parser::SQL_STACK_SIZE) {
    fn(arg);
    return {};
  }
  // The thread's reserved stack first: starting a thread per statement costs far more than the
  // statement. A thread only when no stack can be reserved.
  if (run_on_reserved_sql_stack(fn, arg)) return {};
  auto ran = parser::run_on_sql_stack([fn, arg] { fn(arg); });
  if (!ran) return make_error(NerthError::InternalError("cannot start a thread to parse SQL: " + ran.error()));
  return {};
}

// Set while a run on the SQL stack made by this file is under way on this thread: the parse and the
// compile nested in it run straight on, with no further trip to the stack.
thread_local bool in_sql_run = false;

// Runs `fn` on the SQL stack, or in place inside a run already there.
template <class F>
Result<void> run_for_sql(F& fn) {
  if (in_sql_run) {
    fn();
    return {};
  }
  auto run = [&] {
    struct Leave {
      ~Leave() { in_sql_run = false; }
    } leave;
    in_sql_run = true;
    fn();
  };
  return on_sql_stack_call([](void* f) { (*static_cast<decltype(run)*>(f))(); }, &run);
}

struct FirstCommand {
  // Provided, so that a FirstCommand made empty is not zero-filled first (the syntax tree's room
  // is large): the members' own initializers make it empty.
  FirstCommand() {}
  std::optional<parser::ast::Cmd> cmd;
  CommandText text;
};

// The first command of `input` from `start`, with its own text, into `first`, read in place by a
// caller already on the SQL stack. A command ends after its closing semicolons, before the next
// command's first token: the candidate ends are tried in order and the first prefix that parses as
// one whole command is it; without one, the rest of the input is the command (or its parse error).
// The tree is parsed into `first` and moves no further.
Result<void> first_command_here(std::string_view input, size_t start, FirstCommand& first) {
  // Parses the command of `text` straight into `first.cmd`, which holds it only when one was read.
  auto parse = [&](std::string_view text) -> parser::ParseResult<bool> {
    parser::Parser p(text);
    auto r = p.next_cmd_into(first.cmd.emplace());
    if (!r || !*r) first.cmd.reset();
    return r;
  };
  const std::string_view rest = input.substr(start);
  // With no semicolon anywhere in the text there is no candidate end: the whole rest is the
  // command, and the scan for ends below can be skipped.
  if (rest.find(';') == std::string_view::npos) {
    auto r = parse(rest);
    if (!r) return make_error(NerthError::LexerError(r.error()));
    first.text = CommandText{trim(rest), input.size()};
    return {};
  }
  parser::Lexer lex(rest);
  bool in_semis = false;
  size_t semis_end = 0;
  for (;;) {
    const size_t before = lex.offset();
    auto tok = lex.next();
    const bool at_end = !tok.has_value() || !tok->has_value();
    const bool is_semi = !at_end && (*tok)->token_type == parser::TokenType::TK_SEMI;
    const bool is_blank = !at_end && (*tok)->token_type == parser::TokenType::TK_NONE;
    if (is_semi) {
      in_semis = true;
      semis_end = lex.offset();
      continue;
    }
    if (in_semis && !is_blank) {
      // A candidate end: the start of the next token (or the end of the input).
      const size_t end = at_end ? rest.size() : before;
      auto r = parse(rest.substr(0, semis_end));
      if (r && *r) {
        first.text = CommandText{trim(input.substr(start, end)), start + end};
        return {};
      }
      in_semis = false;
    }
    if (at_end) break;
  }
  auto r = parse(rest);
  if (!r) return make_error(NerthError::LexerError(r.error()));
  first.text = CommandText{trim(rest), input.size()};
  return {};
}

// first_command_here, run on the SQL stack.
Result<void> first_command(std::string_view input, size_t start, FirstCommand& first) {
  // Set by the run; no error text is built for the usual case.
  std::optional<Result<void>> out;
  auto run = [&] { out.emplace(first_command_here(input, start, first)); };
  TRY(run_for_sql(run));
  if (!out) return make_error(NerthError::InternalError("parser did not run"));
  return std::move(*out);
}

// Runs a compilation on the SQL stack.
template <class F>
Result<Program> compile_on_sql_stack(F&& compile) {
  if (in_sql_run) return compile();
  std::optional<Result<Program>> out;
  auto run = [&] { out.emplace(compile()); };
  TRY(run_for_sql(run));
  if (!out) return make_error(NerthError::InternalError("compiler did not run"));
  return std::move(*out);
}

}  // namespace

CommandText command_text(std::string_view input, size_t start) {
  FirstCommand first;
  if (!first_command(input, start, first)) return CommandText{{}, input.size()};
  return first.text;
}

Result<void> on_sql_stack(const std::function<void()>& fn) {
  auto call = [](void* f) { (*static_cast<const std::function<void()>*>(f))(); };
  return on_sql_stack_call(call, const_cast<std::function<void()>*>(&fn));
}

void Connection::set_compiler(Compile compile) {
  compiler_is_translate() = !compile;
  compiler() = compile ? std::move(compile) : Compile(translate_cmd);
}

Result<Program> Connection::compile_cmd(parser::ast::Cmd&& cmd, std::string_view sql) {
  maybe_update_schema();
  sync_schema_version_in_txn();
  const Compile& compile = compiler();
  if (!compile) return make_error(NerthError::InternalError("statement compilation is not available"));
  // The engine's compiler consumes the tree (no copy); a second attempt parses the text again.
  const bool own = compiler_is_translate();
  auto run = [&] { return own ? translate_owned_cmd(*this, cmd, sql) : compile(*this, cmd, sql); };
  Result<Program> program = compile_on_sql_stack(run);
  if (!program) {
    const NerthError& e = program.error();
    // A table another connection created after this snapshot was taken: read the schema again and
    // compile once more, outside a transaction only.
    if (!is_missing_table_error(e) || !has_no_open_transaction_state()) return program;
    TRY(maybe_reparse_schema());
    maybe_update_schema();
    if (own) {
      FirstCommand again;
      TRY(first_command(sql, 0, again));
      if (!again.cmd) return program;
      cmd = std::move(*again.cmd);
    }
    program = compile_on_sql_stack(run);
    if (!program) return program;
  }
  // Programs record the settings generation they were built under (the engine's compiler writes it
  // into the program it builds).
  if (own) return program;
  const uint64_t gen = config_generation();
  if (program->prepared().config_generation != gen) own_prepared_program(*program).config_generation = gen;
  return program;
}

Result<Program> Connection::compile_text(std::string_view sql) {
  FirstCommand first;
  TRY(first_command(sql, 0, first));
  if (!first.cmd) return make_error(NerthError::InvalidArgument(std::string(kNoStatements)));
  return compile_cmd(std::move(*first.cmd), first.text.text);
}

Result<Statement> Connection::make_statement(Program program, QueryMode mode, StatementOrigin origin) {
  // Made in the result's own storage: a statement is large, and moving it costs.
  Result<Statement> stmt(std::in_place, std::move(program), pager_, mode);
  adopt_statement(*stmt, origin);
  return stmt;
}

void Connection::adopt_statement(Statement& stmt, StatementOrigin origin) {
  std::shared_ptr<void> token;
  if (origin == StatementOrigin::Internal) {
    // The count is already raised; the token lowers it when the statement goes.
    token = std::shared_ptr<void>(nullptr, [count = internal_statement_count_](void*) { count->fetch_sub(1); });
  }
  stmt.set_owner(std::shared_ptr<StatementOwner>(shared_from_this()), std::move(token));
}

bool Connection::statement_is_stale(const Program& p) {
  return is_closed() || p.prepared().config_generation != config_generation();
}

Result<Program> Connection::reprepare_statement(std::string_view sql) {
  if (is_closed()) return make_error(NerthError::InternalError("Connection closed"));
  refresh_schema_from_shared_for_reprepare();
  TRY(maybe_reparse_schema());
  return compile_text(sql);
}

void Connection::statement_finished(std::string_view sql) {
  // Only ANALYZE refreshes anything; its first seven letters decide, past the leading blanks. Most
  // statements are told apart by their first character.
  if (!sql.empty() && (sql[0] | 0x20) != 'a' && !is_space(static_cast<unsigned char>(sql[0]))) return;
  size_t at = 0;
  while (at < sql.size() && is_space(static_cast<unsigned char>(sql[at]))) ++at;
  if (sql.size() - at < 7 || !eq_ignore_ascii_case(sql.substr(at, 7), "analyze")) return;
  refresh_analyze_stats();
}

Statement Connection::statement_for(Program program, QueryMode mode) { return Statement(std::move(program), pager_, mode); }

Result<Statement> Connection::prepare(std::string_view sql) { return prepare_with_origin(sql, StatementOrigin::User); }

Result<Statement> Connection::prepare_stmt(parser::ast::Stmt stmt) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  parser::ast::Cmd cmd{parser::ast::Cmd::Stmt{std::move(stmt)}};
  maybe_update_schema();
  sync_schema_version_in_txn();
  Result<Program> program = compile_on_sql_stack(
      [&] { return compiler_is_translate() ? translate_owned_cmd(*this, cmd, "<ast>") : compiler()(*this, cmd, "<ast>"); });
  if (!program) return std::unexpected(std::move(program).error());
  return make_statement(std::move(*program), QueryMode::Normal, StatementOrigin::User);
}

Result<Program> Connection::compile_first(std::string_view sql) {
  // Parsing and compiling share one run on the SQL stack: the runs they start inside it run in place.
  // The result is this function's own, returned as it is on every way out (no move of it); the
  // run puts its outcome there.
  Result<Program> out{Program()};
  bool compiled = false;
  auto run = [&] {
    FirstCommand first;
    if (Result<void> parsed = first_command_here(sql, 0, first); !parsed) out = std::unexpected(std::move(parsed).error());
    else if (!first.cmd) out = make_error(NerthError::InvalidArgument(std::string(kNoStatements)));
    else {
      out = compile_cmd(std::move(*first.cmd), first.text.text);
      // The tree is done with: the next statement parsed on this thread reuses its room.
      parser::recycle_tree(*first.cmd);
    }
    compiled = true;
  };
  if (Result<void> ran = run_for_sql(run); !ran) out = std::unexpected(std::move(ran).error());
  else if (!compiled) out = make_error(NerthError::InternalError("compiler did not run"));
  return out;
}

Result<void> Connection::prepare_into(std::string_view sql, std::optional<Statement>& out) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (sql.empty()) return make_error(NerthError::InvalidArgument(std::string(kNoStatements)));
  if (sql.size() > kMaxSqlLength) return make_error(NerthError::TooBig());
  Program program = TRY(compile_first(sql));
  const QueryMode mode = program.prepared().query_mode;
  adopt_statement(out.emplace(std::move(program), pager_, mode), StatementOrigin::User);
  return {};
}

Result<Statement> Connection::prepare_with_origin(std::string_view sql, StatementOrigin origin) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (sql.empty()) return make_error(NerthError::InvalidArgument(std::string(kNoStatements)));
  if (sql.size() > kMaxSqlLength) return make_error(NerthError::TooBig());
  if (origin == StatementOrigin::Internal) internal_statement_count_->fetch_add(1);
  auto attempt = [&]() -> Result<Statement> {
    Program program = TRY(compile_first(sql));
    const QueryMode mode = program.prepared().query_mode;
    return make_statement(std::move(program), mode, origin);
  };
  // A user statement is returned as made, not moved.
  if (origin != StatementOrigin::Internal) return attempt();
  auto r = attempt();
  if (!r) internal_statement_count_->fetch_sub(1);
  return r;
}

Result<std::optional<Statement>> Connection::query(std::string_view sql) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (sql.size() > kMaxSqlLength) return make_error(NerthError::TooBig());
  FirstCommand first;
  TRY(first_command(sql, 0, first));
  if (!first.cmd) return std::optional<Statement>();
  Program program = TRY(compile_cmd(std::move(*first.cmd), first.text.text));
  const QueryMode mode = program.prepared().query_mode;
  return std::optional<Statement>(TRY(make_statement(std::move(program), mode, StatementOrigin::User)));
}

Result<std::optional<std::pair<Statement, size_t>>> Connection::prepare_first(std::string_view sql) {
  using Out = std::optional<std::pair<Statement, size_t>>;
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (sql.size() > kMaxSqlLength) return make_error(NerthError::TooBig());
  FirstCommand first;
  TRY(first_command(sql, 0, first));
  if (!first.cmd) return Out();
  // The rest begins right after the command's first closing semicolon.
  const size_t body_start = size_t(first.text.text.data() - sql.data());
  size_t tail = body_start + first.text.text.size();
  while (tail > body_start && (sql[tail - 1] == ';' || is_space(static_cast<unsigned char>(sql[tail - 1])))) --tail;
  while (tail < first.text.end && sql[tail] != ';') ++tail;
  if (tail < sql.size() && sql[tail] == ';') ++tail;
  Program program = TRY(compile_cmd(std::move(*first.cmd), first.text.text));
  const QueryMode mode = program.prepared().query_mode;
  Statement stmt = TRY(make_statement(std::move(program), mode, StatementOrigin::User));
  return Out(std::pair<Statement, size_t>(std::move(stmt), tail));
}

Result<void> Connection::execute(std::string_view sql) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  if (sql.size() > kMaxSqlLength) return make_error(NerthError::TooBig());
  size_t pos = 0;
  while (pos < sql.size()) {
    FirstCommand first;
    TRY(first_command(sql, pos, first));
    if (!first.cmd) break;
    Program program = TRY(compile_cmd(std::move(*first.cmd), first.text.text));
    const QueryMode mode = program.prepared().query_mode;
    {
      Statement stmt = TRY(make_statement(std::move(program), mode, StatementOrigin::User));
      TRY(run_ignore_rows(stmt, *db_->io()));
    }
    settle_schema_edits();
    if (first.text.end <= pos) break;
    pos = first.text.end;
  }
  return {};
}

Result<std::vector<std::vector<Value>>> Connection::pragma_query(std::string_view body) {
  if (closed_) return make_error(NerthError::InternalError("Connection closed"));
  Statement stmt = TRY(prepare(fmt::format("PRAGMA {}", body)));
  return run_collect_rows(stmt, *db_->io());
}

}  // namespace vantu::core
