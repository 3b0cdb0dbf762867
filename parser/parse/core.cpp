// Parser core: the token primitives (peek, eat, the contextual-keyword rewrite), the command loop,
// the statement dispatch and the name readers.
#include <cstring>

#include <fmt/format.h>

#include "parser/lexer_rules.hpp"
#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Name;

Parser::Parser(std::string_view input) : token_{input.substr(0, 0), TK_NONE}, lexer_(input) {}

Lexer::Lexed Parser::raw_next(Token& out) {
  while (true) {
    const Lexer::Lexed r = lexer_.scan(out);
    if (r != Lexer::Lexed::Token || out.token_type != TK_NONE) return r;
  }
}

bool Parser::followed_by_dot_star() {
  // Only a '.' can start the dot; a blank or a comment may stand before it. Any other byte settles
  // the answer without lexing.
  const std::string_view in = lexer_.input();
  size_t i = lexer_.offset();
  while (i < in.size() && (in[i] == ' ' || in[i] == '\n' || in[i] == '\t' || in[i] == '\r' || in[i] == '\f')) ++i;
  if (i >= in.size() || (in[i] != '.' && in[i] != '-' && in[i] != '/')) return false;
  const size_t saved = lexer_.offset();
  bool answer = true;
  for (TokenType want : {TK_DOT, TK_STAR}) {
    Token t;
    const Lexer::Lexed r = raw_next(t);
    if (r == Lexer::Lexed::Error) break;
    if (r == Lexer::Lexed::End || t.token_type != want) {
      answer = false;
      break;
    }
  }
  lexer_.set_offset(saved);
  return answer;
}

namespace {

// The keywords contextual_type decides on; every other token type keeps its own.
constexpr TokenSet kContextual = {TK_WITHOUT, TK_COLUMNKW, TK_GENERATED, TK_UNION, TK_EXCEPT,
                                  TK_INTERSECT, TK_WINDOW, TK_OVER, TK_FILTER, TK_WITHIN};

}  // namespace

// Ten keywords stand for names unless their surroundings make them keywords. The lookahead reads
// raw tokens and puts the lexer back where it was.
ParseResult<TokenType> Parser::contextual_type(TokenType t) {
  const TokenType prev = token_.token_type;
  auto look = [&](int n, TokenType* out) -> ParseResult<int> {
    const size_t saved = lexer_.offset();
    int got = 0;
    for (int i = 0; i < n; ++i) {
      Token tok;
      const Lexer::Lexed r = raw_next(tok);
      if (r == Lexer::Lexed::Error) {
        lexer_.set_offset(saved);
        return std::unexpected(lexer_.error());
      }
      if (r == Lexer::Lexed::End) break;
      out[i] = tok.token_type;
      ++got;
    }
    lexer_.set_offset(saved);
    return got;
  };
  TokenType next[2] = {TK_NONE, TK_NONE};
  switch (t) {
    case TK_WITHOUT: {
      if (prev != TK_RP && prev != TK_COMMA) return TK_ID;
      int n = PTRY(look(1, next));
      return n == 1 && fallback(next[0]) == TK_ID ? t : TK_ID;
    }
    case TK_COLUMNKW:
      return (prev == TK_DROP || prev == TK_ALTER || prev == TK_ADD || prev == TK_RENAME) ? t : TK_ID;
    case TK_GENERATED: {
      int n = PTRY(look(2, next));
      return n == 2 && next[0] == TK_ALWAYS && next[1] == TK_AS ? t : TK_ID;
    }
    case TK_UNION: {
      int n = PTRY(look(1, next));
      return n == 1 && (next[0] == TK_ALL || next[0] == TK_SELECT || next[0] == TK_VALUES) ? t : TK_ID;
    }
    case TK_EXCEPT:
    case TK_INTERSECT: {
      int n = PTRY(look(1, next));
      return n == 1 && (next[0] == TK_SELECT || next[0] == TK_VALUES) ? t : TK_ID;
    }
    case TK_WINDOW: {
      int n = PTRY(look(2, next));
      return n == 2 && fallback(next[0]) == TK_ID && next[1] == TK_AS ? t : TK_ID;
    }
    case TK_OVER: {
      if (prev != TK_RP) return TK_ID;
      int n = PTRY(look(1, next));
      return n == 1 && (fallback(next[0]) == TK_LP || fallback(next[0]) == TK_ID) ? t : TK_ID;
    }
    case TK_FILTER: {
      if (prev != TK_RP) return TK_ID;
      int n = PTRY(look(1, next));
      return n == 1 && next[0] == TK_LP ? t : TK_ID;
    }
    case TK_WITHIN: {
      if (prev != TK_RP) return TK_ID;
      int n = PTRY(look(1, next));
      return n == 1 && next[0] == TK_GROUP ? t : TK_ID;
    }
    default:
      return t;
  }
}

