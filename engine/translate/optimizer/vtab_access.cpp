// Virtual-table index selection and the scan operation built from its answer.
#include "engine/translate/optimizer/vtab_access.hpp"

#include <fmt/format.h>

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::optimizer {

namespace {

std::optional<vtab::ConstraintOp> offered_op(ConstraintOp op) {
  switch (op) {
    case ConstraintOp::Eq: return vtab::ConstraintOp::Eq;
    case ConstraintOp::Lt: return vtab::ConstraintOp::Lt;
    case ConstraintOp::Le: return vtab::ConstraintOp::Le;
    case ConstraintOp::Gt: return vtab::ConstraintOp::Gt;
    case ConstraintOp::Ge: return vtab::ConstraintOp::Ge;
    case ConstraintOp::Ne: return vtab::ConstraintOp::Ne;
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::optional<VtabAccess>> vtab_best_index(const plan::JoinedTable& jt, const TableConstraints& tc, size_t t,
                                                  TableMask outer, std::span<const vtab::OrderByInfo> order_by) {
  const auto* vt = std::get_if<1>(&jt.table.node);
  if (!vt || !*vt) return make_error(NerthError::InternalError("virtual-table access on another kind of table"));
  VtabAccess access;
  std::vector<vtab::ConstraintInfo> infos;
  const TableMask self = TableMask{1} << t;
  for (size_t i = 0; i < tc.constraints.size(); ++i) {
    const Constraint& c = tc.constraints[i];
    if (!c.table_col_pos || c.is_rowid || c.expr || c.not_) continue;
    auto op = offered_op(c.op);
    if (!op) continue;
    const bool usable = (c.lhs_mask & self) == 0 && (c.lhs_mask & ~outer) == 0;
    infos.push_back(vtab::ConstraintInfo{static_cast<uint32_t>(*c.table_col_pos), *op, usable, infos.size()});
    access.offered.push_back(i);
  }
  auto answer = TRY((*vt)->table->best_index(infos, order_by));
  if (!answer) return std::optional<VtabAccess>{};
  access.info = std::move(*answer);
  access.order_consumed = !order_by.empty() && access.info.order_by_consumed;
  const auto& usages = access.info.constraint_usages;
  if (usages.size() != infos.size())
    return make_error(NerthError::ExtensionError(fmt::format("Constraint usage count mismatch (expected {}, got {})",
                                                             infos.size(), usages.size())));
  // A module may not hand back a constraint it was told it cannot use.
  for (size_t i = 0; i < usages.size(); ++i)
    if (usages[i].argv_index && !infos[i].usable) return std::optional<VtabAccess>{};
  return std::optional<VtabAccess>(std::move(access));
}

Result<plan::Operation> build_vtab_scan_op(std::vector<plan::WhereTerm>& where, const TableConstraints& tc,
                                           const VtabAccess& access) {
  const auto& usages = access.info.constraint_usages;
  const size_t n = usages.size();
  std::vector<std::optional<Expr>> slots(n);
  size_t filled = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!usages[i].argv_index) continue;
    const uint32_t v = *usages[i].argv_index;
    if (v < 1 || v > n)
      return make_error(NerthError::ExtensionError(fmt::format("argv_index {} is out of valid range [1..{}]", v, n)));
    if (slots[v - 1]) return make_error(NerthError::ExtensionError(fmt::format("duplicate argv_index {}", v)));
    const Constraint& c = tc.constraints.at(access.offered.at(i));
    if (usages[i].omit) where.at(c.where_pos).consumed = true;
    slots[v - 1] = *constraining_expr(c, where).first;
    ++filled;
  }
  plan::Scan::VirtualTable scan;
  for (size_t p = 0; p < filled; ++p) {
    if (!slots[p])
      return make_error(NerthError::ExtensionError(fmt::format(
          "argv_index values must form contiguous sequence starting from 1, missing index {}", p + 1)));
    scan.constraints.push_back(std::move(*slots[p]));
  }
  scan.idx_num = access.info.idx_num;
  scan.idx_str = access.info.idx_str;
  return plan::Operation{plan::Scan{std::move(scan)}};
}

}  // namespace vantu::core::optimizer
