// Writes to virtual tables, each row through VUpdate to the table's module:
//   INSERT  every row of the VALUES list: old rowid NULL, new rowid NULL unless given, the values;
//   DELETE  the rowid of each matching row alone;
//   UPDATE  old rowid, new rowid (the assigned one when SET names the rowid, else the old one), then
//           every column's value after the SET clause.
// DELETE and UPDATE first read the rowids and new values of all matching rows into a write set,
// so the module's scan is over before its first write. Each statement tells the module a write
// begins (VBegin) before its first write. RETURNING is refused on virtual tables.
#include <fmt/format.h>

#include "engine/ext/vtab.hpp"
#include "engine/translate/dml/dml.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::dml {

namespace ast = parser::ast;


Result<TranslateOutcome> translate_insert_into_virtual_table(ast::Stmt::Insert&& ins,
                                                             const std::shared_ptr<const schema::VirtualTable>& vt,
                                                             size_t db, uint32_t version, Resolver& resolver,
                                                             ProgramBuilder& program) {
  if (!ins.returning.empty()) return make_error(refusal("RETURNING is not supported on virtual tables"));
  if (ins.or_conflict) return make_error(refusal("INSERT OR ... is not supported on virtual tables"));
  if (ins.with) return make_error(refusal("INSERT with a WITH clause is not supported on virtual tables"));
  const size_t n = vt->columns.size();
  // The argument slot of each source position: 1 the rowid, 2 + i column i.
  std::vector<size_t> slots;
  if (!ins.columns.empty()) {
    for (const auto& c : ins.columns) {
      size_t slot = 0;
      for (size_t i = 0; i < n && !slot; ++i)
        if (vt->columns[i].name && eq_ignore_ascii_case(*vt->columns[i].name, c.value)) slot = 2 + i;
      if (!slot && (eq_ignore_ascii_case(c.value, "rowid") || eq_ignore_ascii_case(c.value, "oid") ||
                    eq_ignore_ascii_case(c.value, "_rowid_")))
        slot = 1;
      if (!slot) return make_error(refusal(fmt::format("table {} has no column named {}", vt->name, c.value)));
      slots.push_back(slot);
    }
  } else {
    for (size_t i = 0; i < n; ++i)
      if (!vt->columns[i].hidden()) slots.push_back(2 + i);
  }
  std::vector<const std::vector<ast::Expr>*> rows;
  static const std::vector<ast::Expr> kNoValues;
  if (auto* body = ins.body.get_if<ast::InsertBody::Select>()) {
    if (body->upsert) return make_error(refusal("UPSERT is not supported on virtual tables"));
    const auto* values = body->select.body.select.get_if<ast::OneSelect::Values>();
    if (!values || !body->select.body.compounds.empty() || !body->select.order_by.empty() || body->select.limit)
      return make_error(refusal("only INSERT ... VALUES is supported on virtual tables"));
    for (const auto& r : values->rows) rows.push_back(&r);
  } else {
    rows.push_back(&kNoValues);
  }
  for (const auto* r : rows)
    if (!r->empty() && r->size() != slots.size())
      return make_error(refusal(fmt::format("table {} has {} columns but {} values were supplied", vt->name,
                                            slots.size(), r->size())));

  program.begin_write_on_database(static_cast<uint32_t>(db), version);
  CursorType ct;
  ct.kind = CursorType::Kind::VirtualTable;
  ct.other = vt;
  const CursorID cursor = program.alloc_cursor_id(std::move(ct));
  program.emit_insn(insn::VBegin{.cursor_id = cursor});
  const uint32_t count = static_cast<uint32_t>(2 + n);
  // Every row is written, one VUpdate each, from registers of its own (constant values may be
  // loaded once before the program's body).
  for (const auto* r : rows) {
    const uint32_t base = program.alloc_registers(count);
    std::vector<bool> given(count, false);
    for (size_t i = 0; i < r->size(); ++i) given[slots[i]] = true;
    for (uint32_t k = 0; k < count; ++k)
      if (!given[k]) program.emit_insn(insn::Null{.dest = base + k, .dest_end = std::nullopt});
    for (size_t i = 0; i < r->size(); ++i)
      TRY(translate_expr(program, nullptr, (*r)[i], base + static_cast<uint32_t>(slots[i]), resolver));
    program.emit_insn(insn::VUpdate{.cursor_id = cursor, .arg_count = count, .start_reg = base, .conflict_action = 0});
  }
  return TranslateOutcome{};
}

namespace {

bool vtab_write_is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "oid") || eq_ignore_ascii_case(n, "_rowid_");
}

