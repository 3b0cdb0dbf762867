// CREATE TABLE, DROP TABLE and DROP INDEX, and the insertion of one sqlite_schema row that every
// CREATE statement shares.
//
// Automatic indexes are numbered in the order the table declares its PRIMARY KEY and UNIQUE sets
// (an INTEGER PRIMARY KEY needs none; the key of a WITHOUT ROWID table takes a number but lives in
// the table's own tree), the order the schema loader pairs them back and the order SQLite writes.
// DROP finds its schema rows by name with ASCII case folded, so objects whose rows another tool
// wrote with capitals go too.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "engine/schema/schema.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/ddl/check.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/ddl/index_method.hpp"
#include "engine/translate/ddl/sequence.hpp"
#include "engine/translate/ddl/vtab.hpp"
#include "engine/translate/dml/capture.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/translate/view/materialized.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

void register_transaction_translators(StatementTranslators& t);
void register_pragma_translator(StatementTranslators& t);
void register_index_translators(StatementTranslators& t);
void register_attach_translators(StatementTranslators& t);
void register_analyze_translator(StatementTranslators& t);
void register_vacuum_translator(StatementTranslators& t);

namespace {

NerthError schema_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

// The change-capture version table: one row per capture table, keyed by its name.
constexpr std::string_view kCaptureVersionTable = "vantu_cdc_version";

const char* kind_text(SchemaRowKind k) {
  switch (k) {
    case SchemaRowKind::Table: return "table";
    case SchemaRowKind::Index: return "index";
    case SchemaRowKind::View: return "view";
    case SchemaRowKind::Trigger: return "trigger";
  }
  return "table";
}

uint32_t schema_version_of(const Resolver& resolver, size_t db) {
  return resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
}

// The B-trees the table's key sets need, one entry per automatic index name in numbering order:
// true when the set gets a tree of its own.
struct AutoIndexSlot {
  bool own_tree = true;
};

Result<std::vector<AutoIndexSlot>> automatic_index_slots(const schema::BTreeTable& table) {
  std::vector<AutoIndexSlot> slots;
  for (const schema::UniqueSet& set : table.unique_sets) {
    if (set.is_primary_key && set.columns.size() == 1 && table.has_rowid) {
      auto col = table.get_column(set.columns[0].first);
      if (!col) return make_error(schema_refusal(fmt::format("Column {} not found in table {}", set.columns[0].first, table.name)));
      if (col->second->is_rowid_alias()) continue;
    }
    slots.push_back({.own_tree = !(set.is_primary_key && !table.has_rowid)});
  }
  return slots;
}

// CREATE TABLE ... AS SELECT: the query, planned to fill an ephemeral table, and the column list
// its result columns give the new table.
struct CtasSource {
  std::optional<plan::Plan> plan;
  CursorID rows = 0;
  std::string sql;
  ast::CreateTableBody body;
};

Result<CtasSource> plan_ctas(const ast::Name& table_name, ast::Select select, Resolver& resolver, ProgramBuilder& program,
                             const CompilerConnection& connection) {
  CtasSource out;
  out.rows = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  auto scratch = std::make_shared<schema::BTreeTable>();
  ++program.nesting_depth;
  auto planned = plan::prepare_select_plan(
      std::move(select), resolver, program, {},
      plan::QueryDestination{plan::QueryDestination::EphemeralTable{out.rows, scratch, plan::EphemeralRowidMode::Auto}},
      connection);
  --program.nesting_depth;
  out.plan = TRY(std::move(planned));
  const std::vector<const plan::SelectPlan*> members = out.plan->select_members();
  if (members.empty()) return make_error(schema_refusal("unexpected plan type for CTAS"));
  const plan::SelectPlan& first = *members.front();
  // Repeated names become name:1, name:2, ... in result order.
  std::map<std::string, size_t> seen;
  std::string columns;
  for (size_t i = 0; i < first.result_columns.size(); ++i) {
    const plan::ResultSetColumn& rc = first.result_columns[i];
    std::string name = rc.name_or_expr(first.table_references);
    auto [it, fresh] = seen.try_emplace(normalized_name(name), 1);
    if (!fresh) name = fmt::format("{}:{}", name, it->second++);
    // A compound's first SELECT decides the declared types, as in SQLite.
    const Affinity affinity = get_expr_affinity_info(rc.expr, &first.table_references, &resolver).affinity;
    const char* type = affinity == Affinity::Text      ? " TEXT"
                       : affinity == Affinity::Numeric ? " NUM"
                       : affinity == Affinity::Integer ? " INT"
                       : affinity == Affinity::Real    ? " REAL"
                                                       : "";
    columns += (i ? "," : "") + util::quote_identifier(name) + type;
  }
  out.sql = fmt::format("CREATE TABLE {}({})", table_name.as_ident(), columns);
  parser::Parser parser(out.sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return make_error(NerthError::LexerError(cmd.error()));
  const auto* create = *cmd ? (**cmd).stmt().get_if<ast::Stmt::CreateTable>() : nullptr;
  if (!create) return make_error(NerthError::InternalError("CTAS: the derived table text is not a CREATE TABLE"));
  out.body = create->body;
  return out;
}

// Fills the new table (root page in `root`) with the query's rows, numbered from 1.
Result<void> emit_ctas_rows(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                            CtasSource& source, uint32_t root, size_t db, const std::string& name) {
  program.emit_insn(insn::OpenEphemeral{.cursor_id = source.rows, .is_table = true});
  // The query's columns are the new table's, not the statement's: CREATE TABLE AS returns none.
  const size_t columns_before = program.result_column_count();
  ++program.nesting_depth;
  auto emitted = plan::emit_select_plan(std::move(*source.plan), resolver, program, connection);
  --program.nesting_depth;
  program.truncate_result_columns(columns_before);
  TRY(std::move(emitted));
  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Register(root), .db = uint32_t(db)});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  const uint32_t record = program.alloc_register(), rowid = program.alloc_register();
  program.emit_insn(insn::Rewind{.cursor_id = source.rows, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::RowData{.cursor_id = source.rows, .dest = record});
  program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = rowid, .prev_largest_reg = 0});
  // As the schema row below, the copied rows leave last_insert_rowid and the change counts as they were.
  program.emit_insn(insn::Insert{.cursor = tc, .key_reg = rowid, .record_reg = record,
                                 .flag = InsertFlags(InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount),
                                 .table_name = name});
  program.emit_insn(insn::Next{.cursor_id = source.rows, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = tc});
  program.emit_insn(insn::Close{.cursor_id = source.rows});
  return {};
}

