// The EXPLAIN QUERY PLAN detail texts and the plan texts.
#include "engine/index_method/index_method.hpp"
#include "engine/translate/plan/display.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/fmt.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::plan {

namespace {

constexpr const char* kInner = "|--";
constexpr const char* kLast = "`--";

// The name the query refers to the table by, as the plan shows it. The identifier is kept folded to
// lower case for name lookups; when it is the table's own name (no alias, or an alias that differs
// from the name only in ASCII letter case) the name shows as stored.
const std::string& shown_identifier(const JoinedTable& t) {
  const std::string& own = t.table.name();
  return eq_ignore_ascii_case(own, t.identifier) ? own : t.identifier;
}

std::string rowid_search(const JoinedTable& t) {
  return "SEARCH " + shown_identifier(t) + " USING INTEGER PRIMARY KEY (rowid=?)";
}

// A key column as plan text: its name, or "<expr>" for an indexed expression.
std::string key_column_label(const schema::IndexColumn& c) { return c.expr ? std::string("<expr>") : c.name; }

std::string first_column_annotation(const schema::Index& index) {
  if (index.columns.empty()) return "";
  return " (" + key_column_label(index.columns[0]) + "=?)";
}

// The scan text of a B-tree, virtual or subquery scan; `verb` is "SCAN", "DELETE FROM" or "UPDATE".
std::string scan_text(const JoinedTable& t, const Scan& s, const char* verb) {
  std::string out = std::string(verb) + " " + displayed_name(t);
  if (auto* b = s.get_if<Scan::BTreeTable>(); b && b->index)
    out += (t.index_is_covering(*b->index) ? " USING COVERING INDEX " : " USING INDEX ") + b->index->name;
  return out;
}

// The search texts; `annotate_seek` adds the seek annotation to an index seek.
std::string search_text(const JoinedTable& t, const Search& s, bool annotate_seek) {
  if (auto* k = s.get_if<Search::Seek>(); k && k->index)
    return "SEARCH " + shown_identifier(t) + " USING INDEX " + k->index->name +
           (annotate_seek ? seek_constraint_annotation(*k->index, k->seek_def) : "");
  if (auto* k = s.get_if<Search::InSeek>(); k && k->index)
    return "SEARCH " + shown_identifier(t) + " USING INDEX " + k->index->name + first_column_annotation(*k->index);
  return rowid_search(t);
}

std::string multi_index_text(const JoinedTable& t, const MultiIndexScanOp& m) {
  std::string out = std::string("MULTI-INDEX ") + (m.set_op.is<SetOperation::Union>() ? "OR" : "AND") + " " +
                    shown_identifier(t) + " (";
  for (size_t i = 0; i < m.branches.size(); ++i) {
    if (i) out += ", ";
    out += m.branches[i].index ? m.branches[i].index->name : "PRIMARY KEY";
  }
  return out + ")";
}

std::string index_method_name(const IndexMethodQuery& q) {
  if (!q.index || !q.index->index_method)
    VANTU_PANIC("index {} has no index method attached", q.index ? q.index->name : std::string("?"));
  return q.index->index_method->definition().method_name;
}

std::string tree_prefix(size_t k, size_t n) {
  const char* connector = k + 1 == n ? kLast : kInner;
  if (k == 0) return connector;
  std::string p = "   ";
  for (size_t i = 1; i < k; ++i) p += "|  ";
  return p + connector;
}

const char* compound_word(CompoundOperator op) {
  switch (op) {
    case CompoundOperator::Union: return "UNION";
    case CompoundOperator::UnionAll: return "UNION ALL";
    case CompoundOperator::Except: return "EXCEPT";
    case CompoundOperator::Intersect: return "INTERSECT";
  }
  return "";
}

}  // namespace

std::string displayed_name(const JoinedTable& t) {
  const std::string& own = t.table.name();
  const std::string& shown = shown_identifier(t);
  if (&shown == &own) return own;
  return own + " AS " + shown;
}

std::string seek_constraint_annotation(const schema::Index& index, const SeekDef& seek_def) {
  size_t p = seek_def.prefix.size();
  size_t c = index.columns.size();
  std::vector<std::string> parts;
  for (size_t i = 0; i < p && i < c; ++i) parts.push_back(key_column_label(index.columns[i]) + "=?");
  auto op_text = [](SeekOp op, bool end) {
    switch (op.kind) {
      case SeekOp::Kind::GE: return end ? "<" : ">=";
      case SeekOp::Kind::GT: return end ? "<=" : ">";
      case SeekOp::Kind::LE: return end ? ">" : "<=";
      case SeekOp::Kind::LT: return end ? ">=" : "<";
    }
    return "";
  };
  if (seek_def.start.last_component.is<SeekKeyComponent::Expr>() && p < c)
    parts.push_back(key_column_label(index.columns[p]) + op_text(seek_def.start.op, false) + "?");
  if (seek_def.end.last_component.is<SeekKeyComponent::Expr>() && p < c)
    parts.push_back(key_column_label(index.columns[p]) + op_text(seek_def.end.op, true) + "?");
  if (parts.empty()) return "";
  std::string out = " (";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  return out + ")";
}

std::string format_eqp_detail(const JoinedTable& t) {
  const auto& op = t.op;
  if (auto* s = op.get_if<Scan>()) return scan_text(t, *s, "SCAN");
  if (auto* s = op.get_if<Search>()) return search_text(t, *s, true);
  if (auto* q = op.get_if<IndexMethodQuery>()) return "QUERY INDEX METHOD " + index_method_name(*q);
  if (op.is<HashJoinOp>()) return "HASH JOIN " + displayed_name(t);
  return multi_index_text(t, *op.get_if<MultiIndexScanOp>());
}

