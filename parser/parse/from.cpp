// FROM clauses: table references, table-valued calls, subqueries, parenthesised FROM clauses,
// join operators with their join words, ON/USING constraints and index hints.
#include <fmt/format.h>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::JoinType;

namespace {

// A join word in double quotes, with backslashes before double quotes and backslashes; control
// bytes are written as \xNN.
std::string quote_word(std::string_view word) {
  std::string text = to_utf8(word);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

ParseResult<JoinType> join_type_from_bytes(std::string_view word) {
  struct Entry {
    std::string_view word;
    uint8_t bits;
  };
  static constexpr Entry kWords[] = {
      {"cross", JoinType::INNER | JoinType::CROSS},
      {"full", JoinType::LEFT | JoinType::RIGHT | JoinType::OUTER},
      {"inner", JoinType::INNER},
      {"left", JoinType::LEFT | JoinType::OUTER},
      {"natural", JoinType::NATURAL},
      {"outer", JoinType::OUTER},
      {"right", JoinType::RIGHT | JoinType::OUTER},
  };
  for (const auto& e : kWords)
    if (eq_ci(word, e.word)) return JoinType{e.bits};
  return std::unexpected(Error::custom(fmt::format("unsupported JOIN type: {}", quote_word(word))));
}

ParseResult<std::optional<ast::FromClause>> Parser::parse_from_clause_opt() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_FROM)) return std::optional<ast::FromClause>();
  eat();
  return std::optional<ast::FromClause>(PTRY(parse_from_clause()));
}

ParseResult<ast::FromClause> Parser::parse_from_clause() {
  ast::FromClause from;
  PTRY(parse_from_clause_into(from));
  return from;
}

ParseResult<void> Parser::parse_from_clause_into(ast::FromClause& from) {
  PTRY(parse_table_reference_into(from.select));
  from.joins = PTRY(parse_joined_tables());
  return {};
}

ParseResult<ast::SelectTable> Parser::parse_table_reference() {
  ast::SelectTable table;
  PTRY(parse_table_reference_into(table));
  return table;
}

ParseResult<void> Parser::parse_table_reference_into(ast::SelectTable& table) {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (nm_start(tok)) return parse_named_table_reference_into(table);
  if (tok->token_type == TK_LP) {
    PTRY_INTO(table, parse_parenthesized_table_reference());
    return {};
  }
  static constexpr TokenType kExpected[] = {TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LP, TK_LBRACKET};
  return std::unexpected(unexpected(tok, kExpected));
}

ParseResult<void> Parser::parse_named_table_reference_into(ast::SelectTable& table) {
  auto* t = table.get_if<ast::SelectTable::Table>();
  if (!t) t = &table.node.emplace<ast::SelectTable::Table>();
  PTRY(parse_fullname_into(t->name, false));
  const Token* tok = PTRY(peek());
  if (is(tok, TK_LP)) {
    eat();
    ast::QualifiedName name = std::move(t->name);
    auto& call = table.node.emplace<ast::SelectTable::TableCall>();
    call.name = std::move(name);
    call.args = PTRY(parse_expr_list());
    PTRY(expect(TK_RP));
    call.alias = PTRY(parse_as());
    return {};
  }
  t->alias = PTRY(parse_as());
  t->indexed = PTRY(parse_indexed());
  return {};
}

ParseResult<ast::SelectTable> Parser::parse_parenthesized_table_reference() {
  eat();
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_WITH || tok->token_type == TK_SELECT || tok->token_type == TK_VALUES) {
    auto sel = std::make_unique<ast::Select>();
    PTRY_INTO(*sel, parse_select());
    PTRY(expect(TK_RP));
    auto alias = PTRY(parse_as());
    return ast::SelectTable{ast::SelectTable::Select{ast::Box<ast::Select>(std::move(sel)), std::move(alias)}};
  }
  PTRY(enter_nesting());
  DepthGuard guard{stmt_depth_};
  auto inner = std::make_unique<ast::FromClause>();
  PTRY(parse_from_clause_into(*inner));
  PTRY(expect(TK_RP));
  auto alias = PTRY(parse_as());
  return ast::SelectTable{ast::SelectTable::Sub{ast::Box<ast::FromClause>(std::move(inner)), std::move(alias)}};
}

