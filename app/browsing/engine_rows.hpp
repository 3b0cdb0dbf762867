// Running one read statement of the browsing code and collecting its rows, with engine failures
// turned into back-end errors the way the reads report them (database_error unless a caller says
// otherwise).
// Free functions over a caller's connection or a pooled one of the adapter; no state.
#pragma once

#include <chrono>
#include <vector>

#include "app/sessions/local_file.hpp"

namespace veldorn::browsing {

using sessions::BackendResult;
using sessions::BackendTask;
using sessions::LocalFileAdapter;
using database::table::TableRef;
using services::BackendError;

// Every row of `sql` on `conn` (through its statement cache when it has one).
BackendTask<std::vector<vantu::Row>> read_rows(sessions::ReadConnection conn, std::string sql, vantu::Params params = {});
// Every row of `sql` on a connection of the adapter's read pool, given back before the answer.
BackendTask<std::vector<vantu::Row>> read_rows_fresh(const LocalFileAdapter& adapter, std::string sql,
                                                     vantu::Params params = {});

// A column as optional text: text gives the text, every other storage class none.
BackendResult<std::optional<std::string>> optional_text(const vantu::Row& row, size_t index);
BackendResult<std::string> text_at(const vantu::Row& row, size_t index);
BackendResult<int64_t> integer_at(const vantu::Row& row, size_t index);

// The wall clock in milliseconds since the Unix epoch (0 before it), and milliseconds since `start`.
uint64_t now_millis();
uint64_t millis_since(std::chrono::steady_clock::time_point start);

}  // namespace veldorn::browsing
