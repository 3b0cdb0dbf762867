// Resolver: database resolution, schema access and the expression register cache (see resolver.hpp).
#include "engine/translate/resolver.hpp"

#include <algorithm>
#include <array>
#include <new>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/schema/expr_walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core {

namespace ast = parser::ast;

namespace {

std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace

Resolver::Resolver(const schema::Schema& schema, const ConnectionDatabases* databases, const SymbolTable* syms,
                   bool custom_types_enabled_, bool reject_double_quoted_strings_)
    // The foreign-key action guard stays empty (and unallocated) until an action needs it.
    : custom_types_enabled(custom_types_enabled_),
      reject_double_quoted_strings(reject_double_quoted_strings_),
      has_temp_database(databases != nullptr && databases->has_temp_database()),
      schema_(&schema),
      databases_(databases),
      syms_(syms) {}

namespace {

// What a fork takes over from its parent beyond the settings: the caches (with `keep_cache`), the
// trigger scope and the subquery results. Most statements have none of them (no subquery, no
// trigger, no expression cached yet), so the fork tests for them in one place and copies them out
// of line.
bool has_carried_state(const Resolver& from, bool keep_cache) {
  return (keep_cache && (!from.expr_to_reg_cache.empty() || !from.register_affinities.empty() ||
                         !from.register_collations.empty())) ||
         from.trigger_scope || !from.subquery_result_affinities.empty() || !from.subquery_array_results.empty();
}

[[gnu::noinline]] void copy_carried_state(Resolver& to, const Resolver& from, bool keep_cache) {
  if (keep_cache) {
    to.expr_to_reg_cache = from.expr_to_reg_cache;
    to.register_affinities = from.register_affinities;
    to.register_collations = from.register_collations;
  }
  to.trigger_scope = from.trigger_scope;
  to.subquery_result_affinities = from.subquery_result_affinities;
  to.subquery_array_results = from.subquery_array_results;
}

}  // namespace

Resolver::Resolver(const Resolver& from, bool keep_cache)
    : expr_to_reg_cache_enabled(keep_cache && from.expr_to_reg_cache_enabled),
      fk_action_stack(from.fk_action_stack),
      custom_types_enabled(from.custom_types_enabled),
      reject_double_quoted_strings(from.reject_double_quoted_strings),
      has_temp_database(from.has_temp_database),
      schema_(from.schema_),
      databases_(from.databases_),
      syms_(from.syms_) {
  if (has_carried_state(from, keep_cache)) copy_carried_state(*this, from, keep_cache);
}

Resolver Resolver::fork() const { return Resolver(*this, false); }
Resolver Resolver::fork_with_expr_cache() const { return Resolver(*this, true); }

std::shared_ptr<const schema::Schema> Resolver::cached_non_main_schema(size_t id) const {
  if (auto it = non_main_schema_cache_.find(id); it != non_main_schema_cache_.end()) return it->second;
  std::shared_ptr<const schema::Schema> found;
  if (id == TEMP_DB_ID) {
    if (databases_ != nullptr) found = databases_->temp_schema();
    if (!found) {
      auto empty = schema::Schema::with_options(custom_types_enabled);
      VANTU_ASSERT(empty.has_value(), "built-in type definitions are malformed");
      found = std::make_shared<const schema::Schema>(std::move(*empty));
    }
  } else {
    if (databases_ != nullptr) found = databases_->connection_schema(id);
    if (!found && databases_ != nullptr) found = databases_->attached_schema(id);
    VANTU_ASSERT(found != nullptr, "Database ID should be valid after resolve_database_id");
  }
  non_main_schema_cache_.emplace(id, found);
  return found;
}

Result<size_t> Resolver::resolve_database_id(const ast::QualifiedName& name) const {
  size_t id = MAIN_DB_ID;
  if (!name.db_name) {
    if (trigger_scope && trigger_scope->second != TEMP_DB_ID) id = trigger_scope->second;
  } else {
    std::string folded = fold_ascii(name.db_name->value);
    if (folded == "main") {
      id = MAIN_DB_ID;
    } else if (folded == "temp") {
      id = TEMP_DB_ID;
    } else if (auto db = get_attached_database(folded)) {
      id = db->id;
    } else {
      return make_error(NerthError::InvalidArgument(fmt::format("no such database: {}", folded)));
    }
  }
  if (trigger_scope && trigger_scope->second != TEMP_DB_ID && id != trigger_scope->second) {
    std::string_view written = name.db_name ? std::string_view(name.db_name->value) : std::string_view("main");
    return make_error(NerthError::ParseError(
        fmt::format("trigger {} cannot reference objects in database {}", trigger_scope->first, written)));
  }
  return id;
}

bool schema_has_table_like_object(const schema::Schema& schema, std::string_view name) {
  return schema.tables.contains(schema::Schema::table_lookup_name(name)) || schema.get_view(name) != nullptr;
}

bool schema_has_index(const schema::Schema& schema, std::string_view name) {
  for (const auto& [table, list] : schema.indexes)
    for (const auto& idx : list)
      if (eq_ignore_ascii_case(idx->name, name)) return true;
  return false;
}

Result<size_t> Resolver::resolve_existing_table_database_id(std::string_view name) const {
  if (trigger_scope && trigger_scope->second != TEMP_DB_ID) return trigger_scope->second;
  if (!trigger_scope) {
    if (eq_ignore_ascii_case(name, "sqlite_schema") || eq_ignore_ascii_case(name, "sqlite_master")) return MAIN_DB_ID;
    if (eq_ignore_ascii_case(name, "sqlite_temp_schema") || eq_ignore_ascii_case(name, "sqlite_temp_master"))
      return TEMP_DB_ID;
  }
  return resolve_unqualified_existing_database_id(name, schema_has_table_like_object);
}

Result<size_t> Resolver::resolve_existing_index_database_id(const ast::QualifiedName& name) const {
  if (name.db_name) return resolve_database_id(name);
  return resolve_unqualified_existing_database_id(fold_ascii(name.name.value), schema_has_index);
}

Result<size_t> Resolver::resolve_unqualified_existing_database_id(
    std::string_view name, const std::function<bool(const schema::Schema&, std::string_view)>& pred) const {
  // With main the only database the search ends there whatever `pred` answers: no lookup.
  if (!has_temp_database && (databases_ == nullptr || databases_->attached_database_ids().empty())) return MAIN_DB_ID;
  if (has_temp_database && with_schema(TEMP_DB_ID, [&](const schema::Schema& s) { return pred(s, name); }))
    return TEMP_DB_ID;
  if (pred(*schema_, name)) return MAIN_DB_ID;
  BitSet attached = TRY(attached_database_ids_in_search_order());
  for (size_t id : attached.members())
    if (with_schema(id, [&](const schema::Schema& s) { return pred(s, name); })) return id;
  return MAIN_DB_ID;
}

Result<BitSet> Resolver::attached_database_ids_in_search_order() const {
  BitSet set;
  if (databases_ == nullptr) return set;
  try {
    for (size_t id : databases_->attached_database_ids()) set.insert(id);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  return set;
}

std::optional<AttachedDatabaseRef> Resolver::get_attached_database(std::string_view name) const {
  if (databases_ == nullptr) return std::nullopt;
  return databases_->attached_database(name);
}

std::optional<std::string> Resolver::get_database_name_by_index(size_t id) const {
  if (id == MAIN_DB_ID) return "main";
  if (id == TEMP_DB_ID) return "temp";
  if (databases_ == nullptr) return std::nullopt;
  return databases_->attached_database_name(id);
}

Result<CollationSeq> Resolver::resolve_collation(std::string_view name) const {
  if (syms_ != nullptr)
    if (auto c = syms_->resolve_collation(name)) return *c;
  return CollationSeq::new_(name);
}

// ---- expression register cache ----

void Resolver::cache_expr_reg(ast::Expr expr, uint32_t reg, bool needs_decode,
                              std::optional<std::pair<CollationSeq, bool>> collation_ctx) {
  expr_to_reg_cache.push_back(CachedExprReg{std::move(expr), reg, collation_ctx, needs_decode});
}

void Resolver::cache_aggregate_reg(ast::Expr call, uint32_t reg) {
  expr_to_reg_cache.push_back(CachedExprReg{std::move(call), reg, std::nullopt, false, true});
}

std::optional<CachedExprHit> Resolver::resolve_cached_expr_reg(const ast::Expr& expr) const {
  if (!expr_to_reg_cache_enabled) return std::nullopt;
  for (auto it = expr_to_reg_cache.rbegin(); it != expr_to_reg_cache.rend(); ++it)
    if (cached_expr_matches(it->expr, expr, it->aggregate_call))
      return CachedExprHit{it->reg, it->needs_decode, it->collation_ctx};
  return std::nullopt;
}

namespace {

// Functions whose result may differ between two calls with the same arguments, or that read or
// change state outside their arguments.
constexpr std::array<std::string_view, 13> kVolatileFunctions = {
    "random", "randomblob", "changes", "total_changes", "last_insert_rowid", "nextval", "currval",
    "setval", "uuid4", "uuid7", "gen_random_uuid", "sqlite_offset", "uuid4_str"};

bool is_volatile_call(const ast::Name& name) {
  for (auto f : kVolatileFunctions)
    if (eq_ignore_ascii_case(name.value, f)) return true;
  return false;
}

// Holds a bind parameter or a call of a volatile function (subqueries included).
bool has_volatile_part(const ast::Expr& e) {
  bool found = false;
  schema::walk_expr(e, [&](const ast::Expr& n) {
    if (found) return false;
    if (n.is<ast::Expr::Variable>()) found = true;
    if (auto* f = n.get_if<ast::Expr::FunctionCall>(); f && is_volatile_call(f->name)) found = true;
    if (auto* f = n.get_if<ast::Expr::FunctionCallStar>(); f && is_volatile_call(f->name)) found = true;
    // A subquery may hold anything; it is never judged equivalent.
    if (n.is<ast::Expr::Subquery>() || n.is<ast::Expr::Exists>() || n.is<ast::Expr::InSelect>()) found = true;
    return !found;
  });
  return found;
}

bool has_node(const ast::Expr& e, bool (*pred)(const ast::Expr&)) {
  bool found = false;
  schema::walk_expr(e, [&](const ast::Expr& n) {
    if (found) return false;
    found = pred(n);
    return !found;
  });
  return found;
}

bool is_collate(const ast::Expr& n) { return n.is<ast::Expr::Collate>(); }
bool is_column_ref(const ast::Expr& n) {
  return n.is<ast::Expr::Column>() || n.is<ast::Expr::RowId>() || n.is<ast::Expr::Id>() ||
         n.is<ast::Expr::Qualified>() || n.is<ast::Expr::DoublyQualified>();
}

const ast::Expr& resolver_strip_parens(const ast::Expr& e) {
  const ast::Expr* p = &e;
  while (auto* par = p->get_if<ast::Expr::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    p = &par->exprs[0];
  }
  return *p;
}

bool is_commutative(ast::Operator op) {
  switch (op) {
    case ast::Operator::Add:
    case ast::Operator::Multiply:
    case ast::Operator::BitwiseAnd:
    case ast::Operator::BitwiseOr:
    case ast::Operator::Equals:
    case ast::Operator::NotEquals:
    case ast::Operator::Is:
    case ast::Operator::IsNot:
    case ast::Operator::And:
    case ast::Operator::Or: return true;
    default: return false;
  }
}

bool equivalent(const ast::Expr& a0, const ast::Expr& b0) {
  const ast::Expr& a = resolver_strip_parens(a0);
  const ast::Expr& b = resolver_strip_parens(b0);
  if (a.node.index() != b.node.index()) return false;
  if (auto* x = a.get_if<ast::Expr::Binary>()) {
    auto* y = b.get_if<ast::Expr::Binary>();
    if (x->op != y->op) return false;
    if (equivalent(*x->lhs, *y->lhs) && equivalent(*x->rhs, *y->rhs)) return true;
    if (!is_commutative(x->op)) return false;
    // Swapping operands changes which collation wins when either side names one, or when both
    // sides read columns (whose declared collations may differ).
    if (has_node(*x->lhs, is_collate) || has_node(*x->rhs, is_collate) || has_node(*y->lhs, is_collate) ||
        has_node(*y->rhs, is_collate))
      return false;
    if (has_node(*x->lhs, is_column_ref) && has_node(*x->rhs, is_column_ref)) return false;
    return equivalent(*x->lhs, *y->rhs) && equivalent(*x->rhs, *y->lhs);
  }
  // Names compare as SQL compares identifiers: ASCII case folded.
  if (auto* x = a.get_if<ast::Expr::Id>()) return x->name.eq_ignore_ascii_case(b.get_if<ast::Expr::Id>()->name);
  if (auto* x = a.get_if<ast::Expr::Qualified>()) {
    auto* y = b.get_if<ast::Expr::Qualified>();
    return x->table.eq_ignore_ascii_case(y->table) && x->column.eq_ignore_ascii_case(y->column);
  }
  if (auto* x = a.get_if<ast::Expr::Unary>()) {
    auto* y = b.get_if<ast::Expr::Unary>();
    return x->op == y->op && equivalent(*x->expr, *y->expr);
  }
  if (auto* x = a.get_if<ast::Expr::FunctionCall>()) {
    auto* y = b.get_if<ast::Expr::FunctionCall>();
    if (!x->name.eq_ignore_ascii_case(y->name) || x->distinctness != y->distinctness ||
        x->args.size() != y->args.size() || x->order_by != y->order_by || x->within_group != y->within_group ||
        x->filter_over != y->filter_over)
      return false;
    for (size_t i = 0; i < x->args.size(); ++i)
      if (!equivalent(x->args[i], y->args[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

bool cached_expr_matches(const ast::Expr& a, const ast::Expr& b, bool aggregate_call) {
  if (!aggregate_call && (has_volatile_part(a) || has_volatile_part(b))) return false;
  return equivalent(a, b);
}

}  // namespace vantu::core
