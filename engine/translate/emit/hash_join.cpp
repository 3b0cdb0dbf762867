#include "engine/translate/emit/hash_join.hpp"

#include <fmt/format.h>

#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/optimizer/hash_join_access.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/plan/display.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

// Whether a term reads the build table and nothing else: no other table, no outer query's column,
// no subquery. Such a term filters rows before they enter the hash table.
bool reads_only(const Expr& e, parser::ast::TableInternalId table) {
  if (expr_references_any_subquery(e)) return false;
  bool other = false, any = false;
  (void)walk_expr(e, [&](const Expr& n) {
    std::optional<parser::ast::TableInternalId> t;
    if (auto* c = n.get_if<Expr::Column>()) t = c->table;
    else if (auto* r = n.get_if<Expr::RowId>()) t = r->table;
    if (t) (*t == table ? any : other) = true;
    return WalkControl::Continue;
  });
  return any && !other;
}

// The materialized build input: the tables before the probe table (the build table last) joined
// with every WHERE term that reads only them, run once per execution into an ephemeral table of
// rows (build keys, then the columns the query reads of those tables and their rowids). Terms that
// read an enclosing query stay in the main loop: the input is built once per execution, not once
// per outer row.
Result<CursorID> emit_materialized_build_input(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan,
                                               const HashJoinOp& op, HashCtx& hc) {
  const TableReferences& tables = plan.table_references;
  hc.payload_columns.clear();
  for (size_t idx : op.build_input_tables) {
    const JoinedTable& jt = tables.joined_tables.at(idx);
    if (const auto* cols = jt.table.columns())
      for (size_t c : jt.col_used_mask)
        if (c < cols->size())
          hc.payload_columns.push_back(Expr{Expr::Column{std::nullopt, jt.internal_id, c, (*cols)[c].is_rowid_alias()}});
    hc.payload_columns.push_back(Expr{Expr::RowId{std::nullopt, jt.internal_id}});
  }
  auto table = std::make_shared<schema::BTreeTable>();
  table->name = fmt::format("hash_build_input_{}", hc.hash_table_id);
  for (size_t i = 0; i < op.join_keys.size(); ++i) table->columns.emplace_back(fmt::format("key_{}", i), "BLOB");
  for (size_t j = 0; j < hc.payload_columns.size(); ++j)
    table->columns.emplace_back(fmt::format("payload_{}", j),
                                hc.payload_columns[j].is<Expr::RowId>() ? "INTEGER" : "BLOB");
  table->has_rowid = true;
  table->columns_changed();
  std::shared_ptr<const schema::BTreeTable> shared = table;
  const CursorID cursor = program.alloc_cursor_id(CursorType::BTreeTable(shared));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = cursor, .is_table = true});

  SelectPlan sub;
  sub.table_references = tables;
  for (JoinedTable& jt : sub.table_references.joined_tables)
    if (jt.op.is<HashJoinOp>()) jt.op = Operation::default_scan();
  plan::BitSet inputs;
  for (size_t idx : op.build_input_tables) {
    const JoinedTable& jt = tables.joined_tables.at(idx);
    sub.join_order.push_back(JoinOrderMember{jt.internal_id, idx, jt.is_outer()});
    TRY(inputs.set(idx));
  }
  for (const WhereTerm& term : plan.where_clause) {
    WhereTerm copy = term;
    const plan::BitSet mask = TRY(table_mask_from_expr(term.expr, tables, plan.non_from_clause_subqueries));
    copy.consumed = term.from_outer_join.has_value() || mask.is_empty() || !inputs.contains_all_set_bits_of(mask) ||
                    expr_references_any_subquery(term.expr) || optimizer::reads_outer_query(term.expr, tables);
    sub.where_clause.push_back(std::move(copy));
  }
  for (const HashJoinKey& k : op.join_keys)
    sub.result_columns.push_back(ResultSetColumn{k.get_build_expr(plan.where_clause), std::nullopt, std::nullopt, false});
  for (const Expr& e : hc.payload_columns) sub.result_columns.push_back(ResultSetColumn{e, std::nullopt, std::nullopt, false});
  sub.query_destination = QueryDestination{QueryDestination::EphemeralTable{cursor, shared, EphemeralRowidMode::Auto}};

  const bool eqp = program.query_mode() == QueryMode::ExplainQueryPlan;
  const JoinedTable& b = tables.joined_tables.at(op.build_table_idx);
  if (eqp) program.emit_explain("MATERIALIZE hash build input for " + plan::displayed_name(b), true);
  EmitCtx nested(program, ctx.resolver.fork(), sub.table_references.joined_tables.size(), ctx.carried_flag);
  auto r = emit_query(program, sub, nested);
  if (eqp && program.current_parent_explain()) program.pop_current_parent_explain();
  if (!r) return make_error(std::move(r).error());
  return cursor;
}

