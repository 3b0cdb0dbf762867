// INSERT, UPDATE and DELETE translation (see dml.hpp for the shape of the emitted programs).
#include "engine/translate/dml/dml.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/schema/schema.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emitter.hpp"
#include "engine/translate/expr/self_table.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::dml {

namespace ast = parser::ast;
using parser::ast::ResolveType;
using schema::BTreeTable;
using schema::Index;

namespace {

// The SELECT emitters are reached through a weak hook; naming one here makes a static link that
// pulls in these translators pull the emitters in too.
[[gnu::used]] Result<void> (*const kSelectEmitters)(ProgramBuilder&, Resolver&, plan::SelectPlan) =
    &emit::emit_program_for_select;

// Classic Insert flag bits: count the change, remember the rowid as the last inserted one.
constexpr uint8_t kUserInsertFlags = InsertFlags::kNChange | InsertFlags::kLastRowid;
// An UPDATE's row write: counted, the last inserted rowid left alone.
constexpr uint8_t kUpdateInsertFlags = InsertFlags::kNChange | InsertFlags::kUpdateRowidChange;
// Bookkeeping rows (sqlite_sequence): neither counted nor remembered.
constexpr uint8_t kBookkeepingInsertFlags = InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount;

constexpr int64_t kMaxRowid = 9223372036854775807LL;

NerthError refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

Result<uint16_t> u16(uint32_t v) {
  if (v > 0xFFFF) return make_error(refusal("statement too large: register number exceeds 65535"));
  return static_cast<uint16_t>(v);
}

Result<void> make_record(ProgramBuilder& program, uint32_t start, uint32_t count, uint32_t dest,
                         std::optional<std::string> index_name = std::nullopt) {
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16(start)), .count = TRY(u16(count)), .dest_reg = TRY(u16(dest)),
                                     .index_name = std::move(index_name), .affinity_str = std::nullopt});
  return {};
}

// The statement's target: its database, table and indexes.
struct Target {
  size_t db = 0;
  std::shared_ptr<const BTreeTable> table;
  std::vector<std::shared_ptr<const Index>> indexes;
  uint32_t schema_version = 0;
  std::shared_ptr<const BTreeTable> sqlite_sequence;  // AUTOINCREMENT tables only
};

Result<Target> resolve_target(Resolver& resolver, const ast::QualifiedName& name, const char* verb) {
  Target t;
  t.db = name.db_name ? TRY(resolver.resolve_database_id(name))
                      : TRY(resolver.resolve_existing_table_database_id(name.name.value));
  const std::string n = lower(name.name.value);
  if (!schema::Schema::allow_user_dml(n)) return make_error(refusal(fmt::format("table {} may not be modified", n)));
  std::optional<NerthError> err;
  resolver.with_schema(t.db, [&](const schema::Schema& s) {
    t.schema_version = s.schema_version;
    t.table = s.get_btree_table(n);
    if (!t.table) {
      err = refusal(fmt::format("no such table: {}", n));
      return 0;
    }
    t.indexes = s.get_indices(t.table->name);
    if (t.table->has_autoincrement) t.sqlite_sequence = s.get_btree_table("sqlite_sequence");
    return 0;
  });
  if (err) return make_error(std::move(*err));
  if (!t.table->has_rowid)
    return make_error(refusal(fmt::format("{} on WITHOUT ROWID tables is not supported", verb)));
  if (t.table->has_virtual_columns)
    return make_error(refusal(fmt::format("{} on tables with generated columns is not supported", verb)));
  if (t.table->is_strict) return make_error(refusal(fmt::format("{} on STRICT tables is not supported", verb)));
  return t;
}

// The name by which a SELECT over the table reads its rowid.
Result<std::string> rowid_name(const BTreeTable& table) {
  if (auto alias = table.rowid_alias_position()) return *table.columns[*alias].name;
  for (const char* n : {"rowid", "_rowid_", "oid"})
    if (!table.get_column(n)) return std::string(n);
  return make_error(refusal(fmt::format("table {} has no column that reads its rowid", table.name)));
}

ast::Expr column_ref(std::string name) { return ast::Expr{ast::Expr::Id{ast::Name::bare(std::move(name))}}; }

ast::ResultColumn result_column(ast::Expr e) { return ast::ResultColumn{ast::ResultColumn::Expr{std::move(e), std::nullopt}}; }

// SELECT <columns> FROM <target> [WHERE ...] [LIMIT ...]
ast::Select target_select(const ast::QualifiedName& name, std::optional<ast::With> with, std::vector<ast::ResultColumn> columns,
                          std::optional<ast::Expr> where, std::vector<ast::SortedColumn> order_by,
                          std::optional<ast::Limit> limit) {
  ast::SelectTable::Table from_table;
  from_table.name = ast::QualifiedName{name.db_name, name.name, std::nullopt};
  if (name.alias) from_table.alias = ast::As::as(*name.alias);
  ast::OneSelect::Select core;
  core.columns = std::move(columns);
  core.from = ast::FromClause{ast::SelectTable{std::move(from_table)}, {}};
  core.where_clause = std::move(where);
  ast::Select select;
  select.with = std::move(with);
  select.body.select = ast::OneSelect{std::move(core)};
  select.order_by = std::move(order_by);
  select.limit = std::move(limit);
  return select;
}

// The conflict resolution of a constraint: the statement's OR clause, else the constraint's own,
// else ABORT.
ResolveType resolution(std::optional<ResolveType> statement, std::optional<ResolveType> constraint) {
  if (statement) return *statement;
  if (constraint) return *constraint;
  return ResolveType::Abort;
}

// A constraint halt: a constraint declared ON CONFLICT ROLLBACK or FAIL (without an OR clause)
// halts with that resolution and the complete message; every other case halts plainly and the
// statement's resolution applies.
void emit_constraint_halt(ProgramBuilder& program, int64_t code, const std::string& desc, ResolveType r,
                          bool or_clause_given) {
  if (!or_clause_given && (r == ResolveType::Rollback || r == ResolveType::Fail)) {
    const char* prefix = code == 1299 ? "NOT NULL constraint failed: " : "UNIQUE constraint failed: ";
    program.emit_insn(insn::Halt{.err_code = code, .description = fmt::format("{}{} (19)", prefix, desc),
                                 .on_error = r, .description_reg = std::nullopt});
    return;
  }
  program.emit_insn(insn::Halt{.err_code = code, .description = desc, .on_error = std::nullopt, .description_reg = std::nullopt});
}

