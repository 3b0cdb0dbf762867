// Rendering of SELECT statements and their parts: cores, VALUES, compounds, WITH, result columns,
// FROM items and joins, grouping, sort keys, limits and window definitions. Absent or empty
// clauses are left out; no default is made explicit.
#include "parser/render/detail.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser::render {

using namespace ast;
using enum TokenType;
using detail::list;

void to_tokens(CompoundOperator op, S& s, const C&) {
  switch (op) {
    case CompoundOperator::Union: s.append(TK_UNION); break;
    case CompoundOperator::UnionAll:
      s.append(TK_UNION);
      s.append(TK_ALL);
      break;
    case CompoundOperator::Except: s.append(TK_EXCEPT); break;
    case CompoundOperator::Intersect: s.append(TK_INTERSECT); break;
  }
}

void to_tokens(const Select& sel, S& s, const C& c) {
  if (sel.with) to_tokens(*sel.with, s, c);
  to_tokens(sel.body, s, c);
  if (!sel.order_by.empty()) {
    s.append(TK_ORDER);
    s.append(TK_BY);
    list(sel.order_by, s, c);
  }
  if (sel.limit) to_tokens(*sel.limit, s, c);
}

void to_tokens(const SelectBody& body, S& s, const C& c) {
  to_tokens(body.select, s, c);
  for (const auto& compound : body.compounds) {
    to_tokens(compound.op, s, c);
    to_tokens(compound.select, s, c);
  }
}

void to_tokens(const OneSelect& one, S& s, const C& c) {
  if (const auto* values = one.get_if<OneSelect::Values>()) {
    if (values->rows.empty()) return;
    s.append(TK_VALUES);
    s.comma(values->rows, [&](const std::vector<Expr>& row) {
      s.append(TK_LP);
      list(row, s, c);
      s.append(TK_RP);
    });
    return;
  }
  const auto& core = std::get<OneSelect::Select>(one.node);
  s.append(TK_SELECT);
  if (core.distinctness) s.append(*core.distinctness == Distinctness::Distinct ? TK_DISTINCT : TK_ALL);
  list(core.columns, s, c);
  if (core.from) {
    s.append(TK_FROM);
    to_tokens(*core.from, s, c);
  }
  if (core.where_clause) {
    s.append(TK_WHERE);
    to_tokens(*core.where_clause, s, c);
  }
  if (core.group_by) to_tokens(*core.group_by, s, c);
  if (!core.window_clause.empty()) {
    s.append(TK_WINDOW);
    list(core.window_clause, s, c);
  }
}

void to_tokens(const With& w, S& s, const C& c) {
  s.append(TK_WITH);
  if (w.recursive) s.append(TK_RECURSIVE);
  list(w.ctes, s, c);
}

void to_tokens(const CommonTableExpr& cte, S& s, const C& c) {
  to_tokens(cte.tbl_name, s, c);
  if (!cte.columns.empty()) {
    s.append(TK_LP);
    list(cte.columns, s, c);
    s.append(TK_RP);
  }
  s.append(TK_AS);
  if (cte.materialized == Materialized::Yes) {
    s.append(TK_MATERIALIZED);
  } else if (cte.materialized == Materialized::No) {
    s.append(TK_NOT);
    s.append(TK_MATERIALIZED);
  }
  s.append(TK_LP);
  to_tokens(cte.select, s, c);
  s.append(TK_RP);
}

void to_tokens(const ResultColumn& rc, S& s, const C& c) {
  if (const auto* e = rc.get_if<ResultColumn::Expr>()) {
    to_tokens(e->expr, s, c);
    if (e->alias) to_tokens(*e->alias, s, c);
  } else if (const auto* ts = rc.get_if<ResultColumn::TableStar>()) {
    to_tokens(ts->table, s, c);
    s.append(TK_DOT);
    s.append(TK_STAR);
  } else {
    s.append(TK_STAR);
  }
}

void to_tokens(const FromClause& f, S& s, const C& c) {
  to_tokens(f.select, s, c);
  for (const auto& j : f.joins) to_tokens(j, s, c);
}

void to_tokens(const JoinedSelectTable& j, S& s, const C& c) {
  to_tokens(j.op, s, c);
  to_tokens(j.table, s, c);
  if (j.constraint) to_tokens(*j.constraint, s, c);
}

