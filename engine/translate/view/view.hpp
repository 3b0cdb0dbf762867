// CREATE VIEW, CREATE MATERIALIZED VIEW and DROP VIEW, and CREATE/DROP TYPE and DOMAIN: each
// compiles into a short program that writes or deletes schema rows (or rows of the types table),
// has the connection bring its in-memory schema up to date and raises the schema version.
//
// Every refusal is a ParseError raised while compiling, before an instruction is emitted.
// Runs on the preparing thread; keeps no state between statements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/translate/translate.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::view {

// Installs the translators of the view, type and domain statements into `t`.
void register_translators(StatementTranslators& t);

// The stored text of a plain view: "CREATE VIEW name [(a, b)] AS select".
std::string create_view_to_str(const parser::ast::Name& view_name, const std::vector<parser::ast::IndexedColumn>& columns,
                               const parser::ast::Select& select);

// Translators of CREATE/DROP TYPE and DOMAIN (types.cpp).
void register_type_translators(StatementTranslators& t);

}  // namespace vantu::core::view
