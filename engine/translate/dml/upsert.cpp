// UPSERT target resolution and handlers (see upsert.hpp).
#include "engine/translate/dml/upsert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "engine/translate/ddl/sequence.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/checks.hpp"
#include "engine/translate/plan/subquery.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core::dml {

namespace {

bool upsert_is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") || eq_ignore_ascii_case(n, "oid");
}

// A conflict target that names a plain column: its name and the outermost COLLATE.
struct ColumnTarget {
  std::string name;
  std::optional<std::string> collation;
};

std::optional<ColumnTarget> column_target(const ast::Expr& e) {
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) return std::nullopt;
    return column_target(p->exprs[0]);
  }
  if (const auto* id = e.get_if<ast::Expr::Id>()) return ColumnTarget{lower(id->name.value), std::nullopt};
  if (const auto* q = e.get_if<ast::Expr::Qualified>()) return ColumnTarget{lower(q->column.value), std::nullopt};
  if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) return ColumnTarget{lower(d->column.value), std::nullopt};
  if (const auto* c = e.get_if<ast::Expr::Collate>()) {
    auto inner = column_target(*c->expr);
    if (inner) inner->collation = lower(c->collation.value);
    return inner;
  }
  return std::nullopt;
}

// Any conflict target: its core expression (parentheses and COLLATE removed) and the outermost
// COLLATE.
std::pair<const ast::Expr*, std::optional<std::string>> target_expr(const ast::Expr& e) {
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) return target_expr(p->exprs[0]);
  if (const auto* c = e.get_if<ast::Expr::Collate>()) {
    auto inner = target_expr(*c->expr);
    inner.second = lower(c->collation.value);
    return inner;
  }
  return {&e, std::nullopt};
}

// The collation an index column compares with.
CollationSeq index_column_collation(const schema::IndexColumn& c, const BTreeTable& table) {
  if (c.collation) return *c.collation;
  if (!c.expr && c.pos_in_table < table.columns.size()) return table.columns[c.pos_in_table].collation();
  return CollationSeq::Binary();
}

bool collation_fits(Resolver& resolver, const std::optional<std::string>& wanted, const schema::IndexColumn& c,
                    const BTreeTable& table) {
  if (!wanted) return true;
  auto seq = resolver.resolve_collation(*wanted);
  return seq && *seq == index_column_collation(c, table);
}

bool same_bound(const ast::Expr& a, const ast::Expr& b, const BTreeTable& table) {
  auto ba = bind_to_row(a, table);
  auto bb = bind_to_row(b, table);
  return ba && bb && exprs_are_equivalent(*ba, *bb);
}

