// Change capture: the rows a writing statement adds to the connection's capture table when capture
// is on. One row per changed table row (change type 1 insert, 0 update, -1 delete, with the row's
// rowid and, as the mode asks, its before and after images), and in format 2 a commit row (type 2)
// at the end of a statement that runs in auto-commit mode and at the COMMIT of a transaction that
// captured changes. Capture rows never count as changes and never set last_insert_rowid; writes
// to the capture table itself and to the version table are not captured.
//
// Every emitter takes fresh registers, so no caller register is ever overwritten. Compile time
// only, on the preparing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/schema.hpp"
#include "engine/translate/translate.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::dml {

struct RowRegs;

constexpr int64_t kCaptureInsert = 1;
constexpr int64_t kCaptureUpdate = 0;
constexpr int64_t kCaptureDelete = -1;
constexpr int64_t kCaptureCommit = 2;

// The capture table opened for writing by a statement.
struct Capture {
  CursorID cursor = 0;
  uint32_t version = 2;
  std::string mode;
  bool before_image() const { return mode == "before" || mode == "full"; }
  bool after_image() const { return mode == "after" || mode == "full"; }
  bool updates_record() const { return mode == "full"; }
};

// Opens the capture table when the connection captures changes and `table` (the changed table's
// name; none for a COMMIT) is not one of the capture tables. The write transaction on main is begun
// first unless `begin_write` is false (a COMMIT, whose transaction already writes when it captured).
// A missing capture table is "no such table: NAME".
Result<std::optional<Capture>> open_capture(ProgramBuilder& program, Resolver& resolver,
                                            const CompilerConnection& connection, std::optional<std::string_view> table,
                                            bool begin_write = true);

// The row in `row`'s registers as a record of the table's stored columns in record order, the
// rowid alias column holding the rowid (not NULL as in the table's own record).
Result<uint32_t> emit_capture_image(ProgramBuilder& program, const schema::BTreeTable& table, const RowRegs& row);
// An UPDATE's record of what it assigned, two fields per table column in column order: first every
// column's new value (NULL when the statement does not assign it), then every column's flag (1
// assigned, 0 not).
Result<uint32_t> emit_capture_updates_record(ProgramBuilder& program, const schema::BTreeTable& table, const RowRegs& row,
                                     const std::vector<bool>& assigned);

// One capture row for the change of row `rowid_reg` of `table_name`.
Result<void> emit_capture_row(ProgramBuilder& program, const Capture& capture, int64_t change_type, uint32_t rowid_reg,
                      std::optional<uint32_t> before, std::optional<uint32_t> after, std::optional<uint32_t> updates,
                      std::string_view table_name);
// The capture rows of an UPDATE of one row (after its write) from the image in `old` to the one in
// `row`: one update row, or, when the rowid changed (checked at run time when `rowid_may_change`),
// a delete of the old rowid then an insert of the new one. `assigned` (mode full) gives the
// updates record; none writes no updates record.
Result<void> emit_capture_update(ProgramBuilder& program, const Capture& capture, const schema::BTreeTable& table,
                         const RowRegs& old, const RowRegs& row, bool rowid_may_change,
                         const std::vector<bool>* assigned);
// Format 2, top-level statement: the commit row when the statement runs in auto-commit mode.
Result<void> emit_capture_autocommit_commit(ProgramBuilder& program, const Capture& capture);
// COMMIT: the commit row of a format-2 transaction that captured changes.
Result<void> emit_capture_explicit_commit(ProgramBuilder& program, Resolver& resolver,
                                          const CompilerConnection& connection);

}  // namespace vantu::core::dml