Result<TranslateOutcome> translate_create_table(ast::Stmt::CreateTable&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                const CompilerConnection& connection) {
  std::optional<CtasSource> ctas;
  if (auto* as = std::get_if<ast::CreateTableBody::AsSelect>(&stmt.body.node)) {
    ctas = TRY(plan_ctas(stmt.tbl_name.name, std::move(as->select), resolver, program, connection));
    stmt.body = ctas->body;
  }
  auto* cols = std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&stmt.body.node);
  if (!cols) return make_error(schema_refusal("CREATE TABLE AS SELECT is not supported"));
  const size_t db = stmt.temporary ? 1 : TRY(resolver.resolve_database_id(stmt.tbl_name));
  const uint32_t version = schema_version_of(resolver, db);
  program.begin_write_on_database(uint32_t(db), version);
  // Stored as typed, as SQLite stores it; every lookup folds ASCII case.
  const std::string name = stmt.tbl_name.name.value;
  const std::string lower = normalized_name(name);  // the name messages give

  for (size_t i = 0; i < cols->columns.size(); ++i) {
    for (const ast::NamedColumnConstraint& nc : cols->columns[i].constraints)
      if (std::holds_alternative<ast::ColumnConstraint::Generated>(nc.constraint.node) &&
          !connection.generated_columns_enabled)
        return make_error(schema_refusal("Generated columns require --experimental-generated-columns flag"));
    for (size_t j = i + 1; j < cols->columns.size(); ++j)
      if (eq_ignore_ascii_case(cols->columns[i].col_name.value, cols->columns[j].col_name.value))
        return make_error(schema_refusal(fmt::format("duplicate column name: {}", cols->columns[j].col_name.value)));
  }

  schema::BTreeTable table = TRY(schema::create_table(name, stmt.body, 0));
  if (!ctas) TRY(validate_table_expressions(*cols, stmt.tbl_name.name.value, table.is_strict, resolver));
  for (const ast::ColumnDefinition& c : cols->columns)
    if (c.col_type && c.col_type->array_dimensions > 0 && !table.is_strict)
      return make_error(schema_refusal(fmt::format("array type columns require STRICT tables: {}.{}", name, c.col_name.value)));
  if (!table.has_rowid) {
    if (table.has_autoincrement) return make_error(schema_refusal("AUTOINCREMENT is not allowed on WITHOUT ROWID tables"));
    if (table.primary_key_columns.empty()) return make_error(schema_refusal(fmt::format("PRIMARY KEY missing on table {}", lower)));
    // The table's rows live in its key's tree alone; no other index is kept for them.
    if (std::ranges::any_of(table.unique_sets, [](const schema::UniqueSet& u) { return !u.is_primary_key; }))
      return make_error(schema_refusal("secondary UNIQUE constraints on WITHOUT ROWID tables are not supported"));
  }
  // The connection's feature switches.
  if (!connection.custom_types_enabled)
    for (const ast::ColumnDefinition& c : cols->columns)
      if (c.col_type && c.col_type->array_dimensions > 0)
        return make_error(schema_refusal("Array column types require --experimental-custom-types flag"));
  if (!table.has_rowid && !connection.without_rowid_enabled)
    return make_error(
        schema_refusal("WITHOUT ROWID tables are an experimental feature. Enable with --experimental-without-rowid flag"));
  const bool internal = connection.counters && connection.counters->compiling_internal_statement;
  if (util::is_reserved_object_name(name) && !internal)
    return make_error(schema_refusal(fmt::format("Object name reserved for internal use: {}", stmt.tbl_name.name.value)));

  const auto existing = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_object_type(name); });
  if (existing) {
    if (*existing != schema::SchemaObjectType::Index && stmt.if_not_exists) return TranslateOutcome{};
    return make_error(schema_refusal(fmt::format("{} {} already exists", schema::schema_object_type_word(*existing), lower)));
  }
  const bool needs_sequence =
      table.has_autoincrement &&
      !resolver.with_schema(db, [](const schema::Schema& s) { return bool(s.get_table("sqlite_sequence")); });
  const std::vector<AutoIndexSlot> slots = TRY(automatic_index_slots(table));
  const std::optional<dml::Capture> capture = TRY(open_schema_capture(program, resolver, connection));
  const dml::Capture* captured = capture ? &*capture : nullptr;

  // A database without tables yet gets schema format 4 and UTF-8 text with its first one.
  const uint32_t format = program.alloc_register();
  const BranchOffset formatted = program.allocate_label();
  program.emit_insn(insn::ReadCookie{.db = uint32_t(db), .dest = format, .cookie = Cookie::DatabaseFormat});
  program.emit_insn(insn::If{.reg = format, .target_pc = formatted, .jump_if_null = false});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::DatabaseFormat, .value = 4, .p5 = 0});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::DatabaseTextEncoding, .value = 1, .p5 = 0});
  program.preassign_label_to_next_insn(formatted);

  const uint32_t root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = root, .flags = table.has_rowid ? 1u : 2u});
  std::vector<uint32_t> index_roots;
  for (const AutoIndexSlot& slot : slots) {
    if (!slot.own_tree) {
      index_roots.push_back(root);
      continue;
    }
    index_roots.push_back(program.alloc_register());
    program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = index_roots.back(), .flags = 2});
  }
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  const std::string sql = ctas ? ctas->sql
                               : fmt::format("CREATE TABLE {} {}", stmt.tbl_name.name.as_ident(), parser::render::to_sql(stmt.body));
  TRY(emit_schema_entry(program, sc, SchemaRowKind::Table, name, name, root, sql, captured));
  for (size_t i = 0; i < index_roots.size(); ++i)
    TRY(emit_schema_entry(program, sc, SchemaRowKind::Index, fmt::format("sqlite_autoindex_{}_{}", name, i + 1), name,
                          index_roots[i], std::nullopt));
  if (needs_sequence) {
    const uint32_t seq_root = program.alloc_register();
    program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = seq_root, .flags = 1});
    TRY(emit_schema_entry(program, sc, SchemaRowKind::Table, "sqlite_sequence", "sqlite_sequence", seq_root,
                          std::string("CREATE TABLE sqlite_sequence(name,seq)"), captured));
  }
  // Under MVCC the keys of an AUTOINCREMENT table come from its hidden sequence, which concurrent
  // writers advance without meeting in one row of sqlite_sequence.
  if (table.has_autoincrement && connection.has_mv_store_for(db)) {
    const schema::Sequence hidden = TRY(schema::Sequence::new_(
        util::normalize_ident(schema::autoincrement_sequence_name(name)), 1, 1, std::nullopt, std::nullopt, false));
    TRY(emit_sequence_backing_table(program, uint32_t(db), sc, hidden));
  }
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  std::string where = fmt::format("tbl_name = '{}' AND type != 'trigger'", util::escape_single_quotes(name));
  if (needs_sequence) where += " OR tbl_name = 'sqlite_sequence'";
  program.emit_insn(insn::ParseSchema{.db = uint32_t(db), .where_clause = std::move(where)});
  if (ctas) TRY(emit_ctas_rows(program, resolver, connection, *ctas, root, db, name));
  return TranslateOutcome{.reads_tables = ctas.has_value()};
}

