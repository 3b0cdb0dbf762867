// Name parsing and quoting (see name.hpp).
#include "parser/ast/name.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantu::parser::ast {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every keyword of the dialect except TYPE, in lower case and sorted: a bare identifier spelled
// like one of these must be quoted to read back as an identifier.
constexpr std::array<std::string_view, 150> kQuotableKeywords = {
    "abort", "action", "add", "after", "all", "alter", "always", "analyze", "and", "as", "asc",
    "attach", "autoincrement", "before", "begin", "between", "by", "cascade", "case", "cast", "check",
    "collate", "column", "commit", "concurrent", "conflict", "constraint", "create", "cross", "current",
    "current_date", "current_time", "current_timestamp", "database", "default", "deferrable",
    "deferred", "delete", "desc", "detach", "distinct", "do", "drop", "each", "else", "end", "escape",
    "except", "exclude", "exclusive", "exists", "explain", "fail", "filter", "first", "following",
    "for", "foreign", "from", "full", "generated", "glob", "group", "groups", "having", "if", "ignore",
    "immediate", "in", "index", "indexed", "initially", "inner", "insert", "instead", "intersect",
    "into", "is", "isnull", "join", "key", "last", "left", "like", "limit", "match", "materialized",
    "natural", "no", "not", "nothing", "notnull", "null", "nulls", "of", "offset", "on", "optimize",
    "or", "order", "others", "outer", "over", "partition", "plan", "pragma", "preceding", "primary",
    "query", "raise", "range", "recursive", "references", "regexp", "reindex", "release", "rename",
    "replace", "restrict", "returning", "right", "rollback", "row", "rows", "savepoint", "select",
    "set", "table", "temp", "temporary", "then", "ties", "to", "transaction", "trigger", "unbounded",
    "union", "unique", "update", "using", "vacuum", "values", "view", "virtual", "when", "where",
    "window", "with", "within", "without"};

bool is_quotable_word(std::string_view word) {
  if (word.empty() || word.size() > 17) return false;
  char buf[17];
  for (size_t i = 0; i < word.size(); ++i) buf[i] = ascii_lower(word[i]);
  std::string_view lower(buf, word.size());
  return std::binary_search(kQuotableKeywords.begin(), kQuotableKeywords.end(), lower);
}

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
      std::string value;
      std::string_view inner = s.substr(1, s.size() - 2);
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
  if (bare && is_quotable_word(value)) bare = false;
  return bare ? value : quote_with('"', value);
}

std::string Name::as_literal() const { return quote_with('\'', value); }

}  // namespace vantu::parser::ast
