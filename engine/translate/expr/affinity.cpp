// Expression affinity, value kinds and collation walks.
#include "engine/translate/expr/affinity.hpp"

#include "engine/schema/column.hpp"
#include "engine/schema/expr_walk.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/symbol_table.hpp"
#include "engine/util/numeric_text.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

bool numeric_class(Affinity a) { return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real; }

uint8_t kinds_of_affinity(ExprAffinityInfo info) {
  if (!info.has_affinity) return 7;
  if (info.affinity == Affinity::Text) return 6;
  if (numeric_class(info.affinity)) return 5;
  return 7;
}

}  // namespace

ExprAffinityInfo get_expr_affinity_info(const Expr& e, const TableReferences* tables, const Resolver* resolver) {
  if (const auto* c = e.get_if<Expr::Column>()) {
    FoundColumn f = find_referenced_column(tables, c->table.id, c->column);
    if (!f.column) return ExprAffinityInfo::none();
    // A column of a FROM-clause subquery (a view, a CTE) whose expression has no affinity has none
    // either: it carries no type name.
    if (!f.btree && f.column->affinity_code() == 0 && f.column->ty_str.empty() && tables && c->table.id != 0)
      if (auto found = tables->find_table_by_internal_id(c->table); found && found->table->as_subquery())
        return ExprAffinityInfo::none();
    return ExprAffinityInfo::of(f.btree ? f.column->affinity_with_strict(f.strict) : f.column->affinity());
  }
  if (e.is<Expr::RowId>()) return ExprAffinityInfo::of(Affinity::Integer);
  if (const auto* c = e.get_if<Expr::Cast>()) {
    if (!c->type_name) return ExprAffinityInfo::none();
    return ExprAffinityInfo::of(affinity_of_type_name(c->type_name->name));
  }
  if (const auto* c = e.get_if<Expr::Collate>()) return get_expr_affinity_info(*c->expr, tables, resolver);
  if (const auto* p = e.get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) return ExprAffinityInfo::none();
    return get_expr_affinity_info(p->exprs[0], tables, resolver);
  }
  if (const auto* s = e.get_if<Expr::SubqueryResult>()) {
    const auto* rv = s->query_type.get_if<ast::SubqueryType::RowValue>();
    if (!resolver || !rv || rv->num_regs != 1) return ExprAffinityInfo::none();
    auto it = resolver->subquery_result_affinities.find(s->subquery_id.id);
    if (it == resolver->subquery_result_affinities.end()) return ExprAffinityInfo::none();
    return ExprAffinityInfo::of(it->second);
  }
  if (const auto* r = e.get_if<Expr::Register>()) {
    if (!resolver) return ExprAffinityInfo::none();
    auto it = resolver->register_affinities.find(static_cast<uint32_t>(r->reg));
    if (it == resolver->register_affinities.end()) return ExprAffinityInfo::none();
    return ExprAffinityInfo::of(it->second);
  }
  return ExprAffinityInfo::none();
}

Affinity comparison_affinity(ExprAffinityInfo l, ExprAffinityInfo r) {
  if (l.has_affinity && r.has_affinity)
    return (numeric_class(l.affinity) || numeric_class(r.affinity)) ? Affinity::Numeric : Affinity::Blob;
  if (l.has_affinity) return l.affinity;
  if (r.has_affinity) return r.affinity;
  return Affinity::Blob;
}

uint8_t expr_data_type(const Expr& e, const TableReferences* tables) {
  if (const auto* b = e.get_if<Expr::Binary>()) return b->op == ast::Operator::Concat ? 6 : 1;
  if (const auto* c = e.get_if<Expr::Case>()) {
    uint8_t k = 0;
    for (const auto& [w, t] : c->when_then_pairs) k |= expr_data_type(t, tables);
    if (c->else_expr) k |= expr_data_type(**c->else_expr, tables);
    return k;
  }
  if (e.is<Expr::Cast>() || e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Subquery>())
    return kinds_of_affinity(get_expr_affinity_info(e, tables, nullptr));
  if (e.is<Expr::FunctionCall>() || e.is<Expr::FunctionCallStar>() || e.is<Expr::Variable>()) return 7;
  if (const auto* l = e.get_if<Expr::Literal>()) {
    switch (l->kind) {
      case ast::Literal::Kind::Null: return 0;
      case ast::Literal::Kind::Numeric: return 1;
      case ast::Literal::Kind::String:
      case ast::Literal::Kind::CurrentDate:
      case ast::Literal::Kind::CurrentTime:
      case ast::Literal::Kind::CurrentTimestamp: return 2;
      case ast::Literal::Kind::Blob: return 4;
      default: return 1;
    }
  }
  if (const auto* p = e.get_if<Expr::Parenthesized>()) return p->exprs.size() == 1 ? expr_data_type(p->exprs[0], tables) : 1;
  if (const auto* u = e.get_if<Expr::Unary>()) return u->op == ast::UnaryOperator::Positive ? expr_data_type(*u->expr, tables) : 1;
  if (const auto* c = e.get_if<Expr::Collate>()) return expr_data_type(*c->expr, tables);
  return 1;
}