// Deletes the rows of the table opened on `cursor` whose column `column` equals `name` with ASCII
// case folded.
void emit_delete_rows_named(ProgramBuilder& program, CursorID cursor, uint32_t column, std::string_view name,
                            std::string_view table_name) {
  const uint32_t name_reg = program.alloc_register(), value = program.alloc_register();
  program.emit_insn(insn::String8{.value = std::string(name), .dest = name_reg});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = cursor, .column = column, .dest = value, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = value, .rhs = name_reg, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = std::string(table_name), .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

// Deletes the sqlite_schema rows (open on `cursor`) whose column `column` equals `name` with ASCII
// case folded and, with `only_type`, whose type is that one. With `capture`, the deletion of each
// row whose type is `captured_type` is recorded, and the statement's commit row follows the loop.
Result<void> emit_delete_schema_rows(ProgramBuilder& program, CursorID cursor, uint32_t column, std::string_view name,
                                     std::optional<std::string_view> only_type, const dml::Capture* capture,
                                     std::string_view captured_type) {
  const uint32_t name_reg = program.alloc_register(), value = program.alloc_register();
  const uint32_t type_reg = program.alloc_register(), type_value = program.alloc_register();
  const uint32_t rowid = program.alloc_register();
  program.emit_insn(insn::String8{.value = std::string(name), .dest = name_reg});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = cursor, .column = column, .dest = value, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = value, .rhs = name_reg, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  if (only_type || capture)
    program.emit_insn(insn::Column{.cursor_id = cursor, .column = 0, .dest = type_value, .default_ = std::nullopt});
  if (only_type) {
    program.emit_insn(insn::String8{.value = std::string(*only_type), .dest = type_reg});
    program.emit_insn(insn::Ne{.lhs = type_value, .rhs = type_reg, .target_pc = skip,
                               .flags = CmpInsFlags().jump_if_null(), .collation = std::nullopt});
  }
  if (capture) {
    const BranchOffset uncaptured = program.allocate_label();
    program.emit_insn(insn::String8{.value = std::string(captured_type), .dest = type_reg});
    program.emit_insn(insn::Ne{.lhs = type_value, .rhs = type_reg, .target_pc = uncaptured,
                               .flags = CmpInsFlags().jump_if_null(), .collation = std::nullopt});
    program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = rowid});
    TRY(emit_schema_row_delete_capture(program, *capture, cursor, rowid));
    program.preassign_label_to_next_insn(uncaptured);
  }
  program.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  if (capture) TRY(dml::emit_capture_autocommit_commit(program, *capture));
  return {};
}

