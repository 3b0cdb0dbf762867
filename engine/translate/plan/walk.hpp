// The expression walker: one pre-order traversal of an expression tree that every compiler pass
// uses, read-only (walk_expr) or mutable (walk_expr_mut), with a visitor that answers per node.
//
// Invariants:
//   1. The walk is iterative (an explicit work stack), so expression depth never reaches the call
//      stack; up to 16 pending items live inline, more spill to the heap.
//   2. A node is shown to the visitor before its children; each child's whole subtree is walked
//      before the next child. Children are taken from the node as the visitor left it.
//   3. The SELECT of a subquery (EXISTS, IN (SELECT ...), scalar subquery) is never entered; frame
//      bounds are never shown to the visitor, only the expressions they hold.
//   4. A visitor error ends the walk at once and is returned unchanged.
// Pure functions over the tree they are given; no state of their own.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

// The visitor's verdict for one node.
enum class WalkControl : uint8_t { Continue, SkipChildren };

namespace walk_detail {

// One pending work item: an expression or a window frame bound.
template <bool Mut>
struct WalkItem {
  using E = std::conditional_t<Mut, parser::ast::Expr, const parser::ast::Expr>;
  using B = std::conditional_t<Mut, parser::ast::FrameBound, const parser::ast::FrameBound>;
  E* expr = nullptr;
  B* bound = nullptr;
};

// A stack holding 16 items inline (a CASE of a few arms, a call of several arguments, each with
// their pending siblings above them); beyond that it moves to the heap (capacity doubling).
template <class T>
class WalkStack {
 public:
  bool empty() const { return size_ == 0; }
  void push(T item) {
    if (size_ < inline_.size() && heap_.empty()) {
      inline_[size_++] = item;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + size_);
    heap_.push_back(item);
    ++size_;
  }
  T pop() {
    --size_;
    if (!heap_.empty()) {
      T item = heap_.back();
      heap_.pop_back();
      return item;
    }
    return inline_[size_];
  }

