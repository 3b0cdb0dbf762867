// Operations on table references and joined tables: adding and finding tables, marking the
// columns a query reads, building the joined table of a FROM-clause subquery with its derived
// columns, opening and finding cursors, covering-index tests and expression-index bookkeeping.
#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {

namespace {
uint32_t cursor_table_id(TableInternalId id) { return static_cast<uint32_t>(id.id); }
}  // namespace

// ---- TableReferences ----

void TableReferences::extend(TableReferences other) {
  for (auto& t : other.joined_tables) joined_tables.push_back(std::move(t));
  for (auto& r : other.outer_query_refs) outer_query_refs.push_back(std::move(r));
}

const JoinedTable* TableReferences::find_joined_table_by_internal_id(TableInternalId id) const {
  for (const auto& t : joined_tables)
    if (t.internal_id == id) return &t;
  return nullptr;
}

JoinedTable* TableReferences::find_joined_table_by_internal_id(TableInternalId id) {
  for (auto& t : joined_tables)
    if (t.internal_id == id) return &t;
  return nullptr;
}

const OuterQueryReference* TableReferences::find_outer_query_ref_by_internal_id(TableInternalId id) const {
  for (const auto& r : outer_query_refs)
    if (r.internal_id == id) return &r;
  return nullptr;
}

OuterQueryReference* TableReferences::find_outer_query_ref_by_internal_id(TableInternalId id) {
  for (auto& r : outer_query_refs)
    if (r.internal_id == id) return &r;
  return nullptr;
}

std::optional<FoundTable> TableReferences::find_table_by_internal_id(TableInternalId id) const {
  if (auto* t = find_joined_table_by_internal_id(id)) return FoundTable{&t->table, false};
  if (auto* r = find_outer_query_ref_by_internal_id(id)) return FoundTable{&r->table, true};
  return std::nullopt;
}

const OuterQueryReference* TableReferences::find_outer_query_ref_by_identifier(std::string_view identifier) const {
  for (const auto& r : outer_query_refs)
    if (r.identifier == identifier) return &r;
  return nullptr;
}

OuterQueryReference* TableReferences::find_outer_query_ref_by_identifier(std::string_view identifier) {
  for (auto& r : outer_query_refs)
    if (r.identifier == identifier) return &r;
  return nullptr;
}

std::optional<std::pair<TableInternalId, const Table*>> TableReferences::find_table_and_internal_id_by_identifier(
    std::string_view identifier) const {
  for (const auto& t : joined_tables)
    if (t.identifier == identifier) return std::pair{t.internal_id, &t.table};
  for (const auto& r : outer_query_refs)
    if (r.identifier == identifier && !r.cte_definition_only) return std::pair{r.internal_id, &r.table};
  return std::nullopt;
}

void TableReferences::mark_column_used(TableInternalId id, size_t column) {
  if (auto* t = find_joined_table_by_internal_id(id)) {
    t->mark_column_used(column);
    return;
  }
  if (auto* r = find_outer_query_ref_by_internal_id(id)) {
    VANTU_ASSERT(r->col_used_mask.set(column).has_value(), "out of memory marking a column used");
    return;
  }
  VANTU_PANIC("table with internal id {} not found in table references", id.id);
}

void TableReferences::reset_expression_index_usages() {
  for (auto& t : joined_tables) t.expression_index_usages.clear();
}

void TableReferences::register_expression_index_usage(const Expr& expr) {
  // The one table the expression reads, and the columns it reads of it.
  std::optional<TableInternalId> table;
  bool several = false;
  BitSet cols;
  (void)walk_expr(expr, [&](const Expr& e) {
    const TableInternalId* id = nullptr;
    if (auto* c = e.get_if<Expr::Column>()) {
      id = &c->table;
      (void)cols.set(c->column);
    } else if (auto* r = e.get_if<Expr::RowId>()) {
      id = &r->table;
    }
    if (id) {
      if (table && *table != *id) several = true;
      table = *id;
    }
    return WalkControl::Continue;
  });
  if (!table || several) return;
  auto* t = find_joined_table_by_internal_id(*table);
  if (!t) return;
  t->register_expression_index_usage(t->normalized_for_index(expr), std::move(cols));
}