CollationSeq resolve_collation_name(std::string_view name, const SymbolTable* symbols) {
  if (symbols)
    if (auto c = symbols->resolve_collation(name)) return *c;
  auto r = CollationSeq::new_(name);
  return r ? *r : CollationSeq::Binary();
}

namespace {

// The shared walk of the two collation functions; `ctx_form` passes over self-table columns and
// rowids. An explicit COLLATE counts anywhere in the expression; a column's declared collation only
// where the column is the value itself (through parentheses, unary + and CAST): `y || ''` or a CASE
// that yields y has no collation of its own, so it groups, sorts and deduplicates by bytes.
Result<void> collation_walk(const Expr& e, const TableReferences* tables, const SymbolTable* symbols, bool ctx_form,
                            CollationParts& parts, bool column_position = true) {
  if (const auto* c = e.get_if<Expr::Collate>()) {
    if (!parts.explicit_collation) parts.explicit_collation = resolve_collation_name(c->collation.value, symbols);
    return {};
  }
  if (const auto* c = e.get_if<Expr::Column>()) {
    if (column_position && !(ctx_form && c->table.id == 0)) {
      FoundColumn f = find_referenced_column(tables, c->table.id, c->column);
      if (!f.table_found) return make_error(NerthError::ParseError("table not found"));
      if (!f.column) {
        // An index method's output column (a value the method computes) has no collation.
        const plan::JoinedTable* jt = tables ? tables->find_joined_table_by_internal_id(c->table) : nullptr;
        const auto* q = jt ? jt->op.get_if<plan::IndexMethodQuery>() : nullptr;
        if (q && q->covered_columns.contains(c->column)) return {};
        return make_error(NerthError::ParseError("column not found"));
      }
      if (!parts.column_collation) parts.column_collation = f.column->declared_collation();
      if (!parts.value_column_collation) parts.value_column_collation = f.column->collation();
    }
  } else if (const auto* r = e.get_if<Expr::RowId>()) {
    if (column_position && !ctx_form) {
      FoundColumn t = find_referenced_column(tables, r->table.id, 0);
      if (!t.table_found) return make_error(NerthError::ParseError("table not found"));
      if (t.btree && !parts.column_collation) {
        for (size_t i = 0;; ++i) {
          FoundColumn f = find_referenced_column(tables, r->table.id, i);
          if (!f.column) break;
          if (f.column->is_rowid_alias()) {
            parts.column_collation = f.column->declared_collation();
            if (!parts.value_column_collation) parts.value_column_collation = f.column->collation();
            break;
          }
        }
      }
    }
  }
  const auto* u = e.get_if<Expr::Unary>();
  const bool passes_column = column_position && (e.is<Expr::Parenthesized>() || e.is<Expr::Cast>() ||
                                                 (u && u->op == ast::UnaryOperator::Positive));
  Result<void> out;
  schema::for_each_child(e, [&](const Expr& child) {
    if (out) out = collation_walk(child, tables, symbols, ctx_form, parts, passes_column);
  });
  return out;
}

}  // namespace

Result<CollationParts> get_collseq_parts_from_expr_with_symbols(const Expr& e, const TableReferences* tables,
                                                                const SymbolTable* symbols) {
  CollationParts parts;
  TRY(collation_walk(e, tables, symbols, false, parts));
  return parts;
}

Result<std::optional<CollationSeq>> get_collseq_from_expr_with_symbols(const Expr& e, const TableReferences* tables,
                                                                       const SymbolTable* symbols) {
  CollationParts parts = TRY(get_collseq_parts_from_expr_with_symbols(e, tables, symbols));
  return parts.explicit_collation ? parts.explicit_collation : parts.column_collation;
}

Result<CollationCtx> get_expr_collation_ctx_with_symbols(const Expr& e, const TableReferences* tables,
                                                         const SymbolTable* symbols) {
  CollationParts parts;
  TRY(collation_walk(e, tables, symbols, true, parts));
  if (parts.explicit_collation) return CollationCtx{{*parts.explicit_collation, true}};
  if (parts.column_collation) return CollationCtx{{*parts.column_collation, false}};
  return CollationCtx{};
}

Result<CollationCtx> comparison_operand_collation(const Expr& e, const TableReferences* tables,
                                                  const SymbolTable* symbols) {
  CollationParts parts;
  TRY(collation_walk(e, tables, symbols, false, parts));
  if (parts.explicit_collation) return CollationCtx{{*parts.explicit_collation, true}};
  if (parts.value_column_collation) return CollationCtx{{*parts.value_column_collation, false}};
  return CollationCtx{};
}

std::optional<CollationSeq> explicit_collation(const Expr& e, const Resolver* resolver) {
  if (const auto* c = e.get_if<Expr::Collate>())
    return resolve_collation_name(c->collation.value, resolver ? resolver->symbol_table() : nullptr);
  std::optional<CollationSeq> found;
  schema::for_each_child(e, [&](const Expr& child) {
    if (!found) found = explicit_collation(child, resolver);
  });
  return found;
}

CollationCtx merge_collations(const CollationCtx& left, const CollationCtx& right) {
  if (left && left->second) return left;
  if (right && right->second) return right;
  if (left) return left;
  return right;
}

}  // namespace vantu::core