 private:
  std::array<T, 16> inline_;
  std::vector<T> heap_;
  size_t size_ = 0;
};

NerthError unreachable_array_or_subscript();

// Pushes the items of a window call's OVER clause in reverse visit order.
template <bool Mut, class O>
void push_over_clause_walk_items(WalkStack<WalkItem<Mut>>& stack, O& over) {
  auto* w = over.template get_if<parser::ast::Over::Window>();
  if (!w) return;
  auto& win = *w->window;
  if (win.frame_clause) {
    if (win.frame_clause->end) stack.push({nullptr, &*win.frame_clause->end});
    stack.push({nullptr, &win.frame_clause->start});
  }
  for (size_t i = win.order_by.size(); i-- > 0;) stack.push({&win.order_by[i].expr, nullptr});
  for (size_t i = win.partition_by.size(); i-- > 0;) stack.push({&win.partition_by[i], nullptr});
}

// Pushes the children of `e` in reverse visit order. Fails only for Array and Subscript.
template <bool Mut, class E>
Result<void> push_children(WalkStack<WalkItem<Mut>>& st, E& e) {
  using namespace parser::ast;
  bool unreachable = false;
  auto push = [&](auto& x) { st.push({&x, nullptr}); };
  std::visit(
      [&](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Between>) {
          push(*n.end), push(*n.start), push(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          push(*n.rhs), push(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          if (n.else_expr) push(**n.else_expr);
          for (size_t i = n.when_then_pairs.size(); i-- > 0;) push(n.when_then_pairs[i].second), push(n.when_then_pairs[i].first);
          if (n.base) push(**n.base);
        } else if constexpr (std::is_same_v<N, Expr::Cast> || std::is_same_v<N, Expr::Collate> ||
                             std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::NotNull> ||
                             std::is_same_v<N, Expr::Unary>) {
          push(*n.expr);
        } else if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          push(*n.base);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
          if (n.filter_over.over_clause) push_over_clause_walk_items<Mut>(st, *n.filter_over.over_clause);
          if (n.filter_over.filter_clause) push(**n.filter_over.filter_clause);
          for (size_t i = n.within_group.size(); i-- > 0;) push(n.within_group[i].expr);
          for (size_t i = n.order_by.size(); i-- > 0;) push(n.order_by[i].expr);
          for (size_t i = n.args.size(); i-- > 0;) push(n.args[i]);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCallStar>) {
          if (n.filter_over.over_clause) push_over_clause_walk_items<Mut>(st, *n.filter_over.over_clause);
          if (n.filter_over.filter_clause) push(**n.filter_over.filter_clause);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          for (size_t i = n.rhs.size(); i-- > 0;) push(n.rhs[i]);
          push(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::InSelect>) {
          push(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::InTable>) {
          for (size_t i = n.args.size(); i-- > 0;) push(n.args[i]);
          push(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          if (n.escape) push(**n.escape);
          push(*n.rhs), push(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::Parenthesized>) {
          for (size_t i = n.exprs.size(); i-- > 0;) push(n.exprs[i]);
        } else if constexpr (std::is_same_v<N, Expr::Raise>) {
          if (n.message) push(**n.message);
        } else if constexpr (std::is_same_v<N, Expr::SubqueryResult>) {
          if (n.lhs) push(**n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::Array> || std::is_same_v<N, Expr::Subscript>) {
          unreachable = true;
        }
      },
      e.node);
  if (unreachable) return std::unexpected(unreachable_array_or_subscript());
  return {};
}

// Kinds that push_children adds nothing for, the usual ones.
inline bool is_leaf(const parser::ast::Expr& e) {
  using parser::ast::Expr;
  return e.is<Expr::Literal>() || e.is<Expr::Column>() || e.is<Expr::Id>() || e.is<Expr::Variable>() ||
         e.is<Expr::Qualified>() || e.is<Expr::DoublyQualified>() || e.is<Expr::RowId>() || e.is<Expr::Register>();
}

// Visits the node; SkipChildren, Continue or the visitor's error.
template <class E, class V>
Result<WalkControl> visit_node(E& e, V& visit) {
  using R = std::invoke_result_t<V&, E&>;
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, WalkControl>) {
    return visit(e);
  } else {
    auto r = visit(e);
    if (!r) return std::unexpected(std::move(r.error()));
    return *r;
  }
}

// Walks what is on the stack to its end.
template <bool Mut, class V>
Result<WalkControl> walk_stack(WalkStack<WalkItem<Mut>>& stack, V& visit) {
  using namespace parser::ast;
  while (!stack.empty()) {
    auto item = stack.pop();
    if (item.bound) {
      if (auto* p = item.bound->template get_if<FrameBound::Preceding>()) stack.push({&p->expr, nullptr});
      else if (auto* f = item.bound->template get_if<FrameBound::Following>()) stack.push({&f->expr, nullptr});
      continue;
    }
    const WalkControl c = TRY(visit_node(*item.expr, visit));
    if (c == WalkControl::SkipChildren) continue;
    TRY(push_children<Mut>(stack, *item.expr));
  }
  return WalkControl::Continue;
}

template <bool Mut, class E, class V>
Result<WalkControl> walk(E& root, V& visit) {
  // A leaf root (most expressions walked are one) is visited with no stack set up; one the visitor
  // replaced by a node with children goes on as the walk below would, from those children.
  if (is_leaf(root)) {
    const WalkControl c = TRY(visit_node(root, visit));
    if (c == WalkControl::SkipChildren || is_leaf(root)) return WalkControl::Continue;
    WalkStack<WalkItem<Mut>> stack;
    TRY(push_children<Mut>(stack, root));
    return walk_stack<Mut>(stack, visit);
  }
  WalkStack<WalkItem<Mut>> stack;
  stack.push({&root, nullptr});
  return walk_stack<Mut>(stack, visit);
}

}  // namespace walk_detail

// Walks `root` and everything below it in pre-order. `visit(const Expr&)` returns WalkControl or
// Result<WalkControl>. Result: Continue, or the first visitor error.
template <class V>
Result<WalkControl> walk_expr(const parser::ast::Expr& root, V&& visit) {
  return walk_detail::walk<false>(root, visit);
}

// The same over a mutable tree: `visit(Expr&)` may replace the node it is given; the walk then
// goes on with the children of the node as the visitor left it.
template <class V>
Result<WalkControl> walk_expr_mut(parser::ast::Expr& root, V&& visit) {
  return walk_detail::walk<true>(root, visit);
}

// Whether a planned subquery (SubqueryResult) with this id occurs in the tree.
bool expr_references_subquery_id(const parser::ast::Expr& expr, parser::ast::TableInternalId subquery_id);
// Whether any planned subquery occurs in the tree (unplanned EXISTS / IN / scalar do not count).
bool expr_references_any_subquery(const parser::ast::Expr& expr);

}  // namespace vantu::core
