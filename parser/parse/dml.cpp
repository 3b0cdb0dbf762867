// INSERT (with its upsert chain), UPDATE and DELETE, RETURNING, SET items, conflict clauses and
// the name and indexed-column lists other statements share.
#include <fmt/format.h>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;
using ast::Name;
using ast::Stmt;

ParseResult<Stmt> Parser::parse_insert_without_cte(std::optional<ast::With> with) {
  Stmt out;
  PTRY(parse_insert_into(out, std::move(with)));
  return out;
}

namespace {

// An empty T, made by default-initialization where the conversion's result is used.
template <class T>
struct DefaultMade {
  operator T() const {
    T t;
    return t;
  }
};

// An INSERT's node made where the statement holds it, its members empty and its body holding an
// empty query. Emplacing the node with no argument would value-initialize it, which zero-fills
// all of its 2 KB first; so does GCC for an aggregate initializer with a constant member (an empty
// optional); and the body's default holds a value-initialized query, zero-filled once more. Every
// member here is made by a conversion instead, whose result is the member itself.
struct FreshInsert {
  std::optional<ast::With>& with;
  operator Stmt::Insert() const {
    using I = Stmt::Insert;
    using Body = decltype(ast::InsertBody::node);
    return I{std::move(with), DefaultMade<decltype(I::or_conflict)>{}, DefaultMade<decltype(I::tbl_name)>{},
             DefaultMade<decltype(I::columns)>{},
             ast::InsertBody{Body(std::in_place_index<0>, DefaultMade<ast::InsertBody::Select>{})},
             DefaultMade<decltype(I::returning)>{}};
  }
};

}  // namespace

ParseResult<void> Parser::parse_insert_into(Stmt& out, std::optional<ast::With> with) {
  Stmt::Insert& ins = out.node.emplace<Stmt::Insert>(FreshInsert{with});
  const Token first = eat();
  if (first.token_type == TK_REPLACE)
    ins.or_conflict = ast::ResolveType::Replace;
  else
    ins.or_conflict = PTRY(parse_or_conflict());
  PTRY(expect(TK_INTO));
  PTRY(parse_fullname_into(ins.tbl_name, true));
  ins.columns = PTRY(parse_nm_list_opt());
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_DEFAULT) {
    if (!ins.columns.empty())
      return std::unexpected(Error::custom(fmt::format("0 values for {} columns", ins.columns.size())));
    eat();
    PTRY(expect(TK_VALUES));
    ins.body.node = ast::InsertBody::DefaultValues{};
    ins.returning = PTRY(parse_returning());
    return {};
  }
  // The source query is read where it stays (the node was made holding it, empty), nested as a
  // query of its own.
  auto& body = std::get<ast::InsertBody::Select>(ins.body.node);
  {
    PTRY(enter_nesting());
    DepthGuard guard{stmt_depth_};
    body.select.with = PTRY(parse_with());
    PTRY(parse_select_into(body.select));
  }
  if (!ins.columns.empty()) {
    if (auto count = body.select.column_count(); count && *count != ins.columns.size())
      return std::unexpected(
          Error::custom(fmt::format("{} values for {} columns", *count, ins.columns.size())));
  }
  // Neither an upsert nor a RETURNING list starts without ON or RETURNING next: the usual INSERT
  // ends here, its node's empty members standing for both.
  const Token* after = PTRY(peek());
  if (!is(after, TK_ON) && !is(after, TK_RETURNING)) return {};
  auto [upsert, returning] = PTRY(parse_upsert());
  body.upsert = std::move(upsert);
  ins.returning = std::move(returning);
  return {};
}

ParseResult<Stmt> Parser::parse_update() {
  auto with = PTRY(parse_with());
  return parse_update_without_cte(std::move(with));
}