ParseResult<bool> Parser::next_raw_is(TokenType t) {
  VANTU_PARSER_CHECK(peeked_);
  const size_t saved = lexer_.offset();
  Token tok;
  const Lexer::Lexed r = raw_next(tok);
  lexer_.set_offset(saved);
  if (r == Lexer::Lexed::Error) return std::unexpected(lexer_.error());
  return r == Lexer::Lexed::Token && tok.token_type == t;
}

namespace {

// The lexer's error as the lookahead's result; kept out of line, away from the reading loop.
[[gnu::noinline, gnu::cold]] ParseResult<const Token*> lexer_failure(const Lexer& lexer) {
  return std::unexpected(lexer.error());
}

}  // namespace

ParseResult<const Token*> Parser::peek_fresh() {
  // A contextual keyword read into the lookahead is decided by its surroundings, out of line, as
  // that may fail; contextual_type sees the token before (`prev`) where it looks for it.
  auto settle = [this](TokenType prev, size_t at) __attribute__((noinline)) -> ParseResult<const Token*> {
    const Token read = token_;
    token_.token_type = prev;
    auto decided = contextual_type(read.token_type);
    if (!decided) [[unlikely]]
      return std::unexpected(std::move(decided).error());
    token_ = Token{read.value, *decided};
    token_start_ = at;
    peeked_ = true;
    return &token_;
  };
  // Every token that is not a common one straight after blanks: comments and the tokens of the
  // lexer's full rules, with its errors. `start` is at a token the common rules have already left;
  // a line comment (often the end of a statement's text) is passed over without the full rules.
  auto general = [this, settle](TokenType prev, size_t start) __attribute__((noinline)) -> ParseResult<const Token*> {
    const std::string_view in = lexer_.input();
    bool common_tried = true;
    while (true) {
      size_t end = 0;
      if (!common_tried) {
        while (start < in.size() && kBytes.space[static_cast<unsigned char>(in[start])]) ++start;
        if (start >= in.size()) {
          lexer_.set_offset(start);
          return nullptr;
        }
        end = lex_common(in, start, token_);
      }
      common_tried = false;
      if (end) {
        lexer_.set_offset(end);
      } else if (const size_t past = line_comment_end(in, start)) {
        start = past;
        continue;
      } else {
        lexer_.set_offset(start);
        Token t;
        const Lexer::Lexed r = lexer_.scan(t);
        if (r == Lexer::Lexed::End) return nullptr;
        if (r == Lexer::Lexed::Error) return lexer_failure(lexer_);
        if (t.token_type == TK_NONE) {
          start = lexer_.offset();
          continue;
        }
        token_ = t;
      }
      if (kContextual.has(token_.token_type)) return settle(prev, start);
      token_start_ = start;
      peeked_ = true;
      return &token_;
    }
  };
  // Blanks are passed over and a common token read straight into the lookahead, in line. At the
  // end of the input, which every optional clause after the last token asks about again, there
  // is nothing to lex.
  const std::string_view in = lexer_.input();
  size_t start = lexer_.offset();
  while (start < in.size() && kBytes.space[static_cast<unsigned char>(in[start])]) ++start;
  lexer_.set_offset(start);
  if (start >= in.size()) return nullptr;
  const TokenType prev = token_.token_type;
  const size_t end = lex_common(in, start, token_);
  if (end == 0) [[unlikely]]
    return general(prev, start);
  lexer_.set_offset(end);
  if (kContextual.has(token_.token_type)) [[unlikely]]
    return settle(prev, start);
  token_start_ = start;
  peeked_ = true;
  return &token_;
}

Token Parser::eat() {
  VANTU_PARSER_CHECK(peeked_);
  peeked_ = false;
  return token_;
}

Error Parser::unexpected_at(const Token& tok, size_t offset, size_t length,
                            std::span<const TokenType> expected) const {
  return Error::unexpected_token(Error::UnexpectedToken{
      SourceSpan{offset, length}, tok.token_type, std::vector<TokenType>(expected.begin(), expected.end()),
      to_utf8(tok.value), offset, format_expected_tokens(expected)});
}

Error Parser::unexpected(const Token* tok, std::span<const TokenType> expected) const {
  if (!tok) return Error::unexpected_eof();
  // A peeked token ends where the lexer stands; its raw length also covers a blob's X and quotes.
  size_t len = peeked_ ? lexer_.offset() - token_start_ : tok->value.size();
  return unexpected_at(*tok, token_start_, len, expected);
}

