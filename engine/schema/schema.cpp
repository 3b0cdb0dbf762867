// The schema snapshot's maps: name rules, tables, indexes, views, triggers, custom types,
// sequences and foreign-key resolution.
#include "engine/schema/schema.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/assert.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;
using util::normalize_ident;

namespace {

std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The index with every key ascending, or none when it has no descending key.
std::shared_ptr<const Index> schema_ascending_index(const Index& index) {
  if (std::none_of(index.columns.begin(), index.columns.end(), [](const IndexColumn& c) { return c.order == SortOrder::Desc; }))
    return nullptr;
  auto copy = std::make_shared<Index>(index);
  for (IndexColumn& c : copy->columns) c.order = SortOrder::Asc;
  return copy;
}

// The table with an ascending primary key, or none when its key has no descending column. The
// declared key sets stay as written: the table's statement is rendered from them.
std::shared_ptr<const BTreeTable> schema_ascending_table(const BTreeTable& table) {
  const auto& pk = table.primary_key_columns;
  if (std::none_of(pk.begin(), pk.end(), [](const auto& c) { return c.second == SortOrder::Desc; })) return nullptr;
  auto copy = std::make_shared<BTreeTable>(table);
  for (auto& c : copy->primary_key_columns) c.second = SortOrder::Asc;
  return copy;
}

bool is_rowid_word(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") || eq_ignore_ascii_case(n, "oid");
}

NerthError fk_mismatch(std::string_view child, std::string_view parent) {
  return NerthError::ForeignKeyConstraint(fmt::format("foreign key mismatch - \"{}\" referencing \"{}\"", child, parent));
}

}  // namespace

const char* schema_object_type_word(SchemaObjectType t) {
  switch (t) {
    case SchemaObjectType::Table: return "table";
    case SchemaObjectType::View: return "view";
    case SchemaObjectType::Index: return "index";
  }
  return "table";
}

// ---- names ----

size_t NameKeyHash::operator()(std::string_view name) const noexcept {
  // The hash of the lowered copy, folded into a buffer on the stack for the usual short name.
  char buf[64];
  if (name.size() > sizeof buf) return std::hash<std::string>{}(normalize_ident(name));
  for (size_t i = 0; i < name.size(); ++i) buf[i] = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(name[i])));
  return std::hash<std::string_view>{}(std::string_view(buf, name.size()));
}

bool NameKeyEq::operator()(std::string_view a, std::string_view b) const noexcept { return eq_ignore_ascii_case(a, b); }

std::string_view Schema::table_lookup_name(std::string_view name) {
  if ((name.size() == 13 && eq_ignore_ascii_case(name, "sqlite_master")) ||
      (name.size() == 18 && (eq_ignore_ascii_case(name, "sqlite_temp_master") || eq_ignore_ascii_case(name, "sqlite_temp_schema"))))
    return "sqlite_schema";
  return name;
}

std::string Schema::normalize_table_lookup_name(std::string_view name) { return normalize_ident(table_lookup_name(name)); }

std::optional<SchemaObjectType> Schema::get_object_type(std::string_view name) const {
  const std::string_view n = table_lookup_name(name);
  if (tables.contains(n)) return SchemaObjectType::Table;
  if (!views.empty() && views.contains(n)) return SchemaObjectType::View;
  if (index_names.contains(name)) return SchemaObjectType::Index;
  return std::nullopt;
}

bool Schema::is_system_table(std::string_view name) {
  const std::string n = unicode_lower(name);
  return n.starts_with("sqlite_") || n.starts_with("__vantu_internal_");
}

bool Schema::allow_user_dml(std::string_view name) {
  if (name.size() == 13 && (eq_ignore_ascii_case(name, "sqlite_schema") || eq_ignore_ascii_case(name, "sqlite_master")))
    return false;
  return !name.starts_with("__vantu_internal_");
}

// ---- tables ----

std::shared_ptr<const Table> Schema::get_table(std::string_view name) const {
  auto it = tables.find(table_lookup_name(name));
  return it == tables.end() ? nullptr : it->second;
}

