// Compound SELECTs: members joined by UNION ALL (rows straight to the destination), UNION and
// EXCEPT (rows collected in an ephemeral index without rowid whose key is the whole row, EXCEPT
// deleting; read out at the end) and INTERSECT (two such indexes, the left probed against the
// right). With a compound ORDER BY every member writes into a collection index with rowid, which
// is then sorted by a sorter; LIMIT and OFFSET apply to the sorted output.
//
// The members share one LIMIT counter and one OFFSET counter; with LIMIT, UNION ALL members after
// the first are skipped once the counter is exhausted.
#include "engine/translate/emit/decl_type.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_type_order.hpp"
#include "engine/translate/expr/translator.hpp"

namespace vantu::core::emit {

using namespace plan;
using Compound = Plan::CompoundSelect;

namespace {

Result<std::optional<CollationSeq>> column_collation(const SelectPlan& p, size_t i, Resolver& resolver) {
  if (i >= p.result_columns.size()) return std::optional<CollationSeq>();
  return get_collseq_from_expr_with_symbols(p.result_columns[i].expr, &p.table_references, resolver.symbol_table());
}

// Whether a result column is a column's own value (through parentheses, unary + and CAST): such a
// column has a collation even when none was declared, BINARY.
bool is_column_value(const Expr& e) {
  if (e.is<Expr::Column>() || e.is<Expr::RowId>()) return true;
  if (const auto* p = e.get_if<Expr::Parenthesized>()) return p->exprs.size() == 1 && is_column_value(p->exprs[0]);
  if (const auto* c = e.get_if<Expr::Cast>()) return is_column_value(*c->expr);
  if (const auto* u = e.get_if<Expr::Unary>()) return u->op == parser::ast::UnaryOperator::Positive && is_column_value(*u->expr);
  return false;
}

}  // namespace

Result<std::optional<CollationSeq>> member_column_collation(const SelectPlan& member, size_t i, Resolver& resolver) {
  auto c = TRY(column_collation(member, i, resolver));
  if (!c && i < member.result_columns.size() && is_column_value(member.result_columns[i].expr)) c = CollationSeq::Binary();
  return c;
}

namespace {

// An ephemeral index keyed by the whole row: column collations from the left member, else the right.
// A left column that is a plain column reference keeps its own collation, BINARY when it declares
// none; only a left expression without any collation takes the right member's.
Result<std::shared_ptr<const schema::Index>> make_row_index(const SelectPlan& left, const SelectPlan& right,
                                                            Resolver& resolver, std::string name, bool has_rowid) {
  auto index = std::make_shared<schema::Index>();
  index->name = std::move(name);
  index->ephemeral = true;
  index->has_rowid = has_rowid;
  for (size_t i = 0; i < right.result_columns.size(); ++i) {
    VANTU_ASSERT(i < left.result_columns.size(), "compound members must have the same column count");
    schema::IndexColumn c;
    c.name = std::string(right.result_columns[i].name(right.table_references).value_or(""));
    c.pos_in_table = i;
    auto l = TRY(member_column_collation(left, i, resolver));
    auto r = TRY(column_collation(right, i, resolver));
    c.collation = l ? l : r;
    index->columns.push_back(std::move(c));
  }
  return std::shared_ptr<const schema::Index>(std::move(index));
}

CursorID open_index(ProgramBuilder& program, const std::shared_ptr<const schema::Index>& index) {
  CursorID c = program.alloc_cursor_id(CursorType::BTreeIndex(index));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = c, .is_table = false});
  return c;
}

struct Shared {
  std::optional<LimitCtx> limit;
  std::optional<uint32_t> offset;
  std::optional<uint32_t> regs;
};

uint32_t out_regs(ProgramBuilder& program, const Shared& s, size_t n) {
  return s.regs ? *s.regs : program.alloc_registers(static_cast<uint32_t>(n));
}

Result<void> read_index_rows(ProgramBuilder& program, CursorID cursor, size_t n, const Shared& s,
                             const QueryDestination& dest) {
  BranchOffset end = program.allocate_label(), next = program.allocate_label(), loop = program.allocate_label();
  uint32_t regs = out_regs(program, s, n);
  program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = next});
  program.preassign_label_to_next_insn(loop);
  if (s.offset) program.emit_insn(insn::IfPos{.reg = *s.offset, .target_pc = next, .decrement_by = 1});
  for (size_t i = 0; i < n; ++i)
    program.emit_column(cursor, static_cast<uint32_t>(i), regs + static_cast<uint32_t>(i), std::nullopt);
  TRY(emit_columns_to_destination(program, dest, regs, static_cast<uint32_t>(n)));
  if (s.limit) program.emit_insn(insn::DecrJumpZero{.reg = s.limit->reg_limit, .target_pc = end});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

