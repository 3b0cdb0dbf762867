// Function-call tails (WITHIN GROUP, FILTER, OVER) and windows with their frames.
#include <algorithm>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;

namespace {
// A name after OVER or at the start of a window: what parse_nm accepts, brackets excluded.
bool window_name_start(const Token* t) { return t && kNm.has(t->token_type); }
}  // namespace

ParseResult<ast::FunctionTail> Parser::parse_filter_over() {
  expr_height_ = 0;
  ast::FunctionTail tail;
  const Token* tok = PTRY(peek());
  if (is(tok, TK_FILTER)) {
    eat();
    PTRY(expect(TK_LP));
    PTRY(expect(TK_WHERE));
    tail.filter_clause = PTRY(parse_expr(0));
    PTRY(expect(TK_RP));
  }
  const uint64_t filter_h = expr_height_;
  expr_height_ = 0;
  tok = PTRY(peek());
  if (is(tok, TK_OVER)) {
    eat();
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (tok->token_type == TK_LP) {
      eat();
      ast::Window w = PTRY(parse_window());
      PTRY(expect(TK_RP));
      tail.over_clause = ast::Over{ast::Over::Window{std::move(w)}};
    } else if (window_name_start(tok)) {
      tail.over_clause = ast::Over{ast::Over::Name{PTRY(parse_nm())}};
    } else {
      static constexpr TokenType kExpected[] = {TK_LP, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
  expr_height_ = std::max(expr_height_, filter_h);
  return tail;
}

ParseResult<std::vector<ast::SortedColumn>> Parser::parse_within_group() {
  expr_height_ = 0;
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_WITHIN)) return std::vector<ast::SortedColumn>();
  eat();
  PTRY(expect(TK_GROUP));
  PTRY(expect(TK_LP));
  auto list = PTRY(parse_order_by());
  if (list.empty()) return std::unexpected(Error::custom("WITHIN GROUP requires an ORDER BY clause"));
  PTRY(expect(TK_RP));
  return list;
}

ParseResult<ast::Window> Parser::parse_window() {
  ast::Window w;
  const Token* tok = PTRY(peek());
  if (tok) {
    const TokenType t = tok->token_type;
    const bool frame_or_clause =
        t == TK_PARTITION || t == TK_RANGE || t == TK_GROUPS || t == TK_ORDER || t == TK_ROWS;
    if (!frame_or_clause && window_name_start(tok)) w.base = PTRY(parse_nm());
  }
  uint64_t h = 0;
  tok = PTRY(peek());
  if (is(tok, TK_PARTITION)) {
    eat();
    PTRY(expect(TK_BY));
    w.partition_by = PTRY(parse_nexpr_list());
    h = expr_height_;
  }
  w.order_by = PTRY(parse_order_by());
  h = std::max(h, expr_height_);
  expr_height_ = 0;
  tok = PTRY(peek());
  uint64_t frame_h = 0;
  if (tok && (tok->token_type == TK_ROWS || tok->token_type == TK_RANGE || tok->token_type == TK_GROUPS)) {
    ast::FrameClause frame;
    frame.mode = tok->token_type == TK_ROWS    ? ast::FrameMode::Rows
                 : tok->token_type == TK_RANGE ? ast::FrameMode::Range
                                               : ast::FrameMode::Groups;
    eat();
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    const bool between = tok->token_type == TK_BETWEEN;
    if (between) eat();
    expr_height_ = 0;
    frame.start = PTRY(parse_frame_bound(true));
    frame_h = expr_height_;
    if (between) {
      PTRY(expect(TK_AND));
      expr_height_ = 0;
      frame.end = PTRY(parse_frame_bound(false));
      frame_h = std::max(frame_h, expr_height_);
    }
    tok = PTRY(peek());
    if (is(tok, TK_EXCLUDE)) {
      eat();
      tok = PTRY(peek());
      if (!tok) return std::unexpected(Error::unexpected_eof());
      switch (tok->token_type) {
        case TK_NO:
          eat();
          PTRY(expect(TK_OTHERS));
          frame.exclude = ast::FrameExclude::NoOthers;
          break;
        case TK_CURRENT:
          eat();
          PTRY(expect(TK_ROW));
          frame.exclude = ast::FrameExclude::CurrentRow;
          break;
        case TK_GROUP:
          eat();
          frame.exclude = ast::FrameExclude::Group;
          break;
        case TK_TIES:
          eat();
          frame.exclude = ast::FrameExclude::Ties;
          break;
        default: {
          static constexpr TokenType kExpected[] = {TK_NO, TK_CURRENT, TK_GROUP, TK_TIES};
          return std::unexpected(unexpected(tok, kExpected));
        }
      }
    }
    w.frame_clause = std::move(frame);
  }
  expr_height_ = std::max(h, frame_h);
  return w;
}

ParseResult<ast::FrameBound> Parser::parse_frame_bound(bool is_start) {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_CURRENT) {
    eat();
    PTRY(expect(TK_ROW));
    expr_height_ = 0;
    return ast::FrameBound{ast::FrameBound::CurrentRow{}};
  }
  if (tok->token_type == TK_UNBOUNDED) {
    eat();
    expr_height_ = 0;
    if (is_start) {
      PTRY(expect(TK_PRECEDING));
      return ast::FrameBound{ast::FrameBound::UnboundedPreceding{}};
    }
    PTRY(expect(TK_FOLLOWING));
    return ast::FrameBound{ast::FrameBound::UnboundedFollowing{}};
  }
  Expr e = PTRY(parse_expr(0));
  static constexpr TokenType kExpected[] = {TK_PRECEDING, TK_FOLLOWING};
  const Token which = PTRY(expect_one_of(kExpected));
  if (which.token_type == TK_PRECEDING) return ast::FrameBound{ast::FrameBound::Preceding{std::move(e)}};
  return ast::FrameBound{ast::FrameBound::Following{std::move(e)}};
}

ParseResult<ast::WindowDef> Parser::parse_window_defn() {
  ast::WindowDef def;
  def.name = PTRY(parse_nm());
  PTRY(expect(TK_AS));
  PTRY(expect(TK_LP));
  def.window = PTRY(parse_window());
  PTRY(expect(TK_RP));
  return def;
}

ParseResult<std::vector<ast::WindowDef>> Parser::parse_window_clause() {
  std::vector<ast::WindowDef> defs;
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_WINDOW)) return defs;
  eat();
  defs.push_back(PTRY(parse_window_defn()));
  while (true) {
    tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    defs.push_back(PTRY(parse_window_defn()));
  }
  return defs;
}

}  // namespace vantu::parser
