// VACUUM [schema] and VACUUM [schema] INTO path: one instruction each. The rebuild itself runs when
// the program runs (Vacuum, VacuumInto); it needs no transaction of the program, so the builder
// marks no database as read or written.
//
// Refusals, in this order, for plain VACUUM: the experimental feature off, the multi-process log on,
// a schema other than main. VACUUM INTO needs only a non-empty string path; the handler checks the
// schema name and the destination.
#include <fmt/format.h>

#include "engine/translate/ddl/ddl.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::ddl {
namespace {

namespace ast = parser::ast;

NerthError vacuum_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

// The text of a quoted SQL literal: the enclosing quotes dropped and doubled inner quotes undone,
// so that 'a''b.db' names the file a'b.db.
std::string unquote(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    const char q = text.front();
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      out.push_back(text[i]);
      if (text[i] == q && i + 2 < text.size() && text[i + 1] == q) ++i;
    }
    return out;
  }
  return std::string(text);
}

Result<std::string> into_path(const ast::Expr& e) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) return id->name.value;
  const auto* lit = e.get_if<ast::Expr::Literal>();
  if (!lit || lit->kind != ast::Literal::Kind::String)
    return make_error(vacuum_refusal("VACUUM INTO requires a string literal path"));
  std::string path = unquote(lit->text);
  // A literal holding a double-quoted text ('"x.db"') names the text inside those quotes.
  path = unquote(path);
  if (path.empty()) return make_error(vacuum_refusal("VACUUM INTO path cannot be empty"));
  return path;
}

Result<TranslateOutcome> translate_vacuum(ast::Stmt&& stmt, Resolver&, ProgramBuilder& program,
                                          const CompilerConnection& connection, std::string_view) {
  const auto& v = *stmt.get_if<ast::Stmt::Vacuum>();
  const std::string schema = v.name ? v.name->value : std::string("main");
  if (v.into) {
    std::string path = TRY(into_path(*v.into));
    program.emit_insn(insn::VacuumInto{.schema_name = schema, .dest_path = std::move(path)});
    return TranslateOutcome{};
  }
  if (!connection.vacuum_enabled)
    return make_error(vacuum_refusal("VACUUM is an experimental feature. Enable with --experimental-vacuum flag"));
  if (connection.multiprocess_wal)
    return make_error(vacuum_refusal("VACUUM is incompatible with experimental multiprocess WAL"));
  if (!eq_ignore_ascii_case(schema, "main"))
    return make_error(vacuum_refusal(
        fmt::format("VACUUM is only supported for the main database; schema '{}' is not supported yet", schema)));
  program.emit_insn(insn::Vacuum{.db = 0});
  return TranslateOutcome{};
}

}  // namespace

void register_vacuum_translator(StatementTranslators& t) { t.set<ast::Stmt::Vacuum>(translate_vacuum); }

}  // namespace vantu::core::ddl
