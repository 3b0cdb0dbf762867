// CREATE INDEX ... USING method: attaches the method to the new index and either builds a plain
// B-tree for it (a method whose definition says backing_btree) or has the method create its own
// storage (IndexMethodCreate), then stores the schema row (root page 0 for the latter) and fills
// the index from the table's rows. Also the checks every index that names a method must pass.
#include <fmt/format.h>

#include "engine/index_method/index_method.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/dml/capture.hpp"
#include "engine/translate/ddl/index_method.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

NerthError index_method_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

}  // namespace

Result<TranslateOutcome> translate_create_method_index(ast::Stmt::CreateIndex&& stmt, Resolver& resolver,
                                                       ProgramBuilder& program, const CompilerConnection& connection) {
  const std::string name = normalized_name(stmt.idx_name.name.value);
  if (!stmt.using_)
    return make_error(index_method_refusal(fmt::format(
        "Error: additional parameters are allowed only for custom module indices: '{}' is not custom module index", name)));
  if (!connection.index_method_enabled)
    return make_error(index_method_refusal("index method is an experimental feature. Enable with --experimental-index-method flag"));
  if (connection.has_mv_store) return make_error(index_method_refusal("Custom index modules are not supported in MVCC mode"));
  if (stmt.where_clause) return make_error(index_method_refusal("custom index module do not support partial indices"));
  if (stmt.unique) return make_error(index_method_refusal("custom index module do not support UNIQUE indices"));
  const std::string method_name = stmt.using_->value;
  if (!index_method::find_index_method(method_name))
    return make_error(index_method_refusal(fmt::format("Error: unknown module name '{}'", method_name)));
  auto parameters = TRY(index_method::parameters_from_with(stmt.with_clause));

  ast::Stmt::CreateIndex stored = stmt;
  stored.idx_name.db_name.reset();
  const std::string sql = parser::render::to_sql(ast::Stmt{std::move(stored)});
  const size_t db = stmt.idx_name.db_name ? TRY(resolver.resolve_database_id(stmt.idx_name))
                                          : TRY(resolver.resolve_existing_table_database_id(stmt.tbl_name.value));
  const std::string table_name = normalized_name(stmt.tbl_name.value);
  const bool internal = connection.counters && connection.counters->compiling_internal_statement;
  for (const std::string* n : {&name, &table_name})
    if (starts_with_ignore_ascii_case(*n, "sqlite_") || (starts_with_ignore_ascii_case(*n, "__vantu_internal_") && !internal))
      return make_error(index_method_refusal(fmt::format("Object name reserved for internal use: {}",
                                            parser::render::to_sql(stmt.idx_name))));
  const uint32_t version = resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
  program.begin_write_on_database(uint32_t(db), version);
  const bool name_taken = resolver.with_schema(db, [&](const schema::Schema& s) { return !s.is_unique_idx_name(name); });
  if (name_taken) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(index_method_refusal(fmt::format("Error: index with name '{}' already exists.", name)));
  }
  const std::shared_ptr<const schema::BTreeTable> table =
      resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_btree_table(table_name); });
  if (!table) return make_error(index_method_refusal(fmt::format("Error: table '{}' does not exist.", table_name)));
  if (!table->has_rowid) return make_error(index_method_refusal("CREATE INDEX on WITHOUT ROWID tables is not supported"));

  auto index = std::make_shared<schema::Index>();
  index->name = name;
  index->table_name = table->name;
  index->columns = TRY(resolve_index_keys(*table, stmt.columns, &resolver));
  index->has_rowid = true;
  for (const schema::IndexColumn& c : index->columns)
    if (c.expr) return make_error(index_method_refusal("custom index module do not support expression keys"));
  index->index_method = TRY(index_method::attach_to_index(method_name, *index, std::move(parameters)));
  index->method_backing_btree = index->index_method->definition().backing_btree;

  const std::optional<dml::Capture> capture = TRY(open_schema_capture(program, resolver, connection));
  const dml::Capture* captured = capture ? &*capture : nullptr;
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  if (index->method_backing_btree) {
    const uint32_t root = program.alloc_register();
    const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(index));
    program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = root, .flags = 2});
    program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
    TRY(emit_schema_entry(program, sc, SchemaRowKind::Index, name, table->name, root, sql, captured));
    TRY(emit_refill_index(program, resolver, uint32_t(db), table, index, ic, RegisterOrLiteral::Register(root),
                          std::nullopt));
  } else {
    const CursorID mc = program.alloc_cursor_id(CursorType::BTreeIndex(index));
    program.emit_insn(insn::IndexMethodCreate{.db = uint32_t(db), .cursor_id = mc});
    program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
    TRY(emit_schema_entry(program, sc, SchemaRowKind::Index, name, table->name, 0, sql, captured));
    // Every existing row goes to the method: its key values, then the row id.
    const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(table));
    program.emit_insn(insn::OpenRead{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(table->root_page),
                                     .db = uint32_t(db)});
    program.emit_insn(insn::OpenWrite{.cursor_id = mc, .root_page = RegisterOrLiteral::Literal(0), .db = uint32_t(db)});
    const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = tc, .pc_if_empty = end});
    program.preassign_label_to_next_insn(loop);
    const uint32_t k = TRY(emit_index_key_for_row(program, resolver, table, *index, tc, skip));
    const uint32_t n = uint32_t(index->columns.size());
    const uint32_t rec = program.alloc_register();
    program.emit_insn(insn::IdxInsert{.cursor_id = mc, .record_reg = rec, .unpacked_start = k, .unpacked_count = n + 1,
                                      .flags = 0});
    program.preassign_label_to_next_insn(skip);
    program.emit_insn(insn::Next{.cursor_id = tc, .pc_if_next = loop});
    program.preassign_label_to_next_insn(end);
    program.emit_insn(insn::Close{.cursor_id = tc});
    program.emit_insn(insn::Close{.cursor_id = mc});
  }
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  program.emit_insn(insn::ParseSchema{
      .db = uint32_t(db), .where_clause = fmt::format("name = '{}' AND type = 'index'", util::escape_single_quotes(name))});
  program.emit_insn(insn::Close{.cursor_id = sc});
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_optimize_index(ast::Stmt::Optimize&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                  const CompilerConnection& connection) {
  if (!connection.index_method_enabled)
    return make_error(index_method_refusal(
        "OPTIMIZE INDEX requires experimental index method feature. Enable with --experimental-index-method flag"));
  struct Target {
    size_t db;
    std::shared_ptr<const schema::Index> index;
  };
  std::vector<Target> targets;
  auto collect = [&](size_t db, const schema::Schema& s) {
    for (const auto& [table, list] : s.indexes)
      for (const auto& idx : list)
        if (idx->uses_method_cursor()) targets.push_back({db, idx});
  };
  if (!stmt.idx_name) {
    std::vector<size_t> ids = {0};
    if (resolver.has_temp_database) ids.push_back(1);
    if (auto attached = resolver.attached_database_ids_in_search_order())
      for (size_t id : attached->members()) ids.push_back(id);
    for (size_t db : ids) resolver.with_schema(db, [&](const schema::Schema& s) { collect(db, s); });
  } else {
    const size_t db = TRY(resolver.resolve_existing_index_database_id(*stmt.idx_name));
    const std::string name = normalized_name(stmt.idx_name->name.value);
    std::shared_ptr<const schema::Index> found = resolver.with_schema(db, [&](const schema::Schema& s) {
      std::shared_ptr<const schema::Index> f;
      for (const auto& [table, list] : s.indexes)
        for (const auto& idx : list)
          if (idx->name == name) f = idx;
      return f;
    });
    if (!found) return make_error(NerthError::InvalidArgument(fmt::format("No such index: {}", name)));
    if (found->uses_method_cursor()) targets.push_back({db, found});
  }
  for (const Target& t : targets) {
    // Merging rewrites the method's storage: the statement writes the index's database.
    const uint32_t version = resolver.with_schema(t.db, [](const schema::Schema& s) { return s.schema_version; });
    program.begin_write_on_database(uint32_t(t.db), version);
    const CursorID mc = program.alloc_cursor_id(CursorType::BTreeIndex(t.index));
    program.emit_insn(insn::IndexMethodOptimize{.db = uint32_t(t.db), .cursor_id = mc});
  }
  return TranslateOutcome{};
}

void emit_method_index_destroy(ProgramBuilder& program, uint32_t db, const std::shared_ptr<const schema::Index>& index) {
  const CursorID mc = program.alloc_cursor_id(CursorType::BTreeIndex(index));
  program.emit_insn(insn::IndexMethodDestroy{.db = db, .cursor_id = mc});
}

}  // namespace vantu::core::ddl