ParseResult<Token> Parser::expect(TokenType t) {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type != t) {
    const TokenType one[] = {t};
    return std::unexpected(unexpected(tok, one));
  }
  return eat();
}

ParseResult<Token> Parser::expect_one_of(std::span<const TokenType> types) {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  for (TokenType t : types)
    if (tok->token_type == t) return eat();
  return std::unexpected(unexpected(tok, types));
}

ParseResult<void> Parser::enter_expr() {
  if (++expr_depth_ > EXPR_DEPTH_LIMIT) {
    --expr_depth_;
    return std::unexpected(
        Error::parse_error(fmt::format("Expression tree is too large (maximum depth {})", EXPR_DEPTH_LIMIT)));
  }
  return {};
}

ParseResult<void> Parser::check_height(uint64_t height) const {
  if (height > EXPR_DEPTH_LIMIT)
    return std::unexpected(
        Error::parse_error(fmt::format("Expression tree is too large (maximum depth {})", EXPR_DEPTH_LIMIT)));
  return {};
}

ParseResult<void> Parser::enter_nesting() {
  if (++stmt_depth_ > STMT_NESTING_LIMIT) {
    --stmt_depth_;
    return std::unexpected(
        Error::parse_error(fmt::format("Statement is nested too deeply (maximum depth {})", STMT_NESTING_LIMIT)));
  }
  return {};
}

ParseResult<std::optional<ast::Cmd>> Parser::next_cmd() {
  ast::Cmd cmd;
  if (!PTRY(next_cmd_into(cmd))) return std::optional<ast::Cmd>();
  return ParseResult<std::optional<ast::Cmd>>(std::in_place, std::move(cmd));
}

ParseResult<bool> Parser::next_cmd_into(ast::Cmd& cmd) {
  param_count_ = 0;
  // Most commands name no parameter: an empty map is not cleared (clearing wipes its buckets).
  if (param_names_ && !param_names_->empty()) param_names_->clear();
  written_params_.clear();
  const Token* tok = PTRY(peek());
  while (is(tok, TK_SEMI)) {
    eat();
    tok = PTRY(peek());
  }
  if (!tok) return false;
  // The statement is read in place, into the caller's command.
  if (tok->token_type == TK_EXPLAIN) {
    eat();
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (tok->token_type == TK_QUERY) {
      eat();
      PTRY(expect(TK_PLAN));
      PTRY(parse_stmt_into(cmd.node.emplace<ast::Cmd::ExplainQueryPlan>().stmt));
    } else {
      PTRY(parse_stmt_into(cmd.node.emplace<ast::Cmd::Explain>().stmt));
    }
  } else {
    // A fresh command already holds a plain statement: it is read into it, not rebuilt.
    auto* plain = cmd.get_if<ast::Cmd::Stmt>();
    PTRY(parse_stmt_into(plain ? plain->stmt : cmd.node.emplace<ast::Cmd::Stmt>().stmt));
  }
  cmd.parameters.list = std::move(written_params_);
  written_params_.clear();
  tok = PTRY(peek());
  if (!tok) return true;
  if (tok->token_type == TK_SEMI) {
    while (is(tok, TK_SEMI)) {
      eat();
      tok = PTRY(peek());
    }
    return true;
  }
  static constexpr TokenType kSemi[] = {TK_SEMI};
  return std::unexpected(unexpected_at(*tok, token_start_, 1, kSemi));
}

ParseResult<ast::Stmt> Parser::parse_stmt() {
  ast::Stmt out;
  PTRY(parse_stmt_into(out));
  return out;
}

ParseResult<void> Parser::parse_stmt_into(ast::Stmt& out) {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  // A statement that starts with SELECT, VALUES, INSERT or REPLACE has no WITH clause.
  if (tok->token_type == TK_SELECT || tok->token_type == TK_VALUES) return parse_select_into(out.node.emplace<ast::Select>());
  if (tok->token_type == TK_INSERT || tok->token_type == TK_REPLACE) return parse_insert_into(out, std::nullopt);
  out = PTRY(parse_stmt_other(tok));
  return {};
}