void to_tokens(const JoinOperator& op, S& s, const C& c) {
  if (op.is<JoinOperator::Comma>()) {
    s.append(TK_COMMA);
    return;
  }
  const auto& typed = std::get<JoinOperator::TypedJoin>(op.node);
  if (typed.join_type) to_tokens(*typed.join_type, s, c);
  s.append(TK_JOIN);
}

void to_tokens(JoinType jt, S& s, const C&) {
  if (jt.contains(JoinType::NATURAL)) s.append_text(TK_JOIN_KW, "NATURAL");
  if (jt.contains(JoinType::INNER)) {
    if (jt.contains(JoinType::CROSS)) s.append_text(TK_JOIN_KW, "CROSS");
    s.append_text(TK_JOIN_KW, "INNER");
    return;
  }
  if (jt.contains(JoinType::LEFT))
    s.append_text(TK_JOIN_KW, jt.contains(JoinType::RIGHT) ? "FULL" : "LEFT");
  else if (jt.contains(JoinType::RIGHT))
    s.append_text(TK_JOIN_KW, "RIGHT");
  if (jt.contains(JoinType::OUTER)) s.append_text(TK_JOIN_KW, "OUTER");
}

void to_tokens(const JoinConstraint& jc, S& s, const C& c) {
  if (const auto* on = jc.get_if<JoinConstraint::On>()) {
    s.append(TK_ON);
    to_tokens(on->expr, s, c);
    return;
  }
  s.append(TK_USING);
  s.append(TK_LP);
  list(std::get<JoinConstraint::Using>(jc.node).names, s, c);
  s.append(TK_RP);
}

void to_tokens(const SelectTable& t, S& s, const C& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SelectTable::Table>) {
          to_tokens(v.name, s, c);
          if (v.alias) to_tokens(*v.alias, s, c);
          if (v.indexed) to_tokens(*v.indexed, s, c);
        } else if constexpr (std::is_same_v<T, SelectTable::TableCall>) {
          to_tokens(v.name, s, c);
          s.append(TK_LP);
          list(v.args, s, c);
          s.append(TK_RP);
          if (v.alias) to_tokens(*v.alias, s, c);
        } else if constexpr (std::is_same_v<T, SelectTable::Select>) {
          s.append(TK_LP);
          to_tokens(*v.select, s, c);
          s.append(TK_RP);
          if (v.alias) to_tokens(*v.alias, s, c);
        } else {
          s.append(TK_LP);
          to_tokens(*v.from, s, c);
          s.append(TK_RP);
          if (v.alias) to_tokens(*v.alias, s, c);
        }
      },
      t.node);
}

void to_tokens(const GroupBy& g, S& s, const C& c) {
  if (!g.exprs.empty()) {
    s.append(TK_GROUP);
    s.append(TK_BY);
    list(g.exprs, s, c);
  }
  if (g.having) {
    s.append(TK_HAVING);
    to_tokens(*g.having, s, c);
  }
}

void to_tokens(const SortedColumn& sc, S& s, const C& c) {
  to_tokens(sc.expr, s, c);
  if (sc.order) s.append(*sc.order == SortOrder::Asc ? TK_ASC : TK_DESC);
  if (sc.nulls) {
    s.append(TK_NULLS);
    s.append(*sc.nulls == NullsOrder::First ? TK_FIRST : TK_LAST);
  }
}

void to_tokens(const IndexedColumn& ic, S& s, const C& c) {
  to_tokens(ic.col_name, s, c);
  if (ic.collation_name) {
    s.append(TK_COLLATE);
    to_tokens(*ic.collation_name, s, c);
  }
  if (ic.order) s.append(*ic.order == SortOrder::Asc ? TK_ASC : TK_DESC);
}

void to_tokens(const Limit& l, S& s, const C& c) {
  s.append(TK_LIMIT);
  to_tokens(l.expr, s, c);
  if (l.offset) {
    s.append(TK_OFFSET);
    to_tokens(*l.offset, s, c);
  }
}

void to_tokens(const Indexed& i, S& s, const C& c) {
  if (const auto* by = i.get_if<Indexed::IndexedBy>()) {
    s.append(TK_INDEXED);
    s.append(TK_BY);
    to_tokens(by->name, s, c);
  } else {
    s.append(TK_NOT);
    s.append(TK_INDEXED);
  }
}

void to_tokens(const WindowDef& w, S& s, const C& c) {
  to_tokens(w.name, s, c);
  s.append(TK_AS);
  to_tokens(w.window, s, c);
}

}  // namespace vantu::parser::render
