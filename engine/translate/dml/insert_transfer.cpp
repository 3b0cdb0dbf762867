// INSERT INTO t SELECT * FROM s between two tables of the same shape: the records of s, and of
// each of its indexes that matches one of t's, are copied as they are stored, without decoding a
// row or checking a constraint.
//
// The copy gives what the row-by-row path gives only when
//   1. every column of t has the affinity, collation and DEFAULT of its column in s, is NOT NULL
//      only where that one is, and the rowid alias sits at the same place (a stored record then
//      reads the same through either table, short records of an added column included);
//   2. nothing runs per row: no trigger, CHECK, foreign key, generated column, AUTOINCREMENT,
//      change capture, RETURNING or UPSERT on t, and t is not STRICT;
//   3. every index of t has a twin in s (same key columns, order, collations, uniqueness and
//      conflict clause, neither partial nor on expressions), whose entries are then t's entries;
//   4. t is empty when the statement runs (checked then: otherwise the row-by-row code that
//      follows the copy runs instead), so no key or unique entry can collide.
// The statement's program holds both paths; the copy jumps past the other one when it is done.
#include "engine/translate/dml/insert_transfer.hpp"

#include "engine/schema/schema.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/trigger/trigger.hpp"

namespace vantu::core::dml {

namespace {

namespace ast = parser::ast;
using schema::BTreeTable;
using schema::Index;

// The one table a `SELECT * FROM s` reads, or none when the SELECT is anything else.
const ast::QualifiedName* plain_star_source(const ast::Stmt::Insert& ins) {
  if (ins.with || !ins.columns.empty() || !ins.returning.empty()) return nullptr;
  const auto* body = ins.body.get_if<ast::InsertBody::Select>();
  if (!body || body->upsert) return nullptr;
  const ast::Select& select = body->select;
  if (select.with || !select.body.compounds.empty() || !select.order_by.empty() || select.limit) return nullptr;
  const auto* core = select.body.select.get_if<ast::OneSelect::Select>();
  if (!core || core->distinctness || core->where_clause || core->group_by || !core->window_clause.empty() ||
      core->columns.size() != 1 || !core->columns[0].is<ast::ResultColumn::Star>() || !core->from ||
      !core->from->joins.empty())
    return nullptr;
  const auto* table = core->from->select.get_if<ast::SelectTable::Table>();
  return table ? &table->name : nullptr;
}

bool same_columns(const BTreeTable& to, const BTreeTable& from, Resolver& resolver) {
  if (to.columns.size() != from.columns.size() || to.rowid_alias_position() != from.rowid_alias_position())
    return false;
  for (size_t i = 0; i < to.columns.size(); ++i) {
    const schema::Column& a = to.columns[i];
    const schema::Column& b = from.columns[i];
    if (a.hidden() || b.hidden() || a.is_generated() || b.is_generated() || a.array_dimensions() != 0 ||
        b.array_dimensions() != 0 || a.affinity() != b.affinity() ||
        a.collation_code() != b.collation_code() || (a.notnull() && !b.notnull()) || !(a.default_ == b.default_))
      return false;
    if (value_target_type(a, to.is_strict, resolver) || value_target_type(b, from.is_strict, resolver)) return false;
  }
  return true;
}

bool twin_indexes(const Index& a, const Index& b) {
  if (a.columns.size() != b.columns.size() || a.unique != b.unique || a.on_conflict != b.on_conflict ||
      a.where_clause || b.where_clause || !a.has_rowid || !b.has_rowid || a.has_method() || b.has_method())
    return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const schema::IndexColumn& x = a.columns[i];
    const schema::IndexColumn& y = b.columns[i];
    if (x.expr || y.expr || x.pos_in_table != y.pos_in_table || x.order != y.order || x.collation != y.collation)
      return false;
  }
  return true;
}

}  // namespace

