// ANALYZE: recomputes the planner statistics in sqlite_stat1 for the whole main database, an
// attached database, one table or one index.
//
// For each target the program deletes the target's old rows, writes the table's row count when no
// full index can stand for it (no indexes, or only partial ones), then reads every index once in
// key order, comparing each entry with the one before it column by column (with the key column's
// collation, NULL equal to NULL) to count distinct key prefixes in the stat_init / stat_push /
// stat_get accumulator, and writes one row per non-empty index. The first ANALYZE of a database
// creates sqlite_stat1 ("CREATE TABLE sqlite_stat1(tbl,idx,stat)").
//
// Registers are allocated once per program and reused for every table and index: a database of
// any number of tables compiles within the 16-bit register operands of MakeRecord. Writes to
// sqlite_stat1 leave the last inserted rowid and the change counters alone. The connection reads
// the rows back into its schema's statistics once the statement has finished.
#include <algorithm>

#include <fmt/format.h>

#include "engine/functions/catalogue.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;
using schema::BTreeTable;
using schema::Index;

namespace {

constexpr std::string_view kStatTable = "sqlite_stat1";
constexpr std::string_view kStatTableSql = "CREATE TABLE sqlite_stat1(tbl,idx,stat)";

NerthError analyze_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

struct AnalyzeTarget {
  std::shared_ptr<const BTreeTable> table;
  std::shared_ptr<const Index> index;  // null: the whole table
};

// Every B-tree table of the schema outside the engine's own, by name.
std::vector<AnalyzeTarget> all_tables(const schema::Schema& s) {
  std::vector<std::string> names;
  for (const auto& [key, t] : s.tables)
    if (!starts_with_ignore_ascii_case(key, "sqlite_") && !starts_with_ignore_ascii_case(key, "__vantu_internal_") &&
        t->as_btree())
      names.push_back(key);
  std::sort(names.begin(), names.end());
  std::vector<AnalyzeTarget> out;
  for (const std::string& n : names) out.push_back({s.get_btree_table(n), nullptr});
  return out;
}

// The table of that name, else the first index of that name on a B-tree table.
std::vector<AnalyzeTarget> targets_named(const schema::Schema& s, const std::string& name) {
  if (auto t = s.get_btree_table(name)) return {{t, nullptr}};
  std::vector<std::string> tables;
  for (const auto& [t, list] : s.indexes) tables.push_back(t);
  std::sort(tables.begin(), tables.end());
  for (const std::string& t : tables) {
    auto table = s.get_btree_table(t);
    if (!table) continue;
    for (const auto& idx : s.get_indices(t))
      if (eq_ignore_ascii_case(idx->name, name)) return {{table, idx}};
  }
  return {};
}

std::shared_ptr<const FuncCtx> stat_function(functions::ScalarFunc f, uint32_t args) {
  return std::make_shared<const FuncCtx>(functions::Func::scalar(f), args);
}

// Registers shared by every target of the program.
struct Regs {
  uint32_t cmp = 0;    // the compared sqlite_stat1 value
  uint32_t name = 0;   // the name it is compared with
  uint32_t rec = 0;    // three: tbl, idx, stat of the row written
  uint32_t record = 0;
  uint32_t rowid = 0;
  uint32_t count = 0;
  uint32_t block = 0;  // accumulator, position, previous key (max_columns), scratch
};

constexpr InsertFlags kStatInsertFlags{InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount};

void emit_delete_old_rows(ProgramBuilder& program, CursorID stat, const Regs& r, const AnalyzeTarget& t) {
  const BranchOffset done = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = stat, .pc_if_empty = done});
  program.preassign_label_to_next_insn(loop);
  // A NULL in the compared column is a different value: such rows are not the target's.
  const auto differ = [&](uint32_t column, const std::string& value) {
    program.emit_insn(insn::Column{.cursor_id = stat, .column = column, .dest = r.cmp, .default_ = std::nullopt});
    program.emit_insn(insn::String8{.value = value, .dest = r.name});
    program.emit_insn(insn::Ne{.lhs = r.cmp, .rhs = r.name, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                               .collation = std::nullopt});
  };
  differ(0, t.table->name);
  if (t.index) differ(1, t.index->name);
  program.emit_insn(insn::Delete{.cursor_id = stat, .table_name = std::string(kStatTable), .is_part_of_update = false});
  program.emit_insn(insn::Next{.cursor_id = stat, .pc_if_next = loop});
  program.emit_insn(insn::Goto{.target_pc = done});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = stat, .pc_if_next = loop});
  program.preassign_label_to_next_insn(done);
}