// ---- JoinedTable ----

Expr JoinedTable::normalized_for_index(const Expr& expr) const {
  Expr normalized = expr;
  (void)walk_expr_mut(normalized, [&](Expr& e) {
    if (auto* c = e.get_if<Expr::Column>()) {
      auto* column = table.column(c->column);
      if (column && column->name) e = Expr{Expr::Id{parser::ast::Name::from_bytes(*column->name)}};
    }
    return WalkControl::Continue;
  });
  return normalized;
}

void JoinedTable::mark_column_used(size_t column) {
  if (column_use_counts.size() < column + 1) {
    // Sized for the table's columns at the first use, so later columns do not grow it again.
    if (column_use_counts.capacity() == 0)
      if (const auto* cols = table.columns()) column_use_counts.reserve(std::max(cols->size(), column + 1));
    column_use_counts.resize(column + 1, 0);
  }
  column_use_counts[column] += 1;
  VANTU_ASSERT(col_used_mask.set(column).has_value(), "out of memory marking a column used");
}

namespace {

Result<schema::Column> derived_column(const ResultSetColumn& rc, size_t i, const SelectPlan& source,
                                      const std::vector<const SelectPlan*>& compound_members,
                                      const std::vector<std::string>& explicit_columns) {
  schema::Column col;
  if (i < explicit_columns.size()) {
    col.name = explicit_columns[i];
  } else if (auto n = rc.name(source.table_references)) {
    col.name = std::string(*n);
  }
  // A column whose expression has no affinity (in no member of a compound) has none either: it
  // keeps affinity code 0 and no type name, so that a comparison with it takes the other operand's
  // affinity.
  bool has_affinity = false;
  Affinity a = Affinity::Blob;
  if (compound_members.empty()) {
    const ExprAffinityInfo info = get_expr_affinity_info(rc.expr, &source.table_references, nullptr);
    has_affinity = info.has_affinity;
    a = info.affinity;
  } else {
    for (const SelectPlan* m : compound_members)
      if (m->result_columns.size() > i &&
          get_expr_affinity_info(m->result_columns[i].expr, &m->table_references, nullptr).has_affinity)
        has_affinity = true;
    a = compound_column_affinity(compound_members, i);
  }
  if (has_affinity) {
    static constexpr uint8_t kCode[] = {3, 2, 5, 1, 4};  // Blob, Text, Numeric, Integer, Real
    col.set_affinity_code(kCode[static_cast<uint8_t>(a)]);
    static constexpr const char* kTypeText[] = {"BLOB", "TEXT", "NUMERIC", "INTEGER", "REAL"};
    col.set_type_name(kTypeText[static_cast<uint8_t>(a)]);
  }
  auto coll = TRY(get_collseq_from_expr_with_symbols(rc.expr, &source.table_references, nullptr));
  if (coll) col.set_collation_code(schema::Column::collation_code_of(coll));
  return col;
}

Result<JoinedTable> build_subquery_table(std::string identifier, Plan plan, std::optional<JoinInfo> join_info,
                                         TableInternalId internal_id, const std::vector<std::string>& explicit_columns,
                                         std::optional<size_t> cte_id, bool materialize_hint) {
  VANTU_ASSERT(!plan.is<Plan::Delete>() && !plan.is<Plan::Update>(),
               "DELETE/UPDATE plans cannot be FROM clause subqueries");
  std::vector<const SelectPlan*> members;
  const SelectPlan* source = nullptr;
  if (auto* s = plan.get_if<Plan::Select>()) {
    source = s->plan.get();
  } else {
    members = plan.select_members();
    auto& c = *plan.get_if<Plan::CompoundSelect>();
    source = c.left.empty() ? c.right_most.get() : &c.left.front().first;
  }
  std::vector<schema::Column> columns;
  for (size_t i = 0; i < source->result_columns.size(); ++i)
    columns.push_back(TRY(derived_column(source->result_columns[i], i, *source, members, explicit_columns)));
  auto sub = std::make_shared<FromClauseSubquery>(FromClauseSubquery{
      identifier, Box<Plan>(std::move(plan)), std::move(columns), std::nullopt, std::nullopt, std::nullopt,
      std::nullopt});
  if (cte_id) sub->cte = FromClauseSubqueryCteMetadata{*cte_id, false, materialize_hint};
  JoinedTable jt;
  jt.op = Operation::subquery_scan();
  jt.table = Table::subquery(std::move(sub));
  jt.identifier = std::move(identifier);
  jt.internal_id = internal_id;
  jt.join_info = std::move(join_info);
  return jt;
}

}  // namespace

