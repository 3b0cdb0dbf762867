// The connection's side of virtual tables and extensions: its module registry (the built-in
// modules, then what extensions register), the tables VCreate makes and VDestroy drops, and the
// SQL function load_extension, available only when the database was opened allowing it.
#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/ext/load.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"

namespace vantu::core {

std::shared_ptr<const ext::VTabConnection> make_vtab_connection(const std::weak_ptr<Connection>& conn);

void Connection::install_vtab_hooks() {
  syms_.vtab_modules->extend(vtab::builtin_module_registry());
  std::weak_ptr<Connection> weak = weak_from_this();
  counters_->vtab_connection = [weak] { return make_vtab_connection(weak); };
  counters_->create_virtual_table = [weak](std::string_view module, std::string_view name,
                                           std::span<const Value> args) -> Result<void> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    auto table = TRY(schema::VirtualTable::table_of(name, module, args, *self->syms_.vtab_modules));
    self->created_vtabs_[std::string(name)] = std::move(table);
    return {};
  };
  if (db_->opts().enable_load_extension)
    counters_->load_extension = [weak](std::string_view path) -> Result<void> {
      auto self = weak.lock();
      if (!self) return make_error(NerthError::InternalError("Connection closed"));
      const std::string resolved = TRY(resolve_ext_path(path));
      return self->load_extension(resolved);
    };
  counters_->destroy_virtual_table = [weak](uint32_t db, std::string_view name) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    std::shared_ptr<const schema::VirtualTable> vt;
    self->with_schema(db, [&](const Schema& s) {
      if (auto t = s.get_table(name))
        if (auto* p = std::get_if<1>(&t->node)) vt = *p;
    });
    if (!vt) return make_error(NerthError::ParseError(fmt::format("no such table: {}", name)));
    TRY(vt->table->destroy());
    return self->with_database_schema_mut(db, [&](Schema& s) -> Result<void> {
      s.remove_triggers_for_table(name);
      s.remove_table(name);
      return {};
    });
  };
}

Result<void> Connection::register_vtab_module(std::string name, std::shared_ptr<const vtab::Module> module) {
  syms_.vtab_modules->register_module(std::move(name), std::move(module));
  bump_config_generation();
  if (!is_db_initialized()) return {};
  return reparse_schema();
}

}  // namespace vantu::core