struct KeyParts {
  std::string affinities;
  std::vector<std::optional<CollationSeq>> collations;
};

// The affinity and collation each key is compared under: those of its equality.
KeyParts key_parts(const SelectPlan& plan, const HashJoinOp& op, const Resolver& resolver) {
  KeyParts out;
  const TableReferences* tables = &plan.table_references;
  for (const HashJoinKey& k : op.join_keys) {
    const auto* bin = optimizer::unparenthesize(plan.where_clause.at(k.where_clause_idx).expr).get_if<Expr::Binary>();
    VANTU_ASSERT(bin != nullptr, "HashJoinKey: expected a valid binary expression");
    Affinity a = comparison_affinity(get_expr_affinity_info(*bin->lhs, tables, &resolver),
                                     get_expr_affinity_info(*bin->rhs, tables, &resolver));
    out.affinities.push_back(affinity_char(key_affinity(a)));
    auto coll = optimizer::key_collation(*bin->lhs, *bin->rhs, *tables, &resolver);
    out.collations.push_back(coll ? *coll : CollationSeq::Binary());
  }
  return out;
}

std::optional<uint32_t> payload_dest(const HashCtx& hc) {
  if (hc.payload_columns.empty()) return std::nullopt;
  return hc.payload_reg;
}

uint32_t num_payload(const HashCtx& hc) { return static_cast<uint32_t>(hc.payload_columns.size()); }

// The build side of a NULL-extended row.
void null_payload(ProgramBuilder& program, const HashCtx& hc) {
  program.emit_insn(insn::Null{.dest = hc.build_rowid_reg, .dest_end = std::nullopt});
  if (hc.payload_columns.empty()) return;
  const uint32_t last = hc.payload_reg + num_payload(hc) - 1;
  program.emit_insn(insn::Null{.dest = hc.payload_reg,
                               .dest_end = last > hc.payload_reg ? std::optional<uint32_t>(last) : std::nullopt});
}

// FULL OUTER JOIN: a probe row that no build row matched (its match flag still 0) goes through the
// level's other terms and the body with the build table's row NULL; then on to `done`.
Result<void> emit_probe_row_without_match(ProgramBuilder& program, EmitCtx& ctx, const HashJoinOp& op,
                                          BranchOffset done,
                                          const std::function<Result<void>(BranchOffset)>& level_terms) {
  const HashCtx& hc = *ctx.hash_table_contexts.at(op.build_table_idx);
  VANTU_ASSERT(hc.return_reg.has_value(), "an outer hash join's body must be a subroutine");
  const auto& lj = ctx.left_join(op.probe_table_idx);
  program.emit_insn(insn::IfPos{.reg = lj->reg_match_flag, .target_pc = done, .decrement_by = 0});
  program.emit_insn(insn::NullRow{.cursor_id = hc.build_table_cursor});
  null_payload(program, hc);
  TRY(level_terms(done));
  program.emit_insn(insn::Gosub{.target_pc = hc.body_label, .return_reg = *hc.return_reg});
  return {};
}

}  // namespace

