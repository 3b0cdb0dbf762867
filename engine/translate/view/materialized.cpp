// Materialized views: creation, the checks of their SELECT, and their upkeep after writes (see
// materialized.hpp).
#include "engine/translate/view/materialized.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "engine/incremental/persistence.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/logical/builder.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/translate/view/select_walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::view {

namespace ast = parser::ast;

namespace {

NerthError materialized_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

std::string materialized_lower(std::string_view name) { return schema::Schema::normalize_table_lookup_name(name); }

constexpr int kMaxViewDepth = 64;

// ---- Tables read by a SELECT ----------------------------------------------------------------

class ReadCollector {
 public:
  ReadCollector(const schema::Schema& schema, std::set<std::string>& out) : schema_(schema), out_(out) {}

  void select(const ast::Select& s) {
    scopes_.emplace_back();
    if (s.with)
      for (const auto& cte : s.with->ctes) {
        scopes_.back().insert(materialized_lower(cte.tbl_name.value));
        select(cte.select);
      }
    core(s.body.select);
    for (const auto& c : s.body.compounds) core(c.select);
    for (const auto& o : s.order_by) expr(o.expr);
    if (s.limit) {
      expr(s.limit->expr);
      if (s.limit->offset) expr(*s.limit->offset);
    }
    scopes_.pop_back();
  }

 private:
  void core(const ast::OneSelect& c) {
    if (const auto* v = c.get_if<ast::OneSelect::Values>()) {
      for (const auto& row : v->rows)
        for (const auto& e : row) expr(e);
      return;
    }
    const auto& s = *c.get_if<ast::OneSelect::Select>();
    for (const auto& col : s.columns)
      if (const auto* e = col.get_if<ast::ResultColumn::Expr>()) expr(e->expr);
    if (s.from) from(*s.from);
    if (s.where_clause) expr(*s.where_clause);
    if (s.group_by) {
      for (const auto& e : s.group_by->exprs) expr(e);
      if (s.group_by->having) expr(*s.group_by->having);
    }
  }

  void from(const ast::FromClause& f) {
    item(f.select);
    for (const auto& j : f.joins) {
      item(j.table);
      if (j.constraint)
        if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) expr(on->expr);
    }
  }

  void item(const ast::SelectTable& t) {
    if (const auto* tb = t.get_if<ast::SelectTable::Table>()) table(tb->name.name.value);
    else if (const auto* call = t.get_if<ast::SelectTable::TableCall>()) {
      for (const auto& e : call->args) expr(e);
    } else if (const auto* s = t.get_if<ast::SelectTable::Select>()) select(*s->select);
    else if (const auto* sub = t.get_if<ast::SelectTable::Sub>()) from(*sub->from);
  }

  void expr(const ast::Expr& e) {
    (void)walk_expr(e, [&](const ast::Expr& n) {
      if (const auto* s = n.get_if<ast::Expr::Subquery>()) select(*s->select);
      else if (const auto* x = n.get_if<ast::Expr::Exists>()) select(*x->select);
      else if (const auto* i = n.get_if<ast::Expr::InSelect>()) {
        expr(*i->lhs);
        select(*i->rhs);
      } else if (const auto* it = n.get_if<ast::Expr::InTable>()) {
        expr(*it->lhs);
        table(it->rhs.name.value);
      } else {
        return WalkControl::Continue;
      }
      return WalkControl::SkipChildren;
    });
  }

  void table(std::string_view written) {
    const std::string n = materialized_lower(written);
    for (const auto& scope : scopes_)
      if (scope.contains(n)) return;
    if (auto v = schema_.get_view(n); v && depth_ < kMaxViewDepth) {
      // A plain view's names resolve in its own scope.
      auto saved = std::move(scopes_);
      scopes_.clear();
      ++depth_;
      select(v->select);
      --depth_;
      scopes_ = std::move(saved);
      return;
    }
    out_.insert(n);
  }

  const schema::Schema& schema_;
  std::set<std::string>& out_;
  std::vector<std::set<std::string>> scopes_;
  int depth_ = 0;
};

// ---- Checks of a materialized view's SELECT -------------------------------------------------

bool materialized_is_column_ref(const ast::Expr& e) {
  return e.is<ast::Expr::Id>() || e.is<ast::Expr::Qualified>() || e.is<ast::Expr::DoublyQualified>();
}

void conjuncts(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  if (const auto* b = e.get_if<ast::Expr::Binary>(); b && b->op == ast::Operator::And) {
    conjuncts(*b->lhs, out);
    conjuncts(*b->rhs, out);
    return;
  }
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    conjuncts(p->exprs[0], out);
    return;
  }
  out.push_back(&e);
}

