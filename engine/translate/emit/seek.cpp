// Seek emission. Key registers R .. R+k-1 hold the equality prefix, R+k the last component of the
// start key and later of the end key. Layout of one seek loop:
//   prefix values (IsNull -> loop_end); start component; Affinity; SeekXX cursor R n -> loop_end
//   end component; Affinity; IsNull -> loop_end
//   loop_start: IdxXX cursor R n -> loop_end (rowid seeks: RowId r; Gt/Ge/Lt/Le r R -> loop_end)
#include "engine/translate/emit/seek.hpp"

#include "engine/assert.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/optimizer/predicates.hpp"

namespace vantu::core::emit {

using namespace plan;
namespace ast = parser::ast;

namespace {

const Expr& eq_expr(const SeekRangeConstraint& c, TermList where) {
  VANTU_ASSERT(c.eq.has_value(), "seek prefix term without an equality");
  const Expr& term = optimizer::unparenthesize(where.expr(c.eq->first));
  const auto* b = term.get_if<Expr::Binary>();
  VANTU_ASSERT(b != nullptr, "Expected a valid binary expression");
  return c.eq->second == BinaryExprSide::Lhs ? *b->lhs : *b->rhs;
}

char affinity_letter(const Expr& e, Affinity compared) {
  const Expr& v = optimizer::unparenthesize(e);
  const Affinity a = key_affinity(compared);
  if (a == Affinity::Blob) return 'A';
  if (auto* l = v.get_if<Expr::Literal>()) {
    switch (l->kind) {
      case ast::Literal::Kind::String: return a == Affinity::Text ? 'A' : affinity_char(a);
      case ast::Literal::Kind::Numeric: return a == Affinity::Text ? 'B' : 'A';
      case ast::Literal::Kind::Blob: return 'A';
      default: break;
    }
  }
  if (auto* c = v.get_if<Expr::Column>(); c && c->is_rowid_alias) return a == Affinity::Text ? 'B' : 'A';
  return affinity_char(a);
}

// Evaluates `e` into `reg`; a NULL value ends the loop (no entry equals or bounds NULL).
Result<void> key_value(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan, const Expr& e, uint32_t reg,
                       BranchOffset loop_end) {
  TRY(translate_expr_no_constant_opt(program, &plan.table_references, e, reg, ctx.resolver,
                                     NoConstantOptReason::RegisterReuse));
  if (!optimizer::is_nonnull(e, plan.table_references)) program.emit_insn(insn::IsNull{.reg = reg, .target_pc = loop_end});
  return {};
}

void emit_affinity(ProgramBuilder& program, uint32_t start, const std::string& letters) {
  if (letters.find_first_not_of('A') == std::string::npos) return;
  VANTU_ASSERT(!letters.empty(), "Affinity over no key registers");
  program.emit_insn(insn::Affinity{.start_reg = start, .count = static_cast<uint32_t>(letters.size()), .affinities = letters});
}

}  // namespace

void emit_automatic_index_build(ProgramBuilder& program, const schema::BTreeTable& table, const schema::Index& index,
                                CursorID table_cursor, CursorID index_cursor) {
  const uint32_t n = static_cast<uint32_t>(index.columns.size());
  // The entries are sorted first (by the key, then the rowid) and appended in order, each right
  // after the last one, as an index build does: no seek per entry, and full pages.
  const CursorID sorter = program.alloc_cursor_id(CursorType::Sorter());
  const CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(n + 1));
  BranchOffset done = program.allocate_label(), top = program.allocate_label(), scanned = program.allocate_label(),
               append = program.allocate_label(), sorted = program.allocate_label();
  program.emit_insn(insn::Once{.target_pc_when_reentered = done});
  program.emit_insn(insn::OpenAutoindex{.cursor_id = index_cursor});
  std::vector<SorterKey> keys;
  for (const auto& c : index.columns) keys.push_back(SorterKey{c.order, c.collation, std::nullopt});
  keys.push_back(SorterKey{});
  program.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = n + 1, .order_collations_nulls = std::move(keys),
                                     .comparators = {}});
  // The sorted record's register (r + n + 1) is the pseudo cursor's own: SorterData copies each
  // record once.
  const uint32_t r = program.alloc_registers(n + 2);
  program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = r + n + 1, .num_fields = n + 1});
  program.emit_insn(insn::Rewind{.cursor_id = table_cursor, .pc_if_empty = scanned});
  program.preassign_label_to_next_insn(top);
  for (uint32_t i = 0; i < n; ++i) {
    size_t pos = index.columns[i].pos_in_table;
    if (pos < table.logical_to_physical_map.size()) pos = table.logical_to_physical_map[pos];
    const size_t column = index.columns[i].pos_in_table;
    program.emit_column(table_cursor, static_cast<uint32_t>(pos), r + i,
                        column < table.columns.size() ? default_value_of(table.columns[column], table.is_strict) : std::nullopt);
  }
  program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = r + n});
  // The sorter writes the entry's record straight from the registers (SorterData fills r + n + 1).
  program.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = 0, .start_reg = r, .count = n + 1});
  program.emit_insn(insn::Next{.cursor_id = table_cursor, .pc_if_next = top});
  program.preassign_label_to_next_insn(scanned);
  program.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = sorted});
  program.preassign_label_to_next_insn(append);
  program.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = r + n + 1, .pseudo_cursor = pseudo});
  program.emit_insn(insn::SeekEnd{.cursor_id = index_cursor});
  program.emit_insn(insn::IdxInsert{.cursor_id = index_cursor, .record_reg = r + n + 1, .unpacked_start = std::nullopt,
                                    .unpacked_count = std::nullopt, .flags = 0});
  program.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = append});
  program.preassign_label_to_next_insn(sorted);
  program.emit_insn(insn::Close{.cursor_id = sorter});
  program.preassign_label_to_next_insn(done);
}

