// ALTER TABLE: RENAME TO, ADD COLUMN, DROP COLUMN, RENAME COLUMN and ALTER COLUMN.
//
// Compile time checks the statement against the schema snapshot and refuses with a ParseError
// before anything is emitted: names, constraints, and every trigger, view, index, CHECK and
// generated column that would be left naming something gone. The program then, in this order:
//   1. makes the checks that depend on the table's rows (guards and passes over the rows that
//      halt before anything is written);
//   2. rewrites the rows of sqlite_schema: a loop calls a schema-row function (nerth_rename_table,
//      nerth_rename_column, nerth_alter_column) on every row, which rewrites the altered table's
//      own text and its indexes and, for a table rename, every object that names the table; the
//      texts of the views and triggers a column change touches are computed here, where the
//      other tables' columns are known, and stored by a second loop;
//   3. stores the table's rows again when their record layout changes (DROP COLUMN, ALTER
//      COLUMN to another affinity or off the rowid alias) and rebuilds the indexes whose keys
//      change;
//   4. keeps sqlite_sequence and the AUTOINCREMENT bookkeeping in step;
//   5. raises the schema version and ends with the schema instruction that has the connection
//      reload the altered table and the views and triggers from the rows just written.
// Stored names are compared with ASCII case folded: files written by other tools keep names as
// typed. Only the target database's objects are rewritten. Runs on the preparing thread; keeps no
// state between statements.
#include <fmt/format.h>

#include <map>
#include <cstdlib>

#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/alter/alter.hpp"
#include "engine/translate/ddl/check.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/dml/capture.hpp"
#include "engine/translate/emitter.hpp"
#include "engine/translate/expr/column_default.hpp"
#include "engine/translate/expr/func_ctx.hpp"
#include "engine/util/alter_rewrite.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::alter {

namespace ast = parser::ast;
using functions::AlterTableFunc;

namespace {

NerthError refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

// Writes `record` over the row the cursor is on (under MVCC the old version is deleted first).
void replace_row(ProgramBuilder& program, CursorID cursor, uint32_t rowid, uint32_t record, const std::string& table,
                 bool mvcc) {
  if (mvcc) program.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = table, .is_part_of_update = true});
  program.emit_insn(insn::Insert{.cursor = cursor, .key_reg = rowid, .record_reg = record, .flag = InsertFlags(0),
                                 .table_name = table});
}

std::string alter_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(fold_ascii_byte(uint8_t(c)));
  return out;
}

// One stored object text to replace; with `new_name` the row's name and tbl_name change too.
struct Replacement {
  std::string type;
  std::string name;
  std::string sql;
  std::optional<std::string> new_name = std::nullopt;
};

// Everything the forms need to know about the altered table.
struct Target {
  uint32_t db = 0;
  std::string db_name;
  uint32_t version = 0;
  std::string written;  // the table name as the statement wrote it
  std::string lower;
  std::shared_ptr<const schema::BTreeTable> table;
  // The database keeps a multi-version store: a rewritten row is deleted before it is inserted.
  bool mvcc = false;
  // The connection captures changes: every schema row whose text or name the statement changes is
  // recorded as an update of sqlite_schema, the statement's text standing for the new sql.
  const dml::Capture* capture = nullptr;
  std::string statement;
};

Result<void> check_registers(const ProgramBuilder& program) {
  if (program.next_free_register() > 0xFFFF) return make_error(refusal("statement too complex"));
  return {};
}

// Records the rewrite of the sqlite_schema row `rowid` from the five values at `before` to those at
// `after`, when its name or text changed.
Result<void> emit_schema_row_update_capture(ProgramBuilder& program, const Target& t, uint32_t rowid, uint32_t before,
                                            uint32_t after) {
  if (!t.capture) return {};
  const dml::Capture& capture = *t.capture;
  const BranchOffset changed = program.allocate_label(), same = program.allocate_label();
  program.emit_insn(insn::Ne{.lhs = after + 1, .rhs = before + 1, .target_pc = changed,
                             .flags = CmpInsFlags().null_eq(), .collation = std::nullopt});
  program.emit_insn(insn::Eq{.lhs = after + 4, .rhs = before + 4, .target_pc = same,
                             .flags = CmpInsFlags().null_eq(), .collation = std::nullopt});
  program.preassign_label_to_next_insn(changed);
  std::optional<uint32_t> old_image, new_image, updates;
  if (capture.before_image()) {
    old_image = program.alloc_register();
    TRY(program.emit_make_record(before, 5, *old_image));
  }
  if (capture.after_image()) {
    new_image = program.alloc_register();
    TRY(program.emit_make_record(after, 5, *new_image));
  }
  if (capture.updates_record()) {
    // Every column's new value, then every column's flag: only sql counts as assigned, and holds
    // the statement that changed it.
    const uint32_t block = program.alloc_registers(10);
    program.emit_insn(insn::Null{.dest = block, .dest_end = block + 3});
    program.emit_insn(insn::String8{.value = t.statement, .dest = block + 4});
    for (uint32_t i = 0; i < 5; ++i) program.emit_insn(insn::Integer{.value = i == 4 ? 1 : 0, .dest = block + 5 + i});
    updates = program.alloc_register();
    TRY(program.emit_make_record(block, 10, *updates));
  }
  TRY(check_registers(program));
  TRY(dml::emit_capture_row(program, capture, dml::kCaptureUpdate, rowid, old_image, new_image, updates,
                            "sqlite_schema"));
  program.preassign_label_to_next_insn(same);
  return {};
}

// The loop over sqlite_schema that hands every row to a schema-row function and writes back the
// five values it answers. `args` go after the row; an absent argument is NULL.
Result<void> emit_row_function_loop(ProgramBuilder& program, const Target& t, uint32_t db, AlterTableFunc f,
                                    const std::vector<std::optional<std::string>>& args) {
  const bool mvcc = t.mvcc;
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = db});
  const uint32_t nargs = uint32_t(5 + args.size());
  const uint32_t rowid = program.alloc_register();
  const uint32_t in = program.alloc_registers(nargs);
  const uint32_t out = program.alloc_registers(5);
  const uint32_t record = program.alloc_register();
  TRY(check_registers(program));
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::RowId{.cursor_id = sc, .dest = rowid});
  for (uint32_t i = 0; i < 5; ++i)
    program.emit_insn(insn::Column{.cursor_id = sc, .column = i, .dest = in + i, .default_ = std::nullopt});
  for (size_t i = 0; i < args.size(); ++i) {
    const uint32_t reg = in + 5 + uint32_t(i);
    if (args[i])
      program.emit_insn(insn::String8{.value = *args[i], .dest = reg});
    else
      program.emit_insn(insn::Null{.dest = reg, .dest_end = std::nullopt});
  }
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = in, .dest = out,
                                   .func = std::make_shared<const FuncCtx>(functions::Func::alter_table(f), nargs)});
  TRY(program.emit_make_record(out, 5, record));
  replace_row(program, sc, rowid, record, "sqlite_schema", mvcc);
  TRY(emit_schema_row_update_capture(program, t, rowid, in, out));
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

