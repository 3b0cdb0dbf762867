// Expressions: the precedence-climbing loop with its operators, the operands, literals and bind
// parameters, and the small list and literal readers that statements share.
//
// Binding levels (higher binds tighter): OR 0, AND 1, prefix NOT's operand 2, the comparison
// family 3, ordering comparisons and array operators 4, bit operators 6, + - 7, * / % 8, || and
// the arrows 9, COLLATE 10, prefix - + ~ operands 11, subscripts 12. Right operands are read one
// level above their operator, so every binary operator is left-associative.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;
using ast::Literal;
using ast::Name;
using ast::Operator;

namespace {

constexpr uint8_t kNoLevel = 255;

// A literal operand, made straight in the result's room by conversions its constructors call: the
// expression is built where it stays and its text made from the input in place, with no string
// moved.
struct LiteralOperand {
  struct Text {
    std::string_view bytes;
    operator std::string() const { return std::string(bytes); }  // NOLINT: implicit, for the member
  };
  Literal::Kind kind;
  std::string_view text;
  operator Expr() const {  // NOLINT: implicit, for the result's in-place constructor
    return Expr{decltype(Expr::node)(std::in_place_type<Literal>, kind, Text{text})};
  }
};

ParseResult<Expr> literal_operand(Literal::Kind kind, std::string_view text) {
  return ParseResult<Expr>(std::in_place, LiteralOperand{kind, text});
}

constexpr std::array<uint8_t, 256> make_levels() {
  std::array<uint8_t, 256> l{};
  for (auto& v : l) v = kNoLevel;
  auto set = [&](TokenType t, uint8_t v) { l[static_cast<size_t>(t)] = v; };
  set(TK_OR, 0);
  set(TK_AND, 1);
  for (TokenType t : {TK_NOT, TK_IS, TK_MATCH, TK_LIKE_KW, TK_BETWEEN, TK_IN, TK_ISNULL, TK_NOTNULL, TK_NE, TK_EQ})
    set(t, 3);
  for (TokenType t : {TK_GT, TK_LE, TK_LT, TK_GE, TK_ARRAY_CONTAINS, TK_ARRAY_OVERLAP}) set(t, 4);
  for (TokenType t : {TK_BITAND, TK_BITOR, TK_LSHIFT, TK_RSHIFT}) set(t, 6);
  set(TK_PLUS, 7);
  set(TK_MINUS, 7);
  set(TK_STAR, 8);
  set(TK_SLASH, 8);
  set(TK_REM, 8);
  set(TK_CONCAT, 9);
  set(TK_PTR, 9);
  set(TK_COLLATE, 10);
  set(TK_LBRACKET, 12);
  return l;
}
constexpr auto kLevels = make_levels();

Expr call(std::string_view name, std::vector<Expr> args) {
  Expr::FunctionCall f;
  f.name = Name::from_bytes(name);
  f.args = std::move(args);
  return Expr{std::move(f)};
}

std::optional<Operator> simple_operator(TokenType t) {
  switch (t) {
    case TK_OR: return Operator::Or;
    case TK_AND: return Operator::And;
    case TK_EQ: return Operator::Equals;
    case TK_NE: return Operator::NotEquals;
    case TK_GT: return Operator::Greater;
    case TK_LE: return Operator::LessEquals;
    case TK_LT: return Operator::Less;
    case TK_GE: return Operator::GreaterEquals;
    case TK_ARRAY_CONTAINS: return Operator::ArrayContains;
    case TK_ARRAY_OVERLAP: return Operator::ArrayOverlap;
    case TK_BITAND: return Operator::BitwiseAnd;
    case TK_BITOR: return Operator::BitwiseOr;
    case TK_LSHIFT: return Operator::LeftShift;
    case TK_RSHIFT: return Operator::RightShift;
    case TK_PLUS: return Operator::Add;
    case TK_MINUS: return Operator::Subtract;
    case TK_STAR: return Operator::Multiply;
    case TK_SLASH: return Operator::Divide;
    case TK_REM: return Operator::Modulus;
    case TK_CONCAT: return Operator::Concat;
    default: return std::nullopt;
  }
}

}  // namespace