// The name under which an aggregate the view machinery does not keep is reported.
std::optional<std::string_view> unsupported_aggregate(std::string_view name) {
  static const std::map<std::string, std::string_view> names = {
      {"group_concat", "GroupConcat"},        {"string_agg", "StringAgg"},
      {"json_group_array", "JsonGroupArray"},   {"jsonb_group_array", "JsonbGroupArray"},
      {"json_group_object", "JsonGroupObject"}, {"jsonb_group_object", "JsonbGroupObject"},
      {"array_agg", "ArrayAgg"},
  };
  auto it = names.find(materialized_lower(name));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

class SelectChecker {
 public:
  SelectChecker(const schema::Schema& schema, const SymbolTable* syms) : schema_(schema), syms_(syms) {}

  Result<void> select(const ast::Select& s) {
    if (!s.order_by.empty()) return make_error(unsupported_operator("Sort"));
    if (s.limit) return make_error(unsupported_operator("Limit"));
    scopes_.emplace_back();
    if (s.with)
      for (const auto& cte : s.with->ctes) {
        scopes_.back().insert(materialized_lower(cte.tbl_name.value));
        TRY(select(cte.select));
      }
    TRY(core(s.body.select));
    for (const auto& c : s.body.compounds) TRY(core(c.select));
    scopes_.pop_back();
    return {};
  }

 private:
  static NerthError unsupported_operator(std::string_view name) {
    return materialized_refusal(fmt::format(
        "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union are supported, got: \"{}\"",
        name));
  }

  Result<void> core(const ast::OneSelect& c) {
    if (c.is<ast::OneSelect::Values>()) return make_error(unsupported_operator("Values"));
    const auto& s = *c.get_if<ast::OneSelect::Select>();
    if (!s.window_clause.empty()) return make_error(materialized_refusal("Window functions are not supported in materialized views"));
    if (s.from) TRY(from(*s.from));
    for (const auto& col : s.columns)
      if (const auto* e = col.get_if<ast::ResultColumn::Expr>()) TRY(expr(e->expr));
    if (s.where_clause) TRY(expr(*s.where_clause));
    if (s.group_by) {
      for (const auto& e : s.group_by->exprs) TRY(expr(e));
      if (s.group_by->having) TRY(expr(*s.group_by->having));
    }
    return {};
  }

  Result<void> from(const ast::FromClause& f) {
    TRY(item(f.select));
    for (const auto& j : f.joins) {
      TRY(item(j.table));
      bool natural = false;
      if (const auto* typed = j.op.get_if<ast::JoinOperator::TypedJoin>(); typed && typed->join_type) {
        const ast::JoinType k = *typed->join_type;
        const bool left = k.contains(ast::JoinType::LEFT), right = k.contains(ast::JoinType::RIGHT);
        const bool outer = k.contains(ast::JoinType::OUTER);
        if (left && right) return make_error(materialized_refusal("FULL OUTER JOIN is not yet supported in incremental views"));
        if (left) return make_error(materialized_refusal("LEFT OUTER JOIN is not yet supported in incremental views"));
        if (right) return make_error(materialized_refusal("RIGHT OUTER JOIN is not yet supported in incremental views"));
        if (outer) return make_error(materialized_refusal("FULL OUTER JOIN is not yet supported in incremental views"));
        natural = k.contains(ast::JoinType::NATURAL);
      }
      if (!j.constraint) {
        if (natural) continue;
        return make_error(materialized_refusal("Joins in materialized views must have at least one equality condition."));
      }
      const auto* on = j.constraint->get_if<ast::JoinConstraint::On>();
      if (!on) continue;  // USING
      std::vector<const ast::Expr*> parts;
      conjuncts(on->expr, parts);
      for (const ast::Expr* p : parts) {
        const auto* b = p->get_if<ast::Expr::Binary>();
        if (!b || b->op != ast::Operator::Equals || !materialized_is_column_ref(*b->lhs) || !materialized_is_column_ref(*b->rhs))
          return make_error(materialized_refusal(
              "Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."));
      }
      TRY(expr(on->expr));
    }
    return {};
  }

  Result<void> item(const ast::SelectTable& t) {
    if (t.is<ast::SelectTable::TableCall>())
      return make_error(materialized_refusal("Table-valued functions are not supported in logical plans"));
    if (const auto* s = t.get_if<ast::SelectTable::Select>()) return select(*s->select);
    if (const auto* sub = t.get_if<ast::SelectTable::Sub>()) return from(*sub->from);
    const auto& tb = *t.get_if<ast::SelectTable::Table>();
    return table(tb.name.name.value);
  }

  Result<void> table(std::string_view written) {
    const std::string n = materialized_lower(written);
    for (const auto& scope : scopes_)
      if (scope.contains(n)) return {};
    if (auto v = schema_.get_view(n)) {
      if (depth_ >= kMaxViewDepth) return make_error(materialized_refusal("statement too complex"));
      auto saved = std::move(scopes_);
      scopes_.clear();
      ++depth_;
      auto r = select(v->select);
      --depth_;
      scopes_ = std::move(saved);
      return r;
    }
    auto bt = schema_.get_btree_table(n);
    if (!bt) return make_error(materialized_refusal(fmt::format("Table '{}' not found in schema", written)));
    for (const auto& c : bt->columns)
      if (auto coll = c.declared_collation(); coll && coll->kind() != CollationSeq::Kind::Binary)
        return make_error(materialized_refusal(fmt::format("Collation {} of column {}.{} is not supported in materialized views",
                                              coll->name(), bt->name, c.name.value_or(""))));
    return {};
  }

  Result<void> expr(const ast::Expr& e) {
    std::optional<NerthError> err;
    (void)walk_expr(e, [&](const ast::Expr& n) {
      if (err) return WalkControl::SkipChildren;
      auto r = node(n);
      if (!r) {
        err = std::move(r).error();
        return WalkControl::SkipChildren;
      }
      return *r;
    });
    if (err) return make_error(std::move(*err));
    return {};
  }

  Result<void> tail(const ast::FunctionTail& t) {
    if (t.filter_clause) return make_error(materialized_refusal("FILTER clauses are not supported in materialized views"));
    if (t.over_clause) return make_error(materialized_refusal("Window functions are not supported in materialized views"));
    return {};
  }

  Result<WalkControl> node(const ast::Expr& n) {
    TRY(logical::refuse_nondeterministic(n, syms_));
    if (const auto* f = n.get_if<ast::Expr::FunctionCall>()) {
      TRY(tail(f->filter_over));
      if (!f->order_by.empty())
        return make_error(materialized_refusal("ORDER BY inside an aggregate is not supported in materialized views"));
      if (!f->within_group.empty()) return make_error(materialized_refusal("WITHIN GROUP is not supported in materialized views"));
      if (auto agg = unsupported_aggregate(f->name.value))
        return make_error(materialized_refusal(fmt::format("Unsupported aggregate function in DBSP compiler: {}", *agg)));
    } else if (const auto* fs = n.get_if<ast::Expr::FunctionCallStar>()) {
      TRY(tail(fs->filter_over));
      if (materialized_lower(fs->name.value) != "count")
        return make_error(materialized_refusal(fmt::format("Function {}(*) is not supported", fs->name.value)));
    } else if (const auto* l = n.get_if<ast::Expr::Like>(); l && l->op != ast::LikeOperator::Like) {
      return make_error(materialized_refusal("GLOB, MATCH and REGEXP are not supported in materialized views"));
    } else if (const auto* p = n.get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() > 1) {
      return make_error(materialized_refusal("Row values are not supported in materialized views"));
    } else if (const auto* c = n.get_if<ast::Expr::Collate>()) {
      auto seq = CollationSeq::new_(c->collation.value);
      if (!seq || seq->kind() != CollationSeq::Kind::Binary)
        return make_error(
            materialized_refusal(fmt::format("Collation {} is not supported in materialized views", c->collation.value)));
    } else if (const auto* s = n.get_if<ast::Expr::Subquery>()) {
      TRY(select(*s->select));
      return WalkControl::SkipChildren;
    } else if (const auto* x = n.get_if<ast::Expr::Exists>()) {
      TRY(select(*x->select));
      return WalkControl::SkipChildren;
    } else if (const auto* i = n.get_if<ast::Expr::InSelect>()) {
      TRY(expr(*i->lhs));
      TRY(select(*i->rhs));
      return WalkControl::SkipChildren;
    } else if (const auto* it = n.get_if<ast::Expr::InTable>()) {
      TRY(table(it->rhs.name.value));
    }
    return WalkControl::Continue;
  }

  const schema::Schema& schema_;
  const SymbolTable* syms_;
  std::vector<std::set<std::string>> scopes_;
  int depth_ = 0;
};

// ---- Views kept row by row ------------------------------------------------------------------
//
// A view whose SELECT is one core, or cores joined by UNION ALL, each reading one rowid table of
// the main database straight (no join, grouping, DISTINCT, aggregate, window function or subquery)
// holds, for each base row, at most one row per core, computed from that row alone. The row of
// core i (of n) for base rowid r is stored under the view row id r * n + i. The Insert and Delete
// instructions record the rowids a statement writes in such a table; after the statement, the view
// row of each written rowid is deleted and derived again from the table as the statement left it
// (nothing when the row is gone or no longer passes the WHERE clause). Every other view is
// rebuilt whole from its SELECT.

struct RowArm {
  std::string table;    // lower-case name of the table the core reads
  ast::OneSelect core;  // the core with the base rowid as an extra first result column
  ast::Expr rowid;      // the core's reference to that rowid
};

// Whether the expression reads only the current row of its table: no subquery, aggregate or
// window function, and only functions known to be scalar.
bool reads_one_row(const ast::Expr& e) {
  bool ok = true;
  (void)walk_expr(e, [&](const ast::Expr& n) {
    if (n.is<ast::Expr::Subquery>() || n.is<ast::Expr::Exists>() || n.is<ast::Expr::InSelect>() ||
        n.is<ast::Expr::InTable>() || n.is<ast::Expr::FunctionCallStar>() || n.is<ast::Expr::Raise>()) {
      ok = false;
    } else if (const auto* f = n.get_if<ast::Expr::FunctionCall>()) {
      auto r = plan::resolve_function(f->name.value, f->args.size());
      if (!r || !*r || (*r)->kind != plan::ResolvedFunc::Kind::Scalar || f->filter_over.over_clause ||
          f->filter_over.filter_clause || f->distinctness)
        ok = false;
    }
    return ok ? WalkControl::Continue : WalkControl::SkipChildren;
  });
  return ok;
}

std::optional<RowArm> row_arm(const ast::OneSelect& core, const schema::Schema& schema) {
  const auto* s = core.get_if<ast::OneSelect::Select>();
  if (!s || (s->distinctness && *s->distinctness == ast::Distinctness::Distinct) || s->group_by ||
      !s->window_clause.empty() || !s->from || !s->from->joins.empty())
    return std::nullopt;
  const auto* tb = s->from->select.get_if<ast::SelectTable::Table>();
  if (!tb || tb->name.db_name) return std::nullopt;
  const std::string name = materialized_lower(tb->name.name.value);
  if (schema.get_view(name) || schema.get_materialized_view(name)) return std::nullopt;
  auto bt = schema.get_btree_table(name);
  if (!bt || !bt->has_rowid) return std::nullopt;
  for (const auto& col : s->columns)
    if (const auto* e = col.get_if<ast::ResultColumn::Expr>(); e && !reads_one_row(e->expr)) return std::nullopt;
  if (s->where_clause && !reads_one_row(*s->where_clause)) return std::nullopt;
  auto rowid_name = dml::rowid_name(*bt);
  if (!rowid_name) return std::nullopt;
  const ast::Name qualifier = tb->alias ? tb->alias->name : tb->name.name;
  ast::Expr rowid{ast::Expr::Qualified{qualifier, ast::Name::bare(*rowid_name)}};
  ast::OneSelect keyed = core;
  auto& columns = keyed.get_if<ast::OneSelect::Select>()->columns;
  columns.insert(columns.begin(), dml::result_column(rowid));
  return RowArm{name, std::move(keyed), std::move(rowid)};
}

// The cores of a view kept row by row, in order; none for any other view.
std::optional<std::vector<RowArm>> row_arms(const ast::Select& select, const schema::Schema& schema) {
  if (select.with || !select.order_by.empty() || select.limit) return std::nullopt;
  std::vector<RowArm> arms;
  auto first = row_arm(select.body.select, schema);
  if (!first) return std::nullopt;
  arms.push_back(std::move(*first));
  for (const auto& c : select.body.compounds) {
    if (c.op != ast::CompoundOperator::UnionAll) return std::nullopt;
    auto arm = row_arm(c.select, schema);
    if (!arm) return std::nullopt;
    arms.push_back(std::move(*arm));
  }
  return arms;
}

ast::Select arm_select(const RowArm& arm, std::optional<uint32_t> only_rowid_reg) {
  ast::Select out(std::nullopt, ast::SelectBody{.select = arm.core, .compounds = {}}, {}, std::nullopt);
  if (only_rowid_reg) {
    auto& core = *out.body.select.get_if<ast::OneSelect::Select>();
    ast::Expr here = ast::Expr::binary(arm.rowid, ast::Operator::Equals, ast::Expr{ast::Expr::Register{*only_rowid_reg}});
    core.where_clause = core.where_clause ? ast::Expr::binary(std::move(*core.where_clause), ast::Operator::And, std::move(here))
                                          : std::move(here);
  }
  return out;
}

// key := base rowid * arms + arm; a rowid whose key would not fit fails the statement.
void emit_view_key(ProgramBuilder& program, uint32_t rowid, uint32_t key, size_t arm, size_t arms) {
  if (arms == 1) {
    program.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = key, .extra_amount = 0});
    return;
  }
  const int64_t n = int64_t(arms);
  const uint32_t bound = program.alloc_register(), factor = program.alloc_register();
  const BranchOffset bad = program.allocate_label(), ok = program.allocate_label();
  program.emit_insn(insn::Integer{.value = std::numeric_limits<int64_t>::min() / n, .dest = bound});
  program.emit_insn(insn::Lt{.lhs = rowid, .rhs = bound, .target_pc = bad, .flags = {}, .collation = std::nullopt});
  program.emit_insn(insn::Integer{.value = (std::numeric_limits<int64_t>::max() - (n - 1)) / n, .dest = bound});
  program.emit_insn(insn::Gt{.lhs = rowid, .rhs = bound, .target_pc = bad, .flags = {}, .collation = std::nullopt});
  program.emit_insn(insn::Integer{.value = n, .dest = factor});
  program.emit_insn(insn::Multiply{.lhs = rowid, .rhs = factor, .dest = key});
  program.emit_insn(insn::Integer{.value = int64_t(arm), .dest = factor});
  program.emit_insn(insn::Add{.lhs = key, .rhs = factor, .dest = key});
  program.emit_insn(insn::Goto{.target_pc = ok});
  program.preassign_label_to_next_insn(bad);
  program.emit_insn(insn::Halt{.err_code = 19, .description = "rowid out of range for a materialized view",
                               .on_error = std::nullopt, .description_reg = std::nullopt});
  program.preassign_label_to_next_insn(ok);
}