Result<std::optional<BranchOffset>> emit_record_transfer(ProgramBuilder& program, Resolver& resolver,
                                                         const CompilerConnection& connection,
                                                         const ast::Stmt::Insert& ins, const Target& t) {
  const BTreeTable& to = *t.table;
  const ast::QualifiedName* name = plain_star_source(ins);
  if (!name || !to.has_rowid || to.is_strict || to.has_autoincrement || !to.check_constraints.empty() ||
      to.has_virtual_columns || t.fk || t.capture || resolver.trigger_scope || connection.has_mv_store_for(t.db))
    return std::optional<BranchOffset>();
  if (t.may_have_triggers && trigger::has_triggers_including_temp(resolver, t.db, trigger::Event::Insert, nullptr, to))
    return std::optional<BranchOffset>();
  // The source as the SELECT would find it; any failure is left for the SELECT to report.
  auto db = name->db_name ? resolver.resolve_database_id(*name) : resolver.resolve_existing_table_database_id(name->name.value);
  if (!db) return std::optional<BranchOffset>();
  std::shared_ptr<const BTreeTable> from;
  std::vector<std::shared_ptr<const Index>> from_indexes;
  uint32_t cookie = 0;
  resolver.with_schema(*db, [&](const schema::Schema& s) {
    from = s.get_btree_table(lower(name->name.value));
    if (from) from_indexes = s.get_indices(from->name);
    cookie = s.schema_version;
    return 0;
  });
  if (!from || !from->has_rowid || (*db == t.db && from->root_page == to.root_page) || from->has_virtual_columns ||
      !same_columns(to, *from, resolver))
    return std::optional<BranchOffset>();
  std::vector<std::pair<std::shared_ptr<const Index>, std::shared_ptr<const Index>>> pairs;  // (to, from)
  for (const auto& ix : t.indexes) {
    std::shared_ptr<const Index> twin;
    for (const auto& candidate : from_indexes)
      if (twin_indexes(*ix, *candidate)) twin = candidate;
    if (!twin) return std::optional<BranchOffset>();
    pairs.emplace_back(ix, twin);
  }
  if (*db != t.db) program.begin_read_on_database(static_cast<uint32_t>(*db), cookie);

  const BranchOffset done = program.allocate_label(), row_by_row = program.allocate_label();
  const CursorID out = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  const CursorID in = program.alloc_cursor_id(CursorType::BTreeTable(from));
  program.emit_insn(insn::OpenWrite{.cursor_id = out, .root_page = RegisterOrLiteral::Literal(to.root_page),
                                    .db = static_cast<uint32_t>(t.db)});
  const BranchOffset empty = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = out, .pc_if_empty = empty});
  program.emit_insn(insn::Goto{.target_pc = row_by_row});
  program.preassign_label_to_next_insn(empty);
  program.emit_insn(insn::OpenRead{.cursor_id = in, .root_page = RegisterOrLiteral::Literal(from->root_page),
                                   .db = static_cast<uint32_t>(*db)});
  // A table without a rowid alias numbers its rows anew, unless its index entries (copied with
  // the source's rowids) must find them.
  const bool keep_rowids = to.rowid_alias_position().has_value() || !pairs.empty();
  const uint32_t key = program.alloc_register(), rec = program.alloc_register();
  const BranchOffset rows = program.allocate_label(), rows_done = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = in, .pc_if_empty = rows_done});
  program.preassign_label_to_next_insn(rows);
  if (keep_rowids)
    program.emit_insn(insn::RowId{.cursor_id = in, .dest = key});
  else
    program.emit_insn(insn::NewRowid{.cursor = out, .rowid_reg = key, .prev_largest_reg = 0});
  program.emit_insn(insn::RowData{.cursor_id = in, .dest = rec});
  program.emit_insn(insn::Insert{.cursor = out, .key_reg = key, .record_reg = rec,
                                 .flag = InsertFlags(kUserInsertFlags | InsertFlags::kAppend), .table_name = to.name});
  program.emit_insn(insn::Next{.cursor_id = in, .pc_if_next = rows});
  program.preassign_label_to_next_insn(rows_done);
  for (const auto& [ix_to, ix_from] : pairs) {
    const CursorID w = program.alloc_cursor_id(CursorType::BTreeIndex(ix_to));
    const CursorID r = program.alloc_cursor_id(CursorType::BTreeIndex(ix_from));
    program.emit_insn(insn::OpenWrite{.cursor_id = w, .root_page = RegisterOrLiteral::Literal(ix_to->root_page),
                                      .db = static_cast<uint32_t>(t.db)});
    program.emit_insn(insn::OpenRead{.cursor_id = r, .root_page = RegisterOrLiteral::Literal(ix_from->root_page),
                                     .db = static_cast<uint32_t>(*db)});
    const BranchOffset entries = program.allocate_label(), entries_done = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = r, .pc_if_empty = entries_done});
    program.preassign_label_to_next_insn(entries);
    program.emit_insn(insn::RowData{.cursor_id = r, .dest = rec});
    // The entries come in key order: each one goes after the last (a SeekEnd just before says so).
    program.emit_insn(insn::SeekEnd{.cursor_id = w});
    program.emit_insn(insn::IdxInsert{.cursor_id = w, .record_reg = rec, .unpacked_start = std::nullopt,
                                      .unpacked_count = std::nullopt, .flags = 0});
    program.emit_insn(insn::Next{.cursor_id = r, .pc_if_next = entries});
    program.preassign_label_to_next_insn(entries_done);
  }
  program.emit_insn(insn::Goto{.target_pc = done});
  program.preassign_label_to_next_insn(row_by_row);
  return std::optional<BranchOffset>(done);
}

}  // namespace vantu::core::dml
