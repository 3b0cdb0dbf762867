// Column and rowid reads, the self-table context, and the columns of bound references.
#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/expr/self_table.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/numeric_text.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

NerthError columns_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

thread_local std::vector<SelfTableScope> g_self_table_scopes;

size_t physical_position(const schema::BTreeTable& t, size_t column) {
  if (column < t.logical_to_physical_map.size()) return t.logical_to_physical_map[column];
  return column;
}

Result<uint32_t> translate_self_table_column(ProgramBuilder& program, const Expr::Column& c, uint32_t target,
                                             Resolver& resolver) {
  const SelfTableScope* scope = current_self_table_scope();
  if (!scope) return make_error(columns_parse_error("SELF_TABLE column reference outside of generated column context"));
  const SelfTableContext ctx = scope->context;  // copied: the translation below may install scopes
  if (ctx.tables) {
    Expr col{Expr::Column{std::nullopt, ast::TableInternalId{ctx.table_id}, c.column, c.is_rowid_alias}};
    return translate_expr(program, ctx.tables.get(), col, target, resolver);
  }
  uint32_t reg;
  if (!ctx.column_regs.empty()) {
    VANTU_ASSERT(c.column < ctx.column_regs.size(), "self-table column {} out of range", c.column);
    reg = ctx.column_regs[c.column];
  } else if (ctx.rowid_alias_column && *ctx.rowid_alias_column == c.column && ctx.rowid_reg) {
    reg = *ctx.rowid_reg;
  } else {
    VANTU_ASSERT(ctx.first_reg && ctx.table, "self-table context without registers");
    reg = *ctx.first_reg + static_cast<uint32_t>(physical_position(*ctx.table, c.column));
  }
  if (ctx.table && c.column < ctx.table->columns.size())
    program.current_collation = std::pair{ctx.table->columns[c.column].collation(), false};
  program.emit_insn(insn::Copy{.src_reg = reg, .dst_reg = target, .extra_amount = 0});
  return target;
}

}  // namespace

SelfTableScope SelfTableScope::make(SelfTableContext ctx) {
  SelfTableScope s;
  const schema::BTreeTable* t = ctx.table.get();
  if (ctx.tables) {
    auto found = ctx.tables->find_table_by_internal_id(ast::TableInternalId{ctx.table_id});
    t = found ? found->table->as_btree() : nullptr;
  }
  if (t) {
    auto affs = std::make_shared<std::vector<Affinity>>();
    for (const auto& col : t->columns) affs->push_back(col.affinity_with_strict(t->is_strict));
    s.column_affinities = std::move(affs);
  }
  s.context = std::move(ctx);
  return s;
}

Result<uint32_t> with_self_table_context(const std::optional<SelfTableContext>& ctx,
                                         const std::function<Result<uint32_t>()>& fn) {
  if (!ctx) return fn();
  g_self_table_scopes.push_back(SelfTableScope::make(*ctx));
  const size_t depth = g_self_table_scopes.size();
  Result<uint32_t> r = fn();
  VANTU_ASSERT(g_self_table_scopes.size() == depth, "self-table scopes out of balance");
  g_self_table_scopes.pop_back();
  return r;
}

const SelfTableScope* current_self_table_scope() {
  return g_self_table_scopes.empty() ? nullptr : &g_self_table_scopes.back();
}

FoundColumn find_referenced_column(const TableReferences* tables, size_t table_id, size_t column) {
  FoundColumn out;
  if (table_id == 0) {
    // The self table of the scope in force.
    const SelfTableScope* scope = current_self_table_scope();
    if (!scope) return out;
    if (scope->context.tables) return find_referenced_column(scope->context.tables.get(), scope->context.table_id, column);
    if (!scope->context.table) return out;
    out.table_found = true;
    out.btree = true;
    out.strict = scope->context.table->is_strict;
    if (column < scope->context.table->columns.size()) out.column = &scope->context.table->columns[column];
    return out;
  }
  if (!tables) return out;
  auto found = tables->find_table_by_internal_id(ast::TableInternalId{table_id});
  if (!found) return out;
  out.table_found = true;
  const schema::BTreeTable* bt = found->table->as_btree();
  out.btree = bt != nullptr;
  out.strict = bt && bt->is_strict;
  out.column = found->table->column(column);
  return out;
}

namespace {

// A column of a compound SELECT in FROM (a subquery, view or CTE) whose left-most member gives it a
// REAL value (a REAL column, a CAST AS REAL) reads an integer of any member as a real, as a REAL
// column does.
bool compound_column_reads_real(const plan::FromClauseSubquery& sq, size_t column) {
  const auto* compound = sq.plan->get_if<plan::Plan::CompoundSelect>();
  if (!compound) return false;
  const plan::SelectPlan& left = compound->left.empty() ? *compound->right_most : compound->left.front().first;
  if (column >= left.result_columns.size()) return false;
  const ExprAffinityInfo a = get_expr_affinity_info(left.result_columns[column].expr, &left.table_references, nullptr);
  return a.has_affinity && a.affinity == Affinity::Real;
}

}  // namespace

