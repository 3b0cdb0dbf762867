// UPDATE: the write set (each row's rowid and new values) is collected first, then each row is
// checked, its changed index entries rewritten and the row written; where nothing can see the table
// change under the scan, each row is rewritten where the scan's cursor stands, in one pass.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/translate/ddl/sequence.hpp"
#include "engine/translate/dml/dml.hpp"
#include "engine/translate/dml/returning_rows.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/checks.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::dml {

namespace {

// The FROM tables of an UPDATE: the target may not appear among them under its own name, and no two
// may share a name.
Result<void> check_update_from(Resolver& resolver, const ast::QualifiedName& target, const ast::FromClause& from) {
  const std::string target_id = lower(target.alias ? target.alias->value : target.name.value);
  const std::string target_name = lower(target.name.value);
  const std::optional<std::string> target_db = target.db_name ? std::optional(lower(target.db_name->value)) : std::nullopt;
  std::vector<std::string> seen;
  auto visit = [&](const ast::SelectTable& item) -> Result<void> {
    const auto* tbl = item.get_if<ast::SelectTable::Table>();
    if (!tbl) return {};
    std::string id = tbl->name.name.value;
    if (tbl->alias) id = tbl->alias->name.value;
    const std::optional<std::string> db = tbl->name.db_name ? std::optional(lower(tbl->name.db_name->value)) : std::nullopt;
    if (db == target_db && lower(id) == target_id && lower(tbl->name.name.value) == target_name)
      return make_error(refusal(fmt::format("target object/alias may not appear in FROM clause: {}",
                                            target.alias ? target.alias->value : target.name.value)));
    for (const auto& s : seen)
      if (s == id) {
        std::string database = "main";
        if (tbl->name.db_name) database = tbl->name.db_name->value;
        return make_error(refusal(fmt::format("ambiguous column name: {}.{}._ROWID_", database, id)));
      }
    seen.push_back(std::move(id));
    return {};
  };
  (void)resolver;
  TRY(visit(from.select));
  for (const auto& j : from.joins) TRY(visit(j.table));
  return {};
}

}  // namespace

namespace {

// The write set's layout: the old rowid, then the table's columns, then the new rowid; struct and
// union values assigned to a column of a STRICT table are compiled for the column's type.
std::shared_ptr<BTreeTable> write_set_layout(const BTreeTable& table) {
  if (!table.is_strict) return nullptr;
  auto layout = std::make_shared<BTreeTable>();
  layout->is_strict = true;
  layout->columns.emplace_back();
  for (const auto& c : table.columns) layout->columns.push_back(c);
  return layout;
}

// Whether `expr` is computed from the target row's own columns alone, as a SELECT of that row
// would compute it: column names of the table (unqualified, or qualified by the table's name when
// it has no alias), literals, parameters and operators. Function calls (whose values may carry a
// subtype a stored row drops), subqueries, the JSON and array operators and the current date and
// time keywords are not.
bool computed_from_row(const ast::Expr& expr, const BTreeTable& table, bool aliased) {
  bool ok = true;
  auto names_column = [&](std::string_view name) {
    const std::string n = lower(name);
    return table.get_column(n).has_value() || n == "rowid" || n == "_rowid_" || n == "oid";
  };
  (void)walk_expr(expr, [&](const ast::Expr& e) {
    using E = ast::Expr;
    if (!ok) return WalkControl::SkipChildren;
    if (const auto* id = e.get_if<E::Id>()) {
      ok = names_column(id->name.value);
    } else if (const auto* q = e.get_if<E::Qualified>()) {
      ok = !aliased && eq_ignore_ascii_case(q->table.value, table.name) && names_column(q->column.value);
    } else if (const auto* b = e.get_if<E::Binary>()) {
      using Op = ast::Operator;
      ok = b->op != Op::ArrowRight && b->op != Op::ArrowRightShift && b->op != Op::ArrayContains &&
           b->op != Op::ArrayOverlap;
    } else if (const auto* l = e.get_if<ast::Literal>()) {
      using L = ast::Literal::Kind;
      ok = l->kind != L::CurrentDate && l->kind != L::CurrentTime && l->kind != L::CurrentTimestamp;
    } else {
      ok = e.is<E::Between>() || e.is<E::Case>() || e.is<E::Cast>() || e.is<E::Collate>() || e.is<E::InList>() ||
           e.is<E::IsNull>() || e.is<E::NotNull>() || e.is<E::Parenthesized>() || e.is<E::Unary>() ||
           e.is<ast::Variable>();
    }
    return ok ? WalkControl::Continue : WalkControl::SkipChildren;
  });
  return ok;
}

}  // namespace