// The loop that stores the new texts of the listed views and triggers (rows found by type and,
// with ASCII case folded, by name).
Result<void> emit_replacements(ProgramBuilder& program, const Target& t, uint32_t db,
                               const std::vector<Replacement>& list) {
  if (list.empty()) return {};
  const bool mvcc = t.mvcc;
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = db});
  const uint32_t rowid = program.alloc_register();
  const uint32_t row = program.alloc_registers(5);
  const uint32_t old_row = program.alloc_registers(5);
  const uint32_t key = program.alloc_registers(2);
  const uint32_t record = program.alloc_register();
  TRY(check_registers(program));
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), write = program.allocate_label(),
                     next = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::RowId{.cursor_id = sc, .dest = rowid});
  for (uint32_t i = 0; i < 5; ++i)
    program.emit_insn(insn::Column{.cursor_id = sc, .column = i, .dest = row + i, .default_ = std::nullopt});
  if (t.capture)
    for (uint32_t i = 0; i < 5; ++i)
      program.emit_insn(insn::Copy{.src_reg = row + i, .dst_reg = old_row + i, .extra_amount = 0});
  for (const Replacement& r : list) {
    const BranchOffset skip = program.allocate_label();
    program.emit_insn(insn::String8{.value = r.type, .dest = key});
    program.emit_insn(insn::String8{.value = r.name, .dest = key + 1});
    program.emit_insn(insn::Ne{.lhs = row, .rhs = key, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                               .collation = std::nullopt});
    program.emit_insn(insn::Ne{.lhs = row + 1, .rhs = key + 1, .target_pc = skip,
                               .flags = CmpInsFlags().jump_if_null(), .collation = CollationSeq::NoCase()});
    program.emit_insn(insn::String8{.value = r.sql, .dest = row + 4});
    if (r.new_name) {
      program.emit_insn(insn::String8{.value = *r.new_name, .dest = row + 1});
      program.emit_insn(insn::String8{.value = *r.new_name, .dest = row + 2});
    }
    program.emit_insn(insn::Goto{.target_pc = write});
    program.preassign_label_to_next_insn(skip);
  }
  program.emit_insn(insn::Goto{.target_pc = next});
  program.preassign_label_to_next_insn(write);
  TRY(program.emit_make_record(row, 5, record));
  replace_row(program, sc, rowid, record, "sqlite_schema", mvcc);
  TRY(emit_schema_row_update_capture(program, t, rowid, old_row, row));
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

// Renames the table's row of sqlite_sequence (names compared with ASCII case folded), keeping
// its counter.
Result<void> emit_rename_sequence_row(ProgramBuilder& program, const Resolver& resolver, uint32_t db, bool mvcc,
                                      std::string_view from, std::string_view to) {
  const int64_t root = resolver.with_schema(db, [](const schema::Schema& s) -> int64_t {
    auto seq = s.get_btree_table("sqlite_sequence");
    return seq ? seq->root_page : 0;
  });
  if (root == 0) return {};
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(root), .db = db});
  const uint32_t rowid = program.alloc_register(), name = program.alloc_register(), old_name = program.alloc_register();
  const uint32_t rec = program.alloc_registers(2), record = program.alloc_register();
  TRY(check_registers(program));
  program.emit_insn(insn::String8{.value = std::string(from), .dest = old_name});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::RowId{.cursor_id = c, .dest = rowid});
  program.emit_insn(insn::Column{.cursor_id = c, .column = 0, .dest = name, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = name, .rhs = old_name, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::String8{.value = std::string(to), .dest = rec});
  program.emit_insn(insn::Column{.cursor_id = c, .column = 1, .dest = rec + 1, .default_ = std::nullopt});
  TRY(program.emit_make_record(rec, 2, record));
  replace_row(program, c, rowid, record, "sqlite_sequence", mvcc);
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

// Deletes the rows of sqlite_sequence (open for writing under `c`) naming `table`, with ASCII case
// folded.
void emit_delete_sequence_rows(ProgramBuilder& program, CursorID c, std::string_view table) {
  const uint32_t name_reg = program.alloc_register(), value = program.alloc_register();
  program.emit_insn(insn::String8{.value = std::string(table), .dest = name_reg});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = c, .column = 0, .dest = value, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = value, .rhs = name_reg, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::Delete{.cursor_id = c, .table_name = "sqlite_sequence", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

// A guard that halts with `message` when the table has at least one row.
void emit_nonempty_guard(ProgramBuilder& program, const Target& t, std::string message) {
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t.table->root_page), .db = t.db});
  const BranchOffset empty = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = empty});
  program.emit_insn(insn::Halt{.err_code = 1, .description = std::move(message), .on_error = std::nullopt,
                               .description_reg = std::nullopt});
  program.preassign_label_to_next_insn(empty);
}

void emit_cookie(ProgramBuilder& program, const Target& t) {
  program.emit_insn(insn::SetCookie{.db = t.db, .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(t.version + 1)), .p5 = 0});
}

// The lower-cased columns of table or view `name` (in database `qualifier`, else `db`), or none.
std::optional<std::vector<std::string>> columns_uncached(const Resolver& resolver, uint32_t db,
                                                         std::optional<std::string_view> qualifier, std::string_view name) {
  size_t id = db;
  if (qualifier) {
    auto r = resolver.resolve_database_id(ast::QualifiedName::single(ast::Name::bare(std::string(*qualifier))));
    if (!r) return std::nullopt;
    id = *r;
  }
  return resolver.with_schema(id, [&](const schema::Schema& s) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    if (auto t = s.get_btree_table(name)) {
      for (const auto& c : t->columns) out.push_back(alter_lower(c.name.value_or("")));
      return out;
    }
    if (auto v = s.get_view(name)) {
      for (const auto& c : v->columns) out.push_back(alter_lower(c.name.value_or("")));
      return out;
    }
    return std::nullopt;
  });
}

// The stored text of view `name` (in database `qualifier`, else `db`), or none.
std::optional<std::string> view_sql_uncached(const Resolver& resolver, uint32_t db, std::optional<std::string_view> qualifier,
                                             std::string_view name) {
  size_t id = db;
  if (qualifier) {
    auto r = resolver.resolve_database_id(ast::QualifiedName::single(ast::Name::bare(std::string(*qualifier))));
    if (!r) return std::nullopt;
    id = *r;
  }
  return resolver.with_schema(id, [&](const schema::Schema& s) -> std::optional<std::string> {
    if (s.get_btree_table(name)) return std::nullopt;
    if (auto v = s.get_view(name)) return v->sql;
    return std::nullopt;
  });
}

// The columns of a table named in stored SQL, lower-cased, from the snapshot of `db`. Answers are
// kept for the statement, so a name many FROM items name is looked up once.
util::ColumnsOf columns_from(const Resolver& resolver, uint32_t db) {
  using Answer = std::optional<std::vector<std::string>>;
  auto memo = std::make_shared<std::map<std::pair<std::string, std::string>, Answer>>();
  return [&resolver, db, memo](std::optional<std::string_view> qualifier, std::string_view name) -> Answer {
    const auto key = std::make_pair(alter_lower(qualifier.value_or("")), std::string(name));
    if (auto it = memo->find(key); it != memo->end()) return it->second;
    Answer answer = columns_uncached(resolver, db, qualifier, name);
    memo->emplace(key, answer);
    return answer;
  };
}


Result<ast::Stmt> parse_one(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return make_error(NerthError::LexerError(cmd.error()));
  if (!*cmd || !(*cmd)->is<ast::Cmd::Stmt>()) return make_error(NerthError::InternalError("stored SQL holds no statement"));
  return std::move((*cmd)->stmt());
}

