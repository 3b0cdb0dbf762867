// CREATE TYPE, CREATE DOMAIN, DROP TYPE and DROP DOMAIN.
//
// A type or domain lives as one row (name, sql) of the main database's __vantu_internal_types
// table, created with the first definition, and as a TypeDef of the connection's schema, which the
// program's AddType / DropType instructions change at run time. The stored text is canonical: it
// parses back into the same definition, and every name in it that is not a plain word is written
// in double quotes, so a quoted name can never change the statement it is stored in.
//
// Invariants:
//   1. The stored name of a row is the definition's name as typed, unquoted; DROP deletes the rows
//      whose name matches with ASCII case folded (files written before kept lower-cased names).
//   2. Every refusal happens before the first instruction is emitted.
#include <array>

#include <fmt/format.h>

#include "engine/schema/index.hpp"
#include "engine/schema/schema.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/view/view.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::view {

namespace ast = parser::ast;

namespace {

constexpr std::string_view kTypesTable = "__vantu_internal_types";
constexpr std::array<std::string_view, 6> kBuiltinNames = {"any", "blob", "int", "integer", "real", "text"};
constexpr std::array<std::string_view, 5> kDomainBaseNames = {"int", "integer", "blob", "real", "text"};

NerthError types_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

template <size_t N>
bool types_is_one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

// A name as the parser handed it (quotes included) as the name itself, ASCII-lowered: the form
// names are compared and reported in.
std::string stored_name(std::string_view written) { return ddl::normalized_name(ast::Name::from_bytes(written).value); }

// A name as the parser handed it as the name itself, case kept: the form a definition is stored in.
std::string types_typed_name(std::string_view written) { return ast::Name::from_bytes(written).value; }

std::string types_quoted(std::string_view written) { return util::quote_identifier(ast::Name::from_bytes(written).value); }

std::shared_ptr<const schema::TypeDef> find_type(const Resolver& resolver, std::string_view name) {
  return resolver.with_schema(MAIN_DB_ID, [&](const schema::Schema& s) { return s.get_type_def_unchecked(name); });
}

// Refuses what a type or domain expression may not hold: window, aggregate and non-deterministic
// calls, and subqueries. Names inside (such as `value`) are not resolved here.
Result<void> validate_type_expr(const ast::Expr& expr, std::string_view context) {
  TRY(walk_expr(expr, [&](const ast::Expr& e) -> Result<WalkControl> {
    if (e.is<ast::Expr::Exists>() || e.is<ast::Expr::InSelect>() || e.is<ast::Expr::Subquery>())
      return make_error(types_refusal(fmt::format("subqueries prohibited in {} expressions", context)));
    if (const auto* f = e.get_if<ast::Expr::FunctionCallStar>())
      return make_error(types_refusal(fmt::format("aggregate functions prohibited in {} expressions: {}", context, f->name.value)));
    const auto* f = e.get_if<ast::Expr::FunctionCall>();
    if (!f) return WalkControl::Continue;
    if (f->filter_over.over_clause)
      return make_error(types_refusal(fmt::format("window functions prohibited in {} expressions", context)));
    const auto resolved = TRY(plan::resolve_function(f->name.value, f->args.size()));
    if (!resolved) return WalkControl::Continue;  // extension functions and unknown names pass
    if (resolved->kind == plan::ResolvedFunc::Kind::Agg)
      return make_error(types_refusal(fmt::format("aggregate functions prohibited in {} expressions: {}", context, f->name.value)));
    const schema::SchemaFunctionInfo info = schema::schema_function_info(f->name.value, f->args.size());
    if (resolved->kind == plan::ResolvedFunc::Kind::Scalar && info.known && (!info.deterministic || info.datetime))
      return make_error(
          types_refusal(fmt::format("non-deterministic functions prohibited in {} expressions: {}", context, f->name.value)));
    return WalkControl::Continue;
  }));
  return {};
}

std::string field_list(const std::vector<ast::TypeField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ", ";
    // The field's type keeps its size arguments and array dimensions.
    ast::Type type = f.field_type;
    type.name = util::quote_identifier(f.field_type.name);
    out += util::quote_identifier(f.name.value) + " " + parser::render::to_sql(type);
  }
  return out;
}

