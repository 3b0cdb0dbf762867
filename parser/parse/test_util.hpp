// Test helpers for the parser: parse one command or one error, and a compact text form of
// expressions ("Add(1, Multiply(2, 3))") so that tests can state tree shapes in tables.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "parser/parser.hpp"

namespace vantu::parser::testing {

inline ast::Cmd parse_cmd(std::string_view sql) {
  Parser p(sql);
  auto r = p.next_cmd();
  if (!r) ADD_FAILURE() << sql << ": " << r.error().to_string();
  if (!r || !*r) return ast::Cmd{ast::Cmd::Stmt{ast::Stmt{ast::Stmt::Savepoint{ast::Name::bare("<none>")}}}};
  auto next = p.next_cmd();
  if (!next || *next) ADD_FAILURE() << sql << ": more than one command";
  return std::move(**r);
}

inline ast::Stmt parse_stmt(std::string_view sql) { return std::move(parse_cmd(sql).stmt()); }

template <class T>
T parse_as(std::string_view sql) {
  ast::Stmt s = parse_stmt(sql);
  if (auto* t = s.get_if<T>()) return std::move(*t);
  throw std::runtime_error(std::string(sql) + ": other statement kind " + std::to_string(s.node.index()));
}

// The first error of the text, or a failure when every command parses.
inline Error parse_error(std::string_view sql) {
  Parser p(sql);
  while (true) {
    auto r = p.next_cmd();
    if (!r) return r.error();
    if (!*r) break;
  }
  ADD_FAILURE() << sql << ": parsed without error";
  return Error::custom("<no error>");
}

// The expected tokens of a ParseUnexpectedToken, as TK_ names joined by spaces.
inline std::string expected_names(const Error& e) {
  if (e.kind() != Error::Kind::ParseUnexpectedToken) return "<" + e.to_string() + ">";
  std::string out;
  for (TokenType t : e.unexpected().expected) {
    if (!out.empty()) out += ' ';
    out += token_type_name(t);
  }
  return out;
}

std::string dump(const ast::Expr& e);

inline std::string dump_name(const ast::Name& n) {
  if (!n.quote) return n.value;
  return std::string(1, *n.quote) + n.value + std::string(1, *n.quote);
}

inline std::string dump_list(const std::vector<ast::Expr>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ", ") + dump(e);
  return s;
}