// Every view and trigger of the target's database whose text names the column: its rewritten
// text when `rename` renames it; with `to_sentinel`, only whether it names the column at all.
struct Dependant {
  std::string type;
  std::string name;
  std::string sql;
};

// `objects_db`: the database whose views and triggers are rewritten (the target's own, or the
// temporary database, whose unqualified names look in the temporary database first).
Result<std::vector<Dependant>> column_dependants(const Resolver& resolver, const Target& t, std::string_view column,
                                                 const ast::Name& new_name, std::optional<uint32_t> objects_db = std::nullopt) {
  const uint32_t odb = objects_db.value_or(t.db);
  util::ColumnRename rename;
  rename.table_lower = t.lower;
  rename.from_lower = alter_lower(column);
  rename.to = new_name;
  rename.db_lower = alter_lower(t.db_name);
  for (const auto& c : t.table->columns) rename.table_columns.push_back(alter_lower(c.name.value_or("")));
  if (odb == t.db) {
    rename.columns_of = columns_from(resolver, t.db);
  } else {
    util::ColumnsOf here = columns_from(resolver, odb), there = columns_from(resolver, t.db);
    rename.columns_of = [here, there](std::optional<std::string_view> q, std::string_view name) {
      auto found = here(q, name);
      return found || q ? found : there(q, name);
    };
  }
  // A view named in FROM is looked up where its columns are: in the objects' database first, then
  // (unqualified, from the temporary database) in the target's.
  rename.view_sql_of = [&resolver, odb, tdb = t.db](std::optional<std::string_view> q, std::string_view name) {
    auto found = view_sql_uncached(resolver, odb, q, name);
    if (found || q || odb == tdb) return found;
    if (columns_uncached(resolver, odb, q, name)) return found;
    return view_sql_uncached(resolver, tdb, q, name);
  };
  struct Obj {
    std::string type, name, sql;
  };
  std::vector<Obj> objects = resolver.with_schema(odb, [](const schema::Schema& s) {
    std::vector<Obj> out;
    for (const auto& [n, v] : s.views) out.push_back({"view", v->name, v->sql});
    for (const auto& [n, list] : s.triggers)
      for (const auto& tr : list) out.push_back({"trigger", tr->name, tr->sql});
    return out;
  });
  std::sort(objects.begin(), objects.end(), [](const Obj& a, const Obj& b) { return a.name < b.name; });
  std::vector<Dependant> out;
  for (Obj& o : objects) {
    ast::Stmt stmt = TRY(parse_one(o.sql));
    if (TRY(util::rename_column_in_stmt(stmt, rename)))
      out.push_back({o.type, o.name, parser::render::to_sql(stmt)});
  }
  return out;
}

// Every table a trigger of the target's database names must exist (the altered table counts under
// its current name): a statement that would store a trigger's text again refuses a broken one.
Result<void> validate_trigger_tables(const Resolver& resolver, const Target& t) {
  struct Trig {
    std::string name, sql;
  };
  std::vector<Trig> triggers = resolver.with_schema(t.db, [](const schema::Schema& s) {
    std::vector<Trig> out;
    for (const auto& [n, list] : s.triggers)
      for (const auto& tr : list) out.push_back({tr->name, tr->sql});
    return out;
  });
  std::sort(triggers.begin(), triggers.end(), [](const Trig& a, const Trig& b) { return a.name < b.name; });
  for (const Trig& tr : triggers) {
    const ast::Stmt stmt = TRY(parse_one(tr.sql));
    for (const util::TableRef& ref : TRY(util::table_refs(stmt))) {
      size_t db = t.db;
      if (ref.db) {
        auto id = resolver.resolve_database_id(ast::QualifiedName::single(ast::Name::bare(*ref.db)));
        if (!id) return make_error(refusal(fmt::format("error in trigger {}: no such table: {}", tr.name, ref.name)));
        db = *id;
      }
      const std::string name = alter_lower(ref.name);
      if (db == t.db && name == t.lower) continue;
      const bool exists = resolver.with_schema(db, [&](const schema::Schema& s) {
        return s.get_table(name) != nullptr || s.get_view(name) != nullptr;
      });
      if (!exists) return make_error(refusal(fmt::format("error in trigger {}: no such table: {}", tr.name, ref.name)));
    }
  }
  return {};
}

// Whether `e`, an expression of the table's own definition, names the column.
Result<bool> expr_names_column(const Target& t, const ast::Expr& e, std::string_view column) {
  ast::Stmt stmt = TRY(parse_one(fmt::format("CREATE TABLE \"{}\"(x CHECK({}))", t.lower, parser::render::to_sql(e))));
  util::ColumnRename rename;
  rename.table_lower = t.lower;
  rename.from_lower = alter_lower(column);
  rename.to = ast::Name::bare("x");
  rename.db_lower = alter_lower(t.db_name);
  for (const auto& c : t.table->columns) rename.table_columns.push_back(alter_lower(c.name.value_or("")));
  return util::rename_column_in_stmt(stmt, rename);
}

// Temporary views and triggers may name a table of another database, and follow its renames.
// Their unqualified names look in the temporary database first (then main), so they are rewritten
// only when no table or view of that name in an earlier database hides the altered one. Returns
// the temporary database's schema version when its objects are to be rewritten.
// Whether the temporary database's views and triggers reach the target under its bare name (no
// table or view of that name in temp, nor in main for an attached target).
bool temp_objects_reach(const Resolver& resolver, const Target& t) {
  if (t.db == TEMP_DB_ID || !resolver.databases() || !resolver.databases()->has_temp_database()) return false;
  auto hides = [&](size_t db) {
    return resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_table(t.lower) || s.get_view(t.lower); });
  };
  return !hides(TEMP_DB_ID) && !(t.db != MAIN_DB_ID && hides(MAIN_DB_ID));
}

std::optional<uint32_t> temp_objects_follow(ProgramBuilder& program, const Resolver& resolver, const Target& t) {
  if (!temp_objects_reach(resolver, t)) return std::nullopt;
  const auto version = resolver.with_schema(TEMP_DB_ID, [](const schema::Schema& s) -> std::optional<uint32_t> {
    if (s.views.empty() && s.triggers.empty()) return std::nullopt;
    return s.schema_version;
  });
  if (version) program.begin_write_on_database(TEMP_DB_ID, *version);
  return version;
}

