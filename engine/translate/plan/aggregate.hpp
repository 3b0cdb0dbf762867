// Aggregate and window resolution: finds the aggregate and window calls of a bound expression,
// records each distinct aggregate once in the plan's aggregate list, attaches each window call to a
// window (a named window of the WINDOW clause, or one made from an inline OVER clause and shared
// between equivalent definitions), and refuses the forms the engine does not support.
//
// Invariants:
//   1. The aggregate list keeps first appearances in order; equivalent calls share one entry.
//   2. Inline windows are found first-match from the start of the windows list; named windows
//      last-match from its end.
// Pure functions over the lists they are given; no state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::plan {

// What a function name with an argument count names.
struct ResolvedFunc {
  enum class Kind : uint8_t { Agg, Window, Scalar };
  Kind kind = Kind::Scalar;
  AggFunc agg = AggFunc::Count;
  std::string name;  // lower case
};
// The built-in function of that name accepting that count; none for an unknown name;
// "wrong number of arguments to function NAME()" for a known name with a wrong count.
Result<std::optional<ResolvedFunc>> resolve_function(std::string_view name, size_t arg_count);

Aggregate aggregate_new(AggFunc func, const std::vector<Expr>& args, const Expr& call, Distinctness distinctness,
                        std::optional<Expr> filter_expr);

// A window from a definition; frames other than the default one are refused.
Result<Window> window_new(std::optional<std::string> name, const parser::ast::Window& def);
// Whether the window and the definition describe the same window (names not compared). A
// definition naming a base window is equivalent to nothing here.
bool window_is_equivalent(const Window& w, const parser::ast::Window& def);
// Whether two windows partition and order alike (names not compared).
bool windows_are_equivalent(const Window& a, const Window& b);
// A definition naming a base window, as in OVER (w ORDER BY x) or WINDOW v AS (w ...): the base's
// PARTITION BY, and its ORDER BY when the definition has none, complete `w`. The definition may add
// neither a PARTITION BY nor an ORDER BY the base already has.
Result<void> window_apply_base(Window& w, const parser::ast::Window& def, const std::vector<Window>& windows);

// Collects the aggregate and window calls of `expr` into the lists. `windows` absent: window calls
// are refused (HAVING). Result: whether the expression contains an aggregate.
Result<bool> resolve_window_and_aggregate_functions(const Expr& expr, const Resolver* resolver,
                                                    std::vector<Aggregate>& aggregates,
                                                    std::vector<Window>* windows);

}  // namespace vantu::core::plan
