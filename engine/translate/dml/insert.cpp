// INSERT: the row source, then per row the key, the constraint checks with their resolution or
// ON CONFLICT handler, the index entries and the row write.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/sequence.hpp"
#include "engine/translate/dml/dml.hpp"
#include "engine/translate/dml/insert_transfer.hpp"
#include "engine/translate/dml/returning_rows.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/dml/upsert.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/translate/trigger/trigger.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::dml {

namespace {

// A short list kept in the translator's frame: up to N entries live inline, more move it to the
// heap. The column maps of a statement are as long as its table is wide, which is rarely more.
// The inline slots are left unset until an entry is put there, so a list is not cleared first.
template <class T, size_t N>
class FrameList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  FrameList() {}
  FrameList(size_t n, const T& fill) { assign(n, fill); }
  FrameList(const FrameList&) = delete;
  FrameList& operator=(const FrameList&) = delete;

  void assign(size_t n, const T& fill) {
    size_ = n;
    on_heap_ = n > N;
    if (on_heap_) {
      heap_.assign(n, fill);
    } else {
      heap_.clear();
      std::uninitialized_fill_n(inline_, n, fill);
    }
  }
  void push_back(const T& v) {
    if (!on_heap_ && size_ == N) {
      heap_.assign(inline_, inline_ + N);
      on_heap_ = true;
    }
    if (on_heap_)
      heap_.push_back(v);
    else
      std::construct_at(inline_ + size_, v);
    ++size_;
  }
  T* data() { return on_heap_ ? heap_.data() : inline_; }
  const T* data() const { return on_heap_ ? heap_.data() : inline_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  union {
    T inline_[N];
  };
  std::vector<T> heap_;
  size_t size_ = 0;
  bool on_heap_ = false;
};

// Replaces the DEFAULT keywords of a VALUES row by the defaults of the columns they stand for.
void resolve_defaults_in_row(std::vector<ast::Expr>& row, const BTreeTable& table, std::span<const size_t> targets) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i].is<ast::Expr::Default>()) continue;
    const schema::Column* c = i < targets.size() ? &table.columns[targets[i]] : nullptr;
    row[i] = c && c->default_ ? *c->default_ : ast::Expr::literal(ast::Literal{ast::Literal::Kind::Null, ""});
  }
}

// Whether a row source may give more than one row: anything but one VALUES row without subqueries.
bool may_give_many_rows(const ast::Select& select) {
  const auto* v = select.body.select.get_if<ast::OneSelect::Values>();
  if (!v || !select.body.compounds.empty() || v->rows.size() != 1) return true;
  bool subquery = false;
  for (const auto& e : v->rows[0]) {
    if (e.is<ast::Expr::Literal>()) continue;  // no children: nothing to walk
    (void)walk_expr(e, [&](const ast::Expr& n) -> Result<WalkControl> {
      subquery |= n.is<ast::Expr::Subquery>() || n.is<ast::Expr::Exists>() || n.is<ast::Expr::InSelect>();
      return WalkControl::Continue;
    });
  }
  return subquery;
}

// Whether a VALUES row names a column or calls anything but a built-in scalar function: such rows
// (aggregates, window calls, functions the built-ins do not know such as an extension's aggregate)
// keep the general path, which reports their misuse in its own words.
bool needs_general_path(const std::vector<ast::Expr>& row) {
  bool found = false;
  auto not_scalar = [](std::string_view name, size_t args) {
    // union_value is compiled against the union column it writes, which only this path knows;
    // the constructors it nests in are plain scalar calls.
    for (std::string_view s : {"union_value", "struct_pack", "array"})
      if (eq_ignore_ascii_case(name, s)) return false;
    auto r = plan::resolve_function(name, args);
    return !r || !*r || (*r)->kind != plan::ResolvedFunc::Kind::Scalar;
  };
  for (const auto& e : row) {
    if (e.is<ast::Expr::Literal>()) continue;  // no children: nothing to walk
    (void)walk_expr(e, [&](const ast::Expr& n) -> Result<WalkControl> {
      if (auto* f = n.get_if<ast::Expr::FunctionCall>())
        found |= f->filter_over.filter_clause || f->filter_over.over_clause || !f->order_by.empty() ||
                 !f->within_group.empty() || not_scalar(f->name.value, f->args.size());
      else if (auto* st = n.get_if<ast::Expr::FunctionCallStar>())
        found |= not_scalar(st->name.value, 0);
      else
        found |= n.is<ast::Expr::Id>() || n.is<ast::Expr::Qualified>() || n.is<ast::Expr::DoublyQualified>();
      return WalkControl::Continue;
    });
  }
  return found;
}

