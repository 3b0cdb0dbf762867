// SavedSqlQueryService: the saved SQL queries of a saved connection as the SQL editor's tabs keep
// them. Checks each request (required texts trimmed, the title 1 to 255 characters by the table),
// checks that the saved connection exists, runs the store's statements and answers the queries as
// SavedSqlQueryDto objects. The request records and their JSON readers live here too.
//
// Invariants:
//   1. Checks run in this order and the first failure ends the call: required texts, the saved
//      connection, the store; validation failures and "not found" change nothing.
//   2. The SQL text is stored exactly as given (never trimmed); titles and ids are trimmed.
// One service per command, over two app.db connections of its own; one task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/persistence/connection_store.hpp"
#include "app/persistence/saved_sql_query_store.hpp"
#include "app/services/settings.hpp"
#include "app/wire/json_read.hpp"

namespace veldorn::services {

struct SavedSqlQueryDto {
  std::string id, connection_id, title, sql, created_at, updated_at;
  static SavedSqlQueryDto from(persistence::SavedSqlQuery q);
  // "id", "connectionId", "title", "sql", "createdAt", "updatedAt" in that order.
  nlohmann::ordered_json to_json() const;
};

struct CreateSavedSqlQueryRequest {
  std::string connection_id, title, sql;
};
struct UpdateSavedSqlQueryRequest {
  std::string id, connection_id;
  std::optional<std::string> title, sql;
};
struct DeleteSavedSqlQueryRequest {
  std::string id, connection_id;
};

wire::Read<CreateSavedSqlQueryRequest> read_create_saved_sql_query_request(const wire::Json& value);
wire::Read<UpdateSavedSqlQueryRequest> read_update_saved_sql_query_request(const wire::Json& value);
wire::Read<DeleteSavedSqlQueryRequest> read_delete_saved_sql_query_request(const wire::Json& value);

// The arguments of list_saved_sql_queries: "connectionId".
struct ListSavedSqlQueriesArgs {
  std::string connection_id;
};

// The decoded arguments of one saved-query command, by the command's request type.
using SavedSqlQueryCommandInput = std::variant<ListSavedSqlQueriesArgs, CreateSavedSqlQueryRequest,
                                               UpdateSavedSqlQueryRequest, DeleteSavedSqlQueryRequest>;

// Decodes the arguments of saved-query command `command` (list_saved_sql_queries takes "connectionId",
// the others one "request"), with the shell's rejection texts; another name is refused as missing
// its "request".
std::expected<SavedSqlQueryCommandInput, wire::Json> decode_saved_sql_query_command(std::string_view command,
                                                                                     const wire::Json& args);

// The saved connection decoded arguments name: the one the command reads or writes.
const std::string& connection_id_of(const SavedSqlQueryCommandInput& input);

class SavedSqlQueryService {
 public:
  SavedSqlQueryService(persistence::SavedSqlQueryStore queries, persistence::ConnectionStore connections)
      : queries_(std::move(queries)), connections_(std::move(connections)) {}

  BackendTask<void> require_connection(std::string connection_id) const;
  BackendTask<std::vector<SavedSqlQueryDto>> list_saved_sql_queries(std::string connection_id) const;
  BackendTask<SavedSqlQueryDto> create_saved_sql_query(CreateSavedSqlQueryRequest request) const;
  BackendTask<SavedSqlQueryDto> update_saved_sql_query(UpdateSavedSqlQueryRequest request) const;
  BackendTask<void> delete_saved_sql_query(DeleteSavedSqlQueryRequest request) const;

 private:
  persistence::SavedSqlQueryStore queries_;
  persistence::ConnectionStore connections_;
};

}  // namespace veldorn::services
