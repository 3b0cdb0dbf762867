// MATCH rewritten to the full-text function (see match_rewrite.hpp).
#include "engine/translate/optimizer/match_rewrite.hpp"

#include "engine/index_method/index_method.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using namespace plan;

namespace {

std::optional<ast::TableInternalId> table_of(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Column>()) return c->table;
  if (const auto* p = e.get_if<Expr::Parenthesized>(); p && !p->exprs.empty()) return table_of(p->exprs.front());
  return std::nullopt;
}

bool has_fts_index(const JoinedTable& jt, Resolver& resolver) {
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (!bt) return false;
  const auto& indexes = resolver.with_schema(
      jt.database_id, [&](const schema::Schema& s) -> const schema::Schema::IndexList& { return s.indices_of(bt->name); });
  for (const auto& idx : indexes)
    if (idx->index_method && !idx->index_method->definition().backing_btree &&
        idx->index_method->definition().method_name == "fts")
      return true;
  return false;
}

// True when `e` is built only of columns, rowids, constants and parameters joined by binary
// operators (the commonest WHERE terms): such a term holds no MATCH, so it needs no walk.
bool plainly_without_match(const Expr& e) {
  if (e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Literal>() || e.is<Expr::Variable>()) return true;
  if (const auto* b = e.get_if<Expr::Binary>()) return plainly_without_match(*b->lhs) && plainly_without_match(*b->rhs);
  return false;
}

}  // namespace

Result<void> rewrite_match_terms(std::vector<WhereTerm>& where, const TableReferences& tables, Resolver& resolver) {
  bool left = false;
  for (WhereTerm& term : where) {
    if (plainly_without_match(term.expr)) continue;
    TRY(walk_expr_mut(term.expr, [&](Expr& e) -> Result<WalkControl> {
      const auto* like = e.get_if<Expr::Like>();
      if (!like || like->op != ast::LikeOperator::Match) return WalkControl::Continue;
      const std::optional<ast::TableInternalId> id = table_of(*like->lhs);
      const JoinedTable* jt = nullptr;
      if (id)
        for (const JoinedTable& t : tables.joined_tables)
          if (t.internal_id == *id) jt = &t;
      if (!jt || !has_fts_index(*jt, resolver)) {
        left = true;
        return WalkControl::Continue;
      }
      Expr::FunctionCall call;
      call.name.value = "fts_match";
      if (const auto* p = like->lhs->get_if<Expr::Parenthesized>()) call.args = p->exprs;
      else call.args.push_back(*like->lhs);
      call.args.push_back(*like->rhs);
      const bool negated = like->not_;
      Expr rewritten{std::move(call)};
      if (negated) rewritten = Expr{Expr::Unary{ast::UnaryOperator::Not, Box<Expr>(std::move(rewritten))}};
      e = std::move(rewritten);
      return WalkControl::Continue;
    }));
  }
  if (left) return make_error(NerthError::ParseError("unable to use function MATCH in the requested context"));
  return {};
}

}  // namespace vantu::core::optimizer