void emit_temp_cookie(ProgramBuilder& program, uint32_t version) {
  program.emit_insn(insn::SetCookie{.db = uint32_t(TEMP_DB_ID), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
}

// ---- RENAME TO ----

Result<void> rename_to(ProgramBuilder& program, Resolver& resolver, const Target& t, const ast::Name& new_name) {
  const std::string& to = new_name.value;
  if (util::is_reserved_object_name(to)) return make_error(refusal(fmt::format("Object name reserved for internal use: {}", to)));
  const bool clash = resolver.with_schema(t.db, [&](const schema::Schema& s) {
    if (s.get_table(to) || s.get_view(to)) return true;
    for (const auto& [name, list] : s.indexes)
      for (const auto& idx : list)
        if (eq_ignore_ascii_case(idx->name, to)) return true;
    return false;
  });
  if (clash) return make_error(refusal(fmt::format("there is already another table or index with this name: {}", to)));
  TRY(validate_trigger_tables(resolver, t));
  TRY(emit_row_function_loop(program, t, t.db, AlterTableFunc::RenameTable, {t.written, to, alter_lower(t.db_name)}));
  TRY(emit_rename_sequence_row(program, resolver, t.db, t.mvcc, t.lower, to));
  // The table backing an AUTOINCREMENT table's hidden sequence follows the table's name.
  const std::string old_backing = fmt::format("{}{}", schema::SEQUENCE_TABLE_PREFIX, schema::autoincrement_sequence_name(t.lower));
  const bool has_backing =
      resolver.with_schema(t.db, [&](const schema::Schema& s) { return s.get_btree_table(old_backing) != nullptr; });
  if (has_backing) {
    const std::string backing = fmt::format("{}{}", schema::SEQUENCE_TABLE_PREFIX, schema::autoincrement_sequence_name(to));
    const std::string sql = fmt::format(
        "CREATE TABLE \"{}\"(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max "
        "INTEGER,cycle INTEGER)",
        backing);
    TRY(emit_replacements(program, t, t.db, {Replacement{"table", old_backing, sql, backing}}));
  }
  const std::optional<uint32_t> temp = temp_objects_follow(program, resolver, t);
  if (temp)
    TRY(emit_row_function_loop(program, t, uint32_t(TEMP_DB_ID), AlterTableFunc::RenameTable,
                               {t.written, to, alter_lower(t.db_name)}));
  emit_cookie(program, t);
  program.emit_insn(insn::RenameTable{.db = t.db, .from = t.written, .to = to});
  if (temp) {
    emit_temp_cookie(program, *temp);
    // Reads the temporary database's views and triggers again (it has no table of that name).
    program.emit_insn(insn::RenameTable{.db = uint32_t(TEMP_DB_ID), .from = t.written, .to = to});
  }
  return {};
}

// A virtual table: its module renames its data first (VRename), then the schema rows follow.
// Another object of the new name is refused, so no two rows share a name.
Result<void> rename_virtual_table(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                  const std::shared_ptr<const schema::VirtualTable>& vt, const ast::Name& new_name) {
  const std::string to = alter_lower(new_name.value);
  if (util::is_reserved_object_name(to)) return make_error(refusal(fmt::format("Object name reserved for internal use: {}", to)));
  const bool clash = resolver.with_schema(t.db, [&](const schema::Schema& s) { return s.get_object_type(to).has_value(); });
  if (clash) return make_error(refusal(fmt::format("there is already another table or index with this name: {}", to)));
  CursorType ct;
  ct.kind = CursorType::Kind::VirtualTable;
  ct.other = vt;
  const CursorID cursor = program.alloc_cursor_id(std::move(ct));
  program.emit_insn(insn::VOpen{.cursor_id = cursor});
  const uint32_t r = program.alloc_register();
  program.emit_insn(insn::String8{.value = to, .dest = r});
  program.emit_insn(insn::VRename{.cursor_id = cursor, .new_name_reg = r});
  TRY(emit_row_function_loop(program, t, t.db, AlterTableFunc::RenameTable, {t.written, to, alter_lower(t.db_name)}));
  emit_cookie(program, t);
  program.emit_insn(insn::RenameTable{.db = t.db, .from = t.written, .to = to});
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

// ---- ADD COLUMN ----

// Whether a simple constant DEFAULT, converted by the column's affinity, is not of the column's
// declared type (INTEGER, INT, REAL, TEXT or BLOB; other names take any value).
bool default_type_mismatch(const schema::Column& col, const ast::Expr* def) {
  if (!def) return false;
  Result<Value> v = eval_constant_default_value(*def);
  if (!v || v->is_null()) return false;
  apply_affinity(*v, col.affinity());
  const std::string type = alter_lower(col.ty_str);
  if (type == "integer" || type == "int") {
    if (v->is_integer()) return false;
    if (!v->is_float()) return true;
    const double d = v->as_float_raw();
    return d != static_cast<double>(static_cast<int64_t>(d));
  }
  if (type == "real") return !v->is_float();
  if (type == "text") return !v->is_text();
  if (type == "blob") return !v->is_blob();
  return false;
}

// The declared type of a new or altered column: a STRICT table takes the built-in type names and
// its custom types only; a domain needs a STRICT table.
Result<void> check_declared_type(const Resolver& resolver, const Target& t, const ast::ColumnDefinition& def) {
  const std::string type = def.col_type ? def.col_type->name : std::string();
  for (const char* builtin : {"", "any", "int", "integer", "blob", "text", "real"})
    if (eq_ignore_ascii_case(type, builtin)) return {};
  const auto custom = resolver.with_schema(MAIN_DB_ID, [&](const schema::Schema& s) { return s.get_type_def_unchecked(alter_lower(type)); });
  if (!t.table->is_strict) {
    if (custom && custom->is_domain)
      return make_error(refusal(fmt::format("domain type columns require STRICT tables: {}.{}", t.written, def.col_name.value)));
    return {};
  }
  if (!custom) return make_error(refusal(fmt::format("unknown datatype for {}.{}: \"{}\"", t.written, def.col_name.value, type)));
  return {};
}

// A pass over the rows as `table` reads them (the new column's default or expression included):
// column `pos` must not be NULL when `not_null`, and its own CHECK constraints must hold.
Result<void> emit_rows_check(ProgramBuilder& program, Resolver& resolver, const Target& t,
                             const std::shared_ptr<const schema::BTreeTable>& table, size_t pos, bool not_null) {
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(table));
  program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(table->root_page), .db = t.db});
  const uint32_t rowid = program.alloc_register();
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::RowId{.cursor_id = c, .dest = rowid});
  std::vector<size_t> all;
  for (size_t i = 0; i < table->columns.size(); ++i) all.push_back(i);
  const DmlColumnContext row = TRY(emit_columns_and_dependencies(program, table, c, rowid, all, resolver));
  TRY(check_registers(program));
  const schema::Column& col = table->columns[pos];
  if (not_null) {
    const BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = row.to_column_reg(pos), .target_pc = ok});
    program.emit_insn(insn::Halt{.err_code = 1299, .description = fmt::format("{}.{}", table->name, col.name.value_or("")),
                                 .on_error = std::nullopt, .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(ok);
  }
  std::vector<schema::CheckConstraint> checks;
  for (const auto& check : table->check_constraints)
    if (check.column && eq_ignore_ascii_case(*check.column, col.name.value_or(""))) checks.push_back(check);
  std::vector<std::pair<std::string, uint32_t>> columns;
  for (size_t i = 0; i < table->columns.size(); ++i)
    columns.emplace_back(table->columns[i].name.value_or(""), row.to_column_reg(i));
  const BranchOffset ignore = program.allocate_label();
  TRY(emit_check_constraints(program, checks, resolver, table->name, rowid, columns, false, std::nullopt, ignore, nullptr));
  program.preassign_label_to_next_insn(ignore);
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

bool is_constant_default(const ast::Expr& e) {
  using E = ast::Expr;
  if (const auto* p = e.get_if<E::Parenthesized>()) return p->exprs.size() == 1 && is_constant_default(p->exprs[0]);
  if (const auto* l = e.get_if<E::Literal>()) {
    using K = ast::Literal::Kind;
    return l->kind != K::CurrentDate && l->kind != K::CurrentTime && l->kind != K::CurrentTimestamp;
  }
  if (e.is<E::Id>() || e.is<E::Name>()) return true;
  if (const auto* u = e.get_if<E::Unary>())
    return (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive) && u->expr->is<E::Literal>();
  return false;
}

bool is_null_default(const ast::Expr& e) {
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>()) return p->exprs.size() == 1 && is_null_default(p->exprs[0]);
  const auto* l = e.get_if<ast::Literal>();
  return l && l->kind == ast::Literal::Kind::Null;
}

