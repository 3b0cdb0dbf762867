// RETURNING of the DML statements (see returning_rows.hpp).
#include "engine/translate/dml/returning_rows.hpp"

#include "engine/translate/plan/subquery.hpp"

namespace vantu::core::dml {

Result<std::optional<ReturningRows>> prepare_returning(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                                       std::vector<ast::ResultColumn>& list,
                                                       const CompilerConnection& connection) {
  if (list.empty()) return std::optional<ReturningRows>{};
  ReturningRows r;
  plan::JoinedTable jt;
  jt.table = plan::Table::btree(t.table);
  jt.identifier = t.table->name;
  jt.internal_id = ast::TableInternalId{program.next_table_internal_id()};
  jt.database_id = t.db;
  r.tables.add_joined_table(std::move(jt));
  r.columns = TRY(process_returning_clause(list, r.tables, resolver));
  TRY(plan::plan_subqueries_from_returning(program, r.subqueries, r.tables, r.columns, resolver, connection));
  for (const auto& sq : r.subqueries)
    if (const plan::Plan* p = sq.plan(); p && derived_table_reads(*p, r.tables))
      return make_error(refusal("a subquery in the FROM clause of a RETURNING subquery cannot read the written row"));
  for (const auto& c : r.columns) TRY(check_returning_width(c.expr));
  for (const auto& c : r.columns) program.add_result_column(c.name_or_expr(r.tables));
  r.buffer.cursor_id = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  r.buffer.num_columns = r.columns.size();
  program.emit_insn(insn::OpenEphemeral{.cursor_id = r.buffer.cursor_id, .is_table = true});
  return std::optional<ReturningRows>{std::move(r)};
}

Result<void> emit_returning_row(ProgramBuilder& program, Resolver& resolver, const ReturningRows& r, const RowRegs& row) {
  return emit_returning_results(program, r.tables, r.columns, row.c0, row.key, resolver, r.buffer, nullptr,
                                &r.subqueries);
}

void emit_returning_end(ProgramBuilder& program, const ReturningRows& r) { emit_returning_scan_back(program, r.buffer); }

}  // namespace vantu::core::dml
