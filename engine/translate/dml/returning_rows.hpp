// The RETURNING clause of INSERT, UPDATE and DELETE: its expressions are bound against the target
// table, every written (or deleted) row's values are computed from the row image in registers and
// buffered, and the buffered rows are returned after the last write, so a statement that fails
// part-way returns nothing and a finished one has done all its work before its first row.
// Compile time only, on the preparing thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/translate/dml/row.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/returning.hpp"

namespace vantu::core::dml {

struct ReturningRows {
  plan::TableReferences tables;  // the target alone
  std::vector<plan::ResultSetColumn> columns;
  ReturningBuffer buffer;
  std::vector<plan::NonFromClauseSubquery> subqueries;  // planned, emitted afresh for every row
};

// Binds `list` against the target, which RETURNING names by the table's own name (never by the
// statement's alias), declares the statement's result columns and opens the buffer. None for an
// empty list.
Result<std::optional<ReturningRows>> prepare_returning(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                                       std::vector<ast::ResultColumn>& list,
                                                       const CompilerConnection& connection);
// Buffers the returned values of the row in `row`.
Result<void> emit_returning_row(ProgramBuilder& program, Resolver& resolver, const ReturningRows& r, const RowRegs& row);
// After the write loop: the buffered rows, in the order written.
void emit_returning_end(ProgramBuilder& program, const ReturningRows& r);

}  // namespace vantu::core::dml