// Writes every row of ephemeral table `rows` (base rowid, then the view row's values) into the
// view's tree under its key, with weight 1.
Result<void> emit_keyed_rows(ProgramBuilder& program, CursorID rows, size_t n, CursorID view, size_t arm, size_t arms) {
  const uint32_t rowid = program.alloc_register(), key = program.alloc_register();
  const uint32_t values = program.alloc_registers(n + 1), record = program.alloc_register();
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = rows, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = rows, .column = 0, .dest = rowid, .default_ = std::nullopt});
  emit_view_key(program, rowid, key, arm, arms);
  for (size_t i = 0; i < n; ++i)
    program.emit_insn(
        insn::Column{.cursor_id = rows, .column = uint32_t(i + 1), .dest = uint32_t(values + i), .default_ = std::nullopt});
  program.emit_insn(insn::Integer{.value = 1, .dest = uint32_t(values + n)});
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(values)), .count = TRY(u16_operand(n + 1)),
                                     .dest_reg = TRY(u16_operand(record)), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  // Neither the connection's last insert rowid nor the change count sees the view's rows.
  program.emit_insn(insn::Insert{.cursor = view, .key_reg = key, .record_reg = record,
                                 .flag = InsertFlags(InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount),
                                 .table_name = ""});
  program.emit_insn(insn::Next{.cursor_id = rows, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

// Fills an empty view kept row by row from its tables.
Result<void> emit_keyed_fill(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                             const std::vector<RowArm>& arms, RegisterOrLiteral root, uint32_t db) {
  const CursorID view = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = view, .root_page = root, .db = db});
  for (size_t i = 0; i < arms.size(); ++i) {
    const CursorID rows = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenEphemeral{.cursor_id = rows, .is_table = true});
    const size_t n = TRY(dml::select_into(program, resolver, connection, arm_select(arms[i], std::nullopt), rows));
    TRY(emit_keyed_rows(program, rows, n - 1, view, i, arms.size()));
    program.emit_insn(insn::Close{.cursor_id = rows});
  }
  program.emit_insn(insn::Close{.cursor_id = view});
  return {};
}