// Deletes the row of `name` (ASCII case folded) from the main database's capture version table,
// with the entries of its indexes.
Result<void> emit_delete_capture_version(ProgramBuilder& program, Resolver& resolver,
                                         const std::shared_ptr<const schema::BTreeTable>& versions, std::string_view name) {
  const CursorID vc = program.alloc_cursor_id(CursorType::BTreeTable(versions));
  program.emit_insn(insn::OpenWrite{.cursor_id = vc, .root_page = RegisterOrLiteral::Literal(versions->root_page), .db = 0});
  std::vector<std::pair<std::shared_ptr<const schema::Index>, CursorID>> indexes;
  for (const auto& idx : resolver.main_schema().get_indices(versions->name)) {
    indexes.emplace_back(idx, program.alloc_cursor_id(CursorType::BTreeIndex(idx)));
    program.emit_insn(insn::OpenWrite{.cursor_id = indexes.back().second,
                                      .root_page = RegisterOrLiteral::Literal(idx->root_page), .db = 0});
  }
  const uint32_t name_reg = program.alloc_register(), value = program.alloc_register();
  program.emit_insn(insn::String8{.value = std::string(name), .dest = name_reg});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = vc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = vc, .column = 0, .dest = value, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = value, .rhs = name_reg, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  for (const auto& [idx, cursor] : indexes) {
    const uint32_t key = TRY(emit_index_key_for_row(program, resolver, versions, *idx, vc, skip));
    program.emit_insn(insn::IdxDelete{.start_reg = key, .num_regs = uint32_t(idx->columns.size() + 1),
                                      .cursor_id = cursor, .raise_error_if_no_matching_entry = false});
  }
  program.emit_insn(insn::Delete{.cursor_id = vc, .table_name = std::string(kCaptureVersionTable),
                                 .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = vc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

Result<TranslateOutcome> translate_drop_table(ast::Stmt::DropTable&& stmt, Resolver& resolver, ProgramBuilder& program,
                                              const CompilerConnection& connection) {
  const std::string& written = stmt.tbl_name.name.value;
  const size_t db = stmt.tbl_name.db_name ? TRY(resolver.resolve_database_id(stmt.tbl_name))
                                          : TRY(resolver.resolve_existing_table_database_id(written));
  const uint32_t version = schema_version_of(resolver, db);
  program.begin_write_on_database(uint32_t(db), version);
  const std::string name = normalized_name(written);
  if (resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_materialized_view(name) != nullptr; }))
    return make_error(schema_refusal(fmt::format("use DROP VIEW to delete view {}", written)));

  struct Found {
    std::shared_ptr<const schema::Table> table;
    std::vector<int64_t> index_roots;
    // Indexes whose method keeps its own storage: the method drops it.
    std::vector<std::shared_ptr<const schema::Index>> method_indexes;
    int64_t sequence_root = 0;
    std::shared_ptr<const schema::BTreeTable> capture_versions;
  };
  const Found found_in_db = resolver.with_schema(db, [&](const schema::Schema& s) {
    Found f;
    f.table = s.get_table(name);
    if (f.table)
      for (const auto& idx : s.get_indices(name)) {
        f.index_roots.push_back(idx->root_page);
        if (idx->uses_method_cursor()) f.method_indexes.push_back(idx);
      }
    if (auto seq = s.get_btree_table("sqlite_sequence")) f.sequence_root = seq->root_page;
    return f;
  });
  Found found = found_in_db;
  if (name != kCaptureVersionTable)
    found.capture_versions = resolver.main_schema().get_btree_table(std::string(kCaptureVersionTable));
  if (!found.table) {
    if (stmt.if_exists) return TranslateOutcome{};
    return make_error(schema_refusal(fmt::format("No such table: {}", written)));
  }
  const bool internal = connection.counters && connection.counters->compiling_internal_statement;
  if (util::is_reserved_object_name(name) && name != "sqlite_stat1" &&
      !(internal && starts_with_ignore_ascii_case(name, "__vantu_internal_")))
    return make_error(schema_refusal(fmt::format("Cannot drop system table {}", written)));
  // A materialized view keeps reading its tables: dropping one would leave the view unloadable.
  const std::vector<std::string> dependents = resolver.with_schema(db, [&](const schema::Schema& s) {
    std::vector<std::string> names;
    for (const auto& [view_name, v] : s.materialized_views)
      if (view::tables_read_by(v->select, s).contains(name)) names.push_back(v->name);
    std::sort(names.begin(), names.end());
    return names;
  });
  if (!dependents.empty())
    return make_error(schema_refusal(fmt::format("cannot drop table \"{}\": it has dependent materialized view(s): {}", written,
                                          fmt::join(dependents, ", "))));
  const schema::BTreeTable* btree = found.table->as_btree();
  if (const auto* vt = std::get_if<1>(&found.table->node); vt && *vt)
    return translate_drop_virtual_table(**vt, written, db, version, program);
  if (!btree) return make_error(schema_refusal(fmt::format("table {} may not be dropped", written)));
  // With foreign keys enforced, the rows go first as by DELETE, taking their keys' actions.
  TRY(fkey::emit_drop_table_delete(program, resolver, connection, db, *btree));

  const std::optional<dml::Capture> capture = TRY(open_schema_capture(program, resolver, connection));
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  TRY(emit_delete_schema_rows(program, sc, 2, name, std::nullopt, capture ? &*capture : nullptr, "table"));
  for (int64_t r : found.index_roots)
    if (r != btree->root_page && r > 0)
      program.emit_insn(insn::Destroy{.db = uint32_t(db), .root = r, .former_root_reg = 0, .is_temp = false});
  const uint32_t former = program.alloc_register();
  program.emit_insn(insn::Destroy{.db = uint32_t(db), .root = btree->root_page, .former_root_reg = former, .is_temp = false});
  if (found.sequence_root != 0 && name != "sqlite_sequence") {
    const CursorID qc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenWrite{.cursor_id = qc, .root_page = RegisterOrLiteral::Literal(found.sequence_root),
                                      .db = uint32_t(db)});
    emit_delete_rows_named(program, qc, 0, name, "sqlite_sequence");
  }
  // So does the hidden sequence that hands out its keys under MVCC.
  if (btree->has_autoincrement)
    (void)emit_drop_sequence_cleanup(program, resolver, uint32_t(db),
                                     util::normalize_ident(schema::autoincrement_sequence_name(name)));
  // The table's change-capture format goes with it, whatever database it was in.
  if (found.capture_versions) {
    if (db != 0) program.begin_write_on_database(0, schema_version_of(resolver, 0));
    TRY(emit_delete_capture_version(program, resolver, found.capture_versions, name));
  }
  // TEMP triggers on the table go with it.
  const std::vector<std::string> temp_triggers = trigger::temp_trigger_names_on(resolver, db, name);
  if (!temp_triggers.empty()) {
    const uint32_t temp_version = schema_version_of(resolver, TEMP_DB_ID);
    program.begin_write_on_database(uint32_t(TEMP_DB_ID), temp_version);
    const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(1),
                                      .db = uint32_t(TEMP_DB_ID)});
    for (const std::string& t : temp_triggers)
      TRY(emit_delete_schema_rows(program, tc, 1, t, "trigger", nullptr, "trigger"));
    for (const std::string& t : temp_triggers)
      program.emit_insn(insn::DropTrigger{.db = uint32_t(TEMP_DB_ID), .trigger_name = t});
    program.emit_insn(insn::SetCookie{.db = uint32_t(TEMP_DB_ID), .cookie = Cookie::SchemaVersion,
                                      .value = int64_t(uint32_t(temp_version + 1)), .p5 = 0});
  }
  program.emit_insn(insn::DropTable{.db = uint32_t(db), ._p2 = 0, ._p3 = 0, .table_name = written});
  // After the table and its plain B-trees are gone, each method drops the storage it keeps
  // elsewhere (what it kept in the table's own indexes went with them).
  for (const auto& idx : found.method_indexes) emit_method_index_destroy(program, uint32_t(db), idx);
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_drop_index(ast::Stmt::DropIndex&& stmt, Resolver& resolver, ProgramBuilder& program,
                                              const CompilerConnection& connection) {
  const std::string& written = stmt.idx_name.name.value;
  const size_t db = TRY(resolver.resolve_existing_index_database_id(stmt.idx_name));
  const uint32_t version = schema_version_of(resolver, db);
  program.begin_write_on_database(uint32_t(db), version);
  const std::string name = normalized_name(written);
  struct Found {
    std::shared_ptr<const schema::Index> index;
    bool constraint = false;
  };
  const Found found = resolver.with_schema(db, [&](const schema::Schema& s) {
    Found f;
    for (const auto& [table, list] : s.indexes)
      for (const auto& idx : list)
        if (eq_ignore_ascii_case(idx->name, name)) f.index = idx;
    return f;
  });
  if (!found.index) {
    if (stmt.if_exists) return TranslateOutcome{};
    return make_error(schema_refusal(fmt::format("No such index: {}", written)));
  }
  if (starts_with_ignore_ascii_case(found.index->name, "sqlite_autoindex_"))
    return make_error(schema_refusal(
        fmt::format("index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped")));

  const std::optional<dml::Capture> capture = TRY(open_schema_capture(program, resolver, connection));
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  // Only the index's own row goes: a table or view may have the same name.
  TRY(emit_delete_schema_rows(program, sc, 1, name, "index", capture ? &*capture : nullptr, "index"));
  if (found.index->uses_method_cursor()) emit_method_index_destroy(program, uint32_t(db), found.index);
  else program.emit_insn(insn::Destroy{.db = uint32_t(db), .root = found.index->root_page, .former_root_reg = 0, .is_temp = false});
  program.emit_insn(insn::DropIndex{.db = uint32_t(db), .index = found.index});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return TranslateOutcome{};
}