ParseResult<Expr> Parser::parse_expr(uint8_t min_level) {
  PTRY(enter_expr());
  DepthGuard guard{expr_depth_};
  return parse_expr_inner(min_level);
}

// Like PTRY, for parse_expr_inner: an error is stored in `result`, and every way out returns
// `result` itself, so that the compiler builds it in the caller's room (no move of the tree).
#define PTRY_RESULT(expr)                                             \
  ({                                                                  \
    auto&& vantu_ptry_r_ = (expr);                                    \
    if (!vantu_ptry_r_.has_value()) [[unlikely]] {                    \
      result = ::std::unexpected(::std::move(vantu_ptry_r_).error()); \
      return result;                                                  \
    }                                                                 \
    *::std::move(vantu_ptry_r_);                                      \
  })

ParseResult<Expr> Parser::parse_expr_inner(uint8_t min_level) {
  // The operand is built in the result itself, which is returned as it is: no move of the tree.
  ParseResult<Expr> result = parse_expr_operand();
  if (!result) [[unlikely]]
    return result;
  Expr& left = *result;
  PTRY_RESULT(check_height(expr_height_));
  uint64_t lh = expr_height_;
  while (true) {
    const Token* tok = PTRY_RESULT(peek());
    if (!tok) break;
    const uint8_t level = kLevels[static_cast<size_t>(tok->token_type) & 0xFF];
    if (level == kNoLevel || level < min_level) break;
    TokenType op = tok->token_type;
    bool negated = false;
    if (op == TK_NOT) {
      eat();
      tok = PTRY_RESULT(peek());
      if (!tok) {
        result = std::unexpected(Error::unexpected_eof());
        return result;
      }
      op = tok->token_type;
      if (op != TK_LIKE_KW && op != TK_MATCH && op != TK_BETWEEN && op != TK_IN && op != TK_NULL) {
        static constexpr TokenType kExpected[] = {TK_BETWEEN, TK_IN, TK_MATCH, TK_LIKE_KW, TK_NULL};
        result = std::unexpected(unexpected(tok, kExpected));
        return result;
      }
      negated = true;
    }
    uint64_t h = 0;
    if (op == TK_COLLATE) {
      auto name = PTRY_RESULT(parse_collate());
      left = Expr{Expr::Collate{std::move(left), std::move(*name)}};
      h = lh + 1;
    } else {
      const Token optok = eat();
      if (auto simple = simple_operator(op)) {
        const uint8_t right_level = static_cast<uint8_t>(op == TK_OR ? 1 : op == TK_AND ? 2 : level + 1);
        // Both operands go to the heap once, straight from where they were read.
        auto lhs = std::make_unique<Expr>(std::move(left));
        auto right = parse_expr(right_level);
        if (!right) [[unlikely]] {
          result = std::unexpected(std::move(right).error());
          return result;
        }
        auto rhs = std::make_unique<Expr>(std::move(*right));
        h = 1 + std::max(lh, expr_height_);
        left.node.emplace<Expr::Binary>(Expr::Binary{ast::Box<Expr>(std::move(lhs)), *simple, ast::Box<Expr>(std::move(rhs))});
      } else {
        h = PTRY_RESULT(parse_special_operator(left, op, optok, negated, lh));
      }
    }
    PTRY_RESULT(check_height(h));
    lh = h;
  }
  expr_height_ = lh;
  return result;
}

#undef PTRY_RESULT

