// Identifier keys, quoting, virtual-table module text and string PRAGMA arguments.
#include "engine/util/ident.hpp"

#include "engine/util/ascii.hpp"
#include "parser/keywords.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::util {

std::string normalize_ident(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

std::string quote_identifier(std::string_view name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) plain = false;
  }
  if (plain && !parser::is_quotable_keyword(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

namespace {

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Length of the Unicode White_Space character starting at s[i], or 0.
size_t unicode_space_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0u; };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = unicode_space_len(s, start);
    if (!n) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: walk forward, remembering where the last run of spaces began.
  size_t end = s.size(), i = 0, run = std::string_view::npos;
  while (i < s.size()) {
    const size_t n = unicode_space_len(s, i);
    if (n) {
      if (run == std::string_view::npos) run = i;
      i += n;
    } else {
      run = std::string_view::npos;
      ++i;
    }
  }
  if (run != std::string_view::npos) end = run;
  return s.substr(0, end);
}

}  // namespace

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}

Result<std::string_view> module_name_from_sql(std::string_view sql) {
  const size_t at = sql.find("USING");
  if (at == std::string_view::npos) return make_error(NerthError::InvalidArgument("Expected 'USING' in module name"));
  // "USING" at the very end leaves nothing to skip: the name is empty.
  const size_t from = std::min(sql.size(), at + 5 + 1);
  size_t end = from;
  while (end < sql.size() && sql[end] != '(' && sql[end] != ';' && unicode_space_len(sql, end) == 0) ++end;
  return trim_unicode_space(sql.substr(from, end - from));
}

Result<std::vector<ext::types::OwnedValue>> module_args_from_sql(std::string_view sql) {
  std::vector<ext::types::OwnedValue> out;
  const size_t open = sql.find('(');
  if (open == std::string_view::npos) return out;
  const size_t close = sql.rfind(')');
  if (close == std::string_view::npos || close < open)
    return make_error(NerthError::InvalidArgument("Expected ')' in module argument list"));
  const std::string_view body = sql.substr(open + 1, close - open - 1);
  std::string buf;
  bool in_quote = false;
  const auto push = [&](bool even_empty) {
    std::string_view t = trim_unicode_space(buf);
    if (!t.empty() || even_empty) {
      out.push_back(ext::types::Value::from_text(t));
      buf.clear();
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_quote) {
      if (c == ',') {
        push(false);
      } else if (c == '\'') {
        in_quote = true;
      } else {
        buf += c;
      }
      continue;
    }
    if (c != '\'') {
      buf += c;
      continue;
    }
    if (i + 1 < body.size() && body[i + 1] == '\'') {
      buf += '\'';
      ++i;
      continue;
    }
    // The quote closes: the argument ends here; only spaces may come before the next comma.
    in_quote = false;
    push(true);
    buf.clear();
    size_t j = i + 1;
    while (j < body.size()) {
      const size_t n = unicode_space_len(body, j);
      if (!n) break;
      j += n;
    }
    if (j < body.size() && body[j] != ',')
      return make_error(NerthError::InvalidArgument("Unexpected characters after quoted argument"));
    i = j;  // at the comma (skipped by the loop) or at the end
  }
  if (in_quote) return make_error(NerthError::InvalidArgument("Unterminated string literal in module arguments"));
  push(false);
  return out;
}

bool sql_is_create_virtual_table(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd || !*cmd) return false;
  const auto* st = (*cmd)->get_if<parser::ast::Cmd::Stmt>();
  return st && st->stmt.is<parser::ast::Stmt::CreateVirtualTable>();
}

Result<std::string> parse_string(const parser::ast::Expr& expr) {
  if (const auto* n = expr.get_if<parser::ast::Expr::Name>(); n && n->name.quote == '\'') return n->name.value;
  return make_error(NerthError::InvalidArgument("string parameter expected, got " + parser::render::to_sql(expr) +
                                                " instead"));
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

bool is_reserved_object_name(std::string_view name) {
  return starts_with_ignore_ascii_case(name, "sqlite_") || starts_with_ignore_ascii_case(name, "__vantu_internal_");
}

}  // namespace vantu::core::util
