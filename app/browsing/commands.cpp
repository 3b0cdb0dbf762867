// Registration and the shared frame of the browsing commands.
#include "app/browsing/commands.hpp"

#include "app/database/command_args.hpp"
#include "app/sessions/block_on.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::browsing {

using database::TableCommandInput;
using sessions::BackendResult;
using sessions::BackendTask;
using sessions::DatabaseAdapter;
using sessions::DatabaseSession;
using sessions::DatabaseSessionManager;
using shell::CallContext;
using shell::CommandResult;
using shell::Json;

namespace {

BackendResult<DatabaseSession> session_of(const DatabaseSessionManager& manager, const std::string& id) {
  if (sessions::trim_unicode(id).empty())
    return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  return manager.session_for_request(id);
}

// Finds the session, runs `call` on its adapter under `family` and answers the result: as a
// document, or as the JSON text the adapter wrote.
template <class Answer, class Input, class Call>
std::expected<Answer, Json> run(const DatabaseSessionManager& manager, const std::string& session_id, const char* family,
                                Input input, Call call) {
  auto session = session_of(manager, session_id);
  if (!session) return std::unexpected(sessions::command_error(std::move(session).error()));
  // The task keeps its own reference to the adapter: closing the session meanwhile does not stop it.
  std::shared_ptr<DatabaseAdapter> adapter = session->adapter;
  auto result = sessions::block_on(manager.observe_operation(*session, family, call(*adapter, std::move(input))));
  if (!result) return std::unexpected(sessions::command_error(std::move(result).error()));
  if constexpr (std::is_same_v<Answer, std::string>) {
    return std::move(*result);
  } else {
    using database::table::to_json;
    using database::sql::to_json;
    return sessions::command_json(to_json(*result));
  }
}

// Registers command `name`: a document answer, or with Answer std::string one written as text.
template <class Input, class Answer = Json, class Call>
void add(shell::Dispatcher& d, const DatabaseSessionManager& manager, const char* name, const char* family, Call call) {
  auto handler = [manager, name, family, call](const CallContext&, const Json& args) -> std::expected<Answer, Json> {
    auto decoded = database::decode_table_command(name, args);
    if (!decoded) return std::unexpected(decoded.error());
    // The session the caller check decided on, read from the same decoding.
    const std::string session_id = database::session_id_of(*decoded);
    auto* input = std::get_if<Input>(&*decoded);
    if (!input) return std::unexpected(Json(std::string(name) + ": unexpected arguments"));
    return run<Answer>(manager, session_id, family, std::move(*input), call);
  };
  if constexpr (std::is_same_v<Answer, std::string>) d.register_task_text_command(name, std::move(handler));
  else d.register_task_command(name, std::move(handler));
}

}  // namespace

void register_browsing_commands(shell::Dispatcher& d, DatabaseSessionManager manager) {
  using namespace database::table;
  using database::SessionArgs;
  using database::TableMetadataArgs;
  using database::sql::ExportQueryResultRequest;
  using database::sql::SqlExecutionRequest;
  add<SessionArgs>(d, manager, "list_schema", "schema",
                   [](const DatabaseAdapter& a, SessionArgs) { return a.list_schema(); });
  add<TableMetadataArgs>(d, manager, "get_table_metadata", "schema",
                         [](const DatabaseAdapter& a, TableMetadataArgs in) { return a.table_metadata(std::move(in.table)); });
  // The page most windows show first, and the largest answer: written as text while it is read.
  add<TablePageRequest, std::string>(
      d, manager, "get_table_page", "table-read",
      [](const DatabaseAdapter& a, TablePageRequest in) { return a.table_page_text(std::move(in)); });
  add<TableCountRequest>(d, manager, "count_table_rows", "table-read",
                         [](const DatabaseAdapter& a, TableCountRequest in) { return a.count_table_rows(std::move(in)); });
  add<ExportTableRequest>(d, manager, "export_table_page", "other",
                          [](const DatabaseAdapter& a, ExportTableRequest in) { return a.export_table_page(std::move(in)); });
  add<ReferencedRowLookupRequest>(d, manager, "lookup_referenced_row", "table-read",
                                  [](const DatabaseAdapter& a, ReferencedRowLookupRequest in) {
                                    return a.lookup_referenced_row(std::move(in));
                                  });
  add<ReferencedRowSearchRequest>(d, manager, "search_referenced_rows", "table-read",
                                  [](const DatabaseAdapter& a, ReferencedRowSearchRequest in) {
                                    return a.search_referenced_rows(std::move(in));
                                  });
  add<SqlExecutionRequest>(d, manager, "execute_sql", "sql-statement",
                           [](const DatabaseAdapter& a, SqlExecutionRequest in) { return a.execute_sql(std::move(in)); });
  add<ExportQueryResultRequest>(d, manager, "export_query_result", "other",
                                [](const DatabaseAdapter& a, ExportQueryResultRequest in) {
                                  return a.export_query_result(std::move(in));
                                });
}

}  // namespace veldorn::browsing