// The operators that are not plain binary ones: arrows, IS, the LIKE family, BETWEEN, IN, the NULL
// tests and subscripts. Kept apart so that the frame of the precedence loop stays small.
ParseResult<uint64_t> Parser::parse_special_operator(Expr& left, TokenType op, const Token& optok, bool negated,
                                                     uint64_t lh) {
  uint64_t h = 0;
  switch (op) {
    case TK_PTR: {
      Expr right = PTRY(parse_expr(10));
      h = 1 + std::max(lh, expr_height_);
      left = Expr::binary(std::move(left),
                          optok.value.size() == 2 ? Operator::ArrowRight : Operator::ArrowRightShift,
                          std::move(right));
      break;
    }
    case TK_IS: {
      bool is_not = false;
      const Token* t = PTRY(peek());
      if (is(t, TK_NOT)) {
        eat();
        is_not = true;
        t = PTRY(peek());
      }
      if (is(t, TK_DISTINCT)) {
        eat();
        PTRY(expect(TK_FROM));
        is_not = !is_not;
      }
      Expr right = PTRY(parse_expr(4));
      h = 1 + std::max(lh, expr_height_);
      left = Expr::binary(std::move(left), is_not ? Operator::IsNot : Operator::Is, std::move(right));
      break;
    }
    case TK_LIKE_KW:
    case TK_MATCH: {
      ast::LikeOperator lop = ast::LikeOperator::Match;
      if (op == TK_LIKE_KW) {
        lop = eq_ci(optok.value, "glob")     ? ast::LikeOperator::Glob
              : eq_ci(optok.value, "regexp") ? ast::LikeOperator::Regexp
                                             : ast::LikeOperator::Like;
      }
      Expr pattern = PTRY(parse_expr(4));
      h = 1 + std::max(lh, expr_height_);
      std::optional<ast::Box<Expr>> escape;
      const Token* t = PTRY(peek());
      if (is(t, TK_ESCAPE)) {
        eat();
        escape = PTRY(parse_expr(4));
        h = std::max(h, 1 + expr_height_);
      }
      left = Expr{Expr::Like{std::move(left), negated, lop, std::move(pattern), std::move(escape)}};
      break;
    }
    case TK_BETWEEN: {
      // Each operand goes to the heap once, straight from where it was read, and the node is built in
      // place: no move of a subtree through the stack.
      auto lo = parse_expr(3);
      if (!lo) [[unlikely]]
        return std::unexpected(std::move(lo).error());
      auto low = std::make_unique<Expr>(std::move(*lo));
      uint64_t loh = expr_height_;
      PTRY(expect(TK_AND));
      auto hi = parse_expr(4);
      if (!hi) [[unlikely]]
        return std::unexpected(std::move(hi).error());
      auto high = std::make_unique<Expr>(std::move(*hi));
      h = 1 + std::max({lh, loh, expr_height_});
      auto operand = std::make_unique<Expr>(std::move(left));
      left.node.emplace<Expr::Between>(Expr::Between{ast::Box<Expr>(std::move(operand)), negated,
                                                     ast::Box<Expr>(std::move(low)), ast::Box<Expr>(std::move(high))});
      break;
    }
    case TK_IN: {
      const Token* t = PTRY(peek());
      if (is(t, TK_LP)) {
        eat();
        t = PTRY(peek());
        if (!t) return std::unexpected(Error::unexpected_eof());
        if (t->token_type == TK_WITH || t->token_type == TK_SELECT || t->token_type == TK_VALUES) {
          ast::Select sel = PTRY(parse_select());
          PTRY(expect(TK_RP));
          expr_height_ = 1;
          h = 1 + std::max<uint64_t>(lh, 1);
          left = Expr{Expr::InSelect{std::move(left), negated, std::move(sel)}};
        } else {
          auto items = PTRY(parse_expr_list());
          uint64_t ih = expr_height_;
          PTRY(expect(TK_RP));
          if (items.empty()) {
            left = Expr::literal(Literal::numeric(negated ? "1" : "0"));
            h = 1;
          } else {
            h = 1 + std::max(lh, ih);
            left = Expr{Expr::InList{std::move(left), negated, std::move(items)}};
          }
        }
      } else {
        ast::QualifiedName table = PTRY(parse_fullname(false));
        std::vector<Expr> args;
        uint64_t ah = 0;
        t = PTRY(peek());
        if (is(t, TK_LP)) {
          eat();
          args = PTRY(parse_expr_list());
          ah = expr_height_;
          PTRY(expect(TK_RP));
        }
        h = 1 + std::max(lh, ah);
        left = Expr{Expr::InTable{std::move(left), negated, std::move(table), std::move(args)}};
      }
      break;
    }
    case TK_ISNULL:
      left = Expr{Expr::IsNull{std::move(left)}};
      h = lh + 1;
      break;
    case TK_NOTNULL:
    case TK_NULL:  // NOT NULL
      left = Expr{Expr::NotNull{std::move(left)}};
      h = lh + 1;
      break;
    case TK_LBRACKET: {
      Expr first = PTRY(parse_expr(0));
      h = 1 + std::max(lh, expr_height_);
      const Token* t = PTRY(peek());
      if (is(t, TK_COLON)) {
        eat();
        Expr second = PTRY(parse_expr(0));
        h = std::max(h, 1 + expr_height_);
        PTRY(expect(TK_RBRACKET));
        std::vector<Expr> args;
        args.push_back(std::move(left));
        args.push_back(std::move(first));
        args.push_back(std::move(second));
        left = call("array_slice", std::move(args));
      } else {
        PTRY(expect(TK_RBRACKET));
        std::vector<Expr> args;
        args.push_back(std::move(left));
        args.push_back(std::move(first));
        left = call("array_element", std::move(args));
      }
      break;
    }
    default:
      VANTU_PARSER_CHECK(false);
  }
  return h;
}

