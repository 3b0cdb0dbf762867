// The row emitters the DML statements share (see row.hpp).
#include "engine/translate/dml/row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/assert.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/emitter.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/self_table.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/translate/view/materialized.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::dml {


// The SELECT emitters are reached through a weak hook; naming one here makes a static link that
// pulls in these translators pull the emitters in too.
[[gnu::used]] Result<void> (*const kSelectEmitters)(ProgramBuilder&, Resolver&, plan::SelectPlan&&) =
    &emit::emit_program_for_select;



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
                         std::optional<std::string> index_name, std::optional<std::string> affinity) {
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16(start)), .count = TRY(u16(count)), .dest_reg = TRY(u16(dest)),
                                     .index_name = std::move(index_name), .affinity_str = std::move(affinity)});
  return {};
}

bool stores_whole_reals_as_integers(const schema::Column& c, bool strict) {
  return c.affinity() == Affinity::Real && (!strict || eq_ignore_ascii_case(c.ty_str, "REAL"));
}

namespace {

// The affinity letters of a row's or an index entry's MakeRecord: 'E' for each REAL column, 'A'
// for the rest (the row's affinities are applied before); none when no column is REAL.
std::optional<std::string> real_letters(std::string letters) {
  if (letters.find('E') == std::string::npos) return std::nullopt;
  return letters;
}

}  // namespace

std::optional<std::string> index_record_affinity(const BTreeTable& table, const Index& index) {
  std::string letters(index.columns.size() + 1, 'A');
  for (size_t j = 0; j < index.columns.size(); ++j)
    if (!index.columns[j].expr && index.columns[j].pos_in_table < table.columns.size() &&
        stores_whole_reals_as_integers(table.columns[index.columns[j].pos_in_table], table.is_strict))
      letters[j] = 'E';
  return real_letters(std::move(letters));
}

std::optional<std::string> row_record_affinity(const BTreeTable& table, size_t size) {
  // The letters are written out only once a REAL column shows that they are needed.
  std::optional<std::string> letters;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].is_generated()) continue;
    const size_t at = i < table.logical_to_physical_map.size() ? table.logical_to_physical_map[i] : i;
    if (at < size && stores_whole_reals_as_integers(table.columns[i], table.is_strict)) {
      if (!letters) letters.emplace(size, 'A');
      (*letters)[at] = 'E';
    }
  }
  return letters;
}


Result<void> open_target_capture(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                 Target& t) {
  auto capture = TRY(open_capture(program, resolver, connection, t.table->name));
  if (capture && !t.table->has_rowid) return make_error(refusal("CDC on WITHOUT ROWID tables is not supported"));
  t.capture = std::move(capture);
  return {};
}

Result<Target> resolve_target(Resolver& resolver, const ast::QualifiedName& name, const char* verb,
                              const CompilerConnection& connection) {
  Target t;
  // The name lower-cased, as the checks and messages below read it: copied only when it has a capital.
  std::string lowered;
  std::string_view n = name.name.value;
  if (std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered = lower(n);
    n = lowered;
  }
  // The usual statement names an ordinary table of main with no temp database to search first and
  // no trigger body's database to honour: one lookup both finds the table and places it in main.
  // The schema tables' own names (and their temp aliases) take the full search.
  std::shared_ptr<const BTreeTable> found;
  if (!name.db_name && !resolver.trigger_scope && !resolver.has_temp_database && !n.starts_with("sqlite_"))
    found = resolver.main_schema().get_btree_table(n);
  if (found)
    t.db = MAIN_DB_ID;
  else
    t.db = name.db_name ? TRY(resolver.resolve_database_id(name))
                        : TRY(resolver.resolve_existing_table_database_id(name.name.value));
  std::optional<NerthError> err;
  resolver.with_schema(t.db, [&](const schema::Schema& s) {
    t.schema_version = s.schema_version;
    t.may_have_triggers = !s.triggers.empty() || (t.db != TEMP_DB_ID && resolver.has_temp_database);
    t.table = found ? std::move(found) : s.get_btree_table(n);
    if (!t.table) {
      auto other = s.get_table(n);
      if (auto* vt = other ? std::get_if<1>(&other->node) : nullptr)
        t.vt = *vt;
      else
        err = refusal(other ? fmt::format("{} on virtual table {} is not supported", verb, n)
                            : fmt::format("no such table: {}", n));
      return 0;
    }
    // A table loaded from a definition this engine cannot write faithfully (a STORED generated
    // column written by another tool) is read-only.
    if (auto why = s.write_refusal(t.table->name)) {
      std::string_view reason = *why;
      if (reason.starts_with("Parse error: ")) reason.remove_prefix(13);
      err = refusal(fmt::format("table {} may not be modified: {}", n, reason));
      return 0;
    }
    if (!s.indexes.empty()) t.indexes = s.get_indices(t.table->name);
    if (t.table->has_autoincrement) t.sqlite_sequence = s.get_btree_table("sqlite_sequence");
    return 0;
  });
  if (t.vt) {
    // A trigger body runs whoever changes its table: it may not write a virtual table.
    if (resolver.trigger_scope)
      return make_error(NerthError::ParseError(fmt::format("unsafe use of virtual table \"{}\"", name.name.value)));
    return t;
  }
  // The engine's own statements (compiled while it runs internal SQL) write its internal tables.
  const bool internal = connection.counters && connection.counters->compiling_internal_statement;
  if (!internal && !schema::Schema::allow_user_dml(n)) return make_error(refusal(fmt::format("table {} may not be modified", n)));
  if (err) return make_error(std::move(*err));
  // The materialized views reading the table (always those of the main database) must be ones
  // this build keeps up.
  TRY(view::with_incompatible_dependent_views(
      resolver.main_schema(), n, [&](const std::vector<std::string>& views) {
        const std::string_view v = verb;
        const std::string action = v == "DELETE" ? "DELETE from table" : v == "UPDATE" ? "UPDATE table" : "INSERT into table";
        std::string list;
        for (const auto& name : views) list += (list.empty() ? "" : ", ") + name;
        return refusal(fmt::format(
            "Cannot {} '{}' because it has incompatible dependent materialized view(s): {}. \nThese views were created "
            "with a different DBSP version than the current version ({}). \nPlease DROP and recreate the view(s) before "
            "modifying this table.",
            action, name.name.value, list, incremental::kDbspStateVersion));
      }));
  if (!t.table->has_rowid && std::string_view(verb) == "DELETE")
    return make_error(refusal("DELETE from WITHOUT ROWID tables is not supported"));
  if (!t.table->has_rowid && std::string_view(verb) != "INSERT")
    return make_error(refusal(fmt::format("{} of WITHOUT ROWID tables is not supported", verb)));
  return t;
}

