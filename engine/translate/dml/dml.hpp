// INSERT, UPDATE and DELETE: the translators of the statements that change table rows.
//
// Every statement reads its rows before it writes any:
//   INSERT  the row source (VALUES rows or a SELECT) is copied into an ephemeral table first, so a
//           source that reads the target sees the table as it was before the statement;
//   DELETE  the rowids of the rows to delete are collected into a row set first;
//   UPDATE  the rowid and the new values of every row to change are collected into an ephemeral
//           table first (the write set), then written row by row.
// Then, per row: key generation or check, column affinities, NOT NULL, PRIMARY KEY and UNIQUE
// probes with the conflict resolution (ROLLBACK, ABORT, FAIL, IGNORE, REPLACE), index maintenance
// and the row write. AUTOINCREMENT tables keep their sqlite_sequence row current.
//
// Compile time only, on the preparing thread.
#pragma once

#include <string_view>

#include "engine/translate/translate.hpp"

namespace vantu::core::schema {
struct VirtualTable;
}

namespace vantu::core::dml {

// INSERT into the virtual table `vt` of database `db` (see vtab_write.cpp).
Result<TranslateOutcome> translate_insert_into_virtual_table(parser::ast::Stmt::Insert&& ins,
                                                             const std::shared_ptr<const schema::VirtualTable>& vt,
                                                             size_t db, uint32_t version, Resolver& resolver,
                                                             ProgramBuilder& program);

// DELETE from and UPDATE of a virtual table (see vtab_write.cpp).
Result<TranslateOutcome> translate_delete_from_virtual_table(parser::ast::Stmt::Delete&& del,
                                                             const std::shared_ptr<const schema::VirtualTable>& vt,
                                                             size_t db, uint32_t version, Resolver& resolver,
                                                             ProgramBuilder& program,
                                                             const CompilerConnection& connection);
Result<TranslateOutcome> translate_update_of_virtual_table(parser::ast::Update&& upd,
                                                           const std::shared_ptr<const schema::VirtualTable>& vt,
                                                           size_t db, uint32_t version, Resolver& resolver,
                                                           ProgramBuilder& program, const CompilerConnection& connection);
Result<TranslateOutcome> translate_insert_statement(parser::ast::Stmt&& stmt, Resolver& resolver,
                                                    ProgramBuilder& program, const CompilerConnection& connection,
                                                    std::string_view input);
Result<TranslateOutcome> translate_delete_statement(parser::ast::Stmt&& stmt, Resolver& resolver,
                                                    ProgramBuilder& program, const CompilerConnection& connection,
                                                    std::string_view input);
Result<TranslateOutcome> translate_update_statement(parser::ast::Stmt&& stmt, Resolver& resolver,
                                                    ProgramBuilder& program, const CompilerConnection& connection,
                                                    std::string_view input);

}  // namespace vantu::core::dml
