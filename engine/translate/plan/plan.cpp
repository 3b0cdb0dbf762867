// Queries on plans: which tables a plan reads, the outer references it uses, its correlation, the
// names of result columns, DISTINCT de-duplication, DML safety reasons and compound column
// affinity. Recursion over nested plans follows the statement's nesting, which the parser bounds.
#include "engine/translate/plan/plan.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/spare_blocks.hpp"
#include "engine/vdbe/builder.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::plan {

// ---- Table ----

const schema::BTreeTable* Table::as_btree() const {
  auto* p = std::get_if<0>(&node);
  return p ? p->get() : nullptr;
}

const FromClauseSubquery* Table::as_subquery() const {
  auto* p = std::get_if<2>(&node);
  return p ? p->get() : nullptr;
}

FromClauseSubquery* Table::subquery_mut() {
  auto* p = std::get_if<2>(&node);
  if (!p) return nullptr;
  if (p->use_count() > 1) *p = std::make_shared<FromClauseSubquery>(**p);
  return p->get();
}

const std::string& Table::name() const {
  static const std::string kVirtual = "";
  if (auto* b = as_btree()) return b->name;
  if (auto* s = as_subquery()) return s->name;
  if (auto* v = std::get_if<1>(&node); v && *v) return (*v)->name;
  return kVirtual;
}

const std::vector<schema::Column>* Table::columns() const {
  if (auto* b = as_btree()) return &b->columns;
  if (auto* s = as_subquery()) return &s->columns;
  if (auto* v = std::get_if<1>(&node); v && *v) return &(*v)->columns;
  return nullptr;
}

const schema::Column* Table::column(size_t i) const {
  auto* cols = columns();
  if (!cols || i >= cols->size()) return nullptr;
  return &(*cols)[i];
}

bool Table::same_table(const Table& o) const {
  if (node.index() != o.node.index()) return false;
  return std::visit([&](const auto& p) { return p.get() == std::get<std::remove_cvref_t<decltype(p)>>(o.node).get(); },
                    node);
}

// ---- Result columns ----

std::optional<std::string_view> ResultSetColumn::name(const TableReferences& tables) const {
  if (alias) return std::string_view(*alias);
  if (auto* c = expr.get_if<Expr::Column>()) {
    if (auto* jt = tables.find_joined_table_by_internal_id(c->table)) {
      if (auto* q = jt->op.get_if<IndexMethodQuery>(); q && q->covered_columns.contains(c->column)) return std::nullopt;
      auto* col = jt->table.column(c->column);
      if (col && col->name) return std::string_view(*col->name);
      return std::nullopt;
    }
    if (auto* r = tables.find_outer_query_ref_by_internal_id(c->table)) {
      auto* col = r->table.column(c->column);
      if (col && col->name) return std::string_view(*col->name);
    }
    return std::nullopt;
  }
  if (auto* r = expr.get_if<Expr::RowId>()) {
    auto found = tables.find_table_by_internal_id(r->table);
    if (!found) return std::nullopt;
    if (auto* b = found->table->as_btree()) {
      if (auto pos = b->rowid_alias_position(); pos && b->columns[*pos].name) return std::string_view(*b->columns[*pos].name);
    }
    return std::string_view("rowid");
  }
  if (implicit_column_name) return std::string_view(*implicit_column_name);
  return std::nullopt;
}

std::string ResultSetColumn::name_or_expr(const TableReferences& tables) const {
  if (auto n = name(tables)) return std::string(*n);
  return fmt::format("{}", expr);
}

// ---- DISTINCT, safety ----

void DistinctCtx::emit_deduplication_insns(ProgramBuilder& builder, size_t num_keys, size_t first_key_reg) const {
  HashDistinctData data;
  data.hash_table_id = static_cast<uint32_t>(hash_table_id);
  data.key_start_reg = static_cast<uint32_t>(first_key_reg);
  data.num_keys = static_cast<uint32_t>(num_keys);
  for (auto c : collations) data.collations.emplace_back(c);
  data.target_pc = label_on_conflict;
  builder.emit_insn(insn::HashDistinct{.data = std::move(data)});
}

void DmlSafety::require(DmlSafetyReason r) {
  for (auto x : reasons)
    if (x == r) return;
  reasons.push_back(r);
}