Result<JoinedTable> JoinedTable::new_subquery(std::string identifier, SelectPlan plan,
                                              std::optional<JoinInfo> join_info, TableInternalId internal_id) {
  return build_subquery_table(std::move(identifier), Plan::select(std::move(plan)), std::move(join_info), internal_id,
                              {}, std::nullopt, false);
}

Result<JoinedTable> JoinedTable::new_subquery_from_plan(std::string identifier, Plan plan,
                                                        std::optional<JoinInfo> join_info, TableInternalId internal_id,
                                                        std::vector<std::string> explicit_columns,
                                                        std::optional<size_t> cte_id, bool materialize_hint) {
  return build_subquery_table(std::move(identifier), std::move(plan), std::move(join_info), internal_id,
                              explicit_columns, cte_id, materialize_hint);
}

Result<CursorPair> JoinedTable::open_cursors(ProgramBuilder& builder, OperationMode mode,
                                             const schema::Schema& schema) const {
  (void)schema;  // materialized views are not part of this catalog yet
  auto index = op.index();
  uint32_t tid = cursor_table_id(internal_id);
  if (table.is_virtual()) {
    CursorType ct;
    ct.kind = CursorType::Kind::VirtualTable;
    ct.other = std::get<1>(table.node);
    return CursorPair{builder.alloc_cursor_id_keyed(CursorKey::table(tid), std::move(ct)), std::nullopt};
  }
  if (table.as_subquery()) {
    if (!index) return CursorPair{};
    return CursorPair{std::nullopt, builder.alloc_cursor_id_keyed_if_not_exists(CursorKey::index_of(tid, index),
                                                                                 CursorType::BTreeIndex(index))};
  }
  CursorPair out;
  bool covering = index && mode.kind == OperationMode::Kind::Select && !op.is<IndexMethodQuery>() && index_is_covering(*index);
  if (!covering || index->ephemeral) {
    if (mode.kind == OperationMode::Kind::Update && mode.update_target) {
      const auto& t = *mode.update_target;
      VANTU_ASSERT(!t.table.as_subquery(), "target table must be a btree or virtual table");
      CursorType ct;
      if (t.table.is_virtual()) {
        ct.kind = CursorType::Kind::VirtualTable;
        ct.other = std::get<1>(t.table.node);
      } else {
        ct = CursorType::BTreeTable(*t.table.btree_ref());
      }
      out.table_cursor = builder.alloc_cursor_id_keyed_if_not_exists(CursorKey::table(cursor_table_id(t.internal_id)),
                                                                     std::move(ct));
    } else {
      out.table_cursor =
          builder.alloc_cursor_id_keyed_if_not_exists(CursorKey::table(tid), CursorType::BTreeTable(*table.btree_ref()));
    }
  }
  if (index)
    out.index_cursor =
        builder.alloc_cursor_id_keyed_if_not_exists(CursorKey::index_of(tid, index), CursorType::BTreeIndex(index));
  return out;
}

