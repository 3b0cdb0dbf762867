// The virtual-table instructions: opening a cursor on a virtual table, filtering and walking it,
// reading its columns, writing through its module, and creating, destroying and renaming tables.
// A virtual-table cursor holds the module's cursor and the table it was opened on; NullRow sets
// its null-row flag, which filter and next clear.
#include <fmt/format.h>

#include <algorithm>

#include "engine/ext/vtab.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/execute_data.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

const schema::VirtualTable& table_of(const Program& program, CursorID id) {
  const auto& other = program.cursor_desc(id).other;
  if (!other) VANTU_PANIC("cursor {} is not on a virtual table", id);
  return *static_cast<const schema::VirtualTable*>(other.get());
}

Cursor& vtab_cursor_at(ProgramState& state, CursorID id) {
  Cursor& c = cursor_at(state, id);
  if (c.kind != Cursor::Kind::Virtual || !c.vtab) VANTU_PANIC("Cursor is not a virtual-table cursor");
  return c;
}

std::vector<Value> owned_values(ProgramState& state, uint32_t start, uint32_t count) {
  std::vector<Value> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(state.reg(start + i).get_value().to_owned());
  return out;
}

}  // namespace

namespace vdbe_detail {
InsnResult op_virtual_rowid(ProgramState& state, Cursor& c, uint32_t dest) {
  state.reg(dest).set_int(TRY(c.vtab->rowid()));
  return next(state);
}
}  // namespace vdbe_detail

InsnResult op_v_open(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VOpen>(insn);
  const auto& vt = table_of(program, o.cursor_id);
  auto cursor = std::make_shared<Cursor>();
  cursor->kind = Cursor::Kind::Virtual;
  auto& conn = program.connection();
  vtab::CursorHost host;
  host.handle = conn.vtab_connection ? conn.vtab_connection() : nullptr;
  if (conn.database_schema) host.main_schema = [schema_of = conn.database_schema] { return schema_of(0); };
  cursor->vtab = std::shared_ptr<vtab::TableCursor>(TRY(vt.table->open_for(host)));
  cursor->vtable = program.cursor_desc(o.cursor_id).other;
  state.cursor_slot(o.cursor_id) = std::move(cursor);
  return next(state);
}

InsnResult op_v_filter(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VFilter>(insn);
  Cursor& c = vtab_cursor_at(state, o.cursor_id);
  c.null_row = false;
  std::vector<Value> args = owned_values(state, o.args_reg, o.arg_count);
  std::optional<std::string> idx_str;
  if (o.idx_str) {
    ValueRef v = state.reg(*o.idx_str).get_value();
    if (v.is_text()) idx_str = std::string(v.as_text());
  }
  bool has_row = TRY(c.vtab->filter(static_cast<int32_t>(o.idx_num), idx_str, args));
  return has_row ? next(state) : jump(state, o.pc_if_empty);
}

InsnResult op_v_next(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VNext>(insn);
  Cursor& c = vtab_cursor_at(state, o.cursor_id);
  c.null_row = false;
  bool has_row = TRY(c.vtab->next());
  return has_row ? jump(state, o.pc_if_next) : next(state);
}

InsnResult op_v_column(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VColumn>(insn);
  Cursor& c = cursor_at(state, o.cursor_id);
  if (c.null_row || c.always_null || !c.vtab) {
    state.reg(o.dest).set_null();
    return next(state);
  }
  state.reg(o.dest).set_value(TRY(c.vtab->column(o.column)));
  return next(state);
}

InsnResult op_vupdate(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VUpdate>(insn);
  const auto& vt = table_of(program, o.cursor_id);
  if (vt.table->readonly()) return make_error(NerthError::ReadOnly());
  std::vector<Value> args = owned_values(state, o.start_reg, o.arg_count);
  auto& conn = program.connection();
  for (auto& t : conn.vtab_transactions)
    if (t.table == vt.table) t.written_at = conn.savepoint_serial;
  auto done = vt.table->update(args);
  if (!done) {
    if (done.error().kind() == NerthError::Kind::ReadOnly) return make_error(done.error());
    return make_error(NerthError::ExtensionError(fmt::format("Virtual table update failed: {}", done.error().to_string())));
  }
  // An insert (NULL old rowid) sets the connection's last inserted rowid.
  if (o.arg_count > 1 && args[0].is_null()) {
    std::optional<int64_t> rowid = *done;
    if (!rowid && args[1].is_integer()) rowid = args[1].as_integer();
    if (rowid) conn.last_insert_rowid = *rowid;
  }
  ++state.n_change;
  return next(state);
}

InsnResult op_v_begin(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VBegin>(insn);
  // A table joins the transaction once; it is told how the transaction ends (Program::commit_txn).
  const auto& table = table_of(program, o.cursor_id).table;
  auto& conn = program.connection();
  auto& joined = conn.vtab_transactions;
  if (std::any_of(joined.begin(), joined.end(), [&](const auto& t) { return t.table == table; })) return next(state);
  TRY(table->begin());
  joined.push_back({table, conn.savepoint_serial, conn.savepoint_serial});
  return next(state);
}

InsnResult op_v_create(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VCreate>(insn);
  ValueRef module = state.reg(o.module_name).get_value();
  ValueRef name = state.reg(o.table_name).get_value();
  if (!module.is_text() || !name.is_text())
    return make_error(NerthError::InternalError("VCreate: module and table names must be text"));
  std::vector<Value> args;
  if (o.args_reg) {
    const Register& r = state.reg(*o.args_reg);
    if (r.is_record()) {
      auto values = TRY(r.record().get_values());
      for (const auto& v : values) args.push_back(v.to_owned());
    }
  }
  auto& conn = program.connection();
  if (!conn.create_virtual_table)
    return make_error(NerthError::InternalError("virtual tables need a connection"));
  TRY(conn.create_virtual_table(module.as_text(), name.as_text(), args));
  return next(state);
}

InsnResult op_v_destroy(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VDestroy>(insn);
  auto& conn = program.connection();
  if (!conn.destroy_virtual_table)
    return make_error(NerthError::InternalError("virtual tables need a connection"));
  TRY(conn.destroy_virtual_table(o.db, o.table_name));
  return next(state);
}

InsnResult op_v_rename(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::VRename>(insn);
  ValueRef name = state.reg(o.new_name_reg).get_value();
  if (!name.is_text()) return make_error(NerthError::InternalError("VRename: the new name must be text"));
  TRY(table_of(program, o.cursor_id).table->rename(name.as_text()));
  return next(state);
}

}  // namespace vantu::core