std::shared_ptr<const BTreeTable> Schema::get_btree_table(std::string_view name) const {
  // Only the B-tree table's own pointer is copied, not the entry's on the way.
  auto it = tables.find(table_lookup_name(name));
  if (it == tables.end() || !it->second) return nullptr;
  const auto* p = std::get_if<0>(&it->second->node);
  return p ? *p : nullptr;
}

Result<void> Schema::add_btree_table(std::shared_ptr<const BTreeTable> table) {
  if (auto kind = get_object_type(table->name))
    return make_error(NerthError::ParseError(
        fmt::format("{} \"{}\" already exists", schema_object_type_word(*kind), table->name)));
  if (!descending_keys)
    if (auto asc = schema_ascending_table(*table)) table = std::move(asc);
  const std::string key = normalize_ident(table->name);
  root_page_to_table_name[table->root_page] = key;
  tables[key] = std::make_shared<const Table>(Table::btree(std::move(table)));
  return {};
}

void Schema::remove_table(std::string_view name) {
  const std::string key = normalize_ident(name);
  auto it = tables.find(key);
  if (it == tables.end()) return;
  if (const auto* b = it->second->as_btree()) root_page_to_table_name.erase(b->root_page);
  tables.erase(it);
  write_refused_tables.erase(key);
  analyze_stats.remove_table(key);
}

std::optional<std::string> Schema::write_refusal(std::string_view table_name) const {
  // Almost every schema refuses nothing: the lookup key is not built then.
  if (write_refused_tables.empty()) return std::nullopt;
  auto it = write_refused_tables.find(table_lookup_name(table_name));
  if (it == write_refused_tables.end()) return std::nullopt;
  return it->second;
}

void Schema::mark_unusable(std::string_view name, std::string reason) {
  unusable_objects[normalize_ident(name)] = std::move(reason);
}

void Schema::refuse_writes(std::string_view table_name, std::string reason) {
  write_refused_tables.try_emplace(normalize_ident(table_name), std::move(reason));
}

// ---- indexes ----

Result<void> Schema::add_index(std::shared_ptr<const Index> index) {
  if (auto kind = get_object_type(index->name))
    return make_error(NerthError::ParseError(
        fmt::format("{} \"{}\" already exists", schema_object_type_word(*kind), index->name)));
  if (!descending_keys)
    if (auto asc = schema_ascending_index(*index)) index = std::move(asc);
  IndexList& list = indexes[normalize_ident(index->table_name)];
  index_names.insert(index->name);
  if (index->on_conflict == ResolveType::Replace) {
    auto it = std::find_if(list.begin(), list.end(),
                           [](const auto& i) { return i->on_conflict == ResolveType::Replace; });
    list.insert(it, std::move(index));
  } else {
    list.push_front(std::move(index));
  }
  return {};
}

void Schema::apply_schema_format(uint32_t format) {
  const bool holds_objects = root_page_to_table_name.size() > 1 || !indexes.empty() || !views.empty() || !triggers.empty();
  descending_keys = format >= 4 || (format == 0 && !holds_objects);
  if (descending_keys) return;
  for (auto& [key, table] : tables)
    if (const auto* b = std::get_if<0>(&table->node); b && *b)
      if (auto asc = schema_ascending_table(**b)) table = std::make_shared<const Table>(Table::btree(std::move(asc)));
  for (auto& [key, list] : indexes)
    for (auto& index : list)
      if (auto asc = schema_ascending_index(*index)) index = std::move(asc);
}

std::shared_ptr<const Index> Schema::get_index(std::string_view table_name, std::string_view index_name) const {
  auto it = indexes.find(table_name);
  if (it == indexes.end()) return nullptr;
  for (const auto& i : it->second)
    if (eq_ignore_ascii_case(i->name, index_name)) return i;
  return nullptr;
}

std::vector<std::shared_ptr<const Index>> Schema::get_indices(std::string_view table_name) const {
  auto it = indexes.find(table_name);
  if (it == indexes.end()) return {};
  return {it->second.begin(), it->second.end()};
}