std::string unique_desc(const BTreeTable& table, const Index& index) {
  if (index.columns.size() == 1) return fmt::format("{}.{}", table.name, index.columns[0].name);
  std::string names;
  for (size_t i = 0; i < index.columns.size(); ++i) names += (i ? ", " : "") + index.columns[i].name;
  return fmt::format("{}.({})", table.name, names);
}

// Registers of one row: the key, then one register per column in column order.
struct RowRegs {
  uint32_t key = 0;
  uint32_t c0 = 0;
  size_t n = 0;
  std::optional<size_t> alias;  // the rowid alias column
  uint32_t col(size_t i) const { return alias && *alias == i ? key : c0 + static_cast<uint32_t>(i); }
};

// A copy of a schema expression (a partial index's WHERE) whose column names read the row being
// written: each becomes a column of the row's own table.
Result<ast::Expr> bind_to_row(const ast::Expr& expr, const BTreeTable& table) {
  ast::Expr out = expr;
  auto bind_name = [&](std::string_view name) -> std::optional<ast::Expr> {
    if (auto found = table.get_column(lower(name)))
      return ast::Expr{ast::Expr::Column{std::nullopt, ast::TableInternalId{0}, found->first, found->second->is_rowid_alias()}};
    const std::string n = lower(name);
    if (n == "rowid" || n == "_rowid_" || n == "oid") return ast::Expr{ast::Expr::RowId{std::nullopt, ast::TableInternalId{0}}};
    return std::nullopt;
  };
  TRY(walk_expr_mut(out, [&](ast::Expr& e) -> Result<WalkControl> {
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      if (auto b = bind_name(id->name.value)) e = std::move(*b);
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (eq_ignore_ascii_case(q->table.value, table.name))
        if (auto b = bind_name(q->column.value)) e = std::move(*b);
    }
    return WalkControl::Continue;
  }));
  return out;
}

// Evaluates `expr` (a schema expression) over the row in `row` into `dest`.
Result<void> emit_row_expr(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                           const ast::Expr& expr, const RowRegs& row, uint32_t dest) {
  SelfTableContext ctx;
  ctx.table = table;
  for (size_t i = 0; i < row.n; ++i) ctx.column_regs.push_back(row.col(i));
  ctx.rowid_alias_column = row.alias;
  ctx.rowid_reg = row.key;
  const ast::Expr bound = TRY(bind_to_row(expr, *table));
  TRY(with_self_table_context(ctx, [&]() -> Result<uint32_t> {
    return translate_expr_no_constant_opt(program, nullptr, bound, dest, resolver, NoConstantOptReason::RegisterReuse);
  }));
  return {};
}

// Loads the index's key of the row in `row` into k+1 registers (the rowid last); returns the first.
Result<uint32_t> emit_index_key(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                                const Index& index, const RowRegs& row) {
  const uint32_t k = static_cast<uint32_t>(index.columns.size());
  const uint32_t s = program.alloc_registers(k + 1);
  for (uint32_t j = 0; j < k; ++j) {
    if (index.columns[j].expr)
      TRY(emit_row_expr(program, resolver, table, *index.columns[j].expr, row, s + j));
    else
      program.emit_insn(insn::Copy{.src_reg = row.col(index.columns[j].pos_in_table), .dst_reg = s + j, .extra_amount = 0});
  }
  program.emit_insn(insn::Copy{.src_reg = row.key, .dst_reg = s + k, .extra_amount = 0});
  return s;
}

// Evaluates a partial index's WHERE over the row; returns the label to jump to when the row lies
// outside the index (bind it after the index's code), or none for a full index.
Result<std::optional<BranchOffset>> emit_partial_index_check(ProgramBuilder& program, Resolver& resolver,
                                                             const std::shared_ptr<const BTreeTable>& table,
                                                             const Index& index, const RowRegs& row) {
  if (!index.where_clause) return std::optional<BranchOffset>{};
  const uint32_t w = program.alloc_register();
  TRY(emit_row_expr(program, resolver, table, *index.where_clause, row, w));
  BranchOffset skip = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = w, .target_pc = skip, .jump_if_null = true});
  return std::optional<BranchOffset>{skip};
}

struct IndexCursor {
  std::shared_ptr<const Index> index;
  CursorID cursor = 0;
};

std::vector<IndexCursor> open_index_cursors(ProgramBuilder& program, const Target& t,
                                            const std::vector<std::shared_ptr<const Index>>& indexes) {
  std::vector<IndexCursor> out;
  for (const auto& ix : indexes) {
    const CursorID c = program.alloc_cursor_id(CursorType::BTreeIndex(ix));
    program.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(ix->root_page),
                                      .db = static_cast<uint32_t>(t.db)});
    out.push_back({ix, c});
  }
  return out;
}

// Deletes the row of `table_cursor` whose rowid is in `rowid_reg` and its index entries, without
// counting a change: a REPLACE victim or the old image of an UPDATE that moves its row.
Result<void> emit_delete_row(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                             const std::vector<IndexCursor>& cursors, uint32_t rowid_reg, bool counted) {
  const BTreeTable& table = *t.table;
  RowRegs old;
  old.key = rowid_reg;
  old.n = table.columns.size();
  old.alias = table.rowid_alias_position();
  old.c0 = program.alloc_registers(static_cast<uint32_t>(old.n));
  for (size_t i = 0; i < old.n; ++i)
    if (!(old.alias && *old.alias == i))
      program.emit_column(table_cursor, static_cast<uint32_t>(i), old.c0 + static_cast<uint32_t>(i), std::nullopt);
  for (const auto& ic : cursors) {
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, *ic.index, old));
    const uint32_t s = TRY(emit_index_key(program, resolver, t.table, *ic.index, old));
    program.emit_insn(insn::IdxDelete{.start_reg = s, .num_regs = static_cast<uint32_t>(ic.index->columns.size() + 1),
                                      .cursor_id = ic.cursor, .raise_error_if_no_matching_entry = !ic.index->where_clause});
    if (skip) program.preassign_label_to_next_insn(*skip);
  }
  program.emit_insn(insn::Delete{.cursor_id = table_cursor, .table_name = table.name, .is_part_of_update = !counted});
  return {};
}