Result<void> open_hash_join_cursors(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, const HashJoinOp& op) {
  const JoinedTable& b = plan.table_references.joined_tables.at(op.build_table_idx);
  const schema::BTreeTable* bt = b.table.as_btree();
  VANTU_ASSERT(bt != nullptr, "Hash join build table must be a BTree table");
  if (op.materialize_build_input) {
    // The build rows come from the input's own query.
    auto hc = std::make_shared<HashCtx>();
    hc->hash_table_id = static_cast<uint32_t>(b.internal_id.id);
    ctx.hash_table_contexts[op.build_table_idx] = std::move(hc);
    return {};
  }
  const schema::Schema* schema_ptr = nullptr;
  ctx.resolver.with_schema(b.database_id, [&](const schema::Schema& s) { schema_ptr = &s; });
  program.begin_read_on_database(static_cast<uint32_t>(b.database_id), schema_ptr->schema_version);
  CursorPair cursors = TRY(b.open_cursors(program, OperationMode::select(), *schema_ptr));
  VANTU_ASSERT(cursors.table_cursor.has_value(), "a hash join's build table needs its table cursor");
  const auto db = static_cast<uint32_t>(b.database_id);
  program.emit_insn(insn::OpenRead{.cursor_id = *cursors.table_cursor,
                                   .root_page = RegisterOrLiteral::Literal(bt->root_page), .db = db});
  auto hc = std::make_shared<HashCtx>();
  hc->hash_table_id = static_cast<uint32_t>(b.internal_id.id);
  hc->build_table_cursor = *cursors.table_cursor;
  hc->build_cursor = program.alloc_cursor_id(CursorType::BTreeTable(*b.table.btree_ref()));
  program.emit_insn(insn::OpenRead{.cursor_id = hc->build_cursor,
                                   .root_page = RegisterOrLiteral::Literal(bt->root_page), .db = db});
  ctx.hash_table_contexts[op.build_table_idx] = std::move(hc);
  return {};
}