const Schema::IndexList& Schema::indices_of(std::string_view table_name) const {
  static const IndexList kNone;
  auto it = indexes.find(table_name);
  return it == indexes.end() ? kNone : it->second;
}

void Schema::remove_index(const Index& index) {
  auto it = indexes.find(normalize_ident(index.table_name));
  VANTU_ASSERT(it != indexes.end(), "Must have the index");
  const std::string name = index.name;
  if (std::erase_if(it->second, [&](const auto& i) { return i->name == name; })) index_names.erase(name);
  analyze_stats.remove_index(index.table_name, name);
}

void Schema::remove_indices_for_table(std::string_view table_name) {
  if (auto it = indexes.find(table_name); it != indexes.end()) {
    for (const auto& i : it->second) index_names.erase(i->name);
    indexes.erase(it);
  }
  analyze_stats.remove_table(table_name);
}

bool Schema::is_unique_idx_name(std::string_view name) const { return !index_names.contains(name); }

// ---- views and triggers ----

Result<void> Schema::add_view(View view) {
  if (auto kind = get_object_type(view.name))
    return make_error(NerthError::ParseError(
        fmt::format("{} \"{}\" already exists", schema_object_type_word(*kind), view.name)));
  const std::string key = normalize_ident(view.name);
  views[key] = std::make_shared<const View>(std::move(view));
  return {};
}

std::shared_ptr<const View> Schema::get_view(std::string_view name) const {
  if (views.empty()) return nullptr;
  auto it = views.find(name);
  return it == views.end() ? nullptr : it->second;
}

std::shared_ptr<const View> Schema::get_materialized_view(std::string_view name) const {
  if (materialized_views.empty()) return nullptr;
  auto it = materialized_views.find(name);
  return it == materialized_views.end() ? nullptr : it->second;
}

Result<void> Schema::add_materialized_view(View view, int64_t root_page) {
  auto table = std::make_shared<BTreeTable>();
  table->root_page = root_page;
  table->name = view.name;
  table->columns = view.columns;
  for (auto& c : table->columns) {
    c.set_primary_key(false);
    c.set_rowid_alias(false);
    c.set_notnull(false);
    c.set_unique(false);
    c.default_.reset();
  }
  table->columns_changed();
  TRY(add_btree_table(std::move(table)));
  const std::string key = normalize_ident(view.name);
  write_refused_tables[key] = "it is a materialized view";
  materialized_views[key] = std::make_shared<const View>(std::move(view));
  return {};
}

Result<void> Schema::remove_view(std::string_view name) {
  const std::string key = normalize_ident(name);
  if (views.erase(key)) return {};
  if (materialized_views.erase(key)) {
    remove_table(key);
    unusable_objects.erase(key);  // a load-time report on the view goes with it
    return {};
  }
  if (unparseable_views.erase(key)) {
    unusable_objects.erase(key);
    return {};
  }
  return make_error(NerthError::ParseError("no such view: " + key));
}

void Schema::add_trigger(Trigger trigger, std::string_view table_name) {
  triggers[normalize_ident(table_name)].push_front(std::make_shared<const Trigger>(std::move(trigger)));
}

std::shared_ptr<const Trigger> Schema::get_trigger(std::string_view name) const {
  for (const auto& [t, list] : triggers)
    for (const auto& tr : list)
      if (eq_ignore_ascii_case(tr->name, name)) return tr;
  return nullptr;
}

std::vector<std::shared_ptr<const Trigger>> Schema::get_triggers_for_table(std::string_view table_name) const {
  if (triggers.empty()) return {};
  auto it = triggers.find(table_name);
  if (it == triggers.end()) return {};
  return {it->second.begin(), it->second.end()};
}

Result<void> Schema::remove_trigger(std::string_view name) {
  for (auto& [t, list] : triggers)
    for (auto it = list.begin(); it != list.end(); ++it)
      if (eq_ignore_ascii_case((*it)->name, name)) {
        list.erase(it);
        return {};
      }
  return make_error(NerthError::ParseError("no such trigger: " + normalize_ident(name)));
}

