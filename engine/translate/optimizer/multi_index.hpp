// Reading one table through several indexes at once. A union answers a WHERE term x OR y OR z
// whose every operand can seek on its own (an index, the rowid, or an IN list): the rowids each
// operand finds are gathered into a row set that drops duplicates, and each row is read once. An
// intersection answers several comparisons of one table's columns with constants that no single
// index can apply together: each comparison seeks its own index, and only the rowids every seek
// found are read.
//
// Invariants:
//   1. The constraints of a union branch are built over the branch's own conjuncts: their WHERE
//      positions index the operand of `or_operands` of the OR term, never the statement's WHERE
//      list. The conjuncts are read where they stand in the term, never copied.
//   2. A branch guarantees the conjuncts its seek uses; the others are tested per branch (before
//      the seek when they read only outer tables, after it otherwise), never dropped.
//   3. Only terms that may filter the table take part: on the right of an outer join, its own ON
//      terms; elsewhere, WHERE terms and ON terms of inner joins.
// Working data of one optimizer pass; single compilation.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/translate/optimizer/join.hpp"

namespace vantu::core::optimizer {

// The operands of an OR term, each as the list of its conjuncts (parentheses removed), carrying the
// term's ON-clause marker: pointers into the term, which must outlive them and stay in place.
struct OrOperands {
  std::vector<const Expr*> conjuncts;  // operand after operand
  std::vector<uint32_t> ends;          // per operand: one past its last conjunct
  std::optional<parser::ast::TableInternalId> from_outer_join;
  size_t size() const { return ends.size(); }
  size_t begin(size_t j) const { return j == 0 ? 0 : ends[j - 1]; }
  plan::TermList operand(size_t j) const {
    return plan::TermList(std::span<const Expr* const>(conjuncts).subspan(begin(j), ends[j] - begin(j)),
                          from_outer_join);
  }
};
OrOperands or_operands(const plan::WhereTerm& term);

struct MultiIndexBranchPlan {
  IndexRef index;       // absent: the rowid
  bool in_seek = false;
  // The branch's constraints (a union branch shares its operand's, built once per OR term); a seek
  // uses `refs`, an IN seek the constraint `in_constraint`.
  std::shared_ptr<const std::vector<Constraint>> constraints;
  std::vector<RangeConstraintRef> refs;
  size_t in_constraint = 0;
  double cost = 0;
  double rows = 1;  // after the branch's own post-filters
  std::optional<plan::UnionBranchPrePostFilters> residuals;  // union branches only
};

struct MultiIndexAccess {
  std::vector<MultiIndexBranchPlan> branches;
  size_t where_term_idx = 0;  // the OR term; the first AND term of an intersection
  bool intersection = false;
  std::vector<size_t> additional_terms;  // intersection: the other branches' terms, ascending
  // Union: the OR term's operands as `or_operands` gives them, kept from the search so the chosen
  // scan's seeks are built without splitting the term again.
  std::shared_ptr<const OrOperands> operands;
};

// The OR terms of the WHERE list that read table `t` alone, with the fraction of its rows each
// keeps (as a filter, estimated per operand).
std::vector<std::pair<size_t, double>> single_table_or_terms(const JoinSearch& s, size_t t);

// A union over the first OR term whose branches cost less than `to_beat` for table `t`.
Result<std::optional<AccessMethod>> consider_multi_index_union(const JoinSearch& s, size_t t, TableMask outer,
                                                              double input_rows, double to_beat);
// An intersection of comparisons with constants, one per index, when cheaper than `to_beat`.
Result<std::optional<AccessMethod>> consider_multi_index_intersection(const JoinSearch& s, size_t t,
                                                                     TableMask outer, double input_rows,
                                                                     double to_beat);

// The plan operation of a chosen multi-index access.
Result<plan::Operation> build_multi_index_op(const MultiIndexAccess& m, const plan::JoinedTable& jt,
                                             const std::vector<plan::WhereTerm>& where,
                                             const plan::TableReferences& tables, Resolver& resolver);

}  // namespace vantu::core::optimizer