const char* agg_func_name(AggFunc f) {
  switch (f) {
    case AggFunc::Avg: return "avg";
    case AggFunc::Count: case AggFunc::Count0: return "count";
    case AggFunc::GroupConcat: return "group_concat";
    case AggFunc::Max: return "max";
    case AggFunc::Min: return "min";
    case AggFunc::StringAgg: return "string_agg";
    case AggFunc::Sum: return "sum";
    case AggFunc::Total: return "total";
    case AggFunc::JsonbGroupArray: return "jsonb_group_array";
    case AggFunc::JsonGroupArray: return "json_group_array";
    case AggFunc::JsonbGroupObject: return "jsonb_group_object";
    case AggFunc::JsonGroupObject: return "json_group_object";
    case AggFunc::ArrayAgg: return "array_agg";
    case AggFunc::Mode: return "mode";
    case AggFunc::PercentileCont: return "percentile_cont";
    case AggFunc::PercentileDisc: return "percentile_disc";
    case AggFunc::External: return "external";
  }
  return "";
}

// ---- Subqueries ----

const Plan* NonFromClauseSubquery::plan() const {
  auto* u = state.get_if<SubqueryState::Unevaluated>();
  return u && u->plan ? u->plan->get() : nullptr;
}

Plan* NonFromClauseSubquery::plan_mut() {
  auto* u = state.get_if<SubqueryState::Unevaluated>();
  return u && u->plan ? u->plan->get() : nullptr;
}

bool NonFromClauseSubquery::reads_table(size_t database_id, std::string_view table_name) const {
  auto* p = plan();
  return p && p->reads_table(database_id, table_name);
}

Box<Plan> NonFromClauseSubquery::consume_plan(EvalAt evaluated_at) {
  auto* u = state.get_if<SubqueryState::Unevaluated>();
  VANTU_ASSERT(u && u->plan, "subquery has already been evaluated");
  Box<Plan> plan = std::move(*u->plan);
  auto ids = plan->used_outer_query_ref_ids();
  state.node = SubqueryState::Evaluated{evaluated_at, std::move(ids)};
  return plan;
}

// ---- SelectPlan ----

void* SelectPlan::operator new(size_t size) {
  if (size != sizeof(SelectPlan)) return ::operator new(size);
  return SpareBlocks<SelectPlan, sizeof(SelectPlan)>::allocate();
}

void SelectPlan::operator delete(void* block, size_t size) noexcept {
  if (size != sizeof(SelectPlan)) return ::operator delete(block, size);
  SpareBlocks<SelectPlan, sizeof(SelectPlan)>::deallocate(block);
}

// Lists with room for more columns than 64 are freed rather than kept.
using SpareResultSetColumns = SpareList<ResultSetColumn, 64>;

std::vector<ResultSetColumn> take_spare_result_set_columns() { return SpareResultSetColumns::take(); }

void keep_spare_result_set_columns(std::vector<ResultSetColumn>& list) { SpareResultSetColumns::keep(list); }

bool SelectPlan::reads_table(size_t database_id, std::string_view table_name) const {
  for (const auto& jt : table_references.joined_tables) {
    if (auto* s = jt.table.as_subquery()) {
      if (s->plan->reads_table(database_id, table_name)) return true;
    } else if (jt.database_id == database_id && eq_ignore_ascii_case(jt.table.name(), table_name)) {
      return true;
    }
  }
  for (const auto& s : non_from_clause_subqueries)
    if (s.reads_table(database_id, table_name)) return true;
  return false;
}

bool SelectPlan::is_correlated() const {
  for (const auto& r : table_references.outer_query_refs)
    if (r.is_used()) return true;
  for (const auto& s : non_from_clause_subqueries)
    if (s.correlated) return true;
  for (const auto& jt : table_references.joined_tables) {
    auto* s = jt.table.as_subquery();
    if (!s) continue;
    if (s->plan->is<Plan::Delete>() || s->plan->is<Plan::Update>()) continue;
    for (auto* m : s->plan->select_members())
      if (m->is_correlated()) return true;
  }
  return false;
}

// ---- Plan ----