ParseResult<Expr> Parser::parse_expr_operand() {
  expr_height_ = 1;
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  auto unary = [&](ast::UnaryOperator op, uint8_t level) -> ParseResult<Expr> {
    eat();
    Expr operand = PTRY(parse_expr(level));
    expr_height_ += 1;
    return Expr{Expr::Unary{op, std::move(operand)}};
  };
  switch (t) {
    case TK_NOT: return unary(ast::UnaryOperator::Not, 2);
    case TK_MINUS: return unary(ast::UnaryOperator::Negative, 11);
    case TK_PLUS: return unary(ast::UnaryOperator::Positive, 11);
    case TK_BITNOT: return unary(ast::UnaryOperator::BitwiseNot, 11);
    case TK_LP: return parse_paren_operand();
    case TK_EXISTS: return parse_exists_operand();
    case TK_CAST: return parse_cast_operand();
    case TK_CASE: return parse_case();
    case TK_RAISE: return parse_raise();
    case TK_DEFAULT: eat(); return Expr{Expr::Default{}};
    case TK_NULL: eat(); return Expr::literal(Literal::of(Literal::Kind::Null));
    case TK_BLOB: return literal_operand(Literal::Kind::Blob, eat().value);
    case TK_INTEGER:
    case TK_FLOAT: return literal_operand(Literal::Kind::Numeric, eat().value);
    case TK_CTIME_KW: {
      const Token k = eat();
      Literal::Kind kind = eq_ci(k.value, "current_date")   ? Literal::Kind::CurrentDate
                           : eq_ci(k.value, "current_time") ? Literal::Kind::CurrentTime
                                                             : Literal::Kind::CurrentTimestamp;
      return Expr::literal(Literal::of(kind));
    }
    case TK_VARIABLE: return parse_variable(eat());
    case TK_LBRACKET: return parse_bracket_operand();
    default: break;
  }
  if (!kOperandName.has(t)) {
    static constexpr TokenType kExpected[] = {
        TK_LP,   TK_CAST, TK_CTIME_KW, TK_RAISE,   TK_ID,  TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_NULL,    TK_BLOB,
        TK_FLOAT, TK_INTEGER, TK_VARIABLE, TK_NOT, TK_BITNOT, TK_PLUS, TK_MINUS, TK_EXISTS, TK_CASE, TK_LBRACKET,
        TK_DEFAULT};
    return std::unexpected(unexpected(tok, kExpected));
  }
  return parse_name_operand();
}