Result<void> add_column(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                        const Target& t, const ast::ColumnDefinition& def) {
  const std::string& name = def.col_name.value;
  if (name.empty()) return make_error(refusal("column name is missing in ALTER TABLE ADD COLUMN"));
  if (t.table->get_column(name)) return make_error(refusal(fmt::format("duplicate column name: {}", name)));
  TRY(check_declared_type(resolver, t, def));
  const ast::Expr* default_expr = nullptr;
  bool not_null = false, references = false;
  for (const auto& nc : def.constraints) {
    const auto& c = nc.constraint;
    using C = ast::ColumnConstraint;
    if (c.is<C::PrimaryKey>()) return make_error(refusal("Cannot add a PRIMARY KEY column"));
    if (c.is<C::Unique>()) return make_error(refusal("Cannot add a UNIQUE column"));
    if (const auto* g = c.get_if<C::Generated>(); g && g->typ == ast::GeneratedColumnType::Stored)
      return make_error(refusal("cannot add a STORED column"));
    if (const auto* d = c.get_if<C::Default>()) default_expr = &d->expr;
    if (const auto* nn = c.get_if<C::NotNull>(); nn && !nn->nullable) not_null = true;
    if (const auto* fk = c.get_if<C::ForeignKey>()) {
      references = true;
      if (fk->clause.columns.size() > 1)
        return make_error(refusal(fmt::format("foreign key on {} should reference only one column of table {}", name,
                                              fk->clause.tbl_name.value)));
    }
  }
  // The new definition must make a valid table with the others.
  ast::Stmt stmt = TRY(parse_one(t.table->to_sql()));
  auto& body = *stmt.get_if<ast::Stmt::CreateTable>()->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  body.columns.push_back(def);
  // Its CHECK and DEFAULT expressions are judged as CREATE TABLE judges them.
  TRY(ddl::validate_table_expressions(body, t.table->name, t.table->is_strict, resolver));
  auto checked = schema::BTreeTable::from_sql(parser::render::to_sql(stmt), t.table->root_page);
  if (!checked) return make_error(std::move(checked).error());
  if (references && connection.counters && connection.counters->foreign_keys_enabled && default_expr && !is_null_default(*default_expr))
    return make_error(refusal("Cannot add a REFERENCES column with non-NULL default value"));
  bool generated = false, has_check = false;
  for (const auto& nc : def.constraints) {
    generated = generated || nc.constraint.is<ast::ColumnConstraint::Generated>();
    has_check = has_check || nc.constraint.is<ast::ColumnConstraint::Check>();
  }
  if (generated && !resolver.with_schema(t.db, [](const schema::Schema& s) { return s.generated_columns_enabled; }))
    return make_error(refusal("Generated columns require --experimental-generated-columns flag"));
  if (generated) {
    // A virtual column's value is computed from each row: its NOT NULL and CHECK are tested on
    // every row.
    if (not_null || has_check) {
      auto with_column = std::make_shared<schema::BTreeTable>(std::move(*checked));
      TRY(emit_rows_check(program, resolver, t, with_column, with_column->columns.size() - 1, not_null));
      checked = *with_column;
    }
  } else if (not_null && (!default_expr || is_null_default(*default_expr))) {
    emit_nonempty_guard(program, t, "Cannot add a NOT NULL column with default value NULL");
  } else if (default_expr && !is_constant_default(*default_expr)) {
    emit_nonempty_guard(program, t, "Cannot add a column with non-constant default");
  } else if (default_type_mismatch(checked->columns.back(), default_expr)) {
    emit_nonempty_guard(program, t, "type mismatch on DEFAULT");
  } else if (has_check && default_expr && !is_null_default(*default_expr)) {
    // Every existing row takes the default: its CHECK is tested on the rows as they will read.
    auto with_column = std::make_shared<schema::BTreeTable>(std::move(*checked));
    TRY(emit_rows_check(program, resolver, t, with_column, with_column->columns.size() - 1, false));
    checked = *with_column;
  }
  TRY(emit_row_function_loop(program, t, t.db, AlterTableFunc::AlterColumn,
                             {t.written, std::nullopt, parser::render::to_sql(def)}));
  emit_cookie(program, t);
  auto column = std::make_shared<const schema::Column>(checked->columns.back());
  program.emit_insn(insn::AddColumn{.db = t.db, .table = t.written, .column = column, .check_constraints = nullptr,
                                    .foreign_keys = nullptr});
  return {};
}

// ---- DROP COLUMN ----