Result<void> read_intersect_rows(ProgramBuilder& program, CursorID left, size_t n, CursorID right, const Shared& s,
                                 const QueryDestination& dest) {
  BranchOffset end = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = left, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  uint32_t k = program.alloc_register();
  program.emit_insn(insn::RowData{.cursor_id = left, .dest = k});
  BranchOffset next = program.allocate_label();
  program.emit_insn(insn::NotFound{.cursor_id = right, .target_pc = next, .record_reg = k, .num_regs = 0});
  if (s.offset) program.emit_insn(insn::IfPos{.reg = *s.offset, .target_pc = next, .decrement_by = 1});
  uint32_t regs = out_regs(program, s, n);
  for (size_t i = 0; i < n; ++i)
    program.emit_column(left, static_cast<uint32_t>(i), regs + static_cast<uint32_t>(i), std::nullopt);
  TRY(emit_columns_to_destination(program, dest, regs, static_cast<uint32_t>(n)));
  if (s.limit) program.emit_insn(insn::DecrJumpZero{.reg = s.limit->reg_limit, .target_pc = end});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::Next{.cursor_id = left, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = right});
  program.emit_insn(insn::Close{.cursor_id = left});
  return {};
}

// One member through emit_query with the shared registers and, when it counts rows, the shared
// LIMIT and OFFSET counters.
Result<void> emit_member(ProgramBuilder& program, Resolver& resolver, SelectPlan& member, const Shared& s,
                         bool counts, const std::optional<Box<Expr>>& limit, const std::optional<Box<Expr>>& offset) {
  Resolver fork = resolver.fork();
  EmitCtx ctx(program, std::move(fork), member.table_references.joined_tables.size(), false);
  if (s.regs) ctx.reg_result_cols_start = *s.regs;
  if (counts) {
    if (s.limit) {
      member.limit = limit;
      ctx.limit_ctx = s.limit;
    }
    if (s.offset) {
      member.offset = offset;
      ctx.reg_offset = s.offset;
    }
  } else {
    member.limit.reset();
    member.offset.reset();
  }
  TRY(emit_query(program, member, ctx));
  return {};
}

Result<void> emit_compound(ProgramBuilder& program, Compound& c, Resolver& resolver, const Shared& s,
                           const QueryDestination& final_dest) {
  BranchOffset end = program.allocate_label();
  if (s.limit) program.emit_insn(insn::IfNot{.reg = s.limit->reg_limit, .target_pc = end, .jump_if_null = false});
  SelectPlan& right = *c.right_most;
  if (c.left.empty()) {
    TRY(emit_member(program, resolver, right, s, true, c.limit, c.offset));
    program.preassign_label_to_next_insn(end);
    return {};
  }
  auto [member, op] = std::move(c.left.back());
  c.left.pop_back();
  Compound rest{std::move(c.left), Box<SelectPlan>(std::move(member)), c.limit, c.offset, std::nullopt};
  SelectPlan& m = *rest.right_most;
  Shared none{std::nullopt, std::nullopt, s.regs};
  using Op = CompoundOperator;
  switch (op) {
    case Op::UnionAll: {
      m.query_destination = right.query_destination;
      TRY(emit_compound(program, rest, resolver, s, final_dest));
      BranchOffset l2 = program.allocate_label();
      if (s.limit) program.emit_insn(insn::IfNot{.reg = s.limit->reg_limit, .target_pc = l2, .jump_if_null = true});
      TRY(emit_member(program, resolver, right, s, true, c.limit, c.offset));
      program.preassign_label_to_next_insn(l2);
      break;
    }
    case Op::Union:
    case Op::Except: {
      const auto* reuse = right.query_destination.get_if<QueryDestination::EphemeralIndex>();
      bool owned = !(reuse && reuse->index && !reuse->index->has_rowid);
      CursorID cursor;
      std::shared_ptr<const schema::Index> index;
      std::shared_ptr<const std::string> affinity;
      if (!owned) {
        cursor = reuse->cursor_id, index = reuse->index;
      } else {
        index = TRY(make_row_index(m, right, resolver, "compound_dedupe", false));
        cursor = open_index(program, index);
      }
      if (op == Op::Union && reuse) affinity = reuse->affinity_str;
      m.query_destination = QueryDestination{QueryDestination::EphemeralIndex{cursor, index, affinity, false}};
      TRY(emit_compound(program, rest, resolver, none, final_dest));
      right.query_destination =
          QueryDestination{QueryDestination::EphemeralIndex{cursor, index, affinity, op == Op::Except}};
      TRY(emit_member(program, resolver, right, none, false, std::nullopt, std::nullopt));
      if (owned) TRY(read_index_rows(program, cursor, index->columns.size(), s, final_dest));
      break;
    }
    case Op::Intersect: {
      QueryDestination d = right.query_destination;
      auto li = TRY(make_row_index(m, right, resolver, "compound_dedupe", false));
      CursorID lc = open_index(program, li);
      auto ri = TRY(make_row_index(m, right, resolver, "compound_dedupe", false));
      CursorID rc = open_index(program, ri);
      m.query_destination = QueryDestination{QueryDestination::EphemeralIndex{lc, li, nullptr, false}};
      right.query_destination = QueryDestination{QueryDestination::EphemeralIndex{rc, ri, nullptr, false}};
      TRY(emit_compound(program, rest, resolver, none, final_dest));
      TRY(emit_member(program, resolver, right, none, false, std::nullopt, std::nullopt));
      TRY(read_intersect_rows(program, lc, li->columns.size(), rc, s, d));
      break;
    }
  }
  program.preassign_label_to_next_insn(end);
  return {};
}

