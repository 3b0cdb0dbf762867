// Statement helpers shared by the stores: run one statement on an app.db connection and read its
// rows, every engine failure as PersistenceError::Database; and the reading of optional columns.
// Stateless; any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/app_db.hpp"

namespace veldorn::persistence {

// The first row, or none.
PTask<std::optional<vantu::Row>> query_first(const vantu::Connection& conn, std::string_view sql,
                                             vantu::Params params = {});
// Every row, in the statement's order.
PTask<std::vector<vantu::Row>> query_all(const vantu::Connection& conn, std::string_view sql, vantu::Params params = {});
// Runs the statement to completion; the number of changed rows.
PTask<uint64_t> execute(const vantu::Connection& conn, std::string_view sql, vantu::Params params = {});

PResult<std::string> text_column(const vantu::Row& row, size_t index);
PResult<int64_t> integer_column(const vantu::Row& row, size_t index);
// NULL is absent, a text is itself, any other value its debug rendering ("Integer(5)").
PResult<std::optional<std::string>> optional_string(const vantu::Row& row, size_t index);

}  // namespace veldorn::persistence
