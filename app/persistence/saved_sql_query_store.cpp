// The saved SQL query store (see saved_sql_query_store.hpp).
#include "app/persistence/saved_sql_query_store.hpp"

#include "app/persistence/rows.hpp"
#include "sdk/assert.hpp"

namespace veldorn::persistence {

namespace {
#define SAVED_QUERY_COLUMNS "SELECT id, connection_id, title, sql, created_at, updated_at FROM saved_sql_queries "
constexpr const char* kList = SAVED_QUERY_COLUMNS "WHERE connection_id = ?1 ORDER BY updated_at DESC, title ASC";
constexpr const char* kGet = SAVED_QUERY_COLUMNS "WHERE id = ?1 AND connection_id = ?2";
#undef SAVED_QUERY_COLUMNS
}  // namespace

PResult<SavedSqlQuery> SavedSqlQueryStore::map_saved_sql_query(const vantu::Row& row) {
  SavedSqlQuery q;
  std::string* fields[] = {&q.id, &q.connection_id, &q.title, &q.sql, &q.created_at, &q.updated_at};
  for (size_t i = 0; i < std::size(fields); ++i) {
    auto v = text_column(row, i);
    if (!v) return std::unexpected(v.error());
    *fields[i] = std::move(*v);
  }
  return q;
}

PTask<std::vector<SavedSqlQuery>> SavedSqlQueryStore::list_for_connection(std::string connection_id) const {
  auto rows = co_await query_all(conn_.sql(),
                                 kList,
                                 vantu::into_params(std::tuple(connection_id)));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<SavedSqlQuery> out;
  for (const vantu::Row& row : *rows) {
    auto q = map_saved_sql_query(row);
    if (!q) co_return std::unexpected(std::move(q).error());
    out.push_back(std::move(*q));
  }
  co_return out;
}

PTask<std::optional<SavedSqlQuery>> SavedSqlQueryStore::get_for_connection(std::string id,
                                                                          std::string connection_id) const {
  auto row = co_await query_first(conn_.sql(), kGet,
                                  vantu::into_params(std::tuple(id, connection_id)));
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return std::optional<SavedSqlQuery>();
  auto q = map_saved_sql_query(**row);
  if (!q) co_return std::unexpected(std::move(q).error());
  co_return std::optional<SavedSqlQuery>(std::move(*q));
}

PTask<SavedSqlQueryStore::Created> SavedSqlQueryStore::create(NewSavedSqlQuery query) const {
  auto row = co_await query_first(conn_.sql(), "SELECT uuid_str(uuid7())");
  if (!row) co_return std::unexpected(std::move(row).error());
  VANTU_ASSERT(row->has_value(), "uuid7 query should return one row");
  auto id = text_column(**row, 0);
  if (!id) co_return std::unexpected(std::move(id).error());
  auto n = co_await execute(conn_.sql(), "INSERT INTO saved_sql_queries (id, connection_id, title, sql) VALUES (?1, ?2, ?3, ?4)",
                            vantu::into_params(std::tuple(*id, query.connection_id, query.title, query.sql)));
  if (!n) co_return std::unexpected(std::move(n).error());
  auto read = co_await get_for_connection(*id, query.connection_id);
  if (!read) co_return std::unexpected(std::move(read).error());
  Created created;
  created.id = std::move(*id);
  created.row = std::move(*read);
  co_return created;
}

PTask<std::optional<SavedSqlQuery>> SavedSqlQueryStore::update(std::string id, std::string connection_id,
                                                              std::optional<std::string> title,
                                                              std::optional<std::string> sql) const {
  auto current = co_await get_for_connection(id, connection_id);
  if (!current) co_return std::unexpected(std::move(current).error());
  if (!*current) co_return std::optional<SavedSqlQuery>();
  std::string new_title = title ? std::move(*title) : (*current)->title;
  std::string new_sql = sql ? std::move(*sql) : (*current)->sql;
  auto n = co_await execute(conn_.sql(), "UPDATE saved_sql_queries SET title = ?1, sql = ?2 WHERE id = ?3 AND connection_id = ?4",
                            vantu::into_params(std::tuple(new_title, new_sql, id, connection_id)));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return co_await get_for_connection(id, connection_id);
}

PTask<bool> SavedSqlQueryStore::remove(std::string id, std::string connection_id) const {
  auto n = co_await execute(conn_.sql(), "DELETE FROM saved_sql_queries WHERE id = ?1 AND connection_id = ?2",
                            vantu::into_params(std::tuple(id, connection_id)));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return *n > 0;
}

}  // namespace veldorn::persistence
