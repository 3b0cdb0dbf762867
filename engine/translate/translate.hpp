// The door of the SQL compiler: translate turns one parsed statement into a program; translate_inner
// is the dispatch behind it, also used directly by trigger bodies and foreign-key actions.
//
// translate:       builder (query mode, small capacities) -> prologue -> Resolver -> dispatch
//                  (PRAGMA to the pragma translator, everything else to translate_inner)
//                  -> epilogue -> build; an error discards builder and resolver.
// translate_inner: refusals of the connection's settings, in this order:
//                    1. VACUUM under query_only
//                    2. any write statement under query_only
//                    3. the statement kind's own refusals (custom types off, DELETE ORDER BY,
//                       DELETE/UPDATE without WHERE under require_where, nested PRAGMA)
//                  then the translator of the statement's kind, then the transaction the
//                  program needs (Write on main for write kinds, Read on main for a SELECT that
//                  reads tables).
//
// Invariants:
//   1. A refused statement emits nothing into the builder.
//   2. A failed translation marks no transaction.
// Runs on the thread that prepares the statement; the connection's settings are read once each,
// from the CompilerConnection the caller filled for this compilation.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/capture_info.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/builder.hpp"
#include "engine/vdbe/program.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {


// What one translator call reports back to the dispatch.
struct TranslateOutcome {
  // A SELECT: it reads tables, at any depth (a table in FROM, in a CTE or in an expression
  // subquery), so the program needs a read transaction on main.
  bool reads_tables = false;
};

struct CompilerConnection;
class ConnectionSettings;

// The translator of one statement kind: compiles the statement (moved in) into the builder.
using StatementTranslator = std::function<Result<TranslateOutcome>(
    parser::ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection& connection,
    std::string_view input)>;
// The PRAGMA translator: the pragma, the pager (only PRAGMA uses it), the resolver and the builder.
using PragmaTranslator = std::function<Result<void>(parser::ast::Stmt::Pragma&& pragma, Resolver& resolver,
                                                    std::shared_ptr<Pager> pager, const CompilerConnection& connection,
                                                    ProgramBuilder& program)>;

inline constexpr size_t kStatementKinds = std::variant_size_v<decltype(parser::ast::Stmt::node)>;

// The translators of the statement kinds, by the index of the kind in Stmt's variant. An empty
// entry is a statement the compiler cannot translate yet.
struct StatementTranslators {
  std::array<StatementTranslator, kStatementKinds> by_kind{};
  PragmaTranslator pragma{};

  template <class Kind>
  void set(StatementTranslator t) {
    by_kind[variant_index<Kind>()] = std::move(t);
  }
  template <class Kind, size_t I = 0>
  static constexpr size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, decltype(parser::ast::Stmt::node)>, Kind>)
      return I;
    else
      return variant_index<Kind, I + 1>();
  }
};

// The compiler's own translators.
const StatementTranslators& default_statement_translators();

// What the compiler reads of the connection preparing a statement. The connection fills one per
// compilation, reading each of its settings once (atomic loads, the change-capture setting under its
// read lock).
struct CompilerConnection {
  // The connection's state shared with its programs; moves into the built program.
  std::shared_ptr<ConnectionCounters> counters;
  // Temp and attached databases; null: none.
  const ConnectionDatabases* databases = nullptr;
  // The change-capture setting, when one is set.
  std::optional<CaptureDataChangesInfo> capture_data_changes;
  bool is_mvcc_bootstrap_connection = false;
  // The database has a multi-version store at this moment.
  bool has_mv_store = false;
  // The attached databases (by index) that have a multi-version store at this moment.
  std::vector<size_t> attached_mv_store_dbs;
  // Database `db` (main, temp or attached) runs in MVCC journal mode.
  bool has_mv_store_for(size_t db) const {
    if (db == 0) return has_mv_store;
    return std::find(attached_mv_store_dbs.begin(), attached_mv_store_dbs.end(), db) != attached_mv_store_dbs.end();
  }
  // The database's custom-types option, fixed when the database was opened.
  bool custom_types_enabled = false;
  // The database's materialized-views option, fixed when the database was opened.
  bool views_enabled = false;
  // CREATE TABLE may declare generated columns (the database's "generated_columns" option; the
  // main schema carries the same switch for the loader).
  bool generated_columns_enabled = false;
  // CREATE TABLE ... WITHOUT ROWID is allowed (the database's "without_rowid" option).
  bool without_rowid_enabled = false;
  // CREATE INDEX ... USING is allowed (the database's "index_method" option).
  bool index_method_enabled = false;
  // Double-quoted identifiers that name no column may be read as string literals (on for every
  // connection as opened).
  bool double_quoted_strings = true;
  bool query_only = false;
  bool require_where = false;
  // ATTACH and DETACH are allowed (the database's "attach" option).
  bool attach_enabled = false;
  // Plain VACUUM is allowed (the database's "vacuum" option); the multi-process log is on.
  bool vacuum_enabled = false;
  // PRAGMA auto_vacuum may set a mode (the database's "autovacuum" option).
  bool autovacuum_enabled = false;
  bool multiprocess_wal = false;
  // The connection's settings that PRAGMA reads and changes; null: none (the pragmas answer with
  // defaults and their assignments change nothing).
  ConnectionSettings* settings = nullptr;
  // The translators to dispatch to; null: default_statement_translators().
  const StatementTranslators* translators = nullptr;
  // Whether the materialized view `name` of this SELECT can be kept from recorded row changes (its
  // circuit compiles against `schema`); null: no view is.
  std::function<bool(std::string_view name, const parser::ast::Select& select, const schema::Schema& schema)>
      incremental_view_compiles;
};

// The program of one statement. `input` is the statement's SQL text as written; it becomes the
// program's SQL text. The tree is the translator's to take apart. `written` lists the parameters
// as the parser read them from `input`; without it they are read from the text again.
Result<Program> translate(const schema::Schema& schema, parser::ast::Stmt&& stmt, std::shared_ptr<Pager> pager,
                          const CompilerConnection& connection, const SymbolTable& syms, QueryMode query_mode,
                          std::string_view input,
                          const std::vector<parser::ast::WrittenParameter>* written = nullptr);

// The dispatch: refusals, the statement kind's translator, the transaction the program needs. The
// program is left in `program`; its opening and closing are the caller's.
Result<void> translate_inner(parser::ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                             const CompilerConnection& connection, std::string_view input);

// The statement kinds that write: refused under query_only, marked Write on the main database.
bool is_write_statement(const parser::ast::Stmt& stmt);
// The statement kinds whose programs count the rows they change.
bool counts_changes(const parser::ast::Stmt& stmt);
// The statement kind as SQL words ("CREATE TABLE", "SELECT").
std::string_view statement_kind_name(const parser::ast::Stmt& stmt);
// Whether a SELECT reads any table, at any depth: a table in a FROM clause, in a CTE or in an
// expression subquery (IN table included).
bool select_reads_tables(const parser::ast::Select& select);
// Whether any database a statement can write (main, temp, an attached one) has a materialized view.
bool materialized_views_in_reach(const Resolver& resolver);
// The change-capture setting a program compiled on this connection carries.
std::optional<CaptureDataChangesInfo> program_capture_data_changes(const CompilerConnection& connection);

}  // namespace vantu::core
