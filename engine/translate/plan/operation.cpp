// The helpers on access operations: the index an operation reads, the operands of a hash-join key
// and the affinity text of a synthesized seek.
#include "engine/translate/plan/operation.hpp"

#include "engine/assert.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::plan {

IndexRef Operation::index() const {
  if (auto* s = get_if<Scan>()) {
    if (auto* b = s->get_if<Scan::BTreeTable>()) return b->index;
    return nullptr;
  }
  if (auto* s = get_if<Search>()) {
    if (auto* k = s->get_if<Search::Seek>()) return k->index;
    if (auto* k = s->get_if<Search::InSeek>()) return k->index;
    return nullptr;
  }
  if (auto* q = get_if<IndexMethodQuery>()) return q->index;
  return nullptr;
}

namespace {

const Expr& strip_parens(const Expr& e) {
  const Expr* cur = &e;
  while (auto* p = cur->get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &p->exprs[0];
  }
  return *cur;
}

bool is_single_value(const Expr& e) {
  const Expr& s = strip_parens(e);
  if (auto* p = s.get_if<Expr::Parenthesized>()) return p->exprs.size() <= 1;
  return true;
}

// (build, probe) operands of a hash-join key's term.
std::pair<const Expr*, const Expr*> key_operands(const HashJoinKey& key, const std::vector<WhereTerm>& where) {
  using parser::ast::Operator;
  const Expr& e = strip_parens(where.at(key.where_clause_idx).expr);
  const Expr* lhs = nullptr;
  const Expr* rhs = nullptr;
  if (auto* b = e.get_if<Expr::Binary>()) {
    switch (b->op) {
      case Operator::Equals: case Operator::NotEquals: case Operator::Less: case Operator::LessEquals:
      case Operator::Greater: case Operator::GreaterEquals: case Operator::Is: case Operator::IsNot:
        if (is_single_value(*b->lhs) && is_single_value(*b->rhs)) lhs = b->lhs.get(), rhs = b->rhs.get();
        break;
      default:
        break;
    }
  } else if (auto* l = e.get_if<Expr::Like>()) {
    lhs = l->lhs.get(), rhs = l->rhs.get();
  }
  VANTU_ASSERT(lhs && rhs, "HashJoinKey: expected a valid binary expression");
  if (key.build_side == BinaryExprSide::Lhs) return {lhs, rhs};
  return {rhs, lhs};
}

}  // namespace

const Expr& HashJoinKey::get_build_expr(const std::vector<WhereTerm>& where_clause) const {
  return *key_operands(*this, where_clause).first;
}

const Expr& HashJoinKey::get_probe_expr(const std::vector<WhereTerm>& where_clause) const {
  return *key_operands(*this, where_clause).second;
}

std::shared_ptr<const std::string> synthesized_seek_affinity_str(const schema::Index& index, const SeekDef& seek_def) {
  std::string s;
  for (const auto& c : seek_def.prefix) s.push_back(affinity_char(key_affinity(c.affinity.value_or(Affinity::Blob))));
  if (seek_def.start.last_component.is<SeekKeyComponent::Expr>()) {
    s.push_back(affinity_char(key_affinity(seek_def.start.affinity)));
  } else if (seek_def.start.last_component.is<SeekKeyComponent::Null>()) {
    s.push_back(affinity_char(Affinity::Blob));
  }
  size_t key_len = index.columns.size() + (index.has_rowid ? 1 : 0);
  while (s.size() < key_len) s.push_back('A');
  if (s.find_first_not_of('A') == std::string::npos) return nullptr;
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace vantu::core::plan
