// Terms read by position where they stand: a WHERE list, or the conjuncts of one operand of an OR
// term, each of which carries the OR term's ON-clause marker. Constraints and seek definitions
// name terms by position in such a list; reading an operand's conjuncts through pointers into the
// OR term spares copying them.
//
// Invariants:
//   1. A view: the terms outlive it and stay where they are while it is read.
//   2. Positions run from 0 to size() - 1; any other position is a fatal assertion.
// Plain value, no shared state.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/assert.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::plan {

class TermList {
 public:
  // Implicit: every WHERE list reads as a term list.
  TermList(const std::vector<WhereTerm>& where) : where_(where.data()), size_(where.size()) {}
  TermList(std::span<const Expr* const> conjuncts, std::optional<TableInternalId> from_outer_join)
      : conjuncts_(conjuncts.data()), size_(conjuncts.size()), from_outer_join_(from_outer_join) {}

  size_t size() const { return size_; }
  const Expr& expr(size_t i) const {
    VANTU_ASSERT(i < size_, "term {} outside a list of {}", i, size_);
    return where_ ? where_[i].expr : *conjuncts_[i];
  }
  std::optional<TableInternalId> from_outer_join(size_t i) const {
    VANTU_ASSERT(i < size_, "term {} outside a list of {}", i, size_);
    return where_ ? where_[i].from_outer_join : from_outer_join_;
  }

 private:
  const WhereTerm* where_ = nullptr;
  const Expr* const* conjuncts_ = nullptr;
  size_t size_ = 0;
  std::optional<TableInternalId> from_outer_join_;
};

}  // namespace vantu::core::plan
