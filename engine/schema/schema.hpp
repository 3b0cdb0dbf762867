// Schema: the catalog of one database (tables, indexes, views, triggers, custom types, sequences)
// as an immutable snapshot shared by reference count, changed only on a private copy.
//
// Invariants:
//   1. Map keys are names with ASCII A-Z lowered; the names stored inside the objects keep the
//      case they were written in (files written by SQLite keep names as typed).
//   2. Every b-tree table added through add_btree_table has its root page in
//      root_page_to_table_name.
//   3. In each index list, indexes whose conflict clause is REPLACE come after all others.
//   4. A published snapshot is never written; a change goes through try_make_mut.
//   5. The maps keyed by name find a name as written: their hash and comparison fold ASCII case
//      on the fly, and the hash of a name is that of its lowered copy, so the maps hold and order
//      their entries exactly as maps keyed by the lowered copy would.
//   6. index_names holds the name of every index in the index lists, and nothing else: the
//      index methods below keep the two together, so a name is found without walking the lists.
// Readers on any thread need no lock. Mutation needs the only reference (try_make_mut).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/analyze_stats.hpp"
#include "engine/schema/column.hpp"
#include "engine/schema/index.hpp"
#include "engine/schema/objects.hpp"
#include "engine/schema/table.hpp"

namespace vantu::core::vtab {
class ModuleRegistry;
}

namespace vantu::core::schema {

enum class SchemaObjectType : uint8_t { Table, View, Index };
const char* schema_object_type_word(SchemaObjectType t);

// A foreign key resolved against one snapshot.
struct ResolvedFkRef {
  std::shared_ptr<const BTreeTable> child_table;
  std::shared_ptr<const ForeignKey> fk;
  std::vector<std::string> parent_cols;
  std::vector<size_t> child_pos;
  std::vector<size_t> parent_pos;
  bool parent_uses_rowid = false;
  std::shared_ptr<const Index> parent_unique_index;

  bool child_key_changed(const ColumnMask& updated) const;
  Result<bool> parent_key_may_change(const ColumnMask& updated, const BTreeTable& parent) const;
};

// What the row pass of a load collects for the steps that run once every row is in.
struct UnparsedFromSqlIndex {
  std::string table_name;
  std::string sql;
  int64_t root_page = 0;
  // The row's name, which the statement must create (empty: not checked).
  std::string name;
};
struct PendingView {
  std::string name;
  std::string sql;
  // A materialized view's data tree (0 for a plain view).
  int64_t root_page = 0;
};
struct MakeFromBtreeAccumulators {
  // The modules CREATE VIRTUAL TABLE rows are built with; none: such tables are not usable.
  const vtab::ModuleRegistry* vtab_modules = nullptr;
  std::vector<UnparsedFromSqlIndex> unparsed_indexes;
  // table name (lower-cased) -> (index name, root page), in row order
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> automatic_indexes;
  std::vector<PendingView> views;  // views get their columns once every table is in
};

// Hash and equality of the name-keyed maps (invariant 5): a lookup takes the name as written.
struct NameKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept;
};
struct NameKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};
template <class V>
using NameKeyMap = std::unordered_map<std::string, V, NameKeyHash, NameKeyEq>;
using NameKeySet = std::unordered_set<std::string, NameKeyHash, NameKeyEq>;

class Schema {
 public:
  using IndexList = std::deque<std::shared_ptr<const Index>>;
  using TriggerList = std::deque<std::shared_ptr<const Trigger>>;

