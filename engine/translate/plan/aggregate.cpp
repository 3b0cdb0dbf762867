// Aggregate and window resolution over the expression walker, with the built-in function names
// the planner must recognise (aggregates, window functions, and which scalar calls accept *).
#include "engine/translate/plan/aggregate.hpp"

#include <fmt/format.h>

#include "engine/schema/index.hpp"
#include "engine/translate/builtin_extension_calls.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/symbol_table.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::plan {

namespace ast = parser::ast;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

NerthError parse_error(std::string t) { return NerthError::ParseError(std::move(t)); }

struct AggWord {
  std::string_view name;  // in lower case
  AggFunc func;
  int min_args, max_args;
};

// Aggregates beyond the catalog's function words, and the names of every aggregate.
constexpr AggWord kAggregates[] = {
    {"avg", AggFunc::Avg, 1, 1},
    {"count", AggFunc::Count, 0, 1},
    {"group_concat", AggFunc::GroupConcat, 1, 2},
    {"string_agg", AggFunc::StringAgg, 2, 2},
    {"max", AggFunc::Max, 1, 1},
    {"min", AggFunc::Min, 1, 1},
    {"sum", AggFunc::Sum, 1, 1},
    {"total", AggFunc::Total, 1, 1},
    {"json_group_array", AggFunc::JsonGroupArray, 1, 1},
    {"jsonb_group_array", AggFunc::JsonbGroupArray, 1, 1},
    {"json_group_object", AggFunc::JsonGroupObject, 2, 2},
    {"jsonb_group_object", AggFunc::JsonbGroupObject, 2, 2},
    {"array_agg", AggFunc::ArrayAgg, 1, 1},
    // The median, percentile and standard-deviation aggregates every database registers.
    {"median", AggFunc::External, 1, 1},
    {"percentile", AggFunc::External, 2, 2},
    {"percentile_cont", AggFunc::External, 2, 2},
    {"percentile_disc", AggFunc::External, 2, 2},
    {"stddev", AggFunc::External, 1, 1},
};

bool name_is_known(std::string_view name) {
  for (const auto& a : kAggregates)
    if (eq_ignore_ascii_case(name, a.name)) return true;
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 8, 16, 64})
    if (schema::schema_function_info(name, n).known) return true;
  return false;
}

bool is_aggregate_name(std::string_view lower_name) {
  for (const auto& a : kAggregates)
    if (lower_name == a.name) return true;
  return false;
}

// The scalar functions that accept * in place of their argument list.
bool accepts_star(std::string_view name) {
  for (const char* n : {"changes", "random", "total_changes", "sqlite_version", "vantu_version", "sqlite_source_id",
                        "last_insert_rowid", "pi", "json_object", "jsonb_object"})
    if (eq_ignore_ascii_case(name, n)) return true;
  return false;
}

std::optional<AggFunc> ordered_set_kind(std::string_view lower_name) {
  if (lower_name == "mode") return AggFunc::Mode;
  if (lower_name == "percentile_cont") return AggFunc::PercentileCont;
  if (lower_name == "percentile_disc") return AggFunc::PercentileDisc;
  return std::nullopt;
}

// The frame every window supports: none, or RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW.
bool frame_supported(const ast::Window& def) {
  if (!def.frame_clause) return true;
  const auto& f = *def.frame_clause;
  return f.mode == ast::FrameMode::Range && f.start.is<ast::FrameBound::UnboundedPreceding>() && f.end &&
         f.end->is<ast::FrameBound::CurrentRow>() &&
         (!f.exclude || *f.exclude == ast::FrameExclude::NoOthers);
}

Result<void> add_aggregate_if_not_exists(std::vector<Aggregate>& aggregates, const Expr& call,
                                         const std::vector<Expr>& args, Distinctness distinctness, AggFunc func,
                                         std::optional<Expr> filter) {
  if (distinctness.is_distinct() && args.size() != 1)
    return std::unexpected(parse_error("DISTINCT aggregate functions must have exactly one argument"));
  for (const auto& a : aggregates)
    if (exprs_are_equivalent(a.original_expr, call)) return {};
  aggregates.push_back(aggregate_new(func, args, call, std::move(distinctness), std::move(filter)));
  return {};
}