// The canonical CREATE TYPE text of a definition named `name` (already stored-form).
std::string build_create_type_sql(std::string_view name, const ast::CreateTypeBody& body) {
  const std::string n = util::quote_identifier(name);
  if (const auto* s = body.get_if<ast::CreateTypeBody::Struct>())
    return fmt::format("CREATE TYPE {} AS STRUCT({})", n, field_list(s->fields));
  if (const auto* u = body.get_if<ast::CreateTypeBody::Union>())
    return fmt::format("CREATE TYPE {} AS UNION({})", n, field_list(u->fields));
  const auto& c = *body.get_if<ast::CreateTypeBody::CustomType>();
  std::string sql;
  if (c.params.empty()) {
    sql = fmt::format("CREATE TYPE {} BASE {}", n, types_quoted(c.base));
  } else {
    std::string params;
    for (const auto& p : c.params) {
      if (!params.empty()) params += ", ";
      params += types_quoted(p.name);
      if (p.ty) params += " " + types_quoted(*p.ty);
    }
    sql = fmt::format("CREATE TYPE {}({}) BASE {}", n, params, types_quoted(c.base));
  }
  if (c.encode) sql += " ENCODE " + parser::render::to_sql(*c.encode);
  if (c.decode) sql += " DECODE " + parser::render::to_sql(*c.decode);
  if (c.default_) sql += " DEFAULT " + parser::render::to_sql(*c.default_);
  for (const auto& op : c.operators) {
    // The parser keeps the symbol as the body of the string token it was written in (quotes still
    // doubled), so written back unchanged it reads back as the same symbol.
    sql += fmt::format(" OPERATOR '{}'", op.op);
    if (op.func_name) sql += " " + types_quoted(*op.func_name);
  }
  return sql;
}

uint32_t main_schema_version(const Resolver& resolver) { return resolver.main_schema().schema_version; }

const std::string kTypesIndex = fmt::format("sqlite_autoindex_{}_1", kTypesTable);

// The key index of the types table's PRIMARY KEY (name), as a cursor over it needs it.
Result<std::shared_ptr<const schema::Index>> types_index(const schema::BTreeTable& table, int64_t root) {
  auto index = TRY(schema::Index::automatic_from_unique(table, kTypesIndex, root, {{0, SortOrder::Asc}}, std::nullopt,
                                                        {std::nullopt}));
  return std::make_shared<const schema::Index>(std::move(index));
}

std::shared_ptr<const schema::Index> stored_types_index(const schema::Schema& main) {
  for (const auto& idx : main.get_indices(kTypesTable))
    if (eq_ignore_ascii_case(idx->name, kTypesIndex)) return idx;
  return nullptr;
}