  NameKeyMap<std::shared_ptr<const Table>> tables;
  std::unordered_map<int64_t, std::string> root_page_to_table_name;
  NameKeyMap<std::shared_ptr<const View>> views;
  // Materialized views by lower-cased name; each also has its data tree in `tables` under the same
  // name, which only the engine's own maintenance writes.
  NameKeyMap<std::shared_ptr<const View>> materialized_views;
  NameKeyMap<TriggerList> triggers;
  NameKeyMap<IndexList> indexes;
  // The names of the indexes above, as written (invariant 6).
  NameKeySet index_names;
  std::unordered_set<std::string> unparseable_views;
  std::unordered_set<int64_t> dropped_root_pages;
  std::unordered_map<std::string, std::shared_ptr<const TypeDef>> types;
  std::unordered_map<std::string, std::shared_ptr<const Sequence>> sequences;
  // Objects that could not be loaded, by lower-cased name, with the reason.
  std::unordered_map<std::string, std::string> unusable_objects;
  // Tables whose rows must not be written (lower-cased name -> reason): an object that reads or
  // guards their rows could not be loaded.
  NameKeyMap<std::string> write_refused_tables;
  uint32_t schema_version = 0;
  bool generated_columns_enabled = false;
  // Files of schema format 1 to 3 predate descending keys: every index and primary key in them
  // is ascending whatever its statement says. Format 0 counts as 1 once the file holds objects
  // (a new file gets format 4 with its first object).
  bool descending_keys = true;
  // What ANALYZE measured, as read from sqlite_stat1; entries go with their index or table.
  AnalyzeStats analyze_stats;

  // A fresh snapshot: the sqlite_schema table and, when custom types are on, the built-in types.
  static Result<Schema> with_options(bool custom_types_enabled);

  // ---- names ----
  static std::string normalize_table_lookup_name(std::string_view name);
  // The name a table is filed under, as written: the aliases of sqlite_schema give its name, any
  // other name is itself (the maps fold its case).
  static std::string_view table_lookup_name(std::string_view name);
  std::optional<SchemaObjectType> get_object_type(std::string_view name) const;
  static bool is_system_table(std::string_view name);
  static bool allow_user_dml(std::string_view name);

  // ---- tables ----
  std::shared_ptr<const Table> get_table(std::string_view name) const;
  std::shared_ptr<const BTreeTable> get_btree_table(std::string_view name) const;
  Result<void> add_btree_table(std::shared_ptr<const BTreeTable> table);
  void remove_table(std::string_view name);
  // The reason writes to the table are refused, when they are.
  std::optional<std::string> write_refusal(std::string_view table_name) const;

  // ---- indexes ----
  Result<void> add_index(std::shared_ptr<const Index> index);
  // Sets descending_keys from the header's schema format and makes the loaded keys follow it.
  void apply_schema_format(uint32_t format);
  std::shared_ptr<const Index> get_index(std::string_view table_name, std::string_view index_name) const;
  std::vector<std::shared_ptr<const Index>> get_indices(std::string_view table_name) const;
  // The same list without copying it; valid while this snapshot is unchanged.
  const IndexList& indices_of(std::string_view table_name) const;
  void remove_index(const Index& index);
  void remove_indices_for_table(std::string_view table_name);
  bool is_unique_idx_name(std::string_view name) const;

  // ---- views and triggers ----
  Result<void> add_view(View view);
  std::shared_ptr<const View> get_view(std::string_view name) const;
  std::shared_ptr<const View> get_materialized_view(std::string_view name) const;
  // Adds a materialized view and its data tree (rooted at `root_page`), which user statements
  // may read but not write.
  Result<void> add_materialized_view(View view, int64_t root_page);
  Result<void> remove_view(std::string_view name);
  void add_trigger(Trigger trigger, std::string_view table_name);
  std::shared_ptr<const Trigger> get_trigger(std::string_view name) const;
  std::vector<std::shared_ptr<const Trigger>> get_triggers_for_table(std::string_view table_name) const;
  Result<void> remove_trigger(std::string_view name);
  void remove_triggers_for_table(std::string_view table_name);
  void remove_triggers_for_table_with_db(std::string_view table_name, size_t database_id);

