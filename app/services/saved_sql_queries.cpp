// The saved SQL query service and its requests (see saved_sql_queries.hpp).
#include "app/services/saved_sql_queries.hpp"

#include <array>

#include "app/services/text.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::services {

namespace {

using Result = std::expected<void, BackendError>;

// The trimmed text, or "{label} is required." when nothing is left.
std::expected<std::string, BackendError> required_text(std::string_view text, const char* label) {
  std::string_view t = trim(text);
  if (t.empty()) return std::unexpected(invalid_input(std::string(label) + " is required.", label));
  return std::string(t);
}

BackendError query_not_found(std::string id) { return not_found("saved SQL query", std::move(id)); }

template <class T>
using F = wire::Field<T>;
using wire::Presence;

template <class T, std::string T::*M>
std::optional<wire::ReadError> text(const wire::Json& v, T& out) {
  return wire::assign(out.*M, wire::read_string(v));
}
template <class T, std::optional<std::string> T::*M>
std::optional<wire::ReadError> maybe_text(const wire::Json& v, T& out) {
  return wire::assign(out.*M, wire::read_nullable(v, wire::read_string));
}

using C = CreateSavedSqlQueryRequest;
using U = UpdateSavedSqlQueryRequest;
using D = DeleteSavedSqlQueryRequest;
constexpr std::array<F<C>, 3> kCreate{{{"connectionId", Presence::Required, text<C, &C::connection_id>},
                                       {"title", Presence::Required, text<C, &C::title>},
                                       {"sql", Presence::Required, text<C, &C::sql>}}};
constexpr std::array<F<U>, 4> kUpdate{{{"id", Presence::Required, text<U, &U::id>},
                                       {"connectionId", Presence::Required, text<U, &U::connection_id>},
                                       {"title", Presence::Optional, maybe_text<U, &U::title>},
                                       {"sql", Presence::Optional, maybe_text<U, &U::sql>}}};
constexpr std::array<F<D>, 2> kDelete{{{"id", Presence::Required, text<D, &D::id>},
                                       {"connectionId", Presence::Required, text<D, &D::connection_id>}}};

}  // namespace

SavedSqlQueryDto SavedSqlQueryDto::from(persistence::SavedSqlQuery q) {
  return {std::move(q.id),  std::move(q.connection_id), std::move(q.title),
          std::move(q.sql), std::move(q.created_at),    std::move(q.updated_at)};
}

nlohmann::ordered_json SavedSqlQueryDto::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["connectionId"] = connection_id;
  j["title"] = title;
  j["sql"] = sql;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  return j;
}

wire::Read<CreateSavedSqlQueryRequest> read_create_saved_sql_query_request(const wire::Json& value) {
  return wire::read_record(value, wire::Record<C>{"CreateSavedSqlQueryRequest", wire::UnknownKeys::Ignore, kCreate});
}
wire::Read<UpdateSavedSqlQueryRequest> read_update_saved_sql_query_request(const wire::Json& value) {
  return wire::read_record(value, wire::Record<U>{"UpdateSavedSqlQueryRequest", wire::UnknownKeys::Ignore, kUpdate});
}
wire::Read<DeleteSavedSqlQueryRequest> read_delete_saved_sql_query_request(const wire::Json& value) {
  return wire::read_record(value, wire::Record<D>{"DeleteSavedSqlQueryRequest", wire::UnknownKeys::Ignore, kDelete});
}

BackendTask<void> SavedSqlQueryService::require_connection(std::string connection_id) const {
  auto found = co_await connections_.get_connection(connection_id);
  if (!found) co_return std::unexpected(BackendError(std::move(found).error()));
  if (!*found) co_return std::unexpected(not_found("saved connection", std::move(connection_id)));
  co_return Result();
}

BackendTask<std::vector<SavedSqlQueryDto>> SavedSqlQueryService::list_saved_sql_queries(std::string connection_id) const {
  auto conn = required_text(connection_id, "connection_id");
  if (!conn) co_return std::unexpected(std::move(conn).error());
  if (auto r = co_await require_connection(*conn); !r) co_return std::unexpected(std::move(r).error());
  auto rows = co_await queries_.list_for_connection(*conn);
  if (!rows) co_return std::unexpected(BackendError(std::move(rows).error()));
  std::vector<SavedSqlQueryDto> out;
  for (auto& q : *rows) out.push_back(SavedSqlQueryDto::from(std::move(q)));
  co_return out;
}

namespace {
// A saved query is text a person wrote; every listing reads all of them back.
constexpr size_t kMaxSavedSqlBytes = 1 << 20;
// The most characters app.db keeps of a saved query's title.
constexpr size_t kMaxTitleCharacters = 255;

// The required, trimmed title, refused with the limit when app.db could not keep it.
std::expected<std::string, BackendError> checked_title(std::string_view text) {
  auto title = required_text(text, "title");
  if (!title) return title;
  size_t characters = 0;
  for (const char c : *title) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters > kMaxTitleCharacters)
    return std::unexpected(invalid_input(
        "A saved query title can be at most " + std::to_string(kMaxTitleCharacters) + " characters long.", "title"));
  return title;
}