// REPLACE: removes the conflicting row whose rowid is in `victim`. A victim that cannot be found
// again means the index and the table disagree.
Result<void> emit_replace_victim(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                                 const std::vector<IndexCursor>& cursors, uint32_t victim) {
  BranchOffset found = program.allocate_label();
  BranchOffset missing = program.allocate_label();
  program.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = victim, .target_pc = missing});
  program.emit_insn(insn::Goto{.target_pc = found});
  program.preassign_label_to_next_insn(missing);
  program.emit_insn(insn::Halt{.err_code = 1, .description = "database disk image is malformed: index entry without its row",
                               .on_error = std::nullopt, .description_reg = std::nullopt});
  program.preassign_label_to_next_insn(found);
  return emit_delete_row(program, resolver, t, table_cursor, cursors, victim, false);
}

// NOT NULL checks of the row's columns (the rowid alias excepted).
Result<void> emit_notnulls(ProgramBuilder& program, Resolver& resolver, const Target& t, const RowRegs& row,
                           std::optional<ResolveType> or_clause, BranchOffset row_done) {
  const BTreeTable& table = *t.table;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const schema::Column& c = table.columns[i];
    if (!c.notnull() || c.is_rowid_alias()) continue;
    const ResolveType r = resolution(or_clause, c.notnull_conflict_clause);
    const uint32_t v = row.col(i);
    if (r == ResolveType::Replace && c.default_) {
      BranchOffset l = program.allocate_label();
      program.emit_insn(insn::NotNull{.reg = v, .target_pc = l});
      TRY(translate_expr_no_constant_opt(program, nullptr, *c.default_, v, resolver, NoConstantOptReason::RegisterReuse));
      if (c.affinity() != Affinity::Blob)
        program.emit_insn(insn::Affinity{.start_reg = v, .count = 1, .affinities = std::string(1, affinity_char(c.affinity()))});
      program.preassign_label_to_next_insn(l);
    }
    if (r == ResolveType::Ignore) {
      program.emit_insn(insn::IsNull{.reg = v, .target_pc = row_done});
    } else {
      program.emit_insn(insn::HaltIfNull{.target_reg = v, .description = fmt::format("{}.{}", table.name, c.name.value_or("")),
                                         .err_code = 1299});
    }
  }
  return {};
}

// The table's CHECK constraints against the new row.
Result<void> emit_checks(ProgramBuilder& program, Resolver& resolver, const Target& t, const RowRegs& row,
                         std::optional<ResolveType> or_clause, BranchOffset row_done) {
  const BTreeTable& table = *t.table;
  if (table.check_constraints.empty()) return {};
  std::vector<std::pair<std::string, uint32_t>> columns;
  for (size_t i = 0; i < row.n; ++i)
    if (table.columns[i].name) columns.emplace_back(*table.columns[i].name, row.col(i));
  return emit_check_constraints(program, table.check_constraints, resolver, table.name, row.key, columns, false,
                                or_clause, row_done, nullptr);
}

void emit_column_affinities(ProgramBuilder& program, const BTreeTable& table, uint32_t c0) {
  std::string aff;
  bool any = false;
  for (const auto& c : table.columns) {
    aff += affinity_char(c.affinity());
    any |= c.affinity() != Affinity::Blob;
  }
  if (any && !aff.empty())
    program.emit_insn(insn::Affinity{.start_reg = c0, .count = static_cast<uint32_t>(aff.size()), .affinities = aff});
}

// The uniqueness probes of a new row. `own_rowid`: for UPDATE, the row's old rowid, which never
// conflicts with itself. Indexes come in schema order, which puts ON CONFLICT REPLACE indexes last;
// the rowid probe goes first unless it is REPLACE itself.
Result<void> emit_unique_probes(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                                const std::vector<IndexCursor>& all_cursors, const std::vector<IndexCursor>& probe,
                                const RowRegs& row, bool probe_rowid, std::optional<uint32_t> own_rowid,
                                std::optional<ResolveType> or_clause, BranchOffset row_done) {
  const BTreeTable& table = *t.table;
  const uint32_t victim = program.alloc_register();
  auto rowid_probe = [&]() -> Result<void> {
    const ResolveType r = resolution(or_clause, table.rowid_alias_conflict_clause);
    BranchOffset ok = program.allocate_label();
    if (own_rowid) program.emit_insn(insn::Eq{.lhs = row.key, .rhs = *own_rowid, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
    program.emit_insn(insn::NotExists{.cursor = table_cursor, .rowid_reg = row.key, .target_pc = ok});
    if (r == ResolveType::Replace) {
      program.emit_insn(insn::Copy{.src_reg = row.key, .dst_reg = victim, .extra_amount = 0});
      TRY(emit_replace_victim(program, resolver, t, table_cursor, all_cursors, victim));
    } else if (r == ResolveType::Ignore) {
      program.emit_insn(insn::Goto{.target_pc = row_done});
    } else {
      const std::string col = row.alias ? table.columns[*row.alias].name.value_or("rowid") : std::string("rowid");
      emit_constraint_halt(program, 1555, fmt::format("{}.{}", table.name, col), r, or_clause.has_value());
    }
    program.preassign_label_to_next_insn(ok);
    return {};
  };
  const bool rowid_last = probe_rowid && resolution(or_clause, table.rowid_alias_conflict_clause) == ResolveType::Replace &&
                          !or_clause && !probe.empty();
  if (probe_rowid && !rowid_last) TRY(rowid_probe());
  for (const auto& ic : probe) {
    const Index& ix = *ic.index;
    if (!ix.unique) continue;
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, ix, row));
    const uint32_t s = TRY(emit_index_key(program, resolver, t.table, ix, row));
    const ResolveType r = resolution(or_clause, ix.on_conflict);
    BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NoConflict{.cursor_id = ic.cursor, .target_pc = ok, .record_reg = s,
                                       .num_regs = static_cast<uint32_t>(ix.columns.size())});
    program.emit_insn(insn::IdxRowId{.cursor_id = ic.cursor, .dest = victim});
    if (own_rowid) program.emit_insn(insn::Eq{.lhs = victim, .rhs = *own_rowid, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
    if (r == ResolveType::Replace) {
      TRY(emit_replace_victim(program, resolver, t, table_cursor, all_cursors, victim));
    } else if (r == ResolveType::Ignore) {
      program.emit_insn(insn::Goto{.target_pc = row_done});
    } else {
      emit_constraint_halt(program, 2067, unique_desc(table, ix), r, or_clause.has_value());
    }
    program.preassign_label_to_next_insn(ok);
    if (skip) program.preassign_label_to_next_insn(*skip);
  }
  if (rowid_last) TRY(rowid_probe());
  return {};
}

// Writes the new row's entries into the given indexes.
Result<void> emit_index_inserts(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                const std::vector<IndexCursor>& cursors, const RowRegs& row) {
  for (const auto& ic : cursors) {
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, *ic.index, row));
    const uint32_t s = TRY(emit_index_key(program, resolver, t.table, *ic.index, row));
    const uint32_t k = static_cast<uint32_t>(ic.index->columns.size());
    const uint32_t rec = program.alloc_register();
    TRY(make_record(program, s, k + 1, rec, ic.index->name));
    program.emit_insn(insn::IdxInsert{.cursor_id = ic.cursor, .record_reg = rec, .unpacked_start = s,
                                      .unpacked_count = k + 1, .flags = 2});
    if (skip) program.preassign_label_to_next_insn(*skip);
  }
  return {};
}