Result<void> emit_hash_join_open(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, const HashJoinOp& op,
                                 const LoopLabels& L) {
  const TableReferences& tables = plan.table_references;
  const JoinedTable& b = tables.joined_tables.at(op.build_table_idx);
  const JoinedTable& p = tables.joined_tables.at(op.probe_table_idx);
  auto it = ctx.hash_table_contexts.find(op.build_table_idx);
  VANTU_ASSERT(it != ctx.hash_table_contexts.end(), "hash join cursors must be opened first");
  HashCtx& hc = *it->second;
  const KeyParts parts = key_parts(plan, op, ctx.resolver);
  const auto n = static_cast<uint32_t>(op.join_keys.size());
  const uint16_t id16 = TRY(u16_operand(hc.hash_table_id));

  // The build, once per execution: a loop nest that comes back here skips it.
  const uint32_t K = program.alloc_registers(std::max<uint32_t>(n, 1));
  BranchOffset B0 = program.allocate_label(), B1 = program.allocate_label(), B2 = program.allocate_label(),
               B3 = program.allocate_label();
  program.emit_insn(insn::Once{.target_pc_when_reentered = B3});
  const bool full = op.join_type == HashJoinType::FullOuter;
  uint32_t np = 0, P = 0;
  if (op.materialize_build_input) {
    VANTU_ASSERT(op.join_type == HashJoinType::Inner, "a materialized build input serves inner joins only");
    hc.build_cursor = TRY(emit_materialized_build_input(program, ctx, plan, op, hc));
    program.emit_insn(insn::Rewind{.cursor_id = hc.build_cursor, .pc_if_empty = B1});
    program.preassign_label_to_next_insn(B0);
    for (uint32_t i = 0; i < n; ++i)
      program.emit_insn(insn::Column{.cursor_id = hc.build_cursor, .column = i, .dest = K + i, .default_ = std::nullopt});
    np = num_payload(hc);
    P = np ? program.alloc_registers(np) : 0;
    for (uint32_t j = 0; j < np; ++j)
      program.emit_insn(insn::Column{.cursor_id = hc.build_cursor, .column = n + j, .dest = P + j, .default_ = std::nullopt});
  } else {
  program.emit_insn(insn::Rewind{.cursor_id = hc.build_cursor, .pc_if_empty = B1});
  program.set_cursor_override(static_cast<uint32_t>(b.internal_id.id), hc.build_cursor);
  program.preassign_label_to_next_insn(B0);
  // A FULL OUTER JOIN's build rows are NULL-extended partners of the probe rows as well: the
  // WHERE terms on them run after the join, never before it.
  for (const WhereTerm& term : plan.where_clause) {
    if (full || term.from_outer_join || !reads_only(term.expr, b.internal_id)) continue;
    BranchOffset t = program.allocate_label();
    auto r = translate_condition_expr(program, &tables, term.expr,
                                      ConditionMetadata{.jump_if_condition_is_true = false,
                                                        .jump_target_when_true = t,
                                                        .jump_target_when_false = B2,
                                                        .jump_target_when_null = B2},
                                      ctx.resolver);
    if (!r) {
      program.clear_cursor_override(static_cast<uint32_t>(b.internal_id.id));
      return r;
    }
    program.preassign_label_to_next_insn(t);
  }
  for (uint32_t i = 0; i < n; ++i) {
    auto r = translate_expr(program, &tables, op.join_keys[i].get_build_expr(plan.where_clause), K + i, ctx.resolver);
    if (!r) {
      program.clear_cursor_override(static_cast<uint32_t>(b.internal_id.id));
      return make_error(std::move(r).error());
    }
  }
  // The payload: every column the query reads of the build table.
  hc.payload_columns.clear();
  if (const auto* cols = b.table.columns())
    for (size_t c : b.col_used_mask)
      if (c < cols->size())
        hc.payload_columns.push_back(Expr{Expr::Column{std::nullopt, b.internal_id, c, (*cols)[c].is_rowid_alias()}});
  np = num_payload(hc);
  P = np ? program.alloc_registers(np) : 0;
  for (uint32_t j = 0; j < np; ++j) {
    auto r = translate_expr(program, &tables, hc.payload_columns[j], P + j, ctx.resolver);
    if (!r) {
      program.clear_cursor_override(static_cast<uint32_t>(b.internal_id.id));
      return make_error(std::move(r).error());
    }
  }
  program.clear_cursor_override(static_cast<uint32_t>(b.internal_id.id));
  }
  if (n) program.emit_insn(insn::Affinity{.start_reg = K, .count = n, .affinities = parts.affinities});
  program.emit_insn(insn::HashBuild{.data = HashBuildData{.cursor_id = hc.build_cursor, .key_start_reg = K,
                                                          .num_keys = n, .hash_table_id = hc.hash_table_id,
                                                          .mem_budget = op.mem_budget, .collations = parts.collations,
                                                          .payload_start_reg = np ? std::optional<uint32_t>(P) : std::nullopt,
                                                          .num_payload = np,
                                                          .track_matched = op.join_type != HashJoinType::Inner}});
  // The Bloom filter hashes key bytes without a collation: only for keys compared as bytes.
  // A FULL OUTER JOIN's probe rows without a match are produced: none may be skipped.
  bool bloom = op.use_bloom_filter && n > 0 && !full;
  for (const auto& c : parts.collations)
    if (c && c->kind() != CollationSeq::Kind::Binary && c->kind() != CollationSeq::Kind::Unset) bloom = false;
  if (bloom) program.emit_insn(insn::FilterAdd{.cursor_id = hc.build_cursor, .key_reg = K, .num_keys = n});
  program.preassign_label_to_next_insn(B2);
  program.emit_insn(insn::Next{.cursor_id = hc.build_cursor, .pc_if_next = B0});
  program.preassign_label_to_next_insn(B1);
  program.emit_insn(insn::HashBuildFinalize{.hash_table_id = hc.hash_table_id});
  program.preassign_label_to_next_insn(B3);

  // The probe loop.
  CursorPair pc = p.resolve_cursors(program, OperationMode::select());
  VANTU_ASSERT(pc.table_cursor.has_value(), "Probe table must have a cursor");
  // Every run of the probe loop starts a pass: no matched flag and no set-aside probe row of an
  // earlier run survives, and the grace flag is down.
  program.emit_insn(insn::HashResetMatched{.hash_table_id = hc.hash_table_id});
  hc.grace_flag_reg = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 0, .dest = hc.grace_flag_reg});
  hc.probe_next_label = program.allocate_label();
  hc.match_body_label = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = *pc.table_cursor, .pc_if_empty = L.loop_end});
  program.preassign_label_to_next_insn(L.loop_start);
  const uint32_t Q = program.alloc_registers(std::max<uint32_t>(n, 1));
  for (uint32_t i = 0; i < n; ++i)
    TRY(translate_expr(program, &tables, op.join_keys[i].get_probe_expr(plan.where_clause), Q + i, ctx.resolver));
  if (n) program.emit_insn(insn::Affinity{.start_reg = Q, .count = n, .affinities = parts.affinities});
  if (bloom) program.emit_insn(insn::Filter{.cursor_id = hc.build_cursor, .target_pc = hc.probe_next_label, .key_reg = Q, .num_keys = n});
  hc.no_match_label.reset();
  if (full) {
    // The probe row's own match flag: set by its first match that passes the ON terms.
    const auto& lj = ctx.left_join(op.probe_table_idx);
    VANTU_ASSERT(lj != nullptr, "FULL OUTER probe table must have left join metadata");
    program.emit_insn(insn::Integer{.value = 0, .dest = lj->reg_match_flag});
    hc.no_match_label = program.allocate_label();
  }
  hc.build_rowid_reg = program.alloc_register();
  hc.probe_key_reg = Q;
  hc.num_keys = n;
  // A probe row whose partition is on disk is set aside for the grace pass: on to the next one
  // (a FULL OUTER JOIN must not produce it NULL-extended now).
  hc.probe_rowid_reg = program.alloc_register();
  hc.payload_reg = np ? program.alloc_registers(np) : 0;
  program.emit_insn(insn::RowId{.cursor_id = *pc.table_cursor, .dest = hc.probe_rowid_reg});
  program.emit_insn(insn::HashProbe{.hash_table_id = id16, .key_start_reg = TRY(u16_operand(Q)),
                                    .num_keys = TRY(u16_operand(n)), .dest_reg = TRY(u16_operand(hc.build_rowid_reg)),
                                    .target_pc = hc.no_match_label.value_or(hc.probe_next_label),
                                    .payload_dest_reg = np ? std::optional<uint16_t>(TRY(u16_operand(hc.payload_reg)))
                                                           : std::nullopt,
                                    .num_payload = TRY(u16_operand(np)),
                                    .probe_rowid_reg = TRY(u16_operand(hc.probe_rowid_reg)),
                                    .deferred_pc = hc.probe_next_label});
  program.preassign_label_to_next_insn(hc.match_body_label);
  // From here to the end of the grace pass the build table's columns and rowid are registers.
  hc.resolver_cache_was_enabled = ctx.resolver.expr_to_reg_cache_enabled;
  ctx.resolver.expr_to_reg_cache_enabled = true;
  if (!op.materialize_build_input)
    ctx.resolver.cache_expr_reg(Expr{Expr::RowId{std::nullopt, b.internal_id}}, hc.build_rowid_reg, false, std::nullopt);
  for (uint32_t j = 0; j < np; ++j) {
    if (hc.payload_columns[j].is<Expr::RowId>())
      ctx.resolver.cache_expr_reg(hc.payload_columns[j], hc.payload_reg + j, false, std::nullopt);
    else
      TRY(cache_scalar_expr_reg(ctx.resolver, hc.payload_columns[j], hc.payload_reg + j, false, &tables));
  }
  (void)L;
  return {};
}

