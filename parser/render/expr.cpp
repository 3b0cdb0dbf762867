// Rendering of names, expressions, function-call tails, windows and frames.
//
// Names go through Name::as_ident, so every name reads back as the same identifier; literals and
// variables are written with the text the parser stored; no parentheses are added.
#include <fmt/format.h>

#include "parser/parser.hpp"
#include "parser/render/detail.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser::render {

using namespace ast;
using enum TokenType;

std::string to_string(TableInternalId id) { return fmt::format("t{}", id.id); }

void to_tokens(const Name& n, S& s, const C&) { s.append_text(TK_ID, n.as_ident()); }

void to_tokens(const QualifiedName& n, S& s, const C& c) {
  if (n.db_name) {
    to_tokens(*n.db_name, s, c);
    s.append(TK_DOT);
  }
  to_tokens(n.name, s, c);
  if (n.alias) {
    s.append(TK_AS);
    to_tokens(*n.alias, s, c);
  }
}

void to_tokens(const As& a, S& s, const C& c) {
  switch (a.kind) {
    case As::Kind::As:
      s.append(TK_AS);
      to_tokens(a.name, s, c);
      break;
    case As::Kind::Elided:
      to_tokens(a.name, s, c);
      break;
    case As::Kind::ImplicitColumnName:
      break;
  }
}

void to_tokens(const Literal& l, S& s, const C&) {
  switch (l.kind) {
    case Literal::Kind::Numeric: s.append_text(TK_FLOAT, l.text); break;
    case Literal::Kind::String: s.append_text(TK_STRING, l.text); break;
    case Literal::Kind::Blob: s.append_text(TK_BLOB, l.text); break;
    case Literal::Kind::Keyword: s.append_text(TK_ID, l.text); break;
    case Literal::Kind::Null: s.append(TK_NULL); break;
    case Literal::Kind::True: s.append_text(TK_ID, "TRUE"); break;
    case Literal::Kind::False: s.append_text(TK_ID, "FALSE"); break;
    case Literal::Kind::CurrentDate: s.append_text(TK_CTIME_KW, "CURRENT_DATE"); break;
    case Literal::Kind::CurrentTime: s.append_text(TK_CTIME_KW, "CURRENT_TIME"); break;
    case Literal::Kind::CurrentTimestamp: s.append_text(TK_CTIME_KW, "CURRENT_TIMESTAMP"); break;
  }
}

void to_tokens(Operator op, S& s, const C&) {
  switch (op) {
    case Operator::Add: s.append(TK_PLUS); break;
    case Operator::And: s.append(TK_AND); break;
    case Operator::ArrowRight: s.append_text(TK_PTR, "->"); break;
    case Operator::ArrowRightShift: s.append_text(TK_PTR, "->>"); break;
    case Operator::BitwiseAnd: s.append(TK_BITAND); break;
    case Operator::BitwiseOr: s.append(TK_BITOR); break;
    case Operator::BitwiseNot: s.append(TK_BITNOT); break;
    case Operator::Concat: s.append(TK_CONCAT); break;
    case Operator::Equals: s.append(TK_EQ); break;
    case Operator::Divide: s.append(TK_SLASH); break;
    case Operator::Greater: s.append(TK_GT); break;
    case Operator::GreaterEquals: s.append(TK_GE); break;
    case Operator::Is: s.append(TK_IS); break;
    case Operator::IsNot:
      s.append(TK_IS);
      s.append(TK_NOT);
      break;
    case Operator::LeftShift: s.append(TK_LSHIFT); break;
    case Operator::Less: s.append(TK_LT); break;
    case Operator::LessEquals: s.append(TK_LE); break;
    case Operator::Modulus: s.append(TK_REM); break;
    case Operator::Multiply: s.append(TK_STAR); break;
    case Operator::NotEquals: s.append(TK_NE); break;
    case Operator::Or: s.append(TK_OR); break;
    case Operator::RightShift: s.append(TK_RSHIFT); break;
    case Operator::Subtract: s.append(TK_MINUS); break;
    case Operator::ArrayContains: s.append(TK_ARRAY_CONTAINS); break;
    case Operator::ArrayOverlap: s.append(TK_ARRAY_OVERLAP); break;
  }
}

