// Change capture rows (see capture.hpp).
#include "engine/translate/dml/capture.hpp"

#include <fmt/format.h>

#include "engine/functions/catalogue.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::dml {

namespace {

constexpr std::string_view kVersionTable = "vantu_cdc_version";
constexpr uint8_t kCaptureInsertFlags = InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount;

void emit_call(ProgramBuilder& program, functions::ScalarFunc f, uint32_t args, uint32_t start, uint32_t dest) {
  program.emit_insn(insn::Function{.constant_mask = 0,
                                   .start_reg = start,
                                   .dest = dest,
                                   .func = std::make_shared<const FuncCtx>(functions::Func::scalar(f), args)});
}

Result<void> emit_write(ProgramBuilder& program, const Capture& capture, uint32_t first, uint32_t count, uint32_t key) {
  const uint32_t rec = program.alloc_register();
  TRY(make_record(program, first, count, rec));
  program.emit_insn(insn::Insert{.cursor = capture.cursor, .key_reg = key, .record_reg = rec,
                                 .flag = InsertFlags(kCaptureInsertFlags), .table_name = std::string()});
  return {};
}

Result<void> emit_commit_row(ProgramBuilder& program, const Capture& capture) {
  const uint32_t a = program.alloc_registers(9);
  program.emit_insn(insn::Null{.dest = a, .dest_end = std::nullopt});
  emit_call(program, functions::ScalarFunc::UnixEpoch, 0, a + 1, a + 1);
  const uint32_t unset = program.alloc_register();
  program.emit_insn(insn::Integer{.value = -1, .dest = unset});
  // The transaction's id, never set by this call.
  emit_call(program, functions::ScalarFunc::ConnTxnId, 1, unset, a + 2);
  program.emit_insn(insn::Integer{.value = kCaptureCommit, .dest = a + 3});
  program.emit_insn(insn::Null{.dest = a + 4, .dest_end = a + 8});
  const uint32_t key = program.alloc_register();
  program.emit_insn(insn::NewRowid{.cursor = capture.cursor, .rowid_reg = key, .prev_largest_reg = 0});
  return emit_write(program, capture, a, 9, key);
}

// A record of the stored columns of `table` in record order; `load` puts column i's value into a
// register.
template <class Load>
Result<uint32_t> emit_image(ProgramBuilder& program, const schema::BTreeTable& table, Load&& load) {
  uint32_t stored = 0;
  for (const auto& c : table.columns) stored += c.is_generated() ? 0 : 1;
  const uint32_t block = program.alloc_registers(stored);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].is_generated()) continue;
    const size_t at = i < table.logical_to_physical_map.size() ? table.logical_to_physical_map[i] : i;
    load(i, block + uint32_t(at));
  }
  const uint32_t rec = program.alloc_register();
  TRY(make_record(program, block, stored, rec));
  return rec;
}

}  // namespace

Result<std::optional<Capture>> open_capture(ProgramBuilder& program, Resolver& resolver,
                                            const CompilerConnection& connection, std::optional<std::string_view> table,
                                            bool begin_write) {
  const std::optional<CaptureDataChangesInfo> info = program_capture_data_changes(connection);
  if (!info) return std::nullopt;
  const std::string capture_name = schema::Schema::normalize_table_lookup_name(info->table);
  if (table) {
    const std::string changed = schema::Schema::normalize_table_lookup_name(*table);
    if (changed == capture_name || changed == kVersionTable) return std::nullopt;
  }
  const auto capture_table = resolver.main_schema().get_btree_table(capture_name);
  if (!capture_table) return make_error(NerthError::ParseError("no such table: " + info->table));
  if (begin_write) program.begin_write_on_database(0, resolver.main_schema().schema_version);
  Capture capture;
  capture.cursor = program.alloc_cursor_id(CursorType::BTreeTable(capture_table));
  capture.version = info->version.value_or(2);
  capture.mode = info->mode;
  program.emit_insn(insn::OpenWrite{.cursor_id = capture.cursor,
                                    .root_page = RegisterOrLiteral::Literal(capture_table->root_page), .db = 0});
  return capture;
}

Result<uint32_t> emit_capture_image(ProgramBuilder& program, const schema::BTreeTable& table, const RowRegs& row) {
  return emit_image(program, table, [&](size_t i, uint32_t dest) {
    program.emit_insn(insn::Copy{.src_reg = row.col(i), .dst_reg = dest, .extra_amount = 0});
  });
}

Result<uint32_t> emit_capture_updates_record(ProgramBuilder& program, const schema::BTreeTable& table, const RowRegs& row,
                                     const std::vector<bool>& assigned) {
  const uint32_t n = uint32_t(table.columns.size());
  const uint32_t block = program.alloc_registers(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    const bool set = i < assigned.size() && assigned[i];
    if (set) program.emit_insn(insn::Copy{.src_reg = row.col(i), .dst_reg = block + i, .extra_amount = 0});
    else program.emit_insn(insn::Null{.dest = block + i, .dest_end = std::nullopt});
    program.emit_insn(insn::Integer{.value = set ? 1 : 0, .dest = block + n + i});
  }
  const uint32_t rec = program.alloc_register();
  TRY(make_record(program, block, 2 * n, rec));
  return rec;
}