// After a statement that wrote table `table` (root page `table_root`): the rows of the view that
// derive from the rowids written since the last upkeep are derived again.
Result<void> emit_keyed_upkeep(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                               const std::vector<RowArm>& arms, const std::string& table, int64_t table_root,
                               int64_t view_root, uint32_t db) {
  const CursorID view = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = view, .root_page = RegisterOrLiteral::Literal(view_root), .db = db});
  const uint32_t written = program.alloc_register(), rowid = program.alloc_register(), key = program.alloc_register();
  for (size_t i = 0; i < arms.size(); ++i) {
    if (arms[i].table != table) continue;
    const CursorID rows = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenEphemeral{.cursor_id = rows, .is_table = true});
    program.emit_insn(insn::ViewChanges{.root = table_root, .dest_reg = written, .mode = 1});
    const BranchOffset done = program.allocate_label(), loop = program.allocate_label(), kept = program.allocate_label();
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::RowSetRead{.rowset_reg = written, .pc_if_empty = done, .dest_reg = rowid});
    emit_view_key(program, rowid, key, i, arms.size());
    program.emit_insn(insn::NotExists{.cursor = view, .rowid_reg = key, .target_pc = kept});
    program.emit_insn(insn::Delete{.cursor_id = view, .table_name = "", .is_part_of_update = false});
    program.preassign_label_to_next_insn(kept);
    const size_t n = TRY(dml::select_into(program, resolver, connection, arm_select(arms[i], rowid), rows));
    program.emit_insn(insn::Goto{.target_pc = loop});
    program.preassign_label_to_next_insn(done);
    TRY(emit_keyed_rows(program, rows, n - 1, view, i, arms.size()));
    program.emit_insn(insn::Close{.cursor_id = rows});
  }
  program.emit_insn(insn::Close{.cursor_id = view});
  return {};
}

