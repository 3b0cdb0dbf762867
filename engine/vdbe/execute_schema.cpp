// Handlers of the schema instructions: CreateBtree, Destroy, ClearBtree, ParseSchema and the
// instructions that drop objects from the connection's in-memory schema.
//
// The storage part (B-trees, the schema table) is done here; the in-memory schema is the
// connection's, reached only through the hooks it fills in ConnectionCounters (an empty hook: the
// connection keeps no in-memory schema of that kind, and only the storage part is done).
// Resumable: Destroy (slot Destroy), ClearBtree (slot ClearBtree), ParseSchema (slot ParseSchema)
// keep their cursor and progress in the slot; CreateBtree runs again.
// A schema row that breaks the schema table's shape (five columns: type, name and table name as
// text, the root page an integer or NULL, the SQL text or NULL) is Corrupt.
#include "engine/io/io.hpp"
#include "engine/mvcc/cursor.hpp"
#include "engine/types/record_read.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_data.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using storage::btree::BTreeCursor;

namespace {

struct TreeOp : ActiveOpData {
  std::unique_ptr<BTreeCursor> cursor;
};

// A cursor for clearing or destroying the tree at `root`, of the tree's own kind (read from its
// root page's type).
Result<IOResult<std::unique_ptr<BTreeCursor>>> tree_cursor(const std::shared_ptr<Pager>& pager, int64_t root) {
  auto [page, completion] = TRY_IO(pager->read_page(root));
  if (completion && !completion->finished()) return IOCompletions::Single(*completion);
  if (auto e = completion ? completion->get_error() : std::nullopt) return make_error(NerthError::CompletionError(*e));
  auto type = page->get().page_type();
  if (!type) return make_error(as_corrupt(std::move(type).error(), "root page"));
  const bool index = *type == storage::sqlite3_ondisk::PageType::IndexInterior ||
                     *type == storage::sqlite3_ondisk::PageType::IndexLeaf;
  if (!index) return IOResult<std::unique_ptr<BTreeCursor>>::Done(std::make_unique<BTreeCursor>(pager, root));
  static const auto kAnyIndex = std::make_shared<const IndexInfo>();
  return IOResult<std::unique_ptr<BTreeCursor>>::Done(std::make_unique<BTreeCursor>(pager, root, kAnyIndex));
}

// The MVCC store of database `db` when the connection runs it in MVCC mode (main or attached).
std::shared_ptr<mvcc::MvStore> execute_schema_mvcc_store_of(const Program& program, uint32_t db) {
  return mvcc_store_for(program.connection(), db);
}

struct ParseSchemaOp : ActiveOpData {
  std::unique_ptr<storage::btree::CursorTrait> cursor;
  int stage = 0;
  std::vector<SchemaRow> rows;
};

// `mvcc`: a negative root page is the table id of a tree created under MVCC and not yet in the file.
Result<SchemaRow> schema_row(std::span<const uint8_t> payload, bool mvcc) {
  auto values = record::values(payload);
  if (!values) return std::unexpected(as_corrupt(std::move(values).error(), "schema row"));
  const auto& v = *values;
  if (v.size() < 5 || !v[0].is_text() || !v[1].is_text() || !v[2].is_text() || !(v[3].is_integer() || v[3].is_null()) ||
      !(v[4].is_text() || v[4].is_null()))
    return std::unexpected(corrupt(fmt::format("malformed database schema ({})", v.size() > 1 && v[1].is_text() ? v[1].as_text() : "?")));
  SchemaRow row;
  row.type = std::string(v[0].as_text());
  row.name = std::string(v[1].as_text());
  row.tbl_name = std::string(v[2].as_text());
  row.root_page = v[3].is_integer() ? v[3].as_integer() : 0;
  if ((row.root_page < 0 && !(mvcc && row.root_page >= -int64_t{UINT32_MAX})) || row.root_page > int64_t{UINT32_MAX})
    return std::unexpected(corrupt(fmt::format("malformed database schema ({})", row.name)));
  if (v[4].is_text()) row.sql = std::string(v[4].as_text());
  return row;
}

// The schema table rows naming root page `from` are changed to name `to` (a root page moved by
// auto-vacuum). Waits for its I/O, like the move itself.
Result<void> repair_moved_root(const std::shared_ptr<Pager>& pager, uint32_t from, uint32_t to) {
  IO& io = *pager->io();
  BTreeCursor c(pager, 1);
  c.register_with_pager();
  TRY(IOExt::block(io, [&] { return c.rewind(); }));
  while (c.has_record()) {
    const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
    if (!rec) return make_error(corrupt("schema table entry cannot be read"));
    auto values = record::values_owned(rec->get_payload());
    if (!values) return make_error(as_corrupt(std::move(values).error(), "schema row"));
    if (values->size() >= 5 && (*values)[3].is_integer() && (*values)[3].as_integer() == int64_t{from}) {
      (*values)[3] = Value::integer(to);
      const std::optional<int64_t> rowid = TRY(IOExt::block(io, [&] { return c.rowid(); }));
      if (!rowid) return make_error(corrupt("schema table entry without a rowid"));
      ImmutableRecord updated = TRY(ImmutableRecord::from_values(std::span<const Value>(*values)));
      TRY(IOExt::block(io, [&] { return c.seek(SeekKey::TableRowId(*rowid), SeekOp::GE(true)); }));
      const auto key = storage::btree::BTreeKey::table_rowid(*rowid, &updated);
      TRY(IOExt::block(io, [&] { return c.insert(key); }));
    }
    TRY(IOExt::block(io, [&] { return c.next(); }));
  }
  return {};
}

// A change the statement's undo log cannot record (a freed or emptied tree): the log can no longer
// take the statement back on its own. On a database other than main whose pager keeps page images
// for every named savepoint, ROLLBACK TO still takes it back from those.
void not_recorded(const Program& program, ProgramState& state, uint32_t db, const Pager& pager) {
  if (!state.undo_active) return;
  const ConnectionCounters& conn = program.connection();
  if (db != 0 && !conn.savepoints.empty() && pager.savepoint_count() == conn.savepoints.size()) {
    state.undo_paged_gap = true;
    return;
  }
  state.undo_complete = false;
  if (db != 0) state.undo_other_complete = false;
}

}  // namespace

