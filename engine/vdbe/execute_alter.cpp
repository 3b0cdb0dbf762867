// ALTER TABLE at run time: the schema-row functions (nerth_rename_table, nerth_rename_column,
// nerth_alter_column) that the Function instruction runs over each row of sqlite_schema, and the
// schema instructions AddColumn, DropColumn, AlterColumn and RenameTable.
//
// The schema instructions bring the connection's in-memory schema in line with the rows the
// program has just written: the altered table (with its indexes and triggers) and every view and
// trigger of the database are forgotten, then the database's schema rows are read again and the
// missing objects are built from them. The program has written every row before the instruction
// runs, so the schema seen afterwards is exactly the one a fresh connection would load.
// Reading the schema table waits for its I/O, as the repair of moved roots does.
#include <fmt/format.h>

#include "engine/io/io.hpp"
#include "engine/mvcc/cursor.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/types/record_read.hpp"
#include "engine/util/alter_rewrite.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/execute_data.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using storage::btree::BTreeCursor;

namespace {

Result<std::string> text_arg(ValueRef v, std::string_view what) {
  if (!v.is_text()) return make_error(NerthError::InternalError(std::string(what)));
  return std::string(v.as_text());
}

// The schema rows of database `db` as the open transaction sees them: in MVCC mode through the
// store, which holds what the transaction wrote.
Result<std::vector<SchemaRow>> read_schema_rows(const Program& program, const std::shared_ptr<Pager>& pager, uint32_t db) {
  std::vector<SchemaRow> rows;
  if (!pager->db_initialized()) return rows;
  IO& io = *pager->io();
  const ConnectionCounters& conn = program.connection();
  std::unique_ptr<storage::btree::CursorTrait> cursor;
  const auto tx = mvcc_tx_for(conn, db);
  if (auto store = tx ? mvcc_store_for(conn, db) : nullptr)
    cursor = TRY(mvcc::MvccLazyCursor::open(store, tx->first, 1, std::make_unique<BTreeCursor>(pager, 1)));
  else
    cursor = std::make_unique<BTreeCursor>(pager, 1);
  storage::btree::CursorTrait& c = *cursor;
  TRY(IOExt::block(io, [&] { return c.rewind(); }));
  while (c.has_record()) {
    const ImmutableRecord* rec = TRY(IOExt::block(io, [&] { return c.record(); }));
    if (!rec) return make_error(corrupt("schema table entry cannot be read"));
    auto values = record::values_owned(rec->get_payload());
    if (!values) return make_error(as_corrupt(std::move(values).error(), "schema row"));
    const auto& v = *values;
    if (v.size() < 5 || !v[0].is_text() || !v[1].is_text() || !v[2].is_text())
      return make_error(corrupt("malformed database schema"));
    SchemaRow row;
    row.type = std::string(v[0].as_text());
    row.name = std::string(v[1].as_text());
    row.tbl_name = std::string(v[2].as_text());
    row.root_page = v[3].is_integer() ? v[3].as_integer() : 0;
    if (v[4].is_text()) row.sql = std::string(v[4].as_text());
    rows.push_back(std::move(row));
    TRY(IOExt::block(io, [&] { return c.next(); }));
  }
  return rows;
}

// Forgets `table` (as it was named before the statement) and every view and trigger, then has
// the connection build what the schema rows now describe.
InsnResult reload_table(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& main, uint32_t db,
                        std::string_view table) {
  const auto& counters = program.connection();
  if (!counters.drop_object || !counters.parse_schema) return next(state);
  std::shared_ptr<Pager> pager = TRY(database_pager(program, main, db));
  std::vector<SchemaRow> rows = TRY(read_schema_rows(program, pager, db));
  // A trigger of the altered table may already be gone with it: only the rows count.
  for (const SchemaRow& row : rows) {
    if (row.type == "view" || row.type == "trigger") (void)counters.drop_object(db, row.type, row.name);
  }
  TRY(counters.drop_object(db, "table", table));
  TRY(counters.parse_schema(db, std::nullopt, std::move(rows)));
  return next(state);
}

}  // namespace