ParseResult<Expr> Parser::parse_paren_operand() {
  eat();
  const Token* n = PTRY(peek());
  if (!n) return std::unexpected(Error::unexpected_eof());
  if (n->token_type == TK_WITH || n->token_type == TK_SELECT || n->token_type == TK_VALUES)
    return parse_subquery_operand();
  auto items = PTRY(parse_nexpr_list());
  const uint64_t h = expr_height_ + 1;
  PTRY(expect(TK_RP));
  expr_height_ = h;
  return Expr{Expr::Parenthesized{std::move(items)}};
}

ParseResult<Expr> Parser::parse_subquery_operand() {
  auto sel = std::make_unique<ast::Select>();
  PTRY_INTO(*sel, parse_select());
  PTRY(expect(TK_RP));
  expr_height_ = 1;
  return Expr{Expr::Subquery{ast::Box<ast::Select>(std::move(sel))}};
}

ParseResult<Expr> Parser::parse_exists_operand() {
  eat();
  PTRY(expect(TK_LP));
  auto sel = std::make_unique<ast::Select>();
  PTRY_INTO(*sel, parse_select());
  PTRY(expect(TK_RP));
  expr_height_ = 1;
  return Expr{Expr::Exists{ast::Box<ast::Select>(std::move(sel))}};
}

ParseResult<Expr> Parser::parse_cast_operand() {
  eat();
  PTRY(expect(TK_LP));
  Expr e = PTRY(parse_expr(0));
  const uint64_t h = expr_height_ + 1;
  PTRY(expect(TK_AS));
  auto type = PTRY(parse_type());
  PTRY(expect(TK_RP));
  expr_height_ = h;
  return Expr{Expr::Cast{std::move(e), std::move(type)}};
}

ParseResult<Expr> Parser::parse_bracket_operand() {
  Name first = PTRY(parse_bracket_quoted_name());
  const Token* n = PTRY(peek());
  if (!is(n, TK_DOT)) return Expr{Expr::Id{std::move(first)}};
  eat();
  Name second = PTRY(parse_nm());
  n = PTRY(peek());
  if (!is(n, TK_DOT)) return Expr{Expr::Qualified{std::move(first), std::move(second)}};
  eat();
  Name third = PTRY(parse_nm());
  return Expr{Expr::DoublyQualified{std::move(first), std::move(second), std::move(third)}};
}

ParseResult<Expr> Parser::parse_name_operand() {
  // A name: a column, a qualified column, a function call, ARRAY[...], a string or a boolean.
  const Token name_tok = eat();
  const std::string_view text = name_tok.value;
  const Token* n = PTRY(peek());
  if (eq_ci(text, "array") && is(n, TK_LBRACKET)) {
    eat();
    auto items = PTRY(parse_expr_list());
    const uint64_t h = expr_height_ + 1;
    PTRY(expect(TK_RBRACKET));
    expr_height_ = h;
    return call("array", std::move(items));
  }
  if (is(n, TK_LP)) {
    if (name_tok.token_type == TK_STRING) {
      static constexpr TokenType kExpected[] = {TK_ID, TK_INDEXED, TK_JOIN_KW};
      Error e = unexpected(n, kExpected);
      Error::UnexpectedToken u = e.unexpected();
      u.got = TK_STRING;
      u.parsed_offset = SourceSpan{u.offset >= text.size() ? u.offset - text.size() : 0, text.size()};
      return std::unexpected(Error::unexpected_token(std::move(u)));
    }
    return parse_function_call(name_tok);
  }
  if (is(n, TK_DOT)) {
    eat();
    Name second = PTRY(parse_nm());
    n = PTRY(peek());
    if (!is(n, TK_DOT)) return Expr{Expr::Qualified{Name::from_bytes(text), std::move(second)}};
    eat();
    Name third = PTRY(parse_nm());
    return Expr{Expr::DoublyQualified{Name::from_bytes(text), std::move(second), std::move(third)}};
  }
  if (name_tok.token_type == TK_STRING) return literal_operand(Literal::Kind::String, text);
  if (eq_ci(text, "true")) return Expr::literal(Literal::of(Literal::Kind::True));
  if (eq_ci(text, "false")) return Expr::literal(Literal::of(Literal::Kind::False));
  return ParseResult<Expr>(std::in_place, Expr::Id{Name::from_bytes(text)});
}