Result<void> drop_column(ProgramBuilder& program, Resolver& resolver, const Target& t, const ast::Name& column) {
  const schema::BTreeTable& table = *t.table;
  const std::string& name = column.value;
  if (table.columns.size() == 1)
    return make_error(refusal(fmt::format("cannot drop column \"{}\": no other columns exist", name)));
  auto found = table.get_column(name);
  if (!found) return make_error(refusal(fmt::format("no such column: \"{}\"", name)));
  const size_t pos = found->first;
  const schema::Column& col = *found->second;
  const std::string col_lower = alter_lower(name);
  if (col.primary_key() || col.is_rowid_alias())
    return make_error(refusal(fmt::format("cannot drop column \"{}\": PRIMARY KEY", name)));
  bool unique = col.unique();
  for (const auto& set : table.unique_sets)
    for (const auto& [c, order] : set.columns)
      if (eq_ignore_ascii_case(c, name)) unique = true;
  if (unique) return make_error(refusal(fmt::format("cannot drop column \"{}\": UNIQUE", name)));
  if (!table.has_rowid) return make_error(refusal("cannot drop a column of a WITHOUT ROWID table"));
  const auto indexes = resolver.with_schema(t.db, [&](const schema::Schema& s) { return s.get_indices(t.lower); });
  for (const auto& idx : indexes) {
    for (size_t i = 0; i < idx->columns.size(); ++i)
      if (idx->columns[i].pos_in_table == pos)
        return make_error(refusal(fmt::format(
            "cannot drop column \"{}\": it is referenced in the index {}; position in index is {}, position in table is {}",
            name, idx->name, i, pos)));
    for (const auto& ic : idx->columns)
      if (ic.expr && TRY(expr_names_column(t, *ic.expr, name)))
        return make_error(refusal(fmt::format("error in index {} after drop column: no such column: {}", idx->name, name)));
    if (idx->where_clause && TRY(expr_names_column(t, *idx->where_clause, name)))
      return make_error(refusal(fmt::format("cannot drop column \"{}\": indexed", name)));
  }
  // Every remaining CHECK, whichever column declares it, must not name the column.
  for (const auto& check : table.check_constraints) {
    if (check.column && eq_ignore_ascii_case(*check.column, name)) continue;
    if (TRY(expr_names_column(t, check.expr, name)))
      return make_error(refusal(fmt::format("error in table {} after drop column: no such column: {}", t.written, name)));
  }
  for (const auto& fk : table.foreign_keys)
    for (const auto& c : fk->child_columns)
      if (eq_ignore_ascii_case(c, name))
        return make_error(refusal(fmt::format(
            "error in table {} after drop column: unknown column \"{}\" in foreign key definition", t.written, name)));
  bool other_stored = false;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i == pos) continue;
    const schema::Column& c = table.columns[i];
    if (!c.is_generated()) other_stored = true;
    if (c.is_generated() && TRY(expr_names_column(t, c.generated_type.virtual_->expr, name)))
      return make_error(refusal(fmt::format("error in table {} after drop column: no such column: {}", t.written, name)));
  }
  if (!other_stored)
    return make_error(refusal(fmt::format("error in table {} after drop column: must have at least one non-generated column",
                                          t.written)));
  TRY(validate_trigger_tables(resolver, t));
  for (const Dependant& d : TRY(column_dependants(resolver, t, col_lower, ast::Name::bare("x"))))
    return make_error(refusal(fmt::format("error in {} {} after drop column: no such column: {}", d.type, d.name, name)));
  // The temporary database's views and triggers may read the column too.
  if (temp_objects_reach(resolver, t))
    for (const Dependant& d : TRY(column_dependants(resolver, t, col_lower, ast::Name::bare("x"), uint32_t(TEMP_DB_ID))))
      return make_error(refusal(fmt::format("error in {} {} after drop column: no such column: {}", d.type, d.name, name)));

  TRY(emit_row_function_loop(program, t, t.db, AlterTableFunc::AlterColumn, {t.written, name, std::nullopt}));
  if (!col.is_generated()) {
    // Every row gets the record of the remaining stored columns.
    const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
    program.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(table.root_page), .db = t.db});
    std::vector<std::pair<uint32_t, const schema::Column*>> sources;  // record slot in the old row, column
    uint32_t slot = 0;
    std::string affinities;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const schema::Column& cc = table.columns[i];
      if (cc.is_generated()) continue;
      if (i != pos) {
        sources.emplace_back(slot, &cc);
        affinities += char(cc.affinity_with_strict(table.is_strict));
      }
      ++slot;
    }
    const uint32_t rowid = program.alloc_register();
    const uint32_t row = program.alloc_registers(uint32_t(sources.size()));
    const uint32_t record = program.alloc_register();
    TRY(check_registers(program));
    const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::RowId{.cursor_id = c, .dest = rowid});
    for (size_t i = 0; i < sources.size(); ++i) {
      const schema::Column& cc = *sources[i].second;
      std::optional<Value> def = default_value_of(cc, table.is_strict);
      program.emit_insn(insn::Column{.cursor_id = c, .column = sources[i].first, .dest = row + uint32_t(i), .default_ = def});
    }
    TRY(program.emit_make_record(row, uint32_t(sources.size()), record));
    replace_row(program, c, rowid, record, t.lower, t.mvcc);
    program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
    program.preassign_label_to_next_insn(end);
    (void)affinities;
  }
  emit_cookie(program, t);
  program.emit_insn(insn::DropColumn{.db = t.db, .table = t.written, .column_index = uint32_t(pos)});
  return {};
}

// ---- RENAME COLUMN ----

Result<void> rename_column(ProgramBuilder& program, Resolver& resolver, const Target& t, const ast::Name& old,
                           const ast::Name& new_name) {
  auto found = t.table->get_column(old.value);
  if (!found) return make_error(refusal(fmt::format("no such column: \"{}\"", old.value)));
  if (t.table->get_column(new_name.value)) return make_error(refusal(fmt::format("duplicate column name: \"{}\"", new_name.value)));
  TRY(validate_trigger_tables(resolver, t));
  std::vector<Replacement> replacements;
  for (Dependant& d : TRY(column_dependants(resolver, t, old.value, new_name)))
    replacements.push_back({std::move(d.type), std::move(d.name), std::move(d.sql)});
  std::vector<Replacement> temp_replacements;
  const std::optional<uint32_t> temp = temp_objects_follow(program, resolver, t);
  if (temp)
    for (Dependant& d : TRY(column_dependants(resolver, t, old.value, new_name, uint32_t(TEMP_DB_ID))))
      temp_replacements.push_back({std::move(d.type), std::move(d.name), std::move(d.sql)});
  TRY(emit_row_function_loop(program, t, t.db, AlterTableFunc::RenameColumn, {t.written, old.value, new_name.as_ident()}));
  TRY(emit_replacements(program, t, t.db, replacements));
  TRY(emit_replacements(program, t, uint32_t(TEMP_DB_ID), temp_replacements));
  emit_cookie(program, t);
  program.emit_insn(insn::AlterColumn{.db = t.db, .table = t.written, .column_index = uint32_t(found->first),
                                      .definition = nullptr, .rename = true});
  if (!temp_replacements.empty()) {
    emit_temp_cookie(program, *temp);
    // Reads the temporary database's views and triggers again.
    program.emit_insn(insn::AlterColumn{.db = uint32_t(TEMP_DB_ID), .table = t.written, .column_index = uint32_t(found->first),
                                        .definition = nullptr, .rename = true});
  }
  return {};
}

// ---- ALTER COLUMN ----

// The table text with column `pos` replaced by `def`, which keeps the column's PRIMARY KEY and
// UNIQUE constraints; fails as CREATE TABLE would on that text.
Result<schema::BTreeTable> altered_table(const Target& t, size_t pos, const ast::ColumnDefinition& def) {
  ast::Stmt stmt = TRY(parse_one(t.table->to_sql()));
  auto& body = *stmt.get_if<ast::Stmt::CreateTable>()->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  if (pos >= body.columns.size()) return make_error(NerthError::InternalError("ALTER COLUMN: column out of range"));
  ast::ColumnDefinition replacement = def;
  for (auto nc : body.columns[pos].constraints) {
    if (auto* pk = nc.constraint.get_if<ast::ColumnConstraint::PrimaryKey>()) {
      // AUTOINCREMENT belongs to an INTEGER PRIMARY KEY only.
      if (!def.col_type || !eq_ignore_ascii_case(def.col_type->name, "integer")) pk->auto_increment = false;
      replacement.constraints.push_back(std::move(nc));
    } else if (nc.constraint.is<ast::ColumnConstraint::Unique>()) {
      replacement.constraints.push_back(std::move(nc));
    }
  }
  body.columns[pos] = std::move(replacement);
  // Keys and checks written at table level name the column by its old name.
  util::ColumnRename rename;
  rename.table_lower = t.lower;
  rename.from_lower = alter_lower(t.table->columns[pos].name.value_or(""));
  rename.to = def.col_name;
  rename.db_lower = alter_lower(t.db_name);
  for (const auto& c : t.table->columns) rename.table_columns.push_back(alter_lower(c.name.value_or("")));
  body.columns[pos].col_name = ast::Name::bare(rename.from_lower);
  TRY(util::rename_column_in_stmt(stmt, rename));
  auto built = schema::BTreeTable::from_sql(parser::render::to_sql(stmt), t.table->root_page);
  if (!built) return make_error(std::move(built).error());
  return std::move(*built);
}