void enable_foreign_keys(Target& t, Resolver& resolver, const CompilerConnection& connection) {
  if (fkey::enabled(connection) && fkey::table_in_play(resolver, t.db, *t.table)) t.fk = &connection;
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
void emit_constraint_halt(ProgramBuilder& program, int64_t code, std::string desc, ResolveType r,
                          bool or_clause_given) {
  if (!or_clause_given && (r == ResolveType::Rollback || r == ResolveType::Fail)) {
    const char* prefix = code == 1299 ? "NOT NULL constraint failed: " : "UNIQUE constraint failed: ";
    program.emit_insn(insn::Halt{.err_code = code, .description = fmt::format("{}{} (19)", prefix, desc),
                                 .on_error = r, .description_reg = std::nullopt});
    return;
  }
  program.emit_insn(insn::Halt{.err_code = code, .description = std::move(desc), .on_error = std::nullopt, .description_reg = std::nullopt});
}

std::string column_desc(std::string_view table, std::string_view column) {
  std::string s;
  s.reserve(table.size() + 1 + column.size());
  s.append(table).push_back('.');
  s.append(column);
  return s;
}

std::string unique_desc(const BTreeTable& table, const Index& index) {
  if (index.columns.size() == 1) return column_desc(table.name, index.columns[0].name);
  std::string names;
  for (size_t i = 0; i < index.columns.size(); ++i) names += (i ? ", " : "") + index.columns[i].name;
  return fmt::format("{}.({})", table.name, names);
}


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

namespace {

// Adds to `out` the columns of `table` that the schema expression `e` reads.
void add_row_expr_columns(const ast::Expr& e, const BTreeTable& table, std::set<size_t>& out) {
  auto bound = bind_to_row(e, table);
  if (!bound) return;
  (void)walk_expr(*bound, [&](const ast::Expr& n) -> Result<WalkControl> {
    if (const auto* c = n.get_if<ast::Expr::Column>()) out.insert(c->column);
    return WalkControl::Continue;
  });
}

}  // namespace

// The table columns an index reads (its key columns, expressions and WHERE).
std::set<size_t> index_read_columns(const Index& ix, const BTreeTable& table) {
  std::set<size_t> out;
  if (ix.where_clause) add_row_expr_columns(*ix.where_clause, table, out);
  for (const auto& c : ix.columns) {
    if (c.expr)
      add_row_expr_columns(*c.expr, table, out);
    else
      out.insert(c.pos_in_table);
  }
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

std::set<size_t> single_key_columns(const std::vector<std::shared_ptr<const Index>>& indexes, const BTreeTable& table) {
  const size_t n = table.columns.size();
  // Per column: how many reads of it the keys, key expressions and WHERE clauses make (an
  // expression or a WHERE counted once per index), and whether a plain key column is one of them.
  std::vector<size_t> reads(n, 0);
  std::vector<bool> plain(n, false);
  for (const auto& ix : indexes) {
    std::set<size_t> in_exprs;
    if (ix->where_clause) add_row_expr_columns(*ix->where_clause, table, in_exprs);
    for (const auto& c : ix->columns) {
      if (c.expr) {
        add_row_expr_columns(*c.expr, table, in_exprs);
      } else if (c.pos_in_table < n) {
        ++reads[c.pos_in_table];
        plain[c.pos_in_table] = true;
      }
    }
    for (size_t c : in_exprs)
      if (c < n) ++reads[c];
  }
  std::set<size_t> out;
  const std::optional<size_t> alias = table.rowid_alias_position();
  for (size_t c = 0; c < n; ++c)
    if (plain[c] && reads[c] == 1 && !(alias && *alias == c) && !table.columns[c].is_generated()) out.insert(c);
  return out;
}

// Loads the index's key of the row in `row` into k+1 registers (the rowid last); returns the first.
Result<uint32_t> emit_index_key(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                                const Index& index, const RowRegs& row, bool shallow,
                                const KeyColumnsFromCursor* from_cursor) {
  const uint32_t k = static_cast<uint32_t>(index.columns.size());
  const uint32_t s = program.alloc_registers(k + 1);
  for (uint32_t j = 0; j < k; ++j) {
    const size_t pos = index.columns[j].pos_in_table;
    if (index.columns[j].expr)
      TRY(emit_row_expr(program, resolver, table, *index.columns[j].expr, row, s + j));
    else if (from_cursor && from_cursor->columns->contains(pos))
      emit_stored_column(program, *table, from_cursor->cursor, pos, s + j);
    else
      program.emit_insn(insn::Copy{.src_reg = row.col(pos), .dst_reg = s + j, .extra_amount = 0, .shallow = shallow});
  }
  program.emit_insn(insn::Copy{.src_reg = row.key, .dst_reg = s + k, .extra_amount = 0, .shallow = shallow});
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

RowRegs alloc_row(ProgramBuilder& program, const BTreeTable& table) {
  RowRegs row;
  row.key = program.alloc_register();
  row.n = table.columns.size();
  row.alias = table.rowid_alias_position();
  row.c0 = program.alloc_registers(static_cast<uint32_t>(row.n));
  return row;
}

void emit_stored_column(ProgramBuilder& program, const BTreeTable& table, CursorID table_cursor, size_t i, uint32_t dest) {
  const size_t at = i < table.logical_to_physical_map.size() ? table.logical_to_physical_map[i] : i;
  program.emit_column(table_cursor, static_cast<uint32_t>(at), dest,
                      i < table.columns.size() ? default_value_of(table.columns[i], table.is_strict) : std::nullopt);
  if (i < table.columns.size() && stores_whole_reals_as_integers(table.columns[i], table.is_strict))
    program.emit_insn(insn::RealAffinity{.reg = dest});
}

Result<void> emit_virtual_columns(ProgramBuilder& program, Resolver& resolver,
                                  const std::shared_ptr<const BTreeTable>& table, const RowRegs& row) {
  if (!table->has_virtual_columns) return {};
  for (size_t i : TRY(table->columns_topo_sort())) {
    const schema::Column& c = table->columns[i];
    if (!c.is_generated()) continue;
    const uint32_t dest = row.c0 + static_cast<uint32_t>(i);
    TRY(emit_row_expr(program, resolver, table, c.generated_type.virtual_->expr, row, dest));
    const Affinity a = c.affinity_with_strict(table->is_strict);
    if (a != Affinity::Blob)
      program.emit_insn(insn::Affinity{.start_reg = dest, .count = 1, .affinities = std::string(1, affinity_char(a))});
  }
  return {};
}

Result<void> emit_read_row(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                           CursorID table_cursor, const RowRegs& row) {
  for (size_t i = 0; i < row.n; ++i)
    if (!(row.alias && *row.alias == i) && !table->columns[i].is_generated())
      emit_stored_column(program, *table, table_cursor, i, row.c0 + static_cast<uint32_t>(i));
  return emit_virtual_columns(program, resolver, table, row);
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
  // The whole row for foreign keys and capture; else only what the index keys read, and of that
  // a column a single key reads goes straight into that key.
  std::set<size_t> direct;
  if (t.fk || t.capture || table.has_virtual_columns) {
    TRY(emit_read_row(program, resolver, t.table, table_cursor, old));
  } else {
    std::set<size_t> read;
    std::vector<std::shared_ptr<const Index>> indexes;
    for (const auto& ic : cursors) {
      read.merge(index_read_columns(*ic.index, table));
      indexes.push_back(ic.index);
    }
    direct = single_key_columns(indexes, table);
    for (size_t i : read)
      if (i < old.n && !(old.alias && *old.alias == i) && !table.columns[i].is_generated() && !direct.contains(i))
        emit_stored_column(program, table, table_cursor, i, old.c0 + static_cast<uint32_t>(i));
  }
  const KeyColumnsFromCursor from_cursor{table_cursor, &direct};
  const std::vector<uint32_t> image = trigger::row_image(old);
  std::optional<fkey::Site> fk;
  if (t.fk) {
    fk.emplace(fkey::Site{program, resolver, *t.fk, t.db, t.table});
    TRY(fkey::release_old_child_keys(*fk, image, nullptr));
    TRY(fkey::check_old_parent_keys(*fk, image, nullptr, nullptr));
  }
  // A DELETE's keys are sought at once, the row's registers unchanged: they refer to them. The
  // index deletes leave the table cursor on the row.
  for (const auto& ic : cursors) {
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, *ic.index, old));
    const uint32_t s = TRY(emit_index_key(program, resolver, t.table, *ic.index, old, counted, &from_cursor));
    program.emit_insn(insn::IdxDelete{.start_reg = s, .num_regs = static_cast<uint32_t>(ic.index->columns.size() + 1),
                                      .cursor_id = ic.cursor, .raise_error_if_no_matching_entry = !ic.index->where_clause});
    if (skip) program.preassign_label_to_next_insn(*skip);
  }
  if (t.capture) {
    const std::optional<uint32_t> before =
        t.capture->before_image() ? std::optional<uint32_t>(TRY(emit_capture_image(program, table, old))) : std::nullopt;
    TRY(emit_capture_row(program, *t.capture, kCaptureDelete, rowid_reg, before, std::nullopt, std::nullopt, table.name));
  }
  program.emit_insn(insn::Delete{.cursor_id = table_cursor, .table_name = table.name, .is_part_of_update = !counted});
  if (fk) TRY(fkey::fire_actions(*fk, image, nullptr, nullptr));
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
      program.emit_insn(insn::HaltIfNull{.target_reg = v, .description = column_desc(table.name, c.name ? std::string_view(*c.name) : ""),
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

namespace {

// The letters of the columns' affinities, none when every column is BLOB (or the table STRICT).
std::optional<std::string> column_affinity_letters(const BTreeTable& table) {
  // Every return gives this one list, so that it is built where the caller keeps it.
  std::optional<std::string> aff;
  if (table.is_strict || table.columns.empty()) return aff;  // STRICT: the type check converts and checks instead
  aff.emplace(table.columns.size(), 'A');
  char* letter = aff->data();
  bool any = false;
  for (const auto& c : table.columns) {
    const Affinity a = c.affinity();
    *letter++ = affinity_char(a);
    any |= a != Affinity::Blob;
  }
  if (!any) aff.reset();
  return aff;
}

}  // namespace

void emit_column_affinities(ProgramBuilder& program, const BTreeTable& table, uint32_t c0) {
  if (auto aff = column_affinity_letters(table)) {
    const auto count = static_cast<uint32_t>(aff->size());
    program.emit_insn(insn::Affinity{.start_reg = c0, .count = count, .affinities = std::move(*aff)});
  }
}

Result<void> emit_custom_type_encodes(ProgramBuilder& program, Resolver& resolver, const Target& t, const RowRegs& row,
                                      const std::vector<bool>* assigned) {
  const BTreeTable& table = *t.table;
  if (!table.is_strict) return {};
  const size_t n = std::min(row.n, table.columns.size());
  return emit_custom_type_encode_columns(
      program, resolver, std::span<const schema::Column>(table.columns.data(), n),
      [&](size_t i) -> std::optional<uint32_t> {
        if ((assigned && (i >= assigned->size() || !(*assigned)[i])) || (row.alias && *row.alias == i)) return std::nullopt;
        return row.col(i);
      },
      table.name);
}

void emit_strict_type_check(ProgramBuilder& program, const Target& t, const RowRegs& row) {
  if (!t.table->is_strict) return;
  // An array column holds its stored array record by now (checked element by element): the
  // check sees it as the BLOB it is.
  std::shared_ptr<const BTreeTable> checked = t.table;
  if (std::any_of(t.table->columns.begin(), t.table->columns.end(), [](const schema::Column& c) { return c.array_dimensions() != 0; })) {
    auto copy = std::make_shared<BTreeTable>(*t.table);
    for (auto& c : copy->columns)
      if (c.array_dimensions() != 0) c.set_type_name("BLOB");
    checked = std::move(copy);
  }
  program.emit_insn(insn::TypeCheck{.start_reg = row.c0, .count = static_cast<uint32_t>(row.n), .check_generated = false,
                                    .table_reference = std::move(checked)});
}

// The uniqueness probes of a new row. `own_rowid`: for UPDATE, the row's old rowid, which never
// conflicts with itself. Indexes come in schema order, which puts ON CONFLICT REPLACE indexes last;
// the rowid probe goes first unless it is REPLACE itself.
std::optional<BranchOffset> ConflictRoutes::handler_for(const Index* index) const {
  for (const auto& r : routes)
    if (r.index == index) return r.handler;
  return catch_all;
}

Result<void> emit_unique_probes(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                                const std::vector<IndexCursor>& all_cursors, const std::vector<IndexCursor>& probe,
                                const RowRegs& row, bool probe_rowid, std::optional<uint32_t> own_rowid,
                                std::optional<ResolveType> or_clause, BranchOffset row_done,
                                const ConflictRoutes* routes) {
  const BTreeTable& table = *t.table;
  const uint32_t victim = program.alloc_register();
  // A conflict that an ON CONFLICT clause handles: the conflicting row's rowid goes to the
  // handler. Returns whether the conflict was routed.
  auto route = [&](const Index* index, uint32_t conflicting) {
    if (!routes) return false;
    auto handler = routes->handler_for(index);
    if (!handler) return false;
    program.emit_insn(insn::Copy{.src_reg = conflicting, .dst_reg = routes->conflict_rowid_reg, .extra_amount = 0});
    if (!index && routes->given_values) {
      // The row goes no further: its registers take the values as given, each REAL column's
      // integer read as a real, as a read of the column gives it.
      for (size_t i = 0; i < table.columns.size(); ++i) {
        const schema::Column& c = table.columns[i];
        if (c.is_generated() || (row.alias && *row.alias == i)) continue;
        const uint32_t r = row.c0 + static_cast<uint32_t>(i);
        program.emit_insn(insn::Copy{.src_reg = *routes->given_values + static_cast<uint32_t>(i), .dst_reg = r,
                                     .extra_amount = 0});
        if (c.affinity() == Affinity::Real) program.emit_insn(insn::RealAffinity{.reg = r});
      }
    }
    program.emit_insn(insn::Goto{.target_pc = *handler});
    return true;
  };
  auto rowid_probe = [&]() -> Result<void> {
    const ResolveType r = resolution(or_clause, table.rowid_alias_conflict_clause);
    BranchOffset ok = program.allocate_label();
    if (own_rowid) program.emit_insn(insn::Eq{.lhs = row.key, .rhs = *own_rowid, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
    program.emit_insn(insn::NotExists{.cursor = table_cursor, .rowid_reg = row.key, .target_pc = ok});
    if (route(nullptr, row.key)) {
    } else if (r == ResolveType::Replace) {
      program.emit_insn(insn::Copy{.src_reg = row.key, .dst_reg = victim, .extra_amount = 0});
      TRY(emit_replace_victim(program, resolver, t, table_cursor, all_cursors, victim));
    } else if (r == ResolveType::Ignore) {
      program.emit_insn(insn::Goto{.target_pc = row_done});
    } else {
      const std::optional<std::string>* alias = row.alias ? &table.columns[*row.alias].name : nullptr;
      emit_constraint_halt(program, 1555, column_desc(table.name, alias && *alias ? std::string_view(**alias) : "rowid"), r,
                           or_clause.has_value());
    }
    program.preassign_label_to_next_insn(ok);
    return {};
  };
  auto index_probe = [&](const IndexCursor& ic) -> Result<void> {
    const Index& ix = *ic.index;
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, ix, row));
    const uint32_t s = TRY(emit_index_key(program, resolver, t.table, ix, row));
    const ResolveType r = resolution(or_clause, ix.on_conflict);
    BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NoConflict{.cursor_id = ic.cursor, .target_pc = ok, .record_reg = s,
                                       .num_regs = static_cast<uint32_t>(ix.columns.size())});
    program.emit_insn(insn::IdxRowId{.cursor_id = ic.cursor, .dest = victim});
    if (own_rowid) program.emit_insn(insn::Eq{.lhs = victim, .rhs = *own_rowid, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
    if (route(&ix, victim)) {
    } else if (r == ResolveType::Replace) {
      TRY(emit_replace_victim(program, resolver, t, table_cursor, all_cursors, victim));
    } else if (r == ResolveType::Ignore) {
      program.emit_insn(insn::Goto{.target_pc = row_done});
    } else {
      emit_constraint_halt(program, 2067, unique_desc(table, ix), r, or_clause.has_value());
    }
    program.preassign_label_to_next_insn(ok);
    if (skip) program.preassign_label_to_next_insn(*skip);
    return {};
  };

  // The order of the probes: the rowid first unless it is REPLACE itself (REPLACE indexes come
  // last in schema order already); constraints an ON CONFLICT clause targets go before all others,
  // in the order of their clauses.
  std::vector<const IndexCursor*> order;  // null: the rowid
  const bool rowid_last = probe_rowid && resolution(or_clause, table.rowid_alias_conflict_clause) == ResolveType::Replace &&
                          !or_clause && !probe.empty();
  if (probe_rowid && !rowid_last) order.push_back(nullptr);
  for (const auto& ic : probe)
    if (ic.index->unique) order.push_back(&ic);
  if (rowid_last) order.push_back(nullptr);
  if (routes) {
    std::vector<const IndexCursor*> front;
    for (const auto& r : routes->routes) {
      auto it = std::find_if(order.begin(), order.end(), [&](const IndexCursor* ic) {
        return ic ? ic->index.get() == r.index : r.index == nullptr;
      });
      if (it == order.end()) continue;
      front.push_back(*it);
      order.erase(it);
    }
    order.insert(order.begin(), front.begin(), front.end());
  }
  for (const IndexCursor* ic : order) TRY(ic ? index_probe(*ic) : rowid_probe());
  return {};
}

// Writes the new row's entries into the given indexes.
Result<void> emit_index_inserts(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                const std::vector<IndexCursor>& cursors, const RowRegs& row, bool shallow) {
  for (const auto& ic : cursors) {
    auto skip = TRY(emit_partial_index_check(program, resolver, t.table, *ic.index, row));
    const uint32_t s = TRY(emit_index_key(program, resolver, t.table, *ic.index, row, shallow));
    const uint32_t k = static_cast<uint32_t>(ic.index->columns.size());
    const uint32_t rec = program.alloc_register();
    TRY(make_record(program, s, k + 1, rec, ic.index->name, index_record_affinity(*t.table, *ic.index)));
    program.emit_insn(insn::IdxInsert{.cursor_id = ic.cursor, .record_reg = rec, .unpacked_start = s,
                                      .unpacked_count = k + 1, .flags = 2});
    if (skip) program.preassign_label_to_next_insn(*skip);
  }
  return {};
}

Result<void> emit_make_row_record(ProgramBuilder& program, const BTreeTable& table, const RowRegs& row, uint32_t rec,
                                  bool with_affinities, bool alias_null) {
  if (row.alias && !alias_null) program.emit_insn(insn::SoftNull{.reg = row.c0 + static_cast<uint32_t>(*row.alias)});
  // Generated columns take no place in the record: the stored ones are gathered in record order.
  uint32_t stored = 0;
  for (const auto& c : table.columns) stored += c.is_generated() ? 0 : 1;
  if (!table.has_virtual_columns) {
    // The column affinities applied by the record itself are a superset of its REAL letters: a
    // REAL column's letter is 'E' either way.
    std::optional<std::string> letters = with_affinities ? column_affinity_letters(table) : std::nullopt;
    if (!letters) letters = row_record_affinity(table, row.n);
    return make_record(program, row.c0, static_cast<uint32_t>(row.n), rec, std::nullopt, std::move(letters));
  }
  VANTU_ASSERT(!with_affinities, "a row with generated columns takes its affinities before its record");
  const uint32_t block = program.alloc_registers(stored);
  for (size_t i = 0; i < row.n; ++i) {
    if (table.columns[i].is_generated()) continue;
    const size_t at = i < table.logical_to_physical_map.size() ? table.logical_to_physical_map[i] : i;
    program.emit_insn(insn::Copy{.src_reg = row.c0 + static_cast<uint32_t>(i), .dst_reg = block + static_cast<uint32_t>(at),
                                 .extra_amount = 0});
  }
  return make_record(program, block, stored, rec, std::nullopt, row_record_affinity(table, stored));
}

// The write set's SELECT, planned: result column `first + g` holds the g-th row-value subquery,
// planned into registers; `takers[g][i]` is the result column that takes its i-th value (none when
// a later assignment replaced it). Each taker reads its register, and the subquery's own column
// becomes NULL, so the subquery runs once per row whatever number of columns it assigns.
bool derived_table_reads(const plan::Plan& plan, const plan::TableReferences& rows) {
  for (const plan::SelectPlan* m : plan.select_members()) {
    for (const auto& jt : m->table_references.joined_tables) {
      const plan::FromClauseSubquery* sub = jt.table.as_subquery();
      if (!sub) continue;
      std::vector<plan::Expr> refs;
      emit::collect_outer_column_refs(*sub->plan, rows, refs);
      if (!refs.empty() || derived_table_reads(*sub->plan, rows)) return true;
    }
    for (const auto& s : m->non_from_clause_subqueries)
      if (const plan::Plan* q = s.plan(); q && derived_table_reads(*q, rows)) return true;
  }
  return false;
}

Result<SetItemValues> split_set_item(ast::Expr e, size_t columns, std::vector<ast::Expr>& row_subqueries) {
  while (auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    ast::Expr inner = std::move(p->exprs[0]);
    e = std::move(inner);
  }
  SetItemValues out;
  if (e.is<ast::Expr::Subquery>()) {
    out.item = row_subqueries.size();
    row_subqueries.push_back(std::move(e));
    for (size_t i = 0; i < columns; ++i) out.values.push_back(ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""}));
  } else if (auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    out.values = std::move(p->exprs);
  } else {
    out.values.push_back(std::move(e));
  }
  if (out.values.size() != columns)
    return make_error(refusal(fmt::format("{} columns assigned {} values", columns, out.values.size())));
  return out;
}

Result<void> split_row_value_subqueries(plan::Plan& planned, size_t first,
                                        const std::vector<std::vector<std::optional<size_t>>>& takers) {
  auto* select = planned.get_if<plan::Plan::Select>();
  if (!select) return make_error(NerthError::InternalError("the write set of an UPDATE is a compound SELECT"));
  auto& columns = select->plan->result_columns;
  for (size_t g = 0; g < takers.size(); ++g) {
    if (first + g >= columns.size())
      return make_error(NerthError::InternalError("a row-value subquery of an UPDATE lost its result column"));
    ast::Expr& packed = columns[first + g].expr;
    const auto* result = packed.get_if<ast::Expr::SubqueryResult>();
    const auto* row = result ? result->query_type.get_if<ast::SubqueryType::RowValue>() : nullptr;
    if (!row) return make_error(NerthError::InternalError("a row-value subquery of an UPDATE was not planned as one"));
    if (row->num_regs != takers[g].size())
      return make_error(refusal(takers[g].size() == 1
                                    ? fmt::format("sub-select returns {} columns - expected 1", row->num_regs)
                                    : fmt::format("{} columns assigned {} values", takers[g].size(), row->num_regs)));
    for (size_t i = 0; i < takers[g].size(); ++i) {
      if (!takers[g][i]) continue;
      columns[*takers[g][i]].expr = ast::Expr{ast::Expr::SubqueryResult{
          result->subquery_id, std::nullopt, false,
          ast::SubqueryType{ast::SubqueryType::RowValue{row->result_reg_start + i, 1}}}};
    }
    packed = ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""});
  }
  return {};
}

namespace {

// The SELECT finding the rows a DELETE or UPDATE changes reads the target (its only table) in the
// table's own order: see JoinedTable::rows_to_change. An ORDER BY keeps the access that gives it.
void read_rows_to_change_in_table_order(plan::Plan& planned) {
  auto* s = planned.get_if<plan::Plan::Select>();
  if (!s) return;
  std::vector<plan::JoinedTable>& tables = s->plan->table_references.joined_tables;
  if (tables.size() == 1 && s->plan->order_by.empty()) tables[0].rows_to_change = true;
}

}  // namespace

// Compiles `select` to write its rows into the ephemeral table of cursor `e`; returns its number
// of result columns. The statement itself returns none of them.
Result<size_t> select_into(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                           ast::Select select, CursorID e, std::shared_ptr<BTreeTable> layout,
                           const RowValueColumns* row_values, bool rows_to_change) {
  auto scratch = layout ? std::move(layout) : std::make_shared<BTreeTable>();
  const size_t columns_before = program.result_column_count();
  ++program.nesting_depth;
  auto r = [&]() -> Result<size_t> {
    const plan::QueryDestination into{plan::QueryDestination::EphemeralTable{
        e, scratch, plan::EphemeralRowidMode::Auto, row_values ? row_values->first : SIZE_MAX}};
    if (!row_values && !rows_to_change) return plan::translate_select(std::move(select), resolver, program, into, connection);
    plan::Plan planned = TRY(plan::prepare_select_plan(std::move(select), resolver, program, {}, into, connection));
    if (resolver.trigger_scope)
      if (auto name = plan::plan_first_virtual_table_name(planned))
        return make_error(NerthError::ParseError(fmt::format("unsafe use of virtual table \"{}\"", *name)));
    if (rows_to_change) read_rows_to_change_in_table_order(planned);
    if (row_values) TRY(row_values->split(planned));
    return plan::emit_select_plan(std::move(planned), resolver, program, connection);
  }();
  --program.nesting_depth;
  program.truncate_result_columns(columns_before);
  return r;
}

namespace {

// Closes the cursors on tables and indexes that a SELECT collecting the rows to change opened (those
// allocated from `first` on, `keep` aside), once it has run: a cursor left open on a tree the loop
// then writes is a peer that every write of that tree asks to save its position.
void close_collecting_cursors(ProgramBuilder& program, size_t first, CursorID keep) {
  for (size_t id = first; id < program.cursor_count(); ++id) {
    const CursorType& type = program.cursor_type(CursorID(id));
    const bool on_tree = (type.kind == CursorType::Kind::BTreeTable && type.table) ||
                         (type.kind == CursorType::Kind::BTreeIndex && type.index);
    if (on_tree && CursorID(id) != keep) program.emit_insn(insn::Close{.cursor_id = CursorID(id)});
  }
}

}  // namespace

// Runs `select` to completion into a new ephemeral table (the rows to change, read before any is
// written); returns the table's cursor.
Result<CursorID> collect_write_set(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                   ast::Select select, std::shared_ptr<BTreeTable> layout,
                                   const RowValueColumns* row_values) {
  const CursorID ws = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = ws, .is_table = true});
  const size_t first = program.cursor_count();
  // An unnamed table: rows written into it are never counted as changes.
  TRY(select_into(program, resolver, connection, std::move(select), ws, std::move(layout), row_values, true));
  close_collecting_cursors(program, first, ws);
  return ws;
}