Result<std::pair<AggFunc, std::vector<Expr>>> build_ordered_set_aggregate(const Expr::FunctionCall& f,
                                                                          std::optional<AggFunc> kind) {
  const std::string& n = f.name.value;
  if (!kind) return std::unexpected(parse_error(fmt::format("WITHIN GROUP is not supported for function {}()", n)));
  if (f.filter_over.over_clause)
    return std::unexpected(parse_error(fmt::format("ordered-set aggregate {}() may not be used as a window function", n)));
  if (f.distinctness)
    return std::unexpected(parse_error(fmt::format("DISTINCT is not supported for ordered-set aggregate {}()", n)));
  if (!f.order_by.empty())
    return std::unexpected(parse_error(fmt::format("{}() does not accept an argument ORDER BY together with WITHIN GROUP", n)));
  if (f.within_group.size() != 1)
    return std::unexpected(parse_error(fmt::format("WITHIN GROUP for {}() must specify exactly one ORDER BY expression", n)));
  const auto& wg = f.within_group[0];
  if ((wg.order && *wg.order == SortOrder::Desc) || wg.nulls)
    return std::unexpected(parse_error("DESC and NULLS ordering inside WITHIN GROUP are not supported yet"));
  size_t want = *kind == AggFunc::Mode ? 0 : 1;
  if (f.args.size() != want)
    return std::unexpected(parse_error(fmt::format("wrong number of arguments to function {}()", n)));
  std::vector<Expr> args{wg.expr};
  for (const auto& a : f.args) args.push_back(a);
  return std::pair{*kind, std::move(args)};
}

Result<void> link_with_window(std::vector<Window>* windows, const Expr& call, const AccumulatorFunc& func,
                              const ast::Over& over, bool has_filter, bool distinct) {
  if (distinct) return std::unexpected(parse_error("DISTINCT is not supported for window functions"));
  if (!func.agg && has_filter)
    return std::unexpected(parse_error("FILTER clause may only be used with aggregate window functions"));
  TRY(expr_vector_size(call));
  std::string fname = func.agg ? agg_func_name(*func.agg) : func.window_func_name;
  if (!windows) return std::unexpected(parse_error(fmt::format("misuse of window function: {}()", fname)));
  Window* w = nullptr;
  if (auto* inline_def = over.get_if<ast::Over::Window>(); inline_def && inline_def->window->base) {
    // OVER (base ...): the named window's PARTITION BY and ORDER BY complete the definition.
    Window built = TRY(window_new(std::nullopt, *inline_def->window));
    TRY(window_apply_base(built, *inline_def->window, *windows));
    for (auto& cand : *windows) {
      if (windows_are_equivalent(cand, built)) {
        w = &cand;
        break;
      }
    }
    if (!w) {
      windows->push_back(std::move(built));
      w = &windows->back();
    }
  } else if (inline_def) {
    for (auto& cand : *windows) {
      if (window_is_equivalent(cand, *inline_def->window)) {
        w = &cand;
        break;
      }
    }
    if (!w) {
      windows->push_back(TRY(window_new(std::nullopt, *inline_def->window)));
      w = &windows->back();
    }
  } else {
    std::string name = lower(over.get_if<ast::Over::Name>()->name.value);
    for (size_t i = windows->size(); i-- > 0;) {
      if ((*windows)[i].name == name) {
        w = &(*windows)[i];
        break;
      }
    }
    if (!w) return std::unexpected(parse_error(fmt::format("no such window: {}", name)));
  }
  bool nondeterministic = false;
  (void)walk_expr(call, [&](const Expr& e) {
    if (auto* f = e.get_if<Expr::FunctionCall>()) {
      auto info = schema::schema_function_info(f->name.value, f->args.size());
      if (info.known && !info.aggregate && !info.window_only &&
          !schema::is_deterministic_schema_function_call(f->name.value, f->args))
        nondeterministic = true;
    }
    return WalkControl::Continue;
  });
  if (!nondeterministic) {
    for (const auto& existing : w->functions)
      if (exprs_are_equivalent(existing.original_expr, call)) return {};
  }
  w->functions.push_back(WindowFunction{func, call, std::nullopt});
  return {};
}

}  // namespace

Result<std::optional<ResolvedFunc>> resolve_function(std::string_view name, size_t arg_count) {
  std::string n = lower(name);
  for (const auto& a : kAggregates) {
    if (n != a.name) continue;
    if (static_cast<int>(arg_count) < a.min_args || static_cast<int>(arg_count) > a.max_args) continue;
    AggFunc f = a.func;
    if (f == AggFunc::Count && arg_count == 0) f = AggFunc::Count0;
    return std::optional<ResolvedFunc>(ResolvedFunc{ResolvedFunc::Kind::Agg, f, std::move(n)});
  }
  auto info = schema::schema_function_info(name, arg_count);
  if (info.known) {
    ResolvedFunc r;
    r.kind = info.window_only ? ResolvedFunc::Kind::Window : ResolvedFunc::Kind::Scalar;
    r.name = std::move(n);
    return std::optional<ResolvedFunc>(std::move(r));
  }
  if (name_is_known(name))
    return std::unexpected(parse_error(fmt::format("wrong number of arguments to function {}()", name)));
  return std::optional<ResolvedFunc>();
}

