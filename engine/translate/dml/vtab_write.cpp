// INSERT into a virtual table: every row of the VALUES list goes to the table's module through
// VUpdate (old rowid NULL, new rowid NULL unless the rowid is given, then the column values).
#include <fmt/format.h>

#include "engine/ext/vtab.hpp"
#include "engine/translate/dml/dml.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::dml {

namespace ast = parser::ast;

namespace {
NerthError refusal(std::string text) { return NerthError::ParseError(std::move(text)); }
}  // namespace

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

}  // namespace vantu::core::dml
