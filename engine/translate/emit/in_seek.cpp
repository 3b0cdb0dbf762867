// The values an IN seek looks up, one at a time, in order and without duplicates: for an IN list,
// an ephemeral unique index filled from the list; for an IN subquery, the index its emission
// filled. A list of constants is built once per run of the statement; a list that reads the
// outer loops is built again each time the loop is entered.
#include "engine/translate/emit/in_seek.hpp"

#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core::emit {

using namespace plan;

Result<CursorID> open_in_seek_source_cursor(ProgramBuilder& program, const TableReferences* tables,
                                            Resolver& resolver, const schema::Index* searched,
                                            const InSeekSource& source) {
  if (const auto* sub = source.get_if<InSeekSource::Subquery>()) return static_cast<CursorID>(sub->cursor_id);
  const auto& list = *source.get_if<InSeekSource::LiteralList>();
  bool constant = true;
  for (const Expr& v : list.values) constant = constant && expr_is_constant(v);
  const BranchOffset built = program.allocate_label();
  if (constant) program.emit_insn(insn::Once{.target_pc_when_reentered = built});
  auto index = std::make_shared<schema::Index>();
  index->name = "ephemeral_in_list";
  index->ephemeral = true;
  index->unique = true;
  index->has_rowid = false;
  schema::IndexColumn col;
  col.pos_in_table = 0;
  if (searched && !searched->columns.empty()) col.collation = searched->columns[0].collation;
  index->columns.push_back(std::move(col));
  const CursorID cursor =
      program._alloc_cursor_id(std::nullopt, CursorType::BTreeIndex(std::shared_ptr<const schema::Index>(index)));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = false});
  const uint32_t v = program.alloc_registers(2);
  const std::string affinity(1, affinity_char(key_affinity(list.affinity)));
  for (const Expr& value : list.values) {
    TRY(translate_expr_no_constant_opt(program, tables, value, v, resolver, NoConstantOptReason::RegisterReuse));
    program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(v)), .count = 1, .dest_reg = TRY(u16_operand(v + 1)),
                                       .index_name = std::nullopt, .affinity_str = affinity});
    // A value already present is skipped: each distinct value is looked up once.
    program.emit_insn(insn::IdxInsert{.cursor_id = cursor, .record_reg = v + 1, .unpacked_start = v,
                                      .unpacked_count = 1, .flags = 8});
  }
  program.preassign_label_to_next_insn(built);
  return cursor;
}

}  // namespace vantu::core::emit