void to_tokens(UnaryOperator op, S& s, const C&) {
  switch (op) {
    case UnaryOperator::BitwiseNot: s.append(TK_BITNOT); break;
    case UnaryOperator::Negative: s.append(TK_MINUS); break;
    case UnaryOperator::Not: s.append(TK_NOT); break;
    case UnaryOperator::Positive: s.append(TK_PLUS); break;
  }
}

namespace {

std::string_view like_word(LikeOperator op) {
  switch (op) {
    case LikeOperator::Glob: return "GLOB";
    case LikeOperator::Like: return "LIKE";
    case LikeOperator::Match: return "MATCH";
    case LikeOperator::Regexp: return "REGEXP";
  }
  return "LIKE";
}

void exprs(const std::vector<Expr>& list, S& s, const C& c) { detail::list(list, s, c); }
void sort_keys(const std::vector<SortedColumn>& list, S& s, const C& c) { detail::list(list, s, c); }
using detail::resolve_keyword;

struct ExprWriter {
  S& s;
  const C& c;

  void operator()(const Expr::Between& e) {
    to_tokens(*e.lhs, s, c);
    if (e.not_) s.append(TK_NOT);
    s.append(TK_BETWEEN);
    to_tokens(*e.start, s, c);
    s.append(TK_AND);
    to_tokens(*e.end, s, c);
  }
  void operator()(const Expr::Binary& e) {
    to_tokens(*e.lhs, s, c);
    to_tokens(e.op, s, c);
    to_tokens(*e.rhs, s, c);
  }
  void operator()(const Expr::Register& e) { s.append_text(TK_VARIABLE, fmt::format("$r{}", e.reg)); }
  void operator()(const Expr::Case& e) {
    s.append(TK_CASE);
    if (e.base) to_tokens(**e.base, s, c);
    for (const auto& [when, then] : e.when_then_pairs) {
      s.append(TK_WHEN);
      to_tokens(when, s, c);
      s.append(TK_THEN);
      to_tokens(then, s, c);
    }
    if (e.else_expr) {
      s.append(TK_ELSE);
      to_tokens(**e.else_expr, s, c);
    }
    s.append(TK_END);
  }
  void operator()(const Expr::Cast& e) {
    s.append(TK_CAST);
    s.append(TK_LP);
    to_tokens(*e.expr, s, c);
    s.append(TK_AS);
    if (e.type_name) to_tokens(*e.type_name, s, c);
    s.append(TK_RP);
  }
  void operator()(const Expr::Collate& e) {
    to_tokens(*e.expr, s, c);
    s.append(TK_COLLATE);
    s.append_text(TK_ID, e.collation.as_ident());
  }
  void operator()(const Expr::DoublyQualified& e) {
    to_tokens(e.db, s, c);
    s.append(TK_DOT);
    to_tokens(e.table, s, c);
    s.append(TK_DOT);
    to_tokens(e.column, s, c);
  }
  void operator()(const Expr::Exists& e) {
    s.append(TK_EXISTS);
    s.append(TK_LP);
    to_tokens(*e.select, s, c);
    s.append(TK_RP);
  }
  void operator()(const Expr::FieldAccess& e) {
    to_tokens(*e.base, s, c);
    s.append(TK_DOT);
    to_tokens(e.field, s, c);
  }
  void operator()(const Expr::FunctionCall& e) {
    to_tokens(e.name, s, c);
    s.append(TK_LP);
    if (e.distinctness) s.append(*e.distinctness == Distinctness::Distinct ? TK_DISTINCT : TK_ALL);
    exprs(e.args, s, c);
    if (!e.order_by.empty()) {
      s.append(TK_ORDER);
      s.append(TK_BY);
      sort_keys(e.order_by, s, c);
    }
    s.append(TK_RP);
    if (!e.within_group.empty()) {
      s.append(TK_WITHIN);
      s.append(TK_GROUP);
      s.append(TK_LP);
      s.append(TK_ORDER);
      s.append(TK_BY);
      sort_keys(e.within_group, s, c);
      s.append(TK_RP);
    }
    to_tokens(e.filter_over, s, c);
  }
  void operator()(const Expr::FunctionCallStar& e) {
    to_tokens(e.name, s, c);
    s.append(TK_LP);
    s.append(TK_STAR);
    s.append(TK_RP);
    to_tokens(e.filter_over, s, c);
  }
  void operator()(const Expr::Id& e) { to_tokens(e.name, s, c); }
  void operator()(const Expr::Column& e) {
    auto [table, column] = c.get_table_and_column_names(e.table, e.column);
    s.append_text(TK_ID, table);
    s.append(TK_DOT);
    s.append_text(TK_ID, column);
  }
  void operator()(const Expr::RowId& e) {
    // Only planned trees hold this; shown as the table's rowid.
    auto [table, column] = c.get_table_and_column_names(e.table, 0);
    s.append_text(TK_ID, table);
    s.append(TK_DOT);
    s.append_text(TK_ID, "rowid");
  }
  void operator()(const Expr::InList& e) {
    to_tokens(*e.lhs, s, c);
    if (e.not_) s.append(TK_NOT);
    s.append(TK_IN);
    s.append(TK_LP);
    exprs(e.rhs, s, c);
    s.append(TK_RP);
  }
  void operator()(const Expr::InSelect& e) {
    to_tokens(*e.lhs, s, c);
    if (e.not_) s.append(TK_NOT);
    s.append(TK_IN);
    s.append(TK_LP);
    to_tokens(*e.rhs, s, c);
    s.append(TK_RP);
  }
  void operator()(const Expr::InTable& e) {
    to_tokens(*e.lhs, s, c);
    if (e.not_) s.append(TK_NOT);
    s.append(TK_IN);
    to_tokens(e.rhs, s, c);
    if (!e.args.empty()) {
      s.append(TK_LP);
      exprs(e.args, s, c);
      s.append(TK_RP);
    }
  }
  void operator()(const Expr::IsNull& e) {
    to_tokens(*e.expr, s, c);
    s.append(TK_ISNULL);
  }
  void operator()(const Expr::Like& e) {
    to_tokens(*e.lhs, s, c);
    if (e.not_) s.append(TK_NOT);
    s.append_text(TK_LIKE_KW, like_word(e.op));
    to_tokens(*e.rhs, s, c);
    if (e.escape) {
      s.append(TK_ESCAPE);
      to_tokens(**e.escape, s, c);
    }
  }
  void operator()(const Literal& e) { to_tokens(e, s, c); }
  void operator()(const Expr::Name& e) { to_tokens(e.name, s, c); }
  void operator()(const Expr::NotNull& e) {
    to_tokens(*e.expr, s, c);
    s.append(TK_NOTNULL);
  }
  void operator()(const Expr::Parenthesized& e) {
    s.append(TK_LP);
    exprs(e.exprs, s, c);
    s.append(TK_RP);
  }
  void operator()(const Expr::Qualified& e) {
    to_tokens(e.table, s, c);
    s.append(TK_DOT);
    to_tokens(e.column, s, c);
  }
  void operator()(const Expr::Raise& e) {
    s.append(TK_RAISE);
    s.append(TK_LP);
    s.append(resolve_keyword(e.resolve));
    if (e.message) {
      s.append(TK_COMMA);
      to_tokens(**e.message, s, c);
    }
    s.append(TK_RP);
  }
  void operator()(const Expr::Subquery& e) {
    s.append(TK_LP);
    to_tokens(*e.select, s, c);
    s.append(TK_RP);
  }
  void operator()(const Expr::Unary& e) {
    to_tokens(e.op, s, c);
    to_tokens(*e.expr, s, c);
  }
  void operator()(const Variable& v) {
    if (v.name) {
      s.append_text(TK_VARIABLE, *v.name);
    } else if (v.index > PARAMETER_NUMBER_LIMIT) {
      // Only a bare ? after ?250000 gets such a number, and ?N above the limit does not parse;
      // a bare ? reads back with the same number, since every parameter before it keeps its own.
      s.append_text(TK_VARIABLE, "?");
    } else {
      s.append_text(TK_VARIABLE, fmt::format("?{}", v.index));
    }
  }
  void operator()(const Expr::SubqueryResult& e) {
    // Only planned trees hold this; shown by where its result lives.
    if (const auto* in = e.query_type.get_if<SubqueryType::In>()) {
      if (e.lhs) to_tokens(**e.lhs, s, c);
      if (e.not_in) s.append(TK_NOT);
      s.append(TK_IN);
      s.append_text(TK_ID, to_string(e.subquery_id));
      (void)in;
    } else if (const auto* ex = e.query_type.get_if<SubqueryType::Exists>()) {
      s.append_text(TK_VARIABLE, fmt::format("$r{}", ex->result_reg));
    } else {
      const auto& rv = std::get<SubqueryType::RowValue>(e.query_type.node);
      if (rv.num_regs == 1) {
        s.append_text(TK_VARIABLE, fmt::format("$r{}", rv.result_reg_start));
      } else {
        s.append(TK_LP);
        for (size_t i = 0; i < rv.num_regs; ++i) {
          if (i) s.append(TK_COMMA);
          s.append_text(TK_VARIABLE, fmt::format("$r{}", rv.result_reg_start + i));
        }
        s.append(TK_RP);
      }
    }
  }
  void operator()(const Expr::Default&) { s.append(TK_DEFAULT); }
  void operator()(const Expr::Array& e) {
    s.append_text(TK_ID, "ARRAY");
    s.append(TK_LBRACKET);
    exprs(e.elements, s, c);
    s.append(TK_RBRACKET);
  }
  void operator()(const Expr::Subscript& e) {
    to_tokens(*e.base, s, c);
    s.append(TK_LBRACKET);
    to_tokens(*e.index, s, c);
    s.append(TK_RBRACKET);
  }
};

}  // namespace

