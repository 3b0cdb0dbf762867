// BEGIN, COMMIT/END, ROLLBACK [TO], SAVEPOINT and RELEASE: programs of transaction-control
// instructions only (and, under change capture, the commit row of COMMIT). Whether a transaction is open or a savepoint exists is decided when the
// program runs; none of these programs marks a database read or written.
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/dml/capture.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

// BEGIN IMMEDIATE / EXCLUSIVE / CONCURRENT take the write lock of every database at once: main,
// temp, then the attached ones by ascending id. CONCURRENT begins the attached databases (in MVCC
// mode, as main is) concurrently too; the temporary database never runs in MVCC mode.
Result<void> translate_begin(const ast::Stmt::Begin& begin, Resolver& resolver, ProgramBuilder& program) {
  using T = ast::TransactionType;
  if (begin.typ && *begin.typ != T::Deferred) {
    const bool concurrent = *begin.typ == T::Concurrent;
    program.emit_insn(insn::Transaction{.db = 0,
                                        .tx_mode = concurrent ? TransactionMode::Concurrent : TransactionMode::Write,
                                        .schema_cookie = resolver.main_schema().schema_version});
    // The temp database is locked only on a connection that has one.
    if (resolver.has_temp_database)
      program.emit_insn(insn::Transaction{.db = 1,
                                          .tx_mode = TransactionMode::Write,
                                          .schema_cookie = resolver.cached_non_main_schema(1)->schema_version});
    const BitSet attached = TRY(resolver.attached_database_ids_in_search_order());
    for (size_t id : attached.members()) {
      program.emit_insn(insn::Transaction{.db = uint32_t(id),
                                          .tx_mode = concurrent ? TransactionMode::Concurrent : TransactionMode::Write,
                                          .schema_cookie = resolver.cached_non_main_schema(id)->schema_version});
    }
  }
  program.emit_insn(insn::AutoCommit{.auto_commit = false, .rollback = false});
  return {};
}

}  // namespace

std::string normalized_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

void register_transaction_translators(StatementTranslators& t) {
  using S = ast::Stmt;
  t.set<S::Begin>([](S&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                     std::string_view) -> Result<TranslateOutcome> {
    TRY(translate_begin(*stmt.get_if<S::Begin>(), resolver, program));
    return TranslateOutcome{};
  });
  t.set<S::Commit>([](S&&, Resolver& resolver, ProgramBuilder& program, const CompilerConnection& connection,
                      std::string_view) -> Result<TranslateOutcome> {
    // A transaction that captured changes ends its capture rows with a commit row.
    TRY(dml::emit_capture_explicit_commit(program, resolver, connection));
    program.emit_insn(insn::AutoCommit{.auto_commit = true, .rollback = false});
    return TranslateOutcome{};
  });
  t.set<S::Rollback>([](S&& stmt, Resolver&, ProgramBuilder& program, const CompilerConnection&,
                        std::string_view) -> Result<TranslateOutcome> {
    const auto& rb = *stmt.get_if<S::Rollback>();
    if (rb.savepoint_name) {
      program.emit_insn(insn::Savepoint{.op = SavepointOp::RollbackTo, .name = normalized_name(rb.savepoint_name->value)});
    } else {
      program.emit_insn(insn::AutoCommit{.auto_commit = true, .rollback = true});
      program.rollback = true;
    }
    return TranslateOutcome{};
  });
  t.set<S::Savepoint>([](S&& stmt, Resolver&, ProgramBuilder& program, const CompilerConnection&,
                         std::string_view) -> Result<TranslateOutcome> {
    program.emit_insn(insn::Savepoint{.op = SavepointOp::Begin, .name = normalized_name(stmt.get_if<S::Savepoint>()->name.value)});
    return TranslateOutcome{};
  });
  t.set<S::Release>([](S&& stmt, Resolver&, ProgramBuilder& program, const CompilerConnection&,
                       std::string_view) -> Result<TranslateOutcome> {
    program.emit_insn(insn::Savepoint{.op = SavepointOp::Release, .name = normalized_name(stmt.get_if<S::Release>()->name.value)});
    return TranslateOutcome{};
  });
}

}  // namespace vantu::core::ddl
