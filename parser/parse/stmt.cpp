// The short statements: transactions, ATTACH/DETACH, PRAGMA, VACUUM, ANALYZE, REINDEX, OPTIMIZE,
// and ALTER TABLE and the DROP statements.
#include <cctype>

#include <fmt/format.h>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;
using ast::Name;
using ast::Stmt;

ParseResult<std::optional<Name>> Parser::parse_transopt() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_TRANSACTION)) return std::optional<Name>();
  eat();
  tok = PTRY(peek());
  if (tok && (tok->token_type == TK_ID || tok->token_type == TK_STRING || tok->token_type == TK_INDEXED ||
              tok->token_type == TK_JOIN_KW || tok->token_type == TK_LBRACKET))
    return std::optional<Name>(PTRY(parse_nm()));
  return std::optional<Name>();
}

ParseResult<Stmt> Parser::parse_begin() {
  eat();
  Stmt::Begin b;
  const Token* tok = PTRY(peek());
  if (tok) {
    switch (tok->token_type) {
      case TK_DEFERRED: b.typ = ast::TransactionType::Deferred; break;
      case TK_IMMEDIATE: b.typ = ast::TransactionType::Immediate; break;
      case TK_EXCLUSIVE: b.typ = ast::TransactionType::Exclusive; break;
      case TK_CONCURRENT: b.typ = ast::TransactionType::Concurrent; break;
      default: break;
    }
    if (b.typ) eat();
  }
  b.name = PTRY(parse_transopt());
  return Stmt{std::move(b)};
}

ParseResult<Stmt> Parser::parse_rollback() {
  eat();
  Stmt::Rollback r;
  r.tx_name = PTRY(parse_transopt());
  const Token* tok = PTRY(peek());
  if (is(tok, TK_TO)) {
    eat();
    tok = PTRY(peek());
    if (is(tok, TK_SAVEPOINT)) eat();
    r.savepoint_name = PTRY(parse_nm());
  }
  return Stmt{std::move(r)};
}

ParseResult<Stmt> Parser::parse_savepoint() {
  eat();
  return Stmt{Stmt::Savepoint{PTRY(parse_nm())}};
}

ParseResult<Stmt> Parser::parse_release() {
  eat();
  const Token* tok = PTRY(peek());
  if (is(tok, TK_SAVEPOINT)) eat();
  return Stmt{Stmt::Release{PTRY(parse_nm())}};
}

ParseResult<Stmt> Parser::parse_attach() {
  eat();
  const Token* tok = PTRY(peek());
  if (is(tok, TK_DATABASE)) eat();
  Expr file = PTRY(parse_expr(0));
  PTRY(expect(TK_AS));
  Expr db = PTRY(parse_expr(0));
  std::optional<Expr> key;
  tok = PTRY(peek());
  if (is(tok, TK_KEY)) {
    eat();
    key = PTRY(parse_expr(0));
  }
  return Stmt{Stmt::Attach{std::move(file), std::move(db), std::move(key)}};
}

ParseResult<Stmt> Parser::parse_detach() {
  eat();
  const Token* tok = PTRY(peek());
  if (is(tok, TK_DATABASE)) eat();
  return Stmt{Stmt::Detach{PTRY(parse_expr(0))}};
}

ParseResult<Stmt> Parser::parse_pragma() {
  eat();
  Stmt::Pragma p;
  p.name = PTRY(parse_fullname(false));
  const Token* tok = PTRY(peek());
  if (is(tok, TK_EQ)) {
    eat();
    p.body = ast::PragmaBody{ast::PragmaBody::Equals{PTRY(parse_pragma_value())}};
  } else if (is(tok, TK_LP)) {
    eat();
    Expr v = PTRY(parse_pragma_value());
    PTRY(expect(TK_RP));
    p.body = ast::PragmaBody{ast::PragmaBody::Call{std::move(v)}};
  }
  return Stmt{std::move(p)};
}

ParseResult<Expr> Parser::parse_pragma_value() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (nm_start(tok)) return Expr{Expr::Name{PTRY(parse_nm())}};
  const TokenType t = tok->token_type;
  if (t == TK_ON || t == TK_DEFAULT || t == TK_DELETE)
    return Expr::literal(ast::Literal::keyword(std::string(eat().value)));
  std::string_view fixed = as_str(t);
  if (!fixed.empty() && std::isalpha(static_cast<unsigned char>(fixed[0]))) {
    eat();
    return Expr::literal(ast::Literal::keyword(std::string(fixed)));
  }
  return parse_signed();
}

ParseResult<Stmt> Parser::parse_vacuum() {
  eat();
  Stmt::Vacuum v;
  const Token* tok = PTRY(peek());
  if (nm_start(tok)) {
    v.name = PTRY(parse_nm());
    tok = PTRY(peek());
  }
  if (is(tok, TK_INTO)) {
    eat();
    v.into = PTRY(parse_expr(0));
  }
  return Stmt{std::move(v)};
}

ParseResult<Stmt> Parser::parse_analyze() {
  eat();
  Stmt::Analyze a;
  const Token* tok = PTRY(peek());
  if (nm_start(tok)) a.name = PTRY(parse_fullname(false));
  return Stmt{std::move(a)};
}