Aggregate aggregate_new(AggFunc func, const std::vector<Expr>& args, const Expr& call, Distinctness distinctness,
                        std::optional<Expr> filter_expr) {
  std::string name = agg_func_name(func);
  // An extension's aggregate goes by the name it was called with.
  if (func == AggFunc::External)
    if (auto* f = call.get_if<Expr::FunctionCall>()) name = lower(f->name.value);
  Aggregate a{func, std::move(name), args, call, std::move(distinctness), std::move(filter_expr), std::nullopt,
              nullptr};
  return a;
}

Result<Window> window_new(std::optional<std::string> name, const ast::Window& def) {
  if (!frame_supported(def)) return std::unexpected(parse_error("Custom frame specifications are not supported yet"));
  Window w;
  w.name = std::move(name);
  w.partition_by = def.partition_by;
  for (const auto& o : def.order_by) w.order_by.emplace_back(o.expr, o.order.value_or(SortOrder::Asc), o.nulls);
  return w;
}

Result<void> window_apply_base(Window& w, const ast::Window& def, const std::vector<Window>& windows) {
  if (!def.base) return {};
  std::string name = lower(def.base->value);
  const Window* base = nullptr;
  for (size_t i = windows.size(); i-- > 0;)
    if (windows[i].name == name) {
      base = &windows[i];
      break;
    }
  if (!base) return std::unexpected(parse_error(fmt::format("no such window: {}", name)));
  if (!def.partition_by.empty())
    return std::unexpected(parse_error(fmt::format("cannot override PARTITION clause of window: {}", name)));
  if (!def.order_by.empty() && !base->order_by.empty())
    return std::unexpected(parse_error(fmt::format("cannot override ORDER BY clause of window: {}", name)));
  w.partition_by = base->partition_by;
  if (w.order_by.empty()) w.order_by = base->order_by;
  return {};
}

bool windows_are_equivalent(const Window& a, const Window& b) {
  if (a.partition_by.size() != b.partition_by.size() || a.order_by.size() != b.order_by.size()) return false;
  for (size_t i = 0; i < a.partition_by.size(); ++i)
    if (!exprs_are_equivalent(a.partition_by[i], b.partition_by[i])) return false;
  for (size_t i = 0; i < a.order_by.size(); ++i) {
    const auto& [e, order, nulls] = a.order_by[i];
    const auto& [f, order2, nulls2] = b.order_by[i];
    if (!exprs_are_equivalent(e, f) || order != order2 || nulls != nulls2) return false;
  }
  return true;
}

bool window_is_equivalent(const Window& w, const ast::Window& def) {
  if (!frame_supported(def) || def.base) return false;
  if (w.partition_by.size() != def.partition_by.size()) return false;
  for (size_t i = 0; i < w.partition_by.size(); ++i)
    if (!exprs_are_equivalent(w.partition_by[i], def.partition_by[i])) return false;
  if (w.order_by.size() != def.order_by.size()) return false;
  for (size_t i = 0; i < w.order_by.size(); ++i) {
    const auto& [e, order, nulls] = w.order_by[i];
    const auto& d = def.order_by[i];
    if (!exprs_are_equivalent(e, d.expr) || order != d.order.value_or(SortOrder::Asc) || nulls != d.nulls) return false;
  }
  return true;
}

