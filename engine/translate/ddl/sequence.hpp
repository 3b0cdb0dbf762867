// SQL sequences at compile time: CREATE SEQUENCE and DROP SEQUENCE, the backing table that keeps a
// sequence's state in its database, and the code of nextval and setval, which read and rewrite
// that table from inside any statement.
//
// The backing table of sequence s is the rowid table "__vantu_internal_seq_" followed by s:
//   (value INTEGER PRIMARY KEY, is_called, start, inc, min, max, cycle)
// Its current row is the one with the greatest value (the least for a negative increment);
// `value` is the last value handed out, or the start value while is_called is 0. Every advance
// writes a new row keyed by the new value and deletes the others, so the table holds one row
// between statements. The descriptor columns repeat the definition, from which the schema loader
// rebuilds it when the database is opened.
//
// The advance is part of the statement's transaction: a rolled-back statement hands its values
// out again. The connection's current value (currval) is set by the code emitted here.
// Runs on the preparing thread; keeps no state between statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/translate.hpp"

namespace vantu::core {

namespace functions {
class Func;
}
namespace schema {
struct Sequence;
}
namespace plan {
struct TableReferences;
}

namespace ddl {

// Installs the CREATE SEQUENCE and DROP SEQUENCE translators into `t`.
void register_sequence_translators(StatementTranslators& t);

// The backing table's name: the prefix followed by the sequence name as given.
std::string sequence_backing_table_name(std::string_view sequence_name);

// The backing table of `seq` with its first row (start, not yet called, the definition), its schema
// row written through `schema_cursor` (open for writing on the schema table of `db`).
Result<void> emit_sequence_backing_table(ProgramBuilder& program, uint32_t db, CursorID schema_cursor,
                                         const schema::Sequence& seq);

// Removes the sequence's schema row, backing table and definition; false (nothing emitted) when
// database `db` has no such sequence with its backing table.
bool emit_drop_sequence_cleanup(ProgramBuilder& program, Resolver& resolver, uint32_t db, const std::string& name);

// The hidden sequence of AUTOINCREMENT table `table` in database `db`, when its backing table exists.
std::shared_ptr<const schema::Sequence> autoincrement_sequence(const Resolver& resolver, size_t db, std::string_view table);

// Emits the code that makes sure the value in `value_reg` (a key given explicitly) is never handed
// out by the sequence afterwards: the sequence moves to it when it is past the current state.
Result<void> emit_disk_advance_past(ProgramBuilder& program, Resolver& resolver, uint32_t db, const schema::Sequence& seq,
                                    uint32_t value_reg);

// For the hidden sequence of an AUTOINCREMENT table: `sqlite_sequence` gets the one row (table,
// value) for that table, so that the table's counter reads the same in every journal mode. Emits
// nothing for other sequences or without `sqlite_sequence`.
Result<void> emit_autoincrement_sqlite_sequence_sync(ProgramBuilder& program, Resolver& resolver, uint32_t db,
                                                     std::string_view seq_name, uint32_t value_reg);

// Emits the code that leaves the sequence's next value in `dest`, advancing its backing table in
// database `db`. `name_reg` holds the name as text when the caller already has it in a register.
Result<void> emit_disk_read_nextval(ProgramBuilder& program, Resolver& resolver, uint32_t db,
                                    const schema::Sequence& seq, uint32_t dest, std::optional<uint32_t> name_reg);

// nextval(name) and setval(name, value [, is_called]): the name must be a string literal, optionally
// qualified by a database ("aux.s"). Leaves the call's value in `target` and returns it.
Result<uint32_t> translate_sequence_function(ProgramBuilder& program, const plan::TableReferences* tables,
                                             const std::vector<parser::ast::Expr>& args, const functions::Func& func,
                                             bool is_setval, uint32_t target, Resolver& resolver);

}  // namespace ddl
}  // namespace vantu::core