void Schema::remove_triggers_for_table(std::string_view table_name) { triggers.erase(normalize_ident(table_name)); }

void Schema::remove_triggers_for_table_with_db(std::string_view table_name, size_t database_id) {
  const std::string key = normalize_ident(table_name);
  auto it = triggers.find(key);
  if (it == triggers.end()) return;
  const bool table_here = tables.contains(key);
  std::erase_if(it->second, [&](const auto& tr) {
    if (tr->target_database_id) return *tr->target_database_id == database_id;
    return !table_here;
  });
  if (it->second.empty()) triggers.erase(it);
}

// ---- foreign keys ----

Result<ResolvedFkRef> Schema::resolve_fk(const std::shared_ptr<const ForeignKey>& fk,
                                         const std::shared_ptr<const BTreeTable>& child, const BTreeTable& parent,
                                         bool require_parent_key) const {
  const auto mismatch = [&] { return make_error(fk_mismatch(child->name, parent.name)); };
  if (fk->child_columns.empty()) return mismatch();
  ResolvedFkRef r;
  r.child_table = child;
  r.fk = fk;
  for (const auto& c : fk->child_columns) {
    auto found = child->get_column(c);
    if (!found) return mismatch();
    r.child_pos.push_back(found->first);
  }
  if (!fk->parent_columns.empty()) {
    r.parent_cols = fk->parent_columns;
  } else {
    for (const auto& [n, o] : parent.primary_key_columns) r.parent_cols.push_back(n);
    if (r.parent_cols.empty()) return mismatch();
  }
  if (r.parent_cols.size() != r.child_pos.size()) return mismatch();
  for (const auto& p : r.parent_cols) {
    if (auto found = parent.get_column(p)) r.parent_pos.push_back(found->first);
    else if (is_rowid_word(p)) r.parent_pos.push_back(0);
    else return mismatch();
  }
  const auto alias = parent.rowid_alias_position();
  const bool names_rowid =
      r.parent_cols.size() == 1 &&
      ((is_rowid_word(r.parent_cols[0]) && !parent.get_column(r.parent_cols[0])) ||
       (alias && parent.get_column(r.parent_cols[0]) && r.parent_pos[0] == *alias));
  if (names_rowid) {
    r.parent_uses_rowid = true;
  } else {
    for (const auto& idx : get_indices(parent.name)) {
      if (!idx->unique || idx->where_clause || idx->columns.size() != r.parent_cols.size()) continue;
      bool same = true;
      for (size_t i = 0; i < r.parent_cols.size() && same; ++i)
        same = eq_ignore_ascii_case(idx->columns[i].name, r.parent_cols[i]);
      if (same) {
        r.parent_unique_index = idx;
        break;
      }
    }
    if (!r.parent_unique_index && require_parent_key) return mismatch();
  }
  for (const auto& p : fk->parent_columns)
    if (is_rowid_word(p))
      return make_error(NerthError::ForeignKeyConstraint(fmt::format("foreign key mismatch referencing \"{}\"", fk->parent_table)));
  return r;
}

Result<std::vector<ResolvedFkRef>> Schema::resolved_fks_for_child(std::string_view child_name) const {
  auto child = get_btree_table(child_name);
  if (!child) return make_error(fk_mismatch(normalize_ident(child_name), "<unknown>"));
  std::vector<ResolvedFkRef> out;
  for (const auto& fk : child->foreign_keys) {
    auto parent = get_btree_table(fk->parent_table);
    if (!parent) return make_error(fk_mismatch(child->name, normalize_ident(fk->parent_table)));
    out.push_back(TRY(resolve_fk(fk, child, *parent, true)));
  }
  return out;
}

Result<std::vector<ResolvedFkRef>> Schema::resolved_fks_referencing(std::string_view parent_name) const {
  auto parent = get_btree_table(parent_name);
  if (!parent) return make_error(fk_mismatch("<unknown>", normalize_ident(parent_name)));
  std::vector<ResolvedFkRef> out;
  for (const auto& [key, t] : tables) {
    const auto* p = std::get_if<0>(&t->node);
    if (!p) continue;
    for (const auto& fk : (*p)->foreign_keys)
      if (eq_ignore_ascii_case(fk->parent_table, parent_name)) out.push_back(TRY(resolve_fk(fk, *p, *parent, false)));
  }
  return out;
}

