// Schema-row loading (see schema_rows.hpp).
#include "engine/connection/schema_rows.hpp"

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core {

Result<void> apply_schema_row(schema::Schema& schema, schema::MakeFromBtreeAccumulators& acc,
                              const std::function<ValueRef(size_t)>& column, const ResolveDatabase& resolve_db) {
  std::string_view text[3];
  for (size_t i = 0; i < 3; ++i) {
    const ValueRef v = column(i);
    if (v.value_type() != ValueType::Text) return make_error(NerthError::ConversionError("Expected text value"));
    text[i] = v.as_text();
  }
  const ValueRef root = column(3);
  if (root.value_type() != ValueType::Integer) return make_error(NerthError::ConversionError("Expected integer value"));
  std::optional<std::string_view> sql;
  if (const ValueRef v = column(4); v.value_type() == ValueType::Text) sql = v.as_text();
  return schema.handle_schema_row(text[0], text[1], text[2], root.as_integer(), sql, acc, resolve_db);
}

Result<IOResult<void>> parse_schema_rows(ParseSchemaRowsState& state, schema::Schema& schema,
                                         const ResolveDatabase& resolve_db) {
  VANTU_ASSERT(state.statement.has_value(), "ParseSchemaRowsState not initialized");
  auto on_row = [&](Statement& stmt) -> Result<void> {
    return apply_schema_row(schema, state.accumulators, [&](size_t i) { return stmt.row_value(i); }, resolve_db);
  };
  auto r = TRY(run_with_row_callback_nonblock(*state.statement, on_row));
  if (r.is_io()) return r;
  state.statement.reset();
  schema::MakeFromBtreeAccumulators acc = std::move(state.accumulators);
  state.accumulators = {};
  TRY(schema.populate_indices(std::move(acc.unparsed_indexes), std::move(acc.automatic_indexes), false));
  TRY(schema.populate_views(std::move(acc.views)));
  return IOResult<void>::Done();
}

Program table_rows_program(std::shared_ptr<ConnectionCounters> counters, int64_t root, uint32_t columns,
                           std::string text) {
  ProgramBuilder b;
  b.prologue();
  b.begin_read_on_database(0, Pager::kSchemaCookieUnknown);
  const CursorID c = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  const uint32_t out = b.alloc_registers(columns);
  BranchOffset end = b.allocate_label(), loop = b.allocate_label();
  b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(root), .db = 0});
  b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  b.preassign_label_to_next_insn(loop);
  for (uint32_t i = 0; i < columns; ++i) b.emit_insn(insn::Column{.cursor_id = c, .column = i, .dest = out + i});
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = columns});
  b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
  b.preassign_label_to_next_insn(end);
  b.epilogue();
  return b.build_program(std::move(counters), false, text);
}

Program schema_rows_program(std::shared_ptr<ConnectionCounters> counters) {
  return table_rows_program(std::move(counters), 1, 5, "SELECT * FROM sqlite_schema");
}

}  // namespace vantu::core