Result<void> emit_make_row_record(ProgramBuilder& program, const RowRegs& row, uint32_t rec) {
  if (row.alias) program.emit_insn(insn::SoftNull{.reg = row.c0 + static_cast<uint32_t>(*row.alias)});
  return make_record(program, row.c0, static_cast<uint32_t>(row.n), rec);
}

// Runs `select` to completion into a new ephemeral table (the rows to change, read before any is
// written); returns the table's cursor.
Result<CursorID> collect_write_set(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                   ast::Select select) {
  const CursorID ws = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = ws, .is_table = true});
  // An unnamed table: rows written into it are never counted as changes.
  auto scratch = std::make_shared<BTreeTable>();
  ++program.nesting_depth;
  auto r = plan::translate_select(
      std::move(select), resolver, program,
      plan::QueryDestination{plan::QueryDestination::EphemeralTable{ws, scratch, plan::EphemeralRowidMode::Auto}},
      connection);
  --program.nesting_depth;
  const size_t columns = TRY(std::move(r));
  (void)columns;
  return ws;
}

// ---------------------------------------------------------------------------------------------
// AUTOINCREMENT: the table's row of sqlite_sequence.

struct Sequence {
  CursorID cursor = 0;
  uint32_t name_reg = 0;
  uint32_t value_reg = 0;  // the counter (0 without a row)
  uint32_t rowid_reg = 0;  // the row's rowid, NULL without a row
};

Result<std::shared_ptr<const BTreeTable>> valid_sqlite_sequence(const Target& t) {
  const auto& s = t.sqlite_sequence;
  if (!s) return make_error(NerthError::Corrupt("missing sqlite_sequence table"));
  if (!s->has_rowid) return make_error(NerthError::Corrupt("malformed sqlite_sequence: table must have rowid"));
  if (s->columns.size() != 2)
    return make_error(NerthError::Corrupt(fmt::format("malformed sqlite_sequence: expected 2 columns, got {}", s->columns.size())));
  if (!eq_ignore_ascii_case(s->columns[0].name.value_or(""), "name") ||
      !eq_ignore_ascii_case(s->columns[1].name.value_or(""), "seq"))
    return make_error(NerthError::Corrupt("malformed sqlite_sequence: expected columns (name, seq)"));
  return s;
}

// Reads the table's counter: scans sqlite_sequence for the row whose name is the table's whole
// name (a NULL name never matches).
void emit_reload_sequence(ProgramBuilder& program, const Sequence& seq) {
  program.emit_insn(insn::Integer{.value = 0, .dest = seq.value_reg});
  program.emit_insn(insn::Null{.dest = seq.rowid_reg, .dest_end = std::nullopt});
  BranchOffset loop = program.allocate_label(), end = program.allocate_label(), next = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = seq.cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  const uint32_t n = program.alloc_register();
  program.emit_column(seq.cursor, 0, n, std::nullopt);
  program.emit_insn(insn::Ne{.lhs = seq.name_reg, .rhs = n, .target_pc = next, .flags = CmpInsFlags().jump_if_null(), .collation = std::nullopt});
  program.emit_column(seq.cursor, 1, seq.value_reg, std::nullopt);
  program.emit_insn(insn::AddImm{.reg = seq.value_reg, .value = 0});
  program.emit_insn(insn::RowId{.cursor_id = seq.cursor, .dest = seq.rowid_reg});
  program.emit_insn(insn::Goto{.target_pc = end});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = seq.cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

// Stores `value` as the table's counter, creating its row when it has none.
Result<void> emit_store_sequence(ProgramBuilder& program, const Sequence& seq, uint32_t value) {
  const uint32_t r = program.alloc_registers(3);
  program.emit_insn(insn::Copy{.src_reg = seq.name_reg, .dst_reg = r + 1, .extra_amount = 0});
  program.emit_insn(insn::Copy{.src_reg = value, .dst_reg = r + 2, .extra_amount = 0});
  TRY(make_record(program, r + 1, 2, r));
  BranchOffset exists = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::NotNull{.reg = seq.rowid_reg, .target_pc = exists});
  program.emit_insn(insn::NewRowid{.cursor = seq.cursor, .rowid_reg = seq.rowid_reg, .prev_largest_reg = 0});
  program.emit_insn(insn::Insert{.cursor = seq.cursor, .key_reg = seq.rowid_reg, .record_reg = r,
                                 .flag = InsertFlags(kBookkeepingInsertFlags), .table_name = "sqlite_sequence"});
  program.emit_insn(insn::Goto{.target_pc = end});
  program.preassign_label_to_next_insn(exists);
  program.emit_insn(insn::Insert{.cursor = seq.cursor, .key_reg = seq.rowid_reg, .record_reg = r,
                                 .flag = InsertFlags(kBookkeepingInsertFlags), .table_name = "sqlite_sequence"});
  program.preassign_label_to_next_insn(end);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Triggers: the row images handed to them.

// The image of a row: one register per column in column order, then the rowid.
std::vector<uint32_t> row_image(const RowRegs& row) {
  std::vector<uint32_t> image;
  for (size_t i = 0; i < row.n; ++i) image.push_back(row.col(i));
  image.push_back(row.key);
  return image;
}

// A copy of the row's registers that later writes to the row's registers leave alone.
std::vector<uint32_t> copy_row_image(ProgramBuilder& program, const RowRegs& row) {
  const uint32_t first = program.alloc_registers(static_cast<uint32_t>(row.n + 1));
  std::vector<uint32_t> image;
  for (size_t i = 0; i <= row.n; ++i) {
    const uint32_t src = i < row.n ? row.col(i) : row.key;
    program.emit_insn(insn::Copy{.src_reg = src, .dst_reg = first + static_cast<uint32_t>(i), .extra_amount = 0});
    image.push_back(first + static_cast<uint32_t>(i));
  }
  return image;
}

// ---------------------------------------------------------------------------------------------
// INSERT

// Replaces the DEFAULT keywords of a VALUES row by the defaults of the columns they stand for.
void resolve_defaults_in_row(std::vector<ast::Expr>& row, const BTreeTable& table, const std::vector<size_t>& targets) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i].is<ast::Expr::Default>()) continue;
    const schema::Column* c = i < targets.size() ? &table.columns[targets[i]] : nullptr;
    row[i] = c && c->default_ ? *c->default_ : ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""});
  }
}

}  // namespace

