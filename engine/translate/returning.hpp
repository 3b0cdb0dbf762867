// RETURNING emission: the RETURNING clause of INSERT, UPDATE and DELETE becomes result columns;
// for every written row its expressions are computed over the row image the DML emitter holds in
// registers and returned at once or buffered in an ephemeral table and scanned back after the
// write loop.
//
// The row image is never read back through a cursor: while RETURNING code is compiled, the
// Resolver's expression-register cache maps every column (and the rowid) of the target table to a
// register of the image, so `Column` and `RowId` references of the target read those registers.
//
// Invariants:
//   1. Seeding is always paired with restoring: after emit_returning_results (also when it failed)
//      the cache has its former length and enabled flag.
//   2. Seeded registers are fresh per call, so nothing stays cached from one row's code to the next.
// Used by the one thread compiling a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/builder.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

// The ephemeral rowid table RETURNING rows are buffered in (opened by the DML emitter).
struct ReturningBuffer {
  CursorID cursor_id = 0;
  size_t num_columns = 0;
};

// The result columns of a RETURNING list: * gives every column of the target (the only joined
// table), named after it; an expression is bound in place and must be one value. ParseError
// "RETURNING may not use "TABLE.*" wildcards" for t.*, "sub-select returns N columns - expected 1"
// for a row value.
Result<std::vector<plan::ResultSetColumn>> process_returning_clause(std::vector<parser::ast::ResultColumn>& returning,
                                                                    plan::TableReferences& tables, Resolver& resolver);

// Refuses a result expression that is not one value (once its subqueries are planned).
Result<void> check_returning_width(const parser::ast::Expr& e);

// Caches the row image (rowid first, then each column in its user-facing form) and enables the
// cache. `column_map`, when given, is the offset from `base` of each table column's register.
// Result: the cache length and enabled flag to restore.
Result<std::pair<size_t, bool>> seed_returning_row_image_in_cache(ProgramBuilder& program,
                                                                  const plan::TableReferences& tables, uint32_t base,
                                                                  uint32_t rowid_reg, Resolver& resolver,
                                                                  const std::vector<size_t>* column_map);
void restore_returning_row_image_in_cache(Resolver& resolver, size_t saved_len, bool saved_enabled);

// One returned row: the subqueries of the list (`subqueries`, planned against `tables`; each call
// emits its own copy, an uncorrelated one once per call site and execution), then the result
// expressions over the row image, then ResultRow, or a record appended to the buffer.
Result<void> emit_returning_results(ProgramBuilder& program, const plan::TableReferences& tables,
                                    const std::vector<plan::ResultSetColumn>& result_columns, uint32_t base,
                                    uint32_t rowid_reg, Resolver& resolver,
                                    const std::optional<ReturningBuffer>& buffer,
                                    const std::vector<size_t>* column_map,
                                    const std::vector<plan::NonFromClauseSubquery>* subqueries = nullptr);

// After the write loop: every buffered row, in the order written, as a result row.
void emit_returning_scan_back(ProgramBuilder& program, const ReturningBuffer& buffer);

}  // namespace vantu::core
