// Fixed texts and names of the token types, the expected-token wording of parse errors, and the
// lossy UTF-8 conversion used for token texts in messages. All tables are constant.
#include "parser/token.hpp"

#include <array>

namespace vantu::parser {

namespace {

struct TypeInfo {
  std::string_view name;   // debug form, "TK_SELECT"
  std::string_view fixed;  // fixed text, empty when none
};

constexpr std::array<TypeInfo, 256> make_table() {
  std::array<TypeInfo, 256> t{};
  for (auto& e : t) e = {"TK_?", {}};
#define T(id, text) t[static_cast<size_t>(TokenType::id)] = {#id, text};
  T(TK_EOF, "") T(TK_SEMI, ";") T(TK_EXPLAIN, "EXPLAIN") T(TK_QUERY, "QUERY") T(TK_PLAN, "PLAN")
  T(TK_BEGIN, "BEGIN") T(TK_TRANSACTION, "TRANSACTION") T(TK_DEFERRED, "DEFERRED") T(TK_IMMEDIATE, "IMMEDIATE")
  T(TK_EXCLUSIVE, "EXCLUSIVE") T(TK_COMMIT, "COMMIT") T(TK_END, "END") T(TK_ROLLBACK, "ROLLBACK")
  T(TK_SAVEPOINT, "SAVEPOINT") T(TK_RELEASE, "RELEASE") T(TK_TO, "TO") T(TK_TABLE, "TABLE") T(TK_CREATE, "CREATE")
  T(TK_IF, "IF") T(TK_NOT, "NOT") T(TK_EXISTS, "EXISTS") T(TK_TEMP, "TEMP") T(TK_LP, "(") T(TK_RP, ")")
  T(TK_AS, "AS") T(TK_COMMA, ",") T(TK_WITHOUT, "WITHOUT") T(TK_ABORT, "ABORT") T(TK_ACTION, "ACTION")
  T(TK_AFTER, "AFTER") T(TK_ANALYZE, "ANALYZE") T(TK_ASC, "ASC") T(TK_ATTACH, "ATTACH") T(TK_BEFORE, "BEFORE")
  T(TK_BY, "BY") T(TK_CASCADE, "CASCADE") T(TK_CAST, "CAST") T(TK_CONFLICT, "CONFLICT") T(TK_DATABASE, "DATABASE")
  T(TK_DESC, "DESC") T(TK_DETACH, "DETACH") T(TK_EACH, "EACH") T(TK_FAIL, "FAIL") T(TK_OR, "OR") T(TK_AND, "AND")
  T(TK_IS, "IS") T(TK_ISNOT, "") T(TK_MATCH, "MATCH") T(TK_LIKE_KW, "") T(TK_BETWEEN, "BETWEEN") T(TK_IN, "IN")
  T(TK_ISNULL, "ISNULL") T(TK_NOTNULL, "NOTNULL") T(TK_NE, "!=") T(TK_EQ, "=") T(TK_GT, ">") T(TK_LE, "<=")
  T(TK_LT, "<") T(TK_GE, ">=") T(TK_ESCAPE, "ESCAPE") T(TK_ID, "") T(TK_COLUMNKW, "COLUMN") T(TK_DO, "DO")
  T(TK_FOR, "FOR") T(TK_IGNORE, "IGNORE") T(TK_INITIALLY, "INITIALLY") T(TK_INSTEAD, "INSTEAD") T(TK_NO, "NO")
  T(TK_KEY, "KEY") T(TK_OF, "OF") T(TK_OFFSET, "OFFSET") T(TK_PRAGMA, "PRAGMA") T(TK_RAISE, "RAISE")
  T(TK_RECURSIVE, "RECURSIVE") T(TK_REPLACE, "REPLACE") T(TK_RESTRICT, "RESTRICT") T(TK_ROW, "ROW")
  T(TK_ROWS, "ROWS") T(TK_TRIGGER, "TRIGGER") T(TK_VACUUM, "VACUUM") T(TK_VIEW, "VIEW") T(TK_VIRTUAL, "VIRTUAL")
  T(TK_WITH, "WITH") T(TK_NULLS, "NULLS") T(TK_FIRST, "FIRST") T(TK_LAST, "LAST") T(TK_CURRENT, "CURRENT")
  T(TK_FOLLOWING, "FOLLOWING") T(TK_PARTITION, "PARTITION") T(TK_PRECEDING, "PRECEDING") T(TK_RANGE, "RANGE")
  T(TK_UNBOUNDED, "UNBOUNDED") T(TK_EXCLUDE, "EXCLUDE") T(TK_GROUPS, "GROUPS") T(TK_OTHERS, "OTHERS")
  T(TK_TIES, "TIES") T(TK_GENERATED, "GENERATED") T(TK_ALWAYS, "ALWAYS") T(TK_MATERIALIZED, "MATERIALIZED")
  T(TK_REINDEX, "REINDEX") T(TK_RENAME, "RENAME") T(TK_CTIME_KW, "") T(TK_ANY, "") T(TK_BITAND, "&")
  T(TK_BITOR, "|") T(TK_LSHIFT, "<<") T(TK_RSHIFT, ">>") T(TK_PLUS, "+") T(TK_MINUS, "-") T(TK_STAR, "*")
  T(TK_SLASH, "/") T(TK_REM, "%") T(TK_CONCAT, "||") T(TK_PTR, "") T(TK_COLLATE, "COLLATE") T(TK_BITNOT, "~")
  T(TK_ON, "ON") T(TK_INDEXED, "INDEXED") T(TK_STRING, "") T(TK_JOIN_KW, "") T(TK_CONSTRAINT, "CONSTRAINT")
  T(TK_DEFAULT, "DEFAULT") T(TK_NULL, "NULL") T(TK_PRIMARY, "PRIMARY") T(TK_UNIQUE, "UNIQUE") T(TK_CHECK, "CHECK")
  T(TK_REFERENCES, "REFERENCES") T(TK_AUTOINCR, "AUTOINCREMENT") T(TK_INSERT, "INSERT") T(TK_DELETE, "DELETE")
  T(TK_UPDATE, "UPDATE") T(TK_SET, "SET") T(TK_DEFERRABLE, "DEFERRABLE") T(TK_FOREIGN, "FOREIGN")
  T(TK_DROP, "DROP") T(TK_UNION, "UNION") T(TK_ALL, "ALL") T(TK_EXCEPT, "EXCEPT") T(TK_INTERSECT, "INTERSECT")
  T(TK_SELECT, "SELECT") T(TK_VALUES, "VALUES") T(TK_DISTINCT, "DISTINCT") T(TK_DOT, ".") T(TK_FROM, "FROM")
  T(TK_JOIN, "JOIN") T(TK_USING, "USING") T(TK_ORDER, "ORDER") T(TK_GROUP, "GROUP") T(TK_HAVING, "HAVING")
  T(TK_LIMIT, "LIMIT") T(TK_WHERE, "WHERE") T(TK_RETURNING, "RETURNING") T(TK_INTO, "INTO")
  T(TK_NOTHING, "NOTHING") T(TK_BLOB, "") T(TK_FLOAT, "") T(TK_INTEGER, "") T(TK_VARIABLE, "") T(TK_CASE, "CASE")
  T(TK_WHEN, "WHEN") T(TK_THEN, "THEN") T(TK_ELSE, "ELSE") T(TK_INDEX, "INDEX") T(TK_ALTER, "ALTER")
  T(TK_ADD, "ADD") T(TK_WINDOW, "WINDOW") T(TK_OVER, "OVER") T(TK_FILTER, "FILTER") T(TK_WITHIN, "WITHIN")
  T(TK_ILLEGAL, "") T(TK_CONCURRENT, "CONCURRENT") T(TK_OPTIMIZE, "OPTIMIZE") T(TK_TYPE, "TYPE")
  T(TK_LBRACKET, "[") T(TK_RBRACKET, "]") T(TK_COLON, ":") T(TK_ARRAY_CONTAINS, "@>")
  T(TK_ARRAY_OVERLAP, "&&") T(TK_NONE, "")
#undef T
  return t;
}

constexpr auto kTable = make_table();

std::string_view expected_name(TokenType t) {
  if (auto f = as_str(t); !f.empty()) return f;
  switch (t) {
    case TokenType::TK_EOF: return "end of file";
    case TokenType::TK_ISNOT: return "IS NOT";
    case TokenType::TK_LIKE_KW: return "LIKE";
    case TokenType::TK_ID: return "identifier";
    case TokenType::TK_CTIME_KW: return "datetime function";
    case TokenType::TK_PTR: return "->";
    case TokenType::TK_STRING: return "string";
    case TokenType::TK_JOIN_KW: return "JOIN";
    case TokenType::TK_BLOB: return "blob";
    case TokenType::TK_FLOAT: return "float";
    case TokenType::TK_INTEGER: return "integer";
    case TokenType::TK_VARIABLE: return "variable";
    case TokenType::TK_ILLEGAL: return "illegal token";
    default: return "unknown token";
  }
}

}  // namespace

std::string_view as_str(TokenType t) {
  auto i = static_cast<size_t>(t);
  return i < kTable.size() ? kTable[i].fixed : std::string_view{};
}

std::string_view token_type_name(TokenType t) {
  auto i = static_cast<size_t>(t);
  return i < kTable.size() ? kTable[i].name : std::string_view{"TK_?"};
}

std::string format_expected_tokens(std::span<const TokenType> expected) {
  const size_t n = expected.size();
  if (n == 0) return "nothing";
  std::string out(expected_name(expected[0]));
  if (n == 2) {
    out += " or ";
    out += expected_name(expected[1]);
    return out;
  }
  for (size_t i = 1; i < n; ++i) {
    out += (i + 1 == n) ? ", or " : ", ";
    out += expected_name(expected[i]);
  }
  return out;
}

std::string to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Take the longest valid prefix of the sequence; replace it by one U+FFFD when incomplete.
    size_t j = 1;
    bool ok = need > 0;
    for (; ok && j <= need; ++j) {
      if (i + j >= n) { ok = false; break; }
      unsigned char c = p[i + j];
      unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
      if (c < l || c > h) { ok = false; break; }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += (need == 0) ? 1 : j;
    }
  }
  return out;
}

}  // namespace vantu::parser