namespace {

// Whether a planned write-set SELECT reads the target table alone through its rowids, forwards,
// with no subquery: the table's own cursor then visits each row once, in rowid order.
const plan::JoinedTable* row_source_rowid_scan(plan::Plan& planned, const BTreeTable& table) {
  auto* select = planned.get_if<plan::Plan::Select>();
  if (!select) return nullptr;
  const plan::SelectPlan& sp = *select->plan;
  if (sp.table_references.joined_tables.size() != 1 || sp.join_order.size() != 1) return nullptr;
  if (!sp.non_from_clause_subqueries.empty() || sp.window || sp.group_by || !sp.aggregates.empty() ||
      !sp.order_by.empty() || !sp.values.empty() || sp.distinctness.is_distinct())
    return nullptr;
  const plan::JoinedTable& jt = sp.table_references.joined_tables[0];
  const BTreeTable* bt = jt.table.as_btree();
  if (!bt || bt->root_page != table.root_page || bt->name != table.name) return nullptr;
  const plan::Operation& op = jt.op;
  if (const auto* scan = op.get_if<plan::Scan>()) {
    const auto* tree = scan->get_if<plan::Scan::BTreeTable>();
    if (!tree || tree->index || tree->iter_dir != plan::IterationDirection::Forwards) return nullptr;
    return &jt;
  }
  if (const auto* search = op.get_if<plan::Search>()) {
    if (search->is<plan::Search::RowidEq>()) return &jt;
    if (const auto* seek = search->get_if<plan::Search::Seek>(); seek && !seek->index) return &jt;
  }
  return nullptr;
}

}  // namespace

