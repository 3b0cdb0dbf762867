// UPSERT: the ON CONFLICT clauses of an INSERT.
//
// Each clause's conflict target resolves, before any row code is emitted, to the table's INTEGER
// PRIMARY KEY, to one UNIQUE index, or to nothing (a catch-all clause); a target that matches no
// constraint fails the statement. The INSERT's uniqueness probes then test the targeted constraints
// first and, on a conflict, put the existing row's rowid into the conflict register and jump to
// the clause's handler; the handlers follow the row body, one per clause:
//   DO NOTHING  drops the proposed row;
//   DO UPDATE   reads the existing row, evaluates the WHERE and SET expressions over it and the
//               proposed row (excluded.*), checks NOT NULL, CHECK, the rowid and UNIQUE keys of the
//               new row (a conflict halts the statement: it is never offered to another clause),
//               rewrites the index entries the SET list can change, writes the row and returns it
//               to RETURNING.
// Compile time only, on the preparing thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/translate/dml/returning_rows.hpp"
#include "engine/translate/dml/row.hpp"

namespace vantu::core::dml {

struct UpsertClause {
  enum class Target : uint8_t { CatchAll, PrimaryKey, Index };
  Target target = Target::CatchAll;
  std::shared_ptr<const Index> index;  // Target::Index
  BranchOffset handler;
  ast::UpsertDo action;
};

// Resolves every clause of the chain starting at `first`, in statement order, and allocates its
// handler label. ParseError "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE
// constraint" for a target that matches nothing.
Result<std::vector<UpsertClause>> resolve_upsert_clauses(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                                         ast::Upsert first);

// The probe routing of the clauses: the first clause aimed at a constraint receives its conflicts;
// a last clause without target receives every other conflict.
ConflictRoutes upsert_routes(const std::vector<UpsertClause>& clauses, uint32_t conflict_rowid_reg);

// What the handlers work on.
struct UpsertContext {
  const Target* target = nullptr;
  std::optional<std::string> alias;  // the INSERT's "AS name"
  CursorID table_cursor = 0;
  const std::vector<IndexCursor>* index_cursors = nullptr;
  const RowRegs* proposed = nullptr;  // the excluded row
  uint32_t conflict_rowid_reg = 0;
  BranchOffset row_done;
  ReturningRows* returning = nullptr;  // null without RETURNING
  const CompilerConnection* connection = nullptr;  // for the UPDATE triggers DO UPDATE fires
};

// Emits the handlers of every clause (each ends with a jump to `row_done`).
Result<void> emit_upsert_handlers(ProgramBuilder& program, Resolver& resolver, const UpsertContext& ctx,
                                  std::vector<UpsertClause>& clauses);

}  // namespace vantu::core::dml