Result<void> emit_insert_stat_row(ProgramBuilder& program, CursorID stat, const Regs& r) {
  TRY(program.emit_make_record(r.rec, 3, r.record));
  program.emit_insn(insn::NewRowid{.cursor = stat, .rowid_reg = r.rowid, .prev_largest_reg = 0});
  program.emit_insn(insn::Insert{.cursor = stat, .key_reg = r.rowid, .record_reg = r.record, .flag = kStatInsertFlags,
                                 .table_name = std::string(kStatTable)});
  return {};
}

Result<void> emit_table_row(ProgramBuilder& program, CursorID stat, CursorID table_cursor, const Regs& r,
                            const BTreeTable& table) {
  const BranchOffset skip = program.allocate_label();
  program.emit_insn(insn::Count{.cursor_id = table_cursor, .target_reg = r.count, .exact = true});
  program.emit_insn(insn::IfNot{.reg = r.count, .target_pc = skip, .jump_if_null = false});
  program.emit_insn(insn::String8{.value = table.name, .dest = r.rec});
  program.emit_insn(insn::Null{.dest = r.rec + 1, .dest_end = std::nullopt});
  program.emit_insn(insn::Copy{.src_reg = r.count, .dst_reg = r.rec + 2, .extra_amount = 0});
  program.emit_insn(insn::Cast{.reg = r.rec + 2, .affinity = Affinity::Text});
  TRY(emit_insert_stat_row(program, stat, r));
  program.preassign_label_to_next_insn(skip);
  return {};
}

// One index scan: the accumulator at b, the first changed position at b+1, the previous key at
// b+2 .. b+n+1, the column just read at b+n+2.
Result<void> emit_index_row(ProgramBuilder& program, CursorID stat, uint32_t db, const Regs& r, const BTreeTable& table,
                            const std::shared_ptr<const Index>& index) {
  const uint32_t n = uint32_t(index->columns.size());
  const uint32_t b = r.block;
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeIndex(index));
  program.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = RegisterOrLiteral::Literal(index->root_page), .db = db});
  program.emit_insn(insn::Integer{.value = int64_t(n), .dest = b + 1});
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = b + 1, .dest = b,
                                   .func = stat_function(functions::ScalarFunc::StatInit, 1)});
  const BranchOffset end = program.allocate_label(), row = program.allocate_label(), push = program.allocate_label();
  std::vector<BranchOffset> changed(n), load(n);
  for (auto& l : changed) l = program.allocate_label();
  for (auto& l : load) l = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  program.emit_insn(insn::Goto{.target_pc = changed[0]});
  // An entry equal to the previous one in its first i columns sets the position only where the
  // comparison of column i fails: an entry equal in every column writes it once.
  program.preassign_label_to_next_insn(row);
  for (uint32_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Column{.cursor_id = cursor, .column = i, .dest = b + n + 2, .default_ = std::nullopt});
    program.emit_insn(insn::Ne{.lhs = b + n + 2, .rhs = b + 2 + i, .target_pc = changed[i],
                               .flags = CmpInsFlags().null_eq(), .collation = index->columns[i].collation});
  }
  program.emit_insn(insn::Integer{.value = int64_t(n), .dest = b + 1});
  program.emit_insn(insn::Goto{.target_pc = push});
  for (uint32_t i = n; i-- > 1;) {
    program.preassign_label_to_next_insn(changed[i]);
    program.emit_insn(insn::Integer{.value = int64_t(i), .dest = b + 1});
    program.emit_insn(insn::Goto{.target_pc = load[i]});
  }
  program.preassign_label_to_next_insn(changed[0]);
  program.emit_insn(insn::Integer{.value = 0, .dest = b + 1});
  for (uint32_t i = 0; i < n; ++i) {
    program.preassign_label_to_next_insn(load[i]);
    program.emit_insn(insn::Column{.cursor_id = cursor, .column = i, .dest = b + 2 + i, .default_ = std::nullopt});
  }
  program.preassign_label_to_next_insn(push);
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = b, .dest = b,
                                   .func = stat_function(functions::ScalarFunc::StatPush, 2)});
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = row});
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = b, .dest = r.rec + 2,
                                   .func = stat_function(functions::ScalarFunc::StatGet, 1)});
  program.emit_insn(insn::IsNull{.reg = r.rec + 2, .target_pc = end});
  program.emit_insn(insn::String8{.value = table.name, .dest = r.rec});
  program.emit_insn(insn::String8{.value = index->name, .dest = r.rec + 1});
  TRY(emit_insert_stat_row(program, stat, r));
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