Result<void> emit_capture_row(ProgramBuilder& program, const Capture& capture, int64_t change_type, uint32_t rowid_reg,
                      std::optional<uint32_t> before, std::optional<uint32_t> after, std::optional<uint32_t> updates,
                      std::string_view table_name) {
  const bool v2 = capture.version >= 2;
  const uint32_t c = program.alloc_registers(v2 ? 9 : 8);
  program.emit_insn(insn::Null{.dest = c, .dest_end = std::nullopt});
  emit_call(program, functions::ScalarFunc::UnixEpoch, 0, c + 1, c + 1);
  const uint32_t key = program.alloc_register();
  program.emit_insn(insn::NewRowid{.cursor = capture.cursor, .rowid_reg = key, .prev_largest_reg = 0});
  uint32_t at = c + 2;
  // The first change of a transaction gives the transaction its id.
  if (v2) emit_call(program, functions::ScalarFunc::ConnTxnId, 1, key, at++);
  program.emit_insn(insn::Integer{.value = change_type, .dest = at++});
  program.emit_insn(insn::String8{.value = std::string(table_name), .dest = at++});
  program.emit_insn(insn::Copy{.src_reg = rowid_reg, .dst_reg = at++, .extra_amount = 0});
  for (const std::optional<uint32_t>& image : {before, after, updates}) {
    if (image) program.emit_insn(insn::Copy{.src_reg = *image, .dst_reg = at, .extra_amount = 0});
    else program.emit_insn(insn::Null{.dest = at, .dest_end = std::nullopt});
    ++at;
  }
  return emit_write(program, capture, c, v2 ? 9 : 8, key);
}

Result<void> emit_capture_update(ProgramBuilder& program, const Capture& capture, const schema::BTreeTable& table,
                         const RowRegs& old, const RowRegs& row, bool rowid_may_change,
                         const std::vector<bool>* assigned) {
  std::optional<uint32_t> before, after, updates;
  if (capture.before_image()) before = TRY(emit_capture_image(program, table, old));
  if (capture.after_image()) after = TRY(emit_capture_image(program, table, row));
  if (capture.updates_record() && assigned) updates = TRY(emit_capture_updates_record(program, table, row, *assigned));
  if (!rowid_may_change) return emit_capture_row(program, capture, kCaptureUpdate, old.key, before, after, updates, table.name);
  const BranchOffset moved = program.allocate_label(), done = program.allocate_label();
  program.emit_insn(insn::Ne{.lhs = row.key, .rhs = old.key, .target_pc = moved, .flags = CmpInsFlags(),
                             .collation = std::nullopt});
  TRY(emit_capture_row(program, capture, kCaptureUpdate, old.key, before, after, updates, table.name));
  program.emit_insn(insn::Goto{.target_pc = done});
  program.preassign_label_to_next_insn(moved);
  TRY(emit_capture_row(program, capture, kCaptureDelete, old.key, before, std::nullopt, std::nullopt, table.name));
  TRY(emit_capture_row(program, capture, kCaptureInsert, row.key, std::nullopt, after, std::nullopt, table.name));
  program.preassign_label_to_next_insn(done);
  return {};
}

Result<void> emit_capture_autocommit_commit(ProgramBuilder& program, const Capture& capture) {
  // A trigger body's statement is part of the statement that fired it, which writes the commit row.
  if (capture.version < 2 || program.is_subprogram()) return {};
  const uint32_t r = program.alloc_register();
  emit_call(program, functions::ScalarFunc::IsAutocommit, 0, r, r);
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = r, .target_pc = done, .jump_if_null = true});
  TRY(emit_commit_row(program, capture));
  program.preassign_label_to_next_insn(done);
  return {};
}

Result<void> emit_capture_explicit_commit(ProgramBuilder& program, Resolver& resolver,
                                          const CompilerConnection& connection) {
  const std::optional<CaptureDataChangesInfo> info = program_capture_data_changes(connection);
  if (!info || info->version.value_or(2) < 2) return {};
  const uint32_t unset = program.alloc_register();
  program.emit_insn(insn::Integer{.value = -1, .dest = unset});
  const uint32_t id = program.alloc_register();
  emit_call(program, functions::ScalarFunc::ConnTxnId, 1, unset, id);
  // A transaction that captured nothing still has no id: no commit row.
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::Eq{.lhs = id, .rhs = unset, .target_pc = done, .flags = CmpInsFlags(), .collation = std::nullopt});
  if (auto capture = TRY(open_capture(program, resolver, connection, std::nullopt, false)))
    TRY(emit_commit_row(program, *capture));
  program.preassign_label_to_next_insn(done);
  return {};
}

}  // namespace vantu::core::dml
