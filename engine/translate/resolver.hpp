// Resolver: how one statement's compilation finds databases and schema objects by name.
//
// Databases are numbered: 0 main, 1 temp, 2 and up the attached databases (numbered by the
// connection). The resolver answers which database a qualified or unqualified name refers to, hands
// out the schema snapshot of each database, resolves collation names, and carries the per-program
// state expression compilation keeps beside it (expression register cache, register affinities and
// collations, trigger scope).
//
// Invariants:
//   1. Within one resolver every database other than main is read from one snapshot: the first one
//      fetched is kept in non_main_schema_cache and never refreshed.
//   2. A lookup in temp when the connection has no temp database sees an empty schema made for
//      this resolver; no lookup creates a temp database.
//   3. Whether unqualified names are searched in temp first is fixed when the resolver is made.
//   4. Forks share the foreign-key action stack of their origin and start with an empty, disabled
//      expression cache and empty register maps.
// Owned by the one thread compiling a statement; never shared between threads. The connection's
// databases are read through ConnectionDatabases, whose implementation takes its own locks for the
// length of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/collate.hpp"
#include "engine/translate/symbol_table.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/vdbe/program.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

inline constexpr size_t MAIN_DB_ID = 0;
inline constexpr size_t TEMP_DB_ID = 1;

// An attached database as the connection's catalog lists it: its id and the connection's handle to
// the database (opaque here; the connection knows its type).
struct AttachedDatabaseRef {
  size_t id = 0;
  std::shared_ptr<void> database;
};

// The connection's databases other than main, as the compiler reads them. The connection implements
// it over its temp database, its own schemas of attached databases and its attached-database
// catalog; each call takes the lock it needs for its own length only.
class ConnectionDatabases {
 public:
  virtual ~ConnectionDatabases() = default;
  // Whether the connection has a temp database now.
  virtual bool has_temp_database() const = 0;
  // The current schema of the temp database; null when there is none.
  virtual std::shared_ptr<const schema::Schema> temp_schema() const = 0;
  // The connection's own schema of an attached database (it takes precedence over the database's
  // shared one); null when it has none for that id.
  virtual std::shared_ptr<const schema::Schema> connection_schema(size_t id) const = 0;
  // The current shared schema of the attached database registered under `id`; null when no
  // database is registered under it.
  virtual std::shared_ptr<const schema::Schema> attached_schema(size_t id) const = 0;
  // The attached database registered under exactly `name` (callers fold it first).
  virtual std::optional<AttachedDatabaseRef> attached_database(std::string_view name) const = 0;
  // The ids of the attached databases.
  virtual std::vector<size_t> attached_database_ids() const = 0;
  // The name registered for an attached database id.
  virtual std::optional<std::string> attached_database_name(size_t id) const = 0;
};

// A connection without temp or attached databases.
class NoConnectionDatabases final : public ConnectionDatabases {
 public:
  bool has_temp_database() const override { return false; }
  std::shared_ptr<const schema::Schema> temp_schema() const override { return nullptr; }
  std::shared_ptr<const schema::Schema> connection_schema(size_t) const override { return nullptr; }
  std::shared_ptr<const schema::Schema> attached_schema(size_t) const override { return nullptr; }
  std::optional<AttachedDatabaseRef> attached_database(std::string_view) const override { return std::nullopt; }
  std::vector<size_t> attached_database_ids() const override { return {}; }
  std::optional<std::string> attached_database_name(size_t) const override { return std::nullopt; }
};

// One entry of the recursion guard of foreign-key action sub-programs.
struct FkActionCompileStackEntry {
  size_t database_id = 0;
  std::string table_name;  // the child table the action writes
  std::string action;      // what the action does, as the guard compares it
  bool operator==(const FkActionCompileStackEntry&) const = default;
};

// One entry of the expression register cache: an expression whose value sits in `reg`.
struct CachedExprReg {
  parser::ast::Expr expr;
  uint32_t reg = 0;
  // The collation the expression carries, with whether it was explicit (the builder's form).
  std::optional<std::pair<CollationSeq, bool>> collation_ctx;
  // The register holds the stored form of a column value still to be decoded.
  bool needs_decode = false;
  // The value of an aggregate call for the current group: within one group a call has one value,
  // so an equal call matches it even when its arguments are volatile (count(random())).
  bool aggregate_call = false;
};

struct CachedExprHit {
  uint32_t reg = 0;
  bool needs_decode = false;
  std::optional<std::pair<CollationSeq, bool>> collation_ctx;
};

class Resolver {
 public:
  // `databases` and `syms` may be null: no temp or attached databases, no extension symbols.
  Resolver(const schema::Schema& schema, const ConnectionDatabases* databases, const SymbolTable* syms,
           bool custom_types_enabled, bool reject_double_quoted_strings);

  Resolver(Resolver&&) = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // A resolver for a nested compilation: same database context, flags, trigger scope and shared
  // foreign-key action stack; empty disabled cache, empty register maps, empty schema cache.
  Resolver fork() const;
  // As fork, but keeping a copy of the expression cache, its enabled flag and the register maps.
  Resolver fork_with_expr_cache() const;