Result<RowSource> collect_rows(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                               ast::Select select, const Target& t, bool one_pass_allowed,
                               const RowsInPlace* in_place) {
  RowSource out;
  if (!one_pass_allowed || resolver.trigger_scope || connection.has_mv_store || !t.table->has_rowid) {
    out.table = TRY(collect_write_set(program, resolver, connection, std::move(select)));
    return out;
  }
  const CursorID ws = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  const size_t first = program.cursor_count();
  const size_t columns_before = program.result_column_count();
  const auto start_before = program.result_columns_start_reg;
  ++program.nesting_depth;
  auto r = [&]() -> Result<void> {
    const plan::QueryDestination into{plan::QueryDestination::EphemeralTable{
        ws, std::make_shared<BTreeTable>(), plan::EphemeralRowidMode::Auto, SIZE_MAX}};
    plan::Plan planned = TRY(plan::prepare_select_plan(std::move(select), resolver, program, {}, into, connection));
    read_rows_to_change_in_table_order(planned);
    TRY(plan::optimize_plan_chosen(program, planned, resolver));
    const plan::JoinedTable* scan = row_source_rowid_scan(planned, *t.table);
    if (!scan) {
      program.emit_insn(insn::OpenEphemeral{.cursor_id = ws, .is_table = true});
      out.table = ws;
      TRY(plan::emit_program(connection, resolver, program, std::move(planned)));
      close_collecting_cursors(program, first, ws);
      return {};
    }
    // The SELECT's cursor on the table is named now, so that the loop can write through it.
    std::optional<plan::CursorPair> cursors;
    std::optional<NerthError> err;
    resolver.with_schema(t.db, [&](const schema::Schema& s) {
      auto c = scan->open_cursors(program, plan::OperationMode::select(), s);
      if (c) cursors = *c;
      else err = std::move(c).error();
      return 0;
    });
    if (err) return make_error(std::move(*err));
    if (!cursors || !cursors->table_cursor)
      return make_error(NerthError::InternalError("the rows of a one-pass write have no table cursor"));
    out.target = *cursors->table_cursor;
    if (in_place) {
      // Each row is used where the scan stands on it: no coroutine hands it over.
      in_place->open();
      const CursorID target = out.target;
      // The use is emitted as the writing statement's own code, outside the SELECT's nesting.
      const std::function<Result<void>(uint32_t)> use = [&](uint32_t first) {
        --program.nesting_depth;
        Result<void> used = in_place->use(target, first);
        ++program.nesting_depth;
        return used;
      };
      planned.get_if<plan::Plan::Select>()->plan->query_destination =
          plan::QueryDestination{plan::QueryDestination::CoroutineYield{0, BranchOffset::Placeholder(), &use, !in_place->reads_values}};
      TRY(plan::emit_program(connection, resolver, program, std::move(planned)));
      out.in_place = true;
      return {};
    }
    out.yield_reg = program.alloc_register();
    const BranchOffset body = program.allocate_label(), defined = program.allocate_label();
    planned.get_if<plan::Plan::Select>()->plan->query_destination =
        plan::QueryDestination{plan::QueryDestination::CoroutineYield{out.yield_reg, body}};
    program.emit_insn(insn::InitCoroutine{.yield_reg = out.yield_reg, .jump_on_definition = defined, .start_offset = body});
    program.preassign_label_to_next_insn(body);
    TRY(plan::emit_program(connection, resolver, program, std::move(planned)));
    if (!program.result_columns_start_reg)
      return make_error(NerthError::InternalError("the rows of a one-pass write have no result registers"));
    out.first = *program.result_columns_start_reg;
    program.emit_insn(insn::EndCoroutine{.yield_reg = out.yield_reg});
    program.preassign_label_to_next_insn(defined);
    return {};
  }();
  --program.nesting_depth;
  program.truncate_result_columns(columns_before);
  program.result_columns_start_reg = start_before;
  if (!r) return make_error(std::move(r).error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// AUTOINCREMENT: the table's row of sqlite_sequence.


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
// INSERT

}  // namespace vantu::core::dml