Result<TranslateOutcome> translate_analyze(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                           const CompilerConnection&, std::string_view) {
  const auto& target = stmt.get_if<ast::Stmt::Analyze>()->name;
  size_t db = MAIN_DB_ID;
  std::vector<AnalyzeTarget> targets;
  if (!target) {
    targets = all_tables(resolver.main_schema());
  } else if (!target->db_name) {
    const std::string name = normalized_name(target->name.value);
    if (name == "main") {
      targets = all_tables(resolver.main_schema());
    } else if (auto attached = resolver.get_attached_database(name)) {
      db = attached->id;
      targets = resolver.with_schema(db, [](const schema::Schema& s) { return all_tables(s); });
    } else {
      targets = targets_named(resolver.main_schema(), name);
      if (targets.empty()) return make_error(analyze_refusal("no such table or index: " + target->name.as_ident()));
    }
  } else {
    db = TRY(resolver.resolve_database_id(*target));
    const std::string name = normalized_name(target->name.value);
    targets = resolver.with_schema(db, [&](const schema::Schema& s) { return targets_named(s, name); });
    if (targets.empty())
      return make_error(
          analyze_refusal(fmt::format("no such table or index: {}.{}", normalized_name(target->db_name->value), name)));
  }
  if (targets.empty()) return TranslateOutcome{};
  for (const AnalyzeTarget& t : targets)
    if (!t.table->has_rowid) return make_error(analyze_refusal("ANALYZE on tables without rowid is not supported"));

  struct DbInfo {
    uint32_t version = 0;
    std::shared_ptr<const BTreeTable> stat;
  };
  const DbInfo info = resolver.with_schema(db, [](const schema::Schema& s) {
    auto stat = s.get_btree_table(kStatTable);
    return DbInfo{s.schema_version, stat};
  });
  program.begin_write_on_database(uint32_t(db), info.version);
  if (db != MAIN_DB_ID) program.begin_write_on_database(MAIN_DB_ID, 0);

  // Every register up front, sized for the widest index, so their numbers stay small.
  size_t max_columns = 0;
  for (const AnalyzeTarget& t : targets) {
    if (t.index) {
      max_columns = std::max(max_columns, t.index->columns.size());
    } else {
      resolver.with_schema(db, [&](const schema::Schema& s) {
        for (const auto& idx : s.get_indices(t.table->name)) max_columns = std::max(max_columns, idx->columns.size());
      });
    }
  }
  Regs r;
  r.rec = program.alloc_registers(3);
  r.record = program.alloc_register();
  r.rowid = program.alloc_register();
  r.count = program.alloc_register();
  r.cmp = program.alloc_register();
  r.name = program.alloc_register();
  r.block = program.alloc_registers(uint32_t(max_columns) + 3);

  CursorID stat = 0;
  if (info.stat) {
    stat = program.alloc_cursor_id(CursorType::BTreeTable(info.stat));
    program.emit_insn(insn::OpenWrite{.cursor_id = stat, .root_page = RegisterOrLiteral::Literal(info.stat->root_page),
                                      .db = uint32_t(db)});
  } else {
    const uint32_t root = program.alloc_register();
    program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = root, .flags = 1});
    auto table = std::make_shared<const BTreeTable>(TRY(BTreeTable::from_sql(kStatTableSql, 0)));
    const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
    TRY(emit_schema_entry(program, sc, SchemaRowKind::Table, kStatTable, kStatTable, root, std::string(kStatTableSql)));
    program.emit_insn(insn::ParseSchema{.db = uint32_t(db), .where_clause = "tbl_name = 'sqlite_stat1' AND type != 'trigger'"});
    program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                      .value = int64_t(uint32_t(info.version + 1)), .p5 = 0});
    program.emit_insn(insn::Close{.cursor_id = sc});
    stat = program.alloc_cursor_id(CursorType::BTreeTable(table));
    program.emit_insn(insn::OpenWrite{.cursor_id = stat, .root_page = RegisterOrLiteral::Register(root), .db = uint32_t(db)});
  }

  for (const AnalyzeTarget& t : targets) {
    emit_delete_old_rows(program, stat, r, t);
    std::vector<std::shared_ptr<const Index>> indexes;
    if (t.index) indexes.push_back(t.index);
    else indexes = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_indices(t.table->name); });
    const CursorID table_cursor = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
    program.emit_insn(insn::OpenRead{.cursor_id = table_cursor, .root_page = RegisterOrLiteral::Literal(t.table->root_page),
                                     .db = uint32_t(db)});
    const bool full_index = std::any_of(indexes.begin(), indexes.end(), [](const auto& i) { return !i->where_clause; });
    if (!t.index && !full_index) TRY(emit_table_row(program, stat, table_cursor, r, *t.table));
    program.emit_insn(insn::Close{.cursor_id = table_cursor});
    for (const auto& index : indexes)
      if (!index->columns.empty()) TRY(emit_index_row(program, stat, uint32_t(db), r, *t.table, index));
  }
  program.emit_insn(insn::Close{.cursor_id = stat});
  return TranslateOutcome{};
}

}  // namespace

void register_analyze_translator(StatementTranslators& t) { t.set<ast::Stmt::Analyze>(translate_analyze); }

}  // namespace vantu::core::ddl