std::string select_plan_text(const SelectPlan& plan) {
  std::string out = "QUERY PLAN\n";
  size_t n = plan.join_order.size();
  for (size_t k = 0; k < n; ++k) {
    const auto& m = plan.join_order[k];
    VANTU_ASSERT(m.original_idx < plan.table_references.joined_tables.size(), "join order index out of range");
    const auto& t = plan.table_references.joined_tables[m.original_idx];
    std::string line = tree_prefix(k, n);
    if (auto* s = t.op.get_if<Search>()) {
      line += search_text(t, *s, true);
      if (m.is_outer) line += " LEFT-JOIN";
    } else if (auto* sc = t.op.get_if<Scan>()) {
      line += scan_text(t, *sc, "SCAN");
    } else if (auto* q = t.op.get_if<IndexMethodQuery>()) {
      line += "QUERY INDEX METHOD " + index_method_name(*q);
    } else if (t.op.is<HashJoinOp>()) {
      line += "HASH JOIN";
    } else {
      line += multi_index_text(t, *t.op.get_if<MultiIndexScanOp>()) + " ";
    }
    out += line + "\n";
  }
  if (plan.distinctness.is_distinct()) out += "USE HASH TABLE FOR DISTINCT\n";
  return out;
}

std::string fmt_order_by_item(size_t index, bool descending, std::optional<NullsOrder> nulls) {
  std::string out = fmt::format("  - {} {}", index, descending ? "DESC" : "ASC");
  if (nulls) out += *nulls == NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
  return out + "\n";
}

std::string delete_plan_text(const DeletePlan& plan) {
  std::string out = "QUERY PLAN\n";
  if (plan.table_references.joined_tables.empty()) return out;
  const auto& t = plan.table_references.joined_tables[0];
  std::string line = kLast;
  if (auto* s = t.op.get_if<Scan>()) line += scan_text(t, *s, "DELETE FROM");
  else if (auto* s = t.op.get_if<Search>()) line += search_text(t, *s, false);
  else if (auto* q = t.op.get_if<IndexMethodQuery>()) line += "QUERY MODULE " + index_method_name(*q);
  else if (auto* m = t.op.get_if<MultiIndexScanOp>()) line += multi_index_text(t, *m);
  else VANTU_PANIC("Delete plan should not have hash joins");
  return out + line + "\n";
}

std::string update_plan_text(const UpdatePlan& plan) {
  std::string out = "QUERY PLAN\n";
  TableReferences scope = plan.build_read_scope_tables();
  size_t n = scope.joined_tables.size();
  for (size_t k = 0; k < n; ++k) {
    const auto& t = scope.joined_tables[k];
    std::string line = tree_prefix(k, n);
    if (auto* s = t.op.get_if<Scan>()) line += scan_text(t, *s, k == 0 ? "UPDATE" : "SCAN");
    else if (auto* s = t.op.get_if<Search>()) line += search_text(t, *s, false);
    else if (auto* q = t.op.get_if<IndexMethodQuery>()) line += "QUERY MODULE " + index_method_name(*q);
    else if (t.op.is<HashJoinOp>()) VANTU_PANIC("Update plan should not have hash joins");
    else VANTU_PANIC("Update plan should not have multi-index scans");
    out += line + "\n";
  }
  if (plan.limit) out += fmt::format("LIMIT: {}\n", **plan.limit);
  if (plan.returning) {
    out += "RETURNING:\n";
    for (const auto& rc : *plan.returning) out += fmt::format("  - {}\n", rc.expr);
  }
  return out;
}

std::string plan_text(const Plan& plan) {
  if (auto* s = plan.get_if<Plan::Select>()) return select_plan_text(*s->plan);
  if (auto* d = plan.get_if<Plan::Delete>()) return delete_plan_text(*d->plan);
  if (auto* u = plan.get_if<Plan::Update>()) return update_plan_text(*u->plan);
  const auto& c = *plan.get_if<Plan::CompoundSelect>();
  std::string out;
  for (const auto& [m, op] : c.left) out += select_plan_text(m) + compound_word(op) + "\n";
  out += select_plan_text(*c.right_most);
  if (c.limit) out += fmt::format("LIMIT: {}\n", **c.limit);
  if (c.offset) out += fmt::format("OFFSET: {}\n", **c.offset);
  if (c.order_by) {
    out += "ORDER BY:\n";
    for (const auto& [idx, order, nulls] : *c.order_by) out += fmt_order_by_item(idx, order == SortOrder::Desc, nulls);
  }
  return out;
}

std::pair<std::string, std::string> PlanContext::get_table_and_column_names(TableInternalId table, size_t column) const {
  for (const auto* refs : refs_) {
    const Table* t = nullptr;
    std::string ident;
    if (auto* j = refs->find_joined_table_by_internal_id(table)) {
      t = &j->table;
      ident = j->identifier;
    } else if (auto* o = refs->find_outer_query_ref_by_internal_id(table)) {
      t = &o->table;
      ident = o->identifier;
    } else {
      continue;
    }
    auto* c = t->column(column);
    return {ident, c && c->name ? *c->name : fmt::format("c{}", column)};
  }
  return {fmt::format("t{}", table.id), fmt::format("c{}", column)};
}

}  // namespace vantu::core::plan
