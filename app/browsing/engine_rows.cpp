// Row collection and value reading for the browsing reads.
#include "app/browsing/engine_rows.hpp"

#include <chrono>

namespace veldorn::browsing {

using sessions::database_error;

BackendTask<std::vector<vantu::Row>> read_rows(sessions::ReadConnection conn, std::string sql, vantu::Params params) {
  auto rows = co_await conn.rows(std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(database_error(std::move(rows).error()));
  co_return std::move(*rows);
}

BackendTask<std::vector<vantu::Row>> read_rows_fresh(const LocalFileAdapter& adapter, std::string sql, vantu::Params params) {
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  co_return co_await read_rows(*lease, std::move(sql), std::move(params));
}

BackendResult<std::optional<std::string>> optional_text(const vantu::Row& row, size_t index) {
  auto v = row.get_value(index);
  if (!v) return std::unexpected(database_error(std::move(v).error()));
  if (const std::string* s = v->text()) return std::optional<std::string>(*s);
  return std::optional<std::string>();
}

BackendResult<std::string> text_at(const vantu::Row& row, size_t index) {
  auto v = row.get<std::string>(index);
  if (!v) return std::unexpected(database_error(std::move(v).error()));
  return std::move(*v);
}

BackendResult<int64_t> integer_at(const vantu::Row& row, size_t index) {
  auto v = row.get<int64_t>(index);
  if (!v) return std::unexpected(database_error(std::move(v).error()));
  return *v;
}

uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace veldorn::browsing