CursorPair JoinedTable::resolve_cursors(const ProgramBuilder& builder, const OperationMode& mode) const {
  CursorPair out;
  uint32_t tid = cursor_table_id(internal_id);
  if (auto* s = table.as_subquery()) {
    out.table_cursor = s->materialized_cursor_id;
  } else if (mode.kind == OperationMode::Kind::Update && mode.update_target) {
    out.table_cursor = builder.resolve_cursor_id_safe(CursorKey::table(cursor_table_id(mode.update_target->internal_id)));
  } else {
    out.table_cursor = builder.resolve_cursor_id_safe(CursorKey::table(tid));
  }
  if (auto index = op.index()) out.index_cursor = builder.resolve_cursor_id(CursorKey::index_of(tid, index));
  return out;
}

bool JoinedTable::index_covers_columns(const std::vector<schema::IndexColumn>& index_columns,
                                       const schema::BTreeTable& table, const BitSet& columns) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t alias = table.has_rowid ? table.rowid_alias_position().value_or(kNone) : kNone;
  if (alias != kNone && columns.count() == 1 && columns.get(alias)) return false;
  for (size_t c : columns) {
    if (c == alias) continue;
    bool covered = false;
    for (const auto& ic : index_columns) {
      if (ic.pos_in_table == c && c < table.columns.size() && !table.columns[c].is_generated()) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

bool JoinedTable::index_is_covering(const schema::Index& index) const {
  auto* bt = table.as_btree();
  if (!bt) return false;
  if (is_table_key_tree(index, *bt)) return true;
  if (rowids_from_index && op.index().get() == &index) return true;
  if (col_used_mask.is_empty()) return false;
  // Index methods are not attached to catalog indexes yet; every index is a plain B-tree.
  if (expression_index_usages.empty()) return index_covers_columns(index.columns, *bt, col_used_mask);
  std::vector<size_t> counts;
  for (const auto& u : expression_index_usages) {
    for (const auto& ic : index.columns) {
      if (ic.expr && exprs_are_equivalent(*ic.expr, *u.normalized_expr)) {
        for (size_t c : u.columns_mask) {
          if (counts.size() < c + 1) counts.resize(c + 1, 0);
          counts[c] += 1;
        }
        break;
      }
    }
  }
  BitSet rest = col_used_mask;
  for (size_t j = 0; j < counts.size(); ++j) {
    if (counts[j] != 0 && j < column_use_counts.size() && counts[j] == column_use_counts[j]) rest.clear(j);
  }
  if (rest.is_empty()) return true;
  return index_covers_columns(index.columns, *bt, rest);
}

bool JoinedTable::utilizes_covering_index() const {
  // An index method's cursor answers its own output columns only; the table gives the rest.
  if (op.is<IndexMethodQuery>()) return false;
  auto index = op.index();
  return index && index_is_covering(*index);
}

void JoinedTable::register_expression_index_usage(Expr normalized_expr, BitSet columns) {
  if (columns.is_empty()) return;
  for (const auto& u : expression_index_usages)
    if (exprs_are_equivalent(*u.normalized_expr, normalized_expr)) return;
  expression_index_usages.push_back(ExpressionIndexUsage{Box<Expr>(std::move(normalized_expr)), std::move(columns)});
}

Result<ColumnMask> JoinedTable::using_dedup_hidden_cols() const {
  ColumnMask m;
  if (!join_info) return m;
  auto* cols = table.columns();
  if (!cols) return m;
  for (size_t i = 0; i < cols->size(); ++i) {
    const auto& c = (*cols)[i];
    if (!c.name) continue;
    for (const auto& u : join_info->using_) {
      if (eq_ignore_ascii_case(*c.name, u.value)) {
        TRY(m.set(i));
        break;
      }
    }
  }
  return m;
}

}  // namespace vantu::core::plan