ParseResult<ast::Stmt> Parser::parse_stmt_other(const Token* tok) {
  switch (tok->token_type) {
    case TK_BEGIN: return parse_begin();
    case TK_COMMIT:
    case TK_END: {
      eat();
      return ast::Stmt{ast::Stmt::Commit{PTRY(parse_transopt())}};
    }
    case TK_ROLLBACK: return parse_rollback();
    case TK_SAVEPOINT: return parse_savepoint();
    case TK_RELEASE: return parse_release();
    case TK_CREATE: return parse_create_stmt();
    case TK_ANALYZE: return parse_analyze();
    case TK_ATTACH: return parse_attach();
    case TK_DETACH: return parse_detach();
    case TK_PRAGMA: return parse_pragma();
    case TK_REPLACE:
    case TK_INSERT: return parse_insert_without_cte(PTRY(parse_with()));
    case TK_VACUUM: return parse_vacuum();
    case TK_WITH: return parse_with_stmt();
    case TK_REINDEX: return parse_reindex();
    case TK_DELETE: return parse_delete();
    case TK_UPDATE: return parse_update();
    case TK_DROP: return parse_drop_stmt();
    case TK_ALTER: return parse_alter();
    case TK_OPTIMIZE: return parse_optimize();
    default: {
      static constexpr TokenType kExpected[] = {
          TK_BEGIN,  TK_COMMIT, TK_END,    TK_ROLLBACK, TK_SAVEPOINT, TK_RELEASE, TK_CREATE,  TK_SELECT,
          TK_VALUES, TK_WITH,   TK_ANALYZE, TK_ATTACH,  TK_DETACH,    TK_PRAGMA,  TK_VACUUM,  TK_ALTER,
          TK_DELETE, TK_DROP,   TK_INSERT, TK_REPLACE,  TK_UPDATE,    TK_REINDEX, TK_OPTIMIZE};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
}

ParseResult<Name> Parser::parse_nm() {
  const Token* tok = PTRY(peek());
  if (is(tok, TK_LBRACKET)) return parse_bracket_quoted_name();
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (!kNm.has(tok->token_type)) {
    static constexpr TokenType kExpected[] = {TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};
    return std::unexpected(unexpected(tok, kExpected));
  }
  return Name::from_bytes(eat().value);
}

ParseResult<void> ParserAccess::nm_into(Parser& p, Name& out) {
  const Token* tok = PTRY(p.peek());
  // A name written without quote or bracket is its bytes as written (Name::from_bytes).
  if (tok && kNm.has(tok->token_type) && !tok->value.empty()) {
    const char c = tok->value.front();
    if (c != '"' && c != '\'' && c != '`' && c != '[') {
      out.quote.reset();
      out.value.assign(p.eat().value);
      return {};
    }
  }
  out = PTRY(p.parse_nm());
  return {};
}

ParseResult<Name> Parser::parse_bracket_quoted_name() {
  PTRY(peek());
  eat();
  const std::string_view in = lexer_.input();
  const size_t from = lexer_.offset();
  const void* close = from < in.size() ? std::memchr(in.data() + from, ']', in.size() - from) : nullptr;
  if (!close) return std::unexpected(Error::unexpected_eof());
  const size_t at = static_cast<size_t>(static_cast<const char*>(close) - in.data());
  lexer_.set_offset(at + 1);
  // The whole bracketed name now stands as the last token read.
  token_ = Token{in.substr(from - 1, at + 2 - from), TK_ID};
  token_start_ = from - 1;
  return Name::bare(to_utf8(in.substr(from, at - from)));
}

ParseResult<std::optional<ast::As>> Parser::parse_as() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::optional<ast::As>();
  if (tok->token_type == TK_AS) {
    eat();
    return std::optional<ast::As>(ast::As::as(PTRY(parse_nm())));
  }
  if (tok->token_type == TK_LBRACKET ||
      (kNm.has(tok->token_type) && tok->token_type != TK_INDEXED && tok->token_type != TK_JOIN_KW))
    return std::optional<ast::As>(ast::As::elided(PTRY(parse_nm())));
  return std::optional<ast::As>();
}

ParseResult<ast::QualifiedName> Parser::parse_fullname(bool allow_alias) {
  ast::QualifiedName q;
  PTRY(parse_fullname_into(q, allow_alias));
  return q;
}

ParseResult<void> Parser::parse_fullname_into(ast::QualifiedName& q, bool allow_alias) {
  PTRY(ParserAccess::nm_into(*this, q.name));
  const Token* tok = PTRY(peek());
  if (is(tok, TK_DOT)) {
    eat();
    q.db_name = std::move(q.name);
    PTRY(ParserAccess::nm_into(*this, q.name));
    tok = PTRY(peek());
  }
  if (allow_alias && is(tok, TK_AS)) {
    eat();
    PTRY(ParserAccess::nm_into(*this, q.alias.emplace()));
  }
  return {};
}

}  // namespace vantu::parser