std::vector<const SelectPlan*> Plan::select_members() const {
  std::vector<const SelectPlan*> out;
  if (auto* s = get_if<Select>()) {
    out.push_back(s->plan.get());
  } else if (auto* c = get_if<CompoundSelect>()) {
    for (const auto& [m, op] : c->left) out.push_back(&m);
    out.push_back(c->right_most.get());
  }
  return out;
}

std::vector<SelectPlan*> Plan::select_members_mut() {
  std::vector<SelectPlan*> out;
  if (auto* s = get_if<Select>()) {
    out.push_back(s->plan.get());
  } else if (auto* c = get_if<CompoundSelect>()) {
    for (auto& [m, op] : c->left) out.push_back(&m);
    out.push_back(c->right_most.get());
  }
  return out;
}

bool Plan::reads_table(size_t database_id, std::string_view table_name) const {
  for (auto* m : select_members())
    if (m->reads_table(database_id, table_name)) return true;
  return false;
}

namespace {

bool references_contain(const TableReferences& refs, const Table& t);

bool table_matches(const Table& candidate, const Table& t) {
  if (auto* s = candidate.as_subquery()) return s->plan->select_contains_table(t);
  if (candidate.as_btree()) return t.as_btree() && candidate.same_table(t);
  if (candidate.is_virtual()) return t.is_virtual() && candidate.same_table(t);
  return false;
}

bool references_contain(const TableReferences& refs, const Table& t) {
  for (const auto& jt : refs.joined_tables)
    if (table_matches(jt.table, t)) return true;
  for (const auto& r : refs.outer_query_refs)
    if (table_matches(r.table, t)) return true;
  return false;
}

}  // namespace

bool Plan::select_contains_table(const Table& table) const {
  if (auto* c = get_if<CompoundSelect>()) {
    if (references_contain(c->right_most->table_references, table)) return true;
    for (const auto& [m, op] : c->left)
      if (references_contain(m.table_references, table)) return true;
    return false;
  }
  if (auto* s = get_if<Select>()) return references_contain(s->plan->table_references, table);
  return false;
}

bool TableReferences::contains_table(const Table& table) const { return references_contain(*this, table); }

const std::vector<ResultSetColumn>& Plan::select_result_columns() const {
  if (auto* s = get_if<Select>()) return s->plan->result_columns;
  if (auto* c = get_if<CompoundSelect>()) return c->right_most->result_columns;
  VANTU_PANIC("select_result_columns called on a non-SELECT plan");
}

std::vector<TableInternalId> Plan::used_outer_query_ref_ids() const {
  std::vector<TableInternalId> out;
  for (auto* m : select_members())
    for (const auto& r : m->table_references.outer_query_refs)
      if (r.is_used()) out.push_back(r.internal_id);
  return out;
}

TableReferences UpdatePlan::build_read_scope_tables() const {
  TableReferences t;
  t.joined_tables.push_back(target_table);
  for (const auto& jt : from_tables.joined_tables) t.joined_tables.push_back(jt);
  t.outer_query_refs = from_tables.outer_query_refs;
  t.right_join_swapped = from_tables.right_join_swapped;
  return t;
}

Affinity compound_column_affinity(const std::vector<const SelectPlan*>& members, size_t i) {
  std::optional<size_t> cand_idx;
  Affinity cand = Affinity::Blob;
  for (size_t m = 0; m < members.size(); ++m) {
    if (members[m]->result_columns.size() < i + 1) continue;
    auto a = get_expr_affinity_info(members[m]->result_columns[i].expr, &members[m]->table_references, nullptr);
    if (a.has_affinity && a.affinity != Affinity::Blob) {
      cand_idx = m;
      cand = a.affinity;
      break;
    }
  }
  if (!cand_idx) return Affinity::Blob;
  uint8_t others = 0;
  for (size_t m = 0; m < members.size(); ++m) {
    if (m == *cand_idx || members[m]->result_columns.size() < i + 1) continue;
    others |= expr_data_type(members[m]->result_columns[i].expr, &members[m]->table_references);
  }
  constexpr uint8_t kNumeric = 1, kText = 2;
  if (cand == Affinity::Text && (others & kNumeric)) return Affinity::Blob;
  if (cand != Affinity::Text && (others & kText)) return Affinity::Blob;
  return cand;
}

}  // namespace vantu::core::plan