template <class Kind, class Fn>
StatementTranslator schema_adapt(Fn fn) {
  return [fn](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection& connection,
              std::string_view) -> Result<TranslateOutcome> {
    return fn(std::move(*stmt.get_if<Kind>()), resolver, program, connection);
  };
}

}  // namespace

Result<std::optional<dml::Capture>> open_schema_capture(ProgramBuilder& program, Resolver& resolver,
                                                        const CompilerConnection& connection) {
  return dml::open_capture(program, resolver, connection, std::string_view("sqlite_schema"));
}

Result<void> emit_schema_row_delete_capture(ProgramBuilder& program, const dml::Capture& capture,
                                            CursorID schema_cursor, uint32_t rowid_reg) {
  std::optional<uint32_t> before;
  if (capture.before_image()) {
    const uint32_t row = program.alloc_registers(5);
    for (uint32_t i = 0; i < 5; ++i)
      program.emit_insn(insn::Column{.cursor_id = schema_cursor, .column = i, .dest = row + i, .default_ = std::nullopt});
    before = program.alloc_register();
    TRY(program.emit_make_record(row, 5, *before));
  }
  return dml::emit_capture_row(program, capture, dml::kCaptureDelete, rowid_reg, before, std::nullopt, std::nullopt,
                               "sqlite_schema");
}