std::expected<void, BackendError> check_sql_size(const std::string& sql) {
  if (sql.size() > kMaxSavedSqlBytes)
    return std::unexpected(invalid_input("A saved query can hold at most 1 MiB of SQL text.", "sql"));
  return {};
}
}  // namespace

BackendTask<SavedSqlQueryDto> SavedSqlQueryService::create_saved_sql_query(CreateSavedSqlQueryRequest request) const {
  auto conn = required_text(request.connection_id, "connection_id");
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto title = checked_title(request.title);
  if (!title) co_return std::unexpected(std::move(title).error());
  if (auto r = check_sql_size(request.sql); !r) co_return std::unexpected(std::move(r).error());
  if (auto r = co_await require_connection(*conn); !r) co_return std::unexpected(std::move(r).error());
  persistence::NewSavedSqlQuery query{*conn, std::move(*title), std::move(request.sql)};
  auto created = co_await queries_.create(std::move(query));
  if (!created) co_return std::unexpected(BackendError(std::move(created).error()));
  // The row went away between its INSERT and the read-back (its connection was deleted).
  if (!created->row) co_return std::unexpected(query_not_found(std::move(created->id)));
  co_return SavedSqlQueryDto::from(std::move(*created->row));
}

BackendTask<SavedSqlQueryDto> SavedSqlQueryService::update_saved_sql_query(UpdateSavedSqlQueryRequest request) const {
  auto id = required_text(request.id, "id");
  if (!id) co_return std::unexpected(std::move(id).error());
  auto conn = required_text(request.connection_id, "connection_id");
  if (!conn) co_return std::unexpected(std::move(conn).error());
  std::optional<std::string> title;
  if (request.title) {
    auto t = checked_title(*request.title);
    if (!t) co_return std::unexpected(std::move(t).error());
    title = std::move(*t);
  }
  if (request.sql)
    if (auto r = check_sql_size(*request.sql); !r) co_return std::unexpected(std::move(r).error());
  if (auto r = co_await require_connection(*conn); !r) co_return std::unexpected(std::move(r).error());
  auto updated = co_await queries_.update(*id, *conn, std::move(title), std::move(request.sql));
  if (!updated) co_return std::unexpected(BackendError(std::move(updated).error()));
  if (!*updated) co_return std::unexpected(query_not_found(std::move(*id)));
  co_return SavedSqlQueryDto::from(std::move(**updated));
}

BackendTask<void> SavedSqlQueryService::delete_saved_sql_query(DeleteSavedSqlQueryRequest request) const {
  auto id = required_text(request.id, "id");
  if (!id) co_return std::unexpected(std::move(id).error());
  auto conn = required_text(request.connection_id, "connection_id");
  if (!conn) co_return std::unexpected(std::move(conn).error());
  if (auto r = co_await require_connection(*conn); !r) co_return std::unexpected(std::move(r).error());
  auto deleted = co_await queries_.remove(*id, *conn);
  if (!deleted) co_return std::unexpected(BackendError(std::move(deleted).error()));
  if (!*deleted) co_return std::unexpected(query_not_found(std::move(*id)));
  co_return Result();
}

std::expected<SavedSqlQueryCommandInput, wire::Json> decode_saved_sql_query_command(std::string_view command,
                                                                                     const wire::Json& args) {
  auto in = wire::CommandArgs::open(command, args);
  if (!in) return std::unexpected(std::move(in.error()));
  auto wrap = [](auto read) -> std::expected<SavedSqlQueryCommandInput, wire::Json> {
    if (!read) return std::unexpected(std::move(read.error()));
    return SavedSqlQueryCommandInput{std::move(*read)};
  };
  if (command == "list_saved_sql_queries") {
    auto id = in->required("connectionId", wire::read_string);
    if (!id) return std::unexpected(std::move(id.error()));
    return SavedSqlQueryCommandInput{ListSavedSqlQueriesArgs{std::move(*id)}};
  }
  if (command == "create_saved_sql_query") return wrap(in->required("request", read_create_saved_sql_query_request));
  if (command == "update_saved_sql_query") return wrap(in->required("request", read_update_saved_sql_query_request));
  if (command == "delete_saved_sql_query") return wrap(in->required("request", read_delete_saved_sql_query_request));
  return std::unexpected(wire::missing_argument(command, "request"));
}

const std::string& connection_id_of(const SavedSqlQueryCommandInput& input) {
  return std::visit([](const auto& in) -> const std::string& { return in.connection_id; }, input);
}

}  // namespace veldorn::services