// Flags 1: a table tree (integer keys); 2: an index tree. The root page goes to register `root`.
InsnResult op_create_btree(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::CreateBtree>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  if (o.flags != storage::pager::CreateBTreeFlags::kTable && o.flags != storage::pager::CreateBTreeFlags::kIndex)
    return std::unexpected(NerthError::InternalError(fmt::format("CreateBtree: invalid flags {}", o.flags)));
  if (auto store = execute_schema_mvcc_store_of(program, o.db)) {
    // Under MVCC a new tree is a table id of the store until a checkpoint gives it a B-tree.
    state.reg(o.root).set_int(store->get_next_table_id());
    state.wrote = true;
    return next(state);
  }
  VDBE_IO(pager->maybe_allocate_page1());
  const uint32_t root = VDBE_IO(pager->btree_create({uint8_t(o.flags)}));
  state.reg(o.root).set_int(root);
  state.wrote = true;
  if (state.undo_active) {
    // In full auto-vacuum a new root may move another page; undoing that is not recorded.
    if (pager->auto_vacuum_mode() == storage::pager::AutoVacuumMode::None)
    {
      state.undo.push_back(UndoEntry::created_tree(
          root, o.flags == storage::pager::CreateBTreeFlags::kIndex ? std::make_shared<const IndexInfo>() : nullptr));
      if (o.db != 0) state.undo.back().pager = pager;
    }
    else {
      state.undo_complete = false;
      if (o.db != 0) state.undo_other_complete = false;
    }
  }
  return next(state);
}

// Frees every page of the tree. In full auto-vacuum the last root page of the file moves into the
// freed root: the page it moved from goes to `former_root_reg` (0: no register; 0 stored when no
// page moved), the schema table rows naming it are changed to name the freed root, and the
// connection's schema is told (root_moved).
InsnResult op_destroy(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::Destroy>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  // Under MVCC the file's trees change only at a checkpoint: the tree stays while transactions that
  // began before the drop may still read it, and the checkpoint that writes the deletion of its
  // schema row frees it (a tree created since the last checkpoint never gets one).
  if (execute_schema_mvcc_store_of(program, o.db)) {
    if (o.former_root_reg != 0) state.reg(o.former_root_reg).set_int(0);
    return next(state);
  }
  if (o.root < 2 || o.root > int64_t{UINT32_MAX})
    return std::unexpected(corrupt(fmt::format("invalid root page {}", o.root)));
  // A tree left half freed by a failure is a change too.
  state.wrote = true;
  not_recorded(program, state, o.db, *pager);
  auto& op = state.active_op.get_or_create<TreeOp>(ActiveOpKind::Destroy);
  if (!op.cursor) op.cursor = VDBE_IO(tree_cursor(pager, o.root));
  VDBE_IO(op.cursor->btree_destroy());
  op.cursor.reset();
  state.active_op.clear();
  uint32_t moved_from = 0;
  if (pager->auto_vacuum_mode() == storage::pager::AutoVacuumMode::Full) {
    auto moved = TRY(pager->release_root_blocking(uint32_t(o.root)));
    if (moved) {
      moved_from = *moved;
      TRY(repair_moved_root(pager, moved_from, uint32_t(o.root)));
      if (program.connection().root_moved) TRY(program.connection().root_moved(o.db, moved_from, uint32_t(o.root)));
    }
  }
  if (o.former_root_reg != 0) state.reg(o.former_root_reg).set_int(moved_from);
  return next(state);
}

