// Quoting, table references, hexadecimal text and plain reals for generated SQL.
#include "app/browsing/sql_text.hpp"

#include <cmath>

#include "app/sessions/text.hpp"
#include "sdk/text.hpp"

namespace veldorn::browsing {

namespace {

std::string quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

bool is_blank(std::string_view text) { return sessions::trim_unicode(text).empty(); }

}  // namespace

std::string quote_identifier(std::string_view name) { return quoted(name, '"'); }

std::string quote_string_literal(std::string_view text) { return quoted(text, '\''); }

std::string table_identifier(const TableRef& table) {
  if (table.schema && !is_blank(*table.schema)) return quote_identifier(*table.schema) + "." + quote_identifier(table.name);
  return quote_identifier(table.name);
}

std::optional<BackendError> validate_table_ref(const TableRef& table) {
  if (is_blank(table.name)) return services::invalid_input("Table name is required.", "table");
  if (!table.schema || *table.schema == "main") return std::nullopt;
  return services::invalid_input("Only the main schema is supported for local database table browsing.", "table");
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

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string plain_real_text(double value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (std::isnan(value)) return "NaN";
  return vantu::format_float_exact(value);
}

}  // namespace veldorn::browsing
