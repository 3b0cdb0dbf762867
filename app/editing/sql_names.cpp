// Quoting of names and literals for the SQL that editing generates.
#include "app/editing/sql_names.hpp"

#include "app/sessions/text.hpp"

namespace veldorn::editing {

namespace {

std::string quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) { return quoted(name, '"'); }

std::string quote_string_literal(std::string_view text) { return quoted(text, '\''); }

std::string table_identifier(const TableRef& table) {
  if (table.schema && !is_blank(*table.schema)) return quote_identifier(*table.schema) + "." + quote_identifier(table.name);
  return quote_identifier(table.name);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool is_blank(std::string_view text) { return sessions::trim_unicode(text).empty(); }

BackendResult<void> validate_table_ref(const TableRef& table) {
  if (is_blank(table.name)) return std::unexpected(services::invalid_input("Table name is required.", "table"));
  if (table.schema && *table.schema != "main")
    return std::unexpected(
        services::invalid_input("Only the main schema is supported for local database table browsing.", "table"));
  return {};
}

}  // namespace veldorn::editing