ParseResult<std::vector<ast::JoinedSelectTable>> Parser::parse_joined_tables() {
  std::vector<ast::JoinedSelectTable> joins;
  while (true) {
    const Token* tok = PTRY(peek());
    if (!tok) break;
    ast::JoinOperator op;
    if (tok->token_type == TK_COMMA) {
      eat();
      op.node = ast::JoinOperator::Comma{};
    } else if (tok->token_type == TK_JOIN) {
      eat();
      op.node = ast::JoinOperator::TypedJoin{};
    } else if (tok->token_type == TK_JOIN_KW) {
      Token words[3] = {eat(), {}, {}};
      size_t count = 1;
      auto next_word = [&]() -> ParseResult<Token> {
        const Token* t = PTRY(peek());
        if (!t) return std::unexpected(Error::unexpected_eof());
        if (t->token_type != TK_JOIN && !kNm.has(t->token_type)) {
          static constexpr TokenType kExpected[] = {TK_JOIN, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};
          return std::unexpected(unexpected(t, kExpected));
        }
        return eat();
      };
      Token t = PTRY(next_word());
      if (t.token_type != TK_JOIN) {
        words[count++] = t;
        t = PTRY(next_word());
        if (t.token_type != TK_JOIN) {
          words[count++] = t;
          PTRY(expect(TK_JOIN));
        }
      }
      uint8_t bits = 0;
      for (size_t i = 0; i < count; ++i) bits |= PTRY(join_type_from_bytes(words[i].value)).bits;
      const bool inner_outer = (bits & JoinType::INNER) && (bits & JoinType::OUTER);
      const bool bare_outer = (bits & JoinType::OUTER) && !(bits & (JoinType::LEFT | JoinType::RIGHT));
      if (inner_outer || bare_outer) {
        return std::unexpected(Error::custom(fmt::format(
            "unsupported JOIN type: {} {} {}", quote_word(words[0].value),
            count > 1 ? quote_word(words[1].value) : "\"\"", count > 2 ? quote_word(words[2].value) : "\"\"")));
      }
      op.node = ast::JoinOperator::TypedJoin{JoinType{bits}};
    } else {
      break;
    }
    auto& joined = joins.emplace_back();
    joined.op = std::move(op);
    PTRY(parse_table_reference_into(joined.table));
    joined.constraint = PTRY(parse_on_using());
  }
  return joins;
}

ParseResult<std::optional<ast::JoinConstraint>> Parser::parse_on_using() {
  const Token* tok = PTRY(peek());
  if (is(tok, TK_ON)) {
    eat();
    return std::optional(ast::JoinConstraint{ast::JoinConstraint::On{PTRY(parse_expr(0))}});
  }
  if (is(tok, TK_USING)) {
    eat();
    PTRY(expect(TK_LP));
    auto names = PTRY(parse_nm_list());
    PTRY(expect(TK_RP));
    return std::optional(ast::JoinConstraint{ast::JoinConstraint::Using{std::move(names)}});
  }
  return std::optional<ast::JoinConstraint>();
}

ParseResult<std::optional<ast::Indexed>> Parser::parse_indexed() {
  const Token* tok = PTRY(peek());
  if (is(tok, TK_INDEXED)) {
    eat();
    PTRY(expect(TK_BY));
    return std::optional(ast::Indexed{ast::Indexed::IndexedBy{PTRY(parse_nm())}});
  }
  if (is(tok, TK_NOT)) {
    eat();
    PTRY(expect(TK_INDEXED));
    return std::optional(ast::Indexed{ast::Indexed::NotIndexed{}});
  }
  return std::optional<ast::Indexed>();
}

}  // namespace vantu::parser
