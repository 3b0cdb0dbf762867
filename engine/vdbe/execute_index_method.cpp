// Index-method cursors: a program's slot for an index whose attachment is not a plain B-tree starts
// empty; the first instruction that needs it asks the attachment for a cursor. Every operation of
// the method may answer pending I/O; the instruction then stays on its PC and calls the same
// operation again once the I/O is done.
#include "engine/vdbe/execute_index_method.hpp"

#include <fmt/format.h>

#include "engine/index_method/index_method.hpp"
#include "engine/schema/index.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/execute_data.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using index_method::IndexMethodAttachment;
using index_method::IndexMethodConnection;

namespace {

template <class T>
InsnResult io_or_error(Result<IOResult<T>>& r) {
  if (!r) return std::unexpected(std::move(r).error());
  return InsnFunctionStepResult::IO(std::move(*r).take_io());
}

IndexMethodConnection method_connection(const Program& program, const std::shared_ptr<Pager>& main) {
  ConnectionCounters& conn = program.connection();
  IndexMethodConnection c;
  c.run_nested = conn.run_nested_sql;
  c.pager = [&program, main](size_t db) { return database_pager(program, main, uint32_t(db)); };
  c.schema = conn.database_schema;
  c.database_name = conn.database_name;
  return c;
}

const IndexMethodAttachment& attachment_of(const Program& program, CursorID id) {
  const CursorDesc& d = program.cursor_desc(id);
  if (d.kind != CursorDesc::Kind::IndexMethod || !d.other) VANTU_PANIC("Cursor is not an IndexMethod cursor");
  return *static_cast<const IndexMethodAttachment*>(d.other.get());
}

// The slot's cursor, made by the attachment when the slot is empty.
Result<Cursor*> ensure_cursor(const Program& program, ProgramState& state, CursorID id) {
  auto& slot = state.cursor_slot(id);
  if (!slot) {
    auto made = TRY(attachment_of(program, id).init());
    auto c = std::make_shared<Cursor>();
    c->kind = Cursor::Kind::IndexMethod;
    c->method = std::shared_ptr<index_method::IndexMethodCursor>(std::move(made));
    slot = std::move(c);
  }
  if (slot->kind != Cursor::Kind::IndexMethod) VANTU_PANIC("Cursor is not an IndexMethod cursor");
  return slot.get();
}

enum class Maintenance : uint8_t { Create, Destroy, Optimize };

InsnResult maintenance(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager, CursorID id,
                       uint32_t db, Maintenance what) {
  ConnectionCounters& conn = program.connection();
  if (conn.database_read_only && conn.database_read_only(db)) return std::unexpected(NerthError::ReadOnly());
  if (conn.mvcc_mode && conn.mvcc_mode())
    return std::unexpected(NerthError::InternalError("index methods are not supported in MVCC mode"));
  Cursor* c = TRY(ensure_cursor(program, state, id));
  IndexMethodConnection mc = method_connection(program, pager);
  Result<IOResult<void>> r = what == Maintenance::Create    ? c->method->create(mc, db)
                             : what == Maintenance::Destroy ? c->method->destroy(mc, db)
                                                            : c->method->optimize(mc, db);
  if (!r || r->is_io()) return io_or_error(r);
  if (what != Maintenance::Optimize) state.wrote = true;
  return next(state);
}

std::vector<Value> owned_registers(ProgramState& state, uint32_t start, uint32_t count) {
  std::vector<Value> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(state.reg(start + i).get_value().to_owned());
  return out;
}

}  // namespace

namespace vdbe_detail {

InsnResult index_method_open(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager,
                             CursorID id, uint32_t db, bool write) {
  Cursor* c = TRY(ensure_cursor(program, state, id));
  IndexMethodConnection mc = method_connection(program, pager);
  auto r = write ? c->method->open_write(mc, db) : c->method->open_read(mc, db);
  if (!r || r->is_io()) return io_or_error(r);
  return next(state);
}

InsnResult index_method_write(ProgramState& state, Cursor& c, std::optional<uint32_t> start,
                              std::optional<uint32_t> count, bool deleting) {
  if (!start || !count) return std::unexpected(NerthError::InternalError("IndexMethod must receive unpacked values"));
  std::vector<Value> values = owned_registers(state, *start, *count);
  auto r = deleting ? c.method->delete_(values) : c.method->insert(values);
  if (!r || r->is_io()) return io_or_error(r);
  state.wrote = true;
  ++state.metrics.rows_written;
  return next(state);
}

InsnResult index_method_next(ProgramState& state, Cursor& c, BranchOffset pc_if_next) {
  // On its NULL row (an outer join's row without a match) the cursor is on no result of the
  // method: its query answered none, and there is nothing to step to.
  if (c.null_row) return next(state);
  auto r = c.method->query_next();
  if (!r || r->is_io()) return io_or_error(r);
  if (!r->value()) return next(state);
  ++state.metrics.rows_read;
  return jump(state, pc_if_next);
}

InsnResult index_method_column(ProgramState& state, Cursor& c, uint32_t column, uint32_t dest) {
  if (c.null_row) {
    state.reg(dest).set_null();
    return next(state);
  }
  Value v = TRY(c.method->query_column(column));
  state.reg(dest).set_value(std::move(v));
  return next(state);
}

InsnResult index_method_rowid(ProgramState& state, Cursor& c, uint32_t dest) {
  std::optional<int64_t> rowid = c.null_row ? std::nullopt : TRY(c.method->query_rowid());
  if (rowid) state.reg(dest).set_int(*rowid);
  else state.reg(dest).set_null();
  return next(state);
}

Result<IOResult<void>> index_method_flush(Cursor& c) { return c.method->pre_commit(); }

Result<IOResult<void>> index_method_pre_commit_all(ProgramState& state) {
  for (auto& slot : state.cursors())
    if (slot && slot->kind == Cursor::Kind::IndexMethod) TRY_IO(slot->method->pre_commit());
  return IOResult<void>::Done();
}

}  // namespace vdbe_detail

InsnResult op_index_method_create(const Program& program, ProgramState& state, const Insn& insn,
                                  const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::IndexMethodCreate>(insn);
  return maintenance(program, state, pager, o.cursor_id, o.db, Maintenance::Create);
}

InsnResult op_index_method_destroy(const Program& program, ProgramState& state, const Insn& insn,
                                   const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::IndexMethodDestroy>(insn);
  return maintenance(program, state, pager, o.cursor_id, o.db, Maintenance::Destroy);
}

InsnResult op_index_method_optimize(const Program& program, ProgramState& state, const Insn& insn,
                                    const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::IndexMethodOptimize>(insn);
  return maintenance(program, state, pager, o.cursor_id, o.db, Maintenance::Optimize);
}

InsnResult op_index_method_query(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::IndexMethodQuery>(insn);
  auto& slot = state.cursor_slot(o.cursor_id);
  if (!slot) VANTU_PANIC("cursor should exist");
  if (slot->kind != Cursor::Kind::IndexMethod) VANTU_PANIC("Cursor is not an IndexMethod cursor");
  std::vector<Value> args = owned_registers(state, o.start_reg, o.count_reg);
  slot->null_row = false;
  auto r = slot->method->query_start(args);
  if (!r || r->is_io()) return io_or_error(r);
  if (!r->value()) return jump(state, o.pc_if_empty);
  ++state.metrics.rows_read;
  return next(state);
}

}  // namespace vantu::core