// ---- Writing a view's rows ------------------------------------------------------------------

// Runs the view's SELECT into a scratch table, then (after deleting the rows the view holds, when
// `clear`) writes each result row into the view's tree with weight 1 under row ids 1, 2, ...
Result<void> emit_fill(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                       const ast::Select& select, RegisterOrLiteral root, uint32_t db, bool clear) {
  const CursorID rows = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = rows, .is_table = true});
  const size_t n = TRY(dml::select_into(program, resolver, connection, select, rows));
  const CursorID view = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = view, .root_page = root, .db = db});
  if (clear) {
    const BranchOffset empty = program.allocate_label(), loop = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = view, .pc_if_empty = empty});
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::Delete{.cursor_id = view, .table_name = "", .is_part_of_update = false});
    program.emit_insn(insn::Next{.cursor_id = view, .pc_if_next = loop});
    program.preassign_label_to_next_insn(empty);
  }
  const uint32_t values = program.alloc_registers(n + 1);
  const uint32_t record = program.alloc_register(), rowid = program.alloc_register();
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = rows, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  for (size_t i = 0; i < n; ++i)
    program.emit_insn(insn::Column{.cursor_id = rows, .column = uint32_t(i), .dest = uint32_t(values + i), .default_ = std::nullopt});
  program.emit_insn(insn::Integer{.value = 1, .dest = uint32_t(values + n)});
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(values)), .count = TRY(u16_operand(n + 1)),
                                     .dest_reg = TRY(u16_operand(record)), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  program.emit_insn(insn::NewRowid{.cursor = view, .rowid_reg = rowid, .prev_largest_reg = 0});
  program.emit_insn(insn::Insert{.cursor = view, .key_reg = rowid, .record_reg = record, .flag = InsertFlags(0),
                                 .table_name = ""});
  program.emit_insn(insn::Next{.cursor_id = rows, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = view});
  program.emit_insn(insn::Close{.cursor_id = rows});
  return {};
}

// The rebuild of one view as a sub-program, so that it leaves the statement's last insert row id
// and change count alone.
Result<void> emit_rebuild_call(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                               const schema::View& view, int64_t root, size_t db) {
  ProgramBuilder::Options options;
  options.cursor_capacity = 1;
  options.insn_capacity = 32;
  options.label_capacity = 2;
  options.is_subprogram = true;
  ProgramBuilder sub(options);
  sub.mvcc = program.mvcc;

  auto saved_cache = std::move(resolver.expr_to_reg_cache);
  const bool saved_cache_enabled = resolver.expr_to_reg_cache_enabled;
  resolver.expr_to_reg_cache.clear();
  resolver.expr_to_reg_cache_enabled = false;
  sub.prologue();
  auto filled = emit_fill(sub, resolver, connection, view.select, RegisterOrLiteral::Literal(root), uint32_t(db), true);
  resolver.expr_to_reg_cache = std::move(saved_cache);
  resolver.expr_to_reg_cache_enabled = saved_cache_enabled;
  TRY(std::move(filled));
  sub.epilogue();
  trigger::merge_databases(program, sub, resolver);
  auto prepared = std::make_shared<PreparedProgram>(sub.build(true, "materialized view upkeep"));
  const BranchOffset after = program.allocate_label();
  program.emit_insn(insn::Program{.param_registers = {}, .program = Subprogram::Prepared(std::move(prepared)),
                                  .ignore_jump_target = after});
  program.preassign_label_to_next_insn(after);
  return {};
}

std::string create_materialized_view_to_str(const ast::Name& view_name, const std::vector<ast::IndexedColumn>& columns,
                                            const ast::Select& select) {
  std::string list;
  for (const auto& c : columns) {
    if (!list.empty()) list += ", ";
    list += c.col_name.as_ident();
  }
  if (list.empty())
    return fmt::format("CREATE MATERIALIZED VIEW {} AS {}", view_name.as_ident(), parser::render::to_sql(select));
  return fmt::format("CREATE MATERIALIZED VIEW {} ({}) AS {}", view_name.as_ident(), list, parser::render::to_sql(select));
}

// Whether a FROM item joined to the tables before it is a plain table under an inner JOIN (plain,
// INNER) with an ON or USING condition: the joins the circuit keeps row for row. Outer, CROSS,
// comma and NATURAL joins and joins without a condition are not.
bool is_inner_join_with_condition(const ast::JoinedSelectTable& j) {
  const auto* typed = j.op.get_if<ast::JoinOperator::TypedJoin>();
  if (!typed || !j.constraint || !j.table.is<ast::SelectTable::Table>()) return false;
  return !typed->join_type || typed->join_type->bits == ast::JoinType::INNER;
}