bool Schema::any_resolved_fks_referencing(std::string_view parent_name) const {
  for (const auto& [key, t] : tables)
    if (const auto* b = t->as_btree())
      for (const auto& fk : b->foreign_keys)
        if (fk->parent_table == parent_name) return true;
  return false;
}

bool Schema::has_child_fks(std::string_view table_name) const {
  auto t = get_btree_table(table_name);
  return t && !t->foreign_keys.empty();
}

bool ResolvedFkRef::child_key_changed(const ColumnMask& updated) const {
  return std::any_of(child_pos.begin(), child_pos.end(), [&](size_t p) { return updated.get(p); });
}

Result<bool> ResolvedFkRef::parent_key_may_change(const ColumnMask& updated, const BTreeTable& parent) const {
  if (parent_uses_rowid) {
    auto alias = parent.rowid_alias_position();
    return alias ? updated.get(*alias) : true;
  }
  ColumnMask affected = TRY(parent.columns_affected_by_update(updated));
  return std::any_of(parent_pos.begin(), parent_pos.end(), [&](size_t p) { return affected.get(p); });
}

// ---- custom types and domains ----

Result<void> Schema::add_type_from_sql(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  const auto invalid = [&] { return make_error(NerthError::ParseError("invalid type sql: " + std::string(sql))); };
  if (!cmd || !*cmd) return invalid();
  const auto* st = (*cmd)->get_if<ast::Cmd::Stmt>();
  if (!st) return invalid();
  if (const auto* ct = st->stmt.get_if<ast::Stmt::CreateType>()) {
    // Names are registered unquoted: a stored text quotes the names that need it.
    TypeDef def = TRY(TypeDef::from_create_type(ast::Name::from_bytes(ct->type_name).value, ct->body, false, std::string(sql)));
    const std::string key = unicode_lower(def.name);
    types[key] = std::make_shared<const TypeDef>(std::move(def));
    return {};
  }
  if (const auto* cd = st->stmt.get_if<ast::Stmt::CreateDomain>()) {
    TypeDef def = TypeDef::from_domain(ast::Name::from_bytes(cd->domain_name).value, ast::Name::from_bytes(cd->base_type).value, cd->not_null, cd->constraints, cd->default_,
                                       std::string(sql));
    const std::string key = unicode_lower(def.name);
    types[key] = std::make_shared<const TypeDef>(std::move(def));
    return {};
  }
  return invalid();
}

std::shared_ptr<const TypeDef> Schema::get_type_def(std::string_view name, bool table_is_strict) const {
  return table_is_strict ? get_type_def_unchecked(name) : nullptr;
}

std::shared_ptr<const TypeDef> Schema::get_type_def_unchecked(std::string_view name) const {
  auto it = types.find(unicode_lower(name));
  return it == types.end() ? nullptr : it->second;
}

void Schema::remove_type(std::string_view name) { types.erase(unicode_lower(name)); }

Result<ResolvedType> Schema::resolve_base_type_chain(std::string_view name) const {
  std::string current = unicode_lower(name);
  std::vector<std::string> visited;
  ResolvedType r;
  while (true) {
    if (std::find(visited.begin(), visited.end(), current) != visited.end())
      return make_error(NerthError::ParseError("circular type dependency detected: " + current));
    visited.push_back(current);
    auto it = types.find(current);
    if (it == types.end()) {
      r.base = current;
      return r;
    }
    r.chain.push_back(it->second);
    const auto* c = std::get_if<TypeDef::Custom>(&it->second->kind);
    current = c ? unicode_lower(c->base) : "blob";
  }
}

Result<std::optional<ResolvedType>> Schema::resolve_type_unchecked(std::string_view name) const {
  if (!types.contains(unicode_lower(name))) return std::optional<ResolvedType>{};
  return std::optional<ResolvedType>(TRY(resolve_base_type_chain(name)));
}

