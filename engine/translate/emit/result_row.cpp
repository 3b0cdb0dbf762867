// Result rows: the one routine every finished row of a SELECT core goes through (columns into
// the result block, DISTINCT, OFFSET, destination, LIMIT), and the delivery of a block of
// registers to the query's destination.
//
// Order for one row: [IfPos OFFSET when not DISTINCT] columns [HashDistinct] [IfPos OFFSET when
// DISTINCT] destination [DecrJumpZero LIMIT]. The row that brings LIMIT to zero is delivered.
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"

namespace vantu::core::emit {

using namespace plan;

Result<uint16_t> u16_operand(size_t v) {
  if (v > UINT16_MAX) return make_error(NerthError::ParseError("statement too complex"));
  return static_cast<uint16_t>(v);
}

Result<void> emit_select_result(ProgramBuilder& program, Resolver& resolver, SelectPlan& plan,
                                std::optional<BranchOffset> label_on_limit_reached,
                                std::optional<BranchOffset> offset_jump_to, bool nonagg_emit_once,
                                std::optional<uint32_t> reg_offset, uint32_t start, std::optional<LimitCtx> limit_ctx) {
  const bool distinct = plan.distinctness.is_distinct();
  const bool offset_test = label_on_limit_reached && offset_jump_to && reg_offset;
  if (offset_test && !distinct)
    program.emit_insn(insn::IfPos{.reg = *reg_offset, .target_pc = *offset_jump_to, .decrement_by = 1});
  const bool no_hoist = plan.query_destination.is<QueryDestination::CoroutineYield>() ||
                        plan.query_destination.is<QueryDestination::EphemeralIndex>() ||
                        plan.query_destination.is<QueryDestination::EphemeralTable>() ||
                        plan.query_destination.is<QueryDestination::CountRows>();
  const size_t n = plan.result_columns.size();
  // EXISTS, a counted row and a row whose use in place reads none of it read no value of their row:
  // columns of the tables (SELECT *) and constants need not be read, unless DISTINCT compares them.
  const auto* in_place = plan.query_destination.get_if<QueryDestination::CoroutineYield>();
  const bool values_unread = (plan.query_destination.is<QueryDestination::ExistsSubqueryResult>() ||
                              plan.query_destination.is<QueryDestination::CountRows>() ||
                              (in_place && in_place->use_in_place && in_place->values_unread)) &&
                             !distinct;
  for (size_t i = 0; i < n; ++i) {
    const ResultSetColumn& col = plan.result_columns[i];
    if (nonagg_emit_once && !col.contains_aggregates) continue;
    if (values_unread && (col.expr.is<Expr::Column>() || col.expr.is<Expr::RowId>() || col.expr.is<Expr::Literal>())) continue;
    uint32_t reg = start + static_cast<uint32_t>(i);
    // A row written for a table's columns compiles struct and union values for the column's type.
    ValueTargetScope scope(program, destination_value_type(plan.query_destination, i, resolver));
    if (no_hoist)
      TRY(translate_expr_no_constant_opt(program, &plan.table_references, col.expr, reg, resolver,
                                         NoConstantOptReason::RegisterReuse));
    else
      TRY(translate_expr(program, &plan.table_references, col.expr, reg, resolver));
  }
  // Values written for a table's array column keep their stored form: the text form does not
  // carry nesting or BLOB elements back. Only arrays whose elements a custom type decodes go
  // through the text form, which the write encodes again.
  const auto* written = plan.query_destination.get_if<QueryDestination::EphemeralTable>();
  auto keeps_stored = [&](size_t i) {
    if (!written || !written->table || !written->table->is_strict || i >= written->table->columns.size()) return false;
    const schema::Column& c = written->table->columns[i];
    return c.array_dimensions() != 0 && !column_has_decode(c, true, resolver);
  };
  const bool scalar_array = scalar_subquery_keeps_stored_array(plan, resolver);
  for (size_t i = 0; i < n; ++i) {
    // A literal is never an array: it has nothing to decode.
    if (plan.result_columns[i].expr.is<Expr::Literal>() || keeps_stored(i) || scalar_array || values_unread) continue;
    TRY(emit_array_decode_for_results(program, std::span<const ResultSetColumn>(plan.result_columns.data() + i, 1),
                                      &plan.table_references, start + static_cast<uint32_t>(i), resolver));
  }
  if (distinct) {
    const auto* d = plan.distinctness.get_if<Distinctness::Distinct>();
    VANTU_ASSERT(d && d->ctx, "distinct context must exist");
    d->ctx->emit_deduplication_insns(program, n, start);
    if (offset_test) program.emit_insn(insn::IfPos{.reg = *reg_offset, .target_pc = *offset_jump_to, .decrement_by = 1});
  }
  TRY(emit_columns_to_destination(program, plan.query_destination, start, static_cast<uint32_t>(n)));
  if (label_on_limit_reached && plan.limit) {
    VANTU_ASSERT(limit_ctx.has_value(), "limit_ctx must be Some if plan.limit is Some");
    program.emit_insn(insn::DecrJumpZero{.reg = limit_ctx->reg_limit, .target_pc = *label_on_limit_reached});
  }
  return {};
}

Result<void> emit_columns_to_destination(ProgramBuilder& program, const QueryDestination& dest, uint32_t first,
                                         uint32_t count) {
  if (dest.is<QueryDestination::ResultRows>()) {
    program.emit_insn(insn::ResultRow{.start_reg = first, .count = count});
  } else if (const auto* co = dest.get_if<QueryDestination::CoroutineYield>()) {
    if (co->use_in_place) return (*co->use_in_place)(first);
    program.emit_insn(insn::Yield{.yield_reg = static_cast<uint32_t>(co->yield_reg),
                                  .end_offset = BranchOffset::Offset(0),
                                  .subtype_clear_start_reg = first,
                                  .subtype_clear_count = count});
  } else if (const auto* ix = dest.get_if<QueryDestination::EphemeralIndex>()) {
    if (ix->is_delete) {
      program.emit_insn(insn::IdxDelete{.start_reg = first, .num_regs = count, .cursor_id = ix->cursor_id,
                                        .raise_error_if_no_matching_entry = false});
      return {};
    }
    uint32_t rec = program.alloc_register();
    uint32_t key = first, key_count = count;
    if (ix->index && ix->index->ephemeral && ix->index->columns.size() == count) {
      bool in_order = true;
      for (size_t j = 0; j < count; ++j) in_order &= ix->index->columns[j].pos_in_table == j;
      if (!in_order || ix->index->has_rowid) {
        key_count = count + (ix->index->has_rowid ? 1 : 0);
        key = program.alloc_registers(key_count);
        for (size_t j = 0; j < count; ++j)
          program.emit_insn(insn::Copy{.src_reg = first + static_cast<uint32_t>(ix->index->columns[j].pos_in_table),
                                       .dst_reg = key + static_cast<uint32_t>(j), .extra_amount = 0});
        if (ix->index->has_rowid) program.emit_insn(insn::Sequence{.cursor_id = ix->cursor_id, .target_reg = key + count});
      }
    }
    program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(key)), .count = TRY(u16_operand(key_count)),
                                       .dest_reg = TRY(u16_operand(rec)),
                                       .index_name = ix->index ? std::optional<std::string>(ix->index->name) : std::nullopt,
                                       .affinity_str = ix->affinity_str ? std::optional<std::string>(*ix->affinity_str)
                                                                        : std::nullopt});
    program.emit_insn(insn::IdxInsert{.cursor_id = ix->cursor_id, .record_reg = rec, .unpacked_start = std::nullopt,
                                      .unpacked_count = std::nullopt, .flags = 8});
  } else if (const auto* et = dest.get_if<QueryDestination::EphemeralTable>()) {
    program.constant_span_end_all();
    uint32_t rec = program.alloc_register();
    std::string name = et->table ? et->table->name : std::string();
    if (et->rowid_mode == EphemeralRowidMode::Auto) {
      if (count > 0)
        program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(first)), .count = TRY(u16_operand(count)),
                                           .dest_reg = TRY(u16_operand(rec)), .index_name = name,
                                           .affinity_str = std::nullopt});
      uint32_t k = program.alloc_register();
      program.emit_insn(insn::NewRowid{.cursor = et->cursor_id, .rowid_reg = k, .prev_largest_reg = 0});
      program.emit_insn(insn::Insert{.cursor = et->cursor_id, .key_reg = k, .record_reg = rec,
                                     .flag = InsertFlags(4), .table_name = name});
    } else {
      uint32_t payload = count > 1 ? count - 1 : 1;
      program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(first)), .count = TRY(u16_operand(payload)),
                                         .dest_reg = TRY(u16_operand(rec)), .index_name = name,
                                         .affinity_str = std::nullopt});
      program.emit_insn(insn::Insert{.cursor = et->cursor_id, .key_reg = first + count - 1, .record_reg = rec,
                                     .flag = InsertFlags(6), .table_name = name});
    }
  } else if (const auto* ex = dest.get_if<QueryDestination::ExistsSubqueryResult>()) {
    program.emit_insn(insn::Integer{.value = 1, .dest = static_cast<uint32_t>(ex->result_reg)});
  } else if (const auto* rv = dest.get_if<QueryDestination::RowValueSubqueryResult>()) {
    VANTU_ASSERT(rv->num_regs == count,
                 "Row value subqueries should have the same number of result columns as the number of registers");
    program.emit_insn(insn::Copy{.src_reg = first, .dst_reg = static_cast<uint32_t>(rv->result_reg_start),
                                 .extra_amount = count - 1});
  } else if (const auto* rs = dest.get_if<QueryDestination::RowSet>()) {
    VANTU_ASSERT(count == 1, "RowSet should only have one result column (rowid)");
    program.emit_insn(insn::RowSetAdd{.rowset_reg = static_cast<uint32_t>(rs->rowset_reg), .value_reg = first});
  } else if (const auto* cr = dest.get_if<QueryDestination::CountRows>()) {
    program.emit_insn(insn::AddImm{.reg = static_cast<uint32_t>(cr->count_reg), .value = 1});
  } else {
    VANTU_PANIC("internal error: entered unreachable code: Unset query destination should not be reached");
  }
  return {};
}

}  // namespace vantu::core::emit