// Whether every core of the SELECT reads plain tables straight: one table, CTE or FROM subquery,
// or (in the view's own cores, when it has no CTEs) tables joined by inner joins with a condition.
// The cores of CTEs and subqueries read without joins. Whether join conditions are equalities the
// circuit can key on is the circuit compiler's to say.
bool reads_plain_tables(const ast::Select& select, int depth = 0) {
  if (depth > kMaxViewDepth) return false;
  const bool joins_allowed = depth == 0 && !select.with;
  auto core_ok = [&](const ast::OneSelect& c) {
    const auto* s = c.get_if<ast::OneSelect::Select>();
    if (!s || !s->from) return false;
    if (!s->from->joins.empty())
      return joins_allowed && s->from->select.is<ast::SelectTable::Table>() &&
             std::all_of(s->from->joins.begin(), s->from->joins.end(), is_inner_join_with_condition);
    if (s->from->select.is<ast::SelectTable::Table>()) return true;
    const auto* sub = s->from->select.get_if<ast::SelectTable::Select>();
    return sub && reads_plain_tables(*sub->select, depth + 1);
  };
  if (select.with)
    for (const auto& cte : select.with->ctes)
      if (!reads_plain_tables(cte.select, depth + 1)) return false;
  if (!core_ok(select.body.select)) return false;
  for (const auto& c : select.body.compounds)
    if (!core_ok(c.select)) return false;
  return true;
}

// Emits the deletion of every sqlite_schema row whose column `column` equals `value` (exactly).
void emit_delete_schema_rows(ProgramBuilder& program, CursorID sc, uint32_t column, const std::string& value) {
  const uint32_t want = program.alloc_register(), got = program.alloc_register();
  program.emit_insn(insn::String8{.value = value, .dest = want});
  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = sc, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  program.emit_insn(insn::Column{.cursor_id = sc, .column = column, .dest = got, .default_ = std::nullopt});
  program.emit_insn(insn::Ne{.lhs = got, .rhs = want, .target_pc = skip, .flags = CmpInsFlags().jump_if_null(),
                             .collation = CollationSeq::NoCase()});
  program.emit_insn(insn::Delete{.cursor_id = sc, .table_name = "sqlite_schema", .is_part_of_update = false});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = sc, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
}

}  // namespace

std::string incremental_state_table_name(std::string_view view_name) {
  return fmt::format("{}{}_{}", incremental::kDbspStateTablePrefix, incremental::kDbspStateVersion, view_name);
}

bool is_incremental_view(const schema::Schema& schema, std::string_view name) {
  auto v = schema.get_materialized_view(name);
  return v && schema.get_btree_table(incremental_state_table_name(v->name)) != nullptr;
}

bool has_compatible_dbsp_state_table(const schema::Schema& schema, std::string_view view) {
  return schema.get_btree_table(incremental_state_table_name(view)) != nullptr;
}

std::optional<std::string> incompatible_view_state_table(const schema::Schema& schema, std::string_view view) {
  if (!schema.get_materialized_view(view) || has_compatible_dbsp_state_table(schema, view)) return std::nullopt;
  const std::string lower = materialized_lower(view);
  constexpr std::string_view prefix = incremental::kDbspStateTablePrefix;
  for (const auto& [key, table] : schema.tables) {
    if (!key.starts_with(prefix)) continue;
    // "<prefix><version>_<view>", the version a decimal number.
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const size_t sep = rest.find('_');
    if (sep == 0 || sep == std::string_view::npos || rest.substr(sep + 1) != lower) continue;
    if (std::all_of(rest.begin(), rest.begin() + sep, [](char c) { return c >= '0' && c <= '9'; })) return key;
  }
  return std::nullopt;
}

std::optional<NerthError> incompatible_view_read_refusal(const schema::Schema& schema, std::string_view written) {
  if (!incompatible_view_state_table(schema, written)) return std::nullopt;
  return NerthError::InternalError(fmt::format(
      "Materialized view '{}' has an incompatible version. \nThe current version is {}, but the view was created with "
      "a different version. \nPlease DROP and recreate the view to use it.",
      written, incremental::kDbspStateVersion));
}

