// Building virtual tables from their modules' declarations.
#include "engine/ext/vtab.hpp"

#include <fmt/format.h>

#include <atomic>

#include "engine/schema/table.hpp"
#include "engine/util/ascii.hpp"
#include "parser/parser.hpp"

namespace vantu::core::vtab {

namespace ast = parser::ast;

Result<std::optional<int64_t>> TableInstance::update(std::span<const Value>) {
  return make_error(NerthError::ReadOnly());
}

Result<void> TableInstance::rename(std::string_view) {
  return make_error(NerthError::ExtensionError("Rename failed"));
}

const char* result_code_text(int32_t code) {
  static constexpr const char* kTexts[] = {
      "OK",         "Error",          "Invalid Argument", "Unknown",     "Out of Memory", "Corrupt",
      "Not Found",  "Already Exists", "Permission Denied", "Aborted",    "Out of Range",  "Unimplemented",
      "Internal Error", "Unavailable", "Error ",          "EOF",         "Read Only",     "RowID",
      "Row",        "Interrupt",      "Busy",             "Constraint Violation"};
  if (code < 0 || code >= static_cast<int32_t>(std::size(kTexts))) return "Unknown";
  return kTexts[code];
}

}  // namespace vantu::core::vtab

namespace vantu::core::schema {

namespace ast = parser::ast;

namespace {

std::atomic<uint64_t> g_vtab_id_counter{1};

bool contains_ignore_case(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (eq_ignore_ascii_case(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

Result<vtab::Module::Created> create_with(std::string_view module_name, const vtab::Module* module,
                                          std::span<const Value> args, vtab::ModuleKind wanted) {
  if (!module)
    return make_error(NerthError::ExtensionError(fmt::format("Virtual table module not found: {}", module_name)));
  if (module->kind() != wanted)
    return make_error(NerthError::ExtensionError(
        fmt::format("{} is not a {} module", module_name,
                    wanted == vtab::ModuleKind::VirtualTable ? "virtual table" : "table-valued function")));
  return module->create(args);
}

}  // namespace

Result<std::vector<Column>> VirtualTable::resolve_columns(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return make_error(NerthError::LexerError(cmd.error()));
  if (!*cmd || !(*cmd)->is<ast::Cmd::Stmt>())
    return make_error(NerthError::ParseError("Failed to parse schema from virtual table module"));
  const auto* ct = (*cmd)->get_if<ast::Cmd::Stmt>()->stmt.get_if<ast::Stmt::CreateTable>();
  if (!ct) return make_error(NerthError::ParseError("Failed to parse schema from virtual table module"));
  const auto* body = ct->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  if (!body) return make_error(NerthError::ParseError("CREATE TABLE body must contain columns and constraints"));
  std::vector<Column> out;
  out.reserve(body->columns.size());
  for (const auto& def : body->columns) {
    Column c = TRY(column_from_definition(def));
    if (contains_ignore_case(c.ty_str, "hidden")) c.set_hidden(true);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::shared_ptr<const VirtualTable>> VirtualTable::table_of(std::string_view name,
                                                                   std::string_view module_name,
                                                                   std::span<const Value> args,
                                                                   const vtab::ModuleRegistry& registry) {
  auto module = registry.find(module_name);
  auto created = TRY(create_with(module_name, module.get(), args, vtab::ModuleKind::VirtualTable));
  auto vt = std::make_shared<VirtualTable>();
  vt->columns = TRY(resolve_columns(created.schema_sql));
  vt->name = name.empty() ? std::string(module_name) : std::string(name);
  vt->kind = vtab::ModuleKind::VirtualTable;
  vt->module_name = std::string(module_name);
  vt->table = std::move(created.table);
  vt->vtab_id = g_vtab_id_counter.fetch_add(1);
  return vt;
}

Result<std::shared_ptr<const VirtualTable>> VirtualTable::function(std::string_view name,
                                                                   const vtab::ModuleRegistry& registry) {
  auto module = registry.find(name);
  if (!module) return make_error(NerthError::ParseError(fmt::format("No such table-valued function: {}", name)));
  auto created = TRY(create_with(name, module.get(), {}, vtab::ModuleKind::TableValuedFunction));
  auto vt = std::make_shared<VirtualTable>();
  vt->columns = TRY(resolve_columns(created.schema_sql));
  vt->name = std::string(name);
  vt->kind = vtab::ModuleKind::TableValuedFunction;
  vt->module_name = std::string(name);
  vt->table = std::move(created.table);
  // json_each and json_tree read nothing but the JSON text they are given: the built-in modules
  // of those names may be read anywhere, a trigger body included.
  for (const char* harmless : {"json_each", "json_tree"})
    if (module == vtab::builtin_module_registry().find(harmless)) vt->innocuous = true;
  return vt;
}

Result<std::shared_ptr<const VirtualTable>> VirtualTable::wrap_internal(std::string name, std::string_view sql,
                                                                        std::shared_ptr<vtab::TableInstance> table) {
  auto vt = std::make_shared<VirtualTable>();
  vt->columns = TRY(resolve_columns(sql));
  vt->name = std::move(name);
  vt->kind = vtab::ModuleKind::TableValuedFunction;
  vt->table = std::move(table);
  vt->innocuous = true;
  return vt;
}

size_t VirtualTable::first_hidden_column() const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].hidden()) return i;
  return columns.size();
}

std::shared_ptr<const VirtualTable> VirtualTable::renamed(std::string new_name) const {
  auto vt = std::make_shared<VirtualTable>(*this);
  vt->name = std::move(new_name);
  return vt;
}

}  // namespace vantu::core::schema
