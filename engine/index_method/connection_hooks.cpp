// What index-method cursors ask of the connection running their statement: nested statements (run
// to their end inside the running transaction, which they join because the outer statement keeps
// it open), database schemas and names.
#include "engine/connection/connection.hpp"
#include "engine/index_method/index_method.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core {

void install_index_method_hooks(Connection& conn) {
  index_method::register_builtin_index_methods();
  std::weak_ptr<Connection> weak = conn.weak_from_this();
  auto& counters = *conn.counters();
  counters.run_nested_sql = [weak](std::string_view sql) -> Result<void> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    auto& flag = self->counters()->compiling_internal_statement;
    flag = true;
    auto prepared = self->prepare(sql);
    flag = false;
    Statement stmt = TRY(std::move(prepared));
    return run_ignore_rows(stmt, *self->db()->io());
  };
  counters.database_schema = [weak](size_t db) -> std::shared_ptr<const schema::Schema> {
    auto self = weak.lock();
    return self ? self->database_schema(uint32_t(db)) : nullptr;
  };
  counters.database_name = [weak](size_t db) -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->get_database_name_by_index(db);
  };
}

}  // namespace vantu::core