// Whether `ix` is the constraint the target names: a UNIQUE index whose columns are exactly the
// target's entries (in any order) and, when partial, whose WHERE the target repeats.
bool index_matches(Resolver& resolver, const Index& ix, const ast::UpsertIndex& target, const BTreeTable& table) {
  if (!ix.unique) return false;
  if (ix.where_clause) {
    if (!target.where_clause || !same_bound(*ix.where_clause, *target.where_clause, table)) return false;
  }
  if (ix.columns.size() != target.targets.size()) return false;
  std::vector<bool> taken(ix.columns.size(), false);
  for (const auto& entry : target.targets) {
    bool found = false;
    const auto col = column_target(entry.expr);
    const auto [core, coll] = target_expr(entry.expr);
    for (size_t j = 0; j < ix.columns.size() && !found; ++j) {
      if (taken[j]) continue;
      const schema::IndexColumn& c = ix.columns[j];
      bool fits;
      if (col)
        fits = !c.expr && eq_ignore_ascii_case(c.name, col->name) && collation_fits(resolver, col->collation, c, table);
      else
        fits = c.expr && same_bound(*core, *c.expr, table) && collation_fits(resolver, coll, c, table);
      if (fits) taken[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

Result<UpsertClause> resolve_one(Resolver& resolver, const Target& t, const std::optional<ast::UpsertIndex>& target) {
  UpsertClause out;
  if (!target) return out;
  const BTreeTable& table = *t.table;
  if (target->targets.size() == 1) {
    if (auto alias = table.rowid_alias_position()) {
      auto col = column_target(target->targets[0].expr);
      if (col && eq_ignore_ascii_case(col->name, table.columns[*alias].name.value_or(""))) {
        out.target = UpsertClause::Target::PrimaryKey;
        return out;
      }
    }
  }
  for (const auto& ix : t.indexes) {
    if (!index_matches(resolver, *ix, *target, table)) continue;
    out.target = UpsertClause::Target::Index;
    out.index = ix;
    return out;
  }
  return make_error(refusal("ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint"));
}

// A DO UPDATE SET list: each column assigned once (its last value wins), with the value it takes.
// `SET (a, b) = (SELECT ...)` assigns from one subquery run once per conflicting row (a single
// column assigned a subquery is the case of one value): `element` names the subquery and the value
// the column takes, and `value` is a placeholder until the subquery is planned.
struct SetPair {
  size_t column = 0;
  ast::Expr value;
  std::optional<std::pair<size_t, size_t>> element;  // (row subquery, value index)
};
struct SetList {
  std::vector<SetPair> pairs;
  std::vector<ast::Expr> row_subqueries;
  std::vector<size_t> widths;  // the number of columns each row subquery assigns
};

Result<SetList> set_list(const BTreeTable& table, std::vector<ast::Set>& sets) {
  std::map<std::string, size_t> by_name;
  for (size_t i = 0; i < table.columns.size(); ++i)
    if (table.columns[i].name) by_name[lower(*table.columns[i].name)] = i;
  SetList out;
  for (auto& set : sets) {
    auto [values, item] = TRY(split_set_item(std::move(set.expr), set.col_names.size(), out.row_subqueries));
    if (item) out.widths.push_back(set.col_names.size());
    for (size_t i = 0; i < values.size(); ++i) {
      auto it = by_name.find(lower(set.col_names[i].value));
      if (it == by_name.end()) return make_error(refusal(fmt::format("no such column: {}", set.col_names[i].value)));
      if (table.columns[it->second].is_generated())
        return make_error(refusal(fmt::format("cannot UPDATE generated column \"{}\"", set.col_names[i].value)));
      std::optional<std::pair<size_t, size_t>> element;
      if (item) element = std::pair{*item, i};
      auto pair = std::find_if(out.pairs.begin(), out.pairs.end(), [&](const SetPair& p) { return p.column == it->second; });
      if (pair != out.pairs.end()) {
        pair->value = std::move(values[i]);
        pair->element = element;
      } else {
        out.pairs.push_back(SetPair{it->second, std::move(values[i]), element});
      }
    }
  }
  return out;
}

// Rewrites the column references of a DO UPDATE expression into the registers of the existing row
// (bare names and the table's name or alias) and of the proposed row (excluded.*).
Result<void> rewrite_to_registers(ast::Expr& expr, const UpsertContext& ctx, const RowRegs& current) {
  const BTreeTable& table = *ctx.target->table;
  auto reg = [](uint32_t r) { return ast::Expr{ast::Expr::Register{r}}; };
  auto own = [&](std::string_view name) -> std::optional<ast::Expr> {
    if (auto found = table.get_column(lower(name))) return reg(current.col(found->first));
    if (upsert_is_rowid_name(name)) return reg(current.key);
    return std::nullopt;
  };
  auto qualified = [&](std::string_view q, std::string_view c) -> Result<std::optional<ast::Expr>> {
    const RowRegs& proposed = *ctx.proposed;
    if (eq_ignore_ascii_case(q, "excluded")) {
      if (auto found = table.get_column(lower(c))) return std::optional{reg(proposed.col(found->first))};
      if (upsert_is_rowid_name(c)) return std::optional{reg(proposed.key)};
      return make_error(refusal(fmt::format("no such column in EXCLUDED: {}", lower(c))));
    }
    const bool is_target = eq_ignore_ascii_case(q, table.name) || (ctx.alias && eq_ignore_ascii_case(q, *ctx.alias));
    if (is_target)
      if (auto e = own(c)) return std::optional{std::move(*e)};
    return make_error(refusal(fmt::format("no such column: {}.{}", lower(q), lower(c))));
  };
  TRY(walk_expr_mut(expr, [&](ast::Expr& e) -> Result<WalkControl> {
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      if (auto r = own(id->name.value)) {
        e = std::move(*r);
        return WalkControl::SkipChildren;
      }
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      auto r = TRY(qualified(q->table.value, q->column.value));
      e = std::move(*r);
      return WalkControl::SkipChildren;
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      auto r = TRY(qualified(d->table.value, d->column.value));
      e = std::move(*r);
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  }));
  return {};
}

// A violation of the row DO UPDATE produced: always ends the statement as ABORT does.
void emit_update_violation(ProgramBuilder& program, int64_t code, const std::string& desc) {
  if (program.statement_resolve_type == ResolveType::Abort) {
    program.emit_insn(insn::Halt{.err_code = code, .description = desc, .on_error = std::nullopt, .description_reg = std::nullopt});
    return;
  }
  const char* prefix = code == 1299 ? "NOT NULL constraint failed: " : "UNIQUE constraint failed: ";
  program.emit_insn(insn::Halt{.err_code = code, .description = fmt::format("{}{} (19)", prefix, desc),
                               .on_error = ResolveType::Abort, .description_reg = std::nullopt});
}

// The subqueries of a DO UPDATE clause. They see the existing row under the table's name (or the
// INSERT's alias) and the proposed row as "excluded", both read from their registers; a correlated
// one runs for every conflicting row.
struct HandlerSubqueries {
  plan::TableReferences scope;  // the existing row; the proposed row as an enclosing reference
  ast::TableInternalId existing{0}, excluded{0};
  std::vector<plan::NonFromClauseSubquery> where, set;
};

// The existing and the proposed row as tables of their own (for reading them from registers).
plan::TableReferences handler_rows(const UpsertContext& ctx, ast::TableInternalId existing, ast::TableInternalId excluded) {
  plan::TableReferences rows;
  for (const auto id : {existing, excluded}) {
    plan::JoinedTable jt;
    jt.table = plan::Table::btree(ctx.target->table);
    jt.identifier = id == existing ? "existing" : "excluded";
    jt.internal_id = id;
    jt.database_id = ctx.target->db;
    rows.add_joined_table(std::move(jt));
  }
  return rows;
}

Result<void> plan_handler_subqueries(ProgramBuilder& program, Resolver& resolver, const UpsertContext& ctx,
                                     std::optional<ast::Expr>& where, SetList& list, HandlerSubqueries& out) {
  bool any = !list.row_subqueries.empty() || (where && plan::expr_contains_subquery(*where));
  for (const auto& pair : list.pairs) any |= plan::expr_contains_subquery(pair.value);
  if (!any) return {};
  if (!ctx.connection) return make_error(NerthError::InternalError("a DO UPDATE subquery is compiled without a connection"));
  const Target& t = *ctx.target;
  // The proposed row sits one scope further out, so that a bare name is the existing row's column.
  out.existing = ast::TableInternalId{program.next_table_internal_id()};
  out.excluded = ast::TableInternalId{program.next_table_internal_id()};
  plan::JoinedTable existing;
  existing.table = plan::Table::btree(t.table);
  existing.identifier = util::normalize_ident(ctx.alias ? *ctx.alias : t.table->name);
  existing.internal_id = out.existing;
  existing.database_id = t.db;
  out.scope.add_joined_table(std::move(existing));
  plan::OuterQueryReference excluded;
  excluded.identifier = "excluded";
  excluded.internal_id = out.excluded;
  excluded.table = plan::Table::btree(t.table);
  excluded.database_id = t.db;
  out.scope.outer_query_refs.push_back(std::move(excluded));
  if (where) TRY(plan::plan_subqueries_from_dml_exprs(program, out.where, out.scope, {&*where}, resolver, *ctx.connection));
  std::vector<ast::Expr*> exprs;
  for (auto& pair : list.pairs) exprs.push_back(&pair.value);
  for (auto& sq : list.row_subqueries) exprs.push_back(&sq);
  TRY(plan::plan_subqueries_from_dml_exprs(program, out.set, out.scope, exprs, resolver, *ctx.connection));
  const plan::TableReferences rows = handler_rows(ctx, out.existing, out.excluded);
  for (const auto* list_of : {&out.where, &out.set})
    for (const auto& sq : *list_of)
      if (const plan::Plan* p = sq.plan(); p && derived_table_reads(*p, rows))
        return make_error(refusal("a subquery in the FROM clause of a DO UPDATE subquery cannot read the conflicting or the excluded row"));
  // Each column a row subquery assigns reads one of its result registers.
  for (auto& pair : list.pairs) {
    if (!pair.element) continue;
    const auto [g, i] = *pair.element;
    const auto* result = list.row_subqueries[g].get_if<ast::Expr::SubqueryResult>();
    const auto* row = result ? result->query_type.get_if<ast::SubqueryType::RowValue>() : nullptr;
    if (!row) return make_error(NerthError::InternalError("a DO UPDATE row subquery was not planned as one"));
    pair.value = ast::Expr{ast::Expr::SubqueryResult{result->subquery_id, std::nullopt, false,
                                                     ast::SubqueryType{ast::SubqueryType::RowValue{row->result_reg_start + i, 1}}}};
  }
  // Any other value, and the WHERE, is one value.
  if (where) TRY(check_returning_width(*where));
  for (const auto& pair : list.pairs)
    if (!pair.element) TRY(check_returning_width(pair.value));
  for (size_t g = 0; g < list.row_subqueries.size(); ++g) {
    const auto* result = list.row_subqueries[g].get_if<ast::Expr::SubqueryResult>();
    const auto* row = result ? result->query_type.get_if<ast::SubqueryType::RowValue>() : nullptr;
    if (!row) return make_error(NerthError::InternalError("a DO UPDATE row subquery was not planned as one"));
    if (row->num_regs != list.widths[g])
      return make_error(refusal(list.widths[g] == 1
                                    ? fmt::format("sub-select returns {} columns - expected 1", row->num_regs)
                                    : fmt::format("{} columns assigned {} values", list.widths[g], row->num_regs)));
  }
  return {};
}

// Emits the listed subqueries with the existing and the proposed row's columns read from their
// registers.
Result<void> emit_handler_subqueries(ProgramBuilder& program, Resolver& resolver, const UpsertContext& ctx,
                                     const RowRegs& current, const HandlerSubqueries& hs,
                                     std::vector<plan::NonFromClauseSubquery>& due) {
  if (due.empty()) return {};
  const BTreeTable& table = *ctx.target->table;
  const plan::TableReferences rows = handler_rows(ctx, hs.existing, hs.excluded);
  const bool saved_enabled = resolver.expr_to_reg_cache_enabled;
  const size_t saved_len = resolver.expr_cache_len();
  resolver.expr_to_reg_cache_enabled = true;
  auto body = [&]() -> Result<void> {
    for (const auto id : {hs.existing, hs.excluded}) {
      const RowRegs& image = id == hs.existing ? current : *ctx.proposed;
      resolver.cache_expr_reg(ast::Expr{ast::Expr::RowId{std::nullopt, id}}, image.key, false, std::nullopt);
      for (size_t i = 0; i < table.columns.size(); ++i)
        TRY(cache_scalar_expr_reg(
            resolver, ast::Expr{ast::Expr::Column{std::nullopt, id, i, table.columns[i].is_rowid_alias()}},
            image.col(i), false, &rows));
    }
    plan::SubqueryEvalPhase phase;
    phase.kind = plan::SubqueryEvalPhase::Kind::PreWrite;
    return emit::emit_non_from_clause_subqueries_for_phase(program, resolver, due, {}, &hs.scope, phase, nullptr);
  };
  Result<void> r = body();
  if (resolver.expr_cache_len() >= saved_len) resolver.truncate_expr_cache(saved_len);
  resolver.expr_to_reg_cache_enabled = saved_enabled;
  return r;
}

Result<void> emit_do_update(ProgramBuilder& program, Resolver& resolver, const UpsertContext& ctx,
                            ast::UpsertDo::Set& action) {
  const Target& t = *ctx.target;
  const BTreeTable& table = *t.table;
  const CursorID tc = ctx.table_cursor;
  SetList list = TRY(set_list(table, action.sets));

  // The existing row, and the new row starting as its copy.
  program.emit_insn(insn::SeekRowid{.cursor_id = tc, .src_reg = ctx.conflict_rowid_reg, .target_pc = ctx.row_done});
  RowRegs current = alloc_row(program, table);
  current.key = ctx.conflict_rowid_reg;
  TRY(emit_read_row(program, resolver, t.table, tc, current));
  RowRegs updated = alloc_row(program, table);
  updated.key = ctx.conflict_rowid_reg;
  if (current.n > 0)
    program.emit_insn(insn::Copy{.src_reg = current.c0, .dst_reg = updated.c0, .extra_amount = static_cast<uint32_t>(current.n - 1)});

  // The existing row's columns compare with their declared affinity and collation (the proposed
  // row's values carry neither).
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (current.alias && *current.alias == i) continue;
    resolver.register_affinities[current.col(i)] = table.columns[i].affinity();
    resolver.register_collations[current.col(i)] = table.columns[i].collation();
  }
  resolver.register_affinities[ctx.conflict_rowid_reg] = Affinity::Integer;

  if (action.where_clause) TRY(rewrite_to_registers(*action.where_clause, ctx, current));
  for (auto& pair : list.pairs) TRY(rewrite_to_registers(pair.value, ctx, current));
  HandlerSubqueries subqueries;
  TRY(plan_handler_subqueries(program, resolver, ctx, action.where_clause, list, subqueries));
  if (action.where_clause) {
    TRY(emit_handler_subqueries(program, resolver, ctx, current, subqueries, subqueries.where));
    const uint32_t w = program.alloc_register();
    TRY(translate_expr(program, nullptr, *action.where_clause, w, resolver));
    program.emit_insn(insn::IfNot{.reg = w, .target_pc = ctx.row_done, .jump_if_null = true});
  }
  // Every SET value reads the row as it was: the subqueries all run before the first is assigned.
  TRY(emit_handler_subqueries(program, resolver, ctx, current, subqueries, subqueries.set));
  std::set<size_t> assigned;
  bool rowid_changes = false;
  for (auto& [p, value, element] : list.pairs) {
    const uint32_t dest = updated.c0 + static_cast<uint32_t>(p);
    {
      // union_value and struct_pack name the variants and fields of the column assigned.
      ValueTargetScope scope(program, value_target_type(table.columns[p], table.is_strict, resolver));
      TRY(translate_expr_no_constant_opt(program, nullptr, value, dest, resolver, NoConstantOptReason::RegisterReuse));
    }
    assigned.insert(p);
    if (updated.alias && *updated.alias == p) {
      rowid_changes = true;
      updated.key = program.alloc_register();
      program.emit_insn(insn::Copy{.src_reg = dest, .dst_reg = updated.key, .extra_amount = 0});
      program.emit_insn(insn::MustBeInt{.reg = updated.key, .target_pc = BranchOffset::Offset(0)});
    }
  }
  // UPDATE triggers fire for the row DO UPDATE changes. BEFORE triggers may change the row: it is
  // sought again, and the columns the SET list leaves alone, and the old index keys, are read from
  // it as it is now.
  schema::ColumnMask mask;
  for (size_t p : assigned) mask.set(p);
  // A generated column changes with the columns it reads.
  if (table.has_virtual_columns) mask = TRY(table.columns_affected_by_update(mask));
  using ast::TriggerTime;
  trigger::TriggerList before, after;
  if (ctx.connection) {
    before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Update, TriggerTime::Before, &mask, table);
    after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Update, TriggerTime::After, &mask, table);
  }
  const auto body_override = trigger::body_conflict_override(program, std::nullopt);
  std::vector<uint32_t> old_image = trigger::row_image(current);
  if (!before.empty()) {
    TRY(emit_virtual_columns(program, resolver, t.table, updated));
    old_image = trigger::copy_row_image(program, current);
    TRY(trigger::fire_triggers(program, resolver, before, {trigger::row_image(updated), old_image, t.table, body_override},
                               *ctx.connection, t.db, ctx.row_done));
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = ctx.conflict_rowid_reg, .target_pc = ctx.row_done});
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if ((current.alias && *current.alias == i) || table.columns[i].is_generated()) continue;
      emit_stored_column(program, table, tc, i, current.c0 + static_cast<uint32_t>(i));
      if (!assigned.count(i)) emit_stored_column(program, table, tc, i, updated.c0 + static_cast<uint32_t>(i));
    }
    TRY(emit_virtual_columns(program, resolver, t.table, current));
  }
  for (size_t p : assigned) {
    const schema::Column& c = table.columns[p];
    if (!c.notnull() || (updated.alias && *updated.alias == p)) continue;
    BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = updated.c0 + static_cast<uint32_t>(p), .target_pc = ok});
    emit_update_violation(program, 1299, fmt::format("{}.{}", table.name, c.name.value_or("")));
    program.preassign_label_to_next_insn(ok);
  }
  emit_column_affinities(program, table, updated.c0);
  TRY(emit_virtual_columns(program, resolver, t.table, updated));
  {
    std::vector<bool> set_columns(updated.n, false);
    for (size_t p : assigned) set_columns[p] = true;
    TRY(emit_custom_type_encodes(program, resolver, t, updated, &set_columns));
  }
  emit_strict_type_check(program, t, updated);
  TRY(emit_checks(program, resolver, t, updated, ResolveType::Abort, ctx.row_done));

  // The index entries the SET list can change: the old entry goes, the new one is probed (a
  // conflict halts) and written.
  for (const IndexCursor& ic : *ctx.index_cursors) {
    const Index& ix = *ic.index;
    bool affected = rowid_changes;
    if (!affected)
      for (size_t c : index_read_columns(ix, table)) affected |= assigned.count(c) > 0 || mask.get(c);
    if (!affected) continue;
    auto old_skip = TRY(emit_partial_index_check(program, resolver, t.table, ix, current));
    const uint32_t old_key = TRY(emit_index_key(program, resolver, t.table, ix, current));
    const uint32_t k = static_cast<uint32_t>(ix.columns.size());
    program.emit_insn(insn::IdxDelete{.start_reg = old_key, .num_regs = k + 1, .cursor_id = ic.cursor,
                                      .raise_error_if_no_matching_entry = false});
    if (old_skip) program.preassign_label_to_next_insn(*old_skip);
    auto new_skip = TRY(emit_partial_index_check(program, resolver, t.table, ix, updated));
    const uint32_t new_key = TRY(emit_index_key(program, resolver, t.table, ix, updated));
    const uint32_t rec = program.alloc_register();
    TRY(make_record(program, new_key, k + 1, rec, ix.name, index_record_affinity(table, ix)));
    if (ix.unique) {
      BranchOffset ok = program.allocate_label();
      program.emit_insn(insn::NoConflict{.cursor_id = ic.cursor, .target_pc = ok, .record_reg = new_key, .num_regs = k});
      const uint32_t holder = program.alloc_register();
      program.emit_insn(insn::IdxRowId{.cursor_id = ic.cursor, .dest = holder});
      program.emit_insn(insn::Eq{.lhs = updated.key, .rhs = holder, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
      emit_update_violation(program, 2067, unique_desc(table, ix));
      program.preassign_label_to_next_insn(ok);
    }
    program.emit_insn(insn::IdxInsert{.cursor_id = ic.cursor, .record_reg = rec, .unpacked_start = new_key,
                                      .unpacked_count = k + 1, .flags = 2});
    if (new_skip) program.preassign_label_to_next_insn(*new_skip);
  }

  std::optional<fkey::Site> fk;
  const std::vector<uint32_t> old_fk_image = trigger::row_image(current), new_fk_image = trigger::row_image(updated);
  if (t.fk) {
    fk.emplace(fkey::Site{program, resolver, *t.fk, t.db, t.table});
    TRY(fkey::release_old_child_keys(*fk, old_fk_image, &mask));
    TRY(fkey::check_old_parent_keys(*fk, old_fk_image, &new_fk_image, &mask));
  }

  // The row write: in place, or moved to its new rowid (which no other row may hold).
  const uint32_t rec = program.alloc_register();
  TRY(emit_make_row_record(program, table, updated, rec));
  if (rowid_changes) {
    BranchOffset free = program.allocate_label();
    program.emit_insn(insn::Eq{.lhs = updated.key, .rhs = ctx.conflict_rowid_reg, .target_pc = free, .flags = CmpInsFlags(),
                               .collation = std::nullopt});
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = updated.key, .target_pc = free});
    emit_update_violation(program, 1555, fmt::format("{}.{}", table.name, table.columns[*updated.alias].name.value_or("rowid")));
    program.preassign_label_to_next_insn(free);
    // Under MVCC the new key of an AUTOINCREMENT table moves its hidden sequence past it, as an
    // UPDATE's does.
    if (table.has_autoincrement && ctx.connection && ctx.connection->has_mv_store_for(t.db))
      if (auto hidden = ddl::autoincrement_sequence(resolver, t.db, table.name))
        TRY(ddl::emit_disk_advance_past(program, resolver, uint32_t(t.db), *hidden, updated.key));
    BranchOffset gone = program.allocate_label();
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = ctx.conflict_rowid_reg, .target_pc = gone});
    program.emit_insn(insn::Delete{.cursor_id = tc, .table_name = table.name, .is_part_of_update = true});
    program.preassign_label_to_next_insn(gone);
  }
  program.emit_insn(insn::Insert{.cursor = tc, .key_reg = updated.key, .record_reg = rec,
                                 .flag = InsertFlags(kUpdateInsertFlags), .table_name = table.name});
  if (t.capture) TRY(emit_capture_update(program, *t.capture, table, current, updated, rowid_changes, nullptr));
  if (fk) {
    TRY(fkey::release_new_parent_keys(*fk, new_fk_image, &old_fk_image, &mask));
    TRY(fkey::check_new_child_keys(*fk, new_fk_image, &mask, false));
    TRY(fkey::fire_actions(*fk, old_fk_image, &new_fk_image, &mask));
  }
  // RETURNING sees the row written and the database before the AFTER triggers run.
  if (ctx.returning) TRY(emit_returning_row(program, resolver, *ctx.returning, updated));
  if (!after.empty()) {
    const BranchOffset after_done = program.allocate_label();
    TRY(trigger::fire_triggers(program, resolver, after, {trigger::row_image(updated), old_image, t.table, body_override},
                               *ctx.connection, t.db, after_done));
    program.preassign_label_to_next_insn(after_done);
  }
  program.emit_insn(insn::Goto{.target_pc = ctx.row_done});
  return {};
}

}  // namespace

