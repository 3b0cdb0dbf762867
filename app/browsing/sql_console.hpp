// The SQL console: one statement typed by the user (the editor's selection when there is one)
// answered as a bounded row set or a change count, or a whole script run for its effects; and the
// CSV export of a query result, which runs the console first.
//
// Invariants:
//   1. The number of result columns is checked after preparing and before running: a statement
//      without result columns is the only kind that runs as a change; an export refuses it before
//      it runs, so an export never changes the database.
//   2. At most the row limit (1 to 5000, 500 by default) of rows is converted; a SELECT or VALUES
//      statement stops stepping at the first row past the limit.
//   3. A run is bounded in time: when it outlasts kConsoleTimeLimit, or its ConsoleCancel is
//      cancelled, the engine connection is interrupted and the statement stops at its next step
//      with an SQL error.
// Each call uses its own connection, released at its end; a ConsoleCancel may be cancelled from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/browsing/engine_rows.hpp"
#include "app/browsing/sql_result.hpp"
#include "app/database/sql/request.hpp"

namespace veldorn::browsing {

using database::sql::ExportQueryResultRequest;
using database::sql::SqlExecutionRequest;
using database::sql::SqlExecutionResult;
using database::table::ExportResult;

inline constexpr uint32_t kDefaultConsoleRows = 500;
inline constexpr uint32_t kMaxConsoleRows = 5000;
inline constexpr std::chrono::seconds kConsoleTimeLimit{120};

// Stops a running console call: the connection it runs on is interrupted.
class ConsoleCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // The connection whose statements a cancel interrupts (set by the call while it runs).
  void attach(std::shared_ptr<std::atomic<bool>> interrupt_flag);
  void detach();

 private:
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::atomic<bool> cancelled_{false};
};

std::optional<BackendError> validate_sql_request(const SqlExecutionRequest& request);
// The one statement of `text`, or the refusal of a second one.
BackendResult<std::string_view> normalized_single_statement(std::string_view text);
std::string bounded_sql_result_query(std::string_view statement, size_t columns);

BackendTask<SqlExecutionResult> execute_sql(const LocalFileAdapter& adapter, SqlExecutionRequest request,
                                            std::shared_ptr<ConsoleCancel> cancel = nullptr,
                                            std::chrono::milliseconds time_limit = kConsoleTimeLimit);
BackendTask<ExportResult> export_query_result(const LocalFileAdapter& adapter, ExportQueryResultRequest request);

}  // namespace veldorn::browsing