std::string index_seek_affinities(const SeekDef& seek, const plan::SeekKey& key, TermList where) {
  std::string out;
  for (const auto& c : seek.prefix) out += affinity_letter(eq_expr(c, where), c.affinity.value_or(Affinity::Blob));
  if (auto* e = key.last_component.get_if<SeekKeyComponent::Expr>()) out += affinity_letter(e->expr, key.affinity);
  else if (key.last_component.is<SeekKeyComponent::Null>()) out += 'A';
  return out;
}

Result<std::optional<uint32_t>> emit_seek(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan, const SeekDef& seek,
                       const schema::Index* index, CursorID cursor, BranchOffset loop_start, BranchOffset loop_end,
                       const TermList* where) {
  const TermList terms = where ? *where : TermList(plan.where_clause);
  const bool is_index = index != nullptr;
  const bool fwd = seek.iter_dir == IterationDirection::Forwards;
  const uint32_t k = static_cast<uint32_t>(seek.prefix.size());
  // A rowid has no NULLs to step over: a NULL component means no key.
  auto component = [&](const plan::SeekKey& key) -> const SeekKeyComponent::Expr* {
    return key.last_component.get_if<SeekKeyComponent::Expr>();
  };
  auto has_null = [&](const plan::SeekKey& key) { return is_index && key.last_component.is<SeekKeyComponent::Null>(); };
  const uint32_t R = program.alloc_registers(k + 1);
  const bool first_asc = !is_index || index->columns.empty() || index->columns[0].order == SortOrder::Asc;
  // Start.
  if (k == 0 && !component(seek.start) && !has_null(seek.start)) {
    if (is_index && !index->columns.empty() && fwd == first_asc) {
      // Step over the NULL entries at the near end of the first key column.
      program.emit_insn(insn::Null{.dest = R, .dest_end = std::nullopt});
      if (fwd)
        program.emit_insn(insn::SeekGT{.is_index = true, .cursor_id = cursor, .start_reg = R, .num_regs = 1, .target_pc = loop_end});
      else
        program.emit_insn(insn::SeekLT{.is_index = true, .cursor_id = cursor, .start_reg = R, .num_regs = 1, .target_pc = loop_end});
    } else if (fwd) {
      program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = loop_end});
    } else {
      program.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = loop_end});
    }
  } else {
    for (uint32_t i = 0; i < k; ++i) TRY(key_value(program, ctx, plan, eq_expr(seek.prefix[i], terms), R + i, loop_end));
    uint32_t n = k;
    if (auto* e = component(seek.start)) {
      TRY(key_value(program, ctx, plan, e->expr, R + k, loop_end));
      ++n;
    } else if (has_null(seek.start)) {
      program.emit_insn(insn::Null{.dest = R + k, .dest_end = std::nullopt});
      ++n;
    }
    if (is_index) emit_affinity(program, R, index_seek_affinities(seek, seek.start, terms));
    if (n == 0) {
      // A rowid range with no start bound.
      if (fwd) program.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = loop_end});
      else program.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = loop_end});
    } else {
      switch (seek.start.op.kind) {
        case SeekOp::Kind::GE:
          program.emit_insn(insn::SeekGE{.is_index = is_index, .cursor_id = cursor, .start_reg = R, .num_regs = n,
                                         .target_pc = loop_end, .eq_only = seek.start.op.eq_only});
          break;
        case SeekOp::Kind::GT:
          program.emit_insn(insn::SeekGT{.is_index = is_index, .cursor_id = cursor, .start_reg = R, .num_regs = n, .target_pc = loop_end});
          break;
        case SeekOp::Kind::LE:
          program.emit_insn(insn::SeekLE{.is_index = is_index, .cursor_id = cursor, .start_reg = R, .num_regs = n,
                                         .target_pc = loop_end, .eq_only = seek.start.op.eq_only});
          break;
        case SeekOp::Kind::LT:
          program.emit_insn(insn::SeekLT{.is_index = is_index, .cursor_id = cursor, .start_reg = R, .num_regs = n, .target_pc = loop_end});
          break;
      }
    }
  }
  // End key, computed once before the loop.
  uint32_t end_n = k;
  bool end_key = k > 0;
  if (auto* e = component(seek.end)) {
    TRY(translate_expr_no_constant_opt(program, &plan.table_references, e->expr, R + k, ctx.resolver,
                                       NoConstantOptReason::RegisterReuse));
    if (is_index) emit_affinity(program, R, index_seek_affinities(seek, seek.end, terms));
    if (!optimizer::is_nonnull(e->expr, plan.table_references))
      program.emit_insn(insn::IsNull{.reg = R + k, .target_pc = loop_end});
    ++end_n;
    end_key = true;
  } else if (has_null(seek.end)) {
    program.emit_insn(insn::Null{.dest = R + k, .dest_end = std::nullopt});
    ++end_n;
    end_key = true;
  }
  program.preassign_label_to_next_insn(loop_start);
  // End check, inside the loop.
  if (!end_key) {
    if (is_index && !index->columns.empty() && fwd != first_asc) {
      // Stop before the NULL entries at the far end of the first key column.
      program.emit_insn(insn::Null{.dest = R, .dest_end = std::nullopt});
      if (fwd) program.emit_insn(insn::IdxGE{.cursor_id = cursor, .start_reg = R, .num_regs = 1, .target_pc = loop_end});
      else program.emit_insn(insn::IdxLE{.cursor_id = cursor, .start_reg = R, .num_regs = 1, .target_pc = loop_end});
    }
    return std::optional<uint32_t>{};
  }
  if (is_index) {
    switch (seek.end.op.kind) {
      case SeekOp::Kind::GE: program.emit_insn(insn::IdxGE{.cursor_id = cursor, .start_reg = R, .num_regs = end_n, .target_pc = loop_end}); break;
      case SeekOp::Kind::GT: program.emit_insn(insn::IdxGT{.cursor_id = cursor, .start_reg = R, .num_regs = end_n, .target_pc = loop_end}); break;
      case SeekOp::Kind::LE: program.emit_insn(insn::IdxLE{.cursor_id = cursor, .start_reg = R, .num_regs = end_n, .target_pc = loop_end}); break;
      case SeekOp::Kind::LT: program.emit_insn(insn::IdxLT{.cursor_id = cursor, .start_reg = R, .num_regs = end_n, .target_pc = loop_end}); break;
    }
    return std::optional<uint32_t>{};
  }
  if (!component(seek.end)) return std::optional<uint32_t>{};
  const uint32_t r = program.alloc_register();
  program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = r});
  const CmpInsFlags flags = CmpInsFlags().jump_if_null().with_affinity(Affinity::Numeric);
  switch (seek.end.op.kind) {
    case SeekOp::Kind::GE: program.emit_insn(insn::Ge{.lhs = r, .rhs = R + k, .target_pc = loop_end, .flags = flags, .collation = std::nullopt}); break;
    case SeekOp::Kind::GT: program.emit_insn(insn::Gt{.lhs = r, .rhs = R + k, .target_pc = loop_end, .flags = flags, .collation = std::nullopt}); break;
    case SeekOp::Kind::LE: program.emit_insn(insn::Le{.lhs = r, .rhs = R + k, .target_pc = loop_end, .flags = flags, .collation = std::nullopt}); break;
    case SeekOp::Kind::LT: program.emit_insn(insn::Lt{.lhs = r, .rhs = R + k, .target_pc = loop_end, .flags = flags, .collation = std::nullopt}); break;
  }
  return std::optional<uint32_t>{r};
}

}  // namespace vantu::core::emit
