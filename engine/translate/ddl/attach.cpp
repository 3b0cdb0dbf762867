// ATTACH and DETACH: a call of the internal attach or detach function, which does the work when the
// program runs (the file is opened and checked then, and the name compared with the databases the
// connection has at that moment). Neither program marks a database read or written.
//
// Operands: a bare identifier stands for its text folded to lower case, a string literal for its
// unquoted text, a dotted name for its SQL rendering (ATTACH x.db AS a names the file x.db), and
// anything else is an expression evaluated when the program runs (a parameter, a concatenation).
#include <fmt/format.h>

#include "engine/functions/catalogue.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

Result<void> emit_operand(ProgramBuilder& program, Resolver& resolver, const ast::Expr& e, uint32_t reg) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) {
    program.emit_insn(insn::String8{.value = normalized_name(id->name.value), .dest = reg});
    return {};
  }
  if (const auto* lit = e.get_if<ast::Expr::Literal>(); lit && lit->kind == ast::Literal::Kind::String) {
    program.emit_insn(insn::String8{.value = sanitize_string(lit->text), .dest = reg});
    return {};
  }
  if (e.is<ast::Expr::Qualified>()) {
    program.emit_insn(insn::String8{.value = fmt::format("{}", e), .dest = reg});
    return {};
  }
  TRY(translate_expr(program, nullptr, e, reg, resolver));
  return {};
}

Result<TranslateOutcome> translate_attach(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                          const CompilerConnection& connection, std::string_view) {
  if (!connection.attach_enabled)
    return make_error(NerthError::ParseError("ATTACH is an experimental feature. Enable with --experimental-attach flag"));
  const auto& attach = *stmt.get_if<ast::Stmt::Attach>();
  const uint32_t r = program.alloc_registers(4);
  TRY(emit_operand(program, resolver, attach.expr, r));
  TRY(emit_operand(program, resolver, attach.db_name, r + 1));
  if (attach.key) TRY(translate_expr(program, nullptr, *attach.key, r + 2, resolver));
  else program.emit_insn(insn::Null{.dest = r + 2, .dest_end = std::nullopt});
  program.emit_insn(insn::Function{.constant_mask = 0,
                                   .start_reg = r,
                                   .dest = r + 3,
                                   .func = std::make_shared<const FuncCtx>(
                                       functions::Func::scalar(functions::ScalarFunc::Attach), 3)});
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_detach(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                          const CompilerConnection& connection, std::string_view) {
  if (!connection.attach_enabled)
    return make_error(NerthError::ParseError("DETACH is an experimental feature. Enable with --experimental-attach flag"));
  const auto& detach = *stmt.get_if<ast::Stmt::Detach>();
  const uint32_t r = program.alloc_registers(2);
  TRY(emit_operand(program, resolver, detach.name, r));
  program.emit_insn(insn::Function{.constant_mask = 0,
                                   .start_reg = r,
                                   .dest = r + 1,
                                   .func = std::make_shared<const FuncCtx>(
                                       functions::Func::scalar(functions::ScalarFunc::Detach), 1)});
  return TranslateOutcome{};
}

}  // namespace

void register_attach_translators(StatementTranslators& t) {
  t.set<ast::Stmt::Attach>(translate_attach);
  t.set<ast::Stmt::Detach>(translate_detach);
}

}  // namespace vantu::core::ddl
