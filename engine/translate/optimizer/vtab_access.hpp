// Access to a virtual table: the WHERE constraints on its columns are offered to the table's
// index selection, and its answer (which constraints become filter arguments, in which order,
// and which the table enforces itself) becomes the table's scan operation.
//
// Invariants:
//   1. A constraint is offered as usable only when its value reads no table other than those in
//      outer loops (and never the virtual table itself).
//   2. Filter arguments form the sequence 1..k without gaps or repeats; any other answer is an
//      ExtensionError and the statement fails.
//   3. ORDER BY terms are offered only when the table is the outermost loop and every term is a
//      plain column of it under the default collation and NULLS order, so that an order the
//      table consumes is the order of the whole result.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/ext/vtab.hpp"
#include "engine/translate/optimizer/constraints.hpp"

namespace vantu::core::optimizer {

// A virtual table's plan at one place in the join order.
struct VtabAccess {
  vtab::IndexInfo info;
  // Per offered constraint: its position in the table's constraint list.
  std::vector<size_t> offered;
  // The table delivers its rows in the ORDER BY terms it was offered.
  bool order_consumed = false;
};

// Asks the virtual table `jt` (FROM position `t`) for its plan with the tables of `outer` read
// before it, offering the ORDER BY terms `order_by` (all on this table's columns). None: the table
// has no plan at this place (it needs a value not yet available).
Result<std::optional<VtabAccess>> vtab_best_index(const plan::JoinedTable& jt, const TableConstraints& tc, size_t t,
                                                  TableMask outer, std::span<const vtab::OrderByInfo> order_by = {});

// The scan operation of a chosen plan. Marks the WHERE terms the table enforces as consumed.
Result<plan::Operation> build_vtab_scan_op(std::vector<plan::WhereTerm>& where, const TableConstraints& tc,
                                           const VtabAccess& access);

}  // namespace vantu::core::optimizer