Result<TranslateOutcome> translate_update_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                    const CompilerConnection& connection, std::string_view) {
  ast::Update upd = std::move(*stmt.get_if<ast::Stmt::Update>());
  Target t = TRY(resolve_target(resolver, upd.tbl_name, "UPDATE", connection));
  if (t.vt)
    return translate_update_of_virtual_table(std::move(upd), t.vt, t.db, t.schema_version, resolver, program, connection);
  enable_foreign_keys(t, resolver, connection);
  const BTreeTable& table = *t.table;
  if (!upd.order_by.empty()) return make_error(refusal("ORDER BY is not supported in UPDATE"));
  if (upd.from) TRY(check_update_from(resolver, upd.tbl_name, *upd.from));
  const std::optional<ResolveType> or_clause = upd.or_conflict;
  program.statement_resolve_type = or_clause.value_or(ResolveType::Abort);
  program.conflict_clause_given = or_clause.has_value();
  program.begin_write_on_database(static_cast<uint32_t>(t.db), t.schema_version);
  TRY(open_target_capture(program, resolver, connection, t));
  std::optional<ReturningRows> returning = TRY(prepare_returning(program, resolver, t, upd.returning, connection));

  // The new value of every column, and of the rowid when it is assigned.
  const size_t n = table.columns.size();
  const std::optional<size_t> alias = table.rowid_alias_position();
  std::vector<std::optional<ast::Expr>> value(n);
  std::optional<ast::Expr> new_rowid;
  std::vector<bool> assigned(n, false);
  // `SET (a, b) = (SELECT x, y ...)`: the subquery runs once per row and each named column takes
  // one of its values (a single column assigned a subquery is the case of one value). Per such item, its subquery; per table column (the rowid at position n),
  // the item and value it takes, if any.
  struct Element {
    size_t item = 0;
    size_t index = 0;
  };
  std::vector<ast::Expr> row_subqueries;
  std::vector<size_t> row_subquery_width;
  std::vector<std::optional<Element>> element_of(n + 1);
  for (auto& set : upd.sets) {
    std::vector<ast::Expr> values;
    ast::Expr e = std::move(set.expr);
    while (true) {
      auto* p = e.get_if<ast::Expr::Parenthesized>();
      if (!p || p->exprs.size() != 1) break;
      ast::Expr inner = std::move(p->exprs[0]);
      e = std::move(inner);
    }
    std::optional<size_t> item;
    if (e.is<ast::Expr::Subquery>()) {
      // The values are placeholders here; the planned subquery's registers replace them.
      item = row_subqueries.size();
      row_subqueries.push_back(std::move(e));
      row_subquery_width.push_back(set.col_names.size());
      for (size_t i = 0; i < set.col_names.size(); ++i)
        values.push_back(ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""}));
    } else if (auto* p = e.get_if<ast::Expr::Parenthesized>()) {
      if (p->exprs.size() != set.col_names.size())
        return make_error(refusal(fmt::format("{} columns assigned {} values", set.col_names.size(), p->exprs.size())));
      values = std::move(p->exprs);
    } else {
      if (set.col_names.size() != 1)
        return make_error(refusal(fmt::format("{} columns assigned 1 values", set.col_names.size())));
      values.push_back(std::move(e));
    }
    for (size_t i = 0; i < set.col_names.size(); ++i) {
      const std::string name = lower(set.col_names[i].value);
      auto found = table.get_column(name);
      if (found && found->second->is_generated())
        return make_error(refusal(fmt::format("cannot UPDATE generated column \"{}\"", set.col_names[i].value)));
      const auto take = [&](size_t at) {
        element_of[at] = item ? std::optional<Element>(Element{*item, i}) : std::nullopt;
      };
      if (found) {
        if (alias && found->first == *alias) {
          new_rowid = values[i];
          take(n);
        } else {
          value[found->first] = values[i];
          assigned[found->first] = true;
          take(found->first);
        }
      } else if (name == "rowid" || name == "oid" || name == "_rowid_") {
        new_rowid = values[i];
        take(n);
      } else {
        return make_error(refusal(fmt::format("no such column: {}.{}", table.name, set.col_names[i].value)));
      }
    }
  }
  const bool rowid_changes = new_rowid.has_value();
  schema::ColumnMask updated;
  for (size_t i = 0; i < n; ++i)
    if (assigned[i]) updated.set(i);
  if (rowid_changes && alias) updated.set(*alias);
  // A generated column changes with the columns it reads.
  if (table.has_virtual_columns) updated = TRY(table.columns_affected_by_update(updated));

  // The write set: the rowid and new values of every row to change, collected first.
  // Joined with FROM tables, the target's own columns are read qualified by its name or alias.
  auto own = [&](std::string name) {
    if (!upd.from) return column_ref(std::move(name));
    return ast::Expr{ast::Expr::Qualified{ast::Name::bare(upd.tbl_name.identifier()), ast::Name::bare(std::move(name))}};
  };
  std::vector<ast::ResultColumn> cols;
  cols.push_back(result_column(own(TRY(rowid_name(table)))));
  for (size_t i = 0; i < n; ++i) {
    if (value[i])
      cols.push_back(result_column(std::move(*value[i])));
    else if ((alias && *alias == i) || table.columns[i].is_generated())
      cols.push_back(result_column(ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""})));
    else
      cols.push_back(result_column(own(*table.columns[i].name)));
  }
  if (rowid_changes) cols.push_back(result_column(std::move(*new_rowid)));
  // Each row-value subquery is one more result column, after all that are read; once planned it
  // gives its values to the result columns of the columns it assigns (see split_row_values).
  const size_t first_row_subquery = cols.size();
  for (auto& sq : row_subqueries) cols.push_back(result_column(std::move(sq)));
  std::vector<std::vector<std::optional<size_t>>> takers(row_subqueries.size());
  for (size_t g = 0; g < row_subqueries.size(); ++g) takers[g].resize(row_subquery_width[g]);
  for (size_t at = 0; at <= n; ++at)
    if (element_of[at]) takers[element_of[at]->item][element_of[at]->index] = at == n ? n + 1 : at + 1;
  const RowValueColumns split_row_values{first_row_subquery, [&](plan::Plan& planned) -> Result<void> {
                                           return split_row_value_subqueries(planned, first_row_subquery, takers);
                                         }};
  const RowValueColumns* adjust = row_subqueries.empty() ? nullptr : &split_row_values;
  // UPDATE ... FROM: the target joined with the FROM tables; a target row that several joined rows
  // match is changed once, with the values of the first of them.
  const bool joined = upd.from.has_value();
  using parser::ast::TriggerTime;
  const auto before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Update, TriggerTime::Before,
                                                           &updated, table);
  const auto after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Update, TriggerTime::After,
                                                          &updated, table);
  // Without FROM tables, a SET subquery may read the table being changed, and a trigger may change
  // rows not yet reached: then the write set holds only the rowids, and each row's new values are
  // computed when the loop reaches it, over the table as the earlier rows left it. An uncorrelated
  // subquery is still evaluated once, at the first row.
  bool values_per_row = !joined && (!before.empty() || !after.empty());
  for (size_t i = 1; i < cols.size() && !joined; ++i)
    values_per_row |= plan::expr_contains_subquery(std::get<ast::ResultColumn::Expr>(cols[i].node).expr);
  // A REPLACE may make room for a moved row at a rowid the loop has yet to reach (rowid REPLACE
  // removes the row there, an index REPLACE a row anywhere): when its turn comes, that rowid holds
  // the moved row, which is changed again, from its own values.
  bool replaces = or_clause == ResolveType::Replace;
  for (const auto& ix : t.indexes) replaces |= !or_clause && ix->on_conflict == ResolveType::Replace;
  const bool rowid_replaces = !or_clause && table.rowid_alias_conflict_clause == ResolveType::Replace;
  values_per_row |= !joined && rowid_changes && (replaces || rowid_replaces);
  // A foreign-key action the update fires (ON UPDATE CASCADE, SET NULL, SET DEFAULT) may change
  // rows the loop has yet to reach: of this table when the key references it, of any table through
  // the triggers of the rows it changes. Such a row is changed from what it holds when its turn comes.
  const bool fires_actions = t.fk && TRY(fkey::update_fires_actions(resolver, t.db, table, updated));
  values_per_row |= !joined && fires_actions;
  // With FROM tables the assigned values stay those the join computed; the columns not assigned
  // are read from the row the rowid holds when its turn comes.
  const bool unassigned_from_row = joined && ((rowid_changes && (replaces || rowid_replaces)) || fires_actions);
  // A row whose values are computed at its turn (a move under REPLACE, an update that fires a
  // foreign-key action): where they are expressions of the row's own columns alone (no trigger,
  // FROM table, STRICT or generated column), they are computed from the row NotExists finds, rather
  // than by a SELECT of that row into a table of one row.
  std::optional<std::vector<ast::Expr>> row_values;
  if (values_per_row && !joined && before.empty() && after.empty() && row_subqueries.empty() && !table.is_strict &&
      !table.has_virtual_columns) {
    bool computed = true;
    for (size_t i = 1; i < cols.size() && computed; ++i)
      computed = computed_from_row(std::get<ast::ResultColumn::Expr>(cols[i].node).expr, table, upd.tbl_name.alias.has_value());
    if (computed) {
      row_values.emplace();
      for (size_t i = 1; i < cols.size(); ++i)
        row_values->push_back(std::move(std::get<ast::ResultColumn::Expr>(cols[i].node).expr));
      cols.erase(cols.begin() + 1, cols.end());
    }
  }
  std::optional<ast::Select> row_select;
  const uint32_t old_key = program.alloc_register();
  if (values_per_row && !row_values) {
    ast::Expr here = ast::Expr::binary(own(TRY(rowid_name(table))), ast::Operator::Equals,
                                       ast::Expr{ast::Expr::Register{old_key}});
    row_select = target_select(upd.tbl_name, upd.with, std::move(cols), std::move(here), {}, std::nullopt);
    cols.clear();
    cols.push_back(result_column(own(TRY(rowid_name(table)))));
  }
  ast::Select select = target_select(upd.tbl_name, std::move(upd.with), std::move(cols), std::move(upd.where_clause), {},
                                     std::move(upd.limit));
  if (joined) {
    auto* core = select.body.select.get_if<ast::OneSelect::Select>();
    ast::FromClause from = std::move(*upd.from);
    ast::JoinedSelectTable first;
    first.op = ast::JoinOperator{ast::JoinOperator::Comma{}};
    first.table = std::move(from.select);
    core->from->joins.push_back(std::move(first));
    for (auto& j : from.joins) core->from->joins.push_back(std::move(j));
  }
  // Where nothing but the row being changed can change before the loop reaches a row (no trigger,
  // foreign key, REPLACE or subquery; the rowid kept), the rows are changed as the SELECT finds them.
  const bool one_pass = !joined && !values_per_row && row_subqueries.empty() && before.empty() && after.empty() &&
                        !t.fk && !rowid_changes && !replaces && !table.is_strict && !returning && !t.capture &&
                        !select.with;
  RowSource rows;
  if (one_pass)
    rows = TRY(collect_rows(program, resolver, connection, std::move(select), t, true));
  else
    rows.table = TRY(collect_write_set(program, resolver, connection, std::move(select),
                                       row_select ? nullptr : write_set_layout(table), row_select ? nullptr : adjust));
  const CursorID ws = rows.table.value_or(rows.target);

  // The indexes whose entries may change: all of them when the rowid moves, else those that read
  // an assigned column (as a key column, in a key expression or in a partial index's WHERE).
  std::vector<std::shared_ptr<const Index>> touched;
  for (const auto& ix : t.indexes) {
    bool hit = rowid_changes;
    for (size_t c : index_read_columns(*ix, table)) hit |= c < n && (assigned[c] || updated.get(c));
    if (hit) touched.push_back(ix);
  }
  CursorID tc = rows.target;
  if (rows.table) {
    tc = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
    program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(table.root_page),
                                      .db = static_cast<uint32_t>(t.db)});
  }
  const std::vector<IndexCursor> all = open_index_cursors(program, t, t.indexes);
  std::vector<IndexCursor> cursors;
  for (const auto& ic : all)
    for (const auto& ix : touched)
      if (ix == ic.index) cursors.push_back(ic);

  // In one pass the SELECT's result registers hold the row's rowid and new values until the loop
  // asks for the next row, the values computed afresh for every row: with the rowid kept it is
  // the new key as well, and the new values are the new row's registers. Nothing copies them.
  const bool key_in_place = one_pass && !rows.table;
  RowRegs old;
  old.key = key_in_place ? rows.first : old_key;
  old.n = n;
  old.alias = alias;
  old.c0 = program.alloc_registers(static_cast<uint32_t>(n));
  RowRegs row;
  row.key = key_in_place ? old.key : program.alloc_register();
  row.n = n;
  row.alias = alias;
  row.c0 = key_in_place ? rows.first + 1 : program.alloc_registers(static_cast<uint32_t>(n));
  const uint32_t rec = program.alloc_register();

  BranchOffset loop = program.allocate_label(), row_done = program.allocate_label(), end = program.allocate_label();
  // With FROM tables, the rowids already changed: a later joined row of the same target row is skipped.
  std::optional<CursorID> seen;
  if (joined) {
    auto index = std::make_shared<schema::Index>();
    index->name = "update_from_rows";
    index->ephemeral = true;
    index->unique = true;
    index->has_rowid = false;
    index->columns.push_back(schema::IndexColumn{});
    seen = program._alloc_cursor_id(std::nullopt, CursorType::BTreeIndex(std::shared_ptr<const schema::Index>(index)));
    program.emit_insn(insn::OpenEphemeral{.cursor_id = *seen, .is_table = false});
  }
  // The write set's column `i` (0: the old rowid, then the new values of the table's columns).
  auto read_row_value = [&](uint32_t i, uint32_t dest) {
    if (rows.table)
      program.emit_column(*rows.table, i, dest, std::nullopt);
    else
      program.emit_insn(insn::Copy{.src_reg = rows.first + i, .dst_reg = dest, .extra_amount = 0});
  };
  if (rows.table) {
    program.emit_insn(insn::Rewind{.cursor_id = ws, .pc_if_empty = end});
    program.preassign_label_to_next_insn(loop);
  } else {
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::Yield{.yield_reg = rows.yield_reg, .end_offset = end, .subtype_clear_start_reg = 0,
                                  .subtype_clear_count = 0});
  }
  if (!key_in_place) read_row_value(0, old.key);
  if (seen) {
    const BranchOffset first = program.allocate_label();
    const uint32_t r = program.alloc_register();
    program.emit_insn(insn::NoConflict{.cursor_id = *seen, .target_pc = first, .record_reg = old.key, .num_regs = 1});
    program.emit_insn(insn::Goto{.target_pc = row_done});
    program.preassign_label_to_next_insn(first);
    TRY(make_record(program, old.key, 1, r, std::nullopt));
    program.emit_insn(insn::IdxInsert{.cursor_id = *seen, .record_reg = r, .unpacked_start = old.key, .unpacked_count = 1,
                                      .flags = 8});
  }
  // A row that an earlier REPLACE of this statement removed is skipped. In one pass the SELECT's
  // cursor already stands on the row it gave, and nothing else moves it.
  if (rows.table) program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
  // Where the values are computed per row, the row's own SELECT writes them into a table of one row
  // laid out like the write set's rows.
  CursorID src = ws;
  if (row_select) {
    src = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenEphemeral{.cursor_id = src, .is_table = true});
    TRY(select_into(program, resolver, connection, std::move(*row_select), src, write_set_layout(table), adjust));
    program.emit_insn(insn::Rewind{.cursor_id = src, .pc_if_empty = row_done});
  }
  // The old row is read whole for triggers, foreign keys, capture and generated columns; else
  // only the columns the changed index entries read.
  const bool whole_old_row =
      t.fk || t.capture || !before.empty() || !after.empty() || table.has_virtual_columns || row_values.has_value();
  std::vector<bool> old_read(n, whole_old_row);
  for (const auto& ix : touched)
    for (size_t c : index_read_columns(*ix, table))
      if (c < n) old_read[c] = true;
  // A column that a single old key alone reads goes straight into that key, from the cursor that
  // still stands on the row when the old keys are read (below).
  const std::set<size_t> direct = whole_old_row ? std::set<size_t>{} : single_key_columns(touched, table);
  for (size_t c : direct) old_read[c] = false;
  const KeyColumnsFromCursor from_cursor{tc, &direct};
  // Values computed from the row: the whole old row first, then each new value over it (the
  // columns in order, as the row's SELECT computes them).
  for (size_t i = 0; i < n && row_values; ++i)
    if (!(alias && *alias == i)) emit_stored_column(program, table, tc, i, old.c0 + static_cast<uint32_t>(i));
  for (size_t i = 0; i < n && row_values; ++i)
    if (!(alias && *alias == i)) TRY(emit_row_expr(program, resolver, t.table, (*row_values)[i], old, row.c0 + static_cast<uint32_t>(i)));
  for (size_t i = 0; i < n && !row_values; ++i) {
    if ((alias && *alias == i) || table.columns[i].is_generated()) continue;
    if (old_read[i]) emit_stored_column(program, table, tc, i, old.c0 + static_cast<uint32_t>(i));
    if (row_select)
      program.emit_column(src, static_cast<uint32_t>(i + 1), row.c0 + static_cast<uint32_t>(i), std::nullopt);
    else if (unassigned_from_row && !assigned[i])
      emit_stored_column(program, table, tc, i, row.c0 + static_cast<uint32_t>(i));
    else if (!key_in_place)
      read_row_value(static_cast<uint32_t>(i + 1), row.c0 + static_cast<uint32_t>(i));
  }
  // The rowid alias's place in the new row is NULL (the record stores the rowid only as the key);
  // in one pass the SELECT's NULL for it is already there.
  if (alias && !key_in_place) program.emit_insn(insn::SoftNull{.reg = row.c0 + static_cast<uint32_t>(*alias)});
  // Where nothing reads the new values before the record is made (one pass: no trigger, foreign
  // key, RETURNING or STRICT type; no CHECK, generated column or unique index), the record applies
  // the affinities as it packs them. A NOT NULL check does not depend on them, and a default that
  // replaces a NULL takes its column's affinity on its own (applying it again changes nothing).
  bool unique_touched = false;
  for (const auto& ix : touched) unique_touched |= ix->unique;
  const bool affinities_in_record =
      key_in_place && table.check_constraints.empty() && !table.has_virtual_columns && !unique_touched;
  if (!affinities_in_record) emit_column_affinities(program, table, row.c0);
  TRY(emit_virtual_columns(program, resolver, t.table, old));
  if (rowid_changes) {
    // The new key must be an integer: NULL, like any other value that is not one, fails the
    // statement with "datatype mismatch" (an UPDATE never generates a key).
    if (row_values) TRY(emit_row_expr(program, resolver, t.table, (*row_values)[n], old, row.key));
    else program.emit_column(src, static_cast<uint32_t>(n + 1), row.key, std::nullopt);
    program.emit_insn(insn::MustBeInt{.reg = row.key, .target_pc = BranchOffset::Offset(0)});
    // Under MVCC a new key of an AUTOINCREMENT table moves its hidden sequence past it.
    if (table.has_autoincrement && connection.has_mv_store_for(t.db))
      if (auto hidden = ddl::autoincrement_sequence(resolver, t.db, table.name))
        TRY(ddl::emit_disk_advance_past(program, resolver, uint32_t(t.db), *hidden, row.key));
  } else if (row.key != old.key) {
    program.emit_insn(insn::Copy{.src_reg = old.key, .dst_reg = row.key, .extra_amount = 0});
  }
  TRY(emit_virtual_columns(program, resolver, t.table, row));
  const auto body_override = trigger::body_conflict_override(program, or_clause);
  std::vector<uint32_t> old_image = trigger::row_image(old);
  if (!before.empty()) {
    old_image = trigger::copy_row_image(program, old);
    TRY(trigger::fire_triggers(program, resolver, before, {trigger::row_image(row), old_image, t.table, body_override},
                               connection, t.db, row_done));
    // The triggers may have removed or changed the row: it is sought again, and the columns the
    // statement does not assign, and the old index keys, are read from it as it is now.
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
    for (size_t i = 0; i < n; ++i) {
      if ((alias && *alias == i) || table.columns[i].is_generated()) continue;
      emit_stored_column(program, table, tc, i, old.c0 + static_cast<uint32_t>(i));
      if (!assigned[i]) emit_stored_column(program, table, tc, i, row.c0 + static_cast<uint32_t>(i));
    }
    TRY(emit_virtual_columns(program, resolver, t.table, old));
    TRY(emit_virtual_columns(program, resolver, t.table, row));
  }
  TRY(emit_notnulls(program, resolver, t, row, or_clause, row_done));
  // Every new value comes from the write set in its user-facing form, except the columns read again
  // from the stored row (after a BEFORE trigger, or not assigned in a move with FROM tables): those
  // keep their stored form.
  TRY(emit_custom_type_encodes(program, resolver, t, row, before.empty() && !unassigned_from_row ? nullptr : &assigned));
  emit_strict_type_check(program, t, row);
  TRY(emit_checks(program, resolver, t, row, or_clause, row_done));
  // The old index keys are read before any REPLACE deletion moves the table cursor.
  std::vector<uint32_t> old_keys;
  std::vector<std::optional<BranchOffset>> old_skips;
  const uint32_t in_index = program.alloc_registers(static_cast<uint32_t>(cursors.size() + 1));
  for (size_t j = 0; j < cursors.size(); ++j) {
    // Whether the old row has an entry in this partial index (the old row of a full one always has).
    if (cursors[j].index->where_clause)
      program.emit_insn(insn::Integer{.value = 1, .dest = in_index + static_cast<uint32_t>(j)});
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, *cursors[j].index, old));
    if (skip) {
      BranchOffset done = program.allocate_label();
      program.emit_insn(insn::Goto{.target_pc = done});
      program.preassign_label_to_next_insn(*skip);
      program.emit_insn(insn::Integer{.value = 0, .dest = in_index + static_cast<uint32_t>(j)});
      program.preassign_label_to_next_insn(done);
    }
    // Nothing writes the old row's registers before its keys are sought (below): the keys refer to them.
    old_keys.push_back(TRY(emit_index_key(program, resolver, t.table, *cursors[j].index, old, true, &from_cursor)));
  }
  TRY(emit_unique_probes(program, resolver, t, tc, all, cursors, row, rowid_changes, old.key, or_clause, row_done));
  // Back on the row: a REPLACE deletion may have moved the cursor, or its foreign-key actions
  // removed the row itself (neither happens in one pass).
  if (rows.table) program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
  std::optional<fkey::Site> fk;
  const std::vector<uint32_t> old_fk_image = trigger::row_image(old), new_fk_image = trigger::row_image(row);
  if (t.fk) {
    fk.emplace(fkey::Site{program, resolver, connection, t.db, t.table});
    TRY(fkey::release_old_child_keys(*fk, old_fk_image, &updated));
    TRY(fkey::check_old_parent_keys(*fk, old_fk_image, &new_fk_image, &updated));
  }
  for (size_t j = 0; j < cursors.size(); ++j) {
    BranchOffset skip = program.allocate_label();
    if (cursors[j].index->where_clause)
      program.emit_insn(insn::IfNot{.reg = in_index + static_cast<uint32_t>(j), .target_pc = skip, .jump_if_null = true});
    program.emit_insn(insn::IdxDelete{.start_reg = old_keys[j], .num_regs = static_cast<uint32_t>(cursors[j].index->columns.size() + 1),
                                      .cursor_id = cursors[j].cursor,
                                      .raise_error_if_no_matching_entry = !cursors[j].index->where_clause});
    program.preassign_label_to_next_insn(skip);
  }
  if (rowid_changes) {
    BranchOffset same = program.allocate_label();
    program.emit_insn(insn::Eq{.lhs = row.key, .rhs = old.key, .target_pc = same, .flags = CmpInsFlags(), .collation = std::nullopt});
    program.emit_insn(insn::Delete{.cursor_id = tc, .table_name = table.name, .is_part_of_update = true});
    program.preassign_label_to_next_insn(same);
  }
  // In one pass the rowid alias's place is the SELECT's NULL for it, which nothing since wrote.
  TRY(emit_make_row_record(program, table, row, rec, affinities_in_record, key_in_place));
  TRY(emit_index_inserts(program, resolver, t, cursors, row, true));
  program.emit_insn(insn::Insert{.cursor = tc, .key_reg = row.key, .record_reg = rec, .flag = InsertFlags(kUpdateInsertFlags),
                                 .table_name = table.name});
  if (t.capture) {
    std::vector<bool> set_columns = assigned;
    if (rowid_changes && alias) set_columns[*alias] = true;
    TRY(emit_capture_update(program, *t.capture, table, old, row, rowid_changes, &set_columns));
  }
  if (fk) {
    TRY(fkey::release_new_parent_keys(*fk, new_fk_image, &old_fk_image, &updated));
    TRY(fkey::check_new_child_keys(*fk, new_fk_image, &updated, false));
    TRY(fkey::fire_actions(*fk, old_fk_image, &new_fk_image, &updated));
  }
  // RETURNING sees the row written and the database before the AFTER triggers run.
  if (returning) TRY(emit_returning_row(program, resolver, *returning, row));
  if (!after.empty()) {
    const BranchOffset after_done = program.allocate_label();
    TRY(trigger::fire_triggers(program, resolver, after, {trigger::row_image(row), old_image, t.table, body_override},
                               connection, t.db, after_done));
    program.preassign_label_to_next_insn(after_done);
  }
  program.preassign_label_to_next_insn(row_done);
  if (rows.table)
    program.emit_insn(insn::Next{.cursor_id = ws, .pc_if_next = loop});
  else
    program.emit_insn(insn::Goto{.target_pc = loop});
  program.preassign_label_to_next_insn(end);
  if (t.capture) TRY(emit_capture_autocommit_commit(program, *t.capture));
  if (t.fk) program.emit_insn(insn::FkCheck{.deferred = false});
  if (returning) emit_returning_end(program, *returning);
  return TranslateOutcome{};
}

}  // namespace vantu::core::dml