ParseResult<Name> Parser::parse_reindex_nm() {
  const Token* tok = PTRY(peek());
  if (tok) {
    const TokenType t = tok->token_type;
    if (t == TK_UNION || t == TK_EXCEPT || t == TK_INTERSECT ||
        (t == TK_ID && (eq_ci(tok->value, "union") || eq_ci(tok->value, "except") || eq_ci(tok->value, "intersect")))) {
      static constexpr TokenType kExpected[] = {TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LBRACKET};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
  return parse_nm();
}

ParseResult<Stmt> Parser::parse_reindex() {
  eat();
  Stmt::Reindex r;
  const Token* tok = PTRY(peek());
  if (nm_start(tok)) {
    Name first = PTRY(parse_reindex_nm());
    tok = PTRY(peek());
    if (is(tok, TK_DOT)) {
      eat();
      Name second = PTRY(parse_reindex_nm());
      r.name = ast::QualifiedName{std::move(first), std::move(second), std::nullopt};
    } else {
      r.name = ast::QualifiedName::single(std::move(first));
    }
  }
  return Stmt{std::move(r)};
}

ParseResult<Stmt> Parser::parse_optimize() {
  eat();
  PTRY(expect(TK_INDEX));
  Stmt::Optimize o;
  const Token* tok = PTRY(peek());
  if (nm_start(tok)) o.idx_name = PTRY(parse_fullname(false));
  return Stmt{std::move(o)};
}

ParseResult<bool> Parser::parse_if_exists() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_IF)) return false;
  eat();
  PTRY(expect(TK_EXISTS));
  return true;
}

ParseResult<Stmt> Parser::parse_alter() {
  eat();
  PTRY(expect(TK_TABLE));
  ast::AlterTable alter;
  alter.name = PTRY(parse_fullname(false));
  static constexpr TokenType kActions[] = {TK_ADD, TK_DROP, TK_RENAME, TK_ALTER};
  const Token action = PTRY(expect_one_of(kActions));
  const Token* tok = nullptr;
  switch (action.token_type) {
    case TK_ADD: {
      tok = PTRY(peek());
      if (is(tok, TK_COLUMNKW)) eat();
      alter.body.node = ast::AlterTableBody::AddColumn{PTRY(parse_column_definition(true))};
      break;
    }
    case TK_DROP: {
      tok = PTRY(peek());
      if (is(tok, TK_COLUMNKW)) eat();
      alter.body.node = ast::AlterTableBody::DropColumn{PTRY(parse_nm())};
      break;
    }
    case TK_RENAME: {
      std::optional<Name> old;
      tok = PTRY(peek());
      if (is(tok, TK_COLUMNKW)) {
        eat();
        old = PTRY(parse_nm());
      } else if (nm_start(tok)) {
        old = PTRY(parse_nm());
      }
      PTRY(expect(TK_TO));
      Name to = PTRY(parse_nm());
      if (old)
        alter.body.node = ast::AlterTableBody::RenameColumn{std::move(*old), std::move(to)};
      else
        alter.body.node = ast::AlterTableBody::RenameTo{std::move(to)};
      break;
    }
    default: {  // ALTER COLUMN old TO definition
      PTRY(expect(TK_COLUMNKW));
      Name old = PTRY(parse_nm());
      PTRY(expect(TK_TO));
      ast::ColumnDefinition def = PTRY(parse_column_definition(true));
      alter.body.node = ast::AlterTableBody::AlterColumn{std::move(old), std::move(def)};
      break;
    }
  }
  return Stmt{std::move(alter)};
}

ParseResult<Stmt> Parser::parse_drop_stmt() {
  eat();
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  switch (t) {
    case TK_TABLE: {
      eat();
      bool ie = PTRY(parse_if_exists());
      ast::QualifiedName name = PTRY(parse_fullname(false));
      return Stmt{Stmt::DropTable{ie, std::move(name)}};
    }
    case TK_INDEX: {
      eat();
      bool ie = PTRY(parse_if_exists());
      ast::QualifiedName name = PTRY(parse_fullname(false));
      return Stmt{Stmt::DropIndex{ie, std::move(name)}};
    }
    case TK_TRIGGER: {
      eat();
      bool ie = PTRY(parse_if_exists());
      ast::QualifiedName name = PTRY(parse_fullname(false));
      return Stmt{Stmt::DropTrigger{ie, std::move(name)}};
    }
    case TK_VIEW: {
      eat();
      bool ie = PTRY(parse_if_exists());
      ast::QualifiedName name = PTRY(parse_fullname(false));
      return Stmt{Stmt::DropView{ie, std::move(name)}};
    }
    case TK_TYPE: {
      eat();
      bool ie = PTRY(parse_if_exists());
      tok = PTRY(peek());
      if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected type name"));
      return Stmt{Stmt::DropType{ie, std::string(eat().value)}};
    }
    default: break;
  }
  if (t == TK_ID && eq_ci(tok->value, "domain")) {
    eat();
    bool ie = PTRY(parse_if_exists());
    tok = PTRY(peek());
    if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected domain name"));
    return Stmt{Stmt::DropDomain{ie, std::string(eat().value)}};
  }
  if (t == TK_ID && eq_ci(tok->value, "sequence")) {
    eat();
    bool ie = PTRY(parse_if_exists());
    ast::QualifiedName name = PTRY(parse_fullname(false));
    return Stmt{Stmt::DropSequence{ie, std::move(name)}};
  }
  if (t == TK_ID || kNameKeywords.has(t))
    return std::unexpected(Error::parse_error(fmt::format("unexpected token: {}", to_utf8(tok->value))));
  static constexpr TokenType kExpected[] = {TK_TABLE, TK_INDEX, TK_TRIGGER, TK_VIEW, TK_TYPE, TK_ID};
  return std::unexpected(unexpected(tok, kExpected));
}

}  // namespace vantu::parser
