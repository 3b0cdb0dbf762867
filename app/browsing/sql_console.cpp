// Running console SQL: validation, statement normalisation, the bounded query and the run itself.
#include "app/browsing/sql_console.hpp"

#include <condition_variable>
#include <thread>

#include "app/browsing/csv_export.hpp"
#include "app/browsing/projection.hpp"
#include "app/browsing/sql_text.hpp"
#include "app/sessions/text.hpp"
#include "sdk/maintenance.hpp"

namespace veldorn::browsing {

using database::sql::SqlColumnDto;
using database::sql::SqlExecutionMode;
using database::sql::SqlExecutionResultKind;
using database::sql::SqlExecutionWarning;
using database::sql::SqlRowDto;
using sessions::sql_error;

void ConsoleCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (flag_) flag_->store(true, std::memory_order_release);
}

void ConsoleCancel::attach(std::shared_ptr<std::atomic<bool>> interrupt_flag) {
  std::lock_guard lock(mutex_);
  flag_ = std::move(interrupt_flag);
  if (cancelled_ && flag_) flag_->store(true, std::memory_order_release);
}

void ConsoleCancel::detach() {
  std::lock_guard lock(mutex_);
  flag_.reset();
}

namespace {

// Cancels `cancel` when `limit` passes before it is destroyed.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<ConsoleCancel> cancel, std::chrono::milliseconds limit)
      : thread_([this, cancel = std::move(cancel), limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            cancel->cancel();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

std::shared_ptr<std::atomic<bool>> interrupt_flag_of(const vantu::Connection& conn) {
  return vantu::interrupt_handle(conn).flag();
}

// An engine failure of the run; an interrupt says why it happened.
BackendError run_error(vantu::Error error, Watchdog& watchdog, const ConsoleCancel& cancel,
                       std::chrono::milliseconds limit) {
  if (error.kind() == vantu::Error::Kind::Interrupt || cancel.cancelled()) {
    std::string message = watchdog.expired()
                              ? "The SQL statement was interrupted after the console's time limit of " +
                                    std::to_string(limit.count() / 1000) + " seconds."
                              : "The SQL statement was cancelled.";
    return services::BackendError::Sql{std::move(message), std::nullopt, std::nullopt};
  }
  return sql_error(std::move(error));
}

bool starts_with_word(std::string_view sql, std::string_view word) {
  const std::string lower = sessions::ascii_lower(sessions::trim_unicode(sql).substr(0, word.size() + 1));
  return lower.starts_with(word) && (lower.size() == word.size() || !std::isalnum(static_cast<unsigned char>(lower[word.size()])));
}

TableValueDto direct_value(const vantu::Value& v, bool& saw_blob) {
  if (v.is_null()) return TableValueDto::null();
  if (const int64_t* i = v.integer()) return TableValueDto::integer(*i);
  if (const double* r = v.real()) return TableValueDto::real(*r);
  if (const std::string* t = v.text()) return TableValueDto::text(*t);
  saw_blob = true;
  return blob_preview_of(*v.blob());
}

const std::string& chosen_text(const SqlExecutionRequest& r) {
  if (r.selected_text && !sessions::trim_unicode(*r.selected_text).empty()) return *r.selected_text;
  return r.sql;
}

// The run behind both the console and the query export. `rows_only` refuses, before anything runs,
// a statement that returns no rows.
BackendTask<SqlExecutionResult> run_console(const LocalFileAdapter& adapter, SqlExecutionRequest request,
                                            std::shared_ptr<ConsoleCancel> cancel, std::chrono::milliseconds limit,
                                            bool rows_only) {
  if (auto refused = validate_sql_request(request)) co_return std::unexpected(std::move(*refused));
  const std::string text = chosen_text(request);
  const auto not_rows = [] {
    return services::invalid_input("Only SQL statements that return rows can be exported.", "sql");
  };
  if (!cancel) cancel = std::make_shared<ConsoleCancel>();
  SqlExecutionResult result;

  if (request.execution_mode == SqlExecutionMode::Script) {
    if (sessions::trim_unicode(text).empty())
      co_return std::unexpected(services::invalid_input("SQL query text is required.", "sql"));
    if (rows_only) co_return std::unexpected(not_rows());
    const auto started = std::chrono::steady_clock::now();
    auto conn = co_await adapter.connect();
    if (!conn) co_return std::unexpected(std::move(conn).error());
    cancel->attach(interrupt_flag_of(*conn));
    Watchdog watchdog(cancel, limit);
    auto before = co_await read_rows(*conn, "SELECT total_changes()");
    if (!before) co_return std::unexpected(std::move(before).error());
    // Each statement in turn, rows of row-returning ones stepped and dropped; no transaction around.
    std::string_view rest = sessions::trim_unicode(text);
    for (;;) {
      auto first = conn->get_inner_connection()->prepare_first(rest);
      if (!first) co_return std::unexpected(sql_error(vantu::Error::from(first.error())));
      if (!*first) break;
      const size_t tail = (*first)->second;
      vantu::Statement st(std::make_shared<vantu::StatementShared>(std::move((*first)->first)), *conn);
      first->reset();
      auto rows = co_await st.query();
      if (!rows) co_return std::unexpected(run_error(std::move(rows).error(), watchdog, *cancel, limit));
      for (;;) {
        auto row = co_await rows->next();
        if (!row) co_return std::unexpected(run_error(std::move(row).error(), watchdog, *cancel, limit));
        if (!*row) break;
      }
      rest.remove_prefix(tail);
    }
    auto after = co_await read_rows(*conn, "SELECT total_changes()");
    if (!after) co_return std::unexpected(std::move(after).error());
    cancel->detach();
    auto count = [](const std::vector<vantu::Row>& rows) -> int64_t {
      if (rows.empty()) return 0;
      auto v = rows.front().get<int64_t>(0);
      return v ? std::max<int64_t>(*v, 0) : 0;
    };
    const int64_t a = count(*before), b = count(*after);
    result.result_kind = SqlExecutionResultKind::Change;
    result.affected_row_count = static_cast<uint64_t>(b > a ? b - a : 0);
    result.elapsed_ms = millis_since(started);
    result.executed_at_ms = now_millis();
    co_return result;
  }

  auto statement = normalized_single_statement(text);
  if (!statement) co_return std::unexpected(std::move(statement).error());
  const std::string sql(*statement);
  const auto started = std::chrono::steady_clock::now();
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto prepared = co_await conn->prepare(sql);
  if (!prepared) co_return std::unexpected(sql_error(std::move(prepared).error()));
  const size_t column_count = prepared->column_count();
  if (column_count == 0 && rows_only) co_return std::unexpected(not_rows());
  cancel->attach(interrupt_flag_of(*conn));
  Watchdog watchdog(cancel, limit);

  if (column_count == 0) {
    auto changed = co_await prepared->execute();
    if (!changed) co_return std::unexpected(run_error(std::move(changed).error(), watchdog, *cancel, limit));
    cancel->detach();
    result.result_kind = SqlExecutionResultKind::Change;
    result.affected_row_count = *changed;
    result.elapsed_ms = millis_since(started);
    result.executed_at_ms = now_millis();
    co_return result;
  }

  for (const vantu::Column& c : prepared->columns()) result.columns.push_back(SqlColumnDto{c.name, c.decl_type});
  uint32_t limit_rows = request.max_rows.value_or(kDefaultConsoleRows);
  limit_rows = std::clamp<uint32_t>(limit_rows, 1, kMaxConsoleRows);
  bool bounded = false;
  vantu::Statement* run = &*prepared;
  std::optional<vantu::Statement> wrapped;
  if (sql_can_use_bounded_blob_projection(sql)) {
    auto w = co_await conn->prepare(bounded_sql_result_query(sql, column_count));
    if (w) {
      wrapped.emplace(std::move(*w));
      run = &*wrapped;
      bounded = true;
    }
  }
  // A plain query changes nothing, so it may stop at the first row past the limit; any other
  // statement with result columns (RETURNING) runs to its end.
  const bool may_stop = starts_with_word(sql, "select") || starts_with_word(sql, "values");
  auto rows = co_await run->query();
  if (!rows) co_return std::unexpected(run_error(std::move(rows).error(), watchdog, *cancel, limit));
  bool saw_blob = false;
  for (uint64_t counter = 1;; ++counter) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(run_error(std::move(row).error(), watchdog, *cancel, limit));
    if (!*row) break;
    if (result.rows.size() >= limit_rows) {
      result.truncated = true;
      if (may_stop) break;
      continue;
    }
    SqlRowDto out{counter, {}};
    if (bounded) {
      auto values = bounded_sql_values(**row, column_count);
      if (!values) co_return std::unexpected(std::move(values).error());
      out.values = std::move(values->first);
      saw_blob = saw_blob || values->second;
    } else {
      for (size_t i = 0; i < column_count; ++i) {
        auto v = (*row)->get_value(i);
        if (!v) co_return std::unexpected(sql_error(std::move(v).error()));
        out.values.push_back(direct_value(*v, saw_blob));
      }
    }
    result.rows.push_back(std::move(out));
  }
  cancel->detach();
  result.result_kind = SqlExecutionResultKind::RowSet;
  result.row_count = result.rows.size();
  if (result.truncated)
    result.warnings.push_back(
        {"result-truncated", "Only the first " + std::to_string(limit_rows) + " rows were returned."});
  if (saw_blob)
    result.warnings.push_back({"blob-values-bounded", "BLOB values show metadata and at most 32 preview bytes."});
  result.elapsed_ms = millis_since(started);
  result.executed_at_ms = now_millis();
  co_return result;
}

}  // namespace

std::optional<BackendError> validate_sql_request(const SqlExecutionRequest& r) {
  if (sessions::trim_unicode(r.session_id).empty())
    return services::invalid_input("Database session id is required.", "session_id");
  if (sessions::trim_unicode(chosen_text(r)).empty()) return services::invalid_input("SQL query text is required.", "sql");
  return std::nullopt;
}

BackendResult<std::string_view> normalized_single_statement(std::string_view text) {
  const std::string_view t = sessions::trim_unicode(text);
  auto refuse = [] { return services::invalid_input("Only one SQL statement can be executed at a time.", "sql"); };
  size_t i = 0;
  bool after_separator = false;
  auto skip_comment = [&]() -> bool {  // at i: a comment opener; moves past it
    if (t.compare(i, 2, "--") == 0) {
      const size_t nl = t.find('\n', i + 2);
      i = nl == std::string_view::npos ? t.size() : nl + 1;
      return true;
    }
    if (t.compare(i, 2, "/*") == 0) {
      const size_t end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
      return true;
    }
    return false;
  };
  while (i < t.size()) {
    const char c = t[i];
    if (after_separator) {
      const std::string_view tail = t.substr(i);
      const std::string_view trimmed = sessions::trim_unicode(tail);
      if (trimmed.data() != tail.data()) {  // white space
        i += static_cast<size_t>(trimmed.data() - tail.data());
        if (trimmed.empty()) i = t.size();
        continue;
      }
      if (skip_comment()) continue;
      if (c == ';') {
        ++i;
        continue;
      }
      return std::unexpected(refuse());
    }
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      for (; j < t.size(); ++j) {
        if (t[j] != c) continue;
        if (c != '`' && j + 1 < t.size() && t[j + 1] == c) {
          ++j;
          continue;
        }
        break;
      }
      i = j < t.size() ? j + 1 : t.size();
      continue;
    }
    if (skip_comment()) continue;
    if (c == ';') {
      // The text after the separator, semicolons and white space removed from both ends.
      std::string_view rest = t.substr(i + 1);
      for (;;) {
        const size_t before = rest.size();
        while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
        rest = sessions::trim_unicode(rest);
        if (rest.size() == before) break;
      }
      if (rest.empty()) break;
      after_separator = true;
      ++i;
      continue;
    }
    ++i;
  }
  std::string_view out = t;
  while (!out.empty() && out.back() == ';') out.remove_suffix(1);
  return sessions::trim_unicode(out);
}

