// Builders for hand-made syntax trees in the rendering tests.
#pragma once

#include <initializer_list>

#include "parser/ast/ast.hpp"

namespace vantu::parser::render::testing {

using namespace ast;

inline Name nm(std::string_view written) { return Name::from_bytes(written); }
inline QualifiedName qn(std::string_view written) { return QualifiedName::single(nm(written)); }
inline Expr id(std::string_view written) { return Expr::id(written); }
inline Expr num(std::string text) { return Expr::literal(Literal::numeric(std::move(text))); }
inline Expr str(std::string text) { return Expr::literal(Literal::string(std::move(text))); }
inline Expr bin(Expr a, Operator op, Expr b) { return Expr::binary(std::move(a), op, std::move(b)); }
inline Expr paren(std::vector<Expr> list) { return Expr{Expr::Parenthesized{std::move(list)}}; }
inline Expr call(std::string_view name, std::vector<Expr> args) {
  return Expr{Expr::FunctionCall{nm(name), std::nullopt, std::move(args), {}, {}, {}}};
}
inline std::vector<Expr> exprs(std::initializer_list<Expr> list) { return std::vector<Expr>(list); }

inline ResultColumn rcol(Expr e, std::optional<As> alias = std::nullopt) {
  return ResultColumn{ResultColumn::Expr{std::move(e), std::move(alias)}};
}
inline SelectTable table(std::string_view name, std::optional<As> alias = std::nullopt) {
  return SelectTable{SelectTable::Table{qn(name), std::move(alias), std::nullopt}};
}
inline OneSelect core(std::vector<ResultColumn> cols, std::optional<FromClause> from = std::nullopt,
                      std::optional<Expr> where = std::nullopt) {
  OneSelect::Select s;
  s.columns = std::move(cols);
  s.from = std::move(from);
  s.where_clause = std::move(where);
  return OneSelect{std::move(s)};
}
inline Select select(OneSelect one) { return Select{std::nullopt, SelectBody{std::move(one), {}}, {}, std::nullopt}; }
inline Select select_exprs(std::vector<Expr> cols) {
  std::vector<ResultColumn> rc;
  for (auto& e : cols) rc.push_back(rcol(std::move(e)));
  return select(core(std::move(rc)));
}
inline FromClause from(SelectTable first) { return FromClause{std::move(first), {}}; }

}  // namespace vantu::parser::render::testing
