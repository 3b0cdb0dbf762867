// CREATE VIRTUAL TABLE and DROP TABLE of a virtual table.
//
// CREATE has the module make the table at run time (VCreate), then writes its sqlite_schema row
// (root page 0) with text that parses back as the same statement, followed by a comment carrying
// the columns the module declares; the row is re-read so the table enters the schema. Virtual
// tables live in the main database whatever qualifier is written.
#include <fmt/format.h>

#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/dml/capture.hpp"
#include "engine/translate/ddl/vtab.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

NerthError vtab_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

// `text` made safe to stand inside a /* */ comment.
std::string comment_safe(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') out += ' ';
  }
  return out;
}

// The parenthesised column list of a module's declaration, "()" when there is none.
std::string declared_columns(const vtab::Module& module, std::span<const Value> args) {
  auto sql = module.declared_schema(args);
  if (!sql) return "()";
  size_t open = sql->find('('), close = sql->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "()";
  return sql->substr(open, close - open + 1);
}

// Deletes the sqlite_schema rows (cursor `sc`) whose tbl_name equals `name`, case folded.
void emit_delete_schema_rows_of(ProgramBuilder& program, CursorID sc, std::string_view name) {
  const uint32_t name_reg = program.alloc_register(), value = program.alloc_register();
  program.emit_insn(insn::String8{.value = std::string(name), .dest = name_reg});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = sc, .column = 2, .dest = value, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = value, .rhs = name_reg, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::Delete{.cursor_id = sc, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

}  // namespace

std::string create_vtable_body_to_str(const ast::CreateVirtualTable& stmt, const vtab::Module& module) {
  std::vector<Value> args;
  std::string joined;
  for (const auto& a : stmt.args) {
    args.push_back(Value::from_text(a));
    if (!joined.empty()) joined += ", ";
    joined += a;
  }
  const std::string name = stmt.tbl_name.name.as_ident();
  return fmt::format("CREATE VIRTUAL TABLE {}{} USING {}{}\n /*{}{}*/", stmt.if_not_exists ? "IF NOT EXISTS " : "",
                     name, stmt.module_name.as_ident(), stmt.args.empty() ? "" : "(" + joined + ")",
                     comment_safe(name), comment_safe(declared_columns(module, args)));
}

Result<TranslateOutcome> translate_create_virtual_table(ast::CreateVirtualTable&& stmt, Resolver& resolver,
                                                        ProgramBuilder& program, const CompilerConnection& connection) {
  if (connection.has_mv_store) return make_error(vtab_refusal("Virtual tables are not supported in MVCC mode"));
  const std::string& module_name = stmt.module_name.value;
  const SymbolTable* syms = resolver.symbol_table();
  auto module = syms && syms->vtab_modules ? syms->vtab_modules->find(module_name) : nullptr;
  if (!module) return make_error(vtab_refusal(fmt::format("no such module: {}", module_name)));
  if (module->kind() == vtab::ModuleKind::TableValuedFunction)
    return make_error(vtab_refusal(fmt::format("module {} is not a virtual table", module_name)));
  const std::string& written = stmt.tbl_name.name.value;
  const std::string name = normalized_name(written);
  if (util::is_reserved_object_name(name))
    return make_error(vtab_refusal(fmt::format("Object name reserved for internal use: {}", written)));
  // A virtual table never takes the name of another object.
  const auto existing = resolver.with_schema(0, [&](const schema::Schema& s) { return s.get_object_type(name); });
  if (existing) {
    if (stmt.if_not_exists && *existing == schema::SchemaObjectType::Table) return TranslateOutcome{};
    if (*existing == schema::SchemaObjectType::Table)
      return make_error(vtab_refusal(fmt::format("Table {} already exists", written)));
    return make_error(vtab_refusal(fmt::format("{} {} already exists", schema::schema_object_type_word(*existing), written)));
  }

  const uint32_t version = resolver.with_schema(0, [](const schema::Schema& s) { return s.schema_version; });
  program.begin_write_on_database(0, version);
  const uint32_t rm = program.alloc_register(), rt = program.alloc_register();
  program.emit_insn(insn::String8{.value = module_name, .dest = rm});
  program.emit_insn(insn::String8{.value = written, .dest = rt});
  std::optional<uint32_t> args_reg;
  if (!stmt.args.empty()) {
    const uint32_t n = static_cast<uint32_t>(stmt.args.size());
    const uint32_t a = program.alloc_registers(n);
    for (uint32_t i = 0; i < n; ++i) program.emit_insn(insn::String8{.value = stmt.args[i], .dest = a + i});
    args_reg = program.alloc_register();
    TRY(program.emit_make_record(a, n, *args_reg));
  }
  program.emit_insn(insn::VCreate{.module_name = rm, .table_name = rt, .args_reg = args_reg});
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = 0});
  const std::optional<dml::Capture> capture = TRY(open_schema_capture(program, resolver, connection));
  TRY(emit_schema_entry(program, sc, SchemaRowKind::Table, written, written, 0,
                        create_vtable_body_to_str(stmt, *module), capture ? &*capture : nullptr));
  program.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = int64_t(uint32_t(version + 1)),
                                    .p5 = 0});
  program.emit_insn(insn::ParseSchema{
      .db = 0, .where_clause = fmt::format("tbl_name = '{}' AND type != 'trigger'", util::escape_single_quotes(written))});
  return TranslateOutcome{};
}

Result<TranslateOutcome> translate_drop_virtual_table(const schema::VirtualTable& table, std::string_view written,
                                                      size_t db, uint32_t version, ProgramBuilder& program) {
  if (table.vtab_id == 0) return make_error(vtab_refusal(fmt::format("table {} may not be dropped", written)));
  program.emit_insn(insn::VDestroy{.table_name = std::string(written), .db = uint32_t(db)});
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  emit_delete_schema_rows_of(program, sc, written);
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  return TranslateOutcome{};
}

void register_vtab_translators(StatementTranslators& t) {
  t.set<ast::Stmt::CreateVirtualTable>([](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                          const CompilerConnection& connection, std::string_view) {
    return translate_create_virtual_table(std::move(*stmt.get_if<ast::Stmt::CreateVirtualTable>()), resolver, program,
                                          connection);
  });
}

}  // namespace vantu::core::ddl