ParseResult<Expr> Parser::parse_function_call(const Token& name_tok) {
  eat();  // (
  Name name = Name::from_bytes(name_tok.value);
  const Token* tok = PTRY(peek());
  if (is(tok, TK_STAR)) {
    eat();
    PTRY(expect(TK_RP));
    ast::FunctionTail tail = PTRY(parse_filter_over());
    expr_height_ += 1;
    return Expr{Expr::FunctionCallStar{std::move(name), std::move(tail)}};
  }
  Expr::FunctionCall f;
  f.name = std::move(name);
  f.distinctness = PTRY(parse_distinct());
  f.args = PTRY(parse_expr_list());
  uint64_t h = expr_height_;
  f.order_by = PTRY(parse_order_by());
  h = std::max(h, expr_height_);
  PTRY(expect(TK_RP));
  f.within_group = PTRY(parse_within_group());
  h = std::max(h, expr_height_);
  f.filter_over = PTRY(parse_filter_over());
  h = std::max(h, expr_height_);
  expr_height_ = h + 1;
  return Expr{std::move(f)};
}

ParseResult<Expr> Parser::parse_case() {
  eat();
  Expr::Case c;
  uint64_t h = 0;
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_WHEN)) {
    c.base = PTRY(parse_expr(0));
    h = expr_height_;
  }
  do {
    PTRY(expect(TK_WHEN));
    Expr when = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
    PTRY(expect(TK_THEN));
    Expr then = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
    c.when_then_pairs.emplace_back(std::move(when), std::move(then));
    tok = PTRY(peek());
  } while (is(tok, TK_WHEN));
  if (is(tok, TK_ELSE)) {
    eat();
    c.else_expr = PTRY(parse_expr(0));
    h = std::max(h, expr_height_);
  }
  PTRY(expect(TK_END));
  expr_height_ = h + 1;
  return Expr{std::move(c)};
}

ParseResult<Expr> Parser::parse_raise() {
  eat();
  PTRY(expect(TK_LP));
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  Expr::Raise r;
  if (tok->token_type == TK_IGNORE) {
    eat();
    r.resolve = ast::ResolveType::Ignore;
  } else if (tok->token_type == TK_STRING) {
    r.resolve = ast::ResolveType::Abort;
    r.message = PTRY(parse_expr(0));
  } else {
    r.resolve = PTRY(parse_raise_type());
    PTRY(expect(TK_COMMA));
    r.message = PTRY(parse_expr(0));
  }
  const uint64_t h = r.message ? expr_height_ + 1 : 1;
  PTRY(expect(TK_RP));
  expr_height_ = h;
  return Expr{std::move(r)};
}