bool hash_join_keeps_unmatched(const HashJoinOp& op) { return op.join_type != HashJoinType::Inner; }

void emit_hash_join_mark_matched(ProgramBuilder& program, EmitCtx& ctx, const HashJoinOp& op) {
  if (!hash_join_keeps_unmatched(op)) return;
  program.emit_insn(insn::HashMarkMatched{.hash_table_id = ctx.hash_table_contexts.at(op.build_table_idx)->hash_table_id});
}

void emit_hash_join_body_call(ProgramBuilder& program, EmitCtx& ctx, const HashJoinOp& op, const LoopLabels& L) {
  if (!hash_join_keeps_unmatched(op)) return;
  HashCtx& hc = *ctx.hash_table_contexts.at(op.build_table_idx);
  hc.return_reg = program.alloc_register();
  hc.body_label = program.allocate_label();
  hc.body_return_label = program.allocate_label();
  program.emit_insn(insn::Gosub{.target_pc = hc.body_label, .return_reg = *hc.return_reg});
  program.emit_insn(insn::Goto{.target_pc = L.next});
  program.preassign_label_to_next_insn(hc.body_label);
}

void emit_hash_join_body_return(ProgramBuilder& program, EmitCtx& ctx, const HashJoinOp& op) {
  const HashCtx& hc = *ctx.hash_table_contexts.at(op.build_table_idx);
  if (!hc.return_reg) return;
  program.preassign_label_to_next_insn(hc.body_return_label);
  program.emit_insn(insn::Return{.return_reg = *hc.return_reg, .can_fallthrough = false});
}

