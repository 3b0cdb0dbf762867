// Queries: WITH and common table expressions, compound SELECT, the SELECT core and VALUES, result
// columns (with their implicit names), WHERE, GROUP BY, ORDER BY and LIMIT.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "parser/parse/internal.hpp"
#include "parser/recycle.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;
using ast::Name;

namespace {

// Decodes one UTF-8 code point at `s[i]`; false when the bytes there are not valid UTF-8.
bool decode_utf8(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  size_t need;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) need = 2, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) need = 3, cp = c & 0x07, min = 0x10000;
  else return false;
  if (i + need >= s.size()) return false;
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = need + 1;
  return true;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// implicit_name_into for a text that holds a byte above 0x7F: decoded, trimmed of Unicode white
// space.
[[gnu::noinline]] bool implicit_name_decoded(std::string_view s, std::string& out) {
  size_t first = std::string_view::npos, last_end = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len;
    if (!decode_utf8(s, i, cp, len)) return false;
    if (!is_unicode_space(cp)) {
      if (first == std::string_view::npos) first = i;
      last_end = i + len;
    }
    i += len;
  }
  if (first == std::string_view::npos) return false;
  out.assign(s.substr(first, last_end - first));
  return true;
}

// The source text of a result column, trimmed of white space, written into `out` (empty on entry:
// the name is appended, which is cheaper than a general assignment); false (with `out` left alone)
// when it is not valid UTF-8 or holds only white space. Out of line: the column reader it serves
// stays short.
[[gnu::noinline]] bool implicit_name_into(std::string_view s, std::string& out) {
  // Plain ASCII text, the usual case, is trimmed of its ASCII blanks and then checked eight bytes
  // at a time, without decoding (what the trim passes over is ASCII itself); any other byte sends
  // the whole text through the decoding loop.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  size_t i = b;
  for (; i + 8 <= e; i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return implicit_name_decoded(s, out);
  }
  for (; i < e; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return implicit_name_decoded(s, out);
  if (b == e) return false;
  out.append(s.data() + b, e - b);
  return true;
}

// Whether `core` holds nothing, as a core made empty does.
bool is_empty_core(const ast::OneSelect::Select& core) {
  return !core.distinctness && core.columns.empty() && !core.from && !core.where_clause && !core.group_by &&
         core.window_clause.empty();
}

// The room of the result-column list last handed back on this thread (recycle_tree); empty.
thread_local std::vector<ast::ResultColumn> kept_columns;

}  // namespace

void recycle_tree(ast::Cmd& cmd) {
  auto* sel = cmd.stmt().get_if<ast::Select>();
  auto* core = sel ? sel->body.select.get_if<ast::OneSelect::Select>() : nullptr;
  if (!core) return;
  std::vector<ast::ResultColumn>& cols = core->columns;
  const size_t room = cols.capacity();
  if (room == 0 || room > kMaxKeptColumns || kept_columns.capacity() != 0) return;
  cols.clear();
  kept_columns.swap(cols);
}

ParseResult<ast::Select> Parser::parse_select() {
  PTRY(enter_nesting());
  DepthGuard guard{stmt_depth_};
  auto with = PTRY(parse_with());
  return parse_select_without_cte(std::move(with));
}

ParseResult<std::optional<ast::With>> Parser::parse_with() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_WITH)) return std::optional<ast::With>();
  eat();
  tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  ast::With with;
  if (tok->token_type == TK_RECURSIVE) {
    eat();
    with.recursive = true;
  }
  with.ctes.push_back(PTRY(parse_common_table_expr()));
  while (true) {
    tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    ast::CommonTableExpr cte = PTRY(parse_common_table_expr());
    for (const auto& earlier : with.ctes) {
      if (earlier.tbl_name.eq_ignore_ascii_case(cte.tbl_name))
        return std::unexpected(Error::custom(fmt::format("duplicate WITH table name: {}", cte.tbl_name.as_ident())));
    }
    with.ctes.push_back(std::move(cte));
  }
  return std::optional<ast::With>(std::move(with));
}