Result<bool> resolve_window_and_aggregate_functions(const Expr& expr, const Resolver* resolver,
                                                    std::vector<Aggregate>& aggregates,
                                                    std::vector<Window>* windows) {
  // A literal calls no function: the walk would visit it alone and find nothing.
  if (expr.is<Expr::Literal>()) return false;
  bool contains_aggregate = false;
  // An aggregate an extension registered on the connection, when the name is not a built-in one.
  auto extension_aggregate = [&](const Expr::FunctionCall& f) -> std::shared_ptr<const functions::ExternalFunc> {
    if (!resolver || !resolver->symbol_table()) return nullptr;
    auto ext = resolver->symbol_table()->resolve_function(f.name.value, f.args.size());
    return ext && ext->is_aggregate && ext->ext ? ext : nullptr;
  };
  TRY(walk_expr(expr, [&](const Expr& e) -> Result<WalkControl> {
    if (auto* s = e.get_if<Expr::FunctionCallStar>()) {
      const auto& over = s->filter_over.over_clause;
      std::optional<Expr> filter;
      if (s->filter_over.filter_clause) filter = **s->filter_over.filter_clause;
      auto r = TRY(resolve_function(s->name.value, 0));
      if (!r) {
        // Star calls of functions the catalog does not know: a scalar that takes no argument may
        // still accept *.
        if (accepts_star(s->name.value)) return WalkControl::Continue;
        return std::unexpected(parse_error(fmt::format("no such function: {}", s->name.value)));
      }
      if (r->kind == ResolvedFunc::Kind::Agg) {
        if (!over) {
          TRY(add_aggregate_if_not_exists(aggregates, e, {}, Distinctness::non_distinct(), r->agg, std::move(filter)));
          contains_aggregate = true;
        } else {
          TRY(link_with_window(windows, e, AccumulatorFunc{r->agg, {}}, *over, filter.has_value(), false));
        }
        return WalkControl::SkipChildren;
      }
      if (r->kind == ResolvedFunc::Kind::Window) {
        if (!over) return std::unexpected(parse_error(fmt::format("misuse of window function: {}()", r->name)));
        TRY(link_with_window(windows, e, AccumulatorFunc{std::nullopt, r->name}, *over, filter.has_value(), false));
        return WalkControl::SkipChildren;
      }
      if (over)
        return std::unexpected(parse_error(fmt::format("{} may not be used as a window function", s->name.value)));
      if (accepts_star(s->name.value)) return WalkControl::Continue;
      return std::unexpected(parse_error(fmt::format("wrong number of arguments to function {}()", s->name.value)));
    }
    auto* f = e.get_if<Expr::FunctionCall>();
    if (!f) return WalkControl::Continue;
    const auto& over = f->filter_over.over_clause;
    std::optional<Expr> filter;
    if (f->filter_over.filter_clause) filter = **f->filter_over.filter_clause;
    std::string lname = lower(f->name.value);
    auto os_kind = ordered_set_kind(lname);
    if (!f->within_group.empty()) {
      auto [func, args] = TRY(build_ordered_set_aggregate(*f, os_kind));
      TRY(add_aggregate_if_not_exists(aggregates, e, args, Distinctness::non_distinct(), func, std::move(filter)));
      contains_aggregate = true;
      return WalkControl::SkipChildren;
    }
    if (lname == "mode") return std::unexpected(parse_error("mode() requires a WITHIN GROUP (ORDER BY ...) clause"));
    if (!f->order_by.empty())
      return std::unexpected(parse_error("ORDER BY clause is not supported yet in aggregate functions"));
    bool distinct = f->distinctness && *f->distinctness == ast::Distinctness::Distinct;
    if (distinct && f->args.size() != 1 && is_aggregate_name(lname))
      return std::unexpected(parse_error("DISTINCT aggregate functions must have exactly one argument"));
    // A built-in extension function an extension removed is unknown; one it replaced is the
    // extension's (an aggregate of its own, or a scalar compiled as a call).
    const BuiltinExtensionCall builtin = builtin_extension_call(resolver ? resolver->symbol_table() : nullptr, lname);
    if (builtin.kind == BuiltinExtensionCall::Kind::Removed)
      return std::unexpected(parse_error(fmt::format("no such function: {}", f->name.value)));
    std::optional<ResolvedFunc> r;
    if (builtin.kind == BuiltinExtensionCall::Kind::Engine) r = TRY(resolve_function(f->name.value, f->args.size()));
    if (!r) {
      auto ext = extension_aggregate(*f);
      if (!ext) return WalkControl::Continue;
      // The extension interface offers no running value or inverse step for a window.
      if (over)
        return std::unexpected(
            parse_error(fmt::format("extension aggregate {}() may not be used as a window function", lname)));
      if (distinct && f->args.size() != 1)
        return std::unexpected(parse_error("DISTINCT aggregate functions must have exactly one argument"));
      for (const auto& a : aggregates)
        if (exprs_are_equivalent(a.original_expr, e)) return WalkControl::SkipChildren;
      Aggregate a = aggregate_new(AggFunc::External, f->args, e,
                                  distinct ? Distinctness::distinct() : Distinctness::non_distinct(), std::move(filter));
      a.external = std::move(ext);
      aggregates.push_back(std::move(a));
      contains_aggregate = true;
      return WalkControl::SkipChildren;
    }
    if (r->kind == ResolvedFunc::Kind::Agg) {
      if (!over) {
        TRY(add_aggregate_if_not_exists(aggregates, e, f->args,
                                        distinct ? Distinctness::distinct() : Distinctness::non_distinct(), r->agg,
                                        std::move(filter)));
        contains_aggregate = true;
      } else {
        TRY(link_with_window(windows, e, AccumulatorFunc{r->agg, {}}, *over, filter.has_value(), distinct));
      }
      return WalkControl::SkipChildren;
    }
    if (r->kind == ResolvedFunc::Kind::Window) {
      if (!over) return std::unexpected(parse_error(fmt::format("misuse of window function: {}()", r->name)));
      TRY(link_with_window(windows, e, AccumulatorFunc{std::nullopt, r->name}, *over, filter.has_value(), distinct));
      return WalkControl::SkipChildren;
    }
    if (over)
      return std::unexpected(parse_error(fmt::format("{} may not be used as a window function", f->name.value)));
    return WalkControl::Continue;
  }));
  return contains_aggregate;
}

}  // namespace vantu::core::plan