  // ---- schemas ----
  const schema::Schema& main_schema() const { return *schema_; }
  // Runs `fn` on the schema of database `id` and returns its result unchanged.
  template <class Fn>
  auto with_schema(size_t id, Fn&& fn) const -> decltype(fn(std::declval<const schema::Schema&>())) {
    if (id == MAIN_DB_ID) return fn(*schema_);
    std::shared_ptr<const schema::Schema> s = cached_non_main_schema(id);
    return fn(*s);
  }
  // The schema of a database other than main, the same snapshot for the life of this resolver.
  std::shared_ptr<const schema::Schema> cached_non_main_schema(size_t id) const;

  // ---- databases ----
  // The database a possibly qualified name refers to. InvalidArgument "no such database: X" for an
  // unknown qualifier; inside a trigger body, ParseError "trigger T cannot reference objects in
  // database X" for another database than the trigger's.
  Result<size_t> resolve_database_id(const parser::ast::QualifiedName& name) const;
  // The database holding a table, view or materialized view of this unqualified name (0 when none).
  Result<size_t> resolve_existing_table_database_id(std::string_view name) const;
  // The database of an index name, qualified or not (0 when no database has it).
  Result<size_t> resolve_existing_index_database_id(const parser::ast::QualifiedName& name) const;
  // Searches temp (when the connection had one), main, then the attached databases by ascending id;
  // the first whose schema satisfies `pred`, else 0.
  Result<size_t> resolve_unqualified_existing_database_id(
      std::string_view name, const std::function<bool(const schema::Schema&, std::string_view)>& pred) const;
  Result<BitSet> attached_database_ids_in_search_order() const;
  std::optional<AttachedDatabaseRef> get_attached_database(std::string_view name) const;
  // "main", "temp", or the name an attached database is registered under.
  std::optional<std::string> get_database_name_by_index(size_t id) const;

  // ---- collations ----
  // An extension collation of the connection, else CollationSeq::new_ (its error unchanged).
  Result<CollationSeq> resolve_collation(std::string_view name) const;

  // ---- expression register cache ----
  void cache_expr_reg(parser::ast::Expr expr, uint32_t reg, bool needs_decode,
                      std::optional<std::pair<CollationSeq, bool>> collation_ctx);
  // The register of an aggregate call's value for the current group.
  void cache_aggregate_reg(parser::ast::Expr call, uint32_t reg);
  // The newest entry whose expression is equivalent to `expr`; none while the cache is disabled.
  std::optional<CachedExprHit> resolve_cached_expr_reg(const parser::ast::Expr& expr) const;
  size_t expr_cache_len() const { return expr_to_reg_cache.size(); }
  void truncate_expr_cache(size_t len) {
    if (len < expr_to_reg_cache.size()) expr_to_reg_cache.erase(expr_to_reg_cache.begin() + static_cast<std::ptrdiff_t>(len), expr_to_reg_cache.end());
  }

  // ---- state ----
  std::vector<CachedExprReg> expr_to_reg_cache;
  bool expr_to_reg_cache_enabled = false;
  // Name and database id of the trigger whose body is compiled.
  std::optional<std::pair<std::string, size_t>> trigger_scope;
  std::map<uint32_t, Affinity> register_affinities;
  std::map<uint32_t, CollationSeq> register_collations;
  // The affinity of each planned one-column scalar subquery's result, by the subquery's internal id.
  std::map<uint64_t, Affinity> subquery_result_affinities;
  // The planned one-column scalar subqueries whose result is an array kept in its stored form (so
  // that it compares as an array), by the subquery's internal id.
  std::set<uint64_t> subquery_array_results;
  std::shared_ptr<std::vector<FkActionCompileStackEntry>> fk_action_stack;
  const bool custom_types_enabled;
  const bool reject_double_quoted_strings;
  const bool has_temp_database;

  const SymbolTable* symbol_table() const { return syms_; }
  const ConnectionDatabases* databases() const { return databases_; }

 private:
  Resolver(const Resolver& from, bool keep_cache);

  const schema::Schema* schema_;
  const ConnectionDatabases* databases_;
  const SymbolTable* syms_;
  mutable std::map<size_t, std::shared_ptr<const schema::Schema>> non_main_schema_cache_;
};

// The predicates of the unqualified search.
bool schema_has_table_like_object(const schema::Schema& schema, std::string_view name);
bool schema_has_index(const schema::Schema& schema, std::string_view name);

// Whether a cached expression stands for `b`: structural equality where parentheses around a single
// expression are looked through and the operands of a commutative operator may be swapped when
// neither side carries a COLLATE. An expression holding a bind parameter or a call of a function
// that is not known to be deterministic matches nothing, not even itself, unless `a` is an
// aggregate call's value for the group (`aggregate_call`).
bool cached_expr_matches(const parser::ast::Expr& a, const parser::ast::Expr& b, bool aggregate_call = false);

}  // namespace vantu::core