// One pass over the table's rows: the altered column takes its new affinity, its NOT NULL and
// CHECK constraints are tested, and with `write` every row is stored again in the new layout.
Result<void> emit_altered_rows_pass(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                    const Target& t, const std::shared_ptr<const schema::BTreeTable>& altered,
                                    size_t pos, bool write) {
  const CursorID c = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  if (write)
    program.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t.table->root_page), .db = t.db});
  else
    program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t.table->root_page), .db = t.db});
  const uint32_t rowid = program.alloc_register();
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::RowId{.cursor_id = c, .dest = rowid});
  std::vector<size_t> all;
  for (size_t i = 0; i < t.table->columns.size(); ++i) all.push_back(i);
  const DmlColumnContext row = TRY(emit_columns_and_dependencies(program, t.table, c, rowid, all, resolver));
  // The new row image, in consecutive registers.
  const uint32_t n = uint32_t(altered->columns.size());
  const uint32_t image = program.alloc_registers(n);
  const uint32_t record = program.alloc_register();
  TRY(check_registers(program));
  for (uint32_t i = 0; i < n; ++i)
    program.emit_insn(insn::Copy{.src_reg = row.to_column_reg(i), .dst_reg = image + i, .extra_amount = 0});
  const schema::Column& col = altered->columns[pos];
  program.emit_column_affinity(image + uint32_t(pos), col.affinity_with_strict(altered->is_strict));
  if (!write) {
    if (col.notnull()) {
      const BranchOffset ok = program.allocate_label();
      program.emit_insn(insn::NotNull{.reg = image + uint32_t(pos), .target_pc = ok});
      // A constraint failure, reported as every NOT NULL failure is.
      program.emit_insn(insn::Halt{.err_code = 1299,
                                   .description = fmt::format("{}.{}", altered->name, col.name.value_or("")),
                                   .on_error = std::nullopt, .description_reg = std::nullopt});
      program.preassign_label_to_next_insn(ok);
    }
    std::vector<schema::CheckConstraint> checks;
    for (const auto& check : altered->check_constraints)
      if (check.column && eq_ignore_ascii_case(*check.column, col.name.value_or(""))) checks.push_back(check);
    std::vector<std::pair<std::string, uint32_t>> columns;
    for (uint32_t i = 0; i < n; ++i) columns.emplace_back(altered->columns[i].name.value_or(""), image + i);
    const BranchOffset ignore = program.allocate_label();
    TRY(emit_check_constraints(program, checks, resolver, altered->name, rowid, columns, false, std::nullopt, ignore,
                               nullptr));
    program.preassign_label_to_next_insn(ignore);
  } else {
    std::vector<uint32_t> stored;
    for (uint32_t i = 0; i < n; ++i)
      if (!altered->columns[i].is_generated()) stored.push_back(image + i);
    const uint32_t packed = program.alloc_registers(uint32_t(stored.size()));
    TRY(check_registers(program));
    for (size_t i = 0; i < stored.size(); ++i)
      program.emit_insn(insn::Copy{.src_reg = stored[i], .dst_reg = packed + uint32_t(i), .extra_amount = 0});
    // The rowid alias is stored as NULL.
    if (auto alias = altered->rowid_alias_position()) {
      uint32_t slot = 0;
      for (size_t i = 0; i < *alias; ++i)
        if (!altered->columns[i].is_generated()) ++slot;
      program.emit_insn(insn::Null{.dest = packed + slot, .dest_end = std::nullopt});
    }
    TRY(emit_make_record(program, altered->columns, packed, record, altered->is_strict));
    replace_row(program, c, rowid, record, t.lower, connection.has_mv_store);
  }
  program.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

// The automatic index rows of the table (type "index", no SQL, the table's name with ASCII case
// folded) leave sqlite_schema; their B-trees stay.
void emit_delete_automatic_index_rows(ProgramBuilder& program, CursorID sc, std::string_view table) {
  const uint32_t want = program.alloc_registers(2), row = program.alloc_registers(3);
  program.emit_insn(insn::String8{.value = "index", .dest = want});
  program.emit_insn(insn::String8{.value = std::string(table), .dest = want + 1});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 0, .dest = row, .default_ = std::nullopt});
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 2, .dest = row + 1, .default_ = std::nullopt});
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 4, .dest = row + 2, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = row, .rhs = want, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = row + 1, .rhs = want + 1, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::NotNull{.reg = row + 2, .target_pc = skip});
  program.emit_insn(insn::Delete{.cursor_id = sc, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

// A column stopped being the rowid alias but keeps its PRIMARY KEY: the key gets a B-tree of its
// own, filled from the rows. Automatic indexes are numbered in the order the table declares its
// key sets, and the key now takes a number too, so the rows of the table's other automatic
// indexes are written again under their new numbers (their B-trees are unchanged).
Result<void> emit_primary_key_index(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                    const std::shared_ptr<const schema::BTreeTable>& altered) {
  const auto old_indexes = resolver.with_schema(t.db, [&](const schema::Schema& s) { return s.get_indices(t.lower); });
  // The existing automatic index of a UNIQUE set: the one over the same columns.
  auto existing = [&](const schema::UniqueSet& set) -> std::shared_ptr<const schema::Index> {
    for (const auto& idx : old_indexes) {
      if (!starts_with_ignore_ascii_case(idx->name, "sqlite_autoindex_") || idx->columns.size() != set.columns.size()) continue;
      bool same = true;
      for (size_t i = 0; i < set.columns.size() && same; ++i)
        same = eq_ignore_ascii_case(idx->columns[i].name, set.columns[i].first);
      if (same) return idx;
    }
    return nullptr;
  };
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = t.db});
  emit_delete_automatic_index_rows(program, sc, t.lower);
  size_t number = 0;
  for (const schema::UniqueSet& set : altered->unique_sets) {
    const std::string name = fmt::format("sqlite_autoindex_{}_{}", altered->name, ++number);
    const uint32_t root = program.alloc_register();
    if (!set.is_primary_key) {
      const auto idx = existing(set);
      if (!idx) return make_error(NerthError::InternalError("ALTER COLUMN: an automatic index went missing"));
      program.emit_insn(insn::Integer{.value = idx->root_page, .dest = root});
      TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Index, name, altered->name, root, std::nullopt));
      continue;
    }
    program.emit_insn(insn::CreateBtree{.db = t.db, .root = root, .flags = 2});
    TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Index, name, altered->name, root, std::nullopt));
    auto built = TRY(schema::Index::automatic_from_primary_key(*altered, name, 0, altered->primary_key_columns.size(),
                                                              set.conflict_clause, set.collations));
    // A file that predates descending keys builds every key ascending.
    if (!resolver.with_schema(t.db, [](const schema::Schema& s) { return s.descending_keys; }))
      for (schema::IndexColumn& c : built.columns) c.order = schema::SortOrder::Asc;
    const auto index = std::make_shared<const schema::Index>(std::move(built));
    const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(index));
    TRY(ddl::emit_refill_index(program, resolver, t.db, altered, index, ic, RegisterOrLiteral::Register(root), std::nullopt));
  }
  return {};
}