void Schema::resolve_custom_type_affinities(BTreeTable& table) const {
  if (!table.is_strict) return;
  for (auto& c : table.columns) {
    if (c.array_dimensions()) {
      c.set_type_class(SchemaType::Blob);
      c.set_affinity_code(3);
      continue;
    }
    auto r = resolve_type_unchecked(c.ty_str);
    if (!r || !*r) continue;
    c.set_type_class(type_from_name((*r)->base));
    switch (affinity_of_type_name((*r)->base)) {
      case Affinity::Integer: c.set_affinity_code(1); break;
      case Affinity::Text: c.set_affinity_code(2); break;
      case Affinity::Blob: c.set_affinity_code(3); break;
      case Affinity::Real: c.set_affinity_code(4); break;
      default: c.set_affinity_code(5); break;
    }
  }
}

void Schema::propagate_domain_constraints(BTreeTable& table) const {
  if (!table.is_strict) return;
  std::vector<size_t> not_null;
  std::vector<CheckConstraint> added;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    auto r = resolve_type_unchecked(c.ty_str);
    if (!r || !*r || (*r)->chain.empty() || !(*r)->chain[0]->is_domain) continue;
    const std::string col_name = c.name.value_or("");
    for (const auto& def : (*r)->chain) {
      if (def->not_null) not_null.push_back(i);
      for (size_t k = 0; k < def->domain_constraints.size(); ++k) {
        const auto& [cname, expr] = def->domain_constraints[k];
        added.push_back(CheckConstraint{cname ? cname : std::optional(fmt::format("{}_{}", def->name, k)), col_name,
                                        rewrite_value_to_column(expr, col_name), true});
      }
    }
  }
  for (size_t i : not_null) table.columns[i].set_notnull(true);
  for (auto& c : added) table.check_constraints.push_back(std::move(c));
}

void Schema::resolve_all_custom_type_affinities() {
  std::vector<std::shared_ptr<const BTreeTable>> updated;
  for (const auto& [key, t] : tables) {
    const BTreeTable* b = t->as_btree();
    if (!b || !b->is_strict) continue;
    if (std::none_of(b->columns.begin(), b->columns.end(),
                     [&](const Column& c) { return types.contains(unicode_lower(c.ty_str)); }))
      continue;
    auto copy = std::make_shared<BTreeTable>(*b);
    // Constraints added by an earlier resolution are replaced, never added twice.
    std::erase_if(copy->check_constraints, [](const CheckConstraint& c) { return c.from_domain; });
    resolve_custom_type_affinities(*copy);
    propagate_domain_constraints(*copy);
    updated.push_back(std::move(copy));
  }
  for (auto& t : updated) tables[normalize_ident(t->name)] = std::make_shared<const Table>(Table::btree(t));
}

// ---- sequences ----

std::shared_ptr<const Sequence> Schema::get_sequence(std::string_view name) const {
  if (sequences.empty()) return nullptr;
  auto it = sequences.find(normalize_ident(name));
  return it == sequences.end() ? nullptr : it->second;
}

void Schema::remove_sequence(std::string_view name) {
  const std::string key = normalize_ident(name);
  sequences.erase(key);
  tables.erase(std::string(SEQUENCE_TABLE_PREFIX) + key);
}

std::vector<SequenceBackingTableSource> Schema::sequence_backing_tables() const {
  std::vector<SequenceBackingTableSource> out;
  for (const auto& [key, t] : tables) {
    const BTreeTable* b = t->as_btree();
    if (!b || !b->name.starts_with(SEQUENCE_TABLE_PREFIX)) continue;
    out.push_back({b->name.substr(SEQUENCE_TABLE_PREFIX.size()), b->root_page, b->columns.size()});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Schema::sequence_backing_table_names() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, t] : tables)
    if (key.starts_with(SEQUENCE_TABLE_PREFIX)) out.emplace_back(key, key.substr(SEQUENCE_TABLE_PREFIX.size()));
  return out;
}

}  // namespace vantu::core::schema
