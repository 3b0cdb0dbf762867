// DELETE: the rowids of the rows to delete are collected first, then each row and its index
// entries go; where nothing can see the table change under the scan (a forward rowid scan with no
// triggers, foreign keys or RETURNING), each row goes where the scan's cursor stands, in one pass.
// A DELETE of every row that nothing watches row by row empties the table's and its indexes' trees
// whole instead (see empties_table).
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/translate/dml/dml.hpp"
#include "engine/translate/dml/returning_rows.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/translate.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::dml {

namespace {

// The loop over the rowids collected first: each row is sought again, its triggers fire around its
// removal, RETURNING reads it as it was.
Result<void> emit_delete_loop(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                              const Target& t, const RowSource& rows, const trigger::TriggerList& before,
                              const trigger::TriggerList& after, const std::optional<ReturningRows>& returning) {
  VANTU_ASSERT(rows.table.has_value(), "DELETE loops over collected rows only");
  const CursorID collected = *rows.table;
  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(t.table->root_page),
                                    .db = static_cast<uint32_t>(t.db)});
  const std::vector<IndexCursor> cursors = open_index_cursors(program, t, t.indexes);
  const uint32_t rowid = program.alloc_register();
  BranchOffset loop = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = collected, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_column(collected, 0, rowid, std::nullopt);
  program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = rowid, .target_pc = next});
  std::vector<uint32_t> old_image;
  if (!before.empty() || !after.empty()) {
    RowRegs old = alloc_row(program, *t.table);
    program.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = old.key, .extra_amount = 0});
    TRY(emit_read_row(program, resolver, t.table, tc, old));
    old_image = trigger::row_image(old);
  }
  if (!before.empty()) {
    TRY(trigger::fire_triggers(program, resolver, before,
                               {std::nullopt, old_image, t.table, program.trigger_conflict_override}, connection, t.db, next));
    // The triggers may have removed or moved the row.
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = rowid, .target_pc = next});
  }
  // RETURNING reads the row as it was and sees the database after its removal, before the AFTER
  // triggers run.
  std::optional<RowRegs> returned;
  if (returning) {
    returned = alloc_row(program, *t.table);
    program.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = returned->key, .extra_amount = 0});
    TRY(emit_read_row(program, resolver, t.table, tc, *returned));
  }
  TRY(emit_delete_row(program, resolver, t, tc, cursors, rowid, true));
  if (returned) TRY(emit_returning_row(program, resolver, *returning, *returned));
  if (!after.empty())
    TRY(trigger::fire_triggers(program, resolver, after,
                               {std::nullopt, old_image, t.table, program.trigger_conflict_override}, connection, t.db, next));
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = collected, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

// Whether the statement removes every row of the table and nothing needs to see them go one by
// one: no WHERE, ORDER BY, LIMIT or RETURNING; no trigger, enforced foreign key, change capture or
// materialized view that reads the rows as they go; only plain B-tree indexes; a rowid table of the
// main database outside MVCC, where the statement's page savepoint takes the emptied trees back if
// it or a savepoint around it is rolled back; not a trigger's program. The table and its indexes
// are then emptied whole, their pages freed as a tree's clearing frees them.
bool empties_table(const ast::Stmt::Delete& del, const Target& t, const ProgramBuilder& program,
                   const Resolver& resolver, const CompilerConnection& connection, const trigger::TriggerList& before,
                   const trigger::TriggerList& after) {
  if (del.where_clause || del.limit || !del.order_by.empty() || !del.returning.empty() || del.indexed) return false;
  if (!before.empty() || !after.empty() || t.fk || t.capture) return false;
  if (t.db != MAIN_DB_ID || !t.table->has_rowid || program.mvcc || connection.has_mv_store || program.is_subprogram())
    return false;
  if (starts_with_ignore_ascii_case(t.table->name, "sqlite_")) return false;
  for (const auto& ix : t.indexes)
    if (ix->has_method() || ix->ephemeral || ix->root_page < 2) return false;
  return t.table->root_page >= 2 && !materialized_views_in_reach(resolver);
}

}  // namespace

Result<TranslateOutcome> translate_delete_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                    const CompilerConnection& connection, std::string_view) {
  ast::Stmt::Delete del = std::move(*stmt.get_if<ast::Stmt::Delete>());
  Target t = TRY(resolve_target(resolver, del.tbl_name, "DELETE", connection));
  if (t.vt)
    return translate_delete_from_virtual_table(std::move(del), t.vt, t.db, t.schema_version, resolver, program, connection);
  enable_foreign_keys(t, resolver, connection);
  program.begin_write_on_database(static_cast<uint32_t>(t.db), t.schema_version);
  TRY(open_target_capture(program, resolver, connection, t));
  std::optional<ReturningRows> returning = TRY(prepare_returning(program, resolver, t, del.returning, connection));

  using parser::ast::TriggerTime;
  const auto before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Delete, TriggerTime::Before,
                                                           nullptr, *t.table);
  const auto after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Delete, TriggerTime::After,
                                                          nullptr, *t.table);
  if (empties_table(del, t, program, resolver, connection, before, after)) {
    // The rows counted as changes are the table tree's entries; the index trees count none.
    for (const auto& ix : t.indexes)
      program.emit_insn(insn::ClearBtree{.db = static_cast<uint32_t>(t.db), .root = ix->root_page, .table_name = {}});
    program.emit_insn(insn::ClearBtree{.db = static_cast<uint32_t>(t.db), .root = t.table->root_page,
                                       .table_name = t.table->name});
    return TranslateOutcome{};
  }
  // The rowids of the rows to delete, collected before the first deletion; or, where nothing but
  // the deletion of the row at hand happens before the loop reaches the next (no trigger, foreign
  // key, RETURNING or subquery), each row deleted as the SELECT finds it.
  const bool one_pass = before.empty() && after.empty() && !t.fk && !returning && !t.capture && !del.with &&
                        del.order_by.empty();
  std::vector<ast::ResultColumn> cols;
  cols.push_back(result_column(column_ref(TRY(rowid_name(*t.table)))));
  ast::Select select = target_select(del.tbl_name, std::move(del.with), std::move(cols), std::move(del.where_clause),
                                     std::move(del.order_by), std::move(del.limit));
  // In one pass each row goes where the SELECT stands on it, its index entries first; the index
  // cursors are opened before the SELECT's code.
  std::vector<IndexCursor> cursors;
  // The rowid is read only for the index entries' keys and the columns a virtual column computes
  // from; the Delete itself goes through the cursor.
  const RowsInPlace in_place{[&] { cursors = open_index_cursors(program, t, t.indexes); },
                             [&](CursorID target, uint32_t rowid) {
                               return emit_delete_row(program, resolver, t, target, cursors, rowid, true);
                             },
                             !t.indexes.empty() || t.table->has_virtual_columns || t.fk || t.capture};
  const RowSource rows =
      TRY(collect_rows(program, resolver, connection, std::move(select), t, one_pass, one_pass ? &in_place : nullptr));
  if (!rows.in_place) TRY(emit_delete_loop(program, resolver, connection, t, rows, before, after, returning));
  if (t.capture) TRY(emit_capture_autocommit_commit(program, *t.capture));
  if (t.fk) program.emit_insn(insn::FkCheck{.deferred = false});
  if (returning) emit_returning_end(program, *returning);
  return TranslateOutcome{};
}

}  // namespace vantu::core::dml