Result<void> emit_schema_entry(ProgramBuilder& program, CursorID schema_cursor, SchemaRowKind kind,
                               std::string_view name, std::string_view tbl_name, uint32_t root_reg,
                               const std::optional<std::string>& sql, const dml::Capture* capture) {
  const uint32_t rowid = program.alloc_register();
  const uint32_t row = program.alloc_registers(5);
  const uint32_t record = program.alloc_register();
  if (record > 0xFFFF) return make_error(NerthError::ParseError("too many registers in the statement"));
  program.emit_insn(insn::NewRowid{.cursor = schema_cursor, .rowid_reg = rowid, .prev_largest_reg = 0});
  program.emit_insn(insn::String8{.value = kind_text(kind), .dest = row});
  program.emit_insn(insn::String8{.value = std::string(name), .dest = row + 1});
  program.emit_insn(insn::String8{.value = std::string(tbl_name), .dest = row + 2});
  if (root_reg != 0)
    program.emit_insn(insn::Copy{.src_reg = root_reg, .dst_reg = row + 3, .extra_amount = 0});
  else
    program.emit_insn(insn::Integer{.value = 0, .dest = row + 3});
  if (sql)
    program.emit_insn(insn::String8{.value = *sql, .dest = row + 4});
  else
    program.emit_insn(insn::Null{.dest = row + 4, .dest_end = std::nullopt});
  TRY(program.emit_make_record(row, 5, record));
  // A schema row is no insert of the user's: last_insert_rowid and the change counts stay as they were.
  program.emit_insn(insn::Insert{.cursor = schema_cursor, .key_reg = rowid, .record_reg = record,
                                 .flag = InsertFlags(InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount),
                                 .table_name = std::string(tbl_name)});
  if (capture) {
    TRY(dml::emit_capture_row(program, *capture, dml::kCaptureInsert, rowid, std::nullopt, record, std::nullopt,
                              "sqlite_schema"));
    TRY(dml::emit_capture_autocommit_commit(program, *capture));
  }
  return {};
}

void register_translators(StatementTranslators& t) {
  using S = ast::Stmt;
  register_transaction_translators(t);
  register_pragma_translator(t);
  register_index_translators(t);
  register_attach_translators(t);
  register_analyze_translator(t);
  register_vacuum_translator(t);
  register_vtab_translators(t);
  t.set<S::CreateTable>(schema_adapt<S::CreateTable>(translate_create_table));
  t.set<S::DropTable>(schema_adapt<S::DropTable>(translate_drop_table));
  t.set<S::DropIndex>(schema_adapt<S::DropIndex>(translate_drop_index));
}

}  // namespace vantu::core::ddl
