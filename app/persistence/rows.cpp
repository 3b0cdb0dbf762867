// Statement helpers of the stores (see rows.hpp).
#include "app/persistence/rows.hpp"

#include <unistd.h>

namespace veldorn::persistence {

PTask<std::optional<vantu::Row>> query_first(const vantu::Connection& conn, std::string_view sql, vantu::Params params) {
  auto rows = co_await conn.query(sql, std::move(params));
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(db_error(row.error()));
  co_return std::move(*row);
}

PTask<std::vector<vantu::Row>> query_all(const vantu::Connection& conn, std::string_view sql, vantu::Params params) {
  auto rows = co_await conn.query(sql, std::move(params));
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  std::vector<vantu::Row> out;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(db_error(row.error()));
    if (!*row) break;
    out.push_back(std::move(**row));
  }
  co_return out;
}

namespace {
constexpr int kBusyRetries = 200;
constexpr useconds_t kBusyRetryMicros = 10'000;
}  // namespace

PTask<uint64_t> execute(const vantu::Connection& conn, std::string_view sql, vantu::Params params) {
  // Another connection of the program (the latency recorder, another window's command) may hold
  // app.db's write lock for a moment: a statement refused for that is tried again for up to two
  // seconds before the lock error is answered.
  for (int attempt = 0;; ++attempt) {
    auto n = co_await conn.execute(sql, params);
    if (n) co_return *n;
    if (n.error().kind() != vantu::Error::Kind::Busy || attempt >= kBusyRetries)
      co_return std::unexpected(db_error(n.error()));
    ::usleep(kBusyRetryMicros);
  }
}

PResult<std::string> text_column(const vantu::Row& row, size_t index) {
  auto v = row.get<std::string>(index);
  if (!v) return std::unexpected(db_error(v.error()));
  return std::move(*v);
}

PResult<int64_t> integer_column(const vantu::Row& row, size_t index) {
  auto v = row.get<int64_t>(index);
  if (!v) return std::unexpected(db_error(v.error()));
  return *v;
}

PResult<std::optional<std::string>> optional_string(const vantu::Row& row, size_t index) {
  auto v = row.get_value(index);
  if (!v) return std::unexpected(db_error(v.error()));
  if (v->is_null()) return std::optional<std::string>();
  if (const std::string* t = v->text()) return std::optional<std::string>(*t);
  return std::optional<std::string>(v->debug_string());
}

}  // namespace veldorn::persistence
