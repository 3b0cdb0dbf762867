// SavedSqlQueryStore: every statement on saved_sql_queries, the titled SQL texts a user keeps for a
// saved connection. A query is only ever found through the pair (id, connection id), so an id under
// another connection is not found. Ids are version 7 UUIDs made by the database; updated_at is
// moved by the table's trigger on every update of title or text.
// No statement group runs in a transaction of its own: each statement commits by itself.
// Holds only its connection; one task at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/persistence/app_db.hpp"

namespace veldorn::persistence {

struct SavedSqlQuery {
  std::string id;
  std::string connection_id;
  std::string title;
  std::string sql;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SavedSqlQuery&) const = default;
};

struct NewSavedSqlQuery {
  std::string connection_id;
  std::string title;
  std::string sql;
};

class SavedSqlQueryStore {
 public:
  explicit SavedSqlQueryStore(AppDbConnection conn) : conn_(std::move(conn)) {}

  // Newest change first; equal times by title, byte-wise.
  PTask<std::vector<SavedSqlQuery>> list_for_connection(std::string connection_id) const;
  PTask<std::optional<SavedSqlQuery>> get_for_connection(std::string id, std::string connection_id) const;
  // Inserts with a new id and reads the row back: the id, and the row unless it is gone by then.
  struct Created {
    std::string id;
    std::optional<SavedSqlQuery> row;
  };
  PTask<Created> create(NewSavedSqlQuery query) const;
  // Absent title or text keep the stored ones; none when no such query (before or after).
  PTask<std::optional<SavedSqlQuery>> update(std::string id, std::string connection_id, std::optional<std::string> title,
                                             std::optional<std::string> sql) const;
  // True when a row was deleted.
  PTask<bool> remove(std::string id, std::string connection_id) const;

  static PResult<SavedSqlQuery> map_saved_sql_query(const vantu::Row& row);

 private:
  AppDbConnection conn_;
};

}  // namespace veldorn::persistence
