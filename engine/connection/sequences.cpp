// The connection's side of SQL sequences (see sequences.hpp).
#include "engine/connection/sequences.hpp"

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/schema/schema.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core {

Result<std::shared_ptr<const schema::Sequence>> find_sequence(const Connection& conn, std::optional<uint32_t> db,
                                                               std::string_view name) {
  std::string_view bare = name;
  if (!db) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
      db = Connection::kMainDb;
    } else {
      db = static_cast<uint32_t>(TRY(conn.get_database_id_by_name(name.substr(0, dot))));
      bare = name.substr(dot + 1);
    }
  }
  const auto schema = conn.database_schema(*db);
  std::shared_ptr<const schema::Sequence> seq = schema ? schema->get_sequence(util::normalize_ident(bare)) : nullptr;
  if (!seq) return make_error(NerthError::ParseError(fmt::format("sequence \"{}\" does not exist", name)));
  return seq;
}

void install_sequence_hooks(const std::shared_ptr<Connection>& conn) {
  std::weak_ptr<Connection> weak = conn;
  auto& counters = *conn->counters();
  counters.find_sequence = [weak](std::optional<uint32_t> db,
                                  std::string_view name) -> Result<std::shared_ptr<const schema::Sequence>> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return find_sequence(*self, db, name);
  };
  counters.database_index = [weak](std::string_view name) -> Result<uint32_t> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return static_cast<uint32_t>(TRY(self->get_database_id_by_name(name)));
  };
  // Not a sequence hook, but filled at the same time from the same schema.
  counters.table_column_names = [weak](std::string_view name) -> std::optional<std::vector<std::string>> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    const auto schema = self->database_schema(Connection::kMainDb);
    const auto table = schema ? schema->get_table(name) : nullptr;
    const schema::BTreeTable* bt = table ? table->as_btree() : nullptr;
    if (!bt) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& c : bt->columns) names.push_back(c.name.value_or(""));
    return names;
  };
  counters.add_sequence = [weak](uint32_t db, const schema::Sequence& seq) -> Result<void> {
    auto self = weak.lock();
    if (!self) return {};
    return self->with_database_schema_mut(db, [&](schema::Schema& s) -> Result<void> {
      s.sequences[util::normalize_ident(seq.name)] = std::make_shared<const schema::Sequence>(seq);
      return {};
    });
  };
}

}  // namespace vantu::core