Result<TranslateOutcome> translate_insert_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                    const CompilerConnection& connection, std::string_view) {
  ast::Stmt::Insert ins = std::move(*stmt.get_if<ast::Stmt::Insert>());
  Target t = TRY(resolve_target(resolver, ins.tbl_name, "INSERT"));
  const BTreeTable& table = *t.table;
  if (!ins.returning.empty()) return make_error(refusal("RETURNING is not supported yet"));
  const std::optional<ResolveType> or_clause = ins.or_conflict;
  if (auto* body = ins.body.get_if<ast::InsertBody::Select>(); body && body->upsert && or_clause != ResolveType::Ignore)
    return make_error(refusal("UPSERT is not supported yet"));
  program.statement_resolve_type = or_clause.value_or(ResolveType::Abort);
  program.conflict_clause_given = or_clause.has_value();
  program.begin_write_on_database(static_cast<uint32_t>(t.db), t.schema_version);

  // Which source value feeds which column; the key's value.
  const size_t n = table.columns.size();
  std::vector<std::optional<size_t>> value_of(n);
  std::optional<size_t> key_value;
  std::vector<size_t> targets;  // the column each source position feeds (DEFAULT keywords)
  const std::optional<size_t> alias = table.rowid_alias_position();
  size_t expected = 0;
  if (!ins.columns.empty()) {
    expected = ins.columns.size();
    for (size_t i = 0; i < ins.columns.size(); ++i) {
      const std::string name = lower(ins.columns[i].value);
      auto found = table.get_column(name);
      if (found && !found->second->hidden()) {
        targets.push_back(found->first);
        if (alias && found->first == *alias)
          key_value = i;
        else if (!value_of[found->first])
          value_of[found->first] = i;
      } else if (name == "rowid" || name == "oid" || name == "_rowid_") {
        targets.push_back(alias.value_or(n));
        key_value = i;
      } else {
        return make_error(refusal(fmt::format("table {} has no column named {}", table.name, name)));
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (table.columns[i].hidden()) continue;
      targets.push_back(i);
      if (alias && i == *alias)
        key_value = expected;
      else
        value_of[i] = expected;
      ++expected;
    }
  }

  // Row source: every source row is copied into an ephemeral table before the first row is
  // written, so a source that reads the target sees it as it was before the statement.
  std::optional<CursorID> source;
  size_t supplied = 0;
  if (auto* body = ins.body.get_if<ast::InsertBody::Select>()) {
    ast::Select select = std::move(body->select);
    if (ins.with) {
      if (!select.with) {
        select.with = std::move(ins.with);
      } else {
        ast::With merged = std::move(*ins.with);
        merged.recursive = merged.recursive || select.with->recursive;
        for (auto& c : select.with->ctes) merged.ctes.push_back(std::move(c));
        select.with = std::move(merged);
      }
    }
    auto fix_values = [&](ast::OneSelect& core) {
      if (auto* v = core.get_if<ast::OneSelect::Values>())
        for (auto& row : v->rows) resolve_defaults_in_row(row, table, targets);
    };
    fix_values(select.body.select);
    for (auto& c : select.body.compounds) fix_values(c.select);
    if (auto* v = select.body.select.get_if<ast::OneSelect::Values>(); v && select.body.compounds.empty()) {
      for (const auto& row : v->rows)
        if (row.size() != expected)
          return make_error(refusal(fmt::format("table {} has {} columns but {} values were supplied", table.name,
                                                expected, row.size())));
    }
    const CursorID e = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenEphemeral{.cursor_id = e, .is_table = true});
    auto scratch = std::make_shared<BTreeTable>();
    ++program.nesting_depth;
    auto cols = plan::translate_select(std::move(select), resolver, program,
                                       plan::QueryDestination{plan::QueryDestination::EphemeralTable{e, scratch, plan::EphemeralRowidMode::Auto}},
                                       connection);
    --program.nesting_depth;
    supplied = TRY(std::move(cols));
    if (supplied != expected)
      return make_error(
          refusal(fmt::format("table {} has {} columns but {} values were supplied", table.name, expected, supplied)));
    source = e;
  }

  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(table.root_page),
                                    .db = static_cast<uint32_t>(t.db)});
  const std::vector<IndexCursor> cursors = open_index_cursors(program, t, t.indexes);

  std::optional<Sequence> seq;
  if (table.has_autoincrement) {
    auto s = TRY(valid_sqlite_sequence(t));
    Sequence q;
    q.cursor = program.alloc_cursor_id(CursorType::BTreeTable(s));
    program.emit_insn(insn::OpenWrite{.cursor_id = q.cursor, .root_page = RegisterOrLiteral::Literal(s->root_page),
                                      .db = static_cast<uint32_t>(t.db)});
    q.name_reg = program.alloc_register();
    program.emit_insn(insn::String8{.value = table.name, .dest = q.name_reg});
    q.value_reg = program.alloc_register();
    q.rowid_reg = program.alloc_register();
    seq = q;
  }

  RowRegs row;
  row.key = program.alloc_register();
  row.n = n;
  row.alias = alias;
  row.c0 = program.alloc_registers(static_cast<uint32_t>(n));
  const uint32_t rec = program.alloc_register();

  BranchOffset row_done = program.allocate_label();
  BranchOffset loop_exit = program.allocate_label();
  BranchOffset loop = program.allocate_label();
  if (source) {
    program.emit_insn(insn::Rewind{.cursor_id = *source, .pc_if_empty = loop_exit});
    program.preassign_label_to_next_insn(loop);
  }
  // The row's values; columns without one take their DEFAULT.
  if (key_value && source)
    program.emit_column(*source, static_cast<uint32_t>(*key_value), row.key, std::nullopt);
  else
    program.emit_insn(insn::Null{.dest = row.key, .dest_end = std::nullopt});
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = row.c0 + static_cast<uint32_t>(i);
    const schema::Column& c = table.columns[i];
    if (alias && *alias == i) {
      program.emit_insn(insn::SoftNull{.reg = r});
    } else if (value_of[i] && source) {
      program.emit_column(*source, static_cast<uint32_t>(*value_of[i]), r, std::nullopt);
    } else if (c.default_ && !c.hidden()) {
      TRY(translate_expr_no_constant_opt(program, nullptr, *c.default_, r, resolver, NoConstantOptReason::RegisterReuse));
    } else {
      program.emit_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
    }
  }
  emit_column_affinities(program, table, row.c0);

  using parser::ast::TriggerTime;
  const auto before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Insert, TriggerTime::Before,
                                                           nullptr, table);
  const auto after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Insert, TriggerTime::After,
                                                          nullptr, table);
  const auto body_override = trigger::body_conflict_override(program, or_clause);
  if (!before.empty()) {
    // BEFORE triggers see the rowid as given, or -1 when it is still to be generated.
    const uint32_t key = program.alloc_register();
    BranchOffset given = program.allocate_label(), ready = program.allocate_label();
    program.emit_insn(insn::Copy{.src_reg = row.key, .dst_reg = key, .extra_amount = 0});
    program.emit_insn(insn::NotNull{.reg = key, .target_pc = given});
    program.emit_insn(insn::Integer{.value = -1, .dest = key});
    program.emit_insn(insn::Goto{.target_pc = ready});
    program.preassign_label_to_next_insn(given);
    program.emit_insn(insn::MustBeInt{.reg = key, .target_pc = BranchOffset::Offset(0)});
    program.preassign_label_to_next_insn(ready);
    RowRegs image = row;
    image.key = key;
    TRY(trigger::fire_triggers(program, resolver, before, {row_image(image), std::nullopt, t.table, body_override},
                               connection, t.db, row_done));
  }

  // The key: a given one must be an integer; NULL or none asks for a new rowid.
  const bool key_provided = key_value.has_value() && source.has_value();
  BranchOffset key_ready = program.allocate_label();
  if (key_provided) {
    BranchOffset given = program.allocate_label(), generate = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = row.key, .target_pc = given});
    program.emit_insn(insn::Goto{.target_pc = generate});
    program.preassign_label_to_next_insn(given);
    program.emit_insn(insn::MustBeInt{.reg = row.key, .target_pc = BranchOffset::Offset(0)});
    program.emit_insn(insn::Goto{.target_pc = key_ready});
    program.preassign_label_to_next_insn(generate);
  }
  if (seq) {
    emit_reload_sequence(program, *seq);
    const uint32_t largest = program.alloc_register(), scratch = program.alloc_register();
    program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = scratch, .prev_largest_reg = largest});
    program.emit_insn(insn::Copy{.src_reg = seq->value_reg, .dst_reg = row.key, .extra_amount = 0});
    program.emit_insn(insn::MemMax{.dest_reg = row.key, .src_reg = largest});
    BranchOffset ok = program.allocate_label();
    const uint32_t m = program.alloc_register();
    program.emit_insn(insn::Integer{.value = kMaxRowid, .dest = m});
    program.emit_insn(insn::Ne{.lhs = row.key, .rhs = m, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
    program.emit_insn(insn::Halt{.err_code = 13, .description = "database or disk is full", .on_error = std::nullopt,
                                 .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(ok);
    program.emit_insn(insn::AddImm{.reg = row.key, .value = 1});
  } else {
    program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = row.key, .prev_largest_reg = 0});
  }
  program.preassign_label_to_next_insn(key_ready);

  TRY(emit_notnulls(program, resolver, t, row, or_clause, row_done));
  TRY(emit_checks(program, resolver, t, row, or_clause, row_done));
  TRY(emit_unique_probes(program, resolver, t, tc, cursors, cursors, row, key_provided, std::nullopt, or_clause, row_done));
  TRY(emit_make_row_record(program, row, rec));
  TRY(emit_index_inserts(program, resolver, t, cursors, row));
  program.emit_insn(insn::Insert{.cursor = tc, .key_reg = row.key, .record_reg = rec, .flag = InsertFlags(kUserInsertFlags),
                                 .table_name = table.name});
  if (seq) {
    // The counter rises to the row's key and never falls.
    emit_reload_sequence(program, *seq);
    BranchOffset keep = program.allocate_label();
    program.emit_insn(insn::Le{.lhs = row.key, .rhs = seq->value_reg, .target_pc = keep, .flags = CmpInsFlags(), .collation = std::nullopt});
    TRY(emit_store_sequence(program, *seq, row.key));
    program.preassign_label_to_next_insn(keep);
  }
  if (!after.empty())
    TRY(trigger::fire_triggers(program, resolver, after, {row_image(row), std::nullopt, t.table, body_override},
                               connection, t.db, row_done));
  program.preassign_label_to_next_insn(row_done);
  if (source) program.emit_insn(insn::Next{.cursor_id = *source, .pc_if_next = loop});
  program.preassign_label_to_next_insn(loop_exit);
  return TranslateOutcome{};
}