std::optional<BranchOffset> hash_join_body_exit(const EmitCtx& ctx, const HashJoinOp& op) {
  auto it = ctx.hash_table_contexts.find(op.build_table_idx);
  if (it == ctx.hash_table_contexts.end() || !it->second->return_reg) return std::nullopt;
  return it->second->body_return_label;
}

Result<void> emit_hash_join_unmatched(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, const HashJoinOp& op,
                                      const std::function<Result<void>(BranchOffset)>& level_terms) {
  if (!hash_join_keeps_unmatched(op)) return {};
  const HashCtx& hc = *ctx.hash_table_contexts.at(op.build_table_idx);
  VANTU_ASSERT(hc.return_reg.has_value(), "an outer hash join's body must be a subroutine");
  CursorPair pc = plan.table_references.joined_tables.at(op.probe_table_idx).resolve_cursors(program, OperationMode::select());
  BranchOffset done = program.allocate_label(), body = program.allocate_label(), next = program.allocate_label();
  program.emit_insn(insn::NullRow{.cursor_id = *pc.table_cursor});
  program.emit_insn(insn::HashScanUnmatched{.hash_table_id = hc.hash_table_id, .dest_reg = hc.build_rowid_reg,
                                            .target_pc = done, .payload_dest_reg = payload_dest(hc),
                                            .num_payload = num_payload(hc)});
  program.preassign_label_to_next_insn(body);
  TRY(level_terms(next));
  program.emit_insn(insn::Gosub{.target_pc = hc.body_label, .return_reg = *hc.return_reg});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::HashNextUnmatched{.hash_table_id = hc.hash_table_id, .dest_reg = hc.build_rowid_reg,
                                            .target_pc = done, .payload_dest_reg = payload_dest(hc),
                                            .num_payload = num_payload(hc)});
  program.emit_insn(insn::Goto{.target_pc = body});
  program.preassign_label_to_next_insn(done);
  return {};
}

Result<void> emit_hash_join_close(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, const HashJoinOp& op,
                                  const LoopLabels& L, const std::function<Result<void>(BranchOffset)>& level_terms) {
  HashCtx& hc = *ctx.hash_table_contexts.at(op.build_table_idx);
  // During the grace pass the next match is the grace loop's own.
  hc.grace_next_label = program.allocate_label();
  program.emit_insn(insn::IfPos{.reg = hc.grace_flag_reg, .target_pc = hc.grace_next_label, .decrement_by = 0});
  program.emit_insn(insn::HashNext{.hash_table_id = hc.hash_table_id, .dest_reg = hc.build_rowid_reg,
                                   .target_pc = hc.no_match_label.value_or(hc.probe_next_label),
                                   .payload_dest_reg = payload_dest(hc), .num_payload = num_payload(hc)});
  program.emit_insn(insn::Goto{.target_pc = hc.match_body_label});
  if (hc.no_match_label) {
    program.preassign_label_to_next_insn(*hc.no_match_label);
    TRY(emit_probe_row_without_match(program, ctx, op, hc.probe_next_label, level_terms));
  }
  program.preassign_label_to_next_insn(hc.probe_next_label);
  CursorPair pc = plan.table_references.joined_tables.at(op.probe_table_idx).resolve_cursors(program, OperationMode::select());
  program.emit_insn(insn::Next{.cursor_id = *pc.table_cursor, .pc_if_next = L.loop_start});
  return {};
}

}  // namespace vantu::core::emit