ParseResult<ast::CommonTableExpr> Parser::parse_common_table_expr() {
  ast::CommonTableExpr cte;
  cte.tbl_name = PTRY(parse_nm());
  cte.columns = PTRY(parse_eid_list(false));
  PTRY(expect(TK_AS));
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_MATERIALIZED) {
    eat();
    cte.materialized = ast::Materialized::Yes;
  } else if (tok->token_type == TK_NOT) {
    eat();
    PTRY(expect(TK_MATERIALIZED));
    cte.materialized = ast::Materialized::No;
  }
  PTRY(expect(TK_LP));
  cte.select = PTRY(parse_select());
  PTRY(expect(TK_RP));
  return cte;
}

ParseResult<ast::Stmt> Parser::parse_with_stmt() {
  auto with = PTRY(parse_with());
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  switch (tok->token_type) {
    case TK_SELECT:
    case TK_VALUES: return ast::Stmt{PTRY(parse_select_without_cte(std::move(with)))};
    case TK_INSERT:
    case TK_REPLACE: return parse_insert_without_cte(std::move(with));
    case TK_UPDATE: return parse_update_without_cte(std::move(with));
    case TK_DELETE: return parse_delete_without_cte(std::move(with));
    default: {
      static constexpr TokenType kExpected[] = {TK_SELECT, TK_VALUES, TK_UPDATE, TK_DELETE, TK_INSERT, TK_REPLACE};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
}

ParseResult<ast::Select> Parser::parse_select_without_cte(std::optional<ast::With> with) {
  auto sel_box = std::make_unique<ast::Select>();
  ast::Select& sel = *sel_box;
  sel.with = std::move(with);
  PTRY(parse_select_into(sel));
  return std::move(sel);
}

ParseResult<void> Parser::parse_select_into(ast::Select& sel) {
  PTRY(parse_one_select_into(sel.body.select));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!tok) {
      // At the end of the input no clause follows.
      expr_height_ = 0;  // as parse_order_by leaves it
      return {};
    }
    ast::CompoundOperator op;
    if (tok->token_type == TK_UNION) {
      eat();
      tok = PTRY(peek());
      op = ast::CompoundOperator::Union;
      if (is(tok, TK_ALL)) {
        eat();
        op = ast::CompoundOperator::UnionAll;
      }
    } else if (tok->token_type == TK_EXCEPT) {
      eat();
      op = ast::CompoundOperator::Except;
    } else if (tok->token_type == TK_INTERSECT) {
      eat();
      op = ast::CompoundOperator::Intersect;
    } else {
      break;
    }
    sel.body.compounds.emplace_back().op = op;
    PTRY(parse_one_select_into(sel.body.compounds.back().select));
  }
  // Absent clauses are passed over on one look at the lookahead.
  const Token* tok = PTRY(peek());
  if (is(tok, TK_ORDER)) {
    sel.order_by = PTRY(parse_order_by());
    tok = PTRY(peek());
  } else {
    expr_height_ = 0;  // as parse_order_by leaves it
  }
  if (is(tok, TK_LIMIT)) PTRY_INTO(sel.limit, parse_limit());
  return {};
}

