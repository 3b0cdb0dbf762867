// Health snapshot collection (see snapshot.hpp).
#include "app/health/snapshot.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "sdk/text.hpp"

namespace veldorn::health {

HealthNumericValue checked_snapshot_integer(const std::string& field, uint64_t n, std::vector<HealthPartialError>& errors) {
  if (n <= kHealthCountLimit) return HealthNumericValue::available(n);
  errors.push_back({field, "numeric-overflow"});
  return HealthNumericValue::missing(HealthValueState::Overflow);
}

HealthNumericValue health_file_size(const std::string& path, const std::string& field, bool absent_when_not_found,
                                    std::vector<HealthPartialError>& errors) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return checked_snapshot_integer(field, static_cast<uint64_t>(st.st_size), errors);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) {
    if (absent_when_not_found) return HealthNumericValue::missing(HealthValueState::Absent);
    errors.push_back({field, "not-found"});
    return HealthNumericValue::missing(HealthValueState::Missing);
  }
  if (err == EACCES || err == EPERM) {
    errors.push_back({field, "permission-denied"});
    return HealthNumericValue::missing(HealthValueState::PermissionDenied);
  }
  errors.push_back({field, "io-error"});
  return HealthNumericValue::missing(HealthValueState::IoError);
}

HealthNumericValue checked_health_product(const std::string& field, const HealthNumericValue& a,
                                          const HealthNumericValue& b, std::vector<HealthPartialError>& errors) {
  if (a.value && b.value) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(*a.value, *b.value, &product)) {
      errors.push_back({field, "numeric-overflow"});
      return HealthNumericValue::missing(HealthValueState::Overflow);
    }
    return checked_snapshot_integer(field, product, errors);
  }
  using S = HealthValueState;
  if (a.state == S::Overflow || b.state == S::Overflow) return HealthNumericValue::missing(S::Overflow);
  if (a.state == S::Unsupported || b.state == S::Unsupported) return HealthNumericValue::missing(S::Unsupported);
  return HealthNumericValue::missing(S::Unavailable);
}

namespace {

// Runs the statement and checks its shape; then the single value of its single row, or a code.
asio::awaitable<std::expected<vantu::Value, std::string>> query_single_value(const vantu::Connection& conn,
                                                                            std::string_view sql,
                                                                            std::string_view column) {
  auto rows = co_await conn.query(sql);
  if (!rows) co_return std::unexpected(std::string("query-error"));
  if (rows->column_count() != 1) co_return std::unexpected(std::string("unexpected-result-shape"));
  auto name = rows->column_name(0);
  if (!name) co_return std::unexpected(std::string("column-read-error"));
  if (!vantu::eq_ignore_ascii_case(*name, column)) co_return std::unexpected(std::string("unexpected-column"));
  auto first = co_await rows->next();
  if (!first) co_return std::unexpected(std::string("row-read-error"));
  if (!*first) co_return std::unexpected(std::string("missing-row"));
  if ((*first)->size() != 1) co_return std::unexpected(std::string("unexpected-result-shape"));
  auto value = (*first)->get_value(0);
  if (!value) co_return std::unexpected(std::string("row-read-error"));
  auto second = co_await rows->next();
  if (!second) co_return std::unexpected(std::string("row-read-error"));
  if (*second) co_return std::unexpected(std::string("unexpected-row-count"));
  co_return std::move(*value);
}

}  // namespace

asio::awaitable<std::expected<uint64_t, std::string>> query_single_nonnegative_integer_pragma(
    const vantu::Connection& conn, std::string_view sql, std::string_view column) {
  auto value = co_await query_single_value(conn, sql, column);
  if (!value) co_return std::unexpected(std::move(value).error());
  const int64_t* i = value->integer();
  if (i == nullptr) co_return std::unexpected(std::string("unexpected-result-type"));
  if (*i < 0) co_return std::unexpected(std::string("negative-value"));
  co_return static_cast<uint64_t>(*i);
}

asio::awaitable<std::expected<std::string, std::string>> query_single_text_pragma(const vantu::Connection& conn,
                                                                                 std::string_view sql,
                                                                                 std::string_view column) {
  auto value = co_await query_single_value(conn, sql, column);
  if (!value) co_return std::unexpected(std::move(value).error());
  const std::string* t = value->text();
  if (t == nullptr) co_return std::unexpected(std::string("unexpected-result-type"));
  if (t->empty()) co_return std::unexpected(std::string("empty-value"));
  co_return *t;
}

asio::awaitable<DatabaseHealthSnapshot> collect_health_snapshot(SnapshotSource source, std::string session_id,
                                                                std::optional<vantu::Connection> conn,
                                                                std::shared_ptr<HealthClock> clock) {
  DatabaseHealthSnapshot s;
  auto& errors = s.partial_errors;
  s.database_file_bytes = health_file_size(source.path, "database_file_bytes", false, errors);
  s.wal_file_bytes = health_file_size(source.path + "-wal", "wal_file_bytes", true, errors);
  if (!conn) {
    for (const char* field : {"page_count", "page_size", "freelist_pages", "journal_mode"})
      errors.push_back({field, "connection-error"});
  } else {
    struct Pragma {
      const char* sql;
      const char* column;
      const char* field;
      HealthNumericValue* out;
    } pragmas[] = {{"PRAGMA page_count", "page_count", "page_count", &s.page_count},
                   {"PRAGMA page_size", "page_size", "page_size", &s.page_size},
                   {"PRAGMA freelist_count", "freelist_count", "freelist_pages", &s.freelist_pages}};
    for (const Pragma& p : pragmas) {
      auto n = co_await query_single_nonnegative_integer_pragma(*conn, p.sql, p.column);
      if (n) {
        *p.out = checked_snapshot_integer(p.field, *n, errors);
      } else {
        errors.push_back({p.field, n.error()});
        *p.out = HealthNumericValue::missing(HealthValueState::Unavailable);
      }
    }
    auto mode = co_await query_single_text_pragma(*conn, "PRAGMA journal_mode", "journal_mode");
    if (mode) {
      s.journal_mode = {HealthValueState::Available, std::move(*mode)};
    } else {
      errors.push_back({"journal_mode", mode.error()});
    }
    conn.reset();
  }
  s.logical_bytes = checked_health_product("logical_bytes", s.page_count, s.page_size, errors);
  s.reusable_bytes = checked_health_product("reusable_bytes", s.freelist_pages, s.page_size, errors);
  s.captured_at_ms = clock->wall_ms();
  s.session_id = std::move(session_id);
  s.mvcc_enabled = source.mvcc_enabled;
  s.multiprocess_wal_enabled = source.multiprocess_wal_enabled;
  co_return s;
}

}  // namespace veldorn::health
