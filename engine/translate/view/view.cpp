// CREATE VIEW, CREATE MATERIALIZED VIEW and DROP VIEW (see view.hpp).
//
// A plain view is one sqlite_schema row of type "view", root page 0, holding its CREATE VIEW text;
// the schema loader derives its columns when ParseSchema reads the row back. A view never takes
// the name of a table, view or index of its database. Materialized views are built in
// materialized.cpp; DROP VIEW also drops them with their data tree. Temporary views live in the connection's temporary database; a compiler
// without one refuses them rather than writing them into main.
#include "engine/translate/view/view.hpp"

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/view/materialized.hpp"
#include "engine/translate/view/select_walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::view {

namespace ast = parser::ast;

namespace {

NerthError view_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

uint32_t view_schema_version_of(const Resolver& resolver, size_t db) {
  return resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
}

// The database a view statement writes, with the write begun on it.
Result<size_t> begin_view_write(const ast::QualifiedName& name, bool temporary, Resolver& resolver,
                                ProgramBuilder& program) {
  const size_t db = temporary ? TEMP_DB_ID : TRY(resolver.resolve_database_id(name));
  if (db == TEMP_DB_ID && resolver.databases() == nullptr)
    return make_error(view_refusal("temporary views are not supported yet"));
  program.begin_write_on_database(uint32_t(db), view_schema_version_of(resolver, db));
  return db;
}

// Whether the database already has a view of that name, plain, materialized or unparseable.
bool view_exists(const Resolver& resolver, size_t db, std::string_view name) {
  return resolver.with_schema(db, [&](const schema::Schema& s) {
    return s.get_view(name) != nullptr || s.get_materialized_view(name) != nullptr ||
           s.unparseable_views.contains(ddl::normalized_name(name));
  });
}

Result<TranslateOutcome> translate_create_view(ast::Stmt::CreateView&& stmt, Resolver& resolver,
                                               ProgramBuilder& program) {
  const size_t db = TRY(begin_view_write(stmt.view_name, stmt.temporary, resolver, program));
  const uint32_t version = view_schema_version_of(resolver, db);
  // Stored as typed; lookups fold ASCII case.
  const std::string name = stmt.view_name.name.value;
  const std::string lower = ddl::normalized_name(name);  // the name messages give

  if (view_exists(resolver, db, name)) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(view_refusal(fmt::format("View {} already exists", lower)));
  }
  if (util::is_reserved_object_name(name)) return make_error(view_refusal(fmt::format("Object name reserved for internal use: {}", lower)));
  const auto existing = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_object_type(name); });
  if (existing) {
    if (stmt.if_not_exists && *existing != schema::SchemaObjectType::Index) return TranslateOutcome{};
    return make_error(view_refusal(fmt::format("{} {} already exists", schema::schema_object_type_word(*existing), lower)));
  }
  // A temporary view may read any database; any other reads only its own.
  if (db == TEMP_DB_ID) TRY(validate_select_for_unsupported_features(stmt.select));
  else TRY(validate_select_for_views(stmt.select, stmt.view_name.db_name));

  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::View, name, name, 0,
                             create_view_to_str(stmt.view_name.name, stmt.columns, stmt.select)));
  program.emit_insn(insn::ParseSchema{.db = uint32_t(db), .where_clause = fmt::format("name = '{}'", util::escape_single_quotes(name))});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_drop_view(ast::Stmt::DropView&& stmt, Resolver& resolver, ProgramBuilder& program) {
  // An unqualified name finds the view where queries would: temp first.
  const bool in_temp = !stmt.view_name.db_name &&
                       TRY(resolver.resolve_existing_table_database_id(stmt.view_name.name.value)) == TEMP_DB_ID;
  const size_t db = TRY(begin_view_write(stmt.view_name, in_temp, resolver, program));
  const uint32_t version = view_schema_version_of(resolver, db);
  const std::string name = ddl::normalized_name(stmt.view_name.name.value);
  if (!view_exists(resolver, db, name)) {
    if (stmt.if_exists) return TranslateOutcome{};
    return make_error(view_refusal(fmt::format("no such view: {}", name)));
  }

  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  const uint32_t n = program.alloc_registers(3);
  program.emit_insn(insn::String8{.value = name, .dest = n});
  program.emit_insn(insn::String8{.value = "view", .dest = n + 1});
  const uint32_t t = program.alloc_registers(2);
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 0, .dest = t, .default_ = std::nullopt});
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 1, .dest = t + 1, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = t, .rhs = n + 1, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = std::nullopt});
  // Rows another tool wrote keep the name as typed: names match with ASCII case folded.
  program.emit_insn(insn::Ne{.lhs = t + 1, .rhs = n, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::RowId{.cursor_id = sc, .dest = n + 2});
  program.emit_insn(insn::Delete{.cursor_id = sc, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  const int64_t materialized_root = resolver.with_schema(db, [&](const schema::Schema& s) -> int64_t {
    if (!s.get_materialized_view(name)) return 0;
    auto bt = s.get_btree_table(name);
    return bt ? bt->root_page : 0;
  });
  // The state table's trees were made after the view's own: they go first, so that in auto-vacuum
  // mode no tree named below moves before it is destroyed.
  TRY(emit_drop_incremental_state(program, resolver, db, name));
  if (materialized_root > 0)
    program.emit_insn(insn::Destroy{.db = uint32_t(db), .root = materialized_root,
                                    .former_root_reg = program.alloc_register(), .is_temp = false});
  program.emit_insn(insn::DropView{.db = uint32_t(db), .view_name = name});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 1});
  return TranslateOutcome{};
}

template <class Kind, class Fn>
StatementTranslator view_adapt(Fn fn) {
  return [fn](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
              std::string_view) -> Result<TranslateOutcome> { return fn(std::move(*stmt.get_if<Kind>()), resolver, program); };
}

}  // namespace

std::string create_view_to_str(const ast::Name& view_name, const std::vector<ast::IndexedColumn>& columns,
                               const ast::Select& select) {
  std::string list;
  for (const auto& c : columns) {
    if (!list.empty()) list += ", ";
    list += c.col_name.as_ident();
  }
  if (list.empty()) return fmt::format("CREATE VIEW {} AS {}", view_name.as_ident(), parser::render::to_sql(select));
  return fmt::format("CREATE VIEW {} ({}) AS {}", view_name.as_ident(), list, parser::render::to_sql(select));
}

void register_translators(StatementTranslators& t) {
  using S = ast::Stmt;
  t.set<S::CreateView>(view_adapt<S::CreateView>(translate_create_view));
  t.set<S::CreateMaterializedView>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                      const CompilerConnection& connection, std::string_view) {
    return translate_create_materialized_view(std::move(*stmt.get_if<S::CreateMaterializedView>()), resolver, program,
                                              connection);
  });
  t.set<S::DropView>(view_adapt<S::DropView>(translate_drop_view));
  register_type_translators(t);
}

}  // namespace vantu::core::view