ParseResult<Stmt> Parser::parse_update_without_cte(std::optional<ast::With> with) {
  ast::Update up;
  up.with = std::move(with);
  eat();
  up.or_conflict = PTRY(parse_or_conflict());
  up.tbl_name = PTRY(parse_fullname(true));
  up.indexed = PTRY(parse_indexed());
  PTRY(expect(TK_SET));
  up.sets = PTRY(parse_set_list());
  up.from = PTRY(parse_from_clause_opt());
  up.where_clause = PTRY(parse_where());
  up.returning = PTRY(parse_returning());
  up.order_by = PTRY(parse_order_by());
  up.limit = PTRY(parse_limit());
  if (!up.order_by.empty() && !up.limit) return std::unexpected(Error::custom("ORDER BY without LIMIT on UPDATE"));
  return Stmt{std::move(up)};
}

ParseResult<Stmt> Parser::parse_delete() {
  auto with = PTRY(parse_with());
  return parse_delete_without_cte(std::move(with));
}

ParseResult<Stmt> Parser::parse_delete_without_cte(std::optional<ast::With> with) {
  Stmt::Delete del;
  del.with = std::move(with);
  eat();
  PTRY(expect(TK_FROM));
  del.tbl_name = PTRY(parse_fullname(true));
  del.indexed = PTRY(parse_indexed());
  del.where_clause = PTRY(parse_where());
  del.returning = PTRY(parse_returning());
  del.order_by = PTRY(parse_order_by());
  del.limit = PTRY(parse_limit());
  if (!del.order_by.empty() && !del.limit) return std::unexpected(Error::custom("ORDER BY without LIMIT on DELETE"));
  return Stmt{std::move(del)};
}

ParseResult<std::vector<ast::ResultColumn>> Parser::parse_returning() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_RETURNING)) return std::vector<ast::ResultColumn>();
  eat();
  return parse_select_columns();
}

// The chain of ON CONFLICT clauses is read in a loop (it may be long) and linked afterwards.
ParseResult<std::pair<std::optional<ast::Upsert>, std::vector<ast::ResultColumn>>> Parser::parse_upsert() {
  using Out = std::pair<std::optional<ast::Upsert>, std::vector<ast::ResultColumn>>;
  std::vector<ast::Upsert> chain;
  std::vector<ast::ResultColumn> returning;
  while (true) {
    const Token* tok = PTRY(peek());
    if (is(tok, TK_RETURNING)) {
      returning = PTRY(parse_returning());
      break;
    }
    if (!is(tok, TK_ON)) break;
    // The chain becomes nested nodes; keep it within the nesting limit like every other nesting.
    if (stmt_depth_ + chain.size() >= STMT_NESTING_LIMIT)
      return std::unexpected(Error::parse_error(
          fmt::format("Statement is nested too deeply (maximum depth {})", STMT_NESTING_LIMIT)));
    eat();
    PTRY(expect(TK_CONFLICT));
    ast::Upsert clause;
    tok = PTRY(peek());
    if (is(tok, TK_LP)) {
      eat();
      ast::UpsertIndex index;
      index.targets = PTRY(parse_sort_list());
      PTRY(expect(TK_RP));
      index.where_clause = PTRY(parse_where());
      clause.index = std::move(index);
    }
    PTRY(expect(TK_DO));
    tok = PTRY(peek());
    if (is(tok, TK_NOTHING)) {
      eat();
      clause.do_clause.node = ast::UpsertDo::Nothing{};
    } else if (is(tok, TK_UPDATE)) {
      eat();
      PTRY(expect(TK_SET));
      ast::UpsertDo::Set set;
      set.sets = PTRY(parse_set_list());
      set.where_clause = PTRY(parse_where());
      clause.do_clause.node = std::move(set);
    } else {
      if (!tok) return std::unexpected(Error::unexpected_eof());
      static constexpr TokenType kExpected[] = {TK_NOTHING, TK_UPDATE};
      return std::unexpected(unexpected(tok, kExpected));
    }
    const bool has_target = clause.index.has_value();
    chain.push_back(std::move(clause));
    if (!has_target) {
      returning = PTRY(parse_returning());
      break;
    }
  }
  std::optional<ast::Upsert> head;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (head) it->next = ast::Box<ast::Upsert>(std::move(*head));
    head = std::move(*it);
  }
  return Out{std::move(head), std::move(returning)};
}