// Writes a literal value of a VALUES row into its column's register as translate_expr would,
// without its general steps: a literal is a constant that is written where it stands (never
// hoisted, so no constant span stays behind) and leaves no collation current. Only where the
// expression cache is off (a cached literal would be copied instead) and for the kinds that are
// plain instructions (the current_* keywords call a function): false, with nothing emitted,
// otherwise.
bool write_plain_literal(ProgramBuilder& program, const Resolver& resolver, const ast::Expr& e, uint32_t reg) {
  const auto* lit = e.get_if<ast::Expr::Literal>();
  if (!lit || resolver.expr_to_reg_cache_enabled) return false;
  using K = ast::Literal::Kind;
  switch (lit->kind) {
    case K::Numeric: case K::String: case K::Blob: case K::Null: case K::True: case K::False: break;
    default: return false;
  }
  program.current_collation.reset();
  return emit_literal(program, *lit, reg).has_value();
}

// Whether foreign keys are enforced for rows of the table: enforcement is on and the table declares
// a foreign key or is referenced by one.
bool foreign_keys_in_play(Resolver& resolver, const CompilerConnection& connection, const Target& t) {
  if (!connection.counters || !connection.counters->foreign_keys_enabled) return false;
  bool any = false;
  resolver.with_schema(t.db, [&](const schema::Schema& s) {
    any = s.has_child_fks(t.table->name) || s.any_resolved_fks_referencing(t.table->name);
    return 0;
  });
  return any;
}

// A single-row INSERT that no trigger, foreign key, UPSERT, AUTOINCREMENT counter or REPLACE can
// make write twice runs every check before its first write: it needs no statement journal.
void set_insert_journal_flags(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                              const Target& t, bool many_rows, bool upserts, std::optional<ResolveType> or_clause) {
  const BTreeTable& table = *t.table;
  bool replace = or_clause ? *or_clause == ResolveType::Replace : table.rowid_alias_conflict_clause == ResolveType::Replace;
  if (!or_clause)
    for (const auto& ix : t.indexes) replace |= ix->on_conflict == ResolveType::Replace;
  const bool triggers =
      t.may_have_triggers && trigger::has_triggers_including_temp(resolver, t.db, trigger::Event::Insert, nullptr, table);
  if (many_rows || upserts || replace || triggers || table.has_autoincrement || foreign_keys_in_play(resolver, connection, t))
    return;
  program.set_flag(ProgramBuilder::kMultiWrite, false);
}

// The row of a WITHOUT ROWID table: its primary key must be new (the key columns are probed in
// the tree), then the record, key columns first, is written as the tree's entry.
Result<void> emit_without_rowid_write(ProgramBuilder& program, const Target& t, const Index& key, CursorID tc,
                                      const RowRegs& row, uint32_t rec, std::optional<ResolveType> or_clause,
                                      BranchOffset row_done) {
  const BTreeTable& table = *t.table;
  const uint32_t n = static_cast<uint32_t>(row.n);
  const uint32_t p = program.alloc_registers(n);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = i < table.logical_to_physical_map.size() ? table.logical_to_physical_map[i] : i;
    program.emit_insn(insn::Copy{.src_reg = row.c0 + i, .dst_reg = p + static_cast<uint32_t>(at), .extra_amount = 0});
  }
  const uint32_t k = static_cast<uint32_t>(key.columns.size());
  BranchOffset ok = program.allocate_label();
  program.emit_insn(insn::NoConflict{.cursor_id = tc, .target_pc = ok, .record_reg = p, .num_regs = k});
  const ResolveType r = resolution(or_clause, key.on_conflict);
  if (r == ResolveType::Ignore) {
    program.emit_insn(insn::Goto{.target_pc = row_done});
  } else {
    std::string desc;
    for (const auto& c : key.columns) desc += fmt::format("{}{}.{}", desc.empty() ? "" : ", ", table.name, c.name);
    emit_constraint_halt(program, 1555, std::move(desc), r, or_clause.has_value());
  }
  program.preassign_label_to_next_insn(ok);
  TRY(make_record(program, p, n, rec, std::nullopt, row_record_affinity(table, n)));
  program.emit_insn(insn::IdxInsert{.cursor_id = tc, .record_reg = rec, .unpacked_start = p, .unpacked_count = k,
                                    .flags = 0});
  return {};
}