// ---------------------------------------------------------------------------------------------
// DELETE

Result<TranslateOutcome> translate_delete_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                    const CompilerConnection& connection, std::string_view) {
  ast::Stmt::Delete del = std::move(*stmt.get_if<ast::Stmt::Delete>());
  Target t = TRY(resolve_target(resolver, del.tbl_name, "DELETE"));
  if (!del.returning.empty()) return make_error(refusal("RETURNING is not supported yet"));
  program.begin_write_on_database(static_cast<uint32_t>(t.db), t.schema_version);

  // The rowids of the rows to delete, collected before the first deletion.
  std::vector<ast::ResultColumn> cols;
  cols.push_back(result_column(column_ref(TRY(rowid_name(*t.table)))));
  ast::Select select = target_select(del.tbl_name, std::move(del.with), std::move(cols), std::move(del.where_clause),
                                     std::move(del.order_by), std::move(del.limit));
  const CursorID ws = TRY(collect_write_set(program, resolver, connection, std::move(select)));

  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(t.table->root_page),
                                    .db = static_cast<uint32_t>(t.db)});
  const std::vector<IndexCursor> cursors = open_index_cursors(program, t, t.indexes);
  const uint32_t rowid = program.alloc_register();
  BranchOffset loop = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = ws, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_column(ws, 0, rowid, std::nullopt);
  program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = rowid, .target_pc = next});
  using parser::ast::TriggerTime;
  const auto before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Delete, TriggerTime::Before,
                                                           nullptr, *t.table);
  const auto after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Delete, TriggerTime::After,
                                                          nullptr, *t.table);
  std::vector<uint32_t> old_image;
  if (!before.empty() || !after.empty()) {
    RowRegs old;
    old.key = rowid;
    old.n = t.table->columns.size();
    old.alias = t.table->rowid_alias_position();
    old.c0 = program.alloc_registers(static_cast<uint32_t>(old.n));
    for (size_t i = 0; i < old.n; ++i)
      if (!(old.alias && *old.alias == i))
        program.emit_column(tc, static_cast<uint32_t>(i), old.c0 + static_cast<uint32_t>(i), std::nullopt);
    old_image = row_image(old);
  }
  if (!before.empty()) {
    TRY(trigger::fire_triggers(program, resolver, before,
                               {std::nullopt, old_image, t.table, program.trigger_conflict_override}, connection, t.db, next));
    // The trigger may have removed or moved the row.
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = rowid, .target_pc = next});
  }
  TRY(emit_delete_row(program, resolver, t, tc, cursors, rowid, true));
  if (!after.empty())
    TRY(trigger::fire_triggers(program, resolver, after,
                               {std::nullopt, old_image, t.table, program.trigger_conflict_override}, connection, t.db, next));
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = ws, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return TranslateOutcome{};
}