std::vector<std::string> get_dependent_materialized_views(const schema::Schema& schema, std::string_view table) {
  std::vector<std::string> out;
  const std::string lower = materialized_lower(table);
  for (const auto& [key, v] : schema.materialized_views)
    if (v && tables_read_by(v->select, schema).contains(lower)) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> with_incompatible_dependent_views(const schema::Schema& schema, std::string_view table,
                                               const std::function<NerthError(const std::vector<std::string>&)>& refuse) {
  if (schema.materialized_views.empty()) return {};
  std::vector<std::string> incompatible;
  for (const std::string& v : get_dependent_materialized_views(schema, table))
    if (incompatible_view_state_table(schema, v)) incompatible.push_back(v);
  if (incompatible.empty()) return {};
  return make_error(refuse(incompatible));
}

Result<void> emit_drop_incremental_state(ProgramBuilder& program, Resolver& resolver, size_t db, std::string_view view) {
  struct Roots {
    std::string name;
    int64_t table = 0;
    int64_t index = 0;
  };
  const std::optional<Roots> roots = resolver.with_schema(db, [&](const schema::Schema& s) -> std::optional<Roots> {
    auto v = s.get_materialized_view(view);
    if (!v) return std::nullopt;
    // A state table another build wrote (another version) goes with the view too.
    const std::string name = incompatible_view_state_table(s, view).value_or(incremental_state_table_name(v->name));
    auto t = s.get_btree_table(name);
    if (!t) return std::nullopt;
    Roots r{t->name, t->root_page, 0};
    for (const auto& ix : s.get_indices(name)) r.index = ix->root_page;
    return r;
  });
  if (!roots) return {};
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  emit_delete_schema_rows(program, sc, 2, roots->name);
  program.emit_insn(insn::Close{.cursor_id = sc});
  if (roots->index > 0)
    program.emit_insn(insn::Destroy{.db = uint32_t(db), .root = roots->index, .former_root_reg = program.alloc_register(),
                                    .is_temp = false});
  if (roots->table > 0)
    program.emit_insn(insn::Destroy{.db = uint32_t(db), .root = roots->table, .former_root_reg = program.alloc_register(),
                                    .is_temp = false});
  program.emit_insn(insn::DropTable{.db = uint32_t(db), ._p2 = 0, ._p3 = 0, .table_name = roots->name});
  return {};
}

std::set<std::string> tables_read_by(const ast::Select& select, const schema::Schema& schema) {
  std::set<std::string> out;
  ReadCollector(schema, out).select(select);
  return out;
}

Result<void> validate_materialized_select(const ast::Select& select, const schema::Schema& schema,
                                          const SymbolTable* syms) {
  return SelectChecker(schema, syms).select(select);
}

Result<TranslateOutcome> translate_create_materialized_view(ast::Stmt::CreateMaterializedView&& stmt,
                                                            Resolver& resolver, ProgramBuilder& program,
                                                            const CompilerConnection& connection) {
  const size_t db = TRY(resolver.resolve_database_id(stmt.view_name));
  // Stored as typed, as every other schema object; lookups fold ASCII case.
  const std::string name = stmt.view_name.name.value;
  const std::string lower = ddl::normalized_name(name);  // the name messages give
  const auto exists = [&] {
    return resolver.with_schema(db, [&](const schema::Schema& s) {
      return s.get_view(name) != nullptr || s.get_materialized_view(name) != nullptr ||
             s.unparseable_views.contains(lower);
    });
  };
  if (stmt.if_not_exists && exists()) return TranslateOutcome{};
  if (!connection.views_enabled)
    return make_error(materialized_refusal("CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views flag"));
  if (db != MAIN_DB_ID) return make_error(materialized_refusal("Materialized views are only supported on the main database"));
  if (connection.has_mv_store || program.mvcc)
    return make_error(materialized_refusal("Materialized views are not supported with the MVCC journal mode"));
  if (exists()) return make_error(materialized_refusal(fmt::format("View {} already exists", lower)));
  if (util::is_reserved_object_name(name)) return make_error(materialized_refusal(fmt::format("Object name reserved for internal use: {}", lower)));
  const auto existing = resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_object_type(name); });
  if (existing) return make_error(materialized_refusal(fmt::format("{} {} already exists", schema::schema_object_type_word(*existing), lower)));

  TRY(validate_select_for_views(stmt.select, stmt.view_name.db_name));
  const uint32_t version = resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
  TRY(resolver.with_schema(db, [&](const schema::Schema& s) -> Result<void> {
    TRY(validate_materialized_select(stmt.select, s, resolver.symbol_table()));
    auto cols = schema::extract_view_columns(s, stmt.select);
    if (!cols) return make_error(std::move(cols).error());
    if (!stmt.columns.empty() && stmt.columns.size() != cols->size())
      return make_error(materialized_refusal(fmt::format("expected {} columns for '{}' but got {}", stmt.columns.size(), lower,
                                            cols->size())));
    if (tables_read_by(stmt.select, s).empty()) return make_error(materialized_refusal("No tables to populate from"));
    return {};
  }));

  // Kept from recorded changes when the SELECT reads plain tables only, alone or under inner joins,
  // and its circuit compiles.
  const bool incremental = resolver.with_schema(db, [&](const schema::Schema& s) {
    if (!connection.incremental_view_compiles || !reads_plain_tables(stmt.select)) return false;
    for (const auto& t : tables_read_by(stmt.select, s)) {
      if (s.get_materialized_view(t) || s.get_view(t) || !s.get_btree_table(t)) return false;
      // Changes are recorded by row id, as the stored record: a WITHOUT ROWID table, and a table
      // whose virtual generated columns the record lacks, keep the statement upkeep.
      const auto bt = s.get_btree_table(t);
      if (bt->root_page <= 0 || !bt->has_rowid || bt->has_virtual_columns) return false;
    }
    return connection.incremental_view_compiles(name, stmt.select, s);
  });

  program.begin_write_on_database(uint32_t(db), version);
  const uint32_t root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = root, .flags = 1});
  if (incremental) {
    const std::string state = incremental_state_table_name(name);
    const uint32_t state_root = program.alloc_register(), index_root = program.alloc_register();
    program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = state_root, .flags = 1});
    program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = index_root, .flags = 2});
    const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
    TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::View, name, name, root,
                               create_materialized_view_to_str(stmt.view_name.name, stmt.columns, stmt.select)));
    std::string quoted;
    for (char c : state) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Table, state, state, state_root,
                               fmt::format("CREATE TABLE \"{}\"{}", quoted, incremental::kDbspStateTableColumns)));
    TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::Index, fmt::format("sqlite_autoindex_{}_1", state), state,
                               index_root, std::nullopt));
    program.emit_insn(insn::Close{.cursor_id = sc});
    program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                      .value = int64_t(uint32_t(version + 1)), .p5 = 0});
    program.emit_insn(insn::ParseSchema{.db = uint32_t(db), .where_clause = fmt::format("tbl_name IN ('{}', '{}')",
                                                                                     util::escape_single_quotes(name),
                                                                                     util::escape_single_quotes(state))});
    program.emit_insn(insn::PopulateMaterializedViews{.cursors = {{name, CursorID(0)}}});
    return TranslateOutcome{.reads_tables = true};
  }
  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  TRY(ddl::emit_schema_entry(program, sc, ddl::SchemaRowKind::View, name, name, root,
                             create_materialized_view_to_str(stmt.view_name.name, stmt.columns, stmt.select)));
  program.emit_insn(insn::Close{.cursor_id = sc});
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  program.emit_insn(insn::ParseSchema{.db = uint32_t(db), .where_clause = fmt::format("name = '{}'", util::escape_single_quotes(name))});
  auto arms = resolver.with_schema(db, [&](const schema::Schema& s) { return row_arms(stmt.select, s); });
  if (arms)
    TRY(emit_keyed_fill(program, resolver, connection, *arms, RegisterOrLiteral::Register(root), uint32_t(db)));
  else
    TRY(emit_fill(program, resolver, connection, stmt.select, RegisterOrLiteral::Register(root), uint32_t(db), false));
  return TranslateOutcome{.reads_tables = true};
}