Result<uint32_t> translate_column(ProgramBuilder& program, const TableReferences* tables, const Expr::Column& c,
                                  uint32_t target, Resolver& resolver) {
  if (c.table.id == 0) return translate_self_table_column(program, c, target, resolver);
  VANTU_ASSERT(tables, "table_references needed translating Expr::Column");
  const auto id = c.table;
  const bool overridden = program.has_cursor_override(static_cast<uint32_t>(id.id));
  const plan::JoinedTable* jt = overridden ? nullptr : tables->find_joined_table_by_internal_id(id);
  plan::IndexRef index = jt ? jt->op.index() : nullptr;
  // Asked only where the cursors opened do not already answer it.
  auto covering = [jt] { return jt && jt->utilizes_covering_index(); };
  std::optional<size_t> mapped;
  if (jt)
    if (const auto* q = jt->op.template get_if<plan::IndexMethodQuery>()) {
      auto it = q->covered_columns.find(c.column);
      if (it != q->covered_columns.end()) mapped = it->second;
    }
  auto found = tables->find_table_by_internal_id(id);
  if (!found) VANTU_PANIC("internal error: entered unreachable code: table reference should be found: {}", id.id);
  const plan::Table& table = *found->table;
  const bool outer = found->is_outer;
  const schema::Column* col = table.column(c.column);
  if (!mapped) {
    if (!col && !table.is_virtual()) return make_error(columns_parse_error("column index out of bounds"));
    if (col) program.current_collation = std::pair{col->collation(), false};
  }
  const auto table_key = CursorKey::table(static_cast<uint32_t>(id.id));

  if (table.is_virtual()) {
    program.emit_insn(insn::VColumn{.cursor_id = program.resolve_cursor_id(table_key),
                                    .column = static_cast<uint32_t>(c.column),
                                    .dest = target});
    return target;
  }
  if (const plan::FromClauseSubquery* sq = table.as_subquery()) {
    std::optional<size_t> start;
    if (outer) {
      start = program.get_subquery_result_reg(static_cast<uint32_t>(id.id));
      VANTU_ASSERT(start, "Outer query subquery result_columns_start_reg must be set in program");
    } else {
      start = sq->result_columns_start_reg;
      VANTU_ASSERT(start, "Subquery result_columns_start_reg must be set");
    }
    program.emit_insn(insn::Copy{.src_reg = static_cast<uint32_t>(*start + c.column), .dst_reg = target, .extra_amount = 0});
    if (compound_column_reads_real(*sq, c.column)) program.emit_insn(insn::RealAffinity{.reg = target});
    return target;
  }

  // A B-tree table: the cursors.
  const schema::BTreeTable& bt = *table.as_btree();
  std::optional<CursorID> table_cursor, index_cursor;
  if (outer) {
    table_cursor = program.resolve_cursor_id_safe(table_key);
    if (!table_cursor) index_cursor = program.resolve_any_index_cursor_id_for_table(static_cast<uint32_t>(id.id));
  } else {
    if (!mapped) {
      // Only a covering index or an override leaves the table without its cursor.
      table_cursor = program.resolve_cursor_id_safe(table_key);
      if (!table_cursor && !overridden && !covering()) table_cursor = program.resolve_cursor_id(table_key);
    }
    if (index) {
      auto k = CursorKey::index_of(static_cast<uint32_t>(id.id), index);
      index_cursor = program.resolve_cursor_id_safe(k);
      VANTU_ASSERT(index_cursor, "Cursor not found: {}", k.debug_string());
    }
  }
  if (overridden) table_cursor = program.cursor_override(static_cast<uint32_t>(id.id));

  if (mapped) {
    VANTU_ASSERT(index_cursor, "index-method column read without its cursor");
    program.emit_column(*index_cursor, static_cast<uint32_t>(*mapped), target, std::nullopt);
    return target;
  }
  // An index method answers only its own output columns: the rest come from the table's row.
  const std::optional<CursorID> index_read =
      jt && jt->op.template is<plan::IndexMethodQuery>() && table_cursor ? std::nullopt : index_cursor;
  if (c.is_rowid_alias) {
    if (index_read) {
      program.emit_insn(insn::IdxRowId{.cursor_id = *index_read, .dest = target});
    } else {
      VANTU_ASSERT(table_cursor, "internal error: entered unreachable code: Either index or table cursor must be opened");
      program.emit_insn(insn::RowId{.cursor_id = *table_cursor, .dest = target});
    }
    program.no_default_on_next_read = false;
    return target;
  }

  // Whether the index holds the column, and where.
  std::shared_ptr<const schema::Index> cursor_index = index_read ? program.resolve_index_for_cursor_id(*index_read) : nullptr;
  std::optional<size_t> key_pos;
  if (cursor_index && plan::JoinedTable::is_table_key_tree(*cursor_index, bt))
    key_pos = c.column < bt.logical_to_physical_map.size() ? bt.logical_to_physical_map[c.column] : c.column;
  else if (cursor_index)
    for (size_t k = 0; k < cursor_index->columns.size(); ++k)
      if (!cursor_index->columns[k].expr && cursor_index->columns[k].pos_in_table == c.column) {
        key_pos = k;
        break;
      }
  const bool read_from_index =
      cursor_index && key_pos && (outer || !col->is_generated() || !table_cursor || covering());
  if (col->is_generated() && !read_from_index) {
    // A virtual generated column is computed from the row.
    SelfTableContext ctx;
    ctx.tables = std::make_shared<const plan::TableReferences>(tables->clone());
    ctx.table_id = id.id;
    const Expr gen = col->generated_type.virtual_->expr;
    TRY(with_self_table_context(ctx, [&]() { return translate_expr(program, tables, gen, target, resolver); }));
    program.emit_column_affinity(target, col->affinity_with_strict(bt.is_strict));
    program.current_collation = std::pair{col->collation(), false};
    return target;
  }
  if (read_from_index) {
    program.emit_column(*index_read, static_cast<uint32_t>(*key_pos), target, std::nullopt);
  } else {
    std::optional<CursorID> cur = table_cursor ? table_cursor : index_read;
    VANTU_ASSERT(cur, "cursor should be opened");
    if (!table_cursor && cursor_index)
      VANTU_PANIC("index {} does not contain column number {} of table {}", cursor_index->name, c.column, bt.name);
    program.emit_column(*cur, static_cast<uint32_t>(physical_position(bt, c.column)), target, default_value_of(*col, bt.is_strict));
  }
  const bool custom_typed = resolver.main_schema().get_type_def(col->ty_str, bt.is_strict) != nullptr;
  if (!custom_typed && col->affinity_with_strict(bt.is_strict) == Affinity::Real)
    program.emit_insn(insn::RealAffinity{.reg = target});
  if (!program.keep_encoded && custom_typed)
    TRY(emit_user_facing_column_value(program, target, target, *col, bt.is_strict, resolver));
  return target;
}