// The compound's LIMIT and OFFSET counters, initialised once for all members.
Result<Shared> init_compound_limit(ProgramBuilder& program, Resolver& resolver,
                                   const std::optional<Box<Expr>>& limit, const std::optional<Box<Expr>>& offset) {
  Shared s;
  if (limit) {
    uint32_t reg = program.alloc_register();
    TRY(translate_expr(program, nullptr, **limit, reg, resolver));
    program.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = BranchOffset::Offset(0)});
    program.add_comment("LIMIT counter");
    s.limit = LimitCtx{reg, false};
  }
  if (offset) {
    uint32_t reg = program.alloc_register();
    TRY(translate_expr(program, nullptr, **offset, reg, resolver));
    program.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = BranchOffset::Offset(0)});
    program.add_comment("OFFSET counter");
    s.offset = reg;
    if (s.limit) {
      uint32_t sum = program.alloc_register();
      program.emit_insn(insn::OffsetLimit{.limit_reg = s.limit->reg_limit, .combined_reg = sum, .offset_reg = reg});
      program.add_comment("OFFSET + LIMIT");
    }
  }
  return s;
}

}  // namespace

Result<void> emit_program_for_compound_select(ProgramBuilder& program, Resolver& resolver, Compound compound) {
  VANTU_ASSERT(!compound.left.empty(), "a compound SELECT has at least two members");
  Resolver fork = resolver.fork();
  const QueryDestination dest = compound.right_most->query_destination;
  const size_t n = compound.right_most->result_columns.size();
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> decl_types;
  for (const auto& col : compound.left.front().first.result_columns) {
    names.push_back(col.name_or_expr(compound.left.front().first.table_references));
    decl_types.push_back(result_column_decl_type(compound.left.front().first, names.size() - 1));
  }
  auto order_by = std::move(compound.order_by);
  auto saved = program.result_columns_start_reg;

  if (!order_by || order_by->empty()) {
    Shared s = TRY(init_compound_limit(program, fork, compound.limit, compound.offset));
    if (!dest.is<QueryDestination::ResultRows>()) {
      if (!dest.is<QueryDestination::CoroutineYield>() && !dest.is<QueryDestination::EphemeralIndex>() &&
          !dest.is<QueryDestination::EphemeralTable>())
        return make_error(NerthError::InternalError("Unexpected query destination for compound select"));
      s.regs = program.alloc_registers(static_cast<uint32_t>(n));
    }
    if (program.query_mode() == QueryMode::ExplainQueryPlan) program.emit_explain("COMPOUND QUERY", true);
    TRY(emit_compound(program, compound, fork, s, dest));
    if (program.query_mode() == QueryMode::ExplainQueryPlan) program.pop_current_parent_explain();
    for (size_t i = 0; i < names.size(); ++i) program.add_result_column(std::move(names[i]), decl_types[i]);
    program.result_columns_start_reg = s.regs ? s.regs : saved;
    return {};
  }

  // ORDER BY: collect every member's rows (duplicates kept, with their arrival order) into an
  // index with rowid, then sort them.
  const SelectPlan& leftmost = compound.left.front().first;
  // A custom-typed or array column of the left-most member sorts by its type's order (read before
  // the members are emitted, which consumes their plans).
  std::vector<std::shared_ptr<const SortComparatorType>> comparators;
  bool own_order = false;
  for (const auto& [col, order, nulls] : *order_by) {
    std::optional<SortComparatorType> cmp;
    if (col < leftmost.result_columns.size())
      cmp = custom_type_comparator(leftmost.result_columns[col].expr, &leftmost.table_references, fork);
    own_order |= cmp.has_value();
    comparators.push_back(cmp ? std::make_shared<const SortComparatorType>(*cmp) : nullptr);
  }
  if (!own_order) comparators.clear();
  auto collection = TRY(make_row_index(leftmost, *compound.right_most, fork, "compound_collection", true));
  CursorID coll = open_index(program, collection);
  QueryDestination collect{QueryDestination::EphemeralIndex{coll, collection, nullptr, false}};
  for (auto& [member, op] : compound.left) member.query_destination = collect;
  compound.right_most->query_destination = collect;
  auto limit = compound.limit, offset = compound.offset;
  compound.limit.reset();
  compound.offset.reset();
  Shared none{std::nullopt, std::nullopt, program.alloc_registers(static_cast<uint32_t>(n))};
  if (program.query_mode() == QueryMode::ExplainQueryPlan) program.emit_explain("COMPOUND QUERY", true);
  TRY(emit_compound(program, compound, fork, none, collect));
  if (program.query_mode() == QueryMode::ExplainQueryPlan) program.pop_current_parent_explain();

  const size_t items = order_by->size();
  std::vector<OrderByRemapping> remap;
  size_t m = 0;
  for (size_t j = 0; j < n; ++j) {
    std::optional<size_t> k;
    for (size_t i = 0; i < items && !k; ++i)
      if (std::get<0>((*order_by)[i]) == j) k = i;
    remap.push_back(k ? OrderByRemapping{*k, true} : OrderByRemapping{items + 1 + m++, false});
  }
  const uint32_t w = static_cast<uint32_t>(items + 1 + m);
  std::vector<SorterKey> keys;
  for (const auto& [col, order, nulls] : *order_by)
    keys.push_back(SorterKey{order, col < collection->columns.size() ? collection->columns[col].collation : std::nullopt,
                             nulls});
  keys.push_back(SorterKey{});
  CursorID sorter = program.alloc_cursor_id(CursorType::Sorter());
  program.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = static_cast<uint32_t>(items + 1),
                                     .order_collations_nulls = std::move(keys),
                                     .comparators = std::move(comparators)});
  BranchOffset a = program.allocate_label(), b = program.allocate_label();
  uint32_t c = program.alloc_registers(static_cast<uint32_t>(n + 1));
  program.emit_insn(insn::Rewind{.cursor_id = coll, .pc_if_empty = a});
  program.preassign_label_to_next_insn(b);
  for (size_t i = 0; i <= n; ++i)
    program.emit_column(coll, static_cast<uint32_t>(i), c + static_cast<uint32_t>(i), std::nullopt);
  uint32_t srec = program.alloc_registers(w);
  for (size_t k = 0; k < items; ++k)
    program.emit_insn(insn::Copy{.src_reg = c + static_cast<uint32_t>(std::get<0>((*order_by)[k])),
                                 .dst_reg = srec + static_cast<uint32_t>(k), .extra_amount = 0});
  program.emit_insn(insn::Copy{.src_reg = c + static_cast<uint32_t>(n), .dst_reg = srec + static_cast<uint32_t>(items),
                               .extra_amount = 0});
  uint32_t p = srec + static_cast<uint32_t>(items) + 1;
  for (size_t j = 0; j < n; ++j)
    if (!remap[j].deduplicated)
      program.emit_insn(insn::Copy{.src_reg = c + static_cast<uint32_t>(j), .dst_reg = p++, .extra_amount = 0});
  uint32_t record = program.alloc_register();
  TRY(sorter_insert(program, srec, w, sorter, record));
  program.emit_insn(insn::Next{.cursor_id = coll, .pc_if_next = b});
  program.preassign_label_to_next_insn(a);
  program.emit_insn(insn::Close{.cursor_id = coll});

  Shared s = TRY(init_compound_limit(program, fork, limit, offset));
  if (program.query_mode() == QueryMode::ExplainQueryPlan) program.emit_explain("USE SORTER FOR ORDER BY", false);
  CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(w));
  program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = record, .num_fields = w});
  BranchOffset loop = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  if (s.limit) program.emit_insn(insn::IfNot{.reg = s.limit->reg_limit, .target_pc = end, .jump_if_null = false});
  program.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  if (s.offset) program.emit_insn(insn::IfPos{.reg = *s.offset, .target_pc = next, .decrement_by = 1});
  program.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = record, .pseudo_cursor = pseudo});
  uint32_t o = program.alloc_registers(static_cast<uint32_t>(n));
  for (size_t j = 0; j < n; ++j)
    program.emit_column(pseudo, static_cast<uint32_t>(remap[j].orderby_sorter_idx), o + static_cast<uint32_t>(j),
                        std::nullopt);
  TRY(emit_columns_to_destination(program, dest, o, static_cast<uint32_t>(n)));
  if (s.limit) program.emit_insn(insn::DecrJumpZero{.reg = s.limit->reg_limit, .target_pc = end});
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  for (size_t i = 0; i < names.size(); ++i) program.add_result_column(std::move(names[i]), decl_types[i]);
  program.result_columns_start_reg = o;
  return {};
}

}  // namespace vantu::core::emit