ParseResult<std::vector<ast::Set>> Parser::parse_set_list() {
  std::vector<ast::Set> sets;
  sets.push_back(PTRY(parse_set()));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    sets.push_back(PTRY(parse_set()));
  }
  return sets;
}

ParseResult<ast::Set> Parser::parse_set() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_LP) {
    eat();
    auto names = PTRY(parse_nm_list());
    PTRY(expect(TK_RP));
    PTRY(expect(TK_EQ));
    Expr value = PTRY(parse_expr(0));
    return ast::Set{std::move(names), std::move(value)};
  }
  if (nm_start(tok)) {
    Name name = PTRY(parse_nm());
    tok = PTRY(peek());
    if (is(tok, TK_LBRACKET)) {
      eat();
      Expr index = PTRY(parse_expr(0));
      PTRY(expect(TK_RBRACKET));
      PTRY(expect(TK_EQ));
      Expr value = PTRY(parse_expr(0));
      Expr::FunctionCall f;
      f.name = Name::from_bytes("array_set_element");
      f.args.push_back(Expr{Expr::Id{name}});
      f.args.push_back(std::move(index));
      f.args.push_back(std::move(value));
      return ast::Set{{std::move(name)}, Expr{std::move(f)}};
    }
    PTRY(expect(TK_EQ));
    Expr value = PTRY(parse_expr(0));
    return ast::Set{{std::move(name)}, std::move(value)};
  }
  static constexpr TokenType kExpected[] = {TK_LP, TK_ID, TK_STRING, TK_JOIN_KW, TK_INDEXED, TK_LBRACKET};
  return std::unexpected(unexpected(tok, kExpected));
}

ParseResult<ast::ResolveType> Parser::parse_resolve_type() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_IGNORE) {
    eat();
    return ast::ResolveType::Ignore;
  }
  if (tok->token_type == TK_REPLACE) {
    eat();
    return ast::ResolveType::Replace;
  }
  return parse_raise_type();
}

ParseResult<std::optional<ast::ResolveType>> Parser::parse_or_conflict() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_OR)) return std::optional<ast::ResolveType>();
  eat();
  return std::optional(PTRY(parse_resolve_type()));
}

ParseResult<std::optional<ast::ResolveType>> Parser::parse_on_conflict() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_ON)) return std::optional<ast::ResolveType>();
  eat();
  PTRY(expect(TK_CONFLICT));
  return std::optional(PTRY(parse_resolve_type()));
}

ParseResult<std::vector<Name>> Parser::parse_nm_list() {
  std::vector<Name> names;
  // Lists are short: room for a few names saves the regrowths of the usual list.
  names.reserve(4);
  PTRY(ParserAccess::nm_into(*this, names.emplace_back()));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    PTRY(ParserAccess::nm_into(*this, names.emplace_back()));
  }
  return names;
}

ParseResult<std::vector<Name>> Parser::parse_nm_list_opt() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_LP)) return std::vector<Name>();
  eat();
  auto names = PTRY(parse_nm_list());
  PTRY(expect(TK_RP));
  return names;
}

ParseResult<std::vector<ast::IndexedColumn>> Parser::parse_eid_list(bool check_duplicates) {
  std::vector<ast::IndexedColumn> cols;
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_LP)) return cols;
  eat();
  while (true) {
    ast::IndexedColumn col = PTRY(parse_eid());
    if (check_duplicates) {
      for (const auto& earlier : cols) {
        if (earlier.col_name == col.col_name)
          return std::unexpected(
              Error::custom(fmt::format("duplicate column name: {}", earlier.col_name.as_ident())));
      }
    }
    cols.push_back(std::move(col));
    tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
  }
  PTRY(expect(TK_RP));
  return cols;
}

ParseResult<ast::IndexedColumn> Parser::parse_eid() {
  ast::IndexedColumn col;
  col.col_name = PTRY(parse_nm());
  col.collation_name = PTRY(parse_collate());
  col.order = PTRY(parse_sort_order());
  return col;
}

}  // namespace vantu::parser
