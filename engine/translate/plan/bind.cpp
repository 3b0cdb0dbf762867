// Binding through the expression compiler's binder. Until that binder is part of the build, a name
// cannot be bound and is reported as an unknown column.
#include "engine/translate/plan/bind.hpp"

#include "engine/translate/plan/walk.hpp"

namespace vantu::core::plan {

Result<void> bind_expr(Expr& expr, TableReferences*, const std::vector<ResultSetColumn>*, Resolver&, Binding) {
  TRY(walk_expr(expr, [](const Expr& e) -> Result<WalkControl> {
    if (auto* id = e.get_if<Expr::Id>()) return std::unexpected(NerthError::ParseError("no such column: " + id->name.value));
    if (auto* q = e.get_if<Expr::Qualified>())
      return std::unexpected(NerthError::ParseError("no such column: " + q->table.value + "." + q->column.value));
    if (auto* d = e.get_if<Expr::DoublyQualified>())
      return std::unexpected(
          NerthError::ParseError("no such column: " + d->db.value + "." + d->table.value + "." + d->column.value));
    return WalkControl::Continue;
  }));
  return {};
}

}  // namespace vantu::core::plan