// ---------------------------------------------------------------------------------------------
// UPDATE

Result<TranslateOutcome> translate_update_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                    const CompilerConnection& connection, std::string_view) {
  ast::Update upd = std::move(*stmt.get_if<ast::Stmt::Update>());
  Target t = TRY(resolve_target(resolver, upd.tbl_name, "UPDATE"));
  const BTreeTable& table = *t.table;
  if (!upd.returning.empty()) return make_error(refusal("RETURNING is not supported yet"));
  if (upd.from) return make_error(refusal("UPDATE FROM is not supported yet"));
  if (!upd.order_by.empty()) return make_error(refusal("ORDER BY is not supported in UPDATE"));
  const std::optional<ResolveType> or_clause = upd.or_conflict;
  program.statement_resolve_type = or_clause.value_or(ResolveType::Abort);
  program.conflict_clause_given = or_clause.has_value();
  program.begin_write_on_database(static_cast<uint32_t>(t.db), t.schema_version);

  // The new value of every column, and of the rowid when it is assigned.
  const size_t n = table.columns.size();
  const std::optional<size_t> alias = table.rowid_alias_position();
  std::vector<std::optional<ast::Expr>> value(n);
  std::optional<ast::Expr> new_rowid;
  std::vector<bool> assigned(n, false);
  for (auto& set : upd.sets) {
    std::vector<ast::Expr> values;
    ast::Expr e = std::move(set.expr);
    while (true) {
      auto* p = e.get_if<ast::Expr::Parenthesized>();
      if (!p || p->exprs.size() != 1) break;
      ast::Expr inner = std::move(p->exprs[0]);
      e = std::move(inner);
    }
    if (auto* p = e.get_if<ast::Expr::Parenthesized>()) {
      if (p->exprs.size() != set.col_names.size())
        return make_error(refusal(fmt::format("{} columns assigned {} values", set.col_names.size(), p->exprs.size())));
      values = std::move(p->exprs);
    } else {
      if (set.col_names.size() != 1)
        return make_error(refusal(fmt::format("{} columns assigned 1 values", set.col_names.size())));
      values.push_back(std::move(e));
    }
    for (size_t i = 0; i < set.col_names.size(); ++i) {
      const std::string name = lower(set.col_names[i].value);
      auto found = table.get_column(name);
      if (found) {
        if (alias && found->first == *alias) {
          new_rowid = values[i];
        } else {
          value[found->first] = values[i];
          assigned[found->first] = true;
        }
      } else if (name == "rowid" || name == "oid" || name == "_rowid_") {
        new_rowid = values[i];
      } else {
        return make_error(refusal(fmt::format("no such column: {}.{}", table.name, set.col_names[i].value)));
      }
    }
  }
  const bool rowid_changes = new_rowid.has_value();
  schema::ColumnMask updated;
  for (size_t i = 0; i < n; ++i)
    if (assigned[i]) updated.set(i);
  if (rowid_changes && alias) updated.set(*alias);

  // The write set: the rowid and new values of every row to change, collected first.
  std::vector<ast::ResultColumn> cols;
  cols.push_back(result_column(column_ref(TRY(rowid_name(table)))));
  for (size_t i = 0; i < n; ++i) {
    if (value[i])
      cols.push_back(result_column(std::move(*value[i])));
    else if (alias && *alias == i)
      cols.push_back(result_column(ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""})));
    else
      cols.push_back(result_column(column_ref(*table.columns[i].name)));
  }
  if (rowid_changes) cols.push_back(result_column(std::move(*new_rowid)));
  ast::Select select = target_select(upd.tbl_name, std::move(upd.with), std::move(cols), std::move(upd.where_clause), {},
                                     std::move(upd.limit));
  const CursorID ws = TRY(collect_write_set(program, resolver, connection, std::move(select)));

  // The indexes whose entries may change: all of them when the rowid moves, else those with an
  // assigned key column or a partial index whose WHERE reads one (conservatively: every partial).
  std::vector<std::shared_ptr<const Index>> touched;
  for (const auto& ix : t.indexes) {
    bool hit = rowid_changes || ix->where_clause.has_value();
    for (const auto& c : ix->columns) hit |= c.expr.has_value();
    for (const auto& c : ix->columns) hit |= c.pos_in_table < n && assigned[c.pos_in_table];
    if (hit) touched.push_back(ix);
  }
  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(table.root_page),
                                    .db = static_cast<uint32_t>(t.db)});
  const std::vector<IndexCursor> all = open_index_cursors(program, t, t.indexes);
  std::vector<IndexCursor> cursors;
  for (const auto& ic : all)
    for (const auto& ix : touched)
      if (ix == ic.index) cursors.push_back(ic);

  RowRegs old;
  old.key = program.alloc_register();
  old.n = n;
  old.alias = alias;
  old.c0 = program.alloc_registers(static_cast<uint32_t>(n));
  RowRegs row;
  row.key = program.alloc_register();
  row.n = n;
  row.alias = alias;
  row.c0 = program.alloc_registers(static_cast<uint32_t>(n));
  const uint32_t rec = program.alloc_register();

  BranchOffset loop = program.allocate_label(), row_done = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = ws, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_column(ws, 0, old.key, std::nullopt);
  // A row that an earlier REPLACE of this statement removed is skipped.
  program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
  for (size_t i = 0; i < n; ++i) {
    if (alias && *alias == i) continue;
    program.emit_column(tc, static_cast<uint32_t>(i), old.c0 + static_cast<uint32_t>(i), std::nullopt);
    program.emit_column(ws, static_cast<uint32_t>(i + 1), row.c0 + static_cast<uint32_t>(i), std::nullopt);
  }
  if (alias) program.emit_insn(insn::SoftNull{.reg = row.c0 + static_cast<uint32_t>(*alias)});
  emit_column_affinities(program, table, row.c0);
  if (rowid_changes) {
    program.emit_column(ws, static_cast<uint32_t>(n + 1), row.key, std::nullopt);
    BranchOffset given = program.allocate_label(), ready = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = row.key, .target_pc = given});
    program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = row.key, .prev_largest_reg = 0});
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
    program.emit_insn(insn::Goto{.target_pc = ready});
    program.preassign_label_to_next_insn(given);
    program.emit_insn(insn::MustBeInt{.reg = row.key, .target_pc = BranchOffset::Offset(0)});
    program.preassign_label_to_next_insn(ready);
  } else {
    program.emit_insn(insn::Copy{.src_reg = old.key, .dst_reg = row.key, .extra_amount = 0});
  }
  using parser::ast::TriggerTime;
  const auto before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Update, TriggerTime::Before,
                                                           &updated, table);
  const auto after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Update, TriggerTime::After,
                                                          &updated, table);
  const auto body_override = trigger::body_conflict_override(program, or_clause);
  std::vector<uint32_t> old_image = row_image(old);
  if (!before.empty()) {
    old_image = copy_row_image(program, old);
    TRY(trigger::fire_triggers(program, resolver, before, {row_image(row), old_image, t.table, body_override}, connection,
                               t.db, row_done));
    // The triggers may have removed or changed the row: it is sought again, and the columns the
    // statement does not assign, and the old index keys, are read from it as it is now.
    program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
    for (size_t i = 0; i < n; ++i) {
      if (alias && *alias == i) continue;
      program.emit_column(tc, static_cast<uint32_t>(i), old.c0 + static_cast<uint32_t>(i), std::nullopt);
      if (!assigned[i]) program.emit_column(tc, static_cast<uint32_t>(i), row.c0 + static_cast<uint32_t>(i), std::nullopt);
    }
  }
  TRY(emit_notnulls(program, resolver, t, row, or_clause, row_done));
  TRY(emit_checks(program, resolver, t, row, or_clause, row_done));
  // The old index keys are read before any REPLACE deletion moves the table cursor.
  std::vector<uint32_t> old_keys;
  std::vector<std::optional<BranchOffset>> old_skips;
  const uint32_t in_index = program.alloc_registers(static_cast<uint32_t>(cursors.size() + 1));
  for (size_t j = 0; j < cursors.size(); ++j) {
    // Whether the old row has an entry in this (partial) index.
    program.emit_insn(insn::Integer{.value = 1, .dest = in_index + static_cast<uint32_t>(j)});
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, *cursors[j].index, old));
    if (skip) {
      BranchOffset done = program.allocate_label();
      program.emit_insn(insn::Goto{.target_pc = done});
      program.preassign_label_to_next_insn(*skip);
      program.emit_insn(insn::Integer{.value = 0, .dest = in_index + static_cast<uint32_t>(j)});
      program.preassign_label_to_next_insn(done);
    }
    old_keys.push_back(TRY(emit_index_key(program, resolver, t.table, *cursors[j].index, old)));
  }
  TRY(emit_unique_probes(program, resolver, t, tc, all, cursors, row, rowid_changes, old.key, or_clause, row_done));
  // Back on the row: a REPLACE deletion may have moved the cursor.
  program.emit_insn(insn::NotExists{.cursor = tc, .rowid_reg = old.key, .target_pc = row_done});
  for (size_t j = 0; j < cursors.size(); ++j) {
    BranchOffset skip = program.allocate_label();
    program.emit_insn(insn::IfNot{.reg = in_index + static_cast<uint32_t>(j), .target_pc = skip, .jump_if_null = true});
    program.emit_insn(insn::IdxDelete{.start_reg = old_keys[j], .num_regs = static_cast<uint32_t>(cursors[j].index->columns.size() + 1),
                                      .cursor_id = cursors[j].cursor,
                                      .raise_error_if_no_matching_entry = !cursors[j].index->where_clause});
    program.preassign_label_to_next_insn(skip);
  }
  if (rowid_changes) {
    BranchOffset same = program.allocate_label();
    program.emit_insn(insn::Eq{.lhs = row.key, .rhs = old.key, .target_pc = same, .flags = CmpInsFlags(), .collation = std::nullopt});
    program.emit_insn(insn::Delete{.cursor_id = tc, .table_name = table.name, .is_part_of_update = true});
    program.preassign_label_to_next_insn(same);
  }
  TRY(emit_make_row_record(program, row, rec));
  TRY(emit_index_inserts(program, resolver, t, cursors, row));
  program.emit_insn(insn::Insert{.cursor = tc, .key_reg = row.key, .record_reg = rec, .flag = InsertFlags(kUpdateInsertFlags),
                                 .table_name = table.name});
  if (!after.empty())
    TRY(trigger::fire_triggers(program, resolver, after, {row_image(row), old_image, t.table, body_override}, connection,
                               t.db, row_done));
  program.preassign_label_to_next_insn(row_done);
  program.emit_insn(insn::Next{.cursor_id = ws, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return TranslateOutcome{};
}

}  // namespace vantu::core::dml
