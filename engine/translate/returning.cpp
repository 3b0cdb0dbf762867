// RETURNING emission (see returning.hpp).
#include "engine/translate/returning.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/translate/binding.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/checks.hpp"

namespace vantu::core {

namespace ast = parser::ast;

Result<void> check_returning_width(const ast::Expr& e) {
  const size_t n = TRY(expr_vector_size(e));
  if (n != 1) return make_error(NerthError::ParseError(fmt::format("sub-select returns {} columns - expected 1", n)));
  return {};
}

Result<std::vector<plan::ResultSetColumn>> process_returning_clause(std::vector<ast::ResultColumn>& returning,
                                                                    plan::TableReferences& tables, Resolver& resolver) {
  std::vector<plan::ResultSetColumn> out;
  for (auto& item : returning) {
    if (item.is<ast::ResultColumn::Star>()) {
      VANTU_ASSERT(!tables.joined_tables.empty(), "RETURNING clause must reference at least one table");
      const plan::JoinedTable& target = tables.joined_tables.front();
      const auto* cols = target.table.columns();
      if (cols == nullptr) continue;
      for (size_t i = 0; i < cols->size(); ++i) {
        const schema::Column& c = (*cols)[i];
        out.push_back(plan::ResultSetColumn{ast::Expr{ast::Expr::Column{std::nullopt, target.internal_id, i, c.is_rowid_alias()}},
                                            c.name, std::nullopt, false});
      }
      continue;
    }
    if (item.is<ast::ResultColumn::TableStar>())
      return make_error(NerthError::ParseError("RETURNING may not use \"TABLE.*\" wildcards"));
    auto& e = *item.get_if<ast::ResultColumn::Expr>();
    TRY(bind_and_rewrite_expr(e.expr, &tables, std::nullopt, resolver, BindingBehavior::ResultColumnsFirst));
    // The width of a subquery is known once it is planned (check_returning_widths).
    if (!plan::expr_contains_subquery(e.expr)) TRY(check_returning_width(e.expr));
    std::optional<std::string> alias;
    if (e.alias) alias = e.alias->name.value;
    out.push_back(plan::ResultSetColumn{e.expr, std::move(alias), std::nullopt, false});
  }
  return out;
}

Result<std::pair<size_t, bool>> seed_returning_row_image_in_cache(ProgramBuilder& program,
                                                                  const plan::TableReferences& tables, uint32_t base,
                                                                  uint32_t rowid_reg, Resolver& resolver,
                                                                  const std::vector<size_t>* column_map) {
  VANTU_ASSERT(tables.joined_tables.size() == 1,
               "RETURNING is only used with INSERT, UPDATE, or DELETE statements, which target a single table");
  const plan::JoinedTable& target = tables.joined_tables.front();
  const bool saved_enabled = resolver.expr_to_reg_cache_enabled;
  const size_t saved_len = resolver.expr_cache_len();
  resolver.expr_to_reg_cache_enabled = true;
  resolver.cache_expr_reg(ast::Expr{ast::Expr::RowId{std::nullopt, target.internal_id}}, rowid_reg, false, std::nullopt);
  const auto* cols = target.table.columns();
  const size_t n = cols ? cols->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    const schema::Column& c = (*cols)[i];
    uint32_t source = rowid_reg;
    if (!c.is_rowid_alias()) {
      size_t offset = i;
      if (column_map != nullptr) {
        VANTU_ASSERT(i < column_map->size(), "RETURNING column map is shorter than the table");
        offset = (*column_map)[i];
      }
      source = base + static_cast<uint32_t>(offset);
    }
    const uint32_t d = program.alloc_register();
    program.emit_insn(insn::Copy{.src_reg = source, .dst_reg = d, .extra_amount = 0});
    // The copy holds the stored form; a read through the cache turns a custom-typed value into the
    // form the user sees.
    TRY(cache_scalar_expr_reg(resolver, ast::Expr{ast::Expr::Column{std::nullopt, target.internal_id, i, c.is_rowid_alias()}},
                              d, true, &tables));
  }
  return std::pair{saved_len, saved_enabled};
}

void restore_returning_row_image_in_cache(Resolver& resolver, size_t saved_len, bool saved_enabled) {
  if (resolver.expr_cache_len() >= saved_len) resolver.truncate_expr_cache(saved_len);
  resolver.expr_to_reg_cache_enabled = saved_enabled;
}

Result<void> emit_returning_results(ProgramBuilder& program, const plan::TableReferences& tables,
                                    const std::vector<plan::ResultSetColumn>& result_columns, uint32_t base,
                                    uint32_t rowid_reg, Resolver& resolver,
                                    const std::optional<ReturningBuffer>& buffer,
                                    const std::vector<size_t>* column_map,
                                    const std::vector<plan::NonFromClauseSubquery>* subqueries) {
  if (result_columns.empty()) return {};
  auto [saved_len, saved_enabled] = TRY(seed_returning_row_image_in_cache(program, tables, base, rowid_reg, resolver, column_map));
  auto body = [&]() -> Result<void> {
    if (subqueries && !subqueries->empty()) {
      std::vector<plan::NonFromClauseSubquery> due = *subqueries;
      plan::SubqueryEvalPhase phase;
      phase.kind = plan::SubqueryEvalPhase::Kind::PostWriteReturning;
      TRY(emit::emit_non_from_clause_subqueries_for_phase(program, resolver, due, {}, &tables, phase, nullptr));
    }
    const uint32_t len = static_cast<uint32_t>(result_columns.size());
    const uint32_t r = program.alloc_registers(len);
    for (uint32_t i = 0; i < len; ++i)
      TRY(translate_expr_no_constant_opt(program, &tables, result_columns[i].expr, r + i, resolver,
                                         NoConstantOptReason::RegisterReuse));
    if (!buffer) {
      program.emit_insn(insn::ResultRow{.start_reg = r, .count = len});
      return {};
    }
    const uint32_t rec = program.alloc_registers(2);
    TRY(program.emit_make_record(r, len, rec));
    program.emit_insn(insn::NewRowid{.cursor = buffer->cursor_id, .rowid_reg = rec + 1, .prev_largest_reg = 0});
    program.emit_insn(insn::Insert{.cursor = buffer->cursor_id, .key_reg = rec + 1, .record_reg = rec,
                                   .flag = InsertFlags(4), .table_name = ""});
    return {};
  };
  Result<void> r = body();
  restore_returning_row_image_in_cache(resolver, saved_len, saved_enabled);
  return r;
}

void emit_returning_scan_back(ProgramBuilder& program, const ReturningBuffer& buffer) {
  const BranchOffset end = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = buffer.cursor_id, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  const uint32_t r = program.alloc_registers(static_cast<uint32_t>(buffer.num_columns));
  for (size_t i = 0; i < buffer.num_columns; ++i)
    program.emit_insn(insn::Column{.cursor_id = buffer.cursor_id, .column = static_cast<uint32_t>(i),
                                   .dest = r + static_cast<uint32_t>(i), .default_ = std::nullopt});
  program.emit_insn(insn::ResultRow{.start_reg = r, .count = static_cast<uint32_t>(buffer.num_columns)});
  program.emit_insn(insn::Next{.cursor_id = buffer.cursor_id, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

}  // namespace vantu::core