// Loops over the write set `ws` (whose rows hold `count` values), loading each row into fresh
// registers and handing them to VUpdate.
void emit_write_loop(ProgramBuilder& program, CursorID ws, CursorID vc, uint32_t count) {
  program.emit_insn(insn::VBegin{.cursor_id = vc});
  const uint32_t base = program.alloc_registers(count);
  BranchOffset loop = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = ws, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  for (uint32_t i = 0; i < count; ++i) program.emit_column(ws, i, base + i, std::nullopt);
  program.emit_insn(insn::VUpdate{.cursor_id = vc, .arg_count = count, .start_reg = base, .conflict_action = 0});
  program.emit_insn(insn::Next{.cursor_id = ws, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

CursorID vtab_cursor(ProgramBuilder& program, const std::shared_ptr<const schema::VirtualTable>& vt) {
  CursorType ct;
  ct.kind = CursorType::Kind::VirtualTable;
  ct.other = vt;
  return program.alloc_cursor_id(std::move(ct));
}

}  // namespace

Result<TranslateOutcome> translate_delete_from_virtual_table(ast::Stmt::Delete&& del,
                                                             const std::shared_ptr<const schema::VirtualTable>& vt,
                                                             size_t db, uint32_t version, Resolver& resolver,
                                                             ProgramBuilder& program,
                                                             const CompilerConnection& connection) {
  if (!del.returning.empty()) return make_error(refusal("RETURNING is not supported on virtual tables"));
  if (vt->table->readonly()) return make_error(NerthError::ReadOnly());
  program.begin_write_on_database(static_cast<uint32_t>(db), version);
  std::vector<ast::ResultColumn> cols;
  cols.push_back(result_column(column_ref("rowid")));
  ast::Select select = target_select(del.tbl_name, std::move(del.with), std::move(cols), std::move(del.where_clause),
                                     std::move(del.order_by), std::move(del.limit));
  const CursorID ws = TRY(collect_write_set(program, resolver, connection, std::move(select)));
  emit_write_loop(program, ws, vtab_cursor(program, vt), 1);
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_update_of_virtual_table(ast::Update&& upd,
                                                           const std::shared_ptr<const schema::VirtualTable>& vt,
                                                           size_t db, uint32_t version, Resolver& resolver,
                                                           ProgramBuilder& program, const CompilerConnection& connection) {
  if (!upd.returning.empty()) return make_error(refusal("RETURNING is not supported on virtual tables"));
  if (upd.from) return make_error(refusal("UPDATE ... FROM is not supported on virtual tables"));
  if (upd.or_conflict) return make_error(refusal("UPDATE OR ... is not supported on virtual tables"));
  if (!upd.order_by.empty()) return make_error(refusal("ORDER BY is not supported in UPDATE"));
  if (vt->table->readonly()) return make_error(NerthError::ReadOnly());
  const size_t n = vt->columns.size();
  std::vector<std::optional<ast::Expr>> value(n);
  std::optional<ast::Expr> new_rowid;
  // `SET (a, b) = (SELECT ...)`: one subquery per such item, run once per row; each column it
  // assigns takes one of its values (the write set's result column, see below).
  std::vector<ast::Expr> row_subqueries;
  std::vector<std::vector<std::optional<size_t>>> takers;
  for (auto& set : upd.sets) {
    auto [values, item] = TRY(split_set_item(std::move(set.expr), set.col_names.size(), row_subqueries));
    if (item) takers.emplace_back(set.col_names.size());
    for (size_t v = 0; v < values.size(); ++v) {
      const std::string& name = set.col_names[v].value;
      size_t found = n;
      for (size_t i = 0; i < n && found == n; ++i)
        if (vt->columns[i].name && eq_ignore_ascii_case(*vt->columns[i].name, name)) found = i;
      // The write set's result column of the value: 1 the new rowid, 2 + i column i.
      size_t at = 0;
      if (found < n) {
        value[found] = std::move(values[v]);
        at = 2 + found;
      } else if (vtab_write_is_rowid_name(name)) {
        new_rowid = std::move(values[v]);
        at = 1;
      } else {
        return make_error(refusal(fmt::format("no such column: {}", name)));
      }
      // A later assignment of the same column replaces an earlier subquery value.
      for (auto& t : takers)
        for (auto& c : t)
          if (c == at) c.reset();
      if (item) takers[*item][v] = at;
    }
  }
  program.begin_write_on_database(static_cast<uint32_t>(db), version);
  // The write set: old rowid, new rowid, then every column's new value (then the row subqueries).
  std::vector<ast::ResultColumn> cols;
  cols.push_back(result_column(column_ref("rowid")));
  cols.push_back(result_column(new_rowid ? std::move(*new_rowid) : column_ref("rowid")));
  for (size_t i = 0; i < n; ++i)
    cols.push_back(result_column(value[i] ? std::move(*value[i]) : column_ref(*vt->columns[i].name)));
  const size_t first_row_subquery = cols.size();
  for (auto& sq : row_subqueries) cols.push_back(result_column(std::move(sq)));
  const RowValueColumns split{first_row_subquery, [&](plan::Plan& planned) -> Result<void> {
                                return split_row_value_subqueries(planned, first_row_subquery, takers);
                              }};
  ast::Select select = target_select(upd.tbl_name, std::move(upd.with), std::move(cols), std::move(upd.where_clause),
                                     {}, std::move(upd.limit));
  const CursorID ws = TRY(collect_write_set(program, resolver, connection, std::move(select), nullptr,
                                            row_subqueries.empty() ? nullptr : &split));
  emit_write_loop(program, ws, vtab_cursor(program, vt), static_cast<uint32_t>(2 + n));
  return TranslateOutcome{};
}

}  // namespace vantu::core::dml