namespace vantu::core::emit {

Result<void> emit_hash_join_grace(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, const HashJoinOp& op,
                                  const std::function<Result<void>(BranchOffset)>& level_terms) {
  const HashCtx& hc = *ctx.hash_table_contexts.at(op.build_table_idx);
  const uint16_t id16 = TRY(u16_operand(hc.hash_table_id));
  CursorPair pc = plan.table_references.joined_tables.at(op.probe_table_idx).resolve_cursors(program, OperationMode::select());
  const bool full = hc.no_match_label.has_value();
  BranchOffset done = program.allocate_label(), load = program.allocate_label(), next_probe = program.allocate_label(),
               partition_end = program.allocate_label(), finished = program.allocate_label();
  program.emit_insn(insn::HashGraceInit{.hash_table_id = id16, .target_pc = done});
  program.emit_insn(insn::Integer{.value = 1, .dest = hc.grace_flag_reg});
  program.preassign_label_to_next_insn(load);
  program.emit_insn(insn::HashGraceLoadPartition{.hash_table_id = id16, .target_pc = finished});
  program.preassign_label_to_next_insn(next_probe);
  if (full) program.emit_insn(insn::Integer{.value = 0, .dest = ctx.left_join(op.probe_table_idx)->reg_match_flag});
  program.emit_insn(insn::HashGraceNextProbe{.hash_table_id = id16, .key_start_reg = TRY(u16_operand(hc.probe_key_reg)),
                                             .num_keys = TRY(u16_operand(hc.num_keys)),
                                             .probe_rowid_dest = TRY(u16_operand(hc.probe_rowid_reg)),
                                             .target_pc = partition_end});
  // A set-aside row deleted since is skipped.
  program.emit_insn(insn::SeekRowid{.cursor_id = *pc.table_cursor, .src_reg = hc.probe_rowid_reg, .target_pc = next_probe});
  const BranchOffset no_match = full ? program.allocate_label() : next_probe;
  program.emit_insn(insn::HashProbe{.hash_table_id = id16, .key_start_reg = TRY(u16_operand(hc.probe_key_reg)),
                                    .num_keys = TRY(u16_operand(hc.num_keys)),
                                    .dest_reg = TRY(u16_operand(hc.build_rowid_reg)), .target_pc = no_match,
                                    .payload_dest_reg = hc.payload_columns.empty()
                                                            ? std::nullopt
                                                            : std::optional<uint16_t>(TRY(u16_operand(hc.payload_reg))),
                                    .num_payload = TRY(u16_operand(num_payload(hc))), .probe_rowid_reg = std::nullopt,
                                    .deferred_pc = no_match});
  program.emit_insn(insn::Goto{.target_pc = hc.match_body_label});
  // The match body comes back here for the next match while the grace flag is up.
  program.preassign_label_to_next_insn(hc.grace_next_label);
  program.emit_insn(insn::HashNext{.hash_table_id = hc.hash_table_id, .dest_reg = hc.build_rowid_reg,
                                   .target_pc = no_match, .payload_dest_reg = payload_dest(hc),
                                   .num_payload = num_payload(hc)});
  program.emit_insn(insn::Goto{.target_pc = hc.match_body_label});
  if (full) {
    program.preassign_label_to_next_insn(no_match);
    TRY(emit_probe_row_without_match(program, ctx, op, next_probe, level_terms));
    program.emit_insn(insn::Goto{.target_pc = next_probe});
  }
  // The partition's build rows no probe row matched.
  program.preassign_label_to_next_insn(partition_end);
  TRY(emit_hash_join_unmatched(program, ctx, plan, op, level_terms));
  program.emit_insn(insn::HashGraceAdvancePartition{.hash_table_id = id16, .target_pc = finished});
  program.emit_insn(insn::Goto{.target_pc = load});
  program.preassign_label_to_next_insn(finished);
  program.emit_insn(insn::Integer{.value = 0, .dest = hc.grace_flag_reg});
  program.preassign_label_to_next_insn(done);
  // The join's code ends: its registers no longer stand for the build table.
  auto& cache = ctx.resolver.expr_to_reg_cache;
  const uint32_t first = hc.payload_reg, end = hc.payload_reg + num_payload(hc);
  std::erase_if(cache, [&](const CachedExprReg& c) {
    return c.reg == hc.build_rowid_reg || (c.reg >= first && c.reg < end);
  });
  ctx.resolver.expr_to_reg_cache_enabled = hc.resolver_cache_was_enabled;
  return {};
}

}  // namespace vantu::core::emit
