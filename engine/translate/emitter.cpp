// Row emitters: records, virtual generated columns, row images and CHECK constraints (see emitter.hpp).
#include "engine/translate/emitter.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/translate/binding.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/self_table.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "engine/util/numeric_text.hpp"
#include "parser/render/render.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

// Schema expressions (CHECK constraints, generated columns, index expressions) are bound against
// the table only; without table references their names stay for the row's registers to answer.
constexpr BindingBehavior kSchemaBinding = BindingBehavior::AllowUnboundIdentifiers;

// A read of column `j` of the row under `cursor`: the rowid for the rowid alias, else the column
// as the row reads it (see dml::emit_stored_column).
void emit_column_or_rowid(ProgramBuilder& program, const schema::BTreeTable& table, CursorID cursor, size_t j,
                          uint32_t dest) {
  const schema::Column& col = table.columns[j];
  if (col.is_rowid_alias()) {
    program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = dest});
    return;
  }
  dml::emit_stored_column(program, table, cursor, j, dest);
}

}  // namespace

uint32_t DmlColumnContext::to_column_reg(size_t column) const {
  if (rowid_alias_column && *rowid_alias_column == column) return rowid_reg;
  VANTU_ASSERT(column < column_regs.size(), "column {} outside the row image", column);
  return column_regs[column];
}

std::string stored_affinity_string(const std::vector<schema::Column>& columns, bool is_strict) {
  std::string s;
  for (const auto& c : columns)
    if (!c.is_generated()) s.push_back(affinity_char(c.affinity_with_strict(is_strict)));
  return s;
}

Result<void> emit_make_record(ProgramBuilder& program, const std::vector<schema::Column>& columns, uint32_t start_reg,
                              uint32_t dest, bool is_strict) {
  std::string affinities = stored_affinity_string(columns, is_strict);
  const auto count = static_cast<uint32_t>(affinities.size());
  return program.emit_make_record(start_reg, count, dest, std::nullopt, std::move(affinities));
}

Result<void> compute_virtual_columns(ProgramBuilder& program, const std::vector<size_t>& order,
                                     const DmlColumnContext& row, Resolver& resolver,
                                     const std::shared_ptr<const schema::BTreeTable>& table) {
  SelfTableContext ctx;
  ctx.table = table;
  ctx.column_regs = row.column_regs;
  ctx.rowid_alias_column = row.rowid_alias_column;
  ctx.rowid_reg = row.rowid_reg;
  if (ctx.rowid_alias_column && *ctx.rowid_alias_column < ctx.column_regs.size())
    ctx.column_regs[*ctx.rowid_alias_column] = row.rowid_reg;
  auto r = with_self_table_context(ctx, [&]() -> Result<uint32_t> {
    for (size_t j : order) {
      VANTU_ASSERT(j < table->columns.size(), "generated column position {} outside the table", j);
      const schema::Column& col = table->columns[j];
      if (!col.is_generated()) continue;
      const uint32_t reg = row.to_column_reg(j);
      TRY(translate_expr(program, nullptr, col.generated_type.virtual_->expr, reg, resolver));
      const Affinity a = col.affinity_with_strict(table->is_strict);
      if (a != Affinity::Blob) program.emit_column_affinity(reg, a);
    }
    return 0u;
  });
  if (!r) return make_error(std::move(r.error()));
  return {};
}