ParseResult<void> Parser::parse_one_select_into(ast::OneSelect& one) {
  static constexpr TokenType kExpected[] = {TK_SELECT, TK_VALUES};
  const Token* head = PTRY(peek());
  if (!is(head, TK_SELECT) && !is(head, TK_VALUES)) [[unlikely]] {
    auto wrong = expect_one_of(kExpected);
    return std::unexpected(std::move(wrong).error());
  }
  const bool core_select = head->token_type == TK_SELECT;
  eat();
  if (core_select) {
    // A core made just before (the first of a new query) is read into as it stands: made again,
    // it would be destroyed and made anew for nothing.
    auto* held = one.get_if<ast::OneSelect::Select>();
    auto& core = held && is_empty_core(*held) ? *held : one.node.emplace<ast::OneSelect::Select>();
    // Absent clauses are passed over on one look at the lookahead, and read without a result on
    // the heap; at the end of the input none follows.
    const Token* tok = PTRY(peek());
    if (is(tok, TK_DISTINCT) || is(tok, TK_ALL)) core.distinctness = PTRY(parse_distinct());
    // Read straight into the core: no list of its own moved in and destroyed.
    PTRY(parse_select_columns_into(core.columns));
    tok = PTRY(peek());
    if (!tok) return {};
    if (is(tok, TK_FROM)) {
      eat();
      PTRY(parse_from_clause_into(core.from.emplace()));
    }
    tok = PTRY(peek());
    if (is(tok, TK_WHERE)) PTRY_INTO(core.where_clause, parse_where());
    tok = PTRY(peek());
    if (is(tok, TK_GROUP) || is(tok, TK_HAVING)) PTRY_INTO(core.group_by, parse_group_by());
    tok = PTRY(peek());
    if (is(tok, TK_WINDOW)) core.window_clause = PTRY(parse_window_clause());
    return {};
  }
  auto& values = one.node.emplace<ast::OneSelect::Values>();
  PTRY(expect(TK_LP));
  values.rows.push_back(PTRY(parse_nexpr_list()));
  PTRY(expect(TK_RP));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    PTRY(expect(TK_LP));
    auto row = PTRY(parse_nexpr_list());
    if (row.size() != values.rows.front().size())
      return std::unexpected(Error::custom("all VALUES must have the same number of terms"));
    PTRY(expect(TK_RP));
    values.rows.push_back(std::move(row));
  }
  return {};
}

ParseResult<std::optional<ast::Distinctness>> Parser::parse_distinct() {
  const Token* tok = PTRY(peek());
  if (is(tok, TK_DISTINCT)) {
    eat();
    return std::optional(ast::Distinctness::Distinct);
  }
  if (is(tok, TK_ALL)) {
    eat();
    return std::optional(ast::Distinctness::All);
  }
  return std::optional<ast::Distinctness>();
}

ParseResult<std::vector<ast::ResultColumn>> Parser::parse_select_columns() {
  std::vector<ast::ResultColumn> cols;
  PTRY(parse_select_columns_into(cols));
  return cols;
}

ParseResult<void> Parser::parse_select_columns_into(std::vector<ast::ResultColumn>& cols) {
  // Room for a short list up front (growing one column at a time moves every column parsed),
  // small enough for the allocator's per-thread cache of small blocks: the room of the last list
  // handed back on this thread when there is one.
  if (cols.capacity() == 0 && kept_columns.capacity() != 0) cols.swap(kept_columns);
  cols.reserve(3);
  PTRY(parse_select_column_into(cols));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    PTRY(parse_select_column_into(cols));
  }
  return {};
}

ParseResult<void> Parser::parse_select_column_into(std::vector<ast::ResultColumn>& cols) {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_STAR) {
    eat();
    cols.push_back(ast::ResultColumn{ast::ResultColumn::Star{}});
    return {};
  }
  // A bracketed name spans several tokens: only a one-token name is looked past.
  if (nm_start(tok) && (tok->token_type == TK_LBRACKET || followed_by_dot_star()))
    if (PTRY(ParserAccess::table_star_into(*this, cols))) return {};
  const size_t start = lookahead_start();
  // The expression stays in the parser's result until it goes into the column.
  ParseResult<Expr> e = parse_expr(0);
  if (!e) [[unlikely]]
    return std::unexpected(std::move(e).error());
  PTRY(peek());
  const size_t end = lookahead_start();
  std::optional<ast::As> alias = PTRY(parse_as());
  // The column is made in the list and the expression moved once, straight into it; an implicit
  // name is written into it in place.
  auto& col = cols.emplace_back(ast::ResultColumn::Star{})
                  .node.emplace<ast::ResultColumn::Expr>(std::move(*e), std::move(alias));
  if (!col.alias) {
    ast::As& as = col.alias.emplace();
    if (implicit_name_into(lexer_.input().substr(start, end - start), as.name.value))
      as.kind = ast::As::Kind::ImplicitColumnName;
    else
      col.alias.reset();
  }
  return {};
}