inline std::string dump(const ast::Expr& e) {
  using ast::Expr;
  static const char* const kOps[] = {"Add", "And", "ArrowRight", "ArrowRightShift", "BitwiseAnd", "BitwiseOr",
                                     "BitwiseNot", "Concat", "Equals", "Divide", "Greater", "GreaterEquals", "Is",
                                     "IsNot", "LeftShift", "Less", "LessEquals", "Modulus", "Multiply",
                                     "NotEquals", "Or", "RightShift", "Subtract", "ArrayContains", "ArrayOverlap"};
  static const char* const kUnary[] = {"BitwiseNot", "Negative", "Not", "Positive"};
  static const char* const kLike[] = {"Glob", "Like", "Match", "Regexp"};
  if (auto* l = e.get_if<ast::Literal>()) {
    switch (l->kind) {
      case ast::Literal::Kind::Numeric: case ast::Literal::Kind::String: return l->text;
      case ast::Literal::Kind::Blob: return "x'" + l->text + "'";
      case ast::Literal::Kind::Keyword: return "Keyword(" + l->text + ")";
      case ast::Literal::Kind::Null: return "NULL";
      case ast::Literal::Kind::True: return "TRUE";
      case ast::Literal::Kind::False: return "FALSE";
      case ast::Literal::Kind::CurrentDate: return "CURRENT_DATE";
      case ast::Literal::Kind::CurrentTime: return "CURRENT_TIME";
      case ast::Literal::Kind::CurrentTimestamp: return "CURRENT_TIMESTAMP";
    }
  }
  if (auto* x = e.get_if<Expr::Id>()) return dump_name(x->name);
  if (auto* x = e.get_if<Expr::Name>()) return "Name(" + dump_name(x->name) + ")";
  if (auto* x = e.get_if<Expr::Qualified>()) return dump_name(x->table) + "." + dump_name(x->column);
  if (auto* x = e.get_if<Expr::DoublyQualified>())
    return dump_name(x->db) + "." + dump_name(x->table) + "." + dump_name(x->column);
  if (auto* x = e.get_if<Expr::Binary>())
    return std::string(kOps[static_cast<int>(x->op)]) + "(" + dump(*x->lhs) + ", " + dump(*x->rhs) + ")";
  if (auto* x = e.get_if<Expr::Unary>())
    return std::string(kUnary[static_cast<int>(x->op)]) + "(" + dump(*x->expr) + ")";
  if (auto* x = e.get_if<Expr::Like>())
    return std::string(x->not_ ? "Not" : "") + kLike[static_cast<int>(x->op)] + "(" + dump(*x->lhs) + ", " +
           dump(*x->rhs) + (x->escape ? ", " + dump(**x->escape) : "") + ")";
  if (auto* x = e.get_if<Expr::Between>())
    return std::string(x->not_ ? "NotBetween(" : "Between(") + dump(*x->lhs) + ", " + dump(*x->start) + ", " +
           dump(*x->end) + ")";
  if (auto* x = e.get_if<Expr::InList>())
    return std::string(x->not_ ? "NotIn(" : "In(") + dump(*x->lhs) + ", [" + dump_list(x->rhs) + "])";
  if (auto* x = e.get_if<Expr::InSelect>()) return std::string(x->not_ ? "NotInSelect(" : "InSelect(") + dump(*x->lhs) + ")";
  if (auto* x = e.get_if<Expr::InTable>())
    return std::string(x->not_ ? "NotInTable(" : "InTable(") + dump(*x->lhs) + ", " +
           (x->rhs.db_name ? dump_name(*x->rhs.db_name) + "." : "") + dump_name(x->rhs.name) + ", [" +
           dump_list(x->args) + "])";
  if (auto* x = e.get_if<Expr::IsNull>()) return "IsNull(" + dump(*x->expr) + ")";
  if (auto* x = e.get_if<Expr::NotNull>()) return "NotNull(" + dump(*x->expr) + ")";
  if (auto* x = e.get_if<Expr::Collate>()) return "Collate(" + dump(*x->expr) + ", " + dump_name(x->collation) + ")";
  if (auto* x = e.get_if<Expr::FunctionCall>()) {
    std::string s = dump_name(x->name) + "(";
    if (x->distinctness) s += *x->distinctness == ast::Distinctness::Distinct ? "DISTINCT " : "ALL ";
    s += dump_list(x->args);
    for (const auto& o : x->order_by) s += " ORDER " + dump(o.expr);
    s += ")";
    for (const auto& o : x->within_group) s += " WITHIN " + dump(o.expr);
    if (x->filter_over.filter_clause) s += " FILTER " + dump(**x->filter_over.filter_clause);
    if (x->filter_over.over_clause) s += " OVER";
    return s;
  }
  if (auto* x = e.get_if<Expr::FunctionCallStar>()) {
    std::string s = dump_name(x->name) + "(*)";
    if (x->filter_over.filter_clause) s += " FILTER " + dump(**x->filter_over.filter_clause);
    if (x->filter_over.over_clause) s += " OVER";
    return s;
  }
  if (auto* x = e.get_if<Expr::Parenthesized>()) return "(" + dump_list(x->exprs) + ")";
  if (e.is<Expr::Subquery>()) return "Subquery";
  if (e.is<Expr::Exists>()) return "Exists";
  if (auto* x = e.get_if<Expr::Cast>()) return "Cast(" + dump(*x->expr) + " AS " + (x->type_name ? x->type_name->name : "") + ")";
  if (auto* x = e.get_if<Expr::Case>()) {
    std::string s = "Case(";
    if (x->base) s += dump(**x->base) + "; ";
    for (const auto& [w, t] : x->when_then_pairs) s += dump(w) + "->" + dump(t) + "; ";
    if (x->else_expr) s += "else " + dump(**x->else_expr);
    return s + ")";
  }
  if (auto* x = e.get_if<Expr::Raise>()) {
    static const char* const kResolve[] = {"Rollback", "Abort", "Fail", "Ignore", "Replace"};
    return std::string("Raise(") + kResolve[static_cast<int>(x->resolve)] +
           (x->message ? ", " + dump(**x->message) : "") + ")";
  }
  if (auto* x = e.get_if<ast::Variable>()) return (x->name ? *x->name : "?") + "#" + std::to_string(x->index);
  if (e.is<Expr::Default>()) return "DEFAULT";
  return "<?>";
}

// The first result column's expression of a SELECT.
inline ast::Expr select_expr(std::string_view sql) {
  ast::Stmt s = parse_stmt(sql);
  auto* sel = s.get_if<ast::Select>();
  if (!sel) {
    ADD_FAILURE() << sql << ": not a SELECT";
    return ast::Expr::literal(ast::Literal::of(ast::Literal::Kind::Null));
  }
  auto& core = std::get<ast::OneSelect::Select>(sel->body.select.node);
  return std::move(std::get<ast::ResultColumn::Expr>(core.columns.front().node).expr);
}

}  // namespace vantu::parser::testing
