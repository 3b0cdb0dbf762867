// Name parsing and quoting (see name.hpp).
#include "parser/ast/name.hpp"

#include "parser/keywords.hpp"

#include <algorithm>

namespace vantu::parser::ast {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string quote_with(char q, std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back(q);
  for (char c : value) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
  return out;
}

}  // namespace

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

Name Name::from_bytes(std::string_view s) {
  if (s.size() >= 2) {
    char q = s.front();
    if ((q == '"' || q == '\'' || q == '`') && s.back() == q) {
      std::string_view inner = s.substr(1, s.size() - 2);
      // Without a quote inside there is no doubled quote to fold: the text is taken whole.
      if (inner.find(q) == std::string_view::npos) return Name{q, std::string(inner)};
      std::string value;
      value.reserve(inner.size());
      for (size_t i = 0; i < inner.size(); ++i) {
        value.push_back(inner[i]);
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
      }
      return Name{q, std::move(value)};
    }
    if (q == '[' && s.back() == ']') return Name{std::nullopt, std::string(s.substr(1, s.size() - 2))};
  }
  // Bare identifiers, and texts that only look like the start of a quoted form, are kept whole.
  return Name{std::nullopt, std::string(s)};
}

std::string Name::as_ident() const {
  if (quote) return quote_with(*quote, value);
  bool bare = !value.empty() && std::all_of(value.begin(), value.end(), is_ident_byte);
  // A leading digit would lex as a number, and TRUE/FALSE would read back as boolean literals.
  if (bare && value.front() >= '0' && value.front() <= '9') bare = false;
  if (bare && (ast::eq_ignore_ascii_case(value, "true") || ast::eq_ignore_ascii_case(value, "false"))) bare = false;
  if (bare && is_quotable_keyword(value)) bare = false;
  return bare ? value : quote_with('"', value);
}

std::string Name::as_literal() const { return quote_with('\'', value); }

}  // namespace vantu::parser::ast