// Writes the definition's row (creating the types table, and the index of its PRIMARY KEY, on
// first use), registers the definition and raises the schema version.
Result<void> persist_type_definition(std::string_view name, const std::string& sql, Resolver& resolver,
                                     ProgramBuilder& program) {
  const uint32_t version = main_schema_version(resolver);
  program.begin_write_on_database(MAIN_DB_ID, version);
  const auto existing = resolver.main_schema().get_btree_table(kTypesTable);
  RegisterOrLiteral root = RegisterOrLiteral::Literal(existing ? existing->root_page : 0);
  std::shared_ptr<const schema::Index> index = existing ? stored_types_index(resolver.main_schema()) : nullptr;
  RegisterOrLiteral index_root = RegisterOrLiteral::Literal(index ? index->root_page : 0);
  if (!existing) {
    const std::string table_sql = fmt::format("CREATE TABLE {}(name TEXT PRIMARY KEY, sql TEXT)", kTypesTable);
    const schema::BTreeTable table = TRY(schema::BTreeTable::from_sql(table_sql, 0));
    index = TRY(types_index(table, 0));
    // A database without tables yet gets schema format 4 and UTF-8 text with its first one.
    const uint32_t format = program.alloc_register();
    const BranchOffset formatted = program.allocate_label();
    program.emit_insn(insn::ReadCookie{.db = MAIN_DB_ID, .dest = format, .cookie = Cookie::DatabaseFormat});
    program.emit_insn(insn::If{.reg = format, .target_pc = formatted, .jump_if_null = false});
    program.emit_insn(insn::SetCookie{.db = MAIN_DB_ID, .cookie = Cookie::DatabaseFormat, .value = 4, .p5 = 0});
    program.emit_insn(insn::SetCookie{.db = MAIN_DB_ID, .cookie = Cookie::DatabaseTextEncoding, .value = 1, .p5 = 0});
    program.preassign_label_to_next_insn(formatted);
    const uint32_t r = program.alloc_register(), x = program.alloc_register();
    program.emit_insn(insn::CreateBtree{.db = MAIN_DB_ID, .root = r, .flags = 1});
    program.emit_insn(insn::CreateBtree{.db = MAIN_DB_ID, .root = x, .flags = 2});
    const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = MAIN_DB_ID});
    TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Table, kTypesTable, kTypesTable, r, table_sql));
    TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Index, kTypesIndex, kTypesTable, x, std::nullopt));
    program.emit_insn(insn::ParseSchema{
        .db = MAIN_DB_ID, .where_clause = fmt::format("tbl_name = '{}' AND type != 'trigger'", kTypesTable)});
    root = RegisterOrLiteral::Register(r);
    index_root = RegisterOrLiteral::Register(x);
  }
  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = root, .db = MAIN_DB_ID});
  const uint32_t key = program.alloc_register();
  program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = key, .prev_largest_reg = 0});
  const uint32_t values = program.alloc_registers(2);
  program.emit_insn(insn::String8{.value = std::string(name), .dest = values});
  program.emit_insn(insn::String8{.value = sql, .dest = values + 1});
  const uint32_t record = program.alloc_register();
  TRY(program.emit_make_record(values, 2, record));
  program.emit_insn(insn::Insert{.cursor = tc, .key_reg = key, .record_reg = record, .flag = InsertFlags(0),
                                 .table_name = std::string(kTypesTable)});
  if (index) {
    const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(index));
    program.emit_insn(insn::OpenWrite{.cursor_id = ic, .root_page = index_root, .db = MAIN_DB_ID});
    const uint32_t entry = program.alloc_registers(2), entry_record = program.alloc_register();
    program.emit_insn(insn::Copy{.src_reg = values, .dst_reg = entry, .extra_amount = 0});
    program.emit_insn(insn::Copy{.src_reg = key, .dst_reg = entry + 1, .extra_amount = 0});
    TRY(program.emit_make_record(entry, 2, entry_record, index->name));
    program.emit_insn(insn::IdxInsert{.cursor_id = ic, .record_reg = entry_record, .unpacked_start = entry,
                                      .unpacked_count = 2, .flags = 0});
  }
  program.emit_insn(insn::AddType{.db = MAIN_DB_ID, .sql = sql});
  program.emit_insn(insn::SetCookie{.db = MAIN_DB_ID, .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return {};
}

Result<TranslateOutcome> translate_create_type(ast::Stmt::CreateType&& stmt, Resolver& resolver,
                                               ProgramBuilder& program) {
  const std::string name = stored_name(stmt.type_name);
  if (types_is_one_of(name, kBuiltinNames))
    return make_error(types_refusal(fmt::format("cannot create type \"{}\": name is a built-in type", name)));
  if (find_type(resolver, name)) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(types_refusal(fmt::format("type {} already exists", name)));
  }
  const std::string typed = types_typed_name(stmt.type_name);
  if (const auto* c = stmt.body.get_if<ast::CreateTypeBody::CustomType>()) {
    if (c->encode) TRY(validate_type_expr(*c->encode, "ENCODE"));
    if (c->decode) TRY(validate_type_expr(*c->decode, "DECODE"));
  }
  TRY(persist_type_definition(typed, build_create_type_sql(typed, stmt.body), resolver, program));
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_create_domain(ast::Stmt::CreateDomain&& stmt, Resolver& resolver,
                                                 ProgramBuilder& program) {
  const std::string name = stored_name(stmt.domain_name);
  const std::string typed = types_typed_name(stmt.domain_name);
  if (types_is_one_of(name, kBuiltinNames))
    return make_error(types_refusal(fmt::format("cannot create domain \"{}\": name is a built-in type", name)));
  if (find_type(resolver, name)) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(types_refusal(fmt::format("type {} already exists", name)));
  }
  const std::string base = stored_name(stmt.base_type);
  if (!types_is_one_of(base, kDomainBaseNames)) {
    if (!find_type(resolver, base))
      return make_error(types_refusal(fmt::format("base type \"{}\" does not exist", ast::Name::from_bytes(stmt.base_type).value)));
    TRY(resolver.main_schema().resolve_base_type_chain(base));
  }
  for (const auto& c : stmt.constraints) TRY(validate_type_expr(c.check, "domain CHECK"));
  if (stmt.default_) TRY(validate_type_expr(*stmt.default_, "domain DEFAULT"));

  // The base type is written as the token it was (quoted or bare), so it reads back the same.
  std::string sql = fmt::format("CREATE DOMAIN {} AS {}", util::quote_identifier(typed), stmt.base_type);
  if (stmt.default_) sql += " DEFAULT " + parser::render::to_sql(*stmt.default_);
  if (stmt.not_null) sql += " NOT NULL";
  for (const auto& c : stmt.constraints) {
    if (c.name) sql += " CONSTRAINT " + types_quoted(*c.name);
    sql += " CHECK (" + parser::render::to_sql(c.check) + ")";
  }
  TRY(persist_type_definition(typed, sql, resolver, program));
  return TranslateOutcome{};
}

