// Binding through the expression compiler's binder.
#include "engine/translate/plan/bind.hpp"

#include "engine/translate/binding.hpp"

namespace vantu::core::plan {

Result<void> bind_expr(Expr& expr, TableReferences* tables, const std::vector<ResultSetColumn>* result_columns,
                       Resolver& resolver, Binding behavior) {
  // A literal names nothing: the walk would visit it alone and leave it as it is.
  if (expr.is<Expr::Literal>()) return {};
  std::optional<std::span<const ResultSetColumn>> cols;
  if (result_columns) cols = std::span<const ResultSetColumn>(*result_columns);
  TRY(bind_and_rewrite_expr(expr, tables, cols, resolver, static_cast<BindingBehavior>(behavior)));
  return {};
}

}  // namespace vantu::core::plan
