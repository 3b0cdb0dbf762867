// How editing writes names and small literals into SQL text: identifiers in double quotes, string
// literals in single quotes (each inner quote doubled), a table as its quoted schema and name, bytes
// as hexadecimal text; and the check of a table reference that every editing request opens with.
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/browsing/sql_text.hpp"
#include "app/database/table/value.hpp"
#include "app/services/error.hpp"
#include <asio/awaitable.hpp>
#include <expected>
#include <vector>
#include "sdk/value.hpp"

namespace veldorn::editing {

using database::table::TableRef;
using services::BackendError;
// The same types as the session adapter's results.
template <class T>
using BackendResult = std::expected<T, services::BackendError>;
template <class T>
using BackendTask = asio::awaitable<BackendResult<T>>;

// Editing quotes names and literals exactly as browsing does: one set of helpers.
using browsing::hex_encode;
using browsing::quote_identifier;
using browsing::quote_string_literal;
using browsing::table_identifier;
// "Table name is required." for a blank name; "Only the main schema is supported for local
// database table browsing." for a schema other than exactly "main"; field "table".
BackendResult<void> validate_table_ref(const TableRef& table);
// Unicode white space trimmed from both ends is empty.
bool is_blank(std::string_view text);

// Positional parameters, built outside the caller's frame (a braced list inside a co_await
// expression trips g++ 12).
template <class... A>
std::vector<vantu::Value> bound(A... values) {
  std::vector<vantu::Value> out;
  out.reserve(sizeof...(A));
  (out.push_back(vantu::Value(std::move(values))), ...);
  return out;
}

}  // namespace veldorn::editing