Result<void> alter_column(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                          const Target& t, const ast::Name& old, const ast::ColumnDefinition& def) {
  auto found = t.table->get_column(old.value);
  if (!found) return make_error(refusal(fmt::format("no such column: \"{}\"", old.value)));
  const size_t pos = found->first;
  const schema::Column& before = *found->second;
  if (t.table->get_column(def.col_name.value))
    return make_error(refusal(fmt::format("duplicate column name: \"{}\"", def.col_name.value)));
  for (const auto& nc : def.constraints) {
    if (nc.constraint.is<ast::ColumnConstraint::PrimaryKey>()) return make_error(refusal("PRIMARY KEY constraint cannot be altered"));
    if (nc.constraint.is<ast::ColumnConstraint::Unique>()) return make_error(refusal("UNIQUE constraint cannot be altered"));
    if (const auto* g = nc.constraint.get_if<ast::ColumnConstraint::Generated>();
        g && g->typ == ast::GeneratedColumnType::Stored)
      return make_error(refusal("cannot add a STORED column"));
  }
  if (!t.table->has_rowid) return make_error(refusal("cannot alter a column of a WITHOUT ROWID table"));
  TRY(check_declared_type(resolver, t, def));
  auto built = std::make_shared<schema::BTreeTable>(TRY(altered_table(t, pos, def)));
  const schema::Column& after = built->columns[pos];
  if (!before.is_rowid_alias() && after.is_rowid_alias())
    return make_error(refusal(fmt::format("cannot make column \"{}\" the rowid alias", old.value)));
  // A column that stops being the rowid alias keeps its PRIMARY KEY: the rowids become its stored
  // values and the key gets the automatic index the table now needs, numbered 1.
  const bool leaves_alias = before.is_rowid_alias() && !after.is_rowid_alias();
  if (before.is_generated() != after.is_generated())
    return make_error(refusal(fmt::format("cannot change whether column \"{}\" is generated", old.value)));
  bool any_stored = false;
  for (const auto& c : built->columns) any_stored = any_stored || !c.is_generated();
  if (!any_stored) return make_error(refusal("must have at least one non-generated column"));
  const std::shared_ptr<const schema::BTreeTable> altered = built;
  const bool affinity_changed =
      before.affinity_with_strict(t.table->is_strict) != after.affinity_with_strict(altered->is_strict);
  const bool collation_changed = before.collation() != after.collation();
  std::vector<Replacement> replacements;
  for (Dependant& d : TRY(column_dependants(resolver, t, old.value, def.col_name)))
    replacements.push_back({std::move(d.type), std::move(d.name), std::move(d.sql)});

  // Every row must satisfy the new definition before anything is written.
  if (!after.is_generated()) TRY(emit_altered_rows_pass(program, resolver, connection, t, altered, pos, false));
  TRY(emit_row_function_loop(program, t, t.db, AlterTableFunc::AlterColumn,
                             {t.written, old.value, parser::render::to_sql(def)}));
  TRY(emit_replacements(program, t, t.db, replacements));
  if ((affinity_changed || leaves_alias) && !after.is_generated())
    TRY(emit_altered_rows_pass(program, resolver, connection, t, altered, pos, true));
  if (leaves_alias) TRY(emit_primary_key_index(program, resolver, t, altered));
  if (affinity_changed || collation_changed) {
    // Index keys compare under the column's affinity and collation: every index over the column
    // is built again.
    const auto indexes = resolver.with_schema(t.db, [&](const schema::Schema& s) { return s.get_indices(t.lower); });
    for (const auto& idx : indexes) {
      bool uses = false;
      auto rebuilt = std::make_shared<schema::Index>(*idx);
      for (auto& ic : rebuilt->columns) {
        if (ic.pos_in_table != pos || ic.expr) continue;
        uses = true;
        ic.name = after.name.value_or(ic.name);
        if (ic.collation == before.declared_collation()) ic.collation = after.declared_collation();
      }
      if (!uses) continue;
      const std::shared_ptr<const schema::Index> index = rebuilt;
      const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(index));
      TRY(ddl::emit_refill_index(program, resolver, t.db, altered, index, ic, RegisterOrLiteral::Literal(index->root_page),
                                 index->root_page));
    }
  }
  if (t.table->has_autoincrement && !altered->has_autoincrement) {
    const int64_t root = resolver.with_schema(t.db, [](const schema::Schema& s) -> int64_t {
      auto seq = s.get_btree_table("sqlite_sequence");
      return seq ? seq->root_page : 0;
    });
    if (root != 0) {
      const CursorID qc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
      program.emit_insn(insn::OpenWrite{.cursor_id = qc, .root_page = RegisterOrLiteral::Literal(root), .db = t.db});
      emit_delete_sequence_rows(program, qc, t.lower);
    }
  }
  emit_cookie(program, t);
  program.emit_insn(insn::AlterColumn{.db = t.db, .table = t.written, .column_index = uint32_t(pos),
                                      .definition = std::make_shared<const schema::Column>(after), .rename = false});
  return {};
}

Result<TranslateOutcome> translate_alter_table(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                               const CompilerConnection& connection, std::string_view input) {
  ast::AlterTable alter = std::move(*stmt.get_if<ast::AlterTable>());
  Target t;
  t.written = alter.name.name.value;
  t.lower = alter_lower(t.written);
  const size_t db = alter.name.db_name ? TRY(resolver.resolve_database_id(alter.name))
                                       : TRY(resolver.resolve_existing_table_database_id(t.written));
  t.db = uint32_t(db);
  auto db_name = resolver.get_database_name_by_index(db);
  if (!db_name) return make_error(NerthError::InternalError(fmt::format("unknown database id {} during ALTER TABLE", db)));
  t.db_name = *db_name;
  t.version = resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
  t.mvcc = connection.has_mv_store;
  program.begin_write_on_database(t.db, t.version);
  if (t.db != MAIN_DB_ID && !program.write_databases().contains(MAIN_DB_ID)) program.begin_write_on_database(MAIN_DB_ID, 0);

  if (schema::Schema::is_system_table(t.written))
    return make_error(refusal(fmt::format("table {} may not be modified", t.written)));
  const bool is_view = resolver.with_schema(db, [&](const schema::Schema& s) {
    return s.get_view(t.lower) != nullptr || s.get_materialized_view(t.lower) != nullptr;
  });
  if (is_view) return make_error(refusal(fmt::format("view {} may not be altered", t.written)));
  auto table = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_table(t.lower); });
  if (!table) return make_error(refusal(fmt::format("no such table: {}", t.written)));
  const schema::BTreeTable* btree = table->as_btree();
  using B = ast::AlterTableBody;
  if (const auto* vt = std::get_if<1>(&table->node); vt && *vt && alter.body.is<B::RenameTo>()) {
    TRY(rename_virtual_table(program, resolver, t, *vt, alter.body.get_if<B::RenameTo>()->name));
    return TranslateOutcome{};
  }
  if (!btree) return make_error(refusal("ALTER TABLE is only supported for BTree tables"));
  t.table = std::make_shared<const schema::BTreeTable>(*btree);
  const std::optional<dml::Capture> capture = TRY(ddl::open_schema_capture(program, resolver, connection));
  if (capture) {
    t.capture = &*capture;
    t.statement = std::string(input);
  }

  if (auto* r = alter.body.get_if<B::RenameTo>()) TRY(rename_to(program, resolver, t, r->name));
  else if (auto* a = alter.body.get_if<B::AddColumn>()) TRY(add_column(program, resolver, connection, t, a->definition));
  else if (auto* d = alter.body.get_if<B::DropColumn>()) TRY(drop_column(program, resolver, t, d->name));
  else if (auto* rc = alter.body.get_if<B::RenameColumn>()) TRY(rename_column(program, resolver, t, rc->old, rc->new_));
  else if (auto* ac = alter.body.get_if<B::AlterColumn>()) TRY(alter_column(program, resolver, connection, t, ac->old, ac->new_));
  if (capture) TRY(dml::emit_capture_autocommit_commit(program, *capture));
  return TranslateOutcome{};
}

}  // namespace

void register_translators(StatementTranslators& t) { t.set<ast::AlterTable>(translate_alter_table); }

}  // namespace vantu::core::alter