// The AlterTable arm of the Function instruction: registers start..start+4 hold a schema row,
// the following ones the rename arguments; the rewritten row goes to dest..dest+4.
InsnResult op_alter_table_function(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Function>(insn);
  const functions::AlterTableFunc f = o.func->func.as_alter_table();
  const uint32_t s = o.start_reg;
  const Value type = state.reg(s).get_value().to_owned();
  util::SchemaRowText row;
  row.name = TRY(text_arg(state.reg(s + 1).get_value(), "sqlite_schema.name should be TEXT"));
  row.tbl_name = TRY(text_arg(state.reg(s + 2).get_value(), "sqlite_schema.tbl_name should be TEXT"));
  const ValueRef root = state.reg(s + 3).get_value();
  if (!root.is_integer() && !root.is_null())
    return make_error(NerthError::InternalError("sqlite_schema.root_page should be INTEGER"));
  const Value root_value = root.to_owned();
  if (state.reg(s + 4).get_value().is_text()) row.sql = std::string(state.reg(s + 4).get_value().as_text());
  util::SchemaRowText out;
  if (f == functions::AlterTableFunc::RenameTable) {
    const std::string from = TRY(text_arg(state.reg(s + 5).get_value(), "rename_from parameter should be TEXT"));
    const std::string to = TRY(text_arg(state.reg(s + 6).get_value(), "rename_to parameter should be TEXT"));
    std::string db = "main";
    if (o.func->arg_count > 7) db = TRY(text_arg(state.reg(s + 7).get_value(), "database parameter should be TEXT"));
    out = TRY(util::rename_table_in_row(std::move(row), from, to, db));
  } else {
    // nerth_alter_column with a NULL old column appends the definition; with a NULL definition it
    // removes the old column.
    const std::string table = TRY(text_arg(state.reg(s + 5).get_value(), "table parameter should be TEXT"));
    const bool adding = state.reg(s + 6).get_value().is_null(), dropping = state.reg(s + 7).get_value().is_null();
    std::string from, def;
    if (!adding) from = TRY(text_arg(state.reg(s + 6).get_value(), "rename_from parameter should be TEXT"));
    if (!dropping) def = TRY(text_arg(state.reg(s + 7).get_value(), "rename_to parameter should be TEXT"));
    util::ColumnChange change = util::ColumnChange::Alter;
    if (f == functions::AlterTableFunc::RenameColumn) change = util::ColumnChange::Rename;
    else if (adding) change = util::ColumnChange::Add;
    else if (dropping) change = util::ColumnChange::Drop;
    out = TRY(util::alter_column_in_row(std::move(row), table, from, def, change));
  }
  const uint32_t d = o.dest;
  state.reg(d).set_value(type);
  state.reg(d + 1).set_value(Value::from_text(out.name));
  state.reg(d + 2).set_value(Value::from_text(out.tbl_name));
  state.reg(d + 3).set_value(root_value);
  if (out.sql)
    state.reg(d + 4).set_value(Value::from_text(*out.sql));
  else
    state.reg(d + 4).set_null();
  return next(state);
}

InsnResult op_add_column(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::AddColumn>(insn);
  return reload_table(program, state, main, o.db, o.table);
}

InsnResult op_drop_column(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::DropColumn>(insn);
  return reload_table(program, state, main, o.db, o.table);
}

InsnResult op_alter_column(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::AlterColumn>(insn);
  return reload_table(program, state, main, o.db, o.table);
}

InsnResult op_rename_table(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>& main) {
  const auto& o = operands<insn::RenameTable>(insn);
  // The hidden sequence of an AUTOINCREMENT table (with the table backing it) goes with the old
  // name; the reload makes the new one.
  if (const auto& drop = program.connection().drop_object) TRY(drop(o.db, "sequence", "__vantu_internal_autoincrement_" + o.from));
  return reload_table(program, state, main, o.db, o.from);
}

}  // namespace vantu::core
