// Row emitters shared by the statements that write rows: records of a row's stored columns, the
// virtual generated columns of a row image, the columns of the row under a cursor with the columns
// their generated expressions need, and CHECK constraints of the row about to be written.
//
// Invariants:
//   1. A record holds the stored columns only: virtual generated columns are left out and computed
//      from their expressions instead.
//   2. Every virtual generated column of a row image has a register of its own, intermediate ones
//      (needed only by another virtual column) included, and is computed in topological order.
//   3. emit_check_constraints leaves the Resolver's expression cache as it found it (length and
//      enabled flag), on every path.
// Used by the one thread compiling a statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core {

// The registers of one row image: one per column of the table (by position), the rowid alias
// column reading the rowid register.
struct DmlColumnContext {
  std::vector<uint32_t> column_regs;
  std::optional<size_t> rowid_alias_column;
  uint32_t rowid_reg = 0;

  uint32_t to_column_reg(size_t column) const;
};

// The affinity letters of the stored columns ('A' BLOB ... 'E' REAL), in column order; a STRICT
// table's ANY columns are BLOB.
std::string stored_affinity_string(const std::vector<schema::Column>& columns, bool is_strict);

// MakeRecord of the stored columns (held in consecutive registers from `start_reg`) into `dest`.
// Fails with "statement too complex" when a register or the count does not fit the instruction.
Result<void> emit_make_record(ProgramBuilder& program, const std::vector<schema::Column>& columns, uint32_t start_reg,
                              uint32_t dest, bool is_strict);

// Computes the virtual generated columns among `order` (positions, in the order to compute them)
// into their registers of `row`, each expression reading the row's registers; then applies the
// column's affinity unless it is BLOB.
Result<void> compute_virtual_columns(ProgramBuilder& program, const std::vector<size_t>& order,
                                     const DmlColumnContext& row, Resolver& resolver,
                                     const std::shared_ptr<const schema::BTreeTable>& table);

// Reads the `requested` columns of the row under `cursor` into registers, with the stored columns
// their generated expressions need, and computes the virtual columns. Result: the row image.
Result<DmlColumnContext> emit_columns_and_dependencies(ProgramBuilder& program,
                                                       const std::shared_ptr<const schema::BTreeTable>& table,
                                                       CursorID cursor, uint32_t rowid_reg,
                                                       const std::vector<size_t>& requested, Resolver& resolver);

// Tests the CHECK constraints against the new row: `columns` pairs each named column with its
// register (the rowid alias with the rowid register). Nothing when there are none or
// `ignore_check_constraints` is on. A false result stops the statement with "CHECK constraint
// failed: NAME-or-EXPRESSION", or jumps to `ignore_target` under OR IGNORE.
Result<void> emit_check_constraints(ProgramBuilder& program, const std::vector<schema::CheckConstraint>& checks,
                                    Resolver& resolver, std::string_view table_name, uint32_t rowid_reg,
                                    const std::vector<std::pair<std::string, uint32_t>>& columns,
                                    bool ignore_check_constraints, std::optional<parser::ast::ResolveType> on_conflict,
                                    BranchOffset ignore_target, const plan::TableReferences* tables);
Result<void> emit_check_constraint_bytecode(ProgramBuilder& program, const std::vector<schema::CheckConstraint>& checks,
                                            Resolver& resolver, std::optional<parser::ast::ResolveType> on_conflict,
                                            BranchOffset ignore_target, const plan::TableReferences* tables,
                                            std::string_view table_name);

// The extra rowid column of a materialised hash-join build input.
schema::Column build_rowid_column();

}  // namespace vantu::core