Result<std::vector<UpsertClause>> resolve_upsert_clauses(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                                         ast::Upsert first) {
  std::vector<UpsertClause> out;
  std::optional<ast::Upsert> clause = std::move(first);
  while (clause) {
    UpsertClause c = TRY(resolve_one(resolver, t, clause->index));
    c.handler = program.allocate_label();
    c.action = std::move(clause->do_clause);
    out.push_back(std::move(c));
    std::optional<ast::Upsert> next;
    if (clause->next) next = std::move(**clause->next);
    clause = std::move(next);
  }
  return out;
}

ConflictRoutes upsert_routes(const std::vector<UpsertClause>& clauses, uint32_t conflict_rowid_reg) {
  ConflictRoutes routes;
  routes.conflict_rowid_reg = conflict_rowid_reg;
  for (const auto& c : clauses) {
    if (c.target == UpsertClause::Target::CatchAll) continue;
    const Index* ix = c.target == UpsertClause::Target::Index ? c.index.get() : nullptr;
    const bool seen = std::any_of(routes.routes.begin(), routes.routes.end(), [&](const ConflictRoute& r) { return r.index == ix; });
    if (!seen) routes.routes.push_back({ix, c.handler});
  }
  if (!clauses.empty() && clauses.back().target == UpsertClause::Target::CatchAll) routes.catch_all = clauses.back().handler;
  return routes;
}

Result<void> emit_upsert_handlers(ProgramBuilder& program, Resolver& resolver, const UpsertContext& ctx,
                                  std::vector<UpsertClause>& clauses) {
  for (auto& c : clauses) {
    program.preassign_label_to_next_insn(c.handler);
    if (auto* set = c.action.get_if<ast::UpsertDo::Set>())
      TRY(emit_do_update(program, resolver, ctx, *set));
    else
      program.emit_insn(insn::Goto{.target_pc = ctx.row_done});
  }
  return {};
}

}  // namespace vantu::core::dml