ParseResult<bool> ParserAccess::table_star_into(Parser& p, std::vector<ast::ResultColumn>& cols) {
  // Try name.*; on failure go back, so that the caller reads an expression instead.
  const Token saved_token = p.token_;
  const size_t saved_start = p.token_start_;
  const bool saved_peeked = p.peeked_;
  const size_t saved_offset = p.lexer_.offset();
  auto attempt = [&]() -> ParseResult<Name> {
    Name n = PTRY(p.parse_nm());
    PTRY(p.expect(TK_DOT));
    PTRY(p.expect(TK_STAR));
    return n;
  };
  if (auto star = attempt()) {
    cols.push_back(ast::ResultColumn{ast::ResultColumn::TableStar{std::move(*star)}});
    return true;
  }
  p.token_ = saved_token;
  p.token_start_ = saved_start;
  p.peeked_ = saved_peeked;
  p.lexer_.set_offset(saved_offset);
  PTRY(p.peek());
  return false;
}

ParseResult<std::optional<Expr>> Parser::parse_where() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_WHERE)) return std::optional<Expr>();
  eat();
  return std::optional<Expr>(PTRY(parse_expr(0)));
}

ParseResult<std::optional<ast::GroupBy>> Parser::parse_group_by() {
  const Token* tok = PTRY(peek());
  ast::GroupBy g;
  if (is(tok, TK_GROUP)) {
    eat();
    PTRY(expect(TK_BY));
    g.exprs = PTRY(parse_nexpr_list());
  } else if (!is(tok, TK_HAVING)) {
    return std::optional<ast::GroupBy>();
  }
  tok = PTRY(peek());
  if (is(tok, TK_HAVING)) {
    eat();
    g.having = PTRY(parse_expr(0));
  }
  return std::optional<ast::GroupBy>(std::move(g));
}

ParseResult<std::vector<ast::SortedColumn>> Parser::parse_order_by() {
  expr_height_ = 0;
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_ORDER)) return std::vector<ast::SortedColumn>();
  eat();
  PTRY(expect(TK_BY));
  return parse_sort_list();
}

ParseResult<std::vector<ast::SortedColumn>> Parser::parse_sort_list() {
  std::vector<ast::SortedColumn> out;
  out.push_back(PTRY(parse_sorted_column()));
  uint64_t h = expr_height_;
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    out.push_back(PTRY(parse_sorted_column()));
    h = std::max(h, expr_height_);
  }
  expr_height_ = h;
  return out;
}

ParseResult<ast::SortedColumn> Parser::parse_sorted_column() {
  ast::SortedColumn c{PTRY(parse_expr(0)), std::nullopt, std::nullopt};
  const uint64_t h = expr_height_;
  c.order = PTRY(parse_sort_order());
  const Token* tok = PTRY(peek());
  if (is(tok, TK_NULLS)) {
    eat();
    static constexpr TokenType kExpected[] = {TK_FIRST, TK_LAST};
    const Token which = PTRY(expect_one_of(kExpected));
    c.nulls = which.token_type == TK_FIRST ? ast::NullsOrder::First : ast::NullsOrder::Last;
  }
  expr_height_ = h;
  return c;
}

ParseResult<std::optional<ast::SortOrder>> Parser::parse_sort_order() {
  const Token* tok = PTRY(peek());
  if (is(tok, TK_ASC)) {
    eat();
    return std::optional(ast::SortOrder::Asc);
  }
  if (is(tok, TK_DESC)) {
    eat();
    return std::optional(ast::SortOrder::Desc);
  }
  return std::optional<ast::SortOrder>();
}

ParseResult<std::optional<ast::Limit>> Parser::parse_limit() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_LIMIT)) return std::optional<ast::Limit>();
  eat();
  Expr first = PTRY(parse_expr(0));
  tok = PTRY(peek());
  if (is(tok, TK_OFFSET)) {
    eat();
    Expr second = PTRY(parse_expr(0));
    return std::optional(ast::Limit{std::move(first), std::move(second)});
  }
  if (is(tok, TK_COMMA)) {
    eat();
    Expr second = PTRY(parse_expr(0));
    return std::optional(ast::Limit{std::move(second), std::move(first)});
  }
  return std::optional(ast::Limit{std::move(first), std::nullopt});
}

}  // namespace vantu::parser