Result<DmlColumnContext> emit_columns_and_dependencies(ProgramBuilder& program,
                                                       const std::shared_ptr<const schema::BTreeTable>& table,
                                                       CursorID cursor, uint32_t rowid_reg,
                                                       const std::vector<size_t>& requested, Resolver& resolver) {
  const size_t n = table->columns.size();
  const std::optional<size_t> alias = table->rowid_alias_position();
  schema::ColumnMask requested_mask;
  std::vector<std::optional<size_t>> block_pos(n);
  size_t block_len = 0;
  for (size_t j : requested) {
    VANTU_ASSERT(j < n, "requested column {} outside the table", j);
    requested_mask.set(j);
    if (alias && *alias == j) continue;
    block_pos[j] = block_len++;  // a later repeat wins
  }
  // What the requested columns need, transitively: the stored columns to read and the virtual
  // columns to compute on the way.
  schema::ColumnMask needed = TRY(table->dependencies_of_columns(requested));
  {
    auto graph = TRY(table->column_graph());
    for (size_t j : requested)
      if (table->columns[j].is_generated() && j < graph->dependencies.size())
        for (size_t d : graph->dependencies[j].positions())
          if (d < n) needed.set(d);
  }

  DmlColumnContext row;
  row.rowid_reg = rowid_reg;
  row.rowid_alias_column = alias;
  row.column_regs.assign(n, 0);
  const uint32_t block_base = block_len ? program.alloc_registers(static_cast<uint32_t>(block_len)) : 0;
  // Dependencies not requested, intermediate virtual columns included: each gets a register of its
  // own, so that two intermediate columns never share one.
  std::vector<size_t> extra;
  for (size_t j = 0; j < n; ++j)
    if (needed.get(j) && !requested_mask.get(j) && !(alias && *alias == j)) extra.push_back(j);
  const uint32_t dep_base = extra.empty() ? 0 : program.alloc_registers(static_cast<uint32_t>(extra.size()));

  size_t dep_counter = 0;
  for (size_t j = 0; j < n; ++j) {
    const schema::Column& col = table->columns[j];
    if (block_pos[j]) {
      row.column_regs[j] = block_base + static_cast<uint32_t>(*block_pos[j]);
      if (!col.is_generated()) emit_column_or_rowid(program, *table, cursor, j, row.column_regs[j]);
    } else if (alias && *alias == j) {
      row.column_regs[j] = rowid_reg;
    } else if (needed.get(j) && !requested_mask.get(j)) {
      row.column_regs[j] = dep_base + static_cast<uint32_t>(dep_counter++);
      if (!col.is_generated()) emit_column_or_rowid(program, *table, cursor, j, row.column_regs[j]);
    }
  }

  // Compute the virtual columns this row image holds (requested or needed), in topological order.
  const std::vector<size_t> topo = TRY(table->columns_topo_sort());
  std::vector<size_t> order;
  for (size_t j : topo)
    if (j < n && table->columns[j].is_generated() && (requested_mask.get(j) || needed.get(j))) order.push_back(j);
  TRY(compute_virtual_columns(program, order, row, resolver, table));
  return row;
}

Result<void> emit_check_constraint_bytecode(ProgramBuilder& program, const std::vector<schema::CheckConstraint>& checks,
                                            Resolver& resolver, std::optional<ast::ResolveType> on_conflict,
                                            BranchOffset ignore_target, const plan::TableReferences* tables,
                                            std::string_view table_name) {
  for (const auto& check : checks) {
    const uint32_t r = program.alloc_register();
    ast::Expr expr = check.expr;
    if (tables != nullptr) {
      plan::TableReferences copy = tables->clone();
      if (!copy.joined_tables.empty()) copy.joined_tables.front().identifier = util::normalize_ident(table_name);
      TRY(bind_and_rewrite_expr(expr, &copy, std::nullopt, resolver, kSchemaBinding));
    } else {
      TRY(bind_and_rewrite_expr(expr, nullptr, std::nullopt, resolver, kSchemaBinding));
    }
    TRY(translate_expr_no_constant_opt(program, tables, expr, r, resolver, NoConstantOptReason::RegisterReuse));
    const BranchOffset pass = program.allocate_label();
    program.emit_insn(insn::IsNull{.reg = r, .target_pc = pass});
    program.emit_insn(insn::If{.reg = r, .target_pc = pass, .jump_if_null = false});
    if (on_conflict == ast::ResolveType::Ignore) {
      program.emit_insn(insn::Goto{.target_pc = ignore_target});
    } else {
      std::string description = check.name ? *check.name : parser::render::to_sql(check.expr);
      program.emit_insn(insn::Halt{.err_code = 275, .description = std::move(description), .on_error = std::nullopt,
                                   .description_reg = std::nullopt});
    }
    program.preassign_label_to_next_insn(pass);
  }
  return {};
}