Result<uint32_t> translate_rowid(ProgramBuilder& program, const TableReferences* tables, const Expr::RowId& r,
                                 uint32_t target, Resolver&) {
  VANTU_ASSERT(tables, "table_references needed translating Expr::RowId");
  auto found = tables->find_table_by_internal_id(r.table);
  VANTU_ASSERT(found, "table reference should be found");
  const schema::BTreeTable* bt = found->table->as_btree();
  const auto table_key = CursorKey::table(static_cast<uint32_t>(r.table.id));
  if (found->table->is_virtual()) {
    program.emit_insn(insn::RowId{.cursor_id = program.resolve_cursor_id(table_key), .dest = target});
    return target;
  }
  if (!bt || !bt->has_rowid) return make_error(columns_parse_error("no such column: rowid"));
  if (program.has_cursor_override(static_cast<uint32_t>(r.table.id))) {
    program.emit_insn(insn::RowId{.cursor_id = *program.cursor_override(static_cast<uint32_t>(r.table.id)), .dest = target});
    return target;
  }
  const plan::JoinedTable* jt = tables->find_joined_table_by_internal_id(r.table);
  if (jt && jt->utilizes_covering_index()) {
    auto index = jt->op.index();
    VANTU_ASSERT(index, "index cursor should be opened when use_covering_index=true");
    program.emit_insn(insn::IdxRowId{
        .cursor_id = program.resolve_cursor_id(CursorKey::index_of(static_cast<uint32_t>(r.table.id), index)), .dest = target});
    return target;
  }
  program.emit_insn(insn::RowId{.cursor_id = program.resolve_cursor_id(table_key), .dest = target});
  return target;
}

Result<void> decode_cached_column(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                  uint32_t target, Resolver& resolver) {
  const auto* c = e.get_if<Expr::Column>();
  if (program.keep_encoded || !c || !tables) return {};
  auto found = tables->find_table_by_internal_id(c->table);
  const schema::BTreeTable* bt = found ? found->table->as_btree() : nullptr;
  if (!bt || c->column >= bt->columns.size()) return {};
  const schema::Column& col = bt->columns[c->column];
  auto type = resolver.main_schema().get_type_def(col.ty_str, bt->is_strict);
  const auto* custom = type ? std::get_if<schema::TypeDef::Custom>(&type->kind) : nullptr;
  if (!custom || !custom->decode) return {};
  BranchOffset l = program.allocate_label();
  program.emit_insn(insn::IsNull{.reg = target, .target_pc = l});
  TRY(emit_type_expr(program, *custom->decode, target, target, col, *type, resolver));
  program.preassign_label_to_next_insn(l);
  return {};
}

}  // namespace vantu::core