std::string bounded_sql_result_query(std::string_view statement, size_t columns) {
  const std::string a = quote_identifier("__vel_dorn_bounded_query");
  std::string names, list;
  for (size_t i = 0; i < columns; ++i) {
    const std::string c = quote_identifier("__vel_dorn_column_" + std::to_string(i));
    if (i) {
      names += ", ";
      list += ", ";
    }
    names += c;
    list += "CASE WHEN typeof(" + c + ") = 'blob' THEN NULL ELSE " + c + " END, ";
    list += "CASE WHEN typeof(" + c + ") = 'blob' THEN length(" + c + ") ELSE NULL END, ";
    list += "CASE WHEN typeof(" + c + ") = 'blob' THEN hex(substr(" + c + ", 1, 32)) ELSE NULL END";
  }
  return "WITH " + a + " (" + names + ") AS (" + std::string(statement) + ") SELECT " + list + " FROM " + a;
}

BackendTask<SqlExecutionResult> execute_sql(const LocalFileAdapter& adapter, SqlExecutionRequest request,
                                            std::shared_ptr<ConsoleCancel> cancel, std::chrono::milliseconds time_limit) {
  co_return co_await run_console(adapter, std::move(request), std::move(cancel), time_limit, false);
}

BackendTask<ExportResult> export_query_result(const LocalFileAdapter& adapter, ExportQueryResultRequest request) {
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await run_console(adapter, std::move(request.query), nullptr, kConsoleTimeLimit, true);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return query_export_result(*result, millis_since(started));
}

}  // namespace veldorn::browsing