// Whether the instructions [from, to) read a tree the INSERT writes: a cursor on the target table
// or one of its indexes, or on a tree they do not name (a root page in a register, a virtual
// table, an index method).
bool reads_written_trees(const ProgramBuilder& program, uint32_t from, uint32_t to, const Target& t) {
  auto written = [&](RegisterOrLiteral root, uint32_t db) {
    if (root.is_register()) return true;
    if (db != t.db) return false;
    if (root.literal() == static_cast<int64_t>(t.table->root_page)) return true;
    for (const auto& ix : t.indexes)
      if (root.literal() == static_cast<int64_t>(ix->root_page)) return true;
    return false;
  };
  for (uint32_t i = from; i < to; ++i) {
    const Insn& in = program.insns()[i];
    switch (in.opcode()) {
      case Opcode::OpenRead:
        if (written(in.get<insn::OpenRead>().root_page, in.get<insn::OpenRead>().db)) return true;
        break;
      case Opcode::OpenWrite:
      case Opcode::VOpen:
      case Opcode::IndexMethodQuery:
        return true;
      default:
        break;
    }
  }
  return false;
}

// The rows of an INSERT's SELECT handed over one at a time by a coroutine: each Yield to
// `yield_reg` leaves the next row in the registers from `first` on.
struct YieldedRows {
  uint32_t yield_reg = 0;
  uint32_t first = 0;
};

// Compiles `select` as a coroutine of rows. When its code turns out to read a tree the INSERT
// writes, the rows are then all copied into an ephemeral table before the first write (returned
// in `staged`), so that the SELECT sees the tables as they were before the statement.
Result<size_t> emit_select_rows(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                ast::Select select, const Target& t, YieldedRows& rows,
                                std::optional<CursorID>& staged) {
  const size_t columns_before = program.result_column_count();
  const auto start_before = program.result_columns_start_reg;
  const uint32_t from = program.insn_count();
  rows.yield_reg = program.alloc_register();
  const BranchOffset body = program.allocate_label(), defined = program.allocate_label();
  ++program.nesting_depth;
  auto r = [&]() -> Result<size_t> {
    plan::Plan planned = TRY(plan::prepare_select_plan(
        std::move(select), resolver, program, {},
        plan::QueryDestination{plan::QueryDestination::CoroutineYield{rows.yield_reg, body}}, connection));
    program.emit_insn(insn::InitCoroutine{.yield_reg = rows.yield_reg, .jump_on_definition = defined, .start_offset = body});
    program.preassign_label_to_next_insn(body);
    const size_t n = TRY(plan::emit_select_plan(std::move(planned), resolver, program, connection));
    if (!program.result_columns_start_reg)
      return make_error(NerthError::InternalError("the rows of an INSERT have no result registers"));
    rows.first = *program.result_columns_start_reg;
    program.emit_insn(insn::EndCoroutine{.yield_reg = rows.yield_reg});
    program.preassign_label_to_next_insn(defined);
    return n;
  }();
  --program.nesting_depth;
  program.truncate_result_columns(columns_before);
  program.result_columns_start_reg = start_before;
  if (!r) return r;
  if (*r > 0 && reads_written_trees(program, from, program.insn_count(), t)) {
    const CursorID e = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenEphemeral{.cursor_id = e, .is_table = true});
    const BranchOffset copy = program.allocate_label(), copied = program.allocate_label();
    const uint32_t rec = program.alloc_register(), key = program.alloc_register();
    program.preassign_label_to_next_insn(copy);
    program.emit_insn(insn::Yield{.yield_reg = rows.yield_reg, .end_offset = copied, .subtype_clear_start_reg = 0,
                                  .subtype_clear_count = 0});
    program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(rows.first)),
                                       .count = TRY(u16_operand(static_cast<uint32_t>(*r))),
                                       .dest_reg = TRY(u16_operand(rec)), .index_name = std::string(),
                                       .affinity_str = std::nullopt});
    program.emit_insn(insn::NewRowid{.cursor = e, .rowid_reg = key, .prev_largest_reg = 0});
    program.emit_insn(insn::Insert{.cursor = e, .key_reg = key, .record_reg = rec, .flag = InsertFlags(4),
                                   .table_name = std::string()});
    program.emit_insn(insn::Goto{.target_pc = copy});
    program.preassign_label_to_next_insn(copied);
    staged = e;
  }
  return r;
}

}  // namespace