void to_tokens(const Expr& e, S& s, const C& c) { std::visit(ExprWriter{s, c}, e.node); }

void to_tokens(const FunctionTail& t, S& s, const C& c) {
  if (t.filter_clause) {
    s.append(TK_FILTER);
    s.append(TK_LP);
    s.append(TK_WHERE);
    to_tokens(**t.filter_clause, s, c);
    s.append(TK_RP);
  }
  if (t.over_clause) {
    s.append(TK_OVER);
    to_tokens(*t.over_clause, s, c);
  }
}

void to_tokens(const Over& o, S& s, const C& c) {
  if (const auto* w = o.get_if<Over::Window>())
    to_tokens(*w->window, s, c);
  else
    to_tokens(std::get<Over::Name>(o.node).name, s, c);
}

void to_tokens(const Window& w, S& s, const C& c) {
  s.append(TK_LP);
  if (w.base) to_tokens(*w.base, s, c);
  if (!w.partition_by.empty()) {
    s.append(TK_PARTITION);
    s.append(TK_BY);
    exprs(w.partition_by, s, c);
  }
  if (!w.order_by.empty()) {
    s.append(TK_ORDER);
    s.append(TK_BY);
    sort_keys(w.order_by, s, c);
  }
  if (w.frame_clause) to_tokens(*w.frame_clause, s, c);
  s.append(TK_RP);
}