  // ---- foreign keys ----
  Result<ResolvedFkRef> resolve_fk(const std::shared_ptr<const ForeignKey>& fk,
                                   const std::shared_ptr<const BTreeTable>& child, const BTreeTable& parent,
                                   bool require_parent_key) const;
  Result<std::vector<ResolvedFkRef>> resolved_fks_for_child(std::string_view child_name) const;
  Result<std::vector<ResolvedFkRef>> resolved_fks_referencing(std::string_view parent_name) const;
  bool any_resolved_fks_referencing(std::string_view parent_name) const;
  bool has_child_fks(std::string_view table_name) const;

  // ---- custom types and domains ----
  Result<void> add_type_from_sql(std::string_view sql);
  std::shared_ptr<const TypeDef> get_type_def(std::string_view name, bool table_is_strict) const;
  std::shared_ptr<const TypeDef> get_type_def_unchecked(std::string_view name) const;
  void remove_type(std::string_view name);
  Result<std::optional<ResolvedType>> resolve_type_unchecked(std::string_view name) const;
  Result<ResolvedType> resolve_base_type_chain(std::string_view name) const;
  void resolve_all_custom_type_affinities();
  void resolve_custom_type_affinities(BTreeTable& table) const;
  void propagate_domain_constraints(BTreeTable& table) const;

  // ---- sequences ----
  std::shared_ptr<const Sequence> get_sequence(std::string_view name) const;
  void remove_sequence(std::string_view name);
  std::vector<SequenceBackingTableSource> sequence_backing_tables() const;
  std::vector<std::pair<std::string, std::string>> sequence_backing_table_names() const;

  // ---- loading ----
  // Applies one sqlite_schema row. `resolve_db` maps a database name to its id, if known.
  Result<void> handle_schema_row(std::string_view type, std::string_view name, std::string_view tbl_name,
                                 int64_t root_page, std::optional<std::string_view> sql,
                                 MakeFromBtreeAccumulators& acc,
                                 const std::function<std::optional<size_t>(std::string_view)>& resolve_db);
  // Builds the indexes and views collected by the row pass.
  Result<void> populate_indices(std::vector<UnparsedFromSqlIndex> unparsed,
                                std::map<std::string, std::vector<std::pair<std::string, int64_t>>> automatic,
                                bool mvcc);
  Result<void> populate_views(std::vector<PendingView> views);

  // ---- copies ----
  // A deep copy of the snapshot; none when memory runs out (the source is untouched).
  std::optional<Schema> try_clone() const;
  // A snapshot only `holder` refers to: the same one when it is unshared, else a private copy
  // stored in `holder`. None (holder unchanged) when the copy ran out of memory.
  static Schema* try_make_mut(std::shared_ptr<Schema>& holder);

 private:
  void mark_unusable(std::string_view name, std::string reason);
  void refuse_writes(std::string_view table_name, std::string reason);
};

// The table the STRICT check of stored values uses: generated columns removed, array columns
// checked as BLOB and custom-typed columns as their base storage type. The same table when
// nothing needs changing.
std::shared_ptr<const BTreeTable> type_check_table_ref(const std::shared_ptr<const BTreeTable>& table,
                                                       const Schema& schema);
// The table the STRICT check of written values uses: columns outside `written` (positions of the
// full table) and array columns become ANY, custom-typed columns their type's input type.
Result<std::shared_ptr<const BTreeTable>> input_type_check_table_ref(const std::shared_ptr<const BTreeTable>& table,
                                                                     const Schema& schema,
                                                                     const std::optional<ColumnMask>& written);

// The sqlite_schema table itself.
Result<BTreeTable> sqlite_schema_table();

// The columns a view's SELECT yields, named as SQLite names them, resolved against `schema`. A
// table or view the schema does not hold fails the derivation, unless `missing_sources_allowed`:
// then it contributes no columns.
Result<std::vector<Column>> extract_view_columns(const Schema& schema, const parser::ast::Select& select,
                                                 int depth = 0, bool missing_sources_allowed = false);

}  // namespace vantu::core::schema
