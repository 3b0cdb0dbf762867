// CREATE INDEX ... USING method (and CREATE INDEX with WITH parameters), and dropping the storage
// of an index whose method keeps its own.
#pragma once

#include "engine/translate/translate.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::schema {
struct Index;
}

namespace vantu::core::ddl {

Result<TranslateOutcome> translate_create_method_index(parser::ast::Stmt::CreateIndex&& stmt, Resolver& resolver,
                                                       ProgramBuilder& program, const CompilerConnection& connection);
// OPTIMIZE INDEX [name]: asks the named index's method (or every index method) to optimise its storage.
Result<TranslateOutcome> translate_optimize_index(parser::ast::Stmt::Optimize&& stmt, Resolver& resolver,
                                                  ProgramBuilder& program, const CompilerConnection& connection);
// Emits IndexMethodDestroy on a fresh cursor for `index` (an index with a method cursor).
void emit_method_index_destroy(ProgramBuilder& program, uint32_t db, const std::shared_ptr<const schema::Index>& index);

}  // namespace vantu::core::ddl