Result<TranslateOutcome> translate_insert_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                    const CompilerConnection& connection, std::string_view) {
  // The statement is this translator's own: its parts are read and taken where they stand.
  ast::Stmt::Insert& ins = *stmt.get_if<ast::Stmt::Insert>();
  Target t = TRY(resolve_target(resolver, ins.tbl_name, "INSERT", connection));
  if (t.vt) return translate_insert_into_virtual_table(std::move(ins), t.vt, t.db, t.schema_version, resolver, program);
  enable_foreign_keys(t, resolver, connection);
  const BTreeTable& table = *t.table;
  const std::optional<ResolveType> or_clause = ins.or_conflict;
  const std::optional<std::string> alias_name =
      ins.tbl_name.alias ? std::optional<std::string>(ins.tbl_name.alias->value) : std::nullopt;
  // The ON CONFLICT clauses; OR IGNORE stands for one catch-all DO NOTHING and replaces them.
  std::vector<UpsertClause> upserts;
  if (auto* body = ins.body.get_if<ast::InsertBody::Select>(); body && body->upsert) {
    upserts = TRY(resolve_upsert_clauses(program, resolver, t, std::move(*body->upsert)));
    body->upsert.reset();
    if (or_clause == ResolveType::Ignore) upserts.clear();
  }
  // A WITHOUT ROWID table is one tree keyed by its primary key: rows are written as key records,
  // and only the plain form is taken (no REPLACE, UPSERT, foreign keys or secondary indexes).
  std::shared_ptr<const Index> primary_key;
  if (!table.has_rowid) {
    if (foreign_keys_in_play(resolver, connection, t))
      return make_error(refusal("foreign keys on WITHOUT ROWID tables are not supported"));
    if (or_clause == ResolveType::Replace || !upserts.empty())
      return make_error(refusal("UPSERT and REPLACE on WITHOUT ROWID tables are not supported"));
    for (const auto& ix : t.indexes) {
      if (ix->root_page != table.root_page)
        return make_error(refusal("secondary indexes on WITHOUT ROWID tables are not supported"));
      primary_key = ix;
    }
    t.indexes.clear();
  }
  program.statement_resolve_type = or_clause.value_or(ResolveType::Abort);
  program.conflict_clause_given = or_clause.has_value();
  program.begin_write_on_database(static_cast<uint32_t>(t.db), t.schema_version);
  TRY(open_target_capture(program, resolver, connection, t));
  std::optional<ReturningRows> returning = TRY(prepare_returning(program, resolver, t, ins.returning, connection));
  // Between tables of the same shape the stored records are copied as they are; the row-by-row code
  // below still runs when the copy finds the table not empty.
  const std::optional<BranchOffset> transfer_done =
      upserts.empty() ? TRY(emit_record_transfer(program, resolver, connection, ins, t)) : std::nullopt;

  // Which source value feeds which column; the key's value.
  const size_t n = table.columns.size();
  FrameList<std::optional<size_t>, 16> value_of(n, std::nullopt);
  std::optional<size_t> key_value;
  FrameList<size_t, 16> targets;  // the column each source position feeds (DEFAULT keywords)
  const std::optional<size_t> alias = table.rowid_alias_position();
  size_t expected = 0;
  if (!ins.columns.empty()) {
    expected = ins.columns.size();
    for (size_t i = 0; i < ins.columns.size(); ++i) {
      // Column names match without regard to ASCII case; messages show them in lower case.
      const std::string_view name = ins.columns[i].value;
      auto found = table.get_column(name);
      if (found && found->second->is_generated())
        return make_error(refusal(fmt::format("cannot INSERT into generated column \"{}\"", lower(name))));
      if (found && !found->second->hidden()) {
        targets.push_back(found->first);
        if (alias && found->first == *alias)
          key_value = i;
        else if (!value_of[found->first])
          value_of[found->first] = i;
      } else if (table.has_rowid && (eq_ignore_ascii_case(name, "rowid") || eq_ignore_ascii_case(name, "oid") ||
                                     eq_ignore_ascii_case(name, "_rowid_"))) {
        targets.push_back(alias.value_or(n));
        key_value = i;
      } else {
        return make_error(refusal(fmt::format("table {} has no column named {}", table.name, lower(name))));
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (table.columns[i].hidden() || table.columns[i].is_generated()) continue;
      targets.push_back(i);
      if (alias && i == *alias)
        key_value = expected;
      else
        value_of[i] = expected;
      ++expected;
    }
  }

  // Row source: a SELECT that may read what the statement writes has every row copied into an
  // ephemeral table before the first row is written, so that it sees the tables as they were
  // before the statement; any other hands its rows to the loop one at a time.
  std::optional<CursorID> source;
  std::optional<YieldedRows> yielded;  // set when the SELECT's rows come straight from its coroutine
  std::optional<uint32_t> direct;  // set when a single row's values are computed in place
  FrameList<std::optional<uint32_t>, 16> direct_target;  // where each of those values was computed
  RowRegs row;
  size_t supplied = 0;
  bool many_rows = false;  // the source may give more than one row
  // The SELECT's rows go straight into the table, without being copied first, where nothing the
  // row loop runs can write a table the SELECT reads (no trigger, foreign key, change capture,
  // materialized view, RETURNING or UPSERT), nor the SELECT see the rows written: its code is
  // checked once compiled (see emit_select_rows).
  const bool rows_handed_over =
      table.has_rowid && !table.is_strict && !t.fk && !t.capture && !returning && upserts.empty() &&
      !resolver.trigger_scope && !program.is_subprogram() && !connection.has_mv_store_for(t.db) &&
      !connection.views_enabled &&
      (!t.may_have_triggers ||
       (!trigger::has_triggers_including_temp(resolver, t.db, trigger::Event::Insert, nullptr, table) &&
        !trigger::has_triggers_including_temp(resolver, t.db, trigger::Event::Delete, nullptr, table)));
  if (auto* body = ins.body.get_if<ast::InsertBody::Select>()) {
    ast::Select& select = body->select;
    many_rows = may_give_many_rows(select);
    if (ins.with) {
      if (!select.with) {
        select.with = std::move(ins.with);
      } else {
        ast::With merged = std::move(*ins.with);
        merged.recursive = merged.recursive || select.with->recursive;
        for (auto& c : select.with->ctes) merged.ctes.push_back(std::move(c));
        select.with = std::move(merged);
      }
    }
    auto fix_values = [&](ast::OneSelect& core) {
      if (auto* v = core.get_if<ast::OneSelect::Values>())
        for (auto& row : v->rows) resolve_defaults_in_row(row, table, targets.span());
    };
    fix_values(select.body.select);
    for (auto& c : select.body.compounds) fix_values(c.select);
    if (auto* v = select.body.select.get_if<ast::OneSelect::Values>(); v && select.body.compounds.empty()) {
      for (const auto& row : v->rows)
        if (row.size() != expected)
          return make_error(refusal(fmt::format("table {} has {} columns but {} values were supplied", table.name,
                                                expected, row.size())));
    }
    if (!many_rows && !select.with && select.order_by.empty() && !select.limit &&
        !needs_general_path(select.body.select.get_if<ast::OneSelect::Values>()->rows[0])) {
      // One VALUES row that reads no table: its values are computed straight into registers, all
      // of them before the first write, without copying the row through an ephemeral table.
      const auto& values = select.body.select.get_if<ast::OneSelect::Values>()->rows[0];
      // Each value goes straight into the register of the column it feeds (the key's for the rowid);
      // a value that feeds no column is still computed, into a register of its own.
      row = alloc_row(program, table);
      direct_target.assign(values.size(), std::nullopt);
      for (size_t j = 0; j < n; ++j)
        if (value_of[j] && *value_of[j] < values.size()) direct_target[*value_of[j]] = row.c0 + static_cast<uint32_t>(j);
      if (key_value && *key_value < values.size()) direct_target[*key_value] = row.key;
      direct = 0;
      for (size_t i = 0; i < values.size(); ++i) {
        if (direct_target[i] && write_plain_literal(program, resolver, values[i], *direct_target[i])) continue;
        // union_value and struct_pack name the variants and fields of the column written.
        std::shared_ptr<const schema::TypeDef> type;
        for (size_t j = 0; j < n; ++j)
          if (value_of[j] == i) type = value_target_type(table.columns[j], table.is_strict, resolver);
        ValueTargetScope scope(program, std::move(type));
        if (direct_target[i])
          TRY(translate_expr_no_constant_opt(program, nullptr, values[i], *direct_target[i], resolver,
                                             NoConstantOptReason::RegisterReuse));
        else
          TRY(translate_expr(program, nullptr, values[i], program.alloc_register(), resolver));
      }
      supplied = values.size();
    } else if (rows_handed_over) {
      supplied = TRY(emit_select_rows(program, resolver, connection, std::move(select), t, yielded.emplace(), source));
      if (source) yielded.reset();
    } else {
      const CursorID e = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
      program.emit_insn(insn::OpenEphemeral{.cursor_id = e, .is_table = true});
      // The ephemeral table's layout names the column each source value is written to.
      std::shared_ptr<BTreeTable> layout;
      if (table.is_strict) {
        layout = std::make_shared<BTreeTable>();
        layout->is_strict = true;
        layout->columns.resize(expected);
        for (size_t j = 0; j < n; ++j)
          if (value_of[j] && *value_of[j] < expected) layout->columns[*value_of[j]] = table.columns[j];
      }
      supplied = TRY(select_into(program, resolver, connection, std::move(select), e, std::move(layout)));
      source = e;
    }
    if (supplied != expected)
      return make_error(
          refusal(fmt::format("table {} has {} columns but {} values were supplied", table.name, expected, supplied)));
  }
  // Reads source value `i` into `reg`, from the ephemeral table, the coroutine's row or the direct registers.
  auto read_value = [&](size_t i, uint32_t reg) {
    if (source)
      program.emit_column(*source, static_cast<uint32_t>(i), reg, std::nullopt);
    else if (yielded)
      program.emit_insn(insn::Copy{.src_reg = yielded->first + static_cast<uint32_t>(i), .dst_reg = reg, .extra_amount = 0});
    else
      VANTU_ASSERT(direct_target[i] == reg, "value {} was computed into another register", i);
  };

  const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(t.table));
  program.emit_insn(insn::OpenWrite{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(table.root_page),
                                    .db = static_cast<uint32_t>(t.db)});
  const std::vector<IndexCursor> cursors = open_index_cursors(program, t, t.indexes);

  // Under MVCC an AUTOINCREMENT table's keys come from its hidden sequence, advanced in short
  // transactions of their own; its counter in sqlite_sequence follows each advance.
  const std::shared_ptr<const schema::Sequence> hidden =
      table.has_autoincrement && connection.has_mv_store_for(t.db)
          ? ddl::autoincrement_sequence(resolver, t.db, table.name)
          : nullptr;
  std::optional<Sequence> seq;
  if (table.has_autoincrement && !hidden) {
    auto s = TRY(valid_sqlite_sequence(t));
    Sequence q;
    q.cursor = program.alloc_cursor_id(CursorType::BTreeTable(s));
    program.emit_insn(insn::OpenWrite{.cursor_id = q.cursor, .root_page = RegisterOrLiteral::Literal(s->root_page),
                                      .db = static_cast<uint32_t>(t.db)});
    q.name_reg = program.alloc_register();
    program.emit_insn(insn::String8{.value = table.name, .dest = q.name_reg});
    q.value_reg = program.alloc_register();
    q.rowid_reg = program.alloc_register();
    seq = q;
    // The counter is read once; every row's key raises it; it is written back once the last row
    // is done (also when no row was written).
    emit_reload_sequence(program, q);
  }

  if (!direct) row = alloc_row(program, table);
  const uint32_t rec = program.alloc_register();
  const uint32_t conflict_rowid = program.alloc_register();
  ConflictRoutes routes = upsert_routes(upserts, conflict_rowid);
  // A DO UPDATE of a rowid conflict reads the proposed values as given (see ConflictRoutes).
  if (routes.handler_for(nullptr) && table.has_rowid && !table.is_strict && n > 0)
    routes.given_values = program.alloc_registers(static_cast<uint32_t>(n));

  BranchOffset row_done = program.allocate_label();
  BranchOffset loop_exit = program.allocate_label();
  BranchOffset loop = program.allocate_label();
  if (source) {
    program.emit_insn(insn::Rewind{.cursor_id = *source, .pc_if_empty = loop_exit});
    program.preassign_label_to_next_insn(loop);
  } else if (yielded) {
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::Yield{.yield_reg = yielded->yield_reg, .end_offset = loop_exit, .subtype_clear_start_reg = 0,
                                  .subtype_clear_count = 0});
  }
  // The row's values; columns without one take their DEFAULT.
  if (key_value && (source || yielded || direct))
    read_value(*key_value, row.key);
  else
    program.emit_insn(insn::Null{.dest = row.key, .dest_end = std::nullopt});
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = row.c0 + static_cast<uint32_t>(i);
    const schema::Column& c = table.columns[i];
    if (alias && *alias == i) {
      program.emit_insn(insn::SoftNull{.reg = r});
    } else if (value_of[i] && (source || yielded || direct)) {
      read_value(*value_of[i], r);
    } else if (c.default_ && !c.hidden()) {
      TRY(translate_expr_no_constant_opt(program, nullptr, *c.default_, r, resolver, NoConstantOptReason::RegisterReuse));
    } else {
      program.emit_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
    }
  }

  using parser::ast::TriggerTime;
  trigger::TriggerList before, after;
  if (t.may_have_triggers) {
    before = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Insert, TriggerTime::Before, nullptr,
                                                  table);
    after = trigger::get_triggers_including_temp(resolver, t.db, trigger::Event::Insert, TriggerTime::After, nullptr,
                                                 table);
  }
  // The column affinities go into the row's MakeRecord, which applies them to the registers in
  // place before the index entries, the write and everything after them read the row, when nothing
  // before it reads the row's values: no BEFORE trigger, CHECK constraint, generated column,
  // uniqueness probe of an index or upsert. (NOT NULL sees the same NULLs either way.)
  bool unique_index = false;
  for (const auto& ix : t.indexes) unique_index |= ix->unique;
  const bool affinities_in_record = !primary_key && before.empty() && table.check_constraints.empty() &&
                                    !table.has_virtual_columns && !unique_index && upserts.empty();
  if (routes.given_values)
    program.emit_insn(insn::Copy{.src_reg = row.c0, .dst_reg = *routes.given_values, .extra_amount = static_cast<uint32_t>(n - 1)});
  if (!affinities_in_record) emit_column_affinities(program, table, row.c0);
  const auto body_override = trigger::body_conflict_override(program, or_clause);
  if (!before.empty()) {
    TRY(emit_virtual_columns(program, resolver, t.table, row));
    // BEFORE triggers see the rowid as given, or -1 when it is still to be generated.
    const uint32_t key = program.alloc_register();
    BranchOffset given = program.allocate_label(), ready = program.allocate_label();
    program.emit_insn(insn::Copy{.src_reg = row.key, .dst_reg = key, .extra_amount = 0});
    program.emit_insn(insn::NotNull{.reg = key, .target_pc = given});
    program.emit_insn(insn::Integer{.value = -1, .dest = key});
    program.emit_insn(insn::Goto{.target_pc = ready});
    program.preassign_label_to_next_insn(given);
    program.emit_insn(insn::MustBeInt{.reg = key, .target_pc = BranchOffset::Offset(0)});
    program.preassign_label_to_next_insn(ready);
    RowRegs image = row;
    image.key = key;
    TRY(trigger::fire_triggers(program, resolver, before, {trigger::row_image(image), std::nullopt, t.table, body_override},
                               connection, t.db, row_done));
  }

  // The key: a given one must be an integer; NULL or none asks for a new rowid.
  const bool key_provided = key_value.has_value() && (source.has_value() || yielded.has_value() || direct.has_value());
  BranchOffset key_ready = program.allocate_label();
  if (!table.has_rowid) {
    program.emit_insn(insn::Goto{.target_pc = key_ready});
  } else if (key_provided) {
    BranchOffset given = program.allocate_label(), generate = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = row.key, .target_pc = given});
    program.emit_insn(insn::Goto{.target_pc = generate});
    program.preassign_label_to_next_insn(given);
    program.emit_insn(insn::MustBeInt{.reg = row.key, .target_pc = BranchOffset::Offset(0)});
    if (hidden) TRY(ddl::emit_disk_advance_past(program, resolver, uint32_t(t.db), *hidden, row.key));
    program.emit_insn(insn::Goto{.target_pc = key_ready});
    program.preassign_label_to_next_insn(generate);
  }
  if (hidden && table.has_rowid) {
    TRY(ddl::emit_disk_read_nextval(program, resolver, uint32_t(t.db), *hidden, row.key, std::nullopt));
  } else if (seq) {
    const uint32_t largest = program.alloc_register(), scratch = program.alloc_register();
    program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = scratch, .prev_largest_reg = largest});
    program.emit_insn(insn::Copy{.src_reg = seq->value_reg, .dst_reg = row.key, .extra_amount = 0});
    program.emit_insn(insn::MemMax{.dest_reg = row.key, .src_reg = largest});
    BranchOffset ok = program.allocate_label();
    const uint32_t m = program.alloc_register();
    program.emit_insn(insn::Integer{.value = kMaxRowid, .dest = m});
    program.emit_insn(insn::Ne{.lhs = row.key, .rhs = m, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
    program.emit_insn(insn::Halt{.err_code = 13, .description = "database or disk is full", .on_error = std::nullopt,
                                 .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(ok);
    program.emit_insn(insn::AddImm{.reg = row.key, .value = 1});
  } else {
    program.emit_insn(insn::NewRowid{.cursor = tc, .rowid_reg = row.key, .prev_largest_reg = 0});
  }
  program.preassign_label_to_next_insn(key_ready);
  // The counter rises to the row's key and never falls, also when a conflict then drops the row.
  if (seq) program.emit_insn(insn::MemMax{.dest_reg = seq->value_reg, .src_reg = row.key});
  // Generated columns from the row as it will be stored, its key included.
  TRY(emit_virtual_columns(program, resolver, t.table, row));

  // A single-row INSERT at the top level that no trigger, REPLACE or ON CONFLICT clause can
  // follow with more writes stops at once on an immediate foreign key violation. Such a row, also
  // under an ON CONFLICT clause, and without RETURNING, becomes the last inserted rowid only once its
  // child keys have been checked: a violation leaves the previous one.
  bool halt_now = false, rowid_after_child_keys = false;
  if (t.fk) {
    bool replace = or_clause == ResolveType::Replace || (!or_clause && table.rowid_alias_conflict_clause == ResolveType::Replace);
    for (const auto& ix : t.indexes) replace |= !or_clause && ix->on_conflict == ResolveType::Replace;
    const bool one_row = !program.is_subprogram() && program.nesting_depth == 0 && !many_rows && !replace &&
                         before.empty() && after.empty();
    halt_now = one_row && upserts.empty();
    rowid_after_child_keys = one_row && !returning && !primary_key;
  }

  TRY(emit_notnulls(program, resolver, t, row, or_clause, row_done));
  TRY(emit_custom_type_encodes(program, resolver, t, row));
  emit_strict_type_check(program, t, row);
  TRY(emit_checks(program, resolver, t, row, or_clause, row_done));
  TRY(emit_unique_probes(program, resolver, t, tc, cursors, cursors, row, key_provided, std::nullopt, or_clause, row_done,
                         upserts.empty() ? nullptr : &routes));
  if (primary_key) {
    TRY(emit_without_rowid_write(program, t, *primary_key, tc, row, rec, or_clause, row_done));
  } else {
    TRY(emit_make_row_record(program, table, row, rec, affinities_in_record));
    TRY(emit_index_inserts(program, resolver, t, cursors, row));
    const uint8_t keep_rowid = rowid_after_child_keys ? InsertFlags::kUpdateRowidChange : 0;
    program.emit_insn(insn::Insert{.cursor = tc, .key_reg = row.key, .record_reg = rec,
                                   .flag = InsertFlags(kUserInsertFlags | keep_rowid), .table_name = table.name});
    if (t.capture) {
      const std::optional<uint32_t> after =
          t.capture->after_image() ? std::optional<uint32_t>(TRY(emit_capture_image(program, table, row))) : std::nullopt;
      TRY(emit_capture_row(program, *t.capture, kCaptureInsert, row.key, std::nullopt, after, std::nullopt, table.name));
    }
  }
  if (t.fk) {
    const fkey::Site site{program, resolver, connection, t.db, t.table};
    const std::vector<uint32_t> image = trigger::row_image(row);
    TRY(fkey::release_new_parent_keys(site, image, nullptr, nullptr));
    TRY(fkey::check_new_child_keys(site, image, nullptr, halt_now));
    if (rowid_after_child_keys) {
      // An immediate violation of the one row fails the statement before the row counts as inserted.
      if (halt_now) {
        program.emit_insn(insn::SetLastRowid{.reg = row.key});
      } else {
        const BranchOffset set = program.allocate_label(), skip = program.allocate_label();
        program.emit_insn(insn::FkIfZero{.deferred = false, .target_pc = set});
        program.emit_insn(insn::Goto{.target_pc = skip});
        program.preassign_label_to_next_insn(set);
        program.emit_insn(insn::SetLastRowid{.reg = row.key});
        program.preassign_label_to_next_insn(skip);
      }
    }
  }
  // RETURNING sees the row written and the database before the AFTER triggers run.
  if (returning) TRY(emit_returning_row(program, resolver, *returning, row));
  if (!after.empty()) {
    const BranchOffset after_done = program.allocate_label();
    TRY(trigger::fire_triggers(program, resolver, after, {trigger::row_image(row), std::nullopt, t.table, body_override},
                               connection, t.db, after_done));
    program.preassign_label_to_next_insn(after_done);
  }
  if (!upserts.empty()) {
    program.emit_insn(insn::Goto{.target_pc = row_done});
    UpsertContext ctx;
    ctx.target = &t;
    ctx.alias = alias_name;
    ctx.table_cursor = tc;
    ctx.index_cursors = &cursors;
    ctx.proposed = &row;
    ctx.conflict_rowid_reg = conflict_rowid;
    ctx.row_done = row_done;
    ctx.returning = returning ? &*returning : nullptr;
    ctx.connection = &connection;
    TRY(emit_upsert_handlers(program, resolver, ctx, upserts));
  }
  program.preassign_label_to_next_insn(row_done);
  if (source) program.emit_insn(insn::Next{.cursor_id = *source, .pc_if_next = loop});
  else if (yielded) program.emit_insn(insn::Goto{.target_pc = loop});
  program.preassign_label_to_next_insn(loop_exit);
  if (seq) TRY(emit_store_sequence(program, *seq, seq->value_reg));
  if (t.capture) TRY(emit_capture_autocommit_commit(program, *t.capture));
  if (t.fk) program.emit_insn(insn::FkCheck{.deferred = false});
  if (returning) emit_returning_end(program, *returning);
  if (transfer_done) program.preassign_label_to_next_insn(*transfer_done);
  set_insert_journal_flags(program, resolver, connection, t, many_rows, !upserts.empty(), or_clause);
  return TranslateOutcome{};
}

}  // namespace vantu::core::dml