ParseResult<Expr> Parser::parse_variable(const Token& tok) {
  const std::string_view text = tok.value;
  if (text == "?") {
    if (param_count_ == UINT32_MAX) return std::unexpected(Error::custom("too many SQL variables"));
    written_params_.push_back({++param_count_, {}});
    return Expr{ast::Variable{param_count_, std::nullopt, std::nullopt}};
  }
  if (text[0] == '?') {
    // The lexer gives only ASCII digits after '?', so the text is valid UTF-8.
    const std::string_view digits = text.substr(1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range)
      return std::unexpected(
          Error::custom("non-integer positional variable id: number too large to fit in target type"));
    if (ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(Error::custom("non-integer positional variable id: invalid digit found in string"));
    if (value == 0 || value > PARAMETER_NUMBER_LIMIT)
      return std::unexpected(Error::custom("variable number must be between ?1 and ?250000"));
    param_count_ = std::max(param_count_, value);
    written_params_.push_back({value, {}});
    return Expr{ast::Variable{value, std::nullopt, std::nullopt}};
  }
  if (!param_names_) param_names_.emplace();
  auto it = param_names_->find(text);
  if (it != param_names_->end()) return Expr{ast::Variable{it->second, std::string(text), std::nullopt}};
  if (param_count_ == UINT32_MAX) return std::unexpected(Error::custom("too many SQL variables"));
  const uint32_t index = ++param_count_;
  param_names_->emplace(text, index);
  written_params_.push_back({index, std::string(text)});
  return Expr{ast::Variable{index, std::string(text), std::nullopt}};
}

ParseResult<std::vector<Expr>> Parser::parse_expr_list() {
  std::vector<Expr> out;
  uint64_t h = 0;
  while (true) {
    const Token* tok = PTRY(peek());
    if (!tok || !kExprStart.has(tok->token_type)) break;
    if (out.empty()) out.reserve(4);
    out.push_back(PTRY(parse_expr(0)));
    h = std::max(h, expr_height_);
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (tok->token_type != TK_COMMA) break;
    eat();
  }
  expr_height_ = h;
  return out;
}

ParseResult<std::vector<Expr>> Parser::parse_nexpr_list() {
  std::vector<Expr> out;
  // Lists are short: room for a few items saves the regrowths of the usual list.
  out.reserve(4);
  // Each item goes from the parser's result into the list: one move.
  auto push_item = [&]() -> ParseResult<void> {
    ParseResult<Expr> e = parse_expr(0);
    if (!e) [[unlikely]]
      return std::unexpected(std::move(e).error());
    out.push_back(std::move(*e));
    return {};
  };
  PTRY(push_item());
  uint64_t h = expr_height_;
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    PTRY(push_item());
    h = std::max(h, expr_height_);
  }
  expr_height_ = h;
  return out;
}

ParseResult<ast::ResolveType> Parser::parse_raise_type() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  switch (tok->token_type) {
    case TK_ROLLBACK: eat(); return ast::ResolveType::Rollback;
    case TK_ABORT: eat(); return ast::ResolveType::Abort;
    case TK_FAIL: eat(); return ast::ResolveType::Fail;
    default: {
      static constexpr TokenType kExpected[] = {TK_ROLLBACK, TK_ABORT, TK_FAIL};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
}

ParseResult<Expr> Parser::parse_term() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  switch (tok->token_type) {
    case TK_NULL: case TK_BLOB: case TK_STRING: case TK_FLOAT: case TK_INTEGER: case TK_CTIME_KW:
      return parse_expr_operand();
    default: {
      static constexpr TokenType kExpected[] = {TK_NULL, TK_BLOB, TK_STRING, TK_FLOAT, TK_INTEGER, TK_CTIME_KW};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
}

ParseResult<Expr> Parser::parse_signed() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  switch (tok->token_type) {
    case TK_PLUS: case TK_MINUS: case TK_FLOAT: case TK_INTEGER: {
      Expr e = PTRY(parse_expr_operand());
      if (const auto* u = e.get_if<Expr::Unary>()) {
        const auto* lit = u->expr->get_if<Literal>();
        if (!lit || lit->kind != Literal::Kind::Numeric)
          return std::unexpected(Error::custom("Expected a numeric literal after unary operator"));
      }
      return e;
    }
    default: {
      static constexpr TokenType kExpected[] = {TK_FLOAT, TK_INTEGER, TK_PLUS, TK_MINUS};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
}

ParseResult<std::optional<Name>> Parser::parse_collate() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_COLLATE)) return std::optional<Name>();
  eat();
  tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_LBRACKET) return std::optional<Name>(PTRY(parse_bracket_quoted_name()));
  if (tok->token_type == TK_ID || tok->token_type == TK_STRING || kNameKeywords.has(tok->token_type))
    return std::optional<Name>(Name::from_bytes(eat().value));
  static constexpr TokenType kExpected[] = {TK_ID, TK_STRING};
  return std::unexpected(unexpected(tok, kExpected));
}

}  // namespace vantu::parser