// Empties the tree, keeping its root page. With a table name, the rows it held count as changes.
InsnResult op_clear_btree(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::ClearBtree>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  if (execute_schema_mvcc_store_of(program, o.db)) return std::unexpected(NerthError::InternalError("ClearBtree is not supported in MVCC mode"));
  if (o.root < 1 || o.root > int64_t{UINT32_MAX})
    return std::unexpected(corrupt(fmt::format("invalid root page {}", o.root)));
  // A tree left half emptied by a failure is a change too.
  state.wrote = true;
  not_recorded(program, state, o.db, *pager);
  auto& op = state.active_op.get_or_create<TreeOp>(ActiveOpKind::ClearBtree);
  if (!op.cursor) op.cursor = VDBE_IO(tree_cursor(pager, o.root));
  VDBE_IO(op.cursor->clear_btree());
  // Emptying a named table counts its rows as changed, as deleting them one by one would.
  if (!o.table_name.empty() && program.prepared().change_cnt_on)
    state.n_change += static_cast<int64_t>(op.cursor->entries_cleared());
  op.cursor.reset();
  state.active_op.clear();
  return next(state);
}

// Reads every row of the schema table and hands them to the connection (parse_schema), which
// applies the WHERE text and builds its schema from them.
InsnResult op_parse_schema_step(const Program& program, ProgramState& state, const Insn& insn,
                                const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::ParseSchema>(insn);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, o.db));
  auto& op = state.active_op.get_or_create<ParseSchemaOp>(ActiveOpKind::ParseSchema);
  auto fail = [&](NerthError e) -> InsnResult {
    state.active_op.clear();
    return std::unexpected(std::move(e));
  };
  auto store = execute_schema_mvcc_store_of(program, o.db);
  if (!pager->db_initialized()) op.stage = 3;
  if (op.stage == 0) {
    const auto tx = store ? mvcc_tx_for(program.connection(), o.db) : std::nullopt;
    if (tx) {
      // The schema table as the connection's MVCC transaction sees it.
      auto c = mvcc::MvccLazyCursor::open(store, tx->first, 1, std::make_unique<BTreeCursor>(pager, 1));
      if (!c) return fail(std::move(c).error());
      op.cursor = std::move(*c);
    } else {
      op.cursor = std::make_unique<BTreeCursor>(pager, 1);
    }
    op.stage = 1;
  }
  while (op.stage == 1 || op.stage == 2) {
    if (op.stage == 1) {
      auto r = op.rows.empty() ? op.cursor->rewind() : op.cursor->next();
      if (!r) return fail(std::move(r).error());
      if (r->is_io()) return InsnFunctionStepResult::IO(std::move(*r).take_io());
      op.stage = op.cursor->has_record() ? 2 : 3;
      if (op.stage == 3) break;
    }
    auto rec = op.cursor->record();
    if (!rec) return fail(std::move(rec).error());
    if (rec->is_io()) return InsnFunctionStepResult::IO(std::move(*rec).take_io());
    if (!rec->value()) return fail(corrupt("schema table entry cannot be read"));
    auto row = schema_row(rec->value()->get_payload(), store != nullptr);
    if (!row) return fail(std::move(row).error());
    op.rows.push_back(std::move(*row));
    op.stage = 1;
  }
  std::vector<SchemaRow> rows = std::move(op.rows);
  state.active_op.clear();
  const auto& hook = program.connection().parse_schema;
  if (hook) TRY(hook(o.db, o.where_clause, std::move(rows)));
  return next(state);
}

namespace {

InsnResult drop(const Program& program, ProgramState& state, uint32_t db, std::string_view kind, std::string_view name) {
  const auto& hook = program.connection().drop_object;
  if (hook) TRY(hook(db, kind, name));
  return next(state);
}

}  // namespace

InsnResult op_drop_table(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DropTable>(insn);
  return drop(program, state, o.db, "table", o.table_name);
}

InsnResult op_drop_view(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DropView>(insn);
  return drop(program, state, o.db, "view", o.view_name);
}

InsnResult op_drop_trigger(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DropTrigger>(insn);
  return drop(program, state, o.db, "trigger", o.trigger_name);
}

InsnResult op_drop_type(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DropType>(insn);
  return drop(program, state, o.db, "type", o.type_name);
}

InsnResult op_add_type(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::AddType>(insn);
  const auto& hook = program.connection().add_type;
  if (hook) TRY(hook(o.db, o.sql));
  return next(state);
}

InsnResult op_drop_sequence(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DropSequence>(insn);
  program.connection().sequence_currvals.erase(util::normalize_ident(o.seq_name));
  return drop(program, state, o.db, "sequence", o.seq_name);
}

InsnResult op_drop_index(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::DropIndex>(insn);
  const auto& hook = program.connection().drop_index;
  if (hook) TRY(hook(o.db, o.index));
  return next(state);
}

// The capture PRAGMA: the connection makes sure the capture and version tables exist inside the
// statement's transaction and reads the format recorded for the capture table; the setting is
// kept for the end of the run, when a successful halt installs it.
InsnResult op_init_cdc_version(const Program& program, ProgramState& state, const Insn& insn,
                               const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::InitCdcVersion>(insn);
  const auto& hook = program.connection().prepare_capture;
  if (!hook) return std::unexpected(NerthError::InternalError("change capture is not available on this connection"));
  const uint32_t version = o.version ? o.version->number() : uint32_t(CdcVersion::V2);
  state.extras().capture_to_install.emplace(TRY(hook(o.cdc_mode, version)));
  return next(state);
}

}  // namespace vantu::core