void to_tokens(const FrameClause& f, S& s, const C& c) {
  switch (f.mode) {
    case FrameMode::Groups: s.append(TK_GROUPS); break;
    case FrameMode::Range: s.append(TK_RANGE); break;
    case FrameMode::Rows: s.append(TK_ROWS); break;
  }
  if (f.end) {
    s.append(TK_BETWEEN);
    to_tokens(f.start, s, c);
    s.append(TK_AND);
    to_tokens(*f.end, s, c);
  } else {
    to_tokens(f.start, s, c);
  }
  if (f.exclude) {
    s.append(TK_EXCLUDE);
    switch (*f.exclude) {
      case FrameExclude::NoOthers:
        s.append(TK_NO);
        s.append(TK_OTHERS);
        break;
      case FrameExclude::CurrentRow:
        s.append(TK_CURRENT);
        s.append(TK_ROW);
        break;
      case FrameExclude::Group: s.append(TK_GROUP); break;
      case FrameExclude::Ties: s.append(TK_TIES); break;
    }
  }
}

void to_tokens(const FrameBound& b, S& s, const C& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FrameBound::CurrentRow>) {
          s.append(TK_CURRENT);
          s.append(TK_ROW);
        } else if constexpr (std::is_same_v<T, FrameBound::Following>) {
          to_tokens(v.expr, s, c);
          s.append(TK_FOLLOWING);
        } else if constexpr (std::is_same_v<T, FrameBound::Preceding>) {
          to_tokens(v.expr, s, c);
          s.append(TK_PRECEDING);
        } else if constexpr (std::is_same_v<T, FrameBound::UnboundedFollowing>) {
          s.append(TK_UNBOUNDED);
          s.append(TK_FOLLOWING);
        } else {
          s.append(TK_UNBOUNDED);
          s.append(TK_PRECEDING);
        }
      },
      b.node);
}

}  // namespace vantu::parser::render
