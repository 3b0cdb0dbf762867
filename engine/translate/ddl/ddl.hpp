// Data-definition and transaction-control statements: CREATE and DROP of tables and indexes, and
// BEGIN, COMMIT, ROLLBACK, SAVEPOINT and RELEASE. Each compiles into a short program appended to
// the builder between the prologue and the epilogue the statement entry adds.
//
// Compile time checks names, options and existence against the schema snapshot and refuses with a
// ParseError before anything is emitted; the program itself creates or destroys B-trees, writes
// the schema rows through a cursor on sqlite_schema (root page 1), raises the schema version and
// has the connection re-read or forget the objects.
//
// Runs on the preparing thread; keeps no state between statements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/translate.hpp"

namespace vantu::core::dml {
struct Capture;
}

namespace vantu::core::ddl {

// Installs the translators of these statement kinds into `t`.
void register_translators(StatementTranslators& t);

// The kind of object a schema row describes (its `type` column).
enum class SchemaRowKind : uint8_t { Table, Index, View, Trigger };

// Emits the insertion of one sqlite_schema row through `schema_cursor` (open for writing). A
// `root_reg` of 0 stores root page 0; `sql` none stores NULL. With `capture` the row is recorded as
// an insert into sqlite_schema (its record as the after image) and, in auto-commit mode, the
// commit row follows.
Result<void> emit_schema_entry(ProgramBuilder& program, CursorID schema_cursor, SchemaRowKind kind,
                               std::string_view name, std::string_view tbl_name, uint32_t root_reg,
                               const std::optional<std::string>& sql, const dml::Capture* capture = nullptr);

// Opens the capture table for a statement that changes sqlite_schema, when the connection captures
// changes.
Result<std::optional<dml::Capture>> open_schema_capture(ProgramBuilder& program, Resolver& resolver,
                                                        const CompilerConnection& connection);

// Records the deletion of the sqlite_schema row under `schema_cursor` (rowid in `rowid_reg`), with
// the row as the before image when the capture mode keeps one.
Result<void> emit_schema_row_delete_capture(ProgramBuilder& program, const dml::Capture& capture,
                                            CursorID schema_cursor, uint32_t rowid_reg);

// The key columns of an index over `table` from the statement's keys: a key naming a column (bare,
// quoted, qualified or as a string literal) indexes that column, any other key is an expression
// over the table's own columns. The outermost COLLATE of a key is its collation; a resolver adds
// the connection's own collations to the built-in ones.
Result<std::vector<schema::IndexColumn>> resolve_index_keys(const schema::BTreeTable& table,
                                                            const std::vector<parser::ast::SortedColumn>& keys,
                                                            const Resolver* resolver);

// Emits the key of `index` for the row under `table_cursor` into n + 1 registers (the key columns,
// then the rowid) and returns the first; a row outside a partial index jumps to `outside` first.
Result<uint32_t> emit_index_key_for_row(ProgramBuilder& program, Resolver& resolver,
                                        const std::shared_ptr<const schema::BTreeTable>& table,
                                        const schema::Index& index, CursorID table_cursor, BranchOffset outside);

// Whether a row of `table` has anything for emit_row_constraint_checks to test: a NOT NULL column
// other than the rowid alias, or a CHECK constraint of its own.
bool table_has_row_constraints(const schema::BTreeTable& table);

// Emits the NOT NULL and CHECK tests of the row under `table_cursor` (the rowid alias is never
// tested; a CHECK that is NULL passes): each failure puts "NULL value in T.C" or "CHECK constraint
// failed in T" into `message_reg` and emits `report`.
Result<void> emit_row_constraint_checks(ProgramBuilder& program, Resolver& resolver,
                                        const std::shared_ptr<const schema::BTreeTable>& table, CursorID table_cursor,
                                        uint32_t message_reg, const std::function<void()>& report);

// Emits the (re)build of `index` from the rows of `table`: scan, sort by key then rowid, check a
// UNIQUE index for duplicates (Halt 2067), append every entry to the index B-tree at `root`. With
// `clear_root` the index B-tree of that root is emptied first, after the scan.
Result<void> emit_refill_index(ProgramBuilder& program, Resolver& resolver, uint32_t db,
                               const std::shared_ptr<const schema::BTreeTable>& table,
                               const std::shared_ptr<const schema::Index>& index, CursorID index_cursor,
                               RegisterOrLiteral root, std::optional<int64_t> clear_root);

// The name objects are stored and looked up under: A-Z folded to a-z, other bytes unchanged.
std::string normalized_name(std::string_view name);

}  // namespace vantu::core::ddl