// The base type, or for a struct or union each field type, a definition is built on.
std::vector<std::string> dependencies_of(const schema::TypeDef& def) {
  std::vector<std::string> out;
  // An array member depends on its element type.
  auto element = [](std::string_view t) {
    while (t.ends_with("[]")) t.remove_suffix(2);
    return std::string(t);
  };
  if (const auto* c = std::get_if<schema::TypeDef::Custom>(&def.kind)) out.push_back(stored_name(c->base));
  else if (const auto* s = std::get_if<schema::TypeDef::Struct>(&def.kind)) {
    out.emplace_back("blob");
    for (const auto& f : s->fields) out.push_back(stored_name(element(f.type_name)));
  } else if (const auto* u = std::get_if<schema::TypeDef::Union>(&def.kind)) {
    out.emplace_back("blob");
    for (const auto& v : u->variants) out.push_back(stored_name(element(v.type_name)));
  }
  return out;
}

Result<TranslateOutcome> translate_drop_type(std::string_view written, bool if_exists, bool is_domain,
                                             Resolver& resolver, ProgramBuilder& program) {
  const std::string name = stored_name(written);
  const char* kind = is_domain ? "domain" : "type";
  const auto def = find_type(resolver, name);
  if (!def) {
    if (if_exists) return TranslateOutcome{};
    return make_error(types_refusal(fmt::format("no such {}: {}", kind, name)));
  }
  if (is_domain && !def->is_domain)
    return make_error(types_refusal(fmt::format("{} is a type, not a domain. Use DROP TYPE instead", name)));
  if (!is_domain && def->is_domain)
    return make_error(types_refusal(fmt::format("{} is a domain, not a type. Use DROP DOMAIN instead", name)));
  if (def->is_builtin) return make_error(types_refusal(fmt::format("cannot drop built-in type: {}", name)));

  const schema::Schema& main = resolver.main_schema();
  for (const auto& [table_name, table] : main.tables) {
    const schema::BTreeTable* bt = table ? table->as_btree() : nullptr;
    if (!bt) continue;
    for (const auto& col : bt->columns)
      if (stored_name(col.ty_str) == name)
        return make_error(types_refusal(
            fmt::format("cannot drop type {}: used by column {} in table {}", name, col.name.value_or("?"), bt->name)));
  }
  for (const auto& [key, other] : main.types) {
    if (!other || key == name) continue;
    for (const std::string& dep : dependencies_of(*other))
      if (dep == name) return make_error(types_refusal(fmt::format("cannot drop type {}: type {} depends on it", name, key)));
  }
  const auto types_table = main.get_btree_table(kTypesTable);
  if (!types_table) return make_error(types_refusal(fmt::format("no such type: {}", name)));

  const uint32_t version = main_schema_version(resolver);
  program.begin_write_on_database(MAIN_DB_ID, version);
  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(types_table->root_page),
                                    .db = MAIN_DB_ID});
  const auto index = stored_types_index(main);
  std::optional<CursorID> ic;
  if (index) {
    ic = program.alloc_cursor_id(CursorType::BTreeIndex(index));
    program.emit_insn(insn::OpenWrite{.cursor_id = *ic, .root_page = RegisterOrLiteral::Literal(index->root_page),
                                      .db = MAIN_DB_ID});
  }
  const uint32_t wanted = program.alloc_register(), stored = program.alloc_registers(2);
  program.emit_insn(insn::String8{.value = name, .dest = wanted});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), next = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = tc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = tc, .column = 0, .dest = stored, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = stored, .rhs = wanted, .target_pc = next, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  if (ic) {
    program.emit_insn(insn::RowId{.cursor_id = tc, .dest = stored + 1});
    program.emit_insn(insn::IdxDelete{.start_reg = stored, .num_regs = 2, .cursor_id = *ic,
                                      .raise_error_if_no_matching_entry = false});
  }
  program.emit_insn(insn::Delete{.cursor_id = tc, .table_name = std::string(kTypesTable), .is_part_of_update = false});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = tc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::DropType{.db = MAIN_DB_ID, .type_name = name});
  program.emit_insn(insn::SetCookie{.db = MAIN_DB_ID, .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return TranslateOutcome{};
}

}  // namespace

void register_type_translators(StatementTranslators& t) {
  using S = ast::Stmt;
  t.set<S::CreateType>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                          std::string_view) { return translate_create_type(std::move(*stmt.get_if<S::CreateType>()), resolver, program); });
  t.set<S::CreateDomain>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                            std::string_view) {
    return translate_create_domain(std::move(*stmt.get_if<S::CreateDomain>()), resolver, program);
  });
  t.set<S::DropType>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                        std::string_view) {
    const auto& d = *stmt.get_if<S::DropType>();
    return translate_drop_type(d.type_name, d.if_exists, false, resolver, program);
  });
  t.set<S::DropDomain>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection&,
                          std::string_view) {
    const auto& d = *stmt.get_if<S::DropDomain>();
    return translate_drop_type(d.domain_name, d.if_exists, true, resolver, program);
  });
}

}  // namespace vantu::core::view