Result<void> emit_materialized_view_upkeep(ProgramBuilder& program, Resolver& resolver,
                                           const CompilerConnection& connection, size_t db, std::string_view table) {
  struct Pending {
    std::shared_ptr<const schema::View> view;
    int64_t root = 0;
    std::set<std::string> reads;
    std::optional<std::vector<RowArm>> arms;
  };
  std::vector<Pending> all;
  int64_t table_root = 0;
  // The tables read by views kept from recorded changes (root pages), and those views' names with
  // the tables each reads.
  std::set<int64_t> recorded_roots;
  std::vector<std::pair<std::string, std::set<std::string>>> incremental;
  // Under MVCC the rows live in the store: the same changes are recorded through the store's
  // cursors and the views take them in through the store's cursors of the statement's transaction,
  // so that they commit and roll back with it. There a table made after the switch is named by a
  // negative root page until a checkpoint gives it one in the file. (Views are made before the
  // switch; none can be made after it.)
  const bool mvcc = program.mvcc || connection.has_mv_store;
  resolver.with_schema(db, [&](const schema::Schema& s) {
    // Without views there is nothing to keep up: the written table is not even looked up.
    if (s.materialized_views.empty()) return 0;
    for (const auto& [key, v] : s.materialized_views) {
      auto bt = s.get_btree_table(key);
      // A view whose state another build wrote is not kept (writes to its tables are refused).
      if (!bt || incompatible_view_state_table(s, key)) continue;
      if (db == MAIN_DB_ID && is_incremental_view(s, key)) {
        std::set<std::string> reads = tables_read_by(v->select, s);
        for (const auto& r : reads)
          if (auto t = s.get_btree_table(r); t && (t->root_page > 0 || (mvcc && t->root_page < 0)))
            recorded_roots.insert(t->root_page);
        incremental.emplace_back(key, std::move(reads));
        continue;
      }
      all.push_back({v, bt->root_page, tables_read_by(v->select, s), row_arms(v->select, s)});
    }
    if (auto bt = s.get_btree_table(materialized_lower(table))) table_root = bt->root_page;
    return 0;
  });
  // The statement, its triggers and its foreign-key actions record the rows they change in those
  // tables; the views take the changes in before the statement ends (and before the rebuilds
  // below, which may read them).
  if (!recorded_roots.empty()) {
    for (int64_t root : recorded_roots) {
      program.emit_insn(insn::ViewChanges{.root = root, .dest_reg = 0, .mode = 3});
      program.mark_last_insn_constant();
    }
    program.emit_insn(insn::ViewChanges{.root = 0, .dest_reg = 0, .mode = 4});
  }
  if (all.empty()) return {};
  // The views to rebuild: those reading the written table, then those reading a rebuilt view.
  std::set<std::string> written{materialized_lower(table)};
  for (const auto& [name, reads] : incremental)
    if (reads.contains(materialized_lower(table))) written.insert(name);
  std::vector<Pending*> chosen;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& p : all) {
      const std::string key = materialized_lower(p.view->name);
      if (written.contains(key)) continue;
      if (std::any_of(p.reads.begin(), p.reads.end(), [&](const std::string& r) { return written.contains(r); })) {
        written.insert(key);
        chosen.push_back(&p);
        grew = true;
      }
    }
  }
  // A view is brought up to date after every chosen view it reads.
  bool keyed = false;
  while (!chosen.empty()) {
    auto ready = std::find_if(chosen.begin(), chosen.end(), [&](const Pending* p) {
      return std::none_of(chosen.begin(), chosen.end(), [&](const Pending* q) {
        return q != p && p->reads.contains(materialized_lower(q->view->name));
      });
    });
    if (ready == chosen.end()) ready = chosen.begin();
    const Pending& p = **ready;
    if (p.arms && table_root > 0 && p.reads.contains(materialized_lower(table))) {
      // Insert and Delete record this table's written rowids from the program's start on.
      program.emit_insn(insn::ViewChanges{.root = table_root, .dest_reg = 0, .mode = 0});
      program.mark_last_insn_constant();
      keyed = true;
      TRY(emit_keyed_upkeep(program, resolver, connection, *p.arms, materialized_lower(table), table_root, p.root, uint32_t(db)));
    } else {
      TRY(emit_rebuild_call(program, resolver, connection, *p.view, p.root, db));
    }
    chosen.erase(ready);
  }
  // The rowids written so far are dealt with: a later upkeep in the same program starts afresh.
  if (keyed) program.emit_insn(insn::ViewChanges{.root = table_root, .dest_reg = 0, .mode = 2});
  return {};
}

}  // namespace vantu::core::view