Result<void> emit_check_constraints(ProgramBuilder& program, const std::vector<schema::CheckConstraint>& checks,
                                    Resolver& resolver, std::string_view table_name, uint32_t rowid_reg,
                                    const std::vector<std::pair<std::string, uint32_t>>& columns,
                                    bool ignore_check_constraints, std::optional<ast::ResolveType> on_conflict,
                                    BranchOffset ignore_target, const plan::TableReferences* tables) {
  if (checks.empty() || ignore_check_constraints) return {};
  const size_t saved_len = resolver.expr_cache_len();
  const plan::JoinedTable* target =
      tables != nullptr && !tables->joined_tables.empty() ? &tables->joined_tables.front() : nullptr;
  const auto* target_cols = target ? target->table.columns() : nullptr;
  auto column_of = [&](std::string_view name) -> std::optional<size_t> {
    if (target_cols == nullptr) return std::nullopt;
    for (size_t i = 0; i < target_cols->size(); ++i)
      if ((*target_cols)[i].name && eq_ignore_ascii_case(*(*target_cols)[i].name, name)) return i;
    return std::nullopt;
  };
  auto qualified = [&](std::string_view name) {
    return ast::Expr{ast::Expr::Qualified{ast::Name::bare(std::string(table_name)), ast::Name::bare(std::string(name))}};
  };
  for (const char* rowid_name : {"rowid", "_rowid_", "oid"}) {
    resolver.cache_expr_reg(ast::Expr{ast::Expr::Id{ast::Name::bare(rowid_name)}}, rowid_reg, false, std::nullopt);
    resolver.cache_expr_reg(qualified(rowid_name), rowid_reg, false, std::nullopt);
  }
  for (const auto& [name, reg] : columns) {
    std::optional<std::pair<CollationSeq, bool>> coll;
    if (auto i = column_of(name); i && (*target_cols)[*i].declared_collation())
      coll = std::pair{*(*target_cols)[*i].declared_collation(), false};
    resolver.cache_expr_reg(ast::Expr{ast::Expr::Id{ast::Name::bare(name)}}, reg, false, coll);
    resolver.cache_expr_reg(qualified(name), reg, false, coll);
  }
  if (target != nullptr) {
    resolver.cache_expr_reg(ast::Expr{ast::Expr::RowId{std::nullopt, target->internal_id}}, rowid_reg, false, std::nullopt);
    for (const auto& [name, reg] : columns) {
      auto i = column_of(name);
      if (!i) continue;
      const schema::Column& c = (*target_cols)[*i];
      std::optional<std::pair<CollationSeq, bool>> coll;
      if (c.declared_collation()) coll = std::pair{*c.declared_collation(), false};
      resolver.cache_expr_reg(ast::Expr{ast::Expr::Column{std::nullopt, target->internal_id, *i, c.is_rowid_alias()}},
                              reg, false, coll);
    }
  }
  resolver.expr_to_reg_cache_enabled = true;
  Result<void> r = emit_check_constraint_bytecode(program, checks, resolver, on_conflict, ignore_target, tables, table_name);
  resolver.truncate_expr_cache(saved_len);
  resolver.expr_to_reg_cache_enabled = false;
  return r;
}

schema::Column build_rowid_column() {
  schema::Column c(std::string("build_rowid"), "INTEGER");
  c.raw = 0;
  c.set_type_class(schema::SchemaType::Integer);
  return c;
}

}  // namespace vantu::core
