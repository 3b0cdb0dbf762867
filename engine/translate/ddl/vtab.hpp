// CREATE VIRTUAL TABLE and the dropping of a virtual table (see vtab.cpp).
#pragma once

#include <string>
#include <string_view>

#include "engine/ext/vtab.hpp"
#include "engine/translate/translate.hpp"

namespace vantu::core::ddl {

// The sqlite_schema text of a CREATE VIRTUAL TABLE statement over `module`.
std::string create_vtable_body_to_str(const parser::ast::CreateVirtualTable& stmt, const vtab::Module& module);

// The program part of DROP TABLE for the virtual table `table` (named `written`) of database `db`.
Result<TranslateOutcome> translate_drop_virtual_table(const schema::VirtualTable& table, std::string_view written,
                                                      size_t db, uint32_t version, ProgramBuilder& program);

void register_vtab_translators(StatementTranslators& t);

}  // namespace vantu::core::ddl
